/*
 * Holds settings as three trees (defaults, the file, explicit values) under lower-cased key paths,
 * and resolves a key by trying the layers in order of precedence. Split turns a key into a path,
 * Lookup and Assign walk or grow a tree along it, and Merge lays one tree over another. File text
 * passes a size check, last-good recovery, decoding and key folding before it replaces file_. The
 * typed getters pass what Get finds through the lenient conversions. MigrateLegacyKeys works on
 * the file on disk, not on a loaded Settings, so it has to run before ReadFile for the new names
 * to be seen.
 */
#include "common/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/base/quote.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "common/settings/last_good.h"
#include "common/sys/files.h"

namespace varnu::settings {
namespace fs = std::filesystem;
namespace {

// Settings files are small; a larger one is a mistake, not something to load.
constexpr uintmax_t kMaxFileBytes = 16u << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  // Without the cast, a byte above 127 could reach tolower as a negative number, which is
  // undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// Gives null when a part is missing or when the path runs through something that is not a map. The
// result points into `root`, so it must not be kept across a change to that tree. The inner loop
// does not stop at a match: of two equal keys the last one counts.
const Value* Lookup(const Value& root, const std::vector<std::string>& path) {
  const Value* cur = &root;
  for (const std::string& part : path) {
    if (cur->kind() != Value::Kind::kMap) return nullptr;
    const Value* next = nullptr;
    for (const auto& [k, v] : cur->as_map())
      if (k == part) next = &v;
    if (!next) return nullptr;
    cur = next;
  }
  return cur;
}

// Creates the missing levels on the way. A scalar standing where a map is needed is replaced and
// its value lost: with a = 1, assigning 2 to a.b leaves a = {b: 2}.
void Assign(Value& root, const std::vector<std::string>& path, Value value) {
  Value* cur = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    if (cur->kind() != Value::Kind::kMap) *cur = Value::Map();
    payload::ValueMap& m = cur->as_map();
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == path[i]; });
    if (it == m.end()) {
      m.emplace_back(path[i], Value());
      // The insertion may have moved the entries, so the iterator is taken anew instead of reusing
      // the old one.
      it = m.end() - 1;
    }
    cur = &it->second;
  }
  *cur = std::move(value);
}

// Layers `top` over `base`: maps merge key by key, anything else replaces, except that a
// null (a key written without a value) leaves what is below it.
void Merge(Value& base, const Value& top) {
  if (top.is_null() && !base.is_null()) return;
  if (base.kind() != Value::Kind::kMap || top.kind() != Value::Kind::kMap) {
    base = top;
    return;
  }
  // Keys found only in `base` stay: {host: a, port: 1} under {host: b} becomes {host: b, port: 1}.
  for (const auto& entry : top.as_map()) {
    const std::string& key = entry.first;
    auto& m = base.as_map();
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == key; });
    if (it == m.end()) m.emplace_back(key, entry.second);
    else Merge(it->second, entry.second);
  }
}

// Visits every leaf key path of a tree.
template <class F>
void ForEachLeaf(const Value& v, std::vector<std::string>& path, F f) {
  // An empty map counts as a leaf, and so does a list, whose elements are not visited. An empty
  // root therefore calls `f` with an empty path. One vector serves the whole walk, so `f` must
  // copy a path it wants to keep.
  if (v.kind() == Value::Kind::kMap && !v.as_map().empty()) {
    for (const auto& [k, e] : v.as_map()) {
      path.push_back(k);
      ForEachLeaf(e, path, f);
      path.pop_back();
    }
    return;
  }
  f(path);
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Each key goes to Assign as a path of one part, so a delimiter inside a key of the file does not
// split it. Keys that fold together are replaced, not merged: {Url: {a: 1}, URL: {b: 2}} becomes
// {url: {b: 2}}.
Value FoldKeys(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kMap: {
      Value out = Value::Map();
      for (const auto& [k, e] : v.as_map()) Assign(out, {Lower(k)}, FoldKeys(e));
      return out;
    }
    case Value::Kind::kList: {
      payload::ValueList l;
      for (const Value& e : v.as_list()) l.push_back(FoldKeys(e));
      return Value::List(std::move(l));
    }
    default:
      return v;
  }
}

