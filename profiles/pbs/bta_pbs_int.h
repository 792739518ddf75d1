// The phonebook access server's control block, messages and actions.
#pragma once

#include <cstdint>

#include "obex/obx_api.h"
#include "profiles/pbs/bta_pbs_api.h"
#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_sys.h"

// The high byte is the module id: 24 << 8 is 0x1800, and the low byte numbers the event. Values
// must stay clear of the three call-in events, which share this range.
enum : uint16_t {
  BTA_PBS_API_DISABLE_EVT = 0x1800,
  BTA_PBS_API_AUTHRSP_EVT = 0x1801,
  BTA_PBS_API_ACCESSRSP_EVT = 0x1802,
  BTA_PBS_API_CLOSE_EVT = 0x1803,
  // 0x1804..0x1806: the call-ins (bta_pbs_api.h)
  BTA_PBS_OBX_CONN_EVT = 0x1807,
  BTA_PBS_OBX_DISC_EVT = 0x1808,
  BTA_PBS_OBX_ABORT_EVT = 0x1809,
  BTA_PBS_OBX_PASSWORD_EVT = 0x180A,
  BTA_PBS_OBX_CLOSE_EVT = 0x180B,
  BTA_PBS_OBX_GET_EVT = 0x180C,
  BTA_PBS_OBX_SETPATH_EVT = 0x180D,
  BTA_PBS_APPL_TOUT_EVT = 0x180E,
  BTA_PBS_DISC_ERR_EVT = 0x180F,
  BTA_PBS_GASP_ERR_EVT = 0x1810,
  BTA_PBS_CLOSE_CMPL_EVT = 0x1811,
  BTA_PBS_API_ENABLE_EVT = 0x1812,
};

enum : uint8_t {
  BTA_PBS_IDLE_ST = 0,
  BTA_PBS_LISTEN_ST = 1,
  BTA_PBS_W4_AUTH_ST = 2,
  BTA_PBS_CONN_ST = 3,
  BTA_PBS_CLOSING_ST = 4,
};

// Application parameter tags.
enum : uint8_t {
  // These numbers go over the air as defined by the Phonebook Access Profile, so they cannot be
  // renumbered.
  BTA_PBS_TAG_ORDER = 1,
  BTA_PBS_TAG_SEARCH_VALUE = 2,
  BTA_PBS_TAG_SEARCH_ATTRIBUTE = 3,
  BTA_PBS_TAG_MAX_LIST_COUNT = 4,
  BTA_PBS_TAG_LIST_START_OFFSET = 5,
  BTA_PBS_TAG_FILTER = 6,
  BTA_PBS_TAG_FORMAT = 7,
  BTA_PBS_TAG_PB_SIZE = 8,
  BTA_PBS_TAG_NEW_MISSED_CALLS = 9,
};

// The header comes first so the record can travel as a plain BT_HDR message.
struct tBTA_PBS_API_ENABLE {
  BT_HDR hdr;
  tBTA_PBS_CBACK* p_cback;
  // One byte longer than the longest name, leaving room for the terminator.
  char servname[BTA_PBS_SERVICE_NAME_LEN + 1];
  // Points into the message's own buffer, so it dies with the message; text needed later must be
  // copied out.
  char* p_root_path;  // the text follows the record
  // Raw bytes with no room for a terminator at full length; realm_len gives the valid part.
  uint8_t realm[BTA_PBS_REALM_LEN];
  uint8_t realm_len;
  uint8_t sec_mask;
  uint8_t app_id;
  BOOLEAN auth_enabled;
};
// Key and user id are counted, not terminated: a 16-byte password fills key completely, so string
// functions must not be used on either.
struct tBTA_PBS_API_AUTHRSP {
  BT_HDR hdr;
  uint8_t key[BTA_PBS_PASSWORD_LEN];
  uint8_t key_len;
  uint8_t user_id[BTA_PBS_USERID_LEN];
  uint8_t user_id_len;
};
struct tBTA_PBS_API_ACCESSRSP {
  BT_HDR hdr;
  // Has the same lifetime as the message, like the root path in the enable request.
  char* p_name;  // the text follows the record
  tBTA_PBS_OPER oper;
  tBTA_PBS_ACCESS_TYPE flag;
};
// Carries the arguments of the OBEX callback across to the state machine as one message.
struct tBTA_PBS_OBX_EVENT {
  BT_HDR hdr;
  tOBX_HANDLE handle;
  tOBX_EVT_PARAM param;
  // A separate buffer from this record, so freeing the message does not free the packet.
  BT_HDR* p_pkt;
  tOBX_EVT obx_event;
  uint8_t rsp_code;
};

