// The stack's lower layers against a real server (node-opcua).
#include "ua/secure_channel.h"
#include "ua/node_id.h"
#include "ua/client.h"
#include "ua/subscription.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "tests/peers/free_port.h"
#include "tests/peers/opcua_fixture.h"

namespace varnu::ua {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using AgainstNodeOpcua = testing::SharedOpcuaServer;

TEST_F(AgainstNodeOpcua, GetEndpointsOverItsOwnConnection) {
  auto endpoints = GetEndpoints(server_->url());
  ASSERT_TRUE(endpoints.ok()) << endpoints.status().message();
  ASSERT_FALSE(endpoints->empty());
  bool none_found = false;
  for (const EndpointDescription& e : *endpoints) {
    EXPECT_THAT(e.endpoint_url, HasSubstr("/UA/Test"));
    EXPECT_FALSE(e.server.application_uri.empty());
    EXPECT_EQ(e.server.application_type, ApplicationType::kServer);
    if (e.security_policy_uri == kSecurityPolicyNone && e.security_mode == MessageSecurityMode::kNone) {
      none_found = true;
      bool anonymous = false;
      for (const UserTokenPolicy& p : e.user_identity_tokens) anonymous |= p.token_type == UserTokenType::kAnonymous;
      EXPECT_TRUE(anonymous);
    }
  }
  EXPECT_TRUE(none_found);
}

TEST_F(AgainstNodeOpcua, AChannelCarriesManyRequestsAndRenewsItsToken) {
  auto address = ParseEndpointUrl(server_->url());
  ASSERT_TRUE(address.ok());
  auto stream = ConnectTcp(address->host, address->port, std::chrono::seconds(5));
  ASSERT_TRUE(stream.ok()) << stream.status().message();
  SecureChannelOptions options;
  options.endpoint_url = server_->url();
  options.requested_lifetime_ms = 600'000;
  auto channel = SecureChannel::Open(std::move(stream).value(), options);
  ASSERT_TRUE(channel.ok()) << channel.status().message();
  const ChannelSecurityToken first = (*channel)->token();
  EXPECT_GT(first.channel_id, 0u);
  EXPECT_GT(first.revised_lifetime_ms, 0u);
  EXPECT_GE((*channel)->limits().send_buffer_size, 8192u);
  EXPECT_FALSE((*channel)->RenewalDue());
  EXPECT_TRUE((*channel)->RenewalDue(std::chrono::steady_clock::now() + std::chrono::milliseconds(first.revised_lifetime_ms)));

  for (int i = 0; i < 3; ++i) {
    GetEndpointsRequest req;
    req.header.request_handle = (*channel)->NextRequestHandle();
    req.endpoint_url = server_->url();
    std::string body;
    Encoder e(body);
    req.Encode(e);
    ResponseHeader header;
    auto reply = (*channel)->Call(encoding_id::kGetEndpointsRequest, body, encoding_id::kGetEndpointsResponse, &header);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(header.request_handle, req.header.request_handle);
    EXPECT_TRUE(header.service_result.IsGood());
  }
  ASSERT_TRUE((*channel)->Renew().ok());
  EXPECT_EQ((*channel)->token().channel_id, first.channel_id);
  EXPECT_NE((*channel)->token().token_id, first.token_id);
  (*channel)->Close();
}

TEST(UaTransport, ConnectionFailuresAreErrors) {
  auto refused = GetEndpoints("opc.tcp://127.0.0.1:" + std::to_string(testing::FreePort()), std::chrono::seconds(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("connect 127.0.0.1"));
  EXPECT_FALSE(GetEndpoints("http://127.0.0.1:4840").ok());
  auto a = ParseEndpointUrl("opc.tcp://[fe80::1]:4841/x");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->host, "fe80::1");
  EXPECT_EQ(a->port, 4841);
  EXPECT_EQ(ParseEndpointUrl("opc.tcp://plc")->port, 4840);
  EXPECT_FALSE(ParseEndpointUrl("opc.tcp://plc:99999").ok());

  // User information in an address is no login: the host is what follows it, and no
  // error (which reaches logs and reports) shows the password.
  const std::string with_login = "opc.tcp://operator:secret-pw@127.0.0.1:" + std::to_string(testing::FreePort());
  auto hidden = GetEndpoints(with_login, std::chrono::seconds(2));
  ASSERT_FALSE(hidden.ok());
  EXPECT_THAT(hidden.status().message(), HasSubstr("connect 127.0.0.1"));
  EXPECT_THAT(hidden.status().message(), Not(HasSubstr("secret-pw")));
  EXPECT_EQ(ParseEndpointUrl("opc.tcp://operator:secret-pw@plc:4841")->host, "plc");
  for (const char* bad : {"opc.tcp://operator:secret-pw@plc:99999", "opc.tcp://operator:secret-pw@", "opc.tcp://u:secret-pw@[fe80::1"}) {
    auto refused = ParseEndpointUrl(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_THAT(refused.status().message(), Not(HasSubstr("secret-pw"))) << refused.status().message();
  }
}

}  // namespace
}  // namespace varnu::ua

