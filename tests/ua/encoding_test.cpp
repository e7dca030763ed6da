/*
 * Checks the binary encoding in both directions, the text form of node ids and the names of status
 * codes, all in memory and without a server. An Encoder appends to a string its caller owns; a
 * Decoder reads from a view of bytes, returns false when it fails and keeps the reason in
 * status(). Fixed byte sequences pin the wire format first, then one shared list of values is
 * encoded and decoded back, and the same list is cut short at each byte. Hand-built messages with
 * false lengths, deep nesting or many tiny elements then check the decoder's limits.
 */
#include <gmock/gmock.h>
#include <malloc.h>

#include <cmath>
#include <limits>

#include "ua/binary.h"
#include "ua/messages.h"
#include "ua/node_id.h"
#include "ua/status_code.h"

namespace varnu::ua {
namespace {

// Takes ints because values such as 0xFF would be a narrowing error in a list of signed chars.
// Zero bytes are kept, as each one is pushed on its own.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Runs f on an Encoder that writes straight into out, so the bytes are complete once f returns.
template <class F>
std::string Encoded(F f) {
  std::string out;
  Encoder e(out);
  f(e);
  return out;
}

TEST(Binary, KnownEncodings) {
  // Namespace 0 with an identifier up to 255 gets the shortest form: a zero byte, then 72 as 0x48.
  EXPECT_EQ(Encoded([](Encoder& e) { e.NodeId(NodeId::Numeric(0, 72)); }), Bytes({0x00, 0x48}));
  // The four-byte form has one byte for the namespace and two for the identifier, low byte first:
  // 1025 is 0x0401, sent as 01 04.
  EXPECT_EQ(Encoded([](Encoder& e) { e.NodeId(NodeId::Numeric(5, 1025)); }), Bytes({0x01, 0x05, 0x01, 0x04}));
  // 70000 is 0x00011170 and does not fit 16 bits, so the full form is used, with a two-byte
  // namespace and a four-byte identifier.
  EXPECT_EQ(Encoded([](Encoder& e) { e.NodeId(NodeId::Numeric(2, 70000)); }),
            Bytes({0x02, 0x02, 0x00, 0x70, 0x11, 0x01, 0x00}));
  // The length counts bytes, not characters: three letters and one character of three UTF-8 bytes
  // make 6.
  EXPECT_EQ(Encoded([](Encoder& e) { e.NodeId(NodeId::Text(1, "Hot\xe6\xb0\xb4")); }),
            Bytes({0x03, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 'H', 'o', 't', 0xE6, 0xB0, 0xB4}));
  // A null string is length -1, which keeps it distinct from an empty one of length 0.
  EXPECT_EQ(Encoded([](Encoder& e) { e.String(String::Null()); }), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Encoded([](Encoder& e) { e.Variant(Variant::Of(int32_t{-2})); }),
            Bytes({0x06, 0xFE, 0xFF, 0xFF, 0xFF}));
  // 0xC3 is 0x80 for an array, 0x40 for dimensions and 3 for Byte. The elements come before the
  // dimensions, which are an array of their own: length 2, then 2 and 2.
  EXPECT_EQ(Encoded([](Encoder& e) {
              e.Variant(Variant::ArrayOf(TypeId::kByte, {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}}, {2, 2}));
            }),
            Bytes({0xC3, 0x04, 0, 0, 0, 1, 2, 3, 4, 0x02, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
  // The first three fields are numbers and go low byte first; the last eight bytes keep their
  // order.
  Guid g{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
  EXPECT_EQ(Encoded([&](Encoder& e) { e.Guid(g); }),
            Bytes({0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}));
}

// The round trip and the truncation test both use this list, so a value added here is covered by
// both. It holds extremes of the integer types, null next to empty strings, and nested and array
// values.
std::vector<Variant> EveryType() {
  // Each optional field is filled, so that a field skipped or read out of order breaks the round
  // trip.
  DataValue dv;
  dv.value = Variant::Of(3.5);
  dv.status = StatusCode(StatusCode::kBadTimeout);
  dv.source_timestamp = DateTime::FromUnixMillis(1700000000123);
  dv.source_picoseconds = 10;
  dv.server_timestamp = DateTime::FromUnixMillis(1700000000456);
  dv.server_picoseconds = 20;
  DiagnosticInfo inner;
  inner.additional_info = "inner";
  DiagnosticInfo di;
  di.symbolic_id = 1;
  di.namespace_uri = 2;
  di.locale = 3;
  di.localized_text = 4;
  di.additional_info = "outer";
  di.inner_status = StatusCode(StatusCode::kBadNodeIdUnknown);
  di.inner = Box<DiagnosticInfo>(inner);
  ExpandedNodeId expanded{NodeId::Text(3, "x"), String{"urn:a", false}, 7};
  // The explicit length keeps the trailing zero byte, at which a plain literal would end.
  ExtensionObject unknown{NodeId::Numeric(2, 5001), ExtensionObject::Encoding::kBinary, std::string("\x01\x02\x00", 3)};
  NodeId opaque;
  opaque.ns = 4;
  opaque.kind = NodeId::Kind::kOpaque;
  opaque.text = std::string("\x00\xFF", 2);
  NodeId guid_id;
  guid_id.kind = NodeId::Kind::kGuid;
  guid_id.guid = Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  return {
      Variant(),
      Variant::Of(true),
      Variant::Of(int8_t{-128}),
      Variant::Of(uint8_t{255}),
      Variant::Of(int16_t{-32768}),
      Variant::Of(uint16_t{65535}),
      Variant::Of(std::numeric_limits<int32_t>::min()),
      Variant::Of(std::numeric_limits<uint32_t>::max()),
      Variant::Of(std::numeric_limits<int64_t>::min()),
      Variant::Of(std::numeric_limits<uint64_t>::max()),
      Variant::Of(1.5f),
      Variant::Of(-0.0),
      Variant::Of(String{"Ölkühler", false}),
      Variant::Of(String::Null()),
      Variant::Of(DateTime::FromUnixMillis(0)),
      Variant::Of(Guid{0xDEADBEEF, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}}),
      [] { Variant v; v.type = TypeId::kByteString; v.values.emplace_back(std::in_place_index<15>, std::string("\x00\x01", 2)); return v; }(),
      [] { Variant v; v.type = TypeId::kXmlElement; v.values.emplace_back(std::in_place_index<16>, "<a/>"); return v; }(),
      Variant::Of(NodeId::Numeric(0, 85)),
      Variant::Of(opaque),
      Variant::Of(guid_id),
      Variant::Of(expanded),
      Variant::Of(StatusCode(StatusCode::kBadTypeMismatch)),
      Variant::Of(QualifiedName{2, {"Speed", false}}),
      Variant::Of(LocalizedText{"en-US", "Speed"}),
      Variant::Of(LocalizedText{std::nullopt, "only text"}),
      Variant::Of(unknown),
      Variant::Of(Box<DataValue>(dv)),
      Variant::Of(Box<Variant>(Variant::Of(int32_t{7}))),
      Variant::Of(Box<DiagnosticInfo>(di)),
      Variant::ArrayOf(TypeId::kDouble, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, {2, 3}),
      Variant::ArrayOf(TypeId::kString, {String{"a", false}, String::Null(), String{"", false}}),
      Variant::ArrayOf(TypeId::kVariant, {Box<Variant>(Variant::Of(true)), Box<Variant>(Variant::Of(String{"x", false}))}),
      Variant::ArrayOf(TypeId::kInt32, {}),
  };
}

TEST(Binary, EveryBuiltInTypeRoundTrips) {
  for (const Variant& v : EveryType()) {
    std::string bytes;
    Encoder(bytes).Variant(v);
    Decoder d(bytes);
    Variant back;
    ASSERT_TRUE(d.Variant(back)) << static_cast<int>(v.type) << ": " << d.status().message();
    // Equal values are not enough: a byte left over would be taken for the start of the next field
    // in a real message.
    EXPECT_EQ(d.remaining(), 0u) << static_cast<int>(v.type);
    EXPECT_EQ(back, v) << static_cast<int>(v.type);
  }
}

TEST(Binary, TruncationAtEveryByteFailsCleanly) {
  std::string all;
  Encoder e(all);
  for (const Variant& v : EveryType()) e.Variant(v);
  // Stops one short of the full size, so the last value is incomplete in every round.
  for (size_t cut = 0; cut < all.size(); ++cut) {
    Decoder d(std::string_view(all).substr(0, cut));
    Variant v;
    size_t decoded = 0;
    while (d.remaining() > 0 && d.Variant(v)) ++decoded;
    // A cut between two values leaves a valid shorter sequence, so the test counts values instead
    // of expecting an error. With cut = 1 the empty Variant, a single zero byte, decodes and the
    // loop ends at 1.
    EXPECT_LT(decoded, EveryType().size());
  }
}

TEST(Binary, HostileLengthsAndNestingAreRefused) {
  // In the first byte the low six bits are the type, 0x80 marks an array and 0x40 dimensions.
  // Length -1 means null, so the negative cases use -2 (FE FF FF FF). The dimension mismatch has
  // two elements but one dimension of 3.
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"huge array", Bytes({0x86, 0xFF, 0xFF, 0xFF, 0x7F}), "BadEncodingLimitsExceeded"},
      {"array beyond the message", Bytes({0x86, 0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4}), "longer than the rest"},
      {"negative array", Bytes({0x86, 0xFE, 0xFF, 0xFF, 0xFF}), "negative array length"},
      {"string beyond the message", Bytes({0x0C, 0x10, 0x00, 0x00, 0x00, 'a'}), "runs past the end"},
      {"negative string", Bytes({0x0C, 0xFE, 0xFF, 0xFF, 0xFF}), "negative string length"},
      {"unknown type", Bytes({0x1F}), "unknown Variant type"},
      {"dimensions on scalar", Bytes({0x46, 0, 0, 0, 0}), "dimensions on a scalar"},
      {"dimension mismatch", Bytes({0xC3, 0x02, 0, 0, 0, 1, 2, 0x01, 0, 0, 0, 3, 0, 0, 0}), "do not match"},
      {"bad node id encoding", Bytes({0x11, 0x09}), "unknown NodeId encoding"},
      {"bad extension encoding", Bytes({0x16, 0x00, 0x00, 0x07}), "unknown ExtensionObject encoding"},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes);
    Variant v;
    EXPECT_FALSE(d.Variant(v)) << c.what;
    EXPECT_THAT(d.status().message(), ::testing::HasSubstr(c.error)) << c.what;
  }
  std::string deep;
  // The closing zero byte makes the nesting complete and well formed, so its depth is the only
  // ground for refusing it.
  for (int i = 0; i < 100; ++i) deep.push_back(0x18);  // Variant holding a Variant ...
  deep.push_back(0x00);
  Decoder d(deep);
  Variant v;
  EXPECT_FALSE(d.Variant(v));
  EXPECT_THAT(d.status().message(), ::testing::HasSubstr("nested too deeply"));

