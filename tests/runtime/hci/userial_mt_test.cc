// The serial port layer over a real pty: line set-up as the kernel reports
// it, the reader thread, close, the vendor requests and the TCP tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/hci/bthwtun.h"
#include "runtime/hci/userial.h"
#include "tests/support/hci_test_util.h"

using hvp::test::Bytes;
using hvp::test::free_port;
using hvp::test::PtyRoot;
using hvp::test::wait_for;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new hvp::test::GkiEnv);

constexpr uint16_t kFmt8N1 = USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_1;

// Vendor tty requests seen by the stand-in; a pty would answer ENOTTY.
std::mutex g_req_mu;
std::vector<unsigned long> g_requests;
int g_wake_state_answer = -1;  // -1: fail the read-back as a pty does
int record_ioctl(int, unsigned long req, void* arg) {
  std::lock_guard<std::mutex> l(g_req_mu);
  g_requests.push_back(req);
  if (req == USERIAL_IOCTL_BT_WAKE_GET_ST) {
    if (g_wake_state_answer < 0) {
      errno = ENOTTY;
      return -1;
    }
    *static_cast<int*>(arg) = g_wake_state_answer;
  }
  return 0;
}
std::vector<unsigned long> take_requests() {
  std::lock_guard<std::mutex> l(g_req_mu);
  auto r = g_requests;
  g_requests.clear();
  return r;
}

class Userial : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyHS0");
    USERIAL_Init(USERIAL_PORT_0);
    take_requests();
    userial_set_vendor_ioctl(record_ioctl);
    g_wake_state_answer = -1;
  }
  void TearDown() override {
    USERIAL_Close(USERIAL_PORT_0);
    userial_set_vendor_ioctl(nullptr);
    EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), GKI_poolcount(GKI_POOL_ID_3)) << "received buffers leaked";
  }
  void open_at(uint8_t baud, uint16_t fmt = kFmt8N1) {
    tUSERIAL_OPEN_CFG cfg{fmt, baud, 0, 0};
    USERIAL_Open(USERIAL_PORT_0, &cfg, nullptr);
  }
  // Reads until n bytes came or the timeout passed.
  Bytes read_n(size_t n, int timeout_ms = 2000) {
    Bytes out(n);
    size_t got = 0;
    wait_for(
        [&] {
          got += USERIAL_Read(USERIAL_PORT_0, out.data() + got, static_cast<uint16_t>(n - got));
          return got == n;
        },
        timeout_ms);
    out.resize(got);
    return out;
  }
  PtyRoot pty_;
};

TEST_F(Userial, EveryRateWithATtySpeedOpensRawWithHardwareFlowControl) {
  struct Rate {
    uint8_t idx;
    speed_t speed;
    const char* stty;
  };
  const Rate rates[] = {{1, B600, "600"},         {2, B1200, "1200"},       {4, B9600, "9600"},
                        {5, B19200, "19200"},     {6, B57600, "57600"},     {7, B115200, "115200"},
                        {8, B230400, "230400"},   {9, B460800, "460800"},   {10, B921600, "921600"},
                        {11, B1000000, "1000000"}, {13, B2000000, "2000000"}, {14, B3000000, "3000000"},
                        {15, B4000000, "4000000"}};
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.stty);
    open_at(r.idx);
    ASSERT_TRUE(USERIAL_IsOpen());
    termios t{};
    ASSERT_EQ(tcgetattr(USERIAL_GetFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), r.speed);
    EXPECT_EQ(cfgetispeed(&t), r.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // The same as stty sees it on the line.
    const std::string stty = hvp::test::run_cmd("stty -a -F " + pty_.slave_name());
    EXPECT_NE(stty.find(std::string("speed ") + r.stty + " baud"), std::string::npos) << stty;
    std::vector<std::string> words;
    for (size_t i = 0; i < stty.size();) {
      size_t j = stty.find_first_of(" \n;", i);
      if (j == std::string::npos) j = stty.size();
      if (j > i) words.push_back(stty.substr(i, j - i));
      i = j + 1;
    }
    for (const char* flag : {"crtscts", "cs8", "-icanon", "-echo", "-isig", "-iexten", "-opost", "-ixon", "-cstopb",
                             "-parenb", "-icrnl"}) {
      EXPECT_NE(std::find(words.begin(), words.end(), flag), words.end()) << flag << " in " << stty;
    }
    EXPECT_EQ(USERIAL_GetLineSpeed(r.idx), static_cast<uint32_t>(std::stoul(r.stty)));
    USERIAL_Close(USERIAL_PORT_0);
    EXPECT_FALSE(USERIAL_IsOpen());
  }
}

