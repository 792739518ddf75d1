// The GPS client's byte stream through the reader's framing (cut into reads
// of arbitrary sizes, with the end of the stream anywhere) and then the
// command queue's consolidation: every command that would go to the
// controller carries only whole, well-formed packets, at most 199 bytes of
// them, and no byte is invented. Input: records of a control byte (bits 0-5:
// read length - 1; bit 6: the client leaves after this read) and the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "runtime/main/uipc.h"
#include "runtime/main/uipc_gps.h"

namespace {

tGKI_QUEUE g_q;
size_t g_sent = 0;  // GPS data bytes of commands sent
size_t g_fed = 0;   // bytes the client wrote

void Check(BT_HDR* p) {
  uint16_t w = 0, m = 0;
  const uint16_t n = gps_cmd_data_len(p);
  if (n == 0 || n > GPS_MAX_CMD_DATA) abort();
  if (btu_hcif_is_gps_fragmented(p, &w, &m) != GPS_SCAN_WHOLE || w != n) abort();
  g_sent += n;
}

// The queue's sending loop, window always open.
void Drain() {
  BT_HDR* p = nullptr;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (p == nullptr) p = static_cast<BT_HDR*>(GKI_dequeue(&g_q));
    if (p == nullptr) return;
    const uint8_t r = btu_hcif_consolidate_gps(&p, &g_q);
    if (r == BTU_GPS_PARKED) return;
    if (r != BTU_GPS_SEND || p == nullptr) {
      p = nullptr;
      continue;
    }
    Check(p);
    GKI_freebuf(p);
    p = nullptr;
  }
  abort();  // the consolidation kept coming back to the same commands
}

// What the protocol task does with a posted command: queue, then send.
void Sink(BT_HDR* p) {
  if (!gps_is_cmd(p) || p->len > GKI_get_buf_size(p)) abort();
  GKI_enqueue(&g_q, p);
  Drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    btu_cb.trace_level = BT_TRACE_LEVEL_NONE;
    appl_trace_level.store(0);
    GKI_init_q(&g_q);
    return true;
  }();
  (void)init;
  g_sent = 0;
  g_fed = 0;
  const uint16_t free_before = GKI_poolfreecount(HCI_CMD_POOL_ID);
  size_t i = 0;
  while (i < size) {
    const uint8_t ctl = data[i++];
    size_t n = (ctl & 0x3F) + 1u;
    if (ctl & 0x80) n *= 37;  // now and then a read longer than one command
    if (n > size - i) n = size - i;
    uipc_gps_frame_read(data + i, n, Sink);
    g_fed += n;
    i += n;
    if (ctl & 0x40) uipc_gps_frame_end(Sink);
  }
  uipc_gps_frame_end(Sink);
  if (g_sent > g_fed) abort();
  // After the end of the stream nothing may stay parked for ever.
  if (!GKI_queue_is_empty(&g_q)) abort();
  if (GKI_poolfreecount(HCI_CMD_POOL_ID) != free_before) abort();  // a command leaked
  return 0;
}
