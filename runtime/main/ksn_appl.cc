/*
 * Runs the application task, which turns Bluetooth on, follows the framework's on/off status and
 * handles the mail posted by callbacks. The state in ksn_appl_cb leads the work: OFF becomes RADIO
 * once BTA is enabled, RADIO becomes ALL when the status is on, and a shutdown event brings it
 * back to OFF. Module masks pick rows of one table to start or stop, while a second table maps
 * mail events to handlers. The helpers for controller sleep, AMP and CPU speed are reached from
 * the loop or through the hook tables registered at start-up.
 */
#include "runtime/main/ksn_appl.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_hh.h"
#include "adaptation/btapp/btapp_op.h"
#include "adaptation/btapp/btapp_profiles_placeholder.h"
#include "adaptation/btapp/hvp_cfg_status.h"
#include "adaptation/btapp/hvp_test.h"
#include "amp/amp_api.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "platform/root.h"
#include "profiles/dm/bta_api.h"
#include "profiles/op/bta_opc_api.h"
#include "profiles/op/bta_ops_api.h"
#include "profiles/pr/bta_pr_api.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcilp.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_amp.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "runtime/main/ksn_bringup.h"
#include "runtime/main/ksn_main.h"
#include "runtime/main/ksn_trc.h"

// The loop tests the first name while the adaptation has its own; both must stay the same event
// bit, or the radio modules would not start.
static_assert(KSN_APPL_BTA_ENABLED_EVT == BTAPP_DM_BTA_ENABLED_EVT);

