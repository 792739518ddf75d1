// What the device-management call-outs ask of the adaptation above them: the
// adaptation registers these at start-up (a call upward goes through a
// registered table). Until then the call-outs answer with no OOB data, refuse
// the peer's OOB request and leave the requirements as they came.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

struct tBTA_DM_CO_APP {
  // Sets the OOB flag and adjusts the authentication requirements, and tells the framework.
  void (*proc_io_req)(const BD_ADDR bd_addr, uint8_t* p_io_cap, uint8_t* p_oob_data, uint8_t* p_auth_req,
                      BOOLEAN is_orig);
  // Notes the peer's IO capability and bonding wish, and tells the framework.
  void (*proc_io_rsp)(const BD_ADDR bd_addr, uint8_t io_cap, uint8_t auth_req);
  // Holds and hands over the local OOB data.
  void (*proc_loc_oob)(BOOLEAN valid, const BT_OCTET16 c, const BT_OCTET16 r);
  // The OOB data the framework supplied for this peer; FALSE when there is none.
  BOOLEAN (*take_rmt_oob)(const BD_ADDR bd_addr, BT_OCTET16 c, BT_OCTET16 r);
  // The configured simple-pairing authentication requirement.
  uint8_t (*sp_auth_req)();
  // Tells the framework about an AMP state change.
  void (*amp_state_changed)(uint8_t app_id, const BD_ADDR bd_addr, uint8_t state);
};

// Any task; null restores the defaults.
void bta_dm_co_register_app(const tBTA_DM_CO_APP* p_app);

// Module ids with a compression buffer, and its size.
constexpr uint8_t BTA_DM_CO_COMPRESS_OPC = 6;
constexpr uint8_t BTA_DM_CO_COMPRESS_OPS = 7;
constexpr uint8_t BTA_DM_CO_COMPRESS_FTS = 8;
constexpr uint8_t BTA_DM_CO_COMPRESS_FTC = 10;
constexpr uint32_t BTA_DM_CO_COMPRESS_SIZE = 26000;
