/*
 * Turns nanosecond counts into compact unit text and back. Formatting builds the text from its
 * end: the smallest unit goes in first, then the fraction, the whole number and any larger units
 * are put in front. Parsing reads one number with its unit at a time and adds up the parts. Both
 * work on an unsigned magnitude and deal with the sign last, because the most negative value has
 * no positive int64_t counterpart.
 */
#include "common/base/duration.h"

#include <cstdint>
#include <limits>

#include "common/base/quote.h"

namespace varnu {
namespace {

// Writes v / 10^prec as ".ddd" without trailing zeros (nothing if the fraction is zero) in
// front of `out`'s current content and returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Low zeros are skipped until the first non-zero digit: v = 1500 with prec 3 meets 0, 0, 5, so
    // ".5" is written and 1 returned.
    significant = significant || digit != 0;
    if (significant) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (significant) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool negative = n < 0;
  // Two's complement negation in unsigned arithmetic also handles the most negative value.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // 3720 s becomes "0s", then "2m" and "1h" in front of it. Zero minutes stay when there are
    // hours, as in "1h0m5s".
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return Status::Error("time: invalid duration " + Quote(original)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0".
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before multiplying; the flag stays set, so a long run of digits is refused even
      // after whole has wrapped to a small number.
      if (whole > (kLimit - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    const bool had_whole = i > 0;
    if (overflow || whole > kLimit) return invalid();
    // Fraction: keep as many digits as fit, the rest only counts for validation.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      bool exact = true;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        had_frac = true;
        if (exact && frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        } else {
          exact = false;
        }
        ++i;
      }
    }
    // ".5s" and "5.s" pass; a lone "." has no digit on either side and fails.
    if (!had_whole && !had_frac) return invalid();
    // Unit.
    size_t u = i;
    while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) ++u;
    // The unit reaches to the next digit or dot, which is how "1h30m" falls into "1h" and "30m".
    const std::string_view unit = text.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1'000;
    else if (unit == "ms") mult = 1'000'000;
    else if (unit == "s") mult = 1'000'000'000;
    else if (unit == "m") mult = 60'000'000'000;
    else if (unit == "h") mult = 3'600'000'000'000;
    else if (unit.empty()) return Status::Error("time: missing unit in duration " + Quote(original));
    else return Status::Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(original));
    text.remove_prefix(u);

    // Dividing the limit, rather than multiplying first, keeps whole * mult from wrapping.
    if (whole > kLimit / mult) return invalid();
    uint64_t part = whole * mult;
    if (frac > 0) {
      // "1.5h" gives frac 5 and scale 10, so 5 * (3.6e12 / 10) = 1.8e12 ns join the 3.6e12 of the
      // whole hour. The cast drops what is below one nanosecond.
      part += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (part > kLimit) return invalid();
    }
    total += part;
    if (total > kLimit) return invalid();
  }
  // A magnitude of 2^63 fits int64_t only as a negative number.
  if (!negative && total == kLimit) return invalid();
  const int64_t signed_total =
      negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

}  // namespace varnu
