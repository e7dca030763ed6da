/*
 * Joins the public Encode and Decode calls to the writer and the two YAML front ends. A decode
 * creates an empty result and passes its address to Run, which lets ScanFast drive a Builder over
 * the text and, if that scanner does not support the document, empties the result and starts again
 * with libyaml. Errors gain the name of what was being decoded, and a half-built result is never
 * returned. Encoding picks the record's spec by type and lets Writer append to a string.
 */
#include "common/payload/codec.h"

#include "common/payload/builder.h"
#include "common/payload/codec_internal.h"
#include "common/payload/events.h"
#include "common/payload/schema.h"
#include "common/payload/writer.h"

namespace varnu::payload {
namespace internal {
namespace {

// Runs the front ends over `yaml` into the target that `reset` empties between attempts.
template <class Reset>
Status Run(FrontEnd fe, std::string_view yaml, Builder::Root root, const RecordSpec* spec,
           void* target, const DecodeLimits& limits, Reset reset) {
  // Checked before any parsing, so an oversized payload costs no decoding work; one of exactly
  // max_bytes passes.
  if (yaml.size() > limits.max_bytes)
    return Status::Error("payload of " + std::to_string(yaml.size()) + " bytes exceeds the limit of " +
                         std::to_string(limits.max_bytes));
  if (fe != FrontEnd::kLibyamlOnly) {
    Builder builder(root, spec, target, limits);
    // Keeps the Builder's own error apart from the scanner's outcome. Such an error is final:
    // libyaml is tried only for a document the scanner does not support, not for one the Builder
    // refused.
    Status sink_error;
    switch (ScanFast(yaml, builder, sink_error)) {
      case FastScanOutcome::kDone: return builder.Finish();
      case FastScanOutcome::kSinkError: return sink_error;
      case FastScanOutcome::kUnsupported: break;
    }
    if (fe == FrontEnd::kFastOnly) return Status::Error(std::string(kFastUnsupported));
    // The scanner may give up halfway, with records already in the target. Without the reset the
    // second attempt would add to them, and a batch would hold its first records twice.
    reset();
    // What the first attempt built is gone; the second charges for its own.
    if (limits.budget) limits.budget->Give(builder.charged());
  }
  // A new Builder starts with zero nodes and an empty stack, so the first attempt does not count
  // against the limits of the second. What this one charges stays with the caller's hold, after a
  // success and after a failure.
  Builder builder(root, spec, target, limits);
  if (Status s = ParseWithLibyaml(yaml, builder); !s.ok()) return s;
  return builder.Finish();
}

std::string Context(std::string_view what, const RecordSpec& spec) {
  return "cannot decode " + std::string(spec.name) + std::string(what);
}

}  // namespace

template <class R>
Result<std::vector<R>> DecodeBatchWith(FrontEnd fe, std::string_view yaml, const DecodeLimits& limits) {
  std::vector<R> out;
  const RecordSpec& spec = SpecOf<R>();
  // The lambda works on the same vector that Run fills through its untyped pointer, because Run
  // itself does not know R.
  Status s = Run(fe, yaml, Builder::Root::kBatch, &spec, &out, limits, [&] { out.clear(); });
  if (!s.ok()) return s.Wrap(Context(" batch", spec));
  return out;
}

template <class R>
Result<R> DecodeRecordWith(FrontEnd fe, std::string_view yaml, const DecodeLimits& limits) {
  R out{};
  const RecordSpec& spec = SpecOf<R>();
  // A fresh R{} puts each field back to its default, including those the first attempt had already
  // set.
  Status s = Run(fe, yaml, Builder::Root::kRecord, &spec, &out, limits, [&] { out = R{}; });
  if (!s.ok()) return s.Wrap(Context("", spec));
  return out;
}

Result<Value> DecodeValueWith(FrontEnd fe, std::string_view yaml, const DecodeLimits& limits) {
  Value out;
  Status s = Run(fe, yaml, Builder::Root::kValue, nullptr, &out, limits, [&] { out = Value(); });
  if (!s.ok()) return s.Wrap("cannot decode value");
  return out;
}

#define VARNU_INSTANTIATE(R)                                                                      \
  template Result<std::vector<R>> DecodeBatchWith<R>(FrontEnd, std::string_view, const DecodeLimits&); \
  template Result<R> DecodeRecordWith<R>(FrontEnd, std::string_view, const DecodeLimits&);
// The templates are defined in this source file, so other files can link only against the types
// listed here. A new record type needs a line here and, for the public calls, one in the list at
// the end.
VARNU_INSTANTIATE(Data)
VARNU_INSTANTIATE(FullAlarm)
VARNU_INSTANTIATE(CMD)
VARNU_INSTANTIATE(SetNode)
VARNU_INSTANTIATE(SetRootNode)
#undef VARNU_INSTANTIATE

}  // namespace internal

namespace {

template <class R>
std::string EncodeBatch(std::span<const R> batch, bool with_category) {
  std::string out;
  // About what a reading takes; one allocation for typical batches.
  out.reserve(batch.size() * 192 + 8);
  // The spec and the element size stand in for the type: they tell the writer which fields to
  // write and how far apart the records lie.
  internal::Writer(out).Batch(internal::SpecOf<R>(), batch.data(), batch.size(), sizeof(R),
                              with_category);
  return out;
}

template <class R>
std::string EncodeOne(const R& r) {
  std::string out;
  internal::Writer(out).Record(internal::SpecOf<R>(), &r, false);
  return out;
}

}  // namespace

std::string Encode(std::span<const Data> batch, WithCategory category) {
  return EncodeBatch(batch, category == WithCategory::kYes);
}
std::string Encode(std::span<const FullAlarm> batch) { return EncodeBatch(batch, false); }
void AppendBatchItem(std::string& out, const Data& reading) {
  // A batch of one, without the category, so the bytes match what Encode gives by default for the
  // same reading.
  internal::Writer(out).Batch(internal::SpecOf<Data>(), &reading, 1, sizeof(Data), false);
}
std::string Encode(const CMD& cmd) { return EncodeOne(cmd); }
std::string Encode(const FullAlarm& alarm) { return EncodeOne(alarm); }
std::string Encode(const SetNode& set_node) { return EncodeOne(set_node); }
std::string Encode(const SetRootNode& set_root_node) { return EncodeOne(set_root_node); }

std::string EncodeValue(const Value& value) {
  std::string out;
  internal::Writer(out).Document(value);
  return out;
}

std::string EncodeValuePlainKeys(const Value& value) {
  std::string out;
  // The second argument is the sole difference from EncodeValue, which leaves it at its default.
  internal::Writer(out, true).Document(value);
  return out;
}

template <class R>
Result<std::vector<R>> DecodeBatch(std::string_view yaml, const DecodeLimits& limits) {
  return internal::DecodeBatchWith<R>(internal::FrontEnd::kAuto, yaml, limits);
}
template <class R>
Result<R> DecodeRecord(std::string_view yaml, const DecodeLimits& limits) {
  return internal::DecodeRecordWith<R>(internal::FrontEnd::kAuto, yaml, limits);
}
Result<Value> DecodeValue(std::string_view yaml, const DecodeLimits& limits) {
  return internal::DecodeValueWith(internal::FrontEnd::kAuto, yaml, limits);
}

// Batches are offered for Data and FullAlarm only, single records for all five types. Using
// another type compiles against the header but fails to link.
template Result<std::vector<Data>> DecodeBatch<Data>(std::string_view, const DecodeLimits&);
template Result<std::vector<FullAlarm>> DecodeBatch<FullAlarm>(std::string_view, const DecodeLimits&);
template Result<Data> DecodeRecord<Data>(std::string_view, const DecodeLimits&);
template Result<FullAlarm> DecodeRecord<FullAlarm>(std::string_view, const DecodeLimits&);
template Result<CMD> DecodeRecord<CMD>(std::string_view, const DecodeLimits&);
template Result<SetNode> DecodeRecord<SetNode>(std::string_view, const DecodeLimits&);
template Result<SetRootNode> DecodeRecord<SetRootNode>(std::string_view, const DecodeLimits&);

}  // namespace varnu::payload
