#include "ua/operation_limits.h"

namespace varnu::ua {
namespace {

// ServerCapabilities: OperationLimits' MaxNodesPerRead, MaxNodesPerWrite, MaxNodesPerBrowse,
// MaxMonitoredItemsPerCall (in Operation's order), then MaxBrowseContinuationPoints.
constexpr uint32_t kLimitNodes[] = {11705, 11707, 11710, 11714, 2735};

// A stated number: UInt32 by the standard; UInt16 (what the continuation points are
// declared as) and other unsigned widths from servers that use them.
uint32_t StatedNumber(const DataValue& v) {
  if (v.status && !v.status->IsGood()) return 0;
  if (!v.value || v.value->is_array || v.value->values.size() != 1) return 0;
  const auto& scalar = v.value->values[0];
  if (const auto* u = ScalarAs<uint32_t>(scalar)) return *u;
  if (const auto* u = ScalarAs<uint16_t>(scalar)) return *u;
  if (const auto* u = ScalarAs<uint64_t>(scalar)) return *u > UINT32_MAX ? 0 : static_cast<uint32_t>(*u);
  if (const auto* u = ScalarAs<uint8_t>(scalar)) return *u;
  return 0;
}

}  // namespace

std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::kRead: return "Read";
    case Operation::kWrite: return "Write";
    case Operation::kBrowse: return "Browse";
    case Operation::kMonitoredItems: return "MonitoredItems";
  }
  return "?";
}

std::vector<ReadValueId> OperationLimitNodes() {
  std::vector<ReadValueId> ids;
  for (uint32_t id : kLimitNodes) ids.push_back(ReadValueId::Of(NodeId::Numeric(0, id)));
  return ids;
}

OperationLimits OperationLimitsFrom(const std::vector<DataValue>& values) {
  OperationLimits limits;
  for (size_t i = 0; i < kOperationKinds && i < values.size(); ++i) limits.per_request[i] = StatedNumber(values[i]);
  if (values.size() > kOperationKinds) limits.browse_continuation_points = StatedNumber(values[kOperationKinds]);
  return limits;
}

}  // namespace varnu::ua
