// The message access server module's instance life cycle: enable, start
// with its record and OBEX server, the start's failures, stop, disable, and
// requests that no session takes.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/gki/gki.h"
#include "tests/profiles/mse/mse_fakes.h"

namespace {

struct Ev {
  tBTA_MSE_EVT evt;
  uint8_t status;
  uint8_t id;  // instance id or application id
};
std::vector<Ev> g_ev;
void cback(tBTA_MSE_EVT evt, tBTA_MSE* p) {
  Ev e{evt, p->start.status, p->start.mas_inst_id};
  if (evt == BTA_MSE_MA_CLOSE_EVT) e.id = p->ma_close.mas_inst_id;
  if (evt == BTA_MSE_ENABLE_EVT || evt == BTA_MSE_DISABLE_EVT) e.id = p->enable.app_id;
  g_ev.push_back(e);
}
std::vector<Ev> g_ev2;
void cback2(tBTA_MSE_EVT evt, tBTA_MSE* p) { g_ev2.push_back({evt, p->enable.status, p->enable.app_id}); }

bool operator==(const Ev& a, const Ev& b) { return a.evt == b.evt && a.status == b.status && a.id == b.id; }

class Mse : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool once = [] {
      GKI_init();
      return true;
    }();
    (void)once;
    msefake::Reset();
    g_ev.clear();
    g_ev2.clear();
    memset(&bta_mse_cb, 0, sizeof bta_mse_cb);
    BTA_MseEnable(cback, 7);
    msefake::Pump();
    ASSERT_EQ(g_ev, std::vector<Ev>({{BTA_MSE_ENABLE_EVT, 0, 7}}));
    g_ev.clear();
  }
  void TearDown() override {
    BTA_MseDisable();
    msefake::Pump();
  }
  Ev start(uint8_t id, uint8_t types = 0x0F) {
    g_ev.clear();
    BTA_MseStart(id, 0x01, "MAP SMS/MMS", "/data/msg", types);
    msefake::Pump();
    EXPECT_EQ(g_ev.size(), 1u);
    return g_ev.empty() ? Ev{} : g_ev.back();
  }
  // Nothing of any instance remains below the module.
  void expect_nothing_left() {
    EXPECT_TRUE(msefake::g_records.empty());
    EXPECT_TRUE(msefake::g_servers.empty());
    EXPECT_TRUE(msefake::g_scns.empty());
    EXPECT_EQ(msefake::g_uuids.count(0x1132), 0u);
    EXPECT_EQ(msefake::g_sec.count(44), 0u);
  }
};

TEST_F(Mse, AStartPublishesTheRecordAndTheServer) {
  EXPECT_EQ(start(3, 0x0A), (Ev{BTA_MSE_START_EVT, 0, 3}));
  ASSERT_EQ(msefake::g_records.size(), 1u);
  const msefake::Record& r = msefake::g_records.begin()->second;
  EXPECT_EQ(r.name, "MAP SMS/MMS");
  EXPECT_EQ(r.uuid, 0x1132);
  EXPECT_EQ(r.profile, 0x1134);
  EXPECT_EQ(r.version, 0x0100);
  EXPECT_EQ(r.attrs.at(0x0315), std::vector<uint8_t>{3});
  EXPECT_EQ(r.attrs.at(0x0316), std::vector<uint8_t>{0x0A});
  ASSERT_EQ(msefake::g_servers.size(), 1u);
  const msefake::Server& s = msefake::g_servers.begin()->second;
  EXPECT_EQ(s.target, (std::vector<uint8_t>{0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB, 0xB0, 0xDE, 0x08, 0x00,
                                            0x20, 0x0C, 0x9A, 0x66}));
  EXPECT_EQ(s.scn, r.scn);
  EXPECT_EQ(s.max_sessions, 4);
  EXPECT_EQ(s.mtu, 8065);
  EXPECT_EQ(msefake::g_sec.at(44), 0x37);
  EXPECT_EQ(msefake::g_uuids.count(0x1132), 1u);
  EXPECT_EQ(msefake::g_cod_service & 0x1000, 0x1000);

  // A peer's requests find no session yet: each is answered, none hangs.
  const tOBX_HANDLE h = msefake::g_servers.begin()->first;
  for (tOBX_EVT e : {OBX_CONNECT_REQ_EVT, OBX_GET_REQ_EVT, OBX_PUT_REQ_EVT, OBX_SETPATH_REQ_EVT}) {
    tOBX_EVT_PARAM param{};
    s.cback(h, e, param, static_cast<BT_HDR*>(GKI_getbuf(64)));
  }
  msefake::Pump();
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{
                                {h, OBX_RSP_SERVICE_UNAVAILABLE}, {h, OBX_RSP_BAD_REQUEST},
                                {h, OBX_RSP_BAD_REQUEST}, {h, OBX_RSP_BAD_REQUEST}}));

  g_ev.clear();
  BTA_MseStop(3);
  BTA_MseStop(3);
  msefake::Pump();
  EXPECT_EQ(g_ev, std::vector<Ev>({{BTA_MSE_STOP_EVT, 0, 3}, {BTA_MSE_STOP_EVT, 1, 3}}));
  expect_nothing_left();
}

