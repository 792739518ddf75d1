// A framework application's RFCOMM socket over the daemon's socket bridge,
// for the two-daemon tests: it moves a known pattern both ways at once and
// checks every byte of what the other side sent.
//   bts_client listen CHANNEL BYTES         a server socket; one connection
//   bts_client connect ADDR CHANNEL BYTES   a client socket
//   bts_client stall CHANNEL                a server socket that answers the
//                                           connection, then never accepts
//                                           the daemon's data connection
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
  uint8_t addr[6];
  if (mode == "connect" && argc == 5 && parse_addr(argv[2], addr))
    return run_connect(addr, std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
  std::fprintf(stderr, "usage: bts_client listen CHANNEL BYTES | connect ADDR CHANNEL BYTES | stall CHANNEL\n");
  return 2;
}