// Only map entries are reordered; the elements of a list keep their places, although maps inside
// them are sorted too.
Value SortKeys(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kMap: {
      payload::ValueMap m;
      for (const auto& [k, e] : v.as_map()) m.emplace_back(k, SortKeys(e));
      std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      return Value::Map(std::move(m));
    }
    case Value::Kind::kList: {
      payload::ValueList l;
      for (const Value& e : v.as_list()) l.push_back(SortKeys(e));
      return Value::List(std::move(l));
    }
    default:
      return v;
  }
}

Settings::Settings(std::string delimiter) : delimiter_(std::move(delimiter)) {}

// "URL.AMQP_Host" gives {"url", "amqp_host"}. There is at least one part, and "a..b" has an empty
// one in the middle. The delimiter must not be empty, or the search would match at 0 for ever, and
// must hold no capitals, because the key is lower-cased before it is searched.
std::vector<std::string> Settings::Split(std::string_view key) const {
  std::vector<std::string> parts;
  const std::string lower = Lower(key);
  std::string_view rest(lower);
  for (;;) {
    const size_t at = rest.find(delimiter_);
    parts.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + delimiter_.size());
  }
  return parts;
}

Status Settings::ReadFile(const std::string& path) {
  const std::string ext = Lower(fs::path(path).extension().string());
  if (ext != ".yaml" && ext != ".yml")
    return Status::Error("Unsupported Config Type " + Quote(ext.empty() ? "" : ext.substr(1)));
  return ReadFileAsYaml(path);
}

// On an error file_ keeps the tree it had. The size is asked first, so a file that does not exist
// fails here and never reaches ReadSettingsText, which expects an existing one.
Status Settings::ReadFileAsYaml(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return Status::Error("open " + path + ": " + ec.message());
  if (size > kMaxFileBytes)
    return Status::Error(path + " is " + std::to_string(size) + " bytes, more than a settings file may hold");
  auto text = ReadSettingsText(path, kMaxFileBytes);
  if (!text.ok()) return text.status();
  auto doc = payload::DecodeValue(*text);
  if (!doc.ok()) return Status::Error("While parsing config: " + doc.status().message());
  // A document without content is valid and clears the file layer, but returns before the last
  // good copy is touched.
  if (doc->is_null()) {
    file_ = Value::Map();
    return Status::Ok();
  }
  if (doc->kind() != Value::Kind::kMap)
    return Status::Error("While parsing config: the document is not a mapping of keys");
  file_ = FoldKeys(*doc);
  // Done only once the text has decoded to a map, so a file that fails to parse cannot replace the
  // good copy. The copy gets the text as read, not the folded tree.
  KeepLastGoodCopy(path, *text);
  return Status::Ok();
}

// What is written is the merged view, so values taken from the environment end up in the file as
// well when overrides are enabled.
Status Settings::WriteFile(const std::string& path) const {
  return sys::WriteFileAtomically(path, payload::EncodeValuePlainKeys(SortKeys(AllSettings())), 0640,
                                  /*keep_stricter=*/true);
}

void Settings::SetDefault(std::string_view key, Value value) { Assign(defaults_, Split(key), std::move(value)); }
void Settings::Set(std::string_view key, Value value) { Assign(overrides_, Split(key), std::move(value)); }

// Only the letters change, the delimiter stays: "url.amqp_host" looks for URL.AMQP_HOST. A
// variable that is set but empty still counts and gives an empty text. The value is a string
// whatever it looks like; the conversions make a number or boolean of it.
std::optional<Value> Settings::EnvFor(std::string_view key) const {
  if (!env_) return std::nullopt;
  const char* v = std::getenv(Upper(key).c_str());
  if (!v) return std::nullopt;
  return Value::String(v);
}

std::optional<Value> Settings::Get(std::string_view key) const {
  const auto path = Split(key);
  if (const Value* v = Lookup(overrides_, path)) return *v;
  if (auto env = EnvFor(key)) return env;
  const Value* f = Lookup(file_, path);
  const Value* d = Lookup(defaults_, path);
  // A key that names a whole section gets the defaults for whatever the file leaves out, as
  // AllSettings would show them.
  if (f && d && f->kind() == Value::Kind::kMap && d->kind() == Value::Kind::kMap) {
    Value merged = *d;
    Merge(merged, *f);
    return merged;
  }
  // A null in the file does not hide a default. Only when there is no default is the null itself
  // returned, which still tells a key written without a value from one that is absent.
  if (f && !f->is_null()) return *f;
  if (d) return *d;
  if (f) return *f;
  return std::nullopt;
}

