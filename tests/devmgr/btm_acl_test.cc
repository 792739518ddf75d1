// ACL links on the wire: link up with its reads and settings, packet types
// and the largest payload, the guarded requests, paging, role switch and
// link-key change, and the server channel numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/devmgr/btm_link_env.h"

namespace btmtest {
namespace {

std::vector<std::string> g_results;
void RecordRssi(void* p) {
  auto* r = static_cast<tBTM_RSSI_RESULT*>(p);
  g_results.push_back(Fmt("rssi st %d hci %02x v %d peer %02x", r->status, r->hci_status, r->rssi, r->rem_bda[5]));
}
void RecordLq(void* p) {
  auto* r = static_cast<tBTM_LINK_QUALITY_RESULT*>(p);
  g_results.push_back(Fmt("lq st %d hci %02x v %d", r->status, r->hci_status, r->link_quality));
}
void RecordLp(void* p) {
  auto* r = static_cast<tBTM_LNK_POLICY_RESULTS*>(p);
  g_results.push_back(Fmt("lp st %d settings %04x", r->status, r->settings));
}
void RecordQos(void* p) {
  auto* r = static_cast<tBTM_QOS_SETUP_CMPL*>(p);
  g_results.push_back(Fmt("qos st %d hci %02x", r->status, r->hci_status));
}
void RecordSwitch(void* p) {
  auto* r = static_cast<tBTM_ROLE_SWITCH_CMPL*>(p);
  g_results.push_back(Fmt("switch hci %02x role %d peer %02x", r->hci_status, r->role, r->remote_bd_addr[5]));
}
void RecordKey(void* p) {
  auto* r = static_cast<tBTM_CHANGE_KEY_CMPL*>(p);
  g_results.push_back(Fmt("key hci %02x peer %02x", r->hci_status, r->remote_bd_addr[5]));
}

class AclTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    g_results.clear();
  }
};

TEST_F(AclTest, LinkComesUpWithItsReadsAndSettingsAndGoesDown) {
  const std::vector<std::string> sent = Connect(kPeerAWire, 0x0040);
  // Clock offset and version (the peer has a device record), the features,
  // page 1 (security mode 4 and a peer with simple pairing), then the
  // packet types, the default policy and the supervision timeout.
  const std::vector<std::string> want = {
      "1f 04 02 40 00", "1d 04 02 40 00", "1b 04 02 40 00", "1c 04 03 40 00 01",
      "0f 04 04 40 00 18 cc", "0d 08 04 40 00 0f 00", "37 0c 04 40 00 00 7d"};
  EXPECT_EQ(sent, want);
  // L2CAP's page shows as busy until the Connection Complete.
  EXPECT_EQ(g_link_events, (std::vector<std::string>{"busy 10", "busy 0", "up 03", "busy 1"}));
  EXPECT_EQ(BTM_GetNumAclLinks(), 1);
  EXPECT_EQ(BTM_GetHCIConnHandle(kPeerA), 0x0040);
  EXPECT_EQ(BTM_ReadPacketTypes(kPeerA), 0xCC18);
  ASSERT_NE(btm_find_dev(kPeerA), nullptr);
  EXPECT_EQ(btm_find_dev(kPeerA)->sm4, BTM_SM4_TRUE);
  EXPECT_EQ(BTM_ReadRemoteFeatures(kPeerA)[6], 0x5B);

  Event(HCI_READ_RMT_VERSION_COMP_EVT, "00 40 00 05 0f 00 34 12");
  uint8_t lmp = 0;
  uint16_t manu = 0, sub = 0;
  EXPECT_EQ(BTM_ReadRemoteVersion(kPeerA, &lmp, &manu, &sub), BTM_SUCCESS);
  EXPECT_EQ(lmp, 5);
  EXPECT_EQ(manu, 0x000F);
  EXPECT_EQ(sub, 0x1234);
  Event(HCI_READ_CLOCK_OFF_COMP_EVT, "00 40 00 21 43");
  EXPECT_EQ(BTM_ReadClockOffset(kPeerA), 0x4321);

  Event(HCI_DISCONNECTION_COMP_EVT, "00 40 00 13");
  EXPECT_EQ(g_link_events, (std::vector<std::string>{"busy 10", "busy 0", "up 03", "busy 1", "down 03", "busy 0"}));
  EXPECT_EQ(BTM_GetNumAclLinks(), 0);
  EXPECT_FALSE(BTM_IsAclConnectionUp(kPeerA));
  EXPECT_EQ(btm_get_acl_disc_reason_code(), 0x13);
}

