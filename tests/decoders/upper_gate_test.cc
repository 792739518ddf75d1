// The protocol gates: which decoders the trace level lets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/disp.h"
#include "decoders/upper_disp.h"
#include "adaptation/btapp/bttrc.h"
#include "tests/decoders/upper_log.h"

namespace {

using upper_test::Buf;
using Bytes = std::vector<uint8_t>;

// Runs one small message through each gate and notes whether the log got anything. What was
// written does not matter here.
class UpperGates : public ::testing::Test {
 protected:
  void SetUp() override {
    sdp_disp_reset_state();
    obx_disp_reset_map();
  }
  // The trace level is global to the process, so it goes back to 0 to keep later tests from
  // inheriting it.
  void TearDown() override { KSN_SetProtocolTrace(0); }
  // Taking the lines also empties the log, so each gate is judged by its own output and not by
  // what an earlier one wrote.
  bool wrote() { return !log_.take().empty(); }

  // Per gate, whether anything was written at this level.
  std::vector<bool> decoded_at(uint8_t level) {
    // The level is set once, then the gates are called in the column order of the table above
    // ByLevel. A new gate has to be added at the same place in both.
    KSN_SetProtocolTrace(level);
    std::vector<bool> out;
    Buf l2c({0x40, 0x20, 0x0C, 0x00, 0x08, 0x00, 0x01, 0x00, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x40, 0x00});
    DispL2CCmd(l2c.hdr(), 1);
    out.push_back(wrote());
    Buf rfc({0x03, 0x3F, 0x01, 0x1C});
    DispRFCOMMFrame(rfc.hdr(), 1);
    out.push_back(wrote());
    Buf sdp({0x02, 0x00, 0x01, 0x00, 0x08, 0x35, 0x03, 0x19, 0x11, 0x01, 0x00, 0x0A, 0x00});
    DispSdp(sdp.hdr(), 0, 0);
    out.push_back(wrote());
    // This gate takes bytes and a length instead of a message buffer.
    const Bytes list = {0x35, 0x03, 0x09, 0x00, 0x01};
    DispSdpFullList(list.data(), static_cast<uint16_t>(list.size()), 1);
    out.push_back(wrote());
    Buf tcs({0x05, 0xA1});
    DispTcsMsg(tcs.hdr(), 1);
    out.push_back(wrote());
    Buf obx({0x83, 0x00, 0x03});
    DispObxMsg(obx.hdr(), 5);
    out.push_back(wrote());
    Buf amp({0x02, 0x01, 0x04, 0x00, 0x9A, 0x02, 0x00, 0x00});
    const uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
    DispAMPFrame(amp.hdr(), 1, peer);
    out.push_back(wrote());
    Buf bnep({0x02, 0x86, 0xDD});
    DispBnep(bnep.hdr(), 1);
    out.push_back(wrote());
    Buf avct({0x30, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00}, 1);
    DispAvct(avct.hdr(), 1);
    out.push_back(wrote());
    Buf avdt({0x10, 0x01}, 0);
    DispAvdtMsg(avdt.hdr(), 1);
    out.push_back(wrote());
    Buf hid({0x00});
    DispHidFrame(hid.hdr(), 1, 1);
    out.push_back(wrote());
    return out;
  }
  upper_test::Log log_;
};

//                      L2C    RFC    SDP    Full   TCS    OBX    AMP    BNEP   AVCT   AVDT   HID
TEST_F(UpperGates, ByLevel) {
  EXPECT_EQ(decoded_at(0), (std::vector<bool>{false, false, false, false, false, false, false, false, false, false, false}));
  // At level 2 just the full attribute list and HID get through. The plain SDP gate stays shut
  // although it covers the same protocol.
  EXPECT_EQ(decoded_at(2), (std::vector<bool>{false, false, false, true, false, false, false, false, false, false, true}));
  EXPECT_EQ(decoded_at(3), (std::vector<bool>{true, true, true, true, true, true, true, true, true, true, true}));
}

TEST_F(UpperGates, AvdtpLengthLimit) {
  KSN_SetProtocolTrace(3);
  // The limit lies at 100 bytes: this message passes, and the same one with a byte added is
  // dropped without a line.
  Bytes p(100, 0x00);
  p[0] = 0x10;
  Buf ok(p, 0);
  DispAvdtMsg(ok.hdr(), 1);
  EXPECT_TRUE(wrote());
  p.push_back(0);
  Buf big(p, 0);
  DispAvdtMsg(big.hdr(), 1);
  EXPECT_FALSE(wrote());
}

TEST_F(UpperGates, HidFollowsModeAlone) {
  KSN_SetProtocolTrace(3);
  // The mask is cleared after the level is set, because setting the level also sets the mask.
  // Output must still appear, so HID does not depend on the mask.
  ksn_proto_trace_mask = 0;
  Buf hid({0x00});
  DispHidFrame(hid.hdr(), 1, 1);
  EXPECT_TRUE(wrote());
  KSN_SetProtocolTrace(3);  // the mask back as the level sets it
}

}  // namespace
