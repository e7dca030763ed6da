#include "alarms/buffer_clients.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "alarms/config.h"
#include "common/base/grpc_target.h"
#include "common/log/logger.h"

namespace varnu::alarms {
namespace {

using log::Log;

struct BufferClient {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<routesgRPC::iotService::Stub> stub;
};

// Set once during start-up, read afterwards; stubs are safe for concurrent calls.
std::vector<BufferClient> clients;

}  // namespace

void ConnectToServices() {
  std::string list;
  for (const auto& a : GlobalConfig().URLS_GRPC) list += (list.empty() ? "" : " ") + a;
  Log().Debugf("Connecting to Buffers: [{}]", list);
  for (const std::string& address : GlobalConfig().URLS_GRPC) {
    if (Status st = ValidateGrpcTarget(address); !st.ok())
      Log().Fatalf("Error connecting to Buffer-Service: {}: {}", address, st.message());
    BufferClient c{address, grpc::CreateChannel(address, grpc::InsecureChannelCredentials()), nullptr};
    c.stub = routesgRPC::iotService::NewStub(c.channel);
    clients.push_back(std::move(c));
  }
}

void SendToServices(const routesgRPC::SendMessage& message) {
  Log().Debugf("Sending data from type: {}", message.type());
  for (const BufferClient& c : clients) {
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    const grpc::Status s = c.stub->SendData(&ctx, message, &resp);
    if (!s.ok()) {
      Log().Errorf("Error sending data to {}", c.address);
      Log().Warnf("Warning resp nil on: {}", c.address);
    }
  }
}

}  // namespace varnu::alarms
