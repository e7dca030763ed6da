// The node-opcua test server (tests/peers/opcua/server.js) as a real process on
// 127.0.0.1 and a free port (or a given one, to start it again where it was). It ends
// when this object goes (SIGTERM, then its standard input closes, which the script also
// treats as the end), or at once by Kill().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <string>

#include "tests/peers/free_port.h"

extern char** environ;

namespace varnu::testing {

class OpcuaServer {
 public:
  // `max_sessions` (0: node-opcua's 10) is the size of its session table, as a PLC's;
  // `limits` the operation limits it states and enforces ("read=100,monitored=100,cp=5",
  // see server.js).
  explicit OpcuaServer(int at_port = 0, int max_sessions = 0, const std::string& limits = "")
      : port_(at_port != 0 ? at_port : FreePort()) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    // Output goes to a file: a pipe nobody drains would stall the server once full.
    char log_template[] = "/tmp/varnu-opcua-server-XXXXXX";
    const int log_fd = ::mkstemp(log_template);
    if (log_fd < 0) return;
    log_path_ = log_template;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, log_fd, STDERR_FILENO);
    const std::string script = std::string(VARNU_SOURCE_DIR) + "/tests/peers/opcua/server.js";
    const std::string port = std::to_string(port_);
    char pki_template[] = "/tmp/varnu-opcua-pki-XXXXXX";
    if (::mkdtemp(pki_template) != nullptr) pki_dir_ = pki_template;
    // Basic128Rsa15 decrypts with RSA PKCS#1 v1.5, which node refuses unless told otherwise
    // (a node too old to know the flag does not refuse it either).
    static const bool revert = std::system("node --security-revert=CVE-2023-46809 -e 0 >/dev/null 2>&1") == 0;
    std::vector<char*> argv = {const_cast<char*>("node")};
    if (revert) argv.push_back(const_cast<char*>("--security-revert=CVE-2023-46809"));
    const std::string sessions = std::to_string(max_sessions);
    for (const std::string* a : std::initializer_list<const std::string*>{&script, &port, &pki_dir_, &sessions, &limits})
      argv.push_back(const_cast<char*>(a->c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(log_fd);
    stdin_ = in[1];
    ready_ = WaitForReady(std::chrono::seconds(60));
  }
  ~OpcuaServer() {
    Stop();
    if (!log_path_.empty()) ::unlink(log_path_.c_str());
    if (!pki_dir_.empty()) std::filesystem::remove_all(pki_dir_);
  }
  // Ends the process as a crash would: no goodbye to its clients.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    ::close(stdin_);
  }
  // Freezes the process (SIGSTOP) and lets it go on (SIGCONT): its connections stay
  // open, nothing is answered meanwhile.
  void Pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  // Sends one command line (see server.js) and waits for it to be done.
  bool Command(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const std::string done = "DONE " + command + "\n";
    const auto count = [&] {
      const std::string out = output();
      size_t n = 0;
      for (size_t at = out.find(done); at != std::string::npos; at = out.find(done, at + 1)) ++n;
      return n;
    };
    const size_t before = count();
    const std::string line = command + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (count() > before) return true;
      ::usleep(20000);
    }
    return false;
  }
  // The sessions the server holds now, open or waiting for their timeout; -1 when it
  // does not answer.
  int SessionCount() {
    if (!Command("sessions")) return -1;
    const std::string out = output();
    const size_t at = out.rfind("SESSIONS ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 9);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/UA/Test"; }
  std::string output() const {
    std::string out;
    if (FILE* f = std::fopen(log_path_.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::close(stdin_);
    int st = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  bool WaitForReady(std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (output().find("READY ") != std::string::npos) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {  // it died
        pid_ = -1;
        return false;
      }
      ::usleep(50000);
    }
    return false;
  }
  int port_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
  std::string log_path_;
  std::string pki_dir_;
};

}  // namespace varnu::testing
