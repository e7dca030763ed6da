/*
 * Pins down how readings are selected before they are stored, from the single glob up to the whole
 * batch. Tables check the glob matcher and the category lookup built on patterns, and the last
 * test passes batches through the filter with a whitelist, with categories and with both. A batch
 * comes back as an optional, and the tests keep an absent batch apart from an empty one.
 */
#include "buffer/filter.h"

#include <gmock/gmock.h>

namespace varnu::buffer {
namespace {

using payload::Data;

TEST(Glob, SlashIsNeverCrossedAndClassesWork) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"Line1/*", "Line1/Temp", true},
      {"Line1/*", "Line1/Motor/Temp", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"Line?/Temp", "Line2/Temp", true},
      {"Line?/Temp", "Line//Temp", false},
      {"Line[0-9]/T", "Line7/T", true},
      {"Line[^0-9]/T", "Line7/T", false},
      {"Line[^0-9]/T", "LineX/T", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"*temp*", "ns=2;s=oven.tempzone1", true},
      {"[", "[", false},       // malformed
      {"a[b", "a[b", false},   // malformed
      {"a\\", "a\\", false},   // malformed
      {"[]a]", "]", false},    // an empty class is malformed here
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  // The pattern list compares for equality as well as by glob, so "a[b" is found here although
  // GlobMatch refuses it in the table above.
  EXPECT_TRUE(MatchesAnyPattern("a[b", {"x", "a[b"}));  // equality counts even for a malformed glob
}

// The quotes around the parts of the name are removed and the dot between them stays. A numeric
// identifier has no name to match and gives an empty string.
TEST(Normalize, QuotedS7Names) {
  EXPECT_EQ(NormalizeNodeId("ns=3;s=\"DB_Process\".\"Temp\""), "DB_Process.Temp");
  EXPECT_EQ(NormalizeNodeId("ns=2;i=5"), "");
}

// The map is ordered by category name, and that order matters when several categories match the
// same value.
Config WithCategories(std::map<std::string, std::vector<std::string>> cats) {
  Config c;
  c.CategoryPatterns = std::move(cats);
  return c;
}

// Matching ignores case. With "Line1/Temp" both alpha and beta match, and alpha wins as the first
// name in the map, although beta's pattern is the more exact one. A trailing "$" ties the pattern
// to the end of the value: "temp$" finds "Oven/Temp" but not "Oven/TempZone".
TEST(Categories, TheExamplesOfTheMatchingRules) {
  const struct {
    std::map<std::string, std::vector<std::string>> categories;
    const char* value;
    const char* want;
  } cases[] = {
      {{{"temp", {"*temp*"}}, {"pressure", {"pres"}}}, "ns=2;s=Oven.TempZone1", "temp"},
      {{{"alpha", {"temp"}}, {"beta", {"line1/temp"}}}, "Line1/Temp", "alpha"},
      {{{"t", {"temp$"}}}, "Oven/Temp", "t"},
      {{{"t", {"temp$"}}}, "Oven/TempZone", ""},
      {{{"t", {"temp"}}}, "Oven/TempZone", "t"},
      {{{"any", {"*"}}}, "Oven/Temp", ""},    // trims to nothing; the glob does not cross "/"
      {{{"any", {"*"}}}, "OvenTemp", "any"},
      {{{"s7", {"db_process.temp"}}}, "ns=3;s=\"DB_Process\".\"Temp\"", "s7"},  // normalized exact
      {{{"s7", {"process.te"}}}, "ns=3;s=\"DB_Process\".\"Temp\"", "s7"},       // substring
      {{{"x", {"nothing"}}}, "Oven/Temp", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter(WithCategories(c.categories)).FindCategoryForValue(c.value), c.want) << c.value;
}

// The default node id matches none of the patterns used below, so the path alone decides unless a
// test passes its own node.
Data Reading(std::string path, std::string node = "ns=2;i=1") {
  Data d;
  d.Path = std::move(path);
  d.NodeId = std::move(node);
  return d;
}

TEST(Filter, WhitelistCategoriesAndOtherTypes) {
  Config wl;
  wl.WhiteListTagPatterns = {"Line1/*"};
  Filter whitelist(wl);
  auto kept = whitelist.FilterAndPrepare("data", {Reading("Line1/Temp"), Reading("Line1/Motor/Temp"), Reading("")});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Path, "Line1/Temp");
  EXPECT_FALSE(whitelist.FilterAndPrepare("data", {Reading("Other")}).has_value());  // nothing left: store nothing
  EXPECT_EQ(whitelist.FilterAndPrepare("ack", {Reading("Other")})->size(), 1u);       // acks pass unfiltered

  Config both = WithCategories({{"temp", {"*temp*"}}});
  both.WhiteListTagPatterns = {"nothing/matches"};
  Filter categories(both);
  // The whitelist matches neither reading, yet the first is kept: its path is empty, so the
  // category was found through the node id.
  kept = categories.FilterAndPrepare("data", {Reading("", "ns=2;s=Oven.TempZone1"), Reading("Line1/Pressure")});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Category, "temp");
  EXPECT_FALSE(categories.FilterAndPrepare("data", {Reading("Line1/Pressure")}).has_value());

  // The same reading gave no batch at all when a whitelist was set as well; with categories alone
  // the batch is present but empty.
  Filter only_categories(WithCategories({{"temp", {"*temp*"}}}));
  kept = only_categories.FilterAndPrepare("data", {Reading("Line1/Pressure")});
  ASSERT_TRUE(kept.has_value());  // an empty batch, which stores nothing
  EXPECT_TRUE(kept->empty());
}

}  // namespace
}  // namespace varnu::buffer
