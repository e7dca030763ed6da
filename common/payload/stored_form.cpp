#include "common/payload/stored_form.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/base/utf8.h"
#include "common/payload/codec.h"
#include "common/payload/resolve.h"
#include "common/payload/writer.h"

namespace varnu::payload {
namespace {

// Reads one line of the batch at a time; every check compares with what the writer
// would have written, so equal bytes mean equal records.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  // The rest of the current line after `prefix`, when the line starts with it; the line is
  // then consumed.
  std::optional<std::string_view> Take(std::string_view prefix) {
    const std::string_view rest = text_.substr(at_);
    if (rest.substr(0, prefix.size()) != prefix) return std::nullopt;
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    at_ += end + 1;
    return rest.substr(prefix.size(), end - prefix.size());
  }
  bool Peek(std::string_view prefix) const { return text_.substr(at_, prefix.size()) == prefix; }
  size_t position() const { return at_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// Bytes the writer copies into a quoted text as they are: printable ASCII but the quote and
// the backslash. Texts are most of a batch, so this is its innermost loop.
constexpr std::array<bool, 256> MakeCopiedAsIs() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kCopiedAsIs = MakeCopiedAsIs();

// Whether all eight bytes of `w` are copied as is (the table above, eight at a time): none
// below 0x20, none from 0x7F up, no quote, no backslash.
inline bool AllCopiedAsIs(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Whether a byte of `x` is below `n` (at most 0x80): taking n from it borrows into its
  // high bit. Equal bytes are found as zero bytes after an exclusive or.
  const auto has_byte_below = [](uint64_t x, uint64_t n) { return ((x - n * kOnes) & ~x & kHigh) != 0; };
  const auto has_byte = [&](uint64_t c) { return has_byte_below(w ^ (c * kOnes), 1); };
  return (w & kHigh) == 0 && !has_byte_below(w, 0x20) && !has_byte(0x7F) && !has_byte('"') && !has_byte('\\');
}

// A double-quoted text the writer would write for its own content: printable ASCII and
// UTF-8 it copies as is, and only the escapes \" and \\.
bool CanonicalQuoted(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  const std::string_view s = token.substr(1, token.size() - 2);
  for (size_t i = 0; i < s.size();) {
    if (uint64_t w; i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), AllCopiedAsIs(w))) {
      i += 8;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kCopiedAsIs[c]) {
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '"' && s[i + 1] != '\\')) return false;
      i += 2;
      continue;
    }
    if (c < 0x80) return false;  // the quote itself, controls, DEL
    uint32_t cp = 0;
    const size_t len = utf8::Decode(s, i, cp);
    if (len == 0 || cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    i += len;
  }
  return true;
}

// The kind of a plain scalar (null, a boolean, a number) written exactly as the writer
// spells the value it reads as; nothing for anything else (texts must be quoted, so a
// plain token that reads as a text is refused).
std::optional<Value::Kind> CanonicalPlain(std::string_view token, std::string& scratch) {
  if (token.empty()) return std::nullopt;
  // Most plain tokens are integers (every timestamp): 0, or an optional minus and up to 18
  // digits without a leading zero, which always fit an int64 and are written back alike.
  const size_t digits_from = token[0] == '-' ? 1 : 0;
  const size_t digits = token.size() - digits_from;
  if (digits >= 1 && digits <= 18 && token.find_first_not_of("0123456789", digits_from) == std::string_view::npos &&
      (token[digits_from] != '0' || token == "0"))
    return Value::Kind::kInt;
  const Value v = internal::ResolvePlain(token);
  if (v.kind() == Value::Kind::kString || v.kind() == Value::Kind::kList || v.kind() == Value::Kind::kMap)
    return std::nullopt;
  scratch.clear();
  internal::Writer(scratch).Document(v);  // the scalar and a newline
  if (scratch.size() != token.size() + 1 || scratch.compare(0, token.size(), token) != 0) return std::nullopt;
  return v.kind();
}

// A value the writer puts after "- " or "key: ": a text, null, a boolean, a number, or an
// empty collection.
bool CanonicalScalar(std::string_view token, std::string& scratch) {
  if (token.empty()) return false;
  if (token[0] == '"') return CanonicalQuoted(token);
  if (token == "[]" || token == "{}") return true;
  return CanonicalPlain(token, scratch).has_value();
}

}  // namespace

