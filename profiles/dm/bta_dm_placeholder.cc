#include "profiles/dm/bta_dm_placeholder.h"

#include <atomic>
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/sys/bta_sys.h"

namespace {

// The enable request's body: the callback travels with it to the protocol task.
struct tBTA_DM_API_ENABLE {
  BT_HDR hdr;
  tBTA_DM_SEC_CBACK* p_sec_cback;
};

// Protocol task only.
struct tBTA_DM_CB {
  tBTA_DM_SEC_CBACK* p_sec_cback;
};
tBTA_DM_CB bta_dm_cb;

// Set by the enable request, cleared by the disable request (application task).
std::atomic<bool> g_enabled{false};

void bta_dm_sys_hw_cback(uint8_t hw_evt) {
  tBTA_DM_SEC_CBACK* p_cb = bta_dm_cb.p_sec_cback;
  // Told on once: a later module's enable must not reach us again.
  if (hw_evt == BTA_SYS_HW_ON_EVT) bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
  if (p_cb == nullptr) return;
  if (hw_evt == BTA_SYS_HW_ON_EVT) {
    tBTA_DM_ENABLE data{};
    BTM_GetLocalDeviceAddr(data.bd_addr);
    p_cb(BTA_DM_ENABLE_EVT, &data);
  } else if (hw_evt == BTA_SYS_HW_OFF_EVT) {
    bta_dm_cb.p_sec_cback = nullptr;
    p_cb(BTA_DM_DISABLE_EVT, nullptr);
  }
}

void enable_again() { BTA_EnableBluetooth(nullptr); }
void disable_again() { BTA_DisableBluetooth(); }
constexpr tBTA_SYS_HW_RECOVERY bta_dm_recovery = {disable_again, enable_again};

BOOLEAN bta_dm_sm_execute(BT_HDR* p_msg) {
  switch (p_msg->event) {
    case BTA_DM_API_ENABLE_EVT: {
      // The error recovery enables again without a callback: keep ours.
      tBTA_DM_SEC_CBACK* p_cb = reinterpret_cast<tBTA_DM_API_ENABLE*>(p_msg)->p_sec_cback;
      if (p_cb != nullptr) bta_dm_cb.p_sec_cback = p_cb;
      bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
      bta_sys_hw_recovery_register(BTA_SYS_HW_BLUETOOTH, &bta_dm_recovery);
      bta_sys_hw_request(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_BLUETOOTH);
      break;
    }
    case BTA_DM_API_DISABLE_EVT:
      bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
      bta_sys_hw_request(BTA_SYS_API_DISABLE_EVT, BTA_SYS_HW_BLUETOOTH);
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
  if (g_enabled.load()) return 1;
  bta_sys_register(BTA_ID_DM, &bta_dm_reg);
  auto* p_msg = static_cast<tBTA_DM_API_ENABLE*>(GKI_getbuf(sizeof(tBTA_DM_API_ENABLE)));
  if (p_msg == nullptr) return 1;
  std::memset(p_msg, 0, sizeof(*p_msg));
  // The profile framework runs in the protocol task: it resets the controller there.
  p_msg->hdr.event = BTA_DM_API_ENABLE_EVT;
  p_msg->p_sec_cback = p_cback;
  g_enabled.store(true);
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_msg);
  return 0;
}

uint8_t BTA_DisableBluetooth() {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return 1;
  std::memset(p_msg, 0, sizeof(BT_HDR));
  p_msg->event = BTA_DM_API_DISABLE_EVT;
  g_enabled.store(false);
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_msg);
  return 0;
}
