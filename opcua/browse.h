// Browsing and datapoint provisioning: at start, with browsing on, the connector walks the
// server's address space from the browse root (HasComponent, Organizes and HasProperty,
// subtypes included, at most 10 levels down) and lists every Object and Variable, depth
// first, parents before children. When the list differs from the stored node list (by
// path), it registers its service at the portal, sends one datapoint per node and applies
// the datapoint ids of the answer as a node list, which saves the file and restarts the
// instance. Without a change, or when the portal does not provision (it refuses, answers
// junk or cannot be reached), the process goes on with the browsed node list in memory.
//
// A node reached along several references (a variable in a device folder and in a
// functional view, a reference back up) is listed once, under the first path the walk
// finds. So that a server cannot make the walk endless or unbounded in memory, it fails
// after `max_visits` nodes (300,000 by default) or `max_references` references.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "opcua/config.h"
#include "opcua/portal.h"
#include "ua/client.h"

namespace varnu::opcua {

// A BSON ObjectId: 4 bytes of Unix seconds (big-endian), 3 of machine, 2 of process, 3 of
// a counter shared by the process. Empty is all zero; in JSON 24 lower-case hex digits,
// "" when empty.
struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  static ObjectId New();
  bool empty() const;
  std::string Hex() const;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};
// From JSON text of a value: "<24 hex>", "" or null (empty), or {"$oid": "<24 hex>"};
// anything else is the error "invalid ObjectId in JSON: <text>".
Result<ObjectId> ParseObjectIdJson(std::string_view json);

struct NodeDef {
  ObjectId id;
  ua::NodeId node;
  int32_t node_class = 0;
  std::string browse_name;
  std::string data_type;  // the portal's name, or ""
  std::string path;
  std::string parent_path;
  ObjectId parent_id;
};

// The portal's name of an OPC UA built-in type ("UtcTime" too); none for the others.
std::optional<std::string> CorrectDataType(std::string_view builtin_name);

struct IdentifierParts {
  std::string type;  // "numeric", "string", "guid", "opaque" or "unknown"
  std::string identifier;
};
IdentifierParts DetermineIdentifierType(std::string_view node_id_text);

struct BrowseLimits {
  int max_level = 10;
  // A walk holds about 110 MB per 100,000 nodes at its peak (bench/browse): 300,000 nodes,
  // more than the largest PLCs show, stay within a third of a GB.
  size_t max_visits = 300'000;
  // References held while walking are bounded too: a server that answers one node with
  // endless references (or continuation points) ends the walk with an error instead of
  // filling the memory.
  size_t max_references_per_node = ua::Client::kMaxReferencesPerNode;
  size_t max_references = 1'000'000;  // followed in all
};
struct BrowseCounts {
  size_t visits = 0, reads = 0, browses = 0, references = 0;
};
// The walk from `root`; an error ends it ("References: 35: ...", "browse children: ...",
// a bad status of a required attribute).
// The tree is fetched level by level in batches (many nodes per Read and per Browse, a few
// requests in flight, within the server's operation limits), then walked depth first:
// the result is exactly that of BrowseTreeOneByOne, in a few round trips per level.
Result<std::vector<NodeDef>> BrowseTree(ua::Client& client, const ua::NodeId& root, const BrowseLimits& limits = {},
                                        BrowseCounts* counts = nullptr);
// The reference walk: one Read and three Browse requests per node, one after another.
Result<std::vector<NodeDef>> BrowseTreeOneByOne(ua::Client& client, const ua::NodeId& root,
                                                const BrowseLimits& limits = {}, BrowseCounts* counts = nullptr);

// The node list for `listed`, keeping stored datapoint ids and active flags of the nodes
// whose path is stored; `changed` when a node is new, its identifier differs from the
// stored one, or a stored path is gone.
std::map<std::string, NodeMapping> ValidateNodes(const std::vector<NodeDef>& listed,
                                                 const std::map<std::string, NodeMapping>& stored, bool* changed);

// The request bodies: the datapoints (JSON array) and the service record.
std::string DatapointsJson(const std::vector<NodeDef>& listed, const OpcuaConfig& config);
std::string ServiceRecordJson(const OpcuaConfig& config, const std::string& service_id);

// The node-list document ({"nodeIds": [...]}) of a datapoint answer; nothing (logged)
// when the answer was refused, is not JSON, or names no datapoint.
std::optional<std::string> NodeListFromAnswer(const PortalAnswer& answer);

// Creates the datapoints of `listed` at the portal, `per_request` at a time (so that each
// answer stays well within what the portal client reads, 16 MiB), and gives the node list
// of all answers together; nothing (logged) when a request fails or an answer is refused.
inline constexpr size_t kDatapointsPerRequest = 10'000;
std::optional<std::string> CreateDatapoints(const std::vector<NodeDef>& listed, const OpcuaConfig& config,
                                            size_t per_request = kDatapointsPerRequest);

// The whole browse and provisioning; returns, or ends the process (a provisioned change,
// or a failed connection or browse).
void StartBrowse();

}  // namespace varnu::opcua
