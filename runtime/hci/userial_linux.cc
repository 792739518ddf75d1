// Serial port layer on Linux termios. Received bytes are read into kernel
// buffers by the reading task's own wait (the protocol task, which frames
// them there) or, without one, by a reader thread.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/root.h"
#include "runtime/hci/bthwtun.h"
#include "runtime/hci/hcisu_trace.h"
#include "runtime/hci/userial.h"

namespace {

constexpr const char* kTag = "USERIAL_LINUX";
constexpr int kReaderPriority = 10;
// Waits on the port are cut into slices so that a close or the shutdown
// ends them; a write that makes no progress for kWriteStallMs gives up (a
// controller that stopped reading must not hold the transport task).
constexpr int kSliceMs = 100;
constexpr int kWriteStallMs = 2000;

struct tLINUX_CB {
  std::atomic<int> bt_wake_state;  // 1 = asserted; the protocol task drives it too
  std::atomic<int> sock;  // descriptor, -1 when closed; its state is read from other tasks
  tUSERIAL_CBACK p_cback;
  uint8_t port;
  uint8_t curr_baud;
  tUSERIAL_OPEN_CFG open_cfg;
};

tLINUX_CB linux_cb{{0}, {-1}, nullptr, 0, 0, {}};

// Reader thread and its wake-up pair: [0] is written by close, [1] watched by
// the reader. Created by each USERIAL_Open before the reader starts (a close
// right after the open must find it) and closed by USERIAL_Close.
int signal_fds[2] = {-1, -1};
pthread_t worker_thread;
bool worker_started = false;

// Set while USERIAL_Close runs, and by userial_request_stop: every wait of
// an open or a write gives up.
std::atomic<bool> g_closing{false};
std::atomic<bool> g_stop{false};
// Writers inside USERIAL_Write; close waits for them before the descriptor goes.
std::atomic<int> g_writers{0};
// The reader ended because the line did (not because of a close).
std::atomic<bool> g_line_lost{false};
// The last write had to wait or went out in parts: the line may be full, so
// USERIAL_WriteReady asks the device. While writes go out whole it answers
// without a system call (it was one more per packet sent).
std::atomic<bool> g_tx_backlog{false};

tGKI_QUEUE Userial_in_q;
BT_HDR* pbuf_USERIAL_Read = nullptr;

// The task whose own wait reads the line (userial_set_rx_task), and whether
// the open gave it the line; otherwise the reader thread reads.
std::atomic<uint8_t> g_rx_task{GKI_INVALID_TASK};
std::atomic<bool> g_rx_attached{false};
bool g_rx_more = false;  // the receiver stopped before taking every byte (the reading task's)
bool g_rx_full = false;  // the last read filled its buffer (the reading task's)
// A reading task short of buffers looks again after this long; bytes wait
// in the device meanwhile (flow control holds the controller).
constexpr int kNoBufferRetryMs = 100;

int default_vendor_ioctl(int fd, unsigned long req, void* arg) { return ioctl(fd, req, arg); }
std::atomic<tUSERIAL_VENDOR_IOCTL> g_vendor_ioctl{default_vendor_ioctl};

// A tunnel socket has no serial driver behind it: its requests fail as a
// device without them does.
std::atomic<bool> g_tunnel{false};

int vendor_ioctl(unsigned long req, void* arg) {
  if (g_tunnel) {
    errno = ENOTTY;
    return -1;
  }
  return g_vendor_ioctl.load()(linux_cb.sock, req, arg);
}

// The tty speed of a baud index; false for indexes without one (0, 3, 12).
bool userial_to_tcio_baud(uint8_t idx, speed_t* p_speed) {
  static constexpr speed_t kSpeeds[USERIAL_NUM_BAUDS] = {
      B0, B600, B1200, B0, B9600, B19200, B57600, B115200, B230400, B460800, B921600, B1000000, B0, B2000000,
      B3000000, B4000000};
  if (idx >= USERIAL_NUM_BAUDS || kSpeeds[idx] == B0) {
    if (appl_trace_level_get() != 0) hvp_log_print(HVP_LOG_ERROR, kTag, "USERIAL_Open: unsupported baud idx %i", idx);
    return false;
  }
  *p_speed = kSpeeds[idx];
  return true;
}

// True when a wait on the port must give up: a close or stop request, or
// the shutdown of the transport task (whose wait then answers at once).
bool userial_stop_requested() {
  if (g_closing || g_stop) return true;
  if (GKI_get_taskid() != HCI_TASK) return false;
  if ((GKI_wait(GKI_SHUTDOWN_EVT, 1) & GKI_SHUTDOWN_EVT) == 0) return false;
  g_stop = true;
  // The task loop must still see it.
  GKI_send_event(HCI_TASK, GKI_SHUTDOWN_EVT);
  return true;
}

// Sleeps ms in slices; false when a stop came meanwhile.
bool pause_unless_stopped(int ms) {
  for (int waited = 0; waited < ms; waited += kSliceMs) {
    if (userial_stop_requested()) return false;
    usleep(kSliceMs * 1000);
  }
  return !userial_stop_requested();
}

void set_nonblocking(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void close_signal_sockets() {
  for (int& fd : signal_fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool create_signal_sockets() {
  close_signal_sockets();
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_fds) < 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "create_signal_sockets:socketpair failed, errno: %d", errno);
    signal_fds[0] = signal_fds[1] = -1;
    return false;
  }
  return true;
}

// The reader's wait set: the device and the wake-up socket, registered once
// per open. A poll of both per packet cost more than the read itself.
int open_wait_set(int fd) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  bool ok = epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  if (ok && signal_fds[1] >= 0) {
    ev.data.fd = signal_fds[1];
    ok = epoll_ctl(ep, EPOLL_CTL_ADD, signal_fds[1], &ev) == 0;
  }
  if (!ok) {
    close(ep);
    return -1;
  }
  return ep;
}

