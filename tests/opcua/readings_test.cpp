// How OPC UA results and changes become readings: values of every built-in type, the
// node-map lookup, what counts as a miss, the retry classification and schedule, the
// monitoring parameters, and messages cut to the size every buffer accepts.
#include <gmock/gmock.h>

#include "common/payload/codec.h"
#include "opcua/interval_reading.h"
#include "opcua/monitoring.h"
#include "opcua/readings.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using payload::Value;
using ::testing::HasSubstr;

// Wraps one built-in value in a scalar Variant. The C++ type of the argument picks the OPC UA
// type, which is why the tables write int8_t{-5} or uint16_t{60000} instead of plain numbers.
ua::Variant Scalar(ua::Scalar s) { return ua::Variant::Of(std::move(s)); }

// Calls can be nested: a matrix is a List of rows, each of them a List.
Value List(std::initializer_list<Value> items) { return Value::List(payload::ValueList(items)); }

// Some cases show that a value is converted and not just copied through. 0.1f widened to double
// would be 0.10000000149, yet 0.1 is expected; one tick past 1970 is 100 ns and needs seven
// decimals; the bytes 00 01 02 ff become the Base64 text "AAEC/w==". A null text becomes a default
// Value, not an empty string.
TEST(ReadingValue, EveryBuiltInTypeKeepsItsOwnTypeWhereYamlHasOne) {
  // The digits are upper case here and lower case in the expected text, so the Guid has to be
  // formatted anew.
  ua::Guid guid = *ua::ParseGuid("72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  struct Case {
    const char* name;
    // ByteString and XmlElement are built by their index in ua::Scalar, 15 and 16, because a bare
    // string would not say which alternative is meant. The ByteString also gives its length, 4,
    // since its literal starts with a NUL.
    ua::Variant in;
    Value out;
  } cases[] = {
      {"Boolean", Scalar(true), Value::Bool(true)},
      {"SByte", Scalar(int8_t{-5}), Value::Int(-5)},
      {"Byte", Scalar(uint8_t{200}), Value::Int(200)},
      {"Int16", Scalar(int16_t{-30000}), Value::Int(-30000)},
      {"UInt16", Scalar(uint16_t{60000}), Value::Int(60000)},
      {"Int32", Scalar(int32_t{-2000000000}), Value::Int(-2000000000)},
      {"UInt32", Scalar(uint32_t{4000000000u}), Value::Int(4000000000)},
      {"Int64", Scalar(int64_t{INT64_MIN}), Value::Int(INT64_MIN)},
      {"UInt64 max", Scalar(uint64_t{UINT64_MAX}), Value::Uint(UINT64_MAX)},
      {"Float as its shortest decimal", Scalar(0.1f), Value::Float(0.1)},
      {"Float NaN", Scalar(std::numeric_limits<float>::quiet_NaN()), Value::Float(std::nan(""))},
      {"Double", Scalar(-2.25), Value::Float(-2.25)},
      {"String", Scalar(ua::String{"Grüße"}), Value::String("Grüße")},
      {"null String", Scalar(ua::String::Null()), Value()},
      {"DateTime with milliseconds", Scalar(ua::DateTime::FromUnixMillis(1704164645678)),
       Value::String("2024-01-02T03:04:05.678Z")},
      {"DateTime with 100 ns", Scalar(ua::DateTime{ua::DateTime::FromUnixMillis(0).ticks + 1}),
       Value::String("1970-01-01T00:00:00.0000001Z")},
      {"DateTime before 1970", Scalar(ua::DateTime::FromUnixMillis(-1500)), Value::String("1969-12-31T23:59:58.5Z")},
      {"DateTime minimum", Scalar(ua::DateTime{0}), Value::String("1601-01-01T00:00:00Z")},
      {"DateTime maximum", Scalar(ua::DateTime{INT64_MAX}), Value::String("9999-12-31T23:59:59Z")},
      {"Guid", Scalar(guid), Value::String("72962b91-fa75-4ae6-8d28-b404dc7daf63")},
      {"ByteString", ua::Variant::Of(ua::Scalar(std::in_place_index<15>, std::string("\0\1\2\xff", 4))),
       Value::String("AAEC/w==")},
      {"XmlElement", ua::Variant::Of(ua::Scalar(std::in_place_index<16>, "<a>b</a>")),
       Value::String("<a>b</a>")},
      {"NodeId", Scalar(ua::NodeId::Text(1, "Counter")), Value::String("ns=1;s=Counter")},
      {"ExpandedNodeId", Scalar(ua::ExpandedNodeId{ua::NodeId::Numeric(0, 85), ua::String::Null(), 0}),
       Value::String("i=85")},
      {"ExpandedNodeId with URI and server",
       Scalar(ua::ExpandedNodeId{ua::NodeId::Numeric(3, 7), ua::String{"urn:plc"}, 2}),
       Value::String("svr=2;nsu=urn:plc;i=7")},
      {"StatusCode", Scalar(ua::StatusCode(0x800A0000)), Value::Int(0x800A0000)},
      {"QualifiedName", Scalar(ua::QualifiedName{1, ua::String{"Q"}}), Value::String("1:Q")},
      {"QualifiedName in namespace 0", Scalar(ua::QualifiedName{0, ua::String{"Q"}}), Value::String("Q")},
      {"LocalizedText", Scalar(ua::LocalizedText{"de", "Hallo"}), Value::String("Hallo")},
      {"LocalizedText without text", Scalar(ua::LocalizedText{"de", std::nullopt}), Value()},
      {"Int32 array", ua::Variant::ArrayOf(ua::TypeId::kInt32, {int32_t{1}, int32_t{-2}, int32_t{3}}),
       List({Value::Int(1), Value::Int(-2), Value::Int(3)})},
      {"empty array", ua::Variant::ArrayOf(ua::TypeId::kDouble, {}), Value::List()},
      {"2x3 matrix, last dimension innermost",
       ua::Variant::ArrayOf(ua::TypeId::kDouble, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, {2, 3}),
       List({List({Value::Float(1), Value::Float(2), Value::Float(3)}),
             List({Value::Float(4), Value::Float(5), Value::Float(6)})})},
      {"2x0 matrix", ua::Variant::ArrayOf(ua::TypeId::kInt32, {}, {2, 0}), List({Value::List(), Value::List()})},
      {"array of Variants", ua::Variant::ArrayOf(ua::TypeId::kVariant, {ua::Box<ua::Variant>(Scalar(true)),
                                                                       ua::Box<ua::Variant>(Scalar(ua::String{"x"}))}),
       List({Value::Bool(true), Value::String("x")})},
      {"null", ua::Variant{}, Value()},
  };
  for (const Case& c : cases) {
    auto got = ReadingValue(c.in);
    // A refusal ends the test here because *got would have no value to read; a wrong value only
    // fails its own case and the loop goes on.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    // The NaN case needs Value's equality to count two NaNs as equal, which plain doubles do not.
    EXPECT_EQ(*got, c.out) << c.name << ": " << payload::DebugString(*got);
  }
}

