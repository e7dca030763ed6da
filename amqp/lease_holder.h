// The bridge's lease session with the buffer: a HoldLeases stream kept open for as long as
// the process lives (opened again whenever it ends). Readings are pulled under its session;
// should the bridge die, the stream ends with it and the buffer hands out again whatever
// the bridge had not settled.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "routes.grpc.pb.h"

namespace varnu::amqp {

struct LeaseSessionInfo {
  std::string session;   // empty: none open
  std::string instance;  // the buffer process's own
  std::string kept_instance;  // the one before it, when that one kept its memory tier
};

class LeaseHolder {
 public:
  LeaseHolder(std::shared_ptr<grpc::Channel> channel, std::string name);
  ~LeaseHolder();
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  LeaseSessionInfo Current() const;
  // The session once one is open, waiting up to `timeout`.
  LeaseSessionInfo Await(std::chrono::milliseconds timeout) const;

 private:
  void Run();

  const std::string name_;
  std::unique_ptr<routesgRPC::leaseService::Stub> stub_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  LeaseSessionInfo current_;                 // under mu_
  std::shared_ptr<grpc::ClientContext> ctx_;  // under mu_: the stream open now
  bool stop_ = false;                         // under mu_
  std::thread thread_;
};

}  // namespace varnu::amqp
