// The generic socket API in the real protocol task, over a scripted RFCOMM
// port layer (jv_port_fake.h) and the real device manager and SDP: enable,
// RFCOMM servers and clients with their sessions, closes, congestion,
// security ids, handles, disable, and the SDP record services.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "gap/gap_api.h"
#include "l2cap/l2c_int.h"
#include "profiles/jv/bta_jv_api.h"
#include "profiles/jv/bta_jv_co.h"
#include "profiles/jv/bta_jv_int.h"
#include "sdp/sdp_api.h"
#include "tests/profiles/dm/dm_test_sync.h"
#include "tests/profiles/jv/jv_port_fake.h"
#include "tests/profiles/jv/jv_test_rig.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::BtaFence;
using hvp::test::eventually;
using hvp::test::milliseconds;
using namespace jvtest;

// What a start or init callback answers in use_co.
BOOLEAN g_use_co = FALSE;

// Sets use_co before the event is copied into g_ev, because the module reads the answer from the
// same struct once the callback returns. The copy by value keeps the data usable after that. The
// tag 's' lets a test tell which callback an event went to.
void srv_cb(tBTA_JV_EVT e, tBTA_JV* p) {
  if (e == BTA_JV_RFCOMM_START_EVT) p->rfc_start.use_co = g_use_co;
  g_ev.add({e, *p, 's'});
}
// The client's counterpart of srv_cb. Here use_co is answered on the init event, since a client
// gets no start event, and entries are tagged 'c'.
void cl_cb(tBTA_JV_EVT e, tBTA_JV* p) {
  if (e == BTA_JV_RFCOMM_CL_INIT_EVT) p->rfc_cl_init.use_co = g_use_co;
  g_ev.add({e, *p, 'c'});
}
// Records nothing, so if a refused enable had replaced the first user, that user's next module
// event would be missing from g_ev.
void other_user_cb(tBTA_JV_EVT, tBTA_JV*) {}

// Passed as the peer address to connects and to the fake's open, and compared byte for byte with
// the address in the open event.
const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

class Jv : public JvRig {
 protected:
  // The fake is reset before the module starts, so that ports and recorded calls of an earlier
  // test can't be counted in this one. The assertion wrapper is needed because a fatal failure
  // inside start() would end that helper alone and let the test run on.
  void SetUp() override {
    jv_fake::reset();
    g_use_co = FALSE;
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // Runs fn in the protocol task, where the module's state and the port callbacks belong. Callers
  // capture locals by reference and read the results on the next line, so this relies on in_btu
  // returning after fn has finished.
  void btu(std::function<void()> fn) { ASSERT_TRUE(rig_.in_btu(std::move(fn))); }

  // A started server: its block handle and first port.
  uint32_t start_server(uint8_t scn, uint8_t max_sess, uint16_t* p_port = nullptr) {
    // The log is cleared first so that exactly one start event can be expected below, and cleared
    // again before returning so that callers see what happens after the start and nothing of it.
    g_ev.clear();
    EXPECT_EQ(BTA_JvRfcommStartServer(0x02, 1, scn, max_sess, srv_cb), 0);
    EXPECT_TRUE(BtaFence::wait());
    auto st = events_of(BTA_JV_RFCOMM_START_EVT);
    EXPECT_EQ(st.size(), 1u);
    // Zero can stand for failure because it isn't a valid handle. The helper returns a value,
    // which rules out the ASSERT macros here, so callers have to check the result themselves.
    if (st.size() != 1 || st[0].data.rfc_start.status != 0) return 0;
    if (p_port != nullptr) *p_port = BTA_JvRfcommGetPortHdl(st[0].data.rfc_start.handle);
    g_ev.clear();
    return st[0].data.rfc_start.handle;
  }
  // On return the client block exists but its connection isn't open; a test opens it with
  // jv_fake::open(). Unlike in start_server, p_port is required, and it is left unwritten when the
  // connect fails.
  uint32_t connect_client(uint8_t scn, uint16_t* p_port) {
    g_ev.clear();
    EXPECT_EQ(BTA_JvRfcommConnect(0x10, 1, scn, kPeer, cl_cb), 0);
    EXPECT_TRUE(BtaFence::wait());
    auto st = events_of(BTA_JV_RFCOMM_CL_INIT_EVT);
    EXPECT_EQ(st.size(), 1u);
    if (st.size() != 1 || st[0].data.rfc_cl_init.status != 0) return 0;
    *p_port = BTA_JvRfcommGetPortHdl(st[0].data.rfc_cl_init.handle);
    g_ev.clear();
    return st[0].data.rfc_cl_init.handle;
  }
  // Counts server ports whether they are waiting or already hold a session. After the first open
  // of a two-session server the result is therefore 2, one port open and one waiting, while a
  // one-session server stays at 1.
  size_t listening_ports() {
    size_t n = 0;
    for (uint16_t h : jv_fake::used_ports()) n += jv_fake::port(h).is_server ? 1 : 0;
    return n;
  }
};

// ---- enable ----

TEST_F(Jv, EnableTwiceIsRefusedAndResetsNothing) {
  // The running server is the witness: had the second enable cleared the control block, its handle
  // would no longer resolve to a port.
  const uint32_t h = start_server(5, 1);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(BTA_JvEnable(other_user_cb), 1);
  EXPECT_EQ(BTA_JvEnable(nullptr), 1);
  // The fence lets anything a refused enable might have posted run first; without it the check for
  // no event could pass too early.
  fence();
  EXPECT_TRUE(events_of(BTA_JV_ENABLE_EVT).empty());
  EXPECT_NE(BTA_JvRfcommGetPortHdl(h), 0xFFFF);
  // Module events still reach the first user.
  ASSERT_EQ(BTA_JvGetSCN(), 0);
  fence();
  auto scn = events_of(BTA_JV_GET_SCN_EVT);
  ASSERT_EQ(scn.size(), 1u);
  EXPECT_EQ(scn[0].cb, 'u');
  EXPECT_NE(scn[0].data.scn, 0);
  EXPECT_TRUE(BTA_JvIsEnable());
}

// ---- server sessions ----

struct SessionCase {
  // The number of sessions requested. Zero behaves like 1, and 5, like 2, gives a second port on
  // the first open.
  uint8_t asked;
  bool second_port_on_open;
};
class JvSessions : public Jv, public ::testing::WithParamInterface<SessionCase> {};

// Checks the settings of the first port, then opens it and sees whether another listener appears.
// That is how the test tells a limit of one session from a higher one.
TEST_P(JvSessions, MaximumSessionsAreClamped) {
  uint16_t port = 0;
  const uint32_t h = start_server(7, GetParam().asked, &port);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(jv_fake::port(port).state.fc_type, 0x0C);
  EXPECT_EQ(jv_fake::port(port).mask, 0x30001u);
  EXPECT_EQ(jv_fake::port(port).mtu, 990);
  EXPECT_TRUE(jv_fake::port(port).is_server);
  btu([&] { jv_fake::open(port, kPeer); });
  auto open = events_of(BTA_JV_RFCOMM_OPEN_EVT);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].data.rfc_open.handle, h);
  EXPECT_EQ(0, std::memcmp(open[0].data.rfc_open.rem_bda, kPeer, 6));
  EXPECT_EQ(listening_ports(), GetParam().second_port_on_open ? 2u : 1u);
  // A session handle holds the block number in its low byte and the session index above it. With h
  // = 1, the second session is 0x101, and it resolves to a port just when a second one was
  // created.
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(h | 0x100) != 0xFFFF, GetParam().second_port_on_open);
  // Stopping removes every port of the server.
  ASSERT_EQ(BTA_JvRfcommStopServer(7), 0);
  fence();
  EXPECT_TRUE(jv_fake::used_ports().empty());
}

