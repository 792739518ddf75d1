// Data channels: fixed socket blocks per sub-system, listeners the framework
// connects to, paths the daemon connects, adopted descriptors, and the read
// pass of the server thread. Every block lookup holds activeset_mutex.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "adaptation/hvp-if/server/hvp_if_int.h"
#include "platform/local_socket.h"
#include "runtime/gki/byte_io.h"

namespace {

// One data channel or the listener it will come from. A block starts with listen_fd, with a
// connect in progress or with a ready descriptor. An accepted listener turns into the channel in
// the same block, so listening and data_fd are not in use together.
struct tHVPIF_WSOCK {
  int ctrl_hdl = -1;
  int in_use = 0;
  int data_fd = -1;
  int listen_fd = -1;
  int sub = SUB_MAX;
  char name[HVPIF_MAX_NAME + 10] = {};
  int port = 0;
  uint8_t owner = SUB_MAX;
  // Lent by the channel's owner and not freed here. Null means that reads go to the shared
  // rx_data_buf.
  uint8_t* rx_buf = nullptr;
  int rx_size = 0;
  // 1 reads from the channel; 0 leaves the bytes in the socket, which in time holds back the
  // sender.
  int rx_flow = 1;
  // True from the moment a buffer is lent until the first bytes land in it. A channel that ends in
  // between hands the buffer back through report_pending().
  bool rx_pending = false;
  // The descriptor came from HVP_IF_AttachExtFd and need not be a socket, so read() and write()
  // are used on it in place of recv() and send().
  bool adopted = false;
  bool listening = false;
  // What a send did not take yet, written in order before anything newer.
  std::vector<uint8_t> txq;
  bool connecting = false;  // taken by a connect still in progress, without the lock
  tHVPIF_DRAIN_CBACK* drain_cb = nullptr;  // once, when the kept bytes are all written
  // The framework ended the connection: its owner is being told, and the
  // fd stays open (its number taken) until the owner has let go of it.
  bool ending = false;
  // Accepted from its listener, its owner not told yet: the connection
  // still waits for the owner, though the listener is gone.
  bool announcing = false;
};

// Sub-system n owns the HVPIF_WSOCK_PER_SUB blocks from n * HVPIF_WSOCK_PER_SUB on, so one
// sub-system cannot use up another's. The index is also the poll tag. The array is fixed, so a
// block's address stays valid after the block is freed, though its content may change.
constexpr int kBlocks = SUB_MAX * HVPIF_WSOCK_PER_SUB;
tHVPIF_WSOCK wcb_main[kBlocks];
int32_t port_map[HVPIF_DYN_PORT_COUNT];
// Taken entries of port_map: a key of 0 (a socket id of 0) takes one too.
bool port_taken[HVPIF_DYN_PORT_COUNT];
// Shared by all channels without a buffer of their own and used on the server thread, so a data
// callback must finish with the bytes before it returns.
uint8_t rx_data_buf[2048];

struct BasePort {
  int sub;
  int port;
};
constexpr BasePort kBasePorts[] = {
    {SUB_CTRL, 9000}, {SUB_DTUN, 9001}, {SUB_SPP, 9002}, {SUB_AG, 9007},    {SUB_AV, 9038},
    {SUB_FM, 9039},   {SUB_SCO, 9040},  {SUB_PBS, 9041}, {SUB_FTPS, 9042},  {SUB_DUN, 9043},
    {SUB_HH, 9046},   {SUB_TEST, 9047}, {SUB_SAPS, 9048}, {SUB_BTS, 9049}, {SUB_AVRC, 9114},
};

int base_port(int sub) {
  for (const BasePort& b : kBasePorts)
    if (b.sub == sub) return b.port;
  return -1;
}

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool valid_sub(int sub, const char* fn) {
  if (sub >= 0 && sub < SUB_MAX) return true;
  hvp_log_print(HVP_LOG_ERROR, HVPIF_TAG, "##### ERROR : %s:  %s :: invalid subsystem [%d]\n #####\n", fn, fn, sub);
  return false;
}

// Resets the fields and closes nothing; open descriptors go through close_block_locked().
void block_free(tHVPIF_WSOCK* b) { *b = tHVPIF_WSOCK{}; }

// The caller holds the lock and gets a block without descriptors, which it must fill or free again
// before anyone polls it.
tHVPIF_WSOCK* block_alloc(int sub, int handle, int port) {
  for (int i = 0; i < HVPIF_WSOCK_PER_SUB; ++i) {
    tHVPIF_WSOCK& b = wcb_main[sub * HVPIF_WSOCK_PER_SUB + i];
    if (b.in_use) continue;
    block_free(&b);
    b.in_use = 1;
    b.sub = sub;
    b.owner = static_cast<uint8_t>(sub);
    b.ctrl_hdl = handle;
    b.port = port;
    std::snprintf(b.name, sizeof b.name, "%s", HVPIF_SOCKET_BASE);
    return &b;
  }
  HVPIF_ERR("wrp_sock_create : out of wsock blocks");
  return nullptr;
}

tHVPIF_WSOCK* block_by_fd(int fd) {
  if (fd < 0) return nullptr;
  for (tHVPIF_WSOCK& b : wcb_main)
    if (b.in_use && b.data_fd == fd) return &b;
  return nullptr;
}

bool make_name(int port, char* out, size_t cap) {
  const int n = std::snprintf(out, cap, "%s.%d", HVPIF_SOCKET_BASE, port);
  // A name that is too long is refused rather than cut: a shortened one would be a different
  // address.
  if (n <= 0 || static_cast<size_t>(n) >= HVPIF_MAX_NAME) {
    HVPIF_ERR("HVPIF_MAKE_LOCAL_SERVER_NAME failed, the name is null or too long!");
    return false;
  }
  return true;
}

// EINTR counts as try later too, since the bytes are still there to be written in a later pass.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

ssize_t write_some(tHVPIF_WSOCK* b, const uint8_t* p, size_t n) {
  return b->adopted ? write(b->data_fd, p, n) : send(b->data_fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Writes what is kept; false (errno set, the kept bytes dropped) when the
// channel failed. Caller holds the lock.
bool tx_flush_locked(tHVPIF_WSOCK* b) {
  // Goes on until all is written or the socket is full. True therefore does not mean empty:
  // callers that must keep the order look at txq again.
  while (!b->txq.empty()) {
    const ssize_t w = write_some(b, b->txq.data(), b->txq.size());
    if (w < 0 && would_block(errno)) return true;
    if (w <= 0) {
      // A write that takes nothing sets no errno, so one is supplied. It is stored again after the
      // logging because the callers print it.
      const int e = w < 0 ? errno : EPIPE;
      HVPIF_ERR_LIMITED("failed : %s (%d), %zu kept bytes dropped", strerror(e), b->data_fd, b->txq.size());
      b->txq.clear();
      errno = e;
      return false;
    }
    b->txq.erase(b->txq.begin(), b->txq.begin() + w);
  }
  return true;
}

// Says who took a name the bridge could not bind.
void log_holder(const char* name) {
  char who[64];
  hvp_socket_describe_holder(name, who, sizeof who);
  HVPIF_ERR("the name %s is held by %s", name, who);
}

// Kept bytes and the note of a lent buffer vanish with the block, so callers copy what they must
// report first. The descriptor number can be handed out again as soon as this returns.
void close_block_locked(tHVPIF_WSOCK* b) {
  HVPIF_LOG("wrp_close %d [%s]", b->data_fd, b->name);
  if (b->data_fd >= 0) close(b->data_fd);
  if (b->listen_fd >= 0) close(b->listen_fd);
  block_free(b);
}

// Without a data callback, or with the flow off, the channel is not read and its bytes wait in the
// socket.
bool is_active(const tHVPIF_WSOCK& b) {
  return b.in_use && b.data_fd >= 0 && b.rx_flow == 1 && sub_cb[b.sub].data_cb != nullptr;
}

// A pending caller buffer goes back to its owner before the channel goes.
void report_pending(int sub, int handle, int fd, uint8_t* buf, int size) {
  HVPIF_LOG("rx buffer pending, notify user (0x%p %d)", static_cast<void*>(buf), size);
  // Descriptor, buffer address in the machine's own byte order, and size: 16 bytes where pointers
  // have 8. The address means something only inside this process, and the event goes to a
  // callback, not to a client.
  uint8_t p[4 + sizeof(uintptr_t) + 4];
  hvp::ByteWriter w(p, sizeof p);
  w.u32le(static_cast<uint32_t>(fd));
  const uintptr_t addr = reinterpret_cast<uintptr_t>(buf);
  w.bytes(reinterpret_cast<const uint8_t*>(&addr), sizeof addr);
  w.u32le(static_cast<uint32_t>(size));
  hvp_if_notify_local_event(handle, sub, HVPIF_DISC_RX_BUF_PENDING, p, sizeof p);
}

void notify_chan(int handle, int sub, uint16_t id, int sub_port, int fd) {
  // Sub port 1 on descriptor 20 gives 01 00 14 00 00 00. The lock must be free here, since the
  // notification takes it.
  uint8_t p[6];
  hvp::ByteWriter w(p, sizeof p);
  w.u16le(static_cast<uint16_t>(sub_port));
  w.u32le(static_cast<uint32_t>(fd));
  hvp_if_notify_local_event(handle, sub, id, p, sizeof p);
}

}  // namespace

void wrp_sock_init() {
  std::lock_guard<std::mutex> lock(activeset_mutex);
  for (tHVPIF_WSOCK& b : wcb_main) block_free(&b);
  std::memset(port_map, 0, sizeof port_map);
  std::memset(port_taken, 0, sizeof port_taken);
}

// A negative handle means every listener of the sub-system. Connected channels stay open, as their
// listening flag is off.
void wrp_close_listeners_locked(int sub, int handle) {
  for (int i = 0; i < HVPIF_WSOCK_PER_SUB; ++i) {
    tHVPIF_WSOCK& b = wcb_main[sub * HVPIF_WSOCK_PER_SUB + i];
    if (b.in_use && b.listening && (handle < 0 || b.ctrl_hdl == handle)) close_block_locked(&b);
  }
}

void wrp_serve_pending_listeners(int sub, int handle) {
  if (sub < 0 || sub >= SUB_MAX) return;
  for (int i = 0; i < HVPIF_WSOCK_PER_SUB; ++i) {
    const int tag = sub * HVPIF_WSOCK_PER_SUB + i;
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(activeset_mutex);
      const tHVPIF_WSOCK& b = wcb_main[tag];
      if (b.in_use && b.listening && b.listen_fd >= 0 && b.ctrl_hdl == handle) {
        // A zero timeout only asks whether a connection is waiting, so holding the lock is
        // harmless. Serving it comes after the lock is released, because wrp_serve_block() takes
        // it.
        pollfd pf{b.listen_fd, POLLIN, 0};
        waiting = poll(&pf, 1, 0) > 0 && (pf.revents & POLLIN) != 0;
      }
    }
    if (waiting) wrp_serve_block(tag, POLLIN);
  }
}

void wrp_close_all() {
  std::lock_guard<std::mutex> lock(activeset_mutex);
  // A block with a connect in progress is left alone: HVP_IF_ConnectDatapath still holds a pointer
  // to it and settles it when the connect returns.
  for (tHVPIF_WSOCK& b : wcb_main)
    if (b.in_use && (b.listening || b.data_fd >= 0)) close_block_locked(&b);
}

// The caller holds the lock. An index that did not fit into room is just not watched in this pass.
int wrp_add_poll_fds(pollfd* fds, int* tags, int room) {
  int n = 0;
  for (int i = 0; i < kBlocks && n < room; ++i) {
    const tHVPIF_WSOCK& b = wcb_main[i];
    if (!b.in_use) continue;
    if (b.listening) {
      fds[n] = {b.listen_fd, POLLIN, 0};
      tags[n++] = i;
    } else if (b.data_fd >= 0) {
      const short ev = static_cast<short>((is_active(b) ? POLLIN : 0) | (b.txq.empty() ? 0 : POLLOUT));
      // An entry with no events would still be reported for hang-up or error, and poll() would
      // return over and over with nothing here to handle it.
      if (ev == 0) continue;
      fds[n] = {b.data_fd, ev, 0};
      tags[n++] = i;
    }
  }
  return n;
}

void wrp_serve_block(int tag, short revents) {
  if (tag < 0 || tag >= kBlocks || revents == 0) return;
  std::unique_lock<std::mutex> lock(activeset_mutex);
  tHVPIF_WSOCK& b = wcb_main[tag];
  // The poll set may be out of date: the block can have been freed since it was built.
  if (!b.in_use) return;
  const int sub = b.sub, handle = b.ctrl_hdl;
  const int sub_port = b.port - base_port(sub);
  if (b.listening) {
    // Anyone may connect to the name: these lines come at the connector's pace.
    HVPIF_LOG_LIMITED("[DATA] Incoming connection on [%s] (%d)", b.name, b.port);
    HVPIF_LOG_LIMITED("calling accept() listen socket:%d", b.listen_fd);
    hvp_peer_cred peer;
    const int fd = hvp_socket_accept_checked(b.listen_fd, SOCK_CLOEXEC, &peer);
    if (fd < 0 && errno == EACCES) {
      // Anyone may connect to an abstract name: the listener waits for its own peer.
      char who[48];
      hvp_peer_describe(peer, who, sizeof who);
      HVPIF_ERR_LIMITED("data connection on [%s.%d] from %s not allowed, refused", b.name, b.port, who);
      return;
    }
    if (fd < 0) {
      HVPIF_ERR("accept failed (%s)", strerror(errno));
      return;
    }
    HVPIF_LOG("[DATA] Connected (%d) [%s]", fd, b.name);
    // This block carries the channel; every listener of the sub-system goes,
    // but for the dynamic ports, each of them another socket's.
    close(b.listen_fd);
    // From listener to channel in one locked step, so others see either a listener or a connected
    // block marked as announcing.
    b.listen_fd = -1;
    b.listening = false;
    b.data_fd = fd;
    b.announcing = true;
    if (sub != SUB_BTS) wrp_close_listeners_locked(sub);
    // The owner may send, set a buffer or disconnect from inside the callback, and all of these
    // take the lock.
    lock.unlock();
    notify_chan(handle, sub, HVPIF_DATA_CHAN_IND, sub_port, fd);
    lock.lock();
    // The callback may have closed the channel and the block may serve another by now, so the
    // descriptor is compared before the flag is touched.
    if (b.in_use && b.data_fd == fd) b.announcing = false;
    return;
  }
  if (b.data_fd < 0) return;
  if ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && !b.txq.empty()) {
    tx_flush_locked(&b);
    // The test is an empty queue, whether its bytes were written or dropped by a failed flush. The
    // callback is cleared before the call, so it runs once and may itself set a new one.
    if (b.txq.empty() && b.drain_cb != nullptr) {
      tHVPIF_DRAIN_CBACK* cb = b.drain_cb;
      const int dfd = b.data_fd;
      b.drain_cb = nullptr;
      lock.unlock();
      cb(dfd);
      return;  // read in the next pass
    }
  }
  if (b.rx_flow == 0) {
    // Ready in a set taken before the flow went off: the bytes stay in the socket.
    if ((revents & POLLIN) != 0) HVPIF_LOG("warning : received data although flow is off");
    return;
  }
  if (!is_active(b) || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;  // watched for writing only
  uint8_t* buf = b.rx_buf != nullptr ? b.rx_buf : rx_data_buf;
  int cap = b.rx_buf != nullptr ? b.rx_size : static_cast<int>(sizeof rx_data_buf);
  if (b.rx_buf != nullptr && cap == 0) HVPIF_ERR("warning : dedicated rx buf is set to 0 bytes");
  const int fd = b.data_fd;
  ssize_t n = b.adopted ? read(fd, buf, static_cast<size_t>(cap)) : recv(fd, buf, static_cast<size_t>(cap), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n > 0) {
    // The lent buffer is in use from now on and is not reported as pending any more. rx_buf stays
    // set, so the next read starts at its beginning again unless the owner sets another.
    b.rx_pending = false;
    tHVPIF_DATA_CBACK* cb = sub_cb[sub].data_cb;
    lock.unlock();
    if (cb != nullptr) cb(fd, buf, static_cast<int>(n));
    return;
  }
  if (n == 0) {
    HVPIF_LOG("[DATA] Channel disconnected [%s]", b.name);
  } else {
    HVPIF_LOG("[DATA] Read error (%s)", strerror(errno));
  }
  HVPIF_LOG("%s sub %d fd %d listen %d", b.name, sub, b.data_fd, b.listen_fd);
  // Copied for the report and then cleared, so the buffer goes back to its owner once. With the
  // flow off the ended socket also leaves the poll set while its owner is being told.
  const bool pending = b.rx_pending;
  uint8_t* pbuf = b.rx_buf;
  const int psize = b.rx_size;
  // The owner drops its handle first: closed now, the fd's number could be
  // handed to a new connection while the owner still uses it for this one.
  b.ending = true;
  b.rx_flow = 0;
  b.rx_pending = false;
  b.rx_buf = nullptr;
  b.rx_size = 0;
  lock.unlock();
  if (base_port(sub) < 0) {
    HVPIF_ERR("notify_data_ch_disc : failed to find subport");
  } else {
    // The lent buffer is returned before the disconnect event, while the owner still knows the
    // channel.
    if (pending) report_pending(sub, handle, fd, pbuf, psize);
    notify_chan(handle, sub, HVPIF_DATA_CH_DISC_IND, sub_port, fd);
  }
  lock.lock();
  // Still this connection's block: nothing frees an ending one but this.
  if (b.in_use && b.ending && b.data_fd == fd) close_block_locked(&b);
}

// Sub port 2 of SUB_AG gives 9007 + 2 = 9009; wrp_serve_block() subtracts the base again to report
// the sub port.
int wrp_getport(int sub, int sub_port) {
  const int base = base_port(sub);
  if (base < 0) {
    HVPIF_ERR("unsupported subsystem : %d", sub);
    return HVPIF_NO_PORT;
  }
  return base + sub_port;
}

// Hands out the first free entry: index 3 becomes HVPIF_DYN_PORT_FIRST + 3, and -1 says that all
// are taken. Keys are not compared, so the same key twice gets two ports.
int wrp_alloc_dynamicport(int sub, int key) {
  if (sub != SUB_BTS) {
    HVPIF_ERR("subsystem [%s] does not support dynamic port mapping", valid_sub(sub, __func__) ? sub2str[sub] : "?");
    return -1;
  }
  std::lock_guard<std::mutex> lock(activeset_mutex);
  for (int i = 0; i < HVPIF_DYN_PORT_COUNT; ++i) {
    if (port_taken[i]) continue;
    port_taken[i] = true;
    port_map[i] = key;
    HVPIF_LOG("allocated port %d (s:%d) (sub %d)", HVPIF_DYN_PORT_FIRST + i, key, sub);
    return HVPIF_DYN_PORT_FIRST + i;
  }
  return -1;
}

void wrp_free_dynamicport(int sub, int port) {
  if (sub != SUB_BTS) {
    HVPIF_ERR("subsystem does not support dynamic port mapping");
    return;
  }
  // A port outside the dynamic range is ignored. Only the number is given back; a listener on it
  // has to be cancelled separately.
  const int i = port - HVPIF_DYN_PORT_FIRST;
  if (i < 0 || i >= HVPIF_DYN_PORT_COUNT) return;
  std::lock_guard<std::mutex> lock(activeset_mutex);
  HVPIF_LOG("free dyn port %d (s:%d), sub %d", port, port_map[i], sub);
  port_map[i] = 0;
  port_taken[i] = false;
}

int HVP_IF_SetupListener(int handle, int sub, int sub_port) {
  if (!valid_sub(sub, __func__)) return 1;
  HVPIF_LOG("[HVP_IFS] setup datachannel listener [%s], sub_port %d", sub2str[sub], sub_port);
  const int port = wrp_getport(sub, sub_port);
  char name[HVPIF_MAX_NAME + 10];
  if (port == HVPIF_NO_PORT || !make_name(port, name, sizeof name)) return 1;
  HVPIF_LOG("HVPIF_MAKE_LOCAL_SERVER_NAME return name: %s", name);
  std::lock_guard<std::mutex> lock(activeset_mutex);
  // The block is taken before the name is bound, so running out of blocks leaves no socket behind.
  // The lock is held to the end, so the server thread does not see a half-filled block.
  tHVPIF_WSOCK* b = block_alloc(sub, handle, port);
  if (b == nullptr) {
    HVPIF_ERR("wrp_setup_data_listener failed due to out of resources");
    return 1;
  }
  const int fd = hvp_socket_local_server(name, 5);
  if (fd < 0) {
    const int err = errno;
    HVPIF_ERR("listen failed (%s)", strerror(err));
    if (err == EADDRINUSE) log_holder(name);
    block_free(b);
    return 1;
  }
  b->listen_fd = fd;
  b->listening = true;
  // Puts the listener into the poll set. The channel itself comes later, with HVPIF_DATA_CHAN_IND.
  hvp_if_wakeup();
  return 0;
}

// The handle is not looked at: sub-system and port decide. Finding nothing also gives 0, as when
// the listener has already accepted; that channel stays open.
int HVP_IF_CancelListener(int, int sub, int sub_port) {
  if (!valid_sub(sub, __func__)) return 1;
  HVPIF_LOG("[HVP_IFS] cancel datachannel listener [%s], sub_port %d", sub2str[sub], sub_port);
  const int port = wrp_getport(sub, sub_port);
  std::lock_guard<std::mutex> lock(activeset_mutex);
  for (int i = 0; i < HVPIF_WSOCK_PER_SUB; ++i) {
    tHVPIF_WSOCK& b = wcb_main[sub * HVPIF_WSOCK_PER_SUB + i];
    if (b.in_use && b.listening && b.port == port) {
      close_block_locked(&b);
      hvp_if_wakeup();
      return 0;
    }
  }
  HVPIF_LOG("[HVP_IFS] subport not found");
  return 0;
}

bool HVP_IF_ListenerHasPending(int sub, int sub_port) {
  if (!valid_sub(sub, __func__)) return false;
  const int port = wrp_getport(sub, sub_port);
  std::lock_guard<std::mutex> lock(activeset_mutex);
  for (int i = 0; i < HVPIF_WSOCK_PER_SUB; ++i) {
    const tHVPIF_WSOCK& b = wcb_main[sub * HVPIF_WSOCK_PER_SUB + i];
    // Covers the time after accept() while the owner's callback still runs: the listener is gone,
    // but the connection has not been taken over yet.
    if (b.in_use && b.announcing && b.port == port) return true;
    if (!b.in_use || !b.listening || b.port != port || b.listen_fd < 0) continue;
    pollfd pf{b.listen_fd, POLLIN, 0};
    return poll(&pf, 1, 0) > 0 && (pf.revents & POLLIN) != 0;
  }
  return false;
}

int HVP_IF_ConnectDatapath(int handle, int* p_fd, int sub, int sub_port) {
  if (!valid_sub(sub, __func__)) return 1;
  HVPIF_LOG("[HVP_IFS] connect datapath [%s] on sub port %d", sub2str[sub], sub_port);
  const int port = wrp_getport(sub, sub_port);
  char name[HVPIF_MAX_NAME + 10];
  if (port == HVPIF_NO_PORT || !make_name(port, name, sizeof name)) return 1;
  tHVPIF_WSOCK* b;
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    b = block_alloc(sub, handle, port);
    if (b == nullptr) {
      HVPIF_ERR("wrp_setup_data_connect failed due to out of resources");
      return 1;
    }
    // Reserves the block while it has no descriptor, and later shows whether it is still ours.
    b->connecting = true;
  }
  HVPIF_LOG("wrp_sock_connect : connecting to (%s:%d) (%d)", name, port, handle);
  // Without the lock and bounded: a framework that never accepts holds up
  // neither the caller nor anyone waiting for the blocks.
  const int fd = hvp_socket_local_client_bounded(name, HVPIF_CONNECT_DATAPATH_MS);
  // Saved before taking the lock, which could change errno.
  const int err = errno;
  std::lock_guard<std::mutex> lock(activeset_mutex);
  // The server may have been restarted meanwhile and freed every block.
  const bool kept = b->in_use && b->connecting;
  if (kept) b->connecting = false;
  if (fd < 0 || !kept) {
    HVPIF_ERR("connect failed (%s)", fd < 0 ? strerror(err) : "block freed");
    if (fd >= 0) close(fd);
    if (kept) block_free(b);
    return 1;
  }
  hvp_peer_cred peer;
  if (!hvp_socket_peer_allowed(fd, &peer)) {
    // Whoever made that listener first is not the framework.
    char who[48];
    hvp_peer_describe(peer, who, sizeof who);
    HVPIF_ERR("listener %s is held by %s, not an allowed user: refused", name, who);
    close(fd);
    block_free(b);
    return 1;
  }
  HVPIF_LOG("Connected. (%d)", fd);
  // The caller gets the descriptor through p_fd, and no HVPIF_DATA_CHAN_IND is sent.
  b->data_fd = fd;
  hvp_if_wakeup();
  if (p_fd != nullptr) *p_fd = fd;
  HVPIF_LOG("[HVP_IFS] got datapath handle %d", fd);
  return 0;
}

