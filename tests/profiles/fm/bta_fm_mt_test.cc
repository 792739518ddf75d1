// The FM receiver module in the real protocol task on a pty to the scripted
// fake controller with its fake FM core: requests go in through the API, the
// register commands come out as 0xFC15 bytes, interrupts come back as vendor
// events, results reach the callback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "profiles/fm/bta_fm_int.h"
#include "tests/support/fake_fm.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sync_log.h"

namespace {

using hvp::test::eventually;
using hvp::test::FakeFmCore;
using hvp::test::FakeFmOptions;
using hvp::test::FmHostile;
using hvp::test::FmStation;
using hvp::test::milliseconds;
using hvp::test::VendorRig;

// One callback as it was delivered. The data is held by value, so a test can read it long after
// the callback has returned.
struct Ev {
  uint8_t event;
  tBTA_FM data;
};
hvp::test::SyncLog<Ev> g_ev;
// Dereferences p for whatever event arrives, so the module has to pass a data record with each
// one. The record is copied into the log here, and the tests only ever look at the log.
void fm_cb(uint8_t event, tBTA_FM* p) { g_ev.add({event, *p}); }

// The ceiling for one wait, not a delay the tests count on. Results are polled for, so a passing
// test does not normally spend this time.
constexpr milliseconds kWait{30000};

}  // namespace

// The RDS call-out: what the module hands the decoder.
hvp::test::SyncLog<std::vector<uint8_t>> g_rds;
// Stands outside the unnamed namespace because the module calls it by its external name; inside,
// it would be a different function and the module's reference would stay unresolved. The bytes are
// copied, so the log does not depend on the module's buffer after the call.
void bta_fm_co_rds_data(const uint8_t* p_data, uint16_t len) { g_rds.add(std::vector<uint8_t>(p_data, p_data + len)); }

namespace {

// Four stations of the band; 95.0 is too weak for the default threshold.
FakeFmOptions Band() {
  FakeFmOptions o;
  // The first numbers are frequency in 10 kHz units, RSSI as a magnitude (smaller is stronger) and
  // SNR, followed by the stereo flag and the RDS blocks. With a threshold of 60 the stations at
  // 40, 50 and 30 pass and the one at 90 does not. 90.30 has 80 blocks of 3 bytes, 240 bytes in
  // all, so that an RDS read can be filled without meeting an end mark.
  o.stations = {{8810, 40, 20, true, {{0x12, 0x34, 0x01}, {0x05, 0x40, 0x02}}},
                {9030, 50, 12, false, std::vector<std::array<uint8_t, 3>>(80, {0x01, 0x02, 0x03})},
                {9500, 90, 3, false, {}},
                {10170, 30, 25, true, {}}};
  return o;
}

// Gives each test a new rig and FM core. The event logs and the module's control block are globals
// that outlive a test, so SetUp resets them. Tests that need another band or controller override
// options() and keep the rest.
class Fm : public ::testing::Test {
 protected:
  // options() is virtual and is called here, not in a constructor, so that a derived fixture's
  // override takes effect. The core is attached before the rig starts, and the module's globals
  // are cleared through in_btu once it runs, in the protocol task that owns them.
  void SetUp() override {
    g_ev.clear();
    g_rds.clear();
    fm_ = std::make_shared<FakeFmCore>(options());
    rig_.vendor().attach_fm(fm_);
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    ASSERT_TRUE(rig_.in_btu([] {
      bta_fm_stats = {};
      std::memset(&bta_fm_cb, 0, sizeof(bta_fm_cb));
      bta_fm_af_margin = {};
    }));
  }
  void TearDown() override { rig_.stop(); }
  virtual FakeFmOptions options() { return Band(); }