// The inputs break different rules: no plain form, dimensions that do not fit the elements,
// nesting too deep, too many rows. Empty rows as such are allowed, as the 2x0 matrix in the test
// above shows; here it is their number that must be refused.
TEST(ReadingValue, ValuesWithoutAUsableFormAreRefused) {
  const ua::Variant structure = Scalar(ua::ExtensionObject{ua::NodeId::Numeric(2, 5001), ua::ExtensionObject::Encoding::kBinary, "xx"});
  // 2 x 2 asks for four elements and three are there.
  const ua::Variant bad_matrix = ua::Variant::ArrayOf(ua::TypeId::kInt32, {int32_t{1}, int32_t{2}, int32_t{3}}, {2, 2});
  // (-1) x (-1) is 1 and matches the single element, so comparing the product with the element
  // count does not catch this one; the sign of each dimension matters.
  const ua::Variant negative = ua::Variant::ArrayOf(ua::TypeId::kInt32, {int32_t{1}}, {-1, -1});
  ua::Variant deep = Scalar(true);
  // Each turn boxes the previous value in a new Variant, which puts 20 levels around a Boolean
  // that would be accepted on its own.
  for (int i = 0; i < 20; ++i) deep = Scalar(ua::Box<ua::Variant>(deep));
  // The const copy gives &nested the same pointer type as the other addresses; the braced list in
  // the loop below cannot be deduced from mixed types.
  const ua::Variant nested = deep;
  // 21 bytes on the wire from a hostile server: no element, 2^31-1 empty rows.
  const ua::Variant empty_huge = ua::Variant::ArrayOf(ua::TypeId::kInt32, {}, {2147483647, 0});
  // The whole product is 0 and agrees with the missing elements, but the two outer dimensions ask
  // for 65536 x 65536 = 2^32 empty rows. Multiplied in 32 bits that count would wrap to 0 and look
  // harmless.
  const ua::Variant empty_huge_inner = ua::Variant::ArrayOf(ua::TypeId::kInt32, {}, {65536, 65536, 0});
  for (const ua::Variant* v : {&structure, &bad_matrix, &negative, &nested, &empty_huge, &empty_huge_inner})
    EXPECT_FALSE(ReadingValue(*v).ok()) << static_cast<int>(v->type);
  // A structure inside an array refuses the whole value rather than publishing part of it.
  EXPECT_FALSE(ReadingValue(ua::Variant::ArrayOf(ua::TypeId::kVariant, {ua::Box<ua::Variant>(Scalar(1.0)),
                                                                         ua::Box<ua::Variant>(structure)}))
                   .ok());
}