// On success the bridge owns fd and closes it with the channel; on 1 it stays with the caller. The
// owner's callback runs on the calling thread before this returns, and the notification also wakes
// the server thread.
int HVP_IF_AttachExtFd(int handle, int fd, int sub, int sub_port) {
  if (!valid_sub(sub, __func__)) return 1;
  HVPIF_LOG("[HVP_IFS] attach ext fd [%s] on sub port %d (ctrl fd %d)", sub2str[sub], sub_port, handle);
  if (fd < 0) return 1;
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    tHVPIF_WSOCK* b = block_alloc(sub, handle, wrp_getport(sub, sub_port));
    if (b == nullptr) {
      HVPIF_ERR("wrp_sock_create_ext : out of wsock blocks");
      return 1;
    }
    HVPIF_LOG("wrp_sock_create_ext : setup ext fd %d", fd);
    std::snprintf(b->name, sizeof b->name, "%s", sub2str[sub]);
    b->adopted = true;
    b->data_fd = fd;
  }
  notify_chan(handle, sub, HVPIF_DATA_CHAN_IND, sub_port, fd);
  HVPIF_LOG("[HVP_IFS] attached ext fd %d", fd);
  return 0;
}

int HVP_IF_SendData(int fd, const uint8_t* p_data, int len) {
  if (fd == -1) {
    HVPIF_ERR("invalid hdl %d", fd);
    return 1;
  }
  if (len < 0 || (len > 0 && p_data == nullptr)) return 1;
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_WSOCK* b = block_by_fd(fd);
  if (b == nullptr) return 1;
  const size_t n = static_cast<size_t>(len);
  // Never blocks the calling task. Either every byte goes (now, or kept in
  // order for the server thread to write) and the answer is 0, or none does
  // and it is 1: a caller told 1 never finds part of its bytes sent.
  if (!tx_flush_locked(b)) {
    HVPIF_ERR("failed : %s (%d)", strerror(errno), fd);
    return 1;
  }
  // Stays 0 when older bytes still wait, so the whole block is appended behind them. Otherwise, if
  // the socket takes 400 of 1000 bytes, the last 600 are kept and the answer is 0.
  size_t sent = 0;
  if (b->txq.empty()) {
    const ssize_t w = write_some(b, p_data, n);
    if (w < 0 && !would_block(errno)) {
      HVPIF_ERR("failed : %s (%d)", strerror(errno), fd);
      return 1;
    }
    sent = w > 0 ? static_cast<size_t>(w) : 0;
    if (sent == n) return 0;
    // Once bytes went out, the rest is kept whatever its size.
    if (sent == 0 && n > HVPIF_DATA_TX_QUEUE_LEN) {
      HVPIF_ERR_LIMITED("failed : %s (%d)", "channel full", fd);
      return 1;
    }
  } else if (b->txq.size() + n > HVPIF_DATA_TX_QUEUE_LEN) {
    HVPIF_ERR_LIMITED("failed : %s (%d)", "channel full", fd);
    return 1;
  }
  b->txq.insert(b->txq.end(), p_data + sent, p_data + n);
  hvp_if_wakeup();
  return 0;
}