  // Waits for the nth callback event `event` (1-based) and returns it.
  std::optional<Ev> wait_event(uint8_t event, size_t nth = 1) {
    // Each poll searches the whole log from its beginning, so an event that came before the call
    // counts too, and nth is a position since the log was cleared. To wait for the answer to a new
    // request, take count() before making the request and pass that plus one. The result is empty
    // when the time runs out.
    std::optional<Ev> got;
    eventually(
        [&] {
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
  // Brings the module to ACTIVE with an empty queue. An ASSERT only leaves the function it stands
  // in, so callers wrap this in ASSERT_NO_FATAL_FAILURE; without that a test would run on with a
  // receiver that never came up.
  void enable(uint8_t mask = 0) {
    BTA_FmEnable(mask, fm_cb, 1);
    auto e = wait_event(BTA_FM_ENABLE_EVT);
    ASSERT_TRUE(e.has_value()) << rig_.fc().describe();
    ASSERT_EQ(e->data.status, BTA_FM_OK);
    ASSERT_TRUE(settled());
  }
  // The module is ACTIVE with nothing queued.
  bool settled() {
    // State and queue count are read in one job of the protocol task, so they belong to the same
    // moment. Both start at 0xFF, which cannot pass for ACTIVE or for an empty queue if the job
    // does not run. The count includes the command that is out, so zero also means that no
    // completion is awaited.
    return eventually([this] {
      uint8_t st = 0xFF, cnt = 0xFF;
      rig_.in_btu([&] {
        st = bta_fm_cb.state;
        cnt = bta_fm_cb.vcmd_cnt;
      });
      return st == BTA_FM_ACTIVE_ST && cnt == 0;
    }, kWait);
  }
  uint8_t state() {
    uint8_t st = 0xFF;
    rig_.in_btu([&] { st = bta_fm_cb.state; });
    return st;
  }
  // Parameters of every 0xFC15 command sent so far.
  std::vector<std::vector<uint8_t>> fm_cmds() {
    // Each entry begins with the register and the read/write byte, so tests can tell reads of a
    // register from writes to it. Reads do not show up in the core's writes().
    std::vector<std::vector<uint8_t>> v;
    for (const auto& p : rig_.fc().commands(BTA_FM_I2C_OPCODE)) v.push_back(hvp::test::bytes_of(p.payload()));
    return v;
  }

  VendorRig rig_;
  std::shared_ptr<FakeFmCore> fm_;
};

TEST_F(Fm, EnableWritesTheSetUpAndReportsOk) {
  ASSERT_NO_FATAL_FAILURE(enable(BTA_FM_RDS_BIT));
  const auto w = fm_->writes();
  std::vector<uint8_t> regs;
  for (const auto& [reg, data] : w) regs.push_back(reg);
  // Power with RDS, RDS type, boundary {0,0}, band, audio control.
  const std::vector<uint8_t> expect{0x00, 0x02, 0xFB, 0x01, 0x05};
  // The whole list is compared, so an extra, missing or reordered register write during the set-up
  // fails here, not only a wrong value.
  EXPECT_EQ(regs, expect);
  EXPECT_EQ(fm_->written(0x00), std::vector<uint8_t>{3});
  EXPECT_EQ(fm_->written(0xFB), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(fm_->written16(0x05), 0x4D);  // region 0: de-emphasis | 0x0D
  // Every command is one register command: [register, rw, data...].
  for (const auto& c : fm_cmds()) ASSERT_GE(c.size(), 3u);
}

// Uses no fixture, because Fm attaches an FM core. It therefore clears the event log and the
// control block itself, and stops the rig at the end. An error status on the first register
// command has to end the enable with an event, not leave the caller waiting.
TEST(FmNoCore, EnableAgainstAControllerWithoutAnFmCoreFails) {
  g_ev.clear();
  VendorRig rig;  // vendor commands answered as unknown (0x01)
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.in_btu([] { std::memset(&bta_fm_cb, 0, sizeof(bta_fm_cb)); }));
  BTA_FmEnable(0, fm_cb, 1);
  auto ev = g_ev.wait_first([](const Ev& e) { return e.event == BTA_FM_ENABLE_EVT; }, kWait);
  ASSERT_TRUE(ev.has_value()) << rig.fc().describe();
  EXPECT_EQ(ev->data.status, BTA_FM_ERR_CMD);
  rig.stop();
}

// Register 0x0A holds (frequency - 6400) * 10: 8750 gives 2350 * 10 = 23500, and region 3's low
// edge 6580 gives 1800. Anything under 6400 would come out negative, which an unsigned 16-bit
// register cannot hold, so 6399 and 100 must be refused before the conversion.
TEST_F(Fm, TuneChecksTheBandOfTheRegion) {
  ASSERT_NO_FATAL_FAILURE(enable());
  struct Case {
    const char* name;
    uint8_t region;
    uint16_t freq;
    uint8_t status;
    uint16_t reg;  // written to register 0x0A when accepted
  } cases[] = {
      {"87.50 lowest", 0, 8750, BTA_FM_OK, 23500},
      {"87.49 below", 0, 8749, BTA_FM_ERR_FREQ, 0},
      {"108.00 highest", 0, 10800, BTA_FM_OK, 44000},
      {"108.01 above", 0, 10801, BTA_FM_ERR_FREQ, 0},
      {"below 64.00", 0, 6399, BTA_FM_ERR_FREQ, 0},
      {"region 3 low edge 65.80", 3, 6580, BTA_FM_OK, 1800},
      {"region 3 below its edge", 3, 6570, BTA_FM_ERR_FREQ, 0},
      {"region 3 below 64.00", 3, 100, BTA_FM_ERR_FREQ, 0},
      {"region 3 high edge", 3, 10800, BTA_FM_OK, 44000},
      {"region 2 above 90.00", 2, 9010, BTA_FM_ERR_FREQ, 0},
  };
  // Follows the region the module is in, starting from the 0 that enable() leaves. A region is
  // sent only when a row differs from the one before, so rows of the same region are best kept
  // together.
  uint8_t region = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.region != region) {
      const size_t n = count(BTA_FM_SET_REGION_EVT);
      BTA_FmSetRegion(c.region);
      auto e = wait_event(BTA_FM_SET_REGION_EVT, n + 1);
      ASSERT_TRUE(e.has_value());
      ASSERT_EQ(e->data.value.value, c.region);
      region = c.region;
      ASSERT_TRUE(settled());
    }
    const size_t n = count(BTA_FM_TUNE_EVT);
    // Taken before the request, so that a refused tune can be shown to have written nothing at
    // all, including mask or mute registers.
    const size_t writes = fm_->writes().size();
    BTA_FmTuneFreq(c.freq);
    auto e = wait_event(BTA_FM_TUNE_EVT, n + 1);
    ASSERT_TRUE(e.has_value()) << rig_.fc().describe();
    EXPECT_EQ(e->data.chnl_info.status, c.status);
    // The event may arrive while register commands are still queued. Without this wait the next
    // row's request could be held or answered busy, and late writes would spoil its write count.
    ASSERT_TRUE(settled());
    if (c.status == BTA_FM_OK) {
      EXPECT_EQ(fm_->written16(0x0A), c.reg);
      EXPECT_EQ(e->data.chnl_info.freq, c.freq);
      EXPECT_EQ(fm_->freq(), c.reg);
    } else {
      EXPECT_EQ(fm_->writes().size(), writes) << "a refused tune touches no register";
    }
  }
}

TEST_F(Fm, RegionThreeWritesItsBandLimitsAndNoBandRegister) {
  ASSERT_NO_FATAL_FAILURE(enable());
  const size_t before = fm_->writes().size();
  BTA_FmSetRegion(3);
  ASSERT_TRUE(wait_event(BTA_FM_SET_REGION_EVT).has_value());
  ASSERT_TRUE(settled());
  const auto w = fm_->writes();
  // Exactly one more write than before: the limits go out, and the band register, which enable()
  // does write for region 0, is left alone. In the bytes below, 44000 is 0xABE0 and 1800 is
  // 0x0708.
  ASSERT_EQ(w.size(), before + 1);
  EXPECT_EQ(w.back().first, 0xFB);
  // {upper 44000, lower 1800}, least significant byte first.
  EXPECT_EQ(w.back().second, (std::vector<uint8_t>{0xE0, 0xAB, 0x08, 0x07}));
}

TEST_F(Fm, AudioSettingsTable) {
  ASSERT_NO_FATAL_FAILURE(enable());
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers, and each row
    // carries its own request with its arguments.
    void (*call)();
    uint8_t event;
    uint8_t status;
    uint8_t value;    // the byte after the status (volume: the word)
    uint16_t volume;
  } cases[] = {
      {"path 4 routes to PCM and reports 6", [] { BTA_FmConfigAudioPath(4); }, BTA_FM_AUD_PATH_EVT, 0, 6, 0},
      {"volume 256", [] { BTA_FmVolumeControl(256); }, BTA_FM_VOLUME_EVT, 0, 0, 256},
      {"volume 257", [] { BTA_FmVolumeControl(257); }, BTA_FM_VOLUME_EVT, BTA_FM_ERR_PARAM, 0, 0},
      {"mute", [] { BTA_FmMute(1); }, BTA_FM_MUTE_AUD_EVT, 0, 1, 0},
      {"mode 1", [] { BTA_FmSetAudioMode(1); }, BTA_FM_AUD_MODE_EVT, 0, 1, 0},
      {"de-emphasis off", [] { BTA_FmConfigDeemphasis(0); }, BTA_FM_SET_DEEMPH_EVT, 0, 0, 0},
      {"region 5", [] { BTA_FmSetRegion(5); }, BTA_FM_SET_REGION_EVT, BTA_FM_ERR_PARAM, 0, 0},
      {"RDS mode without RDS", [] { BTA_FmSetRDSMode(1, 0, nullptr); }, BTA_FM_RDS_MODE_EVT, BTA_FM_ERR_NO_RDS, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = count(c.event);
    c.call();
    auto e = wait_event(c.event, n + 1);
    ASSERT_TRUE(e.has_value()) << rig_.fc().describe();
    // The status is the first byte of the record for each of these events, so it can be read
    // through data.status whichever layout applies. What follows differs: the volume event has a
    // 16-bit word, the others a single byte, hence the branch below.
    EXPECT_EQ(e->data.status, c.status);
    if (c.event == BTA_FM_VOLUME_EVT) {
      if (c.status == 0) {
        EXPECT_EQ(e->data.volume.volume, c.volume);
      }
    } else {
      EXPECT_EQ(e->data.value.value, c.value);
    }
    ASSERT_TRUE(settled());
  }
  EXPECT_EQ(fm_->written(0x4D).at(0) & 0x80, 0x80);
  // Also shows that the refused 257 reached no register: the last value written is still the 256
  // from the row before it.
  EXPECT_EQ(fm_->written16(0xF8), 256);
  EXPECT_EQ(fm_->written(0x01), std::vector<uint8_t>{0x0C});
}

// The negative values go out as two's complement bytes: -56 becomes 0xC8, -85 becomes 0xAB and -81
// becomes 0xAF. The fifth value, 255, is not sent as it stands: the byte goes out as 0 and bit 0
// of register 0x05 is cleared. The order of the initialisers is the order of the bytes on the
// wire.
TEST_F(Fm, BlendMuteSendsItsEightBytesAndStartMute255DisablesSoftMute) {
  ASSERT_NO_FATAL_FAILURE(enable());
  const tBTA_FM_BLEND_MUTE rec{50, 35, -56, -85, 255, 30, 9, -81};
  ASSERT_EQ(BTA_FmConfigBlendSoftMuteParams(&rec), 1);
  auto e = wait_event(BTA_FM_CFG_BLEND_MUTE_EVT);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data.status, BTA_FM_OK);
  EXPECT_EQ(fm_->written(0xF9), (std::vector<uint8_t>{50, 35, 0xC8, 0xAB, 0, 30, 9, 0xAF}));
  EXPECT_EQ(fm_->written16(0x05) & 0x01, 0);
}

// RSSI is a magnitude, so a larger threshold is the looser rule: 95.00 at 90 is passed over with
// 60 and taken with 100, while 90.30 at 50 is passed over with 45. A seek that runs into the edge
// fails there and stays at 10800; one that starts on the edge wraps and goes on from the other
// end.
TEST_F(Fm, SeekFindsTheNextStationThatPassesTheRssiRule) {
  ASSERT_NO_FATAL_FAILURE(enable());
  struct Case {
    const char* name;
    uint16_t from;
    uint8_t mode;
    uint8_t thresh;
    uint16_t found;  // 0: none
    uint8_t status;
    uint16_t end;
  } cases[] = {
      {"up from 87.50", 8750, BTA_FM_SCAN_UP, 60, 8810, 0, 8810},
      {"up skips the weak 95.00", 9100, BTA_FM_SCAN_UP, 60, 10170, 0, 10170},
      {"up takes 95.00 with a looser rule", 9100, BTA_FM_SCAN_UP, 100, 9500, 0, 9500},
      {"down from 100.00", 10000, BTA_FM_SCAN_DOWN, 60, 9030, 0, 9030},
      {"down, the stricter rule passes 90.30 by", 10000, BTA_FM_SCAN_DOWN, 45, 8810, 0, 8810},
      {"up past the last station fails at the edge", 10200, BTA_FM_SCAN_UP, 60, 0, BTA_FM_SCAN_FAIL, 10800},
      {"up from the high edge wraps to the low edge", 10800, BTA_FM_SCAN_UP, 60, 8810, 0, 8810},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nt = count(BTA_FM_TUNE_EVT);
    BTA_FmTuneFreq(c.from);
    ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, nt + 1).has_value());
    ASSERT_TRUE(settled());
    const size_t ns = count(BTA_FM_SEARCH_EVT), nc = count(BTA_FM_SEARCH_CMPL_EVT);
    BTA_FmSearchFreq(c.mode, c.thresh, nullptr);
    auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT, nc + 1);
    ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
    EXPECT_EQ(done->data.chnl_info.status, c.status);
    EXPECT_EQ(done->data.chnl_info.freq, c.end);
    if (c.found != 0) {
      // An ASSERT, since the next line dereferences the optional without a test of its own. The
      // completion has already arrived, so the number of station events is final by now.
      ASSERT_EQ(count(BTA_FM_SEARCH_EVT), ns + 1);
      EXPECT_EQ(wait_event(BTA_FM_SEARCH_EVT, ns + 1)->data.scan_data.freq, c.found);
    } else {
      EXPECT_EQ(count(BTA_FM_SEARCH_EVT), ns);
    }
    // Bit 7 carries the direction and the low seven bits the threshold, so a seek with the
    // direction bit set and a threshold of 60 writes 0x80 | 0x3C = 0xBC. The thresholds in the
    // table stay below 128 and cannot spill into the direction bit.
    EXPECT_EQ(fm_->written(0x07).at(0), (c.mode & 0x80) | c.thresh) << "direction and threshold";
    ASSERT_TRUE(settled());
  }
}

