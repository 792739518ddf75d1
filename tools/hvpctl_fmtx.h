// hvpctl fmtx on|off|tune MHZ|power N|best [N]|rds PS TEXT: the framework
// side of the FM transmitter (sub-system FMTX). Each command attaches,
// sends its request and prints the transmitter's answer:
//   enabled status S | power on status S | disabled status S |
//   freq MHZ status S | power level N status S |
//   best N status S, then "channel MHZ noise -DBM" per channel |
//   rds ps status S | rds text status S
// Exit status 0 when every answer has status 0, 1 otherwise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/common/hvpif_fmtx.h"

namespace hvpctl_fmtx {

struct Request {
  std::string what;  // on, off, tune, power, best, rds
  uint32_t value = 0;
  std::string ps, text;
};

// "88.1" or "88.10" MHz in 10 kHz units; false when it is not a frequency.
inline bool parse_mhz(const std::string& s, uint32_t* out) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !(v >= 60.0 && v <= 120.0)) return false;
  *out = static_cast<uint32_t>(v * 100.0 + 0.5);
  return true;
}

inline bool parse_uint(const std::string& s, uint32_t max, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (s.empty() || end == s.c_str() || *end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

inline bool parse(const std::vector<std::string>& a, Request* r) {
  if (a.size() < 2 || a[0] != "fmtx") return false;
  r->what = a[1];
  if ((r->what == "on" || r->what == "off") && a.size() == 2) return true;
  if (r->what == "tune" && a.size() == 3) return parse_mhz(a[2], &r->value);
  if (r->what == "power" && a.size() == 3) return parse_uint(a[2], 24, &r->value);
  if (r->what == "best" && a.size() <= 3) {
    r->value = 5;
    return a.size() == 2 || parse_uint(a[2], 40, &r->value);
  }
  if (r->what == "rds" && a.size() == 4 && a[2].size() <= 16 && a[3].size() <= 64) {
    r->ps = a[2];
    r->text = a[3];
    return true;
  }
  return false;
}

inline std::string mhz(uint32_t f) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%02u", f / 100, f % 100);
  return b;
}

class Session {
 public:
  explicit Session(int timeout_ms) : timeout_ms_(timeout_ms) {}
  bool open() {
    if (!c_.connect()) {
      std::fprintf(stderr, "hvpctl: %s\n", c_.error().c_str());
      return false;
    }
    if (c_.attach(SUB_FMTX, timeout_ms_) != HVPIF_REG_OK) {
      std::fprintf(stderr, "hvpctl: the FMTX sub-system is not there\n");
      return false;
    }
    return true;
  }
  // Sends and waits for the answer `evt` (and, for RDS, its module event).
  bool ask(uint16_t cmd, const std::vector<uint8_t>& p, uint16_t evt, int wait_ms, std::vector<uint8_t>* out,
           int rds_kind = -1) {
    if (!c_.send(cmd, SUB_FMTX, p)) return false;
    for (;;) {
      hvpif::Message m;
      const int got = c_.recv(&m, wait_ms);
      if (got < 0) {
        std::fprintf(stderr, "hvpctl: the daemon closed\n");
        return false;
      }
      if (got == 0) {
        std::fprintf(stderr, "hvpctl: no answer from the transmitter\n");
        return false;
      }
      if (m.id != evt) continue;
      if (rds_kind >= 0 && (m.params.size() < 2 || m.params[1] != rds_kind)) continue;
      *out = m.params;
      out->resize(HVPIF_FMTX_EVT_LEN, 0);
      return true;
    }
  }

 private:
  hvpif::Client c_;
  int timeout_ms_;
};

inline int run(const Request& r, int timeout_ms) {
  Session s(timeout_ms);
  if (!s.open()) return 1;
  std::vector<uint8_t> a;
  const int slow = timeout_ms > 60000 ? timeout_ms : 60000;  // enable and searches take seconds
  int status = 0;
  auto done = [&](const std::string& what) {
    std::printf("%s status %u\n", what.c_str(), a[0]);
    status |= a[0];
  };
  if (r.what == "on") {
    if (!s.ask(HVPIF_FMTX_ENABLE, {}, HVPIF_FMTX_ENABLE_EVT, slow, &a)) return 1;
    done("enabled");
    if (!s.ask(HVPIF_FMTX_TXPOWER, {1}, HVPIF_FMTX_POWER_EVT, slow, &a)) return 1;
    done(a[1] ? "power on" : "power off");
  } else if (r.what == "off") {
    if (!s.ask(HVPIF_FMTX_DISABLE, {}, HVPIF_FMTX_DISABLE_EVT, slow, &a)) return 1;
    done("disabled");
  } else if (r.what == "tune") {
    std::vector<uint8_t> p(4);
    std::memcpy(p.data(), &r.value, 4);
    if (!s.ask(HVPIF_FMTX_TXFREQ, p, HVPIF_FMTX_SET_FREQ_EVT, slow, &a)) return 1;
    uint16_t f;
    std::memcpy(&f, a.data() + 1, 2);
    done("freq " + mhz(f));
  } else if (r.what == "power") {
    std::vector<uint8_t> p(5, 0);
    std::memcpy(p.data() + 1, &r.value, 4);
    if (!s.ask(HVPIF_FMTX_CONFIG, p, HVPIF_FMTX_CFG_EVT, slow, &a)) return 1;
    done("power level " + std::to_string(r.value));
  } else if (r.what == "best") {
    const int search_ms = slow > 120000 ? slow : 120000;
    if (!s.ask(HVPIF_FMTX_SEARCH_BEST_CHANS, {static_cast<uint8_t>(r.value), 1}, HVPIF_FMTX_BCHNL_EVT, search_ms, &a))
      return 1;
    uint16_t n;
    std::memcpy(&n, a.data() + 1, 2);
    if (n > HVPIF_FMTX_MAX_CHNL) n = HVPIF_FMTX_MAX_CHNL;
    done("best " + std::to_string(n));
    for (uint16_t i = 0; i < n; ++i) {
      uint32_t f, rssi;
      std::memcpy(&f, a.data() + HVPIF_FMTX_BCHNL_FREQ_AT + 4 * i, 4);
      std::memcpy(&rssi, a.data() + HVPIF_FMTX_BCHNL_RSSI_AT + 4 * i, 4);
      std::printf("channel %s noise -%u\n", mhz(f).c_str(), rssi);
    }
  } else if (r.what == "rds") {
    std::vector<uint8_t> p{1, 0x01, 0x00, 0, static_cast<uint8_t>(r.ps.size())};  // PI 1, PTY 0
    p.insert(p.end(), r.ps.begin(), r.ps.end());
    if (!s.ask(HVPIF_FMTX_RDS_INIT, p, HVPIF_FMTX_RDS_EVT, slow, &a, 8)) return 1;
    done("rds ps");
    std::vector<uint8_t> rt(1 + 66, 0);  // type 0: the text record {64 bytes, length, type B}
    std::memcpy(rt.data() + 1, r.text.data(), r.text.size());
    rt[1 + 64] = static_cast<uint8_t>(r.text.size());
    if (!s.ask(HVPIF_FMTX_RDS_UPDATE, rt, HVPIF_FMTX_RDS_EVT, slow, &a, 9)) return 1;
    done("rds text");
  }
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}

}  // namespace hvpctl_fmtx
