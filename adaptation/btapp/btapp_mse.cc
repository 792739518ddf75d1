/*
 * Translates between the framework, which talks over the host bridge, and the MSE module of the
 * Bluetooth stack. Framework messages enter at hvp_if_mse_ctrl_callback and are parsed by one
 * handler each; module events enter at btapp_mse_callback and mostly leave as bridge events
 * through send_ctrl. Both directions share the instance and session tables in btapp_mse_cb,
 * guarded by btapp_mse_mu, and the BTA_Mse and bta_mse_ci calls are made after that lock is
 * released. Listing, get, push and delete answers are accepted only while the session records a
 * pending question, and taking one clears the record. btapp_mse_init has to run before either
 * entry point is used.
 */
#include "adaptation/btapp/btapp_mse.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/common/hvpif_mse.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "profiles/mse/bta_mse_int.h"
#include "profiles/sys/bta_fs_api.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr const char* kTag = "BTAPP_MSE:";

#define MSE_DEBUG(...) hvp_log_print(HVP_LOG_DEBUG, kTag, __VA_ARGS__)
#define MSE_ERROR(...) hvp_log_print(HVP_LOG_ERROR, kTag, __VA_ARGS__)
// Lines the framework's messages can cause, rate-limited per site.
#define MSE_ERROR_LIMITED(...) HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, __VA_ARGS__)

// Sends on the handle that btapp_mse_init stored. The same function is given to the call-outs as
// their sender, so its signature is shared with them. Callers here treat any nonzero result as not
// sent.
int send_ctrl(uint16_t id, const uint8_t* p, uint16_t len) {
  return HVP_IF_CtrlSend(btapp_mse_cb.hvp_handle, SUB_MSE, id, p, len);
}

// Makes text fit for a log line. The strnlen bound lets it take fixed arrays that may lack a
// terminator, and the result is returned by value, so c_str() on it stays valid until the logging
// call ends.
std::string escaped(const char* s, size_t max) {
  char buf[2100];
  hvp_log_escape(s, strnlen(s, max), buf, sizeof buf);
  return buf;
}

// A NUL-terminated text of at most n bytes from the reader, always consumed
// whole (n bytes); "" when the bytes are not there.
std::string text_at(hvp::ByteReader& r, size_t n) {
  // Handlers read a whole message this way and test r.ok() once after the last field, which relies
  // on a failed read staying failed.
  const auto v = r.view(n);
  if (!r.ok()) return {};
  const char* p = reinterpret_cast<const char*>(v.data());
  return std::string(p, strnlen(p, v.size()));
}

// room has to be the full size of dst: longer text is cut to room - 1 characters and a terminator
// always follows. The fixed "%s" keeps percent signs in the data from acting as a format.
void copy_text(char* dst, size_t room, const std::string& s) { std::snprintf(dst, room, "%s", s.c_str()); }

// Reports the outcome of a start: result 0 for a running instance, 1 for a refusal. A null inst
// goes with a refusal and gives an empty name, type 0 and id 0. The caller passes a copy of the
// table entry, so the lock is not held while sending.
void send_started(const tBTAPP_MSE_INSTANCE* inst, uint8_t result) {
  uint8_t b[HVPIF_MSE_STARTED_EVT_LEN] = {};
  hvp::ByteWriter w(b, sizeof b);
  // The name is cut one short of the field, so at least one byte of the field is left over for a
  // terminator.
  w.text_fixed(inst != nullptr ? std::string_view(inst->name, strnlen(inst->name, HVPIF_MSE_NAME_LEN - 1)) : "",
               HVPIF_MSE_NAME_LEN);
  w.u8(inst != nullptr ? btapp_bta_msetype_to_hvpif_msetype(inst->type) : 0);
  w.u8(result);
  w.u8(0);
  w.u32le(inst != nullptr ? inst->inst_id : 0);
  const int rc = send_ctrl(HVPIF_MSE_STARTED_EVT, b, sizeof b);
  if (rc != 0) MSE_ERROR("Error sending STARTED event 0x%x", rc);
}

// The body is eight bytes, both values little-endian. The send result is dropped, so a lost event
// is not repeated.
void send_u32_pair(uint16_t id, uint32_t a, uint32_t c) {
  uint8_t b[8];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(a);
  w.u32le(c);
  send_ctrl(id, b, sizeof b);
}

// Instance actions; run under the lock, the module calls after it.
struct StartCall {
  // Both flags false means an enable is already pending and the instance just waits for it. inst
  // is a copy, so the table entry may change once the lock is gone.
  bool start = false;
  bool enable = false;
  tBTAPP_MSE_INSTANCE inst{};
};

// Call it without btapp_mse_mu held. The outcome arrives later as a module event: a start ends in
// evt_started, an enable in evt_enable, which then starts whatever is waiting.
void issue(const StartCall& c) {
  if (c.start) {
    MSE_DEBUG("%s : mse_type = 0x%x", "btapp_mse_start", c.inst.type);
    BTA_MseStart(c.inst.inst_id, 1, c.inst.name, c.inst.root_path, btapp_hvpif_msetype_to_bta_msetype(c.inst.type));
  }
  if (c.enable) {
    MSE_DEBUG("enabling MAP subsystem");
    BTA_MseEnable(btapp_mse_callback, 0);
  }
}

