// HCI command decoder: whole blocks as written to the log, from wire bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/hci_disp.h"
#include "decoders/hci_layout.h"
#include "tests/decoders/hci_log_capture.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::field;
using hvp::test::HciBuf;
using hvp::test::label_only;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Shared by the packets whose length disagrees with their layout. It is expected as the last body
// line, after whatever fields could still be decoded.
const std::string kLenErr = "ERROR - parameter length wrong for the command opcode";

// Builds a command packet: opcode low byte first, one length byte, then the parameters. A negative
// plen takes the length from params; any other value is written as given, so a test can make the
// length byte disagree with the bytes that follow. Opcode 0x0401 with five parameters gives 01 04
// 05 and then the five.
Bytes cmd(uint16_t opcode, const Bytes& params, int plen = -1) {
  return hvp::test::Join({static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                          static_cast<uint8_t>(plen < 0 ? params.size() : static_cast<size_t>(plen))},
                         params);
}

// Rebuilds the line that follows the opening "--". The plen argument is the packet's length byte,
// not the number of parameter bytes present.
std::string header(const char* name, uint16_t opcode, int plen, int ctrl = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "SENT Command to HCI. Name: %s  (Hex Code: 0x%04x  Param Len: %d) Ctrl(%d)", name,
                opcode, plen, ctrl);
  return buf;
}

class HciCmd : public ::testing::Test {
 protected:
  // Runs one packet through the decoder and returns the lines it logged. The event code carries
  // the controller number: the default 0x2000 goes with Ctrl(0), while 0x2002 gives Ctrl(2).
  Lines decode(const Bytes& pkt, uint16_t event = 0x2000) {
    HciBuf b(pkt, event);
    RPC_DispHciCmd(b.hdr());
    return log_.take();
  }
  hvp::test::LogCapture log_;
};

// One packet and the block expected for it. Opcode and length are not stored here because the loop
// reads them back out of pkt, so only the name and the body need stating.
struct Golden {
  const char* what;
  Bytes pkt;
  Lines body;  // between the header lines and the closing "--"
  const char* name;
};

