// Message access server: the records of listings, event reports and
// application parameters that the server and the application share.
#pragma once

#include <cstdint>

#include "profiles/mse/bta_ma_bmsg.h"
#include "runtime/gki/bt_types.h"

// Application parameter tags (header 0x4C, triplets {tag, length, value}).
enum : uint8_t {
  BTA_MA_APH_MAX_LIST_COUNT = 0x01,
  BTA_MA_APH_START_STOFF = 0x02,
  BTA_MA_APH_FILTER_MSG_TYPE = 0x03,
  BTA_MA_APH_FILTER_PRD_BEGIN = 0x04,
  BTA_MA_APH_FILTER_PRD_END = 0x05,
  BTA_MA_APH_FILTER_READ_STS = 0x06,
  BTA_MA_APH_FILTER_RECIP = 0x07,
  BTA_MA_APH_FILTER_ORIGIN = 0x08,
  BTA_MA_APH_FILTER_PRIORITY = 0x09,
  BTA_MA_APH_ATTACH = 0x0A,
  BTA_MA_APH_TRANSPARENT = 0x0B,
  BTA_MA_APH_RETRY = 0x0C,
  BTA_MA_APH_NEW_MSG = 0x0D,
  BTA_MA_APH_NOTIF_STATUS = 0x0E,
  BTA_MA_APH_MAS_INST_ID = 0x0F,
  BTA_MA_APH_PARAM_MASK = 0x10,
  BTA_MA_APH_FOLDER_LST_SIZE = 0x11,
  BTA_MA_APH_MSG_LST_SIZE = 0x12,
  BTA_MA_APH_SUBJ_LEN = 0x13,
  BTA_MA_APH_CHARSET = 0x14,
  BTA_MA_APH_FRAC_REQ = 0x15,
  BTA_MA_APH_FRAC_DELVR = 0x16,
  BTA_MA_APH_STS_INDCTR = 0x17,
  BTA_MA_APH_STS_VALUE = 0x18,
  BTA_MA_APH_MSE_TIME = 0x19,
};

// Listing entry parameter mask bits.
enum : uint32_t {
  BTA_MA_ML_MASK_SUBJECT = 0x0001,
  BTA_MA_ML_MASK_DATETIME = 0x0002,
  BTA_MA_ML_MASK_SENDER_NAME = 0x0004,
  BTA_MA_ML_MASK_SENDER_ADDR = 0x0008,
  BTA_MA_ML_MASK_RECIPIENT_NAME = 0x0010,
  BTA_MA_ML_MASK_RECIPIENT_ADDR = 0x0020,
  BTA_MA_ML_MASK_TYPE = 0x0040,
  BTA_MA_ML_MASK_SIZE = 0x0080,
  BTA_MA_ML_MASK_RECEPTION_STATUS = 0x0100,
  BTA_MA_ML_MASK_TEXT = 0x0200,
  BTA_MA_ML_MASK_ATTACHMENT_SIZE = 0x0400,
  BTA_MA_ML_MASK_PRIORITY = 0x0800,
  BTA_MA_ML_MASK_READ = 0x1000,
  BTA_MA_ML_MASK_SENT = 0x2000,
  BTA_MA_ML_MASK_PROTECTED = 0x4000,
  BTA_MA_ML_MASK_REPLYTO_ADDR = 0x8000,
};

constexpr int BTA_MSE_FILTER_PERIOD_LEN = 16;  // 15 characters and a terminator
constexpr int BTA_MSE_FILTER_NAME_LEN = 256;
constexpr int BTA_MSE_ML_TEXT_LEN = 256;
constexpr int BTA_MSE_DATETIME_LEN = 21;

struct tBTA_MSE_MSG_LIST_FILTER_PARAM {
  uint32_t parameter_mask;
  uint16_t max_list_cnt;
  uint16_t list_start_offset;
  uint8_t subject_length;
  uint8_t msg_mask;
  char period_begin[BTA_MSE_FILTER_PERIOD_LEN];
  char period_end[BTA_MSE_FILTER_PERIOD_LEN];
  uint8_t read_status;
  char recipient[BTA_MSE_FILTER_NAME_LEN];
  char originator[BTA_MSE_FILTER_NAME_LEN];
  uint8_t pri_status;
};

struct tBTA_MSE_MSG_LISTING_ENTRY {
  uint32_t app_word;  // the application's own use
  uint32_t parameter_mask;
  uint32_t org_msg_size;
  uint32_t attachment_size;
  uint8_t text;
  uint8_t high_priority;
  uint8_t read;
  uint8_t sent;
  uint8_t is_protected;
  tBTA_MA_MSG_HANDLE msg_handle;
  tBTA_MA_MSG_TYPE type;
  tBTA_MA_RCV_STATUS reception_status;
  char subject[BTA_MSE_ML_TEXT_LEN];
  char date_time[BTA_MSE_DATETIME_LEN];
  char sender_name[BTA_MSE_ML_TEXT_LEN];
  char sender_addressing[BTA_MSE_ML_TEXT_LEN];
  char recipient_name[BTA_MSE_ML_TEXT_LEN];
  char recipient_addressing[BTA_MSE_ML_TEXT_LEN];
  char replyto_addressing[BTA_MSE_ML_TEXT_LEN];
};

