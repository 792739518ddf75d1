// Raw H4 command round trips over a serial line, the peer figure of the
// bring-up benchmark (bench/bringup_time.sh): the commands of a file (one
// per line, hex, H4 type byte first) go out one after the other, each as
// soon as the previous one's Command Complete or Status came back, with
// nothing between the line and the program. One iteration is the whole
// sequence, run once: a cold pass (a fresh process on a fresh line to a new
// controller), as the daemon's chain is, so that the two compare like for
// like; repeated passes on the same line would be warm against a cold chain.
//   HVPD_REPLAY_PORT=PATH  the line (a pty to the controller)
//   HVPD_REPLAY_CMDS=FILE  the commands
//   HVPD_REPLAY_STEPS=FILE optional: per step, the opcode and the microseconds
//                          from the write to the answer (hex opcode, us)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> load_commands(const char* path) {
  std::vector<Bytes> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    Bytes b;
    std::istringstream in(line);
    for (std::string tok; in >> tok;) b.push_back(static_cast<uint8_t>(std::strtoul(tok.c_str(), nullptr, 16)));
    if (b.size() >= 4 && b[0] == 1) out.push_back(b);
  }
  return out;
}

// Reads H4 packets until the completion (Command Complete 0x0E or Status
// 0x0F) of opcode; false on a timeout or a broken stream.
bool wait_done(int fd, uint16_t opcode) {
  Bytes buf;
  for (;;) {
    // Parse what is there.
    while (!buf.empty()) {
      size_t need;
      if (buf[0] == 4) {
        if (buf.size() < 3) break;
        need = 3u + buf[2];
      } else if (buf[0] == 2) {
        if (buf.size() < 5) break;
        need = 5u + (buf[3] | (buf[4] << 8));
      } else {
        return false;
      }
      if (buf.size() < need) break;
      if (buf[0] == 4) {
        const size_t at = buf[1] == 0x0E ? 4 : buf[1] == 0x0F ? 5 : 0;
        if (at != 0 && need >= at + 2 && (buf[at] | (buf[at + 1] << 8)) == opcode) return true;
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(need));
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return false;
    uint8_t tmp[1024];
    const ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.insert(buf.end(), tmp, tmp + n);
  }
}

void BM_RawCommandChain(benchmark::State& state) {
  const char* port = std::getenv("HVPD_REPLAY_PORT");
  const char* cmds_path = std::getenv("HVPD_REPLAY_CMDS");
  if (port == nullptr || cmds_path == nullptr) {
    state.SkipWithError("HVPD_REPLAY_PORT and HVPD_REPLAY_CMDS not set (run bench/bringup_time.sh)");
    return;
  }
  const std::vector<Bytes> cmds = load_commands(cmds_path);
  const int fd = open(port, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || cmds.empty()) {
    state.SkipWithError("cannot open the line or no commands");
    if (fd >= 0) close(fd);
    return;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  const char* steps_path = std::getenv("HVPD_REPLAY_STEPS");
  std::vector<int64_t> step_ns(cmds.size(), 0);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < cmds.size(); ++i) {
      const Bytes& c = cmds[i];
      const uint16_t opcode = static_cast<uint16_t>(c[1] | (c[2] << 8));
      const auto s0 = std::chrono::steady_clock::now();
      if (write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size()) || !wait_done(fd, opcode)) {
        state.SkipWithError("no answer");
        close(fd);
        return;
      }
      step_ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s0).count();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (steps_path != nullptr) {
    // Written after the pass, so the timing holds no file writes.
    std::ofstream out(steps_path);
    for (size_t i = 0; i < cmds.size(); ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "%04x %.1f\n", cmds[i][1] | (cmds[i][2] << 8), static_cast<double>(step_ns[i]) / 1000.0);
      out << line;
    }
  }
  state.counters["commands"] = static_cast<double>(cmds.size());
  close(fd);
}
BENCHMARK(BM_RawCommandChain)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