// Ends in one of four ways: already known, table full, start now, or wait for the enable. Example
// with the module disabled: the first start reserves entry 0 and asks for the enable, a second
// start reserves entry 1, sees entry 0 reserved and asks for nothing, and evt_enable later starts
// both.
void btapp_mse_start(const uint8_t* p, uint16_t len) {
  MSE_DEBUG("btapp_mse_start");
  hvp::ByteReader r(p, len);
  const std::string name = text_at(r, HVPIF_MSE_NAME_LEN);
  const std::string root = text_at(r, HVPIF_MSE_PATH_LEN);
  // Only the low four bits carry the type, so a byte of 0x12 becomes 0x02. The instance is
  // searched for and stored under this reduced value.
  const uint8_t type = btapp_hvpif_msetype_to_bta_msetype(static_cast<uint8_t>(r.u8() & 0x0F));
  if (!r.ok()) {
    MSE_ERROR_LIMITED("start command of %u bytes refused", len);
    send_started(nullptr, 1);
    return;
  }
  StartCall call;
  bool known = false, none = false;
  tBTAPP_MSE_INSTANCE copy{};
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    if (tBTAPP_MSE_INSTANCE* i = is_mse_registered(name.c_str(), type)) {
      i->state = BTAPP_MSE_STARTED;
      MSE_DEBUG("Instance of MSE instance name=%s, root_path = %s, type = 0x%x,instanceid= 0x%x already running",
                escaped(i->name, sizeof i->name).c_str(), escaped(i->root_path, sizeof i->root_path).c_str(),
                i->type, i->inst_id);
      known = true;
      copy = *i;
    } else if (tBTAPP_MSE_INSTANCE* f = btapp_get_mse(BTAPP_MSE_FREE, BTAPP_MSE_KEEP)) {
      // One enable at a time: a start while it is pending waits with it.
      const bool enabling = btapp_get_mse(BTAPP_MSE_RESERVED, BTAPP_MSE_KEEP) != nullptr;
      // This has to come after the search for reserved entries. Set earlier, the entry would find
      // itself, enabling would be true and the enable would never be requested.
      f->state = BTAPP_MSE_RESERVED;
      copy_text(f->name, sizeof f->name, name);
      copy_text(f->root_path, sizeof f->root_path, root);
      MSE_DEBUG("%s mse_type from client =  0x%x", "btapp_mse_start", type);
      f->type = type;
      if (btapp_mse_cb.enabled != 0) {
        // STARTING is what evt_started looks for, so the entry must hold it before issue() makes
        // the module call.
        f->state = BTAPP_MSE_STARTING;
        call.start = true;
      } else {
        call.enable = !enabling;
      }
      call.inst = *f;
    } else {
      none = true;
    }
  }
  if (known) {
    send_started(&copy, 0);
    return;
  }
  if (none) {
    send_started(nullptr, 1);
    return;
  }
  issue(call);
}

// Only passes the request on. The table entry stays STARTED until the module reports the stop, and
// evt_stopped frees it then.
void btapp_mse_stop(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t id = r.u8();
  if (!r.ok()) return;
  MSE_DEBUG("**** Stopping MSE Instance **** ID=0x%x", id);
  BTA_MseStop(id);
}

// The session handle at the start of every answer; false (logged) when the
// answer is too short or names no session.
bool answer_session(hvp::ByteReader& r, uint16_t* p_sess) {
  *p_sess = r.u16le();
  // Two id bytes are read and two skipped, matching the four bytes the id takes in outgoing
  // events: 05 01 00 00 gives session 0x0105. The body therefore starts at offset 4. Callers
  // ignore the return value and check the reader themselves after their last field.
  r.skip(2);
  return r.ok();
}

// A listing answer's status: 0 an entry, 2 no more entries, else failure.
tBTA_MA_STATUS status_to_ci(uint8_t status) {
  if (status == 0) return BTA_MA_STATUS_OK;
  return status == 2 ? static_cast<tBTA_MA_STATUS>(BTA_MA_STATUS_EOL) : BTA_MA_STATUS_FAIL;
}

// Also used when the session exists but has no question open, so the log line does not prove that
// the id is unknown.
void no_session(uint16_t sess) { MSE_ERROR_LIMITED("No session found for session id 0x%x", sess); }

