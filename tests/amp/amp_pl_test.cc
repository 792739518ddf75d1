// Physical links on the wire: the peer's AMP manager speaks A2MP on the
// BR/EDR link, the local AMP controller is controller 1 at the HCI edge (its
// commands read back as bytes, its events posted as the AMP transport posts
// them), and the security record of the peer comes from the device manager
// (a stored link key, the ACL encrypted by an HCI Encryption Change).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "amp/amp_int.h"
#include "tests/amp/a2mp_test_env.h"

namespace l2ctest {
namespace {

using Strs = std::vector<std::string>;

constexpr uint8_t kLinkKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// Above and below kPeer (00:AA:BB:CC:DD:01).
constexpr BD_ADDR kLocalAbove = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
constexpr BD_ADDR kLocalBelow = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x00};
constexpr uint16_t kMaxAssoc = 672;

std::vector<std::string> g_status;
void RecStatus(uint8_t event, const tAMP_STATUS_DATA* d) {
  g_status.push_back(Fmt("ev %d %s %02x", event, d->link_up ? "up" : "down", d->bd_addr[5]));
}

// `n` bytes counting up from `from`, as hex.
std::string Seq(int n, int from) {
  std::string s;
  for (int i = 0; i < n; ++i) s += Fmt(i == 0 ? "%02x" : " %02x", (from + i) & 0xFF);
  return s;
}

class AmpPl : public A2mpWire {
 public:
  using A2mpWire::Peer;
  void SetUp() override {
    A2mpWire::SetUp();
    g_status.clear();
    // The layers' own handlers for what the test drives over HCI.
    const tBTU_DISPATCH dropped = btu_dispatch;
    btu_reset_dispatch();
    const tBTU_DISPATCH real = btu_dispatch;
    btu_dispatch = dropped;
    btu_dispatch.btm_amp_physical_link_complete_evt = real.btm_amp_physical_link_complete_evt;
    btu_dispatch.btm_amp_chan_selected_evt = real.btm_amp_chan_selected_evt;
    btu_dispatch.btm_amp_disconnect_physical_link_complete_evt = real.btm_amp_disconnect_physical_link_complete_evt;
    btu_dispatch.btm_amp_create_phys_link_status_done = real.btm_amp_create_phys_link_status_done;
    btu_dispatch.btm_amp_accept_phys_link_status_done = real.btm_amp_accept_phys_link_status_done;
    btu_dispatch.btm_amp_disconnect_physical_link_status_done = real.btm_amp_disconnect_physical_link_status_done;
    btu_dispatch.btm_amp_write_rem_assoc_done = real.btm_amp_write_rem_assoc_done;
    btu_dispatch.btm_amp_read_local_amp_assoc_done = real.btm_amp_read_local_amp_assoc_done;
    btu_dispatch.btm_sec_encrypt_change = real.btm_sec_encrypt_change;
    btu_dispatch.l2c_link_process_num_completed_pkts = real.l2c_link_process_num_completed_pkts;
    std::memcpy(btm_cb.devcb.local_addr, kLocalAbove, BD_ADDR_LEN);
    ASSERT_EQ(AMP_RegisterForStatusNotif(RecStatus, TRUE, 1), 0);

    Out();  // our Discover Request
    // The peer lists its 802.11 controller 1, and tells its size of ASSOC.
    Peer("03 01 0a 00 9e 02 00 00 00 00 01 01 01 06");
    const Bytes info = Info(kMaxAssoc);
    ASSERT_TRUE(AMP_Add_LC(0, info.data(), static_cast<uint16_t>(info.size())));
    p_rh_ = amp_find_p_rh_by_bd_addr(kPeer);
    ASSERT_NE(p_rh_, nullptr);
    ASSERT_EQ(p_rh_->rcs_num, 1);
    Sent();
    ASSERT_TRUE(amp_prep_get_request(p_rh_, &p_rh_->rc[0], A2MP_GET_INFO_REQ));
    const Strs q = Sent();
    ASSERT_EQ(q.size(), 1u);
    Peer(Fmt("07 %s 12 00 01 00 40 42 0f 00 10 27 00 00 64 00 00 00 00 00 a0 02", q[0].substr(3, 2).c_str()));
    ASSERT_EQ(p_rh_->rc[0].state, 2);
    Sent();
    Amp();
  }
  void TearDown() override {
    for (tAMP_LLCB& l : amp_cb.llcb) btu_stop_timer(&l.state_timer);
    A2mpWire::TearDown();
  }

  // Read Local AMP Info's return parameters: 802.11, powered (status 1).
  static Bytes Info(uint16_t max_assoc) {
    return {0,    1,    0x40, 0x42, 0x0f, 0x00, 0x10, 0x27, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x06,
            0x00, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(max_assoc), static_cast<uint8_t>(max_assoc >> 8),
            0xff, 0xff, 0xff, 0xff, 0x20, 0x4e, 0x00, 0x00};
  }

