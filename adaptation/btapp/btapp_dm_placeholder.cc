#include "adaptation/btapp/btapp_dm_placeholder.h"

#include "profiles/dm/bta_dm_placeholder.h"
#include "runtime/gki/bt_trace.h"

namespace {
void btapp_dm_security_cback(uint8_t, void*) {}
}  // namespace

void btapp_startup() {}
void btapp_dm_init() {}
void btapp_dm_enable_bt() { BTA_EnableBluetooth(btapp_dm_security_cback); }
void btapp_dm_disable_bt() {}
int BTAPP_DmHandleEvents(BT_HDR*) { return 1; }

int BTAPP_BusappHandleEvents(BT_HDR* p_msg) {
  if (appl_trace_level > BT_TRACE_LEVEL_WARNING) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API), "BTAPP_BusappHandleEvents: event x%x not handled",
           p_msg->event);
  }
  return 1;
}

void btapp_zorbe_init() {}
int KSN_TstHandleHciCbackEvent(BT_HDR*) { return 1; }
void btapp_dm_testmode_cback(uint8_t, void*) {}
