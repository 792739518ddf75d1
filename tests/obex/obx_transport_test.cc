// The transports' receive paths: whole packets rebuilt from an RFCOMM byte
// stream however it is cut, the lengths that break a stream, and the checks
// an L2CAP SDU passes before it is a packet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "platform/log.h"
#include "rfcomm/port_api.h"
#include "tests/obex/obx_test_env.h"

namespace obxtest {
namespace {

// A port's received bytes, handed out in the pieces the test chose.
struct Stream {
  // The front piece is read first. When a read wants less than a piece holds, the rest stays at
  // the front: a read of 3 from an 8-byte piece leaves 5 for the next call.
  std::deque<Bytes> pieces;
  // A nonzero value makes Read return it with *got at 0 and the pieces untouched.
  int rc = 0;
  // Has the shape obx_reassemble expects of its read callback, with the Stream passed as ctx. An
  // exhausted stream is no error: it returns 0 with *got at 0, which the reassembler must take as
  // "nothing more yet".
  static int Read(void* ctx, uint8_t* p, uint16_t max, uint16_t* got) {
    auto* s = static_cast<Stream*>(ctx);
    *got = 0;
    if (s->rc != 0) return s->rc;
    while (*got < max && !s->pieces.empty()) {
      Bytes& f = s->pieces.front();
      const size_t n = std::min<size_t>(f.size(), max - *got);
      std::memcpy(p + *got, f.data(), n);
      *got = static_cast<uint16_t>(*got + n);
      f.erase(f.begin(), f.begin() + static_cast<long>(n));
      if (f.empty()) s->pieces.pop_front();
      // A piece boundary ends one read, as a port queue buffer does.
      break;
    }
    return 0;
  }
};

// Drives obx_reassemble on a client block with obx_verify_response as the verifier, so the test
// packets are responses. No RFCOMM port is opened; Stream::Read stands in for it.
class ObxRfcReasm : public ObxTest {
 protected:
  void SetUp() override {
    ObxTest::SetUp();
    cb_ = obx_cl_alloc_cb();
    // 300 is 0x012C, the largest packet length accepted here. The boundary cases below depend on
    // this number.
    cb_->ll_cb.rx_mtu = 300;
  }
  void TearDown() override {
    obx_cl_free_cb(cb_);
    ObxTest::TearDown();
  }
  // Every packet the stream gives, and whether it broke.
  std::vector<Bytes> Run(Stream& s, bool* bad_out) {
    std::vector<Bytes> out;
    BOOLEAN bad = FALSE;
    // The bound ends the loop even if the reassembler kept handing out packets without using up
    // the stream.
    for (int guard = 0; guard < 10000; ++guard) {
      // One call gives at most one packet. A partial one stays in ll_cb.p_rxmsg between calls, so
      // a later Run on the same block carries on where this one stopped.
      BT_HDR* p = obx_reassemble(&cb_->ll_cb, obx_verify_response, Stream::Read, &s, &bad);
      if (p == nullptr) break;
      // The length the verifier read from the packet must match the buffer's, or bytes of the next
      // packet were taken along or some are missing.
      EXPECT_EQ(obx_rx_hdr(p)->pkt_len, p->len);
      out.push_back(Data(p));
      // The returned buffer belongs to the caller. Data has already copied the bytes, so it can go
      // back here.
      GKI_freebuf(p);
    }
    *bad_out = bad != 0;
    return out;
  }
  tOBX_CL_CB* cb_ = nullptr;
};

TEST_F(ObxRfcReasm, PacketsComeWholeHoweverTheStreamIsCut) {
  const Bytes a = Hex("a0 00 08 cb 00 00 00 01");
  const Bytes b = Hex("90 00 03");
  const Bytes c = Hex("c4 00 06 48 00 03");
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  // The stream is 8 + 3 + 6 = 17 bytes. Cuts of 1 and 2 split the three-byte code and length
  // prefix. A cut of 5 gives pieces of 5, 5, 5 and 2, the second holding the end of a and the
  // start of b. The last cut puts all three packets in one piece.
  for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(5), all.size()}) {
    SCOPED_TRACE(cut);
    Stream s;
    for (size_t i = 0; i < all.size(); i += cut) {
      s.pieces.emplace_back(all.begin() + static_cast<long>(i),
                            all.begin() + static_cast<long>(std::min(all.size(), i + cut)));
    }
    // Starts as the opposite of what is expected, so the check passes only if Run wrote it.
    bool bad = true;
    EXPECT_EQ(Run(s, &bad), (std::vector<Bytes>{a, b, c}));
    EXPECT_FALSE(bad);
    EXPECT_EQ(cb_->ll_cb.p_rxmsg, nullptr);
  }
  // A packet that has not all arrived waits for the next data event.
  Stream s;
  // Five of the eight bytes: the length field is already complete and says 8, so the reassembler
  // knows that three are missing.
  s.pieces = {Hex("a0 00 08 cb 00")};
  bool bad = true;
  EXPECT_TRUE(Run(s, &bad).empty());
  EXPECT_FALSE(bad);
  ASSERT_NE(cb_->ll_cb.p_rxmsg, nullptr);
  EXPECT_EQ(cb_->ll_cb.p_rxmsg->len, 5);
  // The three missing bytes finish the packet held in p_rxmsg. The result must equal a, with the
  // first five bytes neither lost nor repeated.
  s.pieces = {Hex("00 00 01")};
  EXPECT_EQ(Run(s, &bad), (std::vector<Bytes>{a}));
}

