// A fake 802.11 AMP controller on the far side of the daemon's Wi-Fi driver
// layer. The daemon hands its AMP commands and ACL data to the driver's
// stand-in node ($HVPD_ROOT/dev/wl_drv, a datagram socket: the interface
// name in 16 bytes, then "HCI_cmd" or "HCI_ACL_data", a zero byte and the
// packet); the fake answers with the driver's frames on the far end of a
// veth pair whose near end the daemon's packet sockets are bound to: event
// frames (ethertype 0x886C, type 53 at byte 28, length at 44, the HCI event
// from 72) and 802.2 LLC/SNAP frames (AA AA 03 00 19 58, protocol 1) with
// ACL data, sent from the near end's own address as the driver sends them.
//
// A FakeAmpAir holds one or more controllers and carries what one sends to
// the other: physical links come up when a creator and an acceptor on two
// controllers have both written the other's ASSOC (with the same key, else
// the link fails), logical links when both sides asked for one on that link,
// and ACL data of a logical link reaches the other side with the same
// handle, each packet answered by Number Of Completed Data Blocks.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/hci_bytes.h"

namespace hvp::test {

using Mac = std::array<uint8_t, 6>;
using Oui = std::array<uint8_t, 3>;
constexpr Oui kAmpSnapOui = {0x00, 0x19, 0x58};

// The driver's event frame carrying `hci_event` (code, length, parameters),
// from `src` to `dst` (default: `src`, as the driver sends them).
// `data_len` replaces the true length (to lie).
Bytes amp_event_frame(const Mac& src, const Bytes& hci_event, uint32_t type = 53,
                      std::optional<uint32_t> data_len = std::nullopt, std::optional<Mac> dst = std::nullopt);
// The driver's ACL frame (Ethernet header with the 802.3 length, then SNAP).
Bytes amp_acl_frame(const Mac& src, const Bytes& acl_packet, uint16_t proto = 1, const Oui& oui = kAmpSnapOui,
                    std::optional<Mac> dst = std::nullopt);
// An HCI event: code, parameter length, parameters.
Bytes hci_event(uint8_t code, const Bytes& params);
// Command Complete / Command Status with one credit.
Bytes hci_cmd_complete(uint16_t opcode, const Bytes& ret);
Bytes hci_cmd_status(uint16_t opcode, uint8_t status);

// "aa:bb:cc:dd:ee:ff"; nullopt when malformed.
std::optional<Mac> parse_mac(const std::string& text);
std::string format_mac(const Mac& mac);

// A raw packet socket on one interface: what the driver puts on the link.
class AmpWire {
 public:
  explicit AmpWire(const std::string& ifname);
  ~AmpWire();
  AmpWire(const AmpWire&) = delete;
  AmpWire& operator=(const AmpWire&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  bool send(const Bytes& frame);

 private:
  int fd_ = -1;
  int ifindex_ = 0;
  std::string error_;
};

// One request the daemon handed to the driver.
struct AmpRequest {
  std::string ifname;
  std::string var;  // "HCI_cmd" or "HCI_ACL_data"
  Bytes packet;     // without an H4 type byte
};
std::optional<AmpRequest> parse_amp_request(const uint8_t* p, size_t n);

// The driver's stand-in node: a datagram socket at `path`, open to the user
// the daemon runs as.
class AmpDrvNode {
 public:
  explicit AmpDrvNode(const std::string& path, uid_t owner = 1002);
  ~AmpDrvNode();
  AmpDrvNode(const AmpDrvNode&) = delete;
  AmpDrvNode& operator=(const AmpDrvNode&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  // The next request within timeout_ms (nullopt on timeout or a malformed one).
  std::optional<AmpRequest> recv(int timeout_ms);

 private:
  int fd_ = -1;
  std::string path_;
  std::string error_;
};

// What the controller reports of itself.
struct FakeAmpInfo {
  uint8_t amp_status = 6;  // full capacity for Bluetooth
  uint32_t total_bw = 30000;
  uint32_t max_guar_bw = 20000;
  uint32_t min_latency = 100;
  uint32_t max_pdu = 1492;
  uint8_t ctrl_type = 1;
  uint16_t pal_caps = 1;
  uint16_t max_assoc_len = 672;
  uint32_t max_flush_to = 0xFFFFFFFF;
  uint32_t be_flush_to = 0xFFFFFFFF;
};

struct FakeAmpCtrlOptions {
  std::string node_path;  // the daemon's $HVPD_ROOT/dev/wl_drv
  std::string wire_if;    // the far end of the daemon's veth
  Mac drv_mac{};          // the near end's address: frames come from it
  FakeAmpInfo info;
  Bytes local_assoc;      // empty: a small one naming drv_mac
  uint16_t block_len = 1492;
  uint16_t num_blocks = 16;
};

class FakeAmpAir {
 public:
  FakeAmpAir();
  ~FakeAmpAir();
  FakeAmpAir(const FakeAmpAir&) = delete;
  FakeAmpAir& operator=(const FakeAmpAir&) = delete;
  // Adds a controller (before start); its index, or -1 with error() set.
  int add(const FakeAmpCtrlOptions& opt);
  // Serves every controller on a thread of its own until stop().
  bool start();
  void stop();
  const std::string& error() const { return error_; }
  // Crossed creations on purpose (before start): a creating controller's
  // Channel Selected event waits until the other controller is creating
  // too, so both hosts read their ASSOC and send their Create Physical Link
  // Request before either sees the other's.
  void hold_until_both_create(bool on) { hold_chan_sel_ = on; }
  // With the hold on (before start): once both are creating, both Channel
  // Selected events wait for release_held() ("both creating" is logged), so
  // a test can stop what carries the hosts' own signalling before either
  // host reads its ASSOC and sends its request. The physical link that
  // comes up next then waits for a second release_held() ("pl up held"), so
  // the host that keeps creating has handled the other's request before
  // the other's acceptance completes the link.
  void release_held_by_hand(bool on) { by_hand_ = on; }
  // Lets the next held step go (any thread).
  void release_held();
  // Each handled request as "<index> cmd 0x<opcode>" or "<index> acl <len>",
  // and link changes ("<index> pl up", ...), in order; "<index> channel
  // select held" and "channel select released" for a held event, and after
  // each physical-link change "pl sides up N", the controllers whose link is
  // up.
  std::vector<std::string> log() const;
  // Called with every log line as it is made (from the air's thread).
  void on_log(std::function<void(const std::string&)> fn) { log_fn_ = std::move(fn); }

 private:
  struct Ctrl;
  void serve();
  void handle(size_t i, const AmpRequest& r);
  void handle_cmd(size_t i, uint16_t opcode, const uint8_t* p, size_t n);
  void handle_acl(size_t i, const Bytes& pkt);
  void send_evt(size_t i, const Bytes& evt);
  void note(const std::string& line);
  void try_pl_up();
  void note_links();
  void try_ll_up();
  int other(size_t i) const;

  std::vector<std::unique_ptr<Ctrl>> ctrls_;
  std::thread thread_;
  int stop_pipe_[2] = {-1, -1};
  int release_pipe_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::function<void(const std::string&)> log_fn_;
  uint16_t next_ll_handle_ = 0x0100;
  void release_now();
  void drop_held(size_t i);
  bool hold_chan_sel_ = false;
  bool by_hand_ = false;
  bool released_ = false;  // the hand-held events went: no more holding
  enum class PlGate { kNone, kHeld, kOpen } pl_gate_ = PlGate::kNone;
  bool pl_held_noted_ = false;
  std::vector<std::pair<size_t, Bytes>> held_chan_sel_;
  std::string error_;
};

}  // namespace hvp::test