TEST_F(Userial, RatesAndFormatsWithoutASettingDoNotOpen) {
  for (uint8_t idx : {0, 3, 12, 16}) {
    SCOPED_TRACE(static_cast<int>(idx));
    open_at(idx);
    EXPECT_FALSE(USERIAL_IsOpen());
  }
  EXPECT_EQ(USERIAL_GetLineSpeed(16), 0u);
  EXPECT_EQ(USERIAL_GetLineSpeed(12), 1500000u);
  // No stop-bit flag / no parity / no width: refused.
  for (uint16_t fmt : {0x0208, 0x0201, 0x0009}) {
    SCOPED_TRACE(fmt);
    open_at(USERIAL_BAUD_115200, fmt);
    EXPECT_FALSE(USERIAL_IsOpen());
  }
  // Ports above 2 and ports without a device.
  tUSERIAL_OPEN_CFG cfg{kFmt8N1, USERIAL_BAUD_115200, 0, 0};
  USERIAL_Open(3, &cfg, nullptr);
  EXPECT_FALSE(USERIAL_IsOpen());
  USERIAL_Open(1, &cfg, nullptr);
  EXPECT_FALSE(USERIAL_IsOpen());
  // A missing device.
  std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyNONE");
  open_at(USERIAL_BAUD_115200);
  EXPECT_FALSE(USERIAL_IsOpen());
}

TEST_F(Userial, TwoStopBitsWhenTheOneStopFlagIsClear) {
  open_at(USERIAL_BAUD_115200, USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_2);
  ASSERT_TRUE(USERIAL_IsOpen());
  termios t{};
  ASSERT_EQ(tcgetattr(USERIAL_GetFd(), &t), 0);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
}

TEST_F(Userial, BytesBothWaysAndPartReadsInOrder) {
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  const Bytes out = {0x01, 0x03, 0x0C, 0x00};
  EXPECT_EQ(USERIAL_Write(USERIAL_PORT_0, out.data(), 4), 4);
  EXPECT_EQ(pty_.read_master(4), out);

  Bytes in(300);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  pty_.write_master(in);
  // Smaller requests than a received buffer: the rest comes on later calls.
  Bytes got = read_n(3);
  Bytes rest = read_n(297);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, in);
  uint8_t b;
  EXPECT_EQ(USERIAL_Read(USERIAL_PORT_0, &b, 1), 0);  // nothing queued
}