  // The peer's BR/EDR link key, of that type, and an encrypted ACL link.
  void Secure(uint8_t key_type = 4, bool encrypt = true) {
    const uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, nullptr, nullptr, nullptr, trusted, kLinkKey, key_type, 0));
    tBTM_SEC_DEV_REC* d = btm_find_dev(kPeer);
    ASSERT_NE(d, nullptr);
    d->hci_handle = kHandle;
    if (encrypt) hvp::test::DeliverEvent(HCI_ENCRYPTION_CHANGE_EVT, "00 01 00 01");
  }

  // A2MP messages we sent, with ERTM acknowledged after each round so that
  // queued frames come out.
  Strs Sent() {
    Strs out;
    for (int round = 0; round < 8; ++round) {
      Strs got;
      const std::vector<hvp::test::Packet> pkts = HciSink::Get().Drain();
      for (const hvp::test::Packet& p : pkts) {
        if (p.bytes.size() < 12 || p.bytes[6] != kA2mpCid || p.bytes[7] != 0 || (p.bytes[8] & 0x01)) continue;
        ++ours_;
        got.push_back(ToHex(std::span<const uint8_t>(p.bytes).subspan(10, p.bytes.size() - 12)));
      }
      // The BR/EDR controller has sent them: its credits come back.
      if (!pkts.empty())
        hvp::test::DeliverEvent(HCI_NUM_COMPL_DATA_PKTS_EVT,
                                Bytes{1, static_cast<uint8_t>(kHandle), 0, static_cast<uint8_t>(pkts.size()), 0});
      if (got.empty()) break;
      out.insert(out.end(), got.begin(), got.end());
      const uint16_t ctl = static_cast<uint16_t>(0x0001 | (ours_ << 8));
      Bytes hdr = {4, 0, kA2mpCid, 0, static_cast<uint8_t>(ctl), static_cast<uint8_t>(ctl >> 8)};
      const uint16_t fcs = hvp::test::Crc16(hdr.data(), hdr.size());
      Bytes f = {static_cast<uint8_t>(ctl), static_cast<uint8_t>(ctl >> 8), static_cast<uint8_t>(fcs),
                 static_cast<uint8_t>(fcs >> 8)};
      l2c_rcv_acl_data(AclBuf(kHandle, kA2mpCid, f));
    }
    return out;
  }
  // The first bytes (up to 8) of every command sent to the AMP controller.
  Strs Amp() {
    Strs out;
    for (const hvp::test::Packet& p : HciSink::Get().DrainAmp()) {
      EXPECT_EQ(p.event, BT_EVT_TO_LM_HCI_CMD | 1);
      last_cmd_ = p.bytes;
      out.push_back(ToHex(std::span<const uint8_t>(p.bytes).subspan(0, std::min<size_t>(8, p.bytes.size()))));
    }
    return out;
  }
  // The AMP controller answers.
  static void Status(uint16_t opcode, uint8_t status) {
    hvp::test::DeliverEvent(HCI_COMMAND_STATUS_EVT,
                            Bytes{status, 1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)}, 1);
  }
  static void Complete(uint16_t opcode, const std::string& ret) {
    Bytes b = {1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    const Bytes r = Hex(ret);
    b.insert(b.end(), r.begin(), r.end());
    hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, b, 1);
  }
  static void Evt(uint8_t code, const std::string& params) { hvp::test::DeliverEvent(code, params, 1); }

  // Moves the one-second list, running the AMP manager's timers.
  void Advance(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      GKI_update_timer_list(&btu_cb.timer_queue, 1);
      while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
        if (t->ticks > 0) break;
        GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
        if (t->event >= AMP_TT_RH_REQ && t->event <= AMP_TT_LL_RELEASE) amp_manager_timeout(t);
      }
    }
  }

  // A channel of the logical-link side that waits, in its move, for the
  // peer's ASSOC (what the logical-link side makes when it moves a channel).
  // A fresh channel block of the peer's in `slot`.
  static tAMP_LLCB& PeerChannel(size_t slot, uint16_t lcid, uint8_t state, uint8_t substate) {
    tAMP_LLCB& l = amp_cb.llcb[slot];
    l = tAMP_LLCB{};
    l.in_use = TRUE;
    l.lcid = lcid;
    std::memcpy(l.bd_addr, kPeer, BD_ADDR_LEN);
    l.state = state;
    l.substate = substate;
    return l;
  }

  tAMP_LLCB* MovingChannel() {
    tAMP_LLCB& l = PeerChannel(0, 0x40, LOG_LINK_MOVING, AMP_MOVE_STATE_GET_ASSOC);
    l.criteria = 5;
    l.i_rh = 0;
    l.i_rc = 0;
    return &l;
  }

  // The peer's ASSOC of n bytes arrives for the moving channel: the link starts.
  void PeerAssoc(int n) {
    MovingChannel();
    AnswerAssoc(n);
  }
  // We ask for the peer controller's ASSOC and it answers with n bytes.
  void AnswerAssoc(int n) {
    ASSERT_TRUE(amp_prep_get_request(p_rh_, &p_rh_->rc[0], A2MP_GET_ASSOC_REQ));
    const Strs q = Sent();
    ASSERT_EQ(q.size(), 1u);
    Peer(Fmt("09 %s %02x %02x 01 00 ", q[0].substr(3, 2).c_str(), (n + 2) & 0xFF, (n + 2) >> 8) + Seq(n, 0));
  }

  // Drives the creating side to `substate` (1 to 5) with an ASSOC of 600 bytes.
  void CreateTo(uint8_t substate) {
    Secure();
    PeerAssoc(600);
    EXPECT_EQ(Amp(), Strs{"35 04 23 01 20 04 " + WireKey().substr(0, 5)});
    if (substate == 1) return;
    Status(0x0435, 0);
    EXPECT_EQ(Amp(), Strs{"0b 14 fd 01 00 00 58 02"});
    if (substate == 2) return;
    Complete(0x140B, "00 01");
    EXPECT_EQ(Amp(), Strs{"0b 14 fd 01 f8 00 60 01"});
    Complete(0x140B, "00 01");
    EXPECT_EQ(Amp(), Strs{"0b 14 6d 01 f0 01 68 00"}) << "the third of 600 bytes: 104";
    Complete(0x140B, "00 01");
    EXPECT_TRUE(Amp().empty());
    EXPECT_EQ(Pl().substate, AMP_PL_WAIT_CHANN_SELECT_EVT);
    EXPECT_EQ(p_rh_->rc[0].p_assoc, nullptr) << "written, the peer's ASSOC is freed";
    if (substate == 3) return;
    Evt(HCI_CHANNEL_SELECTED_EVT, "01");
    EXPECT_EQ(Amp(), Strs{"0a 14 05 01 00 00 a0 02"});
    if (substate == 4) return;
    // Our ASSOC in two fragments: 248 of 300, then the last 52.
    Complete(0x140A, "00 01 2c 01 " + Seq(248, 0x80));
    EXPECT_EQ(Amp(), Strs{"0a 14 05 01 f8 00 a0 02"});
    Complete(0x140A, "00 01 34 00 " + Seq(52, 0x80 + 248));
    const Strs req = Sent();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0], Fmt("0a %s 2e 01 01 01 ", req[0].substr(3, 2).c_str()) + Seq(300, 0x80));
    req_id_ = req[0].substr(3, 2);
    EXPECT_EQ(Pl().substate, AMP_PL_WAIT_CREATE_PHYS_L_COMPL);
  }

  // Drives the accepting side to `substate` (11 to 13) with an ASSOC of 300 bytes.
  void AcceptTo(uint8_t substate) {
    Secure();
    PeerCreate("05", 300);
    EXPECT_EQ(Sent(), Strs{"0b 05 03 00 01 01 00"});
    if (substate == 11) return;
    Status(0x0436, 0);
    if (substate == 12) return;
    Complete(0x140B, "00 01");
    Complete(0x140B, "00 01");
  }

  // The peer's Create Physical Link Request with an ASSOC of n bytes.
  void PeerCreate(const std::string& id, int n) {
    Peer(Fmt("0a %s %02x %02x 01 01 ", id.c_str(), (n + 2) & 0xFF, (n + 2) >> 8) + Seq(n, 0x40));
  }

  // The dedicated 802.11 key as the controller gets it (HMAC output order).
  static std::string WireKey() {
    uint8_t twice[32], gamp[32], ded[32];
    std::memcpy(twice, kLinkKey, 16);
    std::memcpy(twice + 16, kLinkKey, 16);
    amp_sec_hmac("gamp", twice, gamp);
    amp_sec_hmac("802b", gamp, ded);
    std::reverse(ded, ded + 32);
    return ToHex(std::span<const uint8_t>(ded, 32));
  }

  static tAMP_PL& Pl() { return amp_cb.lc.pl; }
  static bool NoTimers() {
    const tAMP_PL& p = Pl();
    return !p.create_timer.in_use && !p.disc_timer.in_use && !p.link_timer.in_use;
  }

  tAMP_RH* p_rh_ = nullptr;
  std::string req_id_;
  Bytes last_cmd_;
};

