// What one SendData costs the caller and the hub, whatever the hub does with it: a gRPC
// server in a child process that takes every message and stores nothing, called at a
// connector's pace (40 calls a second: four sessions publishing every 100 ms) with
// messages of a few sizes, under the server settings given on the command line.
//   hub_call_bench [SECONDS] [CALLS_PER_S]
// Each row: CPU µs per call of the caller and of the server, for the default sync server,
// for one with a single completion queue and one or two pollers, one poller alone, and the
// second with channel tracing and retries off; then, for the buffer's setting,
// what one message of the same size costs on a stream that is already open.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.h"
#include "routes.grpc.pb.h"

namespace varnu::bench {
namespace {

using Clock = std::chrono::steady_clock;

class TakeAll final : public routesgRPC::iotService::Service {
  grpc::Status SendData(grpc::ServerContext*, const routesgRPC::SendMessage*, google::protobuf::Empty*) override {
    return grpc::Status::OK;
  }
  // The other way, on a stream that stays open: messages of `serviceid` bytes, `stream`
  // a second, until the caller cancels.
  grpc::Status ConnectToServices(grpc::ServerContext* ctx, const routesgRPC::Channel* ch,
                                 grpc::ServerWriter<routesgRPC::SendMessage>* out) override {
    const int per_second = std::max(1, std::atoi(ch->stream().c_str()));
    routesgRPC::SendMessage m;
    m.set_type("data");
    m.set_msg(std::string(static_cast<size_t>(std::max(0LL, std::atoll(ch->serviceid().c_str()))), 'x'));
    const auto every = std::chrono::nanoseconds(1'000'000'000LL / per_second);
    for (auto next = Clock::now(); !ctx->IsCancelled() && out->Write(m);) {
      next += every;
      std::this_thread::sleep_until(next);
    }
    return grpc::Status::OK;
  }
};

struct ServerSettings {
  const char* name;
  int cqs = 0, min_pollers = 0, max_pollers = 0;  // 0: gRPC's default
  // Channel tracing (channelz) off on both sides, and the caller's call retries off.
  bool lean = false;
};

// Runs in the child: serves until killed; writes the port to `out`.
[[noreturn]] void Serve(const ServerSettings& settings, int out) {
  TakeAll service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(64 << 20);
  if (settings.lean) builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  if (settings.cqs > 0) builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, settings.cqs);
  if (settings.min_pollers > 0)
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, settings.min_pollers);
  if (settings.max_pollers > 0)
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, settings.max_pollers);
  auto server = builder.BuildAndStart();
  if (!server || ::write(out, &port, sizeof port) != sizeof port) std::_Exit(1);
  server->Wait();
  std::_Exit(0);
}

struct Cost {
  double caller_us = 0, server_us = 0;
  double caller_sched_us = 0, server_sched_us = 0;  // on a CPU, from the scheduler's own clock
};

struct Server {
  pid_t pid = -1;
  int port = 0;
  bool lean = false;
};

// Forked before the caller touches gRPC (a process forked after that has a broken gRPC).
Server Start(const ServerSettings& settings) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Serve(settings, fds[1]);
  }
  ::close(fds[1]);
  Server server{child, 0, settings.lean};
  if (::read(fds[0], &server.port, sizeof server.port) != sizeof server.port) std::abort();
  ::close(fds[0]);
  return server;
}

// The CPU both processes used from its start, per unit of work when read.
class CpuClock {
 public:
  explicit CpuClock(const Server& server)
      : server_(server),
        caller_(SelfCpuMs()),
        served_(ProcessCpuMs(server.pid)),
        caller_sched_(ThreadsCpuMs(::getpid(), "")),
        served_sched_(ThreadsCpuMs(server.pid, "")) {}
  Cost Per(int units) const {
    const double n = std::max(units, 1);
    return {(SelfCpuMs() - caller_) * 1000 / n, (ProcessCpuMs(server_.pid) - served_) * 1000 / n,
            (ThreadsCpuMs(::getpid(), "") - caller_sched_) * 1000 / n,
            (ThreadsCpuMs(server_.pid, "") - served_sched_) * 1000 / n};
  }

