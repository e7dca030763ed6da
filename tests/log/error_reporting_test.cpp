#include "common/log/error_reporter.h"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "common/log/setup.h"
#include "tests/log/log_test_util.h"
#include "tests/peers/free_port.h"
#include "tests/peers/http_recorder.h"
#include "tests/peers/temp_root.h"

namespace varnu::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Dsn, ParsesTheUsualFormsAndNeverQuotesTheKey) {
  auto d = ParseDsn("https://abc123@o1.ingest.example.com/42");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->EnvelopeUrl(), "https://o1.ingest.example.com/api/42/envelope/");
  EXPECT_THAT(d->AuthHeader(), HasSubstr("sentry_version=7"));
  EXPECT_THAT(d->AuthHeader(), HasSubstr("sentry_key=abc123"));

  d = ParseDsn("http://abc:legacy@127.0.0.1:9000/sentry/7/");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->EnvelopeUrl(), "http://127.0.0.1:9000/sentry/api/7/envelope/");
  EXPECT_THAT(d->AuthHeader(), HasSubstr("sentry_secret=legacy"));

  for (const char* bad : {"abc123", "ftp://abc123@host/1", "https://host/1", "https://:s@host/1",
                          "https://abc123@host", "https://abc123@/1", "https://abc123@host/",
                          "https://abc123@ho st/1"}) {
    auto r = ParseDsn(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.status().message(), Not(HasSubstr("abc123"))) << bad;
  }
}

struct Envelope {
  nlohmann::json header, item, event;
};

Envelope ParseEnvelope(const std::string& body) {
  std::istringstream in(body);
  std::string h, i, e;
  std::getline(in, h);
  std::getline(in, i);
  std::getline(in, e);
  return {nlohmann::json::parse(h), nlohmann::json::parse(i), nlohmann::json::parse(e)};
}

TEST(ErrorReporter, SendsAnEnvelopeWithTheProgramsNames) {
  testing::HttpRecorder sink;
  ReporterOptions o;
  o.dsn = "http://k3y@127.0.0.1:" + std::to_string(sink.port()) + "/42";
  o.server_name = "varnu-gateway: Press 7";
  o.release = "1.4.2";
  auto reporter = ErrorReporter::Create(o);
  ASSERT_TRUE(reporter.ok()) << reporter.status().message();
  (*reporter)->Capture(Entry{std::chrono::system_clock::now(), Level::kError, "Failed to write value",
                             {{"node", "ns=2;i=5"}}});
  ASSERT_TRUE((*reporter)->Flush(std::chrono::seconds(10)));
  auto reqs = sink.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/42/envelope/");
  EXPECT_THAT(reqs[0].headers.find("X-Sentry-Auth")->second, HasSubstr("sentry_key=k3y"));
  const Envelope env = ParseEnvelope(reqs[0].body);
  EXPECT_EQ(env.item["type"], "event");
  EXPECT_EQ(env.header["event_id"], env.event["event_id"]);
  EXPECT_EQ(env.event["level"], "error");
  EXPECT_EQ(env.event["message"]["formatted"], "Failed to write value");
  EXPECT_EQ(env.event["environment"], "production");
  EXPECT_EQ(env.event["server_name"], "varnu-gateway: Press 7");
  EXPECT_EQ(env.event["release"], "1.4.2");
  EXPECT_EQ(env.event["extra"]["node"], "ns=2;i=5");
  EXPECT_EQ((*reporter)->stats().sent, 1u);
}

TEST(ErrorReporter, AnUnreachableServiceNeverHoldsTheCaller) {
  const int port = testing::FreePort();
  ReporterOptions o;
  o.dsn = "http://k@127.0.0.1:" + std::to_string(port) + "/1";
  o.queue_capacity = 10;
  auto reporter = ErrorReporter::Create(o);
  ASSERT_TRUE(reporter.ok());
  for (int i = 0; i < 1000; ++i)
    (*reporter)->Capture(Entry{std::chrono::system_clock::now(), Level::kError, "e", {}});
  (*reporter)->Flush(std::chrono::seconds(10));
  const auto s = (*reporter)->stats();
  EXPECT_EQ(s.sent, 0u);
  EXPECT_GE(s.failed, 1u);
  EXPECT_GE(s.dropped, 1u);
  EXPECT_EQ(s.failed + s.dropped, 1000u);
}