// 95.00, at RSSI 90, fails the threshold of 60 and must be missing from the list. Both regions
// have to give the same stations, which also shows that nothing from the first scan leaks into the
// second.
TEST_F(Fm, PresetScanReportsTheStationsOfTheBand) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // Its last step runs past the band's edge and fails; a scan still ends with 0.
  for (uint8_t region : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(region));
    if (region != 0) {
      BTA_FmSetRegion(region);
      ASSERT_TRUE(wait_event(BTA_FM_SET_REGION_EVT).has_value());
      ASSERT_TRUE(settled());
    }
    // Here ns is the length of the whole log, an index to start reading from, while nc counts one
    // kind of event. The loop below starts at ns and so leaves out the stations of the previous
    // region's scan.
    const size_t ns = g_ev.get().size(), nc = count(BTA_FM_SEARCH_CMPL_EVT);
    BTA_FmSearchFreq(BTA_FM_PRESET_SCAN, 60, nullptr);
    auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT, nc + 1);
    ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
    EXPECT_EQ(done->data.chnl_info.status, BTA_FM_OK);
    std::vector<uint16_t> got;
    const auto all = g_ev.get();
    for (size_t i = ns; i < all.size(); ++i)
      if (all[i].event == BTA_FM_SEARCH_EVT) got.push_back(all[i].data.scan_data.freq);
    EXPECT_EQ(got, (std::vector<uint16_t>{8810, 9030, 10170}));
    ASSERT_TRUE(settled());
  }
}

// The expected 95 differs from 93, the figure the estimate gives when no channel qualifies, so the
// result must come from the sweep. The module's RSSI threshold follows it at a distance of 10: 95
// - 10 = 85.
TEST_F(Fm, NoiseFloorComesFromTheSilentChannels) {
  ASSERT_NO_FATAL_FAILURE(enable());
  BTA_FmEstNoiseFloor(2);
  auto e = wait_event(BTA_FM_NFL_EVT);
  ASSERT_TRUE(e.has_value()) << rig_.fc().describe();
  EXPECT_EQ(e->data.status, BTA_FM_OK);
  EXPECT_EQ(e->data.value.value, 95);
  uint8_t thresh = 0;
  ASSERT_TRUE(rig_.in_btu([&] { thresh = bta_fm_cb.rssi_thresh; }));
  EXPECT_EQ(thresh, 85);
  EXPECT_EQ(fm_->written(0xFC), std::vector<uint8_t>{2});
}

// The estimate from an RSSI sweep: the average of the channels that stand
// more than 3 dB above both neighbours (or end a plateau), 80 and over, near
// the running average.
TEST(FmNoiseFloor, EstimateFromTheSweep) {
  // A sample of 38 is a magnitude of 128 - 38 = 90, and 33 is 95; their mean of 92.5 is cut to 92.
  // With bit 7 set, 78 | 0x80 still counts as 78. In the row that gives 90, the sample 48 is a
  // magnitude of 80, high enough by itself; taking it would give 85. With nothing accepted the
  // result is 93.
  struct Case {
    const char* name;
    std::vector<uint8_t> samples;  // 128 - magnitude; bit 7 is not part of it
    uint8_t nfl;
  } cases[] = {
      {"holes of 90 and 95 give 92", {78, 38, 78, 78, 33, 78}, 92},
      {"bit 7 is dropped", {78 | 0x80, 38, 78, 78, 33 | 0x80, 78}, 92},
      {"a flat sweep gives 93", {78, 78, 78, 78, 78}, 93},
      {"a hole under 80 is not taken", {78, 50, 78}, 93},
      {"a hole more than 10 below the average is not taken", {78, 38, 78, 78, 48, 78}, 90},
      {"no samples", {}, 93},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty vector may hand over a null pointer, so the function must go by the length and read
    // nothing when it is 0.
    EXPECT_EQ(bta_fm_start_nfe(c.samples.data(), static_cast<uint16_t>(c.samples.size())), c.nfl);
  }
}

TEST_F(Fm, SignalUpdatesReportRssiStereoAndSnrPeriodically) {
  ASSERT_NO_FATAL_FAILURE(enable());
  struct Case {
    const char* name;
    uint16_t freq;
    uint8_t rssi, indicator;
    int8_t snr;
  } cases[] = {
      {"stereo station, audio mode 0", 8810, 40, 1 | 4, 20},
      {"mono station", 9030, 50, 2 | 4, 12},
  };
  // Switched on once, ahead of the rows. The updates must carry on across the tunes and change to
  // the new station's figures without being asked for again.
  BTA_FmReadAudioQuality(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nt = count(BTA_FM_TUNE_EVT);
    BTA_FmTuneFreq(c.freq);
    ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, nt + 1).has_value());
    // The next two updates come from the timer, each read from the core.
    const size_t n = count(BTA_FM_AUD_DATA_EVT);
    // Waits for the second update after the tune and checks that one, because the first may rest
    // on a reading begun before the new station was in.
    auto e = wait_event(BTA_FM_AUD_DATA_EVT, n + 2);
    ASSERT_TRUE(e.has_value()) << rig_.fc().describe();
    EXPECT_EQ(e->data.audio_data.status, BTA_FM_OK);
    EXPECT_EQ(e->data.audio_data.rssi, c.rssi);
    EXPECT_EQ(e->data.audio_data.audio_mode, c.indicator);
    EXPECT_EQ(e->data.audio_data.snr, c.snr);
  }
  BTA_FmReadAudioQuality(0);
  ASSERT_TRUE(settled());
  const size_t n = count(BTA_FM_AUD_DATA_EVT);
  // That nothing arrives cannot be polled for, so this is a real wait, and it proves something
  // only while it is longer than the update period. settled() comes first, so that an update still
  // on its way is counted in n and not taken for a new one.
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(count(BTA_FM_AUD_DATA_EVT), n) << "no updates once switched off";
}

// ---- the command queue -------------------------------------------------------

TEST_F(Fm, CommandQueueTable) {
  // The ring holds fifteen commands, including the one that is out. Filling it within a single job
  // of the protocol task matters: no completion can be handled in between, so the count reflects
  // the calls alone. The module is put into BUSY with a pending event by hand, which gives a
  // refused command an operation to fail.
  ASSERT_NO_FATAL_FAILURE(enable());
  struct Case {
    const char* name;
    int cmds;
    bool refused;  // the last one was refused and the operation fails
  } cases[] = {
      {"one", 1, false},
      {"fifteen fit", 15, false},
      {"the sixteenth is refused", 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fm_->writes().size();
    const size_t reports = count(BTA_FM_CFG_BLEND_MUTE_EVT);
    bool last_ok = true;
    uint8_t cnt = 0, in_flight = 0;
    uint32_t overruns = 0;
    ASSERT_TRUE(rig_.in_btu([&] {
      bta_fm_stats = {};
      bta_fm_cb.state = BTA_FM_BUSY_ST;
      bta_fm_cb.pending_evt = BTA_FM_CFG_BLEND_MUTE_EVT;
      bta_fm_cb.status = 0;
      for (int i = 0; i < c.cmds; ++i) last_ok = bta_fm_vnd_cmd_write_1b(0x14, static_cast<uint8_t>(i), 0);
      cnt = bta_fm_cb.vcmd_cnt;
      // The distance from the head to the next command to send, modulo the ring size. Adding 15
      // first keeps it right once the index has wrapped: with head 14 and next 0 it is (0 + 15 -
      // 14) % 15 = 1.
      in_flight = static_cast<uint8_t>((bta_fm_cb.vcmd_next + 15 - bta_fm_cb.vcmd_head) % 15);
      overruns = bta_fm_stats.q_overruns;
    }));
    EXPECT_EQ(last_ok, !c.refused);
    EXPECT_EQ(cnt, c.refused ? 15 : c.cmds);
    EXPECT_EQ(in_flight, 1) << "exactly one command outstanding";
    EXPECT_EQ(overruns, c.refused ? 1u : 0u);
    // The held commands go out one by one, in order.
    const size_t sent = c.refused ? 15 : static_cast<size_t>(c.cmds);
    ASSERT_TRUE(eventually([&] { return fm_->writes().size() >= before + sent; }, kWait));
    // Gives a surplus command time to show up; the exact count after it would otherwise be checked
    // too early to catch one.
    rig_.settle(milliseconds(50));
    const auto w = fm_->writes();
    ASSERT_EQ(w.size(), before + sent);
    // Each command carries its own index as data, so this checks the order as well as the number.
    // In the refused case the values run from 0 to 14 and the sixteenth, 15, never appears.
    for (size_t i = 0; i < sent; ++i) EXPECT_EQ(w[before + i].second, std::vector<uint8_t>{static_cast<uint8_t>(i)});
    if (c.refused) {
      auto e = wait_event(BTA_FM_CFG_BLEND_MUTE_EVT, reports + 1);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->data.status, BTA_FM_ERR_CMD);
      EXPECT_TRUE(settled());
    } else {
      EXPECT_EQ(count(BTA_FM_CFG_BLEND_MUTE_EVT), reports);
      // Here nothing failed and nothing ended the operation set up above, so the module would stay
      // in BUSY. It is put back by hand; after a refusal the module returns to ACTIVE by itself.
      ASSERT_TRUE(rig_.in_btu([] {
        bta_fm_cb.state = BTA_FM_ACTIVE_ST;
        bta_fm_cb.pending_evt = 0xFF;
      }));
    }
  }
}

