// The client keeps going through what servers do to it: a restart, a cut connection, a
// dropped session, a server that stays away. Each test has a node-opcua server of its own.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/peers/link.h"
#include "tests/peers/opcua_server.h"
#include "ua/client.h"
#include "ua/node_id.h"
#include "ua/subscription.h"

namespace varnu::ua {
namespace {

using ::testing::HasSubstr;

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A client subscribed to the counter, with everything it reports recorded.
struct Watched {
  std::mutex mu;
  std::vector<ConnectionState> states;
  std::vector<std::string> errors;
  std::unique_ptr<Client> client;
  std::unique_ptr<DataChangeQueue> queue = std::make_unique<DataChangeQueue>(10000);
  std::unique_ptr<Subscription> sub;

  explicit Watched(const std::string& url, std::chrono::milliseconds reconnect = std::chrono::milliseconds(500),
                   std::chrono::milliseconds request_timeout = std::chrono::seconds(10),
                   uint32_t channel_lifetime_ms = 3'600'000) {
    ClientOptions options;
    options.secure_channel_lifetime_ms = channel_lifetime_ms;
    options.reconnect_interval = reconnect;
    options.request_timeout = request_timeout;
    options.on_state = [this](ConnectionState s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    };
    options.on_error = [this](const Status& s) {
      std::lock_guard lock(mu);
      errors.push_back(s.message());
    };
    auto c = Client::Connect(url, options);
    EXPECT_TRUE(c.ok()) << c.status().message();
    if (!c.ok()) return;
    client = std::move(c).value();
    SubscriptionOptions sub_options;
    sub_options.publishing_interval_ms = 100;
    sub_options.keep_alive_count = 3;
    sub_options.on_error = options.on_error;
    auto s = Subscription::Create(*client, *queue, sub_options);
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (!s.ok()) return;
    sub = std::move(s).value();
    MonitoredItem counter{*ParseNodeId("ns=1;s=Counter"), 1, 100, 10, std::nullopt};
    auto items = sub->Monitor({counter});
    EXPECT_TRUE(items.ok() && (*items)[0].status.IsGood());
  }
  ~Watched() {
    sub.reset();
    client.reset();
  }
  // Waits for `n` changes and gives their counter values.
  std::vector<int32_t> Changes(size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::vector<int32_t> out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      auto c = queue->Pop(std::chrono::milliseconds(100));
      if (c && c->value.value) out.push_back(std::get<int32_t>(c->value.value->values.at(0)));
    }
    return out;
  }
  void Drain() {
    while (queue->Pop(std::chrono::milliseconds(0))) {
    }
  }
  bool Saw(ConnectionState s) {
    std::lock_guard lock(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// A server of its own and a client whose subscription already delivers.
class UaRecoveryOfARunningSubscription : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.output();
    w = std::make_unique<Watched>(server.url());
    ASSERT_TRUE(w->sub);
    ASSERT_EQ(w->Changes(2).size(), 2u);
  }
  testing::OpcuaServer server;
  std::unique_ptr<Watched> w;
};

bool Reads(Client& client) { return client.Read({ReadValueId::Of(*ParseNodeId("i=2258"))}).ok(); }

TEST(UaRecovery, DataChangesResumeByThemselvesAfterAServerRestart) {
  auto server = std::make_unique<testing::OpcuaServer>();
  ASSERT_TRUE(server->ready()) << server->output();
  const int port = server->port();
  Watched w(server->url());
  ASSERT_TRUE(w.sub);
  ASSERT_EQ(w.Changes(3).size(), 3u);
  const NodeId first_session = w.client->session_id();

  server->Kill();
  ASSERT_TRUE(WaitFor([&] { return w.client->state() == ConnectionState::kReconnecting; }));
  auto failed = w.client->Read({ReadValueId::Of(*ParseNodeId("i=2258"))});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.status().message(), HasSubstr("BadServerNotConnected"));