// One wait for the device or the wake-up socket, through the wait set `ep`
// or, without one, a poll. Fills fds[i].revents as a poll would.
int wait_line(int ep, pollfd* fds, nfds_t n) {
  if (ep < 0) return poll(fds, n, -1);
  epoll_event evs[2];
  const int r = epoll_wait(ep, evs, 2, -1);
  if (r <= 0) return r;
  fds[0].revents = fds[1].revents = 0;
  for (int i = 0; i < r; i++) {
    const short got = static_cast<short>(evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR));
    if (evs[i].data.fd == fds[0].fd) fds[0].revents = got;
    else if (n == 2) fds[1].revents = got;
  }
  return r;
}

// Waits without a timeout for the device or the wake-up socket. -1 on a
// wake-up, 0 on a wait failure or end of stream, else the bytes read.
int my_read(int ep, int fd, uint8_t* p_buf, size_t len) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fds[1], POLLIN, 0}};
  const nfds_t n = signal_fds[1] >= 0 ? 2 : 1;
  for (;;) {
    int r = wait_line(ep, fds, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      hvp_log_print(HVP_LOG_ERROR, kTag, "select failed\n");
      return 0;
    }
    if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      hvp_log_print(HVP_LOG_INFO, kTag, "socket signaled");
      uint8_t b;
      (void)recv(signal_fds[1], &b, 1, MSG_DONTWAIT);
      hvp_log_print(HVP_LOG_INFO, kTag, "socket signal reseted");
      return -1;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    ssize_t got;
    do {
      got = read(fd, p_buf, len);
    } while (got < 0 && errno == EINTR);
    if (got == 0) hvp_log_print(HVP_LOG_WARN, kTag, "read() returned 0!");
    if (got < 0) {
      if (errno == EAGAIN) continue;
      hvp_log_print(HVP_LOG_WARN, kTag, "read() failed: %s", std::strerror(errno));
      return 0;
    }
    return static_cast<int>(got);
  }
}

