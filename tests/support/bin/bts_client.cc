// A framework application's RFCOMM socket over the daemon's socket bridge,
// for the two-daemon tests: it moves a known pattern both ways at once and
// checks every byte of what the other side sent.
//   bts_client listen CHANNEL BYTES         a server socket; one connection
//   bts_client connect ADDR CHANNEL BYTES   a client socket
//   bts_client stall CHANNEL                a server socket that answers the
//                                           connection, then never accepts
//                                           the daemon's data connection
//   bts_client serve CHANNEL ROUNDS         a server socket taking ROUNDS
//                                           short connections, one after the
//                                           other, checking each one's payload
//   bts_client burst ADDR CHANNEL ROUNDS    ROUNDS short client connections:
//                                           connect, write, close at once
// serve/burst lines: "round N bad got=.. want=..", "served N bad N",
// "burst done N".
// Lines on standard error: "listening on channel N", "connected",
// "sent N", "received N", "bad byte at N", "done sent=N received=N",
// "disconnected", "failed: ...".
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "platform/local_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

enum : uint16_t {
  kBindReq = 4470, kBindRsp = 4471, kListenReq = 4472, kListenRsp = 4473, kConInd = 4475, kConIndAck = 4476,
  kConReq = 4477, kConRsp = 4478, kClose = 4479, kDiscInd = 4481, kDiscIndAck = 4482, kLstNotifyDsock = 4483,
};
constexpr int32_t kListenSock = 1, kDataSock = 2;
constexpr int kWaitMs = 120000;

volatile sig_atomic_t g_stop = 0;

void put32(std::vector<uint8_t>* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::string port_name(int port) { return "qlmr.bt.hvpif." + std::to_string(port); }
int fail(const std::string& why) {
  std::fprintf(stderr, "failed: %s\n", why.c_str());
  return 1;
}
// The byte at offset i of the pattern a side sends.
uint8_t pattern(size_t i, uint8_t seed) { return static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xFF); }

// One message of that id; others go to `other`. 1, 0 on time-out, -1 closed.
template <typename F>
int wait_for(hvpif::Client* c, uint16_t id, int ms, hvpif::Message* out, F&& other) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop && Clock::now() < end) {
    const int r = c->recv(out, 200);
    if (r < 0) return -1;
    if (r == 0) continue;
    if (out->id == id) return 1;
    other(*out);
  }
  return 0;
}
int wait_for(hvpif::Client* c, uint16_t id, int ms, hvpif::Message* out) {
  return wait_for(c, id, ms, out, [](const hvpif::Message&) {});
}

