#include "bnep/bnep_placeholder.h"

void BNEP_Init() {}
void bnep_process_timeout(tGKI_TIMER_LIST_ENTRY*) {}