TEST_F(Userial, CloseWhileTheReaderWaitsIsPromptAndFreesQueuedInput) {
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  pty_.write_master(Bytes(100, 0x55));
  ASSERT_TRUE(wait_for([] { return GKI_poolfreecount(GKI_POOL_ID_3) < GKI_poolcount(GKI_POOL_ID_3); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // reader back in its wait
  auto t0 = std::chrono::steady_clock::now();
  USERIAL_Close(USERIAL_PORT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(USERIAL_IsOpen());
  // TearDown checks every received buffer went back.
}

// The reader's wake-up pair must exist before the reader runs: a close that
// comes first would find nothing to signal and wait for ever. Each open makes
// its own pair, so every round of the loop has that race.
TEST_F(Userial, CloseRightAfterOpenNeverHangs) {
  auto rounds = std::async(std::launch::async, [] {
    for (int i = 0; i < 50; ++i) {
      tUSERIAL_OPEN_CFG cfg{kFmt8N1, USERIAL_BAUD_115200, 0, 0};
      USERIAL_Open(USERIAL_PORT_0, &cfg, nullptr);
      if (!USERIAL_IsOpen()) return false;
      USERIAL_Close(USERIAL_PORT_0);
    }
    return true;
  });
  if (rounds.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    pty_.close_master();  // the line ends: a stuck reader leaves, so does the close
    rounds.wait();
    FAIL() << "a close right after the open hung";
  }
  ASSERT_TRUE(rounds.get());
  // And a reopen still reads.
  open_at(USERIAL_BAUD_115200);
  pty_.write_master({0x04, 0x0E});
  EXPECT_EQ(read_n(2), (Bytes{0x04, 0x0E}));
}

TEST_F(Userial, ReaderWaitsForBuffersAndStillClosesPromptly) {
  // Take every buffer the reader could get (pool 3, and the larger public
  // pool it falls back to).
  std::vector<void*> held;
  for (void* p; (p = GKI_getpoolbuf(GKI_POOL_ID_3)) != nullptr;) held.push_back(p);
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Close while the reader waits for a buffer.
  auto t0 = std::chrono::steady_clock::now();
  USERIAL_Close(USERIAL_PORT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  pty_.write_master({4, 5, 6});
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  uint8_t b[3];
  EXPECT_EQ(USERIAL_Read(USERIAL_PORT_0, b, 3), 0) << "no buffer: bytes wait in the device";
  // Give buffers back: the bytes come, nothing lost.
  for (void* p : held) GKI_freebuf(p);
  EXPECT_EQ(read_n(3), (Bytes{4, 5, 6}));
}

// A controller that stopped reading (flow control held; here nobody reads
// the pty's other end) bounds every write, and a close from another thread
// ends a write waiting on it at once.
TEST_F(Userial, WriteToALineThatStoppedReadingIsBoundedAndEndsOnClose) {
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  const Bytes block(4096, 0x01);
  auto t0 = std::chrono::steady_clock::now();
  uint16_t last = 0;
  for (int i = 0; i < 256 && (last = USERIAL_Write(USERIAL_PORT_0, block.data(), 4096)) == 4096; ++i) {
  }
  EXPECT_LT(last, 4096) << "the line never filled";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6)) << "the stalled write was not bounded";

  std::atomic<bool> done{false};
  std::thread writer([&] {
    USERIAL_Write(USERIAL_PORT_0, block.data(), 4096);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the write should still wait on the full line";
  t0 = std::chrono::steady_clock::now();
  USERIAL_Close(USERIAL_PORT_0);
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(USERIAL_IsOpen());
}

// A direct writer asks WriteReady before each packet: while writes go out
// whole it answers from the last write, but once one had to wait the full
// line is asked, and a drained line is ready again.
TEST_F(Userial, WriteReadyAsksAFullLineAndTrustsOneThatTookTheLastWrite) {
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  EXPECT_TRUE(USERIAL_WriteReady()) << "an idle line";
  const Bytes block(4096, 0x02);
  uint16_t last = 0;
  for (int i = 0; i < 256 && (last = USERIAL_Write(USERIAL_PORT_0, block.data(), 4096)) == 4096; ++i) {
  }
  ASSERT_LT(last, 4096) << "the line never filled";
  EXPECT_FALSE(USERIAL_WriteReady()) << "a full line after a write that waited";
  pty_.drain_master();
  EXPECT_TRUE(USERIAL_WriteReady()) << "the drained line";
  const Bytes small = {0x01, 0x03, 0x0C, 0x00};
  EXPECT_EQ(USERIAL_Write(USERIAL_PORT_0, small.data(), 4), 4);
  EXPECT_TRUE(USERIAL_WriteReady()) << "after a whole write";
  EXPECT_EQ(pty_.read_master(4), small);
}

TEST_F(Userial, LineEndingStopsTheReaderAndCloseStillWorks) {
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  pty_.write_master({9, 8, 7});
  EXPECT_EQ(read_n(3), (Bytes{9, 8, 7}));
  EXPECT_FALSE(USERIAL_LineLost());
  pty_.close_master();  // the reader sees the line end (EIO) and ends
  // ... and says so: the transport task reports the controller gone.
  EXPECT_TRUE(wait_for([] { return USERIAL_LineLost(); }));
  auto t0 = std::chrono::steady_clock::now();
  USERIAL_Close(USERIAL_PORT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(Userial, BtWakeRequestsAreIssuedOncePerChange) {
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  // The open asserts and reads the line back.
  EXPECT_EQ(take_requests(), (std::vector<unsigned long>{0x8003, 0x8005}));
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_ASSERT, nullptr);  // already asserted
  EXPECT_TRUE(take_requests().empty());
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_DEASSERT, nullptr);
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_DEASSERT, nullptr);  // not asserted: nothing
  EXPECT_EQ(take_requests(), (std::vector<unsigned long>{0x8004}));
  // Reading the state: a failing driver keeps the recorded state; a driver
  // that answers sets it.
  tUSERIAL_IOCTL_DATA d{};
  d.value = 7;
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_GET_ST, &d);
  EXPECT_EQ(d.value, 0);
  g_wake_state_answer = 1;
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_GET_ST, &d);
  EXPECT_EQ(d.value, 1);
  take_requests();
  USERIAL_Close(USERIAL_PORT_0);
  EXPECT_EQ(take_requests(), (std::vector<unsigned long>{0x8004}));
}

TEST_F(Userial, RealPtyAnswersVendorRequestsWithAnErrorAndKeepsWorking) {
  userial_set_vendor_ioctl(nullptr);  // real ioctl(2) on the pty
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_DEASSERT, nullptr);
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_ASSERT, nullptr);
  tUSERIAL_IOCTL_DATA d{};
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_GET_ST, &d);
  EXPECT_EQ(d.value, 1);  // the recorded state
  const Bytes out = {0x01, 0x03, 0x0C, 0x00};
  EXPECT_EQ(USERIAL_Write(USERIAL_PORT_0, out.data(), 4), 4);
  EXPECT_EQ(pty_.read_master(4), out);
}