// Keeps nothing for the caller: offered 1000 bytes and answering 400, it expects the caller to
// come back with the other 600. 0 means try later and -1 that the channel failed or is unknown.
int HVP_IF_SendDataSome(int fd, const uint8_t* p_data, int len) {
  if (fd < 0 || len < 0 || (len > 0 && p_data == nullptr)) return -1;
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_WSOCK* b = block_by_fd(fd);
  if (b == nullptr) return -1;
  if (!tx_flush_locked(b)) return -1;
  if (!b->txq.empty()) return 0;  // older bytes first
  const ssize_t n = write_some(b, p_data, static_cast<size_t>(len));
  if (n < 0) return would_block(errno) ? 0 : -1;
  return static_cast<int>(n);
}

int HVP_IF_SetupRxFlow(int fd, int on) {
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_WSOCK* b = block_by_fd(fd);
  if (b == nullptr) {
    HVPIF_ERR("HVP_IF_SetupRxFlow, could not find wsock");
    return 1;
  }
  if (b->ending) return 0;  // nothing more is read from an ended connection
  // Any non-zero value becomes 1, the value is_active() compares with.
  const int v = on != 0 ? 1 : 0;
  if (b->rx_flow != v) {
    HVPIF_LOG("wrp_setup_rxflow : %d (fd %d)", v, fd);
    b->rx_flow = v;
  }
  hvp_if_wakeup();
  return 0;
}

