// PAN on the real BNEP, L2CAP and HCI edge: role rules both ways, records,
// the outgoing service and the forwarding of an access point.
#include "pan/pan_api.h"
#include "pan/pan_int.h"
#include "sdp/sdp_api.h"
#include "tests/bnep/bnep_test_env.h"

namespace bneptest {
namespace {

using Strs = std::vector<std::string>;

// The forwarding test sends a unicast to these six bytes, so they must match the address that
// SetUp gives link 0x0002.
constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
constexpr BD_ADDR kPeer3 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03};

// Callbacks append here in call order, so one comparison checks both their content and their
// sequence. Tests clear it midway to leave out set-up events.
std::vector<std::string> g_pan;
// Result and roles are printed as plain numbers: "state h1 0 rc 0 roles 4 1" is handle 1, success,
// no role change, local NAP (4) and remote PANU (1).
void PanState(uint16_t h, const uint8_t*, tPAN_RESULT st, BOOLEAN rc, uint8_t src, uint8_t dst) {
  g_pan.push_back(Fmt("state h%u %d rc %d roles %d %d", h, st, rc, src, dst));
}
void PanBridge(const uint8_t* a, BOOLEAN on) { g_pan.push_back(Fmt("bridge %02x %d", a[5], on)); }
// Of the destination only the last byte is kept, so a broadcast reads "dst ff".
void PanData(uint16_t h, const uint8_t*, const uint8_t* dst, uint16_t proto, BT_HDR* p, BOOLEAN ext, BOOLEAN fwd) {
  g_pan.push_back(Fmt("data h%u dst %02x proto %04x ext %d fwd %d [%s]", h, dst[5], proto, ext, fwd,
                      ToHex(bt_hdr_data(p), p->len).c_str()));
  // The callback owns the buffer it is handed. The text above must be built first, because it
  // reads the payload out of that buffer.
  GKI_freebuf(p);
}

class PanTest : public BnepTest {
 protected:
  void SetUp() override {
    BnepTest::SetUp();
    Link(0x0002, kPeer2);
    Link(0x0003, kPeer3);
    sdp_init();
    PAN_Init();
    PAN_SetTraceLevel(0);
    g_pan.clear();
    tPAN_REGISTER reg{PanState, PanBridge, nullptr, PanData, nullptr, nullptr, nullptr};
    ASSERT_EQ(PAN_Register(&reg), BNEP_SUCCESS);
  }
  void TearDown() override {
    PAN_Deregister();
    BnepTest::TearDown();
  }
  // A peer on link asks for local role uuid `loc` as `rem`; returns the answer.
  std::string Incoming(uint16_t link, const char* setup, uint16_t* lcid_out = nullptr) {
    // The peer opens a channel on the given link and sends the set-up bytes on it. The last frame
    // we sent back is taken as the answer, or an empty string if there was none.
    const uint16_t lcid = PeerOpens(BNEP_MTU_SIZE, link);
    if (lcid_out != nullptr) *lcid_out = lcid;
    Peer(lcid, setup, link);
    const Strs f = Frames();
    return f.empty() ? "" : f.back();
  }
};

TEST_F(PanTest, SetRoleKeepsOneRecordPerEnabledRole) {
  // The roles are the bits 1, 2 and 4, so 8 lies outside the mask and is refused.
  EXPECT_EQ(PAN_SetRole(8, nullptr, nullptr, nullptr, nullptr), PAN_FAILURE);
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), 0);
  const uint32_t nap = pan_cb.pan_nap_sdp_handle;
  EXPECT_NE(nap, 0u);
  EXPECT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pan_cb.pan_nap_sdp_handle, nap) << "same roles: records untouched";
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER | PAN_ROLE_CLIENT, nullptr, "", nullptr, nullptr), 0);
  EXPECT_NE(pan_cb.pan_user_sdp_handle, 0u);
  EXPECT_EQ(pan_cb.pan_gn_sdp_handle, 0u);
  uint16_t lcid = 0;
  // This connection exists so that the change to roles 0 below has something to close.
  EXPECT_EQ(Incoming(kHandle, "01 01 02 11 16 11 15", &lcid), "01 02 00 00");
  ASSERT_EQ(PAN_SetRole(0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pan_cb.pan_user_sdp_handle | pan_cb.pan_gn_sdp_handle | pan_cb.pan_nap_sdp_handle, 0u);
  EXPECT_EQ(pan_cb.num_conns, 0);
  EXPECT_EQ(bnepu_find_bcb_by_cid(lcid), nullptr) << "roles 0 closes every connection";
}