TEST_F(ObxRfcReasm, BadCodesAndLengthsBreakTheStream) {
  struct Case {
    const char* name;
    const char* bytes;
    bool bad;
    int packets;
  };
  // The code and length take 3 bytes, so 3 is the smallest length. A length of 4 leaves one byte,
  // less than the two that the smallest OBEX header needs. 0x012d is 301, one above the receive
  // MTU, and breaks the stream although no body follows: the length alone decides. In the last
  // case the good packet is still delivered before the break.
  const std::vector<Case> cases = {
      {"length 3", "a0 00 03", false, 1},
      {"length 4", "a0 00 04 00", true, 0},
      {"length 2", "a0 00 02", true, 0},
      {"length 0", "a0 00 00", true, 0},
      {"length at the receive mtu", "", false, 1},
      {"length above the receive mtu", "a0 01 2d", true, 0},
      {"response without final bit", "20 00 03", true, 0},
      {"unknown response", "a7 00 03", true, 0},
      {"good then bad", "a0 00 03 10 00 03", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one control block, so whatever the previous one left in it is dropped before
    // the next stream starts.
    obx_free_buf(&cb_->ll_cb);
    Stream s;
    if (std::string(c.name) == "length at the receive mtu") {
      // Built here because the table cannot hold it readably: 300 bytes whose length field, 01 2C,
      // also says 300.
      Bytes b(300, 0x61);
      b[0] = 0xA0;
      b[1] = 0x01;
      b[2] = 0x2C;
      s.pieces = {b};
    } else {
      s.pieces = {Hex(c.bytes)};
    }
    bool bad = false;
    EXPECT_EQ(static_cast<int>(Run(s, &bad).size()), c.packets);
    EXPECT_EQ(bad, c.bad);
  }
  // A read error is no packet and no break; the bytes stay for later.
  Stream s;
  s.rc = PORT_RES_NOT_OPEN;
  bool bad = true;
  EXPECT_TRUE(Run(s, &bad).empty());
  EXPECT_FALSE(bad);
}

// --- L2CAP: one packet per SDU --------------------------------------------------------------

class ObxL2cRx : public ObxTest {
 protected:
  // Sets up by hand what an accepted L2CAP channel would have: channel id, send and close
  // functions, receive MTU, and the map entry leading from the channel id to the session's handle.
  void SetUp() override {
    ObxTest::SetUp();
    const tOBX_HANDLE h = StartServer(1);
    scb_ = obx_sr_get_scb(h);
    scb_->ll_cb.id = 0x41;
    scb_->ll_cb.p_send_fn = obx_l2c_snd_msg;
    scb_->ll_cb.p_close_fn = obx_close_l2c;
    scb_->ll_cb.rx_mtu = 1000;
    obx_map_lcid(0x41, h);
  }
  // Hands one SDU to the server's L2CAP event handler, which runs at once, so g_sr_sm can be
  // checked on return. Unlike RxPkt, it leaves the receive header unfilled, because checking the
  // SDU is what is under test. The handler takes over the buffer. The offset sets how much room
  // lies in front of the data.
  void Deliver(const Bytes& b, uint16_t offset = 12) {
    auto* buf = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(b.size() + 64)));
    buf->offset = offset;
    buf->len = static_cast<uint16_t>(b.size());
    buf->event = 0;
    buf->layer_specific = 0;
    if (!b.empty()) std::memcpy(bt_hdr_data(buf), b.data(), b.size());
    tOBX_L2C_EVT_MSG m = {};
    m.p_lcb = &scb_->ll_cb;
    m.param.p_pkt = buf;
    m.l2c_evt = OBX_L2C_EVT_DATA_IND;
    obx_sr_proc_l2c_evt(&m);
  }
  tOBX_SR_SESS_CB* scb_ = nullptr;
};