TEST_F(Fm, CompletionsThatDoNotMatchTheOutstandingCommand) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // The controller no longer answers register commands, so the only completions the module sees
  // are the ones injected below.
  rig_.vendor().set_silent(BTA_FM_I2C_OPCODE);
  struct Case {
    const char* name;
    bool dropped;              // the module forgot its queue while the read of 0x0A was out
    std::vector<uint8_t> cmpl; // completion parameters injected
    bool reported;             // the operation ends with status 9
    uint32_t strays;
  } cases[] = {
      {"another register", false, {0x00, 0x0F, 0x01, 0x50}, true, 0},
      {"nothing outstanding", true, {0x00, 0x0A, 0x01, 0x10, 0x60}, false, 1},
      {"too short to name its register", false, {0x00}, true, 0},
      {"a read shorter than its register", false, {0x00, 0x0A, 0x01, 0x10}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = count(BTA_FM_TUNE_EVT);
    // Builds a tune that waits for a two-byte read of register 0x0A. A completion that does not
    // fit this command must end the tune with an error; it must be neither taken as the frequency
    // nor left to block the queue.
    ASSERT_TRUE(rig_.in_btu([&] {
      bta_fm_stats = {};
      bta_fm_cb.state = BTA_FM_BUSY_ST;
      bta_fm_cb.pending_evt = BTA_FM_TUNE_EVT;
      bta_fm_cb.status = 0;
      bta_fm_vnd_cmd_read(0x0A, 0x80, 2);
    }));
    const size_t sent = fm_cmds().size();
    ASSERT_TRUE(eventually([&] { return rig_.fc().commands(BTA_FM_I2C_OPCODE).size() >= sent; }, kWait));
    if (c.dropped) {
      // With all the indices and the count at 0 the module has no command to match the answer to.
      // A perfectly formed completion for 0x0A must then only be counted as a stray and must not
      // end the tune.
      ASSERT_TRUE(rig_.in_btu([] { bta_fm_cb.vcmd_in = bta_fm_cb.vcmd_head = bta_fm_cb.vcmd_next = bta_fm_cb.vcmd_cnt = 0; }));
    }
    // The start of a Command Complete event: one command packet allowed, then opcode 0xFC15 with
    // its low byte first. The row adds the status, the register, the read mark and the data; its
    // last case carries one data byte where two were asked for.
    std::vector<uint8_t> ev{0x01, 0x15, 0xFC};
    ev.insert(ev.end(), c.cmpl.begin(), c.cmpl.end());
    rig_.fc().inject({hvp::test::event(0x0E, ev)});
    if (c.reported) {
      auto e = wait_event(BTA_FM_TUNE_EVT, n + 1);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->data.chnl_info.status, BTA_FM_ERR_CMD);
      EXPECT_TRUE(settled());
    } else {
      EXPECT_TRUE(eventually([&] {
        uint32_t s = 0;
        rig_.in_btu([&] { s = bta_fm_stats.stray_cmpl; });
        return s == c.strays;
      }, kWait));
      EXPECT_EQ(count(BTA_FM_TUNE_EVT), n);
      ASSERT_TRUE(rig_.in_btu([] {
        bta_fm_cb.state = BTA_FM_ACTIVE_ST;
        bta_fm_cb.pending_evt = 0xFF;
      }));
    }
  }
}

// ---- requests while busy -------------------------------------------------------

TEST_F(Fm, ARequestWhileOneIsHeldIsAnsweredBusy) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // The three requests follow each other without a wait, so the first tune is still running when
  // the others arrive. The busy answer comes at once and is logged first, with the frequency that
  // was refused; the held tune runs after the first has finished, which leaves the tuner on 95.00.
  BTA_FmTuneFreq(9030);
  BTA_FmTuneFreq(9500);   // held
  BTA_FmTuneFreq(10170);  // one is held already: busy
  ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, 3).has_value());
  ASSERT_TRUE(settled());
  std::vector<std::pair<uint8_t, uint16_t>> got;
  for (const Ev& e : g_ev.get())
    if (e.event == BTA_FM_TUNE_EVT) got.emplace_back(e.data.chnl_info.status, e.data.chnl_info.freq);
  const std::vector<std::pair<uint8_t, uint16_t>> expect{{BTA_FM_BUSY, 10170}, {0, 9030}, {0, 9500}};
  EXPECT_EQ(got, expect);
  EXPECT_EQ(fm_->freq(), FakeFmCore::to_reg(9500));
}

TEST_F(Fm, ALaterMuteDuringASearchReplacesTheHeldOneAndTheSearchLeavesTheAudioMuted) {
  ASSERT_NO_FATAL_FAILURE(enable());
  BTA_FmSearchFreq(BTA_FM_FULL_SCAN, 60, nullptr);
  // enable() does not write register 0x09, so any value there means the search has begun. The
  // mutes must arrive after that, as they would otherwise be carried out straight away.
  ASSERT_TRUE(eventually([&] { return !fm_->written(0x09).empty(); }, kWait));
  BTA_FmMute(0);
  BTA_FmMute(1);
  auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT);
  ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
  auto mute = wait_event(BTA_FM_MUTE_AUD_EVT);
  ASSERT_TRUE(mute.has_value());
  EXPECT_EQ(mute->data.value.value, 1);
  ASSERT_TRUE(settled());
  EXPECT_EQ(count(BTA_FM_MUTE_AUD_EVT), 1u);
  // The search muted for itself and never unmuted: every write of 0x05 after its start keeps the mute bit.
  const auto w = fm_->writes();
  bool searching = false;
  for (const auto& [reg, data] : w) {
    // Latches at the write that starts the search. The writes of 0x05 before it, such as the one
    // from enable(), have the audio on and must not be judged.
    if (reg == 0x09 && data.at(0) == 2) searching = true;
    if (searching && reg == 0x05) {
      EXPECT_EQ(data.at(0) & 0x02, 0x02);
    }
  }
}

TEST_F(Fm, ADisableDuringASearchAbortsItThenRuns) {
  ASSERT_NO_FATAL_FAILURE(enable());
  BTA_FmSearchFreq(BTA_FM_FULL_SCAN, 60, nullptr);
  // Waits until the search is really running in the core. A disable sent earlier could be served
  // without any search to abort, and the abort status would not be seen. The empty check has to
  // come first, because [0] on an empty vector is undefined.
  ASSERT_TRUE(eventually([&] { return !fm_->written(0x09).empty() && fm_->written(0x09)[0] == 2; }, kWait));
  BTA_FmDisable();
  auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT);
  ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
  EXPECT_EQ(done->data.chnl_info.status, BTA_FM_SCAN_ABORT);
  auto off = wait_event(BTA_FM_DISABLE_EVT);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(eventually([&] { return state() == BTA_FM_IDLE_ST; }, kWait));
  EXPECT_EQ(fm_->written(0x00), std::vector<uint8_t>{0});
}

