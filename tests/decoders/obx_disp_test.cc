// OBEX decoder: packets in, lines out; the connection map across packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"

namespace {

using upper_test::has_line;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The OBEX lines checked in these tests use a label width of 20. Fixing it here lets a test give
// just the label and the value.
std::string f20(const std::string& label, const std::string& v) { return upper_test::field(label, v, 20); }

// code, 2-byte length, fixed fields, headers.
Bytes packet(uint8_t code, const Bytes& fixed, const Bytes& headers) {
  // The length counts the whole packet, including the code and the length field itself. A 0x83
  // packet with one 5-byte header gives 3 + 0 + 5 = 8, which the decoder shows as "8 (0x0008)".
  size_t n = 3 + fixed.size() + headers.size();
  Bytes b = {code, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.insert(b.end(), fixed.begin(), fixed.end());
  b.insert(b.end(), headers.begin(), headers.end());
  return b;
}
// Builds a header that carries its own length. That length, high byte first, covers the id and the
// two length bytes too, so a 2-byte value is sent as 5 while the decoder is expected to print
// "length 2".
Bytes seq_header(uint8_t id, const Bytes& value) {
  size_t n = 3 + value.size();
  Bytes b = {id, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
// An id with its top two bits set, such as 0xCB, is followed by a plain four-byte value, high byte
// first. It has no length field, so seq_header cannot build it.
Bytes conn_id(uint32_t v) {
  return {0xCB, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
using upper_test::cat;

// The 16-byte service ids that connect_rsp sends in WHO. The tests see which one was learned from
// the names given to application parameter tags later on.
const Bytes kPbap = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8, 0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
const Bytes kRemoteDisplay = {0x94, 0xC7, 0xCD, 0x20, 0x46, 0x08, 0x11, 0xD5,
                              0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E};
const Bytes kFtp = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2, 0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

// Rebuilds the dump row the decoder should print for up to ten bytes. idx is the offset of the
// row's first byte, not a row number. The result is 53 + 2 + 10 = 65 characters long, which
// BodyShowsTenRows uses to recognise rows.
std::string row(int idx, const Bytes& b) {
  std::string hex, chars;
  char t[8];
  std::snprintf(t, sizeof t, "%02d: ", idx);
  hex = t;
  for (size_t i = 0; i < 10; ++i) {
    if (i < b.size()) {
      std::snprintf(t, sizeof t, "%02X ", b[i]);
      hex += t;
      chars += (b[i] >= 32 && b[i] <= 126) ? static_cast<char>(b[i]) : '.';
    } else {
      // A missing byte still takes the three columns of a hex cell, so a short row keeps its hex
      // column aligned with a full one.
      hex += "   ";
    }
  }
  chars.resize(10, ' ');
  char out[200];
  std::snprintf(out, sizeof out, "%53s  %10s", hex.c_str(), chars.c_str());
  return out;
}

// The connection map is cleared before each test but lives on between run calls inside one. The
// map tests depend on this: connect_rsp teaches the decoder a connection id, then
// get_with_app_params shows what it remembered.
class ObxDisp : public ::testing::Test {
 protected:
  void SetUp() override { obx_disp_reset_map(); }
  Lines run(const Bytes& b, uint8_t type) {
    upper_test::Buf buf(b);
    // The top bit of type gives the direction: 5 is printed as "OBX SEND", while 0x80 | 12 is
    // printed as "OBX RECV".
    RPC_DispObxMsg(buf.hdr(), type);
    return log_.take();
  }
  // A received connect response with CONNECTION ID and WHO.
  Lines connect_rsp(uint32_t id, const Bytes& who, uint8_t type = 9) {
    // The four fixed bytes of a connect response come before the headers: version 0x10, flags 0
    // and a maximum packet length of 0x1000. Without them the decoder would take the connection id
    // for fixed fields.
    return run(packet(0xA0, {0x10, 0x00, 0x10, 0x00}, cat({conn_id(id), seq_header(0x4A, who)})), 0x80 | type);
  }
  Lines get_with_app_params(uint32_t id, uint8_t tag) {
    // One parameter with a 2-byte value of 10. The request bytes do not name the service, so a
    // name after the tag must come from what was learned for id.
    return run(packet(0x83, {}, cat({conn_id(id), seq_header(0x4C, {tag, 0x02, 0x00, 0x0A})})), 5);
  }
  upper_test::Log log_;
};

TEST_F(ObxDisp, FinalGetWithEmptyName) {
  Lines want = {"DispObxMsg with type 5(get_req)",
                "OBX SEND Final OBX_GET Request (0x83)",
                f20("Packet length", "8 (0x0008)"),
                upper_test::field("--- Headers", "", 20).substr(0, 20) + " ---",
                f20("NAME", "length 2"),
                row(0, {0x00, 0x00})};
  // The whole list is compared, so an extra, missing or reordered line fails. The name holds just
  // its two-byte terminator and is still dumped as a row.
  EXPECT_EQ(run(packet(0x83, {}, seq_header(0x01, {0x00, 0x00})), 5), want);
}

TEST_F(ObxDisp, ResponseCodesAndBadCodes) {
  Lines l = run(packet(0xB3, {}, {}), 0x80 | 12);
  EXPECT_EQ(l[1], "OBX RECV Response code OBX_RSP_SEE_OTHER  (0xb3)");
  // The packet does carry a NAME header, yet the last line wanted is "No Headers": after a code
  // the decoder cannot name, the headers are not to be decoded.
  Lines bad = run(packet(0x1F, {}, seq_header(0x01, {0, 0})), 0x80 | 12);
  EXPECT_EQ(bad[1], "OBX RECV Bad or corrupt (0x1f)");
  char no_headers[64];
  std::snprintf(no_headers, sizeof no_headers, "%20s ---", "--- No Headers");
  EXPECT_EQ(bad.back(), no_headers);
}

TEST_F(ObxDisp, WrongEncodingEndsHeaders) {
  // The top two bits of a header id are its encoding. NAME is 0x01 with encoding 0, so 0x41 is the
  // same header marked as encoding 1, a byte sequence.
  Lines l = run(packet(0x02, {}, cat({seq_header(0x41, {1, 2}), seq_header(0x48, {3})})), 4);
  EXPECT_EQ(l.back(), "NAME Header is in wrong encoding 1. Should be of type UNI Code");
  // The BODY header after the bad one is well formed. Its absence shows that decoding stops at the
  // wrong encoding instead of stepping over it.
  EXPECT_FALSE(has_line(l, f20("BODY", "length 1")));
}

TEST_F(ObxDisp, SetPathFlags) {
  // The flags byte 0x02 has bit 0 (backup) clear and bit 1 (don't create) set, so the two flags
  // must come out with opposite values.
  Lines l = run(packet(0x85, {0x02, 0x00}, {}), 6);
  EXPECT_TRUE(has_line(l, f20("Backup", "FALSE")));
  EXPECT_TRUE(has_line(l, f20("Don't create", "TRUE")));
}

TEST_F(ObxDisp, BodyShowsTenRows) {
  Bytes body(250);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>('A' + i % 26);
  Lines l = run(packet(0x02, {}, seq_header(0x48, body)), 4);
  EXPECT_TRUE(has_line(l, f20("BODY", "length 250")));
  size_t rows = 0;
  // Other lines contain ": " as well, so the row length of 65 is needed to tell dump rows apart.
  // The comparison adds 1 for a match.
  for (const auto& s : l) rows += s.find(": ") != std::string::npos && s.size() == 65;
  EXPECT_EQ(rows, 10u);
  // 250 bytes would need 25 rows. The dump ends after ten, so the last one starts at offset 90 and
  // covers bytes 90 to 99.
  EXPECT_EQ(l.back(), row(90, Bytes(body.begin() + 90, body.begin() + 100)));
}

TEST_F(ObxDisp, PhonebookConnectionNamesAppParams) {
  connect_rsp(1, kPbap);
  Lines l = get_with_app_params(1, 4);
  EXPECT_TRUE(has_line(l, "            (1): Tag :   4 (0x04) (MaxListCount)"));
}

TEST_F(ObxDisp, WhoOutsideConnectResponseLearnsNothing) {
  // The same id and WHO as in the phonebook test, but sent as type 12 instead of 9. The tag must
  // then stay a bare number, because the map is filled from connect responses.
  connect_rsp(1, kPbap, 12);
  Lines l = get_with_app_params(1, 4);
  EXPECT_TRUE(has_line(l, "            (1): Tag :   4 (0x04)"));
}

TEST_F(ObxDisp, ImagingTargetsComparedInOrder) {
  Lines l = connect_rsp(2, kRemoteDisplay);
  for (int i = 0; i <= 5; ++i) EXPECT_TRUE(has_line(l, "bip" + std::to_string(i))) << i;
  EXPECT_FALSE(has_line(l, "bip6"));
  Lines g = get_with_app_params(2, 8);
  EXPECT_TRUE(has_line(g, "            (1): Tag :   8 (0x08) (RemoteDisplay)"));
}

// A connection id used again for another service takes the new service.
TEST_F(ObxDisp, ReusedConnectionIdReplacesEntry) {
  connect_rsp(7, kPbap);
  connect_rsp(7, kRemoteDisplay);
  Lines g = get_with_app_params(7, 8);
  EXPECT_TRUE(has_line(g, "            (1): Tag :   8 (0x08) (RemoteDisplay)"));
  // An unknown target clears nothing that was learned for another id.
  connect_rsp(8, kFtp);
  EXPECT_TRUE(has_line(get_with_app_params(7, 8), "            (1): Tag :   8 (0x08) (RemoteDisplay)"));
}

// Nonces and digests are shown by length only.
TEST_F(ObxDisp, AuthSecretsShownByLengthOnly) {
  // Sixteen equal bytes make a leak easy to find: a dump of the nonce would hold "5A 5A" wherever
  // its rows break.
  Bytes nonce(16, 0x5A);
  Bytes chal = {0x00, 0x10};
  chal.insert(chal.end(), nonce.begin(), nonce.end());
  chal.insert(chal.end(), {0x01, 0x01, 0x01});
  Lines l = run(packet(0xC1, {}, seq_header(0x4D, chal)), 0x80 | 12);
  EXPECT_TRUE(has_line(l, "            (1): Tag :   0 (0x00) (Nonce)"));
  EXPECT_TRUE(has_line(l, f20("len", " 16 (0x10)")));
  EXPECT_TRUE(has_line(l, "            (2): Tag :   1 (0x01) (Options)"));
  // The options byte is still dumped, so it is the nonce's value that is held back and not the
  // values of the whole header.
  EXPECT_TRUE(has_line(l, row(0, {0x01})));
  for (const auto& s : l) EXPECT_EQ(s.find("5A 5A"), std::string::npos) << s;

  // Digest and nonce get different fill bytes, so a failure tells which of the two was printed.
  Bytes rsp = {0x00, 0x10};
  rsp.insert(rsp.end(), 16, 0x6B);
  rsp.insert(rsp.end(), {0x02, 0x10});
  rsp.insert(rsp.end(), 16, 0x7C);
  Lines r = run(packet(0x82, {}, seq_header(0x4E, rsp)), 4);
  EXPECT_TRUE(has_line(r, "            (1): Tag :   0 (0x00) (Digest)"));
  EXPECT_TRUE(has_line(r, "            (2): Tag :   2 (0x02) (Nonce)"));
  for (const auto& s : r) {
    EXPECT_EQ(s.find("6B 6B"), std::string::npos) << s;
    EXPECT_EQ(s.find("7C 7C"), std::string::npos) << s;
  }
}

TEST_F(ObxDisp, SessionOpcodeAndUserHeaders) {
  // The session parameter is tag 5, length 1, value 0, and the value 0 is named CreateSession.
  // 0xB0 has the top bits 10, which means a single value byte without a length, so it is appended
  // by hand.
  Lines l = run(packet(0x87, {}, cat({seq_header(0x52, {0x05, 0x01, 0x00}), Bytes{0xB0, 0x07}})), 2);
  EXPECT_TRUE(has_line(l, f20("00", "00 (CreateSession)")));
  EXPECT_TRUE(has_line(l, "            USER (1) : UINT8"));
  EXPECT_TRUE(has_line(l, f20("id: 0xB0", "7 (0x07)")));
}

TEST_F(ObxDisp, ShortPacketsStayInBounds) {
  Bytes whole = packet(0xA0, {0x10, 0x00, 0x10, 0x00},
                       cat({conn_id(3), seq_header(0x4A, kPbap), seq_header(0x4C, {1, 2, 3, 4}),
                            seq_header(0x52, {5, 1, 0}), Bytes{0xD6, 1, 2, 3, 4}}));
  // Cuts from the empty packet up to the whole one leave lengths that point past the end of the
  // buffer. No output is compared; the decoder just has to get through. Type 0x89 is a received
  // connect response, so the learning of WHO is cut short too.
  for (size_t cut = 0; cut <= whole.size(); ++cut) run(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), 0x89);
}

}  // namespace
