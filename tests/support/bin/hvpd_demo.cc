// hvpd_demo: the README's demonstration. In a fresh sandbox with its own
// emulated air, it starts the daemon (the phone, A) and one emulated peer
// device (B: a second daemon, named, discoverable, with an agent saying yes
// to pairing), then opens hvpctl's prompt on A in this terminal. Type
// `discover`, `bond ADDR`, `services ADDR`, `devices`; `quit` ends it all.
// Beside B, an emulated headset (C: the A2DP sink test peer, avdt_peer from
// this program's folder) writes what it hears to a WAV file in the sandbox
// folder, and A's folder holds a tune to play to it: `av connect ADDR
// --yes`, `av play tune.wav`.
//
//   hvpd_demo HVPD HVPCTL [--keep]
//
// Logs of both daemons and the peer's agent stay in the sandbox folder
// (printed at start; kept afterwards with --keep).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pcm_audio.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
namespace fs = std::filesystem;

std::atomic<int> g_signal{0};
void on_signal(int sig) { g_signal = sig; }

int run(Node* n, const std::vector<std::string>& argv, const std::string& name, std::string* out = nullptr) {
  hvp::test::SpawnOptions o;
  o.name = name;
  Process* p = n->spawn(argv, o);
  if (p == nullptr) return -1;
  const int code = p->wait(20000ms).value_or(-1);
  if (out != nullptr) *out = p->log();
  return code;
}