TEST_F(AclTest, PeerWithoutSimplePairingSkipsPageOne) {
  const std::vector<std::string> sent = Connect(kPeerAWire, 0x0041, "ff ff 8f fe db ff 00 00");
  EXPECT_EQ(IndexOf(sent, "1c 04"), -1);
  EXPECT_GE(IndexOf(sent, "0f 04 04 41 00"), 0);
  EXPECT_EQ(btm_find_dev(kPeerA)->sm4, BTM_SM4_KNOWN);
}

// A peer connects: its Connection Request is admitted and accepted (we stay
// slave), the link comes up on Connection Complete with that role, and the
// device record no longer marks a connection as pending.
TEST_F(AclTest, IncomingLinkIsAcceptedAndComesUpAsSlave) {
  Event(HCI_CONNECTION_REQUEST_EVT, std::string(kPeerAWire) + " 0c 02 5a 01");
  EXPECT_EQ(Drive(), (std::vector<std::string>{std::string("09 04 07 ") + kPeerAWire + " 01"}));
  tBTM_SEC_DEV_REC* d = btm_find_dev(kPeerA);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->sm4 & BTM_SM4_CONN_PEND, 0);
  Event(HCI_CONNECTION_COMP_EVT, "00 " + H(0x0040) + " " + kPeerAWire + " 01 00");
  Drive();
  EXPECT_EQ(d->sm4 & BTM_SM4_CONN_PEND, 0) << "the connection is no longer pending once complete";
  Event(HCI_READ_RMT_FEATURES_COMP_EVT, "00 " + H(0x0040) + " " + std::string("ff ff 8f fe db ff 00 87"));
  Drive();
  EXPECT_EQ(g_link_events, (std::vector<std::string>{"up 03", "busy 1"}));
  uint8_t role = 0xFF;
  EXPECT_EQ(BTM_GetRole(kPeerA, &role), BTM_SUCCESS);
  EXPECT_EQ(role, BTM_ROLE_SLAVE);
}

TEST_F(AclTest, FailedFeatureReadLeavesTheLinkUnreported) {
  Event(HCI_CONNECTION_COMP_EVT, std::string("00 40 00 ") + kPeerAWire + " 01 00");
  Drive();
  Event(HCI_READ_RMT_FEATURES_COMP_EVT, "0c 40 00 ff ff ff ff ff ff ff ff");
  EXPECT_TRUE(Drive().empty());
  EXPECT_TRUE(g_link_events.empty());
  EXPECT_EQ(BTM_GetNumAclLinks(), 0);
}

// A link whose set-up never finished was never counted: its going takes
// nothing off the count of the links that are up.
TEST_F(AclTest, LinkThatWasNeverCountedLeavesTheCountAlone) {
  Connect(kPeerBWire, 0x0041);
  ASSERT_EQ(BTM_GetNumAclLinks(), 1);
  Page(kPeerAWire);
  Event(HCI_CONNECTION_COMP_EVT, std::string("00 40 00 ") + kPeerAWire + " 01 00");
  Drive();
  ASSERT_TRUE(BTM_IsAclConnectionUp(kPeerA));
  Event(HCI_READ_RMT_FEATURES_COMP_EVT, "0c 40 00 ff ff ff ff ff ff ff ff");
  Drive();
  g_link_events.clear();
  Event(HCI_DISCONNECTION_COMP_EVT, "00 40 00 13");
  Drive();
  EXPECT_FALSE(BTM_IsAclConnectionUp(kPeerA));
  EXPECT_EQ(BTM_GetNumAclLinks(), 1);
  for (const std::string& e : g_link_events) EXPECT_NE(e.rfind("busy", 0), 0u) << e;
  // The counted one still counts on its way out.
  Event(HCI_DISCONNECTION_COMP_EVT, "00 41 00 13");
  Drive();
  EXPECT_EQ(BTM_GetNumAclLinks(), 0);
  EXPECT_EQ(g_link_events.back(), "busy 0");
}

