// The multiplexer and DLC machines over real L2CAP: a peer played with
// signalling and RFCOMM bytes, the real port layer above.
#include <gtest/gtest.h>

#include "tests/rfcomm/rfc_test_env.h"

namespace rfctest {
namespace {

using Strs = std::vector<std::string>;

class RfcMux : public RfcTest {};

TEST_F(RfcMux, ResponderAcceptsMuxPnSabmAndData) {
  const uint16_t h = PeerOpensDlc(1);
  tPORT* p = &rfc_cb.port[h - 1];
  EXPECT_EQ(p->rfc.state, RFC_DLC_STATE_OPENED);
  EXPECT_EQ(p->state, PORT_STATE_OPENED);
  EXPECT_EQ(Mcb()->flow, PORT_FC_CREDIT);
  EXPECT_EQ(Mcb()->peer_l2cap_mtu, 994);
  // Data from the peer with 2 more credits.
  RxFrame(Frame(2, 1, 0xFF, Hex("68 65 6c 6c 6f"), 2));
  BT_HDR* b = nullptr;
  EXPECT_EQ(PORT_Read(h, &b), PORT_SUCCESS);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(bt_hdr_data(b), b->len)), "68 65 6c 6c 6f");
  GKI_freebuf(b);
  EXPECT_EQ(p->credit_tx, 5);
}

}  // namespace
}  // namespace rfctest
