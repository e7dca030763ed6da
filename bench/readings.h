// Readings as a PLC delivers them, for the benchmarks: mostly floats, some integers,
// booleans, state texts, the odd array; S7-style node identifiers and 24-digit datapoint
// identifiers.
#pragma once

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/payload/records.h"

namespace varnu::bench {

// Builds `count` readings numbered from `first`: the number alone sets identifiers, path, value
// type and timestamp, while a generator restarted from `seed` on each call supplies the values, so
// batches with the same seed draw from the same random sequence whatever `first` is.
inline std::vector<payload::Data> MakeReadings(int count, int first = 0, uint64_t seed = 42) {
  using payload::Value;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> temp(-40.0, 400.0);
  std::vector<payload::Data> batch;
  batch.reserve(static_cast<size_t>(count));
  for (int i = first; i < first + count; ++i) {
    payload::Data d;
    const int line = i % 7;
    // Line and sensor cycle separately: reading 1000 is Sensor0 again but on Line6, so a NodeId
    // recurs only after 7000 readings.
    d.NodeId = "ns=3;s=\"DB_Process\".\"Line" + std::to_string(line) + "\".\"Sensor" + std::to_string(i % 1000) + "\"";
    // Since 10 divides 1000, readings that share a MongoId also share a value type.
    switch (i % 10) {
      case 0: case 1: case 2: case 3: case 4: d.Value = Value::Float(temp(rng)); break;
      case 5: case 6: d.Value = Value::Int(static_cast<int64_t>(rng() % 100000)); break;
      case 7: d.Value = Value::Bool(rng() % 2); break;
      case 8: d.Value = Value::String(rng() % 2 ? "RUNNING" : "STOPPED"); break;
      case 9: d.Value = Value::List({Value::Float(temp(rng)), Value::Float(temp(rng)), Value::Float(temp(rng))}); break;
    }
    char id[32];
    // Twelve fixed characters plus twelve zero-padded digits make the 24.
    std::snprintf(id, sizeof id, "64f1c2a9e4b0%012d", i % 1000);
    d.MongoId = id;
    d.Timestamp = 1765000000000 + i;
    d.Path = "Plant/Hall 2/Line " + std::to_string(line) + "/Sensor " + std::to_string(i % 1000);
    batch.push_back(std::move(d));
  }
  return batch;
}

}  // namespace varnu::bench