// Completes a folder listing request: the module's record, remembered in p_folder_entry, is filled
// under the lock and the module is told afterwards. All fields are parsed first, so a short answer
// changes nothing and the request stays open.
void btapp_mse_folder_listing(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  const uint8_t status = r.u8();
  const uint32_t ref = r.u32le();
  const uint32_t size = r.u32le();
  const std::string name = text_at(r, HVPIF_MSE_PATH_LEN);
  const std::string crtime = text_at(r, HVPIF_MSE_TIME_LEN);
  r.skip(1);  // the time's terminator
  const uint8_t ro = r.u8();
  if (!r.ok()) {
    MSE_ERROR_LIMITED("folder entry answer of %u bytes dropped", len);
    return;
  }
  MSE_DEBUG("%s folder = %s, cr_time = %s", "btapp_mse_folder_listing", escaped(name.c_str(), 512).c_str(),
            escaped(crtime.c_str(), 17).c_str());
  const tBTA_MA_STATUS ci = status_to_ci(status);
  uint16_t evt = 0;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess);
    // An answer to no question is dropped: there is no record to fill.
    if (s == nullptr || s->p_folder_entry == nullptr) {
      no_session(sess);
      return;
    }
    tBTA_MSE_CO_FOLDER_ENTRY* e = s->p_folder_entry;
    if (ci == BTA_MA_STATUS_OK) {
      e->refdata = ref;
      e->filesize = size;
      if (e->p_name != nullptr) {
        // The buffer behind p_name must hold max_name_len characters plus the terminator; a longer
        // name is cut to fit.
        const size_t room = p_bta_mse_cfg->max_name_len + 1u;
        std::snprintf(e->p_name, room, "%s", name.c_str());
      }
      // The time is copied as raw bytes: a short one is padded with zeros, while one that fills
      // the array leaves no terminator.
      std::memset(e->crtime, 0, sizeof e->crtime);
      std::memcpy(e->crtime, crtime.data(), crtime.size() < sizeof e->crtime ? crtime.size() : sizeof e->crtime);
      // Any nonzero flag from the framework sets just bit 0, next to the directory bit.
      e->mode = static_cast<uint8_t>(BTA_MA_A_DIR | (ro != 0 ? 1 : 0));
    }
    evt = s->folder_evt;
    // Cleared before the call-in, so a second answer to the same question is dropped and a new
    // request made afterwards is not wiped.
    s->p_folder_entry = nullptr;
    // The path is kept while entries keep coming and cleared at the end of the list or on a
    // failure.
    if (ci != BTA_MA_STATUS_OK) s->folder_path[0] = '\0';
  }
  bta_mse_ci_get_folder_entry(sess, ci, evt);
  MSE_DEBUG("%s called the callin", "btapp_mse_folder_listing");
}

void btapp_mse_msg_listing(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  const uint8_t status = r.u8();
  // This is a view into the received message, not a copy, so it can be used only until the handler
  // returns.
  const auto time = r.view(HVPIF_MSE_TIME_LEN);
  const uint8_t new_msg = r.u8();
  const uint16_t size = r.u16le();
  if (!r.ok()) {
    MSE_ERROR_LIMITED("listing information answer of %u bytes dropped", len);
    return;
  }
  MSE_DEBUG("%s list size = 0x%x, status=0x%x", "btapp_mse_msg_listing", size, status);
  uint16_t evt = 0;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess);
    if (s == nullptr || s->p_list_info == nullptr) {
      no_session(sess);
      return;
    }
    tBTA_MSE_MSG_LIST_INFO* i = s->p_list_info;
    // Zeroed for every status, so after a failure or an empty list the module finds a size of 0
    // and no time rather than old contents.
    std::memset(i, 0, sizeof *i);
    if (status == 0) {
      i->msg_list_size = size;
      // The length copied is that of the destination, so HVPIF_MSE_TIME_LEN must not become
      // smaller than mse_time.
      std::memcpy(i->mse_time, time.data(), sizeof i->mse_time);
      i->mse_time_len = static_cast<uint8_t>(strnlen(reinterpret_cast<const char*>(i->mse_time), 17));
      i->new_msg = new_msg;
    }
    evt = s->list_info_evt;
    s->p_list_info = nullptr;
  }
  // Unlike in the entry handlers, status 2 counts as success here: a list without messages is a
  // valid answer and goes out with the zeroed record.
  bta_mse_ci_get_msg_list_info(sess, status == 0 || status == 2 ? BTA_MA_STATUS_OK : BTA_MA_STATUS_FAIL, evt);
}

void btapp_mse_msg_entry(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  // The entry is built locally and copied in one step once the whole answer has parsed and the
  // session is found. The module's record is thus never left half filled. The reads below must
  // keep the order of the fields in the message.
  tBTA_MSE_MSG_LISTING_ENTRY e{};
  const uint8_t status = r.u8();
  e.app_word = r.u32le();
  e.parameter_mask = r.u32le();
  e.org_msg_size = r.u32le();
  e.attachment_size = r.u32le();
  e.text = r.u8();
  e.high_priority = r.u8();
  e.read = r.u8();
  e.sent = r.u8();
  e.is_protected = r.u8();
  r.bytes(e.msg_handle, BTA_MA_HANDLE_SIZE);
  e.type = r.u8();
  e.reception_status = r.u8();
  copy_text(e.subject, sizeof e.subject, text_at(r, HVPIF_MSE_TEXT_LEN));
  copy_text(e.date_time, sizeof e.date_time, text_at(r, HVPIF_MSE_TIME_LEN));
  copy_text(e.sender_name, sizeof e.sender_name, text_at(r, HVPIF_MSE_TEXT_LEN));
  copy_text(e.sender_addressing, sizeof e.sender_addressing, text_at(r, HVPIF_MSE_TEXT_LEN));
  copy_text(e.recipient_name, sizeof e.recipient_name, text_at(r, HVPIF_MSE_TEXT_LEN));
  copy_text(e.recipient_addressing, sizeof e.recipient_addressing, text_at(r, HVPIF_MSE_TEXT_LEN));
  copy_text(e.replyto_addressing, sizeof e.replyto_addressing, text_at(r, HVPIF_MSE_TEXT_LEN));
  if (!r.ok()) {
    MSE_ERROR_LIMITED("listing entry answer of %u bytes dropped", len);
    return;
  }
  MSE_DEBUG("%s status = 0x%x", "btapp_mse_msg_entry", status);
  if (status == 0) {
    MSE_DEBUG("%s subject = %s", "btapp_mse_msg_entry", escaped(e.subject, sizeof e.subject).c_str());
    const uint8_t* h = e.msg_handle;
    MSE_DEBUG("%s msg_handle = %x%x%x%x%x%x%x%x", "btapp_mse_msg_entry", h[0], h[1], h[2], h[3], h[4], h[5], h[6],
              h[7]);
  }
  uint16_t evt = 0;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess);
    if (s == nullptr || s->p_list_entry == nullptr) {
      no_session(sess);
      return;
    }
    // For the end of the list or a failure the module's record is left as it was; the status alone
    // tells it that no entry came.
    if (status == 0) *s->p_list_entry = e;
    evt = s->list_entry_evt;
    s->p_list_entry = nullptr;
  }
  bta_mse_ci_get_msg_list_entry(sess, status_to_ci(status), evt);
}