int HVP_IF_SetupTxDrain(int fd, tHVPIF_DRAIN_CBACK* p_cb) {
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_WSOCK* b = block_by_fd(fd);
  if (b == nullptr) return 1;
  // Test and store share the lock, so the queue cannot run empty in between. The answer 2 tells
  // the caller to go on at once, because no callback will come.
  if (b->txq.empty()) {
    b->drain_cb = nullptr;
    return 2;
  }
  b->drain_cb = p_cb;
  return 0;
}

// The memory must stay valid until the channel ends or another buffer is set. A null buffer
// returns to the shared one, and a negative size counts as 0. A buffer replaced here is forgotten
// without a report.
int HVP_IF_SetupRxBuf(int fd, uint8_t* p_buf, int size) {
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_WSOCK* b = block_by_fd(fd);
  if (b == nullptr) {
    HVPIF_ERR("HVP_IF_SetupRxBuf, could not find wsock");
    return 1;
  }
  if (b->ending) return 1;  // no buffer is lent to an ended connection
  b->rx_buf = p_buf;
  b->rx_size = p_buf != nullptr && size > 0 ? size : 0;
  b->rx_pending = p_buf != nullptr;
  return 0;
}

int HVP_IF_DisconnectDatapath(int fd) {
  HVPIF_LOG("Disconnect datapath on handle %d", fd);
  int sub, handle, psize;
  uint8_t* pbuf;
  bool pending;
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    tHVPIF_WSOCK* b = block_by_fd(fd);
    if (b == nullptr) {
      HVPIF_ERR("wsock not found, already disconnected ?");
      return 1;
    }
    if (b->ending) return 0;  // its reader closes it once the owner was told
    b->rx_flow = 0;
    // Copied before close_block_locked() resets the block. The owner asked for the end itself, so
    // it gets a pending buffer back but no disconnect event.
    sub = b->sub;
    handle = b->ctrl_hdl;
    pending = b->rx_pending;
    pbuf = b->rx_buf;
    psize = b->rx_size;
    b->rx_pending = false;
    close_block_locked(b);
  }
  hvp_if_wakeup();
  if (pending) report_pending(sub, handle, fd, pbuf, psize);
  return 0;
}

