// The data gateway module's state machine over scripted layers below it:
// server sharing, the block limit, connections of servers and clients,
// discovery and name matching, the order of port events and the failures
// that must report and free their block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/dg/bta_dg_int.h"
#include "tests/profiles/dg/dg_fakes.h"

namespace {

// Drives the data gateway module through its public calls and the callbacks it gives to the layers
// below, then checks what comes out at both ends. Events for the application are copied into g_ev,
// calls to its data functions become lines in g_co, and calls downwards are logged by dg_fake. The
// module's messages wait in a queue, so a test acts, calls run() (port_mgmt, port_event and
// discover do so themselves) and then compares. SetUp empties the logs before enabling the module,
// and ports are numbered from 1, so tests can name port 1 outright.
struct Ev {
  tBTA_DG_EVT evt;
  tBTA_DG data;
};
std::vector<Ev> g_ev;
// Copies the event data, so tests can read it after the callback has returned. A null pointer is
// stored as a zeroed tBTA_DG.
void cback(tBTA_DG_EVT e, tBTA_DG* p) { g_ev.push_back({e, p != nullptr ? *p : tBTA_DG{}}); }

std::vector<std::string> g_co;
// The return value picks the data paths: with 0x22 the module asks for data through co_rx_path and
// co_tx_path and sets no data callback, which the tests below depend on.
uint8_t co_init(uint16_t h, uint8_t app) {
  g_co.push_back("init " + std::to_string(h) + " " + std::to_string(app));
  return 0x22;
}
void co_open(uint16_t h, uint8_t, uint8_t svc, uint16_t mtu) {
  g_co.push_back("open " + std::to_string(h) + " svc " + std::to_string(svc) + " mtu " + std::to_string(mtu));
}
void co_close(uint16_t h, uint8_t) { g_co.push_back("close " + std::to_string(h)); }
void co_tx_path(uint16_t h, uint8_t) { g_co.push_back("tx_path " + std::to_string(h)); }
void co_rx_path(uint16_t h, uint8_t, uint16_t) { g_co.push_back("rx_path " + std::to_string(h)); }
// Takes over the buffer and frees it, as nothing here reads the data.
void co_tx_writebuf(uint16_t, uint8_t, BT_HDR* b) { GKI_freebuf(b); }
void co_tx_write(uint16_t, uint8_t, const uint8_t*, uint16_t) {}
void co_rx_flow(uint16_t, uint8_t, uint8_t) {}
void co_control(uint16_t h, uint8_t, uint8_t mask, uint8_t values) {
  g_co.push_back("control " + std::to_string(h) + " " + std::to_string(mask) + " " + std::to_string(values));
}
// Filled by position, so the functions must stay in the order of the members of tBTA_DG_CO_IF.
const tBTA_DG_CO_IF kCo = {co_init, co_open, co_close, co_tx_path, co_rx_path, co_tx_writebuf, co_tx_write,
                           co_rx_flow, co_control};

class DgModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The buffer pools must exist before the module is enabled, because its messages are GKI
    // buffers.
    GKI_init();
    dg_fake::reset();
    g_ev.clear();
    g_co.clear();
    bta_dg_co_install(&kCo);
    BTA_DgEnable(cback);
    run();
    // Stops here if the enable event did not come, since the next line reads g_ev[0].
    ASSERT_EQ(g_ev.size(), 1u);
    EXPECT_EQ(g_ev[0].evt, BTA_DG_ENABLE_EVT);
    g_ev.clear();
  }
  void TearDown() override {
    bta_dg_co_install(nullptr);
    // Also frees messages that a test left undelivered.
    dg_fake::reset();
  }
  // Delivers what was posted, as the protocol task would.
  void run() {
    // Handling a message may post another, so the queue is tested afresh each round and the
    // message is taken off before it is handled.
    while (!dg_fake::st().posted.empty()) {
      BT_HDR* m = dg_fake::st().posted.front();
      dg_fake::st().posted.pop_front();
      // A true result leaves the message with the caller, who frees it. After false it is no
      // longer the caller's, and freeing it here would free it twice.
      if (bta_dg_hdl_event(m)) GKI_freebuf(m);
    }
  }
  std::vector<tBTA_DG_EVT> events() {
    std::vector<tBTA_DG_EVT> v;
    for (const Ev& e : g_ev) v.push_back(e.evt);
    return v;
  }
  // Free buffers over all pools.
  static int free_bufs() {
    int n = 0;
    for (uint8_t p = 0; p < GKI_NUM_TOTAL_BUF_POOLS; ++p) n += GKI_poolfreecount(p);
    return n;
  }
  int in_use() {
    int n = 0;
    for (const tBTA_DG_SCB& s : bta_dg_cb.scb) n += s.in_use;
    return n;
  }
  // Plays the port layer: calls the management callback the module gave when port h was made, then
  // delivers what that posted. The port must have been listened on or connected first, or there is
  // no callback to call.
  void port_mgmt(uint16_t h, uint32_t code) {
    dg_fake::st().mgmt[h](code, h);
    run();
  }
  void port_event(uint16_t h, uint32_t ev) {
    dg_fake::st().event_cb[h](ev, h);
    run();
  }
  // A client's discovery finds `recs`; the search's callback reports `status`.
  void discover(std::vector<dg_fake::Rec> recs, uint16_t status = 0) {
    dg_fake::st().recs = std::move(recs);
    // A failed ASSERT returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end their own test too.
    ASSERT_NE(dg_fake::st().sdp_cb, nullptr);
    dg_fake::st().sdp_cb(status);
    run();
  }
};