// Sends `total` bytes of our pattern and checks `total` of the other's,
// both at once, without blocking on either.
bool exchange(int dfd, size_t total, uint8_t mine, uint8_t theirs) {
  size_t sent = 0, got = 0;
  bool bad = false;
  size_t next_report = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!g_stop && (sent < total || got < total) && Clock::now() < end) {
    pollfd p{dfd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (p.revents & POLLIN) {
      uint8_t buf[4096];
      const ssize_t n = recv(dfd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;
      for (ssize_t i = 0; i < n && !bad; ++i) {
        if (buf[i] != pattern(got + static_cast<size_t>(i), theirs)) {
          std::fprintf(stderr, "bad byte at %zu\n", got + static_cast<size_t>(i));
          bad = true;
        }
      }
      if (n > 0) got += static_cast<size_t>(n);
      if (got >= next_report) {
        std::fprintf(stderr, "received %zu\n", got);
        next_report = got + total / 4;
      }
    }
    if ((p.revents & POLLOUT) && sent < total) {
      uint8_t buf[1500];
      const size_t n = std::min(sizeof buf, total - sent);
      for (size_t i = 0; i < n; ++i) buf[i] = pattern(sent + i, mine);
      const ssize_t w = send(dfd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
  }
  std::fprintf(stderr, "done sent=%zu received=%zu%s\n", sent, got, bad ? " bad" : "");
  return !bad && sent == total && got == total;
}

int attach(hvpif::Client* c) {
  if (!c->connect()) return fail(std::string("cannot reach the daemon: ") + std::strerror(errno));
  if (c->attach(SUB_BTS, 10000) != HVPIF_REG_OK) return fail("registration refused");
  return 0;
}

int run_listen(int channel, size_t total, bool stall) {
  hvpif::Client c;
  if (const int r = attach(&c); r != 0) return r;
  std::vector<uint8_t> p;
  put32(&p, static_cast<uint32_t>(channel));
  put32(&p, kListenSock);
  hvpif::Message m;
  if (!c.send(kBindReq, SUB_BTS, p) || wait_for(&c, kBindRsp, 10000, &m) != 1 || m.params.size() < 12)
    return fail("no answer to the bind");
  hvpif::Reader rd(m.params);
  if (rd.u32() != 0) return fail("bind refused");
  const int port = static_cast<int>(rd.u32());
  // Stalling: a queue of none, filled by a connection of our own, so the
  // daemon's connect finds no room and nobody ever accepts.
  const int lfd = hvp_socket_local_server(port_name(port).c_str(), stall ? 0 : 1);
  if (lfd < 0) return fail("cannot listen on the data port");
  const int filler = stall ? hvp_socket_local_client(port_name(port).c_str()) : -1;
  p.clear();
  for (uint32_t v : {static_cast<uint32_t>(channel), 0u, 0u, 0u, static_cast<uint32_t>(kListenSock),
                     static_cast<uint32_t>(port)})
    put32(&p, v);
  if (!c.send(kListenReq, SUB_BTS, p) || wait_for(&c, kListenRsp, 10000, &m) != 1 || m.params.size() < 17)
    return fail("no answer to the listen");
  std::fprintf(stderr, "listening on channel %u\n", m.params[4]);
  if (wait_for(&c, kConInd, kWaitMs, &m) != 1 || m.params.size() < 15) return fail("no connection");
  p.assign(m.params.begin() + 1, m.params.begin() + 5);  // the handle
  c.send(kConIndAck, SUB_BTS, p);
  if (stall) {
    std::fprintf(stderr, "stalling\n");
    while (!g_stop) pause();
    (void)filler;
    return 0;
  }
  pollfd pf{lfd, POLLIN, 0};
  const int dfd = poll(&pf, 1, 30000) > 0 ? accept(lfd, nullptr, nullptr) : -1;
  if (dfd < 0) return fail("the daemon did not connect the data port");
  p.clear();
  put32(&p, kListenSock);
  put32(&p, kDataSock);
  c.send(kLstNotifyDsock, SUB_BTS, p);
  std::fprintf(stderr, "connected\n");
  const bool ok = exchange(dfd, total, 2, 1);
  // The client closes; its going is acknowledged.
  if (wait_for(&c, kDiscInd, kWaitMs, &m) == 1) {
    c.send(kDiscIndAck, SUB_BTS, m.params);
    std::fprintf(stderr, "disconnected\n");
  }
  close(dfd);
  return ok ? 0 : 1;
}

int run_connect(const uint8_t* addr, int channel, size_t total) {
  hvpif::Client c;
  if (const int r = attach(&c); r != 0) return r;
  std::vector<uint8_t> p = {static_cast<uint8_t>(channel)};
  for (int i = 5; i >= 0; --i) p.push_back(addr[i]);
  for (uint32_t v : {0u, 0u, 0u, static_cast<uint32_t>(kDataSock)}) put32(&p, v);
  hvpif::Message m;
  if (!c.send(kConReq, SUB_BTS, p) || wait_for(&c, kConRsp, kWaitMs, &m) != 1 || m.params.size() < 20)
    return fail("no answer to the connect");
  hvpif::Reader rd(m.params);
  const uint8_t status = rd.take(1)[0];
  rd.u32();
  const int port = static_cast<int>(rd.u32());
  if (status != 0) return fail("connection refused");
  const int dfd = hvp_socket_local_client(port_name(port).c_str());
  if (dfd < 0) return fail("cannot reach the data port");
  std::fprintf(stderr, "connected\n");
  const bool ok = exchange(dfd, total, 1, 2);
  // Both directions are whole: the socket goes.
  p.clear();
  put32(&p, static_cast<uint32_t>(channel));
  put32(&p, kDataSock);
  c.send(kClose, SUB_BTS, p);
  close(dfd);
  return ok ? 0 : 1;
}

// Round r's payload: its length and seed tell the rounds apart.
size_t round_len(int r) { return 1 + static_cast<size_t>(r * 37) % 300; }

int run_serve(int channel, int rounds) {
  hvpif::Client c;
  if (const int r = attach(&c); r != 0) return r;
  std::vector<uint8_t> p;
  put32(&p, static_cast<uint32_t>(channel));
  put32(&p, kListenSock);
  hvpif::Message m;
  if (!c.send(kBindReq, SUB_BTS, p) || wait_for(&c, kBindRsp, 10000, &m) != 1 || m.params.size() < 12)
    return fail("no answer to the bind");
  hvpif::Reader rd(m.params);
  if (rd.u32() != 0) return fail("bind refused");
  const int port = static_cast<int>(rd.u32());
  const int lfd = hvp_socket_local_server(port_name(port).c_str(), 1);
  if (lfd < 0) return fail("cannot listen on the data port");
  p.clear();
  for (uint32_t v : {static_cast<uint32_t>(channel), 0u, 0u, 0u, static_cast<uint32_t>(kListenSock),
                     static_cast<uint32_t>(port)})
    put32(&p, v);
  if (!c.send(kListenReq, SUB_BTS, p) || wait_for(&c, kListenRsp, 10000, &m) != 1 || m.params.size() < 17)
    return fail("no answer to the listen");
  std::fprintf(stderr, "listening on channel %u\n", m.params[4]);
  int bad = 0, served = 0, early = 0;
  for (int r = 0; r < rounds && !g_stop;) {
    if (wait_for(&c, kConInd, kWaitMs, &m) != 1 || m.params.size() < 15) return fail("no connection");
    p.assign(m.params.begin() + 1, m.params.begin() + 5);  // the handle
    c.send(kConIndAck, SUB_BTS, p);
    // The data connection, unless the connection goes first (the client's
    // open failed on its side: it tries the round again).
    int dfd = -1;
    bool gone = false;
    bool disc = false;
    hvpif::Message dm;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (dfd < 0 && !gone && !g_stop && Clock::now() < until) {
      pollfd pf{lfd, POLLIN, 0};
      if (poll(&pf, 1, 50) > 0) dfd = accept(lfd, nullptr, nullptr);
      if (dfd < 0 && c.recv(&dm, 0) == 1 && dm.id == kDiscInd) {
        // The daemon connects before it tells the close: a connection made
        // after the poll above is already waiting.
        pollfd again{lfd, POLLIN, 0};
        if (poll(&again, 1, 0) > 0) dfd = accept(lfd, nullptr, nullptr);
        disc = dfd >= 0;
        if (!disc) c.send(kDiscIndAck, SUB_BTS, dm.params);
        gone = !disc;
      }
    }
    if (gone) {
      ++early;
      continue;
    }
    if (dfd < 0) return fail("the daemon did not connect the data port");
    p.clear();
    put32(&p, kListenSock);
    put32(&p, kDataSock);
    c.send(kLstNotifyDsock, SUB_BTS, p);
    // The payload, until the peer's close has been known for a while.
    const size_t want = round_len(r);
    std::vector<uint8_t> got;
    auto disc_at = Clock::now();
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!g_stop && Clock::now() < end && got.size() < want) {
      if (disc && Clock::now() - disc_at > std::chrono::seconds(5)) break;
      pollfd d{dfd, POLLIN, 0};
      if (poll(&d, 1, 50) > 0) {
        uint8_t buf[512];
        const ssize_t n = recv(dfd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) got.insert(got.end(), buf, buf + n);
      }
      if (!disc && c.recv(&dm, 0) == 1 && dm.id == kDiscInd) {
        disc = true;
        disc_at = Clock::now();
      }
    }
    bool ok = got.size() == want;
    for (size_t i = 0; ok && i < want; ++i) ok = got[i] == pattern(i, static_cast<uint8_t>(r));
    if (!ok) {
      ++bad;
      std::fprintf(stderr, "round %d bad got=%zu want=%zu\n", r, got.size(), want);
    }
    if (!disc && wait_for(&c, kDiscInd, kWaitMs, &dm) != 1) return fail("the client's close never came");
    c.send(kDiscIndAck, SUB_BTS, dm.params);
    close(dfd);
    ++served;
    ++r;
  }
  std::fprintf(stderr, "closed before their data connection %d\n", early);
  std::fprintf(stderr, "served %d bad %d\n", served, bad);
  return bad == 0 && served == rounds ? 0 : 1;
}

int run_burst(const uint8_t* addr, int channel, int rounds) {
  hvpif::Client c;
  if (const int r = attach(&c); r != 0) return r;
  int done = 0;
  for (int r = 0; r < rounds && !g_stop; ++r) {
    // The server listens again only once it has seen the last round go; it is
    // retried soon, as an application that reconnects at once does.
    int port = -1;
    for (int attempt = 0; attempt < 1000 && port < 0 && !g_stop; ++attempt) {
      std::vector<uint8_t> p = {static_cast<uint8_t>(channel)};
      for (int i = 5; i >= 0; --i) p.push_back(addr[i]);
      for (uint32_t v : {0u, 0u, 0u, static_cast<uint32_t>(kDataSock)}) put32(&p, v);
      hvpif::Message m;
      bool gone = false;
      // A connection that fails on the way is told by a disconnect.
      const auto other = [&](const hvpif::Message& e) {
        if (e.id != kDiscInd) return;
        c.send(kDiscIndAck, SUB_BTS, e.params);
        gone = true;
      };
      if (!c.send(kConReq, SUB_BTS, p)) return fail("no answer to the connect");
      int got = 0;
      const auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
      while (!gone && !g_stop && Clock::now() < until && (got = wait_for(&c, kConRsp, 200, &m, other)) == 0) {
      }
      if (gone) {
        poll(nullptr, 0, 20);
        continue;
      }
      if (got != 1 || m.params.size() < 20) return fail("no answer to the connect");
      hvpif::Reader rd(m.params);
      const uint8_t status = rd.take(1)[0];
      rd.u32();
      const int pt = static_cast<int>(rd.u32());
      if (status == 0) {
        port = pt;
      } else {
        poll(nullptr, 0, 20);
      }
    }
    if (port < 0) return fail("connection refused");
    const int dfd = hvp_socket_local_client(port_name(port).c_str());
    if (dfd < 0) return fail("cannot reach the data port");
    std::vector<uint8_t> b(round_len(r));
    for (size_t i = 0; i < b.size(); ++i) b[i] = pattern(i, static_cast<uint8_t>(r));
    if (send(dfd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) return fail("short write");
    // Closed at once, as a short-lived application does.
    std::vector<uint8_t> p;
    put32(&p, static_cast<uint32_t>(channel));
    put32(&p, kDataSock);
    c.send(kClose, SUB_BTS, p);
    close(dfd);
    ++done;
  }
  std::fprintf(stderr, "burst done %d\n", done);
  return done == rounds ? 0 : 1;
}

bool parse_addr(const char* t, uint8_t out[6]) {
  unsigned v[6];
  if (std::sscanf(t, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && argc == 4) return run_listen(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), false);
  if (mode == "stall" && argc == 3) return run_listen(std::atoi(argv[2]), 0, true);
  if (mode == "serve" && argc == 4) return run_serve(std::atoi(argv[2]), std::atoi(argv[3]));
  uint8_t addr[6];
  if (mode == "connect" && argc == 5 && parse_addr(argv[2], addr))
    return run_connect(addr, std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
  if (mode == "burst" && argc == 5 && parse_addr(argv[2], addr))
    return run_burst(addr, std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: bts_client listen CHANNEL BYTES | connect ADDR CHANNEL BYTES | stall CHANNEL | serve CHANNEL "
               "ROUNDS | burst ADDR CHANNEL ROUNDS\n");
  return 2;
}
