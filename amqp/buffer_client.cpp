/*
 * Wraps two gRPC stubs, one for plain pulls and sends and one for leases, over a single shared
 * channel. ConnectToBuffer takes the address and TLS paths from GlobalConfig(), so the
 * configuration has to be loaded first; Create then checks the address, builds the credentials and
 * makes the channel. Each request gets its own ClientContext. Failures come back as a Status
 * worded by GrpcError, except from SettleDataDb, which passes the gRPC status on so that its code
 * can be inspected.
 */
#include "amqp/buffer_client.h"

#include <grpcpp/grpcpp.h>

#include <thread>

#include "amqp/config.h"
#include "common/base/grpc_target.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "proto/hub_retry.h"

namespace varnu::amqp {
namespace {

using log::Log;

// Pull answers are up to payload::kMaxGrpcMessageBytes (the buffer bounds them), and the
// buffer has already removed their records when it answers: one must never be refused
// for its size, and its hand-back must fit the same limit.
constexpr int kMaxAnswerBytes = payload::kMaxGrpcMessageBytes;
// Both the pause between two attempts of SendData and the least time that must remain for another
// attempt.
constexpr auto kBusyRetry = std::chrono::milliseconds(200);

// The table is indexed by the numeric status code, so its order must stay that of
// grpc::StatusCode. Code 14 with the message "x" becomes "rpc error: code = Unavailable desc = x".
std::string GrpcError(const grpc::Status& s) {
  static constexpr const char* kCodes[] = {"OK",       "Canceled",        "Unknown",       "InvalidArgument",
                                           "DeadlineExceeded", "NotFound", "AlreadyExists", "PermissionDenied",
                                           "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                           "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  const int code = static_cast<int>(s.error_code());
  // The range check keeps an unlisted code from reading past the 17 names: 17 becomes "Code(17)".
  const std::string name = code >= 0 && code < 17 ? kCodes[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + s.error_message();
}

}  // namespace

std::string BufferAddress() {
  const auto& urls = GlobalConfig().GrpcUrls;
  // Later entries are not consulted: a list whose first entry is empty gives the default even when
  // a second one is filled.
  if (urls.empty() || urls.front().empty()) return "localhost:50100";
  return urls.front();
}

Result<std::unique_ptr<BufferClient>> BufferClient::Create(const std::string& address, const hub::TlsFiles& tls) {
  if (Status st = ValidateGrpcTarget(address); !st.ok()) return st;
  std::vector<std::string> warnings;
  auto credentials = hub::ChannelCredentials(tls, &warnings);
  if (!credentials.ok()) return credentials.status().Wrap("TLS");
  for (const std::string& w : warnings) Log().Warnf("{}", w);
  grpc::ChannelArguments args;
  // gRPC refuses received messages above 4 MiB by default, so larger pulls would fail here without
  // this.
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  args.SetMaxSendMessageSize(kMaxAnswerBytes);
  auto channel = grpc::CreateCustomChannel(address, *credentials, args);
  if (!channel) return Status::Error("cannot create a channel");
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<BufferClient>(new BufferClient(std::move(channel)));
}

// The stubs are built from channel_, not from the parameter, which is empty after the move; this
// relies on channel_ being declared before them.
BufferClient::BufferClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      stub_(routesgRPC::iotService::NewStub(channel_)),
      leases_(routesgRPC::leaseService::NewStub(channel_)) {}

Result<routesgRPC::LeasedData> BufferClient::LeaseDataDb(const std::string& session, int64_t amount) {
  grpc::ClientContext ctx;
  routesgRPC::LeaseRequest req;
  req.set_session(session);
  req.set_amount(amount);
  routesgRPC::LeasedData resp;
  // No deadline is set, so the call lasts until the buffer answers or the RPC fails.
  if (grpc::Status s = leases_->LeaseDataDb(&ctx, req, &resp); !s.ok()) return Status::Error(GrpcError(s));
  return resp;
}

grpc::Status BufferClient::SettleDataDb(const std::string& session, uint64_t lease, bool published) {
  grpc::ClientContext ctx;
  // Bounds the wait at ten seconds. A DEADLINE_EXCEEDED leaves open whether the buffer applied the
  // settlement.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  routesgRPC::Settlement req;
  req.set_session(session);
  req.set_lease(lease);
  req.set_published(published);
  google::protobuf::Empty resp;
  return leases_->SettleDataDb(&ctx, req, &resp);
}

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
  // One absolute end time shared by all attempts, so retries do not extend the caller's deadline.
  const auto until = std::chrono::system_clock::now() + deadline;
  routesgRPC::SendMessage req;
  req.set_type(type);
  req.set_msg(std::move(yaml));
  for (bool again = false;; again = true) {
    // A ClientContext serves a single RPC, so each attempt needs a new one; the request is reused
    // unchanged.
    grpc::ClientContext ctx;
    ctx.set_deadline(until);
    // A channel that failed stays failed until a call waits for it: a try again waits for
    // a buffer that is restarting, up to the deadline.
    ctx.set_wait_for_ready(again);
    google::protobuf::Empty resp;
    const grpc::Status s = stub_->SendData(&ctx, req, &resp);
    if (s.ok()) return Status::Ok();
    // With a deadline of 1000 ms, a retryable failure at 700 ms sleeps and tries again at about
    // 900 ms, while one at 850 ms returns its error, since 850 + 200 passes the end.
    if (!hub::WorthSendingAgain(s) || std::chrono::system_clock::now() + kBusyRetry >= until)
      return Status::Error(GrpcError(s));
    std::this_thread::sleep_for(kBusyRetry);
  }
}

Result<routesgRPC::SendMessage> BufferClient::SendToOPCUA(const routesgRPC::SendMessage& message) {
  grpc::ClientContext ctx;
  routesgRPC::SendMessage resp;
  if (grpc::Status s = stub_->SendToOPCUA(&ctx, message, &resp); !s.ok()) return Status::Error(GrpcError(s));
  return resp;
}

std::unique_ptr<BufferClient> ConnectToBuffer() {
  const std::string address = BufferAddress();
  const AMQPConfig& config = GlobalConfig();
  auto client = BufferClient::Create(address, hub::TlsFiles{config.GrpcTlsCa, config.GrpcTlsCert, config.GrpcTlsKey});
  // Unusable TLS files end up here too, not just a bad address. The value() below relies on Fatalf
  // not returning.
  if (!client.ok())
    Log().Fatalf("Error connecting to Buffer-Service: adress: {} err: {} ", address, client.status().message());
  Log().Infof("Buffer connected: {}", address);
  return std::move(client).value();
}

}  // namespace varnu::amqp
