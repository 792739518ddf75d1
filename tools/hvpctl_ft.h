// hvpctl ftp serve [ROOT] [--yes|--no] [--password PW]: the framework side
// of the file transfer server (sub-system FTPS). Sets the served folder when
// given, enables the server, answers each access request (--yes allows,
// --no refuses, else a "y" or "n" line on standard input) and each
// authentication challenge (with --password, else a line on standard
// input), and prints every operation and its result:
//   enabled | open ADDR | access OP PATH size N: allowed|refused |
//   progress SIZE BYTES | put|get|delete PATH status N | auth ... | close | disabled
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "platform/properties.h"
#include "platform/root.h"

namespace hvpctl_ft {

constexpr uint16_t kEnable = 4419, kDisable = 4420, kAuthRsp = 4422, kAccessRsp = 4423;
constexpr uint16_t kEnableEvt = 4554, kDisableEvt = 4555, kOpenEvt = 4556, kCloseEvt = 4557, kAuthEvt = 4558,
                   kAccessEvt = 4559, kProgressEvt = 4560, kPutEvt = 4561, kGetEvt = 4562, kDelEvt = 4563;
constexpr uint16_t kPathOffset = 44;

struct Request {
  std::string root;
  int answer = -1;  // 1 allow, 0 refuse, -1 ask
  bool has_password = false;
  std::string password;
};

inline bool parse(const std::vector<std::string>& args, Request* r) {
  if (args.size() < 2 || args[0] != "ftp" || args[1] != "serve") return false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--yes") {
      r->answer = 1;
    } else if (args[i] == "--no") {
      r->answer = 0;
    } else if (args[i] == "--password" && i + 1 < args.size()) {
      r->has_password = true;
      r->password = args[++i];
      if (r->password.size() > 16) return false;
    } else if (!args[i].empty() && args[i][0] != '-' && r->root.empty()) {
      r->root = args[i];
    } else {
      return false;
    }
  }
  return true;
}

inline const char* oper_name(uint8_t op) {
  static constexpr const char* kNames[] = {"list", "put", "get", "delete-file", "delete-folder",
                                           "chdir", "mkdir", "copy", "move", "perms"};
  return op < 10 ? kNames[op] : "unknown";
}

// The daemon's message, read within its length (zeros past the end).
struct Reader {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  uint8_t u8() { return at < b.size() ? b[at++] : (at++, 0); }
  uint32_t u32le() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  void skip(size_t n) { at += n; }
  // A text at most n bytes long from here.
  std::string text(size_t n) {
    if (at >= b.size()) return "";
    const size_t k = n < b.size() - at ? n : b.size() - at;
    const char* p = reinterpret_cast<const char*>(b.data() + at);
    at += k;
    return std::string(p, strnlen(p, k));
  }
};

inline bool ask(const char* what) {
  std::printf("%s [y/n]?\n", what);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  return line == "y" || line == "yes";
}

inline int serve(const Request& rq, int timeout_ms, const volatile sig_atomic_t* stop) {
  struct stat st{};
  if (!rq.root.empty() && (stat(hvp::root_path(rq.root).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    std::fprintf(stderr, "hvpctl: %s is not a folder\n", rq.root.c_str());
    return 1;
  }
  hvpif::Client c;
  if (!c.connect()) {
    std::fprintf(stderr, "hvpctl: %s\n", c.error().c_str());
    return 1;
  }
  if (c.attach(SUB_FTPS, timeout_ms) != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: the FTPS sub-system is not free\n");
    return 1;
  }
  // Set only once the server is ours: a refused serve leaves a running one's folder alone.
  if (!rq.root.empty() && property_set("service.qlmr.bt.FTS_ROOT_FOLDER", rq.root.c_str()) != 0) {
    std::fprintf(stderr, "hvpctl: cannot set the served folder\n");
    return 1;
  }
  if (!c.send(kEnable, SUB_FTPS, {})) return 1;
  while (!*stop) {
    hvpif::Message m;
    const int got = c.recv(&m, 200);
    if (got < 0) {
      std::fprintf(stderr, "hvpctl: the daemon closed\n");
      return 1;
    }
    if (got == 0) continue;
    Reader r{m.params};
    switch (m.id) {
      case kEnableEvt: std::printf("enabled\n"); break;
      case kOpenEvt:
        if (m.params.size() >= 6) std::printf("open %s\n", hvpif::format_addr(m.params.data()).c_str());
        break;
      case kCloseEvt: std::printf("close\n"); break;
      case kAccessEvt: {
        const uint8_t op = r.u8();
        r.skip(1);
        const uint32_t size = r.u32le();
        r.skip(kPathOffset - 6);
        const std::string path = r.text(294);
        char what[400];
        std::snprintf(what, sizeof what, "access %s %s size %u", oper_name(op), path.c_str(), size);
        bool allow = rq.answer == 1;
        if (rq.answer < 0) allow = ask(what);
        std::printf("%s: %s\n", what, allow ? "allowed" : "refused");
        std::vector<uint8_t> p(kPathOffset + path.size() + 1, 0);
        p[0] = op;
        p[1] = allow ? 1 : 0;
        std::memcpy(p.data() + kPathOffset, path.c_str(), path.size() + 1);
        c.send(kAccessRsp, SUB_FTPS, p);
        break;
      }
      case kAuthEvt: {
        const uint8_t need_user = r.u8();
        const uint8_t n = r.u8();
        const std::string realm = r.text(n);
        std::string pw = rq.password;
        if (!rq.has_password) {
          std::printf("auth realm [%s] user id %s: password?\n", realm.c_str(), need_user ? "asked" : "not asked");
          std::fflush(stdout);
          if (!std::getline(std::cin, pw)) pw.clear();
          if (pw.size() > 16) pw.resize(16);
        }
        std::printf("auth realm [%s]: answered\n", realm.c_str());
        std::vector<uint8_t> p(48, 0);
        p[0] = static_cast<uint8_t>(pw.size());
        std::memcpy(p.data() + 1, pw.data(), pw.size());
        c.send(kAuthRsp, SUB_FTPS, p);
        break;
      }
      case kProgressEvt: {
        const uint32_t size = r.u32le();
        const uint32_t bytes = r.u32le();
        std::printf("progress %u %u\n", size, bytes);
        break;
      }
      case kPutEvt:
      case kGetEvt:
      case kDelEvt: {
        const std::string path = r.text(550);
        const uint8_t st = m.params.size() > 550 ? m.params[550] : 1;
        std::printf("%s %s status %u\n", m.id == kPutEvt ? "put" : m.id == kGetEvt ? "get" : "delete", path.c_str(), st);
        break;
      }
      case kDisableEvt:
        std::printf("disabled\n");
        std::fflush(stdout);
        return 0;
      default: break;
    }
    std::fflush(stdout);
  }
  c.send(kDisable, SUB_FTPS, {});
  return 0;
}

}  // namespace hvpctl_ft
