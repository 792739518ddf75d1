// Basic printing: operations, statuses, the job parameters and attribute
// lists of SOAP requests, and the records the printer's answers are read
// into.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Operations (also the SOAP operations and the callback events 7-13).
enum : uint8_t {
  BPP_OP_GET_PR_ATTRS = 7,
  BPP_OP_CREATE_JOB = 8,
  BPP_OP_GET_JOB_ATTRS = 9,
  BPP_OP_CANCEL_JOB = 10,
  BPP_OP_GET_EVENT = 11,
  BPP_OP_CREATE_PREC_JOB = 12,
  BPP_OP_GET_MARGINS = 13,
  BPP_OP_REF_OBJ = 20,
};

enum : uint8_t {
  BPP_SUCCESS = 0,
  BPP_FAIL = 1,
  BPP_BUSY = 2,
  BPP_MISSING_PARAM = 3,
  BPP_NO_RESOURCES = 4,
  BPP_NO_FILE_NAME = 5,
  BPP_NO_SERVICE = 6,
  BPP_INVALID = 7,
  BPP_UNSUPPORTED_MEDIA = 8,
};
using tBPP_STATUS = uint8_t;

// Attribute value types of a SOAP attribute entry.
enum : uint8_t {
  BPP_ATTR_UINT = 1,
  BPP_ATTR_BOOL = 2,
  BPP_ATTR_TEXT = 3,
  BPP_ATTR_SIDES_MASK = 4,
  BPP_ATTR_ORIEN_MASK = 5,
  BPP_ATTR_QUALITY_MASK = 6,
  BPP_ATTR_PR_STATE = 7,
  BPP_ATTR_SIDES = 8,
  BPP_ATTR_ORIEN = 9,
  BPP_ATTR_QUALITY = 10,
  BPP_ATTR_MEDIA_TYPE = 11,
  BPP_ATTR_JOB_STATE = 12,
  BPP_ATTR_MEDIA_LOADED = 13,
};

// Attribute ids: the index of their element name.
enum : uint8_t {
  BPP_AID_PRINTER_NAME = 1,
  BPP_AID_DOC_FORMATS = 5,
  BPP_AID_MEDIA_SIZES = 11,
  BPP_AID_MEDIA_TYPES = 12,
  BPP_AID_MEDIA_LOADED = 13,
  BPP_AID_IMAGE_FORMATS = 16,
  BPP_AID_JOB_ID = 20,
  BPP_AID_JOB_NAME = 24,
  BPP_AID_USER_NAME = 25,
  BPP_AID_DOC_FORMAT = 26,
  BPP_AID_COPIES = 27,
  BPP_AID_SIDES = 28,
  BPP_AID_NUMBER_UP = 29,
  BPP_AID_ORIENTATION = 30,
  BPP_AID_MEDIA_SIZE = 31,
  BPP_AID_QUALITY = 32,
  BPP_AID_MEDIA_TYPE = 33,
  BPP_AID_CANCEL_ON_LOST = 34,
  BPP_AID_MAX = 37,
};

struct tBPP_LOADED_MEDIUM_IN {  // one medium of a media-loaded entry
  char size[34];
  uint16_t type;
};

struct tBPP_SOAP_ATTR {
  union {
    uint32_t value;
    const char* p_text;
    const tBPP_LOADED_MEDIUM_IN* p_media;
  };
  uint16_t len;   // text length, or the number of media
  uint8_t type;
  uint8_t id;
};

struct tBPP_ATTR_LIST {
  void* p_entry_buf;  // freed by the consumer
  void* p_str_buf;    // freed by the consumer
  tBPP_SOAP_ATTR* p_entries;
  uint8_t count;
};

struct tBPP_JOB_PARAMS {
  const char* job_name;
  const char* user_name;
  const char* doc_format;
  const char* media_size;
  uint32_t copies;
  uint32_t number_up;
  uint16_t sides;
  uint16_t orientation;
  uint16_t quality;
  uint16_t media_type;
  uint8_t cancel_on_lost;  // 0 false, 1 true, 2 not given
};

// Builds the attribute list of a create-job request from the parameters
// (spaces of texts become underscores); an empty list when out of buffers.
void bpp_build_soap_req(tBPP_ATTR_LIST* p_list, const tBPP_JOB_PARAMS* p_params);
void bpp_free_attr_list(tBPP_ATTR_LIST* p_list);

// ---- Records of the printer's answers --------------------------------------

// A text of the attribute string pool in a list.
struct tBPP_STR_NODE {
  tBPP_STR_NODE* p_next;
  char* p_text;
};

struct tBPP_LOADED_MEDIUM {
  uint16_t type;
  const char* p_size;  // a pool text
};

constexpr uint8_t BPP_MAX_LOADED = 8;
constexpr uint16_t BPP_ATTR_BUF_SIZE = 4112;
constexpr uint8_t BPP_TEXT_LEN = 64;