class SetupLoggerTest : public MainLoggerReset {
 protected:
  void TearDown() override {
    MainLoggerReset::TearDown();
    ::unsetenv("SENTRY_DSN");
  }
};

TEST_F(SetupLoggerTest, ReportedLevelsDependOnTheProgram) {
  testing::TempRoot root;
  testing::HttpRecorder sink;
  ::setenv("SENTRY_DSN", ("http://k@127.0.0.1:" + std::to_string(sink.port()) + "/5").c_str(), 1);

  auto parts = SetupLogger(BufferLoggerSettings(false));
  Log().Warnf("buffer warning");
  Log().Errorf("buffer error");
  Log().Debugf("buffer debug");
  parts.reporter->Flush(std::chrono::seconds(10));
  auto reqs = sink.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(ParseEnvelope(reqs[0].body).event["message"]["formatted"], "buffer error");
  EXPECT_EQ(ParseEnvelope(reqs[0].body).event["server_name"], "varnu-gateway-buffer");
  const std::string file = ReadFile(root / "var/log/bufferLogs.log");
  EXPECT_THAT(file, HasSubstr("level=warning msg=\"buffer warning\""));
  EXPECT_THAT(file, Not(HasSubstr("buffer debug")));
  EXPECT_THAT(file, ::testing::ContainsRegex(R"(time="[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}")"));

  Log().SetHooks({});
  parts = SetupLogger(AmqpLoggerSettings(true, "gw-9"));
  Log().Warnf("amqp warning");
  Log().Debugf("amqp debug");
  parts.reporter->Flush(std::chrono::seconds(10));
  reqs = sink.WaitFor(2);
  ASSERT_EQ(reqs.size(), 2u);
  const auto event = ParseEnvelope(reqs[1].body).event;
  EXPECT_EQ(event["message"]["formatted"], "amqp warning");
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["server_name"], "varnu-gateway-amqp-gw-9");
  EXPECT_THAT(ReadFile(root / "var/log/amqpLogs.log"), HasSubstr("amqp debug"));
}

TEST_F(SetupLoggerTest, EachConnectorInstanceHasItsOwnFile) {
  testing::TempRoot root;
  for (const char* id : {"1", "2"}) {
    SetupLogger(OpcuaLoggerSettings("Press 7", "1.0.0", false, id));
    Log().Infof("hello from {}", id);
  }
  EXPECT_THAT(ReadFile(root / "var/log/opcuaLogs_1.log"), HasSubstr("hello from 1"));
  EXPECT_THAT(ReadFile(root / "var/log/opcuaLogs_2.log"), HasSubstr("hello from 2"));
  const auto s = OpcuaLoggerSettings("Press 7", "1.0.0", true, "../../etc/x");
  EXPECT_EQ(s.file_name, "opcuaLogs_.._.._etc_x.log");
  EXPECT_EQ(s.max_backups, 5);
  EXPECT_EQ(s.max_age, std::chrono::hours(24 * 7));
  EXPECT_EQ(s.server_name, "varnu-gateway: Press 7");
  EXPECT_EQ(s.release, "1.0.0");
  EXPECT_EQ(BufferLoggerSettings(false).max_backups, 10);
  EXPECT_EQ(AlarmsLoggerSettings(false, "Press").server_name, "varnu-gateway: Press");
}

TEST_F(SetupLoggerTest, AMalformedDsnIsFatalWithoutShowingTheKey) {
  testing::TempRoot root;
  ::setenv("SENTRY_DSN", "https://s3cr3tkey@", 1);
  EXPECT_EXIT(SetupLogger(BufferLoggerSettings(false)), ::testing::ExitedWithCode(1),
              ::testing::AllOf(HasSubstr("level=fatal msg=\"Error intialize Sentry: DSN has no project id\""),
                               Not(HasSubstr("s3cr3tkey"))));
}

}  // namespace
}  // namespace varnu::log
