// The registry and the server thread: control connections on port 9000,
// attached to sub-systems, read without blocking and written through a
// bounded queue per client.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adaptation/hvp-if/common/hvpif_names.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "adaptation/hvp-if/server/hvp_if_int.h"
#include "adaptation/hvp-if/server/hvp_if_parse.h"
#include "platform/local_socket.h"
#include "runtime/gki/byte_io.h"

// Guards the registry, the connection slots and send queues, and the data-channel blocks. It is
// not recursive, so sub-system callbacks are called with it released: they may call
// HVP_IF_CtrlSend or HVP_IF_SendData, which take it again.
std::mutex activeset_mutex;
tHVPIF_SUB_CB sub_cb[SUB_MAX];

namespace {

// HVP_IF_ServerInit moves STOPPED to STARTING, the new thread moves that to RUNNING,
// HVP_IF_ServerShutdown moves RUNNING to SHUTDOWN, and the thread stores STOPPED as it ends. Each
// forward step is a compare-exchange, so two callers cannot both start or both stop the server.
enum : uint8_t { SRV_STOPPED = 0, SRV_STARTING = 1, SRV_RUNNING = 2, SRV_SHUTDOWN = 3 };

// One control connection: reassembly of what it sends, and what waits to be written to it.
struct tHVPIF_CONN {
  int fd = -1;
  uint8_t state = 0;  // 0 free, 1 waiting for its registration, 2 attached
  int sub = 0;
  // Monotonic time by which a pending connection must register; not looked at once it is attached.
  int64_t deadline_ms = 0;
  bool dropped = false;  // stopped reading: shut down, detached when the thread sees it
  tHVPIF_RX rx;
  // Bytes waiting at the front of txq. While it is not 0, the thread polls the socket for writing
  // too.
  size_t tx_len = 0;
  uint8_t txq[HVPIF_TX_QUEUE_LEN];
};
enum : uint8_t { CONN_FREE = 0, CONN_PENDING = 1, CONN_ATTACHED = 2 };
constexpr int kMaxConn = 64;
tHVPIF_CONN conns[kMaxConn];

std::atomic<uint8_t> state{SRV_STOPPED};
// The thread polls and drains [0], and hvp_if_wakeup() writes to [1]. The pair stays open over a
// stop and is used again by the next start.
int signal_fds[2] = {-1, -1};
// A plain thread handle: nothing to tear down at process exit.
pthread_t server_thread_id;
bool server_thread_started = false;
int listen_fd = -1;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

tHVPIF_CONN* conn_by_fd(int fd) {
  if (fd < 0) return nullptr;
  for (tHVPIF_CONN& c : conns)
    if (c.state != CONN_FREE && c.fd == fd) return &c;
  return nullptr;
}

// Closes the socket but leaves the registry alone. A connection that holds a slot must have it
// cleared first, as detach() does, or the slot would name a closed descriptor whose number the
// system can hand out again.
void conn_free(tHVPIF_CONN* c) {
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  c->state = CONN_FREE;
  c->dropped = false;
  c->tx_len = 0;
  c->rx.reset();
}

// Writes one whole message or queues what the socket does not take; a client
// whose queue cannot take the message is dropped. Caller holds the lock.
int conn_write_locked(tHVPIF_CONN* c, const uint8_t* msg, size_t n) {
  if (c->dropped) return 1;
  size_t sent = 0;
  // Written directly only when nothing waits; otherwise the new message would overtake older bytes
  // or land in the middle of a half-sent one.
  if (c->tx_len == 0) {
    const ssize_t r = send(c->fd, msg, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      HVPIF_ERR("failed : %s (%d)", strerror(errno), c->fd);
      return 1;
    }
    sent = r > 0 ? static_cast<size_t>(r) : 0;
    if (sent == n) return 0;
  }
  // The part that did not go out has to fit whole. A message cut short here would leave the
  // client's stream out of step for good, so the connection is ended instead.
  if (n - sent > sizeof c->txq - c->tx_len) {
    HVPIF_ERR_LIMITED("client fd %d does not read, dropped", c->fd);
    // shutdown() and not close(): the descriptor number stays taken until the thread reads the end
    // of the stream and detaches it, so no new connection can get the number while the registry
    // still holds it.
    shutdown(c->fd, SHUT_RDWR);
    c->dropped = true;
    hvp_if_wakeup();
    return 1;
  }
  const bool was_empty = c->tx_len == 0;
  std::memcpy(c->txq + c->tx_len, msg + sent, n - sent);
  c->tx_len += n - sent;
  // The thread needs waking only when its poll set may lack POLLOUT for this socket. With bytes
  // queued earlier, that is already asked for or a wake-up is on its way.
  if (was_empty) hvp_if_wakeup();
  return 0;
}

// With 300 bytes queued and 100 taken by the socket, tx_len becomes 200 and the rest moves to the
// front. On an error the queue stays as it was.
void conn_flush_locked(tHVPIF_CONN* c) {
  if (c->tx_len == 0 || c->dropped) return;
  const ssize_t r = send(c->fd, c->txq, c->tx_len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r <= 0) return;
  c->tx_len -= static_cast<size_t>(r);
  std::memmove(c->txq, c->txq + r, c->tx_len);
}

void send_result_locked(tHVPIF_CONN* c, uint16_t msg_id, uint16_t result) {
  // Head, sub-system field and a 2-byte result make exactly 8 bytes. The result goes low byte
  // first, so 1 is sent as 01 00.
  uint8_t msg[8];
  const uint8_t p[2] = {static_cast<uint8_t>(result), static_cast<uint8_t>(result >> 8)};
  const size_t n = hvpif_build_msg(msg, sizeof msg, msg_id, SUB_CTRL, p, 2);
  HVPIF_LOG_LIMITED("%s [%d]", msg_id == HVPIF_REGISTER_SUBSYS_RSP ? "send_registration_rsp" : "send_unregistration_rsp",
            result);
  conn_write_locked(c, msg, n);
}

// A busy answer also names the process that holds the sub-system (its pid,
// 0 when unknown), so that the refused client can say who has it.
void send_busy_locked(tHVPIF_CONN* c, int holder_fd) {
  uint32_t pid = 0;
  ucred cr{};
  socklen_t n = sizeof cr;
  // For a local socket the kernel reports the credentials recorded at connection time, so the pid
  // may belong to a process that has since ended or handed the socket on.
  if (holder_fd >= 0 && getsockopt(holder_fd, SOL_SOCKET, SO_PEERCRED, &cr, &n) == 0 && cr.pid > 0) {
    pid = static_cast<uint32_t>(cr.pid);
  }
  uint8_t p[6];
  hvp::ByteWriter w(p, sizeof p);
  w.u16le(HVPIF_REG_BUSY);
  w.u32le(pid);
  uint8_t msg[12];
  const size_t len = hvpif_build_msg(msg, sizeof msg, HVPIF_REGISTER_SUBSYS_RSP, SUB_CTRL, p, sizeof p);
  HVPIF_LOG_LIMITED("send_registration_rsp [%d] held by pid %u", HVPIF_REG_BUSY, pid);
  conn_write_locked(c, msg, len);
}

// Has to pass before sub indexes sub_cb or sub2str; fn is the public function named in the log
// line.
bool valid_sub(int sub, const char* fn) {
  if (sub >= 0 && sub < SUB_MAX) return true;
  hvp_log_print(HVP_LOG_ERROR, HVPIF_TAG, "##### ERROR : %s:  %s :: invalid subsystem [%d]\n #####\n", fn, fn, sub);
  return false;
}

// Detaches fd from sub and tells the sub-system. Caller holds no lock.
void detach(int sub, int fd, bool client_left = true) {
  tHVPIF_CTRL_CBACK* cb = nullptr;
  int handle;
  bool multi;
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    // The flag is read in a short lock of its own, because wrp_serve_pending_listeners() takes the
    // lock itself and may run callbacks.
    multi = (sub_cb[sub].flags & HVPIF_FLAG_MULTI) != 0;
  }
  // A data connection the client made and wrote before it went is taken,
  // not closed with its listener: its bytes still go where they were sent.
  if (multi && client_left) wrp_serve_pending_listeners(sub, fd);
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    HVPIF_LOG_LIMITED("########  Detached client subsystem (%s) fd %d ######## ", sub2str[sub], fd);
    tHVPIF_SUB_CB& s = sub_cb[sub];
    bool found = false;
    if (s.flags & HVPIF_FLAG_MULTI) {
      for (int& slot : s.clnt_fds) {
        if (slot == fd) {
          slot = -1;
          found = true;
        }
      }
      if (!found) {
        HVPIF_ERR("find failed (%d)", fd);
        HVPIF_ERR("invalid ctrl fd %d (sub %d)", fd, sub);
      }
    } else if (s.ctrl_fd == fd) {
      s.ctrl_fd = -1;
      found = true;
    }
    // The slot is cleared and the descriptor closed under one lock, so a new connection given the
    // same number is not taken for this one.
    if (tHVPIF_CONN* c = conn_by_fd(fd)) conn_free(c);
    // A slot can be empty already, for example after HVP_IF_UnregisterSubSystem. The connection
    // has been freed all the same, but no callback is made.
    if (!found) return;
    cb = s.ctrl_cb;
    handle = (s.flags & HVPIF_FLAG_MULTI) ? fd : sub;
    // Of a multi-client sub-system, only the leaving client's listeners.
    wrp_close_listeners_locked(sub, (s.flags & HVPIF_FLAG_MULTI) ? fd : -1);
  }
  uint8_t p[4];
  hvp::ByteWriter w(p, sizeof p);
  // The parameters carry the descriptor number because the handle of a single-client sub-system is
  // only its sub-system number. The socket is closed by now, so the number serves to identify the
  // client and not for sending.
  w.u32le(static_cast<uint32_t>(fd));
  hvp_if_wakeup();
  if (cb != nullptr) cb(handle, HVPIF_SUBSYSTEM_DETACHED, p, sizeof p);
}

