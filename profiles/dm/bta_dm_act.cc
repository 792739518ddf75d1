// Enable and disable with their timers and the hardware callback, and the
// local settings (actions 0-5, 7, 24-26 of module 1).
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

namespace {

// A controller Hardware Error: the device manager resets the controller,
// which forgets everything written to it. Nothing of this module or of the
// profiles is taken down (a disable would take every profile module with it
// and leave them off): the links lost are reported as they go down, and once
// the controller is up again every setting of the module is written again.
// Bluetooth stays on for the application throughout.
// The class as the profiles left it (their service bits), which the reset's
// default class and the configured one would otherwise replace.
DEV_CLASS class_before_reset;
bool class_saved = false;
// Taken as the error is reported: by the time the error message is handled
// the reset may already have written the default class.
void hw_error_reported() {
  if (!bta_dm_cb.is_bta_dm_active || bta_dm_disabling.load() || bta_dm_cb.recovering || class_saved) return;
  std::memcpy(class_before_reset, BTM_ReadDeviceClass(), DEV_CLASS_LEN);
  class_saved = true;
}
void hw_error_down() {
  if (!bta_dm_cb.is_bta_dm_active || bta_dm_disabling.load()) return;
  if (!bta_dm_cb.recovering && !class_saved) std::memcpy(class_before_reset, BTM_ReadDeviceClass(), DEV_CLASS_LEN);
  class_saved = false;
  bta_dm_cb.recovering = TRUE;
}
// Hears the next stack-up, which ends the reset.
void hw_error_up() {
  if (bta_dm_cb.recovering) bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
}
constexpr tBTA_SYS_HW_RECOVERY bta_dm_recovery = {hw_error_down, hw_error_up, hw_error_reported};

// The controller is up again after a hardware error: what the module had set
// is written again.
void restore_after_reset() {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_EVENT)) LogMsg(BTA_DM_TRACE_EVENT, "bta_dm: controller reset, settings restored");
  BTM_SetDeviceClass(class_before_reset);
  BTM_SetDefaultLinkSuperTout(p_bta_dm_cfg->link_timeout);
  BTM_WritePageTimeout(p_bta_dm_cfg->page_timeout);
  BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
  // The reset cleared the device manager's power-management registrations;
  // the links whose modes the timers watched are gone.
  for (tBTA_PM_TIMER& t : bta_dm_cb.pm_timer) {
    bta_sys_stop_timer(&t.timer);
    t.in_use = FALSE;
  }
  bta_dm_init_pm();
  BTM_SetDiscoverability(bta_dm_cb.disc_mode, 0, 0);
  BTM_SetConnectability(bta_dm_cb.conn_mode, 0, 0);
  bta_dm_set_eir(nullptr);
}

void start_disable_timer(int32_t ms, TIMER_CBACK p_cback) {
  bta_sys_stop_timer(&bta_dm_cb.disable_timer);
  bta_dm_cb.disable_timer.p_cback = p_cback;
  bta_sys_start_timer(&bta_dm_cb.disable_timer, 0, ms);
}

}  // namespace

void bta_dm_enable(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEC_CBACK* p_cb = p_data->enable.p_sec_cback;
  bta_sys_eir_register(bta_dm_eir_update_uuid);
  // An enable that finds a disable pending cancels it: the module stays on,
  // nothing to report.
  if (bta_dm_cb.is_bta_dm_active && bta_dm_disabling.load()) {
    bta_sys_stop_timer(&bta_dm_cb.disable_timer);
    bta_dm_disabling.store(0);
    return;
  }
  if (bta_dm_cb.is_bta_dm_active) {
    if (bta_dm_trace_on(BT_TRACE_LEVEL_WARNING)) {
      LogMsg(BTA_DM_TRACE_WARNING, "bta_dm_enable - device already started by another application");
    }
    if (p_cb != nullptr) {
      tBTA_DM_SEC_CBACK_DATA data{};
      data.enable.status = BTA_FAILURE;
      p_cb(BTA_DM_ENABLE_EVT, &data);
    }
    return;
  }
  // Cleared here, in the task that uses it, not by the enable API. The
  // recovery enables again without a callback: the one kept stays.
  tBTA_DM_SEC_CBACK* p_kept = bta_dm_cb.p_sec_cback;
  bta_dm_cb_clear();
  bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
  bta_sys_hw_recovery_register(BTA_SYS_HW_BLUETOOTH, &bta_dm_recovery);
  bta_dm_cb.p_sec_cback = p_cb != nullptr ? p_cb : p_kept;
  bta_dm_cb.is_bta_dm_active = TRUE;
  bta_sys_hw_request(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_BLUETOOTH);
}

