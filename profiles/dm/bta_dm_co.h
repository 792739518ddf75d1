// The device-management module's call-outs into the platform adaptation and
// the call-ins by which the adaptation answers. The adaptation sits above
// the module, so it installs its table of call-outs at start-up; until then
// (and in tests of the module alone) a table that answers "nothing known"
// is in force. Call-outs run in the protocol task.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

struct tBTA_DM_CO_IF {
  // IO-capability request: fills the in/out values at once.
  void (*io_req)(const BD_ADDR bd_addr, uint8_t* p_io_cap, uint8_t* p_oob_data, uint8_t* p_auth_req,
                 BOOLEAN is_orig);
  // The peer's IO capabilities.
  void (*io_rsp)(const BD_ADDR bd_addr, uint8_t io_cap, uint8_t oob_data, uint8_t auth_req);
  // Local OOB data read (valid 1 when the controller answered with success).
  void (*loc_oob)(BOOLEAN valid, const BT_OCTET16 c, const BT_OCTET16 r);
  // The peer's OOB data is wanted: answered later with bta_dm_ci_rmt_oob.
  void (*rmt_oob)(const BD_ADDR bd_addr);
  // Link-key upgrade question: may clear *p_upgrade.
  void (*lk_upgrade)(const BD_ADDR bd_addr, BOOLEAN* p_upgrade);
  // A connected service entered (1) or left (0) the AMP state.
  void (*amp_state_changed)(uint8_t app_id, const BD_ADDR bd_addr, uint8_t state);
  // 1 and a buffer for that module's compression, else 0.
  BOOLEAN (*get_compress_memory)(uint8_t id, uint8_t** memory_p, uint32_t* memory_size);
};

// Installed once at start, before Bluetooth is enabled; null restores the
// default table. The module calls bta_dm_co_if()->io_req(...) and so on.
void bta_dm_co_install(const tBTA_DM_CO_IF* p_if);
const tBTA_DM_CO_IF* bta_dm_co_if();

// ---- Call-ins (any task): post the answer to the module ----

// The IO capabilities for a deferred IO-capability request.
void bta_dm_ci_io_req(const BD_ADDR bd_addr, uint8_t io_cap, uint8_t oob_data, BOOLEAN mitm_required);
// The peer's OOB data: accept 1 with C and R, 0 refuses.
void bta_dm_ci_rmt_oob(BOOLEAN accept, const BD_ADDR bd_addr, const BT_OCTET16 c, const BT_OCTET16 r);
