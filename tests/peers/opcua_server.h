// The node-opcua test server (tests/peers/opcua/server.js) as a real process on
// 127.0.0.1 and a free port. It ends when this object goes (SIGTERM, then its standard
// input closes, which the script also treats as the end).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/peers/free_port.h"

extern char** environ;

namespace varnu::testing {

class OpcuaServer {
 public:
  OpcuaServer() : port_(FreePort()) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    const std::string script = std::string(VARNU_SOURCE_DIR) + "/tests/peers/opcua/server.js";
    const std::string port = std::to_string(port_);
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>(port.c_str()), nullptr};
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    ready_ = WaitForReady(std::chrono::seconds(60));
  }
  ~OpcuaServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::close(stdin_);
      int st = 0;
      for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/UA/Test"; }
  const std::string& output() const { return output_; }

 private:
  bool WaitForReady(std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
      if (output_.find("READY ") != std::string::npos) return true;
    }
    return false;
  }
  int port_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool ready_ = false;
  std::string output_;
};

}  // namespace varnu::testing
