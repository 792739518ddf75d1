// The GPS tunnel's channel table, its socket server (kernel task 6) and the
// send path back to the GPS daemon.
//
// Threads: the reader task owns accept/recv/send and is the only one that
// closes the sockets; UIPC_Send (protocol task) only appends to a bounded
// queue under the control block's mutex and wakes the reader, so a client that
// stops reading never holds the protocol task; UIPC_Close (signal thread) only
// shuts the sockets down and wakes the reader.
//
// One client at a time: the listening socket is closed once a client is
// taken, so later ones are refused. Connections the kernel completed before
// that (the accept queue) are taken too and wait their turn: closing the
// listener would reset them, with what they already wrote.
//
// Backpressure: the reader takes command buffers from pool 2 only (never the
// other pools) and only while more than half of that pool is free; while it
// cannot post what it read it stops reading, so a flood waits in the socket
// instead of starving the event and serial paths.
#include "runtime/main/uipc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "devmgr/btm_int.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"
#include "runtime/main/uipc_gps.h"

namespace {

#define UIPC_TRC(kind, ...)                                                              \
  do {                                                                                   \
    if (appl_trace_level.load(std::memory_order_relaxed) > (kind))                       \
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_STACK, (kind)), __VA_ARGS__);     \
  } while (0)
// For lines that the client or the controller can repeat at will.
#define UIPC_TRC_LIMITED(kind, ...)                                                      \
  do {                                                                                   \
    if (appl_trace_level.load(std::memory_order_relaxed) > (kind))                       \
      LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_STACK, (kind)), __VA_ARGS__); \
  } while (0)
#define UIPC_TRC_ERROR(...) UIPC_TRC(TRACE_TYPE_ERROR, __VA_ARGS__)
#define UIPC_TRC_WARNING(...) UIPC_TRC(TRACE_TYPE_WARNING, __VA_ARGS__)
#define UIPC_TRC_API(...) UIPC_TRC(TRACE_TYPE_API, __VA_ARGS__)
#define UIPC_TRC_DEBUG(...) UIPC_TRC(TRACE_TYPE_DEBUG, __VA_ARGS__)

constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// Data queued for the GPS daemon; a vendor event is at most 254 bytes.
constexpr size_t kTxQueueSize = 16384;
// Pool-2 buffers the reader leaves to everyone else.
uint16_t gps_pool_reserve() { return static_cast<uint16_t>(GKI_poolcount(HCI_CMD_POOL_ID) / 2); }
// Clients taken from the accept queue with the first, waiting their turn
// (a backlog of 1 completes at most two connections before the accept).
constexpr size_t kWaitingClients = 4;
// How often a reader waiting for buffers looks again.
constexpr int kBufferRetryMs = 10;