TEST_F(ObxL2cRx, TheLengthFieldMustBeTheSdusLength) {
  struct Case {
    const char* name;
    const char* bytes;
    uint8_t event;  // the state machine's, 0xEE none
  };
  // An SDU is exactly one packet, so a length field of 8 or 6 on a 7-byte SDU closes the session;
  // on RFCOMM spare bytes would start the next packet. The last case has a correct length of 3 and
  // lacks only the CONNECT fields, so it becomes a bad request and not a close.
  const std::vector<Case> cases = {
      {"connect", "80 00 07 10 00 01 00", OBX_CONNECT_REQ_SM_EVT},
      {"length says more", "80 00 08 10 00 01 00", OBX_PORT_CLOSE_SSM_EVT},
      {"length says less", "80 00 06 10 00 01 00", OBX_PORT_CLOSE_SSM_EVT},
      {"length below 3", "82 00 02", OBX_PORT_CLOSE_SSM_EVT},
      {"two bytes", "82 00", OBX_PORT_CLOSE_SSM_EVT},
      {"empty", "", OBX_PORT_CLOSE_SSM_EVT},
      {"bad opcode", "84 00 03", OBX_PORT_CLOSE_SSM_EVT},
      {"short connect is answered, not dropped", "80 00 03", OBX_BAD_REQ_SSM_EVT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sr_sm.clear();
    // Every case starts from the same state, so the event depends on the bytes alone.
    scb_->state = OBX_SS_NOT_CONNECTED;
    Deliver(Hex(c.bytes));
    ASSERT_EQ(g_sr_sm.size(), 1u);
    EXPECT_EQ(g_sr_sm[0].event, c.event);
  }
  // An SDU without room in front for the receive header is copied, not overwritten.
  g_sr_sm.clear();
  Deliver(Hex("80 00 07 10 00 01 00"), 0);
  ASSERT_EQ(g_sr_sm.size(), 1u);
  EXPECT_EQ(g_sr_sm[0].event, OBX_CONNECT_REQ_SM_EVT);
  EXPECT_EQ(ToHex(g_sr_sm[0].pkt), "80 00 07 10 00 01 00");
}

TEST_F(ObxL2cRx, HeldPacketsQueueAndStopTheFlowAboveTheLimit) {
  // With this flag set, received packets are held in rx_q and do not reach the state machine.
  // Three may wait with the flow still on; the fourth is queued too, not dropped, but stops the
  // flow.
  scb_->srm |= OBX_SRM_WAIT_UL;
  g_sr_sm.clear();
  for (int i = 0; i < 3; ++i) Deliver(Hex("02 00 03"));
  EXPECT_TRUE(g_sr_sm.empty());
  EXPECT_EQ(scb_->ll_cb.rx_q.count, 3);
  EXPECT_FALSE(scb_->ll_cb.stopped);
  Deliver(Hex("02 00 03"));
  EXPECT_EQ(scb_->ll_cb.rx_q.count, 4);
  EXPECT_TRUE(scb_->ll_cb.stopped);
  obx_free_buf(&scb_->ll_cb);
  EXPECT_EQ(scb_->ll_cb.rx_q.count, 0);
}

}  // namespace
}  // namespace obxtest

