#include "devmgr/btm_placeholder.h"

void btm_init() {}
void btm_discovery_db_init() {}
void btm_dev_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void btm_discovery_timeout() {}
void btm_acl_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void btm_inq_rmt_name_failed() {}
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void btm_route_sco_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
uint16_t BTM_GetNumAclLinks() { return 0; }
