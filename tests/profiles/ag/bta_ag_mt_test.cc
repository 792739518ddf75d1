// The audio gateway module in the real protocol task, its RFCOMM ports
// played by the test: registration with records and servers, the service
// level connection of a hands-free unit byte for byte (parse mode), ringing
// with caller id every 4 s, pass-through answers and the SLC report, close
// and disable, and a hostile unit (floods, overlong lines, a unit that stops
// reading).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdp/sdp_api.h"
#include "tests/profiles/ag/ag_test_rig.h"
#include "tests/profiles/jv/jv_port_fake.h"

namespace {

using agtest::AgRig;
using agtest::events_of;
using agtest::g_ev;
using std::chrono::milliseconds;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0F, 0x0F, 0x0F};

std::string Written(uint16_t h) {
  const auto w = jv_fake::port(h).written;
  return std::string(w.begin(), w.end());
}
void ClearWritten(uint16_t h) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::st().ports[h].written.clear();
}
// The server port of a service class, 0 when none.
uint16_t ServerOf(uint16_t uuid) {
  for (uint16_t h : jv_fake::used_ports()) {
    const jv_fake::Port p = jv_fake::port(h);
    if (p.is_server && p.uuid == uuid) return h;
  }
  return 0;
}
std::vector<uint8_t> Record(uint32_t handle) {
  std::vector<uint8_t> b(1024);
  int32_t len = static_cast<int32_t>(b.size());
  const int32_t off = SDP_ReadRecord(handle, b.data(), &len);
  if (off < 0) return {};
  return std::vector<uint8_t>(b.begin() + off, b.begin() + off + len);
}
bool Contains(const std::vector<uint8_t>& hay, std::vector<uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class AgModule : public AgRig {
 protected:
  void SetUp() override { jv_fake::reset(); }
  void enabled() override {
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().calls.clear();
  }
  // A hands-free unit connects to the HFP server port; its handle.
  uint16_t ConnectHf() {
    const uint16_t h = ServerOf(0x111F);
    EXPECT_NE(h, 0);
    EXPECT_TRUE(rig_.in_btu([h] { jv_fake::open(h, kPeer); }));
    fence();
    return h;
  }
  // The unit sends bytes; returns what the AG answered to them.
  std::string Send(uint16_t h, const std::string& s) {
    ClearWritten(h);
    EXPECT_TRUE(rig_.in_btu([h, s] { jv_fake::receive(h, std::vector<uint8_t>(s.begin(), s.end())); }));
    fence();
    return Written(h);
  }
  void Result(uint8_t code, const char* text = "", uint16_t num = 0, uint16_t audio = 0) {
    tBTA_AG_RES_DATA d{};
    snprintf(d.str, sizeof(d.str), "%s", text);
    d.num = num;
    d.audio_handle = audio;
    BTA_AgResult(1, code, &d);
    fence();
  }
  tBTA_AG_SCB Scb(int i = 0) {
    tBTA_AG_SCB s{};
    rig_.in_btu([&] { s = bta_ag_cb.scb[i]; });
    return s;
  }
};

TEST_F(AgModule, RegistersTwoRecordsAndServersAndAThirdIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  const jv_fake::Port hf = jv_fake::port(ServerOf(0x111F));
  const jv_fake::Port hs = jv_fake::port(ServerOf(0x1112));
  EXPECT_EQ(hf.scn, 1);
  EXPECT_GE(hs.scn, 2);
  EXPECT_EQ(hf.mtu, 256);
  EXPECT_EQ(hf.mask, PORT_EVT_RX_DATA | PORT_EVT_TX_EMPTY);
  std::vector<uint8_t> hfp, hsp;
  ASSERT_TRUE(rig_.in_btu([&] {
    hfp = Record(bta_ag_cb.profile[BTA_AG_HFP].sdp_handle);
    hsp = Record(bta_ag_cb.profile[BTA_AG_HSP].sdp_handle);
  }));
  // SupportedFeatures 0x0003 and Network 1 from 0x101E3; Handsfree 1.5; Headset 1.2.
  EXPECT_TRUE(Contains(hfp, {0x09, 0x03, 0x11, 0x09, 0x00, 0x03}));
  EXPECT_TRUE(Contains(hfp, {0x09, 0x03, 0x01, 0x08, 0x01}));
  EXPECT_TRUE(Contains(hfp, {0x19, 0x11, 0x1E, 0x09, 0x01, 0x05}));
  EXPECT_TRUE(Contains(hsp, {0x19, 0x11, 0x08, 0x09, 0x01, 0x02}));
  EXPECT_TRUE(Contains(hsp, {'H', 'e', 'a', 'd', 's', 'e', 't', ' ', 'G'}));

  reg();
  EXPECT_EQ(events_of(BTA_AG_REGISTER_EVT).size(), 2u);
  const size_t ports = jv_fake::used_ports().size();
  reg();
  EXPECT_EQ(events_of(BTA_AG_REGISTER_EVT).size(), 2u);
  EXPECT_EQ(jv_fake::used_ports().size(), ports);
}

TEST_F(AgModule, ServiceLevelConnectionOfAHandsFreeUnitByteForByte) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  const uint16_t h = ConnectHf();
  ASSERT_EQ(events_of(BTA_AG_OPEN_EVT).size(), 1u);
  EXPECT_EQ(events_of(BTA_AG_OPEN_EVT)[0].data.open.service_id, 6);
  EXPECT_EQ(events_of(BTA_AG_OPEN_EVT)[0].data.open.status, 0);
  // The headset server goes while the hands-free unit is connected.
  EXPECT_EQ(ServerOf(0x1112), 0);

  EXPECT_EQ(Send(h, "AT+BRSF=31\r"), "\r\n+BRSF: 483\r\n\r\nOK\r\n");
  EXPECT_EQ(Send(h, "AT+CIND=?\r"),
            std::string("\r\n+CIND: ") + p_bta_ag_cfg->cind_info + "\r\n\r\nOK\r\n");
  EXPECT_EQ(Send(h, "AT+CIND?\r"), "");
  ASSERT_EQ(events_of(BTA_AG_AT_CIND_EVT).size(), 1u);
  ClearWritten(h);
  Result(BTA_AG_CIND_RES, "0,0,1,5,0,5,0,0");
  EXPECT_EQ(Written(h), "\r\n+CIND: 0,0,1,5,0,5,0,0\r\n\r\nOK\r\n");
  EXPECT_EQ(Send(h, "AT+CMER=3,0,0,1\r"), "\r\nOK\r\n");
  EXPECT_TRUE(events_of(BTA_AG_CONN_EVT).empty()) << "three-way calling on both sides: the SLC waits for +CHLD";
  EXPECT_EQ(Send(h, "AT+CHLD=?\r"), "\r\n+CHLD: (0,1,2,3,4)\r\n\r\nOK\r\n");
  ASSERT_EQ(events_of(BTA_AG_CONN_EVT).size(), 1u);
  EXPECT_EQ(events_of(BTA_AG_CONN_EVT)[0].data.conn.peer_feat, 31);

  // Errors as the unit sees them, before and after +CMEE.
  EXPECT_EQ(Send(h, "AT+VGS=16\r"), "\r\nERROR\r\n");
  EXPECT_EQ(Send(h, "AT+CMEE=1\r"), "\r\nOK\r\n");
  EXPECT_EQ(Send(h, "AT+BIA=2\r"), "\r\n+CME ERROR: 21\r\n");
  EXPECT_EQ(Send(h, "ATD12a;\r"), "\r\n+CME ERROR: 27\r\n");
  EXPECT_EQ(Send(h, "AT+FOO\r"), "\r\n+CME ERROR: 4\r\n");
  EXPECT_EQ(Send(h, "AT+BIA=,1,0\r"), "\r\nOK\r\n");
  EXPECT_EQ(Scb().bia_masked_out, 1u << 3);
  EXPECT_EQ(Send(h, "ATD>12;\r"), "");
  ASSERT_EQ(events_of(BTA_AG_AT_D_EVT).size(), 1u);
  EXPECT_STREQ(events_of(BTA_AG_AT_D_EVT)[0].data.val.str, ">12;");
}

