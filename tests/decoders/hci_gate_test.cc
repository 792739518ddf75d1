// The HCI gates decode only as the protocol-trace level says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/disp.h"
#include "adaptation/btapp/bttrc.h"
#include "tests/decoders/hci_log_capture.h"

namespace {

using hvp::test::HciBuf;
using Lines = std::vector<std::string>;

// The four gates share one log capture, so a test tells them apart by draining it with take()
// after each call.
class HciGates : public ::testing::Test {
 protected:
  // The trace level outlives the fixture, so it goes back to 0 even after a failed expectation and
  // cannot change what later tests decode.
  void TearDown() override { KSN_SetProtocolTrace(0); }
  // What each of the four gates writes at this level.
  std::vector<bool> decoded_at(uint8_t level) {
    // Results come back in the order command, event, ACL, SCO, which is how the expected vectors
    // below must be read.
    KSN_SetProtocolTrace(level);
    std::vector<bool> out;
    HciBuf cmd({0x03, 0x0C, 0x00}, 0x2000);
    DispHciCmd(cmd.hdr());
    // take() hands back just the lines written since the last take. Without draining here, the
    // command's lines would make the event gate look open too.
    out.push_back(!log_.take().empty());
    HciBuf evt({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, 0x1000);
    DispHciEvt(evt.hdr());
    out.push_back(!log_.take().empty());
    HciBuf acl({0x01, 0x20, 0x01, 0x00, 0xAA}, 0x1100);
    DispHciAclData(acl.hdr(), 1);
    out.push_back(!log_.take().empty());
    HciBuf sco({0x06, 0x00, 0x01, 0xAA}, 0x1200);
    DispHciScoData(sco.hdr(), 0);
    out.push_back(!log_.take().empty());
    return out;
  }
  hvp::test::LogCapture log_;
};

TEST_F(HciGates, FollowTheLevel) {
  using V = std::vector<bool>;
  EXPECT_EQ(decoded_at(0), (V{false, false, false, false}));
  EXPECT_EQ(decoded_at(1), (V{true, true, true, true}));
  EXPECT_EQ(decoded_at(2), (V{true, true, true, true}));
  // Level 3 and above: everything but HCI data.
  EXPECT_EQ(decoded_at(3), (V{true, true, false, false}));
  EXPECT_EQ(decoded_at(5), (V{true, true, false, false}));
}

TEST_F(HciGates, CommandBlockThroughTheGate) {
  KSN_SetProtocolTrace(2);
  HciBuf cmd({0x03, 0x0C, 0x00}, 0x2001);
  DispHciCmd(cmd.hdr());
  // The opcode travels low byte first, so 03 0C reads as 0x0c03, and the third byte is the
  // parameter length 0.
  EXPECT_EQ(log_.take(), (Lines{"--", "SENT Command to HCI. Name: HCI_Reset  (Hex Code: 0x0c03  Param Len: 0) Ctrl(1)",
                                "--"}));
}

}  // namespace