// The node's tree for a daemon: capture folder, device store folder, the
// capture switched on, the tree and serial line handed to the Bluetooth user.
bool prepare(Node* n) {
  fs::create_directories(n->path("/mnt/sdcard"));
  fs::create_directories(n->path("/data/misc/bluetoothd"));
  std::ofstream(n->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
  for (const auto& e : fs::recursive_directory_iterator(n->root()))
    if (lchown(e.path().c_str(), hvp::test::kBluetoothUid, hvp::test::kBluetoothUid) != 0) {
    }
  if (chown(n->root().c_str(), hvp::test::kBluetoothUid, hvp::test::kBluetoothUid) != 0) {
  }
  return run(n, {"sh", "-c", "chmod 0666 \"$(readlink -f " + n->pty_path() + ")\""}, "chmod") == 0;
}

// Starts the daemon and waits until hvpctl reaches it; its address, or "".
std::string start(Node* n, const std::string& hvpd, const std::string& ctl) {
  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  if (n->spawn({hvpd, "-hp", Node::kPtyDevice}, o) == nullptr) return {};
  for (int i = 0; i < 60; ++i) {
    std::string out;
    if (run(n, {ctl, "-t", "1000", "info"}, "info", &out) == 0) {
      const size_t at = out.find("address ");
      // The address is known once the controller is up.
      if (at != std::string::npos && out.compare(at + 8, 17, "00:00:00:00:00:00") != 0) return out.substr(at + 8, 17);
    }
    std::this_thread::sleep_for(500ms);
  }
  return {};
}

// The headset C: avdt_peer with an SBC sink end point and an A2DP sink
// record, keeping what it hears (SBC, and the WAV decoded at each suspend
// and close). Its address, or "".
std::string start_headset(Node* c, const std::string& bin) {
  hvp::test::ScriptedPeer p = hvp::test::start_scripted_peer(
      c, bin, "headset", "AVDT_PEER_OUT", {{"AVDT_PEER_SBC", "/headset.sbc"}, {"AVDT_PEER_WAV", "/headset.wav"}},
      "AVDT_PEER_CMD");
  if (p.proc == nullptr) return {};
  auto wait = [&p](const std::string& what) {
    for (int i = 0; i < 400; ++i) {
      if (p.has(what)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  if (!wait("up") || !wait("addr ")) return {};
  const int fd = open(p.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  const bool sent = write(fd, "sinks sbc\n", 10) == 10;
  close(fd);
  if (!sent || !wait("record rc=0")) return {};
  const std::string hex = p.after("addr ").substr(0, 12);
  std::string addr;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!addr.empty()) addr += ':';
    addr += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    addr += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return addr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc == 4 && std::strcmp(argv[3], "--keep") != 0) || argc > 4) {
    std::fprintf(stderr, "usage: %s HVPD HVPCTL [--keep]\n", argv[0]);
    return 2;
  }
  if (argc == 4) setenv("HVPD_SANDBOX_KEEP", "1", 1);
  const std::string hvpd = fs::absolute(argv[1]).string();
  const std::string ctl = fs::absolute(argv[2]).string();
  if (const std::string& why = hvp::test::Sandbox::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "hvpd_demo: %s\n", why.c_str());
    return 1;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);

  int code = 1;
  {
    hvp::test::Sandbox sbx("hvpd_demo");
    Node* a = sbx.ok() ? sbx.add_node() : nullptr;
    Node* b = a != nullptr ? sbx.add_node() : nullptr;
    Node* hs = b != nullptr ? sbx.add_node() : nullptr;
    if (hs == nullptr) {
      std::fprintf(stderr, "hvpd_demo: %s\n", sbx.error().c_str());
      return 1;
    }
    std::fprintf(stderr, "demo: sandbox %s (logs in %s/logs)\n", sbx.dir().c_str(), sbx.dir().c_str());
    // A as a phone with Bluetooth on in its framework: the profiles run (the
    // A2DP source among them); the node's key stand-in takes the headset's keys.
    fs::create_directories(a->path("/data/property"));
    std::ofstream(a->path("/data/property/service.qlmr.bt.activation")) << "1";
    // B too, so that it serves something: what is pushed to it lands in its inbox.
    fs::create_directories(b->path("/data/property"));
    fs::create_directories(b->path("/data/inbox"));
    std::ofstream(b->path("/data/property/service.qlmr.bt.activation")) << "1";
    if (!prepare(a) || !prepare(b)) {
      std::fprintf(stderr, "demo: cannot prepare the nodes\n%s", sbx.logs().c_str());
      return 1;
    }
    std::fprintf(stderr, "demo: starting the phone (A) and the peer device (B)...\n");
    const std::string addr_b = start(b, hvpd, ctl);
    const std::string addr_a = addr_b.empty() ? std::string() : start(a, hvpd, ctl);
    if (addr_a.empty()) {
      std::fprintf(stderr, "demo: a daemon did not come up\n%s", sbx.logs().c_str());
      return 1;
    }
    // B: a name, discoverable, and an object push application at it that
    // says yes to pairing and to every push.
    if (run(b, {ctl, "name", "hvpd peer"}, "name") != 0 || run(b, {ctl, "discoverable", "on"}, "discoverable") != 0) {
      std::fprintf(stderr, "demo: the peer could not be made discoverable\n%s", sbx.logs().c_str());
      return 1;
    }
    hvp::test::SpawnOptions ao;
    ao.name = "opp-serve";
    if (b->spawn({ctl, "opp", "serve", "--folder", "/data/inbox/", "--yes", "--pin", "0000"}, ao) == nullptr) return 1;
    const std::string sink_bin = (fs::read_symlink("/proc/self/exe").parent_path() / "avdt_peer").string();
    const std::string addr_hs = fs::exists(sink_bin) ? start_headset(hs, sink_bin) : std::string();
    if (addr_hs.empty()) {
      std::fprintf(stderr, "demo: the headset did not come up (%s)\n%s", sink_bin.c_str(), sbx.logs().c_str());
      return 1;
    }
    // Six seconds of something like music, for `av play`.
    const std::vector<uint8_t> tune = hvp::test::make_wav(hvp::test::music_pcm(6 * 44100), 44100, 2);
    if (!sbc_test::write_file(a->path("/tune.wav"), tune)) return 1;
    std::fprintf(stderr,
                 "demo: A is %s, the peer B (\"hvpd peer\") is %s and discoverable.\n"
                 "demo: what is pushed to B (opp push %s FILE) lands in %s\n"
                 "demo: the headset C is %s; what it hears goes to %s\n"
                 "demo: try: discover, bond %s, services %s, devices, av connect %s --yes, av play tune.wav, help, quit\n",
                 addr_a.c_str(), addr_b.c_str(), addr_b.c_str(), b->path("/data/inbox").c_str(), addr_hs.c_str(), hs->path("/headset.wav").c_str(), addr_b.c_str(),
                 addr_b.c_str(), addr_hs.c_str());
    hvp::test::SpawnOptions po;
    po.name = "hvpctl";
    po.inherit_stdio = true;
    po.foreground = true;  // the prompt reads the terminal: its group is the foreground one
    Process* prompt = a->spawn({ctl}, po);
    if (prompt == nullptr) return 1;
    for (;;) {
      if (auto c = prompt->wait(50ms)) {
        code = *c;
        break;
      }
      // Ctrl-C and the like end the prompt, then everything.
      // A prompt stopped by job control gets the signal too.
      if (int sig = g_signal.exchange(0); sig != 0) {
        prompt->signal(sig);
        prompt->signal(SIGCONT);
      }
    }
    hvp::test::give_terminal();
  }
  return code;
}
