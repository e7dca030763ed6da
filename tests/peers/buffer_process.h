// A real varnu-buffer for tests of the daemons around it: started in the test's VARNU_ROOT
// (it writes its bufferConfig.yaml there) on a free port, with a client of its own.
// Stopped, by its PID, when it goes.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "tests/peers/child.h"
#include "tests/peers/free_port.h"

namespace varnu::testing {

class BufferProcess {
 public:
  // `settings`: more lines of bufferConfig.yaml; `credentials`: how the tests' own client
  // connects (plain by default).
  BufferProcess(const std::string& root, const std::string& binary, const std::string& settings = "",
                std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials())
      : root_(root), binary_(binary), credentials_(std::move(credentials)) {
    std::filesystem::create_directories(root_ + "/etc/varnu-gateway");
    std::ofstream(root_ + "/etc/varnu-gateway/bufferConfig.yaml") << "grpc_port: " << port_ << "\n" << settings;
    Start();
  }
  int port() const { return port_; }
  std::string output() const {
    std::ifstream f(root_ + "/buffer.out");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Stops it and starts it again on the same port and files.
  void Restart() {
    child_.reset();
    Start();
  }
  // Stops it as the service manager does (SIGTERM; SIGKILL after 30 s) until Restart().
  void Stop() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait();
    }
    child_.reset();
  }
  // A buffer that hangs: frozen (SIGSTOP), its connections open, nothing answered.
  void Pause() { child_->Signal(SIGSTOP); }
  void Resume() { child_->Signal(SIGCONT); }
  bool ready() const { return ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  routesgRPC::iotService::Stub& stub() { return *stub_; }

  // What one pull of up to `amount` readings hands out.
  std::vector<payload::Data> Pull(int64_t amount = 1000) {
    grpc::ClientContext ctx;
    routesgRPC::Amount a;
    a.set_amount(amount);
    routesgRPC::SendMessage resp;
    if (!stub_->GetDataDb(&ctx, a, &resp).ok()) return {};
    auto batch = payload::DecodeBatch<payload::Data>(resp.msg());
    return batch.ok() ? std::move(batch).value() : std::vector<payload::Data>{};
  }
  // Pulls until something comes, for up to `timeout`.
  std::vector<payload::Data> PullSome(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<payload::Data> got = Pull();
    while (got.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = Pull();
    }
    return got;
  }
  // Relays a command as the bridge does; until a connector's stream is registered the
  // buffer refuses it, so it is tried again for up to `timeout`.
  grpc::Status Relay(const std::string& type, const std::string& msg,
                     std::chrono::seconds timeout = std::chrono::seconds(20)) {
    routesgRPC::SendMessage m;
    m.set_type(type);
    m.set_msg(msg);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      grpc::ClientContext ctx;
      routesgRPC::SendMessage resp;
      const grpc::Status s = stub_->SendToOPCUA(&ctx, m, &resp);
      if (s.ok() || std::chrono::steady_clock::now() >= until) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void Start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{binary_}, root_ + "/buffer.out");
    // A channel of its own: a shared subchannel could still be attached to the previous,
    // dead process and report itself ready.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxReceiveMessageSize(payload::kMaxGrpcMessageBytes);
    auto channel = grpc::CreateCustomChannel(address(), credentials_, args);
    ready_ = channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20));
    stub_ = routesgRPC::iotService::NewStub(channel);
  }

  const std::string root_, binary_;
  const std::shared_ptr<grpc::ChannelCredentials> credentials_;
  const int port_ = FreePort();
  std::unique_ptr<Child> child_;
  std::unique_ptr<routesgRPC::iotService::Stub> stub_;
  bool ready_ = false;
};

// A buffer whose hub decodes at most `budget` bytes of batches at once (a fault of its own
// making): busy, it refuses what does not fit with RESOURCE_EXHAUSTED.
inline std::unique_ptr<BufferProcess> BusyBufferProcess(const std::string& root, const std::string& binary,
                                                        size_t budget) {
  ::setenv("VARNU_FAULT_DECODE_BUDGET", std::to_string(budget).c_str(), 1);
  auto buffer = std::make_unique<BufferProcess>(root, binary);
  ::unsetenv("VARNU_FAULT_DECODE_BUDGET");
  return buffer;
}

// Readings as a connector sends them: one "data" SendData with `deadline`; whether the
// buffer took them.
inline bool SendReadings(routesgRPC::iotService::Stub& stub, const std::vector<payload::Data>& batch,
                         std::chrono::milliseconds deadline) {
  routesgRPC::SendMessage m;
  m.set_type("data");
  m.set_msg(payload::Encode(batch));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  google::protobuf::Empty e;
  return stub.SendData(&ctx, m, &e).ok();
}

}  // namespace varnu::testing
