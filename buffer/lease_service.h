// Leased pulls (routesgRPC.leaseService): the records of a pull stay in the buffer, under
// leases of its stores, until their holder settles them: removed once published, handed
// out again first when not. A holder keeps a HoldLeases stream open while it lives; when
// the stream ends (the holder was killed, or its link broke), every lease it held is put
// back. So a bridge that dies with pulls in flight loses none of them; at worst they are
// published twice.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "buffer/hub.h"
#include "routes.grpc.pb.h"

namespace varnu::buffer {

class LeaseService final : public routesgRPC::leaseService::Service {
 public:
  // `kept_instance`: the instance of the process before, when it kept its memory tier.
  LeaseService(Stores stores, std::string kept_instance);

  grpc::Status HoldLeases(grpc::ServerContext* ctx, const routesgRPC::LeaseHolder* req,
                          grpc::ServerWriter<routesgRPC::LeaseSession>* writer) override;
  grpc::Status LeaseDataDb(grpc::ServerContext* ctx, const routesgRPC::LeaseRequest* req,
                           routesgRPC::LeasedData* resp) override;
  grpc::Status SettleDataDb(grpc::ServerContext* ctx, const routesgRPC::Settlement* req,
                            google::protobuf::Empty* resp) override;

  const std::string& instance() const { return instance_; }

  // A planned stop: hands out no more leases and waits up to `limit` for those out to be
  // settled, so that what the bridge is publishing now is not handed out again (and
  // published twice) after the restart.
  void Drain(std::chrono::milliseconds limit);

 private:
  // A pull's leases, one per store it took from (0: none there).
  struct Lease {
    std::string session;
    uint64_t memory = 0, persistent = 0;
  };
  // Removes the lease (published) or puts its records back; the records put back.
  int64_t Finish(const Lease& lease, bool published);
  // Puts back every lease of `session`, which ended.
  void EndSession(const std::string& session, const std::string& name);

  const Stores stores_;
  const std::string instance_;
  const std::string kept_instance_;
  std::mutex mu_;
  std::condition_variable settled_;           // leases_ shrank
  bool draining_ = false;                     // under mu_
  std::set<std::string> sessions_;            // open HoldLeases streams
  std::map<uint64_t, Lease> leases_;          // by the id handed out
  uint64_t next_id_ = 1;
};

}  // namespace varnu::buffer
