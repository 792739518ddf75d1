// ACL and SCO data display, and the SLIP display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/hci_disp.h"
#include "tests/decoders/hci_log_capture.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::HciBuf;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Packs handle and flags into one 16-bit word and the data length into another, both low byte
// first. A dlen of zero or more replaces the real size, which lets a packet claim more data than
// it carries.
Bytes acl(uint16_t hf, const Bytes& data, int dlen = -1) {
  size_t n = dlen < 0 ? data.size() : static_cast<size_t>(dlen);
  return hvp::test::Join(
      {static_cast<uint8_t>(hf), static_cast<uint8_t>(hf >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)},
      data);
}

// Values wrap after 0xff, so sequences longer than 256 bytes repeat.
Bytes seq(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Dump rows (debug lines after the "Data" title and the column header).
size_t dump_rows(const Lines& l) {
  size_t n = 0;
  for (const auto& s : l) {
    // A row looks like "D|0000: ...", with its colon at index 6. The title "D|Data" is exactly six
    // characters long, so the size check rejects it and also keeps s[6] in range.
    if (s.rfind("D|", 0) == 0 && s.size() > 6 && s[6] == ':') ++n;
  }
  return n;
}

class HciData : public ::testing::Test {
 protected:
  // A nonzero recv gives the "RCVD ... from HCI" wording and zero gives "SENT ... to HCI".
  Lines acl_out(const Bytes& pkt, uint8_t recv) {
    HciBuf b(pkt, 0x1100);
    RPC_DispHciAclData(b.hdr(), recv);
    return log_.take();
  }
  Lines sco_out(const Bytes& pkt, uint8_t recv) {
    HciBuf b(pkt, 0x1200);
    RPC_DispHciScoData(b.hdr(), recv);
    return log_.take();
  }
  // Takes the raw frame, delimiters included, with no HCI buffer around it.
  Lines slip_out(const Bytes& frame, uint8_t recv = 1, uint8_t oof = 0) {
    RPC_DispSlipPacket(frame.data(), static_cast<int>(frame.size()), recv, oof);
    return log_.take();
  }
  hvp::test::LogCapture log_;
};

TEST_F(HciData, AclHeaderAndDump) {
  Lines l = acl_out(acl(0x2001, {1, 2, 3, 4}), 1);
  // Two markers, the header, the dump title, the column header and one row.
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0], "--");
  // The word 0x2001 splits into handle 0x001 in the low 12 bits, boundary 2 in the next two and
  // broadcast 0 in the top two. The preview stops after three bytes though four were sent.
  EXPECT_EQ(l[1],
            "RCVD ACL Data from HCI. Handle: 0x001  Boundary: 2  Brdcst: 0  Len: 4  Data: 0x01 0x02 0x03 ...");
  EXPECT_EQ(l[2], "D|Data");
  EXPECT_EQ(l[4], "D|0000: 01 02 03 04                                     ....");
  EXPECT_EQ(l[5], "--");

  l = acl_out(acl(0xC00B, {9}), 0);
  ASSERT_GE(l.size(), 2u);
  // 0xC00B has both top bits set, hence broadcast 3 with boundary 0. With a single data byte the
  // preview shows just that one.
  EXPECT_EQ(l[1], "SENT ACL Data to HCI. Handle: 0x00b  Boundary: 0  Brdcst: 3  Len: 1  Data: 0x09 ...");

  // Long packets dump only their start.
  EXPECT_EQ(dump_rows(acl_out(acl(1, seq(1100)), 1)), 4u);
  // 1017 bytes are dumped in full, 63 whole rows and a partial one. One byte more and the dump
  // drops to four rows, so these two sizes pin the limit.
  EXPECT_EQ(dump_rows(acl_out(acl(1, seq(1017)), 1)), 64u);
  EXPECT_EQ(dump_rows(acl_out(acl(1, seq(1018)), 1)), 4u);
}

