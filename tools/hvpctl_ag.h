// hvpctl ag ...: the framework side of the audio gateway (sub-system AG), as
// the telephony code of the framework would be in pass-through mode.
//   ag listen [--ring NUMBER]   listens for a hands-free unit; when one
//                               connects, takes its data channel and answers
//                               the service level connection (+BRSF, +CIND,
//                               +CMER, +CHLD), reports the SLC to the daemon,
//                               then answers OK to everything else. With
//                               --ring: rings with the caller's number every
//                               4 s once the SLC is up, until ATA or AT+CHUP.
//   ag connect ADDR CHANNEL     asks the daemon for a connection to the unit
//                               (channel 30 or 31 hands-free, 8 or 9 headset)
//                               and waits for it to end.
// Lines on standard output: "listening", "connected ADDR channel N",
// "rx LINE" for each line from the unit (control bytes escaped), "slc",
// "ring", "connect result N" (0 success, 3 failure), "disconnected".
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

constexpr uint16_t kListenChannel = 30;  // the hands-free listener of the framework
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
constexpr size_t kMaxLine = 512;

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

// The answer of this framework to one command line from the unit.
inline std::string answer(const std::string& line, bool* slc, bool* answered) {
  auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
  if (starts("AT+BRSF=")) return "\r\n+BRSF: " + std::to_string(kFeatures) + "\r\n\r\nOK\r\n";
  if (line == "AT+CIND=?") return std::string("\r\n+CIND: ") + kCind + "\r\n\r\nOK\r\n";
  if (line == "AT+CIND?") return "\r\n+CIND: 0,0,1,5,0,5,0,0\r\n\r\nOK\r\n";
  if (line == "AT+CHLD=?") {
    *slc = true;
    return "\r\n+CHLD: (0,1,2,3,4)\r\n\r\nOK\r\n";
  }
  if (line == "ATA" || line == "AT+CHUP") *answered = true;
  return "\r\nOK\r\n";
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
  std::string why;
  const int lfd = hvpif::listen_data(hvpif::socket_name(kAgPortBase + kListenChannel), &why);
  if (lfd < 0) {
    std::fprintf(stderr, "hvpctl: %s\n", why.c_str());
    return 1;
  }
  std::vector<uint8_t> p(6, 0);
  p.push_back(kListenChannel & 0xFF);
  p.push_back(kListenChannel >> 8);
  if (!c.send(kListenReq, SUB_AG, p)) return 1;
  std::printf("listening\n");
  std::fflush(stdout);

  int dfd = -1;
  uint8_t peer[6] = {};
  std::string line;
  bool slc = false, answered = false, in_call = false;
  auto next_ring = std::chrono::steady_clock::now();
  while (!*stop) {
    pollfd pf[2] = {{c.fd(), POLLIN, 0}, {dfd, POLLIN, 0}};
    poll(pf, 2, 200);
    hvpif::Message m;
    int r;
    while ((r = c.recv(&m, 0)) > 0) {
      if (m.id == kConnectInd && m.params.size() >= 8) {
        for (int i = 0; i < 6; ++i) peer[i] = m.params[static_cast<size_t>(i)];
        const uint16_t ch = static_cast<uint16_t>(m.params[6] | (m.params[7] << 8));
        std::printf("connected %s channel %u\n", hvpif::format_addr(peer).c_str(), ch);
        std::fflush(stdout);
        std::vector<uint8_t> ack(peer, peer + 6);
        ack.push_back(static_cast<uint8_t>(ch));
        ack.push_back(static_cast<uint8_t>(ch >> 8));
        c.send(kConnectIndAck, SUB_AG, ack);
        dfd = hvpif::accept_data(lfd, timeout_ms, &why, [](const std::string&) {});
        if (dfd < 0) std::fprintf(stderr, "hvpctl: %s\n", why.c_str());
      } else if (m.id == kDisconnectInd || m.id == kDisconnectRsp) {
        std::printf("disconnected\n");
        std::fflush(stdout);
        if (dfd >= 0) close(dfd);
        close(lfd);
        return 0;
      }
    }
    if (r < 0) {
      std::fprintf(stderr, "hvpctl: daemon closed the connection\n");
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
          const bool was_slc = slc;
          send_all(dfd, answer(line, &slc, &answered));
          if (slc && !was_slc) {
            std::vector<uint8_t> a;
            for (int k = 5; k >= 0; --k) a.push_back(peer[k]);
            c.send(kNotifySlc, SUB_AG, a);
            std::printf("slc\n");
            if (!o.ring.empty()) {
              in_call = true;
              next_ring = std::chrono::steady_clock::now();
            }
          }
          std::fflush(stdout);
          line.clear();
        } else if (line.size() < kMaxLine) {
          line += ch;
        }
      }
    }
    if (in_call && answered) {
      in_call = false;
    }
    if (in_call && dfd >= 0 && std::chrono::steady_clock::now() >= next_ring) {
      send_all(dfd, "\r\nRING\r\n\r\n+CLIP: \"" + o.ring + "\",129\r\n");
      std::printf("ring\n");
      std::fflush(stdout);
      next_ring += std::chrono::seconds(4);
    }
  }
  if (dfd >= 0) close(dfd);
  close(lfd);
  return 0;
}

}  // namespace hvpctl_ag
