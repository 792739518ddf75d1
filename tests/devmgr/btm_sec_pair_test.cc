// Pairing on the wire: HCI events in as bytes, the security manager's
// answers out as command bytes. Legacy PIN pairing started by the peer or by
// a local bonding, the 35-second guard, simple pairing (numeric comparison,
// passkey, remote OOB), authentication and encryption results with the
// collision retry, link key requests and notifications, and the log lines
// of a whole pairing at the highest trace level.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "tests/decoders/hci_log_capture.h"
#include "tests/devmgr/btm_test_env.h"

namespace btmtest {
namespace {

std::vector<std::string> g_app;  // what the application was told, in order
uint8_t g_sp_answer = 0;          // what the simple-pairing callback answers
uint8_t g_key_req_answer = 1;     // link-key request callback: nonzero = no key
tBTM_SP_EVT_DATA g_last_sp{};

std::string Addr(const uint8_t* a) { return Fmt("%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]); }

uint8_t PinCb(const uint8_t* bda, const uint8_t*, const uint8_t* name) {
  g_app.push_back("pin " + Addr(bda) + " " + reinterpret_cast<const char*>(name));
  return 0;
}
uint8_t LinkKeyCb(const uint8_t* bda, const uint8_t*, const uint8_t*, const uint8_t* key, uint8_t type) {
  g_app.push_back(Fmt("key %s type %d ", Addr(bda).c_str(), type) + ToHex({key, key + 16}));
  return 0;
}
uint8_t KeyReqCb(const uint8_t* bda, uint8_t*) {
  g_app.push_back("key req " + Addr(bda));
  return g_key_req_answer;
}
uint8_t AuthCmplCb(const uint8_t* bda, const uint8_t*, const uint8_t*, int result) {
  g_app.push_back(Fmt("auth %s %d", Addr(bda).c_str(), result));
  return 0;
}
void BondCancelCb(tBTM_STATUS result) { g_app.push_back(Fmt("bond cancel %d", result)); }
uint8_t SpCb(uint8_t event, void* p_data) {
  auto* d = static_cast<tBTM_SP_EVT_DATA*>(p_data);
  g_last_sp = *d;
  switch (event) {
    case BTM_SP_IO_REQ_EVT:
      g_app.push_back(Fmt("io req io %d auth %d orig %d", d->io_req.io_cap, d->io_req.auth_req, d->io_req.is_orig));
      break;
    case BTM_SP_IO_RSP_EVT:
      g_app.push_back(Fmt("io rsp io %d auth %d", d->io_rsp.io_cap, d->io_rsp.auth_req));
      break;
    case BTM_SP_CFM_REQ_EVT:
      g_app.push_back(Fmt("cfm %u just_works %d", d->cfm_req.num_val, d->cfm_req.just_works));
      break;
    case BTM_SP_KEY_NOTIF_EVT:
      g_app.push_back(Fmt("notif %u", d->key_notif.passkey));
      break;
    case BTM_SP_KEY_REQ_EVT:
      g_app.push_back("key entry " + Addr(d->key_req.bd_addr));
      break;
    case BTM_SP_KEYPRESS_EVT:
      g_app.push_back(Fmt("keypress %d", d->key_press.notif_type));
      break;
    case BTM_SP_LOC_OOB_EVT:
      g_app.push_back(Fmt("loc oob %d ", d->loc_oob.status) + ToHex({d->loc_oob.c, d->loc_oob.c + 16}));
      break;
    case BTM_SP_RMT_OOB_EVT:
      g_app.push_back("rmt oob " + Addr(d->rmt_oob.bd_addr));
      break;
    case BTM_SP_COMPLT_EVT:
      g_app.push_back(Fmt("sp complete %d", d->complt.status));
      break;
    case BTM_SP_UPGRADE_EVT:
      g_app.push_back("upgrade");
      break;
  }
  return g_sp_answer;
}

std::vector<std::string> g_done;  // access-check completions
void SecDone(const uint8_t* bda, void*, tBTM_STATUS result) { g_done.push_back(Fmt("%s %d", Addr(bda).c_str(), result)); }

const uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x09};
const uint8_t kOther[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x0a};
const std::string kPeerWire = "09 44 33 22 11 00";
const std::string kOtherWire = "0a 44 33 22 11 00";
const uint8_t kThird[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x0b};
const std::string kThirdWire = "0b 44 33 22 11 00";
// A link key in memory order and as the controller sends it (reversed).
const std::string kKeyMem = "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af";
const std::string kKeyWire = "af ae ad ac ab aa a9 a8 a7 a6 a5 a4 a3 a2 a1 a0";

// HCI event codes.
enum : uint8_t {
  kConnComplete = 0x03,
  kDisconnComplete = 0x05,
  kAuthComplete = 0x06,
  kRemoteName = 0x07,
  kEncrChange = 0x08,
  kCmdStatus = 0x0F,
  kPinReq = 0x16,
  kKeyReq = 0x17,
  kKeyNotif = 0x18,
  kIoCapReq = 0x31,
  kIoCapRsp = 0x32,
  kUserCfm = 0x33,
  kPasskeyReq = 0x34,
  kRemOobReq = 0x35,
  kSpComplete = 0x36,
  kPasskeyNotif = 0x3B,
  kKeypress = 0x3C,
};

class PairTest : public DevmgrTest {
 protected:
  void SetUp() override {
    DevmgrTest::SetUp();
    BringUp();
    Sent();
    g_app.clear();
    g_done.clear();
    g_sp_answer = 0;
    g_key_req_answer = 1;
    btm_cb.trace_level = BT_TRACE_LEVEL_DEBUG;
    static const tBTM_SEC_L2C_PAIR_IF kL2c = {
        [](const uint8_t* a, BOOLEAN b) { g_app.push_back(Fmt("l2c bonding %s %d", Addr(a).c_str(), b)); },
        [](const uint8_t* a) -> uint8_t {
          g_app.push_back("l2c connect " + Addr(a));
          return 0;
        },
        nullptr,
        [](uint16_t h) { g_app.push_back(Fmt("l2c post bond %d", h)); },
        nullptr,
    };
    btm_sec_register_l2c_pairing(&kL2c);
    btm_cb.api = tBTM_APPL_INFO{};
    btm_cb.api.p_pin_callback = PinCb;
    btm_cb.api.p_link_key_callback = LinkKeyCb;
    btm_cb.api.p_link_key_req_callback = KeyReqCb;
    btm_cb.api.p_auth_complete_callback = AuthCmplCb;
    btm_cb.api.p_bond_cancel_cmpl_callback = BondCancelCb;
  }
  void TearDown() override {
    btm_sec_stop_timers();
    btm_sec_register_l2c_pairing(nullptr);
    DevmgrTest::TearDown();
  }

  // Moves the one-second list, running the security manager's type-22 timers.
  void Tick(int n) {
    for (int i = 0; i < n; ++i) {
      GKI_update_timer_list(&btu_cb.timer_queue, 1);
      while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
        if (t->ticks > 0) break;
        GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
        if (t->event == BTU_TTYPE_USER_FUNC && t->param != 0) reinterpret_cast<tBTU_USER_TIMER_FUNC>(t->param)(t);
      }
    }
  }

  // Commands sent, each answered with Command Complete (status 0).
  std::vector<std::string> Out() { return RunController(); }

  void Connect(uint16_t handle = 0x0b) {
    Event(kConnComplete, Fmt("00 %02x 00 ", handle) + kPeerWire + " 01 00");
    Out();
  }
  void KnowName() {
    btm_find_or_alloc_dev(kPeer);
    Event(kRemoteName, "00 " + kPeerWire + " 70 68 6f 6e 65 00");  // "phone"
    Out();
  }

  static uint8_t State() { return btm_cb.pairing_state; }
  static tBTM_SEC_DEV_REC* Peer() { return btm_find_dev(kPeer); }
};

TEST_F(PairTest, PeerStartedLegacyPinAsksTheNameFirstThenTheUserAndStoresTheKey) {
  Event(kPinReq, kPeerWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"19 04 0a " + kPeerWire + " 01 00 00 00"});
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  EXPECT_TRUE(g_app.empty() || g_app.back().rfind("pin", 0) != 0) << "the PIN callback waits for the name";
  KnowName();
  ASSERT_FALSE(g_app.empty());
  EXPECT_EQ(g_app.back(), "pin 001122334409 phone");

