// A2MP on the wire: a peer's messages go in as ERTM I-frames on the AMP
// manager's fixed channel, and the answers come back out at the HCI edge.
// With no AMP controller powered, every answer says so.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "amp/amp_int.h"
#include "devmgr/btm_amp.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "tests/amp/a2mp_test_env.h"
#include "tests/l2cap/l2c_test_env.h"
#include "tests/support/fcs16.h"

namespace l2ctest {
namespace {

TEST_F(A2mpWire, TheChannelComingUpSendsDiscover) {
  EXPECT_EQ(Out(), std::vector<std::string>{"02 01 04 00 9e 02 00 00"});
  // The fixed channel's block leaves the first CID to dynamic channels.
  const uint16_t vpsm = Register(0x1001, ClientInfo());  // client only: a virtual PSM
  ASSERT_NE(vpsm, 0);
  EXPECT_EQ(L2CA_ConnectReq(vpsm, kPeer), 0x40);
  ASSERT_NE(amp_find_p_rh_by_bd_addr(kPeer), nullptr);
  EXPECT_EQ(amp_find_p_rh_by_bd_addr(kPeer)->state, AMP_RH_DISC_SENT);
}

struct Case {
  const char* name;
  std::string in;
  std::vector<std::string> out;
};

std::string Zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " 00";
  return s;
}

const std::vector<Case> kCases = {
    // Discover: answered with MTU 670, one empty mask word and our list
    // (BR/EDR, and the 802.11 controller powered down).
    {"discover", "02 05 04 00 9e 02 00 00", {"03 05 0a 00 9e 02 00 00 00 00 01 01 01 00"}},
    {"discover_bigger_mtu", "02 05 04 00 00 04 00 00", {"03 05 0a 00 9e 02 00 00 00 00 01 01 01 00"}},
    {"discover_two_words", "02 05 06 00 9e 02 01 80 00 00", {"03 05 0a 00 9e 02 00 00 00 00 01 01 01 00"}},
    {"discover_mtu_only", "02 05 02 00 9e 02", {"01 05 02 00 00 00"}},
    {"discover_odd_length", "02 05 05 00 9e 02 00 00 00", {"01 05 02 00 00 00"}},
    {"discover_mtu_669", "02 05 04 00 9d 02 00 00", {"01 05 02 00 00 00"}},
    {"discover_last_word_chained", "02 05 04 00 9e 02 00 80", {"01 05 02 00 00 00"}},
    {"discover_middle_word_unchained", "02 05 08 00 9e 02 00 80 00 00 00 00", {"01 05 02 00 00 00"}},
    // Get Info: controller 1 exists but is powered down, others do not.
    {"get_info", "06 07 01 00 01", {"07 07 12 00 01 01" + Zeros(16)}},
    {"get_info_unknown_id", "06 07 01 00 05", {"07 07 12 00 05 01" + Zeros(16)}},
    {"get_info_length_2", "06 07 02 00 01 00", {"01 07 02 00 00 00"}},
    {"get_assoc", "08 08 01 00 01", {"09 08 02 00 01 01"}},
    {"get_assoc_unknown_id", "08 08 01 00 09", {"09 08 02 00 09 01"}},
    {"get_assoc_length_0", "08 08 00 00", {"01 08 02 00 00 00"}},
    // Physical links: the peer's controller 2 was never listed to us.
    {"create_phys", "0a 09 04 00 02 01 aa bb", {"0b 09 03 00 01 02 01"}},
    {"create_phys_unknown_local", "0a 09 02 00 02 07", {"0b 09 03 00 07 02 01"}},
    {"create_phys_no_ids", "0a 09 01 00 02", {"01 09 02 00 00 00"}},
    {"disconnect_phys", "0c 0a 02 00 02 01", {"0d 0a 03 00 01 02 02"}},
    {"disconnect_phys_unknown_local", "0c 0a 02 00 02 07", {"0d 0a 03 00 07 02 01"}},
    {"disconnect_phys_length_3", "0c 0a 03 00 02 01 00", {"01 0a 02 00 00 00"}},
    // Change Notify is answered before its list is looked at.
    {"change_notify", "04 0b 06 00 00 00 01 01 01 06", {"05 0b 00 00"}},
    {"change_notify_bad_list", "04 0b 06 00 00 00 00 01 01 06", {"05 0b 00 00"}},
    {"code_0", "00 0c 00 00", {"01 0c 02 00 00 00"}},
    {"code_14", "0e 0d 01 00 00", {"01 0d 02 00 00 00"}},
    // Lying lengths, and answers to nothing we asked, are dropped unanswered.
    {"length_above_bytes", "06 07 05 00 01", {}},
    {"length_below_bytes", "06 07 01 00 01 02", {}},
    {"header_cut", "06 07 01", {}},
    {"change_rsp_unknown_id", "05 09 00 00", {}},
    {"get_info_rsp_unknown_id", "07 09 12 00 01 00" + Zeros(16), {}},
    {"create_phys_rsp_unknown", "0b 09 03 00 01 02 00", {}},
    {"discover_rsp_id_0", "03 00 07 00 9e 02 00 00 00 00 01", {}},
    {"cmd_reject", "01 33 02 00 00 00", {}},
};

class A2mpTable : public A2mpWire, public ::testing::WithParamInterface<Case> {};

TEST_P(A2mpTable, AnswersAsTheFormatSays) {
  Out();  // our Discover Request
  Peer(GetParam().in);
  EXPECT_EQ(Out(), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Messages, A2mpTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_F(A2mpWire, AMessageAboveTheLocalMtuIsDroppedEvenFromABiggerPeer) {
  Out();
  Peer("02 05 04 00 00 04 00 00");  // the peer's MTU is 1024
  ASSERT_EQ(Out().size(), 1u);
  // 671 bytes in all: a Get Info Request padded past the local MTU.
  Peer("06 06 9b 02 01" + Zeros(666));
  EXPECT_TRUE(Out().empty());
}

TEST_F(A2mpWire, DiscoverResponseStoresTheControllersAndIdentifiersAdvancePerHost) {
  Out();
  Peer("03 01 0d 00 9e 02 00 00 00 00 01 01 01 06 02 02 05");
  EXPECT_TRUE(Out().empty());
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(kPeer);
  ASSERT_NE(p_rh, nullptr);
  EXPECT_EQ(p_rh->state, AMP_RH_DISC_DONE);
  EXPECT_EQ(p_rh->rcs_num, 2);
  EXPECT_EQ(p_rh->disc_id, 0);
  // A Get Info Request to the peer's controller 1 carries the next identifier.
  ASSERT_TRUE(amp_prep_get_request(p_rh, &p_rh->rc[0], A2MP_GET_INFO_REQ));
  EXPECT_EQ(Out(), std::vector<std::string>{"06 02 01 00 01"});
  // A short response leaves it unusable.
  Peer("07 02 11 00 01 00" + Zeros(15));
  EXPECT_EQ(p_rh->rc[0].state, 5);
  EXPECT_EQ(p_rh->rc[0].info_valid, 0);
  // A second request to the other controller: an answer for the first,
  // whose request is no longer outstanding, revives nothing.
  ASSERT_TRUE(amp_prep_get_request(p_rh, &p_rh->rc[1], A2MP_GET_INFO_REQ));
  EXPECT_EQ(Out(), std::vector<std::string>{"06 03 01 00 02"});
  Peer("07 02 12 00 01 00" + Zeros(16));
  EXPECT_EQ(p_rh->rc[0].state, 5);
  Peer("07 03 12 00 02 00 10 00 00 00" + Zeros(12));
  EXPECT_EQ(p_rh->rc[1].state, 2);
  EXPECT_EQ(p_rh->rc[1].total_bw, 16u);
  // An ASSOC response without room for its controller id and status.
  ASSERT_TRUE(amp_prep_get_request(p_rh, &p_rh->rc[1], A2MP_GET_ASSOC_REQ));
  EXPECT_EQ(Out(), std::vector<std::string>{"08 04 01 00 02"});
  Peer("09 04 01 00 02");
  EXPECT_EQ(p_rh->rc[1].state, 5);
  EXPECT_EQ(p_rh->rc[1].p_assoc, nullptr);
}

// After 255 the host's identifier goes on at 1: 0 is never sent.
TEST_F(A2mpWire, IdentifiersWrapFrom255To1) {
  Out();
  Peer("03 01 0d 00 9e 02 00 00 00 00 01 01 01 06 02 02 05");
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(kPeer);
  ASSERT_NE(p_rh, nullptr);
  p_rh->msg_id = 254;
  ASSERT_TRUE(amp_prep_get_request(p_rh, &p_rh->rc[0], A2MP_GET_INFO_REQ));
  EXPECT_EQ(Out(), std::vector<std::string>{"06 ff 01 00 01"});
  Peer("07 ff 12 00 01 00 20 00 00 00" + Zeros(12));
  EXPECT_EQ(p_rh->rc[0].total_bw, 32u);
  ASSERT_TRUE(amp_prep_get_request(p_rh, &p_rh->rc[1], A2MP_GET_INFO_REQ));
  EXPECT_EQ(Out(), std::vector<std::string>{"06 01 01 00 02"});
  Peer("07 01 12 00 02 00 10 00 00 00" + Zeros(12));
  EXPECT_EQ(p_rh->rc[1].total_bw, 16u);
}

TEST_F(A2mpWire, ControllerListsAreValidatedInPlace) {
  struct L {
    std::string hex;
    uint8_t n;
  };
  for (const L& l : {L{"00 00 01 01 01 06 01 01 05", 0}, L{"00 00 01 01 03 06 02 01 05", 2}, L{"00 00 01 01 01 09", 1},
                     L{"00 00 00 01 01 06", 0}, L{"00 00 01 01 01 06 02", 0}}) {
    Bytes b = Hex(l.hex);
    EXPECT_EQ(amp_num_entries_in_ctrlr_list(b.data(), static_cast<uint16_t>(b.size())), l.n) << l.hex;
  }
  Bytes b = Hex("00 00 01 01 03 06 02 01 05");
  amp_num_entries_in_ctrlr_list(b.data(), static_cast<uint16_t>(b.size()));
  EXPECT_EQ(ToHex(std::span<const uint8_t>(b).subspan(3, 3)), "02 01 05") << "the last entry took the bad one's place";
}

TEST_F(A2mpWire, AChangeNotifyRemovalKeepsTheOtherControllersSlot) {
  Out();
  Peer("03 01 0d 00 9e 02 00 00 00 00 01 01 01 06 02 01 05");
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(kPeer);
  ASSERT_EQ(p_rh->rcs_num, 2);
  ASSERT_EQ(p_rh->rc[1].ctrl_id, 2);
  Peer("04 07 06 00 00 00 01 02 01 05");  // controller 1 is gone
  EXPECT_EQ(Out(), std::vector<std::string>{"05 07 00 00"});
  EXPECT_EQ(p_rh->rcs_num, 1);
  EXPECT_FALSE(p_rh->rc[0].in_use);
  EXPECT_TRUE(p_rh->rc[1].in_use) << "controller 2 stays in its slot";
  EXPECT_EQ(p_rh->rc[1].ctrl_id, 2);
}

// Identifier 0 is "none outstanding": a response carrying it matches nothing.
TEST_F(A2mpWire, ResponsesWithIdentifierZeroMatchNothing) {
  Out();
  Peer("03 01 0a 00 9e 02 00 00 00 00 01 01 01 06");
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(kPeer);
  ASSERT_EQ(p_rh->rcs_num, 1);
  ASSERT_EQ(p_rh->disc_id, 0);
  ASSERT_EQ(p_rh->rc[0].info_id, 0);
  Peer("03 00 0d 00 9e 02 00 00 00 00 01 01 01 06 02 02 05");
  EXPECT_EQ(p_rh->rcs_num, 1) << "a Discover Response nobody asked for";
  Peer("07 00 12 00 01 00 10 00 00 00" + Zeros(12));
  EXPECT_EQ(p_rh->rc[0].info_valid, 0) << "a Get Info Response nobody asked for";
  EXPECT_TRUE(Out().empty());
}

TEST_F(A2mpWire, AResponseForARemovedControllerRevivesNothing) {
  Out();
  Peer("03 01 0a 00 9e 02 00 00 00 00 01 01 01 06");
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(kPeer);
  ASSERT_TRUE(amp_prep_get_request(p_rh, &p_rh->rc[0], A2MP_GET_INFO_REQ));
  ASSERT_EQ(Out().size(), 1u);
  Peer("04 07 03 00 00 00 01");  // the controller is gone
  Out();
  Peer("07 02 12 00 01 00 10 00 00 00" + Zeros(12));
  EXPECT_FALSE(p_rh->rc[0].in_use);
  EXPECT_EQ(p_rh->rcs_num, 0);
}

TEST_F(A2mpWire, ADiscoverFromAPeerBeforeItsChannelIndicationIsAnsweredAndKept) {
  amp_remove_rh(kPeer);
  Out();
  Peer("02 05 04 00 9e 02 00 00");
  EXPECT_EQ(Out(), std::vector<std::string>{"03 05 0a 00 9e 02 00 00 00 00 01 01 01 00"});
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(kPeer);
  ASSERT_NE(p_rh, nullptr);
  EXPECT_EQ(p_rh->state, AMP_RH_DISC_REQ_FIRST);
  amp_sign_connect_ind(kPeer, TRUE);
  EXPECT_EQ(p_rh->state, AMP_RH_DISC_SENT);
  Peer("05 99 00 00");  // acknowledges our answer: the window of one opens
  ASSERT_EQ(Out(), std::vector<std::string>{"02 01 04 00 9e 02 00 00"}) << "our own Discover Request";
  amp_sign_connect_ind(kPeer, TRUE);
  EXPECT_TRUE(Out().empty()) << "a second indication sends nothing";
}

// A peer that never answers loses its AMP manager's channel, not the link
// that other users' channels run on.
TEST_F(A2mpWire, AnA2mpTimeoutLeavesTheLinkToItsOtherChannels) {
  const uint16_t vpsm = Register(0x1001, ClientInfo());
  ASSERT_NE(vpsm, 0);
  ASSERT_NE(L2CA_ConnectReq(vpsm, kPeer), 0);
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(kPeer);
  ASSERT_NE(p_rh, nullptr);
  ASSERT_NE(p_rh->disc_id, 0);
  HciSink::Get().Drain();
  amp_manager_timeout(&p_rh->disc_timer);
  EXPECT_EQ(amp_find_p_rh_by_bd_addr(kPeer), nullptr) << "the host is released";
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(kPeer);
  ASSERT_NE(p_lcb, nullptr);
  EXPECT_EQ(p_lcb->link_state, LINK_CONNECTED);
  EXPECT_EQ(p_lcb->p_fixed_ccbs[0], nullptr) << "the A2MP channel is gone";
  for (const hvp::test::Packet& p : HciSink::Get().Drain())
    EXPECT_FALSE((p.event & 0xFF00) == BT_EVT_TO_LM_HCI_CMD && p.bytes.size() >= 2 && p.bytes[0] == 0x06 && p.bytes[1] == 0x04)
        << "no HCI Disconnect";
}

TEST_F(A2mpWire, AnUnknownPeersOtherMessagesAreDropped) {
  amp_remove_rh(kPeer);
  Out();
  Peer("06 07 01 00 01");
  EXPECT_TRUE(Out().empty());
  EXPECT_EQ(amp_find_p_rh_by_bd_addr(kPeer), nullptr);
}

// The display hook sees each message once, as received and as sent, with
// the peer's address; a message it saw is the one on the wire.
std::vector<std::string> g_gate;
void GateCb(BT_HDR* p, uint8_t is_recv, const uint8_t* bda) {
  g_gate.push_back(std::string(is_recv ? "recv " : "sent ") + ToHex(bt_hdr_data(p), p->len) +
                   (bda != nullptr && std::memcmp(bda, kPeer, 6) == 0 ? " peer" : " ?"));
}

TEST_F(A2mpWire, EveryMessagePassesTheDisplayHookOnce) {
  Out();
  g_gate.clear();
  AMP_SetTraceGate(GateCb);
  Peer("02 05 04 00 9e 02 00 00");
  Peer("06 07 05 00 01");  // a lying length: seen as it came, then dropped
  AMP_SetTraceGate(nullptr);
  Peer("06 07 01 00 01");  // no hook, no line
  EXPECT_EQ(g_gate, (std::vector<std::string>{"recv 02 05 04 00 9e 02 00 00 peer",
                                              "sent 03 05 0a 00 9e 02 00 00 00 00 01 01 01 00 peer",
                                              "recv 06 07 05 00 01 peer"}));
  EXPECT_FALSE(Out().empty());
}

}  // namespace
}  // namespace l2ctest


namespace l2ctest {
namespace {

using Strs = std::vector<std::string>;

// The local AMP controller's information and ASSOC: read from the controller
// at a peer's request, answered to every identifier that waits.
class A2mpLocalCtrl : public A2mpWire {
 protected:
  void SetUp() override {
    A2mpWire::SetUp();
    Out();  // our Discover Request
    Peer("02 05 04 00 9e 02 00 00");  // the peer's Discover: its MTU is 670
    Out();
  }
  // A2MP messages and HCI commands sent since the last call.
  // Acknowledges all we sent with a Receiver Ready, so ERTM lets queued frames out.
  void PeerRr() {
    const uint16_t ctl = static_cast<uint16_t>(0x0001 | (ours_ << 8));
    Bytes hdr = {4, 0, kA2mpCid, 0, static_cast<uint8_t>(ctl), static_cast<uint8_t>(ctl >> 8)};
    const uint16_t fcs = hvp::test::Crc16(hdr.data(), hdr.size());
    Bytes f = {static_cast<uint8_t>(ctl), static_cast<uint8_t>(ctl >> 8), static_cast<uint8_t>(fcs),
               static_cast<uint8_t>(fcs >> 8)};
    l2c_rcv_acl_data(AclBuf(kHandle, kA2mpCid, f));
  }
  void Sent(std::vector<std::string>* a2mp, std::vector<std::string>* cmds) {
    for (const hvp::test::Packet& p : HciSink::Get().DrainAmp()) {
      if (p.event == (BT_EVT_TO_LM_HCI_CMD | 1)) cmds->push_back(ToHex(p.bytes));
    }
    for (int round = 0; round < 8; ++round) {
      bool any = false;
      for (const hvp::test::Packet& p : HciSink::Get().Drain()) {
        if (p.bytes.size() < 12 || p.bytes[6] != kA2mpCid || p.bytes[7] != 0 || (p.bytes[8] & 0x01)) continue;
        ++ours_;
        any = true;
        std::string m = ToHex(std::span<const uint8_t>(p.bytes).subspan(10, p.bytes.size() - 12));
        (m.rfind("04 ", 0) == 0 ? notifies_ : *a2mp).push_back(m);
      }
      PeerRr();
      if (!any) break;
    }
  }
  // Read Local AMP Info's return parameters.
  static Bytes Info(uint8_t status, uint8_t amp_status, uint16_t max_assoc) {
    Bytes b = {status, amp_status, 0x40, 0x42, 0x0f, 0x00,   // total bandwidth 1000000
               0x10, 0x27, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,  // guaranteed 10000, latency 100
               0x00, 0x06, 0x00, 0x00, 0x01,                    // max PDU 1536, type 802.11
               0x01, 0x00, static_cast<uint8_t>(max_assoc), static_cast<uint8_t>(max_assoc >> 8),
               0xff, 0xff, 0xff, 0xff, 0x20, 0x4e, 0x00, 0x00};
    return b;
  }
  static const char* InfoRsp() { return "40 42 0f 00 10 27 00 00 64 00 00 00 01 00"; }
  std::vector<std::string> notifies_;  // Change Notify, whenever ERTM lets it out
  // The controller completes a command: its credit comes back.
  static void Done(uint16_t opcode) {
    hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT,
                            Bytes{1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), 0}, 1);
  }
  // One Read Local AMP ASSOC fragment: remaining length, then n bytes counting up from `from`.
  static Bytes Frag(uint8_t status, uint16_t remaining, uint16_t n, uint16_t from) {
    Bytes b = {status, 0, static_cast<uint8_t>(remaining), static_cast<uint8_t>(remaining >> 8)};
    for (uint16_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(from + i));
    return b;
  }
};

TEST_F(A2mpLocalCtrl, AnAddedControllerAnswersGetInfoAtOnce) {
  const Bytes info = Info(0, 1, 600);
  ASSERT_TRUE(AMP_Add_LC(0, info.data(), static_cast<uint16_t>(info.size())));
  std::vector<std::string> a2mp, cmds;
  Sent(&a2mp, &cmds);
  Peer("06 21 01 00 01");
  Sent(&a2mp, &cmds);
  EXPECT_EQ(a2mp, Strs({std::string("07 21 12 00 01 00 ") + InfoRsp() + " 58 02"}));
  EXPECT_TRUE(cmds.empty());
  // The discovered peer hears of the controller, now powered (type 1, status 1).
  ASSERT_EQ(notifies_.size(), 1u);
  EXPECT_EQ(notifies_[0].substr(12), "00 00 01 01 01 01");
  // A record that failed is not stored and the controller is dropped.
  const Bytes bad = Info(0x0c, 1, 600);
  EXPECT_FALSE(AMP_Add_LC(0, bad.data(), static_cast<uint16_t>(bad.size())));
  EXPECT_FALSE(amp_cb.lc.in_use);
  EXPECT_FALSE(AMP_Add_LC(1, info.data(), static_cast<uint16_t>(info.size())));
  const Bytes cut(info.begin(), info.begin() + 10);
  EXPECT_FALSE(AMP_Add_LC(0, cut.data(), static_cast<uint16_t>(cut.size())));
}

TEST_F(A2mpLocalCtrl, GetInfoWaitsForOneReadAndAFailedReadIsNotStored) {
  amp_cb.lc.info.amp_status = 1;  // powered, information not read yet
  std::vector<std::string> a2mp, cmds;
  Peer("06 31 01 00 01");
  Peer("06 32 01 00 01");  // the same host again: its new identifier replaces the first
  Sent(&a2mp, &cmds);
  EXPECT_TRUE(a2mp.empty());
  EXPECT_EQ(cmds, Strs({"09 14 00"}));  // one read
  Done(HCI_READ_LOCAL_AMP_INFO);

  const Bytes failed = Info(0x1f, 1, 600);
  ASSERT_TRUE(amp_hcic_read_local_amp_info_resp(failed.data(), static_cast<uint16_t>(failed.size()), 1));
  cmds.clear();
  Sent(&a2mp, &cmds);
  EXPECT_EQ(a2mp, Strs({"07 32 12 00 01 01" + Zeros(16)}));
  EXPECT_FALSE(amp_cb.lc.hci_info_valid);

  a2mp.clear();
  Peer("06 33 01 00 01");  // a new read
  Sent(&a2mp, &cmds);
  EXPECT_EQ(cmds, Strs({"09 14 00"}));
  Done(HCI_READ_LOCAL_AMP_INFO);
  const Bytes ok = Info(0, 1, 600);
  EXPECT_FALSE(amp_hcic_read_local_amp_info_resp(ok.data(), static_cast<uint16_t>(ok.size()), 2));  // not ours
  ASSERT_TRUE(amp_hcic_read_local_amp_info_resp(ok.data(), static_cast<uint16_t>(ok.size()), 1));
  Sent(&a2mp, &cmds);
  EXPECT_EQ(a2mp, Strs({std::string("07 33 12 00 01 00 ") + InfoRsp() + " 58 02"}));
  EXPECT_TRUE(amp_cb.lc.hci_info_valid);
}

TEST_F(A2mpLocalCtrl, AReadThatTimesOutAnswersTheWaitingPeerWithFailure) {
  amp_cb.lc.info.amp_status = 1;
  std::vector<std::string> a2mp, cmds;
  Peer("06 41 01 00 01");
  Peer("08 42 01 00 01");
  Sent(&a2mp, &cmds);
  Done(HCI_READ_LOCAL_AMP_INFO);
  Sent(&a2mp, &cmds);
  ASSERT_EQ(cmds.size(), 2u);
  // Not valid yet: at most the peer's MTU minus 6 is read.
  EXPECT_EQ(cmds[1], "0a 14 05 00 00 00 98 02");
  amp_manager_timeout(&amp_cb.lc.info_timer);
  amp_manager_timeout(&amp_cb.lc.assoc_timer);
  Sent(&a2mp, &cmds);
  EXPECT_EQ(a2mp, Strs({"07 41 12 00 01 01" + Zeros(16), "09 42 02 00 01 01"}));
  EXPECT_FALSE(amp_cb.lc.info_pending);
  EXPECT_FALSE(amp_cb.lc.assoc_pending);
  EXPECT_EQ(amp_cb.lc.p_assoc, nullptr);
}

TEST_F(A2mpLocalCtrl, AnAssocReadInFragmentsIsDeliveredWholeAndAnOversizedOneFails) {
  const Bytes info = Info(0, 1, 600);
  ASSERT_TRUE(AMP_Add_LC(0, info.data(), static_cast<uint16_t>(info.size())));
  std::vector<std::string> a2mp, cmds;
  Sent(&a2mp, &cmds);
  a2mp.clear();
  Peer("08 51 01 00 01");
  Sent(&a2mp, &cmds);
  EXPECT_EQ(cmds, Strs({"0a 14 05 00 00 00 58 02"}));
  cmds.clear();
  Done(HCI_READ_LOCAL_AMP_ASSOC);
  const Bytes f1 = Frag(0, 600, 248, 0), f2 = Frag(0, 352, 248, 248), f3 = Frag(0, 104, 104, 496);
  ASSERT_TRUE(amp_hcic_read_local_amp_assoc_resp(f1.data(), 1, static_cast<uint16_t>(f1.size())));
  Sent(&a2mp, &cmds);
  Done(HCI_READ_LOCAL_AMP_ASSOC);
  ASSERT_TRUE(amp_hcic_read_local_amp_assoc_resp(f2.data(), 1, static_cast<uint16_t>(f2.size())));
  Sent(&a2mp, &cmds);
  Done(HCI_READ_LOCAL_AMP_ASSOC);
  EXPECT_EQ(cmds, Strs({"0a 14 05 00 f8 00 58 02", "0a 14 05 00 f0 01 58 02"}));
  EXPECT_TRUE(a2mp.empty());
  ASSERT_TRUE(amp_hcic_read_local_amp_assoc_resp(f3.data(), 1, static_cast<uint16_t>(f3.size())));
  Sent(&a2mp, &cmds);
  Bytes want = Hex("09 51 5a 02 01 00");
  for (int i = 0; i < 600; ++i) want.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(a2mp, Strs({ToHex(want)}));
  EXPECT_EQ(amp_cb.lc.p_assoc, nullptr);

  // A controller that says more than its maximum: a failed read.
  a2mp.clear();
  cmds.clear();
  Peer("08 52 01 00 01");
  Sent(&a2mp, &cmds);
  Done(HCI_READ_LOCAL_AMP_ASSOC);
  const Bytes g1 = Frag(0, 700, 400, 0), g2 = Frag(0, 300, 248, 0);
  ASSERT_TRUE(amp_hcic_read_local_amp_assoc_resp(g1.data(), 1, static_cast<uint16_t>(g1.size())));
  ASSERT_TRUE(amp_hcic_read_local_amp_assoc_resp(g2.data(), 1, static_cast<uint16_t>(g2.size())));
  Sent(&a2mp, &cmds);
  EXPECT_EQ(a2mp, Strs({"09 52 02 00 01 01"}));
  // Fragments nobody waits for, a physical link nobody has, lying lengths.
  EXPECT_FALSE(amp_hcic_read_local_amp_assoc_resp(f1.data(), 1, static_cast<uint16_t>(f1.size())));
  const Bytes pl = {0, 7, 4, 0, 1, 2, 3, 4};
  EXPECT_FALSE(amp_hcic_read_local_amp_assoc_resp(pl.data(), 1, static_cast<uint16_t>(pl.size())));
  EXPECT_FALSE(amp_hcic_read_local_amp_assoc_resp(pl.data(), 1, 3));
  EXPECT_FALSE(amp_hcic_read_local_amp_assoc_resp(pl.data(), 2, 8));
}


// After removal the controller stays listed, powered down, every discovered
// peer hears so, and its information is no longer given.
TEST_F(A2mpLocalCtrl, ARemovedControllerIsListedPoweredDownToEveryPeer) {
  const Bytes info = Info(0, 1, 600);
  ASSERT_TRUE(AMP_Add_LC(0, info.data(), static_cast<uint16_t>(info.size())));
  std::vector<std::string> a2mp, cmds;
  Sent(&a2mp, &cmds);
  EXPECT_FALSE(AMP_Remove_LC(1));
  ASSERT_TRUE(AMP_Remove_LC(0));
  PeerRr();
  Sent(&a2mp, &cmds);
  ASSERT_EQ(notifies_.size(), 2u);
  EXPECT_EQ(notifies_[1].substr(12), "00 00 01 01 01 00");
  EXPECT_FALSE(amp_cb.lc.in_use);
  EXPECT_EQ(amp_cb.lcs_num, 1);
  a2mp.clear();
  Peer("06 61 01 00 01");
  Sent(&a2mp, &cmds);
  EXPECT_EQ(a2mp, Strs({"07 61 12 00 01 01" + Zeros(16)}));
}

// A reset of a controller whose link was up tells every channel on the link
// the peer has gone and releases the link: no channel points at it after.
TEST_F(A2mpLocalCtrl, AResetControllerDropsTheChannelsOnItsLink) {
  const Bytes info = Info(0, 1, 600);
  ASSERT_TRUE(AMP_Add_LC(0, info.data(), static_cast<uint16_t>(info.size())));
  tAMP_LC& lc = amp_cb.lc;
  lc.state = AMP_LC_IN_USE;
  lc.pl.in_use = TRUE;
  lc.pl.state = AMP_PL_OPERATING;
  lc.pl.handle = 7;
  tAMP_LLCB* p = amp_allocate_llcb(0x0040, 0x1001);
  ASSERT_NE(p, nullptr);
  p->state = LOG_LINK_OPERATIONAL;
  std::memcpy(p->bd_addr, kPeer, BD_ADDR_LEN);
  p->p_pl = &lc.pl;
  AMP_DeviceResetComplete(0);
  EXPECT_FALSE(lc.in_use);
  EXPECT_EQ(lc.state, 0);
  EXPECT_FALSE(lc.pl.in_use);
  EXPECT_EQ(lc.info.amp_status, 0);
  for (const tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use) continue;
    EXPECT_NE(l.p_pl, &lc.pl);
    EXPECT_NE(l.p_pl_move, &lc.pl);
  }
  // A controller without a link is only marked.
  ASSERT_TRUE(AMP_Add_LC(0, info.data(), static_cast<uint16_t>(info.size())));
  AMP_DeviceResetComplete(0);
  EXPECT_FALSE(lc.in_use);
}