namespace varnu::ua {
namespace {

TEST_F(AgainstNodeOpcua, ASessionReadsValuesWithTheirTypesAndStatuses) {
  auto session = Client::Connect(server_->url());
  ASSERT_TRUE(session.ok()) << session.status().message();
  EXPECT_GT((*session)->revised_timeout_ms(), 0.0);
  EXPECT_FALSE((*session)->session_id().IsNull());

  auto values = (*session)->Read({ReadValueId::Of(*ParseNodeId("ns=1;s=Temperature")),
                                  ReadValueId::Of(*ParseNodeId("ns=1;s=Counter")),
                                  ReadValueId::Of(*ParseNodeId("i=2259")),  // Server_ServerStatus_State
                                  ReadValueId::Of(*ParseNodeId("ns=1;s=NoSuchNode"))});
  ASSERT_TRUE(values.ok()) << values.status().message();
  ASSERT_EQ(values->size(), 4u);
  ASSERT_TRUE((*values)[0].value.has_value());
  EXPECT_EQ((*values)[0].value->type, TypeId::kDouble);
  EXPECT_EQ(std::get<double>((*values)[0].value->values.at(0)), 21.5);
  EXPECT_TRUE((*values)[0].source_timestamp.has_value() || (*values)[0].server_timestamp.has_value());
  EXPECT_EQ((*values)[1].value->type, TypeId::kInt32);
  EXPECT_EQ((*values)[2].value->type, TypeId::kInt32);
  EXPECT_EQ(std::get<int32_t>((*values)[2].value->values.at(0)), 0);  // Running
  ASSERT_TRUE((*values)[3].status.has_value());
  EXPECT_EQ((*values)[3].status->name(), "BadNodeIdUnknown");

  // A request larger than one chunk travels in several.
  std::vector<ReadValueId> many(3000, ReadValueId::Of(*ParseNodeId("ns=1;s=Temperature")));
  auto bulk = (*session)->Read(many);
  ASSERT_TRUE(bulk.ok()) << bulk.status().message();
  EXPECT_EQ(bulk->size(), 3000u);
  EXPECT_TRUE((*session)->Close().ok());
}

}  // namespace
}  // namespace varnu::ua

namespace varnu::ua {
namespace {

TEST_F(AgainstNodeOpcua, WritesAreCheckedByTypeAndBrowsingFollowsContinuationPoints) {
  auto session = Client::Connect(server_->url());
  ASSERT_TRUE(session.ok()) << session.status().message();
  const NodeId temperature = *ParseNodeId("ns=1;s=Temperature");
  DataValue good;
  good.value = Variant::Of(42.25);
  DataValue wrong;
  wrong.value = Variant::Of(String{"hot", false});
  auto results = (*session)->Write({{temperature, 13, good}, {temperature, 13, wrong}});
  ASSERT_TRUE(results.ok()) << results.status().message();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE((*results)[0].IsGood()) << (*results)[0].ToString();
  EXPECT_EQ((*results)[1].name(), "BadTypeMismatch");
  auto back = (*session)->Read({ReadValueId::Of(temperature)});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<double>((*back)[0].value->values.at(0)), 42.25);

  BrowseDescription plant;
  plant.node = *ParseNodeId("ns=1;s=Plant");
  auto refs = (*session)->Browse(plant, /*max_per_call=*/1);  // one reference per call
  ASSERT_TRUE(refs.ok()) << refs.status().message();
  std::vector<std::string> names;
  for (const ReferenceDescription& r : *refs) {
    names.push_back(r.browse_name.name.text);
    if (r.browse_name.name.text == "Counter") {
      EXPECT_EQ(r.node_class, NodeClass::kVariable);
      EXPECT_EQ(ToString(r.node.node), "ns=1;s=Counter");
    }
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Counter", "Temperature"}));

  BrowseDescription missing;
  missing.node = *ParseNodeId("ns=1;s=Nowhere");
  auto none = (*session)->Browse(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.status().message(), HasSubstr("BadNodeIdUnknown"));
}

}  // namespace
}  // namespace varnu::ua

