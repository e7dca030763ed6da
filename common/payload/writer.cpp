/*
 * Turns records and values into block YAML appended to the caller's string. Records are walked
 * field by field through their RecordSpec table, bare values by kind; nested lists and maps call
 * each other with the indent grown by two until they reach scalars. Each block starts at the
 * beginning of a line, or right after "- " when its first entry is inline, and ends with a
 * newline. stored_form.cpp accepts a text only if it is spelled as here, so a change of spelling
 * must be made in both places.
 */
#include "common/payload/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/base/utf8.h"

namespace varnu::payload::internal {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// YAML readers refuse implicit keys beyond 1024 characters; longer keys are written in
// the explicit "? key" form.
constexpr size_t kMaxImplicitKey = 1000;

// 0: copy as is; 1: needs an escape or a look at the UTF-8 sequence.
constexpr std::array<uint8_t, 256> MakeEscapeTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x7F; c < 0x100; ++c) t[c] = 1;
  return t;
}
// The exact complement of kCopiedAsIs in stored_form.cpp; the two tables must change together.
constexpr auto kNeedsEscape = MakeEscapeTable();

// False for an empty list or map: a block without entries would leave nothing after the key, which
// YAML reads as null, so those go inline as [] or {}.
bool IsCollection(const Value& v) {
  return (v.kind() == Value::Kind::kList && !v.as_list().empty()) ||
         (v.kind() == Value::Kind::kMap && !v.as_map().empty());
}

}  // namespace

// `run` marks the first byte not yet copied. For a"b the quote at i = 1 flushes "a", its escape is
// written, run becomes 2, and the append after the loop adds "b".
void Writer::Quoted(std::string_view s) {
  out_.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    out_.append(s.data() + run, i - run);
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t len = utf8::Decode(s, i, cp);
      if (len == 0) {
        // Not UTF-8: the byte becomes the code point of the same number, which reads back
        // as Latin-1 text (what PLC strings that are not UTF-8 usually are).
        out_ += "\\x";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
        run = ++i;
        continue;
      }
      // Code points YAML does not allow unescaped or reads as line breaks.
      if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
          cp == 0xFFFF) {
        out_ += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out_.push_back(kHex[(cp >> shift) & 0xF]);
        i += len;
        run = i;
        continue;
      }
      // The bytes before i were flushed above; keeping the old start would write them twice.
      run = i;  // printable: stays in the run that is copied as is
      i += len;
      continue;
    }
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\t': out_ += "\\t"; break;
      case '\r': out_ += "\\r"; break;
      case '\0': out_ += "\\0"; break;
      // The remaining control characters and DEL, e.g. 0x1B as \x1B.
      default:
        out_ += "\\x";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

void Writer::Key(std::string_view key) {
  // Identifiers such as memorybuffer or url.amqp_host; anything that could read as
  // another type or needs escaping stays quoted.
  bool plain = plain_keys_ && !key.empty() &&
               ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z') || key[0] == '_');
  for (size_t i = 0; plain && i < key.size(); ++i) {
    const char c = key[i];
    plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-' || c == '.';
  }
  if (plain) {
    // These pass the character test but would read back as null or a boolean.
    for (std::string_view word : {"null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"})
      if (key == word) plain = false;
  }
  if (plain) out_.append(key);
  else Quoted(key);
}

// The longest int64 takes 20 characters, so the buffer always suffices and the error code needs no
// check.
void Writer::Int(int64_t v) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Float(double v) {
  // NaN and the infinities go first: to_chars would spell them "nan" and "inf", which YAML reads
  // as texts.
  if (std::isnan(v)) {
    out_ += ".nan";
    return;
  }
  if (std::isinf(v)) {
    out_ += v > 0 ? ".inf" : "-.inf";
    return;
  }
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
  // The shortest form of 20.0 is "20", which would read back as an integer.
  bool looks_integral = true;
  // 1e+22 keeps its exponent form and 2.5 its point; -0.0 comes out as "-0" and gets ".0".
  for (char* p = buf; p != end; ++p)
    if (*p == '.' || *p == 'e') looks_integral = false;
  if (looks_integral) out_ += ".0";
}

// Callers test IsCollection first; a list or map with entries passed here would lose them, being
// written as [] or {}.
void Writer::Scalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out_ += "null"; return;
    case Value::Kind::kBool: out_ += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kInt: Int(v.as_int()); return;
    case Value::Kind::kUint: {
      char buf[24];
      out_.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_uint()).ptr);
      return;
    }
    case Value::Kind::kFloat: Float(v.as_float()); return;
    case Value::Kind::kString: Quoted(v.as_string()); return;
    case Value::Kind::kList: out_ += "[]"; return;
    case Value::Kind::kMap: out_ += "{}"; return;
  }
}

