// Security services and access checks: the service table, the modes, and
// the access-check rules as a table of (mode, peer's simple-pairing support,
// direction, level, link flags) -> (result, callback, HCI command).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/hci_bytes.h"
#include "tests/support/hci_sink.h"

namespace {

using hvp::test::HciSink;
using hvp::test::ToHex;

// Most significant byte first; HCI carries addresses reversed, so this peer shows up as 05 04 03
// 02 01 00 in the expected commands.
constexpr BD_ADDR kPeer = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
// Results in call order: an empty vector means the callback has not run, and a second call would
// show as an extra entry.
std::vector<int> g_cb;
void Cb(const uint8_t*, void*, tBTM_STATUS r) { g_cb.push_back(r); }
// Counts how often the user would be asked, so a test can tell a trusted service from one granted
// by the answer.
int g_authorize_calls;
uint8_t g_authorize_answer;
uint8_t Authorize(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t, BOOLEAN) {
  ++g_authorize_calls;
  return g_authorize_answer;
}

// Puts the device state to ready by hand instead of running a reset. The recorders are globals
// that outlive a test, so SetUp clears them each time.
class SecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HciSink::Get().Start();
    btm_init();
    btm_cb.devcb.state = BTM_DEV_STATE_READY;
    btm_cb.trace_level = 0;
    g_cb.clear();
    g_authorize_calls = 0;
    g_authorize_answer = 0;
    btm_sec_allow_debug_mode(FALSE);
  }
  void TearDown() override { HciSink::Get().Stop(); }
  // Commands sent, each answered with a Command Complete so the next goes.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    // Answering one command can release the next from the queue, so draining repeats until a round
    // yields nothing; the limit ends a run in which commands keep coming.
    for (int round = 0; round < 20; ++round) {
      const std::vector<hvp::test::Packet> got = HciSink::Get().Drain();
      if (got.empty()) break;
      for (const hvp::test::Packet& p : got) {
        out.push_back(ToHex(p.bytes));
        // The opcode is little-endian: 56 0c gives 0x0C56.
        const uint16_t opcode = static_cast<uint16_t>(p.bytes[0] | p.bytes[1] << 8);
        hvp::test::DeliverEvent(0x0E, hvp::test::CompleteParams(opcode, {0}));
      }
    }
    return out;
  }
  // Bit 0x80 marks a slot in use; without that test a cleared slot could match by a leftover PSM.
  // Returns null when no live record has the PSM.
  static tBTM_SEC_SERV_REC* Rec(uint16_t psm) {
    for (tBTM_SEC_SERV_REC& s : btm_cb.sec_serv_rec) {
      if ((s.security_flags & 0x80) && s.psm == psm) return &s;
    }
    return nullptr;
  }
};

TEST_F(SecTest, RegistrationRulesAndTheTableLimit) {
  btm_cb.security_mode = 4;
  ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "avdt", 10, BTM_SEC_IN_AUTHENTICATE, 0x19, 0, 0));
  // In mode 4 an authentication requirement gains the MITM flag, though the caller did not pass
  // it.
  EXPECT_EQ(Rec(0x19)->security_flags, 0x80 | BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_MITM);
  ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "rfc", 11, BTM_SEC_IN_AUTHENTICATE, 3, 3, 0));
  EXPECT_EQ(Rec(3)->security_flags, 0x80 | BTM_SEC_IN_AUTHENTICATE) << "no MITM at the multiplexer's PSM";
  ASSERT_TRUE(BTM_SetSecurityLevel(TRUE, "out", 12, BTM_SEC_OUT_ENCRYPT, 0x17, 0, 0));
  // Asking for encryption brings authentication with it.
  EXPECT_EQ(Rec(0x17)->security_flags, 0x80 | BTM_SEC_OUT_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE);
  // Another channel id updates the same record.
  ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "avdt", 10, BTM_SEC_NONE, 0x19, 0, 7));
  EXPECT_EQ(Rec(0x19)->term_mx_chan_id, 7u);
  // Three records exist by now (0x19, 3 and 0x17), since the call with channel id 7 reused one.
  // Filling the remaining slots with distinct ids and PSMs makes the next registration the first
  // one too many.
  for (int i = 0; i < BTM_SEC_MAX_SERVICE_RECORDS - 3; ++i) {
    ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "x", static_cast<uint8_t>(20 + i), 0, static_cast<uint16_t>(0x1001 + 2 * i), 0, 0));
  }
  EXPECT_FALSE(BTM_SetSecurityLevel(FALSE, "y", 90, 0, 0x2001, 0, 0));
}

