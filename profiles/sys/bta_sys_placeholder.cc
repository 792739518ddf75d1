#include "profiles/sys/bta_sys_placeholder.h"

#include "devmgr/btm_api.h"

void bta_sys_init() {}
void bta_sys_event(BT_HDR* p_msg) {
  if (p_msg->event == BTA_SYS_API_ENABLE_EVT) BTM_DeviceReset(nullptr);  // the controller reset
  GKI_freebuf(p_msg);
}
void bta_sys_timer_update() {}
