// hvpctl fm on|off|tune MHZ|seek up|down|scan|volume N|mute on|off|rds on|off|af on|off|status:
// the framework side of the FM receiver (sub-system FM, one client). Sends
// the request, prints its result; after "rds on" and "af on" it goes on
// printing the station's items and alternate-frequency jumps as they arrive,
// until the timeout or a signal:
//   enabled status N | disabled status N | tune status N freq MHZ rssi N |
//   seek status N freq MHZ rssi N | station MHZ rssi N | scan status N |
//   volume status N value N | mute status N on|off | rds status N rds on|off af on|off |
//   ps "TEXT" | radiotext "TEXT" | pty N "NAME" | ptyn "TEXT" | af jump status N freq MHZ rssi N |
//   status rssi N stereo|mono
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace hvpctl_fm {

enum : uint16_t {
  kEnable = 4362, kDisable = 4363, kTune = 4364, kMute = 4365, kSearch = 4366, kRdsMode = 4368, kRdsUpdate = 4370,
  kAudioQuality = 4377, kAfJump = 4379, kVolume = 4380, kVolumeEvt = 4381, kSearchCmpl = 4382,
};
constexpr uint8_t kRdsBit = 0x10;
constexpr uint8_t kSeekRssi = 100;

struct Request {
  std::string op;  // on off tune seek scan volume mute rds af status
  uint32_t value = 0;
};

inline bool on_off(const std::string& s, uint32_t* v) {
  if (s == "on") return *v = 1, true;
  if (s == "off") return *v = 0, true;
  return false;
}

inline bool parse(const std::vector<std::string>& args, Request* r) {
  if (args.size() < 2 || args[0] != "fm") return false;
  r->op = args[1];
  const bool one = args.size() == 2, two = args.size() == 3;
  if (r->op == "on" || r->op == "off" || r->op == "scan" || r->op == "status") return one;
  if (!two) return false;
  const std::string& a = args[2];
  if (r->op == "tune") {
    char* end = nullptr;
    const double mhz = std::strtod(a.c_str(), &end);
    if (end == a.c_str() || *end != '\0' || !(mhz > 0 && mhz < 655)) return false;
    r->value = static_cast<uint32_t>(mhz * 100 + 0.5);
    return true;
  }
  if (r->op == "seek") {
    if (a != "up" && a != "down") return false;
    r->value = a == "up" ? 0x80 : 0x00;
    return true;
  }
  if (r->op == "volume") {
    char* end = nullptr;
    const long v = std::strtol(a.c_str(), &end, 10);
    if (end == a.c_str() || *end != '\0' || v < 0 || v > 0xFFFF) return false;
    r->value = static_cast<uint32_t>(v);
    return true;
  }
  if (r->op == "mute" || r->op == "rds" || r->op == "af") return on_off(a, &r->value);
  return false;
}

struct Reader {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  uint8_t u8() { return at < b.size() ? b[at++] : (at++, 0); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  // Printable text of at most n bytes, trailing blanks dropped.
  std::string text(size_t n) {
    std::string s;
    for (size_t i = 0; i < n && at < b.size(); ++i) {
      const auto c = static_cast<unsigned char>(b[at++]);
      if (c == 0) {
        at += n - i - 1;
        break;
      }
      s += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

inline std::string mhz(uint32_t f10k) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%02u", f10k / 100, f10k % 100);
  return b;
}

inline std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v) {
  std::vector<uint8_t> out;
  for (uint32_t x : v)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
  return out;
}

// Prints one message; true when it is the answer the request waits for.
inline bool show(const Request& rq, const hvpif::Message& m) {
  Reader r{m.params};
  switch (m.id) {
    case kEnable: std::printf("enabled status %u\n", r.u32()); return rq.op == "on";
    case kDisable: std::printf("disabled status %u\n", r.u32()); return rq.op == "off";
    case kTune: {
      const uint32_t st = r.u32(), rssi = r.u32(), f = r.u32();
      std::printf("tune status %u freq %s rssi %u\n", st, mhz(f).c_str(), rssi);
      return rq.op == "tune";
    }
    case kSearch: {
      const uint32_t rssi = r.u32(), f = r.u32();
      std::printf("station %s rssi %u\n", mhz(f).c_str(), rssi);
      return false;
    }
    case kSearchCmpl: {
      const uint32_t st = r.u32(), rssi = r.u32(), f = r.u32();
      if (rq.op == "scan")
        std::printf("scan status %u\n", st);
      else
        std::printf("seek status %u freq %s rssi %u\n", st, mhz(f).c_str(), rssi);
      return rq.op == "seek" || rq.op == "scan";
    }
    case kVolumeEvt: {
      const uint32_t st = r.u32(), v = r.u32();
      std::printf("volume status %u value %u\n", st, v);
      return rq.op == "volume";
    }
    case kMute: {
      const uint32_t st = r.u32();
      std::printf("mute status %u %s\n", st, r.u8() ? "on" : "off");
      return rq.op == "mute";
    }
    case kRdsMode: {
      const uint32_t st = r.u32();
      const uint8_t rds = r.u8(), af = r.u8();
      std::printf("rds status %u rds %s af %s\n", st, rds ? "on" : "off", af ? "on" : "off");
      return (rq.op == "rds" || rq.op == "af") && rq.value == 0;
    }
    case kRdsUpdate: {
      r.u32();
      const uint32_t type = r.u32(), value = r.u32();
      const std::string t = r.text(65);
      switch (type) {
        case 7: std::printf("ps \"%s\"\n", t.c_str()); break;
        case 9: std::printf("radiotext \"%s\"\n", t.c_str()); break;
        case 2: std::printf("pty %u \"%s\"\n", value, t.c_str()); break;
        case 8: std::printf("ptyn \"%s\"\n", t.c_str()); break;
        default: break;
      }
      return false;
    }
    case kAfJump: {
      const uint32_t st = r.u32(), f = r.u32(), rssi = r.u32();
      std::printf("af jump status %u freq %s rssi %u\n", st, mhz(f).c_str(), rssi);
      return false;
    }
    case kAudioQuality: {
      r.u32();
      const uint32_t rssi = r.u32(), ind = r.u32();
      std::printf("status rssi %u %s\n", rssi, (ind & 1) ? "stereo" : "mono");
      return rq.op == "status";
    }
    default: return false;
  }
}

inline int run(const Request& rq, int timeout_ms, const volatile sig_atomic_t* stop) {
  hvpif::Client c;
  if (!c.connect()) {
    std::fprintf(stderr, "hvpctl: %s\n", c.error().c_str());
    return 1;
  }
  if (c.attach(SUB_FM, timeout_ms) != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: the FM sub-system is not free\n");
    return 1;
  }
  bool sent = false;
  if (rq.op == "on") sent = c.send(kEnable, SUB_FM, std::vector<uint8_t>{kRdsBit});
  if (rq.op == "off") sent = c.send(kDisable, SUB_FM, {});
  if (rq.op == "tune") sent = c.send(kTune, SUB_FM, std::vector<uint8_t>{uint8_t(rq.value), uint8_t(rq.value >> 8)});
  if (rq.op == "seek") sent = c.send(kSearch, SUB_FM, u32s({rq.value, kSeekRssi, 0, 0}));
  if (rq.op == "scan") sent = c.send(kSearch, SUB_FM, u32s({0x81, kSeekRssi, 0, 0}));
  if (rq.op == "volume") sent = c.send(kVolume, SUB_FM, std::vector<uint8_t>{uint8_t(rq.value), uint8_t(rq.value >> 8)});
  if (rq.op == "mute") sent = c.send(kMute, SUB_FM, std::vector<uint8_t>{uint8_t(rq.value)});
  if (rq.op == "rds") sent = c.send(kRdsMode, SUB_FM, std::vector<uint8_t>{uint8_t(rq.value), 0});
  if (rq.op == "af") sent = c.send(kRdsMode, SUB_FM, std::vector<uint8_t>{1, uint8_t(rq.value)});
  if (rq.op == "status") sent = c.send(kAudioQuality, SUB_FM, std::vector<uint8_t>{1});
  if (!sent) return 1;
  // "rds on" and "af on" go on listening; the others end with their answer.
  const bool listen = (rq.op == "rds" || rq.op == "af") && rq.value == 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int rc = listen ? 0 : 1;
  while (!*stop && std::chrono::steady_clock::now() < until) {
    hvpif::Message m;
    const int got = c.recv(&m, 200);
    if (got < 0) {
      std::fprintf(stderr, "hvpctl: the daemon closed\n");
      return 1;
    }
    if (got == 0) continue;
    const bool done = show(rq, m);
    std::fflush(stdout);
    if (done && !listen) {
      rc = 0;
      break;
    }
  }
  if (rq.op == "status") c.send(kAudioQuality, SUB_FM, std::vector<uint8_t>{0});
  if (rc != 0) std::fprintf(stderr, "hvpctl: no answer from the FM receiver\n");
  return rc;
}

}  // namespace hvpctl_fm
