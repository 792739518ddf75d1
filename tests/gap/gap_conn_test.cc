// GAP channels on the real AMP channel API, L2CAP and HCI edge: the test is
// the peer, with L2CAP signalling and data in ACL packets, and reads what the
// stack sends back as bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "amp/amp_api.h"
#include "gap/gap_api.h"
#include "gap/gap_int.h"
#include "tests/l2cap/l2c_test_env.h"
#include "runtime/gki/scrutil.h"
#include "tests/support/fcs16.h"

namespace gaptest {
namespace {

using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::ToHex;
using l2ctest::kHandle;
using l2ctest::kPeer;

constexpr uint16_t kPsm = 0x1001;
constexpr uint8_t kSvc = 70;

std::vector<std::string> g_cb;
bool g_read_on_close = false;
void Cb(uint16_t h, uint16_t ev) {
  g_cb.push_back(Fmt("h%u %04x", h, ev));
  if (ev == GAP_EVT_CONN_CLOSED && g_read_on_close) {
    uint8_t buf[16];
    uint16_t n = 0;
    const tGAP_STATUS st = GAP_ConnReadData(h, buf, sizeof buf, &n);
    g_cb.push_back(Fmt("read on close %04x %u", st, n));
  }
}

tL2CAP_CFG_INFO MtuCfg(uint16_t mtu) {
  tL2CAP_CFG_INFO c{};
  c.mtu_present = TRUE;
  c.mtu = mtu;
  return c;
}

tL2CAP_CFG_INFO ErtmCfg() {
  tL2CAP_CFG_INFO c = MtuCfg(1000);
  c.fcr_present = TRUE;
  c.fcr = {L2CAP_FCR_ERTM_MODE, 10, 20, 2000, 12000, 1000};
  return c;
}

struct AclOut {
  uint16_t cid;
  Bytes payload;  // the L2CAP payload
};

class GapConnTest : public l2ctest::L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    lcb_ = Link();
    amp_init();
    GAP_Init();
    gap_cb.trace_level = 0;
    g_cb.clear();
    next_peer_cid_ = 0x0050;
  }
  void TearDown() override {
    for (uint16_t h = 0; h < GAP_MAX_CONNECTIONS; ++h) GAP_ConnClose(h);
    L2capTest::TearDown();
  }

  uint16_t Server(const tL2CAP_CFG_INFO& cfg, uint16_t sec = BTM_SEC_NONE, uint8_t modes = 0) {
    return GAP_ConnOpen("gap test", kSvc, TRUE, nullptr, kPsm, &cfg, sec, modes, Cb);
  }

