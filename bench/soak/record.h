// What a soak run saw, written beside its logs, so that the ledger can judge a long run
// again (`soak --replay FILE`) after its windows were corrected, without another hour.
// One line per item, in a text anyone can grep:
//   varnu-soak-record 1
//   span FROM TO
//   fault KIND START END
//   flow SERVICE PERIOD EPOCH RATE          (the lines below belong to the last flow)
//   down FROM TO                             a span the server did not produce
//   datapoint ID                             an interval datapoint that must deliver
//   reading DATAPOINT TIMESTAMP ARRIVAL VALUE
//   change TIMESTAMP ARRIVAL NUMBER
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/soak/ledger.h"

namespace varnu::soak {

struct Record {
  Ms from = 0, to = 0;
  std::vector<Fault> faults;
  std::vector<ServiceFlow> flows;
};

inline void WriteRecord(const Record& r, std::ostream& out) {
  out << "varnu-soak-record 1\nspan " << r.from << ' ' << r.to << '\n';
  for (const Fault& f : r.faults) out << "fault " << f.kind << ' ' << f.start << ' ' << f.end << '\n';
  for (const ServiceFlow& flow : r.flows) {
    out << "flow " << flow.service << ' ' << flow.period << ' ' << flow.epoch << ' ' << flow.rate << '\n';
    for (const auto& [from, to] : flow.not_produced) out << "down " << from << ' ' << to << '\n';
    for (const std::string& id : flow.configured) out << "datapoint " << id << '\n';
    for (const auto& [id, deliveries] : flow.interval)
      for (const Delivery& d : deliveries)
        out << "reading " << id << ' ' << d.timestamp << ' ' << d.arrival << ' ' << d.value << '\n';
    for (const Delivery& d : flow.changes) out << "change " << d.timestamp << ' ' << d.arrival << ' ' << d.value << '\n';
  }
}

// The record in `in`; nullopt with `error` set at the first line it cannot read.
inline std::optional<Record> ReadRecord(std::istream& in, std::string* error) {
  Record r;
  std::string line;
  size_t number = 0;
  const auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  if (!std::getline(in, line) || line != "varnu-soak-record 1") return fail("not a soak record");
  ++number;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    std::string what;
    fields >> what;
    bool read = false;
    if (what == "span") {
      read = static_cast<bool>(fields >> r.from >> r.to);
    } else if (what == "fault") {
      Fault f;
      read = static_cast<bool>(fields >> f.kind >> f.start >> f.end);
      r.faults.push_back(f);
    } else if (what == "flow") {
      ServiceFlow flow;
      read = static_cast<bool>(fields >> flow.service >> flow.period >> flow.epoch >> flow.rate);
      r.flows.push_back(std::move(flow));
    } else if (r.flows.empty() && (what == "down" || what == "reading" || what == "change" || what == "datapoint")) {
      return fail("\"" + what + "\" before any flow");
    } else if (what == "down") {
      std::pair<Ms, Ms> down;
      read = static_cast<bool>(fields >> down.first >> down.second);
      r.flows.back().not_produced.push_back(down);
    } else if (what == "datapoint") {
      std::string id;
      read = static_cast<bool>(fields >> id);
      r.flows.back().configured.push_back(id);
    } else if (what == "reading") {
      std::string id;
      Delivery d;
      read = static_cast<bool>(fields >> id >> d.timestamp >> d.arrival >> d.value);
      r.flows.back().interval[id].push_back(d);
    } else if (what == "change") {
      Delivery d;
      read = static_cast<bool>(fields >> d.timestamp >> d.arrival >> d.value);
      r.flows.back().changes.push_back(d);
    } else {
      return fail("unknown item \"" + what + "\"");
    }
    if (!read) return fail("\"" + line + "\"");
  }
  return r;
}

}  // namespace varnu::soak
