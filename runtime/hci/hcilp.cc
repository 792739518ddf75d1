/*
 * Switches the controller's sleep mode with a vendor command and drives the BT_WAKE line around
 * serial writes. Enable and disable only record what was asked for; the command's completion turns
 * that into the live state. A wake-up asserts the line and clears the transmit-done flag. Sleep
 * then needs two things in either order, an allow request and a done report, and the later one
 * starts the idle timer, whose expiry releases the line. One static control block holds all of
 * this state.
 */
#include "runtime/hci/hcilp.h"

#include <atomic>
#include <cstring>

#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hci_vsc.h"
#include "runtime/hci/hcisu_trace.h"
#include "runtime/hci/upio.h"

namespace {

constexpr tBT_TRACE_TYPE kTrcDebug = 0x70004;
constexpr uint16_t kTimerTypeHcilp = 74;

// Block bytes.
enum : uint8_t { kPort = 0, kMode = 1, kThreshold = 2, kBtWakePolarity = 4 };

// Fields read by both tasks are atomic; the idle timer entry is only
// touched through the transport's locked quick-timer calls.
struct tHCILP_CB {
  std::atomic<uint8_t> enabled{0};
  // The mode last asked for, copied into enabled only when the command completes with status 0.
  std::atomic<uint8_t> requested{0};
  std::atomic<uint8_t> tx_done{0};
  std::atomic<uint8_t> sleep_state{HCILP_SLEEP_AWAKE};
  std::atomic<tHCISU_CBACK> p_cback{nullptr};
  tGKI_TIMER_LIST_ENTRY idle_timer{};
  // Written by Init/Enable (before the command goes out), read afterwards.
  uint8_t params[HCILP_PARAM_LEN] = {};
};
tHCILP_CB hcilp_cb;

bool debug_on() { return hcisu_hci_trace_level() > 4; }

uint8_t mode() { return hcilp_cb.params[kMode]; }

// Modes in which the host drives BT_WAKE.
bool host_drives_wake() {
  // Even in these modes the line stays untouched until a completed command has set enabled.
  const uint8_t m = mode();
  return hcilp_cb.enabled.load() != 0 && (m == 1 || m == 2 || m == 7);
}

// A nonzero polarity byte means UPIO_ON wakes the controller; zero, the default from HCILP_Init,
// swaps both levels.
uint8_t wake_level() { return hcilp_cb.params[kBtWakePolarity] != 0 ? UPIO_ON : UPIO_OFF; }
uint8_t sleep_level() { return hcilp_cb.params[kBtWakePolarity] != 0 ? UPIO_OFF : UPIO_ON; }

void start_idle_timer() {
  hcilp_cb.sleep_state.store(HCILP_SLEEP_IDLE_TIMER);
  ksn_hcisu_start_quick_timer(&hcilp_cb.idle_timer, kTimerTypeHcilp, hcilp_idle_ticks());
}

// Removes the entry; the transport task's countdown timer is only ever
// stopped by that task itself (ksn_hcisu_stop_quick_timer sees to that).
void stop_idle_timer() { ksn_hcisu_stop_quick_timer(&hcilp_cb.idle_timer); }

uint8_t send_sleep_mode(const uint8_t* p_cmd_params, tHCISU_CBACK p_cback) {
  // Stored before sending, because the completion runs in another task and may arrive before the
  // send returns.
  hcilp_cb.p_cback.store(p_cback);
  const uint8_t st = ksn_vsc_send(HCI_VSC_WRITE_SLEEP_MODE, HCILP_CMD_PARAM_LEN, p_cmd_params, hcilp_vs_cback);
  if (st == HCI_VSC_SENT_NO_CBACK || st == HCI_VSC_STARTED) return 1;
  hcilp_cb.p_cback.store(nullptr);
  return 0;
}

}  // namespace

