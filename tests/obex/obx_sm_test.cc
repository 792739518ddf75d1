// The client and server state machines over the core: real request and
// response bytes in, the bytes each side puts on its transport and the
// events the profile gets out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "obex/obx_api.h"
#include "obex/obx_int.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/obex/obx_test_env.h"

namespace {

using obxtest::Bytes;
using obxtest::Data;
using obxtest::Hex;
// Hex without separators, to compare with the literals below.
std::string ToHex(const Bytes& b) {
  std::string s = obxtest::ToHex(b);
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

std::vector<Bytes> g_sent;
std::vector<uint16_t> g_closed;
bool g_channel_waits = false;  // sends wait, as before a channel is open

BOOLEAN FakeSend(tOBX_COMM_CB* p_lcb) {
  if (g_channel_waits) return FALSE;
  g_sent.push_back(Data(p_lcb->p_txmsg));
  GKI_freebuf(p_lcb->p_txmsg);
  p_lcb->p_txmsg = nullptr;
  return TRUE;
}
void FakeClose(uint16_t id) { g_closed.push_back(id); }

struct Ev {
  tOBX_HANDLE handle;
  tOBX_EVT event;
  uint8_t rsp;
  tOBX_EVT_PARAM param;
  Bytes pkt;
  bool sess_info_in_client;
  Bytes sess_info;
};
std::vector<Ev> g_ev;

bool PointsIntoClients(const void* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(obx_cb.client.data());
  const auto* q = static_cast<const uint8_t*>(p);
  return q >= b && q < b + sizeof(obx_cb.client);
}

void ClCback(tOBX_HANDLE h, tOBX_EVT e, uint8_t rsp, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  Ev ev{h, e, rsp, param, p_pkt != nullptr ? Data(p_pkt) : Bytes{}, false, {}};
  if ((e == OBX_SUSPENDED_EVT || e == OBX_CLOSE_IND_EVT) && param.sess.p_sess_info != nullptr) {
    ev.sess_info_in_client = PointsIntoClients(param.sess.p_sess_info);
    ev.sess_info.assign(param.sess.p_sess_info, param.sess.p_sess_info + OBX_SESSION_INFO_SIZE);
  }
  g_ev.push_back(ev);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// What the server profile does with a request: recorded; answered by the test.
std::vector<BT_HDR*> g_held;
void SrCback(tOBX_HANDLE h, tOBX_EVT e, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  g_ev.push_back({h, e, 0, param, p_pkt != nullptr ? Data(p_pkt) : Bytes{}, false, {}});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

void Wire(tOBX_COMM_CB* p_lcb, uint16_t id) {
  p_lcb->id = id;
  p_lcb->p_send_fn = FakeSend;
  p_lcb->p_close_fn = FakeClose;
}

class ObxSm : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    OBX_Init();
    g_sent.clear();
    g_closed.clear();
    g_ev.clear();
    g_channel_waits = false;
  }
  void TearDown() override {
    for (tOBX_CL_CB& cb : obx_cb.client) btu_stop_timer(&cb.ll_cb.tle);
    for (tOBX_SR_SESS_CB& scb : obx_cb.sr_sess) btu_stop_timer(&scb.ll_cb.tle);
  }

  // A client on a fake transport, in NOT_CONN.
  tOBX_HANDLE Client(uint8_t srm = 0) {
    tOBX_CL_CB* p_cb = obx_cl_alloc_cb();
    p_cb->state = OBX_CS_NOT_CONNECTED;
    p_cb->p_cback = ClCback;
    p_cb->ll_cb.rx_mtu = 0x0800;
    p_cb->srm = srm;
    Wire(&p_cb->ll_cb, 7);
    return p_cb->ll_cb.handle;
  }
  tOBX_CL_CB* Cl(tOBX_HANDLE h) { return obx_cl_get_cb(h); }
  // A response as the transport hands it up.
  void Rsp(tOBX_HANDLE h, const std::string& hex) {
    BT_HDR* p = obxtest::RxPkt(Hex(hex), 0);
    obx_verify_response(bt_hdr_data(p)[0], obx_rx_hdr(p));
    obx_cl_proc_pkt(Cl(h), p);
  }
  tOBX_HANDLE Connected(uint8_t srm = 0) {
    const tOBX_HANDLE h = Client(srm);
    tOBX_HANDLE hh = h;
    EXPECT_EQ(OBX_ConnectReq(obx_cb.client[(h & 0x7F) - 1].peer_addr, 1, 0x0800, ClCback, &hh, nullptr),
              OBX_SUCCESS);
    Rsp(h, "a0000c1000ffffcb00000011");
    EXPECT_EQ(Cl(h)->state, OBX_CS_CONNECTED);
    g_sent.clear();
    g_ev.clear();
    return h;
  }
  BT_HDR* Hdrs(tOBX_HANDLE h, const std::string& hex) {
    BT_HDR* p = OBX_HdrInit(h, 1000);
    const Bytes b = Hex(hex);
    if (!b.empty()) std::memcpy(bt_hdr_data(p), b.data(), b.size());
    p->len = static_cast<uint16_t>(b.size());
    p->layer_specific = static_cast<uint16_t>(p->layer_specific - b.size());
    return p;
  }

  // A server session on a fake transport.
  tOBX_HANDLE Server(tOBX_TARGET* p_target, bool get_nonf = false, uint8_t srm = 0, bool auth = false) {
    tOBX_START_PARAMS sp = {};
    sp.p_target = p_target;
    sp.p_cback = SrCback;
    sp.mtu = 0x0400;
    sp.psm = 0x1001;
    sp.get_nonf = get_nonf;
    sp.srm = srm;
    sp.authenticate = auth;
    tOBX_HANDLE h = 0;
    EXPECT_EQ(OBX_StartServer(&sp, &h), OBX_SUCCESS);
    tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(h);
    Wire(&p_scb->ll_cb, 0x41);
    return h;
  }
  tOBX_SR_SESS_CB* Sr(tOBX_HANDLE h) { return obx_sr_get_scb(h); }
  void Req(tOBX_HANDLE h, const std::string& hex) {
    BT_HDR* p = obxtest::RxPkt(Hex(hex), 0);
    obx_verify_request(bt_hdr_data(p)[0], obx_rx_hdr(p));
    p->event = obx_sm_evt_to_api_evt(obx_rx_hdr(p)->sm_evt);
    obx_sr_proc_pkt(Sr(h), p);
  }
  std::vector<tOBX_EVT> Events() {
    std::vector<tOBX_EVT> v;
    for (const Ev& e : g_ev) v.push_back(e.event);
    return v;
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> v;
    for (const Bytes& b : g_sent) v.push_back(ToHex(b));
    return v;
  }
};

// --- client ------------------------------------------------------------------------------------

TEST_F(ObxSm, ClientConnectsAndLearnsItsConnectionId) {
  const tOBX_HANDLE h = Client();
  tOBX_HANDLE hh = h;
  BD_ADDR a = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(OBX_ConnectReq(a, 1, 0x0800, ClCback, &hh, nullptr), OBX_SUCCESS);
  EXPECT_EQ(Sent(), std::vector<std::string>{"80000710000800"});
  EXPECT_EQ(Cl(h)->state, OBX_CS_CONNECT_REQ_SENT);
  Rsp(h, "a0000c10000400cb00000011");
  ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_CONNECT_RSP_EVT});
  EXPECT_EQ(g_ev[0].rsp, OBX_RSP_OK);
  EXPECT_EQ(g_ev[0].param.conn.mtu, 0x0400);
  EXPECT_EQ(Cl(h)->state, OBX_CS_CONNECTED);
  EXPECT_EQ(Cl(h)->conn_id, 0x11u);
}

// Each request from CONN: its bytes on the wire and the state it waits in.
TEST_F(ObxSm, ClientRequestsFromConnectedTable) {
  struct Case {
    const char* name;
    tOBX_STATUS (*call)(tOBX_HANDLE, BT_HDR*);
    const char* wire;
    uint8_t state;
  };
  const Case cases[] = {
      {"put", [](tOBX_HANDLE h, BT_HDR* p) { return OBX_PutReq(h, TRUE, p); }, "820008cb00000011",
       OBX_CS_PUT_REQ_SENT},
      {"get", [](tOBX_HANDLE h, BT_HDR* p) { return OBX_GetReq(h, TRUE, p); }, "830008cb00000011",
       OBX_CS_GET_REQ_SENT},
      {"setpath 7 is 3", [](tOBX_HANDLE h, BT_HDR* p) { return OBX_SetPathReq(h, 0x07, p); }, "85000a0300cb00000011",
       OBX_CS_SETPATH_REQ_SENT},
      {"disconnect", [](tOBX_HANDLE h, BT_HDR* p) { return OBX_DisconnectReq(h, p); }, "810008cb00000011",
       OBX_CS_DISCNT_REQ_SENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tOBX_HANDLE h = Connected();
    ASSERT_EQ(c.call(h, nullptr), OBX_SUCCESS);
    EXPECT_EQ(Sent(), std::vector<std::string>{c.wire});
    EXPECT_EQ(Cl(h)->state, c.state);
    obx_cl_free_cb(Cl(h));
  }
}

TEST_F(ObxSm, ClientEdgeCases) {
  // A PUT while a PUT response is awaited is dropped.
  tOBX_HANDLE h = Connected();
  OBX_PutReq(h, FALSE, nullptr);
  g_sent.clear();
  EXPECT_EQ(OBX_PutReq(h, FALSE, nullptr), OBX_SUCCESS);
  EXPECT_TRUE(g_sent.empty());
  // DISCONNECT in PUT_RS closes the transport at once.
  OBX_DisconnectReq(h, nullptr);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_closed, std::vector<uint16_t>{7});
  obx_cl_free_cb(Cl(h));

  // In GET_RS it sends a DISCONNECT.
  h = Connected();
  OBX_GetReq(h, TRUE, nullptr);
  g_sent.clear();
  OBX_DisconnectReq(h, nullptr);
  EXPECT_EQ(Sent(), std::vector<std::string>{"810008cb00000011"});
  obx_cl_free_cb(Cl(h));

  // An ACTION without its headers is refused.
  h = Connected();
  EXPECT_EQ(OBX_ActionReq(h, OBX_ACT_COPY, nullptr), OBX_BAD_PARAMS);
  EXPECT_TRUE(g_sent.empty());
  // Unknown handles.
  EXPECT_EQ(OBX_PutReq(0x85, TRUE, nullptr), OBX_BAD_HANDLE);
  EXPECT_EQ(OBX_AbortReq(0x85, nullptr), OBX_BAD_HANDLE);
}