unsigned ptr_word(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Writes to the channel's peer; called with the control block's mutex held.
using tUIPC_SEND_FCN = uint8_t (*)(uint16_t msg_evt, const uint8_t* p_buf, uint16_t msglen);

struct tUIPC_CHAN {
  std::atomic<tUIPC_RCV_CBACK> p_rcv_cback{nullptr};  // non-null: open
  std::atomic<tUIPC_SEND_FCN> p_send_fcn{nullptr};
};

// Packet framing of the GPS daemon's stream as the reader sees it, so that a
// packet no command can carry is dropped at once, whole.
struct tUIPC_GPS_FRAMER {
  uint32_t skip;      // bytes of a dropped packet still to come
  uint32_t pkt_left;  // bytes of the current packet still to come
  bool held;          // a 0xFE type byte waiting for its length byte
  uint8_t held_byte;
  bool posted;        // something of this connection went to the queue
};

struct tUIPC_LINUX_CB {
  std::array<tUIPC_CHAN, UIPC_CH_NUM> ch;
  std::mutex mu;  // the sockets and the connection-active flag
  int listen_fd = -1;
  int conn_fd = -1;
  std::atomic<bool> conn_active{false};
  int wake_fd = -1;  // eventfd: data queued for the client, or closing
  std::atomic<uint32_t> gps_gen{0};  // which opening of channel 2 the reader serves
  // Data for the client (ring, under mu): whole messages or nothing.
  std::array<uint8_t, kTxQueueSize> txq;
  size_t txq_head = 0;
  size_t txq_len = 0;
  // Reader task only.
  std::array<uint8_t, 1 + UIPC_GPS_RX_SIZE> rx_buf;  // a held byte, then a read
  std::array<uint8_t, 1 + UIPC_GPS_RX_SIZE> tx_buf;  // framed data not yet posted
  size_t tx_off = 0;
  size_t tx_len = 0;
  bool end_pending = false;  // the stream-end command still to post
  tUIPC_GPS_FRAMER framer;
  std::array<int, kWaitingClients> waiting;  // oldest first
  size_t n_waiting = 0;
};

tUIPC_LINUX_CB uipc_linux_cb;

// The server endpoint of the GPS daemon.
struct tUIPC_LINUX_CFG {
  uint32_t addr;
  uint16_t port;
};
constexpr tUIPC_LINUX_CFG uipc_linux_cfg_zelnav = {UIPC_GPS_ADDR, UIPC_GPS_PORT};

uint16_t uipc_task_stack[512];

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool gps_channel_open(uint32_t gen) {
  return uipc_linux_cb.ch[UIPC_CH_ID_2].p_rcv_cback.load() != nullptr && uipc_linux_cb.gps_gen.load() == gen;
}

void wake_reader_locked() {
  if (uipc_linux_cb.wake_fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(uipc_linux_cb.wake_fd, &one, sizeof(one));
  }
}

// Queues the data for the reader task to write; called with the control
// block's mutex held. A message that does not fit whole is dropped whole.
uint8_t uipc_gps_tcp_send_buf(uint16_t /*msg_evt*/, const uint8_t* p_buf, uint16_t msglen) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  if (msglen > cb.txq.size() - cb.txq_len) {
    UIPC_TRC_LIMITED(TRACE_TYPE_ERROR, "uipc_gps_tcp_send_buf(len: %d): AcceptSocket: %d not reading, gps data dropped",
                     msglen, cb.conn_fd);
    return 0;
  }
  for (uint16_t i = 0; i < msglen; ++i) cb.txq[(cb.txq_head + cb.txq_len + i) % cb.txq.size()] = p_buf[i];
  cb.txq_len += msglen;
  wake_reader_locked();
  return 1;
}

// Writes what the client's socket takes now (it is non-blocking); false when
// the connection failed. Reader task, mutex held.
bool uipc_gps_flush_locked(int fd) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  while (cb.txq_len > 0) {
    const size_t run = std::min(cb.txq_len, cb.txq.size() - cb.txq_head);
    const ssize_t r = send(fd, cb.txq.data() + cb.txq_head, run, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r <= 0) {
      UIPC_TRC_LIMITED(TRACE_TYPE_ERROR,
                       "uipc_gps_tcp_send_buf(len: %d): iResult: %d, AcceptSocket: %d could not send gps data, errno: %d",
                       static_cast<int>(cb.txq_len), static_cast<int>(r), fd, errno);
      cb.txq_head = 0;
      cb.txq_len = 0;
      return false;
    }
    cb.txq_head = (cb.txq_head + static_cast<size_t>(r)) % cb.txq.size();
    cb.txq_len -= static_cast<size_t>(r);
  }
  cb.txq_head = 0;
  return true;
}

// Where framed commands go: channel 2's callback, or the sink of the framing
// entry points below (used without a reader task).
tUIPC_RCV_CBACK g_frame_sink = nullptr;
tUIPC_RCV_CBACK gps_sink() {
  return g_frame_sink != nullptr ? g_frame_sink : uipc_linux_cb.ch[UIPC_CH_ID_2].p_rcv_cback.load();
}

