// SCO and eSCO links on the wire: set-up parameters and packet types,
// incoming requests and answers, crossing requests, the waits for unpark and
// role change, removal, and the small readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/sys/bta_sys.h"
#include "tests/devmgr/btm_link_env.h"

namespace btmtest {
namespace {

// All three callbacks append here, so one comparison checks which callbacks ran, for which record
// index, and in what order. SetUp empties it, because the vector outlives each test.
std::vector<std::string> g_sco;
void OnConn(uint16_t i) { g_sco.push_back(Fmt("conn %d", i)); }
void OnDisc(uint16_t i) { g_sco.push_back(Fmt("disc %d", i)); }
void OnEsco(uint8_t event, tBTM_ESCO_EVT_DATA* p) {
  if (event == BTM_ESCO_CONN_REQ_EVT) {
    g_sco.push_back(Fmt("req %d type %d", p->conn_evt.sco_inx, p->conn_evt.link_type));
  } else {
    // Every event other than a connection request is read through chg_evt, so a further event type
    // would need its own branch before this one.
    g_sco.push_back(Fmt("chg %d rx %d tx %d", p->chg_evt.sco_inx, p->chg_evt.rx_pkt_len, p->chg_evt.tx_pkt_len));
  }
}

// The set-up with the default parameters: 8000/8000 bytes/s, 10 ms, voice
// setting 0x0060, retransmission effort 1.
std::string SetupCmd(const std::string& handle, const std::string& types) {
  // The opcode 0x0428 goes out low byte first, then the length 0x11: 2 bytes of handle, 4 + 4 of
  // bandwidth, 2 of latency, 2 of voice setting, 1 of effort and 2 of packet types make 17. The
  // bytes 40 1f 00 00 are 8000.
  return "28 04 11 " + handle + " 40 1f 00 00 40 1f 00 00 0a 00 60 00 01 " + types;
}
// Same tail as the set-up, but the peer's six-byte address replaces the two-byte handle, so the
// length grows from 0x11 to 0x15.
std::string Accept(const std::string& wire, const std::string& types) {
  return "29 04 15 " + wire + " 40 1f 00 00 40 1f 00 00 0a 00 60 00 01 " + types;
}

class ScoTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    g_sco.clear();
    built_in_maker_ = btm_sco_own_manufacturer;
    // No one-slot packet type command should appear in tests that compare the exact command list,
    // even with HCI version 3 set. The tests of that rule put a matching id back themselves.
    btm_sco_own_manufacturer = 0xFFFF;
    Connect(kPeerAWire, 0x0040);
  }
  void TearDown() override {
    // The id is a global that outlives the fixture; left at 0xFFFF, it would be saved as the
    // built-in value by the next SetUp.
    btm_sco_own_manufacturer = built_in_maker_;
    LinkTest::TearDown();
  }
  uint16_t built_in_maker_ = 0;
  uint16_t Create(const uint8_t* bda, BOOLEAN orig, tBTM_STATUS want = BTM_CMD_STARTED, uint16_t types = 0) {
    // A start value that is no expected index, so a test comparing the result proves that
    // BTM_CreateSco wrote it, also when the call is refused.
    uint16_t idx = 0x1234;
    EXPECT_EQ(BTM_CreateSco(bda, orig, types, &idx, OnConn, OnDisc), want);
    return idx;
  }
  void SyncComplete(uint8_t status, uint16_t handle, const char* wire) {
    // After the address come link type 2 (eSCO), interval 0x0c, retransmission window 2, receive
    // and transmit lengths of 0x003c (60 bytes) each, and the air mode.
    Event(HCI_ESCO_CONNECTION_COMP_EVT, Fmt("%02x ", status) + H(handle) + " " + wire + " 02 0c 02 3c 00 3c 00 02");
  }
};

