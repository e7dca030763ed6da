/*
 * Keeps a session with a server going over channels that may break, and sends reads, writes and
 * browses through it. Connect opens the first channel and session on the caller's thread and then
 * starts a worker, which renews the channel, steps the publisher and reconnects. A loss ends in
 * MarkLost, whose flag makes Channel() refuse calls until the worker has a working channel again.
 * mu_ guards channel_, session_ and the flags the threads share; it is let go before a request is
 * sent or a callback is run. Close stops the worker first and only then ends the session.
 */
#include "ua/client.h"

#include <algorithm>

#include "common/base/quote.h"
#include "ua/publisher.h"
#include "ua/security_policy.h"

namespace varnu::ua {

std::string_view ToString(ConnectionState state) {
  switch (state) {
    case ConnectionState::kClosed: return "Closed";
    case ConnectionState::kConnected: return "Connected";
    case ConnectionState::kConnecting: return "Connecting";
    case ConnectionState::kDisconnected: return "Disconnected";
    case ConnectionState::kReconnecting: return "Reconnecting";
  }
  return "Unknown";
}

namespace {

// A server may answer a round with no reference and a new continuation point, but not for
// ever.
constexpr int kMaxEmptyBrowseRounds = 16;

// Why a node's browse ended early: continuation points that bring nothing, or more
// references than asked for.
Status BrowseCutShort(int empty_rounds, size_t max_references) {
  if (empty_rounds > kMaxEmptyBrowseRounds)
    return Status::Error("Browse: BadTooManyOperations: continuation points without references");
  return Status::Error("Browse: BadTooManyOperations: more than " + std::to_string(max_references) +
                       " references of one node");
}

// A node browsed alone tries again this often while other requests hold the server's
// continuation points (0.3 s in all).
constexpr int kAloneAttempts = 5;

bool SaysContinuationPointsRanOut(const Status& s) {
  // The check goes by the code's name in the message, so whatever rewords such an error on the way
  // must keep that name; SaysSessionGone and IsTooManyOperations work alike.
  for (uint32_t code : {StatusCode::kBadNoContinuationPoints, StatusCode::kBadContinuationPointInvalid})
    if (s.message().find(StatusCodeName(code)) != std::string::npos) return true;
  return false;
}

// The server's answer that it no longer has the session.
bool SaysSessionGone(const Status& s) {
  for (uint32_t gone : {StatusCode::kBadSessionIdInvalid, StatusCode::kBadSessionClosed})
    if (s.message().find(StatusCodeName(gone)) != std::string::npos) return true;
  return false;
}

}  // namespace

BrowseDescription ForwardReferences(const NodeId& node, const NodeId& reference_type) {
  BrowseDescription d;
  d.node = node;
  d.direction = BrowseDirection::kForward;
  d.reference_type = reference_type;
  d.include_subtypes = true;
  d.node_class_mask = 0;
  return d;
}

// An address's user information is no OPC UA login: it is neither sent nor shown.
Client::Client(std::string endpoint_url, ClientOptions options)
    : endpoint_url_(UrlWithoutUserInfo(endpoint_url)), options_(std::move(options)), publisher_(std::make_unique<Publisher>(*this)) {}

Result<std::unique_ptr<Client>> Client::Connect(const std::string& endpoint_url, ClientOptions options) {
  std::unique_ptr<Client> c(new Client(endpoint_url, std::move(options)));
  c->SetState(ConnectionState::kConnecting);
  auto channel = c->OpenChannel(c->options_.request_timeout);
  if (!channel.ok()) {
    c->SetState(ConnectionState::kClosed);
    return channel.status();
  }
  auto session = OpenSession(**channel, c->endpoint_url_, c->options_);
  if (!session.ok()) {
    (*channel)->Close();
    c->SetState(ConnectionState::kClosed);
    return session.status();
  }
  c->Report(*session, true);
  {
    std::lock_guard lock(c->mu_);
    c->channel_ = std::move(channel).value();
    c->session_ = std::move(session).value();
    c->has_session_ = true;
  }
  c->SetState(ConnectionState::kConnected);
  // The thread borrows the client; Close, which the destructor calls, joins it before the client
  // is gone.
  c->worker_ = std::thread([raw = c.get()] { raw->Run(); });
  if (c->options_.read_operation_limits) {
    // A server that cannot say (old, or the nodes unreadable) states no limit: its refusals
    // still teach the client.
    if (auto values = c->Read(OperationLimitNodes(), 0, TimestampsToReturn::kNeither); values.ok()) {
      const OperationLimits stated = OperationLimitsFrom(*values);
      for (size_t i = 0; i < kOperationKinds; ++i) c->stated_[i] = stated.per_request[i];
      c->stated_continuation_points_ = stated.browse_continuation_points;
    }
  }
  return c;
}

bool IsTooManyOperations(const Status& s) {
  return !s.ok() && s.message().find(StatusCodeName(StatusCode::kBadTooManyOperations)) != std::string::npos;
}

OperationLimits Client::stated_limits() const {
  OperationLimits limits;
  for (size_t i = 0; i < kOperationKinds; ++i) limits.per_request[i] = stated_[i].load();
  limits.browse_continuation_points = stated_continuation_points_.load();
  return limits;
}

// Zero means no limit, so it must not enter the min: stated 1000 and learned 250 give 250, stated
// 0 and learned 250 give 250, stated 1000 and learned 0 give 1000.
size_t Client::RequestSize(Operation op) const {
  const uint32_t stated = stated_[static_cast<size_t>(op)].load();
  const uint32_t learned = learned_[static_cast<size_t>(op)].load();
  if (stated == 0) return learned;
  return learned == 0 ? stated : std::min(stated, learned);
}

void Client::Smaller(Operation op, size_t per_request, const Status& refusal) {
  std::atomic<uint32_t>& learned = learned_[static_cast<size_t>(op)];
  // At least 1, since a stored 0 would read as no limit at all.
  const uint32_t want = static_cast<uint32_t>(std::max<size_t>(1, per_request));
  uint32_t now = learned.load();
  // The learned limit only ever goes down, also when several threads are refused at once. If one
  // thread stores 250 while another wants 500, the second finds now = 250 and leaves the loop
  // without storing.
  while ((now == 0 || want < now) && !learned.compare_exchange_weak(now, want)) {
  }
  // After a successful exchange `now` still holds the old value, so this test is true just for the
  // thread whose limit was stored, and one lowering is told once.
  if ((now == 0 || want < now) && options_.on_smaller_requests) options_.on_smaller_requests(op, want, refusal);
}

Client::~Client() { (void)Close(); }

// Opens a TCP connection and a secure channel on it, but leaves channel_ alone: storing the
// result, or closing it, is up to the caller. `timeout` is passed to the connect and to the
// channel's requests separately, so the whole may take longer.
Result<std::shared_ptr<SecureChannel>> Client::OpenChannel(std::chrono::milliseconds timeout) {
  auto address = ParseEndpointUrl(endpoint_url_);
  if (!address.ok()) return address.status();
  auto stream = ConnectTcp(address->host, address->port, timeout);
  if (!stream.ok()) return stream.status();
  SecureChannelOptions channel_options;
  channel_options.endpoint_url = endpoint_url_;
  channel_options.requested_lifetime_ms = options_.secure_channel_lifetime_ms;
  channel_options.request_timeout = timeout;
  channel_options.limits = options_.limits;
  if (options_.endpoint && options_.endpoint->security_policy_uri != NoSecurity().uri) {
    const EndpointDescription& e = *options_.endpoint;
    const SecurityPolicy* policy = FindSecurityPolicy(e.security_policy_uri);
    if (policy == nullptr) return Status::Error("BadSecurityPolicyRejected: unknown security policy " + e.security_policy_uri);
    auto server = Certificate::FromDer(e.server_certificate);
    if (!server.ok()) return server.status().Wrap("the endpoint's server certificate");
    channel_options.security = std::make_shared<ChannelSecurity>(*policy, e.security_mode, options_.certificate,
                                                                 options_.private_key, std::move(server).value());
  }
  // A channel only reports its own end: once replaced, its breaking is old news.
  auto weak = std::make_shared<std::weak_ptr<SecureChannel>>();
  // The callback has to be in the options before the channel exists, so it looks through a weak
  // pointer that is filled after Open. Until then, and until the caller stores the channel in
  // channel_, a report is dropped. A strong pointer here could let the channel keep itself alive.
  channel_options.on_broken = [this, weak](const Status& why) {
    {
      std::lock_guard lock(mu_);
      if (channel_ == nullptr || channel_ != weak->lock()) return;
    }
    // Called after the lock above is released, since MarkLost takes mu_ itself.
    MarkLost(why);
  };
  auto channel = SecureChannel::Open(std::move(stream).value(), channel_options);
  if (!channel.ok()) return channel.status();
  std::shared_ptr<SecureChannel> shared = std::move(channel).value();
  *weak = shared;
  return shared;
}

Result<std::shared_ptr<SecureChannel>> Client::Channel(RequestHeader* header, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  if (channel_ == nullptr || lost_) {
    if (stopping_ || !has_session_) return Status::Error("BadServerNotConnected: not connected to the server (closed)");
    return Status::Error("BadServerNotConnected: not connected to the server, reconnecting after: " +
                         lost_reason_.message());
  }
  // Made under the same lock that hands out the channel, so the token and the channel belong
  // together. The shared pointer keeps the channel alive for the caller even if the worker
  // replaces it meanwhile.
  if (header) *header = MakeRequestHeader(*channel_, session_.authentication_token, timeout);
  return channel_;
}

void Client::AfterCall(const Status& result, const ResponseHeader& header) {
  if (!result.ok() && IsSessionLost(header.service_result))
    MarkLost(Status::Error("the server lost the session: " + header.service_result.ToString()));
}

void Client::MarkLost(const Status& why) {
  {
    std::lock_guard lock(mu_);
    // The first report wins: later ones neither change lost_reason_ nor repeat the state change.
    // After Close has begun, a loss is no longer news.
    if (stopping_ || lost_) return;
    lost_ = true;
    lost_reason_ = why;
    cv_.notify_all();
  }
  SetState(ConnectionState::kDisconnected);
}

void Client::Wake() {
  std::lock_guard lock(mu_);
  // The flag is needed beside the notification, which would be missed while the worker is busy and
  // not waiting.
  wake_ = true;
  cv_.notify_all();
}

void Client::SetState(ConnectionState s) {
  if (state_.exchange(s) != s && options_.on_state) options_.on_state(s);
}

double Client::revised_timeout_ms() const {
  std::lock_guard lock(mu_);
  return session_.revised_timeout_ms;
}

NodeId Client::session_id() const {
  std::lock_guard lock(mu_);
  return session_.session_id;
}

void Client::RenewIfDue() {
  std::shared_ptr<SecureChannel> channel;
  {
    std::lock_guard lock(mu_);
    if (lost_) return;
    channel = channel_;
  }
  if (channel == nullptr || !channel->RenewalDue()) return;
  if (Status s = channel->Renew(); !s.ok()) MarkLost(s.Wrap("renewing the secure channel"));
}

void Client::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (lost_) {
      lock.unlock();
      Recover();
      lock.lock();
      continue;
    }
    lock.unlock();
    RenewIfDue();
    const auto sleep = publisher_->Step();
    lock.lock();
    // The predicate is checked before sleeping, so a stop, loss or Wake that came during Step,
    // when the lock was free, ends the wait at once. Otherwise the time Step returned decides when
    // the next round runs.
    cv_.wait_for(lock, sleep, [&] { return stopping_ || lost_ || wake_; });
    wake_ = false;
  }
}

