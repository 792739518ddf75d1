// What the decoders write, for their tests: the log pointed at a private
// file, the lines handed back without the logcat prefix and ScrLog's time of
// day, and packet buffers sized exactly so the sanitizer sees any read past
// them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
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
  // Only the time-stamped lines (no dumps).
  std::vector<std::string> lines();

 private:
  std::string path_;
  size_t read_ = 0;
};

// The lines without the hex dumps ("D|").
inline std::vector<std::string> without_dumps(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& l : all) {
    if (l.rfind("D|", 0) != 0) out.push_back(l);
  }
  return out;
}
inline std::vector<std::string> LogCapture::lines() { return without_dumps(take()); }

// "%40s : value" as the decoders print it (some use a narrower label).
inline std::string field(const std::string& label, const std::string& value, int width = 40) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%*s : %s", width, label.c_str(), value.c_str());
  return buf;
}
// A label with nothing after its colon.
inline std::string label_only(const std::string& label) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%40s :", label.c_str());
  return buf;
}
// A continuation line.
inline std::string cont(const std::string& value) { return std::string(41, ' ') + ": " + value; }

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
class MsgBuf {
 public:
  MsgBuf(const std::vector<uint8_t>& pkt, uint16_t offset) : mem_(sizeof(BT_HDR) + offset + pkt.size()) {
    hdr()->offset = offset;
    hdr()->len = static_cast<uint16_t>(pkt.size());
    if (!pkt.empty()) std::memcpy(bt_hdr_data(hdr()), pkt.data(), pkt.size());
  }
  BT_HDR* hdr() { return reinterpret_cast<BT_HDR*>(mem_.data()); }

 private:
  std::vector<uint8_t> mem_;
};

// As the HCI decoders get it: the message's event code set.
class HciBuf : public MsgBuf {
 public:
  explicit HciBuf(const std::vector<uint8_t>& pkt, uint16_t event = 0, uint16_t offset = 3)
      : MsgBuf(pkt, offset) {
    hdr()->event = event;
  }
};

// As the upper-layer decoders get it: layer_specific set.
class UpperBuf : public MsgBuf {
 public:
  explicit UpperBuf(const std::vector<uint8_t>& pkt, uint16_t layer_specific = 0, uint16_t offset = 2)
      : MsgBuf(pkt, offset) {
    hdr()->layer_specific = layer_specific;
  }
};

// What decoder `fn` writes for one packet: fn(buffer, args...), the buffer's
// layer_specific set.
template <typename Fn, typename... Args>
std::vector<std::string> decode(Fn fn, const std::vector<uint8_t>& pkt, uint16_t layer_specific, Args... args) {
  LogCapture log;
  UpperBuf buf(pkt, layer_specific);
  fn(buf.hdr(), args...);
  return log.take();
}

// Byte strings one after the other.
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace hvp::test
