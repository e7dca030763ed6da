/*
 * Gives a scalar event its typed Value and checks the tags of collections. ResolveScalar looks at
 * the tag first: an untagged quoted scalar stays a text, and an untagged plain one goes to
 * ResolvePlain. A scalar with a core tag other than str is resolved as if plain, and the resulting
 * kind must then suit the tag. ResolvePlain uses the first character to choose what to try and
 * falls back to a text, so only tags can cause an error. The functions share no mutable state.
 */
#include "common/payload/resolve.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/base/quote.h"

namespace varnu::payload::internal {
namespace {

// What the "!!" shorthand expands to: "!!int" arrives as "tag:yaml.org,2002:int".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool OneOf(std::string_view s, std::string_view a, std::string_view b, std::string_view c) {
  return s == a || s == b || s == c;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the dot are enough: "1." and ".5" pass, "." and "-" do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // An exponent needs digits, so "1e" and "1e+" stay texts.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Expects text already known to be a decimal number, since the strtod fallback reports no error.
double ParseFloat(std::string_view s) {
  std::string_view body = s;
  // from_chars accepts a leading minus but not a plus.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec == std::errc() && ptr == body.data() + body.size()) return d;
  // Out of range: strtod gives the infinity or zero the text stands for.
  const std::string copy(body);
  return std::strtod(copy.c_str(), nullptr);
}

// Returns true and sets `out` if s is a core-schema integer.
bool ResolveInt(std::string_view s, Value& out) {
  // The length test demands something after the prefix; a bare "0x" falls through and fails the
  // decimal digit check. So does "-0x1F", because a sign hides the prefix. "0x1F" gives 31 and
  // "0o17" gives 15.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const int base = s[1] == 'x' ? 16 : 8;
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), u, base);
    if (ptr != s.data() + s.size()) return false;
    // Beyond 64 bits a hex or octal number stays a text: no type holds it exactly.
    if (ec != std::errc()) return false;
    out = Value::Uint(u);
    return true;
  }
  size_t i = 0;
  // Reads s[0] unchecked: ResolvePlain has already returned for empty text.
  const bool negative = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') i = 1;
  if (i == s.size()) return false;
  // Once all characters are digits, from_chars can fail only by overflow, which is why ptr is
  // ignored below. Leading zeros do not mean octal: "017" is 17.
  for (size_t k = i; k < s.size(); ++k)
    if (!IsDigit(s[k])) return false;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), magnitude);
  (void)ptr;
  // 2^63 is the magnitude of the lowest int64_t, one more than the highest positive value.
  // "-9223372036854775808" is still an integer; "-9223372036854775809" becomes a float.
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (ec == std::errc::result_out_of_range || (negative && magnitude > kMinMagnitude)) {
    // Integers beyond 64 bits keep their magnitude as a float rather than failing the batch.
    out = Value::Float(ParseFloat(s));
    return true;
  }
  if (negative) {
    // The lowest value is named directly because negating it as an int64_t would overflow.
    out = Value::Int(magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(magnitude));
  } else {
    out = Value::Uint(magnitude);
  }
  return true;
}

}  // namespace

// Only these exact spellings count, so "nULL" is a text. Empty text is null, as in a key with
// nothing after its colon.
bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || OneOf(s, "null", "Null", "NULL");
}

// "12" becomes an integer, "12.5" a float and "12a" a text.
Value ResolvePlain(std::string_view s) {
  if (s.empty()) return Value();
  switch (s[0]) {
    case '~': case 'n': case 'N':
      if (IsNullText(s)) return Value();
      break;
    case 't': case 'T':
      if (OneOf(s, "true", "True", "TRUE")) return Value::Bool(true);
      break;
    case 'f': case 'F':
      if (OneOf(s, "false", "False", "FALSE")) return Value::Bool(false);
      break;
    case '.': case '+': case '-': case '0': case '1': case '2': case '3': case '4': case '5':
    case '6': case '7': case '8': case '9': {
      std::string_view body = s;
      const bool negative = body[0] == '-';
      if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
      if (OneOf(body, ".inf", ".Inf", ".INF"))
        return Value::Float(negative ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity());
      // Equal sizes mean no sign was removed: ".nan" is a float, "-.nan" a text.
      if (body.size() == s.size() && OneOf(s, ".nan", ".NaN", ".NAN"))
        return Value::Float(std::numeric_limits<double>::quiet_NaN());
      Value v;
      // Integers go first because LooksLikeFloat accepts "42" too.
      if (ResolveInt(s, v)) return v;
      if (LooksLikeFloat(s)) return Value::Float(ParseFloat(s));
      break;
    }
    default:
      break;
  }
  return Value::String(std::string(s));
}

Result<Value> ResolveScalar(const ScalarEvent& s) {
  if (s.tag.empty()) return s.plain ? ResolvePlain(s.text) : Value::String(std::string(s.text));
  // substr clamps its length, so a tag shorter than the prefix simply compares unequal.
  if (s.tag.substr(0, kCoreTagPrefix.size()) != kCoreTagPrefix)
    return Status::Error("yaml: unsupported tag " + Quote(s.tag));
  const std::string_view type = s.tag.substr(kCoreTagPrefix.size());
  if (type == "str") return Value::String(std::string(s.text));
  // The quoting style is ignored from here on: !!int "5" gives the integer 5.
  const Value v = ResolvePlain(s.text);
  const auto mismatch = [&] {
    return Status::Error("yaml: cannot read " + Quote(s.text) + " as !!" + std::string(type));
  };
  if (type == "null") return v.is_null() ? v : Result<Value>(mismatch());
  if (type == "bool") return v.kind() == Value::Kind::kBool ? v : Result<Value>(mismatch());
  if (type == "int") {
    // An integer too large for 64 bits has resolved to a float by now, so it is refused under
    // !!int.
    if (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint) return v;
    return mismatch();
  }
  if (type == "float") {
    if (v.kind() == Value::Kind::kFloat) return v;
    // Integers widen under !!float, so "3" gives 3.0; the reverse, "3.0" under !!int, is a
    // mismatch. Above 2^53 the conversion may round.
    if (v.kind() == Value::Kind::kInt) return Value::Float(static_cast<double>(v.as_int()));
    if (v.kind() == Value::Kind::kUint) return Value::Float(static_cast<double>(v.as_uint()));
    return mismatch();
  }
  return Status::Error("yaml: unsupported tag " + Quote(s.tag) + " on a scalar");
}

// The tag must name the kind actually parsed: !!seq in front of a mapping is an error.
Status CheckCollectionTag(std::string_view tag, bool sequence) {
  if (tag.empty() || tag == "!") return Status::Ok();
  const std::string_view want = sequence ? "tag:yaml.org,2002:seq" : "tag:yaml.org,2002:map";
  if (tag == want) return Status::Ok();
  return Status::Error("yaml: unsupported tag " + Quote(tag) + " on a " +
                       (sequence ? "sequence" : "mapping"));
}

}  // namespace varnu::payload::internal
