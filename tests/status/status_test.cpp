// The status screen: what it reads from a scrape and what it calls well or in trouble.
#include "status/status.h"

#include <gmock/gmock.h>

namespace varnu::status {
namespace {

using ::testing::HasSubstr;

TEST(StatusExposition, SeriesValuesAndWhatIsSkipped) {
  const Scrape s = ParseExposition(
      "# HELP x y\n# TYPE varnu_opcua_sessions gauge\n"
      "varnu_opcua_sessions{service=\"3\",state=\"connected\"} 2\n"
      "process_open_fds 17\nnot a series\nvarnu_buffer_store_failing NaN\n"
      "varnu_x{a=\"with } brace\"} 4\n");
  EXPECT_EQ(s.at("varnu_opcua_sessions{service=\"3\",state=\"connected\"}"), 2);
  EXPECT_EQ(s.at("process_open_fds"), 17);
  EXPECT_EQ(s.at("varnu_x{a=\"with } brace\"}"), 4);
  EXPECT_TRUE(std::isnan(s.at("varnu_buffer_store_failing")));
  EXPECT_EQ(s.count("not a"), 0u);
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "m" + std::to_string(i) + " 1\n";
  EXPECT_EQ(ParseExposition(many, 100).size(), 100u);
}

TEST(StatusTargets, TheFileADaemonWrites) {
  const auto t = ParseTargetFile("opcua_3", R"([{"targets":["127.0.0.1:9703"],"labels":{"daemon":"opcua","service":"3"}}])");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, "127.0.0.1:9703");
  EXPECT_EQ(t->daemon, "opcua");
  EXPECT_EQ(t->service, "3");
  for (const char* bad : {"", "{}", "[]", R"([{"targets":[]}])", R"([{"targets":[3]}])", "[1"})
    EXPECT_FALSE(ParseTargetFile("x", bad)) << bad;
}

struct Case {
  const char* what;
  Target target;
  const char* before;  // nullptr: no earlier scrape
  const char* after;   // nullptr: down
  bool up, healthy;
  std::optional<double> rate;
  const char* detail;
};

TEST(StatusRows, EachDaemonIsJudgedByItsOwnMetrics) {
  const Target buffer{"buffer", "buffer", "", "127.0.0.1:9690"};
  const Target amqp{"amqp", "amqp", "", "127.0.0.1:9691"};
  const Target alarms{"alarms", "alarms", "", "127.0.0.1:9692"};
  const Target opcua{"opcua_3", "opcua", "3", "127.0.0.1:9703"};
  const Case cases[] = {
      {"buffer storing", buffer, "varnu_buffer_readings_stored_total{store=\"memory\"} 100\n",
       "varnu_buffer_readings_stored_total{store=\"memory\"} 300\nvarnu_buffer_store_failing 0\n", true, true, 100.0,
       "memory 0 readings"},
      {"buffer on a full disk", buffer, nullptr, "varnu_buffer_store_failing 1\n", true, false, std::nullopt,
       "CANNOT STORE"},
      {"bridge connected", amqp, "varnu_amqp_records_published_total{kind=\"readings\"} 10\n",
       "varnu_amqp_records_published_total{kind=\"readings\"} 50\nvarnu_amqp_broker_connected 2\n", true, true, 20.0,
       "broker connected; published 50"},
      {"bridge on a node of a cluster", amqp, nullptr,
       "varnu_amqp_broker_connected 2\nvarnu_amqp_broker{daemon=\"amqp\",node=\"[::1]:5673\"} 1\n", true, true,
       std::nullopt, "broker connected ([::1]:5673); published 0"},
      {"bridge with one connection", amqp, nullptr, "varnu_amqp_broker_connected 1\n", true, false, std::nullopt,
       "BROKER NOT CONNECTED"},
      {"collector cut off", alarms, nullptr, "varnu_alarms_graphql_connected 0\n", true, false, std::nullopt,
       "GRAPHQL NOT CONNECTED"},
      {"connector reading", opcua, "varnu_opcua_readings_sent_total{service=\"3\"} 0\n",
       "varnu_opcua_readings_sent_total{service=\"3\"} 206\n"
       "varnu_opcua_sessions{service=\"3\",state=\"connected\"} 2\n"
       "varnu_opcua_sessions{service=\"3\",state=\"reconnecting\"} 0\n"
       "varnu_opcua_last_reading_timestamp_seconds{service=\"3\"} 995\n",
       true, true, 103.0, "last reading 5 s ago"},
      {"connector reconnecting", opcua, nullptr,
       "varnu_opcua_sessions{service=\"3\",state=\"connected\"} 1\n"
       "varnu_opcua_sessions{service=\"3\",state=\"reconnecting\"} 1\n",
       true, false, std::nullopt, "1 reconnecting"},
      {"connector down", opcua, nullptr, nullptr, false, false, std::nullopt, "no answer from 127.0.0.1:9703"},
  };
  for (const Case& c : cases) {
    const auto scrape = [](const char* text) { return text ? std::optional<Scrape>(ParseExposition(text)) : std::nullopt; };
    const Row r = Evaluate(c.target, scrape(c.before), scrape(c.after), 2.0, 1000);
    EXPECT_EQ(r.up, c.up) << c.what;
    EXPECT_EQ(r.healthy, c.healthy) << c.what;
    EXPECT_EQ(r.readings_per_second, c.rate) << c.what;
    EXPECT_THAT(r.details, HasSubstr(c.detail)) << c.what;
  }
}

TEST(StatusScreen, ARowPerDaemonAndTheLastError) {
  const std::string screen =
      Render({{"buffer", true, true, 12.5, "memory 3 readings"}, {"opcua@3", false, false, std::nullopt, "no answer"}},
             "amqpLogs.log: level=error msg=\"AMQP connection lost\"");
  EXPECT_THAT(screen, HasSubstr("buffer      ok               12.5  memory 3 readings"));
  EXPECT_THAT(screen, HasSubstr("opcua@3     DOWN                -  no answer"));
  EXPECT_THAT(screen, HasSubstr("last error: amqpLogs.log"));
  EXPECT_THAT(Render({}, ""), HasSubstr("no daemon serves metrics"));
}

}  // namespace
}  // namespace varnu::status