  server = std::make_unique<testing::OpcuaServer>(port);
  ASSERT_TRUE(server->ready()) << server->output();
  w.Drain();
  // The restarted server counts from zero again: small values prove they are its own.
  const std::vector<int32_t> after = w.Changes(3);
  ASSERT_EQ(after.size(), 3u) << "no data changes after the restart";
  EXPECT_LT(after.front(), 1000);
  EXPECT_EQ(w.client->state(), ConnectionState::kConnected);
  EXPECT_FALSE(w.client->session_id() == first_session);  // the old one died with the server
  EXPECT_TRUE(w.Saw(ConnectionState::kDisconnected));
  EXPECT_TRUE(Reads(*w.client));
  EXPECT_EQ(w.sub->dropped(), 0u);
}

TEST_F(UaRecoveryOfARunningSubscription, ACutConnectionKeepsTheSessionAndItsSubscription) {
  const NodeId session = w->client->session_id();
  const uint32_t sub_id = w->sub->id();

  ASSERT_TRUE(server.Command("drop-connections"));
  ASSERT_TRUE(WaitFor([&] { return w->Saw(ConnectionState::kReconnecting); }));
  w->Drain();
  EXPECT_EQ(w->Changes(3).size(), 3u);
  EXPECT_EQ(w->client->state(), ConnectionState::kConnected);
  EXPECT_TRUE(w->client->session_id() == session);  // activated again on the new channel
  EXPECT_EQ(w->sub->id(), sub_id);
  EXPECT_TRUE(Reads(*w->client));
}

// An anonymous session on an unsecured channel cannot prove it acts for the same user, so
// the server refuses TransferSubscriptions: the subscription is created again instead.
TEST_F(UaRecoveryOfARunningSubscription, ASessionTheServerDroppedIsCreatedAgainAndItsSubscriptionComesBack) {
  const NodeId session = w->client->session_id();
  const uint32_t sub_id = w->sub->id();

  ASSERT_TRUE(server.Command("drop-sessions"));
  // The first call after the drop may hear of it (node-opcua sometimes closes the
  // connection with the session, under the call); later ones go to the new session.
  auto first = w->client->Read({ReadValueId::Of(*ParseNodeId("i=2258"))});
  if (!first.ok()) {
    EXPECT_THAT(first.status().message(), ::testing::AnyOf(HasSubstr("BadSessionIdInvalid"), HasSubstr("BadSessionClosed"),
                                                           HasSubstr("BadSessionNotActivated"),
                                                           HasSubstr("BadServerNotConnected"),
                                                           HasSubstr("connection closed")));
  }
  ASSERT_TRUE(WaitFor([&] { return !(w->client->session_id() == session) && Reads(*w->client); }));
  w->Drain();
  EXPECT_EQ(w->Changes(3).size(), 3u) << "no data changes on the new session";
  EXPECT_EQ(w->client->state(), ConnectionState::kConnected);
  EXPECT_NE(w->sub->id(), sub_id);
  std::lock_guard lock(w->mu);
  EXPECT_THAT(w->errors, ::testing::Contains(::testing::AllOf(HasSubstr("could not be transferred"), HasSubstr("creating it again"))))
      << "(node-opcua refuses with BadUserAccessDenied, or BadSubscriptionIdInvalid once the orphan is gone)";
}

TEST(UaRecovery, AServerThatStaysAwayLeavesTheClientReconnectingWithRecoverableErrors) {
  auto server = std::make_unique<testing::OpcuaServer>();
  ASSERT_TRUE(server->ready()) << server->output();
  Watched w(server->url(), std::chrono::milliseconds(200));
  ASSERT_TRUE(w.sub);
  server->Kill();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(w.mu);
    return w.errors.size() >= 3;  // attempts keep failing, and are reported
  }));
  EXPECT_EQ(w.client->state(), ConnectionState::kReconnecting);
  for (int i = 0; i < 3; ++i) {
    auto r = w.client->Read({ReadValueId::Of(*ParseNodeId("i=2258"))});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().message(), HasSubstr("BadServerNotConnected"));
  }
  // Modifying an item while away fails without waiting for the server.
  auto modified = w.sub->Modify({{*ParseNodeId("ns=1;s=Counter"), 1, 50, 10, std::nullopt}});
  EXPECT_FALSE(modified.ok());
  const auto before = std::chrono::steady_clock::now();
  const Status closed_status = w.client->Close();  // the session cannot be reached to be closed: said so
  EXPECT_THAT(closed_status.message(), HasSubstr("closing the session after a lost connection"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(12));
  EXPECT_EQ(w.client->state(), ConnectionState::kClosed);
  auto closed = w.client->Read({ReadValueId::Of(*ParseNodeId("i=2258"))});
  ASSERT_FALSE(closed.ok());
  EXPECT_THAT(closed.status().message(), HasSubstr("not connected to the server"));
}

