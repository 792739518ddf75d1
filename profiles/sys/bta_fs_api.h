// The file-system call-outs the profile modules use and the call-in messages
// that answer them. The call-outs live with the platform adaptation, above
// the modules, so they are reached through the table the daemon installs at
// start; until then every operation fails at once.
#pragma once

#include <cstdint>

#include "profiles/sys/bta_sys.h"

using tBTA_FS_OFLAGS = uint16_t;
constexpr tBTA_FS_OFLAGS BTA_FS_O_RDONLY = 0x0000;
constexpr tBTA_FS_OFLAGS BTA_FS_O_WRONLY = 0x0001;
constexpr tBTA_FS_OFLAGS BTA_FS_O_RDWR = 0x0002;
constexpr tBTA_FS_OFLAGS BTA_FS_O_CREAT = 0x0100;
constexpr tBTA_FS_OFLAGS BTA_FS_O_EXCL = 0x0200;
constexpr tBTA_FS_OFLAGS BTA_FS_O_TRUNC = 0x1000;

using tBTA_FS_CO_STATUS = uint16_t;
enum : uint16_t {
  BTA_FS_CO_OK = 0,
  BTA_FS_CO_FAIL = 1,
  BTA_FS_CO_EACCES = 2,
  BTA_FS_CO_ENOTEMPTY = 3,
  BTA_FS_CO_EOF = 4,
  BTA_FS_CO_EODIR = 5,
};

constexpr uint8_t BTA_FS_ACC_READ = 4;
constexpr uint8_t BTA_FS_ACC_RDWR = 6;

constexpr uint8_t BTA_FS_A_RDONLY = 0x01;
constexpr uint8_t BTA_FS_A_DIR = 0x02;
constexpr uint16_t BTA_FS_CO_DIRENTRY_EVT_DEFAULT = 0x0807;

struct tBTA_FS_DIRENTRY {
  void* refdata;  // the open directory stream between calls, null when none
  uint32_t filesize;
  char crtime[20];  // "YYYYMMDDTHHMMSSZ", empty when unknown
  char* p_name;     // the caller's buffer, p_bta_fs_cfg->max_file_len + 1 bytes
  uint8_t mode;
};

struct tBTA_FS_CFG {
  uint16_t max_file_len;
  uint16_t max_path_len;
  uint8_t path_separator;
};
extern const tBTA_FS_CFG* p_bta_fs_cfg;

// Call-in messages: the header's event is the caller's event id.
struct tBTA_FS_CI_OPEN_EVT {
  BT_HDR hdr;
  tBTA_FS_CO_STATUS status;
  uint32_t file_size;
  int fd;
  const char* p_file;  // always null
};
struct tBTA_FS_CI_READ_EVT {
  BT_HDR hdr;
  tBTA_FS_CO_STATUS status;
  int fd;
  uint16_t num_read;
};
struct tBTA_FS_CI_WRITE_EVT {
  BT_HDR hdr;
  tBTA_FS_CO_STATUS status;
  int fd;
};
struct tBTA_FS_CI_GETDIR_EVT {
  BT_HDR hdr;
  tBTA_FS_CO_STATUS status;
};
struct tBTA_FS_CI_ACTION_EVT {
  BT_HDR hdr;
  tBTA_FS_CO_STATUS status;
};

// The answers of the reliable-session call-outs: a resumed operation (the
// name copy follows the message) and a resumed session. A resumed operation
// answers on its module's open event, so its first fields are an open's.
struct tBTA_FS_CI_RESUME_OP_EVT {
  BT_HDR hdr;
  tBTA_FS_CO_STATUS status;
  uint32_t file_size;
  int fd;              // the file reopened where the operation stopped, -1 when none
  const char* p_file;  // the copy after the message: the object's path, null when none
  uint32_t offset;     // where the file stands
  uint32_t obj_len;    // the object's length as the operation knew it
  uint32_t last_offset;  // where it stood before its last chunk (asked again, the chunk starts there)
};
constexpr int BTA_FS_SESS_INFO_LEN = 32;
struct tBTA_FS_CI_RESUME_EVT {
  BT_HDR hdr;
  tBTA_FS_CO_STATUS status;
  const uint8_t* p_addr;  // points at bd_addr, null when none was given
  uint32_t sess_u32[3];   // the stored session's time-out left, object offset and object length
  uint8_t sess_u8[2];     // its sequence number and operation
  BD_ADDR bd_addr;
  uint8_t sess_info[BTA_FS_SESS_INFO_LEN];  // its session record
};

