// Digest authentication: the server's challenge built from a CONNECT, the
// check of the client's digest against the session's random nonce, the
// client's answer to a challenge and its own challenge, the readers.
#include <gtest/gtest.h>

#include "tests/obex/obx_test_env.h"

namespace obxtest {
namespace {

// Runs OBEX digest authentication in both directions on hand-built packets. The fixture starts one
// server and keeps pointers to its control block and session, whose stored nonce ties a challenge
// to the answer that follows. Server tests have the engine build a challenge, let Answer play the
// client, wrap that answer in a new CONNECT and check the verdict, the failure count and the
// closing of the channel. Client tests feed challenges in and compare the answer with a digest
// computed separately. A challenge must come before each answer, because a nonce serves for one
// check.
Bytes Packet(const char* code_and_fixed, const std::string& headers) {
  Bytes b = Hex(code_and_fixed);
  const Bytes h = Hex(headers);
  // Makes room for the big-endian packet length after the opcode. It is filled in last, when the
  // headers are in place: "80 10 00 01 00" without headers becomes 80 00 07 10 00 01 00.
  b.insert(b.begin() + 1, 2, 0);
  b.insert(b.end(), h.begin(), h.end());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(b.size());
  return b;
}

std::string HexOf(const uint8_t* p, size_t n) { return ToHex(p, n); }

// Server tests reach into the control block and session directly, so they can set limits and read
// counters that the public calls don't show.
class ObxAuth : public ObxTest {
 protected:
  void SetUp() override {
    ObxTest::SetUp();
    h_ = StartServer(1);
    cb_ = obx_sr_get_cb(h_);
    scb_ = obx_sr_get_scb(h_);
    // Leaves ample room for a challenge; the test of an oversized response lowers it.
    scb_->ll_cb.tx_mtu = 1000;
  }
  // Switches authentication on for the server. The realm is stored by length without a closing
  // zero, and an empty one gives realm_len 0, which leaves the realm out of the challenge.
  void WithAuth(uint8_t option, const char* realm) {
    cb_->p_auth = static_cast<tOBX_AUTH_INFO*>(GKI_getbuf(sizeof(tOBX_AUTH_INFO)));
    *cb_->p_auth = {};
    cb_->p_auth->auth_option = option;
    cb_->p_auth->realm_len = static_cast<uint8_t>(std::strlen(realm));
    std::memcpy(cb_->p_auth->realm, realm, cb_->p_auth->realm_len);
  }
  // The challenge's items in a response.
  std::vector<tOBX_TRIPLET> Items(BT_HDR* p) {
    tOBX_TRIPLET t[4];
    // n goes in as the capacity of t and comes back as the number of items found.
    uint8_t n = 4;
    EXPECT_TRUE(OBX_ReadTriplet(p, OBX_HI_CHALLENGE, t, &n));
    return std::vector<tOBX_TRIPLET>(t, t + n);
  }
  // The client's answer to the challenge in p with this password.
  Bytes Answer(BT_HDR* p, const char* pw) {
    // The buffer holds only the authentication response header, so the returned bytes can be
    // passed to Packet as its headers. The challenge p stays with the caller, who frees it.
    BT_HDR* a = OBX_HdrInit(0, 255);
    EXPECT_EQ(obx_add_auth_rsp(a, p, reinterpret_cast<const uint8_t*>(pw), static_cast<uint8_t>(strlen(pw)),
                               reinterpret_cast<const uint8_t*>("me"), 2),
              0);
    Bytes b = Data(a);
    GKI_freebuf(a);
    return b;
  }
  tOBX_HANDLE h_ = 0;
  tOBX_SR_CB* cb_ = nullptr;
  tOBX_SR_SESS_CB* scb_ = nullptr;
};

TEST_F(ObxAuth, UnauthorizedResponseCarriesAFreshRandomChallenge) {
  WithAuth(OBX_AO_USR_ID, "rl");
  // With a target length set, the target f9 ec of the request is expected back in a Who header and
  // no longer as a target.
  cb_->target_len = 2;
  const Bytes connect = Packet("80 10 00 01 00",
                               "46 00 05 f9 ec "              // target
                               "4e 00 15 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // stale response
                               "97 01");
  BT_HDR* p = obx_unauthorize_rsp(cb_, scb_, RxPkt(connect, OBX_CONNECT_REQ_EVT));
  ASSERT_NE(p, nullptr);
  const Bytes b = Data(p);
  // 0xC1 is OBX_RSP_UNAUTHORIZED, 0x41, with the final bit 0x80.
  EXPECT_EQ(b[0], 0xC1);
  EXPECT_EQ((b[1] << 8) | b[2], static_cast<int>(b.size()));
  EXPECT_EQ(ToHex(Bytes(b.begin() + 3, b.begin() + 7)), "10 00 01 00") << "fixed fields as received";
  EXPECT_EQ(p->event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(OBX_CheckHdr(p, OBX_HI_TARGET), nullptr);
  uint8_t* who = nullptr;
  uint16_t wl = 0;
  EXPECT_TRUE(OBX_ReadWhoHdr(p, &who, &wl));
  EXPECT_EQ(ToHex(who, wl), "f9 ec");
  // The client's old answer must not be echoed along with the new challenge.
  EXPECT_EQ(OBX_CheckHdr(p, OBX_HI_AUTH_RSP), nullptr);
  const auto items = Items(p);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].tag, OBX_NONCE_CHLNG_TAG);
  EXPECT_EQ(items[0].len, 16);
  EXPECT_EQ(HexOf(items[0].p_array, 16), HexOf(scb_->auth_nonce, 16)) << "kept by the session";
  EXPECT_EQ(items[1].tag, OBX_OPTIONS_CHLNG_TAG);
  EXPECT_EQ(items[1].p_array[0], OBX_AO_USR_ID);
  EXPECT_EQ(items[2].tag, OBX_REALM_CHLNG_TAG);
  // The realm item begins with a charset byte, 00, before the letters "rl"; OBX_ReadChallenge
  // below returns the two apart.
  EXPECT_EQ(HexOf(items[2].p_array, items[2].len), "00 72 6c");
  uint8_t charset = 9, rlen = 0, opt = 0;
  uint8_t* realm = nullptr;
  EXPECT_TRUE(OBX_ReadChallenge(p, &charset, &realm, &rlen, &opt));
  EXPECT_EQ(charset, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(realm), rlen), "rl");
  EXPECT_EQ(opt, OBX_AO_USR_ID);
  // Copied as text, because the packet is freed before the second nonce can be compared.
  const std::string first = HexOf(items[0].p_array, 16);
  GKI_freebuf(p);
  // The next challenge has another nonce.
  p = obx_unauthorize_rsp(cb_, scb_, RxPkt(Packet("80 10 00 01 00", ""), OBX_CONNECT_REQ_EVT));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(HexOf(Items(p)[0].p_array, 16), first);
  GKI_freebuf(p);
}