TEST_F(HciData, AclNeverReadsPastThePacket) {
  // The length field claims more than the buffer holds.
  Lines l = acl_out(acl(1, {7, 8}, 300), 1);
  ASSERT_GE(l.size(), 2u);
  // The header repeats the claimed 300, while the preview and the dump stop at the two bytes
  // present.
  EXPECT_EQ(l[1], "RCVD ACL Data from HCI. Handle: 0x001  Boundary: 0  Brdcst: 0  Len: 300  Data: 0x07 0x08 ...");
  EXPECT_EQ(dump_rows(l), 1u);
  l = acl_out(acl(1, {}, 0), 1);
  EXPECT_EQ(l[1], "RCVD ACL Data from HCI. Handle: 0x001  Boundary: 0  Brdcst: 0  Len: 0  Data: ...");
  // Three bytes cannot hold the four-byte ACL header, so a message replaces the normal display.
  EXPECT_EQ(acl_out({1, 0, 4}, 1), (Lines{"--", "RCVD ACL Data: packet too short (3 bytes)", "--"}));
}

TEST_F(HciData, MultiAv) {
  Bytes d = {2, 0x01, 0x05, 0x00};  // 2 sinks, FCR mask 0x01, AV length 5
  // A sink record is twelve bytes, six 16-bit values low byte first: handle and flags 0x2001,
  // length 16, L2CAP length 12, cid 0x41, control 0x0102 and fcs 0xbeef.
  Bytes r0 = {0x01, 0x20, 0x10, 0x00, 0x0c, 0x00, 0x41, 0x00, 0x02, 0x01, 0xef, 0xbe};
  Bytes r1 = {0x02, 0x20, 0x11, 0x00, 0x0d, 0x00, 0x42, 0x00, 0x03, 0x01, 0xad, 0xde};
  d.insert(d.end(), r0.begin(), r0.end());
  d.insert(d.end(), r1.begin(), r1.end());
  Bytes media = {0x90, 0x91, 0x92, 0x93, 0x94};
  d.insert(d.end(), media.begin(), media.end());
  Lines l = acl_out(acl(0x0AAA, d), 0);
  ASSERT_GE(l.size(), 5u);
  // Len 33 is the four leading bytes, two records of twelve and five media bytes.
  EXPECT_EQ(l[1], "SENT MULTI-AV Data to HCI. Handle: 0x0aaa Len: 33 SNK cnt:2  FCR msk:0x1 AV len:5");
  EXPECT_EQ(l[2], "[0] HCI Handle: 0x001  Boundary: 2  Brdcst: 0  Len: 16  L2CAP len:12, cid:0x41, control:0x102, fcs:0xbeef");
  // Mask 0x1 has only the bit for sink 0 set, so control and fcs are left out here although the
  // record contains them.
  EXPECT_EQ(l[3], "[1] HCI Handle: 0x002  Boundary: 2  Brdcst: 0  Len: 17  L2CAP len:13, cid:0x42");
  // Offsets start at the media data; the sink records are not part of the dump.
  EXPECT_EQ(l[6], "D|0000: 90 91 92 93 94                                  .....");
  // Received on that handle: an ordinary packet.
  l = acl_out(acl(0x0AAA, {1}), 1);
  EXPECT_EQ(l[1], "RCVD ACL Data from HCI. Handle: 0xaaa  Boundary: 0  Brdcst: 0  Len: 1  Data: 0x01 ...");
  // Sink records that run out of bytes end the display: no media dump.
  l = acl_out(acl(0x0AAA, {9, 0xff, 0x05, 0x00, 1, 2, 3}), 0);
  // Nine sinks are claimed but three bytes remain, less than one record. Only the header line and
  // the markers are left.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], "SENT MULTI-AV Data to HCI. Handle: 0x0aaa Len: 7 SNK cnt:9  FCR msk:0xff AV len:5");
}

