// Loads a ".env" file (lines NAME=value) into the environment. Variables that are already
// set keep their values. Accepted: blank lines, "# comments", an "export " prefix, values
// in single quotes (taken as they are) or double quotes (with \n, \t, \" and \\ escapes),
// and unquoted values with a trailing " # comment".
#pragma once

#include <string>

#include "common/base/status.h"

namespace varnu::sys {

Status LoadDotEnv(const std::string& path);

}  // namespace varnu::sys