  const uint8_t pin[4] = {'1', '2', '3', '4'};
  BTM_PINCodeReply(kPeer, BTM_SUCCESS, 4, pin, nullptr);
  EXPECT_EQ(Out(), std::vector<std::string>{"0d 04 17 " + kPeerWire + " 04 31 32 33 34 00 00 00 00 00 00 00 00 00 00 00 00"});
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  // The controller asks again: the same PIN.
  Event(kPinReq, kPeerWire);
  EXPECT_EQ(Out().at(0).substr(0, 5), "0d 04");

  g_app.clear();
  Event(kKeyNotif, kPeerWire + " " + kKeyWire + " 00");
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(g_app, (std::vector<std::string>{"l2c bonding 001122334409 0", "auth 001122334409 0",
                                             "key 001122334409 type 0 " + kKeyMem}));
  EXPECT_TRUE(Peer()->sec_flags & BTM_SEC_LINK_KEY_AUTHED);
  // Reconnecting, the stored key answers the controller.
  Event(kKeyReq, kPeerWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"0b 04 16 " + kPeerWire + " " + kKeyWire});
}

TEST_F(PairTest, PinRequestOfAnotherDeviceDuringAPairingGetsTheNegativeReply) {
  KnowName();
  Event(kPinReq, kPeerWire);
  Out();
  const uint8_t pin[4] = {'9', '8', '7', '6'};
  BTM_PINCodeReply(kPeer, BTM_SUCCESS, 4, pin, nullptr);
  Out();
  ASSERT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  // The kept PIN never goes to another peer, and the pairing goes on.
  Event(kPinReq, kOtherWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"0e 04 06 " + kOtherWire});
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  EXPECT_EQ(Addr(btm_cb.pairing_bda), "001122334409");
}

TEST_F(PairTest, UnansweredPinEndsAfter35SecondsOfTheLastStateChange) {
  KnowName();
  Event(kPinReq, kPeerWire);
  Out();
  ASSERT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  Tick(30);
  // A second request moves the state again: the 35 seconds start over.
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  Tick(34);
  EXPECT_TRUE(Out().empty());
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  g_app.clear();
  Tick(1);
  EXPECT_EQ(Out(), std::vector<std::string>{"0e 04 06 " + kPeerWire});
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  ASSERT_FALSE(g_app.empty());
  EXPECT_EQ(g_app.back(), "auth 001122334409 8");
}

TEST_F(PairTest, FixedPinAndRefusedKeyboardAndDisabledPairing) {
  // Fixed PIN type: answered at once with the configured PIN.
  const uint8_t cfg[4] = {'0', '0', '0', '0'};
  BTM_SetPinType(BTM_PIN_TYPE_FIXED, cfg, 4);
  EXPECT_EQ(Out(), std::vector<std::string>{"0a 0c 01 01"});
  Event(kPinReq, kPeerWire);
  EXPECT_EQ(Out().at(0), "0d 04 17 " + kPeerWire + " 04 30 30 30 30 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  BTM_SetPinType(BTM_PIN_TYPE_VARIABLE, cfg, 4);
  Out();
  // Pairing disabled: refused, nothing waits.
  btm_cb.pairing_disabled = TRUE;
  Event(kPinReq, kOtherWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"0e 04 06 " + kOtherWire});
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
}

TEST_F(PairTest, RefusedPinOfALocalBondingAnswersTheControllerAndTellsTheCaller) {
  KnowName();
  Connect();
  g_app.clear();
  ASSERT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
  std::vector<std::string> out = Out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "12 0c 07 " + kPeerWire + " 00");  // the controller forgets its stored key
  EXPECT_EQ(out[1], "11 04 02 0b 00");                 // Authentication Requested
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_PIN_REQ);
  EXPECT_EQ(BTM_SecBond(kOther, 0, nullptr, nullptr), BTM_WRONG_MODE);
  Event(kPinReq, kPeerWire);
  Out();
  ASSERT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  EXPECT_EQ(g_app.back(), "pin 001122334409 phone");
  g_app.clear();
  BTM_PINCodeReply(kPeer, BTM_NOT_AUTHORIZED, 0, nullptr, nullptr);
  EXPECT_EQ(Out(), std::vector<std::string>{"0e 04 06 " + kPeerWire});
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  ASSERT_FALSE(g_app.empty());
  EXPECT_EQ(g_app.back(), "auth 001122334409 14");
}

TEST_F(PairTest, BondWithAPinToAnUnconnectedLegacyDeviceAnswersItselfAndCreatesTheLink) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
  p->sm4 = BTM_SM4_KNOWN;
  const uint8_t pin[4] = {'4', '3', '2', '1'};
  ASSERT_EQ(BTM_SecBond(kPeer, 4, pin, nullptr), BTM_CMD_STARTED);
  const std::vector<std::string> out = Out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "20 0c 01 01");  // Authentication Enable on
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_PIN_REQ);
  EXPECT_NE(std::find(g_app.begin(), g_app.end(), "l2c connect 001122334409"), g_app.end());
  // The peer's request is answered with the bonding's PIN.
  Event(kPinReq, kPeerWire);
  EXPECT_EQ(Out().at(0), "0d 04 17 " + kPeerWire + " 04 34 33 32 31 00 00 00 00 00 00 00 00 00 00 00 00");
  // Cancel: the link is the bonding's own, so it goes down.
  Connect();
  EXPECT_EQ(BTM_SecBondCancel(kOther), BTM_UNKNOWN_ADDR);
}

