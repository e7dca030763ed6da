// The broker connection against a real RabbitMQ: confirmed publications arrive with
// their body and content type; a publication the broker refuses (no such exchange) or
// cannot confirm is an error; TLS checks the broker's certificate; a broker that goes
// away is reported and fails what was waiting.
#include "amqp/broker_connection.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <cstdlib>

#include "tests/peers/amqp_queue.h"
#include "tests/peers/link.h"
#include "tests/peers/rabbitmq.h"

namespace varnu::amqp {
namespace {

using ::testing::HasSubstr;

BrokerSettings Plain(const testing::RabbitMq& broker) {
  BrokerSettings s;
  s.port = broker.port();
  return s;
}

class AgainstRabbitMq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new testing::RabbitMq(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(broker_->ready()) << broker_->log(); }
  static testing::RabbitMq* broker_;
};
testing::RabbitMq* AgainstRabbitMq::broker_ = nullptr;

TEST_F(AgainstRabbitMq, ConfirmedPublicationsArriveAndRefusedOnesAreErrors) {
  testing::AmqpQueue reader(broker_->port(), {"vrn.box.receive"});
  auto conn = BrokerConnection::Open(Plain(*broker_));
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  std::vector<std::future<Status>> sent;
  for (int i = 0; i < 20; ++i)
    sent.push_back((*conn)->Publish({"vrn-box", "vrn.box.receive", "[{\"value\":" + std::to_string(i) + "}]"}));
  for (auto& f : sent) {
    const Status s = f.get();
    EXPECT_TRUE(s.ok()) << s.message();
  }
  for (int i = 0; i < 20; ++i) {
    auto m = reader.Get();
    ASSERT_TRUE(m.has_value()) << "message " << i;
    EXPECT_EQ(m->body, "[{\"value\":" + std::to_string(i) + "}]");
    EXPECT_EQ(m->content_type, "application/json");
  }
  // No such exchange: the broker closes the publication's channel; the connection goes on.
  const Status refused = (*conn)->Publish({"no-such-exchange", "vrn.box.receive", "[]"}).get();
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), HasSubstr("404"));
  EXPECT_TRUE((*conn)->Publish({"vrn-box", "vrn.box.receive", "[]"}).get().ok());
}

TEST_F(AgainstRabbitMq, TlsVerifiesTheBrokersCertificateAndName) {
  BrokerSettings tls = Plain(*broker_);
  tls.protocol = "amqps";
  tls.host = "localhost";
  tls.port = broker_->tls_port();
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = BrokerConnection::Open(tls);  // the test CA is not among the system's
  EXPECT_FALSE(untrusted.ok());
  ::setenv("SSL_CERT_FILE", broker_->ca_file().c_str(), 1);
  auto trusted = BrokerConnection::Open(tls);
  ASSERT_TRUE(trusted.ok()) << trusted.status().message();
  EXPECT_TRUE((*trusted)->Publish({"vrn-box", "vrn.box.receive", "[]"}).get().ok());
  // Trusted, but under a name its certificate does not carry: refused, and said so.
  BrokerSettings by_address = tls;
  by_address.host = "127.0.0.1";
  auto wrong_name = BrokerConnection::Open(by_address);
  EXPECT_FALSE(wrong_name.ok());
  if (!wrong_name.ok()) EXPECT_THAT(wrong_name.status().message(), HasSubstr("hostname verification failed"));
  ::unsetenv("SSL_CERT_FILE");
}