namespace varnu::ua {
namespace {

TEST_F(AgainstNodeOpcua, ManyThreadsShareOneChannel) {
  auto session = Client::Connect(server_->url());
  ASSERT_TRUE(session.ok()) << session.status().message();
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto v = (*session)->Read({ReadValueId::Of(*ParseNodeId("ns=1;s=Counter")),
                                   ReadValueId::Of(*ParseNodeId("ns=1;s=Temperature"))});
        (v.ok() && v->size() == 2 ? ok : failed)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(failed, 0);
}

TEST(UaConnection, AServerThatGoesAwayFailsCallsWithEof) {
  auto server = std::make_unique<testing::OpcuaServer>();
  ASSERT_TRUE(server->ready()) << server->output();
  auto session = Client::Connect(server->url());
  ASSERT_TRUE(session.ok()) << session.status().message();
  ASSERT_TRUE((*session)->Read({ReadValueId::Of(*ParseNodeId("i=2259"))}).ok());
  server.reset();  // the process ends, its connections close
  auto after = (*session)->Read({ReadValueId::Of(*ParseNodeId("i=2259"))});
  ASSERT_FALSE(after.ok());
  std::string lower = after.status().message();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "eof") == 0) << after.status().message();
}

}  // namespace
}  // namespace varnu::ua

namespace varnu::ua {
namespace {

// A session with one subscription publishing every 100 ms into a queue of `capacity`.
// Members end in reverse order: the subscription before its queue and session.
struct Subscribed {
  std::unique_ptr<Client> session;
  std::unique_ptr<DataChangeQueue> queue;
  std::unique_ptr<Subscription> sub;
};

Subscribed Subscribe(const std::string& url, size_t capacity, std::function<void(const Status&)> on_error = {}) {
  Subscribed s;
  auto session = Client::Connect(url);
  EXPECT_TRUE(session.ok()) << session.status().message();
  if (!session.ok()) return s;
  s.session = std::move(session).value();
  s.queue = std::make_unique<DataChangeQueue>(capacity);
  SubscriptionOptions options;
  options.publishing_interval_ms = 100;
  options.on_error = std::move(on_error);
  auto sub = Subscription::Create(*s.session, *s.queue, options);
  EXPECT_TRUE(sub.ok()) << sub.status().message();
  if (sub.ok()) s.sub = std::move(sub).value();
  return s;
}

TEST_F(AgainstNodeOpcua, ASubscriptionDeliversDataChangesIntoTheQueue) {
  Subscribed s = Subscribe(server_->url(), 1000);
  ASSERT_TRUE(s.sub);
  auto* sub = &s.sub;
  DataChangeQueue& queue = *s.queue;
  EXPECT_GT((*sub)->revised_publishing_interval_ms(), 0.0);
  auto results = (*sub)->Monitor({{*ParseNodeId("ns=1;s=Counter"), 7, 100, 10, std::nullopt},
                                  {*ParseNodeId("ns=1;s=NoSuchNode"), 8, 100, 1, std::nullopt}});
  ASSERT_TRUE(results.ok()) << results.status().message();
  EXPECT_TRUE((*results)[0].status.IsGood()) << (*results)[0].status.ToString();
  EXPECT_GT((*results)[0].monitored_item_id, 0u);
  EXPECT_EQ((*results)[1].status.name(), "BadNodeIdUnknown");

  std::vector<int32_t> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 5 && std::chrono::steady_clock::now() < until) {
    auto change = queue.Pop(std::chrono::milliseconds(200));
    if (!change) continue;
    EXPECT_EQ(change->client_handle, 7u);
    ASSERT_TRUE(change->value.value.has_value());
    seen.push_back(std::get<int32_t>(change->value.value->values.at(0)));
  }
  ASSERT_GE(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.front(), seen.back());  // the counter moves
  // The count is raised just after the change is queued: give it a moment to catch up.
  for (int i = 0; i < 100 && (*sub)->delivered() < seen.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE((*sub)->delivered(), seen.size());
  EXPECT_EQ((*sub)->dropped(), 0u);
}

TEST_F(AgainstNodeOpcua, ASlowConsumerLosesChangesButNeverStallsTheLoop) {
  std::atomic<int> errors{0};
  Subscribed s = Subscribe(server_->url(), 2, [&](const Status&) { ++errors; });
  ASSERT_TRUE(s.sub);
  auto* sub = &s.sub;
  auto* session = &s.session;
  DataChangeQueue& queue = *s.queue;
  ASSERT_TRUE((*sub)->Monitor({{*ParseNodeId("ns=1;s=Counter"), 1, 100, 10, std::nullopt}}).ok());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*sub)->dropped() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE((*sub)->dropped(), 3u);
  EXPECT_EQ((*sub)->delivered(), 2u);
  EXPECT_GE(errors, 3);
  EXPECT_EQ(queue.size(), 2u);
  // The session stays usable for other calls while the loop runs.
  EXPECT_TRUE((*session)->Read({ReadValueId::Of(*ParseNodeId("ns=1;s=Temperature"))}).ok());
}

}  // namespace
}  // namespace varnu::ua