TEST_F(AgModule, EnhancedCallControlOnBothSidesGetsTheLongChldAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  const uint16_t h = ConnectHf();
  ASSERT_TRUE(rig_.in_btu([] { bta_ag_cb.scb[0].peer_version = 0x0105; }));
  // Enhanced call control and a bit above the low byte: all are kept.
  EXPECT_EQ(Send(h, "AT+BRSF=320\r"), "\r\n+BRSF: 483\r\n\r\nOK\r\n");
  // Without three-way calling on the unit, +CMER completes the SLC.
  EXPECT_EQ(Send(h, "AT+CMER=3,0,0,1\r"), "\r\nOK\r\n");
  ASSERT_EQ(events_of(BTA_AG_CONN_EVT).size(), 1u);
  EXPECT_EQ(events_of(BTA_AG_CONN_EVT)[0].data.conn.peer_feat, 320);
  EXPECT_EQ(Send(h, "AT+CHLD=?\r"), "\r\n+CHLD: (0,1,1x,2,2x,3,4)\r\n\r\nOK\r\n");
  EXPECT_EQ(events_of(BTA_AG_CONN_EVT).size(), 1u);
}

TEST_F(AgModule, IncomingCallRingsWithCallerIdEveryFourSeconds) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  const uint16_t h = ConnectHf();
  Send(h, "AT+BRSF=0\rAT+CMER=3,0,0,1\r");
  EXPECT_EQ(Send(h, "AT+CLIP=1\r"), "\r\nOK\r\n");
  ClearWritten(h);
  Result(BTA_AG_IN_CALL_RES, "\"5551234\"", 0);
  const std::string ring = "\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n";
  EXPECT_EQ(Written(h), "\r\n+CIEV: 2,1\r\n" + ring);
  // When each ring arrives. The first period starts within a tick of the
  // module's 1 s timer; the rings after it are set from the tick itself, so
  // they come 4 s apart. The shortest of those periods is the one least
  // delayed by a loaded machine.
  std::vector<std::chrono::steady_clock::time_point> at;
  for (size_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(hvp::test::eventually([&] { return Written(h).size() >= 14 + n * ring.size(); }, milliseconds(40000)))
        << Written(h);
    at.push_back(std::chrono::steady_clock::now());
  }
  const auto period = std::min(at[1] - at[0], at[2] - at[1]);
  EXPECT_GE(period, milliseconds(3500));
  EXPECT_LE(period, milliseconds(4500));
  EXPECT_EQ(Written(h), "\r\n+CIEV: 2,1\r\n" + ring + ring + ring + ring);
  ClearWritten(h);
  Result(BTA_AG_IN_CALL_CONN_RES);
  EXPECT_EQ(Written(h), "\r\n+CIEV: 1,1\r\n\r\n+CIEV: 2,0\r\n");
  std::this_thread::sleep_for(milliseconds(4500));
  EXPECT_EQ(Written(h), "\r\n+CIEV: 1,1\r\n\r\n+CIEV: 2,0\r\n") << "the ring timer stopped";
  // A number type of 145 stays.
  ClearWritten(h);
  Result(BTA_AG_END_CALL_RES);
  Result(BTA_AG_IN_CALL_RES, "\"+4455\"", 145);
  EXPECT_NE(Written(h).find("+CLIP: \"+4455\",145\r\n"), std::string::npos) << Written(h);
}

