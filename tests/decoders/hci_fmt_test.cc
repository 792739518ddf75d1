/*
 * Checks the formatters that turn single packet fields into log lines, one at a time and without
 * an event around them. A formatter reads from a ByteReader, logs its lines and returns whether
 * the whole field was there. The fixture's run() sets up the reader and collects the lines, and
 * most tests compare them with exact expected text. Short input is tested on a reader held by the
 * test itself, because its error state is examined afterwards. The last test looks up names
 * directly and needs no log.
 */
#include "decoders/hci_fmt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/decoders/hci_log_capture.h"

namespace {

using hvp::test::cont;
using hvp::test::field;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Both columns are right-aligned, so the caller must include the blanks that fill a short row.
// Without them the offset and bytes would slide to the right.
std::string dump_row(const char* left, const char* right) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%73s  %10s", left, right);
  return buf;
}

// Holds the log capture and the one helper that the tests share. left and ok may be null when a
// test cares only about the text.
class HciFmt : public ::testing::Test {
 protected:
  // Runs fmt on a reader over exactly the bytes given; returns the lines.
  Lines run(const Bytes& b, const std::function<bool(hvp::ByteReader&)>& fmt, size_t* left = nullptr,
            bool* ok = nullptr) {
    // The reader gets the exact size of b, so a formatter that needs more bytes than the test
    // supplied runs into the end of the data.
    hvp::ByteReader r(b.data(), b.size());
    bool res = fmt(r);
    // Read after the formatter has run, so it tells how many bytes were left unconsumed.
    if (left != nullptr) *left = r.remaining();
    if (ok != nullptr) *ok = res;
    return log_.take();
  }
  hvp::test::LogCapture log_;
};

