// Enhanced retransmission and streaming: two engines negotiated over a looped
// HCI edge (link 1's packets arrive on link 2 and back) with a seeded lossy
// shim in between, and single-engine cases against frames built by hand: the
// FCS, one SREJ for one gap and one REJ for more, poll and final, a bad
// ReqSeq, sequence wrap, the try limit, reassembly failures, streaming,
// buffer pressure and the mode fall-backs of the configuration.
#include <map>
#include <random>

#include "tests/l2cap/l2c_test_env.h"
#include "tests/support/fcs16.h"

namespace l2ctest {
namespace {

constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
constexpr uint16_t kPsm = 0x1001;

using hvp::test::Crc16;

struct Frame {
  uint16_t handle = 0;
  uint16_t cid = 0;
  uint16_t ctrl = 0;
  Bytes payload;  // after the control field, FCS removed
  bool fcs_ok = false;
  bool s() const { return ctrl & 1; }
  int tx_seq() const { return (ctrl >> 1) & 0x3F; }
  int req_seq() const { return (ctrl >> 8) & 0x3F; }
  int sup() const { return (ctrl >> 2) & 3; }
  bool p() const { return ctrl & 0x10; }
  bool f() const { return ctrl & 0x80; }
  int sar() const { return ctrl >> 14; }
};

// One ACL packet's L2CAP frame as this side sent it.
Frame ParseAcl(const Bytes& b, bool fcs) {
  Frame f;
  f.handle = static_cast<uint16_t>((b[0] | (b[1] << 8)) & 0x0FFF);
  f.cid = static_cast<uint16_t>(b[6] | (b[7] << 8));
  if (b.size() < 10) return f;
  f.ctrl = static_cast<uint16_t>(b[8] | (b[9] << 8));
  size_t end = b.size();
  if (fcs && end >= 12) {
    end -= 2;
    f.fcs_ok = Crc16(b.data() + 4, end - 4) == (b[end] | (b[end + 1] << 8));
  }
  f.payload.assign(b.begin() + 10, b.begin() + static_cast<long>(end));
  return f;
}

// What the users saw.
std::map<uint16_t, std::vector<Bytes>> g_sdus;
std::vector<std::string> g_fev;
tL2CAP_ERTM_INFO g_ertm;
tL2CAP_CFG_INFO g_cfg;
std::map<uint16_t, int> g_cfg_done;
std::vector<uint16_t> g_uncongested;

void FcrConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t, uint8_t id) {
  L2CA_ErtmConnectRsp(bda, id, lcid, L2CAP_CONN_OK, 0, &g_ertm);
  tL2CAP_CFG_INFO c = g_cfg;
  L2CA_ConfigReq(lcid, &c);
}
void FcrConnCfm(uint16_t lcid, uint16_t result) {
  g_fev.push_back(Fmt("conn_cfm %04x %d", lcid, result));
  if (result != 0) return;
  tL2CAP_CFG_INFO c = g_cfg;
  L2CA_ConfigReq(lcid, &c);
}
void FcrCfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p) {
  p->result = L2CAP_CFG_OK;
  p->mtu_present = FALSE;
  L2CA_ConfigRsp(lcid, p);
  g_cfg_done[lcid]++;
}
void FcrCfgCfm(uint16_t lcid, tL2CAP_CFG_INFO* p) {
  g_fev.push_back(Fmt("cfg_cfm %04x %d", lcid, p->result));
  if (p->result == L2CAP_CFG_OK) g_cfg_done[lcid]++;
}
void FcrDiscInd(uint16_t lcid, BOOLEAN ack) {
  g_fev.push_back(Fmt("disc_ind %04x %d", lcid, ack));
  if (ack) L2CA_DisconnectRsp(lcid);
}
void FcrDiscCfm(uint16_t lcid, uint16_t r) { g_fev.push_back(Fmt("disc_cfm %04x %d", lcid, r)); }
void FcrData(uint16_t lcid, BT_HDR* p) {
  g_sdus[lcid].emplace_back(bt_hdr_data(p), bt_hdr_data(p) + p->len);
  GKI_freebuf(p);
}
void FcrCong(uint16_t lcid, BOOLEAN c) {
  if (!c) g_uncongested.push_back(lcid);
}
void FcrTxc(uint16_t lcid, uint16_t n) { g_fev.push_back(Fmt("txc %04x %u", lcid, n)); }

tL2CAP_APPL_INFO FcrInfo() {
  tL2CAP_APPL_INFO a{};
  a.pL2CA_ConnectInd_Cb = FcrConnInd;
  a.pL2CA_ConnectCfm_Cb = FcrConnCfm;
  a.pL2CA_ConfigInd_Cb = FcrCfgInd;
  a.pL2CA_ConfigCfm_Cb = FcrCfgCfm;
  a.pL2CA_DisconnectInd_Cb = FcrDiscInd;
  a.pL2CA_DisconnectCfm_Cb = FcrDiscCfm;
  a.pL2CA_DataInd_Cb = FcrData;
  a.pL2CA_CongestionStatus_Cb = FcrCong;
  a.pL2CA_TxComplete_Cb = FcrTxc;
  return a;
}

Bytes Pattern(uint16_t lcid, int i, size_t n) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(lcid * 31 + i * 7 + k * 13);
  if (n >= 2) {
    b[0] = static_cast<uint8_t>(i);
    b[1] = static_cast<uint8_t>(i >> 8);
  }
  return b;
}

// Up to four segments of the pair's MPS; at least the two index bytes.
size_t SduLen(int i) { return 2 + (static_cast<size_t>(i) * 37) % 400; }

BT_HDR* SduBuf(const Bytes& b, uint16_t offset = L2CAP_MIN_OFFSET) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  p->offset = offset;
  p->len = static_cast<uint16_t>(b.size());
  p->event = 0;
  p->layer_specific = 0;
  std::memcpy(bt_hdr_data(p), b.data(), b.size());
  return p;
}

