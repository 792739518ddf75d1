// The AG's AT command parser: bytes from the hands-free unit or headset are
// cut into lines, each line matched against a command table and handed to
// the command callback with its argument type and value.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Argument types (a row's allowed set is a bit mask of these).
enum : uint8_t {
  BTA_AG_AT_NONE = 0x01,
  BTA_AG_AT_SET = 0x02,
  BTA_AG_AT_READ = 0x04,
  BTA_AG_AT_TEST = 0x08,
  BTA_AG_AT_FREE = 0x10,
};
// Argument formats.
enum : uint8_t { BTA_AG_AT_STR = 0, BTA_AG_AT_INT = 1 };

struct tBTA_AG_AT_CMD {
  const char* p_cmd;  // without "AT"; an empty name ends the table
  uint8_t arg_type;
  uint8_t fmt;
  uint8_t min;
  uint16_t max;
};

// (user, command index, argument type, argument text, integer value)
using tBTA_AG_AT_CMD_CBACK = void(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg);
// (user, unknown command, text or null)
using tBTA_AG_AT_ERR_CBACK = void(void* p_user, BOOLEAN unknown, char* p_arg);

struct tBTA_AG_AT_CB {
  const tBTA_AG_AT_CMD* p_at_tbl;
  tBTA_AG_AT_CMD_CBACK* p_cmd_cback;
  tBTA_AG_AT_ERR_CBACK* p_err_cback;
  void* p_user;
  char* p_cmd_buf;  // kernel buffer of cmd_max_len bytes, taken on first use
  uint16_t cmd_pos;
  uint16_t cmd_max_len;
};

void bta_ag_at_init(tBTA_AG_AT_CB* p_cb);
void bta_ag_at_reinit(tBTA_AG_AT_CB* p_cb);
void bta_ag_at_parse(tBTA_AG_AT_CB* p_cb, const uint8_t* p_buf, uint16_t len);
