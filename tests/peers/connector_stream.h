// A connector's command stream held open on the buffer, as varnu-opcua holds it for its
// service: what the buffer relays to the service, in order, for tests to wait on.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "routes.grpc.pb.h"

namespace varnu::testing {

class ConnectorStream {
 public:
  explicit ConnectorStream(routesgRPC::iotService::Stub* stub, const std::string& service = "3") {
    routesgRPC::Channel ch;
    ch.set_stream("opcua");
    ch.set_serviceid(service);
    reader_ = stub->ConnectToServices(&ctx_, ch);
    thread_ = std::thread([this] {
      routesgRPC::SendMessage m;
      while (reader_->Read(&m)) {
        std::lock_guard lock(mu_);
        got_.push_back(m);
      }
    });
  }
  ~ConnectorStream() {
    ctx_.TryCancel();
    thread_.join();
  }
  // Waits for the next message of `type` (probes are skipped).
  std::optional<routesgRPC::SendMessage> Next(const std::string& type, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        for (size_t i = taken_; i < got_.size(); ++i) {
          if (got_[i].type() != type) continue;
          taken_ = i + 1;
          return got_[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  size_t count(const std::string& type) {
    std::lock_guard lock(mu_);
    return std::count_if(got_.begin(), got_.end(), [&](const routesgRPC::SendMessage& m) { return m.type() == type; });
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<routesgRPC::SendMessage>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<routesgRPC::SendMessage> got_;
  size_t taken_ = 0;
};

}  // namespace varnu::testing
