// AVCTP and AVRCP on the real L2CAP and HCI edge: the test is the peer, with
// L2CAP signalling and AVCTP packets in ACL data, and reads what goes back as
// bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "avctp/avct_int.h"
#include "avctp/avrc_api.h"
#include "platform/log.h"
#include "tests/l2cap/l2c_test_env.h"

namespace avcttest {
namespace {

using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::ToHex;
using l2ctest::kHandle;

constexpr uint32_t kCompany = 0x001958;

std::vector<std::string> g_ev;    // control callback events
std::vector<std::string> g_msgs;  // AVRCP messages delivered

void CtrlCb(uint8_t h, uint8_t ev, uint16_t result, const BD_ADDR) { g_ev.push_back(Fmt("h%u ev%u r%u", h, ev, result)); }
void MsgCb(uint8_t h, uint8_t label, uint8_t opcode, tAVRC_MSG* m) {
  std::string s = Fmt("h%u l%u op%02x ct%u", h, label, opcode, m->hdr.ctype);
  if (opcode == AVRC_OP_PASS_THRU) {
    s += Fmt(" id%02x st%u len%u", m->pass.op_id, m->pass.state, m->pass.pass_len);
    // Appended, not " " + ...: GCC 12 at -O3 warns wrongly (-Wrestrict).
    if (m->pass.pass_len != 0) s.append(" ").append(ToHex(std::span<const uint8_t>(m->pass.p_pass_data, m->pass.pass_len)));
  } else if (opcode == AVRC_OP_VENDOR) {
    s += Fmt(" co%06x len%u", m->vendor.company_id, m->vendor.vendor_len);
    if (m->vendor.vendor_len != 0)
      s.append(" ").append(ToHex(std::span<const uint8_t>(m->vendor.p_vendor_data, m->vendor.vendor_len)));
  }
  g_msgs.push_back(s);
}

struct AclOut {
  uint16_t cid;
  Bytes payload;
};

class AvctTest : public l2ctest::L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    Link()->peer_ext_fea = L2CAP_EXTFEA_SUPPORTED_MASK;  // the browsing channel needs ERTM
    AVCT_Register(672, 672, 0);
    avct_cb.trace_level = 0;
    AVRC_Init();
    AVRC_SetTraceLevel(0);
    g_ev.clear();
    g_msgs.clear();
  }
  void TearDown() override {
    AVCT_Deregister();
    L2capTest::TearDown();
  }

  // A target connection waiting for a peer.
  uint8_t OpenTarget(uint8_t control = AVRC_CT_TARGET) {
    const tAVRC_CONN_CB cc = {CtrlCb, MsgCb, kCompany, AVCT_ACP, control};
    uint8_t h = 0xFF;
    EXPECT_EQ(AVRC_Open(&h, &cc, nullptr), AVRC_SUCCESS);
    return h;
  }

  std::vector<AclOut> Out() {
    std::vector<AclOut> out;
    for (;;) {
      int n = 0;
      for (const hvp::test::Packet& p : hvp::test::HciSink::Get().Drain()) {
        if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
        ++n;
        out.push_back({static_cast<uint16_t>(p.bytes[6] | (p.bytes[7] << 8)), Bytes(p.bytes.begin() + 8, p.bytes.end())});
      }
      if (n == 0) break;
      const uint8_t nc[] = {1, static_cast<uint8_t>(kHandle), 0, static_cast<uint8_t>(n), 0};
      l2c_link_process_num_completed_pkts(nc, sizeof nc);
    }
    return out;
  }
  // AVCTP packets sent to the peer on its channel pc, as hex.
  std::vector<std::string> Pkts(uint16_t pc) {
    std::vector<std::string> s;
    for (const AclOut& a : Out()) {
      if (a.cid == L2CAP_SIGNALLING_CID) sig_.push_back(ToHex(a.payload));
      if (a.cid == pc) s.push_back(ToHex(a.payload));
    }
    return s;
  }