void Client::Recover() {
  std::shared_ptr<SecureChannel> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(channel_);
  }
  publisher_->ConnectionLost();
  if (old) old->Close();  // waits for its reader: nothing of it runs after this
  old.reset();
  for (bool first = true;; first = false) {
    {
      std::unique_lock lock(mu_);
      // The first try is made at once, later ones after reconnect_interval. Only Close cuts the
      // wait short: Wake notifies the same condition, but the predicate ignores it.
      if (!first) cv_.wait_for(lock, options_.reconnect_interval, [&] { return stopping_; });
      if (stopping_) return;
    }
    SetState(ConnectionState::kReconnecting);
    const Status s = Reconnect();
    if (s.ok()) {
      SetState(ConnectionState::kConnected);
      return;
    }
    if (options_.on_error) options_.on_error(s.Wrap("reconnecting to " + RedactUrl(endpoint_url_)));
  }
}

// Tries a new channel, then the old session on it, and, if the server turns that down, a new
// session. channel_ and session_ change only once both are there. After a failure lost_ is set on
// return, which keeps Recover trying until the client is closed.
Status Client::Reconnect() {
  auto opened = OpenChannel(options_.request_timeout);
  if (!opened.ok()) return opened.status();
  std::shared_ptr<SecureChannel> channel = std::move(opened).value();
  SessionTokens session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  // The server may still have the session: activating it on the new channel keeps its
  // subscriptions, and their notifications queued meanwhile.
  bool new_session = false;
  if (Status kept = ActivateSession(*channel, session, options_); !kept.ok()) {
    // If the channel itself broke, the failed activation says nothing about the session: session_
    // is kept and the next try starts with it again.
    if (!channel->broken().ok()) {
      channel->Close();
      return kept;
    }
    auto created = OpenSession(*channel, endpoint_url_, options_);
    if (!created.ok()) {
      channel->Close();
      return created.status();
    }
    // Only a session the server said it has lost is forgotten: any other may still hold a
    // place there, for the owner's next run to close.
    if (SaysSessionGone(kept)) Report(session, false);
    session = std::move(created).value();
    new_session = true;
  }
  Report(session, true);
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    // Read under the same lock that Close sets it under, so either Close finds the new channel and
    // session, or this call sees the stop and cleans up.
    stopping = stopping_;
    if (!stopping) {
      channel_ = channel;
      session_ = session;
      lost_ = false;
    }
  }
  // A session that was merely reactivated is left open here: it is the one in session_, and Close
  // deals with it once the worker is joined.
  if (stopping) {
    // Close() takes the session it knew; one made here would be left behind.
    if (new_session && CloseSession(*channel, session, /*delete_subscriptions=*/true, options_.request_timeout).ok())
      Report(session, false);
    channel->Close();  // never under mu_: its reader may be waiting for it
    return Status::Error("BadServerNotConnected: the client is closing");
  }
  // lost_ is already false here, since Channel() refuses calls while it is set.
  Status restored = publisher_->Restore(new_session);
  // A break before channel_ was stored was dropped by on_broken, so the channel is asked directly.
  if (restored.ok() && channel->broken().ok()) return Status::Ok();
  {
    std::lock_guard lock(mu_);
    channel_.reset();
    lost_ = true;
  }
  publisher_->ConnectionLost();
  channel->Close();
  return restored.ok() ? channel->broken() : restored;
}