bool Settings::IsSet(std::string_view key) const {
  const auto path = Split(key);
  for (const Value* v : {Lookup(overrides_, path), Lookup(file_, path)})
    if (v && !v->is_null()) return true;
  return EnvFor(key).has_value();
}

Value Settings::AllSettings() const {
  Value all = defaults_;
  Merge(all, file_);
  if (env_) {
    std::vector<std::string> path;
    // The walk runs over a copy because the callback assigns into `all`, which would otherwise
    // change under the iteration. Only keys known from defaults or the file are looked up in the
    // environment.
    Value known = all;
    ForEachLeaf(known, path, [&](const std::vector<std::string>& p) {
      if (p.empty()) return;
      std::string key = p[0];
      for (size_t i = 1; i < p.size(); ++i) key += delimiter_ + p[i];
      if (auto v = EnvFor(key)) Assign(all, p, std::move(*v));
    });
  }
  // Explicit values go on last, so they win over the environment values assigned just above.
  Merge(all, overrides_);
  return all;
}

Result<int64_t> ToInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return int64_t{0};
    case Value::Kind::kInt: return v.as_int();
    case Value::Kind::kBool: return int64_t{v.as_bool() ? 1 : 0};
    case Value::Kind::kFloat:
      // 2^63 is the first double past the int64_t range, and casting it would be undefined. 3.0
      // gives 3, while 3.5, infinity and NaN are refused.
      if (std::trunc(v.as_float()) == v.as_float() && std::fabs(v.as_float()) < 0x1p63)
        return static_cast<int64_t>(v.as_float());
      break;
    case Value::Kind::kString: {
      const std::string t = Trim(v.as_string());
      int64_t out = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      // The number must fill the whole trimmed text: " 42 " gives 42, but "42x", "+42", an empty
      // text and a number out of range are errors.
      if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) return out;
      break;
    }
    default:
      break;
  }
  return Status::Error("cannot use " + payload::DebugString(v) + " as an integer");
}

// Any integer other than 0 is true, but a text must be one of the listed words in any case: "True"
// passes, while "yes", "2" and an empty text are errors.
Result<bool> ToBool(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return false;
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInt: return v.as_int() != 0;
    case Value::Kind::kString: {
      const std::string t = Lower(Trim(v.as_string()));
      if (t == "1" || t == "t" || t == "true") return true;
      if (t == "0" || t == "f" || t == "false") return false;
      break;
    }
    default:
      break;
  }
  return Status::Error("cannot use " + payload::DebugString(v) + " as a boolean");
}

Result<double> ToFloat(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return 0.0;
    // Integers beyond 2^53 may be rounded here.
    case Value::Kind::kInt: return static_cast<double>(v.as_int());
    case Value::Kind::kUint: return static_cast<double>(v.as_uint());
    case Value::Kind::kFloat: return v.as_float();
    case Value::Kind::kString: {
      const std::string t = Trim(v.as_string());
      double out = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) return out;
      break;
    }
    default:
      break;
  }
  return Status::Error("cannot use " + payload::DebugString(v) + " as a number");
}

Result<std::string> ToText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return std::string();
    case Value::Kind::kString: return v.as_string();
    case Value::Kind::kList:
    case Value::Kind::kMap: return Status::Error("cannot use " + payload::DebugString(v) + " as a text");
    default: {
      // Scalars keep the text they were written with.
      std::string s = payload::EncodeValue(v);
      // The encoder may end its text with a line break, which is not part of the value.
      if (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    }
  }
}

