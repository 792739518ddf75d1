// The framework's control block and the list engine behind its timers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"

constexpr tBT_TRACE_TYPE BTA_TRC_ERROR = 0x0500;
constexpr tBT_TRACE_TYPE BTA_TRC_WARNING = 0x0501;
constexpr tBT_TRACE_TYPE BTA_TRC_API = 0x0502;
constexpr tBT_TRACE_TYPE BTA_TRC_EVENT = 0x0503;
constexpr tBT_TRACE_TYPE BTA_TRC_DEBUG = 0x0504;

inline bool bta_trc_on(uint8_t level) { return appl_trace_level.load(std::memory_order_relaxed) >= level; }

// A list of millisecond timers on one kernel timer of the calling task.
struct tPTIM_CB {
  tGKI_TIMER_LIST timer_queue;
  int32_t period;           // ms between kernel timer expiries
  uint32_t last_gki_ticks;  // tick count at the last update
  uint8_t timer_id;
};
void ptim_init(tPTIM_CB* p_cb, uint16_t period, uint8_t timer_id);
void ptim_start_timer(tPTIM_CB* p_cb, tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout);
void ptim_stop_timer(tPTIM_CB* p_cb, tGKI_TIMER_LIST_ENTRY* p_tle);
void ptim_timer_update(tPTIM_CB* p_cb);

struct tBTA_SYS_CFG {
  uint16_t mbox_evt;
  uint8_t mbox;
  uint8_t timer;
  uint8_t trace_level;
};
extern const tBTA_SYS_CFG* p_bta_sys_cfg;

struct tBTA_SYS_CB {
  // Written by registering tasks, read by the protocol task.
  std::array<std::atomic<const tBTA_SYS_REG*>, BTA_SYS_MAX_ID> reg;
  std::array<std::atomic<uint8_t>, BTA_SYS_MAX_ID> is_reg;
  tPTIM_CB ptim_cb;
  uint8_t timers_disabled;
  std::atomic<uint8_t> task_id;
  uint8_t state;
  std::array<tBTA_SYS_HW_CBACK*, BTA_SYS_MAX_HW_MODULES> sys_hw_cback;
  std::array<const tBTA_SYS_HW_RECOVERY*, BTA_SYS_MAX_HW_MODULES> hw_recovery;
  uint32_t sys_hw_module_active;
  tBTA_SYS_CONN_CBACK* prm_cb;  // role management
  tBTA_SYS_CONN_CBACK* ppm_cb;  // power management
  tBTA_SYS_POLICY_CBACK* p_policy_cb;
  tBTA_SYS_CONN_CBACK* p_sco_cb;
  tBTA_SYS_CONN_CBACK* p_role_cb;
  tBTA_SYS_EIR_CBACK* eir_cb;
};
extern tBTA_SYS_CB bta_sys_cb;