// A second call returns at once with Ok, even while the first is still at work. The call must not
// come from a callback the worker runs, such as on_error, as the worker would then join itself.
Status Client::Close(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Status::Ok();
    stopping_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::shared_ptr<SecureChannel> channel;
  SessionTokens session;
  bool lost = false;
  {
    std::lock_guard lock(mu_);
    channel = std::move(channel_);
    session = session_;
    lost = lost_;
  }
  // Zero or less means the request timeout, and a longer one is cut to it: with 5 s per request, 2
  // s stays 2 s, while 0 and 10 s both become 5 s.
  const auto limit = timeout.count() > 0 ? std::min(timeout, options_.request_timeout) : options_.request_timeout;
  Status result;
  if (channel != nullptr && !lost) {
    result = CloseSession(*channel, session, /*delete_subscriptions=*/true, limit);
  } else if (!session.authentication_token.IsNull()) {
    result = CloseLostSession(session, channel != nullptr && channel->broken().ok() ? channel : nullptr, limit);
  }
  // On failure the owner is not told that the session ended, so it can keep the tokens and pass
  // them to CloseLeftSessions later.
  if (result.ok() && !session.authentication_token.IsNull()) Report(session, false);
  if (channel != nullptr) channel->Close();
  SetState(ConnectionState::kClosed);
  return result;
}