// Map entries need all three fields; the session entries below use the id and leave the other two
// empty.
NodeMapping Mapping(const std::string& id, const std::string& dp, const std::string& path) {
  NodeMapping m;
  m.NodeID = id;
  m.MongoID = dp;
  m.Path = path;
  return m;
}

// The file's keys are read folded to lower case; a result is found under its own form or
// the folded one, and the reading carries the key it was found by.
TEST(ReadingsFromResults, GoodResultsOfKnownNodesBecomeReadingsAndBadOnesCountAsMissed) {
  // Four keys are lower case while their NodeID is not, so they are found by the folded form;
  // "ns=3;s=Exact" is found as it stands.
  const std::map<std::string, NodeMapping> nodes = {
      {"ns=3;s=temp", Mapping("ns=3;s=Temp", "dp-temp", "Hall/Temp")},
      {"ns=3;s=Exact", Mapping("ns=3;s=Exact", "dp-exact", "")},
      {"ns=3;s=gone", Mapping("ns=3;s=Gone", "dp-gone", "")},
      {"ns=3;s=empty", Mapping("ns=3;s=Empty", "dp-empty", "")},
      {"ns=3;s=struct", Mapping("ns=3;s=Struct", "dp-struct", "")},
  };
  Session session;
  for (const char* id : {"ns=3;s=Temp", "ns=3;s=Exact", "ns=3;s=Gone", "ns=3;s=Empty", "ns=3;s=Elsewhere",
                         "ns=3;s=Struct", "not a node id"})
    session.push_back(Mapping(id, "", ""));
  // The text that is no node id is dropped, so seven entries give six items. It stands last, which
  // keeps item i in step with session entry i and lets the results below be numbered by the
  // session.
  const ReadList list = GetValueIds(session);
  ASSERT_EQ(list.items.size(), 6u);

  // Results belong to the items by position. The first two leave the status at its default, which
  // counts as good.
  std::vector<ua::DataValue> results(7);
  results[0].value = Scalar(21.5);
  results[1].value = Scalar(int32_t{7});
  results[2].status = ua::StatusCode(ua::StatusCode::kBadNodeIdUnknown);
  results[3].value = ua::Variant{};  // no value
  results[4].value = Scalar(true);   // not in the node map: neither reading nor miss
  // The node is mapped and the status is not bad, but a structure has no form as a reading: it
  // ends up in neither list.
  results[5].value = Scalar(ua::ExtensionObject{});
  results[6].value = Scalar(1.0);    // more results than requested nodes: ignored
  // The 1234 passed in is stamped on both readings, so they share one time.
  const ReadOutcome out = ReadingsFromResults(list, results, nodes, 1234);
  EXPECT_THAT(out.missed, ::testing::ElementsAre(2u, 3u));  // Gone and Empty, by their place
  ASSERT_EQ(out.readings.size(), 2u);
  // The NodeId is the map's key in lower case, not the requested "ns=3;s=Temp"; the other
  // identifiers come from the mapping.
  EXPECT_EQ(out.readings[0], (payload::Data{"ns=3;s=temp", Value::Float(21.5), "dp-temp", 1234, "Hall/Temp", ""}));
  EXPECT_EQ(out.readings[1], (payload::Data{"ns=3;s=Exact", Value::Int(7), "dp-exact", 1234, "", ""}));
}

