// Reading is lenient about what others may send: other key orders and styles, JSON,
// unknown keys, missing keys; and exact about what a scalar means.
#include <cmath>
#include <limits>
#include <string>

#include "tests/common/codec_test_util.h"

namespace varnu::payload {
namespace {

// The yaml text is a whole document by itself, and want is the value it must decode to.
struct ScalarCase {
  const char* yaml;
  Value want;
};

// A plain decimal integer takes the first type that holds it: 9223372036854775807 (2^63 - 1) is
// Int, one more is Uint, and 18446744073709551616 (2^64) becomes Float. Below the int64 minimum
// there is no unsigned step, so -9223372036854775809 goes straight to Float. Hex does not widen
// like this: a number too long for 64 bits stays text.
TEST(Reading, ScalarsResolveByTheCoreSchema) {
  const double inf = std::numeric_limits<double>::infinity();
  // Leading zeros are plain decimal, so 007 is 7; octal needs 0o, where 0o17 is 1 * 8 + 7 = 15.
  // Quotes make a text, but an explicit tag outranks them: !!int "12" is Int 12, while !!str 42 is
  // a text.
  const ScalarCase cases[] = {
      {"20", Value::Int(20)},
      {"+20", Value::Int(20)},
      {"-0", Value::Int(0)},
      {"007", Value::Int(7)},
      {"0x1F", Value::Int(31)},
      {"0o17", Value::Int(15)},
      {"20.0", Value::Float(20.0)},
      {"1.", Value::Float(1.0)},
      {".5", Value::Float(0.5)},
      {"1e3", Value::Float(1000.0)},
      {"-2.5E-3", Value::Float(-0.0025)},
      {"1e400", Value::Float(inf)},
      {".Inf", Value::Float(inf)},
      {"-.INF", Value::Float(-inf)},
      {".NaN", Value::Float(std::numeric_limits<double>::quiet_NaN())},
      {"9223372036854775807", Value::Int(std::numeric_limits<int64_t>::max())},
      {"9223372036854775808", Value::Uint(uint64_t{1} << 63)},
      {"18446744073709551615", Value::Uint(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", Value::Float(18446744073709551616.0)},
      {"-9223372036854775808", Value::Int(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", Value::Float(-9223372036854775809.0)},
      {"0xFFFFFFFFFFFFFFFFFF", Value::String("0xFFFFFFFFFFFFFFFFFF")},
      {"-0x10", Value::String("-0x10")},
      {"1_000", Value::String("1_000")},
      {"1e", Value::String("1e")},
      {"~", Value()},
      {"null", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"True", Value::Bool(true)},
      {"FALSE", Value::Bool(false)},
      {"yes", Value::String("yes")},
      {"nan", Value::String("nan")},
      {"'42'", Value::String("42")},
      {"\"true\"", Value::String("true")},
      {"!!str 42", Value::String("42")},
      {"!!float 1", Value::Float(1.0)},
      {"!!int \"12\"", Value::Int(12)},
      {"RUNNING", Value::String("RUNNING")},
      {"a: b", Value::Map(ValueMap{{"a", Value::String("b")}})},
      {"[1, \"2\", 3.0]", Value::List({Value::Int(1), Value::String("2"), Value::Float(3.0)})},
      {"|\n  two\n  lines\n", Value::String("two\nlines\n")},
      {"'it''s'", Value::String("it's")},
  };
  for (const auto& c : cases) {
    auto v = DecodeValue(c.yaml);
    ASSERT_TRUE(v.ok()) << c.yaml << ": " << v.status().message();
    // The .NaN row can pass only if Value's == takes two NaNs as equal, which a plain comparison
    // of doubles does not.
    EXPECT_EQ(*v, c.want) << c.yaml << " gave " << DebugString(*v);
  }
}

TEST(Reading, OtherStylesOfTheSameBatch) {
  // MongoId and Category stay unset and none of the documents names them, so comparing whole
  // records also checks that absent keys leave the defaults.
  Data want;
  want.NodeId = "ns=2;i=7";
  want.Value = Value::List({Value::Int(1), Value::Float(2.5)});
  // The CRLF document spells this 1.7e12. A float spelling is accepted for an integer field when
  // its value is whole (1.7 * 10^12 = 1700000000000); 1.5 is refused in the error cases below.
  want.Timestamp = 1700000000000;
  want.Path = "a/b";
  const char* docs[] = {
      // JSON, keys in another order
      R"([{"path":"a/b","timestamp":1700000000000,"nodeid":"ns=2;i=7","value":[1,2.5]}])",
      // block, four-space indents, plain texts, comments, a trailing document end
      "# batch\n-   nodeid: ns=2;i=7   # node\n    value:\n    - 1\n    - 2.5\n"
      "    timestamp: 1700000000000\n\n    path: a/b\n...\n",
      // CRLF line ends and a flow list
      "- nodeid: 'ns=2;i=7'\r\n  value: [1, 2.5]\r\n  timestamp: 1.7e12\r\n  path: \"a/b\"\r\n",
      // an explicit document start and a nested block under its own line
      "---\n-\n  nodeid: \"ns=2;i=7\"\n  value:\n      - 1\n      - 2.5\n  timestamp: 1700000000000\n"
      "  path: a/b\n",
  };
  for (const char* doc : docs) {
    auto d = DecodeBatch<Data>(doc);
    ASSERT_TRUE(d.ok()) << doc << "\n" << d.status().message();
    ASSERT_EQ(d->size(), 1u) << doc;
    EXPECT_EQ((*d)[0], want) << doc;
  }
}

// The nested values under extra and another have to be skipped whole. The value key comes after
// them, so a reader that lost its depth there would miss the 3.
TEST(Reading, UnknownKeysIgnoredMissingKeysEmpty) {
  auto d = DecodeBatch<Data>(
      "- nodeid: a\n  extra: {deep: [1, {x: y}]}\n  another:\n    - - 1\n  value: 3\n"
      "- {}\n");
  ASSERT_TRUE(d.ok()) << d.status().message();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].NodeId, "a");
  EXPECT_EQ((*d)[0].Value, Value::Int(3));
  // An empty mapping still counts as an item and equals a default record; it is not dropped from
  // the batch.
  EXPECT_EQ((*d)[1], Data{});
  // The bridge's reader meets the buffer's category key.
  auto c = DecodeRecord<CMD>("receiver: opcua_1\nnodeid: ns=2;s=X\nunknown: 1\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Receiver, "opcua_1");
  EXPECT_EQ(c->Value, "");
}

// A text field takes the characters of a plain scalar as written, so 12 gives "12", but a null
// gives an empty text and not "~". The reverse does not hold: a quoted number in an integer field
// is an error.
TEST(Reading, TextFieldsTakeAnyScalarsText) {
  auto c = DecodeRecord<CMD>("receiver: opcua_1\nnodeid: 12\nvalue: 1.50\ndatatype: ~\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->NodeId, "12");
  EXPECT_EQ(c->Value, "1.50");  // the text as sent, not a re-formatted float
  EXPECT_EQ(c->DataType, "");
}

// The bytes 123 and 125 are ASCII for the two braces, so the list gives the text {}. When nodes is
// a string, its content is taken as it stands once the JSON escapes are undone.
TEST(Reading, NodesAsBytesOrAsText) {
  auto n = DecodeRecord<SetNode>("receiver: \"3\"\nnodes: [123, 125]\n");
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(n->Nodes, "{}");
  n = DecodeRecord<SetNode>("{\"receiver\": \"3\", \"nodes\": \"{\\\"a\\\": 1}\"}");
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(n->Nodes, "{\"a\": 1}");
}

// The error_part need only occur somewhere in the message; what labels the case when it fails.
struct BadCase {
  const char* what;
  const char* yaml;
  const char* error_part;
};

// A place is written as the item's index, counted from zero, then the key: where the first item is
// {} and the second holds the list, the error names [1].nodeid.
TEST(Reading, ShapeAndTypeErrorsNameThePlace) {
  // 9223372036854775808 is one above the int64 maximum. A free value would widen to Uint there,
  // but the timestamp field has a fixed type and refuses it.
  const BadCase cases[] = {
      {"single mapping as batch", "nodeid: a\nvalue: 1\n", "expected a sequence of mappings"},
      {"scalar item", "- 5\n", "[0]: expected a mapping"},
      {"list item", "- [1]\n", "[0]: expected a mapping, found a sequence"},
      {"text timestamp", "- timestamp: abc\n", "[0].timestamp: expected a 64-bit integer"},
      {"quoted timestamp", "- timestamp: \"12\"\n", "[0].timestamp: expected an integer"},
      {"fractional timestamp", "- timestamp: 1.5\n", "[0].timestamp"},
      {"timestamp too big", "- timestamp: 9223372036854775808\n", "[0].timestamp"},
      {"list in text field", "- {}\n- nodeid: [a]\n", "[1].nodeid: expected a text"},
      {"map in timestamp", "- timestamp: {a: 1}\n", "expected an integer, found a mapping"},
  };
  for (const auto& c : cases) {
    auto d = DecodeBatch<Data>(c.yaml);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_NE(d.status().message().find(c.error_part), std::string::npos)
        << c.what << ": " << d.status().message();
    // Searching backwards from position 0 can match only at the start, so this asks for a prefix
    // and not just an occurrence.
    EXPECT_EQ(d.status().message().rfind("cannot decode Data batch", 0), 0u) << d.status().message();
  }
  // A record has no item index, so its places begin with a dot, as in .nodes[1]. 256 is one past
  // the largest byte and -1 one below the smallest.
  const BadCase record_cases[] = {
      {"sequence as record", "- receiver: a\n", "expected a mapping, found a sequence"},
      {"empty record", "", "empty payload"},
      {"byte out of range", "nodes: [1, 256]\n", ".nodes[1]: expected a byte value"},
      {"negative byte", "nodes:\n  - -1\n", ".nodes[0]: expected a byte value"},
      {"text list as scalar", "nodes: [{}]\n", "expected a scalar"},
  };
  for (const auto& c : record_cases) {
    auto d = DecodeRecord<SetNode>(c.yaml);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_NE(d.status().message().find(c.error_part), std::string::npos)
        << c.what << ": " << d.status().message();
  }
  // A lone text is not turned into a list of one.
  auto a = DecodeBatch<FullAlarm>("- eventtext: one\n");
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.status().message().find("[0].eventtext: expected a list of texts"), std::string::npos)
      << a.status().message();
}

// A document with no sequence in it still decodes, to zero items, whereas the record decoder above
// refuses the empty document.
TEST(Reading, EmptyOrNullDocumentIsAnEmptyBatch) {
  for (const char* doc : {"", "\n", "# nothing\n", "~\n", "null", "[]"}) {
    auto d = DecodeBatch<Data>(doc);
    ASSERT_TRUE(d.ok()) << doc << ": " << d.status().message();
    EXPECT_TRUE(d->empty()) << doc;
  }
}

}  // namespace
}  // namespace varnu::payload