TEST_F(Userial, RateChangeSetsTheLineAndRefusesIndexesWithoutASpeed) {
  open_at(USERIAL_BAUD_115200);
  ASSERT_TRUE(USERIAL_IsOpen());
  tUSERIAL_IOCTL_DATA d{};
  d.baud = USERIAL_BAUD_921600;
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_OP_BAUD_WR, &d);
  termios t{};
  ASSERT_EQ(tcgetattr(USERIAL_GetFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600));
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u) << "flow control kept";
  EXPECT_EQ(USERIAL_GetBaud(), USERIAL_BAUD_921600);
  EXPECT_FALSE(userial_change_rate(USERIAL_BAUD_1_5M));
  ASSERT_EQ(tcgetattr(USERIAL_GetFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600)) << "refused change leaves the line";
  EXPECT_EQ(USERIAL_GetBaud(), USERIAL_BAUD_921600);
  EXPECT_TRUE(userial_change_rate(USERIAL_BAUD_3M));
  ASSERT_EQ(tcgetattr(USERIAL_GetFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B3000000));
}

TEST(UserialFeatures, FeatureTable) {
  for (int f = 0; f < 45; ++f) {
    const bool present = (f <= 3) || f == 6 || f == 7 || (f >= 9 && f <= 12) || f == 16 || (f >= 18 && f <= 25) ||
                         f == 27 || f == 29 || f == 38 || f == 39;
    EXPECT_EQ(USERIAL_Feature(static_cast<uint8_t>(f)), present ? 1 : 0) << f;
  }
}

// --- the TCP hardware tunnel -------------------------------------------------

std::atomic<uint16_t> g_tun_port{0};
uint16_t tun_port() { return g_tun_port.load(); }

Bytes recv_n(int s, size_t n) {
  Bytes out;
  while (out.size() < n) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    uint8_t b[512];
    ssize_t r = recv(s, b, std::min(sizeof b, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), b, b + r);
  }
  return out;
}

class Tunnel : public Userial {
 protected:
  void SetUp() override {
    Userial::SetUp();
    std::snprintf(userial_dev, sizeof userial_dev, "hwtun");
    g_tun_port = free_port();
    bthw_register_port_cback(tun_port);
  }
  void TearDown() override {
    Userial::TearDown();
    wsock_close_listener();
    bthw_register_port_cback(nullptr);
    std::snprintf(bthwtun_addr, sizeof bthwtun_addr, "10.0.2.2");
  }
  void exchange(int peer, bool then_close = true) {
    // The rate first, as 4 bytes little-endian; then the UART's bytes.
    EXPECT_EQ(recv_n(peer, 4), (Bytes{0x00, 0xC2, 0x01, 0x00}));
    const Bytes out = {0x01, 0x03, 0x0C, 0x00};
    EXPECT_EQ(USERIAL_Write(USERIAL_PORT_0, out.data(), 4), 4);
    EXPECT_EQ(recv_n(peer, 4), out);
    const Bytes in = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    send(peer, in.data(), in.size(), 0);
    EXPECT_EQ(read_n(in.size()), in);
    if (!then_close) return;
    USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_ASSERT, nullptr);
    USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_DEASSERT, nullptr);
    USERIAL_Close(USERIAL_PORT_0);
    EXPECT_TRUE(take_requests().empty()) << "no vendor request on a tunnel";
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// One connect attempt: the socket, or -1 with errno.
int try_connect(uint16_t port) {
  const sockaddr_in sa = loopback(port);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return s;
  const int e = errno;
  close(s);
  errno = e;
  return -1;
}

bool listening_on(const std::string& hexaddr, uint16_t port) {
  char hexport[8];
  std::snprintf(hexport, sizeof hexport, "%04X", port);
  return hvp::test::run_cmd("cat /proc/net/tcp").find(hexaddr + ":" + hexport + " 00000000:0000 0A") !=
         std::string::npos;
}

std::thread open_in_thread() {
  return std::thread([] {
    tUSERIAL_OPEN_CFG cfg{kFmt8N1, USERIAL_BAUD_115200, 0, 0};
    USERIAL_Open(USERIAL_PORT_0, &cfg, nullptr);
  });
}