// Outgoing connections: which role pairs are allowed, and the outgoing
// service the security check uses is that of the channel's role.
TEST_F(PanTest, OutgoingRoleRulesAndTheServiceOfTheChannelsRole) {
  // With all three roles enabled (1 + 2 + 4), a failing row can only be due to its pair of roles.
  ASSERT_EQ(PAN_SetRole(7, nullptr, nullptr, nullptr, nullptr), 0);
  // In the allowed pairs the server end decides, whichever side it is on: PANU to NAP and NAP to
  // PANU both expect service 27 and channel 0x1116. Destination 3 is refused because it combines
  // two role bits instead of naming one role.
  const struct {
    const char* what;
    uint8_t src, dst;
    tPAN_RESULT res;
    uint8_t service_id;
    uint32_t chan;
  } rows[] = {
      {"PANU to PANU", PAN_ROLE_CLIENT, PAN_ROLE_CLIENT, 0, 25, 0x1115},
      {"PANU to NAP", PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, 0, 27, 0x1116},
      {"PANU to GN", PAN_ROLE_CLIENT, PAN_ROLE_GN_SERVER, 0, 26, 0x1117},
      {"NAP to PANU", PAN_ROLE_NAP_SERVER, PAN_ROLE_CLIENT, 0, 27, 0x1116},
      {"GN to PANU", PAN_ROLE_GN_SERVER, PAN_ROLE_CLIENT, 0, 26, 0x1117},
      {"NAP to GN", PAN_ROLE_NAP_SERVER, PAN_ROLE_GN_SERVER, PAN_FAILURE, 0, 0},
      {"invalid destination", PAN_ROLE_CLIENT, 3, PAN_FAILURE, 0, 0},
  };
  for (const auto& r : rows) {
    uint16_t h = 0;
    // Cleared for each row, so that a pointer left by the previous connection cannot satisfy the
    // check below.
    btm_cb.p_out_serv = nullptr;
    EXPECT_EQ(PAN_Connect(kPeer, r.src, r.dst, &h), r.res) << r.what;
    if (r.res != 0) {
      // The handle started at 0, so the failing call itself must have written 0xFFFF.
      EXPECT_EQ(h, 0xFFFF) << r.what;
      continue;
    }
    ASSERT_NE(btm_cb.p_out_serv, nullptr) << r.what;
    EXPECT_EQ(btm_cb.p_out_serv->service_id, r.service_id) << r.what;
    EXPECT_EQ(btm_cb.p_out_serv->orig_mx_chan_id, r.chan) << r.what;
    EXPECT_EQ(PAN_Disconnect(h), 0) << r.what;
    SigOut();
  }
  // PANU to NAP succeeded in the table; without the client bit the same call must fail.
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), 0);
  uint16_t h = 0;
  EXPECT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), PAN_FAILURE) << "role not enabled";
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_CLIENT | PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), 0);
  EXPECT_EQ(PAN_Connect(kPeer2, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), BNEP_CONN_FAILED_SRC_UUID)
      << "a PANU holds one connection";
}

