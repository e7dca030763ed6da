// Which refusals of the hub's SendData a sender should answer by sending the same message
// again a moment later, shared by every daemon that sends to the hub.
#pragma once

#include <grpcpp/support/status.h>

namespace varnu::hub {

// A hub that is down (or restarting), busy decoding or cannot store (a full disk) may take
// the message a moment later; one that did not answer in time may have stored it, so that
// sending again may repeat it, which is better than losing it. A hub that stops cancels
// the calls its busy handlers had not begun (senders never cancel their own SendData). A
// message refused as malformed would be refused again.
inline bool WorthSendingAgain(const grpc::Status& s) {
  switch (s.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return true;
    default:
      return false;
  }
}

}  // namespace varnu::hub
