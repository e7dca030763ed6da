/*
 * Formats a status code for messages, falling back to hex when it is nameless.
 */
#include "ua/status_code.h"

#include <cstdio>

namespace varnu::ua {

std::string StatusCode::ToString() const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", value_);
  const std::string_view n = name();
  if (n.empty()) return hex;
  return std::string(n) + " (" + hex + ")";
}

}  // namespace varnu::ua