// Incoming set-ups: the role asked for must be enabled, UUIDs must be built
// on the base UUID, and a user role is only for a first connection.
TEST_F(PanTest, IncomingRoleRules) {
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER | PAN_ROLE_CLIENT, nullptr, nullptr, nullptr, nullptr), 0);
  // Each set-up names our role first and the peer's second. Answer 00 01 refuses the first and 00
  // 02 the second, so the two 128-bit rows differ only in which UUID ends in fc instead of the
  // base UUID's fb.
  const struct {
    const char* what;
    const char* setup;
    const char* answer;
  } rows[] = {
      {"GN not enabled", "01 01 02 11 17 11 15", "01 02 00 01"},
      {"remote 128-bit not on the base UUID",
       "01 01 10 00 00 11 16 00 00 10 00 80 00 00 80 5f 9b 34 fb 00 00 11 15 00 00 10 00 80 00 00 80 5f 9b 34 fc",
       "01 02 00 02"},
      {"local 128-bit not on the base UUID",
       "01 01 10 00 00 11 16 00 00 10 00 80 00 00 80 5f 9b 34 fc 00 00 11 15 00 00 10 00 80 00 00 80 5f 9b 34 fb",
       "01 02 00 01"},
      {"remote outside the PAN roles", "01 01 02 11 16 11 05", "01 02 00 02"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Incoming(kHandle, r.setup), r.answer) << r.what;
    // Removes the refused connection, so that each row starts afresh and the accepted set-up after
    // the loop is handle 1.
    BNEP_Disconnect(1);
    Frames();
  }
  // Refused set-ups must not reach the user's callbacks at all.
  EXPECT_TRUE(g_pan.empty());
  EXPECT_EQ(Incoming(kHandle, "01 01 02 11 16 11 15"), "01 02 00 00");
  EXPECT_EQ(g_pan, (Strs{"state h1 0 rc 0 roles 4 1", "bridge 01 1"}));
  EXPECT_EQ(Incoming(0x0002, "01 01 02 11 15 11 16"), "01 02 00 01") << "a second connection cannot be our PANU";
}

// A NAP with three PANUs: a broadcast goes to the two others and is
// delivered with the forward flag; a unicast for another PANU goes only to
// it.
TEST_F(PanTest, AccessPointForwardsBetweenItsConnections) {
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), 0);
  uint16_t l1 = 0, l2 = 0, l3 = 0;
  ASSERT_EQ(Incoming(kHandle, "01 01 02 11 16 11 15", &l1), "01 02 00 00");
  ASSERT_EQ(Incoming(0x0002, "01 01 02 11 16 11 15", &l2), "01 02 00 00");
  ASSERT_EQ(Incoming(0x0003, "01 01 02 11 16 11 15", &l3), "01 02 00 00");
  // Drops what the three set-ups recorded, since the checks below compare whole lists.
  frame_links_.clear();
  g_pan.clear();
  // A full BNEP frame: type 00, six bytes of destination, six of source (peer 1), protocol 0806
  // and the payload 00 01.
  Peer(l1, "00 ff ff ff ff ff ff 00 aa bb cc dd 01 08 06 00 01");
  const Strs f = Frames();
  const std::string copy = "00 ff ff ff ff ff ff 00 aa bb cc dd 01 08 06 00 01";  // from another host
  EXPECT_EQ(f, (Strs{copy, copy}));
  EXPECT_EQ(frame_links_, (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(g_pan, Strs{"data h1 dst ff proto 0806 ext 0 fwd 1 [00 01]"});
  g_pan.clear();
  frame_links_.clear();
  Peer(l1, "00 00 aa bb cc dd 02 00 aa bb cc dd 01 08 00 45");
  // Type 03 carries only the source address. The destination is the receiving peer itself and can
  // be left out, but the source is peer 1 and not us, so it has to stay.
  EXPECT_EQ(Frames(), Strs{"03 00 aa bb cc dd 01 08 00 45"}) << "to peer 2 from peer 1";
  EXPECT_EQ(frame_links_, std::vector<uint16_t>{2});
  EXPECT_TRUE(g_pan.empty()) << "forwarded, not delivered";
}

TEST_F(PanTest, WritesFollowTheActiveRole) {
  auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  // The offset leaves room in front of the data for the headers added on the way down.
  b->offset = 30;
  b->len = 1;
  const BD_ADDR bcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // A broadcast with nobody to receive it counts as success, while the unicast below, in the same
  // state, is an error.
  EXPECT_EQ(PAN_WriteBuf(1, bcast, nullptr, 0x0800, b, FALSE), 0) << "broadcast with no connection";
  const uint8_t d = 0x45;
  EXPECT_EQ(PAN_Write(1, kPeer, nullptr, 0x0800, &d, 1, FALSE), PAN_FAILURE) << "nothing enabled";
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_CLIENT, nullptr, nullptr, nullptr, nullptr), 0);
  // The peer asks for our PANU role (1115) and is itself the NAP (1116), so the client role
  // becomes the active one.
  ASSERT_EQ(Incoming(kHandle, "01 01 02 11 15 11 16"), "01 02 00 00");
  EXPECT_EQ(PAN_Write(7, kPeer, nullptr, 0x0800, &d, 1, FALSE), 0) << "PANU ignores the handle";
  // Type 02 has no addresses: the destination is the peer and the null source stands for our own
  // address.
  EXPECT_EQ(Frames(), Strs{"02 08 00 45"});
}

