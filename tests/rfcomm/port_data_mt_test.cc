// The port's data API called from another task while the protocol task runs
// the port's side of RFCOMM: a writer against credits and aggregate flow from
// the peer, a reader against data arriving under credit-based flow. Every
// byte arrives once and in order, and the kernel lock keeps the shared
// fields consistent (this program also runs under ThreadSanitizer).
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstdio>
#include <mutex>

#include "tests/rfcomm/port_fake_rfc.h"
#include "tests/rfcomm/port_test_env.h"

namespace porttest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);

std::atomic<uint32_t> g_mt_events{0};
std::atomic<int> g_mt_flow_off{0};
void MtEvCb(uint32_t ev, uint16_t) {
  g_mt_events.fetch_or(ev, std::memory_order_relaxed);
  if ((ev & (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON)) == PORT_EVT_FLOW_CHANGE) g_mt_flow_off++;
}

using PortDataMtTest = PortTest;

TEST_F(PortDataMtTest, WriterAgainstCreditsAndAggregateFlowLosesAndReordersNothing) {
  constexpr uint16_t kPeerMtu = 500;
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, /*k=*/0, kPeerMtu);
  tPORT* p = PortOf(h);
  tRFC_MCB* m = McbOf(h);
  PORT_SetEventCallback(h, MtEvCb);
  g_mt_events = 0;
  g_mt_flow_off = 0;

  const Bytes data = Pattern(300000, 11);
  std::atomic<bool> writer_done{false};
  std::atomic<size_t> taken{0};

  // The application's writer: chunks of changing size, the rest again when the port is full.
  std::thread writer([&] {
    size_t pos = 0;
    size_t chunk = 1;
    const auto end = Clock::now() + kDeadline;
    while (pos < data.size() && Clock::now() < end) {
      const uint16_t len = static_cast<uint16_t>(std::min(data.size() - pos, chunk));
      uint16_t n = 0;
      ASSERT_EQ(PORT_WriteData(h, data.data() + pos, len, &n), PORT_SUCCESS);
      pos += n;
      taken = pos;
      chunk = chunk * 3 % 2999 + 1;
      if (n < len) std::this_thread::yield();
    }
    writer_done = true;
  });

  // The protocol task: the peer hands out credits as frames arrive and now
  // and then stops the whole multiplexer (FCoff / congestion).
  Bytes got;
  size_t frames_seen = 0;
  size_t granted = 0;
  int round = 0;
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    for (Frame& f : g_rfc.TakeFrames()) {
      EXPECT_LE(f.data.size(), kPeerMtu);
      got.insert(got.end(), f.data.begin(), f.data.end());
      frames_seen++;
    }
    if (writer_done && got.size() == taken.load()) break;
    if (granted - frames_seen < 3) {
      rfc_inc_credit(p, 4);
      granted += 4;
    }
    if (++round % 50 == 0) {
      PORT_FlowInd(m, 0, FALSE);
      std::this_thread::yield();
      PORT_FlowInd(m, 0, TRUE);
    }
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(writer_done);
  ASSERT_EQ(taken.load(), data.size());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_LE(frames_seen, granted);  // never a frame without a credit
  EXPECT_TRUE(g_mt_events & PORT_EVT_TX_DONE);
  EXPECT_GT(g_mt_flow_off.load(), 0);
  EXPECT_EQ(p->tx.queue.count, 0);
  EXPECT_EQ(p->tx.queue_size, 0u);
  ExpectNoBufferHeld();
}

TEST_F(PortDataMtTest, ReaderAgainstArrivingDataUnderCreditsOverrunsNothing) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, /*k=*/7, RFCOMM_DEFAULT_MTU);
  tPORT* p = PortOf(h);
  tRFC_MCB* m = McbOf(h);
  const uint8_t dlci = Dlci(h);
  PORT_SetEventCallback(h, MtEvCb);
  const Bytes data = Pattern(400000, 5);

  std::atomic<size_t> read_total{0};
  Bytes got;
  std::thread reader([&] {
    uint8_t buf[777];
    const auto end = Clock::now() + kDeadline;
    while (got.size() < data.size() && Clock::now() < end) {
      uint16_t n = 0;
      ASSERT_EQ(PORT_ReadData(h, buf, sizeof(buf), &n), PORT_SUCCESS);
      got.insert(got.end(), buf, buf + n);
      read_total = got.size();
      if (n == 0) std::this_thread::yield();
    }
  });

  // The peer sends only while it holds credits; the port returns them as the reader empties the queue.
  int peer_credits = p->credit_rx;
  size_t pos = 0;
  size_t chunk = 100;
  const auto end = Clock::now() + kDeadline;
  while (read_total.load() < data.size() && Clock::now() < end) {
    for (const std::string& c : g_rfc.Take()) {
      int d = 0, n = 0;
      if (std::sscanf(c.c_str(), "credit %d %d", &d, &n) == 2 && d == dlci) peer_credits += n;
      EXPECT_NE(c.rfind("RLS", 0), 0u) << c;  // no overrun
    }
    if (peer_credits > 0 && pos < data.size()) {
      const size_t len = std::min({data.size() - pos, chunk, size_t{RFCOMM_DEFAULT_MTU}});
      PORT_DataInd(m, dlci, RxBuf(Bytes(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + len))));
      pos += len;
      peer_credits--;
      chunk = chunk * 7 % 1685 + 1;
    } else {
      std::this_thread::yield();
    }
  }
  reader.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_LE(p->credit_rx, p->credit_rx_max);
  ExpectNoBufferHeld();
}

