#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/sys/dotenv.h"
#include "common/sys/file_watcher.h"
#include "common/sys/files.h"
#include "common/sys/process.h"
#include "common/sys/signals.h"
#include "tests/peers/temp_root.h"

namespace varnu::sys {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Collects events; waits for a predicate over them.
class Recorder {
 public:
  void Add(const FileEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool WaitFor(std::function<bool(const std::vector<FileEvent>&)> pred, milliseconds timeout = milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<FileEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileEvent> events_;
};

auto Has(const std::string& path, uint32_t op) {
  return [path, op](const std::vector<FileEvent>& evs) {
    for (const auto& e : evs)
      if (e.path == path && (e.ops & op)) return true;
    return false;
  };
}

TEST(DirectoryWatcher, ReportsCreateWriteRenameRemoveOfEntries) {
  testing::TempRoot root;
  Recorder rec;
  auto w = DirectoryWatcher::Create(root.path(), [&](const FileEvent& e) {
    rec.Add(e);
    return true;
  });
  ASSERT_TRUE(w.ok()) << w.status().message();
  const std::string a = root / "opcuaConfig_1.yaml", b = root / "opcuaConfig_2.yaml";
  std::ofstream(a) << "x: 1\n";
  ASSERT_TRUE(rec.WaitFor(Has(a, kCreate)));
  ASSERT_TRUE(rec.WaitFor(Has(a, kWrite)));
  fs::rename(a, b);
  ASSERT_TRUE(rec.WaitFor(Has(a, kRename)));
  ASSERT_TRUE(rec.WaitFor(Has(b, kCreate)));
  fs::remove(b);
  ASSERT_TRUE(rec.WaitFor(Has(b, kRemove)));
  fs::create_directory(root / "sub");
  std::ofstream(root / "sub/deeper.yaml") << "x";  // below the folder: not reported
  fs::remove(root / "sub/deeper.yaml");
  std::ofstream(root / "marker") << "x";
  ASSERT_TRUE(rec.WaitFor(Has(root / "marker", kCreate)));
  for (const auto& e : rec.events()) EXPECT_THAT(e.path, ::testing::Not(HasSubstr("deeper")));
  EXPECT_EQ(OpNames(kCreate | kRemove), "CREATE|REMOVE");
  EXPECT_EQ(OpNames(kRename), "RENAME");
}

TEST(DirectoryWatcher, AMissingFolderIsAnError) {
  testing::TempRoot root;
  auto w = DirectoryWatcher::Create(root / "nope", [](const FileEvent&) { return true; });
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.status().message(), HasSubstr("nope"));
}

TEST(FileWatcher, WritesReplacementsAndLinkTargetsUntilRemoval) {
  testing::TempRoot root;
  const std::string path = root / "bufferConfig.yaml";
  std::ofstream(path) << "a: 1\n";
  Recorder rec;
  auto w = FileWatcher::Create(path, [&](const FileEvent& e) { rec.Add(e); });
  ASSERT_TRUE(w.ok()) << w.status().message();

  std::ofstream(root / "other.yaml") << "ignored\n";  // a neighbour changes: nothing
  std::ofstream(path, std::ios::app) << "b: 2\n";
  ASSERT_TRUE(rec.WaitFor(Has(path, kWrite)));
  for (const auto& e : rec.events()) EXPECT_EQ(e.path, path);

  // Replaced by a rename, the way settings are rewritten.
  std::ofstream(path + ".tmp") << "c: 3\n";
  fs::rename(path + ".tmp", path);
  ASSERT_TRUE(rec.WaitFor(Has(path, kCreate)));

  fs::remove(path);
  for (int i = 0; i < 500 && !(*w)->ended(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE((*w)->ended());
  const size_t before = rec.count();
  std::ofstream(path) << "again\n";
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rec.count(), before);
}

TEST(FileWatcher, ARepointedSymbolicLinkCounts) {
  testing::TempRoot root;
  fs::create_directories(root / "data");
  std::ofstream(root / "data/v1.yaml") << "v: 1\n";
  std::ofstream(root / "data/v2.yaml") << "v: 2\n";
  const std::string link = root / "amqpConfig.yaml";
  fs::create_symlink(root / "data/v1.yaml", link);
  Recorder rec;
  auto w = FileWatcher::Create(link, [&](const FileEvent& e) { rec.Add(e); });
  ASSERT_TRUE(w.ok());
  // Re-point atomically, as configuration tools do.
  fs::create_symlink(root / "data/v2.yaml", link + ".new");
  fs::rename(link + ".new", link);
  ASSERT_TRUE(rec.WaitFor([](const auto& evs) { return !evs.empty(); }));
}

TEST(DotEnv, LoadsWithoutOverridingWhatIsSet) {
  testing::TempRoot root;
  std::ofstream(root / ".env") << "# settings\n"
                                  "INSTANCE_NAME=7\n"
                                  "export PROTOCOL = http \n"
                                  "VARNU_T_QUOTED=\"a b\\n\\\"c\\\"\"\n"
                                  "VARNU_T_SINGLE='x \\n y'\n"
                                  "VARNU_T_COMMENT=value # note\n"
                                  "\n"
                                  "VARNU_T_EMPTY=\n";
  ::setenv("INSTANCE_NAME", "3", 1);
  ::unsetenv("PROTOCOL");
  ASSERT_TRUE(LoadDotEnv(root / ".env").ok());
  EXPECT_STREQ(std::getenv("INSTANCE_NAME"), "3");
  EXPECT_STREQ(std::getenv("PROTOCOL"), "http");
  EXPECT_STREQ(std::getenv("VARNU_T_QUOTED"), "a b\n\"c\"");
  EXPECT_STREQ(std::getenv("VARNU_T_SINGLE"), "x \\n y");
  EXPECT_STREQ(std::getenv("VARNU_T_COMMENT"), "value");
  EXPECT_STREQ(std::getenv("VARNU_T_EMPTY"), "");
  ::unsetenv("INSTANCE_NAME");
  ::unsetenv("PROTOCOL");

  EXPECT_FALSE(LoadDotEnv(root / "missing.env").ok());
  std::ofstream(root / "bad.env") << "OK=1\nnot a setting\n";
  EXPECT_THAT(LoadDotEnv(root / "bad.env").message(), HasSubstr("bad.env:2: expected NAME=value"));
  std::ofstream(root / "bad2.env") << "1X=1\n";
  EXPECT_THAT(LoadDotEnv(root / "bad2.env").message(), HasSubstr("invalid variable name"));
}

TEST(RunProcess, OutputExitCodesAndTheTimeLimit) {
  auto ok = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, milliseconds(5000));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->exit_code, 3);
  EXPECT_FALSE(ok->timed_out);
  EXPECT_THAT(ok->output, HasSubstr("out\n"));
  EXPECT_THAT(ok->output, HasSubstr("err\n"));
  EXPECT_EQ(DescribeExit(*ok), "exit status 3");
  auto parsed = RunProcess({"sh", "-c", "echo out; echo err >&2"}, milliseconds(5000), Output::kStdoutOnly);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->output, "out\n");

