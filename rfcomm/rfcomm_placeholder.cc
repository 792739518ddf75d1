/*
 * Both functions do nothing; an RFCOMM timer that expires simply lapses.
 */
#include "rfcomm/rfcomm_placeholder.h"

void RFCOMM_Init() {}
void rfcomm_process_timeout(tGKI_TIMER_LIST_ENTRY*) {}
