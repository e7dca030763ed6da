/*
 * Decides which readings of a batch are stored, by matching their tag names against the configured
 * patterns. FilterAndPrepare is the way in; it passes "data" batches to FilterDataByWhitelist,
 * which asks FindCategoryForValue when categories exist and MatchesAnyPattern when there is just a
 * whitelist. Both rest on GlobMatch, which checks a pattern's syntax before it compares text. A
 * Filter copies its patterns when built, and its const methods leave them alone.
 */
#include "buffer/filter.h"

#include <algorithm>
#include <cctype>

#include "common/log/logger.h"

namespace varnu::buffer {
namespace {

using log::Log;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches one class at p (just after '['); sets `end` past the ']'. False with end = npos
// for a malformed class.
bool MatchClass(std::string_view p, size_t& i, char c, bool& malformed) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) break;
      lo = p[i];
    }
    ++i;
    char hi = lo;
    // A '-' right before the ']' is a plain member, so "[a-]" matches 'a' or '-'. A reversed range
    // such as "[z-a]" is well formed but contains nothing.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      if (hi == '\\') {
        if (i + 2 >= p.size()) break;
        hi = p[i + 2];
        ++i;
      }
      i += 2;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  if (i >= p.size()) {
    malformed = true;
    return false;
  }
  ++i;  // ']'
  // A '/' is refused even by a negated class, so "[^a]" cannot step over a path separator. `i` has
  // moved past the ']' on a mismatch too, which is why Glob passes a copy of its position.
  return matched != negate && c != '/';
}

bool Glob(std::string_view p, std::string_view t, bool& malformed) {
  // Walks both texts once and remembers just the latest '*' and where its share of the text ends.
  // For "a*b" on "axxb" the star first takes nothing; 'b' fails on each 'x', so the star grows to
  // one and then two characters, after which 'b' matches and both texts are used up.
  size_t pi = 0, ti = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size() || pi < p.size()) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        star_p = pi++;
        star_t = ti;
        continue;
      }
      if (ti < t.size()) {
        if (c == '?' && t[ti] != '/') {
          ++pi;
          ++ti;
          continue;
        }
        if (c == '[') {
          size_t i = pi + 1;
          if (MatchClass(p, i, t[ti], malformed)) {
            pi = i;
            ++ti;
            continue;
          }
          if (malformed) return false;
        } else if (c == '\\') {
          if (pi + 1 >= p.size()) {
            malformed = true;
            return false;
          }
          if (p[pi + 1] == t[ti]) {
            pi += 2;
            ++ti;
            continue;
          }
        } else if (c != '?' && c == t[ti]) {
          ++pi;
          ++ti;
          continue;
        }
      }
    }
    // Backtrack: let the last '*' take one more character, never a '/'.
    if (star_p != std::string_view::npos && star_t < t.size() && t[star_t] != '/') {
      pi = star_p + 1;
      ti = ++star_t;
      continue;
    }
    return false;
  }
  return true;
}

// A pattern is malformed when its syntax is, whatever the text.
bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') return false;  // empty class
      while (j < p.size() && p[j] != ']') {
        // An escaped character cannot close the class: in "[\]]" the first ']' is a member and the
        // second one ends it.
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (!WellFormed(pattern)) return false;
  bool malformed = false;
  return Glob(pattern, text, malformed) && !malformed;
}

bool MatchesAnyPattern(std::string_view text, const std::vector<std::string>& patterns) {
  // Plain equality comes first, so a tag such as "Tank[1]" matches itself, although as a glob that
  // pattern means "Tank1". Case counts here, unlike in FindCategoryForValue.
  for (const std::string& p : patterns)
    if (text == p || GlobMatch(p, text)) return true;
  return false;
}

std::string NormalizeNodeId(std::string_view value) {
  const size_t at = value.find(";s=");
  if (at == std::string_view::npos) return "";
  std::string out;
  for (const char c : value.substr(at + 3))
    if (c != '"') out.push_back(c);
  return out;
}

