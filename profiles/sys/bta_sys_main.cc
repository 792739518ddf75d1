// Module registry and routing, the timer list and the hardware on/off machine.
#include <cstring>

#include "profiles/sys/bta_ar.h"
#include "profiles/sys/bta_sys_int.h"

namespace {

constexpr tBTA_SYS_CFG bta_sys_cfg{TASK_MBOX_2_EVT_MASK, TASK_MBOX_2, TIMER_1, BT_TRACE_LEVEL_WARNING};
constexpr uint16_t BTA_SYS_TIMER_PERIOD = 1000;

// ---- hardware machine -------------------------------------------------------

enum : uint8_t {
  // These values index bta_sys_action, so both lists must keep the same order. They are stored in
  // the state tables, not sent as events.
  BTA_SYS_HW_API_ENABLE,
  BTA_SYS_HW_EVT_ENABLED,
  BTA_SYS_HW_EVT_STACK_ENABLED,
  BTA_SYS_HW_API_DISABLE,
  BTA_SYS_HW_EVT_DISABLED,
  BTA_SYS_HW_ERROR,
  BTA_SYS_NUM_ACTIONS,
};
// One past the last action, so it can never be a valid index; bta_sys_sm_execute tests for it
// before each lookup.
constexpr uint8_t BTA_SYS_IGNORE = BTA_SYS_NUM_ACTIONS;

void bta_sys_hw_api_enable(tBTA_SYS_HW_MSG* p_sys_hw_msg);
void bta_sys_hw_evt_enabled(tBTA_SYS_HW_MSG* p_sys_hw_msg);
void bta_sys_hw_evt_stack_enabled(tBTA_SYS_HW_MSG* p_sys_hw_msg);
void bta_sys_hw_api_disable(tBTA_SYS_HW_MSG* p_sys_hw_msg);
void bta_sys_hw_evt_disabled(tBTA_SYS_HW_MSG* p_sys_hw_msg);
void bta_sys_hw_error(tBTA_SYS_HW_MSG* p_sys_hw_msg);

using tBTA_SYS_ACTION = void (*)(tBTA_SYS_HW_MSG*);
constexpr tBTA_SYS_ACTION bta_sys_action[BTA_SYS_NUM_ACTIONS] = {
    bta_sys_hw_api_enable,  bta_sys_hw_evt_enabled,  bta_sys_hw_evt_stack_enabled,
    bta_sys_hw_api_disable, bta_sys_hw_evt_disabled, bta_sys_hw_error,
};

// Rows: {action 1, action 2, next state}, one per event 0..5.
using tBTA_SYS_ST_TBL = uint8_t[BTA_SYS_MAX_EVT][3];
constexpr uint8_t X = BTA_SYS_IGNORE;
// An enable is the only event that starts work from off. A disable in this state still runs the
// disabled action, so the callbacks hear that the hardware is off.
constexpr tBTA_SYS_ST_TBL bta_sys_hw_off = {
    {BTA_SYS_HW_API_ENABLE, X, BTA_SYS_HW_STARTING},
    {X, X, BTA_SYS_HW_STARTING},
    {X, X, BTA_SYS_HW_ON},
    {BTA_SYS_HW_EVT_DISABLED, X, BTA_SYS_HW_OFF},
    {X, X, BTA_SYS_HW_OFF},
    {X, X, BTA_SYS_HW_OFF},
};
// Normal start: event 1 resets the device and stays here, event 2 notifies the callbacks and moves
// to on. Event 4 in this state belongs to an earlier stop that an enable overtook: the off report
// goes out first, then the enable action runs.
constexpr tBTA_SYS_ST_TBL bta_sys_hw_starting = {
    {X, X, BTA_SYS_HW_STARTING},
    {BTA_SYS_HW_EVT_ENABLED, X, BTA_SYS_HW_STARTING},
    {BTA_SYS_HW_EVT_STACK_ENABLED, X, BTA_SYS_HW_ON},
    {X, X, BTA_SYS_HW_STOPPING},
    {BTA_SYS_HW_EVT_DISABLED, BTA_SYS_HW_API_ENABLE, BTA_SYS_HW_STARTING},
    {BTA_SYS_HW_ERROR, X, BTA_SYS_HW_ON},
};
// A stack-up while on ends the reset of a hardware-error recovery: the
// modules waiting for it (their callbacks installed again) hear it.
constexpr tBTA_SYS_ST_TBL bta_sys_hw_on = {
    {BTA_SYS_HW_API_ENABLE, X, BTA_SYS_HW_ON},
    {X, X, BTA_SYS_HW_ON},
    {BTA_SYS_HW_EVT_STACK_ENABLED, X, BTA_SYS_HW_ON},
    {BTA_SYS_HW_API_DISABLE, X, BTA_SYS_HW_ON},
    {BTA_SYS_HW_ERROR, X, BTA_SYS_HW_ON},
    {BTA_SYS_HW_ERROR, X, BTA_SYS_HW_ON},
};
// An enable that arrives here only moves the state to starting; the disabled message still on its
// way then does the restart. Example: module 1 is disabled and enabled at once, so event 0 gives
// starting, and event 4 reports off and enables module 1 again.
constexpr tBTA_SYS_ST_TBL bta_sys_hw_stopping = {
    {X, X, BTA_SYS_HW_STARTING},
    {BTA_SYS_HW_EVT_ENABLED, X, BTA_SYS_HW_STOPPING},
    {BTA_SYS_HW_EVT_STACK_ENABLED, BTA_SYS_HW_API_DISABLE, BTA_SYS_HW_STOPPING},
    {X, X, BTA_SYS_HW_STOPPING},
    {BTA_SYS_HW_EVT_DISABLED, X, BTA_SYS_HW_OFF},
    {BTA_SYS_HW_API_DISABLE, X, BTA_SYS_HW_STOPPING},
};
// Indexed by the state value, so the order must follow off 0, starting 1, on 2, stopping 3.
constexpr const tBTA_SYS_ST_TBL* bta_sys_st_tbl[] = {&bta_sys_hw_off, &bta_sys_hw_starting, &bta_sys_hw_on,
                                                     &bta_sys_hw_stopping};

// No disable function is needed: bta_sys_disable starts at id 1 at the lowest and never visits
// module 0.
constexpr tBTA_SYS_REG bta_sys_hw_reg = {bta_sys_sm_execute, nullptr};

// The answer goes through the mailbox instead of a direct call, so the machine handles it only
// after the current action has returned. Without a buffer nothing is posted and the caller is not
// told.
void post_hw(uint16_t event, tBTA_SYS_HW_MODULE module) {
  auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->hw_module = module;
  bta_sys_sendmsg(p_msg);
}

// Goes to each installed callback, whether or not its module is in the active mask.
void notify_all(uint8_t status) {
  for (tBTA_SYS_HW_CBACK* p_cb : bta_sys_cb.sys_hw_cback) {
    if (p_cb != nullptr) p_cb(status);
  }
}

// The mask bit of a module; 0 for a value out of range (device-status
// messages carry no module).
uint32_t module_bit(tBTA_SYS_HW_MODULE m) { return m < BTA_SYS_MAX_HW_MODULES ? 1u << m : 0; }

// Three cases: hardware on, first module, and a further module before the hardware is on. The
// state read here is already the next state of the table row, because bta_sys_sm_execute stores it
// before running the action.
void bta_sys_hw_api_enable(tBTA_SYS_HW_MSG* p_sys_hw_msg) {
  const tBTA_SYS_HW_MODULE m = p_sys_hw_msg->hw_module;
  if (bta_trc_on(BT_TRACE_LEVEL_EVENT)) LogMsg(BTA_TRC_EVENT, "bta_sys_hw_api_enable for %i", m);
  if (bta_sys_cb.state == BTA_SYS_HW_ON) {
    // The hardware is up already: the new module's bit joins the mask (so a
    // later disable of another module keeps the hardware on for it), and
    // every installed callback hears that the hardware is on.
    bta_sys_cb.sys_hw_module_active |= module_bit(m);
    bta_sys_hw_evt_stack_enabled(p_sys_hw_msg);
  } else if (bta_sys_cb.sys_hw_module_active == 0) {
    bta_sys_cb.sys_hw_module_active = module_bit(m);
    bta_sys_hw_co_enable(m);
  } else {
    bta_sys_cb.sys_hw_module_active |= module_bit(m);
    // Another module's bit is set already, so the power call-out is skipped and the enabled event
    // is posted directly.
    bta_sys_hw_ci_enabled(m);
  }
  if (bta_trc_on(BT_TRACE_LEVEL_EVENT))
    LogMsg(BTA_TRC_EVENT, "bta_sys_hw_api_enable: active modules %i", bta_sys_cb.sys_hw_module_active);
}

void bta_sys_hw_evt_enabled(tBTA_SYS_HW_MSG* p_sys_hw_msg) {
  if (bta_trc_on(BT_TRACE_LEVEL_EVENT)) LogMsg(BTA_TRC_EVENT, "bta_sys_hw_evt_enabled for %i", p_sys_hw_msg->hw_module);
  // The machine goes on when the device manager reports the device up, which bta_sys_hw_btm_cback
  // turns into event 2.
  BTM_DeviceReset(nullptr);
}

void bta_sys_hw_evt_stack_enabled(tBTA_SYS_HW_MSG*) {
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, " bta_sys_hw_evt_stack_enabled!notify the callers");
  notify_all(BTA_SYS_HW_ON_EVT);
}

