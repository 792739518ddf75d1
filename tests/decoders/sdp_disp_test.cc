// SDP decoder: PDUs and full attribute lists in, lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"

namespace {

using upper_test::field;
using upper_test::has_line;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The header is the id, then the transaction id and the parameter length, both high byte first.
// tid defaults to 1, which is the "Trans: 1" in the expected lines.
Bytes pdu(uint8_t id, const Bytes& params, uint16_t tid = 1) {
  Bytes b = {id, static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), static_cast<uint8_t>(params.size() >> 8),
             static_cast<uint8_t>(params.size())};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

std::string descr(const char* text) { return field("Data Descriptor(Type/Size)", text); }
// Both numbers count from 1: the first element of the outermost sequence is "1.1".
std::string entry(int level, int e) { return field("Sequence entry", std::to_string(level) + "." + std::to_string(e), 20); }

// The decoder keeps state between calls, and it is reset before each test but not between two run
// calls. NameFlagsDoNotCrossPdus needs exactly that. run decodes a PDU with its header, full a
// bare attribute list.
class SdpDisp : public ::testing::Test {
 protected:
  void SetUp() override { sdp_disp_reset_state(); }
  // A nonzero cont marks the PDU as the continuation of an earlier response, whose list bytes need
  // not start at an element.
  Lines run(const Bytes& b, uint8_t recv = 1, uint8_t cont = 0) {
    upper_test::Buf buf(b);
    RPC_DispSdp(buf.hdr(), recv, cont);
    return log_.take();
  }
  Lines full(const Bytes& list) {
    // The length is passed as 16 bits, so a list must stay below 65536 bytes or the decoder would
    // be told a smaller size.
    RPC_DispSdpFullList(list.data(), static_cast<uint16_t>(list.size()), 1);
    return log_.take();
  }
  upper_test::Log log_;
};

TEST_F(SdpDisp, ServiceSearchRequestGolden) {
  Lines want = {"--",
                "Sent SDP message.  PDU Id: SERVICE_SEARCH_REQ  (Hex: 0x02) Trans: 1 Param Len: 8",
                "Service Search Pattern:",
                descr("0x35 [Data_Ele_Seq (0x06)/In next byte (0x05)]"),
                field("Length", "3 (0x03)"),
                entry(1, 1),
                descr("0x19 [UUID (0x03)/2 bytes (0x01)]"),
                field("UUID value", "4353 (0x1101) SERVCLASS_SERIAL_PORT"),
                field("Max Service Record Count", "10 (0x000a)"),
                field("Continuation State Len", "0 (0x00)"),
                "--"};
  // The eight parameter bytes are a 3-byte sequence holding UUID 0x1101, the maximum record count
  // 0x000A and an empty continuation state.
  EXPECT_EQ(run(pdu(2, {0x35, 0x03, 0x19, 0x11, 0x01, 0x00, 0x0A, 0x00}), 0), want);
}

TEST_F(SdpDisp, SearchResponseShowsTwelveOfFourteenHandles) {
  // Total and current record count are both 14, so the 14 handles that follow are complete.
  Bytes p = {0x00, 0x0E, 0x00, 0x0E};
  for (uint8_t i = 0; i < 14; ++i) p.insert(p.end(), {0x00, 0x01, 0x00, i});
  p.insert(p.end(), {0x02, 0xAB, 0xCD});
  Lines l = run(pdu(3, p));
  EXPECT_EQ(upper_test::count_prefix(l, field("Handle: ", "").substr(0, 32)), 0u);
  size_t handles = 0;
  for (const auto& s : l) handles += s.find("Handle: ") != std::string::npos;
  EXPECT_EQ(handles, 12u);
  // The label counts from 0, so the twelfth and last handle shown is number 11, with the value
  // 0x00010000 + 11 = 65547.
  EXPECT_TRUE(has_line(l, field("Handle: 11", "65547 (0x0001000b)")));
  // Handles 12 and 13 are not shown but must still be stepped over. Otherwise the first zero byte
  // of handle 12 would be read as a continuation length of 0.
  EXPECT_TRUE(has_line(l, field("Continuation State Len", "2 (0x02)")));
  EXPECT_TRUE(has_line(l, field("Cont. State Data", "ab cd ")));
  EXPECT_EQ(l.back(), "--");
}

TEST_F(SdpDisp, ContinuedListIsDumpedNotDecoded) {
  Bytes p = {0x00, 0x14};
  // 0x35 opens a sequence, so if these bytes were decoded instead of dumped they would show up as
  // nested lists. Of the 20 bytes the dump shows 16.
  for (uint8_t i = 0; i < 20; ++i) p.push_back(0x35);
  p.push_back(0x00);
  Lines l = run(pdu(7, p), 1, 1);
  EXPECT_TRUE(has_line(l, field("List Data ...", "35 35 35 35 35 35 35 35 35 35 35 35 35 35 35 35 ")));
  EXPECT_FALSE(has_line(l, "Attribute Lists:"));
}

// A search-attribute response holding one record's attribute list.
Bytes attr_rsp(const Bytes& attrs) {
  // Wraps the attributes twice, as one record and as the list of records, and puts the byte count
  // in front. The lengths are written as single bytes, so attrs can hold at most 251 bytes: two
  // 2-byte sequence headers bring that to 255.
  Bytes rec = {0x35, static_cast<uint8_t>(attrs.size())};
  rec.insert(rec.end(), attrs.begin(), attrs.end());
  Bytes lists = {0x35, static_cast<uint8_t>(rec.size())};
  lists.insert(lists.end(), rec.begin(), rec.end());
  Bytes p = {0x00, static_cast<uint8_t>(lists.size())};
  p.insert(p.end(), lists.begin(), lists.end());
  p.push_back(0x00);
  return pdu(7, p);
}

TEST_F(SdpDisp, ProfileDescriptorVersion) {
  // Attribute 0x0009 holds a sequence (8 bytes) of one profile entry (6 bytes): UUID 0x1101, then
  // the integer 0x0102. The integer is to be shown as version "01.02" because of the attribute it
  // stands under.
  Lines l = run(attr_rsp({0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x02}));
  EXPECT_TRUE(has_line(l, field("UINT value", "9 (0x0009) ATTR_ID_BT_PROFILE_DESC_LIST")));
  EXPECT_TRUE(has_line(l, field("Version", "(01.02) ")));
  EXPECT_EQ(l.back(), "--");
}

TEST_F(SdpDisp, HidClassNamesLaterAttributes) {
  // Ids from 0x0200 up mean different things in different services. The class list with UUID
  // 0x1124 therefore has to come first, so that 0x0201 can be named as a HID attribute.
  Lines l = run(attr_rsp({0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x24,  //
                          0x09, 0x02, 0x01, 0x09, 0x01, 0x11}));
  EXPECT_TRUE(has_line(l, field("UINT value", "513 (0x0201) HID_PARSER_VERSION")));
  EXPECT_TRUE(has_line(l, field("Version", "(01.11) ")));
}

TEST_F(SdpDisp, LanguageBaseList) {
  // Three 16-bit integers take nine bytes: 0x656E is the letters "en", 0x006A is 106, the
  // registered number of UTF-8, and 0x0100 is the base id.
  Lines l = run(attr_rsp({0x09, 0x00, 0x06, 0x35, 0x09, 0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00}));
  EXPECT_TRUE(has_line(l, field("Language", "en")));
  EXPECT_TRUE(has_line(l, field("Character encoding", "UTF-8")));
  EXPECT_TRUE(has_line(l, field("UINT value", "256 (0x0100) PRIMARY_LANGUAGE_BASE_ID")));
  // The stated length of 10 is not a multiple of the nine bytes a language entry takes, so no
  // entry may be decoded from it.
  Lines bad = run(attr_rsp({0x09, 0x00, 0x06, 0x35, 0x0A, 0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00, 0x08,
                            0x01}));
  EXPECT_TRUE(has_line(bad, "Bad sequence length"));
  EXPECT_FALSE(has_line(bad, field("Character encoding", "UTF-8")));
  // Its bytes go on as entries.
  EXPECT_TRUE(has_line(bad, field("UINT value", "25966 (0x656e) ")));
}

TEST_F(SdpDisp, TextWithUnprintableStartShownFromThirdByte) {
  // The first two of the five bytes are unprintable and are left out, so both the text and the
  // printed length start from the third: "ABC" with length 3.
  Lines l = run(attr_rsp({0x09, 0x01, 0x00, 0x25, 0x05, 0x01, 0x02, 'A', 'B', 'C'}));
  EXPECT_TRUE(has_line(l, field("Text_String value", "ABC  (len: 3)")));
}

TEST_F(SdpDisp, PeerTextControlBytesEscaped) {
  // Here the text starts printable, so nothing is skipped. The line feed and 0x1B each become a
  // dot, which keeps the peer's text on one log line, and the length stays 4.
  Lines l = run(attr_rsp({0x09, 0x01, 0x00, 0x25, 0x04, 'A', '\n', 0x1B, 'C'}));
  EXPECT_TRUE(has_line(l, field("Text_String value", "A..C  (len: 4)")));
}

TEST_F(SdpDisp, InvalidPduId) {
  // After an unknown id the output ends with the heading line: the parameters are not decoded and
  // no closing "--" follows.
  EXPECT_EQ(run(pdu(9, {0x00})),
            (Lines{"--", "Rcvd SDP message.  INVALID PDU Id: 9  Trans: 1 Param Len: 1"}));
}

TEST_F(SdpDisp, BadPatternReportedWithShortDump) {
  // The pattern starts with a bare UUID (0x19) where a sequence is required. The descriptor byte
  // has been consumed by then, so the dump begins at 0x11 and shows the five bytes left.
  Lines l = run(pdu(2, {0x19, 0x11, 0x01, 0x00, 0x0A, 0x00}), 0);
  EXPECT_TRUE(has_line(l, "Wrong descriptor type"));
  EXPECT_TRUE(has_line(l, field("Next few bytes", "11 01 00 0a 00 ")));
  EXPECT_EQ(l.back(), "--");
}

// A name looked up in one PDU does not label the next one: attribute 0x0206
// in a request's id list would otherwise turn the next text into a HID
// report descriptor dump.
TEST_F(SdpDisp, NameFlagsDoNotCrossPdus) {
  // A service attribute request: a record handle, the byte limit 0x0040, a sequence holding the id
  // 0x0206, and an empty continuation state. Both run calls share the decoder's state.
  run(pdu(4, {0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x35, 0x03, 0x09, 0x02, 0x06, 0x00}), 0);
  Lines l = run(attr_rsp({0x09, 0x01, 0x00, 0x25, 0x03, 'A', 'B', 'C'}));
  EXPECT_TRUE(has_line(l, field("Text_String value", "ABC  (len: 3)")));
  EXPECT_FALSE(has_line(l, field("Report Desc", "41 42 43 ")));
}

TEST_F(SdpDisp, HidReportDescriptorInOneList) {
  // The inner pair is the type 0x22 and a 2-byte string. Under attribute 0x0206 the string is
  // binary, so it is to be shown as hex and not as text.
  Lines l = run(attr_rsp({0x09, 0x02, 0x06, 0x35, 0x08, 0x35, 0x06, 0x08, 0x22, 0x25, 0x02, 0x05, 0x01}));
  EXPECT_TRUE(has_line(l, field("UINT value", "34 (0x22) (Report)")));
  EXPECT_TRUE(has_line(l, field("Report Desc", "05 01 ")));
}

// Nesting deeper than the limit is reported and skipped, not followed.
TEST_F(SdpDisp, TenThousandLevelsInFullList) {
  const int depth = 10000;
  Bytes list;
  for (int i = 0; i < depth; ++i) {
    // The length at level i covers the three header bytes of each deeper level plus the final nil.
    // At the top that is 3 * 9999 + 1 = 29998, so it fits the two-byte length, and the whole list
    // is 30001 bytes.
    size_t inner = 3u * static_cast<size_t>(depth - i - 1) + 1;
    list.insert(list.end(), {0x36, static_cast<uint8_t>(inner >> 8), static_cast<uint8_t>(inner)});
  }
  list.push_back(0x00);  // nil at the bottom
  list.resize(list.size());
  Lines l = full(list);
  size_t entries = 0;
  for (const auto& s : l) entries += s.find("Sequence entry") != std::string::npos;
  // One entry line is expected per level up to the limit, although the data goes on far below it.
  EXPECT_EQ(entries, static_cast<size_t>(SDP_DISP_MAX_LEVEL));
  // The report must come once, not once for each skipped level, and the closing "--" must still
  // follow.
  EXPECT_EQ(upper_test::count_prefix(l, "Data element nesting deeper than"), 1u);
  EXPECT_EQ(l.back(), "--");
}

TEST_F(SdpDisp, FullListWrongType) {
  Lines l = full({0x09, 0x00, 0x01});
  EXPECT_EQ(l, (Lines{"--", "Full Attribute List:", descr("0x09 [Uint (0x01)/2 bytes (0x01)]"),
                      "Wrong descriptor type", field("Next few bytes", "00 01 "), "--"}));
}

TEST_F(SdpDisp, TruncatedPdusStayInBounds) {
  Bytes whole = attr_rsp({0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x02, 0x09, 0x01,
                          0x00, 0x25, 0x05, 0x01, 0x02, 'A', 'B', 'C'});
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    // The PDU header goes on stating the full parameter length while the buffer gets shorter, so
    // the two disagree for each cut that keeps the header. The decoder's state also carries over
    // from one cut to the next.
    Bytes b(whole.begin(), whole.begin() + static_cast<long>(cut));
    run(b);
  }
}

}  // namespace
