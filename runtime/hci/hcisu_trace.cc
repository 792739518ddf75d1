/*
 * Keeps the HCI trace level in an atomic and reads both levels with relaxed loads, since a level
 * guards no other data.
 */
#include "runtime/hci/hcisu_trace.h"

#include <atomic>

#include "runtime/gki/bt_trace.h"

namespace {
std::atomic<uint8_t> g_hci_trace_level{BT_TRACE_LEVEL_WARNING};
}

uint8_t appl_trace_level_get() { return appl_trace_level.load(std::memory_order_relaxed); }
uint8_t hcisu_hci_trace_level() { return g_hci_trace_level.load(std::memory_order_relaxed); }
void hcisu_set_hci_trace_level(uint8_t level) { g_hci_trace_level.store(level, std::memory_order_relaxed); }
