// The AMP keys: SHA-256/SHA-224 and HMAC against the published HMAC vectors
// and against the openssl command line on inputs around every block edge,
// then the key hierarchy through the device records: the generic key from
// the BR/EDR link key, the dedicated key of the controller type, storing it
// once the link is up and refreshing the generic key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "amp/amp_int.h"
#include "amp/amp_sha.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "tests/devmgr/btm_test_env.h"
#include "tests/support/hci_test_util.h"

namespace btmtest {
namespace {

using hvp::test::Bytes;
using hvp::test::Hex;

std::string Plain(const Bytes& b) {
  std::string s;
  char t[3];
  for (uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 3));
  return b;
}
Bytes Rev(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

std::string Hmac(SHAversion which, const Bytes& key, const Bytes& msg) {
  uint8_t d[USHAMaxHashSize] = {};
  EXPECT_EQ(hmac(which, msg.data(), static_cast<int>(msg.size()), key.data(), static_cast<int>(key.size()), d), 0);
  return Plain(Bytes(d, d + USHAHashSize(which)));
}

// The openssl CLI as the reference: the message goes through a file.
std::string Openssl(const char* digest, const Bytes* key, const Bytes& msg) {
  char path[] = "/tmp/amp-keys-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (!msg.empty()) {
    EXPECT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  }
  close(fd);
  std::string cmd = std::string("openssl dgst -") + digest;
  if (key != nullptr) cmd += " -mac HMAC -macopt hexkey:" + Plain(*key);
  cmd += std::string(" ") + path + " 2>/dev/null";
  std::string out = hvp::test::run_cmd(cmd);
  unlink(path);
  const size_t eq = out.rfind("= ");
  if (eq == std::string::npos) return "openssl failed: " + out;
  out = out.substr(eq + 2);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(AmpHashTest, PublishedHmacVectors) {
  struct Case {
    Bytes key, msg;
    const char* sha256;
    const char* sha224;  // nullptr: checked against openssl only
  };
  Bytes k4;
  for (int i = 1; i <= 25; ++i) k4.push_back(static_cast<uint8_t>(i));
  const Case cases[] = {
      {Fill(20, 0x0b), Str("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {Str("Jefe"), Str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {Fill(20, 0xaa), Fill(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", nullptr},
      {k4, Fill(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", nullptr},
      {Fill(131, 0xaa), Str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", nullptr},
      {Fill(131, 0xaa),
       Str("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
           "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Plain(c.key).substr(0, 16));
    EXPECT_EQ(Hmac(SHA256, c.key, c.msg), c.sha256);
    if (c.sha224 != nullptr) {
      EXPECT_EQ(Hmac(SHA224, c.key, c.msg), c.sha224);
    }
    EXPECT_EQ(Hmac(SHA224, c.key, c.msg), Openssl("sha224", &c.key, c.msg));
  }
  // The truncated case: the first 128 bits.
  EXPECT_EQ(Hmac(SHA256, Fill(20, 0x0c), Str("Test With Truncation")).substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");

  uint8_t d[USHAMaxHashSize];
  for (int sel : {0, 3, 4, 7}) {
    SCOPED_TRACE(sel);
    EXPECT_EQ(hmac(static_cast<SHAversion>(sel), d, 0, d, 4, d), shaBadParam);
    USHAContext u;
    EXPECT_EQ(USHAReset(&u, static_cast<SHAversion>(sel)), shaBadParam);
  }
  EXPECT_EQ(hmac(SHA256, nullptr, 4, d, 4, d), shaNull);
  EXPECT_EQ(USHAHashSize(SHA256), 32);
  EXPECT_EQ(USHAHashSizeBits(SHA256), 256);
  EXPECT_EQ(USHABlockSize(SHA256), 64);
}

// Lengths at and around the 55/56/64-byte padding edges, keys shorter than,
// equal to and longer than a block.
TEST(AmpHashTest, MatchesOpensslAroundBlockEdges) {
  const size_t msg_lens[] = {0, 1, 4, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000};
  const size_t key_lens[] = {1, 16, 32, 64, 65, 131};
  for (size_t m : msg_lens) {
    const Bytes msg = Pattern(m, static_cast<uint8_t>(m));
    SCOPED_TRACE(m);
    SHA256Context c;
    uint8_t d[SHA256HashSize];
    ASSERT_EQ(SHA256Reset(&c), 0);
    // In two pieces, so a block is filled across calls.
    ASSERT_EQ(SHA256Input(&c, msg.data(), static_cast<unsigned>(m / 3)), 0);
    ASSERT_EQ(SHA256Input(&c, msg.data() + m / 3, static_cast<unsigned>(m - m / 3)), 0);
    ASSERT_EQ(SHA256Result(&c, d), 0);
    EXPECT_EQ(Plain(Bytes(d, d + 32)), Openssl("sha256", nullptr, msg));
    const uint8_t one = 0x61;
    EXPECT_EQ(SHA256Input(&c, &one, 1), shaStateError);  // no input after the result
    uint8_t d224[SHA224HashSize];
    SHA224Context c224;
    ASSERT_EQ(SHA224Reset(&c224), 0);
    ASSERT_EQ(SHA224Input(&c224, msg.data(), static_cast<unsigned>(m)), 0);
    ASSERT_EQ(SHA224Result(&c224, d224), 0);
    EXPECT_EQ(Plain(Bytes(d224, d224 + 28)), Openssl("sha224", nullptr, msg));
    for (size_t k : key_lens) {
      const Bytes key = Pattern(k, static_cast<uint8_t>(0x40 + k));
      SCOPED_TRACE(k);
      EXPECT_EQ(Hmac(SHA256, key, msg), Openssl("sha256", &key, msg));
    }
  }
}

struct Addr {
  BD_ADDR a;
};
Addr A(int n) { return Addr{{0x00, 0x1B, 0xDC, 0x10, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}}; }
const uint32_t kTrusted[3] = {0x1, 0x2, 0x3};
const LINK_KEY kLinkKey = {0xc1, 0x22, 0x03, 0x94, 0x55, 0x06, 0x77, 0x88, 0x09, 0xaa, 0x1b, 0xcc, 0x0d, 0xee, 0x3f, 0x10};
constexpr uint8_t kSspKeyType = 5;  // authenticated combination key

std::vector<std::string> g_notified;
uint8_t LinkKeyCb(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t* key, uint8_t type) {
  g_notified.push_back(hvp::test::Fmt("type %02x %s", type, Plain(Bytes(key, key + 32)).c_str()));
  return 0;
}

// amp_sec_hmac's form, computed with openssl: stored-order key in, stored-order out.
Bytes RefAmpHmac(const char* id, const Bytes& stored_key) {
  const Bytes key = Rev(stored_key);
  return Rev(Hex(Openssl("sha256", &key, Str(id))));
}

class AmpKeysTest : public DevmgrTest {
 protected:
  void SetUp() override {
    DevmgrTest::SetUp();
    amp_cb = tAMP_CB{};
    g_notified.clear();
    btm_cb.api.p_link_key_callback = LinkKeyCb;
  }
  void TearDown() override {
    amp_cb = tAMP_CB{};
    DevmgrTest::TearDown();
  }
  static Bytes Stored(const Addr& a, uint8_t type) {
    uint8_t out[32];
    uint8_t kt = 0;
    if (btm_sec_get_amp_key(a.a, type, &kt, out) == nullptr) return {};
    return Bytes(out, out + 32);
  }
  // A physical link in the local controller to the host of `a`.
  static tAMP_PL* Link(const Addr& a) {
    amp_cb.rh[2].in_use = 1;
    std::memcpy(amp_cb.rh[2].bd_addr, a.a, BD_ADDR_LEN);
    amp_cb.lc.in_use = 1;
    amp_cb.lc.state = AMP_LC_IN_USE;
    amp_cb.lc.pl.in_use = 1;
    amp_cb.lc.pl.i_rh = 2;
    amp_cb.lc.pl.state = AMP_PL_OPERATING;
    return &amp_cb.lc.pl;
  }
};

TEST_F(AmpKeysTest, GenericKeyFromLinkKeyMatchesOpenssl) {
  const Bytes lk(kLinkKey, kLinkKey + 16);
  Bytes twice = lk;
  twice.insert(twice.end(), lk.begin(), lk.end());
  const Bytes want = RefAmpHmac("gamp", twice);
  ASSERT_EQ(want.size(), 32u);

  ASSERT_TRUE(BTM_SecAddDevice(A(1).a, nullptr, nullptr, nullptr, kTrusted, kLinkKey, kSspKeyType, 3));
  uint8_t out[32] = {};
  amp_sec_get_new_gamp(A(1).a, kLinkKey, out);
  EXPECT_EQ(Bytes(out, out + 32), want);
  EXPECT_EQ(Stored(A(1), BTM_AMP_KEY_TYPE_GAMP), want);
  // No physical link to that peer: nothing to tear down.
  EXPECT_FALSE(amp_disconn_rcs_on_rh_starts(A(1).a));

  amp_sec_get_new_gamp(A(1).a, nullptr, out);  // refused, nothing changes
  EXPECT_EQ(Stored(A(1), BTM_AMP_KEY_TYPE_GAMP), want);
  amp_sec_hmac("gamp", nullptr, out);
  EXPECT_EQ(Bytes(out, out + 32), want);
}

// The device manager's report of a new link key reaches the AMP manager.
TEST_F(AmpKeysTest, NewLinkKeyFromTheDeviceManagerMakesANewGenericKey) {
  amp_init();
  ASSERT_TRUE(BTM_SecAddDevice(A(2).a, nullptr, nullptr, nullptr, kTrusted, kLinkKey, kSspKeyType, 3));
  Bytes lk = Pattern(16, 0x77);
  Bytes twice = lk;
  twice.insert(twice.end(), lk.begin(), lk.end());
  btm_sec_new_gamp(A(2).a, lk.data());
  EXPECT_EQ(Stored(A(2), BTM_AMP_KEY_TYPE_GAMP), RefAmpHmac("gamp", twice));
  btm_sec_register_amp_gamp(nullptr);
}

TEST_F(AmpKeysTest, NewLinkKeyTearsDownOnlyThatPeersPhysicalLink) {
  Link(A(1));
  Addr other = A(1);
  other.a[0] ^= 0x01;  // differs in the last byte compared
  EXPECT_TRUE(amp_disconn_rcs_on_rh_starts(A(1).a));
  EXPECT_FALSE(amp_disconn_rcs_on_rh_starts(other.a));
  amp_cb.lc.state = 1;  // controller added, no link completed on it
  EXPECT_FALSE(amp_disconn_rcs_on_rh_starts(A(1).a));
}

// Two links in a row to one peer, for each controller type: the first derives
// the dedicated key and, once up, stores it and refreshes the generic key; the
// second uses the stored key and changes nothing.
TEST_F(AmpKeysTest, DedicatedKeyDerivedOnceThenStoredAndGenericKeyRefreshed) {
  struct Case {
    uint8_t ctrl_type;
    const char* id;
    uint8_t slot;
    uint8_t len;
  };
  const Case cases[] = {{AMP_CTRL_TYPE_80211, "802b", BTM_AMP_KEY_TYPE_DEDICATED_1, 32},
                        {2, "ecma", BTM_AMP_KEY_TYPE_DEDICATED_2, 16}};
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Addr peer = A(n++);
    ASSERT_TRUE(BTM_SecAddDevice(peer.a, nullptr, nullptr, nullptr, kTrusted, kLinkKey, kSspKeyType, 3));
    g_notified.clear();
    const Bytes lk(kLinkKey, kLinkKey + 16);
    Bytes twice = lk;
    twice.insert(twice.end(), lk.begin(), lk.end());
    const Bytes gamp = RefAmpHmac("gamp", twice);
    const Bytes dedicated = RefAmpHmac(c.id, gamp);

    tAMP_PL* pl = Link(peer);
    ASSERT_TRUE(amp_pl_get_amp_key(pl, peer.a, c.ctrl_type));
    EXPECT_EQ(pl->amp_key_len, c.len);
    EXPECT_EQ(pl->amp_key_type, kSspKeyType);
    EXPECT_TRUE(pl->amp_key_new);
    EXPECT_EQ(Bytes(pl->amp_key, pl->amp_key + 32), dedicated);
    EXPECT_EQ(Stored(peer, BTM_AMP_KEY_TYPE_GAMP), gamp);  // derived on the way
    EXPECT_TRUE(Stored(peer, c.slot).empty());             // not before the link is up
    if (c.len == 16) {
      // The 16 bytes sent are stored bytes 16..31: the HMAC output's first half.
      const Bytes key(gamp.rbegin(), gamp.rend());
      const Bytes out = Hex(Openssl("sha256", &key, Str("ecma")));
      EXPECT_EQ(Bytes(pl->amp_key + 16, pl->amp_key + 32), Rev(Bytes(out.begin(), out.begin() + 16)));
    }

    amp_pl_save_amp_key(pl);
    EXPECT_EQ(Stored(peer, c.slot), dedicated);
    const Bytes refreshed = RefAmpHmac("gamp", gamp);
    EXPECT_EQ(Stored(peer, BTM_AMP_KEY_TYPE_GAMP), refreshed);
    EXPECT_EQ(g_notified, std::vector<std::string>{hvp::test::Fmt(
                              "type %02x %s", c.len == 32 ? BTM_AMP_KEY_TYPE_80211 : BTM_AMP_KEY_TYPE_ECMA,
                              Plain(dedicated).c_str())});

    // The second link.
    std::memset(pl->amp_key, 0, sizeof pl->amp_key);
    ASSERT_TRUE(amp_pl_get_amp_key(pl, peer.a, c.ctrl_type));
    EXPECT_FALSE(pl->amp_key_new);
    EXPECT_EQ(Bytes(pl->amp_key, pl->amp_key + 32), dedicated);
    amp_pl_save_amp_key(pl);
    EXPECT_EQ(Stored(peer, BTM_AMP_KEY_TYPE_GAMP), refreshed);
    EXPECT_EQ(g_notified.size(), 1u);
  }
}

TEST_F(AmpKeysTest, NoLinkKeyNoAmpKey) {
  ASSERT_TRUE(BTM_SecAddDevice(A(5).a, nullptr, nullptr, nullptr, kTrusted, nullptr, 0, 3));
  tAMP_PL* pl = Link(A(5));
  EXPECT_FALSE(amp_pl_get_amp_key(pl, A(5).a, AMP_CTRL_TYPE_80211));
  EXPECT_FALSE(amp_pl_get_amp_key(pl, A(6).a, AMP_CTRL_TYPE_80211));  // no record at all
  EXPECT_TRUE(Stored(A(5), BTM_AMP_KEY_TYPE_GAMP).empty());
}

}  // namespace
}  // namespace btmtest