struct PktCase {
  const char* name;
  uint8_t hci_version;
  uint16_t local;
  const char* peer;
  uint16_t requested;
  uint16_t want;
};

class PacketTypes : public AclTest, public ::testing::WithParamInterface<PktCase> {};

TEST_P(PacketTypes, NarrowedByBothSides) {
  const PktCase& c = GetParam();
  Connect(kPeerAWire, 0x0040, c.peer);
  btm_cb.devcb.local_version.hci_version = c.hci_version;
  btm_cb.devcb.btm_acl_pkt_types_supported = c.local;
  EXPECT_EQ(BTM_SetPacketTypes(kPeerA, c.requested), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{"0f 04 04 40 00 " + H(c.want)});
  EXPECT_EQ(BTM_ReadPacketTypes(kPeerA), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PacketTypes,
    ::testing::Values(
        // Everything on both sides: all basic-rate types, no EDR forbidden.
        PktCase{"All", 4, 0xCC18, kPeerFull, 0xCC18, 0xCC18},
        // A peer without 3-slot packets never gets DM3/DH3, whatever is asked.
        PktCase{"PeerNo3Slot", 4, 0xCC18, "fe ff 8f fe db ff 5b 87", 0xCC18, 0xC018},
        PktCase{"PeerNo5Slot", 4, 0xCC18, "fd ff 8f fe db ff 5b 87", 0xCC18, 0x0C18},
        // EDR forbidden by the caller stays forbidden.
        PktCase{"CallerForbidsEdr", 4, 0xCC18, kPeerFull, 0xCC18 | 0x3306, 0xFF1E},
        // A peer without EDR: every EDR type forbidden.
        PktCase{"PeerNoEdr", 4, 0xCC18, "ff ff 8f 00 00 00 5b 87", 0xCC18, 0xFF1E},
        // EDR peer without 3- and 5-slot EDR packets.
        PktCase{"PeerEdr1Slot", 4, 0xCC18, "ff ff 8f 06 00 00 5b 87", 0xCC18, 0xFF18},
        // HCI version 2: no EDR forbid bit is added, whatever the peer.
        PktCase{"Version2", 2, 0xCC18, "ff ff 8f 00 00 00 5b 87", 0xCC18 | 0x3306, 0xCC18}),
    [](const ::testing::TestParamInfo<PktCase>& i) { return std::string(i.param.name); });

struct SizeCase {
  uint16_t types;
  uint16_t acl_len;
  uint16_t want;
};

class MaxPacketSize : public AclTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MaxPacketSize, FirstAllowedTypeGivesTheSize) {
  const SizeCase& c = GetParam();
  Connect(kPeerAWire, 0x0040);
  btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(c.acl_len + 4);
  btm_bda_to_acl(kPeerA)->pkt_types_mask = c.types;
  EXPECT_EQ(btm_get_max_packet_size(kPeerA), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, MaxPacketSize,
                         ::testing::Values(SizeCase{0xCC18, 1021, 1021}, SizeCase{0xCC18, 1017, 1017},
                                           SizeCase{0x3318, 1021, 83}, SizeCase{0xFF1E, 1021, 339},
                                           SizeCase{0x3F1E, 1021, 183}, SizeCase{0x331E, 1021, 27},
                                           SizeCase{0x370E, 1021, 121}, SizeCase{0x331E & ~0x0010, 1021, 17},
                                           SizeCase{0xEF18, 1021, 679}, SizeCase{0x0000, 1021, 0}));

TEST_F(AclTest, MaxPacketSizeOfOtherAddresses) {
  const BD_ADDR nobody = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(btm_get_max_packet_size(nobody), 0);
  btu_cb.hcit_acl_pkt_size = 1021 + 4;
  EXPECT_EQ(btm_get_max_packet_size(btm_cb.devcb.local_addr), 1021);  // the local types, 0xCC18
}

TEST_F(AclTest, ServerChannelNumbers) {
  for (uint8_t want = 2; want <= 31; ++want) EXPECT_EQ(BTM_AllocateSCN(), want);
  EXPECT_EQ(BTM_AllocateSCN(), 0);
  EXPECT_TRUE(BTM_FreeSCN(31));
  EXPECT_FALSE(BTM_TryAllocateSCN(31));  // refused although 31 can be allocated
  EXPECT_EQ(BTM_AllocateSCN(), 31);
  EXPECT_FALSE(BTM_TryAllocateSCN(0));
  EXPECT_FALSE(BTM_TryAllocateSCN(1));
  EXPECT_FALSE(BTM_FreeSCN(0));
  EXPECT_FALSE(BTM_FreeSCN(32));
  EXPECT_TRUE(BTM_FreeSCN(7));
  EXPECT_TRUE(BTM_TryAllocateSCN(7));
  EXPECT_FALSE(BTM_TryAllocateSCN(7));
}

TEST_F(AclTest, GuardedRequestsAnswerOnceAndRefuseASecond) {
  Connect(kPeerAWire, 0x0040);
  EXPECT_EQ(BTM_ReadRSSI(kPeerB, RecordRssi), BTM_UNKNOWN_ADDR);
  EXPECT_EQ(BTM_ReadRSSI(kPeerA, RecordRssi), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_ReadRSSI(kPeerA, RecordRssi), BTM_BUSY);
  EXPECT_EQ(Drive({HCI_READ_RSSI}), std::vector<std::string>{"05 14 02 40 00"});
  Complete(HCI_READ_RSSI, "00 40 00 f6");
  EXPECT_EQ(g_results, std::vector<std::string>{"rssi st 0 hci 00 v -10 peer 03"});
  // An HCI error: status 10, no address.
  EXPECT_EQ(BTM_ReadRSSI(kPeerA, RecordRssi), BTM_CMD_STARTED);
  Drive({HCI_READ_RSSI});
  Complete(HCI_READ_RSSI, "02 40 00 00");
  EXPECT_EQ(g_results.back(), "rssi st 10 hci 02 v 0 peer 00");

  EXPECT_EQ(BTM_ReadLinkQuality(kPeerA, RecordLq), BTM_CMD_STARTED);
  Drive({HCI_GET_LINK_QUALITY});
  Complete(HCI_GET_LINK_QUALITY, "00 40 00 ff");
  EXPECT_EQ(g_results.back(), "lq st 0 hci 00 v 255");

  EXPECT_EQ(BTM_ReadLinkPolicy(kPeerA, RecordLp), BTM_CMD_STARTED);
  Drive({HCI_READ_POLICY_SETTINGS});
  Complete(HCI_READ_POLICY_SETTINGS, "00 40 00 05 00");
  EXPECT_EQ(g_results.back(), "lp st 0 settings 0005");

  const FLOW_SPEC flow{0, 1, 100, 0, 200, 300, 400};
  EXPECT_EQ(BTM_SetQoS(kPeerA, &flow, RecordQos), BTM_CMD_STARTED);
  EXPECT_EQ(Drive({HCI_QOS_SETUP}),
            std::vector<std::string>{"07 08 14 40 00 00 01 64 00 00 00 c8 00 00 00 2c 01 00 00 90 01 00 00"});
  Event(HCI_QOS_SETUP_COMP_EVT, "00 40 00 00 01 64 00 00 00 c8 00 00 00 2c 01 00 00 90 01 00 00");
  EXPECT_EQ(g_results.back(), "qos st 0 hci 00");
}

TEST_F(AclTest, ShortAnswerEndsTheRequestAsAnError) {
  Connect(kPeerAWire, 0x0040);
  ASSERT_EQ(BTM_ReadRSSI(kPeerA, RecordRssi), BTM_CMD_STARTED);
  Drive({HCI_READ_RSSI});
  Complete(HCI_READ_RSSI, "00 40");  // no RSSI byte
  EXPECT_EQ(g_results, std::vector<std::string>{"rssi st 10 hci 1f v 0 peer 00"});
  EXPECT_EQ(BTM_ReadRSSI(kPeerA, RecordRssi), BTM_CMD_STARTED);
}

// Sound form: an answer that never comes ends each kind with status 10
// after its 3-second guard, so the next request of that kind is taken.
TEST_F(AclTest, UnansweredRequestsEndWithStatus10) {
  Connect(kPeerAWire, 0x0040);
  const FLOW_SPEC flow{};
  ASSERT_EQ(BTM_ReadRSSI(kPeerA, RecordRssi), BTM_CMD_STARTED);
  ASSERT_EQ(BTM_ReadLinkQuality(kPeerA, RecordLq), BTM_CMD_STARTED);
  ASSERT_EQ(BTM_SetQoS(kPeerA, &flow, RecordQos), BTM_CMD_STARTED);
  ASSERT_EQ(BTM_ReadLinkPolicy(kPeerA, RecordLp), BTM_CMD_STARTED);
  Advance(2);
  EXPECT_TRUE(g_results.empty());
  Advance(1);
  std::vector<std::string> got = g_results;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"lp st 10 settings 0000", "lq st 10 hci 00 v 0", "qos st 10 hci 00",
                                           "rssi st 10 hci 00 v 0 peer 00"}));
  EXPECT_EQ(BTM_ReadRSSI(kPeerA, RecordRssi), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_ReadLinkQuality(kPeerA, RecordLq), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_SetQoS(kPeerA, &flow, RecordQos), BTM_CMD_STARTED);
  // A late answer to a request already ended reaches nobody twice.
  g_results.clear();
  Advance(3);
  Complete(HCI_READ_RSSI, "00 40 00 f6");
  EXPECT_EQ(g_results.size(), 3u);
}

