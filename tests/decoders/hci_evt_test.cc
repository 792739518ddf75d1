// HCI event decoder: whole blocks as written to the log, from wire bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/hci_disp.h"
#include "decoders/hci_layout.h"
#include "tests/decoders/hci_log_capture.h"

namespace {

using hvp::test::cont;
using hvp::test::field;
using hvp::test::HciBuf;
using hvp::test::label_only;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Expected wherever the parameters end before the layout does, and also for a packet that has no
// length byte. Lines decoded before the shortfall stay in the block, and this one follows them.
const std::string kLenErr = "ERROR - parameter length wrong for the event code";

// A negative plen writes the real parameter count into the length byte. Any other value is written
// as given, so a test can claim more than it supplies: evt(0x06, {0, 1}, 3) gives 06 03 00 01.
Bytes evt(uint8_t code, const Bytes& params, int plen = -1) {
  // The length is one byte on the wire, so params must stay within 255 bytes or the cast wraps the
  // count.
  Bytes b = {code, static_cast<uint8_t>(plen < 0 ? params.size() : static_cast<size_t>(plen))};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

// Builds a Command Complete event. The leading 1 is the packet count that cc_head expects, and the
// opcode goes low byte first: 0x1001 becomes 01 10. The return parameters follow unchanged.
Bytes cc(uint16_t opcode, const Bytes& ret) {
  Bytes p = {1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
  p.insert(p.end(), ret.begin(), ret.end());
  return evt(0x0E, p);
}

// Spells out the header text by hand instead of asking the decoder for it, so a change in wording,
// spacing or hex case shows up as a failure. ctrl matches the low digit of the event passed to
// decode(): 0x1000 gives 0 and 0x1003 gives 3.
std::string header(const char* name, int code, int plen, int ctrl = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "RCVD Event from HCI. Name: %s  (Hex Code: 0x%02x  Param Len: %d) Ctrl(%d)", name,
                code, plen, ctrl);
  return buf;
}

// An empty name still leaves its brackets, so the vendor opcode 0xFC15 is expected as "0xfc15
// ()".
std::string cmd_code(uint16_t opcode, const char* name) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "0x%04x  (%s)", opcode, name);
  return field("Cmd Code", buf);
}

// Runs one packet at a time through the decoder and returns what it logged. Tests compare the
// returned lines as a whole, so a stray or missing line fails as surely as a wrong one.
class HciEvt : public ::testing::Test {
 protected:
  // The golden loop calls this many times on one fixture object, so it relies on take() handing
  // over only the lines logged since the previous call.
  Lines decode(const Bytes& pkt, uint16_t event = 0x1000) {
    HciBuf b(pkt, event);
    RPC_DispHciEvt(b.hdr());
    return log_.take();
  }
  // googletest builds a new fixture object for each TEST_F, so no captured lines carry over from
  // one test to the next.
  hvp::test::LogCapture log_;
};

// The event name is not kept here but paired with the struct in the table, because only the header
// line needs it.
struct Golden {
  const char* what;
  Bytes pkt;
  Lines body;  // after the header line, before the closing "--"
};