TEST_F(SecTest, ClearingServices) {
  BTM_SetSecurityLevel(FALSE, "sdp", 1, 0, 1, 0, 0);
  BTM_SetSecurityLevel(FALSE, "a", 2, 0, 0x19, 0, 0);
  // Service id 0 clears all services but SDP, and the return value counts the records removed: one
  // of two.
  EXPECT_EQ(BTM_SecClrService(0), 1);
  EXPECT_NE(Rec(1), nullptr) << "SDP stays";
  // Clearing by PSM has no such exception for SDP.
  EXPECT_EQ(btm_sec_clr_service_by_psm(1), 1);
  EXPECT_EQ(Rec(1), nullptr);
}

TEST_F(SecTest, DebugModeOnlyWhenConfigured) {
  // The controller supports simple pairing.
  btm_cb.devcb.local_features[6] |= 0x08;
  BTM_SetSecurityMode(5);
  // Two commands go out: Write Simple Pairing Mode (0x0C56), then Write Simple Pairing Debug Mode
  // (0x1804), whose last byte follows the allow switch. Mode 5 itself reads back as 4.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"56 0c 01 01", "04 18 01 00"})) << "debug mode off";
  btm_sec_allow_debug_mode(TRUE);
  BTM_SetSecurityMode(5);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"56 0c 01 01", "04 18 01 01"}));
  EXPECT_EQ(BTM_GetSecurityMode(), 4);
  BTM_SetSecurityMode(9);  // unknown: nothing changes
  EXPECT_EQ(BTM_GetSecurityMode(), 4);
}

// One row of the rule table. An empty callback list means the check is still pending when the
// request returns; the two trailing flags have defaults, so ordinary rows end at hci.
struct AccessCase {
  const char* name;
  uint8_t mode;
  uint8_t sm4;
  bool orig;
  uint16_t level;
  uint8_t flags;  // link's sec_flags
  uint16_t psm;
  int result;
  std::vector<int> callback;
  const char* hci;  // command sent, or null
  bool unnamed = false;     // the peer's name is not known yet
  bool authorizer = false;  // an authorisation callback is registered
};