// Sound form: a reset ends the link-quality and QoS requests with status 12
// (as it does the link-policy and RSSI reads).
TEST_F(AclTest, ResetEndsEveryPendingRequestWith12) {
  Connect(kPeerAWire, 0x0040);
  const FLOW_SPEC flow{};
  ASSERT_EQ(BTM_ReadRSSI(kPeerA, RecordRssi), BTM_CMD_STARTED);
  ASSERT_EQ(BTM_ReadLinkQuality(kPeerA, RecordLq), BTM_CMD_STARTED);
  ASSERT_EQ(BTM_SetQoS(kPeerA, &flow, RecordQos), BTM_CMD_STARTED);
  BTM_DeviceReset(nullptr);
  std::vector<std::string> got = g_results;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"lq st 12 hci 00 v 0", "qos st 12 hci 00", "rssi st 12 hci 00 v 0 peer 00"}));
  EXPECT_EQ(g_link_events.back(), "busy 0");  // the link went down with the reset
  EXPECT_FALSE(BTM_IsAclConnectionUp(kPeerA));
}

TEST_F(AclTest, OnePageAtATime) {
  Connect(kPeerAWire, 0x0040);
  ASSERT_TRUE(btsnd_hcic_create_conn(kPeerB, 0xCC18, 1, 0, 0, 1));
  EXPECT_EQ(IndexOf(Drive({HCI_CREATE_CONNECTION}), "05 04 0d 0b 0b 0b dc 1b 00"), 0);
  // A second peer waits; the same peer again and a peer with a link go now.
  ASSERT_TRUE(btsnd_hcic_create_conn(kPeerC, 0xCC18, 1, 0, 0, 1));
  ASSERT_TRUE(btsnd_hcic_rmt_name_req(kPeerB, 1, 0, 0));
  ASSERT_TRUE(btsnd_hcic_rmt_name_req(kPeerA, 1, 0, 0));
  Status(HCI_CREATE_CONNECTION, 0);
  std::vector<std::string> sent = Drive({HCI_RMT_NAME_REQUEST});
  Status(HCI_RMT_NAME_REQUEST, 0);
  for (auto& s : Drive({HCI_RMT_NAME_REQUEST})) sent.push_back(s);
  EXPECT_EQ(sent, (std::vector<std::string>{std::string("19 04 0a ") + kPeerBWire + " 01 00 00 00",
                                            std::string("19 04 0a ") + kPeerAWire + " 01 00 00 00"}));
  Status(HCI_RMT_NAME_REQUEST, 0);
  // The first page ends (its connection completes): the waiting one goes.
  Event(HCI_CONNECTION_COMP_EVT, std::string("00 41 00 ") + kPeerBWire + " 01 00");
  sent = Drive({HCI_CREATE_CONNECTION});
  EXPECT_GE(IndexOf(sent, std::string("05 04 0d ") + kPeerCWire), 0) << ::testing::PrintToString(sent);
  EXPECT_TRUE(std::equal(btm_cb.connecting_bda, btm_cb.connecting_bda + 6, kPeerC));
}

