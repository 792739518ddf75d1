/*
 * Carries the message-access server's requests to the framework as little-endian events, and keeps
 * per session what is needed to match the answer: the event code, the output pointer and the open
 * streams. A request is recorded in its session under btapp_mse_mu and then sent with the lock
 * released; the sender has to be installed first, or each send fails. Message bodies travel
 * through files: a fetched message is read in parts from the session's get stream, while a pushed
 * one is gathered in a private spool file, parsed, and announced by path. The file call-outs at
 * the table's end serve streams with paths placed under the daemon's root.
 */
#include "adaptation/bta_co/bta_mse_co.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "adaptation/hvp-if/common/hvpif_mse.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "profiles/sys/bta_fs_api.h"
#include "runtime/gki/byte_io.h"

tBTAPP_MSE_CB btapp_mse_cb;
// Not recursive, so code holding it must not call into the module: a call-out made from there on
// the same thread would lock it again and hang.
std::mutex btapp_mse_mu;

namespace {

constexpr const char* kTag = "BTA_MSE_CO:";
constexpr uint16_t kSendBufLen = 4110;

// Atomic because it is installed and read without btapp_mse_mu.
std::atomic<tBTAPP_MSE_SEND*> g_send{nullptr};

void info(const char* what) { hvp_log_print(HVP_LOG_INFO, kTag, "%s", what); }

// A zeroed message buffer and its writer.
struct Msg {
  uint8_t b[kSendBufLen] = {};
  hvp::ByteWriter w{b, sizeof b};
};

// Sends only the bytes written so far, not the whole buffer. A failure ends in the log and is not
// passed back, so callers that must answer the module themselves use bta_mse_co_send directly.
void send_or_log(uint16_t id, const Msg& m, const char* what) {
  const int rc = bta_mse_co_send(id, m.b, static_cast<uint16_t>(m.w.pos()));
  if (rc != 0) hvp_log_print(HVP_LOG_ERROR, kTag, "Error sending %s event 0x%x", what, rc);
}

void no_session(uint16_t sess) { hvp_log_print(HVP_LOG_ERROR, kTag, "Error getting session for ID 0x%x", sess); }

// Records a call-out in its session, under the tables' lock. Without a
// session nothing else would ever answer the module: `fail` does, once the
// lock is let go (no call-in is made under it). False then.
template <typename Set, typename Fail>
bool in_session(uint16_t sess, Set set, Fail fail) {
  {
    // The inner block ends the lock's life before fail runs. The pointer given to set is valid
    // only inside it, so callers copy out what they need for the message.
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    if (tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess)) {
      set(s);
      return true;
    }
    no_session(sess);
  }
  fail();
  return false;
}

// A text into a fixed field: cut to leave its terminator, zero-padded.
void text_field(hvp::ByteWriter& w, const char* s, size_t n) {
  // With n = 18 at most 17 characters are taken, leaving a zero at the end. n must be at least 1,
  // since n - 1 would wrap for 0; a null text becomes an empty field.
  const size_t len = s != nullptr ? strnlen(s, n - 1) : 0;
  w.text_fixed(std::string_view(s != nullptr ? s : "", len), n);
}

