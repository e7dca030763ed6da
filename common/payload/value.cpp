/*
 * Compares, prints and weighs trees of values. Each operation switches on kind() and then calls
 * only the accessor of that kind, since std::get throws on any other. Comparison and printing
 * recurse through lists and maps, so their stack use grows with nesting, while the memory estimate
 * keeps its own list of values still to visit.
 */
#include "common/payload/value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/base/quote.h"

namespace varnu::payload {

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kInt: return a.as_int() == b.as_int();
    case Value::Kind::kUint: return a.as_uint() == b.as_uint();
    case Value::Kind::kFloat: {
      const double x = a.as_float(), y = b.as_float();
      // Settled before the byte comparison, which would tell apart two NaNs whose sign or payload
      // bits differ.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Value::Kind::kString: return a.as_string() == b.as_string();
    case Value::Kind::kList: return a.as_list() == b.as_list();
    // Entries are compared pairwise in stored order, so {a: 1, b: 2} differs from {b: 2, a: 1}.
    case Value::Kind::kMap: return a.as_map() == b.as_map();
  }
  return false;
}

namespace {
void AppendDebug(std::string& out, const Value& v) {
  char buf[32];
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kInt: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr); return;
    case Value::Kind::kUint: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_uint()).ptr); return;
    case Value::Kind::kFloat: {
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_float()).ptr);
      // The shortest form of 20.0 is "20"; the suffix keeps it apart from the integer 20.
      out += "(float)";
      return;
    }
    case Value::Kind::kString: out += Quote(v.as_string()); return;
    case Value::Kind::kList: {
      out += '[';
      const char* sep = "";
      for (const Value& e : v.as_list()) {
        out += sep;
        AppendDebug(out, e);
        sep = ", ";
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      const char* sep = "";
      for (const auto& [k, e] : v.as_map()) {
        out += sep;
        out += Quote(k);
        out += ": ";
        AppendDebug(out, e);
        sep = ", ";
      }
      out += '}';
      return;
    }
  }
}
}  // namespace

std::string DebugString(const Value& v) {
  std::string out;
  AppendDebug(out, v);
  return out;
}

size_t HeldBytes(const Value& root) {
  // Without recursion: a value nests as deep as the matrix or document it came from.
  const auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  // Only the root is added by itself; a nested value is already paid for by the capacity of the
  // list or map that holds it.
  size_t bytes = sizeof(Value);
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      // A capacity up to 15 counts as held inside the string object; 30 adds 31, with the
      // terminating NUL.
      case Value::Kind::kString: bytes += heap(v->as_string()); break;
      case Value::Kind::kList:
        // Capacity rather than size: room reserved but unused is memory held too.
        bytes += v->as_list().capacity() * sizeof(Value);
        for (const Value& item : v->as_list()) pending.push_back(&item);
        break;
      case Value::Kind::kMap:
        bytes += v->as_map().capacity() * sizeof(ValueMap::value_type);
        for (const auto& [key, item] : v->as_map()) {
          bytes += heap(key);
          pending.push_back(&item);
        }
        break;
      default: break;
    }
  }
  return bytes;
}

}  // namespace varnu::payload
