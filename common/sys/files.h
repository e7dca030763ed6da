// Whole-file reads and writes for settings and service files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/base/status.h"

namespace varnu::sys {

// Writes `content` beside `path` and renames it over the file, so that a crash never
// leaves half a file and a watcher sees one complete change. The file gets `mode`
// (exactly, whatever the umask); with `keep_mode`, an existing file keeps its own.
Status WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode, bool keep_mode = false);

// The whole file; an error for a file above `max_bytes`. `missing` is set (and the result
// is an error) when the file does not exist.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes, bool* missing = nullptr);

}  // namespace varnu::sys