TEST_F(AclTest, RoleSwitchOnASniffedLinkWaitsForActive) {
  Connect(kPeerAWire, 0x0040);
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 02 20 03");  // the peer put it in sniff
  EXPECT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, RecordSwitch), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, RecordSwitch), BTM_BUSY);
  // Exit Sniff first, no Switch Role yet.
  EXPECT_EQ(Drive(), std::vector<std::string>{"04 08 02 40 00"});
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 00 00 00");
  EXPECT_EQ(Drive(), std::vector<std::string>{std::string("0b 08 07 ") + kPeerAWire + " 01"});
  Event(HCI_ROLE_CHANGE_EVT, std::string("00 ") + kPeerAWire + " 01");
  EXPECT_EQ(g_results, std::vector<std::string>{"switch hci 00 role 1 peer 03"});
  EXPECT_EQ(g_link_events.back(), "role 03 1 st 00");
  uint8_t role = 0xFF;
  EXPECT_EQ(BTM_GetRole(kPeerA, &role), BTM_SUCCESS);
  EXPECT_EQ(role, BTM_ROLE_SLAVE);
  EXPECT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, RecordSwitch), BTM_SUCCESS);  // already
}

TEST_F(AclTest, RoleSwitchOnAnEncryptedLinkSwitchesEncryptionOffAndOn) {
  Connect(kPeerAWire, 0x0040, "ff ff 8f fe db fb 5b 87");  // the peer cannot pause encryption
  btm_find_dev(kPeerA)->sec_flags |= BTM_SEC_ENCRYPTED;
  EXPECT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, RecordSwitch), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{"13 04 03 40 00 00"});
  Event(HCI_ENCRYPTION_CHANGE_EVT, "00 40 00 00");
  EXPECT_EQ(Drive(), std::vector<std::string>{std::string("0b 08 07 ") + kPeerAWire + " 01"});
  Event(HCI_ROLE_CHANGE_EVT, std::string("00 ") + kPeerAWire + " 01");
  EXPECT_TRUE(g_results.empty());  // reported once encryption is back
  EXPECT_EQ(Drive(), std::vector<std::string>{"13 04 03 40 00 01"});
  Event(HCI_ENCRYPTION_CHANGE_EVT, "00 40 00 01");
  EXPECT_EQ(g_results, std::vector<std::string>{"switch hci 00 role 1 peer 03"});
  EXPECT_EQ(btm_bda_to_acl(kPeerA)->switch_role_state, BTM_ACL_SWKEY_STATE_IDLE);
}