TEST_F(Fm, EnableWhileEnabledIsAnsweredBusy) {
  ASSERT_NO_FATAL_FAILURE(enable());
  BTA_FmEnable(0, fm_cb, 1);
  auto e = wait_event(BTA_FM_ENABLE_EVT, 2);
  ASSERT_TRUE(e.has_value());
  // A refused enable answers in the channel layout, with the status and a frequency, unlike a
  // successful one, of which only the status is read.
  EXPECT_EQ(e->data.chnl_info.status, BTA_FM_BUSY);
  EXPECT_EQ(e->data.chnl_info.freq, 8750);
}

TEST_F(Fm, RdsReadPassesOnlyTheBlocksBeforeTheEndMark) {
  ASSERT_NO_FATAL_FAILURE(enable(BTA_FM_RDS_BIT));
  struct Case {
    const char* name;
    uint16_t freq;
    std::vector<uint8_t> blocks;
  } cases[] = {
      {"two blocks, then end marks", 8810, {0x12, 0x34, 0x01, 0x05, 0x40, 0x02}},
      {"a full buffer without an end mark", 9030, [] {
         std::vector<uint8_t> v;
         for (int i = 0; i < 80; ++i) v.insert(v.end(), {0x01, 0x02, 0x03});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nt = count(BTA_FM_TUNE_EVT);
    BTA_FmTuneFreq(c.freq);
    ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, nt + 1).has_value());
    ASSERT_TRUE(settled());
    // Cleared only after the tune has settled, so that the single call-out expected below can come
    // from this read alone.
    g_rds.clear();
    const size_t n = count(BTA_FM_RDS_UPD_EVT);
    BTA_FmReadRDS();
    auto e = wait_event(BTA_FM_RDS_UPD_EVT, n + 1);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->data.status, BTA_FM_OK);
    auto got = g_rds.get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.blocks);
    ASSERT_TRUE(settled());
  }
}

TEST_F(Fm, AFailedRegisterWriteEndsTheSearchExceptTheSearchMethod) {
  ASSERT_NO_FATAL_FAILURE(enable());
  struct Case {
    const char* name;
    uint8_t reg;
    uint8_t status;
    uint16_t found;
  } cases[] = {
      {"search method refused: the queue runs on", 0xFC, BTA_FM_OK, 8810},
      {"search control refused: status 9", 0x07, BTA_FM_ERR_CMD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nt = count(BTA_FM_TUNE_EVT);
    BTA_FmTuneFreq(8750);
    ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, nt + 1).has_value());
    ASSERT_TRUE(settled());
    // Set after the tune, so the refused write can only hit the search. A refusal of 0xFC is
    // tolerated and the seek still finds 88.10; a refusal of 0x07 ends the search, since without
    // direction and threshold its result would mean nothing.
    FmHostile h;
    h.fail_write = c.reg;
    fm_->set_hostile(h);
    const size_t ns = count(BTA_FM_SEARCH_EVT), nc = count(BTA_FM_SEARCH_CMPL_EVT);
    BTA_FmSearchFreq(BTA_FM_SCAN_UP, 60, nullptr);
    auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT, nc + 1);
    ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
    EXPECT_EQ(done->data.chnl_info.status, c.status);
    EXPECT_EQ(count(BTA_FM_SEARCH_EVT), ns + (c.found != 0 ? 1 : 0));
    if (c.found != 0) {
      EXPECT_EQ(done->data.chnl_info.freq, c.found);
    }
    fm_->set_hostile({});
    ASSERT_TRUE(settled());
  }
}

TEST_F(Fm, StationListsAndNoiseSamplesAreCheckedBeforeUse) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // Scans read 5-byte records (the search method reads back 3).
  auto records = [](int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) {
      // Register units, 100 per 100 kHz: the first record is 87.60 MHz, and the 49th is 23600 +
      // 4800 = 28400, or 92.40 MHz. All of them lie inside the band, so none can be dropped for
      // its frequency.
      const uint16_t r = static_cast<uint16_t>(23600 + 100 * i);
      v.insert(v.end(), {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), 0x50, 0x00, 0x10});
    }
    return v;
  };
  struct Case {
    const char* name;
    bool scan;  // a preset scan; otherwise a noise-floor sweep
    std::vector<uint8_t> list;
    size_t stations;
    uint8_t nfloor;
  } cases[] = {
      {"49 records (more than asked for) report 48 stations", true, records(49), 48, 0},
      {"a first record of zeros reports none", true, [&] {
         // Only the first record is blanked and four good ones follow it. Reporting none shows
         // that a zero record ends the list and is not just skipped.
         auto v = records(5);
         std::fill(v.begin(), v.begin() + 5, 0);
         return v;
       }(), 0, 0},
      {"a record cut short is not read", true, [&] {
         auto v = records(2);
         // Two records take 10 bytes; cut to 8 they leave one whole record and three bytes of the
         // next, which must not be completed from whatever lies behind them.
         v.resize(8);
         return v;
       }(), 1, 0},
      {"49 samples leave the noise floor", false, [] {
         // Samples alternate between magnitudes 40 and 95, followed by zeros that mark where the
         // sweep ends. 49 samples are one short of what the module accepts, so the floor stays at
         // 93 although the holes at 95 are plain to see; the next row has 50 and gives 95.
         std::vector<uint8_t> v(49, 128 - 40);
         for (size_t i = 1; i < v.size(); i += 2) v[i] = 128 - 95;
         v.resize(200, 0);
         return v;
       }(), 0, 93},
      {"50 samples set it", false, [] {
         std::vector<uint8_t> v(50, 128 - 40);
         for (size_t i = 1; i < v.size(); i += 2) v[i] = 128 - 95;
         v.resize(200, 0);
         return v;
       }(), 0, 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to a known value before each row, so that a sweep which is ignored shows as 93 and one
    // which is used shows as 95.
    ASSERT_TRUE(rig_.in_btu([] { bta_fm_cb.nfloor = 93; }));
    FmHostile h;
    h.list = c.list;
    fm_->set_hostile(h);
    if (c.scan) {
      const size_t ns = count(BTA_FM_SEARCH_EVT), nc = count(BTA_FM_SEARCH_CMPL_EVT);
      BTA_FmSearchFreq(BTA_FM_PRESET_SCAN, 60, nullptr);
      ASSERT_TRUE(wait_event(BTA_FM_SEARCH_CMPL_EVT, nc + 1).has_value()) << rig_.fc().describe();
      // Each step reads the same list until the scan passes the band's edge.
      const size_t got = count(BTA_FM_SEARCH_EVT) - ns;
      ASSERT_GE(got, c.stations);
      if (c.stations == 0) {
        EXPECT_EQ(got, 0u);
      } else {
        // The number of steps is not fixed, so only a whole multiple can be asked for. It still
        // catches a 49th record: 49 % 48 is 1, and two such steps give 98 % 48 = 2.
        EXPECT_EQ(got % c.stations, 0u) << got;
      }
    } else {
      const size_t n = count(BTA_FM_NFL_EVT);
      BTA_FmEstNoiseFloor(2);
      auto e = wait_event(BTA_FM_NFL_EVT, n + 1);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->data.value.value, c.nfloor);
    }
    fm_->set_hostile({});
    ASSERT_TRUE(settled());
  }
}

TEST_F(Fm, AnAbortDuringASeekReportsStatus3AndNoStation) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // Keeps the seek running long enough for the abort to meet it; with a quick core the seek could
  // finish first and report a station.
  fm_->set_search_delay(milliseconds(3000));
  BTA_FmSearchFreq(BTA_FM_SCAN_UP, 60, nullptr);
  ASSERT_TRUE(eventually([&] { return !fm_->written(0x09).empty() && fm_->written(0x09)[0] == 2; }, kWait));
  BTA_FmSearchAbort();
  auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT);
  ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
  EXPECT_EQ(done->data.chnl_info.status, BTA_FM_SCAN_ABORT);
  EXPECT_EQ(count(BTA_FM_SEARCH_EVT), 0u);
  EXPECT_EQ(fm_->written(0x09), std::vector<uint8_t>{0});
  ASSERT_TRUE(settled());
}

TEST_F(Fm, DirectSettersCheckTheirValues) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // 31 is the highest SNR accepted and 32 the first refused. Criterion 3 does not exist, and a
  // null value is refused before it is read. These setters return their status directly, without a
  // callback event.
  const uint8_t snr32 = 32, snr31 = 31, cos = 5;
  EXPECT_EQ(BTA_FmSetSchCriteria(1, &snr32), BTA_FM_ERR_PARAM);
  EXPECT_EQ(BTA_FmSetSchCriteria(3, &cos), BTA_FM_ERR_PARAM);
  EXPECT_EQ(BTA_FmSetSchCriteria(1, nullptr), BTA_FM_ERR_PARAM);
  EXPECT_EQ(BTA_FmSetSignalNotifSetting(0), BTA_FM_ERR_PARAM);
  EXPECT_EQ(BTA_FmSetSchCriteria(1, &snr31), BTA_FM_OK);
  EXPECT_EQ(BTA_FmSetSchCriteria(2, &cos), BTA_FM_OK);
  // The values land in the protocol task and the next search writes them.
  BTA_FmSearchFreq(BTA_FM_SCAN_UP, 60, nullptr);
  ASSERT_TRUE(wait_event(BTA_FM_SEARCH_CMPL_EVT).has_value());
  EXPECT_EQ(fm_->written(0x08), std::vector<uint8_t>{31});
  EXPECT_EQ(fm_->written(0xDE), std::vector<uint8_t>{5});
}

