// The SDP layer's interface: the local service database, the client's
// discovery and its lookups, and Device ID records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/sdp_types.h"
#include "sdp/sdp_trace.h"

// Data-element types.
enum : uint8_t {
  // An element's header byte carries this type in its upper five bits, which is why
  // find_uuid_in_seq takes it out with a shift by 3: 0x19 >> 3 is 3, a UUID. The values are part
  // of the wire format and must not be renumbered.
  NULL_DESC_TYPE = 0,
  UINT_DESC_TYPE = 1,
  TWO_COMP_INT_DESC_TYPE = 2,
  UUID_DESC_TYPE = 3,
  TEXT_STR_DESC_TYPE = 4,
  BOOLEAN_DESC_TYPE = 5,
  DATA_ELE_SEQ_DESC_TYPE = 6,
  DATA_ELE_ALT_DESC_TYPE = 7,
  URL_DESC_TYPE = 8,
};

// Attribute ids and UUIDs used here.
enum : uint16_t {
  // Records keep their attributes in ascending id order, so the handle, with id 0, stays at the
  // front of each record that has one.
  ATTR_ID_SERVICE_RECORD_HDL = 0x0000,
  ATTR_ID_SERVICE_CLASS_ID_LIST = 0x0001,
  ATTR_ID_SERVICE_ID = 0x0003,
  ATTR_ID_PROTOCOL_DESC_LIST = 0x0004,
  ATTR_ID_BROWSE_GROUP_LIST = 0x0005,
  ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST = 0x0006,
  ATTR_ID_BT_PROFILE_DESC_LIST = 0x0009,
  ATTR_ID_DOCUMENTATION_URL = 0x000A,
  ATTR_ID_CLIENT_EXE_URL = 0x000B,
  ATTR_ID_ADDITION_PROTO_DESC_LISTS = 0x000D,
  ATTR_ID_SERVICE_NAME = 0x0100,
  ATTR_ID_SERVICE_DESCRIPTION = 0x0101,
  ATTR_ID_SPECIFICATION_ID = 0x0200,
  ATTR_ID_VENDOR_ID = 0x0201,
  ATTR_ID_PRODUCT_ID = 0x0202,
  ATTR_ID_PRODUCT_VERSION = 0x0203,
  ATTR_ID_PRIMARY_RECORD = 0x0204,
  ATTR_ID_VENDOR_ID_SOURCE = 0x0205,
};
enum : uint16_t {
  UUID_PROTOCOL_RFCOMM = 0x0003,
  UUID_PROTOCOL_L2CAP = 0x0100,
  UUID_SERVCLASS_PUBLIC_BROWSE_GROUP = 0x1002,
  UUID_SERVCLASS_PNP_INFORMATION = 0x1200,
};

// SDP_AddAdditionProtoLists cuts a larger num_elems down to this bound, which is also the size of
// list_elem.
constexpr uint16_t SDP_MAX_LIST_ELEMS = 3;
constexpr uint16_t SDP_MAX_ATTR_LEN = 350;  // value pad of a local record
constexpr uint16_t SDP_MAX_DI_TEXT = 100;   // Device ID texts, terminator included

// One inner list of the additional protocol lists; only the first num_elems entries are read.
struct tSDP_PROTO_LIST_ELEM {
  uint16_t num_elems;
  tSDP_PROTOCOL_ELEM list_elem[SDP_MAX_LIST_ELEMS];
};

// Plain values for both directions: SDP_SetLocalDiRecord reads them, the two getters fill them.
// Each text needs its terminator within the array, so 99 characters is the longest that can be
// set.
struct tSDP_DI_RECORD {
  uint16_t vendor;
  uint16_t vendor_id_source;
  uint16_t product;
  uint16_t version;
  BOOLEAN primary_record;
  char client_executable_url[SDP_MAX_DI_TEXT];
  char service_description[SDP_MAX_DI_TEXT];
  char documentation_url[SDP_MAX_DI_TEXT];
};

// The specification id stands apart from the record because it can only be read:
// SDP_SetLocalDiRecord writes a fixed one.
struct tSDP_DI_GET_RECORD {
  uint16_t spec_id;
  tSDP_DI_RECORD rec;
};

// ---- Server database ----
uint32_t SDP_CreateRecord();
// Handle 0 empties the whole database, so a failed SDP_CreateRecord, which returns 0, must not be
// passed on here.
BOOLEAN SDP_DeleteRecord(uint32_t handle);
// Adding an id that the record already has replaces its value. The value is copied, so p_val may
// be released afterwards.
BOOLEAN SDP_AddAttribute(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len,
                         const uint8_t* p_val);
