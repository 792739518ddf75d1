// hvpctl pbap serve [--yes|--no] [--password PW|--stored-password]: the
// framework side of the phonebook access server (sub-system PBS). Enables
// the server, answers each access request (--yes allows, --no refuses, else a
// "y" or "n" line on standard input) and each authentication challenge
// (with PW, with the phonebook password setting, else a line on standard
// input), and prints every operation:
//   enabled | enable failed | open | access OP PATH from ADDR: allowed|refused |
//   auth user id asked|not asked: answered | close
#pragma once

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace hvpctl_pbap {

constexpr uint16_t kEnable = 0x113D, kDisable = 0x113E, kAuthRsp = 0x113F, kAccessRsp = 0x1140;
constexpr uint16_t kEnableEvt = 0x11C2, kOpenEvt = 0x11C3, kCloseEvt = 0x11C4, kAuthEvt = 0x11C5,
                   kAccessEvt = 0x11C6;
constexpr size_t kAccessLen = 526, kAddrOffset = 2, kPathOffset = 270, kPathLen = 256;

struct Request {
  int answer = -1;  // 1 allow, 0 refuse, -1 ask
  int password = -1;  // 1 given, 2 the setting, -1 ask
  std::string pw;
};

inline bool parse(const std::vector<std::string>& args, Request* r) {
  if (args.size() < 2 || args[0] != "pbap" || args[1] != "serve") return false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--yes") {
      r->answer = 1;
    } else if (args[i] == "--no") {
      r->answer = 0;
    } else if (args[i] == "--password" && i + 1 < args.size() && args[i + 1].size() <= 16) {
      r->password = 1;
      r->pw = args[++i];
    } else if (args[i] == "--stored-password") {
      r->password = 2;
    } else {
      return false;
    }
  }
  return true;
}

inline const char* oper_name(uint8_t op) {
  static constexpr const char* kNames[] = {"none", "pull-phonebook", "set-folder", "pull-listing", "pull-card"};
  return op < 5 ? kNames[op] : "unknown";
}

// A text of at most n bytes at `at` of the message (zeros past its end).
inline std::string text(const std::vector<uint8_t>& b, size_t at, size_t n) {
  if (at >= b.size()) return "";
  const size_t k = n < b.size() - at ? n : b.size() - at;
  const char* p = reinterpret_cast<const char*>(b.data() + at);
  return std::string(p, strnlen(p, k));
}

inline int serve(const Request& rq, int timeout_ms, const volatile sig_atomic_t* stop) {
  hvpif::Client c;
  if (!c.connect()) {
    std::fprintf(stderr, "hvpctl: %s\n", c.error().c_str());
    return 1;
  }
  if (c.attach(SUB_PBS, timeout_ms) != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: the PBS sub-system is not free\n");
    return 1;
  }
  if (!c.send(kEnable, SUB_PBS, {})) return 1;
  while (!*stop) {
    hvpif::Message m;
    const int got = c.recv(&m, 200);
    if (got < 0) {
      std::fprintf(stderr, "hvpctl: the daemon closed\n");
      return 1;
    }
    if (got == 0) continue;
    switch (m.id) {
      case kEnableEvt:
        if (!m.params.empty() && m.params[0] != 0) {
          std::printf("enable failed\n");
          std::fflush(stdout);
          return 1;
        }
        std::printf("enabled\n");
        break;
      case kOpenEvt: std::printf("open\n"); break;
      case kCloseEvt: std::printf("close\n"); break;
      case kAccessEvt: {
        const uint8_t op = m.params.empty() ? 0 : m.params[0];
        const std::string addr = text(m.params, kAddrOffset, 20);
        const std::string path = text(m.params, kPathOffset, kPathLen);
        char what[400];
        std::snprintf(what, sizeof what, "access %s %s from %s", oper_name(op), path.c_str(), addr.c_str());
        bool allow = rq.answer == 1;
        if (rq.answer < 0) {
          std::printf("%s [y/n]?\n", what);
          std::fflush(stdout);
          std::string line;
          allow = std::getline(std::cin, line) && (line == "y" || line == "yes");
        }
        std::printf("%s: %s\n", what, allow ? "allowed" : "refused");
        std::vector<uint8_t> p(kAccessLen, 0);
        p[0] = op;
        p[1] = allow ? 1 : 0;
        std::memcpy(p.data() + kPathOffset, path.data(), path.size());
        c.send(kAccessRsp, SUB_PBS, p);
        break;
      }
      case kAuthEvt: {
        const bool need_user = !m.params.empty() && m.params[0] != 0;
        std::vector<uint8_t> p(49, 0);
        std::string pw = rq.pw;
        if (rq.password == 2) {
          p[48] = 1;
        } else if (rq.password < 0) {
          std::printf("auth user id %s: password?\n", need_user ? "asked" : "not asked");
          std::fflush(stdout);
          if (!std::getline(std::cin, pw)) pw.clear();
          if (pw.size() > 16) pw.resize(16);
        }
        p[0] = static_cast<uint8_t>(pw.size());
        std::memcpy(p.data() + 1, pw.data(), pw.size());
        std::printf("auth user id %s: answered\n", need_user ? "asked" : "not asked");
        c.send(kAuthRsp, SUB_PBS, p);
        break;
      }
      default: break;
    }
    std::fflush(stdout);
  }
  c.send(kDisable, SUB_PBS, {});
  return 0;
}

}  // namespace hvpctl_pbap
