// The A2DP service record and service search.
#include "profiles/av/a2d_sdp.h"

#include <cstring>

#include "avdtp/avdt_api.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

// The level is tested before LogMsg is reached, so the arguments are not evaluated while API
// tracing is off. The do-while makes the macro one statement, usable as an unbraced if body.
#define A2D_TRACE_API(...)                                                                    \
  do {                                                                                        \
    if (a2d_trace_level() >= BT_TRACE_LEVEL_API)                                              \
      LogMsg(bt_trace_type(TRACE_LAYER_A2D, TRACE_ORG_STACK, TRACE_TYPE_API), __VA_ARGS__);   \
  } while (0)

namespace {

// State of the one search that can run at a time. service_uuid doubles as the busy mark:
// A2D_FindService sets it, and a2d_sdp_cback or a failed request puts it back to 0.
struct tA2D_SDP_CB {
  tA2D_FIND_CBACK* p_cback;
  tSDP_DISCOVERY_DB* p_db;
  uint16_t service_uuid;
} a2d_sdp_cb;

// The fallback list covers what a2d_sdp_cback reads: both names, the features and the protocol
// list. A caller's own list that leaves one out gets null or 0 in that field.
constexpr uint16_t a2d_def_attrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_BT_PROFILE_DESC_LIST, 0x0311,
                                      ATTR_ID_SERVICE_NAME,          ATTR_ID_PROTOCOL_DESC_LIST,   0x0102};

// A text attribute's value and its length, which is the length field alone.
void a2d_text(tSDP_DISC_REC* p_rec, uint16_t id, const char** pp, uint16_t* p_len) {
  tSDP_DISC_ATTR* p_attr = SDP_FindAttributeInRec(p_rec, id);
  // A missing attribute leaves the caller's zeroed pointer and length as they are. For one that is
  // present, a length word of 0x1005 gives 5.
  if (p_attr == nullptr) return;
  *pp = reinterpret_cast<const char*>(sdp_attr_bytes(p_attr));
  *p_len = static_cast<uint16_t>(p_attr->attr_len_type & 0x0FFF);
}

// Failure reaches the caller too: found stays FALSE and svc stays zeroed unless the search
// succeeded and the database holds a record for the requested UUID.
void a2d_sdp_cback(tSDP_STATUS status) {
  A2D_TRACE_API("a2d_sdp_cback status: %d", status);
  tA2D_SERVICE svc{};
  BOOLEAN found = FALSE;
  tSDP_DISC_REC* p_rec = nullptr;
  if (status == SDP_SUCCESS && a2d_sdp_cb.p_db != nullptr)
    p_rec = SDP_FindServiceInDb(a2d_sdp_cb.p_db, a2d_sdp_cb.service_uuid, nullptr);
  if (p_rec != nullptr) {
    found = TRUE;
    a2d_text(p_rec, ATTR_ID_SERVICE_NAME, &svc.p_service_name, &svc.service_len);
    a2d_text(p_rec, 0x0102, &svc.p_provider_name, &svc.provider_len);
    tSDP_DISC_ATTR* p_attr = SDP_FindAttributeInRec(p_rec, 0x0311);
    if (p_attr != nullptr) svc.features = p_attr->attr_value.v.u16;
    tSDP_PROTOCOL_ELEM elem{};
    // The AVDTP version is the first parameter of the AVDTP protocol element. Without it
    // avdt_version stays 0, which bta_av_next_getcap treats as older than 1.3.
    if (SDP_FindProtocolListElemInRec(p_rec, AVDT_PSM, &elem) && elem.num_params > 0) {
      svc.avdt_version = elem.params[0];
      A2D_TRACE_API("avdt_version: 0x%x", svc.avdt_version);
    }
  }
  // Cleared first: the callback may start the next search.
  a2d_sdp_cb.service_uuid = 0;
  tA2D_FIND_CBACK* p_cback = a2d_sdp_cb.p_cback;
  if (p_cback != nullptr) p_cback(found, &svc);
}

}  // namespace

void a2d_sdp_init() { a2d_sdp_cb = {}; }