  // Every ACL packet since the last call, whole frames, the controller
  // taking each at once.
  std::vector<AclOut> Out() {
    std::vector<AclOut> out;
    for (;;) {
      std::vector<hvp::test::Packet> pk = hvp::test::HciSink::Get().Drain();
      int n = 0;
      for (const hvp::test::Packet& p : pk) {
        if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) {
          cmds_.push_back(ToHex(p.bytes));
          continue;
        }
        ++n;
        out.push_back({static_cast<uint16_t>(p.bytes[6] | (p.bytes[7] << 8)), Bytes(p.bytes.begin() + 8, p.bytes.end())});
      }
      if (n == 0) break;
      const uint8_t nc[] = {1, static_cast<uint8_t>(kHandle), 0, static_cast<uint8_t>(n), 0};
      l2c_link_process_num_completed_pkts(nc, sizeof nc);
    }
    return out;
  }
  std::vector<std::string> SigOut() {
    std::vector<std::string> s;
    for (const AclOut& a : Out())
      if (a.cid == L2CAP_SIGNALLING_CID) s.push_back(ToHex(a.payload));
    return s;
  }

  // The peer connects to kPsm and both configure: the peer's MTU option
  // (0: none) and, for an enhanced channel, its FCR option. Returns our CID.
  uint16_t PeerConnects(uint16_t peer_mtu, bool ertm = false, bool confirm = true) {
    const uint16_t pc = next_peer_cid_++;
    peer_cid_ = pc;
    Sig(Fmt("02 07 04 00 %02x %02x %02x %02x", kPsm & 0xFF, kPsm >> 8, pc & 0xFF, pc >> 8));
    const std::vector<std::string> s = SigOut();
    EXPECT_GE(s.size(), 2u);
    if (s.size() < 2) return 0;
    for (const std::string& x : s) sig_log_.push_back(x);
    const Bytes rsp = Hex(s[0]);
    EXPECT_EQ(rsp[0], 0x03);
    const uint16_t lcid = static_cast<uint16_t>(rsp[4] | (rsp[5] << 8));
    EXPECT_EQ(rsp[8], 0x00) << "connection accepted: " << s[0];
    std::string opts;
    if (peer_mtu != 0) opts += Fmt(" 01 02 %02x %02x", peer_mtu & 0xFF, peer_mtu >> 8);
    if (ertm) opts += " 04 09 03 0a 14 d0 07 e0 2e e8 03";
    const size_t len = 4 + Hex(opts).size();
    Sig(Fmt("04 08 %02x 00 %02x %02x 00 00", static_cast<unsigned>(len), lcid & 0xFF, lcid >> 8) + opts);
    if (confirm) ConfirmOurs(lcid, ertm);
    return lcid;
  }
  void ConfirmOurs(uint16_t lcid, bool ertm) {
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, lcid);
    ASSERT_NE(c, nullptr);
    const std::string opts = ertm ? " 04 09 03 0a 14 d0 07 e0 2e e8 03" : "";
    const size_t len = 6 + Hex(opts).size();
    Sig(Fmt("05 %02x %02x 00 %02x %02x 00 00 00 00", c->local_id, static_cast<unsigned>(len), lcid & 0xFF, lcid >> 8) +
        opts);
    SigOut();
  }
  // A basic frame from the peer on our channel.
  void Data(uint16_t lcid, const Bytes& payload) { Rx(lcid, ToHex(payload)); }
  // An I-frame from the peer (FCS added).
  void IFrame(uint16_t lcid, int tx, int req, const Bytes& payload) {
    const uint16_t ctrl = static_cast<uint16_t>((tx << 1) | (req << 8));
    const uint16_t len = static_cast<uint16_t>(2 + payload.size() + 2);
    Bytes l2 = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(lcid),
                static_cast<uint8_t>(lcid >> 8), static_cast<uint8_t>(ctrl), static_cast<uint8_t>(ctrl >> 8)};
    l2.insert(l2.end(), payload.begin(), payload.end());
    const uint16_t c = hvp::test::Crc16(l2.data(), l2.size());
    l2.push_back(static_cast<uint8_t>(c));
    l2.push_back(static_cast<uint8_t>(c >> 8));
    l2c_rcv_acl_data(AclBuf(kHandle, lcid, Bytes(l2.begin() + 4, l2.end())));
  }
  static bool Registered(uint16_t psm) { return l2cu_find_rcb_by_psm(psm) != nullptr; }
  static bool SecRecord(uint8_t id) {
    for (const tBTM_SEC_SERV_REC& r : btm_cb.sec_serv_rec)
      if ((r.security_flags & BTM_SEC_IN_USE) && r.service_id == id) return true;
    return false;
  }

  tL2C_LCB* lcb_ = nullptr;
  std::vector<std::string> sig_log_;
  uint16_t next_peer_cid_ = 0x0050;
  uint16_t peer_cid_ = 0;
  std::vector<std::string> cmds_;
};

// Open needs the peer's configuration answered, ours accepted and security
// passed, in either order; the peer's MTU sets what we may send.
TEST_F(GapConnTest, ServerOpensOnceBothConfigurationsAreDoneAndTakesThePeersMtu) {
  const struct {
    const char* what;
    uint16_t peer_mtu;
    uint16_t expect;
  } rows[] = {
      {"the peer's MTU", 1000, 1000},
      {"larger than a basic channel carries", 3000, L2CAP_MTU_SIZE},
      // A peer that names no MTU has L2CAP's default one; larger SDUs would
      // be refused by L2CAP and lost.
      {"no MTU option", 0, L2CAP_DEFAULT_MTU},
  };
  for (const auto& r : rows) {
    g_cb.clear();
    const uint16_t h = Server(MtuCfg(1200));
    ASSERT_EQ(h, 0u) << r.what;
    EXPECT_EQ(GAP_ConnGetRemoteAddr(h), nullptr) << "listening: no peer yet";
    const uint16_t lcid = PeerConnects(r.peer_mtu, false, false);
    EXPECT_TRUE(g_cb.empty()) << "our configuration is not accepted yet: " << r.what;
    ConfirmOurs(lcid, false);
    EXPECT_EQ(g_cb, std::vector<std::string>{"h0 0100"}) << r.what;
    EXPECT_EQ(GAP_ConnGetRemMtuSize(h), r.expect) << r.what;
    EXPECT_EQ(GAP_ConnGetL2CAPCid(h), lcid);
    ASSERT_NE(GAP_ConnGetRemoteAddr(h), nullptr);
    EXPECT_EQ(bdcmp(GAP_ConnGetRemoteAddr(h), kPeer), 0);
    EXPECT_EQ(GAP_ConnClose(h), GAP_ST_SUCCESS);
    const std::vector<std::string> s = SigOut();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].substr(0, 2), "06") << "disconnect request";
    EXPECT_EQ(g_cb.size(), 1u) << "a local close reports nothing";
  }
}

TEST_F(GapConnTest, OurConfigurationCarriesTheCallersMtu) {
  Server(MtuCfg(1200));
  Sig("02 07 04 00 01 10 50 00");
  const std::vector<std::string> s = SigOut();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "03 07 08 00 40 00 50 00 00 00 00 00");
  EXPECT_NE(s[1].find("01 02 b0 04"), std::string::npos) << s[1];
}

