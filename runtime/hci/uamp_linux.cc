/*
 * Carries the AMP controller's HCI traffic over the Wi-Fi driver: UAMP_Write sends packets as
 * named private requests, and two detached threads receive events and ACL data on packet sockets.
 * UAMP_Init picks the interface, UAMP_Open starts both receivers through init_rx, and UAMP_Close
 * ends them by closing the write ends of their stop pipes. A thread polls its socket and pipe,
 * checks the sender, parses the frame and hands the result to the hcisu layer; a read error goes
 * to lost_driver, which tries to bring the port back. g_mu guards the shared name and pipe ends,
 * while the id and counters are atomics.
 */
#include "runtime/hci/uamp_linux.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/properties.h"
#include "platform/safe_file.h"
#include "platform/thread.h"
#include "platform/wifi_drv.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_amp.h"

namespace {

constexpr const char* kTag = "UAMP_LINUX";
constexpr size_t kMacLen = 6;
constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58};
// Largest /proc/net/dev read: a few hundred interfaces.
constexpr size_t kNetDevMax = 64 * 1024;

// handle_rx_pkt receives straight into a GKI buffer, so the 8 SNAP bytes land where BT_HDR lies
// and the ACL packet starts right behind it. With another header size the payload would have to be
// moved.
static_assert(sizeof(BT_HDR) == UAMP_SNAP_HDR_LEN, "the ACL header overlays the SNAP header");

// What one receive thread owns: its socket, the read end of its stop pipe
// and the hardware address frames must come from.
struct tUAMP_RX_CTX {
  // Selects the socket type, the frame handler and the log texts.
  bool is_event;
  int sock = -1;
  int stop_rd = -1;
  std::array<uint8_t, kMacLen> drv_mac{};  // the interface's own address: the driver's
  char ifname[WIFI_DRV_IFNAMSIZ] = {};
  uint32_t gen = 0;  // the open it belongs to
  // 72 + 2 + 255 = 329 bytes: the driver's prefix, the event code and length byte, and the most
  // parameters a one-byte length can state.
  std::array<uint8_t, UAMP_EVT_AREA_SIZE> evt_area{};
};

struct tUAMP_MGR {
  tUAMP_CBACK p_cback = nullptr;
  char wl_ifname[WIFI_DRV_IFNAMSIZ + 1] = {};
  // Atomic because the packet thread reads it for each ACL frame without taking g_mu.
  std::atomic<uint8_t> ctrl_id{0};
  // Write ends of the stop pipes, -1 when there is none. Closing one is the stop signal; no byte
  // is written.
  int evt_stop_wr = -1;
  int pkt_stop_wr = -1;
};

tUAMP_MGR g_uamp_mgr;
std::mutex g_mu;  // g_uamp_mgr's name and pipe ends
std::atomic<int> g_threads{0};
// Opens so far: both threads of one open see the same error, and only the
// first handles it; a later open is never closed for an older one's error.
std::atomic<uint32_t> g_open_gen{0};
// Held through a whole recovery, so the second thread to fail waits here and then compares its
// generation with the one the first left behind.
std::mutex g_recover_mu;

uint8_t ctx_ctrl_id() { return g_uamp_mgr.ctrl_id.load(); }

// Leaves -1 behind, so closing the same slot again does nothing and cannot hit a descriptor number
// that has been reused.
void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Keeps control and non-ASCII bytes of an interface name out of the log: a newline becomes the
// four characters \x0a.
std::string escaped(const char* s) {
  std::string out;
  for (const char* p = s; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The configured prefixes, comma-separated.
bool matches_prefix(const char* drv) {
  char value[PROP_VALUE_MAX];
  // The default list applies when the property is not set.
  property_get(UAMP_PROP_DRV_PREFIXES, value, UAMP_DEFAULT_DRV_PREFIXES);
  std::string_view rest(value);
  // One prefix per pass: "wl,ab" gives "wl", then "ab". Blanks are not trimmed, and since the
  // caller passes at most three characters of the driver's name, a longer prefix matches nothing.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view prefix = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Any name starts with the empty prefix, so a stray comma would otherwise select the first
    // interface that answers.
    if (!prefix.empty() && std::string_view(drv).starts_with(prefix)) return true;
  }
  return false;
}

// Appends until read reports end of file, as one read need not return the whole list. On false,
// out may hold a partial list.
bool read_net_dev(std::string* out) {
  hvp::UniqueFd fd(hvp::open_regular_read("/proc/net/dev"));
  if (!fd.valid()) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before appending, so out stays within 64 KiB; exactly that much is still accepted.
    if (out->size() + static_cast<size_t>(n) > kNetDevMax) return false;
    out->append(chunk, static_cast<size_t>(n));
  }
}

