// The fake air between AMP controllers: one fake controller per --ctrl
// NODE WIRE MAC (the daemon's driver node, the far end of its veth, the near
// end's address); --cross holds a creating controller's Channel Selected
// until the other is creating too, so the two creations cross; --cross-gate
// holds both then ("both creating") until SIGUSR1. Writes "ready" and then
// every request and link change to standard output; ends on SIGTERM or
// SIGINT.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/fake_amp_ctrl.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_release = 0;
void on_signal(int) { g_stop = 1; }
void on_release(int) { g_release = 1; }
}  // namespace

int main(int argc, char** argv) {
  hvp::test::FakeAmpAir air;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cross") == 0 || std::strcmp(argv[i], "--cross-gate") == 0) {
      air.hold_until_both_create(true);
      air.release_held_by_hand(std::strcmp(argv[i], "--cross-gate") == 0);
      continue;
    }
    if (std::strcmp(argv[i], "--ctrl") != 0 || i + 3 >= argc) {
      std::fprintf(stderr, "usage: %s [--cross|--cross-gate] --ctrl NODE WIRE MAC [--ctrl ...]\n", argv[0]);
      return 2;
    }
    hvp::test::FakeAmpCtrlOptions o;
    o.node_path = argv[i + 1];
    o.wire_if = argv[i + 2];
    const auto mac = hvp::test::parse_mac(argv[i + 3]);
    if (!mac) {
      std::fprintf(stderr, "bad address %s\n", argv[i + 3]);
      return 2;
    }
    o.drv_mac = *mac;
    if (air.add(o) < 0) {
      std::fprintf(stderr, "fake_amp_air: %s\n", air.error().c_str());
      return 1;
    }
    i += 3;
  }
  // Blocked but while waiting, so none comes between a look and the wait.
  sigset_t mask, orig;
  sigemptyset(&mask);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&mask, sig);
  sigprocmask(SIG_BLOCK, &mask, &orig);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGUSR1, on_release);
  air.on_log([](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!air.start()) {
    std::fprintf(stderr, "fake_amp_air: cannot start\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (g_stop == 0) {
    sigsuspend(&orig);
    if (g_release != 0) {
      g_release = 0;
      air.release_held();
    }
  }
  air.stop();
  return 0;
}
