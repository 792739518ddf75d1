/*
 * Hands HCI packets to the capture calls and checks the btsnoop file they produce, byte by byte.
 * The usual course of a test is to open a capture, feed packets from BT_HDR buffers, close it, and
 * then parse the file into records. A fixture gives every test a fresh directory tree through
 * HVPD_ROOT, so captures of different tests don't meet. Besides framing, the tests cover the
 * zeroing of keys, SIM PINs and keyboard input, how the file is named and created, and what
 * happens when a capture is closed, reopened or cut short by a failed write.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoders/disp.h"
#include "platform/properties.h"
#include "runtime/gki/byte_io.h"
#include "tests/support/hci_test_util.h"
#include "tests/support/system_util.h"

namespace {

// A message buffer as the stack holds it: BT_HDR, then the packet at `offset`.
struct Pkt {
  // 8 bytes are for the BT_HDR, 16 for an offset and 1100 for the packet. The constructor doesn't
  // check sizes, so offset and packet together must stay within 1116 bytes.
  alignas(8) uint8_t mem[8 + 16 + 1100] = {};
  BT_HDR* hdr() { return reinterpret_cast<BT_HDR*>(mem); }
  Pkt(std::vector<uint8_t> bytes, uint16_t offset = 0) {
    hdr()->offset = offset;
    hdr()->len = static_cast<uint16_t>(bytes.size());
    std::memcpy(bt_hdr_data(hdr()), bytes.data(), bytes.size());
  }
  // Reads the packet back from the live buffer, so that a test can see whether a capture call
  // changed it.
  std::vector<uint8_t> bytes() { return {bt_hdr_data(hdr()), bt_hdr_data(hdr()) + hdr()->len}; }
};

// A file that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Record {
  // `orig` is the length the packet claims and `incl` the number of bytes stored. They differ when
  // a packet is shorter than its header says. Both count the H4 type byte.
  uint32_t orig, incl, flags, drops;
  uint64_t ts;
  std::vector<uint8_t> data;  // H4 type byte + packet
};

class BtSnoop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hvpd-snoop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Must be set before a test opens a capture, as it decides where the file goes.
    setenv("HVPD_ROOT", root_.c_str(), 1);
    ASSERT_EQ(system(("mkdir -p " + root_ + "/mnt/sdcard").c_str()), 0);
  }
  void TearDown() override {
    // Closes a capture that a failed assertion left open, before its directory is removed.
    DispBtSnoopClose();
    system(("rm -rf " + root_).c_str());
    unsetenv("HVPD_ROOT");
  }
  // The one capture file in the card directory.
  std::string capture_path() { return hvp::test::capture_in(root_ + "/mnt/sdcard"); }
  std::vector<uint8_t> file_bytes() {
    std::ifstream f(capture_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  std::vector<Record> records() {
    std::vector<uint8_t> b = file_bytes();
    std::vector<Record> out;
    hvp::ByteReader r(b.data(), b.size());
    // The file header is 16 bytes: magic, version and datalink type.
    r.skip(16);
    while (r.ok() && !r.empty()) {
      Record rec{};
      rec.orig = r.u32be();
      rec.incl = r.u32be();
      rec.flags = r.u32be();
      rec.drops = r.u32be();
      rec.ts = r.u64be();
      auto v = r.view(rec.incl);
      if (!r.ok()) {
        // ADD_FAILURE is used because the ASSERT macros only work in functions that return void.
        // The records read so far are still returned.
        ADD_FAILURE() << "misframed record";
        break;
      }
      rec.data.assign(v.begin(), v.end());
      out.push_back(rec);
    }
    return out;
  }
  std::string root_;
};

TEST_F(BtSnoop, HeaderAndRecordFraming) {
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  EXPECT_EQ(DispBtSnoopIsOpen(), 1);
  struct stat st {};
  ASSERT_EQ(stat(capture_path().c_str(), &st), 0);
  // Only the owner may read or write the capture, since it holds the user's traffic.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Pkt reset({0x03, 0x0C, 0x00});                  // HCI_Reset
  Pkt evt0({0x0F, 0x00});                          // an event without parameters
  // The packet starts 4 bytes after the usual place. A capture that ignored the offset would
  // record zeros instead of the header.
  Pkt acl0({0x01, 0x20, 0x00, 0x00}, 4);           // ACL of data length 0, at an offset
  Pkt acl_rx({0x02, 0x20, 0x03, 0x00, 1, 2, 3});  // received ACL, 3 data bytes
  Pkt sco({0x03, 0x00, 0x02, 0xAA, 0xBB});
  DispHciCmd(reset.hdr());
  DispHciEvt(evt0.hdr());
  DispHciAclData(acl0.hdr(), 0);
  DispHciAclData(acl_rx.hdr(), 1);
  DispHciScoData(sco.hdr(), 1);
  ASSERT_EQ(DispBtSnoopClose(), 1);

  std::vector<uint8_t> f = file_bytes();
  ASSERT_GE(f.size(), 16u);
  // After the magic come version 1 and datalink 0x03EA, which is 1002 (H4), both big-endian.
  const uint8_t want_hdr[16] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
  EXPECT_EQ(std::memcmp(f.data(), want_hdr, 16), 0);

  struct Want {
    uint32_t incl, flags;
    std::vector<uint8_t> data;
  };
  // Flag bit 0 means received and bit 1 marks a command or event, so a command is 2, an event 3,
  // sent ACL 0 and received ACL 1. The length includes the type byte: the 3-byte reset gives 4.
  const std::vector<Want> want = {
      {4, 2, {1, 0x03, 0x0C, 0x00}},
      {3, 3, {4, 0x0F, 0x00}},
      {5, 0, {2, 0x01, 0x20, 0x00, 0x00}},
      {8, 1, {2, 0x02, 0x20, 0x03, 0x00, 1, 2, 3}},
      {6, 1, {3, 0x03, 0x00, 0x02, 0xAA, 0xBB}},
  };
  std::vector<Record> recs = records();
  ASSERT_EQ(recs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].orig, want[i].incl);
    EXPECT_EQ(recs[i].incl, want[i].incl);
    EXPECT_EQ(recs[i].flags, want[i].flags);
    EXPECT_EQ(recs[i].drops, 0u);
    EXPECT_EQ(recs[i].data, want[i].data);
    // Microseconds since year 0: between 2020 and 2100.
    EXPECT_GT(recs[i].ts, 0x00DCDDB30F2F8000ULL + 1577836800ULL * 1000000ULL);
    EXPECT_LT(recs[i].ts, 0x00DCDDB30F2F8000ULL + 4102444800ULL * 1000000ULL);
  }
}

TEST_F(BtSnoop, TsharkReadsTypesAndDirectionsWithoutMalformedFrames) {
  // tshark serves as an independent reader of the file. Without it the test is skipped rather than
  // failed.
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark missing";
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  Pkt reset({0x03, 0x0C, 0x00});
  Pkt cc({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
  // L2CAP signalling on handle 0x0001: an information request sent, a
  // connection request received.
  Pkt acl_tx({0x01, 0x20, 0x0A, 0x00, 0x06, 0x00, 0x01, 0x00, 0x0A, 0x01, 0x02, 0x00, 0x02, 0x00});
  Pkt acl_rx({0x01, 0x20, 0x0C, 0x00, 0x08, 0x00, 0x01, 0x00, 0x02, 0x02, 0x04, 0x00, 0x01, 0x00, 0x40, 0x00});
  DispHciCmd(reset.hdr());
  DispHciEvt(cc.hdr());
  DispHciAclData(acl_tx.hdr(), 0);
  DispHciAclData(acl_rx.hdr(), 1);
  ASSERT_EQ(DispBtSnoopClose(), 1);

  const std::string out = hvp::test::run_cmd("tshark -r " + capture_path() +
                              " -T fields -E separator=, -e hci_h4.type -e hci_h4.direction -e _ws.malformed 2>/dev/null");
  // The third column, the malformed mark, has to be empty, which is why each row ends in a comma.
  EXPECT_EQ(out, "0x01,0x00,\n0x04,0x01,\n0x02,0x00,\n0x02,0x01,\n") << out;
}

// Each secret packet: recorded with its length, key bytes zero in the file,
// the live buffer untouched.
TEST_F(BtSnoop, SecretsAreZeroedInTheFileNotInTheBuffer) {
  // Pads the packet with a non-zero byte, so that a key byte which was not cleared, or a neighbour
  // cleared by mistake, shows up.
  auto filled = [](std::vector<uint8_t> head, size_t total, uint8_t fill) {
    while (head.size() < total) head.push_back(fill);
    return head;
  };
  struct Case {
    const char* name;
    bool is_cmd;
    std::vector<uint8_t> pkt;
    // The offsets are written as header plus position in the parameters. A command header has 3
    // bytes and an event header 2, so a key after a six-byte address starts at 3 + 6 = 9 in a
    // command and at 2 + 6 = 8 in an event.
    size_t zero_from, zero_len;  // in packet bytes (after the H4 type)
  };
  // Fields next to a secret have to survive. In the PIN reply the zeros start at 3 + 7, which
  // keeps the address and the PIN length. In a command completion they start at 2 + 4, after the
  // packet count, opcode and status.
  const std::vector<Case> cases = {
      {"Link_Key_Request_Reply", true, filled({0x0B, 0x04, 22}, 25, 0x5A), 3 + 6, 16},
      {"PIN_Code_Request_Reply", true, filled({0x0D, 0x04, 23}, 26, 0x5A), 3 + 7, 16},
      {"Remote_OOB_Data_Request_Reply", true, filled({0x30, 0x04, 38}, 41, 0x5A), 3 + 6, 32},
      {"Create_Physical_Link", true, filled({0x35, 0x04, 35, 0x01, 32, 0x03}, 38, 0x5A), 3 + 3, 32},
      {"Accept_Physical_Link short key", true, filled({0x36, 0x04, 19, 0x01, 16, 0x03}, 22, 0x5A), 3 + 3, 16},
      {"Link_Key_Notification", false, filled({0x18, 23}, 25, 0x5A), 2 + 6, 16},
      {"Read_Local_OOB_Data complete", false, filled({0x0E, 36, 0x01, 0x57, 0x0C, 0x00}, 38, 0x5A), 2 + 4, 32},
      {"User_Passkey_Request_Reply", true, filled({0x2E, 0x04, 10}, 13, 0x5A), 3 + 6, 4},
      {"Remote_OOB_Extended_Data_Request_Reply", true, filled({0x45, 0x04, 70}, 73, 0x5A), 3 + 6, 64},
      {"LE_Encrypt", true, filled({0x17, 0x20, 32}, 35, 0x5A), 3, 16},
      {"LE_Start_Encryption", true, filled({0x19, 0x20, 28}, 31, 0x5A), 3 + 12, 16},
      {"LE_Long_Term_Key_Request_Reply", true, filled({0x1A, 0x20, 18}, 21, 0x5A), 3 + 2, 16},
      {"User_Passkey_Notification", false, filled({0x3B, 10}, 12, 0x5A), 2 + 6, 4},
      {"Read_Local_OOB_Extended_Data complete", false, filled({0x0E, 68, 0x01, 0x7D, 0x0C, 0x00}, 70, 0x5A), 2 + 4,
       64},
      // Another command's completion keeps its bytes.
      {"Read_BD_ADDR complete", false, filled({0x0E, 10, 0x01, 0x09, 0x10, 0x00}, 12, 0x5A), 0, 0},
      // A key field cut off by the packet end: only what is inside is cleared.
      {"Link_Key_Notification truncated", false, filled({0x18, 10}, 12, 0x5A), 2 + 6, 4},
  };
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  std::vector<std::vector<uint8_t>> live;
  for (const Case& c : cases) {
    Pkt p(c.pkt);
    c.is_cmd ? DispHciCmd(p.hdr()) : DispHciEvt(p.hdr());
    // The controller or the stack still needs the real key, so the zeroing may only touch the
    // recorded copy.
    EXPECT_EQ(p.bytes(), c.pkt) << c.name << ": live buffer changed";
  }
  ASSERT_EQ(DispBtSnoopClose(), 1);
  std::vector<Record> recs = records();
  ASSERT_EQ(recs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> want = c.pkt;
    // A `zero_len` of 0 fills nothing, which makes this the plain packet for the completion of
    // another command.
    std::fill_n(want.begin() + static_cast<long>(c.zero_from), c.zero_len, 0);
    // The type byte is added after the zeroing, because `zero_from` counts without it.
    want.insert(want.begin(), c.is_cmd ? 1 : 4);
    EXPECT_EQ(recs[i].data, want);
  }
}

// ACL packets of handle 1: a start fragment (header and L2CAP header), or a
// continuation of bytes.
std::vector<uint8_t> l2(uint16_t cid, std::vector<uint8_t> pay, size_t l2len = 0) {
  // `l2len` is given only when the frame goes on in a later fragment: the L2CAP header then states
  // the length of the whole frame, and the ACL header that of this piece.
  if (l2len == 0) l2len = pay.size();
  // 0x01 0x20 is handle 1 with the flag for a first fragment. The ACL length includes the 4 bytes
  // of the L2CAP header, and all lengths are little-endian.
  std::vector<uint8_t> p = {0x01, 0x20, uint8_t(4 + pay.size()), uint8_t((4 + pay.size()) >> 8), uint8_t(l2len),
                            uint8_t(l2len >> 8), uint8_t(cid), uint8_t(cid >> 8)};
  p.insert(p.end(), pay.begin(), pay.end());
  return p;
}
std::vector<uint8_t> cont(std::vector<uint8_t> pay) {
  // 0x10 in the second byte marks a continuation. The length has only its low byte, so `pay` must
  // be shorter than 256 bytes.
  std::vector<uint8_t> p = {0x01, 0x10, uint8_t(pay.size()), 0x00};
  p.insert(p.end(), pay.begin(), pay.end());
  return p;
}
// An RFCOMM UIH frame on DLCI 2 carrying a SIM access TRANSFER_APDU request
// of the APDU `apdu` (padded to 4 bytes), with a credit byte when given.
std::vector<uint8_t> sap_apdu(std::vector<uint8_t> apdu, int credit = -1) {
  // The message header takes 4 bytes and the parameter header another 4, so the APDU starts at
  // byte 8. Its length must fit in one byte.
  std::vector<uint8_t> msg = {0x05, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, uint8_t(apdu.size())};
  msg.insert(msg.end(), apdu.begin(), apdu.end());
  while (msg.size() % 4 != 0) msg.push_back(0x00);
  // 0xFF is 0xEF with the poll bit set, which tells the receiver that a credit byte follows the
  // length. The length byte keeps its low bit set as an end mark, so `msg` may have at most 127
  // bytes.
  std::vector<uint8_t> f = {0x0B, uint8_t(credit >= 0 ? 0xFF : 0xEF), uint8_t(msg.size() << 1 | 1)};
  if (credit >= 0) f.push_back(uint8_t(credit));
  f.insert(f.end(), msg.begin(), msg.end());
  f.push_back(0x9A);  // FCS
  return f;
}

// A SIM PIN in a SIM access APDU and HID input reports (a keyboard's keys)
// are written as zeros, learnt from the L2CAP signalling of the capture
// itself; output and other APDUs keep their bytes; the live buffer is never
// changed; the trace setting keeps the input reports.
TEST_F(BtSnoop, SimPinsAndHidInputAreZeroedInAclData) {
  const std::vector<uint8_t> pin = {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> verify = {0xA0, 0x20, 0x00, 0x01, 0x08};
  verify.insert(verify.end(), pin.begin(), pin.end());
  // This APDU carries two values of 8 bytes each, the unblocking code and the new PIN, so 16 bytes
  // have to be cleared.
  std::vector<uint8_t> unblock = {0xA0, 0x2C, 0x00, 0x01, 0x10};
  for (int i = 0; i < 16; ++i) unblock.push_back(uint8_t('0' + i % 10));
  const std::vector<uint8_t> select = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  // Zeroes n bytes from `at` of a start fragment's L2CAP payload.
  auto zeroed = [](std::vector<uint8_t> p, size_t at, size_t n) {
    // The ACL header and the L2CAP header, 4 bytes each, come before the payload, hence the 8.
    std::fill_n(p.begin() + 8 + static_cast<long>(at), n, 0);
    return p;
  };
  const std::vector<uint8_t> split = sap_apdu(verify);
  // In the frame the PIN starts at 3 + 8 + 5 = 16: RFCOMM header, SIM access headers, APDU header.
  // A cut at 18 leaves two of its bytes here and six in the rest.
  const std::vector<uint8_t> split_head(split.begin(), split.begin() + 18);  // 2 PIN bytes in it
  const std::vector<uint8_t> split_tail(split.begin() + 18, split.end());
  struct Step {
    const char* what;
    bool recv;
    std::vector<uint8_t> pkt;
    std::vector<uint8_t> want;  // empty: as sent
  };
  const std::vector<uint8_t> kbd = {0xA1, 0x01, 0x02, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00};
  // The request names PSM 0x0013 and the local channel 0x41, and the response grants 0x50 on the
  // peer's side. Reports that come in therefore arrive on 0x41, while those sent go to 0x50.
  const Step hid_open[] = {
      {"HID interrupt channel asked for", false, l2(1, {0x02, 0x01, 0x04, 0x00, 0x13, 0x00, 0x41, 0x00}), {}},
      {"and granted", true, l2(1, {0x03, 0x01, 0x08, 0x00, 0x50, 0x00, 0x41, 0x00, 0, 0, 0, 0}), {}},
  };
  // The order matters, as the capture learns the channels from the steps before. A channel number
  // belongs to one direction: 0x41 in a sent packet is a channel of the peer, so the same bytes
  // are kept there. In an input report the first byte, 0xA1, stays, and in a continuation of a cut
  // PIN frame the whole fragment is cleared, padding and checksum included.
  const Step steps[] = {
      hid_open[0],
      hid_open[1],
      {"keyboard input", true, l2(0x41, kbd), zeroed(l2(0x41, kbd), 1, kbd.size() - 1)},
      {"output report to the keyboard", false, l2(0x50, {0xA2, 0x01, 0x02}), {}},
      {"input on another channel of the same number", false, l2(0x41, kbd), {}},
      {"RFCOMM asked for by the peer", true, l2(1, {0x02, 0x02, 0x04, 0x00, 0x03, 0x00, 0x60, 0x00}), {}},
      {"and granted", false, l2(1, {0x03, 0x02, 0x08, 0x00, 0x42, 0x00, 0x60, 0x00, 0, 0, 0, 0}), {}},
      {"SIM access VERIFY", true, l2(0x42, sap_apdu(verify)), zeroed(l2(0x42, sap_apdu(verify)), 3 + 8 + 5, 8)},
      {"with a credit byte", true, l2(0x42, sap_apdu(verify, 3)),
       zeroed(l2(0x42, sap_apdu(verify, 3)), 4 + 8 + 5, 8)},
      {"UNBLOCK CHV", true, l2(0x42, sap_apdu(unblock)), zeroed(l2(0x42, sap_apdu(unblock)), 3 + 8 + 5, 16)},
      {"SELECT keeps its bytes", true, l2(0x42, sap_apdu(select)), {}},
      {"VERIFY on a channel opened before the capture", true, l2(0x77, sap_apdu(verify)),
       zeroed(l2(0x77, sap_apdu(verify)), 3 + 8 + 5, 8)},
      {"VERIFY cut over two fragments: first", true, l2(0x42, split_head, split.size()),
       zeroed(l2(0x42, split_head, split.size()), 16, 2)},
      {"and the rest", true, cont(split_tail), cont(std::vector<uint8_t>(split_tail.size(), 0))},
      {"a continuation of another frame keeps its bytes", true, cont({0x11, 0x22}), {}},
  };
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  for (const Step& st : steps) {
    Pkt p(st.pkt);
    DispHciAclData(p.hdr(), st.recv);
    EXPECT_EQ(p.bytes(), st.pkt) << st.what << ": live buffer changed";
  }
  ASSERT_EQ(DispBtSnoopClose(), 1);
  std::vector<Record> recs = records();
  ASSERT_EQ(recs.size(), std::size(steps));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    // An empty `want` stands for a packet that must be recorded as it was sent.
    std::vector<uint8_t> want = steps[i].want.empty() ? steps[i].pkt : steps[i].want;
    want.insert(want.begin(), 2);
    EXPECT_EQ(recs[i].data, want);
  }

  // Asked for by the trace setting, the input reports are kept.
  ASSERT_EQ(system(("mkdir -p " + root_ + "/data/property").c_str()), 0);
  ASSERT_EQ(property_set(DISP_PROP_TRACE_HID_INPUT, "1"), 0);
  // With the first file gone, `capture_path` can only find the new one.
  std::filesystem::remove(capture_path());
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  // The channel is opened again in the new capture. Without that the report would be kept simply
  // because nothing marks 0x41 as a HID channel, and the setting would not be tested.
  for (const Step& st : hid_open) {
    Pkt p(st.pkt);
    DispHciAclData(p.hdr(), st.recv);
  }
  Pkt k(l2(0x41, kbd));
  DispHciAclData(k.hdr(), 1);
  ASSERT_EQ(DispBtSnoopClose(), 1);
  recs = records();
  ASSERT_EQ(recs.size(), 3u);
  std::vector<uint8_t> want = l2(0x41, kbd);
  want.insert(want.begin(), 2);
  EXPECT_EQ(recs[2].data, want);
}

TEST_F(BtSnoop, StoredLinkKeyListsZeroEveryKey) {
  // Write_Stored_Link_Key with 2 entries; Return_Link_Keys with 2 entries.
  std::vector<uint8_t> cmd = {0x11, 0x0C, 1 + 44, 2};
  // The length is one count byte plus two entries of 6 address bytes and 16 key bytes: 1 + 2 * 22
  // = 45.
  std::vector<uint8_t> evt = {0x15, 1 + 44, 2};
  for (int e = 0; e < 2; ++e) {
    for (int i = 0; i < 6; ++i) cmd.push_back(static_cast<uint8_t>(0xA0 + i)), evt.push_back(static_cast<uint8_t>(0xA0 + i));
    for (int i = 0; i < 16; ++i) cmd.push_back(0x77), evt.push_back(0x77);
  }
  Pkt pc(cmd), pe(evt);
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  DispHciCmd(pc.hdr());
  DispHciEvt(pe.hdr());
  ASSERT_EQ(DispBtSnoopClose(), 1);
  EXPECT_EQ(pc.bytes(), cmd);
  std::vector<Record> recs = records();
  ASSERT_EQ(recs.size(), 2u);
  for (size_t r = 0; r < 2; ++r) {
    const std::vector<uint8_t>& d = recs[r].data;
    // The first entry starts at byte 5 in the command record and at byte 4 in the event record,
    // because an event header is one byte shorter.
    const size_t first = r == 0 ? 1 + 3 + 1 : 1 + 2 + 1;  // H4 type, header, count
    ASSERT_EQ(d.size(), first + 44);
    for (size_t e = 0; e < 2; ++e) {
      for (size_t i = 0; i < 6; ++i) EXPECT_EQ(d[first + 22 * e + i], 0xA0 + i) << "address kept";
      // Both entries are checked, since clearing only the first key would leave the second one in
      // the file.
      for (size_t i = 6; i < 22; ++i) EXPECT_EQ(d[first + 22 * e + i], 0) << "key zeroed";
    }
  }
}

// Decoding on or off, a capture gets every HCI packet exactly once.
TEST_F(BtSnoop, CaptureIsIndependentOfDecoding) {
  // The two globals are shared with the other tests of the program. They are put back before the
  // assertions on the result, so a failure there leaves them unchanged.
  const uint8_t saved_mode = ksn_target_mode;
  const uint32_t saved_mask = ksn_proto_trace_mask;
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  Pkt reset({0x03, 0x0C, 0x00});
  Pkt cc({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
  Pkt acl({0x01, 0x20, 0x01, 0x00, 0x42});
  for (uint8_t mode : {1, 5}) {
    ksn_target_mode = mode;
    ksn_proto_trace_mask = 0xFFFFFFFF;
    DispHciCmd(reset.hdr());
    DispHciEvt(cc.hdr());
    DispHciAclData(acl.hdr(), 1);
    // The same ACL packet goes through the L2CAP printer as it would in the stack. If that
    // recorded it too, there would be 8 records instead of 2 * 3 = 6.
    DispL2CCmd(acl.hdr(), 1);  // no capture of its own
  }
  ksn_target_mode = saved_mode;
  ksn_proto_trace_mask = saved_mask;
  ASSERT_EQ(DispBtSnoopClose(), 1);
  std::vector<Record> recs = records();
  ASSERT_EQ(recs.size(), 6u);
  // Each round must have left a command, an event and an ACL packet, in that order.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(recs[i].data[0], (std::array<uint8_t, 3>{1, 4, 2})[i % 3]);
}

TEST_F(BtSnoop, ClosedCaptureAndShortPackets) {
  EXPECT_EQ(DispBtSnoopClose(), 0);  // nothing open
  EXPECT_EQ(DispBtSnoopIsOpen(), 0);
  Pkt reset({0x03, 0x0C, 0x00});
  DispHciCmd(reset.hdr());  // no capture: no effect, no crash
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  Pkt stub({0x0E});                      // header not complete: not recorded
  Pkt cut({0x0E, 0x04, 0x01, 0x03});     // claims 4 parameters, holds 2
  DispHciEvt(stub.hdr());
  DispHciEvt(cut.hdr());
  ASSERT_EQ(DispBtSnoopClose(), 1);
  std::vector<Record> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  // The event header claims 4 parameters, so the original length is 1 + 2 + 4 = 7. Only 4 packet
  // bytes were there, which with the type byte makes 5.
  EXPECT_EQ(recs[0].orig, 7u);
  EXPECT_EQ(recs[0].incl, 5u);
}

int open_fds() {
  int n = 0;
  // The count includes the "." and ".." entries and the descriptor of this directory itself. These
  // are the same in every call, so only differences between two counts mean anything.
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

TEST_F(BtSnoop, ReopeningClosesTheOldFile) {
  const int before = open_fds();
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  Pkt reset({0x03, 0x0C, 0x00});
  DispHciCmd(reset.hdr());
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  // Three opens may leave just one more descriptor than before: each open has to close the file of
  // the previous one.
  EXPECT_EQ(open_fds(), before + 1);
  ASSERT_EQ(DispBtSnoopClose(), 1);
  EXPECT_EQ(open_fds(), before);
}

// The capture's name is predictable: links planted for the next seconds'
// names and a file made beforehand are never written through or reused; the
// capture is a new private file under a suffixed name.
TEST_F(BtSnoop, CaptureIsCreatedNewAndNeverThroughALink) {
  const std::string card = root_ + "/mnt/sdcard/";
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "precious";
  // Builds the name the capture would take at time `t`, in local time and without its extension.
  auto name_at = [&](time_t t) {
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d-%02d-%02d-%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return card + b;
  };
  const time_t now = time(nullptr);
  // Links are planted for four seconds in a row, so the open still meets one when the clock moves
  // on after `now` was read.
  for (time_t t = now; t < now + 4; ++t) ASSERT_EQ(symlink(victim.c_str(), (name_at(t) + ".cfa").c_str()), 0);
  const std::string precreated = name_at(now) + "-1.cfa";
  {
    // The inner block closes the file, so its content is on disk before the capture starts.
    std::ofstream(precreated) << "open to all";
  }
  // Sets the mode explicitly, whatever the umask made of it.
  ASSERT_EQ(chmod(precreated.c_str(), 0644), 0);

  ASSERT_EQ(DispBtSnoopOpen(), 1);
  Pkt reset({0x03, 0x0C, 0x00});
  DispHciCmd(reset.hdr());
  ASSERT_EQ(DispBtSnoopClose(), 1);

  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(precreated), "open to all");
  std::string capture;
  for (const auto& e : std::filesystem::directory_iterator(card)) {
    struct stat st {};
    // lstat looks at the link and not at its target. With stat every planted link would pass for a
    // regular file.
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    if (!S_ISREG(st.st_mode) || e.path() == precreated) continue;
    EXPECT_TRUE(capture.empty()) << "two captures: " << capture << " " << e.path();
    capture = e.path();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // 16 bytes of file header, 24 of record header, the type byte and the 3-byte reset: 44 in all.
    EXPECT_EQ(st.st_size, 16 + 24 + 1 + 3);
  }
  EXPECT_FALSE(capture.empty());
  const std::string file = std::filesystem::path(capture).filename();
  // The date and time alone have five hyphens, so a sixth shows that a suffix was added.
  EXPECT_EQ(std::count(file.begin(), file.end(), '-'), 6) << "not a suffixed name: " << file;
}

// A second capture opened in the same second gets a name of its own; the
// first file keeps its records.
TEST_F(BtSnoop, ASecondOpenInTheSameSecondGetsItsOwnFile) {
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  // Taken while there is only one file, so that it can be told from the second one later.
  const std::string first = capture_path();
  Pkt reset({0x03, 0x0C, 0x00});
  DispHciCmd(reset.hdr());
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  ASSERT_EQ(DispBtSnoopClose(), 1);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/mnt/sdcard")) {
    files++;
    if (e.path() == first) {
      // The first file must still have its header and its one record after the second open, and so
      // was not truncated.
      EXPECT_EQ(std::filesystem::file_size(e.path()), 16u + 24 + 1 + 3);
    }
  }
  EXPECT_EQ(files, 2);
}

TEST_F(BtSnoop, OpenFailsWithoutTheCardDirectory) {
  ASSERT_EQ(system(("rm -rf " + root_ + "/mnt/sdcard").c_str()), 0);
  // The directory is not created on demand: the open reports 0 and no capture is active.
  EXPECT_EQ(DispBtSnoopOpen(), 0);
  EXPECT_EQ(DispBtSnoopIsOpen(), 0);
}

// A full disk mid-record must not leave a misframed file: the capture stops
// and the file ends after its last whole record.
TEST_F(BtSnoop, ShortWriteStopsTheCaptureOnARecordBoundary) {
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  Pkt reset({0x03, 0x0C, 0x00});
  DispHciCmd(reset.hdr());  // file: 16 + 28 bytes
  std::vector<uint8_t> big = {0x01, 0x20, 0x00, 0x04};  // 1024 data bytes
  big.resize(4 + 1024, 0x11);
  Pkt acl(big);
  // By default a write beyond the file size limit kills the process with SIGXFSZ. With the signal
  // ignored, the write returns an error or a short count instead.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit lim = old;
  // Leaves room for 100 bytes after the first record. The next one needs 24 + 1 + 1028 = 1053, so
  // it can only be written in part. Only the soft limit is lowered, which allows it to be raised
  // again.
  lim.rlim_cur = 16 + 28 + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  DispHciAclData(acl.hdr(), 0);
  // Restored at once, because the limit applies to every file the process writes.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  // The capture has closed itself after the failed write, without a call to DispBtSnoopClose.
  EXPECT_EQ(DispBtSnoopIsOpen(), 0);
  DispHciCmd(reset.hdr());  // no longer written
  // The part of the record that did get written must be gone again, and the reset sent after the
  // failure must not have been added.
  EXPECT_EQ(file_bytes().size(), 16u + 28u);
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
