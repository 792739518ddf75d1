// The channel table without a socket: channel 1 (opened, never sending), its
// receive path rebuilding messages from records, and the refused requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "runtime/main/uipc.h"
#include "tests/runtime/main/trace_test_env.h"

namespace {

// Copy of a delivered message's header fields and payload, kept so the checks can run after the
// buffer is freed.
struct Got {
  uint16_t event, len, offset, layer_specific, buf_size;
  std::vector<uint8_t> data;
};
// Global because the receive callback takes only the buffer and has no context argument.
std::vector<Got> g_got;

// Owns the buffer it is given, so it copies everything out first and frees it last.
void Recv(BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  g_got.push_back({p->event, p->len, p->offset, p->layer_specific, GKI_get_buf_size(p), {d, d + p->len}});
  GKI_freebuf(p);
}

class UipcChannel : public trace_test::Env {
 protected:
  void SetUp() override {
    trace_test::Env::SetUp();
    GKI_init();
    appl_trace_level.store(BT_TRACE_LEVEL_API);
    UIPC_Init(nullptr);
    g_got.clear();
  }
  void TearDown() override {
    // Tests may leave channels open, so all are closed here before the environment goes down.
    UIPC_Close(UIPC_CH_ID_ALL);
    appl_trace_level.store(BT_TRACE_LEVEL_WARNING);
    trace_test::Env::TearDown();
  }
};

TEST_F(UipcChannel, ChannelOneOpensButNeverSends) {
  EXPECT_EQ(UIPC_Open(UIPC_CH_ID_1, Recv), 1);
  EXPECT_TRUE(log_has("##### UIPC_Open( ch_id: 1 ) NOT SUPPORTED! #####"));
  EXPECT_EQ(UIPC_Open(UIPC_CH_ID_1, Recv), 0);  // already open
  const uint8_t d[] = {1, 2};
  EXPECT_EQ(UIPC_Send(UIPC_CH_ID_1, 0x1100, d, sizeof(d)), 0);
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 4));
  ASSERT_NE(p, nullptr);
  p->event = 0x1100;
  p->len = 4;
  p->offset = 0;
  EXPECT_EQ(UIPC_SendBuf(UIPC_CH_ID_1, p), 0);  // freed all the same (the leak check would tell)
  EXPECT_TRUE(log_has("UIPC_SendBuf(ch_id: 1, conn_active: 0 ): no active connection - drop packet!"));
  EXPECT_EQ(UIPC_Recv(), 0u);
  EXPECT_TRUE(log_has("UIPC_Recv(): not supported"));
}

// A record is four little-endian 16-bit fields (event, len, offset, layer_specific) and then the
// payload from byte 8. The first row, 00 11 03 00 02 00 07 00 0A 0B 0C, gives event 0x1100, len 3,
// offset 2, layer_specific 7 and three data bytes.
TEST_F(UipcChannel, ReceiveRebuildsMessages) {
  ASSERT_EQ(UIPC_Open(UIPC_CH_ID_1, Recv), 1);
  struct Row {
    const char* name;
    std::vector<uint8_t> record;
    bool delivered;
    // A lower bound, as a pool may hand out a larger buffer.
    uint16_t min_buf;  // at least this buffer size
  };
  const std::vector<Row> rows = {
      {"ACL data goes into a pool-3 buffer", {0x00, 0x11, 3, 0, 2, 0, 7, 0, 0xA, 0xB, 0xC}, true, GKI_BUF3_SIZE},
      {"other events into a buffer of their size", {0x00, 0x16, 2, 0, 0, 0, 0, 0, 0xD, 0xE}, true, 10},
      {"a record shorter than its length", {0x00, 0x16, 9, 0, 0, 0, 0, 0, 1, 2}, false, 0},
      {"a record without a whole header", {0x00, 0x16, 0}, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_got.clear();
    uipc_linux_receive(r.record.data(), static_cast<uint16_t>(r.record.size()));
    // Checked without waiting, since the callback runs inside uipc_linux_receive.
    ASSERT_EQ(g_got.size(), r.delivered ? 1u : 0u);
    if (!r.delivered) continue;
    const Got& g = g_got[0];
    // Only the event is compared on both bytes; the other fields' high bytes are zero in every
    // delivered row.
    EXPECT_EQ(g.event, r.record[0] | r.record[1] << 8);
    EXPECT_EQ(g.len, r.record[2]);
    EXPECT_EQ(g.offset, r.record[4]);
    EXPECT_EQ(g.layer_specific, r.record[6]);
    EXPECT_GE(g.buf_size, r.min_buf);
    EXPECT_EQ(g.data, std::vector<uint8_t>(r.record.begin() + 8, r.record.end()));
  }
}

TEST_F(UipcChannel, RefusedRequests) {
  const uint8_t d[] = {1};
  EXPECT_EQ(UIPC_Open(UIPC_CH_ID_ALL, Recv), 0);
  EXPECT_EQ(UIPC_Open(UIPC_CH_NUM, Recv), 0);
  // The null callback is the cause here: the same channel opens below with Recv.
  EXPECT_EQ(UIPC_Open(3, nullptr), 0);
  EXPECT_EQ(UIPC_Send(UIPC_CH_NUM, 0, d, 1), 0);
  EXPECT_EQ(UIPC_Send(UIPC_CH_ID_2, 0, d, 1), 0);  // never opened
  UIPC_Close(UIPC_CH_NUM);                          // ignored, no crash
  EXPECT_EQ(UIPC_Open(3, Recv), 1);                 // a plain channel just keeps its callback
  UIPC_Close(3);
  // Opens again only because the close released the channel; a second open without it returns 0,
  // as channel 1 shows.
  EXPECT_EQ(UIPC_Open(3, Recv), 1);
}

}  // namespace
