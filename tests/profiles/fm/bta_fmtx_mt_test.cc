// The FM transmitter module in the real protocol task on a pty to the
// scripted fake controller with its fake transmitter core: requests go in
// through the API, register commands come out as 0xFC82 bytes, interrupts
// come back as vendor events, results reach the callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "profiles/fm/bta_fmtx_int.h"
#include "tests/support/fake_fmtx.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sync_log.h"

namespace {

using hvp::test::eventually;
using hvp::test::FakeFmTx;
using hvp::test::FakeFmTxOptions;
using hvp::test::milliseconds;
using hvp::test::VendorRig;

// One callback, kept by value: the channel list is copied into a vector, so a test can read it
// after the callback has returned, whatever the module then does with its own buffer.
struct Ev {
  uint8_t event;
  tBTA_FMTX data;
  std::vector<tBTA_FMTX_CHNL> list;
};
// Filled by the callback and read by the test thread. It is a global because the callback is a
// plain function without a context argument; start() empties it, so event counts begin afresh with
// each started rig.
hvp::test::SyncLog<Ev> g_ev;
void tx_cb(uint8_t event, tBTA_FMTX* p) {
  Ev e{event, *p, {}};
  if (event == BTA_FMTX_BCHNL_EVT && p->bchnl.p_list != nullptr)
    e.list.assign(p->bchnl.p_list, p->bchnl.p_list + p->bchnl.num_chnl);
  e.data.bchnl.p_list = nullptr;
  g_ev.add(e);
}

// Bounds each wait for the protocol task at 30 s.
constexpr milliseconds kWait{30000};

// Each test gets a running rig with a default fake from SetUp(). A test that needs another fake
// calls TearDown() and then start() with its own options; the framework's TearDown() at the end
// then belongs to that second rig.
class Fmtx : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // The shortened times and the fake are in place before the rig starts, so the protocol task
  // never runs with the normal times or without a transmitter core.
  void start(FakeFmTxOptions opt) {
    g_ev.clear();
    // The configuration is global to the process. A second start() without a TearDown() between
    // would save the shortened values here and lose the real ones.
    saved_ = bta_fmtx_cfg;
    bta_fmtx_cfg.enable_delay = 50;
    bta_fmtx_cfg.scan_pause = 50;
    bta_fmtx_cfg.intf_period = 300;
    tx_ = std::make_shared<FakeFmTx>(std::move(opt));
    rig_.vendor().attach_fmtx(tx_);
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    // Cleared inside the protocol task, which works on this block; a memset from the test thread
    // would race with it. It also drops the state that an earlier test left behind.
    ASSERT_TRUE(rig_.in_btu([] { std::memset(&bta_fmtx_cb, 0, sizeof(bta_fmtx_cb)); }));
  }
  // The rig stops before the configuration is put back, so that no running task sees the values
  // change.
  void TearDown() override {
    rig_.stop();
    bta_fmtx_cfg = saved_;
  }