// A channel token that lives 2.5 s (the server's least) is renewed in time again and
// again by the client's own thread: the server never sees it expire, nothing reconnects.
TEST(UaRecovery, ShortLivedChannelTokensAreRenewedWithoutAnInterruption) {
  testing::OpcuaServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  Watched w(server.url(), std::chrono::milliseconds(500), std::chrono::seconds(10), 2500);
  ASSERT_TRUE(w.sub);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  size_t changes = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(Reads(*w.client));
    changes += w.Changes(1, std::chrono::seconds(1)).size();
  }
  EXPECT_GE(changes, 20u);
  EXPECT_FALSE(w.Saw(ConnectionState::kDisconnected));
  EXPECT_THAT(server.output(), ::testing::Not(HasSubstr("has really expired")));
  std::lock_guard lock(w.mu);
  EXPECT_TRUE(w.errors.empty()) << ::testing::PrintToString(w.errors);
}

// A frozen server keeps its connections open and answers nothing: only the missing
// Publish responses and keep-alives tell. Once it goes on, so does the subscription.
TEST(UaRecovery, AServerThatStopsAnsweringIsNoticedByItsMissingKeepAlives) {
  testing::OpcuaServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  Watched w(server.url(), std::chrono::milliseconds(500), std::chrono::seconds(2));
  ASSERT_TRUE(w.sub);
  ASSERT_EQ(w.Changes(2).size(), 2u);

  server.Pause();
  ASSERT_TRUE(WaitFor([&] { return w.client->state() == ConnectionState::kReconnecting; }, std::chrono::seconds(20)));
  {
    std::lock_guard lock(w.mu);
    EXPECT_THAT(w.errors, ::testing::Contains(HasSubstr("no Publish response or keep-alive")));
  }
  server.Resume();
  w.Drain();
  EXPECT_EQ(w.Changes(3).size(), 3u) << "no data changes after the server went on";
  EXPECT_EQ(w.client->state(), ConnectionState::kConnected);
  EXPECT_TRUE(Reads(*w.client));
}

}  // namespace
}  // namespace varnu::ua