// Result 1 means started: those rows expect no callback yet. The others expect exactly one, whose
// value may differ from the result, as with 0 and 15 for the unencrypted simple-pairing peer. In
// "11 04 02 01 00" the opcode is 0x0411 (Authentication Requested), followed by two parameter
// bytes holding handle 0x0001.
const AccessCase kAccess[] = {
    {"sdp_always", 4, BTM_SM4_UNKNOWN, false, BTM_SEC_IN_AUTHENTICATE, 0, 1, 0, {17}, nullptr},
    {"mode2_no_security", 2, 0, false, 0, 0, 0x19, 0, {0}, nullptr},
    {"mode2_in_auth_starts", 2, 0, false, BTM_SEC_IN_AUTHENTICATE, 0, 0x19, 1, {}, "11 04 02 01 00"},
    {"mode2_in_auth_met", 2, 0, false, BTM_SEC_IN_AUTHENTICATE, BTM_SEC_AUTHENTICATED, 0x19, 0, {0}, nullptr},
    {"mode2_in_encrypt_starts", 2, 0, false, BTM_SEC_IN_ENCRYPT, BTM_SEC_AUTHENTICATED, 0x19, 1, {}, "13 04 03 01 00 01"},
    {"mode2_out_dynamic_postponed", 2, 0, true, BTM_SEC_OUT_AUTHENTICATE, 0, 0x1001, 0, {0}, nullptr},
    {"mode4_unknown_peer_waits", 4, BTM_SM4_UNKNOWN, false, 0, 0, 0x19, 1, {}, nullptr},
    {"mode4_ssp_peer_unencrypted_delay", 4, BTM_SM4_TRUE, false, 0, 0, 0x19, 0, {15}, nullptr},
    {"mode4_ssp_peer_encrypted", 4, BTM_SM4_TRUE, false, 0, BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED, 0x19, 0, {0}, nullptr},
    {"mode4_ssp_peer_out_needs_auth", 4, BTM_SM4_TRUE, true, 0, 0, 0x19, 1, {}, "11 04 02 01 00"},
    {"mode4_legacy_peer_no_security", 4, BTM_SM4_KNOWN, false, 0, 0, 0x19, 0, {0}, nullptr},
    {"mode2_authorize_no_callback", 2, 0, false, BTM_SEC_IN_AUTHORIZE, 0, 0x19, 4, {4}, nullptr},
    // An unnamed peer's name is read first when the user is to be asked.
    {"mode2_unnamed_peer_authorize_name_first", 2, 0, false, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_AUTHORIZE, 0,
     0x19, 1, {}, "19 04 0a 05 04 03 02 01 00 01 00 00 00", true, true},
    // Nobody to ask: no name is waited for.
    {"mode2_unnamed_peer_authorize_no_callback", 2, 0, false, BTM_SEC_IN_AUTHORIZE, 0, 0x19, 4, {4}, nullptr, true},
    {"mode2_unnamed_peer_auth_only", 2, 0, false, BTM_SEC_IN_AUTHENTICATE, 0, 0x19, 1, {}, "11 04 02 01 00", true},
};

class AccessTable : public SecTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTable, Rules) {
  const AccessCase& c = GetParam();
  btm_cb.security_mode = c.mode;
  // Rows without an authorizer must run with a null callback, as that is the case they test.
  btm_cb.api = tBTM_APPL_INFO{};
  if (c.authorizer) btm_cb.api.p_authorize_callback = Authorize;
  // The service is registered for the same direction as the request below, so its level applies to
  // that request.
  ASSERT_TRUE(BTM_SetSecurityLevel(c.orig, "svc", 30, c.level, c.psm, 0, 0));
  tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(kPeer);
  d->sm4 = c.sm4;
  d->sec_flags |= c.flags;
  if (!c.unnamed) d->sec_flags |= BTM_SEC_NAME_KNOWN;
  // Discards commands from the setup, so the last check sees only what the access request sends.
  Sent();
  EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, c.psm, 0x0001, c.orig, Cb, nullptr), c.result);
  EXPECT_EQ(g_cb, c.callback);
  const std::vector<std::string> want = c.hci ? std::vector<std::string>{c.hci} : std::vector<std::string>{};
  EXPECT_EQ(Sent(), want);
}

// The row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AccessTable, ::testing::ValuesIn(kAccess),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecTest, NoServiceIsRefusedWithFour) {
  EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, 0x19, 1, FALSE, Cb, nullptr), BTM_MODE_UNSUPPORTED);
  EXPECT_EQ(g_cb, (std::vector<int>{4}));
}

TEST_F(SecTest, FailedAuthenticationEndsTheCheck) {
  btm_cb.security_mode = 2;
  BTM_SetSecurityLevel(FALSE, "svc", 30, BTM_SEC_IN_AUTHENTICATE, 0x19, 0, 0);
  btm_find_or_alloc_dev(kPeer)->sec_flags |= BTM_SEC_NAME_KNOWN;
  // The check stays open here; the callback comes with the authentication result.
  ASSERT_EQ(btm_sec_l2cap_access_req(kPeer, 0x19, 1, FALSE, Cb, nullptr), BTM_CMD_STARTED);
  btm_sec_link_key_request(kPeer);  // no pairing: refused on the wire
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The first command is the authentication request; the second, 0x040C, is Link Key Request
  // Negative Reply.
  EXPECT_EQ(sent[1].substr(0, 5), "0c 04");
  btm_sec_auth_complete(1, 0x06);
  EXPECT_EQ(g_cb, (std::vector<int>{BTM_ERR_PROCESSING}));
}