TEST_F(Tunnel, ListensOnLoopbackAndSendsTheRateFirst) {
  std::snprintf(bthwtun_addr, sizeof bthwtun_addr, "0.0.0.0");
  std::thread opener = open_in_thread();
  const uint16_t port = g_tun_port.load();
  // The listener is bound to 127.0.0.1, not to every address.
  EXPECT_TRUE(wait_for([&] { return listening_on("0100007F", port); }));
  EXPECT_FALSE(listening_on("00000000", port));
  int peer = -1;
  ASSERT_TRUE(wait_for([&] { return (peer = try_connect(port)) >= 0; }));
  opener.join();
  ASSERT_TRUE(USERIAL_IsOpen());
  exchange(peer);
  close(peer);
}

// One peer at a time: while it is connected a second client is refused at
// once (not left in the backlog); once it has left, the next open takes a
// new peer.
TEST_F(Tunnel, ListenerTakesOnePeerAtATime) {
  std::snprintf(bthwtun_addr, sizeof bthwtun_addr, "0.0.0.0");
  const uint16_t port = g_tun_port.load();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::thread opener = open_in_thread();
    int peer = -1;
    ASSERT_TRUE(wait_for([&] { return (peer = try_connect(port)) >= 0; }));
    opener.join();
    ASSERT_TRUE(USERIAL_IsOpen());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(try_connect(port), -1) << "a second client got in";
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    exchange(peer, false);
    close(peer);  // the peer leaves: the reader hears the line end
    EXPECT_TRUE(wait_for([] { return USERIAL_LineLost(); }));
    USERIAL_Close(USERIAL_PORT_0);
  }
}

// Every wait of a tunnel open gives up on a stop (the shutdown): waiting for
// a peer, connecting to an address that never answers (a listener whose
// backlog is full drops the handshake), and the once-a-second retries when
// nothing listens. A host that is no address is not retried at all.
TEST_F(Tunnel, OpenGivesUpOnAStopAndOnABadAddress) {
  const uint16_t port = g_tun_port.load();
  int full = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in sa = loopback(port);
  ASSERT_EQ(bind(full, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(full, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"waiting for a peer", "0.0.0.0", static_cast<uint16_t>(port + 1)},
      {"an address that never answers", "127.0.0.1", port},
      {"nothing listening", "127.0.0.1", static_cast<uint16_t>(port + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::snprintf(bthwtun_addr, sizeof bthwtun_addr, "%s", c.host);
    g_tun_port = c.port;
    std::atomic<bool> done{false};
    std::thread opener([&] {
      tUSERIAL_OPEN_CFG cfg{kFmt8N1, USERIAL_BAUD_115200, 0, 0};
      USERIAL_Open(USERIAL_PORT_0, &cfg, nullptr);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(done) << "the open should still wait";
    const auto t0 = std::chrono::steady_clock::now();
    userial_request_stop(true);
    opener.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(USERIAL_IsOpen());
    userial_request_stop(false);
    wsock_close_listener();
  }
  for (int c : fillers) close(c);
  close(full);

  std::snprintf(bthwtun_addr, sizeof bthwtun_addr, "not-an-ip");
  EXPECT_FALSE(bthw_valid_host(bthwtun_addr));
  const auto t0 = std::chrono::steady_clock::now();
  tUSERIAL_OPEN_CFG cfg{kFmt8N1, USERIAL_BAUD_115200, 0, 0};
  USERIAL_Open(USERIAL_PORT_0, &cfg, nullptr);
  EXPECT_FALSE(USERIAL_IsOpen());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "a bad address was retried";
}

TEST_F(Tunnel, ConnectsToAConfiguredHost) {
  std::snprintf(bthwtun_addr, sizeof bthwtun_addr, "127.0.0.1");
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(g_tun_port.load());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  tUSERIAL_OPEN_CFG cfg{kFmt8N1, USERIAL_BAUD_115200, 0, 0};
  USERIAL_Open(USERIAL_PORT_0, &cfg, nullptr);
  ASSERT_TRUE(USERIAL_IsOpen());
  int peer = accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  exchange(peer, false);
  // The peer goes away: writes fail (no SIGPIPE ends the process) and the
  // reader ends; close is still prompt.
  close(peer);
  close(ls);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Bytes out(64, 0x01);
  uint16_t total = 0;
  for (int i = 0; i < 3; ++i) total = static_cast<uint16_t>(total + USERIAL_Write(USERIAL_PORT_0, out.data(), 64));
  EXPECT_LT(total, 3 * 64);
  auto t0 = std::chrono::steady_clock::now();
  USERIAL_Close(USERIAL_PORT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
