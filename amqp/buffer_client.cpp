#include "amqp/buffer_client.h"

#include <grpcpp/grpcpp.h>


#include "amqp/config.h"
#include "common/base/grpc_target.h"
#include "common/log/logger.h"

namespace varnu::amqp {
namespace {

using log::Log;

// A pull of a large QUEUEWIDTH can be tens of megabytes; the buffer has already removed
// those records when it answers, so the answer must not be refused for its size.
constexpr int kMaxAnswerBytes = 512 << 20;

std::string GrpcError(const grpc::Status& s) {
  static constexpr const char* kCodes[] = {"OK",       "Canceled",        "Unknown",       "InvalidArgument",
                                           "DeadlineExceeded", "NotFound", "AlreadyExists", "PermissionDenied",
                                           "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                           "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  const int code = static_cast<int>(s.error_code());
  const std::string name = code >= 0 && code < 17 ? kCodes[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + s.error_message();
}

}  // namespace

std::string BufferAddress() {
  const auto& urls = GlobalConfig().GrpcUrls;
  if (urls.empty() || urls.front().empty()) return "localhost:50100";
  return urls.front();
}

Result<std::unique_ptr<BufferClient>> BufferClient::Create(const std::string& address) {
  if (Status st = ValidateGrpcTarget(address); !st.ok()) return st;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  args.SetMaxSendMessageSize(kMaxAnswerBytes);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  if (!channel) return Status::Error("cannot create a channel");
  return std::unique_ptr<BufferClient>(new BufferClient(std::move(channel)));
}

BufferClient::BufferClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(routesgRPC::iotService::NewStub(channel_)) {}

Result<std::string> BufferClient::GetDataDb(int64_t amount) {
  grpc::ClientContext ctx;
  routesgRPC::Amount req;
  req.set_amount(amount);
  routesgRPC::SendMessage resp;
  if (grpc::Status s = stub_->GetDataDb(&ctx, req, &resp); !s.ok()) return Status::Error(GrpcError(s));
  return std::move(*resp.mutable_msg());
}

Result<std::string> BufferClient::GetAlarmDataDb() {
  grpc::ClientContext ctx;
  google::protobuf::Empty req;
  routesgRPC::SendMessage resp;
  if (grpc::Status s = stub_->GetAlarmDataDb(&ctx, req, &resp); !s.ok()) return Status::Error(GrpcError(s));
  return std::move(*resp.mutable_msg());
}

Status BufferClient::SendData(const std::string& type, std::string yaml, std::chrono::milliseconds deadline) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  routesgRPC::SendMessage req;
  req.set_type(type);
  req.set_msg(std::move(yaml));
  google::protobuf::Empty resp;
  if (grpc::Status s = stub_->SendData(&ctx, req, &resp); !s.ok()) return Status::Error(GrpcError(s));
  return Status::Ok();
}

Result<routesgRPC::SendMessage> BufferClient::SendToOPCUA(const routesgRPC::SendMessage& message) {
  grpc::ClientContext ctx;
  routesgRPC::SendMessage resp;
  if (grpc::Status s = stub_->SendToOPCUA(&ctx, message, &resp); !s.ok()) return Status::Error(GrpcError(s));
  return resp;
}

std::unique_ptr<BufferClient> ConnectToBuffer() {
  const std::string address = BufferAddress();
  auto client = BufferClient::Create(address);
  if (!client.ok())
    Log().Fatalf("Error connecting to Buffer-Service: adress: {} err: {} ", address, client.status().message());
  Log().Infof("Buffer connected: {}", address);
  return std::move(client).value();
}

}  // namespace varnu::amqp
