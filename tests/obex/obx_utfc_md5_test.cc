// The character conversions of the Unicode headers and MD5: round trips
// through surrogate pairs, what becomes of text that is no text, and MD5
// against the RFC 1321 vectors and against openssl on random inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "obex/obx_md5.h"
#include "tests/obex/obx_test_env.h"
#include <unistd.h>

namespace obxtest {
namespace {

// cap counts 16-bit units including the terminator, and so does the returned count, so the result
// ends in 0 whenever something was written.
std::vector<uint16_t> To16(const char* utf8, uint16_t cap = 64) {
  // The filler makes a unit that was counted but never written visible as 0xEEEE. One unit is
  // allocated even for cap 0, so data() points at real storage.
  std::vector<uint16_t> u(cap ? cap : 1, 0xEEEE);
  const uint16_t n = utfc_8_to_16(u.data(), cap, reinterpret_cast<const uint8_t*>(utf8));
  u.resize(n);
  return u;
}

// size counts bytes including the terminator, but the returned count leaves it out, unlike the
// other direction. The 0x7f filler means s[n] is 0 only if the conversion wrote it.
std::string To8(const std::vector<uint16_t>& u, uint16_t size = 64) {
  std::string s(size ? size : 1, '\x7f');
  const uint16_t n = utfc_16_to_8(reinterpret_cast<uint8_t*>(s.data()), size, u.data(),
                                  static_cast<uint16_t>(u.size()));
  if (size != 0) {
    EXPECT_EQ(s[n], 0);
  }
  return s.substr(0, n);
}

struct RoundTrip {
  const char* name;
  const char* utf8;
  std::vector<uint16_t> utf16;  // with its terminator
};

TEST(ObxUtf, RoundTripsThroughUtf16) {
  // The pair case worked through: U+1F600 less 0x10000 is 0xF600. Its upper bits, 0x3D, added to
  // 0xD800 give 0xD83D, and its lower ten, 0x200, added to 0xDC00 give 0xDE00.
  const std::vector<RoundTrip> cases = {
      {"empty", "", {0}},
      {"ascii", "abc", {'a', 'b', 'c', 0}},
      {"two bytes", "\xc3\xa9", {0xE9, 0}},
      {"three bytes", "\xe2\x82\xac", {0x20AC, 0}},
      {"last of the plane", "\xef\xbf\xbf", {0xFFFF, 0}},
      {"four bytes: a pair", "\xf0\x9f\x98\x80", {0xD83D, 0xDE00, 0}},
      {"first beyond the plane", "\xf0\x90\x80\x80", {0xD800, 0xDC00, 0}},
      {"last code point kept", "\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF, 0}},
      {"mixed", "a\xf0\x9f\x98\x80" "b\xe2\x82\xac", {'a', 0xD83D, 0xDE00, 'b', 0x20AC, 0}},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(To16(c.utf8), c.utf16);
    EXPECT_EQ(To8(c.utf16), std::string(c.utf8));
  }
}

TEST(ObxUtf, Utf8ThatIsNoTextIsSkippedOrEndsTheConversion) {
  struct Case {
    const char* name;
    const char* utf8;
    std::vector<uint16_t> utf16;
  };
  // A bad sequence in the middle is dropped whole and conversion goes on, while one cut short by
  // the end of the string ends it. ed a0 80 encodes U+D800 and f4 90 80 80 U+110000. The literals
  // are split because a following b would be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"stray continuation byte", "a\x80" "b", {'a', 'b', 0}},
      {"cut sequence ends it", "a\xe2\x82", {'a', 0}},
      {"cut pair ends it", "ab\xf0\x9f\x98", {'a', 'b', 0}},
      {"encoded surrogate dropped", "a\xed\xa0\x80" "b", {'a', 'b', 0}},
      {"beyond Unicode dropped", "a\xf4\x90\x80\x80" "b", {'a', 'b', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(To16(c.utf8), c.utf16);
  }
  // The terminator always fits: text is cut before a character that would not.
  EXPECT_EQ(To16("abc", 2), (std::vector<uint16_t>{'a', 0}));
  // The letter, the pair and the terminator need four units. With three, the pair is left out
  // whole, never halved.
  EXPECT_EQ(To16("a\xf0\x9f\x98\x80", 3), (std::vector<uint16_t>{'a', 0}));
  EXPECT_EQ(To16("a\xf0\x9f\x98\x80", 4), (std::vector<uint16_t>{'a', 0xD83D, 0xDE00, 0}));
  uint16_t none = 0x1234;
  // With no room at all not even the terminator is written, and the count is 0.
  EXPECT_EQ(utfc_8_to_16(&none, 0, reinterpret_cast<const uint8_t*>("a")), 0);
  EXPECT_EQ(none, 0x1234);
}

TEST(ObxUtf, Utf16FromAPeerThatIsNoTextBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::vector<uint16_t> utf16;
    const char* utf8;
  };
  // Each unpaired half turns into one U+FFFD, ef bf bd, and the unit after it is judged afresh: in
  // the fourth case D83D still pairs with DE00 although D800 came before it.
  const std::vector<Case> cases = {
      {"high half then a letter", {0xD800, 'a'}, "\xef\xbf\xbd" "a"},
      {"high half last", {'a', 0xD83D}, "a\xef\xbf\xbd"},
      {"low half alone", {0xDC00, 'b'}, "\xef\xbf\xbd" "b"},
      {"two high halves then a pair", {0xD800, 0xD83D, 0xDE00}, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"stops at a zero unit", {'a', 0, 'b'}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(To8(c.utf16), std::string(c.utf8));
  }
  // Nothing is cut in the middle of a character.
  EXPECT_EQ(To8({0xE9, 0x20AC}, 4), "\xc3\xa9");
  // Two bytes, three bytes and the terminator make exactly 6. With a size of 4 the second
  // character had to go.
  EXPECT_EQ(To8({0xE9, 0x20AC}, 6), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(To8({'a'}, 1), "");
  uint8_t keep = 0x55;
  const uint16_t a = 'a';
  EXPECT_EQ(utfc_16_to_8(&keep, 0, &a, 1), 0);
  EXPECT_EQ(keep, 0x55);
}

TEST(ObxUtf, NarrowCopies) {
  uint16_t w[6];
  std::fill(std::begin(w), std::end(w), 0xEEEE);
  // The result is the number of characters copied plus one, even when no terminator fitted. "AB"
  // into one unit returns 2 though only w[0] was written, so a caller cannot take the result as
  // the count of units set.
  EXPECT_EQ(OBX_CharToWchar(w, "AB", 5), 3);
  EXPECT_EQ((std::vector<uint16_t>(w, w + 3)), (std::vector<uint16_t>{'A', 'B', 0}));
  EXPECT_EQ(OBX_CharToWchar(w, "", 5), 1);
  EXPECT_EQ(w[0], 0);
  std::fill(std::begin(w), std::end(w), 0xEEEE);
  EXPECT_EQ(OBX_CharToWchar(w, "AB", 1), 2);  // cut, no terminator room
  EXPECT_EQ(w[0], 'A');
  EXPECT_EQ(w[1], 0xEEEE);
  EXPECT_EQ(OBX_CharToWchar(w, "AB", 0), 1);
  EXPECT_EQ(w[0], 'A');
  EXPECT_EQ(OBX_CharToWchar(nullptr, "AB", 3), 0);
  EXPECT_EQ(OBX_CharToWchar(w, nullptr, 3), 0);

  char a[8] = "zzzzzzz";
  // 0x0101 does not fit in a byte. The whole result becomes empty; it is neither cut after "AB"
  // nor narrowed to 0x01.
  const uint16_t wide[] = {'A', 'B', 0x0101, 0};
  OBX_WcharToChar(a, wide, 8);
  EXPECT_STREQ(a, "");
  const uint16_t narrow[] = {'A', 0xFF, 0};
  OBX_WcharToChar(a, narrow, 8);
  EXPECT_STREQ(a, "A\xff");
  std::strcpy(a, "zz");
  OBX_WcharToChar(a, narrow, 0);
  EXPECT_STREQ(a, "zz");
}

// --- MD5 ---------------------------------------------------------------------------

std::string Md5Hex(const std::string& s) {
  tOBX_MD5_CTX ctx;
  obx_md5_init(&ctx);
  obx_md5_update(&ctx, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  uint8_t d[16];
  obx_md5_final(d, &ctx);
  char out[33];
  // Each step writes two digits and a terminator that the next one overwrites; the last lands in
  // out[32].
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

TEST(ObxMd5, Rfc1321TestSuite) {
  const std::vector<std::pair<std::string, std::string>> v = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, out] : v) EXPECT_EQ(Md5Hex(in), out) << in;
}

TEST(ObxMd5, AgreesWithOpensslOnRandomInputsFedInPieces) {
  char tmpl[] = "/tmp/obx-md5-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A fixed seed gives the same lengths, bytes and cuts on every run, so a failure can be
  // repeated.
  std::mt19937 rng(20261227);
  // Padding needs one byte plus 8 for the length, so 55 is the most that fits one 64-byte block
  // and 56 spills into a second. 119 and 120 are the same edge one block later.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 4097};
  for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 3000);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = dir + "/in.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(n));
    // The -r form prints the digest first, so the first 32 characters of the line are the hex.
    FILE* f = popen(("openssl dgst -md5 -r " + path).c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    pclose(f);
    const std::string want(line, 32);
    // The same bytes in uneven pieces.
    tOBX_MD5_CTX ctx;
    obx_md5_init(&ctx);
    size_t pos = 0;
    while (pos < n) {
      // Pieces of 1 to 97 bytes end inside a block, cross its edge or exceed a whole one, which
      // tests what the context carries between updates.
      const size_t take = std::min<size_t>(n - pos, 1 + rng() % 97);
      obx_md5_update(&ctx, reinterpret_cast<const uint8_t*>(data.data()) + pos, take);
      pos += take;
    }
    uint8_t d[16];
    obx_md5_final(d, &ctx);
    EXPECT_EQ(ToHex(d, 16), ToHex(Hex(want)));
    EXPECT_EQ(Md5Hex(data), want);
    unlink(path.c_str());
  }
  rmdir(dir.c_str());
}

TEST(ObxMd5, DigestIsMd5OfNonceColonPassword) {
  const std::string nonce = "0123456789abcdef";
  uint8_t d[16];
  OBX_MD5(d, reinterpret_cast<const uint8_t*>(nonce.data()), reinterpret_cast<const uint8_t*>("secret"), 6);
  EXPECT_EQ(ToHex(d, 16), ToHex(Hex(Md5Hex(nonce + ":secret"))));
  // An empty password may be a null pointer, and the colon is still hashed.
  OBX_MD5(d, reinterpret_cast<const uint8_t*>(nonce.data()), nullptr, 0);
  EXPECT_EQ(ToHex(d, 16), ToHex(Hex(Md5Hex(nonce + ":"))));
  // The number nonce of the uncalled verifier: 16 decimal digits.
  OBX_MD5(d, reinterpret_cast<const uint8_t*>("0000000000001234"), reinterpret_cast<const uint8_t*>("pw"), 2);
  // The number is hashed as its zero-padded text, so 1234 matches the digest made from the string
  // above, and 1235 must not.
  EXPECT_TRUE(OBX_VerifyResponse(1234, reinterpret_cast<const uint8_t*>("pw"), 2, d));
  EXPECT_FALSE(OBX_VerifyResponse(1235, reinterpret_cast<const uint8_t*>("pw"), 2, d));
  // Session id: both addresses and both nonces, in order.
  const uint8_t a1[6] = {1, 2, 3, 4, 5, 6}, a2[6] = {9, 8, 7, 6, 5, 4};
  // The nonces differ in length, 4 and 2, so a swapped length or order changes the digest. The
  // hashed input is 6 + 4 + 6 + 2 = 18 bytes with no separators.
  const uint8_t n1[4] = {0xA, 0xB, 0xC, 0xD}, n2[2] = {0xE, 0xF};
  obx_session_id(d, a1, n1, 4, a2, n2, 2);
  std::string joined(reinterpret_cast<const char*>(a1), 6);
  joined.append(reinterpret_cast<const char*>(n1), 4);
  joined.append(reinterpret_cast<const char*>(a2), 6);
  joined.append(reinterpret_cast<const char*>(n2), 2);
  EXPECT_EQ(ToHex(d, 16), ToHex(Hex(Md5Hex(joined))));
}

}  // namespace
}  // namespace obxtest
