// hvpctl test ...: the TEST sub-system (test mode, radio tests, stack
// commands, capture control), one request and its answer per run.
//   test mode on|off|dut          switch test mode; DUT: Device Under Test
//   test state                    whether the daemon is in test mode
//   test radio CODE [HEX] [--listen SECONDS]
//                                 a radio test (0x21 carrier, 0x31 transmitter,
//                                 0x41 receiver); HEX: record bytes 4..22;
//                                 --listen: then the receiver reports that arrive
//   test afh FIRST LAST           channels FIRST..LAST marked bad (255: none)
//   test sspdebug on|off          simple-pairing debug keys
//   test hci OPCODE [HEX]         any stack command, as the framework sends it
//   test capture open|query|close the btsnoop capture
//   test trace LAYER LEVEL        a layer's trace level
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace hvpctl_test {

constexpr uint16_t kSet = 0x1163, kGet = 0x1164, kTxRx = 0x1165, kCmd = 0x1166;
constexpr uint16_t kSetRsp = 0x11E8, kGetRsp = 0x11E9, kTxRxRsp = 0x11EA, kCmdRsp = 0x11EB;

struct Request {
  uint16_t id = 0;
  std::vector<uint8_t> params;
  uint16_t answer = 0;
  int wait_ms = -1;      // -1: the -t time-out
  bool answer_optional = false;
  int listen_s = 0;      // radio --listen: seconds of reports after the answer
};

inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline bool number(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (*end != '\0' || v > max || s[0] == '-') return false;
  *out = v;
  return true;
}
inline bool hex_bytes(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned long b = 0;
    if (!number("0x" + s.substr(i, 2), 0xFF, &b) || !isxdigit(static_cast<unsigned char>(s[i])) ||
        !isxdigit(static_cast<unsigned char>(s[i + 1])))
      return false;
    out->push_back(static_cast<uint8_t>(b));
  }
  return true;
}
inline Request cmd(uint32_t word, const std::vector<uint8_t>& data) {
  Request r;
  r.id = kCmd;
  put32(r.params, word);
  r.params.push_back(static_cast<uint8_t>(data.size()));
  r.params.push_back(static_cast<uint8_t>(data.size() >> 8));
  r.params.insert(r.params.end(), data.begin(), data.end());
  r.answer = kCmdRsp;
  return r;
}

// The request of args ("test" first); false on bad usage.
inline bool parse(const std::vector<std::string>& a, Request* r) {
  const size_t n = a.size();
  if (n < 2) return false;
  const std::string& w = a[1];
  unsigned long x = 0, y = 0;
  if (w == "mode" && n == 3) {
    uint32_t mode;
    if (a[2] == "on") {
      mode = 1;
    } else if (a[2] == "off") {
      mode = 0;
      r->answer_optional = true;  // from DUT or a radio test the controller is reset first
      r->wait_ms = 2000;
    } else if (a[2] == "dut") {
      mode = 0x11;
    } else {
      return false;
    }
    r->id = kSet;
    put32(r->params, mode);
    r->answer = kSetRsp;
    return true;
  }
  if (w == "state" && n == 2) {
    r->id = kGet;
    put32(r->params, 0xFFFFFFFF);
    r->answer = kGetRsp;
    return true;
  }
  if (w == "radio" && n >= 3 && number(a[2], 0xFFFFFFFF, &x)) {
    std::vector<uint8_t> rest;
    size_t i = 3;
    if (i < n && a[i] != "--listen") {
      if (!hex_bytes(a[i], &rest) || rest.size() != 19) return false;
      ++i;
    }
    if (i < n) {
      if (a[i] != "--listen" || i + 2 != n || !number(a[i + 1], 600, &y) || y == 0) return false;
      r->listen_s = static_cast<int>(y);
    }
    rest.resize(19, 0);
    r->id = kTxRx;
    put32(r->params, static_cast<uint32_t>(x));
    r->params.insert(r->params.end(), rest.begin(), rest.end());
    r->answer = kTxRxRsp;
    return true;
  }
  if (w == "afh" && n == 4 && number(a[2], 255, &x) && number(a[3], 255, &y)) {
    *r = cmd(0x01000C3F, {static_cast<uint8_t>(x), static_cast<uint8_t>(y)});
    return true;
  }
  if (w == "sspdebug" && n == 3 && (a[2] == "on" || a[2] == "off")) {
    *r = cmd(0x01001804, {static_cast<uint8_t>(a[2] == "on" ? 5 : 4)});
    return true;
  }
  if (w == "hci" && (n == 3 || n == 4) && number(a[2], 0xFFFF, &x)) {
    std::vector<uint8_t> data;
    if (n == 4 && (!hex_bytes(a[3], &data) || data.size() > 1138)) return false;
    *r = cmd(0x01000000u | static_cast<uint32_t>(x), data);
    return true;
  }
  if (w == "capture" && n == 3) {
    const char id = a[2] == "open" ? 'Q' : a[2] == "query" ? 'S' : a[2] == "close" ? 'R' : 0;
    if (id == 0) return false;
    *r = cmd(0x03000000, {static_cast<uint8_t>(id)});
    return true;
  }
  if (w == "trace" && n == 4 && number(a[2], 255, &x) && number(a[3], 255, &y)) {
    r->id = kSet;
    put32(r->params, 0xFFFF0000u | static_cast<uint32_t>(x << 8 | y));
    r->answer = kSetRsp;
    return true;
  }
  return false;
}

