// The SIM access server in the real protocol task, with the RFCOMM port
// played by the scripted port layer: SAP messages go in as the client's
// bytes and the test checks the bytes the server writes back. The user is a
// stand-in that answers each request at once, as the card module does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sap/sap_api.h"
#include "sap/sap_int.h"
#include "tests/profiles/jv/jv_port_fake.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sync_log.h"
#include "tests/sap/sap_msgs.h"

namespace {

using namespace saptest;
using hvp::test::eventually;

// One callback as the user saw it. The size is filled for connect requests and the APDU bytes for
// APDU requests; other events leave them at zero and empty.
struct Ev {
  uint8_t event;
  uint16_t max_msg_size;
  Bytes apdu;
};
// Filled by user_cb and read by the test thread. It outlives a test and a connection, so it is
// cleared wherever a check counts or indexes events from the start.
hvp::test::SyncLog<Ev> g_ev;

// How the stand-in user answers.
struct User {
  uint8_t connect_status = SAP_CONN_OK;
  uint8_t card_status = 1;
  // When false, user_cb records the request but sends no response, which leaves the request
  // pending in the server.
  bool answer = true;
};
User g_user;

// Copies the bytes to where a BT_HDR's payload starts: behind the header, a further offset bytes
// in.
BT_HDR* buf_of(const Bytes& b) {
  BT_HDR* p = SAP_GetMsgBuf(static_cast<uint16_t>(b.size()));
  std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + p->offset, b.data(), b.size());
  return p;
}

// Copies what the tests compare out of the event data, records it, then answers from inside the
// callback with the matching response call. Events without a case, such as open and close, are
// recorded and get no answer.
void user_cb(uint8_t event, tSAP_EVT_DATA* p) {
  Ev e{event, 0, {}};
  if (event == SAP_CONNECT_REQ_EVT) e.max_msg_size = p->max_msg_size;
  if (event == SAP_TRANSFER_APDU_REQ_EVT && p->p_apdu != nullptr) {
    const uint8_t* d = reinterpret_cast<const uint8_t*>(p->p_apdu + 1) + p->p_apdu->offset;
    e.apdu.assign(d, d + p->p_apdu->len);
    // The callback owns the APDU buffer, so it is released here once its bytes are copied.
    GKI_freebuf(p->p_apdu);
  }
  // Recorded before the answer is sent, so a test that has seen the response bytes also finds the
  // event in the log.
  g_ev.add(e);
  if (!g_user.answer) return;
  switch (event) {
    case SAP_CONNECT_REQ_EVT:
      // The 300 is the user's own message size. It shows up as 0x01, 0x2C in the two answers that
      // refuse the client's size.
      SAP_ConnectRsp(g_user.connect_status, 300, g_user.card_status);
      break;
    case SAP_DISCONNECT_REQ_EVT:
      SAP_DisconnectRsp();
      break;
    case SAP_TRANSFER_APDU_REQ_EVT:
      SAP_TransferApduRsp(SAP_RESULT_OK, buf_of({0x90, 0x00}));
      break;
    case SAP_TRANSFER_ATR_REQ_EVT:
      SAP_TransferAtrRsp(SAP_RESULT_OK, buf_of({0x01, 0x03, 0x3F, 0x00, 0xC0}));
      break;
    case SAP_POWER_SIM_ON_REQ_EVT:
      SAP_PowerSimOnRsp(SAP_RESULT_OK);
      break;
    case SAP_POWER_SIM_OFF_REQ_EVT:
      SAP_PowerSimOffRsp(SAP_RESULT_OK);
      break;
    case SAP_RESET_SIM_REQ_EVT:
      SAP_ResetSimRsp(SAP_RESULT_OK);
      break;
    case SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT:
      SAP_CardReaderStatusRsp(SAP_RESULT_OK, 0xC3);
      break;
    default:
      break;
  }
}

