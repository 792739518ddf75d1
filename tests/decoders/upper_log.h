// What the upper-layer decoders write: the log pointed at a private file, the
// lines handed back without the logcat prefix and ScrLog's time of day, and
// packet buffers sized exactly so the sanitizer sees any read past them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "runtime/gki/bt_types.h"

namespace upper_test {

class Log {
 public:
  Log() {
    char tmpl[] = "/tmp/hvpd-uplog-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    setenv("HVPD_LOG_FILE", path_.c_str(), 1);
    hvp_log_reopen();
  }
  ~Log() {
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
    unlink(path_.c_str());
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Lines written since the last call. ScrLog lines lose their time of day;
  // hex-dump lines (debug priority) are kept, prefixed "D|".
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::ifstream f(path_);
    f.seekg(static_cast<std::streamoff>(read_));
    static const std::regex line_re(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ ([A-Z]) : (.*)$)");
    static const std::regex time_re(R"(^\d\d:\d\d:\d\d\.\d{3} )");
    std::string l;
    while (std::getline(f, l)) {
      read_ += l.size() + 1;
      std::smatch m;
      if (!std::regex_match(l, m, line_re)) {
        out.push_back("?|" + l);
        continue;
      }
      std::string text = m[2];
      if (m[1] == "I") {
        out.push_back(std::regex_replace(text, time_re, "", std::regex_constants::format_first_only));
      } else {
        out.push_back(std::string(m[1]) + "|" + text);
      }
    }
    return out;
  }
  // Only the time-stamped lines (no dumps).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& l : take()) {
      if (l.rfind("D|", 0) != 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::string path_;
  size_t read_ = 0;
};

// "%40s : value".
inline std::string field(const std::string& label, const std::string& value, int width = 40) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%*s : %s", width, label.c_str(), value.c_str());
  return buf;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l == want) return true;
  }
  return false;
}
inline size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// A message buffer as the stack holds it: BT_HDR, then the packet at an
// offset, on the heap at its exact size.
class Buf {
 public:
  explicit Buf(const std::vector<uint8_t>& pkt, uint16_t layer_specific = 0, uint16_t offset = 2)
      : mem_(sizeof(BT_HDR) + offset + pkt.size()) {
    hdr()->offset = offset;
    hdr()->layer_specific = layer_specific;
    hdr()->len = static_cast<uint16_t>(pkt.size());
    if (!pkt.empty()) std::memcpy(bt_hdr_data(hdr()), pkt.data(), pkt.size());
  }
  BT_HDR* hdr() { return reinterpret_cast<BT_HDR*>(mem_.data()); }

 private:
  std::vector<uint8_t> mem_;
};

}  // namespace upper_test