// 5000 bytes at a peer MTU of 1000: five SDUs of 1000; when L2CAP reports
// congestion the rest waits in GAP's queue until it clears.
TEST_F(GapConnTest, WritesAreCutByThePeersMtuAndWaitOutCongestion) {
  const uint16_t h = Server(MtuCfg(1200));
  const uint16_t lcid = PeerConnects(1000);
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint16_t written = 0;
  ASSERT_EQ(GAP_ConnWriteData(h, data.data(), 5000, &written), GAP_ST_SUCCESS);
  EXPECT_EQ(written, 5000);
  Bytes got;
  int sdus = 0;
  for (const AclOut& a : Out()) {
    if (a.cid != peer_cid_) continue;
    ++sdus;
    EXPECT_EQ(a.payload.size(), 1000u);
    got.insert(got.end(), a.payload.begin(), a.payload.end());
  }
  EXPECT_EQ(sdus, 5);
  EXPECT_EQ(got, data);

  // Congested after the second: the other three stay with GAP.
  tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, lcid);
  ASSERT_NE(c, nullptr);
  l2c_link_processs_num_bufs(0);  // the controller takes nothing now
  c->buff_quota = 1;
  g_cb.clear();
  ASSERT_EQ(GAP_ConnWriteData(h, data.data(), 5000, &written), GAP_ST_SUCCESS);
  EXPECT_EQ(written, 5000);
  EXPECT_EQ(g_cb, std::vector<std::string>{"h0 0103"});
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].tx_queue.count, 3u);
  // Writes while congested only queue, up to a bound.
  ASSERT_EQ(GAP_ConnWriteData(h, data.data(), 100, &written), GAP_ST_SUCCESS);
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].tx_queue.count, 4u);
  Bytes big(30000, 0x33);
  EXPECT_EQ(GAP_ConnWriteData(h, big.data(), 30000, &written), GAP_ST_NO_BUFFER);
  EXPECT_EQ(written, (GAP_TX_MAX_BUFS - 4) * 1000);
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].tx_queue.count, GAP_TX_MAX_BUFS);
  // Those are not wanted below: the bound's buffers go back.
  for (int i = 0; i < GAP_TX_MAX_BUFS - 4; ++i) GKI_freebuf(GKI_remove_from_queue(&gap_cb.conn.ccb_pool[h].tx_queue,
                                                                                   gap_cb.conn.ccb_pool[h].tx_queue.p_last));
  // The controller takes data again: everything goes, in order.
  l2c_link_processs_num_bufs(8);
  got.clear();
  for (int round = 0; round < 20 && got.size() < 5100; ++round) {
    l2c_link_check_send_pkts(lcb_, nullptr, nullptr);
    for (const AclOut& a : Out())
      if (a.cid == peer_cid_) got.insert(got.end(), a.payload.begin(), a.payload.end());
  }
  ASSERT_EQ(got.size(), 5100u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  EXPECT_EQ(g_cb.back(), "h0 0104");
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].tx_queue.count, 0u);
}

// A channel closed with writes still queued (congested) frees them.
TEST_F(GapConnTest, CloseFreesWhatWaitsToBeSent) {
  const uint16_t h = Server(MtuCfg(1200));
  const uint16_t lcid = PeerConnects(1000);
  tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, lcid);
  ASSERT_NE(c, nullptr);
  const uint16_t before = GKI_poolfreecount(GKI_POOL_ID_3);
  l2c_link_processs_num_bufs(0);
  c->buff_quota = 1;
  Bytes data(8000, 0x11);
  uint16_t written = 0;
  ASSERT_EQ(GAP_ConnWriteData(h, data.data(), 8000, &written), GAP_ST_SUCCESS);
  EXPECT_GT(gap_cb.conn.ccb_pool[h].tx_queue.count, 0u);
  EXPECT_LT(GKI_poolfreecount(GKI_POOL_ID_3), before);
  ASSERT_EQ(GAP_ConnClose(h), GAP_ST_SUCCESS);
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].tx_queue.count, 0u);
  l2c_link_processs_num_bufs(8);
  // The peer answers the disconnect: L2CAP lets go of what it held too.
  std::string disc;
  for (int i = 0; i < 5 && disc.empty(); ++i) {
    l2c_link_check_send_pkts(lcb_, nullptr, nullptr);
    for (const std::string& x : SigOut())
      if (x.substr(0, 2) == "06") disc = x;
  }
  ASSERT_FALSE(disc.empty()) << "a disconnect request";
  const Bytes d = Hex(disc);
  Sig(Fmt("07 %02x 04 00 %02x %02x %02x %02x", d[1], d[4], d[5], d[6], d[7]));
  Out();
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), before) << "nothing of the channel's is left";
}

