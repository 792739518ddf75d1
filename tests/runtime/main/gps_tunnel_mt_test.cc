// The GPS tunnel end to end inside the process: a TCP client on
// 127.0.0.1:27015 (in a network namespace of this test's own), the reader
// task, the protocol task's routing of class 0x16, the command queue with its
// GPS consolidation, and the transport task's mailbox, where the 0xFC89
// commands are asserted as bytes. Vendor events go the other way, through the
// HCI event dispatch and the device manager, back to the client.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/btm_int.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/main/uipc.h"
#include "runtime/main/uipc_gps.h"
#include "tests/support/hci_sink.h"
#include "tests/runtime/main/gps_packets.h"
#include "tests/runtime/main/trace_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hvp::test::HciSink;
using hvp::test::ToHex;
using namespace std::chrono_literals;

using gps_test::Cat;
using gps_test::Fixed;
using gps_test::Repeat;
using gps_test::Slice;
using gps_test::Var;

// This process's own loopback, so that parallel tests and daemons never meet
// on port 27015. Threads made after this (the kernel tasks) inherit it.
std::string EnterOwnNetwork() {
  static std::string reason = [] {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + strerror(errno);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    std::string err;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      err = std::string("SIOCGIFFLAGS: ") + strerror(errno);
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
      if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS: ") + strerror(errno);
    }
    close(s);
    return err;
  }();
  return reason;
}

// A stand-in protocol task: records the GPS commands posted to it (class
// 0x16, before the queue sees them) and routes every buffer as the protocol
// task does.
struct MiniBtu {
  static MiniBtu& Get() {
    static MiniBtu m;
    return m;
  }
  std::mutex mu;
  std::vector<uint16_t> posted;  // data lengths of the GPS commands received

  static void Task(void*) {
    for (;;) {
      const uint16_t ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
      if (ev & GKI_SHUTDOWN_EVT) return;
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        if ((p->event & BT_EVT_MASK) == BT_EVT_TO_BTU_HCI_CMD && gps_is_cmd(p)) {
          std::lock_guard<std::mutex> l(Get().mu);
          Get().posted.push_back(gps_cmd_data_len(p));
        }
        btu_route_msg(p);
      }
    }
  }
};