TEST_F(AclTest, RoleSwitchWithEncryptionPauseLeavesEncryptionAlone) {
  Connect(kPeerAWire, 0x0040);  // both sides pause encryption
  btm_find_dev(kPeerA)->sec_flags |= BTM_SEC_ENCRYPTED;
  EXPECT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, RecordSwitch), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{std::string("0b 08 07 ") + kPeerAWire + " 01"});
  // Refused by the controller: reported with its status, the old role kept.
  Status(HCI_SWITCH_ROLE, 0x0C);
  EXPECT_EQ(g_results, std::vector<std::string>{"switch hci 0c role 1 peer 03"});
  EXPECT_EQ(g_link_events.back(), "role 03 0 st 0c");
}

// The peer of another link switches roles while our switch waits: the
// waiting switch is neither ended nor given that link's result.
TEST_F(AclTest, RoleChangeOnAnotherLinkLeavesAWaitingSwitchAlone) {
  Connect(kPeerAWire, 0x0040);
  Connect(kPeerBWire, 0x0041);
  ASSERT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, RecordSwitch), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{std::string("0b 08 07 ") + kPeerAWire + " 01"});
  for (const char* st : {"00", "25"}) {
    Event(HCI_ROLE_CHANGE_EVT, std::string(st) + " " + kPeerBWire + " 01");
    EXPECT_TRUE(g_results.empty()) << "status " << st << ": " << ::testing::PrintToString(g_results);
  }
  uint8_t role = 0xFF;
  EXPECT_EQ(BTM_GetRole(kPeerB, &role), BTM_SUCCESS);
  EXPECT_EQ(role, BTM_ROLE_SLAVE);
  Event(HCI_ROLE_CHANGE_EVT, std::string("00 ") + kPeerAWire + " 01");
  EXPECT_EQ(g_results, std::vector<std::string>{"switch hci 00 role 1 peer 03"});
}