TEST_F(ObxSm, ClientPutContinuationsCarryNoConnectionIdAndMismatchesDisconnect) {
  const tOBX_HANDLE h = Connected();
  OBX_PutReq(h, FALSE, Hdrs(h, "4800056162"));
  Rsp(h, "900003");
  ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_PUT_RSP_EVT});
  EXPECT_EQ(g_ev[0].rsp, OBX_RSP_CONTINUE);
  EXPECT_EQ(Cl(h)->state, OBX_CS_PUT_TRANSACTION);
  OBX_PutReq(h, TRUE, Hdrs(h, "490003"));
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(ToHex(g_sent[1]), "820006490003");
  // A CONTINUE to the final PUT: reported, then the transport goes.
  g_ev.clear();
  Rsp(h, "900003");
  EXPECT_EQ(Events(), std::vector<tOBX_EVT>{OBX_PUT_RSP_EVT});
  EXPECT_EQ(g_closed, std::vector<uint16_t>{7});
  EXPECT_EQ(Cl(h)->state, OBX_CS_NOT_CONNECTED);
}

TEST_F(ObxSm, ClientSrmPutIsAnsweredLocallyUntilTheFinalPacket) {
  const tOBX_HANDLE h = Connected(OBX_SRM_ENABLE);
  OBX_PutReq(h, FALSE, Hdrs(h, "4200047478"));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ToHex(g_sent[0]), "02000fcb0000001197014200047478");
  Rsp(h, "9000059701");
  ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_PUT_RSP_EVT});
  EXPECT_EQ(Cl(h)->state, OBX_CS_PUT_SRM);
  g_ev.clear();
  for (int i = 0; i < 3; ++i) OBX_PutReq(h, FALSE, Hdrs(h, "480004aa"));
  EXPECT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_PUT_RSP_EVT, OBX_PUT_RSP_EVT, OBX_PUT_RSP_EVT}));
  for (const Ev& e : g_ev) EXPECT_TRUE(e.pkt.empty());
  g_ev.clear();
  OBX_PutReq(h, TRUE, Hdrs(h, "490003"));
  EXPECT_TRUE(g_ev.empty());  // the final answer comes from the server
  EXPECT_EQ(g_sent.size(), 5u);
  EXPECT_EQ(ToHex(g_sent[1]), "020007480004aa");
  Rsp(h, "a00003");
  ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_PUT_RSP_EVT});
  EXPECT_EQ(g_ev[0].rsp, OBX_RSP_OK);
  EXPECT_EQ(Cl(h)->state, OBX_CS_CONNECTED);
  EXPECT_EQ(Cl(h)->srm, OBX_SRM_ENABLE);
}

TEST_F(ObxSm, ClientAbortTable) {
  // ABORT in OP_UNAUTH only returns to CONN.
  tOBX_HANDLE h = Connected();
  OBX_PutReq(h, TRUE, nullptr);
  Rsp(h, "c100184d0015001000112233445566778899aabbccddeeff");
  EXPECT_EQ(Events(), std::vector<tOBX_EVT>{OBX_PASSWORD_EVT});
  EXPECT_EQ(Cl(h)->state, OBX_CS_OP_UNAUTH);
  g_sent.clear();
  EXPECT_EQ(OBX_AbortReq(h, nullptr), OBX_SUCCESS);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(Cl(h)->state, OBX_CS_CONNECTED);
  obx_cl_free_cb(Cl(h));

  // ABORT in PUT sends and waits; its answer ends in CONN.
  h = Connected();
  OBX_PutReq(h, FALSE, nullptr);
  Rsp(h, "900003");
  g_sent.clear();
  g_ev.clear();
  OBX_AbortReq(h, nullptr);
  EXPECT_EQ(Sent(), std::vector<std::string>{"ff0008cb00000011"});
  Rsp(h, "a00003");
  EXPECT_EQ(Events(), std::vector<tOBX_EVT>{OBX_ABORT_RSP_EVT});
  EXPECT_EQ(Cl(h)->state, OBX_CS_CONNECTED);
}

TEST_F(ObxSm, ClientAnswersAChallengeWithTheSavedRequest) {
  const tOBX_HANDLE h = Connected();
  OBX_PutReq(h, TRUE, Hdrs(h, "0100050041"));
  const std::string nonce = "00112233445566778899aabbccddeeff";
  // Options bit 0: a user id is required.
  Rsp(h, "c1001b4d00180010" + nonce + "010101");
  ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_PASSWORD_EVT});
  g_sent.clear();
  const uint8_t pw[] = {'s', 'e', 'c'};
  EXPECT_EQ(OBX_AuthResponse(h, pw, 3, nullptr, 0, FALSE), OBX_BAD_PARAMS);
  EXPECT_TRUE(g_sent.empty());
  const uint8_t uid[] = {'u'};
  ASSERT_EQ(OBX_AuthResponse(h, pw, 3, uid, 1, FALSE), OBX_SUCCESS);
  ASSERT_EQ(g_sent.size(), 1u);
  uint8_t digest[16];
  const Bytes n = Hex(nonce);
  OBX_MD5(digest, n.data(), pw, 3);
  // Same opcode and final bit, the Connection Id again, the digest and user id, the old headers.
  const std::string want_tail = "4e0018" + std::string("0010") + ToHex(Bytes(digest, digest + 16)) + "010175" +
                                "0100050041";
  const std::string got = ToHex(g_sent[0]);
  EXPECT_EQ(got.substr(0, 2), "82");
  EXPECT_EQ(got.substr(6, 10), "cb00000011");
  EXPECT_EQ(got.substr(16), want_tail);
  EXPECT_EQ(Cl(h)->state, OBX_CS_PUT_REQ_SENT);
}

TEST_F(ObxSm, TransportLossNeverHandsThePeerAPointerIntoTheFreedClient) {
  const tOBX_HANDLE h = Connected();
  tOBX_CL_CB* p_cb = Cl(h);
  p_cb->sess_st = OBX_SESS_ACTIVE;
  p_cb->state = OBX_CS_PUT_REQ_SENT;
  std::memset(p_cb->sess_info, 0x5A, 16);
  obx_csm_event(p_cb, OBX_PORT_CLOSE_CSM_EVT, nullptr);
  ASSERT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_SUSPENDED_EVT, OBX_CLOSE_IND_EVT}));
  for (const Ev& e : g_ev) {
    EXPECT_FALSE(e.sess_info_in_client);
    ASSERT_EQ(e.sess_info.size(), static_cast<size_t>(OBX_SESSION_INFO_SIZE));
    EXPECT_EQ(e.sess_info[0], 0x5A);
    EXPECT_EQ(e.sess_info[30], OBX_CS_PUT_REQ_SENT | 0x80);  // saved without SRM
  }
  EXPECT_EQ(obx_cl_get_cb(h), nullptr);
}

// --- server --------------------------------------------------------------------------------------

constexpr const char* kTarget = "f9ec7bc4953c11d2984e525400dc9e09";

TEST_F(ObxSm, ServerConnectTargetTable) {
  tOBX_TARGET t = {16, {}};
  const Bytes tb = Hex(kTarget);
  std::memcpy(t.target, tb.data(), 16);
  struct Case {
    const char* name;
    bool server_target;  // false: the server has no target
    std::string connect;
    std::string rsp_prefix;
    tOBX_EVT event;
  };
  const Case cases[] = {
      {"same target", true, "80001a10000400" + std::string("460013") + kTarget, "a0", OBX_CONNECT_REQ_EVT},
      {"other target", true, "80001a10000400460013" + std::string(kTarget).replace(0, 2, "00"), "d3", OBX_NULL_EVT},
      {"target and id", true, "80001f10000400cb00000001460013" + std::string(kTarget), "c0", OBX_NULL_EVT},
      {"no target", true, "80000710000400", "d3", OBX_NULL_EVT},
      // A server without target takes a peer that can receive 255 bytes.
      {"targetless, mtu 200", false, "800007100000c8", "c3", OBX_NULL_EVT},
      {"targetless, mtu 254", false, "800007100000fe", "c3", OBX_NULL_EVT},
      {"targetless, mtu 255", false, "800007100000ff", "a0", OBX_CONNECT_REQ_EVT},
      {"targetless, mtu 0 counts as 255", false, "80000710000000", "a0", OBX_CONNECT_REQ_EVT},
      {"targetless, a target", false, "80001a10000400460013" + std::string(kTarget), "d3", OBX_NULL_EVT},
      {"targetless, an id", false, "80000c10000400cb00000001", "d3", OBX_NULL_EVT},
      {"targetless, target and id", false, "80001f10000400cb00000001460013" + std::string(kTarget), "c0",
       OBX_NULL_EVT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    g_ev.clear();
    const tOBX_HANDLE h = Server(c.server_target ? &t : nullptr);
    Req(h, c.connect);
    if (c.event == OBX_CONNECT_REQ_EVT) {
      ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_CONNECT_REQ_EVT});
      EXPECT_EQ(Sr(h)->state, OBX_SS_CONN_INDICATED);
      OBX_ConnectRsp(h, OBX_RSP_OK, nullptr);
      ASSERT_EQ(g_sent.size(), 1u);
      const std::string got = ToHex(g_sent[0]);
      EXPECT_EQ(got.substr(0, 2), c.rsp_prefix);
      if (c.server_target) {
        // Connection Id, then Who with the server's target.
        EXPECT_NE(got.find("cb"), std::string::npos);
        EXPECT_NE(got.find("4a0013" + std::string(kTarget)), std::string::npos);
      } else {
        EXPECT_EQ(got.find("4a"), std::string::npos) << got;
      }
      EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
    } else {
      EXPECT_TRUE(g_ev.empty());
      ASSERT_EQ(g_sent.size(), 1u);
      EXPECT_EQ(ToHex(g_sent[0]).substr(0, 2), c.rsp_prefix);
      EXPECT_EQ(Sr(h)->state, OBX_SS_NOT_CONNECTED);
    }
    OBX_StopServer(h);
  }
}

