// The last good copy of each settings file a daemon loads, kept in its state folder, so
// that a file a power cut (or an interrupted edit) left empty is put back as it was
// instead of being read as "every key missing" and overwritten with defaults.
#pragma once

#include <string>

#include "common/base/status.h"

namespace varnu::settings {

// Where this process keeps its copies ("/var/lib/varnu-gateway/settings/buffer"), set once
// at start before any settings file is read. Unset: no copies, and a damaged file is an
// error.
void KeepLastGoodCopiesIn(std::string folder);

// The text of the settings file at `path` (which exists). One that is empty, holds NUL
// bytes (what a cut leaves of a file whose size reached the disk before its data) or
// cannot be read is replaced by the last good copy, with a warning naming both files;
// without a copy, the error names the file and what to do.
Result<std::string> ReadSettingsText(const std::string& path, size_t max_bytes);

// `text` of `path` loaded well: the copy is brought up to date (a failure is said once).
void KeepLastGoodCopy(const std::string& path, const std::string& text);

}  // namespace varnu::settings