// A session whose connection broke holds its place in the server's session table until its
// timeout (20 minutes as we ask), and a PLC has room for a few dozen: an owner that replaces
// a client on a flapping link would fill it. If the server can be reached, the session is
// taken over on a new channel, which is the only one it may be closed on, and closed.
Status Client::CloseLostSession(const SessionTokens& lost, std::shared_ptr<SecureChannel> channel,
                                std::chrono::milliseconds limit) {
  // Set only when the channel is opened here, as a channel that was passed in is left for Close to
  // close.
  std::shared_ptr<SecureChannel> opened;
  if (channel == nullptr) {
    auto fresh = OpenChannel(limit);
    if (!fresh.ok()) return fresh.status().Wrap("closing the session after a lost connection");
    channel = opened = std::move(fresh).value();
  }
  SessionTokens session = lost;
  SessionOptions options = options_;
  options.request_timeout = limit;
  Status result = ActivateSession(*channel, session, options);
  if (result.ok()) {
    result = CloseSession(*channel, session, /*delete_subscriptions=*/true, limit);
  } else if (SaysSessionGone(result)) {
    result = Status::Ok();  // a server that has ended the session leaves nothing to close
  }
  if (opened != nullptr) opened->Close();
  return result.Wrap("closing the session after a lost connection");
}

