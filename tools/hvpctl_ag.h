// hvpctl ag ...: the framework side of the audio gateway (sub-system AG), as
// the telephony code of the framework would be in pass-through mode.
//   ag listen [--ring NUMBER]   listens for a hands-free unit (channel 30) and
//                               a headset (channel 8); serves each that
//                               connects in turn, on its data channel. A hands-free unit gets the
//                               service level connection answered (+BRSF,
//                               +CIND, +CMER, +CHLD), reported to the daemon
//                               once it is up; a headset has its button
//                               (AT+CKPD) and volumes. With --ring: an incoming
//                               call with the caller's number rings every 4 s
//                               once the unit is ready, until it is answered
//                               (ATA, AT+CKPD) or refused (AT+CHUP); the
//                               indicators follow the call.
//   ag connect ADDR CHANNEL     asks the daemon for a connection to the unit
//                               (channel 30 or 31 hands-free, 8 or 9 headset),
//                               then serves it as above until it ends.
// Commands this telephony side does not know are answered ERROR.
// Lines on standard output: "listening", "connected ADDR channel N",
// "rx LINE" for each line from the unit (control bytes escaped), "slc",
// "ring", "call active", "call ended", "connect result N" (0 success, 3
// failure), "disconnected".
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace hvpctl_ag {

constexpr uint16_t kListenChannel = 30;    // the hands-free listener of the framework
constexpr uint16_t kHsListenChannel = 8;   // the headset listener
constexpr int kAgPortBase = 9007;
constexpr uint16_t kConnectReq = 0x1005, kConnectRsp = 0x1006, kConnectInd = 0x1007, kDisconnectInd = 0x100A, kListenReq = 0x100B, kConnectIndAck = 0x1012,
                   kNotifySlc = 0x1014, kDisconnectRsp = 0x1009;
// What this framework tells the unit: the features of the phone's telephony
// stack (three-way calling, echo cancelling, in-band ring off, voice tag,
// reject, enhanced status and control) and its indicators.
constexpr int kFeatures = 0x1E3;
constexpr const char* kCind =
    "(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-3)),(\"signal\",(0-6)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2)),(\"bearer\",(0-7))";
// Indicator numbers in kCind's order.
constexpr int kIndCall = 1, kIndCallSetup = 2;
// The unit's supported-features bit for three-way calling.
constexpr int kHfThreeWay = 0x02;
constexpr size_t kMaxLine = 512;

inline bool headset_channel(uint16_t ch) { return ch == 8 || ch == 9; }

// One connected unit as this telephony side sees it.
struct Unit {
  bool headset = false;
  int features = 0;          // the hands-free unit's AT+BRSF
  bool indicators = false;   // AT+CMER switched indicator reports on
  bool slc = false;          // the service level connection is up
  enum Call { kIdle, kRinging, kActive } call = kIdle;
};

inline std::string ciev(const Unit& u, int ind, int value) {
  return u.indicators ? "\r\n+CIEV: " + std::to_string(ind) + "," + std::to_string(value) + "\r\n" : "";
}

struct Options {
  std::string ring;
  bool connect = false;
  uint8_t addr[6] = {};
  uint16_t channel = 0;
};

inline bool parse(const std::vector<std::string>& args, Options* o) {
  if (args.size() == 4 && args[1] == "connect") {
    char* end = nullptr;
    const long ch = std::strtol(args[3].c_str(), &end, 10);
    if (args[3].empty() || *end != '\0' || !hvpif::parse_addr(args[2], o->addr) || ch < 0 || ch > 0xFFFF) return false;
    o->connect = true;
    o->channel = static_cast<uint16_t>(ch);
    return true;
  }
  if (args.size() < 2 || args[1] != "listen") return false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--ring" && i + 1 < args.size() && !args[i + 1].empty() && args[i + 1].size() <= 32 &&
        args[i + 1].find_first_not_of("0123456789+*#") == std::string::npos) {
      o->ring = args[++i];
    } else {
      return false;
    }
  }
  return true;
}

inline std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch >= 0x20 && ch < 0x7F) {
      out += static_cast<char>(ch);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", ch);
      out += b;
    }
  }
  return out;
}