// Example with mask 0x6 (modules 1 and 2): disabling module 2 leaves 0x2, so only its own callback
// hears off and the hardware stays on. Disabling module 1 then leaves 0, and the hardware is
// stopped.
void bta_sys_hw_api_disable(tBTA_SYS_HW_MSG* p_sys_hw_msg) {
  const tBTA_SYS_HW_MODULE m = p_sys_hw_msg->hw_module;
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG))
    LogMsg(BTA_TRC_DEBUG, "bta_sys_hw_api_disable 0x%X, active modules: 0x%X", m, bta_sys_cb.sys_hw_module_active);
  // The profiles are shut down first, while the module's bit is still set in the mask.
  bta_sys_disable(m);
  bta_sys_cb.sys_hw_module_active &= ~module_bit(m);
  if (bta_sys_cb.sys_hw_module_active != 0) {
    if (m < BTA_SYS_MAX_HW_MODULES && bta_sys_cb.sys_hw_cback[m] != nullptr) bta_sys_cb.sys_hw_cback[m](BTA_SYS_HW_OFF_EVT);
    return;
  }
  // The row for a disable while on names on as its next state, since only this action knows
  // whether the last module left. It therefore overwrites the state itself.
  bta_sys_cb.state = BTA_SYS_HW_STOPPING;
  bta_sys_hw_co_disable(m);
}

