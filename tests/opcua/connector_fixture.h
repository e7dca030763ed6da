// The varnu-opcua binary as the service manager runs it (INSTANCE_NAME 3, a temporary
// VARNU_ROOT, a fake dpkg), beside a real varnu-buffer: start it, read what it printed,
// relay commands to it and pull what it sent.
#pragma once

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/child.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"

namespace varnu::opcua::connector_fixture {

namespace fs = std::filesystem;
using payload::Data;
using routesgRPC::SendMessage;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using Clock = std::chrono::steady_clock;
using payload::Value;

constexpr char kGateway[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin/dpkg") << "#!/bin/sh\necho 'Version: 1.4.0'\n";
    fs::permissions(root_ / "bin/dpkg", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (root_ / "bin:" + old_path_).c_str(), 1);
    std::ofstream(dir_ + "/amqpConfig.yaml") << "gatewayuid: " << kGateway << "\n";
    ASSERT_TRUE(buffer_.ready());
  }
  void TearDown() override {
    connector_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    if (HasFailure()) std::cerr << "--- connector output\n" << Output() << "---\n";
  }
  void Start() {
    std::ofstream(root_ / "opcua.out", std::ios::trunc).close();
    // Its own identity only: the buffer would read INSTANCE_NAME as its own.
    ::setenv("INSTANCE_NAME", "3", 1);
    connector_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_OPCUA_BINARY}, root_ / "opcua.out");
    ::unsetenv("INSTANCE_NAME");
  }
  std::string Output() { return ReadFile(root_ / "opcua.out"); }
  bool WaitForOutput(const std::string& what) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      if (Output().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Relay(const std::string& type, const std::string& msg) {
    const grpc::Status s = buffer_.Relay(type, msg);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  std::string service_file() { return dir_ + "/opcuaConfig_3.yaml"; }
  // A service file for `url` with these `options` (indented YAML lines under opcuaoption)
  // and nodes: identifier, datapoint id, path.
  void WriteServiceFile(const std::string& url, const std::string& options,
                        const std::vector<std::array<std::string, 3>>& nodes, const std::string& buffer_address = "") {
    std::ofstream f(service_file());
    f << "service_id: \"3\"\ngrpc_urls: [\"" << (buffer_address.empty() ? buffer_.address() : buffer_address)
      << "\"]\ndebugmode: true\nopcuaoption:\n"
      << "  url_opcua: \"" << url << "\"\n" << options << "  nodes:\n";
    for (const auto& [id, dp, path] : nodes)
      f << "    \"" << id << "\":\n      nodeid: \"" << id << "\"\n      mongoid: \"" << dp << "\"\n      path: \"" << path
        << "\"\n";
  }
  // A service file that browses `url` from `root` and provisions at the portal on
  // 127.0.0.1:`portal_port` with the key "key-7", with `options` (indented YAML lines under
  // opcuaoption) after.
  void WriteBrowsingServiceFile(const std::string& url, const std::string& root, int portal_port,
                                const std::string& options) {
    std::ofstream(service_file()) << "service_id: \"3\"\ngrpc_urls: [\"" << buffer_.address()
                                  << "\"]\napi_key: \"key-7\"\nopcuaoption:\n  url_opcua: \"" << url
                                  << "\"\n  browseenabled: true\n  rootnode: \"" << root << "\"\n  protocol: \"http\"\n"
                                  << "  baseurl: \"127.0.0.1:" << portal_port << "\"\n" << options;
  }
  // Pulls readings until `done` holds for all pulled so far, for up to `timeout`.
  std::vector<Data> PullUntil(const std::function<bool(const std::vector<Data>&)>& done,
                              std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto until = Clock::now() + timeout;
    while (!done(pulled_) && Clock::now() < until) {
      std::vector<Data> got = buffer_.Pull();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pulled_.insert(pulled_.end(), got.begin(), got.end());
    }
    return pulled_;
  }
  static std::vector<Data> Of(const std::vector<Data>& readings, const std::string& node) {
    std::vector<Data> out;
    for (const Data& d : readings)
      if (d.NodeId == node) out.push_back(d);
    return out;
  }

  testing::TempRoot root_;
  std::string dir_ = root_ / "etc/varnu-gateway";
  testing::BufferProcess buffer_{root_.path(), VARNU_BUFFER_BINARY};
  std::string old_path_;
  std::unique_ptr<testing::Child> connector_;
  std::vector<Data> pulled_;
};

}  // namespace varnu::opcua::connector_fixture