// Deliveries are assembled while publications go on the same connection; a body above the
// limit is announced but not kept, and the stream stays in step after it; setting up a
// consumer on a missing exchange fails at the bind; deleting the consumer's queue ends it.
TEST_F(AgainstRabbitMq, ConsumersReceiveWholeBodiesBesidePublications) {
  BrokerSettings settings = Plain(*broker_);
  settings.max_delivery_bytes = 300'000;
  auto conn = BrokerConnection::Open(settings);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivery> got;
  std::optional<Status> ended;
  Consumer c{"vrn-box", "t1.#",
             [&](Delivery d) {
               std::lock_guard lock(mu);
               got.push_back(std::move(d));
               cv.notify_all();
             },
             [&](const Status& why) {
               std::lock_guard lock(mu);
               ended = why;
               cv.notify_all();
             }};
  const ConsumeOutcome registered = (*conn)->Consume(std::move(c)).get();
  ASSERT_EQ(registered.failed, ConsumeStep::kNone) << registered.status.message();

  // Bodies spanning many frames, one above the limit, all sent while the consumer reads.
  const std::vector<size_t> sizes = {0, 10, 131072 * 2 + 7, 400'000, 5};
  std::vector<std::future<Status>> sent;
  for (size_t i = 0; i < sizes.size(); ++i)
    sent.push_back((*conn)->Publish({"vrn-box", "t1.k" + std::to_string(i), std::string(sizes[i], 'a' + i)}));
  for (auto& f : sent) ASSERT_TRUE(f.get().ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(got[i].routing_key, "t1.k" + std::to_string(i));
      EXPECT_EQ(got[i].body_size, sizes[i]);
      EXPECT_EQ(got[i].too_large, sizes[i] > 300'000);
      EXPECT_EQ(got[i].body, got[i].too_large ? "" : std::string(sizes[i], 'a' + i));
    }
  }

  Consumer nowhere{"no-such-exchange", "x", [](Delivery) {}, [](const Status&) {}};
  const ConsumeOutcome refused = (*conn)->Consume(std::move(nowhere)).get();
  EXPECT_EQ(refused.failed, ConsumeStep::kBind);
  EXPECT_THAT(refused.status.message(), HasSubstr("404"));

  // The consumer's queue is server-named and exclusive: only the broker's own tool deletes it.
  std::istringstream queues(broker_->CtlOutput("list_queues name --quiet --no-table-headers"));
  for (std::string name; std::getline(queues, name);) {
    if (name.rfind("amq.gen-", 0) == 0) {
      ASSERT_EQ(broker_->Ctl("delete_queue " + name), 0);
    }
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended.has_value(); }));
  EXPECT_FALSE(ended->ok());
  lock.unlock();
  EXPECT_TRUE((*conn)->Publish({"vrn-box", "vrn.box.receive", "[]"}).get().ok());
}

TEST(BrokerConnectionLoss, ABrokerThatGoesAwayIsReportedAndFailsWhatWaits) {
  testing::RabbitMq broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  std::atomic<int> lost{0};
  auto conn = BrokerConnection::Open(Plain(broker), [&](const Status&) { ++lost; });
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE((*conn)->Publish({"vrn-box", "x", "[]"}).get().ok());
  broker.Stop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lost == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lost, 1);
  const Status after = (*conn)->Publish({"vrn-box", "x", "[]"}).get();
  EXPECT_FALSE(after.ok());
  EXPECT_THAT(after.message(), HasSubstr("gone"));
  BrokerSettings nowhere = Plain(broker);
  EXPECT_FALSE(BrokerConnection::Open(nowhere).ok());
}


// Work posted while the owner thread is busy is started in one round; when the connection
// breaks on the first item of that round, every other item must still get an outcome
// (a promise dropped without one throws in its waiter and ends the bridge).
TEST(BrokerConnectionLoss, WorkQueuedInOneRoundIsFailedWhenTheConnectionBreaksUnderIt) {
  testing::RabbitMq broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  BrokerSettings settings = Plain(broker);
  settings.connect_timeout = std::chrono::seconds(1);  // also the limit of each RPC
  auto opened = BrokerConnection::Open(settings);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  BrokerConnection& conn = **opened;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::future<Status>> publications;
  std::vector<std::future<ConsumeOutcome>> consumers;
  bool posted = false;
  // Runs on the owner thread: the broker freezes, then a consumer and publications are
  // posted, all of which the owner takes together once this returns.
  Consumer trigger{"vrn-box", "trigger.#",
                   [&](Delivery) {
                     std::lock_guard lock(mu);
                     if (posted) return;
                     broker.Pause();
                     consumers.push_back(conn.Consume({"vrn-box", "late.#", [](Delivery) {}, [](const Status&) {}}));
                     for (int i = 0; i < 5; ++i) publications.push_back(conn.Publish({"vrn-box", "x", "[]"}));
                     posted = true;
                     cv.notify_all();
                   },
                   [](const Status&) {}};
  ASSERT_EQ(conn.Consume(std::move(trigger)).get().failed, ConsumeStep::kNone);
  // From a connection of its own, and not waited for: the broker may freeze before it
  // confirms this publication.
  auto publisher = BrokerConnection::Open(Plain(broker));
  ASSERT_TRUE(publisher.ok()) << publisher.status().message();
  auto trigger_sent = (*publisher)->Publish({"vrn-box", "trigger.now", "go"});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return posted; }));
  }
  for (auto& f : consumers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ConsumeOutcome outcome;
    ASSERT_NO_THROW(outcome = f.get());
    EXPECT_NE(outcome.failed, ConsumeStep::kNone);
  }
  for (auto& f : publications) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Status outcome;
    ASSERT_NO_THROW(outcome = f.get());
    EXPECT_FALSE(outcome.ok());
  }
  broker.Stop();
}

