// The fast front end. The gateway's own writer emits one narrow YAML form: block sequences
// and mappings indented with spaces, "[]" and "{}" for empty collections, plain scalars for
// numbers, booleans and null, and single-line double-quoted texts. Every reading goes
// through this scanner several times, so it reads that form directly from the buffer
// without a general tokenizer. Anything else, or anything it could read in more than one
// way, makes it give up before any meaning is lost, and the caller starts again with
// libyaml, whose reading is authoritative.
#include <array>
#include <cstdint>
#include <string>

#include "common/base/utf8.h"
#include "common/payload/events.h"

namespace varnu::payload::internal {
namespace {

// libyaml refuses implicit keys longer than this; staying below it keeps both readings equal.
constexpr size_t kMaxImplicitKey = 1000;

// Byte classes for the up-front check of the whole input.
enum : uint8_t { kPlain = 0, kOther = 1, kMulti = 2 };
constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kOther;  // tabs, CR, controls: libyaml's business
  t['\n'] = kPlain;
  t[0x7F] = kOther;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMulti;
  return t;
}
constexpr auto kByteClasses = MakeByteClasses();

// True when every byte is printable ASCII, a newline, or a code point that both readers
// treat as an ordinary printable character.
bool InputIsPlainText(std::string_view in) {
  for (size_t i = 0; i < in.size();) {
    const uint8_t cls = kByteClasses[static_cast<unsigned char>(in[i])];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kOther) return false;
    uint32_t cp = 0;
    const size_t len = utf8::Decode(in, i, cp);
    if (len == 0) return false;
    // C1 controls (NEL among them), the line and paragraph separators, the byte order mark
    // and the two non-characters: line breaks or errors to libyaml.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0xFFFE && cp <= 0xFFFF))
      return false;
    i += len;
  }
  return true;
}