struct tBPP_PR_ATTRS {
  uint32_t max_copies;
  uint32_t number_up;
  uint32_t queued_jobs;
  uint32_t text_width;
  uint32_t text_height;
  uint32_t num_loaded;
  uint32_t media_types_1;   // bit t-1 for media types 1..32
  uint32_t media_types_33;  // bit (t-1) mod 32 for 33..35
  uint16_t op_status;
  char name[BPP_TEXT_LEN];
  char location[BPP_TEXT_LEN];
  tBPP_LOADED_MEDIUM loaded[BPP_MAX_LOADED];
  uint16_t state;
  uint16_t state_reason;
  uint16_t sides;         // bit index + 3
  uint16_t qualities;
  uint16_t orientations;
  uint8_t color;
  tBPP_STR_NODE* p_doc_formats;
  tBPP_STR_NODE* p_media_sizes;
  tBPP_STR_NODE* p_image_formats;
};

struct tBPP_JOB_RSP {
  uint32_t job_id;
  uint16_t op_status;
};
struct tBPP_EVENT_RSP {
  uint32_t job_id;
  uint16_t job_state;
  uint16_t pr_state;
  uint16_t pr_state_reason;
  uint16_t op_status;
};
struct tBPP_JOB_ATTRS {
  uint32_t job_id;
  uint16_t job_state;
  char job_name[BPP_TEXT_LEN];
  char user_name[BPP_TEXT_LEN];
  uint32_t sheets_completed;
  uint32_t intervening_jobs;
  uint16_t op_status;
};
struct tBPP_MARGINS_RSP {
  char margins[BPP_TEXT_LEN];
  uint16_t op_status;
};

// The attribute response buffer: a tBPP_PR_ATTRS at its start, the rest of
// its 4112 bytes and further pool buffers hold the texts. None when out of
// buffers.
tBPP_PR_ATTRS* bpp_init_attr_resp_buffer();
void bpp_free_attr_resp_buffer();
tBPP_PR_ATTRS* bpp_attr_resp_buffer();
// Copies a text into the pool: as an element of the list at *pp_head when
// it is given, else alone; *pp_out gets the copy. FALSE when out of buffers.
bool bpp_add_attrstr(tBPP_STR_NODE** pp_head, const char* p_text, uint16_t len, char** pp_out);

// ---- Channels, events and the API of both roles -----------------------------

enum : uint8_t { BPP_JOB_CHANNEL = 1, BPP_STATUS_CHANNEL = 2, BPP_OBJECT_CHANNEL = 3 };
// Handle 4 names the sender (and the printer's setup handle); 1-3 are
// printer jobs.
constexpr uint8_t BPP_SND_HANDLE = 4;
constexpr uint8_t BPP_MAX_PRINTERS = 3;

using tBPP_SND_EVT = uint8_t;
enum : tBPP_SND_EVT {
  BPP_SND_START_EVT = 0,
  BPP_SND_CON_EVT = 1,
  BPP_SND_CLOSE_EVT = 2,
  BPP_SND_AUTH_EVT = 3,
  BPP_SND_PROGRESS_EVT = 4,
  BPP_SND_DOC_CMPL_EVT = 5,
  BPP_SND_ABORT_EVT = 6,
  BPP_SND_GET_PR_ATTR_EVT = 7,
  BPP_SND_CREATE_JOB_EVT = 8,
  BPP_SND_GET_JOB_ATTR_EVT = 9,
  BPP_SND_CANCEL_JOB_EVT = 10,
  BPP_SND_GET_EVENT_EVT = 11,
  BPP_SND_CREATE_PREC_JOB_EVT = 12,
  BPP_SND_GET_MARGIN_EVT = 13,
  BPP_SND_GET_REF_OBJ_EVT = 14,
  BPP_SND_TIMEOUT_EVT = 15,
  BPP_SND_ERROR_EVT = 16,
  BPP_SND_OBJ_CMPL_EVT = 17,
  BPP_SND_OBJ_SDP_FAIL_EVT = 18,
};

// Runs in the protocol task; p_data is valid during the call only.
using tBPP_SND_CBACK = void (*)(uint8_t handle, uint8_t channel, tBPP_SND_EVT event, void* p_data);

// The file call-outs (the application id last); each answers by posting
// the event it was given.
using tBPP_FS_OPEN = void (*)(const char* p_path, int oflags, uint32_t size, uint16_t event, uint8_t app_id);
using tBPP_FS_CLOSE = void (*)(int fd, uint8_t app_id);
using tBPP_FS_WRITE = void (*)(int fd, const uint8_t* p_buf, uint16_t len, uint16_t event, uint8_t app_id);
using tBPP_FS_READ = void (*)(int fd, uint8_t* p_buf, uint16_t len, uint16_t event, uint8_t app_id);
using tBPP_FS_SEEK = void (*)(int fd, int32_t offset, int16_t origin, uint8_t app_id);

