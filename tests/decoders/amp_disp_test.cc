// A2MP decoder: messages in, lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"
#include "tests/support/hci_bytes.h"

namespace {

using upper_test::field;
using upper_test::has_line;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Feeds hand-built A2MP messages to RPC_DispAMPFrame and checks the text lines it produces. msg
// puts the four-byte header before a payload and run decodes the result for a fixed peer address.
// The tests then compare the whole output or look for single lines. The last test cuts messages
// short and compares no output.
const uint8_t kPeer[6] = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
// Expected when a message's length does not match its contents; other tests check that it is
// absent.
const std::string kErr = "ERROR - parameter length wrong for the command op_code";

// The header is code, identifier and a little-endian 16-bit length. A negative len declares the
// payload's real size; another value makes the header disagree with the bytes that follow.
Bytes msg(uint8_t code, uint8_t id, const Bytes& payload, int len = -1) {
  uint16_t n = len < 0 ? static_cast<uint16_t>(payload.size()) : static_cast<uint16_t>(len);
  return hvp::test::Join({code, id, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}, payload);
}
Lines run(const Bytes& b, uint8_t recv = 1) { return upper_test::decode(RPC_DispAMPFrame, b, 0, recv, kPeer); }

TEST(AmpDisp, DiscoverResponseGolden) {
  // The payload is the MTU (0x029A = 666), a two-byte feature mask, then three bytes per
  // controller: ID, type and status.
  Lines l = run(msg(3, 2, {0x9A, 0x02, 0x00, 0x00, 0, 0, 1, 1, 255, 1}));
  EXPECT_EQ(l, (Lines{"AMP RECV    -          AMP Discover response ID:2 len:10 from BDA 00-1b-dc-0a-0b-0c",
                      field("MTU/MPS", "666"), field("Extended features mask", "0"),
                      field("Controller 0", "ID:0 Type:BR/EDR (0) Status:1"),
                      field("Controller 1", "ID:1 Type:fake AMP PAL (255) Status:1"), "--"}));
}

TEST(AmpDisp, DiscoverResponseLengthError) {
  // Three whole controllers take 4 + 3 * 3 = 13 bytes, so the fourteenth is left over and raises
  // the length error after the controllers have been listed. With recv 0 the first line reads SENT
  // and "to".
  Lines l = run(msg(3, 2, {0x9A, 0x02, 0x00, 0x00, 0, 0, 1, 1, 255, 1, 2, 1, 1, 9}), 0);
  EXPECT_EQ(l[0], "AMP SENT    -          AMP Discover response ID:2 len:14 to BDA 00-1b-dc-0a-0b-0c");
  EXPECT_TRUE(has_line(l, field("Controller 2", "ID:2 Type:802.11 (1) Status:1")));
  EXPECT_EQ(l[l.size() - 2], kErr);
}

TEST(AmpDisp, CommandRejects) {
  Lines a = run(msg(1, 1, {0x00, 0x00, 0x07}));
  EXPECT_TRUE(has_line(a, field("Reason", "Command Not Recognized (0x0000)")));
  EXPECT_TRUE(has_line(a, field("Reason Data", "07 ")));
  EXPECT_FALSE(has_line(a, kErr));
  // An unknown reason is printed under a lower-case label with its code in two digits.
  Lines b = run(msg(1, 1, {0x05, 0x00}));
  EXPECT_TRUE(has_line(b, field("reason", "?? Unknown ?? (05)")));
}

TEST(AmpDisp, AssocAndUnknown) {
  Bytes p = {0x01, 0x00};
  // Assoc bytes are printed 16 to a line, so 29 of them leave 13 for a second line, which is
  // labelled 0.
  for (uint8_t i = 0; i < 29; ++i) p.push_back(i);
  Lines l = run(msg(9, 4, p));
  EXPECT_TRUE(has_line(l, field("AMP ASSOC", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ")));
  EXPECT_TRUE(has_line(l, field("0", "10 11 12 13 14 15 16 17 18 19 1a 1b 1c ")));
  EXPECT_FALSE(has_line(l, kErr));
  Lines u = run(msg(14, 1, {1, 2}));
  EXPECT_EQ(u, (Lines{"AMP RECV    -                           ???? ID:1 len:2 from BDA 00-1b-dc-0a-0b-0c",
                      "Error - Unknown AMP protocol command: 14 [0x0e] Length: 2", "--"}));
}

TEST(AmpDisp, GetInfoAndCreateResponses) {
  // Multi-byte fields are little-endian: 40 42 0F 00 is 0x000F4240, or 1000000, and the closing 20
  // 00 is 32.
  Lines g = run(msg(7, 3, {0x01, 0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x10, 0, 0, 0x10, 0, 0, 0, 0xFF, 0xFF, 0x20, 0x00}));
  EXPECT_TRUE(has_line(g, field("Status", "Success (0)")));
  EXPECT_TRUE(has_line(g, field("Total Bandwidth", "1000000")));
  EXPECT_TRUE(has_line(g, field("PAL Capabilities", "0xffff")));
  EXPECT_TRUE(has_line(g, field("AMP Assoc Size", "32")));
  EXPECT_FALSE(has_line(g, kErr));
  EXPECT_TRUE(has_line(run(msg(11, 5, {1, 2, 3})), field("Status", "Create Collision (3)")));
  EXPECT_TRUE(has_line(run(msg(13, 5, {1, 2, 2})), field("Status", "Create not in progress (2)")));
}

TEST(AmpDisp, ShortMessagesStayInBounds) {
  Bytes whole = msg(7, 3, {0x01, 0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x10, 0, 0, 0x10, 0, 0, 0, 0xFF, 0xFF, 0x20, 0x00});
  // Tries every prefix of the 22-byte message, from empty to whole, while the header goes on
  // declaring 18 payload bytes.
  for (size_t cut = 0; cut <= whole.size(); ++cut) run(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
  // The header declares 200 payload bytes where 8 follow.
  for (size_t cut = 0; cut <= 10; ++cut) run(msg(9, 4, {0x01, 0x00, 1, 2, 3, 4, 5, 6}, 200));
}

}  // namespace