  // Returns a copy of the nth event of this type since the log was last cleared, counting from 1
  // and passing over other types, or nothing when the wait runs out. With nth 2, a log of CFG,
  // SET_FREQ, CFG gives the third entry.
  std::optional<Ev> wait_event(uint8_t event, size_t nth = 1) {
    std::optional<Ev> got;
    eventually(
        [&] {
          // Each poll reads the log from its start, so the count has to start over too.
          size_t n = 0;
          for (const Ev& e : g_ev.get())
            if (e.event == event && ++n == nth) {
              got = e;
              return true;
            }
          return false;
        },
        kWait);
    return got;
  }
  size_t count(uint8_t event) { return g_ev.count_if([&](const Ev& e) { return e.event == event; }); }
  uint8_t state() {
    // 0xFF remains if the task did not run the lambda, so the comparisons with a real state fail
    // instead of passing by chance.
    uint8_t st = 0xFF;
    rig_.in_btu([&] { st = bta_fmtx_cb.state; });
    return st;
  }
  // ACTIVE, nothing in flight.
  bool settled() {
    return eventually(
        [this] {
          // Both values are fetched in one visit to the task, so they belong to the same moment.
          // The event that carries a result does not prove the module idle, and a request sent too
          // early would be answered busy; hence the tests wait here before the next one.
          uint8_t st = 0xFF, n = 0xFF;
          rig_.in_btu([&] {
            st = bta_fmtx_cb.state;
            n = bta_fmtx_cb.cmd_cnt;
          });
          return st == BTA_FMTX_ACTIVE_ST && n == 0;
        },
        kWait);
  }
  // A failed ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well. It waits for the first ENABLE event in the log: a second call needs the log
  // cleared before it.
  void enable() {
    BTA_FmtxEnable(tx_cb);
    auto e = wait_event(BTA_FMTX_ENABLE_EVT);
    ASSERT_TRUE(e.has_value()) << rig_.fc().describe();
    ASSERT_EQ(e->data.status, BTA_FMTX_OK);
    ASSERT_TRUE(settled());
  }
  // Registers written since the mark, in order.
  std::vector<uint8_t> regs_since(size_t mark) {
    // The mark is the size of writes() taken before a request; what lies beyond it belongs to that
    // request. Only register numbers are returned, values are checked apart through written().
    std::vector<uint8_t> v;
    auto w = tx_->writes();
    for (size_t i = mark; i < w.size(); ++i) v.push_back(w[i].first);
    return v;
  }
  void config(uint8_t type, uint8_t value) {
    // Counted before the request, so that the wait below takes this request's answer and not an
    // earlier one. The status is left unchecked here.
    const size_t n = count(BTA_FMTX_CFG_EVT);
    BTA_FmtxConfig(type, value);
    auto e = wait_event(BTA_FMTX_CFG_EVT, n + 1);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(settled());
  }

  VendorRig rig_;
  std::shared_ptr<FakeFmTx> tx_;
  tBTA_FMTX_CFG saved_{};
};

TEST_F(Fmtx, EnableWritesTheStartUpRegistersAndDisableTurnsItOff) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // The page, then control, bandwidth, the two fixed values, power, unmute.
  const std::vector<uint8_t> expect{0xAB, 0xA3, 0x6D, 0xD4, 0xD3, 0x72, 0x63};
  EXPECT_EQ(regs_since(0), expect);
  // 0x05 has its top two bits clear, which is region 0; the tuning test relies on that as its
  // starting region.
  EXPECT_EQ(tx_->written(0xA3), std::vector<uint8_t>{0x05});
  EXPECT_EQ(tx_->written(0x72), std::vector<uint8_t>{20});
  // Register and flag take two bytes, so three is the least for a command that carries anything
  // more.
  for (const auto& c : rig_.fc().commands(BTA_FMTX_I2C_OPCODE)) ASSERT_GE(c.payload().size(), 3u);

  const size_t mark = tx_->writes().size();
  BTA_FmtxDisable();
  auto d = wait_event(BTA_FMTX_DISABLE_EVT);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data.status, BTA_FMTX_OK);
  // The start-up order backwards: mute, power, control. The check comes straight after the event,
  // so all three writes must be done before the event is reported.
  EXPECT_EQ(regs_since(mark), (std::vector<uint8_t>{0x63, 0x72, 0xA3}));
  EXPECT_EQ(tx_->written(0x72), std::vector<uint8_t>{0});
  // Polled, because the event may reach the test before the state has changed.
  EXPECT_TRUE(eventually([&] { return state() == BTA_FMTX_IDLE_ST; }, kWait));
  // Enabled again from off.
  g_ev.clear();
  // The log had to be emptied first, or enable() would be satisfied by the ENABLE event of the
  // first round.
  ASSERT_NO_FATAL_FAILURE(enable());
}