struct TrustCase {
  uint8_t service_id;
  bool trusted;
  int asks;
};

// Both the trusted and the untrusted row of a service id succeed, because Authorize answers 0; the
// number of calls to it tells them apart.
class TrustTable : public SecTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustTable, TrustedBitsUpToNinetyFive) {
  const TrustCase& c = GetParam();
  btm_cb.security_mode = 2;
  tBTM_APPL_INFO api{};
  api.p_authorize_callback = Authorize;
  BTM_SecRegister(&api);
  BTM_SetSecurityLevel(FALSE, "svc", c.service_id, BTM_SEC_IN_AUTHORIZE, 0x19, 0, 0);
  tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(kPeer);
  d->sec_flags |= BTM_SEC_NAME_KNOWN;
  // The mask is an array of 32-bit words: id 70 is bit 6 of word 2, and id 95 is bit 31 of that
  // word.
  if (c.trusted) d->trusted_mask[c.service_id / 32] |= 1u << (c.service_id % 32);
  EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, 0x19, 1, FALSE, Cb, nullptr), BTM_SUCCESS);
  EXPECT_EQ(g_authorize_calls, c.asks);
  EXPECT_EQ(g_cb, (std::vector<int>{0}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustTable,
                         ::testing::Values(TrustCase{5, true, 0}, TrustCase{5, false, 1}, TrustCase{70, true, 0},
                                           TrustCase{70, false, 1}, TrustCase{95, true, 0}, TrustCase{95, false, 1}));

TEST_F(SecTest, AllTrustedSkipsAuthorisation) {
  btm_cb.security_mode = 2;
  tBTM_APPL_INFO api{};
  api.p_authorize_callback = Authorize;
  BTM_SecRegister(&api);
  BTM_SetSecurityLevel(FALSE, "svc", 40, BTM_SEC_IN_AUTHORIZE, 0x19, 0, 0);
  tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(kPeer);
  d->sec_flags |= BTM_SEC_NAME_KNOWN;
  for (uint32_t& w : d->trusted_mask) w = 0xFFFFFFFF;
  EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, 0x19, 1, FALSE, Cb, nullptr), BTM_SUCCESS);
  EXPECT_EQ(g_authorize_calls, 0);
}

TEST_F(SecTest, DelayedMultiplexerCheckThatCannotBeQueuedIsRefusedAndCalledBack) {
  btm_cb.security_mode = 2;
  BTM_SetSecurityLevel(FALSE, "rfc", 3, 0, 3, 3, 1);
  tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(kPeer);
  // A pending callback marks the device as busy, which forces the next request to be queued
  // instead of checked at once.
  d->p_callback = Cb;  // a check is under way
  // Holding every buffer GKI will give leaves none for the queue entry. They are freed below, so
  // the same request can then be queued.
  std::vector<void*> held;
  while (void* p = GKI_getbuf(64)) held.push_back(p);
  EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, FALSE, 3, 1, Cb, nullptr), BTM_NO_RESOURCES);
  // The refusal is reported twice, as the return value and through the callback.
  EXPECT_EQ(g_cb, (std::vector<int>{3}));
  for (void* p : held) GKI_freebuf(p);
  g_cb.clear();
  EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, FALSE, 3, 1, Cb, nullptr), BTM_CMD_STARTED) << "queued";
  EXPECT_TRUE(g_cb.empty());
}

TEST_F(SecTest, PairableModeAndConnectionAdmission) {
  // Mode 2 is not a valid mode, so pairing stays enabled.
  BTM_SetPairableMode(2, FALSE);
  EXPECT_FALSE(btm_cb.pairing_disabled);
  BTM_SetPairableMode(0, TRUE);
  EXPECT_TRUE(btm_cb.pairing_disabled);
  const DEV_CLASS dc = {0, 0, 0};
  btm_sec_conn_req(kPeer, dc);  // not paired: refused with 0x0F
  // Reject Connection Request (0x040A) with seven parameter bytes: the reversed address, then the
  // reason.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"0a 04 07 05 04 03 02 01 00 0f"}));
}

}  // namespace
