// The dual hands-free router: one framework telephony stack serving two
// hands-free units. Command lines from a unit and unsolicited lines from the
// framework are matched against two small tables; what the router can answer
// itself goes to the unit, framework results go to the units that asked for
// them, and the handled flag says whether the line was consumed.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

constexpr int BTAPP_AT_MAX_LEN = 512;
constexpr int BTAPP_AG_NUM_UNITS = 2;

struct tBTAPP_AT_CMD {
  const char* p_cmd;  // an empty text ends a table
  uint8_t arg_type;   // 1 none, 2 set, 8 test
  uint8_t fmt;        // 0 text, 1 integer
  uint8_t min;
  uint16_t max;
  uint8_t handler;
};

// One per unit.
struct tBTAPP_AT_CB {
  uint8_t handled;
  char line[BTAPP_AT_MAX_LEN];
  uint8_t unit;         // 0 or 1
  uint16_t ag_handle;   // the unit's AG handle
  uint8_t from_unit;    // non-zero: the line comes from the unit, 0: from the framework
  const tBTAPP_AT_CMD* p_tbl;
  uint8_t call_answered;
  uint8_t slc_complete;
};

// What the router knows of each unit: its connection (AG handle, 0 = none,
// SCO up, connected service id) and the settings it made.
struct tBTAPP_AG_UNIT {
  uint16_t ag_handle;
  uint8_t sco_up;
  uint8_t service_id;
  uint8_t cmee;
  uint8_t clip;
  uint8_t cmer;
  uint16_t features;  // the unit's +BRSF, all of it
};
struct tBTAPP_AG_ROUTER {
  tBTAPP_AG_UNIT unit[BTAPP_AG_NUM_UNITS];
  uint8_t incall;
  int16_t routed_handle;  // -1: none
};
extern tBTAPP_AG_ROUTER btapp_ag_router;

extern const tBTAPP_AT_CMD btapp_ag_at_ag_unsol_rsp[];
extern const tBTAPP_AT_CMD btapp_ag_at_hf_cmd[];

void btapp_at_parse(tBTAPP_AT_CB* p_cb, const char* p_text, uint16_t len);
// 1 when the text ends with "\r\nOK\r\n" or "\r\nERROR\r\n", 2 when it starts
// with "\r\n+CME ERROR", else 0.
int get_response_type(const char* p_text, uint16_t len);
