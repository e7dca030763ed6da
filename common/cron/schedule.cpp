/*
 * Turns a cron expression into six 64-bit masks and searches local time for the next second that
 * fits them. ParseSchedule builds a fixed interval, expands a descriptor, or hands the fields down
 * through ParseFields, ParseField and ParseRange, whose failures travel back up as a status. Next
 * walks from months down to seconds and starts over when a unit rolls over. The masks do not
 * change after parsing, so its answer depends on them, its argument and the local time zone.
 */
#include "common/cron/schedule.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/base/duration.h"
#include "common/base/quote.h"

namespace varnu::cron {
namespace {

// Field values end at 59, so bit 63 cannot collide with one. DayMatches reads it to tell an open
// day field from one that lists its days.
constexpr uint64_t kStar = uint64_t{1} << 63;  // the field was "*" or "?"

// Inclusive limits of one field. Values are bit positions, so max must stay below 63, and a name
// list must end with nullptr because ParseNumber scans until it finds one.
struct Bounds {
  int min, max;
  const char* const* names;  // index = value - names_base
  int names_base;
};

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

// Weekdays end at 6, so 7 is refused. With a names_base of 1, "jan" at index 0 becomes 1; "sun"
// becomes 0.
constexpr Bounds kSecond{0, 59, nullptr, 0}, kMinute{0, 59, nullptr, 0}, kHour{0, 23, nullptr, 0},
    kDom{1, 31, nullptr, 0}, kMonth{1, 12, kMonths, 1}, kDow{0, 6, kDays, 0};

// Sets lo, lo + step and so on up to hi: 1, 10 and 3 give bits 1, 4, 7 and 10. The step must be
// positive or the loop would not advance; ParseRange checks that first.
uint64_t Bits(int lo, int hi, int step) {
  uint64_t b = 0;
  for (int i = lo; i <= hi; i += step) b |= uint64_t{1} << i;
  return b;
}

Result<int> ParseNumber(std::string_view s, const Bounds& r) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (r.names) {
    for (int i = 0; r.names[i]; ++i)
      if (lower == r.names[i]) return i + r.names_base;
  }
  int v = 0;
  // from_chars must stop exactly at the end, so "5x" fails. Limits are left to ParseRange.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
    return Status::Error("failed to parse int from " + std::string(s));
  return v;
}

// One comma-separated part: "*", "?", "a", "a-b", each optionally "/step".
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& r) {
  std::string_view range = expr, step_text;
  const size_t slash = expr.find('/');
  if (slash != std::string_view::npos) {
    range = expr.substr(0, slash);
    step_text = expr.substr(slash + 1);
    if (step_text.find('/') != std::string_view::npos)
      return Status::Error("too many slashes: " + std::string(expr));
  }
  int lo, hi;
  uint64_t extra = 0;
  if (range == "*" || range == "?") {
    lo = r.min;
    hi = r.max;
    extra = kStar;
  } else {
    const size_t dash = range.find('-');
    auto a = ParseNumber(range.substr(0, dash), r);
    if (!a.ok()) return a.status();
    lo = *a;
    if (dash == std::string_view::npos) {
      // For minutes, "5/20" gives lo 5 and hi 59, hence 5, 25 and 45.
      hi = slash == std::string_view::npos ? lo : r.max;  // "a/n" runs from a to the end
    } else {
      auto b = ParseNumber(range.substr(dash + 1), r);
      if (!b.ok()) return b.status();
      hi = *b;
    }
  }
  int step = 1;
  if (slash != std::string_view::npos) {
    auto s = ParseNumber(step_text, Bounds{0, 0, nullptr, 0});
    if (!s.ok()) return s.status();
    step = *s;
    if (step <= 0) return Status::Error("step of range should be a positive number: " + std::string(expr));
    if (step > 1) extra = 0;
  }
  if (lo < r.min) return Status::Error("beginning of range (" + std::to_string(lo) + ") below minimum (" + std::to_string(r.min) + "): " + std::string(expr));
  if (hi > r.max) return Status::Error("end of range (" + std::to_string(hi) + ") above maximum (" + std::to_string(r.max) + "): " + std::string(expr));
  if (lo > hi) return Status::Error("beginning of range (" + std::to_string(lo) + ") beyond end of range (" + std::to_string(hi) + "): " + std::string(expr));
  return Bits(lo, hi, step) | extra;
}

