#include "profiles/dm/bta_dm_placeholder.h"

#include "runtime/hci/hcimsgs.h"

namespace {
tBTA_DM_SEC_CBACK* bta_dm_sec_cback = nullptr;
}

void BTA_DmSetVisibility(uint8_t, uint8_t) {}
void BTA_DmRegAmpStatusNotif(tBTA_DM_AMP_STATUS_CBACK*, uint8_t, uint8_t) {}

uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK* p_cback) {
  if (bta_dm_sec_cback != nullptr) return 1;
  bta_dm_sec_cback = p_cback;
  // The controller reset that starts every bring-up.
  return btsnd_hcic_reset(0) ? 0 : 1;
}