// A pool-2 buffer while the reader's share lasts, else null. Never one of
// the other pools: falling over to them would starve the events.
BT_HDR* gps_take_buffer() {
  if (GKI_poolfreecount(HCI_CMD_POOL_ID) <= gps_pool_reserve()) return nullptr;
  void* p = GKI_getpoolbuf(HCI_CMD_POOL_ID);
  if (p != nullptr && GKI_get_buf_size(p) != GKI_get_pool_bufsize(HCI_CMD_POOL_ID)) {
    GKI_freebuf(p);  // the pool ran out under us
    p = nullptr;
  }
  return static_cast<BT_HDR*>(p);
}

// Splitter: a chunk of the stream into GPS commands for channel 2's callback.
// Returns the bytes posted (all of them unless the reader's share of pool 2
// is used up: the caller keeps the rest and posts it later).
size_t uipc_send_gps_cmd_buf(const uint8_t* p, size_t c, uint16_t layer_specific = 0) {
  size_t done = 0;
  do {
    BT_HDR* p_buf = gps_take_buffer();
    if (p_buf == nullptr) return done;
    gps_cmd_init(p_buf);
    p_buf->layer_specific = layer_specific;
    const auto d = static_cast<uint16_t>(std::min<size_t>(c - done, gps_cmd_capacity(p_buf)));
    if (d > 0) std::memcpy(gps_cmd_data(p_buf), p + done, d);
    gps_cmd_set_len(p_buf, d);
    tUIPC_RCV_CBACK p_cback = gps_sink();
    if (p_cback == nullptr) {
      GKI_freebuf(p_buf);
      UIPC_TRC_ERROR("UIPC_CH_ID_1(GPS): No UIPC call back -> buffer dropped");
      return c;
    }
    done += d;
    p_cback(p_buf);
  } while (done < c);
  return done;
}

// Posts what the reader holds back; true when nothing is left.
bool uipc_gps_post_pending() {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  if (cb.tx_len > 0) {
    const size_t n = uipc_send_gps_cmd_buf(cb.tx_buf.data() + cb.tx_off, cb.tx_len);
    cb.tx_off += n;
    cb.tx_len -= n;
    if (cb.tx_len > 0) return false;
    cb.tx_off = 0;
  }
  if (cb.end_pending) {
    BT_HDR* p_buf = gps_take_buffer();
    if (p_buf == nullptr) return false;
    cb.end_pending = false;
    gps_cmd_init(p_buf);
    p_buf->layer_specific = GPS_CMD_STREAM_END;
    tUIPC_RCV_CBACK p_cback = gps_sink();
    if (p_cback == nullptr) {
      GKI_freebuf(p_buf);
    } else {
      p_cback(p_buf);
    }
  }
  return true;
}

// Frames rx_buf[start .. start+n) and posts what may go to the queue.
void uipc_gps_process_chunk(size_t start, size_t n) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  tUIPC_GPS_FRAMER& f = cb.framer;
  hvp::ByteWriter out(cb.tx_buf.data(), cb.tx_buf.size());
  hvp::ByteReader r(cb.rx_buf.data() + start, n);
  while (!r.empty()) {
    if (f.skip > 0) {
      const auto k = std::min<size_t>(f.skip, r.remaining());
      r.skip(k);
      f.skip -= static_cast<uint32_t>(k);
      continue;
    }
    if (f.pkt_left > 0) {
      const auto k = std::min<size_t>(f.pkt_left, r.remaining());
      out.bytes(r.view(k));
      f.pkt_left -= static_cast<uint32_t>(k);
      continue;
    }
    hvp::ByteReader look = r;
    const auto rest = look.rest();
    const int len = gps_packet_len(rest.data(), rest.size());
    if (len < 0) {  // its length byte comes with the next read
      f.held = true;
      f.held_byte = r.u8();
      break;
    }
    if (len == 0) {
      // Unknown type: no framing past it. The queue drops it (and logs it);
      // the next read starts afresh.
      out.bytes(r.rest());
      break;
    }
    if (len > GPS_MAX_CMD_DATA) {
      UIPC_TRC_LIMITED(TRACE_TYPE_ERROR, "uipc_gps: GPS packet of %d bytes does not fit a command, dropped", len);
      f.skip = static_cast<uint32_t>(len);
      continue;
    }
    f.pkt_left = static_cast<uint32_t>(len);
  }
  if (out.pos() > 0) {
    f.posted = true;
    cb.tx_off = 0;
    cb.tx_len = out.pos();
    uipc_gps_post_pending();
  }
}

