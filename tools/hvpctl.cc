// hvpctl: drives the daemon through the host bridge, as the framework does.
//   hvpctl [-t MS] info      the controller's address, name and class
//   hvpctl [-t MS] monitor   every signal as it arrives
//   hvpctl                   a prompt taking the same commands
// Exit status: 0 success, 1 failure (one line on stderr), 2 bad usage.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "adaptation/hvp-if/client/hvpif_client.h"

namespace {

volatile sig_atomic_t g_stop = 0;
int g_timeout_ms = 5000;

void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr, "usage: hvpctl [-t MS] [info|monitor]\n");
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "hvpctl: %s\n", why.c_str());
  return 1;
}

std::string stamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  char s[32];
  std::snprintf(s, sizeof s, "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  return s;
}

// Controller names are outside text: shown with control bytes escaped.
std::string printable(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02X", c);
      out += e;
    }
  }
  return out;
}

std::string describe(const hvpif::Message& m) {
  hvpif::Signal s;
  std::string line;
  if (!hvpif::parse_signal(m, &s)) {
    line = hvpif::msg_name(m.id) + " len " + std::to_string(m.params.size());
    return line;
  }
  line = hvpif::dtun_name(s.id);
  if (s.id == DTUN_SIG_DM_LOCAL_INFO) {
    hvpif::LocalInfo li;
    if (hvpif::parse_local_info(s.params, &li)) {
      char cls[16];
      std::snprintf(cls, sizeof cls, "0x%06X", li.dev_class);
      return line + " address " + hvpif::format_addr(li.addr) + " name \"" + printable(li.name) + "\" class " + cls;
    }
  }
  line += " len " + std::to_string(s.params.size());
  if (!s.params.empty()) {
    line += " ";
    for (size_t i = 0; i < s.params.size() && i < 32; ++i) {
      char h[4];
      std::snprintf(h, sizeof h, "%02X", s.params[i]);
      line += h;
    }
    if (s.params.size() > 32) line += "...";
  }
  return line;
}

int open_dtun(hvpif::Client* c) {
  if (!c->connect()) return fail(std::string("cannot reach the daemon: ") + std::strerror(errno));
  const int r = c->attach(SUB_DTUN, g_timeout_ms);
  if (r < 0) return fail("no answer to the registration");
  if (r != HVPIF_REG_OK) return fail("registration refused (result " + std::to_string(r) + ")");
  return 0;
}

int cmd_info(hvpif::Client* c) {
  if (!c->dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO)) return fail("send failed");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeout_ms);
  for (;;) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return fail("no local information from the daemon");
    hvpif::Message m;
    const int r = c->recv(&m, left);
    if (r < 0) return fail("daemon closed the connection");
    if (r == 0) continue;
    hvpif::Signal s;
    hvpif::LocalInfo li;
    if (!hvpif::parse_signal(m, &s) || s.id != DTUN_SIG_DM_LOCAL_INFO || !hvpif::parse_local_info(s.params, &li))
      continue;
    std::printf("address %s\nname %s\nclass 0x%06X\n", hvpif::format_addr(li.addr).c_str(), printable(li.name).c_str(),
                li.dev_class);
    return 0;
  }
}

int cmd_monitor(hvpif::Client* c) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  while (!g_stop) {
    hvpif::Message m;
    const int r = c->recv(&m, 200);
    if (r < 0) return fail("daemon closed the connection");
    if (r > 0) std::printf("[%s] %s\n", stamp().c_str(), describe(m).c_str());
  }
  return 0;
}

int prompt(hvpif::Client* c) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string line;
  const bool tty = isatty(0) != 0;
  if (tty) std::printf("hvpctl> ");
  std::fflush(stdout);
  while (!g_stop) {
    pollfd p[2] = {{0, POLLIN, 0}, {c->fd(), POLLIN, 0}};
    if (poll(p, 2, 200) < 0) continue;
    if (p[1].revents != 0) {
      hvpif::Message m;
      int r;
      while ((r = c->recv(&m, 0)) > 0) std::printf("[%s] %s\n", stamp().c_str(), describe(m).c_str());
      if (r < 0) return fail("daemon closed the connection");
    }
    if (p[0].revents == 0) continue;
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    line.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = line.find('\n')) != std::string::npos) {
      std::string cmd = line.substr(0, nl);
      line.erase(0, nl + 1);
      while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == ' ')) cmd.pop_back();
      if (cmd.empty()) {
      } else if (cmd == "quit" || cmd == "exit") {
        return 0;
      } else if (cmd == "info") {
        if (!c->dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO)) return fail("send failed");
      } else if (cmd == "monitor") {
        std::printf("signals are shown as they arrive\n");
      } else if (cmd == "help") {
        std::printf("commands: info, monitor, help, quit\n");
      } else {
        std::printf("unknown command: %s\n", printable(cmd).c_str());
      }
      if (tty) std::printf("hvpctl> ");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "-t") == 0) {
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    const long v = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || v <= 0 || v > 600000) return usage();
    g_timeout_ms = static_cast<int>(v);
    i += 2;
  }
  if (argc - i > 1) return usage();
  const std::string cmd = i < argc ? argv[i] : "";
  if (!cmd.empty() && cmd != "info" && cmd != "monitor") return usage();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  hvpif::Client c;
  if (const int r = open_dtun(&c); r != 0) return r;
  if (cmd == "info") return cmd_info(&c);
  if (cmd == "monitor") return cmd_monitor(&c);
  return prompt(&c);
}
