// Our HCI decoders against tshark: packets go through the trace gates with
// decoding and capture on, the daemon's capture writer records them, tshark
// decodes the file, and every field value both show must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decoders/disp.h"
#include "adaptation/btapp/bttrc.h"
#include "tests/decoders/hci_log_capture.h"
#include "tests/decoders/hci_tshark_compare.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using hvp::test::HciBuf;
using Bytes = std::vector<uint8_t>;

// Selects the event code and the gate in the test's loop; the two ACL kinds differ in direction.
enum Kind { CMD, EVT, ACL_TX, ACL_RX };
struct Pkt {
  Kind kind;
  Bytes b;
};

// The count is a single byte, so params must not exceed 255 bytes. The corpus reaches that limit:
// the 0x2F event has 1 + 6 + 8 + 240 = 255.
Bytes with_len8(Bytes head, const Bytes& params) {
  head.push_back(static_cast<uint8_t>(params.size()));
  head.insert(head.end(), params.begin(), params.end());
  return head;
}
// The opcode goes out low byte first: cmd(0x0C03, {}) gives 03 0C 00.
Pkt cmd(uint16_t op, const Bytes& p) { return {CMD, with_len8({static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8)}, p)}; }
Pkt evt(uint8_t code, const Bytes& p) { return {EVT, with_len8({code}, p)}; }
// Builds event 0x0E, the answer to a command: a packet count of 1, the opcode low byte first, then
// the return values. cc(0x0C03, {0x00}) gives 0E 04 01 03 0C 00.
Pkt cc(uint16_t op, const Bytes& ret) {
  Bytes p = {1, static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8)};
  p.insert(p.end(), ret.begin(), ret.end());
  return evt(0x0E, p);
}
// hf holds the 12-bit handle with the flags above it, so 0x200B is handle 0x00B with 2 in the top
// four bits. Unlike commands and events, the length takes two bytes, low byte first.
Pkt acl(bool rx, uint16_t hf, const Bytes& d) {
  Bytes b = {static_cast<uint8_t>(hf), static_cast<uint8_t>(hf >> 8), static_cast<uint8_t>(d.size()),
             static_cast<uint8_t>(d.size() >> 8)};
  b.insert(b.end(), d.begin(), d.end());
  return {rx ? ACL_RX : ACL_TX, b};
}
// The name field has a fixed size of 248 bytes, so a shorter name is filled up with zeros and a
// longer one is cut.
Bytes name248(const char* s) {
  Bytes n(248, 0);
  for (size_t i = 0; s[i] != 0 && i < 248; ++i) n[i] = static_cast<uint8_t>(s[i]);
  return n;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kAddr = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};  // 00:1a:7d:da:71:13 on the wire
const Bytes kKey(16, 0x5C);