TEST_F(ScoTest, OutgoingSetupCarriesTheDefaults) {
  EXPECT_EQ(Create(kPeerA, TRUE), 0);
  EXPECT_EQ(Drive(), std::vector<std::string>{SetupCmd("40 00", "3f 00")});
  SyncComplete(0, 0x0050, kPeerAWire);
  EXPECT_EQ(g_sco, std::vector<std::string>{"conn 0"});
  EXPECT_EQ(BTM_ReadScoHandle(0), 0x0050);
  EXPECT_TRUE(btm_is_sco_active_by_bdaddr(kPeerA));
  tBTM_ESCO_DATA d{};
  EXPECT_EQ(BTM_ReadEScoLinkParms(0, &d), BTM_SUCCESS);
  EXPECT_EQ(d.rx_pkt_len, 60);
  EXPECT_EQ(d.link_type, BTM_LINK_TYPE_ESCO);
  // A voice link makes the role switch refuse.
  EXPECT_EQ(BTM_SwitchRole(kPeerA, BTM_ROLE_SLAVE, nullptr), BTM_NO_RESOURCES);

  // Removing a connected link only sends Disconnect with reason 0x13. The callback and the release
  // of the record follow from the Disconnection Complete event for the voice handle 0x0050.
  EXPECT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{"06 04 03 50 00 13"});
  Event(HCI_DISCONNECTION_COMP_EVT, "00 50 00 16");
  EXPECT_EQ(g_sco.back(), "disc 0");
  // The reason is the one from the event, not the 0x13 that was sent. Reading it also clears it,
  // so the second read gives 0xFFFF.
  EXPECT_EQ(BTM_ReadScoDiscReason(), 0x16);
  EXPECT_EQ(BTM_ReadScoDiscReason(), 0xFFFF);
  EXPECT_EQ(BTM_GetNumScoLinks(), 0);
}

TEST_F(ScoTest, LimitsAndRefusals) {
  EXPECT_EQ(Create(kPeerB, TRUE, BTM_UNKNOWN_ADDR), BTM_INVALID_SCO_INDEX);  // no ACL link
  EXPECT_EQ(Create(nullptr, TRUE, BTM_UNKNOWN_ADDR), BTM_INVALID_SCO_INDEX);
  // A listener needs no ACL link and no address. This one takes record 0 and the one for kPeerA
  // takes record 1, which is why the later request finds no room.
  Create(nullptr, FALSE);
  Create(nullptr, FALSE, BTM_BUSY);  // a second listener without an address
  Create(kPeerA, FALSE);
  Create(kPeerC, FALSE, BTM_NO_RESOURCES);  // both records in use
  EXPECT_EQ(BTM_RemoveSco(2), BTM_UNKNOWN_ADDR);
  EXPECT_EQ(BTM_RemoveSco(1), BTM_SUCCESS);  // no link yet: freed at once
  EXPECT_EQ(BTM_RemoveSco(1), BTM_UNKNOWN_ADDR);
  EXPECT_TRUE(Drive().empty());
  // The record is only listening, so the write is refused. The buffer then still belongs to the
  // caller, which frees it here.
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(16));
  EXPECT_EQ(BTM_WriteScoData(0, p), BTM_NO_RESOURCES);
  GKI_freebuf(p);
  btm_cb.esco_supported = FALSE;
  EXPECT_EQ(BTM_RegForEScoEvts(1, OnEsco), BTM_MODE_UNSUPPORTED);
}

// Sound form: a listener made without an address takes a request from any
// peer (a listener that nothing could ever match would wait forever).
TEST_F(ScoTest, ListenerWithoutAddressMatchesAnyPeer) {
  EXPECT_EQ(Create(nullptr, FALSE), 0);
  // The event carries the address, three bytes of device class and the link type, where 02 is eSCO
  // and 00 is SCO.
  Event(HCI_CONNECTION_REQUEST_EVT, std::string(kPeerCWire) + " 04 02 5a 02");
  EXPECT_EQ(Drive(), std::vector<std::string>{Accept(kPeerCWire, "3f 00")});
  SyncComplete(0, 0x0051, kPeerCWire);
  EXPECT_EQ(g_sco, std::vector<std::string>{"conn 0"});
  // The record began without an address and has taken over the requester's. The wire form is
  // reversed, so the first wire byte is the last byte here.
  ASSERT_NE(BTM_ReadScoBdAddr(0), nullptr);
  EXPECT_EQ(BTM_ReadScoBdAddr(0)[5], 0x0C);
}