// The device manager's bring-up of the AMP controller, one command at a
// time under its credit, ending in the AMP manager's local controller.
// The device manager's AMP completions in the dispatch (the fixture has no
// device manager).
void DeviceManagerTakesAmpCompletions() {
  btu_dispatch.btm_amp_reset_compl = btm_amp_reset_compl;
  btu_dispatch.btm_amp_read_local_amp_info_done = btm_amp_read_local_amp_info_done;
}

TEST_F(A2mpLocalCtrl, TheDeviceManagerBringsTheControllerUpAndHandsItOver) {
  DeviceManagerTakesAmpCompletions();
  std::vector<std::string> a2mp, cmds;
  Sent(&a2mp, &cmds);
  cmds.clear();
  btm_amp_init();
  btm_amp_dev_present(0);
  Sent(&a2mp, &cmds);
  EXPECT_EQ(cmds, Strs({"03 0c 00"}));
  // An unspecified error resets it again.
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x03, 0x0c, 0x1f}, 1);
  Sent(&a2mp, &cmds);
  EXPECT_EQ(cmds, Strs({"03 0c 00", "03 0c 00"}));
  EXPECT_EQ(btm_amp_state(), BTM_AMP_ST_RESETTING);
  cmds.clear();
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x03, 0x0c, 0x00}, 1);
  EXPECT_EQ(btm_amp_state(), BTM_AMP_ST_INFO);
  Sent(&a2mp, &cmds);
  Done(HCI_SET_EVENT_MASK_PAGE_2);
  Sent(&a2mp, &cmds);
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x0a, 0x10, 0, 0xd4, 0x05, 0xd4, 0x05, 0x10, 0}, 1);
  Sent(&a2mp, &cmds);
  Done(HCI_WRITE_FLOW_CONTROL_MODE);
  Sent(&a2mp, &cmds);
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x61, 0x0c, 0, 0xa0, 0x1f}, 1);
  Sent(&a2mp, &cmds);
  EXPECT_EQ(cmds, Strs({"63 0c 08 ff 3f 00 00 00 00 00 00", "0a 10 00", "67 0c 01 01", "61 0c 00", "09 14 00"}));
  Bytes cc = {1, 0x09, 0x14};
  const Bytes info = Info(0, 1, 600);
  cc.insert(cc.end(), info.begin(), info.end());
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, cc, 1);
  EXPECT_EQ(btm_amp_state(), BTM_AMP_ST_READY);
  EXPECT_TRUE(amp_cb.lc.in_use);
  EXPECT_TRUE(amp_cb.lc.hci_info_valid);
  EXPECT_EQ(amp_cb.lc.info.max_assoc_len, 600);
  // Gone with the transport: removed, and listed powered down.
  btm_amp_dev_absent(0);
  EXPECT_FALSE(btm_amp_present());
  EXPECT_FALSE(amp_cb.lc.in_use);
  EXPECT_EQ(amp_cb.lc.info.amp_status, 0);
}

