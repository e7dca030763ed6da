/*
 * Takes node lists and browse roots pushed from outside into the stored configuration. A pushed
 * list is first tested for being an explicit clear; otherwise it is decoded into entries, each
 * entry is turned into a node id text, and the entries are merged into the stored map under that
 * text. Decoding is finished before the configuration is touched, so a decoding error leaves the
 * map as it was. The changes themselves run inside UpdateConfig callbacks, on the configuration
 * handed to them.
 */
#include "opcua/node_list.h"

#include <algorithm>
#include <cctype>

#include "common/base/ascii.h"
#include "common/base/quote.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "common/payload/codec.h"
#include "common/settings/settings.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using log::Log;
using payload::Value;

// Keys match exactly, case included, and the first match wins. The pointer leads into the map, so
// it is good only while that value lives.
const Value* Member(const Value& map, std::string_view key) {
  if (map.kind() != Value::Kind::kMap) return nullptr;
  for (const auto& [k, v] : map.as_map())
    if (k == key) return &v;
  return nullptr;
}

// All or nothing: the first bad entry ends the decoding with an error that carries its zero-based
// position, as in "nodeIds[2]: ...", and the entries before it are dropped.
Result<std::vector<PushedNode>> DecodeEntries(const Value& list) {
  std::vector<PushedNode> out;
  if (list.is_null()) return out;
  if (list.kind() != Value::Kind::kList) return Status::Error("nodeIds: expected a list of nodes");
  for (size_t i = 0; i < list.as_list().size(); ++i) {
    const Value& e = list.as_list()[i];
    if (e.kind() != Value::Kind::kMap) return Status::Error("nodeIds[" + std::to_string(i) + "]: expected a mapping");
    PushedNode n;
    const Value none;
    const auto get = [&](const char* key) -> const Value& {
      const Value* v = Member(e, key);
      return v ? *v : none;
    };
    Status st;
    // Keeps the first failure: once st holds an error, later results are discarded, so the message
    // returned at the end belongs to the first field that failed.
    const auto take = [&](auto result, auto& field) {
      if (!st.ok()) return;
      if (!result.ok()) st = result.status();
      else field = std::move(result).value();
    };
    take(settings::ToInt(get("namespaceIndex")), n.NamespaceIndex);
    take(settings::ToText(get("identifierType")), n.IdentifierType);
    take(settings::ToText(get("identifier")), n.Identifier);
    take(settings::ToText(get("uid")), n.UID);
    take(settings::ToText(get("path")), n.Path);
    // A missing or null flag leaves n.Active unset, which MergeNodeIds takes as "keep the stored
    // one"; false is a value of its own.
    if (st.ok() && !get("active").is_null()) {
      bool active = false;
      take(settings::ToBool(get("active")), active);
      if (st.ok()) n.Active = active;
    }
    if (!st.ok()) return Status::Error("nodeIds[" + std::to_string(i) + "]: " + st.message());
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::string> IdentifierLetter(const std::string& type) {
  const std::string t = AsciiLower(type);
  if (t == "int" || t == "integer" || t == "numeric") return "i";
  if (t == "string") return "s";
  if (t == "guid") return "g";
  if (t == "bool" || t == "boolean") return "b";
  return std::nullopt;
}

std::string Describe(const PushedNode& n) {
  return "{" + std::to_string(n.NamespaceIndex) + " " + n.IdentifierType + " " + n.Identifier + " " + n.UID + " " +
         n.Path + " " + (n.Active ? (*n.Active ? "true" : "false") : "<nil>") + "}";
}

}  // namespace

// A null document or a mapping without nodeIds gives no entries, but a bare list is an error here,
// even []. SetNodeIds therefore asks NodesCleared first.
Result<std::vector<PushedNode>> DecodeNodeIds(std::string_view document) {
  auto doc = payload::DecodeValue(document, payload::BatchLimits());
  if (!doc.ok()) return doc.status();
  if (doc->is_null()) return std::vector<PushedNode>{};
  if (doc->kind() != Value::Kind::kMap) return Status::Error("expected a mapping with the key nodeIds");
  const Value* list = Member(*doc, "nodeIds");
  return list ? DecodeEntries(*list) : std::vector<PushedNode>{};
}

bool NodesCleared(std::string_view document) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  // A blank document is no clear; this covers the empty string too, as all_of is true for an empty
  // range.
  if (std::all_of(document.begin(), document.end(), blank)) return false;
  auto doc = payload::DecodeValue(document, payload::BatchLimits());
  if (!doc.ok()) return false;
  const auto empty_list = [](const Value* v) {
    return v != nullptr && v->kind() == Value::Kind::kList && v->as_list().empty();
  };
  if (doc->kind() == Value::Kind::kMap) {
    for (const char* key : {"nodeIds", "nodeids"})
      if (const Value* v = Member(*doc, key); v && !DecodeEntries(*v).ok()) return false;
    return empty_list(Member(*doc, "nodeIds")) || empty_list(Member(*doc, "nodeids"));
  }
  return empty_list(&*doc);
}