void bta_sys_hw_evt_disabled(tBTA_SYS_HW_MSG* p_sys_hw_msg) {
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG))
    LogMsg(BTA_TRC_DEBUG, "bta_sys_hw_evt_disabled - module 0x%X", p_sys_hw_msg->hw_module);
  notify_all(BTA_SYS_HW_OFF_EVT);
}

// Takes every active hardware module down and up again through its owner's APIs.
void bta_sys_hw_error(tBTA_SYS_HW_MSG*) {
  // A copy, so that both loops cover the same modules even if a disable function changes the mask.
  const uint32_t active = bta_sys_cb.sys_hw_module_active;
  for (tBTA_SYS_HW_MODULE m = BTA_SYS_HW_BLUETOOTH; m <= BTA_SYS_HW_GPS; ++m) {
    const tBTA_SYS_HW_RECOVERY* p = bta_sys_cb.hw_recovery[m];
    if ((active & (1u << m)) && p != nullptr && p->p_disable != nullptr) p->p_disable();
  }
  // A second pass, so that all disables come before the first enable: with modules 1 and 2 active
  // the order is disable 1, disable 2, enable 1, enable 2.
  for (tBTA_SYS_HW_MODULE m = BTA_SYS_HW_BLUETOOTH; m <= BTA_SYS_HW_GPS; ++m) {
    const tBTA_SYS_HW_RECOVERY* p = bta_sys_cb.hw_recovery[m];
    if ((active & (1u << m)) && p != nullptr && p->p_enable != nullptr) p->p_enable();
  }
}

}  // namespace

