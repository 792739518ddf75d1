// BNEP decoder: packets in, lines out.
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

// BNEP has a single kind of packet, so the layer-specific argument is fixed at 0.
Lines run(const Bytes& b, uint8_t recv = 1) { return upper_test::decode(RPC_DispBnep, b, 0, recv); }
using upper_test::cat;
const Bytes kDst = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kSrc = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

TEST(BnepDisp, ArpRequestGolden) {
  Bytes arp = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
  arp.insert(arp.end(), kSrc.begin(), kSrc.end());
  arp.insert(arp.end(), {192, 168, 44, 2, 0, 0, 0, 0, 0, 0, 192, 168, 44, 1});
  // The length in the first line counts the whole packet: one type byte, two addresses, two
  // protocol bytes and 28 bytes of ARP make 43.
  Lines l = run(cat({Bytes{0x00}, kDst, kSrc, Bytes{0x08, 0x06}, arp}), 0);
  EXPECT_EQ(l, (Lines{"BNEP SENT Packet: General Ethernet (0x00)  Ext: 0  Len: 43",
                      field("Dst Addr", "ff ff ff ff ff ff "), field("Src Addr", "00 1b dc 01 02 03 "),
                      field("Protocol", "0x0806  ARP"), field("Hw Type", "1 (0x0001)"),
                      field("Protocol Type", "2048 (0x0800)"), field("Hardware Addr Len", "6 (0x06)"),
                      field("Protocol Addr Len", "4 (0x04)"), field("Op Code", "1 (ARP Request)"),
                      field("Sender Hw Addr", "00 1b dc 01 02 03 "), field("Sender IP Addr", "192.168.44.2"),
                      field("Target Hw Addr", "00 00 00 00 00 00 "), field("Target IP Addr", "192.168.44.1")}));
}

TEST(BnepDisp, ProtocolNames) {
  // Type 0x02 leaves out both addresses, so the protocol follows the type byte directly. For IPv6
  // only the name is printed, not the payload.
  EXPECT_EQ(run({0x02, 0x86, 0xDD, 0x60, 0x00}),
            (Lines{"BNEP RECV Packet: Compressed Ethernet (0x02)  Ext: 0  Len: 5", field("Protocol", "0x86dd  IPv6")}));
  // An unknown protocol keeps the two spaces after its number, with no name behind them.
  EXPECT_TRUE(has_line(run({0x02, 0x12, 0x34}), field("Protocol", "0x1234  ")));
}

TEST(BnepDisp, ControlMessages) {
  // The third byte is the UUID size and applies to both UUIDs, the destination coming first.
  Lines s2 = run({0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15});
  EXPECT_TRUE(has_line(s2, field("Command", "Connection request (1)")));
  EXPECT_TRUE(has_line(s2, field("Dest UUID", "4374 (0x1116)")));
  EXPECT_TRUE(has_line(s2, field("Src UUID", "4373 (0x1115)")));
  Bytes u16 = {0x01, 0x01, 0x10};
  // With size 0x10 each UUID has 16 bytes. It is printed as four 32-bit groups without leading
  // zeros, so 00001116 shows as 1116.
  for (int k = 0; k < 2; ++k) u16.insert(u16.end(), {0, 0, 0x11, 0x16, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34, 0xFB});
  EXPECT_TRUE(has_line(run(u16), field("Dest UUID", "0x 1116.1000.80000080.5f9b34fb")));
  // The length field counts bytes, not ranges. A range is a two-byte start and a two-byte end, so
  // 8 bytes make 2 ranges.
  Lines f = run({0x01, 0x03, 0x00, 0x08, 0x08, 0x00, 0x08, 0x00, 0x86, 0xDD, 0x86, 0xDD});
  EXPECT_TRUE(has_line(f, field("Number of Protocol Ranges", "2")));
  EXPECT_TRUE(has_line(f, field("Range 2  Start", "0x86dd   End: 0x86dd")));
  // For an unknown control type the byte after it, 0xAA, is not interpreted.
  EXPECT_EQ(run({0x01, 0x09, 0xAA}), (Lines{"BNEP RECV Packet: Control Msg (0x01)  Ext: 0  Len: 3",
                                            field("Command", "?? Unknown ?? (9)")}));
}