// Call-ins: post the answer to the asking module (any task; nothing without a buffer).
void bta_fs_ci_open(int fd, tBTA_FS_CO_STATUS status, uint32_t file_size, uint16_t evt);
void bta_fs_ci_read(int fd, uint16_t num_bytes_read, tBTA_FS_CO_STATUS status, uint16_t evt);
void bta_fs_ci_write(int fd, tBTA_FS_CO_STATUS status, uint16_t evt);
void bta_fs_ci_direntry(tBTA_FS_CO_STATUS status, uint16_t evt);
void bta_fs_ci_action(tBTA_FS_CO_STATUS status, uint16_t evt);
void bta_fs_ci_resume_op(int fd, uint32_t offset, tBTA_FS_CO_STATUS status, const char* p_name, uint32_t file_size,
                         uint32_t obj_len, uint32_t last_offset, uint16_t evt);
void bta_fs_ci_resume(const BD_ADDR bd_addr, uint32_t v1, uint32_t v2, uint32_t v3, uint8_t b1, uint8_t b2,
                      const uint8_t* p_sess_info, tBTA_FS_CO_STATUS status, uint16_t evt);

// The call-outs, protocol task only. Those with an event answer through the
// call-in of that event; the others by their result.
struct tBTA_FS_CO_IF {
  void (*open)(const char* p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id);
  void (*read)(int fd, uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
  void (*write)(int fd, const uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
  tBTA_FS_CO_STATUS (*seek)(int fd, int32_t offset, int16_t origin, uint8_t app_id);
  uint16_t (*close)(int fd, uint8_t app_id);
  tBTA_FS_CO_STATUS (*access)(const char* p_path, int mode, BOOLEAN* p_is_dir, uint8_t app_id);
  tBTA_FS_CO_STATUS (*mkdir)(const char* p_path, uint8_t app_id);
  tBTA_FS_CO_STATUS (*rmdir)(const char* p_path, uint8_t app_id);
  tBTA_FS_CO_STATUS (*unlink)(const char* p_path, uint8_t app_id);
  void (*getdirentry)(const char* p_path, BOOLEAN first_item, tBTA_FS_DIRENTRY* p_entry, uint16_t evt,
                      uint8_t app_id);
  void (*setdir)(const char* p_path, uint8_t app_id);
  void (*copy)(const char* p_src, const char* p_dest, uint32_t perms, uint16_t evt, uint8_t app_id);
  void (*rename)(const char* p_src, const char* p_dest, uint32_t perms, uint16_t evt, uint8_t app_id);
  void (*set_perms)(const char* p_path, uint32_t perms, uint16_t evt, uint8_t app_id);
  // Reliable sessions. A suspend stores the session with the operation under
  // way: its open file (`fd`), where that file stands, the object's path and
  // length; `*p_offset` is set to where the file stands. Resume answers the
  // stored session (bta_fs_ci_resume); session_info tells a session opened
  // (`open`, the stored operation given back in *p_oper when the session is
  // the stored one) or ended (its record forgotten); resume_op reopens the
  // stored operation's file at `offset` (0: where it stood) and answers
  // bta_fs_ci_resume_op; sess_ssn steps the file back over its last chunk,
  // which the peer asks for again.
  void (*resume)(uint16_t evt, uint8_t app_id);
  void (*resume_op)(uint32_t offset, uint16_t evt, uint8_t app_id);
  void (*suspend)(const BD_ADDR bd_addr, const uint8_t* p_sess_info, uint8_t ssn, uint32_t* p_timeout,
                  uint32_t* p_offset, uint8_t oper, int fd, const char* p_obj, uint32_t obj_len, uint8_t app_id);
  void (*session_info)(const BD_ADDR bd_addr, const uint8_t* p_sess_info, uint8_t ssn, BOOLEAN open,
                       uint8_t* p_oper, uint8_t app_id);
  void (*sess_ssn)(int fd, uint8_t ssn, uint8_t app_id);
};
// Installed once at start, before any module runs; null restores the failing table.
void bta_fs_co_install(const tBTA_FS_CO_IF* p_if);
const tBTA_FS_CO_IF* bta_fs_co_if();
