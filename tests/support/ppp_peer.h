// A small PPP peer for tests: HDLC-like framing with its FCS, and just
// enough LCP and IPCP to bring a link up (every LCP option accepted, one
// IP address each way, a Configure-Nak that hands the other side its
// address). Runs over any pair of descriptors; every wait is bounded.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace hvp::test::ppp {

inline uint16_t Fcs(const uint8_t* p, size_t n) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    fcs ^= p[i];
    for (int b = 0; b < 8; ++b) fcs = static_cast<uint16_t>((fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1);
  }
  return fcs;
}

// One frame: address, control, protocol, information, FCS; escaped.
inline std::vector<uint8_t> Frame(uint16_t proto, const std::vector<uint8_t>& info) {
  std::vector<uint8_t> raw = {0xFF, 0x03, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
  raw.insert(raw.end(), info.begin(), info.end());
  const uint16_t fcs = static_cast<uint16_t>(~Fcs(raw.data(), raw.size()));
  raw.push_back(static_cast<uint8_t>(fcs));
  raw.push_back(static_cast<uint8_t>(fcs >> 8));
  std::vector<uint8_t> out = {0x7E};
  for (uint8_t b : raw) {
    if (b == 0x7E || b == 0x7D || b < 0x20) {
      out.push_back(0x7D);
      out.push_back(static_cast<uint8_t>(b ^ 0x20));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0x7E);
  return out;
}

// Collects frames from a byte stream; frames with a bad FCS are dropped.
class Deframer {
 public:
  // Feeds bytes; whole frames (without FCS) are appended to `out`.
  void Feed(const uint8_t* p, size_t n, std::vector<std::vector<uint8_t>>* out) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = p[i];
      if (b == 0x7E) {
        if (cur_.size() >= 6 && Fcs(cur_.data(), cur_.size()) == 0xF0B8) {
          cur_.resize(cur_.size() - 2);
          out->push_back(cur_);
        }
        cur_.clear();
        esc_ = false;
      } else if (b == 0x7D) {
        esc_ = true;
      } else if (cur_.size() < 4096) {
        cur_.push_back(esc_ ? static_cast<uint8_t>(b ^ 0x20) : b);
        esc_ = false;
      }
    }
  }

 private:
  std::vector<uint8_t> cur_;
  bool esc_ = false;
};