  // The peer opens a channel to psm and both sides configure; mtu 0 sends no
  // MTU option. Returns our channel id, 0 when refused.
  uint16_t PeerConnects(uint16_t psm, uint16_t pc, uint16_t mtu, bool ertm = false) {
    sig_.clear();
    Sig(Fmt("02 07 04 00 %02x %02x %02x %02x", psm & 0xFF, psm >> 8, pc & 0xFF, pc >> 8));
    Pkts(pc);
    if (sig_.empty()) return 0;
    const Bytes rsp = Hex(sig_[0]);
    if (rsp[0] != 0x03 || rsp[8] != 0) return 0;
    const uint16_t lcid = static_cast<uint16_t>(rsp[4] | (rsp[5] << 8));
    std::string opts;
    if (mtu != 0) opts += Fmt(" 01 02 %02x %02x", mtu & 0xFF, mtu >> 8);
    if (ertm) opts += " 04 09 03 0a 14 d0 07 e0 2e e8 03";
    Sig(Fmt("04 08 %02x 00 %02x %02x 00 00", static_cast<unsigned>(4 + Hex(opts).size()), lcid & 0xFF, lcid >> 8) + opts);
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, lcid);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return 0;
    const std::string ro = ertm ? " 04 09 03 0a 14 d0 07 e0 2e e8 03" : "";
    Sig(Fmt("05 %02x %02x 00 %02x %02x 00 00 00 00", c->local_id, static_cast<unsigned>(6 + Hex(ro).size()), lcid & 0xFF,
            lcid >> 8) +
        ro);
    Pkts(pc);
    return lcid;
  }

  std::vector<std::string> sig_;
};

constexpr uint16_t kPc = 0x0050;  // the peer's control channel

// A peer's control channel binds the waiting target; the peer's MTU sets how
// messages are cut: single under MTU - 2, else start, continues, end, with
// the packet count in the start packet and the PID in single and start.
TEST_F(AvctTest, MessagesAreCutByThePeersMtu) {
  const uint8_t h = OpenTarget(AVRC_CT_TARGET | AVRC_CT_CONTROL);
  const uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 48);
  ASSERT_NE(lcid, 0);
  EXPECT_EQ(g_ev, std::vector<std::string>{Fmt("h%u ev0 r0", h)});  // connect indication maps to opened
  const struct {
    uint16_t len;
    std::vector<size_t> sizes;  // packet sizes on the wire
    std::vector<uint8_t> hdrs;  // byte 0 of each
  } rows[] = {
      {45, {48}, {0x52}},
      {46, {48, 3}, {0x56, 0x5E}},
      {100, {48, 48, 10}, {0x56, 0x5A, 0x5E}},
      {0, {3}, {0x52}},
  };
  for (const auto& row : rows) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_1));
    p->offset = AVRC_MSG_OFFSET;
    p->len = row.len;
    p->layer_specific = AVCT_DATA_CTRL;
    for (uint16_t i = 0; i < row.len; ++i) bt_hdr_data(p)[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(AVCT_MsgReq(h, 5, AVCT_RSP, p), AVCT_SUCCESS);
    const std::vector<std::string> pk = Pkts(kPc);
    ASSERT_EQ(pk.size(), row.sizes.size()) << row.len;
    Bytes joined;
    for (size_t i = 0; i < pk.size(); ++i) {
      const Bytes b = Hex(pk[i]);
      EXPECT_EQ(b.size(), row.sizes[i]) << row.len << " packet " << i;
      EXPECT_EQ(b[0], row.hdrs[i]) << row.len << " packet " << i;
      size_t from = 1;
      if (pk.size() == 1) {
        EXPECT_EQ(ToHex(std::span<const uint8_t>(b).subspan(1, 2)), "11 0e");
        from = 3;
      } else if (i == 0) {
        EXPECT_EQ(b[1], pk.size()) << "packet count";
        EXPECT_EQ(ToHex(std::span<const uint8_t>(b).subspan(2, 2)), "11 0e");
        from = 4;
      }
      joined.insert(joined.end(), b.begin() + static_cast<long>(from), b.end());
    }
    ASSERT_EQ(joined.size(), row.len);
    for (uint16_t i = 0; i < row.len; ++i) ASSERT_EQ(joined[i], i & 0xFF) << row.len;
  }
}

