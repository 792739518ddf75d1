// PLACEHOLDER: see l2c_trace.h.
#include "l2cap/l2c_trace.h"

#include <atomic>

#include "runtime/gki/bt_types.h"

namespace {
// Atomic so threads can set and read it without a lock; relaxed order suffices as no other data
// depends on it.
std::atomic<uint8_t> g_trace_level{BT_TRACE_LEVEL_WARNING};
}  // namespace

uint8_t L2CA_SetTraceLevel(uint8_t new_level) {
  if (new_level != 0xFF) g_trace_level.store(new_level, std::memory_order_relaxed);
  return g_trace_level.load(std::memory_order_relaxed);
}