inline uint32_t get32(const std::vector<uint8_t>& p, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < p.size(); ++i) v |= static_cast<uint32_t>(p[at + i]) << (8 * i);
  return v;
}

// One answer as a line.
inline std::string describe(const hvpif::Message& m) {
  char line[96];
  const auto& p = m.params;
  if (m.id == kSetRsp && p.size() >= 4) {
    std::snprintf(line, sizeof line, "test mode answer 0x%X", get32(p, 0));
  } else if (m.id == kGetRsp && p.size() >= 4) {
    std::snprintf(line, sizeof line, "test mode %s", get32(p, 0) == 1 ? "on" : "off");
  } else if (m.id == kTxRxRsp && p.size() >= 8) {
    const uint32_t st = get32(p, 4);
    if (st == 0xFFFFFFFF) {
      std::snprintf(line, sizeof line, "radio test 0x%X failed", get32(p, 0));
    } else {
      std::snprintf(line, sizeof line, "radio test 0x%X status 0x%02X", get32(p, 0), st);
    }
  } else if (m.id == kCmdRsp && p.size() >= 7 && get32(p, 0) == 0x0201FFFF) {
    std::string s = "controller event 0x" + [&] {
      char h[4];
      std::snprintf(h, sizeof h, "%02X", p[6]);
      return std::string(h);
    }() + ":";
    for (size_t i = 7; i < p.size() && i < 7 + 64; ++i) {
      char h[4];
      std::snprintf(h, sizeof h, " %02X", p[i]);
      s += h;
    }
    return s;
  } else if (m.id == kCmdRsp && p.size() >= 8 && (p[3] == 0x03)) {
    std::snprintf(line, sizeof line, "capture %c status %u", p[6], p[7]);
  } else if (m.id == kCmdRsp && p.size() >= 7) {
    std::snprintf(line, sizeof line, "command 0x%08X status %u", get32(p, 0), p[6]);
  } else {
    std::snprintf(line, sizeof line, "message 0x%04X (%zu bytes)", m.id, p.size());
  }
  return line;
}

// Attaches to TEST, sends the request and prints its answer: 0, or 1 on failure.
inline int run(const std::vector<std::string>& args, int timeout_ms) {
  Request r;
  if (!parse(args, &r)) return 2;
  hvpif::Client c;
  if (!c.connect()) {
    std::fprintf(stderr, "hvpctl: cannot reach the daemon: %s\n", c.error().c_str());
    return 1;
  }
  const int reg = c.attach(SUB_TEST, timeout_ms);
  if (reg != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: %s\n",
                 reg < 0 ? "no answer to the registration"
                         : ("registration refused (result " + std::to_string(reg) + ")").c_str());
    return 1;
  }
  if (!c.send(r.id, SUB_TEST, r.params)) {
    std::fprintf(stderr, "hvpctl: send failed\n");
    return 1;
  }
  hvpif::Message m;
  const int got = c.recv(&m, r.wait_ms > 0 ? r.wait_ms : timeout_ms);
  if (got == 1) {
    std::printf("%s\n", describe(m).c_str());
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(r.listen_s);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return 0;
      const int more = c.recv(&m, static_cast<int>(left));
      if (more < 0) {
        std::fprintf(stderr, "hvpctl: daemon closed the connection\n");
        return 1;
      }
      if (more > 0) {
        std::printf("%s\n", describe(m).c_str());
        std::fflush(stdout);
      }
    }
  }
  if (got == 0 && r.answer_optional) {
    std::printf("no answer yet: the controller is being reset\n");
    return 0;
  }
  std::fprintf(stderr, "hvpctl: %s\n", got < 0 ? "daemon closed the connection" : "no answer");
  return 1;
}

}  // namespace hvpctl_test