// A peer MTU below L2CAP's least is taken as 48, so the cutting arithmetic
// never runs out of room for the headers.
TEST_F(AvctTest, PeerMtuBelowTheLeastIsClampedTo48) {
  const uint8_t h = OpenTarget();
  const uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 672);
  ASSERT_NE(lcid, 0);
  for (const uint16_t mtu : {0, 1, 20, 47}) {
    tL2CAP_CFG_INFO cfg{};
    cfg.mtu_present = TRUE;
    cfg.mtu = mtu;
    avct_l2c_appl.pL2CA_ConfigInd_Cb(lcid, &cfg);
    EXPECT_EQ(AVCT_GetPeerMtu(h), 48) << mtu;
  }
  Pkts(kPc);
  // A message of the peer's nominal MTU still goes out cut at 48.
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_1));
  p->offset = AVRC_MSG_OFFSET;
  p->len = 60;
  p->layer_specific = AVCT_DATA_CTRL;
  std::memset(bt_hdr_data(p), 1, 60);
  ASSERT_EQ(AVCT_MsgReq(h, 1, AVCT_RSP, p), AVCT_SUCCESS);
  const std::vector<std::string> pk = Pkts(kPc);
  ASSERT_EQ(pk.size(), 2u);
  EXPECT_EQ(Hex(pk[0]).size(), 48u);
  EXPECT_EQ(Hex(pk[1]).size(), 17u);
}

// Fragments from the peer are joined into one message; broken sequences are
// dropped and the next good message still arrives.
TEST_F(AvctTest, ReassemblyJoinsGoodSequencesAndDropsBrokenOnes) {
  OpenTarget();
  const uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 672);
  ASSERT_NE(lcid, 0);
  // Vendor-dependent command 00 48 00 | 00 19 58 | 8 data bytes, cut in three.
  const std::string start = "34 03 11 0e 00 48 00 00 19";
  const std::string cont = "38 58 01 02 03";
  const std::string end = "3c 04 05 06 07 08";
  const std::string want = "h0 l3 op00 ct0 co001958 len8 01 02 03 04 05 06 07 08";
  const struct {
    const char* what;
    std::vector<std::string> pkts;
    std::vector<std::string> msgs;
  } rows[] = {
      {"start continue end", {start, cont, end}, {want}},
      {"end without start", {end}, {}},
      {"continue without start", {cont}, {}},
      {"start again replaces the first", {start, cont, start, cont, end}, {want}},
      {"single during reassembly", {start, "30 11 0e 00 48 7c 44 00", end}, {"h0 l3 op7c ct0 id44 st0 len0"}},
      {"start too short", {"34 03 11"}, {}},
      {"lying packet count", {"34 ff 11 0e 00 48 00 00 19", cont, end}, {want}},
  };
  for (const auto& row : rows) {
    g_msgs.clear();
    for (const std::string& pk : row.pkts) Rx(lcid, pk);
    EXPECT_EQ(g_msgs, row.msgs) << row.what;
  }
  // A start followed by more than its buffer holds: dropped, not overrun.
  g_msgs.clear();
  Rx(lcid, start);
  for (int i = 0; i < 40; ++i) Rx(lcid, "38 " + ToHex(Bytes(200, 0xAB)));
  Rx(lcid, end);
  EXPECT_TRUE(g_msgs.empty());
  Rx(lcid, start);
  Rx(lcid, cont);
  Rx(lcid, end);
  EXPECT_EQ(g_msgs, std::vector<std::string>{want});
}

// The joining's fit check: an end packet that fills the message's buffer
// exactly is joined; one byte more and the message is dropped, never
// delivered longer than its buffer.
TEST_F(AvctTest, JoinedMessageFitsItsBufferOrIsDropped) {
  OpenTarget();
  const uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 672);
  ASSERT_NE(lcid, 0);
  const struct {
    const char* what;
    uint32_t over;
    bool delivered;
  } rows[] = {{"the end fills the buffer", 0, true}, {"the end is one byte over", 1, false}};
  for (const auto& row : rows) {
    g_msgs.clear();
    Rx(lcid, "34 03 11 0e 00 48 00 00 19 58");  // a vendor-dependent command's start
    BT_HDR* m = avct_cb.lcb[0].p_rx_msg;
    ASSERT_NE(m, nullptr) << row.what;
    uint32_t room = GKI_get_buf_size(m) - BT_HDR_SIZE - m->offset - m->len;
    const uint32_t full = m->len + room;  // AVCTP header, AV/C header and data
    for (; room > 600; room -= 600) Rx(lcid, "38 " + ToHex(Bytes(600, 0xAB)));
    Rx(lcid, "3c " + ToHex(Bytes(room + row.over, 0xCD)));
    if (row.delivered) {
      ASSERT_EQ(g_msgs.size(), 1u) << row.what;
      EXPECT_EQ(g_msgs[0].rfind(Fmt("h0 l3 op00 ct0 co001958 len%u ab", full - 3 - 6), 0), 0u) << g_msgs[0].substr(0, 60);
    } else {
      EXPECT_TRUE(g_msgs.empty()) << row.what;
    }
    EXPECT_EQ(avct_cb.lcb[0].p_rx_msg, nullptr) << row.what;
  }
}