// The name, cut to what the request holds, always terminated (ifr is zeroed).
void set_ifname(ifreq* p_ifr, const char* ifname) {
  std::memcpy(p_ifr->ifr_name, ifname, ::strnlen(ifname, IFNAMSIZ - 1));
}

// Both outputs are valid only on true; on false errno is that of the failed request, which init_rx
// logs.
bool iface_info(int sock, const char* ifname, int* p_index, std::array<uint8_t, kMacLen>* p_mac) {
  ifreq ifr{};
  set_ifname(&ifr, ifname);
  if (::ioctl(sock, SIOCGIFINDEX, &ifr) != 0) return false;
  *p_index = ifr.ifr_ifindex;
  // The index and the hardware address share a union in ifreq, so the index is copied out first
  // and the request is rebuilt, name included, for the second query.
  std::memset(&ifr, 0, sizeof ifr);
  set_ifname(&ifr, ifname);
  if (::ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) return false;
  std::memcpy(p_mac->data(), ifr.ifr_hwaddr.sa_data, kMacLen);
  return true;
}

bool iface_is_up(const char* ifname) {
  // The socket serves only as a handle for the flags request. Failing to get one, or to read the
  // flags, counts as down.
  hvp::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  ifreq ifr{};
  set_ifname(&ifr, ifname);
  return ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
}

// Only frames the driver sent up on the link count: never our own outgoing
// frames, never another station's.
bool from_peer(const sockaddr_ll& sll, socklen_t sl, const tUAMP_RX_CTX& ctx) {
  // A shorter address would leave fields of sll unfilled, so the size is tested before they are
  // read. The address length must be 6 because the comparison covers six bytes.
  if (sl < sizeof sll || sll.sll_pkttype == PACKET_OUTGOING || sll.sll_halen != kMacLen) return false;
  return std::memcmp(sll.sll_addr, ctx.drv_mac.data(), kMacLen) == 0;
}

// A read error on either socket: the driver is gone. The transport is closed
// (controller absent); when the interface can be found and brought up again
// the port is reopened and the controller reported present.
void lost_driver(const tUAMP_RX_CTX& ctx) {
  std::lock_guard<std::mutex> l(g_recover_mu);
  // If both threads of open 1 fail, the first matches generation 1 and recovers; a reopen raises
  // the counter to 2, so the second finds 1 != 2 and leaves the new port alone. The generation is
  // tested first, so a stale thread does not reach hcisu_amp_error.
  if (ctx.gen != g_open_gen.load() || hcisu_amp_error() == 0) return;
  char name[WIFI_DRV_IFNAMSIZ + 1] = {};
  // Searched again instead of reusing the stored name, since the driver may return under another
  // one.
  if (!wl_get_interface_name(name) || name[0] == '\0') return;
  wifi_drv_iface_up(name);
  // The flags are read back because the request above gives no result here; without an interface
  // that is up, the controller stays absent.
  if (!iface_is_up(name)) return;
  hvp_log_print(HVP_LOG_INFO, kTag, "handle_event: Re-enable wifi interface for BT AMP");
  // Runs on the failing receive thread with g_recover_mu held, so nothing called from here may
  // wait for this thread to end.
  hcisu_amp_dev_present();
}

// False when the socket failed and the thread should end.
bool handle_event(tUAMP_RX_CTX& ctx) {
  sockaddr_ll sll{};
  socklen_t sl = sizeof sll;
  // Must not block even if poll's readiness proves false, or the thread would miss its stop pipe.
  // A frame longer than the area is cut, and the parser judges only the bytes kept.
  const ssize_t n = ::recvfrom(ctx.sock, ctx.evt_area.data(), ctx.evt_area.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sll), &sl);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Error reading event socket: %s\n", __func__, std::strerror(errno));
    lost_driver(ctx);
    return false;
  }
  if (n == 0) {
    HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: EOF on event socket", __func__);
    return true;
  }
  if (!from_peer(sll, sl, ctx)) {
    HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "%s: frame not from the driver dropped", __func__);
    return true;
  }
  uint16_t len = 0;
  const uint8_t* p_evt = uamp_parse_event_frame(ctx.evt_area.data(), static_cast<size_t>(n), &len);
  // p_evt points into evt_area, which the next receive overwrites, so it is good only for the
  // duration of this call.
  if (p_evt != nullptr) hcisu_handle_amp_evt_buf(p_evt, len);
  return true;
}

