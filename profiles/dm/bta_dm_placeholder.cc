#include "profiles/dm/bta_dm_placeholder.h"

#include <atomic>
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_placeholder.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kWarning = 0x0501;
constexpr tBT_TRACE_TYPE kEvent = 0x0503;
constexpr tBT_TRACE_TYPE kDebug = 0x0504;
uint8_t level() { return appl_trace_level.load(std::memory_order_relaxed); }

constexpr DEV_CLASS kDevClass = {0x40, 0x02, 0x0C};
constexpr uint16_t kPageTimeout = 0x2000;
constexpr int32_t kDisableConnDownMs = 1000;
constexpr int32_t kDisableLinksMs = 5000;

// The enable request's body: the callback travels with it to the protocol task.
struct tBTA_DM_API_ENABLE {
  BT_HDR hdr;
  tBTA_DM_SEC_CBACK* p_sec_cback;
};
struct tBTA_DM_API_SET_NAME {
  BT_HDR hdr;
  char name[BTA_DM_NAME_LEN];
};

// Protocol task only, but for `disabling`, which the enable API reads.
struct tBTA_DM_CB {
  uint8_t active;
  tBTA_DM_SEC_CBACK* p_sec_cback;
  std::atomic<uint8_t> disabling;
  tGKI_TIMER_LIST_ENTRY disable_timer;
};
tBTA_DM_CB bta_dm_cb;

void clear_block() {
  bta_dm_cb.active = 0;
  bta_dm_cb.p_sec_cback = nullptr;
  bta_dm_cb.disabling.store(0);
  bta_sys_stop_timer(&bta_dm_cb.disable_timer);
  bta_dm_cb.disable_timer = tGKI_TIMER_LIST_ENTRY{};
}

void bta_dm_local_addr_cback(void* p_addr) {
  if (bta_dm_cb.p_sec_cback == nullptr) return;
  tBTA_DM_ENABLE data{};
  std::memcpy(data.bd_addr, p_addr, BD_ADDR_LEN);
  data.status = 0;
  bta_dm_cb.p_sec_cback(BTA_DM_ENABLE_EVT, &data);
}

void bta_dm_sys_hw_cback(uint8_t hw_evt) {
  if (level() > 4) LogMsg(kDebug, " bta_dm_sys_hw_cback with event: %i", hw_evt);
  if (hw_evt == BTA_SYS_HW_ON_EVT) {
    // Told on once: a later module's enable must not reach us again.
    bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
    tBTA_DM_SEC_CBACK* p_cb = bta_dm_cb.p_sec_cback;
    clear_block();
    bta_dm_cb.active = 1;
    bta_dm_cb.p_sec_cback = p_cb;
    BTM_SetDeviceClass(kDevClass);
    BTM_WritePageTimeout(kPageTimeout);
    BTM_ReadLocalDeviceAddr(bta_dm_local_addr_cback);
  } else if (hw_evt == BTA_SYS_HW_OFF_EVT) {
    tBTA_DM_SEC_CBACK* p_cb = bta_dm_cb.p_sec_cback;
    clear_block();
    bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
    if (p_cb != nullptr) p_cb(BTA_DM_DISABLE_EVT, nullptr);
  } else if (level() > 4) {
    LogMsg(kDebug, " --- ignored event");
  }
}

void enable_again() { BTA_EnableBluetooth(nullptr); }
void disable_again() { BTA_DisableBluetooth(); }
constexpr tBTA_SYS_HW_RECOVERY bta_dm_recovery = {disable_again, enable_again};

void bta_dm_enable(BT_HDR* p_msg) {
  tBTA_DM_SEC_CBACK* p_cb = reinterpret_cast<tBTA_DM_API_ENABLE*>(p_msg)->p_sec_cback;
  // An enable that finds a disable pending (the hardware error recovery
  // posts both) cancels it: the module stays on, nothing to report.
  if (bta_dm_cb.active && bta_dm_cb.disabling.load()) {
    bta_sys_stop_timer(&bta_dm_cb.disable_timer);
    bta_dm_cb.disabling.store(0);
    return;
  }
  if (bta_dm_cb.active) {
    if (level() > 1) LogMsg(kWarning, "bta_dm_enable - device already started by another application");
    if (p_cb != nullptr) {
      tBTA_DM_ENABLE data{};
      data.status = 1;
      p_cb(BTA_DM_ENABLE_EVT, &data);
    }
    return;
  }
  // Cleared here, in the task that uses it, not by the enable API.
  tBTA_DM_SEC_CBACK* p_kept = bta_dm_cb.p_sec_cback;
  clear_block();
  bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
  bta_sys_hw_recovery_register(BTA_SYS_HW_BLUETOOTH, &bta_dm_recovery);
  // The error recovery enables again without a callback: keep ours.
  bta_dm_cb.p_sec_cback = p_cb != nullptr ? p_cb : p_kept;
  bta_dm_cb.active = 1;
  bta_sys_hw_request(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_BLUETOOTH);
}

