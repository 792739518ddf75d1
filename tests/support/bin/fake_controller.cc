// fake_controller: the scripted H4 controller of tests/support as a program,
// for tests that run the daemon in another process.
//
//   fake_controller [--link PATH] [--btvirt SOCKET] [--script FILE]
//                   [--rule LINE]... [--btsnoop FILE] [--log FILE]
//                   [--acl-buffers MTU:COUNT] [--credits N] [--no-defaults]
//                   [--vendor-status HEX] [--speed BPS] [--name NAME]
//                   [--control FIFO] [--fm]
//
// Rules use the script format documented in tests/support/fake_controller.h;
// --script lines come first, then each --rule in order. Once the pty is
// ready the program prints "pty SLAVE_PATH" on standard output. It runs until
// SIGTERM or SIGINT. With --log every packet becomes one line
// "SECONDS.MICROS H>C|C>H TYPE BYTES" (hex), so a test in another process can
// wait for and check what the daemon sent. With --control the program makes
// a FIFO at that path and applies every line written to it while it runs
// (rules are added, "at MS" injects MS from now), e.g. `echo "at 0 : hwerror
// 01" > FIFO` for a Hardware Error on demand. With --fm the FM register
// command 0xFC15 is answered by the fake FM core (tests/support/fake_fm.h)
// and the transmitter's 0xFC82 by its transmitter (tests/support/fake_fmtx.h)
// with its small band of stations; without it, it goes the way of every
// other vendor command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <termios.h>

#include <cerrno>

#include "tests/support/fake_controller.h"
#include "tests/support/fake_fm.h"
#include "tests/support/fake_fmtx.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "fake_controller: %s\n"
               "usage: fake_controller [--link PATH] [--btvirt SOCKET] [--script FILE] [--rule LINE]...\n"
               "       [--btsnoop FILE] [--log FILE] [--acl-buffers MTU:COUNT] [--credits N]\n"
               "       [--no-defaults] [--vendor-status HEX] [--speed BPS] [--name NAME]\n"
               "       [--control FIFO] [--fm]\n",
               why);
  return 2;
}

