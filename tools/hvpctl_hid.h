// hvpctl hid ...: the HID host through sub-system HH, as the framework
// drives it.
//   hid enable | hid disable      switch the HID host on or off
//   hid connect ADDR [--pointing] [--yes] [--pin PIN]
//                                 open the device (a keyboard's security unless
//                                 --pointing); pairing questions are answered as
//                                 for bond; prints the open and the device's
//                                 info record ("info HEX") once it comes
//   hid add HEX                   hand a device's info record back
//   hid close ADDR | hid unplug ADDR
//   hid get-report ADDR TYPE ID SIZE | hid set-report ADDR TYPE HEX | hid send ADDR HEX
//   hid get-proto ADDR | hid set-proto ADDR report|boot
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace hvpctl_hid {

constexpr uint16_t kEnable = 0x1156, kDisable = 0x1157, kOpen = 0x1158, kClose = 0x1159, kVup = 0x115A,
                   kInfo = 0x115B, kGetProto = 0x115C, kSetProto = 0x115D, kGetRpt = 0x115E, kSetRpt = 0x115F,
                   kSendData = 0x1160;
constexpr uint16_t kEnableEvt = 0x11E0, kDisableEvt = 0x11E1, kOpenEvt = 0x11E2, kCloseEvt = 0x11E3,
                   kVupEvt = 0x11E4, kInfoEvt = 0x11E5;
constexpr uint16_t kSubHh = 12;
constexpr uint32_t kCodKeyboard = 0x002540, kCodPointing = 0x002580;

struct Request {
  uint16_t id = 0;
  std::vector<uint8_t> params;
  std::vector<uint16_t> answers;  // events that end the wait; none: no wait
  bool want_info = false;         // connect: wait for the info record too
  uint8_t addr[6] = {};
  bool has_addr = false;
};

inline bool number(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (*end != '\0' || v > max) return false;
  *out = v;
  return true;
}
inline bool hex_bytes(const std::string& s, std::vector<uint8_t>* out) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char b[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    const unsigned long v = std::strtoul(b, &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}
inline std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// The command line after "hid"; `extra` collects what only connect takes
// (--yes, --pin PIN), for the caller's pairing answers.
inline bool parse(const std::vector<std::string>& a, Request* r, std::vector<std::string>* extra) {
  const size_t n = a.size();
  if (n < 2 || a[0] != "hid") return false;
  const std::string& op = a[1];
  auto addr_at = [&](size_t i) {
    if (i >= n || !hvpif::parse_addr(a[i], r->addr)) return false;
    r->has_addr = true;
    r->params.assign(r->addr, r->addr + 6);
    return true;
  };
  unsigned long v = 0, w = 0, x = 0;
  if (op == "enable" && n == 2) {
    r->id = kEnable;
    r->answers = {kEnableEvt};
  } else if (op == "disable" && n == 2) {
    r->id = kDisable;
    r->answers = {kDisableEvt};
  } else if (op == "connect" && addr_at(2)) {
    uint32_t cod = kCodKeyboard;
    for (size_t i = 3; i < n; ++i) {
      if (a[i] == "--pointing") {
        cod = kCodPointing;
      } else if (a[i] == "--yes") {
        extra->push_back(a[i]);
      } else if (a[i] == "--pin" && i + 1 < n) {
        extra->push_back(a[i]);
        extra->push_back(a[++i]);
      } else {
        return false;
      }
    }
    r->id = kOpen;
    for (int i = 0; i < 4; ++i) r->params.push_back(static_cast<uint8_t>(cod >> (8 * i)));
    r->answers = {kOpenEvt};
    r->want_info = true;
  } else if (op == "add" && n == 3) {
    if (!hex_bytes(a[2], &r->params) || r->params.size() < 12) return false;
    r->id = kInfo;
  } else if ((op == "close" || op == "unplug") && n == 3 && addr_at(2)) {
    r->id = op == "close" ? kClose : kVup;
    r->answers = {kCloseEvt, kVupEvt};
  } else if (op == "get-proto" && n == 3 && addr_at(2)) {
    r->id = kGetProto;
  } else if (op == "set-proto" && n == 4 && addr_at(2) && (a[3] == "report" || a[3] == "boot")) {
    r->id = kSetProto;
    r->params.push_back(a[3] == "boot" ? 1 : 0);
  } else if (op == "get-report" && n == 6 && addr_at(2) && number(a[3], 3, &v) && v >= 1 && number(a[4], 255, &w) &&
             number(a[5], 0xFFFF, &x)) {
    r->id = kGetRpt;
    r->params.push_back(static_cast<uint8_t>(v));
    r->params.push_back(static_cast<uint8_t>(w));
    r->params.push_back(static_cast<uint8_t>(x));
    r->params.push_back(static_cast<uint8_t>(x >> 8));
  } else if ((op == "set-report" && n == 5 && addr_at(2) && number(a[3], 3, &v) && v >= 1) ||
             (op == "send" && n == 4 && addr_at(2))) {
    const std::string& text = a[n - 1];
    std::vector<uint8_t> check;
    if (!hex_bytes(text.size() % 2 ? text + "0" : text, &check) || check.size() > 200) return false;
    r->id = op == "send" ? kSendData : kSetRpt;
    r->params.push_back(op == "send" ? 2 : static_cast<uint8_t>(v));
    r->params.insert(r->params.end(), 3, 0);
    r->params.insert(r->params.end(), text.begin(), text.end());
    r->params.push_back(0);
  } else {
    return false;
  }
  return true;
}

// The status record's address and status.
inline bool status_of(const hvpif::Message& m, uint8_t addr[6], unsigned* status) {
  if (m.params.size() < 12) return false;
  for (int i = 0; i < 6; ++i) addr[i] = m.params[i];
  *status = m.params[10] | (m.params[11] << 8);
  return true;
}

inline const char* event_name(uint16_t id) {
  switch (id) {
    case kEnableEvt: return "enable";
    case kDisableEvt: return "disable";
    case kOpenEvt: return "open";
    case kCloseEvt: return "close";
    case kVupEvt: return "unplug";
    default: return "event";
  }
}

// Runs one request on `hh` (attached to HH); `dm` carries the pairing
// questions, which `on_signal` answers (false: stop). 0 success, 1 failure.
inline int run(hvpif::Client* hh, hvpif::Client* dm, const Request& r, int timeout_ms,
               const std::function<bool(const hvpif::Message&)>& on_signal) {
  if (!hh->send(r.id, kSubHh, r.params)) {
    std::fprintf(stderr, "hvpctl: send failed\n");
    return 1;
  }
  if (r.answers.empty()) {
    std::printf("sent\n");
    return 0;
  }
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool answered = false;
  unsigned status = 0;
  auto info_end = end;
  while (Clock::now() < end && (!answered || (r.want_info && status == 0 && Clock::now() < info_end))) {
    hvpif::Message m;
    if (dm != nullptr) {
      const int d = dm->recv(&m, 20);
      if (d < 0) {
        std::fprintf(stderr, "hvpctl: daemon closed the connection\n");
        return 1;
      }
      if (d > 0 && !on_signal(m)) return 1;
    }
    const int h = hh->recv(&m, 80);
    if (h < 0) {
      std::fprintf(stderr, "hvpctl: daemon closed the connection\n");
      return 1;
    }
    if (h == 0) continue;
    if (m.id == kInfoEvt) {
      std::printf("info %s\n", hex(m.params).c_str());
      if (answered) break;
      continue;
    }
    uint8_t a[6];
    unsigned st = 0;
    if (!status_of(m, a, &st)) continue;
    bool mine = false;
    for (uint16_t id : r.answers) mine = mine || id == m.id;
    if (!mine || (r.has_addr && std::memcmp(a, r.addr, 6) != 0)) continue;
    answered = true;
    status = st;
    std::printf("%s %s status %u\n", event_name(m.id), r.has_addr ? hvpif::format_addr(a).c_str() : "-", st);
    // The descriptor's record follows an open within moments.
    info_end = Clock::now() + std::chrono::milliseconds(3000);
  }
  if (!answered) {
    std::fprintf(stderr, "hvpctl: no answer from the HID host\n");
    return 1;
  }
  if (status != 0) {
    std::fprintf(stderr, "hvpctl: %s failed: status %u\n", event_name(r.answers[0]), status);
    return 1;
  }
  return 0;
}

}  // namespace hvpctl_hid