namespace varnu::ua {
namespace {

// The counter rises by one every 100 ms: with an absolute deadband of 5 a change is only
// reported once it has moved by more than 5; after Modify states the filter without a
// deadband (trigger StatusValue, deadband None), every step is.
TEST_F(AgainstNodeOpcua, AnAbsoluteDeadbandAndItsModification) {
  Subscribed s = Subscribe(server_->url(), 1000);
  ASSERT_TRUE(s.sub);
  auto* sub = &s.sub;
  DataChangeQueue& queue = *s.queue;
  MonitoredItem item{*ParseNodeId("ns=1;s=Counter"), 3, 50, 10, 5.0};
  auto created = (*sub)->Monitor({item});
  ASSERT_TRUE(created.ok() && (*created)[0].status.IsGood());
  const auto collect = [&](size_t n) {
    std::vector<int32_t> values;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (values.size() < n && std::chrono::steady_clock::now() < until) {
      if (auto c = queue.Pop(std::chrono::milliseconds(200))) values.push_back(std::get<int32_t>(c->value.value->values.at(0)));
    }
    return values;
  };
  const std::vector<int32_t> coarse = collect(3);
  ASSERT_EQ(coarse.size(), 3u);
  for (size_t i = 1; i < coarse.size(); ++i) EXPECT_GT(coarse[i] - coarse[i - 1], 5) << coarse[i - 1] << " -> " << coarse[i];

  item.absolute_deadband.reset();
  item.status_value_filter = true;
  auto modified = (*sub)->Modify({item});
  ASSERT_TRUE(modified.ok()) << modified.status().message();
  EXPECT_TRUE((*modified)[0].IsGood()) << (*modified)[0].ToString();
  // Let changes sampled under the old filter pass, then look at what follows.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < settle) (void)queue.Pop(std::chrono::milliseconds(50));
  const std::vector<int32_t> fine = collect(4);
  ASSERT_EQ(fine.size(), 4u);
  bool small_step = false;
  for (size_t i = 1; i < fine.size(); ++i) small_step |= fine[i] - fine[i - 1] <= 2;
  EXPECT_TRUE(small_step) << "no step of 2 or less after the deadband was removed";
}

}  // namespace
}  // namespace varnu::ua

namespace varnu::ua {
namespace {

// Hundreds of items in one request: every result is read, and each item reports its
// initial value once.
TEST_F(AgainstNodeOpcua, HundredsOfMonitoredItemsCreatedAndModifiedInOneRequest) {
  Subscribed s = Subscribe(server_->url(), 10000);
  ASSERT_TRUE(s.sub);
  std::vector<MonitoredItem> items;
  for (uint32_t i = 0; i < 300; ++i) items.push_back({NodeId::Text(1, "Bulk." + std::to_string(i)), i, 100, 1, std::nullopt});
  auto created = s.sub->Monitor(items);
  ASSERT_TRUE(created.ok()) << created.status().message();
  ASSERT_EQ(created->size(), 300u);
  for (const MonitoredItemResult& r : *created) EXPECT_TRUE(r.status.IsGood()) << r.status.ToString();

  for (MonitoredItem& item : items) item.absolute_deadband = 1.0;
  items.push_back({NodeId::Text(1, "Bulk.0"), 999, 100, 1, std::nullopt});  // never monitored
  auto modified = s.sub->Modify(items);
  ASSERT_TRUE(modified.ok()) << modified.status().message();
  ASSERT_EQ(modified->size(), 301u);
  for (size_t i = 0; i < 300; ++i) EXPECT_TRUE((*modified)[i].IsGood()) << (*modified)[i].ToString();
  EXPECT_EQ((*modified)[300].name(), "BadMonitoredItemIdInvalid");

  std::set<uint32_t> handles;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<DataChange> changes;
  while (handles.size() < 300 && std::chrono::steady_clock::now() < until) {
    changes.clear();
    s.queue->PopUpTo(&changes, 64, std::chrono::milliseconds(100));
    EXPECT_LE(changes.size(), 64u);
    for (const DataChange& c : changes) handles.insert(c.client_handle);
  }
  EXPECT_EQ(handles.size(), 300u);
}

}  // namespace
}  // namespace varnu::ua