// A broker in flow control (its memory alarm raised) blocks a publishing connection at its
// next publication and keeps it open: the connection says so with the broker's reason,
// starts no publication and lets none time out while blocked, and publishes once the
// broker unblocks; nothing is lost or sent twice.
TEST(BrokerFlowControl, ABlockedBrokerHoldsPublicationsAndKeepsTheConnection) {
  testing::RabbitMq broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  testing::AmqpQueue reader(broker.port(), {"vrn.box.receive"});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> flow;
  std::atomic<int> lost{0};
  auto conn = BrokerConnection::Open(
      Plain(broker), [&](const Status&) { ++lost; },
      [&](bool blocked, const std::string& reason) {
        std::lock_guard lock(mu);
        flow.emplace_back(blocked, reason);
        cv.notify_all();
      });
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE((*conn)->Publish({"vrn-box", "vrn.box.receive", "[1]"}).get().ok());
  ASSERT_EQ(broker.Ctl("set_vm_memory_high_watermark 0.00001"), 0);
  // RabbitMQ blocks (and says so) when the connection next publishes.
  auto first_blocked = (*conn)->Publish({"vrn-box", "vrn.box.receive", "[2]", "application/json", std::chrono::seconds(2)});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !flow.empty(); })) << "no connection.blocked";
    EXPECT_TRUE(flow.front().first);
    EXPECT_THAT(flow.front().second, HasSubstr("memory"));
  }
  EXPECT_TRUE((*conn)->blocked());
  // Twice the deadline of a publication: still waiting, not failed, connection kept.
  auto held = (*conn)->Publish({"vrn-box", "vrn.box.receive", "[3]", "application/json", std::chrono::seconds(2)});
  EXPECT_EQ(held.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
  EXPECT_EQ(lost, 0);
  ASSERT_EQ(broker.Ctl("set_vm_memory_high_watermark 0.4"), 0);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(held.get().ok());
  EXPECT_TRUE(first_blocked.get().ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return flow.size() >= 2; }));
    EXPECT_FALSE(flow.back().first);
  }
  EXPECT_FALSE((*conn)->blocked());
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto m = reader.Next();
    ASSERT_TRUE(m.has_value()) << "message " << i;
    bodies.push_back(m->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"[1]", "[2]", "[3]"}));
  EXPECT_FALSE(reader.Get().has_value());  // once each
  EXPECT_EQ(lost, 0);
}

// A broker that stops reading while a publication larger than the socket buffers is being
// written (the link holds its side): the write is bounded by the publication's deadline,
// and the connection counts as lost, instead of the owner thread waiting for ever.
TEST(BrokerFlowControl, AWriteTheBrokerStopsReadingEndsTheConnectionWithinItsDeadline) {
  testing::RabbitMq broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  testing::Link link(broker.port());
  BrokerSettings settings = Plain(broker);
  settings.port = link.port();
  std::atomic<int> lost{0};
  std::string why;
  std::mutex mu;
  auto conn = BrokerConnection::Open(settings, [&](const Status& s) {
    std::lock_guard lock(mu);
    why = s.message();
    ++lost;
  });
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE((*conn)->Publish({"vrn-box", "vrn.box.receive", "[]"}).get().ok());
  // Channel set-up passes; the body stops after its first megabyte, and the link holds it.
  link.HoldAfter(1 << 20);
  const auto t0 = std::chrono::steady_clock::now();
  auto big = (*conn)->Publish(
      {"vrn-box", "vrn.box.receive", std::string(64 << 20, 'x'), "application/json", std::chrono::seconds(2)});
  ASSERT_EQ(big.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the write was not bounded";
  EXPECT_FALSE(big.get().ok());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(8));
  for (int i = 0; i < 100 && lost == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lost, 1);
  std::lock_guard lock(mu);
  EXPECT_THAT(why, HasSubstr("connection broken while publishing: the broker took none of it for 2000 ms"));
}

}  // namespace
}  // namespace varnu::amqp