TEST_F(ScoTest, ListenerForAnotherPeerDoesNotTakeTheRequest) {
  Create(kPeerA, FALSE);
  Event(HCI_CONNECTION_REQUEST_EVT, std::string(kPeerCWire) + " 04 02 5a 02");
  // The rejection carries reason 0x0d (limited resources), the answer whenever no listener fits
  // the peer.
  EXPECT_EQ(Drive(), std::vector<std::string>{std::string("2a 04 07 ") + kPeerCWire + " 0d"});
}

TEST_F(ScoTest, OwnerAnswersThroughTheEscoCallback) {
  Create(kPeerA, FALSE);
  // Registering moves the decision to the owner: the request is reported and nothing goes out
  // until BTM_EScoConnRsp. Without a callback the request is answered directly, as in the tests
  // above.
  EXPECT_EQ(BTM_RegForEScoEvts(0, OnEsco), BTM_SUCCESS);
  EXPECT_EQ(BTM_RegForEScoEvts(1, OnEsco), BTM_ILLEGAL_VALUE);  // free record
  Event(HCI_CONNECTION_REQUEST_EVT, std::string(kPeerAWire) + " 04 02 5a 02");
  EXPECT_EQ(g_sco, std::vector<std::string>{"req 0 type 2"});
  EXPECT_TRUE(Drive().empty());
  BTM_EScoConnRsp(0, 0x0D, nullptr);  // refused: listening again
  EXPECT_EQ(Drive(), std::vector<std::string>{std::string("2a 04 07 ") + kPeerAWire + " 0d"});
  EXPECT_EQ(btm_cb.sco_cb.sco_db[0].state, SCO_ST_LISTENING);
}

TEST_F(ScoTest, EscoRequestRejectedWhenTheDefaultsAllowNoEvType) {
  tBTM_ESCO_PARAMS p = btm_cb.sco_cb.def_esco_parms;
  // 0x03C0 holds only the four bits that exclude EDR eSCO types. With no EV3, EV4 or EV5 bit there
  // is nothing to accept an eSCO request with, even though a listener matches.
  p.packet_types = 0x03C0;
  BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, &p);
  Create(kPeerA, FALSE);
  Event(HCI_CONNECTION_REQUEST_EVT, std::string(kPeerAWire) + " 04 02 5a 02");
  EXPECT_EQ(Drive(), std::vector<std::string>{std::string("2a 04 07 ") + kPeerAWire + " 0d"});
}

TEST_F(ScoTest, ScoAcceptOnVersion3CarriesAllExclusions) {
  btm_cb.devcb.local_version.hci_version = 3;
  Create(kPeerA, FALSE);
  Event(HCI_CONNECTION_REQUEST_EVT, std::string(kPeerAWire) + " 04 02 5a 00");
  // 0x03C7 is the three HV types (0x0007) plus the four EDR exclusions (0x03C0). The EV bits of
  // the default 0x003F are dropped because the request is for SCO.
  EXPECT_EQ(Drive(), std::vector<std::string>{Accept(kPeerAWire, "c7 03")});
}

TEST_F(ScoTest, PeerWithoutEdrEscoGetsTheExclusions) {
  Connect(kPeerBWire, 0x0041, "ff ff 8f fe db 00 5b 87");
  Create(kPeerB, TRUE);
  // The sixth feature byte given above is 00, so the peer has no EDR eSCO. The exclusions are
  // added to the defaults: 0x003F | 0x03C0 = 0x03FF.
  EXPECT_EQ(Drive(), std::vector<std::string>{SetupCmd("41 00", "ff 03")});
}