TEST_F(Fmtx, TuneWritesTheChannelOfTheRegionAndReportsTheReadBack) {
  struct Case {
    uint8_t region;
    uint16_t freq;
    tBTA_FMTX_STATUS status;
    int chnl;  // -1: nothing written
  };
  // The channel is (freq - 8750) / 20 in regions 0 and 2: 8810 gives 60 / 20 = 3 and 10790 gives
  // 2040 / 20 = 102, while 8820 leaves a remainder and is refused. 8750 would be channel 0 in
  // both, but only region 2 reaches down to it. In region 1, 9000 must give 70, which at the same
  // step means counting from 7600.
  const Case cases[] = {
      {0, 8810, BTA_FMTX_OK, 3},          // counted from 87.50 MHz, 200 kHz apart
      {0, 10790, BTA_FMTX_OK, 102},
      {0, 8820, BTA_FMTX_ERR_FREQ, -1},   // off the grid
      {0, 8750, BTA_FMTX_ERR_FREQ, -1},   // below region 0
      {2, 8815, BTA_FMTX_ERR_FREQ, -1},   // 200 kHz grid from 87.50
      {2, 8750, BTA_FMTX_OK, 0},
      {1, 9000, BTA_FMTX_OK, 70},
      {1, 9010, BTA_FMTX_ERR_FREQ, -1},   // above region 1
  };
  ASSERT_NO_FATAL_FAILURE(enable());
  uint8_t region = 0;
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freq);
    // The cases are grouped by region and begin with the one set at enable, so the region is
    // written only where it changes.
    if (c.region != region) {
      ASSERT_NO_FATAL_FAILURE(config(BTA_FMTX_CFG_TP_REG, c.region));
      region = c.region;
      // The region sits in the top two bits of the control register, so region 2 reads back as 2
      // after the shift.
      EXPECT_EQ(tx_->written(0xA3)[0] >> 6, region);
    }
    const size_t mark = tx_->writes().size();
    BTA_FmtxSetFreq(c.freq);
    // A refused tune reports an event as well, so n advances by one for each case, refused or not.
    auto e = wait_event(BTA_FMTX_SET_FREQ_EVT, ++n);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->data.status, c.status);
    ASSERT_TRUE(settled());
    const auto regs = regs_since(mark);
    // 0x6B is the channel register. A refused frequency must leave it alone; other registers are
    // not judged here.
    const bool wrote = std::find(regs.begin(), regs.end(), 0x6B) != regs.end();
    EXPECT_EQ(wrote, c.chnl >= 0);
    if (c.chnl >= 0) {
      EXPECT_EQ(tx_->written16(0x6B), c.chnl);
      EXPECT_EQ(e->data.freq, c.freq);  // read back from the channel register
    }
  }
}

TEST_F(Fmtx, BestChannelsComeQuietestFirstWithTiesInScanOrder) {
  TearDown();
  FakeFmTxOptions o;
  o.quiet = 100;
  // A higher value means a quieter channel. Frequencies not listed read 100, so 9530 with 20 is
  // the noisiest and must not appear in the answer.
  o.noise = {{8790, 125}, {9990, 125}, {9010, 126}, {10410, 124}, {9530, 20}};
  start(o);
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_NO_FATAL_FAILURE(config(BTA_FMTX_CFG_TP_REG, 2));
  const size_t mark = tx_->writes().size();
  BTA_FmtxBestChnls(5, 1);
  auto e = wait_event(BTA_FMTX_BCHNL_EVT);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data.status, BTA_FMTX_OK);
  ASSERT_EQ(e->list.size(), 5u);
  // 126 comes first, then 8790 before 9990 since both have 125 and the scan meets 8790 first, then
  // 124. The fifth place goes to one of the many channels at 100, and 8750 is the first of them.
  const uint16_t freqs[] = {9010, 8790, 9990, 10410, 8750};
  const uint8_t rssi[] = {126, 125, 125, 124, 100};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(e->list[i].freq, freqs[i]) << i;
    EXPECT_EQ(e->list[i].rssi, rssi[i]) << i;
  }
  // Steps of 14 channels (2.8 MHz) over 87.50-108.00, each its own scan.
  ASSERT_TRUE(settled());
  std::vector<uint16_t> step_starts;
  auto w = tx_->writes();
  // Register 0x77 takes the start frequency low byte first: 8750 is 0x222E and goes out as 2E 22.
  for (size_t i = mark; i < w.size(); ++i)
    if (w[i].first == 0x77) step_starts.push_back(static_cast<uint16_t>(w[i].second[0] | w[i].second[1] << 8));
  ASSERT_EQ(step_starts.size(), 7u);
  // A step covers 8750 to 9030, both ends included, so the next one starts a channel further on,
  // at 9050: 300 from start to start, not 280. The seventh starts at 10550.
  for (size_t i = 0; i < step_starts.size(); ++i) EXPECT_EQ(step_starts[i], 8750 + i * 300);
  // Then the transmitter's page and its power come back.
  const auto regs = regs_since(mark);
  // Guards the index below, since size() - 2 would wrap round on a shorter list.
  ASSERT_GE(regs.size(), 2u);
  EXPECT_EQ(regs[regs.size() - 2], 0xAB);
  EXPECT_EQ(regs.back(), 0x72);
  EXPECT_EQ(tx_->written(0xAB), std::vector<uint8_t>{1});
  EXPECT_EQ(tx_->written(0x72), std::vector<uint8_t>{20});
}

