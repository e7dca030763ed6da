// The GraphQL test server (tests/peers/graphql/server.js) as a real process on 127.0.0.1
// and a free port: plain (http/ws) or with TLS (https/wss, a certificate for localhost from
// a test CA made with openssl). Commands go to its standard input (see server.js); what it
// printed is in output(). Stopped by its PID when this object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/free_port.h"
#include "tests/peers/read_file.h"

// Runs a Node process whose standard input is a pipe held here and whose standard output and error
// go to one file in a temporary directory. The constructor blocks until that file shows READY, the
// spawn fails or 30 seconds pass, so callers check ready() first. Nothing is read back over a
// pipe: commands, waits and readiness are all judged by rereading the whole file.
extern char** environ;

namespace varnu::testing {

class GraphqlServer {
 public:
  struct Options {
    bool tls = false;
    bool require_token = false;
    int port = 0;  // 0: a free one
  };
  // Each early return leaves ready_ false and pid_ at -1, so Stop() then has nothing to kill.
  explicit GraphqlServer(Options options) : options_(options), port_(options.port ? options.port : FreePort()) {
    char dir_template[] = "/tmp/varnu-graphql-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    std::vector<std::string> args = {"node", std::string(VARNU_SOURCE_DIR) + "/tests/peers/graphql/server.js", "--port",
                                     std::to_string(port_)};
    if (options.tls) {
      MakeCertificates();
      args.insert(args.end(), {"--cert", dir_ + "/server.pem", "--key", dir_ + "/server.key"});
    }
    if (options.require_token) args.push_back("--require-token");
    int in[2];
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made on its standard
    // input does not inherit the flag and stays open.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open above: standard error then shares that file and its offset, so the two
    // streams don't overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    // These pointers lead into the strings of `args`, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    stdin_ = in[1];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until && output().find("READY ") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ready_ = output().find("READY ") != std::string::npos;
  }
  ~GraphqlServer() {
    // The process goes before its directory, since it writes its output there.
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void Stop() {
    // Makes a second call harmless, as when a test stops the server itself and the destructor
    // follows. The output stays readable in between.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    ::close(stdin_);
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string http_url() const { return std::string(options_.tls ? "https" : "http") + "://" + Host() + "/graphql"; }
  std::string ws_url() const { return std::string(options_.tls ? "wss" : "ws") + "://" + Host() + "/graphql"; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string output() const { return ReadFile(dir_ + "/out"); }

  // Sends one command line and waits until the server has carried it out.
  bool Command(const std::string& line) {
    // The first word names the answer: `alarm {...}` waits for "DONE alarm". Without a space
    // find() gives npos and the whole line is taken.
    const std::string done = "DONE " + line.substr(0, line.find(' '));
    const auto count = [&] { return Occurrences(output(), done); };
    // Counted before the write, because the file keeps earlier answers: with two "DONE alarm"
    // already there, only a third ends the wait.
    const size_t before = count();
    const std::string text = line + "\n";
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (count() > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until the output holds `what` at least `times` times.
  bool WaitFor(const std::string& what, size_t times = 1, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // Counts from the start of the output, not from this call; to wait for a new occurrence,
      // pass the number already seen plus one.
      if (Occurrences(output(), what) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string Host() const { return (options_.tls ? "localhost:" : "127.0.0.1:") + std::to_string(port_); }
  void MakeCertificates() const {
    // Runs inside single quotes, so it must contain none itself.
    const std::string script =
        "cd " + dir_ +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=varnu-graphql-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
        " && printf \"subjectAltName=DNS:localhost,IP:127.0.0.1\\n\" > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext"
        " -out server.pem";
    (void)std::system(("sh -c '" + script + "' > /dev/null 2>&1").c_str());
  }

  Options options_;
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

}  // namespace varnu::testing
