// The generic socket API's call-out into the platform adaptation. The
// adaptation sits above the module, so it installs its call-out table at
// start-up (bta_jv_co_install); until then, and in tests of the module
// alone, a table that drops the data is in force. Call-outs run in the
// protocol task.
#pragma once

#include <cstdint>

struct tBTA_JV_CO_IF {
  // Received data of a port that uses the call-out path (the start or init
  // event's use_co answer): (RFCOMM block handle, data, length). The data
  // is the port layer's; it is valid during the call only. Result 0.
  int (*rfc_data)(uint32_t handle, uint8_t* p_data, uint16_t len);
};

// Null restores the default table. The module calls bta_jv_co_if()->rfc_data(...).
void bta_jv_co_install(const tBTA_JV_CO_IF* p_if);
const tBTA_JV_CO_IF* bta_jv_co_if();