TEST_F(PairTest, NumericComparisonReachesTheApplicationAndIsAnswered) {
  btm_cb.api.p_sp_callback = SpCb;
  btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
  KnowName();
  Connect();
  // The peer starts: its IO capabilities arrive first.
  Event(kIoCapRsp, kPeerWire + " 01 00 03");
  EXPECT_EQ(State(), BTM_PAIR_STATE_INCOMING_SSP);
  EXPECT_TRUE(btm_cb.pairing_flags & BTM_PAIR_FLAGS_PEER_STARTED_DD) << "dedicated bonding asked";
  Event(kIoCapReq, kPeerWire);
  // No service asked for anything and the peer asked no general bonding.
  EXPECT_EQ(Out(), std::vector<std::string>{"2b 04 09 " + kPeerWire + " 01 00 00"});
  EXPECT_EQ(g_app.back(), "io req io 1 auth 0 orig 0");
  Event(kUserCfm, kPeerWire + " 40 e2 01 00");  // 123456
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_NUM_CONFIRM);
  EXPECT_EQ(g_app.back(), "cfm 123456 just_works 0");
  BTM_ConfirmReqReply(BTM_SUCCESS, kPeer);
  EXPECT_EQ(Out(), std::vector<std::string>{"2c 04 06 " + kPeerWire});
  Event(kSpComplete, "00 " + kPeerWire);
  EXPECT_EQ(g_app.back(), "sp complete 0");
  Event(kKeyNotif, kPeerWire + " " + kKeyWire + " 05");
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(Peer()->link_key_type, 5);
  EXPECT_TRUE(Peer()->sec_flags & BTM_SEC_LINK_KEY_AUTHED);
}

TEST_F(PairTest, JustWorksWithoutACallbackIsAcceptedAndOtherDevicesAreRefused) {
  btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
  KnowName();
  Event(kIoCapRsp, kPeerWire + " 03 00 00");
  Event(kIoCapReq, kPeerWire);
  Out();
  // Another device's IO capability request while this one pairs: 0x38.
  Event(kIoCapReq, kOtherWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"34 04 07 " + kOtherWire + " 38"});
  // Another device's confirmation: refused.
  Event(kUserCfm, kOtherWire + " 00 00 00 00");
  EXPECT_EQ(Out(), std::vector<std::string>{"2d 04 06 " + kOtherWire});
  Event(kUserCfm, kPeerWire + " 00 00 00 00");
  EXPECT_EQ(Out(), std::vector<std::string>{"2c 04 06 " + kPeerWire});
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  btm_cb.pairing_disabled = TRUE;
  Event(kIoCapReq, kPeerWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"34 04 07 " + kPeerWire + " 18"});
}

// A display-only side starting the pairing with a display yes/no peer:
// numeric comparison confirmed on this side alone, an unauthenticated key;
// a second IO capability request of the same peer in mid-pairing is refused.
TEST_F(PairTest, DisplayOnlyInitiatorConfirmsByItselfAndGetsAnUnauthenticatedKey) {
  btm_cb.api.p_sp_callback = SpCb;
  btm_cb.devcb.loc_io_caps = BTM_IO_CAP_OUT;
  KnowName();
  Connect();
  Event(kIoCapReq, kPeerWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"2b 04 09 " + kPeerWire + " 00 00 00"});
  EXPECT_EQ(g_app.back(), "io req io 0 auth 0 orig 1");
  Event(kIoCapRsp, kPeerWire + " 01 00 05");
  Event(kIoCapReq, kPeerWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"34 04 07 " + kPeerWire + " 38"});
  Event(kUserCfm, kPeerWire + " 40 e2 01 00");
  EXPECT_EQ(g_app.back(), "cfm 123456 just_works 1");
  BTM_ConfirmReqReply(BTM_SUCCESS, kPeer);
  EXPECT_EQ(Out(), std::vector<std::string>{"2c 04 06 " + kPeerWire});
  Event(kSpComplete, "00 " + kPeerWire);
  EXPECT_EQ(g_app.back(), "sp complete 0");
  Event(kKeyNotif, kPeerWire + " " + kKeyWire + " 04");
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(Peer()->link_key_type, 4);
}

TEST_F(PairTest, PasskeyEntryKeypressAndRemoteOob) {
  btm_cb.api.p_sp_callback = SpCb;
  KnowName();
  Event(kIoCapRsp, kPeerWire + " 00 00 00");
  Event(kIoCapReq, kPeerWire);
  Out();
  Event(kPasskeyReq, kPeerWire);
  EXPECT_EQ(State(), BTM_PAIR_STATE_KEY_ENTRY);
  EXPECT_EQ(g_app.back(), "key entry 001122334409");
  BTM_SendKeypressNotif(kPeer, 1);
  EXPECT_EQ(Out(), std::vector<std::string>{"60 0c 07 " + kPeerWire + " 01"});
  Event(kKeypress, kPeerWire + " 02");
  EXPECT_EQ(g_app.back(), "keypress 2");
  // Above 999999: the negative reply.
  BTM_PasskeyReqReply(BTM_SUCCESS, kPeer, 1000000);
  EXPECT_EQ(Out(), std::vector<std::string>{"2f 04 06 " + kPeerWire});
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);

  // Passkey entry, valid this time.
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  Event(kIoCapRsp, kPeerWire + " 00 00 00");
  Event(kPasskeyReq, kPeerWire);
  BTM_PasskeyReqReply(BTM_SUCCESS, kPeer, 654321);
  EXPECT_EQ(Out(), std::vector<std::string>{"2e 04 0a " + kPeerWire + " f1 fb 09 00"});
  // Passkey shown to the user only.
  Event(kPasskeyNotif, kPeerWire + " 15 cd 5b 07");  // 123456789
  EXPECT_EQ(g_app.back(), "notif 123456789");

  // Remote OOB data: asked of the application, answered with C and R.
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  Event(kRemOobReq, kPeerWire);
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_OOB_RSP);
  EXPECT_EQ(g_app.back(), "rmt oob 001122334409");
  BT_OCTET16 c, r;
  for (int i = 0; i < 16; ++i) {
    c[i] = static_cast<uint8_t>(0xc0 + i);
    r[i] = static_cast<uint8_t>(0xd0 + i);
  }
  BTM_RemoteOobDataReply(BTM_SUCCESS, kPeer, c, r);
  EXPECT_EQ(Out(), std::vector<std::string>{"30 04 26 " + kPeerWire +
                                            " cf ce cd cc cb ca c9 c8 c7 c6 c5 c4 c3 c2 c1 c0"
                                            " df de dd dc db da d9 d8 d7 d6 d5 d4 d3 d2 d1 d0"});
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  // An unknown device's OOB request: refused.
  Event(kRemOobReq, "01 02 03 04 05 06");
  EXPECT_EQ(Out(), std::vector<std::string>{"33 04 06 01 02 03 04 05 06"});
}