// Frames a read of n bytes at rx_buf[1..]; a held type byte goes in front.
void uipc_gps_frame_rx(size_t n) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  const size_t start = cb.framer.held ? 0 : 1;
  cb.rx_buf[0] = cb.framer.held_byte;
  cb.framer.held = false;
  uipc_gps_process_chunk(start, n + 1 - start);
}

// The client went away: a packet it left incomplete must not be joined to
// the next client's data.
void uipc_gps_end_of_stream() {
  tUIPC_GPS_FRAMER& f = uipc_linux_cb.framer;
  if (f.held || f.pkt_left > 0) UIPC_TRC_LIMITED(TRACE_TYPE_WARNING, "uipc_gps: client left a GPS packet incomplete, dropped");
  if (f.posted) uipc_linux_cb.end_pending = true;
  f = tUIPC_GPS_FRAMER{};
}

int uipc_serve(uint32_t gen);

// Only the GPS daemon may feed the controller vendor commands: a client of
// any other local user is closed at once and takes no turn. False (fd
// closed) for a refused client.
bool uipc_client_allowed(int fd) {
  hvp_peer_cred peer;
  if (hvp_tcp_peer_cred(fd, &peer) && hvp_uid_allowed(peer.uid)) return true;
  if (peer.uid == static_cast<uid_t>(-1))
    HVP_LOG_LIMITED(HVP_LOG_WARN, "HVP-SERVER", "GPS tunnel: refused a client whose user cannot be told");
  else
    HVP_LOG_LIMITED(HVP_LOG_WARN, "HVP-SERVER", "GPS tunnel: refused a client of uid %u: not an allowed user",
                    static_cast<unsigned>(peer.uid));
  close(fd);
  return false;
}

// Takes the connections already in the listener's accept queue as waiting
// clients before the listener is closed; bounded, so that a program that
// keeps connecting cannot hold the reader here. Reader task, mutex held.
void uipc_take_queued_clients(int ls) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  for (size_t tries = 0; cb.n_waiting < cb.waiting.size() && tries < 4 * cb.waiting.size(); ++tries) {
    const int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return;
    if (!uipc_client_allowed(fd)) continue;
    UIPC_TRC_DEBUG("uipc_process_socket_msg(): client waits on AcceptSocket: %d", fd);
    cb.waiting[cb.n_waiting++] = fd;
  }
}

// The oldest waiting client, or -1. Reader task, mutex held.
int uipc_next_waiting_client() {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  if (cb.n_waiting == 0) return -1;
  const int fd = cb.waiting[0];
  std::copy(cb.waiting.begin() + 1, cb.waiting.begin() + static_cast<std::ptrdiff_t>(cb.n_waiting), cb.waiting.begin());
  cb.n_waiting--;
  return fd;
}

