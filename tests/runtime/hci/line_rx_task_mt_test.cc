// The line read by the protocol task's own wait (no reader thread): over a
// real pty, the H4 receiver frames every packet of a read in order, packets
// split across reads join, the task's mailbox still wakes it while it
// watches the line, a shortage of buffers only delays the line, the end of
// the line is reported once, and a close is prompt while the task waits.
#include <future>
#include <thread>

#include "runtime/gki/gki_int.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/support/hci_test_util.h"

using hvp::test::BtuCollector;
using hvp::test::Bytes;
using hvp::test::make_buf;
using hvp::test::Msg;
using hvp::test::PtyRoot;
using hvp::test::wait_for;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new hvp::test::GkiEnv);

constexpr uint16_t kMarkEvt = 0x4242;  // a message another task posts

// An event carrying a sequence number: Command Complete-like, 4 parameters.
Bytes event_n(uint16_t seq) {
  return {0x04, 0x0E, 0x04, 0x01, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0x00};
}
// An ACL packet on handle 1 whose payload repeats its sequence number.
Bytes acl_n(uint16_t seq, uint16_t payload) {
  // Sized at once: GCC 12 at -O3 warns wrongly on growing a short vector.
  Bytes b(5 + payload, static_cast<uint8_t>(seq));
  const uint8_t head[5] = {0x02, 0x01, 0x20, static_cast<uint8_t>(payload), static_cast<uint8_t>(payload >> 8)};
  std::copy(head, head + 5, b.begin());
  return b;
}
Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The packet as received: without its type byte.
Bytes body(const Bytes& wire) { return Bytes(wire.begin() + 1, wire.end()); }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

class LineRxTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    BtuCollector::get().start();
    BtuCollector::get().take();
    std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyHS0");
    USERIAL_Init(USERIAL_PORT_0);
    userial_set_rx_task(BTU_TASK);
    hcisu_register_acl_hooks(nullptr);
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
    open();
  }
  void TearDown() override {
    USERIAL_Close(USERIAL_PORT_0);
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
    BtuCollector::get().take();
    EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), GKI_poolcount(GKI_POOL_ID_3)) << "received buffers leaked";
    EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_2), GKI_poolcount(GKI_POOL_ID_2)) << "event buffers leaked";
  }
  void open() {
    hcisu_h4_open(&ksn_hcisu_h4_cfg);
    ASSERT_TRUE(USERIAL_IsOpen());
  }
  void post_mark(uint8_t n) {
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, make_buf(kMarkEvt, {n}));
  }
  PtyRoot pty_;
};

