// The floor of the two-daemon L2CAP benchmark (bench/l2cap_mb.sh): ACL
// packets pumped between two emulated controllers with no stack at all. The
// program brings both controllers up raw over their serial lines, pages one
// from the other, then each iteration moves 1 MB each way in packets of the
// controller's ACL size, each side sending as its controller frees buffers
// (Number Of Completed Packets). Process CPU time is what to read.
//   ACL_PUMP_A=PATH, ACL_PUMP_B=PATH  the two lines: ptys to btvirt, or
//                                     tcp:PORT for the daemon's hardware
//                                     tunnel on 127.0.0.1 (a relay to
//                                     btvirt that first takes the line rate)
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kTotal = 1024 * 1024;

// One controller's line: H4 packets out, whole H4 packets in.
class Line {
 public:
  bool open(const char* path) {
    if (std::strncmp(path, "tcp:", 4) == 0) return open_tunnel(std::atoi(path + 4));
    fd_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios t{};
    if (tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
    return true;
  }
  // As the daemon's tunnel client: no delay, then the line rate (115200,
  // little-endian) before the H4 stream.
  bool open_tunnel(int port) {
    if (port <= 0 || port > 65535) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    int one = 1;
    (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return write_all({0x00, 0xC2, 0x01, 0x00});
  }
  int fd() const { return fd_; }
  bool write_all(const Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + at, b.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads what is there (without waiting) into the buffer.
  bool fill() {
    uint8_t tmp[4096];
    const ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    in_.insert(in_.end(), tmp, tmp + n);
    return true;
  }
  // The next whole packet, when there is one.
  bool next(Bytes* out) {
    if (in_.empty()) return false;
    size_t need;
    if (in_[0] == 4) {
      if (in_.size() < 3) return false;
      need = 3u + in_[2];
    } else if (in_[0] == 2) {
      if (in_.size() < 5) return false;
      need = 5u + (in_[3] | (in_[4] << 8));
    } else {
      in_.clear();  // lost framing: nothing sensible follows
      return false;
    }
    if (in_.size() < need) return false;
    out->assign(in_.begin(), in_.begin() + static_cast<long>(need));
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(need));
    return true;
  }
  // Waits up to 5 s for an event with this code (and, for 0x0E/0x0F, opcode).
  bool wait_event(uint8_t code, Bytes* out, int opcode = -1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      Bytes p;
      while (next(&p)) {
        if (p[0] != 4 || p[1] != code) continue;
        if (opcode >= 0) {
          const size_t at = code == 0x0E ? 4 : 5;
          if (p.size() < at + 2 || (p[at] | (p[at + 1] << 8)) != opcode) continue;
        }
        *out = p;
        return true;
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, left) > 0 && !fill()) return false;
    }
  }
  bool command(uint16_t opcode, const Bytes& params, Bytes* answer = nullptr) {
    Bytes b = {1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    if (!write_all(b)) return false;
    Bytes p;
    if (!wait_event(0x0E, &p, opcode)) return false;
    if (answer != nullptr) *answer = p;
    return true;
  }

 private:
  int fd_ = -1;
  Bytes in_;
};

struct Link {
  Line a, b;
  uint16_t ha = 0, hb = 0;  // each side's connection handle
  uint16_t acl_len = 0;
  int window = 0;  // the controller's ACL buffers
  bool ok = false;
};

Link* g_link = nullptr;

bool bring_up(Link* l) {
  const char* pa = std::getenv("ACL_PUMP_A");
  const char* pb = std::getenv("ACL_PUMP_B");
  if (pa == nullptr || pb == nullptr || !l->a.open(pa) || !l->b.open(pb)) return false;
  Bytes p;
  if (!l->a.command(0x0C03, {}) || !l->b.command(0x0C03, {})) return false;
  if (!l->a.command(0x1005, {}, &p) || p.size() < 9) return false;  // Read Buffer Size
  if (p.size() < 12) return false;
  l->acl_len = static_cast<uint16_t>(p[7] | (p[8] << 8));
  l->window = p[10] | (p[11] << 8);
  if (!l->b.command(0x1009, {}, &p) || p.size() < 13) return false;  // Read BD_ADDR
  const Bytes addr(p.begin() + 7, p.begin() + 13);
  if (!l->b.command(0x0C1A, {0x02})) return false;  // page scan
  Bytes cc = addr;
  cc.insert(cc.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01});
  Bytes cmd = {1, 0x05, 0x04, static_cast<uint8_t>(cc.size())};
  cmd.insert(cmd.end(), cc.begin(), cc.end());
  if (!l->a.write_all(cmd)) return false;
  if (!l->b.wait_event(0x04, &p) || p.size() < 9) return false;  // Connection Request
  Bytes acc = {1, 0x09, 0x04, 0x07};
  acc.insert(acc.end(), p.begin() + 3, p.begin() + 9);
  acc.push_back(0x01);  // stay slave
  if (!l->b.write_all(acc)) return false;
  if (!l->b.wait_event(0x03, &p) || p.size() < 6 || p[3] != 0) return false;
  l->hb = static_cast<uint16_t>(p[4] | (p[5] << 8));
  if (!l->a.wait_event(0x03, &p) || p.size() < 6 || p[3] != 0) return false;
  l->ha = static_cast<uint16_t>(p[4] | (p[5] << 8));
  return l->acl_len > 0 && l->window > 0;
}

