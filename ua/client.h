// The OPC UA client: one secure channel and one session, the services called through
// them, and the recovery that keeps both alive.
//
// When the connection breaks, or the server says it no longer knows the session, the
// client's worker thread reconnects: right away, then every `reconnect_interval`. Each
// attempt opens a new secure channel and activates the existing session on it; when the
// server has lost the session (it restarted, or dropped it), a new session is created and
// the subscriptions are brought back, by TransferSubscriptions where the server still has
// them, else by creating them again with their monitored items and filters. Callers do
// nothing: data changes resume by themselves. While the client is not connected, calls
// fail at once with BadServerNotConnected and the error that broke the connection.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "ua/messages.h"
#include "ua/operation_limits.h"
#include "ua/secure_channel.h"
#include "ua/service_call.h"
#include "ua/session.h"

namespace varnu::ua {

enum class ConnectionState { kClosed, kConnected, kConnecting, kDisconnected, kReconnecting };
std::string_view ToString(ConnectionState state);

struct ClientOptions : SessionOptions {
  std::chrono::milliseconds reconnect_interval = std::chrono::seconds(5);
  uint32_t secure_channel_lifetime_ms = 3'600'000;
  // Publish requests kept at the server: one more than there are subscriptions, at
  // least two (so a response in flight leaves one waiting), at most this.
  size_t max_outstanding_publish = 10;
  TransportLimits limits;
  // Failed reconnection attempts, and every change of state. Both are called on the
  // client's own threads: they must return quickly and not call into the client.
  std::function<void(const Status&)> on_error;
  std::function<void(ConnectionState)> on_state;
  // The session this client holds at the server, whenever that changes: `held` when one is
  // created or activated again (then with its newest nonce), not held once the server no
  // longer keeps it (we closed it, or found it gone). An owner that keeps these where its
  // next run finds them can close what a crash left behind (CloseLeftSessions). Called
  // on the caller's or the client's own threads, outside the client's locks.
  std::function<void(const SessionTokens&, bool held)> on_session;
  // The server's operation limits are read when the session starts (one Read), and every
  // request is split to fit them (ua/operation_limits.h).
  bool read_operation_limits = true;
  // A request size the server refused though it stated a larger limit (or none): from now
  // on requests of `op` carry at most `per_request` operations. Called on the caller's
  // thread, outside the client's locks.
  std::function<void(Operation op, size_t per_request, const Status& refusal)> on_smaller_requests;
};

// What became of a session an earlier client left at the server.
struct LeftSessionOutcome {
  enum class Kind {
    kClosed,       // taken over and closed
    kGone,         // the server no longer had it
    kRefused,      // the server would not hand it over (another identity, a bad signature)
    kUnreachable,  // the server could not be asked: try again later
  };
  Kind kind = Kind::kUnreachable;
  Status why;  // the server's answer, unless closed or gone
};

// The forward references of `reference_type` and its subtypes, to nodes of every class:
// what ReferencedNodes browses, and the same for BrowseMany.
BrowseDescription ForwardReferences(const NodeId& node, const NodeId& reference_type);

class Publisher;
class Subscription;

class Client {
 public:
  // Opens the channel and creates and activates a session; an error means no client.
  static Result<std::unique_ptr<Client>> Connect(const std::string& endpoint_url, ClientOptions options = {});
  // Closes the session. Subscriptions must end before their client.
  ~Client();

