#include "amqp/readings_json.h"

#include <charconv>

#include "common/payload/resolve.h"
#include "common/payload/stored_form.h"

namespace varnu::amqp {
namespace {

using payload::Value;

// A double-quoted text in the writer's form as a JSON string: its only escapes are \" and
// \\, which JSON writes alike; the rest is what AppendJsonString does with the same text.
void AppendQuoted(std::string& out, std::string_view quoted) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  if (s.find_first_of("<>&") == std::string_view::npos) {
    out.append(quoted);
    return;
  }
  AppendJsonString(out, payload::UnquoteWritten(quoted));
}

// One scalar as JSON; false for what JSON cannot carry.
bool AppendScalar(std::string& out, std::string_view token) {
  if (token[0] == '"') {
    AppendQuoted(out, token);
    return true;
  }
  if (token == "null" || token == "true" || token == "false" || token == "[]" || token == "{}") {
    out.append(token);
    return true;
  }
  const Value v = payload::internal::ResolvePlain(token);
  if (!JsonWritable(v)) return false;
  AppendJson(out, v);
  return true;
}

}  // namespace

std::optional<ReadingsBody> ReadingsJson(std::string_view pulled) {
  ReadingsBody body;
  body.json.reserve(pulled.size() / 2);
  body.json.push_back('[');
  const bool whole = payload::ForEachWrittenReading(pulled, [&](const payload::WrittenReading& r) {
    // What the full path would drop, with a log line: left to it.
    if (r.mongoid.size() == 2 || r.timestamp == "0" || r.value == "null") return false;
    if (body.count > 0) body.json.push_back(',');
    body.json += "{\"value\":";
    if (r.list.empty()) {
      if (!AppendScalar(body.json, r.value)) return false;
    } else {
      body.json.push_back('[');
      bool first = true;
      const bool writable = payload::ForEachWrittenItem(r.list, [&](std::string_view item) {
        if (!first) body.json.push_back(',');
        first = false;
        return AppendScalar(body.json, item);
      });
      if (!writable) return false;
      body.json.push_back(']');
    }
    body.json += ",\"id\":";
    AppendQuoted(body.json, r.mongoid);
    body.json += ",\"timestamp\":";
    body.json.append(r.timestamp);
    body.json.push_back('}');
    if (body.count == 0) {
      body.first.Value = payload::WrittenValue(r);
      body.first.Id = payload::UnquoteWritten(r.mongoid);
      std::from_chars(r.timestamp.data(), r.timestamp.data() + r.timestamp.size(), body.first.Timestamp);
    }
    ++body.count;
    return true;
  });
  if (!whole) return std::nullopt;
  body.json.push_back(']');
  return body;
}

}  // namespace varnu::amqp