// The framework answers a get with a file name instead of the message. The file is opened here and
// its first piece read into the buffer the module supplied; the stream stays in the session when
// more is left.
void btapp_mse_get_msg(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  const uint8_t status = r.u8();
  // Five bytes are consumed so far, four of session header and one of status, so the skip lands
  // exactly on the path's offset.
  r.skip(HVPIF_MSE_GET_MSG_PATH_AT - 5);
  if (!r.ok()) {
    MSE_ERROR_LIMITED("get message answer of %u bytes dropped", len);
    return;
  }
  // The path is whatever remains of the message and needs no terminator. It is limited to
  // BTAPP_MSE_PATH_LEN - 1 bytes, which leaves room for the terminator in a buffer of that length.
  const std::string path = text_at(r, r.remaining() < BTAPP_MSE_PATH_LEN ? r.remaining() : BTAPP_MSE_PATH_LEN - 1);
  MSE_DEBUG("%s filename=%s", "btapp_mse_get_msg", escaped(path.c_str(), path.size()).c_str());
  tBTA_MA_STATUS ci = BTA_MA_STATUS_FAIL;
  int n = 0;
  // With a nonzero status these values go to the module unchanged, together with a failure and a
  // length of 0.
  uint8_t complete = 1, fraction = 2;
  uint16_t evt = 0;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess);
    if (s == nullptr || !s->get_pending) {
      no_session(sess);
      return;
    }
    if (status == 0) {
      copy_text(s->get_path, sizeof s->get_path, path);
      ci = BTA_MA_STATUS_OK;
      if (BTA_MaInitFileStream(&s->get_stream, s->get_path, BTA_FS_O_RDONLY)) {
        n = s->p_get_buf != nullptr ? bta_ma_co_read(s->get_stream.file_handle, s->p_get_buf, s->get_buf_size) : 0;
        if (n < 0) n = 0;
        // Only a short read shows the end. With a buffer of 1000, a file of 600 bytes is complete
        // and closed at once, and one of 2500 stays open. A file of exactly 1000 also counts as
        // incomplete, since its end has not been seen yet.
        complete = n < s->get_buf_size ? 1 : 0;
        // The framework's file is its own: the daemon only reads it.
        if (complete != 0) BTA_MaCloseStream(&s->get_stream);
      } else {
        MSE_ERROR_LIMITED(" %s Cannot open stream %s", "btapp_mse_get_msg", escaped(path.c_str(), path.size()).c_str());
        ci = BTA_MA_STATUS_FAIL;
        n = 0;
      }
      fraction = s->get_param.fraction_request == 2 ? 2 : 1;
      MSE_DEBUG("btapp_mse_get_msg msg size=%d buf_size=%d", n, s->get_buf_size);
    } else if (status == 2) {
      MSE_ERROR_LIMITED("%s Error = message not found", "btapp_mse_get_msg");
    } else {
      MSE_ERROR_LIMITED("%s Error = some other error", "btapp_mse_get_msg");
    }
    evt = s->get_evt;
    s->get_pending = false;
    // The buffer belongs to the module and was lent for this one request, so the pointer must not
    // outlive the answer.
    s->p_get_buf = nullptr;
    s->get_buf_size = 0;
  }
  bta_mse_ci_get_msg(sess, ci, static_cast<uint16_t>(n), complete, fraction, evt);
}

// Finishes a push by handing the module the message handle received from the framework. The spool
// file is removed whatever the status, so a failed push keeps no copy here.
void btapp_mse_push_msg(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  tBTA_MA_MSG_HANDLE h{};
  r.bytes(h, sizeof h);
  const uint8_t status = r.u8();
  if (!r.ok()) {
    MSE_ERROR_LIMITED("push answer of %u bytes dropped", len);
    return;
  }
  uint16_t evt = 0;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess);
    if (s == nullptr || !s->push_pending) {
      no_session(sess);
      return;
    }
    // The framework has taken the message: the spool file goes.
    bta_mse_co_spool_remove(s->push_path);
    // An empty path tells evt_close that there is no spool file left to remove.
    s->push_path[0] = '\0';
    s->push_pending = false;
    evt = s->push_evt;
  }
  bta_mse_ci_push_msg(sess, status == 0 ? BTA_MA_STATUS_OK : BTA_MA_STATUS_FAIL, TRUE, h, evt);
}

