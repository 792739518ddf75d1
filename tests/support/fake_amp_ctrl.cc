/*
 * Plays the AMP controllers of a test, their drivers' nodes and the air between them. AmpDrvNode
 * receives one datagram for each request of the daemon, parse_amp_request splits it, and
 * FakeAmpAir::handle passes it to handle_cmd or handle_acl, whose answers leave as Ethernet frames
 * through the AmpWire of the controller concerned. Link state lives in Ctrl and in the hold and
 * gate fields, and while the air runs only its own thread in serve works on it, so that state has
 * no lock. Other threads get in through two pipes and through the log, which mu_ guards.
 * Controllers are added before start, because serve builds its poll list once.
 */
#include "tests/support/fake_amp_ctrl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/hci/hci_events.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/hci_bytes.h"

namespace hvp::test {

namespace {

constexpr uint16_t kEthPEvent = 0x886C;
constexpr size_t kIfNameLen = 16;
// The largest fragment one Command Complete can carry: credit (1), opcode (2), status (1), link
// handle (1) and remaining length (2) take 7 of the 255 parameter bytes, and 255 - 7 = 248.
constexpr size_t kAssocFragMax = 248;
constexpr uint8_t kReasonLocal = 0x16;
constexpr uint8_t kReasonRemote = 0x13;
constexpr uint8_t kStatusAuthFailure = 0x05;
constexpr uint8_t kStatusNoConnection = 0x02;

// HCI fields are little-endian: 0x1405 is appended as 05 14.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Big-endian, for the driver's own header fields; the HCI bytes beside them use put16 and put32,
// which are little-endian.
void put32be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The 72 header bytes start as zeros and only the fields below are filled. A data_len override
// changes the length field alone: all of hci_evt is still appended.
Bytes amp_event_frame(const Mac& src, const Bytes& hci_evt, uint32_t type, std::optional<uint32_t> data_len,
                      std::optional<Mac> dst) {
  Bytes f(72, 0);
  std::memcpy(f.data(), dst.value_or(src).data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  f[12] = static_cast<uint8_t>(kEthPEvent >> 8);
  f[13] = static_cast<uint8_t>(kEthPEvent);
  put32be(f.data() + 28, type);
  put32be(f.data() + 44, data_len.value_or(static_cast<uint32_t>(hci_evt.size())));
  Append(f, hci_evt);
  return f;
}

// Unlike the event frame, bytes 12 and 13 hold a length and not an ethertype, which is how a
// receiver tells 802.3 framing apart.
Bytes amp_acl_frame(const Mac& src, const Bytes& acl, uint16_t proto, const Oui& oui, std::optional<Mac> dst) {
  Bytes f(14, 0);
  std::memcpy(f.data(), dst.value_or(src).data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  // The length covers the 8 LLC/SNAP bytes and the packet, not the Ethernet header: a 100-byte ACL
  // packet gives 108, stored as 00 6C.
  const size_t llc_len = 8 + acl.size();
  f[12] = static_cast<uint8_t>(llc_len >> 8);
  f[13] = static_cast<uint8_t>(llc_len);
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, oui[0], oui[1], oui[2], static_cast<uint8_t>(proto >> 8),
                           static_cast<uint8_t>(proto)};
  Append(f, snap);
  Append(f, acl);
  return f;
}

// The length is a single byte, so params must not exceed 255 bytes.
Bytes hci_event(uint8_t code, const Bytes& params) {
  Bytes e{code, static_cast<uint8_t>(params.size())};
  Append(e, params);
  return e;
}

// `ret` starts with the status byte. Opcode 0x0C03 with ret {0} becomes 0E 04 01 03 0C 00.
Bytes hci_cmd_complete(uint16_t opcode, const Bytes& ret) {
  Bytes p{1};
  put16(p, opcode);
  p.insert(p.end(), ret.begin(), ret.end());
  return hci_event(HCI_COMMAND_COMPLETE_EVT, p);
}

// Here the status comes before the credit count, while Command Complete starts with the credit.
Bytes hci_cmd_status(uint16_t opcode, uint8_t status) {
  Bytes p{status, 1};
  put16(p, opcode);
  return hci_event(HCI_COMMAND_STATUS_EVT, p);
}

std::optional<Mac> parse_mac(const std::string& text) {
  Mac m{};
  unsigned v[6];
  char tail;
  // The extra %c catches trailing text: with anything after the sixth number sscanf converts seven
  // items and the address is refused.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return std::nullopt;
  for (int i = 0; i < 6; ++i) {
    // %x takes more than two digits, so a part such as "1ff" is caught by its value here.
    if (v[i] > 0xFF) return std::nullopt;
    m[i] = static_cast<uint8_t>(v[i]);
  }
  return m;
}

std::string format_mac(const Mac& m) {
  // Six pairs of digits and five colons are 17 characters, plus the terminating zero.
  char s[18];
  std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}

AmpWire::AmpWire(const std::string& ifname) {
  // With protocol 0 a packet socket receives nothing, so this one only sends and no unread frames
  // pile up on it.
  fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("packet socket: ") + std::strerror(errno);
    return;
  }
  ifindex_ = static_cast<int>(if_nametoindex(ifname.c_str()));
  if (ifindex_ == 0) {
    // Every failure leaves fd_ at -1, which is what ok() and send() test.
    error_ = "no interface " + ifname;
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // The far end is the driver's: up, with room for the largest frames.
  ifreq ifr{};
  // ifr starts zeroed and at most 15 characters are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = 4000;
  ::ioctl(fd_, SIOCSIFMTU, &ifr);
  // The flags and the MTU share a union in ifreq, so the flags are read afresh and IFF_UP is added
  // to them; the interface's other flags stay as they are.
  if (::ioctl(fd_, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ::ioctl(fd_, SIOCSIFFLAGS, &ifr);
  }
}

AmpWire::~AmpWire() {
  if (fd_ >= 0) ::close(fd_);
}

// A frame shorter than the 14-byte Ethernet header is refused, since the destination is copied out
// of it. True means the kernel took the whole frame, not that it was received.
bool AmpWire::send(const Bytes& frame) {
  if (fd_ < 0 || frame.size() < 14) return false;
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = ifindex_;
  sll.sll_halen = 6;
  std::memcpy(sll.sll_addr, frame.data(), 6);
  return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll) ==
         static_cast<ssize_t>(frame.size());
}

// The layout is a 16-byte name, a zero-terminated word, then the packet. For "HCI_cmd" the word is
// 7 bytes long, so the packet starts at 16 + 7 + 1 = 24. The packet may be empty, but without the
// zero byte the request is malformed.
std::optional<AmpRequest> parse_amp_request(const uint8_t* p, size_t n) {
  if (n < kIfNameLen + 2) return std::nullopt;
  AmpRequest r;
  // A name that fills all 16 bytes has no terminator, hence strnlen.
  r.ifname.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), kIfNameLen));
  const uint8_t* v = p + kIfNameLen;
  const size_t rest = n - kIfNameLen;
  const void* nul = std::memchr(v, 0, rest);
  if (nul == nullptr) return std::nullopt;
  const size_t var_len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - v);
  r.var.assign(reinterpret_cast<const char*>(v), var_len);
  r.packet.assign(v + var_len + 1, v + rest);
  return r;
}