struct tBPP_SND_START {
  uint8_t service;  // 0 Direct Printing, the only one the job channel takes
  tBPP_FS_OPEN p_open;
  tBPP_FS_CLOSE p_close;
  tBPP_FS_WRITE p_write;  // the sender passes none
  tBPP_FS_READ p_read;
  tBPP_FS_SEEK p_seek;
  tBPP_SND_CBACK p_cback;
  BD_ADDR bd_addr;
  uint8_t scn;  // RFCOMM channel of the job service; 0 = find it by SDP
  uint8_t sec_mask;
  uint8_t app_id;
};

struct tBPP_PR_START {
  tBPP_FS_OPEN p_open;
  tBPP_FS_CLOSE p_close;
  tBPP_FS_WRITE p_write;
  tBPP_FS_READ p_read;
  tBPP_FS_SEEK p_seek;
  tBPP_SND_CBACK p_cback;
  uint8_t job_sec_mask;
  uint8_t sts_sec_mask;
  uint8_t num_printers;  // at most 3
  uint8_t authenticate;
  uint8_t app_id;
};

// Data of the callback events.
struct tBPP_AUTH_CHAL {
  uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t realm_charset;
  uint8_t userid_required;
};
struct tBPP_PROGRESS {
  uint32_t bytes;
  uint32_t total;
};
struct tBPP_REF_OBJ_REQ {
  char* p_name;
  uint32_t count;
  uint32_t offset;
};
struct tBPP_AUTH_RSP {
  const uint8_t* p_password;
  uint8_t password_len;
  const uint8_t* p_userid;
  uint8_t userid_len;
};

// Sender API: each call only posts a message to the protocol task.
void BPP_Init();
void BPP_StartSender(const tBPP_SND_START* p_start);
void BPP_StopSender();
void BPP_ConnStatusService();
void BPP_DisconnStatusService();
tBPP_STATUS BPP_CreateJob(const tBPP_JOB_PARAMS* p_params, bool precise);
tBPP_STATUS BPP_SendDoc(uint32_t job_id, const char* p_file_name, const char* p_mime_type, uint8_t ref_obj);
tBPP_STATUS BPP_GetEvent(uint32_t job_id);
tBPP_STATUS BPP_GetPrAttrs(uint32_t attr_mask, uint8_t channel);
tBPP_STATUS BPP_GetJobAttrs(uint32_t attr_mask, uint32_t job_id, uint8_t channel);
tBPP_STATUS BPP_GetMargin(const char* p_media_size, uint16_t media_type);
tBPP_STATUS BPP_AbortDoc(uint32_t job_id, uint8_t channel);
tBPP_STATUS BPP_AuthRsp(const tBPP_AUTH_RSP* p_rsp);
tBPP_STATUS BPP_FreePrAttrMem(uint32_t free_flag, uint8_t channel);
void BPP_GetRefObjRsp(const char* p_path);

// Printer-role API.
void BPP_StartPrinter(const tBPP_PR_START* p_start);
void BPP_StopPrinter();
void BPP_PrClose(uint8_t handle);
void BPP_Password(uint8_t handle, const uint8_t* p_password, uint8_t password_len, const uint8_t* p_userid,
                  uint8_t userid_len);
void BPP_NameRsp(uint8_t handle, const char* p_name, uint8_t obx_rsp);
void BPP_CreateJobRsp(uint8_t handle, uint32_t job_id, uint16_t op_status);
void BPP_CreatePreciseJobRsp(uint8_t handle, uint32_t job_id, uint16_t op_status);
void BPP_CancelJobRsp(uint8_t handle, uint8_t channel, uint32_t job_id, uint16_t op_status);
void BPP_GetMarginsRsp(uint8_t handle, const char* p_margins, uint16_t op_status);
void BPP_GetPrAttrsRsp(uint8_t handle, uint8_t channel, const tBPP_ATTR_LIST* p_list, uint16_t op_status);
void BPP_GetJobAttrsRsp(uint8_t handle, uint8_t channel, uint32_t job_id, const tBPP_ATTR_LIST* p_list,
                        uint16_t op_status);
void BPP_GetEventRsp(uint8_t handle, const tBPP_ATTR_LIST* p_list, uint16_t op_status);
void BPP_ConRefObjService(uint8_t handle);
void BPP_DisconRefObjService(uint8_t handle);
void BPP_Abort(uint8_t handle);
void BPP_GetRefObj(uint8_t handle, const char* p_obj_id, const char* p_file, uint32_t offset, uint32_t count,
                   uint8_t size);

// The dispatchers of classes 0x62 (sender) and 0x61 (printer and the
// referenced-object server); the caller frees the message.
void bpp_snd_proc_event(BT_HDR* p_msg);
void bpp_pr_proc_event(BT_HDR* p_msg);