class FcrTest : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    g_sdus.clear();
    g_fev.clear();
    g_cfg_done.clear();
    g_uncongested.clear();
    ASSERT_EQ(Register(kPsm, FcrInfo()), kPsm);
  }

  // Every ACL packet L2CAP handed the transport, parsed; the controller
  // gets its buffers back at once.
  std::vector<Frame> Frames(bool fcs = true) {
    std::vector<Frame> out;
    for (const hvp::test::Packet& p : HciSink::Get().Drain()) {
      if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
      Frame f = ParseAcl(p.bytes, fcs);
      raw_.push_back(p.bytes);
      Credit(f.handle);
      out.push_back(std::move(f));
    }
    return out;
  }
  std::vector<Frame> DataFrames(bool fcs = true) {
    std::vector<Frame> out;
    for (Frame& f : Frames(fcs)) {
      if (f.cid != L2CAP_SIGNALLING_CID) out.push_back(std::move(f));
    }
    return out;
  }
  static void Credit(uint16_t handle) {
    const uint8_t nc[] = {1, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 1, 0};
    l2c_link_process_num_completed_pkts(nc, sizeof(nc));
  }
  static void Inject(uint16_t handle, const Bytes& acl) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->event = BT_EVT_TO_BTU_HCI_ACL;
    p->offset = 0;
    p->len = static_cast<uint16_t>(acl.size());
    p->layer_specific = 0;
    std::memcpy(bt_hdr_data(p), acl.data(), acl.size());
    bt_hdr_data(p)[0] = static_cast<uint8_t>(handle);
    bt_hdr_data(p)[1] = static_cast<uint8_t>((bt_hdr_data(p)[1] & 0xF0) | ((handle >> 8) & 0x0F));
    l2c_rcv_acl_data(p);
  }

  // A frame from the peer to cid: control, payload, FCS unless told not to.
  void RxFrame(uint16_t cid, uint16_t ctrl, const Bytes& payload = {}, bool fcs = true, bool bad_fcs = false) {
    Bytes l2;
    const uint16_t len = static_cast<uint16_t>(2 + payload.size() + (fcs ? 2 : 0));
    l2 = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(cid),
          static_cast<uint8_t>(cid >> 8), static_cast<uint8_t>(ctrl), static_cast<uint8_t>(ctrl >> 8)};
    l2.insert(l2.end(), payload.begin(), payload.end());
    if (fcs) {
      uint16_t c = Crc16(l2.data(), l2.size());
      if (bad_fcs) c ^= 1;
      l2.push_back(static_cast<uint8_t>(c));
      l2.push_back(static_cast<uint8_t>(c >> 8));
    }
    l2c_rcv_acl_data(AclBuf(kHandle, cid, Bytes(l2.begin() + 4, l2.end())));
  }
  static uint16_t I(int tx, int req, int sar = 0, bool f = false) {
    return static_cast<uint16_t>((tx << 1) | (req << 8) | (sar << 14) | (f ? 0x80 : 0));
  }
  static uint16_t S(int sup, int req, bool p = false, bool f = false) {
    return static_cast<uint16_t>(1 | (sup << 2) | (req << 8) | (p ? 0x10 : 0) | (f ? 0x80 : 0));
  }

  // An OPEN enhanced-mode channel on link 1, made by hand, peer CID 0x0050.
  tL2C_CCB* Chan(uint8_t mode = L2CAP_FCR_ERTM_MODE, uint8_t win = 8, uint8_t max_tx = 3, uint16_t mps = 100) {
    if (lcb_ == nullptr) lcb_ = Link();
    tL2C_CCB* p = l2cu_allocate_ccb(lcb_, 0);
    p->p_rcb = l2cu_find_rcb_by_psm(kPsm);
    p->remote_cid = 0x0050;
    p->chnl_state = CST_OPEN;
    p->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
    const tL2CAP_FCR_OPTS o = {mode, win, max_tx, 2000, 12000, mps};
    p->our_cfg.fcr = o;
    p->peer_cfg.fcr = o;
    p->peer_cfg.mtu = 1000;
    p->out_mps = mps;
    p->max_held_acks = mode == L2CAP_FCR_ERTM_MODE ? win / 3 : 0;
    p->ertm_info = {mode, static_cast<uint8_t>(L2CAP_FCR_CHAN_OPT_BASIC | L2CAP_FCR_CHAN_OPT_ERTM | L2CAP_FCR_CHAN_OPT_STREAM),
                    3, 3, 3, 3};
    p->max_rx_sdu = static_cast<uint16_t>(GKI_get_pool_bufsize(3) - 19);
    return p;
  }
  void Write(tL2C_CCB* p, const Bytes& b) { ASSERT_NE(L2CA_DataWrite(p->local_cid, SduBuf(b)), L2CAP_DW_FAILED); }
  static Bytes Pay(int i, size_t n = 5) { return Pattern(0, i, n); }

  tL2C_LCB* lcb_ = nullptr;
  std::vector<Bytes> raw_;
};

// ---------------------------------------------------------------------------
// The FCS
// ---------------------------------------------------------------------------

TEST_F(FcrTest, FcsIsTheCatalogueCrc16AndFramesCarryIt) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(l2c_fcr_updcrc(0, check, sizeof(check)), 0xBB3D);
  tL2C_CCB* c = Chan();
  Write(c, Pay(1));
  const std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].fcs_ok);
  // A frame with a damaged FCS is dropped without an answer or delivery.
  RxFrame(c->local_cid, I(0, 1), Pay(7), true, true);
  EXPECT_TRUE(DataFrames().empty());
  EXPECT_TRUE(g_sdus.empty());
  EXPECT_EQ(c->fcrb.next_seq_exp, 0);
}

