// The GOEP helpers.
#include "obex/goep_api.h"

#include <cstring>

#include "devmgr/btm_api.h"
#include "obex/obx_int.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"

namespace {

// Each constant packs layer, origin and type for LogMsg. The level check in GOEP_TRACE uses the
// separate first argument, so the two must name the same kind.
constexpr tBT_TRACE_TYPE kGoepApi = bt_trace_type(TRACE_LAYER_GOEP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kGoepEvt = bt_trace_type(TRACE_LAYER_GOEP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kGoepDbg = bt_trace_type(TRACE_LAYER_GOEP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kGoepWarn = bt_trace_type(TRACE_LAYER_GOEP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
// A line is logged only when the level is strictly above kind. The arguments are not evaluated
// otherwise, so they must have no side effects.
#define GOEP_TRACE(kind, type, ...)                                                          \
  do {                                                                                       \
    if (goep_trace_level.load(std::memory_order_relaxed) > (kind)) LogMsg(type, __VA_ARGS__); \
  } while (0)

// RFCOMM's fixed L2CAP PSM. All RFCOMM services share it, so GOEP_SetSecurityLevel passes the
// channel number as well to tell them apart.
constexpr uint16_t kPsmRfcomm = 3;

// The rest of a record common to both transports; a step that fails deletes the
// record and clears the handle, so that no stale handle is left.
tGOEP_STATUS finish_record(const char* p_service_name, uint32_t* p_sdp_handle, uint8_t num_uuids,
                           const uint16_t* p_uuid_list, uint16_t profile_uuid, uint16_t version,
                           const tSDP_PROTOCOL_ELEM* p_proto, uint16_t num_proto, uint16_t psm) {
  const uint32_t h = *p_sdp_handle;
  // From here on the first failure skips the remaining steps and falls through to the deletion
  // below.
  bool ok = SDP_AddServiceClassIdList(h, num_uuids, p_uuid_list) && SDP_AddProtocolList(h, num_proto, p_proto);
  // A name or profile descriptor asked for and not stored is a broken record too.
  if (ok && p_service_name != nullptr && p_service_name[0] != 0) {
    // The stored length counts the terminating zero: the name "FTP" is stored as 4 bytes.
    ok = SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE,
                          static_cast<uint32_t>(std::strlen(p_service_name) + 1),
                          reinterpret_cast<const uint8_t*>(p_service_name));
  }
  // Version 0 means that no profile descriptor is wanted; profile_uuid is then ignored.
  if (ok && version != 0) ok = SDP_AddProfileDescriptorList(h, profile_uuid, version);
  // GOEP_Register passes 0 here, so an RFCOMM record gets no PSM attribute.
  if (ok && psm != 0) {
    // SDP integers are big-endian: PSM 0x1005 becomes the bytes 0x10, 0x05.
    const uint8_t v[2] = {static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm)};
    ok = SDP_AddAttribute(h, 0x0200, UINT_DESC_TYPE, 2, v);
  }
  if (ok) {
    // Membership in the public browse group lets peers find the record by browsing, not only by
    // searching for its UUID.
    const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
    ok = SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  }
  if (!ok) {
    SDP_DeleteRecord(h);
    *p_sdp_handle = 0;
    GOEP_TRACE(TRACE_TYPE_DEBUG, kGoepDbg, "GOEP_Register status: %d", GOEP_ERROR);
    return GOEP_ERROR;
  }
  GOEP_TRACE(TRACE_TYPE_EVENT, kGoepEvt, "GOEP:  Register with SDP returns handle 0x%08x", h);
  return GOEP_SUCCESS;
}

// T must start with a BT_HDR named hdr. The length covers what follows that header, padding
// included. The buffer belongs to the protocol task after the send, so the caller must not touch
// it again.
template <typename T>
void post(T* p_msg, uint16_t event) {
  p_msg->hdr.event = event;
  p_msg->hdr.len = static_cast<uint16_t>(sizeof(T) - sizeof(BT_HDR));
  p_msg->hdr.offset = 0;
  p_msg->hdr.layer_specific = 0;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// Zeroing keeps old pool contents out of padding and unset fields. With no buffer the result is
// null, and the reply functions below then post nothing.
template <typename T>
T* take() {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p != nullptr) std::memset(p, 0, sizeof(T));
  return p;
}

}  // namespace

// Level 2 lets only kinds numbered below 2 through the strict comparison in GOEP_TRACE.
void GOEP_Init() { goep_trace_level.store(2, std::memory_order_relaxed); }

// Builds the record of a service reached over RFCOMM: L2CAP, then RFCOMM with its channel, then
// OBEX. On success the caller owns the handle; if the record cannot be created or completed, the
// handle is 0.
tGOEP_STATUS GOEP_Register(const char* p_service_name, uint32_t* p_sdp_handle, uint8_t scn, uint8_t num_uuids,
                           const uint16_t* p_uuid_list, uint16_t profile_uuid, uint16_t version) {
  // Checked before anything is created, so a rejected call leaves the caller's handle as it was.
  if (p_sdp_handle == nullptr || scn == 0) return GOEP_INVALID_PARAM;
  *p_sdp_handle = SDP_CreateRecord();
  GOEP_TRACE(TRACE_TYPE_API, kGoepApi, "GOEP:  Register with SDP:  scn %d, record:0x%08x", scn, *p_sdp_handle);
  if (*p_sdp_handle == 0) return GOEP_RESOURCES;
  // Zeroed entries leave num_params at 0, which is what the L2CAP and OBEX layers need here.
  tSDP_PROTOCOL_ELEM proto[3] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  proto[2].protocol_uuid = OBX_UUID_OBEX;
  return finish_record(p_service_name, p_sdp_handle, num_uuids, p_uuid_list, profile_uuid, version, proto, 3, 0);
}

// The counterpart for OBEX directly over L2CAP: there is no RFCOMM layer, and finish_record stores
// the PSM as an attribute of its own.
tGOEP_STATUS GOEP_Register2(const char* p_service_name, uint32_t* p_sdp_handle, uint16_t psm, uint8_t num_uuids,
                            const uint16_t* p_uuid_list, uint16_t profile_uuid, uint16_t version) {
  // A valid PSM has an odd low byte and an even high byte. 0x1005 masks to 0x0001 and passes;
  // 0x1004 gives 0 and 0x0103 gives 0x0101, so both fail. PSM 0 fails too.
  if (p_sdp_handle == nullptr || (psm & 0x0101) != 0x0001) return GOEP_INVALID_PARAM;
  *p_sdp_handle = SDP_CreateRecord();
  GOEP_TRACE(TRACE_TYPE_API, kGoepApi, "GOEP:  Register with SDP(2):  psm 0x%x, record:0x%08x", psm, *p_sdp_handle);
  if (*p_sdp_handle == 0) return GOEP_RESOURCES;
  tSDP_PROTOCOL_ELEM proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = OBX_UUID_OBEX;
  return finish_record(p_service_name, p_sdp_handle, num_uuids, p_uuid_list, profile_uuid, version, proto, 2, psm);
}

// Adds a further RFCOMM protocol stack to an existing record. Unlike the register functions, it
// does not delete the record on failure, so the caller still has to deal with the handle.
tGOEP_STATUS GOEP_AddProtoLists(uint32_t sdp_handle, uint8_t scn) {
  if (sdp_handle == 0 || scn == 0) return GOEP_INVALID_PARAM;
  tSDP_PROTO_LIST_ELEM list = {};
  list.num_elems = 3;
  list.list_elem[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  list.list_elem[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  list.list_elem[1].num_params = 1;
  list.list_elem[1].params[0] = scn;
  list.list_elem[2].protocol_uuid = OBX_UUID_OBEX;
  const tGOEP_STATUS st = SDP_AddAdditionProtoLists(sdp_handle, 1, &list) ? GOEP_SUCCESS : GOEP_ERROR;
  GOEP_TRACE(TRACE_TYPE_DEBUG, kGoepDbg, "GOEP_AddProtoLists status: %s", GOEP_ErrorName(st));
  return st;
}

BOOLEAN GOEP_SetSecurityLevel(BOOLEAN is_originator, const char* p_service_name, uint8_t service_id,
                              uint16_t sec_level, uint8_t scn) {
  // The name is cut to what the device manager's field holds.
  char name[GOEP_MAX_SEC_NAME + 1] = {};
  // strncpy writes no terminator when the name has 21 characters or more; the extra zeroed byte
  // supplies it. A null name is passed on as an empty string.
  if (p_service_name != nullptr) std::strncpy(name, p_service_name, GOEP_MAX_SEC_NAME);
  GOEP_TRACE(TRACE_TYPE_EVENT, kGoepEvt, "GOEP:  Set Security Mode;  name '%s'; service %d; level 0x%02x;  scn %d",
             name, service_id, sec_level, scn);
  if (BTM_SetSecurityLevel(is_originator, name, service_id, sec_level, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, scn)) {
    return TRUE;
  }
  GOEP_TRACE(TRACE_TYPE_WARNING, kGoepWarn, "GOEP:  Security Registration failed for %s", name);
  return FALSE;
}

// Ownership passes to the protocol task. Unlike post, this fills in no header field, so event,
// length and offset must already be set.
void GOEP_SendMsg(void* p_msg) {
  if (p_msg != nullptr) GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// Takes the pointer's address so that it can be cleared, which makes a second call harmless. Other
// copies of the pointer are not cleared.
void GOEP_FreeBuf(void** p_buf) {
  if (p_buf == nullptr || *p_buf == nullptr) return;
  GKI_freebuf(*p_buf);
  *p_buf = nullptr;
}

// Returns string literals, which must not be freed and stay valid after the call.
const char* GOEP_ErrorName(tGOEP_STATUS status) {
  switch (status) {
    case GOEP_SUCCESS:
      return "GOEP_SUCCESS (0x00)";
    case GOEP_ERROR:
      return "GOEP_ERROR (0x01)";
    case GOEP_RESOURCES:
      return "GOEP_RESOURCES (0x02)";
    case GOEP_INVALID_PARAM:
      return "GOEP_INVALID_PARAM (0x03)";
    // The status type is a plain byte, so values above 3 can arrive.
    default:
      return "UNKNOWN GOEP ERROR";
  }
}

// Like the other replies below, it passes status and event through unchecked and reports nothing
// to the caller if no buffer is available.
void GOEP_OpenRsp(uint32_t fd, uint16_t status, uint32_t file_size, uint16_t event) {
  if (auto* p = take<tGOEP_OPEN_RSP>()) {
    p->fd = fd;
    p->status = status;
    p->file_size = file_size;
    post(p, event);
  }
}

// Carries only the count, not the data read; being 16 bits wide, it can report at most 65535
// bytes.
void GOEP_ReadRsp(uint32_t fd, uint16_t status, uint16_t bytes_read, uint16_t event) {
  if (auto* p = take<tGOEP_READ_RSP>()) {
    p->fd = fd;
    p->status = status;
    p->bytes_read = bytes_read;
    post(p, event);
  }
}

void GOEP_WriteRsp(uint32_t fd, uint16_t status, uint16_t event) {
  if (auto* p = take<tGOEP_WRITE_RSP>()) {
    p->fd = fd;
    p->status = status;
    post(p, event);
  }
}

// Has no fd field, so the receiver cannot match the reply to a file by descriptor.
void GOEP_DirentryRsp(uint16_t status, uint16_t event) {
  if (auto* p = take<tGOEP_DIRENTRY_RSP>()) {
    p->status = status;
    post(p, event);
  }
}