// True when close asked the reader to stop while it waits for a buffer.
bool wakeup_within(int ms) {
  if (signal_fds[1] < 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    return false;
  }
  pollfd p{signal_fds[1], POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// A fresh received buffer, or null when pool 3 is spent.
BT_HDR* rx_buf(size_t* p_room) {
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p_buf == nullptr) return nullptr;
  p_buf->offset = 0;
  p_buf->layer_specific = 0;
  p_buf->event = 0;
  size_t room = GKI_get_buf_size(p_buf) - BT_HDR_SIZE;
  *p_room = room > USERIAL_READ_MAX ? USERIAL_READ_MAX : room;
  return p_buf;
}

// One read of what the line holds into a received buffer, queued. The
// bytes read; 0 when nothing is there or no buffer is free (*p_nobuf); -1
// when the line ended (end of stream or a read error).
int read_into_queue(int fd, bool* p_nobuf) {
  *p_nobuf = false;
  size_t room;
  BT_HDR* p_buf = rx_buf(&room);
  if (p_buf == nullptr) {
    *p_nobuf = true;
    return 0;
  }
  ssize_t got;
  do {
    got = read(fd, p_buf + 1, room);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    p_buf->len = static_cast<uint16_t>(got);
    GKI_enqueue(&Userial_in_q, p_buf);
    return static_cast<int>(got);
  }
  GKI_freebuf(p_buf);
  if (got < 0 && errno == EAGAIN) return 0;
  if (got == 0) hvp_log_print(HVP_LOG_WARN, kTag, "read() returned 0!");
  else hvp_log_print(HVP_LOG_WARN, kTag, "read() failed: %s", std::strerror(errno));
  return -1;
}

// Hands what is queued to the receiver: a batch of packets per call. True
// when it stopped before taking every byte.
bool run_receiver(uint8_t port) {
  bool more = false;
  if (tUSERIAL_CBACK cb = linux_cb.p_cback) {
    cb(port, USERIAL_RX_READY_EVT, &more);
  } else {
    GKI_send_event(HCI_TASK, USERIAL_RX_EVT);
  }
  return more;
}

void report_line_lost() {
  // The line ended under us: the transport task must hear of it.
  g_line_lost = true;
  GKI_send_event(HCI_TASK, USERIAL_LINE_LOST_EVT);
}

// The reading task's service (GKI_attach_fd): runs in that task's wait
// when the line is readable or bytes are still queued. Reads once, then
// frames a batch of packets straight into the task's mailbox.
int userial_rx_service() {
  const uint8_t port = linux_cb.port;
  int verdict = GKI_FD_WAIT;
  int n = 0;
  // The line is read again once its last read was taken in full (the
  // receiver takes a batch per call), or at once after a read that filled
  // its buffer: the line holds more, and a pty without flow control must
  // not back up while the task frames. For the transport task's reader,
  // always.
  const bool empty = GKI_queue_is_empty(&Userial_in_q);
  if (empty || g_rx_full || linux_cb.p_cback == nullptr) {
    bool nobuf;
    n = read_into_queue(linux_cb.sock, &nobuf);
    g_rx_full = n >= USERIAL_READ_MAX;
    if (nobuf && !empty) {
      // The receiver has bytes to work on meanwhile.
    } else if (nobuf) {
      HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "userial_read_thread(): GKI_getbuf --- 0 no more buffers");
      verdict = kNoBufferRetryMs;
    } else if (n < 0) {
      verdict = GKI_FD_DONE;
    }
  }
  if (n > 0 || g_rx_more || !GKI_queue_is_empty(&Userial_in_q)) g_rx_more = run_receiver(port);
  if (verdict == GKI_FD_DONE) {
    // What came before the end still reaches the receiver.
    while (g_rx_more) g_rx_more = run_receiver(port);
    hvp_log_print(HVP_LOG_WARN, kTag, "my_read return size <=0:%d, exiting userial_read_thread", 0);
    report_line_lost();
    return GKI_FD_DONE;
  }
  if (g_rx_more) return GKI_FD_AGAIN;
  // A receiver that is not open takes nothing: the line waits rather than
  // being polled in a loop.
  if (verdict == GKI_FD_WAIT && linux_cb.p_cback != nullptr && !GKI_queue_is_empty(&Userial_in_q)) {
    return kNoBufferRetryMs;
  }
  return verdict;
}

constexpr uint16_t kRxReserveBufs = 8;
std::atomic<uint8_t> g_rx_reserve{GKI_INVALID_POOL};

