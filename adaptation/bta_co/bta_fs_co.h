// The file-system call-outs on the POSIX file system, under the daemon's
// root: every path a module gives is an absolute device path walked from the
// opened root folder one part at a time, never through a link or a ".."
// part, and the operation works on what that walk opened.
#pragma once

#include <cstdint>

#include "profiles/sys/bta_fs_api.h"

// The Bluetooth user and group new files are given.
constexpr uint32_t BTA_FS_CO_BT_UID = 1002;
// Phonebook server's application id (access is decided by its configuration).
constexpr uint8_t BTA_FS_CO_PBS_APP_ID = 18;

int bta_fs_convert_bta_oflags(int bta_oflags);

void bta_fs_co_open(const char* p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id);
void bta_fs_co_read(int fd, uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
void bta_fs_co_write(int fd, const uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_seek(int fd, int32_t offset, int16_t origin, uint8_t app_id);
uint16_t bta_fs_co_close(int fd, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_access(const char* p_path, int mode, BOOLEAN* p_is_dir, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_mkdir(const char* p_path, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_rmdir(const char* p_path, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_unlink(const char* p_path, uint8_t app_id);
void bta_fs_co_getdirentry(const char* p_path, BOOLEAN first_item, tBTA_FS_DIRENTRY* p_entry, uint16_t evt,
                           uint8_t app_id);
void bta_fs_co_setdir(const char* p_path, uint8_t app_id);
void bta_fs_co_copy(const char* p_src, const char* p_dest, uint32_t perms, uint16_t evt, uint8_t app_id);
void bta_fs_co_rename(const char* p_src, const char* p_dest, uint32_t perms, uint16_t evt, uint8_t app_id);
void bta_fs_co_set_perms(const char* p_path, uint32_t perms, uint16_t evt, uint8_t app_id);
void bta_fs_co_resume(uint16_t evt, uint8_t app_id);
void bta_fs_co_resume_op(uint32_t offset, uint16_t evt, uint8_t app_id);
void bta_fs_co_suspend(const BD_ADDR bd_addr, const uint8_t* p_sess_info, uint8_t ssn, uint32_t* p_timeout,
                       uint32_t* p_offset, uint8_t oper, int fd, const char* p_obj, uint32_t obj_len,
                       uint8_t app_id);
void bta_fs_co_session_info(const BD_ADDR bd_addr, const uint8_t* p_sess_info, uint8_t ssn, BOOLEAN open,
                            uint8_t* p_oper, uint8_t app_id);
void bta_fs_co_sess_ssn(int fd, uint8_t ssn, uint8_t app_id);

// The table the daemon installs with bta_fs_co_install.
extern const tBTA_FS_CO_IF bta_fs_co_funcs;