TEST_F(AmpPl, CreatingSideEndToEnd) {
  CreateTo(5);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(last_cmd_)), "0a 14 05 01 f8 00 a0 02");
  EXPECT_TRUE(Pl().create_timer.in_use) << "the peer's answer is awaited";
  // The peer accepts; then its controller and ours complete the link.
  Peer("0b " + req_id_ + " 03 00 01 01 00");
  EXPECT_FALSE(Pl().create_timer.in_use);
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01");
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  EXPECT_EQ(amp_cb.lc.state, AMP_LC_IN_USE);
  EXPECT_EQ(g_status, Strs{"ev 0 up 01"});
  EXPECT_EQ(btu_remaining_time(&Pl().link_timer), 30u) << "inactive for 30 s unless a channel is configured on it";
  EXPECT_EQ(Pl().link_timer.event, AMP_TT_PL_INACT);
  // The dedicated key is stored once the link is up.
  uint8_t type = 0, key[32];
  ASSERT_NE(btm_sec_get_amp_key(kPeer, BTM_AMP_KEY_TYPE_DEDICATED_1, &type, key), nullptr);
  std::reverse(key, key + 32);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(key, 32)), WireKey());
  EXPECT_EQ(amp_find_operational_phys_link_to_bd_addr(&amp_cb.lc, kPeer), &Pl());
  EXPECT_TRUE(Amp().empty());
}

TEST_F(AmpPl, TheCreateCommandCarriesTheWholeDedicatedKey) {
  Secure();
  PeerAssoc(10);
  Amp();
  EXPECT_EQ(ToHex(std::span<const uint8_t>(last_cmd_).subspan(6)), WireKey());
}

TEST_F(AmpPl, UnusedLinkIsTornDownThirtySecondsAfterComingUp) {
  CreateTo(5);
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01");
  Sent();
  // The channel that asked for the link gives up its move: no channel is
  // ever configured on it.
  ASSERT_EQ(Pl().num_llcbs, 1);
  amp_ll_give_up_move(&amp_cb.llcb[0]);
  ASSERT_EQ(Pl().num_llcbs, 0);
  Sent();
  Advance(29);
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  EXPECT_TRUE(Amp().empty());
  Advance(1);
  EXPECT_EQ(Amp(), Strs{"37 04 02 01 1f"});
  EXPECT_EQ(Pl().state, AMP_PL_DISCONNECTING);
  EXPECT_EQ(Pl().substate, AMP_PL_DISCONN_FROM_OPERAT);
  const Strs a2mp = Sent();
  ASSERT_EQ(a2mp.size(), 1u);
  EXPECT_EQ(a2mp[0].substr(0, 2), "0c");
  EXPECT_EQ(a2mp[0].substr(6), "02 00 01 01");
  Status(0x0437, 0);
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 16");
  EXPECT_FALSE(Pl().in_use);
  EXPECT_EQ(amp_cb.lc.cur_num_phs_lnks, 0);
  EXPECT_EQ(g_status, (Strs{"ev 0 up 01", "ev 0 down 01"}));
  // The peer's answer still finds the released link's request.
  EXPECT_TRUE(NoTimers());
  Peer("0d " + a2mp[0].substr(3, 2) + " 03 00 01 01 00");
  EXPECT_EQ(Pl().disc_id, 0);
}

TEST_F(AmpPl, AcceptingSide) {
  Secure();
  PeerCreate("05", 300);
  EXPECT_EQ(Sent(), Strs{"0b 05 03 00 01 01 00"});
  EXPECT_EQ(Amp(), Strs{"36 04 23 01 20 04 " + WireKey().substr(0, 5)});
  EXPECT_EQ(Pl().state, AMP_PL_ACCEPTING);
  EXPECT_FALSE(Pl().initiator);
  Status(0x0436, 0);
  EXPECT_EQ(Amp(), Strs{"0b 14 fd 01 00 00 2c 01"});
  Complete(0x140B, "00 01");
  EXPECT_EQ(Amp(), Strs{"0b 14 39 01 f8 00 34 00"});
  Complete(0x140B, "00 01");
  EXPECT_EQ(Pl().substate, AMP_PL_WAIT_ACCEPT_PHYS_L_COMPL);
  EXPECT_EQ(Pl().p_assoc, nullptr);
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01");
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  EXPECT_EQ(p_rh_->rc[0].state, 4);
  EXPECT_EQ(g_status, Strs{"ev 0 up 01"});
  // A second request for the same controller: the link exists.
  PeerCreate("06", 4);
  EXPECT_EQ(Sent(), Strs{"0b 06 03 00 01 01 05"});
}

// An AMP link needs a key from simple pairing on an encrypted link.
struct SecCase {
  const char* name;
  uint8_t key_type;
  bool encrypted;
  bool have_key;
  uint8_t status;
};
void PrintTo(const SecCase& c, std::ostream* os) { *os << c.name; }
class AmpPlSecurity : public AmpPl, public ::testing::WithParamInterface<SecCase> {};