void* userial_read_thread(void* p_port) {
  const int fd = linux_cb.sock;
  // The port comes as the argument: a rate change rewrites the recorded one.
  const auto port = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p_port));
  const int ep = open_wait_set(fd);
  for (;;) {
    BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    if (p_buf == nullptr) {
      // Flow control holds the controller meanwhile; a close still ends us.
      if (wakeup_within(100)) {
        hvp_log_print(HVP_LOG_WARN, kTag, "my_read return size <=0:%d, exiting userial_read_thread", -1);
        break;
      }
      HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "userial_read_thread(): GKI_getbuf --- 0 no more buffers");
      continue;
    }
    p_buf->offset = 0;
    p_buf->layer_specific = 0;
    p_buf->event = 0;
    size_t room = GKI_get_buf_size(p_buf) - BT_HDR_SIZE;
    if (room > USERIAL_READ_MAX) room = USERIAL_READ_MAX;
    int n = my_read(ep, fd, reinterpret_cast<uint8_t*>(p_buf + 1), room);
    if (n <= 0) {
      hvp_log_print(HVP_LOG_WARN, kTag, "my_read return size <=0:%d, exiting userial_read_thread", n);
      GKI_freebuf(p_buf);
      if (n == 0) report_line_lost();
      break;
    }
    p_buf->len = static_cast<uint16_t>(n);
    GKI_enqueue(&Userial_in_q, p_buf);
    // With a callback the receiver runs here, without a task hand-off;
    // without one the transport task is woken to read.
    while (run_receiver(port)) {
    }
  }
  if (ep >= 0) close(ep);
  return nullptr;
}

void userial_io_init_bt_wake() {
  int arg = 0;
  vendor_ioctl(USERIAL_IOCTL_BT_WAKE_ASSERT, &arg);
  int st = 0;
  if (vendor_ioctl(USERIAL_IOCTL_BT_WAKE_GET_ST, &st) == 0 && st == 0) {
    hvp_log_print(HVP_LOG_INFO, kTag,
                  "\n***userial_io_init_bt_wake(): Ooops, asserted BT_WAKE signal, but still got BT_WAKE state == to %d\n",
                  st);
  }
  linux_cb.bt_wake_state = 1;
}

bool flush_and_set_speed(speed_t speed) {
  termios t{};
  tcflush(linux_cb.sock, TCIOFLUSH);
  if (tcgetattr(linux_cb.sock, &t) != 0) return false;
  cfsetospeed(&t, speed);
  cfsetispeed(&t, speed);
  const bool ok = tcsetattr(linux_cb.sock, TCSANOW, &t) == 0;
  tcflush(linux_cb.sock, TCIOFLUSH);
  return ok;
}

}  // namespace

const uint32_t userial_baud_tbl[USERIAL_NUM_BAUDS] = {300,    600,    1200,   2400,    9600,    19200,   57600,   115200,
                                                      230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000};

char userial_dev[USERIAL_DEV_MAX + 1] = "/dev/ttyHS0";

void userial_set_vendor_ioctl(tUSERIAL_VENDOR_IOCTL fn) {
  g_vendor_ioctl.store(fn != nullptr ? fn : default_vendor_ioctl);
}

void USERIAL_Init(uint8_t /*port*/) {
  linux_cb.p_cback = nullptr;
  linux_cb.sock = -1;
  linux_cb.bt_wake_state = 0;
  GKI_init_q(&Userial_in_q);
  pbuf_USERIAL_Read = nullptr;
  g_stop = false;
  g_rx_task = GKI_INVALID_TASK;
  bthw_register_stop_cback(userial_stop_requested);
  // Made here, before the tasks run: the kernel's pool list is read without
  // its lock, so a pool made at open time raced every buffer request.
  userial_make_rx_reserve();
}

void userial_request_stop(bool stop) { g_stop = stop; }

void userial_set_rx_task(uint8_t task_id) { g_rx_task = task_id; }

bool userial_baud_has_tty_speed(uint8_t idx) {
  speed_t speed;
  return userial_to_tcio_baud(idx, &speed);
}

