/*
 * One thread keeps a HoldLeases stream open and stores the first message of each stream as the
 * current session. When the stream ends the session is cleared, and a new stream is tried after a
 * second. Current and Await hand out copies taken under mu_, and changed_ wakes both those waiting
 * for a session and the thread's own pause.
 */
#include "amqp/lease_holder.h"

#include "common/log/logger.h"

namespace varnu::amqp {

using log::Log;

// thread_ is declared last, so the mutex, stub and flags that Run uses exist before it starts.
LeaseHolder::LeaseHolder(std::shared_ptr<grpc::Channel> channel, std::string name)
    : name_(std::move(name)), stub_(routesgRPC::leaseService::NewStub(channel)), thread_([this] { Run(); }) {}

LeaseHolder::~LeaseHolder() {
  {
    // Under one lock, either Run sees stop_ before it stores a context, or the stored one is
    // cancelled here; a blocked Read therefore cannot hold up the join.
    std::lock_guard lock(mu_);
    stop_ = true;
    if (ctx_) ctx_->TryCancel();
  }
  changed_.notify_all();
  thread_.join();
}

LeaseSessionInfo LeaseHolder::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// The session is still empty when the time runs out or the holder is stopping.
LeaseSessionInfo LeaseHolder::Await(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return !current_.session.empty() || stop_; });
  return current_;
}

void LeaseHolder::Run() {
  bool said_lost = false;
  for (;;) {
    auto ctx = std::make_shared<grpc::ClientContext>();
    // Waits for a buffer that is down or starting, instead of failing at once.
    ctx->set_wait_for_ready(true);
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      ctx_ = ctx;
    }
    routesgRPC::LeaseHolder req;
    req.set_name(name_);
    std::unique_ptr<grpc::ClientReader<routesgRPC::LeaseSession>> reader = stub_->HoldLeases(ctx.get(), req);
    routesgRPC::LeaseSession hello;
    if (reader->Read(&hello)) {
      {
        std::lock_guard lock(mu_);
        current_ = {hello.session(), hello.instance(), hello.kept_instance()};
      }
      changed_.notify_all();
      Log().Infof("Lease session with the buffer open");
      said_lost = false;
      routesgRPC::LeaseSession more;
      // Later messages are discarded; Read just blocks until the stream ends.
      while (reader->Read(&more)) {
      }
    }
    const grpc::Status s = reader->Finish();
    {
      std::lock_guard lock(mu_);
      current_ = {};
      ctx_.reset();
      if (stop_) return;
    }
    changed_.notify_all();
    // One warning for each outage: the flag is cleared only when a session opens.
    if (!said_lost) {
      Log().Warnf("Lease session with the buffer ended ({}); pulls wait for a new one", s.error_message());
      said_lost = true;
    }
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
    if (stop_) return;
  }
}

}  // namespace varnu::amqp