  Result<std::vector<DataValue>> Read(const std::vector<ReadValueId>& nodes, double max_age_ms = 0,
                                      TimestampsToReturn timestamps = TimestampsToReturn::kBoth);
  // One status per node written.
  Result<std::vector<StatusCode>> Write(const std::vector<WriteValue>& nodes);
  // Every reference of one node, following continuation points until the server has no
  // more (`max_per_call` 0 lets the server choose how many it returns per call). A node
  // with more than `max_references` is an error ("more than N references"), and the
  // continuation point is given back: a server that never stops cannot fill the memory.
  Result<std::vector<ReferenceDescription>> Browse(const BrowseDescription& node, uint32_t max_per_call = 0,
                                                   size_t max_references = kMaxReferencesPerNode);
  // The nodes `node` refers to forward by `reference_type` or one of its subtypes, of
  // every node class.
  Result<std::vector<ReferenceDescription>> ReferencedNodes(const NodeId& node, const NodeId& reference_type,
                                                            size_t max_references = kMaxReferencesPerNode);
  static constexpr size_t kMaxReferencesPerNode = 100'000;
  // One node's answer in BrowseMany: its references or its error as Browse gives them, or
  // nothing when the request's budget of references ran out before it (ask for it alone).
  using BrowseAnswer = std::optional<Result<std::vector<ReferenceDescription>>>;
  // Browse for many nodes at once, in requests within the server's limits: one Browse,
  // then one BrowseNext for all continuation points of a round. A node the server had no
  // continuation point left for (or whose point it took back) is browsed alone afterwards,
  // a few times while other requests hold them, so that a server with few continuation
  // points still gets many nodes per request: most answers need none. The references held for the whole request stay within `max_held`: the
  // nodes past it are given back and answered with nothing. `calls` counts the requests.
  std::vector<BrowseAnswer> BrowseMany(const std::vector<BrowseDescription>& nodes,
                                       size_t max_references = kMaxReferencesPerNode,
                                       size_t max_held = kMaxReferencesPerNode, size_t* calls = nullptr);
  // Closes the session and the channel and stops recovery; the state becomes Closed.
  // CloseSession waits for its answer up to `timeout` (0: the request time-out). A session
  // whose connection is lost is closed on a new channel when the server can be reached.
  Status Close(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Closes sessions that clients before this one left at the server (their process was
  // killed, the power went), which the server keeps until their timeout: each is taken
  // over on one new channel and closed. `options` must carry the identity they were
  // activated with; a session's server certificate, when it has none, is the endpoint's.
  // One outcome per session, in order.
  static std::vector<LeftSessionOutcome> CloseLeftSessions(const std::string& endpoint_url, const ClientOptions& options,
                                                           const std::vector<SessionTokens>& left);

  // What the server stated when the session started (all 0 when it stated nothing).
  OperationLimits stated_limits() const;
  // The most operations one request of `op` carries now: the stated limit, or the smaller
  // one the server showed; 0 for no limit.
  size_t RequestSize(Operation op) const;

  ConnectionState state() const { return state_.load(); }
  double revised_timeout_ms() const;
  NodeId session_id() const;
  const ClientOptions& options() const { return options_; }

  // Encodes `request` with a fresh header for this session, calls the service and decodes
  // the response. A bad service result is an error; one that says the session is gone
  // also starts the recovery.
  template <class Req, class Resp>
  Status Call(uint32_t request_type, Req& request, uint32_t response_type, Resp& response,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

 private:
  friend class Publisher;
  friend class Subscription;

  explicit Client(std::string endpoint_url, ClientOptions options);
  Result<std::shared_ptr<SecureChannel>> OpenChannel(std::chrono::milliseconds timeout);
  // Takes the session over on `channel` (a new one when null) and closes it.
  Status CloseLostSession(const SessionTokens& lost, std::shared_ptr<SecureChannel> channel,
                          std::chrono::milliseconds limit);
  // The channel to call on and a header for it, or the not-connected error.
  Result<std::shared_ptr<SecureChannel>> Channel(RequestHeader* header, std::chrono::milliseconds timeout);
  // Starts the recovery: the connection (or only the session) is gone.
  void MarkLost(const Status& why);
  void AfterCall(const Status& result, const ResponseHeader& header);
  void SetState(ConnectionState s);
  void Report(const SessionTokens& session, bool held) const;
  // `n` operations in requests that fit: `call(from, count)` sends one request for
  // operations [from, from + count) and gives its results, `status_of` a result's status.
  // A request refused for its size is sent again in halves (see operation_limits.h).
  template <class R, class CallFn, class StatusFn>
  Result<std::vector<R>> InRequestsThatFit(Operation op, size_t n, const CallFn& call, const StatusFn& status_of);
  void Smaller(Operation op, size_t per_request, const Status& refusal);
  // One BrowseMany of nodes that fit in one request; `refused` when the server refused the
  // request for its size.
  std::vector<BrowseAnswer> BrowseOneRequest(std::vector<BrowseDescription> nodes, size_t max_references,
                                             size_t max_held, size_t* calls, bool* refused);
  void Wake();
  void Run();
  void Recover();
  Status Reconnect();
  void RenewIfDue();

  const std::string endpoint_url_;
  const ClientOptions options_;
  std::atomic<ConnectionState> state_{ConnectionState::kClosed};

  mutable std::mutex mu_;  // the fields below
  std::condition_variable cv_;
  std::shared_ptr<SecureChannel> channel_;
  SessionTokens session_;
  bool has_session_ = false;
  bool lost_ = false;
  bool stopping_ = false;
  bool wake_ = false;
  Status lost_reason_;

  std::array<std::atomic<uint32_t>, kOperationKinds> stated_{};
  std::atomic<uint32_t> stated_continuation_points_{0};
  std::array<std::atomic<uint32_t>, kOperationKinds> learned_{};  // 0: nothing learned

  std::unique_ptr<Publisher> publisher_;
  std::thread worker_;
};

// The message of a refusal for a request's size.
bool IsTooManyOperations(const Status& s);

template <class R, class CallFn, class StatusFn>
Result<std::vector<R>> Client::InRequestsThatFit(Operation op, size_t n, const CallFn& call,
                                                 const StatusFn& status_of) {
  std::vector<R> out;
  out.reserve(n);
  for (size_t from = 0; from < n;) {
    size_t per = n - from;
    if (const size_t limit = RequestSize(op); limit > 0) per = std::min(per, limit);
    Result<std::vector<R>> got = call(from, per);
    Status refusal;
    if (!got.ok()) {
      if (IsTooManyOperations(got.status())) refusal = got.status();
    } else if (got->size() != per) {
      refusal = Status::Error("BadUnknownResponse: " + std::to_string(got->size()) + " results for " +
                              std::to_string(per) + " nodes");
    } else if (per > 1 && std::all_of(got->begin(), got->end(), [&](const R& r) {
                 return status_of(r).value() == StatusCode::kBadTooManyOperations;
               })) {
      refusal = Status::Error("BadTooManyOperations in each of " + std::to_string(per) + " results");
    }
    if (!refusal.ok() && per > 1) {
      Smaller(op, per / 2, refusal);
      continue;
    }
    if (!refusal.ok()) return refusal;
    if (!got.ok()) return got.status();
    for (R& r : *got) out.push_back(std::move(r));
    from += per;
  }
  return out;
}

template <class Req, class Resp>
Status Client::Call(uint32_t request_type, Req& request, uint32_t response_type, Resp& response,
                    std::chrono::milliseconds timeout) {
  auto channel = Channel(&request.header, timeout.count() > 0 ? timeout : options_.request_timeout);
  if (!channel.ok()) return channel.status();
  Status s = CallService(**channel, request_type, request, response_type, response, timeout);
  AfterCall(s, response.header);
  return s;
}

}  // namespace varnu::ua