TEST_F(ObxSm, ServerStartParameters) {
  tOBX_START_PARAMS sp = {};
  sp.p_cback = SrCback;
  sp.psm = 0x1001;
  sp.max_sessions = 5;
  tOBX_HANDLE h = 0;
  EXPECT_EQ(OBX_StartServer(&sp, &h), OBX_BAD_PARAMS);
  sp.max_sessions = 0;
  ASSERT_EQ(OBX_StartServer(&sp, &h), OBX_SUCCESS);
  EXPECT_EQ(sp.max_sessions, 1);
  EXPECT_EQ(OBX_StopServer(h), OBX_SUCCESS);
  EXPECT_EQ(OBX_StopServer(h), OBX_BAD_HANDLE);
  sp.psm = 0x1101;
  EXPECT_EQ(OBX_StartServer(&sp, &h), OBX_BAD_PARAMS);
  EXPECT_EQ(OBX_PutRsp(0x0305, OBX_RSP_OK, nullptr), OBX_BAD_HANDLE);
  EXPECT_EQ(OBX_ConnectRsp(0x0305, OBX_RSP_OK, nullptr), OBX_BAD_HANDLE);
}

class ObxSrConn : public ObxSm {
 protected:
  tOBX_HANDLE Conn(bool get_nonf = false, uint8_t srm = 0) {
    tOBX_TARGET any = {0, {}};
    const tOBX_HANDLE h = Server(&any, get_nonf, srm);
    Req(h, "80000710000400");
    OBX_ConnectRsp(h, OBX_RSP_OK, nullptr);
    EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
    g_sent.clear();
    g_ev.clear();
    return h;
  }
  std::string Cid(tOBX_HANDLE h) {
    char b[16];
    std::snprintf(b, sizeof(b), "cb%08x", Sr(h)->conn_id);
    return b;
  }
};

TEST_F(ObxSrConn, RequestsOutOfPlaceTable) {
  // A second CONNECT in CONN: Service Unavailable, still connected.
  tOBX_HANDLE h = Conn();
  Req(h, "80000710000400");
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ToHex(g_sent[0]), "d30008" + Cid(h));
  EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
  EXPECT_TRUE(g_ev.empty());
  // A PUT carrying a challenge: Bad Request, the profile sees nothing.
  g_sent.clear();
  Req(h, "82001d" + Cid(h) + "4d0015001000112233445566778899aabbccddeeff");
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ToHex(g_sent[0]).substr(0, 2), "c0");
  EXPECT_TRUE(g_ev.empty());
  EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
  // A CONNECT while a PUT is with the profile closes the transport.
  Req(h, "020008" + Cid(h));
  EXPECT_EQ(Sr(h)->state, OBX_SS_PUT_INDICATED);
  Req(h, "80000710000400");
  EXPECT_EQ(g_closed, std::vector<uint16_t>{0x41});
  EXPECT_EQ(Sr(h)->state, OBX_SS_NOT_CONNECTED);
}

TEST_F(ObxSrConn, ThreePacketGetIsMergedForTheProfile) {
  const tOBX_HANDLE h = Conn();
  Req(h, "030008" + Cid(h));                  // empty first part
  Req(h, "03000f" + Cid(h) + "01000700610000");  // a name
  EXPECT_EQ(Sent(), (std::vector<std::string>{"900003", "900003"}));
  EXPECT_TRUE(g_ev.empty());
  Req(h, "83000a420007782f7800");  // type "x/x"
  ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_GET_REQ_EVT});
  EXPECT_EQ(ToHex(g_ev[0].pkt), "830016" + Cid(h) + "01000700610000" + "420007782f7800");
}

TEST_F(ObxSrConn, GetContinuationsThatCannotBeMergedEndWithAnErrorAnswer) {
  struct Case {
    const char* name;
    std::string next;
  };
  const Case cases[] = {
      {"nothing in it", "030003"},
      {"only the connection id", ""},
      {"past the merged limit", "031fa4481fa1" + std::string(2 * 8094, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tOBX_HANDLE h = Conn();
    Req(h, "030008" + Cid(h));
    g_sent.clear();
    Req(h, c.next.empty() ? "030008" + Cid(h) : c.next);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(ToHex(g_sent[0]).substr(0, 2), "c0");
    EXPECT_TRUE(g_ev.empty());
    EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
    EXPECT_EQ(Sr(h)->p_saved_msg, nullptr);
    OBX_StopServer(h);
    g_ev.clear();
  }
}

TEST_F(ObxSrConn, SrmPutSendsOnlyTheFirstContinueAndTheFinalAnswer) {
  const tOBX_HANDLE h = Conn(false, OBX_SRM_ENABLE);
  Req(h, "02000a" + Cid(h) + "9701");
  EXPECT_EQ(Sr(h)->state, OBX_SS_PUT_SRM);
  OBX_PutRsp(h, OBX_RSP_CONTINUE, nullptr);
  for (int i = 0; i < 3; ++i) {
    Req(h, "020007480004aa");
    OBX_PutRsp(h, OBX_RSP_CONTINUE, nullptr);
  }
  Req(h, "820006490003");
  OBX_PutRsp(h, OBX_RSP_OK, nullptr);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"9000059701", "a00003"}));
  EXPECT_EQ(g_ev.size(), 5u);
  EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
}

TEST_F(ObxSrConn, AbortWhileAPutIsWithTheProfile) {
  // The profile's late PUT answer goes, then the abort answer.
  tOBX_HANDLE h = Conn();
  Req(h, "020008" + Cid(h));
  Req(h, "ff0008" + Cid(h));
  EXPECT_EQ(Sr(h)->state, OBX_SS_ABORT_INDICATED);
  OBX_PutRsp(h, OBX_RSP_CONTINUE, nullptr);
  OBX_AbortRsp(h, OBX_RSP_OK, nullptr);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"900003", "a00003"}));
  EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
  OBX_StopServer(h);

  // Answered ABORT first: a Continue for the PUT goes ahead of it.
  g_sent.clear();
  h = Conn();
  Req(h, "020008" + Cid(h));
  Req(h, "ff0008" + Cid(h));
  OBX_AbortRsp(h, OBX_RSP_OK, nullptr);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(ToHex(g_sent[0]), "900008" + Cid(h));
  EXPECT_EQ(ToHex(g_sent[1]), "a00003");
}

// An ABORT storm: ABORTs that come while one is with the profile are taken
// as that one; the session stays and answers once, then serves on.
TEST_F(ObxSrConn, AbortsWhileAnAbortIsWithTheProfileKeepTheSession) {
  struct Case {
    const char* what;
    std::string op;  // the request under way
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"mid-PUT", "020008", {"900003", "a00003"}},
      {"mid-GET", "030008", {"900003", "a00003"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_sent.clear();
    g_closed.clear();
    const tOBX_HANDLE h = Conn();
    Req(h, c.op + Cid(h));
    for (int i = 0; i < 20; ++i) Req(h, "ff0008" + Cid(h));
    EXPECT_TRUE(g_closed.empty());
    EXPECT_EQ(Sr(h)->state, OBX_SS_ABORT_INDICATED);
    const std::vector<tOBX_EVT> told = Events();
    EXPECT_EQ(std::count(told.begin(), told.end(), OBX_ABORT_REQ_EVT), 1);
    if (c.op[1] == '2') OBX_PutRsp(h, OBX_RSP_CONTINUE, nullptr);
    if (c.op[1] == '3') OBX_GetRsp(h, OBX_RSP_CONTINUE, nullptr);
    OBX_AbortRsp(h, OBX_RSP_OK, nullptr);
    EXPECT_EQ(Sent(), c.answers);
    EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
    // Served on: a PUT reaches the profile.
    g_ev.clear();
    Req(h, "820008" + Cid(h));
    EXPECT_EQ(Events(), std::vector<tOBX_EVT>{OBX_PUT_REQ_EVT});
    EXPECT_TRUE(g_closed.empty());
    OBX_StopServer(h);
    g_ev.clear();
  }
}

TEST_F(ObxSrConn, DisconnectWaitsForTheClose) {
  const tOBX_HANDLE h = Conn();
  Req(h, "810008" + Cid(h));
  ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_DISCONNECT_REQ_EVT});
  OBX_DisconnectRsp(h, OBX_RSP_OK, nullptr);
  EXPECT_EQ(Sent(), std::vector<std::string>{"a00003"});
  EXPECT_EQ(Sr(h)->state, OBX_SS_WAIT_CLOSE);
  EXPECT_EQ(Sr(h)->conn_id, 0u);
  obx_ssm_event(Sr(h), OBX_PORT_CLOSE_SSM_EVT, nullptr);
  EXPECT_EQ(Sr(h)->state, OBX_SS_NOT_CONNECTED);
  EXPECT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_DISCONNECT_REQ_EVT, OBX_CLOSE_IND_EVT}));
}

