/*
 * Downloads a controller patch piece by piece, from a file or from the built-in image.
 * BTA_PatchRam queues a start, and from then on bta_prm_hdl_event moves the download along as file
 * answers and loader events arrive. With a file the cycle is read, load, wait for the loader's
 * next event, read again, until the file is used up and the patch is launched. All progress is
 * held in bta_prm_cb, so there is one download at a time, and finish releases its file and buffer.
 */
#include "profiles/dm/bta_prm.h"

#include <cstring>
#include <string_view>

#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/prm_ldr.h"

namespace {

constexpr tBT_TRACE_TYPE kTrcEvent = 0x0503;
constexpr tBT_TRACE_TYPE kTrcError = 0x0500;
bool event_on() { return appl_trace_level.load(std::memory_order_relaxed) > 3; }

constexpr uint16_t kHcdBufSize = 260;  // 3-byte header + up to 255 parameters
constexpr uint16_t kRawBufSize = QMX7731_PRM_RAW_PIECE;
constexpr uint16_t kHcdHeader = 3;
constexpr size_t kMaxPath = 4096;

enum : uint8_t { BTA_PRM_IDLE = 0, BTA_PRM_OPENING = 1, BTA_PRM_READING = 2, BTA_PRM_LOADING = 3 };

struct tBTA_PRM_API_START {
  BT_HDR hdr;
  tBTA_PRM_CBACK p_cback;
  char* p_name;  // own buffer, or null for the built-in image
  uint32_t address;
  uint8_t fs_app_id;
};

struct tBTA_PRM_CB {
  tBTA_PRM_CBACK p_cback;
  uint32_t file_size;
  // Counts record headers as well as parameters, because it is compared with file_size to find the
  // end.
  uint32_t bytes_read;
  uint32_t address;
  int fd;
  uint8_t* p_buf;
  uint16_t buf_size;
  uint16_t rec_len;  // HCD: parameters of the record being read
  uint8_t state;
  uint8_t fs_app_id;
  uint8_t internal;
  uint8_t hcd;
};
tBTA_PRM_CB bta_prm_cb{nullptr, 0, 0, 0, -1, nullptr, 0, 0, BTA_PRM_IDLE, 0, 0, 0};

constexpr tBTA_SYS_REG bta_prm_reg = {bta_prm_hdl_event, nullptr};

void clear_block() {
  bta_prm_cb = tBTA_PRM_CB{};
  // 0 can be a real descriptor, so the cleared block needs -1 for no file; otherwise close_file
  // would close descriptor 0.
  bta_prm_cb.fd = -1;
}

void close_file() {
  if (bta_prm_cb.fd >= 0) bta_fs_co_if()->close(bta_prm_cb.fd, bta_prm_cb.fs_app_id);
  bta_prm_cb.fd = -1;
}

// The one completion of a download; the block is cleared before the caller
// hears, so the caller may start another.
void finish(uint8_t status) {
  // Copied out first, because clear_block wipes it before the call.
  const tBTA_PRM_CBACK p_cback = bta_prm_cb.p_cback;
  close_file();
  if (bta_prm_cb.p_buf != nullptr) GKI_freebuf(bta_prm_cb.p_buf);
  clear_block();
  if (p_cback != nullptr) p_cback(status);
}

void launch() {
  // Everything has been read by now, so the file is closed before the launch. The rest of the
  // block stays until the loader reports the outcome.
  close_file();
  bta_prm_cb.state = BTA_PRM_LOADING;
  if (QMX7731_PrmLaunchRam() == 0) finish(1);
}

void load(uint16_t count) {
  // Leaving the reading state first makes data_answer ignore a stray read answer while the loader
  // works on the buffer.
  bta_prm_cb.state = BTA_PRM_LOADING;
  if (QMX7731_PrmLoadData(bta_prm_cb.p_buf, count) == 0) finish(1);
}

void start(const tBTA_PRM_API_START* p) {
  // A start replaces whatever is in the block, so the file and buffer have to be released before
  // clear_block forgets them.
  close_file();
  if (bta_prm_cb.p_buf != nullptr) GKI_freebuf(bta_prm_cb.p_buf);
  clear_block();
  tBTA_PRM_CB& cb = bta_prm_cb;
  cb.p_cback = p->p_cback;
  cb.fs_app_id = p->fs_app_id;
  cb.address = p->address;
  if (p->p_name == nullptr) {
    cb.state = BTA_PRM_LOADING;
    cb.internal = 1;
    // The built-in image needs neither file nor buffer, and next_piece ignores the loader's next
    // events because internal is set.
    QMX7731_PrmInit(bta_lower_level_prm_cback, 1, cb.address, QMX7731_PRM_FORMAT_RAW);
    return;
  }
  cb.state = BTA_PRM_OPENING;
  const std::string_view name(p->p_name);
  // Only the last four characters count, and case matters: patch.hcd is read record by record,
  // patch.HCD as raw pieces.
  cb.hcd = name.size() >= 4 && name.substr(name.size() - 4) == ".hcd" ? 1 : 0;
  cb.buf_size = cb.hcd ? kHcdBufSize : kRawBufSize;
  cb.p_buf = static_cast<uint8_t*>(GKI_getbuf(cb.buf_size));
  if (cb.p_buf == nullptr) {
    // Nothing to read into: a failed download, said at once.
    LogMsg(kTrcError, "bta_prm: no buffer for the patch download");
    finish(1);
    return;
  }
  bta_fs_co_if()->open(p->p_name, BTA_FS_O_RDONLY, 0, BTA_PRM_CI_OPEN_EVT, cb.fs_app_id);
}

void open_answer(const tBTA_FS_CI_OPEN_EVT* p) {
  tBTA_PRM_CB& cb = bta_prm_cb;
  if (cb.state != BTA_PRM_OPENING) {  // not ours: a late answer of an earlier download
    // The late answer still brings an open file that nothing else refers to, so it is closed here
    // instead of being dropped.
    if (p->status == BTA_FS_CO_OK && p->fd >= 0) bta_fs_co_if()->close(p->fd, cb.fs_app_id);
    return;
  }
  if (p->status != BTA_FS_CO_OK) {
    LogMsg(kTrcError, "bta_prm: cannot open the patch file (status %d)", p->status);
    finish(1);
    return;
  }
  cb.state = BTA_PRM_LOADING;
  cb.file_size = p->file_size;
  cb.fd = p->fd;
  if (QMX7731_PrmInit(bta_lower_level_prm_cback, 0, cb.address, cb.hcd ? QMX7731_PRM_FORMAT_HCD : QMX7731_PRM_FORMAT_RAW) ==
      0) {
    // The loader has already reported the failure through its callback.
    return;
  }
}

void next_piece() {
  tBTA_PRM_CB& cb = bta_prm_cb;
  if (cb.internal || cb.p_buf == nullptr) return;
  std::memset(cb.p_buf, 0, cb.buf_size);
  cb.state = BTA_PRM_READING;
  // The end is found by counting: once all 500 bytes of a 500-byte file are counted, the next
  // event launches without another read.
  if (cb.bytes_read >= cb.file_size) {
    launch();
    return;
  }
  if (cb.hcd) {
    // A record takes two reads, since its length is known only from the header. header_answer asks
    // for the rest.
    bta_fs_co_if()->read(cb.fd, cb.p_buf, kHcdHeader, BTA_PRM_CI_READ_HDR_EVT, 0, cb.fs_app_id);
  } else {
    bta_fs_co_if()->read(cb.fd, cb.p_buf, kRawBufSize, BTA_PRM_CI_READ_EVT, 0, cb.fs_app_id);
  }
}

void header_answer(const tBTA_FS_CI_READ_EVT* p) {
  tBTA_PRM_CB& cb = bta_prm_cb;
  if (cb.state != BTA_PRM_READING || !cb.hcd) return;
  if (p->status == BTA_FS_CO_FAIL || p->num_read != kHcdHeader) {
    LogMsg(kTrcError, "bta_prm: short patch record header");
    finish(1);
    return;
  }
  cb.bytes_read += kHcdHeader;
  // The third header byte is the parameter count. At most 255, it gives a record of 258 bytes with
  // the header, which fits the 260-byte buffer.
  cb.rec_len = cb.p_buf[2];
  if (cb.rec_len == 0) {  // a record without parameters is whole already
    load(kHcdHeader);
    return;
  }
  // Read in behind the header, so that the record lies in one piece when it goes to the loader.
  bta_fs_co_if()->read(cb.fd, cb.p_buf + kHcdHeader, cb.rec_len, BTA_PRM_CI_READ_EVT, 0, cb.fs_app_id);
}

void data_answer(const tBTA_FS_CI_READ_EVT* p) {
  tBTA_PRM_CB& cb = bta_prm_cb;
  if (cb.state != BTA_PRM_READING) return;
  if (p->status == BTA_FS_CO_FAIL) {
    LogMsg(kTrcError, "bta_prm: patch read error");
    finish(1);
    return;
  }
  const uint16_t count = p->num_read;
  cb.bytes_read += count;
  cb.state = BTA_PRM_LOADING;
  if (cb.hcd) {
    // A record cut short would reach the controller corrupted.
    if (count != cb.rec_len) {
      LogMsg(kTrcError, "bta_prm: short patch record");
      finish(1);
      return;
    }
    load(static_cast<uint16_t>(kHcdHeader + count));  // the loader takes the whole record
    return;
  }
  // A raw piece may be shorter than the buffer, and only the bytes read are loaded. An empty read
  // at the end of the file launches what has been loaded so far.
  if (count != 0) {
    load(count);
  } else if (p->status == BTA_FS_CO_EOF) {
    launch();
  }
}

}  // namespace