BOOLEAN SDP_DeleteAttribute(uint32_t handle, uint16_t attr_id);
// On entry *p_data_len is the room in p_data, on success the length of the record's sequence. The
// result is the offset at which that sequence starts, 0 or 1, and -1 on failure; callers must add
// it to p_data.
int32_t SDP_ReadRecord(uint32_t handle, uint8_t* p_data, int32_t* p_data_len);
BOOLEAN SDP_AddServiceClassIdList(uint32_t handle, uint16_t num_services, const uint16_t* p_service_uuids);
BOOLEAN SDP_AddLanguageBaseAttrIDList(uint32_t handle, uint16_t lang, uint16_t char_enc, uint16_t base_id);
BOOLEAN SDP_AddProfileDescriptorList(uint32_t handle, uint16_t profile_uuid, uint16_t version);
BOOLEAN SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const tSDP_PROTOCOL_ELEM* p_elem_list);
BOOLEAN SDP_AddAdditionProtoLists(uint32_t handle, uint16_t num_elem, const tSDP_PROTO_LIST_ELEM* p_proto_list);
BOOLEAN SDP_AddUuidSequence(uint32_t handle, uint16_t attr_id, uint16_t num_uuids, const uint16_t* p_uuids);
// The three arrays run in parallel, with num_elem entries each. Elements that no longer fit are
// dropped from the end, and the call fails only if the first one does not fit.
BOOLEAN SDP_AddSequence(uint32_t handle, uint16_t attr_id, uint16_t num_elem, const uint8_t type[],
                        const uint8_t len[], const uint8_t* const p_val[]);

// ---- Client ----
BOOLEAN SDP_InitDiscoveryDb(tSDP_DISCOVERY_DB* p_db, uint32_t len, uint16_t num_uuid, const tSDP_UUID* p_uuid_list,
                            uint16_t num_attr, const uint16_t* p_attr_list);
BOOLEAN SDP_ServiceSearchRequest(const BD_ADDR p_bd_addr, tSDP_DISCOVERY_DB* p_db, tSDP_DISC_CMPL_CBACK* p_cb);
BOOLEAN SDP_ServiceSearchAttributeRequest(const BD_ADDR p_bd_addr, tSDP_DISCOVERY_DB* p_db,
                                          tSDP_DISC_CMPL_CBACK* p_cb);
BOOLEAN SDP_CancelServiceSearch(tSDP_DISCOVERY_DB* p_db);
// For this and the two service lookups, a null p_start_rec begins at the first record; otherwise
// the search continues behind the given one.
tSDP_DISC_REC* SDP_FindAttributeInDb(tSDP_DISCOVERY_DB* p_db, uint16_t attr_id, tSDP_DISC_REC* p_start_rec);
tSDP_DISC_ATTR* SDP_FindAttributeInRec(tSDP_DISC_REC* p_rec, uint16_t attr_id);
tSDP_DISC_REC* SDP_FindServiceInDb(tSDP_DISCOVERY_DB* p_db, uint16_t service_uuid, tSDP_DISC_REC* p_start_rec);
tSDP_DISC_REC* SDP_FindServiceUUIDInDb(tSDP_DISCOVERY_DB* p_db, const tSDP_UUID* p_uuid, tSDP_DISC_REC* p_start_rec);
BOOLEAN SDP_FindProtocolListElemInRec(tSDP_DISC_REC* p_rec, uint16_t layer_uuid, tSDP_PROTOCOL_ELEM* p_elem);
BOOLEAN SDP_FindAddProtoListsElemInRec(tSDP_DISC_REC* p_rec, uint16_t layer_uuid, tSDP_PROTOCOL_ELEM* p_elem);
BOOLEAN SDP_FindProfileVersionInRec(tSDP_DISC_REC* p_rec, uint16_t profile_uuid, uint16_t* p_version);

// ---- Connections ----
void sdp_init();
// The trace gates every SDP PDU (0 sent, 1 received; continued: a response
// that carries a later part of a list) and every attribute list reassembled
// from several responses pass; they only read. Null: none. Survive sdp_init.
using tSDP_TRACE_GATE = void (*)(BT_HDR* p_buf, uint8_t is_recv, uint8_t is_continued);
using tSDP_LIST_TRACE_GATE = void (*)(const uint8_t* p_data, uint16_t len, uint8_t flag);
void SDP_SetTraceGate(tSDP_TRACE_GATE p_gate, tSDP_LIST_TRACE_GATE p_list_gate);
void sdp_set_max_attr_list_size(uint16_t max_size);
void SDP_SetIdleTimeout(const BD_ADDR addr, uint16_t timeout);
struct tCONN_CB;
// Timer type 5; the entry's param is the connection.
void sdp_conn_timeout(tCONN_CB* p_ccb);

// ---- Device ID ----
uint16_t SDP_SetLocalDiRecord(const tSDP_DI_RECORD* p_device_info, uint32_t* p_handle);
// *p_handle is read as well as written: 0 asks for the primary record, whose handle is then stored
// there. It becomes 0 when no record is found.
uint16_t SDP_GetLocalDiRecord(tSDP_DI_GET_RECORD* p_device_info, uint32_t* p_handle);
uint16_t SDP_DiDiscover(const BD_ADDR remote_device, tSDP_DISCOVERY_DB* p_db, uint32_t len,
                        tSDP_DISC_CMPL_CBACK* p_cb);
uint8_t SDP_GetNumDiRecords(tSDP_DISCOVERY_DB* p_db);
// The index counts from 1 up to the result of SDP_GetNumDiRecords; index 0 finds nothing.
uint16_t SDP_GetDiRecord(uint8_t get_record_index, tSDP_DI_GET_RECORD* p_device_info, tSDP_DISCOVERY_DB* p_db);
BOOLEAN TNB_ExtCreateRecord();
// Needs a primary Device ID record, such as the one TNB_ExtCreateRecord provides, and returns
// FALSE without one.
BOOLEAN TNB_ExtAddPinCode();
uint32_t tnb_sdp_show_ext(uint32_t ignored, const char* p_service_description);
