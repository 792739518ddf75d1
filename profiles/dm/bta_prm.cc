#include "profiles/dm/bta_prm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/root.h"
#include "platform/safe_file.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/prm_ldr.h"

namespace {

constexpr tBT_TRACE_TYPE kTrcEvent = 0x0503;
constexpr tBT_TRACE_TYPE kTrcError = 0x0500;

constexpr uint16_t kHcdBufSize = 260;  // 3-byte header + up to 255 parameters
constexpr uint16_t kRawPiece = QMX7731_PRM_RAW_PIECE;
constexpr uint16_t kHcdHeader = 3;

enum : uint8_t { BTA_PRM_IDLE = 0, BTA_PRM_OPENING = 1, BTA_PRM_READING = 2, BTA_PRM_LOADING = 3 };

struct tBTA_PRM_CB {
  tBTA_PRM_CBACK p_cback;
  uint32_t file_size;
  uint32_t bytes_read;
  uint32_t address;
  int fd;
  uint8_t buf[kHcdBufSize];
  uint8_t state;
  uint8_t fs_app_id;
  uint8_t internal;
  uint8_t hcd;
};
tBTA_PRM_CB bta_prm_cb{nullptr, 0, 0, 0, -1, {}, BTA_PRM_IDLE, 0, 0, 0};

bool event_on() { return appl_trace_level.load(std::memory_order_relaxed) > 3; }

void clear_block() {
  bta_prm_cb = tBTA_PRM_CB{};
  bta_prm_cb.fd = -1;
}

void close_file() {
  if (bta_prm_cb.fd >= 0) close(bta_prm_cb.fd);
  bta_prm_cb.fd = -1;
}

// The one completion of a download; the block is cleared before the caller
// hears, so the caller may start another.
void finish(uint8_t status) {
  const tBTA_PRM_CBACK p_cback = bta_prm_cb.p_cback;
  close_file();
  clear_block();
  if (p_cback != nullptr) p_cback(status);
}

// Reads exactly n bytes unless the file ends first; -1 on a read error.
ssize_t read_full(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

void launch() {
  close_file();
  bta_prm_cb.state = BTA_PRM_LOADING;
  if (QMX7731_PrmLaunchRam() == 0) finish(1);
}

// The loader wants the next piece: at the end of the file it launches.
void next_piece() {
  tBTA_PRM_CB& cb = bta_prm_cb;
  std::memset(cb.buf, 0, sizeof cb.buf);
  cb.state = BTA_PRM_READING;
  if (cb.bytes_read >= cb.file_size) {
    launch();
    return;
  }
  uint16_t count;
  if (cb.hcd) {
    const ssize_t h = read_full(cb.fd, cb.buf, kHcdHeader);
    if (h == 0) {  // the file ended earlier than its size said
      launch();
      return;
    }
    if (h != kHcdHeader) {
      LogMsg(kTrcError, "bta_prm: short patch record header");
      finish(1);
      return;
    }
    cb.bytes_read += kHcdHeader;
    const uint8_t plen = cb.buf[2];
    const ssize_t n = read_full(cb.fd, cb.buf + kHcdHeader, plen);
    if (n != plen) {
      LogMsg(kTrcError, "bta_prm: short patch record");
      finish(1);
      return;
    }
    cb.bytes_read += plen;
    // The loader takes the whole record, header included.
    count = static_cast<uint16_t>(kHcdHeader + plen);
  } else {
    const ssize_t n = read_full(cb.fd, cb.buf, kRawPiece);
    if (n < 0) {
      LogMsg(kTrcError, "bta_prm: patch read error");
      finish(1);
      return;
    }
    if (n == 0) {
      launch();
      return;
    }
    cb.bytes_read += static_cast<uint32_t>(n);
    count = static_cast<uint16_t>(n);
  }
  cb.state = BTA_PRM_LOADING;
  if (QMX7731_PrmLoadData(cb.buf, count) == 0) finish(1);
}

}  // namespace

void BTA_PatchRam(tBTA_PRM_CBACK p_cback, const char* p_patchfile, uint8_t fs_app_id, uint32_t address) {
  close_file();
  clear_block();
  tBTA_PRM_CB& cb = bta_prm_cb;
  cb.p_cback = p_cback;
  cb.fs_app_id = fs_app_id;
  cb.address = address;
  if (p_patchfile == nullptr || p_patchfile[0] == '\0') {
    cb.state = BTA_PRM_LOADING;
    cb.internal = 1;
    QMX7731_PrmInit(bta_lower_level_prm_cback, 1, address, QMX7731_PRM_FORMAT_RAW);
    return;
  }
  cb.state = BTA_PRM_OPENING;
  const std::string_view name(p_patchfile, strnlen(p_patchfile, 4096));
  cb.hcd = name.size() >= 4 && name.substr(name.size() - 4) == ".hcd" ? 1 : 0;
  // Opened non-blocking: a FIFO planted here would hold the protocol task.
  const int fd = hvp::open_regular_read(hvp::root_path(name).c_str());
  const int err = errno;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size > 0xFFFFFFFF) {
    if (fd >= 0) close(fd);
    if (fd < 0 && err == EINVAL) {
      LogMsg(kTrcError, "bta_prm: patch file %s is not a regular file, refused", p_patchfile);
    } else {
      LogMsg(kTrcError, "bta_prm: cannot open patch file %s", p_patchfile);
    }
    finish(1);
    return;
  }
  cb.fd = fd;
  cb.file_size = static_cast<uint32_t>(st.st_size);
  cb.state = BTA_PRM_LOADING;
  QMX7731_PrmInit(bta_lower_level_prm_cback, 0, address, cb.hcd ? QMX7731_PRM_FORMAT_HCD : QMX7731_PRM_FORMAT_RAW);
}

void bta_lower_level_prm_cback(uint8_t code, uint32_t /*addr*/, uint16_t /*len*/) {
  if (event_on()) LogMsg(kTrcEvent, "bta_lower_level_prm_cback status 0x%x", code);
  if (bta_prm_cb.state == BTA_PRM_IDLE) return;  // no download of ours
  switch (code) {
    case QMX7731_PRM_NEXT:
      if (bta_prm_cb.internal) return;
      next_piece();
      return;
    case QMX7731_PRM_LAUNCHED:
      finish(0);
      return;
    case QMX7731_PRM_FAILED:
      finish(1);
      return;
    default:
      return;
  }
}
