// Controller sleep mode, run in the HCI transport task.
#pragma once

#include <cstdint>

#include "runtime/hci/hcisu.h"

// Size of the sleep-mode parameter block.
constexpr uint16_t HCILP_PARAM_LEN = 14;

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