// The first message of a new connection. Caller holds no lock.
void attach(tHVPIF_CONN* c, const tHVPIF_CTRL_MSG& m) {
  uint16_t result = HVPIF_REG_OK;
  // Set only for a multi-client sub-system, whose owner must learn each client's handle. A
  // single-client one gets no attached event.
  tHVPIF_CTRL_CBACK* notify = nullptr;
  const int fd = c->fd;
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    // The order of the tests matters: m.sub comes from the client and must be below SUB_MAX before
    // it indexes sub_cb, and an unregistered entry must not hand out a slot.
    if (m.msg_id != HVPIF_REGISTER_SUBSYS_REQ) {
      HVPIF_ERR_LIMITED("error : protocol error [%x]", m.msg_id);
      result = HVPIF_REG_PROTOCOL_ERROR;
    } else if (m.sub >= SUB_MAX) {
      HVPIF_ERR_LIMITED("error : invalid sub system");
      result = HVPIF_REG_INVALID_SUBSYS;
    } else if (!sub_cb[m.sub].registered) {
      HVPIF_ERR_LIMITED("error : subsystem not registered");
      result = HVPIF_REG_NOT_REGISTERED;
    } else {
      tHVPIF_SUB_CB& s = sub_cb[m.sub];
      int* slot = nullptr;
      if (s.flags & HVPIF_FLAG_MULTI) {
        for (int& f : s.clnt_fds) {
          if (f == -1) {
            slot = &f;
            break;
          }
        }
        if (slot == nullptr) HVPIF_ERR_LIMITED("no available handles");
      } else if (s.ctrl_fd == -1) {
        slot = &s.ctrl_fd;
      }
      if (slot == nullptr) {
        HVPIF_ERR_LIMITED("error : subsystem busy");
        result = HVPIF_REG_BUSY;
      } else {
        // Attached only once the answer is written (below): a send in
        // between would reach the client before its answer, which a client
        // waiting for the answer does not read as the sub-system's.
        *slot = fd;
        c->sub = m.sub;
        HVPIF_LOG_LIMITED("######## Attached client subsystem %s (%d) ######## ", sub2str[m.sub], fd);
        if (s.flags & HVPIF_FLAG_MULTI) notify = s.ctrl_cb;
      }
    }
    // BUSY is set only after the range test, so m.sub is a valid index here. With several clients
    // there is no single holder to name, and those get the plain result below.
    if (result == HVPIF_REG_BUSY && !(sub_cb[m.sub].flags & HVPIF_FLAG_MULTI)) {
      send_busy_locked(c, sub_cb[m.sub].ctrl_fd);
      HVPIF_LOG("Client registration failed, disconnecting socket... (%d)", fd);
      conn_free(c);
      return;
    }
    if (result != HVPIF_REG_OK) {
      send_result_locked(c, HVPIF_REGISTER_SUBSYS_RSP, result);
      HVPIF_LOG("Client registration failed, disconnecting socket... (%d)", fd);
      conn_free(c);
      return;
    }
  }
  // The callback runs before the OK answer, while the connection is still pending, so
  // HVP_IF_CtrlSend to this handle returns 1 from inside it.
  if (notify != nullptr) {
    uint8_t p[4];
    hvp::ByteWriter w(p, sizeof p);
    w.u32le(static_cast<uint32_t>(fd));
    notify(fd, HVPIF_SUBSYSTEM_ATTACHED, p, sizeof p);
  }
  std::lock_guard<std::mutex> lock(activeset_mutex);
  // Looked up again by number because the lock was free during the callback. Answer and state
  // change share one lock, so the answer is the first message the client gets.
  if (tHVPIF_CONN* cc = conn_by_fd(fd)) {
    send_result_locked(cc, HVPIF_REGISTER_SUBSYS_RSP, HVPIF_REG_OK);
    cc->state = CONN_ATTACHED;
  }
}