// A set-up that collides with the peer's own keeps its record, and the
// peer's request is accepted into it.
TEST_F(ScoTest, CrossingRequestKeepsItsRecord) {
  EXPECT_EQ(Create(kPeerA, TRUE), 0);
  Drive();
  // Status 0x23 is a transaction collision. The owner hears nothing of it, because the set-up may
  // still succeed through the peer's request.
  SyncComplete(0x23, 0x0000, kPeerAWire);
  EXPECT_TRUE(g_sco.empty());
  Event(HCI_CONNECTION_REQUEST_EVT, std::string(kPeerAWire) + " 04 02 5a 02");
  EXPECT_EQ(Drive(), std::vector<std::string>{Accept(kPeerAWire, "3f 00")});
  SyncComplete(0, 0x0052, kPeerAWire);
  // The same index 0 connects and the count stays at one, so the peer's request did not take a
  // second record.
  EXPECT_EQ(g_sco, std::vector<std::string>{"conn 0"});
  EXPECT_EQ(BTM_GetNumScoLinks(), 1);
}

TEST_F(ScoTest, RoleSwitchPendingRetriesAfterTheRoleChange) {
  Create(kPeerA, TRUE);
  Drive();
  // Status 0x32 means a role switch is pending. The record waits in SCO_ST_PEND_ROLECHANGE without
  // a callback, and the Role Change event sends the same set-up again.
  SyncComplete(0x32, 0x0000, kPeerAWire);
  EXPECT_EQ(btm_cb.sco_cb.sco_db[0].state, SCO_ST_PEND_ROLECHANGE);
  Event(HCI_ROLE_CHANGE_EVT, std::string("00 ") + kPeerAWire + " 01");
  EXPECT_EQ(Drive(), std::vector<std::string>{SetupCmd("40 00", "3f 00")});
  EXPECT_EQ(btm_cb.sco_cb.sco_db[0].state, SCO_ST_CONNECTING);
}

TEST_F(ScoTest, SniffedLinkIsWokenBeforeTheSetup) {
  // Mode 2 is sniff, with interval 0x0320 = 800 slots. The set-up is held back until a Mode Change
  // event reports mode 0, active.
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 02 20 03");
  Create(kPeerA, TRUE);
  EXPECT_EQ(Drive(), std::vector<std::string>{"04 08 02 40 00"});  // Exit Sniff, no set-up yet
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 00 00 00");
  EXPECT_EQ(Drive(), std::vector<std::string>{SetupCmd("40 00", "3f 00")});
}

TEST_F(ScoTest, RemovingARecordWaitingForUnparkSendsNothing) {
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 03 00 08");
  Create(kPeerA, TRUE);
  // Discards what was sent to wake the parked link, so the empty check below concerns the removal
  // alone.
  Drive();
  EXPECT_EQ(BTM_RemoveSco(0), BTM_SUCCESS);
  EXPECT_TRUE(Drive().empty());
  EXPECT_EQ(btm_cb.sco_cb.sco_db[0].state, SCO_ST_UNUSED);
}

TEST_F(ScoTest, OwnMakersControllerGetsOneSlotAclBesideVoice) {
  btm_sco_own_manufacturer = btm_cb.devcb.local_version.manufacturer;
  btm_cb.devcb.local_version.hci_version = 3;
  Create(kPeerA, TRUE);
  // The order matters: the ACL is cut down before voice is set up. 0x3318 is DM1 and DH1 (0x0018)
  // plus the exclusions of multi-slot EDR types (0x3300). Once voice ends, 0xCC18 allows the
  // three- and five-slot types again.
  EXPECT_EQ(Drive(), (std::vector<std::string>{"0f 04 04 40 00 18 33", SetupCmd("40 00", "3f 00")}));
  SyncComplete(0, 0x0050, kPeerAWire);
  Event(HCI_DISCONNECTION_COMP_EVT, "00 50 00 13");
  EXPECT_EQ(Drive(), std::vector<std::string>{"0f 04 04 40 00 18 cc"});
}

