// File-system root of the daemon: every absolute device path is resolved here.
#pragma once

#include <string>
#include <string_view>

namespace hvp {

// The directory named by HVPD_ROOT, or "/" when unset or empty. Read on every
// call so tests can point a process at a fresh tree.
std::string root_dir();

// Resolves an absolute device path ("/data/...", "/dev/...") under root_dir().
// A relative path is returned as it stands: it already names a host file.
std::string root_path(std::string_view abs_path);

}  // namespace hvp
