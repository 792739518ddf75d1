// The protocol-trace switch: the decoders' own state, set through the
// trace-level table's "TRC_PROTOCOL" row.
#include "decoders/disp.h"

uint8_t ksn_target_mode = 1;
uint32_t ksn_proto_trace_mask = 0xFFFFFFFD;

uint8_t KSN_SetProtocolTrace(uint8_t level) {
  // The decoders read these from other tasks without a lock.
  if (level == 0xFF) return level;
  if (level == 0) {
    __atomic_store_n(&ksn_target_mode, 1, __ATOMIC_RELAXED);
  } else if (level <= 2) {
    __atomic_store_n(&ksn_proto_trace_mask, KSN_PROTO_TRACE_HCI | KSN_PROTO_TRACE_HCI_DATA, __ATOMIC_RELAXED);
    __atomic_store_n(&ksn_target_mode, KSN_TARGET_MODE_DECODE, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&ksn_proto_trace_mask, 0xFFFFFFFDu, __ATOMIC_RELAXED);
    __atomic_store_n(&ksn_target_mode, KSN_TARGET_MODE_DECODE, __ATOMIC_RELAXED);
  }
  return level;
}