struct tBTA_MSE_MAP_EVENT_RPT {
  tBTA_MA_EVT_TYPE notif_type;
  tBTA_MA_MSG_HANDLE handle;
  const char* p_folder;
  const char* p_old_folder;
  tBTA_MA_MSG_TYPE msg_typ;
};

// The value of the first triplet with this tag in the packet's first
// Application Parameters header, and its length; null when absent.
uint8_t* bta_mse_read_app_params(BT_HDR* p_pkt, uint8_t tag, uint16_t* p_param_len);
// One listing entry, one event report, as text into the buffer; *p_size in
// is its room, out the bytes used. 0 built, 1 failed or did not fit. Every
// text of the entry or report is written XML-escaped.
tBTA_MA_STATUS bta_mse_build_msg_listing_obj(const tBTA_MSE_MSG_LISTING_ENTRY* p_entry, uint16_t* p_size,
                                             char* p_buf);
tBTA_MA_STATUS bta_mse_build_map_event_rpt_obj(tBTA_MA_EVT_TYPE notif_type, const tBTA_MA_MSG_HANDLE handle,
                                               const char* p_folder, const char* p_old_folder,
                                               tBTA_MA_MSG_TYPE msg_typ, uint16_t* p_len, uint8_t* p_buffer);

// ---- the module ----

constexpr uint8_t BTA_MSE_NUM_INST = 4;
constexpr uint8_t BTA_MSE_NUM_SESS = 4;
constexpr uint8_t BTA_MSE_NUM_MN = 7;
constexpr int BTA_MSE_SERVICE_NAME_LEN = 35;

// Status values of events and call-ins.
enum : uint8_t { BTA_MA_STATUS_NO_RESOURCE = 3, BTA_MA_STATUS_EOL = 7, BTA_MA_STATUS_DUPLICATE_ID = 9 };

using tBTA_MSE_OPER = uint8_t;
enum : uint8_t {
  BTA_MSE_OPER_NONE = 0, BTA_MSE_OPER_SETPATH, BTA_MSE_OPER_GET_FOLDER_LIST, BTA_MSE_OPER_GET_MSG_LIST,
  BTA_MSE_OPER_GET_MSG, BTA_MSE_OPER_SET_MSG_STATUS, BTA_MSE_OPER_DEL_MSG, BTA_MSE_OPER_PUSH_MSG,
  BTA_MSE_OPER_NOTIF_REG, BTA_MSE_OPER_UPDATE_INBOX
};

// Application callback events.
using tBTA_MSE_EVT = uint8_t;
enum : uint8_t {
  BTA_MSE_ENABLE_EVT = 0, BTA_MSE_DISABLE_EVT, BTA_MSE_ACCESS_EVT, BTA_MSE_OPER_CMPL_EVT, BTA_MSE_MA_OPEN_EVT,
  BTA_MSE_MA_CLOSE_EVT, BTA_MSE_SET_NOTIF_REG_EVT, BTA_MSE_NOTIF_REG_EVT, BTA_MSE_UPDATE_INBOX_EVT,
  BTA_MSE_GET_MSG_IN_PROG_EVT, BTA_MSE_PUSH_MSG_IN_PROG_EVT, BTA_MSE_SEND_NOTIF_EVT, BTA_MSE_MN_OPEN_EVT,
  BTA_MSE_MN_CLOSE_EVT, BTA_MSE_START_EVT, BTA_MSE_STOP_EVT
};

