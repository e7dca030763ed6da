// Fuzz target for what an OPC UA server sends: the binary decoder (decoding ends with a
// value or an error, within the limits; a decoded value encodes back to bytes that decode
// to the same value; what decoding holds in memory at any moment stays within the agreed
// multiple of the input's size), the service responses, and the opening of chunks on an
// unsecured and on a signed-and-encrypted channel (refused or opened, never a crash).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNU_COUNTS_ALLOCATIONS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include "ua/binary.h"
#include "ua/channel_security.h"
#include "ua/messages.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ua fuzz: %s\n", what);
  std::abort();
}

#ifdef VARNU_COUNTS_ALLOCATIONS
// Bytes the process holds, counted by the sanitizer's allocation hooks, and the most it
// held since the last reset.
std::atomic<int64_t> live{0}, peak{0};
void OnMalloc(const volatile void*, size_t size) {
  const int64_t now = live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
void OnFree(const volatile void* p) {
  live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}
#endif

// Runs `decode` and, where allocations are counted (the sanitized fuzz build), fails when
// it held far more than decoding `input` may take. The sanitizer's allocator counts some
// allocations of a decode several times over (seen: four of one vector); eight times the
// bound leaves room for that and still catches what this is for, an input that makes
// decoding take hundreds or thousands of times its size.
template <class F>
void WithinMemoryBound(std::string_view input, const varnu::ua::DecodeLimits& limits, F decode) {
#ifdef VARNU_COUNTS_ALLOCATIONS
  static const bool hooked = (__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree), true);
  (void)hooked;
  const int64_t before = live.load();
  peak = before;
  decode();
  const int64_t bound = static_cast<int64_t>(input.size() * limits.max_memory_per_byte + limits.memory_floor);
  if (peak.load() - before > 8 * bound) {
    std::fprintf(stderr, "ua fuzz: decoding %zu bytes held %lld bytes, bound %lld\n", input.size(),
                 static_cast<long long>(peak.load() - before), static_cast<long long>(bound));
    Fail("decoding held more memory than the message's bound");
  }
#else
  (void)input;
  (void)limits;
  decode();
#endif
}

template <class T, class Decode, class Encode>
void Check(std::string_view input, Decode decode, Encode encode) {
  varnu::ua::DecodeLimits limits;
  limits.max_array_length = 4096;
  varnu::ua::Decoder d(input, limits);
  T value;
  bool decoded = false;
  WithinMemoryBound(input, limits, [&] { decoded = decode(d, value); });
  if (!decoded) return;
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
  // A small floor, so that a few kilobytes of input that claim megabytes are a finding.
  varnu::ua::DecodeLimits limits;
  limits.memory_floor = 64u << 10;
  WithinMemoryBound(input, limits, [&] {
    varnu::ua::Decoder d(input, limits);
    T value;
    (void)value.Decode(d);
  });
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