TEST_F(Fm, TheFlagReadThatFollowsAMaskRewriteIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(enable());
  FmHostile h;
  h.sticky_flags = true;  // the last tune's "done" is still there when the next mask is written
  fm_->set_hostile(h);
  // Counts reads of the frequency register, which the module makes when a tune ends. A leftover
  // flag taken for a new "done" would add a second read, even though the callback might still look
  // right.
  auto reads_of_freq = [&] {
    size_t n = 0;
    for (const auto& c : fm_cmds()) n += (c.size() >= 2 && c[0] == 0x0A && c[1] == 1) ? 1 : 0;
    return n;
  };
  for (uint16_t f : {9030, 10170, 8810}) {
    SCOPED_TRACE(f);
    const size_t nt = count(BTA_FM_TUNE_EVT);
    const size_t before = reads_of_freq();
    BTA_FmTuneFreq(f);
    auto e = wait_event(BTA_FM_TUNE_EVT, nt + 1);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->data.chnl_info.freq, f);
    ASSERT_TRUE(settled());
    // Leaves time for a late second read, so that the exact count below can catch it.
    rig_.settle(milliseconds(50));
    EXPECT_EQ(reads_of_freq(), before + 1) << "one end of the tune, not one per stale flag read";
  }
}

TEST_F(Fm, AHardwareErrorTakesTheReceiverDown) {
  ASSERT_NO_FATAL_FAILURE(enable());
  rig_.fc().inject({hvp::test::hardware_error(0x01)});
  auto off = wait_event(BTA_FM_DISABLE_EVT);
  ASSERT_TRUE(off.has_value()) << rig_.fc().describe();
  EXPECT_TRUE(eventually([&] { return state() == BTA_FM_IDLE_ST; }, kWait));
  // The recovery's enable meets the running disable and is answered busy.
  auto again = wait_event(BTA_FM_ENABLE_EVT, 2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data.status, BTA_FM_BUSY);
  // Allows for a further enable attempt before the counts are taken. The receiver has to stay down
  // after the busy answer, with no retry that brings it up again.
  rig_.settle(milliseconds(100));
  EXPECT_EQ(count(BTA_FM_ENABLE_EVT), 2u);
  EXPECT_EQ(state(), BTA_FM_IDLE_ST);
}

TEST_F(Fm, CombinedSearchTable) {
  ASSERT_NO_FATAL_FAILURE(enable());
  // RSSI has to be strictly below the threshold: with 30, even 101.70, whose RSSI is exactly 30,
  // is not strong enough. Equal start and end mean the whole band when multi is set, so the order
  // is 90.30, 101.70 and, after the wrap, 88.10; without multi the search ends at the first
  // station.
  struct Case {
    const char* name;
    uint16_t start, end;
    uint8_t thresh, multi;
    std::vector<uint16_t> stations;
    uint8_t status;
    uint16_t freq;
  } cases[] = {
      {"8800 to 9900 up with nothing strong enough ends at the edge, unwrapped", 8800, 9900, 30, 0, {}, BTA_FM_SCAN_FAIL,
       10800},
      {"one station from 90.00 up", 9000, 9000, 60, 0, {9030}, BTA_FM_OK, 9030},
      {"the whole band from 90.00: wraps once, stops short of the start, tunes back to it", 9000, 9000, 60, 1,
       {9030, 10170, 8810}, BTA_FM_OK, 9000},
      {"the whole band with nothing strong enough wraps once and ends", 9000, 9000, 30, 1, {}, BTA_FM_SCAN_FAIL, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t ns = count(BTA_FM_SEARCH_EVT), nc = count(BTA_FM_SEARCH_CMPL_EVT);
    BTA_FmComboSearch(c.start, c.end, c.thresh, 0x80, 0, c.multi, nullptr);
    auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT, nc + 1);
    ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
    EXPECT_EQ(done->data.chnl_info.status, c.status);
    EXPECT_EQ(done->data.chnl_info.freq, c.freq);
    std::vector<uint16_t> got;
    // Counts search events only, as the && reaches the increment just for those. It can therefore
    // be compared with ns, which is a count of search events and not an index into the log.
    size_t i = 0;
    for (const Ev& e : g_ev.get())
      if (e.event == BTA_FM_SEARCH_EVT && i++ >= ns) got.push_back(e.data.scan_data.freq);
    EXPECT_EQ(got, c.stations);
    ASSERT_TRUE(settled());
  }
}

TEST_F(Fm, AnRdsQualifiedSeekStopsOnlyWhereRdsComes) {
  ASSERT_NO_FATAL_FAILURE(enable(BTA_FM_RDS_BIT));
  // 88.10 and 90.30 carry RDS; from 88.20 the first with RDS upwards is 90.30.
  const size_t nt = count(BTA_FM_TUNE_EVT);
  BTA_FmTuneFreq(8820);
  ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, nt + 1).has_value());
  ASSERT_TRUE(settled());
  // No particular RDS content is asked for, only that RDS arrives. The module must have been
  // enabled with the RDS bit for such a search to receive any.
  const tBTA_FM_SCH_RDS_COND any{0, 0};
  BTA_FmSearchFreq(BTA_FM_SCAN_UP, 60, &any);
  auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT);
  ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
  EXPECT_EQ(done->data.chnl_info.status, BTA_FM_OK);
  EXPECT_EQ(done->data.chnl_info.freq, 9030);
  auto st = wait_event(BTA_FM_SEARCH_EVT);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->data.scan_data.freq, 9030);
  EXPECT_EQ(fm_->written(0x14), std::vector<uint8_t>{8}) << "the waterline is restored after the search";
  ASSERT_TRUE(settled());
}

TEST_F(Fm, AnRdsQualifiedSeekPassesStationsWithoutRds) {
  ASSERT_NO_FATAL_FAILURE(enable(BTA_FM_RDS_BIT));
  // From 90.40 up, 101.70 has no RDS: its check runs out and the seek goes on to the edge.
  const size_t nt = count(BTA_FM_TUNE_EVT);
  BTA_FmTuneFreq(9040);
  ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, nt + 1).has_value());
  ASSERT_TRUE(settled());
  const tBTA_FM_SCH_RDS_COND any{0, 0};
  BTA_FmSearchFreq(BTA_FM_SCAN_UP, 60, &any);
  auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT);
  ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
  EXPECT_EQ(done->data.chnl_info.status, BTA_FM_SCAN_FAIL);
  // 101.70 passes the RSSI rule at 30, so the core does stop there. A station event here would
  // mean that it was reported before its RDS check had finished.
  EXPECT_EQ(count(BTA_FM_SEARCH_EVT), 0u);
  ASSERT_TRUE(settled());
}

// ---- a hostile FM core -------------------------------------------------------

// In the protocol task: the module in the middle of a tune to 90.3 MHz with
// every buffer taken; the buffers, for the caller to give back.
std::vector<void*> tuning_with_every_buffer_held() {
  // Writes the control block directly, so it may only run inside a job of the protocol task. The
  // caller has to free the buffers in that same job; otherwise the rest of the stack would find
  // the pools empty. The loop's bound only stops it from running forever if the pools never run
  // dry.
  bta_fm_cb.state = BTA_FM_BUSY_ST;
  bta_fm_cb.pending_evt = BTA_FM_TUNE_EVT;
  bta_fm_cb.cur_freq = FakeFmCore::to_reg(9030);
  std::vector<void*> held;
  for (int i = 0; i < 100000; ++i) {
    void* p = GKI_getbuf(BTA_FM_MSG_SIZE);
    if (p == nullptr) break;
    held.push_back(p);
  }
  return held;
}

TEST_F(Fm, TheEndOfATuneThatFindsNoBufferIsPostedAgain) {
  ASSERT_NO_FATAL_FAILURE(enable());
  const size_t n = count(BTA_FM_TUNE_EVT);
  ASSERT_TRUE(rig_.in_btu([] {
    // An interrupt storm has drained the pools when the "done" flag is read.
    const std::vector<void*> held = tuning_with_every_buffer_held();
    uint16_t ev = 0;
    // The tune's "done" flag arrives while no message can be allocated to announce it. The buffers
    // come back within the same job, so the end of the tune can only be delivered by a later
    // attempt of the module.
    bta_fm_check_intp_evt(0x0001, &ev);
    for (void* p : held) GKI_freebuf(p);
  }));
  auto e = wait_event(BTA_FM_TUNE_EVT, n + 1);
  ASSERT_TRUE(e.has_value()) << "the tune never ended";
  EXPECT_EQ(e->data.chnl_info.status, BTA_FM_OK);
  EXPECT_TRUE(settled());
}