// Accepts one client on a fresh listener; the connection, -1 when the
// channel closed, -2 when the server could not be set up.
int uipc_listen_and_accept(uint32_t gen) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  UIPC_TRC_API("uipc_process_socket_msg( UIPC_CH_ID_1 )...");
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) {
    UIPC_TRC_ERROR("uipc_process_socket_msg():Error at socket(AF_INET, ...)");
    return -2;
  }
  const int on = 1;
  if (setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    UIPC_TRC_ERROR("uipc_process_socket_msg()Error at setsockopt!!");
    close_fd(ls);
    return -2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(uipc_linux_cfg_zelnav.addr);
  addr.sin_port = htons(uipc_linux_cfg_zelnav.port);
  char addr_text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, addr_text, sizeof(addr_text));
  UIPC_TRC_DEBUG("uipc_process_socket_msg(): zelnav socket %s, port %i", addr_text, uipc_linux_cfg_zelnav.port);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    UIPC_TRC_ERROR("uipc_process_socket_msg(): bind() FAILED on ListenSocket: %d", ls);
    close_fd(ls);
    return -2;
  }
  if (listen(ls, 1) != 0) {
    UIPC_TRC_ERROR("uipc_process_socket_msg(): FAILED listening on ListenSocket: %d", ls);
    close_fd(ls);
    return -2;
  }
  UIPC_TRC_DEBUG("uipc_process_socket_msg(): listen client on ListenSocket: %d", ls);
  {
    std::lock_guard<std::mutex> l(cb.mu);
    if (!gps_channel_open(gen)) {
      close_fd(ls);
      return -1;
    }
    cb.listen_fd = ls;
  }

  int as;
  do {
    as = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    // A refused client leaves the listener to the next one.
    if (as >= 0 && !uipc_client_allowed(as)) {
      as = -1;
      errno = EINTR;
    }
  } while (as < 0 && errno == EINTR);
  std::lock_guard<std::mutex> l(cb.mu);
  cb.listen_fd = -1;
  if (!gps_channel_open(gen)) {
    close_fd(ls);
    close_fd(as);
    return -1;
  }
  if (as < 0) {
    UIPC_TRC_ERROR("uipc_process_socket_msg(): accept failed closing ListenSocket: %d", ls);
    close_fd(ls);
    return -2;
  }
  const int fl = fcntl(ls, F_GETFL);
  if (fl >= 0 && fcntl(ls, F_SETFL, fl | O_NONBLOCK) == 0) uipc_take_queued_clients(ls);
  close_fd(ls);  // one client at a time: a later one is refused
  return as;
}

// Serves one client after another until channel 2 closes; 0 then, 1 when the
// server could not be set up.
int uipc_process_socket_msg(uint32_t gen) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  {
    std::lock_guard<std::mutex> l(cb.mu);
    cb.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cb.wake_fd < 0) {
      UIPC_TRC_ERROR("uipc_process_socket_msg(): no wake-up descriptor, errno: %d", errno);
      return 1;
    }
  }
  const int rc = uipc_serve(gen);
  std::lock_guard<std::mutex> l(cb.mu);
  for (int fd = uipc_next_waiting_client(); fd >= 0; fd = uipc_next_waiting_client()) close(fd);
  close_fd(cb.wake_fd);
  return rc;
}