// The pause between steps is raised from 50 to 400, so that the second search and the abort arrive
// while steps are still to come. TearDown() restores it.
TEST_F(Fmtx, ASearchAbortedOrAskedTwiceEndsWithWhatItFound) {
  // Set in the protocol task, which reads it.
  ASSERT_TRUE(rig_.in_btu([] { bta_fmtx_cfg.scan_pause = 400; }));
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_NO_FATAL_FAILURE(config(BTA_FMTX_CFG_TP_REG, 2));
  BTA_FmtxBestChnls(3, 1);
  // Between the first steps: a second search is refused, the first goes on.
  auto steps_done = [&] {
    // Each scan step writes 0x79 once, so these writes count the steps.
    size_t n = 0;
    for (const auto& w : tx_->writes()) n += w.first == 0x79;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return steps_done() >= 1; }, kWait));
  BTA_FmtxBestChnls(3, 1);
  // The running search reports only when it ends, so the first event is the refusal of the second
  // search, and the aborted search's own result is event 2.
  auto busy = wait_event(BTA_FMTX_BCHNL_EVT);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->data.status, BTA_FMTX_ERR_BUSY);
  EXPECT_TRUE(busy->list.empty());
  BTA_FmtxAbortChnlScan();
  auto e = wait_event(BTA_FMTX_BCHNL_EVT, 2);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data.status, BTA_FMTX_OK);
  // One step covers 15 channels, so even an abort after the first step can fill the three asked
  // for.
  ASSERT_EQ(e->list.size(), 3u);
  const size_t steps = steps_done();
  EXPECT_LT(steps, 7u);  // ended early
  // Nothing may come from a part of the band not yet scanned: after one step the limit is 9050,
  // and the last channel of that step is 9030.
  for (const auto& c : e->list) EXPECT_LE(c.freq, 8750 + steps * 300);
  ASSERT_TRUE(settled());
  // One refusal and one result; the abort adds no event of its own, even once the module has
  // settled.
  EXPECT_EQ(count(BTA_FMTX_BCHNL_EVT), 2u);
}

TEST_F(Fmtx, InterferenceChecksReportTheChannelUntilStopped) {
  TearDown();
  FakeFmTxOptions o;
  o.noise = {{8810, 77}};
  start(o);
  ASSERT_NO_FATAL_FAILURE(enable());
  BTA_FmtxSetFreq(8810);
  ASSERT_TRUE(wait_event(BTA_FMTX_SET_FREQ_EVT).has_value());
  ASSERT_TRUE(settled());
  BTA_FmtxGetIntfNotif(1);
  ASSERT_TRUE(settled());
  EXPECT_EQ(count(BTA_FMTX_INTF_EVT), 0u);  // the request itself reports nothing
  // Waiting for the third event shows that the check repeats by itself after a single request.
  auto e = wait_event(BTA_FMTX_INTF_EVT, 3);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data.status, BTA_FMTX_OK);
  EXPECT_EQ(e->data.intf.rssi, 77);
  ASSERT_TRUE(settled());
  BTA_FmtxGetIntfNotif(0);
  ASSERT_TRUE(settled());
  const size_t n = count(BTA_FMTX_INTF_EVT);
  // Four times the interference period of 300 set in start(): a check still running would add
  // several events, more than the one allowed below.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_LE(count(BTA_FMTX_INTF_EVT), n + 1);  // one may have been under way
  const size_t m = count(BTA_FMTX_INTF_EVT);
  std::this_thread::sleep_for(milliseconds(900));
  // Whatever was under way has ended by now, so over a further three periods not even one event is
  // allowed.
  EXPECT_EQ(count(BTA_FMTX_INTF_EVT), m);
}