// Here the lookup is a step of its own: FindNodeMapping gives the mapping, and DataFromChange puts
// the identifier it was handed into the record, not the map's key as ReadingsFromResults does.
TEST(DataFromChange, TheRecordKeepsTheIdentifiersOwnFormAndFindsItsFoldedKey) {
  const std::map<std::string, NodeMapping> nodes = {{"ns=2;s=line1.speed", Mapping("ns=2;s=Line1.Speed", "dp-1", "L1")}};
  ua::DataValue change;
  change.value = Scalar(3.5);
  auto d = DataFromChange("ns=2;s=Line1.Speed", change, FindNodeMapping(nodes, "ns=2;s=Line1.Speed"), 99);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (payload::Data{"ns=2;s=Line1.Speed", Value::Float(3.5), "dp-1", 99, "L1", ""}));

  // A node without a map entry still gives a record, with an empty MongoId; ReadingsFromResults
  // leaves such a node out.
  auto unknown = DataFromChange("ns=2;s=Other", change, FindNodeMapping(nodes, "ns=2;s=Other"), 99);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->MongoId, "");

  ua::DataValue no_variant;
  no_variant.status = ua::StatusCode(ua::StatusCode::kBadNodeIdUnknown);
  // The status keeps its default, so the null value alone has to cause the refusal.
  ua::DataValue null_value;
  null_value.value = ua::Variant{};
  const NodeMapping* speed = FindNodeMapping(nodes, "ns=2;s=Line1.Speed");
  EXPECT_FALSE(DataFromChange("ns=2;s=Line1.Speed", no_variant, speed, 1));
  EXPECT_FALSE(DataFromChange("ns=2;s=Line1.Speed", null_value, speed, 1));
  // The server lost its source and keeps the last value: not a reading of it now.
  for (uint32_t status : {0x80310000u /* BadNoCommunication */, 0x40000000u /* Uncertain */}) {
    // Value and mapping are both usable, so only the status can refuse the change. Its top two
    // bits are the severity, 10 for Bad and 01 for Uncertain: a check for Bad alone would let the
    // second one through.
    ua::DataValue stale;
    stale.value = Scalar(42.0);
    stale.status = ua::StatusCode(status);
    EXPECT_FALSE(DataFromChange("ns=2;s=Line1.Speed", stale, speed, 1)) << status;
  }
}

