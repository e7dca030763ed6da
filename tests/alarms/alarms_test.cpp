// The alarm collector: addresses, the alarm decoding and the retry window in-process; then
// the real varnu-alarms between the real GraphQL test server (ws and wss) and a real
// varnu-buffer, with a second buffer address where nothing listens.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <fstream>

#include "alarms/buffer_clients.h"
#include "alarms/config.h"
#include "alarms/graphql_ws.h"
#include "alarms/subscription.h"
#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/child.h"
#include "tests/peers/free_port.h"
#include "tests/peers/graphql_server.h"
#include "tests/peers/read_file.h"
#include "tests/peers/scrape.h"
#include "tests/peers/temp_root.h"

namespace varnu::alarms {
namespace {

namespace fs = std::filesystem;
using payload::FullAlarm;
using testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;


TEST(WsUrls, SchemesHostsPortsAndTargets) {
  const struct {
    const char* url;
    const char* want;  // tls host port target, or the start of the error
  } cases[] = {
      {"wss://localhost/graphql/", "1 localhost 443 /graphql/"},
      {"ws://127.0.0.1:4000/graphql", "0 127.0.0.1 4000 /graphql"},
      {"https://gql.plant.example:8443", "1 gql.plant.example 8443 /"},
      {"HTTP://[::1]:80/q?x=1#frag", "0 ::1 80 /q?x=1"},
      {"ftp://host/", "unsupported scheme"},
      {"localhost:4000", "malformed address"},
      {"ws://:4000/", "no host"},
      {"ws://host:99999/", "invalid port"},
      {"ws://user:pw@host/", "user information"},
  };
  for (const auto& c : cases) {
    auto u = ParseWsUrl(c.url);
    const std::string got = u.ok() ? std::to_string(u->tls) + " " + u->host + " " + u->port + " " + u->target
                                   : u.status().message().substr(0, std::string(c.want).size());
    EXPECT_EQ(got, c.want) << c.url;
  }
}

TEST(AlarmPayloads, FieldsOfTheWrongTypeStayEmpty) {
  auto a = AlarmFromPayload(
      R"({"data":{"activeAlarms":{"alarmClassID":7,"alarmClassName":"Overheat","raiseTime":"2024-03-01T08:15:30.250Z",)"
      R"("eventText":["hot"],"stateText":["on","ack"],"hostName":"press-9"}}})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (FullAlarm{7, "Overheat", "2024-03-01T08:15:30.250Z", {"hot"}, {"on", "ack"}, "press-9", ""}));
  a = AlarmFromPayload(R"({"data":{"activeAlarms":{"alarmClassID":"7","alarmClassName":5,"eventText":[1,"x"]}}})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (FullAlarm{0, "", "", {"", "x"}, {}, "", ""}));
  a = AlarmFromPayload(R"({"data":{"activeAlarms":[{"alarmClassID":7}]}})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, FullAlarm{});
  for (const char* none : {R"({"errors":[{"message":"x"}]})", R"({"data":null})", "[]", "{oops"})
    EXPECT_FALSE(AlarmFromPayload(none).has_value()) << none;
}

TEST(Subscriptions, AnUnreachableServerIsRetriedUntilTheWindowCloses) {
  SubscriptionOptions o;
  o.url = "ws://127.0.0.1:" + std::to_string(testing::FreePort()) + "/graphql";
  o.query = "subscription{x}";
  o.retry_interval = std::chrono::milliseconds(200);
  o.retry_window = std::chrono::milliseconds(1500);
  int retries = 0;
  SubscriptionEvents e;
  e.on_log = [&](WsLogLevel, std::string text) {
    if (text.find("retrying in 200ms") != std::string::npos) ++retries;
  };
  const auto t0 = Clock::now();
  const Status ended = RunSubscription(o, e);
  ASSERT_FALSE(ended.ok());
  EXPECT_THAT(ended.message(), HasSubstr("giving up after 1s without a connection"));
  EXPECT_GE(retries, 3);  // about seven; fewer when the machine is busy
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

// Proxy variables are read per scheme; NO_PROXY and loopback addresses go direct.
TEST(Proxies, TheEnvironmentChoosesThemPerScheme) {
  const char* vars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  for (const char* v : vars) ::unsetenv(v);
  const auto proxy_for = [](const std::string& url) {
    auto p = ProxyFromEnvironment(ParseWsUrl(url).value());
    if (!p.ok()) return "error: " + p.status().message();
    return p->has_value() ? (*p)->host + ":" + (*p)->port + ((*p)->userinfo.empty() ? "" : " " + (*p)->userinfo)
                          : std::string("direct");
  };
  EXPECT_EQ(proxy_for("wss://gql.plant.example/graphql"), "direct");
  ::setenv("https_proxy", "http://u:p@proxy.example:3128", 1);
  ::setenv("HTTP_PROXY", "plainproxy:8080", 1);
  ::setenv("NO_PROXY", " .internal, exact.example:443,10.0.0.7", 1);
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"wss://gql.plant.example/graphql", "proxy.example:3128 u:p"},
      {"https://gql.plant.example/graphql", "proxy.example:3128 u:p"},
      {"ws://gql.plant.example/graphql", "plainproxy:8080"},
      {"wss://a.b.internal/", "direct"},
      {"wss://internal/", "direct"},
      {"wss://exact.example/", "direct"},
      {"wss://exact.example:8443/", "proxy.example:3128 u:p"},
      {"ws://10.0.0.7:4000/", "direct"},
      {"ws://localhost:4000/", "direct"},
      {"ws://127.0.0.1:4000/", "direct"},
      {"ws://[::1]:4000/", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_for(c.url), c.want) << c.url;
  ::setenv("https_proxy", "https://proxy.example:3128", 1);
  EXPECT_THAT(proxy_for("wss://gql.plant.example/"), HasSubstr("error: only http proxies"));
  // A proxy address that does not parse is reported without its credentials.
  ::setenv("https_proxy", "http://plant:s3cret@proxy.example:31x8", 1);
  EXPECT_EQ(proxy_for("wss://gql.plant.example/"), "error: invalid port in http://xxxxx@proxy.example:31x8");
  ::setenv("https_proxy", "plant:s3cret@[::1", 1);
  EXPECT_EQ(proxy_for("wss://gql.plant.example/"), "error: malformed address http://xxxxx@[::1");
  ::setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(proxy_for("wss://gql.plant.example/"), "direct");
  for (const char* v : vars) ::unsetenv(v);
}

TEST(Proxies, TheSubscriptionGoesThroughTheTunnel) {
  testing::GraphqlServer server({});
  ASSERT_TRUE(server.ready());
  testing::TempRoot root;
  const int proxy_port = testing::FreePort();
  testing::Child proxy({"/usr/bin/env", "node", std::string(VARNU_SOURCE_DIR) + "/tests/peers/graphql/proxy.js",
                        "--port", std::to_string(proxy_port)},
                       root / "proxy.out");
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (ReadFile(root / "proxy.out").find("READY") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SubscriptionOptions o;
  o.url = server.ws_url();
  o.proxy = "http://plant:s3cret@127.0.0.1:" + std::to_string(proxy_port);
  o.query = kSubscriptionDocument;
  std::atomic<int> alarms{0};
  SubscriptionEvents e;
  e.on_next = [&](std::string) { ++alarms; };
  Status ended = Status::Error("still running");
  std::thread run([&] { ended = RunSubscription(o, e); });
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE "));
  ASSERT_TRUE(server.Command(R"(alarm {"alarmClassID":1})"));
  ASSERT_TRUE(server.Command("complete"));
  run.join();
  EXPECT_TRUE(ended.ok()) << ended.message();
  EXPECT_EQ(alarms, 1);
  EXPECT_THAT(ReadFile(root / "proxy.out"),
              HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " Basic cGxhbnQ6czNjcmV0"));
}

// A hub busy decoding (its budget, made small for the test, takes a few of these alarm
// batches at a time) refuses the others as RESOURCE_EXHAUSTED; the collector's deliveries
// offer each again until it is taken: every alarm of twenty large batches at once arrives.
TEST(CollectorToBusyHub, EveryAlarmArrives) {
  testing::TempRoot root;
  // 3 MB: a batch below costs about 1 MB, decoded
  const auto busy = testing::BusyBufferProcess(root.path(), VARNU_BUFFER_BINARY, 3'000'000);
  testing::BufferProcess& buffer = *busy;
  ASSERT_TRUE(buffer.ready());
  const std::string dir = root / "etc/varnu-gateway";
  std::ofstream(dir + "/amqpConfig.yaml") << "gatewayuid: gw-alarms\nurl:\n  amqp_host: broker\n";
  std::ofstream(dir + "/alarmConfig.yaml") << "graphql_url: ws://127.0.0.1:1/graphql\nurls_grpc:\n  - "
                                           << buffer.address() << "\ndebugmode: false\nmachinery: press-7\n";
  ::setenv("VARNU_ROOT", root.path().c_str(), 1);
  LoadConfig();
  ConnectToServices();
  for (int i = 1; i <= 20; ++i) {
    FullAlarm a;
    a.AlarmClassID = i;
    a.AlarmClassName = "Overheat";
    a.RaiseTime = "2024-03-01T08:15:30.250Z";
    a.EventText = {std::string(300'000, 'e')};
    a.HostName = "press-7";
    routesgRPC::SendMessage m;
    m.set_type("alarm");
    m.set_msg(payload::Encode(std::vector{a}));
    SendToServices(m);
  }
  WaitForDeliveries(std::chrono::seconds(60));
  ::unsetenv("VARNU_ROOT");

  std::set<int64_t> got;
  for (auto until = Clock::now() + std::chrono::seconds(20); got.size() < 20 && Clock::now() < until;) {
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    routesgRPC::SendMessage resp;
    if (buffer.stub().GetAlarmDataDb(&ctx, e, &resp).ok() && !resp.msg().empty())
      if (auto alarms = payload::DecodeBatch<FullAlarm>(resp.msg(), payload::BatchLimits()); alarms.ok())
        for (const FullAlarm& a : *alarms) got.insert(a.AlarmClassID);
  }
  EXPECT_EQ(got.size(), 20u);
  EXPECT_THAT(buffer.output(), HasSubstr("decoding them would take more memory than is left"));  // it was busy
}

// The daemon between the GraphQL server and the buffers.
class AlarmsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/amqpConfig.yaml") << "gatewayuid: gw-alarms\nurl:\n  amqp_host: broker\n";
    buffer_port_ = testing::FreePort();
    std::ofstream(dir_ + "/bufferConfig.yaml") << "grpc_port: " << buffer_port_ << "\ndebugmode: false\n";
    StartBuffer();
  }
  // Starts the buffer (again) on its port and files, with a channel of this run's own.
  void StartBuffer() {
    buffer_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, root_ / "buffer.out");
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(buffer_port_),
                                             grpc::InsecureChannelCredentials(), args);
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    stub_ = routesgRPC::iotService::NewStub(channel);
  }
  void TearDown() override {
    collector_.reset();
    ::unsetenv("SSL_CERT_FILE");
    if (HasFailure()) std::cerr << "--- collector output\n" << Output() << "---\n";
  }
  void WriteSettings(const std::string& url, const std::string& user = "operator",
                     const std::string& password = "secret-pw") {
    std::ofstream(dir_ + "/alarmConfig.yaml")
        << "graphql_url: " << url << "\nurls_grpc:\n  - 127.0.0.1:" << buffer_port_ << "\n  - 127.0.0.1:"
        << dead_port_ << "\ngraphql_username: " << user << "\ngraphql_password: " << password
        << "\ndebugmode: true\nmachinery: press-7\n";
  }
  void Start() {
    std::ofstream(root_ / "alarms.out", std::ios::trunc).close();
    collector_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_ALARMS_BINARY}, root_ / "alarms.out");
  }
  std::string Output() { return ReadFile(root_ / "alarms.out") + ReadFile(root_ / "var/log/alarmLogs.log"); }
  bool WaitForOutput(const std::string& what, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (Output().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Alarms the buffer holds (taken out), waiting until there are `count`.
  std::vector<FullAlarm> Alarms(size_t count) {
    std::vector<FullAlarm> all;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (all.size() < count && Clock::now() < until) {
      grpc::ClientContext ctx;
      google::protobuf::Empty req;
      routesgRPC::SendMessage resp;
      if (stub_->GetAlarmDataDb(&ctx, req, &resp).ok() && !resp.msg().empty()) {
        auto batch = payload::DecodeBatch<FullAlarm>(resp.msg());
        EXPECT_TRUE(batch.ok());
        if (batch.ok()) all.insert(all.end(), batch->begin(), batch->end());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return all;
  }
  // The token the server issued, from its log.
  static std::string IssuedToken(const std::string& server_output) {
    const size_t at = server_output.find("Bearer tok-");
    return at == std::string::npos ? "" : server_output.substr(at + 7, 28);
  }

  testing::TempRoot root_;
  std::string dir_ = root_ / "etc/varnu-gateway";
  int buffer_port_ = 0;
  int dead_port_ = testing::FreePort();
  std::unique_ptr<testing::Child> buffer_, collector_;
  std::unique_ptr<routesgRPC::iotService::Stub> stub_;
};

TEST_F(AlarmsDaemon, TheFirstStartWritesTheSettingsAndEnds) {
  ::setenv("MACHINERY", "press-from-env", 1);
  Start();
  EXPECT_EQ(collector_->Wait(), 1);
  ::unsetenv("MACHINERY");
  EXPECT_THAT(Output(), HasSubstr("Created Config"));
  const std::string file = ReadFile(dir_ + "/alarmConfig.yaml");
  for (const char* key : {"graphql_url: \"wss://localhost/graphql/\"", "- \"localhost:50100\"", "- \"localhost:50101\"",
                          "graphql_username: \"\"", "graphql_password: \"\"", "debugmode: false",
                          "machinery: \"press-from-env\""})
    EXPECT_THAT(file, HasSubstr(key));
  EXPECT_EQ(fs::status(dir_ + "/alarmConfig.yaml").permissions() & fs::perms::others_read, fs::perms::none);

  fs::remove(dir_ + "/amqpConfig.yaml");
  Start();
  EXPECT_EQ(collector_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("No config found"));
}

TEST_F(AlarmsDaemon, PushedAlarmsReachEveryBufferThatListens) {
  testing::GraphqlServer server({});
  ASSERT_TRUE(server.ready()) << server.output();
  WriteSettings(server.http_url());
  const int metrics_port = testing::FreePort();
  std::ofstream(dir_ + "/alarmConfig.yaml", std::ios::app) << "metrics_port: " << metrics_port << "\n";
  Start();
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE ")) << server.output();
  ASSERT_TRUE(server.Command(
      R"(alarm {"alarmClassID":12,"alarmClassName":"Overheat","raiseTime":"2024-03-01T08:15:30.250Z","eventText":["too hot"],"stateText":["active"],"hostName":"somewhere-else"})"));
  ASSERT_TRUE(server.Command(R"(alarm {"alarmClassID":13,"alarmClassName":"Low oil","raiseTime":"2024-03-01T08:16:00.000Z"})"));
  auto alarms = Alarms(2);
  ASSERT_EQ(alarms.size(), 2u);
  std::sort(alarms.begin(), alarms.end(), [](const auto& a, const auto& b) { return a.AlarmClassID < b.AlarmClassID; });
  EXPECT_EQ(alarms[0], (FullAlarm{12, "Overheat", "2024-03-01T08:15:30.250Z", {"too hot"}, {"active"}, "press-7", "gw-alarms"}));
  EXPECT_EQ(alarms[1], (FullAlarm{13, "Low oil", "2024-03-01T08:16:00.000Z", {}, {}, "press-7", "gw-alarms"}));

  // The token went in the handshake and in connection_init; the missing buffer is logged.
  const std::string token = IssuedToken(server.output());
  ASSERT_FALSE(token.empty()) << server.output();
  EXPECT_THAT(server.output(), HasSubstr("\"authorization\":\"Bearer " + token + "\""));
  EXPECT_THAT(server.output(), HasSubstr("\"protocol\":\"graphql-transport-ws\""));
  EXPECT_THAT(server.output(), HasSubstr("\"contentType\":\"application/json\""));
  EXPECT_THAT(server.output(), HasSubstr("INIT {\"Authorization\":\"Bearer " + token + "\"}"));
  ASSERT_TRUE(WaitForOutput("Warning resp nil on: 127.0.0.1:" + std::to_string(dead_port_)));
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("Error sending data to 127.0.0.1:" + std::to_string(dead_port_)));
  EXPECT_THAT(out, HasSubstr("WebSocket connected"));
  EXPECT_THAT(out, HasSubstr("Login Response"));
  EXPECT_THAT(out, Not(HasSubstr(token)));
  EXPECT_THAT(out, Not(HasSubstr("secret-pw")));
  EXPECT_TRUE(collector_->running());
  // What Prometheus sees: both alarms received, each taken by the one buffer that listens,
  // the subscription open.
  const std::string text = testing::Scrape(metrics_port);
  EXPECT_EQ(testing::MetricValue(text, "varnu_alarms_received_total"), 2) << text;
  EXPECT_EQ(testing::MetricValue(text, "varnu_alarms_sent_total"), 2) << text;
  EXPECT_EQ(testing::MetricValue(text, "varnu_alarms_graphql_connected"), 1) << text;

  // A change of its settings ends it.
  WriteSettings(server.http_url());
  EXPECT_EQ(collector_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("Config changed, restarting"));
}

TEST_F(AlarmsDaemon, OverTlsTheServersCertificateIsVerified) {
  testing::GraphqlServer server({.tls = true});
  ASSERT_TRUE(server.ready()) << server.output();
  WriteSettings(server.http_url());
  // The test CA is not trusted: the login fails, the WebSocket cannot be opened.
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  Start();
  ASSERT_TRUE(WaitForOutput("Error while login"));
  ASSERT_TRUE(WaitForOutput("retrying in 1000ms"));
  EXPECT_THAT(server.output(), Not(HasSubstr("SUBSCRIBE")));
  collector_->Signal(SIGTERM);
  EXPECT_EQ(collector_->Wait(), 1);

  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  Start();
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE ")) << Output();
  EXPECT_THAT(server.output(), HasSubstr("LOGIN operator"));
  ASSERT_TRUE(server.Command(R"(alarm {"alarmClassID":3,"raiseTime":"2024-03-01T08:15:30.250Z"})"));
  auto alarms = Alarms(1);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].AlarmClassID, 3);
}

TEST_F(AlarmsDaemon, AHostileServerIsLoggedAndSurvived) {
  testing::GraphqlServer server({});
  ASSERT_TRUE(server.ready());
  // The login is answered with errors nested 100,000 deep: re-serialised for the log line,
  // they would take the collector's stack.
  ASSERT_TRUE(server.Command("deep-login 100000"));
  WriteSettings(server.http_url());
  Start();
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE ")) << Output();
  ASSERT_TRUE(server.Command("deep 100000"));
  ASSERT_TRUE(server.Command("raw {not json"));
  ASSERT_TRUE(server.Command(R"(raw {"type":"mystery"})"));
  ASSERT_TRUE(server.Command(R"(next {"activeAlarms":[{"alarmClassID":1}]})"));
  ASSERT_TRUE(server.Command(R"(next {"activeAlarms":{"alarmClassID":"x","raiseTime":"2024-01-01T00:00:00.000Z","eventText":[1,"a"]}})"));
  auto odd = Alarms(2);
  ASSERT_EQ(odd.size(), 2u);
  for (const FullAlarm& a : odd) {
    EXPECT_EQ(a.AlarmClassID, 0);
    EXPECT_EQ(a.HostName, "press-7");
  }
  // Too big, then a frame cut off: each drops the connection, and the subscription comes back.
  ASSERT_TRUE(server.Command("big 11000000"));
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE ", 2)) << Output();
  ASSERT_TRUE(server.Command("cut"));
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE ", 3)) << Output();
  ASSERT_TRUE(server.Command(R"(alarm {"alarmClassID":42,"raiseTime":"2024-03-01T08:15:30.250Z"})"));
  auto alarms = Alarms(1);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].AlarmClassID, 42);
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("Error while login: the answer is nested too deeply"));
  EXPECT_THAT(out, HasSubstr("nested deeper than 32 levels, ignored"));
  EXPECT_THAT(out, HasSubstr("WebSocket Error: invalid message"));
  EXPECT_THAT(out, HasSubstr("unexpected message of type mystery"));
  EXPECT_THAT(out, HasSubstr("bytes was refused"));
  EXPECT_THAT(out, HasSubstr("WebSocket disconnected"));
  EXPECT_TRUE(collector_->running());

  // The server completes the only subscription: the collector ends, to log in afresh.
  ASSERT_TRUE(server.Command("complete"));
  EXPECT_EQ(collector_->Wait(), 1);
}

