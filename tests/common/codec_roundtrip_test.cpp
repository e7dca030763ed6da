// What the gateway writes must come back unchanged, through both readers: the fast scanner
// must accept every document the writer produces, and libyaml must read it the same way.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/common/codec_test_util.h"

namespace varnu::payload {
namespace {

using internal::FrontEnd;

// The name becomes part of the test's name once its punctuation is replaced, so names must still
// differ after that step.
struct ValueCase {
  const char* name;
  Value value;
};
// googletest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name << ": " << DebugString(c.value); }

// Gives nested braces a concrete pair type, so the table below can spell map entries as plain
// braced lists.
ValueMap M(std::initializer_list<std::pair<std::string, Value>> l) { return ValueMap(l); }

// The table gathers numbers at the edges of their types and texts that would change type if
// written without quotes: the text "42" must not come back as Int 42, nor Float 20.0 as Int 20.
std::vector<ValueCase> ValueCases() {
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 is the first integer that needs Uint, and 1e20 is whole but above even the uint64 maximum
  // (about 1.8e19). The text with controls needs an explicit length because of its inner NUL; 29
  // counts its 28 characters and the literal's closing NUL, so the text also ends in one.
  return {
      {"null", Value()},
      {"true", Value::Bool(true)},
      {"false", Value::Bool(false)},
      {"zero", Value::Int(0)},
      {"negative", Value::Int(-17)},
      {"int64 max", Value::Int(std::numeric_limits<int64_t>::max())},
      {"int64 min", Value::Int(std::numeric_limits<int64_t>::min())},
      {"uint64 above int64", Value::Uint(uint64_t{1} << 63)},
      {"uint64 max", Value::Uint(std::numeric_limits<uint64_t>::max())},
      {"float with integral value", Value::Float(20.0)},
      {"negative integral float", Value::Float(-3.0)},
      {"negative zero", Value::Float(-0.0)},
      {"fraction", Value::Float(21.375)},
      {"shortest repr", Value::Float(0.1)},
      {"large float", Value::Float(1e300)},
      {"float beyond int64", Value::Float(1e20)},
      {"denormal", Value::Float(5e-324)},
      {"nan", Value::Float(std::numeric_limits<double>::quiet_NaN())},
      {"inf", Value::Float(inf)},
      {"minus inf", Value::Float(-inf)},
      {"empty text", Value::String("")},
      {"text like int", Value::String("42")},
      {"text like float", Value::String("20.0")},
      {"text like bool", Value::String("true")},
      {"text like null", Value::String("null")},
      {"text tilde", Value::String("~")},
      {"text like hex", Value::String("0x1F")},
      {"text like inf", Value::String(".inf")},
      {"text with spaces", Value::String("  padded  ")},
      {"text with indicators", Value::String("- a: b #c [d] {e} 'f' &g *h !i |j >k %l @m `n")},
      {"text with quotes", Value::String("say \"hi\" \\ back")},
      {"text with controls", Value::String(std::string("nul\0tab\tcr\rlf\nbell\aesc\x1b del\x7f", 29))},
      {"text unicode", Value::String("Ölkühler 温度 😀")},
      {"text with unicode breaks", Value::String("nel\u0085ls\u2028ps\u2029bom\ufeff")},
      {"text document marker", Value::String("---")},
      {"empty list", Value::List()},
      {"empty map", Value::Map()},
      {"list of mixed", Value::List({Value::Int(1), Value::String("2"), Value::Float(3.0), Value(),
                                     Value::Bool(false)})},
      {"nested lists", Value::List({Value::List({Value::Int(1), Value::List()}),
                                    Value::List({Value::List({Value::Float(0.5)})})})},
      {"map", Value::Map(M({{"a", Value::Int(1)}, {"b: c", Value::List({Value::String("x")})}}))},
      {"list of maps", Value::List({Value::Map(M({{"k", Value()}, {"l", Value::Map()}})),
                                    Value::Map(M({{"", Value::String("empty key")}}))})},
      {"map with a key too long for an implicit key",
       Value::Map(M({{std::string(1500, 'k'), Value::List({Value::Int(1)})}, {"short", Value()}}))},
      {"map of maps", Value::Map(M({{"outer", Value::Map(M({{"inner", Value::Int(-1)}}))}}))},
  };
}

// TEST_P needs a class to carry the parameter; there is no shared state to set up, so it is empty.
class ValueRoundTrip : public ::testing::TestWithParam<ValueCase> {};

// What the writer produces is read by the fast scanner, apart from keys too long for it.
bool FastFormExpected(const Value& v) {
  // The check goes down into lists and maps because one long key at any depth puts the whole
  // document out of the fast scanner's reach.
  if (v.kind() == Value::Kind::kList) {
    for (const Value& e : v.as_list())
      if (!FastFormExpected(e)) return false;
  }
  // The limit of 900 bytes separates the table's 1500-byte key from its other keys, which have at
  // most five. A new case with a key near the limit should be checked against what the scanner
  // really takes.
  if (v.kind() == Value::Kind::kMap) {
    for (const auto& [k, e] : v.as_map())
      if (k.size() > 900 || !FastFormExpected(e)) return false;
  }
  // Scalars and empty containers end the recursion here, whatever their text holds.
  return true;
}

TEST_P(ValueRoundTrip, SurvivesEncodeAndDecodeWithItsType) {
  Data d;
  // The quotes inside the node id make the writer escape them in every case, whatever the value
  // is.
  d.NodeId = "ns=3;s=\"DB\".\"Value\"";
  d.Value = GetParam().value;
  d.MongoId = "64f1c2a9e4b0";
  d.Timestamp = 1765000000123;
  d.Path = "Hall 2/Line 1";
  // Two equal items put a second item right after the value, so a nested value that is not closed
  // properly would spoil what follows it.
  const std::vector<Data> batch{d, d};
  const std::string yaml = Encode(batch);

  // kAuto has to read every value in the table, including the one with the long key that the
  // kFastOnly check below leaves out.
  for (FrontEnd fe : {FrontEnd::kAuto, FrontEnd::kLibyamlOnly}) {
    auto decoded = internal::DecodeBatchWith<Data>(fe, yaml, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message() << "\n" << yaml;
    EXPECT_EQ(*decoded, batch) << yaml;
  }
  // The bare value document too.
  const std::string doc = EncodeValue(GetParam().value);
  for (FrontEnd fe : {FrontEnd::kAuto, FrontEnd::kLibyamlOnly}) {
    auto v = internal::DecodeValueWith(fe, doc, {});
    ASSERT_TRUE(v.ok()) << v.status().message() << "\n" << doc;
    EXPECT_EQ(*v, GetParam().value) << doc;
  }
  // This works one way only: where the fast form is not expected nothing is asserted, so a scanner
  // that learns to take longer keys does not fail here.
  if (FastFormExpected(GetParam().value)) {
    EXPECT_TRUE(internal::DecodeBatchWith<Data>(FrontEnd::kFastOnly, yaml, {}).ok()) << yaml;
    EXPECT_TRUE(internal::DecodeValueWith(FrontEnd::kFastOnly, doc, {}).ok()) << doc;
  }
}

// googletest allows only letters, digits and underscores in these names, so "text like int"
// becomes text_like_int.
INSTANTIATE_TEST_SUITE_P(Values, ValueRoundTrip, ::testing::ValuesIn(ValueCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // The cast matters because isalnum is undefined for negative values,
                           // which a plain char may hold.
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(RecordRoundTrip, EveryRecordTypeThroughBothReaders) {
  FullAlarm alarm{4711, "Pressure", "2026-12-15T08:00:00.123Z", {"Oil pressure low", "Pump 2"},
                  {}, "press-07", "gw-1"};
  const std::vector<FullAlarm> alarms{alarm, FullAlarm{}};
  CMD cmd{"opcua_3", "ns=2;s=Setpoint", "42.5", "Double"};
  SetRootNode root{"3", "ns=2;i=85"};
  SetNode nodes{"3", {}};
  // Runs through all 256 byte values and then 0 to 43 again. Values from 128 up are negative where
  // char is signed, yet must be written as 128 to 255 and come back as the same char.
  for (int i = 0; i < 300; ++i) nodes.Nodes.push_back(static_cast<char>(i % 256));

  // Both readers are named outright here, without kAuto, so a refusal by either one fails the
  // test.
  for (FrontEnd fe : {FrontEnd::kFastOnly, FrontEnd::kLibyamlOnly}) {
    auto a = internal::DecodeBatchWith<FullAlarm>(fe, Encode(alarms), {});
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ(*a, alarms);
    auto c = internal::DecodeRecordWith<CMD>(fe, Encode(cmd), {});
    ASSERT_TRUE(c.ok()) << c.status().message();
    EXPECT_EQ(*c, cmd);
    auto r = internal::DecodeRecordWith<SetRootNode>(fe, Encode(root), {});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, root);
    auto n = internal::DecodeRecordWith<SetNode>(fe, Encode(nodes), {});
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, nodes);
  }
}

// These are exact bytes, so any change of spacing, quoting or key order fails. Float 20.0 keeps
// its ".0", without which it would read back as an integer.
TEST(WireForm, KeysInDeclarationOrderAndEveryFieldWritten) {
  Data d;
  d.NodeId = "ns=2;i=5";
  d.Value = Value::Float(20.0);
  d.Timestamp = 1700000000000;
  EXPECT_EQ(Encode(std::vector<Data>{d}),
            "- nodeid: \"ns=2;i=5\"\n"
            "  value: 20.0\n"
            "  mongoid: \"\"\n"
            "  timestamp: 1700000000000\n"
            "  path: \"\"\n");
  EXPECT_EQ(Encode(std::vector<Data>{Data{}}, WithCategory::kYes),
            "- nodeid: \"\"\n  value: null\n  mongoid: \"\"\n  timestamp: 0\n  path: \"\"\n"
            "  category: \"\"\n");
  EXPECT_EQ(Encode(std::vector<FullAlarm>{FullAlarm{}}),
            "- alarmclassid: 0\n  alarmclassname: \"\"\n  raisetime: \"\"\n  eventtext: []\n"
            "  statetext: []\n  hostname: \"\"\n  gatewayuid: \"\"\n");
  EXPECT_EQ(Encode(CMD{"opcua_1", "ns=2;s=A", "1", "Int16"}),
            "receiver: \"opcua_1\"\nnodeid: \"ns=2;s=A\"\nvalue: \"1\"\ndatatype: \"Int16\"\n");
  // Nodes go out as byte numbers, one to a line: "[" is 91 and "]" is 93.
  EXPECT_EQ(Encode(SetNode{"1", "[]"}), "receiver: \"1\"\nnodes:\n  - 91\n  - 93\n");
  EXPECT_EQ(Encode(SetRootNode{"1", ""}), "receiver: \"1\"\nrootnode: \"\"\n");
  EXPECT_EQ(Encode(std::vector<Data>{}), "[]\n");
}

// Readings written one at a time as they are made, then gathered: the same bytes as the
// batch written at once (the buffer and the bridge read the writer's form by its spelling).
TEST(WireForm, ItemsWrittenOneByOneAreTheBatch) {
  Data a, b;
  a.NodeId = "ns=2;i=5";
  // A list holding a text with a line break makes the item span nested lines, where a difference
  // in indentation would show.
  a.Value = Value::List({Value::Int(1), Value::String("x\n")});
  b.Path = "Line/Speed";
  b.Value = Value::Float(0.5);
  std::string items;
  // Each call adds to the end of the same string, with no header, separator or closing step
  // between or after the items.
  AppendBatchItem(items, a);
  AppendBatchItem(items, b);
  EXPECT_EQ(items, Encode(std::vector<Data>{a, b}));
}

TEST(WireForm, CategoryOnlyWhenAskedForAndAlwaysReadBack) {
  Data d;
  d.Category = "energy";
  const std::vector<Data> batch{d, Data{}};
  const std::string without = Encode(batch);
  // No other key or value in this batch contains the word, so searching the whole text is enough.
  EXPECT_EQ(without.find("category"), std::string::npos);
  const std::string with = Encode(batch, WithCategory::kYes);
  auto decoded = DecodeBatch<Data>(with);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].Category, "energy");
  // The second item's empty category is written too and must not pick up "energy" from the item
  // before it.
  EXPECT_EQ((*decoded)[1].Category, "");
}

// This is the one text here that does not come back byte for byte: 0xE9 becomes U+00E9 and 0xFF
// becomes U+00FF, each two bytes long in UTF-8.
TEST(WireForm, TextThatIsNotUtf8IsKeptAsLatin1) {
  Data d;
  d.Path = std::string("Temp\xe9rature \xff");  // Latin-1 bytes from a PLC
  auto decoded = DecodeBatch<Data>(Encode(std::vector<Data>{d}));
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_EQ((*decoded)[0].Path, "Temp\u00e9rature \u00ff");
}

}  // namespace
}  // namespace varnu::payload