INSTANTIATE_TEST_SUITE_P(Asked, JvSessions,
                         ::testing::Values(SessionCase{0, false}, SessionCase{1, false}, SessionCase{2, true},
                                           SessionCase{5, true}));

// Follows a two-session server through a full cycle: one listener, two sessions, the second back
// to listening, the first retired, and a new listener in the freed slot. Each step depends on the
// port states left by the one before.
TEST_F(Jv, SecondListeningPortAddedOnOpenAndRetiredWhenTwoListen) {
  uint16_t a = 0;
  const uint32_t h = start_server(9, 2, &a);
  ASSERT_NE(h, 0u);
  btu([&] { jv_fake::open(a, kPeer); });
  // Opening port a left the server with no listener, so the module created another port on the
  // same SCN and put it in session slot 1.
  const uint16_t b = BTA_JvRfcommGetPortHdl(h | 0x100);
  ASSERT_NE(b, 0xFFFF);
  EXPECT_EQ(jv_fake::port(b).scn, 9);
  EXPECT_EQ(jv_fake::port(b).mask, 0x30001u);
  // A session on the second port reports the full session handle.
  btu([&] { jv_fake::open(b, kPeer); });
  auto open = events_of(BTA_JV_RFCOMM_OPEN_EVT);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].data.rfc_open.handle, h | 0x100);
  EXPECT_EQ(jv_fake::count_calls("create"), 2u);  // both slots used: no third
  // The second session's events and requests name that session.
  g_ev.clear();
  btu([&] {
    jv_fake::receive(b, {0x42, 0x43});
    jv_fake::event(b, PORT_EVT_FLOW_CHANGE);
  });
  auto ind = events_of(BTA_JV_RFCOMM_DATA_IND_EVT);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(ind[0].data.data_ind.handle, h | 0x100);
  EXPECT_EQ(events_of(BTA_JV_RFCOMM_CONG_EVT).at(0).data.rfc_cong.handle, h | 0x100);
  // Static because the read is only posted here and the protocol task fills the buffer later. It
  // must still exist then, even if a failed assertion has ended the test.
  static uint8_t rbuf[4];
  ASSERT_EQ(BTA_JvRfcommRead(ind[0].data.data_ind.handle, 1, rbuf, sizeof rbuf), 0);
  fence();
  auto rd = events_of(BTA_JV_RFCOMM_READ_EVT);
  ASSERT_EQ(rd.size(), 1u);
  EXPECT_EQ(rd[0].data.rfc_read.handle, h | 0x100);
  // Two bytes were waiting and four were asked for; the read completes with what is there and
  // doesn't wait for more.
  EXPECT_EQ(rd[0].data.rfc_read.len, 2);
  EXPECT_EQ(rbuf[0], 0x42);
  g_ev.clear();
  // Peer closes the second: the first is still open, so it listens again.
  btu([&] { jv_fake::close(b, PORT_MGMT_CLOSED); });
  EXPECT_EQ(jv_fake::count_calls("remove_server"), 0u);
  // The slot keeps the same port after the close, so the server can take the next session on it
  // without creating another.
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(h | 0x100), b);
  // Peer closes the first: two would listen, so the closing one is retired.
  btu([&] { jv_fake::close(a, PORT_MGMT_CLOSED); });
  // Being the last recorded call matters: closing port a led to its removal, and nothing was
  // created after it.
  EXPECT_EQ(jv_fake::calls().back(), "remove_server " + std::to_string(a));
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(h), 0xFFFF);
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(h | 0x100), b);
  // The log was last cleared before both closes, so the events come in closing order, b and then
  // a. Each names its own session although the two share one block.
  auto closes = events_of(BTA_JV_RFCOMM_CLOSE_EVT);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].data.rfc_close.handle, h | 0x100);
  EXPECT_EQ(closes[1].data.rfc_close.handle, h);
  for (const Ev& c : closes) {
    EXPECT_EQ(c.data.rfc_close.async, 1);
    EXPECT_EQ(c.data.rfc_close.status, 0);
    EXPECT_EQ(c.data.rfc_close.port_status, PORT_MGMT_CLOSED);
  }
  // The remaining port opens again: the free slot gets a new listener.
  btu([&] { jv_fake::open(b, kPeer); });
  // Slot 0 became free when port a was retired. With b now in use no listener was left, so the new
  // port goes into slot 0 and the plain handle h resolves again.
  EXPECT_NE(BTA_JvRfcommGetPortHdl(h), 0xFFFF);
  EXPECT_EQ(listening_ports(), 2u);
}

TEST_F(Jv, LocalServerCloseIsNotRemotelyInitiatedAndListensAgain) {
  uint16_t port = 0;
  const uint32_t h = start_server(11, 1, &port);
  btu([&] { jv_fake::open(port, kPeer); });
  // A return of 0 means that the request was accepted. The close event waits until the port layer
  // reports the port closed, which the test triggers further down.
  ASSERT_EQ(BTA_JvRfcommClose(h), 0);
  fence();
  EXPECT_TRUE(events_of(BTA_JV_RFCOMM_CLOSE_EVT).empty());
  // The connection is removed and not the server, so the port survives and can listen again.
  EXPECT_EQ(jv_fake::calls().back(), "remove_conn " + std::to_string(port));
  btu([&] { jv_fake::close(port, PORT_MGMT_CLOSED); });
  auto closes = events_of(BTA_JV_RFCOMM_CLOSE_EVT);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].data.rfc_close.async, 0);
  // Closing a listening port is refused with status 1 and changes nothing.
  g_ev.clear();
  ASSERT_EQ(BTA_JvRfcommClose(h), 0);
  // The call returned 0 because the handle is live. That the session isn't open is found out later
  // in the task, so the refusal arrives as an event with status 1.
  fence();
  closes = events_of(BTA_JV_RFCOMM_CLOSE_EVT);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].data.rfc_close.status, 1);
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(h), port);
}

