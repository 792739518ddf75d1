// hvpctl sap: the framework side of the SIM access server (sub-system SAPS).
// Enables the server and prints its events: "enabled", "open ADDR",
// "close", "disabled". Lines on standard input are sent as the framework's
// messages: "card N" (card status 0..5), "status N" (SIM status 0..4),
// "disconnect N" (0 graceful, else immediate), "disable" (ends once the
// daemon reports the server off).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace hvpctl_sap {

constexpr uint16_t kEnable = 4457, kDisable = 4458, kDisconnect = 4459, kStatus = 4460, kCardStatus = 4461;
constexpr uint16_t kEnableEvt = 4590, kDisableEvt = 4591, kOpenEvt = 4592, kCloseEvt = 4593;

inline bool parse(const std::vector<std::string>& args) { return args.size() == 1; }

// One line of standard input as a SAPS message; false for a bad line.
inline bool line_msg(const std::string& line, uint16_t* id, std::vector<uint8_t>* p) {
  auto value = [&](size_t at, uint16_t* out) {
    char* end = nullptr;
    const long v = std::strtol(line.c_str() + at, &end, 0);
    if (end == line.c_str() + at || *end != '\0' || v < 0 || v > 0xFFFF) return false;
    *out = static_cast<uint16_t>(v);
    return true;
  };
  uint16_t v = 0;
  p->clear();
  if (line == "disable") {
    *id = kDisable;
    return true;
  }
  if (line.rfind("card ", 0) == 0 && value(5, &v)) {
    *id = kCardStatus;
  } else if (line.rfind("status ", 0) == 0 && value(7, &v)) {
    *id = kStatus;
  } else if (line.rfind("disconnect ", 0) == 0 && value(11, &v)) {
    *id = kDisconnect;
  } else {
    return false;
  }
  p->push_back(static_cast<uint8_t>(v));
  p->push_back(static_cast<uint8_t>(v >> 8));
  return true;
}

inline int run(int timeout_ms, const volatile sig_atomic_t* stop) {
  hvpif::Client c;
  if (!c.connect()) {
    std::fprintf(stderr, "hvpctl: %s\n", c.error().c_str());
    return 1;
  }
  if (c.attach(SUB_SAPS, timeout_ms) != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: the SAPS sub-system is not free\n");
    return 1;
  }
  if (!c.send(kEnable, SUB_SAPS, {})) return 1;
  std::string line;
  bool in_open = true;
  while (!*stop) {
    pollfd pf[2] = {{c.fd(), POLLIN, 0}, {in_open ? STDIN_FILENO : -1, POLLIN, 0}};
    poll(pf, 2, 200);
    hvpif::Message m;
    int r;
    while ((r = c.recv(&m, 0)) > 0) {
      if (m.id == kEnableEvt) {
        std::printf("enabled\n");
      } else if (m.id == kOpenEvt && m.params.size() >= 6) {
        std::printf("open %s\n", hvpif::format_addr(m.params.data()).c_str());
      } else if (m.id == kCloseEvt) {
        std::printf("close\n");
      } else if (m.id == kDisableEvt) {
        std::printf("disabled\n");
        std::fflush(stdout);
        return 0;
      }
      std::fflush(stdout);
    }
    if (r < 0) {
      std::fprintf(stderr, "hvpctl: the daemon closed\n");
      return 1;
    }
    if (in_open && (pf[1].revents & (POLLIN | POLLHUP)) != 0) {
      char b[256];
      const ssize_t n = read(STDIN_FILENO, b, sizeof(b));
      if (n <= 0) {
        in_open = false;
        continue;
      }
      for (ssize_t i = 0; i < n; i++) {
        if (b[i] != '\n') {
          if (line.size() < 64) line.push_back(b[i]);
          continue;
        }
        uint16_t id = 0;
        std::vector<uint8_t> p;
        if (line_msg(line, &id, &p)) {
          c.send(id, SUB_SAPS, p);
        } else {
          std::fprintf(stderr, "hvpctl: bad line\n");
        }
        line.clear();
      }
    }
  }
  return 0;
}

}  // namespace hvpctl_sap
