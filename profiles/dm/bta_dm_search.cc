// Search and discovery (module 2): the least the module needs to build and
// link until the search machine is here. Every request is dropped.
#include <cstring>

#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys.h"

tBTA_DM_SEARCH_CB bta_dm_search_cb;

BOOLEAN bta_dm_search_sm_execute(BT_HDR*) { return TRUE; }
const tBTA_SYS_REG bta_dm_search_reg = {bta_dm_search_sm_execute, nullptr};
void bta_dm_search_sm_disable() { bta_sys_deregister(BTA_ID_DM_SEARCH); }

void bta_dm_search_start(tBTA_DM_MSG*) {}
void bta_dm_search_cancel(tBTA_DM_MSG*) {}
void bta_dm_discover(tBTA_DM_MSG*) {}
void bta_dm_inq_cmpl(tBTA_DM_MSG*) {}
void bta_dm_rmt_name(tBTA_DM_MSG*) {}
void bta_dm_sdp_result(tBTA_DM_MSG*) {}
void bta_dm_search_cmpl(tBTA_DM_MSG*) {}
void bta_dm_free_sdp_db(tBTA_DM_MSG*) {}
void bta_dm_disc_result(tBTA_DM_MSG*) {}
void bta_dm_search_result(tBTA_DM_MSG*) {}
void bta_dm_queue_search(tBTA_DM_MSG*) {}
void bta_dm_queue_disc(tBTA_DM_MSG*) {}
void bta_dm_search_clear_queue(tBTA_DM_MSG*) {}
void bta_dm_search_cancel_cmpl(tBTA_DM_MSG*) {}
void bta_dm_search_cancel_notify(tBTA_DM_MSG*) {}
void bta_dm_search_cancel_transac_cmpl(tBTA_DM_MSG*) {}
void bta_dm_disc_rmt_name(tBTA_DM_MSG*) {}
void bta_dm_di_disc(tBTA_DM_MSG*) {}
void bta_dm_rs_cback(void*) {}
void bta_dm_search_link_down(const BD_ADDR) {}

void BTA_DmSearch(const tBTA_DM_INQ*, tBTA_SERVICE_MASK, tBTA_DM_SEARCH_CBACK*) {}
void BTA_DmSearchCancel() {}
void BTA_DmDiscover(const BD_ADDR, tBTA_SERVICE_MASK, tBTA_DM_SEARCH_CBACK*, BOOLEAN) {}
void BTA_DmDiscoverUUID(const BD_ADDR, const tSDP_UUID*, tBTA_DM_SEARCH_CBACK*, BOOLEAN) {}
void BTA_DmDiDiscover(const BD_ADDR, tSDP_DISCOVERY_DB*, uint32_t, tBTA_DM_SEARCH_CBACK*) {}
void BTA_GetEirService(const uint8_t*, tBTA_SERVICE_MASK*) {}
const uint8_t* BTA_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length) {
  return BTM_CheckEirData(p_eir, type, p_length);
}
