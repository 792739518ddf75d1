// Small helpers the whole-daemon system tests share.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/sandbox.h"

namespace hvp::test {

// Hands a node's tree to the user the daemon drops to. Best effort: when the
// tests do not run as root the tree is already the caller's.
inline void chown_tree(const std::string& dir, uid_t uid = kBluetoothUid) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (lchown(e.path().c_str(), uid, uid) != 0) {
    }
  }
  if (chown(dir.c_str(), uid, uid) != 0) {
  }
}

// The first snoop capture (*.cfa) in `dir`, or "" when there is none.
inline std::string capture_in(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".cfa") return e.path().string();
  }
  return {};
}

}  // namespace hvp::test