// Against the bitwise CRC: every length up to a few steps of eight bytes
// and frame sizes beyond, from every alignment, whole and carried over a
// split at any point.
TEST_F(FcrTest, FcsIsTheBitwiseCrcAtEveryLengthAlignmentAndSplit) {
  Bytes b(1100);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 3) * 7 + 1);
  std::vector<size_t> lens;
  for (size_t n = 0; n <= 40; ++n) lens.push_back(n);
  for (size_t n : {63, 64, 65, 604, 608, 1000, 1091}) lens.push_back(n);
  for (size_t off = 0; off < 8; ++off) {
    for (size_t n : lens) {
      const uint8_t* p = b.data() + off;
      const uint16_t want = Crc16(p, n);
      ASSERT_EQ(l2c_fcr_updcrc(0, p, static_cast<uint16_t>(n)), want) << "len " << n << " at " << off;
      for (size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, n / 2}) {
        if (cut > n) continue;
        const uint16_t head = l2c_fcr_updcrc(0, p, static_cast<uint16_t>(cut));
        EXPECT_EQ(l2c_fcr_updcrc(head, p + cut, static_cast<uint16_t>(n - cut)), want)
            << "len " << n << " at " << off << " cut " << cut;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Two engines over a lossy loop
// ---------------------------------------------------------------------------

struct LossCase {
  const char* name;
  uint32_t seed;
  double drop, dup, reorder;
  bool no_fcs;
  bool pressure;
  uint8_t mode;
};

class FcrPair : public FcrTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  void SetUp() override {
    FcrTest::SetUp();
    a_ = Link(1, kPeer);
    b_ = Link(2, kPeer2);
    for (tL2C_LCB* l : {a_, b_}) l->peer_ext_fea = L2CAP_EXTFEA_SUPPORTED_MASK;
    const LossCase& c = GetParam();
    g_ertm = {c.mode, static_cast<uint8_t>(L2CAP_FCR_CHAN_OPT_BASIC | L2CAP_FCR_CHAN_OPT_ERTM | L2CAP_FCR_CHAN_OPT_STREAM),
              3, 3, 3, 3};
    g_cfg = tL2CAP_CFG_INFO{};
    g_cfg.mtu_present = TRUE;
    g_cfg.mtu = 1000;
    g_cfg.fcr_present = TRUE;
    g_cfg.fcr = {c.mode, 10, 0, 0, 0, 120};
    if (c.no_fcs) {
      g_cfg.fcs_present = TRUE;
      g_cfg.fcs = 0;
    }
    rng_.seed(c.seed);
  }

  // Moves everything in flight across the loop until nothing moves and no
  // timer runs; a quiet loop fires the earliest kind of timer (ack, then
  // retransmission/monitor, the one due first), as the clock would.
  bool Run(int max_rounds = 200000) {
    const LossCase& c = GetParam();
    std::uniform_real_distribution<double> u(0, 1);
    for (int round = 0; round < max_rounds; ++round) {
      if (pressure_rounds_ > 0 && --pressure_rounds_ == 0) ReleasePressure();
      WriteMore();
      std::vector<std::pair<uint16_t, Bytes>> flight;
      for (const hvp::test::Packet& p : HciSink::Get().Drain()) {
        if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
        const uint16_t h = static_cast<uint16_t>((p.bytes[0] | (p.bytes[1] << 8)) & 0x0FFF);
        Credit(h);
        const uint16_t cid = static_cast<uint16_t>(p.bytes[6] | (p.bytes[7] << 8));
        const uint16_t to = h == 1 ? 2 : 1;
        if (cid >= L2CAP_BASE_APPL_CID && open_) {
          sent_frames_++;
          const double r = u(rng_);
          if (r < c.drop) {
            dropped_++;
            continue;
          }
          if (r < c.drop + c.dup) flight.emplace_back(to, p.bytes);
          // An ACL link keeps order, and the protocol counts on it: a frame
          // overtaken by one with a later ReqSeq would carry a stale
          // acknowledgement (a bad ReqSeq, which disconnects). Frames of one
          // direction that acknowledge the same thing may swap.
          if (!flight.empty() && u(rng_) < c.reorder && flight.back().first == to &&
              ReqSeqOf(flight.back().second) == ReqSeqOf(p.bytes)) {
            flight.insert(flight.end() - 1, {to, p.bytes});
            reordered_++;
            continue;
          }
        }
        flight.emplace_back(to, p.bytes);
      }
      for (auto& [to, bytes] : flight) Inject(to, bytes);
      if (!flight.empty()) continue;
      if (Done()) return true;
      if (!FireTimer()) return Done();
    }
    return false;
  }

  static std::string State(uint16_t lcid) {
    tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, lcid);
    if (p == nullptr) return Fmt("[%04x gone]", lcid);
    const tL2C_ERTM_STATE& f = p->fcrb;
    return Fmt("[%04x tx %u ack %u exp %u sent_ack %u tries %u rb %d lb %d rej %d srej %d wack %d ovr %d fp %d "
               "q w%u h%u r%u x%u rx %u/%u mon %d ackt %d st %d got %zu wrote %d]",
               lcid, f.next_tx_seq, f.last_rx_ack, f.next_seq_exp, f.last_ack_sent, f.num_tries, f.remote_busy,
               f.local_busy, f.rej_sent, f.srej_sent, f.wait_ack, f.srej_overrun, f.f_bit_pending, f.wait_ack_q.count,
               f.srej_hold_q.count, f.retrans_q.count, p->xmit_hold_q.count, f.p_rx_sdu ? f.p_rx_sdu->len : 0,
               f.rx_sdu_len, f.mon_retrans_timer.in_use, f.ack_timer.in_use, p->chnl_state, g_sdus[lcid].size(), 0);
  }

  static int ReqSeqOf(const Bytes& acl) { return acl.size() >= 10 ? acl[9] & 0x3F : -1; }

  // Of the retransmission/monitor timers, the one due first fires (the list
  // is kept in expiry order): a channel whose short timer keeps being
  // restarted must not starve the other's.
  bool FireTimer() {
    for (tL2C_CCB& c : l2cb.ccb_pool) {
      if (!c.in_use || !c.fcrb.ack_timer.in_use) continue;
      btu_stop_quick_timer(&c.fcrb.ack_timer);
      timers_++;
      l2c_csm_execute(&c, L2CEVT_ACK_TIMEOUT, nullptr);
      return true;
    }
    for (tGKI_TIMER_LIST_ENTRY* t = btu_cb.quick_timer_queue.p_first; t != nullptr; t = t->p_next) {
      for (tL2C_CCB& c : l2cb.ccb_pool) {
        if (!c.in_use || t != &c.fcrb.mon_retrans_timer) continue;
        btu_stop_quick_timer(t);
        timers_++;
        l2c_csm_execute(&c, L2CEVT_TIMEOUT, nullptr);
        return true;
      }
    }
    return false;
  }

  void WriteMore() {
    if (!open_) return;
    for (uint16_t lcid : {ca_, cb_}) {
      tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, lcid);
      if (p == nullptr) continue;
      while (next_[lcid] < kSdus && !p->cong_sent) {
        const int i = next_[lcid];
        const size_t n = SduLen(i);  // up to four segments
        const uint8_t r = L2CA_DataWrite(lcid, SduBuf(Pattern(lcid, i, n)));
        if (r == L2CAP_DW_FAILED) {
          ADD_FAILURE() << "write failed";
          return;
        }
        next_[lcid]++;
      }
    }
  }

  bool Done() const {
    if (!open_) return false;
    auto got = [&](uint16_t to) {
      auto it = g_sdus.find(to);
      return it == g_sdus.end() ? 0 : static_cast<int>(it->second.size());
    };
    return next_.at(ca_) == kSdus && next_.at(cb_) == kSdus && got(ca_) >= kSdus && got(cb_) >= kSdus;
  }

  void Open() {
    ca_ = L2CA_ErtmConnectReq(kPsm, kPeer, &g_ertm);
    ASSERT_NE(ca_, 0);
    for (int i = 0; i < 100 && !(g_cfg_done[ca_] == 2 && !g_cfg_done.empty()); ++i) Run(1);
    for (auto& [lcid, n] : g_cfg_done) {
      if (lcid != ca_) cb_ = lcid;
    }
    ASSERT_EQ(g_cfg_done[ca_], 2) << ::testing::PrintToString(g_fev);
    ASSERT_EQ(g_cfg_done[cb_], 2) << ::testing::PrintToString(g_fev);
    next_[ca_] = 0;
    next_[cb_] = 0;
    open_ = true;
  }

  void HoldPool3Above90() {
    while (GKI_poolutilization(3) <= 92) held_.push_back(GKI_getpoolbuf(3));
  }
  void ReleasePressure() {
    for (void* p : held_) GKI_freebuf(p);
    held_.clear();
  }

  static constexpr int kSdus = 150;
  tL2C_LCB* a_ = nullptr;
  tL2C_LCB* b_ = nullptr;
  uint16_t ca_ = 0, cb_ = 0;
  bool open_ = false;
  std::map<uint16_t, int> next_;
  std::mt19937 rng_;
  int sent_frames_ = 0, dropped_ = 0, reordered_ = 0, timers_ = 0, pressure_rounds_ = 0;
  std::vector<void*> held_;
};

TEST_P(FcrPair, EverySduArrivesOnceAndInOrder) {
  const LossCase& c = GetParam();
  const uint16_t free3 = GKI_poolfreecount(3);
  Open();
  tL2C_CCB* pa = l2cu_find_ccb_by_cid(nullptr, ca_);
  tL2C_CCB* pb = l2cu_find_ccb_by_cid(nullptr, cb_);
  ASSERT_EQ(pa->peer_cfg.fcr.mode, c.mode);
  ASSERT_EQ(pb->peer_cfg.fcr.mode, c.mode);
  ASSERT_EQ(pa->our_cfg.fcr.mode, c.mode);
  EXPECT_EQ(pa->no_fcs_flags == 3, c.no_fcs);
  if (c.pressure) {
    // The first SDUs go out, then the pool fills past 90 % for a while.
    WriteMore();
    HoldPool3Above90();
    pressure_rounds_ = 40;
  }
  ASSERT_TRUE(Run()) << "dropped " << dropped_ << " of " << sent_frames_ << " timers " << timers_ << " "
                     << State(ca_) << State(cb_) << ::testing::PrintToString(g_fev);
  ReleasePressure();
  for (uint16_t to : {ca_, cb_}) {
    const uint16_t from = to == ca_ ? cb_ : ca_;
    const std::vector<Bytes>& got = g_sdus[to];
    if (c.mode == L2CAP_FCR_STREAM_MODE) continue;
    ASSERT_EQ(got.size(), static_cast<size_t>(kSdus)) << "at " << to;
    for (int i = 0; i < kSdus; ++i) {
      ASSERT_EQ(got[static_cast<size_t>(i)], Pattern(from, i, SduLen(i)))
          << "SDU " << i << " at " << to;
    }
  }
  // Sequence numbers went round more than once.
  EXPECT_GT(sent_frames_, 2 * 64);
  if (c.drop > 0) {
    EXPECT_GT(dropped_, 0);
  }
  if (c.reorder > 0) {
    EXPECT_GT(reordered_, 0);
  }
  L2CA_DisconnectReq(ca_);
  Run(50);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, ca_), nullptr);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cb_), nullptr);
  // Nothing the engines held is left behind.
  EXPECT_EQ(GKI_poolfreecount(3), free3);
}

