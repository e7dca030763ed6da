/*
 * Takes the configured nodes that are active and not folders, in the order the configuration holds
 * them, and cuts them into runs of at most MaxStoredNodes.
 */
#include "opcua/sessions.h"

#include <algorithm>

#include "common/log/logger.h"

namespace varnu::opcua {

std::vector<Session> SplitNodesIntoSessions(const OpcuaConfig& config) {
  std::vector<NodeMapping> taken;
  int inactive = 0, folders = 0;
  for (const auto& [key, node] : config.OpcuaOption.Nodes) {
    // Tested before IsActive, so an inactive folder counts as a folder only.
    if (node.Folder) ++folders;
    else if (node.IsActive()) taken.push_back(node);
    else ++inactive;
  }
  if (inactive + folders > 0)
    log::Log().Infof("[Info] Skipping {} inactive nodes and {} folders", inactive, folders);
  // The configuration is loaded with at least 1; a record built elsewhere may not be.
  const size_t size = static_cast<size_t>(std::max<int64_t>(config.OpcuaOption.MaxStoredNodes, 1));
  std::vector<Session> sessions;
  // With 250 nodes and a size of 100 the runs are [0,100), [100,200) and [200,250).
  for (size_t start = 0; start < taken.size(); start += size) {
    const size_t end = std::min(taken.size(), start + size);
    sessions.emplace_back(taken.begin() + static_cast<std::ptrdiff_t>(start),
                          taken.begin() + static_cast<std::ptrdiff_t>(end));
    log::Log().Infof("[Info] Session {} size: {}", sessions.size(), sessions.back().size());
  }
  return sessions;
}

}  // namespace varnu::opcua
