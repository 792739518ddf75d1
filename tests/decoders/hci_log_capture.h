// Captures what the decoders write to the log: points the log at a private
// file and hands back the lines' texts, without the logcat prefix and without
// ScrLog's time of day.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "runtime/gki/bt_types.h"

namespace hvp::test {

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/hvpd-declog-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    setenv("HVPD_LOG_FILE", path_.c_str(), 1);
    hvp_log_reopen();
  }
  ~LogCapture() {
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Texts written since the last call. Info lines (ScrLog) lose their time
  // of day; debug lines (hex dumps) are kept as written, prefixed "D|".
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

 private:
  std::string path_;
  size_t read_ = 0;
};

// "%40s : value" as the decoders print it.
inline std::string field(const std::string& label, const std::string& value) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%40s : %s", label.c_str(), value.c_str());
  return buf;
}
// A continuation line.
inline std::string cont(const std::string& value) { return std::string(41, ' ') + ": " + value; }

// A message buffer as the stack holds it: BT_HDR, then the packet at an
// offset. Heap-allocated to its exact size, so that the sanitizer sees any
// read past the packet.
class HciBuf {
 public:
  explicit HciBuf(const std::vector<uint8_t>& pkt, uint16_t event = 0, uint16_t offset = 3)
      : mem_(sizeof(BT_HDR) + offset + pkt.size()) {
    hdr()->event = event;
    hdr()->offset = offset;
    hdr()->len = static_cast<uint16_t>(pkt.size());
    if (!pkt.empty()) std::memcpy(bt_hdr_data(hdr()), pkt.data(), pkt.size());
  }
  BT_HDR* hdr() { return reinterpret_cast<BT_HDR*>(mem_.data()); }

 private:
  std::vector<uint8_t> mem_;
};

}  // namespace hvp::test
