/*
 * Turns whole request bodies into numbered, sealed chunks and matches the chunks that come back to
 * whoever asked. Open does the handshake on the calling thread and then starts ReaderLoop, the
 * sole reader from that point. Exchange and Start enter a Pending under a fresh request id before
 * sending; Complete or FailAll takes it out again and either wakes the waiting caller or runs its
 * callback. mu_ guards that shared state and send_mu_ guards outgoing order; where both are
 * needed, send_mu_ is taken first. GetEndpoints runs the whole life of a channel for one query.
 */
#include "ua/secure_channel.h"

#include "common/base/quote.h"

namespace varnu::ua {
namespace {

DateTime Now() {
  return DateTime::FromUnixMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

Result<std::unique_ptr<SecureChannel>> SecureChannel::Open(std::unique_ptr<Stream> stream,
                                                            const SecureChannelOptions& options) {
  // Each early return below destroys this half-open channel, whose destructor runs Close. Since
  // open_ is still false then, no close message is sent, and there is no reader to join.
  std::unique_ptr<SecureChannel> ch(new SecureChannel(std::move(stream), options));
  if (Status s = ch->security_->Check(); !s.ok()) return s;
  if (Status s = ch->transport_.Hello(options.endpoint_url, options.limits); !s.ok()) return s;
  // The first OpenSecureChannel runs before the reader exists: nothing else is in flight.
  uint32_t request_id = 0;
  {
    std::lock_guard lock(ch->mu_);
    request_id = ++ch->request_id_;
  }
  if (Status s = ch->SendOpen(ch->OpenRequestBody(false), request_id); !s.ok()) return s;
  auto reply = ch->transport_.ReadChunk();
  if (!reply.ok()) return reply.status();
  if (reply->type != "OPN") return Status::Error("BadTcpMessageTypeInvalid: expected OPN, got " + reply->type);
  if (reply->kind != 'F') return Status::Error("BadTcpMessageTypeInvalid: OpenSecureChannel response in chunks");
  auto opened = ch->security_->OpenAsymmetric(*reply);
  if (!opened.ok()) return opened.status();
  Decoder d(opened->plain);
  uint32_t seq = 0, rid = 0;
  if (!d.UInt32(seq) || !d.UInt32(rid)) return d.status();
  if (rid != request_id) return Status::Error("BadUnknownResponse: OpenSecureChannel answered another request");
  // The server chooses where its numbering starts, so the first value is taken as it comes. If it
  // is 51, ReaderLoop expects 52 next.
  ch->last_received_sequence_ = seq;
  if (Status s = ch->ApplyOpenResponse(std::string_view(opened->plain).substr(d.position())); !s.ok()) return s;
  // From now on reads wait for as long as the connection lives; callers time out instead.
  ch->transport_.SetReadTimeout(std::chrono::milliseconds(0));
  // Set before the thread exists, so no lock is needed and the reader already sees an open channel
  // if its first read fails.
  ch->open_ = true;
  // The thread borrows the channel through a plain pointer. Close joins it, so the object outlives
  // the loop.
  ch->reader_ = std::thread([raw = ch.get()] { raw->ReaderLoop(); });
  return ch;
}

SecureChannel::~SecureChannel() { Close(); }

size_t SecureChannel::buffered_bytes() const {
  std::lock_guard lock(mu_);
  return partial_bytes_;
}

// The caller holds mu_. The total is lowered before the entry goes, which keeps partial_bytes_
// equal to the summed sizes in partial_. An id without chunks is ignored, so callers need not
// check first.
void SecureChannel::DropPartialLocked(uint32_t request_id) {
  auto it = partial_.find(request_id);
  if (it == partial_.end()) return;
  partial_bytes_ -= it->second.size();
  partial_.erase(it);
}

uint32_t SecureChannel::NextRequestHandle() {
  std::lock_guard lock(mu_);
  return ++request_handle_;
}

ChannelSecurityToken SecureChannel::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

Status SecureChannel::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

// Used for the first token and for renewals. It takes mu_ through NextRequestHandle, so it must be
// called without that lock. The nonce made here belongs to the key derivation that
// ApplyOpenResponse starts once the server's nonce is known.
std::string SecureChannel::OpenRequestBody(bool renew) {
  OpenSecureChannelRequest req;
  req.header.timestamp = Now();
  req.header.request_handle = NextRequestHandle();
  req.renew = renew;
  req.mode = security_->secured() ? security_->mode() : MessageSecurityMode::kNone;
  req.client_nonce = security_->NewLocalNonce();
  req.requested_lifetime_ms = options_.requested_lifetime_ms;
  std::string body;
  Encoder e(body);
  e.NodeId(NodeId::Numeric(0, encoding_id::kOpenSecureChannelRequest));
  req.Encode(e);
  return body;
}

// Runs on the opening thread at first and on the reader for renewals. A failure at any step leaves
// the previous token_ and its receive time in place.
Status SecureChannel::ApplyOpenResponse(std::string_view body) {
  Decoder d(body);
  NodeId type;
  if (!d.NodeId(type)) return d.status();
  if (type == NodeId::Numeric(0, encoding_id::kServiceFault)) {
    ResponseHeader h;
    h.Decode(d);
    return Status::Error("OpenSecureChannel failed: " + h.service_result.ToString());
  }
  if (!(type == NodeId::Numeric(0, encoding_id::kOpenSecureChannelResponse)))
    return Status::Error("BadUnknownResponse: unexpected response to OpenSecureChannel");
  OpenSecureChannelResponse resp;
  if (!resp.Decode(d)) return d.status();
  if (resp.header.service_result.IsBad())
    return Status::Error("OpenSecureChannel failed: " + resp.header.service_result.ToString());
  {
    // A channel id of 0 means no token has been stored yet, so the first response may name any
    // channel. The lock is released again before the key derivation.
    std::lock_guard lock(mu_);
    if (token_.channel_id != 0 && resp.token.channel_id != token_.channel_id)
      return Status::Error("BadSecureChannelIdInvalid: the renewed token names another channel");
  }
  // The keys exist before the token that needs them is used.
  if (Status s = security_->DeriveKeys(resp.token.token_id, resp.server_nonce); !s.ok()) return s;
  std::lock_guard lock(mu_);
  token_ = resp.token;
  // The receive time comes from the local steady clock, so RenewalDue depends neither on the
  // server's clock nor on changes to the system time.
  token_received_ = std::chrono::steady_clock::now();
  return Status::Ok();
}

Status SecureChannel::SendOpen(const std::string& body, uint32_t request_id) {
  // token() below takes mu_ while send_mu_ is held. Code that holds mu_ must therefore never start
  // a send, or two threads could wait for each other.
  std::lock_guard send(send_mu_);
  std::string plain;
  Encoder c(plain);
  c.UInt32(++sequence_number_);
  c.UInt32(request_id);
  plain += body;
  auto chunk = security_->SealAsymmetric(token().channel_id, plain);
  if (!chunk.ok()) return chunk.status();
  return transport_.SendRaw(*chunk);
}

Status SecureChannel::SendMessage(std::string_view type, const std::string& body, uint32_t request_id) {
  // A limit of 0 means unlimited. The size is checked before a sequence number is used, so a
  // refused request leaves no gap in the numbering.
  const uint32_t max_message = transport_.limits().max_message_size;
  if (max_message != 0 && body.size() > max_message)
    return Status::Error("BadRequestTooLarge: a request of " + std::to_string(body.size()) + " bytes");
  // One copy of the token serves the whole message, so its chunks all carry the same token id even
  // if a renewal finishes between them.
  const ChannelSecurityToken t = token();
  const size_t per_chunk = security_->MaxBodySize(transport_.limits().send_buffer_size);
  std::lock_guard send(send_mu_);
  size_t offset = 0;
  std::string plain;
  // The loop body runs at least once, so an empty body still goes out as one final chunk. With
  // room for 8000 bytes per chunk, a body of 20000 is sent as 8000 (C), 8000 (C) and 4000 (F).
  do {
    const size_t n = std::min(per_chunk, body.size() - offset);
    const bool last = offset + n >= body.size();
    plain.clear();
    Encoder c(plain);
    // Each chunk takes a new sequence number, while the request id stays the same across the
    // message. Both are sealed together with the body part.
    c.UInt32(++sequence_number_);
    c.UInt32(request_id);
    plain.append(body, offset, n);
    auto chunk = security_->SealSymmetric(type, last ? 'F' : 'C', t.channel_id, t.token_id, plain);
    if (!chunk.ok()) return chunk.status();
    if (Status s = transport_.SendRaw(*chunk); !s.ok()) return s;
    offset += n;
  } while (offset < body.size());
  return Status::Ok();
}

uint32_t SecureChannel::Register(std::shared_ptr<Pending> pending) {
  // mu_ is held by the caller.
  const uint32_t request_id = ++request_id_;
  pending_[request_id] = std::move(pending);
  return request_id;
}

Result<std::string> SecureChannel::Exchange(std::string_view type, const std::string& body,
                                            std::chrono::milliseconds timeout) {
  // Shared ownership lets this thread go on reading the result after Complete or FailAll has
  // removed the entry from the map.
  auto pending = std::make_shared<Pending>();
  uint32_t request_id = 0;
  {
    std::lock_guard lock(mu_);
    if (!broken_.ok()) return broken_;
    if (!open_) return Status::Error("BadSecureChannelClosed: the channel is closed");
    // Registered before anything is sent: a fast response would otherwise find no entry in
    // pending_ and be dropped by the reader.
    request_id = Register(pending);
  }
  const Status sent = type == "OPN" ? SendOpen(body, request_id) : SendMessage(type, body, request_id);
  std::unique_lock lock(mu_);
  if (!sent.ok()) {
    pending_.erase(request_id);
    return sent;
  }
  const auto limit = timeout.count() > 0 ? timeout : options_.request_timeout;
  // The predicate covers a response that arrived before the wait began, as well as spurious
  // wakeups. On a timeout the entry and its chunks are removed, so a late response finds nobody
  // waiting and is not collected.
  if (!cv_.wait_for(lock, limit, [&] { return pending->done; })) {
    pending_.erase(request_id);
    DropPartialLocked(request_id);
    return Status::Error("BadTimeout: no response within " + std::to_string(limit.count()) + " ms");
  }
  if (!pending->status.ok()) return pending->status;
  return std::move(pending->body);
}

namespace {

// The body after the response's type id, which must be `response_type`.
Result<std::string> Unwrap(std::string body, uint32_t response_type, ResponseHeader* header) {
  Decoder d(body);
  NodeId type;
  if (!d.NodeId(type)) return d.status();
  // For a fault the header is handed out before the error is returned, because that is how
  // Complete gets the service result for its callback.
  if (type == NodeId::Numeric(0, encoding_id::kServiceFault)) {
    ResponseHeader h;
    if (!h.Decode(d)) return d.status();
    if (header) *header = h;
    return Status::Error("service fault: " + h.service_result.ToString());
  }
  if (!(type == NodeId::Numeric(0, response_type)))
    return Status::Error("BadUnknownResponse: response type " + std::to_string(type.numeric) + ", expected " +
                         std::to_string(response_type));
  // The returned body still begins with the response header. A second decoder reads the header for
  // the caller, so the body can be decoded again from its start. A bad service result in a normal
  // response is no error here; callers check it themselves, as GetEndpoints does.
  std::string rest = body.substr(d.position());
  if (header) {
    Decoder h(rest);
    if (!header->Decode(h)) return h.status();
  }
  return rest;
}

}  // namespace

// Taking the entry out of pending_ under mu_ decides who finishes a request: when a response and a
// Cancel race, the second finds nothing and returns. Must be called without mu_.
void SecureChannel::Complete(uint32_t request_id, Status status, std::string body) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    DropPartialLocked(request_id);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;  // its caller gave up
    p = std::move(it->second);
    pending_.erase(it);
    // A blocked caller gets the raw body and unwraps it on its own thread in Call. A started
    // request has no such thread, so its body is unwrapped below, after mu_ is released, and its
    // callback may take that lock again.
    if (!p->on_done) {
      p->done = true;
      p->status = std::move(status);
      p->body = std::move(body);
      cv_.notify_all();
      return;
    }
  }
  if (!status.ok()) {
    p->on_done(std::move(status), {}, StatusCode::kGood);
    return;
  }
  ResponseHeader header;
  auto unwrapped = Unwrap(std::move(body), p->response_type, &header);
  if (unwrapped.ok()) {
    p->on_done(Status::Ok(), std::move(unwrapped).value(), StatusCode::kGood);
  } else {
    p->on_done(unwrapped.status(), {}, header.service_result);
  }
}

// Ends every waiting request with the first error recorded; a later call, such as the one in
// Close, keeps that reason. Callbacks are collected under mu_ and run after it is released.
void SecureChannel::FailAll(const Status& status) {
  std::vector<std::shared_ptr<Pending>> started;
  Status reason;
  std::function<void(const Status&)> notify;
  {
    std::lock_guard lock(mu_);
    if (broken_.ok()) {
      broken_ = status;
      // Close clears open_ before it shuts the transport down, so a read that fails because of a
      // deliberate close does not report a broken connection.
      if (open_) notify = options_.on_broken;
    }
    reason = broken_;
    for (auto& [id, p] : pending_) {
      if (p->on_done) {
        started.push_back(p);
      } else {
        p->done = true;
        p->status = broken_;
      }
    }
    pending_.clear();
    partial_.clear();
    partial_bytes_ = 0;
    cv_.notify_all();
  }
  for (auto& p : started) p->on_done(reason, {}, StatusCode::kGood);
  if (notify) notify(reason);
}

Result<uint32_t> SecureChannel::Start(uint32_t request_type, const std::string& request_body, uint32_t response_type,
                                      Completion done) {
  std::string body;
  Encoder e(body);
  e.NodeId(NodeId::Numeric(0, request_type));
  body += request_body;
  auto pending = std::make_shared<Pending>();
  pending->on_done = std::move(done);
  pending->response_type = response_type;
  uint32_t request_id = 0;
  {
    std::lock_guard lock(mu_);
    if (!broken_.ok()) return broken_;
    if (!open_) return Status::Error("BadSecureChannelClosed: the channel is closed");
    // As in Exchange, the entry must exist before the send. The callback can therefore run on the
    // reader before Start has returned the id to its caller.
    request_id = Register(pending);
  }
  if (Status sent = SendMessage("MSG", body, request_id); !sent.ok()) {
    std::lock_guard lock(mu_);
    pending_.erase(request_id);
    return sent;
  }
  return request_id;
}

// `why` must be an error: with a good status, Complete would try to unwrap the empty body.
// Cancelling an id that is already finished does nothing.
void SecureChannel::Cancel(uint32_t request_id, const Status& why) { Complete(request_id, why, {}); }

// Chunks are handled strictly one after another, so callbacks run from here hold up all other
// responses. A damaged or unexpected chunk ends the channel, whereas an aborted or oversized
// response ends just its own request.
void SecureChannel::ReaderLoop() {
  for (;;) {
    auto chunk = transport_.ReadChunk();
    if (!chunk.ok()) {
      FailAll(chunk.status());
      return;
    }
    if (chunk->type != "MSG" && chunk->type != "OPN") {
      FailAll(Status::Error("BadTcpMessageTypeInvalid: unexpected " + chunk->type + " message"));
      return;
    }
    auto opened = chunk->type == "MSG" ? security_->OpenSymmetric(*chunk) : security_->OpenAsymmetric(*chunk);
    if (!opened.ok()) {
      FailAll(opened.status());
      transport_.Shutdown();
      return;
    }
    const uint32_t channel = opened->channel_id;
    uint32_t seq = 0, rid = 0;
    Decoder d(opened->plain);
    if (!d.UInt32(seq) || !d.UInt32(rid)) {
      FailAll(d.status());
      return;
    }
    std::string_view part = std::string_view(opened->plain).substr(d.position());
    {
      std::lock_guard lock(mu_);
      Status bad;
      // The next number must be one higher, except near the top of the 32-bit range, where
      // numbering may restart below 1024. After 4294967290 a chunk numbered 5 is accepted; after
      // 500 it is not. This comes before the request lookup, so chunks of abandoned requests still
      // advance the count.
      if (channel != token_.channel_id) {
        bad = Status::Error("BadTcpSecureChannelUnknown: a chunk of another channel");
      } else if (seq != last_received_sequence_ + 1 && !(last_received_sequence_ > 4294966271u && seq < 1024)) {
        bad = Status::Error("BadSequenceNumberInvalid: expected " + std::to_string(last_received_sequence_ + 1) +
                            ", got " + std::to_string(seq));
      }
      if (!bad.ok()) {
        broken_ = bad;
      } else {
        last_received_sequence_ = seq;
      }
    }
    if (Status b = broken(); !b.ok()) {
      FailAll(b);
      transport_.Shutdown();
      return;
    }
    // An abort replaces the rest of the response: its payload is a status code and a reason.
    // Complete also discards the chunks collected so far for that request.
    if (chunk->kind == 'A') {
      Decoder a(part);
      uint32_t code = 0;
      std::string reason;
      a.UInt32(code);
      a.Text(reason);
      Complete(rid, Status::Error("the server aborted the response: " + StatusCode(code).ToString() +
                                      (reason.empty() ? "" : ": " + reason)),
               {});
      continue;
    }
    std::string whole;
    std::string too_large;
    {
      std::lock_guard lock(mu_);
      // Only responses someone waits for are put together: chunks for a request never
      // sent, or given up, would otherwise be held for ever.
      if (pending_.find(rid) == pending_.end()) continue;
      // A response in a single chunk passes through here too, with an empty entry that is removed
      // again below. The size is kept in `held` because the string is moved out before the total
      // is corrected.
      auto it = partial_.try_emplace(rid).first;
      const size_t held = it->second.size();
      // Both limits are tested before the part is appended, for final chunks as well. The first
      // bounds one response; the second bounds all unfinished ones together, and partial_bytes_
      // already includes what this request holds.
      if (held + part.size() > options_.limits.max_message_size) {
        too_large = "BadResponseTooLarge: more than " + std::to_string(options_.limits.max_message_size) + " bytes";
      } else if (partial_bytes_ + part.size() > options_.max_buffered_bytes) {
        too_large = "BadResponseTooLarge: the channel holds " + std::to_string(partial_bytes_) +
                    " bytes of unfinished responses already";
      }
      if (!too_large.empty()) {
        // The caller hears of it now; the rest of its chunks are dropped on arrival.
        DropPartialLocked(rid);
      } else if (chunk->kind != 'F') {
        it->second.append(part);
        partial_bytes_ += part.size();
        continue;
      } else {
        // For chunks of 8000 (C), 8000 (C) and 3000 (F), the total stands at 16000 here. The
        // finished body has 19000 bytes, and the total falls by 16000, since the last part was
        // never counted.
        whole = std::move(it->second);
        whole.append(part);
        partial_bytes_ -= held;
        partial_.erase(it);
      }
    }
    // Complete locks mu_ itself, so the failure is reported after the block above has released it.
    if (!too_large.empty()) {
      Complete(rid, Status::Error(too_large), {});
      continue;
    }
    if (chunk->type == "OPN") {
      // The new token and keys are in place before the next chunk is read and before Renew's
      // caller wakes. That caller needs the outcome alone, so no body is passed on.
      Status applied = ApplyOpenResponse(whole);
      Complete(rid, applied, {});
    } else {
      Complete(rid, Status::Ok(), std::move(whole));
    }
  }
}

Result<std::string> SecureChannel::Call(uint32_t request_type, const std::string& request_body, uint32_t response_type,
                                        ResponseHeader* header, std::chrono::milliseconds timeout) {
  std::string body;
  Encoder e(body);
  e.NodeId(NodeId::Numeric(0, request_type));
  body += request_body;
  auto response = Exchange("MSG", body, timeout);
  if (!response.ok()) return response.status();
  return Unwrap(std::move(response).value(), response_type, header);
}

// Blocks until the reader has applied the response, so it must not be called on the reader thread,
// for instance from a completion.
Status SecureChannel::Renew() {
  auto done = Exchange("OPN", OpenRequestBody(true), options_.request_timeout);
  return done.status();
}

bool SecureChannel::RenewalDue(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  // With a granted lifetime of 3600000 ms this turns true 2700000 ms after the token arrived,
  // leaving 900000 ms to renew it.
  return now - token_received_ >= std::chrono::milliseconds(token_.revised_lifetime_ms * 3 / 4);
}

// May be called again, as the destructor does after an explicit Close: the second call sends no
// close message and finds no thread to join. It must not run on the reader thread, which it joins.
void SecureChannel::Close() {
  bool was_open = false;
  {
    std::lock_guard lock(mu_);
    was_open = open_;
    open_ = false;
  }
  // The message is a courtesy to the server, so it is skipped on a broken connection and its send
  // result is ignored. Its id is not registered because nobody waits for a response.
  if (was_open && broken().ok()) {
    RequestHeader h;
    h.timestamp = Now();
    h.request_handle = NextRequestHandle();
    std::string body;
    Encoder e(body);
    e.NodeId(NodeId::Numeric(0, encoding_id::kCloseSecureChannelRequest));
    h.Encode(e);
    uint32_t rid = 0;
    {
      std::lock_guard lock(mu_);
      rid = ++request_id_;
    }
    (void)SendMessage("CLO", body, rid);
  }
  // The order matters. The reader may be in a read without a timeout, so the transport is shut
  // down before the join. Requests still waiting fail after that, and the keys are wiped last,
  // when the reader can no longer use them.
  transport_.Shutdown();
  if (reader_.joinable()) reader_.join();
  FailAll(Status::Error("BadSecureChannelClosed: the channel is closed"));
  transport_.Close();
  security_->Wipe();
}

Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& url, std::chrono::milliseconds timeout) {
  // An address's user information is no OPC UA login: it is neither sent nor shown.
  const std::string endpoint_url = UrlWithoutUserInfo(url);
  auto address = ParseEndpointUrl(endpoint_url);
  if (!address.ok()) return address.status();
  auto stream = ConnectTcp(address->host, address->port, timeout);
  if (!stream.ok()) return stream.status();
  SecureChannelOptions options;
  options.endpoint_url = endpoint_url;
  options.request_timeout = timeout;
  // No security is set in the options, so the channel uses the default ChannelSecurity. On the
  // error returns below, the channel's destructor closes the connection.
  auto channel = SecureChannel::Open(std::move(stream).value(), options);
  if (!channel.ok()) return channel.status();
  GetEndpointsRequest req;
  req.header.timestamp = Now();
  req.header.request_handle = (*channel)->NextRequestHandle();
  req.header.timeout_hint_ms = static_cast<uint32_t>(timeout.count());
  req.endpoint_url = endpoint_url;
  std::string body;
  Encoder e(body);
  req.Encode(e);
  // No timeout is passed, so Call falls back to the channel's request timeout, which was set to
  // this function's `timeout` above. The limit applies to each step separately, not to the whole
  // query.
  auto reply = (*channel)->Call(encoding_id::kGetEndpointsRequest, body, encoding_id::kGetEndpointsResponse);
  if (!reply.ok()) return reply.status();
  Decoder d(*reply);
  GetEndpointsResponse resp;
  if (!resp.Decode(d)) return d.status();
  if (resp.header.service_result.IsBad()) return Status::Error("GetEndpoints failed: " + resp.header.service_result.ToString());
  (*channel)->Close();
  return resp.endpoints;
}

}  // namespace varnu::ua