void bta_dm_local_addr_cback(void* p_bd_addr) {
  if (bta_dm_cb.p_sec_cback == nullptr || p_bd_addr == nullptr) return;
  tBTA_DM_SEC_CBACK_DATA data{};
  std::memcpy(data.enable.bd_addr, p_bd_addr, BD_ADDR_LEN);
  data.enable.status = BTA_SUCCESS;
  bta_dm_cb.p_sec_cback(BTA_DM_ENABLE_EVT, &data);
}

void bta_dm_sys_hw_cback(uint8_t status) {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_DM_TRACE_DEBUG, " bta_dm_sys_hw_cback with event: %i", status);
  if (status == BTA_SYS_HW_ON_EVT) {
    // Another module's enable while the recovery's reset still runs: keep
    // waiting for the stack-up that ends it.
    if (bta_dm_cb.recovering && !BTM_IsDeviceUp()) return;
    // Told on once: a later module's enable must not reach us again.
    bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
    if (bta_dm_cb.recovering) {
      bta_dm_cb.recovering = FALSE;
      restore_after_reset();
      return;
    }
    tBTA_DM_SEC_CBACK* p_cb = bta_dm_cb.p_sec_cback;
    bta_dm_cb_clear();
    bta_dm_cb.is_bta_dm_active = TRUE;
    bta_dm_cb.p_sec_cback = p_cb;
    bta_dm_cb.amp_as_weight = 100;
    bta_sys_stop_timer(&bta_dm_search_cb.search_timer);
    std::memset(&bta_dm_search_cb, 0, sizeof(bta_dm_search_cb));
    std::memset(&bta_dm_conn_srvcs, 0, sizeof(bta_dm_conn_srvcs));
    std::memset(&bta_dm_di_cb, 0, sizeof(bta_dm_di_cb));

    BTM_SetDeviceClass(p_bta_dm_cfg->dev_class);
    BTM_SecRegister(&bta_security);
    BTM_SetDefaultLinkSuperTout(p_bta_dm_cfg->link_timeout);
    BTM_WritePageTimeout(p_bta_dm_cfg->page_timeout);
    bta_dm_cb.cur_policy = p_bta_dm_cfg->policy_settings;
    BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
    BTM_RegBusyLevelNotif(bta_dm_bl_change_cback, nullptr, BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK);
    BTM_ReadLocalDeviceAddr(bta_dm_local_addr_cback);
    bta_sys_rm_register(bta_dm_rm_cback);
    bta_dm_init_pm();
    bta_sys_policy_register(bta_dm_policy_cback);
    if (TNB_ExtCreateRecord()) {
      bta_dm_cb.app_ready_timer.p_cback = bta_dm_app_ready_timer_cback;
      bta_sys_start_timer(&bta_dm_cb.app_ready_timer, 0, BTA_DM_APP_READY_TIMER_MS);
      bta_sys_add_uuid(UUID_SERVCLASS_PNP_INFORMATION);
      bta_dm_di_cb.di_num++;
    }
  } else if (status == BTA_SYS_HW_OFF_EVT) {
    tBTA_DM_SEC_CBACK* p_cb = bta_dm_cb.p_sec_cback;
    bta_dm_cb_clear();
    bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
    if (p_cb != nullptr) p_cb(BTA_DM_DISABLE_EVT, nullptr);
  } else if (bta_dm_trace_on(BT_TRACE_LEVEL_DEBUG)) {
    LogMsg(BTA_DM_TRACE_DEBUG, " --- ignored event");
  }
}