void Writer::AfterIndicator(const Value& v, int indent) {
  if (!IsCollection(v)) {
    out_.push_back(' ');
    Scalar(v);
    out_.push_back('\n');
    return;
  }
  out_.push_back('\n');
  if (v.kind() == Value::Kind::kList) List(v.as_list(), indent, false);
  else Map(v.as_map(), indent, false);
}

// A nested collection starts on its parent's line: [[1, 2], 3] gives "- - 1", then "  - 2", then
// "- 3". The two extra columns are the width of "- ", so later entries line up with the first.
void Writer::List(const ValueList& list, int indent, bool inline_first) {
  bool first = true;
  for (const Value& item : list) {
    if (!(first && inline_first)) Indent(indent);
    first = false;
    if (IsCollection(item)) {
      out_ += "- ";
      if (item.kind() == Value::Kind::kList) List(item.as_list(), indent + 2, true);
      else Map(item.as_map(), indent + 2, true);
    } else {
      out_ += "- ";
      Scalar(item);
      out_.push_back('\n');
    }
  }
}

void Writer::Map(const ValueMap& map, int indent, bool inline_first) {
  bool first = true;
  for (const auto& [key, item] : map) {
    if (!(first && inline_first)) Indent(indent);
    first = false;
    // The length is measured as written, with quotes and escapes: a quoted key of 998 plain
    // characters takes 1000 bytes and stays implicit, one of 999 turns explicit.
    const size_t key_start = out_.size();
    Key(key);
    if (out_.size() - key_start > kMaxImplicitKey) {
      out_.insert(key_start, "? ");
      out_.push_back('\n');
      // In the explicit form the colon stands on its own line, in the column of the "?".
      Indent(indent);
    }
    out_.push_back(':');
    AfterIndicator(item, indent + 2);
  }
}

void Writer::Fields(const RecordSpec& spec, const void* record, int indent, bool inline_first,
                    bool with_category) {
  bool first = true;
  void* r = const_cast<void*>(record);
  for (const FieldSpec& f : spec.fields) {
    // Skipped before `first` is cleared, so the next field written still takes the inline place if
    // none came before it.
    if (f.only_with_category && !with_category) continue;
    if (!(first && inline_first)) Indent(indent);
    first = false;
    out_ += f.key;
    out_.push_back(':');
    const void* m = f.member(r);
    // The casts below are unchecked: the kind in the table must match the member's real type.
    switch (f.kind) {
      case FieldKind::kString:
        out_.push_back(' ');
        Quoted(*static_cast<const std::string*>(m));
        out_.push_back('\n');
        break;
      case FieldKind::kInt64:
        out_.push_back(' ');
        Int(*static_cast<const int64_t*>(m));
        out_.push_back('\n');
        break;
      case FieldKind::kAny:
        AfterIndicator(*static_cast<const Value*>(m), indent + 2);
        break;
      case FieldKind::kStringList: {
        const auto& list = *static_cast<const std::vector<std::string>*>(m);
        if (list.empty()) {
          out_ += " []\n";
          break;
        }
        out_.push_back('\n');
        for (const std::string& s : list) {
          Indent(indent + 2);
          out_ += "- ";
          Quoted(s);
          out_.push_back('\n');
        }
        break;
      }
      case FieldKind::kBytes: {
        const auto& bytes = *static_cast<const std::string*>(m);
        if (bytes.empty()) {
          out_ += " []\n";
          break;
        }
        out_.push_back('\n');
        for (const char b : bytes) {
          Indent(indent + 2);
          out_ += "- ";
          // Without the cast a byte of 0xFF could come out as -1 where char is signed, outside
          // 0..255.
          Int(static_cast<unsigned char>(b));
          out_.push_back('\n');
        }
        break;
      }
    }
  }
}

void Writer::Batch(const RecordSpec& spec, const void* first, size_t count, size_t stride,
                   bool with_category) {
  // An empty output would read back as null, not as a batch of no records.
  if (count == 0) {
    out_ += "[]\n";
    return;
  }
  const char* p = static_cast<const char*>(first);
  for (size_t i = 0; i < count; ++i, p += stride) {
    out_ += "- ";
    Fields(spec, p, 2, true, with_category);
  }
}

void Writer::Record(const RecordSpec& spec, const void* record, bool with_category) {
  Fields(spec, record, 0, false, with_category);
}

// CanonicalPlain in stored_form.cpp relies on a scalar being followed by exactly one newline here.
void Writer::Document(const Value& v) {
  if (!IsCollection(v)) {
    Scalar(v);
    out_.push_back('\n');
  } else if (v.kind() == Value::Kind::kList) {
    List(v.as_list(), 0, false);
  } else {
    Map(v.as_map(), 0, false);
  }
}

}  // namespace varnu::payload::internal
