// The HID host module's call-outs into the platform adaptation (the kernel
// HID device). The adaptation sits above the module, so it installs its
// table at start-up; until then a table that does nothing is in force.
// Call-outs run in the protocol task.
#pragma once

#include <cstdint>

struct tBTA_HH_CO_IF {
  void (*open)(uint8_t dev_handle, uint8_t sub_class, uint16_t attr_mask, uint8_t app_id);
  // The report bytes after the HIDP header; valid during the call only.
  void (*data)(uint8_t dev_handle, const uint8_t* p_rpt, uint16_t len, uint8_t mode, uint8_t sub_class,
               uint8_t ctry_code, uint8_t app_id);
  void (*close)(uint8_t dev_handle, uint8_t app_id);
};

// Null restores the default table.
void bta_hh_co_install(const tBTA_HH_CO_IF* p_if);
const tBTA_HH_CO_IF* bta_hh_co_if();