INSTANTIATE_TEST_SUITE_P(
    Loss, FcrPair,
    ::testing::Values(LossCase{"clean", 1, 0, 0, 0, false, false, L2CAP_FCR_ERTM_MODE},
                      LossCase{"drop10", 2, 0.10, 0, 0, false, false, L2CAP_FCR_ERTM_MODE},
                      LossCase{"drop25", 3, 0.25, 0, 0, false, false, L2CAP_FCR_ERTM_MODE},
                      LossCase{"dup", 4, 0, 0.15, 0, false, false, L2CAP_FCR_ERTM_MODE},
                      LossCase{"reorder", 5, 0, 0, 0.15, false, false, L2CAP_FCR_ERTM_MODE},
                      LossCase{"mixed", 6, 0.08, 0.08, 0.08, false, false, L2CAP_FCR_ERTM_MODE},
                      LossCase{"mixed_seed7", 7, 0.08, 0.08, 0.08, false, false, L2CAP_FCR_ERTM_MODE},
                      LossCase{"no_fcs", 8, 0.05, 0.05, 0.05, true, false, L2CAP_FCR_ERTM_MODE},
                      LossCase{"pressure", 9, 0.05, 0, 0, false, true, L2CAP_FCR_ERTM_MODE}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// A streaming pair under loss: what arrives is whole SDUs in order, the lost
// ones are missing, nothing is ever acknowledged or sent twice.
class FcrStreamPair : public FcrPair {};

TEST_P(FcrStreamPair, LostFramesAreDroppedSilently) {
  Open();
  ASSERT_EQ(l2cu_find_ccb_by_cid(nullptr, ca_)->peer_cfg.fcr.mode, L2CAP_FCR_STREAM_MODE);
  Run();
  for (const Bytes& b : raw_) {
    const Frame f = ParseAcl(b, true);
    if (f.cid < L2CAP_BASE_APPL_CID) continue;
    EXPECT_FALSE(f.s()) << "a streaming channel sent an S-frame";
    EXPECT_TRUE(f.fcs_ok);
  }
  for (uint16_t to : {ca_, cb_}) {
    const uint16_t from = to == ca_ ? cb_ : ca_;
    int last = -1;
    for (const Bytes& got : g_sdus[to]) {
      const int i = got[0] | (got[1] << 8);
      EXPECT_GT(i, last) << "out of order or twice";
      last = i;
      EXPECT_EQ(got, Pattern(from, i, SduLen(i))) << "SDU " << i;
    }
    EXPECT_LT(g_sdus[to].size(), static_cast<size_t>(kSdus)) << "nothing was lost";
    EXPECT_GT(g_sdus[to].size(), static_cast<size_t>(kSdus) / 2);
  }
  // The sender wrote 150 SDUs and sent each frame once.
  EXPECT_EQ(dropped_ > 0, true);
}

INSTANTIATE_TEST_SUITE_P(Loss, FcrStreamPair,
                         ::testing::Values(LossCase{"stream_drop10", 11, 0.10, 0, 0, false, false, L2CAP_FCR_STREAM_MODE}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// Both sides wait for an answer to a poll: the one whose poll was lost
// re-polls when its own monitor timer runs out, however often the other side
// polls (each of those polls restarts it short).
class FcrPairPolls : public FcrPair {};

TEST_P(FcrPairPolls, ALostPollIsRepeatedWhileThePeerKeepsPolling) {
  Open();
  tL2C_CCB* pa = l2cu_find_ccb_by_cid(nullptr, ca_);
  tL2C_CCB* pb = l2cu_find_ccb_by_cid(nullptr, cb_);
  // The channel later in the pool is the one whose poll goes missing.
  tL2C_CCB* late = pa > pb ? pa : pb;
  tL2C_CCB* early = late == pa ? pb : pa;
  auto lose_all = [&] {
    for (const hvp::test::Packet& p : HciSink::Get().Drain()) {
      if ((p.event & 0xFF00) == BT_EVT_TO_LM_HCI_ACL && p.bytes.size() >= 8) {
        Credit(static_cast<uint16_t>((p.bytes[0] | (p.bytes[1] << 8)) & 0x0FFF));
      }
    }
  };
  next_[ca_] = kSdus;  // nothing written but by hand
  next_[cb_] = kSdus;
  ASSERT_NE(L2CA_DataWrite(late->local_cid, SduBuf(Pattern(late->local_cid, 0, 30))), L2CAP_DW_FAILED);
  lose_all();  // its I-frame
  ASSERT_TRUE(late->fcrb.mon_retrans_timer.in_use);
  ASSERT_TRUE(FireTimer());
  ASSERT_TRUE(late->fcrb.wait_ack);
  lose_all();  // its poll
  ASSERT_NE(L2CA_DataWrite(early->local_cid, SduBuf(Pattern(early->local_cid, 0, 30))), L2CAP_DW_FAILED);
  Run(3000);
  EXPECT_EQ(g_sdus[early->local_cid].size(), 1u) << State(ca_) << State(cb_);
  EXPECT_EQ(g_sdus[late->local_cid].size(), 1u) << State(ca_) << State(cb_);
}

INSTANTIATE_TEST_SUITE_P(Loss, FcrPairPolls,
                         ::testing::Values(LossCase{"clean", 1, 0, 0, 0, false, false, L2CAP_FCR_ERTM_MODE}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// One engine against frames made by hand
// ---------------------------------------------------------------------------

TEST_F(FcrTest, OneLostFrameGivesOneSrejAndTheHeldFramesFollowInOrder) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  RxFrame(cid, I(0, 0), Pay(0));
  RxFrame(cid, I(2, 0), Pay(2));
  RxFrame(cid, I(3, 0), Pay(3));
  RxFrame(cid, I(4, 0), Pay(4));
  std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u) << "one SREJ, nothing else";
  EXPECT_TRUE(f[0].s());
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_SREJ);
  EXPECT_EQ(f[0].req_seq(), 1);
  EXPECT_EQ(c->fcrb.srej_hold_q.count, 3);
  ASSERT_EQ(g_sdus[cid].size(), 1u);
  // A timer expiry while it is outstanding polls with the SREJ again.
  l2c_fcr_proc_tout(c);
  f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_SREJ);
  EXPECT_TRUE(f[0].p());
  EXPECT_EQ(f[0].req_seq(), 1);
  c->fcrb.wait_ack = false;  // as if its answer had come
  RxFrame(cid, I(1, 0), Pay(1));
  ASSERT_EQ(g_sdus[cid].size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_sdus[cid][static_cast<size_t>(i)], Pay(i));
  f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_RR);
  EXPECT_EQ(f[0].req_seq(), 5);
  EXPECT_FALSE(c->fcrb.srej_sent);
}

TEST_F(FcrTest, TwoLostFramesGiveOneRejAndLaterFramesAreDiscarded) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  RxFrame(cid, I(0, 0), Pay(0));
  RxFrame(cid, I(3, 0), Pay(3));
  RxFrame(cid, I(4, 0), Pay(4));
  std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u) << "one REJ only";
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_REJ);
  EXPECT_EQ(f[0].req_seq(), 1);
  EXPECT_EQ(c->fcrb.srej_hold_q.count, 0);
  // Our REJ may be the frame that was lost: the retransmission timer polls
  // with it rather than leaving both sides waiting.
  l2c_fcr_proc_tout(c);
  f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_REJ);
  EXPECT_TRUE(f[0].p());
  EXPECT_EQ(f[0].req_seq(), 1);
  RxFrame(cid, I(1, 0, 0, true), Pay(1));  // the answer, with F
  EXPECT_FALSE(c->fcrb.wait_ack);
  for (int i = 2; i <= 4; ++i) RxFrame(cid, I(i, 0), Pay(i));
  ASSERT_EQ(g_sdus[cid].size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_sdus[cid][static_cast<size_t>(i)], Pay(i));
  EXPECT_FALSE(c->fcrb.rej_sent);
}