TEST_F(HciEvt, Goldens) {
  // Shared start of the Command Complete bodies. The count of 1 comes from the first parameter
  // byte that cc() writes.
  const Lines cc_head = {"Parameters", field("Num HCI Cmd Packets", "1 (0x01)")};
  // Takes its first list by value, so appending to it leaves cc_head intact for the next case.
  auto with = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The response count comes first, then two records of 14 bytes each.
  Bytes inq = {2};
  for (uint8_t n = 1; n <= 2; ++n) {
    // n is the first address byte on the wire. Addresses print last byte first, so it ends up at
    // the far right: 66-55-44-33-22-01 for the first record. The class prints reversed too, and 34
    // 12 reads as 0x1234, or 4660.
    Bytes r = {n, 0x22, 0x33, 0x44, 0x55, 0x66, 1, 2, 0, 0x0c, 0x02, 0x5a, 0x34, 0x12};
    inq.insert(inq.end(), r.begin(), r.end());
  }
  Lines inq_lines = {"Parameters", field("Num Responses", "2 (0x02)")};
  for (int n = 1; n <= 2; ++n) {
    std::string p = "Responder [" + std::to_string(n) + "] ";
    inq_lines.push_back(field(p + "BD Addr", "66-55-44-33-22-0" + std::to_string(n)));
    inq_lines.push_back(field(p + "Page Scan Rep. Mode", "1 (0x01)"));
    inq_lines.push_back(field(p + "Page Scan Period Mode", "2 (0x02)"));
    // This label carries no "Responder [n]" prefix, unlike its neighbours.
    inq_lines.push_back(field("Page Scan Mode(BT1.1) / Reserved(BT1.2)", "0 (0x00)"));
    inq_lines.push_back(field(p + "Class of Device", "5a-02-0c"));
    inq_lines.push_back(field(p + "Clock Offset", "4660 (0x1234)"));
  }
  // The count and one response take 15 bytes, and the 240 zeros bring the total to 255, the most a
  // length byte can state. 0xc4 is 196 unsigned, or 196 - 256 = -60 as a signed RSSI. The expected
  // body ends at that line, with nothing printed for the zeros.
  Bytes eir_two = {2, 1, 2, 3, 4, 5, 6, 1, 0, 0x0c, 0x02, 0x5a, 0x34, 0x12, 0xc4};
  eir_two.insert(eir_two.end(), 240, 0);
  // 255 bytes: the count says 2, but only one response fits the event.

  Bytes key(16, 0xC3);
  // Six address bytes, 16 key bytes and the key type make 23 parameters. The body expects the bare
  // label for the key, so if one key byte were printed the comparison would fail.
  Bytes lkn = {1, 2, 3, 4, 5, 6};
  lkn.insert(lkn.end(), key.begin(), key.end());
  lkn.push_back(5);

  Bytes reir = {0, 1, 2, 0x0a, 0xf6};  // status, FEC, TX power element
  // Pads the inquiry data to its fixed 240 bytes after status and FEC. The first zero is read as
  // an element of length 0, which ends the list, so TX power is the only element printed.
  reir.resize(2 + 240);

  // Each entry pairs a packet and its body with the name expected in the header. Short packets
  // show how far decoding gets: {0, 1, 2, 3} for Read BD Addr prints the status, then the length
  // error, because three bytes cannot fill a six-byte address. The partial address is not printed.
  const std::vector<std::pair<Golden, const char*>> cases = {
      {{"read local version",
        cc(0x1001, {0, 2, 3, 4, 5, 6, 7, 8, 9}),
        with(cc_head, {cmd_code(0x1001, "HCI_Read_Local_Version_Info"), field("Status", "Success (0x00)"),
                       field("HCI Version", "2 (0x02)"), field("HCI Revision", "1027 (0x0403)"),
                       field("LMP Version", "5 (0x05)"), field("Manufacturer Name", "1798 (0x0706)"),
                       field("LMP Subversion", "2312 (0x0908)")})},
       "HCI_Command_Complete"},
      {{"read local version, company named",
        cc(0x1001, {0, 4, 0, 0, 4, 15, 0, 0, 0}),
        with(cc_head, {cmd_code(0x1001, "HCI_Read_Local_Version_Info"), field("Status", "Success (0x00)"),
                       field("HCI Version", "4 (0x04)"), field("HCI Revision", "0 (0x0000)"),
                       field("LMP Version", "4 (0x04)"), field("Manufacturer Name", "15 (0x000f) [BROADCOM]"),
                       field("LMP Subversion", "0 (0x0000)")})},
       "HCI_Command_Complete"},
      {{"flow-control completion for opcode 0 with trailing bytes",
        cc(0x0000, {1, 2, 3}),
        with(cc_head, {cmd_code(0, "HCI No Operation")})},
       "HCI_Command_Complete"},
      {{"completion without return parameters",
        cc(0x0C03, {0}),
        with(cc_head, {cmd_code(0x0C03, "HCI_Reset"), field("Status", "Success (0x00)")})},
       "HCI_Command_Complete"},
      {{"completion of a command with no return table",
        cc(0x0C02, {}),
        with(cc_head, {cmd_code(0x0C02, "?? Unknown ??"), "Error - Unknown HCI command: 3074 [0xc02]"})},
       "HCI_Command_Complete"},
      {{"vendor completion", cc(0xFC15, {0, 0xab}),
        with(cc_head, {cmd_code(0xFC15, ""), field("Return Parameters", "00 ab ")})},
       "HCI_Command_Complete"},
      {{"read BD addr, short return parameters",
        cc(0x1009, {0, 1, 2, 3}),
        with(cc_head, {cmd_code(0x1009, "HCI_Read_BD_Addr"), field("Status", "Success (0x00)"), kLenErr})},
       "HCI_Command_Complete"},
      {{"read EIR", cc(0x0C51, reir),
        with(cc_head, {cmd_code(0x0C51, "HCI_Read_Extended_Inquiry_Result"), field("Status", "Success (0x00)"),
                       field("FEC Required", "1 (0x01)"), std::string(15, ' ') + "Extended Inquiry Response",
                       field("TX Power Level", "Length = 2, Type = 0x0A"), field("", " power = -10dBm")})},
       "HCI_Command_Complete"},
      {{"read buffer size",
        cc(0x1005, {0, 0xc0, 0, 0x40, 1, 0, 0, 0}),
        with(cc_head, {cmd_code(0x1005, "HCI_Read_Buffer_Size"), field("Status", "Success (0x00)"),
                       field("HC ACL Data Packet Length", "192 (0x00c0)"),
                       field("HC Synchronous Data Packet Length", "64 (0x40)"),
                       field("HC Total Num ACL Data Packets", "1 (0x0001)"),
                       field("HC Total Num Synchronous Data Packets", "0 (0x0000)")})},
       "HCI_Command_Complete"},
      {{"read link policy",
        cc(0x080C, {0, 1, 0, 0x05, 0}),
        with(cc_head, {cmd_code(0x080C, "HCI_Read_Link_Policy_Settings"), field("Status", "Success (0x00)"),
                       field("Connection Handle", "1 (0x0001)"), field("Link Policy Settings", "0x0005"),
                       cont("Enable Master Slave Switch"), cont("Enable Sniff Mode")})},
       "HCI_Command_Complete"},
      {{"local OOB data never shown",
        cc(0x0C57, [&] {
          // Status followed by 32 bytes that the two labels cover between them. Neither label may
          // be followed by data.
          Bytes b = {0};
          b.insert(b.end(), 32, 0xC3);
          return b;
        }()),
        with(cc_head, {cmd_code(0x0C57, "HCI_Read_Local_OOB_Data"), field("Status", "Success (0x00)"),
                       label_only("Hash C"), label_only("Randomizer R")})},
       "HCI_Command_Complete"},
      {{"command status",
        evt(0x0F, {0x00, 1, 0x05, 0x04}),
        {"Parameters", field("Status", "Success (0x00)"), field("Num HCI Cmd Packets", "1 (0x01)"),
         cmd_code(0x0405, "HCI_Create_Connection")}},
       "HCI_Command_Status"},
      {{"inquiry result with two responses", evt(0x02, inq), inq_lines}, "HCI_Inquiry_Result"},
      {{"extended inquiry result shows the first response only",
        evt(0x2F, eir_two),
        {"Parameters", field("Num Responses", "2 (0x02)"), field("Responder BD Addr", "06-05-04-03-02-01"),
         field("Responder Page Scan Rep. Mode", "1 (0x01)"), field("Responder Reserved", "0 (0x00)"),
         field("Responder Class of Device", "5a-02-0c"), field("Responder Clock Offset", "4660 (0x1234)"),
         field("Responder RSSI", "-60 (0xc4)")}},
       "HCI_Extended_Inquiry_Result"},
      {{"disconnection reason 0x13 named on its own line",
        evt(0x05, {0, 1, 0, 0x13}),
        {"Parameters", field("Status", "Success (0x00)"), field("Connection Handle", "1 (0x0001)"),
         field("Reason", "19 (0x13)"), std::string(43, ' ') + "Remote User Terminated Connection"}},
       "HCI_Disconnection_Complete"},
      {{"disconnection reason with no name", evt(0x05, {0, 1, 0, 0x3a}),
        {"Parameters", field("Status", "Success (0x00)"), field("Connection Handle", "1 (0x0001)"),
         field("Reason", "58 (0x3a)")}},
       "HCI_Disconnection_Complete"},
      {{"connection complete",
        evt(0x03, {0, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 1, 0}),
        {"Parameters", field("Status", "Success (0x00)"), field("Connection Handle", "1 (0x0001)"),
         field("BD_ADDR of remote", "06-05-04-03-02-01"), field("Link Type", "1 (0x01)"),
         field("Encryption Mode", "0 (0x00)")}},
       "HCI_Connection_Complete"},
      {{"link key notification: key never shown", evt(0x18, lkn),
        {"Parameters", field("BD_ADDR of remote", "06-05-04-03-02-01"), label_only("Link Key"),
         field("Key Type", "Authenticated Combination (0x05)")}},
       "HCI_Link_Key_Notification"},
      {{"passkey notification: passkey never shown", evt(0x3B, {1, 2, 3, 4, 5, 6, 0x3f, 0x42, 0x0f, 0}),
        {"Parameters", field("BD_ADDR of remote", "06-05-04-03-02-01"), label_only("Passkey")}},
       "HCI_User_Passkey_Notification"},
      {{"user confirmation shows its value", evt(0x33, {1, 2, 3, 4, 5, 6, 0x3f, 0x42, 0x0f, 0}),
        {"Parameters", field("BD_ADDR of remote", "06-05-04-03-02-01"),
         field("Numeric Value", "999999 (0x000f423f)")}},
       "HCI_User_Confirmation_Request"},
      {{"number of completed packets", evt(0x13, {1, 0x01, 0x00, 0x02, 0x00}),
        {"Parameters", field("Num Handles", "1 (0x01)"), field("Handle [1]", "1 (0x0001)"),
         field("Num Completed Pkts [1]", "2 (0x0002)")}},
       "HCI_Number_Of_Completed_Packets"},
      {{"remote extended features page 1",
        evt(0x23, {0, 1, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0}),
        {"Parameters", field("Status", "Success (0x00)"), field("Connection Handle", "1 (0x0001)"),
         field("Page Number", "1 (0x01)"), field("Maximum Page Number", "2 (0x02)"),
         field("Extended LMP Features", "01 00 00 00 00 00 00 00 "), cont("Secure Simple Pairing (Host Support)")}},
       "HCI_Read_Remote_Extended_Features_Complete"},
      {{"mode change", evt(0x14, {0, 1, 0, 2, 0x20, 0}),
        {"Parameters", field("Status", "Success (0x00)"), field("Connection Handle", "1 (0x0001)"),
         field("Current Mode", "2 (Sniff)"), field("Interval (625us units)", "32 (0x0020)")}},
       "HCI_Mode_Change"},
      {{"remote name, short", evt(0x07, {0, 1, 2, 3, 4, 5, 6, 'a', 'b', 0}),
        {"Parameters", field("Status", "Success (0x00)"), field("BD_ADDR of remote", "06-05-04-03-02-01"), kLenErr}},
       "HCI_Remote_Name_Request_Complete"},
      {{"event without a layout but with parameters", evt(0x24, {1}), {"Parameters", kLenErr}}, "Reserved (0x24)"},
      {{"loopback: no length check", evt(0x19, {1, 2, 3}), {"Parameters"}}, "HCI_Loopback_Command"},
      {{"vendor event", evt(0xFF, {1, 2, 3}), {"Parameters", field("Parameters", "01 02 03 ")}},
       "HCI_Vendor_Specific"},
      {{"amp status", evt(0x4D, {0, 6}),
        {"Parameters", field("Status", "Success (0x00)"),
         field("Controller Status", "6 (Usable with Full Capacity)")}},
       "HCI_Amp_Status_Change"},
      {{"parameters claimed past the buffer", evt(0x06, {0, 1}, 3),
        {"Parameters", field("Status", "Success (0x00)"), kLenErr}},
       "HCI_Authentication_Complete"},
  };
  for (const auto& [c, name] : cases) {
    // Param Len is taken from the packet's own length byte, not from the bytes present. The
    // authentication case therefore expects 3 although only two parameters follow.
    Lines want = {"--", header(name, c.pkt[0], c.pkt[1])};
    want.insert(want.end(), c.body.begin(), c.body.end());
    want.push_back("--");
    EXPECT_EQ(decode(c.pkt), want) << c.what;
  }
}