AmpDrvNode::AmpDrvNode(const std::string& path, uid_t owner) : path_(path) {
  ::unlink(path.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which keeps room for the terminating zero.
  if (fd_ < 0 || path.size() >= sizeof sa.sun_path) {
    error_ = "node socket: " + path;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error_ = "bind " + path + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Best effort: when the tests do not run as root the caller owns it already.
  if (::chown(path.c_str(), owner, owner) != 0) ::chmod(path.c_str(), 0666);
  ::chmod(path.c_str(), 0660);
  // Requests queue in this buffer until the air's thread takes them; the kernel may grant less
  // than the 1 MiB asked for.
  int big = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

// The path is removed only when this object had bound it.
AmpDrvNode::~AmpDrvNode() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

// A timeout of 0 just looks, as serve does after its own poll. Timeout, socket error, an empty
// datagram and a malformed one all give nullopt.
std::optional<AmpRequest> AmpDrvNode::recv(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  uint8_t buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  return parse_amp_request(buf, static_cast<size_t>(n));
}

// --- the controllers and the air -------------------------------------------

struct FakeAmpAir::Ctrl {
  // Fixed once the controller is added; the link state below changes with the commands.
  FakeAmpCtrlOptions opt;
  std::unique_ptr<AmpDrvNode> node;
  std::unique_ptr<AmpWire> wire;
  Bytes local_assoc;
  // The controller's single physical link. Assigning {} to it is how reset, disconnect, a failed
  // link and a new request forget everything about the old one.
  struct Pl {
    bool in_use = false;
    bool creator = false;
    uint8_t handle = 0;
    // Compared with the other side's key in try_pl_up; a difference fails the link.
    Bytes key;
    Bytes remote_assoc;
    // Set when the last fragment of the other side's ASSOC is written; try_pl_up needs it on both
    // sides.
    bool assoc_done = false;
    // Keeps a creator from getting Channel Selected twice for one link.
    bool chan_selected = false;
    bool up = false;
  } pl;
  // One requested logical link. The handle means something only once `up` is set.
  struct Ll {
    uint8_t phy = 0;
    uint8_t tx_fs_id = 0;
    bool up = false;
    uint16_t handle = 0;
  };
  // Kept in the order of the requests, which try_ll_up relies on to pair the two sides.
  std::vector<Ll> lls;
};

FakeAmpAir::FakeAmpAir() = default;
FakeAmpAir::~FakeAmpAir() { stop(); }

// A controller joins ctrls_ only after its node and its wire have both opened. On failure the
// half-made one is destroyed, which also removes a node it had bound.
int FakeAmpAir::add(const FakeAmpCtrlOptions& opt) {
  auto c = std::make_unique<Ctrl>();
  c->opt = opt;
  c->node = std::make_unique<AmpDrvNode>(opt.node_path);
  if (!c->node->ok()) {
    error_ = c->node->error();
    return -1;
  }
  c->wire = std::make_unique<AmpWire>(opt.wire_if);
  if (!c->wire->ok()) {
    error_ = c->wire->error();
    return -1;
  }
  c->local_assoc = opt.local_assoc;
  // Each entry is a type byte, a 16-bit little-endian length and the value, so the default is 3 +
  // 6 bytes of address and 9 of channel list, 18 in all.
  if (c->local_assoc.empty()) {
    // MAC address entry, then a preferred channel list entry.
    c->local_assoc = {0x01, 0x06, 0x00};
    c->local_assoc.insert(c->local_assoc.end(), opt.drv_mac.begin(), opt.drv_mac.end());
    const uint8_t chan[] = {0x02, 0x06, 0x00, 'X', 'X', 'X', 0xC9, 0x01, 0x0B};
    c->local_assoc.insert(c->local_assoc.end(), chan, chan + sizeof chan);
  }
  ctrls_.push_back(std::move(c));
  return static_cast<int>(ctrls_.size() - 1);
}

bool FakeAmpAir::start() {
  if (ctrls_.empty() || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
  // Non-blocking at both ends: serve drains it until a read fails, and release_held must not block
  // its caller.
  if (::pipe2(release_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    stop_pipe_[0] = stop_pipe_[1] = -1;
    return false;
  }
  // Set before the thread starts, because serve leaves its loop when it finds this false.
  running_ = true;
  thread_ = std::thread([this] { serve(); });
  return true;
}

// The exchange lets one caller do the work, so a second stop, or the destructor after a stop or
// without a start, returns at once.
void FakeAmpAir::stop() {
  if (!running_.exchange(false)) return;
  // Closing the write end makes poll report a hang-up at the read end, which wakes serve.
  if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);
  // The thread still polls the read end, so that end is closed only after the join.
  if (thread_.joinable()) thread_.join();
  if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
  stop_pipe_[0] = stop_pipe_[1] = -1;
  for (int& fd : release_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// The byte only wakes the air's thread, which then calls release_now. Calls made before it wakes
// are drained together and count as one release.
void FakeAmpAir::release_held() {
  const uint8_t one = 1;
  if (release_pipe_[1] >= 0 && ::write(release_pipe_[1], &one, 1) < 0) {
    // Full: a release is already on its way.
  }
}

// On the air's thread.
void FakeAmpAir::release_now() {
  // A release after the first one lets the held physical link go; if none of that is pending it
  // does nothing.
  if (released_) {
    if (pl_gate_ != PlGate::kHeld) return;
    pl_gate_ = PlGate::kOpen;
    note("pl up let go");
    try_pl_up();
    return;
  }
  // The first release ends the holding of Channel Selected. In by-hand mode it also closes the
  // gate, so the next physical link waits for another release.
  released_ = true;
  if (by_hand_) pl_gate_ = PlGate::kHeld;
  if (held_chan_sel_.empty()) return;
  // Both hear at once, the first held first.
  for (const auto& [i, evt] : held_chan_sel_) send_evt(i, evt);
  held_chan_sel_.clear();
  note("channel select released");
}

// After a reset or a disconnect the link is gone, and its waiting Channel Selected must not be
// sent later.
void FakeAmpAir::drop_held(size_t i) {
  std::erase_if(held_chan_sel_, [i](const std::pair<size_t, Bytes>& h) { return h.first == i; });
}

std::vector<std::string> FakeAmpAir::log() const {
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

// The callback runs after the lock is let go, so it may call log() itself.
void FakeAmpAir::note(const std::string& line) {
  {
    std::lock_guard<std::mutex> l(mu_);
    log_.push_back(line);
  }
  if (log_fn_) log_fn_(line);
}

void FakeAmpAir::note_links() {
  int up = 0;
  for (const auto& c : ctrls_) up += c->pl.up ? 1 : 0;
  note("pl sides up " + std::to_string(up));
}

// A partner exists only with exactly two controllers: 0 gives 1 and 1 gives 0. Otherwise -1, and
// nothing is carried.
int FakeAmpAir::other(size_t i) const { return ctrls_.size() == 2 ? static_cast<int>(1 - i) : -1; }

// The poll list is the stop pipe, the release pipe, then the nodes in order, so controller i is
// found at i + 2.
void FakeAmpAir::serve() {
  std::vector<pollfd> fds;
  fds.push_back({stop_pipe_[0], POLLIN, 0});
  fds.push_back({release_pipe_[0], POLLIN, 0});
  for (auto& c : ctrls_) fds.push_back({c->node->fd(), POLLIN, 0});
  while (running_) {
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    // Checked first, so a stop is obeyed before any request that is still queued.
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      uint8_t drain[16];
      while (::read(release_pipe_[0], drain, sizeof drain) > 0) {
      }
      release_now();
    }
    // One request is taken from each ready node per round; what remains makes the next poll return
    // at once.
    for (size_t i = 0; i < ctrls_.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      if (auto r = ctrls_[i]->node->recv(0)) handle(i, *r);
    }
  }
}

void FakeAmpAir::send_evt(size_t i, const Bytes& evt) { ctrls_[i]->wire->send(amp_event_frame(ctrls_[i]->opt.drv_mac, evt)); }

// A command needs its two opcode bytes, its length byte and at least that many parameters; bytes
// beyond the stated length are ignored. Whatever fits neither form is logged and gets no answer.
void FakeAmpAir::handle(size_t i, const AmpRequest& r) {
  if (r.var == "HCI_cmd" && r.packet.size() >= 3 && r.packet[2] + 3u <= r.packet.size()) {
    const uint16_t opcode = get16(r.packet.data());
    char line[48];
    std::snprintf(line, sizeof line, "%zu cmd 0x%04x", i, opcode);
    note(line);
    handle_cmd(i, opcode, r.packet.data() + 3, r.packet[2]);
  } else if (r.var == "HCI_ACL_data" && r.packet.size() >= 4) {
    note(std::to_string(i) + " acl " + std::to_string(r.packet.size()));
    handle_acl(i, r.packet);
  } else {
    note(std::to_string(i) + " bad request");
  }
}

// Cases that return have sent their own answer. A `break` means the parameters were too short, and
// it ends in the same error reply as an unknown opcode.
void FakeAmpAir::handle_cmd(size_t i, uint16_t opcode, const uint8_t* p, size_t n) {
  Ctrl& c = *ctrls_[i];
  const FakeAmpInfo& info = c.opt.info;
  // The success status that starts the return parameters; the cases append to it.
  Bytes ret{0};
  switch (opcode) {
    // Only this controller's state is cleared; the other side is neither changed nor told.
    case HCI_RESET:
      drop_held(i);
      c.pl = {};
      c.lls.clear();
      send_evt(i, hci_cmd_complete(opcode, ret));
      return;
    case HCI_SET_EVENT_MASK_PAGE_2:
    case HCI_WRITE_FLOW_CONTROL_MODE:
      send_evt(i, hci_cmd_complete(opcode, ret));
      return;
    case HCI_READ_DATA_BLOCK_SIZE:
      put16(ret, c.opt.block_len);
      put16(ret, c.opt.block_len);
      put16(ret, c.opt.num_blocks);
      send_evt(i, hci_cmd_complete(opcode, ret));
      return;
    case HCI_READ_LOGICAL_LINK_ACCEPT_TIMEOUT:
      put16(ret, 0x1FA0);
      send_evt(i, hci_cmd_complete(opcode, ret));
      return;
    case HCI_READ_LOCAL_AMP_INFO:
      ret.push_back(info.amp_status);
      put32(ret, info.total_bw);
      put32(ret, info.max_guar_bw);
      put32(ret, info.min_latency);
      put32(ret, info.max_pdu);
      ret.push_back(info.ctrl_type);
      put16(ret, info.pal_caps);
      put16(ret, info.max_assoc_len);
      put32(ret, info.max_flush_to);
      put32(ret, info.be_flush_to);
      send_evt(i, hci_cmd_complete(opcode, ret));
      return;
    // The host reads its ASSOC in steps, and `remaining` includes the fragment being sent. With
    // 600 bytes, an offset of 248 reports 352 and returns 248 bytes, then an offset of 496 reports
    // 104 and returns the last 104.
    case HCI_READ_LOCAL_AMP_ASSOC: {
      if (n < 5) break;
      const uint8_t phy = p[0];
      const uint16_t so_far = get16(p + 1);
      const uint16_t max_len = get16(p + 3);
      const size_t total = c.local_assoc.size();
      const size_t remaining = so_far < total ? total - so_far : 0;
      size_t frag = std::min(remaining, kAssocFragMax);
      // A maximum length of 0 sets no limit of its own.
      if (max_len != 0) frag = std::min<size_t>(frag, max_len);
      ret.push_back(phy);
      put16(ret, static_cast<uint16_t>(remaining));
      // total - remaining equals so_far, or the end when so_far lies past it, so the range stays
      // within the vector and is then empty.
      ret.insert(ret.end(), c.local_assoc.begin() + static_cast<long>(total - remaining),
                 c.local_assoc.begin() + static_cast<long>(total - remaining + frag));
      send_evt(i, hci_cmd_complete(opcode, ret));
      return;
    }
    case HCI_WRITE_REMOTE_AMP_ASSOC: {
      if (n < 5) break;
      const uint8_t phy = p[0];
      const uint16_t so_far = get16(p + 1);
      const uint16_t remaining = get16(p + 3);
      // Offset 0 starts a new ASSOC and discards what an earlier attempt had written.
      if (so_far == 0) c.pl.remote_assoc.clear();
      c.pl.remote_assoc.insert(c.pl.remote_assoc.end(), p + 5, p + n);
      // `remaining` counts this fragment as well, so the last one is the one that covers it: 248
      // of 300 does not finish, the following 52 of 52 does. The handle must also be that of the
      // link in progress.
      if (n - 5 >= remaining && c.pl.in_use && c.pl.handle == phy) c.pl.assoc_done = true;
      ret.push_back(phy);
      send_evt(i, hci_cmd_complete(opcode, ret));
      if (c.pl.creator && c.pl.assoc_done && !c.pl.chan_selected) {
        c.pl.chan_selected = true;
        const bool first = held_chan_sel_.empty();
        // The first creator's event is held. The second one's is held only in by-hand mode;
        // otherwise it goes on to the branch below, which sends both.
        if (hold_chan_sel_ && !released_ && (first || by_hand_)) {
          held_chan_sel_.emplace_back(i, hci_event(HCI_CHANNEL_SELECTED_EVT, {phy}));
          note(std::to_string(i) + " channel select held");
          if (!first) note("both creating");
          try_pl_up();
          return;
        }
        if (!held_chan_sel_.empty()) {
          // Both creating: both hear at once, the held one first.
          held_chan_sel_.emplace_back(i, hci_event(HCI_CHANNEL_SELECTED_EVT, {phy}));
          release_now();
          // release_now has just ended the holding; clearing this arms it again for the next pair
          // of creations.
          released_ = false;
          try_pl_up();
          return;
        }
        send_evt(i, hci_event(HCI_CHANNEL_SELECTED_EVT, {phy}));
      }
      try_pl_up();
      return;
    }
    case HCI_CREATE_PHYSICAL_LINK:
    case HCI_ACCEPT_PHYSICAL_LINK: {
      // The first test makes p[1], the key length, readable for the second; the key itself starts
      // at p + 3.
      if (n < 3 || n < 3u + p[1]) break;
      // A new request replaces the old link entirely, so a host that drops its own creation to
      // accept the other's must write the ASSOC again.
      c.pl = {};
      c.pl.in_use = true;
      c.pl.creator = opcode == HCI_CREATE_PHYSICAL_LINK;
      c.pl.handle = p[0];
      c.pl.key.assign(p + 3, p + 3 + p[1]);
      send_evt(i, hci_cmd_status(opcode, 0));
      return;
    }
    case HCI_DISCONNECT_PHYSICAL_LINK: {
      if (n < 2) break;
      send_evt(i, hci_cmd_status(opcode, 0));
      send_evt(i, hci_event(HCI_DISC_PHYSICAL_LINK_COMP_EVT, {0, p[0], p[1]}));
      // A link still being made ends as a controller ends it: its Physical
      // Link Complete follows, with no connection.
      if (c.pl.in_use && !c.pl.up && c.pl.handle == p[0])
        send_evt(i, hci_event(HCI_PHYSICAL_LINK_COMP_EVT, {kStatusNoConnection, p[0]}));
      drop_held(i);
      const int o = other(i);
      // A link that was up ends on both sides: the partner gets its own completion, with its own
      // handle and the remote reason.
      if (c.pl.up && o >= 0 && ctrls_[o]->pl.up) {
        send_evt(o, hci_event(HCI_DISC_PHYSICAL_LINK_COMP_EVT, {0, ctrls_[o]->pl.handle, kReasonRemote}));
        ctrls_[o]->pl = {};
        ctrls_[o]->lls.clear();
        note(std::to_string(o) + " pl down");
      }
      // Remembered before the state is cleared, because the count of sides still up is logged only
      // after the clearing.
      const bool was_up = c.pl.up;
      c.pl = {};
      c.lls.clear();
      note(std::to_string(i) + " pl down");
      if (was_up) note_links();
      return;
    }
    case HCI_CREATE_LOGICAL_LINK:
    case HCI_ACCEPT_LOGICAL_LINK: {
      // One byte of physical link handle and two flow specifications of 16 bytes each make 33. The
      // second byte, p[1], is the transmit specification's identifier.
      if (n < 33) break;
      send_evt(i, hci_cmd_status(opcode, 0));
      // Waits in the list with `up` false until the other side has asked as well.
      c.lls.push_back({p[0], p[1], false, 0});
      try_ll_up();
      return;
    }
    case HCI_DISCONNECT_LOGICAL_LINK: {
      if (n < 2) break;
      const uint16_t h = get16(p);
      // A handle this controller does not have (already gone, or never
      // made) is refused as a controller refuses it, with no completion.
      if (std::none_of(c.lls.begin(), c.lls.end(), [h](const Ctrl::Ll& l) { return l.up && l.handle == h; })) {
        send_evt(i, hci_cmd_status(opcode, kStatusNoConnection));
        return;
      }
      send_evt(i, hci_cmd_status(opcode, 0));
      Bytes d{0};
      put16(d, h);
      d.push_back(kReasonLocal);
      send_evt(i, hci_event(HCI_DISC_LOGICAL_LINK_COMP_EVT, d));
      std::erase_if(c.lls, [h](const Ctrl::Ll& l) { return l.up && l.handle == h; });
      // Both sides share the handle number. The partner is told only if it really had the link,
      // with the same event and another reason.
      if (const int o = other(i); o >= 0) {
        const size_t before = ctrls_[o]->lls.size();
        std::erase_if(ctrls_[o]->lls, [h](const Ctrl::Ll& l) { return l.up && l.handle == h; });
        if (ctrls_[o]->lls.size() != before) {
          d.back() = kReasonRemote;
          send_evt(o, hci_event(HCI_DISC_LOGICAL_LINK_COMP_EVT, d));
        }
      }
      return;
    }
    case HCI_LOGICAL_LINK_CANCEL: {
      if (n < 2) break;
      // Only a link still waiting can be cancelled. The reply reports success even when none
      // matched.
      std::erase_if(c.lls, [&](const Ctrl::Ll& l) { return !l.up && l.phy == p[0] && l.tx_fs_id == p[1]; });
      ret.push_back(p[0]);
      ret.push_back(p[1]);
      send_evt(i, hci_cmd_complete(opcode, ret));
      return;
    }
    case HCI_FLOW_SPEC_MODIFY: {
      if (n < 2) break;
      send_evt(i, hci_cmd_status(opcode, 0));
      Bytes d{0};
      put16(d, get16(p));
      send_evt(i, hci_event(HCI_FLOW_SPEC_MODIFY_COMP_EVT, d));
      return;
    }
    default:
      break;
  }
  // Reached by unknown opcodes and by commands with too few parameters.
  send_evt(i, hci_cmd_complete(opcode, {0x01}));
}

// A link needs both ASSOCs written, neither side up, and one creator facing one acceptor. It is
// tried after each ASSOC write and after a release, since either can be the last missing piece.
void FakeAmpAir::try_pl_up() {
  if (ctrls_.size() != 2) return;
  Ctrl& a = *ctrls_[0];
  Ctrl& b = *ctrls_[1];
  if (!a.pl.in_use || !b.pl.in_use || a.pl.up || b.pl.up || !a.pl.assoc_done || !b.pl.assoc_done ||
      a.pl.creator == b.pl.creator)
    return;
  if (pl_gate_ == PlGate::kHeld) {
    // The attempt may be repeated while the gate is shut, but the wait is logged once.
    if (!pl_held_noted_) note("pl up held");
    pl_held_noted_ = true;
    return;
  }
  // Both hosts get a completion either way, each with its own link handle.
  const uint8_t status = a.pl.key == b.pl.key ? 0 : kStatusAuthFailure;
  send_evt(0, hci_event(HCI_PHYSICAL_LINK_COMP_EVT, {status, a.pl.handle}));
  send_evt(1, hci_event(HCI_PHYSICAL_LINK_COMP_EVT, {status, b.pl.handle}));
  if (status == 0) {
    a.pl.up = b.pl.up = true;
    note("0 pl up");
    note("1 pl up");
    note_links();
  } else {
    // After a key mismatch both sides start over with a new create and accept.
    a.pl = {};
    b.pl = {};
    note("pl keys differ");
  }
}

// Pairs the oldest waiting request of one side with the oldest of the other, and goes on until one
// side has none left. Both get the same new handle, which lets handle_acl match by number.
void FakeAmpAir::try_ll_up() {
  if (ctrls_.size() != 2 || !ctrls_[0]->pl.up || !ctrls_[1]->pl.up) return;
  for (;;) {
    Ctrl::Ll* la = nullptr;
    Ctrl::Ll* lb = nullptr;
    for (auto& l : ctrls_[0]->lls)
      if (!l.up && la == nullptr) la = &l;
    for (auto& l : ctrls_[1]->lls)
      if (!l.up && lb == nullptr) lb = &l;
    if (la == nullptr || lb == nullptr) return;
    const uint16_t h = next_ll_handle_++;
    Ctrl::Ll* both[2] = {la, lb};
    for (size_t i = 0; i < 2; ++i) {
      both[i]->up = true;
      both[i]->handle = h;
      Bytes d{0};
      put16(d, h);
      d.push_back(both[i]->phy);
      d.push_back(both[i]->tx_fs_id);
      send_evt(i, hci_event(HCI_LOGICAL_LINK_COMP_EVT, d));
    }
    note("ll up " + std::to_string(h));
  }
}

void FakeAmpAir::handle_acl(size_t i, const Bytes& pkt) {
  Ctrl& c = *ctrls_[i];
  // The low 12 bits are the handle; the boundary and broadcast flags sit above them.
  const uint16_t h = get16(pkt.data()) & 0x0FFF;
  const uint16_t len = get16(pkt.data() + 2);
  // A packet whose length field does not match its size is ignored and returns no blocks.
  if (len + 4u != pkt.size()) return;
  const int o = other(i);
  bool carried = false;
  if (o >= 0) {
    for (const auto& l : ctrls_[o]->lls) {
      if (l.up && l.handle == h) carried = true;
    }
  }
  // Sent on the receiver's wire and from the receiver's near-end address, as if its own driver had
  // taken it off the air.
  if (carried) ctrls_[o]->wire->send(amp_acl_frame(ctrls_[o]->opt.drv_mac, pkt));
  // Rounds up: with 1492-byte blocks, 1492 bytes use 1 block and 1500 use 2. An empty packet would
  // give 0 and is reported as 1 below.
  const uint16_t blocks = static_cast<uint16_t>((len + c.opt.block_len - 1) / c.opt.block_len);
  Bytes d;
  put16(d, c.opt.num_blocks);
  d.push_back(1);
  put16(d, h);
  put16(d, 1);
  put16(d, blocks == 0 ? 1 : blocks);
  // Sent even when the packet was not carried, so the sender gets its blocks back.
  send_evt(i, hci_event(HCI_NUM_COMPL_DATA_BLOCKS_EVT, d));
}

}  // namespace hvp::test
