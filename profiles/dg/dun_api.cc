/*
 * Publishes, finds and opens the serial-type services by turning each call into SDP, security and
 * RFCOMM requests. A search runs in two halves: DUN_FindService fills dun_cb and starts the SDP
 * query, and dun_sdp_cback later reads dun_cb and hands the result to the stored callback.
 * Connecting and listening keep no state here; they register security for the channel and then
 * create the RFCOMM port. Lower-layer results are reduced to DUN_SUCCESS or DUN_FAIL.
 */
#include "profiles/dg/dun_api.h"

#include <cstring>

#include "devmgr/btm_api.h"
#include "rfcomm/rfcdefs.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

// Holds a single search: starting another replaces the callback, UUID and database that
// dun_sdp_cback will read.
tDUN_CB dun_cb;

namespace {
constexpr tBT_TRACE_TYPE kDunApi = bt_trace_type(15, TRACE_ORG_STACK, TRACE_TYPE_API);
// The level is tested first, so the arguments are not evaluated while tracing is off. Relaxed
// order is enough because the level guards no other data.
#define DUN_TRACE_API(...)                                                                  \
  do {                                                                                      \
    if (dun_trace_level.load(std::memory_order_relaxed) > BT_TRACE_LEVEL_WARNING) LogMsg(kDunApi, __VA_ARGS__); \
  } while (0)

bool add_bool(uint32_t rec, uint16_t attr, bool on) {
  const uint8_t v = on ? 1 : 0;
  return SDP_AddAttribute(rec, attr, BOOLEAN_DESC_TYPE, 1, &v) != 0;
}

// Reports once per completion, found or not. A failed status or a null database skips the loop and
// ends as not found.
void dun_sdp_cback(tSDP_STATUS status) {
  DUN_TRACE_API("dun_sdp_cback status: %d", status);
  tDUN_FIND_CBACK* cb = dun_cb.p_cback;
  BOOLEAN found = FALSE;
  uint8_t scn = 0;
  const char* name = "";
  uint16_t name_len = 0;
  uint16_t features = 0;
  if (status == SDP_SUCCESS && dun_cb.p_db != nullptr) {
    for (tSDP_DISC_REC* rec = SDP_FindServiceInDb(dun_cb.p_db, dun_cb.find_service_uuid, nullptr); rec != nullptr;
         rec = SDP_FindServiceInDb(dun_cb.p_db, dun_cb.find_service_uuid, rec)) {
      tSDP_PROTOCOL_ELEM pe;
      // A record without an RFCOMM channel cannot be connected to, so the search moves on to the
      // next one.
      if (!SDP_FindProtocolListElemInRec(rec, UUID_PROTOCOL_RFCOMM, &pe) || pe.num_params == 0) continue;
      found = TRUE;
      scn = static_cast<uint8_t>(pe.params[0]);
      if (tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, ATTR_ID_SERVICE_NAME)) {
        // The name is not copied or terminated here, so its length has to travel with the pointer.
        name = reinterpret_cast<const char*>(sdp_attr_bytes(a));
        name_len = SDP_DISC_ATTR_LEN(a->attr_len_type);
      }
      struct Feat {
        uint16_t attr, bit;
      };
      static constexpr Feat kFeat[] = {{ATTR_ID_AUDIO_FEEDBACK_SUPPORT, DUN_FEATURE_AUDIO_FEEDBACK},
                                       {ATTR_ID_FAX_CLASS_1_SUPPORT, DUN_FEATURE_FAX_CLASS1},
                                       {ATTR_ID_FAX_CLASS_2_0_SUPPORT, DUN_FEATURE_FAX_CLASS20},
                                       {ATTR_ID_FAX_CLASS_2_SUPPORT, DUN_FEATURE_FAX_CLASS2}};
      for (const Feat& f : kFeat) {
        // The fax bits are read for a fax search alone, matching the attributes DUN_FindService
        // requests. For example, fax with audio feedback and class 2 set gives 0x0001 | 0x0008 =
        // 0x0009.
        if (f.bit != DUN_FEATURE_AUDIO_FEEDBACK && dun_cb.find_service_uuid != UUID_SERVCLASS_FAX) continue;
        tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, f.attr);
        if (a != nullptr && a->attr_value.v.u8 != 0) features |= f.bit;
      }
      // The first record with a channel wins; later ones are not looked at.
      break;
    }
  }
  if (cb == nullptr) return;
  if (found) {
    cb(TRUE, scn, name, name_len, features);
  } else {
    cb(FALSE, 0, "", 0, 0);
  }
}
}  // namespace

void DUN_Init() {
  // Drops any stored callback and database pointer, so a search must be started after this call.
  dun_cb = tDUN_CB{};
  DUN_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
}

uint8_t dun_sec_id(uint16_t service_uuid) {
  if (service_uuid == UUID_SERVCLASS_DIALUP_NETWORKING) return 3;
  if (service_uuid == UUID_SERVCLASS_FAX) return 11;
  return 1;
}