class Client {
 public:
  Client() = default;
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects once; errno of the failure, 0 on success.
  int TryConnect() {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(UIPC_GPS_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return 0;
    const int e = errno;
    Close();
    return e;
  }
  // Connects, retrying while the server is not (yet again) listening, and
  // waits until the reader has taken the connection.
  bool Connect() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (TryConnect() == 0) {
        while (!uipc_gps_connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        return uipc_gps_connected();
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Connect with a small receive window, so that a client that stops
  // reading is felt soon.
  bool ConnectSmallWindow() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      Close();
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int sz = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(UIPC_GPS_PORT);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        while (!uipc_gps_connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        return uipc_gps_connected();
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool Write(const Bytes& b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  // Reads n bytes (or less when the peer closes) within the timeout.
  Bytes Read(size_t n, std::chrono::milliseconds timeout = 3000ms) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[512];
      const ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True when the peer closed (EOF) within the timeout.
  bool SeesEof(std::chrono::milliseconds timeout = 3000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    uint8_t b;
    return recv(fd_, &b, 1, 0) <= 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class GpsTunnel : public trace_test::Env {
 protected:
  void SetUp() override {
    const std::string why = EnterOwnNetwork();
    if (!why.empty()) GTEST_SKIP() << "no network namespace here: " << why;
    trace_test::Env::SetUp();
    appl_trace_level.store(BT_TRACE_LEVEL_API);  // the tunnel's warnings and API lines
    HciSink::Get().Start();
    btu_reset_dispatch();
    btu_hcif_register_reset_wait([](uint8_t) -> BOOLEAN { return FALSE; });
    // Every command goes at once, so what is sent shows the consolidation
    // of each command as it arrives.
    btu_cb.hci_cmd_cb[0].cmd_window = 1000;
    std::memset(btm_cb.devcb.p_vend_spec_cb, 0, sizeof(btm_cb.devcb.p_vend_spec_cb));
    btm_cb.trace_level = BT_TRACE_LEVEL_WARNING;
    ASSERT_EQ(BTM_RegisterForVSEvents(btm_gps_vse_cback, TRUE), BTM_SUCCESS);
    {
      std::lock_guard<std::mutex> l(MiniBtu::Get().mu);
      MiniBtu::Get().posted.clear();
    }
    ASSERT_EQ(GKI_create_task(&MiniBtu::Task, BTU_TASK, "BTU", nullptr, 0), 0);
    UIPC_Init(nullptr);
    uipc_gps_tunnel_open();  // what the device manager does after each reset
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    UIPC_Close(UIPC_CH_ID_ALL);
    HciSink::Get().Stop();  // joins the reader: a hang here is a close that did not wake it
    appl_trace_level.store(BT_TRACE_LEVEL_WARNING);
    trace_test::Env::TearDown();
  }

  // The GPS data of the commands sent so far, waiting until `total` bytes
  // of GPS data have been sent (or the time is up).
  std::vector<Bytes> SentGps(size_t total, std::chrono::milliseconds timeout = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    size_t have = 0;
    for (;;) {
      for (const auto& p : HciSink::Get().Drain()) {
        EXPECT_EQ(p.event, BT_EVT_TO_LM_HCI_CMD);
        hvp::ByteReader r(p.bytes.data(), p.bytes.size());
        EXPECT_EQ(r.u16le(), HCI_VSC_GPS_DATA);
        const uint8_t plen = r.u8();
        const uint8_t dlen = r.u8();
        const auto data = r.rest();
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(plen, dlen + 1);
        EXPECT_EQ(dlen, data.size());
        EXPECT_LE(data.size(), GPS_MAX_CMD_DATA);
        sent_.emplace_back(data.begin(), data.end());
        have += data.size();
      }
      if (have >= total || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(5ms);
    }
    std::vector<Bytes> out;
    out.swap(sent_);
    return out;
  }
  std::vector<uint16_t> Posted() {
    std::lock_guard<std::mutex> l(MiniBtu::Get().mu);
    return MiniBtu::Get().posted;
  }
  // A vendor-specific event from the controller, through the HCI dispatch.
  void ControllerEvent(const Bytes& params) {
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 2 + params.size())));
    ASSERT_NE(p, nullptr);
    p->event = BT_EVT_TO_BTU_HCI_EVT;  // HCI event of controller 0
    p->offset = 0;
    p->layer_specific = 0;
    p->len = static_cast<uint16_t>(2 + params.size());
    uint8_t* d = bt_hdr_data(p);
    d[0] = 0xFF;
    d[1] = static_cast<uint8_t>(params.size());
    std::memcpy(d + 2, params.data(), params.size());
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
  }

  bool started_ = false;
  std::vector<Bytes> sent_;
};

struct Flow {
  const char* name;
  std::vector<Bytes> writes;  // each one write of the client, a pause between
  std::vector<Bytes> sent;    // GPS data of each command the controller gets
  const char* log;
};

TEST_F(GpsTunnel, ClientDataReachesControllerInWholePackets) {
  const Bytes v2 = Var(2);
  const Bytes thirty = Repeat(Fixed(9), 30);
  const Bytes over = Var(100);  // 412 bytes: no command can carry it
  const std::vector<Flow> flows = {
      {"three packets in one write", {Cat({Fixed(1), Fixed(2), Fixed(3)})}, {Cat({Fixed(1), Fixed(2), Fixed(3)})},
       nullptr},
      {"a 20-byte packet over two writes", {Slice(v2, 0, 10), Slice(v2, 10, 20)}, {v2}, nullptr},
      {"a type byte alone at the end of a write", {Cat({Fixed(1), Slice(v2, 0, 1)}), Slice(v2, 1, 20)},
       {Fixed(1), v2}, nullptr},
      {"30 packets", {thirty}, {Slice(thirty, 0, 192), Slice(thirty, 192, 240)}, nullptr},
      {"an oversize packet is dropped whole, the packets around it go",
       {Cat({Fixed(1), Slice(over, 0, 150)}), Cat({Slice(over, 150, over.size()), Fixed(2)})},
       {Fixed(1), Fixed(2)}, "GPS packet of 412 bytes does not fit a command, dropped"},
      {"an unknown type byte drops its write", {Bytes{0x12, 1, 2, 3, 4, 5, 6, 0xFC}, Fixed(4)}, {Fixed(4)},
       "Unknown GPS command type(0x12), btu_hcif_is_gps_fragmented"},
  };
  for (const Flow& f : flows) {
    SCOPED_TRACE(f.name);
    Client c;
    ASSERT_TRUE(c.Connect());
    size_t total = 0;
    for (const Bytes& b : f.sent) total += b.size();
    for (const Bytes& w : f.writes) {
      ASSERT_TRUE(c.Write(w));
      std::this_thread::sleep_for(50ms);
    }
    const auto sent = SentGps(total);
    ASSERT_EQ(sent.size(), f.sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(ToHex(sent[i]), ToHex(f.sent[i])) << "command " << i;
    if (f.log != nullptr) {
      EXPECT_TRUE(log_has(f.log)) << f.log;
    }
    c.Close();
    while (uipc_gps_connected()) std::this_thread::sleep_for(2ms);
    SentGps(0, 0ms);
  }
}

// The reader cuts a 2048-byte read into commands as large as a pool-2 buffer
// allows; the queue re-cuts them into whole packets of at most 199 bytes.
TEST_F(GpsTunnel, FullReadIsCutIntoCommands) {
  const Bytes all = Repeat(Fixed(7), 256);  // 2048 bytes
  Client c;
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Write(all));
  const auto sent = SentGps(all.size());
  Bytes joined;
  for (const Bytes& b : sent) {
    EXPECT_EQ(b.size() % 8, 0u);
    joined.insert(joined.end(), b.begin(), b.end());
  }
  EXPECT_EQ(joined, all);
  const uint16_t cmd_size = GKI_BUF2_SIZE - GPS_CMD_OVERHEAD;
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0], cmd_size);
  EXPECT_EQ(posted[1], cmd_size);
  EXPECT_EQ(posted[2], cmd_size);
  EXPECT_EQ(posted[3], 2048 - 3 * cmd_size);
}

// GPS vendor events {0x10, data...} reach the client as data; a single data
// byte, and other sub-codes, are not forwarded.
TEST_F(GpsTunnel, ControllerGpsEventsReachClient) {
  Client c;
  ASSERT_TRUE(c.Connect());
  ControllerEvent({0x10, 0xA1, 0xB2, 0xC3});
  EXPECT_EQ(ToHex(c.Read(3)), "a1 b2 c3");
  ControllerEvent({0x10, 0x55});
  ControllerEvent({0x07, 0x01, 0x02});
  ControllerEvent({0x10, 0x01, 0x02});
  EXPECT_EQ(ToHex(c.Read(2)), "01 02");
  EXPECT_TRUE(c.Read(1, 100ms).empty());
}

// Without a client, the controller's data is dropped (logged), not queued.
TEST_F(GpsTunnel, SendWithoutClientIsDropped) {
  const uint8_t d[] = {1, 2, 3};
  EXPECT_EQ(UIPC_Send(UIPC_CH_ID_2, 0, d, sizeof(d)), 0);
  EXPECT_TRUE(log_has("UIPC_Send(ch_id: 2, conn_active: 0 ): no active connection - drop packet!"));
  Client c;
  ASSERT_TRUE(c.Connect());
  EXPECT_EQ(UIPC_Send(UIPC_CH_ID_2, 0, d, sizeof(d)), 1);
  EXPECT_EQ(ToHex(c.Read(3)), "01 02 03");
  EXPECT_EQ(UIPC_Send(UIPC_CH_ID_1, 0, d, sizeof(d)), 0);  // channel 1 never sends
}

// One client at a time; when it leaves, a fresh server takes the next.
TEST_F(GpsTunnel, SecondClientRefusedUntilFirstLeaves) {
  Client first, second;
  ASSERT_TRUE(first.Connect());
  EXPECT_EQ(second.TryConnect(), ECONNREFUSED);
  first.Close();
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(second.Write(Fixed(5)));
  const auto sent = SentGps(8);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ToHex(sent[0]), ToHex(Fixed(5)));
}

// A client leaving in the middle of a packet: the started packet is dropped, and the
// next client's first packet is not joined to it.
TEST_F(GpsTunnel, DisconnectMidPacketDoesNotHarmNextClient) {
  const Bytes v2 = Var(2);
  {
    Client c;
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Write(Cat({Fixed(1), Slice(v2, 0, 9)})));
    std::this_thread::sleep_for(50ms);
  }
  Client next;
  ASSERT_TRUE(next.Connect());
  ASSERT_TRUE(next.Write(Cat({Fixed(2), v2})));
  const auto sent = SentGps(8 + 8 + 20);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ToHex(sent[0]), ToHex(Fixed(1)));
  EXPECT_EQ(ToHex(sent[1]), ToHex(Cat({Fixed(2), v2})));
  EXPECT_TRUE(log_has("client left a GPS packet incomplete, dropped"));
}