// A command for a profile nobody serves is answered with IPID and the PID
// echoed; a response, or a command with IPID, is dropped silently.
TEST_F(AvctTest, UnknownPidCommandsAreAnsweredWithIpid) {
  OpenTarget();
  const uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 672);
  ASSERT_NE(lcid, 0);
  const struct {
    const char* in;
    std::vector<std::string> out;
  } rows[] = {
      {"70 12 34 01 02", {"73 12 34"}},
      {"72 12 34 01 02", {}},
      {"71 11 0e 01 48 30 ff", {}},
      {"a0 11 0f", {"a3 11 0f"}},
  };
  for (const auto& row : rows) {
    Rx(lcid, row.in);
    EXPECT_EQ(Pkts(kPc), row.out) << row.in;
  }
  EXPECT_TRUE(g_msgs.empty());
}

// AV/C frames a target gets: unit and subunit info answered automatically,
// pass-through and vendor-dependent delivered, short or unknown commands
// rejected.
TEST_F(AvctTest, TargetAnswersAndDeliversAvcFrames) {
  OpenTarget();
  const uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 672);
  ASSERT_NE(lcid, 0);
  const struct {
    const char* what;
    const char* in;  // AVCTP packet from the peer
    std::vector<std::string> out;
    std::vector<std::string> msgs;
  } rows[] = {
      {"unit info", "10 11 0e 01 ff 30 ff ff ff ff ff", {"12 11 0e 0c ff 30 07 48 00 19 58"}, {}},
      {"unit info, short", "20 11 0e 01 ff 30", {"22 11 0e 0c ff 30 07 48 00 19 58"}, {}},
      {"subunit info keeps the page", "30 11 0e 01 ff 31 27 ff ff ff ff", {"32 11 0e 0c ff 31 27 48 ff ff ff"}, {}},
      {"subunit info without page byte", "40 11 0e 01 ff 31", {"42 11 0e 0a ff 31"}, {}},
      {"play pressed", "50 11 0e 00 48 7c 44 00", {}, {"h0 l5 op7c ct0 id44 st0 len0"}},
      {"pause released", "60 11 0e 00 48 7c c6 00", {}, {"h0 l6 op7c ct0 id46 st1 len0"}},
      {"length byte lies", "70 11 0e 00 48 7c 7e 0a 01 02 03", {}, {"h0 l7 op7c ct0 id7e st0 len3 01 02 03"}},
      {"4-byte pass-through rejected", "80 11 0e 00 48 7c 44", {"82 11 0e 0a 48 7c 44"}, {}},
      {"unknown opcode rejected", "90 11 0e 00 48 55 01", {"92 11 0e 0a 48 55 01"}, {}},
      {"short vendor rejected", "a0 11 0e 01 48 00 00 19", {"a2 11 0e 0a 48 00 00 19"}, {}},
      {"vendor", "b0 11 0e 01 48 00 00 19 58 aa", {}, {"h0 l11 op00 ct1 co001958 len1 aa"}},
      {"header too short", "c0 11 0e 01 48", {}, {}},
      {"response on a target-only connection dropped", "d2 11 0e 09 48 7c 44 00", {}, {}},
  };
  for (const auto& row : rows) {
    g_msgs.clear();
    Rx(lcid, row.in);
    EXPECT_EQ(Pkts(kPc), row.out) << row.what;
    EXPECT_EQ(g_msgs, row.msgs) << row.what;
  }
}

