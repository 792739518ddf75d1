// GPS command consolidation in the HCI command queue: what the queue hands to
// the transport for a given sequence of GPS commands (the reader's cuts of
// the GPS daemon's stream), asserted as 0xFC89 command bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/btu/btu_hcif.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/main/uipc_gps.h"
#include "tests/support/hci_sink.h"
#include "tests/runtime/main/gps_packets.h"
#include "tests/runtime/main/trace_test_env.h"
#include "tests/support/hci_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hvp::test::HciSink;
using hvp::test::Packet;
using hvp::test::ToHex;

using gps_test::Cat;
using gps_test::Fixed;
using gps_test::Repeat;
using gps_test::Slice;
using gps_test::Var;

BT_HDR* MakeGps(const Bytes& data, uint16_t layer_specific = 0) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  EXPECT_NE(p, nullptr);
  gps_cmd_init(p);
  p->layer_specific = layer_specific;
  EXPECT_LE(data.size(), gps_cmd_capacity(p));
  if (!data.empty()) std::memcpy(gps_cmd_data(p), data.data(), data.size());
  gps_cmd_set_len(p, static_cast<uint16_t>(data.size()));
  return p;
}

// The full command bytes the controller should see for these GPS data.
Bytes GpsWire(const Bytes& data) {
  Bytes out = {0x89, 0xFC, static_cast<uint8_t>(data.size() + 1), static_cast<uint8_t>(data.size())};
  hvp::test::Append(out, data);
  return out;
}

class GpsConsolidate : public trace_test::Env {
 protected:
  void SetUp() override {
    trace_test::Env::SetUp();
    HciSink::Get().Start();
    btu_hcif_gps_register();
    NoReset();
  }
  // A closed window stays closed (no reset pending).
  static void NoReset() {
    btu_hcif_register_reset_wait([](uint8_t) -> BOOLEAN { return FALSE; });
  }
  void TearDown() override {
    HciSink::Get().Stop();
    trace_test::Env::TearDown();
  }
  tBTU_CMD_CB& Cb() { return btu_cb.hci_cmd_cb[0]; }
  std::vector<Bytes> Sent() {
    std::vector<Bytes> out;
    for (const Packet& p : HciSink::Get().Drain()) {
      EXPECT_EQ(p.event, BT_EVT_TO_LM_HCI_CMD);
      out.push_back(p.bytes);
    }
    return out;
  }
};

// One row: the GPS commands queued (while the window is closed or open),
// and the GPS data of each command sent, in order.
struct Case {
  const char* name;
  std::vector<Bytes> posted;
  bool queue_first;  // queue everything with the window closed, then open it
  std::vector<Bytes> sent;
  const char* log;   // a trace expected, or null
};