tA2D_STATUS A2D_AddRecord(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                          uint16_t features, uint32_t sdp_handle) {
  A2D_TRACE_API("A2D_AddRecord uuid: %x", service_uuid);
  if (sdp_handle == 0 || (service_uuid != UUID_SERVCLASS_AUDIO_SOURCE && service_uuid != UUID_SERVCLASS_AUDIO_SINK))
    return A2D_INVALID_PARAMS;
  // From here on each SDP call stands before "&& ok", so it runs even after an earlier one failed.
  // One failure makes the result A2D_FAIL, and what was already added stays in the record.
  bool ok = SDP_AddServiceClassIdList(sdp_handle, 1, &service_uuid) != FALSE;
  tSDP_PROTOCOL_ELEM proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 1;
  proto[0].params[0] = AVDT_PSM;
  proto[1].protocol_uuid = AVDT_PSM;  // AVDTP's protocol UUID is its PSM's number
  proto[1].num_params = 1;
  proto[1].params[0] = a2d_avdt_sdp_ver();
  ok = SDP_AddProtocolList(sdp_handle, 2, proto) != FALSE && ok;
  ok = SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_ADV_AUDIO_DISTRIBUTION, 0x0102) != FALSE && ok;
  if (features != 0) {
    // SDP integers are big-endian: features 0x0102 goes out as the bytes 01 02.
    const uint8_t v[2] = {static_cast<uint8_t>(features >> 8), static_cast<uint8_t>(features)};
    ok = SDP_AddAttribute(sdp_handle, 0x0311, UINT_DESC_TYPE, 2, v) != FALSE && ok;
  }
  // The length counts the closing zero, so "ABC" is stored as 4 bytes. A null or empty name adds
  // no attribute.
  if (p_provider_name != nullptr && p_provider_name[0] != '\0')
    ok = SDP_AddAttribute(sdp_handle, 0x0102, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(std::strlen(p_provider_name) + 1),
                          reinterpret_cast<const uint8_t*>(p_provider_name)) != FALSE && ok;
  if (p_service_name != nullptr && p_service_name[0] != '\0')
    ok = SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE,
                          static_cast<uint32_t>(std::strlen(p_service_name) + 1),
                          reinterpret_cast<const uint8_t*>(p_service_name)) != FALSE && ok;
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok = SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) != FALSE && ok;
  return ok ? A2D_SUCCESS : A2D_FAIL;
}

tA2D_STATUS A2D_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, tA2D_SDP_DB_PARAMS* p_db,
                            tA2D_FIND_CBACK* p_cback) {
  A2D_TRACE_API("A2D_FindService uuid: %x", service_uuid);
  if ((service_uuid != UUID_SERVCLASS_AUDIO_SOURCE && service_uuid != UUID_SERVCLASS_AUDIO_SINK) || p_db == nullptr ||
      p_db->p_db == nullptr || p_cback == nullptr || bd_addr == nullptr)
    return A2D_INVALID_PARAMS;
  // Tested before the database is initialised, so a refused call leaves the running search and its
  // callback untouched.
  if (a2d_sdp_cb.service_uuid == UUID_SERVCLASS_AUDIO_SOURCE || a2d_sdp_cb.service_uuid == UUID_SERVCLASS_AUDIO_SINK)
    return A2D_BUSY;
  const uint16_t* attrs = p_db->p_attrs;
  uint16_t num = p_db->num_attr;
  if (attrs == nullptr || num == 0) {
    attrs = a2d_def_attrs;
    num = sizeof a2d_def_attrs / sizeof a2d_def_attrs[0];
  }
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = service_uuid;
  if (!SDP_InitDiscoveryDb(p_db->p_db, p_db->db_len, 1, &uuid, num, attrs)) return A2D_FAIL;
  // Written after the last check that can fail without a request, and before the request itself,
  // so a2d_sdp_cback finds the state complete whenever it runs.
  a2d_sdp_cb.service_uuid = service_uuid;
  a2d_sdp_cb.p_cback = p_cback;
  a2d_sdp_cb.p_db = p_db->p_db;
  if (!SDP_ServiceSearchAttributeRequest(bd_addr, p_db->p_db, a2d_sdp_cback)) {
    // Without this reset each later search would get A2D_BUSY until a2d_sdp_init runs.
    a2d_sdp_cb.service_uuid = 0;
    return A2D_FAIL;
  }
  return A2D_SUCCESS;
}