void BTA_PatchRam(tBTA_PRM_CBACK p_cback, const char* p_patchfile, uint8_t fs_app_id, uint32_t address) {
  bta_sys_register(BTA_ID_PRM, &bta_prm_reg);
  // A null or empty path leaves p_name null, which start takes as the built-in image.
  const size_t len = p_patchfile != nullptr ? strnlen(p_patchfile, kMaxPath) : 0;
  auto* p_msg = static_cast<tBTA_PRM_API_START*>(GKI_getbuf(sizeof(tBTA_PRM_API_START)));
  char* p_name = nullptr;
  if (p_msg != nullptr && len > 0 && len < kMaxPath) {
    p_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(len + 1)));
    if (p_name == nullptr) {
      // The start is given up when the name cannot be copied; sent without a name, it would load
      // the built-in image in place of the caller's file.
      GKI_freebuf(p_msg);
      p_msg = nullptr;
    } else {
      std::memcpy(p_name, p_patchfile, len);
      p_name[len] = '\0';
    }
  }
  if (p_msg == nullptr) {
    LogMsg(kTrcError, "bta_prm: no buffer to start the patch download");
    // Here the callback runs before BTA_PatchRam returns, in the caller's own task; a download
    // that was queued reports later through finish.
    if (p_cback != nullptr) p_cback(1);
    return;
  }
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_PRM_API_START_EVT;
  p_msg->p_cback = p_cback;
  p_msg->p_name = p_name;
  p_msg->address = address;
  p_msg->fs_app_id = fs_app_id;
  bta_sys_sendmsg(p_msg);
}