namespace {

constexpr const char* kTagAppl = "HVP-KSN_APPL";
constexpr const char* kDvfsPath = "/sys/devices/system/cpu/cpufreq/qmx8802/dvfs";

// The module table holds functions without arguments, so these wrappers fix the on/off flag.
void av_start() { btapp_av_enable(1); }
void av_stop() { btapp_av_enable(0); }
void bts_stop() { KSN_TRC_API("btapp_bts_disable not implemented"); }

// Id n is bit n % 32 of word n / 32: id 31 is the top bit of word 0, and id 38 is bit 6 of word 1.
// An id above 63 would read past the mask.
bool mask_bit(const uint32_t mask[2], uint8_t id) { return (mask[id / 32] >> (id % 32)) & 1u; }

// Searches by id rather than by index, so ids may have gaps; null means that no row has this id.
const tKSN_APPL_MODULE* find_module(uint8_t id) {
  for (const tKSN_APPL_MODULE& m : ksn_appl_module_tbl) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

void trace_mask(const uint32_t mask[2]) {
  for (int i = 0; i < 2; i++) KSN_TRC_DEBUG("bta_module_state[%d]: x%08x", i, mask[i]);
}

}  // namespace

// The walks go by ascending id, so the order of rows here does not change the order of starting.
// KSN_APPL_NUM_MODULES has to grow with each new row.
tKSN_APPL_MODULE ksn_appl_module_tbl[KSN_APPL_NUM_MODULES] = {
    {4, btapp_dg_init, btapp_dg_disable},
    {5, btapp_ag_enable, btapp_ag_disable},
    {6, btapp_opc_init, BTA_OpcDisable},
    {7, btapp_ops_init, BTA_OpsDisable},
    {8, btapp_fts_init, btapp_fts_disable},
    {12, btapp_pr_init, BTA_PrDisable},
    {17, btapp_sc_init, btapp_sc_disable},
    {18, av_start, av_stop},
    {23, btapp_hh_init, btapp_hh_disable},
    {24, btapp_pbs_init, btapp_pbs_disable},
    {26, btapp_bts_init, bts_stop},
    {28, btapp_mse_init, btapp_mse_disable},
    {31, btapp_fm_init, btapp_fm_disable},
    {32, btapp_fmtx_init, btapp_fmtx_disable},
    {BTA_ID_BUSAPP, btapp_zorbe_init, nullptr},
};

// The low byte of a 0x02xx event is the module id in hex: 0x0212 is module 18 (AV) and 0x021F is
// module 31 (FM). Events 0x0201 and 0x0202 share one handler.
tKSN_APPL_MAIL ksn_appl_mail_tbl[KSN_APPL_NUM_MAIL] = {
    {0x0201, BTAPP_DmHandleEvents},   {0x0202, BTAPP_DmHandleEvents},
    {0x0205, BTAPP_AgHandleEvents},   {0x0206, BTAPP_OpcHandleEvents},
    {0x0207, BTAPP_OpsHandleEvents},  {0x0208, BTAPP_FtsHandleEvents},
    {0x0212, BTAPP_AvHandleEvents},   {0x021F, BTAPP_FmHandleEvents},
    {0x0226, BTAPP_BusappHandleEvents}, {BTAPP_TESTMODE_HCI_CBACK_EVT, KSN_TstHandleHciCbackEvent},
    {BTAPP_TESTMODE_EVT, nullptr},  // takes the test-mode callback: handled apart
};

// Starts the modules in ascending id order. A set bit without a usable row is logged and skipped,
// so one bad id does not keep later modules from starting, and the result is 0 in any case.
int BTAPP_enable_bta(const uint32_t mask[2]) {
  trace_mask(mask);
  for (uint8_t id = 1; id <= BTA_ID_MAX; id++) {
    if (!mask_bit(mask, id)) continue;
    // DM has its own start in the task (btapp_dm_enable_bt), so its bit is only traced here.
    if (id == BTA_ID_DM) {
      KSN_TRC_DEBUG("BTAPP_enable_bta(): BTA_ID_DM");
      continue;
    }
    if (id == BTA_ID_BUSAPP) KSN_TRC_WARNING("Zorbe Init");
    const tKSN_APPL_MODULE* m = find_module(id);
    if (m == nullptr || m->start == nullptr) {
      KSN_TRC_WARNING("BTAPP_enable_bta(): unsupported id: %d", id);
      continue;
    }
    m->start();
  }
  // Runs after each walk, so once for the radio modules and again for the sub modules; a failure
  // is logged and does not undo the modules already started.
  int ret = HVP_TestmodeInit(0);
  if (ret != 0) KSN_TRC_WARNING("HVP_TestModeInit() failed: %d", ret);
  return 0;
}

// Stops in the same ascending order as the start, not in reverse. A row with a null stop, such as
// BTA_ID_BUSAPP, takes the same warning path as an id without a row.
int BTAPP_disable_bta(const uint32_t mask[2]) {
  trace_mask(mask);
  for (uint8_t id = 1; id <= BTA_ID_MAX; id++) {
    if (!mask_bit(mask, id)) continue;
    if (id == BTA_ID_DM) {
      KSN_TRC_DEBUG("BTAPP_disable_bta(): BTA_ID_DM");
      continue;
    }
    const tKSN_APPL_MODULE* m = find_module(id);
    if (m == nullptr || m->stop == nullptr) {
      KSN_TRC_WARNING("BTAPP_disable_bta(): unsupported id: %d", id);
      continue;
    }
    m->stop();
  }
  return 0;
}

// Owns p_msg on entry. The buffer is freed at the end unless a handler returns 0, which means the
// handler has kept it; unknown mail leaves free_it at 1 and is therefore freed too.
void ksn_appl_handle_mail(BT_HDR* p_msg) {
  const uint16_t event = p_msg->event;
  int free_it = 1;
  bool known = false;
  if (event == BTAPP_TESTMODE_EVT) {
    known = true;
    free_it = HVP_TstHandleTestModeEvent(p_msg, &btapp_dm_testmode_cb);
  } else {
    for (const tKSN_APPL_MAIL& row : ksn_appl_mail_tbl) {
      // A row with a null handler does not count as a match.
      if (row.event == event && row.handler != nullptr) {
        known = true;
        free_it = row.handler(p_msg);
        break;
      }
    }
  }
  if (!known) {
    // Both warnings read p_msg, so they have to come before the free below. Unknown events in the
    // test-mode group are dropped without a warning.
    if ((event & BT_EVT_MASK) == BTAPP_APPL_MAIL_EVT) {
      KSN_TRC_WARNING("[btapp] Unknown BTAPP_APPL_MAIL_EVT event: x%x with layer: x%x", event, p_msg->layer_specific);
    } else if ((event & BT_EVT_MASK) != BTAPP_TESTMODE_EVT) {
      KSN_TRC_WARNING("[btapp] Unknown MBOX0 event: x%x with layer: x%x", event, p_msg->layer_specific);
    }
  }
  if (free_it != 0) GKI_freebuf(p_msg);
}

void KSN_appl_task(void*) {
  ksn_appl_cb.nice_count = 0;
  ksn_appl_cb.state.store(KSN_APPL_STATE_OFF);
  // Only the protocol task's start-up event starts us: a switch-on (SIGUSR2)
  // or stop posted earlier stays pending for the loop, instead of enabling
  // Bluetooth before the layers exist and being lost.
  if (GKI_wait(KSN_APPL_STARTUP_EVT | GKI_SHUTDOWN_EVT, 0) & GKI_SHUTDOWN_EVT) {
    hvp_log_print(HVP_LOG_INFO, kTagAppl, "%s is exiting.", GKI_map_taskname(GKI_CALLING_TASK));
    return;
  }
  KSN_TRC_EVENT("KSN_APPL_STARTUP_EVT: Enabling BT...");
  // Bluetooth on starts sleep mode and AMP, here: the report comes in the
  // protocol task, and the Wi-Fi driver's probe held the controller's
  // answers there for longer than they take. Off lets a waiting shutdown go on.
  static constexpr tBTAPP_DM_MAIN_HOOKS kDmHooks = {
      [] { GKI_send_event(APPL_TASK, KSN_APPL_LPM_AMP_EVT); },
      [] { ksn_bta_disabled.store(1); },
      ksn_main_slave_exception,
      BTAPP_BtNiceChange,
  };
  // Both hook tables have static storage, so the pointers stay valid after registration, and both
  // are registered before Bluetooth is enabled.
  btapp_dm_register_main_hooks(&kDmHooks);
  // A test switches the profile modules and sleep mode off, and on again after.
  static const tHVP_TST_MAIN_HOOKS kTstHooks = {
      BTAPP_disable_bta,
      BTAPP_enable_bta,
      [](uint8_t enable) { return btapp_HCILP_Enable(enable, nullptr); },
      [] { return ksn_appl_cfg.lpm; },
      ksn_appl_cfg.bta_module_mask,
  };
  hvp_tst_register_main_hooks(&kTstHooks);
  btapp_startup();
  btapp_dm_init();
  btapp_dm_enable_bt();
  bool polling = true;
  const uint32_t* cfg_mask = ksn_appl_cfg.bta_module_mask;
  // The configured modules without FM receiver and transmitter, which are started on their own.
  // For example, a first word of 0x80040000 leaves 0x00040000, module 18 alone.
  const uint32_t sub_mask[2] = {cfg_mask[0] & ~KSN_RADIO_MASK[0], cfg_mask[1] & ~KSN_RADIO_MASK[1]};

  for (;;) {
    // One wake-up can carry several events. They are handled in the order below, so a single pass
    // can go from OFF through RADIO to ALL; a task shutdown comes first and drops the rest.
    const tGKI_EVENT_MASK event = GKI_wait(GKI_ALL_EVT_MASK, 0);
    if (event & GKI_SHUTDOWN_EVT) {
      hvp_log_print(HVP_LOG_INFO, kTagAppl, "%s is exiting.", GKI_map_taskname(GKI_CALLING_TASK));
      return;
    }
    if (event & KSN_APPL_LPM_AMP_EVT) ksn_start_lpm_amp(1, reinterpret_cast<const void*>(btapp_dm_amp_status_cback));
    // The state test keeps a repeated enabled event from starting the radio modules twice.
    if ((event & KSN_APPL_BTA_ENABLED_EVT) && ksn_appl_cb.state.load() == KSN_APPL_STATE_OFF) {
      ksn_appl_cb.state.store(KSN_APPL_STATE_RADIO);
      BTAPP_enable_bta(KSN_RADIO_MASK);
      BTAPP_dtun_set_server_state(1);
    }
    // The status is read on each wake-up, whichever event caused it; comparing it with the state
    // makes the switch happen once per change.
    if (polling) {
      const int on = hvp_cfg_get_android_bt_status();
      const uint8_t state = ksn_appl_cb.state.load();
      if (on && state == KSN_APPL_STATE_RADIO) {
        ksn_appl_cb.state.store(KSN_APPL_STATE_ALL);
        KSN_TRC_EVENT("Starting BTA sub modules");
        BTAPP_enable_bta(sub_mask);
        BTA_DmSetVisibility(0, 0);
        // Then the scan mode the framework last set (connectable only until it
        // sets one): bonded peers page the phone after a restart.
        btapp_dm_RecoverScanMode();
      } else if (!on && state == KSN_APPL_STATE_ALL) {
        ksn_appl_cb.state.store(KSN_APPL_STATE_RADIO);
        KSN_TRC_EVENT("Stop BTA sub modules:: curent_state: %d", KSN_APPL_STATE_RADIO);
        // Visibility goes off first, so that peers do not connect to profiles that are being
        // stopped.
        BTA_DmSetVisibility(0, 0);
        BTAPP_disable_bta(sub_mask);
      }
    }
    if (event & KSN_APPL_SHUTDOWN_EVT) {
      const int soft = hvp_cfg_is_soft_onoff_enabled();
      // After a full shutdown the status no longer starts or stops sub modules; with soft on/off
      // the polling goes on.
      if (soft == 0) polling = false;
      KSN_TRC_EVENT("KSN_APPL_SHUTDOWN_EVT: Disabling BT...");
      BTA_DmSetVisibility(0, 0);
      if (soft != 0) {
        BTAPP_disable_bta(sub_mask);
      } else {
        // The radio bits are added because those modules were started whatever the configured mask
        // says.
        const uint32_t all[2] = {cfg_mask[0] | KSN_RADIO_MASK[0], cfg_mask[1] | KSN_RADIO_MASK[1]};
        BTAPP_disable_bta(all);
      }
      // The bring-up chain reads this state after HCI_Reset and runs in full only when it is OFF.
      ksn_appl_cb.state.store(KSN_APPL_STATE_OFF);
      btapp_dm_disable_bt();
    }
    // One event can stand for several queued buffers, so the mailbox is read until it is empty.
    if (event & TASK_MBOX_0_EVT_MASK) {
      while (auto* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) ksn_appl_handle_mail(p_msg);
    }
    sched_yield();
  }
}

void BTAPP_dtun_set_server_state(uint8_t state) { property_set(HVP_PROP_SRV_ACTIVE, state == 1 ? "1" : "0"); }

// Starts controller sleep if asked for and configured, then sets up AMP. A null p_amp_cback
// unregisters the status notification; any other value only asks for registration, and the
// function registered is btapp_dm_amp_status_cback.
void ksn_start_lpm_amp(uint8_t start_sleep, const void* p_amp_cback) {
  if (start_sleep != 0 && ksn_appl_cfg.lpm == 1) {
    HCILP_Init(ksn_hcisu_h4_cfg.port);
    btapp_HCILP_Enable(1, nullptr);
  }
  if (p_amp_cback == nullptr) {
    BTA_DmRegAmpStatusNotif(nullptr, 0, 0);
    return;
  }
  if (hvp_cfg_get_amp_usage() == 0) return;
  const uint8_t ok = HCISU_AmpInit();
  // Stored before the notification is registered, so that the flag is already set when a report
  // arrives.
  ksn_appl_cb.amp_available.store(ok);
  if (ok != 0) {
    BTA_DmRegAmpStatusNotif(btapp_dm_amp_status_cback, 1, 1);
    KSN_TRC_EVENT("AMP available.");
  } else {
    KSN_TRC_EVENT("AMP not available.");
  }
}

// Writes exactly BTAPP_LP_BLOCK_LEN bytes, so p_block needs room for 11. Only the port, the sleep
// mode and the two wake polarities vary; the order of the bytes is part of the request.
void btapp_lp_build_block(uint8_t sleep_mode, uint8_t* p_block) {
  const uint8_t block[BTAPP_LP_BLOCK_LEN] = {ksn_hcisu_h4_cfg.port,
                                             sleep_mode,
                                             2,
                                             2,
                                             ksn_appl_cfg.bt_wake_polar,
                                             ksn_appl_cfg.host_wake_polar,
                                             1,
                                             1,
                                             0,
                                             0,
                                             0};
  std::memcpy(p_block, block, sizeof(block));
}

// Returns 1 in each case, so the return value says nothing about success. A value of enable other
// than 0 or 1 still sends the enable request, but with sleep mode 0.
int btapp_HCILP_Enable(uint8_t enable, tBTAPP_LP_CBACK p_cback) {
  if (enable == 0) {
    ksn_hcisu_lp_disable(p_cback);
    return 1;
  }
  uint8_t param[HCISU_PARAM_LEN] = {};
  static_assert(BTAPP_LP_BLOCK_LEN <= HCISU_PARAM_LEN);
  btapp_lp_build_block(enable == 1 ? 1 : 0, param);
  ksn_hcisu_lp_enable(param, p_cback);
  return 1;
}

// Copies the report into a mail buffer instead of handling it here, so the work is done in the
// application task and p_data is not needed after the return.
void btapp_dm_amp_status_cback(uint8_t event, const tBTA_DM_AMP_STATUS* p_data) {
  if (event != 0) {
    KSN_TRC_WARNING("btapp_dm_amp_status_cback(event: %d) NOT handled", event);
    return;
  }
  if (p_data == nullptr) return;
  // Body: u16 0, u16 status, the peer's address.
  constexpr uint16_t body_len = 2 + 2 + BD_ADDR_LEN;
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + body_len));
  // Without a buffer the report is dropped.
  if (p_msg == nullptr) return;
  p_msg->event = 0x0201;
  p_msg->len = body_len;
  p_msg->offset = 0;
  p_msg->layer_specific = BTAPP_DM_AMP_STATUS_LAYER;
  uint8_t* p = bt_hdr_data(p_msg);
  const uint16_t zero = 0;
  std::memcpy(p, &zero, 2);
  std::memcpy(p + 2, &p_data->status, 2);
  std::memcpy(p + 4, p_data->bd_addr, BD_ADDR_LEN);
  // The buffer now belongs to the application task; event 0x0201 takes it to BTAPP_DmHandleEvents.
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p_msg);
}