void btapp_mse_set_status_msg(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  const uint8_t indicator = r.u8();
  const uint8_t status = r.u8();
  if (!r.ok()) {
    MSE_ERROR_LIMITED("status answer of %u bytes dropped", len);
    return;
  }
  // Only deletes are recorded as pending. Without this early return, an answer about read status
  // could complete a delete that is still open on the same session.
  if (indicator == 1) {
    MSE_DEBUG("Ignoring read status response");
    return;
  }
  uint16_t evt = 0;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(sess);
    if (s == nullptr || !s->delete_pending) {
      no_session(sess);
      return;
    }
    s->delete_pending = false;
    evt = s->delete_evt;
  }
  bta_mse_ci_set_msg_delete_status(sess, status, evt);
}

// The result describes only the moment of the check, since the session may close once the lock is
// released. Callers therefore go on with the id and never with a pointer into the table.
bool session_known(uint16_t sess) {
  std::lock_guard<std::mutex> lk(btapp_mse_mu);
  return btapp_get_session_by_id(sess) != nullptr;
}

// Carries the framework's decision on a request sent by evt_access. Only an answer of 0 allows it;
// every other value forbids. The inbox update and notification registration answers follow the
// same rule.
void btapp_mse_access_rsp(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  const uint8_t oper = r.u8();
  const uint8_t answer = r.u8();
  if (!r.ok()) {
    MSE_ERROR_LIMITED("access answer of %u bytes dropped", len);
    return;
  }
  if (!session_known(sess)) {
    no_session(sess);
    return;
  }
  BTA_MseAccessRsp(sess, oper, answer == 0 ? BTA_MA_ACCESS_TYPE_ALLOW : BTA_MA_ACCESS_TYPE_FORBID, nullptr);
}

void btapp_mse_update_inbox_rsp(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  const uint8_t answer = r.u8();
  if (!r.ok()) return;
  if (!session_known(sess)) {
    no_session(sess);
    return;
  }
  BTA_MseUpdateInboxRsp(sess, answer == 0 ? BTA_MA_ACCESS_TYPE_ALLOW : BTA_MA_ACCESS_TYPE_FORBID);
}

void btapp_mse_notify_registration_msg(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  uint16_t sess = 0;
  answer_session(r, &sess);
  const uint8_t answer = r.u8();
  if (!r.ok()) {
    MSE_ERROR_LIMITED("notification registration answer of %u bytes dropped", len);
    return;
  }
  if (!session_known(sess)) {
    no_session(sess);
    return;
  }
  BTA_MseSetNotifRegRsp(sess, answer == 0 ? BTA_MA_ACCESS_TYPE_ALLOW : BTA_MA_ACCESS_TYPE_FORBID);
}

// This is a command and not an answer: it names an instance in its first byte instead of a
// session, so no session is looked up and nothing has to be pending.
void btapp_mse_notify_msg(const uint8_t* p, uint16_t len) {
  MSE_DEBUG("btapp_mse_notify_msg");
  hvp::ByteReader r(p, len);
  const uint8_t inst = r.u8();
  r.skip(3);
  const uint8_t type = r.u8();
  tBTA_MA_MSG_HANDLE h{};
  r.bytes(h, sizeof h);
  const std::string folder = text_at(r, HVPIF_MSE_PATH_LEN);
  const std::string old_folder = text_at(r, HVPIF_MSE_PATH_LEN);
  const uint8_t msg_type = r.u8();
  if (!r.ok()) {
    MSE_ERROR_LIMITED("notification command of %u bytes dropped", len);
    return;
  }
  static const BD_ADDR kNone = {0, 0, 0, 0, 0, 0};
  BTA_MseSendNotif(inst, type, h, folder.c_str(), old_folder.c_str(), msg_type, kNone);
}

// ---- module events (protocol task) ----

void evt_enable(const tBTA_MSE* p) {
  MSE_DEBUG("ProcessEvt_Enable");
  if (p->enable.status != 0) {
    MSE_ERROR("Error enabling MSE error = 0x%x", p->enable.status);
    // The instances waiting for it are refused and their entries freed.
    int refused = 0;
    {
      std::lock_guard<std::mutex> lk(btapp_mse_mu);
      // Moving each entry to FREE as it is found is what ends the loop, because the next search no
      // longer matches it.
      while (tBTAPP_MSE_INSTANCE* i = btapp_get_mse(BTAPP_MSE_RESERVED, BTAPP_MSE_FREE)) {
        const uint8_t id = i->inst_id;
        *i = tBTAPP_MSE_INSTANCE{};
        // The reset clears the id too. It has to be put back, since each entry's id is its index
        // in the table and later events are matched by it.
        i->inst_id = id;
        ++refused;
      }
    }
    // At least one refusal is sent even if no instance was waiting; otherwise there is one for
    // each entry freed.
    for (int k = 0; k < (refused != 0 ? refused : 1); ++k) send_started(nullptr, 1);
    return;
  }
  // Every instance asked for while the enable was pending starts now.
  std::vector<StartCall> calls;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    // The flag is set and the waiting entries collected under one lock. A start arriving at the
    // same time is then either reserved early enough to be collected or sees the flag and starts
    // by itself.
    btapp_mse_cb.enabled = 1;
    while (tBTAPP_MSE_INSTANCE* i = btapp_get_mse(BTAPP_MSE_RESERVED, BTAPP_MSE_STARTING)) {
      StartCall c;
      c.start = true;
      c.inst = *i;
      calls.push_back(c);
    }
  }
  for (const StartCall& c : calls) issue(c);
}