  std::string diag;
  // 0x40 is the mask bit for an inner DiagnosticInfo, so each byte opens one more level and the
  // final zero closes the innermost.
  for (int i = 0; i < 11; ++i) diag.push_back(0x40);
  diag.push_back(0x00);
  Decoder dd(diag);
  DiagnosticInfo di;
  EXPECT_FALSE(dd.DiagnosticInfo(di));
  EXPECT_THAT(dd.status().message(), ::testing::HasSubstr("DiagnosticInfo nested too deeply"));
}

// What decoding one message may take in memory is bounded by its size (32 bytes for each
// byte received, plus 1 MiB): a message that claims more than it carries is refused
// before it is allocated, and dense arrays of the smallest elements still decode.
TEST(Binary, DecodedMemoryIsBoundedByTheMessage) {
  // Repeats one byte n times as the elements, so it fits only types whose element is a single byte
  // on the wire.
  const auto array_of = [](uint8_t type, size_t n, char element) {
    std::string out(1, static_cast<char>(0x80 | type));
    Encoder(out).Int32(static_cast<int32_t>(n));
    return out + std::string(n, element);
  };
  // Elements of the Null type take no bytes at all: any length would be a free claim.
  const std::string nulls = array_of(0, 5, 0);
  Decoder null_array(nulls);
  Variant v;
  EXPECT_FALSE(null_array.Variant(v));
  EXPECT_THAT(null_array.status().message(), ::testing::HasSubstr("an array of the Null type"));

  // A million empty DataValues (one byte each on the wire) would take ~150 MB.
  for (uint8_t type : {uint8_t{23}, uint8_t{25}, uint8_t{24}}) {  // DataValue, DiagnosticInfo, Variant
    // A zero byte is a complete empty element for each of these types. The message is 1,000,005
    // bytes, which allows about 33 MB, far less than the decoded elements would take.
    const std::string empty = array_of(type, 1'000'000, 0);
    Decoder empty_structures(empty);
    EXPECT_FALSE(empty_structures.Variant(v)) << int(type);
    EXPECT_THAT(empty_structures.status().message(), ::testing::HasSubstr("BadEncodingLimitsExceeded")) << int(type);
  }
  std::string read_response;
  {
    Encoder e(read_response);
    e.Int64(0), e.UInt32(0), e.UInt32(0), e.Byte(0), e.Int32(-1), e.NodeId(NodeId()), e.Byte(0);  // header
    // The same claim inside a whole response, where the DataValues form a plain array without a
    // Variant around it, so the limit has to hold on that path too.
    e.Int32(1'000'000);
    read_response += std::string(1'000'000, '\0');
    e.Int32(-1);
  }
  ReadResponse response;
  Decoder read(read_response);
  EXPECT_FALSE(response.Decode(read));
  EXPECT_THAT(read.status().message(), ::testing::HasSubstr("BadEncodingLimitsExceeded"));

  // A dense array of a million Bytes decodes, within the bound it was charged against.
  const std::string bytes = array_of(3, 1'000'000, 7);
  // Large blocks are mapped outside the heap and counted apart, so uordblks alone would miss the
  // storage of a big vector.
  const auto held = [] { return ::mallinfo2().uordblks + ::mallinfo2().hblkhd; };  // heap and mmapped
  // A fresh value, because v may still hold memory from the decodes above and would blur the
  // difference.
  Variant dense_value;
  const size_t before = held();
  Decoder dense(bytes);
  ASSERT_TRUE(dense.Variant(dense_value)) << dense.status().message();
  // Measured while dense_value is still alive, so its storage is part of the count.
  const size_t taken = held() - before;
  EXPECT_EQ(dense_value.values.size(), 1'000'000u);
  EXPECT_LE(taken, bytes.size() * DecodeLimits().max_memory_per_byte + DecodeLimits().memory_floor);
  // And texts, each in a box of its own.
  std::string texts(1, static_cast<char>(0x80 | 12));
  // Each text takes 7 bytes, four of length and three letters. The 700,005 bytes allow about 23
  // MB, or some 234 bytes for each decoded text.
  Encoder(texts).Int32(100'000);
  for (int i = 0; i < 100'000; ++i) Encoder(texts).Text("abc");
  Decoder strings(texts);
  ASSERT_TRUE(strings.Variant(v)) << strings.status().message();
  EXPECT_EQ(ScalarAs<String>(v.values[99'999])->text, "abc");
}

TEST(NodeIdText, ParseAndCanonicalPrint) {
  // Printing drops ns=0 and writes a Guid in lower case. A string identifier runs to the end of
  // the text, so semicolons, quotes and equals signs in it belong to the name.
  const struct {
    const char* in;
    const char* canonical;
  } good[] = {
      {"i=85", "i=85"},
      {"ns=0;i=85", "i=85"},
      {"ns=2;s=Line1.Speed", "ns=2;s=Line1.Speed"},
      {"ns=3;s=\"DB_Process\".\"Temp\"", "ns=3;s=\"DB_Process\".\"Temp\""},
      {"s=with;semicolon=and equals", "s=with;semicolon=and equals"},
      {"ns=1;g=09087E75-8E5E-499B-954F-F2A9603DB28A", "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a"},
      {"ns=1;b=M/RbKBsRVkePCePcx24oRA==", "ns=1;b=M/RbKBsRVkePCePcx24oRA=="},
      {"ns=65535;i=4294967295", "ns=65535;i=4294967295"},
  };
  for (const auto& c : good) {
    auto id = ParseNodeId(c.in);
    ASSERT_TRUE(id.ok()) << c.in << ": " << id.status().message();
    EXPECT_EQ(ToString(*id), c.canonical);
    // The printed form has to parse to the same id, or an id saved as text would name another node
    // when read back.
    auto again = ParseNodeId(ToString(*id));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *id);
  }
  // 4294967296 and 65536 are one past the largest identifier and namespace, whose limits are
  // accepted above. Ids that give a namespace URI or a server index are refused too.
  for (const char* bad : {"", "85", "x=1", "i=", "i=abc", "i=4294967296", "ns=65536;i=1", "ns=;i=1", "ns=1",
                          "nsu=urn:x;i=1", "svr=1;i=1", "ns=1;g=not-a-guid", "ns=1;b=***"}) {
    EXPECT_FALSE(ParseNodeId(bad).ok()) << bad;
  }
}

TEST(StatusCodes, NamesForEveryStandardCode) {
  EXPECT_GT(KnownStatusCodeCount(), 250u);
  EXPECT_EQ(StatusCodeName(0x80250000), "BadSessionIdInvalid");
  EXPECT_EQ(StatusCodeName(0x800A0000), "BadTimeout");
  EXPECT_EQ(StatusCodeName(0x00000000), "Good");
  EXPECT_EQ(StatusCodeName(0x40920000), "UncertainInitialValue");
  EXPECT_EQ(StatusCodeName(0x80740400), "BadTypeMismatch");  // info bits do not change the name
  // An unknown code has an empty name, and ToString then prints the number alone, without
  // parentheses.
  EXPECT_EQ(StatusCodeName(0x81FF0000), "");
  EXPECT_EQ(StatusCode(0x800A0000).ToString(), "BadTimeout (0x800A0000)");
  EXPECT_EQ(StatusCode(0x81FF0000).ToString(), "0x81FF0000");
  // The top two bits give the severity: 0x4 is 01, uncertain; 0x8 is 10, bad; 0x0 is 00, good. A
  // good code may still have other bits set, as 0x002D0000 does.
  EXPECT_TRUE(StatusCode(0x40920000).IsUncertain());
  EXPECT_TRUE(StatusCode(0x80250000).IsBad());
  EXPECT_TRUE(StatusCode(0x002D0000).IsGood());
}

}  // namespace
}  // namespace varnu::ua
