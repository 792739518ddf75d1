// The file-system call-ins, and the table of call-outs in use.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "profiles/sys/bta_fs_api.h"

namespace {

// Carries file-system answers back to the profile modules and holds the table of call-outs they go
// through. Each call-in fills a zeroed GKI buffer, sets the caller's event in its header and posts
// it with bta_sys_sendmsg. The default table uses the same call-ins to report failure, so a module
// handles a missing file system on its normal answer path.
constexpr tBTA_FS_CFG bta_fs_cfg{256, 294, '/'};

// T must begin with a BT_HDR named hdr. The zeroing matters: fields a call-in leaves alone, such
// as p_file in an open answer or p_addr in a resume answer, reach the module as null.
template <typename T>
T* new_msg(uint16_t evt) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = evt;
  return p;
}

// Without a file system every request fails at once, so no module waits.
void none_open(const char*, int, uint32_t, uint16_t evt, uint8_t) { bta_fs_ci_open(-1, BTA_FS_CO_FAIL, 0, evt); }
// Hands back the caller's fd with zero bytes read, so the answer still names the file it belongs
// to.
void none_read(int fd, uint8_t*, uint16_t, uint16_t evt, uint8_t, uint8_t) {
  bta_fs_ci_read(fd, 0, BTA_FS_CO_FAIL, evt);
}
void none_write(int fd, const uint8_t*, uint16_t, uint16_t evt, uint8_t, uint8_t) {
  bta_fs_ci_write(fd, BTA_FS_CO_FAIL, evt);
}
tBTA_FS_CO_STATUS none_seek(int, int32_t, int16_t, uint8_t) { return BTA_FS_CO_FAIL; }
uint16_t none_close(int, uint8_t) { return 0xFFFF; }
tBTA_FS_CO_STATUS none_access(const char*, int, BOOLEAN*, uint8_t) { return BTA_FS_CO_FAIL; }
// Stands in for mkdir, rmdir and unlink, which share this signature.
tBTA_FS_CO_STATUS none_path(const char*, uint8_t) { return BTA_FS_CO_FAIL; }
void none_getdirentry(const char*, BOOLEAN, tBTA_FS_DIRENTRY*, uint16_t evt, uint8_t) {
  bta_fs_ci_direntry(BTA_FS_CO_FAIL, evt);
}
// This call-out has neither an event nor a result, so there is no failure to report.
void none_setdir(const char*, uint8_t) {}
void none_copy(const char*, const char*, uint32_t, uint16_t evt, uint8_t) { bta_fs_ci_action(BTA_FS_CO_FAIL, evt); }
void none_perms(const char*, uint32_t, uint16_t evt, uint8_t) { bta_fs_ci_action(BTA_FS_CO_FAIL, evt); }

void none_resume(uint16_t evt, uint8_t) {
  bta_fs_ci_resume(nullptr, 0, 0, 0, 0, 0, nullptr, BTA_FS_CO_FAIL, evt);
}
void none_resume_op(uint32_t offset, uint16_t evt, uint8_t) {
  // With no file reopened, fd is -1 and the requested offset is echoed as both the current and the
  // last position.
  bta_fs_ci_resume_op(-1, offset, BTA_FS_CO_FAIL, nullptr, 0, 0, offset, evt);
}
// Leaves *p_timeout and *p_offset as the caller set them, so the caller must initialise them.
void none_suspend(const BD_ADDR, const uint8_t*, uint8_t, uint32_t*, uint32_t*, uint8_t, int, const char*, uint32_t,
                  uint8_t) {}
void none_session_info(const BD_ADDR, const uint8_t*, uint8_t, BOOLEAN, uint8_t*, uint8_t) {}
void none_sess_ssn(int, uint8_t, uint8_t) {}

// Filled by position, so the order must follow tBTA_FS_CO_IF. Neighbours with the same signature,
// such as copy and rename, could be swapped without a compile error.
constexpr tBTA_FS_CO_IF kNoFs{none_open,    none_read,      none_write,   none_seek,         none_close,
                              none_access,  none_path,      none_path,    none_path,         none_getdirentry,
                              none_setdir,  none_copy,      none_copy,    none_perms,        none_resume,
                              none_resume_op, none_suspend, none_session_info, none_sess_ssn};

// Starts at the failing table and is never set to null, so callers can use bta_fs_co_if() without
// a null check. Being atomic, it can be read from one thread while another installs a table.
std::atomic<const tBTA_FS_CO_IF*> g_co_if{&kNoFs};

}  // namespace

const tBTA_FS_CFG* p_bta_fs_cfg = &bta_fs_cfg;