// A controller-only connection drops commands; its short responses are
// dropped, not rejected.
TEST_F(AvctTest, ControllerOnlyConnectionDropsCommands) {
  OpenTarget(AVRC_CT_CONTROL);
  const uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 672);
  ASSERT_NE(lcid, 0);
  const struct {
    const char* in;
    std::vector<std::string> msgs;
  } rows[] = {
      {"10 11 0e 01 ff 30 ff ff ff ff ff", {}},
      {"22 11 0e 09 48 7c 44", {}},
      {"32 11 0e 09 48 7c 44 00", {"h0 l3 op7c ct9 id44 st0 len0"}},
  };
  for (const auto& row : rows) {
    g_msgs.clear();
    Rx(lcid, row.in);
    EXPECT_TRUE(Pkts(kPc).empty()) << row.in;
    EXPECT_EQ(g_msgs, row.msgs) << row.in;
  }
}

// Vendor data longer than the frame buffer is refused with 1, never copied
// past it; the longest that fits goes out whole.
TEST_F(AvctTest, VendorDataLongerThanItsBufferIsRefused) {
  const uint8_t h = OpenTarget(AVRC_CT_TARGET | AVRC_CT_CONTROL);
  ASSERT_NE(PeerConnects(AVCT_PSM, kPc, 672), 0);
  std::vector<uint8_t> data(400, 0x77);
  const struct {
    uint16_t len;
    uint16_t result;
    size_t wire;
  } rows[] = {{259, AVRC_SUCCESS, 3 + 6 + 259}, {260, AVRC_NO_RESOURCES, 0}, {400, AVRC_NO_RESOURCES, 0}};
  for (const auto& row : rows) {
    tAVRC_MSG_VENDOR v{};
    v.hdr.ctype = AVRC_RSP_ACCEPT;
    v.hdr.subunit_type = AVRC_SUB_PANEL;
    v.company_id = kCompany;
    v.p_vendor_data = data.data();
    v.vendor_len = row.len;
    EXPECT_EQ(AVRC_VendorRsp(h, 1, &v), row.result) << row.len;
    const std::vector<std::string> pk = Pkts(kPc);
    if (row.wire == 0) {
      EXPECT_TRUE(pk.empty()) << row.len;
    } else {
      ASSERT_EQ(pk.size(), 1u);
      EXPECT_EQ(Hex(pk[0]).size(), row.wire);
      EXPECT_EQ(pk[0].substr(0, 26), "12 11 0e 09 48 00 00 19 58");
    }
  }
}

// Both PSMs the registration took are given back.
TEST_F(AvctTest, DeregisterGivesBackBothPsms) {
  EXPECT_NE(l2cu_find_rcb_by_psm(AVCT_PSM), nullptr);
  EXPECT_NE(l2cu_find_rcb_by_psm(AVCT_BR_PSM), nullptr);
  AVCT_Deregister();
  EXPECT_EQ(l2cu_find_rcb_by_psm(AVCT_PSM), nullptr);
  EXPECT_EQ(l2cu_find_rcb_by_psm(AVCT_BR_PSM), nullptr);
  AVCT_Register(672, 672, 0);
  avct_cb.trace_level = 0;
}

// The browsing channel opens beside the control channel on its own PSM with
// an MTU of at least 335; a smaller MTU is answered with 335; without a
// control channel the peer is refused.
TEST_F(AvctTest, BrowsingChannelOpensBesideTheControlChannel) {
  const uint8_t h = OpenTarget();
  // No control channel yet: refused with no resources.
  sig_.clear();
  Sig("02 07 04 00 1b 00 60 00");
  Pkts(0x60);
  ASSERT_FALSE(sig_.empty());
  EXPECT_EQ(Hex(sig_[0])[8], 4) << sig_[0];
  ASSERT_NE(PeerConnects(AVCT_PSM, kPc, 672), 0);
  g_ev.clear();
  const uint16_t bl = PeerConnects(AVCT_BR_PSM, 0x61, 335, true);
  ASSERT_NE(bl, 0);
  EXPECT_EQ(AVCT_GetBrowseMtu(h), 335);
  EXPECT_EQ(g_ev, std::vector<std::string>{Fmt("h%u ev4 r0", h)});
  bool our_cfg_mtu = false;
  for (const std::string& s : sig_)
    if (s.rfind("04 ", 0) == 0 && s.find("01 02 a0 02") != std::string::npos) our_cfg_mtu = true;
  EXPECT_TRUE(our_cfg_mtu) << "our configuration asks for the registered browsing MTU";
}