TEST(IsRecoverableSessionErr, SessionAndChannelFailuresAreRecoverableOthersAreNot) {
  // Status names appear both with and without their hexadecimal code, so the decision cannot
  // depend on the code. The last row contains the letters "eof" inside "peoff": a search for EOF
  // that ignores case and word limits would wrongly call it recoverable.
  const struct {
    const char* text;
    bool recoverable;
  } cases[] = {
      {"read request failed: Read: connection closed: EOF", true},
      {"read request failed: Read: read: Connection reset by peer: EOF", true},
      {"read request failed: Read: BadTimeout: no response within 10000 ms", true},
      {"read request failed: Read: service fault: BadSessionIdInvalid (0x80250000)", true},
      {"read request failed: Read: service fault: BadSessionNotActivated", true},
      {"read request failed: Read: BadSecureChannelClosed: the channel is closed", true},
      {"read request failed: Read: service fault: BadSecureChannelTokenUnknown", true},
      {"read request failed: Read: BadServerNotConnected: not connected to the server, reconnecting", true},
      {"read request failed: Read: service fault: BadSessionClosed", true},
      {"read request failed: Read: service fault: BadTooManyOperations (0x80100000)", false},
      {"read request failed: Read: service fault: BadNothingToDo", false},
      {"read request failed: Read: BadUnknownResponse: 2 results for 1 nodes", false},
      {"the value of the peoff node", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRecoverableSessionErr(Status::Error(c.text)), c.recoverable) << c.text;
  // Success is not an error to recover from, so it must not trigger a reconnect or retry.
  EXPECT_FALSE(IsRecoverableSessionErr(Status::Ok()));
}

TEST(RetryDelay, ZeroThenDoublingFromFiftyToFourHundredMilliseconds) {
  // Attempts count from 1, hence the index attempt - 1. From the second on the delay is 50 ms
  // times 2^(attempt - 2), so the fourth waits 50 x 4 = 200 ms; all five together wait 750 ms.
  const int expected[] = {0, 50, 100, 200, 400};
  for (int attempt = 1; attempt <= 5; ++attempt) EXPECT_EQ(RetryDelay(attempt).count(), expected[attempt - 1]);
}

TEST(MonitoringParameters, QueueSizeWorkersAndNumericNodes) {
  // The queue holds the samples that fit into one interval: 1000 / 500 gives 2, and 1000 / 300 =
  // 3.33 gives 3. It is at least 1, as for 100 / 500, and a sampling time of zero or below also
  // gives 1 instead of a division by it.
  const struct {
    int64_t interval;
    double sampling;
    uint32_t queue;
  } sizes[] = {{1000, 500, 2}, {1000, 300, 3}, {100, 500, 1}, {1000, 0, 1}, {1000, -1, 1}, {0, 500, 1}, {1000, 0.001, 1000000}};
  for (const auto& c : sizes)
    EXPECT_EQ(MonitorQueueSize(c.interval, c.sampling), c.queue) << c.interval << " / " << c.sampling;

  EXPECT_EQ(MonitorWorkerCount(0), 1);
  EXPECT_EQ(MonitorWorkerCount(-3), 1);
  EXPECT_EQ(MonitorWorkerCount(4), 4);
  // The worker count is held between 1 and 64, so a mistyped setting cannot start thousands of
  // workers or none.
  EXPECT_EQ(MonitorWorkerCount(100000), 64);

  const auto numeric = [](ua::Variant v) {
    ua::DataValue d;
    d.value = std::move(v);
    return IsNumericValue(d);
  };
  // These are the eight integer types and the two floating-point ones; a failure prints the
  // alternative's index in ua::Scalar.
  for (ua::Scalar s : {ua::Scalar(int8_t{1}), ua::Scalar(uint8_t{1}), ua::Scalar(int16_t{1}), ua::Scalar(uint16_t{1}),
                       ua::Scalar(int32_t{1}), ua::Scalar(uint32_t{1}), ua::Scalar(int64_t{1}), ua::Scalar(uint64_t{1}),
                       ua::Scalar(1.0f), ua::Scalar(1.0)})
    EXPECT_TRUE(numeric(Scalar(s))) << s.index();
  // A Boolean, a digit in a String, a DateTime made from an integer and an array with one Double
  // all look close to a number, but only numeric scalars count.
  EXPECT_FALSE(numeric(Scalar(true)));
  EXPECT_FALSE(numeric(Scalar(ua::String{"1"})));
  EXPECT_FALSE(numeric(Scalar(ua::DateTime{1})));
  EXPECT_FALSE(numeric(ua::Variant::ArrayOf(ua::TypeId::kDouble, {1.0})));
  // A DataValue without any value must give false and not be read.
  EXPECT_FALSE(IsNumericValue(ua::DataValue{}));
}

// A tick's readings go out as one message unless that would exceed what a buffer accepts;
// then they are split, and a single reading too large for any message is left out.
TEST(DataMessages, ReadingsAreSplitToTheAgreedSizeAndAnOversizedOneIsLeftOut) {
  std::vector<payload::Data> small = {{"ns=1;s=A", Value::Int(1), "a", 1, "", ""}, {"ns=1;s=B", Value::Int(2), "b", 1, "", ""}};
  auto one = DataMessages("svc", small);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].readings, 2u);
  EXPECT_EQ(one[0].message.serviceid(), "svc");
  EXPECT_EQ(one[0].message.type(), "data");
  EXPECT_EQ(*payload::DecodeBatch<payload::Data>(one[0].message.msg()), small);

  // Three values of a third of the limit fill it before identifiers and framing are added, so A, B
  // and C cannot share one message.
  const std::string big(payload::kMaxBatchBytes / 3, 'x');
  std::vector<payload::Data> large;
  for (const char* id : {"ns=1;s=A", "ns=1;s=B", "ns=1;s=C"}) large.push_back({id, Value::String(big), "", 1, "", ""});
  // The value alone is as long as the whole limit, so no message could carry this reading. D
  // follows it to show that dropping one reading does not stop those after it.
  large.push_back({"ns=1;s=Huge", Value::String(std::string(payload::kMaxBatchBytes, 'y')), "", 1, "", ""});
  large.push_back({"ns=1;s=D", Value::Int(4), "", 1, "", ""});
  auto split = DataMessages("svc", large);
  std::vector<std::string> ids;
  for (const auto& [m, count] : split) {
    EXPECT_LE(m.msg().size(), payload::kMaxBatchBytes);
    auto batch = payload::DecodeBatch<payload::Data>(m.msg());
    ASSERT_TRUE(batch.ok()) << batch.status().message();
    // The count that comes with each message must match what is really in it.
    EXPECT_EQ(batch->size(), count);
    for (const payload::Data& d : *batch) ids.push_back(d.NodeId);
  }
  // Collected over all messages, the identifiers show that order survives the split, nothing is
  // sent twice, and just Huge is missing.
  EXPECT_THAT(ids, ::testing::ElementsAre("ns=1;s=A", "ns=1;s=B", "ns=1;s=C", "ns=1;s=D"));
}

}  // namespace
}  // namespace varnu::opcua
