// A dial-up networking client on standard input and output (wired to an
// RFCOMM connection, e.g. through socat and hvpctl rfcomm connect): dials
// like a modem user, then brings PPP up, asking for its address. Prints
// "modem: REPLY" lines and "IPCP up local ADDR peer ADDR" to standard error.
// Exit 0 when the link came up, 3 when the modem answered BUSY, 1 otherwise.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/ppp_peer.h"

namespace {
// Sends a command and collects the answer until it holds one of the words.
std::string ask(const char* cmd, int ms) {
  if (write(1, cmd, std::strlen(cmd)) < 0) return "";
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char b[256];
    const ssize_t n = read(0, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
    for (const char* w : {"OK", "CONNECT", "BUSY", "CLIENTSERVER", "NO CARRIER"})
      if (got.find(w) != std::string::npos) return got;
  }
  return got;
}
std::string trim(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  const char* dial = argc > 1 ? argv[1] : "ATD*99#\r";
  std::fprintf(stderr, "modem: %s\n", trim(ask("AT\r", 20000)).c_str());
  const std::string r = trim(ask(dial, 20000));
  std::fprintf(stderr, "modem: %s\n", r.c_str());
  if (r.find("BUSY") != std::string::npos) return 3;
  if (r.find("CONNECT") == std::string::npos) return 1;
  const uint8_t none[4] = {0, 0, 0, 0};
  hvp::test::ppp::Peer p(0, 1, none, nullptr);
  if (!p.Up(std::chrono::seconds(60))) {
    std::fprintf(stderr, "the link did not come up\n");
    return 1;
  }
  std::fprintf(stderr, "IPCP up local %s peer %s\n", hvp::test::ppp::Ip(p.local()).c_str(),
               hvp::test::ppp::Ip(p.peer()).c_str());
  p.Serve(std::chrono::hours(1));
  return 0;
}