TEST_F(HciFmt, ValueLines) {
  // The lambdas take auto&, which std::function's signature settles as hvp::ByteReader&. Labels
  // and extra arguments are fixed inside each lambda, so formatters with different parameter lists
  // fit in one table.
  struct Case {
    const char* what;
    Bytes in;
    std::function<bool(hvp::ByteReader&)> fmt;
    Lines want;
  };
  // Packet type words mix two senses. A set bit enables a basic type but disables an EDR one:
  // 0x0000 lists all six EDR names, while 0x3306 sets those six bits and lists them with No_. In
  // 0xcc18 the set bits add the DM and DH names and the EDR names stay. The eSCO word 0x0248 sets
  // EV3 and the bits against 2-EV3 and 3-EV5. In the 20-byte array, the second row is labelled 10,
  // its offset in hex.
  const std::vector<Case> cases = {
      {"u8", {0x7f}, [](auto& r) { return HCIDisp1("L", r); }, {field("L", "127 (0x7f)")}},
      {"s8", {0xf6}, [](auto& r) { return HCIDispI1("L", r); }, {field("L", "-10 (0xf6)")}},
      {"u16 little-endian", {0x34, 0x12}, [](auto& r) { return HCIDisp2("L", r); }, {field("L", "4660 (0x1234)")}},
      {"u32", {0x78, 0x56, 0x34, 0x12}, [](auto& r) { return HCIDisp4("L", r); },
       {field("L", "305419896 (0x12345678)")}},
      {"address last byte first", {1, 2, 3, 4, 5, 6}, [](auto& r) { return HCIDispBdAddr("A", r); },
       {field("A", "06-05-04-03-02-01")}},
      {"class", {1, 2, 3}, [](auto& r) { return HCIDispDevClass("C", r); }, {field("C", "03-02-01")}},
      {"mode named", {2}, [](auto& r) { return HCIDispMode("M", r); }, {field("M", "2 (Sniff)")}},
      {"mode above 3", {4}, [](auto& r) { return HCIDispMode("M", r); }, {field("M", "4")}},
      {"io cap", {3}, [](auto& r) { return HCIDispIOCap("I", r); }, {field("I", "0x03 [No Input - No Output]")}},
      {"io cap above 3", {4}, [](auto& r) { return HCIDispIOCap("I", r); }, {field("I", "0x04")}},
      {"company 15 named", {15, 0}, [](auto& r) { return HCIDispMfr("Mfr", r); },
       {field("Mfr", "15 (0x000f) [BROADCOM]")}},
      {"company 88 number alone", {88, 0}, [](auto& r) { return HCIDispMfr("Mfr", r); },
       {field("Mfr", "88 (0x0058)")}},
      {"keypress", {3}, [](auto& r) { return HCIDispKeypress("K", r); }, {field("K", "3 (0x03)(cleared)")}},
      {"mitm unnamed", {6}, [](auto& r) { return HCIDispMitm("M", r); }, {field("M", "6 (0x06)")}},
      {"status named", {0x13}, [](auto& r) { return HCIDispStatus(r); },
       {field("Status", "Remote User Terminated Connection (0x13)")}},
      {"status 0x39 last named", {0x39}, [](auto& r) { return HCIDispStatus(r); },
       {field("Status", "Connection Rejected - No Suitable Channel Found (0x39)")}},
      {"status 0x3A unknown", {0x3a}, [](auto& r) { return HCIDispStatus(r); },
       {field("Status", "?? Unknown ?? (3a)")}},
      {"policy 0xF0", {0xf0, 0x00}, [](auto& r) { return HCIDispLinkPolicySetting("P", r); },
       {field("P", "0x00f0"), cont("Disable All LM Modes")}},
      {"policy bits", {0x05, 0x00}, [](auto& r) { return HCIDispLinkPolicySetting("P", r); },
       {field("P", "0x0005"), cont("Enable Master Slave Switch"), cont("Enable Sniff Mode")}},
      {"acl types 0", {0, 0}, [](auto& r) { return HCIDispPktType("T", r); },
       {field("T", "0x0000 ( 2-DH1 3-DH1 2-DH3 3-DH3 2-DH5 3-DH5 )")}},
      {"acl types 0xE0 are SCO", {0xe0, 0}, [](auto& r) { return HCIDispPktType("T", r); },
       {field("T", "0x00e0 ( HV1 HV2 HV3 )")}},
      {"acl types 0xCC18", {0x18, 0xcc}, [](auto& r) { return HCIDispPktType("T", r); },
       {field("T", "0xcc18 ( 2-DH1 3-DH1 DM1 DH1 2-DH3 3-DH3 DM3 DH3 2-DH5 3-DH5 DM5 DH5 )")}},
      {"acl edr disabled", {0x06, 0x33}, [](auto& r) { return HCIDispPktType("T", r); },
       {field("T", "0x3306 ( No_2-DH1 No_3-DH1 No_2-DH3 No_3-DH3 No_2-DH5 No_3-DH5 )")}},
      {"esco types", {0x48, 0x02}, [](auto& r) { return HCIDispEscoPktType("T", r); },
       {field("T", "0x0248 ( EV3 No_2-EV3 3-EV3 2-EV5 No_3-EV5 )")}},
      {"array of 20 bytes", Bytes(20, 0xab), [](auto& r) { return HCIDispArray1("Arr", r, 20); },
       {field("Arr", "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab "), field("10", "ab ab ab ab ")}},
      {"rev8", {1, 2, 3, 4, 5, 6, 7, 8}, [](auto& r) { return HCIDispArray8("Mask", r); },
       {field("Mask", "08 07 06 05 04 03 02 01 ")}},
      {"pin code never shown", Bytes(16, '1'), [](auto& r) { return HCIDispPinCode("PIN Code", r, 4); },
       {std::string(32, ' ') + "PIN Code :"}},
      {"link key notification",
       {1, 2, 3, 4, 5, 6, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
        0xaa, 4},
       [](auto& r) { return HCIDispLinkKeyNotification(r); },
       {field("BD_ADDR of remote", "06-05-04-03-02-01"), std::string(32, ' ') + "Link Key :",
        field("Key Type", "Unauthenticated Combination (0x04)")}},
      {"key type illegal", {7}, [](auto& r) { return HCIDispKeyType("Key Type", r); },
       {field("Key Type", "Illegal")}},
      {"amp status", {1}, [](auto& r) { return HCIDispAMPStatus(r); },
       {field("Controller Status", "1 (Usable for Bluetooth Only)")}},
      {"amp type", {1}, [](auto& r) { return HCIDispAMPCtrlType(r); }, {field("AMP Type", "1 (802.11)")}},
      {"event filter clear", {0}, [](auto& r) { return HCIDispEvtFilter(r); },
       {field("Filter Type", "Clear All (0)")}},
      {"event filter conn setup all",
       {2, 0, 3},
       [](auto& r) { return HCIDispEvtFilter(r); },
       {field("Filter Type", "Conn. setup (2)"), field("Condition Type", "Accept all connections (0)"),
        field("Auto accept (1 = no, 2 = yes [role sw disabled], 3 = yes [role sw enabled])", "3 (0x03)")}},
      {"event filter inquiry class",
       {1, 1, 0x0c, 0x02, 0x5a, 0xff, 0xff, 0x00},
       [](auto& r) { return HCIDispEvtFilter(r); },
       {field("Filter Type", "Inquiry Result (1)"), field("Condition Type", "Device of Specific Class Responded"),
        field("Device Class", "5a-02-0c"), field("Device Class Mask", "00-ff-ff")}},
      {"event filter unknown", {9}, [](auto& r) { return HCIDispEvtFilter(r); },
       {field("Filter Type", "?? Unknown ?? (9)")}},
      {"flow spec tx",
       {1, 1, 0x10, 0x00, 0xe8, 0x03, 0, 0, 0x01, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
       [](auto& r) { return HCIDispExtFlowSpec(1, r); },
       {"", "                 Extended Flow Spec (Tx) :", field("Identifier", "1 (0x01)"),
        field("Service Type", "1 (0x01) (Best effort)"), field("Max SDU Size", "16 (0x0010)"),
        field("SDU Inter-Arrival Time (usecs)", "1000 (0x000003e8)"), field("Access Latency (usecs)", "1 (0x00000001)"),
        field("Flush Timeout (usecs)", "4294967295 (0xffffffff)")}},
  };
  for (const auto& c : cases) {
    // Both start at values that fail the checks below, so a result that run() did not write cannot
    // pass.
    size_t left = 99;
    bool ok = false;
    // Must come before the next two checks, because this call fills in left and ok.
    EXPECT_EQ(run(c.in, c.fmt, &left, &ok), c.want) << c.what;
    EXPECT_TRUE(ok) << c.what;
    // Inputs are exactly one field long, so any remainder means the next field in a real packet
    // would be read from the wrong place. The PIN case shows why this matters: it passes a length
    // of 4, yet all 16 bytes of the fixed field must be consumed.
    EXPECT_EQ(left, 0u) << c.what << ": every formatter advances past its whole field";
  }
}

// A field that is not all in the packet is not printed and sets the error.
TEST_F(HciFmt, ShortFieldPrintsNothing) {
  // All of these need more than the single byte supplied below. The string case has its one
  // character but no NUL to end it.
  const std::vector<std::pair<const char*, std::function<bool(hvp::ByteReader&)>>> fmts = {
      {"u16", [](auto& r) { return HCIDisp2("L", r); }},
      {"u32", [](auto& r) { return HCIDisp4("L", r); }},
      {"addr", [](auto& r) { return HCIDispBdAddr("L", r); }},
      {"name", [](auto& r) { return HCIDispName("L", r); }},
      {"array", [](auto& r) { return HCIDispArray1("L", r, 5); }},
      {"rev10", [](auto& r) { return HCIDispArray10("L", r); }},
      {"secret", [](auto& r) { return HCIDispSecret("L", r, 16); }},
      {"policy", [](auto& r) { return HCIDispLinkPolicySetting("L", r); }},
      {"pkt types", [](auto& r) { return HCIDispPktType("L", r); }},
      {"features", [](auto& r) { return HCIDispLmpFeature("L", r); }},
      {"flow spec", [](auto& r) { return HCIDispExtFlowSpec(0, r); }},
      {"string without NUL", [](auto& r) { return HCIDispString("L", r); }},
  };
  for (const auto& [what, fmt] : fmts) {
    Bytes one = {0x41};
    // Built here instead of through run(), because ok() has to be read from the reader after the
    // formatter returns.
    hvp::ByteReader r(one.data(), one.size());
    EXPECT_FALSE(fmt(r)) << what;
    // The failure must be left in the reader as well as returned, so code that checks only the
    // reader still sees it.
    EXPECT_FALSE(r.ok()) << what;
    // Also rules out headings: the flow spec formatter may not log its title before it knows that
    // the field is complete.
    EXPECT_TRUE(log_.take().empty()) << what;
  }
}

TEST_F(HciFmt, NameField) {
  // Fills the whole 248-byte field and leaves no room for a NUL, so the field size has to end the
  // text. The printed length is the character count plus one, hence 249.
  Bytes full(248, 'x');
  EXPECT_EQ(run(full, [](auto& r) { return HCIDispName("Name", r); }),
            Lines{field("Name", std::string(248, 'x') + "  (len: 249)")});
  Bytes shortname(248, 0);
  // The name stops at the zero in position 2, giving two characters and a length of 3. All 248
  // bytes are still supplied because the field has a fixed size.
  shortname[0] = 'h';
  shortname[1] = 'i';
  shortname[3] = 'z';  // after the NUL: not shown
  EXPECT_EQ(run(shortname, [](auto& r) { return HCIDispName("Name", r); }), Lines{field("Name", "hi  (len: 3)")});
  // Outside text cannot start a log line of its own.
  Bytes ctl(248, 0);
  // The newline prints as the four characters \x0a but counts as one, so the length is 3 + 1 = 4.
  ctl[0] = 'a';
  ctl[1] = '\n';
  ctl[2] = 'b';
  EXPECT_EQ(run(ctl, [](auto& r) { return HCIDispName("Name", r); }), Lines{field("Name", "a\\x0ab  (len: 4)")});
}

TEST_F(HciFmt, LmpFeatures) {
  // Only octet 2 bit 5: no names, lag 2 * 256.
  Bytes f = {0, 0, 0x20, 0, 0, 0, 0, 0};
  // The lag is a three-bit number in bits 4 to 6 of octet 2, in units of 256 bytes. 0x20 shifted
  // right by four is 2, which gives 512.
  EXPECT_EQ(run(f, [](auto& r) { return HCIDispLmpFeature("LMP Features", r); }),
            (Lines{field("LMP Features", "00 00 20 00 00 00 00 00 "), cont("Flow control lag = 512 bytes")}));
  // Names in octet/bit order, lag line after octet 2 bits 0-3, before bit 7.
  Bytes g = {0x01, 0x00, 0x81, 0x00, 0x00, 0x00, 0x08, 0x80};
  // Octet 2 is 0x81: bit 0 names CVSD, bit 7 names broadcast encryption, and the lag bits between
  // are zero. The lag line is still printed, with 0 bytes. Octet 6 bit 3 and octet 7 bit 7 give
  // the last two names.
  EXPECT_EQ(run(g, [](auto& r) { return HCIDispLmpFeature("F", r); }),
            (Lines{field("F", "01 00 81 00 00 00 08 80 "), cont("3 slot packets"), cont("CVSD synchronous data"),
                   cont("Flow control lag = 0 bytes"), cont("Broadcast encryption"), cont("Secure Simple Pairing"),
                   cont("Extended features")}));
  // Page 1 names only its host-SSP bit; page 2 nothing.
  Bytes p1 = {0x03, 0, 0, 0, 0, 0, 0, 0};
  // 0x03 sets bits 0 and 1, but only bit 0 has a name on this page. The same octet on page 0 would
  // be read as ordinary features, so the page number has to reach the lookup.
  EXPECT_EQ(run(p1, [](auto& r) { return HCIDispExtLmpFeature("X", r, 8, 1); }),
            (Lines{field("X", "03 00 00 00 00 00 00 00 "), cont("Secure Simple Pairing (Host Support)")}));
  // Same bytes as above with only the page changed, so the hex dump is all that remains.
  EXPECT_EQ(run(p1, [](auto& r) { return HCIDispExtLmpFeature("X", r, 8, 2); }),
            (Lines{field("X", "03 00 00 00 00 00 00 00 ")}));
}

TEST_F(HciFmt, SupportedCommands) {
  Bytes c(64, 0);
  c[0] = 0x01;   // Inquiry
  c[5] = 0x80;   // Reset
  c[20] = 0x08;  // IO Capability Request Negative Reply
  c[21] = 0xff;  // no names past octet 20
  Lines got = run(c, [](auto& r) { return HCIDispLocalSuppCommands("Supported Commands", r, 64); });
  // Four rows of 16 bytes and three names make seven lines. A name for any of the eight bits set
  // in octet 21 would raise the count.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], field("Supported Commands", "01 00 00 00 00 80 00 00 00 00 00 00 00 00 00 00 "));
  // Holds octets 16 to 31, so octets 20 and 21 appear as the fifth and sixth bytes.
  EXPECT_EQ(got[1], field("0", "00 00 00 00 08 ff 00 00 00 00 00 00 00 00 00 00 "));
  // Names start after the four dump rows and follow octet order. Rows 2 and 3 are all zero and are
  // not compared.
  EXPECT_EQ(got[4], cont("Inquiry"));
  EXPECT_EQ(got[5], cont("Reset"));
  EXPECT_EQ(got[6], cont("IO Capability Request Negative Reply"));
}

TEST_F(HciFmt, Eir) {
  // An element's length byte counts the type byte but not itself: 2 covers the type and one data
  // byte, 17 the type and a 16-byte UUID, and 9 the type and two 4-byte UUIDs.
  Bytes e = {
      2, 0x0a, 0xf6,                     // TX power -10
      5, 0x03, 0x05, 0x11, 0x34, 0x12,   // 16-bit UUIDs: known, unknown
      17, 0x07,                          // base UUID with 0x1105, wire order (LSB first)
      0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x05, 0x11, 0x00, 0x00,
      17, 0x07,                          // not on the base UUID
      0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x05, 0x11, 0x01, 0x00,
      9, 0x05, 0x01, 0x11, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,  // 32-bit: named, above 0xFFFF
      4, 0x09, 'a', 'b', 'c',
      0,                                 // end; what follows is not read
      3, 0x09, 'z', 'z'};
  // Starts at a nonzero value so that the check for 0 proves the reader moved. It must reach the
  // end even though the parser stops at the zero length and leaves the last element unread.
  size_t left = 1;
  bool ok = false;
  Lines got = run(e, [&](auto& r) { return HCIDispEIR(r, static_cast<int>(e.size())); }, &left, &ok);
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(ok);
  // Long UUIDs print most significant byte first and get a service name only when they reduce to a
  // 16-bit value. The second 128-bit one differs in a single byte, which makes its top half
  // 0x0001, so it is Unknown. An unnamed 16-bit UUID prints just the number and a trailing blank.
  Lines want = {
      std::string(15, ' ') + "Extended Inquiry Response",
      field("TX Power Level", "Length = 2, Type = 0x0A"),
      field("", " power = -10dBm"),
      field("Complete list of 16-bit UUIDs", "Length = 5, Type = 0x03"),
      field("", " 0x1105 OBEX_OBJECT_PUSH"),
      field("", " 0x1234 "),
      field("Complete list of 128-bit UUIDs", "Length = 17, Type = 0x07"),
      field("", " 0x0000110500001000800000805F9B34FB OBEX_OBJECT_PUSH"),
      field("Complete list of 128-bit UUIDs", "Length = 17, Type = 0x07"),
      field("", " 0x0001110500001000800000805F9B34FB Unknown"),
      field("Complete list of 32-bit UUIDs", "Length = 9, Type = 0x05"),
      field("", " 0x00001101 SERIAL_PORT"),
      field("", " 0x00010000 Unknown"),
      field("Complete local name", "Length = 4, Type = 0x09"),
      dump_row("00: 61 62 63                      ", "abc"),
  };
  EXPECT_EQ(got, want);
}

TEST_F(HciFmt, EirManufacturerDumpStopsAt240) {
  // Length 250 is the type byte plus 249 data bytes, which the loop fills with 0 to 248. Each byte
  // equals its own offset, so the dump shows where it stopped.
  Bytes e = {250, 0xff};
  for (int i = 0; i < 249; ++i) e.push_back(static_cast<uint8_t>(i));
  Lines got = run(e, [&](auto& r) { return HCIDispEIR(r, static_cast<int>(e.size())); });
  // Heading and element line, then 24 rows of ten bytes. All 249 bytes would have needed a 25th
  // row.
  ASSERT_EQ(got.size(), 2u + 24u);
  EXPECT_EQ(got[1], field("Manufacturer Specific Data", "Length = 250, Type = 0xFF"));
  char last[128];
  // Offsets are decimal while the bytes are hex: row 230 runs from E6 (230) to EF (239), the last
  // byte within the limit. Bytes that are not printable appear as dots.
  std::snprintf(last, sizeof last, "%73s  %10s", "230: E6 E7 E8 E9 EA EB EC ED EE EF ", "..........");
  EXPECT_EQ(got.back(), last);
  // An element longer than what is left is cut at the end of the data.
  Bytes cut = {20, 0x09, 'a'};
  // The element claims 20 bytes and the call claims 240, but the buffer holds only three. The one
  // data byte present must still be dumped.
  Lines c = run(cut, [&](auto& r) { return HCIDispEIR(r, 240); });
  ASSERT_EQ(c.size(), 3u);
  // Looks only for the start of the row, so the padding after it does not matter here.
  EXPECT_NE(c[2].find("00: 61 "), std::string::npos);
}

TEST(HciNames, Tables) {
  for (int i = 0; i < HCIDISP_NUM_MFR; ++i) EXPECT_NE(hcidisp_mfr_str(static_cast<uint16_t>(i)), nullptr) << i;
  // The first index past the table must give null instead of reading beyond its end.
  EXPECT_EQ(hcidisp_mfr_str(HCIDISP_NUM_MFR), nullptr);
  for (int i = 0; i < HCIDISP_NUM_STATUS; ++i) EXPECT_NE(hcidisp_status_str(static_cast<uint8_t>(i)), nullptr) << i;
  EXPECT_STREQ(hcidisp_status_str(0x00), "Success");
  EXPECT_STREQ(hcidisp_status_str(0x2B), "Undefined Error (0x2B)");
  EXPECT_EQ(hcidisp_status_str(0x3A), nullptr);
  EXPECT_STREQ(uuid_service_name_str(0x1000), "SERVICE_DISCOVERY_SERVER");
  EXPECT_STREQ(uuid_service_name_str(0x1402), "HDP_SINK");
  // Lies between two named values, so the lookup has to cope with gaps inside the range.
  EXPECT_EQ(uuid_service_name_str(0x1134), nullptr);
  EXPECT_EQ(uuid_service_name_str(0), nullptr);
  // The table closes with an entry whose uuid is 0. A lookup of 0 must still return null, as
  // checked above, and not match that entry.
  EXPECT_EQ(uuid_service_name.back().uuid, 0);
  EXPECT_STREQ(eir_type_name(0x0A), "TX Power Level");
  EXPECT_STREQ(eir_type_name(0xFF), "Manufacturer Specific Data");
  // Unlike the status and service lookups, this one answers an unknown value with text, not null.
  EXPECT_STREQ(eir_type_name(0x0B), "Unknown Type");
  EXPECT_STREQ(eir_type_name(0x00), "Unknown Type");
  EXPECT_STREQ(hcidisp_link_key_type_str(6), "Changed Combination (0x06)");
  EXPECT_STREQ(hcidisp_lmp_feature_str(0, 7, 7), "Extended features");
  // Arguments are page, octet and bit. A page has octets 0 to 7, so octet 8 is the first one out
  // of range.
  EXPECT_EQ(hcidisp_lmp_feature_str(0, 8, 0), nullptr);
  EXPECT_STREQ(hcidisp_supp_cmd_str(20, 3), "IO Capability Request Negative Reply");
  // Octet 21 has no names, which is why the 0xff in SupportedCommands adds no lines.
  EXPECT_EQ(hcidisp_supp_cmd_str(21, 0), nullptr);
}

}  // namespace