TEST_F(HciCmd, Goldens) {
  // The remaining length, 2c 01 on the wire, is 0x012c or 300, deliberately more than the 248
  // fragment bytes appended below. With the five leading bytes the parameters come to 253, which
  // still fits the one-byte length.
  Bytes assoc = {0x07, 0x00, 0x00, 0x2c, 0x01};  // handle 7, so far 0, remaining 300
  for (int i = 0; i < 248; ++i) assoc.push_back(static_cast<uint8_t>(i));
  Lines assoc_lines = {"Parameters", field("Physical Link Handle", "7 (0x07)"), field("Length So Far", "0 (0x0000)"),
                       field("AMP Assoc Remaining Length", "300 (0x012c)")};
  // Sixteen bytes to a row: 248 bytes make fifteen full rows and a last one of eight, so the inner
  // loop also stops at 248. The space after the final byte of a row is part of the expected text.
  for (int row = 0; row < 248; row += 16) {
    std::string v;
    for (int i = row; i < row + 16 && i < 248; ++i) {
      char h[4];
      std::snprintf(h, sizeof h, "%02x ", i);
      v += h;
    }
    // Only the first row carries the field name. Later rows are labelled with their offset in two
    // upper-case hex digits, from 10 up to F0.
    char lab[8];
    std::snprintf(lab, sizeof lab, "%02X", row);
    assoc_lines.push_back(field(row == 0 ? "Association Data Fragment" : lab, v));
  }

  // A count of two, then two groups of 22 bytes: a six-byte address and a sixteen-byte key, 45
  // bytes in all. The address goes out low byte first, so k = 1 is displayed as aa-00-00-00-00-01.
  Bytes keys = {2};
  for (uint8_t k = 1; k <= 2; ++k) {
    Bytes addr = {k, 0, 0, 0, 0, 0xaa};
    keys.insert(keys.end(), addr.begin(), addr.end());
    keys.insert(keys.end(), 16, 0x5a);
  }

  // Numbers arrive low byte first, and addresses and the LAP print last byte first, so 1, 2, 3
  // becomes 03-02-01. A field is printed only if all its bytes are there: HCI_Inquiry with two
  // bytes has too few for the three-byte LAP and shows just the length error, while four bytes
  // still give the LAP and the inquiry length before it.
  const std::vector<Golden> cases = {
      {"inquiry: LAP last byte first",
       cmd(0x0401, {1, 2, 3, 4, 5}),
       {"Parameters", field("LAP", "03-02-01"), field("Inquiry Length (units 1.28 secs)", "4 (0x04)"),
        field("Number of Responses", "5 (0x05)")},
       "HCI_Inquiry"},
      {"vendor parameters, no length error",
       cmd(0xFC15, {1, 2, 3, 4, 5, 6}),
       {"Parameters", field("Vendor Specific Params", "01 02 03 04 05 06 ")},
       ""},
      {"no-parameter command with parameters",
       cmd(0x0402, {0, 0}),
       {"Parameters", kLenErr},
       "HCI_Inquiry_Cancel"},
      {"named without layout",
       cmd(0x0C69, {}),
       {"Error - Unknown HCI command: 3177 [0xc69] Length: 0"},
       "HCI_Read_BE_Flush_Tout"},
      {"neither name nor layout",
       cmd(0x0C02, {9}),
       {"Parameters", "Error - Unknown HCI command: 3074 [0xc02] Length: 1"},
       "?? Unknown ??"},
      {"reset",
       cmd(0x0C03, {}),
       {},
       "HCI_Reset"},
      {"stored link keys: groups numbered, keys never shown",
       cmd(0x0C11, keys),
       {"Parameters", field("Num Keys", "2 (0x02)"), field("BD Addr [1]", "aa-00-00-00-00-01"),
        label_only("Link Key[1]"), field("BD Addr [2]", "aa-00-00-00-00-02"), label_only("Link Key[2]")},
       "HCI_Write_Stored_Link_Key"},
      {"AMP assoc fragment capped at 248 bytes", cmd(0x140B, assoc), assoc_lines, "HCI_Write_Remote_AMP_Assoc"},
      {"PIN never shown",
       cmd(0x040D, {1, 2, 3, 4, 5, 6, 4, '1', '2', '3', '4', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       {"Parameters", field("BD_ADDR of pin code device", "06-05-04-03-02-01"), field("PIN Length", "4 (0x04)"),
        label_only("PIN Code")},
       "HCI_Pin_Code_Request_Reply"},
      {"passkey never shown",
       cmd(0x042E, {1, 2, 3, 4, 5, 6, 0x3f, 0x42, 0x0f, 0x00}),
       {"Parameters", field("BD_ADDR of remote", "06-05-04-03-02-01"), label_only("Numeric Value")},
       "HCI_User_Passkey_Request_Reply"},
      {"host completed packets",
       cmd(0x0C35, {2, 0x01, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00}),
       {"Parameters", field("Num Handles", "2 (0x02)"), field("Connection Handle [1]", "1 (0x0001)"),
        field("Num Completed Pkts [1]", "3 (0x0003)"), field("Connection Handle [2]", "2 (0x0002)"),
        field("Num Completed Pkts [2]", "1 (0x0001)")},
       "HCI_Host_Num_Of_Completed_Packets"},
      {"write EIR: FEC only, no length check",
       cmd(0x0C52, Bytes(241, 0)),
       {"Parameters", field("FEC Required", "0 (0x00)")},
       "HCI_Write_Extended_Inquiry_Result"},
      {"create connection",
       cmd(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xcc, 1, 0, 0x00, 0x80, 1}),
       {"Parameters", field("BD_ADDR of remote device", "06-05-04-03-02-01"),
        field("Packet Types Supported", "0xcc18 ( 2-DH1 3-DH1 DM1 DH1 2-DH3 3-DH3 DM3 DH3 2-DH5 3-DH5 DM5 DH5 )"),
        field("Page Scan Repetition Mode", "1 (0x01)"), field("Page Scan Mode(BT1.1) / Reserved(BT1.2)", "0 (0x00)"),
        field("Clock Offset", "32768 (0x8000)"), field("Allow Role Switch", "1 (0x01)")},
       "HCI_Create_Connection"},
      {"set event filter",
       cmd(0x0C05, {2, 2, 1, 2, 3, 4, 5, 6, 2}),
       {"Parameters", field("Filter Type", "Conn. setup (2)"),
        field("Condition Type", "Accept conn. from specific BD_ADDR (2)"), field("BD Addr", "06-05-04-03-02-01"),
        field("Auto accept (1 = no, 2 = yes)", "2 (0x02)")},
       "HCI_Set_Event_Filter"},
      {"local name",
       [] {
         // The name field has a fixed size of 248 bytes, zero-filled after the text. The expected
         // length of 3 is one more than the two letters.
         Bytes n(248, 0);
         n[0] = 'h';
         n[1] = 'v';
         return cmd(0x0C13, n);
       }(),
       {"Parameters", field("Local Name", "hv  (len: 3)")},
       "HCI_Change_Local_Name\\HCI_Write_Local_Name"},
      {"event mask last byte first",
       cmd(0x0C01, {0xff, 0xff, 0xfb, 0xff, 0x07, 0xf8, 0xbf, 0x3d}),
       {"Parameters", field("Event Mask", "3d bf f8 07 ff fb ff ff ")},
       "HCI_Set_Event_Mask"},
      {"length byte shorter than the layout",
       cmd(0x0401, {1, 2, 3, 4, 5}, 4),
       {"Parameters", field("LAP", "03-02-01"), field("Inquiry Length (units 1.28 secs)", "4 (0x04)"), kLenErr},
       "HCI_Inquiry"},
      {"length byte longer than the layout",
       cmd(0x0401, {1, 2, 3, 4, 5, 6}),
       {"Parameters", field("LAP", "03-02-01"), field("Inquiry Length (units 1.28 secs)", "4 (0x04)"),
        field("Number of Responses", "5 (0x05)"), kLenErr},
       "HCI_Inquiry"},
      {"buffer shorter than the length byte: what it holds, nothing past it",
       cmd(0x0401, {1, 2, 3, 4}, 5),
       {"Parameters", field("LAP", "03-02-01"), field("Inquiry Length (units 1.28 secs)", "4 (0x04)"), kLenErr},
       "HCI_Inquiry"},
      {"buffer far shorter than the length byte",
       cmd(0x0401, {1, 2}, 5),
       {"Parameters", kLenErr},
       "HCI_Inquiry"},
  };
  for (const auto& c : cases) {
    // Bytes 0 and 1 give the opcode back, 01 04 becoming 0x0401, and byte 2 is the declared
    // length. In the mismatch cases the header therefore shows the declared length, such as 4 when
    // five parameters follow.
    Lines want = {"--", header(c.name, static_cast<uint16_t>(c.pkt[0] | c.pkt[1] << 8), c.pkt[2])};
    want.insert(want.end(), c.body.begin(), c.body.end());
    want.push_back("--");
    // The whole block is compared, so an extra, missing or reordered line fails too. The label
    // identifies the row, and the loop carries on after a failure.
    EXPECT_EQ(decode(c.pkt), want) << c.what;
  }
}

TEST_F(HciCmd, SecretsNeverReachTheLog) {
  Bytes key(16, 0xC3);
  Bytes p = {1, 2, 3, 4, 5, 6};
  p.insert(p.end(), key.begin(), key.end());
  // The copy has to come after the first key is appended: it then holds the address and one
  // 16-byte value, and the next line adds a second, making 38 bytes.
  Bytes oob = p;
  oob.insert(oob.end(), key.begin(), key.end());
  // The 16 here matches the sixteen key bytes appended next.
  Bytes amp = {1, 16, 3};
  amp.insert(amp.end(), key.begin(), key.end());
  for (const Bytes& pkt : {cmd(0x040B, p), cmd(0x0430, oob), cmd(0x0435, amp), cmd(0x0436, amp)}) {
    for (const auto& l : decode(pkt)) {
      // Key bytes are all 0xC3, which is 195 in decimal, so both spellings are searched for. The
      // other parameter bytes, opcodes and lengths contain neither string; a new packet in this
      // list must keep to that or it will fail without leaking anything.
      EXPECT_EQ(l.find("c3"), std::string::npos) << l;
      EXPECT_EQ(l.find("195"), std::string::npos) << l;
    }
  }
  // The passkey 999999 (0x000f423f) appears in no form.
  for (const auto& l : decode(cmd(0x042E, {1, 2, 3, 4, 5, 6, 0x3f, 0x42, 0x0f, 0x00}))) {
    EXPECT_EQ(l.find("999999"), std::string::npos) << l;
    // Leaving the leading zeros out of the search text lets it match both 0xf423f and 0x000f423f.
    EXPECT_EQ(l.find("f423f"), std::string::npos) << l;
  }
}

TEST_F(HciCmd, ShortPacketsAndController) {
  // Two bytes hold an opcode but no length byte, so no header line is possible and the error
  // stands alone between the markers. An empty packet gives the same block.
  EXPECT_EQ(decode({0x01, 0x04}), (Lines{"--", kLenErr, "--"}));
  EXPECT_EQ(decode({}), (Lines{"--", kLenErr, "--"}));
  Lines l = decode(cmd(0x0C03, {}), 0x2002);
  // Stops the test before l[1] is read if the block has another size. Reset has no parameters,
  // which leaves just the two markers and the header.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], header("HCI_Reset", 0x0C03, 0, 2));
}

TEST(HciCmdNames, Table) {
  // Pins the size of the name table, so adding or removing a name means changing this number as
  // well.
  EXPECT_EQ(hcidisp_num_cmd_names(), 161u);
  EXPECT_STREQ(HCIGetCmdDescr(0x0000), "HCI No Operation");
  EXPECT_STREQ(HCIGetCmdDescr(0x0805), "HCI_Park_Mode\\HCI_Park_State");
  EXPECT_STREQ(HCIGetCmdDescr(0x1804), "HCI_Write_Simple_Pairing_Debug_Mode");
  // Vendor opcodes yield an empty string, unlike the unknown ones below, which yield a visible
  // placeholder. The golden for 0xFC15 relies on the same empty name.
  EXPECT_STREQ(HCIGetCmdDescr(0xFC00), "");
  EXPECT_STREQ(HCIGetCmdDescr(0x0C02), "?? Unknown ??");
  EXPECT_STREQ(HCIGetCmdDescr(0x2001), "?? Unknown ??");
}

}  // namespace