TEST_F(Jv, StopServerFreesEverythingAndReportsToItsCallback) {
  uint16_t port = 0;
  const uint32_t h = start_server(12, 2, &port);
  btu([&] { jv_fake::open(port, kPeer); });
  const uint16_t second = BTA_JvRfcommGetPortHdl(h | 0x100);
  ASSERT_NE(second, 0xFFFF);
  uint16_t cport = 0;
  // The client uses the server's own SCN on purpose. Stopping the server must pick blocks by being
  // a server as well as by number, or it would take this one too.
  const uint32_t client = connect_client(12, &cport);
  ASSERT_NE(client, 0u);
  ASSERT_EQ(BTA_JvRfcommStopServer(13), 0);  // unknown SCN: nothing
  ASSERT_EQ(BTA_JvRfcommStopServer(0), 0);   // never a client's block
  fence();
  EXPECT_TRUE(g_ev.get().empty());
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(client), cport);
  ASSERT_EQ(BTA_JvRfcommStopServer(12), 0);
  fence();
  auto closes = events_of(BTA_JV_RFCOMM_CLOSE_EVT);
  // One event for the whole server, although two ports are removed, one of them open. It carries
  // the plain block handle.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].cb, 's');
  EXPECT_EQ(closes[0].data.rfc_close.handle, h);
  EXPECT_EQ(closes[0].data.rfc_close.status, 0);
  EXPECT_EQ(closes[0].data.rfc_close.async, 0);
  EXPECT_EQ(jv_fake::used_ports(), std::vector<uint16_t>{cport});
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(h), 0xFFFF);
}

// ---- clients ----

class JvClientClose : public Jv, public ::testing::WithParamInterface<bool> {};

// The two cases differ in who starts the close, and async in the single close event tells them
// apart: 0 after a local request, 1 when the peer closed first.
TEST_P(JvClientClose, OneCloseEventTellingWhoClosed) {
  const bool local = GetParam();
  uint16_t port = 0;
  const uint32_t h = connect_client(4, &port);
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(jv_fake::port(port).is_server);
  EXPECT_EQ(jv_fake::port(port).uuid, 0x1101);
  EXPECT_EQ(jv_fake::port(port).scn, 4);
  EXPECT_EQ(jv_fake::port(port).state.fc_type, 0x0C);
  btu([&] { jv_fake::open(port, kPeer); });
  auto open = events_of(BTA_JV_RFCOMM_OPEN_EVT);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].cb, 'c');
  EXPECT_EQ(open[0].data.rfc_open.handle, h);
  if (local) {
    ASSERT_EQ(BTA_JvRfcommClose(h), 0);
    fence();
    // The local request has run by now, yet nothing is reported until the port layer confirms. An
    // event here as well would mean two closes for one session.
    EXPECT_TRUE(events_of(BTA_JV_RFCOMM_CLOSE_EVT).empty());
    EXPECT_EQ(jv_fake::calls().back(), "remove_conn " + std::to_string(port));
  }
  btu([&] { jv_fake::close(port, PORT_MGMT_CLOSED); });
  fence();
  auto closes = events_of(BTA_JV_RFCOMM_CLOSE_EVT);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].data.rfc_close.handle, h);
  EXPECT_EQ(closes[0].data.rfc_close.async, local ? 0 : 1);
  EXPECT_EQ(closes[0].data.rfc_close.port_status, PORT_MGMT_CLOSED);
  // A client's block is freed by its close, unlike a server's, which goes on listening. The same
  // handle is then refused directly by the call, with no event to wait for.
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(h), 0xFFFF);
  EXPECT_EQ(BTA_JvRfcommClose(h), 1);
}

INSTANTIATE_TEST_SUITE_P(LocalOrPeer, JvClientClose, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Local" : "Peer"; });

TEST_F(Jv, CloseOfAClientNotYetOpenFreesAtOnce) {
  uint16_t port = 0;
  const uint32_t h = connect_client(4, &port);
  // The connection was never opened, so there is no port event to wait for: the test doesn't
  // report a close, and yet the event arrives and the block is free.
  ASSERT_EQ(BTA_JvRfcommClose(h), 0);
  fence();
  auto closes = events_of(BTA_JV_RFCOMM_CLOSE_EVT);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].data.rfc_close.status, 0);
  EXPECT_EQ(closes[0].data.rfc_close.async, 0);
  EXPECT_EQ(jv_fake::calls().back(), "remove_conn " + std::to_string(port));
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(h), 0xFFFF);
}

// A request checked against a session that the peer closes before the
// request runs must not act on the freed block, yet a read or write is still
// answered (failed, nothing read or sent) to the callback the session had,
// so that its caller gets the buffer back.
TEST_F(Jv, RequestsForASessionClosedMeanwhileDoNothing) {
  uint16_t port = 0;
  const uint32_t h = connect_client(4, &port);
  btu([&] { jv_fake::open(port, kPeer); });
  g_ev.clear();
  static uint8_t data[3] = {1, 2, 3};
  static uint8_t in[3] = {};
  // The lambda occupies the protocol task, so the three requests it posts can't run before it
  // returns. They pass the handle check while the session is live; then the fake closes the port
  // and frees the block, and they find it gone when their turn comes.
  btu([&] {
    EXPECT_EQ(BTA_JvRfcommClose(h), 0);
    EXPECT_EQ(BTA_JvRfcommWrite(h, 7, data, 3), 0);
    EXPECT_EQ(BTA_JvRfcommRead(h, 8, in, 3), 0);
    jv_fake::close(port, PORT_MGMT_CLOSED);
  });
  fence();
  auto all = g_ev.get();
  // One event for the close and one each for the write and the read. The posted close request adds
  // none, since its session has already been reported closed.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].evt, BTA_JV_RFCOMM_CLOSE_EVT);
  // Reported as the peer's close although a local close was requested first, because that request
  // was still waiting in the queue when the port closed.
  EXPECT_EQ(all[0].data.rfc_close.async, 1);
  EXPECT_EQ(all[1].evt, BTA_JV_RFCOMM_WRITE_EVT);
  EXPECT_EQ(all[1].cb, 'c');
  EXPECT_EQ(all[1].data.rfc_write.status, BTA_JV_FAILURE);
  EXPECT_EQ(all[1].data.rfc_write.req_id, 7u);
  EXPECT_EQ(all[1].data.rfc_write.len, 0);
  EXPECT_EQ(all[2].evt, BTA_JV_RFCOMM_READ_EVT);
  EXPECT_EQ(all[2].data.rfc_read.status, BTA_JV_FAILURE);
  EXPECT_EQ(all[2].data.rfc_read.req_id, 8u);
  EXPECT_EQ(all[2].data.rfc_read.len, 0);
  EXPECT_EQ(jv_fake::count_calls("write"), 0u);
}