// One side's progress in an iteration.
struct Side {
  Line* line;
  uint16_t handle;
  int credits;
  uint32_t sent = 0, rcvd = 0;
};

bool pump(Link* l) {
  Side s[2] = {{&l->a, l->ha, l->window}, {&l->b, l->hb, l->window}};
  const uint16_t n = l->acl_len;
  Bytes pkt(5 + n, 0x5A);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Until every byte arrived and every buffer came back: a completion still
  // owed would start the next iteration with more credits than buffers,
  // and the controller then drops packets (the pump stalled).
  while (s[0].rcvd < kTotal || s[1].rcvd < kTotal || s[0].credits != l->window || s[1].credits != l->window) {
    if (std::chrono::steady_clock::now() > end) {
      for (const Side& x : s) {
        std::fprintf(stderr, "acl_pump: stalled: sent %u received %u credits %d of %d\n", x.sent, x.rcvd, x.credits,
                     l->window);
      }
      return false;
    }
    for (Side& x : s) {
      while (x.credits > 0 && x.sent < kTotal) {
        const uint16_t len = static_cast<uint16_t>(kTotal - x.sent < n ? kTotal - x.sent : n);
        pkt[0] = 2;
        pkt[1] = static_cast<uint8_t>(x.handle);
        pkt[2] = static_cast<uint8_t>(((x.handle >> 8) & 0x0F) | 0x20);
        pkt[3] = static_cast<uint8_t>(len);
        pkt[4] = static_cast<uint8_t>(len >> 8);
        if (!x.line->write_all(Bytes(pkt.begin(), pkt.begin() + 5 + len))) return false;
        x.sent += len;
        --x.credits;
      }
    }
    pollfd pf[2] = {{s[0].line->fd(), POLLIN, 0}, {s[1].line->fd(), POLLIN, 0}};
    if (poll(pf, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((pf[i].revents & POLLIN) == 0) continue;
      if (!s[i].line->fill()) {
        std::fprintf(stderr, "acl_pump: line %d ended\n", i);
        return false;
      }
      Bytes p;
      while (s[i].line->next(&p)) {
        if (p[0] == 2) {
          s[i].rcvd += static_cast<uint32_t>(p.size() - 5);
        } else if (p[0] == 4 && p[1] == 0x13 && p.size() >= 4) {
          for (uint8_t k = 0; k < p[3] && p.size() >= 8u + 4u * k; ++k) s[i].credits += p[6 + 4 * k] | (p[7 + 4 * k] << 8);
        }
      }
    }
  }
  return true;
}

void BM_AclPumpMegabyteEachWay(benchmark::State& state) {
  if (g_link == nullptr) {
    g_link = new Link;
    g_link->ok = bring_up(g_link);
  }
  if (!g_link->ok) {
    state.SkipWithError("no emulated link: set ACL_PUMP_A and ACL_PUMP_B to two lines to btvirt");
    return;
  }
  // Wake-ups per megabyte each way (both ends): the voluntary context
  // switches of this one-threaded process, the daemons' counter beside it.
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  for (auto _ : state) {
    if (!pump(g_link)) {
      state.SkipWithError("the pump stalled");
      return;
    }
  }
  getrusage(RUSAGE_SELF, &r1);
  state.counters["acl_len"] = g_link->acl_len;
  state.counters["wakes"] = static_cast<double>(r1.ru_nvcsw - r0.ru_nvcsw) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kTotal);
}
BENCHMARK(BM_AclPumpMegabyteEachWay)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
