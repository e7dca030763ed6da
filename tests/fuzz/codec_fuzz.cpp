// Fuzz target for the payload decoder. Beyond "does not crash", it checks two properties
// on every input:
//  - the fast scanner and libyaml agree on every document the fast scanner accepts;
//  - whatever decodes re-encodes into a document that decodes to the same thing;
//  - the buffer's stored form taken without decoding is what decoding and writing again
//    with categories gives, on every batch it accepts;
//  - the bridge's body written straight from a batch's text is the body the full path
//    publishes, on every batch it accepts, and every reading's value reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/payload/codec.h"
#include "common/payload/codec_internal.h"
#include "amqp/json_body.h"
#include "amqp/readings_json.h"
#include "common/payload/stored_form.h"

namespace {

using varnu::payload::DecodeLimits;
using varnu::payload::internal::FrontEnd;
using varnu::payload::internal::kFastUnsupported;

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "codec fuzz: %s\ninput (%zu bytes):\n%.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

template <class Decode, class Reencode>
void Check(std::string_view input, Decode decode, Reencode reencode) {
  DecodeLimits limits;
  limits.max_nodes = 100'000;
  auto fast = decode(FrontEnd::kFastOnly, input, limits);
  auto full = decode(FrontEnd::kLibyamlOnly, input, limits);
  const bool fast_declined =
      !fast.ok() && fast.status().message().find(kFastUnsupported) != std::string::npos;
  if (!fast_declined) {
    if (fast.ok() != full.ok()) Fail(fast.ok() ? "fast accepted, libyaml refused" : "fast refused, libyaml accepted", input);
    if (fast.ok() && !(*fast == *full)) Fail("fast and libyaml read different things", input);
  }
  if (!full.ok()) return;
  const std::string again = reencode(*full);
  auto back = decode(FrontEnd::kAuto, again, DecodeLimits{});
  if (!back.ok()) Fail(("re-encoded document does not decode: " + back.status().message()).c_str(), again);
  if (!(*back == *full)) Fail("re-encoded document decodes differently", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace p = varnu::payload;
  namespace in = varnu::payload::internal;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto stored = p::StoredForm(input)) {
    auto full = p::DecodeBatch<p::Data>(input);
    if (!full.ok()) Fail(("stored form taken from a batch that does not decode: " + full.status().message()).c_str(), input);
    if (full->size() != stored->records) Fail("stored form counts other records than the full path", input);
    if (p::Encode(*full, p::WithCategory::kYes) != stored->yaml) Fail("stored form differs from the full path's", input);
    size_t i = 0;
    p::ForEachWrittenReading(input, [&](const p::WrittenReading& r) {
      if (!(p::WrittenValue(r) == (*full)[i++].Value)) Fail("a written value reads otherwise than decoded", input);
      return true;
    });
  }
  if (auto body = varnu::amqp::ReadingsJson(input)) {
    auto full = p::DecodeBatch<p::Data>(input);
    if (!full.ok()) Fail("a body written from a batch that does not decode", input);
    std::vector<varnu::amqp::AmqpFormat> records;
    for (const p::Data& d : *full) {
      if (d.MongoId.empty() || d.Timestamp == 0 || d.Value.is_null() || !varnu::amqp::JsonWritable(d.Value))
        Fail("a body written with a reading the full path drops", input);
      records.push_back({d.Value, d.MongoId, d.Timestamp});
    }
    if (varnu::amqp::EncodeReadings(records) != body->json || records.size() != body->count)
      Fail("the body written from the text differs from the full path's", input);
  }
  Check(input, [](FrontEnd fe, std::string_view y, const DecodeLimits& l) { return in::DecodeBatchWith<p::Data>(fe, y, l); },
        [](const std::vector<p::Data>& v) { return p::Encode(v, p::WithCategory::kYes); });
  Check(input, [](FrontEnd fe, std::string_view y, const DecodeLimits& l) { return in::DecodeBatchWith<p::FullAlarm>(fe, y, l); },
        [](const std::vector<p::FullAlarm>& v) { return p::Encode(v); });
  Check(input, [](FrontEnd fe, std::string_view y, const DecodeLimits& l) { return in::DecodeRecordWith<p::CMD>(fe, y, l); },
        [](const p::CMD& v) { return p::Encode(v); });
  Check(input, [](FrontEnd fe, std::string_view y, const DecodeLimits& l) { return in::DecodeRecordWith<p::SetNode>(fe, y, l); },
        [](const p::SetNode& v) { return p::Encode(v); });
  Check(input, [](FrontEnd fe, std::string_view y, const DecodeLimits& l) { return in::DecodeValueWith(fe, y, l); },
        [](const p::Value& v) { return p::EncodeValue(v); });
  return 0;
}