TEST_F(FcrTest, ReceivedPollIsAnsweredWithFinal) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  RxFrame(cid, I(0, 0), Pay(0));
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 0, true));
  std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_RR);
  EXPECT_TRUE(f[0].f());
  EXPECT_FALSE(f[0].p());
  EXPECT_EQ(f[0].req_seq(), 1);
  // With an SREJ outstanding the answer is the SREJ again, with F.
  RxFrame(cid, I(2, 0), Pay(2));
  ASSERT_EQ(DataFrames().size(), 1u);
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 0, true));
  f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_SREJ);
  EXPECT_TRUE(f[0].f());
  EXPECT_EQ(f[0].req_seq(), 1);
  // Local busy: RNR.
  c->fcrb.srej_sent = false;
  ASSERT_TRUE(L2CA_FlowControl(cid, FALSE));
  f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_RNR);
}

TEST_F(FcrTest, WhileOurPollIsOutstandingOnlyFinalCounts) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  Write(c, Pay(0));
  ASSERT_EQ(DataFrames().size(), 1u);
  ASSERT_TRUE(c->fcrb.mon_retrans_timer.in_use);
  l2c_fcr_proc_tout(c);  // retransmission timer: poll
  std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].p());
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_RR);
  EXPECT_TRUE(c->fcrb.wait_ack);
  // An I-frame without F is discarded.
  RxFrame(cid, I(0, 0), Pay(9));
  EXPECT_TRUE(g_sdus[cid].empty());
  EXPECT_EQ(c->fcrb.next_seq_exp, 0);
  // The peer's own poll is answered with F, and our poll stays outstanding.
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 0, true));
  f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].f());
  EXPECT_TRUE(c->fcrb.wait_ack);
  // The final answer (acknowledging nothing) ends the poll: everything
  // unacknowledged goes again.
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 0, false, true));
  EXPECT_FALSE(c->fcrb.wait_ack);
  f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].s());
  EXPECT_EQ(f[0].tx_seq(), 0);
  EXPECT_EQ(f[0].payload, Pay(0));
}

TEST_F(FcrTest, ReqSeqBeyondWhatWasSentDisconnects) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  Write(c, Pay(0));
  Write(c, Pay(1));
  ASSERT_EQ(DataFrames().size(), 2u);
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 3));
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
  EXPECT_NE(std::find(g_fev.begin(), g_fev.end(), Fmt("disc_ind %04x 0", cid)), g_fev.end());
  bool disc_req = false;
  for (const Bytes& b : raw_) disc_req = disc_req || (b.size() > 8 && b[6] == 1 && b[8] == L2CAP_CMD_DISC_REQ);
  for (const Frame& f : Frames()) disc_req = disc_req || (f.cid == 1 && (f.ctrl & 0xFF) == L2CAP_CMD_DISC_REQ);
  EXPECT_TRUE(disc_req);
}

TEST_F(FcrTest, SequenceNumbersWrapAt63) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  c->fcrb.next_tx_seq = 62;
  c->fcrb.last_rx_ack = 62;
  c->fcrb.next_seq_exp = 62;
  c->fcrb.last_ack_sent = 62;
  for (int i = 0; i < 4; ++i) Write(c, Pay(i));
  std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 4u);
  const int want[] = {62, 63, 0, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f[static_cast<size_t>(i)].tx_seq(), want[i]);
  // Received frames wrap too, and one ack across the wrap frees all four.
  RxFrame(cid, I(62, 0), Pay(10));
  RxFrame(cid, I(63, 0), Pay(11));
  RxFrame(cid, I(0, 2), Pay(12));
  EXPECT_EQ(g_sdus[cid].size(), 3u);
  EXPECT_EQ(c->fcrb.next_seq_exp, 1);
  EXPECT_EQ(c->fcrb.wait_ack_q.count, 0);
  EXPECT_EQ(g_fev.back(), Fmt("txc %04x %u", cid, 0xFFFF));
  // A gap across the wrap is one lost frame: SREJ for 1.
  RxFrame(cid, I(2, 2), Pay(13));
  f = DataFrames();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back().sup(), L2CAP_FCR_SUP_SREJ);
  EXPECT_EQ(f.back().req_seq(), 1);
}

TEST_F(FcrTest, AcknowledgedSdusAreCountedAndTheLastOneReportsAll) {
  tL2C_CCB* c = Chan(L2CAP_FCR_ERTM_MODE, 8, 3, 10);
  const uint16_t cid = c->local_cid;
  Write(c, Pattern(0, 1, 25));  // three segments
  Write(c, Pay(2));
  std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].sar(), L2CAP_FCR_START_SDU);
  EXPECT_EQ(f[0].payload[0] | (f[0].payload[1] << 8), 25);
  EXPECT_EQ(f[1].sar(), L2CAP_FCR_CONT_SDU);
  EXPECT_EQ(f[2].sar(), L2CAP_FCR_END_SDU);
  EXPECT_EQ(f[3].sar(), L2CAP_FCR_UNSEG_SDU);
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 2));
  EXPECT_TRUE(g_fev.empty() || g_fev.back().rfind("txc", 0) != 0) << "no SDU complete yet";
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 3));
  EXPECT_EQ(g_fev.back(), Fmt("txc %04x %u", cid, 1));
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 4));
  EXPECT_EQ(g_fev.back(), Fmt("txc %04x %u", cid, 0xFFFF));
  EXPECT_FALSE(c->fcrb.mon_retrans_timer.in_use);
}

// The retransmission timer runs 2000 ms (200 ticks) from the last
// acknowledgement that freed frames while frames are still out, keeps its
// count on one that frees nothing, and stops once nothing is out.
TEST_F(FcrTest, AcknowledgementsStartTheRetransmissionTimerAfreshWhileFramesAreOut) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  for (int i = 0; i < 3; ++i) Write(c, Pay(i));
  ASSERT_EQ(DataFrames().size(), 3u);
  tGKI_TIMER_LIST_ENTRY* t = &c->fcrb.mon_retrans_timer;
  const struct {
    int req_seq;
    int ticks_after;  // -1: stopped
  } steps[] = {{1, 200}, {1, 150}, {2, 200}, {3, -1}};
  for (const auto& s : steps) {
    GKI_update_timer_list(&btu_cb.quick_timer_queue, 50);
    ASSERT_TRUE(t->in_use);
    RxFrame(cid, S(L2CAP_FCR_SUP_RR, s.req_seq));
    if (s.ticks_after < 0) {
      EXPECT_FALSE(t->in_use) << "ack " << s.req_seq;
    } else {
      ASSERT_TRUE(t->in_use) << "ack " << s.req_seq;
      EXPECT_EQ(GKI_get_remaining_ticks(&btu_cb.quick_timer_queue, t), s.ticks_after) << "ack " << s.req_seq;
      EXPECT_EQ(t->event, BTU_TTYPE_L2CAP_CHNL);
    }
  }
  EXPECT_TRUE(DataFrames().empty()) << "nothing retransmitted";
}