// An outgoing role change the peer refuses: the user hears the failure
// first, then the connection is back with its previous roles and bridge.
TEST_F(PanTest, RefusedOutgoingRoleChangeRestoresThePreviousRoles) {
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER | PAN_ROLE_CLIENT, nullptr, nullptr, nullptr, nullptr), 0);
  uint16_t lcid = 0;
  ASSERT_EQ(Incoming(kHandle, "01 01 02 11 16 11 15", &lcid), "01 02 00 00");
  g_pan.clear();
  uint16_t h = 0;
  // The peer is already connected with us as NAP, so this call reuses handle 1 and its channel to
  // ask for the opposite roles.
  ASSERT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), 0);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(Frames(), Strs{"01 01 02 11 16 11 15"}) << "our role-change request: NAP wanted of the peer";
  Peer(lcid, "01 02 00 04");
  // The failure is reported with rc 1 and roles 0 0, not the restored pair; those roles are
  // checked on the connection itself below.
  EXPECT_EQ(g_pan, (Strs{"state h1 5 rc 1 roles 0 0", "bridge 01 1"}));
  tPAN_CONN* pcb = pan_get_pcb_by_handle(1);
  ASSERT_NE(pcb, nullptr);
  EXPECT_EQ(pcb->con_state, PAN_STATE_CONNECTED);
  EXPECT_EQ(pcb->src_uuid, UUID_SERVCLASS_NAP);
  EXPECT_EQ(pcb->dst_uuid, UUID_SERVCLASS_PANU);
  EXPECT_EQ(pan_cb.active_role, PAN_ROLE_NAP_SERVER);
}

// BNEP's refusal of the registration reaches PAN's user.
TEST_F(PanTest, RegisterReportsBnepsResult) {
  tPAN_REGISTER reg{PanState, PanBridge, nullptr, PanData, nullptr, nullptr, nullptr};
  // SetUp has already registered BNEP. Its PSM is given up first, so that the loop below can take
  // that registration block as well.
  L2CA_Deregister(BNEP_PSM);
  std::vector<uint16_t> taken;
  // Takes L2CAP registration blocks until none is left, stepping by 2 because a valid PSM is odd.
  for (uint16_t psm = 0x1001; l2cu_allocate_rcb(psm) != nullptr; psm = static_cast<uint16_t>(psm + 2))
    taken.push_back(psm);
  EXPECT_EQ(PAN_Register(&reg), BNEP_SECURITY_FAIL);
  // Gives back just the blocks taken above; the same registration must then succeed.
  for (uint16_t psm : taken) l2cu_release_rcb(l2cu_find_rcb_by_psm(psm));
  EXPECT_EQ(PAN_Register(&reg), BNEP_SUCCESS);
}

}  // namespace
}  // namespace bneptest