Result<std::vector<std::string>> ToStringList(const Value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.kind() == Value::Kind::kString) {
    // One text where a list is expected: its comma-separated parts.
    std::string_view rest(v.as_string());
    // An empty text means no elements. Past this check empty parts are kept: "a, b,,c" gives "a",
    // "b", "" and "c".
    if (rest.empty()) return out;
    for (;;) {
      const size_t at = rest.find(',');
      out.push_back(Trim(rest.substr(0, at)));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    return out;
  }
  if (v.kind() == Value::Kind::kMap)
    return Status::Error("cannot use " + payload::DebugString(v) + " as a list of texts");
  if (v.kind() != Value::Kind::kList) {
    auto t = ToText(v);  // one scalar: a list of one
    if (!t.ok()) return t.status();
    out.push_back(std::move(t).value());
    return out;
  }
  // One nested list or map among the elements fails the whole conversion.
  for (const Value& e : v.as_list()) {
    auto t = ToText(e);
    if (!t.ok()) return t.status();
    out.push_back(std::move(t).value());
  }
  return out;
}

// A key that is absent is converted as null and so gives the zero value without an error; callers
// that must tell the two apart need IsSet or Get. A failed conversion is wrapped with the key's
// name.
#define VARNU_GETTER(Name, Type, Conv)                                      \
  Result<Type> Settings::Name(std::string_view key) const {                 \
    auto v = Get(key);                                                      \
    auto r = Conv(v ? *v : Value());                                        \
    if (!r.ok()) return r.status().Wrap(std::string("key ") + Quote(key));  \
    return r;                                                               \
  }
VARNU_GETTER(GetInt, int64_t, ToInt)
VARNU_GETTER(GetBool, bool, ToBool)
VARNU_GETTER(GetFloat, double, ToFloat)
VARNU_GETTER(GetString, std::string, ToText)
VARNU_GETTER(GetStringList, std::vector<std::string>, ToStringList)
#undef VARNU_GETTER

Result<std::vector<KeyMigration>> MigrateLegacyKeys(const std::string& path, std::span<const KeyMigration> migrations) {
  std::vector<KeyMigration> applied;
  bool missing = false;
  auto text = sys::ReadSmallFile(path, kMaxFileBytes, &missing);
  if (missing) return applied;
  if (!text.ok()) return Status::Error("Error reading config for migration: " + text.status().message());
  auto doc = payload::DecodeValue(*text);
  if (!doc.ok()) return Status::Error("Error parsing config for migration: " + doc.status().message());
  if (doc->is_null()) return applied;  // an empty file: nothing to migrate
  if (doc->kind() != Value::Kind::kMap)
    return Status::Error("Error parsing config for migration: the document is not a mapping of keys");
  payload::ValueMap& map = doc->as_map();
  const auto find = [&](std::string_view key) {
    return std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == key; });
  };
  // Each step sees the result of the ones before, so A to B followed by B to C carries a value
  // from A to C in one run.
  for (const KeyMigration& m : migrations) {
    auto legacy = find(m.LegacyKey);
    if (legacy == map.end()) continue;
    // The value is moved out before the erase, which invalidates the iterator; the target is then
    // searched afresh.
    Value value = std::move(legacy->second);
    map.erase(legacy);
    if (find(m.TargetKey) == map.end()) map.emplace_back(m.TargetKey, std::move(value));
    // Also recorded when the target existed and the old value was dropped, since the file has
    // changed in that case too.
    applied.push_back(m);
  }
  // With nothing to move, the file is left untouched.
  if (applied.empty()) return applied;
  const std::string out = payload::EncodeValuePlainKeys(SortKeys(*doc));
  // Settings files hold passwords and keys: never readable by others, no wider than before.
  if (Status st = sys::WriteFileAtomically(path, out, 0640, /*keep_stricter=*/true); !st.ok())
    return Status::Error("Error writing migrated config: " + st.message());
  return applied;
}

// The caller has to keep the returned watcher, as destroying it stops the watch. `restart` runs on
// the watcher's thread and can be called more than once, because the watch goes on after a change.
std::unique_ptr<sys::FileWatcher> WatchForRestart(const std::string& path, std::function<void()> restart) {
  auto watcher = sys::FileWatcher::Create(path, [restart = std::move(restart)](const sys::FileEvent&) {
    log::ConfigLog().Infof("Config changed, restarting");
    restart();
  });
  if (!watcher.ok()) {
    log::ConfigLog().Errorf("Error watching config file: {}", watcher.status().message());
    return nullptr;
  }
  return std::move(watcher).value();
}

}  // namespace varnu::settings