// Out of the box the maker's own id is set: its controllers at HCI version
// 3 get the one-slot rule; another maker's do not.
TEST_F(ScoTest, BuiltInMakerIdEnablesTheOneSlotRule) {
  // Undoes the 0xFFFF from SetUp, so that the value under test is the one the program starts with.
  btm_sco_own_manufacturer = built_in_maker_;
  btm_cb.devcb.local_version.hci_version = 3;
  struct Row {
    uint16_t manufacturer;
    bool one_slot;
  };
  uint16_t handle = 0x0050;
  for (const Row r : {Row{0x000F, true}, Row{0x003F, false}}) {
    SCOPED_TRACE(r.manufacturer);
    btm_cb.devcb.local_version.manufacturer = r.manufacturer;
    const uint16_t idx = Create(kPeerA, TRUE);
    const std::vector<std::string> sent = Drive();
    // Index 0 requires the packet type command to be the very first one sent; -1 means it is
    // absent.
    EXPECT_EQ(IndexOf(sent, "0f 04 04 40 00 18 33"), r.one_slot ? 0 : -1) << ::testing::PrintToString(sent);
    SyncComplete(0, handle, kPeerAWire);
    ASSERT_EQ(BTM_RemoveSco(idx), BTM_CMD_STARTED);
    Drive();
    Event(HCI_DISCONNECTION_COMP_EVT, "00 " + H(handle) + " 16");
    // Drains the packet type command that gives the ACL its larger packets back, which would
    // otherwise show up in the next row's list.
    Drive();
    ++handle;
  }
}

// A set-up removed before it completed: the link that then comes up has no
// owner and is taken down at once.
TEST_F(ScoTest, LinkOfARemovedSetupIsDisconnectedWhenItComesUp) {
  Create(kPeerA, TRUE);
  EXPECT_EQ(Drive(), std::vector<std::string>{SetupCmd("40 00", "3f 00")});
  // There is no voice handle to disconnect yet, so the record is freed at once and nothing is
  // sent. The completion that follows finds no owner, and neither callback runs.
  EXPECT_EQ(BTM_RemoveSco(0), BTM_SUCCESS);
  EXPECT_TRUE(Drive().empty());
  SyncComplete(0, 0x0050, kPeerAWire);
  EXPECT_EQ(Drive(), std::vector<std::string>{"06 04 03 50 00 13"});
  EXPECT_TRUE(g_sco.empty());
  EXPECT_EQ(BTM_GetNumScoLinks(), 0);
}

TEST_F(ScoTest, AclLossFreesThePeersRecords) {
  Create(kPeerA, TRUE);
  Drive();
  SyncComplete(0, 0x0050, kPeerAWire);
  // This is the ACL handle 0x0040, not the voice handle 0x0050. Losing the ACL alone must report
  // the voice link as closed and free its record.
  Event(HCI_DISCONNECTION_COMP_EVT, "00 40 00 08");
  EXPECT_EQ(g_sco, (std::vector<std::string>{"conn 0", "disc 0"}));
  EXPECT_EQ(btm_cb.sco_cb.sco_db[0].state, SCO_ST_UNUSED);
}

// The profile framework's SCO hook hears how many voice links are still up
// when one closes: the device manager's count, link by link.
std::vector<std::string> g_hook;
void ScoHook(uint8_t st, uint8_t n, uint8_t app, const uint8_t*) { g_hook.push_back(Fmt("%d/%d/%d", st, n, app)); }