TEST_F(AgModule, ClipTextIsCutToItsField) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  const uint16_t h = ConnectHf();
  Send(h, "AT+BRSF=0\rAT+CMER=3,0,0,1\rAT+CLIP=1\r");
  ClearWritten(h);
  Result(BTA_AG_IN_CALL_RES, std::string(512, '9').c_str(), 129);
  const tBTA_AG_SCB s = Scb();
  EXPECT_EQ(strnlen(s.clip, sizeof(s.clip)), sizeof(s.clip) - 1);
  EXPECT_EQ(std::string(s.clip).substr(std::string(s.clip).size() - 4), ",129");
}

TEST_F(AgModule, HostileUnitLeavesTheGatewayServingWithBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  const uint16_t h = ConnectHf();
  Send(h, "AT+BRSF=0\rAT+CMER=3,0,0,1\r");

  // Overlong lines without terminators, and control bytes.
  const std::string junk(20000, 'x');
  EXPECT_EQ(Send(h, junk), "");
  EXPECT_EQ(Send(h, std::string(600, 'A') + "\r"), "");
  EXPECT_EQ(Send(h, "AT+VGS=3\r"), "\r\nOK\r\n");

  // A unit that stops reading: answers wait up to the bound, the rest goes.
  {
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().write_room = 0;
  }
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "AT+VGS=1\r";
  for (int i = 0; i < 30; ++i) Send(h, hundred);
  tBTA_AG_SCB s = Scb();
  EXPECT_LE(s.tx_q_bytes, BTA_AG_TX_Q_MAX);
  EXPECT_GE(s.tx_q_bytes, BTA_AG_TX_Q_MAX - 6);
  {
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().write_room = -1;
  }
  ASSERT_TRUE(rig_.in_btu([h] { jv_fake::event(h, PORT_EVT_TX_EMPTY); }));
  fence();
  std::string want;
  for (uint32_t i = 0; i < BTA_AG_TX_Q_MAX / 6; ++i) want += "\r\nOK\r\n";
  EXPECT_EQ(Written(h), want);
  EXPECT_EQ(Scb().tx_q_bytes, 0);
  EXPECT_EQ(Send(h, "AT+VGM=4\r"), "\r\nOK\r\n");

  // An answer the port takes only in part: the rest follows when it has room.
  {
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().write_room = 5;
  }
  EXPECT_EQ(Send(h, "AT+BRSF=1\r"), "\r\n+BR");
  {
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().write_room = -1;
  }
  ASSERT_TRUE(rig_.in_btu([h] { jv_fake::event(h, PORT_EVT_TX_EMPTY); }));
  fence();
  EXPECT_EQ(Written(h), "\r\n+BRSF: 483\r\n\r\nOK\r\n");

  // Commands out of order and many in one packet are each answered.
  const std::string all = Send(h, "AT+CHLD=?\rAT+CIND=?\rAT+BRSF=2\r");
  EXPECT_EQ(all.rfind("\r\n+CHLD: (0,1,2,3,4)\r\n\r\nOK\r\n\r\n+CIND: ", 0), 0u) << all;
  EXPECT_TRUE(all.ends_with("\r\nOK\r\n\r\n+BRSF: 483\r\n\r\nOK\r\n")) << all;
}

