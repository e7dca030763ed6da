// The Publish loop's sequence numbers against a scripted server: where they start again at
// 1 after 2^32-1, nothing is asked again that was not missed, and what was missed across
// the wrap is asked for by the right numbers. The change queue it fills.
#include <gmock/gmock.h>

#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/peers/raw_opcua_server.h"
#include "ua/client.h"
#include "ua/node_id.h"
#include "ua/subscription.h"

namespace varnu::ua {
namespace {

using testing::RawOpcuaServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class PublisherSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    // Every Republish is recorded and answered as a server that no longer has the message.
    server.Handle(encoding_id::kRepublishRequest, [this](const RawOpcuaServer::Request& r) {
      Decoder d(r.body);
      uint32_t subscription = 0, sequence = 0;
      d.UInt32(subscription);
      d.UInt32(sequence);
      std::lock_guard lock(mu);
      republished.push_back(sequence);
      return RawOpcuaServer::Answer{encoding_id::kServiceFault, "", StatusCode::kBadMessageNotAvailable};
    });
    auto c = Client::Connect(server.url());
    ASSERT_TRUE(c.ok()) << c.status().message();
    client = std::move(c).value();
    auto s = Subscription::Create(*client, queue, SubscriptionOptions{});
    ASSERT_TRUE(s.ok()) << s.status().message();
    sub = std::move(s).value();
    auto items = sub->Monitor({MonitoredItem{*ParseNodeId("ns=1;s=X"), 1, 100, 10, std::nullopt}});
    ASSERT_TRUE(items.ok()) << items.status().message();
  }
  void TearDown() override {
    sub.reset();
    client.reset();
  }
  // Sends `value` as the next notification message and waits for the client to have it.
  int32_t SendAndReceive(int32_t value) {
    server.SendDataChange("ns=1;s=X", RawOpcuaServer::DataValueOf(Variant::Of(value)));
    auto change = queue.Pop(std::chrono::seconds(10));
    if (!change || !change->value.value) return -1;
    return std::get<int32_t>(change->value.value->values.at(0));
  }
  std::vector<uint32_t> Republished() {
    std::lock_guard lock(mu);
    return republished;
  }

  RawOpcuaServer server;
  DataChangeQueue queue{100};
  std::unique_ptr<Client> client;
  std::unique_ptr<Subscription> sub;
  std::mutex mu;
  std::vector<uint32_t> republished;
};