std::vector<LeftSessionOutcome> Client::CloseLeftSessions(const std::string& endpoint_url, const ClientOptions& options,
                                                          const std::vector<SessionTokens>& left) {
  using Kind = LeftSessionOutcome::Kind;
  std::vector<LeftSessionOutcome> outcomes(left.size());
  if (left.empty()) return outcomes;
  ClientOptions quiet = options;
  quiet.on_session = nullptr;
  quiet.on_state = nullptr;
  // This client only lends its OpenChannel: it gets no worker and no session of its own. A break
  // of the channel is seen through broken() and not on_broken, since channel_ stays empty.
  Client client(endpoint_url, std::move(quiet));
  auto opened = client.OpenChannel(client.options_.request_timeout);
  if (!opened.ok()) {
    for (LeftSessionOutcome& o : outcomes) o.why = opened.status();
    return outcomes;
  }
  SecureChannel& channel = **opened;
  Status unanswered;  // once the server stops answering, the rest wait for a later try
  for (size_t i = 0; i < left.size(); ++i) {
    LeftSessionOutcome& o = outcomes[i];
    // The first sign of silence is kept and handed to the sessions after it: if the second of five
    // times out, the last three get its reason without a request, instead of each waiting out its
    // own timeout.
    if (Status broken = channel.broken(); !broken.ok() && unanswered.ok()) unanswered = broken;
    if (!unanswered.ok()) {
      o.why = unanswered;
      continue;
    }
    SessionTokens session = left[i];
    if (session.server_certificate.empty() && client.options_.endpoint)
      session.server_certificate = client.options_.endpoint->server_certificate;
    Status s = ActivateSession(channel, session, client.options_);
    if (s.ok()) s = CloseSession(channel, session, /*delete_subscriptions=*/true, client.options_.request_timeout);
    if (s.ok()) {
      o.kind = Kind::kClosed;
    } else if (SaysSessionGone(s)) {
      o.kind = Kind::kGone;
    } else {
      // An answer that never came (the link stalled) says nothing about the session.
      const bool answered =
          channel.broken().ok() && s.message().find(StatusCodeName(StatusCode::kBadTimeout)) == std::string::npos;
      // Refused means that the server answered with some other error; after a broken channel or
      // BadTimeout the session may still be there.
      o.kind = answered ? Kind::kRefused : Kind::kUnreachable;
      o.why = s;
      if (!answered) unanswered = s;
    }
  }
  channel.Close();
  return outcomes;
}

void Client::Report(const SessionTokens& session, bool held) const {
  if (options_.on_session) options_.on_session(session, held);
}