bool handle_rx_pkt(tUAMP_RX_CTX& ctx) {
  BT_HDR* p_buf = nullptr;
  // Receiving stops taking buffers once the pool is down to the reserve, which leaves the rest for
  // the pool's other users.
  if (GKI_poolfreecount(HCISU_ACL_POOL) > HCISU_AMP_ACL_RESERVE)
    p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(HCISU_ACL_POOL));
  // Without a pool buffer the frame is still read, into here, and dropped. Left in the socket it
  // would make poll return at once, again and again.
  std::array<uint8_t, UAMP_FRAME_BUF_SIZE> scratch;
  // The pool's buffers must hold at least UAMP_FRAME_BUF_SIZE bytes, as the frame is written from
  // the very start of the buffer.
  uint8_t* area = p_buf != nullptr ? reinterpret_cast<uint8_t*>(p_buf) : scratch.data();
  sockaddr_ll sll{};
  socklen_t sl = sizeof sll;
  const ssize_t n = ::recvfrom(ctx.sock, area, UAMP_FRAME_BUF_SIZE, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sll), &sl);
  if (n <= 0 || p_buf == nullptr || !from_peer(sll, sl, ctx)) {
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Error reading packet rx socket: %s\n", __func__, std::strerror(errno));
      lost_driver(ctx);
      return false;
    }
    if (n == 0) {
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: EOF on packet rx socket", __func__);
    } else if (p_buf == nullptr) {
      HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "%s: no buffer, frame dropped", __func__);
    } else {
      HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "%s: frame not from the driver dropped", __func__);
    }
    return true;
  }
  const int acl_len = uamp_parse_acl_frame(area, static_cast<size_t>(n));
  if (acl_len < 0) {
    GKI_freebuf(p_buf);
    return true;
  }
  // The header may be filled in only now: its fields overlay the SNAP bytes that the parser had to
  // check. The controller id is merged into the event code.
  p_buf->event = static_cast<uint16_t>(BT_EVT_TO_BTU_HCI_ACL | ctx_ctrl_id());
  p_buf->len = static_cast<uint16_t>(acl_len);
  // The ACL packet begins directly behind the header, so no offset is needed.
  p_buf->offset = 0;
  p_buf->layer_specific = 0;
  // The buffer is handed over here and must not be touched or freed afterwards.
  hcisu_handle_amp_acl_buf(p_buf);
  return true;
}