const Bytes kError = Msg(SAP_ERROR_RESP);
// An accepted connect produces two messages back to back, 12 bytes each: the response with status
// 0 and the card status indication. The 1 in the latter is User's default card_status.
const Bytes kConnectOk = Cat({Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {0}}}),
                              Msg(SAP_STATUS_IND, {{SAP_PARAM_STATUS_CHANGE, {1}}})});

constexpr BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x11};

class SapServer : public ::testing::Test {
 protected:
  // Resets the global fake, log and user before the rig starts, since they keep what an earlier
  // test left. The server is then started inside the protocol task, and its port handle is looked
  // up in the fake, which must hold exactly one port.
  void SetUp() override {
    jv_fake::reset();
    g_ev.clear();
    g_user = User{};
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    uint8_t rc = 0xFF;
    // The lambda runs in the protocol task and in_btu returns after it is done, so rc can be read
    // directly afterwards.
    ASSERT_TRUE(rig_.in_btu([&] {
      SAP_Init();
      SAP_SetTraceLevel(5);
      tSAP_START_PARAMS p{user_cb, 127, 9, 0x37, "SIM Access"};
      rc = SAP_StartServer(&p);
    }));
    ASSERT_EQ(rc, SAP_SUCCESS);
    auto ports = jv_fake::used_ports();
    ASSERT_EQ(ports.size(), 1u);
    h_ = ports[0];
    const jv_fake::Port port = jv_fake::port(h_);
    EXPECT_TRUE(port.is_server);
    EXPECT_EQ(port.uuid, 0x1101);
    EXPECT_EQ(port.scn, 9);
    EXPECT_EQ(port.mask, 0x38205u);
  }
  void TearDown() override {
    rig_.in_btu([] { SAP_StopServer(); });
    rig_.stop();
  }
  // Brings the link up without any SAP message, which leaves the server waiting for a connect
  // request. The event log must be empty on entry, because the open event is expected at index 0.
  void open() {
    jv_fake::open(h_, kPeer);
    jv_fake::event(h_, PORT_EVT_CONNECTED);
    ASSERT_TRUE(eventually([] { return !g_ev.get().empty(); }));
    ASSERT_EQ(g_ev.get()[0].event, SAP_RFC_OPEN_EVT);
  }
  // Opens the link and completes the SAP handshake with a size of 300. The log is not cleared
  // afterwards, so it still holds the open and connect request events.
  void connect() {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(exchange(Connect(300), kConnectOk));
    taken();
  }
  // Sends the client's bytes; true once the server wrote exactly `expect`
  // more (and, after a settle, nothing beyond).
  ::testing::AssertionResult exchange(const Bytes& in, const Bytes& expect) {
    const size_t before = jv_fake::port(h_).written.size();
    jv_fake::receive(h_, in);
    // The result is ignored on purpose: on a timeout the comparison below fails and prints the
    // bytes. With an empty expectation this returns at once.
    eventually([&] { return jv_fake::port(h_).written.size() >= before + expect.size(); });
    // An empty call through the protocol task acts as a barrier: work queued there earlier has run
    // by the time it returns, so surplus bytes show up in the comparison.
    rig_.in_btu([] {});
    const Bytes w = jv_fake::port(h_).written;
    const Bytes got(w.begin() + static_cast<long>(before), w.end());
    if (got == expect) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wrote " << hex(got) << " expected " << hex(expect);
  }
  // Bytes written after the given mark, for messages the test triggers through in_btu instead of
  // through client input.
  Bytes since(size_t before) {
    const Bytes w = jv_fake::port(h_).written;
    return before <= w.size() ? Bytes(w.begin() + static_cast<long>(before), w.end()) : Bytes{};
  }
  // Marks the end of the handshake in the written bytes, so a later check can skip it.
  void taken() { written_mark_ = jv_fake::port(h_).written.size(); }
  static std::string hex(const Bytes& b) {
    std::string s;
    // Two hex digits, a space and the terminator.
    char t[4];
    for (uint8_t c : b) {
      snprintf(t, sizeof(t), "%02X ", c);
      s += t;
    }
    return s;
  }
  std::vector<uint8_t> events() {
    std::vector<uint8_t> v;
    for (const Ev& e : g_ev.get()) v.push_back(e.event);
    return v;
  }