TEST_F(ObxAuth, ChallengeWithoutOptionsOrRealmHoldsTheNonceOnly) {
  WithAuth(0, "");
  BT_HDR* p = obx_unauthorize_rsp(cb_, scb_, RxPkt(Packet("80 10 00 01 00", ""), OBX_CONNECT_REQ_EVT));
  ASSERT_NE(p, nullptr);
  const auto items = Items(p);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].tag, 0);
  // 7 bytes of code, length and fixed fields, 3 of header id and length, and 18 for the nonce
  // item: tag, length and 16 bytes.
  EXPECT_EQ(Data(p).size(), 7u + 3 + 18);
  GKI_freebuf(p);
  // A challenge that does not fit the peer's packet is not sent half.
  scb_->ll_cb.tx_mtu = 255;
  // A header of 0xf0 = 240 bytes, 3 of them its id and length. The request still fits in 255
  // bytes, but adding 240 to the 28-byte response above gives 268.
  std::string big = "42 00 f0";
  for (int i = 0; i < 0xf0 - 3; ++i) big += " 61";
  EXPECT_EQ(obx_unauthorize_rsp(cb_, scb_, RxPkt(Packet("80 10 00 01 00", big), OBX_CONNECT_REQ_EVT)), nullptr);
}

TEST_F(ObxAuth, ServerChecksTheDigestAgainstTheSessionsNonce) {
  WithAuth(0, "");
  const char* pw = "1234";
  // Each call puts a new nonce in the session, so an answer must be made from the latest
  // challenge.
  auto challenge = [&]() { return obx_unauthorize_rsp(cb_, scb_, RxPkt(Packet("80 10 00 01 00", ""), 1)); };
  // The digest check leaves the request with its caller, so it is freed here.
  auto check = [&](const Bytes& auth_rsp) {
    BT_HDR* c = RxPkt(Packet("80 10 00 01 00", ToHex(auth_rsp)), OBX_CONNECT_REQ_EVT);
    const BOOLEAN ok = obx_sr_check_digest(scb_, c, reinterpret_cast<const uint8_t*>(pw), 4);
    GKI_freebuf(c);
    return ok;
  };
  BT_HDR* ch = challenge();
  // Both answers are made from the same challenge, so they differ only by the password.
  const Bytes right = Answer(ch, pw);
  const Bytes wrong = Answer(ch, "1235");
  GKI_freebuf(ch);
  EXPECT_TRUE(check(right));
  EXPECT_EQ(scb_->auth_failures, 0);
  EXPECT_FALSE(check(right)) << "a nonce answers one challenge";
  EXPECT_EQ(scb_->auth_failures, 1);
  // Wrong ones in a row are counted; a right one starts over.
  for (int i = 2; i <= 4; ++i) {
    ch = challenge();
    const Bytes w = Answer(ch, "nope");
    GKI_freebuf(ch);
    EXPECT_FALSE(check(w));
    EXPECT_EQ(scb_->auth_failures, i);
  }
  ch = challenge();
  const Bytes r2 = Answer(ch, pw);
  GKI_freebuf(ch);
  EXPECT_TRUE(check(r2));
  EXPECT_EQ(scb_->auth_failures, 0);
  // A digest for the first nonce fails against a new one.
  ch = challenge();
  GKI_freebuf(ch);
  // This answer has the correct password, so only the changed nonce can make it fail.
  EXPECT_FALSE(check(right));
  // Only a whole 16-byte digest is compared: its first 15 bytes are not enough.
  ch = challenge();
  Bytes cut = Answer(ch, pw);
  GKI_freebuf(ch);
  // Offsets 0 to 2 are the header id and length, so the first item's tag is at 3 and its length at
  // 4.
  ASSERT_EQ(cut[3], 0);   // digest tag
  ASSERT_EQ(cut[4], 16);  // its length
  cut[4] = 15;  // the 16th byte stays behind the item, where only the length keeps it out
  EXPECT_FALSE(check(cut));
  // Without a password nothing matches.
  ch = challenge();
  const Bytes empty_pw = Answer(ch, "");
  GKI_freebuf(ch);
  BT_HDR* c = RxPkt(Packet("80 10 00 01 00", ToHex(empty_pw)), OBX_CONNECT_REQ_EVT);
  // The answer is a correct digest for an empty password, so it would match if a missing password
  // were treated as an empty one.
  EXPECT_FALSE(obx_sr_check_digest(scb_, c, nullptr, 0));
  GKI_freebuf(c);
}