inline std::string Ip(const uint8_t* a) {
  char s[20];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return s;
}
inline bool ParseIp(const std::string& t, uint8_t out[4]) {
  unsigned a, b, c, d;
  if (std::sscanf(t.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return false;
  out[0] = static_cast<uint8_t>(a), out[1] = static_cast<uint8_t>(b), out[2] = static_cast<uint8_t>(c),
  out[3] = static_cast<uint8_t>(d);
  return true;
}

// The link: LCP, then IPCP. `local` is this side's address (0.0.0.0: ask the
// other side); with `peer` set, a peer asking for another address is told it.
class Peer {
 public:
  Peer(int in, int out, const uint8_t local[4], const uint8_t* peer) : in_(in), out_(out) {
    std::memcpy(local_, local, 4);
    if (peer != nullptr) {
      std::memcpy(peer_, peer, 4);
      assign_ = true;
    }
  }
  // Runs until IPCP is up both ways (true) or `limit` passes or the input ends.
  bool Up(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto next_req = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (lcp_mine_ && lcp_theirs_ && ipcp_mine_ && ipcp_theirs_) return true;
      if (std::chrono::steady_clock::now() >= next_req) {
        SendRequests();
        next_req = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
      }
      if (!Pump(200)) return false;
    }
    return false;
  }
  // Answers echo and terminate requests until the input ends or `limit` passes.
  void Serve(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !terminated_ && Pump(200)) {
    }
  }
  const uint8_t* local() const { return local_; }
  const uint8_t* peer() const { return peer_; }
  bool terminated() const { return terminated_; }

 private:
  void Send(uint16_t proto, uint8_t code, uint8_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> info = {code, id, static_cast<uint8_t>((data.size() + 4) >> 8),
                                 static_cast<uint8_t>(data.size() + 4)};
    info.insert(info.end(), data.begin(), data.end());
    const std::vector<uint8_t> f = Frame(proto, info);
    size_t at = 0;
    while (at < f.size()) {
      const ssize_t w = write(out_, f.data() + at, f.size() - at);
      if (w <= 0) return;
      at += static_cast<size_t>(w);
    }
  }
  void SendRequests() {
    if (!lcp_mine_) Send(0xC021, 1, ++id_, {0x05, 0x06, 0x11, 0x22, 0x33, static_cast<uint8_t>(local_[3] + 1)});
    if (lcp_mine_ && lcp_theirs_ && !ipcp_mine_) Send(0x8021, 1, ++id_, {0x03, 0x06, local_[0], local_[1], local_[2], local_[3]});
  }
  // One read; false when the input ended.
  bool Pump(int ms) {
    pollfd p = {in_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    uint8_t buf[2048];
    const ssize_t n = read(in_, buf, sizeof buf);
    if (n <= 0) return false;
    std::vector<std::vector<uint8_t>> frames;
    d_.Feed(buf, static_cast<size_t>(n), &frames);
    for (const auto& f : frames) Handle(f);
    return true;
  }
  void Handle(const std::vector<uint8_t>& f) {
    // Address and control may be left out; a one-byte protocol is not used here.
    size_t at = (f.size() >= 2 && f[0] == 0xFF && f[1] == 0x03) ? 2 : 0;
    if (f.size() < at + 6) return;
    const uint16_t proto = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
    const uint8_t code = f[at + 2], id = f[at + 3];
    const size_t len = static_cast<size_t>(f[at + 4] << 8 | f[at + 5]);
    if (len < 4 || f.size() < at + 2 + len) return;
    const std::vector<uint8_t> data(f.begin() + static_cast<long>(at + 6), f.begin() + static_cast<long>(at + 2 + len));
    if (proto == 0xC021) {
      if (code == 1) {
        Send(0xC021, 2, id, data);  // every option is fine
        lcp_theirs_ = true;
      } else if (code == 2) {
        lcp_mine_ = true;
      } else if (code == 5) {
        Send(0xC021, 6, id, data);
        terminated_ = true;
      } else if (code == 9 && data.size() >= 4) {
        std::vector<uint8_t> r = data;
        r[0] = 0x11, r[1] = 0x22, r[2] = 0x33, r[3] = static_cast<uint8_t>(local_[3] + 1);
        Send(0xC021, 10, id, r);
      }
    } else if (proto == 0x8021) {
      if (code == 1) {
        uint8_t want[4] = {};
        for (size_t i = 0; i + 2 <= data.size() && data[i + 1] >= 2; i += data[i + 1]) {
          if (data[i] == 3 && data[i + 1] == 6 && i + 6 <= data.size()) std::memcpy(want, &data[i + 2], 4);
        }
        if (assign_ && std::memcmp(want, peer_, 4) != 0) {
          Send(0x8021, 3, id, {0x03, 0x06, peer_[0], peer_[1], peer_[2], peer_[3]});
        } else {
          std::memcpy(peer_, want, 4);
          Send(0x8021, 2, id, data);
          ipcp_theirs_ = true;
        }
      } else if (code == 2) {
        ipcp_mine_ = true;
      } else if (code == 3 && data.size() >= 6 && data[0] == 3) {
        std::memcpy(local_, &data[2], 4);  // the address we are given
        Send(0x8021, 1, ++id_, {0x03, 0x06, local_[0], local_[1], local_[2], local_[3]});
      }
    }
  }

  int in_, out_;
  uint8_t local_[4] = {};
  uint8_t peer_[4] = {};
  bool assign_ = false;
  uint8_t id_ = 0;
  bool lcp_mine_ = false, lcp_theirs_ = false, ipcp_mine_ = false, ipcp_theirs_ = false, terminated_ = false;
  Deframer d_;
};

}  // namespace hvp::test::ppp
