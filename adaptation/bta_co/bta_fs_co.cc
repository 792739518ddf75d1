#include "adaptation/bta_co/bta_fs_co.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root.h"
#include "platform/safe_file.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr tBT_TRACE_TYPE kWarning = 0x0501;
constexpr tBT_TRACE_TYPE kDebug = 0x0504;
bool debug_on() { return appl_trace_level.load(std::memory_order_relaxed) > 4; }
bool warning_on() { return appl_trace_level.load(std::memory_order_relaxed) > 1; }

constexpr long kFatMagic = 0x4D44;
constexpr size_t kMaxPath = 4096;
constexpr const char* kBrowseList = "/data/misc/bluetoothd/browselist.txt";
constexpr size_t kBrowseBufSize = 8 * 1024;
// The phonebook server's supported repositories, until its configuration
// exists here: the local phonebook only.
constexpr uint8_t kPbsSupportedRepositories = 0x01;
constexpr uint8_t kPbsRepoSim = 0x02;

// A module's path, opened as far as its last name: the folder that holds
// it, and that name. Every step is taken from the folder opened before it,
// starting at the root folder, and none follows a link, so no path (and no
// link swapped in while the call-out works) leads outside the root or to
// what a link names. Refused (false): no path, a ".." part, a part that is
// a link or not a folder, a path too long.
struct FsTarget {
  hvp::UniqueFd dir;  // the folder holding `leaf`
  std::string leaf;   // "" when the path names the root folder itself
};

