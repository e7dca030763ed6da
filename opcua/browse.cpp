/*
 * Lists the objects and variables below a start node of an OPC UA server and registers them with
 * the portal. StartBrowse runs the sequence: BrowseTree fetches the tree in batches, a Walker goes
 * through it depth first, ValidateNodes compares the listing with the stored one by path, and on a
 * change CreateDatapoints sends it to the portal and turns the answers into the node list to save.
 * The Walker sees only a NodeSource, so batched and one-by-one browsing share its code. Discover
 * has to finish before the walk, which reads the fetched maps without the lock.
 */
#include "opcua/browse.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/base/ascii.h"
#include "common/base/json_depth.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "opcua/connect.h"
#include "opcua/metrics.h"
#include "opcua/node_list.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using log::Log;
using json = nlohmann::ordered_json;

constexpr uint32_t kHasComponent = 47, kOrganizes = 35, kHasProperty = 46, kHasSubtype = 45;
constexpr uint32_t kNodeClassAttr = 2, kBrowseNameAttr = 3, kDescriptionAttr = 5, kAccessLevelAttr = 17,
                   kDataTypeAttr = 14, kValueAttr = 13, kNodeIdAttr = 1;
constexpr int kMaxSupertypeRounds = 16;
constexpr size_t kMaxLoggedBody = 512;
// A datapoint request of tens of thousands of nodes takes the portal a while.
constexpr PortalLimits kDatapointLimits{std::chrono::seconds(10), std::chrono::seconds(120)};

constexpr char kUpsertPath[] = "/api/v1/gateway/services/upsertservice";
constexpr char kDatapointsPath[] = "/api/v1/gateway/datapoints/create";

