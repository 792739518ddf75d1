// Runs one command in a fresh sandbox: its own btvirt, one node with a pty
// to a new controller. "{pty}" and "{root}" in the arguments become the
// node's pty link and HVPD_ROOT; the command also gets them as $HVPD_PTY and
// $HVPD_ROOT. Exits with the command's exit code; everything is torn down
// afterwards (the folder is kept with --keep or HVPD_SANDBOX_KEEP=1).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

std::atomic<int> g_signal{0};

void on_signal(int sig) { g_signal = sig; }

std::string substitute(std::string arg, const std::string& key, const std::string& value) {
  for (size_t pos = arg.find(key); pos != std::string::npos; pos = arg.find(key, pos + value.size()))
    arg.replace(pos, key.size(), value);
  return arg;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (std::strcmp(argv[i], "--keep") == 0) {
      setenv("HVPD_SANDBOX_KEEP", "1", 1);
    } else {
      std::fprintf(stderr, "usage: %s [--keep] [--] COMMAND [ARG...]\n", argv[0]);
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: %s [--keep] [--] COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  if (const std::string& why = hvp::test::Sandbox::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "hvpd_sandbox: %s\n", why.c_str());
    return 1;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);

  int code = 1;
  {
    hvp::test::Sandbox sbx("hvpd_sandbox");
    hvp::test::Node* node = sbx.ok() ? sbx.add_node() : nullptr;
    if (node == nullptr) {
      std::fprintf(stderr, "hvpd_sandbox: %s\n", sbx.error().c_str());
      std::fprintf(stderr, "%s", sbx.logs().c_str());
      return 1;
    }
    std::vector<std::string> cmd;
    for (int k = i; k < argc; ++k)
      cmd.push_back(substitute(substitute(argv[k], "{pty}", node->pty_path()), "{root}", node->root()));
    std::fprintf(stderr, "hvpd_sandbox: folder %s\nhvpd_sandbox: HVPD_ROOT=%s\nhvpd_sandbox: pty %s -> btvirt\n",
                 sbx.dir().c_str(), node->root().c_str(), node->pty_path().c_str());
    hvp::test::SpawnOptions opt;
    opt.inherit_stdio = true;
    opt.env = {{"HVPD_PTY", node->pty_path()}};
    hvp::test::Process* p = node->spawn(cmd, opt);
    if (p == nullptr) {
      std::fprintf(stderr, "hvpd_sandbox: %s\n", node->error().c_str());
      return 1;
    }
    for (;;) {
      if (auto c = p->wait(std::chrono::milliseconds(50))) {
        code = *c;
        break;
      }
      if (int s = g_signal.exchange(0); s != 0) p->signal(s);
    }
    if (code != 0) std::fprintf(stderr, "%s", sbx.logs().c_str());
  }
  return code;
}
