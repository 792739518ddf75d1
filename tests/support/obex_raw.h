// OBEX test helpers: raw requests for the hostile-client tests (a request
// and its headers as bytes, and their hex for a scripted peer's "raw"
// command), and the capture check of OBEX over L2CAP.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace hvp::test::obex_raw {

inline std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}
inline std::string u16(size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }
// A request: opcode, length and headers.
inline std::string request(uint8_t op, const std::string& rest) {
  return std::string(1, static_cast<char>(op)) + u16(rest.size() + 3) + rest;
}
// A Name header of the bytes given (each one UTF-16 unit), NUL-terminated.
inline std::string name_hdr(const std::string& name, uint8_t id = 0x01) {
  std::string units;
  for (unsigned char c : name) units += u16(c);
  units += u16(0);
  return std::string(1, static_cast<char>(id)) + u16(units.size() + 3) + units;
}
inline std::string body_hdr(const std::string& b, bool end) {
  return std::string(1, end ? '\x49' : '\x48') + u16(b.size() + 3) + b;
}
inline std::string length_hdr(uint32_t n) { return "\xC3" + u32(n); }

// Ends the daemon and checks its capture as stop_and_check_capture does, but
// lets through the one report tshark makes wrongly: it takes the first
// frame of an SDU that L2CAP segments (OBEX packets near the MTU) for a
// malformed one. Use with ASSERT_NO_FATAL_FAILURE.
inline void stop_and_check_obex_capture(Process* d, const Node* node, std::string* cap) {
  ASSERT_TRUE(d->signal(SIGTERM));
  // Its shutdown waits up to a second per link, then the sanitizers' exit
  // checks run: seconds on a loaded machine.
  ASSERT_TRUE(d->wait(std::chrono::milliseconds(30000)).has_value()) << d->log();
  *cap = capture_in(node->path("/mnt/sdcard"));
  ASSERT_FALSE(cap->empty()) << "no capture";
  const CaptureReport rep = check_capture(*cap);
  EXPECT_TRUE(rep.ran) << rep.error;
  for (const std::string& p : rep.problems) {
    EXPECT_TRUE(p.find("[Malformed Packet: BT L2CAP]") != std::string::npos ||
                p.find("[Malformed Packet: OBEX]") != std::string::npos)
        << p;
  }
}

}  // namespace hvp::test::obex_raw