  // Arguments are never read by a shell.
  auto literal = RunProcess({"echo", "$(id); rm -rf /tmp/nothing"}, milliseconds(5000));
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->output, "$(id); rm -rf /tmp/nothing\n");

  const auto start = std::chrono::steady_clock::now();
  auto slow = RunProcess({"sh", "-c", "sleep 30 & sleep 30"}, milliseconds(300));
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(DescribeExit(*slow), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Output closed early, process still running: the limit still holds.
  auto quiet = RunProcess({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, milliseconds(300));
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->timed_out);

  auto missing = RunProcess({"varnu-no-such-program"}, milliseconds(1000));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), HasSubstr("varnu-no-such-program"));
}

TEST(Signals, TerminationReachesTheHandler) {
  EXPECT_EXIT(
      {
        HandleTerminationSignals([](int sig) { std::_Exit(sig == SIGTERM ? 3 : 4); });
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(Notification, NotifiesOnceAndWakesEveryWaiter) {
  Notification n;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
      n.Wait();
      ++woke;
    });
  EXPECT_FALSE(n.WaitFor(milliseconds(10)));
  EXPECT_TRUE(n.Notify());
  EXPECT_FALSE(n.Notify());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(n.HasBeenNotified());
}

TEST(LooseKeyFile, AKeyOthersCanReadIsNamedWithItsMode) {
  testing::TempRoot root;
  const std::string key = root.path() + "/hub.key";
  std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\n";
  const struct {
    int mode;
    const char* named;  // the mode as the warning names it; empty: no warning
  } cases[] = {{0600, ""}, {0400, ""}, {0640, "0640"}, {0644, "0644"}, {0604, "0604"}};
  for (const auto& c : cases) {
    std::filesystem::permissions(key, static_cast<std::filesystem::perms>(c.mode));
    const std::string warning = LooseKeyFileWarning(key);
    if (*c.named == '\0') {
      EXPECT_EQ(warning, "") << c.named;
    } else {
      EXPECT_THAT(warning, ::testing::HasSubstr(key + " can be read by other users (mode " + c.named + ")"));
    }
  }
  EXPECT_EQ(LooseKeyFileWarning(root.path() + "/missing.key"), "");
}

}  // namespace
}  // namespace varnu::sys
