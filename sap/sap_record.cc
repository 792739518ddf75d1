/*
 * Fills an SDP record that already exists under the given handle with what a client needs to find
 * and reach the SIM Access server over RFCOMM. A step that fails clears the result but does not
 * stop the later steps, so after a 3 the record may be partly filled.
 */
#include <cstring>

#include "sap/sap_util.h"
#include "sdp/sdp_api.h"

uint8_t SAP_AddRecord(const char* p_service_name, uint8_t scn, uint32_t sdp_handle) {
  bool ok = true;
  tSDP_PROTOCOL_ELEM pl[2] = {};
  pl[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  pl[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  pl[1].num_params = 1;
  pl[1].params[0] = scn;
  ok &= SDP_AddProtocolList(sdp_handle, 2, pl) != 0;
  static constexpr uint16_t kClasses[] = {0x112D, 0x1204};  // SIM Access, Generic Telephony
  ok &= SDP_AddServiceClassIdList(sdp_handle, 2, kClasses) != 0;
  ok &= SDP_AddProfileDescriptorList(sdp_handle, 0x112D, 0x0102) != 0;
  if (p_service_name != nullptr && p_service_name[0] != '\0') {
    // SDP text carries its own length, so a 30-character name goes out as its first 21 bytes.
    const size_t n = strnlen(p_service_name, 21);  // at most 21 bytes, no terminator
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(n),
                           reinterpret_cast<const uint8_t*>(p_service_name)) != 0;
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) != 0;
  return ok ? 0 : 3;
}