bool to_u32(const char* s, uint32_t max, uint32_t* out, int base = 10) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, base);
  if (errno != 0 || end == s || *end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hvp::test;
  FakeControllerOptions opt;
  std::string script_text, log_path, control_path;
  std::vector<std::string> rules;
  bool with_fm = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    uint32_t n = 0;
    if (a == "--no-defaults") {
      opt.defaults = false;
      continue;
    }
    if (a == "--fm") {
      with_fm = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      usage("help");
      return 0;
    }
    if ((v = value()) == nullptr) return usage(("missing value for " + a).c_str());
    if (a == "--link") {
      opt.link = v;
    } else if (a == "--btvirt") {
      opt.btvirt = v;
    } else if (a == "--script") {
      std::ifstream f(v);
      if (!f) return usage((std::string("cannot read script ") + v).c_str());
      std::stringstream ss;
      ss << f.rdbuf();
      script_text += ss.str();
      script_text += "\n";
    } else if (a == "--rule") {
      rules.push_back(v);
    } else if (a == "--btsnoop") {
      opt.btsnoop = v;
    } else if (a == "--log") {
      log_path = v;
    } else if (a == "--acl-buffers") {
      std::string s = v;
      size_t colon = s.find(':');
      uint32_t mtu = 0, count = 0;
      if (colon == std::string::npos || !to_u32(s.substr(0, colon).c_str(), 0xFFFF, &mtu) ||
          !to_u32(s.substr(colon + 1).c_str(), 0xFFFF, &count))
        return usage("--acl-buffers MTU:COUNT");
      opt.acl_mtu = static_cast<uint16_t>(mtu);
      opt.acl_buffers = static_cast<uint16_t>(count);
    } else if (a == "--credits") {
      if (!to_u32(v, 255, &n)) return usage("--credits 0..255");
      opt.credits = static_cast<uint8_t>(n);
    } else if (a == "--vendor-status") {
      if (!to_u32(v, 255, &n, 16)) return usage("--vendor-status HEX");
      opt.vendor_status = static_cast<uint8_t>(n);
    } else if (a == "--speed") {
      if (!to_u32(v, 0xFFFFFFFF, &n) || bps_to_speed(n) == B0) return usage("--speed: not a standard rate");
      opt.speed = n;
    } else if (a == "--control") {
      control_path = v;
    } else if (a == "--name") {
      opt.name = v;

    } else {
      return usage(("unknown option " + a).c_str());
    }
  }

  std::vector<ScriptLine> script;
  std::string err;
  if (!parse_script(script_text, &script, &err)) return usage(("script: " + err).c_str());
  for (const auto& r : rules) {
    ScriptLine sl;
    if (!parse_script_line(r, &sl, &err)) return usage(("rule '" + r + "': " + err).c_str());
    if (sl.rule || sl.at) script.push_back(std::move(sl));
  }

  int control_fd = -1;
  if (!control_path.empty()) {
    unlink(control_path.c_str());
    // Opened read-write so the FIFO never reports end of file between writers.
    if (mkfifo(control_path.c_str(), 0600) != 0 ||
        (control_fd = open(control_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
      return usage(("cannot make FIFO " + control_path).c_str());
  }

  std::FILE* log = nullptr;
  if (!log_path.empty()) {
    log = std::fopen(log_path.c_str(), "w");
    if (log == nullptr) return usage(("cannot write " + log_path).c_str());
    opt.on_packet = [log](const FakePacket& p) {
      std::fprintf(log, "%lld.%06lld %s %02x", static_cast<long long>(p.wall_us / 1000000),
                   static_cast<long long>(p.wall_us % 1000000), p.to_controller ? "H>C" : "C>H", p.type);
      for (uint8_t b : p.data) std::fprintf(log, " %02x", b);
      std::fputc('\n', log);
      std::fflush(log);
    };
  }

  // The fake's thread inherits this mask, so the signals come to sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  int rc = 0;
  {
    FakeController fc(opt);
    if (!fc.ok()) {
      std::fprintf(stderr, "fake_controller: %s\n", fc.error().c_str());
      return 1;
    }
    if (with_fm) {
      auto fm = std::make_shared<FakeFmCore>(fake_fm_band());
      fc.handle(0xFC15, [fm](const FakePacket& cmd) { return fm->on_command(cmd); });
    }
    if (with_fm) {
      auto tx = std::make_shared<FakeFmTx>(fake_fmtx_band());
      fc.handle(0xFC82, [tx](const FakePacket& cmd) { return tx->on_command(cmd); });
    }
    fc.apply(script);
    std::atomic<bool> done{false};
    std::thread control;
    if (control_fd >= 0) {
      control = std::thread([&] {
        std::string pending;
        char buf[1024];
        while (!done) {
          pollfd pf{control_fd, POLLIN, 0};
          if (poll(&pf, 1, 100) <= 0) continue;
          ssize_t n = read(control_fd, buf, sizeof buf);
          if (n <= 0) continue;
          pending.append(buf, static_cast<size_t>(n));
          if (pending.size() > 65536) pending.clear();  // no newline in sight: drop it
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            ScriptLine sl;
            std::string e;
            if (!parse_script_line(pending.substr(0, nl), &sl, &e)) {
              std::fprintf(stderr, "fake_controller: control: %s\n", e.c_str());
              continue;
            }
            if (sl.rule || sl.at) fc.apply({sl});
          }
        }
      });
    }
    std::printf("pty %s\n", fc.slave_path().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    done = true;
    if (control.joinable()) control.join();
    std::fprintf(stderr, "fake_controller: signal %d, %zu packets, %zu stray bytes, %zu speed mismatches\n", sig,
                 fc.packets().size(), fc.stray_bytes(), fc.speed_mismatches());
  }
  if (log != nullptr) std::fclose(log);
  if (control_fd >= 0) {
    close(control_fd);
    unlink(control_path.c_str());
  }
  return rc;
}
