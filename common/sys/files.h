// Whole-file reads and writes for settings and service files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/base/status.h"

namespace varnu::sys {

// Writes `content` beside `path` and renames it over the file, so that a crash never
// leaves half a file and a watcher sees one complete change. The file gets `mode`
// (exactly, whatever the umask); with `keep_stricter`, it gets the bits of `mode` that the
// file at `keep_stricter_of` (by default `path`) also has, if that file exists: a file an
// operator locked down stays so, and none is ever written wider than `mode`.
Status WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                           bool keep_stricter = false, const std::string& keep_stricter_of = "");

// The whole file; an error for a file above `max_bytes`. `missing` is set (and the result
// is an error) when the file does not exist.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes, bool* missing = nullptr);

// A private key readable by anyone but its owner (any of the 077 bits): a warning naming
// the file and its mode; empty when the mode is 0600 or stricter, or the file cannot be
// examined (reading it then gives the error).
std::string LooseKeyFileWarning(const std::string& path);

}  // namespace varnu::sys