  hvp::test::VendorRig rig_;
  uint16_t h_ = 0;
  size_t written_mark_ = 0;
};

TEST_F(SapServer, ConnectAnswersAsTheUserDecides) {
  struct Case {
    const char* name;
    uint8_t status;
    Bytes expect;
  } cases[] = {
      {"ok, followed by the card status", SAP_CONN_OK, kConnectOk},
      {"ok during a call, no status", SAP_CONN_OK_ONGOING_CALL, Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {4}}})},
      {"too large carries the size", SAP_CONN_MSG_SIZE_TOO_LARGE,
       Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {2}}, {SAP_PARAM_MAX_MSG_SIZE, {0x01, 0x2C}}})},
      {"too small carries the size", SAP_CONN_MSG_SIZE_TOO_SMALL,
       Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {3}}, {SAP_PARAM_MAX_MSG_SIZE, {0x01, 0x2C}}})},
  };
  // Each case uses a fresh link on the same port handle, as the status changes the state the
  // server ends in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ev.clear();
    g_user.connect_status = c.status;
    ASSERT_NO_FATAL_FAILURE(open());
    // The client asks for 301 while the user names 300, so the size passed up in the event can be
    // told from the size sent back in a refusal.
    EXPECT_TRUE(exchange(Connect(301), c.expect));
    ASSERT_GE(g_ev.get().size(), 2u);
    EXPECT_EQ(g_ev.get()[1].event, SAP_CONNECT_REQ_EVT);
    EXPECT_EQ(g_ev.get()[1].max_msg_size, 301);
    // Active only after an accepting answer: an APDU then reaches the user.
    const bool active = c.status == SAP_CONN_OK || c.status == SAP_CONN_OK_ONGOING_CALL;
    // The server's state is probed through its behaviour: an active connection returns the user's
    // 0x90 0x00, while a refused one gets a result code from the server itself, without an APDU.
    EXPECT_TRUE(exchange(Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, {0xA0, 0xA4, 0, 0, 2}}}),
                         active ? Msg(SAP_TRANSFER_APDU_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_RESPONSE_APDU, {0x90, 0}}})
                                : Result(SAP_TRANSFER_APDU_RESP, SAP_RESULT_NO_REASON)));
    jv_fake::close(h_, PORT_MGMT_CLOSED);
    jv_fake::event(h_, PORT_EVT_CLOSED);
    // Waits for the close to reach the user. Otherwise a late close event could land in the log
    // after the next round clears it and take index 0 from the open event.
    ASSERT_TRUE(eventually([] { return !g_ev.get().empty() && g_ev.get().back().event == SAP_RFC_CLOSE_EVT; }));
  }
}