std::array<uint8_t, 3> MachineBytes() {
  // Zeroed, and one byte less is offered to gethostname, so the name stays terminated even when it
  // is cut.
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  uint32_t h = 2166136261u;  // FNV-1a of the host name
  for (const char* p = host; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
  // The low 24 bits of the hash: an ObjectId has three bytes for the machine.
  return {static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
}

// A body for a log line: trimmed, and cut after 512 bytes with "..." added.
std::string ForLog(std::string_view body) {
  std::string t(AsciiTrim(body));
  if (t.size() <= kMaxLoggedBody) return t;
  // Steps back while the byte at the cut continues a UTF-8 character: when a two-byte character
  // sits at 511 and 512, the cut moves from 512 to 511 and drops it whole.
  size_t cut = kMaxLoggedBody;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return t.substr(0, cut) + "...";
}

std::optional<std::string> BuiltinName(const ua::NodeId& type) {
  static const char* const kNames[] = {"Boolean", "SByte", "Byte",  "Int16",  "UInt16", "Int32",   "UInt32",
                                       "Int64",   "UInt64", "Float", "Double", "String", "DateTime"};
  if (type.ns != 0 || type.kind != ua::NodeId::Kind::kNumeric) return std::nullopt;
  // The ids count from 1 and the table from 0: i=11 gives kNames[10], "Double".
  if (type.numeric >= 1 && type.numeric <= 13) return kNames[type.numeric - 1];
  if (type.numeric == 294) return "UtcTime";
  return std::nullopt;
}

// A server may leave the status out of a DataValue, which in OPC UA stands for Good.
ua::StatusCode StatusOf(const ua::DataValue& v) { return v.status.value_or(ua::StatusCode()); }

template <class T>
const T* ScalarOf(const ua::DataValue& v) {
  // Null for an absent value, an array, or anything but one element. The pointer leads into `v`,
  // so it must not outlive it.
  if (!v.value || v.value->is_array || v.value->values.size() != 1) return nullptr;
  return ua::ScalarAs<T>(v.value->values[0]);
}

// What the walk uses of a node's attributes: the status of each (in kWalkAttributes
// order) and the values of three. Kept small: a prefetched tree holds one per node.
struct NodeAttributes {
  // The 7 has to match the length of kWalkAttributes, as Compact fills this by position.
  std::array<ua::StatusCode, 7> status;
  std::optional<int32_t> node_class;
  std::optional<std::string> browse_name;
  std::optional<ua::NodeId> data_type;  // only when its status is Good
};

// Where the walk takes a node's attributes and references from: the server one request
// at a time (the reference walk), or what a batched discovery fetched beforehand.
class NodeSource {
 public:
  virtual ~NodeSource() = default;
  // The attributes the walk reads, in kWalkAttributes order.
  virtual Result<NodeAttributes> Attributes(const ua::NodeId& node) = 0;
  // The nodes `node` refers to by `reference_type` (and its subtypes), in the server's order.
  virtual Result<std::vector<ua::NodeId>> References(const ua::NodeId& node, uint32_t reference_type) = 0;
  // The supertypes of a data type (inverse HasSubtype).
  virtual Result<std::vector<ua::ReferenceDescription>> Supertypes(const ua::NodeId& type) = 0;
};

// The order is a contract: Compact and Visit pick answers by position (0 node class, 1 browse
// name, 4 data type, 6 node id). A change here has to be made in both, and in the size of
// NodeAttributes::status.
constexpr uint32_t kWalkAttributes[] = {kNodeClassAttr, kBrowseNameAttr, kDescriptionAttr, kAccessLevelAttr,
                                        kDataTypeAttr,  kValueAttr,      kNodeIdAttr};
constexpr uint32_t kWalkReferences[] = {kHasComponent, kOrganizes, kHasProperty};

// `values` answer kWalkAttributes in order (the Value's may be an empty stand-in).
NodeAttributes Compact(const std::vector<ua::DataValue>& values) {
  NodeAttributes a;
  for (size_t i = 0; i < a.status.size() && i < values.size(); ++i) a.status[i] = StatusOf(values[i]);
  // A short answer keeps the statuses it has but yields no values, since the positions below may
  // not exist.
  if (values.size() < a.status.size()) return a;
  if (const int32_t* c = ScalarOf<int32_t>(values[0])) a.node_class = *c;
  if (const ua::QualifiedName* q = ScalarOf<ua::QualifiedName>(values[1])) a.browse_name = q->name.text;
  // An object has no DataType attribute, so its status here is bad and `data_type` stays empty.
  if (a.status[4].IsGood())
    if (const ua::NodeId* type = ScalarOf<ua::NodeId>(values[4])) a.data_type = *type;
  return a;
}

// An error passes through unchanged. Of each reference only the target's node id is kept, which
// keeps a prefetched tree small.
Result<std::vector<ua::NodeId>> Targets(Result<std::vector<ua::ReferenceDescription>> refs) {
  if (!refs.ok()) return refs.status();
  std::vector<ua::NodeId> out;
  out.reserve(refs->size());
  for (ua::ReferenceDescription& r : *refs) out.push_back(std::move(r.node.node));
  return out;
}

// HasSubtype points from the supertype to the subtype, so the parent is found by following it
// backwards.
ua::BrowseDescription SupertypesOf(const ua::NodeId& type) {
  ua::BrowseDescription d;
  d.node = type;
  d.direction = ua::BrowseDirection::kInverse;
  d.reference_type = ua::NodeId::Numeric(0, kHasSubtype);
  d.include_subtypes = false;
  d.node_class_mask = static_cast<uint32_t>(ua::NodeClass::kDataType);
  return d;
}

// Asks the server on each call: a node costs one Read and three Browse calls, at least four round
// trips before its data type is looked up. `counts` is shared with the walk and has to outlive the
// source.
class LiveSource : public NodeSource {
 public:
  LiveSource(ua::Client& client, const BrowseLimits& limits, BrowseCounts* counts)
      : client_(client), limits_(limits), counts_(counts) {}
  Result<NodeAttributes> Attributes(const ua::NodeId& node) override {
    std::vector<ua::ReadValueId> attributes;
    for (uint32_t a : kWalkAttributes) attributes.push_back(ua::ReadValueId::Of(node, a));
    ++counts_->reads;
    auto values = client_.Read(attributes, 0, ua::TimestampsToReturn::kNeither);
    if (!values.ok()) return values.status();
    return Compact(*values);
  }
  Result<std::vector<ua::NodeId>> References(const ua::NodeId& node, uint32_t reference_type) override {
    ++counts_->browses;
    return Targets(
        client_.ReferencedNodes(node, ua::NodeId::Numeric(0, reference_type), limits_.max_references_per_node));
  }
  Result<std::vector<ua::ReferenceDescription>> Supertypes(const ua::NodeId& type) override {
    ++counts_->browses;
    return client_.Browse(SupertypesOf(type));
  }

 private:
  ua::Client& client_;
  const BrowseLimits limits_;
  BrowseCounts* counts_;
};

// The same answers, fetched level by level beforehand: the attributes of many nodes in one
// Read, their references in one Browse (and BrowseNext for the continuation points), a few
// requests in flight, within the server's operation limits. A node the discovery did not
// fetch (past its caps) is asked for one by one, so the walk's result never depends on
// how far the discovery went.
class PrefetchedSource : public NodeSource {
 public:
  PrefetchedSource(ua::Client& client, const BrowseLimits& limits, BrowseCounts* counts)
      : client_(client), limits_(limits), counts_(counts), live_(client, limits, counts) {}

  void Discover(const ua::NodeId& root);

  Result<NodeAttributes> Attributes(const ua::NodeId& node) override {
    // A node whose batch failed has no entry, and that alone sends the walk to the live source.
    // The lock is not taken, because the jobs have ended by the time the walk reads.
    if (auto it = attributes_.find(ua::ToString(node)); it != attributes_.end()) return it->second;
    return live_.Attributes(node);
  }
  Result<std::vector<ua::NodeId>> References(const ua::NodeId& node, uint32_t reference_type) override {
    // A stored entry may hold an error for one reference type; the walk gets that error and does
    // not ask again. A type outside kWalkReferences goes to the live source even for a known node.
    if (auto it = references_.find(ua::ToString(node)); it != references_.end())
      for (size_t k = 0; k < std::size(kWalkReferences); ++k)
        if (kWalkReferences[k] == reference_type) return it->second[k];
    return live_.References(node, reference_type);
  }
  Result<std::vector<ua::ReferenceDescription>> Supertypes(const ua::NodeId& type) override {
    if (auto it = supertypes_.find(ua::ToString(type)); it != supertypes_.end()) return it->second;
    return live_.Supertypes(type);
  }

 private:
  // Counts the calling thread, so RunAll starts at most two more.
  static constexpr size_t kInFlight = 3;
  struct Sizes {
    size_t nodes_per_read = 100, nodes_per_browse = 100;
  };
  Sizes OperationLimits();
  void Fetch(const std::vector<ua::NodeId>& nodes, const Sizes& sizes);
  void FetchSupertypes(const Sizes& sizes);
  // Runs `jobs` with up to kInFlight at a time; returns when all have ended.
  static void RunAll(std::vector<std::function<void()>>& jobs);

  ua::Client& client_;
  const BrowseLimits limits_;
  BrowseCounts* counts_;
  LiveSource live_;
  std::mutex mu_;  // the maps and counts while jobs run
  std::unordered_map<std::string, NodeAttributes> attributes_;
  // Per node one result for each position of kWalkReferences, errors included.
  std::unordered_map<std::string, std::vector<Result<std::vector<ua::NodeId>>>> references_;
  std::unordered_map<std::string, Result<std::vector<ua::ReferenceDescription>>> supertypes_;
  size_t fetched_references_ = 0;  // kept as targets, bounded by the walk's cap in all
};

PrefetchedSource::Sizes PrefetchedSource::OperationLimits() {
  // The server's MaxNodesPerRead and MaxNodesPerBrowse as the client knows them (0: none
  // stated, and safe sizes are used), so that each job is one request. Its continuation
  // points do not shrink the batches: most answers need none, and a node the server had
  // none left for is browsed again on its own (ua::Client::BrowseMany).
  Sizes sizes;
  const size_t per_read = std::size(kWalkAttributes) - 1;  // the Value is not wanted
  const auto within = [](uint64_t n) { return static_cast<size_t>(std::clamp<uint64_t>(n, 1, 1000)); };
  // The limit counts attributes, not nodes: 1000 allows 1000 / 6 = 166 nodes. A limit below 6
  // divides to 0, which the clamp raises to 1; a batch size of 0 would keep the loop in Fetch from
  // advancing.
  if (const size_t n = client_.RequestSize(ua::Operation::kRead); n > 0) sizes.nodes_per_read = within(n / per_read);
  if (const size_t n = client_.RequestSize(ua::Operation::kBrowse); n > 0) sizes.nodes_per_browse = within(n);
  return sizes;
}

void PrefetchedSource::RunAll(std::vector<std::function<void()>>& jobs) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // fetch_add hands out each index once, so no job runs twice and a slow one does not hold up
    // the rest.
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      // An exception that left a thread's function would end the process.
      try {
        jobs[i]();
      } catch (...) {
        // What it did not fetch is asked for one by one during the walk.
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < std::min(kInFlight, jobs.size()); ++t) threads.emplace_back(work);
  // The caller works too: one job needs no thread, two jobs need one.
  work();
  for (std::thread& t : threads) t.join();
}

// Fills attributes_ and references_ for one level of the tree. Read jobs and browse jobs go into
// one list and share the same workers. They hold `nodes` by reference, which is valid because
// RunAll joins its threads before this returns.
void PrefetchedSource::Fetch(const std::vector<ua::NodeId>& nodes, const Sizes& sizes) {
  std::vector<std::function<void()>> jobs;
  for (size_t from = 0; from < nodes.size(); from += sizes.nodes_per_read) {
    const size_t to = std::min(nodes.size(), from + sizes.nodes_per_read);
    jobs.emplace_back([this, &nodes, from, to] {
      std::vector<ua::ReadValueId> ids;
      for (size_t i = from; i < to; ++i)
        for (uint32_t a : kWalkAttributes)
          if (a != kValueAttr) ids.push_back(ua::ReadValueId::Of(nodes[i], a));
      auto values = client_.Read(ids, 0, ua::TimestampsToReturn::kNeither);
      // Taken only once the answer is here: the requests overlap, and the lock covers just the
      // counts and the maps.
      std::lock_guard lock(mu_);
      ++counts_->reads;
      if (!values.ok()) return;  // asked again one by one, with the error in its place
      size_t at = 0;
      for (size_t i = from; i < to; ++i) {
        // Puts the answers back into the seven positions that Compact expects, with an empty Value
        // in position 5. `at` moves only for attributes that were asked for, so by six per node.
        std::vector<ua::DataValue> seven;
        for (uint32_t a : kWalkAttributes)
          seven.push_back(a == kValueAttr ? ua::DataValue() : std::move((*values)[at++]));
        attributes_.emplace(ua::ToString(nodes[i]), Compact(seven));
      }
    });
  }
  // Each node takes three descriptions: a limit of 100 gives 33 nodes and 99 descriptions.
  const size_t per_browse = std::max<size_t>(1, sizes.nodes_per_browse / std::size(kWalkReferences));
  for (size_t from = 0; from < nodes.size(); from += per_browse) {
    const size_t to = std::min(nodes.size(), from + per_browse);
    jobs.emplace_back([this, &nodes, from, to] {
      std::vector<ua::BrowseDescription> descriptions;
      for (size_t i = from; i < to; ++i)
        for (uint32_t r : kWalkReferences)
          descriptions.push_back(ua::ForwardReferences(nodes[i], ua::NodeId::Numeric(0, r)));
      size_t calls = 0;
      auto results = client_.BrowseMany(descriptions, limits_.max_references_per_node,
                                        limits_.max_references_per_node, &calls);
      std::lock_guard lock(mu_);
      counts_->browses += calls;
      // The request failed as a whole (a server with a lower limit than it states, say):
      // these nodes are asked for one by one instead.
      const bool whole = std::all_of(results.begin(), results.end(), [&](const auto& r) {
        return r && !r->ok() && results.front() && r->status().message() == results.front()->status().message();
      });
      // Nothing is stored for the batch then. If the shared error were kept, the walk would meet
      // it at the first of these nodes and end, although asking for them singly may work.
      if (whole && results.size() > 1) return;
      for (size_t i = from; i < to; ++i) {
        // Three results per node, in the order of the descriptions: those of the third node in the
        // batch (i - from = 2) start at 6.
        const size_t at = (i - from) * std::size(kWalkReferences);
        // Past the request's budget, or past what the walk may follow in all: the walk asks
        // for this node itself, with its own caps.
        const auto answered = [&](size_t k) { return results[at + k].has_value(); };
        // All three or none: References picks from the stored vector by position, so a partial one
        // would answer for the wrong type.
        if (!answered(0) || !answered(1) || !answered(2) || fetched_references_ > limits_.max_references) continue;
        std::vector<Result<std::vector<ua::NodeId>>> three;
        for (size_t k = 0; k < std::size(kWalkReferences); ++k) {
          three.push_back(Targets(std::move(*results[at + k])));
          // Failed lists add nothing. The sum runs over all batches and levels, and Discover stops
          // on it too.
          if (three.back().ok()) fetched_references_ += three.back()->size();
        }
        references_.emplace(ua::ToString(nodes[i]), std::move(three));
      }
    });
  }
  RunAll(jobs);
}

// Fetches the supertypes that MapToBuiltIn will ask for, one generation per round. A type
// ns=2;i=3002 under ns=2;i=3001, itself under i=11, takes two rounds and ends there, as i=11 is in
// namespace 0. It runs after the jobs of Fetch have ended, on one thread, hence without the lock.
void PrefetchedSource::FetchSupertypes(const Sizes& sizes) {
  std::vector<ua::NodeId> pending;
  std::unordered_set<std::string> asked;
  for (const auto& [key, a] : attributes_) {
    const std::optional<ua::NodeId>& type = a.data_type;
    // Types of namespace 0 are named by BuiltinName without a browse. `asked` makes a type shared
    // by thousands of variables one question, and ends loops among supertypes.
    if (type && type->ns != 0 && asked.insert(ua::ToString(*type)).second) pending.push_back(*type);
  }
  for (int round = 0; round < kMaxSupertypeRounds && !pending.empty(); ++round) {
    std::vector<ua::NodeId> next;
    for (size_t from = 0; from < pending.size(); from += sizes.nodes_per_browse) {
      const size_t to = std::min(pending.size(), from + sizes.nodes_per_browse);
      std::vector<ua::BrowseDescription> descriptions;
      for (size_t i = from; i < to; ++i) descriptions.push_back(SupertypesOf(pending[i]));
      size_t calls = 0;
      auto results = client_.BrowseMany(descriptions, ua::Client::kMaxReferencesPerNode,
                                        ua::Client::kMaxReferencesPerNode, &calls);
      counts_->browses += calls;
      for (size_t i = from; i < to; ++i) {
        if (!results[i - from]) continue;  // past the request's budget: the walk asks itself
        Result<std::vector<ua::ReferenceDescription>>& r = *results[i - from];
        if (r.ok() && !r->empty()) {
          // Only the first supertype is followed, as in MapToBuiltIn. `parent` refers into `r`, so
          // it has to be used before `r` is moved into the map.
          const ua::NodeId& parent = r->front().node.node;
          if (parent.ns != 0 && asked.insert(ua::ToString(parent)).second) next.push_back(parent);
        }
        supertypes_.emplace(ua::ToString(pending[i]), std::move(r));
      }
    }
    pending = std::move(next);
  }
}

// Goes breadth first, so that a whole level fits into few requests, while the walk goes depth
// first. That changes nothing in the listing: the order comes from the walk, and this only fills
// the maps it reads.
void PrefetchedSource::Discover(const ua::NodeId& root) {
  const Sizes sizes = OperationLimits();
  std::unordered_set<std::string> discovered{ua::ToString(root)};
  std::vector<ua::NodeId> level{root};
  for (int depth = 0; depth <= limits_.max_level && !level.empty(); ++depth) {
    if (fetched_references_ > limits_.max_references) break;  // the walk will stop there anyway
    Fetch(level, sizes);
    // The last level is fetched, because Visit still reads the references of nodes there, but its
    // children are not collected: Visit returns at once for them. With max_level 2, the levels 0,
    // 1 and 2 are fetched.
    if (depth == limits_.max_level) break;
    std::vector<ua::NodeId> next;
    for (const ua::NodeId& node : level) {
      auto it = references_.find(ua::ToString(node));
      // A batch that failed or went past the caps leaves no entry. Nothing is then fetched ahead
      // through this node, and the walk asks for its references itself.
      if (it == references_.end()) continue;
      for (const auto& refs : it->second) {
        if (!refs.ok()) continue;
        for (const ua::NodeId& child : *refs) {
          // Leaves only this list; the following ones meet the same test at their first child, so
          // `next` grows no further.
          if (discovered.size() > limits_.max_visits) break;  // the walk will stop there anyway
          // A node reached from several parents is fetched once, and a reference back up adds
          // nothing, so cycles end.
          if (discovered.insert(ua::ToString(child)).second) next.push_back(child);
        }
      }
    }
    level = std::move(next);
  }
  // Comes last because it starts from the data types of all fetched levels.
  FetchSupertypes(sizes);
}

class Walker {
 public:
  Walker(NodeSource& source, const BrowseLimits& limits, BrowseCounts* counts)
      : source_(source), limits_(limits), counts_(counts) {}

  Status Visit(const ua::NodeId& node, const std::string& path, int level, const ObjectId& parent,
               std::vector<NodeDef>* out);

 private:
  std::optional<std::string> MapToBuiltIn(ua::NodeId type);
  std::string PortalTypeName(const ua::NodeId& type);

  NodeSource& source_;
  const BrowseLimits limits_;
  BrowseCounts* counts_;
  // Real address spaces reach one variable through several folders (a device view beside
  // a functional view) and have references back up. Each node is listed once, under the
  // first path the walk finds, so that the listing and the saved node map (one entry per
  // node) agree and an unchanged server never counts as changed.
  std::unordered_set<std::string> seen_;
  // Data types resolve the same way every time: one walk up the supertypes per type.
  std::map<std::string, std::string> type_names_;
};

// Climbs by the first supertype until it reaches namespace 0. There is no name when a browse
// fails, a type has no parent, the chain loops or goes on past the round limit, or it ends at a
// namespace 0 type that BuiltinName does not list.
std::optional<std::string> Walker::MapToBuiltIn(ua::NodeId type) {
  std::vector<std::string> seen;
  for (int round = 0; round < kMaxSupertypeRounds; ++round) {
    const std::string text = ua::ToString(type);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) return std::nullopt;
    seen.push_back(text);
    if (type.ns == 0) return BuiltinName(type);
    auto refs = source_.Supertypes(type);
    if (!refs.ok() || refs->empty()) return std::nullopt;
    type = refs->front().node.node;
  }
  return std::nullopt;
}