std::map<std::string, NodeMapping> MergeNodeIds(std::map<std::string, NodeMapping> nodes,
                                                const std::vector<PushedNode>& entries) {
  for (const PushedNode& e : entries) {
    const auto letter = IdentifierLetter(e.IdentifierType);
    if (!letter) {
      Log().Errorf("Unsupported identifierType: {}", Describe(e));
      continue;
    }
    const std::string text = "ns=" + std::to_string(e.NamespaceIndex) + ";" + *letter + "=" + e.Identifier;
    auto id = ua::ParseNodeId(text);
    if (!id.ok()) {
      Log().Errorf("Error parsing NodeId {}: {}", text, id.status().message());
      continue;
    }
    // The map is keyed by the parsed id written out again, not by the pushed text, so spellings
    // that parse to the same id share one entry. Index 2, type "String" and identifier "Pump" give
    // the text ns=2;s=Pump.
    const std::string key = ua::ToString(*id);
    std::optional<NodeMapping> stored;
    if (auto it = nodes.find(key); it != nodes.end()) {
      stored = it->second;
    } else if (const std::string folded = AsciiLower(key); folded != key) {
      // Stored keys may be folded to lower case, so ns=2;s=Pump also finds ns=2;s=pump. The folded
      // entry is erased because the merged one goes in under key, and the node would otherwise be
      // in the map twice.
      if (auto f = nodes.find(folded); f != nodes.end()) {
        stored = f->second;
        nodes.erase(f);
      }
    }
    NodeMapping merged;
    if (stored) {
      if (!stored->MongoID.empty() && !e.UID.empty() && stored->MongoID != e.UID)
        Log().Warnf("[Warn] Datapoint id changed for {}: {} -> {}, data before and after is not connected", stored->Path,
                    stored->MongoID, e.UID);
      merged = *stored;
      if (!e.UID.empty()) merged.MongoID = e.UID;
      if (!e.Path.empty()) merged.Path = e.Path;
      // Tests whether a flag was sent, not its value, so a pushed false replaces a stored true.
      if (e.Active) merged.Active = e.Active;
    } else {
      merged.MongoID = e.UID;
      merged.Path = e.Path;
      merged.Active = e.Active;
    }
    merged.NodeID = key;
    // Stored inside the loop, so a second entry for the same node merges onto the first and its
    // non-empty fields win.
    nodes[key] = std::move(merged);
  }
  return nodes;
}

void LogNodeState(const std::map<std::string, NodeMapping>& nodes) {
  int active = 0, inactive = 0, without_id = 0;
  for (const auto& [key, n] : nodes) {
    Log().Debugf("[Debug]   {} active={} mongoid={} path={}", key, n.IsActive(), Quote(n.MongoID), Quote(n.Path));
    if (n.Active == std::optional<bool>(false)) ++inactive;
    if (n.IsActive()) ++active;
    if (n.MongoID.empty()) ++without_id;
  }
  Log().Infof("[Info] Config set: {} nodes, {} active, {} inactive", nodes.size(), active, inactive);
  if (without_id > 0)
    Log().Warnf("[Warn] {} nodes have no mongoid - their values are published without an id and get dropped",
                without_id);
}

void SetNodeIds(const std::string& document) {
  Log().Debugf("[Debug] Setting nodes");
  Log().Debugf("[Debug] Received node config: {}", Excerpt(document, 4096));
  // Has to come before the merge: an empty list decodes to no entries, and merging none would
  // leave the stored nodes in place.
  if (NodesCleared(document)) {
    (void)UpdateConfig([](OpcuaConfig& config) {
      Log().Infof("[Info] Empty node list received: clearing {} nodes and disabling browse",
                  config.OpcuaOption.Nodes.size());
      config.OpcuaOption.Nodes.clear();
      config.OpcuaOption.BrowseEnabled = false;
      return true;
    });
    log::ExitProcess(1);
  }
  auto entries = DecodeNodeIds(document);
  if (!entries.ok()) {
    Log().Errorf("Error decoding NodeIds: {}", entries.status().message());
    return;
  }
  (void)UpdateConfig([&entries](OpcuaConfig& config) {
    config.OpcuaOption.Nodes = MergeNodeIds(std::move(config.OpcuaOption.Nodes), *entries);
    LogNodeState(config.OpcuaOption.Nodes);
    return true;
  });
  log::ExitProcess(1);
}

void SetRootNodeConfig(const std::string& root_node) {
  Log().Debugf("[Debug] Setting rootnode");
  if (root_node.empty()) {
    Log().Warnf("[Warn] Empty rootnode received, ignoring");
    return;
  }
  // Parsed only to validate it. The text is stored and compared as received, so another spelling
  // of the same id counts as a change.
  if (auto id = ua::ParseNodeId(root_node); !id.ok()) {
    Log().Errorf("Error parsing rootnode {}: {}", root_node, id.status().message());
    return;
  }
  const bool changed = UpdateConfig([&root_node](OpcuaConfig& config) {
    // With browsing off, as after a cleared node list, the same root is not skipped: the push then
    // turns browsing on again.
    if (config.OpcuaOption.RootNode == root_node && config.OpcuaOption.BrowseEnabled) {
      Log().Infof("[Info] Rootnode already set to {} and browsing enabled, skipping", root_node);
      return false;
    }
    config.OpcuaOption.RootNode = root_node;
    if (!config.OpcuaOption.BrowseEnabled) {
      config.OpcuaOption.BrowseEnabled = true;
      Log().Infof("[Info] Browsing enabled");
    }
    Log().Infof("[Info] Rootnode set: {}", root_node);
    return true;
  });
  if (changed) log::ExitProcess(1);
}

}  // namespace varnu::opcua