TEST_F(ObxSm, AuthenticatingServerChallengesAndChecksThePassword) {
  tOBX_TARGET any = {0, {}};
  const tOBX_HANDLE h = Server(&any, false, 0, true);
  Req(h, "80000710000400");
  ASSERT_EQ(g_sent.size(), 1u);
  const std::string ch = ToHex(g_sent[0]);
  EXPECT_EQ(ch.substr(0, 2), "c1");
  const size_t at = ch.find("4d00150010");
  ASSERT_NE(at, std::string::npos);
  const Bytes nonce = Hex(ch.substr(at + 10, 32));
  EXPECT_EQ(Sr(h)->state, OBX_SS_WAIT_AUTH);
  // A CONNECT without the response: a fresh challenge, NOT_CONN.
  g_sent.clear();
  Req(h, "80000710000400");
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(Sr(h)->state, OBX_SS_NOT_CONNECTED);
  const std::string ch2 = ToHex(g_sent[0]);
  EXPECT_NE(ch2.substr(ch2.find("4d00150010") + 10, 32), ToHex(nonce));
  const Bytes nonce2 = Hex(ch2.substr(ch2.find("4d00150010") + 10, 32));
  // NOT_CONN challenges again; answer that one.
  g_sent.clear();
  Req(h, "80000710000400");
  const std::string ch3 = ToHex(g_sent[0]);
  const Bytes nonce3 = Hex(ch3.substr(ch3.find("4d00150010") + 10, 32));
  const uint8_t pw[] = {'p', 'w'};
  uint8_t d[16];
  OBX_MD5(d, nonce3.data(), pw, 2);
  g_sent.clear();
  g_ev.clear();
  Req(h, "80001c100004004e00150010" + ToHex(Bytes(d, d + 16)));
  ASSERT_EQ(Events(), std::vector<tOBX_EVT>{OBX_PASSWORD_EVT});
  EXPECT_EQ(Sr(h)->state, OBX_SS_AUTH_INDICATED);
  ASSERT_EQ(OBX_Password(h, pw, 2, nullptr, 0), OBX_SUCCESS);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ToHex(g_sent[0]).substr(0, 2), "a0");
  EXPECT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_PASSWORD_EVT, OBX_CONNECT_REQ_EVT}));
  EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
  (void)nonce2;
}

TEST_F(ObxSrConn, SessionAnswerChecksTheRoomForTheProfilesHeaders) {
  const tOBX_HANDLE h = Conn();
  Sr(h)->state = OBX_SS_SESS_INDICATED;
  Sr(h)->sess_st = OBX_SESS_SUSPEND;
  BT_HDR* p = OBX_HdrInit(h, 1000);
  p->len = 300;
  std::memset(bt_hdr_data(p), 0x48, 300);
  EXPECT_EQ(OBX_SessionRsp(h, OBX_RSP_OK, 0, 0, p), OBX_BAD_PARAMS);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(Sr(h)->sess_st, OBX_SESS_SUSPEND);
}

TEST_F(ObxSrConn, ReliableSessionRequestsAreNotImplemented) {
  const tOBX_HANDLE h = Conn();
  Req(h, "870009520006050102");
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ToHex(g_sent[0]), "d10003");
  EXPECT_EQ(Sr(h)->state, OBX_SS_CONNECTED);
}

}  // namespace

namespace {

// With no buffer to be had, a request or response call without its own
// packet says so (2) and drives nothing.
TEST_F(ObxSm, CallsWithoutAPacketReportNoResourcesWhenNoneCanBeHad) {
  const tOBX_HANDLE cl = Connected();
  tOBX_TARGET any = {0, {}};
  const tOBX_HANDLE sr = Server(&any);
  std::vector<void*> all;
  for (uint16_t size : {uint16_t{4000}, uint16_t{1000}, uint16_t{600}, uint16_t{200}, uint16_t{40}}) {
    while (void* p = GKI_getbuf(size)) all.push_back(p);
  }
  ASSERT_FALSE(all.empty());
  g_sent.clear();
  EXPECT_EQ(OBX_PutReq(cl, TRUE, nullptr), OBX_NO_RESOURCES);
  EXPECT_EQ(OBX_GetReq(cl, TRUE, nullptr), OBX_NO_RESOURCES);
  EXPECT_EQ(OBX_DisconnectReq(cl, nullptr), OBX_NO_RESOURCES);
  EXPECT_EQ(OBX_PutRsp(sr, OBX_RSP_OK, nullptr), OBX_NO_RESOURCES);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(Cl(cl)->state, OBX_CS_CONNECTED);
  for (void* p : all) GKI_freebuf(p);
  EXPECT_EQ(OBX_PutReq(cl, TRUE, nullptr), OBX_SUCCESS);
  EXPECT_EQ(g_sent.size(), 1u);
}

}  // namespace

namespace {

// The store of suspended sessions: a free or same-peer record first; else the
// first kept without limit, else the one closest to expiry.
TEST_F(ObxSm, SuspendedSessionStoreReplacementTable) {
  struct Case {
    const char* name;
    uint32_t first, second;
    int replaced;
  };
  const Case cases[] = {
      {"both finite: the one closer to expiry", 300, 100, 1},
      {"one without limit: that one", 0xFFFFFFFFu, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tOBX_START_PARAMS sp = {};
    sp.p_cback = SrCback;
    sp.psm = 0x1001;
    sp.nonce = 7;
    sp.max_suspend = 2;
    tOBX_HANDLE h = 0;
    ASSERT_EQ(OBX_StartServer(&sp, &h), OBX_SUCCESS);
    uint8_t info[OBX_SESSION_INFO_SIZE] = {};
    const BD_ADDR a1 = {1, 1, 1, 1, 1, 1}, a2 = {2, 2, 2, 2, 2, 2}, a3 = {3, 3, 3, 3, 3, 3};
    info[0] = 1;
    ASSERT_EQ(OBX_AddSuspendedSession(h, a1, info, c.first, 1, 0), OBX_SUCCESS);
    info[0] = 2;
    ASSERT_EQ(OBX_AddSuspendedSession(h, a2, info, c.second, 2, 0), OBX_SUCCESS);
    info[0] = 3;
    ASSERT_EQ(OBX_AddSuspendedSession(h, a3, info, 500, 3, 0), OBX_SUCCESS);
    tOBX_SR_CB* p_cb = obx_sr_get_cb(h);
    ASSERT_NE(p_cb->p_suspend, nullptr);
    EXPECT_EQ(p_cb->p_suspend[c.replaced].peer_addr[0], 3);
    EXPECT_EQ(p_cb->p_suspend[c.replaced].sess_info[0], 3);
    EXPECT_EQ(p_cb->p_suspend[1 - c.replaced].sess_info[0], c.replaced == 0 ? 2 : 1);
    // The same peer again takes its own record.
    info[0] = 4;
    ASSERT_EQ(OBX_AddSuspendedSession(h, a3, info, 500, 4, 0), OBX_SUCCESS);
    EXPECT_EQ(p_cb->p_suspend[c.replaced].sess_info[0], 4);
    EXPECT_EQ(OBX_StopServer(h), OBX_SUCCESS);
  }
  // No store without suspended sessions.
  tOBX_START_PARAMS sp = {};
  sp.p_cback = SrCback;
  sp.psm = 0x1001;
  tOBX_HANDLE h = 0;
  ASSERT_EQ(OBX_StartServer(&sp, &h), OBX_SUCCESS);
  uint8_t info[OBX_SESSION_INFO_SIZE] = {};
  const BD_ADDR a = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(OBX_AddSuspendedSession(h, a, info, 10, 0, 0), OBX_BAD_HANDLE);
  EXPECT_EQ(OBX_AddSuspendedSession(h, a, nullptr, 10, 0, 0), OBX_BAD_HANDLE);
}

}  // namespace

namespace {

// Reliable sessions between the engine's own client and server, each on its
// fake transport: the test carries the bytes from one to the other.
class ObxRel : public ObxSm {
 protected:
  const BD_ADDR kLocal = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  void SetUp() override {
    ObxSm::SetUp();
    std::memcpy(btm_cb.devcb.local_addr, kLocal, BD_ADDR_LEN);
    hold_put = false;
  }
  void TearDown() override {
    // Stored sessions keep timers in the pools the next test starts afresh.
    for (tOBX_SR_CB& cb : obx_cb.server) {
      if (cb.p_cback == nullptr || cb.p_suspend == nullptr) continue;
      for (uint8_t k = 0; k < cb.max_suspend; ++k) btu_stop_timer(&cb.p_suspend[k].stle);
    }
    ObxSm::TearDown();
  }
  tOBX_HANDLE RelServer(uint32_t nonce = 0x0A0B0C0D, uint8_t srm = 0) {
    tOBX_TARGET any = {0, {}};
    tOBX_START_PARAMS sp = {};
    sp.p_target = &any;
    sp.p_cback = RelSrCback;
    sp.mtu = 0x0400;
    sp.psm = 0x1001;
    sp.nonce = nonce;
    sp.srm = srm;
    sp.max_suspend = 2;
    tOBX_HANDLE h = 0;
    EXPECT_EQ(OBX_StartServer(&sp, &h), OBX_SUCCESS);
    tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(h);
    Wire(&p_scb->ll_cb, 0x41);
    // The client is this very device: the addresses of the id are the same.
    std::memcpy(p_scb->peer_addr, kLocal, BD_ADDR_LEN);
    p_scb->ll_cb.tx_mtu = OBX_MIN_MTU;
    return h;
  }
  static inline bool hold_put = false;  // the profile keeps PUTs unanswered
  // The server profile: a suspend is accepted, a lost session is stored.
  static void RelSrCback(tOBX_HANDLE h, tOBX_EVT e, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
    SrCback(h, e, param, nullptr);
    if (e == OBX_CONNECT_REQ_EVT && p_pkt != nullptr) OBX_ConnectRsp(h, OBX_RSP_OK, nullptr);
    if (e == OBX_PUT_REQ_EVT && !hold_put) OBX_PutRsp(h, param.put.final ? OBX_RSP_OK : OBX_RSP_CONTINUE, nullptr);
    if (e == OBX_SESSION_REQ_EVT && param.sess.sess_op == 2) OBX_SessionRsp(h, OBX_RSP_OK, param.sess.ssn, 0, nullptr);
    if (e == OBX_SUSPENDED_EVT) {
      OBX_AddSuspendedSession(h, param.sess.peer_addr, param.sess.p_sess_info, param.sess.timeout, param.sess.ssn, 0);
    }
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  }
  // What one side sent goes to the other; its answers are what the other sent.
  std::vector<std::string> ToServer(tOBX_HANDLE sr) {
    std::vector<std::string> out = Sent();
    g_sent.clear();
    for (const std::string& hex : out) Req(sr, hex);
    return out;
  }
  std::vector<std::string> ToClient(tOBX_HANDLE cl) {
    std::vector<std::string> out = Sent();
    g_sent.clear();
    for (const std::string& hex : out) Rsp(cl, hex);
    return out;
  }
  // A client that created a session with the server and is connected in it.
  tOBX_HANDLE Created(tOBX_HANDLE sr, bool srm = false) {
    tOBX_HANDLE cl = 0;
    uint16_t psm = 0x1003;
    EXPECT_EQ(OBX_AllocSession(nullptr, 0, &psm, ClCback, &cl), OBX_SUCCESS);
    tOBX_CL_CB* p_cb = Cl(cl);
    Wire(&p_cb->ll_cb, 7);
    p_cb->ll_cb.rx_mtu = 0x0800;
    EXPECT_EQ(OBX_CreateSession(kLocal, 0x0800, srm, 0x01020304, cl, nullptr), OBX_SUCCESS);
    EXPECT_EQ(p_cb->state, OBX_CS_SESSION_REQ_SENT);
    ToServer(sr);  // the session request
    ToClient(cl);  // its answer; the held CONNECT goes
    ToServer(sr);  // the CONNECT
    ToClient(cl);
    EXPECT_EQ(p_cb->state, OBX_CS_CONNECTED);
    EXPECT_EQ(p_cb->sess_st, OBX_SESS_ACTIVE);
    return cl;
  }
  // A new client resuming the suspended session of `record` (its request sent).
  tOBX_HANDLE Resuming(const Bytes& record, uint8_t ssn) {
    tOBX_HANDLE cl = 0;
    uint16_t psm = 0x1003;
    EXPECT_EQ(OBX_AllocSession(record.data(), 0, &psm, ClCback, &cl), OBX_SUCCESS);
    Wire(&Cl(cl)->ll_cb, 7);
    EXPECT_EQ(OBX_ResumeSession(kLocal, ssn, 0, cl), OBX_SUCCESS);
    return cl;
  }
  // The transport goes under both sides.
  void Drop(tOBX_HANDLE cl, tOBX_HANDLE sr) {
    obx_csm_event(Cl(cl), OBX_PORT_CLOSE_CSM_EVT, nullptr);
    obx_ssm_event(Sr(sr), OBX_PORT_CLOSE_SSM_EVT, nullptr);
    Wire(&Sr(sr)->ll_cb, 0x41);
    Sr(sr)->ll_cb.tx_mtu = OBX_MIN_MTU;
  }
  const Ev* Find(tOBX_EVT e) {
    for (const Ev& ev : g_ev) {
      if (ev.event == e) return &ev;
    }
    return nullptr;
  }
};

TEST_F(ObxRel, CreateThenConnectInTheSessionWithSequenceNumbers) {
  const tOBX_HANDLE sr = RelServer();
  tOBX_HANDLE cl = 0;
  uint16_t psm = 0x1003;
  ASSERT_EQ(OBX_AllocSession(nullptr, 0, &psm, ClCback, &cl), OBX_SUCCESS);
  Wire(&Cl(cl)->ll_cb, 7);
  Cl(cl)->ll_cb.rx_mtu = 0x0800;
  ASSERT_EQ(OBX_CreateSession(kLocal, 0x0800, FALSE, 0x01020304, cl, nullptr), OBX_SUCCESS);
  // CREATE: opcode, this device, the nonce, the default timeout of 600 s.
  EXPECT_EQ(Sent(), std::vector<std::string>{"87001d52001a0501000006112233445566010401020304040400000258"});
  ToServer(sr);
  ASSERT_EQ(g_sent.size(), 1u);
  const std::string answer = ToHex(g_sent[0]);
  // Answered A0 with the server's address, its nonce and the id, no timeout below 600.
  EXPECT_EQ(answer.substr(0, 2), "a0");
  EXPECT_NE(answer.find("000611223344556601040a0b0c0d0210"), std::string::npos) << answer;
  // The answer drained: the transport stays for the CONNECT.
  obx_ssm_event(Sr(sr), OBX_TX_EMPTY_SSM_EVT, nullptr);
  EXPECT_TRUE(g_closed.empty());
  ToClient(cl);
  // The held CONNECT goes in the session: sequence number 0.
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ToHex(g_sent[0]), "800009100008009300");
  ToServer(sr);
  EXPECT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_SESSION_REQ_EVT, OBX_CONNECT_REQ_EVT}));
  EXPECT_EQ(g_ev[0].param.sess.sess_op, 0);
  g_ev.clear();
  ToClient(cl);
  EXPECT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_SESSION_RSP_EVT, OBX_CONNECT_RSP_EVT}));
  EXPECT_EQ(Cl(cl)->sess_st, OBX_SESS_ACTIVE);
  EXPECT_EQ(Sr(sr)->sess_st, OBX_SESS_ACTIVE);
  // Both hold the same session id.
  EXPECT_EQ(std::memcmp(Cl(cl)->sess_info, Sr(sr)->sess_info, OBX_SESSION_ID_SIZE), 0);
  // Requests and answers carry the numbers.
  g_ev.clear();
  ASSERT_EQ(OBX_PutReq(cl, TRUE, nullptr), OBX_SUCCESS);
  EXPECT_EQ(Sent()[0].substr(6, 4), "9301");
  ToServer(sr);
  EXPECT_EQ(Sent()[0].substr(6, 4), "9302");
  ToClient(cl);
  ASSERT_NE(Find(OBX_PUT_RSP_EVT), nullptr);
  EXPECT_EQ(Find(OBX_PUT_RSP_EVT)->rsp, OBX_RSP_OK);
}

