// A peer's AMP manager on the wire: its A2MP messages go in as ERTM I-frames
// on the AMP manager's fixed channel of a connected link, and what this side
// sends comes back out at the HCI edge.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amp/amp_int.h"
#include "tests/l2cap/l2c_test_env.h"
#include "tests/support/fcs16.h"

namespace l2ctest {

constexpr uint16_t kA2mpCid = 3;

class A2mpWire : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    p_lcb_ = Link();
    amp_init();
    amp_trace_level.store(0);
    // The peer's information response named the AMP manager's channel.
    p_lcb_->peer_chnl_mask[0] = 0x0A;
    l2cu_process_fixed_chnl_resp(p_lcb_);
  }

  // The peer's A2MP message as an I-frame acknowledging all we sent.
  void Peer(const std::string& hex) {
    Bytes msg = Hex(hex);
    Bytes f;
    const uint16_t ctl = static_cast<uint16_t>((peer_tx_ << 1) | (ours_ << 8));
    peer_tx_ = static_cast<uint8_t>((peer_tx_ + 1) & 0x3F);
    const uint16_t l2len = static_cast<uint16_t>(2 + msg.size() + 2);
    Bytes hdr = {static_cast<uint8_t>(l2len), static_cast<uint8_t>(l2len >> 8), kA2mpCid, 0, static_cast<uint8_t>(ctl),
                 static_cast<uint8_t>(ctl >> 8)};
    f.insert(f.end(), hdr.begin() + 4, hdr.end());
    f.insert(f.end(), msg.begin(), msg.end());
    Bytes crc_in = hdr;
    crc_in.insert(crc_in.end(), msg.begin(), msg.end());
    const uint16_t fcs = hvp::test::Crc16(crc_in.data(), crc_in.size());
    f.push_back(static_cast<uint8_t>(fcs));
    f.push_back(static_cast<uint8_t>(fcs >> 8));
    l2c_rcv_acl_data(AclBuf(kHandle, kA2mpCid, f));
  }

  // The A2MP messages we sent since the last call (I-frames only).
  std::vector<std::string> Out() {
    std::vector<std::string> out;
    for (const hvp::test::Packet& p : HciSink::Get().Drain()) {
      if (p.bytes.size() < 12 || p.bytes[6] != kA2mpCid || p.bytes[7] != 0) continue;
      if (p.bytes[8] & 0x01) continue;  // S-frame
      ++ours_;
      out.push_back(ToHex(std::span<const uint8_t>(p.bytes).subspan(10, p.bytes.size() - 12)));
    }
    return out;
  }

  tL2C_LCB* p_lcb_ = nullptr;
  uint8_t peer_tx_ = 0;
  uint8_t ours_ = 0;
};

}  // namespace l2ctest