const tBTA_SYS_CFG* p_bta_sys_cfg = &bta_sys_cfg;
tBTA_SYS_CB bta_sys_cb;

// Clears the whole registry and all hooks, so modules and hooks must be registered after it.
void bta_sys_init() {
  for (auto& r : bta_sys_cb.reg) r.store(nullptr);
  for (auto& f : bta_sys_cb.is_reg) f.store(0);
  bta_sys_cb.ptim_cb = tPTIM_CB{};
  bta_sys_cb.timers_disabled = 0;
  bta_sys_cb.state = BTA_SYS_HW_OFF;
  bta_sys_cb.sys_hw_cback.fill(nullptr);
  bta_sys_cb.hw_recovery.fill(nullptr);
  bta_sys_cb.sys_hw_module_active = 0;
  bta_sys_cb.prm_cb = nullptr;
  bta_sys_cb.ppm_cb = nullptr;
  bta_sys_cb.p_policy_cb = nullptr;
  bta_sys_cb.p_sco_cb = nullptr;
  bta_sys_cb.p_role_cb = nullptr;
  bta_sys_cb.eir_cb = nullptr;

  ptim_init(&bta_sys_cb.ptim_cb, BTA_SYS_TIMER_PERIOD, p_bta_sys_cfg->timer);
  // The calling task becomes the destination of bta_sys_sendmsg, which is why this must run in the
  // protocol task.
  bta_sys_cb.task_id.store(GKI_get_taskid());
  appl_trace_level.store(p_bta_sys_cfg->trace_level);
  // Must follow the clearing of the registry above, or the hardware machine would get no messages.
  bta_sys_register(BTA_ID_SYS, &bta_sys_hw_reg);
  bta_ar_init();
  BTM_RegisterForDeviceStatusNotif(bta_sys_hw_btm_cback);
}

void bta_sys_register(tBTA_SYS_ID id, const tBTA_SYS_REG* p_reg) {
  if (id >= BTA_SYS_MAX_ID) return;
  // The lock keeps other tasks from running between the two stores, so they do not find a new
  // record with an old flag. An id of 39 or more is ignored.
  GKI_sched_lock();
  bta_sys_cb.reg[id].store(p_reg);
  bta_sys_cb.is_reg[id].store(1);
  GKI_sched_unlock();
}

// The record stays in place, but bta_sys_disable tests the flag and no longer calls this module's
// disable function.
void bta_sys_deregister(tBTA_SYS_ID id) {
  if (id < BTA_SYS_MAX_ID) bta_sys_cb.is_reg[id].store(0);
}

BOOLEAN bta_sys_is_register(tBTA_SYS_ID id) { return id < BTA_SYS_MAX_ID && bta_sys_cb.is_reg[id].load() ? TRUE : FALSE; }

void bta_sys_sendmsg(void* p_msg) { GKI_send_msg(bta_sys_cb.task_id.load(), p_bta_sys_cfg->mbox, p_msg); }

void bta_sys_event(BT_HDR* p_msg) {
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "BTA got event 0x%x", p_msg->event);
  // The high byte selects the module: event 0x1203 gives 0x12, which is 18, the A/V source module.
  const uint8_t id = static_cast<uint8_t>(p_msg->event >> 8);
  const tBTA_SYS_REG* p_reg = id < BTA_SYS_MAX_ID ? bta_sys_cb.reg[id].load() : nullptr;
  // Stays TRUE when no handler is found, so an unroutable message is freed as well.
  BOOLEAN freebuf = TRUE;
  if (p_reg != nullptr && p_reg->evt_hdlr != nullptr) {
    freebuf = p_reg->evt_hdlr(p_msg);
  } else if (bta_trc_on(BT_TRACE_LEVEL_WARNING)) {
    LOGMSG_LIMITED(BTA_TRC_WARNING, "BTA got unregistered event id %d", id);
  }
  // After a FALSE the handler owns the buffer, so it must not be touched here any more.
  if (freebuf) GKI_freebuf(p_msg);
}