// ---- data ----

TEST_F(Jv, CongestedWriteReportsFailureWithoutSending) {
  uint16_t port = 0;
  const uint32_t h = connect_client(6, &port);
  btu([&] { jv_fake::open(port, kPeer); });
  g_ev.clear();
  // A flow change without PORT_EVT_FLOW_ON means that the peer has stopped the flow; together with
  // that bit, as further down, it means that sending may go on.
  btu([&] { jv_fake::event(port, PORT_EVT_FLOW_CHANGE); });
  auto cong = events_of(BTA_JV_RFCOMM_CONG_EVT);
  ASSERT_EQ(cong.size(), 1u);
  EXPECT_EQ(cong[0].data.rfc_cong.cong, 1);
  EXPECT_EQ(cong[0].data.rfc_cong.handle, h);
  static uint8_t data[4] = {'a', 'b', 'c', 'd'};
  ASSERT_EQ(BTA_JvRfcommWrite(h, 41, data, 4), 0);
  fence();
  auto wr = events_of(BTA_JV_RFCOMM_WRITE_EVT);
  ASSERT_EQ(wr.size(), 1u);
  // The write is answered with a failure and length 0 and isn't kept for later. A caller has to
  // send the data again once it sees congestion 0, as is done with request 42.
  EXPECT_EQ(wr[0].data.rfc_write.status, 1);
  EXPECT_EQ(wr[0].data.rfc_write.req_id, 41u);
  EXPECT_EQ(wr[0].data.rfc_write.len, 0);
  EXPECT_EQ(wr[0].data.rfc_write.cong, 1);
  EXPECT_EQ(jv_fake::count_calls("write"), 0u);
  // Flow on again: congestion 0, and the write goes out.
  btu([&] { jv_fake::event(port, PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON); });
  cong = events_of(BTA_JV_RFCOMM_CONG_EVT);
  // The log isn't cleared between the two phases, so the counts here include the earlier events
  // and index 1 is the new one.
  ASSERT_EQ(cong.size(), 2u);
  EXPECT_EQ(cong[1].data.rfc_cong.cong, 0);
  ASSERT_EQ(BTA_JvRfcommWrite(h, 42, data, 4), 0);
  fence();
  wr = events_of(BTA_JV_RFCOMM_WRITE_EVT);
  ASSERT_EQ(wr.size(), 2u);
  EXPECT_EQ(wr[1].data.rfc_write.status, 0);
  EXPECT_EQ(wr[1].data.rfc_write.len, 4);
  EXPECT_EQ(jv_fake::port(port).written, std::vector<uint8_t>({'a', 'b', 'c', 'd'}));
}

TEST_F(Jv, ReceivedDataIsAnnouncedReadAndCounted) {
  uint16_t port = 0;
  const uint32_t h = start_server(14, 1, &port);
  btu([&] { jv_fake::open(port, kPeer); });
  g_ev.clear();
  btu([&] { jv_fake::receive(port, {5, 6, 7, 8, 9}); });
  auto ind = events_of(BTA_JV_RFCOMM_DATA_IND_EVT);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(ind[0].data.data_ind.handle, h);
  uint32_t size = 0;
  // Asking for the size takes nothing out of the queue. Five bytes wait at first; the read of
  // three takes 5, 6 and 7, and two are left for the second query.
  EXPECT_EQ(BTA_JvRfcommReady(h, &size), 0);
  EXPECT_EQ(size, 5u);
  static uint8_t buf[3];
  ASSERT_EQ(BTA_JvRfcommRead(h, 9, buf, sizeof buf), 0);
  fence();
  auto rd = events_of(BTA_JV_RFCOMM_READ_EVT);
  ASSERT_EQ(rd.size(), 1u);
  EXPECT_EQ(rd[0].data.rfc_read.status, 0);
  EXPECT_EQ(rd[0].data.rfc_read.len, 3);
  EXPECT_EQ(rd[0].data.rfc_read.req_id, 9u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), std::vector<uint8_t>({5, 6, 7}));
  EXPECT_EQ(BTA_JvRfcommReady(h, &size), 0);
  EXPECT_EQ(size, 2u);
  // Both bits in one port event: data first, then the congestion.
  g_ev.clear();
  btu([&] { jv_fake::event(port, PORT_EVT_RX_DATA | PORT_EVT_FLOW_CHANGE); });
  auto all = g_ev.get();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].evt, BTA_JV_RFCOMM_DATA_IND_EVT);
  EXPECT_EQ(all[1].evt, BTA_JV_RFCOMM_CONG_EVT);
}

// Each entry pairs the session handle with a copy of the bytes. It is filled in the protocol task
// and read by the test after btu() has returned.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_co_data;
int co_rfc_data(uint32_t handle, uint8_t* p, uint16_t len) {
  g_co_data.push_back({handle, std::vector<uint8_t>(p, p + len)});
  return 0;
}
constexpr tBTA_JV_CO_IF kCo = {co_rfc_data};