TEST_F(PairTest, LocalOobDataReachesTheApplicationInMemoryOrder) {
  btm_cb.api.p_sp_callback = SpCb;
  ASSERT_EQ(BTM_ReadLocalOobData(), BTM_SUCCESS);
  Sent();
  Complete(0x0C57, "00 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00 1f 1e 1d 1c 1b 1a 19 18 17 16 15 14 13 12 11 10");
  EXPECT_EQ(g_app.back(), "loc oob 0 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
  Complete(0x0C57, "00 01 02");  // too short to hold both values
  EXPECT_EQ(g_app.back(), "loc oob 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(PairTest, RefusedSimplePairingDisconnectsTwoSecondsLater) {
  btm_cb.api.p_sp_callback = SpCb;
  KnowName();
  Connect();
  Event(kIoCapRsp, kPeerWire + " 01 00 00");
  Event(kSpComplete, "18 " + kPeerWire);
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_DISCONNECT);
  EXPECT_EQ(g_app.back(), "sp complete 10");
  Tick(1);
  EXPECT_TRUE(Out().empty());
  Tick(1);
  EXPECT_EQ(Out(), std::vector<std::string>{"06 04 03 0b 00 05"});
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
}

TEST_F(PairTest, IoCapabilityTimeoutAnswersWithAuthReq3) {
  btm_cb.devcb.loc_io_caps = BTM_IO_CAP_NONE;
  btm_cb.api.p_sp_callback = [](uint8_t event, void* p) -> uint8_t {
    if (event == BTM_SP_IO_REQ_EVT) static_cast<tBTM_SP_EVT_DATA*>(p)->io_req.oob_data = BTM_OOB_UNKNOWN;
    return 1;  // the application answers later
  };
  Event(kIoCapReq, kPeerWire);
  EXPECT_TRUE(Out().empty());
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_IOCAPS);
  Tick(35);
  EXPECT_EQ(Out(), std::vector<std::string>{"2b 04 09 " + kPeerWire + " 03 00 03"});
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
}

struct Access {
  tBTM_SEC_DEV_REC* p;
};

// A device that waits for authentication of its access check.
tBTM_SEC_DEV_REC* StartAuth(PairTest* t, uint16_t required) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(kPeer);
  p->security_required = required;
  p->is_originator = TRUE;
  p->p_callback = SecDone;
  EXPECT_EQ(btm_sec_execute_procedure(p), BTM_CMD_STARTED);
  (void)t;
  return p;
}

TEST_F(PairTest, CollisionIsRetriedEveryTwoSecondsForFiveSeconds) {
  KnowName();
  Connect();
  tBTM_SEC_DEV_REC* p = StartAuth(this, BTM_SEC_OUT_AUTHENTICATE);
  EXPECT_EQ(Out(), std::vector<std::string>{"11 04 02 0b 00"});
  Event(kAuthComplete, "23 0b 00");
  EXPECT_EQ(p->sec_state, BTM_SEC_STATE_IDLE);
  Tick(1);
  EXPECT_TRUE(Out().empty());
  Tick(1);
  EXPECT_EQ(Out(), std::vector<std::string>{"11 04 02 0b 00"}) << "retried 2 seconds later";
  // A collision once the series has lasted 5 seconds is ignored.
  btm_cb.collision_start_time = GKI_get_tick_count() - BTM_SEC_MAX_COLLISION_DELAY;
  Event(kAuthComplete, "23 0b 00");
  Tick(3);
  EXPECT_TRUE(Out().empty());
  EXPECT_EQ(p->sec_state, BTM_SEC_STATE_AUTHENTICATING);
  // Success ends the series and the check.
  Event(kAuthComplete, "00 0b 00");
  EXPECT_EQ(btm_cb.collision_start_time, 0u);
  EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 0"});
}

TEST_F(PairTest, MissingKeyOfASimplePairingPeerIsRetriedOnceThenFails) {
  KnowName();
  Connect();
  tBTM_SEC_DEV_REC* p = Peer();
  p->sm4 = BTM_SM4_TRUE;
  p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
  StartAuth(this, BTM_SEC_OUT_AUTHENTICATE);
  Out();
  Event(kAuthComplete, "06 0b 00");
  EXPECT_EQ(Out(), std::vector<std::string>{"11 04 02 0b 00"});
  EXPECT_FALSE(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) << "the retry pairs anew";
  EXPECT_TRUE(g_done.empty());
  Event(kAuthComplete, "06 0b 00");
  EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 10"});
}

TEST_F(PairTest, FailedCommandStatusCompletesTheWaitingDevice) {
  KnowName();
  Connect();
  StartAuth(this, BTM_SEC_OUT_AUTHENTICATE);
  Sent();
  // Authentication Requested refused by the controller (Command Status 0x0C).
  Event(kCmdStatus, "0c 01 11 04");
  EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 10"});
  EXPECT_EQ(Peer()->sec_state, BTM_SEC_STATE_IDLE);
  // The same for Set Connection Encryption.
  g_done.clear();
  Peer()->sec_flags |= BTM_SEC_AUTHENTICATED;
  StartAuth(this, BTM_SEC_OUT_ENCRYPT);
  Sent();
  Event(kCmdStatus, "12 01 13 04");
  EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 10"});
}

TEST_F(PairTest, EncryptionChangeAndSetEncryption) {
  KnowName();
  Connect();
  EXPECT_EQ(BTM_SetEncryption(kOther, SecDone, nullptr), BTM_WRONG_MODE);
  EXPECT_EQ(g_done.back(), "00112233440a 6");
  Peer()->sec_flags |= BTM_SEC_AUTHENTICATED;
  EXPECT_EQ(BTM_SetEncryption(kPeer, SecDone, nullptr), BTM_CMD_STARTED);
  EXPECT_EQ(Out(), std::vector<std::string>{"13 04 03 0b 00 01"});
  EXPECT_EQ(BTM_SetEncryption(kPeer, SecDone, nullptr), BTM_BUSY);
  g_done.clear();
  Event(kEncrChange, "00 0b 00 01");
  EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 0"});
  EXPECT_TRUE(Peer()->sec_flags & BTM_SEC_ENCRYPTED);
  g_done.clear();
  EXPECT_EQ(BTM_SetEncryption(kPeer, SecDone, nullptr), BTM_SUCCESS);
  EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 0"}) << "called back before returning";
  // Disconnection resets what the link proved.
  Event(kDisconnComplete, "00 0b 00 13");
  EXPECT_EQ(Peer()->hci_handle, 0xFFFF);
  EXPECT_FALSE(Peer()->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED));
}