Filter::Filter(const Config& config) : whitelist_(config.WhiteListTagPatterns) {
  for (const auto& [name, patterns] : config.CategoryPatterns) categories_.emplace_back(name, patterns);
  std::sort(categories_.begin(), categories_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Case is ignored. Categories are tried in name order, and each pattern goes from the strict tests
// to the loose ones before the next pattern gets its turn. An earlier category can therefore win
// loosely over a later exact one: "temp" in category "a" takes "Tank.Temperature" even if "b"
// lists that name in full.
std::string Filter::FindCategoryForValue(std::string_view value) const {
  const std::string normalized = NormalizeNodeId(value);
  const std::string lower = Lower(value), lower_norm = Lower(normalized);
  Log().Debugf("Category matching - value: {}, normalized: {}", value, normalized);
  for (const auto& [category, patterns] : categories_) {
    for (const std::string& raw : patterns) {
      std::string p = Lower(raw);
      bool anchored = false;
      // A trailing '$' ties the pattern to the end and rules out the substring test: "speed$"
      // takes "Line1.Speed" but not "Line1.SpeedMax".
      if (!p.empty() && p.back() == '$') {
        p.pop_back();
        anchored = true;
      }
      const auto hit = [&](const char* kind, std::string_view shown) {
        Log().Debugf("Category match ({}): {} -> {}", kind, shown, category);
        return category;
      };
      if (lower == p) return hit("exact", value);
      // The normalized form is empty for a value without ";s=". Unless that is ruled out, "*"
      // would match "a/b" through the empty text, although the glob on the value itself fails at
      // the '/'.
      if (!lower_norm.empty() && lower_norm == p) return hit("normalized", normalized);
      if (GlobMatch(p, lower)) return hit("glob", value);
      if (!lower_norm.empty() && GlobMatch(p, lower_norm)) return hit("glob normalized", normalized);
      const auto ends_with = [](const std::string& s, const std::string& suffix) {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
      };
      if (anchored) {
        if (ends_with(lower, p)) return hit("end-anchor", value);
        if (!lower_norm.empty() && ends_with(lower_norm, p)) return hit("end-anchor normalized", normalized);
        continue;
      }
      const size_t b = p.find_first_not_of('*');
      const size_t e = p.find_last_not_of('*');
      // A pattern with nothing but stars, or an empty one, has no core; searched for as a
      // substring, it would be found in every value.
      if (b == std::string::npos) continue;
      const std::string core = p.substr(b, e - b + 1);
      if (lower.find(core) != std::string::npos) return hit("substring", value);
      if (!lower_norm.empty() && lower_norm.find(core) != std::string::npos) return hit("substring normalized", normalized);
    }
  }
  return "";
}

std::vector<payload::Data> Filter::FilterDataByWhitelist(std::vector<payload::Data> records) const {
  // Categories take over completely: the whitelist is not consulted here, and a reading that fits
  // no category is dropped. The whitelist below looks at Path alone, without falling back to
  // NodeId.
  if (!categories_.empty()) {
    std::vector<payload::Data> kept;
    for (payload::Data& d : records) {
      const std::string category = FindCategoryForValue(d.Path.empty() ? d.NodeId : d.Path);
      if (category.empty()) continue;
      d.Category = category;
      kept.push_back(std::move(d));
    }
    return kept;
  }
  if (whitelist_.empty()) return records;
  std::vector<payload::Data> kept;
  for (payload::Data& d : records)
    if (MatchesAnyPattern(d.Path, whitelist_)) kept.push_back(std::move(d));
  return kept;
}

std::optional<std::vector<payload::Data>> Filter::FilterAndPrepare(std::string_view type,
                                                                   std::vector<payload::Data> records) const {
  if (type != "data") return records;
  const size_t before = records.size();
  std::vector<payload::Data> kept = FilterDataByWhitelist(std::move(records));
  // nullopt tells Hub::SendData that there is nothing to store. Without a whitelist, categories
  // that keep nothing give an empty vector instead.
  if (!whitelist_.empty() && kept.empty()) return std::nullopt;
  if (kept.size() != before) Log().Debugf("Whitelist filtered data: {} -> {} items", before, kept.size());
  return kept;
}

}  // namespace varnu::buffer