namespace varnu::ua {
namespace {

// A notification message the server sent into a connection that died on the way: the
// client reactivates its session, sees the gap in sequence numbers and asks for the
// message again, so no data change is lost.
TEST_F(UaRecoveryOfARunningSubscription, ANotificationLostWithTheConnectionIsRepublished) {
  const NodeId session = w->client->session_id();

  ASSERT_TRUE(server.Command("lose-publish"));
  const std::string out = server.output();
  const size_t at = out.find("LOST ");
  ASSERT_NE(at, std::string::npos) << out;
  const uint32_t lost = static_cast<uint32_t>(std::stoul(out.substr(at + 5)));
  ASSERT_TRUE(WaitFor([&] { return w->sub->republished() > 0; })) << "the lost notification " << lost << " never came back";
  EXPECT_TRUE(w->client->session_id() == session);
  {
    std::lock_guard lock(w->mu);
    EXPECT_THAT(w->errors, ::testing::Not(::testing::Contains(HasSubstr("BadMessageNotAvailable"))));
  }
  w->Drain();
  EXPECT_EQ(w->Changes(3).size(), 3u);
}

// A client replaced after its link broke must not leave its session behind: the server
// keeps it for the session timeout (20 minutes), and a PLC's table has room for a few dozen.
// Reconnects are slow here, so the client is still lost when it closes.
TEST(UaRecovery, AClientClosedWhileItsConnectionIsLostEndsItsSessionOnTheServer) {
  testing::OpcuaServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  testing::Link link(server.port());
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(link.port()) + "/UA/Test";
  for (const bool subscribed : {false, true}) {
    SCOPED_TRACE(subscribed ? "with a subscription" : "plain");
    ClientOptions options;
    options.reconnect_interval = std::chrono::hours(1);
    auto client = Client::Connect(url, options);
    ASSERT_TRUE(client.ok()) << client.status().message();
    DataChangeQueue queue(100);
    std::unique_ptr<Subscription> sub;
    if (subscribed) {
      auto s = Subscription::Create(**client, queue, SubscriptionOptions{});
      ASSERT_TRUE(s.ok()) << s.status().message();
      sub = std::move(s).value();
    }
    EXPECT_EQ(server.SessionCount(), 1);

    link.SetDown(true);
    ASSERT_TRUE(WaitFor([&] { return (*client)->state() == ConnectionState::kReconnecting; }));
    link.SetDown(false);
    sub.reset();
    EXPECT_TRUE((*client)->Close().ok());
    EXPECT_EQ(server.SessionCount(), 0);
  }
  // Still away at the close: said so, and nothing waits beyond the deadline asked for.
  ClientOptions options;
  options.reconnect_interval = std::chrono::hours(1);
  auto client = Client::Connect(url, options);
  ASSERT_TRUE(client.ok()) << client.status().message();
  link.SetDown(true);
  ASSERT_TRUE(WaitFor([&] { return (*client)->state() == ConnectionState::kReconnecting; }));
  const Status closed = (*client)->Close(std::chrono::milliseconds(500));
  EXPECT_THAT(closed.message(), HasSubstr("closing the session after a lost connection"));
  EXPECT_EQ((*client)->state(), ConnectionState::kClosed);
}

// What an owner that keeps its sessions across its own restarts is told, and how a later
// client closes what one whose process was killed left: a session the server dropped is
// gone, one it keeps is taken over and closed, and while the server cannot be reached
// each is said to be worth another try.
TEST(UaRecovery, ASessionLeftBehindIsClosedByALaterClient) {
  testing::OpcuaServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  testing::Link link(server.port());
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(link.port()) + "/UA/Test";
  std::mutex mu;
  std::vector<std::pair<SessionTokens, bool>> told;
  ClientOptions options;
  options.reconnect_interval = std::chrono::milliseconds(200);
  options.on_session = [&](const SessionTokens& s, bool held) {
    std::lock_guard lock(mu);
    told.emplace_back(s, held);
  };
  const auto heard = [&] {
    std::lock_guard lock(mu);
    return told;
  };
  auto client = Client::Connect(url, options);
  ASSERT_TRUE(client.ok()) << client.status().message();
  ASSERT_EQ(heard().size(), 1u);
  const SessionTokens first = heard()[0].first;
  EXPECT_TRUE(heard()[0].second);
  EXPECT_EQ(first.session_id, (*client)->session_id());

  // The server forgets the session: the client says so and holds a new one.
  ASSERT_TRUE(server.Command("drop-sessions"));
  EXPECT_FALSE((*client)->Read({ReadValueId::Of(NodeId::Numeric(0, 2258))}).ok());  // how it learns
  ASSERT_TRUE(WaitFor([&] { return heard().size() >= 3; })) << heard().size();
  ASSERT_TRUE(WaitFor([&] { return (*client)->state() == ConnectionState::kConnected; }));
  EXPECT_EQ(heard()[1].first.session_id, first.session_id);
  EXPECT_FALSE(heard()[1].second);
  const SessionTokens second = heard()[2].first;
  EXPECT_TRUE(heard()[2].second);
  EXPECT_NE(second.session_id, first.session_id);

  // Its process dies with the link down: the close cannot reach the server, so the session
  // is not said to be over, and the server keeps it.
  link.SetDown(true);
  ASSERT_TRUE(WaitFor([&] { return (*client)->state() == ConnectionState::kReconnecting; }));
  EXPECT_FALSE((*client)->Close(std::chrono::milliseconds(300)).ok());
  EXPECT_EQ(heard().size(), 3u);
  EXPECT_EQ(server.SessionCount(), 1);

  ClientOptions later;
  later.request_timeout = std::chrono::seconds(1);
  using Kind = LeftSessionOutcome::Kind;
  const auto kinds = [](const std::vector<LeftSessionOutcome>& outcomes) {
    std::vector<Kind> k;
    for (const auto& o : outcomes) k.push_back(o.kind);
    return k;
  };
  EXPECT_EQ(kinds(Client::CloseLeftSessions(url, later, {first, second})),
            (std::vector<Kind>{Kind::kUnreachable, Kind::kUnreachable}));
  link.SetDown(false);
  EXPECT_EQ(kinds(Client::CloseLeftSessions(url, later, {first, second})), (std::vector<Kind>{Kind::kGone, Kind::kClosed}));
  EXPECT_EQ(server.SessionCount(), 0);
}

}  // namespace
}  // namespace varnu::ua
