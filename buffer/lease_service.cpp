/*
 * Hands out records from the memory and persistent stores under leases, and removes or puts them
 * back once their fate is known. A holder opens HoldLeases first and gets a session name, which
 * LeaseDataDb and SettleDataDb then check. A pull's store leases are kept in leases_ under one id
 * until SettleDataDb, or the end of the stream, takes the entry out and passes it to Finish. mu_
 * guards the sessions, the leases and the draining flag, but is not held during store calls, so a
 * slow store does not block the other calls.
 */
#include "buffer/lease_service.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/log/logger.h"
#include "common/payload/codec.h"

namespace varnu::buffer {
namespace {

using log::Log;

// How often the holder's stream looks whether the holder has gone: its leases are handed
// out again at most this late. Every look wakes a thread, which an idle buffer pays for.
constexpr auto kPoll = std::chrono::milliseconds(250);

// Turns 12 bytes into 24 hex digits, two per byte with a leading zero kept: 0x0a becomes "0a".
std::string RandomName() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Unique within this process and unlikely to repeat across starts.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%011llx", static_cast<unsigned long long>(now));
  }
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace

// The instance name is drawn once here, so every session of this process reports the same one.
LeaseService::LeaseService(Stores stores, std::string kept_instance)
    : stores_(stores), instance_(RandomName()), kept_instance_(std::move(kept_instance)) {}

grpc::Status LeaseService::HoldLeases(grpc::ServerContext* ctx, const routesgRPC::LeaseHolder* req,
                                      grpc::ServerWriter<routesgRPC::LeaseSession>* writer) {
  const std::string session = RandomName();
  {
    // Registered before the name is sent, so a holder that pulls as soon as it reads the greeting
    // is already known.
    std::lock_guard lock(mu_);
    sessions_.insert(session);
  }
  Log().Infof("Lease holder connected: {}", req->name());
  routesgRPC::LeaseSession hello;
  hello.set_session(session);
  hello.set_instance(instance_);
  hello.set_kept_instance(kept_instance_);
  // The call stays here for the life of the stream; a failed write skips the wait and ends the
  // session at once.
  if (writer->Write(hello)) {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(kPoll);
  }
  EndSession(session, req->name());
  return grpc::Status::OK;
}

void LeaseService::EndSession(const std::string& session, const std::string& name) {
  std::vector<Lease> ended;
  {
    // Session and leases go under one lock: a pull still reading the stores either registered its
    // lease before this, and is collected here, or finds the session gone and puts its records
    // back itself.
    std::lock_guard lock(mu_);
    sessions_.erase(session);
    for (auto it = leases_.begin(); it != leases_.end();) {
      if (it->second.session == session) {
        ended.push_back(it->second);
        it = leases_.erase(it);
      } else {
        ++it;
      }
    }
  }
  int64_t returned = 0;
  for (const Lease& l : ended) returned += Finish(l, false);
  settled_.notify_all();
  if (returned > 0)
    Log().Infof("Lease holder disconnected: {}; {} readings it had not confirmed are handed out again", name, returned);
  else
    Log().Infof("Lease holder disconnected: {}", name);
}

grpc::Status LeaseService::LeaseDataDb(grpc::ServerContext*, const routesgRPC::LeaseRequest* req,
                                       routesgRPC::LeasedData* resp) {
  {
    std::lock_guard lock(mu_);
    if (draining_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the buffer is stopping");
    if (!sessions_.count(req->session()))
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "no HoldLeases stream with this session (it ended, or the buffer started again)");
  }
  const int64_t amount = req->amount();
  // Both store ids start at 0, which Finish skips, so a store that fails or is not asked needs no
  // clean-up.
  Lease lease{req->session(), 0, 0};
  std::string yaml;
  int64_t count = 0, from_memory = 0;
  if (stores_.memory) {
    auto got = stores_.memory->LeaseYaml(amount, payload::kMaxPullBytes);
    if (got.ok()) {
      lease.memory = got->id;
      yaml = std::move(got->taken.yaml);
      count = from_memory = got->taken.count;
    } else {
      Log().Errorf("Error getting data from the memory buffer: {}", got.status().message());
    }
  }
  // The persistent store only fills what the memory store left open: with 1000 asked for and 300
  // found in memory, it is asked for 700, within the bytes that remain.
  if (count < amount && yaml.size() < payload::kMaxPullBytes) {
    auto got = stores_.persistent->LeaseYaml(amount - count, payload::kMaxPullBytes - yaml.size());
    if (got.ok()) {
      lease.persistent = got->id;
      // Both are block sequences: together, one sequence in order. A pull of megabytes is
      // not copied when it is all from one store.
      if (yaml.empty()) yaml = std::move(got->taken.yaml);
      else yaml += got->taken.yaml;
      count += got->taken.count;
    } else {
      Log().Errorf("Error getting data from the persistent buffer: {}", got.status().message());
    }
  }
  // An empty pull registers nothing, and the answer keeps its default lease id 0, which is never
  // given to a real lease.
  if (count == 0) return grpc::Status::OK;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // The holder's stream may have ended while the stores were read.
    if (sessions_.count(req->session())) {
      id = next_id_++;
      leases_.emplace(id, lease);
    }
  }
  // Ids start at 1, so 0 here means the session ended meanwhile. EndSession could not see this
  // lease, so it is put back here.
  if (id == 0) {
    Finish(lease, false);
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the HoldLeases stream of this session ended");
  }
  resp->set_lease(id);
  resp->set_msg(std::move(yaml));
  resp->set_count(count);
  resp->set_memory_count(from_memory);
  return grpc::Status::OK;
}