// A server that answers the CREATE with a session id of its own, or without
// its parts, fails the create: the client says so and closes.
TEST_F(ObxRel, CreateAnswersThatDoNotMakeTheSessionIdFailTable) {
  struct Case {
    const char* name;
    const char* answer;  // hex, the session parameters after the prefix
  };
  const Case cases[] = {
      {"another session id", "0006112233445566" "01040a0b0c0d" "0210000102030405060708090a0b0c0d0e0f"},
      {"no session id", "0006112233445566" "01040a0b0c0d"},
      {"short nonce", "0006112233445566" "01030a0b0c" "0210000102030405060708090a0b0c0d0e0f"},
      {"an item running past its header", "!520009000611223344"},
      {"no parameters", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    g_ev.clear();
    g_closed.clear();
    tOBX_HANDLE cl = 0;
    uint16_t psm = 0x1003;
    ASSERT_EQ(OBX_AllocSession(nullptr, 0, &psm, ClCback, &cl), OBX_SUCCESS);
    Wire(&Cl(cl)->ll_cb, 7);
    ASSERT_EQ(OBX_CreateSession(kLocal, 0x0800, FALSE, 0x01020304, cl, nullptr), OBX_SUCCESS);
    g_sent.clear();
    std::string body = c.answer;
    if (!body.empty() && body[0] == '!') {
      body = body.substr(1);
    } else if (!body.empty()) {
      char hl[24];
      std::snprintf(hl, sizeof(hl), "52%04zx", 3 + body.size() / 2);
      body = hl + body;
    }
    char len[24];
    std::snprintf(len, sizeof(len), "%04zx", 3 + body.size() / 2);
    Rsp(cl, std::string("a0") + len + body);
    ASSERT_NE(Find(OBX_SESSION_RSP_EVT), nullptr);
    EXPECT_EQ(Find(OBX_SESSION_RSP_EVT)->rsp, OBX_RSP_FAILED);
    EXPECT_TRUE(g_sent.empty()) << "no CONNECT";
    EXPECT_EQ(g_closed.size(), 1u);
    EXPECT_EQ(Cl(cl)->sess_st, OBX_SESS_NONE);
    obx_cl_free_cb(Cl(cl));
  }
}

TEST_F(ObxRel, AServerWithoutSessionsGetsAPlainConnect) {
  const tOBX_HANDLE sr = RelServer(0);
  tOBX_HANDLE cl = 0;
  uint16_t psm = 0x1003;
  ASSERT_EQ(OBX_AllocSession(nullptr, 0, &psm, ClCback, &cl), OBX_SUCCESS);
  Wire(&Cl(cl)->ll_cb, 7);
  Cl(cl)->ll_cb.rx_mtu = 0x0800;
  ASSERT_EQ(OBX_CreateSession(kLocal, 0x0800, FALSE, 0x01020304, cl, nullptr), OBX_SUCCESS);
  ToServer(sr);
  EXPECT_EQ(Sent(), std::vector<std::string>{"d10003"});
  obx_ssm_event(Sr(sr), OBX_TX_EMPTY_SSM_EVT, nullptr);
  EXPECT_TRUE(g_closed.empty());
  ToClient(cl);
  ASSERT_NE(Find(OBX_SESSION_RSP_EVT), nullptr);
  EXPECT_EQ(Find(OBX_SESSION_RSP_EVT)->rsp, OBX_RSP_NOT_IMPLEMENTED);
  EXPECT_EQ(Sent(), std::vector<std::string>{"80000710000800"});
  ToServer(sr);
  ToClient(cl);
  EXPECT_EQ(Cl(cl)->state, OBX_CS_CONNECTED);
  EXPECT_EQ(Cl(cl)->sess_st, OBX_SESS_NONE);
}

// Lost in the middle of a PUT: both sides suspend, a client made from the
// record resumes, and the server takes up the PUT where it stopped.
TEST_F(ObxRel, TransportLossSuspendsBothSidesAndResumeRestoresThePut) {
  const tOBX_HANDLE sr = RelServer();
  const tOBX_HANDLE cl = Created(sr);
  g_ev.clear();
  ASSERT_EQ(OBX_PutReq(cl, FALSE, Hdrs(cl, "480006414243")), OBX_SUCCESS);
  ToServer(sr);
  ToClient(cl);
  ASSERT_EQ(Cl(cl)->state, OBX_CS_PUT_TRANSACTION);
  ASSERT_EQ(OBX_PutReq(cl, FALSE, Hdrs(cl, "4800054344")), OBX_SUCCESS);
  g_sent.clear();  // this packet is lost with the link
  g_ev.clear();
  Drop(cl, sr);
  const Ev* cs = Find(OBX_SUSPENDED_EVT);
  ASSERT_NE(cs, nullptr);
  const Bytes record = cs->sess_info;
  const uint8_t ssn = cs->param.sess.ssn;
  EXPECT_EQ(record[30], OBX_CS_PUT_REQ_SENT | 0x80);
  ASSERT_EQ(obx_cl_get_cb(cl), nullptr) << "the client goes with its transport";
  tOBX_SR_CB* p_sr = obx_sr_get_cb(sr);
  ASSERT_NE(p_sr->p_suspend, nullptr);
  EXPECT_EQ(p_sr->p_suspend[0].sess_st, OBX_SESS_SUSPENDED);
  EXPECT_EQ(p_sr->p_suspend[0].state, OBX_SS_PUT_TRANSACTION);

  g_ev.clear();
  const tOBX_HANDLE cl2 = Resuming(record, ssn);
  ToServer(sr);
  EXPECT_EQ(Sr(sr)->state, OBX_SS_PUT_TRANSACTION);
  EXPECT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_SESSION_REQ_EVT, OBX_CONNECT_REQ_EVT}));
  EXPECT_EQ(p_sr->p_suspend[0].sess_st, 0) << "the record is used up";
  g_ev.clear();
  ToClient(cl2);
  EXPECT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_SESSION_RSP_EVT, OBX_CONNECT_RSP_EVT}));
  // The lost packet's number is the one the server expects: it goes again.
  EXPECT_EQ(Cl(cl2)->ssn, static_cast<uint8_t>(ssn - 1));
  EXPECT_EQ(Cl(cl2)->state, OBX_CS_CONNECTED);
  g_ev.clear();
  ASSERT_EQ(OBX_PutReq(cl2, TRUE, Hdrs(cl2, "4900054344")), OBX_SUCCESS);
  ToServer(sr);
  ASSERT_NE(Find(OBX_PUT_REQ_EVT), nullptr) << "the server takes the PUT up";
  ToClient(cl2);
  ASSERT_NE(Find(OBX_PUT_RSP_EVT), nullptr);
  EXPECT_EQ(Find(OBX_PUT_RSP_EVT)->rsp, OBX_RSP_OK);
}

