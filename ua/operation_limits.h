// How many operations a server takes in one request. Servers state it in their
// ServerCapabilities (OperationLimits, MaxBrowseContinuationPoints), and embedded ones
// commonly state 100 or fewer nodes per call; some refuse less than they state, or state
// nothing and refuse all the same. The client reads the stated limits when its session
// starts and splits every request to fit; a request the server refuses for its size
// (BadTooManyOperations as a fault or in every result, or an answer with another number of
// results than asked for) is sent again in halves, and the smaller size kept for the
// client's life.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ua/messages.h"

namespace varnu::ua {

// The services whose requests carry many operations.
enum class Operation { kRead, kWrite, kBrowse, kMonitoredItems };
inline constexpr size_t kOperationKinds = 4;
std::string_view OperationName(Operation op);

struct OperationLimits {
  // Operations per request by Operation; 0: none stated.
  std::array<uint32_t, kOperationKinds> per_request{};
  // Continuation points the server keeps per session for Browse; 0: none stated.
  uint32_t browse_continuation_points = 0;

  uint32_t of(Operation op) const { return per_request[static_cast<size_t>(op)]; }
};

// The Variables of the server's capabilities that state them, to read in one request.
std::vector<ReadValueId> OperationLimitNodes();
// The limits those Variables' values state: a value that is missing, bad or not an
// unsigned number states nothing. The monitored-item limit is MaxMonitoredItemsPerCall.
OperationLimits OperationLimitsFrom(const std::vector<DataValue>& values);

}  // namespace varnu::ua
