#include "profiles/sys/bta_sys_placeholder.h"

void bta_sys_init() {}
void bta_sys_event(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
void bta_sys_timer_update() {}