TEST_F(GapConnTest, ReadsTrimPartlyReadBuffersAndCountBytes) {
  const uint16_t h = Server(MtuCfg(1200));
  const uint16_t lcid = PeerConnects(1000);
  uint8_t buf[64];
  uint16_t n = 99;
  EXPECT_EQ(GAP_ConnReadData(h, buf, sizeof buf, &n), GAP_ST_NO_DATA);
  EXPECT_EQ(n, 0);
  Data(lcid, Hex("01 02 03 04 05"));
  Data(lcid, Hex("06 07 08"));
  EXPECT_EQ(g_cb, (std::vector<std::string>{"h0 0100", "h0 0102", "h0 0102"}));
  uint32_t cnt = 0;
  EXPECT_EQ(GAP_GetRxQueueCnt(h, &cnt), GAP_ST_SUCCESS);
  EXPECT_EQ(cnt, 8u);
  ASSERT_EQ(GAP_ConnReadData(h, buf, 3, &n), GAP_ST_SUCCESS);
  EXPECT_EQ(ToHex(buf, n), "01 02 03");
  ASSERT_NE(GKI_getfirst(&gap_cb.conn.ccb_pool[h].rx_queue), nullptr);
  EXPECT_EQ(static_cast<BT_HDR*>(GKI_getfirst(&gap_cb.conn.ccb_pool[h].rx_queue))->len, 2) << "trimmed, still first";
  GAP_GetRxQueueCnt(h, &cnt);
  EXPECT_EQ(cnt, 5u);
  ASSERT_EQ(GAP_ConnReadData(h, buf, sizeof buf, &n), GAP_ST_SUCCESS);
  EXPECT_EQ(ToHex(buf, n), "04 05 06 07 08");
  GAP_GetRxQueueCnt(h, &cnt);
  EXPECT_EQ(cnt, 0u);
  // Discarding with no buffer.
  Data(lcid, Hex("09 0a"));
  ASSERT_EQ(GAP_ConnReadData(h, nullptr, 100, &n), GAP_ST_SUCCESS);
  EXPECT_EQ(n, 2);
  BT_HDR* b = nullptr;
  EXPECT_EQ(GAP_ConnBTRead(h, &b), GAP_ST_NO_DATA);
  EXPECT_EQ(b, nullptr);
  Data(lcid, Hex("0b"));
  ASSERT_EQ(GAP_ConnBTRead(h, &b), GAP_ST_SUCCESS);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->len, 1);
  GKI_freebuf(b);
}

TEST_F(GapConnTest, DataBeforeTheChannelIsOpenIsDropped) {
  const uint16_t h = Server(MtuCfg(1200));
  const uint16_t lcid = PeerConnects(1000, false, false);
  Data(lcid, Hex("01 02 03"));
  uint32_t cnt = 0;
  EXPECT_EQ(GAP_GetRxQueueCnt(h, &cnt), 0xFFFF) << "not open";
  EXPECT_TRUE(g_cb.empty());
  ConfirmOurs(lcid, false);
  EXPECT_EQ(GAP_GetRxQueueCnt(h, &cnt), GAP_ST_SUCCESS);
  EXPECT_EQ(cnt, 0u);
}

// Every call on a free or bad handle.
TEST_F(GapConnTest, FreeAndBadHandlesAreRefused) {
  const uint16_t handles[] = {0, 7, 8, 0xFFFF};
  for (uint16_t h : handles) {
    uint8_t b[4];
    uint16_t n = 7;
    uint32_t cnt = 7;
    BT_HDR* p = nullptr;
    EXPECT_EQ(GAP_ConnClose(h), GAP_ST_BAD_HANDLE) << h;
    EXPECT_EQ(GAP_ConnReadData(h, b, 4, &n), GAP_ST_BAD_HANDLE) << h;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(GAP_ConnWriteData(h, b, 4, &n), GAP_ST_BAD_HANDLE) << h;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(GAP_ConnBTRead(h, &p), GAP_ST_BAD_HANDLE) << h;
    auto* buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    const uint16_t before = GKI_poolfreecount(GKI_POOL_ID_3);
    EXPECT_EQ(GAP_ConnBTWrite(h, buf), GAP_ST_BAD_HANDLE) << h;
    EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), before + 1) << "the buffer is freed";
    EXPECT_EQ(GAP_GetRxQueueCnt(h, &cnt), 0xFFFF) << h;
    EXPECT_EQ(GAP_ConnGetRemoteAddr(h), nullptr);
    EXPECT_EQ(GAP_ConnGetRemMtuSize(h), 0);
    EXPECT_EQ(GAP_ConnGetL2CAPCid(h), 0);
    EXPECT_EQ(GAP_ConnSetIdleTimeout(h, 5), GAP_ST_BAD_HANDLE);
    tL2CAP_CFG_INFO cfg{};
    EXPECT_EQ(GAP_ConnReconfig(h, &cfg), GAP_ST_BAD_HANDLE);
  }
  // A listening channel is no open one.
  const uint16_t h = Server(MtuCfg(1200));
  uint8_t b[4] = {};
  uint16_t n = 0;
  EXPECT_EQ(GAP_ConnWriteData(h, b, 4, &n), GAP_ST_NOT_OPEN);
  auto* buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  buf->offset = 20;
  buf->len = 1;
  EXPECT_EQ(GAP_ConnBTWrite(h, buf), GAP_ST_NOT_OPEN);
}