// Records the new session first and tells the framework second, so an answer that names the
// session can already find it.
void evt_open(const tBTA_MSE_MA_OPEN& o) {
  bool refused = false;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_free_mse_session();
    if (s == nullptr) {
      refused = true;
    } else {
      std::memcpy(s->bd_addr, o.bd_addr, BD_ADDR_LEN);
      // The precision limits the read to BD_NAME_LEN bytes, as the name may fill its array without
      // a terminator.
      std::snprintf(s->dev_name, sizeof s->dev_name, "%.*s", static_cast<int>(strnlen(o.dev_name, BD_NAME_LEN)),
                    o.dev_name);
      s->inst_id = o.mas_inst_id;
      s->sess_handle = o.mas_session_id;
    }
  }
  if (refused) {
    // A session nobody could answer for is closed, not kept.
    MSE_ERROR("Error getting free MAP session.  All sessions used.");
    BTA_MseMaClose(o.bd_addr, o.mas_inst_id);
    return;
  }
  MSE_DEBUG("Client connected to MSE rem dev_Name=%s,  instanceid= 0x%x, session_id 0x%x",
            escaped(o.dev_name, sizeof o.dev_name).c_str(), o.mas_inst_id, o.mas_session_id);
  uint8_t b[HVPIF_MSE_OPEN_EVT_LEN] = {};
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(o.mas_inst_id);
  w.u32le(o.mas_session_id);
  const uint8_t* a = o.bd_addr;
  char addr[40];
  // Six groups of four characters and five colons make 29 characters, which fits the buffer with
  // its terminator.
  std::snprintf(addr, sizeof addr, "0x%02x:0x%02x:0x%02x:0x%02x:0x%02x:0x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  w.text_fixed(addr, sizeof b - 8);
  send_ctrl(HVPIF_MSE_OPEN_EVT, b, sizeof b);
}

// Releases what the session holds and reports the close only if the session was in the table. A
// refused open was never stored, so its close produces no event.
void evt_close(const tBTA_MSE_MA_CLOSE& c) {
  MSE_DEBUG("ProcessEvt_Close");
  bool known = false;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    tBTAPP_MSE_SESSION* s = btapp_get_session_by_id(c.mas_session_id);
    if (s != nullptr) {
      known = true;
      BTA_MaCloseStream(&s->get_stream);
      BTA_MaCloseStream(&s->push_stream);
      // A push cut off by the close leaves nothing behind.
      if (s->push_path[0] != '\0') bta_mse_co_spool_remove(s->push_path);
      // Must come last, as it wipes the streams and the path used just above. It also clears the
      // pending marks, so late answers for this session are dropped.
      std::memset(s, 0, sizeof *s);
    }
  }
  if (!known) {
    MSE_ERROR("Error getting MAP session.  mse_instance_id = 0x%x, session_id = 0x%x", c.mas_inst_id,
              c.mas_session_id);
    return;
  }
  MSE_DEBUG("Session closed - status code 0x%x", c.status);
  send_u32_pair(HVPIF_MSE_CLOSE_EVT, c.mas_inst_id, c.mas_session_id);
}

// Asks the framework to decide; the reply comes back through btapp_mse_access_rsp. A null path is
// sent as an empty one, and a long path is cut to leave a spare byte in its field.
void evt_access(const tBTA_MSE_ACCESS& a) {
  MSE_DEBUG("ProcessEvt_Access");
  uint8_t b[HVPIF_MSE_ACCESS_EVT_LEN] = {};
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(a.mas_session_id);
  w.u8(a.oper);
  w.bytes(a.handle, BTA_MA_HANDLE_SIZE);
  w.u8(a.delete_sts);
  w.bytes(a.bd_addr, BD_ADDR_LEN);
  const char* path = a.p_path != nullptr ? a.p_path : "";
  w.text_fixed(std::string_view(path, strnlen(path, HVPIF_MSE_PATH_LEN - 1)), HVPIF_MSE_PATH_LEN);
  if (send_ctrl(HVPIF_MSE_ACCESS_EVT, b, sizeof b) != 0) {
    // No framework to ask: the request is refused rather than left waiting.
    BTA_MseAccessRsp(a.mas_session_id, a.oper, BTA_MA_ACCESS_TYPE_FORBID, nullptr);
  }
}