TEST_F(AgModule, PassThroughCarriesBytesBothWaysAndTheFrameworkReportsTheSlc) {
  static hvp::test::SyncLog<std::string> rx;
  rx.clear();
  static const tBTA_AG_CO_IF co = {
      [] {}, [](uint16_t, const uint8_t* p, uint16_t n) { rx.add(std::string(reinterpret_cast<const char*>(p), n)); },
      [](uint16_t, uint8_t) {}, [](uint16_t) {}, [](uint16_t, uint8_t, uint8_t) {}};
  bta_ag_co_install(&co);
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PASS_THROUGH));
  const uint16_t h = ConnectHf();
  EXPECT_EQ(Send(h, "AT+BRSF=31\r"), "") << "the framework answers";
  ASSERT_EQ(rx.get(), std::vector<std::string>{"AT+BRSF=31\r"});

  std::string big;
  for (int i = 0; i < 10000; ++i) big += static_cast<char>('a' + i % 26);
  ClearWritten(h);
  bta_ag_ci_rx_write(1, big.data(), static_cast<uint16_t>(big.size()));
  fence();
  EXPECT_EQ(Written(h), big);

  EXPECT_TRUE(events_of(BTA_AG_CONN_EVT).empty());
  bta_ag_ci_slc_ready(1);
  fence();
  EXPECT_EQ(events_of(BTA_AG_CONN_EVT).size(), 1u);

  // The application flows the unit off and on.
  bta_ag_ci_rx_flow(1, FALSE);
  bta_ag_ci_rx_flow(1, TRUE);
  fence();
  EXPECT_EQ(jv_fake::st().flow, (std::vector<std::string>{"flow " + std::to_string(h) + " 0",
                                                           "flow " + std::to_string(h) + " 1"}));
  bta_ag_co_install(nullptr);
}

TEST_F(AgModule, AnUnreportedHandsFreeSlcStillConnectsAfterFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PASS_THROUGH));
  const auto t0 = std::chrono::steady_clock::now();
  ConnectHf();
  ASSERT_TRUE(hvp::test::eventually([] { return !events_of(BTA_AG_CONN_EVT).empty(); }, milliseconds(50000)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(4500));
}

