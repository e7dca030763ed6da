#include "status/status.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace varnu::status {
namespace {

// The sum of the series of `name` whose labels include every one of `labels` (k="v").
std::optional<double> Sum(const Scrape& s, const std::string& name, const std::vector<std::string>& labels = {}) {
  std::optional<double> total;
  for (auto it = s.lower_bound(name); it != s.end() && it->first.compare(0, name.size(), name) == 0; ++it) {
    const std::string& key = it->first;
    if (key.size() > name.size() && key[name.size()] != '{') continue;  // a longer name
    bool all = true;
    for (const std::string& l : labels) all = all && key.find(l) != std::string::npos;
    if (all) total = total.value_or(0) + it->second;
  }
  return total;
}

// The value of label `label` on the first series of `name` that is set (1), as a gauge
// that names something (the broker in use) carries it; empty when none is.
std::string LabelOfSet(const Scrape& s, const std::string& name, const std::string& label) {
  const std::string key = name + "{";
  const std::string start = label + "=\"";
  for (auto it = s.lower_bound(key); it != s.end() && it->first.compare(0, key.size(), key) == 0; ++it) {
    if (it->second < 1) continue;
    const size_t at = it->first.find(start);
    if (at == std::string::npos || (at != key.size() && it->first[at - 1] != ',')) continue;
    const size_t from = at + start.size();
    const size_t end = it->first.find('"', from);
    if (end != std::string::npos) return it->first.substr(from, end - from);
  }
  return "";
}

std::string Fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

Scrape ParseExposition(const std::string& text, size_t max_series) {
  Scrape out;
  std::istringstream lines(text);
  std::string line;
  while (out.size() < max_series && std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the series after the last space outside the labels.
    const size_t close = line.rfind('}');
    const size_t space = line.find(' ', close == std::string::npos ? 0 : close);
    if (space == std::string::npos) continue;
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) continue;
    out[line.substr(0, space)] = v;
  }
  return out;
}

std::optional<Target> ParseTargetFile(const std::string& name, const std::string& json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_array() || doc.empty() || !doc[0].is_object()) return std::nullopt;
  const auto& t = doc[0];
  if (!t.contains("targets") || !t["targets"].is_array() || t["targets"].empty() || !t["targets"][0].is_string())
    return std::nullopt;
  Target out;
  out.name = name;
  out.address = t["targets"][0].get<std::string>();
  if (t.contains("labels") && t["labels"].is_object()) {
    out.daemon = t["labels"].value("daemon", "");
    out.service = t["labels"].value("service", "");
  }
  return out;
}

Row Evaluate(const Target& t, const std::optional<Scrape>& before, const std::optional<Scrape>& after, double seconds,
             double now_s) {
  Row r;
  r.daemon = t.daemon == "opcua" ? "opcua@" + t.service : t.daemon;
  if (!after) {
    r.details = "no answer from " + t.address;
    return r;
  }
  r.up = true;
  const Scrape& s = *after;
  const auto rate = [&](const std::string& name, const std::vector<std::string>& labels = {}) -> std::optional<double> {
    if (!before || seconds <= 0) return std::nullopt;
    const auto a = Sum(*before, name, labels), b = Sum(s, name, labels);
    if (!a || !b) return std::nullopt;
    return std::max(0.0, (*b - *a) / seconds);
  };
  const auto get = [&](const std::string& name, const std::vector<std::string>& labels = {}) {
    return Sum(s, name, labels).value_or(0);
  };
  if (t.daemon == "buffer") {
    const bool failing = get("varnu_buffer_store_failing") >= 1;
    r.healthy = !failing;
    r.readings_per_second = rate("varnu_buffer_readings_stored_total");
    r.details = "memory " + Fmt("%.0f", get("varnu_buffer_store_records", {"store=\"memory\""})) + " readings, persistent " +
                Fmt("%.1f MB", get("varnu_buffer_store_bytes", {"store=\"persistent\""}) / 1e6) + ", oldest " +
                Fmt("%.0f s", std::max(get("varnu_buffer_store_oldest_age_seconds", {"store=\"memory\""}),
                                       get("varnu_buffer_store_oldest_age_seconds", {"store=\"persistent\""}))) +
                "; connector streams " + Fmt("%.0f", get("varnu_buffer_connector_streams"));
    if (failing) r.details += "; THE PERSISTENT BUFFER CANNOT STORE (disk full?)";
  } else if (t.daemon == "amqp") {
    const double connected = get("varnu_amqp_broker_connected");
    r.healthy = connected >= 2;
    r.readings_per_second = rate("varnu_amqp_records_published_total", {"kind=\"readings\""});
    const std::string node = LabelOfSet(s, "varnu_amqp_broker", "node");
    r.details = std::string(connected >= 2 ? "broker connected" : "BROKER NOT CONNECTED") +
                (node.empty() ? "" : " (" + node + ")") + "; published " +
                Fmt("%.0f", get("varnu_amqp_records_published_total")) + ", handed back " +
                Fmt("%.0f", get("varnu_amqp_records_handed_back_total")) + ", lost " +
                Fmt("%.0f", get("varnu_amqp_records_lost_total"));
  } else if (t.daemon == "alarms") {
    const bool connected = get("varnu_alarms_graphql_connected") >= 1;
    r.healthy = connected;
    r.details = std::string(connected ? "GraphQL connected" : "GRAPHQL NOT CONNECTED") + "; alarms received " +
                Fmt("%.0f", get("varnu_alarms_received_total")) + ", sent " + Fmt("%.0f", get("varnu_alarms_sent_total")) +
                ", dropped " + Fmt("%.0f", get("varnu_alarms_dropped_total"));
  } else if (t.daemon == "opcua") {
    const double connected = get("varnu_opcua_sessions", {"state=\"connected\""});
    const double reconnecting = get("varnu_opcua_sessions", {"state=\"reconnecting\""});
    r.healthy = connected >= 1 && reconnecting == 0;
    r.readings_per_second = rate("varnu_opcua_readings_sent_total");
    const double last = get("varnu_opcua_last_reading_timestamp_seconds");
    r.details = "sessions " + Fmt("%.0f", connected) + " connected, " + Fmt("%.0f", reconnecting) + " reconnecting; " +
                (last > 0 ? "last reading " + Fmt("%.0f s ago", std::max(0.0, now_s - last)) : std::string("no reading yet")) +
                "; dropped " + Fmt("%.0f", get("varnu_opcua_readings_dropped_total"));
  } else {
    r.healthy = true;
  }
  return r;
}

std::string Render(const std::vector<Row>& rows, const std::string& last_error) {
  std::string out = "daemon      state      readings/s  details\n";
  for (const Row& r : rows) {
    char head[64];
    std::snprintf(head, sizeof head, "%-11s %-10s %10s  ", r.daemon.c_str(),
                  !r.up ? "DOWN" : r.healthy ? "ok" : "TROUBLE",
                  r.readings_per_second ? Fmt("%.1f", *r.readings_per_second).c_str() : "-");
    out += head + r.details + "\n";
  }
  if (rows.empty()) out += "(no daemon serves metrics: set metrics_port in the settings files)\n";
  if (!last_error.empty()) out += "last error: " + last_error + "\n";
  return out;
}

}  // namespace varnu::status
