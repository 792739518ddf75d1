// Controller sleep mode: the vendor sleep-mode command, and BT_WAKE raised
// before every write to the serial line and released once the protocol task
// reports nothing outstanding and an idle time has passed. Runs in the HCI
// transport task except the command's completion (protocol task).
#pragma once

#include <cstdint>

#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"

// Size of the sleep-mode parameter block; bytes 1-10 go in the command.
constexpr uint16_t HCILP_PARAM_LEN = 14;
constexpr uint8_t HCILP_CMD_PARAM_LEN = 10;

// Sleep states.
enum : uint8_t {
  HCILP_SLEEP_AWAKE = 0,
  HCILP_SLEEP_ALLOWED = 1,  // allowed, a write not yet complete
  HCILP_SLEEP_IDLE_TIMER = 2,
  HCILP_SLEEP_ASLEEP = 3,   // BT_WAKE released
};

void HCILP_Init(uint8_t port);
// p_params: a 14-byte block, or null to use the stored one. 1 when sent.
uint8_t HCILP_Enable(const uint8_t* p_params, tHCISU_CBACK p_cback);
uint8_t HCILP_Disable(tHCISU_CBACK p_cback);
uint8_t HCILP_WakeupBTDevice(uint8_t param);
void HCILP_IsTxDoneCplted(uint8_t done);
void HCILP_AllowBTDeviceSleep();
void HCILP_AppSleeping();
void HCILP_WakeupHost();
uint8_t HCILP_IsEnabled();
uint8_t HCILP_IsSleepState();
// Completion of Sleep Mode (protocol task).
void hcilp_vs_cback(tBTM_VSC_CMPL* p);
// Expiry of the idle timer (quick timer type 74, transport task).
void hcilp_do_allow_dev_sleep();

// True while sleep mode is off and no switch of it is under way: an
// allow-sleep request could change nothing then (read from any task).
bool hcilp_sleep_off();

// Inspection for tests: the sleep state and the idle time in ticks.
uint8_t hcilp_sleep_state();
uint32_t hcilp_idle_ticks();
