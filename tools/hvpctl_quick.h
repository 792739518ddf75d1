// hvpctl quick: the framework side of quick transfer (sub-system ZORBE).
//   quick on               switches it on and prints every message until it
//                          finishes; lines "send FILE" and "off" on standard
//                          input are sent as the framework's requests
//   quick find             switches it on, prints the peer it finds ("peer
//                          ADDR NAME", or "no peer"), then off
//   quick send ADDR FILE   switches it on, sends FILE once connected to ADDR,
//                          then off; exit 0 only when the object was sent
//   quick off              switches it off
// Messages print as: "search started", "connected ADDR NAME", "sending
// DONE/SIZE", "receiving DONE/SIZE", "sent STATUS", "received PATH", "moved
// tx|rx MODE", "finished".
#pragma once

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace hvpctl_quick {

constexpr uint16_t kEnable = 0x11AD, kDisable = 0x11AE, kSend = 0x11AF;
constexpr uint16_t kSearchStarted = 0x1221, kConnected = 0x1222, kFinished = 0x1223, kStatus = 0x1224;

struct Request {
  std::string what;  // on, find, send, off
  std::string addr;
  std::string file;
};

inline bool parse(const std::vector<std::string>& args, Request* r) {
  if (args.size() < 2) return false;
  r->what = args[1];
  if ((r->what == "on" || r->what == "find" || r->what == "off") && args.size() == 2) return true;
  if (r->what == "send" && args.size() == 4) {
    uint8_t a[6];
    if (!hvpif::parse_addr(args[2], a)) return false;
    r->addr = args[2];
    r->file = args[3];
    return true;
  }
  return false;
}

inline std::string text_of(const std::vector<uint8_t>& p, size_t at, size_t max) {
  std::string s;
  for (size_t i = at; i < p.size() && i < at + max && p[i] != 0; ++i) {
    const char ch = static_cast<char>(p[i]);
    s.push_back(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? '?' : ch);
  }
  return s;
}

inline uint32_t u32le(const std::vector<uint8_t>& p, size_t at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}

// Prints one message; the kind and status of a status record through the pointers (-1 none).
inline void print(const hvpif::Message& m, int* kind, int* status) {
  *kind = -1;
  *status = -1;
  if (m.id == kSearchStarted) {
    std::printf("search started\n");
  } else if (m.id == kConnected && m.params.size() >= 254) {
    std::printf("connected %s %s\n", hvpif::format_addr(m.params.data()).c_str(), text_of(m.params, 6, 248).c_str());
  } else if (m.id == kFinished) {
    std::printf("finished\n");
  } else if (m.id == kStatus && m.params.size() >= 11) {
    const auto& p = m.params;
    *kind = p[8];
    *status = p[9];
    switch (p[8]) {
      case 0: std::printf("sending %u/%u\n", u32le(p, 0), u32le(p, 4)); break;
      case 1: std::printf("receiving %u/%u\n", u32le(p, 0), u32le(p, 4)); break;
      case 2: std::printf("sent %d\n", p[9]); break;
      case 3: std::printf("received %s\n", text_of(p, 10, 256).c_str()); break;
      case 4: std::printf("moved tx %d\n", p[9]); break;
      case 5: std::printf("moved rx %d\n", p[9]); break;
      default: std::printf("status kind %d\n", p[8]); break;
    }
  } else {
    std::printf("message 0x%04x (%zu bytes)\n", m.id, m.params.size());
  }
  std::fflush(stdout);
}

inline bool send_path(hvpif::Client* c, const std::string& path) {
  std::vector<uint8_t> p(path.begin(), path.end());
  p.push_back(0);
  return c->send(kSend, SUB_ZORBE, p);
}

inline int run(const Request& r, int timeout_ms, const volatile sig_atomic_t* stop) {
  hvpif::Client c;
  if (!c.connect()) {
    std::fprintf(stderr, "hvpctl: %s\n", c.error().c_str());
    return 1;
  }
  if (c.attach(SUB_ZORBE, timeout_ms) != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: the ZORBE sub-system is not free\n");
    return 1;
  }
  if (r.what == "off") {
    if (!c.send(kDisable, SUB_ZORBE, {})) return 1;
  } else if (!c.send(kEnable, SUB_ZORBE, {})) {
    return 1;
  }
  bool in_open = r.what == "on";
  bool asked_off = r.what == "off";
  bool peer_found = false;
  int result = 1;
  std::string line;
  while (!*stop) {
    pollfd pf[2] = {{c.fd(), POLLIN, 0}, {in_open ? STDIN_FILENO : -1, POLLIN, 0}};
    poll(pf, 2, 200);
    hvpif::Message m;
    int rc;
    while ((rc = c.recv(&m, 0)) > 0) {
      int kind, status;
      print(m, &kind, &status);
      if (m.id == kFinished) {
        if (r.what == "find" && !peer_found) std::printf("no peer\n");
        if (r.what == "on" || r.what == "off") result = 0;
        return result;
      }
      if (m.id == kConnected && m.params.size() >= 254) {
        peer_found = true;
        const std::string a = hvpif::format_addr(m.params.data());
        if (r.what == "find") {
          std::printf("peer %s %s\n", a.c_str(), text_of(m.params, 6, 248).c_str());
          asked_off = true;
          c.send(kDisable, SUB_ZORBE, {});
          result = 0;
        } else if (r.what == "send") {
          if (strcasecmp(a.c_str(), r.addr.c_str()) != 0) {
            std::fprintf(stderr, "hvpctl: connected to another peer\n");
            asked_off = true;
            c.send(kDisable, SUB_ZORBE, {});
          } else {
            send_path(&c, r.file);
          }
        }
      }
      if (r.what == "send" && kind == 2 && !asked_off) {
        result = status == 0 ? 0 : 1;
        asked_off = true;
        c.send(kDisable, SUB_ZORBE, {});
      }
    }
    if (rc < 0) {
      std::fprintf(stderr, "hvpctl: the daemon closed\n");
      return 1;
    }
    if (in_open && (pf[1].revents & (POLLIN | POLLHUP)) != 0) {
      char b[512];
      const ssize_t n = read(STDIN_FILENO, b, sizeof(b));
      if (n <= 0) {
        in_open = false;
        continue;
      }
      for (ssize_t i = 0; i < n; i++) {
        if (b[i] != '\n') {
          if (line.size() < 300) line.push_back(b[i]);
          continue;
        }
        if (line == "off") {
          c.send(kDisable, SUB_ZORBE, {});
        } else if (line.rfind("send ", 0) == 0 && line.size() > 5) {
          send_path(&c, line.substr(5));
        } else {
          std::fprintf(stderr, "hvpctl: bad line\n");
        }
        line.clear();
      }
    }
  }
  return result;
}

}  // namespace hvpctl_quick