// The links are gone (or never were): the hardware is released.
void bta_dm_disable_conn_down_timer_cback(void*) {
  bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
  bta_sys_hw_request(BTA_SYS_API_DISABLE_EVT, BTA_SYS_HW_BLUETOOTH);
  bta_dm_cb.disabling.store(0);
}

void bta_dm_disable_timer_cback(void*) {
  if (level() > 3) LogMsg(kEvent, " bta_dm_disable_timer_cback  ");
  // Until the module keeps its list of peers it cannot drop them one by one:
  // the hardware is released as after the last link went down.
  bta_dm_cb.disable_timer.p_cback = bta_dm_disable_conn_down_timer_cback;
  bta_sys_start_timer(&bta_dm_cb.disable_timer, 0, kDisableConnDownMs);
}

void bta_dm_disable(BT_HDR*) {
  bta_sys_disable(BTA_SYS_HW_BLUETOOTH);
  bta_dm_cb.disabling.store(1);
  if (BTM_GetNumAclLinks() == 0) {
    bta_dm_cb.disable_timer.p_cback = bta_dm_disable_conn_down_timer_cback;
    bta_sys_start_timer(&bta_dm_cb.disable_timer, 0, kDisableConnDownMs);
  } else {
    bta_dm_cb.disable_timer.p_cback = bta_dm_disable_timer_cback;
    bta_sys_start_timer(&bta_dm_cb.disable_timer, 0, kDisableLinksMs);
  }
}

void bta_dm_set_dev_name(BT_HDR* p_msg) { BTM_SetLocalDeviceName(reinterpret_cast<tBTA_DM_API_SET_NAME*>(p_msg)->name); }

BOOLEAN bta_dm_sm_execute(BT_HDR* p_msg) {
  if (level() > 3) LogMsg(kEvent, "bta_dm_sm_execute event:0x%x", p_msg->event);
  switch (p_msg->event) {
    case BTA_DM_API_ENABLE_EVT:
      bta_dm_enable(p_msg);
      break;
    case BTA_DM_API_DISABLE_EVT:
      bta_dm_disable(p_msg);
      break;
    case BTA_DM_API_SET_NAME_EVT:
      bta_dm_set_dev_name(p_msg);
      break;
    default:
      break;
  }
  return TRUE;
}

constexpr tBTA_SYS_REG bta_dm_reg = {bta_dm_sm_execute, nullptr};

}  // namespace

void BTA_DmSetVisibility(uint8_t, uint8_t) {}
void BTA_DmRegAmpStatusNotif(tBTA_DM_AMP_STATUS_CBACK*, uint8_t, uint8_t) {}

uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK* p_cback) {
  if (bta_dm_cb.disabling.load()) return 1;
  bta_sys_register(BTA_ID_DM, &bta_dm_reg);
  auto* p_msg = static_cast<tBTA_DM_API_ENABLE*>(GKI_getbuf(sizeof(tBTA_DM_API_ENABLE)));
  if (p_msg == nullptr) return 1;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_API_ENABLE_EVT;
  p_msg->p_sec_cback = p_cback;
  bta_sys_sendmsg(p_msg);
  return 0;
}

uint8_t BTA_DisableBluetooth() {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return 1;
  std::memset(p_msg, 0, sizeof(BT_HDR));
  p_msg->event = BTA_DM_API_DISABLE_EVT;
  bta_sys_sendmsg(p_msg);
  return 0;
}

void BTA_DmSetDeviceName(const char* p_name) {
  auto* p_msg = static_cast<tBTA_DM_API_SET_NAME*>(GKI_getbuf(sizeof(tBTA_DM_API_SET_NAME)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_API_SET_NAME_EVT;
  if (p_name != nullptr) std::strncpy(p_msg->name, p_name, BTA_DM_NAME_LEN - 1);
  bta_sys_sendmsg(p_msg);
}
