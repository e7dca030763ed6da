// Encode and decode throughput of Data batches (1000 readings each), in records per second
// on one core, beside yaml-cpp on the same batches in the same run.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/payload/codec.h"
#include "common/payload/codec_internal.h"
#include "common/payload/stored_form.h"
#include "bench/readings.h"

namespace {

using varnu::payload::Data;
using varnu::payload::Value;

// Multiplying iterations by this makes the reported rate records rather than batches: 50
// iterations in one second count as 50,000 records/s.
constexpr int kBatch = 1000;

std::vector<Data> MakeBatch() { return varnu::bench::MakeReadings(kBatch); }

// Built on the first call and then shared, so both encoders work on the same readings and the
// returned reference stays valid until the program exits.
const std::vector<Data>& Batch() {
  static const std::vector<Data> batch = MakeBatch();
  return batch;
}
// Written by varnu's own encoder, so the three decoders read identical bytes, and StoredForm gets
// a batch in the writer's form, which its benchmark depends on.
const std::string& BatchYaml() {
  static const std::string yaml = varnu::payload::Encode(Batch());
  return yaml;
}

// --- yaml-cpp, used the way a straightforward implementation would ---

void EmitValue(YAML::Emitter& out, const Value& v) {
  // Recurses through lists and maps, so nesting depth is stack depth. A new Kind needs a case
  // here, since without one it would write nothing after its key.
  switch (v.kind()) {
    case Value::Kind::kNull: out << YAML::Null; break;
    case Value::Kind::kBool: out << v.as_bool(); break;
    case Value::Kind::kInt: out << v.as_int(); break;
    case Value::Kind::kUint: out << v.as_uint(); break;
    case Value::Kind::kFloat: out << v.as_float(); break;
    // The quotes keep a string's type: "12" in quotes comes back from NodeToValue as a string,
    // while a bare 12 would come back as an integer.
    case Value::Kind::kString: out << YAML::DoubleQuoted << v.as_string(); break;
    case Value::Kind::kList:
      out << YAML::BeginSeq;
      for (const Value& e : v.as_list()) EmitValue(out, e);
      out << YAML::EndSeq;
      break;
    case Value::Kind::kMap:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.as_map()) {
        out << YAML::Key << k << YAML::Value;
        EmitValue(out, e);
      }
      out << YAML::EndMap;
      break;
  }
}

// The five keys must match those YamlCppDecode looks up, because that function replaces a missing
// text or timestamp with a default instead of failing.
std::string YamlCppEncode(const std::vector<Data>& batch) {
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (const Data& d : batch) {
    out << YAML::BeginMap;
    out << YAML::Key << "nodeid" << YAML::Value << YAML::DoubleQuoted << d.NodeId;
    out << YAML::Key << "value" << YAML::Value;
    EmitValue(out, d.Value);
    out << YAML::Key << "mongoid" << YAML::Value << YAML::DoubleQuoted << d.MongoId;
    out << YAML::Key << "timestamp" << YAML::Value << d.Timestamp;
    out << YAML::Key << "path" << YAML::Value << YAML::DoubleQuoted << d.Path;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  // The return type copies the characters into a string before the emitter that owns them is
  // destroyed.
  return out.c_str();
}

Value NodeToValue(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null: case YAML::NodeType::Undefined: return Value();
    case YAML::NodeType::Sequence: {
      varnu::payload::ValueList l;
      for (const auto& e : n) l.push_back(NodeToValue(e));
      return Value::List(std::move(l));
    }
    case YAML::NodeType::Map: {
      varnu::payload::ValueMap m;
      // There is no fallback for the key, so a key that is itself a list or map throws.
      for (const auto& kv : n) m.emplace_back(kv.first.as<std::string>(), NodeToValue(kv.second));
      return Value::Map(std::move(m));
    }
    case YAML::NodeType::Scalar: break;
  }
  // yaml-cpp tags a quoted scalar "!", which settles it as a string before its text is tried as a
  // number or a boolean.
  if (n.Tag() == "!") return Value::String(n.Scalar());
  int64_t i;
  // The order decides the type. 12 would also parse as a double, so integers go first; 12.5 fails
  // here and becomes a Float; yes fails both and becomes a Bool; other text stays a string. A
  // whole number beyond int64 fails here too and ends up as a Float.
  if (YAML::convert<int64_t>::decode(n, i)) return Value::Int(i);
  double d;
  if (YAML::convert<double>::decode(n, d)) return Value::Float(d);
  bool b;
  if (YAML::convert<bool>::decode(n, b)) return Value::Bool(b);
  return Value::String(n.Scalar());
}