namespace obxtest {
namespace {

TEST_F(ObxTest, AnL2capChannelTakesAFreeSessionOrOneListeningOnRfcomm) {
  tOBX_SR_START start = {};
  start.scn = 5;
  start.num_sess = 2;
  const tOBX_HANDLE h = obx_sr_alloc_cb(&start);
  ASSERT_NE(h, 0);
  tOBX_SR_CB* cb = &obx_cb.server[h - 1];
  cb->p_cback = [](tOBX_HANDLE, tOBX_EVT, tOBX_EVT_PARAM, BT_HDR*) {};
  cb->psm = 0x1003;
  // Handles and the entries of sess count from 1, so both are reduced by one to index their
  // arrays. Zero is left to mean failure, as the check on h shows.
  tOBX_SR_SESS_CB* s0 = &obx_cb.sr_sess[cb->sess[0] - 1];
  tOBX_SR_SESS_CB* s1 = &obx_cb.sr_sess[cb->sess[1] - 1];
  EXPECT_EQ(obx_sr_scb_by_psm(0x1005), nullptr) << "no server on that PSM";
  // Session 0 listens on RFCOMM: the channel takes the free session 1.
  s0->ll_cb.id = 3;
  s0->ll_cb.p_send_fn = obx_rfc_snd_msg;
  // A port id together with the not-connected state makes the session one that listens without a
  // peer, which is what allows it to be taken over later.
  s0->state = OBX_SS_NOT_CONNECTED;
  obx_map_port(3, s0->handle);
  EXPECT_EQ(obx_sr_scb_by_psm(0x1003), s1);
  EXPECT_EQ(s1->ll_cb.p_send_fn, obx_l2c_snd_msg);
  EXPECT_EQ(s1->criteria, 0x80000005u);
  // Session 1 busy on L2CAP: the listening RFCOMM session gives its port up.
  s1->ll_cb.id = 0x41;
  // The takeover must undo the RFCOMM side completely: the id is cleared, the send function is
  // exchanged, and port 3 is unmapped so that a late event on it cannot reach a session now used
  // by L2CAP.
  EXPECT_EQ(obx_sr_scb_by_psm(0x1003), s0);
  EXPECT_EQ(s0->ll_cb.id, 0);
  EXPECT_EQ(s0->ll_cb.p_send_fn, obx_l2c_snd_msg);
  EXPECT_EQ(obx_port_handle_2cb(3), nullptr);
  // Both on L2CAP: none.
  s0->ll_cb.id = 0x42;
  EXPECT_EQ(obx_sr_scb_by_psm(0x1003), nullptr);
}

TEST_F(ObxTest, SwitchCriteriaOfAPeerCombineItsConnections) {
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  const BD_ADDR other = {1, 2, 3, 4, 5, 7};
  EXPECT_EQ(obx_get_switch_criteria(peer), 0x80000000u) << "none: auto-switch ready";
  tOBX_CL_CB* a = obx_cl_alloc_cb();
  tOBX_CL_CB* b = obx_cl_alloc_cb();
  tOBX_CL_CB* c = obx_cl_alloc_cb();
  // All three get the peer's address first; the copy after the loop moves c to the other one. The
  // two addresses differ in the last byte only, so the comparison has to cover all six.
  for (tOBX_CL_CB* x : {a, b, c}) {
    x->ll_cb.id = 0x40;
    std::memcpy(x->peer_addr, peer, 6);
  }
  std::memcpy(c->peer_addr, other, 6);
  a->criteria = 3;
  b->criteria = 0x80000005u;
  c->criteria = 6;
  // The top bit, auto-switch ready, survives only if all the peer's connections have it, and the
  // larger of the remaining values wins. Here 3 and 0x80000005 give 5, as a lacks the bit. The 6
  // of c belongs to the other peer and stays out.
  EXPECT_EQ(obx_get_switch_criteria(peer), 5u);
  a->criteria = 0x80000003u;
  EXPECT_EQ(obx_get_switch_criteria(peer), 0x80000005u) << "all auto-switch ready";
  a->criteria = static_cast<tAMP_CONN_CRITERIA>(-1);
  EXPECT_EQ(obx_get_switch_criteria(peer), 0x80000005u) << "-1 does not count";
  EXPECT_EQ(obx_get_switch_criteria(other), 6u);
}

}  // namespace
}  // namespace obxtest

