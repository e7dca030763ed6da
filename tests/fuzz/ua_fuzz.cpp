// Fuzz target for the OPC UA binary decoder: whatever a server sends, decoding ends with a
// value or an error, within the limits; a decoded value encodes back to bytes that decode
// to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ua/binary.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ua fuzz: %s\n", what);
  std::abort();
}

template <class T, class Decode, class Encode>
void Check(std::string_view input, Decode decode, Encode encode) {
  varnu::ua::DecodeLimits limits;
  limits.max_array_length = 4096;
  varnu::ua::Decoder d(input, limits);
  T value;
  if (!decode(d, value)) return;
  std::string again;
  varnu::ua::Encoder e(again);
  encode(e, value);
  varnu::ua::Decoder d2(again);
  T back;
  if (!decode(d2, back)) Fail("re-encoded value does not decode");
  // NaN payloads make floats unequal to themselves; compare bytes instead.
  std::string third;
  varnu::ua::Encoder e3(third);
  encode(e3, back);
  if (third != again) Fail("re-encoded value decodes differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnu::ua;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<Variant>(in, [](Decoder& d, Variant& v) { return d.Variant(v); }, [](Encoder& e, const Variant& v) { e.Variant(v); });
  Check<DataValue>(in, [](Decoder& d, DataValue& v) { return d.DataValue(v); },
                   [](Encoder& e, const DataValue& v) { e.DataValue(v); });
  Check<DiagnosticInfo>(in, [](Decoder& d, DiagnosticInfo& v) { return d.DiagnosticInfo(v); },
                        [](Encoder& e, const DiagnosticInfo& v) { e.DiagnosticInfo(v); });
  Check<ExpandedNodeId>(in, [](Decoder& d, ExpandedNodeId& v) { return d.ExpandedNodeId(v); },
                        [](Encoder& e, const ExpandedNodeId& v) { e.ExpandedNodeId(v); });
  return 0;
}
