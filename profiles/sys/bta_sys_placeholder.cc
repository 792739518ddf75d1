/*
 * Routes mailbox messages to one handler per module id and runs a small hardware switch with a
 * single listener. An enable request resets the device and waits. The device manager's status
 * callback does not change the state itself but posts an event, which bta_sys_event hands to the
 * switch, and the switch then updates its state and tells the listener. bta_sys_init must run
 * before the listener is registered, because it clears that slot.
 */
#include "profiles/sys/bta_sys_placeholder.h"

#include <array>
#include <atomic>
#include <cstring>

#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kSysWarning = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kSysEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);

// Hardware states of the framework's switch.
enum : uint8_t { HW_OFF = 0, HW_STARTING = 1, HW_ON = 2 };

struct tBTA_SYS_CB {
  uint8_t hw_state;
  tBTA_SYS_HW_CBACK* p_hw_cback;
  uint8_t task_id;
};
tBTA_SYS_CB bta_sys_cb;

// Registered from the application task, read by the protocol task.
std::array<std::atomic<tBTA_SYS_EVT_HDLR*>, BTA_SYS_MAX_ID> g_handlers{};

void hw_notify(uint8_t hw_evt) {
  if (bta_sys_cb.p_hw_cback != nullptr) bta_sys_cb.p_hw_cback(hw_evt);
}

void bta_sys_hw_event(uint16_t event) {
  switch (event) {
    case BTA_SYS_API_ENABLE_EVT:
      // An enable while on causes no second reset.
      if (bta_sys_cb.hw_state == HW_ON) {
        hw_notify(BTA_SYS_HW_ON_EVT);  // already on: report it again to the new listener
        break;
      }
      bta_sys_cb.hw_state = HW_STARTING;
      BTM_DeviceReset(nullptr);
      break;
    case BTA_SYS_EVT_ENABLED_EVT:
      // Only the reset asked for turns the switch on; later resets (after a
      // hardware error) find it on already.
      if (bta_sys_cb.hw_state != HW_STARTING) break;
      bta_sys_cb.hw_state = HW_ON;
      hw_notify(BTA_SYS_HW_ON_EVT);
      break;
    // Off takes effect at once, without a reset or a wait, and is reported even if the switch was
    // off already.
    case BTA_SYS_API_DISABLE_EVT:
      bta_sys_cb.hw_state = HW_OFF;
      hw_notify(BTA_SYS_HW_OFF_EVT);
      break;
    case BTA_SYS_EVT_ERROR_EVT:
      if (appl_trace_level > BT_TRACE_LEVEL_ERROR) LOGMSG_LIMITED(kSysWarning, "bta_sys: controller reported down");
      // The state stays on after an error, so the next device-up event is not reported as a new
      // start.
      if (bta_sys_cb.hw_state == HW_ON) hw_notify(BTA_SYS_HW_ERROR_EVT);
      break;
    default:
      break;
  }
}

}  // namespace

void bta_sys_init() {
  std::memset(&bta_sys_cb, 0, sizeof(bta_sys_cb));
  bta_sys_cb.task_id = GKI_get_taskid();
  BTM_RegisterForDeviceStatusNotif(bta_sys_hw_btm_cback);
}

// The framework's own id is refused because bta_sys_event handles it before looking at the table.
// Registering null removes a handler.
void bta_sys_register(uint8_t id, tBTA_SYS_EVT_HDLR* p_hndl) {
  if (id != BTA_SYS_ID_SYS && id < BTA_SYS_MAX_ID) g_handlers[id].store(p_hndl);
}

void bta_sys_hw_register(tBTA_SYS_HW_CBACK* p_cback) { bta_sys_cb.p_hw_cback = p_cback; }

// The message is a cleared header with no payload; FALSE means that no buffer was available and
// nothing was sent.
BOOLEAN bta_sys_post(uint16_t event) {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return FALSE;
  std::memset(p_msg, 0, sizeof(BT_HDR));
  p_msg->event = event;
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_msg);
  return TRUE;
}

void bta_sys_hw_btm_cback(tBTM_DEV_STATUS status) {
  uint16_t event;
  if (status == BTM_DEV_STATUS_UP) {
    event = BTA_SYS_EVT_ENABLED_EVT;
  } else if (status == BTM_DEV_STATUS_DOWN) {
    event = BTA_SYS_EVT_ERROR_EVT;
  } else {
    return;  // a command timeout changes no hardware state
  }
  if (!bta_sys_post(event) && appl_trace_level > BT_TRACE_LEVEL_DEBUG) {
    LogMsg(kSysEvent, "bta_sys_hw_btm_cback: no buffer for status %d", status);
  }
}

void bta_sys_event(BT_HDR* p_msg) {
  const uint8_t id = static_cast<uint8_t>(p_msg->event >> 8);
  // A handler that returns FALSE keeps the buffer; hardware events and unregistered ids leave this
  // TRUE, so their buffers are freed below.
  BOOLEAN free_it = TRUE;
  if (id == BTA_SYS_ID_SYS) {
    bta_sys_hw_event(p_msg->event);
  } else if (tBTA_SYS_EVT_HDLR* p_hndl = id < BTA_SYS_MAX_ID ? g_handlers[id].load() : nullptr) {
    free_it = p_hndl(p_msg);
  } else if (appl_trace_level > BT_TRACE_LEVEL_NONE) {
    LogMsg(kSysWarning, "BTA got unregistered event id %d", id);
  }
  if (free_it) GKI_freebuf(p_msg);
}

// No timer list is kept here, so an expiry has nothing to do.
void bta_sys_timer_update() {}
