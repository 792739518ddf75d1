// The A2DP service record and the search for a peer's A2DP service. Apart
// from the codec helpers (codec/sbc) because it needs SDP, which the codec
// layer sits below.
#pragma once

#include <cstdint>

#include "codec/sbc/a2d_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/sdp_types.h"

constexpr uint16_t UUID_SERVCLASS_AUDIO_SOURCE = 0x110A;
constexpr uint16_t UUID_SERVCLASS_AUDIO_SINK = 0x110B;
constexpr uint16_t UUID_SERVCLASS_ADV_AUDIO_DISTRIBUTION = 0x110D;

struct tA2D_SDP_DB_PARAMS {
  uint32_t db_len;
  uint16_t num_attr;
  tSDP_DISCOVERY_DB* p_db;
  const uint16_t* p_attrs;
};

// Valid only during the find callback.
struct tA2D_SERVICE {
  uint16_t service_len;
  uint16_t provider_len;
  const char* p_service_name;
  const char* p_provider_name;
  uint16_t features;
  uint16_t avdt_version;
};
using tA2D_FIND_CBACK = void(BOOLEAN found, tA2D_SERVICE* p_service);

tA2D_STATUS A2D_AddRecord(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                          uint16_t features, uint32_t sdp_handle);
tA2D_STATUS A2D_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, tA2D_SDP_DB_PARAMS* p_db,
                            tA2D_FIND_CBACK* p_cback);
// Clears the search state (stack start).
void a2d_sdp_init();