inline bool send_all(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    const ssize_t w = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// The answer of this framework to one command line from the unit; `u`
// follows what the line changes (features, indicators, the SLC, the call).
inline std::string answer(const std::string& line, Unit* u) {
  auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
  const std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
  if (starts("AT+VGS=") || starts("AT+VGM=")) return ok;
  if (u->headset) {
    if (!starts("AT+CKPD=")) return error;
    // The headset's button answers a ringing call and ends an active one.
    u->call = u->call == Unit::kRinging ? Unit::kActive : Unit::kIdle;
    return ok;
  }
  if (starts("AT+BRSF=")) {
    u->features = std::atoi(line.c_str() + 8);
    return "\r\n+BRSF: " + std::to_string(kFeatures) + "\r\n" + ok;
  }
  if (line == "AT+CIND=?") return std::string("\r\n+CIND: ") + kCind + "\r\n" + ok;
  if (line == "AT+CIND?") {
    const int call = u->call == Unit::kActive ? 1 : 0, setup = u->call == Unit::kRinging ? 1 : 0;
    return "\r\n+CIND: " + std::to_string(call) + "," + std::to_string(setup) + ",1,5,0,5,0,0\r\n" + ok;
  }
  if (starts("AT+CMER=")) {
    // AT+CMER=3,0,0,1: the fourth value switches the reports on.
    const size_t last = line.rfind(',');
    u->indicators = last != std::string::npos && line.compare(last, std::string::npos, ",1") == 0;
    // Without three-way calling on the unit, the SLC is up here.
    if ((u->features & kHfThreeWay) == 0) u->slc = true;
    return ok;
  }
  if (line == "AT+CHLD=?") {
    u->slc = true;
    return "\r\n+CHLD: (0,1,2,3,4)\r\n" + ok;
  }
  if (line == "ATA") {
    if (u->call != Unit::kRinging) return error;
    u->call = Unit::kActive;
    return ok + ciev(*u, kIndCall, 1) + ciev(*u, kIndCallSetup, 0);
  }
  if (line == "AT+CHUP") {
    if (u->call == Unit::kIdle) return error;
    const bool was_active = u->call == Unit::kActive;
    u->call = Unit::kIdle;
    return ok + (was_active ? ciev(*u, kIndCall, 0) : ciev(*u, kIndCallSetup, 0));
  }
  if (line == "AT+COPS?") return "\r\n+COPS: 0\r\n" + ok;
  if (line == "AT+CLCC") {
    if (u->call == Unit::kIdle) return ok;
    return std::string("\r\n+CLCC: 1,1,") + (u->call == Unit::kActive ? "0" : "4") + ",0,0\r\n" + ok;
  }
  // Settings this side takes as they are.
  for (const char* p : {"AT+CHLD=", "AT+CLIP=", "AT+CCWA=", "AT+NREC=", "AT+CMEE=", "AT+BIA=", "AT+COPS=", "AT+VTS="})
    if (starts(p)) return ok;
  if (line == "AT+CNUM" || line == "AT+BTRH?") return ok;
  return error;
}

// Serves one unit on its data channel until the daemon reports the
// connection's end (0) or the daemon goes (1); `ring` rings the unit with
// that number once it is ready.
inline int serve(hvpif::Client* c, int dfd, const uint8_t peer[6], bool headset, const std::string& ring,
                 const volatile sig_atomic_t* stop) {
  Unit u;
  u.headset = headset;
  std::string line;
  bool ringing_started = false;
  auto next_ring = std::chrono::steady_clock::now();
  auto start_ring = [&] {
    if (ring.empty() || ringing_started) return;
    ringing_started = true;
    u.call = Unit::kRinging;
    send_all(dfd, ciev(u, kIndCallSetup, 1));
    next_ring = std::chrono::steady_clock::now();
  };
  // A headset needs no service level connection.
  if (headset) start_ring();
  while (!*stop) {
    pollfd pf[2] = {{c->fd(), POLLIN, 0}, {dfd, POLLIN, 0}};
    poll(pf, 2, 200);
    hvpif::Message m;
    int r;
    while ((r = c->recv(&m, 0)) > 0) {
      if (m.id == kDisconnectInd || m.id == kDisconnectRsp) {
        std::printf("disconnected\n");
        std::fflush(stdout);
        if (dfd >= 0) close(dfd);
        return 0;
      }
    }
    if (r < 0) {
      std::fprintf(stderr, "hvpctl: daemon closed the connection\n");
      if (dfd >= 0) close(dfd);
      return 1;
    }
    if (dfd >= 0 && (pf[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[512];
      const ssize_t n = read(dfd, buf, sizeof buf);
      if (n <= 0) {
        close(dfd);
        dfd = -1;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        const char ch = buf[i];
        if (ch == '\r' || ch == '\n') {
          if (line.empty()) continue;
          std::printf("rx %s\n", escaped(line).c_str());
          const bool was_slc = u.slc;
          const Unit::Call was_call = u.call;
          send_all(dfd, answer(line, &u));
          if (u.slc && !was_slc) {
            std::vector<uint8_t> a;
            for (int k = 5; k >= 0; --k) a.push_back(peer[k]);
            c->send(kNotifySlc, SUB_AG, a);
            std::printf("slc\n");
            start_ring();
          }
          if (u.call != was_call && u.call == Unit::kActive) std::printf("call active\n");
          if (u.call != was_call && u.call == Unit::kIdle) std::printf("call ended\n");
          std::fflush(stdout);
          line.clear();
        } else if (line.size() < kMaxLine) {
          line += ch;
        }
      }
    }
    if (u.call == Unit::kRinging && dfd >= 0 && std::chrono::steady_clock::now() >= next_ring) {
      send_all(dfd, headset ? std::string("\r\nRING\r\n") : "\r\nRING\r\n\r\n+CLIP: \"" + ring + "\",129\r\n");
      std::printf("ring\n");
      std::fflush(stdout);
      next_ring += std::chrono::seconds(4);
    }
  }
  if (dfd >= 0) close(dfd);
  return 0;
}

inline int run(const Options& o, int timeout_ms, const volatile sig_atomic_t* stop) {
  hvpif::Client c;
  if (!c.connect()) {
    std::fprintf(stderr, "hvpctl: %s\n", c.error().c_str());
    return 1;
  }
  if (c.attach(SUB_AG, timeout_ms) != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: the AG sub-system is not free\n");
    return 1;
  }
  std::string why;
  if (o.connect) {
    std::vector<uint8_t> q;
    for (int k = 5; k >= 0; --k) q.push_back(o.addr[k]);
    q.push_back(static_cast<uint8_t>(o.channel));
    q.push_back(static_cast<uint8_t>(o.channel >> 8));
    if (!c.send(kConnectReq, SUB_AG, q)) return 1;
    while (!*stop) {
      pollfd pf = {c.fd(), POLLIN, 0};
      poll(&pf, 1, 200);
      hvpif::Message m;
      int r;
      while ((r = c.recv(&m, 0)) > 0) {
        if (m.id == kConnectRsp && m.params.size() >= 2) {
          const int st = m.params[0] | (m.params[1] << 8);
          std::printf("connect result %d\n", st);
          std::fflush(stdout);
          if (st != 0) return 1;
          // The daemon listens for this side's data channel on the
          // connection's channel before it answers.
          const int dfd = hvpif::connect_data(hvpif::socket_name(kAgPortBase + o.channel), &why);
          if (dfd < 0) {
            std::fprintf(stderr, "hvpctl: cannot reach the data channel: %s\n", why.c_str());
            return 1;
          }
          return serve(&c, dfd, o.addr, headset_channel(o.channel), o.ring, stop);
        } else if (m.id == kDisconnectInd || m.id == kDisconnectRsp) {
          std::printf("disconnected\n");
          std::fflush(stdout);
          return 0;
        }
      }
      if (r < 0) {
        std::fprintf(stderr, "hvpctl: daemon closed the connection\n");
        return 1;
      }
    }
    return 0;
  }
  // One listener per service, hands-free first (the daemon fills its
  // listener slots in the order of the requests).
  struct Listener {
    uint16_t channel;
    int fd;
  } listeners[2] = {{kListenChannel, -1}, {kHsListenChannel, -1}};
  auto close_all = [&] {
    for (Listener& l : listeners)
      if (l.fd >= 0) close(l.fd);
  };
  for (Listener& l : listeners) {
    l.fd = hvpif::listen_data(hvpif::socket_name(kAgPortBase + l.channel), &why);
    if (l.fd < 0) {
      std::fprintf(stderr, "hvpctl: %s\n", why.c_str());
      close_all();
      return 1;
    }
    std::vector<uint8_t> p(6, 0);
    p.push_back(l.channel & 0xFF);
    p.push_back(l.channel >> 8);
    if (!c.send(kListenReq, SUB_AG, p)) {
      close_all();
      return 1;
    }
  }
  std::printf("listening\n");
  std::fflush(stdout);
  while (!*stop) {
    pollfd pf = {c.fd(), POLLIN, 0};
    poll(&pf, 1, 200);
    hvpif::Message m;
    int r;
    while ((r = c.recv(&m, 0)) > 0) {
      if (m.id == kConnectInd && m.params.size() >= 8) {
        uint8_t peer[6];
        for (int i = 0; i < 6; ++i) peer[i] = m.params[static_cast<size_t>(i)];
        const uint16_t ch = static_cast<uint16_t>(m.params[6] | (m.params[7] << 8));
        std::printf("connected %s channel %u\n", hvpif::format_addr(peer).c_str(), ch);
        std::fflush(stdout);
        std::vector<uint8_t> ack(peer, peer + 6);
        ack.push_back(static_cast<uint8_t>(ch));
        ack.push_back(static_cast<uint8_t>(ch >> 8));
        c.send(kConnectIndAck, SUB_AG, ack);
        const Listener* l = ch == kHsListenChannel ? &listeners[1] : &listeners[0];
        const int dfd = hvpif::accept_data(l->fd, timeout_ms, &why, [](const std::string&) {});
        if (dfd < 0) {
          std::fprintf(stderr, "hvpctl: %s\n", why.c_str());
          close_all();
          return 1;
        }
        // The daemon keeps both listeners: the next unit is served after this one.
        if (serve(&c, dfd, peer, ch == kHsListenChannel, o.ring, stop) != 0) {
          close_all();
          return 1;
        }
      }
    }
    if (r < 0) {
      std::fprintf(stderr, "hvpctl: daemon closed the connection\n");
      close_all();
      return 1;
    }
  }
  close_all();
  return 0;
}

}  // namespace hvpctl_ag
