// Arbitrary byte streams through the H4 receiver, with and without an
// L2CAP-like reassembly hook, in arbitrary read chunks. Every buffer must go
// back to its pool and the receiver must stay in step.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"

namespace {

// The packet being reassembled, kept across calls until reasm_end() finds it whole or a later
// fragment makes reasm_start() drop it.
BT_HDR* g_held = nullptr;
bool g_pending = false;

BT_HDR* reasm_start(BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  if (p->len < 4) return p;
  const uint16_t hw = static_cast<uint16_t>(d[0] | (d[1] << 8));
  // Bits 12-13 of the handle word are the packet boundary flag: 0x2001 gives 2, a first fragment,
  // which replaces any unfinished packet. Other values are taken as continuations.
  if (((hw >> 12) & 3) == 2) {
    if (g_held != nullptr) GKI_freebuf(g_held);
    g_held = p;
    g_pending = true;
    return p;
  }
  if (g_held == nullptr) {
    GKI_freebuf(p);
    return nullptr;
  }
  uint8_t* h = bt_hdr_data(g_held);
  // Adds the two ACL lengths, so 20 held plus 10 new gives 30; this must be read before p is
  // freed.
  const uint32_t total = static_cast<uint32_t>(h[2] | (h[3] << 8)) + (d[2] | (d[3] << 8));
  GKI_freebuf(p);
  if (total >= 1696) {
    GKI_freebuf(g_held);
    g_held = nullptr;
    g_pending = false;
    return nullptr;
  }
  h[2] = static_cast<uint8_t>(total);
  h[3] = static_cast<uint8_t>(total >> 8);
  g_pending = true;
  return g_held;
}

// FALSE keeps g_held waiting for more fragments; TRUE lets go of it without freeing.
BOOLEAN reasm_end() {
  if (!g_pending || g_held == nullptr) return TRUE;
  g_pending = false;
  if (g_held->len < 6) return FALSE;
  const uint8_t* h = bt_hdr_data(g_held);
  const uint16_t l2len = static_cast<uint16_t>(h[4] | (h[5] << 8));
  // The 8 is the ACL and L2CAP headers, 4 bytes each: an L2CAP length of 10 needs 18 bytes.
  if (g_held->len < 8u + l2len) return FALSE;
  g_held = nullptr;
  return TRUE;
}

const tHCISU_ACL_HOOKS kReasm = {reasm_start, reasm_end};

void setup() {
  GKI_init();
  std::strcpy(userial_dev, "/nonexistent/tty");
  USERIAL_Init(USERIAL_PORT_0);
  hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
  hcisu_h4_open(&ksn_hcisu_h4_cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 2) return 0;
  hcisu_register_acl_hooks((data[0] & 1) ? &kReasm : nullptr);
  // Gives 1 to 64 bytes per read, so packet headers can be split anywhere.
  const size_t chunk = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  for (size_t off = 0; off < size;) {
    const size_t n = size - off < chunk ? size - off : chunk;
    if (userial_rx_inject(data + off, static_cast<uint16_t>(n)) != n) __builtin_trap();
    hcisu_h4_receive_msg();
    off += n;
  }
  // The stream ends: whatever is part-received is dropped.
  hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
  hcisu_h4_open(&ksn_hcisu_h4_cfg);
  userial_rx_flush();
  // An unfinished reassembly must be freed before the pool counts below, or it would count as a
  // leak.
  if (g_held != nullptr) GKI_freebuf(g_held);
  g_held = nullptr;
  g_pending = false;
  for (uint8_t i = 0; i < GKI_NUM_FIXED_BUF_POOLS; ++i) {
    if (GKI_poolfreecount(i) != GKI_poolcount(i)) __builtin_trap();  // a buffer leaked
  }
  return 0;
}