int uipc_serve(uint32_t gen) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  while (gps_channel_open(gen)) {
    int as;
    {
      std::lock_guard<std::mutex> l(cb.mu);
      as = uipc_next_waiting_client();
    }
    if (as < 0) as = uipc_listen_and_accept(gen);
    if (as == -1) break;
    if (as < 0) return 1;
    {
      std::lock_guard<std::mutex> l(cb.mu);
      if (!gps_channel_open(gen)) {
        close_fd(as);
        break;
      }
      const int fl = fcntl(as, F_GETFL);
      if (fl >= 0) fcntl(as, F_SETFL, fl | O_NONBLOCK);
      cb.txq_head = 0;
      cb.txq_len = 0;
      cb.conn_fd = as;
      cb.conn_active.store(true);
    }
    UIPC_TRC_API("uipc_process_socket_msg(): Client accepted on AcceptSocket: %d ", as);

    cb.framer = tUIPC_GPS_FRAMER{};
    cb.tx_off = cb.tx_len = 0;
    cb.end_pending = false;
    bool eof = false;
    while (gps_channel_open(gen)) {
      // Read only when everything read before has been posted.
      const bool can_read = !eof && uipc_gps_post_pending();
      if (eof && uipc_gps_post_pending()) break;
      bool want_write;
      {
        std::lock_guard<std::mutex> l(cb.mu);
        want_write = cb.txq_len > 0;
      }
      // Not watched at all while neither is wanted: a hang-up would make the
      // poll return at once, again and again.
      pollfd fds[2] = {{can_read || want_write ? as : -1,
                        static_cast<short>((can_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0},
                       {cb.wake_fd, POLLIN, 0}};
      const int pr = poll(fds, 2, can_read ? -1 : kBufferRetryMs);
      if (pr < 0 && errno != EINTR) break;
      if (pr <= 0) continue;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t k = read(cb.wake_fd, &v, sizeof(v));
      }
      if (!gps_channel_open(gen)) break;
      if (want_write && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
        std::lock_guard<std::mutex> l(cb.mu);
        uipc_gps_flush_locked(as);
      }
      if (!can_read || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      const ssize_t r = recv(as, cb.rx_buf.data() + 1, UIPC_GPS_RX_SIZE, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r == 0) {
        UIPC_TRC_API("uipc_process_socket_msg(): Connection closed by peer on recv(AcceptSocket: %d)", as);
      } else if (r < 0) {
        UIPC_TRC_WARNING("uipc_process_socket_msg(): iResult: %i recv(AcceptSocket: %d), errno: %d",
                         static_cast<int>(r), as, errno);
      }
      if (r <= 0) {
        // What was read before is still posted; then the stream end.
        uipc_gps_end_of_stream();
        eof = true;
        continue;
      }
      uipc_gps_frame_rx(static_cast<size_t>(r));
    }
    if (!eof) uipc_gps_end_of_stream();
    cb.tx_off = cb.tx_len = 0;
    uipc_gps_post_pending();
    std::lock_guard<std::mutex> l(cb.mu);
    cb.conn_active.store(false);
    cb.conn_fd = -1;
    cb.txq_head = 0;
    cb.txq_len = 0;
    close_fd(as);
  }
  uipc_linux_cb.conn_active.store(false);
  return 0;
}

void uipc_socket_read_task(void*) {
  const uint32_t gen = uipc_linux_cb.gps_gen.load();
  UIPC_TRC_API("uipc_socket_read_task() starting...");
  uipc_process_socket_msg(gen);
  UIPC_TRC_API("uipc_socket_read_task() exit");
}

void uipc_close(uint8_t ch_id) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  tUIPC_CHAN& ch = cb.ch[ch_id];
  UIPC_TRC_API("uipc_close( ch_id: %d ): rcv_cback: x%x", ch_id, ptr_word(reinterpret_cast<void*>(ch.p_rcv_cback.load())));
  if (ch.p_rcv_cback.load() == nullptr) return;
  if (ch_id != UIPC_CH_ID_2) {
    ch.p_rcv_cback.store(nullptr);
    ch.p_send_fcn.store(nullptr);
    return;
  }
  {
    std::lock_guard<std::mutex> l(cb.mu);
    ch.p_rcv_cback.store(nullptr);
    ch.p_send_fcn.store(nullptr);
    cb.conn_active.store(false);
    // The reader closes them once awake; closing here could hand a reused
    // descriptor to its accept or recv.
    if (cb.listen_fd >= 0) shutdown(cb.listen_fd, SHUT_RDWR);
    if (cb.conn_fd >= 0 && shutdown(cb.conn_fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      UIPC_TRC_ERROR("uipc_close: error close accept failed ");
    }
    wake_reader_locked();
  }
  GKI_exit_task(UIPC_SOCKET_TASK);
}

}  // namespace

void UIPC_Init(void* p_init_info) {
  UIPC_TRC_API("UIPC_Init(p_init_info: x%x):  ch_id0: %d, ch_id1: %d", ptr_word(p_init_info), UIPC_CH_ID_1,
               UIPC_CH_ID_2);
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  std::lock_guard<std::mutex> l(cb.mu);
  for (tUIPC_CHAN& ch : cb.ch) {
    ch.p_rcv_cback.store(nullptr);
    ch.p_send_fcn.store(nullptr);
  }
  cb.listen_fd = -1;
  cb.conn_fd = -1;
  cb.conn_active.store(false);
  btu_hcif_gps_register();
  // The device manager opens channel 2 after each controller reset and
  // hands it the controller's GPS data.
  btm_register_gps_tunnel(uipc_gps_tunnel_open, uipc_gps_tunnel_send);
}