TEST_F(Mse, StartsThatCannotRunLeaveNothingBehind) {
  struct Case {
    const char* what;
    tGOEP_STATUS goep;
    bool goep_record;
    tOBX_STATUS obx;
    uint8_t status;
  } cases[] = {
      {"record refused", GOEP_ERROR, false, OBX_SUCCESS, 1},
      {"record half made", GOEP_RESOURCES, true, OBX_SUCCESS, 1},
      {"server refused", GOEP_SUCCESS, false, OBX_NO_RESOURCES, 3},
  };
  for (const Case& c : cases) {
    msefake::g_goep_result = c.goep;
    msefake::g_goep_leaves_record = c.goep_record;
    msefake::g_start_result = c.obx;
    EXPECT_EQ(start(1), (Ev{BTA_MSE_START_EVT, c.status, 1})) << c.what;
    expect_nothing_left();
    // The slot and the id are free again.
    msefake::g_goep_result = GOEP_SUCCESS;
    msefake::g_start_result = OBX_SUCCESS;
    EXPECT_EQ(start(1), (Ev{BTA_MSE_START_EVT, 0, 1})) << c.what;
    g_ev.clear();
    BTA_MseStop(1);
    msefake::Pump();
    expect_nothing_left();
  }
}

TEST_F(Mse, FourInstancesWithTheirOwnIds) {
  EXPECT_EQ(start(0), (Ev{BTA_MSE_START_EVT, 0, 0}));
  EXPECT_EQ(start(0), (Ev{BTA_MSE_START_EVT, 9, 0}));  // id in use
  EXPECT_EQ(start(1), (Ev{BTA_MSE_START_EVT, 0, 1}));
  EXPECT_EQ(start(2), (Ev{BTA_MSE_START_EVT, 0, 2}));
  EXPECT_EQ(start(3), (Ev{BTA_MSE_START_EVT, 0, 3}));
  EXPECT_EQ(start(4), (Ev{BTA_MSE_START_EVT, 3, 4}));  // a fifth
  EXPECT_EQ(msefake::g_records.size(), 4u);
  EXPECT_EQ(msefake::g_uuids.count(0x1132), 1u);
  // The UUID stays while any instance runs.
  g_ev.clear();
  BTA_MseStop(0);
  msefake::Pump();
  EXPECT_EQ(msefake::g_uuids.count(0x1132), 1u);
  EXPECT_EQ(start(0), (Ev{BTA_MSE_START_EVT, 0, 0}));
  g_ev.clear();
  BTA_MseClose(2);
  BTA_MseClose(9);
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  BTA_MseMaClose(peer, 2);
  msefake::Pump();
  EXPECT_EQ(g_ev, std::vector<Ev>({{BTA_MSE_MA_CLOSE_EVT, 0, 2}, {BTA_MSE_MA_CLOSE_EVT, 1, 9},
                                   {BTA_MSE_MA_CLOSE_EVT, 1, 2}}));
  // Enabling again leaves the running module alone.
  g_ev.clear();
  BTA_MseEnable(cback2, 8);
  msefake::Pump();
  EXPECT_EQ(g_ev2, std::vector<Ev>({{BTA_MSE_ENABLE_EVT, 1, 8}}));
  EXPECT_EQ(msefake::g_servers.size(), 4u);
  // Disable stops each instance, then reports.
  BTA_MseDisable();
  msefake::Pump();
  EXPECT_EQ(g_ev, std::vector<Ev>({{BTA_MSE_STOP_EVT, 0, 0}, {BTA_MSE_STOP_EVT, 0, 1}, {BTA_MSE_STOP_EVT, 0, 2},
                                   {BTA_MSE_STOP_EVT, 0, 3}, {BTA_MSE_DISABLE_EVT, 0, 7}}));
  expect_nothing_left();
  g_ev.clear();
  EXPECT_EQ(start(5), (Ev{BTA_MSE_START_EVT, 9, 5}));  // not enabled
  BTA_MseDisable();
  msefake::Pump();
  EXPECT_EQ(g_ev.back(), (Ev{BTA_MSE_DISABLE_EVT, 1, 7}));
}

TEST(MseNames, EventCodes) {
  EXPECT_STREQ(bta_mse_evt_code(0x1C0B), "BTA_MSE_MA_OBX_CONN_EVT");
  EXPECT_STREQ(bta_mse_evt_code(0x1C1E), "BTA_MSE_MN_OBX_ABORT_RSP_EVT");
  EXPECT_STREQ(bta_mse_evt_code(0x1C1F), "Unknown MSE event code");
  EXPECT_STREQ(bta_mse_evt_code(0x1C27), "BTA_MSE_API_ENABLE_EVT");
  EXPECT_STREQ(bta_mse_evt_code(0x1C28), "Unknown MSE event code");
  EXPECT_STREQ(bta_mse_evt_code(0x1C2D), "BTA_MSE_API_MN_CLOSE_EVT");
}

}  // namespace