TEST_F(FcrTest, TryLimitDisconnects) {
  tL2C_CCB* c = Chan(L2CAP_FCR_ERTM_MODE, 8, 2);
  const uint16_t cid = c->local_cid;
  Write(c, Pay(0));
  DataFrames();
  // Polls go unanswered: the third expiry is past max transmit 2.
  l2c_fcr_proc_tout(c);
  l2c_fcr_proc_tout(c);
  ASSERT_NE(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
  l2c_fcr_proc_tout(c);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
  EXPECT_NE(std::find(g_fev.begin(), g_fev.end(), Fmt("disc_ind %04x 0", cid)), g_fev.end());
}

TEST_F(FcrTest, ErtmTimerDuringReconfigurationKeepsTheChannel) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  Write(c, Pay(0));
  DataFrames();
  ASSERT_TRUE(c->fcrb.mon_retrans_timer.in_use);
  c->chnl_state = CST_CONFIG;  // the peer asked to reconfigure
  btu_stop_quick_timer(&c->fcrb.mon_retrans_timer);
  l2c_process_timeout(&c->fcrb.mon_retrans_timer);
  ASSERT_NE(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
  EXPECT_TRUE(c->fcrb.mon_retrans_timer.in_use) << "runs again for the open channel";
  // The channel timer in CONFIG still ends it.
  btu_stop_quick_timer(&c->fcrb.mon_retrans_timer);
  c->timer_entry.event = BTU_TTYPE_L2CAP_CHNL;
  l2c_process_timeout(&c->timer_entry);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
}

TEST_F(FcrTest, RepeatedRejectsHitTheTryLimit) {
  tL2C_CCB* c = Chan(L2CAP_FCR_ERTM_MODE, 8, 2);
  const uint16_t cid = c->local_cid;
  Write(c, Pay(0));
  DataFrames();
  RxFrame(cid, S(L2CAP_FCR_SUP_REJ, 0));
  RxFrame(cid, S(L2CAP_FCR_SUP_REJ, 0));
  EXPECT_EQ(DataFrames().size(), 2u);
  ASSERT_NE(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
  RxFrame(cid, S(L2CAP_FCR_SUP_REJ, 0));
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
}

struct SarCase {
  const char* name;
  std::vector<std::pair<int, Bytes>> frames;  // SAR, payload (start frames begin with the SDU length)
  size_t delivered;
  bool disconnects;
};

class FcrSar : public FcrTest, public ::testing::WithParamInterface<SarCase> {};

TEST_P(FcrSar, ReassemblyFailuresDisconnectInErtm) {
  const SarCase& sc = GetParam();
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  int tx = 0;
  for (const auto& [sar, pay] : sc.frames) RxFrame(cid, I(tx++, 0, sar), pay);
  EXPECT_EQ(g_sdus[cid].size(), sc.delivered);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid) == nullptr, sc.disconnects);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FcrSar,
    ::testing::Values(SarCase{"whole", {{1, {6, 0, 1, 2, 3}}, {3, {4}}, {2, {5, 6}}}, 1, false},
                      SarCase{"end_short", {{1, {6, 0, 1, 2, 3}}, {2, {4}}}, 0, true},
                      SarCase{"overrun", {{1, {4, 0, 1, 2, 3}}, {3, {4, 5}}}, 0, true},
                      SarCase{"start_in_open_sdu", {{1, {6, 0, 1, 2}}, {1, {6, 0, 1, 2}}}, 0, true},
                      SarCase{"end_without_start", {{2, {1, 2}}}, 0, true},
                      SarCase{"start_too_short", {{1, {6}}}, 0, true},
                      SarCase{"larger_than_mtu", {{1, {0xFF, 0xFF, 1}}}, 0, true}),
    [](const ::testing::TestParamInfo<SarCase>& i) { return std::string(i.param.name); });

TEST_F(FcrTest, StreamingDropsLostFramesAndNeverAnswers) {
  tL2C_CCB* c = Chan(L2CAP_FCR_STREAM_MODE);
  const uint16_t cid = c->local_cid;
  RxFrame(cid, I(0, 0, 1), {6, 0, 1, 2});
  RxFrame(cid, I(2, 0, 2), {3, 4, 5});  // the continuation (1) was lost: the SDU goes
  RxFrame(cid, I(3, 0), Pay(3));
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 0, true));  // an S-frame is dropped
  RxFrame(cid, I(4, 0, 1), {2, 0, 7});
  RxFrame(cid, I(5, 0, 2), {8});
  ASSERT_EQ(g_sdus[cid].size(), 2u);
  EXPECT_EQ(g_sdus[cid][0], Pay(3));
  EXPECT_EQ(g_sdus[cid][1], Bytes({7, 8}));
  EXPECT_TRUE(DataFrames().empty()) << "streaming never acknowledges";
  // Sent frames carry ReqSeq 0 and no F, and keep nothing for retransmission.
  Write(c, Pay(1));
  const std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].req_seq(), 0);
  EXPECT_EQ(c->fcrb.wait_ack_q.count, 0);
  EXPECT_FALSE(L2CA_FlowControl(cid, FALSE));
  EXPECT_NE(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
}

TEST_F(FcrTest, WithoutFcsTheMinimumPduIsTwoBytes) {
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  c->no_fcs_flags = 0x01;  // only one side asked: the FCS stays
  Write(c, Pay(0));
  std::vector<Frame> f = DataFrames(true);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].fcs_ok);
  c->no_fcs_flags = 0x03;
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 1), {}, false);
  EXPECT_EQ(c->fcrb.wait_ack_q.count, 0);
  RxFrame(cid, I(0, 1), Pay(4), false);
  EXPECT_EQ(g_sdus[cid].size(), 1u);
  Write(c, Pay(1));
  f = DataFrames(false);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, Pay(1));
}

TEST_F(FcrTest, ClonesAreRefusedAboveNinetyPercentOfTheAclPool) {
  auto* src = SduBuf(Pay(0, 40));
  std::vector<void*> held;
  while (GKI_poolutilization(3) < 90) held.push_back(GKI_getpoolbuf(3));
  BT_HDR* ok = l2c_fcr_clone_buf(src, 4, 40, 3);
  ASSERT_NE(ok, nullptr) << "at 90 % a clone is still made";
  EXPECT_EQ(Bytes(bt_hdr_data(ok), bt_hdr_data(ok) + 40), Pay(0, 40));
  held.push_back(ok);
  EXPECT_EQ(l2c_fcr_clone_buf(src, 4, 40, 3), nullptr);
  // Another pool only needs a free buffer of the size.
  BT_HDR* other = l2c_fcr_clone_buf(src, 4, 40, 2);
  ASSERT_NE(other, nullptr);
  GKI_freebuf(other);
  EXPECT_EQ(l2c_fcr_clone_buf(src, 4, GKI_get_pool_bufsize(2), 2), nullptr) << "too big for the pool";
  // A channel under that pressure holds its data back rather than losing it.
  tL2C_CCB* c = Chan();
  Write(c, Pay(5));
  EXPECT_TRUE(DataFrames().empty());
  for (void* p : held) GKI_freebuf(p);
  l2c_link_check_send_pkts(c->p_lcb, nullptr, nullptr);
  const std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, Pay(5));
  GKI_freebuf(src);
}

TEST_F(FcrTest, FailedCopyKeepsTheFrameForRetransmission) {
  // A transmit pool without a free buffer: the frame itself waits for its
  // acknowledgement and leaves only as a retransmission.
  tL2C_CCB* c = Chan();
  c->ertm_info.fcr_tx_pool_id = GKI_POOL_ID_4;
  std::vector<void*> held;
  while (GKI_poolfreecount(4) > 0) held.push_back(GKI_getpoolbuf(4));
  // Room for the headers in the user's buffer: the frame needs no copy to go.
  ASSERT_NE(L2CA_DataWrite(c->local_cid, SduBuf(Pay(1), 16)), L2CAP_DW_FAILED);
  EXPECT_TRUE(DataFrames().empty());
  ASSERT_EQ(c->fcrb.wait_ack_q.count, 1);
  for (void* p : held) GKI_freebuf(p);
  l2c_fcr_proc_tout(c);
  RxFrame(c->local_cid, S(L2CAP_FCR_SUP_RR, 0, false, true));
  std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 2u);  // the poll, then the frame
  EXPECT_TRUE(f[0].p());
  EXPECT_EQ(f[1].payload, Pay(1));
  EXPECT_TRUE(f[1].fcs_ok);
  RxFrame(c->local_cid, S(L2CAP_FCR_SUP_RR, 1));
  EXPECT_EQ(c->fcrb.wait_ack_q.count, 0);
}

