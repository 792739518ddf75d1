/*
 * Both the start-up call and the timeout handler return without touching any state.
 */
#include "hid/hid_placeholder.h"

void HID_HostInit() {}
void hidh_proc_repage_timeout(tGKI_TIMER_LIST_ENTRY*) {}
