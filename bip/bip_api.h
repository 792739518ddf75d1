// The imaging layer as its users see it: handles, services, operations,
// the request and response records, start records, events and the API.
// The API only posts messages; the work runs in the protocol task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bip/bip_trace.h"
#include "bip/bip_xml.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

using tBIP_HANDLE = uint8_t;
// The order and the values matter to the code. Role is handle minus 4, bit 0 is set for the
// responding side (5 and 7), and bit 1 separates the first pair from the second. A change here
// breaks put_get, BIP_Close and BIP_Auth.
enum : tBIP_HANDLE { BIP_HANDLE_IP = 4, BIP_HANDLE_IS = 5, BIP_HANDLE_RS = 6, BIP_HANDLE_RP = 7 };
using tBIP_ROLE = uint8_t;
// Kept in the order of the handles, so that subtracting BIP_HANDLE_IP converts one into the other.
enum : tBIP_ROLE { BIP_ROLE_IP = 0, BIP_ROLE_IS = 1, BIP_ROLE_RS = 2, BIP_ROLE_RP = 3 };
constexpr int BIP_NUM_ROLES = 4;

using tBIP_SERVICE = uint8_t;
// Numbered from 1 without gaps, because the API uses service - 1 as a table index. A new service
// needs a new BIP_NUM_SERVICES and another entry in bip_ir_max_funcs.
enum : tBIP_SERVICE {
  BIP_SERVICE_NONE = 0,
  BIP_SERVICE_PUSH = 1,
  BIP_SERVICE_PULL = 2,
  BIP_SERVICE_PRINT = 3,
  BIP_SERVICE_ARCHIVE = 4,
  BIP_SERVICE_CAMERA = 5,
  BIP_SERVICE_DISPLAY = 6,
  BIP_SERVICE_REF_OBJ = 7,
  BIP_SERVICE_ARCH_OBJ = 8,
};
constexpr int BIP_NUM_SERVICES = 8;

// SupportedFunctions bits.
enum : uint32_t {
  // One bit per function, so a set is tested with a single AND. 0x8000 is left out and the last
  // bit is 0x10000, which does not fit 16 bits; masks must stay uint32_t all the way.
  BIP_FN_GET_CAPS = 0x1,
  BIP_FN_PUT_IMG = 0x2,
  BIP_FN_PUT_ATT = 0x4,
  BIP_FN_PUT_THM = 0x8,
  BIP_FN_REMOTE_DISP = 0x10,
  BIP_FN_GET_LIST = 0x20,
  BIP_FN_GET_PROPS = 0x40,
  BIP_FN_GET_IMG = 0x80,
  BIP_FN_GET_THM = 0x100,
  BIP_FN_GET_ATT = 0x200,
  BIP_FN_DELETE = 0x400,
  BIP_FN_START_PRINT = 0x800,
  BIP_FN_GET_PART = 0x1000,
  BIP_FN_START_ARCHIVE = 0x2000,
  BIP_FN_GET_MONITOR = 0x4000,
  BIP_FN_GET_STATUS = 0x10000,
};

using tBIP_OP = uint8_t;
// Two runs without gaps: gets from 1 to 9 and puts from 0x80 to 0x87. The API checks only the ends
// of a run and takes the offset as table row, so a new operation in a run needs its row in the
// same place. BIP_OP_ABORTING lies just past the puts, and the API refuses it.
enum : tBIP_OP {
  BIP_OP_NONE = 0,
  BIP_OP_GET_CAPS = 1,
  BIP_OP_GET_LIST = 2,
  BIP_OP_GET_PROPS = 3,
  BIP_OP_GET_IMG = 4,
  BIP_OP_GET_THM = 5,
  BIP_OP_GET_ATT = 6,
  BIP_OP_GET_PART = 7,
  BIP_OP_GET_MONITOR = 8,
  BIP_OP_GET_STATUS = 9,
  BIP_OP_PUT_IMG = 0x80,
  BIP_OP_PUT_THM = 0x81,
  BIP_OP_PUT_ATT = 0x82,
  BIP_OP_REMOTE_DISP = 0x83,
  BIP_OP_DELETE = 0x84,
  BIP_OP_START_PRINT = 0x85,
  BIP_OP_START_ARCHIVE = 0x86,
  BIP_OP_PUT_FILE = 0x87,
  BIP_OP_ABORTING = 0x88,
};

