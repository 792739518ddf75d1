#include "profiles/dm/bta_dm_placeholder.h"

#include <cstring>

#include "profiles/sys/bta_sys_placeholder.h"

void BTA_DmSetVisibility(uint8_t, uint8_t) {}
void BTA_DmRegAmpStatusNotif(tBTA_DM_AMP_STATUS_CBACK*, uint8_t, uint8_t) {}

uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK*) {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return 1;
  std::memset(p_msg, 0, sizeof(BT_HDR));
  // The profile framework runs in the protocol task: it resets the controller there.
  p_msg->event = BTA_SYS_API_ENABLE_EVT;
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_msg);
  return 0;
}
