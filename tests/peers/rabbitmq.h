// A real RabbitMQ broker for the tests, on 127.0.0.1 and free ports (AMQP, AMQPS with a
// test CA, Erlang distribution, its own epmd), in a temporary folder, with the topic
// exchange "vrn-box" and the user guest/guest. Stopped, epmd included, when it goes. Or a
// cluster of them, joined, sharing one epmd.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/free_port.h"

namespace varnu::testing {

// A node of a cluster on this machine: its name, and the epmd and the Erlang cookie (a
// HOME holding .erlang.cookie) that every node of the cluster shares.
struct RabbitMqClusterMember {
  std::string node;
  int epmd_port = 0;
  std::filesystem::path home;
};

class RabbitMq {
 public:
  RabbitMq() : RabbitMq(std::nullopt) {}
  explicit RabbitMq(std::optional<RabbitMqClusterMember> member)
      : port_(FreePort()), tls_port_(FreePort()), dist_port_(FreePort()), epmd_port_(FreePort()) {
    dir_ = std::filesystem::temp_directory_path() / ("varnu-rabbitmq-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(port_));
    std::filesystem::create_directories(dir_ / "home");
    if (member) {
      node_ = member->node;
      epmd_port_ = member->epmd_port;
      home_ = member->home;
      own_epmd_ = false;
    } else {
      home_ = dir_ / "home";
    }
    MakeCertificates();
    WriteConfig();
    Start();
  }
  ~RabbitMq() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  // Starts it again after Stop(), on the same ports and with the same store: durable
  // queues and their persistent messages are back.
  bool Restart() {
    Stop();
    stopped_ = false;
    std::error_code ec;
    std::filesystem::remove(dir_ / "rabbit.pid", ec);
    Start();
    return ready_;
  }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string log() const {
    std::ifstream f(dir_ / "server.out");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Runs rabbitmqctl against this broker with `args` (no single quotes); gives its exit status.
  int Ctl(const std::string& args) const {
    return std::system(("sh -c '" + Env() + " rabbitmqctl -n " + node_ + " " + args + " > /dev/null 2>&1'").c_str());
  }
  // The same, giving what it printed (nothing when it failed).
  std::string CtlOutput(const std::string& args) const {
    const std::string out = (dir_ / "ctl.out").string();
    if (std::system(("sh -c '" + Env() + " rabbitmqctl -n " + node_ + " " + args + " > " + out + " 2>/dev/null'").c_str()) != 0)
      return "";
    std::ifstream f(out);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Freezes the broker (SIGSTOP): connections stay open and nothing answers.
  void Pause() const { SignalNode(SIGSTOP); }
  // Lets a frozen broker go on: it answers what waited, in order.
  void Resume() const { SignalNode(SIGCONT); }
  // Stops the broker as its operator would (rabbitmqctl stop): it closes its clients'
  // connections with a close of their own before it goes.
  void StopGracefully() {
    if (stopped_) return;
    (void)Ctl("stop");
    Stop();
  }
  const std::string& node() const { return node_; }
  // Ends the broker at once (as a crash would), epmd too unless it is a cluster's.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    std::ifstream pid_file(dir_ / "rabbit.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) {
      ::kill(pid, SIGKILL);
      // Gone once signal 0 finds no process (or only its zombie, which init reaps).
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0 && !Zombie(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream launcher(dir_ / "launcher.pid");
    pid_t sh = 0;
    if (launcher >> sh && sh > 0) ::kill(sh, SIGKILL);
    // epmd was started relaxed (see Env), so it ends even if the killed node's entry is
    // still registered.
    if (own_epmd_) (void)std::system(("sh -c '" + Env() + " epmd -kill > /dev/null 2>&1'").c_str());
  }

 private:
  void Start() {
    const std::string start = Env() + " rabbitmq-server > " + (dir_ / "server.out").string() + " 2>&1 & echo $! > " +
                              (dir_ / "launcher.pid").string();
    if (std::system(("sh -c '" + start + "'").c_str()) != 0) return;
    const std::string wait = Env() + " rabbitmqctl -n " + node_ + " wait --timeout 120 " + (dir_ / "rabbit.pid").string() +
                             " > " + (dir_ / "wait.out").string() + " 2>&1";
    ready_ = std::system(("sh -c '" + wait + "'").c_str()) == 0;
  }
  static bool Zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    return stat >> pid_field >> name >> state && state == "Z";
  }
  std::string Env() const {
    const std::string d = dir_.string();
    return "HOME=" + home_.string() + " PATH=/usr/lib/rabbitmq/bin:$PATH ERL_EPMD_RELAXED_COMMAND_CHECK=1 RABBITMQ_NODENAME=" + node_ +
           " RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=" + std::to_string(port_) +
           " ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=" + std::to_string(epmd_port_) +
           " RABBITMQ_DIST_PORT=" + std::to_string(dist_port_) + " RABBITMQ_MNESIA_BASE=" + d +
           "/mnesia RABBITMQ_LOG_BASE=" + d + "/log RABBITMQ_CONFIG_FILE=" + d +
           "/rabbitmq.conf RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins RABBITMQ_PID_FILE=" + d +
           "/rabbit.pid";
  }
  // The TLS listener's certificate names localhost alone: dialled as 127.0.0.1, a client
  // that checks the name must refuse it.
  void SignalNode(int sig) const {
    std::ifstream pid_file(dir_ / "rabbit.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, sig);
  }
  void MakeCertificates() const {
    const std::string d = dir_.string();
    const std::string script =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=varnu-test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
        " && printf \"subjectAltName=DNS:localhost\\n\" > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem";
    (void)std::system(("sh -c '" + script + "' > /dev/null 2>&1").c_str());
  }
  void WriteConfig() const {
    const std::string d = dir_.string();
    std::ofstream(dir_ / "enabled_plugins") << "[].\n";
    std::ofstream(dir_ / "rabbitmq.conf") << "listeners.tcp.default = 127.0.0.1:" << port_ << "\n"
                                          << "listeners.ssl.default = 127.0.0.1:" << tls_port_ << "\n"
                                          << "ssl_options.cacertfile = " << d << "/ca.pem\n"
                                          << "ssl_options.certfile = " << d << "/server.pem\n"
                                          << "ssl_options.keyfile = " << d << "/server.key\n"
                                          << "ssl_options.verify = verify_none\n"
                                          << "ssl_options.fail_if_no_peer_cert = false\n"
                                          << "load_definitions = " << d << "/defs.json\n";
    // Loading definitions skips the default user: guest/guest is declared here.
    std::ofstream(dir_ / "defs.json")
        << R"({"users":[{"name":"guest","password_hash":"kI3GCrswBLNZQzHJJ95QLoyfAVooYhnvf7jbqiW9BjOYUloe",)"
        << R"("hashing_algorithm":"rabbit_password_hashing_sha256","tags":["administrator"]}],)"
        << R"("vhosts":[{"name":"/"}],)"
        << R"("permissions":[{"user":"guest","vhost":"/","configure":".*","write":".*","read":".*"}],)"
        << R"("exchanges":[{"name":"vrn-box","vhost":"/","type":"topic","durable":true,"auto_delete":false,)"
        << R"("internal":false,"arguments":{}}]})";
  }

  int port_, tls_port_, dist_port_, epmd_port_;
  std::filesystem::path dir_;
  std::string node_ = "rabbit@localhost";
  std::filesystem::path home_;
  bool own_epmd_ = true;
  bool ready_ = false;
  bool stopped_ = false;
};

// A RabbitMQ cluster on 127.0.0.1: `size` nodes (r1@localhost, r2@localhost, ...) with
// their own ports and folders, one private epmd and one cookie, started side by side; the
// others joined to the first. Each node declares "vrn-box" and guest/guest as a lone
// broker does. Every node is stopped, and the epmd, when it goes.
class RabbitMqCluster {
 public:
  explicit RabbitMqCluster(int size = 3) : epmd_port_(FreePort()) {
    home_ = std::filesystem::temp_directory_path() /
            ("varnu-rabbitmq-cluster-" + std::to_string(::getpid()) + "-" + std::to_string(epmd_port_));
    std::filesystem::create_directories(home_);
    {
      std::ofstream cookie(home_ / ".erlang.cookie");
      cookie << "VARNUTESTCLUSTER" << epmd_port_;
    }
    std::filesystem::permissions(home_ / ".erlang.cookie", std::filesystem::perms::owner_read);
    // One epmd for all, started before any node so that none races another to start it.
    (void)std::system(("sh -c '" + EpmdEnv() + " epmd -port " + std::to_string(epmd_port_) +
                       " -address 127.0.0.1 -daemon -relaxed_command_check > /dev/null 2>&1'")
                          .c_str());
    nodes_.resize(static_cast<size_t>(size));
    std::vector<std::thread> starting;
    for (int i = 0; i < size; ++i)
      starting.emplace_back([this, i] {
        nodes_[static_cast<size_t>(i)] = std::make_unique<RabbitMq>(
            RabbitMqClusterMember{"r" + std::to_string(i + 1) + "@localhost", epmd_port_, home_});
      });
    for (auto& t : starting) t.join();
    ready_ = true;
    for (auto& n : nodes_) ready_ = ready_ && n->ready();
    for (size_t i = 1; ready_ && i < nodes_.size(); ++i)
      ready_ = nodes_[i]->Ctl("stop_app") == 0 && nodes_[i]->Ctl("join_cluster " + nodes_[0]->node()) == 0 &&
               nodes_[i]->Ctl("start_app") == 0;
  }
  ~RabbitMqCluster() {
    nodes_.clear();
    (void)std::system(("sh -c '" + EpmdEnv() + " epmd -kill > /dev/null 2>&1'").c_str());
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  bool ready() const { return ready_; }
  RabbitMq& node(size_t i) { return *nodes_.at(i); }
  size_t size() const { return nodes_.size(); }
  // "127.0.0.1:P1,127.0.0.1:P2,...": the nodes as a bridge lists them.
  std::string hosts() const {
    std::string out;
    for (const auto& n : nodes_) out += (out.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(n->port());
    return out;
  }
  // What every node logged, for a failing test.
  std::string logs() const {
    std::string out;
    for (const auto& n : nodes_) out += "--- " + n->node() + "\n" + n->log();
    return out;
  }

 private:
  std::string EpmdEnv() const {
    return "HOME=" + home_.string() + " PATH=/usr/lib/rabbitmq/bin:$PATH ERL_EPMD_RELAXED_COMMAND_CHECK=1 ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=" +
           std::to_string(epmd_port_);
  }

  int epmd_port_;
  std::filesystem::path home_;
  std::vector<std::unique_ptr<RabbitMq>> nodes_;
  bool ready_ = false;
};

}  // namespace varnu::testing
