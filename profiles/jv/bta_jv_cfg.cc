// The generic socket API's configuration: the discovery database and the
// raw-data buffer the SDP client fills with each record's attribute list.
#include <cstddef>

#include "profiles/jv/bta_jv_int.h"

namespace {
constexpr uint16_t BTA_JV_SDP_RAW_DATA_SIZE = 1800;
constexpr uint16_t BTA_JV_SDP_DB_SIZE = 4500;

uint8_t bta_jv_sdp_raw_data[BTA_JV_SDP_RAW_DATA_SIZE];
// Aligned for the database header and the nodes SDP lays out in it.
alignas(alignof(std::max_align_t)) uint8_t bta_jv_sdp_db_data[BTA_JV_SDP_DB_SIZE];

const tBTA_JV_CFG bta_jv_cfg = {
    BTA_JV_SDP_RAW_DATA_SIZE,
    BTA_JV_SDP_DB_SIZE,
    bta_jv_sdp_raw_data,
    reinterpret_cast<tSDP_DISCOVERY_DB*>(bta_jv_sdp_db_data),
};
}  // namespace

const tBTA_JV_CFG* p_bta_jv_cfg = &bta_jv_cfg;