// The manager's API switches the controller off (reset, removed) and on
// again (reset, brought up anew); asking for the setting it has does nothing.
TEST_F(A2mpLocalCtrl, TheManagerSwitchesTheControllerOffAndOn) {
  DeviceManagerTakesAmpCompletions();
  std::vector<std::string> a2mp, cmds;
  btm_amp_init();
  btm_amp_dev_present(0);
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x03, 0x0c, 0x00}, 1);
  Done(HCI_SET_EVENT_MASK_PAGE_2);
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x0a, 0x10, 0, 0xd4, 0x05, 0xd4, 0x05, 0x10, 0}, 1);
  Done(HCI_WRITE_FLOW_CONTROL_MODE);
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x61, 0x0c, 0, 0xa0, 0x1f}, 1);
  Bytes cc = {1, 0x09, 0x14};
  const Bytes info = Info(0, 1, 600);
  cc.insert(cc.end(), info.begin(), info.end());
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, cc, 1);
  ASSERT_EQ(btm_amp_state(), BTM_AMP_ST_READY);
  ASSERT_TRUE(amp_cb.lc.in_use);
  Sent(&a2mp, &cmds);
  cmds.clear();
  struct Step {
    const char* name;
    void (*call)(uint8_t);
    std::vector<std::string> cmds;
    uint8_t state;  // after a reset completes
  };
  const Step steps[] = {
      {"off", AMP_RemoveAMPCtrlr, {"03 0c 00"}, BTM_AMP_ST_RESETTING},
      {"off again", AMP_RemoveAMPCtrlr, {}, BTM_AMP_ST_RESETTING},
      {"on", AMP_AddAMPCtrlr, {"03 0c 00"}, BTM_AMP_ST_INFO},
      {"on again", AMP_AddAMPCtrlr, {}, BTM_AMP_ST_INFO},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.call(0);
    Sent(&a2mp, &cmds);
    EXPECT_EQ(cmds, st.cmds);
    EXPECT_FALSE(amp_cb.lc.in_use);
    cmds.clear();
    // Only a controller switched on goes on from its reset.
    if (!st.cmds.empty()) hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x03, 0x0c, 0x00}, 1);
    EXPECT_EQ(btm_amp_state(), st.state);
    Sent(&a2mp, &cmds);
    cmds.clear();
  }
}

// The information step is tried four times before the controller is reset.
TEST_F(A2mpLocalCtrl, AnUnansweredInformationStepEndsInAnotherReset) {
  DeviceManagerTakesAmpCompletions();
  btm_amp_init();
  btm_amp_dev_present(0);
  hvp::test::DeliverEvent(HCI_COMMAND_COMPLETE_EVT, Bytes{1, 0x03, 0x0c, 0x00}, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(btm_amp_state(), BTM_AMP_ST_INFO) << i;
    btm_amp_timeout(nullptr);
  }
  EXPECT_EQ(btm_amp_state(), BTM_AMP_ST_INFO);
  btm_amp_timeout(nullptr);
  EXPECT_EQ(btm_amp_state(), BTM_AMP_ST_RESETTING);
}

}  // namespace
}  // namespace l2ctest