TEST_F(HciData, Sco) {
  // SCO has a three-byte header, since its length is a single byte.
  Bytes pkt = {0x06, 0x00, 48};
  Bytes d = seq(48);
  pkt.insert(pkt.end(), d.begin(), d.end());
  Lines l = sco_out(pkt, 1);
  EXPECT_EQ(l[1], "RCVD SCO Data from HCI. Handle: 0x006  Len: 48  Data: 0x00 0x01 0x02 ...");
  EXPECT_EQ(dump_rows(l), 3u);
  l = sco_out({0x06, 0x30, 2, 0xaa}, 0);
  // The word 0x3006 shows as handle 0x006, without its upper four bits. Length 2 is reported as
  // claimed, though one byte is there to preview.
  EXPECT_EQ(l[1], "SENT SCO Data to HCI. Handle: 0x006  Len: 2  Data: 0xaa ...");
  EXPECT_EQ(dump_rows(l), 1u);
  EXPECT_EQ(sco_out({0x06}, 1), (Lines{"--", "RCVD SCO Data: packet too short (1 bytes)", "--"}));
}

TEST_F(HciData, Slip) {
  EXPECT_EQ(slip_out({0xC0, 0x01, 0x02, 0xC0}),
            (Lines{"--", "RCVD SLIP", "SLIP packet(2 bytes) is too short for header(4 bytes)", "--"}));
  // SYNC link-control message, unreliable, no integrity.
  EXPECT_EQ(slip_out({0xC0, 0x00, 0x2F, 0x00, 0xD1, 0x01, 0x7E, 0xC0}, 0),
            (Lines{"--", "SENT SLIP", "  Seq Number: 0", "  Ack Number: 0", "  Integrity : 0", "  Reliable  : 0",
                   "  PacketType: 15(Link Control)", "  PayloadLen: 2(0x002)", "  Hdr Chksum: 0xD1",
                   "  Payload   : 0x7E01(SYNC)", "--"}));
  // Reliable event with integrity; an escaped 0xC0 in the payload.
  Lines l = slip_out({0xC0, 0xC9, 0x34, 0x00, 0x00, 0x0E, 0xDB, 0xDC, 0x01, 0x12, 0x34, 0xC0});
  Lines want = {"--", "RCVD SLIP", "  Seq Number: 1", "  Ack Number: 1", "  Integrity : 1", "  Reliable  : 1",
                "  PacketType: 4(HCI Event)", "  PayloadLen: 3(0x003)", "  Hdr Chksum: 0x00", "  Payload   ",
                "   0000 : 0e c0 01 " + std::string(39, ' ') + " : ................",
                "  Data CRC  : 0x1234", "--"};
  EXPECT_EQ(l, want);
  // Escape at the end of the frame: a framing error and the raw frame.
  l = slip_out({0xC0, 0x00, 0x2F, 0xDB, 0xC0});
  ASSERT_GE(l.size(), 3u);
  // DB followed by the closing C0 is no valid escape. The reported length of 5 covers the whole
  // frame with its delimiters.
  EXPECT_EQ(l[2], "SLIP packet decode fail (length=5)");
  EXPECT_EQ(l[3], "D|Raw SLIP Packet");
  // Payload shorter than its length field.
  l = slip_out({0xC0, 0x00, 0x24, 0x01, 0x00, 0x0E, 0xC0});
  // Header bytes 24 01 give a length of 0x012, or 18, but one payload byte follows. The message
  // comes just before the closing marker.
  EXPECT_EQ(l[l.size() - 2], "Payload is shorter than payload length");
  // Out-of-band flow control: a bare XON is an error, its escape is not.
  uint8_t out[4];
  const uint8_t bare[] = {0x11};
  const uint8_t esc[] = {0xDB, 0xDE};
  // The result is the number of decoded bytes, or -1 for a bad sequence. The last argument decides
  // whether DB DE is a valid escape for 0x11.
  EXPECT_EQ(decode_slip_bytes(bare, 1, out, true), -1);
  EXPECT_EQ(decode_slip_bytes(bare, 1, out, false), 1);
  EXPECT_EQ(decode_slip_bytes(esc, 2, out, true), 1);
  // Checked before the next call, which is handed the same buffer.
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(decode_slip_bytes(esc, 2, out, false), -1);
}

}  // namespace