TEST_F(DgModule, ServersShareTheirRecordUntilTheLastGoes) {
  BTA_DgListen(2, 0x37, "Dial-up Networking", 5);
  BTA_DgListen(2, 0x37, "Dial-up Networking", 6);
  run();
  ASSERT_EQ(events(), (std::vector<tBTA_DG_EVT>{BTA_DG_LISTEN_EVT, BTA_DG_LISTEN_EVT}));
  // Two listens, one record: the second server joins the record and channel of the first.
  EXPECT_EQ(dg_fake::count_prefix("create_record"), 1u);
  EXPECT_TRUE(dg_fake::called("add_record 1103 Dial-up Networking scn 2 rec 10001"));
  EXPECT_TRUE(dg_fake::called("add_uuid 1103"));
  // Both servers listen on the one channel, each on its own port.
  EXPECT_EQ(dg_fake::count_prefix("listen 1103 Dial-up Networking scn 2 mtu 1670 mask 37"), 2u);
  EXPECT_TRUE(dg_fake::called("mask 1 30d1d"));
  EXPECT_TRUE(dg_fake::called("mask 2 30d1d"));
  // Pull paths: no data callback.
  EXPECT_EQ(dg_fake::count_prefix("data_cb"), 0u);

  // The listen events are still g_ev[0] and g_ev[1] later on, because new events are added at the
  // end.
  BTA_DgShutdown(g_ev[0].data.listen.handle);
  run();
  EXPECT_TRUE(dg_fake::called("shutdown 1"));
  EXPECT_EQ(dg_fake::count_prefix("delete_record"), 0u) << "the other server keeps the record";
  EXPECT_EQ(dg_fake::count_prefix("free_scn"), 0u);
  EXPECT_EQ(dg_fake::count_prefix("sec_clr"), 0u);
  EXPECT_EQ(in_use(), 1);
  BTA_DgShutdown(g_ev[1].data.listen.handle);
  run();
  // With the last server gone, the record, channel, security entry and UUID are given back
  // together. None of the four may go earlier, as the other server still needs them.
  EXPECT_TRUE(dg_fake::called("delete_record 10001"));
  EXPECT_TRUE(dg_fake::called("free_scn 2"));
  EXPECT_TRUE(dg_fake::called("sec_clr 3"));
  EXPECT_TRUE(dg_fake::called("remove_uuid 1103"));
  EXPECT_EQ(in_use(), 0);
}

