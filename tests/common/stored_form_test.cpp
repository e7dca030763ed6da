// The stored form taken without decoding: whatever it accepts, it gives exactly what
// decoding and writing again with categories gives; whatever the writer would spell
// otherwise, it leaves to the full path.
#include "common/payload/stored_form.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "common/payload/codec.h"

namespace varnu::payload {
namespace {

Data Reading(Value v, std::string node = "ns=3;s=\"DB\".\"Speed\"", std::string category = "") {
  Data d;
  d.NodeId = std::move(node);
  d.Value = std::move(v);
  d.MongoId = "64f1c2a9e4b0000000000001";
  d.Timestamp = 1765000000123;
  d.Path = "Plant/Hall 2/Line 1";
  d.Category = std::move(category);
  return d;
}

// The full path's answer.
std::string Stored(std::string_view yaml) {
  auto batch = DecodeBatch<Data>(yaml);
  EXPECT_TRUE(batch.ok()) << batch.status().message();
  return batch.ok() ? Encode(*batch, WithCategory::kYes) : "";
}

TEST(StoredForm, GivesWhatDecodingAndWritingAgainGivesForEveryBatchTheWriterWrites) {
  const std::vector<std::vector<Data>> batches = {
      {Reading(Value::Float(292.26843449999717)), Reading(Value::Int(-78428)), Reading(Value::Bool(false)),
       Reading(Value::String("RUNNING")), Reading(Value())},
      {Reading(Value::Float(20.0)), Reading(Value::Float(1e22)), Reading(Value::Float(-0.0)),
       Reading(Value::Float(std::nan(""))), Reading(Value::Float(-INFINITY)), Reading(Value::Float(5e-324))},
      {Reading(Value::Uint(std::numeric_limits<uint64_t>::max())), Reading(Value::Int(std::numeric_limits<int64_t>::min()))},
      {Reading(Value::String("a \"quoted\" back\\slash, Grüße, 東京, #, : and - ")), Reading(Value::String(""))},
      {Reading(Value::String("null")), Reading(Value::String("12")), Reading(Value::String("true"))},
      // Texts are checked eight bytes at a time: quotes, backslashes and UTF-8 in and
      // around a block of eight.
      {Reading(Value::String("abcdefg\"hijklmno\\pqrstuvwxyz0123456789-ABCDEFG")),
       Reading(Value::String("abcdefghijklmnoü")), Reading(Value::String("abcdefghü\"\\ijklmnop")),
       Reading(Value::String("abcdefghijklmnopqrstuvwxyz~ 01234"))},
      // Integers at the edges of the short way for them (up to 18 digits) and beyond it.
      {Reading(Value::Int(0)), Reading(Value::Int(-1)), Reading(Value::Int(999999999999999999)),
       Reading(Value::Int(-999999999999999999)), Reading(Value::Int(1000000000000000000)),
       Reading(Value::Int(-1000000000000000000))},
      {Reading(Value::Int(1), "node", "temperatures"), Reading(Value::Int(2), "node", "")},
      {Reading(Value::List({Value::Float(1.5), Value::String("x"), Value::Bool(true), Value::List({})})),
       Reading(Value::List({})), Reading(Value::Map({})), Reading(Value::Int(3))},
  };
  for (const auto& batch : batches) {
    const std::string sent = Encode(batch);
    const auto fast = StoredForm(sent);
    ASSERT_TRUE(fast.has_value()) << sent;
    EXPECT_EQ(fast->yaml, Stored(sent)) << sent;
    EXPECT_EQ(fast->records, batch.size());
    // What a pull hands back (with categories) is taken as it is.
    const auto again = StoredForm(fast->yaml);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->yaml, fast->yaml);
  }
}

TEST(StoredForm, LeavesEverythingTheWriterWouldSpellOtherwiseToTheFullPath) {
  const std::string head = "- nodeid: \"n\"\n  value: ";
  const std::string tail = "\n  mongoid: \"m\"\n  timestamp: 5\n  path: \"p\"\n";
  struct Case {
    const char* what;
    std::string yaml;
  };
  const std::vector<Case> cases = {
      {"a list of lists as value", Encode(std::vector{Reading(Value::List({Value::List({Value::Int(1)})}))})},
      {"a map as value", Encode(std::vector{Reading(Value::Map({{"a", Value::Int(1)}}))})},
      {"a list item spelled otherwise", "- nodeid: \"n\"\n  value:\n    - 1.50\n  mongoid: \"m\"\n  timestamp: 5\n  path: \"p\"\n"},
      {"a value on the next line", "- nodeid: \"n\"\n  value:\n    5\n  mongoid: \"m\"\n  timestamp: 5\n  path: \"p\"\n"},
      {"an empty value", "- nodeid: \"n\"\n  value:\n  mongoid: \"m\"\n  timestamp: 5\n  path: \"p\"\n"},
      {"a plain text", head + "RUNNING" + tail},
      {"a number spelled otherwise", head + "1.50" + tail},
      {"an integer with a plus", head + "+5" + tail},
      {"minus zero as integer", head + "-0" + tail},
      {"a hex integer", head + "0x1F" + tail},
      {"a boolean spelled otherwise", head + "True" + tail},
      {"a null spelled otherwise", head + "~" + tail},
      {"an escape the writer does not use", head + "\"a\\tb\"" + tail},
      {"a \\u escape", head + "\"\\u00e9\"" + tail},
      {"a tab", head + "\"a\tb\"" + tail},
      {"an unescaped quote", head + "\"a\"b\"" + tail},
      {"an unescaped quote after eight bytes", head + "\"abcdefghij\"klmnop\"" + tail},
      {"a control after eight bytes", head + "\"abcdefghij\x01klmnop\"" + tail},
      {"DEL after eight bytes", head + "\"abcdefghij\x7Fklmnop\"" + tail},
      {"a tab after eight bytes", head + "\"abcdefghij\tklmnop\"" + tail},
      {"a C1 control after eight bytes", head + "\"abcdefghij\xC2\x85klmnop\"" + tail},
      {"an integer with a leading zero", head + "007" + tail},
      {"a timestamp with a leading zero", head + "5\n  mongoid: \"m\"\n  timestamp: 05\n  path: \"p\"\n"},
      {"a timestamp of 19 digits beyond int64", head + "5\n  mongoid: \"m\"\n  timestamp: 9999999999999999999\n  path: \"p\"\n"},
      {"a comment", head + "5 # five" + tail},
      {"no final newline", (head + "5" + tail).substr(0, head.size() + tail.size())},
      {"keys in another order", "- value: 5\n  nodeid: \"n\"\n  mongoid: \"m\"\n  timestamp: 5\n  path: \"p\"\n"},
      {"a key missing", "- nodeid: \"n\"\n  value: 5\n  timestamp: 5\n  path: \"p\"\n"},
      {"an unknown key", head + "5" + tail + "  extra: 1\n"},
      {"a float timestamp", head + "5\n  mongoid: \"m\"\n  timestamp: 5.5\n  path: \"p\"\n"},
      {"a flow sequence", "[{nodeid: n, value: 5}]\n"},
      {"a document marker", "---\n" + head + "5" + tail},
      {"invalid UTF-8", head + "\"\xC3\"" + tail},
      {"a C1 control", head + "\"\xC2\x85\"" + tail},
      {"an empty batch", "[]\n"},
      {"nothing", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(StoredForm(c.yaml).has_value()) << c.what;
}

}  // namespace
}  // namespace varnu::payload
