// Trace levels by name: the table of every layer's level setter and the
// adaptation's own setter. It sits above every layer it names and below the
// configuration reader (hvp_cfg), which applies the trace settings through
// it; nothing here calls the reader.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "runtime/gki/bt_types.h"

// A layer's setter: 255 only reads; returns the level in force.
using tBTTRC_SET_LEVEL = uint8_t (*)(uint8_t level);

// One row: ids first..last (tBTTRC_LAYER_ID) share the setter and the name.
struct tBTTRC_FUNC_MAP {
  uint8_t layer_id_start;
  uint8_t layer_id_end;
  tBTTRC_SET_LEVEL p_f;
  const char* trc_name;
};

constexpr size_t BTTRC_MAP_SIZE = 23;  // 22 rows and the end row (first id 0)
extern const std::array<tBTTRC_FUNC_MAP, BTTRC_MAP_SIZE> bttrc_set_level_map;

// {id, level}; a list of them ends with id 0.
struct tBTTRC_LEVEL {
  uint8_t layer_id;
  uint8_t level;
};

// Applies each pair through the row covering its id and writes the level the
// layer reports back into the pair. Pairs without a row or setter stay.
void BTA_SysSetTraceLevel(tBTTRC_LEVEL* p_levels);

// The row of that name, or null.
const tBTTRC_FUNC_MAP* bttrc_find_row(const char* name);

uint8_t BTAPP_SetTraceLevel(uint8_t level);