bool ForEachWrittenReading(std::string_view batch, const std::function<bool(const WrittenReading&)>& each) {
  if (batch.empty() || batch.size() > kMaxBatchBytes) return false;
  Lines lines(batch);
  std::string scratch;
  WrittenReading r;
  while (!lines.done()) {
    const auto node = lines.Take("- nodeid: ");
    if (!node || !CanonicalQuoted(*node)) return false;
    r.nodeid = *node;
    // A scalar on the key's line, or a list of scalars below it (arrays of a PLC).
    r.value = r.list = {};
    if (const auto inline_value = lines.Take("  value: ")) {
      if (!CanonicalScalar(*inline_value, scratch)) return false;
      r.value = *inline_value;
    } else if (const auto bare = lines.Take("  value:"); bare && bare->empty()) {
      const size_t from = lines.position();
      size_t items = 0;
      while (const auto item = lines.Take("    - ")) {
        if (!CanonicalScalar(*item, scratch)) return false;
        ++items;
      }
      if (items == 0) return false;
      r.list = batch.substr(from, lines.position() - from);
    } else {
      return false;
    }
    const auto mongo = lines.Take("  mongoid: ");
    if (!mongo || !CanonicalQuoted(*mongo)) return false;
    r.mongoid = *mongo;
    const auto stamp = lines.Take("  timestamp: ");
    if (!stamp || CanonicalPlain(*stamp, scratch) != Value::Kind::kInt) return false;
    r.timestamp = *stamp;
    const auto path = lines.Take("  path: ");
    if (!path || !CanonicalQuoted(*path)) return false;
    r.path = *path;
    r.category = {};
    if (lines.Peek("  category: ")) {
      const auto given = lines.Take("  category: ");
      if (!given || !CanonicalQuoted(*given)) return false;
      r.category = *given;
    }
    if (!each(r)) return false;
  }
  return true;
}

std::string UnquoteWritten(std::string_view quoted) {
  std::string out;
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;  // \" or \\: the next byte is the character
    out.push_back(s[i]);
  }
  return out;
}

namespace {

Value ScalarOfWritten(std::string_view token) {
  if (token[0] == '"') return Value::String(UnquoteWritten(token));
  if (token == "[]") return Value::List({});
  if (token == "{}") return Value::Map({});
  return internal::ResolvePlain(token);
}

}  // namespace

bool ForEachWrittenItem(std::string_view list, const std::function<bool(std::string_view)>& each) {
  constexpr std::string_view kIndicator = "    - ";
  while (!list.empty()) {
    const size_t end = list.find('\n');
    if (!each(list.substr(kIndicator.size(), end - kIndicator.size()))) return false;
    list.remove_prefix(end + 1);
  }
  return true;
}

Value WrittenValue(const WrittenReading& reading) {
  if (reading.list.empty()) return ScalarOfWritten(reading.value);
  ValueList items;
  ForEachWrittenItem(reading.list, [&](std::string_view item) {
    items.push_back(ScalarOfWritten(item));
    return true;
  });
  return Value::List(std::move(items));
}

std::optional<StoredBatch> StoredForm(std::string_view batch) {
  StoredBatch out;
  out.yaml.reserve(batch.size() + batch.size() / 8);
  const bool whole = ForEachWrittenReading(batch, [&](const WrittenReading& r) {
    // The record as the writer writes it with its category.
    out.yaml.append("- nodeid: ").append(r.nodeid);
    if (r.list.empty()) out.yaml.append("\n  value: ").append(r.value).push_back('\n');
    else out.yaml.append("\n  value:\n").append(r.list);
    out.yaml.append("  mongoid: ").append(r.mongoid).append("\n  timestamp: ").append(r.timestamp);
    out.yaml.append("\n  path: ").append(r.path).append("\n  category: ");
    out.yaml.append(r.category.empty() ? std::string_view("\"\"") : r.category).push_back('\n');
    ++out.records;
    return true;
  });
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace varnu::payload
