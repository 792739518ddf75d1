/*
 * Switches the GPS part on and off by message. The API functions only queue an event;
 * bta_gps_sm_execute takes it up, registers for hardware status and sends the request, and
 * bta_gps_sys_hw_cback turns the resulting status into an event for the stored callback. That
 * callback outlives a disable, so hardware recovery can switch the part on again without supplying
 * one.
 */
#include "profiles/dm/bta_gps.h"

#include <cstring>

#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kWarning = 0x0501;
constexpr tBT_TRACE_TYPE kEvent = 0x0503;
constexpr tBT_TRACE_TYPE kDebug = 0x0504;
uint8_t level() { return appl_trace_level.load(std::memory_order_relaxed); }

struct tBTA_GPS_API_ENABLE {
  BT_HDR hdr;
  tBTA_GPS_CBACK* p_cback;
};

// Protocol task only.
tBTA_GPS_CBACK* bta_gps_cb;

constexpr tBTA_SYS_REG bta_gps_reg = {bta_gps_sm_execute, nullptr};

// Passes null because bta_gps_sm_execute then keeps the callback it has; the result of a recovery
// reaches the same receiver as before.
void enable_again() { BTA_GpsEnable(nullptr); }
constexpr tBTA_SYS_HW_RECOVERY bta_gps_recovery = {BTA_GpsDisable, enable_again};

void bta_gps_sys_hw_cback(uint8_t status) {
  if (level() > 4) LogMsg(kDebug, " bta_gps_sys_hw_cback event: %i", status);
  // Lives on this stack frame, so the callback has to read the status before it returns and must
  // not keep the pointer.
  uint8_t result;
  switch (status) {
    case BTA_SYS_HW_ON_EVT:
      bta_sys_hw_unregister(BTA_SYS_HW_GPS);
      result = 0;
      if (bta_gps_cb != nullptr) bta_gps_cb(BTA_GPS_ENABLED_EVT, &result);
      break;
    case BTA_SYS_HW_OFF_EVT:
      if (bta_gps_cb != nullptr) bta_gps_cb(BTA_GPS_DISABLED_EVT, nullptr);
      bta_sys_hw_unregister(BTA_SYS_HW_GPS);
      break;
    case BTA_SYS_HW_ERROR_EVT:
      // An error has no event of its own: it arrives as BTA_GPS_ENABLED_EVT with status 1.
      result = 1;
      if (bta_gps_cb != nullptr) bta_gps_cb(BTA_GPS_ENABLED_EVT, &result);
      break;
    default:
      break;
  }
}

}  // namespace

uint8_t BTA_GpsEnable(tBTA_GPS_CBACK* p_cback) {
  bta_sys_register(BTA_ID_GPS, &bta_gps_reg);
  auto* p_msg = static_cast<tBTA_GPS_API_ENABLE*>(GKI_getbuf(sizeof(tBTA_GPS_API_ENABLE)));
  if (p_msg == nullptr) return 1;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_GPS_API_ENABLE_EVT;
  p_msg->p_cback = p_cback;
  bta_sys_sendmsg(p_msg);
  return 0;
}

void BTA_GpsDisable() {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  *p_msg = BT_HDR{};
  p_msg->event = BTA_GPS_API_DISABLE_EVT;
  bta_sys_sendmsg(p_msg);
}

BOOLEAN bta_gps_sm_execute(BT_HDR* p_msg) {
  if (level() > 3) LogMsg(kEvent, "bta_gps_sm_execute event:0x%x", p_msg->event);
  switch (p_msg->event) {
    case BTA_GPS_API_ENABLE_EVT: {
      tBTA_GPS_CBACK* p_cback = reinterpret_cast<tBTA_GPS_API_ENABLE*>(p_msg)->p_cback;
      if (p_cback != nullptr) bta_gps_cb = p_cback;
      bta_sys_hw_register(BTA_SYS_HW_GPS, bta_gps_sys_hw_cback);
      bta_sys_hw_recovery_register(BTA_SYS_HW_GPS, &bta_gps_recovery);
      bta_sys_hw_request(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_GPS);
      break;
    }
    case BTA_GPS_API_DISABLE_EVT:
      // Registered anew, because the callback unregistered itself when the hardware came on;
      // without this the off status would not reach it.
      bta_sys_hw_register(BTA_SYS_HW_GPS, bta_gps_sys_hw_cback);
      bta_sys_hw_request(BTA_SYS_API_DISABLE_EVT, BTA_SYS_HW_GPS);
      break;
    default:
      if (level() > 1) LogMsg(kWarning, "bta_gps_sm_execute: unknown event 0x%x", p_msg->event);
      break;
  }
  return TRUE;
}