std::string Walker::PortalTypeName(const ua::NodeId& type) {
  const std::string key = ua::ToString(type);
  if (auto it = type_names_.find(key); it != type_names_.end()) return it->second;
  const std::optional<std::string> builtin = type.ns == 0 ? BuiltinName(type) : MapToBuiltIn(type);
  // Two steps can each leave the name empty: SByte, for one, is a built-in type, but
  // CorrectDataType has no entry for it.
  std::string name = builtin ? CorrectDataType(*builtin).value_or("") : "";
  // An empty name is stored as well, so a type that cannot be resolved is tried once per walk.
  type_names_.emplace(key, name);
  return name;
}

// Adds a node to `out` before its children; CreateDatapoints relies on that order. An error at one
// node ends the whole walk and the callers return no partial listing, which ValidateNodes would
// take for nodes that were removed.
Status Walker::Visit(const ua::NodeId& node, const std::string& path, int level, const ObjectId& parent,
                     std::vector<NodeDef>* out) {
  // Tested before the node is marked as seen, so one met too deep on this path can still be listed
  // when a shorter path reaches it.
  if (level > limits_.max_level) return Status::Ok();
  if (!seen_.insert(ua::ToString(node)).second) return Status::Ok();
  // Repeats have returned above, so this counts distinct nodes: with max_visits 100, the 101st
  // fails the walk.
  if (++counts_->visits > limits_.max_visits)
    return Status::Error("more than " + std::to_string(limits_.max_visits) +
                         " nodes visited (references that fan out or form cycles?)");
  auto attributes = source_.Attributes(node);
  if (!attributes.ok()) return attributes.status();
  const NodeAttributes& a = *attributes;
  const auto required = [](ua::StatusCode s) -> Status {
    return s.IsGood() ? Status::Ok() : Status::Error(s.ToString());
  };
  const auto optional = [](ua::StatusCode s) -> Status {
    // The upper 16 bits hold the code and the lower ones flags, which are masked off before
    // comparing. BadAttributeIdInvalid is the normal answer for an attribute that a node's class
    // does not have, such as the access level of an object.
    const bool taken = s.IsGood() || (s.value() & 0xFFFF0000u) == ua::StatusCode::kBadAttributeIdInvalid;
    return taken ? Status::Ok() : Status::Error(s.ToString());
  };
  // Positions 4 (data type) and 5 (value) are left out on purpose: a variable without a usable
  // type is still listed, with an empty data type, and the batched source does not read the value
  // at all.
  for (Status s : {required(a.status[0]), required(a.status[1]), optional(a.status[2]), optional(a.status[3]),
                   required(a.status[6])})
    if (!s.ok()) return s;

  NodeDef def;
  def.node = node;
  if (a.node_class) def.node_class = *a.node_class;
  if (a.browse_name) def.browse_name = *a.browse_name;
  if (a.data_type) def.data_type = PortalTypeName(*a.data_type);
  // The start node "Plant" gets the path "Plant", and its child "Temp" gets "Plant/Temp".
  def.path = path.empty() ? def.browse_name : path + "/" + def.browse_name;
  def.parent_path = path;
  def.parent_id = parent;
  // Nodes of other classes are not listed but are still walked through. Their children carry the
  // name in their path, and an empty parent id, because `own` stays empty.
  const bool listed = def.node_class == static_cast<int32_t>(ua::NodeClass::kObject) ||
                      def.node_class == static_cast<int32_t>(ua::NodeClass::kVariable);
  ObjectId own;
  if (listed) {
    def.id = ObjectId::New();
    own = def.id;
    // Copied, not moved: the path is needed below for the children.
    out->push_back(def);
  }
  for (uint32_t reference : kWalkReferences) {
    auto refs = source_.References(node, reference);
    if (!refs.ok()) return Status::Error("References: " + std::to_string(reference) + ": " + refs.status().message());
    counts_->references += refs->size();
    // Counts each reference, also those to nodes already seen, so it can stop a small but densely
    // linked tree that max_visits would let pass.
    if (counts_->references > limits_.max_references)
      return Status::Error("more than " + std::to_string(limits_.max_references) + " references followed");
    for (const ua::NodeId& child : *refs) {
      // Each level adds its prefix: an error three levels down starts with "browse children: "
      // three times.
      if (Status s = Visit(child, def.path, level + 1, own, out); !s.ok())
        return Status::Error("browse children: " + s.message());
    }
  }
  return Status::Ok();
}

}  // namespace

