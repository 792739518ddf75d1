#include "rfcomm/rfc_int.h"

#include <atomic>

tRFCOMM_CB rfc_cb;

// The level is written from the trace-level table's task and read here.
uint8_t rfc_trace_level() { return std::atomic_ref<uint8_t>(rfc_cb.trace_level).load(std::memory_order_relaxed); }

uint8_t PORT_SetTraceLevel(uint8_t new_level) {
  std::atomic_ref<uint8_t> level(rfc_cb.trace_level);
  if (new_level != 0xFF) level.store(new_level, std::memory_order_relaxed);
  return level.load(std::memory_order_relaxed);
}