// The second buffer is frozen: it accepts connections and never answers. Alarms must
// still reach the first one at once, and waiting on the frozen one must not cost a thread
// per alarm.
TEST_F(AlarmsDaemon, AFrozenBufferHoldsUpNeitherTheOtherBufferNorThreads) {
  dead_port_ = testing::FreePort();
  std::ofstream(root_ / "frozen.yaml") << "grpc_port: " << dead_port_ << "\nnamespace: frozen\n";
  testing::Child frozen({VARNU_BUFFER_BINARY, "-config", root_ / "frozen.yaml"}, root_ / "frozen.out");
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(dead_port_), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  frozen.Signal(SIGSTOP);
  testing::GraphqlServer server({});
  ASSERT_TRUE(server.ready()) << server.output();
  WriteSettings(server.http_url());
  Start();
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE ")) << Output();
  const auto threads = [&] {
    std::ifstream status("/proc/" + std::to_string(collector_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
  };
  const int before = threads();
  constexpr int kAlarms = 300;
  int most = before;
  for (int i = 1; i <= kAlarms; ++i) {
    ASSERT_TRUE(server.Command(R"(alarm {"alarmClassID":)" + std::to_string(i) +
                               R"(,"raiseTime":"2024-03-01T08:15:30.250Z"})"));
    most = std::max(most, threads());
  }
  const auto alarms = Alarms(kAlarms);
  EXPECT_EQ(alarms.size(), size_t{kAlarms});
  most = std::max(most, threads());
  // A thread per alarm would be hundreds more; gRPC may add a few of its own under load.
  EXPECT_LE(most, before + 40) << "threads before: " << before;
  ASSERT_TRUE(WaitForOutput("Error sending data to 127.0.0.1:" + std::to_string(dead_port_)));
  EXPECT_TRUE(collector_->running());
  frozen.Signal(SIGCONT);
}

// An alarm raised while the buffer is down (restarting, or its disk full) waits in the
// collector and arrives once the buffer is back: the server pushes each alarm once.
TEST_F(AlarmsDaemon, AnAlarmRaisedWhileTheBufferIsDownArrivesOnceItIsBack) {
  testing::GraphqlServer server({});
  ASSERT_TRUE(server.ready()) << server.output();
  WriteSettings(server.http_url());
  Start();
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE ")) << Output();
  buffer_->Signal(SIGTERM);
  ASSERT_EQ(buffer_->Wait(), 0);
  ASSERT_TRUE(server.Command(R"(alarm {"alarmClassID":21,"alarmClassName":"Door open","raiseTime":"2024-03-01T09:00:00.000Z"})"));
  ASSERT_TRUE(WaitForOutput("Error sending data to 127.0.0.1:" + std::to_string(buffer_port_)));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  StartBuffer();
  const auto alarms = Alarms(1);
  ASSERT_EQ(alarms.size(), 1u) << ReadFile(root_ / "buffer.out");
  EXPECT_EQ(alarms[0].AlarmClassName, "Door open");
  EXPECT_TRUE(collector_->running());
}

TEST_F(AlarmsDaemon, RefusedLoginsAreReportedAndARefusedTokenEndsTheRun) {
  testing::GraphqlServer server({.require_token = true});
  ASSERT_TRUE(server.ready());
  WriteSettings(server.http_url(), "operator", "wrong-pw");
  Start();
  EXPECT_EQ(collector_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("Login failed: Code=401, Description=Invalid credentials"));
  EXPECT_THAT(Output(), HasSubstr("closed by the server: 4403"));
  EXPECT_THAT(server.output(), HasSubstr("INIT {\"Authorization\":\"Bearer \"}"));  // no token
  EXPECT_THAT(Output(), Not(HasSubstr("wrong-pw")));

  WriteSettings(server.http_url(), "empty", "x");
  Start();
  EXPECT_EQ(collector_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("Login failed: Unknown error"));
}

TEST_F(AlarmsDaemon, AServerThatComesUpWithinTheMinuteIsReached) {
  const int port = testing::FreePort();
  WriteSettings("http://127.0.0.1:" + std::to_string(port) + "/graphql");
  Start();
  ASSERT_TRUE(WaitForOutput("Error while login"));
  // Two retries a second apart, then the server appears on that port.
  const auto t0 = Clock::now();
  ASSERT_TRUE(WaitForOutput("retrying in 1000ms"));
  while (testing::Occurrences(Output(), "retrying in 1000ms") < 2 && Clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  testing::GraphqlServer server({.port = port});
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.WaitFor("SUBSCRIBE ")) << Output();
  EXPECT_THAT(server.output(), HasSubstr("INIT {\"Authorization\":\"Bearer \"}"));  // no token: the login had failed
  collector_->Signal(SIGTERM);
  EXPECT_EQ(collector_->Wait(), 1);
}

}  // namespace
}  // namespace varnu::alarms