// Lays out the 12 bytes as 4 of seconds, 3 of machine, 2 of process id and 3 of counter, high byte
// first. Ids made in the same second differ by the counter, whose low 24 bits repeat after
// 16777216 ids. The counter is atomic and the statics are set up once, so several threads may call
// this.
ObjectId ObjectId::New() {
  static const std::array<uint8_t, 3> machine = MachineBytes();
  static std::atomic<uint32_t> counter{std::random_device{}()};
  const uint32_t seconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const uint32_t n = counter.fetch_add(1);
  ObjectId id;
  id.bytes = {static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16), static_cast<uint8_t>(seconds >> 8),
              static_cast<uint8_t>(seconds),       machine[0],                         machine[1],
              machine[2],                          static_cast<uint8_t>(pid >> 8),     static_cast<uint8_t>(pid),
              static_cast<uint8_t>(n >> 16),       static_cast<uint8_t>(n >> 8),       static_cast<uint8_t>(n)};
  return id;
}

bool ObjectId::empty() const {
  // All zeros stands for "no id", the state of the start node's parent.
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

std::string ObjectId::Hex() const {
  // No id becomes an empty string in the JSON, not 24 zeros; ObjectIdFromJson reads that back as
  // no id.
  if (empty()) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {

// Takes a string of 24 hex digits, or an object with that string under "$oid". A null or an empty
// string is a valid way to say "no id"; any other form is an error that quotes the value.
Result<ObjectId> ObjectIdFromJson(const nlohmann::json& v) {
  const auto invalid = [&] { return Status::Error("invalid ObjectId in JSON: " + v.dump()); };
  if (v.is_null()) return ObjectId();
  const nlohmann::json* text = &v;
  if (v.is_object()) {
    auto it = v.find("$oid");
    if (it == v.end()) return invalid();
    text = &*it;
  }
  if (!text->is_string()) return invalid();
  const std::string& hex = text->get_ref<const std::string&>();
  if (hex.empty()) return ObjectId();
  if (hex.size() != 24) return invalid();
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    unsigned value = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = hex[2 * i + k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return invalid();
      // Two digits make one byte: "4F" gives 4 * 16 + 15 = 79. Capital letters are taken as well.
      value = value * 16 + static_cast<unsigned>(d);
    }
    id.bytes[i] = static_cast<uint8_t>(value);
  }
  return id;
}

}  // namespace

Result<ObjectId> ParseObjectIdJson(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The text has to be JSON, so a bare id needs its quotes.
  if (v.is_discarded()) return Status::Error("invalid ObjectId in JSON: " + std::string(text));
  return ObjectIdFromJson(v);
}

// Matches the exact spelling. A name without an entry gives nothing, which PortalTypeName turns
// into an empty data type.
std::optional<std::string> CorrectDataType(std::string_view name) {
  for (const char* portal : {"Boolean", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float",
                             "Double", "String", "DateTime"})
    if (name == portal) return std::string(portal);
  if (name == "UtcTime") return "DateTime";
  return std::nullopt;
}

IdentifierParts DetermineIdentifierType(std::string_view text) {
  // Plain code on purpose: identifiers come from the server and may be very long (a
  // regular expression engine that recurses per character overflows the stack on them).
  // The text is the canonical form "ns=<n>;<kind>=<identifier>"; the namespace 0 form
  // (no "ns=") has no type the portal knows.
  const auto unknown = IdentifierParts{"unknown", ""};
  if (!text.starts_with("ns=")) return unknown;
  size_t at = 3;
  const size_t digits_from = at;
  while (at < text.size() && IsAsciiDigit(text[at])) ++at;
  // In "ns=2;i=1234" the digits end at 4, text[4] is ';', text[6] is '=' and the identifier starts
  // at 7. The length test has to come before the two character tests, as it keeps at + 2 inside
  // the text.
  if (at == digits_from || at + 3 > text.size() || text[at] != ';' || text[at + 2] != '=') return unknown;
  const char kind = text[at + 1];
  const std::string_view identifier = text.substr(at + 3);
  switch (kind) {
    case 'i': {
      size_t end = 0;
      while (end < identifier.size() && IsAsciiDigit(identifier[end])) ++end;
      // At least one digit is needed; what follows the digits is dropped, so "12x" gives "12".
      if (end == 0) return unknown;
      return {"numeric", std::string(identifier.substr(0, end))};
    }
    // Taken whole, so a string identifier may itself contain ';' or '='. An empty one is accepted
    // here.
    case 's': return {"string", std::string(identifier)};
    case 'g': return {"guid", std::string(identifier)};
    case 'b': return {"opaque", std::string(identifier)};
    default: return unknown;
  }
}

Result<std::vector<NodeDef>> BrowseTree(ua::Client& client, const ua::NodeId& root, const BrowseLimits& limits,
                                        BrowseCounts* counts) {
  BrowseCounts own;
  // Without counts from the caller a local set is used, since the source and the walker both write
  // through the pointer. The discovery's requests and the walk's add up in it.
  BrowseCounts* c = counts != nullptr ? counts : &own;
  PrefetchedSource source(client, limits, c);
  // Returns no status: what it could not fetch is asked for during the walk, so only Visit decides
  // whether the browse succeeded.
  source.Discover(root);
  std::vector<NodeDef> out;
  Walker walker(source, limits, c);
  if (Status s = walker.Visit(root, "", 0, ObjectId(), &out); !s.ok()) return s;
  return out;
}

Result<std::vector<NodeDef>> BrowseTreeOneByOne(ua::Client& client, const ua::NodeId& root, const BrowseLimits& limits,
                                                BrowseCounts* counts) {
  BrowseCounts own;
  BrowseCounts* c = counts != nullptr ? counts : &own;
  // The same walk with nothing fetched beforehand, so each node waits for its own requests.
  LiveSource source(client, limits, c);
  std::vector<NodeDef> out;
  Walker walker(source, limits, c);
  if (Status s = walker.Visit(root, "", 0, ObjectId(), &out); !s.ok()) return s;
  return out;
}

// Joins the listing to the stored map by path, so a node keeps its portal id and its Active flag
// when the server gives it another node id. If "Plant/Temp" was stored as ns=2;i=5 and is now
// ns=2;i=9, the entry takes the new id and the old MongoID, and `changed` is set. A new path or
// one that has gone sets it too.
std::map<std::string, NodeMapping> ValidateNodes(const std::vector<NodeDef>& listed,
                                                 const std::map<std::string, NodeMapping>& stored, bool* changed) {
  std::map<std::string, const NodeMapping*> by_path;
  // Holds pointers into `stored`. When two entries share a path, the first in key order is used.
  for (const auto& [key, m] : stored) by_path.emplace(m.Path, &m);
  *changed = false;
  std::map<std::string, NodeMapping> nodes;
  for (const NodeDef& def : listed) {
    const std::string key = ua::ToString(def.node);
    NodeMapping entry;
    entry.NodeID = key;
    entry.Path = def.path;
    entry.Folder = def.node_class == static_cast<int32_t>(ua::NodeClass::kObject);
    if (auto it = by_path.find(def.path); it != by_path.end()) {
      if (it->second->NodeID != key) *changed = true;
      entry.MongoID = it->second->MongoID;
      entry.Active = it->second->Active;
      // Taken out once matched, so what is left after the loop are stored paths that the server no
      // longer has.
      by_path.erase(it);
    } else {
      *changed = true;
    }
    nodes[key] = std::move(entry);
  }
  if (!by_path.empty()) *changed = true;
  return nodes;
}

std::string DatapointsJson(const std::vector<NodeDef>& listed, const OpcuaConfig& config) {
  json all = json::array();
  for (const NodeDef& def : listed) {
    const IdentifierParts parts = DetermineIdentifierType(ua::ToString(def.node));
    json options;
    options["Typeof"] = "opcua";
    options["Permission"] = "read";
    options["Datatype"] = def.data_type;
    options["NamespaceIndex"] = def.node.ns;
    options["IdentifierType"] = parts.type;
    options["Identifier"] = parts.identifier;
    options["Generated"] = true;
    json point;
    // The id that Visit made for the node. A child's ParentID repeats the _id of its parent, which
    // is how the portal can rebuild the tree.
    point["_id"] = def.id.Hex();
    point["Options"] = std::move(options);
    point["GatewayUID"] = config.GatewayUID;
    point["Description"] = def.browse_name;
    point["Service_ID"] = config.Service_ID;
    point["Topic"] = def.path;
    point["ParentPath"] = def.parent_path;
    point["ParentID"] = def.parent_id.Hex();
    all.push_back(std::move(point));
  }
  // Names come from the server and may not be valid UTF-8; `replace` substitutes such bytes, where
  // the default handler would throw.
  return all.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ServiceRecordJson(const OpcuaConfig& config, const std::string& service_id) {
  json record;
  record["gatewayId"] = config.GatewayUID;
  record["serviceId"] = service_id;
  record["serviceName"] = "opcua_" + service_id;
  record["serviceVariant"] = "opcua";
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Turns the portal's answer into the node list document. Nothing returned means that the stored
// nodes are to be kept; the reason has been logged here, so callers need not log it again.
std::optional<std::string> NodeListFromAnswer(const PortalAnswer& answer) {
  if (answer.status != 200) {
    Log().Errorf("Datapoints rejected with status {}, keeping the stored nodes: {}", answer.status, ForLog(answer.body));
    return std::nullopt;
  }
  Log().Debugf("[Debug] Datapoint response body: {}", ForLog(answer.body));
  const auto undecodable = [&](const std::string& why) {
    Log().Errorf("Error decoding JSON response: {}, body: {}", why, ForLog(answer.body));
    return std::nullopt;
  };
  // Tested on the text, so that a body nested too deeply is not parsed at all.
  if (JsonDepth(answer.body) > kMaxJsonDepth) return undecodable("nested too deeply");
  auto doc = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return undecodable("not a JSON object");
  std::string message;
  if (auto m = doc.find("message"); m != doc.end() && m->is_string()) message = m->get<std::string>();
  Log().Debugf("[Debug] setDatapoint Response: {}", message);
  const auto data = doc.find("data");
  if (data != doc.end() && !data->is_null() && !data->is_array()) return undecodable("\"data\" is not an array");
  // No datapoints at all is a warning and not an empty list: an empty document would otherwise
  // replace the stored nodes.
  if (data == doc.end() || data->is_null() || data->empty()) {
    Log().Warnf("[Warn] Datapoint response contained no datapoints, keeping the stored nodes");
    return std::nullopt;
  }
  Log().Debugf("[Debug] Datapoints Response length: {}", data->size());
  json entries = json::array();
  for (const nlohmann::json& item : *data) {
    // One unusable entry rejects the whole answer, so a list with gaps does not take the place of
    // the stored one.
    if (!item.is_object()) return undecodable("a datapoint is not an object");
    ObjectId id;
    if (auto m = item.find("mongoID"); m != item.end()) {
      auto parsed = ObjectIdFromJson(*m);
      if (!parsed.ok()) return undecodable(parsed.status().message());
      id = *parsed;
    }
    json entry;
    // Defaults first: a field that is absent or of the wrong type keeps its default and the entry
    // still goes into the list, unlike a malformed mongoID, which rejects the answer.
    entry["namespaceIndex"] = 0;
    entry["identifierType"] = "";
    entry["identifier"] = "";
    if (auto n = item.find("nodeID"); n != item.end() && n->is_object()) {
      if (auto f = n->find("NamespaceIndex"); f != n->end() && f->is_number_integer()) entry["namespaceIndex"] = *f;
      if (auto f = n->find("IdentifierType"); f != n->end() && f->is_string()) entry["identifierType"] = *f;
      if (auto f = n->find("Identifier"); f != n->end() && f->is_string()) entry["identifier"] = *f;
    }
    entry["uid"] = id.Hex();
    std::string path;
    if (auto p = item.find("path"); p != item.end() && p->is_string()) path = p->get<std::string>();
    entry["path"] = path;
    entries.push_back(std::move(entry));
  }
  json list;
  list["nodeIds"] = std::move(entries);
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Sends the listing in parts and joins the answers in order: 2500 nodes at 1000 per request go as
// 1000, 1000 and 500. A failure in one part returns nothing, even though the portal has accepted
// the parts before it.
std::optional<std::string> CreateDatapoints(const std::vector<NodeDef>& listed, const OpcuaConfig& config,
                                            size_t per_request) {
  json combined = json::array();
  // With 0 the loop below would never advance.
  per_request = std::max<size_t>(1, per_request);
  for (size_t from = 0; from < listed.size(); from += per_request) {
    // Parents come before their children in the listing, so each part names only parents
    // the portal has already been given.
    const std::vector<NodeDef> part(listed.begin() + static_cast<ptrdiff_t>(from),
                                    listed.begin() + static_cast<ptrdiff_t>(std::min(listed.size(), from + per_request)));
    auto answer = CallPortal("POST", PortalUrl(config.OpcuaOption, kDatapointsPath), config.Api_key,
                             DatapointsJson(part, config), kDatapointLimits, PortalAuth::kKeyAlone);
    if (!answer.ok()) {
      Log().Errorf("Error setting new datapoints, aborting: {}", answer.status().message());
      return std::nullopt;
    }
    std::optional<std::string> document = NodeListFromAnswer(*answer);
    if (!document) return std::nullopt;
    // A single part needs no joining, so its document is returned without being parsed again.
    if (listed.size() <= per_request) return document;
    json entries = json::parse(*document, nullptr, /*allow_exceptions=*/false);
    if (entries.is_discarded() || !entries.contains("nodeIds")) return std::nullopt;
    for (json& entry : entries["nodeIds"]) combined.push_back(std::move(entry));
  }
  json list;
  list["nodeIds"] = std::move(combined);
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

void StartBrowse() {
  Log().Infof("[Info] Start Browsing");
  const std::shared_ptr<const OpcuaConfig> config = GlobalOPCUAConfig();
  std::unique_ptr<Connection> connection = ConnectToOPCUA(*config);
  const auto close = [&connection] {
    Log().Infof("[Info] Closing OPC UA client");
    (void)connection->Close();
  };
  // Refers into the snapshot that `config` keeps alive, so o.Nodes is still the stored map here,
  // whatever is updated below.
  const OpcuaOptions& o = config->OpcuaOption;
  auto root = ua::ParseNodeId(o.RootNode);
  if (!root.ok()) {
    // Without a start node there is nothing to browse: the process goes on with its list.
    Log().Warnf("[Warn] Invalid node id: {}", root.status().message());
    close();
    return;
  }
  BrowseCounts counts;
  const auto started = std::chrono::steady_clock::now();
  auto listed = BrowseTree(connection->client(), *root, {}, &counts);
  if (!listed.ok()) {
    close();
    // The lines below read *listed, so this relies on Fatalf ending the process; the connection is
    // closed first for the same reason.
    Log().Fatalf("Error during browsing: {}", listed.status().message());
  }
  Metrics().browse_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Metrics().browse_nodes = static_cast<int64_t>(listed->size());
  Log().Infof("[Info] Browsed {} nodes ({} listed) in {:.1f} s: {} reads, {} browse calls", counts.visits,
              listed->size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              counts.reads, counts.browses);
  Log().Debugf("[Debug] Before validation: {}", listed->size());
  bool changed = false;
  std::map<std::string, NodeMapping> nodes = ValidateNodes(*listed, o.Nodes, &changed);
  Log().Debugf("[Debug] After validation: {}", listed->size());
  // Done with or without a change and before the portal is asked, so a failed call below does not
  // undo it. `nodes` is moved out and must not be used afterwards.
  UpdateGlobalOPCUAConfig([&nodes](OpcuaConfig& c) { c.OpcuaOption.Nodes = std::move(nodes); });
  if (!changed) {
    Log().Infof("[Info] No new NodeIds found");
    Log().Infof("[Info] Browse completed successfully.");
    close();
    return;
  }
  Log().Infof("[Info] Change found");
  if (static_cast<int64_t>(listed->size()) >= o.MaxStoredNodes)
    Log().Warnf("[Warn] too many nodes. Found {}, max allowed is {}", listed->size(), o.MaxStoredNodes);
  // Loaded again after the update, as `config` still holds the earlier state.
  const std::shared_ptr<const OpcuaConfig> current = GlobalOPCUAConfig();
  Log().Debugf("[Debug] Upsert Service");
  auto upserted = CallPortal("POST", PortalUrl(o, kUpsertPath), current->Api_key, ServiceRecordJson(*current, ServiceId()));
  // A portal that cannot be reached is treated like one that refuses: the node list of
  // the file stays, readings go on with the browsed list, and the next start tries again.
  // Ending here would stop every reading for as long as the portal is away.
  if (!upserted.ok()) {
    Log().Errorf("Error during browsing: {}", upserted.status().message());
    close();
    return;
  }
  Log().Debugf("[Debug] Datapoints length: {}", listed->size());
  if (!listed->empty()) {
    Log().Debugf("[Debug] Creating datapoints");
    // Without a document nothing is saved: the reason is already in the log, and the process goes
    // on with the browsed nodes in memory.
    if (std::optional<std::string> document = CreateDatapoints(*listed, *current)) {
      // Closed first, because nothing after SetNodeIds gets to run.
      close();
      SetNodeIds(*document);  // saves and ends the process
    }
  }
  Log().Infof("[Info] Browse completed successfully.");
  close();
}

}  // namespace varnu::opcua