Result<std::vector<DataValue>> Client::Read(const std::vector<ReadValueId>& nodes, double max_age_ms,
                                            TimestampsToReturn timestamps) {
  auto read = InRequestsThatFit<DataValue>(
      Operation::kRead, nodes.size(),
      [&](size_t from, size_t count) -> Result<std::vector<DataValue>> {
        // Each request covers one slice of the nodes: from 100 and count 50 send nodes 100 to 149.
        // The request only views the caller's vector, which outlives the call.
        ReadRequest req;
        req.max_age_ms = max_age_ms;
        req.timestamps = timestamps;
        req.nodes = std::span(nodes).subspan(from, count);
        ReadResponse resp;
        if (Status s = Call(encoding_id::kReadRequest, req, encoding_id::kReadResponse, resp); !s.ok()) return s;
        return std::move(resp.results);
      },
      [](const DataValue& v) { return v.status.value_or(StatusCode()); });
  if (!read.ok()) return read.status().Wrap("Read");
  return read;
}

Result<std::vector<StatusCode>> Client::Write(const std::vector<WriteValue>& nodes) {
  auto written = InRequestsThatFit<StatusCode>(
      Operation::kWrite, nodes.size(),
      [&](size_t from, size_t count) -> Result<std::vector<StatusCode>> {
        WriteRequest req;
        req.nodes = std::span(nodes).subspan(from, count);
        WriteResponse resp;
        if (Status s = Call(encoding_id::kWriteRequest, req, encoding_id::kWriteResponse, resp); !s.ok()) return s;
        return std::move(resp.results);
      },
      [](StatusCode c) { return c; });
  if (!written.ok()) return written.status().Wrap("Write");
  return written;
}

// Gathers the references of one node over as many BrowseNext calls as its continuation points and
// the limits allow. The caller gets the whole list or an error, not a part of it.
Result<std::vector<ReferenceDescription>> Client::Browse(const BrowseDescription& node, uint32_t max_per_call,
                                                         size_t max_references) {
  BrowseRequest req;
  req.max_references_per_node = max_per_call;
  req.nodes = {node};
  BrowseResponse resp;
  if (Status s = Call(encoding_id::kBrowseRequest, req, encoding_id::kBrowseResponse, resp); !s.ok()) return s.Wrap("Browse");
  std::vector<ReferenceDescription> out;
  for (int empty_rounds = 0;;) {
    if (resp.results.size() != 1) return Status::Error("Browse: BadUnknownResponse: expected one result");
    BrowseResult& r = resp.results[0];
    if (r.status.IsBad()) return Status::Error("Browse: " + r.status.ToString());
    empty_rounds = r.references.empty() ? empty_rounds + 1 : 0;
    // Tested before the references are taken over, so `out` does not outgrow the limit: with
    // max_references 1000, 900 held and 200 more end the browse, 100 more do not.
    if (out.size() + r.references.size() > max_references ||
        (empty_rounds > kMaxEmptyBrowseRounds && !r.continuation_point.empty())) {
      if (!r.continuation_point.empty()) {
        // Given back, so that the server does not keep it for a browse that has ended.
        BrowseNextRequest release;
        release.continuation_points = {r.continuation_point};
        release.release = true;
        BrowseResponse ignored;
        (void)Call(encoding_id::kBrowseNextRequest, release, encoding_id::kBrowseNextResponse, ignored);
      }
      return BrowseCutShort(empty_rounds, max_references);
    }
    for (auto& ref : r.references) out.push_back(std::move(ref));
    if (r.continuation_point.empty()) return out;
    BrowseNextRequest next;
    // Copied, not referred to: `r` lies inside `resp`, which is replaced below before the call.
    next.continuation_points = {r.continuation_point};
    next.release = false;
    resp = BrowseResponse();
    if (Status s = Call(encoding_id::kBrowseNextRequest, next, encoding_id::kBrowseNextResponse, resp); !s.ok())
      return s.Wrap("BrowseNext");
  }
}

