// The audio gateway's synchronous link over the scripted fake controller
// (the emulated one has none): audio open and close on the wire, the eSCO
// set-up that fails and is retried as SCO without an audio close between,
// the transfer of the link from one service block to the other, the close of
// a connection while its audio is up, the vendor PCM commands with the
// configured bytes, and the SCO state table as one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptation/btapp/btapp_ag.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/gki/bt_trace.h"
#include "l2cap/l2c_int.h"
#include "tests/profiles/ag/ag_test_rig.h"
#include "tests/profiles/jv/jv_port_fake.h"
#include "tests/support/fake_links.h"

namespace {

using agtest::AgRig;
using agtest::events_of;
using agtest::g_ev;
using hvp::test::FakeLinks;
using hvp::test::FakePacket;
using std::chrono::milliseconds;

const BD_ADDR kA = {0x00, 0x1B, 0xDC, 0x0A, 0x0A, 0x0A};
const BD_ADDR kB = {0x00, 0x1B, 0xDC, 0x0B, 0x0B, 0x0B};

constexpr uint16_t kSetupSync = 0x0428, kDisconnect = 0x0406;

std::vector<uint8_t> V(const FakePacket& p) {
  const auto s = p.payload();
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint16_t> AudioEvents() {
  std::vector<uint16_t> v;
  for (const auto& e : g_ev.get()) {
    if (e.event == BTA_AG_AUDIO_OPEN_EVT || e.event == BTA_AG_AUDIO_CLOSE_EVT) {
      v.push_back(static_cast<uint16_t>(e.event * 10 + e.data.hdr.handle));
    }
  }
  return v;
}

class AgSco : public AgRig {
 protected:
  void SetUp() override {
    jv_fake::reset();
    links_ = std::make_unique<FakeLinks>(rig_.fc());
  }
  void TearDown() override {
    AgRig::TearDown();
    rig_holder_.reset();  // the fake controller's thread ends: its rules stop
    links_.reset();
  }
  // The controller is up and the module enabled with the adaptation's
  // call-outs, so their vendor commands go out.
  void Up() {
    if (getenv("AG_TRACE") != nullptr) appl_trace_level.store(5);
    bta_ag_co_install(btapp_ag_co_table());
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    ASSERT_TRUE(rig_.in_btu([] { BTM_DeviceReset(nullptr); }));
    ASSERT_TRUE(hvp::test::eventually([&] {
      BOOLEAN up = FALSE;
      rig_.in_btu([&] { up = BTM_IsDeviceUp(); });
      return up;
    }, milliseconds(10000)));
    g_ev.clear();
    ASSERT_TRUE(rig_.in_btu([] { BTA_AgEnable(BTA_AG_PARSE, agtest::ag_cb); }));
    fence();
    reg();
    // What the enable gave back of an earlier test's blocks is not this test's.
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().calls.clear();
  }
  void Acl(const BD_ADDR a) {
    ASSERT_TRUE(rig_.in_btu([a] {
      tL2C_LCB* p_lcb = l2cu_allocate_lcb(a, FALSE);
      if (p_lcb != nullptr) l2cu_create_conn(p_lcb);
    }));
    ASSERT_TRUE(hvp::test::eventually([&] {
      BOOLEAN up = FALSE;
      rig_.in_btu([&] { up = BTM_IsAclConnectionUp(a); });
      return up && links_->handle_of({a[0], a[1], a[2], a[3], a[4], a[5]}).has_value();
    }, milliseconds(10000)));
  }
  // Hands-free unit `peer` connects to scb i's HFP server and sets up its SLC.
  void Slc(int i, const BD_ADDR peer, uint16_t version = 0x0105) {
    uint16_t h = 0;
    ASSERT_TRUE(rig_.in_btu([&] { h = bta_ag_cb.scb[i].serv_handle[BTA_AG_HFP]; }));
    ASSERT_NE(h, 0);
    ASSERT_TRUE(rig_.in_btu([h, peer] { jv_fake::open(h, peer); }));
    fence();
    const std::string at = "AT+BRSF=0\rAT+CMER=3,0,0,1\r";
    ASSERT_TRUE(rig_.in_btu([h, at] { jv_fake::receive(h, std::vector<uint8_t>(at.begin(), at.end())); }));
    fence();
    ASSERT_TRUE(rig_.in_btu([i, version] { bta_ag_cb.scb[i].peer_version = version; }));
    tBTA_AG_SCB s{};
    rig_.in_btu([&] { s = bta_ag_cb.scb[i]; });
    ASSERT_TRUE(s.svc_conn);
  }
  uint8_t ScoState() {
    uint8_t st = 0;
    rig_.in_btu([&] { st = bta_ag_cb.sco.state; });
    return st;
  }
  ::testing::AssertionResult WaitAudio(std::vector<uint16_t> want) {
    if (hvp::test::eventually([&] { return AudioEvents() == want; }, milliseconds(10000))) {
      return ::testing::AssertionSuccess();
    }
    std::string got;
    for (uint16_t e : AudioEvents()) got += std::to_string(e) + " ";
    std::string db;
    rig_.in_btu([&] {
      db = "scb0 idx " + std::to_string(bta_ag_cb.scb[0].sco_idx) + " cur " + std::to_string(bta_ag_cb.sco.cur_idx);
      for (const auto& r : btm_cb.sco_cb.sco_db) db += " rec st " + std::to_string(r.state);
    });
    return ::testing::AssertionFailure() << "audio events: " << got << " sco state " << int(ScoState()) << " " << db;
  }

  std::unique_ptr<FakeLinks> links_;
};

TEST_F(AgSco, EnableSendsTheVoiceSettingAndThePcmVendorCommandsAsConfigured) {
  ksn_appl_cfg.sco_pcm[0] = 2;
  ksn_appl_cfg.sco_pcm[1] = 1;
  ksn_appl_cfg.sco_pcm[2] = 1;
  const uint8_t pcm[5] = {1, 2, 3, 4, 5};
  std::memcpy(ksn_appl_cfg.pcm_config, pcm, 5);
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(hvp::test::eventually([&] { return !rig_.fc().commands(0xFC1E).empty(); }, milliseconds(5000)));
  const auto sco_pcm = rig_.fc().commands(0xFC1C);
  const auto pcm_cfg = rig_.fc().commands(0xFC1E);
  const auto voice = rig_.fc().commands(0x0C26);
  ASSERT_EQ(sco_pcm.size(), 1u);
  ASSERT_EQ(pcm_cfg.size(), 1u);
  ASSERT_FALSE(voice.empty());
  EXPECT_EQ(V(sco_pcm[0]), (std::vector<uint8_t>{0, 2, 0, 1, 1}));
  EXPECT_EQ(V(pcm_cfg[0]), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(V(voice.back()), (std::vector<uint8_t>{0x60, 0x00}));
  const uint8_t def[5] = {0, 0, 3, 3, 0};
  std::memcpy(ksn_appl_cfg.pcm_config, def, 5);
  std::memset(ksn_appl_cfg.sco_pcm, 0, sizeof(ksn_appl_cfg.sco_pcm));
}

TEST_F(AgSco, AudioOpensAndClosesOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_NO_FATAL_FAILURE(Acl(kA));
  ASSERT_NO_FATAL_FAILURE(Slc(0, kA, 0x0104));
  EXPECT_EQ(ScoState(), BTA_AG_SCO_LISTEN_ST);
  BTA_AgAudioOpen(1);
  ASSERT_TRUE(WaitAudio({51})) << rig_.fc().describe();
  EXPECT_EQ(ScoState(), BTA_AG_SCO_OPEN_ST);
  ASSERT_EQ(rig_.fc().commands(kSetupSync).size(), 1u);
  BTA_AgAudioClose(1);
  ASSERT_TRUE(WaitAudio({51, 61})) << rig_.fc().describe();
  EXPECT_EQ(rig_.fc().commands(kDisconnect).size(), 1u);
  EXPECT_EQ(ScoState(), BTA_AG_SCO_LISTEN_ST);
}

TEST_F(AgSco, AFailedEscoSetUpIsRetriedAsScoWithoutAnAudioClose) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_NO_FATAL_FAILURE(Acl(kA));
  ASSERT_NO_FATAL_FAILURE(Slc(0, kA, 0x0105));
  links_->fail_next_sco(0x1A);  // unsupported remote feature
  BTA_AgAudioOpen(1);
  ASSERT_TRUE(WaitAudio({51})) << rig_.fc().describe();
  const auto setups = rig_.fc().commands(kSetupSync);
  ASSERT_EQ(setups.size(), 2u);
  // Packet types (last two bytes): eSCO types asked first (the configured
  // 0x038F, as the device manager puts them on the wire), plain SCO next.
  auto types = [](const FakePacket& p) {
    const auto pl = V(p);
    return static_cast<uint16_t>(pl[pl.size() - 2] | (pl[pl.size() - 1] << 8));
  };
  EXPECT_EQ(types(setups[0]) & 0x0038, 0x0008) << std::hex << types(setups[0]);
  EXPECT_EQ(types(setups[0]) & 0x0007, 0x0007);
  EXPECT_EQ(types(setups[1]) & 0x0038, 0) << std::hex << types(setups[1]);
  tBTA_AG_SCB s{};
  rig_.in_btu([&] { s = bta_ag_cb.scb[0]; });
  EXPECT_FALSE(s.retry_with_sco_only);
}

TEST_F(AgSco, TransferMovesTheLinkToTheOtherBlock) {
  ASSERT_NO_FATAL_FAILURE(Up());
  reg();
  ASSERT_NO_FATAL_FAILURE(Acl(kA));
  ASSERT_NO_FATAL_FAILURE(Acl(kB));
  ASSERT_NO_FATAL_FAILURE(Slc(0, kA, 0x0104));
  ASSERT_NO_FATAL_FAILURE(Slc(1, kB, 0x0104));
  BTA_AgAudioOpen(1);
  ASSERT_TRUE(WaitAudio({51}));
  BTA_AgAudioOpen(2);
  ASSERT_TRUE(WaitAudio({51, 61, 52})) << rig_.fc().describe();
  EXPECT_EQ(ScoState(), BTA_AG_SCO_OPEN_ST);
  const auto setups = rig_.fc().commands(kSetupSync);
  ASSERT_EQ(setups.size(), 2u);
  const uint16_t hb = *links_->handle_of({kB[0], kB[1], kB[2], kB[3], kB[4], kB[5]});
  EXPECT_EQ(V(setups[1])[0] | ((V(setups[1])[1] & 0x0F) << 8), hb);
  tBTA_AG_SCO_CB sco{};
  rig_.in_btu([&] { sco = bta_ag_cb.sco; });
  EXPECT_EQ(sco.p_curr_scb, &bta_ag_cb.scb[1]);
  EXPECT_EQ(sco.p_xfer_scb, nullptr);
}

// RFCOMM removals when the audio-closed event came (-1: not yet): taken in
// the protocol task, which makes both, so the order is seen however fast the
// controller answers the audio's disconnection.
std::atomic<int> g_removals_at_audio_close{-1};
void note_audio_close(uint8_t e) {
  if (e == BTA_AG_AUDIO_CLOSE_EVT) g_removals_at_audio_close = static_cast<int>(jv_fake::count_calls("remove_conn"));
}

TEST_F(AgSco, ACloseWhileAudioIsUpClosesTheAudioFirst) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_NO_FATAL_FAILURE(Acl(kA));
  ASSERT_NO_FATAL_FAILURE(Slc(0, kA, 0x0104));
  BTA_AgAudioOpen(1);
  ASSERT_TRUE(WaitAudio({51}));
  uint16_t conn = 0;
  rig_.in_btu([&] { conn = bta_ag_cb.scb[0].conn_handle; });
  g_removals_at_audio_close = -1;
  agtest::g_on_event = note_audio_close;
  BTA_AgClose(1);
  ASSERT_TRUE(WaitAudio({51, 61}));
  EXPECT_EQ(g_removals_at_audio_close.load(), 0)
      << "RFCOMM waits for the audio " << ::testing::PrintToString(jv_fake::calls());
  ASSERT_TRUE(hvp::test::eventually([&] { return jv_fake::count_calls("remove_conn " + std::to_string(conn)) == 1; },
                                    milliseconds(10000)));
  fence();
  agtest::g_on_event = nullptr;
}

// Every row: the SCO machine in a state, one event for scb A, and the state
// it ends in. No link exists (no index), so removals never start.
struct Row {
  uint8_t state;
  uint8_t event;
  char current;   // 'A', 'B' or '-'
  bool b_open;    // the other block is connected
  uint8_t want;
  char want_current;
};

TEST_F(AgSco, StateTable) {
  ASSERT_TRUE(rig_.start());
  ASSERT_TRUE(rig_.in_btu([] { BTA_AgEnable(BTA_AG_PARSE, agtest::ag_cb); }));
  fence();
  reg();
  reg();
  enum : uint8_t { SD = BTA_AG_SCO_SHUTDOWN_ST, LI, OG, OC, OX, OP, CG, CO, CX, SH };
  enum : uint8_t { L = BTA_AG_SCO_LISTEN_E, O, X, C, S, CON, CCL };
  const std::vector<Row> rows = {
      {SD, L, '-', false, LI, '-'},  {SD, O, '-', false, SD, '-'},  {SD, CCL, '-', false, SD, '-'},
      {LI, L, '-', false, LI, '-'},  {LI, O, '-', false, OG, 'A'},  {LI, X, '-', false, LI, '-'},
      {LI, S, 'A', false, SD, '-'},  {LI, S, 'A', true, LI, '-'},   {LI, CCL, '-', false, LI, '-'},
      {OG, X, 'B', false, CX, 'B'},  {OG, C, 'A', false, OC, 'A'},  {OG, CON, 'A', false, OP, 'A'},
      {OG, CCL, 'A', false, LI, 'A'}, {OG, S, 'A', false, SD, 'A'}, {OG, S, 'B', false, OG, 'B'},
      {OC, O, 'A', false, OG, 'A'},  {OC, X, 'B', false, CX, 'B'},  {OC, CON, 'A', false, CG, 'A'},
      {OC, CCL, 'A', false, LI, 'A'}, {OC, S, 'A', false, SH, 'A'}, {OC, C, 'A', false, OC, 'A'},
      {OX, C, 'A', false, CG, 'A'},  {OX, S, 'A', false, SH, 'A'},  {OX, O, 'A', false, OX, 'A'},
      {OP, X, 'B', false, CX, 'B'},  {OP, C, 'A', false, OP, 'A'},  {OP, S, 'A', false, SH, 'A'},
      {OP, S, 'B', false, OP, 'B'},  {OP, CCL, 'A', false, LI, 'A'}, {OP, O, 'A', false, OP, 'A'},
      {CG, O, 'A', false, CO, 'A'},  {CG, X, 'B', false, CX, 'B'},  {CG, S, 'A', false, SH, 'A'},
      {CG, CCL, 'A', false, LI, 'A'}, {CG, C, 'A', false, CG, 'A'},
      {CO, C, 'A', false, CG, 'A'},  {CO, S, 'A', false, SH, 'A'},  {CO, CCL, 'A', false, OG, 'A'},
      {CX, C, 'B', false, CG, 'B'},  {CX, S, 'B', false, SH, 'B'},  {CX, CON, 'B', false, CX, 'B'},
      {CX, O, 'B', false, CX, 'B'},
      {SH, S, 'A', false, SD, '-'},  {SH, S, 'A', true, LI, '-'},   {SH, CCL, 'A', false, SD, '-'},
      {SH, CON, 'A', false, SH, 'A'}, {SH, O, 'A', false, SH, 'A'},
  };
  for (const Row& r : rows) {
    uint8_t got = 0xFF;
    char cur = '?';
    ASSERT_TRUE(rig_.in_btu([&] {
      tBTA_AG_SCB* a = &bta_ag_cb.scb[0];
      tBTA_AG_SCB* b = &bta_ag_cb.scb[1];
      a->sco_idx = b->sco_idx = BTM_INVALID_SCO_INDEX;
      b->state = r.b_open ? BTA_AG_OPEN_ST : BTA_AG_INIT_ST;
      a->state = BTA_AG_OPEN_ST;
      bta_ag_cb.sco.state = r.state;
      bta_ag_cb.sco.p_curr_scb = r.current == 'A' ? a : r.current == 'B' ? b : nullptr;
      bta_ag_cb.sco.p_xfer_scb = r.state == BTA_AG_SCO_CLOSE_XFER_ST ? a : nullptr;
      bta_ag_sco_event(a, r.event);
      got = bta_ag_cb.sco.state;
      cur = bta_ag_cb.sco.p_curr_scb == a ? 'A' : bta_ag_cb.sco.p_curr_scb == b ? 'B' : '-';
    }));
    EXPECT_EQ(got, r.want) << "state " << int(r.state) << " event " << int(r.event) << " current " << r.current;
    EXPECT_EQ(cur, r.want_current) << "state " << int(r.state) << " event " << int(r.event);
  }
  // A transfer that ends: the request saved from the other block is answered.
  ASSERT_TRUE(rig_.in_btu([] {
    bta_ag_cb.sco.state = BTA_AG_SCO_OPEN_XFER_ST;
    bta_ag_cb.sco.p_curr_scb = &bta_ag_cb.scb[0];
    bta_ag_cb.sco.p_xfer_scb = &bta_ag_cb.scb[1];
    bta_ag_cb.scb[1].sco_idx = 1;
    bta_ag_sco_event(&bta_ag_cb.scb[0], BTA_AG_SCO_CONN_CLOSE_E);
  }));
  tBTA_AG_SCO_CB sco{};
  rig_.in_btu([&] { sco = bta_ag_cb.sco; });
  EXPECT_EQ(sco.state, BTA_AG_SCO_OPENING_ST);
  EXPECT_EQ(sco.p_curr_scb, &bta_ag_cb.scb[1]);
  EXPECT_EQ(sco.p_xfer_scb, nullptr);
  EXPECT_EQ(sco.cur_idx, 1);
}

}  // namespace