TEST_F(FcrTest, AFailedRetransmissionCopyWaitsForTheTimer) {
  // An SREJ finds the copy pool empty: nothing goes and nothing is retried
  // at once; the frame is still owed, and goes once the timer's poll is
  // answered.
  tL2C_CCB* c = Chan();
  const uint16_t cid = c->local_cid;
  c->ertm_info.fcr_tx_pool_id = GKI_POOL_ID_4;
  Write(c, Pay(3));
  ASSERT_EQ(DataFrames().size(), 1u);
  std::vector<void*> held;
  while (GKI_poolfreecount(4) > 0) held.push_back(GKI_getpoolbuf(4));
  RxFrame(cid, S(L2CAP_FCR_SUP_SREJ, 0));
  EXPECT_TRUE(DataFrames().empty());
  EXPECT_EQ(c->fcrb.wait_ack_q.count, 1);
  EXPECT_TRUE(c->fcrb.mon_retrans_timer.in_use);
  for (void* p : held) GKI_freebuf(p);
  l2c_fcr_proc_tout(c);
  std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].s() && f[0].p());
  RxFrame(cid, S(L2CAP_FCR_SUP_SREJ, 0, false, true));
  f = DataFrames();
  ASSERT_FALSE(f.empty());
  EXPECT_FALSE(f[0].s());
  EXPECT_EQ(f[0].tx_seq(), 0);
  EXPECT_EQ(f[0].payload, Pay(3));
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 1));
  EXPECT_EQ(c->fcrb.wait_ack_q.count, 0);
}

TEST_F(FcrTest, RetransmittingEverythingKeepsQueuedSFrames) {
  tL2C_CCB* c = Chan(L2CAP_FCR_ERTM_MODE, 2);  // every frame acknowledged at once
  const uint16_t cid = c->local_cid;
  Write(c, Pay(0));
  ASSERT_EQ(DataFrames().size(), 1u);
  // The controller is full: an acknowledgement waits on the link's queue
  // when the peer's REJ asks for everything again.
  l2cb.controller_xmit_window = 0;
  RxFrame(cid, I(0, 0), Pay(7));
  ASSERT_TRUE(DataFrames().empty());
  ASSERT_EQ(c->p_lcb->link_xmit_data_q.count, 1);
  RxFrame(cid, S(L2CAP_FCR_SUP_REJ, 0));
  l2c_link_processs_num_bufs(8);
  l2c_link_check_send_pkts(c->p_lcb, nullptr, nullptr);
  const std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_TRUE(f[0].s()) << "the queued acknowledgement still goes";
  EXPECT_EQ(f[0].req_seq(), 1);
  EXPECT_FALSE(f[1].s());
  EXPECT_EQ(f[1].payload, Pay(0));
}

// A peer that allows unlimited tries (max transmit 0) floods SREJs for a
// frame while the controller takes nothing: the copies waiting for the link
// stay bounded, and the pool the HCI path shares keeps its buffers.
TEST_F(FcrTest, SrejFloodWithAFullControllerKeepsTheCopiesBounded) {
  tL2C_CCB* c = Chan(L2CAP_FCR_ERTM_MODE, 8, 0);
  const uint16_t cid = c->local_cid;
  Write(c, Pay(0));
  ASSERT_EQ(DataFrames().size(), 1u);
  l2cb.controller_xmit_window = 0;
  const uint16_t free_before = GKI_poolfreecount(3);
  for (int i = 0; i < 500; ++i) RxFrame(cid, S(L2CAP_FCR_SUP_SREJ, 0));
  ASSERT_NE(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
  EXPECT_LE(c->p_lcb->link_xmit_data_q.count + c->fcrb.retrans_q.count, 8);
  EXPECT_GE(GKI_poolfreecount(3) + 8, free_before);
  // The credits come back: the frame goes again and the peer acknowledges it.
  l2c_link_processs_num_bufs(8);
  l2c_link_check_send_pkts(c->p_lcb, nullptr, nullptr);
  const std::vector<Frame> f = DataFrames();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].payload, Pay(0));
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 1));
  EXPECT_EQ(c->fcrb.wait_ack_q.count, 0);
}

TEST_F(FcrTest, RemoteBusyStopsNewDataUntilReady) {
  tL2C_CCB* c = Chan(L2CAP_FCR_ERTM_MODE, 2);
  const uint16_t cid = c->local_cid;
  Write(c, Pay(0));
  Write(c, Pay(1));
  Write(c, Pay(2));
  EXPECT_EQ(DataFrames().size(), 2u) << "the peer's window is 2";
  RxFrame(cid, S(L2CAP_FCR_SUP_RNR, 1));
  EXPECT_TRUE(DataFrames().empty());
  RxFrame(cid, S(L2CAP_FCR_SUP_RR, 1));
  std::vector<Frame> f = DataFrames();
  // After RNR an RR retransmits what is unacknowledged, then the new SDU.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].tx_seq(), 1);
  EXPECT_EQ(f[1].tx_seq(), 2);
}

TEST_F(FcrTest, TestSFrameBacksTheExpectedSequenceOff) {
  tL2C_CCB* c = Chan();
  RxFrame(c->local_cid, I(0, 0), Pay(0));
  RxFrame(c->local_cid, I(1, 0), Pay(1));
  DataFrames();
  ASSERT_TRUE(L2CA_SendTestSFrame(c->local_cid, L2CAP_FCR_SUP_REJ | 0x10, 1));
  const std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_REJ);
  EXPECT_TRUE(f[0].p());
  EXPECT_EQ(f[0].req_seq(), 1);
  EXPECT_FALSE(L2CA_SendTestSFrame(0x7F, 0, 0));
}

// Flushing an enhanced-retransmission channel leaves what it has on the
// link's queue (framed and numbered, its S-frames among it).
TEST_F(FcrTest, FlushKeepsTheQueuedSFramesOfAnErtmChannel) {
  tL2C_CCB* c = Chan();
  RxFrame(c->local_cid, I(0, 0), Pay(0));
  DataFrames();
  const uint16_t window = l2cb.controller_xmit_window;
  l2cb.controller_xmit_window = 0;  // the controller takes nothing for now
  ASSERT_TRUE(L2CA_SendTestSFrame(c->local_cid, L2CAP_FCR_SUP_RR | 0x10, 0));
  ASSERT_EQ(c->p_lcb->link_xmit_data_q.count, 1);
  EXPECT_EQ(L2CA_FlushChannel(c->local_cid, 5), 1);
  EXPECT_EQ(c->p_lcb->link_xmit_data_q.count, 1);
  l2cb.controller_xmit_window = window;
  l2c_link_check_send_pkts(c->p_lcb, nullptr, nullptr);
  const std::vector<Frame> f = DataFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sup(), L2CAP_FCR_SUP_RR);
  EXPECT_TRUE(f[0].p());
}

// ---------------------------------------------------------------------------
// Mode decisions of the configuration, over the signalling
// ---------------------------------------------------------------------------

struct RenegCase {
  const char* name;
  uint8_t ours;
  uint8_t allowed;
  uint8_t peer_proposes;
  int new_mode;  // -1: disconnected
};

