// The broker's address setting as a list: what each form gives, and what is refused by name.
#include <gmock/gmock.h>

#include "common/base/host_list.h"

namespace varnu {
namespace {

// An empty want marks a refusal, so a row cannot expect a successful but empty list.
struct Case {
  const char* text;
  std::vector<HostPort> want;  // empty: refused
  const char* error = "";      // a part of the refusal's text
};

class HostListTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostListTest, GivesEachHostWithItsPortOrRefusesByName) {
  const Case& c = GetParam();
  // 5671 is the default port, so it shows up in each expected entry whose text names no port.
  auto got = ParseHostList(c.text, "5671");
  if (c.want.empty()) {
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_THAT(got.status().message(), ::testing::HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, c.want);
}

// Spaces around an entry are dropped. An IPv6 address needs brackets to carry a port; a bare ::1
// is read as all address and gets the default. Ports run from 1 to 65535, so 0 and 65536 are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, HostListTest,
    ::testing::Values(
        // One name is what the setting always held.
        Case{"broker.local", {{"broker.local", 5671}}},
        Case{"b1,b2:5673, b3 ", {{"b1", 5671}, {"b2", 5673}, {"b3", 5671}}},
        Case{"[::1]:5672,[fe80::1],::1", {{"::1", 5672}, {"fe80::1", 5671}, {"::1", 5671}}},
        Case{"127.0.0.1:1,127.0.0.1:65535", {{"127.0.0.1", 1}, {"127.0.0.1", 65535}}},
        Case{"", {}, "no host"}, Case{"b1,,b2", {}, "an empty entry"}, Case{"b1,", {}, "an empty entry"},
        Case{"b1:0", {}, "invalid port \"0\""}, Case{"b1:65536", {}, "invalid port"}, Case{"b1:x", {}, "invalid port"},
        Case{"b1:", {}, "empty port"}, Case{"[::1", {}, "unclosed"}, Case{"[::1]x", {}, "after \"]\""},
        Case{":5672", {}, "no host"}, Case{"b 1", {}, "invalid host"}, Case{"user@b1", {}, "invalid host"}));

// The default port matters only when an entry lacks its own: an empty one is fine beside b1:5672
// but an error for b1.
TEST(HostList, AnEntryWithoutPortNeedsAGoodDefaultAndTheListIsBounded) {
  EXPECT_TRUE(ParseHostList("b1:5672", "").ok());
  EXPECT_FALSE(ParseHostList("b1", "").ok());
  EXPECT_FALSE(ParseHostList("b1", "99999").ok());
  std::string many = "b";
  // Counting starts at 1 because the string already holds one entry, so it ends with exactly the
  // permitted number; repeated hosts count separately.
  for (size_t i = 1; i < kMaxHostListEntries; ++i) many += ",b";
  EXPECT_TRUE(ParseHostList(many, "1").ok());
  EXPECT_THAT(ParseHostList(many + ",b", "1").status().message(), ::testing::HasSubstr("more than 32"));
}

// The brackets keep the port's colon apart from those of the address.
TEST(HostList, DisplayBracketsIpv6) {
  EXPECT_EQ((HostPort{"b1", 5672}).Display(), "b1:5672");
  EXPECT_EQ((HostPort{"fe80::1", 5672}).Display(), "[fe80::1]:5672");
}

}  // namespace
}  // namespace varnu