// Changes the line rate; false when the index has no tty speed or the line
// refuses it (nothing is changed then).
bool userial_change_rate(uint8_t idx) {
  fprintf(stderr, "userial_change_rate(): changeing baud rate via TCIO \n");
  hvp_log_print(HVP_LOG_INFO, kTag, "userial_change_rate: (): changeing baud rate via TCIO \n");
  speed_t speed;
  if (!userial_to_tcio_baud(idx, &speed)) return false;
  if (linux_cb.sock < 0 || !flush_and_set_speed(speed)) return false;
  linux_cb.curr_baud = idx;
  return true;
}

void userial_make_rx_reserve() {
  const uint8_t id = g_rx_reserve.load();
  // A kernel started again has dropped it.
  if (id != GKI_INVALID_POOL && GKI_poolcount(id) == kRxReserveBufs) return;
  g_rx_reserve.store(GKI_create_pool(GKI_BUF2_SIZE, kRxReserveBufs, GKI_RESTRICTED_POOL, nullptr));
}

BT_HDR* userial_rx_reserve_buf() {
  const uint8_t id = g_rx_reserve.load();
  if (id == GKI_INVALID_POOL || GKI_poolcount(id) != kRxReserveBufs) return nullptr;
  GKI_disable();
  void* p = GKI_igetpoolbuf(id);
  GKI_enable();
  return static_cast<BT_HDR*>(p);
}

void USERIAL_Open(uint8_t port, const tUSERIAL_OPEN_CFG* p_cfg, tUSERIAL_CBACK p_cback) {
  userial_make_rx_reserve();
  if (p_cfg == nullptr) return;
  hvp_log_print(HVP_LOG_INFO, kTag, "USERIAL_Open( port: %d, baud: %d", port, p_cfg->baud);
  if (port > MAX_SERIAL_PORT) {
    hvp_log_print(HVP_LOG_DEBUG, kTag, "Port > MAX_SERIAL_PORT\n");
    return;
  }
  if (port != USERIAL_PORT_0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "USERIAL_Open: port %d has no device", port);
    return;
  }
  if (linux_cb.sock >= 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "USERIAL_Open: port %d already open", port);
    return;
  }
  speed_t speed;
  if (!userial_to_tcio_baud(p_cfg->baud, &speed)) return;
  const uint16_t fmt = p_cfg->fmt;
  const bool has_width = (fmt & (USERIAL_DATABITS_5 | USERIAL_DATABITS_6 | USERIAL_DATABITS_7 | USERIAL_DATABITS_8)) != 0;
  const bool has_parity = (fmt & (USERIAL_PARITY_NONE | USERIAL_PARITY_EVEN | USERIAL_PARITY_ODD)) != 0;
  const bool has_stop = (fmt & (USERIAL_STOPBITS_1 | USERIAL_STOPBITS_2)) != 0;
  if (!has_width || !has_parity || !has_stop) return;
  const bool two_stop = (fmt & USERIAL_STOPBITS_1) == 0;

  if (std::strcmp(userial_dev, "hwtun") != 0) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s opening %s", "USERIAL_Open", userial_dev);
    const std::string path = hvp::root_path(userial_dev);
    // Non-blocking: every wait on the line is a bounded poll.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s unable to open %s", "USERIAL_Open", userial_dev);
      return;
    }
    linux_cb.sock = fd;
    g_tunnel = false;
    termios t{};
    tcflush(fd, TCIOFLUSH);
    tcgetattr(fd, &t);
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8 | CRTSCTS | CREAD | CLOCAL;
    if (two_stop) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    userial_io_init_bt_wake();
    hvp_log_print(HVP_LOG_INFO, kTag, "sock = %d\n", fd);
  } else {
    hvp_log_print(HVP_LOG_INFO, kTag, "Connecting BT HW tunnel at %s\n", bthwtun_addr);
    int s;
    while ((s = bthw_client_open(bthwtun_addr, bthw_get_port(), USERIAL_GetLineSpeed(p_cfg->baud))) < 0) {
      if (s == BTHWTUN_BAD_ADDR) {
        hvp_log_print(HVP_LOG_ERROR, kTag, "USERIAL_Open: bad tunnel address, not retried");
        return;
      }
      // Retried once a second, but never past a shutdown.
      if (!pause_unless_stopped(1000)) {
        hvp_log_print(HVP_LOG_INFO, kTag, "USERIAL_Open: tunnel open given up (stopping)");
        return;
      }
    }
    set_nonblocking(s);
    linux_cb.sock = s;
    g_tunnel = true;
  }

  // Set before the reader starts, which reads it.
  linux_cb.p_cback = p_cback;
  linux_cb.port = port;
  linux_cb.curr_baud = p_cfg->baud;
  linux_cb.open_cfg = *p_cfg;

  g_line_lost = false;
  g_tx_backlog = false;
  // The reading task takes the line into its own wait; without one (or
  // when it does not run) the reader thread reads.
  const uint8_t rx_task = g_rx_task.load();
  g_rx_more = false;
  g_rx_full = false;
  if (rx_task != GKI_INVALID_TASK && GKI_attach_fd(rx_task, linux_cb.sock, userial_rx_service)) {
    g_rx_attached = true;
    hvp_log_print(HVP_LOG_INFO, kTag, "Leaving USERIAL_Open");
    return;
  }
  create_signal_sockets();
  if (pthread_create(&worker_thread, nullptr, userial_read_thread,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(port))) != 0) {
    printf("pthread_create failed!\n\r");
    fflush(stdout);
    return;
  }
  worker_started = true;
  int policy;
  sched_param param{};
  if (pthread_getschedparam(worker_thread, &policy, &param) == 0) {
    param.sched_priority = kReaderPriority;
    // Needs the real-time capability; without it the reader runs at normal priority.
    (void)pthread_setschedparam(worker_thread, SCHED_FIFO, &param);
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "Leaving USERIAL_Open");
}