TEST_F(GapConnTest, OpenLimitsAndClientsWithoutAPeer) {
  for (int i = 0; i < GAP_MAX_CONNECTIONS; ++i) {
    const tL2CAP_CFG_INFO cfg = MtuCfg(672);
    ASSERT_EQ(GAP_ConnOpen("s", static_cast<uint8_t>(kSvc + i), TRUE, nullptr, static_cast<uint16_t>(0x1001 + 2 * i),
                           &cfg, 0, 0, Cb),
              i);
  }
  const tL2CAP_CFG_INFO cfg = MtuCfg(672);
  EXPECT_EQ(GAP_ConnOpen("s", kSvc, TRUE, nullptr, 0x2001, &cfg, 0, 0, Cb), GAP_INVALID_HANDLE) << "a ninth";
  EXPECT_FALSE(Registered(0x2001));
  GAP_ConnClose(7);
  EXPECT_FALSE(Registered(0x1001 + 14));
  EXPECT_FALSE(SecRecord(kSvc + 7));
  // Clients must name their peer: nothing of theirs stays, nothing else changes.
  EXPECT_EQ(GAP_ConnOpen("c", 90, FALSE, nullptr, 0x3001, &cfg, 0, 0, Cb), GAP_INVALID_HANDLE);
  EXPECT_EQ(GAP_ConnOpen("c", 90, FALSE, BT_BD_ANY, 0x3001, &cfg, 0, 0, Cb), GAP_INVALID_HANDLE);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(Registered(static_cast<uint16_t>(0x1001 + 2 * i))) << i;
  EXPECT_TRUE(SecRecord(kSvc));
  EXPECT_FALSE(SecRecord(90));
  EXPECT_EQ(gap_cb.conn.ccb_pool[7].con_state, GAP_CCB_STATE_IDLE);
  // A PSM L2CAP does not take: nothing registered, the block free again.
  EXPECT_EQ(GAP_ConnOpen("s", kSvc, TRUE, nullptr, 0x1000, &cfg, 0, 0, Cb), GAP_INVALID_HANDLE);
  EXPECT_EQ(gap_cb.conn.ccb_pool[7].con_state, GAP_CCB_STATE_IDLE);
}

TEST_F(GapConnTest, TwoChannelsOnOnePsmShareTheRegistrationUntilTheLastCloses) {
  const uint16_t a = GAP_ConnOpen("a", 72, TRUE, nullptr, kPsm, nullptr, 0, 0, Cb);
  const tL2CAP_CFG_INFO cfg = MtuCfg(1200);
  const uint16_t b = GAP_ConnOpen("b", 72, TRUE, nullptr, kPsm, &cfg, 0, 0, Cb);
  ASSERT_EQ(a, 0u);
  ASSERT_EQ(b, 1u);
  // The first incoming channel takes the first listener; the second the other.
  PeerConnects(1000);
  PeerConnects(900);
  EXPECT_EQ(g_cb, (std::vector<std::string>{"h0 0100", "h1 0100"}));
  EXPECT_EQ(GAP_ConnGetRemMtuSize(a), 1000);
  EXPECT_EQ(GAP_ConnGetRemMtuSize(b), 900);
  ASSERT_EQ(GAP_ConnClose(a), GAP_ST_SUCCESS);
  EXPECT_TRUE(Registered(kPsm));
  EXPECT_TRUE(SecRecord(72));
  EXPECT_EQ(GAP_ConnGetRemMtuSize(b), 900) << "the other channel stays";
  ASSERT_EQ(GAP_ConnClose(b), GAP_ST_SUCCESS);
  EXPECT_FALSE(Registered(kPsm));
  EXPECT_FALSE(SecRecord(72));
}

TEST_F(GapConnTest, AnIncomingChannelNoListenerWantsIsDisconnected) {
  BD_ADDR other = {1, 2, 3, 4, 5, 6};
  const tL2CAP_CFG_INFO cfg = MtuCfg(672);
  ASSERT_EQ(GAP_ConnOpen("s", kSvc, TRUE, other, kPsm, &cfg, 0, 0, Cb), 0u);
  Sig("02 07 04 00 01 10 50 00");
  const std::vector<std::string> s = SigOut();
  ASSERT_FALSE(s.empty());
  bool disc = false;
  for (const std::string& x : s) disc |= x.substr(0, 2) == "06";
  EXPECT_TRUE(disc) << "a disconnect request for the channel";
  EXPECT_TRUE(g_cb.empty());
  EXPECT_EQ(gap_cb.conn.ccb_pool[0].con_state, GAP_CCB_STATE_LISTENING);
}