// The private spool folder, made 0700 on first use; refused when something
// else (a link, another user's folder, a folder others can enter) is there.
bool spool_dir(std::string* host) {
  *host = hvp::root_path(BTA_MSE_SPOOL_DIR);
  const std::string parent = hvp::root_path("/data");
  // The result is ignored: the parent normally exists, and if it is really absent the next mkdir
  // fails and refuses the folder.
  mkdir(parent.c_str(), 0755);
  if (mkdir(host->c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  // lstat looks at the entry itself, so a link to a good folder is still refused. The mode test
  // wants no group or other bits: 0700 & 077 is 0, while 0755 & 077 is 055 and is refused.
  if (lstat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "spool folder %s refused", BTA_MSE_SPOOL_DIR);
    return false;
  }
  return true;
}

// A new spool file (0600, a fresh name per push); its device path.
bool spool_create(char* p_dev_path, size_t room) {
  std::string host;
  if (!spool_dir(&host)) return false;
  std::string tmpl = host + "/bmsg_XXXXXX";
  // mkstemp replaces the X's inside tmpl and creates the file in one step, so the name has to be
  // read from tmpl afterwards. The descriptor is closed at once because the stream opens the file
  // again by its device path.
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  close(fd);
  const std::string name = tmpl.substr(tmpl.rfind('/') + 1);
  // snprintf returns the length it wanted, so a result of room or more means a cut path, which
  // counts as failure.
  return std::snprintf(p_dev_path, room, "%s/%s", BTA_MSE_SPOOL_DIR, name.c_str()) < static_cast<int>(room);
}

int co_open(const char* p_path, int oflags) {
  if (p_path == nullptr) return -1;
  const std::string host = hvp::root_path(p_path);
  const int acc = oflags & (BTA_FS_O_WRONLY | BTA_FS_O_RDWR);
  if (acc == BTA_FS_O_RDONLY) {
    const int fd = hvp::open_regular_read(host.c_str());
    return fd >= 0 ? fd : -1;
  }
  // Written files: never through a link, only a regular file; a missing one
  // is created new and private.
  int flags = (acc == BTA_FS_O_WRONLY ? O_WRONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Opening for write only empties the file even without the truncate flag; read-write keeps the
  // content unless truncation is asked for.
  if ((oflags & BTA_FS_O_TRUNC) != 0 || acc == BTA_FS_O_WRONLY) flags |= O_TRUNC;
  int fd = open(host.c_str(), flags);
  if (fd < 0 && errno == ENOENT) fd = hvp::create_exclusive(host.c_str(), 0600, acc == BTA_FS_O_RDWR ? O_RDWR : 0);
  if (fd < 0) return -1;
  struct stat st{};
  // O_NOFOLLOW stops a link but not a pipe or device, so the type is checked on the opened
  // descriptor. O_NONBLOCK kept the open from waiting on such a file, and is taken off again once
  // the file is known to be regular.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Repeats short reads until nbytes have arrived or the file ends, so a count below nbytes means
// the end or an error after some data. co_get_msg relies on this to recognise the last part. An
// error before any data gives -1.
int co_read(int fd, void* p_buf, uint16_t nbytes) {
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < nbytes) {
    const ssize_t n = read(fd, static_cast<uint8_t*>(p_buf) + got, nbytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got != 0 ? static_cast<int>(got) : -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int>(got);
}

// Continues after partial writes and interrupts. If an error comes after some bytes went out,
// their count is returned, so the caller must compare it with nbytes; -1 means nothing was
// written.
int co_write(int fd, const void* p_buf, uint16_t nbytes) {
  if (fd < 0) return -1;
  size_t put = 0;
  while (put < nbytes) {
    const ssize_t n = write(fd, static_cast<const uint8_t*>(p_buf) + put, nbytes - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return put != 0 ? static_cast<int>(put) : -1;
    put += static_cast<size_t>(n);
  }
  return static_cast<int>(put);
}

void co_close(int fd) {
  if (fd >= 0) close(fd);
}

void co_update_inbox(uint16_t sess, uint8_t) {
  info("bta_mse_co_update_inbox");
  Msg m;
  m.w.u32le(sess);
  send_or_log(HVPIF_MSE_UPDATE_INBOX_EVT, m, "UPDATE_INBOX");
}

void co_set_folder(uint16_t sess, const char* p_path, uint8_t) {
  info("bta_mse_co_set_folder");
  Msg m;
  m.w.u32le(sess);
  text_field(m.w, p_path, HVPIF_MSE_PATH_LEN);
  send_or_log(HVPIF_MSE_SET_FOLDER_EVT, m, "SET_FOLDER");
}

// Layout shared by both status events: session as 32 bits, handle, indicator, value. The indicator
// tells them apart: 1 for read status, 2 for delete status.
void status_msg(Msg* m, uint16_t sess, const tBTA_MA_MSG_HANDLE handle, uint8_t indicator, uint8_t value) {
  m->w.u32le(sess);
  m->w.bytes(handle, BTA_MA_HANDLE_SIZE);
  m->w.u8(indicator);
  m->w.u8(value);
}

// Needs no session entry, since the result is returned directly and no event code is kept for a
// later answer. A failed send shows only in the log.
tBTA_MA_STATUS co_set_msg_read_status(uint16_t sess, const tBTA_MA_MSG_HANDLE handle, uint8_t value, uint8_t) {
  info("bta_mse_co_set_msg_read_status");
  Msg m;
  status_msg(&m, sess, handle, 1, value);
  send_or_log(HVPIF_MSE_SET_MSG_STATUS_EVT, m, "READ_STATUS");
  return BTA_MA_STATUS_OK;
}

void co_set_msg_delete_status(uint16_t sess, const tBTA_MA_MSG_HANDLE handle, uint8_t value, uint16_t evt,
                              uint8_t) {
  info("bta_mse_co_set_msg_delete_status");
  // Recorded before the event goes out, so an answer that comes back at once already finds the
  // event code.
  auto set = [&](tBTAPP_MSE_SESSION* s) {
    s->delete_pending = true;
    s->delete_evt = evt;
  };
  if (!in_session(sess, set, [&] { bta_mse_ci_set_msg_delete_status(sess, BTA_MA_STATUS_FAIL, evt); })) return;
  Msg m;
  status_msg(&m, sess, handle, 2, value);
  send_or_log(HVPIF_MSE_SET_MSG_STATUS_EVT, m, "DELETE_STATUS");
}

void co_get_folder_entry(uint16_t sess, const char* p_path, BOOLEAN first, tBTA_MSE_CO_FOLDER_ENTRY* p_entry,
                         uint16_t evt, uint8_t) {
  info("bta_mse_co_get_folder_entry");
  uint32_t ref = 0;
  auto set = [&](tBTAPP_MSE_SESSION* s) {
    // Only the pointer is kept and the entry is not filled here, so the module's entry has to
    // outlive this call until the request is answered.
    s->p_folder_entry = p_entry;
    std::snprintf(s->folder_path, sizeof s->folder_path, "%s", p_path != nullptr ? p_path : "");
    s->folder_evt = evt;
    // Copied out under the lock because the message is built after it is released; 0 stands in
    // when there is no entry.
    ref = p_entry != nullptr ? p_entry->refdata : 0;
  };
  if (!in_session(sess, set, [&] { bta_mse_ci_get_folder_entry(sess, BTA_MA_STATUS_FAIL, evt); })) return;
  Msg m;
  m.w.u32le(sess);
  text_field(m.w, p_path, HVPIF_MSE_PATH_LEN);
  m.w.u32le(first ? 1 : 0);
  m.w.u32le(ref);
  send_or_log(HVPIF_MSE_GET_FOLDER_ENTRY_EVT, m, "GET_FOLDER_ENTRY");
}

void co_get_msg_list_info(uint16_t sess, const char* p_folder, const tBTA_MSE_MSG_LIST_FILTER_PARAM* p_filter,
                          tBTA_MSE_MSG_LIST_INFO* p_info, uint16_t evt, uint8_t) {
  info("bta_mse_co_get_msg_list_info");
  auto set = [&](tBTAPP_MSE_SESSION* s) {
    s->p_list_info = p_info;
    s->list_info_evt = evt;
  };
  if (!in_session(sess, set, [&] { bta_mse_ci_get_msg_list_info(sess, BTA_MA_STATUS_FAIL, evt); })) return;
  // A missing filter is sent as all zeros, so the event has the same layout with or without one.
  static const tBTA_MSE_MSG_LIST_FILTER_PARAM kNone{};
  const tBTA_MSE_MSG_LIST_FILTER_PARAM& f = p_filter != nullptr ? *p_filter : kNone;
  Msg m;
  // The order and widths of these writes are the event's format, including the two literal zero
  // bytes; a change here has to be matched by the receiver.
  m.w.u32le(sess);
  text_field(m.w, p_folder, HVPIF_MSE_PATH_LEN);
  m.w.u32le(f.parameter_mask);
  m.w.u16le(f.max_list_cnt);
  m.w.u16le(f.list_start_offset);
  m.w.u8(f.subject_length);
  m.w.u8(f.msg_mask);
  text_field(m.w, f.period_begin, 18);
  text_field(m.w, f.period_end, 18);
  m.w.u8(f.read_status);
  m.w.u8(0);
  text_field(m.w, f.recipient, HVPIF_MSE_TEXT_LEN);
  m.w.u8(0);
  text_field(m.w, f.originator, HVPIF_MSE_TEXT_LEN);
  m.w.u8(f.pri_status);
  send_or_log(HVPIF_MSE_GET_MSG_LIST_INFO_EVT, m, "GET_msg_list");
}

void co_get_msg_list_entry(uint16_t sess, const char* p_folder, const tBTA_MSE_MSG_LIST_FILTER_PARAM*,
                           BOOLEAN first, tBTA_MSE_MSG_LISTING_ENTRY* p_entry, uint16_t evt, uint8_t) {
  hvp_log_print(HVP_LOG_INFO, kTag, "%s p_entry=0x%x", "bta_mse_co_get_msg_list_entry",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_entry)));
  uint32_t ref = 0;
  auto set = [&](tBTAPP_MSE_SESSION* s) {
    s->p_list_entry = p_entry;
    s->list_entry_evt = evt;
    ref = p_entry != nullptr ? p_entry->app_word : 0;
  };
  if (!in_session(sess, set, [&] { bta_mse_ci_get_msg_list_entry(sess, BTA_MA_STATUS_FAIL, evt); })) return;
  Msg m;
  m.w.u32le(sess);
  text_field(m.w, p_folder, HVPIF_MSE_PATH_LEN);
  m.w.u8(first ? 1 : 0);
  m.w.u32le(ref);
  send_or_log(HVPIF_MSE_GET_MSG_LIST_ENTRY_EVT, m, "GET_msg_list_entry");
}

// The first call only records the request and asks the framework for the message; its answer comes
// later. Each following call reads the next part from the session's get stream, which is opened
// outside this function, and answers the module before returning.
void co_get_msg(uint16_t sess, const tBTA_MSE_GET_MSG_PARAM* p_param, BOOLEAN first, uint16_t room,
                uint8_t* p_buf, uint16_t evt, uint8_t) {
  hvp_log_print(HVP_LOG_INFO, kTag, "%s first_get = %d, buffer_size = %d", "bta_mse_co_get_msg", first ? 1 : 0,
                room);
  static const tBTA_MSE_GET_MSG_PARAM kNone{0, {}, 0, 2};
  const tBTA_MSE_GET_MSG_PARAM& prm = p_param != nullptr ? *p_param : kNone;
  int n = 0;
  bool final_part = true;
  auto set = [&](tBTAPP_MSE_SESSION* s) {
    if (first) {
      // Drops a stream left from an earlier fetch, so its remaining data cannot be taken for this
      // message.
      BTA_MaCloseStream(&s->get_stream);
      s->get_pending = true;
      s->get_param = prm;
      s->p_get_buf = p_buf;
      s->get_buf_size = room;
      s->get_evt = evt;
    } else {
      if (s->get_stream.type == STRM_TYPE_FILE && s->get_stream.file_handle != -1 && p_buf != nullptr) {
        n = bta_ma_co_read(s->get_stream.file_handle, p_buf, room);
        if (n < 0) n = 0;
      }
      // A part that does not fill the buffer is the last. With room 1000 and 1500 bytes left, the
      // calls give 1000 (not final), then 500 (final). With exactly 1000 left, one more call gives
      // 0 and is final. A read error or an unopened stream also counts as 0 bytes; room 0 is final
      // so the module does not ask forever.
      final_part = n < room || room == 0;
      if (final_part) BTA_MaCloseStream(&s->get_stream);
    }
  };
  if (!in_session(sess, set, [&] { bta_mse_ci_get_msg(sess, BTA_MA_STATUS_FAIL, 0, 1, 2, evt); })) return;
  if (first) {
    Msg m;
    m.w.u32le(sess);
    m.w.u8(prm.attachment);
    m.w.bytes(prm.handle, BTA_MA_HANDLE_SIZE);
    m.w.u8(prm.charset);
    const int rc = bta_mse_co_send(HVPIF_MSE_GET_MSG_EVT, m.b, static_cast<uint16_t>(m.w.pos()));
    if (rc != 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error sending GET_MSG event 0x%x", rc);
      {
        std::lock_guard<std::mutex> lk(btapp_mse_mu);
        // Looked up again because the lock was released for the send and the session may have gone
        // since. The call-in below waits until this lock is released.
        if (tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess)) s->get_pending = false;
      }
      bta_mse_ci_get_msg(sess, BTA_MA_STATUS_FAIL, 0, 1, 2, evt);
    }
    return;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "btapp_mse_get_msg msg size=%d buf_size=%d", n, room);
  bta_mse_ci_get_msg(sess, BTA_MA_STATUS_OK, static_cast<uint16_t>(n), final_part ? 1 : 0,
                     prm.fraction_request == 2 ? 2 : 1, evt);
}

// The push's end: parse the spool file; only a message that parses goes to
// the framework. Called under the lock; false when the push failed.
bool push_complete(tBTAPP_MSE_SESSION* s) {
  // Closed before the spool file is opened again for parsing; the status test that follows then
  // covers the whole writing of the file.
  BTA_MaCloseStream(&s->push_stream);
  if (!bta_ma_stream_ok(&s->push_stream)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error writing bMessage %s", s->push_path);
    return false;
  }
  tBTA_MA_BMSG* p_msg = BTA_MaBmsgCreate();
  if (p_msg == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error parsing bMessage %s", s->push_path);
    return false;
  }
  tBTA_MA_STREAM in{};
  bool ok = BTA_MaInitFileStream(&in, s->push_path, BTA_FS_O_RDONLY) &&
            BTA_MaParseMapBmsgObj(p_msg, &in) == BTA_MA_STATUS_OK;
  if (!ok) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error parsing bMessage %s", s->push_path);
  } else {
    char folder[200];
    const char* f = BTA_MaBmsgGetFolder(p_msg);
    // The folder name comes from the message itself, so it is escaped before logging. At most 512
    // bytes of it are examined, and the output is bounded by the local buffer.
    hvp_log_escape(f != nullptr ? f : "", f != nullptr ? strnlen(f, 512) : 0, folder, sizeof folder);
    hvp_log_print(HVP_LOG_INFO, kTag, "Parsed object OK %s", s->push_path);
    hvp_log_print(HVP_LOG_INFO, kTag, " %s ** Folder from param (%s) Folder from msg (%s)", "bta_mse_co_push_msg",
                  s->push_folder, folder);
  }
  // Reached whether or not parsing worked, so the stream and the message object are released on
  // both paths.
  BTA_MaCloseStream(&in);
  BTA_MaBmsgFree(p_msg);
  return ok;
}

// Appends each part to the session's spool file. Middle parts are answered OK at once to bring the
// next one; the last is parsed and announced to the framework, and success leaves the push pending
// with no answer from here. Under the lock only the outcome is decided (fail, more or a filled
// message), and the call-ins and the send follow after it.
void co_push_msg(uint16_t sess, const tBTA_MSE_PUSH_MSG_PARAM* p_param, uint16_t len, const uint8_t* p_buf,
                 BOOLEAN first, BOOLEAN last, uint16_t evt, uint8_t) {
  info("bta_mse_co_push_msg");
  static const tBTA_MA_MSG_HANDLE kZero{};
  Msg m;
  bool fail = false, more = false;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess);
    if (s == nullptr) {
      no_session(sess);
      fail = true;
    } else {
      if (first) {
        BTA_MaCloseStream(&s->push_stream);
        // An unfinished earlier push leaves a file nobody else knows of, so it is deleted. A
        // pending one has already been announced to the framework by path, so its file is left in
        // place.
        if (s->push_path[0] != '\0' && !s->push_pending) bta_mse_co_spool_remove(s->push_path);
        s->push_path[0] = '\0';
        s->push_pending = false;
        s->push_evt = evt;
        std::memset(&s->push_stream, 0, sizeof s->push_stream);
        // After the memset the handle would be 0, a valid descriptor number, so it is set to -1.
        // The error status makes the stream check below fail the push if no spool file can be
        // created.
        s->push_stream.file_handle = -1;
        s->push_stream.status = STRM_ERROR_FILE;
        if (spool_create(s->push_path, sizeof s->push_path)) {
          BTA_MaInitFileStream(&s->push_stream, s->push_path, BTA_FS_O_RDWR | BTA_FS_O_TRUNC);
        } else {
          s->push_path[0] = '\0';
          hvp_log_print(HVP_LOG_ERROR, kTag, "cannot create a spool file for the push");
        }
        const char* folder = p_param != nullptr && p_param->p_folder != nullptr ? p_param->p_folder : "";
        std::snprintf(s->push_folder, sizeof s->push_folder, "%s", folder);
        // Folder, flags and charset are taken from the first part only; the last part sends these
        // stored values and ignores its own p_param.
        s->push_transparent = p_param != nullptr ? p_param->transparent : 0;
        s->push_retry = p_param != nullptr ? p_param->retry : 0;
        s->push_charset = p_param != nullptr ? p_param->charset : 0;
      }
      if (len != 0 && p_buf != nullptr) bta_ma_stream_buf(&s->push_stream, len, p_buf);
      // Checked after every part, so a failed write ends the push at once instead of at its last
      // part.
      if (!bta_ma_stream_ok(&s->push_stream)) {
        fail = true;
      } else if (!last) {
        more = true;
      } else if (!push_complete(s)) {
        fail = true;
      } else {
        m.w.u32le(sess);
        text_field(m.w, s->push_path, HVPIF_MSE_PATH_LEN);
        text_field(m.w, s->push_folder, HVPIF_MSE_PATH_LEN);
        m.w.u8(s->push_transparent);
        m.w.u8(s->push_retry);
        m.w.u8(s->push_charset);
        s->push_pending = true;
        s->push_evt = evt;
      }
      if (fail) {
        // The stream is closed and the path cleared together with the file, so the next first part
        // finds nothing left to remove.
        BTA_MaCloseStream(&s->push_stream);
        if (s->push_path[0] != '\0') bta_mse_co_spool_remove(s->push_path);
        s->push_path[0] = '\0';
        s->push_pending = false;
      }
    }
  }
  if (fail) {
    bta_mse_ci_push_msg(sess, BTA_MA_STATUS_FAIL, TRUE, kZero, evt);
    return;
  }
  if (more) {
    bta_mse_ci_push_msg(sess, BTA_MA_STATUS_OK, FALSE, kZero, evt);
    return;
  }
  const int rc = bta_mse_co_send(HVPIF_MSE_PUSH_MSG_EVT, m.b, static_cast<uint16_t>(m.w.pos()));
  if (rc != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error sending PUSH_MSG event 0x%x", rc);
    {
      std::lock_guard<std::mutex> lk(btapp_mse_mu);
      // The session may have closed, or the push may have been settled, while the lock was free;
      // only a push still pending is undone.
      if (tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess); s != nullptr && s->push_pending) {
        bta_mse_co_spool_remove(s->push_path);
        s->push_path[0] = '\0';
        s->push_pending = false;
      }
    }
    bta_mse_ci_push_msg(sess, BTA_MA_STATUS_FAIL, TRUE, kZero, evt);
  }
}

}  // namespace