struct tBTA_MSE_ENABLE {
  tBTA_MA_STATUS status;
  uint8_t app_id;
};
struct tBTA_MSE_START {
  tBTA_MA_STATUS status;
  uint8_t mas_inst_id;
};
struct tBTA_MSE_MA_CLOSE {
  tBTA_MA_STATUS status;
  uint16_t mas_session_id;
  uint8_t mas_inst_id;
};
struct tBTA_MSE_ACCESS {
  uint16_t mas_session_id;
  tBTA_MSE_OPER oper;
  const char* p_path;
  char dev_name[BD_NAME_LEN + 1];
  BD_ADDR bd_addr;
  tBTA_MA_MSG_HANDLE handle;
  uint8_t delete_sts;
};
struct tBTA_MSE_MA_OPEN {
  uint8_t mas_inst_id;
  uint16_t mas_session_id;
  char dev_name[BD_NAME_LEN + 1];
  BD_ADDR bd_addr;
};
struct tBTA_MSE_OPER_CMPL {
  uint32_t obj_size;
  uint16_t mas_session_id;
  tBTA_MSE_OPER operation;
  tBTA_MA_STATUS status;
};
struct tBTA_MSE_IN_PROG {
  uint32_t obj_size;  // so far
  uint16_t mas_session_id;
  uint16_t bytes;  // of this part
};
struct tBTA_MSE_UPDATE_INBOX {
  uint16_t mas_session_id;
};
struct tBTA_MSE_SET_NOTIF_REG {  // answered by BTA_MseSetNotifRegRsp
  uint16_t mas_session_id;
  uint8_t mas_inst_id;
  uint8_t notif_status;  // 1 on, 0 off
  BD_ADDR bd_addr;
};
struct tBTA_MSE_NOTIF_REG {
  tBTA_MA_STATUS status;
  uint16_t mas_session_id;
  uint8_t mas_inst_id;
  uint8_t notif_status;
  BD_ADDR bd_addr;
};
// 0 sent, 1 failed, aborted or timed out, 3 busy or not built.
struct tBTA_MSE_SEND_NOTIF {
  tBTA_MA_STATUS status;
  uint8_t mas_inst_id;
  BD_ADDR bd_addr;
};
struct tBTA_MSE_MN_OPEN {
  char dev_name[BD_NAME_LEN + 1];
  BD_ADDR bd_addr;
  uint8_t first_mas_instance_id;
};
struct tBTA_MSE_MN_CLOSE {
  char dev_name[BD_NAME_LEN + 1];
  BD_ADDR bd_addr;
};
union tBTA_MSE {
  tBTA_MSE_UPDATE_INBOX upd_ibx;
  tBTA_MSE_IN_PROG get_in_prog;
  tBTA_MSE_OPER_CMPL oper_cmpl;
  tBTA_MSE_IN_PROG push_in_prog;
  tBTA_MSE_ACCESS access;
  tBTA_MSE_MA_OPEN ma_open;
  tBTA_MSE_ENABLE enable;
  tBTA_MSE_ENABLE disable;
  tBTA_MSE_START start;
  tBTA_MSE_START stop;
  tBTA_MSE_MA_CLOSE ma_close;
  tBTA_MSE_SET_NOTIF_REG set_notif_reg;
  tBTA_MSE_NOTIF_REG notif_reg;
  tBTA_MSE_SEND_NOTIF send_notif;
  tBTA_MSE_MN_OPEN mn_open;
  tBTA_MSE_MN_CLOSE mn_close;
};
using tBTA_MSE_CBACK = void(tBTA_MSE_EVT event, tBTA_MSE* p_data);

void BTA_MseEnable(tBTA_MSE_CBACK* p_cback, uint8_t app_id);
void BTA_MseDisable();
void BTA_MseStart(uint8_t mas_inst_id, uint8_t sec_mask, const char* p_service_name, const char* p_root_path,
                  uint8_t sup_msg_type);
void BTA_MseStop(uint8_t mas_inst_id);
void BTA_MseClose(uint8_t mas_inst_id);
void BTA_MseMaClose(const BD_ADDR bd_addr, uint8_t mas_inst_id);
// The application's answer to BTA_MSE_ACCESS_EVT: 0 allows.
// The application's answer to BTA_MSE_UPDATE_INBOX_EVT: 0 allows.
void BTA_MseUpdateInboxRsp(uint16_t mas_session_id, uint8_t status);
void BTA_MseAccessRsp(uint16_t mas_session_id, tBTA_MSE_OPER oper, uint8_t access, const char* p_path);
// The application's answer to BTA_MSE_SET_NOTIF_REG_EVT: 0 allows.
void BTA_MseSetNotifRegRsp(uint16_t mas_session_id, uint8_t status);
// An event report to every peer registered on the instance, but the one at
// p_exclude (may be null); each peer's result comes as BTA_MSE_SEND_NOTIF_EVT.
void BTA_MseSendNotif(uint8_t mas_inst_id, tBTA_MA_EVT_TYPE notif_type, const tBTA_MA_MSG_HANDLE handle,
                      const char* p_folder, const char* p_old_folder, tBTA_MA_MSG_TYPE msg_type,
                      const BD_ADDR p_exclude);
// Aborts the reports being sent for the instance.
void BTA_MseMnAbort(uint8_t mas_inst_id);
// Closes the notification client of the peer.
void BTA_MseMnClose(const BD_ADDR bd_addr);
enum : uint8_t { BTA_MA_ACCESS_TYPE_ALLOW = 0, BTA_MA_ACCESS_TYPE_FORBID = 1 };