uint8_t DUN_AddRecord(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint16_t features,
                      uint32_t sdp_handle) {
  DUN_TRACE_API("DUN_AddRecord uuid: %x", service_uuid);
  // Failures accumulate through &=, which does not short-circuit: later attributes are still added
  // after one fails. On DUN_FAIL the record may therefore be partly filled, and it is not removed
  // here.
  bool ok = true;
  tSDP_PROTOCOL_ELEM pl[2] = {};
  pl[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  pl[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  pl[1].num_params = 1;
  // This is the value a searching peer's dun_sdp_cback reads back as params[0].
  pl[1].params[0] = scn;
  ok &= SDP_AddProtocolList(sdp_handle, 2, pl) != 0;
  ok &= SDP_AddServiceClassIdList(sdp_handle, 1, &service_uuid) != 0;
  if (p_service_name != nullptr && p_service_name[0] != '\0') {
    // The length sent counts the terminating zero, so "Fax" goes out as 4 bytes. Capping at one
    // less than the maximum leaves room for it.
    const size_t n = strnlen(p_service_name, SDP_MAX_ATTR_LEN - 1);
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(n + 1),
                           reinterpret_cast<const uint8_t*>(p_service_name)) != 0;
  }
  if (service_uuid == UUID_SERVCLASS_DIALUP_NETWORKING || service_uuid == UUID_SERVCLASS_FAX) {
    ok &= add_bool(sdp_handle, ATTR_ID_AUDIO_FEEDBACK_SUPPORT, (features & DUN_FEATURE_AUDIO_FEEDBACK) != 0);
  }
  // With features 0x0005, a fax record gets audio feedback and class 2.0 true, class 1 and class 2
  // false.
  if (service_uuid == UUID_SERVCLASS_FAX) {
    ok &= add_bool(sdp_handle, ATTR_ID_FAX_CLASS_1_SUPPORT, (features & DUN_FEATURE_FAX_CLASS1) != 0);
    ok &= add_bool(sdp_handle, ATTR_ID_FAX_CLASS_2_0_SUPPORT, (features & DUN_FEATURE_FAX_CLASS20) != 0);
    ok &= add_bool(sdp_handle, ATTR_ID_FAX_CLASS_2_SUPPORT, (features & DUN_FEATURE_FAX_CLASS2) != 0);
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) != 0;
  if (service_uuid != UUID_SERVCLASS_SERIAL_PORT) {
    ok &= SDP_AddProfileDescriptorList(sdp_handle, service_uuid, 0x0100) != 0;
  }
  return ok ? DUN_SUCCESS : DUN_FAIL;
}

// DUN_SUCCESS means the search was started; the outcome arrives through p_cback. The database must
// stay valid until then.
uint8_t DUN_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, tSDP_DISCOVERY_DB* p_db, uint32_t db_len,
                        tDUN_FIND_CBACK* p_cback) {
  DUN_TRACE_API("DUN_FindService uuid: %x", service_uuid);
  static constexpr uint16_t kAttrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST, ATTR_ID_SERVICE_NAME,
                                        ATTR_ID_AUDIO_FEEDBACK_SUPPORT, ATTR_ID_FAX_CLASS_1_SUPPORT,
                                        ATTR_ID_FAX_CLASS_2_0_SUPPORT, ATTR_ID_FAX_CLASS_2_SUPPORT};
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = service_uuid;
  // Takes a prefix of kAttrs, so the three fax attributes must stay last: 4 stops after audio
  // feedback.
  const uint16_t n_attr = service_uuid == UUID_SERVCLASS_FAX ? 7 : 4;
  if (p_db == nullptr || !SDP_InitDiscoveryDb(p_db, db_len, 1, &uuid, n_attr, kAttrs)) return DUN_FAIL;
  // Stored before the request, because dun_sdp_cback depends on these fields.
  dun_cb.p_cback = p_cback;
  dun_cb.find_service_uuid = service_uuid;
  dun_cb.p_db = p_db;
  return SDP_ServiceSearchAttributeRequest(bd_addr, p_db, dun_sdp_cback) ? DUN_SUCCESS : DUN_FAIL;
}

uint8_t DUN_Connect(uint16_t service_uuid, const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, uint8_t sec_mask,
                    uint16_t* p_handle, tPORT_MGMT_CBACK* p_mgmt_cback) {
  DUN_TRACE_API("DUN_Connect uuid: %x", service_uuid);
  // Security is registered before the port is created, and a refusal returns without opening
  // anything.
  if (!BTM_SetSecurityLevel(TRUE, "", dun_sec_id(service_uuid), sec_mask, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn))
    return DUN_FAIL;
  return RFCOMM_CreateConnection(service_uuid, scn, FALSE, mtu, bd_addr, p_handle, p_mgmt_cback) == PORT_SUCCESS
             ? DUN_SUCCESS
             : DUN_FAIL;
}

uint8_t DUN_Listen(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint16_t mtu, uint8_t sec_mask,
                   uint16_t* p_handle, tPORT_MGMT_CBACK* p_mgmt_cback) {
  DUN_TRACE_API("DUN_Listen uuid: %x", service_uuid);
  if (!BTM_SetSecurityLevel(FALSE, p_service_name != nullptr ? p_service_name : "", dun_sec_id(service_uuid),
                            sec_mask, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn))
    return DUN_FAIL;
  // A listener has no particular peer, so the all-ones address is passed in place of one.
  static constexpr BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return RFCOMM_CreateConnection(service_uuid, scn, TRUE, mtu, kAny, p_handle, p_mgmt_cback) == PORT_SUCCESS
             ? DUN_SUCCESS
             : DUN_FAIL;
}

uint8_t DUN_Close(uint16_t handle) {
  DUN_TRACE_API("DUN_close");
  return RFCOMM_RemoveConnection(handle) == PORT_SUCCESS ? DUN_SUCCESS : DUN_FAIL;
}

uint8_t DUN_Shutdown(uint16_t handle) {
  DUN_TRACE_API("DUN_Shutdown");
  return RFCOMM_RemoveServer(handle) == PORT_SUCCESS ? DUN_SUCCESS : DUN_FAIL;
}