// Filled by position, so the order must follow the struct's members; entries of the same type
// could be swapped without a compile error.
const tBTA_MSE_CO_IF bta_mse_co_funcs = {co_set_folder,         co_get_folder_entry, co_set_msg_delete_status,
                                         co_set_msg_read_status, co_get_msg_list_info, co_get_msg_list_entry,
                                         co_get_msg,            co_update_inbox,     co_push_msg};
const tBTA_MA_FILE_CO_IF bta_ma_co_file_funcs = {co_open, co_read, co_write, co_close};

void bta_mse_co_set_sender(tBTAPP_MSE_SEND* p_send) { g_send = p_send; }

// The pointer is loaded once, so the null test and the call use the same sender even if it is
// replaced meanwhile. Without a sender the result is 1, which callers treat like any failed send.
int bta_mse_co_send(uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  tBTAPP_MSE_SEND* p = g_send.load();
  return p != nullptr ? p(msg_id, p_params, len) : 1;
}

// Takes no lock itself: call it with btapp_mse_mu held, and use the result only while holding it,
// since the slot can be reused afterwards.
tBTAPP_MSE_SESSION* btapp_get_session_by_id(uint16_t sess_handle) {
  for (tBTAPP_MSE_SESSION& s : btapp_mse_cb.sessions) {
    if (s.in_use != 0 && s.sess_handle == sess_handle) return &s;
  }
  return nullptr;
}