TEST_F(Fmtx, RawRdsGoesOutLastPieceFirstWithinOneCommand) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // Outside raw mode the data is refused.
  std::vector<uint8_t> data(600);
  // The values wrap at 256, so data[347] is 91 while data[94] is 94; a piece cut at the wrong
  // offset would not compare equal.
  std::iota(data.begin(), data.end(), 0);
  BTA_FmtxRdsRawData(static_cast<uint16_t>(data.size()), data.data());
  auto refused = wait_event(BTA_FMTX_RDS_CMPL_EVT);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->data.status, BTA_FMTX_FAIL);
  EXPECT_TRUE(tx_->rds_pieces().empty());

  BTA_FmtxRdsInit(BTA_FMTX_RDS_RAW, nullptr);
  auto init = wait_event(BTA_FMTX_RDS_INIT_EVT);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->data.status, BTA_FMTX_OK);  // its interrupt came
  EXPECT_EQ(init->data.rds_mode, BTA_FMTX_RDS_RAW);
  EXPECT_EQ(tx_->written(0xAA), std::vector<uint8_t>{2});
  ASSERT_TRUE(settled());

  BTA_FmtxRdsRawData(static_cast<uint16_t>(data.size()), data.data());
  // The refusal above was the first event of this type, so the transfer's own is the second.
  auto done = wait_event(BTA_FMTX_RDS_CMPL_EVT, 2);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->data.status, BTA_FMTX_OK);
  const auto pieces = tx_->rds_pieces();
  // 253 data bytes fill a command's 255 parameter bytes with the register and flag.
  ASSERT_EQ(pieces.size(), 3u);
  // 600 bytes are cut from the end: 347 to 599 and 94 to 346 with 253 bytes each, then the 94 left
  // over at the front.
  EXPECT_EQ(pieces[0], std::vector<uint8_t>(data.begin() + 347, data.end()));
  EXPECT_EQ(pieces[1], std::vector<uint8_t>(data.begin() + 94, data.begin() + 347));
  EXPECT_EQ(pieces[2], std::vector<uint8_t>(data.begin(), data.begin() + 94));
  // The parameter length of an HCI command is a single byte, so 255 is a hard limit.
  for (const auto& c : rig_.fc().commands(BTA_FMTX_I2C_OPCODE)) EXPECT_LE(c.payload().size(), 255u);
}