TEST_P(AmpPlSecurity, PeerRequestAnsweredByTheKeyItCanHave) {
  const SecCase& c = GetParam();
  if (c.have_key) Secure(c.key_type, c.encrypted);
  PeerCreate("07", 20);
  EXPECT_EQ(Sent(), Strs{Fmt("0b 07 03 00 01 01 %02x", c.status)});
  const Strs cmds = Amp();
  if (c.status == 0) {
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].substr(0, 5), "36 04");
  } else {
    EXPECT_TRUE(cmds.empty()) << "no command for a refused link";
    EXPECT_FALSE(Pl().in_use);
    EXPECT_EQ(amp_cb.lc.cur_num_phs_lnks, 0);
  }
}

TEST_P(AmpPlSecurity, OurOwnCreationNeedsTheSameKey) {
  const SecCase& c = GetParam();
  if (c.have_key) Secure(c.key_type, c.encrypted);
  PeerAssoc(20);
  const Strs cmds = Amp();
  if (c.status == 0) {
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].substr(0, 5), "35 04");
    return;
  }
  EXPECT_TRUE(cmds.empty());
  EXPECT_EQ(Pl().key_mark, AMP_PL_KEY_NONE);
  EXPECT_FALSE(Pl().in_use);
  EXPECT_EQ(amp_cb.llcb[0].state, BR_EDR) << "the channel goes back at once";
  EXPECT_EQ(amp_cb.lc.cur_num_phs_lnks, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, AmpPlSecurity,
                         ::testing::Values(SecCase{"ssp_unauthenticated", 4, true, true, 0},
                                           SecCase{"ssp_authenticated", 5, true, true, 0},
                                           SecCase{"legacy_combination", 0, true, true, 6},
                                           SecCase{"legacy_local_unit", 1, true, true, 6},
                                           SecCase{"legacy_remote_unit", 2, true, true, 6},
                                           SecCase{"debug", 3, true, true, 6},
                                           SecCase{"not_encrypted", 4, false, true, 6},
                                           SecCase{"no_key", 4, true, false, 6}),
                         [](const ::testing::TestParamInfo<SecCase>& i) { return std::string(i.param.name); });

// Crossed creations settle by address.
TEST_F(AmpPl, CrossedCreationsWeWin) {
  CreateTo(5);
  PeerCreate("20", 30);
  EXPECT_EQ(Sent(), Strs{"0b 20 03 00 01 01 03"});
  EXPECT_TRUE(Amp().empty());
  EXPECT_EQ(Pl().state, AMP_PL_CREATING);
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01");
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  EXPECT_TRUE(Pl().initiator);
}

TEST_F(AmpPl, CrossedCreationsPeerWins) {
  std::memcpy(btm_cb.devcb.local_addr, kLocalBelow, BD_ADDR_LEN);
  CreateTo(5);
  PeerCreate("21", 30);
  EXPECT_EQ(Sent(), Strs{"0b 21 03 00 01 01 00"});
  EXPECT_EQ(Amp(), Strs{"37 04 02 01 1f"}) << "our attempt goes";
  EXPECT_EQ(Pl().substate, AMP_PL_DISCONN_TO_ACCEPT);
  EXPECT_EQ(amp_cb.llcb[0].state, BR_EDR) << "the channel waiting for our link goes back";
  Status(0x0437, 0);
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 16");
  EXPECT_TRUE(Pl().in_use) << "waiting for the cancelled link's completion";
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "02 01");
  EXPECT_EQ(Pl().state, AMP_PL_ACCEPTING);
  EXPECT_EQ(Pl().handle, 2);
  EXPECT_EQ(Amp(), Strs{"36 04 23 02 20 04 " + WireKey().substr(0, 5)});
  EXPECT_EQ(amp_cb.lc.cur_num_phs_lnks, 1);
  Status(0x0436, 0);
  EXPECT_EQ(Amp(), Strs{"0b 14 23 02 00 00 1e 00"}) << "the peer's 30 bytes";
  EXPECT_EQ(ToHex(std::span<const uint8_t>(last_cmd_).subspan(8)), Seq(30, 0x40));
  Complete(0x140B, "00 02");
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 02");
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  EXPECT_TRUE(Sent().empty()) << "no Disconnect Request for the attempt the peer won";
  // The accepted link came up without a channel; one only moving onto it
  // does not stop the time: it goes 30 s after coming up, with the peer told.
  ASSERT_EQ(Pl().num_llcbs, 1);
  Advance(29);
  EXPECT_TRUE(Amp().empty());
  Advance(1);
  EXPECT_EQ(Amp(), Strs{"37 04 02 02 1f"});
  const Strs a2mp = Sent();
  ASSERT_EQ(a2mp.size(), 1u);
  EXPECT_EQ(a2mp[0].substr(0, 2), "0c");
}

TEST_F(AmpPl, PeerRequestWhileReadingOurAssocWinsAndLateFragmentsAreDropped) {
  CreateTo(4);
  PeerCreate("22", 30);
  EXPECT_EQ(Sent(), Strs{"0b 22 03 00 01 01 00"});
  EXPECT_EQ(Pl().substate, AMP_PL_DISCONN_TO_ACCEPT);
  // A fragment of our ASSOC that was on its way must not land in the peer's;
  // its credit lets our disconnection out, and no further read follows.
  Complete(0x140A, "00 01 2c 01 " + Seq(248, 0x80));
  EXPECT_EQ(Amp(), Strs{"37 04 02 01 1f"});
  ASSERT_NE(Pl().p_assoc, nullptr);
  EXPECT_EQ(Pl().assoc_len, 30);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(bt_hdr_data(Pl().p_assoc), 30)), Seq(30, 0x40));
}