// Claims the slot by setting in_use, so btapp_mse_mu must be held or two callers could get the
// same one. The stream handles become -1 because the zero left by memset is a valid descriptor.
// The caller still has to set sess_handle, which is 0 here. Null when all slots are taken.
tBTAPP_MSE_SESSION* btapp_get_free_mse_session() {
  for (tBTAPP_MSE_SESSION& s : btapp_mse_cb.sessions) {
    if (s.in_use == 0) {
      std::memset(&s, 0, sizeof s);
      s.get_stream.file_handle = -1;
      s.push_stream.file_handle = -1;
      s.in_use = 1;
      return &s;
    }
  }
  return nullptr;
}

// Deletes every regular bmsg_ file without looking at the sessions, so it must not run while a
// push is being gathered or is pending.
void bta_mse_co_spool_clean() {
  std::string host;
  if (!spool_dir(&host)) return;
  DIR* d = opendir(host.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "bmsg_", 5) != 0) continue;
    const std::string dev = std::string(BTA_MSE_SPOOL_DIR) + "/" + e->d_name;
    struct stat st{};
    if (lstat(hvp::root_path(dev).c_str(), &st) == 0 && S_ISREG(st.st_mode)) bta_mse_co_spool_remove(dev.c_str());
  }
  closedir(d);
}

// Accepts only a name directly in the spool folder: the prefix, at least one more character, and
// no further slash. So bmsg_a1 passes, while bmsg_ alone or bmsg_a/../x is refused. The length is
// bounded in case the text has no terminator. False also means that unlink failed, for example
// because the file was already gone.
bool bta_mse_co_spool_remove(const char* p_path) {
  if (p_path == nullptr) return false;
  const std::string prefix = std::string(BTA_MSE_SPOOL_DIR) + "/bmsg_";
  const std::string_view p(p_path, strnlen(p_path, BTAPP_MSE_PATH_LEN));
  if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0 ||
      p.find('/', prefix.size()) != std::string_view::npos) {
    return false;
  }
  return unlink(hvp::root_path(p).c_str()) == 0;
}