// The server answered the client's request and the answer went with the
// link: on resume the client sends that request again under the number the
// server answered, and the server hands it to its profile under that number
// (which reads or writes that chunk again), for a PUT and a GET.
TEST_F(ObxRel, ARequestWhoseAnswerWasLostGoesAgainUnderTheAnsweredNumberTable) {
  struct Case {
    const char* name;
    bool get;
  };
  const Case cases[] = {{"put", false}, {"get", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    g_ev.clear();
    const tOBX_HANDLE sr = RelServer();
    const tOBX_HANDLE cl = Created(sr);
    const tOBX_EVT req_evt = c.get ? OBX_GET_REQ_EVT : OBX_PUT_REQ_EVT;
    const tOBX_EVT rsp_evt = c.get ? OBX_GET_RSP_EVT : OBX_PUT_RSP_EVT;
    // One chunk each way, then a request the server answers.
    auto request = [&](tOBX_HANDLE h, const char* hdrs) {
      return c.get ? OBX_GetReq(h, TRUE, Hdrs(h, hdrs)) : OBX_PutReq(h, FALSE, Hdrs(h, hdrs));
    };
    auto answer = [&]() {
      if (c.get) {
        ASSERT_EQ(OBX_GetRsp(sr, OBX_RSP_CONTINUE, Hdrs(sr, "4800054344")), OBX_SUCCESS);
      }
    };
    g_ev.clear();
    ASSERT_EQ(request(cl, c.get ? "01000700610000" : "480006414243"), OBX_SUCCESS);
    ToServer(sr);
    ASSERT_NO_FATAL_FAILURE(answer());
    ToClient(cl);
    ASSERT_NE(Find(rsp_evt), nullptr);
    g_ev.clear();
    ASSERT_EQ(request(cl, c.get ? "" : "4800054344"), OBX_SUCCESS);
    ToServer(sr);
    ASSERT_NE(Find(req_evt), nullptr);
    const uint8_t answered = Find(req_evt)->param.other.ssn;
    ASSERT_NO_FATAL_FAILURE(answer());
    g_sent.clear();  // the answer is lost with the link
    g_ev.clear();
    Drop(cl, sr);
    const Ev* cs = Find(OBX_SUSPENDED_EVT);
    ASSERT_NE(cs, nullptr);
    const Bytes record = cs->sess_info;
    const uint8_t ssn = cs->param.sess.ssn;
    EXPECT_EQ(record[30], (c.get ? OBX_CS_GET_REQ_SENT : OBX_CS_PUT_REQ_SENT) | 0x80);

    g_ev.clear();
    const tOBX_HANDLE cl2 = Resuming(record, ssn);
    ToServer(sr);
    ToClient(cl2);
    const Ev* rs = Find(OBX_SESSION_RSP_EVT);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->rsp, OBX_RSP_OK);
    EXPECT_EQ(rs->param.sess.ssn, answered) << "the profile learns its last request goes again";
    EXPECT_EQ(Cl(cl2)->ssn, answered);
    g_ev.clear();
    ASSERT_EQ(request(cl2, c.get ? "" : "4800054344"), OBX_SUCCESS);
    ToServer(sr);
    const Ev* again = Find(req_evt);
    ASSERT_NE(again, nullptr) << "the server takes the request again";
    EXPECT_EQ(again->param.other.ssn, answered);
    ASSERT_NO_FATAL_FAILURE(answer());
    ToClient(cl2);
    ASSERT_NE(Find(rsp_evt), nullptr);
    EXPECT_EQ(Find(rsp_evt)->rsp, OBX_RSP_CONTINUE);
    obx_cl_free_cb(Cl(cl2));
    EXPECT_EQ(OBX_StopServer(sr), OBX_SUCCESS);
  }
}