// Every failure of the state tables, from the substate it happens in.
struct FailCase {
  const char* name;
  bool accepting;     // else creating
  uint8_t substate;   // reached before the failure
  void (*fail)(AmpPl*);
  bool hci_disc;      // Disconnect Physical Link goes to the controller
  bool a2mp_disc;     // the peer is told
  bool released;      // else DISCONNECTING 22
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class AmpPlFail : public AmpPl, public ::testing::WithParamInterface<FailCase> {};

const FailCase kFails[] = {
    {"create_status", false, 1, [](AmpPl* t) { t->Status(0x0435, 0x0c); }, false, false, true},
    {"peer_assoc_above_local_max", false, 1,
     [](AmpPl* t) { amp_cb.lc.info.max_assoc_len = 100, t->Status(0x0435, 0); }, true, false, false},
    {"peer_assoc_lost", false, 1,
     [](AmpPl* t) {
       tAMP_RC& rc = amp_cb.rh[0].rc[0];
       GKI_freebuf(rc.p_assoc);
       rc.p_assoc = nullptr;
       t->Status(0x0435, 0);
     },
     true, false, false},
    {"write_assoc_failed", false, 2, [](AmpPl* t) { t->Complete(0x140B, "12 01"); }, true, false, false},
    // The write never completed: the disconnection waits for its credit.
    {"create_timeout_writing", false, 2, [](AmpPl* t) { t->Advance(8), t->Complete(0x140B, "00 01"); }, true, false,
     false},
    {"read_assoc_failed", false, 4, [](AmpPl* t) { t->Complete(0x140A, "12 01 00 00"); }, true, false, false},
    {"read_assoc_too_long", false, 4,
     [](AmpPl* t) { t->Complete(0x140A, "00 01 f0 00 " + Seq(248, 0)); }, true, false, false},
    {"link_complete_failed_early", false, 3, [](AmpPl* t) { t->Evt(HCI_PHYSICAL_LINK_COMP_EVT, "0d 01"); }, false,
     false, true},
    {"link_complete_failed", false, 5, [](AmpPl* t) { t->Evt(HCI_PHYSICAL_LINK_COMP_EVT, "0d 01"); }, false, true,
     true},
    {"create_timeout_sent", false, 5, [](AmpPl* t) { t->Advance(8); }, true, true, false},
    {"peer_refuses", false, 5,
     [](AmpPl* t) { t->Peer("0b " + t->req_id_ + " 03 00 01 01 01"); }, true, false,
     false},
    {"controller_disconnects", false, 3, [](AmpPl* t) { t->Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 08"); },
     false, false, true},
    {"accept_status", true, 11, [](AmpPl* t) { t->Status(0x0436, 0x0c); }, false, true, true},
    {"accept_write_failed", true, 12, [](AmpPl* t) { t->Complete(0x140B, "12 01"); }, true, true, false},
    {"accept_link_complete_failed", true, 13, [](AmpPl* t) { t->Evt(HCI_PHYSICAL_LINK_COMP_EVT, "0d 01"); },
     false, true, true},
    {"accept_timeout", true, 12, [](AmpPl* t) { t->Advance(8), t->Complete(0x140B, "00 01"); }, true, true, false},
    // The peer's host goes: the link is torn down without asking it.
    {"dead_host_creating", false, 5, [](AmpPl*) { amp_remove_rh(kPeer); }, true, false, false},
    {"dead_host_accepting", true, 12, [](AmpPl* t) { amp_remove_rh(kPeer), t->Complete(0x140B, "00 01"); }, true,
     false, false},
    {"accept_controller_disconnects", true, 13,
     [](AmpPl* t) { t->Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 08"); }, false, false, true},
};

TEST_P(AmpPlFail, EndsAsTheTableSays) {
  const FailCase& c = GetParam();
  if (c.accepting) {
    AcceptTo(c.substate);
  } else {
    CreateTo(c.substate);
  }
  Sent();
  Amp();
  c.fail(this);
  EXPECT_EQ(Amp(), c.hci_disc ? Strs{"37 04 02 01 1f"} : Strs{});
  const Strs a2mp = Sent();
  if (c.a2mp_disc) {
    ASSERT_EQ(a2mp.size(), 1u);
    EXPECT_EQ(a2mp[0].substr(0, 2), "0c");
    EXPECT_EQ(a2mp[0].substr(6), "02 00 01 01") << "the link's ids";
  } else {
    EXPECT_TRUE(a2mp.empty()) << a2mp[0];
  }
  if (c.released) {
    EXPECT_FALSE(Pl().in_use);
    EXPECT_TRUE(NoTimers()) << "no timer runs on a released block";
    EXPECT_EQ(amp_cb.lc.cur_num_phs_lnks, 0);
  } else {
    ASSERT_TRUE(Pl().in_use);
    EXPECT_EQ(Pl().state, AMP_PL_DISCONNECTING);
    EXPECT_EQ(Pl().substate, AMP_PL_DISCONN_FROM_CONN);
    EXPECT_EQ(btu_remaining_time(&Pl().link_timer), 2u);
    // The cancelled link completes with an error, and the block goes.
    Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 16");
    EXPECT_TRUE(Pl().in_use);
    Evt(HCI_PHYSICAL_LINK_COMP_EVT, "02 01");
    EXPECT_FALSE(Pl().in_use);
    EXPECT_TRUE(NoTimers());
  }
  if (!c.accepting) {
    EXPECT_EQ(p_rh_->rc[0].p_assoc, nullptr) << "the peer's ASSOC is freed";
  }
  EXPECT_EQ(Pl().p_assoc, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, AmpPlFail, ::testing::ValuesIn(kFails),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace l2ctest

namespace l2ctest {
namespace {

// The peer's Disconnect Physical Link Request, by the state of our link.
struct PeerDiscCase {
  const char* name;
  void (*reach)(AmpPl*);  // null: no link at all
  std::string request;    // the request's data after the header
  std::string answer;     // our answer's data after the header
  bool hci_disc;
  bool create_rsp_4;      // a Create Physical Link Response with status 4 first
};
void PrintTo(const PeerDiscCase& c, std::ostream* os) { *os << c.name; }

void Operating(AmpPl* t) {
  t->CreateTo(5);
  t->Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01");
}

const PeerDiscCase kPeerDisc[] = {
    {"operating", Operating, "01 01", "01 01 00", true, false},
    {"creating", [](AmpPl* t) { t->CreateTo(3); }, "01 01", "01 01 00", true, false},
    {"accepting", [](AmpPl* t) { t->AcceptTo(12); }, "01 01", "01 01 00", true, false},
    {"no_link", [](AmpPl* t) { t->Secure(); }, "01 01", "01 01 02", false, false},
    {"unknown_remote_id", Operating, "07 01", "01 07 02", false, false},
    {"unknown_local_id", Operating, "01 09", "09 01 01", false, false},
};

class AmpPlPeerDisc : public AmpPl, public ::testing::WithParamInterface<PeerDiscCase> {};

TEST_P(AmpPlPeerDisc, IsAnsweredAndTearsDownWithoutAskingBack) {
  const PeerDiscCase& c = GetParam();
  c.reach(this);
  // Commands still awaiting the controller's answer are answered first.
  Sent();
  Amp();
  Peer("0c 31 02 00 " + c.request);
  const Strs a2mp = Sent();
  Strs want;
  if (c.create_rsp_4) want.push_back("0b 31 03 00 01 01 04");
  want.push_back("0d 31 03 00 " + c.answer);
  EXPECT_EQ(a2mp, want) << "and no Disconnect Request of ours";
  if (c.hci_disc) {
    // A command still out holds the disconnection until its credit comes.
    Strs cmds = Amp();
    if (cmds.empty()) {
      Complete(0x140B, "00 01");
      cmds = Amp();
    }
    EXPECT_EQ(cmds, Strs{"37 04 02 01 1f"});
    EXPECT_EQ(Pl().state, AMP_PL_DISCONNECTING);
    EXPECT_TRUE(Pl().no_cancel_needed);
  } else {
    EXPECT_TRUE(Amp().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(States, AmpPlPeerDisc, ::testing::ValuesIn(kPeerDisc),
                         [](const ::testing::TestParamInfo<PeerDiscCase>& i) { return std::string(i.param.name); });

TEST_F(AmpPl, ADisconnectRequestOfTheWrongLengthIsRejected) {
  Operating(this);
  Sent();
  Peer("0c 32 03 00 01 01 00");
  EXPECT_EQ(Sent(), Strs{"01 32 02 00 00 00"});
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
}

TEST_F(AmpPl, ADeadRemoteHostTakesItsLinkWithoutAnA2mpRequest) {
  Operating(this);
  Sent();
  ASSERT_TRUE(amp_remove_rh(kPeer));
  EXPECT_EQ(Amp(), Strs{"37 04 02 01 1f"});
  EXPECT_TRUE(Sent().empty()) << "no one to ask";
  EXPECT_EQ(Pl().state, AMP_PL_DISCONNECTING);
  Status(0x0437, 0);
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 13");
  EXPECT_FALSE(Pl().in_use);
  EXPECT_TRUE(NoTimers());
  EXPECT_EQ(g_status, (Strs{"ev 0 up 01", "ev 0 down 01"}));
}

TEST_F(AmpPl, TheControllerEndingAnOperatingLinkTellsThePeer) {
  Operating(this);
  Sent();
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 ff");
  const Strs a2mp = Sent();
  ASSERT_EQ(a2mp.size(), 1u);
  EXPECT_EQ(a2mp[0].substr(6), "02 00 01 01");
  EXPECT_FALSE(Pl().in_use);
  EXPECT_TRUE(NoTimers()) << "the request went out before the release";
  EXPECT_EQ(g_status.back(), "ev 0 down 01");
}

// The teardown of an operating link ends in every way its table allows.
struct EndCase {
  const char* name;
  void (*end)(AmpPl*);
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
class AmpPlEnd : public AmpPl, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AmpPlEnd, DisconnectingEndsOnRefusalOrSilence) {
  Operating(this);
  ASSERT_TRUE(amp_disconn_rcs_on_rh_starts(kPeer)) << "a new link key for the peer";
  EXPECT_EQ(Amp(), Strs{"37 04 02 01 1f"});
  GetParam().end(this);
  EXPECT_FALSE(Pl().in_use);
  EXPECT_TRUE(NoTimers());
  EXPECT_EQ(g_status, (Strs{"ev 0 up 01", "ev 0 down 01"}));
}

INSTANTIATE_TEST_SUITE_P(Ends, AmpPlEnd,
                         ::testing::Values(EndCase{"refused", [](AmpPl* t) { t->Status(0x0437, 0x0c); }},
                                           EndCase{"silence", [](AmpPl* t) { t->Status(0x0437, 0), t->Advance(2); }},
                                           EndCase{"unexpected_link_complete",
                                                   [](AmpPl* t) { t->Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01"); }},
                                           EndCase{"completed_with_error",
                                                   [](AmpPl* t) { t->Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "3e 01 16"); }}),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

TEST_F(AmpPl, CompletionBeforeThePeersAnswerLeavesTheAnswerUnmatched) {
  CreateTo(5);
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01");
  EXPECT_FALSE(Pl().create_timer.in_use);
  Sent();
  Peer("0b " + req_id_ + " 03 00 01 01 01");  // too late to refuse
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  EXPECT_TRUE(Amp().empty());
}

class AmpPlLateAnswer : public AmpPl, public ::testing::WithParamInterface<const char*> {};

TEST_P(AmpPlLateAnswer, APeerAnsweringThreeOrFourChangesNothing) {
  CreateTo(5);
  Peer("0b " + req_id_ + " 03 00 01 01 " + GetParam());
  EXPECT_EQ(Pl().state, AMP_PL_CREATING);
  EXPECT_EQ(Pl().substate, AMP_PL_WAIT_CREATE_PHYS_L_COMPL);
  EXPECT_FALSE(Pl().create_timer.in_use);
  EXPECT_TRUE(Amp().empty());
  EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, AmpPlLateAnswer, ::testing::Values("03", "04"));

// Hostile physical-link messages and controller events leave the manager
// as it was and serving.
TEST_F(AmpPl, HostileMessagesLeaveTheManagerServing) {
  Operating(this);
  Sent();
  const struct {
    const char* name;
    std::string msg;
    Strs answer;
  } cases[] = {
      {"create_no_ids", "0a 40 01 00 01", {"01 40 02 00 00 00"}},
      {"create_unknown_local", "0a 42 02 00 01 05", {"0b 42 03 00 05 01 01"}},
      {"create_unknown_remote", "0a 43 02 00 09 01", {"0b 43 03 00 01 09 01"}},
      {"create_while_operating", "0a 44 04 00 01 01 aa bb", {"0b 44 03 00 01 01 05"}},
      {"create_length_lies", "0a 45 10 00 01 01 aa", {}},
      {"create_rsp_unknown_id", "0b 77 03 00 01 01 01", {}},
      {"create_rsp_id_0", "0b 00 03 00 01 01 01", {}},
      {"create_rsp_short", "0b 01 01 00 01", {}},
      {"disc_rsp_unknown_id", "0d 78 03 00 01 01 00", {}},
      {"disc_rsp_short", "0d 01 00 00", {}},
      {"disc_no_ids", "0c 46 00 00", {"01 46 02 00 00 00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer(c.msg);
    EXPECT_EQ(Sent(), c.answer);
    EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
    EXPECT_TRUE(Amp().empty());
  }
  // Controller events for handles we do not have, or cut short.
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 09");
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00");
  Evt(HCI_CHANNEL_SELECTED_EVT, "07");
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 05 16");
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01");
  Complete(0x140B, "00 08");
  Complete(0x140A, "00 09 00 00");
  Status(0x0435, 0);
  Status(0x0436, 0);
  Status(0x0437, 0);
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  EXPECT_TRUE(Amp().empty());
  // The BR/EDR controller has no physical links.
  hvp::test::DeliverEvent(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 16", 0);
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  // Still answering.
  Peer("06 50 01 00 01");
  const Strs info = Sent();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].substr(0, 17), "07 50 12 00 01 00");
  EXPECT_EQ(g_status, Strs{"ev 0 up 01"});
}

TEST(AmpPlNames, SubstateNamesAsLogged) {
  const struct {
    uint8_t state, substate;
    const char* name;
  } rows[] = {
      {AMP_PL_IDLE, 0, ""},
      {AMP_PL_OPERATING, 0, ""},
      {AMP_PL_CREATING, 1, "/WAIT_CR_PHYS_L_STAT"},
      {AMP_PL_CREATING, 2, "/WAIT_WRITE_REM_ASSOC_COMPL"},
      {AMP_PL_CREATING, 3, "/WAIT_CHANN_SELECT_EVT"},
      {AMP_PL_CREATING, 4, "/WAIT_READ_LOCAL_ASSOC"},
      {AMP_PL_CREATING, 5, "/WAIT_CREATE_PHYS_L_COMPL"},
      {AMP_PL_ACCEPTING, 11, "/WAIT_ACCEPT_PHYS_L_STAT"},
      {AMP_PL_ACCEPTING, 12, "/WAIT_WRITE_REM_ASSOC_COMPL"},
      {AMP_PL_ACCEPTING, 13, "/WAIT_ACCEPT_PHYS_L_COMPL"},
      {AMP_PL_DISCONNECTING, 21, "/DISCONN_FROM_OPERAT"},
      {AMP_PL_DISCONNECTING, 22, "/DISCONN_FROM_CONN"},
      {AMP_PL_DISCONNECTING, 23, "/DISCONN_TO_ACCEPT"},
      {AMP_PL_CREATING, 9, "/????_UNKNOWN_SUBST"},
      {5, 0, "/UNKNOWN"},
  };
  for (const auto& r : rows) EXPECT_STREQ(amp_get_pl_substate_name(r.state, r.substate), r.name);
}

}  // namespace
}  // namespace l2ctest

namespace l2ctest {
namespace {

std::vector<std::string> g_conn_ind;

// A channel waiting for the peer's ASSOC goes to its security check; the
// check answers at once: refused, the channel goes; passed, its link starts.
struct AssocSecCase {
  const char* name;
  bool record;  // the channel's service has a security record
};
void PrintTo(const AssocSecCase& c, std::ostream* os) { *os << c.name; }
class AmpPlSec : public AmpPl, public ::testing::WithParamInterface<AssocSecCase> {};

TEST_P(AmpPlSec, ChannelsWaitingForTheAssocGoToTheirSecurityCheck) {
  Secure();
  if (GetParam().record) {
    ASSERT_TRUE(BTM_SetSecurityLevel(TRUE, "amp_pl", 61, BTM_SEC_NONE, 0x1001, 0, 0));
  }
  tAMP_LLCB& l = PeerChannel(2, 0x42, AMP_LOG_LINK_WAITING, AMP_WAIT_REMOTE_CONTROLLER_ASSOC);
  l.criteria = AMP_USE_AMP_ONLY;
  l.psm = 0x1001;
  ASSERT_NO_FATAL_FAILURE(AnswerAssoc(4));
  if (!GetParam().record) {
    EXPECT_FALSE(l.in_use) << "refused by security, the channel goes";
    EXPECT_TRUE(Amp().empty()) << "and no link is started for it";
    return;
  }
  ASSERT_TRUE(l.in_use);
  EXPECT_EQ(l.substate, AMP_WAIT_PHYSICAL_LINK_CREATION);
  EXPECT_EQ(l.state_timer.event, AMP_TT_LL);
  EXPECT_EQ(btu_remaining_time(&l.state_timer), static_cast<uint32_t>(3 * AMP_PL_CREATE_TOUT));
  const Strs cmds = Amp();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].substr(0, 5), "35 04") << "Create Physical Link once security passed";
  EXPECT_TRUE(Pl().in_use);
  EXPECT_TRUE(Pl().initiator);
  l.in_use = FALSE;
}

INSTANTIATE_TEST_SUITE_P(Cases, AmpPlSec,
                         ::testing::Values(AssocSecCase{"no_record", false}, AssocSecCase{"record", true}),
                         [](const ::testing::TestParamInfo<AssocSecCase>& i) { return std::string(i.param.name); });

// A move that had to ask for the controller's information goes on to its
// ASSOC when the information comes.
TEST_F(AmpPl, AMoveWaitingForTheControllersInformationAsksForItsAssocNext) {
  Secure();
  tAMP_LLCB* l = MovingChannel();
  l->substate = AMP_MOVE_STATE_GET_INFO;
  ASSERT_TRUE(amp_prep_get_request(p_rh_, &p_rh_->rc[0], A2MP_GET_INFO_REQ));
  const Strs q = Sent();
  ASSERT_EQ(q.size(), 1u);
  Peer(Fmt("07 %s 12 00 01 00 40 42 0f 00 10 27 00 00 64 00 00 00 00 00 a0 02", q[0].substr(3, 2).c_str()));
  const Strs a = Sent();
  ASSERT_EQ(a.size(), 1u) << "the Get ASSOC Request";
  EXPECT_EQ(a[0].substr(0, 2), "08");
  EXPECT_EQ(a[0].substr(a[0].size() - 2), "01") << "for controller 1";
  EXPECT_EQ(l->state, LOG_LINK_MOVING);
  EXPECT_EQ(l->substate, AMP_MOVE_STATE_GET_ASSOC);
  l->in_use = FALSE;
}

TEST_F(AmpPl, APeerAssocNoChannelWantsIsFreed) {
  ASSERT_NO_FATAL_FAILURE(AnswerAssoc(4));
  EXPECT_EQ(p_rh_->rc[0].p_assoc, nullptr);
  EXPECT_FALSE(Pl().in_use);
}

TEST_F(AmpPl, ChannelsWaitingForTheLinkToGoAskAgainForTheAssoc) {
  Operating(this);
  Sent();
  tAMP_LLCB& l = PeerChannel(3, 0x43, AMP_LOG_LINK_WAITING, AMP_WAIT_PHYSICAL_LINK_DISCONNECT);
  l.criteria = AMP_USE_AMP_ONLY;
  ASSERT_TRUE(amp_disconn_rcs_on_rh_starts(kPeer));
  Amp();
  const Strs disc = Sent();
  ASSERT_EQ(disc.size(), 1u);
  Status(0x0437, 0);
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 16");
  EXPECT_FALSE(Pl().in_use);
  const Strs again = Sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].substr(0, 2), "08");
  EXPECT_EQ(again[0].substr(6), "01 00 01");
  EXPECT_EQ(l.substate, AMP_WAIT_REMOTE_CONTROLLER_ASSOC);
  l.in_use = FALSE;
}

TEST_F(AmpPl, AHeldConnectRequestIsHandedToTheLinkThatCameUp) {
  static tAMP_RCB rcb{};
  rcb.in_use = TRUE;
  rcb.psm = 0x1003;
  rcb.cb.pAMP_ConnectInd_Cb = [](const BD_ADDR a, uint16_t lcid, uint16_t psm, uint8_t id) {
    g_conn_ind.push_back(Fmt("%02x %04x %04x %d", a[5], lcid, psm, id));
  };
  g_conn_ind.clear();
  tAMP_LLCB& l = PeerChannel(1, 0x41, AMP_AMP_CONFIG, AMP_WAIT_CONFIG);
  l.psm = 0x1003;
  l.p_rcb = &rcb;
  amp_cb.lc.held_conn_cid = 0x41;
  amp_cb.lc.held_conn_id = 9;
  AcceptTo(13);
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01");
  EXPECT_EQ(g_conn_ind, Strs{"01 0041 1003 9"});
  EXPECT_EQ(l.p_pl, &Pl());
  EXPECT_EQ(Pl().num_llcbs, 1);
  EXPECT_EQ(amp_cb.lc.held_conn_cid, 0);
  Amp();
  Advance(40);
  EXPECT_EQ(Pl().state, AMP_PL_OPERATING);
  EXPECT_TRUE(Amp().empty()) << "an accepted link that carries a channel is not idle";
  l.in_use = FALSE;
}

TEST(AmpPlRace, AnOutOfRangeHostCountsAsAWin) { EXPECT_TRUE(amp_win_race(AMP_MAX_REMOTE_HOSTS)); }

}  // namespace
}  // namespace l2ctest

namespace l2ctest {
namespace {

std::vector<std::string> g_wifi;

// The Wi-Fi channel the AMP controller used stops counting for AFH when
// the link ends.
TEST_F(AmpPl, TheEndOfTheLinkGivesTheWifiChannelBack) {
  btm_cb.p_wifi_chan_cb = nullptr;
  ASSERT_EQ(BTM_RegForWifiChanNotif([](uint8_t ch, uint8_t in_use) { g_wifi.push_back(Fmt("%d %d", ch, in_use)); }, TRUE),
            BTM_SUCCESS);
  g_wifi.clear();
  Operating(this);
  EXPECT_TRUE(g_wifi.empty());
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 16");
  EXPECT_EQ(g_wifi, Strs{"0 0"});
  BTM_RegForWifiChanNotif(nullptr, FALSE);
}

}  // namespace
}  // namespace l2ctest

namespace l2ctest {
namespace {

TEST_F(AmpPl, ACreateRequestThatCannotBeSentLeavesNoA2mpTimer) {
  CreateTo(4);
  // 670 bytes of ASSOC: more than one A2MP message of the peer's MTU holds.
  Complete(0x140A, "00 01 9e 02 " + Seq(248, 0));
  Complete(0x140A, "00 01 a6 01 " + Seq(248, 0));
  Complete(0x140A, "00 01 ae 00 " + Seq(174, 0));
  EXPECT_EQ(Amp(), (Strs{"0a 14 05 01 f8 00 a0 02", "0a 14 05 01 f0 01 a0 02", "37 04 02 01 1f"}));
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(Pl().create_timer.in_use);
  EXPECT_EQ(Pl().create_id, 0);
  EXPECT_EQ(Pl().state, AMP_PL_DISCONNECTING);
  EXPECT_EQ(Pl().substate, AMP_PL_DISCONN_FROM_CONN);
  EXPECT_EQ(Pl().p_assoc, nullptr);
}

}  // namespace
}  // namespace l2ctest

namespace l2ctest {
namespace {

TEST_F(AmpPl, ALinkThatComesUpWhileTornDownIsTornDownAgain) {
  CreateTo(2);
  Advance(8);
  Complete(0x140B, "00 01");
  EXPECT_EQ(Amp(), Strs{"37 04 02 01 1f"});
  ASSERT_EQ(Pl().substate, AMP_PL_DISCONN_FROM_CONN);
  Status(0x0437, 0);
  Evt(HCI_PHYSICAL_LINK_COMP_EVT, "00 01");
  EXPECT_EQ(Pl().substate, AMP_PL_DISCONN_FROM_OPERAT);
  EXPECT_EQ(Amp(), Strs{"37 04 02 01 1f"});
  const Strs a2mp = Sent();
  ASSERT_EQ(a2mp.size(), 1u);
  EXPECT_EQ(a2mp[0].substr(0, 2), "0c");
  Evt(HCI_DISC_PHYSICAL_LINK_COMP_EVT, "00 01 16");
  EXPECT_FALSE(Pl().in_use);
  EXPECT_TRUE(NoTimers());
  EXPECT_EQ(g_status, Strs{"ev 0 down 01"});
}

}  // namespace
}  // namespace l2ctest