TEST_F(AvctTest, BrowsingMtuBelow335IsRefusedWith335) {
  OpenTarget();
  ASSERT_NE(PeerConnects(AVCT_PSM, kPc, 672), 0);
  sig_.clear();
  Sig("02 07 04 00 1b 00 62 00");
  Pkts(0x62);
  ASSERT_GE(sig_.size(), 1u);
  const Bytes rsp = Hex(sig_[0]);
  const uint16_t lcid = static_cast<uint16_t>(rsp[4] | (rsp[5] << 8));
  sig_.clear();
  Sig(Fmt("04 08 13 00 %02x %02x 00 00 01 02 00 01 04 09 03 0a 14 d0 07 e0 2e e8 03", lcid & 0xFF, lcid >> 8));
  Pkts(0x62);
  ASSERT_FALSE(sig_.empty());
  // Configuration response: unacceptable parameters, MTU 335.
  EXPECT_NE(sig_[0].find("01 00 01 02 4f 01"), std::string::npos) << sig_[0];
}

// While L2CAP is congested a message is queued whole or dropped whole, and
// the queue is bounded, so a peer that stops reading holds little; the
// drops' error line is rate-limited, however many answers it costs.
TEST_F(AvctTest, CongestedLinkQueuesWholeMessagesUpToItsBound) {
  const uint8_t h = OpenTarget();
  ASSERT_NE(PeerConnects(AVCT_PSM, kPc, 48), 0);
  tAVCT_LCB* p_lcb = &avct_cb.lcb[0];
  tAVCT_LCB_EVT d;
  d.cong = TRUE;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CONG_EVT, &d);
  const std::string log = ::testing::TempDir() + "/hvpd-avct-cong-" + std::to_string(getpid()) + ".log";
  std::remove(log.c_str());
  setenv("HVPD_LOG_FILE", log.c_str(), 1);
  hvp_log_reopen();
  avct_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  int sent = 0;
  for (int i = 0; i < 400; ++i) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_1));
    p->offset = AVRC_MSG_OFFSET;
    p->len = i % 2 == 0 ? 100 : 10;  // three packets at MTU 48, or one
    p->layer_specific = AVCT_DATA_CTRL;
    std::memset(bt_hdr_data(p), i, p->len);
    AVCT_MsgReq(h, static_cast<uint8_t>(i & 0x0F), AVCT_RSP, p);
  }
  avct_cb.trace_level = 0;
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  int lines = 0;
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);) lines += l.find("cannot alloc") != std::string::npos ? 1 : 0;
  std::remove(log.c_str());
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 20) << "hundreds of drops, a few lines";
  EXPECT_LE(p_lcb->tx_q.count, AVCT_MAX_TXQ);
  EXPECT_TRUE(Pkts(kPc).empty());
  d.cong = FALSE;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CONG_EVT, &d);
  // Whole messages only: a start is followed by its continue and end.
  const std::vector<std::string> pk = Pkts(kPc);
  for (size_t i = 0; i < pk.size(); ++sent) {
    const int type = Hex(pk[i])[0] & 0x0C;
    ASSERT_TRUE(type == 0x00 || type == 0x04) << i;
    if (type == 0x04) {
      ASSERT_LT(i + 2, pk.size());
      EXPECT_EQ(Hex(pk[i + 1])[0] & 0x0C, 0x08);
      EXPECT_EQ(Hex(pk[i + 2])[0] & 0x0C, 0x0C);
      i += 2;
    }
    ++i;
  }
  EXPECT_GT(sent, 0);
}