TEST(BnepDisp, ChainedExtensions) {
  Bytes big(20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  // The top bit of a type byte says that an extension header follows. 0x82 leads to 0x81 with
  // three bytes, which leads to 0x01 with twenty. 0x01 has the bit clear and ends the chain.
  Lines l = run(cat({Bytes{0x82, 0x08, 0x00, 0x81, 0x03, 1, 2, 3, 0x01, 0x14}, big}));
  EXPECT_EQ(upper_test::count_prefix(l, "--- Extension header begin ---"), 2u);
  EXPECT_TRUE(has_line(l, field("Data bytes", "01 02 03 ")));
  // Of the twenty bytes only the first sixteen are shown, so no row may appear for bytes 0x10 to
  // 0x13.
  EXPECT_TRUE(has_line(l, field("Next few bytes", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ")));
  EXPECT_FALSE(has_line(l, field("0", "10 11 12 13 ")));
}

// Builds the packet from the inside out, because the UDP and IP headers need the lengths of what
// they carry.
Bytes udp_dhcp() {
  Bytes dhcp = {0x02, 0x01, 0x06, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x00, 0x00};
  dhcp.insert(dhcp.end(), 16, 0x00);                                  // four addresses
  dhcp.insert(dhcp.end(), {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03});      // client hw addr
  // The client address field is 16 bytes wide, so ten zeros follow the six address bytes.
  dhcp.insert(dhcp.end(), 10, 0x00);
  // The server name takes 64 bytes and the boot file name 128. Both must be there in full for the
  // options to start at the right place.
  dhcp.insert(dhcp.end(), 64 + 128, 0x00);
  // The options start with the DHCP magic cookie. Then comes option 0x35 (message type) with the
  // value 2, and the end mark 0xFF.
  dhcp.insert(dhcp.end(), {0x63, 0x82, 0x53, 0x63, 0x35, 0x01, 0x02, 0xFF});
  // From port 67 to port 68, server to client. The length includes the UDP header: 244 + 8 = 252.
  Bytes udp = {0x00, 0x43, 0x00, 0x44, static_cast<uint8_t>((dhcp.size() + 8) >> 8),
               static_cast<uint8_t>(dhcp.size() + 8), 0x00, 0x00};
  size_t total = 20 + udp.size() + dhcp.size();
  // 0x45 is IPv4 with a 20-byte header, and 17 is UDP. The total is 20 + 8 + 244 = 272 bytes.
  Bytes ip = {0x45, 0x00, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x00, 0x01, 0x00, 0x00, 64,
              17, 0x00, 0x00, 192, 168, 44, 1, 255, 255, 255, 255};
  return cat({Bytes{0x00}, kDst, kSrc, Bytes{0x08, 0x00}, ip, udp, dhcp});
}

TEST(BnepDisp, DhcpToPort68) {
  Lines l = run(udp_dhcp());
  EXPECT_TRUE(has_line(l, field("Protocol", "17  UDP")));
  EXPECT_TRUE(has_line(l, field("Dest Port", "68 (0x0044)")));
  EXPECT_TRUE(has_line(l, field("DHCP       Reply", "2 (0x02)")));
  EXPECT_TRUE(has_line(l, field("XID", "3735928559 (0xdeadbeef)")));
  EXPECT_TRUE(has_line(l, field("Options", "63 82 53 63 35 01 02 ff ")));
  // After the decoded fields the first sixteen bytes of the UDP payload are shown once more in raw
  // form.
  EXPECT_EQ(l.back(), field("Next few bytes", "02 01 06 00 de ad be ef 00 00 00 00 00 00 00 00 "));
}

TEST(BnepDisp, VlanTag) {
  // Protocol 0x8100 announces a two-byte tag. The real protocol, 0x0806, comes after it, and
  // decoding carries on from there. The ARP body is cut after its first field, which is still
  // printed.
  Lines l = run(cat({Bytes{0x02, 0x81, 0x00, 0x20, 0x05, 0x08, 0x06}, Bytes{0x00, 0x01}}));
  EXPECT_TRUE(has_line(l, field("802.1P header bytes", "20.05")));
  EXPECT_TRUE(has_line(l, field("Protocol", "0x0806  ARP")));
  EXPECT_TRUE(has_line(l, field("Hw Type", "1 (0x0001)")));
}

TEST(BnepDisp, ShortPacketsStayInBounds) {
  Bytes whole = udp_dhcp();
  // All cuts of the 287-byte packet are tried, so each header is cut at every position.
  for (size_t cut = 0; cut <= whole.size(); ++cut) run(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
  // An extension chain with length fields, cut at every byte in the same way.
  Bytes ext = {0x81, 0x03, 0x00, 0x08, 0x00, 0x10, 0x05, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (size_t cut = 0; cut <= ext.size(); ++cut) run(Bytes(ext.begin(), ext.begin() + static_cast<long>(cut)));
}

}  // namespace