TEST_F(Fmtx, RdsUpdatesWriteTheirRegistersOnlyInTextMode) {
  ASSERT_NO_FATAL_FAILURE(enable());
  uint8_t upd[BTA_FMTX_RDS_UPD_LEN] = {};
  BTA_FmtxRdsAutoUpdate(BTA_FMTX_RDST_PI, upd);
  auto refused = wait_event(BTA_FMTX_RDS_UPD_EVT);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->data.status, BTA_FMTX_FAIL);

  tBTA_FMTX_RDS_CFG cfg{};
  std::memcpy(cfg.ps.ps, "HVP FM  ", 8);
  cfg.ps.len = 8;
  cfg.pi = 0x1234;
  cfg.pty = 5;
  BTA_FmtxRdsInit(BTA_FMTX_RDS_PS_RT, &cfg);
  auto init = wait_event(BTA_FMTX_RDS_INIT_EVT);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->data.status, BTA_FMTX_OK);
  EXPECT_EQ(tx_->written16(0xA4), 0x1234);
  // The programme type lies above the two low bits of 0xA6: 5 is stored as 5 << 2.
  EXPECT_EQ(tx_->written(0xA6)[0] >> 2, 5);
  ASSERT_EQ(tx_->rds_pieces().size(), 1u);
  EXPECT_EQ(tx_->rds_pieces()[0], std::vector<uint8_t>(cfg.ps.ps, cfg.ps.ps + 8));
  ASSERT_TRUE(settled());

  struct Case {
    uint8_t type;
    std::vector<uint8_t> value;   // the update's first bytes
    std::vector<uint8_t> regs;    // written, in order
  };
  tBTA_FMTX_RT rt{};
  rt.len = 200;  // lies: at most the 64 bytes of the record go out
  std::memset(rt.rt, 'r', sizeof(rt.rt));
  std::vector<uint8_t> rt_bytes(reinterpret_cast<uint8_t*>(&rt), reinterpret_cast<uint8_t*>(&rt) + sizeof(rt));
  // An alternative frequency comes low byte first: 6A 22 is 0x226A, that is 8810, and 00 10 is
  // 4096, far below the band. That one still ends with OK and the commit write to 0xB1, but sets
  // no frequency.
  const Case cases[] = {
      {BTA_FMTX_RDST_RT, std::vector<uint8_t>(66, 0), {0xB1, 0xB1}},  // length 0: only the commits
      {BTA_FMTX_RDST_RT, rt_bytes, {0xA6, 0xAF, 0x80, 0xB1}},
      {BTA_FMTX_RDST_AF, {0x6A, 0x22}, {0xA6, 0xA8, 0xB1}},            // 88.10 MHz
      {BTA_FMTX_RDST_AF, {0x00, 0x10}, {0xB1}},                        // outside the region
      {BTA_FMTX_RDST_RPTOR, {7}, {0xB0, 0xB1}},
  };
  // Starts at 1 because the update refused before text mode has already logged one event.
  size_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regs.size());
    std::memset(upd, 0, sizeof(upd));
    // The buffer was zeroed first, so the bytes beyond the case's own do not carry over from the
    // previous case.
    std::memcpy(upd, c.value.data(), c.value.size());
    const size_t mark = tx_->writes().size();
    BTA_FmtxRdsAutoUpdate(c.type, upd);
    auto e = wait_event(BTA_FMTX_RDS_UPD_EVT, ++n);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->data.status, BTA_FMTX_OK);
    EXPECT_EQ(e->data.upd_type, c.type);
    ASSERT_TRUE(settled());
    EXPECT_EQ(regs_since(mark), c.regs);
  }
  // The radio text was the last update to send RDS data, so the last piece is its text, cut to 64
  // bytes despite the claimed 200.
  EXPECT_EQ(tx_->rds_pieces().back().size(), 64u);
  EXPECT_EQ(tx_->written(0xA8), std::vector<uint8_t>{1});
}

TEST_F(Fmtx, RequestsWhileBusyAreKeptAnsweredBusyOrRefused) {
  TearDown();
  FakeFmTxOptions o;
  o.irq_delay = milliseconds(400);  // a tune that takes a while
  start(o);
  ASSERT_NO_FATAL_FAILURE(enable());
  // Three requests in a row while the tune waits 400 ms for its interrupt. The tune must still end
  // with OK: the kept disable runs after it and does not cut it short.
  BTA_FmtxSetFreq(8810);
  BTA_FmtxPower(1);   // answered busy with its own event
  BTA_FmtxDisable();  // kept, runs after the tune
  auto busy = wait_event(BTA_FMTX_POWER_EVT);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->data.status, BTA_FMTX_ERR_BUSY);
  auto tune = wait_event(BTA_FMTX_SET_FREQ_EVT);
  ASSERT_TRUE(tune.has_value());
  EXPECT_EQ(tune->data.status, BTA_FMTX_OK);
  auto off = wait_event(BTA_FMTX_DISABLE_EVT);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(eventually([&] { return state() == BTA_FMTX_IDLE_ST; }, kWait));
}