// Removing the only connection of an open channel disconnects it and
// confirms; after the peer's channel closes, the acceptor waits again and
// is bound to the next channel.
TEST_F(AvctTest, AcceptorOutlivesTheChannelAndBindsAgain) {
  const uint8_t h = OpenTarget();
  uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 672);
  ASSERT_NE(lcid, 0);
  g_ev.clear();
  // The peer disconnects.
  Sig(Fmt("06 09 04 00 %02x %02x 50 00", lcid & 0xFF, lcid >> 8));
  Pkts(kPc);
  EXPECT_EQ(g_ev, std::vector<std::string>{Fmt("h%u ev1 r0", h)});
  g_ev.clear();
  lcid = PeerConnects(AVCT_PSM, 0x0051, 672);
  ASSERT_NE(lcid, 0);
  EXPECT_EQ(g_ev, std::vector<std::string>{Fmt("h%u ev0 r0", h)});
  g_ev.clear();
  EXPECT_EQ(AVRC_Close(h), AVCT_SUCCESS);
  Pkts(0x0051);
  bool disc = false;
  for (const std::string& s : sig_) disc = disc || s.rfind("06 ", 0) == 0;
  EXPECT_TRUE(disc) << "L2CAP disconnect request sent";
}

}  // namespace
}  // namespace avcttest

namespace avcttest {
namespace {

// A peer that floods commands and never lets our packets complete: what we
// hold for it stays bounded, every pool keeps free buffers, and once the
// controller takes packets again the next command is still answered.
TEST_F(AvctTest, FloodingPeerThatStopsReadingHoldsBoundedBuffers) {
  OpenTarget();
  const uint16_t lcid = PeerConnects(AVCT_PSM, kPc, 672);
  ASSERT_NE(lcid, 0);
  uint16_t mid = 0;
  for (int i = 0; i < 600; ++i) {
    if (i == 300) mid = GKI_poolfreecount(GKI_POOL_ID_3);
    Rx(lcid, Fmt("%x0 11 0e 01 ff 30 ff ff ff ff ff", i & 0x0F));
    Rx(lcid, Fmt("%x0 12 34 01", i & 0x0F));  // unknown PID: answered from the bounded share
    ASSERT_GT(GKI_poolfreecount(GKI_POOL_ID_3), 0) << i;
    ASSERT_GT(GKI_poolfreecount(GKI_POOL_ID_1), 0) << i;
  }
  EXPECT_LE(avct_cb.lcb[0].tx_q.count, AVCT_MAX_TXQ);
  // What is held stops growing: the second half of the flood takes nothing more.
  EXPECT_GE(GKI_poolfreecount(GKI_POOL_ID_3), mid);
  Pkts(kPc);
  Pkts(kPc);
  Rx(lcid, "50 11 0e 01 ff 30 ff ff ff ff ff");
  std::vector<std::string> pk = Pkts(kPc);
  ASSERT_FALSE(pk.empty());
  EXPECT_EQ(pk.back(), "52 11 0e 0c ff 30 07 48 00 19 58");
}

}  // namespace
}  // namespace avcttest

namespace avcttest {
namespace {

// A cut message goes out whole or not at all: with buffers for only part of
// its packets, nothing of it reaches the peer; with buffers again, all of it.
TEST_F(AvctTest, CutMessageIsSentWholeOrNotAtAll) {
  const uint8_t h = OpenTarget();
  ASSERT_NE(PeerConnects(AVCT_PSM, kPc, 48), 0);
  auto msg = [] {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_1));
    p->offset = AVRC_MSG_OFFSET;
    p->len = 100;  // start, continue, end at MTU 48
    p->layer_specific = AVCT_DATA_CTRL;
    std::memset(bt_hdr_data(p), 0x33, 100);
    return p;
  };
  BT_HDR* first = msg();
  BT_HDR* second = msg();
  std::vector<void*> held;
  while (void* p = GKI_getbuf(64)) held.push_back(p);
  ASSERT_FALSE(held.empty());
  GKI_freebuf(held.back());  // room for the start packet only
  held.pop_back();
  EXPECT_EQ(AVCT_MsgReq(h, 1, AVCT_RSP, first), AVCT_SUCCESS);
  for (void* p : held) GKI_freebuf(p);
  EXPECT_TRUE(Pkts(kPc).empty()) << "no part of the message went out";
  EXPECT_EQ(AVCT_MsgReq(h, 2, AVCT_RSP, second), AVCT_SUCCESS);
  const std::vector<std::string> pk = Pkts(kPc);
  ASSERT_EQ(pk.size(), 3u);
  EXPECT_EQ(pk[0].substr(0, 5), "26 03");
}

}  // namespace
}  // namespace avcttest