// The position of a packet here becomes its frame number in the capture, entry 0 being frame 1.
// The clock offset bytes 34 92 read as 0x9234, with bit 15 set, and so exercise the mask in the
// field table; 34 12 is the same offset without that bit. A new kind of field should also be added
// to the list at the end of the test.
std::vector<Pkt> corpus() {
  return {
      cmd(0x0C03, {}),
      cc(0x0C03, {0x00}),
      cmd(0x1001, {}),
      cc(0x1001, {0x00, 0x04, 0x00, 0x10, 0x04, 0x0F, 0x00, 0x0A, 0x42}),
      cc(0x1005, {0x00, 0xC0, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00}),
      cc(0x1009, cat({0x00}, kAddr)),
      cmd(0x0C33, {0x00, 0x04, 0x40, 0x08, 0x00, 0x01, 0x00}),
      cmd(0x0C13, name248("hvpd the handset")),
      cc(0x0C14, cat({0x00}, name248("remote-ish name"))),
      cmd(0x0C1A, {0x03}),
      cc(0x0C19, {0x00, 0x02}),
      cmd(0x0C24, {0x0C, 0x02, 0x5A}),
      cmd(0x0C3A, {0x02, 0x33, 0x8B, 0x9E, 0x00, 0x8B, 0x9E}),
      cc(0x0C38, {0x00, 0x02}),
      cc(0x0C39, {0x00, 0x01, 0x33, 0x8B, 0x9E}),
      cmd(0x0401, {0x33, 0x8B, 0x9E, 0x08, 0x00}),
      evt(0x0F, {0x00, 0x01, 0x01, 0x04}),
      evt(0x02, cat(cat({0x01}, kAddr), {0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x92})),
      evt(0x22, cat(cat({0x01}, kAddr), {0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4})),
      evt(0x2F, cat(cat(cat({0x01}, kAddr), {0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4}), Bytes(240, 0))),
      evt(0x02, {0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0x11, 0x12,
                 0x13, 0x14, 0x15, 0x16, 0x02, 0x00, 0x00, 0x04, 0x01, 0x20, 0x78, 0x56}),
      evt(0x01, {0x00}),
      cmd(0x0405, cat(kAddr, {0x18, 0xCC, 0x01, 0x00, 0x34, 0x92, 0x01})),
      evt(0x04, cat(kAddr, {0x0C, 0x02, 0x5A, 0x01})),
      cmd(0x0409, cat(kAddr, {0x01})),
      evt(0x03, cat(cat({0x00, 0x0B, 0x00}, kAddr), {0x01, 0x00})),
      evt(0x1B, {0x0B, 0x00, 0x05}),
      cmd(0x0419, cat(kAddr, {0x01, 0x00, 0x34, 0x12})),
      evt(0x07, cat(cat({0x00}, kAddr), name248("peer phone"))),
      cmd(0x041D, {0x0B, 0x00}),
      evt(0x0C, {0x00, 0x0B, 0x00, 0x06, 0x02, 0x00, 0x01, 0x23}),
      cmd(0x041C, {0x0B, 0x00, 0x01}),
      evt(0x23, {0x00, 0x0B, 0x00, 0x01, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0}),
      evt(0x17, kAddr),
      cmd(0x040B, cat(kAddr, kKey)),
      cmd(0x040C, kAddr),
      cc(0x040C, cat({0x00}, kAddr)),
      evt(0x16, kAddr),
      cmd(0x040D, cat(cat(kAddr, {0x04}), Bytes{'1', '2', '3', '4', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
      evt(0x32, cat(kAddr, {0x01, 0x00, 0x03})),
      evt(0x33, cat(kAddr, {0x40, 0xE2, 0x01, 0x00})),
      cmd(0x042C, kAddr),
      evt(0x18, cat(cat(kAddr, kKey), {0x04})),
      evt(0x08, {0x00, 0x0B, 0x00, 0x01}),
      evt(0x14, {0x00, 0x0B, 0x00, 0x02, 0x20, 0x03}),
      acl(false, 0x200B, {0x08, 0x00, 0x01, 0x00, 0x02, 0x01, 0x04, 0x00, 0x01, 0x00, 0x40, 0x00}),
      acl(true, 0x200B, {0x0C, 0x00, 0x01, 0x00, 0x03, 0x01, 0x08, 0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,
                         0x00}),
      evt(0x13, {0x01, 0x0B, 0x00, 0x01, 0x00}),
      cmd(0x0C35, {0x01, 0x0B, 0x00, 0x01, 0x00}),
      cmd(0x0406, {0x0B, 0x00, 0x13}),
      evt(0x05, {0x00, 0x0B, 0x00, 0x16}),
      cmd(0x0C05, {0x01, 0x02, 0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00}),
      cc(0x0C05, {0x0C}),
      cmd(0xFC15, {0x01, 0x02, 0x03}),
      cc(0xFC15, {0x01}),
  };
}

TEST(HciTshark, FieldValuesAgree) {
  if (hvp::test::find_in_path("tshark").empty()) GTEST_SKIP() << "tshark not installed";
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/hvpd-hcitshark-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // Set before the capture is opened, so that the file lands under this run's own directory, where
  // capture_in looks for it below.
  setenv("HVPD_ROOT", root.c_str(), 1);
  ASSERT_EQ(system(("mkdir -p " + root + "/mnt/sdcard").c_str()), 0);
  std::vector<std::vector<std::string>> blocks;
  {
    // The capture lives in this inner block, so the log is restored before tshark runs and the
    // results are reported.
    hvp::test::LogCapture log;
    ASSERT_EQ(DispBtSnoopOpen(), 1);
    // Level 2 is one at which the command, event and ACL gates all decode; from level 3 on the ACL
    // packets would give no lines.
    KSN_SetProtocolTrace(2);
    for (const auto& p : corpus()) {
      HciBuf b(p.b);
      switch (p.kind) {
        // The buffer starts with event 0, so the code is set before the gate sees it. 0x2000 and
        // 0x2100 go with sent packets, 0x1000 and 0x1100 with received ones, and the ACL gate is
        // told the direction as its second argument as well.
        case CMD: b.hdr()->event = 0x2000; DispHciCmd(b.hdr()); break;
        case EVT: b.hdr()->event = 0x1000; DispHciEvt(b.hdr()); break;
        case ACL_TX: b.hdr()->event = 0x2100; DispHciAclData(b.hdr(), 0); break;
        case ACL_RX: b.hdr()->event = 0x1100; DispHciAclData(b.hdr(), 1); break;
      }
      // Pushed even when a packet gave no lines. Skipping an empty block would shift the later
      // ones and compare them with the wrong frames.
      blocks.push_back(log.take());
    }
    KSN_SetProtocolTrace(0);
    // Closed before the file is handed to tshark, so that the reader gets the finished capture.
    DispBtSnoopClose();
  }
  const std::string cap = hvp::test::capture_in(root + "/mnt/sdcard");
  ASSERT_FALSE(cap.empty());
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  std::string err;
  auto res = hvp::test::cross_check(cap, blocks, &err);
  // Stops here if tshark failed, because cross_check then returns empty results and the checks
  // below would only repeat that failure.
  ASSERT_TRUE(err.empty()) << err;
  // Catches packets that never reached the capture, which would otherwise just be missing from the
  // comparison.
  EXPECT_EQ(res.frames, blocks.size());
  for (const auto& d : res.disagreements) ADD_FAILURE() << d;
  // Every mapped field that the corpus holds was compared.
  for (const char* f : {"bthci_cmd.opcode", "bthci_cmd.lap", "bthci_cmd.bd_addr", "bthci_cmd.connection_handle",
                        "bthci_cmd.clock_offset", "bthci_cmd.device_name", "bthci_cmd.num_compl_packets",
                        "bthci_evt.opcode", "bthci_evt.status", "bthci_evt.bd_addr", "bthci_evt.comp_id",
                        "bthci_evt.hci_vers_nr", "bthci_evt.lmp_sub_vers_nr", "bthci_evt.max_data_length_acl",
                        "bthci_evt.reason", "bthci_evt.rssi", "bthci_evt.remote_name", "btcommon.cod.class_of_device",
                        "bthci_evt.iac_lap", "bthci_acl.chandle", "bthci_acl.length", "bthci_evt.numeric_value"}) {
    // cross_check passes over a field whose label it cannot find in our lines. Without this check,
    // renaming a label in a decoder would quietly end its comparison and the test would still
    // pass.
    EXPECT_EQ(res.fields_compared.count(f), 1u) << f << " never compared";
  }
  std::cout << "compared " << res.compared << " values in " << res.frames << " frames\n";
  system(("rm -rf " + root).c_str());
  unsetenv("HVPD_ROOT");
}

}  // namespace