// Keeps the pointer, not a copy: the installed table must outlive its use.
void bta_fs_co_install(const tBTA_FS_CO_IF* p_if) { g_co_if.store(p_if != nullptr ? p_if : &kNoFs); }
const tBTA_FS_CO_IF* bta_fs_co_if() { return g_co_if.load(); }

void bta_fs_ci_open(int fd, tBTA_FS_CO_STATUS status, uint32_t file_size, uint16_t evt) {
  auto* p = new_msg<tBTA_FS_CI_OPEN_EVT>(evt);
  if (p == nullptr) return;
  p->status = status;
  p->file_size = file_size;
  p->fd = fd;
  bta_sys_sendmsg(p);
}

void bta_fs_ci_read(int fd, uint16_t num_bytes_read, tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto* p = new_msg<tBTA_FS_CI_READ_EVT>(evt);
  if (p == nullptr) return;
  p->status = status;
  p->fd = fd;
  p->num_read = num_bytes_read;
  bta_sys_sendmsg(p);
}

void bta_fs_ci_write(int fd, tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto* p = new_msg<tBTA_FS_CI_WRITE_EVT>(evt);
  if (p == nullptr) return;
  p->status = status;
  p->fd = fd;
  bta_sys_sendmsg(p);
}

void bta_fs_ci_direntry(tBTA_FS_CO_STATUS status, uint16_t evt) {
  // 0xFFFF means the caller chose no event, and the answer then goes out as 0x0807; any other
  // value is used unchanged.
  auto* p = new_msg<tBTA_FS_CI_GETDIR_EVT>(evt == 0xFFFF ? BTA_FS_CO_DIRENTRY_EVT_DEFAULT : evt);
  if (p == nullptr) return;
  p->status = status;
  bta_sys_sendmsg(p);
}

void bta_fs_ci_action(tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto* p = new_msg<tBTA_FS_CI_ACTION_EVT>(evt);
  if (p == nullptr) return;
  p->status = status;
  bta_sys_sendmsg(p);
}

void bta_fs_ci_resume_op(int fd, uint32_t offset, tBTA_FS_CO_STATUS status, const char* p_name, uint32_t file_size,
                         uint32_t obj_len, uint32_t last_offset, uint16_t evt) {
  // Bounds the name at max_path_len, 294 here: a longer one is cut, and the sum below stays small
  // enough for the uint16_t cast.
  const size_t name_len = p_name != nullptr ? strnlen(p_name, p_bta_fs_cfg->max_path_len) : 0;
  // An 8-character path adds 9 bytes, the last for the terminator. An empty path still adds 1 and
  // gives a non-null p_file, unlike a null one.
  const size_t need = sizeof(tBTA_FS_CI_RESUME_OP_EVT) + (p_name != nullptr ? name_len + 1 : 0);
  auto* p = static_cast<tBTA_FS_CI_RESUME_OP_EVT*>(GKI_getbuf(static_cast<uint16_t>(need)));
  if (p == nullptr) return;
  std::memset(p, 0, need);
  p->hdr.event = evt;
  p->status = status;
  p->file_size = file_size;
  p->fd = fd;
  p->offset = offset;
  p->obj_len = obj_len;
  p->last_offset = last_offset;
  if (p_name != nullptr) {
    // p + 1 is the first byte after the struct. Name and message share one buffer, so p_file is
    // valid only until the message is freed.
    char* p_copy = reinterpret_cast<char*>(p + 1);
    std::memcpy(p_copy, p_name, name_len);
    p_copy[name_len] = '\0';
    p->p_file = p_copy;
  }
  bta_sys_sendmsg(p);
}

void bta_fs_ci_resume(const BD_ADDR bd_addr, uint32_t v1, uint32_t v2, uint32_t v3, uint8_t b1, uint8_t b2,
                      const uint8_t* p_sess_info, tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto* p = new_msg<tBTA_FS_CI_RESUME_EVT>(evt);
  if (p == nullptr) return;
  p->status = status;
  if (bd_addr != nullptr) {
    std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
    // Points into the message itself, so the receiver does not depend on the caller's address once
    // this returns.
    p->p_addr = p->bd_addr;
  }
  p->sess_u32[0] = v1;
  p->sess_u32[1] = v2;
  p->sess_u32[2] = v3;
  p->sess_u8[0] = b1;
  p->sess_u8[1] = b2;
  // Copies a fixed 32 bytes, so a non-null record must be at least that long; without one the
  // field stays zero.
  if (p_sess_info != nullptr) std::memcpy(p->sess_info, p_sess_info, BTA_FS_SESS_INFO_LEN);
  bta_sys_sendmsg(p);
}