// Every member begins with BT_HDR, so hdr.event can be read first to tell which member is valid.
// Pass it by pointer: a copy would omit text stored after the record, and its pointers would still
// refer to the old buffer.
union tBTA_PBS_DATA {
  BT_HDR hdr;
  tBTA_PBS_API_ENABLE api_enable;
  tBTA_PBS_API_AUTHRSP auth_rsp;
  tBTA_PBS_API_ACCESSRSP access_rsp;
  tBTA_PBS_OBX_EVENT obx_evt;
  tBTA_PBS_CI_OPEN_EVT open_evt;
  tBTA_PBS_CI_READ_EVT read_evt;
  tBTA_PBS_CI_GETVLIST_EVT vlist_evt;
};

// Holds everything that must survive between messages, since requests are answered by later
// call-ins rather than by return values.
struct tBTA_PBS_CB {
  tBTA_PBS_CBACK* p_cback;
  char* p_name;      // the request's Name header
  char* p_path;      // the object, listing or folder in hand
  char* p_rootpath;  // root and current folder, one buffer
  // Shares the buffer of p_rootpath, so it must not be freed on its own and becomes invalid when
  // that buffer is released.
  char* p_workdir;
  // A pointer into a buffer, not a count; usable only while that buffer exists.
  uint8_t* p_size;  // the PhonebookSize placeholder of an index-only listing
  // The read call-in returns a byte count but no data, so a buffer handed to the read call-out
  // must stay allocated until its answer arrives.
  BT_HDR* p_pkt;    // the response under construction
  uint8_t* p_start;
  uint16_t offset;
  uint16_t bytes_left;
  BOOLEAN last_entry;  // the final entry waits for the next GET
  BOOLEAN entry_held;  // the entry did not fit the last packet
  tBTA_PBS_GET_PARAMS getfilter;
  tBTA_PBS_VLIST_PARAMS vlist;
  // The listing call-in brings only status and final, so the entry itself needs storage that
  // outlives the call-out.
  tBTA_PBS_VLIST_ENTRY vlist_entry;
  uint32_t sdp_handle;
  uint32_t obj_size;
  // Signed because a failed open reports -1 as its descriptor.
  int32_t obj_handle;
  BD_ADDR bd_addr;
  tOBX_HANDLE obx_handle;
  uint16_t peer_mtu;
  uint16_t num_vlist_idxs;
  uint8_t scn;
  uint8_t state;
  tBTA_PBS_OPER obx_oper;
  uint8_t app_id;
  BOOLEAN auth_enabled;
  BOOLEAN cout_active;
  BOOLEAN aborting;
  BOOLEAN vlist_index_only;
  tBTA_PBS_OPER acc_active;
  tBTA_PBS_OBJ_TYPE obj_type;
  uint8_t realm[BTA_PBS_REALM_LEN];
  uint8_t realm_len;
};

// One instance only, so the server keeps state for a single connection at a time.
extern tBTA_PBS_CB bta_pbs_cb;

using tBTA_PBS_ACTION = void (*)(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);

BOOLEAN bta_pbs_hdl_event(BT_HDR* p_msg);
void bta_pbs_sm_execute(tBTA_PBS_CB* p_cb, uint16_t event, tBTA_PBS_DATA* p_data);
// Its parameters match the fields of tBTA_PBS_OBX_EVENT.
void bta_pbs_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt);

// The actions share the tBTA_PBS_ACTION signature so they can be called through one pointer type.
// Each must read only the union member that belongs to the event that triggered it.
void bta_pbs_api_enable(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_api_disable(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_api_authrsp(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_api_accessrsp(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_api_close(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_ci_read_act(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_ci_open_act(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_ci_vlist_act(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_obx_connect(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_obx_disc(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_obx_close(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_obx_abort(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_obx_password(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_obx_get(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_obx_setpath(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_appl_tout(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_conn_err_rsp(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_disc_err_rsp(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_gasp_err_rsp(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
void bta_pbs_close_complete(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data);