uint16_t userial_rx_inject(const uint8_t* p_data, uint16_t len) {
  uint16_t done = 0;
  while (done < len) {
    BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    if (p_buf == nullptr) break;
    size_t room = GKI_get_buf_size(p_buf) - BT_HDR_SIZE;
    if (room > USERIAL_READ_MAX) room = USERIAL_READ_MAX;
    const size_t want = static_cast<size_t>(len - done);
    const uint16_t n = static_cast<uint16_t>(want < room ? want : room);
    p_buf->event = 0;
    p_buf->offset = 0;
    p_buf->layer_specific = 0;
    p_buf->len = n;
    std::memcpy(p_buf + 1, p_data + done, n);
    GKI_enqueue(&Userial_in_q, p_buf);
    done = static_cast<uint16_t>(done + n);
  }
  return done;
}

uint16_t USERIAL_Read(uint8_t /*port*/, uint8_t* p_data, uint16_t len) {
  uint16_t total = 0;
  while (total < len) {
    if (pbuf_USERIAL_Read == nullptr) {
      pbuf_USERIAL_Read = static_cast<BT_HDR*>(GKI_dequeue(&Userial_in_q));
      if (pbuf_USERIAL_Read == nullptr) break;
    }
    BT_HDR* p = pbuf_USERIAL_Read;
    uint16_t n = static_cast<uint16_t>(len - total) < p->len ? static_cast<uint16_t>(len - total) : p->len;
    std::memcpy(p_data + total, bt_hdr_data(p), n);
    total = static_cast<uint16_t>(total + n);
    p->offset = static_cast<uint16_t>(p->offset + n);
    p->len = static_cast<uint16_t>(p->len - n);
    if (p->len == 0) {
      GKI_freebuf(p);
      pbuf_USERIAL_Read = nullptr;
    }
  }
  return total;
}