namespace obxtest {
namespace {

// Every OBEX trace on: a received CONNECT carrying a digest leaves no trace of it.
TEST_F(ObxL2cRx, NoDigestReachesTheTraceAtAnyLevel) {
  char path[] = "/tmp/obx-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The log takes its path from the environment when it is reopened, so the variable has to be set
  // first. The same pair of steps below puts the log back.
  setenv("HVPD_LOG_FILE", path, 1);
  hvp_log_reopen();
  const uint8_t saved = OBX_SetTraceLevel(255);
  OBX_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
  const std::string digest = "d1 9e 57 0b 5e cc e7 a1 f0 0d ba be 12 34 56 78";
  g_sr_sm.clear();
  // 0x1c is 28: 7 bytes of CONNECT and a 0x15 = 21 byte header, made of 3 bytes of id and length,
  // 2 of tag and length, and the 16 digest bytes.
  Deliver(Hex("80 00 1c 10 00 01 00 4e 00 15 00 10 " + digest));
  tOBX_SR_CB* cb = obx_sr_get_cb(scb_->handle);
  cb->p_auth = static_cast<tOBX_AUTH_INFO*>(GKI_getbuf(sizeof(tOBX_AUTH_INFO)));
  *cb->p_auth = {};
  scb_->ll_cb.tx_mtu = 1000;
  BT_HDR* rsp = nullptr;
  // The second path: authentication handles the digest and the password itself while tracing is
  // on, so both are searched for below.
  obx_sr_auth_connect(cb, scb_, RxPkt(Hex("80 00 1c 10 00 01 00 4e 00 15 00 10 " + digest), 1),
                      reinterpret_cast<const uint8_t*>("Zq7x9Pw"), 7, &rsp);
  if (rsp != nullptr) GKI_freebuf(rsp);
  OBX_SetTraceLevel(saved);
  hvp_log_flush();
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::ifstream in(path);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed before the first assertion that could end the test, so a failure leaves no file
  // behind.
  unlink(path);
  ASSERT_EQ(g_sr_sm.size(), 1u);
  // Without this, an empty log would pass the searches below and prove nothing.
  EXPECT_NE(log.find("rsp evt"), std::string::npos) << "the debug dump ran:\n" << log;
  std::string compact = digest;
  compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
  // The first four digest bytes are searched for both as spaced and as joined hex, so even a
  // shortened dump is found.
  for (const std::string& needle : {digest.substr(0, 11), compact.substr(0, 8), std::string("Zq7x9Pw")}) {
    EXPECT_EQ(log.find(needle), std::string::npos) << needle << "\n" << log;
  }
}

}  // namespace
}  // namespace obxtest

namespace obxtest {
namespace {

// A write L2CAP refuses is a lost packet, not a sent one: the session closes.
TEST_F(ObxTest, AnL2capWriteThatFailsIsNoPacketSent) {
  tOBX_CL_CB* cb = obx_cl_alloc_cb();
  cb->ll_cb.id = 0x45;  // no such channel in L2CAP: every write fails
  cb->ll_cb.p_send_fn = obx_l2c_snd_msg;
  cb->ll_cb.cong = TRUE;
  BT_HDR* p = RxPkt(Hex("82 00 03"), OBX_PUT_REQ_EVT);
  cb->ll_cb.p_txmsg = p;
  // FALSE has two meanings, told apart by p_txmsg. While congested the block still owns the packet
  // for a later try. After a refused write the pointer must be null, or the same buffer could be
  // freed twice.
  EXPECT_FALSE(obx_l2c_snd_msg(&cb->ll_cb)) << "congested: waits";
  EXPECT_EQ(cb->ll_cb.p_txmsg, p);
  cb->ll_cb.cong = FALSE;
  EXPECT_FALSE(obx_l2c_snd_msg(&cb->ll_cb));
  EXPECT_EQ(cb->ll_cb.p_txmsg, nullptr) << "L2CAP freed it";
  obx_cl_free_cb(cb);
}

}  // namespace
}  // namespace obxtest

namespace obxtest {
namespace {

// An incoming channel passes the security check of its PSM before it may open.
TEST_F(ObxTest, AnIncomingL2capChannelIsCheckedBySecurity) {
  btm_init();
  tOBX_SR_START start = {};
  start.psm = 0;  // registered by hand below: no L2CAP here
  start.scn = 5;
  start.num_sess = 1;
  const tOBX_HANDLE h = obx_sr_alloc_cb(&start);
  ASSERT_NE(h, 0);
  obx_cb.server[h - 1].p_cback = [](tOBX_HANDLE, tOBX_EVT, tOBX_EVT_PARAM, BT_HDR*) {};
  obx_cb.server[h - 1].psm = 0x1007;
  tOBX_L2C_EVT_MSG m = {};
  // The indication arrives on the block shared by all servers, because no session has been chosen
  // yet. The PSM in the event selects the server, and its session then takes over the channel id.
  m.p_lcb = &obx_cb.sr_l2cb;
  const BD_ADDR peer = {0, 0x1b, 0xdc, 1, 2, 3};
  std::memcpy(m.param.conn_ind.bd_addr, peer, 6);
  m.param.conn_ind.lcid = 0x42;
  m.param.conn_ind.psm = 0x1007;
  m.param.conn_ind.id = 1;
  m.l2c_evt = OBX_L2C_EVT_CONN_IND;
  obx_sr_proc_l2c_evt(&m);
  tOBX_SR_SESS_CB* scb = obx_sr_get_scb(h);
  EXPECT_EQ(scb->ll_cb.id, 0x42);
  EXPECT_EQ(scb->ll_cb.ch_state, OBX_CH_CFG);
  // No security record for the PSM: refused, so the channel can never open.
  EXPECT_EQ(scb->ll_cb.ch_flags & OBX_L2C_SECURITY_DONE, 0);
}

}  // namespace
}  // namespace obxtest