using tBIP_STATUS = uint8_t;
// From the API calls, BIP_SUCCESS says only that a message was posted. BIP_NO_RESOURCES can mean
// that no buffer was free, BIP_BAD_PARAM that the handle, operation or record was refused, and
// BIP_NOT_ALLOWED that an abort was asked of a handle that makes no requests.
enum : tBIP_STATUS {
  BIP_SUCCESS = 0,
  BIP_FAIL = 1,
  BIP_BUSY = 2,
  BIP_NO_RESOURCES = 3,
  BIP_BAD_PARAM = 4,
  BIP_RSP_ERROR = 5,
  BIP_NOT_ALLOWED = 6,
};

// Wherever a record holds a pointer to a handle, the API copies exactly this many bytes, even when
// the text is shorter.
constexpr int BIP_HANDLE_LEN = 8;  // 7 characters and the terminator
constexpr int BIP_NAME_LEN = 201;
constexpr int BIP_SERVICE_ID_LEN = 16;

// Client request records.
struct tBIP_GET_LIST_REQ {
  tBIP_IMG_HDL_DESC filter;
  uint16_t nb_returned;
  uint16_t start_offset;
  uint8_t latest;
};
// The descriptor behind p_desc is copied into the message together with the record, so the caller
// need not keep either after the call.
struct tBIP_GET_IMG_REQ {
  tBIP_IMG_DESC* p_desc;  // may be null
  char handle[BIP_HANDLE_LEN];
  char local[204];
};
struct tBIP_GET_THM_REQ {
  char handle[BIP_HANDLE_LEN];
  char local[BIP_NAME_LEN];
};
struct tBIP_GET_ATT_REQ {
  char handle[BIP_HANDLE_LEN];
  char att_name[BIP_NAME_LEN];
  char local[BIP_NAME_LEN];
};
struct tBIP_GET_PART_REQ {
  uint32_t length;
  uint32_t offset;
  char name[BIP_NAME_LEN];
  char local[203];
};
struct tBIP_GET_MONITOR_REQ {
  uint8_t store;
  char local[BIP_NAME_LEN];
};
struct tBIP_PUT_IMG_REQ {
  tBIP_IMG_DESC desc;
  char name[BIP_NAME_LEN];
  char local[203];
};
struct tBIP_PUT_THM_REQ {
  char local[BIP_NAME_LEN];
  char handle[BIP_HANDLE_LEN];
};
struct tBIP_PUT_ATT_REQ {
  char local[204];
  tBIP_ATT_DESC att;
  char handle[BIP_HANDLE_LEN];
};
// p_handle may be null. A tag outside 1 to 4 is refused with BIP_BAD_PARAM before anything is
// posted.
struct tBIP_REMOTE_DISP_REQ {
  char* p_handle;
  uint8_t tag;  // 1 next, 2 previous, 3 select, 4 current
};
struct tBIP_START_PRINT_REQ {
  uint8_t service_id[BIP_SERVICE_ID_LEN];
  char local[BIP_NAME_LEN];
};
struct tBIP_START_ARCHIVE_REQ {
  uint8_t service_id[BIP_SERVICE_ID_LEN];
};