// L2CAP runs the PSM's incoming security before GAP hears of the channel:
// the peer is told "pending" and authentication is asked for; a failure
// refuses the channel and the listener keeps listening.
TEST_F(GapConnTest, IncomingSecurityIsCheckedBeforeTheChannelIsIndicated) {
  const uint16_t h = Server(MtuCfg(1200), BTM_SEC_IN_AUTHENTICATE);
  ASSERT_EQ(h, 0u);
  Sig("02 07 04 00 01 10 50 00");
  std::vector<std::string> s = SigOut();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0], "03 07 08 00 40 00 50 00 01 00 00 00") << "pending";
  for (const std::string& x : s) EXPECT_NE(x.substr(0, 2), "04") << "no configuration yet: " << x;
  bool auth = false;
  for (const std::string& c : cmds_) auth |= c.substr(0, 5) == "11 04";
  EXPECT_TRUE(auth) << "Authentication Requested sent";
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].con_state, GAP_CCB_STATE_LISTENING);
  // Authentication fails.
  btm_sec_auth_complete(kHandle, 0x05);
  s = SigOut();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), "03 07 08 00 40 00 50 00 03 00 00 00") << "security block";
  EXPECT_TRUE(g_cb.empty());
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].con_state, GAP_CCB_STATE_LISTENING);
}

// Two listeners on one PSM are two service records: L2CAP then leaves the
// check to its user, and GAP runs it. The peer hears "pending" until the
// link is authenticated; a failed check refuses the channel and the
// listener keeps listening; a passed one opens it.
TEST_F(GapConnTest, TwoListenersOnASecuredPsmStillCheckEachIncomingChannel) {
  const tL2CAP_CFG_INFO cfg = MtuCfg(1200);
  ASSERT_EQ(GAP_ConnOpen("a", 76, TRUE, nullptr, kPsm, &cfg, BTM_SEC_IN_AUTHENTICATE, 0, Cb), 0u);
  ASSERT_EQ(GAP_ConnOpen("b", 77, TRUE, nullptr, kPsm, &cfg, BTM_SEC_IN_AUTHENTICATE, 0, Cb), 1u);
  Sig("02 07 04 00 01 10 50 00");
  std::vector<std::string> s = SigOut();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0], "03 07 08 00 40 00 50 00 01 00 01 00") << "pending, authentication pending";
  for (const std::string& x : s) EXPECT_NE(x.substr(0, 2), "04") << "no configuration yet: " << x;
  bool auth = false;
  for (const std::string& c : cmds_) auth |= c.substr(0, 5) == "11 04";
  EXPECT_TRUE(auth) << "Authentication Requested sent";
  btm_sec_auth_complete(kHandle, 0x05);
  s = SigOut();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), "03 07 08 00 40 00 50 00 03 00 00 00") << "security block";
  EXPECT_TRUE(g_cb.empty());
  EXPECT_EQ(gap_cb.conn.ccb_pool[0].con_state, GAP_CCB_STATE_LISTENING);
  EXPECT_EQ(gap_cb.conn.ccb_pool[1].con_state, GAP_CCB_STATE_LISTENING);
  // Again, and this time the link is authenticated.
  cmds_.clear();
  Sig("02 08 04 00 01 10 51 00");
  s = SigOut();
  ASSERT_FALSE(s.empty());
  const Bytes pend = Hex(s[0]);
  ASSERT_GE(pend.size(), 12u);
  EXPECT_EQ(pend[8], 0x01) << s[0];
  btm_sec_auth_complete(kHandle, 0x00);
  s = SigOut();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0].substr(0, 2), "03");
  EXPECT_EQ(Hex(s[0])[8], 0x00) << "success: " << s[0];
  EXPECT_EQ(s[1].substr(0, 2), "04") << "then our configuration";
}

// A channel that goes while it waits for the security check (L2CAP gives up
// on it): the listener never had it and listens on, told nothing.
TEST_F(GapConnTest, APeerLeavingDuringTheSecurityCheckLeavesTheListenerListening) {
  const tL2CAP_CFG_INFO cfg = MtuCfg(1200);
  ASSERT_EQ(GAP_ConnOpen("a", 78, TRUE, nullptr, kPsm, &cfg, BTM_SEC_IN_AUTHENTICATE, 0, Cb), 0u);
  ASSERT_EQ(GAP_ConnOpen("b", 79, TRUE, nullptr, kPsm, &cfg, BTM_SEC_IN_AUTHENTICATE, 0, Cb), 1u);
  Sig("02 07 04 00 01 10 50 00");
  std::vector<std::string> s = SigOut();
  ASSERT_FALSE(s.empty());
  ASSERT_EQ(Hex(s[0])[8], 0x01) << "pending: " << s[0];
  tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, 0x0040);
  ASSERT_NE(c, nullptr);
  l2c_csm_execute(c, L2CEVT_TIMEOUT, nullptr);
  SigOut();  // L2CAP's own refusal of the channel it gave up on
  EXPECT_TRUE(g_cb.empty());
  EXPECT_EQ(gap_cb.conn.ccb_pool[0].con_state, GAP_CCB_STATE_LISTENING);
  EXPECT_EQ(gap_cb.conn.ccb_pool[1].con_state, GAP_CCB_STATE_LISTENING);
  // A late answer of the check finds nothing to do.
  btm_sec_auth_complete(kHandle, 0x00);
  EXPECT_TRUE(g_cb.empty());
  for (const std::string& x : SigOut()) EXPECT_NE(x.substr(0, 2), "03") << "no answer for the channel gone: " << x;
}