// Every packet of the wire arrives, in order, however the wire is cut into
// reads; the receive events are those of the packet types.
TEST_F(LineRxTask, PacketsArriveInOrderHoweverTheReadsCutThem) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<size_t> cuts;  // write sizes, the last repeated; {} = one write
    int pause_ms;
  };
  std::vector<Bytes> many_events;
  for (uint16_t i = 0; i < 600; ++i) many_events.push_back(event_n(i));  // 4200 bytes, above one read
  std::vector<Bytes> mixed;
  for (uint16_t i = 0; i < 40; ++i) mixed.push_back(i % 3 == 0 ? acl_n(i, static_cast<uint16_t>(100 + i * 20)) : event_n(i));
  std::vector<Bytes> big_acl;
  for (uint16_t i = 0; i < 12; ++i) big_acl.push_back(acl_n(i, 1000));  // reads end inside payloads
  const Case cases[] = {
      {"600 small events in one write: more than one read, far more than the event pool", many_events, {}, 0},
      {"events and ACL in one write", mixed, {}, 0},
      {"a byte per read: type, header and payload each split", {event_n(7), acl_n(1, 9), event_n(8)}, {1}, 2},
      {"cuts inside headers and payloads", mixed, {3, 7, 250, 1}, 1},
      {"large ACL packets across reads", big_acl, {4000, 1500}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = cat(c.packets);
    if (c.cuts.empty()) {
      pty_.write_master(wire);
    } else {
      size_t done = 0;
      for (size_t i = 0; done < wire.size(); ++i) {
        const size_t n = std::min(c.cuts[std::min(i, c.cuts.size() - 1)], wire.size() - done);
        pty_.write_master(Bytes(wire.begin() + static_cast<long>(done), wire.begin() + static_cast<long>(done + n)));
        done += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      }
    }
    const std::vector<Msg> got = BtuCollector::get().wait(c.packets.size(), 20000);
    ASSERT_EQ(got.size(), c.packets.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Bytes& p = c.packets[i];
      EXPECT_EQ(got[i].event, p[0] == 0x04 ? BT_EVT_TO_BTU_HCI_EVT : BT_EVT_TO_BTU_HCI_ACL) << "packet " << i;
      EXPECT_EQ(got[i].data, body(p)) << "packet " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(BtuCollector::get().count(), 0u) << "more packets than were sent";
  }
}

// The task sleeps in one poll of the line and its wake-up: mail posted by
// another task wakes it whether the line is idle or busy, and neither
// stream loses or reorders anything.
TEST_F(LineRxTask, MailWakesTheTaskWhileItWatchesTheLine) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle, asleep in its poll
  const auto t0 = Clock::now();
  post_mark(1);
  std::vector<Msg> got = BtuCollector::get().wait(1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, kMarkEvt);
  EXPECT_LT(ms_since(t0), 2000.0) << "idle task not woken by its mail";

  constexpr uint16_t kEvents = 3000;
  constexpr uint8_t kMarks = 200;
  std::thread line([&] {
    for (uint16_t i = 0; i < kEvents; i += 100) {
      std::vector<Bytes> burst;
      for (uint16_t j = i; j < i + 100; ++j) burst.push_back(event_n(j));
      pty_.write_master(cat(burst));
    }
  });
  for (uint8_t m = 0; m < kMarks; ++m) post_mark(m);
  line.join();
  got = BtuCollector::get().wait(kEvents + kMarks, 30000);
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents + kMarks));
  uint16_t next_event = 0;
  uint8_t next_mark = 0;
  for (const Msg& m : got) {
    if (m.event == kMarkEvt) {
      EXPECT_EQ(m.data, (Bytes{next_mark})) << "mail out of order";
      ++next_mark;
    } else {
      EXPECT_EQ(m.data, body(event_n(next_event))) << "event out of order";
      ++next_event;
    }
  }
  EXPECT_EQ(next_event, kEvents);
  EXPECT_EQ(next_mark, kMarks);
}

// The pools of received bytes and events exist once the line is open: the
// first answer (the reset's, which the controller sends within microseconds)
// is read and framed at once, not after a pool's memory has been laid out.
TEST_F(LineRxTask, OpenBuildsTheReceivePoolsSoTheFirstPacketBuildsNothing) {
  EXPECT_TRUE(gki_pool_built(HCISU_ACL_POOL)) << "the open left the read pool to the first read";
  EXPECT_TRUE(gki_pool_built(HCISU_EVT_POOL)) << "the open left the event pool to the first event";
  const uint32_t builds = gki_diag.pool_builds.load();
  pty_.write_master(event_n(1));
  std::vector<Msg> got = BtuCollector::get().wait(1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, body(event_n(1)));
  EXPECT_EQ(gki_diag.pool_builds.load(), builds) << "a pool was built on the way of the first packet";
}