TEST_F(Jv, UseCallOutSendsReceivedDataToTheCallOut) {
  // Has to be in place before the server starts, because the answer in the start event decides
  // there and then whether the port gets a data callback.
  bta_jv_co_install(&kCo);
  g_co_data.clear();
  g_use_co = TRUE;
  uint16_t port = 0;
  const uint32_t h = start_server(15, 1, &port);
  ASSERT_NE(jv_fake::port(port).data, nullptr);
  btu([&] {
    jv_fake::open(port, kPeer);
    jv_fake::receive(port, {1, 2});
  });
  // Taken out before the assertions that follow, since one of them could end the test and leave
  // the call-out installed for later ones.
  bta_jv_co_install(nullptr);
  ASSERT_EQ(g_co_data.size(), 1u);
  EXPECT_EQ(g_co_data[0].first, h);
  EXPECT_EQ(g_co_data[0].second, std::vector<uint8_t>({1, 2}));
  // The two ways of delivery exclude each other: bytes handed to the call-out are not announced to
  // the session's callback.
  EXPECT_TRUE(events_of(BTA_JV_RFCOMM_DATA_IND_EVT).empty());
  // Without the answer, no data callback.
  g_use_co = FALSE;
  uint16_t port2 = 0;
  start_server(16, 1, &port2);
  EXPECT_EQ(jv_fake::port(port2).data, nullptr);
}

// ---- security ids and blocks ----

TEST_F(Jv, SecurityIdsExhaustedFailTheStartAndLeaveNothing) {
  // Each start takes one security id, so thirteen starts on SCNs 2 to 14 use up the whole set,
  // handed out in rising order from 52 to 64.
  std::vector<uint8_t> ids;
  for (uint8_t i = 0; i < 13; i++) {
    g_ev.clear();
    ASSERT_EQ(BTA_JvRfcommStartServer(0, 1, static_cast<uint8_t>(2 + i), 1, srv_cb), 0);
    fence();
    auto st = events_of(BTA_JV_RFCOMM_START_EVT);
    ASSERT_EQ(st.size(), 1u);
    ASSERT_EQ(st[0].data.rfc_start.status, 0);
    ids.push_back(st[0].data.rfc_start.sec_id);
  }
  for (uint8_t i = 0; i < 13; i++) EXPECT_EQ(ids[i], 52 + i);
  const size_t ports = jv_fake::used_ports().size();
  g_ev.clear();
  // The fourteenth start finds no id left. The client connect draws on the same ids and fails as
  // well, and both failures come as events after calls that returned 0.
  ASSERT_EQ(BTA_JvRfcommStartServer(0, 1, 20, 1, srv_cb), 0);
  ASSERT_EQ(BTA_JvRfcommConnect(0, 1, 3, kPeer, cl_cb), 0);
  fence();
  auto st = events_of(BTA_JV_RFCOMM_START_EVT);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].data.rfc_start.status, 1);
  auto ci = events_of(BTA_JV_RFCOMM_CL_INIT_EVT);
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].data.rfc_cl_init.status, 1);
  EXPECT_EQ(jv_fake::used_ports().size(), ports);
  // Blocks 1 to 13 are in use, so 14 is the one a failed start would have taken. It must be free
  // again, just as the number of ports is unchanged.
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(14), 0xFFFF);
  // Stopping one gives its id back to the next start.
  ASSERT_EQ(BTA_JvRfcommStopServer(5), 0);
  fence();
  g_ev.clear();
  // The server on SCN 5 was the fourth started and held id 55. With all others still taken, this
  // start can succeed only by getting that id.
  ASSERT_EQ(start_server(21, 1) != 0, true);
}

// The id is taken before the port is created, so a failed creation has to give it back. Had it
// been kept, the second start would report 53 and not 52.
TEST_F(Jv, AFailedPortCreationReleasesTheSecurityId) {
  jv_fake::st().create_result = PORT_RES_NO_PORT;
  g_ev.clear();
  ASSERT_EQ(BTA_JvRfcommStartServer(0, 1, 3, 1, srv_cb), 0);
  fence();
  auto st = events_of(BTA_JV_RFCOMM_START_EVT);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].data.rfc_start.status, 1);
  jv_fake::st().create_result = PORT_SUCCESS;
  g_ev.clear();
  ASSERT_EQ(BTA_JvRfcommStartServer(0, 1, 3, 1, srv_cb), 0);
  fence();
  st = events_of(BTA_JV_RFCOMM_START_EVT);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].data.rfc_start.sec_id, 52);
}

struct HandleCase {
  const char* name;
  uint32_t handle;
  bool valid;
};
class JvHandles : public Jv, public ::testing::WithParamInterface<HandleCase> {};

// Block 1: a one-session server; block 2: a two-session server with its
// second port; block 3 was a client and is free again.
TEST_P(JvHandles, OnlyLiveSessionsAreAccepted) {
  // Blocks are given out from the lowest free one, which makes the handles predictable: 1, 2 and
  // 3. The table's numbers depend on this order of starts.
  ASSERT_EQ(start_server(2, 1), 1u);
  uint16_t p2 = 0;
  ASSERT_EQ(start_server(3, 2, &p2), 2u);
  btu([&] { jv_fake::open(p2, kPeer); });
  uint16_t p3 = 0;
  ASSERT_EQ(connect_client(4, &p3), 3u);
  // The client was never opened, so its close frees the block at once and leaves 3 as a handle
  // that used to be valid.
  ASSERT_EQ(BTA_JvRfcommClose(3), 0);
  fence();
  g_ev.clear();
  const HandleCase& c = GetParam();
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(c.handle) != 0xFFFF, c.valid);
  static uint8_t b[1];
  // For a live handle, 0 says that the request was accepted and not that data was sent; the server
  // in block 1 has no session open at all.
  EXPECT_EQ(BTA_JvRfcommWrite(c.handle, 0, b, 1), c.valid ? 0 : 1);
  EXPECT_EQ(BTA_JvRfcommRead(c.handle, 0, b, 1), c.valid ? 0 : 1);
  // Starts at a value other than zero to show that a refused call writes 0 and doesn't leave the
  // caller's variable as it was.
  uint32_t size = 99;
  EXPECT_EQ(BTA_JvRfcommReady(c.handle, &size), c.valid ? 0 : 1);
  if (!c.valid) {
    EXPECT_EQ(size, 0u);
  }
  fence();
  // A refused request posts nothing, so no event follows it. An accepted one is answered exactly
  // once, whatever its status.
  EXPECT_EQ(events_of(BTA_JV_RFCOMM_WRITE_EVT).size(), c.valid ? 1u : 0u);
}

