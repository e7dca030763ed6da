// One service call on a secure channel: the request is encoded, sent and its response
// decoded. The response header, also that of a ServiceFault, is left in the response so
// that callers can act on its service result (a session the server no longer knows).
#pragma once

#include <chrono>
#include <string>

#include "common/base/status.h"
#include "ua/secure_channel.h"

namespace varnu::ua {

// `Resp` has a `header` member and a `bool Decode(Decoder&)`. A bad service result is an
// error naming its status code. `timeout` zero means the channel's request timeout.
template <class Req, class Resp>
Status CallService(SecureChannel& channel, uint32_t request_type, const Req& request, uint32_t response_type,
                   Resp& response, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  std::string body;
  Encoder e(body);
  request.Encode(e);
  auto reply = channel.Call(request_type, body, response_type, &response.header, timeout);
  if (!reply.ok()) return reply.status();
  Decoder d(*reply);
  if (!response.Decode(d)) return d.status();
  if (response.header.service_result.IsBad()) return Status::Error(response.header.service_result.ToString());
  return Status::Ok();
}

// For responses that carry nothing the caller needs beyond their header.
struct HeaderOnlyResponse {
  ResponseHeader header;
  bool Decode(Decoder& d) { return header.Decode(d); }
};

}  // namespace varnu::ua