bool IsBlankOrEnd(char c) { return c == ' ' || c == '\n' || c == '\0'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class FastScanner {
 public:
  FastScanner(std::string_view in, EventSink& sink) : in_(in), sink_(sink) {}

  FastScanOutcome Run(Status& sink_error) {
    if (!EnterLine() || indent_ < 0 || Peek() == '%') return kUnsupportedResult();
    const bool ok = ParseNodeAtLineStart(-1) && indent_ < 0;
    if (ok) return FastScanOutcome::kDone;
    if (stop_ == Stop::kSink) {
      sink_error = std::move(sink_error_);
      return FastScanOutcome::kSinkError;
    }
    return FastScanOutcome::kUnsupported;
  }

 private:
  enum class Stop { kNone, kUnsupported, kSink };
  enum class Context { kOwnLine, kSequenceEntry, kMappingValue };
  struct Token {
    std::string_view text;
    bool plain = true;
  };

  static FastScanOutcome kUnsupportedResult() { return FastScanOutcome::kUnsupported; }

  // The input holds no NUL byte (checked up front), so '\0' marks its end.
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0';
  }
  int Column() const { return static_cast<int>(pos_ - line_start_); }
  bool AtDashEntry() const { return Peek() == '-' && IsBlankOrEnd(Peek(1)); }
  void SkipSpaces() {
    while (Peek() == ' ') ++pos_;
  }

  bool Unsupported() {
    stop_ = Stop::kUnsupported;
    return false;
  }
  bool Emit(Status s) {
    if (s.ok()) return true;
    stop_ = Stop::kSink;
    sink_error_ = std::move(s);
    return false;
  }
  bool EmitScalar(std::string_view text, bool plain) {
    return Emit(sink_.Scalar(ScalarEvent{text, plain, {}}));
  }

  // From the start of a line, skips blank and comment lines and stops at the first content
  // character, setting indent_ (-1 at the end of the input).
  bool EnterLine() {
    for (;;) {
      line_start_ = pos_;
      SkipSpaces();
      const char c = Peek();
      if (c == '\0') {
        indent_ = -1;
        return true;
      }
      if (c == '\n') {
        ++pos_;
        continue;
      }
      if (c == '#') {
        while (Peek() != '\n' && Peek() != '\0') ++pos_;
        continue;
      }
      indent_ = Column();
      // Document markers at the left margin end or start documents: not ours.
      if (indent_ == 0 && (in_.compare(pos_, 3, "---") == 0 || in_.compare(pos_, 3, "...") == 0) &&
          IsBlankOrEnd(Peek(3)))
        return Unsupported();
      return true;
    }
  }

  // After a node's last character on a line: only spaces and a comment may follow.
  bool FinishLine() {
    const size_t before = pos_;
    SkipSpaces();
    if (Peek() == '#' && pos_ > before) {
      while (Peek() != '\n' && Peek() != '\0') ++pos_;
    }
    if (Peek() == '\n') {
      ++pos_;
    } else if (Peek() != '\0') {
      return Unsupported();
    }
    return EnterLine();
  }

  // True at the end of the line's content (a comment counts as the end).
  bool AtLineEnd() const {
    const char c = Peek();
    return c == '\n' || c == '\0' || (c == '#' && pos_ > line_start_ && in_[pos_ - 1] == ' ');
  }

  bool ParseNodeAtLineStart(int parent_indent) {
    if (AtDashEntry()) return ParseSequence(indent_);
    return ParseInline(indent_, parent_indent, Context::kOwnLine);
  }

  // A node that begins at column `col` of the current line.
  bool ParseInline(int col, int parent_indent, Context ctx) {
    const char c = Peek();
    if (AtDashEntry()) {
      if (ctx != Context::kSequenceEntry) return Unsupported();
      return ParseSequence(col);
    }
    if (c == '[' || c == '{') {
      if (Peek(1) != (c == '[' ? ']' : '}')) return Unsupported();
      pos_ += 2;
      const bool ok = c == '[' ? Emit(sink_.StartSequence({})) && Emit(sink_.EndSequence())
                               : Emit(sink_.StartMapping({})) && Emit(sink_.EndMapping());
      return ok && FinishScalarLine(parent_indent);
    }
    const size_t start = pos_;
    Token tok;
    if (!ReadScalar(tok)) return false;
    const size_t after = pos_;
    SkipSpaces();
    if (Peek() == ':' && IsBlankOrEnd(Peek(1))) {
      // The scalar was the first key of a mapping that begins on this line.
      if (ctx == Context::kMappingValue) return Unsupported();
      pos_ = start;
      return ParseMapping(col);
    }
    pos_ = after;
    return EmitScalar(tok.text, tok.plain) && FinishScalarLine(parent_indent);
  }

  // A scalar must end its line, and the next line may not continue it.
  bool FinishScalarLine(int parent_indent) {
    if (!FinishLine()) return false;
    if (indent_ > parent_indent) return Unsupported();
    return true;
  }

  bool ParseSequence(int col) {
    if (!Emit(sink_.StartSequence({}))) return false;
    for (;;) {
      ++pos_;  // the dash
      SkipSpaces();
      bool ok;
      if (AtLineEnd()) {
        ok = FinishLine();
        if (ok) ok = indent_ > col ? ParseNodeAtLineStart(col) : EmitScalar({}, true);
      } else {
        ok = ParseInline(Column(), col, Context::kSequenceEntry);
      }
      if (!ok) return false;
      if (indent_ == col && AtDashEntry()) continue;
      if (indent_ > col) return Unsupported();
      break;
    }
    return Emit(sink_.EndSequence());
  }

  bool ParseMapping(int col) {
    if (!Emit(sink_.StartMapping({}))) return false;
    for (;;) {
      const size_t key_start = pos_;
      Token key;
      if (AtDashEntry() || !ReadScalar(key)) return Unsupported();
      SkipSpaces();
      if (Peek() != ':' || !IsBlankOrEnd(Peek(1)) || pos_ - key_start > kMaxImplicitKey)
        return Unsupported();
      ++pos_;
      if (!EmitScalar(key.text, key.plain)) return false;
      SkipSpaces();
      bool ok;
      if (AtLineEnd()) {
        ok = FinishLine();
        if (ok) {
          if (indent_ > col) ok = ParseNodeAtLineStart(col);
          else if (indent_ == col && AtDashEntry()) ok = ParseSequence(col);
          else ok = EmitScalar({}, true);
        }
      } else {
        ok = ParseInline(Column(), col, Context::kMappingValue);
      }
      if (!ok) return false;
      if (indent_ == col) {
        if (AtDashEntry()) return Unsupported();
        continue;
      }
      if (indent_ > col) return Unsupported();
      break;
    }
    return Emit(sink_.EndMapping());
  }

  // A plain or double-quoted scalar on one line. Leaves pos_ right after it.
  bool ReadScalar(Token& tok) {
    const char c = Peek();
    if (c == '"') return ReadQuoted(tok);
    switch (c) {
      case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
      case '&': case '*': case '!': case '|': case '>': case '\'': case '%': case '@':
      case '`': case '\n': case '\0': case ' ':
        return Unsupported();
      default:
        break;
    }
    const size_t start = pos_;
    for (;;) {
      const char ch = Peek();
      if (ch == '\n' || ch == '\0') break;
      if (ch == ':' && IsBlankOrEnd(Peek(1))) break;
      if (ch == '#' && in_[pos_ - 1] == ' ') break;
      ++pos_;
    }
    size_t end = pos_;
    while (end > start && in_[end - 1] == ' ') --end;
    tok.text = in_.substr(start, end - start);
    tok.plain = true;
    return true;
  }

  bool ReadQuoted(Token& tok) {
    ++pos_;  // opening quote
    const size_t start = pos_;
    // Common case: no escapes, the text is a slice of the input.
    while (Peek() != '"' && Peek() != '\\' && Peek() != '\n' && Peek() != '\0') ++pos_;
    if (Peek() == '"') {
      tok.text = in_.substr(start, pos_ - start);
      tok.plain = false;
      ++pos_;
      return true;
    }
    scratch_.assign(in_.substr(start, pos_ - start));
    for (;;) {
      const char c = Peek();
      if (c == '"') break;
      if (c == '\n' || c == '\0') return Unsupported();  // folded or unterminated
      if (c != '\\') {
        const size_t run = pos_;
        while (Peek() != '"' && Peek() != '\\' && Peek() != '\n' && Peek() != '\0') ++pos_;
        scratch_.append(in_.substr(run, pos_ - run));
        continue;
      }
      const char e = Peek(1);
      pos_ += 2;
      switch (e) {
        case '0': scratch_.push_back('\0'); break;
        case 'a': scratch_.push_back('\a'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'v': scratch_.push_back('\v'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 'e': scratch_.push_back('\x1b'); break;
        case ' ': case '"': case '/': case '\\': scratch_.push_back(e); break;
        case 'N': utf8::Append(scratch_, 0x85); break;
        case '_': utf8::Append(scratch_, 0xA0); break;
        case 'L': utf8::Append(scratch_, 0x2028); break;
        case 'P': utf8::Append(scratch_, 0x2029); break;
        case 'x': case 'u': case 'U': {
          const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int i = 0; i < digits; ++i) {
            const int h = HexDigit(Peek(static_cast<size_t>(i)));
            if (h < 0) return Unsupported();
            cp = cp << 4 | static_cast<uint32_t>(h);
          }
          if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return Unsupported();
          pos_ += static_cast<size_t>(digits);
          utf8::Append(scratch_, cp);
          break;
        }
        default:
          return Unsupported();  // unknown escape or an escaped line break
      }
    }
    ++pos_;  // closing quote
    tok.text = scratch_;
    tok.plain = false;
    return true;
  }

  std::string_view in_;
  EventSink& sink_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int indent_ = -1;  // column of the current line's first content character, -1 at the end
  Stop stop_ = Stop::kNone;
  Status sink_error_;
  std::string scratch_;
};

}  // namespace

FastScanOutcome ScanFast(std::string_view yaml, EventSink& sink, Status& sink_error) {
  if (!InputIsPlainText(yaml)) return FastScanOutcome::kUnsupported;
  return FastScanner(yaml, sink).Run(sink_error);
}

}  // namespace varnu::payload::internal
