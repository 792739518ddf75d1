// Power policy: the least the module needs to build and link until the
// policy engine is here. Links are left in the mode they are in.
#include <cstring>

#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"

tBTA_DM_CONNECTED_SRVCS bta_dm_conn_srvcs;

void bta_dm_init_pm() { std::memset(&bta_dm_conn_srvcs, 0, sizeof(bta_dm_conn_srvcs)); }
void bta_dm_disable_pm() {}
void bta_dm_pm_active(const BD_ADDR) {}
void bta_dm_pm_btm_status(tBTA_DM_MSG*) {}
void bta_dm_pm_timer(tBTA_DM_MSG*) {}
void bta_dm_pm_cback(tBTA_SYS_CONN_STATUS, uint8_t, uint8_t, const uint8_t*) {}
void bta_dm_pm_btm_cback(const BD_ADDR, uint8_t, uint16_t, uint8_t) {}
void bta_dm_pm_stop_timer(const BD_ADDR) {}