// A client that stops reading never holds the caller of UIPC_Send (the
// protocol task): data waits in a bounded queue the reader task drains, a
// message that does not fit is dropped whole (logged), and what the client
// reads later is whole messages in order.
TEST_F(GpsTunnel, ClientThatStopsReadingNeverBlocksTheSender) {
  Client c;
  ASSERT_TRUE(c.ConnectSmallWindow());
  constexpr size_t kMsg = 250;
  auto message = [](uint32_t seq) {
    Bytes m(kMsg, static_cast<uint8_t>(seq * 7));
    m[0] = static_cast<uint8_t>(seq >> 8);
    m[1] = static_cast<uint8_t>(seq);
    return m;
  };
  uint32_t seq = 0;
  int dropped = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (dropped < 20 && seq < 60000 && std::chrono::steady_clock::now() < until) {
    const Bytes m = message(seq++);
    const auto t0 = std::chrono::steady_clock::now();
    if (UIPC_Send(UIPC_CH_ID_2, 0, m.data(), static_cast<uint16_t>(m.size())) == 0) dropped++;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
  }
  EXPECT_EQ(dropped, 20) << "nothing was dropped after " << seq << " messages";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 200);
  EXPECT_TRUE(log_has("not reading, gps data dropped"));

  // Now read: whole messages only, in order, some missing.
  Bytes got;
  for (;;) {
    Bytes more = c.Read(64 * 1024, 300ms);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size() % kMsg, 0u);
  int last = -1;
  for (size_t off = 0; off < got.size(); off += kMsg) {
    const int s = got[off] << 8 | got[off + 1];
    EXPECT_GT(s, last);
    last = s;
    EXPECT_EQ(Bytes(got.begin() + off, got.begin() + off + kMsg), message(static_cast<uint32_t>(s))) << "message " << s;
  }
  EXPECT_LT(got.size(), seq * kMsg);
}