// Owns ctx from its start: closes both descriptors and frees it on the way out, whatever ended the
// loop.
void* rx_thread(void* arg) {
  tUAMP_RX_CTX* ctx = static_cast<tUAMP_RX_CTX*>(arg);
  const char* who = ctx->is_event ? "event_thread" : "packet_rx_thread";
  // The packet thread puts itself under normal scheduling, for which 0 is the only valid priority,
  // so it does not keep an inherited real-time policy. The event thread keeps what it was given.
  if (!ctx->is_event) {
    sched_param sp{};
    sp.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
  }
  hvp_log_print(HVP_LOG_INFO, kTag, ctx->is_event ? "Start event wait loop\n" : "Start packet rx wait loop\n");
  for (;;) {
    pollfd fds[2] = {{ctx->stop_rd, POLLIN, 0}, {ctx->sock, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (ctx->is_event) {
        hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Unhandled signal on qlmr event socket\n", who);
      } else {
        hvp_log_print(HVP_LOG_ERROR, kTag, "packet_rx_thread(): Unhandled signal %d on pkt rx socket\n", errno);
      }
      break;
    }
    // Closing the write end shows up as POLLHUP, which poll reports without being asked, hence the
    // test for any bit and not just POLLIN. It comes before the socket so that waiting frames
    // cannot delay a stop.
    if (fds[0].revents != 0) {
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: stop rcvd on dispatcher pipe\n", who);
      break;
    }
    // Error bits on the socket lead to the handler too; its recvfrom then picks up the actual
    // error.
    if (fds[1].revents != 0 && !(ctx->is_event ? handle_event(*ctx) : handle_rx_pkt(*ctx))) break;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, ctx->is_event ? "%s: End event wait loop\n" : "%s: End packet rx wait loop\n", who);
  close_fd(&ctx->sock);
  close_fd(&ctx->stop_rd);
  hvp_log_print(HVP_LOG_INFO, kTag, "Exit %s\n", who);
  delete ctx;
  // Lowered after the descriptors are closed and ctx is freed, so a count of 0 means the threads
  // have released them.
  g_threads.fetch_sub(1);
  return nullptr;
}

// Sets up one receiver; its stop pipe's write end in *p_stop_wr.
bool init_rx(bool is_event, int* p_stop_wr) {
  const char* who = is_event ? "init_event_rx" : "init_pkt_rx";
  char name[WIFI_DRV_IFNAMSIZ + 1] = {};
  // A failed search and a search that found nothing both end the open.
  if (!wl_get_interface_name(name) || name[0] == '\0') {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: no Wi-Fi interface\n", who);
    return false;
  }
  if (is_event) hvp_log_print(HVP_LOG_INFO, kTag, "ifr_name (%s)\n", escaped(name).c_str());
  const uint16_t proto = is_event ? UAMP_ETH_P_EVENT : ETH_P_802_2;
  auto* ctx = new tUAMP_RX_CTX{};
  ctx->is_event = is_event;
  // UAMP_Open raises the counter only after both receivers have started, so the open under way is
  // the current value plus one.
  ctx->gen = g_open_gen.load() + 1;
  std::memcpy(ctx->ifname, name, sizeof ctx->ifname - 1);
  // SOCK_RAW keeps the Ethernet header, which the event offsets count from; SOCK_DGRAM strips it,
  // so an ACL frame starts at its LLC/SNAP header.
  ctx->sock = ::socket(AF_PACKET, (is_event ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(proto));
  int index = 0;
  int pipe_fds[2] = {-1, -1};
  bool ok = false;
  if (ctx->sock < 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Cannot open socket", who);
  } else if (!iface_info(ctx->sock, name, &index, &ctx->drv_mac)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Cannot get index %d\n", who, errno);
  } else {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(proto);
    sll.sll_ifindex = index;
    // Until bound to the index, a packet socket takes frames of its protocol from all interfaces.
    if (::bind(ctx->sock, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, is_event ? "%s: Cannot bind event socket" : "%s: Cannot bind socket", who);
    } else if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: pipe failed\n", who);
    } else {
      ctx->stop_rd = pipe_fds[0];
      // Counted before the start, because the thread may end and lower the count before this
      // function goes on.
      g_threads.fetch_add(1);
      if (hvp_thread_start_detached(rx_thread, ctx)) {
        ok = true;
      } else {
        g_threads.fetch_sub(1);
        // The read end already sits in ctx and is closed with it below.
        close_fd(&pipe_fds[1]);
      }
    }
  }
  // Without a running thread ctx still belongs to this function. After a successful start it must
  // not be touched, as the thread may already have deleted it.
  if (!ok) {
    close_fd(&ctx->sock);
    close_fd(&ctx->stop_rd);
    delete ctx;
    return false;
  }
  *p_stop_wr = pipe_fds[1];
  std::lock_guard<std::mutex> l(g_mu);
  std::memcpy(g_uamp_mgr.wl_ifname, name, sizeof name);
  return true;
}

}  // namespace

// Returns a pointer into buf, not a copy. The reader goes to 28 for the type, skips 12 bytes to 44
// for the length, then 24 more to the event at 72.
const uint8_t* uamp_parse_event_frame(const uint8_t* buf, size_t n, uint16_t* p_len) {
  hvp::ByteReader r(buf, n);
  r.skip(UAMP_EVT_TYPE_OFF);
  const uint32_t type = r.u32be();
  r.skip(UAMP_EVT_LEN_OFF - UAMP_EVT_TYPE_OFF - 4);
  const uint32_t data_len = r.u32be();
  r.skip(UAMP_EVT_DATA_OFF - UAMP_EVT_LEN_OFF - 4);
  if (!r.ok() || type != UAMP_EVT_TYPE_HCI) return nullptr;
  // The length must lie within what was read, and the event's own length
  // byte within that.
  if (data_len < 2 || data_len > r.remaining()) {
    HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "handle_event: event length %u past the frame's %zu bytes dropped", data_len,
                    r.remaining());
    return nullptr;
  }
  const uint8_t* p_evt = buf + UAMP_EVT_DATA_OFF;
  // The event is a code, a length byte and its parameters: a length byte of 4 needs 6 bytes, so a
  // data length of 5 is dropped. Extra bytes are tolerated and stay counted in *p_len.
  if (static_cast<uint32_t>(p_evt[1]) + 2 > data_len) {
    HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "handle_event: event 0x%02x claims %u bytes in %u, dropped", p_evt[0],
                    p_evt[1], data_len);
    return nullptr;
  }
  *p_len = static_cast<uint16_t>(data_len);
  return p_evt;
}