// Only posts a message, so that finish and next_piece never run inside a loader call that is still
// on the stack. Codes other than the three below are ignored.
void bta_lower_level_prm_cback(uint8_t code, uint32_t, uint16_t) {
  if (event_on()) LogMsg(kTrcEvent, "bta_lower_level_prm_cback status 0x%x", code);
  uint16_t event;
  switch (code) {
    case QMX7731_PRM_NEXT:
      event = BTA_PRM_LDR_NEXT_EVT;
      break;
    case QMX7731_PRM_LAUNCHED:
      event = BTA_PRM_LDR_DONE_EVT;
      break;
    case QMX7731_PRM_FAILED:
      event = BTA_PRM_LDR_FAIL_EVT;
      break;
    default:
      return;
  }
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  *p_msg = BT_HDR{};
  p_msg->event = event;
  bta_sys_sendmsg(p_msg);
}

BOOLEAN bta_prm_hdl_event(BT_HDR* p_msg) {
  if (event_on()) LogMsg(kTrcEvent, "PRM state  0x%x, event 0x%x", bta_prm_cb.state, p_msg->event);
  switch (p_msg->event) {
    case BTA_PRM_API_START_EVT: {
      auto* p = reinterpret_cast<tBTA_PRM_API_START*>(p_msg);
      start(p);
      if (p->p_name != nullptr) GKI_freebuf(p->p_name);
      break;
    }
    case BTA_PRM_CI_OPEN_EVT:
      open_answer(reinterpret_cast<tBTA_FS_CI_OPEN_EVT*>(p_msg));
      break;
    case BTA_PRM_CI_READ_HDR_EVT:
      header_answer(reinterpret_cast<tBTA_FS_CI_READ_EVT*>(p_msg));
      break;
    case BTA_PRM_CI_READ_EVT:
      data_answer(reinterpret_cast<tBTA_FS_CI_READ_EVT*>(p_msg));
      break;
    case BTA_PRM_LDR_NEXT_EVT:
      // When idle, the download has already ended or none was started, so a late loader event is
      // dropped, here and in the next two cases.
      if (bta_prm_cb.state != BTA_PRM_IDLE) next_piece();
      break;
    case BTA_PRM_LDR_DONE_EVT:
      if (bta_prm_cb.state != BTA_PRM_IDLE) finish(0);
      break;
    case BTA_PRM_LDR_FAIL_EVT:
      if (bta_prm_cb.state != BTA_PRM_IDLE) finish(1);
      break;
    default:
      break;
  }
  return TRUE;
}