TEST_F(ObxAuth, ThirdWrongDigestInARowClosesTheSession) {
  WithAuth(0, "");
  // Static, because p_close_fn is a plain function pointer and its lambda can't capture; it is
  // cleared since it outlives a single run of the test.
  static std::vector<uint16_t> closed;
  closed.clear();
  scb_->ll_cb.id = 7;
  scb_->ll_cb.p_close_fn = [](uint16_t ch) { closed.push_back(ch); };
  const uint8_t* pw = reinterpret_cast<const uint8_t*>("1234");
  BT_HDR* rsp = nullptr;
  // A CONNECT without an answer is challenged, however often.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(obx_sr_auth_connect(cb_, scb_, RxPkt(Packet("80 10 00 01 00", ""), 1), pw, 4, &rsp),
              OBX_AUTH_CHALLENGE);
    ASSERT_NE(rsp, nullptr);
    // The last challenge is kept, as the first call of answer below needs it.
    if (i < 4) GKI_freebuf(rsp);
  }
  // Answers the challenge held in rsp and leaves the next one there, so calls can be chained. rsp
  // is cleared first, which shows whether the engine produced a new response.
  auto answer = [&](const char* with) {
    Bytes a = Answer(rsp, with);
    GKI_freebuf(rsp);
    rsp = nullptr;
    BT_HDR* c = RxPkt(Packet("80 10 00 01 00", ToHex(a)), OBX_CONNECT_REQ_EVT);
    const uint8_t r = obx_sr_auth_connect(cb_, scb_, c, pw, 4, &rsp);
    // On success the request remains the caller's to free; in the other outcomes the test leaves
    // it to the engine.
    if (r == OBX_AUTH_OK) GKI_freebuf(c);
    return r;
  };
  EXPECT_EQ(answer("1235"), OBX_AUTH_CHALLENGE);
  EXPECT_EQ(answer("1235"), OBX_AUTH_CHALLENGE);
  EXPECT_EQ(answer("1234"), OBX_AUTH_OK) << "a right one in time";
  // Now three wrong in a row.
  EXPECT_EQ(obx_sr_auth_connect(cb_, scb_, RxPkt(Packet("80 10 00 01 00", ""), 1), pw, 4, &rsp), OBX_AUTH_CHALLENGE);
  // Also shows that the success reset the count: had the two earlier failures still stood, this
  // would be the third and close the session.
  EXPECT_EQ(answer("x"), OBX_AUTH_CHALLENGE);
  EXPECT_EQ(answer("y"), OBX_AUTH_CHALLENGE);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(answer("z"), OBX_AUTH_CLOSE);
  EXPECT_EQ(rsp, nullptr);
  // The channel id 7 set above appears exactly once, so the channel was closed a single time.
  EXPECT_EQ(closed, (std::vector<uint16_t>{7}));
}