TEST_F(AclTest, LinkGoneEndsAWaitingRoleSwitch) {
  Connect(kPeerAWire, 0x0040);
  ASSERT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, RecordSwitch), BTM_CMD_STARTED);
  Drive();
  Event(HCI_DISCONNECTION_COMP_EVT, "00 40 00 08");
  EXPECT_EQ(g_results, std::vector<std::string>{"switch hci 02 role 1 peer 03"});
}

TEST_F(AclTest, LinkKeyChangeAroundEncryption) {
  Connect(kPeerAWire, 0x0040, "ff ff 8f fe db fb 5b 87");
  btm_find_dev(kPeerA)->sec_flags |= BTM_SEC_ENCRYPTED;
  EXPECT_EQ(BTM_ChangeLinkKey(kPeerA, RecordKey), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_ChangeLinkKey(kPeerA, RecordKey), BTM_BUSY);
  EXPECT_EQ(Drive(), std::vector<std::string>{"13 04 03 40 00 00"});
  Event(HCI_ENCRYPTION_CHANGE_EVT, "00 40 00 00");
  EXPECT_EQ(Drive(), std::vector<std::string>{"15 04 02 40 00"});
  Event(HCI_CHANGE_CONN_LINK_KEY_EVT, "00 40 00");
  EXPECT_EQ(Drive(), std::vector<std::string>{"13 04 03 40 00 01"});
  EXPECT_TRUE(g_results.empty());
  Event(HCI_ENCRYPTION_CHANGE_EVT, "00 40 00 01");
  EXPECT_EQ(g_results, std::vector<std::string>{"key hci 00 peer 03"});
  EXPECT_EQ(btm_bda_to_acl(kPeerA)->change_key_state, BTM_ACL_SWKEY_STATE_IDLE);
}

