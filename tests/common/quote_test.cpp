#include "common/base/quote.h"

#include <gtest/gtest.h>

namespace varnu {
namespace {

TEST(Quote, EscapesWhatWouldBreakALogLine) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"ns=3;s=\"A\".\"B\"", R"("ns=3;s=\"A\".\"B\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"del\x7f", R"("del\x7f")"},
      {"Ölkühler 温度 😀", "\"Ölkühler 温度 😀\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"nbsp\u00a0ls\u2028bom\ufeff", R"("nbsp\u00a0ls\u2028bom\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}


TEST(RedactUrl, HidesWhatPrecedesTheHost) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:pw@proxy:3128", "http://xxxxx@proxy:3128"},
      {"http://user@proxy:3128/p@th?q=a@b", "http://xxxxx@proxy:3128/p@th?q=a@b"},
      {"https://a@b:c@host/", "https://xxxxx@host/"},
      {"user:pw@proxy:31x8", "xxxxx@proxy:31x8"},
      {"wss://host/graphql", "wss://host/graphql"},
      {"opc.tcp://plc:4840/path@x", "opc.tcp://plc:4840/path@x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace varnu