// An interrupt storm holds every buffer when the flag read's answer comes:
// the answer is still taken, and the tune ends.
TEST_F(Fm, AFlagReadAnsweredWhileEveryBufferIsHeldEndsTheTune) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_TRUE(settled());
  const size_t n = count(BTA_FM_TUNE_EVT);
  ASSERT_TRUE(rig_.in_btu([] {
    const std::vector<void*> held = tuning_with_every_buffer_held();
    // The read goes out no further than the module's queue; its answer says
    // "done".
    bta_fm_vnd_cmd_read(0x12, 0, 2);
    // Status 0, register 0x12, the read mark, then the flags 0x0001 with the low byte first. The
    // completion is passed to the callback directly, so that it is handled while the buffers are
    // still held.
    uint8_t params[] = {0x00, 0x12, 0x01, 0x01, 0x00};
    tBTM_VSC_CMPL cmpl{BTA_FM_I2C_OPCODE, sizeof params, params};
    bta_fm_i2c_cback(&cmpl);
    for (void* p : held) GKI_freebuf(p);
  }));
  auto e = wait_event(BTA_FM_TUNE_EVT, n + 1);
  ASSERT_TRUE(e.has_value()) << "the flag read's answer was lost";
  EXPECT_EQ(e->data.chnl_info.status, BTA_FM_OK);
  EXPECT_TRUE(settled());
}

TEST_F(Fm, AHostileCoreLeavesTheModuleConsistent) {
  ASSERT_NO_FATAL_FAILURE(enable());
  struct Case {
    const char* name;
    // Filled by position in the rows below, so a change to the order of FmHostile's members
    // silently changes what each row does.
    FmHostile h;
    bool scan;  // a preset scan instead of a tune
  } cases[] = {
      {"short completions", {3, false, 0, false, 0, {}}, false},
      {"flags never clearing with a storm", {0, true, 500, false, 0, {}}, false},
      {"interrupt storm", {0, false, 500, false, 0, {}}, true},
      {"station list with a lying count", {0, false, 0, true, 0, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fm_->set_hostile(c.h);
    const uint8_t ev = c.scan ? BTA_FM_SEARCH_CMPL_EVT : BTA_FM_TUNE_EVT;
    const size_t n = count(ev);
    if (c.scan) {
      BTA_FmSearchFreq(BTA_FM_PRESET_SCAN, 60, nullptr);
    } else {
      BTA_FmTuneFreq(9030);
    }
    // Only the arrival of the event is asked for, with whatever status. A misbehaving core may
    // spoil the operation but may not leave it unfinished. The normal tune afterwards must succeed
    // completely.
    ASSERT_TRUE(wait_event(ev, n + 1).has_value()) << rig_.fc().describe();
    fm_->set_hostile({});
    rig_.settle(milliseconds(50));
    // Back to normal: the module serves again.
    const size_t nt = count(BTA_FM_TUNE_EVT);
    BTA_FmTuneFreq(10170);
    auto t = wait_event(BTA_FM_TUNE_EVT, nt + 1);
    ASSERT_TRUE(t.has_value()) << rig_.fc().describe();
    EXPECT_EQ(t->data.chnl_info.status, BTA_FM_OK);
    EXPECT_EQ(t->data.chnl_info.freq, 10170);
    ASSERT_TRUE(settled());
    uint8_t sch_mode = 0;
    ASSERT_TRUE(rig_.in_btu([&] { sch_mode = bta_fm_cb.sch_mode; }));
    // 0xFF marks that no search is in progress. Another value left behind would make the module
    // treat later tunes as steps of a search.
    EXPECT_EQ(sch_mode, 0xFF);
  }
  size_t stations = 0;
  for (const Ev& e : g_ev.get()) stations += e.event == BTA_FM_SEARCH_EVT ? 1 : 0;
  // The scan under the interrupt storm can report the band's three strong stations, and the one
  // with the lying count at most 48, so 51 is the limit for the whole test.
  EXPECT_LE(stations, 3u + 48u) << "a list reports at most 48 stations";
}

}  // namespace

// ---- alternate-frequency following ----------------------------------------

namespace {

constexpr uint16_t kPiHome = 0x5A01;
// kWeak has the right PI code but an RSSI of 110, beyond the threshold of 100. kOther is strong
// but sends a different PI code. Only kGood satisfies both conditions.
constexpr uint16_t kHome = 9000, kWeak = 9150, kGood = 9950, kOther = 10050;

class FmAf : public Fm {
 protected:
  FakeFmOptions options() override {
    FakeFmOptions o;
    // The home station's RDS keeps interrupts coming while a jump runs.
    o.stations = {{kHome, 30, 20, true, std::vector<std::array<uint8_t, 3>>(24, {0x00, 0x5A, 0x01}), kPiHome},
                  {kWeak, 110, 4, false, {}, kPiHome},
                  {kGood, 35, 18, true, {}, kPiHome},
                  {kOther, 30, 20, true, {}, 0x6B02}};
    o.tune_delay = tune_delay_;
    return o;
  }
  // Tunes the home station and switches AF following on with the list.
  void follow(const std::vector<uint16_t>& list) {
    // Order matters: RDS mode is refused unless the receiver was enabled with RDS, and the home
    // station has to be tuned before following starts, since it is the one left and returned to.
    // The list must fit the record's arrays, as the copy below does not check.
    ASSERT_NO_FATAL_FAILURE(enable(BTA_FM_RDS_BIT));
    BTA_FmTuneFreq(kHome);
    ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT).has_value());
    ASSERT_EQ(BTA_FM_OK, BTA_FmSetSignalNotifSetting(100));
    tBTA_FM_AF_INFO info{};
    info.pi_code = kPiHome;
    info.num_af = static_cast<uint16_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) info.af_type[i] = 1, info.af_list[i] = list[i];
    info.rssi_thresh = 100;
    info.snr_thresh = 8;
    info.snr_tolerance = 3;
    BTA_FmSetRDSMode(1, 1, &info);
    ASSERT_TRUE(wait_event(BTA_FM_RDS_MODE_EVT).has_value());
    ASSERT_TRUE(settled());
  }
  // Register 0x09 takes 3 for an alternate-frequency jump, while 2 starts a search and 0 stops.
  // Comparing with exactly {3} keeps ordinary tunes and searches out of the count.
  size_t jumps_issued() {
    size_t n = 0;
    for (const auto& [reg, data] : fm_->writes())
      if (reg == 0x09 && data == std::vector<uint8_t>{3}) ++n;
    return n;
  }
  std::vector<uint16_t> jump_targets() {
    // Turns the register value back into 10 kHz units, low byte first: 27500 / 10 + 6400 = 9150.
    // The targets come in the order they were written, which is the order in which the entries
    // were tried.
    std::vector<uint16_t> v;
    for (const auto& [reg, data] : fm_->writes())
      if (reg == 0x0C && data.size() >= 2) v.push_back(static_cast<uint16_t>((data[0] | (data[1] << 8)) / 10 + 6400));
    return v;
  }
  milliseconds tune_delay_{20};
};

class FmAfSlow : public FmAf {
 protected:
  // Set in the constructor, which runs before SetUp() calls options(), so the core is built with
  // the long delay. 1.5 seconds leave time for a request to arrive while a jump is still running.
  FmAfSlow() { tune_delay_ = milliseconds(1500); }
};

}  // namespace