TEST_F(AclTest, LinkKeyChangeOnAParkedLinkUnparksFirst) {
  Connect(kPeerAWire, 0x0040);
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 03 00 08");
  EXPECT_EQ(BTM_ChangeLinkKey(kPeerA, RecordKey), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{"06 08 02 40 00"});  // Exit Park
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 00 00 00");
  EXPECT_EQ(Drive(), std::vector<std::string>{"15 04 02 40 00"});
  Event(HCI_CHANGE_CONN_LINK_KEY_EVT, "00 40 00");
  EXPECT_EQ(g_results, std::vector<std::string>{"key hci 00 peer 03"});
}

TEST_F(AclTest, TypesSavedBeforeTheFirstScoAreRestoredWhenTheLastGoes) {
  Connect(kPeerAWire, 0x0040);
  btm_chg_all_acl_pkt_types(TRUE);
  EXPECT_EQ(Drive(), std::vector<std::string>{"0f 04 04 40 00 18 33"});
  btm_chg_all_acl_pkt_types(TRUE);  // a second SCO link
  Drive();
  EXPECT_EQ(btm_bda_to_acl(kPeerA)->sco_pkt_types_mask_saved, 0xCC18);
  btm_chg_all_acl_pkt_types(FALSE);
  EXPECT_EQ(Drive(), std::vector<std::string>{"0f 04 04 40 00 18 cc"});
  EXPECT_EQ(btm_bda_to_acl(kPeerA)->sco_pkt_types_mask_saved, 0);
}

std::vector<std::string> g_lsto;
void RecordLsto(const BD_ADDR bda, uint16_t t) { g_lsto.push_back(Fmt("%02x %d", bda[5], t)); }

TEST_F(AclTest, SupervisionTimeoutWrittenOnlyByTheMasterAndChangesReported) {
  Connect(kPeerAWire, 0x0040);
  EXPECT_EQ(BTM_SetLinkSuperTout(kPeerA, 0x1F40), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{"37 0c 04 40 00 40 1f"});
  Event(HCI_ROLE_CHANGE_EVT, std::string("00 ") + kPeerAWire + " 01");  // now slave
  EXPECT_EQ(BTM_SetLinkSuperTout(kPeerA, 0x2000), BTM_SUCCESS);
  EXPECT_TRUE(Drive().empty());
  // Back to master: the stored timeout is written again.
  Event(HCI_ROLE_CHANGE_EVT, std::string("00 ") + kPeerAWire + " 00");
  EXPECT_EQ(Drive(), std::vector<std::string>{"37 0c 04 40 00 00 20"});
  g_lsto.clear();
  BTM_RegForLstoEvt(RecordLsto);
  Event(HCI_LINK_SUPER_TOUT_CHANGED_EVT, "40 00 80 0c");
  Event(HCI_LINK_SUPER_TOUT_CHANGED_EVT, "44 00 80 0c");  // no such link
  EXPECT_EQ(g_lsto, std::vector<std::string>{"03 3200"});
  BTM_RegForLstoEvt(nullptr);
}

TEST_F(AclTest, LinkPolicyDropsModesTheControllerLacks) {
  Connect(kPeerAWire, 0x0040);
  btm_cb.devcb.local_features[0] = 0x9F;  // no role switch, no hold
  uint16_t s = 0x000F;
  EXPECT_EQ(BTM_SetLinkPolicy(kPeerA, &s), BTM_CMD_STARTED);
  EXPECT_EQ(s, 0x000C);
  EXPECT_EQ(Drive(), std::vector<std::string>{"0d 08 04 40 00 0c 00"});
  EXPECT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, nullptr), BTM_MODE_UNSUPPORTED);
  s = 1;
  EXPECT_EQ(BTM_SetLinkPolicy(kPeerB, &s), BTM_UNKNOWN_ADDR);
}

}  // namespace
}  // namespace btmtest