TEST_F(ObxAuth, ClientAnswersAChallenge) {
  const std::string nonce = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
  struct Case {
    const char* name;
    std::string challenge;
    const char* userid;
    // 0 means answered, 1 that the challenge demands a user id and none was given, 2 that there is
    // no challenge with a 16-byte nonce.
    uint8_t result;
    bool with_user;
  };
  const std::vector<Case> cases = {
      {"nonce only", "4d 00 15 00 10 " + nonce, nullptr, 0, false},
      {"user id required and given", "4d 00 18 00 10 " + nonce + " 01 01 01", "me", 0, true},
      {"user id required, missing", "4d 00 18 00 10 " + nonce + " 01 01 01", nullptr, 1, false},
      {"no nonce", "4d 00 06 01 01 00", "me", 2, false},
      {"nonce of 15 bytes", "4d 00 14 00 0f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e", "me", 2, false},
      {"no challenge", "", "me", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BT_HDR* chlg = RxPkt(Packet("c1 10 00 01 00", c.challenge), OBX_CONNECT_RSP_EVT);
    BT_HDR* a = OBX_HdrInit(0, 255);
    const uint8_t ul = c.userid != nullptr ? static_cast<uint8_t>(strlen(c.userid)) : 0;
    EXPECT_EQ(obx_add_auth_rsp(a, chlg, reinterpret_cast<const uint8_t*>("pw"), 2,
                               reinterpret_cast<const uint8_t*>(c.userid), ul),
              c.result);
    if (c.result == 0) {
      uint8_t digest[16];
      const Bytes n = Hex(nonce);
      OBX_MD5(digest, n.data(), reinterpret_cast<const uint8_t*>("pw"), 2);
      // The header is 3 bytes plus 18 for the digest item, 21 = 0x15. The user item 01 02 6d 65
      // adds 4, making 25 = 0x19.
      std::string want = "4e 00 " + std::string(c.with_user ? "19" : "15") + " 00 10 " + HexOf(digest, 16);
      if (c.with_user) want += " 01 02 6d 65";
      EXPECT_EQ(ToHex(Data(a)), want);
    } else {
      // A refused challenge must leave no partial header in the buffer.
      EXPECT_EQ(a->len, 0);
    }
    GKI_freebuf(a);
    GKI_freebuf(chlg);
  }
}

TEST_F(ObxAuth, ClientChallengeExpectsTheDigestOfItsOwnNonce) {
  BT_HDR* a = OBX_HdrInit(0, 255);
  uint8_t nonce[16], expect[16];
  // Fills in both the nonce sent and the digest the peer should return, so the caller can later
  // compare without computing it again.
  ASSERT_TRUE(obx_add_challenge(a, nonce, reinterpret_cast<const uint8_t*>("pw"), 2, expect));
  EXPECT_EQ(ToHex(Data(a)), "4d 00 15 00 10 " + HexOf(nonce, 16));
  uint8_t want[16];
  OBX_MD5(want, nonce, reinterpret_cast<const uint8_t*>("pw"), 2);
  EXPECT_EQ(HexOf(expect, 16), HexOf(want, 16));
  uint8_t nonce2[16];
  ASSERT_TRUE(obx_add_challenge(a, nonce2, reinterpret_cast<const uint8_t*>("pw"), 2, expect));
  EXPECT_NE(HexOf(nonce, 16), HexOf(nonce2, 16));
  // 10 is less than the 21 bytes a challenge with only a nonce takes, and the call must refuse.
  a->layer_specific = 10;
  EXPECT_FALSE(obx_add_challenge(a, nonce2, nullptr, 0, expect));
  GKI_freebuf(a);
}

TEST_F(ObxAuth, AuthParamsAndCopyWithoutAuthenticationHeaders) {
  // The digest item here is a single byte, aa: OBX_ReadAuthParams is expected to report the user
  // id and options without judging the digest.
  const Bytes b = Packet("80 10 00 01 00",
                         "cb 00 00 00 01 "
                         "4e 00 0b 00 01 aa 01 03 75 73 72 "
                         "4d 00 06 01 01 03 "
                         "97 01");
  BT_HDR* p = RxPkt(b, OBX_CONNECT_REQ_EVT);
  uint8_t* user = nullptr;
  uint8_t ul = 0, opt = 0;
  BOOLEAN chal = FALSE;
  EXPECT_TRUE(OBX_ReadAuthParams(p, &user, &ul, &chal, &opt));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(user), ul), "usr");
  EXPECT_TRUE(chal);
  EXPECT_EQ(opt, 3);
  BT_HDR* d = OBX_HdrInit(0, 255);
  // The list of header ids to drop ends with 0.
  const uint8_t ids[] = {OBX_HI_CHALLENGE, OBX_HI_AUTH_RSP, 0};
  EXPECT_EQ(obx_copy_and_rm_auth_hdrs(p, d, ids), 0);
  // The length is worked out anew: 7 bytes of start, 5 for the cb header and 2 for 97 01 make 14 =
  // 0x0e.
  EXPECT_EQ(ToHex(Data(d)), "80 00 0e 10 00 01 00 cb 00 00 00 01 97 01");
  EXPECT_EQ(d->event, OBX_CONNECT_REQ_EVT);
  GKI_freebuf(d);
  // A new destination is needed, since the first one already holds a packet; with layer_specific
  // at 10 the 14-byte copy is refused with 2.
  d = OBX_HdrInit(0, 255);
  d->layer_specific = 10;
  EXPECT_EQ(obx_copy_and_rm_auth_hdrs(p, d, ids), 2);
  GKI_freebuf(d);
  GKI_freebuf(p);
  p = RxPkt(Packet("80 10 00 01 00", "97 01"), OBX_CONNECT_REQ_EVT);
  // With neither authentication header present, both readers report failure.
  EXPECT_FALSE(OBX_ReadAuthParams(p, &user, &ul, &chal, &opt));
  EXPECT_FALSE(OBX_ReadChallenge(p, &opt, &user, &ul, &opt));
  GKI_freebuf(p);
}

}  // namespace
}  // namespace obxtest