// A bonding made with Authentication Enable pairs before the link is up:
// the key is known when Connection Complete comes. The record still takes
// the link's handle, or nothing found by handle reaches it: the peer's
// simple-pairing host support would never be learnt (so its dynamic-PSM
// channels would go out unencrypted and wait on the peer), nor the link's
// end.
TEST_F(PairTest, LinkOfABondingPairedDuringItsSetUpIsTheRecordsOwn) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
  const uint8_t pin[4] = {'0', '0', '0', '0'};
  ASSERT_EQ(BTM_SecBond(kPeer, 4, pin, nullptr), BTM_CMD_STARTED);
  Out();
  Event(kPinReq, kPeerWire);
  Out();
  Event(kKeyNotif, kPeerWire + " " + kKeyWire + " 00");
  Out();
  ASSERT_TRUE(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN);
  Connect(0x2a);
  EXPECT_EQ(btm_find_dev_by_handle(0x2a), p);
  btm_acl_created(kPeer, nullptr, nullptr, 0x2a, 0);  // as L2CAP's completion announces it
  Out();
  // Page 1 of its features says its host does simple pairing.
  Event(0x23, "00 2a 00 01 01 01 00 00 00 00 00 00 00");
  EXPECT_EQ(p->sm4, BTM_SM4_TRUE);
  Event(kDisconnComplete, "00 2a 00 13");
  Out();
  EXPECT_EQ(p->hci_handle, 0xFFFF);
}

TEST_F(PairTest, LinkKeyNotificationTypesAndTheDelayedReport) {
  // Type 6 keeps the stored type and replaces the key.
  KnowName();
  Event(kKeyNotif, kPeerWire + " " + kKeyWire + " 04");
  Event(kKeyNotif, kPeerWire + " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 06");
  EXPECT_EQ(Peer()->link_key_type, 4);
  EXPECT_EQ(Peer()->link_key[0], 0x01);

  // An unnamed phone's key (a pairing the peer started) is reported once
  // its name arrives, and the name is asked for it.
  g_app.clear();
  tBTM_SEC_DEV_REC* o = btm_find_or_alloc_dev(kOther);
  o->dev_class[1] = 0x02;  // phone
  Event(kConnComplete, "00 0c 00 " + kOtherWire + " 01 00");
  Out();
  g_app.clear();
  Event(kKeyNotif, kOtherWire + " " + kKeyWire + " 04");
  EXPECT_TRUE(g_app.empty());
  EXPECT_TRUE(o->link_key_not_sent);
  EXPECT_EQ(Out(), std::vector<std::string>{"19 04 0a " + kOtherWire + " 01 00 00 00"});
  Event(kRemoteName, "00 " + kOtherWire + " 70 00");
  ASSERT_EQ(g_app.size(), 2u);
  EXPECT_EQ(g_app[0], "key 00112233440a type 4 " + kKeyMem);
  EXPECT_EQ(g_app[1], "auth 00112233440a 0");

  // When the link drops before the name comes, the key is reported then,
  // not lost.
  tBTM_SEC_DEV_REC* q = btm_find_or_alloc_dev(kThird);
  q->dev_class[1] = 0x02;
  Event(kConnComplete, "00 0d 00 " + kThirdWire + " 01 00");
  Out();
  g_app.clear();
  Event(kKeyNotif, kThirdWire + " " + kKeyWire + " 05");
  Out();
  EXPECT_TRUE(g_app.empty());
  Event(kDisconnComplete, "00 0d 00 13");
  ASSERT_FALSE(g_app.empty());
  EXPECT_EQ(g_app[0], "key 00112233440b type 5 " + kKeyMem);
  EXPECT_FALSE(q->link_key_not_sent);
  EXPECT_TRUE(q->sec_flags & BTM_SEC_LINK_KEY_KNOWN);

  // No key known: the callback may give one; else the negative reply.
  Event(kKeyReq, "01 02 03 04 05 06");
  EXPECT_EQ(Out(), std::vector<std::string>{"0c 04 06 01 02 03 04 05 06"});
}

TEST_F(PairTest, UpgradeOfAnUnauthenticatedKeyAsksTheApplication) {
  btm_cb.api.p_sp_callback = SpCb;
  btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
  p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_AUTHENTICATED;
  p->link_key_type = 4;
  p->rmt_io_caps = BTM_IO_CAP_IO;
  p->security_required = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_MITM;
  btm_sec_check_upgrade(p, FALSE);
  EXPECT_EQ(g_app.back(), "upgrade");
  EXPECT_TRUE(p->sm4 & BTM_SM4_UPGRADE);
  EXPECT_FALSE(p->sec_flags & (BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_AUTHENTICATED));
  // The next IO capability request asks for MITM.
  Event(kIoCapReq, kPeerWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"2b 04 09 " + kPeerWire + " 01 00 05"});
  // Without MITM required nothing changes.
  g_app.clear();
  p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
  p->security_required = BTM_SEC_IN_AUTHENTICATE;
  btm_sec_check_upgrade(p, FALSE);
  EXPECT_TRUE(g_app.empty());
}

// The MITM bit is a request for the pairing, not a key filter: a just-works
// key meets a MITM service when the IO capabilities cannot do better (no
// upgrade), in either direction, and the check leaves no MITM requirement
// behind for a later BTM_SetEncryption.
TEST_F(PairTest, JustWorksKeyMeetsAMitmServiceWhenNothingBetterCanBeHad) {
  Connect();
  tBTM_SEC_DEV_REC* p = Peer();
  ASSERT_NE(p, nullptr);
  Out();
  p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED | BTM_SEC_NAME_KNOWN;
  p->rmt_io_caps = BTM_IO_CAP_NONE;
  struct Row {
    uint8_t key_type;
    BOOLEAN orig;
    uint16_t required;
  };
  const Row rows[] = {
      {4, FALSE, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_IN_MITM},
      {4, TRUE, BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_MITM},
      {4, FALSE, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT},
      {5, FALSE, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_IN_MITM},
      {0, FALSE, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_MITM},  // a PIN key
  };
  for (const Row& r : rows) {
    p->link_key_type = r.key_type;
    p->is_originator = r.orig;
    p->security_required = r.required;
    btm_sec_check_upgrade(p, r.orig);
    EXPECT_EQ(btm_sec_execute_procedure(p), BTM_SUCCESS) << int(r.key_type) << " " << r.required;
    EXPECT_TRUE(Out().empty());
    EXPECT_EQ(p->security_required & (BTM_SEC_IN_MITM | BTM_SEC_OUT_MITM), 0);
  }
  p->link_key_type = 4;
  p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_ENCRYPTED);
  EXPECT_EQ(BTM_SetEncryption(kPeer, SecDone, nullptr), BTM_CMD_STARTED);
  EXPECT_EQ(Out(), std::vector<std::string>{"13 04 03 0b 00 01"});
}

