/*
 * Joins absolute device paths to the directory in HVPD_ROOT without its trailing slashes, so root
 * /tmp/t/ and path /dev/uinput give /tmp/t/dev/uinput.
 */
#include "platform/root.h"

#include <cstdlib>

namespace hvp {

std::string root_dir() {
  const char* r = std::getenv("HVPD_ROOT");
  if (r == nullptr || *r == '\0') return "/";
  return r;
}

std::string root_path(std::string_view abs_path) {
  if (abs_path.empty() || abs_path.front() != '/') return std::string(abs_path);
  std::string root = root_dir();
  if (root == "/") return std::string(abs_path);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + std::string(abs_path);
}

}  // namespace hvp