// Covers packets that get no header line, then the edges where a header does appear. Code 0x4E has
// an entry in the name table but is still reported as unknown, while 0x24 in the goldens gets its
// reserved name in a normal header.
TEST_F(HciEvt, CodesWithoutHeader) {
  EXPECT_EQ(decode(evt(0x4E, {})), (Lines{"--", "Error - Unknown HCI event: 78 [0x4e] Length: 0", "--"}));
  EXPECT_EQ(decode(evt(0x80, {1})), (Lines{"--", "Error - Unknown HCI event: 128 [0x80] Length: 1", "--"}));
  // Text event: no separator after it; bounded by the parameters.
  EXPECT_EQ(decode(evt(0xEF, {0, 'h', 'i', 0, 'x'})), (Lines{"--", "hi"}));
  // No NUL here, so the end of the parameters stops the text. The leading 0 byte is not part of
  // what is printed.
  EXPECT_EQ(decode(evt(0xEF, {0, 'o', 'k'})), (Lines{"--", "ok"}));
  // A newline inside the text is written as \x0a, which keeps the message on one log line.
  EXPECT_EQ(decode(evt(0xEF, {0, 'a', '\n', 'b'})), (Lines{"--", "a\\x0ab"}));
  // With no length byte there is nothing to put in a header, so the error stands alone between the
  // separators.
  EXPECT_EQ(decode({0x0E}), (Lines{"--", kLenErr, "--"}));
  // A length of 0 is enough for a header, but the "Parameters" line is left out before the error.
  EXPECT_EQ(decode(evt(0x0E, {})), (Lines{"--", header("HCI_Command_Complete", 0x0E, 0), kLenErr, "--"}));
  Lines l = decode(evt(0x01, {0}), 0x1003);
  // Stops the test here if the block is short, since l[1] is indexed next.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[1], header("HCI_Inquiry_Complete", 1, 1, 3));
}

TEST(HciEvtNames, Table) {
  EXPECT_STREQ(hcidisp_evt_name[0x00], "??? Unknown event ???");
  EXPECT_STREQ(hcidisp_evt_name[0x3A], "Reserved (0x3a)");
  EXPECT_STREQ(hcidisp_evt_name[0x4E], "Reserved (0x4E)");
  // An array with fewer initializers than elements fills the rest with null pointers, so this loop
  // catches a table left short at its end.
  for (const char* n : hcidisp_evt_name) EXPECT_NE(n, nullptr);
}

}  // namespace