TEST_F(PairTest, NoKeyPinOrPasskeyInTheLogAtTheHighestLevel) {
  hvp::test::LogCapture log;
  btm_cb.trace_level = BT_TRACE_LEVEL_DEBUG;
  btm_cb.api.p_sp_callback = SpCb;
  // Legacy pairing with a PIN, then simple pairing with passkeys and OOB.
  Event(kPinReq, kPeerWire);
  KnowName();
  const uint8_t pin[6] = {'7', '3', '9', '1', '5', '8'};
  BTM_PINCodeReply(kPeer, BTM_SUCCESS, 6, pin, nullptr);
  Event(kKeyNotif, kPeerWire + " " + kKeyWire + " 00");
  Event(kKeyReq, kPeerWire);
  Event(kIoCapRsp, kPeerWire + " 00 00 00");
  Event(kPasskeyNotif, kPeerWire + " 15 cd 5b 07");  // 123456789
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  Event(kIoCapRsp, kPeerWire + " 00 00 00");
  Event(kPasskeyReq, kPeerWire);
  BTM_PasskeyReqReply(BTM_SUCCESS, kPeer, 864213);
  Event(kUserCfm, kPeerWire + " 4e 61 bc 00");  // 12345678
  Out();
  std::string all;
  for (const std::string& l : log.take()) all += l + "\n";
  ASSERT_NE(all.find("btm_sec_link_key_notification"), std::string::npos) << "the log was captured";
  for (const char* secret : {"739158", "37 33 39", "373339", "a0a1a2", "a0 a1 a2", "afaead", "af ae ad", "123456789",
                             "864213", "12345678", "75bcd15"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}


TEST_F(PairTest, DeferredIoCapabilitiesAreAnsweredByTheApplication) {
  btm_cb.api.p_sp_callback = [](uint8_t event, void* p) -> uint8_t {
    if (event == BTM_SP_IO_REQ_EVT) static_cast<tBTM_SP_EVT_DATA*>(p)->io_req.oob_data = BTM_OOB_UNKNOWN;
    return 1;
  };
  Event(kIoCapReq, kPeerWire);
  EXPECT_TRUE(Out().empty());
  // Out of range, or for another device: ignored.
  BTM_IoCapRsp(kPeer, BTM_IO_CAP_MAX, 0, 0);
  BTM_IoCapRsp(kPeer, BTM_IO_CAP_IO, 2, 0);
  BTM_IoCapRsp(kOther, BTM_IO_CAP_IO, 0, 0);
  EXPECT_TRUE(Out().empty());
  BTM_IoCapRsp(kPeer, BTM_IO_CAP_IN, 1, BTM_AUTH_SPGB_YES);
  EXPECT_EQ(Out(), std::vector<std::string>{"2b 04 09 " + kPeerWire + " 02 01 05"});
  EXPECT_EQ(btm_cb.devcb.loc_io_caps, BTM_IO_CAP_IN);
}

TEST_F(PairTest, BondCancelByState) {
  // Not bonding: 7 for an unknown or other address, 6 for the right one in another state.
  EXPECT_EQ(BTM_SecBondCancel(kPeer), BTM_UNKNOWN_ADDR);
  // A local bonding waiting for the local PIN: cancelled at once.
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
  p->sm4 = BTM_SM4_KNOWN;
  ASSERT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
  Out();
  ASSERT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  EXPECT_EQ(g_app.back(), "pin 001122334409 ");
  EXPECT_EQ(BTM_SecBondCancel(kOther), BTM_UNKNOWN_ADDR);
  EXPECT_EQ(BTM_SecBondCancel(kPeer), BTM_SUCCESS);
  EXPECT_EQ(g_app.back(), "bond cancel 0");
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);

  // A bonding paging for its own link: Create Connection Cancel, then idle
  // when the controller confirms.
  const uint8_t pin[4] = {'1', '1', '1', '1'};
  ASSERT_EQ(BTM_SecBond(kPeer, 4, pin, nullptr), BTM_CMD_STARTED);
  Out();
  ASSERT_EQ(State(), BTM_PAIR_STATE_WAIT_PIN_REQ);
  EXPECT_EQ(BTM_SecBondCancel(kPeer), BTM_CMD_STARTED);
  EXPECT_EQ(Sent(), std::vector<std::string>{"08 04 06 " + kPeerWire});
  Complete(0x0408, "00 " + kPeerWire);
  EXPECT_EQ(g_app.back(), "bond cancel 0");
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
}


TEST_F(PairTest, ConnectionAndDisconnectionEndPairingsAndChecks) {
  // An incoming keyboard's PIN request is refused.
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
  p->dev_class[1] = 0x05;
  p->dev_class[2] = 0x40;
  KnowName();
  Event(kPinReq, kPeerWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"0e 04 06 " + kPeerWire});
  p->dev_class[1] = 0x02;
  p->dev_class[2] = 0x0c;

  // A failed connection: page timeout gives 8; an authentication failure also
  // reaches the application and forgets the key.
  p->p_callback = SecDone;
  Event(kConnComplete, "04 ff 0f " + kPeerWire + " 01 00");
  EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 8"});
  p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
  p->p_callback = SecDone;
  g_app.clear();
  Event(kConnComplete, "05 ff 0f " + kPeerWire + " 01 00");
  EXPECT_EQ(g_done.back(), "001122334409 10");
  EXPECT_EQ(g_app, std::vector<std::string>{"auth 001122334409 5"});
  EXPECT_FALSE(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN);

  // During a local bonding L2CAP's disconnection is held; the peer's
  // disconnection ends the pairing with its reason.
  Connect();
  ASSERT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
  Out();
  EXPECT_EQ(btm_sec_disconnect(0x0b, 0x13), BTM_BUSY);
  EXPECT_TRUE(btm_cb.pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE);
  EXPECT_TRUE(Out().empty());
  g_app.clear();
  Event(kDisconnComplete, "00 0b 00 08");
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  ASSERT_FALSE(g_app.empty());
  EXPECT_EQ(g_app.back(), "auth 001122334409 8");
  // Without a record a plain Disconnect goes out.
  EXPECT_EQ(btm_sec_disconnect(0x0c, 0x13), BTM_SUCCESS);
  EXPECT_EQ(Out(), std::vector<std::string>{"06 04 03 0c 00 13"});
}

