// An L2CAP-like reassembly hook for the H4 receiver, standing in for the
// upper layer: a start fragment is held, continuations are appended to it.
// Free of gtest, so the benchmarks use it too.
#pragma once

#include <cstdint>

#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"

namespace hci_test {

inline BT_HDR* g_held = nullptr;
inline bool g_pending = false;
inline int g_drops = 0;  // frames the receiver told the hook to drop

inline BT_HDR* reasm_start(BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  const uint16_t hw = static_cast<uint16_t>(d[0] | (d[1] << 8));
  if (((hw >> 12) & 3) == 2) {
    g_held = p;
    g_pending = true;
    return p;
  }
  if (g_held == nullptr) {
    GKI_freebuf(p);
    return nullptr;  // continuation without a start: dropped
  }
  uint8_t* h = bt_hdr_data(g_held);
  const uint16_t total = static_cast<uint16_t>((h[2] | (h[3] << 8)) + (d[2] | (d[3] << 8)));
  h[2] = static_cast<uint8_t>(total);
  h[3] = static_cast<uint8_t>(total >> 8);
  GKI_freebuf(p);
  g_pending = true;
  return g_held;
}

inline BOOLEAN reasm_end() {
  if (!g_pending || g_held == nullptr) return TRUE;
  g_pending = false;
  const uint8_t* h = bt_hdr_data(g_held);
  const uint16_t l2len = static_cast<uint16_t>(h[4] | (h[5] << 8));
  if (g_held->len < 4 + 4 + l2len) return FALSE;
  g_held = nullptr;
  return TRUE;
}

// The receiver gives up the frame start returned: the hook frees it.
inline void reasm_drop(BT_HDR* p) {
  ++g_drops;
  if (p == g_held) g_held = nullptr;
  g_pending = false;
  GKI_freebuf(p);
}

inline const tHCISU_ACL_HOOKS kReasm = {reasm_start, reasm_end, reasm_drop};

}  // namespace hci_test