TEST_F(AgModule, EnablingAgainWhileConnectedLeavesNoTimerBehind) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PASS_THROUGH));
  ConnectHf();  // the 5 s SLC timer runs
  ASSERT_TRUE(rig_.in_btu([] { BTA_AgEnable(BTA_AG_PASS_THROUGH, agtest::ag_cb); }));
  fence();
  reg();
  // The timer list still works: a new connection's SLC timer fires.
  g_ev.clear();
  ConnectHf();
  ASSERT_TRUE(hvp::test::eventually([] { return !events_of(BTA_AG_CONN_EVT).empty(); }, milliseconds(50000)));
  EXPECT_EQ(events_of(BTA_AG_CONN_EVT).size(), 1u);
}

TEST_F(AgModule, AHeadsetIsConnectedAtOnceAndClosesBackToListening) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  const uint16_t h = ServerOf(0x1112);
  ASSERT_TRUE(rig_.in_btu([h] { jv_fake::open(h, kPeer); }));
  fence();
  EXPECT_EQ(agtest::event_list(), (std::vector<uint8_t>{BTA_AG_ENABLE_EVT, BTA_AG_REGISTER_EVT, BTA_AG_OPEN_EVT,
                                                        BTA_AG_CONN_EVT}));
  EXPECT_EQ(Send(h, "AT+CKPD=200\r"), "\r\nOK\r\n");
  EXPECT_EQ(events_of(BTA_AG_AT_CKPD_EVT).size(), 1u);
  ClearWritten(h);
  tBTA_AG_RES_DATA d{};
  d.num = 7;
  BTA_AgResult(BTA_AG_HANDLE_ALL, BTA_AG_SPK_RES, &d);
  fence();
  EXPECT_EQ(Written(h), "\r\n+VGS= 7\r\n");
  EXPECT_EQ(ServerOf(0x111F), 0);
  ASSERT_TRUE(rig_.in_btu([h] { jv_fake::close(h, PORT_MGMT_CLOSED); }));
  fence();
  EXPECT_EQ(events_of(BTA_AG_CLOSE_EVT).size(), 1u);
  EXPECT_NE(ServerOf(0x111F), 0) << "the hands-free server listens again";
  EXPECT_NE(ServerOf(0x1112), 0);
}

// The SCO hook hears which peer the gateway no longer needs audio for.
hvp::test::SyncLog<std::vector<uint8_t>> g_unuse;
void OnSco(tBTA_SYS_CONN_STATUS st, uint8_t, uint8_t, const uint8_t* peer) {
  if (st == BTA_SYS_SCO_CLOSE && peer != nullptr) g_unuse.add(std::vector<uint8_t>(peer, peer + 6));
}

TEST_F(AgModule, TheClosedPeersAddressReachesTheScoHook) {
  g_unuse.clear();
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  ASSERT_TRUE(rig_.in_btu([] { bta_sys_sco_register(OnSco); }));
  const uint16_t h = ServerOf(0x1112);
  ASSERT_TRUE(rig_.in_btu([h] { jv_fake::open(h, kPeer); }));
  fence();
  ASSERT_TRUE(rig_.in_btu([h] { jv_fake::close(h, PORT_MGMT_CLOSED); }));
  fence();
  rig_.in_btu([] { bta_sys_sco_register(nullptr); });
  ASSERT_FALSE(g_unuse.get().empty());
  EXPECT_EQ(g_unuse.get().back(), std::vector<uint8_t>(kPeer, kPeer + 6));
}

TEST_F(AgModule, DisableWhileConnectedClosesFirstAndFreesTheScb) {
  ASSERT_NO_FATAL_FAILURE(start(BTA_AG_PARSE));
  const uint16_t h = ConnectHf();
  BTA_AgDisable();
  fence();
  EXPECT_EQ(jv_fake::count_calls("remove_conn " + std::to_string(h)), 1u);
  EXPECT_TRUE(Scb().in_use);
  ASSERT_TRUE(rig_.in_btu([h] { jv_fake::close(h, PORT_MGMT_CLOSED); }));
  fence();
  EXPECT_EQ(events_of(BTA_AG_CLOSE_EVT).size(), 1u);
  EXPECT_FALSE(Scb().in_use);
}

}  // namespace