// Channel ids of 16 and above are ignored everywhere; channel 2 opens once.
TEST_F(GpsTunnel, ChannelIdsOutOfRangeAreIgnored) {
  Client c;
  ASSERT_TRUE(c.Connect());
  const uint8_t d[] = {9};
  for (uint8_t id : {16, 17, 100, 255}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(UIPC_Open(id, btu_uipc_rx_cback), 0);
    EXPECT_EQ(UIPC_Send(id, 0, d, 1), 0);
    UIPC_Close(id);
  }
  EXPECT_EQ(UIPC_Open(UIPC_CH_ID_2, btu_uipc_rx_cback), 0);  // already open
  EXPECT_TRUE(uipc_gps_connected());
  EXPECT_EQ(UIPC_Send(UIPC_CH_ID_2, 0, d, 1), 1);
  EXPECT_EQ(ToHex(c.Read(1)), "09");
}

// Closing the channel wakes the reader out of recv and ends the connection;
// the kernel's shutdown then joins it (TearDown).
TEST_F(GpsTunnel, CloseEndsConnection) {
  Client c;
  ASSERT_TRUE(c.Connect());
  UIPC_Close(UIPC_CH_ID_2);
  EXPECT_TRUE(c.SeesEof());
  EXPECT_FALSE(uipc_gps_connected());
  const uint8_t d[] = {1};
  EXPECT_EQ(UIPC_Send(UIPC_CH_ID_2, 0, d, 1), 0);
  Client again;
  EXPECT_NE(again.TryConnect(), 0);
}

}  // namespace