uint16_t USERIAL_Write(uint8_t /*port*/, const uint8_t* p_data, uint16_t len) {
  uint16_t total = 0;
  ++g_writers;
  int stalled_ms = 0;
  int calls = 0;
  bool read_meanwhile = g_rx_attached && GKI_get_taskid() == g_rx_task.load();
  while (!g_closing && linux_cb.sock >= 0 && total < len) {
    const int fd = linux_cb.sock;
    // A tunnel peer that went away must not kill the daemon with SIGPIPE.
    ssize_t n = g_tunnel ? send(fd, p_data + total, len - total, MSG_NOSIGNAL) : write(fd, p_data + total, len - total);
    ++calls;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Flow control held or a peer that does not drain: wait in slices,
      // bounded, and give up on a close or the shutdown.
      if (stalled_ms >= kWriteStallMs || userial_stop_requested()) {
        HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "USERIAL_Write: line not taking data, gave up after %u of %u bytes",
                        total, len);
        break;
      }
      // The reading task writing here still takes what the line brings
      // meanwhile: a peer that waits to write before it reads on would
      // otherwise stall both ways.
      pollfd p{fd, static_cast<short>(POLLOUT | (read_meanwhile ? POLLIN : 0)), 0};
      const int r = poll(&p, 1, kSliceMs);
      if (r == 0) stalled_ms += kSliceMs;
      if (r > 0 && read_meanwhile && (p.revents & POLLIN) != 0) {
        bool nobuf;
        if (read_into_queue(fd, &nobuf) > 0) {
          GKI_fd_again(g_rx_task.load());
        } else {
          // No buffer, or the line ended: the task's own wait sees to it.
          read_meanwhile = false;
        }
      }
      continue;
    }
    if (n <= 0) {
      // The line is gone: report what went out.
      HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "USERIAL_Write: write failed after %u of %u bytes: %s", total, len,
                      n < 0 ? std::strerror(errno) : "no progress");
      break;
    }
    stalled_ms = 0;
    total = static_cast<uint16_t>(total + n);
  }
  g_tx_backlog.store(total != len || calls > 1, std::memory_order_relaxed);
  --g_writers;
  return total;
}

void USERIAL_Ioctl(uint8_t port, uint8_t op, tUSERIAL_IOCTL_DATA* p_data) {
  switch (op) {
    case USERIAL_OP_BAUD_WR:
      if (p_data == nullptr) return;
      hvp_log_print(HVP_LOG_INFO, kTag, "USERIAL_Ioctl: Received USERIAL_OP_BAUD_WR on port: %d, ioctl baud%i\n", port,
                    p_data->baud);
      linux_cb.port = port;
      userial_change_rate(p_data->baud);
      break;
    case USERIAL_OP_SCO_UP:
    case USERIAL_OP_SCO_DOWN: {
      if (p_data == nullptr) return;
      uint8_t arg[3] = {static_cast<uint8_t>(p_data->sco_handle), static_cast<uint8_t>(p_data->sco_handle >> 8),
                        static_cast<uint8_t>(op == USERIAL_OP_SCO_UP ? 0x30 : 0)};
      vendor_ioctl(op == USERIAL_OP_SCO_UP ? USERIAL_IOCTL_SCO_UP : USERIAL_IOCTL_SCO_DOWN, arg);
      break;
    }
    case USERIAL_IO_BT_WAKE_ASSERT:
      if (linux_cb.bt_wake_state == 0) {
        printf("##### USERIAL_Ioctl: BT_Wake, USERIAL_IO_BT_WAKE_ASSERT ####\n");
        fflush(stdout);
        int arg = 0;
        vendor_ioctl(USERIAL_IOCTL_BT_WAKE_ASSERT, &arg);
        linux_cb.bt_wake_state = 1;
      }
      break;
    case USERIAL_IO_BT_WAKE_DEASSERT:
      if (linux_cb.bt_wake_state == 1) {
        linux_cb.bt_wake_state = 0;
        printf("##### USERIAL_Ioctl: BT_Sleep, USERIAL_IO_BT_WAKE_DEASSERT ####\n");
        fflush(stdout);
        int arg = 0;
        vendor_ioctl(USERIAL_IOCTL_BT_WAKE_DEASSERT, &arg);
      }
      break;
    case USERIAL_IO_BT_WAKE_GET_ST: {
      int st = linux_cb.bt_wake_state.load();
      // A driver without the request leaves the recorded state.
      if (vendor_ioctl(USERIAL_IOCTL_BT_WAKE_GET_ST, &st) == 0) linux_cb.bt_wake_state = st;
      if (p_data != nullptr) {
        p_data->value = static_cast<uint16_t>(linux_cb.bt_wake_state.load());
      } else {
        printf("##### USERIAL_Ioctl: BT_Wake, USERIAL_IO_BT_WAKE_GET_ST can not return the read result ####\n");
        fflush(stdout);
      }
      break;
    }
    default:
      break;
  }
}

