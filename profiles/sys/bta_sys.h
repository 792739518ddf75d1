// The profile framework: module registry and message routing, the
// millisecond timer list, the hardware on/off machine and the connection
// hooks. Everything but the posting functions runs in the protocol task.
#pragma once

#include <cstdint>

#include "devmgr/btm_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Module ids (the high byte of a framework message's event).
using tBTA_SYS_ID = uint8_t;
constexpr tBTA_SYS_ID BTA_ID_SYS = 0;
constexpr tBTA_SYS_ID BTA_ID_DM = 1;
constexpr tBTA_SYS_ID BTA_ID_DM_SEARCH = 2;
constexpr tBTA_SYS_ID BTA_ID_AG = 5;
constexpr tBTA_SYS_ID BTA_ID_AV = 18;   // the A/V source module
constexpr tBTA_SYS_ID BTA_ID_AVK = 19;  // the second A/V module
constexpr tBTA_SYS_ID BTA_ID_JV = 26;
constexpr tBTA_SYS_ID BTA_ID_FM = 31;
constexpr tBTA_SYS_ID BTA_ID_FMTX = 32;
constexpr tBTA_SYS_ID BTA_ID_GPS = 34;
constexpr tBTA_SYS_ID BTA_ID_PRM = 35;
constexpr tBTA_SYS_ID BTA_SYS_MAX_ID = 39;
constexpr tBTA_SYS_ID BTA_ID_BLUETOOTH_MAX = 30;  // ids 1..30 are the Bluetooth modules

constexpr uint16_t BTA_SYS_EVT_START(tBTA_SYS_ID id) { return static_cast<uint16_t>(id << 8); }

// A module's handler: TRUE when the framework frees the buffer, FALSE when
// the handler kept it.
using tBTA_SYS_EVT_HDLR = BOOLEAN(BT_HDR* p_msg);
using tBTA_SYS_DISABLE = void();
struct tBTA_SYS_REG {
  tBTA_SYS_EVT_HDLR* evt_hdlr;
  tBTA_SYS_DISABLE* disable;  // may be null
};

// Hardware modules of the combined controller.
using tBTA_SYS_HW_MODULE = uint16_t;
constexpr tBTA_SYS_HW_MODULE BTA_SYS_HW_BLUETOOTH = 1;
constexpr tBTA_SYS_HW_MODULE BTA_SYS_HW_FMRX = 2;
constexpr tBTA_SYS_HW_MODULE BTA_SYS_HW_FMTX = 3;
constexpr tBTA_SYS_HW_MODULE BTA_SYS_HW_GPS = 4;
constexpr tBTA_SYS_HW_MODULE BTA_SYS_MAX_HW_MODULES = 6;

// What a hardware callback is told.
enum : uint8_t { BTA_SYS_HW_OFF_EVT = 0, BTA_SYS_HW_ON_EVT = 1, BTA_SYS_HW_ERROR_EVT = 4 };
using tBTA_SYS_HW_CBACK = void(uint8_t status);

// Events of the hardware machine (module 0).
constexpr uint16_t BTA_SYS_API_ENABLE_EVT = 0x0000;
constexpr uint16_t BTA_SYS_EVT_ENABLED_EVT = 0x0001;
constexpr uint16_t BTA_SYS_EVT_STACK_ENABLED_EVT = 0x0002;
constexpr uint16_t BTA_SYS_API_DISABLE_EVT = 0x0003;
constexpr uint16_t BTA_SYS_EVT_DISABLED_EVT = 0x0004;
constexpr uint16_t BTA_SYS_ERROR_EVT = 0x0005;
constexpr uint8_t BTA_SYS_MAX_EVT = 6;

// A request or answer of the hardware machine.
struct tBTA_SYS_HW_MSG {
  BT_HDR hdr;
  tBTA_SYS_HW_MODULE hw_module;
};

// Hardware states.
enum : uint8_t { BTA_SYS_HW_OFF = 0, BTA_SYS_HW_STARTING = 1, BTA_SYS_HW_ON = 2, BTA_SYS_HW_STOPPING = 3 };

// ---- registry and messages -------------------------------------------------

// Once, in the protocol task while it starts.
void bta_sys_init();
// Any task; the record must live for ever.
void bta_sys_register(tBTA_SYS_ID id, const tBTA_SYS_REG* p_reg);
// Clears the registered flag only: messages still reach the handler.
void bta_sys_deregister(tBTA_SYS_ID id);
BOOLEAN bta_sys_is_register(tBTA_SYS_ID id);
// Any task; the buffer belongs to the framework from then on.
void bta_sys_sendmsg(void* p_msg);
// The dispatcher: every buffer of the protocol task's framework mailbox.
void bta_sys_event(BT_HDR* p_msg);
void bta_sys_set_trace_level(uint8_t level);