// A user that does not read: a basic channel queues a bound and drops the
// rest; an enhanced one sets local busy (RNR) at the high mark and lifts it
// (RR) once read down, and loses nothing.
TEST_F(GapConnTest, BasicChannelQueuesABoundAndDropsBeyondIt) {
  const uint16_t h = Server(MtuCfg(1200));
  const uint16_t lcid = PeerConnects(1000);
  const uint16_t free_before = GKI_poolfreecount(GKI_POOL_ID_3);
  for (int i = 0; i < 40; ++i) Data(lcid, Bytes(100, static_cast<uint8_t>(i)));
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].rx_queue.count, GAP_RX_MAX_BUFS_BASIC);
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].rx_dropped, 40u - GAP_RX_MAX_BUFS_BASIC);
  EXPECT_GE(GKI_poolfreecount(GKI_POOL_ID_3) + GAP_RX_MAX_BUFS_BASIC, free_before) << "bounded";
  uint8_t buf[100];
  uint16_t n = 0;
  for (int i = 0; i < GAP_RX_MAX_BUFS_BASIC; ++i) {
    ASSERT_EQ(GAP_ConnReadData(h, buf, 100, &n), GAP_ST_SUCCESS);
    EXPECT_EQ(buf[0], i) << "the first ones, in order";
  }
  Data(lcid, Bytes(10, 0xAA));
  ASSERT_EQ(GAP_ConnReadData(h, buf, 100, &n), GAP_ST_SUCCESS);
  EXPECT_EQ(n, 10);
}

TEST_F(GapConnTest, EnhancedChannelSetsLocalBusyAtTheBoundAndLosesNothing) {
  lcb_->peer_ext_fea = L2CAP_EXTFEA_SUPPORTED_MASK;
  const tL2CAP_CFG_INFO cfg = ErtmCfg();
  const uint16_t h = Server(cfg, BTM_SEC_NONE, L2CAP_FCR_CHAN_OPT_ERTM);
  const uint16_t lcid = PeerConnects(1000, true, false);
  const std::vector<std::string> after = SigOut();
  ASSERT_EQ(g_cb, std::vector<std::string>{}) << ::testing::PrintToString(sig_log_) << ::testing::PrintToString(after);
  ConfirmOurs(lcid, true);
  ASSERT_EQ(g_cb, std::vector<std::string>{"h0 0100"});
  ASSERT_EQ(gap_cb.conn.ccb_pool[h].mode, L2CAP_FCR_ERTM_MODE);
  int rnr = 0, rr_poll = 0;
  auto watch = [&] {
    for (const AclOut& a : Out()) {
      if (a.cid != peer_cid_ || a.payload.size() < 2) continue;
      const uint16_t ctrl = static_cast<uint16_t>(a.payload[0] | (a.payload[1] << 8));
      if ((ctrl & 1) && ((ctrl >> 2) & 3) == 2) ++rnr;
      if ((ctrl & 1) && ((ctrl >> 2) & 3) == 0 && (ctrl & 0x10)) ++rr_poll;
    }
  };
  // The peer sends 12 SDUs without waiting (they were under way).
  for (int i = 0; i < 12; ++i) {
    IFrame(lcid, i, 0, Bytes(50, static_cast<uint8_t>(i)));
    watch();
  }
  EXPECT_TRUE(gap_cb.conn.ccb_pool[h].local_busy);
  EXPECT_GE(rnr, 1) << "RNR sent at the bound";
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].rx_queue.count, 12u) << "what was under way is kept";
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].rx_dropped, 0u);
  uint8_t buf[50];
  uint16_t n = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(GAP_ConnReadData(h, buf, 50, &n), GAP_ST_SUCCESS);
    ASSERT_EQ(n, 50);
    EXPECT_EQ(buf[0], i) << "in order";
    watch();
  }
  EXPECT_FALSE(gap_cb.conn.ccb_pool[h].local_busy);
  EXPECT_GE(rr_poll, 1) << "RR with poll once read down";
}