// The answer that ended a PUT or GET went with the link: the client asks
// again under the answered number after the resume, and the server sends
// that same answer again without the profile (which had ended the operation).
// A request that names an object is a new operation: the profile gets it.
TEST_F(ObxRel, AFinalAnswerLostWithTheLinkIsSentAgainTable) {
  struct Case {
    const char* name;
    bool get;
    bool srm;     // in single response mode: the first packet engages it
    bool new_op;  // after the resume the client starts a new PUT instead
  };
  const Case cases[] = {{"put", false, false, false},
                        {"get", true, false, false},
                        {"put in single response mode", false, true, false},
                        {"a new put after the put", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    g_ev.clear();
    const tOBX_HANDLE sr = RelServer(0x0A0B0C0D, c.srm ? OBX_SRM_ENABLE : 0);
    const tOBX_HANDLE cl = Created(sr, c.srm);
    const tOBX_EVT req_evt = c.get ? OBX_GET_REQ_EVT : OBX_PUT_REQ_EVT;
    const tOBX_EVT rsp_evt = c.get ? OBX_GET_RSP_EVT : OBX_PUT_RSP_EVT;
    // Two packets, the first naming the object; the server's answer to the last ends the operation.
    ASSERT_EQ(c.get ? OBX_GetReq(cl, TRUE, Hdrs(cl, "01000700610000"))
                    : OBX_PutReq(cl, FALSE, Hdrs(cl, "01000700610000480006414243")),
              OBX_SUCCESS);
    ToServer(sr);
    if (c.get) {
      ASSERT_EQ(OBX_GetRsp(sr, OBX_RSP_CONTINUE, Hdrs(sr, "4800054142")), OBX_SUCCESS);
    }
    ToClient(cl);
    ASSERT_EQ(Cl(cl)->state, c.srm ? OBX_CS_PUT_SRM : c.get ? OBX_CS_GET_TRANSACTION : OBX_CS_PUT_TRANSACTION);
    auto last = [&](tOBX_HANDLE h) {
      return c.get ? OBX_GetReq(h, TRUE, nullptr) : OBX_PutReq(h, TRUE, Hdrs(h, "4900054344"));
    };
    g_ev.clear();
    ASSERT_EQ(last(cl), OBX_SUCCESS);
    ToServer(sr);
    ASSERT_NE(Find(req_evt), nullptr);
    if (c.get) {
      ASSERT_EQ(OBX_GetRsp(sr, OBX_RSP_OK, Hdrs(sr, "4900054344")), OBX_SUCCESS);
    }
    ASSERT_EQ(Sr(sr)->state, OBX_SS_CONNECTED);
    ASSERT_EQ(g_sent.size(), 1u);
    const std::string final_answer = ToHex(g_sent[0]);
    g_sent.clear();  // the answer is lost with the link
    g_ev.clear();
    Drop(cl, sr);
    const Ev* cs = Find(OBX_SUSPENDED_EVT);
    ASSERT_NE(cs, nullptr);
    const Bytes record = cs->sess_info;
    const uint8_t ssn = cs->param.sess.ssn;

    const tOBX_HANDLE cl2 = Resuming(record, ssn);
    ToServer(sr);
    ToClient(cl2);
    ASSERT_NE(Find(OBX_SESSION_RSP_EVT), nullptr);
    ASSERT_EQ(Find(OBX_SESSION_RSP_EVT)->rsp, OBX_RSP_OK);
    EXPECT_EQ(Find(OBX_SESSION_RSP_EVT)->param.sess.ssn, static_cast<uint8_t>(ssn - 1)) << "asked again";
    g_ev.clear();
    if (c.new_op) {
      hold_put = true;
      ASSERT_EQ(OBX_PutReq(cl2, TRUE, Hdrs(cl2, "01000700620000490005454546")), OBX_SUCCESS);
      ToServer(sr);
      hold_put = false;
      EXPECT_NE(Find(OBX_PUT_REQ_EVT), nullptr) << "a new operation is the profile's";
      EXPECT_TRUE(g_sent.empty()) << "the old answer is not sent for it";
      obx_cl_free_cb(Cl(cl2));
      EXPECT_EQ(OBX_StopServer(sr), OBX_SUCCESS);
      continue;
    }
    ASSERT_EQ(last(cl2), OBX_SUCCESS);
    ToServer(sr);
    EXPECT_EQ(Find(req_evt), nullptr) << "the ended operation is not the profile's again";
    EXPECT_EQ(Sent(), std::vector<std::string>{final_answer}) << "the same answer, under the same number";
    ToClient(cl2);
    ASSERT_NE(Find(rsp_evt), nullptr);
    EXPECT_EQ(Find(rsp_evt)->rsp, OBX_RSP_OK);
    EXPECT_EQ(Cl(cl2)->state, OBX_CS_CONNECTED);
    // The next request is new: the profile gets it.
    g_ev.clear();
    ASSERT_EQ(OBX_GetReq(cl2, TRUE, Hdrs(cl2, "01000700620000")), OBX_SUCCESS);
    ToServer(sr);
    EXPECT_NE(Find(OBX_GET_REQ_EVT), nullptr);
    EXPECT_EQ(Sr(sr)->p_final_rsp, nullptr);
    obx_cl_free_cb(Cl(cl2));
    EXPECT_EQ(OBX_StopServer(sr), OBX_SUCCESS);
  }
}

// A single-response-mode GET cut by a lost link goes on by itself after the
// resume: the profile is asked for the next part once the resume's answer is
// out. Asked while that answer still waited for the channel, its part was
// dropped and the stream stopped.
TEST_F(ObxRel, AResumedSrmGetGoesOnOnceTheResumeAnswerIsOutTable) {
  struct Case {
    const char* name;
    bool channel_waits;  // the resume's answer waits for the channel to open
  };
  const Case cases[] = {{"answer sent at once", false}, {"answer sent when the channel opens", true}};
  // The test thread is the protocol task, whose mailbox the transport's events go to.
  const uint8_t saved_task = gki_t_task_id;
  gki_t_task_id = BTU_TASK;
  const uint8_t was_ready = gki_cb.task[BTU_TASK].state.load();
  gki_cb.task[BTU_TASK].state.store(TASK_READY);
  auto pump = [] {
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      if (p->event == BTU_EVT_OBX_SR_L2C) obx_sr_proc_l2c_evt(bt_hdr_data(p));
      GKI_freebuf(p);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    g_ev.clear();
    const tOBX_HANDLE sr = RelServer(0x0A0B0C0D, OBX_SRM_ENABLE);
    // The profile answers every ask for a part with one; an answer sent asks for the next.
    size_t answered = 0;
    auto answer_asks = [&] {
      size_t asks = 0;
      for (const Ev& e : g_ev) asks += e.event == OBX_GET_REQ_EVT ? 1 : 0;
      for (; answered < asks; ++answered) OBX_GetRsp(sr, OBX_RSP_CONTINUE, Hdrs(sr, "4800054344"));
    };
    const tOBX_HANDLE cl = Created(sr, true);
    g_ev.clear();
    ASSERT_EQ(OBX_GetReq(cl, TRUE, Hdrs(cl, "01000700610000")), OBX_SUCCESS);
    ToServer(sr);
    answer_asks();
    ASSERT_EQ(Sr(sr)->state, OBX_SS_GET_SRM);
    ASSERT_NE(Sr(sr)->srm & OBX_SRM_ENGAGE, 0);
    ToClient(cl);
    ASSERT_NE(Cl(cl)->srm & OBX_SRM_ENGAGE, 0);
    answer_asks();
    g_sent.clear();  // the next part is lost with the link
    g_ev.clear();
    answered = 0;
    Drop(cl, sr);
    const Ev* cs = Find(OBX_SUSPENDED_EVT);
    ASSERT_NE(cs, nullptr);
    const Bytes record = cs->sess_info;
    const uint8_t ssn = cs->param.sess.ssn;

    g_ev.clear();
    const tOBX_HANDLE cl2 = Resuming(record, ssn);
    g_channel_waits = c.channel_waits;
    ToServer(sr);
    pump();
    answer_asks();
    g_channel_waits = false;
    if (c.channel_waits) obx_ssm_event(Sr(sr), OBX_FCS_SET_SSM_EVT, nullptr);  // the channel opened
    pump();
    answer_asks();
    EXPECT_EQ(Sr(sr)->state, OBX_SS_GET_SRM);
    const std::vector<std::string> sent = Sent();
    ASSERT_GE(sent.size(), 2u) << "the resume's answer and the next part";
    EXPECT_EQ(sent[0].substr(0, 2), "a0");
    EXPECT_EQ(sent[1].substr(0, 2), "90") << "the part the profile gave went out";
    // The client takes it up where the stream stopped.
    g_ev.clear();
    ToClient(cl2);
    ASSERT_EQ(OBX_GetReq(cl2, TRUE, nullptr), OBX_SUCCESS);
    const Ev* part = Find(OBX_GET_RSP_EVT);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->rsp, OBX_RSP_CONTINUE);
    obx_cl_free_cb(Cl(cl2));
    EXPECT_EQ(OBX_StopServer(sr), OBX_SUCCESS);
    pump();
  }
  gki_cb.task[BTU_TASK].state.store(was_ready);
  gki_t_task_id = saved_task;
}

// A resume answer's next sequence number against the client's: one less or one
// more is taken only after a transport loss.
TEST_F(ObxRel, ResumeNextSequenceNumberTable) {
  struct Case {
    const char* name;
    uint8_t saved_state;
    int nssn_delta;
    bool ok;
  };
  const Case cases[] = {
      {"equal", OBX_CS_CONNECTED, 0, true},
      {"one more after a loss", OBX_CS_CONNECTED | 0x80, 1, true},
      {"one less after a loss", OBX_CS_CONNECTED | 0x80, -1, true},
      {"one more after a suspend request", OBX_CS_CONNECTED, 1, false},
      {"two more after a loss", OBX_CS_CONNECTED | 0x80, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    g_ev.clear();
    g_closed.clear();
    uint8_t record[OBX_SESSION_INFO_SIZE] = {};
    record[30] = c.saved_state;
    record[29] = 0x80;  // peer MTU 0x0080, below the least: raised
    tOBX_HANDLE cl = 0;
    ASSERT_EQ(OBX_AllocSession(record, 3, nullptr, ClCback, &cl), OBX_SUCCESS);
    Wire(&Cl(cl)->ll_cb, 7);
    ASSERT_EQ(OBX_ResumeSession(kLocal, 10, 0, cl), OBX_SUCCESS);
    // RESUME: opcode 3, this device, the record's nonce and id, no sequence number without SRM.
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(ToHex(g_sent[0]).substr(0, 18), "870029520026050103");
    g_sent.clear();
    char hex[32];
    std::snprintf(hex, sizeof(hex), "a000095200060301%02x", static_cast<uint8_t>(10 + c.nssn_delta));
    Rsp(cl, hex);
    const Ev* e = Find(OBX_SESSION_RSP_EVT);
    ASSERT_NE(e, nullptr);
    if (c.ok) {
      EXPECT_EQ(e->rsp, OBX_RSP_OK);
      EXPECT_EQ(Cl(cl)->sess_st, OBX_SESS_ACTIVE);
      EXPECT_EQ(Cl(cl)->state, OBX_CS_CONNECTED);
      EXPECT_EQ(Cl(cl)->ll_cb.tx_mtu, OBX_MIN_MTU);
      ASSERT_NE(Find(OBX_CONNECT_RSP_EVT), nullptr);
      obx_cl_free_cb(Cl(cl));
    } else {
      EXPECT_EQ(e->rsp, OBX_RSP_FAILED);
      EXPECT_EQ(g_closed.size(), 1u);
      EXPECT_EQ(Find(OBX_CONNECT_RSP_EVT), nullptr);
      obx_cl_free_cb(Cl(cl));
    }
  }
}

TEST_F(ObxRel, SuspendRequestIsRecordedAndSrmDoublesTheTimeout) {
  const tOBX_HANDLE sr = RelServer();
  const tOBX_HANDLE cl = Created(sr);
  Cl(cl)->srm = OBX_SRM_ENABLE;
  g_ev.clear();
  ASSERT_EQ(OBX_SessionReq(cl, 2, 0), OBX_SUCCESS);
  // SUSPEND asking for 1200 s.
  EXPECT_EQ(Sent(), std::vector<std::string>{"87000f52000c0501020404000004b0"});
  ToServer(sr);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ToHex(g_sent[0]).substr(0, 2), "a0");
  EXPECT_EQ(Sr(sr)->sess_st, OBX_SESS_SUSPENDED);
  tOBX_SR_CB* p_sr = obx_sr_get_cb(sr);
  ASSERT_NE(p_sr->p_suspend, nullptr);
  EXPECT_EQ(p_sr->p_suspend[0].sess_st, OBX_SESS_SUSPENDED);
  EXPECT_EQ(p_sr->p_suspend[0].state, OBX_SS_CONNECTED);
  ToClient(cl);
  ASSERT_NE(Find(OBX_SESSION_RSP_EVT), nullptr);
  EXPECT_EQ(Find(OBX_SESSION_RSP_EVT)->param.sess.sess_op, 2);
  EXPECT_EQ(Cl(cl)->sess_st, OBX_SESS_SUSPENDED);
  EXPECT_EQ(g_closed.size(), 1u) << "the client closes its transport";
  // Wrong states and opcodes.
  EXPECT_EQ(OBX_SessionReq(cl, 2, 0), OBX_BAD_HANDLE);
  EXPECT_EQ(OBX_SessionReq(cl, 9, 0), OBX_BAD_PARAMS);
  EXPECT_EQ(OBX_SessionReq(0x55, 2, 0), OBX_NO_RESOURCES);
}