// One entry of a folder, filled by the application; 0x02 of the attribute
// bits marks a folder.
struct tBTA_MSE_CO_FOLDER_ENTRY {
  uint32_t refdata;
  uint32_t filesize;
  char* p_name;  // maximum name length + 1, inside the same allocation
  char crtime[17];
  uint8_t mode;
};
constexpr uint8_t BTA_MA_A_DIR = 0x02;

struct tBTA_MSE_MSG_LIST_INFO {
  uint16_t msg_list_size;
  uint8_t mse_time_len;
  uint8_t mse_time[17];
  uint8_t new_msg;
};

struct tBTA_MSE_GET_MSG_PARAM {
  uint8_t attachment;
  tBTA_MA_MSG_HANDLE handle;
  tBTA_MA_CHARSET charset;
  uint8_t fraction_request;  // 2 when the request carried none
};

struct tBTA_MSE_PUSH_MSG_PARAM {
  char* p_folder;  // maximum name length + 1
  uint8_t transparent;
  uint8_t retry;
  tBTA_MA_CHARSET charset;
};

// The call-outs into the application's message store; an adaptation (or a
// test) installs its table, the default answers no more entries.
struct tBTA_MSE_CO_IF {
  void (*set_folder)(uint16_t mas_session_id, const char* p_path, uint8_t app_id);
  // Answered by bta_mse_ci_get_folder_entry with evt.
  void (*get_folder_entry)(uint16_t mas_session_id, const char* p_path, BOOLEAN first_item,
                           tBTA_MSE_CO_FOLDER_ENTRY* p_entry, uint16_t evt, uint8_t app_id);
  // Answered by bta_mse_ci_set_msg_delete_status with evt.
  void (*set_msg_delete_status)(uint16_t mas_session_id, const tBTA_MA_MSG_HANDLE handle, uint8_t status_value,
                                uint16_t evt, uint8_t app_id);
  // 0 done, anything else refused.
  tBTA_MA_STATUS (*set_msg_read_status)(uint16_t mas_session_id, const tBTA_MA_MSG_HANDLE handle,
                                        uint8_t status_value, uint8_t app_id);
  // The listing's size, time and new-message flag; answered by bta_mse_ci_get_msg_list_info.
  void (*get_msg_list_info)(uint16_t mas_session_id, const char* p_folder,
                            const tBTA_MSE_MSG_LIST_FILTER_PARAM* p_filter, tBTA_MSE_MSG_LIST_INFO* p_info,
                            uint16_t evt, uint8_t app_id);
  // One listing entry; answered by bta_mse_ci_get_msg_list_entry.
  void (*get_msg_list_entry)(uint16_t mas_session_id, const char* p_folder,
                             const tBTA_MSE_MSG_LIST_FILTER_PARAM* p_filter, BOOLEAN first,
                             tBTA_MSE_MSG_LISTING_ENTRY* p_entry, uint16_t evt, uint8_t app_id);
  // One part of a message into p_buf (room bytes); answered by bta_mse_ci_get_msg.
  void (*get_msg)(uint16_t mas_session_id, const tBTA_MSE_GET_MSG_PARAM* p_param, BOOLEAN first, uint16_t room,
                  uint8_t* p_buf, uint16_t evt, uint8_t app_id);
  // After the application allowed an inbox update.
  void (*update_inbox)(uint16_t mas_session_id, uint8_t app_id);
  // One PUT packet's body of a pushed message; answered by bta_mse_ci_push_msg.
  void (*push_msg)(uint16_t mas_session_id, const tBTA_MSE_PUSH_MSG_PARAM* p_param, uint16_t len,
                   const uint8_t* p_buf, BOOLEAN first, BOOLEAN last, uint16_t evt, uint8_t app_id);
};
// Call-ins: post the answer to the session; 0 when no buffer was free.
uint8_t bta_mse_ci_get_folder_entry(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t evt);
uint8_t bta_mse_ci_get_msg_list_info(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t evt);
uint8_t bta_mse_ci_get_msg_list_entry(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t evt);
uint8_t bta_mse_ci_set_msg_delete_status(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t evt);
// filled: bytes written; multi_pkt_status 0: more parts follow.
uint8_t bta_mse_ci_get_msg(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t filled, uint8_t multi_pkt_status,
                           uint8_t frac_deliver, uint16_t evt);
uint8_t bta_mse_ci_push_msg(uint16_t mas_session_id, tBTA_MA_STATUS status, BOOLEAN last_packet,
                            const tBTA_MA_MSG_HANDLE handle, uint16_t evt);
void bta_mse_co_install(const tBTA_MSE_CO_IF* p_if);
const tBTA_MSE_CO_IF* bta_mse_co_if();

// The module's event handler (registered as module 28).
BOOLEAN bta_mse_hdl_event(BT_HDR* p_msg);
const char* bta_mse_evt_code(uint16_t evt_code);