TEST_F(Fmtx, ConfigurationsChirpAndFailures) {
  TearDown();
  FakeFmTxOptions o;
  o.fail_write = 0x74;
  start(o);
  ASSERT_NO_FATAL_FAILURE(enable());
  struct Case {
    uint8_t type, value;
    tBTA_FMTX_STATUS status;
    uint8_t reported_type;
    uint8_t reg;       // register written last, 0 none
    int reg_value;     // -1: not checked
  };
  // The cases build on each other, as each changes its own bits of 0xA3 and keeps the rest: 0x05
  // becomes 0x25, then 0x27, and the audio path clears bits 2 and 3 and sets 8, giving 0x2B.
  // Reordering them changes the expected values.
  const Case cases[] = {
      {BTA_FMTX_CFG_TP_PREEMP, 0x20, BTA_FMTX_OK, 5, 0xA3, 0x05 | 0x20},
      {BTA_FMTX_CFG_TP_AUD_MODE, 0x02, BTA_FMTX_OK, 1, 0xA3, 0x05 | 0x20 | 0x02},
      {BTA_FMTX_CFG_TP_PWR, 12, BTA_FMTX_OK, 0, 0x72, 12},
      {BTA_FMTX_CFG_TP_AUD_PATH, 2, BTA_FMTX_OK, 6, 0xA3, (0x27 & 0xF3) | 8},
      {BTA_FMTX_CFG_TP_VOL, 3, BTA_FMTX_ERR_VSC, 2, 0, -1},  // the core refuses the write
      {7, 1, BTA_FMTX_FAIL, 0, 0, -1},                         // no such type
      {BTA_FMTX_CFG_TP_REG, 5, BTA_FMTX_FAIL, 3, 0, -1},       // no such region
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const size_t mark = tx_->writes().size();
    BTA_FmtxConfig(c.type, c.value);
    auto e = wait_event(BTA_FMTX_CFG_EVT, ++n);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->data.status, c.status);
    EXPECT_EQ(e->data.cfg_type, c.reported_type);
    ASSERT_TRUE(settled());
    const auto regs = regs_since(mark);
    // A bad type or region must be refused before anything is written. The volume write does go
    // out and fails at the core, so the log may or may not hold it.
    if (c.reg == 0) {
      EXPECT_TRUE(regs.empty() || c.status == BTA_FMTX_ERR_VSC);
    } else {
      ASSERT_FALSE(regs.empty());
      EXPECT_EQ(regs.back(), c.reg);
      EXPECT_EQ(tx_->written(c.reg)[0], c.reg_value);
    }
  }
  // Eight 16-bit values, low byte first, 1 to 8. They go to 0x4F up to 0x5D, two addresses apart,
  // and 0x75 is written last, after all the values are in place.
  const uint8_t tones[16] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
  const size_t mark = tx_->writes().size();
  BTA_FmtxAudioChirp(1, tones);
  auto e = wait_event(BTA_FMTX_CHIRP_EVT);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data.status, BTA_FMTX_OK);
  const std::vector<uint8_t> expect{0x4F, 0x51, 0x53, 0x55, 0x57, 0x59, 0x5B, 0x5D, 0x75};
  EXPECT_EQ(regs_since(mark), expect);
  EXPECT_EQ(tx_->written16(0x5D), 8);
  // The first argument, 1, goes out with bit 2 added, so 5 is written.
  EXPECT_EQ(tx_->written(0x75), std::vector<uint8_t>{1 | 4});
}

// The tune's registers are written but no interrupt follows, so only the module's own timeout can
// end the wait. It must come within kWait and leave the module ready for further requests.
TEST_F(Fmtx, ATuneWithoutItsInterruptEndsTimedOut) {
  TearDown();
  FakeFmTxOptions o;
  o.no_tune_irq = true;
  start(o);
  ASSERT_NO_FATAL_FAILURE(enable());
  BTA_FmtxSetFreq(8810);
  auto e = wait_event(BTA_FMTX_SET_FREQ_EVT);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data.status, BTA_FMTX_ERR_TOUT);
  EXPECT_EQ(e->data.freq, 8810);  // read back all the same
  ASSERT_TRUE(settled());
}

}  // namespace
