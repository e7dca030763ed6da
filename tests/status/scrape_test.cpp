// Scraping for `varnu-gateway status` against targets that misbehave as a stuck or
// overloaded daemon would: silent after accepting, or sending a byte now and then. Each
// costs the deadline and no more, and all are scraped at once, so the command ends within
// seconds whatever its targets do.
#include "status/scrape.h"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/peers/free_port.h"
#include "tests/peers/temp_root.h"

namespace varnu::status {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr char kMetrics[] = "varnu_up 1\nprocess_open_fds 7\n";

// A target on 127.0.0.1 that answers every connection as `mode` says.
class FakeTarget {
 public:
  enum class Mode { kAnswers, kSilent, kDrips };

  explicit FakeTarget(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeTarget() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connections_.emplace_back([this, c] {
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ") +
                                   std::to_string(sizeof kMetrics - 1) + "\r\n\r\n" + kMetrics;
        if (mode_ == Mode::kAnswers) (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        for (size_t i = 0; mode_ != Mode::kAnswers && !stopping_ && i < 3000; ++i) {
          if (mode_ == Mode::kDrips && i % 150 == 0 && i / 150 < answer.size())
            (void)::send(c, answer.data() + i / 150, 1, MSG_NOSIGNAL);  // a byte every 1.5 s
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(c);
      });
    }
  }

  const Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // joined at the end: the test's connections are few
};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(StatusScrape, EveryTargetAtOnceEachWithinOneDeadlineForItsWholeAnswer) {
  FakeTarget answers(FakeTarget::Mode::kAnswers), silent(FakeTarget::Mode::kSilent), drips(FakeTarget::Mode::kDrips);
  const std::vector<Target> targets = {
      {"buffer", "buffer", "", answers.address()},
      {"amqp", "amqp", "", silent.address()},
      {"alarms", "alarms", "", drips.address()},
      {"opcua_3", "opcua", "3", "127.0.0.1:" + std::to_string(testing::FreePort())},  // nothing listens
      {"opcua_4", "opcua", "4", "no-port"},
  };
  const auto started = Clock::now();
  const auto scrapes = ScrapeAll(targets, std::chrono::seconds(2), 1 << 20);
  const double took = SecondsSince(started);
  ASSERT_EQ(scrapes.size(), targets.size());
  ASSERT_TRUE(scrapes[0]);
  EXPECT_EQ(scrapes[0]->at("process_open_fds"), 7);
  for (size_t i = 1; i < targets.size(); ++i) EXPECT_FALSE(scrapes[i]) << targets[i].name;
  // One deadline for all five, not one each, and not the dripping target's minutes.
  EXPECT_LT(took, 4.0);
  // An answer larger than allowed is no answer.
  EXPECT_FALSE(FetchMetrics(answers.address(), std::chrono::seconds(2), 8));
  EXPECT_TRUE(FetchMetrics(answers.address(), std::chrono::seconds(2), 1 << 20));
}

// The command as an operator runs it, with a silent and a dripping daemon beside a well one:
// it ends within seconds, shows the two down and says so by its exit status.
TEST(StatusCommand, EndsWithinSecondsWhateverItsTargetsDo) {
  testing::TempRoot root;
  FakeTarget answers(FakeTarget::Mode::kAnswers), silent(FakeTarget::Mode::kSilent), drips(FakeTarget::Mode::kDrips);
  const std::string dir = root / "var/lib/varnu-gateway/metrics";
  std::filesystem::create_directories(dir);
  const auto target = [&](const std::string& name, const std::string& daemon, const FakeTarget& t) {
    std::ofstream(dir + "/" + name + ".json") << R"([{"targets":[")" << t.address() << R"("],"labels":{"daemon":")"
                                              << daemon << R"("}}])";
  };
  target("buffer", "buffer", answers);
  target("amqp", "amqp", silent);
  target("alarms", "alarms", drips);
  const auto started = Clock::now();
  FILE* p = ::popen((std::string("timeout 120 ") + VARNU_GATEWAY_BIN + " status 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  const double took = SecondsSince(started);
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_LT(took, 10.0) << out;
  EXPECT_THAT(out, HasSubstr("amqp")) << out;
  EXPECT_THAT(out, HasSubstr("DOWN")) << out;
}

}  // namespace
}  // namespace varnu::status