void bta_dm_disable(tBTA_DM_MSG*) {
  static constexpr BD_ADDR kAnyAddr = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Idle links drop at once.
  L2CA_SetIdleTimeoutByBdAddr(kAnyAddr, 0);
  bta_sys_disable(BTA_SYS_HW_BLUETOOTH);
  bta_dm_cb.disc_mode = BTM_NON_DISCOVERABLE;
  bta_dm_cb.conn_mode = BTM_NON_CONNECTABLE;
  BTM_SetDiscoverability(BTM_NON_DISCOVERABLE, 0, 0);
  BTM_SetConnectability(BTM_NON_CONNECTABLE, 0, 0);
  bta_dm_disable_pm();
  bta_dm_disabling.store(1);
  if (BTM_GetNumAclLinks() == 0) {
    start_disable_timer(BTA_DM_DISABLE_CONN_DOWN_TIMER_MS, bta_dm_disable_conn_down_timer_cback);
  } else {
    start_disable_timer(BTA_DM_DISABLE_TIMER_MS, bta_dm_disable_timer_cback);
  }
}

// The links are gone (or never were): the hardware is released.
void bta_dm_disable_conn_down_timer_cback(void*) {
  bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
  bta_sys_hw_request(BTA_SYS_API_DISABLE_EVT, BTA_SYS_HW_BLUETOOTH);
  bta_dm_disabling.store(0);
}

void bta_dm_disable_restart_conn_down_timer() {
  start_disable_timer(BTA_DM_DISABLE_CONN_DOWN_TIMER_MS, bta_dm_disable_conn_down_timer_cback);
}

void bta_dm_disable_timer_cback(void*) {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_EVENT)) LogMsg(BTA_DM_TRACE_EVENT, " bta_dm_disable_timer_cback  ");
  if (BTM_GetNumAclLinks() == 0) {
    // The last link-down was missed: release the hardware now, which
    // reports the disable, rather than report it with the hardware on.
    bta_sys_remove_uuid(UUID_SERVCLASS_PNP_INFORMATION);
    bta_dm_disable_conn_down_timer_cback(nullptr);
    return;
  }
  for (int i = 0; i < bta_dm_cb.device_list.count; i++) btm_remove_acl(bta_dm_cb.device_list.peer_device[i].peer_bdaddr);
  // Each link-down restarts the timer with a second; a link whose
  // disconnection is never confirmed (or one the list did not hold) must
  // not keep the hardware on for ever.
  start_disable_timer(BTA_DM_DISABLE_TIMER_MS, bta_dm_disable_conn_down_timer_cback);
}

void bta_dm_set_dev_name(tBTA_DM_MSG* p_data) {
  BTM_SetLocalDeviceName(p_data->set_name.name);
  bta_dm_set_eir(p_data->set_name.name);
}

void bta_dm_set_visibility(tBTA_DM_MSG* p_data) {
  bta_dm_cb.disc_mode = p_data->set_visibility.disc_mode;
  bta_dm_cb.conn_mode = p_data->set_visibility.conn_mode;
  BTM_SetDiscoverability(p_data->set_visibility.disc_mode, 0, 0);
  BTM_SetConnectability(p_data->set_visibility.conn_mode, 0, 0);
}

void bta_dm_set_afhchannels(tBTA_DM_MSG* p_data) {
  BTM_SetAfhChannels(p_data->set_afhchannels.first, p_data->set_afhchannels.last);
}
void bta_dm_set_afh_channels(tBTA_DM_MSG* p_data) { bta_dm_set_afhchannels(p_data); }

void bta_dm_set_afh_channel_assesment(tBTA_DM_MSG* p_data) {
  BTM_SetAfhChannelAssessment(p_data->set_afh_channel_assessment.enable_or_disable);
}

void bta_dm_reg_wifichannotif(tBTA_DM_MSG* p_data) {
  BTM_RegForWifiChanNotif(p_data->reg_wifi_chan_notif.p_cback, p_data->reg_wifi_chan_notif.is_register);
}

void bta_dm_tx_inqpower(tBTA_DM_MSG* p_data) {
  if (BTM_WriteInquiryTxPower(p_data->tx_inq_pwr.tx_power) == BTM_ILLEGAL_VALUE &&
      bta_dm_trace_on(BT_TRACE_LEVEL_ERROR)) {
    LogMsg(BTA_DM_TRACE_ERROR, "Invalid Inquiry Tx Power: %d", p_data->tx_inq_pwr.tx_power);
  }
}

void bta_dm_enable_test_mode(tBTA_DM_MSG*) { BTM_EnableTestMode(); }

// Leaving test mode takes a controller reset.
void bta_dm_disable_test_mode(tBTA_DM_MSG*) { BTM_DeviceReset(nullptr); }