// Server response records.
struct tBIP_GET_PROPS_RSP {
  tBIP_IMG_PROPS props;
  uint8_t rsp_code;
};
struct tBIP_FILE_RSP {  // GetImage, GetLinkedThumbnail, GetLinkedAttachment, GetPartialImage
  char local[BIP_NAME_LEN];
  uint8_t rsp_code;
};
// p_handle may be null; otherwise it must point to at least BIP_HANDLE_LEN readable bytes.
struct tBIP_GET_MONITOR_RSP {
  char* p_handle;
  char local[204];
};
struct tBIP_HDL_RSP {  // PutImage, RemoteDisplay
  char handle[BIP_HANDLE_LEN];
  uint8_t rsp_code;
};

// Client-role events.
enum : uint8_t {
  // Numbered separately from the server events below: 6 is the SDP result here but an abort there.
  // A call-back used for both sides cannot tell them apart by the event alone.
  BIP_IP_START_EVT = 0,
  BIP_IP_OPEN_EVT = 1,
  BIP_IP_AUTH_EVT = 2,
  BIP_IP_API_ERR_EVT = 3,
  BIP_IP_CLOSE_EVT = 4,
  BIP_IP_TIMEOUT_EVT = 5,
  BIP_IP_SDP_RESULT_EVT = 6,
  BIP_IP_ABORT_EVT = 7,
  BIP_IP_PUT_RSP_EVT = 8,
  BIP_IP_GET_DONE_EVT = 9,
  BIP_IP_CAPS_EVT = 10,
  BIP_IP_LIST_EVT = 11,
  BIP_IP_PROPS_EVT = 12,
  BIP_IP_IMG_EVT = 13,
  BIP_IP_THM_EVT = 14,
  BIP_IP_ATT_EVT = 15,
  BIP_IP_MONITOR_EVT = 16,
  BIP_IP_STATUS_EVT = 17,
};
// Server-role events.
enum : uint8_t {
  // BIP_SR_GET_PART_EVT and BIP_SR_PUT_DONE_EVT share the value 14, so one switch can have a case
  // for only one of the two names.
  BIP_SR_START_EVT = 0,
  BIP_SR_OPEN_EVT = 1,
  BIP_SR_AUTH_EVT = 2,
  BIP_SR_API_ERR_EVT = 3,
  BIP_SR_CLOSE_EVT = 4,
  BIP_SR_TIMEOUT_EVT = 5,
  BIP_SR_ABORT_EVT = 6,
  BIP_SR_GET_DONE_EVT = 7,
  BIP_SR_GET_CAPS_EVT = 8,
  BIP_SR_GET_LIST_EVT = 9,
  BIP_SR_GET_PROPS_EVT = 10,
  BIP_SR_GET_IMG_EVT = 11,
  BIP_SR_GET_THM_EVT = 12,
  BIP_SR_GET_ATT_EVT = 13,
  BIP_SR_GET_PART_EVT = 14,
  BIP_SR_PUT_DONE_EVT = 14,
  BIP_SR_DELETE_EVT = 15,
  BIP_SR_GET_MONITOR_EVT = 16,
  BIP_SR_GET_STATUS_EVT = 17,
  BIP_SR_PUT_IMG_EVT = 18,
  BIP_SR_PUT_THM_EVT = 19,
  BIP_SR_PUT_ATT_EVT = 20,
  BIP_SR_DISPLAY_EVT = 21,
  BIP_SR_PRINT_EVT = 22,
  BIP_SR_ARCHIVE_EVT = 23,
};