int uamp_parse_acl_frame(const uint8_t* buf, size_t n) {
  hvp::ByteReader r(buf, n);
  uint8_t snap[sizeof kSnap];
  r.bytes(snap, sizeof snap);
  const uint16_t proto = r.u16be();
  r.u16le();  // handle and flags
  const uint16_t data_len = r.u16le();
  if (!r.ok() || std::memcmp(snap, kSnap, sizeof kSnap) != 0 || proto != UAMP_SNAP_PROTO_ACL) return -1;
  // Link-level padding after the packet is dropped; a packet longer than the
  // frame is not one.
  if (data_len > r.remaining()) {
    HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "handle_rx_pkt: ACL length %u past the frame's %zu bytes dropped", data_len,
                    r.remaining());
    return -1;
  }
  // Counts the 4 bytes of handle and length but not the SNAP header. A 120-byte frame with data
  // length 100 has 108 bytes left after the 12 read, so it gives 104 and 8 bytes of padding are
  // ignored.
  return 4 + data_len;
}

int wl_is_drv_init_done() { return 1; }

int wl_get_dev_type(const char* ifname, char* drv_name, size_t n, bool* socket_failed) {
  char full[64];
  const tWIFI_DRV_NAME_RESULT r = wifi_drv_get_driver_name(ifname, full, sizeof full);
  *socket_failed = r.socket_failed;
  // Cleared before the error check, so the caller gets an empty string on failure.
  if (n > 0) drv_name[0] = '\0';
  if (r.err != 0) return r.err;
  if (n > 0) {
    // The smallest of the name's length, three and the room left beside the terminator: "wlan"
    // with n = 4 becomes "wla".
    const size_t k = std::min({strnlen(full, sizeof full), size_t{3}, n - 1});
    std::memcpy(drv_name, full, k);
    drv_name[k] = '\0';
  }
  return 0;
}

bool wl_get_interface_name(char* name) {
  name[0] = '\0';
  std::string dev;
  // An unreadable list counts as no interface found, not as a failed search: true with an empty
  // name.
  if (!read_net_dev(&dev)) return true;
  size_t pos = 0;
  int line = 0;
  while (pos < dev.size()) {
    size_t end = dev.find('\n', pos);
    if (end == std::string::npos) end = dev.size();
    std::string_view l(dev.data() + pos, end - pos);
    pos = end + 1;
    // The first two lines of /proc/net/dev are column headings.
    if (line++ < 2) continue;
    const size_t start = l.find_first_not_of(" \t");
    const size_t colon = l.find(':');
    // Skips lines without a name before the colon. In "  wlan0: 12" start is 2 and colon 7, which
    // gives the five characters "wlan0".
    if (start == std::string_view::npos || colon == std::string_view::npos || colon <= start) continue;
    const std::string_view ifname = l.substr(start, colon - start);
    if (ifname.size() >= WIFI_DRV_IFNAMSIZ) continue;
    char candidate[WIFI_DRV_IFNAMSIZ] = {};
    std::memcpy(candidate, ifname.data(), ifname.size());
    char drv[4];
    bool socket_failed = false;
    const int err = wl_get_dev_type(candidate, drv, sizeof drv, &socket_failed);
    if (socket_failed || err == EPERM) {
      // The daemon stays up without AMP: the open fails instead.
      hvp_log_print(HVP_LOG_ERROR, kTag, "uamp_linux: %s: %s", socket_failed ? "socket" : "wl_get_dev_type",
                    std::strerror(err));
      return false;
    }
    // Other errors concern this interface alone, so the search moves on.
    if (err != 0) continue;
    if (matches_prefix(drv)) {
      std::memcpy(name, candidate, sizeof candidate);
      return true;
    }
  }
  return true;
}

