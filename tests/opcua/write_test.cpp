// Value texts converted to the named OPC UA types.
#include "opcua/write.h"

#include <gmock/gmock.h>

#include <cmath>

namespace varnu::opcua {
namespace {

using ua::Scalar;

// IdentifyValueType picks the parser by type name. The names are matched by case with a few extra
// spellings: "bool" and "string" work, "double" does not. Signed types take a leading plus,
// unsigned ones refuse any sign as a syntax error. 12:00 at +02:00 and 10:00Z are the same
// instant, so their expected milliseconds differ just by the .25 s; a time without a zone is
// refused.
TEST(WriteValues, TextsBecomeTheNamedTypeOrAClearError) {
  const struct {
    const char* value;
    const char* type;
    // An empty want means that the text must be refused.
    std::optional<Scalar> want;
    // Some rows give the full message and others just its end, which is why it is searched for as
    // a substring.
    const char* error;  // when want is empty
  } cases[] = {
      {"1", "bool", Scalar(true), nullptr},
      {"FALSE", "Boolean", Scalar(false), nullptr},
      {"yes", "Boolean", std::nullopt, "error converting to Boolean: parsing \"yes\": invalid syntax"},
      {"255", "Byte", Scalar(uint8_t{255}), nullptr},
      {"256", "Byte", std::nullopt, "error converting to Byte: parsing \"256\": value out of range"},
      {"-32768", "Int16", Scalar(int16_t{-32768}), nullptr},
      {"40000", "Int16", std::nullopt, "error converting to Int16: parsing \"40000\": value out of range"},
      {"+17", "Int32", Scalar(int32_t{17}), nullptr},
      {"+-17", "Int32", std::nullopt, "invalid syntax"},
      {"0x10", "Int32", std::nullopt, "invalid syntax"},
      {"1_000", "Int64", std::nullopt, "invalid syntax"},
      {"-9223372036854775808", "Int64", Scalar(int64_t{INT64_MIN}), nullptr},
      {"65535", "UInt16", Scalar(uint16_t{65535}), nullptr},
      {"-1", "UInt32", std::nullopt, "error converting to UInt32: parsing \"-1\": invalid syntax"},
      {"+1", "UInt64", std::nullopt, "invalid syntax"},
      {"18446744073709551615", "UInt64", Scalar(uint64_t{UINT64_MAX}), nullptr},
      {"3.14", "Float", Scalar(3.14f), nullptr},
      {"1e39", "Float", std::nullopt, "error converting to Float: parsing \"1e39\": value out of range"},
      {"-2.5e-3", "Double", Scalar(-2.5e-3), nullptr},
      {"1e999", "Double", std::nullopt, "value out of range"},
      {"Infinity", "Double", Scalar(std::numeric_limits<double>::infinity()), nullptr},
      {"", "String", Scalar(ua::String{"", false}), nullptr},
      {"Grüße", "string", Scalar(ua::String{"Grüße", false}), nullptr},
      {"2024-05-01T12:00:00+02:00", "DateTime", Scalar(ua::DateTime::FromUnixMillis(1714557600000)), nullptr},
      {"2024-05-01T10:00:00.25Z", "DateTime", Scalar(ua::DateTime::FromUnixMillis(1714557600250)), nullptr},
      {"2024-05-01T12:00:00", "DateTime", std::nullopt, "error converting to DateTime: parsing"},
      {"2024-02-30T12:00:00Z", "DateTime", std::nullopt, "value out of range"},
      {"1", "SByte", std::nullopt, "unsupported datatype: SByte"},
      {"1", "double", std::nullopt, "unsupported datatype: double"},
      {"1", "Int8", std::nullopt, "unsupported datatype: Int8"},
  };
  for (const auto& c : cases) {
    auto v = IdentifyValueType(c.value, c.type);
    if (c.want) {
      ASSERT_TRUE(v.ok()) << c.value << " " << c.type << ": " << v.status().message();
      // The comparison is between whole Variants, so the chosen type counts as well as the number:
      // 255 as a Byte is not 255 as an Int16.
      EXPECT_EQ(*v, ua::Variant::Of(*c.want)) << c.value << " " << c.type;
    } else {
      ASSERT_FALSE(v.ok()) << c.value << " " << c.type;
      EXPECT_THAT(v.status().message(), ::testing::HasSubstr(c.error)) << c.value << " " << c.type;
    }
  }
  // NaN stands outside the table because it is not equal to itself, so an equality check cannot
  // confirm it.
  auto nan = IdentifyValueType("nan", "Float");
  ASSERT_TRUE(nan.ok());
  // std::get throws if the value is not held as a float, so this line checks the type too.
  EXPECT_TRUE(std::isnan(std::get<float>(nan->values[0])));
}

}  // namespace
}  // namespace varnu::opcua
