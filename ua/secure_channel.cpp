#include "ua/secure_channel.h"

namespace varnu::ua {
namespace {

constexpr size_t kSymmetricOverhead = 4 /*channel*/ + 4 /*token*/ + 8 /*sequence header*/;

DateTime Now() {
  return DateTime::FromUnixMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

Result<std::unique_ptr<SecureChannel>> SecureChannel::Open(std::unique_ptr<Stream> stream,
                                                            const SecureChannelOptions& options) {
  std::unique_ptr<SecureChannel> ch(new SecureChannel(std::move(stream), options));
  if (Status s = ch->transport_.Hello(options.endpoint_url, options.limits); !s.ok()) return s;
  if (Status s = ch->OpenOrRenew(false); !s.ok()) return s;
  return ch;
}

SecureChannel::~SecureChannel() { Close(); }

Status SecureChannel::OpenOrRenew(bool renew) {
  OpenSecureChannelRequest req;
  req.header.timestamp = Now();
  req.header.request_handle = NextRequestHandle();
  req.renew = renew;
  req.requested_lifetime_ms = options_.requested_lifetime_ms;
  std::string body;
  Encoder e(body);
  e.NodeId(NodeId::Numeric(0, encoding_id::kOpenSecureChannelRequest));
  req.Encode(e);

  // OPN chunk: channel id, asymmetric security header, sequence header, body.
  std::string chunk;
  Encoder c(chunk);
  c.UInt32(token_.channel_id);
  c.Text(kSecurityPolicyNone);
  c.ByteString({}, true);  // sender certificate
  c.ByteString({}, true);  // receiver certificate thumbprint
  c.UInt32(++sequence_number_);
  const uint32_t request_id = ++request_id_;
  c.UInt32(request_id);
  chunk += body;
  if (Status s = transport_.SendChunk("OPN", 'F', chunk); !s.ok()) return s;

  auto reply = transport_.ReadChunk();
  if (!reply.ok()) return reply.status();
  if (reply->type != "OPN") return Status::Error("BadTcpMessageTypeInvalid: expected OPN, got " + reply->type);
  Decoder d(reply->body);
  uint32_t channel_id = 0, seq = 0, rid = 0;
  String policy;
  std::string cert, thumb;
  if (!d.UInt32(channel_id) || !d.String(policy) || !d.ByteString(cert) || !d.ByteString(thumb) || !d.UInt32(seq) ||
      !d.UInt32(rid))
    return d.status();
  if (policy.text != kSecurityPolicyNone) return Status::Error("BadSecurityPolicyRejected: the server answered with " + policy.text);
  if (rid != request_id) return Status::Error("BadUnknownResponse: OpenSecureChannel answered another request");
  last_received_sequence_ = seq;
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
  token_ = resp.token;
  token_received_ = std::chrono::steady_clock::now();
  open_ = true;
  return Status::Ok();
}

Status SecureChannel::Renew() { return OpenOrRenew(true); }

bool SecureChannel::RenewalDue(std::chrono::steady_clock::time_point now) const {
  return now - token_received_ >= std::chrono::milliseconds(token_.revised_lifetime_ms * 3 / 4);
}

Status SecureChannel::SendMessage(std::string_view type, const std::string& body, uint32_t request_id) {
  const uint32_t max_message = transport_.limits().max_message_size;
  if (max_message != 0 && body.size() > max_message)
    return Status::Error("BadRequestTooLarge: a request of " + std::to_string(body.size()) + " bytes");
  const size_t per_chunk = transport_.limits().send_buffer_size - 8 - kSymmetricOverhead;
  size_t offset = 0;
  do {
    const size_t n = std::min(per_chunk, body.size() - offset);
    const bool last = offset + n >= body.size();
    std::string chunk;
    Encoder c(chunk);
    c.UInt32(token_.channel_id);
    c.UInt32(token_.token_id);
    c.UInt32(++sequence_number_);
    c.UInt32(request_id);
    chunk.append(body, offset, n);
    if (Status s = transport_.SendChunk(type, last ? 'F' : 'C', chunk); !s.ok()) return s;
    offset += n;
  } while (offset < body.size());
  return Status::Ok();
}

Result<std::string> SecureChannel::ReceiveMessage(std::string_view type, uint32_t request_id) {
  std::string message;
  for (;;) {
    auto chunk = transport_.ReadChunk();
    if (!chunk.ok()) return chunk.status();
    if (chunk->type != type) return Status::Error("BadTcpMessageTypeInvalid: expected " + std::string(type) + ", got " + chunk->type);
    Decoder d(chunk->body);
    uint32_t channel = 0, token = 0, seq = 0, rid = 0;
    if (!d.UInt32(channel) || !d.UInt32(token) || !d.UInt32(seq) || !d.UInt32(rid)) return d.status();
    if (channel != token_.channel_id) return Status::Error("BadTcpSecureChannelUnknown: a chunk of another channel");
    if (seq != last_received_sequence_ + 1 && !(last_received_sequence_ > 4294966271u && seq < 1024))
      return Status::Error("BadSequenceNumberInvalid: expected " + std::to_string(last_received_sequence_ + 1) +
                           ", got " + std::to_string(seq));
    last_received_sequence_ = seq;
    if (rid != request_id) return Status::Error("BadUnknownResponse: a response to request " + std::to_string(rid));
    const std::string_view part = std::string_view(chunk->body).substr(d.position());
    if (chunk->kind == 'A') {
      Decoder a(part);
      uint32_t code = 0;
      std::string reason;
      a.UInt32(code);
      a.Text(reason);
      return Status::Error("the server aborted the response: " + StatusCode(code).ToString() + (reason.empty() ? "" : ": " + reason));
    }
    if (message.size() + part.size() > options_.limits.max_message_size)
      return Status::Error("BadResponseTooLarge: more than " + std::to_string(options_.limits.max_message_size) + " bytes");
    message.append(part);
    if (chunk->kind == 'F') return message;
    if (chunk->kind != 'C') return Status::Error("BadTcpMessageTypeInvalid: chunk kind " + std::string(1, chunk->kind));
  }
}

Result<std::string> SecureChannel::Call(uint32_t request_type, const std::string& request_body, uint32_t response_type,
                                        ResponseHeader* header) {
  if (!open_) return Status::Error("BadSecureChannelClosed: the channel is not open");
  std::string body;
  Encoder e(body);
  e.NodeId(NodeId::Numeric(0, request_type));
  body += request_body;
  const uint32_t request_id = ++request_id_;
  if (Status s = SendMessage("MSG", body, request_id); !s.ok()) return s;
  auto response = ReceiveMessage("MSG", request_id);
  if (!response.ok()) return response.status();
  Decoder d(*response);
  NodeId type;
  if (!d.NodeId(type)) return d.status();
  if (type == NodeId::Numeric(0, encoding_id::kServiceFault)) {
    ResponseHeader h;
    if (!h.Decode(d)) return d.status();
    return Status::Error("service fault: " + h.service_result.ToString());
  }
  if (!(type == NodeId::Numeric(0, response_type)))
    return Status::Error("BadUnknownResponse: response type " + std::to_string(type.numeric) + ", expected " +
                         std::to_string(response_type));
  std::string rest = response->substr(d.position());
  if (header) {
    Decoder h(rest);
    if (!header->Decode(h)) return h.status();
  }
  return rest;
}

void SecureChannel::Close() {
  if (!open_) return;
  open_ = false;
  RequestHeader h;
  h.timestamp = Now();
  h.request_handle = NextRequestHandle();
  std::string body;
  Encoder e(body);
  e.NodeId(NodeId::Numeric(0, encoding_id::kCloseSecureChannelRequest));
  h.Encode(e);
  (void)SendMessage("CLO", body, ++request_id_);
  transport_.Close();
}

Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& endpoint_url, std::chrono::milliseconds timeout) {
  auto address = ParseEndpointUrl(endpoint_url);
  if (!address.ok()) return address.status();
  auto stream = ConnectTcp(address->host, address->port, timeout);
  if (!stream.ok()) return stream.status();
  SecureChannelOptions options;
  options.endpoint_url = endpoint_url;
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