// Joins the parts with OR, so order and duplicates do not matter, and an unstepped star in one
// part marks the whole field. An empty part, as in "1,,2", fails in ParseNumber.
Result<uint64_t> ParseField(std::string_view field, const Bounds& r) {
  uint64_t bits = 0;
  for (;;) {
    const size_t comma = field.find(',');
    auto part = ParseRange(field.substr(0, comma), r);
    if (!part.ok()) return part.status();
    bits |= *part;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return bits;
}

std::tm Local(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Takes struct tm units: years since 1900 and months from 0. mktime carries overflow, so month 12
// becomes January of the next year. A tm_isdst of -1 makes it work out whether daylight-saving
// time applies.
time_t MakeLocal(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class FieldSchedule final : public Schedule {
 public:
  uint64_t second, minute, hour, dom, month, dow;

  // A plain star has all its day bits set, so the AND leaves the decision to the other field. Day
  // 13 with weekday 5 matches every 13th and every Friday; day 13 with a star matches the 13th
  // alone.
  bool DayMatches(const std::tm& tm) const {
    const bool dom_match = (dom >> tm.tm_mday) & 1;
    const bool dow_match = (dow >> tm.tm_wday) & 1;
    if ((dom & kStar) || (dow & kStar)) return dom_match && dow_match;
    return dom_match || dow_match;
  }

  // Advances the largest unit that does not match, then tests the smaller ones. The first advance
  // clears the units below it, and `added` keeps that from being repeated. For 09:30:00 daily,
  // asked at 10:15:20, the search starts at 10:15:21, drops to 10:00:00, steps by hours to
  // midnight, wraps, and then reaches 09:00 and 09:30.
  TimePoint Next(TimePoint after) const override {
    // Start at the next whole second.
    time_t t = std::chrono::system_clock::to_time_t(after);
    if (std::chrono::system_clock::from_time_t(t) > after) --t;  // to_time_t may round up
    ++t;
    bool added = false;
    // A date such as 30 February parses but does not exist; this limit ends the search for it.
    const int year_limit = Local(t).tm_year + 5;
  wrap:
    std::tm tm = Local(t);
    if (tm.tm_year > year_limit) return TimePoint{};
    while (!((month >> (tm.tm_mon + 1)) & 1)) {
      if (!added) {
        added = true;
        // Day 1 comes first because a month added to the 31st could overflow past a shorter month
        // and skip it.
        t = MakeLocal(tm.tm_year, tm.tm_mon, 1, 0, 0, 0);
        tm = Local(t);
      }
      t = MakeLocal(tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      tm = Local(t);
      if (tm.tm_mon == 0) goto wrap;
    }
    while (!DayMatches(tm)) {
      if (!added) {
        added = true;
        t = MakeLocal(tm.tm_year, tm.tm_mon, tm.tm_mday, 0, 0, 0);
        tm = Local(t);
      }
      t = MakeLocal(tm.tm_year, tm.tm_mon, tm.tm_mday + 1, tm.tm_hour, tm.tm_min, tm.tm_sec);
      tm = Local(t);
      // A daylight-saving change can move midnight; put the hour back to 0.
      if (tm.tm_hour != 0) {
        t += tm.tm_hour > 12 ? (24 - tm.tm_hour) * 3600 : -tm.tm_hour * 3600;
        tm = Local(t);
      }
      // The 1st means a new month, whose bit has not been tested yet.
      if (tm.tm_mday == 1) goto wrap;
    }
    while (!((hour >> tm.tm_hour) & 1)) {
      if (!added) {
        added = true;
        t -= tm.tm_min * 60 + tm.tm_sec;
      }
      // Adds elapsed time instead of setting the hour: when clocks jump from 2 to 3, hour 2 is not
      // seen, and a repeated hour is visited twice.
      t += 3600;
      tm = Local(t);
      if (tm.tm_hour == 0) goto wrap;
    }
    while (!((minute >> tm.tm_min) & 1)) {
      if (!added) {
        added = true;
        t -= tm.tm_sec;
      }
      t += 60;
      tm = Local(t);
      if (tm.tm_min == 0) goto wrap;
    }
    while (!((second >> tm.tm_sec) & 1)) {
      added = true;
      t += 1;
      tm = Local(t);
      if (tm.tm_sec == 0) goto wrap;
    }
    return std::chrono::system_clock::from_time_t(t);
  }
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds every) : every_(every) {}
  // Counts from the second of the call, not from a fixed grid: 12:00:00.7 with an interval of 10
  // gives 12:00:10.
  TimePoint Next(TimePoint after) const override {
    const auto whole = std::chrono::time_point_cast<std::chrono::seconds>(after);
    return whole + every_;
  }

 private:
  std::chrono::seconds every_;
};

Result<std::unique_ptr<Schedule>> ParseFields(const std::vector<std::string_view>& fields) {
  if (fields.size() < 5 || fields.size() > 6)
    return Status::Error("expected 5 to 6 fields, found " + std::to_string(fields.size()));
  auto s = std::make_unique<FieldSchedule>();
  const Bounds* bounds[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
  uint64_t* out[] = {&s->second, &s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  for (size_t i = 0; i < 6; ++i) {
    auto bits = ParseField(i < fields.size() ? fields[i] : std::string_view("*"), *bounds[i]);
    if (!bits.ok()) return bits.status();
    *out[i] = *bits;
  }
  return std::unique_ptr<Schedule>(std::move(s));
}

}  // namespace

Result<std::unique_ptr<Schedule>> ParseSchedule(std::string_view spec) {
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < spec.size();) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    const size_t start = i;
    while (i < spec.size() && !std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    if (i > start) fields.push_back(spec.substr(start, i - start));
  }
  if (fields.empty()) return Status::Error("empty spec string");
  const auto fail = [&](const Status& s) {
    return Status::Error("cron expression " + Quote(spec) + ": " + s.message());
  };
  if (fields[0][0] == '@') {
    const std::string_view d = fields[0];
    if (d == "@every") {
      if (fields.size() != 2) return fail(Status::Error("@every needs one duration"));
      auto every = ParseDuration(fields[1]);
      if (!every.ok()) return fail(every.status());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*every);
      // The cast drops fractions, so 500 ms becomes 0. An interval of 0 would let Next return a
      // time that is not after its argument.
      if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
      return std::unique_ptr<Schedule>(std::make_unique<EverySchedule>(secs));
    }
    const char* expr = nullptr;
    if (d == "@yearly" || d == "@annually") expr = "0 0 0 1 1 *";
    else if (d == "@monthly") expr = "0 0 0 1 * *";
    else if (d == "@weekly") expr = "0 0 0 * * 0";
    else if (d == "@daily" || d == "@midnight") expr = "0 0 0 * * *";
    else if (d == "@hourly") expr = "0 0 * * * *";
    if (!expr || fields.size() != 1) return fail(Status::Error("unrecognized descriptor: " + std::string(d)));
    // The expansions begin with a digit, so this recurses only once.
    return ParseSchedule(expr);
  }
  auto s = ParseFields(fields);
  if (!s.ok()) return fail(s.status());
  return s;
}

}  // namespace varnu::cron