// Answers come in the order of `nodes`. One without a value means that its references did not fit
// into max_held, which is no error of the node. `calls`, when given, is added to and not reset.
std::vector<Client::BrowseAnswer> Client::BrowseMany(const std::vector<BrowseDescription>& nodes,
                                                    size_t max_references, size_t max_held, size_t* calls) {
  size_t own_calls = 0;
  size_t& sent = calls != nullptr ? *calls : own_calls;
  std::vector<BrowseAnswer> out;
  out.reserve(nodes.size());
  size_t held = 0;
  for (size_t from = 0; from < nodes.size();) {
    size_t per = nodes.size() - from;
    if (const size_t limit = RequestSize(Operation::kBrowse); limit > 0) per = std::min(per, limit);
    bool refused = false;
    // Each request may hold only what the earlier ones left of max_held; the min keeps the
    // subtraction from wrapping round.
    std::vector<BrowseAnswer> got = BrowseOneRequest({nodes.begin() + from, nodes.begin() + from + per}, max_references, max_held - std::min(held, max_held), &sent, &refused);
    if (refused && per > 1) {
      // The same nodes are sent again in smaller requests, as `from` has not moved: 100 nodes
      // refused are tried as 50, then 25. A single refused node is not retried; its error becomes
      // its answer.
      Smaller(Operation::kBrowse, per / 2, Status::Error("Browse: BadTooManyOperations for " + std::to_string(per) + " nodes"));
      continue;
    }
    for (BrowseAnswer& a : got) {
      if (a && a->ok()) held += (*a)->size();
      out.push_back(std::move(a));
    }
    from += per;
  }
  return out;
}