// A peer paired earlier by just works, asked for a MITM service, is paired
// again with MITM when both IO capabilities allow it (the local display
// confirms with a display or keyboard peer); the channel is then granted on
// the new key. With IO capabilities that cannot do better (a display-only or
// no-input peer, or no local input) the just-works key meets the service.
TEST_F(PairTest, MitmServiceUpgradesAJustWorksKeyWhenBothSidesCanDoBetter) {
  btm_cb.api.p_sp_callback = SpCb;
  KnowName();
  Connect();
  ASSERT_EQ(btm_cb.security_mode, 4);
  ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "avdt", 10, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT, 0x19, 0, 0));
  tBTM_SEC_DEV_REC* p = Peer();
  struct Row {
    uint8_t rmt_io;
    uint8_t loc_io;
    bool upgrade;
  };
  const Row rows[] = {
      {BTM_IO_CAP_OUT, BTM_IO_CAP_IO, false},  {BTM_IO_CAP_IO, BTM_IO_CAP_IO, true},
      {BTM_IO_CAP_IN, BTM_IO_CAP_IO, true},    {BTM_IO_CAP_NONE, BTM_IO_CAP_IO, false},
      {BTM_IO_CAP_IO, BTM_IO_CAP_NONE, false}, {BTM_IO_CAP_IN, BTM_IO_CAP_OUT, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "remote " << int(r.rmt_io) << " local " << int(r.loc_io));
    g_app.clear();
    g_done.clear();
    btm_cb.devcb.loc_io_caps = r.loc_io;
    p->sm4 = BTM_SM4_TRUE;
    p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED | BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
    p->link_key_type = 4;  // unauthenticated combination
    p->rmt_io_caps = r.rmt_io;
    const tBTM_STATUS st = btm_sec_l2cap_access_req(kPeer, 0x19, 0x0b, FALSE, SecDone, nullptr);
    if (!r.upgrade) {
      EXPECT_EQ(st, BTM_SUCCESS);
      EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 0"});
      EXPECT_TRUE(g_app.empty());
      EXPECT_TRUE(Out().empty()) << "no new pairing";
      EXPECT_EQ(p->link_key_type, 4);
      continue;
    }
    EXPECT_EQ(st, BTM_CMD_STARTED);
    EXPECT_EQ(g_app, std::vector<std::string>{"upgrade"});
    EXPECT_EQ(Out(), std::vector<std::string>{"11 04 02 0b 00"}) << "authentication anew";
    // The controller has no key to use now, and pairs asking for MITM.
    Event(kKeyReq, kPeerWire);
    EXPECT_EQ(Out(), std::vector<std::string>{"0c 04 06 " + kPeerWire});
    Event(kIoCapReq, kPeerWire);
    EXPECT_EQ(Out(), std::vector<std::string>{Fmt("2b 04 09 %s %02x 00 05", kPeerWire.c_str(), r.loc_io)});
    Event(kIoCapRsp, kPeerWire + Fmt(" %02x 00 05", r.rmt_io));
    if (r.rmt_io == BTM_IO_CAP_IO) {
      Event(kUserCfm, kPeerWire + " 40 e2 01 00");
      BTM_ConfirmReqReply(BTM_SUCCESS, kPeer);
      EXPECT_EQ(Out(), std::vector<std::string>{"2c 04 06 " + kPeerWire});
    } else {
      Event(kPasskeyNotif, kPeerWire + " 40 e2 01 00");  // the keyboard types what we show
    }
    Event(kSpComplete, "00 " + kPeerWire);
    Event(kKeyNotif, kPeerWire + " " + kKeyWire + " 05");
    EXPECT_TRUE(g_done.empty());
    Event(kAuthComplete, "00 0b 00");
    EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 0"});
    EXPECT_EQ(p->link_key_type, 5);
    Out();
  }
}

// A HID device reconnecting: the host's secured control channel is a
// multiplexer check. A just-works key of a device without input and output
// meets it; a keyboard's is upgraded (it can type the passkey shown).
TEST_F(PairTest, HidDeviceReconnectingWithAJustWorksKey) {
  btm_cb.api.p_sp_callback = SpCb;
  btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
  KnowName();
  Connect();
  constexpr uint16_t kHidControl = 0x11;
  constexpr uint32_t kSecuredChannel = 1;
  ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "hid", 32, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT, kHidControl,
                                   BTM_SEC_PROTO_HID, kSecuredChannel));
  tBTM_SEC_DEV_REC* p = Peer();
  for (const uint8_t io : {BTM_IO_CAP_NONE, BTM_IO_CAP_IN}) {
    SCOPED_TRACE(int(io));
    g_app.clear();
    g_done.clear();
    p->sm4 = BTM_SM4_TRUE;
    p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
    p->link_key_type = 4;
    p->rmt_io_caps = io;
    const tBTM_STATUS st =
        btm_sec_mx_access_request(kPeer, kHidControl, FALSE, BTM_SEC_PROTO_HID, kSecuredChannel, SecDone, nullptr);
    if (io == BTM_IO_CAP_NONE) {
      EXPECT_EQ(st, BTM_SUCCESS);
      EXPECT_EQ(g_done, std::vector<std::string>{"001122334409 0"});
      EXPECT_TRUE(Out().empty());
    } else {
      EXPECT_EQ(st, BTM_CMD_STARTED);
      EXPECT_EQ(g_app, std::vector<std::string>{"upgrade"});
      EXPECT_EQ(Out(), std::vector<std::string>{"11 04 02 0b 00"}) << "authentication anew";
      p->sec_state = BTM_SEC_STATE_IDLE;
      p->p_callback = nullptr;
    }
  }
}