void bta_sys_set_trace_level(uint8_t level) { appl_trace_level.store(level); }

void bta_sys_start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_ms) {
  ptim_start_timer(&bta_sys_cb.ptim_cb, p_tle, type, timeout_ms);
}
void bta_sys_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle) { ptim_stop_timer(&bta_sys_cb.ptim_cb, p_tle); }
// With the flag set, expiries are ignored and no timer in the list advances. Starting and stopping
// still edit the list, and bta_sys_init clears the flag.
void bta_sys_timer_update() {
  if (!bta_sys_cb.timers_disabled) ptim_timer_update(&bta_sys_cb.ptim_cb);
}
void bta_sys_disable_timers() { bta_sys_cb.timers_disabled = 1; }

void bta_sys_hw_register(tBTA_SYS_HW_MODULE module, tBTA_SYS_HW_CBACK* p_cback) {
  if (module < BTA_SYS_MAX_HW_MODULES) bta_sys_cb.sys_hw_cback[module] = p_cback;
}
void bta_sys_hw_unregister(tBTA_SYS_HW_MODULE module) {
  if (module < BTA_SYS_MAX_HW_MODULES) bta_sys_cb.sys_hw_cback[module] = nullptr;
}
// Only the pointer is kept, so the record must stay valid as long as it is installed.
void bta_sys_hw_recovery_register(tBTA_SYS_HW_MODULE module, const tBTA_SYS_HW_RECOVERY* p_rec) {
  if (module < BTA_SYS_MAX_HW_MODULES) bta_sys_cb.hw_recovery[module] = p_rec;
}

// Builds the same message as post_hw but reports a missing buffer, so the caller can react.
BOOLEAN bta_sys_hw_request(uint16_t event, tBTA_SYS_HW_MODULE module) {
  auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p_msg == nullptr) return FALSE;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->hw_module = module;
  bta_sys_sendmsg(p_msg);
  return TRUE;
}

// Maps a hardware module to a range of module ids: Bluetooth covers 1 to 30, the others one id
// each. Any other value ends with a warning and disables nothing.
void bta_sys_disable(tBTA_SYS_HW_MODULE module) {
  tBTA_SYS_ID first;
  tBTA_SYS_ID last;
  switch (module) {
    case BTA_SYS_HW_BLUETOOTH:
      first = BTA_ID_DM;
      last = BTA_ID_BLUETOOTH_MAX;
      break;
    case BTA_SYS_HW_FMRX:
      first = last = BTA_ID_FM;
      break;
    case BTA_SYS_HW_FMTX:
      first = last = BTA_ID_FMTX;
      break;
    case BTA_SYS_HW_GPS:
      first = last = BTA_ID_GPS;
      break;
    default:
      if (bta_trc_on(BT_TRACE_LEVEL_WARNING)) LogMsg(BTA_TRC_WARNING, "bta_sys_disable: unkown module");
      return;
  }
  for (tBTA_SYS_ID id = first; id <= last; ++id) {
    const tBTA_SYS_REG* p_reg = bta_sys_cb.reg[id].load();
    // Both tests are needed, because a deregistered module keeps its record; the disable function
    // itself is optional.
    if (p_reg != nullptr && bta_sys_cb.is_reg[id].load() && p_reg->disable != nullptr) p_reg->disable();
  }
}