bool open_target(const char* p_path, FsTarget& out) {
  if (p_path == nullptr || p_path[0] == '\0') return false;
  const std::string_view path(p_path, strnlen(p_path, kMaxPath));
  if (path.size() >= kMaxPath) return false;
  hvp::UniqueFd dir(open(hvp::root_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  std::string leaf;
  for (size_t pos = 0; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!leaf.empty()) {
      hvp::UniqueFd next(openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return false;
      dir = std::move(next);
    }
    leaf.assign(part);
  }
  out.dir = std::move(dir);
  out.leaf = std::move(leaf);
  return true;
}

// The folder a path names, opened without following any link.
hvp::UniqueFd open_folder(const char* p_path) {
  FsTarget t;
  if (!open_target(p_path, t)) return hvp::UniqueFd();
  if (t.leaf.empty()) return std::move(t.dir);
  return hvp::UniqueFd(openat(t.dir.get(), t.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The access rule: the Bluetooth user's bits when it owns the file, else the
// others' bits. `fd` is the open file or folder itself (for its volume).
tBTA_FS_CO_STATUS get_access(int mode, const struct stat& st, int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return BTA_FS_CO_FAIL;
  if (fs.f_type == kFatMagic) return BTA_FS_CO_OK;
  const bool bt_owner = st.st_uid == BTA_FS_CO_BT_UID;
  mode_t need = 0;
  if (mode == BTA_FS_ACC_READ) {
    need = bt_owner ? S_IRUSR : S_IROTH;
  } else if (mode == BTA_FS_ACC_RDWR) {
    need = bt_owner ? (S_IRUSR | S_IWUSR) : (S_IROTH | S_IWOTH);
  }
  if ((st.st_mode & need) == need) return BTA_FS_CO_OK;
  if (debug_on()) LogMsg(kDebug, "*************FTP- Access Failed **********");
  return BTA_FS_CO_EACCES;
}

// Deletes everything in the open folder `fd` (whose path text, for the log,
// is `path`), links never followed: a link is removed, never what it names.
// The folder itself stays for the caller to remove. One path text is shared
// by the whole walk.
int del_path(int fd, std::string& path) {
  const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    if (dup_fd >= 0) close(dup_fd);
    if (debug_on()) LogMsg(kDebug, "opendir failed on path:%s", path.c_str());
    return -1;
  }
  const size_t base = path.size();
  int ret = 0;
  while (struct dirent* de = readdir(dir)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    const size_t len = strlen(de->d_name);
    if (base + 1 + len + 1 > kMaxPath) {
      if (debug_on()) LogMsg(kDebug, "d_name len:%d is too big", static_cast<int>(len));
      ret = -1;
      break;
    }
    path.resize(base);
    path.append(1, '/').append(de->d_name, len);
    struct stat st {};
    if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (debug_on()) LogMsg(kDebug, "lstat failed for path:%s", path.c_str());
      ret = -1;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      hvp::UniqueFd sub(openat(fd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ret = sub.valid() ? del_path(sub.get(), path) : -1;
      if (ret == 0) {
        ret = unlinkat(fd, de->d_name, AT_REMOVEDIR);
        if (debug_on()) LogMsg(kDebug, "rmdir return:%d for path:%s", ret, path.c_str());
      }
    } else {
      ret = unlinkat(fd, de->d_name, 0);
      if (ret != 0 && debug_on()) LogMsg(kDebug, "unlink failed for path:%s", path.c_str());
    }
    if (ret != 0) break;
  }
  const int saved = errno;
  closedir(dir);
  path.resize(base);
  errno = saved;
  return ret;
}

// The listing's browse list: one listing at a time, as the callers expect.
struct BrowseList {
  std::unique_ptr<char[]> buf;  // '\n', the list, NUL
  size_t len = 0;
};
BrowseList g_browse;

void browse_load() {
  g_browse = BrowseList{};
  const std::string path = hvp::root_path(kBrowseList);
  hvp::UniqueFd fd(hvp::open_regular_read(path.c_str()));
  if (fd.valid()) {
    std::unique_ptr<char[]> buf(new char[kBrowseBufSize]());
    buf[0] = '\n';
    size_t got = 1;
    // One byte stays for the terminator.
    while (got < kBrowseBufSize - 1) {
      const ssize_t n = read(fd.get(), buf.get() + got, kBrowseBufSize - 1 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    if (got > 1) {
      g_browse.buf = std::move(buf);
      g_browse.len = got;
      return;
    }
  }
  if (debug_on())
    LogMsg(kDebug, "bta_fs_co_get_browselist open %s error. or NO browse list for this directory.", kBrowseList);
}

bool browse_has(const char* name) {
  if (!g_browse.buf) return false;
  const size_t n = strlen(name);
  if (g_browse.len <= n) return false;
  const std::string_view list(g_browse.buf.get(), g_browse.len);
  std::string needle;
  needle.reserve(n + 2);
  needle.append(1, '\n').append(name, n).append(1, '\n');
  return list.find(needle) != std::string_view::npos;
}

void end_listing(tBTA_FS_DIRENTRY* p_entry, uint16_t evt) {
  if (p_entry->refdata != nullptr) closedir(static_cast<DIR*>(p_entry->refdata));
  p_entry->refdata = nullptr;
  g_browse = BrowseList{};
  bta_fs_ci_direntry(BTA_FS_CO_EODIR, evt);
}

// ---- open files and suspended sessions ----------------------------------------

// What is known of each open file: its path and where it stands (and where it
// stood before its last chunk), so that a suspended session's operation can
// be reopened where it stopped. Protocol task only.
struct OpenFile {
  int fd = -1;
  uint8_t app_id = 0;
  bool writable = false;
  uint32_t pos = 0;
  uint32_t last_pos = 0;
  std::string path;
};
std::array<OpenFile, 8> g_open;

OpenFile* tracked(int fd) {
  if (fd < 0) return nullptr;
  for (OpenFile& f : g_open) {
    if (f.fd == fd) return &f;
  }
  return nullptr;
}

void track(int fd, uint8_t app_id, bool writable, const char* p_path, uint32_t pos, uint32_t last_pos) {
  OpenFile* slot = tracked(fd);
  for (size_t i = 0; slot == nullptr && i < g_open.size(); ++i) {
    if (g_open[i].fd < 0) slot = &g_open[i];
  }
  // Without a slot the file is served as ever; only a resume of it fails.
  if (slot == nullptr) return;
  slot->fd = fd;
  slot->app_id = app_id;
  slot->writable = writable;
  slot->pos = pos;
  slot->last_pos = last_pos;
  slot->path = p_path;
}

void untrack(int fd) {
  if (OpenFile* f = tracked(fd)) *f = OpenFile{};
}

void moved(int fd, size_t n) {
  if (OpenFile* f = tracked(fd)) {
    f->last_pos = f->pos;
    f->pos = static_cast<uint32_t>(f->pos + n);
  }
}

// One stored session per application, in the daemon's private folder: a
// file of its own (0600), replaced whole, never read through a link.
constexpr const char* kSessFolder = "/data/misc/bluetoothd";
constexpr uint32_t kSessMagic = 0x48564653;
constexpr uint8_t kSessVersion = 1;
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr uint32_t kDefaultSessTimeout = 600;
constexpr size_t kSessMaxPath = 1024;
constexpr size_t kSessMaxFile = 4096;

struct SessRecord {
  BD_ADDR peer{};
  uint8_t info[BTA_FS_SESS_INFO_LEN]{};
  uint8_t ssn = 0;
  uint8_t oper = 0;
  bool has_file = false;
  bool writable = false;
  uint32_t timeout = 0;  // seconds, kNoLimit without limit
  uint64_t expires = 0;  // wall-clock seconds, 0 without limit
  uint32_t obj_len = 0;
  uint32_t size = 0;  // the file's size when suspended
  uint32_t pos = 0;
  uint32_t last_pos = 0;
  std::string file;  // the file that was open
  std::string obj;   // the object the operation is about
};

std::string sess_path(uint8_t app_id) {
  return hvp::root_path(std::string(kSessFolder) + "/ft_session_" + std::to_string(app_id));
}

uint64_t now_s() { return static_cast<uint64_t>(time(nullptr)); }

bool make_folder(const std::string& host_dir) {
  for (size_t pos = 1; pos <= host_dir.size(); ++pos) {
    if (pos != host_dir.size() && host_dir[pos] != '/') continue;
    const std::string part = host_dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return lstat(host_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void forget(uint8_t app_id) { unlink(sess_path(app_id).c_str()); }

bool store(uint8_t app_id, const SessRecord& r) {
  if (r.file.size() > kSessMaxPath || r.obj.size() > kSessMaxPath) return false;
  std::vector<uint8_t> buf(96 + r.file.size() + r.obj.size());
  hvp::ByteWriter w(buf.data(), buf.size());
  w.u32be(kSessMagic);
  w.u8(kSessVersion);
  w.u8(app_id);
  w.bytes(r.peer, BD_ADDR_LEN);
  w.bytes(r.info, sizeof r.info);
  w.u8(r.ssn);
  w.u8(r.oper);
  w.u8(static_cast<uint8_t>((r.has_file ? 1 : 0) | (r.writable ? 2 : 0)));
  w.u32be(r.timeout);
  w.u64be(r.expires);
  w.u32be(r.obj_len);
  w.u32be(r.size);
  w.u32be(r.pos);
  w.u32be(r.last_pos);
  w.u16be(static_cast<uint16_t>(r.file.size()));
  w.bytes(reinterpret_cast<const uint8_t*>(r.file.data()), r.file.size());
  w.u16be(static_cast<uint16_t>(r.obj.size()));
  w.bytes(reinterpret_cast<const uint8_t*>(r.obj.data()), r.obj.size());
  if (!w.ok() || !make_folder(hvp::root_path(kSessFolder))) return false;
  const std::string path = sess_path(app_id), tmp = path + ".new";
  unlink(tmp.c_str());
  hvp::UniqueFd fd(hvp::create_exclusive(tmp.c_str(), 0600));
  if (!fd.valid()) return false;
  const std::span<const uint8_t> data = w.written();
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The rename replaces whatever was at the name, a link included, never what it names.
  if (done != data.size() || fsync(fd.get()) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

enum class Stored { kNone, kRefused, kFound };

Stored load(uint8_t app_id, SessRecord& r) {
  const std::string path = sess_path(app_id);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Stored::kNone;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kSessMaxFile)) {
    return Stored::kRefused;
  }
  hvp::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat fst {};
  if (!fd.valid() || fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino) {
    return Stored::kRefused;
  }
  uint8_t buf[kSessMaxFile];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  hvp::ByteReader rd(buf, got);
  if (rd.u32be() != kSessMagic || rd.u8() != kSessVersion || rd.u8() != app_id) return Stored::kRefused;
  rd.bytes(r.peer, BD_ADDR_LEN);
  rd.bytes(r.info, sizeof r.info);
  r.ssn = rd.u8();
  r.oper = rd.u8();
  const uint8_t flags = rd.u8();
  r.has_file = (flags & 1) != 0;
  r.writable = (flags & 2) != 0;
  r.timeout = rd.u32be();
  r.expires = rd.u64be();
  r.obj_len = rd.u32be();
  r.size = rd.u32be();
  r.pos = rd.u32be();
  r.last_pos = rd.u32be();
  for (std::string* text : {&r.file, &r.obj}) {
    const uint16_t n = rd.u16be();
    const std::span<const uint8_t> v = rd.view(n);
    if (n > kSessMaxPath || v.size() != n || (n != 0 && std::memchr(v.data(), 0, n) != nullptr)) {
      return Stored::kRefused;
    }
    text->assign(reinterpret_cast<const char*>(v.data()), n);
  }
  if (!rd.ok() || !rd.empty() || r.pos > r.size || r.last_pos > r.pos) return Stored::kRefused;
  return Stored::kFound;
}

// Removes the part file of an operation that will not go on.
void drop_part(const SessRecord& r) {
  FsTarget t;
  if (!r.has_file || !r.writable || !open_target(r.file.c_str(), t) || t.leaf.empty()) return;
  unlinkat(t.dir.get(), t.leaf.c_str(), 0);
}

// A stored session that will not be resumed leaves nothing behind.
void discard(uint8_t app_id, const SessRecord& r) {
  drop_part(r);
  forget(app_id);
}

// The stored session of the application, when there is one that may still
// be resumed; a refused or expired one is removed on the way.
bool load_live(uint8_t app_id, SessRecord& r) {
  switch (load(app_id, r)) {
    case Stored::kNone: return false;
    case Stored::kRefused:
      if (warning_on()) LogMsg(kWarning, "[CO] stored session of app %d refused", app_id);
      forget(app_id);
      return false;
    case Stored::kFound: break;
  }
  if (r.expires != 0 && now_s() >= r.expires) {
    if (warning_on()) LogMsg(kWarning, "[CO] stored session of app %d expired", app_id);
    discard(app_id, r);
    return false;
  }
  return true;
}

// Reopens the stored operation's file at `offset` (0: where it stood); -1
// when it is gone, is no longer the file it was, or the offset lies past it.
int reopen(const SessRecord& r, uint32_t offset, uint32_t* p_pos, uint32_t* p_size) {
  FsTarget t;
  if (!r.has_file || !open_target(r.file.c_str(), t) || t.leaf.empty()) return -1;
  hvp::UniqueFd fd(openat(t.dir.get(), t.leaf.c_str(),
                          (r.writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (static_cast<uint64_t>(st.st_size) != r.size) return -1;
  const uint32_t pos = offset != 0 ? offset : r.pos;
  if (pos > r.size) return -1;
  // What a put wrote past the point it goes on from is written again.
  if (r.writable && pos < r.size && ftruncate(fd.get(), pos) != 0) return -1;
  if (lseek(fd.get(), pos, SEEK_SET) < 0) return -1;
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl >= 0) fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  *p_pos = pos;
  *p_size = r.writable ? pos : r.size;
  return fd.release();
}

}  // namespace

int bta_fs_convert_bta_oflags(int bta_oflags) {
  int oflags = O_RDONLY;
  if (bta_oflags & BTA_FS_O_RDWR) {
    oflags = O_RDWR;
  } else if (bta_oflags & BTA_FS_O_WRONLY) {
    oflags = O_WRONLY;
  }
  if (bta_oflags & BTA_FS_O_CREAT) oflags |= O_CREAT;
  if (bta_oflags & BTA_FS_O_EXCL) oflags |= O_EXCL;
  if (bta_oflags & BTA_FS_O_TRUNC) oflags |= O_TRUNC;
  return oflags;
}

void bta_fs_co_open(const char* p_path, int oflags, uint32_t, uint16_t evt, uint8_t app_id) {
  FsTarget t;
  if (!open_target(p_path, t) || t.leaf.empty()) {
    if (warning_on()) LogMsg(kWarning, "[CO] bta_fs_co_open: path refused");
    bta_fs_ci_open(-1, BTA_FS_CO_FAIL, 0, evt);
    return;
  }
  const int flags = bta_fs_convert_bta_oflags(oflags);
  // Non-blocking and no link followed: a FIFO or a link planted at the name
  // is refused rather than waited on or written through.
  int fd = openat(t.dir.get(), t.leaf.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  int err = fd < 0 ? errno : 0;
  tBTA_FS_CO_STATUS status = BTA_FS_CO_OK;
  uint32_t file_size = 0;
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      close(fd);
      fd = -1;
      err = EINVAL;
      status = BTA_FS_CO_FAIL;
    } else {
      file_size = fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
      const int fl = fcntl(fd, F_GETFL);
      if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      if ((flags & O_CREAT) && fchown(fd, BTA_FS_CO_BT_UID, BTA_FS_CO_BT_UID) == 0 && debug_on())
        LogMsg(kDebug, "\n ******CHANGED OWNERSHIP SUCCESSFULLY**********");
      track(fd, app_id, (flags & O_ACCMODE) != O_RDONLY, p_path, 0, 0);
    }
  } else {
    status = err == EACCES ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL;
  }
  if (debug_on()) {
    LogMsg(kDebug, "[CO] bta_fs_co_open: handle:%d err:%d, flags:%x, app id:%d", fd, err, oflags, app_id);
    LogMsg(kDebug, "file=%s", p_path);
  }
  bta_fs_ci_open(fd, status, file_size, evt);
}

void bta_fs_co_read(int fd, uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t app_id) {
  size_t got = 0;
  while (got < nbytes) {
    const ssize_t n = read(fd, p_buf + got, nbytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (warning_on()) LogMsg(kWarning, "[CO] bta_fs_co_read: handle:%d error=%d app_id:%d", fd, errno, app_id);
      bta_fs_ci_read(fd, 0xFFFF, BTA_FS_CO_FAIL, evt);
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  moved(fd, got);
  bta_fs_ci_read(fd, static_cast<uint16_t>(got), got < nbytes ? BTA_FS_CO_EOF : BTA_FS_CO_OK, evt);
}

void bta_fs_co_write(int fd, const uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t) {
  // A short write is carried on; one that cannot go on is a failure.
  size_t put = 0;
  while (put < nbytes) {
    const ssize_t n = write(fd, p_buf + put, nbytes - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bta_fs_ci_write(fd, BTA_FS_CO_FAIL, evt);
      return;
    }
    put += static_cast<size_t>(n);
  }
  moved(fd, put);
  bta_fs_ci_write(fd, BTA_FS_CO_OK, evt);
}

tBTA_FS_CO_STATUS bta_fs_co_seek(int fd, int32_t offset, int16_t origin, uint8_t app_id) {
  const off_t at = lseek(fd, offset, origin);
  if (at < 0) {
    if (warning_on()) LogMsg(kWarning, "[CO] bta_fs_co_seek: handle:%d error=%d app_id:%d", fd, errno, app_id);
    return BTA_FS_CO_FAIL;
  }
  if (OpenFile* f = tracked(fd)) f->pos = f->last_pos = static_cast<uint32_t>(at);
  return BTA_FS_CO_OK;
}

uint16_t bta_fs_co_close(int fd, uint8_t app_id) {
  if (debug_on()) LogMsg(kDebug, "[CO] bta_fs_co_close: handle:%d, app id:%d", fd, app_id);
  untrack(fd);
  return close(fd) == 0 ? 0 : 0xFFFF;
}

tBTA_FS_CO_STATUS bta_fs_co_access(const char* p_path, int mode, BOOLEAN* p_is_dir, uint8_t app_id) {
  *p_is_dir = FALSE;
  printf("BTA_FS_CO***********CHECKING ACCESS TO = %s\n", p_path != nullptr ? p_path : "");
  if (app_id == BTA_FS_CO_PBS_APP_ID) {
    *p_is_dir = TRUE;
    printf("BTA_FS_CO***********SUPPORTED REPO = %d\n", kPbsSupportedRepositories);
    if (p_path != nullptr && strstr(p_path, "SIM1") != nullptr && !(kPbsSupportedRepositories & kPbsRepoSim)) {
      printf("BTA_FS_CO***********RETURNING FAIL!\n");
      return BTA_FS_CO_FAIL;
    }
    printf("BTA_FS_CO***********RETURNING success!\n");
    return BTA_FS_CO_OK;
  }
  // The file itself, never what a link names.
  FsTarget t;
  hvp::UniqueFd fd;
  if (open_target(p_path, t)) {
    fd = t.leaf.empty() ? std::move(t.dir)
                        : hvp::UniqueFd(openat(t.dir.get(), t.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) {
    if (debug_on()) LogMsg(kDebug, "stat() failed! ");
    return BTA_FS_CO_FAIL;
  }
  if (S_ISDIR(st.st_mode)) *p_is_dir = TRUE;
  return get_access(mode, st, fd.get());
}

tBTA_FS_CO_STATUS bta_fs_co_mkdir(const char* p_path, uint8_t app_id) {
  FsTarget t;
  // 0777 under the umask: a directory needs its search bits.
  if (open_target(p_path, t) && !t.leaf.empty() && mkdirat(t.dir.get(), t.leaf.c_str(), 0777) == 0)
    return BTA_FS_CO_OK;
  if (warning_on())
    LogMsg(kWarning, "[CO] bta_fs_co_mkdir: error=%d, path [%s] app_id:%d", errno, p_path ? p_path : "", app_id);
  return BTA_FS_CO_FAIL;
}

tBTA_FS_CO_STATUS bta_fs_co_rmdir(const char* p_path, uint8_t app_id) {
  if (debug_on())
    LogMsg(kDebug, "bta_fs_co_rmdir( app_id: %d ): path_len: %d", app_id,
           static_cast<int>(p_path != nullptr ? strnlen(p_path, kMaxPath) : 0));
  FsTarget t;
  struct stat st {};
  // The parent: the folder opened on the way, checked and used as one.
  if (!open_target(p_path, t) || t.leaf.empty() || fstat(t.dir.get(), &st) != 0) {
    if (debug_on()) LogMsg(kDebug, "bta_fs_co_rmdir()::stat(dirName) failed");
    return BTA_FS_CO_FAIL;
  }
  tBTA_FS_CO_STATUS status = get_access(BTA_FS_ACC_RDWR, st, t.dir.get());
  if (status != BTA_FS_CO_OK) {
    if (debug_on()) LogMsg(kDebug, "bta_fs_co_rmdir()::getAccess(dirName) FAILED");
    return status;
  }
  // The folder itself; a link given as the path is refused, not followed.
  hvp::UniqueFd fd(openat(t.dir.get(), t.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    if (debug_on()) LogMsg(kDebug, "bta_fs_co_rmdir()::stat(p_path) FAILED");
    return BTA_FS_CO_FAIL;
  }
  status = get_access(BTA_FS_ACC_RDWR, st, fd.get());
  if (status != BTA_FS_CO_OK) {
    if (debug_on()) LogMsg(kDebug, "bta_fs_co_rmdir()::getAccess(p_path) FAILED");
    return status;
  }
  std::string text(p_path, strnlen(p_path, kMaxPath));
  int ret = del_path(fd.get(), text);
  if (ret == 0) {
    ret = unlinkat(t.dir.get(), t.leaf.c_str(), AT_REMOVEDIR);
    if (debug_on()) LogMsg(kDebug, "rmdir return:%d for path:%s", ret, text.c_str());
  }
  if (ret != 0) {
    const int err = errno;
    if (warning_on()) LogMsg(kWarning, "bta_fs_co_rmdir():rmdir/del_path FAILED with err: %d", err);
    if (err == EACCES) return BTA_FS_CO_EACCES;
    if (err == ENOTEMPTY) return BTA_FS_CO_ENOTEMPTY;
    return BTA_FS_CO_FAIL;
  }
  return BTA_FS_CO_OK;
}

tBTA_FS_CO_STATUS bta_fs_co_unlink(const char* p_path, uint8_t) {
  FsTarget t;
  struct stat st {};
  if (!open_target(p_path, t) || t.leaf.empty() || fstat(t.dir.get(), &st) != 0) {
    if (debug_on()) LogMsg(kDebug, "stat() failed! ");
    return BTA_FS_CO_FAIL;
  }
  const tBTA_FS_CO_STATUS status = get_access(BTA_FS_ACC_RDWR, st, t.dir.get());
  if (status != BTA_FS_CO_OK) return status;
  if (unlinkat(t.dir.get(), t.leaf.c_str(), 0) == 0) return BTA_FS_CO_OK;
  return errno == EACCES ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL;
}

void bta_fs_co_getdirentry(const char* p_path, BOOLEAN first_item, tBTA_FS_DIRENTRY* p_entry, uint16_t evt,
                           uint8_t) {
  if (debug_on()) LogMsg(kDebug, "**BTA_FS_CO_USES_CUSTOM_BROWSELIST**  bta_fs_ci_direntry ********* ");
  if (first_item) {
    if (p_entry->refdata != nullptr) closedir(static_cast<DIR*>(p_entry->refdata));
    p_entry->refdata = nullptr;
    p_entry->filesize = 0;
    p_entry->crtime[0] = '\0';
    p_entry->mode = BTA_FS_A_DIR;
    std::strcpy(p_entry->p_name, ".");
    if (debug_on()) LogMsg(kDebug, "**BTA_FS_CO_USES_CUSTOM_BROWSELIST** Wait for AccessRsp(0) for bta_fs_ci_direntry");
    return;
  }
  if (p_entry->refdata == nullptr) {
    hvp::UniqueFd folder = open_folder(p_path);
    DIR* dir = folder.valid() ? fdopendir(folder.get()) : nullptr;
    if (dir != nullptr) folder.release();
    if (dir == nullptr) {
      if (debug_on()) LogMsg(kDebug, "bta_fs_co_getdirentry opendir ERROR p_path:%s", p_path ? p_path : "");
      end_listing(p_entry, evt);
      return;
    }
    p_entry->refdata = dir;
    browse_load();
  }
  DIR* dir = static_cast<DIR*>(p_entry->refdata);
  while (struct dirent* de = readdir(dir)) {
    struct stat st {};
    p_entry->filesize = 0;
    p_entry->mode = 0;
    p_entry->crtime[0] = '\0';
    // Links are not followed: a link is listed as a file, never as what it names.
    if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      p_entry->filesize = static_cast<uint32_t>(st.st_size);
      struct tm tm {};
      // The stamp says UTC ("Z"), so it is made from UTC.
      if (gmtime_r(&st.st_mtime, &tm) != nullptr && tm.tm_year + 1900 <= 9999) {
        char stamp[64];
        const int n = snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (n > 0 && static_cast<size_t>(n) < sizeof p_entry->crtime) std::memcpy(p_entry->crtime, stamp, n + 1);
      }
    }
    if (S_ISDIR(st.st_mode)) {
      p_entry->mode = BTA_FS_A_DIR;
    } else {
      p_entry->mode = BTA_FS_A_RDONLY;
      if (!browse_has(de->d_name)) {
        if (debug_on()) LogMsg(kDebug, "%s NOT FOUND from the list. SKIP this file!", de->d_name);
        continue;
      }
      if (debug_on()) LogMsg(kDebug, "[FOUND] %s", de->d_name);
    }
    const size_t n = strnlen(de->d_name, p_bta_fs_cfg->max_file_len);
    std::memcpy(p_entry->p_name, de->d_name, n);
    p_entry->p_name[n] = '\0';
    if (debug_on()) LogMsg(kDebug, "calling bta_fs_ci_direntry : co_status(%d)", BTA_FS_CO_OK);
    bta_fs_ci_direntry(BTA_FS_CO_OK, evt);
    return;
  }
  end_listing(p_entry, evt);
}

void bta_fs_co_setdir(const char* p_path, uint8_t) {
  if (debug_on()) LogMsg(kDebug, "Entered %s. New path: %s", "bta_fs_co_setdir", p_path ? p_path : "");
}

// Copy and rename work on the folders the walks opened, never through a
// link; a rename replaces what its destination names (a whole put over the
// file it replaces), a copy never does.
void bta_fs_co_copy(const char* p_src, const char* p_dest, uint32_t, uint16_t evt, uint8_t) {
  FsTarget from, to;
  if (!open_target(p_src, from) || from.leaf.empty() || !open_target(p_dest, to) || to.leaf.empty()) {
    bta_fs_ci_action(BTA_FS_CO_FAIL, evt);
    return;
  }
  hvp::UniqueFd in(openat(from.dir.get(), from.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    bta_fs_ci_action(BTA_FS_CO_FAIL, evt);
    return;
  }
  hvp::UniqueFd out(
      openat(to.dir.get(), to.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    bta_fs_ci_action(errno == EACCES ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL, evt);
    return;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = write(out.get(), buf + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      put += w;
    }
    if (!ok) break;
  }
  if (!ok) unlinkat(to.dir.get(), to.leaf.c_str(), 0);
  bta_fs_ci_action(ok ? BTA_FS_CO_OK : BTA_FS_CO_FAIL, evt);
}
// Both names stay under the root, neither through a link; the target is
// replaced at once, so a reader sees the old object or the new one whole.
void bta_fs_co_rename(const char* p_src, const char* p_dest, uint32_t, uint16_t evt, uint8_t) {
  FsTarget from, to;
  if (!open_target(p_src, from) || from.leaf.empty() || !open_target(p_dest, to) || to.leaf.empty()) {
    if (warning_on()) LogMsg(kWarning, "[CO] bta_fs_co_rename: path refused");
    bta_fs_ci_action(BTA_FS_CO_FAIL, evt);
    return;
  }
  const int rc = renameat(from.dir.get(), from.leaf.c_str(), to.dir.get(), to.leaf.c_str());
  bta_fs_ci_action(rc == 0 ? BTA_FS_CO_OK : errno == EACCES ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL, evt);
}
// The user, group and other bytes (bit 0 read, bit 1 write) become the
// file's mode bits; a folder keeps search wherever it can be read. Only a
// file or folder under the root is changed, never through a link.
void bta_fs_co_set_perms(const char* p_path, uint32_t perms, uint16_t evt, uint8_t) {
  FsTarget t;
  hvp::UniqueFd fd;
  struct stat st {};
  if (open_target(p_path, t) && !t.leaf.empty()) {
    fd = hvp::UniqueFd(openat(t.dir.get(), t.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    if (warning_on()) LogMsg(kWarning, "[CO] bta_fs_co_set_perms: path refused");
    bta_fs_ci_action(BTA_FS_CO_FAIL, evt);
    return;
  }
  mode_t mode = 0;
  for (int shift = 0; shift < 3; ++shift) {
    const uint8_t who = static_cast<uint8_t>(perms >> (8 * shift));
    mode_t bits = 0;
    if (who & 0x01) bits |= S_IROTH | (S_ISDIR(st.st_mode) ? S_IXOTH : 0);
    if (who & 0x02) bits |= S_IWOTH;
    mode |= bits << (3 * shift);
  }
  const int rc = fchmod(fd.get(), mode);
  bta_fs_ci_action(rc == 0 ? BTA_FS_CO_OK : errno == EPERM ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL, evt);
}

// Reliable sessions: the suspended session of each application is stored
// with the file its operation had open, and that file is reopened where the
// operation stopped when the session is resumed.
void bta_fs_co_resume(uint16_t evt, uint8_t app_id) {
  SessRecord r;
  if (!load_live(app_id, r)) {
    bta_fs_ci_resume(nullptr, 0, 0, 0, 0, 0, nullptr, BTA_FS_CO_FAIL, evt);
    return;
  }
  const uint64_t now = now_s();
  const uint32_t left = r.expires == 0 ? kNoLimit : static_cast<uint32_t>(r.expires - now);
  if (debug_on()) LogMsg(kDebug, "[CO] bta_fs_co_resume: ssn:%d oper:%d left:%u", r.ssn, r.oper, left);
  bta_fs_ci_resume(r.peer, left, r.pos, r.obj_len, r.ssn, r.oper, r.info, BTA_FS_CO_OK, evt);
}

void bta_fs_co_resume_op(uint32_t offset, uint16_t evt, uint8_t app_id) {
  SessRecord r;
  if (!load_live(app_id, r)) {
    bta_fs_ci_resume_op(-1, offset, BTA_FS_CO_FAIL, nullptr, 0, 0, offset, evt);
    return;
  }
  uint32_t pos = 0, size = 0;
  const int fd = reopen(r, offset, &pos, &size);
  if (fd < 0) {
    if (warning_on()) LogMsg(kWarning, "[CO] bta_fs_co_resume_op: [%s] cannot go on at 0x%x", r.file.c_str(), offset);
    discard(app_id, r);
    bta_fs_ci_resume_op(-1, offset, BTA_FS_CO_FAIL, r.obj.c_str(), 0, r.obj_len, offset, evt);
    return;
  }
  // Used up: a session suspended again is stored again.
  forget(app_id);
  const uint32_t last_pos = pos == r.pos ? r.last_pos : pos;
  track(fd, app_id, r.writable, r.file.c_str(), pos, last_pos);
  if (debug_on()) LogMsg(kDebug, "[CO] bta_fs_co_resume_op: handle:%d at 0x%x of 0x%x", fd, pos, r.size);
  bta_fs_ci_resume_op(fd, pos, BTA_FS_CO_OK, r.obj.c_str(), size, r.obj_len, last_pos, evt);
}

void bta_fs_co_suspend(const BD_ADDR bd_addr, const uint8_t* p_sess_info, uint8_t ssn, uint32_t* p_timeout,
                       uint32_t* p_offset, uint8_t oper, int fd, const char* p_obj, uint32_t obj_len,
                       uint8_t app_id) {
  SessRecord r;
  if (bd_addr != nullptr) std::memcpy(r.peer, bd_addr, BD_ADDR_LEN);
  if (p_sess_info != nullptr) std::memcpy(r.info, p_sess_info, sizeof r.info);
  r.ssn = ssn;
  r.oper = oper;
  r.obj_len = obj_len;
  uint32_t timeout = p_timeout != nullptr ? *p_timeout : 0;
  if (timeout == 0 && p_sess_info != nullptr) {
    hvp::ByteReader rd(p_sess_info + 24, 4);
    timeout = rd.u32be();
  }
  if (timeout == 0) timeout = kDefaultSessTimeout;
  r.timeout = timeout;
  r.expires = timeout == kNoLimit ? 0 : now_s() + timeout;
  if (p_timeout != nullptr) *p_timeout = timeout;
  const OpenFile* f = tracked(fd);
  struct stat st {};
  if (f != nullptr && f->app_id == app_id && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    r.has_file = true;
    r.writable = f->writable;
    r.size = static_cast<uint32_t>(st.st_size);
    r.pos = f->pos <= r.size ? f->pos : r.size;
    r.last_pos = f->last_pos <= r.pos ? f->last_pos : r.pos;
    r.file = f->path;
    r.obj = p_obj != nullptr && p_obj[0] != '\0' ? p_obj : f->path;
  }
  if (p_offset != nullptr) *p_offset = r.pos;
  const bool ok = store(app_id, r);
  if (!ok && warning_on()) LogMsg(kWarning, "[CO] bta_fs_co_suspend: the session could not be stored (%d)", errno);
  if (debug_on()) LogMsg(kDebug, "[CO] bta_fs_co_suspend: ssn:%d oper:%d offset:0x%x stored:%d", ssn, oper, r.pos, ok);
}

void bta_fs_co_session_info(const BD_ADDR bd_addr, const uint8_t* p_sess_info, uint8_t ssn, BOOLEAN open,
                            uint8_t* p_oper, uint8_t app_id) {
  if (p_sess_info == nullptr) return;
  SessRecord r;
  if (!load_live(app_id, r)) return;
  // Only the stored session itself: its id, from the same peer.
  if (std::memcmp(r.info, p_sess_info, 16) != 0 || (bd_addr != nullptr && std::memcmp(r.peer, bd_addr, 6) != 0)) {
    return;
  }
  if (debug_on()) LogMsg(kDebug, "[CO] bta_fs_co_session_info: ssn:%d open:%d oper:%d", ssn, open, r.oper);
  if (open) {
    if (p_oper != nullptr) *p_oper = r.oper;
    // With no operation to go on nothing asks for the record again: used up
    // here, stored again if the session is suspended again.
    if (r.oper == 0) forget(app_id);
  } else {
    discard(app_id, r);
  }
}

void bta_fs_co_sess_ssn(int fd, uint8_t ssn, uint8_t app_id) {
  OpenFile* f = tracked(fd);
  if (f == nullptr || f->app_id != app_id) return;
  if (debug_on()) LogMsg(kDebug, "[CO] bta_fs_co_sess_ssn: handle:%d ssn:%d back to 0x%x", fd, ssn, f->last_pos);
  if (f->last_pos == f->pos) return;
  // The peer asks for the last chunk again: it is read (or written) again.
  if (f->writable && ftruncate(fd, f->last_pos) != 0) return;
  if (lseek(fd, f->last_pos, SEEK_SET) < 0) return;
  f->pos = f->last_pos;
}

const tBTA_FS_CO_IF bta_fs_co_funcs{
    bta_fs_co_open,   bta_fs_co_read,      bta_fs_co_write,   bta_fs_co_seek,         bta_fs_co_close,
    bta_fs_co_access, bta_fs_co_mkdir,     bta_fs_co_rmdir,   bta_fs_co_unlink,       bta_fs_co_getdirentry,
    bta_fs_co_setdir, bta_fs_co_copy,      bta_fs_co_rename,  bta_fs_co_set_perms,    bta_fs_co_resume,
    bta_fs_co_resume_op, bta_fs_co_suspend, bta_fs_co_session_info, bta_fs_co_sess_ssn,
};