TEST_F(SapServer, RequestsOfAnActiveConnection) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Values 0 to 254 in order, so a lost or shifted byte shows up in the comparison. The whole
  // message is 4 + 4 + 255 bytes plus one of padding, 264 in all, which fits the agreed 300.
  Bytes apdu255(255);
  for (size_t i = 0; i < apdu255.size(); i++) apdu255[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
    uint8_t event;
  } cases[] = {
      {"APDU", Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, {0xA0, 0xF2, 0, 0, 0x16}}}),
       Msg(SAP_TRANSFER_APDU_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_RESPONSE_APDU, {0x90, 0}}}),
       SAP_TRANSFER_APDU_REQ_EVT},
      {"255-byte APDU", Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, apdu255}}),
       Msg(SAP_TRANSFER_APDU_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_RESPONSE_APDU, {0x90, 0}}}),
       SAP_TRANSFER_APDU_REQ_EVT},
      {"ATR", Msg(SAP_TRANSFER_ATR_REQ),
       Msg(SAP_TRANSFER_ATR_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_ATR, {0x01, 0x03, 0x3F, 0x00, 0xC0}}}),
       SAP_TRANSFER_ATR_REQ_EVT},
      {"power off", Msg(SAP_POWER_SIM_OFF_REQ), Result(SAP_POWER_SIM_OFF_RESP, 0), SAP_POWER_SIM_OFF_REQ_EVT},
      {"power on", Msg(SAP_POWER_SIM_ON_REQ), Result(SAP_POWER_SIM_ON_RESP, 0), SAP_POWER_SIM_ON_REQ_EVT},
      {"reset", Msg(SAP_RESET_SIM_REQ), Result(SAP_RESET_SIM_RESP, 0), SAP_RESET_SIM_REQ_EVT},
      {"reader status", Msg(SAP_TRANSFER_CARD_READER_STATUS_REQ),
       Msg(SAP_TRANSFER_CARD_READER_STATUS_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_CARD_READER_STATUS, {0xC3}}}),
       SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT},
      {"a response id from the client", Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {0}}}), kError, SAP_NO_EVT},
      {"unknown id", Msg(0x40), kError, SAP_NO_EVT},
      {"CONNECT_REQ while active: no answer", Connect(300), {}, SAP_NO_EVT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ev.clear();
    EXPECT_TRUE(exchange(c.in, c.out));
    // SAP_NO_EVT marks input that the server must deal with alone, whether by an error response or
    // by silence.
    if (c.event == SAP_NO_EVT) {
      EXPECT_TRUE(g_ev.get().empty());
    } else {
      ASSERT_EQ(g_ev.get().size(), 1u);
      EXPECT_EQ(g_ev.get()[0].event, c.event);
    }
  }
  // The loop checks the event ids; this repeat checks that the long APDU reaches the user byte for
  // byte.
  g_ev.clear();
  ASSERT_TRUE(exchange(Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, apdu255}}),
                       Msg(SAP_TRANSFER_APDU_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_RESPONSE_APDU, {0x90, 0}}})));
  ASSERT_EQ(g_ev.get().size(), 1u);
  EXPECT_EQ(g_ev.get()[0].apdu, apdu255);
}

TEST_F(SapServer, MalformedInputIsAnsweredWithErrorResp) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The raw byte cases carry headers that Msg would not build. Length 0xFFFE rounded up to a
  // multiple of four gives 65536, which is 0 in 16 bits. Length 0x0128 is 296, which with 8 header
  // bytes makes 304, above the agreed 300. Both send just four value bytes, so the error has to
  // come from the length field and not from waiting for the rest.
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"three parameters", {SAP_CONNECT_REQ, 3, 0, 0}},
      {"parameter id above 8", {SAP_TRANSFER_APDU_REQ, 1, 0, 0, 9, 0, 0, 1, 0xA0, 0, 0, 0}},
      {"fixed parameter too long", {SAP_CONNECT_REQ, 1, 0, 0, 0, 0, 0, 5, 1, 1, 1, 1, 1, 0, 0, 0}},
      {"fixed parameter too short", {SAP_CONNECT_REQ, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}},
      {"CONNECT_REQ without parameter", Msg(SAP_CONNECT_REQ)},
      {"CONNECT_REQ with two", Msg(SAP_CONNECT_REQ, {{0, {1, 0}}, {0, {1, 0}}})},
      {"APDU request without APDU", Msg(SAP_TRANSFER_APDU_REQ)},
      {"ATR request with a parameter", Msg(SAP_TRANSFER_ATR_REQ, {{SAP_PARAM_RESULT_CODE, {0}}})},
      {"length near 0xFFFF", {SAP_TRANSFER_APDU_REQ, 1, 0, 0, 4, 0, 0xFF, 0xFE, 0xA0, 0, 0, 0}},
      {"length beyond the agreed size", {SAP_TRANSFER_APDU_REQ, 1, 0, 0, 4, 0, 0x01, 0x28, 0xA0, 0, 0, 0}},
  };
  // The connection is active throughout. A well-formed CONNECT_REQ gets no answer in this state,
  // so the error for a malformed one shows that parameters are checked before the state is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ev.clear();
    EXPECT_TRUE(exchange(c.in, kError));
    // Malformed messages must be stopped before the user sees them.
    EXPECT_TRUE(g_ev.get().empty());
    // The parser starts afresh: a good request is served next.
    EXPECT_TRUE(exchange(Msg(SAP_RESET_SIM_REQ), Result(SAP_RESET_SIM_RESP, 0)));
  }
}

