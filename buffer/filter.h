// Tag filtering of "data" batches in customer mode: a whitelist of path patterns, or
// categories whose patterns decide which readings are kept and under what category.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/config.h"
#include "common/payload/records.h"

namespace varnu::buffer {

// Glob over a whole text: '*' and '?' never match '/', "[a-z]" and "[^...]" classes, and a
// backslash escapes. A malformed pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view text);
bool MatchesAnyPattern(std::string_view text, const std::vector<std::string>& patterns);
// For ns=3;s="Block"."Var": Block.Var; empty when the text has no ";s=".
std::string NormalizeNodeId(std::string_view value);

class Filter {
 public:
  explicit Filter(const Config& config);

  // The readings to store from a batch of message type `type`: all of them for types other
  // than "data"; the filtered ones for "data"; nullopt when a whitelist left nothing.
  std::optional<std::vector<payload::Data>> FilterAndPrepare(std::string_view type,
                                                             std::vector<payload::Data> records) const;

  // True when FilterAndPrepare hands back every batch of `type` unchanged (no whitelist and
  // no categories, or not "data"): the batch can then be stored without decoding it.
  bool PassesUnchanged(std::string_view type) const {
    return type != "data" || (whitelist_.empty() && categories_.empty());
  }

  std::vector<payload::Data> FilterDataByWhitelist(std::vector<payload::Data> records) const;
  std::string FindCategoryForValue(std::string_view value) const;

 private:
  std::vector<std::string> whitelist_;
  // Sorted by name once: the order in which categories are tried.
  std::vector<std::pair<std::string, std::vector<std::string>>> categories_;
};

}  // namespace varnu::buffer