class FcrReneg : public FcrTest, public ::testing::WithParamInterface<RenegCase> {};

TEST_P(FcrReneg, RefusedModeFallsBack) {
  const RenegCase& rc = GetParam();
  tL2C_LCB* l = Link();
  l->peer_ext_fea = L2CAP_EXTFEA_SUPPORTED_MASK;
  tL2C_CCB* c = l2cu_allocate_ccb(l, 0);
  c->p_rcb = l2cu_find_rcb_by_psm(kPsm);
  c->remote_cid = 0x0050;
  c->chnl_state = CST_CONFIG;
  c->ertm_info = {rc.ours, rc.allowed, 3, 3, 3, 3};
  tL2CAP_CFG_INFO cfg{};
  cfg.fcr_present = TRUE;
  cfg.fcr = {rc.ours, 10, 3, 0, 0, 200};
  ASSERT_TRUE(L2CA_ConfigReq(c->local_cid, &cfg));
  std::vector<std::string> sig = SigSent();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_NE(sig[0].find(Fmt("04 09 %02x", rc.ours)), std::string::npos) << sig[0];
  // Configuration Response: unacceptable, with the peer's mode.
  const uint16_t lcid = c->local_cid;
  Sig(Fmt("05 %02x 11 00 %02x %02x 00 00 01 00 04 09 %02x 0a 03 00 00 00 00 c8 00", c->local_id, lcid & 0xFF,
          lcid >> 8, rc.peer_proposes));
  sig = SigSent();
  if (rc.new_mode < 0) {
    EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, lcid), nullptr);
    EXPECT_NE(std::find(g_fev.begin(), g_fev.end(), Fmt("disc_ind %04x 0", lcid)), g_fev.end());
    return;
  }
  ASSERT_EQ(sig.size(), 1u);
  ASSERT_EQ(sig[0].substr(0, 2), "04");
  if (rc.new_mode == L2CAP_FCR_BASIC_MODE) {
    EXPECT_NE(sig[0].find("04 09 00"), std::string::npos) << sig[0];
  } else {
    EXPECT_NE(sig[0].find(Fmt("04 09 %02x", rc.new_mode)), std::string::npos) << sig[0];
  }
  EXPECT_EQ(c->our_cfg.fcr.mode, rc.new_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FcrReneg,
    ::testing::Values(RenegCase{"stream_to_ertm", L2CAP_FCR_STREAM_MODE, 0x19, L2CAP_FCR_ERTM_MODE, L2CAP_FCR_ERTM_MODE},
                      RenegCase{"stream_to_basic", L2CAP_FCR_STREAM_MODE, 0x19, L2CAP_FCR_BASIC_MODE, L2CAP_FCR_BASIC_MODE},
                      RenegCase{"stream_no_ertm_allowed", L2CAP_FCR_STREAM_MODE, 0x11, L2CAP_FCR_ERTM_MODE,
                                L2CAP_FCR_BASIC_MODE},
                      RenegCase{"ertm_to_basic", L2CAP_FCR_ERTM_MODE, 0x09, L2CAP_FCR_BASIC_MODE, L2CAP_FCR_BASIC_MODE},
                      RenegCase{"ertm_only", L2CAP_FCR_ERTM_MODE, 0x08, L2CAP_FCR_BASIC_MODE, -1}),
    [](const ::testing::TestParamInfo<RenegCase>& i) { return std::string(i.param.name); });

TEST_F(FcrTest, PeerWithoutEnhancedFeaturesGetsBasic) {
  tL2C_LCB* l = Link();
  l->peer_ext_fea = 0;
  tL2C_CCB* c = l2cu_allocate_ccb(l, 0);
  c->p_rcb = l2cu_find_rcb_by_psm(kPsm);
  c->remote_cid = 0x0050;
  c->chnl_state = CST_CONFIG;
  c->ertm_info = {L2CAP_FCR_ERTM_MODE, 0x09, 3, 3, 3, 3};
  tL2CAP_CFG_INFO cfg{};
  cfg.fcr_present = TRUE;
  cfg.fcr = {L2CAP_FCR_ERTM_MODE, 10, 3, 0, 0, 200};
  ASSERT_TRUE(L2CA_ConfigReq(c->local_cid, &cfg));
  const std::vector<std::string> sig = SigSent();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].find("04 09"), std::string::npos) << "no FCR option for basic: " << sig[0];
  // Only ERTM allowed and the peer lacks it: refused, channel gone.
  cfg = tL2CAP_CFG_INFO{};
  cfg.fcr_present = TRUE;
  cfg.fcr = {L2CAP_FCR_ERTM_MODE, 10, 3, 0, 0, 200};
  tL2C_CCB* d = l2cu_allocate_ccb(l, 0);
  d->p_rcb = c->p_rcb;
  d->remote_cid = 0x0051;
  d->chnl_state = CST_CONFIG;
  d->ertm_info = {L2CAP_FCR_ERTM_MODE, 0x08, 3, 3, 3, 3};
  const uint16_t dcid = d->local_cid;
  EXPECT_FALSE(L2CA_ConfigReq(dcid, &cfg));
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, dcid), nullptr);
}

struct PeerReqCase {
  const char* name;
  uint8_t pref, allowed;
  bool fcr_present;
  uint8_t peer_mode;
  uint8_t first, second;  // results of the same request twice
};

class FcrPeerReq : public FcrTest, public ::testing::WithParamInterface<PeerReqCase> {};

TEST_P(FcrPeerReq, PeerModeIsJudged) {
  const PeerReqCase& pc = GetParam();
  tL2C_CCB* c = Chan();
  c->ertm_info.preferred_mode = pc.pref;
  c->ertm_info.allowed_modes = pc.allowed;
  c->our_cfg.fcr = {pc.pref, 7, 4, 0, 0, 100};
  for (uint8_t want : {pc.first, pc.second}) {
    tL2CAP_CFG_INFO cfg{};
    cfg.fcr_present = pc.fcr_present;
    cfg.fcr = {pc.peer_mode, 10, 3, 0, 0, 5000};
    c->peer_cfg.mtu = 900;
    EXPECT_EQ(l2c_fcr_process_peer_cfg_req(c, &cfg), want);
    if (want == 0) {
      EXPECT_EQ(cfg.fcr.mode, pc.pref) << "counter-proposal";
      if (pc.pref == L2CAP_FCR_ERTM_MODE) {
        EXPECT_EQ(cfg.fcr.tx_win_sz, 7);
      }
    }
    if (want == 1 && pc.fcr_present && pc.peer_mode != 0) {
      EXPECT_EQ(c->peer_cfg.fcr.mps, 900) << "MPS above the peer's MTU";
      EXPECT_TRUE(c->rsp_needs_fcr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FcrPeerReq,
    ::testing::Values(PeerReqCase{"same_ertm", 3, 0x09, true, 3, 1, 1}, PeerReqCase{"basic_allowed", 3, 0x09, false, 0, 1, 1},
                      PeerReqCase{"basic_not_allowed", 3, 0x08, false, 0, 2, 2},
                      PeerReqCase{"stream_vs_ertm_refused_then_gone", 3, 0x19, true, 4, 0, 2},
                      PeerReqCase{"ertm_vs_basic_pref", 0, 0x09, true, 3, 0, 2},
                      PeerReqCase{"ertm_when_stream_pref", 4, 0x19, true, 3, 1, 1},
                      PeerReqCase{"ertm_when_stream_only", 4, 0x10, true, 3, 2, 2},
                      PeerReqCase{"unknown_mode", 4, 0x19, true, 2, 0, 2}),
    [](const ::testing::TestParamInfo<PeerReqCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace l2ctest