// The outgoing side: a client's security answer may come inside the
// connect confirm; it is kept either way.
TEST_F(GapConnTest, ClientOpensWithASecurityAnswerGivenAtOnce) {
  const tL2CAP_CFG_INFO cfg = MtuCfg(1200);
  const uint16_t h = GAP_ConnOpen("", 73, FALSE, kPeer, kPsm, &cfg, BTM_SEC_OUT_AUTHORIZE, 0, Cb);
  ASSERT_NE(h, GAP_INVALID_HANDLE);
  std::vector<std::string> s = SigOut();
  ASSERT_FALSE(s.empty());
  const Bytes req = Hex(s[0]);
  ASSERT_EQ(req[0], 0x02);
  const uint16_t lcid = GAP_ConnGetL2CAPCid(h);
  ASSERT_NE(lcid, 0);
  // The device is authorised already (trusted): the check answers inside the call.
  tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(kPeer);
  ASSERT_NE(d, nullptr);
  d->sec_flags |= BTM_SEC_AUTHORIZED;
  for (uint32_t& t : d->trusted_mask) t = 0xFFFFFFFF;
  peer_cid_ = 0x0060;
  Sig(Fmt("03 %02x 08 00 60 00 %02x %02x 00 00 00 00", req[1], lcid & 0xFF, lcid >> 8));
  s = SigOut();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0].substr(0, 2), "04") << "our configuration request";
  Sig(Fmt("04 09 08 00 %02x %02x 00 00 01 02 e8 03", lcid & 0xFF, lcid >> 8));
  ConfirmOurs(lcid, false);
  EXPECT_EQ(g_cb, std::vector<std::string>{Fmt("h%u 0100", h)});
  EXPECT_EQ(GAP_ConnGetRemMtuSize(h), 1000);
}

// Refused inside the confirm: closed once, freed, and no configuration is
// sent on the channel being disconnected.
TEST_F(GapConnTest, ClientSecurityRefusedAtOnceClosesTheChannel) {
  const tL2CAP_CFG_INFO cfg = MtuCfg(1200);
  const uint16_t h = GAP_ConnOpen("", 75, FALSE, kPeer, kPsm, &cfg, BTM_SEC_OUT_AUTHORIZE, 0, Cb);
  ASSERT_NE(h, GAP_INVALID_HANDLE);
  std::vector<std::string> s = SigOut();
  ASSERT_FALSE(s.empty());
  const Bytes req = Hex(s[0]);
  const uint16_t lcid = GAP_ConnGetL2CAPCid(h);
  // L2CAP's own outgoing check let it through; GAP's finds the service gone.
  BTM_SecClrService(75);
  btm_cb.p_out_serv = nullptr;
  Sig(Fmt("03 %02x 08 00 60 00 %02x %02x 00 00 00 00", req[1], lcid & 0xFF, lcid >> 8));
  EXPECT_EQ(g_cb, std::vector<std::string>{Fmt("h%u 0101", h)});
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].con_state, GAP_CCB_STATE_IDLE);
  s = SigOut();
  ASSERT_FALSE(s.empty());
  for (const std::string& x : s) EXPECT_NE(x.substr(0, 2), "04") << x;
  EXPECT_EQ(s[0].substr(0, 2), "06") << "disconnected";
}

TEST_F(GapConnTest, ARefusedConnectionAndAPeerDisconnectReportClosed) {
  const tL2CAP_CFG_INFO cfg = MtuCfg(1200);
  const uint16_t h = GAP_ConnOpen("", 74, FALSE, kPeer, kPsm, &cfg, BTM_SEC_NONE, 0, Cb);
  ASSERT_NE(h, GAP_INVALID_HANDLE);
  const std::vector<std::string> s = SigOut();
  ASSERT_FALSE(s.empty());
  const Bytes req = Hex(s[0]);
  const uint16_t lcid = GAP_ConnGetL2CAPCid(h);
  Sig(Fmt("03 %02x 08 00 00 00 %02x %02x 02 00 00 00", req[1], lcid & 0xFF, lcid >> 8));  // no such PSM
  EXPECT_EQ(g_cb, std::vector<std::string>{Fmt("h%u 0101", h)});
  EXPECT_EQ(gap_cb.conn.ccb_pool[h].con_state, GAP_CCB_STATE_IDLE);
  EXPECT_FALSE(SecRecord(74));

  g_cb.clear();
  const uint16_t srv = Server(MtuCfg(1200));
  const uint16_t lc = PeerConnects(1000);
  Data(lc, Hex("01 02"));
  // What came before the peer's disconnect can still be read while its close is reported.
  g_read_on_close = true;
  Sig(Fmt("06 0b 04 00 %02x %02x %02x %02x", lc & 0xFF, lc >> 8, peer_cid_ & 0xFF, peer_cid_ >> 8));
  g_read_on_close = false;
  ASSERT_GE(g_cb.size(), 2u);
  EXPECT_EQ(g_cb[g_cb.size() - 2], Fmt("h%u 0101", srv));
  EXPECT_EQ(g_cb.back(), "read on close 0000 2");
  EXPECT_EQ(GAP_ConnWriteData(srv, Hex("01").data(), 1, nullptr), GAP_ST_BAD_HANDLE) << "freed after the report";
  EXPECT_EQ(gap_cb.conn.ccb_pool[srv].con_state, GAP_CCB_STATE_IDLE);
  EXPECT_EQ(gap_cb.conn.ccb_pool[srv].rx_queue.count, 0u) << "its received data freed";
  const std::vector<std::string> s2 = SigOut();
  ASSERT_FALSE(s2.empty());
  EXPECT_EQ(s2[0].substr(0, 2), "07") << "disconnect response";
}

}  // namespace
}  // namespace gaptest
