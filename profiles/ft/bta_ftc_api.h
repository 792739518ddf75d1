// The file transfer client: connects to one peer's folder browsing,
// phonebook or object push service and works on it. The product registers
// nothing for it; BTA_FtcEnable registers the module for whoever drives it.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

constexpr uint8_t BTA_ID_FTC = 10;

// Services of an open request, searched in this order.
using tBTA_FTC_SERVICE_MASK = uint32_t;
constexpr tBTA_FTC_SERVICE_MASK BTA_FTC_FTP_MASK = 0x00000100;
constexpr tBTA_FTC_SERVICE_MASK BTA_FTC_PBAP_MASK = 0x00400000;
constexpr tBTA_FTC_SERVICE_MASK BTA_FTC_OPP_MASK = 0x00000080;
constexpr tBTA_FTC_SERVICE_MASK BTA_FTC_BIP_MASK = 0x00002000;

// Service ids of the open event.
enum : uint8_t { BTA_FTC_SVC_OPP = 7, BTA_FTC_SVC_FTP = 8, BTA_FTC_SVC_BIP = 13, BTA_FTC_SVC_PBAP = 22 };

using tBTA_FTC_STATUS = uint8_t;
enum : tBTA_FTC_STATUS {
  BTA_FTC_OK = 0,
  BTA_FTC_FAIL = 1,
  BTA_FTC_NO_PERMISSION = 2,
  BTA_FTC_NOT_FOUND = 3,
  BTA_FTC_FULL = 4,
  BTA_FTC_BUSY = 5,
  BTA_FTC_ABORTED = 6,
  BTA_FTC_SERVICE_UNAVL = 7,
  BTA_FTC_NO_LISTING = 36,  // a listing answer without a body
};
// Close status values.
enum : uint8_t {
  BTA_FTC_CLOSE_OK = 0,
  BTA_FTC_CLOSE_NO_SERVICE = 7,
  BTA_FTC_CLOSE_NO_SEARCH = 8,
  BTA_FTC_CLOSE_NO_RESOURCES = 9,
  BTA_FTC_CLOSE_TIMEOUT = 10,
};

using tBTA_FTC_EVT = uint8_t;
enum : tBTA_FTC_EVT {
  BTA_FTC_ENABLE_EVT = 0,
  BTA_FTC_OPEN_EVT = 1,
  BTA_FTC_CLOSE_EVT = 2,
  BTA_FTC_AUTH_EVT = 3,
  BTA_FTC_LIST_EVT = 4,
  BTA_FTC_PROGRESS_EVT = 5,
  BTA_FTC_PUTFILE_EVT = 6,
  BTA_FTC_GETFILE_EVT = 7,
  BTA_FTC_BI_CAPS_EVT = 8,
  BTA_FTC_THUMBNAIL_EVT = 9,
  BTA_FTC_CHDIR_EVT = 10,
  BTA_FTC_MKDIR_EVT = 11,
  BTA_FTC_REMOVE_EVT = 12,
  BTA_FTC_PHONEBOOK_EVT = 13,
  BTA_FTC_COPY_EVT = 14,
  BTA_FTC_MOVE_EVT = 15,
  BTA_FTC_PERMISSION_EVT = 16,
  BTA_FTC_LINK_TYPE_EVT = 17,
};

// Phonebook parameters of a pull or listing answer.
struct tBTA_FTC_PB_PARAM {
  uint16_t pb_size;
  uint8_t new_missed_calls;
  uint8_t present;  // bit 0 size, bit 1 missed calls
};
struct tBTA_FTC_OPEN {
  uint8_t service;
  uint16_t version;
};
struct tBTA_FTC_AUTH {
  const uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t realm_charset;
  BOOLEAN userid_required;
};
struct tBTA_FTC_LIST {
  const uint8_t* p_data;
  uint16_t len;
  BOOLEAN final;
  tBTA_FTC_STATUS status;
  const tBTA_FTC_PB_PARAM* p_param;  // phonebook listings, else null
};
struct tBTA_FTC_PROGRESS {
  uint32_t file_size;  // all ones when unknown
  uint16_t bytes;
};
struct tBTA_FTC_THUMBNAIL {
  const char* p_path;
  const char* p_handle;
};
union tBTA_FTC {
  tBTA_FTC_STATUS status;  // put, get, folder, remove, copy, move, permissions, close
  tBTA_FTC_OPEN open;
  tBTA_FTC_AUTH auth;
  tBTA_FTC_LIST list;
  tBTA_FTC_PROGRESS prog;
  tBTA_FTC_PB_PARAM pb;
  tBTA_FTC_THUMBNAIL thumb;
  const void* p_caps;  // imaging capabilities
  uint8_t link;        // 12 over AMP, 11 over BR/EDR
};
using tBTA_FTC_CBACK = void(tBTA_FTC_EVT event, tBTA_FTC* p_data);

// Folder change direction.
enum : uint8_t { BTA_FTC_FLAG_NONE = 0, BTA_FTC_FLAG_BACKUP = 1 };
// Actions.
enum : uint8_t { BTA_FTC_ACT_COPY = 0, BTA_FTC_ACT_MOVE = 1, BTA_FTC_ACT_PERMISSION = 2 };
// Phonebook order and search attribute (3 or above: not sent).
constexpr uint8_t BTA_FTC_PB_NONE = 3;

void BTA_FtcEnable(tBTA_FTC_CBACK* p_cback, uint8_t app_id);
void BTA_FtcDisable();
// nonce: non-zero asks for a reliable session; all ones resumes the stored one.
void BTA_FtcOpen(const BD_ADDR bd_addr, uint8_t sec_mask, tBTA_FTC_SERVICE_MASK services, BOOLEAN srm,
                 uint32_t nonce);
void BTA_FtcClose();
void BTA_FtcSuspend();
void BTA_FtcPutFile(const char* p_local_path);
void BTA_FtcGetFile(const char* p_remote_name, const char* p_local_path);
// Phonebook pulls: the whole phonebook (max_list 0: only its parameters) or one entry.
void BTA_FtcGetPhoneBook(const char* p_remote_name, const char* p_local_path, uint32_t filter, uint8_t format,
                         uint16_t max_list, uint16_t offset);
void BTA_FtcGetCard(const char* p_remote_name, const char* p_local_path, uint32_t filter, uint8_t format);
// A folder listing ("." or empty: the current folder).
void BTA_FtcListDir(const char* p_name);
// A phonebook listing; p_value null: no search. Values over 255 bytes are refused.
void BTA_FtcListCards(const char* p_name, uint8_t order, const char* p_value, uint8_t attribute, uint16_t max_list,
                      uint16_t offset);
void BTA_FtcChDir(const char* p_name, uint8_t flag);
void BTA_FtcMkDir(const char* p_name);
void BTA_FtcRemove(const char* p_name);
void BTA_FtcCopy(const char* p_src, const char* p_dest);
void BTA_FtcMove(const char* p_src, const char* p_dest);
void BTA_FtcSetPerms(const char* p_name, uint8_t user, uint8_t group, uint8_t other);
void BTA_FtcAuthRsp(const char* p_password, const char* p_userid);
void BTA_FtcAbort();
void BTA_FtcSetSwitchMode(uint8_t mode);

// The status an OBEX response code gives.
tBTA_FTC_STATUS bta_ftc_convert_obx_to_ftc_status(uint8_t obx_rsp);
