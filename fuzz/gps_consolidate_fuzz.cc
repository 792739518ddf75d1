// GPS commands built from arbitrary bytes through the consolidation, with the
// command queue's sending loop around it. Input: records of a control byte
// (bits 0-6: data length, 127 = the reader's stream-end command; bit 7: the
// window opens after this command) and that many data bytes. Every command
// that comes out must carry only whole, well-formed packets, at most 199
// bytes of them, and nothing may leak or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/gki/gki.h"
#include "runtime/main/uipc_gps.h"

namespace {

void Check(BT_HDR* p) {
  uint16_t w = 0, m = 0;
  const uint16_t n = gps_cmd_data_len(p);
  if (n == 0 || n > GPS_MAX_CMD_DATA) abort();
  if (btu_hcif_is_gps_fragmented(p, &w, &m) != GPS_SCAN_WHOLE || w != n) abort();
  const uint8_t* d = bt_hdr_data(p);
  if (d[0] != 0x89 || d[1] != 0xFC || d[2] != n + 1 || d[3] != n) abort();
}

// The queue's sending loop with an open window of `window` commands.
void Send(tGKI_QUEUE* q, BT_HDR* p_buf, int window) {
  if (p_buf != nullptr && !GKI_queue_is_empty(q)) {
    GKI_enqueue(q, p_buf);
    p_buf = nullptr;
  }
  int rounds = 1000;
  while (window > 0 && rounds-- > 0) {
    if (p_buf == nullptr) p_buf = static_cast<BT_HDR*>(GKI_dequeue(q));
    if (p_buf == nullptr) return;
    const uint8_t r = btu_hcif_consolidate_gps(&p_buf, q);
    if (r == BTU_GPS_PARKED) return;
    if (r != BTU_GPS_SEND || p_buf == nullptr) {
      p_buf = nullptr;
      continue;
    }
    Check(p_buf);
    GKI_freebuf(p_buf);
    p_buf = nullptr;
    window--;
  }
  if (rounds <= 0) abort();  // the consolidation kept coming back to the same commands
  if (p_buf != nullptr) GKI_enqueue(q, p_buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    btu_cb.trace_level = BT_TRACE_LEVEL_NONE;
    return true;
  }();
  (void)init;
  tGKI_QUEUE q;
  GKI_init_q(&q);
  while (size > 0) {
    const uint8_t ctl = data[0];
    data++;
    size--;
    size_t len = ctl & 0x7F;
    const bool end = len == 127;
    if (end) len = 0;
    if (len > size) len = size;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
    if (p == nullptr) break;
    gps_cmd_init(p);
    if (end) p->layer_specific = GPS_CMD_STREAM_END;
    if (len > 0) std::memcpy(gps_cmd_data(p), data, len);
    gps_cmd_set_len(p, static_cast<uint16_t>(len));
    data += len;
    size -= len;
    if (ctl & 0x80) {
      Send(&q, p, 1 + (ctl & 3));
    } else {
      GKI_enqueue(&q, p);  // waits, as behind a closed window
    }
  }
  Send(&q, nullptr, 1000);
  while (void* p = GKI_dequeue(&q)) GKI_freebuf(p);
  return 0;
}