TEST_F(DgModule, SixthRequestIsDroppedAndAFailedListenReportsClose) {
  // Five requests take up the five control blocks; the two that follow, a listen and an open, find
  // none free.
  for (uint8_t i = 0; i < 5; ++i) BTA_DgListen(1, 0, "Serial Port", i);
  run();
  ASSERT_EQ(in_use(), 5);
  g_ev.clear();
  BTA_DgListen(1, 0, "Other", 0);
  BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  BTA_DgOpen(peer, 1, 0, nullptr, 1);
  run();
  EXPECT_TRUE(g_ev.empty()) << "out of blocks: nothing is reported";
  EXPECT_EQ(in_use(), 5);

  BTA_DgDisable();
  run();
  EXPECT_EQ(in_use(), 0);
  g_ev.clear();
  // The record is made before the port listens, so a listen that fails must undo it.
  dg_fake::st().listen_fails = true;
  BTA_DgListen(3, 0, "Fax", 2);
  run();
  ASSERT_EQ(events(), std::vector<tBTA_DG_EVT>{BTA_DG_CLOSE_EVT});
  EXPECT_EQ(g_ev[0].data.close.app_id, 2);
  EXPECT_EQ(in_use(), 0) << "the block is freed";
  // The call log was not cleared in between: one deletion belongs to the five servers that shared
  // a record, the second to the failed one.
  EXPECT_EQ(dg_fake::count_prefix("delete_record"), 2u) << "its record goes with it";
}

TEST_F(DgModule, ServerConnectionOpensClosesAndListensAgain) {
  BTA_DgListen(1, 6, "Serial Port", 0);
  run();
  const uint16_t h = g_ev.at(0).data.listen.handle;
  port_mgmt(1, PORT_SUCCESS);
  ASSERT_EQ(g_ev.back().evt, BTA_DG_OPEN_EVT);
  EXPECT_EQ(g_ev.back().data.open.handle, h);
  EXPECT_EQ(g_ev.back().data.open.service, 1);
  // The address comes from the fake PORT_CheckConnection, whose second byte is 0xAA; the 990 below
  // is the fake's peer_mtu.
  EXPECT_EQ(g_ev.back().data.open.bd_addr[1], 0xAA);
  EXPECT_EQ(g_co, (std::vector<std::string>{"init 1 0", "open 1 svc 1 mtu 990"}));
  EXPECT_EQ(bta_dg_cb.scb[0].state, BTA_DG_OPEN_ST);

  // Flow, transmit empty, data received, modem lines: in that order.
  g_co.clear();
  port_event(1, PORT_EVT_RX_DATA | PORT_EVT_TX_EMPTY | PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON | PORT_EVT_DSR_CHANGE |
                    PORT_EVT_DSR_ON);
  // The first rx_path comes from flow being on, the second from the empty transmit queue, tx_path
  // from the received data, and the control line from DSR (mask 1, value 1).
  EXPECT_EQ(g_co, (std::vector<std::string>{"rx_path 1", "rx_path 1", "tx_path 1", "control 1 1 1"}));
  // Peer flow off: the application's data waits.
  g_co.clear();
  // A change without PORT_EVT_FLOW_ON means flow off. The application's ready call must then not
  // lead to rx_path.
  port_event(1, PORT_EVT_FLOW_CHANGE);
  bta_dg_ci_rx_ready(1);
  run();
  EXPECT_TRUE(g_co.empty());
  // CTS changed while on, RING with the ring bit: RTS set, RI set.
  dg_fake::st().modem_status = PORT_RING_ON;
  // The ring event carries no on or off bit, so the module has to read the modem status, set just
  // above. Mask 6 and values 6 say that two signals changed and both are on.
  port_event(1, PORT_EVT_CTS_CHANGE | PORT_EVT_CTS_ON | PORT_EVT_RI_CHANGE);
  EXPECT_EQ(g_co.back(), "control 1 6 6");
  // The application's signals go to the port: DTR set, RTS cleared, DCD set.
  bta_dg_ci_control(1, BTA_DG_DTR | BTA_DG_RTS | BTA_DG_DCD, BTA_DG_DTR | BTA_DG_DCD);
  run();
  EXPECT_TRUE(dg_fake::called("control 1 1"));
  EXPECT_TRUE(dg_fake::called("control 1 4"));
  EXPECT_TRUE(dg_fake::called("control 1 7"));

  // A buffer handed in on the pull path is freed, not kept.
  const uint16_t free_before = GKI_poolfreecount(GKI_POOL_ID_3);
  auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  b->len = 10;
  b->offset = 20;
  bta_dg_ci_rx_writebuf(1, b);
  run();
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), free_before);
  EXPECT_EQ(dg_fake::count_prefix("write"), 0u);

  g_co.clear();
  port_mgmt(1, PORT_MGMT_CLOSED);
  EXPECT_EQ(g_ev.back().evt, BTA_DG_CLOSE_EVT);
  EXPECT_EQ(bta_dg_cb.scb[0].state, BTA_DG_INIT_ST);
  EXPECT_EQ(in_use(), 1) << "a server block stays";
  // The same handle is used again, so the application need not listen anew.
  EXPECT_EQ(g_co, (std::vector<std::string>{"close 1", "init 1 0"})) << "and its port is taken up again";
  // It opens again.
  port_mgmt(1, PORT_SUCCESS);
  EXPECT_EQ(g_ev.back().evt, BTA_DG_OPEN_EVT);
  // Shutting an open server down reports the close and frees the block.
  BTA_DgShutdown(h);
  run();
  EXPECT_EQ(g_ev.back().evt, BTA_DG_CLOSE_EVT);
  EXPECT_EQ(in_use(), 0);
}