TEST_F(PublisherSequence, NumbersThatStartAgainAtOneAreInOrderAndNothingIsAskedAgain) {
  server.SetNextNotificationSequence(0xFFFFFFFE);
  std::vector<int32_t> got;
  for (int32_t v = 1; v <= 5; ++v) got.push_back(SendAndReceive(v));  // ..FE, ..FF, 1, 2, 3
  EXPECT_THAT(got, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(Republished(), ElementsAre());
  EXPECT_EQ(sub->republished(), 0u);
}

// An answer that arrives while the subscriptions are busy with a call (here a Modify whose
// answer comes after two Publish answers) waits for the call without holding up the
// channel, which must still receive the call's own answer; the changes keep their order.
TEST_F(PublisherSequence, PublishAnswersDuringACallWaitForItWithoutBlockingItsAnswer) {
  ASSERT_TRUE(server.WaitForCount(encoding_id::kPublishRequest, 2));
  std::promise<void> answered_publishes;
  std::shared_future<void> release = answered_publishes.get_future().share();
  server.Handle(encoding_id::kModifyMonitoredItemsRequest, [release](const RawOpcuaServer::Request&) {
    release.wait_for(std::chrono::seconds(20));
    return std::optional<RawOpcuaServer::Answer>{};  // the usual answer, late
  });
  Result<std::vector<StatusCode>> modified = Status::Error("not called");
  std::thread modifier([&] { modified = sub->Modify({MonitoredItem{*ParseNodeId("ns=1;s=X"), 1, 50, 10, std::nullopt}}); });
  ASSERT_TRUE(server.WaitForCount(encoding_id::kModifyMonitoredItemsRequest, 1));
  server.SendDataChange("ns=1;s=X", RawOpcuaServer::DataValueOf(Variant::Of(int32_t{1})));
  server.SendDataChange("ns=1;s=X", RawOpcuaServer::DataValueOf(Variant::Of(int32_t{2})));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both answers reach the client first
  answered_publishes.set_value();
  modifier.join();
  ASSERT_TRUE(modified.ok()) << modified.status().message();
  EXPECT_THAT(modified.value(), ElementsAre(StatusCode(StatusCode::kGood)));
  std::vector<int32_t> got;
  for (int i = 0; i < 2; ++i) {
    auto change = queue.Pop(std::chrono::seconds(10));
    got.push_back(change && change->value.value ? std::get<int32_t>(change->value.value->values.at(0)) : -1);
  }
  got.push_back(SendAndReceive(3));
  EXPECT_THAT(got, ElementsAre(1, 2, 3));
}

struct Gap {
  uint32_t before, after;         // the numbers of two messages that arrive one after the other
  std::vector<uint32_t> missed;   // what lies between them
};
void PrintTo(const Gap& g, std::ostream* os) { *os << g.before << " then " << g.after; }
class PublisherSequenceGap : public PublisherSequence, public ::testing::WithParamInterface<Gap> {};

TEST_P(PublisherSequenceGap, MessagesMissedAreAskedForByTheirNumbers) {
  server.SetNextNotificationSequence(GetParam().before);
  ASSERT_EQ(SendAndReceive(10), 10);
  server.SetNextNotificationSequence(GetParam().after);
  ASSERT_EQ(SendAndReceive(11), 11);
  EXPECT_THAT(Republished(), ElementsAreArray(GetParam().missed));
}

INSTANTIATE_TEST_SUITE_P(AroundTheWrap, PublisherSequenceGap,
                         ::testing::Values(Gap{7, 9, {8}}, Gap{0xFFFFFFFD, 2, {0xFFFFFFFE, 0xFFFFFFFF, 1}},
                                           Gap{0xFFFFFFFF, 1, {}}, Gap{0xFFFFFFFE, 1, {0xFFFFFFFF}},
                                           Gap{9, 7, {}}));  // an old number again: nothing missed

// The change queue between the Publish loop and its consumer weighs values by what they
// hold decoded: large arrays fill it long before its count does, texts count by their
// length, and one change passes alone whatever it holds.
TEST(DataChangeQueue, IsBoundedByWhatTheValuesHold) {
  const auto doubles = [](size_t n) {
    DataChange c;
    c.value.value = Variant::ArrayOf(TypeId::kDouble, std::vector<Scalar>(n, 1.5));
    return c;
  };
  DataChange text;
  text.value.value = Variant::Of(String{std::string(1'000'000, 'x')});
  EXPECT_GE(HeldBytes(doubles(100'000).value), 100'000 * sizeof(Scalar));
  EXPECT_GE(HeldBytes(text.value), 1'000'000u);
  EXPECT_LT(HeldBytes(text.value), 1'100'000u);

  DataChangeQueue queue(4096, 8 << 20);
  std::vector<DataChange> changes;
  for (int i = 0; i < 10; ++i) changes.push_back(doubles(100'000));  // 2.4 MB each
  EXPECT_EQ(queue.TryPushSome(changes), 3u);
  EXPECT_EQ(changes.size(), 7u);
  EXPECT_LE(queue.bytes(), size_t{8} << 20);
  while (queue.Pop(std::chrono::milliseconds(0))) {
  }
  EXPECT_EQ(queue.bytes(), 0u);
  std::vector<DataChange> huge;
  huge.push_back(doubles(1'000'000));  // 24 MB, three times the bound
  EXPECT_EQ(queue.TryPushSome(huge), 1u);
}

// Consumers share what the Publish loop hands over: each take is numbered in the order of
// the changes it moved, a burst larger than one take is spread over several consumers, and
// closing the queue ends every consumer once what is left was taken.
TEST(DataChangeQueue, TakesAreNumberedInOrderAndClosingEndsEveryConsumer) {
  DataChangeQueue queue(4096);
  std::mutex mu;
  std::map<uint64_t, std::vector<uint32_t>> takes;  // take number -> client handles moved
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i)
    consumers.emplace_back([&] {
      std::vector<DataChange> out;
      for (;;) {
        out.clear();
        uint64_t take = 0;
        if (queue.PopUpTo(&out, 100, std::chrono::milliseconds(10'000), &take) == 0) {
          if (queue.closed()) return;
          continue;
        }
        std::vector<uint32_t> handles;
        for (const DataChange& c : out) handles.push_back(c.client_handle);
        std::lock_guard lock(mu);
        takes[take] = std::move(handles);
      }
    });
  std::vector<DataChange> burst(1000);
  for (uint32_t i = 0; i < burst.size(); ++i) burst[i].client_handle = i;
  EXPECT_EQ(queue.TryPushSome(burst), 1000u);
  const auto start = std::chrono::steady_clock::now();
  queue.Close();
  for (std::thread& t : consumers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a consumer waited out its time-out";
  std::vector<uint32_t> all;
  uint64_t expected = 0;
  for (const auto& [number, handles] : takes) {
    EXPECT_EQ(number, expected++);
    EXPECT_LE(handles.size(), 100u);
    all.insert(all.end(), handles.begin(), handles.end());
  }
  std::vector<uint32_t> want(1000);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(all, want);
  std::vector<DataChange> late(1);
  EXPECT_EQ(queue.TryPushSome(late), 0u) << "a closed queue takes nothing";
}

}  // namespace
}  // namespace varnu::ua
