// A session on a secure channel: CreateSession, ActivateSession (anonymous for now),
// CloseSession, and the services called through it. Calls are one at a time; the channel
// token is renewed on the way once 75% of its lifetime has passed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "ua/messages.h"
#include "ua/secure_channel.h"

namespace varnu::ua {

struct SessionOptions {
  std::string application_uri = "urn:varnu-gateway:client";
  std::string product_uri = "urn:varnu-gateway";
  std::string application_name = "varnu-gateway";
  std::string session_name = "varnu-gateway";
  std::chrono::milliseconds session_timeout = std::chrono::minutes(20);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::string locale = "en-us";
};

class Session {
 public:
  static Result<std::unique_ptr<Session>> Connect(const std::string& endpoint_url, SessionOptions options = {});
  ~Session();

  Result<std::vector<DataValue>> Read(const std::vector<ReadValueId>& nodes, double max_age_ms = 0,
                                      TimestampsToReturn timestamps = TimestampsToReturn::kBoth);
  // One status per node written.
  Result<std::vector<StatusCode>> Write(const std::vector<WriteValue>& nodes);
  // Every reference of one node, following continuation points until the server has no
  // more (`max_per_call` 0 lets the server choose how many it returns per call).
  Result<std::vector<ReferenceDescription>> Browse(const BrowseDescription& node, uint32_t max_per_call = 0);
  Status Close();

  double revised_timeout_ms() const { return revised_timeout_ms_; }
  const NodeId& session_id() const { return session_id_; }

  // A request header for this session (token, time, handle, timeout hint).
  RequestHeader Header();
  // Encodes `request`, calls the service, decodes into `response` (which must have a
  // `header` and a Decode member); a bad service result is an error. `timeout` zero
  // means the request timeout.
  template <class Req, class Resp>
  Status Call(uint32_t request_type, const Req& request, uint32_t response_type, Resp& response,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

 private:
  Session() = default;

  std::unique_ptr<SecureChannel> channel_;
  SessionOptions options_;
  NodeId session_id_, authentication_token_;
  double revised_timeout_ms_ = 0;
  bool active_ = false;
};

template <class Req, class Resp>
Status Session::Call(uint32_t request_type, const Req& request, uint32_t response_type, Resp& response,
                     std::chrono::milliseconds timeout) {
  if (channel_->RenewalDue()) {
    if (Status s = channel_->Renew(); !s.ok()) return s;
  }
  std::string body;
  Encoder e(body);
  request.Encode(e);
  auto reply = channel_->Call(request_type, body, response_type, nullptr, timeout);
  if (!reply.ok()) return reply.status();
  Decoder d(*reply);
  if (!response.Decode(d)) return d.status();
  if (response.header.service_result.IsBad()) return Status::Error(response.header.service_result.ToString());
  return Status::Ok();
}

}  // namespace varnu::ua
