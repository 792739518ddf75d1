// A layer's own trace level and its named setter, the same for every layer:
// the setter (the one the trace-level table names) sets the level unless
// given 255, which only reads, and returns the level in force. The level is
// atomic: the table is applied from the protocol task while other tasks read.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/gki/bt_types.h"

using tBT_LAYER_TRACE_LEVEL = std::atomic<uint8_t>;

inline uint8_t bt_trace_set_level(tBT_LAYER_TRACE_LEVEL& level, uint8_t new_level) {
  if (new_level != 0xFF) level.store(new_level, std::memory_order_relaxed);
  return level.load(std::memory_order_relaxed);
}

// Defines the layer's level `level_var` (warning at start) and its setter
// `uint8_t setter(uint8_t new_level)`.
#define BT_TRACE_LAYER_LEVEL(level_var, setter)                         \
  inline tBT_LAYER_TRACE_LEVEL level_var{BT_TRACE_LEVEL_WARNING};       \
  inline uint8_t setter(uint8_t new_level) { return bt_trace_set_level(level_var, new_level); }