// Asks for permission and is answered through btapp_mse_notify_registration_msg, whereas
// evt_notif_reg only reports a registration and expects no reply.
void evt_set_notif_reg(const tBTA_MSE_SET_NOTIF_REG& n) {
  uint8_t b[HVPIF_MSE_NOTIF_REG_REQ_EVT_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(n.mas_session_id);
  w.u8(n.notif_status);
  // No framework to ask: refused rather than left waiting.
  if (send_ctrl(HVPIF_MSE_NOTIF_REG_REQ_EVT, b, sizeof b) != 0) {
    BTA_MseSetNotifRegRsp(n.mas_session_id, BTA_MA_ACCESS_TYPE_FORBID);
  }
}

void evt_notif_reg(const tBTA_MSE_NOTIF_REG& n) {
  MSE_DEBUG("ProcessEvt_Notif_Reg");
  if (!session_known(n.mas_session_id)) {
    MSE_ERROR("Error getting MAP session.  mse_instance_id = 0x%x, session_id = 0x%x", n.mas_inst_id,
              n.mas_session_id);
    return;
  }
  uint8_t b[HVPIF_MSE_NOTIF_REG_EVT_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(n.mas_session_id);
  w.u8(n.notif_status);
  send_ctrl(HVPIF_MSE_NOTIF_REG_EVT, b, sizeof b);
}

void evt_started(const tBTA_MSE_START& st) {
  MSE_DEBUG("ProcessEvt_Start");
  bool ok = false;
  tBTAPP_MSE_INSTANCE copy{};
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    for (tBTAPP_MSE_INSTANCE& i : btapp_mse_cb.instances) {
      // The id alone is not enough: an entry in another state is not touched by a start result.
      // When nothing matches, the framework is sent a failure.
      if (i.inst_id == st.mas_inst_id && i.state == BTAPP_MSE_STARTING) {
        // Copied before the entry may be reset, so the failure log below can still show the name,
        // path and type.
        copy = i;
        if (st.status == 0) {
          i.state = BTAPP_MSE_STARTED;
          ok = true;
        } else {
          // A failed start frees its entry, so a later start can try again.
          i = tBTAPP_MSE_INSTANCE{};
          // The id has just been wiped, so it is recovered from the entry's position: the third
          // entry gives 2.
          i.inst_id = static_cast<uint8_t>(&i - btapp_mse_cb.instances);
        }
        break;
      }
    }
  }
  if (ok) {
    MSE_DEBUG("Started MSE instance name=%s, root_path = %s, type = 0x%x,instanceid= 0x%x",
              escaped(copy.name, sizeof copy.name).c_str(), escaped(copy.root_path, sizeof copy.root_path).c_str(),
              copy.type, copy.inst_id);
    send_started(&copy, 0);
  } else {
    MSE_ERROR("Error starting MSE instance name=%s, root_path = %s, type = 0x%x,error= 0x%x",
              escaped(copy.name, sizeof copy.name).c_str(), escaped(copy.root_path, sizeof copy.root_path).c_str(),
              copy.type, st.status);
    send_started(nullptr, 1);
  }
}

// Frees the started entry and passes the module's status on to the framework. If no started entry
// has the id, no event is sent.
void evt_stopped(const tBTA_MSE_START& st) {
  MSE_DEBUG("%s instanceIDSend by mse = 0x%x", "ProcessEvt_Stop", st.mas_inst_id);
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    for (tBTAPP_MSE_INSTANCE& i : btapp_mse_cb.instances) {
      MSE_DEBUG("%s mseinstance nState=0x%x, ID=0x%x", "ProcessEvt_Stop", i.state, i.inst_id);
      if (i.state == BTAPP_MSE_STARTED && i.inst_id == st.mas_inst_id) {
        MSE_DEBUG("Stopping instance id=0x%x", i.inst_id);
        const uint8_t id = i.inst_id;
        i = tBTAPP_MSE_INSTANCE{};
        i.inst_id = id;
        found = true;
      }
    }
  }
  if (!found) return;
  uint8_t b[HVPIF_MSE_STOPPED_EVT_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(st.mas_inst_id);
  w.u16le(st.status);
  send_ctrl(HVPIF_MSE_STOPPED_EVT, b, sizeof b);
}

void evt_update_inbox(const tBTA_MSE_UPDATE_INBOX& u) {
  MSE_DEBUG("ProcessEvt_Update_Inbox");
  uint8_t b[HVPIF_MSE_UPDATE_INBOX_EVT_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(u.mas_session_id);
  // If the request cannot be sent, no reply will ever come from the framework, so the module is
  // answered here at once.
  if (send_ctrl(HVPIF_MSE_UPDATE_INBOX_REQ_EVT, b, sizeof b) != 0) BTA_MseUpdateInboxRsp(u.mas_session_id, 1);
}

}  // namespace

// Both sides use the same values in the low four bits, so the conversion is just a mask: 0x12
// gives 0x02.
uint8_t btapp_bta_msetype_to_hvpif_msetype(uint8_t type) {
  MSE_DEBUG("btapp_bta_msetype_to_hvpif_msetype");
  return static_cast<uint8_t>(type & 0x0F);
}

// Applying it repeatedly changes nothing, which matters because issue() converts a type that
// btapp_mse_start has already converted.
uint8_t btapp_hvpif_msetype_to_bta_msetype(uint8_t type) {
  MSE_DEBUG("btapp_hvpif_msetype_to_bta_msetype");
  return static_cast<uint8_t>(type & 0x0F);
}

// Returns the first entry in the given state, so the lowest id is handed out first, or null if
// there is none. Call it with btapp_mse_mu held and use the pointer only while holding it. With
// BTAPP_MSE_KEEP the call is a pure search; any other value changes the state in the same step.
tBTAPP_MSE_INSTANCE* btapp_get_mse(uint32_t state, uint32_t new_state) {
  for (tBTAPP_MSE_INSTANCE& i : btapp_mse_cb.instances) {
    if (i.state != state) continue;
    if (new_state != BTAPP_MSE_KEEP) i.state = new_state;
    return &i;
  }
  return nullptr;
}

// Matches entries in every state but FREE, so an instance still waiting or starting counts as
// registered. The same name with a different type is a separate instance. The caller holds the
// lock.
tBTAPP_MSE_INSTANCE* is_mse_registered(const char* p_name, uint8_t type) {
  for (tBTAPP_MSE_INSTANCE& i : btapp_mse_cb.instances) {
    if (i.state != BTAPP_MSE_FREE && i.type == type && std::strncmp(i.name, p_name, sizeof i.name) == 0) {
      MSE_DEBUG("%s info = 0x%x %s", "is_mse_registered", i.inst_id, escaped(i.name, sizeof i.name).c_str());
      return &i;
    }
  }
  MSE_DEBUG("%s no instance found", "is_mse_registered");
  return nullptr;
}

void btapp_mse_init() {
  MSE_DEBUG("**** Initializeing MAP Subsystem ****");
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    btapp_mse_cb = tBTAPP_MSE_CB{};
    // Sets the rule the rest of the file depends on: an entry's id equals its index.
    for (int i = 0; i < BTAPP_MSE_MAX_INSTANCES; ++i) btapp_mse_cb.instances[i].inst_id = static_cast<uint8_t>(i);
    btapp_mse_cb.hvp_handle = -1;
  }
  bta_mse_co_spool_clean();
  // The call-outs and the sender are installed before the sub-system registers, so they are in
  // place when the first message can arrive.
  bta_mse_co_install(&bta_mse_co_funcs);
  bta_ma_co_install(&bta_ma_co_file_funcs);
  bta_mse_co_set_sender(send_ctrl);
  int h = -1;
  const int rc = HVP_IF_RegisterSubSystem(&h, SUB_MSE, nullptr, hvp_if_mse_ctrl_callback);
  // The result of the registration is only logged; the handle is stored in either case and used by
  // every later send.
  btapp_mse_cb.hvp_handle = h;
  MSE_DEBUG(" %s result=%d, handle=%d", "btapp_mse_init", rc, h);
}

