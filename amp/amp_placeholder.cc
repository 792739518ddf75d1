#include "amp/amp_placeholder.h"

void amp_init() {}
void amp_manager_timeout(tGKI_TIMER_LIST_ENTRY*) {}
uint8_t HCISU_AmpInit() { return 0; }
void HCISU_AmpShutdown(uint8_t) {}
void AMP_ChangeConnCriteria(const BD_ADDR, const tSDP_UUID*, tAMP_CONN_CRITERIA) {}
void AMP_SetAsThreshold(uint32_t, uint32_t) {}