// The controller is always powered here: each part answers at once.
void bta_sys_hw_co_enable(tBTA_SYS_HW_MODULE module) { bta_sys_hw_ci_enabled(module); }
// The stopping state is set before this call, and the posted answer finds it there.
void bta_sys_hw_co_disable(tBTA_SYS_HW_MODULE module) { bta_sys_hw_ci_disabled(module); }
void bta_sys_hw_ci_enabled(tBTA_SYS_HW_MODULE module) { post_hw(BTA_SYS_EVT_ENABLED_EVT, module); }
void bta_sys_hw_ci_disabled(tBTA_SYS_HW_MODULE module) { post_hw(BTA_SYS_EVT_DISABLED_EVT, module); }

void bta_sys_hw_btm_cback(tBTM_DEV_STATUS status) {
  uint16_t event;
  if (status == BTM_DEV_STATUS_UP) {
    event = BTA_SYS_EVT_STACK_ENABLED_EVT;
  } else if (status == BTM_DEV_STATUS_DOWN) {
    event = BTA_SYS_ERROR_EVT;
    // Only modules active while the hardware is on get this early call. It runs directly in the
    // callback, ahead of the posted error event.
    if (bta_sys_cb.state == BTA_SYS_HW_ON) {
      for (tBTA_SYS_HW_MODULE m = BTA_SYS_HW_BLUETOOTH; m <= BTA_SYS_HW_GPS; ++m) {
        const tBTA_SYS_HW_RECOVERY* p = bta_sys_cb.hw_recovery[m];
        if ((bta_sys_cb.sys_hw_module_active & (1u << m)) && p != nullptr && p->p_reported_down != nullptr)
          p->p_reported_down();
      }
    }
  } else {
    return;
  }
  // A bare header without a module field; bta_sys_sm_execute knows these two events and does not
  // read a module from them.
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) {
    if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "ERROR bta_sys_hw_btm_cback couldn't send msg");
    return;
  }
  *p_msg = BT_HDR{};
  p_msg->event = event;
  bta_sys_sendmsg(p_msg);
}

BOOLEAN bta_sys_sm_execute(BT_HDR* p_msg) {
  const uint8_t event = static_cast<uint8_t>(p_msg->event & 0x00FF);
  if (bta_trc_on(BT_TRACE_LEVEL_EVENT))
    LogMsg(BTA_TRC_EVENT, "bta_sys_sm_execute state:%d, event:0x%x", bta_sys_cb.state, p_msg->event);
  // Keeps both table indexes in range: events 0 to 5 and states 0 to 3.
  if (event >= BTA_SYS_MAX_EVT || bta_sys_cb.state > BTA_SYS_HW_STOPPING) return TRUE;
  const uint8_t* row = (*bta_sys_st_tbl[bta_sys_cb.state])[event];
  // Stored before the actions run, because bta_sys_hw_api_enable tests the new state and
  // bta_sys_hw_api_disable may replace it.
  bta_sys_cb.state = row[2];
  // A message of 10 bytes carries the module; the device-status ones only the header.
  tBTA_SYS_HW_MSG msg{};
  msg.hdr = *p_msg;
  // Events 2 and 5 may come in a buffer of header size only, where reading the module would run
  // past the message. Their module stays 0.
  if (event != BTA_SYS_EVT_STACK_ENABLED_EVT && event != BTA_SYS_ERROR_EVT)
    msg.hw_module = reinterpret_cast<tBTA_SYS_HW_MSG*>(p_msg)->hw_module;
  // An ignored first action ends the step, so a row can use its second action only together with a
  // first.
  if (row[0] == BTA_SYS_IGNORE) return TRUE;
  bta_sys_action[row[0]](&msg);
  if (row[1] != BTA_SYS_IGNORE) bta_sys_action[row[1]](&msg);
  // The actions worked on a local copy, so the dispatcher can free the buffer in each case.
  return TRUE;
}

uint8_t bta_sys_hw_state() { return bta_sys_cb.state; }
uint32_t bta_sys_hw_active_modules() { return bta_sys_cb.sys_hw_module_active; }
// Sets the two values only; no callback is told and no message is posted.
void bta_sys_hw_force(uint8_t state, uint32_t active) {
  bta_sys_cb.state = state;
  bta_sys_cb.sys_hw_module_active = active;
}