TEST_F(SapServer, StreamSplitsAndJoins) {
  ASSERT_NO_FATAL_FAILURE(open());
  const Bytes c = Connect(300);
  // Split: nothing until the second half.
  EXPECT_TRUE(exchange(Bytes(c.begin(), c.begin() + 5), {}));
  // The 12-byte message was cut after the first parameter's id, inside the parameter header. The
  // parser has to keep those 5 bytes until the other 7 arrive.
  EXPECT_TRUE(exchange(Bytes(c.begin() + 5, c.end()), kConnectOk));
  // Two in one read, handled in order.
  EXPECT_TRUE(exchange(Cat({Msg(SAP_TRANSFER_ATR_REQ), Msg(SAP_RESET_SIM_REQ)}),
                       Cat({Msg(SAP_TRANSFER_ATR_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_ATR, {1, 3, 0x3F, 0, 0xC0}}}),
                            Result(SAP_RESET_SIM_RESP, 0)})));
  // One byte at a time.
  const Bytes rs = Msg(SAP_TRANSFER_CARD_READER_STATUS_REQ);
  // The request is 4 bytes long, so the first three must bring no output, and the answer comes
  // with the fourth.
  for (size_t i = 0; i + 1 < rs.size(); i++) EXPECT_TRUE(exchange({rs[i]}, {}));
  EXPECT_TRUE(exchange({rs.back()}, Msg(SAP_TRANSFER_CARD_READER_STATUS_RESP,
                                        {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_CARD_READER_STATUS, {0xC3}}})));
}

TEST_F(SapServer, NegotiatingAllowsOnlyConnectAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Drops the open event, so the empty log checked below means that neither refused request
  // reached the user.
  g_ev.clear();
  EXPECT_TRUE(exchange(Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, {0xA0, 0xA4, 0, 0}}}),
                       Result(SAP_TRANSFER_APDU_RESP, SAP_RESULT_NO_REASON)));
  EXPECT_TRUE(exchange(Msg(SAP_POWER_SIM_ON_REQ), Result(SAP_POWER_SIM_ON_RESP, SAP_RESULT_NO_REASON)));
  EXPECT_TRUE(g_ev.get().empty());
  // Back in IDLE: a connect is served.
  EXPECT_TRUE(exchange(Connect(300), kConnectOk));
}

TEST_F(SapServer, BusyServesOnlyTheRequestsThatMayOverlap) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // From here on the ATR request stays unanswered, which keeps the server busy for the rest of the
  // test.
  g_user.answer = false;
  EXPECT_TRUE(exchange(Msg(SAP_TRANSFER_ATR_REQ), {}));
  // A second request while one is pending: answered at once.
  EXPECT_TRUE(exchange(Msg(SAP_TRANSFER_CARD_READER_STATUS_REQ),
                       Result(SAP_TRANSFER_CARD_READER_STATUS_RESP, SAP_RESULT_NO_REASON)));
  // Power off may overlap: it reaches the user.
  EXPECT_TRUE(exchange(Msg(SAP_POWER_SIM_OFF_REQ), {}));
  // The reader status request is absent because the server refused it itself. The first two events
  // come from connect().
  EXPECT_EQ(events(), (std::vector<uint8_t>{SAP_RFC_OPEN_EVT, SAP_CONNECT_REQ_EVT, SAP_TRANSFER_ATR_REQ_EVT,
                                            SAP_POWER_SIM_OFF_REQ_EVT}));
  const size_t before = jv_fake::port(h_).written.size();
  // The response to power off goes out although the ATR request is still open.
  ASSERT_TRUE(rig_.in_btu([] { SAP_PowerSimOffRsp(0); }));
  EXPECT_EQ(since(before),
            Result(SAP_POWER_SIM_OFF_RESP, 0));
}