TEST_F(LineRxTask, ShortageOfBuffersDelaysTheLineAndLosesNothing) {
  // Every buffer a read could get (pool 3 and the larger pool it falls back to).
  std::vector<void*> held;
  for (void* p; (p = GKI_getpoolbuf(GKI_POOL_ID_3)) != nullptr;) held.push_back(p);
  pty_.write_master(cat({event_n(1), event_n(2), event_n(3)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(BtuCollector::get().count(), 0u) << "no buffer: the bytes wait in the device";
  // Meanwhile the task is not stuck: its mail comes through.
  post_mark(9);
  std::vector<Msg> got = BtuCollector::get().wait(1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, kMarkEvt);
  for (void* p : held) GKI_freebuf(p);
  got = BtuCollector::get().wait(3, 10000);
  ASSERT_EQ(got.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].data, body(event_n(static_cast<uint16_t>(i + 1))));
}

TEST_F(LineRxTask, LineEndIsReportedAndNoLongerWatched) {
  pty_.write_master(event_n(5));
  ASSERT_EQ(BtuCollector::get().wait(1, 10000).size(), 1u);
  EXPECT_FALSE(USERIAL_LineLost());
  pty_.close_master();  // the line ends (EIO on the slave)
  EXPECT_TRUE(wait_for([] { return USERIAL_LineLost(); }, 10000));
  const uint32_t sleeps = gki_diag.wait_sleeps[BTU_TASK].load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(gki_diag.wait_sleeps[BTU_TASK].load() - sleeps, 20u) << "the task spun on the ended line";
  post_mark(3);
  EXPECT_EQ(BtuCollector::get().wait(1, 10000).size(), 1u) << "the task still takes its mail";
  const auto t0 = Clock::now();
  USERIAL_Close(USERIAL_PORT_0);
  EXPECT_LT(ms_since(t0), 500.0);
}

// Framing closed while the line is open: what comes waits, queued, without
// the task polling the line in a loop, and is framed once framing opens.
TEST_F(LineRxTask, BytesForAClosedReceiverWaitWithoutASpin) {
  hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
  const uint32_t sleeps = gki_diag.wait_sleeps[BTU_TASK].load();
  pty_.write_master(event_n(11));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(gki_diag.wait_sleeps[BTU_TASK].load() - sleeps, 50u) << "the task spun on the waiting line";
  EXPECT_EQ(BtuCollector::get().count(), 0u);
  hcisu_h4_open(&ksn_hcisu_h4_cfg);  // the port is open already: framing only
  std::vector<Msg> got = BtuCollector::get().wait(1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, body(event_n(11)));
}

// A close while the task waits on the line (idle or flooded) is prompt and
// leaves the task waiting on its mail alone; each reopen reads again.
TEST_F(LineRxTask, CloseWhileTheTaskWatchesTheLineIsPromptAndReopenReads) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto t0 = Clock::now();
  USERIAL_Close(USERIAL_PORT_0);
  EXPECT_LT(ms_since(t0), 500.0);
  EXPECT_FALSE(USERIAL_IsOpen());
  post_mark(1);
  EXPECT_EQ(BtuCollector::get().wait(1, 10000).size(), 1u);

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const Bytes burst = cat({event_n(1), event_n(2), acl_n(3, 300), event_n(4)});
    while (!stop) {
      pollfd p{pty_.master(), POLLOUT, 0};
      if (poll(&p, 1, 10) > 0) (void)!write(pty_.master(), burst.data(), burst.size());
    }
  });
  auto rounds = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      hcisu_h4_open(&ksn_hcisu_h4_cfg);
      if (!USERIAL_IsOpen()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      USERIAL_Close(USERIAL_PORT_0);
    }
    return true;
  });
  const bool finished = rounds.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stop = true;
  flood.join();
  if (!finished) {
    pty_.close_master();
    rounds.wait();
    FAIL() << "a close while the task read the line hung";
  }
  ASSERT_TRUE(rounds.get());
  // Drain what the flood left, then a fresh line reads in step.
  (void)pty_.drain_master(50);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  BtuCollector::get().take();
  hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
  open();
  tcflush(pty_.master(), TCIOFLUSH);
  pty_.write_master(event_n(77));
  std::vector<Msg> got = BtuCollector::get().wait(1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, body(event_n(77)));
}

}  // namespace
