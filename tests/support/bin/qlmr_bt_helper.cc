// The PPP helper the daemon starts for a DUN port, as this machine has it:
// "qlmr_bt_helper pppd LOCAL:PEER [SOCKET]". With kernel PPP it runs pppd on
// the daemon's data socket; without it (no /dev/ppp) a small PPP peer takes
// pppd's place, so the daemon's side is the same either way. Ends on SIGTERM
// or when the socket closes. Like hvpctl, it talks only to a listener of an
// allowed user.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/local_socket.h"
#include "tests/support/ppp_peer.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "pppd") != 0) {
    std::fprintf(stderr, "usage: qlmr_bt_helper pppd LOCAL:PEER SOCKET\n");
    return 2;
  }
  const std::string pair = argv[2];
  const size_t colon = pair.find(':');
  uint8_t local[4], peer[4];
  if (colon == std::string::npos || !hvp::test::ppp::ParseIp(pair.substr(0, colon), local) ||
      !hvp::test::ppp::ParseIp(pair.substr(colon + 1), peer)) {
    std::fprintf(stderr, "qlmr_bt_helper: bad address pair %s\n", argv[2]);
    return 2;
  }
  std::fprintf(stderr, "qlmr_bt_helper: pppd %s on %s\n", argv[2], argv[3]);
  int fd = -1;
  for (int i = 0; i < 50 && fd < 0; ++i) {
    fd = hvp_socket_local_client_bounded(argv[3], 500);
    if (fd < 0) usleep(100 * 1000);
  }
  if (fd < 0) {
    std::fprintf(stderr, "qlmr_bt_helper: cannot reach %s\n", argv[3]);
    return 1;
  }
  // An abstract name is anyone's to take: only the daemon's listener gets PPP.
  hvp_peer_cred who;
  if (!hvp_socket_peer_allowed(fd, &who)) {
    char text[64];
    hvp_peer_describe(who, text, sizeof text);
    std::fprintf(stderr, "qlmr_bt_helper: %s is held by %s, not the daemon (not an allowed user)\n", argv[3], text);
    close(fd);
    return 1;
  }
  if (access("/dev/ppp", F_OK) == 0) {
    // Kernel PPP: pppd on a pty the socket is wired to.
    const std::string link = "FD:" + std::to_string(fd);
    const std::string ppp = "EXEC:pppd nodetach noauth local " + pair + ",pty,raw,echo=0";
    execlp("socat", "socat", link.c_str(), ppp.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "qlmr_bt_helper: no socat (%s)\n", std::strerror(errno));
    return 127;
  }
  hvp::test::ppp::Peer p(fd, fd, local, peer);
  if (!p.Up(std::chrono::seconds(60))) {
    std::fprintf(stderr, "qlmr_bt_helper: the link did not come up\n");
    return 1;
  }
  std::fprintf(stderr, "qlmr_bt_helper: IPCP up local %s peer %s\n", hvp::test::ppp::Ip(p.local()).c_str(),
               hvp::test::ppp::Ip(p.peer()).c_str());
  p.Serve(std::chrono::hours(1));
  return 0;
}
