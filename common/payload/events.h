// Internal to the codec: the event stream between the two YAML front ends (the fast
// scanner for the block form the gateway writes, and libyaml for everything else) and the
// builder that turns events into records. Both front ends must produce identical events
// for every document the fast scanner accepts; the fuzz target checks that.
#pragma once

#include <string_view>

#include "common/base/status.h"

namespace varnu::payload::internal {

struct ScalarEvent {
  std::string_view text;  // after unescaping; valid only during the call
  bool plain = true;      // plain scalars are resolved (null, bool, int, float, text)
  std::string_view tag;   // full tag ("tag:yaml.org,2002:str") or empty
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status StartSequence(std::string_view tag) = 0;
  virtual Status EndSequence() = 0;
  virtual Status StartMapping(std::string_view tag) = 0;
  virtual Status EndMapping() = 0;
  virtual Status Scalar(const ScalarEvent& scalar) = 0;
};

// The full parser. Rejects anchors, aliases and documents after the first.
Status ParseWithLibyaml(std::string_view yaml, EventSink& sink);

enum class FastScanOutcome {
  kDone,         // the whole document was delivered to the sink
  kUnsupported,  // a construct outside the fast form: start again with libyaml
  kSinkError,    // the sink refused an event; its Status is returned
};
// The fast scanner for block collections with plain and single-line double-quoted
// scalars, the only form the gateway writes. Never guesses: whatever it is not sure of is
// kUnsupported.
FastScanOutcome ScanFast(std::string_view yaml, EventSink& sink, Status& sink_error);

}  // namespace varnu::payload::internal
