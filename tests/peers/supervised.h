// A daemon kept running the way its unit does it (Restart=always): started again shortly
// after every end, whatever its status, until this object goes or Stop() is called. The
// daemons end themselves on purpose (a pushed node list, a created service file, a lost
// broker), so a gateway of processes only behaves like an installed one under this.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/child.h"

namespace varnu::testing {

class Supervised {
 public:
  // Output of every run is appended to `log_path`.
  Supervised(std::vector<std::string> argv, std::string log_path, std::vector<std::string> extra_env = {},
             std::chrono::milliseconds restart_delay = std::chrono::milliseconds(300))
      : argv_(std::move(argv)), log_path_(std::move(log_path)), env_(std::move(extra_env)), delay_(restart_delay) {
    StartChild();
    watcher_ = std::thread([this] { Watch(); });
  }
  ~Supervised() { Stop(); }
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  // Ends the current run with `sig`; the supervisor starts the next one.
  void Signal(int sig) {
    std::lock_guard lock(mu_);
    if (child_ && child_->running()) child_->Signal(sig);
  }
  // Ends it for good, by its PID.
  void Stop() {
    if (stop_.exchange(true)) return;
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(mu_);
    if (child_ && child_->running()) {
      child_->Signal(SIGTERM);
      if (child_->Wait(std::chrono::seconds(10)) == -1000) child_.reset();  // SIGKILL in ~Child
    }
    child_.reset();
  }
  // How many times it was started.
  int starts() const { return starts_.load(); }
  // How its runs ended so far: exit status, or -signal, with how often.
  std::map<int, int> ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  pid_t pid() {
    std::lock_guard lock(mu_);
    return child_ ? child_->pid() : -1;
  }

 private:
  void StartChild() {
    std::lock_guard lock(mu_);
    child_ = std::make_unique<Child>(argv_, log_path_, env_);
    ++starts_;
  }
  void Watch() {
    while (!stop_) {
      bool ended = false;
      {
        std::lock_guard lock(mu_);
        const int status = child_->Wait(std::chrono::milliseconds(0));
        ended = status != -1000;
        if (ended) ++ends_[status];
      }
      if (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + delay_;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!stop_) StartChild();
    }
  }

  const std::vector<std::string> argv_;
  const std::string log_path_;
  const std::vector<std::string> env_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::unique_ptr<Child> child_;
  std::map<int, int> ends_;
  std::atomic<int> starts_{0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace varnu::testing
