// Payloads come from other processes and, through the broker, from outside: whatever they
// hold gives a clear error, never a crash, a hang or unbounded memory.
#include <malloc.h>

#include <chrono>
#include <string>

#include "tests/common/codec_test_util.h"

namespace varnu::payload {
namespace {

using internal::FrontEnd;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct HostileCase {
  const char* what;
  std::string yaml;  // read as a Data batch, and its reading's value as a bare value
  // Searched for inside the message, so "yaml: line" leaves the position and the reason open.
  // LimitsHoldForBareValuesToo also picks its cases by this text: rewording an entry can drop it
  // from that test.
  const char* error_part;
};

std::vector<HostileCase> Cases() {
  // Nesting in the fast form: "- - - ... 1".
  std::string block_nest;
  // Each dash stands two columns deeper than the one before, from 2 spaces at i = 1 to 398 at i =
  // 199, and the scalar at 400 closes the nest, well past the 64 levels allowed.
  for (int i = 1; i < 200; ++i) block_nest += std::string(static_cast<size_t>(2 * i), ' ') + "-\n";
  block_nest += std::string(400, ' ') + "1\n";
  // Expanded, the alias bomb would hold 9 * 9 * 9 * 9 = 6561 scalars from four short lines; it has
  // to fail at the anchors, before any expansion. The nul byte case gives its length, 14, because
  // a std::string built from the bare literal would end at the nul and lose the part under test.
  return {
      {"deep flow nesting", "- value: " + Repeat("[", 1'000'000), "nested deeper than 64 levels"},
      {"deep flow mapping nesting", "- value: " + Repeat("{a: ", 100'000), "nested deeper than 64 levels"},
      {"deep block nesting", "- value:\n  " + Repeat("- ", 5000) + "1\n", "nested deeper than 64 levels"},
      {"deep block nesting on own lines", "- value:\n" + block_nest, "nested deeper than 64 levels"},
      {"alias bomb",
       "- value:\n    a: &a [x, x, x, x, x, x, x, x, x]\n    b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "    c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n    d: [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n",
       "anchors are not accepted"},
      {"alias alone", "- value: *x\n", "aliases are not accepted"},
      {"anchor on scalar", "- nodeid: &n a\n", "anchors are not accepted"},
      {"duplicate record key", "- nodeid: a\n  value: 1\n  nodeid: b\n", "[0]: duplicate key \"nodeid\""},
      {"duplicate unknown key", "- other: 1\n  other: 2\n", "duplicate key \"other\""},
      {"duplicate key in value map", "- value: {a: 1, b: 2, a: 3}\n", "[0].value: duplicate key \"a\""},
      {"duplicate key in large map",
       [] {
         // The repeated k7 comes after 100 distinct keys, so a check that compares only
         // neighbouring keys would miss it.
         std::string s = "- value:\n";
         for (int i = 0; i < 100; ++i) s += "    k" + std::to_string(i) + ": 1\n";
         return s + "    k7: 2\n";
       }(),
       "duplicate key \"k7\""},
      {"invalid utf-8", "- nodeid: \"\xc3\x28\"\n", "yaml: line"},
      {"overlong utf-8", "- nodeid: \"\xc0\xaf\"\n", "yaml: line"},
      {"utf-8 surrogate", "- nodeid: \"\xed\xa0\x80\"\n", "yaml: line"},
      {"escaped surrogate", "- nodeid: \"\\ud800\"\n", "yaml: line"},
      {"nul byte", std::string("- nodeid: a\0b\n", 14), "yaml: line"},
      {"two documents", "- {}\n---\n- {}\n", "more than one document"},
      {"unknown tag", "- value: !custom 1\n", "unsupported tag"},
      {"binary tag", "- value: !!binary aGVsbG8=\n", "unsupported tag"},
      {"tag mismatch", "- value: !!int abc\n", "cannot read \"abc\" as !!int"},
      {"complex key", "- ? [a]\n  : b\n", "mapping keys must be scalars"},
      {"unterminated quote", "- nodeid: \"abc\n", "yaml: line"},
      {"bad indentation", "- nodeid: a\n value: 1\n", "yaml: line"},
      {"tab indentation", "-\tnodeid: a\n\tvalue: 1\n", "yaml: line"},
  };
}

TEST(Hostile, ClearErrorsFromBothReaders) {
  for (const auto& c : Cases()) {
    auto d = DecodeBatch<Data>(c.yaml);
    // An accepted input ends the test here, as there is no error to read from it; a wrong message
    // below lets the remaining cases run.
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_NE(d.status().message().find(c.error_part), std::string::npos)
        << c.what << ": " << d.status().message();
  }
}

TEST(Hostile, LimitsHoldForBareValuesToo) {
  for (const auto& c : Cases()) {
    // Keeps the four nesting cases and the two that define an anchor. The lone alias is skipped
    // too, since its message speaks of aliases, not anchors.
    if (std::string_view(c.error_part).find("nested") == std::string_view::npos &&
        std::string_view(c.error_part).find("anchors") == std::string_view::npos)
      continue;
    auto v = DecodeValue(c.yaml);
    ASSERT_FALSE(v.ok()) << c.what;
    EXPECT_NE(v.status().message().find(c.error_part), std::string::npos)
        << c.what << ": " << v.status().message();
  }
}

TEST(Hostile, SizeAndNodeLimits) {
  // The text alone is as long as the limit set below; the 13 bytes of YAML around it push the
  // input over.
  std::string big = "- nodeid: \"" + std::string(1 << 20, 'x') + "\"\n";
  DecodeLimits small;
  small.max_bytes = 1 << 20;
  auto d = DecodeBatch<Data>(big, small);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.status().message().find("exceeds the limit of 1048576"), std::string::npos)
      << d.status().message();

  // A long flat list: each element is cheap to write and would be costly to hold.
  std::string flat = "[" + Repeat("0,", 200'000) + "0]";
  small.max_bytes = 64u << 20;
  // The flow list has 200,001 elements in about 400 kB, far below the byte limit, so only the node
  // count can refuse it.
  small.max_nodes = 100'000;
  auto v = DecodeValue(flat, small);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.status().message().find("more than 100000 nodes"), std::string::npos)
      << v.status().message();
  // The same list in the fast form.
  std::string block = Repeat("- 0\n", 200'000);
  // Naming the front end makes this one enforce the limit itself, whatever DecodeValue would go
  // through.
  v = internal::DecodeValueWith(FrontEnd::kFastOnly, block, small);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.status().message().find("more than 100000 nodes"), std::string::npos)
      << v.status().message();
}


// The charge for decoded records must be at least what they take, whatever their shape
// (a batch of "{}" is a whole reading per three bytes), and must all come back when the
// caller lets go; a budget too small refuses the batch, saying so.
TEST(Hostile, DecodingIsChargedAtLeastWhatItTakes) {
  // Large blocks that malloc maps directly are counted in hblkhd, not in uordblks; without both,
  // the big vectors would be missed.
  const auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  Data reading;
  reading.NodeId = "ns=2;s=Line1.Motor.Speed.Actual";
  reading.MongoId = "65a1b2c3d4e5f60718293a4b";
  reading.Path = "Plant/Line1/Motor/Speed";
  reading.Value = Value::Float(1234.5);
  const struct {
    const char* what;
    std::string yaml;
  } cases[] = {
      {"typical readings", Encode(std::vector<Data>(20'000, reading))},
      {"empty readings", "[" + Repeat("{},", 300'000) + "{}]"},
      {"a long list", "[{value: [" + Repeat("1,", 1'000'000) + "1]}]"},
      {"a long list in the fast form", "- value:\n" + Repeat("    - 1\n", 1'000'000)},
      {"a wide map", [] {
         std::string s = "[{value: {";
         for (int i = 0; i < 300'000; ++i) s += "key" + std::to_string(i) + ": \"a text longer than sixteen\",";
         return s + "last: 1}}]";
       }()},
      {"unknown keys", [] {
         std::string s = "[{";
         for (int i = 0; i < 300'000; ++i) s += "unknown" + std::to_string(i) + ": 1,";
         return s + "last: 1}]";
       }()},
      {"alarms' texts", "- eventtext: [" + Repeat("\"an event text of some length\",", 200'000) + "x]"},
  };
  // Large enough to refuse none of the cases, and shared by them, so a charge that one fails to
  // give back shows in the check after the loop.
  MemoryBudget budget(size_t{4} << 30);
  for (const auto& c : cases) {
    for (const bool alarms : {false, true}) {
      if (alarms != (std::string_view(c.what) == "alarms' texts")) continue;
      const size_t before = heap();
      // Outlives the decoded records, which end with the inner block. The heap is therefore read
      // while they still exist, and the charge is compared while the hold still has it.
      BudgetHold hold(&budget);
      size_t used = 0;
      if (alarms) {
        auto got = DecodeBatch<FullAlarm>(c.yaml, BatchLimits(&hold));
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
        used = heap() - before;
      } else {
        auto got = DecodeBatch<Data>(c.yaml, BatchLimits(&hold));
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
        used = heap() - before;
      }
      EXPECT_GE(hold.held(), used) << c.what;
      // (Unknown keys are held only while decoding: nothing of them stays to compare.)
      if (used > 0) {
        // The factor bounds overcharging, and the 4096 leaves slack for small results: 1000 bytes
        // used may be charged up to 12,096.
        EXPECT_LE(hold.held(), 8 * used + 4096) << c.what << ": charged far more than it takes";
      }
    }
  }
  EXPECT_EQ(budget.available(), int64_t{4} << 30);

  // The 300,001 empty readings decoded under the large budget above, so their text is not the
  // cause of a refusal here. 10 MiB leaves under 35 bytes for each.
  MemoryBudget small(10u << 20);
  {
    BudgetHold hold(&small);
    auto refused = DecodeBatch<Data>(cases[1].yaml, BatchLimits(&hold));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(hold.refused());
    EXPECT_NE(refused.status().message().find("memory budget for decoding is exhausted"), std::string::npos)
        << refused.status().message();
  }
  // The hold ended with the block above; what was charged before the refusal must be back as well.
  EXPECT_EQ(small.available(), 10 << 20);
}

}  // namespace
}  // namespace varnu::payload