TEST_F(SapServer, DisconnectionGracefulAndImmediate) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Graceful indication: the client answers with DISCONNECT_REQ.
  size_t before = jv_fake::port(h_).written.size();
  ASSERT_TRUE(rig_.in_btu([] { SAP_DisconnectInd(SAP_DISC_GRACEFUL); }));
  EXPECT_EQ(since(before),
            Msg(SAP_DISCONNECT_IND, {{SAP_PARAM_DISCONNECTION_TYPE, {0}}}));
  EXPECT_TRUE(exchange(Msg(SAP_DISCONNECT_REQ), Msg(SAP_DISCONNECT_RESP)));
  // Disconnecting: requests are ignored, and the server drops the link itself.
  EXPECT_TRUE(exchange(Msg(SAP_TRANSFER_ATR_REQ), {}));
  // The call count is the sign that the server dropped the link by itself. The long limit leaves
  // room for its timer to run out.
  EXPECT_TRUE(eventually([] { return jv_fake::count_calls("remove_conn") == 1; }, std::chrono::milliseconds(30000)));

  // Immediate: no answer is awaited, the link goes after the timer too.
  jv_fake::close(h_, PORT_MGMT_CLOSED);
  jv_fake::event(h_, PORT_EVT_CLOSED);
  ASSERT_TRUE(eventually([] { return !g_ev.get().empty() && g_ev.get().back().event == SAP_RFC_CLOSE_EVT; }));
  g_ev.clear();
  ASSERT_NO_FATAL_FAILURE(connect());
  // Taken again after the second handshake, whose bytes would otherwise count as part of the
  // indication.
  before = jv_fake::port(h_).written.size();
  ASSERT_TRUE(rig_.in_btu([] { SAP_DisconnectInd(SAP_DISC_IMMEDIATE); }));
  EXPECT_EQ(since(before),
            Msg(SAP_DISCONNECT_IND, {{SAP_PARAM_DISCONNECTION_TYPE, {1}}}));
  // Responses are not sent while disconnecting.
  ASSERT_TRUE(rig_.in_btu([] { SAP_ResetSimRsp(0); }));
  // The 12 bytes are the indication alone: a 4-byte header, a 4-byte parameter header, and the
  // one-byte type padded to 4. The reset response added nothing.
  EXPECT_EQ(jv_fake::port(h_).written.size(), before + 12);
  // The count runs on from the graceful part, so the second drop makes it 2.
  EXPECT_TRUE(eventually([] { return jv_fake::count_calls("remove_conn") == 2; }, std::chrono::milliseconds(30000)));
}