uint8_t UIPC_Open(uint8_t ch_id, tUIPC_RCV_CBACK p_rcv_cback) {
  UIPC_TRC_API("UIPC_Open( ch_id: %d, rcv_cback: p_cback: x%x )", ch_id, ptr_word(reinterpret_cast<void*>(p_rcv_cback)));
  if (ch_id == UIPC_CH_ID_ALL || ch_id >= UIPC_CH_NUM || p_rcv_cback == nullptr) return 0;
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  tUIPC_CHAN& ch = cb.ch[ch_id];
  if (ch.p_rcv_cback.load() != nullptr) return 0;
  if (ch_id == UIPC_CH_ID_1) {
    UIPC_TRC_WARNING("##### UIPC_Open( ch_id: %d ) NOT SUPPORTED! #####", ch_id);
  } else if (ch_id == UIPC_CH_ID_2) {
    btu_hcif_gps_register();
    cb.conn_active.store(false);
    cb.gps_gen.fetch_add(1);
    ch.p_send_fcn.store(uipc_gps_tcp_send_buf);
    ch.p_rcv_cback.store(p_rcv_cback);
    if (GKI_create_task(uipc_socket_read_task, UIPC_SOCKET_TASK, "uipc_socket_task", uipc_task_stack,
                        sizeof(uipc_task_stack)) != 0) {
      UIPC_TRC_ERROR("UIPC_Open( ch_id: %d ): could not start the reader task", ch_id);
      ch.p_rcv_cback.store(nullptr);
      ch.p_send_fcn.store(nullptr);
      return 0;
    }
    UIPC_TRC_API("UIPC_Open(UIPC_CH_ID_1): task_id: %d, p_send_fcn: x%x", UIPC_SOCKET_TASK,
                 ptr_word(reinterpret_cast<void*>(uipc_gps_tcp_send_buf)));
    return 1;
  }
  ch.p_rcv_cback.store(p_rcv_cback);
  return 1;
}

uint8_t UIPC_Send(uint8_t ch_id, uint16_t msg_evt, const uint8_t* p_buf, uint16_t msglen) {
  if (ch_id >= UIPC_CH_NUM) return 0;
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  std::lock_guard<std::mutex> l(cb.mu);
  tUIPC_SEND_FCN p_send = cb.ch[ch_id].p_send_fcn.load();
  if (!cb.conn_active.load() || p_send == nullptr || cb.conn_fd < 0) {
    UIPC_TRC_LIMITED(TRACE_TYPE_WARNING, "UIPC_Send(ch_id: %d, conn_active: %d ): no active connection - drop packet!",
                     ch_id, cb.conn_active.load() ? 1 : 0);
    return 0;
  }
  if (msglen > 0 && p_buf == nullptr) return 0;
  const uint8_t result = p_send(msg_evt, p_buf, msglen);
  if (result == 0) UIPC_TRC_LIMITED(TRACE_TYPE_WARNING, "UIPC_Send(ch_id: %d): p_send_fcn FAILED", ch_id);
  return result;
}

uint8_t UIPC_SendBuf(uint8_t ch_id, BT_HDR* p_msg) {
  uint8_t result = 0;
  if (p_msg == nullptr) return 0;
  if (ch_id == UIPC_CH_ID_1) {
    tUIPC_LINUX_CB& cb = uipc_linux_cb;
    std::lock_guard<std::mutex> l(cb.mu);
    tUIPC_SEND_FCN p_send = cb.ch[ch_id].p_send_fcn.load();
    if (!cb.conn_active.load() || p_send == nullptr) {
      UIPC_TRC_WARNING("UIPC_SendBuf(ch_id: %d, conn_active: %d ): no active connection - drop packet!", ch_id,
                       cb.conn_active.load() ? 1 : 0);
    } else {
      // Channel 1 never gets a send function; its header would lead the data.
      std::array<uint8_t, 8> hdr{};
      hvp::ByteWriter w(hdr.data(), hdr.size());
      w.u16le(p_msg->event);
      w.u16le(p_msg->len);
      w.zeros(4);
      result = p_send(p_msg->event, hdr.data(), static_cast<uint16_t>(hdr.size())) &&
               p_send(p_msg->event, bt_hdr_data(p_msg), p_msg->len);
    }
  }
  GKI_freebuf(p_msg);
  return result;
}