void btapp_mse_disable() {}

// Only chooses the handler. Message lengths are not checked here, so a new handler has to check
// its own reader before it acts on the fields.
void hvp_if_mse_ctrl_callback(int handle, uint16_t msg_id, const uint8_t* p, uint16_t len) {
  (void)handle;
  MSE_DEBUG("%s id=0x%x", "hvp_if_mse_ctrl_callback", msg_id);
  switch (msg_id) {
    case HVPIF_MSE_START: btapp_mse_start(p, len); break;
    case HVPIF_MSE_STOP: btapp_mse_stop(p, len); break;
    case HVPIF_MSE_FOLDER_ENTRY_RSP: btapp_mse_folder_listing(p, len); break;
    case HVPIF_MSE_MSG_LIST_INFO_RSP: btapp_mse_msg_listing(p, len); break;
    case HVPIF_MSE_MSG_LIST_ENTRY_RSP: btapp_mse_msg_entry(p, len); break;
    case HVPIF_MSE_GET_MSG_RSP: btapp_mse_get_msg(p, len); break;
    case HVPIF_MSE_PUSH_MSG_RSP: btapp_mse_push_msg(p, len); break;
    case HVPIF_MSE_SET_MSG_STATUS_RSP: btapp_mse_set_status_msg(p, len); break;
    case HVPIF_MSE_ACCESS_RSP: btapp_mse_access_rsp(p, len); break;
    case HVPIF_MSE_UPDATE_INBOX_RSP: btapp_mse_update_inbox_rsp(p, len); break;
    case HVPIF_MSE_NOTIF_REG_RSP: btapp_mse_notify_registration_msg(p, len); break;
    case HVPIF_MSE_SEND_NOTIF: btapp_mse_notify_msg(p, len); break;
    default: MSE_ERROR_LIMITED("Got unknown message id=0x%x", msg_id); break;
  }
}

// Each case reads the member of p that belongs to its event, so the pairing must be kept when
// events are added. An event without data is ignored.
void btapp_mse_callback(tBTA_MSE_EVT event, tBTA_MSE* p) {
  MSE_DEBUG("btapp_mse_callback");
  if (p == nullptr) return;
  switch (event) {
    case BTA_MSE_ENABLE_EVT: evt_enable(p); break;
    case BTA_MSE_DISABLE_EVT: {
      MSE_DEBUG("ProcessEvt_Disable");
      std::lock_guard<std::mutex> lk(btapp_mse_mu);
      // Instance states are left alone; the next start of a new instance sees the flag cleared and
      // goes through the enable again.
      btapp_mse_cb.enabled = 0;
      break;
    }
    case BTA_MSE_ACCESS_EVT: evt_access(p->access); break;
    case BTA_MSE_MA_OPEN_EVT: evt_open(p->ma_open); break;
    case BTA_MSE_MA_CLOSE_EVT: evt_close(p->ma_close); break;
    case BTA_MSE_UPDATE_INBOX_EVT: evt_update_inbox(p->upd_ibx); break;
    case BTA_MSE_START_EVT: evt_started(p->start); break;
    case BTA_MSE_STOP_EVT: evt_stopped(p->stop); break;
    case BTA_MSE_SET_NOTIF_REG_EVT: evt_set_notif_reg(p->set_notif_reg); break;
    case BTA_MSE_NOTIF_REG_EVT: evt_notif_reg(p->notif_reg); break;
    // These events need no action and are listed so that they do not reach the error log below.
    case BTA_MSE_OPER_CMPL_EVT:
    case BTA_MSE_GET_MSG_IN_PROG_EVT:
    case BTA_MSE_PUSH_MSG_IN_PROG_EVT:
    case BTA_MSE_SEND_NOTIF_EVT:
    case BTA_MSE_MN_OPEN_EVT:
    case BTA_MSE_MN_CLOSE_EVT: break;
    default: MSE_ERROR("bta_mse_callback - Unhandled event %d", event); break;
  }
}
