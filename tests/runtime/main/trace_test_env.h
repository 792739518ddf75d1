// A private HVPD_ROOT and log file per test, for the trace and configuration
// tests: real files, real property store.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "tests/support/temp_root.h"

namespace trace_test {

class Env : public hvp::test::LogTempRootTest {
 protected:
  Env() : LogTempRootTest("hvpd-trc", "log.txt") {}
  // Writes a file at a device path under the root, creating its folders.
  void write_file(const std::string& dev_path, const std::string& text) {
    std::string full = root_ + dev_path;
    for (size_t pos = full.find('/', root_.size() + 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
      mkdir(full.substr(0, pos).c_str(), 0755);
    }
    std::ofstream f(full, std::ios::binary);
    f << text;
  }
  std::vector<std::string> log_lines() {
    std::ifstream f(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // The text after "TAG: " of each line.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& l : log_lines()) {
      // "MM-DD HH:MM:SS.mmm PID TID P TAG: text": skip five fields, then the tag.
      size_t pos = 0;
      for (int i = 0; i < 5 && pos != std::string::npos; ++i) {
        pos = l.find_first_not_of(' ', l.find(' ', pos));
      }
      size_t colon = pos == std::string::npos ? std::string::npos : l.find(": ", pos - 1);
      out.push_back(colon == std::string::npos ? l : l.substr(colon + 2));
    }
    return out;
  }
  bool log_has(const std::string& text) {
    for (const auto& t : log_texts()) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace trace_test
