/*
 * Exercises the health check over real HTTP and TCP on the local host: how probe addresses are
 * taken from endpoint URLs, and when /healthz answers 200 or 503. HTTP recorders play the broker
 * and the PLCs, since the probe needs nothing but a port that accepts connections. Each server
 * test builds a HealthServer from such ports and asks it with a plain HTTP client. The server
 * listens once its constructor returns and stops when it is destroyed, so its scope decides when
 * the port is free again.
 */
#include "buffer/health.h"

#include <gmock/gmock.h>
#include <httplib.h>

#include "tests/peers/free_port.h"
#include "tests/peers/http_recorder.h"

namespace varnu::buffer {
namespace {

// A URL without a port falls back to 4840, and brackets around an IPv6 address are removed.
TEST(Health, ProbeAddressesOfEndpointUrls) {
  const struct {
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"opc.tcp://10.0.0.5:4840", "10.0.0.5", "4840"},
      {"opc.tcp://10.0.0.6", "10.0.0.6", "4840"},
      {"opc.tcp://plc.local:4841/path", "plc.local", "4841"},
      {"opc.tcp://[fe80::1]:4840", "fe80::1", "4840"},
      {"opc.tcp://[fe80::1]", "fe80::1", "4840"},
      {"plc:4840", "", ""},  // no scheme: no host
  };
  for (const auto& c : cases) {
    auto a = OpcuaProbeAddress(c.url);
    ASSERT_TRUE(a.ok()) << c.url;
    EXPECT_EQ(a->first, c.host) << c.url;
    // Without a host the port has no meaning and is not compared.
    if (*c.host) {
      EXPECT_EQ(a->second, c.port) << c.url;
    }
  }
}

class HealthEndpoint : public ::testing::Test {
 protected:
  int Get(int port, const char* path, std::string* body = nullptr) {
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get(path);
    // -1 means that no HTTP answer came at all, which keeps a stopped server apart from one that
    // answers with an error status.
    if (!res) return -1;
    if (body) *body = res->body;
    return res->status;
  }
  testing::HttpRecorder broker_, plc_a_, plc_b_;  // listening ports standing in for the peers
};

TEST_F(HealthEndpoint, OkWhenEverythingListensElse503) {
  const int port = testing::FreePort();
  AMQPConfig amqp{"127.0.0.1", std::to_string(broker_.port())};
  // The second URL uses a host name and ends in a path; the probe must ignore the path and still
  // find the port.
  std::vector<OpcuaConfig> plcs{{"a", "opc.tcp://127.0.0.1:" + std::to_string(plc_a_.port())},
                                {"b", "opc.tcp://localhost:" + std::to_string(plc_b_.port()) + "/UA"}};
  {
    HealthServer server(amqp, plcs, "127.0.0.1", port);
    std::string body;
    EXPECT_EQ(Get(port, "/healthz", &body), 200);
    EXPECT_EQ(body, "ok\n");
    // The path must match exactly: a trailing slash is already another path.
    EXPECT_EQ(Get(port, "/healthz/"), 404);
    EXPECT_EQ(Get(port, "/other"), 404);
  }
  EXPECT_EQ(Get(port, "/healthz"), -1);  // stopped: nothing listens

  std::vector<OpcuaConfig> one_closed = plcs;
  // The port was free a moment ago and nobody listens on it, so a connection is refused. The
  // second PLC stays reachable, which shows that a single closed one is enough for 503.
  one_closed[0].UrlOpcua = "opc.tcp://127.0.0.1:" + std::to_string(testing::FreePort());
  // The cases fail one by one for a closed broker port, an empty broker host, one closed PLC and a
  // PLC URL that yields no host.
  for (const auto& [broker, opcua] : std::vector<std::pair<AMQPConfig, std::vector<OpcuaConfig>>>{
           {AMQPConfig{"127.0.0.1", std::to_string(testing::FreePort())}, plcs},
           {AMQPConfig{}, plcs},
           {amqp, one_closed},
           {amqp, {{"c", "plc:4840"}}},
       }) {
    // Declared inside the loop so that it gives up the port before the next round binds the same
    // one.
    HealthServer server(broker, opcua, "127.0.0.1", port);
    std::string body;
    EXPECT_EQ(Get(port, "/healthz", &body), 503);
    EXPECT_EQ(body, "broker or OPC not reachable\n");
  }
  // No OPC UA service at all: only the broker counts.
  HealthServer server(amqp, {}, "127.0.0.1", port);
  EXPECT_EQ(Get(port, "/healthz"), 200);
}

// The nodes of a cluster: healthy while any one of them accepts, whichever it is.
TEST_F(HealthEndpoint, ABrokerListIsReachableWhileAnyOfItsNodesIs) {
  const int port = testing::FreePort();
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string open = "localhost:" + std::to_string(broker_.port());
  // An entry may carry its own port; one without it, like the last in the third case, takes the
  // port of the config, here the broker's. A blank after the comma is allowed.
  for (const auto& [hosts, want] : std::vector<std::pair<std::string, int>>{
           {closed + "," + open, 200},
           {open + "," + closed, 200},
           {"[::1]:" + std::to_string(testing::FreePort()) + ", " + closed + ",127.0.0.1", 200},  // the default port
           {closed + "," + closed, 503},
       }) {
    SCOPED_TRACE(hosts);
    HealthServer server(AMQPConfig{hosts, std::to_string(broker_.port())}, {}, "127.0.0.1", port);
    EXPECT_EQ(Get(port, "/healthz"), want);
  }
  // The second part of the result names the node that accepted. Port 1 is not used, as both
  // entries bring their own.
  EXPECT_EQ(BrokerReachable(AMQPConfig{closed + "," + open, "1"}).second, open);
}

// A persistent buffer that refuses batches (a full disk) fails the check with its reason,
// everything else being reachable, until it stores again.
TEST_F(HealthEndpoint, AStoreThatRefusesBatchesFailsTheCheck) {
  const int port = testing::FreePort();
  // Declared before the server, which keeps a pointer to it, and therefore destroyed after it.
  Counters counters;
  HealthServer server(AMQPConfig{"127.0.0.1", std::to_string(broker_.port())}, {}, "127.0.0.1", port, &counters);
  EXPECT_EQ(Get(port, "/healthz"), 200);
  counters.SetStoreFailure("IO error: No space left on device");
  std::string body;
  EXPECT_EQ(Get(port, "/healthz", &body), 503);
  EXPECT_EQ(body, "persistent buffer cannot store: IO error: No space left on device\n");
  // Clearing the reason is all it takes: the next request sees the change without a restart.
  counters.SetStoreFailure(std::nullopt);
  EXPECT_EQ(Get(port, "/healthz"), 200);
}

TEST_F(HealthEndpoint, APortInUseLeavesTheRestRunning) {
  // A failed bind neither throws nor ends the process, so the constructor returns and the test can
  // go on.
  HealthServer server(AMQPConfig{}, {}, "127.0.0.1", plc_a_.port());  // taken by the recorder
  EXPECT_EQ(Get(plc_a_.port(), "/anything"), 200);                     // still the recorder answering
}

}  // namespace
}  // namespace varnu::buffer
