// AVCTP, AV/C and AVRCP decoders: AVCTP packets in, lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"

namespace {

using upper_test::has_line;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// These two values go into `run` as the layer-specific argument: the same bytes are read as AV/C
// frames on the control channel and as browsing PDUs on the other.
constexpr uint16_t kControl = 1;
constexpr uint16_t kBrowse = 2;

// The defaults suit the common case, a received packet on the control channel. Browsing tests have
// to pass `kBrowse` themselves.
Lines run(const Bytes& b, uint16_t ls = kControl, uint8_t recv = 1) {
  return upper_test::decode(RPC_DispAvct, b, ls, recv);
}
// Dump rows are dropped so that a test can count lines from the end, as RejectedShowsErrorOnly
// does.
Lines text(const Lines& all) { return upper_test::without_dumps(all); }
using upper_test::cat;
// A SINGLE AVCTP packet for the AV/C remote-control profile.
Bytes single(const Bytes& payload, bool rsp = false) {
  // 0x30 is label 3 with packet type 0 (SINGLE), and bit 1 marks a response, giving 0x32. The
  // profile id 0x110E follows, high byte first.
  return cat({Bytes{static_cast<uint8_t>(0x30 | (rsp ? 2 : 0)), 0x11, 0x0E}, payload});
}
// 0x48 packs the subunit type into the top five bits and the id into the low three: 0x48 >> 3 is 9
// (PANEL), with id 0.
Bytes avc(uint8_t code, uint8_t opcode, const Bytes& operands) { return cat({Bytes{code, 0x48, opcode}, operands}); }
Bytes be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// A vendor-dependent AVRCP metadata PDU.
Bytes meta(uint8_t code, uint8_t pdu, const Bytes& params, uint8_t pkt = 0, int len = -1) {
  // A negative `len` means the true parameter size. A caller passes another value to make the PDU
  // length field disagree with the bytes that follow.
  size_t n = len < 0 ? params.size() : static_cast<size_t>(len);
  // Opcode 0x00 is vendor dependent. Its operands start with the three-byte company id 0x001958,
  // then come the PDU id, the packet type, a big-endian length and the parameters.
  return avc(code, 0x00, cat({Bytes{0x00, 0x19, 0x58, pdu, pkt}, be16(n), params}));
}
Bytes browse(uint8_t pdu, const Bytes& params, bool rsp) {
  // A browsing PDU has no AV/C header: PDU id and parameter length come straight after the profile
  // id, so `avc` is not used here.
  return cat({Bytes{static_cast<uint8_t>(0x30 | (rsp ? 2 : 0)), 0x11, 0x0E, pdu}, be16(params.size()), params});
}
Bytes utf16(const std::u16string& s) {
  Bytes b;
  // Each code unit is written high byte first, so U+00F6 becomes 00 F6.
  for (char16_t c : s) b.insert(b.end(), {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
  return b;
}

const std::string kPassHdr = "AVRCP RECV -             opcode : 0x7c (PASS THROUGH)";

TEST(AvctDisp, FragmentsAndShortPackets) {
  // 0x38 holds label 3 and packet type 2. A continuation carries no profile id, so this single
  // byte is already a complete header.
  EXPECT_EQ(run({0x38}), (Lines{"AVCTP RECV - COMMAND CONT label:3 type:2 c/r:0 rfa:0"}));
  // A START packet also needs a packet count and a two-byte profile id. After the count 0x02 just
  // one byte of the id is left, hence the length error.
  EXPECT_EQ(run({0x34, 0x02, 0x11}),
            (Lines{"AVCTP RECV - COMMAND START label:3 type:1 c/r:0 ipid:0", "AVCTP RECV - Bad length!"}));
  // The AVCTP header is whole but the AV/C frame ends before its opcode, so only the transport
  // lines are printed.
  EXPECT_EQ(run(single({0x00, 0x48})), (Lines{"AVCTP RECV - COMMAND SINGLE label:3 type:0 c/r:0 ipid:0",
                                              "                            pid : 0x110e"}));
}

TEST(AvctDisp, PlayPassThrough) {
  // The top bit of the first operand is the key state and the low seven bits are the operation:
  // 0x44 is PLAY, pressed. The second operand is the length of the operation data, here 0.
  EXPECT_EQ(run(single(avc(0x00, 0x7C, {0x44, 0x00}))),
            (Lines{"AVCTP RECV - COMMAND SINGLE label:3 type:0 c/r:0 ipid:0", "                            pid : 0x110e",
                   kPassHdr, "                          ctype : 0x00 (CONTROL)",
                   "                   subunit_type : 0x09 (PANEL)", "                     subunit_id : 0x00",
                   "                   operation_id : 0x44 (PLAY)", "                 keypress state : 0 (PRESS)",
                   "                         length : 0", "--"}));
}

TEST(AvctDisp, PassThroughLengthAndVendorUnique) {
  // 0xC4 is 0x80 | 0x44, a release of PLAY. The length byte promises two more bytes and none
  // follow, yet the key state is still printed.
  Lines l = run(single(avc(0x00, 0x7C, {0xC4, 0x02})));
  EXPECT_TRUE(has_line(l, "           Length mismatch!"));
  EXPECT_TRUE(has_line(l, "                 keypress state : 1 (RELEASE)"));
  // Operation 0x7E is vendor unique. Its five data bytes are a three-byte company id and the
  // two-byte value 0x0001, shown as Previous Group.
  Lines v = run(single(avc(0x00, 0x7C, {0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01})));
  EXPECT_TRUE(has_line(v, "                     Company ID : 0x001958"));
  EXPECT_TRUE(has_line(v, "            Navigation direction: [0x1] - Previous Group"));
}

TEST(AvctDisp, UnitInfo) {
  // The operands of the command are only filler, so they are expected as a raw dump and not as
  // decoded fields.
  Lines cmd = run(single(avc(0x01, 0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF})));
  EXPECT_TRUE(has_line(cmd, "AVRCP RECV -             opcode : 0x30 (UNIT INFO)"));
  EXPECT_TRUE(has_line(cmd, "                          ctype : 0x01 (STATUS)"));
  EXPECT_EQ(upper_test::count_prefix(cmd, "D|0000: ff ff ff ff ff  "), 1u);
  // In the response the second operand, 0x48, splits like a subunit byte into unit type 9 and unit
  // 0. The last three are the company id.
  Lines rsp = run(single(avc(0x0C, 0x30, {0x07, 0x48, 0x00, 0x19, 0x58}), true));
  EXPECT_TRUE(has_line(rsp, "                       response : 0x0c (IMPLEMENTED/STABLE)"));
  EXPECT_TRUE(has_line(rsp, "                      unit_type : 0x09 (PANEL)"));
  EXPECT_TRUE(has_line(rsp, "                           unit : 0"));
  EXPECT_TRUE(has_line(rsp, "                     company_id : 0x001958"));
  EXPECT_EQ(rsp.back(), "--");
}

TEST(AvctDisp, UnknownOpcodeDumpsFrame) {
  // For an opcode without a decoder no opcode line is printed. The frame is dumped under a title
  // instead, and the closing "--" still comes.
  Lines l = run(single(avc(0x00, 0xB0, {0x01})));
  EXPECT_FALSE(has_line(l, "AVRCP RECV -             opcode : 0xb0 ()"));
  EXPECT_TRUE(has_line(l, "D|AVRCP Command/Response Message Info:"));
  EXPECT_EQ(l.back(), "--");
}

TEST(AvrcDisp, CapabilitiesEvents) {
  // The parameters are the capability id, a count of 3 and three event ids. The count of rows
  // below checks that the list ends where the count says.
  Lines l = run(single(meta(0x0C, 0x10, {0x03, 0x03, 0x01, 0x02, 0x0D}), true));
  EXPECT_TRUE(has_line(l, "                  Capability ID : [0x03] EVENTS_SUPPORTED"));
  EXPECT_TRUE(has_line(l, "                           [0] : 0x01 - PLAY_STATUS_CHANGE"));
  EXPECT_TRUE(has_line(l, "                           [2] : 0x0d - VOLUME_CHANGE"));
  EXPECT_EQ(upper_test::count_prefix(l, "                           ["), 3u);
}

TEST(AvrcDisp, LengthNotesAndFragments) {
  // The header claims 10 parameter bytes but 8 are there. The mismatch is only noted on the length
  // line, and decoding goes on: 0x40 is volume 64.
  Lines mis = run(single(meta(0x00, 0x50, {0x40, 0, 0, 0, 0, 0, 0, 0}, 0, 10)));
  EXPECT_TRUE(has_line(mis, "                     PDU Len    : 10   !! LEN MISMATCH !!"));
  EXPECT_TRUE(has_line(mis, "                         Volume : 64"));
  Bytes start = single(meta(0x0C, 0x20, {0x01, 0, 0, 0, 1, 0, 0x6A, 0, 3, 'a', 'b', 'c'}, 1), true);
  // 0x36 keeps label 3 and the response bit but sets packet type 1.
  start[0] = 0x36;  // START packet
  // START has a packet count between the first byte and the profile id, which `single` doesn't
  // write, so it is inserted here.
  start.insert(start.begin() + 1, 0x02);
  Lines frag = run(start);
  EXPECT_TRUE(has_line(frag, "                     PDU Len    : 12   AVCT Fragmented "));
  // An attribute list that is only partly present is not decoded. The length line, with its 12
  // parameter bytes, is all that is shown of it.
  EXPECT_FALSE(has_line(frag, "                     Num Values : 1"));
}

TEST(AvrcDisp, RejectedShowsErrorOnly) {
  Lines l = run(single(meta(0x0A, 0x20, {0x01}), true));
  // In a rejected response the parameter is an error code, although PDU 0x20 otherwise carries an
  // attribute list. The last line is "--", so the error is the one before it.
  EXPECT_EQ(text(l)[text(l).size() - 2], "                     Error Code : [0x01] BAD_PARAM");
}

TEST(AvrcDisp, ElementTextsConvertedToUtf8) {
  // The parameters hold a count of 3, then for each element a four-byte attribute id, a two-byte
  // character set, a two-byte length and the text. The three elements use UTF-8 (0x006A), UTF-16
  // (0x03F7) and ASCII (0x0003).
  Bytes p = {0x03};
  p.insert(p.end(), {0, 0, 0, 1, 0x00, 0x6A, 0x00, 0x04, 'T', 0xC3, 0xA9, 'a'});
  Bytes w = utf16(u"Bj\u00f6rk");
  p.insert(p.end(), {0, 0, 0, 2, 0x03, 0xF7});
  // The length counts bytes, not characters: the five letters take 10 bytes in UTF-16.
  Bytes len = be16(w.size());
  p.insert(p.end(), len.begin(), len.end());
  p.insert(p.end(), w.begin(), w.end());
  // The 0x1B in the middle is a control character and is expected as a dot, so that text from a
  // peer cannot put escape sequences into the log.
  p.insert(p.end(), {0, 0, 0, 3, 0x00, 0x03, 0x00, 0x03, 'X', 0x1B, 'Y'});
  Lines l = run(single(meta(0x0C, 0x20, p), true));
  // The literal is split because a hex escape takes every hex digit after it: "\xa9a" would be
  // read as one escape.
  EXPECT_TRUE(has_line(l, "                 Text Value[ 0] : T\xc3\xa9" "a"));
  EXPECT_TRUE(has_line(l, "              Character Set[ 1] : UTF-16"));
  EXPECT_TRUE(has_line(l, "                 Text Value[ 1] : Bj\xc3\xb6rk"));
  EXPECT_TRUE(has_line(l, "                 Text Value[ 2] : X.Y"));
}

// 500 bytes of UTF-16 (250 characters, each three bytes in UTF-8) fit the
// bounded buffer whole; a longer text is cut at 500 source bytes.
TEST(AvrcDisp, LongUtf16Texts) {
  for (size_t bytes : {500u, 502u, 1000u}) {
    std::u16string s(bytes / 2, u'\u20ac');
    Bytes w = utf16(s);
    Bytes p = {0x01, 0, 0, 0, 1, 0x03, 0xF7};
    Bytes len = be16(w.size());
    p.insert(p.end(), len.begin(), len.end());
    p.insert(p.end(), w.begin(), w.end());
    Lines l = run(single(meta(0x0C, 0x20, p), true));
    // The expected text is the same for all three sizes: 250 characters, or 750 bytes of UTF-8.
    // For 502 and 1000 source bytes the rest is dropped, without half a character at the cut.
    std::string euro250;
    for (int i = 0; i < 250; ++i) euro250 += "\xe2\x82\xac";
    EXPECT_TRUE(has_line(l, "                 Text Value[ 0] : " + euro250)) << bytes;
  }
  // The browsing printer takes the same bound.
  std::u16string s(250, u'\u00e9');
  Bytes w = utf16(s);
  Bytes p = {0x03, 0xF7};
  Bytes len = be16(w.size());
  p.insert(p.end(), len.begin(), len.end());
  p.insert(p.end(), w.begin(), w.end());
  Lines b = run(browse(0x80, p, false), kBrowse);
  std::string e250;
  for (int i = 0; i < 250; ++i) e250 += "\xc3\xa9";
  char want[1024];
  // The label is right-aligned in 31 columns. With " : " and 500 bytes of text the line takes 534
  // bytes, which fits `want`.
  std::snprintf(want, sizeof want, "%31s : %s", "Search String", e250.c_str());
  EXPECT_TRUE(has_line(b, want));
}

TEST(AvrcDisp, VolumeNotificationAndSettings) {
  Lines l = run(single(meta(0x0F, 0x31, {0x0D, 0x40}), true));
  EXPECT_TRUE(has_line(l, "                       Event ID : 0x0d - VOLUME_CHANGE"));
  EXPECT_TRUE(has_line(l, "                         Volume : 64"));
  // Two attribute and value pairs follow the count: 7 with 1, and 2 with 3. Id 7 is unknown, and
  // the second pair must still be decoded after it.
  Lines s = run(single(meta(0x00, 0x14, {0x02, 0x07, 0x01, 0x02, 0x03})));
  EXPECT_TRUE(has_line(s, "                    Attr ID[ 0] : 0x07 - Unsupported Attribute ID!"));
  EXPECT_TRUE(has_line(s, "                 Attr Value[ 1] : 0x03 - Repeat Mode - All track repeat"));
}

TEST(AvrcDisp, BrowsingShortAndChangePath) {
  // The parameter length is 0, so the UID counter, direction and UID that this PDU needs are
  // absent.
  EXPECT_EQ(run({0x30, 0x11, 0x0E, 0x72, 0x00, 0x00}, kBrowse),
            (Lines{"AVCTP RECV - COMMAND SINGLE label:3 type:0 c/r:0 ipid:0", "                            pid : 0x110e",
                   "           !!! Bad length !!!"}));
  // A two-byte UID counter and the direction come before the eight-byte UID, which is printed as
  // two 32-bit halves.
  Lines l = run(browse(0x72, {0x00, 0x05, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, false), kBrowse);
  EXPECT_TRUE(has_line(l, "                      Direction : 1  Down"));
  EXPECT_TRUE(has_line(l, "                            UID : 01020304-05060708"));
}

// Builds a media player item: type 1, a length, then the body. `mask` must be 16 bytes, since
// nothing in the item gives its size. For the name "P" the body is 8 + 16 + 2 + 2 + 1 = 29 bytes.
Bytes player_item(uint8_t major, uint32_t sub, const Bytes& mask, const std::string& name) {
  Bytes body = {0x00, 0x01, major, static_cast<uint8_t>(sub >> 24), static_cast<uint8_t>(sub >> 16),
                static_cast<uint8_t>(sub >> 8), static_cast<uint8_t>(sub), 0x01};
  body.insert(body.end(), mask.begin(), mask.end());
  body.insert(body.end(), {0x00, 0x6A});
  Bytes n = be16(name.size());
  body.insert(body.end(), n.begin(), n.end());
  body.insert(body.end(), name.begin(), name.end());
  Bytes item = {0x01};
  // The item length covers the body alone, not the type byte or the length field itself.
  Bytes l = be16(body.size());
  item.insert(item.end(), l.begin(), l.end());
  item.insert(item.end(), body.begin(), body.end());
  return item;
}
Bytes folder_item(uint8_t k) {
  // The UID ends in `k` and the name is a single letter, "A" for 0 and "C" for 2, so a test can
  // tell the items apart.
  Bytes body = {0, 0, 0, 0, 0, 0, 0, k, 0x01, 0x01, 0x00, 0x6A, 0x00, 0x01, static_cast<uint8_t>('A' + k)};
  return cat({Bytes{0x02}, be16(body.size()), body});
}

TEST(AvrcDisp, FolderItems) {
  Bytes mask(16, 0x00);
  Bytes items = player_item(0x03, 0x2, mask, "P");
  // The five leading bytes are the status 0x04, the UID counter and the item count, both two bytes
  // wide.
  Lines l = run(browse(0x71, cat({Bytes{0x04, 0x00, 0x01, 0x00, 0x01}, items}), true), kBrowse);
  EXPECT_TRUE(has_line(l, "            Type Major/Sub [   0] : 3  AUDIO VIDEO / 2  PODCAST "));
  char want[128];
  std::snprintf(want, sizeof want, "%31s : %s", "Displayable Name", "P");
  EXPECT_TRUE(has_line(l, want));

  Lines f = run(browse(0x71, cat({Bytes{0x04, 0x00, 0x01, 0x00, 0x03}, folder_item(0), folder_item(1), folder_item(2)}),
                       true),
                kBrowse);
  EXPECT_EQ(upper_test::count_prefix(f, "               Folder Type ["), 3u);
  // Finding the name of the last folder shows that the decoder stepped over the earlier items by
  // their right lengths.
  std::snprintf(want, sizeof want, "%31s : %s", "Displayable Name", "C");
  EXPECT_TRUE(has_line(f, want));
}

TEST(AvrcDisp, PlayerFeatureNamesWrap) {
  // With all 128 feature bits set, every name the decoder knows is printed and the list has to
  // wrap.
  Bytes mask(16, 0xFF);
  Lines l = run(browse(0x71, cat({Bytes{0x04, 0x00, 0x01, 0x00, 0x01}, player_item(0x01, 0, mask, "P")}), true),
                kBrowse);
  size_t lines = 0;
  std::string all;
  for (const auto& s : l) {
    // Rows of feature names are recognised by a blank label: 22 spaces and ": ", 24 characters in
    // all. The text after that may be at most 100 characters long.
    if (s.rfind("                      : ", 0) == 0) {
      ++lines;
      // The rows are joined so that the searches below don't depend on where a row was broken.
      all += s.substr(24);
      EXPECT_LE(s.size() - 24, 100u) << s;
    }
  }
  EXPECT_GE(lines, 8u);
  EXPECT_NE(all.find("Select Up Down"), std::string::npos);
  EXPECT_NE(all.find("UIDPersistency "), std::string::npos);
}

TEST(AvctDisp, ShortPacketsStayInBounds) {
  std::vector<Bytes> samples = {
      single(meta(0x0C, 0x20, {0x01, 0, 0, 0, 1, 0x03, 0xF7, 0x00, 0x04, 0, 'a', 0, 'b'}), true),
      single(meta(0x0C, 0x15, {0x01, 0x01, 0x00, 0x6A, 0x02, 'o', 'k'}), true),
      single(meta(0x0F, 0x31, {0x08, 0x01, 0x02, 0x02}), true),
      browse(0x71, cat({Bytes{0x04, 0x00, 0x01, 0x00, 0x03}, folder_item(0), player_item(3, 2, Bytes(16, 0xFF), "PP"),
                        folder_item(2)}),
             true),
      browse(0x70, {0x04, 0x00, 0x01, 0, 0, 0, 9, 0x00, 0x6A, 0x02, 0x00, 0x01, 'a', 0x00, 0x01, 'b'}, true),
      single(avc(0x00, 0x7C, {0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01})),
  };
  for (const auto& s : samples) {
    // Every prefix is tried, from the empty packet to the whole one, on both channels. There are
    // no expectations: an overrun shows as a crash or as a report from a memory checker.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      Bytes b(s.begin(), s.begin() + static_cast<long>(cut));
      run(b, kControl);
      run(b, kBrowse);
    }
  }
}

}  // namespace