// ---- timers (milliseconds, protocol task only) ------------------------------

void bta_sys_start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_ms);
void bta_sys_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle);
// Every expiry of the protocol task's kernel timer 1.
void bta_sys_timer_update();
void bta_sys_disable_timers();

// ---- hardware ---------------------------------------------------------------

void bta_sys_hw_register(tBTA_SYS_HW_MODULE module, tBTA_SYS_HW_CBACK* p_cback);
void bta_sys_hw_unregister(tBTA_SYS_HW_MODULE module);
// The enable and disable APIs of a hardware module's owner, which the error
// recovery calls to take the module down and up again (the owners sit above
// the framework, so they install these with their hardware callback).
struct tBTA_SYS_HW_RECOVERY {
  void (*p_disable)();
  void (*p_enable)();
  // Called at once when the device manager reports the device down, before
  // the reset goes out (the disable runs later, when the error message is
  // handled, by which time the reset may have replaced what was set).
  void (*p_reported_down)() = nullptr;
};
void bta_sys_hw_recovery_register(tBTA_SYS_HW_MODULE module, const tBTA_SYS_HW_RECOVERY* p_rec);
// Posts an enable (0) or disable (3) request of a hardware module; FALSE without a buffer.
BOOLEAN bta_sys_hw_request(uint16_t event, tBTA_SYS_HW_MODULE module);
// Runs the disable function of every registered module of that hardware.
void bta_sys_disable(tBTA_SYS_HW_MODULE module);
// Platform call-outs and their call-ins.
void bta_sys_hw_co_enable(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_co_disable(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_ci_enabled(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_ci_disabled(tBTA_SYS_HW_MODULE module);
// The device manager's device-status callback.
void bta_sys_hw_btm_cback(tBTM_DEV_STATUS status);
// Module 0's handler.
BOOLEAN bta_sys_sm_execute(BT_HDR* p_msg);
// Protocol task: for tests and traces.
uint8_t bta_sys_hw_state();
uint32_t bta_sys_hw_active_modules();
// Tests only: puts the machine into a state with a given active mask.
void bta_sys_hw_force(uint8_t state, uint32_t active);

// ---- connection hooks -------------------------------------------------------

using tBTA_SYS_CONN_STATUS = uint8_t;
enum : uint8_t {
  BTA_SYS_CONN_OPEN = 0,
  BTA_SYS_CONN_CLOSE = 1,
  BTA_SYS_APP_OPEN = 2,
  BTA_SYS_APP_CLOSE = 3,
  BTA_SYS_SCO_OPEN = 4,
  BTA_SYS_SCO_CLOSE = 5,
  BTA_SYS_CONN_IDLE = 6,
  BTA_SYS_CONN_BUSY = 7,
  BTA_SYS_CONN_AMP = 8,
  BTA_SYS_PLCY_SET = 16,
  BTA_SYS_PLCY_CLR = 17,
  BTA_SYS_PLCY_DEF_SET = 18,
  BTA_SYS_PLCY_DEF_CLR = 19,
  BTA_SYS_ROLE_CHANGE = 20,
};
// (status, module id or count or role, application id or policy bits or HCI status, peer or null)
using tBTA_SYS_CONN_CBACK = void(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr);
using tBTA_SYS_POLICY_CBACK = void(tBTA_SYS_CONN_STATUS status, uint8_t id, uint16_t policy,
                                   const uint8_t* peer_addr);
using tBTA_SYS_EIR_CBACK = void(uint16_t uuid16, uint8_t adding);

void bta_sys_rm_register(tBTA_SYS_CONN_CBACK* p_cback);
void bta_sys_pm_register(tBTA_SYS_CONN_CBACK* p_cback);
void bta_sys_policy_register(tBTA_SYS_POLICY_CBACK* p_cback);
void bta_sys_sco_register(tBTA_SYS_CONN_CBACK* p_cback);
void bta_sys_role_chg_register(tBTA_SYS_CONN_CBACK* p_cback);
void bta_sys_eir_register(tBTA_SYS_EIR_CBACK* p_cback);

void bta_sys_conn_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_conn_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_app_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_app_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_sco_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_sco_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_sco_use(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_sco_unuse(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_idle(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_busy(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_amp(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_set_policy(uint8_t id, uint16_t policy, const BD_ADDR peer_addr);
void bta_sys_clear_policy(uint8_t id, uint16_t policy, const BD_ADDR peer_addr);
void bta_sys_set_default_policy(uint8_t id, uint16_t policy);
void bta_sys_clear_default_policy(uint8_t id, uint16_t policy);
void bta_sys_notify_role_chg(const BD_ADDR peer_addr, uint8_t new_role, uint8_t hci_status);
void bta_sys_add_uuid(uint16_t uuid16);
void bta_sys_remove_uuid(uint16_t uuid16);