// Event data of the client roles.
struct tBIP_IP_AUTH_EVT {
  uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t realm_charset;
  uint8_t userid_required;
};
// p_handle points into the same record. After copying the structure to keep it, set the copy's
// pointer to its own handle array, as the original is gone once the call-back returns.
struct tBIP_IP_PUT_RSP {
  char* p_handle;  // the handle below, null when none came
  uint8_t rsp_code;
  char handle[BIP_HANDLE_LEN];
};
struct tBIP_SDP_RESULT {
  uint8_t unused[8];
  uint16_t uuid;
  uint32_t sup_fns;
  uint8_t scn;
  // The union carries no tag, and its members overlap, so a reader must know which one was filled
  // in before using it.
  union {
    struct {
      uint8_t caps;
      uint16_t features;
      uint8_t capacity[8];
      uint16_t version;
    } ip;
    uint8_t service_id[BIP_SERVICE_ID_LEN];
  } u;
};
// GetImagesList: NbReturnedHandles and the descriptor (first response), then
// the parsed listing with its entries behind it.
struct tBIP_IP_LIST_DATA {
  uint16_t nb_returned;
  tBIP_IMG_HDL_DESC desc;
  tBIP_LIST_DATA list;
};
// GetPartialImage (secondary client).
struct tBIP_IP_PART_DATA {
  uint32_t length;
  uint32_t total;
  uint8_t end_flag;
};

// Data a server hands its user with a request.
struct tBIP_SR_LIST_REQ {
  uint16_t nb_returned;
  uint16_t start_offset;
  uint8_t latest;
  tBIP_IMG_HDL_DESC filter;
};
struct tBIP_SR_IMG_REQ {
  char handle[BIP_HANDLE_LEN];
  tBIP_IMG_DESC* p_desc;
  tBIP_IMG_DESC desc;
};
struct tBIP_SR_ATT_REQ {
  char name[BIP_NAME_LEN];
  char handle[BIP_HANDLE_LEN];
};
struct tBIP_SR_PART_REQ {
  char name[BIP_NAME_LEN];
  uint32_t length;
  uint32_t offset;
};
struct tBIP_SR_PUT_IMG_REQ {
  char name[BIP_NAME_LEN];
  tBIP_IMG_DESC desc;
};
struct tBIP_SR_PUT_ATT_REQ {
  char handle[BIP_HANDLE_LEN];
  tBIP_ATT_DESC att;
};
struct tBIP_SR_DISPLAY_REQ {
  char* p_handle;
  uint8_t value;
  char handle[BIP_HANDLE_LEN];
};
struct tBIP_SR_SERVICE_ID_REQ {
  uint8_t service_id[BIP_SERVICE_ID_LEN];
  uint8_t zero;
};

// User call-back: (event, data or null, status); the data lives for the call.
using tBIP_CBACK = void (*)(uint8_t event, void* p_data, uint8_t status);

// The record is copied when BIP_StartInitiator is called and may be a local variable of the
// caller.
struct tBIP_IP_START {
  tBIP_SERVICE service;  // 1..6
  tBIP_CBACK p_cback;
  BD_ADDR bd_addr;
  uint8_t sec_mask;
  uint8_t scn;  // 0: found by SDP
  uint8_t app_id;
};
struct tBIP_IS_START {
  uint32_t sup_fns;
  uint8_t scn;
  uint8_t service_id[BIP_SERVICE_ID_LEN];
  char service_name[23];
  tBIP_CBACK p_cback;
  tBIP_SERVICE service;  // 7 or 8
  uint8_t sec_mask;
  uint8_t app_id;
};
struct tBIP_COD {
  uint8_t minor;
  uint8_t major;
  uint16_t service;
};
// Has no service field, unlike the other start records. To match, responses on BIP_HANDLE_RP are
// checked against a plain function mask, not one limited by service.
struct tBIP_RP_START {
  tBIP_CBACK p_cback;
  tBIP_COD cod;
  uint8_t cod_cmd;
  uint32_t sup_fns;
  uint8_t scn;
  uint8_t sup_caps;
  uint16_t sup_ft;
  uint8_t capacity[8];
  uint8_t unused[2];
  char service_name[22];
  uint8_t sec_mask;
  uint8_t authenticate;
  uint8_t app_id;
};
// Has no address either: BIP_ConRefService takes it from the responder's current connection and
// puts it in front of this record.
struct tBIP_RS_START {
  tBIP_CBACK p_cback;
  tBIP_SERVICE service;  // 7 or 8
  uint8_t service_id[BIP_SERVICE_ID_LEN];
  uint8_t sec_mask;
  uint8_t app_id;
};
// Neither string needs a terminator, since the lengths decide, up to 255 bytes each. A null
// pointer counts as empty whatever its length says. BIP_Auth copies both, so the caller can wipe
// its password as soon as the call returns.
struct tBIP_AUTH {
  const uint8_t* p_password;
  uint8_t password_len;
  const uint8_t* p_userid;
  uint8_t userid_len;
};

