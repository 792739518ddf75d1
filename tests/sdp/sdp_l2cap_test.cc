// SDP on the real L2CAP and HCI edge: a peer opens PSM 1 with signalling
// bytes, configures the channel and asks a ServiceSearchAttribute request in
// ACL data; the answer is read back as the ACL bytes sent to the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdp/sdp_int.h"
#include "tests/l2cap/l2c_test_env.h"

namespace l2ctest {
namespace {

class SdpOverL2cap : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    p_lcb_ = Link();
    sdp_init();
  }
  void TearDown() override {
    sdp_init();
    L2capTest::TearDown();
  }
  tL2C_LCB* p_lcb_ = nullptr;
};

TEST_F(SdpOverL2cap, PeerOpensConfiguresAndIsAnsweredInAcl) {
  const uint32_t h = SDP_CreateRecord();
  const uint16_t cls = 0x1101;
  SDP_AddServiceClassIdList(h, 1, &cls);
  Sig("02 01 04 00 01 00 41 00");  // Connection Request, PSM 1, source CID 0x0041
  const std::vector<std::string> sig = SigSent();
  ASSERT_GE(sig.size(), 2u);
  EXPECT_EQ(sig[0], "03 01 08 00 40 00 41 00 00 00 00 00");  // accepted
  EXPECT_NE(sig[1].find("01 02 00 01"), std::string::npos) << sig[1];  // our configuration: MTU 256
  Sig("04 02 08 00 40 00 00 00 01 02 30 00");  // the peer's: MTU 48
  Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", l2cu_find_ccb_by_cid(nullptr, 0x40)->local_id));
  SigSent();
  tCONN_CB* c = sdpu_find_ccb_by_cid(0x40);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->con_state, SDP_STATE_CONNECTED);
  EXPECT_EQ(c->rem_mtu_size, 48);

  // ServiceSearchAttribute for 0x1101, all attributes, byte count 100: the
  // MTU of 48 allows 38 list bytes a response.
  Rx(0x40, "06 00 07 00 0f 35 03 19 11 01 00 64 35 05 0a 00 00 ff ff 00");
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // ACL to handle 0x0001 on the peer's CID 0x0041: the list is
  // 35 13 36 00 10 {09 00 00 0a 00 01 00 00 09 00 01 35 03 19 11 01}, 21 bytes.
  EXPECT_EQ(sent[0],
            "01 20 21 00 1d 00 41 00 07 00 07 00 18 00 15 35 13 36 00 10 09 00 00 0a 00 01 00 00 09 00 01 35 03 19 "
            "11 01 00");
  Rx(0x40, "05 00 08 00 00");  // an unknown PDU
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "01 20 0b 00 07 00 41 00 01 00 08 00 02 00 03");
}

// A peer that sends requests of every kind without waiting for the answers,
// while the controller takes no more packets: at most two answers of the
// channel wait in L2CAP and the other requests are dropped; once the
// controller has sent them, pool 4 is as full as before and the channel
// answers again.
TEST_F(SdpOverL2cap, AFloodOfRequestsTakesAtMostTwoAnswerBuffers) {
  const uint32_t h = SDP_CreateRecord();
  const uint16_t cls = 0x1101;
  SDP_AddServiceClassIdList(h, 1, &cls);
  Sig("02 01 04 00 01 00 41 00");
  Sig("04 02 08 00 40 00 00 00 01 02 00 01");  // the peer's MTU: 256
  Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", l2cu_find_ccb_by_cid(nullptr, 0x40)->local_id));
  // The controller sends the signalling: its whole window of 8 is free.
  const uint8_t sig = static_cast<uint8_t>(SigSent().size());
  l2c_link_process_num_completed_pkts(Hex(Fmt("01 01 00 %02x 00", sig)).data(), 5);
  const uint16_t free4 = GKI_poolfreecount(GKI_POOL_ID_4);
  const char* kinds[] = {
      "02 00 01 00 08 35 03 19 11 01 00 05 00",                                // ServiceSearch
      "04 00 02 00 0e 00 01 00 00 00 f0 35 05 0a 00 00 ff ff 00",              // ServiceAttribute
      "06 00 03 00 0f 35 03 19 11 01 00 f0 35 05 0a 00 00 ff ff 00",           // ServiceSearchAttribute
      "04 00 04 00 0e 00 01 00 00 00 f0 35 05 0a 00 00 ff ff 02 00 09",        // an error: no such state
      "09 00 05 00 00",                                                        // an error: unknown PDU
  };
  size_t sent = 0;
  uint16_t lowest = free4;
  for (const char* k : kinds) {
    for (int i = 0; i < 100; ++i) {
      Rx(0x40, k);
      sent += Sent().size();
      lowest = std::min(lowest, GKI_poolfreecount(GKI_POOL_ID_4));
      EXPECT_LE(L2CA_FlushChannel(0x40, 0), SDP_MAX_QUEUED_RSP);
    }
  }
  EXPECT_EQ(sent, 8u);  // the controller's window
  EXPECT_GE(lowest, free4 - SDP_MAX_QUEUED_RSP);
  EXPECT_EQ(sdp_cb.reqs_dropped, 5u * 100u - 8u - SDP_MAX_QUEUED_RSP);
  // The controller sends all 8: the two waiting answers follow.
  l2c_link_process_num_completed_pkts(Hex("01 01 00 08 00").data(), 5);
  EXPECT_EQ(Sent().size(), static_cast<size_t>(SDP_MAX_QUEUED_RSP));
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_4), free4);
  Rx(0x40, kinds[0]);
  const std::vector<std::string> again = Sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], "01 20 12 00 0e 00 41 00 03 00 01 00 09 00 01 00 01 00 01 00 00 00");
}

// One peer opening a third SDP channel is refused with "no resources" on
// the air; while it holds two, the daemon's own search still opens one.
TEST_F(SdpOverL2cap, AThirdChannelOfOnePeerIsRefusedAndOurSearchStillOpens) {
  Sig("02 01 04 00 01 00 41 00");
  Sig("02 02 04 00 01 00 42 00");
  Sig("02 03 04 00 01 00 43 00");
  std::vector<std::string> rsps;
  for (const std::string& c : SigSent()) {
    if (c.rfind("03 ", 0) == 0) rsps.push_back(c);
  }
  ASSERT_EQ(rsps.size(), 3u);
  EXPECT_EQ(rsps[0], "03 01 08 00 40 00 41 00 00 00 00 00");
  EXPECT_EQ(rsps[1], "03 02 08 00 41 00 42 00 00 00 00 00");
  // The third: source CID 0x0043, result 0x0004 no resources.
  EXPECT_EQ(rsps[2].substr(0, 12), "03 03 08 00 ") << rsps[2];
  EXPECT_EQ(rsps[2].substr(18), "43 00 04 00 00 00") << rsps[2];
  std::vector<uint8_t> mem(2000);
  auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(mem.data());
  tSDP_UUID u{};
  u.len = 2;
  u.uu.uuid16 = 0x1101;
  ASSERT_TRUE(SDP_InitDiscoveryDb(db, 2000, 1, &u, 0, nullptr));
  ASSERT_TRUE(SDP_ServiceSearchRequest(kPeer, db, [](tSDP_STATUS) {}));
  const std::vector<std::string> req = SigSent();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0], "02 04 04 00 01 00 43 00");  // Connection Request on PSM 1
}

}  // namespace
}  // namespace l2ctest
