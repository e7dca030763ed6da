// A daemon under test, started as a real process and stopped by its PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace varnu::testing {

class Child {
 public:
  // Starts argv with the current environment and `extra_env` ("NAME=value", these win);
  // output goes to `log_path`.
  Child(const std::vector<std::string>& argv, const std::string& log_path,
        const std::vector<std::string>& extra_env = {}) {
    // The pointers borrow the strings of extra_env and environ, which must stay in place until
    // posix_spawn returns.
    std::vector<char*> env;
    for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // The name is compared with its '=' included, so "PATH=" does not override "PATHEXT=".
      const auto overridden = [&](const std::string& x) { return entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1); };
      if (std::none_of(extra_env.begin(), extra_env.end(), overridden)) env.push_back(*e);
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error is copied from standard output, so the log must be opened first.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // args[0] is used as a path, with no search in PATH. On failure pid_ is -1 and running() is
    // false.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      // Collects the killed process so that it does not stay a zombie.
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  // True until Wait() has collected the exit status, even if the process has already ended.
  bool running() const { return pid_ > 0 && !status_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status, or -signal; -1000 when it did not end within the timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A process can be collected once, so later calls answer from the stored status.
    if (status_) return *status_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Exit code 3 gives 3; death by SIGKILL gives -9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return *status_;
      }
      if (std::chrono::steady_clock::now() >= until) return -1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace varnu::testing