// The user holds its own lock while it writes (as the socket bridge does)
// and takes that lock in its event callback; L2CAP reports congestion inside
// a send, which turns the flow off for every port of the multiplexer. Both
// directions run at once, the user's writes in its task and the sending of
// queued data in the protocol task: the port never holds the kernel lock
// across the call into RFCOMM, so the two locks have one order and nothing
// deadlocks (ThreadSanitizer reports the inversion otherwise).
TEST_F(PortDataMtTest, CongestionInsideASendMeetsAUserHoldingItsOwnLock) {
  // Told of the flow before the busy port sends, and sending nothing.
  const uint16_t idle = Client(5, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 400);
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 400);
  tRFC_MCB* m = McbOf(h);
  ASSERT_EQ(McbOf(idle), m);
  const uint8_t dlci = Dlci(h);
  static std::recursive_mutex user_mu;
  static std::atomic<int> flow_events{0};
  tPORT_EVENT_CBACK* cb = [](uint32_t ev, uint16_t) {
    std::lock_guard<std::recursive_mutex> l(user_mu);
    if (ev & PORT_EVT_FLOW_CHANGE) flow_events++;
  };
  PORT_SetEventCallback(h, cb);
  PORT_SetEventCallback(idle, cb);
  flow_events = 0;
  std::atomic<int> sent{0};
  std::atomic<int> proto_sent{0};
  const std::thread::id proto_id = std::this_thread::get_id();
  g_rfc.after_data = [&](tRFC_MCB* p_mcb) {
    // Congested by this frame: always when the protocol task sent it, now
    // and then when the user did.
    const bool proto = std::this_thread::get_id() == proto_id;
    if (proto) proto_sent++;
    if (proto || ++sent % 5 == 0) PORT_FlowInd(p_mcb, 0, FALSE);
  };
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto end = Clock::now() + kDeadline + std::chrono::seconds(30);
    while (!finished && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!finished) {
      std::fprintf(stderr, "deadlock: the port's user and the protocol task wait for each other\n");
      std::abort();
    }
  });

  const Bytes data = Pattern(100000, 3);
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    size_t pos = 0;
    const auto end = Clock::now() + kDeadline;
    while (pos < data.size() && Clock::now() < end) {
      std::lock_guard<std::recursive_mutex> l(user_mu);
      uint16_t n = 0;
      const uint16_t len = static_cast<uint16_t>(std::min<size_t>(data.size() - pos, 333));
      EXPECT_EQ(PORT_WriteData(h, data.data() + pos, len, &n), PORT_SUCCESS);
      pos += n;
      if (n < len) std::this_thread::yield();
    }
    writer_done = true;
  });
  // The protocol task: the channel is uncongested again and again, and the
  // peer's data arrives and is read meanwhile.
  Bytes got;
  size_t rx = 0;
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    for (Frame& f : g_rfc.TakeFrames())
      if (f.dlci == dlci) got.insert(got.end(), f.data.begin(), f.data.end());
    if (writer_done && got.size() == data.size()) break;
    PORT_FlowInd(m, 0, TRUE);
    PORT_DataInd(m, dlci, RxBuf(Bytes(50, static_cast<uint8_t>(rx++))));
    uint8_t buf[64];
    uint16_t n = 0;
    PORT_ReadData(h, buf, sizeof buf, &n);
    std::this_thread::yield();
  }
  writer.join();
  finished = true;
  watchdog.join();
  g_rfc.after_data = nullptr;
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "in order, nothing lost";
  EXPECT_GT(flow_events.load(), 1);
  EXPECT_GT(proto_sent.load(), 0) << "the protocol task sent too";
  uint8_t buf[4096];
  uint16_t n = 0;
  while (PORT_ReadData(h, buf, sizeof buf, &n) == PORT_SUCCESS && n != 0) {
  }
  ExpectNoBufferHeld();
}

}  // namespace
}  // namespace porttest