uint32_t UIPC_Recv() {
  UIPC_TRC_WARNING("UIPC_Recv(): not supported");
  return 0;
}

void UIPC_Close(uint8_t ch_id) {
  UIPC_TRC_API("UIPC_Close( ch_id: %d )", ch_id);
  if (ch_id >= UIPC_CH_NUM) return;
  if (ch_id == UIPC_CH_ID_ALL) {
    for (uint8_t i = 1; i < UIPC_CH_NUM; i++) uipc_close(i);
  } else {
    uipc_close(ch_id);
  }
}

void uipc_linux_receive(const uint8_t* p_rec, uint16_t len) {
  hvp::ByteReader r(p_rec, len);
  const uint16_t event = r.u16le();
  const uint16_t msg_len = r.u16le();
  const uint16_t offset = r.u16le();
  const uint16_t layer_specific = r.u16le();
  const auto data = r.view(msg_len);
  if (!r.ok()) {
    UIPC_TRC_LIMITED(TRACE_TYPE_ERROR, "uipc_linux_receive() - bad record of len: %d", len);
    return;
  }
  const size_t need = sizeof(BT_HDR) + offset + msg_len;
  BT_HDR* p_msg = nullptr;
  if (need <= GKI_MAX_BUF_SIZE) {
    p_msg = static_cast<BT_HDR*>((event & BT_EVT_MASK) == 0x1100 ? GKI_getpoolbuf(GKI_POOL_ID_3)
                                                                  : GKI_getbuf(static_cast<uint16_t>(need)));
    if (p_msg != nullptr && GKI_get_buf_size(p_msg) < need) {
      GKI_freebuf(p_msg);
      p_msg = nullptr;
    }
  }
  if (p_msg == nullptr) {
    UIPC_TRC_LIMITED(TRACE_TYPE_ERROR, "uipc_linux_receive() - No buffer for len: %d", msg_len);
    return;
  }
  p_msg->event = event;
  p_msg->len = msg_len;
  p_msg->offset = offset;
  p_msg->layer_specific = layer_specific;
  std::memcpy(bt_hdr_data(p_msg), data.data(), data.size());
  tUIPC_RCV_CBACK p_cback = uipc_linux_cb.ch[UIPC_CH_ID_1].p_rcv_cback.load();
  if (p_cback != nullptr) {
    p_cback(p_msg);
  } else {
    GKI_freebuf(p_msg);
  }
}

void btu_uipc_rx_cback(BT_HDR* p_msg) {
  LOGMSG_LIMITED(kBtmDebug, "btu_uipc_rx_cback event 0x%x, len %d, offset %d", p_msg->event, p_msg->len, p_msg->offset);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

void uipc_gps_tunnel_open() { UIPC_Open(UIPC_CH_ID_2, btu_uipc_rx_cback); }

void uipc_gps_tunnel_send(const uint8_t* p, uint16_t len) { UIPC_Send(UIPC_CH_ID_2, 0, p, len); }

bool uipc_gps_connected() { return uipc_linux_cb.conn_active.load(); }

namespace {
// Posts what is held back, however long the pool takes (the sink frees).
void frame_flush() {
  while (!uipc_gps_post_pending()) GKI_delay(kBufferRetryMs);
}
}  // namespace

void uipc_gps_frame_read(const uint8_t* p, size_t n, tUIPC_RCV_CBACK p_sink) {
  tUIPC_LINUX_CB& cb = uipc_linux_cb;
  g_frame_sink = p_sink;
  while (n > 0) {
    const size_t k = std::min<size_t>(n, UIPC_GPS_RX_SIZE);
    std::memcpy(cb.rx_buf.data() + 1, p, k);
    uipc_gps_frame_rx(k);
    frame_flush();
    p += k;
    n -= k;
  }
  g_frame_sink = nullptr;
}

void uipc_gps_frame_end(tUIPC_RCV_CBACK p_sink) {
  g_frame_sink = p_sink;
  uipc_gps_end_of_stream();
  frame_flush();
  g_frame_sink = nullptr;
}