// Null stands for an unknown descriptor as well as for a channel without a lent buffer.
uint8_t* HVP_IF_GetRxBuf(int fd) {
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_WSOCK* b = block_by_fd(fd);
  if (b == nullptr) {
    HVPIF_ERR("Could not find wsock");
    return nullptr;
  }
  return b->rx_buf;
}

int HVP_IF_WaitForDataChan(int* p_fd, int handle, int sub, int sub_port) {
  if (!valid_sub(sub, __func__)) return 1;
  const int port = wrp_getport(sub, sub_port);
  char name[HVPIF_MAX_NAME + 10];
  if (port == HVPIF_NO_PORT || !make_name(port, name, sizeof name)) return 1;
  // This listener belongs to the calling task alone. It is in no block, so the server thread does
  // not poll it and no event is sent; the result comes through p_fd.
  const int lfd = hvp_socket_local_server(name, 5);
  if (lfd < 0) {
    const int err = errno;
    HVPIF_ERR("listen failed (%s)", strerror(err));
    if (err == EADDRINUSE) log_holder(name);
    return 1;
  }
  HVPIF_LOG("[HVP_IFS] wait for datachannel [%s] on sub port %d", sub2str[sub], sub_port);
  // Bounded: the caller's task never waits on the framework for good; a
  // connector that is not allowed is turned away and the wait goes on.
  const int64_t end = mono_ms() + HVPIF_WAIT_DATACHAN_MS;
  int fd = -1;
  const char* why = "timed out";
  // The remaining time is counted from the fixed end, so a refusal 200 ms into the wait leaves 200
  // ms less and refused connectors cannot stretch it.
  for (int64_t left = HVPIF_WAIT_DATACHAN_MS; fd < 0 && left > 0; left = end - mono_ms()) {
    pollfd pfd = {lfd, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    hvp_peer_cred peer;
    fd = hvp_socket_accept_checked(lfd, SOCK_CLOEXEC, &peer);
    if (fd < 0 && errno == EACCES) {
      char who[48];
      hvp_peer_describe(peer, who, sizeof who);
      HVPIF_ERR_LIMITED("data connection on [%s] from %s not allowed, refused", name, who);
      continue;
    }
    if (fd < 0) {
      why = strerror(errno);
      break;
    }
  }
  // Closed on success and failure alike, which frees the name for the next listener.
  close(lfd);
  if (fd < 0) {
    HVPIF_ERR("accept failed (%s)", why);
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    tHVPIF_WSOCK* b = block_alloc(sub, handle, port);
    if (b == nullptr) {
      close(fd);
      return 1;
    }
    b->data_fd = fd;
  }
  hvp_if_wakeup();
  HVPIF_LOG("[DATA] Connected (%d) [%s]", fd, name);
  if (p_fd != nullptr) *p_fd = fd;
  return 0;
}

// Bytes 41 0A at offset 16 give "0010  41 0A", blanks up to the text column, then "A.". The result
// is the length without the closing zero, cut to cap - 1.
size_t hex_dump_line(char* out, size_t cap, uint32_t offset, const uint8_t* p, int n) {
  if (out == nullptr || cap == 0) return 0;
  if (p == nullptr || n < 0) n = 0;
  if (n > 16) n = 16;
  // 6 + 16 x 3 + 1 + 16 characters at most.
  char line[72];
  // Masked to 16 bits so that the offset keeps four digits; from 65536 on it starts again at 0000.
  size_t at = static_cast<size_t>(std::snprintf(line, sizeof line, "%.4x  ", offset & 0xFFFFu));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    // Missing bytes are written as blanks, so the text column of a short last line stays in place.
    line[at++] = i < n ? kHex[p[i] >> 4] : ' ';
    line[at++] = i < n ? kHex[p[i] & 0xF] : ' ';
    line[at++] = ' ';
  }
  line[at++] = ' ';
  for (int i = 0; i < n; ++i) line[at++] = (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
  line[at] = '\0';
  const size_t k = std::min(at, cap - 1);
  std::memcpy(out, line, k);
  out[k] = '\0';
  return k;
}

void hex_dump(const char* label, const uint8_t* p_data, int count, int limit) {
  if (p_data == nullptr || count <= 0) return;
  // A non-zero limit is only a switch: 40 bytes are cut to 16, one line, while with 0 they take
  // three lines of 16, 16 and 8.
  if (limit != 0 && count > 16) count = 16;
  (void)label;
  char line[100];
  for (int at = 0; at < count; at += 16) {
    hex_dump_line(line, sizeof line, static_cast<uint32_t>(at), p_data + at, std::min(16, count - at));
  }
}