// Counts overlapping requests, so the CPU setting changes only at the first and the last. Changes
// 2, 2, 1, 1 move the count 1, 2, 1, 0, and only the first and fourth call reach the platform. The
// count stops at 0 and at 255 instead of wrapping, and a call stopped there is no edge.
int BTAPP_BtNiceChange(uint8_t id, uint8_t change) {
  uint8_t& count = ksn_appl_cb.nice_count;
  KSN_TRC_EVENT("BTAPP_BtNiceChange( id: %d, nice_change: %d ), nice_count: %d", id, change, count);
  bool edge = false;
  if (change <= 1) {
    if (count > 0) {
      count--;
      edge = count == 0;
    }
  } else if (count < 255) {
    count++;
    edge = count == 1;
  }
  if (id != 1) {
    KSN_TRC_WARNING("BTAPP_BtNiceChange( id: %d, nice_change: %d ) ID not handled", id, change);
    return 0;
  }
  return edge ? btapp_platform_btamp_busy_change(change) : 0;
}

// Writes one character to the DVFS control file: "n" for change 2, "y" for anything else. Returns
// 0 or a negative errno.
int btapp_platform_btamp_busy_change(uint8_t change) {
  const std::string path = hvp::root_path(kDvfsPath);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the trace call may overwrite errno.
    const int err = errno;
    KSN_TRC_API("btapp_platform_btamp_busy_change()::open() failed with %d", err);
    return -err;
  }
  const char* value = change == 2 ? "n" : "y";
  KSN_TRC_API("%s", change == 2 ? "CPU HIGH" : "CPU NORMAL");
  int ret = 0;
  if (write(fd, value, 1) != 1) {
    const int err = errno;
    KSN_TRC_API("btapp_platform_btamp_busy_change( nice_change %d), write failed: errno: %d", change, err);
    ret = -err;
  }
  close(fd);
  return ret;
}