void USERIAL_Close(uint8_t /*port*/) {
  g_closing = true;
  // A write waiting on a stalled line sees the close within one slice.
  while (g_writers.load() != 0) usleep(1000);
  if (g_rx_attached) {
    // Out of the task's wait before the descriptor goes.
    GKI_detach_fd(g_rx_task.load());
    g_rx_attached = false;
  }
  if (worker_started) {
    const uint8_t one = 1;
    if (signal_fds[0] >= 0) (void)send(signal_fds[0], &one, 1, MSG_NOSIGNAL);
    int r = pthread_join(worker_thread, nullptr);
    if (r != 0) hvp_log_print(HVP_LOG_ERROR, kTag, "pthread_join() FAILED: result: %d", r);
    worker_started = false;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "USERIAL_Close");
  if (linux_cb.sock >= 0) {
    int arg = 0;
    vendor_ioctl(USERIAL_IOCTL_BT_WAKE_DEASSERT, &arg);
  }
  linux_cb.bt_wake_state = 0;
  if (linux_cb.sock >= 0 && close(linux_cb.sock) < 0) perror("close");
  linux_cb.sock = -1;
  close_signal_sockets();
  userial_rx_flush();
  g_line_lost = false;
  g_closing = false;
}

void userial_flush_input(uint8_t /*port*/) {
  // What the controller sent before the flush cannot be trusted.
  if (linux_cb.sock >= 0 && !g_tunnel) tcflush(linux_cb.sock, TCIFLUSH);
  userial_rx_flush();
}

bool USERIAL_WriteReady() {
  const int fd = linux_cb.sock;
  if (fd < 0 || g_closing) return false;
  if (!g_tx_backlog.load(std::memory_order_relaxed)) return true;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

bool USERIAL_IsListener() { return g_tunnel && std::strcmp(bthwtun_addr, "0.0.0.0") == 0; }
bool USERIAL_LineLost() { return g_line_lost; }

void userial_rx_flush() {
  if (pbuf_USERIAL_Read != nullptr) {
    GKI_freebuf(pbuf_USERIAL_Read);
    pbuf_USERIAL_Read = nullptr;
  }
  while (void* p = GKI_dequeue(&Userial_in_q)) GKI_freebuf(p);
}

uint32_t USERIAL_GetLineSpeed(uint8_t baud) { return baud < USERIAL_NUM_BAUDS ? userial_baud_tbl[baud] : 0; }

BOOLEAN USERIAL_Feature(uint8_t feature) {
  static constexpr uint64_t kPresent = (1ULL << 0) | (1ULL << 1) | (1ULL << 2) | (1ULL << 3) | (1ULL << 6) |
                                       (1ULL << 7) | (1ULL << 9) | (1ULL << 10) | (1ULL << 11) | (1ULL << 12) |
                                       (1ULL << 16) | (1ULL << 18) | (1ULL << 19) | (1ULL << 20) | (1ULL << 21) |
                                       (1ULL << 22) | (1ULL << 23) | (1ULL << 24) | (1ULL << 25) | (1ULL << 27) |
                                       (1ULL << 29) | (1ULL << 38) | (1ULL << 39);
  return feature <= 39 && ((kPresent >> feature) & 1) != 0 ? TRUE : FALSE;
}

uint16_t USERIAL_ReadBuf(uint8_t /*port*/, BT_HDR** /*p_buf*/) { return 0; }
BOOLEAN USERIAL_WriteBuf(uint8_t /*port*/, BT_HDR* /*p_buf*/) { return FALSE; }
void userial_close_port() { USERIAL_Close(linux_cb.port); }

bool USERIAL_IsOpen() { return linux_cb.sock >= 0; }
uint8_t USERIAL_GetBaud() { return linux_cb.curr_baud; }
int USERIAL_GetFd() { return linux_cb.sock; }

void UTIMER_Init() {}
void UTIMER_Start(uint8_t /*id*/, uint32_t /*ticks*/) {}
void UTIMER_Stop(uint8_t /*id*/) {}
uint32_t UTIMER_Read(uint8_t /*id*/) { return 0; }
BOOLEAN UTIMER_Feature(uint8_t /*feature*/) { return FALSE; }