TEST_F(SapServer, APeerThatStopsReadingLosesNoPartOfAMessage) {
  ASSERT_NO_FATAL_FAILURE(connect());
  {
    // The protocol task uses the fake's state at the same time, so the room is changed under its
    // lock.
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().write_room = 6;
  }
  // The first answer is taken in part and the rest queued; a flood of
  // errors then fills the queue, and what does not fit is dropped whole.
  Bytes flood;
  // Each unknown 4-byte message earns a 4-byte error response. One flood is 8000 bytes and four
  // are sent, so up to 32000 bytes of answers compete for the queue.
  for (int i = 0; i < 2000; i++) {
    const Bytes m = Msg(0x40);
    flood.insert(flood.end(), m.begin(), m.end());
  }
  jv_fake::receive(h_, Msg(SAP_TRANSFER_ATR_REQ));
  for (int i = 0; i < 4; i++) jv_fake::receive(h_, flood);
  rig_.in_btu([] {});
  // Room is given back after all input has been consumed; the barrier that follows lets the
  // handling of the last read finish. Until then, the responses meet a blocked port.
  ASSERT_TRUE(eventually([&] { return jv_fake::port(h_).rx.empty(); }, std::chrono::milliseconds(30000)));
  rig_.in_btu([] {});
  {
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().write_room = -1;
  }
  // Signals that the port can take data again, upon which the server writes out what it had
  // queued.
  jv_fake::event(h_, PORT_EVT_TX_EMPTY);
  rig_.in_btu([] {});
  const Bytes w = jv_fake::port(h_).written;
  // Starts behind the handshake, at the mark that connect() left.
  const Bytes got(w.begin() + static_cast<long>(written_mark_), w.end());
  const Bytes atr = Msg(SAP_TRANSFER_ATR_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_ATR, {1, 3, 0x3F, 0, 0xC0}}});
  // The ATR response is 24 bytes: 6 went out at first and 18 waited in the queue. They must come
  // out joined, ahead of the errors.
  ASSERT_GE(got.size(), atr.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(atr.size())), atr);
  ASSERT_EQ((got.size() - atr.size()) % 4, 0u);
  // At most a full queue plus the 6 bytes the port took at the start can have been written.
  EXPECT_LE(got.size(), SAP_TX_QUEUE_SIZE + 6u);
  // Checks in steps of four that what follows is a row of complete error responses. A message
  // dropped in part would shift the bytes after it and fail here.
  for (size_t i = atr.size(); i < got.size(); i += 4)
    ASSERT_EQ(Bytes(got.begin() + static_cast<long>(i), got.begin() + static_cast<long>(i) + 4), kError) << i;
  // The server still serves.
  EXPECT_TRUE(exchange(Msg(SAP_RESET_SIM_REQ), Result(SAP_RESET_SIM_RESP, 0)));
}

TEST_F(SapServer, AClientThatLeavesMidMessageLeavesNothingForTheNext) {
  ASSERT_NO_FATAL_FAILURE(open());
  const Bytes apdu = Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, Bytes(40, 0xA0)}});
  // Sends 20 of the message's 48 bytes, so the parser is left in the middle of the APDU value.
  EXPECT_TRUE(exchange(Bytes(apdu.begin(), apdu.begin() + 20), {}));
  jv_fake::close(h_, PORT_MGMT_CLOSED);
  jv_fake::event(h_, PORT_EVT_CLOSED);
  ASSERT_TRUE(eventually([] { return !g_ev.get().empty() && g_ev.get().back().event == SAP_RFC_CLOSE_EVT; }));
  g_ev.clear();
  // The next client's first bytes start a message of their own.
  ASSERT_NO_FATAL_FAILURE(open());
  // Had the old state been kept, these 12 bytes would be taken as part of the 28 still missing,
  // and no response would come.
  EXPECT_TRUE(exchange(Connect(300), kConnectOk));
}

TEST_F(SapServer, NothingIsSentWhileStopped) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Calls are counted instead of bytes, so that any attempt to write is noticed.
  const size_t writes = jv_fake::count_calls("write");
  ASSERT_TRUE(rig_.in_btu([] { SAP_StopServer(); }));
  // An immediate disconnection indication goes out before the port does.
  EXPECT_EQ(jv_fake::count_calls("write"), writes + 1);
  EXPECT_EQ(jv_fake::count_calls("remove_server"), 1u);
  // Covers an indication and two responses, one of which carries a buffer. The calls must return
  // normally with the server stopped, and the count below must stay the same. TearDown then stops
  // the server a second time.
  ASSERT_TRUE(rig_.in_btu([] {
    SAP_StatusInd(3);
    SAP_TransferAtrRsp(0, buf_of({1, 2, 3}));
    SAP_DisconnectRsp();
  }));
  EXPECT_EQ(jv_fake::count_calls("write"), writes + 1);
}

}  // namespace
