// Received packets to state-machine events: the verifiers, single response
// mode, the session checks of requests and responses, the engine's blocks,
// handles and timers.
#include <gtest/gtest.h>

#include "tests/obex/obx_test_env.h"

namespace obxtest {
namespace {

// Builds a packet with a correct length field, which is filled in last, when the final size is
// known. Packet("02", "48 00 03") gives 02 00 06 48 00 03.
Bytes Packet(const char* code_and_fixed, const char* headers) {
  Bytes b = Hex(code_and_fixed);
  const Bytes h = Hex(headers);
  b.insert(b.begin() + 1, 2, 0);
  b.insert(b.end(), h.begin(), h.end());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(b.size());
  return b;
}

class ObxProc : public ObxTest {};

TEST_F(ObxProc, RequestAndResponseCodesVerify) {
  // Pairs of code and state-machine event, with 255 for a refused code. PUT and GET (02 and 03)
  // are accepted with and without the top bit, the other operations just with it.
  const std::vector<std::pair<int, int>> requests = {
      {0x80, 0}, {0x00, 255}, {0x81, 2}, {0x01, 255}, {0x02, 3}, {0x82, 3}, {0x03, 4}, {0x83, 4},
      {0x85, 5}, {0x05, 255}, {0x86, 6}, {0x06, 255}, {0x87, 1}, {0x07, 255}, {0xFF, 7}, {0x7F, 255},
      {0x84, 255}, {0x90, 255}, {0xA0, 255}};
  for (auto [code, evt] : requests) {
    // Cleared for each code, so a field the verifier failed to write could not pass with the value
    // of the previous round. The code and the event are recorded for refused codes as well.
    tOBX_RX_HDR rx = {};
    EXPECT_EQ(obx_verify_request(static_cast<uint8_t>(code), &rx), evt) << std::hex << code;
    EXPECT_EQ(rx.code, code);
    EXPECT_EQ(rx.sm_evt, evt);
  }
  // An accepted code has the top bit set. The refused ones include the first value past several
  // groups: a7 behind a6, b6 behind b5, d6 behind d5 and e2 behind e1.
  const std::vector<std::pair<int, int>> responses = {
      {0xA0, 8}, {0xA6, 8}, {0x90, 9}, {0xC3, 10}, {0xB0, 10}, {0xB5, 10}, {0xD5, 10}, {0xE0, 10}, {0xE1, 10},
      {0x10, 255}, {0x20, 255}, {0xA7, 255}, {0xB6, 255}, {0xD6, 255}, {0xE2, 255}, {0x88, 255}, {0x80, 255}};
  for (auto [code, evt] : responses) {
    tOBX_RX_HDR rx = {};
    EXPECT_EQ(obx_verify_response(static_cast<uint8_t>(code), &rx), evt) << std::hex << code;
    EXPECT_EQ(rx.sm_evt, evt);
  }
}

// One call of obx_read_srm: the flags going in, the side that reads, the headers of the packet,
// then the flags and the return value expected.
struct SrmCase {
  const char* name;
  uint8_t srm_in;
  bool client;
  const char* headers;
  uint8_t srm_out;
  uint8_t result;
};

TEST_F(ObxProc, SrmHeadersApplyToTheFlags) {
  // In these flags 0x01 turns the mode on, 0x02 is a wait in force, 0x04 marks that it was asked
  // for and 0x10 that the client has it engaged. The last case goes from 0x05 to 0x13: 0x04 is
  // used up, 0x10 and 0x02 are set. The return value 0x40 goes with the outcomes that have 0x02
  // set.
  const std::vector<SrmCase> cases = {
      {"off: nothing looked at", 0x00, false, "97 01 98 01", 0x00, 0},
      {"server: srm asked", 0x01, false, "97 01", 0x05, 0},
      {"server: srm with wait", 0x01, false, "97 01 98 01", 0x07, 0x40},
      {"server: wait without srm ignored", 0x01, false, "98 01", 0x01, 0},
      {"server: wait in force goes on", 0x03, false, "98 01", 0x03, 0x40},
      {"server: wait in force ends", 0x03, false, "", 0x01, 0},
      {"server: other srm value ignored", 0x01, false, "97 02 98 01", 0x01, 0},
      {"server: asked flag is per packet", 0x05, false, "48 00 03", 0x01, 0},
      {"client: engaged when asked", 0x05, true, "97 01", 0x11, 0},
      {"client: not asked, ignored", 0x01, true, "97 01 98 01", 0x01, 0},
      {"client: engaged with wait", 0x05, true, "97 01 98 01", 0x13, 0x40},
  };
  for (const SrmCase& c : cases) {
    SCOPED_TRACE(c.name);
    BT_HDR* p = RxPkt(Packet("82", c.headers), OBX_PUT_REQ_EVT);
    // A copy, because the function changes the flags through the pointer and the table is const.
    uint8_t srm = c.srm_in;
    EXPECT_EQ(obx_read_srm(&srm, c.client ? TRUE : FALSE, p), c.result);
    EXPECT_EQ(srm, c.srm_out);
    GKI_freebuf(p);
  }
}

// --- server requests ---------------------------------------------------------------------

class ObxSrProc : public ObxProc {
 protected:
  // The base class has to set up first, because the server is started on its engine. A failed
  // ASSERT here makes gtest skip the test body, so the tests may use scb_ without checking it.
  void SetUp() override {
    ObxProc::SetUp();
    h_ = StartServer(1);
    ASSERT_NE(h_, 0);
    scb_ = obx_sr_get_scb(h_);
    ASSERT_NE(scb_, nullptr);
  }
  // Verifies and processes a received request; the last state-machine event.
  SmEvt Process(const Bytes& b) {
    // Emptied first, so that the last event found afterwards belongs to this packet and not to an
    // earlier call in the same test.
    g_sr_sm.clear();
    tOBX_RX_HDR rx = {};
    // Verifying comes before processing, as its result is stored with the packet and its event
    // selects the API event the packet carries.
    const uint8_t evt = obx_verify_request(b[0], &rx);
    EXPECT_NE(evt, 255);
    BT_HDR* p = RxPkt(b, obx_sm_evt_to_api_evt(evt));
    *obx_rx_hdr(p) = rx;
    last_result_ = obx_sr_proc_pkt(scb_, p);
    // A packet may raise no event at all, and back() on an empty vector is undefined. The 0xEE
    // event stands in for that case and matches no event the tests expect.
    return g_sr_sm.empty() ? SmEvt{0, 0xEE, 0, {}} : g_sr_sm.back();
  }
  tOBX_HANDLE h_ = 0;
  tOBX_SR_SESS_CB* scb_ = nullptr;
  uint8_t last_result_ = 0;
};

TEST_F(ObxSrProc, ConnectGivesThePeersMtuClamped) {
  struct Case {
    const char* mtu;
    uint16_t want;
  };
  // Zero counts as 255, other small values are kept even below 255, and large ones are cut: 23 28
  // is 9000 and becomes 8065.
  for (const Case c : {Case{"00 00", 255}, Case{"00 64", 100}, Case{"00 fe", 254}, Case{"03 e8", 1000}, Case{"23 28", 8065},
                       Case{"ff ff", 8065}}) {
    SCOPED_TRACE(c.mtu);
    const std::string fixed = std::string("80 10 00 ") + c.mtu;
    SmEvt e = Process(Packet(fixed.c_str(), ""));
    EXPECT_EQ(e.event, OBX_CONNECT_REQ_SM_EVT);
    EXPECT_EQ(e.api_evt, OBX_CONNECT_REQ_EVT);
    // The same value has to reach two places: the parameter shown to the profile and the link
    // block that limits what is sent.
    EXPECT_EQ(scb_->param.conn.mtu, c.want);
    EXPECT_EQ(scb_->ll_cb.tx_mtu, c.want);
    EXPECT_EQ(scb_->param.conn.handle, h_ & 0xFF);
  }
}

TEST_F(ObxSrProc, ShortConnectAndSetpathAreRefused) {
  struct Case {
    const char* name;
    Bytes pkt;
    uint8_t event;
  };
  // The limits are the length of the fixed part: 3 + 4 = 7 bytes for a CONNECT and 3 + 2 = 5 for a
  // SETPATH. A packet of exactly that size, with no headers, is accepted.
  const std::vector<Case> cases = {
      {"connect of 3", Hex("80 00 03"), OBX_BAD_REQ_SSM_EVT},
      {"connect of 6", Hex("80 00 06 10 00 01"), OBX_BAD_REQ_SSM_EVT},
      {"connect of 7", Hex("80 00 07 10 00 01 00"), OBX_CONNECT_REQ_SM_EVT},
      {"setpath of 3", Hex("85 00 03"), OBX_BAD_REQ_SSM_EVT},
      {"setpath of 4", Hex("85 00 04 02"), OBX_BAD_REQ_SSM_EVT},
      {"setpath of 5", Hex("85 00 05 02 00"), OBX_SETPATH_REQ_SM_EVT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmEvt e = Process(c.pkt);
    EXPECT_EQ(e.event, c.event);
    // A refused request has no API event, so nothing is reported to the profile as a request.
    if (c.event == OBX_BAD_REQ_SSM_EVT) {
      EXPECT_EQ(e.api_evt, 0);
    }
    EXPECT_EQ(e.pkt, c.pkt) << "the packet reaches the state machine, which answers it";
  }
  Process(Hex("85 00 05 03 00"));
  EXPECT_EQ(scb_->param.sp.flag, 3);
}

TEST_F(ObxSrProc, ConnectionIdIsChecked) {
  scb_->conn_id = 0x2A;
  scb_->state = OBX_SS_CONNECTED;
  struct Case {
    const char* name;
    uint8_t state;
    Bytes pkt;
    uint8_t event;
  };
  // With an id of its own the session wants that id on a new operation, and a different id is
  // refused. A missing one is accepted while a PUT or GET is under way and for an ABORT. SESSION
  // is the reverse: it must not carry an id.
  const std::vector<Case> cases = {
      {"put with the id", OBX_SS_CONNECTED, Packet("02", "cb 00 00 00 2a 48 00 03"), OBX_PUT_REQ_SM_EVT},
      {"put with another id", OBX_SS_CONNECTED, Packet("02", "cb 00 00 00 2b 48 00 03"), OBX_BAD_REQ_SSM_EVT},
      {"put without id when idle", OBX_SS_CONNECTED, Packet("02", "48 00 03"), OBX_BAD_REQ_SSM_EVT},
      {"put continuation without id", OBX_SS_PUT_TRANSACTION, Packet("02", "48 00 03"), OBX_PUT_REQ_SM_EVT},
      {"get continuation in srm", OBX_SS_GET_SRM, Packet("83", ""), OBX_GET_REQ_SM_EVT},
      {"get without id when idle", OBX_SS_CONNECTED, Packet("83", ""), OBX_BAD_REQ_SSM_EVT},
      {"abort without id", OBX_SS_PUT_TRANSACTION, Packet("ff", ""), OBX_ABORT_REQ_SM_EVT},
      {"disconnect without id", OBX_SS_CONNECTED, Packet("81", ""), OBX_BAD_REQ_SSM_EVT},
      {"disconnect with id", OBX_SS_CONNECTED, Packet("81", "cb 00 00 00 2a"), OBX_DISCONNECT_REQ_SM_EVT},
      {"session with an id", OBX_SS_CONNECTED, Packet("87", "cb 00 00 00 2a"), OBX_BAD_REQ_SSM_EVT},
      {"session without", OBX_SS_CONNECTED, Packet("87", "52 00 03"), OBX_SESSION_REQ_SM_EVT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because whether a missing id is accepted depends on the state the
    // packet arrives in.
    scb_->state = c.state;
    EXPECT_EQ(Process(c.pkt).event, c.event);
  }
  // Without an id of its own the session takes requests without one.
  scb_->conn_id = 0;
  scb_->state = OBX_SS_CONNECTED;
  EXPECT_EQ(Process(Packet("83", "")).event, OBX_GET_REQ_SM_EVT);
}

TEST_F(ObxSrProc, OnePacketPutsAreTyped) {
  struct Case {
    const char* name;
    Bytes pkt;
    uint8_t type;
  };
  // The type follows from the body headers of a final PUT: none means delete, an empty End of Body
  // means create, and data of either kind is a plain PUT. The object name plays no part in it.
  const std::vector<Case> cases = {
      {"no body: delete", Packet("82", "01 00 05 00 61"), OBX_PT_DELETE},
      {"empty end of body: create", Packet("82", "49 00 03"), OBX_PT_CREATE},
      {"end of body with data", Packet("82", "49 00 04 61"), OBX_PT_PUT},
      {"body", Packet("82", "48 00 04 61"), OBX_PT_PUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scb_->state = OBX_SS_CONNECTED;
    EXPECT_EQ(Process(c.pkt).event, OBX_PUT_REQ_SM_EVT);
    EXPECT_EQ(scb_->param.put.type, c.type);
    EXPECT_EQ(scb_->param.put.final, 1);
    EXPECT_EQ(scb_->cur_op, 0x82);
  }
  // Without the top bit in the code the PUT is not final, and cur_op keeps the code as received.
  Process(Packet("02", "48 00 04 61"));
  EXPECT_EQ(scb_->param.put.final, 0);
  EXPECT_EQ(scb_->cur_op, 0x02);
}

TEST_F(ObxSrProc, ReliableSessionSequenceNumbers) {
  scb_->state = OBX_SS_CONNECTED;
  scb_->sess_st = OBX_SESS_ACTIVE;
  scb_->ssn = 4;
  // The session expects 4. A request with no number is refused just like one with the wrong
  // number.
  EXPECT_EQ(Process(Packet("83", "")).event, OBX_BAD_REQ_SSM_EVT);  // no number
  EXPECT_EQ(Process(Packet("83", "93 05")).event, OBX_BAD_REQ_SSM_EVT);
  EXPECT_EQ(Process(Packet("83", "93 04")).event, OBX_GET_REQ_SM_EVT);
  EXPECT_EQ(scb_->param.get.ssn, 4);
  // After a resume the previous number is taken once.
  scb_->sess_flags |= OBX_SR_SESS_FLAG_RESUMED;
  EXPECT_EQ(Process(Packet("83", "93 03")).event, OBX_GET_REQ_SM_EVT);
  // Accepting the earlier number also moves the session back to it, so the test has to restore 4
  // by hand before it tries 3 a second time.
  EXPECT_EQ(scb_->ssn, 3);
  scb_->ssn = 4;
  // The same packet as before is now refused, which shows that the allowance given by the resume
  // flag was used up.
  EXPECT_EQ(Process(Packet("83", "93 03")).event, OBX_BAD_REQ_SSM_EVT);
  // SESSION and ABORT are not numbered.
  EXPECT_EQ(Process(Packet("ff", "")).event, OBX_ABORT_REQ_SM_EVT);
}

TEST_F(ObxSrProc, SrmLeftOversOfAFailedPutAreDropped) {
  scb_->state = OBX_SS_CONNECTED;
  scb_->conn_id = 7;
  scb_->srm = OBX_SRM_ENABLE | OBX_SRM_ABORT;
  // A body packet still on its way when the PUT failed. It is swallowed: the result is 1 and the
  // state machine hears nothing.
  Process(Packet("02", "cb 00 00 00 07 93 09 48 00 04 61"));
  EXPECT_EQ(last_result_, 1);
  EXPECT_TRUE(g_sr_sm.empty());
  // The dropped packet carried number 9, and the session moves to 9 + 1 = 10 all the same.
  // Otherwise the next numbered request would look out of order.
  EXPECT_EQ(scb_->ssn, 10);
  // Anything else ends the left-overs.
  EXPECT_EQ(Process(Packet("02", "cb 00 00 00 07 01 00 05 00 61")).event, OBX_PUT_REQ_SM_EVT);
  EXPECT_EQ(last_result_, 0);
  // A packet without a body is taken as a new request, and the abort flag goes while the mode
  // itself stays enabled.
  EXPECT_EQ(scb_->srm, OBX_SRM_ENABLE);
}

// --- client responses ------------------------------------------------------------------

class ObxClProc : public ObxProc {
 protected:
  void SetUp() override {
    ObxProc::SetUp();
    cb_ = obx_cl_alloc_cb();
    ASSERT_NE(cb_, nullptr);
    cb_->ll_cb.id = 9;
    // The close function is a plain function pointer, so the lambda cannot capture this; that is
    // why g_closed is static. Being static it outlives a test and has to be cleared in each SetUp.
    cb_->ll_cb.p_close_fn = [](uint16_t ch) { g_closed.push_back(ch); };
    g_closed.clear();
  }
  // Sends one response through the verifier and then the client. The state of cb_ has to be set
  // before the call, as the tests below do.
  void Process(const Bytes& b) {
    g_cl_sm.clear();
    tOBX_RX_HDR rx = {};
    obx_verify_response(b[0], &rx);
    BT_HDR* p = RxPkt(b, OBX_PUT_RSP_EVT);
    *obx_rx_hdr(p) = rx;
    obx_cl_proc_pkt(cb_, p);
  }
  static inline std::vector<uint16_t> g_closed;
  tOBX_CL_CB* cb_ = nullptr;
};

TEST_F(ObxClProc, ConnectResponseSetsMtuAndConnectionId) {
  // The peer's length: above 8065 is cut, 0 counts as 255, anything else stays.
  for (auto [mtu, want] : std::vector<std::pair<const char*, uint16_t>>{
           {"23 28", 8065}, {"00 00", 255}, {"00 64", 100}, {"03 e8", 1000}}) {
    SCOPED_TRACE(mtu);
    g_cl_sm.clear();
    cb_->state = OBX_CS_CONNECT_REQ_SENT;
    Process(Packet((std::string("a0 10 00 ") + mtu).c_str(), "cb 00 00 01 02"));
    ASSERT_EQ(g_cl_sm.size(), 1u);
    EXPECT_EQ(g_cl_sm[0].event, OBX_OK_CFM_SM_EVT);
    EXPECT_EQ(cb_->ll_cb.tx_mtu, want);
    EXPECT_EQ(cb_->param.conn.mtu, want);
    // The id is read from the header as a big-endian number, 00 00 01 02, and kept for the
    // session.
    EXPECT_EQ(cb_->conn_id, 0x102u);
    // The stored response code is without the top bit: a0 becomes 20.
    EXPECT_EQ(cb_->rsp_code, 0x20);
  }
  g_cl_sm.clear();
  // Too short for its fixed fields: no answer fits, the transport goes.
  cb_->state = OBX_CS_CONNECT_REQ_SENT;
  // Five bytes where a CONNECT response needs seven. The client raises no event and closes the
  // link by its id, 9.
  Process(Hex("a0 00 05 10 00"));
  EXPECT_TRUE(g_cl_sm.empty());
  EXPECT_EQ(g_closed, (std::vector<uint16_t>{9}));
  // Other responses have no fixed fields.
  cb_->state = OBX_CS_PUT_REQ_SENT;
  Process(Hex("90 00 03"));
  ASSERT_EQ(g_cl_sm.size(), 1u);
  EXPECT_EQ(g_cl_sm[0].event, OBX_CONT_CFM_SM_EVT);
}

TEST_F(ObxClProc, TheServersDigestIsComparedWholeOnly) {
  const Bytes digest = Hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
  struct Case {
    const char* name;
    std::string auth_rsp;  // the Authentication Response header
    uint8_t rsp_code;
  };
  // The right header is 3 + 2 + 16 = 21 (0x15) bytes long. The short one has the same bytes and
  // total length, but its item says 15, so comparing 16 bytes without looking at the item length
  // would accept it.
  const std::vector<Case> cases = {
      {"right", "4e 00 15 00 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", 0x20},
      {"wrong", "4e 00 15 00 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee 00", OBX_RSP_FAILED},
      // The byte behind the short item is the missing one: only the length tells them apart.
      {"15 bytes of the right one", "4e 00 15 00 0f 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", OBX_RSP_FAILED},
      {"digest item missing", "4e 00 07 01 02 61 62", OBX_RSP_FAILED},
      {"no header", "", OBX_RSP_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cb_->state = OBX_CS_CONNECT_REQ_SENT;
    cb_->auth_state = OBX_AS_CHALLENGED;
    // A new expected digest is needed in each round, since processing the response gives it up
    // whatever the outcome, as the null check at the end shows.
    cb_->p_auth = static_cast<BT_HDR*>(GKI_getbuf(64));
    cb_->p_auth->offset = 0;
    cb_->p_auth->len = 16;
    std::memcpy(bt_hdr_data(cb_->p_auth), digest.data(), 16);
    Process(Packet("a0 10 00 01 00", c.auth_rsp.c_str()));
    // The packet itself says success (a0). A digest that does not match turns that into a failure
    // before the state machine sees it.
    EXPECT_EQ(cb_->rsp_code, c.rsp_code);
    EXPECT_EQ(cb_->auth_state, c.rsp_code == 0x20 ? OBX_AS_CHALLENGED : OBX_AS_BAD_DIGEST);
    EXPECT_EQ(cb_->p_auth, nullptr);
  }
}

// --- blocks, handles, timers -------------------------------------------------------------

TEST_F(ObxProc, ClientHandlesRotate) {
  std::vector<tOBX_CL_CB*> cbs;
  for (int i = 0; i < 8; ++i) cbs.push_back(obx_cl_alloc_cb());
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(cbs[i], nullptr);
    // Client handles run from 0x81 to 0x88, one for each of the eight blocks; a ninth request gets
    // null.
    EXPECT_EQ(cbs[i]->ll_cb.handle, 0x81 + i);
    EXPECT_EQ(cbs[i]->conn_id, OBX_INVALID_CONN_ID);
    EXPECT_EQ(obx_cl_get_cb(static_cast<tOBX_HANDLE>(0x81 + i)), cbs[i]);
  }
  EXPECT_EQ(obx_cl_alloc_cb(), nullptr);
  OBX_Init();
  tOBX_CL_CB* a = obx_cl_alloc_cb();
  tOBX_CL_CB* b = obx_cl_alloc_cb();
  EXPECT_EQ(a->ll_cb.handle, 0x81);
  EXPECT_EQ(b->ll_cb.handle, 0x82);
  obx_cl_free_cb(a);
  EXPECT_EQ(obx_cl_get_cb(0x81), nullptr);
  // The block just freed is not given out again at once: 0x83 follows 0x82 although 0x81 is free.
  // A late user of the old handle therefore finds no client instead of somebody else's.
  EXPECT_EQ(obx_cl_alloc_cb()->ll_cb.handle, 0x83);
  EXPECT_EQ(obx_cl_get_cb(0x80), nullptr);
  EXPECT_EQ(obx_cl_get_cb(0x89), nullptr);
}

TEST_F(ObxProc, ServerHandlesAndLookups) {
  const tOBX_HANDLE h1 = StartServer(3);
  const tOBX_HANDLE h2 = StartServer(2);
  ASSERT_EQ(h1, 1);
  ASSERT_EQ(h2, 2);
  // The low byte of a handle is the server, counted from 1, and the high byte the session, counted
  // from 0. 0x0201 is the third session of server 1, the last of its three, while server 2 has two
  // and ends at 0x0102.
  EXPECT_NE(obx_sr_get_scb(0x0201), nullptr);
  EXPECT_EQ(obx_sr_get_scb(0x0301), nullptr) << "session index beyond the server's count";
  EXPECT_NE(obx_sr_get_scb(0x0102), nullptr);
  EXPECT_EQ(obx_sr_get_scb(0x0202), nullptr);
  EXPECT_EQ(obx_sr_get_scb(0x0003), nullptr) << "server not in use";
  EXPECT_EQ(obx_sr_get_scb(0x0201)->handle, 0x0201);
  // A slot holding another handle is unknown.
  obx_sr_get_scb(0x0101)->handle = 0x0102;
  EXPECT_EQ(obx_sr_get_scb(0x0101), nullptr);
  // All 26 sessions shared: a server that cannot have all it asks for gets none.
  for (int i = 0; i < 5; ++i) ASSERT_NE(StartServer(4), 0);
  // Taken so far are 3 + 2 + 5 * 4 = 25. The refused request must not keep the one session left,
  // which the next line then gets.
  EXPECT_EQ(StartServer(2), 0);  // 25 taken, 1 left
  EXPECT_NE(StartServer(1), 0);
}

TEST_F(ObxProc, MtuOfAHandle) {
  EXPECT_EQ(OBX_HandleToMtu(0), 255);
  EXPECT_EQ(OBX_HandleToMtu(0x85), 255);
  tOBX_CL_CB* cb = obx_cl_alloc_cb();
  cb->ll_cb.tx_mtu = 100;
  cb->ll_cb.rx_mtu = 2000;
  // A send MTU of 100 is reported as 255, the lowest value given and also the answer for unknown
  // handles. With bit 0x40 in the handle the receive MTU is reported instead.
  EXPECT_EQ(OBX_HandleToMtu(cb->ll_cb.handle), 255);
  EXPECT_EQ(OBX_HandleToMtu(static_cast<tOBX_HANDLE>(cb->ll_cb.handle | 0x40)), 2000);
  cb->ll_cb.tx_mtu = 4000;
  EXPECT_EQ(OBX_HandleToMtu(cb->ll_cb.handle), 4000);
}

TEST_F(ObxProc, ConnectionIdsSkipOnesHeldByLocalClients) {
  EXPECT_EQ(obx_sr_get_next_conn_id(), 2u);
  tOBX_CL_CB* cb = obx_cl_alloc_cb();
  cb->conn_id = 4;
  EXPECT_EQ(obx_sr_get_next_conn_id(), 3u);
  // 4 is in use by the client above, so the counter steps over it from 3 to 5.
  EXPECT_EQ(obx_sr_get_next_conn_id(), 5u);
  // The next values would be 0xFFFFFFFF and then, after the wrap, 0. Neither is handed out, and
  // counting resumes at 1.
  obx_cb.next_cid = 0xFFFFFFFEu;
  EXPECT_EQ(obx_sr_get_next_conn_id(), 1u);
}

TEST_F(ObxProc, TimersRunFiveSecondsForADisconnectElseTheResponseTimeout) {
  tOBX_CL_CB* cb = obx_cl_alloc_cb();
  obx_start_timer(&cb->ll_cb);
  EXPECT_EQ(cb->ll_cb.tle.event, 51);
  EXPECT_EQ(btu_remaining_time(&cb->ll_cb.tle), 60u);
  // The timer looks at the message waiting in p_txmsg: with a disconnect there it runs 5 seconds,
  // with none it ran 60. Starting again replaces the time that was left.
  cb->ll_cb.p_txmsg = RxPkt(Hex("81 00 03"), OBX_DISCONNECT_REQ_EVT);
  obx_start_timer(&cb->ll_cb);
  EXPECT_EQ(btu_remaining_time(&cb->ll_cb.tle), 5u);
  obx_stop_timer(&cb->ll_cb.tle);
  EXPECT_EQ(btu_remaining_time(&cb->ll_cb.tle), 0u);
  obx_cl_free_cb(cb);  // frees the packet too

  tOBX_SR_SESS_CB* scb = obx_sr_get_scb(StartServer(1));
  scb->ll_cb.p_txmsg = RxPkt(Hex("a0 00 03"), OBX_DISCONNECT_RSP_EVT);
  obx_start_timer(&scb->ll_cb);
  EXPECT_EQ(scb->ll_cb.tle.event, 52);
  EXPECT_EQ(btu_remaining_time(&scb->ll_cb.tle), 5u);
  // Just the event changes and the bytes stay those of the disconnect response, so the event is
  // what selects the time.
  scb->ll_cb.p_txmsg->event = OBX_GET_RSP_EVT;
  obx_start_timer(&scb->ll_cb);
  EXPECT_EQ(btu_remaining_time(&scb->ll_cb.tle), 60u);
  obx_sr_free_scb(scb);
  EXPECT_EQ(scb->ll_cb.p_txmsg, nullptr);
}

TEST_F(ObxProc, TimerExpiryDrivesTheMachineThenTellsTheProfile) {
  // The callbacks are plain function pointers, so their lambdas can reach these vectors just
  // because they are static. They are cleared by hand as a repeated run would find the old
  // entries.
  static std::vector<int> cl_events, sr_events;
  cl_events.clear();
  sr_events.clear();
  tOBX_CL_CB* cb = obx_cl_alloc_cb();
  cb->p_cback = [](tOBX_HANDLE, tOBX_EVT ev, uint8_t, tOBX_EVT_PARAM, BT_HDR* p) {
    cl_events.push_back(ev);
    EXPECT_EQ(p, nullptr);
  };
  obx_start_timer(&cb->ll_cb);
  obx_cl_timeout(&cb->ll_cb.tle);
  ASSERT_EQ(g_cl_sm.size(), 1u);
  EXPECT_EQ(g_cl_sm[0].event, OBX_TIMEOUT_CSM_EVT);
  EXPECT_EQ(cl_events, (std::vector<int>{OBX_TIMEOUT_EVT}));
  EXPECT_EQ(btu_remaining_time(&cb->ll_cb.tle), 60u) << "restarted";
  // A freed client's timer finds no client.
  tGKI_TIMER_LIST_ENTRY stale = cb->ll_cb.tle;
  // The copy above keeps the timer entry as it was, like an expiry already on its way when the
  // client is freed. It must find nobody, so the count of events stays at 1.
  obx_cl_free_cb(cb);
  obx_cl_timeout(&stale);
  EXPECT_EQ(g_cl_sm.size(), 1u);

  const tOBX_HANDLE h = StartServer(1);
  // Server handles count from 1 and the array from 0, hence h - 1.
  obx_cb.server[h - 1].p_cback = [](tOBX_HANDLE, tOBX_EVT ev, tOBX_EVT_PARAM, BT_HDR*) { sr_events.push_back(ev); };
  tOBX_SR_SESS_CB* scb = obx_sr_get_scb(h);
  obx_sr_timeout(&scb->ll_cb.tle);
  ASSERT_EQ(g_sr_sm.size(), 1u);
  EXPECT_EQ(g_sr_sm[0].event, OBX_TIMEOUT_SSM_EVT);
  EXPECT_EQ(sr_events, (std::vector<int>{OBX_TIMEOUT_EVT}));
  obx_stop_timer(&scb->ll_cb.tle);
  // A suspended session's expiry frees its record.
  tOBX_SUSPEND_CB rec = {};
  rec.sess_st = OBX_SESS_SUSPENDED;
  // The timer entry is all the expiry function gets, so it finds the record through the address
  // kept in param.
  rec.stle.param = reinterpret_cast<uintptr_t>(&rec);
  obx_sr_sess_timeout(&rec.stle);
  EXPECT_EQ(rec.sess_st, 0);
}

TEST_F(ObxProc, PrependPutsTheOpcodePartInFront) {
  BT_HDR* p = OBX_HdrInit(0, 255);
  OBX_AddBodyHdr(p, reinterpret_cast<const uint8_t*>("a"), 1, TRUE);
  const uint16_t room = p->layer_specific;
  const Bytes op = Hex("82 00 00 cb 00 00 00 01");
  // The opcode part goes into the space kept free in front of the data, so the body is not moved.
  // The zero length bytes are filled in for the whole packet, 8 + 4 = 12 (0x0c), and the room for
  // later headers shrinks by the 8 bytes.
  p = obx_cl_prepend_msg(nullptr, p, op.data(), static_cast<uint16_t>(op.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ToHex(Data(p)), "82 00 0c cb 00 00 00 01 49 00 04 61");
  EXPECT_EQ(p->layer_specific, room - 8);
  GKI_freebuf(p);
  // Without a packet one is taken.
  const Bytes dis = Hex("81 00 00");
  // The packet pointer is null here, so the returned one is the caller's to free.
  p = obx_sr_prepend_msg(nullptr, dis.data(), 3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ToHex(Data(p)), "81 00 03");
  GKI_freebuf(p);
}

TEST_F(ObxProc, SessionParameterHelpers) {
  uint8_t to[4] = {0, 0, 0, 0};
  uint8_t peer[4] = {0, 0, 0, 30};
  uint8_t off6[6] = {0, 0, 0, 0, 1, 2};
  uint8_t bad6[6] = {0, 1, 0, 0, 1, 2};
  tOBX_TRIPLET items[] = {{4, 4, peer}, {6, 6, off6}};
  uint32_t t = 600;
  // The smaller of both sides' timeouts wins: 30 from the peer against 600 here, then 10 against
  // 30. The result is also written to the buffer as four big-endian bytes.
  EXPECT_EQ(obx_read_timeout(items, 2, &t, to), 30u);
  EXPECT_EQ(ToHex(to, 4), "00 00 00 1e");
  t = 10;
  EXPECT_EQ(obx_read_timeout(items, 2, &t, to), 10u);
  EXPECT_EQ(obx_read_obj_offset(items, 2), 0x102u);
  items[1].p_array = bad6;
  // The offset arrives in six bytes but is returned in 32 bits. A value with something in the
  // first two bytes does not fit and counts as 0, the same as when the item is missing.
  EXPECT_EQ(obx_read_obj_offset(items, 2), 0u);
  EXPECT_EQ(obx_read_obj_offset(items, 1), 0u);
  uint8_t buf[4];
  tOBX_TRIPLET out = {0, 0, buf};
  tOBX_SESS_EVT param = {};
  EXPECT_TRUE(obx_add_timeout(&out, 0x1234, &param));
  EXPECT_EQ(out.tag, 4);
  EXPECT_EQ(ToHex(buf, 4), "00 00 12 34");
  // 0xFFFFFFFF adds no item and returns FALSE, but the value is still stored in the event
  // parameter.
  EXPECT_FALSE(obx_add_timeout(&out, 0xFFFFFFFF, &param));
  EXPECT_EQ(param.timeout, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace obxtest
