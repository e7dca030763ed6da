// The metrics endpoint every daemon serves: the text Prometheus scrapes, the scrape target
// file one job discovers the gateway by, and an address it cannot have.
#include "common/metrics/endpoint.h"

#include <gmock/gmock.h>
#include <httplib.h>
#include <prometheus/collectable.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/metrics/family.h"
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

}  // namespace
}  // namespace varnu::metrics
