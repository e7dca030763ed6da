// The metrics endpoint every daemon serves: the text Prometheus scrapes, the scrape target
// file one job discovers the gateway by, and an address it cannot have.
#include "common/metrics/endpoint.h"

#include <gmock/gmock.h>
#include <httplib.h>
#include <prometheus/collectable.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/base/listen.h"
#include "common/metrics/family.h"
#include "status/scrape.h"
#include "tests/peers/free_port.h"
#include "tests/peers/temp_root.h"

namespace varnu::metrics {
namespace {

using ::testing::HasSubstr;

class Fixed final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    return {Family("varnu_test_readings_total", "Readings.", prometheus::MetricType::Counter,
                   {{{{"service", "3"}}, 42}, {{{"service", "4"}}, 7}}),
            Family("varnu_test_connected", "Connected.", prometheus::MetricType::Gauge, {{{}, 1}})};
  }
};

TEST(MetricsEndpoint, ServesItsFamiliesAndTheProcessAndAnnouncesItself) {
  testing::TempRoot root;
  const std::string target = root.path() + "/var/lib/varnu-gateway/metrics/opcua_3.json";
  const int port = testing::FreePort();
  {
    auto e = Endpoint::Start({"loopback", port, "opcua_3", {{"daemon", "opcua"}, {"service", "3"}}},
                             {std::make_shared<Fixed>()});
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_EQ((*e)->address(), "127.0.0.1:" + std::to_string(port));
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/metrics");
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->status, 200);
    for (const char* line : {"# TYPE varnu_test_readings_total counter", "varnu_test_readings_total{service=\"3\"} 42",
                             "varnu_test_readings_total{service=\"4\"} 7", "# TYPE varnu_test_connected gauge",
                             "varnu_test_connected 1", "# TYPE process_cpu_seconds_total counter",
                             "process_resident_memory_bytes ", "process_threads ", "process_open_fds "})
      EXPECT_THAT(res->body, HasSubstr(line));
    const auto file = nlohmann::json::parse(std::ifstream(target), nullptr, false);
    EXPECT_EQ(file, nlohmann::json::parse(R"([{"targets":["127.0.0.1:)" + std::to_string(port) +
                                          R"("],"labels":{"daemon":"opcua","service":"3"}}])"));
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "the target outlived the endpoint";
}

TEST(MetricsEndpoint, AnAddressItCannotHaveIsAnError) {
  testing::TempRoot root;
  const int port = testing::FreePort();
  auto first = Endpoint::Start({"loopback", port, "buffer", {}}, {});
  ASSERT_TRUE(first.ok());
  auto taken = Endpoint::Start({"loopback", port, "amqp", {}}, {});
  ASSERT_FALSE(taken.ok());
  EXPECT_THAT(taken.status().message(), HasSubstr("cannot serve metrics on 127.0.0.1:" + std::to_string(port)));
  auto wrong = Endpoint::Start({"plant-network", port, "amqp", {}}, {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.status().message(), HasSubstr("metrics_host"));
}

// Every form `metrics_host` takes serves, IPv6 included where the system has it ("all" and
// "::" take IPv4 too), and is reached where its target file says.
TEST(MetricsEndpoint, EveryFormOfTheHostServes) {
  testing::TempRoot root;
  const bool v6 = HasIpv6Loopback();
  const struct {
    const char* host;
    const char* reach;  // where a scrape goes: the target file's host
    bool needs_v6;
  } cases[] = {
      {"loopback", "127.0.0.1", false}, {"127.0.0.1", "127.0.0.1", false}, {"0.0.0.0", "127.0.0.1", false},
      {"all", "127.0.0.1", true},       {"::1", "[::1]", true},             {"[::1]", "[::1]", true},
      {"::", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    if (c.needs_v6 && !v6) continue;
    SCOPED_TRACE(c.host);
    const int port = testing::FreePort();
    auto e = Endpoint::Start({c.host, port, "buffer", {{"daemon", "buffer"}}}, {std::make_shared<Fixed>()});
    ASSERT_TRUE(e.ok()) << e.status().message();
    const std::string at = std::string(c.reach) + ":" + std::to_string(port);
    const auto body = status::FetchMetrics(at, std::chrono::seconds(3), 1 << 20);
    ASSERT_TRUE(body) << "no answer at " << at;
    EXPECT_THAT(*body, HasSubstr("varnu_test_connected 1"));
    const auto file = nlohmann::json::parse(std::ifstream(root / "var/lib/varnu-gateway/metrics/buffer.json"), nullptr, false);
    EXPECT_EQ(file[0]["targets"][0], std::string(c.reach) == "[::1]" ? at : "127.0.0.1:" + std::to_string(port));
    if (std::string(c.host) == "::" || std::string(c.host) == "all") {
      EXPECT_TRUE(status::FetchMetrics("[::1]:" + std::to_string(port), std::chrono::seconds(3), 1 << 20));
    }
  }
}

// Clients that connect and never finish their request (a port scanner, a stuck proxy, a
// hostile host) cannot keep scrapes from being answered: 300 of them open while a scrape
// comes every quarter second, each answered within 3 s; they are let go after 2 s.
TEST(MetricsEndpoint, IdleConnectionsCannotStarveAScrape) {
  testing::TempRoot root;
  const int port = testing::FreePort();
  auto e = Endpoint::Start({"loopback", port, "buffer", {}}, {std::make_shared<Fixed>()});
  ASSERT_TRUE(e.ok()) << e.status().message();
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char partial[] = "GET /metr";
    (void)::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  int answered = 0;
  for (int i = 0; i < 12; ++i) {
    if (status::FetchMetrics("127.0.0.1:" + std::to_string(port), std::chrono::seconds(3), 1 << 20)) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(answered, 12);
  // The idle ones were let go: reading them gives their end (not a wait of 5 s).
  timeval wait{5, 0};
  ::setsockopt(idle.front(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace varnu::metrics