// The low byte picks the block and the next bits the session: 0x102 is session 1 of block 2, which
// exists, while 0x101 names a second session that block 1 lacks. 0x10001 would match block 1 if it
// were cut to 16 bits, so the upper bits have to be checked too.
INSTANTIATE_TEST_SUITE_P(
    Table, JvHandles,
    ::testing::Values(HandleCase{"Block1", 1, true}, HandleCase{"Block2", 2, true},
                      HandleCase{"Block2Session1", 0x102, true}, HandleCase{"Block1Session1", 0x101, false},
                      HandleCase{"FreedBlock", 3, false}, HandleCase{"Zero", 0, false},
                      HandleCase{"UnusedBlock", 30, false}, HandleCase{"Block31", 31, false},
                      HandleCase{"LowByteFF", 0xFF, false}, HandleCase{"Session2", 0x201, false},
                      HandleCase{"HighBits", 0x10001, false}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- disable ----

TEST_F(Jv, DisableReleasesOnlyWhatTheModuleObtained) {
  static uint8_t name[] = {0x25, 3, 'a', 'b', 'c'};  // text, 1-byte length
  static const uint16_t ids[] = {0x0100};
  static uint8_t* const vals[] = {name};
  static const int32_t sizes[] = {sizeof name};
  ASSERT_EQ(BTA_JvCreateRecord(ids, vals, sizes, 1), 0);
  ASSERT_EQ(BTA_JvGetSCN(), 0);
  fence();
  auto rec = events_of(BTA_JV_CREATE_RECORD_EVT);
  ASSERT_EQ(rec.size(), 1u);
  ASSERT_EQ(rec[0].data.create_rec.status, 0);
  uint32_t sdp_jv = 0;
  // The handle in the event counts from 1, so handle 1 is entry 0 of the module's table, which
  // holds the real SDP handle. Read in the task that owns the table.
  btu([&] { sdp_jv = bta_jv_cb.sdp_handle[rec[0].data.create_rec.handle - 1]; });
  auto scn_ev = events_of(BTA_JV_GET_SCN_EVT);
  ASSERT_EQ(scn_ev.size(), 1u);
  const uint8_t scn_jv = scn_ev[0].data.scn;
  ASSERT_NE(scn_jv, 0);
  uint32_t sdp_other = 0;
  uint8_t scn_other = 0;
  // Taken straight from SDP and the device manager, so the module has no note of them. Disabling
  // must leave both alone.
  btu([&] {
    sdp_other = SDP_CreateRecord();
    scn_other = BTM_AllocateSCN();
  });
  ASSERT_NE(sdp_other, 0u);
  ASSERT_NE(scn_other, 0);
  const uint32_t h = start_server(scn_jv, 1);
  ASSERT_NE(h, 0u);
  g_ev.clear();
  BTA_JvDisable();
  fence();
  EXPECT_TRUE(g_ev.get().empty());  // nothing of the disable is reported
  EXPECT_FALSE(BTA_JvIsEnable());
  EXPECT_TRUE(jv_fake::used_ports().empty());
  btu([&] {
    uint8_t buf[64];
    int32_t len = sizeof buf;
    // The read takes the buffer size in len and may change it, which is why len is set again
    // before the next read. A result of -1 means that the record no longer exists.
    EXPECT_EQ(SDP_ReadRecord(sdp_jv, buf, &len), -1);
    len = sizeof buf;
    EXPECT_NE(SDP_ReadRecord(sdp_other, buf, &len), -1);
    // The allocation is the probe: it succeeds if the number was free. Success also takes the
    // number, so scn_jv has to be freed again below, along with what the test allocated itself.
    EXPECT_TRUE(BTM_TryAllocateSCN(scn_jv));
    EXPECT_FALSE(BTM_TryAllocateSCN(scn_other));
    BTM_FreeSCN(scn_jv);
    BTM_FreeSCN(scn_other);
    SDP_DeleteRecord(sdp_other);
  });
  // And the module can be enabled again.
  EXPECT_EQ(BTA_JvEnable(user_cb), 0);
  fence();
  EXPECT_EQ(events_of(BTA_JV_ENABLE_EVT).size(), 1u);
}

TEST_F(Jv, FreeScnReleasesOnlyTheModulesOwn) {
  uint8_t other = 0;
  btu([&] { other = BTM_AllocateSCN(); });
  // The call returns 0 even for a number the module doesn't own. That it was left alone shows only
  // in the allocation attempt after the fence, which must fail.
  ASSERT_EQ(BTA_JvFreeSCN(other), 0);
  fence();
  btu([&] { EXPECT_FALSE(BTM_TryAllocateSCN(other)); });
  ASSERT_EQ(BTA_JvGetSCN(), 0);
  fence();
  const uint8_t mine = events_of(BTA_JV_GET_SCN_EVT).at(0).data.scn;
  ASSERT_EQ(BTA_JvFreeSCN(mine), 0);
  fence();
  btu([&] {
    EXPECT_TRUE(BTM_TryAllocateSCN(mine));
    BTM_FreeSCN(mine);
    BTM_FreeSCN(other);
  });
}

// ---- dispatch ----

TEST_F(Jv, UnknownRequestIsFreed) {
  // The free count before sending is the reference. Twenty lost buffers would leave the pool at
  // least 15 below the accepted limit of 5 missing, so small use by others can't hide a leak.
  const uint16_t before = GKI_poolfreecount(0);
  for (int i = 0; i < 20; i++) {
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    ASSERT_NE(p, nullptr);
    *p = BT_HDR{};
    p->event = 0x1A1F;
    // Gives the buffer away: the dispatcher frees it, and the test must not touch p afterwards.
    bta_sys_sendmsg(p);
  }
  fence();
  // Others may hold a few of the pool's buffers for a while; 20 lost would show.
  EXPECT_TRUE(eventually([&] { return GKI_poolfreecount(0) + 5 >= before; }))
      << GKI_poolfreecount(0) << " free of " << before;
}

// ---- L2CAP channels ----

void l2c_cb(tBTA_JV_EVT e, tBTA_JV* p) { g_ev.add({e, *p, 'l'}); }

TEST_F(Jv, L2capStartsAndConnectsOnRefusedPsmsFailAndGiveTheirSecurityIdBack) {
  // PSMs 1 and 3 belong to SDP and RFCOMM. The other two break the L2CAP numbering rule: 0x1000 is
  // even, and 0x0101 has the lowest bit of its upper byte set. The calls still return 0, as the
  // number is checked later in the task.
  for (uint16_t psm : {uint16_t{1}, uint16_t{3}, uint16_t{0x1000}, uint16_t{0x0101}}) {
    g_ev.clear();
    ASSERT_EQ(BTA_JvL2capStartServer(0x02, 1, psm, 672, l2c_cb), 0);
    ASSERT_EQ(BTA_JvL2capConnect(0x10, 1, psm, 672, kPeer, l2c_cb), 0);
    fence();
    auto st = events_of(BTA_JV_L2CAP_START_EVT);
    ASSERT_EQ(st.size(), 1u) << psm;
    EXPECT_EQ(st[0].data.l2c_start.status, 1);
    auto ci = events_of(BTA_JV_L2CAP_CL_INIT_EVT);
    ASSERT_EQ(ci.size(), 1u) << psm;
    EXPECT_EQ(ci[0].data.l2c_cl_init.status, 1);
    // L2CAP handles are array indexes, so 0 can be a live one. A failed connect therefore reports
    // 0xFFFF, unlike RFCOMM handles, where 0 is free to mean none.
    EXPECT_EQ(ci[0].data.l2c_cl_init.handle, 0xFFFFu);
  }
  EXPECT_EQ(BTA_JvL2capStartServer(0, 1, 0x1001, 672, nullptr), 1);
  EXPECT_EQ(BTA_JvL2capConnect(0, 1, 0x1001, 672, kPeer, nullptr), 1);
  static uint8_t b[4];
  uint32_t size = 7;
  // Handles 0 and 7 are the first and last blocks, in range but unused; 8 is the first beyond the
  // array. All are refused by the calls themselves, with no event.
  for (uint32_t h : {0u, 7u, 8u, 0xFFFFu}) {
    EXPECT_EQ(BTA_JvL2capClose(h), 1);
    EXPECT_EQ(BTA_JvL2capWrite(h, 1, b, 4), 1);
    EXPECT_EQ(BTA_JvL2capRead(h, 1, b, 4), 1);
    EXPECT_EQ(BTA_JvL2capReceive(h, 1, b, 4), 1);
    EXPECT_EQ(BTA_JvL2capReady(h, &size), 1);
    EXPECT_EQ(size, 0u);
  }
  ASSERT_EQ(BTA_JvL2capStopServer(0x1001), 0);  // no such server: nothing
  fence();
  // Every id came back: the next RFCOMM start gets the first one.
  uint16_t port = 0;
  ASSERT_NE(start_server(3, 1, &port), 0u);
  // Eight attempts failed above, a start and a connect for each of four PSMs. One id kept by any
  // of them would move this server past 52.
  btu([&] { EXPECT_EQ(bta_jv_cb.rfc_cb[0].sec_id, 52); });
}

// A server on a good PSM listens through a GAP channel; its close reports to
// its callback and gives everything back. A write that was still waiting
// when the channel closed is reported failed, so that its data can be freed.
TEST_F(Jv, L2capServerListensClosesAndAnswersAWriteLeftBehind) {
  btu([] { GAP_Init(); });  // the daemon's start-up does it; this rig brings up the lower layers only
  ASSERT_EQ(BTA_JvL2capStartServer(0x02, 1, 0x1001, 1000, l2c_cb), 0);
  fence();
  auto st = events_of(BTA_JV_L2CAP_START_EVT);
  ASSERT_EQ(st.size(), 1u);
  ASSERT_EQ(st[0].data.l2c_start.status, 0);
  const uint32_t h = st[0].data.l2c_start.handle;
  EXPECT_LT(h, 8u);
  EXPECT_EQ(st[0].data.l2c_start.sec_id, 52);
  btu([&] {
    EXPECT_EQ(bta_jv_cb.l2c_cb[h].state, 4);
    EXPECT_EQ(bta_jv_cb.l2c_cb[h].psm, 0x1001);
    // A registration for the PSM in L2CAP itself shows that the listener really exists below the
    // module, and its absence later shows that closing took it down.
    EXPECT_NE(l2cu_find_rcb_by_psm(0x1001), nullptr);
  });
  uint32_t size = 7;
  EXPECT_EQ(BTA_JvL2capReady(h, &size), 1) << "listening: nothing to read";
  // The write is posted before the close; it finds the channel gone.
  static uint8_t data[3000];
  g_ev.clear();
  // Posted from inside the task, so neither request runs until the lambda ends. The write passes
  // the check because the block is still in use, then runs after the close has freed it.
  btu([&] {
    EXPECT_EQ(BTA_JvL2capClose(h), 0);
    EXPECT_EQ(BTA_JvL2capWrite(h, 77, data, sizeof data), 0) << "posted while the block is in use";
  });
  fence();
  // Both were posted in order: the close event, then the write's failure.
  auto cl = events_of(BTA_JV_L2CAP_CLOSE_EVT);
  ASSERT_EQ(cl.size(), 1u);
  EXPECT_EQ(cl[0].data.l2c_close.status, 0);
  EXPECT_EQ(cl[0].data.l2c_close.async, 0);
  auto wr = events_of(BTA_JV_L2CAP_WRITE_EVT);
  ASSERT_EQ(wr.size(), 1u) << "the write left behind is answered";
  EXPECT_EQ(wr[0].data.l2c_write.status, 1);
  EXPECT_EQ(wr[0].data.l2c_write.req_id, 77u);
  EXPECT_EQ(wr[0].data.l2c_write.len, 0);
  btu([&] {
    // A null callback marks a free block. Entry 0 of sec_id stands for id 52, the one this server
    // held, and 0 there means that it can be given out again.
    EXPECT_EQ(bta_jv_cb.l2c_cb[h].p_cback, nullptr);
    EXPECT_EQ(bta_jv_cb.sec_id[0], 0);
    EXPECT_EQ(l2cu_find_rcb_by_psm(0x1001), nullptr) << "the PSM is deregistered";
  });
  // Disable frees every L2CAP block with its GAP channel.
  ASSERT_EQ(BTA_JvL2capStartServer(0x02, 1, 0x1003, 1000, l2c_cb), 0);
  fence();
  btu([&] { EXPECT_NE(l2cu_find_rcb_by_psm(0x1003), nullptr); });
  // This server is still listening, so the disable itself has to close its channel and deregister
  // the PSM.
  BTA_JvDisable();
  fence();
  btu([&] {
    EXPECT_EQ(l2cu_find_rcb_by_psm(0x1003), nullptr);
    for (const tBTA_JV_L2C_CB& cb : bta_jv_cb.l2c_cb) EXPECT_EQ(cb.p_cback, nullptr);
  });
}

struct PsmCase {
  uint16_t psm;
  tBTA_SYS_ID registered;  // 0: none
  bool ok;
};
class JvPsm : public Jv, public ::testing::WithParamInterface<PsmCase> {};

// Exists to fill the registration; the check looks at whether a module is registered and the
// handler isn't expected to run.
BOOLEAN dummy_hdlr(BT_HDR*) { return TRUE; }
constexpr tBTA_SYS_REG kDummyReg = {dummy_hdlr, nullptr};

TEST_P(JvPsm, OnlyOddPsmsOfNoOtherModuleAreTaken) {
  const PsmCase& c = GetParam();
  // The registration lasts for one case. The check is an EXPECT, so a failure still reaches the
  // deregistration and the next case doesn't inherit a registered module.
  if (c.registered != 0) bta_sys_register(c.registered, &kDummyReg);
  EXPECT_EQ(bta_jv_check_psm(c.psm) != 0, c.ok);
  if (c.registered != 0) bta_sys_deregister(c.registered);
}

// Several PSMs appear twice to show that the answer depends on the registered module: 5 is
// accepted alone and refused while module 9 is registered. 1 and 3 are refused even with none.
// 0x0201 passes where 0x0101 fails, because its upper byte is even.
INSTANTIATE_TEST_SUITE_P(Table, JvPsm,
                         ::testing::Values(PsmCase{1, 0, false}, PsmCase{3, 0, false}, PsmCase{2, 0, false},
                                           PsmCase{0x0101, 0, false}, PsmCase{0x1001, 0, true},
                                           PsmCase{0x0201, 0, true}, PsmCase{27, 0, true}, PsmCase{9, 0, true},
                                           PsmCase{11, 0, true}, PsmCase{13, 0, true}, PsmCase{21, 0, true},
                                           PsmCase{5, 0, true}, PsmCase{5, 9, false}, PsmCase{7, 21, false},
                                           PsmCase{15, 0, true}, PsmCase{15, 14, false}, PsmCase{17, 20, false},
                                           PsmCase{19, 23, false}, PsmCase{19, 0, true}, PsmCase{23, 18, false},
                                           PsmCase{25, 19, false}, PsmCase{25, 0, true}));

// ---- device queries ----

TEST_F(Jv, DeviceQueriesAnswer) {
  ASSERT_EQ(BTA_JvGetLocalDeviceAddr(), 0);
  ASSERT_EQ(BTA_JvGetLocalDeviceName(), 0);
  ASSERT_EQ(BTA_JvSetDiscoverability(BTM_GENERAL_DISCOVERABLE), 0);
  fence();
  EXPECT_EQ(events_of(BTA_JV_LOCAL_ADDR_EVT).size(), 1u);
  EXPECT_EQ(events_of(BTA_JV_LOCAL_NAME_EVT).size(), 1u);
  auto disc = events_of(BTA_JV_SET_DISCOVER_EVT);
  ASSERT_EQ(disc.size(), 1u);
  // The request may fail in this rig, so the reported mode is compared with the one actually in
  // force, and with the requested one only on success.
  EXPECT_EQ(disc[0].data.set_discover.disc_mode, BTA_JvGetDiscoverability());
  if (disc[0].data.set_discover.status == 0) {
    EXPECT_EQ(disc[0].data.set_discover.disc_mode, BTM_GENERAL_DISCOVERABLE);
  }
  EXPECT_FALSE(BTA_JvIsAuthenticated(kPeer));
  EXPECT_FALSE(BTA_JvIsTrusted(kPeer));
  EXPECT_FALSE(BTA_JvIsAuthorized(kPeer));
  EXPECT_FALSE(BTA_JvIsEncrypted(kPeer));
  EXPECT_NE(BTA_JvGetDeviceClass(), nullptr);
  EXPECT_EQ(BTA_JvGetPreknownDevice(nullptr, 0), -1);  // no inquiry yet
  BD_ADDR a;
  EXPECT_EQ(BTA_JvGetPreknownDevice(a, 0), -1);
  // Successive calls have to give different PSMs. The order in which the two calls are evaluated
  // doesn't matter for an inequality.
  EXPECT_NE(BTA_JvGetPSM(), BTA_JvGetPSM());
}

// Over the last inquiry's results only (entries of older inquiries are skipped).
TEST_F(Jv, PreknownDevicesAreTheLastInquirysResults) {
  btu([] {
    tBTM_INQUIRY_VAR_ST& v = btm_cb.btm_inq_vars;
    // The counter is one ahead of the last inquiry's results, so entries marked 4 are current
    // while the counter is 5, and entry 1, marked 3, is skipped.
    v.inq_counter = 5;
    for (int i = 0; i < 5; i++) {
      v.inq_db[i] = tINQ_DB_ENT{};
      v.inq_db[i].in_use = TRUE;
      v.inq_db[i].inq_count = i == 1 ? 3 : 4;  // entry 1 is from an older inquiry
      // The last address byte carries the slot number, so the address returned shows which slot an
      // index was mapped to.
      v.inq_db[i].inq_info.results.remote_bd_addr[5] = static_cast<uint8_t>(0xA0 + i);
    }
  });
  // With no address buffer the call returns the number of matching devices: slots 0, 2, 3 and 4
  // give 4. With a buffer, the second argument counts matches and not slots, so index 1 yields
  // slot 2 (0xA2) and index 3 slot 4 (0xA4).
  EXPECT_EQ(BTA_JvGetPreknownDevice(nullptr, 0), 4);
  BD_ADDR a = {};
  EXPECT_EQ(BTA_JvGetPreknownDevice(a, 0), 0);
  EXPECT_EQ(a[5], 0xA0);
  EXPECT_EQ(BTA_JvGetPreknownDevice(a, 1), 0);
  EXPECT_EQ(a[5], 0xA2);
  EXPECT_EQ(BTA_JvGetPreknownDevice(a, 3), 0);
  EXPECT_EQ(a[5], 0xA4);
  // Four matches allow indexes 0 to 3, so 4 is the first refused. Index 40 lies beyond the whole
  // table.
  EXPECT_EQ(BTA_JvGetPreknownDevice(a, 4), -1);
  EXPECT_EQ(BTA_JvGetPreknownDevice(a, 40), -1);
  btu([] {
    // Fills every slot to test the upper edge, with the counter still at 5 from above: all 40
    // entries match, index 39 is the last one answered and 40 is refused.
    for (int i = 0; i < BTM_INQ_DB_SIZE; i++) {
      btm_cb.btm_inq_vars.inq_db[i] = tINQ_DB_ENT{};
      btm_cb.btm_inq_vars.inq_db[i].in_use = TRUE;
      btm_cb.btm_inq_vars.inq_db[i].inq_count = 4;
    }
  });
  EXPECT_EQ(BTA_JvGetPreknownDevice(nullptr, 0), 40);
  EXPECT_EQ(BTA_JvGetPreknownDevice(a, 39), 0);
  EXPECT_EQ(BTA_JvGetPreknownDevice(a, 40), -1);
}

}  // namespace
