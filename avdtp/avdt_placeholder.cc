/*
 * Gives avdt_process_timeout an empty body, so its timers do nothing here.
 */
#include "avdtp/avdt_placeholder.h"

void avdt_process_timeout(tGKI_TIMER_LIST_ENTRY*) {}
