// Internal to the codec: turns the event stream into records or a Value, enforcing the
// depth and node limits and rejecting duplicate keys as it goes, so a hostile document is
// refused before it costs more than its own size.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/payload/codec.h"
#include "common/payload/events.h"
#include "common/payload/schema.h"

namespace varnu::payload::internal {

class Builder final : public EventSink {
 public:
  enum class Root { kBatch, kRecord, kValue };
  // `target` is a std::vector<R>* for kBatch, an R* for kRecord (R described by `spec`),
  // a Value* for kValue (spec unused).
  Builder(Root root, const RecordSpec* spec, void* target, const DecodeLimits& limits);

  Status StartSequence(std::string_view tag) override;
  Status EndSequence() override;
  Status StartMapping(std::string_view tag) override;
  Status EndMapping() override;
  Status Scalar(const ScalarEvent& scalar) override;

  // After the last event: an empty document is an empty batch or a null value, but not a
  // record.
  Status Finish() const;
  // What the built values were charged to the limits' budget so far.
  size_t charged() const { return charged_; }

 private:
  enum class FrameKind : uint8_t { kBatch, kRecord, kStringList, kBytes, kList, kMap, kSkip };
  struct Frame {
    FrameKind kind;
    void* target;
    const FieldSpec* field = nullptr;  // record: field of the value that comes next
    bool expect_key = true;            // record, map
    bool skip_value = false;           // record: the key is unknown, drop its value
    uint32_t seen = 0;                 // record: declared fields met so far
    size_t items = 0;                  // batch, list, byte list: items started
    std::string key;                   // record: unknown key; map: key waiting for its value
    // Keys seen, for duplicate checks: a record's unknown keys, a large map's keys.
    std::unique_ptr<std::unordered_set<std::string>> index;
  };

  Status StartCollection(bool sequence, std::string_view tag);
  Status RecordKey(Frame& f, const ScalarEvent& s);
  Status MapKey(Frame& f, const ScalarEvent& s);
  Status SetField(Frame& f, const ScalarEvent& s);
  Status Fail(std::string_view what) const;
  Status Push(FrameKind kind, void* target);
  // Charges a new node (holding `text` bytes) to the budget, by what it will occupy where
  // it goes.
  Status Charge(size_t text);
  Status ChargeBytes(size_t bytes);

  Root root_;
  const RecordSpec* spec_;
  void* target_;
  DecodeLimits limits_;
  size_t nodes_ = 0;
  size_t charged_ = 0;
  bool root_seen_ = false;
  std::vector<Frame> stack_;
};

}  // namespace varnu::payload::internal
