#include "alarms/buffer_clients.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarms/config.h"
#include "alarms/metrics.h"
#include "common/base/grpc_target.h"
#include "common/log/logger.h"
#include "proto/hub_retry.h"
#include "proto/hub_tls.h"

namespace varnu::alarms {
namespace {

using log::Log;
using Message = std::shared_ptr<const routesgRPC::SendMessage>;

// The buffer runs beside the collector: after a restart of it, a reconnect at most 2 s
// late (gRPC's default backoff grows to two minutes, every send failing meanwhile).
grpc::ChannelArguments ChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  return args;
}

void ReportFailure(const std::string& address) {
  Log().Errorf("Error sending data to {}", address);
  Log().Warnf("Warning resp nil on: {}", address);
}

class BufferClient {
 public:
  BufferClient(std::string address, const std::shared_ptr<grpc::ChannelCredentials>& credentials)
      : address_(std::move(address)),
        channel_(grpc::CreateCustomChannel(address_, credentials, ChannelArguments())),
        stub_(routesgRPC::iotService::NewStub(channel_)) {}

  // The delivery threads run for the life of the process, which ends with _Exit after
  // WaitIdle: they never outlive the client they work for.
  void StartDelivering() {
    for (int i = 0; i < kDeliveryThreads; ++i) std::thread([this] { Deliver(); }).detach();
  }

  void Enqueue(const Message& message) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() < kMaxQueuedAlarms) {
        queue_.push_back(message);
        work_.notify_one();
        return;
      }
    }
    ++Metrics().dropped;
    ReportFailure(address_);
  }

  bool WaitIdle(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, until, [&] { return queue_.empty() && busy_ == 0; });
  }

 private:
  void Deliver() {
    for (;;) {
      Message message;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty(); });
        message = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
      }
      // Each alarm is pushed once by the server: one the buffer cannot take yet (down,
      // restarting, its disk full) is offered again each second, while the queue holds
      // what comes meanwhile; the log names the failure at once and then once a minute.
      for (int attempt = 1;; ++attempt) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + kSendDeadline);
        // A channel that failed stays failed, without trying to connect, until a call
        // waits for it: a try again must wait for the buffer, not fail at once.
        ctx.set_wait_for_ready(attempt > 1);
        google::protobuf::Empty resp;
        const grpc::Status s = stub_->SendData(&ctx, *message, &resp);
        if (s.ok()) {
          ++Metrics().sent;
          if (attempt > 1) Log().Infof("Delivered to {} at attempt {}", address_, attempt);
          break;
        }
        if (attempt == 1 || attempt % 60 == 0) ReportFailure(address_);
        if (!hub::WorthSendingAgain(s)) {
          ++Metrics().dropped;
          break;
        }
        std::this_thread::sleep_for(kRetryPause);
      }
      std::lock_guard lock(mu_);
      if (--busy_ == 0 && queue_.empty()) idle_.notify_all();
    }
  }

  const std::string address_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<routesgRPC::iotService::Stub> stub_;
  std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<Message> queue_;
  int busy_ = 0;
};

// Set once during start-up, read afterwards. The delivery threads are detached and use
// their client until the process ends, so the clients are never destroyed: a destructor
// run at exit would pull them from under a thread still waiting on them.
std::vector<std::unique_ptr<BufferClient>>& clients = *new std::vector<std::unique_ptr<BufferClient>>;

}  // namespace

void ConnectToServices() {
  std::string list;
  for (const auto& a : GlobalConfig().URLS_GRPC) list += (list.empty() ? "" : " ") + a;
  Log().Debugf("Connecting to Buffers: [{}]", list);
  const AlarmConfig& config = GlobalConfig();
  std::vector<std::string> warnings;
  auto credentials = hub::ChannelCredentials({config.GrpcTlsCa, config.GrpcTlsCert, config.GrpcTlsKey}, &warnings);
  if (!credentials.ok()) Log().Fatalf("Error connecting to Buffer-Service: TLS: {}", credentials.status().message());
  for (const std::string& w : warnings) Log().Warnf("{}", w);
  for (const std::string& address : GlobalConfig().URLS_GRPC) {
    if (Status st = ValidateGrpcTarget(address); !st.ok())
      Log().Fatalf("Error connecting to Buffer-Service: {}: {}", address, st.message());
    clients.push_back(std::make_unique<BufferClient>(address, *credentials));
  }
  for (auto& c : clients) c->StartDelivering();
}

void SendToServices(const routesgRPC::SendMessage& message) {
  Log().Debugf("Sending data from type: {}", message.type());
  const auto shared = std::make_shared<const routesgRPC::SendMessage>(message);
  for (auto& c : clients) c->Enqueue(shared);
}

void WaitForDeliveries(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (auto& c : clients) c->WaitIdle(until);
}

}  // namespace varnu::alarms