grpc::Status LeaseService::SettleDataDb(grpc::ServerContext*, const routesgRPC::Settlement* req,
                                        google::protobuf::Empty*) {
  Lease lease;
  {
    std::lock_guard lock(mu_);
    auto it = leases_.find(req->lease());
    // A lease can be settled only by its own session and only once: the entry is erased under the
    // lock, so a second settlement gets NOT_FOUND.
    if (it == leases_.end() || it->second.session != req->session())
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "no lease " + std::to_string(req->lease()) +
                              " in this session: its records were handed out again (the session ended, or the "
                              "buffer started again)");
    lease = it->second;
    leases_.erase(it);
  }
  Finish(lease, req->published());
  settled_.notify_all();
  return grpc::Status::OK;
}

void LeaseService::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Set under the same lock as the check in LeaseDataDb, so pulls that arrive later are refused.
  draining_ = true;
  if (leases_.empty()) return;
  const size_t out = leases_.size();
  // The wait releases mu_, which lets settlements and ending sessions take entries out and wake
  // it.
  if (!settled_.wait_for(lock, limit, [&] { return leases_.empty(); }))
    Log().Warnf("Stopping with {} of {} pulls not settled by their holders; their readings are handed out again",
                leases_.size(), out);
}

// Callers take the lease out of leases_ first, or never entered it, so each lease gets here once.
int64_t LeaseService::Finish(const Lease& lease, bool published) {
  int64_t returned = 0;
  for (auto [store, id] : {std::pair(stores_.memory, lease.memory), std::pair(stores_.persistent, lease.persistent)}) {
    if (!store || id == 0) continue;
    if (published) {
      if (auto settled = store->Settle(id); !settled.ok())
        Log().Errorf("Error removing published readings from the {}: {}", store->name(), settled.status().message());
      continue;
    }
    // A failed return adds nothing to the count, so the number EndSession logs covers only records
    // really put back.
    auto back = store->Return(id);
    if (!back.ok()) {
      // The lease stays in the store, which puts it back when it opens next.
      Log().Errorf("Error handing readings of the {} out again: {}", store->name(), back.status().message());
    } else if (*back > 0) {
      returned += *back;
    }
  }
  return returned;
}

}  // namespace varnu::buffer