void HCILP_Init(uint8_t port) {
  if (debug_on()) LogMsg(kTrcDebug, "HCILP_Init() port = %d", port);
  // The entry must be off the timer list before it is overwritten below.
  stop_idle_timer();
  hcilp_cb.enabled.store(0);
  hcilp_cb.requested.store(0);
  hcilp_cb.tx_done.store(0);
  hcilp_cb.sleep_state.store(HCILP_SLEEP_AWAKE);
  hcilp_cb.p_cback.store(nullptr);
  static constexpr uint8_t kDefaults[HCILP_PARAM_LEN] = {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
  std::memcpy(hcilp_cb.params + 1, kDefaults + 1, HCILP_PARAM_LEN - 1);
  hcilp_cb.idle_timer = tGKI_TIMER_LIST_ENTRY{};
  GKI_init_timer_list_entry(&hcilp_cb.idle_timer);
}

uint8_t HCILP_Enable(const uint8_t* p_params, tHCISU_CBACK p_cback) {
  if (p_params != nullptr) std::memcpy(hcilp_cb.params, p_params, HCILP_PARAM_LEN);
  // Mode 0 counts as a request for off, so its completion leaves enabled at 0.
  hcilp_cb.requested.store(mode() != 0 ? 1 : 0);
  if (debug_on()) LogMsg(kTrcDebug, "HCILP_Enable sleep_mode = %d", mode());
  return send_sleep_mode(hcilp_cb.params + 1, p_cback);
}

uint8_t HCILP_Disable(tHCISU_CBACK p_cback) {
  if (debug_on()) LogMsg(kTrcDebug, "HCILP_Disable");
  hcilp_cb.requested.store(0);
  uint8_t cmd[HCILP_CMD_PARAM_LEN];
  // Works on a copy so the stored mode survives and a later HCILP_Enable with null can send it
  // again.
  std::memcpy(cmd, hcilp_cb.params + 1, sizeof cmd);
  cmd[0] = 0;  // sleep mode off; the rest as stored
  return send_sleep_mode(cmd, p_cback);
}

void hcilp_vs_cback(tBTM_VSC_CMPL* p) {
  const uint8_t status = ksn_vsc_status(p);
  // Takes and clears the callback in one step, so it runs at most once per stored request.
  const tHCISU_CBACK p_cback = hcilp_cb.p_cback.exchange(nullptr);
  if (status != 0) {
    // The controller kept its mode: so does the host.
    if (p_cback != nullptr) p_cback(1);
    return;
  }
  hcilp_cb.enabled.store(hcilp_cb.requested.load());
  if (hcilp_cb.enabled.load() == 0) stop_idle_timer();
  if (debug_on()) LogMsg(kTrcDebug, "HCIS: hciu_lp - hcilp_vs_cback");
  if (p_cback != nullptr) p_cback(0);
}

uint8_t HCILP_WakeupBTDevice(uint8_t /*param*/) {
  if (host_drives_wake()) {
    UPIO_Set(UPIO_GENERAL, HCILP_BT_WAKE_GPIO, wake_level());
    stop_idle_timer();
  }
  hcilp_cb.sleep_state.store(HCILP_SLEEP_AWAKE);
  // Holds off sleep until the coming write is reported done.
  hcilp_cb.tx_done.store(0);
  return 1;
}

void HCILP_IsTxDoneCplted(uint8_t done) {
  hcilp_cb.tx_done.store(done);
  if (done == 1 && hcilp_cb.sleep_state.load() == HCILP_SLEEP_ALLOWED) start_idle_timer();
}

void HCILP_AllowBTDeviceSleep() {
  // Acts only from the awake state, so repeated requests do not restart a running idle timer.
  if (!host_drives_wake() || hcilp_cb.sleep_state.load() != HCILP_SLEEP_AWAKE) return;
  if (hcilp_cb.tx_done.load() != 0) {
    start_idle_timer();
  } else {
    hcilp_cb.sleep_state.store(HCILP_SLEEP_ALLOWED);
  }
}

void hcilp_do_allow_dev_sleep() {
  if (debug_on()) LogMsg(kTrcDebug, "hcilp_do_allow_dev_sleep");
  // Checks transmit-done again, so an expiry handled after a new wake-up leaves the line alone.
  if (hcilp_cb.enabled.load() != 0 && hcilp_cb.tx_done.load() != 0) {
    UPIO_Set(UPIO_GENERAL, HCILP_BT_WAKE_GPIO, sleep_level());
    hcilp_cb.sleep_state.store(HCILP_SLEEP_ASLEEP);
  }
}

void HCILP_AppSleeping() {
  if (host_drives_wake()) UPIO_Set(UPIO_GENERAL, HCILP_BT_WAKE_GPIO, sleep_level());
}

void HCILP_WakeupHost() {}

uint8_t HCILP_IsEnabled() { return hcilp_cb.enabled.load(); }

uint8_t HCILP_IsSleepState() {
  if (!host_drives_wake()) return 0;
  return UPIO_Read(UPIO_GENERAL, HCILP_HOST_WAKE_GPIO) == sleep_level() ? 1 : 0;
}

// Both flags are needed: a pending enable has requested 1 and enabled 0, a pending disable the
// reverse.
bool hcilp_sleep_off() { return hcilp_cb.requested.load() == 0 && hcilp_cb.enabled.load() == 0; }

uint8_t hcilp_sleep_state() { return hcilp_cb.sleep_state.load(); }

// Multiplies the threshold by 2.5 and rounds down: the default 2 gives 40960 >> 13 = 5 ticks, and
// 1 gives 2. The largest byte, 255, stays well within 32 bits.
uint32_t hcilp_idle_ticks() { return (static_cast<uint32_t>(hcilp_cb.params[kThreshold]) * 20480u) >> 13; }