// The five file call-backs the imaging modules install.
using tBIP_FS_OPEN_CBACK = void (*)(const char* p_path, uint16_t oflags, uint32_t mode, uint16_t event,
                                    uint8_t app_id);
using tBIP_FS_CLOSE_CBACK = void (*)(int fd, uint8_t app_id);
using tBIP_FS_READ_CBACK = void (*)(int fd, uint8_t* p_buf, uint16_t len, uint16_t event, uint8_t app_id);
using tBIP_FS_WRITE_CBACK = void (*)(int fd, const uint8_t* p_buf, uint16_t len, uint16_t event, uint8_t app_id);
using tBIP_FS_SEEK_CBACK = void (*)(int fd, int32_t offset, int16_t origin, uint8_t app_id);

void BIP_Init();
// The five call-backs return nothing, so a result such as the descriptor of an opened file has to
// come back by another route. Open, read and write are given an event code, close and seek are
// not.
void BIP_SetFsCbacks(tBIP_FS_OPEN_CBACK p_open, tBIP_FS_CLOSE_CBACK p_close, tBIP_FS_READ_CBACK p_read,
                     tBIP_FS_WRITE_CBACK p_write, tBIP_FS_SEEK_CBACK p_seek);
tBIP_STATUS BIP_StartInitiator(const tBIP_IP_START* p_start);
tBIP_STATUS BIP_StopInitiator();
tBIP_STATUS BIP_StartRefService(const tBIP_IS_START* p_start);
tBIP_STATUS BIP_StopRefService();
tBIP_STATUS BIP_StartResponder(const tBIP_RP_START* p_start);
tBIP_STATUS BIP_StopResponder();
// Needs a connected responder, because the peer's address is read from there at the time of the
// call.
tBIP_STATUS BIP_ConRefService(const tBIP_RS_START* p_start);
tBIP_STATUS BIP_DisconRefService();
// Accepts only BIP_HANDLE_IS and BIP_HANDLE_RP; other handles give BIP_BAD_PARAM.
tBIP_STATUS BIP_Close(tBIP_HANDLE handle);
// Requests go out on BIP_HANDLE_IP and BIP_HANDLE_RS, responses on BIP_HANDLE_IS and
// BIP_HANDLE_RP. The type behind the void pointer must be the one that belongs to the operation,
// as its size is taken from a table and cannot be checked.
tBIP_STATUS BIP_PutRequest(tBIP_HANDLE handle, tBIP_OP op, const void* p_req);
tBIP_STATUS BIP_GetRequest(tBIP_HANDLE handle, tBIP_OP op, const void* p_req);
// For BIP_OP_PUT_FILE, p_rsp is a plain file name instead of a record, and null is accepted.
tBIP_STATUS BIP_PutResponse(tBIP_HANDLE handle, tBIP_OP op, const void* p_rsp);
tBIP_STATUS BIP_GetResponse(tBIP_HANDLE handle, tBIP_OP op, const void* p_rsp);
tBIP_STATUS BIP_Auth(tBIP_HANDLE handle, const tBIP_AUTH* p_auth);
tBIP_STATUS BIP_AbortRequest(tBIP_HANDLE handle);
tBIP_SERVICE BIP_CheckService(tBIP_HANDLE handle);
// Class 0x63; the caller frees the buffer.
void bip_proc_btu_event(BT_HDR* p_msg);