// Each row gives the name asked for and the records found. A comparison over the shorter length
// would wrongly accept "My" for "My Port" in either direction; one trailing terminator in the
// peer's name is allowed.
TEST_F(DgModule, ClientFindsTheRecordByItsWholeName) {
  struct Case {
    const char* name;
    const char* wanted;
    std::vector<dg_fake::Rec> recs;
    int scn;  // 0: no record taken
  };
  auto rec = [](uint8_t scn, std::string n, bool rfcomm = true, bool has_name = true) {
    dg_fake::Rec r;
    r.scn = scn;
    r.name = std::move(n);
    r.rfcomm = rfcomm;
    r.has_name = has_name;
    return r;
  };
  const Case cases[] = {
      {"any_name_takes_first_with_rfcomm", "", {rec(4, "x", false), rec(7, "Other")}, 7},
      {"exact_name", "My Port", {rec(3, "My"), rec(5, "My Port")}, 5},
      {"name_with_terminator", "My Port", {rec(6, std::string("My Port\0", 8))}, 6},
      {"longer_peer_name", "My", {rec(3, "My Port")}, 0},
      {"shorter_peer_name", "My Port", {rec(3, "My")}, 0},
      {"no_name_attribute", "My Port", {rec(3, "", true, false)}, 0},
      {"skips_record_without_rfcomm", "A", {rec(3, "A", false), rec(9, "A")}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the port numbers at 1 again, so port_mgmt(1, ...) fits each row that connects.
    dg_fake::reset();
    g_ev.clear();
    BD_ADDR peer = {0, 0xAA, 1, 2, 3, 4};
    BTA_DgOpen(peer, 1, 0x30, c.wanted, 2);
    run();
    ASSERT_EQ(events(), std::vector<tBTA_DG_EVT>{BTA_DG_OPENING_EVT});
    EXPECT_TRUE(dg_fake::called("init_db 1101 attrs 3"));
    ASSERT_NO_FATAL_FAILURE(discover(c.recs));
    if (c.scn != 0) {
      EXPECT_TRUE(dg_fake::called("connect 1101 scn " + std::to_string(c.scn) + " mtu 1670 mask 30"));
      EXPECT_EQ(in_use(), 1);
      port_mgmt(1, PORT_SUCCESS);
      EXPECT_EQ(g_ev.back().evt, BTA_DG_OPEN_EVT);
      // Closing takes two steps: the module asks the port to close, and the block goes when the
      // port reports that it has closed.
      BTA_DgClose(g_ev.back().data.open.handle);
      run();
      EXPECT_TRUE(dg_fake::called("close 1"));
      port_mgmt(1, PORT_MGMT_CLOSED);
    } else {
      EXPECT_EQ(dg_fake::count_prefix("connect"), 0u);
    }
    EXPECT_EQ(g_ev.back().evt, BTA_DG_CLOSE_EVT);
    EXPECT_EQ(in_use(), 0) << "a client block goes with its connection";
  }
}

TEST_F(DgModule, ClosingClientsAndFailedConnects) {
  BD_ADDR peer = {0, 0xAA, 1, 2, 3, 4};
  // Closed during discovery: the result frees the buffer and the block.
  BTA_DgOpen(peer, 2, 0, nullptr, 5);
  run();
  BTA_DgClose(g_ev.back().data.opening.handle);
  run();
  EXPECT_EQ(bta_dg_cb.scb[0].state, BTA_DG_CLOSING_ST);
  // The buffer has to outlive the close request, because the running discovery still uses it.
  ASSERT_NE(bta_dg_cb.scb[0].p_disc_buf, nullptr);
  const int free_before = free_bufs();
  ASSERT_NO_FATAL_FAILURE(discover({}));
  // The count rises by exactly one: the message carrying the result was taken and freed within
  // discover.
  EXPECT_EQ(free_bufs(), free_before + 1) << "the discovery buffer is freed";
  EXPECT_EQ(g_ev.back().evt, BTA_DG_CLOSE_EVT);
  EXPECT_EQ(in_use(), 0);
  EXPECT_EQ(dg_fake::count_prefix("connect"), 0u);

  // A failed discovery reports the close.
  g_ev.clear();
  BTA_DgOpen(peer, 2, 0, nullptr, 5);
  run();
  ASSERT_NO_FATAL_FAILURE(discover({}, 5));
  EXPECT_EQ(events(), (std::vector<tBTA_DG_EVT>{BTA_DG_OPENING_EVT, BTA_DG_CLOSE_EVT}));
  EXPECT_EQ(in_use(), 0);

  // A connect that cannot start reports the close and frees the block.
  g_ev.clear();
  dg_fake::st().connect_fails = true;
  BTA_DgOpen(peer, 2, 0, nullptr, 6);
  run();
  dg_fake::Rec r;
  r.scn = 4;
  ASSERT_NO_FATAL_FAILURE(discover({r}));
  EXPECT_EQ(events(), (std::vector<tBTA_DG_EVT>{BTA_DG_OPENING_EVT, BTA_DG_CLOSE_EVT}));
  EXPECT_EQ(g_ev.back().data.close.app_id, 6);
  EXPECT_EQ(in_use(), 0);

  // A port that opens after the close was asked for is closed again.
  dg_fake::st().connect_fails = false;
  g_ev.clear();
  BTA_DgOpen(peer, 2, 0, nullptr, 7);
  run();
  ASSERT_NO_FATAL_FAILURE(discover({r}));
  // The fake raises next_port after handing a number out, so the port just made is one less. The
  // failed connect above used up no number.
  const uint16_t port = static_cast<uint16_t>(dg_fake::st().next_port - 1);
  BTA_DgClose(g_ev.back().data.opening.handle);
  run();
  EXPECT_EQ(dg_fake::count_prefix("close " + std::to_string(port)), 1u);
  port_mgmt(port, PORT_SUCCESS);
  // The first close came from the request, the second from the port opening while the block was
  // already closing.
  EXPECT_EQ(dg_fake::count_prefix("close " + std::to_string(port)), 2u);
  port_mgmt(port, PORT_MGMT_CLOSED);
  EXPECT_EQ(g_ev.back().evt, BTA_DG_CLOSE_EVT);
  EXPECT_EQ(in_use(), 0);
}

TEST_F(DgModule, EventsForUnknownPortsAndHandlesAreDropped) {
  const uint16_t free_before = GKI_poolfreecount(GKI_POOL_ID_3);
  // Nothing is open, so none of these handles belongs to a block; 0 and 0xFFFF are the ends of the
  // 16-bit range.
  for (uint16_t h : {0, 7, 33, 0xFFFF}) {
    bta_dg_ci_rx_ready(h);
    auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    b->len = 1;
    bta_dg_ci_rx_writebuf(h, b);
    BTA_DgClose(h);
    BTA_DgShutdown(h);
  }
  run();
  EXPECT_TRUE(g_ev.empty());
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), free_before) << "a buffer nobody takes is freed";
}

}  // namespace