 private:
  const Server& server_;
  double caller_, served_, caller_sched_, served_sched_;
};

std::unique_ptr<routesgRPC::iotService::Stub> StubOf(const Server& server) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(64 << 20);
  args.SetMaxReceiveMessageSize(64 << 20);
  if (server.lean) {
    args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  }
  return routesgRPC::iotService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port), grpc::InsecureChannelCredentials(), args));
}

Cost Measure(const Server& server, size_t bytes, int seconds, int per_second) {
  auto stub = StubOf(server);
  routesgRPC::SendMessage m;
  m.set_serviceid("bench");
  m.set_type("data");
  m.set_msg(std::string(bytes, 'x'));
  const auto call = [&] {
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    const grpc::Status st = stub->SendData(&ctx, m, &e);
    if (!st.ok()) std::fprintf(stderr, "a call failed: %s\n", st.error_message().c_str());
    return st.ok();
  };
  for (int i = 0; i < 20; ++i) call();  // connected, warm
  const CpuClock clock(server);
  const auto every = std::chrono::nanoseconds(1'000'000'000LL / per_second);
  auto next = Clock::now();
  int calls = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until; ++calls) {
    if (!call()) break;
    next += every;
    std::this_thread::sleep_until(next);
  }
  return clock.Per(calls);
}

// One message on a stream that is already open (server to caller), at the same pace, to
// set beside a whole call.
Cost MeasureStream(const Server& server, size_t bytes, int seconds, int per_second) {
  auto stub = StubOf(server);
  grpc::ClientContext ctx;
  routesgRPC::Channel ch;
  ch.set_stream(std::to_string(per_second));
  ch.set_serviceid(std::to_string(bytes));
  auto reader = stub->ConnectToServices(&ctx, ch);
  routesgRPC::SendMessage m;
  for (int i = 0; i < 20; ++i)
    if (!reader->Read(&m)) return {};  // connected, warm
  const CpuClock clock(server);
  int messages = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until && reader->Read(&m);)
    ++messages;
  const Cost cost = clock.Per(messages);
  ctx.TryCancel();
  while (reader->Read(&m)) {
  }
  (void)reader->Finish();
  return cost;
}

int Main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int per_second = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  const std::vector<ServerSettings> settings = {
      {"default sync server"},
      {"1 queue, 1-2 pollers", 1, 1, 2},
      {"1 queue, 1 poller", 1, 1, 1},
      {"1 queue, 1-2, lean", 1, 1, 2, true}};
  std::vector<Server> servers;
  for (const auto& s : settings) servers.push_back(Start(s));
  std::printf("SendData to a server that keeps nothing, %d calls/s for %d s; CPU µs per call (caller / server)\n",
              per_second, seconds);
  std::printf("%-14s", "message bytes");
  for (const auto& s : settings) std::printf(" | %-31s", s.name);
  std::printf("\n");
  for (size_t bytes : {size_t{100}, size_t{40'000}, size_t{200'000}}) {
    std::printf("%-14zu", bytes);
    for (const Server& server : servers) {
      const Cost c = Measure(server, bytes, seconds, per_second);
      std::printf(" | %6.1f / %-6.1f (%5.1f / %-5.1f)", c.caller_us, c.server_us, c.caller_sched_us, c.server_sched_us);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  // The buffer's own setting (one queue, 1-2 pollers): a call beside a message on an open stream.
  std::printf("\none message on an open stream (the server writes, the caller reads), same pace, %s\n",
              settings[1].name);
  for (size_t bytes : {size_t{100}, size_t{40'000}, size_t{200'000}}) {
    const Cost c = MeasureStream(servers[1], bytes, seconds, per_second);
    std::printf("%-14zu | %6.1f / %-6.1f (%5.1f / %-5.1f)\n", bytes, c.caller_us, c.server_us, c.caller_sched_us,
                c.server_sched_us);
    std::fflush(stdout);
  }
  for (const Server& server : servers) {
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, nullptr, 0);
  }
  return 0;
}

}  // namespace
}  // namespace varnu::bench

int main(int argc, char** argv) { return varnu::bench::Main(argc, argv); }