// Succeeds only for the client of a single-client sub-system. A multi-client entry keeps ctrl_fd
// at -1, so its clients get HVPIF_UNREG_NO_CLIENT and leave by closing their socket.
void unregister_req(tHVPIF_CONN* c, const tHVPIF_CTRL_MSG& m) {
  bool leave = false;
  const int fd = c->fd, own = c->sub;
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    // Only the connection's own sub-system: another client's slot is never cleared.
    leave = m.sub < SUB_MAX && m.sub == own && sub_cb[m.sub].ctrl_fd == fd;
    send_result_locked(c, HVPIF_UNREGISTER_SUBSYS_RSP, leave ? HVPIF_REG_OK : HVPIF_UNREG_NO_CLIENT);
    // Last chance for the answer to go out: detach() frees the connection together with its queue.
    if (leave) conn_flush_locked(c);
  }
  if (leave) detach(own, fd);
}

// Ids the bridge alone delivers to a sub-system, never taken from a socket.
bool is_local_event(uint16_t id) {
  switch (id) {
    case HVPIF_DATA_CHAN_IND:
    case HVPIF_DATA_CH_DISC_IND:
    case HVPIF_SUBSYSTEM_ATTACHED:
    case HVPIF_SUBSYSTEM_DETACHED:
    case HVPIF_DISC_RX_BUF_PENDING: return true;
    default: return false;
  }
}

