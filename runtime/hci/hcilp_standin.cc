// Stand-in for the controller sleep mode until its own file lands (that file
// replaces this one): sleep mode stays off, writes need no wake-up.
#include "runtime/hci/hcilp.h"

void HCILP_Init(uint8_t /*port*/) {}
uint8_t HCILP_Enable(const uint8_t* /*p_params*/, tHCISU_CBACK /*p_cback*/) { return 0; }
uint8_t HCILP_Disable(tHCISU_CBACK /*p_cback*/) { return 0; }
uint8_t HCILP_WakeupBTDevice(uint8_t /*param*/) { return 1; }
void HCILP_IsTxDoneCplted(uint8_t /*done*/) {}
void HCILP_AllowBTDeviceSleep() {}
void HCILP_AppSleeping() {}
void HCILP_WakeupHost() {}
uint8_t HCILP_IsEnabled() { return 0; }
uint8_t HCILP_IsSleepState() { return 0; }