std::vector<Data> YamlCppDecode(const std::string& yaml) {
  // Malformed YAML leaves this function as an exception, unlike varnu's DecodeBatch, whose result
  // is tested with ok().
  const YAML::Node root = YAML::Load(yaml);
  std::vector<Data> out;
  out.reserve(root.size());
  for (const auto& item : root) {
    Data d;
    // The argument of as() is what a missing key yields, here and for the other text fields and
    // the timestamp.
    d.NodeId = item["nodeid"].as<std::string>("");
    d.Value = NodeToValue(item["value"]);
    d.MongoId = item["mongoid"].as<std::string>("");
    d.Timestamp = item["timestamp"].as<int64_t>(0);
    d.Path = item["path"].as<std::string>("");
    out.push_back(std::move(d));
  }
  return out;
}

// --- benchmarks ---

void BM_Encode_Varnu(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from dropping the encoding, whose result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(varnu::payload::Encode(Batch()));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Encode_YamlCpp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(YamlCppEncode(Batch()));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Decode_Varnu(benchmark::State& state) {
  for (auto _ : state) {
    auto r = varnu::payload::DecodeBatch<Data>(BatchYaml());
    // The size is compared as well, so that a decode which lost records does not pass as a fast
    // one.
    if (!r.ok() || r->size() != kBatch) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Same bytes and record type as BM_Decode_Varnu with the front end fixed to libyaml, so the
// quotient of the two rates in main shows what the fast scanner gains.
void BM_Decode_VarnuLibyamlOnly(benchmark::State& state) {
  using varnu::payload::internal::FrontEnd;
  for (auto _ : state) {
    auto r = varnu::payload::internal::DecodeBatchWith<Data>(FrontEnd::kLibyamlOnly, BatchYaml(), {});
    if (!r.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Decode_YamlCpp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(YamlCppDecode(BatchYaml()));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The buffer's way for a batch in the writer's form: checked and given its category keys
// without decoding; the full way is decoding and encoding again.
void BM_StoredForm_Varnu(benchmark::State& state) {
  for (auto _ : state) {
    auto r = varnu::payload::StoredForm(BatchYaml());
    // An empty result means the batch was not accepted in its written form; without this check the
    // benchmark would time a refusal.
    if (!r || r->records != kBatch) state.SkipWithError("not taken as written");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_StoredFormFullWay_Varnu(benchmark::State& state) {
  for (auto _ : state) {
    auto r = varnu::payload::DecodeBatch<Data>(BatchYaml());
    if (!r.ok()) state.SkipWithError("decode failed");
    // Category keys are requested so that this route ends with them too, as StoredForm's does.
    benchmark::DoNotOptimize(varnu::payload::Encode(*r, varnu::payload::WithCategory::kYes));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Each benchmark is registered under its function's name, and main looks the rates up by that
// exact text. Renaming a function, or adding arguments that extend its name, makes its summary
// line disappear unless main changes too.
BENCHMARK(BM_Encode_Varnu);
BENCHMARK(BM_Encode_YamlCpp);
BENCHMARK(BM_Decode_Varnu);
BENCHMARK(BM_Decode_VarnuLibyamlOnly);
BENCHMARK(BM_Decode_YamlCpp);
BENCHMARK(BM_StoredForm_Varnu);
BENCHMARK(BM_StoredFormFullWay_Varnu);

// Keeps each run's records per second so the summary can print ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      // Runs without an item count are skipped, and a later run of the same name replaces the
      // earlier rate.
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    // The base class prints the usual results table, which would be lost without this call.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags, such as a filter, out of argv before the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) {
    auto it = reporter.rates.find(name);
    // A benchmark that was filtered out gives 0. The checks below then leave its line out, which
    // also keeps the ratios from dividing by zero.
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const double enc = rate("BM_Encode_Varnu"), enc_base = rate("BM_Encode_YamlCpp");
  const double dec = rate("BM_Decode_Varnu"), dec_lib = rate("BM_Decode_VarnuLibyamlOnly"),
               dec_base = rate("BM_Decode_YamlCpp");
  std::printf("\nData batches of %d readings (%zu bytes of YAML), one core:\n", kBatch, BatchYaml().size());
  if (enc > 0 && enc_base > 0)
    std::printf("  encode: %10.0f records/s   yaml-cpp %9.0f records/s   ratio %.1fx\n", enc, enc_base, enc / enc_base);
  if (dec > 0 && dec_base > 0)
    std::printf("  decode: %10.0f records/s   yaml-cpp %9.0f records/s   ratio %.1fx\n", dec, dec_base, dec / dec_base);
  // With 600,000 records/s against 200,000 through libyaml, this prints 3.0x.
  if (dec > 0 && dec_lib > 0)
    std::printf("  decode through libyaml only: %.0f records/s (fast scanner %.1fx that)\n", dec_lib, dec / dec_lib);
  const double stored = rate("BM_StoredForm_Varnu"), stored_full = rate("BM_StoredFormFullWay_Varnu");
  if (stored > 0 && stored_full > 0)
    std::printf("  stored form as written: %.0f records/s   decoded and written again %.0f records/s   ratio %.1fx\n",
                stored, stored_full, stored / stored_full);
  benchmark::Shutdown();
  return 0;
}