// Session requests a hostile client sends a server with sessions: each is
// answered, or ends the transport without an answer where no answer fits;
// nothing is created or resumed, and the server's buffers come back.
TEST_F(ObxRel, HostileSessionRequestsTable) {
  struct Case {
    const char* name;
    const char* req;
    bool connected;
    const char* answer;  // "" the transport is closed without one
    bool closed;
  };
  const Case cases[] = {
      {"no parameters", "870003", false, "", true},
      {"an empty parameters header", "870006520003", false, "", true},
      {"an item running past its header", "870009520006050500", false, "", true},
      {"no opcode", "87000c5200090104aabbccdd", false, "", true},
      {"a two-byte opcode", "87000a52000705020000", false, "", true},
      {"create from another address", "870017520014050100000601020304050601040a0b0c0d", false, "", true},
      {"create with a 3-byte nonce", "870016520013050100000611223344556601030a0b0c", false, "", true},
      {"create with a 17-byte nonce",
       "870024520021050100000611223344556601110102030405060708090a0b0c0d0e0f1011", false, "", true},
      {"resume of an unknown session",
       "870029520026050103000611223344556601040a0b0c0d0210000102030405060708090a0b0c0d0e0f", false, "", true},
      {"close without a connection", "870009520006050101", false, "", true},
      {"opcode 9", "870009520006050109", false, "", true},
      {"create on a connection", "870009520006050100", true, "d30003", false},
      {"resume on a connection", "870009520006050103", true, "d30003", false},
      {"suspend outside a session", "870009520006050102", true, "c30003", false},
      {"close outside a session", "870009520006050101", true, "c30003", false},
      {"set timeout", "87000f52000c0501040404000000ff", true, "c30003", false},
      {"a Connection Id on a session request", "87000ecb00000001520006050101", true, "d30008cb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req;
    for (const char* q = c.req; *q != 0; ++q) {
      if (*q != ' ') req += *q;
    }
    tOBX_HANDLE sr = RelServer();
    if (c.connected) {
      Req(sr, "80000710000400");
      ASSERT_EQ(Sr(sr)->state, OBX_SS_CONNECTED);
    }
    const uint8_t before = Sr(sr)->state;
    const int free3 = GKI_poolfreecount(3);
    g_sent.clear();
    g_closed.clear();
    Req(sr, req);
    if (*c.answer != 0) {
      ASSERT_EQ(g_sent.size(), 1u);
      EXPECT_EQ(ToHex(g_sent[0]).substr(0, std::strlen(c.answer)), c.answer);
    } else {
      EXPECT_TRUE(g_sent.empty()) << ToHex(g_sent[0]);
    }
    EXPECT_EQ(!g_closed.empty(), c.closed);
    EXPECT_EQ(Sr(sr)->sess_st, OBX_SESS_NONE);
    if (!c.closed) {
      EXPECT_EQ(Sr(sr)->state, before);
    }
    EXPECT_EQ(GKI_poolfreecount(3), free3);
    EXPECT_EQ(OBX_StopServer(sr), OBX_SUCCESS);
  }
}

// A resume that names a stored session but not from its peer's nonce is
// refused, and the record stays for its owner.
TEST_F(ObxRel, ResumeWithAnotherNonceLeavesTheRecord) {
  const tOBX_HANDLE sr = RelServer();
  const tOBX_HANDLE cl = Created(sr);
  Drop(cl, sr);
  const Ev* cs = Find(OBX_SUSPENDED_EVT);
  ASSERT_NE(cs, nullptr);
  const Bytes record = cs->sess_info;
  std::string id;
  for (int i = 0; i < OBX_SESSION_ID_SIZE; ++i) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", record[i]);
    id += b;
  }
  g_sent.clear();
  g_closed.clear();
  Req(sr, "870029520026050103000611223344556601040badbad0" "0210" + id);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_closed.size(), 1u);
  tOBX_SR_CB* p_sr = obx_sr_get_cb(sr);
  EXPECT_EQ(p_sr->p_suspend[0].sess_st, OBX_SESS_SUSPENDED);
  // The owner's nonce resumes it.
  Wire(&Sr(sr)->ll_cb, 0x41);
  Sr(sr)->state = OBX_SS_NOT_CONNECTED;
  g_sent.clear();
  Req(sr, "8700295200260501030006112233445566" "0104" "01020304" "0210" + id);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ToHex(g_sent[0]).substr(0, 2), "a0");
  EXPECT_EQ(Sr(sr)->sess_st, OBX_SESS_ACTIVE);
  EXPECT_EQ(Sr(sr)->state, OBX_SS_CONNECTED);
}

// A flood of session requests on a connection is answered one by one and
// leaves the pools as they were.
TEST_F(ObxRel, FloodOfSessionRequestsIsAnsweredAndLeavesNoBuffers) {
  const tOBX_HANDLE sr = RelServer();
  Req(sr, "80000710000400");
  g_sent.clear();
  int free_before[5];
  for (int p = 0; p < 5; ++p) free_before[p] = GKI_poolfreecount(static_cast<uint8_t>(p));
  for (int i = 0; i < 500; ++i) Req(sr, i % 2 == 0 ? "870009520006050107" : "870009520006050102");
  EXPECT_EQ(g_sent.size(), 500u);
  EXPECT_EQ(Sr(sr)->state, OBX_SS_CONNECTED);
  for (int p = 0; p < 5; ++p) EXPECT_EQ(GKI_poolfreecount(static_cast<uint8_t>(p)), free_before[p]) << p;
}

// While the profile owes a PUT its answer: a transport loss saves the session
// as in PUT; a SUSPEND is reported only once the answer went.
TEST_F(ObxRel, SuspensionWhileThePutIsWithTheProfile) {
  {
    SCOPED_TRACE("transport loss");
    const tOBX_HANDLE sr = RelServer();
    const tOBX_HANDLE cl = Created(sr);
    hold_put = true;
    ASSERT_EQ(OBX_PutReq(cl, FALSE, Hdrs(cl, "480006414243")), OBX_SUCCESS);
    ToServer(sr);
    ASSERT_EQ(Sr(sr)->state, OBX_SS_PUT_INDICATED);
    g_ev.clear();
    obx_ssm_event(Sr(sr), OBX_PORT_CLOSE_SSM_EVT, nullptr);
    EXPECT_EQ(Events(), (std::vector<tOBX_EVT>{OBX_SUSPENDED_EVT, OBX_CLOSE_IND_EVT}));
    EXPECT_EQ(obx_sr_get_cb(sr)->p_suspend[0].state, OBX_SS_PUT_TRANSACTION);
    obx_cl_free_cb(Cl(cl));
    EXPECT_EQ(OBX_StopServer(sr), OBX_SUCCESS);
  }
  {
    SCOPED_TRACE("suspend request");
    g_sent.clear();
    g_ev.clear();
    const tOBX_HANDLE sr = RelServer();
    const tOBX_HANDLE cl = Created(sr);
    hold_put = true;
    ASSERT_EQ(OBX_PutReq(cl, FALSE, Hdrs(cl, "480006414243")), OBX_SUCCESS);
    ToServer(sr);
    g_ev.clear();
    Req(sr, "87000952000605010" "2");
    EXPECT_TRUE(g_sent.empty()) << "nothing answered yet";
    EXPECT_EQ(Sr(sr)->sess_st, OBX_SESS_SUSPENDING);
    EXPECT_TRUE(Events().empty());
    ASSERT_EQ(OBX_PutRsp(sr, OBX_RSP_CONTINUE, nullptr), OBX_SUCCESS);
    // The PUT's answer, then the suspend's, and the session is stored as in PUT.
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 2), "90");
    EXPECT_EQ(sent[1].substr(0, 2), "a0");
    EXPECT_EQ(Events(), std::vector<tOBX_EVT>{OBX_SESSION_REQ_EVT});
    EXPECT_EQ(Sr(sr)->sess_st, OBX_SESS_SUSPENDED);
    EXPECT_EQ(obx_sr_get_cb(sr)->p_suspend[0].state, OBX_SS_PUT_TRANSACTION);
    obx_cl_free_cb(Cl(cl));
  }
}

// A stored session whose timeout ran out is gone: its resume is refused.
TEST_F(ObxRel, ExpiredSuspendedSessionIsNotResumed) {
  const tOBX_HANDLE sr = RelServer();
  const tOBX_HANDLE cl = Created(sr);
  Drop(cl, sr);
  const Ev* cs = Find(OBX_SUSPENDED_EVT);
  ASSERT_NE(cs, nullptr);
  const Bytes record = cs->sess_info;
  tOBX_SR_CB* p_sr = obx_sr_get_cb(sr);
  ASSERT_EQ(p_sr->p_suspend[0].sess_st, OBX_SESS_SUSPENDED);
  EXPECT_NE(p_sr->p_suspend[0].stle.in_use, 0) << "a stored session runs its timeout";
  obx_sr_sess_timeout(&p_sr->p_suspend[0].stle);
  g_sent.clear();
  g_closed.clear();
  Resuming(record, cs->param.sess.ssn);
  ToServer(sr);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_closed.size(), 1u);
  EXPECT_EQ(Sr(sr)->sess_st, OBX_SESS_NONE);
}

// Responses that cross a SUSPEND: a GET's is reported (or, held in single
// response mode, waits in the queue); any other is dropped.
TEST_F(ObxRel, ResponsesWhileASuspendIsOutstandingTable) {
  struct Case {
    const char* name;
    uint8_t state;
    uint8_t srm;
    bool reported;
    bool queued;
  };
  const Case cases[] = {
      {"a plain GET", OBX_CS_GET_TRANSACTION, 0, true, false},
      {"an SRM GET", OBX_CS_GET_SRM, OBX_SRM_ENABLE | OBX_SRM_ENGAGE, true, false},
      {"an SRM GET on hold", OBX_CS_GET_SRM, OBX_SRM_ENABLE | OBX_SRM_ENGAGE | OBX_SRM_WAIT_UL, false, true},
      {"a PUT", OBX_CS_PUT_TRANSACTION, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tOBX_HANDLE h = Client();
    tOBX_CL_CB* p_cb = Cl(h);
    p_cb->state = c.state;
    p_cb->sess_st = OBX_SESS_ACTIVE;
    p_cb->srm = c.srm;
    ASSERT_EQ(OBX_SessionReq(h, 2, 0xFFFFFFFFu), OBX_SUCCESS);
    ASSERT_EQ(p_cb->state, OBX_CS_SESSION_REQ_SENT);
    g_ev.clear();
    Rsp(h, "900006480003");
    EXPECT_EQ(Find(OBX_GET_RSP_EVT) != nullptr, c.reported);
    EXPECT_EQ(p_cb->ll_cb.rx_q.count, c.queued ? 1 : 0);
    EXPECT_EQ(p_cb->state, OBX_CS_SESSION_REQ_SENT) << "still awaiting the suspend's answer";
    obx_cl_free_cb(p_cb);
  }
}

}  // namespace
