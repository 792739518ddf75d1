// Device-management call-outs: the least answers until the adaptation's own
// are here. No OOB data is known and the peer's OOB request is refused at
// once, so that no pairing waits.
#include "adaptation/bta_co/bta_dm_co_tbl.h"

#include <cstring>

#include "profiles/dm/bta_dm_co.h"

namespace {

void bta_dm_co_io_req(const BD_ADDR, uint8_t*, uint8_t* p_oob_data, uint8_t*, BOOLEAN) { *p_oob_data = 0; }
void bta_dm_co_io_rsp(const BD_ADDR, uint8_t, uint8_t, uint8_t) {}
void bta_dm_co_loc_oob(BOOLEAN, const BT_OCTET16, const BT_OCTET16) {}
void bta_dm_co_rmt_oob(const BD_ADDR bd_addr) {
  BT_OCTET16 zero{};
  bta_dm_ci_rmt_oob(FALSE, bd_addr, zero, zero);
}
void bta_dm_co_lk_upgrade(const BD_ADDR, BOOLEAN*) {}
void bta_dm_co_amp_state_changed(uint8_t, const BD_ADDR, uint8_t) {}
BOOLEAN bta_dm_co_get_compress_memory(uint8_t, uint8_t**, uint32_t*) { return FALSE; }

}  // namespace

const tBTA_DM_CO_IF bta_dm_co_funcs = {
    bta_dm_co_io_req,  bta_dm_co_io_rsp,           bta_dm_co_loc_oob,           bta_dm_co_rmt_oob,
    bta_dm_co_lk_upgrade, bta_dm_co_amp_state_changed, bta_dm_co_get_compress_memory,
};
