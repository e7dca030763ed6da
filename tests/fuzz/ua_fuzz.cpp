// Fuzz target for what an OPC UA server sends: the binary decoder (decoding ends with a
// value or an error, within the limits; a decoded value encodes back to bytes that decode
// to the same value), the service responses, and the opening of chunks on an unsecured
// and on a signed-and-encrypted channel (refused or opened, never a crash).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ua/binary.h"
#include "ua/channel_security.h"
#include "ua/messages.h"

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

template <class T>
void DecodeOnly(std::string_view input) {
  varnu::ua::Decoder d(input);
  T value;
  (void)value.Decode(d);
}

// A channel with keys for token 1, as after OpenSecureChannel; certificates are not needed
// to open symmetric chunks.
varnu::ua::ChannelSecurity& Secured() {
  static varnu::ua::ChannelSecurity* channel = [] {
    using namespace varnu::ua;
    const SecurityPolicy* policy = FindSecurityPolicy("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    auto* c = new ChannelSecurity(*policy, MessageSecurityMode::kSignAndEncrypt, Certificate(), RsaKey(), Certificate());
    c->NewLocalNonce();
    (void)c->DeriveKeys(1, std::string(32, '\x5a'));
    return c;
  }();
  return *channel;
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
  DecodeOnly<CreateSessionResponse>(in);
  DecodeOnly<ActivateSessionResponse>(in);
  DecodeOnly<GetEndpointsResponse>(in);
  DecodeOnly<ReadResponse>(in);
  DecodeOnly<WriteResponse>(in);
  DecodeOnly<BrowseResponse>(in);
  DecodeOnly<OpenSecureChannelResponse>(in);
  static ChannelSecurity none;
  for (const char* type : {"MSG", "OPN"}) {
    const Chunk chunk{type, 'F', std::string(in)};
    for (ChannelSecurity* channel : {&none, &Secured()}) {
      if (chunk.type == "MSG") {
        (void)channel->OpenSymmetric(chunk);
      } else {
        (void)channel->OpenAsymmetric(chunk);
      }
    }
  }
  return 0;
}