// Returns 1 even when no interface is found; the stored name is then empty, and UAMP_Write fails
// with ENODEV until an open stores one.
uint8_t UAMP_Init(tUAMP_CBACK p_cback) {
  hvp_log_print(HVP_LOG_INFO, kTag, "UAMP_Init");
  char name[WIFI_DRV_IFNAMSIZ + 1] = {};
  // The Wi-Fi interface found, not a fixed name, is the one brought up.
  if (wl_get_interface_name(name) && name[0] != '\0') wifi_drv_iface_up(name);
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_uamp_mgr.p_cback = p_cback;
    g_uamp_mgr.ctrl_id.store(0);
    std::memcpy(g_uamp_mgr.wl_ifname, name, sizeof name);
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: wl_interface_name: %s", __func__, escaped(name).c_str());
  return 1;
}

uint8_t UAMP_Open(uint8_t ctrl_id) {
  hvp_log_print(HVP_LOG_INFO, kTag, "UAMP_Open");
  int evt_wr = -1;
  int pkt_wr = -1;
  // Set before the receivers start, since the packet thread tags its buffers with it.
  g_uamp_mgr.ctrl_id.store(ctrl_id);
  if (!init_rx(true, &evt_wr)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error opening uamp port");
    return 0;
  }
  if (!init_rx(false, &pkt_wr)) {
    close_fd(&evt_wr);  // ends the event thread
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error opening uamp port");
    return 0;
  }
  g_open_gen.fetch_add(1);
  {
    std::lock_guard<std::mutex> l(g_mu);
    // Ends the threads of an earlier open that was not closed; overwriting the descriptors would
    // leave those threads running.
    close_fd(&g_uamp_mgr.evt_stop_wr);
    close_fd(&g_uamp_mgr.pkt_stop_wr);
    g_uamp_mgr.evt_stop_wr = evt_wr;
    g_uamp_mgr.pkt_stop_wr = pkt_wr;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "uamp port opened");
  return 1;
}

uint16_t UAMP_Write(uint8_t /*ctrl_id*/, const uint8_t* p_data, uint16_t len, uint8_t channel) {
  const char* var = nullptr;
  size_t var_len = 0;
  if (channel == UAMP_CH_HCI_CMD) {
    var = UAMP_CMD_VAR;
    // sizeof counts the terminating NUL, which separates name and packet: 8 bytes here, leaving
    // 2088 of the 2096 for the command.
    var_len = sizeof UAMP_CMD_VAR;
  } else if (channel == UAMP_CH_HCI_DATA) {
    var = UAMP_ACL_VAR;
    var_len = sizeof UAMP_ACL_VAR;
  }
  // Stands for an unknown channel or a packet that does not fit.
  int err = EINVAL;
  if (var != nullptr && var_len + len <= UAMP_FRAME_BUF_SIZE) {
    std::array<uint8_t, UAMP_FRAME_BUF_SIZE> frame{};
    hvp::ByteWriter w(frame.data(), frame.size());
    w.bytes(reinterpret_cast<const uint8_t*>(var), var_len);
    w.bytes(p_data, len);
    char name[WIFI_DRV_IFNAMSIZ + 1];
    {
      std::lock_guard<std::mutex> l(g_mu);
      // Copied so that the driver request runs without g_mu held.
      std::memcpy(name, g_uamp_mgr.wl_ifname, sizeof name);
    }
    err = !w.ok() ? EINVAL : name[0] == '\0' ? ENODEV : wifi_drv_priv_request(name, frame.data(), static_cast<uint32_t>(w.pos()));
  }
  if (err != 0) {
    HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "UAMP_Write error: %i  ( 0=success )\n", err);
    return 0;
  }
  return len;
}

// Does not wait: the threads notice the closed pipes and end by themselves, and
// uamp_running_threads tells when.
void UAMP_Close(uint8_t ctrl_id) {
  hvp_log_print(HVP_LOG_INFO, kTag, "UAMP_Close");
  if (ctrl_id != AMP_CONTROLLER_ID) return;
  std::lock_guard<std::mutex> l(g_mu);
  close_fd(&g_uamp_mgr.evt_stop_wr);
  close_fd(&g_uamp_mgr.pkt_stop_wr);
}

int uamp_running_threads() { return g_threads.load(); }

void uamp_get_ifname(char* name) {
  std::lock_guard<std::mutex> l(g_mu);
  // Copies WIFI_DRV_IFNAMSIZ + 1 bytes, so name needs one byte more than wl_get_interface_name
  // asks for.
  std::memcpy(name, g_uamp_mgr.wl_ifname, sizeof g_uamp_mgr.wl_ifname);
}