TEST_F(FmAf, AWeakSignalJumpsToTheFirstAlternateThatPasses) {
  struct Case {
    const char* name;
    std::vector<uint16_t> list;
    std::vector<uint16_t> tried;
  } cases[] = {
      {"too weak, then good", {kWeak, kGood}, {kWeak, kGood}},
      {"another programme, then good", {kOther, kGood}, {kOther, kGood}},
      {"the tuned frequency is passed over", {kHome, kGood}, {kGood}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a module that has not jumped yet, with no margins or failed passes from the
    // row before. The first TearDown() ends the rig the framework started, and the framework's own
    // TearDown() ends the last one.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(follow(c.list));
    // Weakens the home station only once following is on. RSSI 120 is beyond the threshold of 100,
    // and SNR 2 is below 8 by more than the tolerance of 3, so both measures call for a jump.
    fm_->set_signal(kHome, 120, 2);
    auto e = wait_event(BTA_FM_AF_JMP_EVT);
    ASSERT_TRUE(e.has_value()) << rig_.fc().describe();
    EXPECT_EQ(BTA_FM_OK, e->data.chnl_info.status);
    EXPECT_EQ(kGood, e->data.chnl_info.freq);
    EXPECT_EQ(FakeFmCore::to_reg(kGood), fm_->freq());
    EXPECT_EQ(c.tried, jump_targets());
    ASSERT_TRUE(settled());
    // The audio is unmuted and the PI match switched off again.
    EXPECT_EQ(0, fm_->written16(0x1C));
    EXPECT_EQ(0, fm_->written16(0x05) & 2);
  }
}

TEST_F(FmAf, APassInWhichEveryAlternateFailsReportsNothing) {
  ASSERT_NO_FATAL_FAILURE(follow({kWeak, kOther}));
  fm_->set_signal(kHome, 120, 2);
  // Two jumps are one full pass over the list. The home station stays weak and more passes may
  // start, so both this and the counter below are compared with at least, not exactly.
  ASSERT_TRUE(eventually([&] { return jumps_issued() >= 2; }, kWait));
  ASSERT_TRUE(settled());
  EXPECT_EQ(0u, count(BTA_FM_AF_JMP_EVT));
  EXPECT_EQ(FakeFmCore::to_reg(kHome), fm_->freq());
  uint32_t passes = 0;
  rig_.in_btu([&] { passes = bta_fm_af_margin.af_fail_counter; });
  EXPECT_GE(passes, 1u);
}

TEST_F(FmAfSlow, ATuneWhileTheJumpRunsAbortsTheSequence) {
  ASSERT_NO_FATAL_FAILURE(follow({kWeak, kGood}));
  fm_->set_signal(kHome, 120, 2);
  // The tune must come after the jump was given to the core but before it ends. The delay of
  // FmAfSlow makes room for that; kGood would be next and must not be tried.
  ASSERT_TRUE(eventually([&] { return jumps_issued() >= 1; }, kWait));
  BTA_FmTuneFreq(kHome);  // the core finishes the jump it was given
  ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, 2).has_value()) << rig_.fc().describe();
  ASSERT_TRUE(settled());
  EXPECT_EQ(1u, jumps_issued()) << "no further entry is tried";
  EXPECT_EQ(0u, count(BTA_FM_AF_JMP_EVT));
  EXPECT_EQ(FakeFmCore::to_reg(kHome), fm_->freq());
}

// A request that reaches the module between the jump decision and the
// audio pause (here handed over in the same job of the protocol task as the
// decision) aborts the sequence before any jump is issued.
TEST_F(FmAf, ATuneBeforeTheAudioPauseAbortsBeforeAnyJump) {
  ASSERT_NO_FATAL_FAILURE(follow({kWeak, kGood}));
  ASSERT_TRUE(rig_.in_btu([] {
    // Both events are run straight through the state machine within one job, so no completion can
    // be handled between the jump decision and the tune. Posting them as messages would leave that
    // gap to chance.
    bta_fm_sm_execute(&bta_fm_cb, BTA_FM_INT_AF_JUMP_EVT, nullptr);
    auto* p = static_cast<tBTA_FM_API_TUNE*>(GKI_getbuf(sizeof(tBTA_FM_API_TUNE)));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_FM_API_TFREQ_EVT;
    p->freq = kHome;
    bta_fm_sm_execute(&bta_fm_cb, BTA_FM_API_TFREQ_EVT, reinterpret_cast<tBTA_FM_MSG*>(p));
    // The buffer was taken here and is given back here, right after the call, so the module must
    // not keep the pointer to the request if it holds the tune for later.
    GKI_freebuf(p);
  }));
  ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, 2).has_value()) << rig_.fc().describe();
  ASSERT_TRUE(settled());
  EXPECT_EQ(0u, jumps_issued());
  EXPECT_EQ(0u, count(BTA_FM_AF_JMP_EVT));
  EXPECT_EQ(FakeFmCore::to_reg(kHome), fm_->freq());
  EXPECT_EQ(0, fm_->written16(0x05) & 2) << "the audio is unmuted again";
}

namespace {

// A controller of chip 0x2222, which has no step register: a 50 kHz scan
// step is done in two passes, the 50 kHz offset grid and the 100 kHz grid.
class FmDual : public Fm {
 protected:
  // Adds two stations that lie between the 100 kHz channels, 87.65 and 102.15, to the four that
  // lie on them. A pass over one grid alone therefore cannot find them all.
  FakeFmOptions options() override {
    FakeFmOptions o = Band();
    o.lmp_subversion = 0x2222;
    o.stations.push_back({8765, 45, 18, false, {}});
    o.stations.push_back({10215, 35, 22, true, {}});
    return o;
  }
};

}  // namespace

TEST_F(FmDual, AFiftyKilohertzStepSearchesBothGridsInTwoPasses) {
  ASSERT_NO_FATAL_FAILURE(enable());
  uint16_t chip = 0;
  ASSERT_TRUE(rig_.in_btu([&] { chip = bta_fm_cb.chip_ver; }));
  // The two-pass search depends on the chip version read during the enable, so the remaining
  // checks would mean nothing with another one.
  ASSERT_EQ(chip, 0x2222);
  BTA_FmSetScanStep(16);
  auto st = wait_event(BTA_FM_SCAN_STEP_EVT);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->data.value.value, 16);
  EXPECT_TRUE(fm_->written(0xFD).empty()) << "no step register on this chip";
  ASSERT_TRUE(settled());

  // Distance from the start decides. From 87.50 up, 87.65 is 15 units away and 88.10 is 60; from
  // 87.70 the passes find 102.15 and 88.10, and the latter is nearer. From 88.00 down the second
  // pass finds nothing, so the module has to tune back from the edge to the 87.65 of the first.
  struct Case {
    const char* name;
    uint16_t from;
    uint8_t mode;
    uint16_t found;  // the one station reported
    uint16_t end;
  } cases[] = {
      // Each seek's first pass takes the offset grid, its second the 100 kHz
      // grid; the nearer stop is reported and tuned.
      {"up: the offset grid's 87.65 is nearer than 88.10", 8750, BTA_FM_SCAN_UP, 8765, 8765},
      {"up: the 100 kHz grid's 88.10 is nearer than 102.15", 8770, BTA_FM_SCAN_UP, 8810, 8810},
      {"down: 90.30 is nearer than 87.65", 10000, BTA_FM_SCAN_DOWN, 9030, 9030},
      {"down: the second pass fails at the edge, 87.65 is tuned back", 8800, BTA_FM_SCAN_DOWN, 8765, 8765},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nt = count(BTA_FM_TUNE_EVT);
    BTA_FmTuneFreq(c.from);
    ASSERT_TRUE(wait_event(BTA_FM_TUNE_EVT, nt + 1).has_value());
    ASSERT_TRUE(settled());
    const size_t ns = count(BTA_FM_SEARCH_EVT), nc = count(BTA_FM_SEARCH_CMPL_EVT);
    BTA_FmSearchFreq(c.mode, 60, nullptr);
    auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT, nc + 1);
    ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
    EXPECT_EQ(done->data.chnl_info.status, BTA_FM_OK);
    EXPECT_EQ(done->data.chnl_info.freq, c.end);
    ASSERT_EQ(count(BTA_FM_SEARCH_EVT), ns + 1);
    EXPECT_EQ(wait_event(BTA_FM_SEARCH_EVT, ns + 1)->data.scan_data.freq, c.found);
    // The second pass moves the tuner away from the first pass's stop, so a correct event does not
    // prove that the receiver is actually there.
    EXPECT_EQ(FakeFmCore::to_reg(c.end), fm_->freq()) << "the tuner rests on the reported station";
    ASSERT_TRUE(settled());
  }

  // A step scan walks both grids: every station that passes the rule, once, in order.
  const size_t ns = g_ev.get().size(), nc = count(BTA_FM_SEARCH_CMPL_EVT);
  BTA_FmSearchFreq(BTA_FM_FULL_SCAN, 60, nullptr);
  auto done = wait_event(BTA_FM_SEARCH_CMPL_EVT, nc + 1);
  ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
  EXPECT_EQ(done->data.chnl_info.status, BTA_FM_OK);
  std::vector<uint16_t> got;
  const auto all = g_ev.get();
  for (size_t i = ns; i < all.size(); ++i)
    if (all[i].event == BTA_FM_SEARCH_EVT) got.push_back(all[i].data.scan_data.freq);
  // The stations of both grids are merged by frequency: 87.65 and 102.15 come from the offset
  // grid, the others from the 100 kHz grid. 95.00 is left out because its RSSI of 90 fails the
  // threshold of 60.
  EXPECT_EQ(got, (std::vector<uint16_t>{8765, 8810, 9030, 10170, 10215}));
  ASSERT_TRUE(settled());
  uint8_t dual = 0;
  ASSERT_TRUE(rig_.in_btu([&] { dual = bta_fm_cb.dual_scan; }));
  EXPECT_EQ(dual, 0x10) << "the second-pass mark is cleared at the end";
}