// Authorisation is asked with the peer's name: the check reads the name of
// a peer not yet named first, and asks the user once it is in.
TEST_F(PairTest, AuthorisationWaitsForTheNameAndShowsIt) {
  static std::vector<std::string> asked;
  asked.clear();
  btm_cb.security_mode = 2;
  btm_cb.api.p_authorize_callback = [](const uint8_t*, const uint8_t*, const uint8_t* name, const uint8_t*, uint8_t,
                                       BOOLEAN) -> uint8_t {
    asked.push_back(reinterpret_cast<const char*>(name));
    return BTM_SUCCESS;
  };
  ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "ftp", 12, BTM_SEC_IN_AUTHORIZE, 0x19, 0, 0));
  struct Row {
    uint8_t status;  // of the Remote Name Request Complete
    const char* done;
    std::vector<std::string> asked;
  };
  const Row rows[] = {{0x00, "001122334409 0", {"phone"}}, {0x04, "001122334409 10", {}}};
  uint16_t handle = 0x0b;
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.status));
    asked.clear();
    g_done.clear();
    btm_find_or_alloc_dev(kPeer)->sec_flags &= static_cast<uint8_t>(~BTM_SEC_NAME_KNOWN);
    Connect(handle);
    EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, 0x19, handle, FALSE, SecDone, nullptr), BTM_CMD_STARTED);
    EXPECT_EQ(Out(), std::vector<std::string>{"19 04 0a " + kPeerWire + " 01 00 00 00"});
    EXPECT_TRUE(asked.empty()) << "asked before the name was known";
    Event(kRemoteName, Fmt("%02x ", r.status) + kPeerWire + " 70 68 6f 6e 65 00");
    EXPECT_EQ(asked, r.asked);
    EXPECT_EQ(g_done, std::vector<std::string>{r.done});
    Event(kDisconnComplete, Fmt("00 %02x 00 13", handle));
    ++handle;
  }
}

// A Connection Request from the device a local bonding is with is refused
// and noted; the bonding makes its own link once that request's completion
// is in. Another device's request is not touched by it.
TEST_F(PairTest, ConnectionRequestFromTheDeviceBeingBondedIsRefusedAndTheBondingConnectsAfter) {
  KnowName();
  ASSERT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
  Out();
  ASSERT_EQ(State(), BTM_PAIR_STATE_GET_REM_NAME);
  Event(0x04, kOtherWire + " 0c 02 5a 01");
  EXPECT_TRUE(Out().empty()) << "another device: not this rule's";
  Event(0x04, kPeerWire + " 0c 02 5a 01");
  EXPECT_EQ(Out(), std::vector<std::string>{"0a 04 07 " + kPeerWire + " 0f"});
  EXPECT_TRUE(btm_cb.pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT);
  // The peer does simple pairing; its name arrives, and the bonding waits.
  Event(0x3D, kPeerWire + " 01 00 00 00 00 00 00 00");
  g_app.clear();
  Event(kRemoteName, "00 " + kPeerWire + " 70 68 6f 6e 65 00");
  EXPECT_TRUE(g_app.empty()) << "no link of its own yet";
  // The refused connection's completion: the bonding connects now.
  Event(kConnComplete, "0f ff 0f " + kPeerWire + " 01 00");
  EXPECT_FALSE(btm_cb.pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT);
  Tick(1);
  EXPECT_NE(std::find(g_app.begin(), g_app.end(), "l2c connect 001122334409"), g_app.end());
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_PIN_REQ);
}

// A second device's Remote OOB Data Request during a pairing is refused; the
// user's answer for the pairing peer still goes out.
TEST_F(PairTest, SecondDevicesOobRequestDoesNotTakeOverThePairing) {
  btm_cb.api.p_sp_callback = SpCb;
  KnowName();
  btm_find_or_alloc_dev(kOther);
  Event(kPinReq, kPeerWire);
  Out();
  ASSERT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  g_app.clear();
  Event(kRemOobReq, kOtherWire);
  EXPECT_EQ(Out(), std::vector<std::string>{"33 04 06 " + kOtherWire});
  EXPECT_TRUE(g_app.empty()) << "the application was asked for another device's data";
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  EXPECT_EQ(Addr(btm_cb.pairing_bda), "001122334409");
  const uint8_t pin[4] = {'1', '2', '3', '4'};
  BTM_PINCodeReply(kPeer, BTM_SUCCESS, 4, pin, nullptr);
  EXPECT_EQ(Out(), std::vector<std::string>{"0d 04 17 " + kPeerWire + " 04 31 32 33 34 00 00 00 00 00 00 00 00 00 00 00 00"});
}

// A local bonding the peer refuses (Simple Pairing Complete 0x18) drops the
// link 2 seconds later, although the bonding runs on it.
TEST_F(PairTest, BondingRefusedByThePeerIsDisconnectedTwoSecondsLater) {
  btm_cb.api.p_sp_callback = SpCb;
  KnowName();
  Connect();
  ASSERT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
  EXPECT_GE(IndexOf(Out(), "11 04 02 0b 00"), 0);
  ASSERT_TRUE(btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD);
  Event(kIoCapReq, kPeerWire);
  Out();
  Event(kSpComplete, "18 " + kPeerWire);
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_DISCONNECT);
  Tick(1);
  EXPECT_TRUE(Out().empty());
  Tick(1);
  EXPECT_EQ(Out(), std::vector<std::string>{"06 04 03 0b 00 05"});
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
}

// A peer that goes silent mid-pairing: 35 seconds after the last state
// change the waiting request is refused; when nothing answers that either,
// 35 seconds on the host ends the pairing and drops the link.
TEST_F(PairTest, SilentPeerMidPairingIsDisconnectedAtTheSecondDeadline) {
  struct Row {
    const char* name;
    std::function<void()> reach;
    uint8_t state;
    std::vector<std::string> first;  // sent at the first deadline
  };
  const Row rows[] = {
      {"bonding waits for the controller",
       [] { ASSERT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED); },
       BTM_PAIR_STATE_WAIT_PIN_REQ, {}},
      {"numeric comparison unanswered",
       [this] {
         Event(kIoCapRsp, kPeerWire + " 01 00 00");
         Event(kUserCfm, kPeerWire + " 40 e2 01 00");
       },
       BTM_PAIR_STATE_WAIT_NUM_CONFIRM, {"2d 04 06 " + kPeerWire}},
      {"passkey unanswered",
       [this] {
         Event(kIoCapRsp, kPeerWire + " 02 00 00");
         Event(kPasskeyReq, kPeerWire);
       },
       BTM_PAIR_STATE_KEY_ENTRY, {"2f 04 06 " + kPeerWire}},
  };
  btm_cb.api.p_sp_callback = SpCb;
  KnowName();
  uint16_t handle = 0x0b;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Connect(handle);
    r.reach();
    Out();
    ASSERT_EQ(State(), r.state);
    Tick(35);
    EXPECT_EQ(Out(), r.first);
    Tick(34);
    EXPECT_TRUE(Out().empty());
    EXPECT_EQ(State(), r.state);
    g_app.clear();
    Tick(1);
    EXPECT_EQ(Out(), std::vector<std::string>{Fmt("06 04 03 %02x 00 05", handle)});
    EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
    EXPECT_NE(std::find(g_app.begin(), g_app.end(), "auth 001122334409 8"), g_app.end());
    Event(kDisconnComplete, Fmt("00 %02x 00 16", handle));
    ++handle;
  }
}

}  // namespace
}  // namespace btmtest