namespace obxtest {
namespace {

TEST_F(ObxTest, ChannelConfigurationTakesThePeersMtuAndOpensOnAllThreeSteps) {
  tOBX_CL_CB* cb = obx_cl_alloc_cb();
  tOBX_COMM_CB* lcb = &cb->ll_cb;
  lcb->id = 0x41;
  lcb->p_send_fn = obx_l2c_snd_msg;
  lcb->ch_state = OBX_CH_CFG;
  obx_map_lcid(0x41, lcb->handle);
  struct Case {
    bool present;
    // answered is what the callback writes back into cfg as the reply; used is what it stores as
    // tx_mtu.
    uint16_t mtu, answered, used;
  };
  // 8065 is the ceiling, tried from just above and exactly at it. A peer that names no MTU gets
  // L2CAP's default of 672, while the mtu field of the reply stays as it was.
  for (const Case c : {Case{true, 9000, 8065, 8065}, Case{true, 8066, 8065, 8065}, Case{true, 8065, 8065, 8065},
                       Case{true, 700, 700, 700}, Case{false, 0, 0, 672}}) {
    SCOPED_TRACE(c.mtu);
    tL2CAP_CFG_INFO cfg = {};
    cfg.mtu_present = c.present;
    cfg.mtu = c.mtu;
    // The peer also offers QoS and a flush timeout; both flags must come back cleared, so the
    // reply carries neither option.
    cfg.qos_present = TRUE;
    cfg.flush_to_present = TRUE;
    obx_l2c_config_ind_cback(0x41, &cfg);
    EXPECT_EQ(cfg.mtu, c.answered);
    EXPECT_EQ(lcb->tx_mtu, c.used);
    EXPECT_FALSE(cfg.qos_present);
    EXPECT_FALSE(cfg.flush_to_present);
    EXPECT_EQ(cfg.result, L2CAP_CFG_OK);
  }
  EXPECT_EQ(lcb->ch_flags, OBX_L2C_CFG_IND_DONE);
  tL2CAP_CFG_INFO ok = {};
  obx_l2c_config_cfm_cback(0x41, &ok);
  EXPECT_EQ(lcb->ch_flags, OBX_L2C_CFG_IND_DONE | OBX_L2C_CFG_CFM_DONE);
  EXPECT_EQ(lcb->ch_state, OBX_CH_CFG) << "security still to pass";
  // The last of the three steps. Only with the peer's configuration, the confirm of our own and
  // security all done may the state go to open.
  obx_l2c_sec_check_complete(nullptr, lcb, BTM_SUCCESS);
  EXPECT_EQ(lcb->ch_state, OBX_CH_OPEN);
  EXPECT_EQ(btu_remaining_time(&lcb->tle), 60u) << "the response timer runs";
  // A confirm outside configuration changes nothing.
  lcb->ch_flags = 0;
  // The channel is open by now. The flags were cleared just before, so a confirm wrongly accepted
  // would show up as a set bit.
  obx_l2c_config_cfm_cback(0x41, &ok);
  EXPECT_EQ(lcb->ch_flags, 0);
  // A channel id outside the map finds no transport.
  tL2CAP_CFG_INFO cfg = {};
  cfg.mtu_present = TRUE;
  cfg.mtu = 9000;
  // Nothing is mapped to this id, so the callback must leave cfg alone: 9000 is not even lowered
  // to the ceiling.
  obx_l2c_config_ind_cback(0x4B, &cfg);
  EXPECT_EQ(cfg.mtu, 9000);
  EXPECT_FALSE(obx_map_lcid(0x4B, lcb->handle));
  EXPECT_FALSE(obx_map_port(31, lcb->handle));
  obx_cl_free_cb(cb);
}

}  // namespace
}  // namespace obxtest
