// PLACEHOLDER: see btm_placeholder.h.
#include "devmgr/btm_placeholder.h"

void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY*) {}

void btm_amp_init() {}