TEST_F(GpsConsolidate, PacketBoundariesTable) {
  const Bytes f1 = Fixed(1), f2 = Fixed(2), f3 = Fixed(3);
  const Bytes v2 = Var(2);
  const Bytes thirty = Repeat(Fixed(9), 30);
  const Bytes big = Var(46);  // 196 bytes: the largest packet a command carries
  const std::vector<Case> cases = {
      {"three fixed packets in one command go out as one", {Cat({f1, f2, f3})}, false, {Cat({f1, f2, f3})}, nullptr},
      {"a 20-byte packet split over two commands is sent once whole",
       {Slice(v2, 0, 10), Slice(v2, 10, 20)}, false, {v2}, nullptr},
      {"a lone type byte waits for its length byte", {Slice(v2, 0, 1), Slice(v2, 1, 20)}, false, {v2}, nullptr},
      {"240 bytes of whole packets go out as 192 and 48", {thirty}, false,
       {Slice(thirty, 0, 192), Slice(thirty, 192, 240)}, nullptr},
      {"queued commands are merged up to 199 bytes", {f1, f2, f3}, true, {Cat({f1, f2, f3})}, nullptr},
      {"merging stops at the packet that would pass 199 bytes", {big, f1, f2}, true, {big, Cat({f1, f2})}, nullptr},
      {"a packet cut across three queued commands", {Slice(v2, 0, 5), Slice(v2, 5, 9), Slice(v2, 9, 20)}, true,
       {v2}, nullptr},
      {"a command beginning with 0x12 is dropped", {Bytes{0x12, 0xFF, 1, 2, 3, 4, 5, 6, 0xFC}}, false, {},
       "Unknown GPS command type(0x12), btu_hcif_is_gps_fragmented"},
      {"whole packets before an unknown type are kept", {Cat({f1, Bytes{0x12, 0x00}})}, false, {f1}, nullptr},
      {"more whole packets before an unknown type than one command carries go out as two",
       {Cat({thirty, Bytes{0x12, 0x00}})}, false, {Slice(thirty, 0, 192), Slice(thirty, 192, 240)}, nullptr},
      {"a packet not ending in 0xFC is dropped with the rest of its command",
       {Cat({f1, Bytes{0xFF, 1, 2, 3, 4, 5, 6, 0x00}, f2})}, false, {f1},
       "Unexpected end of GPS command(0x0), btu_hcif_is_gps_fragmented"},
      {"a packet longer than a command can carry is dropped, the next command goes",
       {Cat({Var(47), f1}), f2}, false, {f2}, "GPS packet of 200 bytes does not fit a command"},
      {"an empty GPS command is used up", {Bytes{}, f1}, false, {f1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    btu_cb = tBTU_CB{};
    btu_cb.trace_level = BT_TRACE_LEVEL_WARNING;
    btu_hcif_init();
    NoReset();
    Cb().cmd_window = c.queue_first ? 0 : 50;
    for (const Bytes& b : c.posted) btu_hcif_send_cmd(0, MakeGps(b));
    if (c.queue_first) {
      for (const Bytes& b : Sent()) ADD_FAILURE() << "sent early: " << ToHex(b);
      Cb().cmd_window = 50;
      btu_hcif_send_cmd(0, nullptr);
    }
    std::vector<Bytes> want;
    for (const Bytes& d : c.sent) want.push_back(GpsWire(d));
    const auto got = Sent();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(ToHex(got[i]), ToHex(want[i])) << "command " << i;
    if (c.log != nullptr) {
      EXPECT_TRUE(log_has(c.log)) << c.log;
    }
    // Nothing is left behind but what waits for more data.
    while (void* p = GKI_dequeue(&Cb().cmd_xmit_q)) GKI_freebuf(p);
    while (void* p = GKI_dequeue(&Cb().cmd_cmpl_q)) GKI_freebuf(p);
  }
}

// The first half of a packet parks at the tail and stops the queue; other
// commands still pass it, and the GPS command goes once its rest arrives.
TEST_F(GpsConsolidate, ParkedHalfLetsOtherCommandsPass) {
  const Bytes v2 = Var(2);
  Cb().cmd_window = 10;
  btu_hcif_send_cmd(0, MakeGps(Slice(v2, 0, 10)));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Cb().cmd_xmit_q.count, 1);
  ASSERT_TRUE(btsnd_hcic_read_bd_addr());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ToHex(sent[0]), "09 10 00");
  btu_hcif_send_cmd(0, MakeGps(Slice(v2, 10, 20)));
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ToHex(sent[0]), ToHex(GpsWire(v2)));
  EXPECT_EQ(Cb().cmd_xmit_q.count, 0);  // the emptied second half was freed
}

// A client that left a packet incomplete: the started packet is dropped at the stream
// end, and the next client's packets go out unharmed.
TEST_F(GpsConsolidate, StreamEndDropsIncompletePacket) {
  const Bytes v2 = Var(2), f1 = Fixed(1);
  for (bool window_closed : {false, true}) {
    SCOPED_TRACE(window_closed ? "queued" : "parked");
    Cb().cmd_window = window_closed ? 0 : 10;
    btu_hcif_send_cmd(0, MakeGps(Cat({f1, Slice(v2, 0, 7)})));
    btu_hcif_send_cmd(0, MakeGps({}, GPS_CMD_STREAM_END));
    btu_hcif_send_cmd(0, MakeGps(Cat({Fixed(2), Fixed(3)})));
    if (window_closed) {
      EXPECT_TRUE(Sent().empty());
      Cb().cmd_window = 10;
      btu_hcif_send_cmd(0, nullptr);
    }
    // The whole packet before the half one goes; the half one is dropped.
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ToHex(sent[0]), ToHex(GpsWire(f1)));
    EXPECT_EQ(ToHex(sent[1]), ToHex(GpsWire(Cat({Fixed(2), Fixed(3)}))));
    EXPECT_TRUE(log_has("GPS packet left incomplete by its client dropped"));
    EXPECT_EQ(Cb().cmd_xmit_q.count, 0);
    while (void* p = GKI_dequeue(&Cb().cmd_cmpl_q)) GKI_freebuf(p);
  }
}

// Without a pool buffer for the cut the command is dropped, not looped on.
TEST_F(GpsConsolidate, CutWithoutBufferDropsCommand) {
  Cb().cmd_window = 10;
  BT_HDR* g = MakeGps(Repeat(Fixed(4), 30));
  {
    hvp::test::PoolDrain drain;
    btu_hcif_send_cmd(0, g);
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(log_has("Cannot allocate buffer for GPS packet"));
  EXPECT_EQ(Cb().cmd_xmit_q.count, 0);
}

// Every other command passes the hook unchanged.
TEST_F(GpsConsolidate, OtherCommandsPassUnchanged) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  BT_HDR* keep = p;
  EXPECT_EQ(btu_hcif_consolidate_gps(&p, &Cb().cmd_xmit_q), BTU_GPS_SEND);  // len 0: no opcode
  EXPECT_EQ(p, keep);
  GKI_freebuf(p);
  BT_HDR* none = nullptr;
  EXPECT_EQ(btu_hcif_consolidate_gps(&none, &Cb().cmd_xmit_q), BTU_GPS_SEND);
}

}  // namespace