// Sends all nodes in one Browse and follows their continuation points together, with one
// BrowseNext per round for the nodes still open. `refused` asks BrowseMany for a smaller request.
std::vector<Client::BrowseAnswer> Client::BrowseOneRequest(std::vector<BrowseDescription> descriptions,
                                                       size_t max_references, size_t max_held, size_t* calls,
                                                       bool* refused) {
  size_t& sent = *calls;
  *refused = false;
  std::vector<BrowseAnswer> out(descriptions.size(), std::vector<ReferenceDescription>());
  if (descriptions.empty()) return out;
  BrowseRequest req;
  req.nodes = std::move(descriptions);
  const std::vector<BrowseDescription>& nodes = req.nodes;
  BrowseResponse resp;
  ++sent;
  if (Status s = Call(encoding_id::kBrowseRequest, req, encoding_id::kBrowseResponse, resp); !s.ok()) {
    *refused = IsTooManyOperations(s);
    for (auto& r : out) r = s.Wrap("Browse");
    return out;
  }
  // A server that takes fewer nodes than it was sent says so in every result, or answers
  // for some other number of nodes.
  if (resp.results.size() != nodes.size() ||
      (nodes.size() > 1 && std::all_of(resp.results.begin(), resp.results.end(), [](const BrowseResult& r) {
         return r.status.value() == StatusCode::kBadTooManyOperations;
       }))) {
    *refused = true;
    const Status bad = Status::Error("Browse: BadUnknownResponse: " + std::to_string(resp.results.size()) +
                                     " results for " + std::to_string(nodes.size()) + " nodes");
    for (auto& r : out) r = bad;
    if (resp.results.size() == nodes.size()) {
      for (size_t i = 0; i < nodes.size(); ++i) out[i] = Status::Error("Browse: " + resp.results[i].status.ToString());
    }
    return out;
  }
  std::vector<int> empty_rounds(nodes.size(), 0);
  std::vector<size_t> alone;                  // no continuation point was left for them
  std::vector<size_t> pending(nodes.size());  // which node each result answers
  // Results are matched to nodes by position alone. If nodes 1 and 3 of four have continuation
  // points, pending becomes {1, 3}, and result 0 of the next response belongs to node 1.
  for (size_t i = 0; i < nodes.size(); ++i) pending[i] = i;
  size_t held = 0;
  std::vector<std::string> release;
  for (bool first = true; !pending.empty(); first = false) {
    if (resp.results.size() != pending.size()) {
      const Status bad = Status::Error(std::string(first ? "Browse" : "BrowseNext") +
                                       ": BadUnknownResponse: " + std::to_string(resp.results.size()) +
                                       " results for " + std::to_string(pending.size()) + " nodes");
      for (size_t i : pending) out[i] = bad;
      return out;
    }
    std::vector<size_t> next;
    std::vector<std::string> points;
    for (size_t k = 0; k < pending.size(); ++k) {
      const size_t i = pending[k];
      BrowseResult& r = resp.results[k];
      // No continuation point left for it (others hold them), or the one it had was taken
      // back for another request: it is browsed again on its own.
      if (r.status.value() == StatusCode::kBadNoContinuationPoints ||
          (!first && r.status.value() == StatusCode::kBadContinuationPointInvalid)) {
        if (out[i] && out[i]->ok()) {
          // The new browse starts from the beginning, so what was gathered is dropped and no
          // longer counted; otherwise these references would be counted twice.
          held -= (*out[i])->size();
          (*out[i])->clear();
        }
        alone.push_back(i);
        continue;
      }
      if (r.status.IsBad()) {
        out[i] = Status::Error("Browse: " + r.status.ToString());
        continue;
      }
      empty_rounds[i] = r.references.empty() ? empty_rounds[i] + 1 : 0;
      std::vector<ReferenceDescription>& got = **out[i];
      const bool over_node = got.size() + r.references.size() > max_references ||
                             (empty_rounds[i] > kMaxEmptyBrowseRounds && !r.continuation_point.empty());
      // `held` covers all nodes of this request: with max_held 10000 and 9900 held, a round of 200
      // is too much. The node gives up its earlier references too, which makes room for others.
      const bool over_request = held + r.references.size() > max_held;
      if (over_node || over_request) {
        if (!r.continuation_point.empty()) release.push_back(std::move(r.continuation_point));
        held -= got.size();
        if (over_node) {
          out[i] = BrowseCutShort(empty_rounds[i], max_references);
        } else {
          // No value, rather than an error: the node can be browsed again where there is more
          // room.
          out[i].reset();
        }
        continue;
      }
      held += r.references.size();
      for (auto& ref : r.references) got.push_back(std::move(ref));
      if (r.continuation_point.empty()) continue;
      // next and points grow together, so that the order of the points sent is the order of the
      // nodes answered.
      next.push_back(i);
      points.push_back(std::move(r.continuation_point));
    }
    if (!release.empty()) {
      // Given back, so that the server does not keep them for browses that have ended.
      BrowseNextRequest give_back;
      give_back.continuation_points = std::move(release);
      give_back.release = true;
      BrowseResponse ignored;
      ++sent;
      (void)Call(encoding_id::kBrowseNextRequest, give_back, encoding_id::kBrowseNextResponse, ignored);
      release.clear();
    }
    pending = std::move(next);
    if (pending.empty()) break;
    BrowseNextRequest more;
    more.continuation_points = std::move(points);
    more.release = false;
    resp = BrowseResponse();
    ++sent;
    if (Status s = Call(encoding_id::kBrowseNextRequest, more, encoding_id::kBrowseNextResponse, resp); !s.ok()) {
      for (size_t i : pending) out[i] = s.Wrap("BrowseNext");
      return out;
    }
  }
  for (size_t i : alone) {
    Result<std::vector<ReferenceDescription>> got = std::vector<ReferenceDescription>();
    for (int attempt = 0;; ++attempt) {
      ++sent;
      got = Browse(nodes[i], 0, max_references);
      // Six browses at most, with waits of 10, 20, 40, 80 and 160 ms between them, 310 ms in all.
      // Any other error ends the loop at once and becomes the answer.
      if (got.ok() || attempt == kAloneAttempts || !SaysContinuationPointsRanOut(got.status())) break;
      // Requests in flight beside this one hold the server's continuation points for now.
      std::this_thread::sleep_for(std::chrono::milliseconds(10) * (1 << attempt));
    }
    if (got.ok() && held + got->size() > max_held) {
      out[i].reset();
      continue;
    }
    if (got.ok()) held += got->size();
    out[i] = std::move(got);
  }
  return out;
}

Result<std::vector<ReferenceDescription>> Client::ReferencedNodes(const NodeId& node, const NodeId& reference_type,
                                                                  size_t max_references) {
  return Browse(ForwardReferences(node, reference_type), 0, max_references);
}

}  // namespace varnu::ua