// Runs the callback on the server thread, so a slow one holds up every connection. The parameters
// point into the connection's receive buffer and are overwritten by later reads, so the callback
// must copy what it wants to keep. With no callback the message is dropped.
void deliver(tHVPIF_CONN* c, const tHVPIF_CTRL_MSG& m) {
  tHVPIF_CTRL_CBACK* cb;
  int handle;
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    cb = sub_cb[c->sub].ctrl_cb;
    handle = hvp_if_handle_of(c->sub, c->fd);
  }
  if (cb != nullptr) cb(handle, m.msg_id, m.params.data(), static_cast<uint16_t>(m.params.size()));
}

// Reads what one connection has ready; at most a few messages per pass so
// that one busy client does not starve the others.
void read_conn(tHVPIF_CONN* c) {
  for (int n_msgs = 0; n_msgs < 16 && c->state != CONN_FREE;) {
    // want() ends at the current head, body or dropped part, so bytes of the next message are not
    // mixed in. It is never 0, so a result of 0 from recv() means that the client closed.
    const ssize_t n = recv(c->fd, c->rx.dst(), c->rx.want(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      if (n == 0) HVPIF_LOG_LIMITED("socket disconnected.");
      else HVPIF_ERR_LIMITED("failed (%s)", strerror(errno));
      // An attached connection holds a slot and its sub-system must be told; a pending one has
      // neither and is just freed.
      if (c->state == CONN_ATTACHED) {
        detach(c->sub, c->fd);
      } else {
        std::lock_guard<std::mutex> lock(activeset_mutex);
        conn_free(c);
      }
      return;
    }
    tHVPIF_CTRL_MSG m{};
    if (!c->rx.feed(static_cast<size_t>(n), &m)) continue;
    ++n_msgs;
    // An oversized message is still delivered with its kept first part. The first number logged is
    // what will be thrown away, the second the length the client announced.
    if (c->rx.dropping() != 0) {
      HVPIF_ERR_LIMITED("[HVP_IFS] ERROR rx pkt size too big, truncate data (%zu out of %u)", c->rx.dropping(),
                        c->rx.wire_len());
    }
    if (c->state == CONN_PENDING) {
      attach(c, m);
      // A refused client has been freed by attach(), so c is not used further. More bytes from an
      // accepted one are reported again by the next poll().
      return;
    }
    if (m.msg_id == HVPIF_UNREGISTER_SUBSYS_REQ) {
      unregister_req(c, m);
    } else if (is_local_event(m.msg_id)) {
      // A client posing as the bridge could name another client's channel.
      HVPIF_ERR_LIMITED("%s from client fd %d is the bridge's own event, dropped", dump_msg_id(m.msg_id), c->fd);
    } else {
      deliver(c, m);
    }
  }
}

void accept_conn() {
  hvp_peer_cred peer;
  const int fd = hvp_socket_accept_checked(listen_fd, SOCK_NONBLOCK | SOCK_CLOEXEC, &peer);
  if (fd < 0) {
    if (errno == EACCES) {
      char who[48];
      hvp_peer_describe(peer, who, sizeof who);
      HVPIF_ERR_LIMITED("client uid %u not allowed, refused (%s)", static_cast<unsigned>(peer.uid), who);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(activeset_mutex);
  for (tHVPIF_CONN& c : conns) {
    if (c.state != CONN_FREE) continue;
    c.fd = fd;
    c.state = CONN_PENDING;
    // A client that connects and says nothing would otherwise hold one of the 64 entries for good;
    // the server loop frees it at this time.
    c.deadline_ms = now_ms() + HVPIF_ATTACH_TIMEOUT_MS;
    c.rx.reset();
    c.tx_len = 0;
    c.dropped = false;
    HVPIF_LOG_LIMITED("[CTRL] Client connected (%d)", fd);
    return;
  }
  HVPIF_ERR_LIMITED("out of control connections, refused (%d)", fd);
  close(fd);
}

// Data channels go first, then attached clients through detach() so that their sub-systems are
// told, and last the connections left without a slot. Descriptors are copied under the lock and
// detached outside it, since detach() takes the lock and runs callbacks.
void close_all_open_sockets() {
  HVPIF_LOG("Closing all open sockets");
  wrp_close_all();
  for (int sub = 0; sub < SUB_MAX; ++sub) {
    int fds[HVPIF_MAX_CLIENTS + 1];
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(activeset_mutex);
      const tHVPIF_SUB_CB& s = sub_cb[sub];
      if (s.flags & HVPIF_FLAG_MULTI) {
        for (int f : s.clnt_fds)
          if (f != -1) fds[n++] = f;
      } else if (s.ctrl_fd != -1) {
        fds[n++] = s.ctrl_fd;
      }
    }
    for (int i = 0; i < n; ++i) detach(sub, fds[i], false);
  }
  std::lock_guard<std::mutex> lock(activeset_mutex);
  for (tHVPIF_CONN& c : conns)
    if (c.state != CONN_FREE) conn_free(&c);
}

// Tags say what a poll entry belongs to: data blocks use their index from 0 up, and 100003 means
// conns[3]. TAG_CONN must stay above the number of data blocks, or the two ranges would overlap.
enum : int { TAG_WAKE = -1, TAG_LISTEN = -2, TAG_CONN = 100000 };

void* main_server_thread(void*) {
  uint8_t expected = SRV_STARTING;
  if (!state.compare_exchange_strong(expected, SRV_RUNNING)) {
    HVPIF_LOG("HVP-IF server start cancelled");
    state.store(SRV_STOPPED);
    return nullptr;
  }
  char name[HVPIF_MAX_NAME + 10];
  std::snprintf(name, sizeof name, "%s.%d", HVPIF_SOCKET_BASE, HVPIF_CTRL_PORT);
  listen_fd = hvp_socket_local_server(name, 5);
  if (listen_fd < 0) {
    // Saved at once, because the logging that follows may change errno.
    const int err = errno;
    HVPIF_ERR("critical error :: main ctrl channel listen failed: %s", strerror(err));
    if (err == EADDRINUSE) {
      char who[64];
      hvp_socket_describe_holder(name, who, sizeof who);
      HVPIF_ERR("the name %s is held by %s", name, who);
    }
    close_all_open_sockets();
    state.store(SRV_STOPPED);
    // Ends the whole process and not just this thread: without the control listener no client
    // could reach the bridge.
    std::exit(1);
  }
  // Room for the two fixed entries, every connection and every data block, so the set built below
  // cannot overflow. The arrays can be static because HVP_IF_ServerInit joins an old thread before
  // it starts another.
  constexpr int kMaxPoll = 2 + kMaxConn + SUB_MAX * HVPIF_WSOCK_PER_SUB;
  static pollfd fds[kMaxPoll];
  static int tags[kMaxPoll];
  while (state.load() == SRV_RUNNING) {
    int n = 0;
    // -1 waits without limit. Each pending connection lowers it to its own remaining time, so 1200
    // ms and 300 ms left give a wait of 300 ms.
    int timeout = -1;
    fds[n] = {signal_fds[0], POLLIN, 0};
    tags[n++] = TAG_WAKE;
    fds[n] = {listen_fd, POLLIN, 0};
    tags[n++] = TAG_LISTEN;
    {
      // The set is built anew in each pass, so a change made by another task takes effect only
      // after hvp_if_wakeup() has ended the running poll().
      std::lock_guard<std::mutex> lock(activeset_mutex);
      const int64_t now = now_ms();
      for (int i = 0; i < kMaxConn; ++i) {
        tHVPIF_CONN& c = conns[i];
        if (c.state == CONN_FREE) continue;
        if (c.state == CONN_PENDING) {
          if (c.deadline_ms <= now) {
            HVPIF_ERR_LIMITED("no registration from (%d) in time, disconnecting", c.fd);
            conn_free(&c);
            continue;
          }
          const int left = static_cast<int>(c.deadline_ms - now);
          timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        fds[n] = {c.fd, static_cast<short>(POLLIN | (c.tx_len != 0 ? POLLOUT : 0)), 0};
        tags[n++] = TAG_CONN + i;
      }
      n += wrp_add_poll_fds(fds + n, tags + n, kMaxPoll - n);
    }
    const int r = poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno != EINTR) HVPIF_ERR("select err %s", strerror(errno));
      continue;
    }
    if (r == 0) continue;
    if (fds[0].revents & POLLIN) {
      uint8_t drain[64];
      // Reads everything at once: many wake-ups collapse into one pass, and a byte left behind
      // would make the next poll() return for nothing.
      while (recv(signal_fds[0], drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      if (state.load() != SRV_RUNNING) {
        HVPIF_LOG("main_server_thread: bt shutdown while waiting for select");
        break;
      }
    }
    if (fds[1].revents & POLLIN) accept_conn();
    for (int i = 2; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (tags[i] < TAG_CONN) {
        wrp_serve_block(tags[i], fds[i].revents);
        continue;
      }
      tHVPIF_CONN* c = &conns[tags[i] - TAG_CONN];
      // The set was taken before the lock was released. An entry that was freed or no longer holds
      // the polled descriptor is skipped, so stale events do not reach another client.
      if (c->fd != fds[i].fd || c->state == CONN_FREE) continue;
      // Written before reading, since read_conn() may free the connection.
      if (fds[i].revents & POLLOUT) {
        std::lock_guard<std::mutex> lock(activeset_mutex);
        conn_flush_locked(c);
      }
      // Hang-up and error go to the reader as well: recv() then reports the end and the client is
      // detached. Left alone, poll() would return at once again and again.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_conn(c);
    }
  }
  close_all_open_sockets();
  close(listen_fd);
  listen_fd = -1;
  HVPIF_LOG("%s: HVP-IF server thread terminating...", "main_server_thread");
  // Stored last, because from here on HVP_IF_ServerInit may start over and clear the tables.
  state.store(SRV_STOPPED);
  return nullptr;
}

}  // namespace

// A multi-client client on descriptor 23 has handle 23, while the client of single-client
// sub-system 5 has handle 5. It reads the registry, and deliver() calls it with the lock held.
int hvp_if_handle_of(int sub, int fd) { return (sub_cb[sub].flags & HVPIF_FLAG_MULTI) ? fd : sub; }

// Takes no lock, so it may be called with activeset_mutex held or free.
void hvp_if_wakeup() {
  if (signal_fds[1] < 0) return;
  const uint8_t one = 1;
  // A full pair already holds a wake-up.
  (void)!send(signal_fds[1], &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The callback runs on the calling thread, and the lock must not be held on entry. Only the
// callback pointer is read under it.
void hvp_if_notify_local_event(int handle, int sub, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  HVPIF_LOG_LIMITED("Notify local event %s", dump_msg_id(msg_id));
  hvp_if_wakeup();
  tHVPIF_CTRL_CBACK* cb;
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    cb = sub_cb[sub].ctrl_cb;
  }
  if (cb != nullptr) cb(handle, msg_id, p_params, len);
}

const char* dump_msg_id(uint16_t id) {
  for (const hvpif::MsgName& n : hvpif::kMsgNames)
    if (n.id == id) return n.name;
  // One buffer per thread: the next unknown id overwrites the text, so the pointer must not be
  // kept or used for two ids in one log line.
  thread_local char unknown[40];
  std::snprintf(unknown, sizeof unknown, "Unknown message id %d", id);
  return unknown;
}

// The handle is simply the sub-system number. HVP_IF_ServerInit clears the whole registry, so
// registration has to follow it. A second registration fails until the first is taken back.
int HVP_IF_RegisterSubSystem(int* p_handle, int sub, tHVPIF_DATA_CBACK* p_data_cb, tHVPIF_CTRL_CBACK* p_ctrl_cb) {
  if (!valid_sub(sub, __func__)) return 1;
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_SUB_CB& s = sub_cb[sub];
  if (s.registered) {
    HVPIF_ERR("register failed");
    return 1;
  }
  s.data_cb = p_data_cb;
  s.ctrl_cb = p_ctrl_cb;
  s.ctrl_fd = -1;
  s.flags = 0;
  s.reg_id = static_cast<uint8_t>(sub);
  s.registered = true;
  if (p_handle != nullptr) *p_handle = sub;
  return 0;
}

// Gives no handle back: each client's handle is its descriptor, told through the attached event. A
// slot of -1 is free, and 0 would count as taken, hence the fill.
int HVP_IF_RegisterSubSystemMultiClnt(int sub, tHVPIF_DATA_CBACK* p_data_cb, tHVPIF_CTRL_CBACK* p_ctrl_cb) {
  if (!valid_sub(sub, __func__)) return 1;
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_SUB_CB& s = sub_cb[sub];
  if (s.registered) {
    HVPIF_ERR("register failed");
    return 1;
  }
  s.data_cb = p_data_cb;
  s.ctrl_cb = p_ctrl_cb;
  s.ctrl_fd = -1;
  s.flags = HVPIF_FLAG_MULTI;
  std::fill(std::begin(s.clnt_fds), std::end(s.clnt_fds), -1);
  s.reg_id = static_cast<uint8_t>(sub);
  s.registered = true;
  return 0;
}

// A connected client is not closed, only forgotten: its later messages find no callback and are
// dropped. The entry is cleared whatever the result; 1 says that neither callback was set.
int HVP_IF_UnregisterSubSystem(int sub) {
  if (!valid_sub(sub, __func__)) return 1;
  std::lock_guard<std::mutex> lock(activeset_mutex);
  tHVPIF_SUB_CB& s = sub_cb[sub];
  const bool had = s.data_cb != nullptr || s.ctrl_cb != nullptr;
  s.ctrl_fd = -1;
  s.registered = false;
  s.reg_id = 0;
  s.data_cb = nullptr;
  s.ctrl_cb = nullptr;
  if (!had) {
    HVPIF_ERR("unregister failed");
    return 1;
  }
  return 0;
}

int HVP_IF_ServerInit() {
  uint8_t expected = SRV_STOPPED;
  if (!state.compare_exchange_strong(expected, SRV_STARTING)) return 6;
  if (server_thread_started) {
    // The state was STOPPED, so this thread has ended or is about to. Joining releases it before
    // its handle is overwritten.
    pthread_join(server_thread_id, nullptr);
    server_thread_started = false;
  }
  wrp_sock_init();
  {
    std::lock_guard<std::mutex> lock(activeset_mutex);
    for (tHVPIF_CONN& c : conns)
      if (c.state != CONN_FREE) conn_free(&c);
    for (tHVPIF_SUB_CB& s : sub_cb) {
      // Drops every registration along with the old clients. The descriptors are set to -1
      // explicitly, because that value marks a free slot.
      s = tHVPIF_SUB_CB{};
      s.ctrl_fd = -1;
      std::fill(std::begin(s.clnt_fds), std::end(s.clnt_fds), -1);
    }
  }
  if (signal_fds[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_fds) != 0) {
    HVPIF_ERR("create_signal_sockets:socketpair failed: %s", strerror(errno));
    signal_fds[0] = signal_fds[1] = -1;
  }
  const int err = pthread_create(&server_thread_id, nullptr, main_server_thread, nullptr);
  if (err != 0) {
    HVPIF_ERR("pthread_create : %s", strerror(err));
    state.store(SRV_STOPPED);
  } else {
    server_thread_started = true;
  }
  return 0;
}

int HVP_IF_ServerShutdown() {
  uint8_t expected = SRV_RUNNING;
  // The state changes before the wake-up below. The other way round, the thread could use up the
  // wake-up, still see RUNNING and go back to sleep in poll().
  if (!state.compare_exchange_strong(expected, SRV_SHUTDOWN)) {
    HVPIF_LOG("HVP-IF server never started, ignore shutdown request");
    return 1;
  }
  hvp_if_wakeup();
  HVPIF_LOG("%s: HVP-IF Server shutting down...", __func__);
  // The thread runs the detach callbacks before it ends, so the caller must not hold a lock that
  // they need.
  if (server_thread_started && pthread_join(server_thread_id, nullptr) != 0) HVPIF_ERR("Failed to join main_server_thread");
  server_thread_started = false;
  HVPIF_LOG("HVP-IF Server shutdown complete.");
  dtun_server_stop();
  return 0;
}

int HVP_IF_CtrlSend(int handle, int sub, uint16_t msg_id, const uint8_t* p_params, int len) {
  if (!valid_sub(sub, __func__)) return 1;
  if (len < 0 || static_cast<size_t>(len) > HVPIF_MAX_PARAM_LEN) {
    HVPIF_ERR("%d pbytes above the limit", len);
    return 1;
  }
  uint8_t msg[HVPIF_MSG_HDR_LEN + HVPIF_MAX_PARAM_LEN];
  const size_t n = hvpif_build_msg(msg, sizeof msg, msg_id, static_cast<uint16_t>(sub), p_params,
                                   static_cast<size_t>(len));
  if (n == 0) return 1;
  std::lock_guard<std::mutex> lock(activeset_mutex);
  int fd = -1;
  // With several clients the handle is the descriptor. Otherwise the handle picks the registry
  // entry, while sub only goes into the message and the checks.
  if (sub_cb[sub].flags & HVPIF_FLAG_MULTI) {
    fd = handle;
  } else if (handle >= 0 && handle < SUB_MAX) {
    fd = sub_cb[handle].ctrl_fd;
  }
  HVPIF_LOG_LIMITED("[HVP_IFS CTRL] send %s (%s) %d pbytes (hdl %d)", dump_msg_id(msg_id), sub2str[sub], len, fd);
  tHVPIF_CONN* c = conn_by_fd(fd);
  // Refused until attach() has written its answer. A result of 0 means written or queued, not that
  // the client has read it.
  if (c == nullptr || c->state != CONN_ATTACHED) return 1;
  return conn_write_locked(c, msg, n);
}

void HVP_IF_SendMsgNoParams(int handle, int sub, uint16_t msg_id) { HVP_IF_CtrlSend(handle, sub, msg_id, nullptr, 0); }

namespace {
int send_status_value(int handle, int sub, uint16_t id, uint16_t a, uint16_t b) {
  uint8_t p[4];
  hvp::ByteWriter w(p, sizeof p);
  w.u16le(a);
  w.u16le(b);
  return HVP_IF_CtrlSend(handle, sub, id, p, sizeof p);
}
int send_peer_channel(int handle, uint16_t id, const BD_ADDR peer, uint16_t channel) {
  uint8_t p[8];
  hvp::ByteWriter w(p, sizeof p);
  w.bytes(peer, BD_ADDR_LEN);
  w.u16le(channel);
  return HVP_IF_CtrlSend(handle, SUB_AG, id, p, sizeof p);
}
// Pads the value to 8 parameter bytes, the size send_peer_channel() uses: 0x0102 is sent as 02 01
// and six zeros.
int send_value_zeros(int handle, uint16_t id, uint16_t value) {
  uint8_t p[8];
  hvp::ByteWriter w(p, sizeof p);
  w.u16le(value);
  w.zeros(6);
  return HVP_IF_CtrlSend(handle, SUB_AG, id, p, sizeof p);
}
}  // namespace

int HVPIF_AG_ConnectRsp(int handle, uint16_t status, uint16_t value) {
  return send_status_value(handle, SUB_AG, HVPIF_CONNECT_RSP, status, value);
}
int HVPIF_AG_ConnectInd(int handle, const BD_ADDR peer, uint16_t channel) {
  return send_peer_channel(handle, HVPIF_CONNECT_IND, peer, channel);
}
int HVPIF_AG_DisconnectRsp(int handle, uint16_t value) { return send_value_zeros(handle, HVPIF_DISCONNECT_RSP, value); }
int HVPIF_AG_DisconnectInd(int handle, uint16_t value) { return send_value_zeros(handle, HVPIF_DISCONNECT_IND, value); }
int HVPIF_AG_ConnectReq(int handle, const BD_ADDR peer, uint16_t channel) {
  return send_peer_channel(handle, HVPIF_CONNECT_REQ, peer, channel);
}
int HVPIF_SCO_ConnectRsp(int handle, uint16_t status, uint16_t value) {
  return send_status_value(handle, SUB_SCO, HVPIF_CONNECT_RSP, status, value);
}
int HVPIF_ConnectRsp(int handle, int sub, uint16_t status, uint16_t value) {
  return send_status_value(handle, sub, HVPIF_CONNECT_RSP, status, value);
}
