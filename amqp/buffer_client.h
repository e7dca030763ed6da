// The bridge's client of varnu-buffer: plain-text gRPC to the first address of grpc_urls.
// Creating one makes no connection; calls fail at once while the buffer is unreachable.
#pragma once

#include <memory>
#include <string>

#include "common/base/status.h"
#include "proto/hub_tls.h"
#include "routes.grpc.pb.h"

namespace varnu::amqp {

// The first entry of grpc_urls, or "localhost:50100".
std::string BufferAddress();

class BufferClient {
 public:
  static Result<std::unique_ptr<BufferClient>> Create(const std::string& address, const hub::TlsFiles& tls = {});

  // "msg" of the answer; empty when the buffer holds nothing.
  Result<std::string> GetDataDb(int64_t amount);
  // A leased pull under `session` (LeaseHolder); lease 0 when the buffer holds nothing.
  Result<routesgRPC::LeasedData> LeaseDataDb(const std::string& session, int64_t amount);
  // Settles a lease: published (removed) or not (handed out again first). The gRPC status
  // as it came: NOT_FOUND means the buffer no longer holds the lease.
  grpc::Status SettleDataDb(const std::string& session, uint64_t lease, bool published);
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  Result<std::string> GetAlarmDataDb();
  // Hands records to the buffer. A buffer that is busy, down or restarting, or cannot store
  // (hub::WorthSendingAgain) is asked again until the deadline: these are records the bridge
  // holds and must not lose.
  Status SendData(const std::string& type, std::string yaml, std::chrono::milliseconds deadline);
  // The buffer's answer, when there is one.
  Result<routesgRPC::SendMessage> SendToOPCUA(const routesgRPC::SendMessage& message);

 private:
  explicit BufferClient(std::shared_ptr<grpc::Channel> channel);
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<routesgRPC::iotService::Stub> stub_;
  std::unique_ptr<routesgRPC::leaseService::Stub> leases_;
};

// ConnectToBuffer: a client for BufferAddress(); a malformed address is fatal.
std::unique_ptr<BufferClient> ConnectToBuffer();

}  // namespace varnu::amqp