TEST_F(ScoTest, ScoCloseReportsTheLinksStillUp) {
  Connect(kPeerBWire, 0x0041);
  g_hook.clear();
  bta_sys_sco_register(ScoHook);
  Create(kPeerA, TRUE);
  Drive();
  SyncComplete(0, 0x0050, kPeerAWire);
  Create(kPeerB, TRUE);
  Drive();
  SyncComplete(0, 0x0051, kPeerBWire);
  ASSERT_EQ(BTM_GetNumScoLinks(), 2);

  // The count is taken from the device manager, so the event must come before the framework calls.
  // One link remains, which gives 5/1/3 and 5/1/2; after the second event the count is 0, giving
  // 5/0/3.
  Event(HCI_DISCONNECTION_COMP_EVT, "00 50 00 13");
  bta_sys_sco_close(4, 3, kPeerA);   // a module other than the gateway
  bta_sys_sco_unuse(5, 2, kPeerA);   // the gateway's own release
  Event(HCI_DISCONNECTION_COMP_EVT, "00 51 00 13");
  bta_sys_sco_close(4, 3, kPeerB);
  bta_sys_sco_close(5, 2, kPeerB);   // the gateway: no SCO hook
  // The hook is registered globally and would otherwise still be called after this test.
  bta_sys_sco_register(nullptr);
  EXPECT_EQ(g_hook, (std::vector<std::string>{"5/1/3", "5/1/2", "5/0/3"}));
}

TEST_F(ScoTest, ParameterChangesGoOutAndAreReported) {
  Create(kPeerA, TRUE);
  Drive();
  SyncComplete(0, 0x0050, kPeerAWire);
  ASSERT_EQ(BTM_RegForEScoEvts(0, OnEsco), BTM_SUCCESS);
  tBTM_CHG_ESCO_PARAMS parms{12, 0x0008, 2};
  EXPECT_EQ(BTM_ChangeEScoLinkParms(0, &parms), BTM_CMD_STARTED);
  EXPECT_EQ(parms.packet_types, 0x0008);
  // A change to an eSCO link reuses the set-up command with the voice handle 0x0050 in place of
  // the ACL handle. Only latency (0c 00), effort (02) and packet types (08 00) differ from the
  // defaults.
  EXPECT_EQ(Drive(), std::vector<std::string>{"28 04 11 50 00 40 1f 00 00 40 1f 00 00 0c 00 60 00 02 08 00"});
  Event(HCI_ESCO_CONNECTION_CHANGED_EVT, "00 50 00 0c 02 78 00 78 00");
  EXPECT_EQ(g_sco.back(), "chg 0 rx 120 tx 120");
  EXPECT_EQ(BTM_ChangeEScoLinkParms(1, &parms), BTM_WRONG_MODE);
  // A SCO link changes by Change Connection Packet Type, in the ACL-style field.
  btm_cb.sco_cb.sco_db[0].esco_data.link_type = BTM_LINK_TYPE_SCO;
  // The HV bits move up five places in that field: 0x0007 << 5 = 0x00E0, sent as e0 00.
  EXPECT_EQ(BTM_SetScoPacketTypes(0, 0x0007), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{"0f 04 04 50 00 e0 00"});
}

TEST_F(ScoTest, VoiceInterfaceVendorCommands) {
  EXPECT_EQ(BTM_ConfigI2SPCM(2), BTM_SUCCESS);
  EXPECT_EQ(BTM_ConfigI2SPCM(2), BTM_SUCCESS);  // no change: nothing
  EXPECT_EQ(Drive(), std::vector<std::string>{"6d fc 04 00 01 01 01"});
  EXPECT_EQ(BTM_ConfigI2SPCM(1), BTM_SUCCESS);
  EXPECT_EQ(Drive(), std::vector<std::string>{"6d fc 04 00 01 00 01"});
  // Returns to mode 2 and drains its command, so the empty list after the refused mode 7 speaks
  // for that call alone.
  BTM_ConfigI2SPCM(2);
  Drive();
  EXPECT_EQ(BTM_ConfigI2SPCM(7), BTM_ILLEGAL_VALUE);
  EXPECT_TRUE(Drive().empty());
  BTM_SetWBSCodec(2);
  BTM_SetWBSCodec(0);
  // Codec 2 goes out as an enabling 01 and the codec as two bytes, low byte first. Codec 0 sends a
  // single 00 with no codec field.
  EXPECT_EQ(Drive(), (std::vector<std::string>{"7e fc 03 01 02 00", "7e fc 01 00"}));
}

}  // namespace
}  // namespace btmtest
