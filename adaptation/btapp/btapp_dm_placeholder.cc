/*
 * Passes enable and disable requests to the profile layer and answers the events that come back.
 * btapp_dm_enable_bt hands over btapp_dm_security_cback, which runs the registered hook, saves the
 * local address and mails the application task that Bluetooth is on; pairing requests get fixed
 * replies there. btapp_dm_init has to run before the enable, since it wipes the control block that
 * holds that address. The mail handlers do nothing with a message beyond a trace line and return
 * 1.
 */
#include "adaptation/btapp/btapp_dm_placeholder.h"

#include <atomic>
#include <cstring>

#include "adaptation/btapp/btapp_dm_dtun.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

namespace {

constexpr tBT_TRACE_TYPE kDmEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
// Registered only: a confirm request starts it for real.
constexpr int32_t BTAPP_DM_TIMER_REGISTER_ONLY = static_cast<int32_t>(0xFFFFFFFF);

struct tBTAPP_DM_CB {
  tGKI_TIMER_LIST_ENTRY cfm_req_timer;
  BD_ADDR local_addr;
};
tBTAPP_DM_CB btapp_dm_cb;

// Atomic because the application task stores the table and the protocol task reads it. The table
// is held by pointer, so it must outlive the last callback.
std::atomic<const tBTAPP_DM_MAIN_HOOKS*> g_main_hooks{nullptr};

void btapp_dm_ssp_cfm_req(tGKI_TIMER_LIST_ENTRY*) {}

// Protocol task.
void btapp_dm_security_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p_data) {
  const tBTAPP_DM_MAIN_HOOKS* h = g_main_hooks.load();
  switch (event) {
    case BTA_DM_ENABLE_EVT: {
      // The hook runs before the mail below is sent, so its work is done by the time the
      // application task sees the event.
      if (h != nullptr && h->bta_enabled != nullptr) h->bta_enabled();
      if (p_data != nullptr) {
        std::memcpy(btapp_dm_cb.local_addr, p_data->enable.bd_addr, BD_ADDR_LEN);
      }
      const uint8_t* a = btapp_dm_cb.local_addr;
      if (appl_trace_level > BT_TRACE_LEVEL_API) {
        LogMsg(kDmEvent, "local bdaddr %02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
      }
      GKI_send_event(APPL_TASK, BTAPP_DM_BTA_ENABLED_EVT);
      break;
    }
    case BTA_DM_DISABLE_EVT:
      if (h != nullptr && h->bta_disabled != nullptr) h->bta_disabled();
      break;
    // Until the adaptation asks the user: what the device manager did
    // without an application (just works only, no PIN, no authorisation).
    case BTA_DM_SP_CFM_REQ_EVT:
      BTA_DmConfirm(p_data->cfm_req.bd_addr, p_data->cfm_req.just_works);
      break;
    case BTA_DM_PIN_REQ_EVT:
      BTA_DmPinReply(p_data->pin_req.bd_addr, FALSE, 0, nullptr);
      break;
    case BTA_DM_AUTHORIZE_EVT:
      BTA_DmAuthorizeReply(p_data->authorize.bd_addr, p_data->authorize.service, BTA_DM_NOT_AUTH);
      break;
    default:
      break;
  }
}

}  // namespace

void btapp_dm_register_main_hooks(const tBTAPP_DM_MAIN_HOOKS* p_hooks) { g_main_hooks.store(p_hooks); }

void btapp_startup() {
  btapp_dm_dtun_start();
  HVP_IF_ServerInit();
}

void btapp_dm_init() {
  // Cleared before the timer entry is set up and registered; a later wipe would destroy an entry
  // the timer code already knows.
  std::memset(&btapp_dm_cb, 0, sizeof(btapp_dm_cb));
  GKI_init_timer_list_entry(&btapp_dm_cb.cfm_req_timer);
  btu_register_timer(&btapp_dm_cb.cfm_req_timer, BTU_TTYPE_BTAPP_DM, BTAPP_DM_TIMER_REGISTER_ONLY,
                     btapp_dm_ssp_cfm_req);
}

void btapp_dm_enable_bt() { BTA_EnableBluetooth(btapp_dm_security_cback); }
void btapp_dm_disable_bt() { BTA_DisableBluetooth(); }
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
