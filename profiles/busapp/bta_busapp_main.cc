// The peer finder's API, state machine and actions.
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "gap/gap_api.h"
#include "platform/log.h"
#include "profiles/busapp/bta_busapp_int.h"
#include "profiles/dm/bta_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

// The module's one control block. The state handlers change it as they work through queued
// messages, while the API functions read state and app_id on the caller's thread, which is why
// those two are atomic. Registration is the one API call that fills the block directly, and only
// while the state is IDLE.
tBTA_BUSAPP_CB bta_busapp_cb;

namespace {

constexpr tBT_TRACE_TYPE kApi = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

constexpr const char kServiceName[] = "BUS";
constexpr uint8_t kSecServiceId = 51;
constexpr uint8_t kChanModes = 1;
constexpr uint8_t kTypeInitiator = 6;
constexpr uint8_t kTypeAcceptor = 0x80;
constexpr tBTA_OP_FMT_MASK kFormats = 0x40;

// Indexed by the state number, so the order must follow the state enum; slot 0 is IDLE, for which
// no handler runs.
constexpr const char* kStateNames[] = {"",        "registered", "active search", "listen",
                                       "search", "exchanging hash", "w4 conn", "connected"};

tBTA_BUSAPP_CB& cb = bta_busapp_cb;

// A peer's text as it may enter a log line (control characters escaped).
struct Esc {
  // At most 256 input characters are read and each has room for four output characters plus one
  // end byte for the whole, 1025 in all. Used as a temporary inside a log call, the object lives
  // until that full expression ends, so its s stays valid for the call.
  explicit Esc(const char* p) { hvp_log_escape(p != nullptr ? p : "", p != nullptr ? strnlen(p, 256) : 0, s, sizeof s); }
  char s[4 * 256 + 1];
};

BOOLEAN hdl(BT_HDR* p_msg) { return bta_busapp_hdl_event(p_msg); }
// The two entries given to the profile framework: the message handler and the disable function.
const tBTA_SYS_REG bta_busapp_reg = {hdl, bta_busapp_disable};

// Queues a bare event to this module instead of acting at once, so that a callback from a lower
// module never runs a state handler in the middle of its own call. Without a buffer the event is
// dropped silently.
void post(uint16_t event, uint16_t ls = 0) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->event = event;
  p->layer_specific = ls;
  bta_sys_sendmsg(p);
}

// Calls the application synchronously. The payloads passed in are locals of the calling functions,
// so nothing may keep the pointer after the callback returns.
void report(uint8_t event, tBTA_BUSAPP* p_data = nullptr) {
  if (cb.p_cback != nullptr) cb.p_cback(event, p_data);
}

// Builds the payload from the stored peer. Only name and address are filled; cod and rssi stay 0,
// unlike in a FOUND event from a search, which carries the values of the inquiry response.
void report_peer(uint8_t event) {
  tBTA_BUSAPP d{};
  std::memcpy(d.peer.name, cb.peer_name, sizeof d.peer.name);
  d.peer.name[sizeof d.peer.name - 1] = '\0';
  std::memcpy(d.peer.bd_addr, cb.peer_addr, BD_ADDR_LEN);
  report(event, &d);
}

void report_error(uint8_t status) {
  tBTA_BUSAPP d{};
  d.status = status;
  report(BTA_BUSAPP_ERROR_EVT, &d);
}

// Copies at most size - 1 characters and ends the copy.
void copy_cut(char* p_dst, size_t size, const char* p_src) {
  if (size == 0) return;
  const size_t n = p_src != nullptr ? strnlen(p_src, size - 1) : 0;
  if (n != 0) std::memcpy(p_dst, p_src, n);
  p_dst[n] = '\0';
}

// ---- Timer, inquiry, announcement, channels ----

void start_timer(uint16_t event, int32_t ms) {
  bta_sys_stop_timer(&cb.timer);
  bta_sys_start_timer(&cb.timer, event, ms);
}

void stop_timer() { bta_sys_stop_timer(&cb.timer); }

// Tells which timeout holds the shared entry, since in_use alone would also be set for another
// one.
bool timer_running(uint16_t event) { return cb.timer.in_use != 0 && cb.timer.event == event; }

void bta_busapp_search_cback(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p_data);

// Starts the device search for cb.duration seconds and remembers in the INQ flag that it runs.
// Results come back through bta_busapp_search_cback(), which turns them into queued events.
void start_inquiry() {
  tBTA_DM_INQ inq{};
  inq.mode = 0;
  // Seconds become inquiry units of 1.28 s: 10 s gives 1000 / 128 = 7 units. The result is kept
  // within 1 to 48, so 0 or 1 s still gives one unit, and anything from 62 s on gives 48, about 61
  // s.
  const uint32_t units = static_cast<uint32_t>(cb.duration) * 100u / 128u;
  inq.duration = static_cast<uint8_t>(units == 0 ? 1 : (units > 0x30 ? 0x30 : units));
  inq.max_resps = 0;
  inq.report_dup = 1;
  inq.filter_cond_type = 0;
  BTA_DmSearch(&inq, 0, bta_busapp_search_cback);
  cb.flags |= BTA_BUSAPP_FL_INQ;
  report(BTA_BUSAPP_SEARCH_START_EVT);
}

// True when an inquiry was running.
bool cancel_inquiry() {
  if ((cb.flags & BTA_BUSAPP_FL_INQ) == 0) return false;
  BTA_DmSearchCancel();
  cb.flags &= static_cast<uint8_t>(~BTA_BUSAPP_FL_INQ);
  return true;
}

// The announced hash is little endian whatever the byte order of the processor: 0x11223344 goes
// out as 44 33 22 11.
void hash_le(uint8_t out[4]) {
  hvp::ByteWriter w(out, 4);
  w.u32le(cb.hash);
}

// Adds the hash to the extended inquiry response once. The EIR flag is set only if the addition
// succeeded, so withdraw() removes nothing that was not added.
void announce() {
  if ((cb.flags & BTA_BUSAPP_FL_EIR) != 0) return;
  uint8_t h[4];
  hash_le(h);
  if (bta_dm_eir_add_qlmr_spec(0, 4, h) != 0) cb.flags |= BTA_BUSAPP_FL_EIR;
}

void withdraw() {
  if ((cb.flags & BTA_BUSAPP_FL_EIR) == 0) return;
  // Removal passes the same four bytes that were added. This holds because cb.hash changes only at
  // registration, which needs the IDLE state, and the way to IDLE runs through
  // bta_busapp_restore() and so through here.
  uint8_t h[4];
  hash_le(h);
  bta_dm_eir_remove_qlmr_spec(0, 4, h);
  cb.flags &= static_cast<uint8_t>(~BTA_BUSAPP_FL_EIR);
}

// Events for handles the module no longer owns stop here, for example late ones from a channel it
// has already closed. The others are queued with their handle, so all channel work is done in the
// state handlers.
void bta_busapp_gap_conn_cback(uint16_t handle, uint16_t event) {
  if (handle == GAP_INVALID_HANDLE || (handle != cb.acc_handle && handle != cb.ini_handle)) {
    LOGMSG_LIMITED(kWarn, "bta_busapp_gap_conn_cback(): GAP handle not recognized (or unused) [0x%04x]", handle);
    return;
  }
  auto* p = static_cast<tBTA_BUSAPP_GAP_MSG*>(GKI_getbuf(sizeof(tBTA_BUSAPP_GAP_MSG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_BUSAPP_SM_GAP_EVT;
  p->handle = handle;
  p->event = event;
  bta_sys_sendmsg(p);
}

// Waits for a channel from any peer, hence the null address. An acceptor that is already open is
// kept, so repeated calls do not open a second one.
bool open_acceptor() {
  if (cb.acc_handle != GAP_INVALID_HANDLE) return true;
  cb.acc_handle = GAP_ConnOpen(kServiceName, kSecServiceId, TRUE, nullptr, BTA_BUSAPP_PSM, nullptr, 0, kChanModes,
                               bta_busapp_gap_conn_cback);
  if (cb.acc_handle == GAP_INVALID_HANDLE) LogMsg(kError, "GAP_ConnOpen failed");
  return cb.acc_handle != GAP_INVALID_HANDLE;
}

// Opens a channel to cb.peer_addr, which must be set before. An earlier initiator channel is
// closed first, because its handle is about to be overwritten and could not be closed later.
bool open_initiator() {
  if (cb.ini_handle != GAP_INVALID_HANDLE) GAP_ConnClose(cb.ini_handle);
  cb.ini_handle = GAP_ConnOpen(kServiceName, kSecServiceId, FALSE, cb.peer_addr, BTA_BUSAPP_PSM, nullptr, 0,
                               kChanModes, bta_busapp_gap_conn_cback);
  if (cb.ini_handle == GAP_INVALID_HANDLE) LogMsg(kError, "GAP_ConnOpen failed");
  return cb.ini_handle != GAP_INVALID_HANDLE;
}

// Takes the handle by reference and invalidates it, so a second call does nothing and later events
// of that channel are rejected by bta_busapp_gap_conn_cback().
void close_channel(uint16_t& handle) {
  if (handle == GAP_INVALID_HANDLE) return;
  GAP_ConnClose(handle);
  handle = GAP_INVALID_HANDLE;
}

void just_works_on() {
  // Only for the one peer: without a peer nobody gets pairing without a question.
  static constexpr BD_ADDR kNone = {0, 0, 0, 0, 0, 0};
  if (std::memcmp(cb.peer_addr, kNone, BD_ADDR_LEN) != 0) bta_dm_set_just_works(cb.peer_addr);
}

// ---- Object push borrowing ----

void bta_busapp_opc_cback(tBTA_OPC_EVT event, tBTA_OPC* p_data);
void bta_busapp_ops_cback(tBTA_OPS_EVT event, tBTA_OPS* p_data);

// Takes over the object push client. If it is idle, its owner's settings are saved for
// restore_opc() and it is enabled again with this module's callback; otherwise it goes through the
// ordinary enable call. Success is seen later, when bta_busapp_opc_cback() gets the enable event.
void bta_busapp_enable_opc() {
  // Borrowing the client again cancels a give-back still waiting for it to close; otherwise the
  // next close event would hand it back in the middle of the new use.
  cb.opc_restore_pending = false;
  if (bta_opc_is_idle_state()) {
    bta_opc_get_config(&cb.opc_sec_mask, &cb.opc_single_op, &cb.opc_cback, &cb.opc_srm, &cb.opc_app_id);
    cb.flags |= BTA_BUSAPP_FL_OPC_SAVED;
    bta_opc_internal_disable();
    bta_opc_internal_enable(cb.sec_mask, FALSE, bta_busapp_opc_cback, TRUE, cb.app_id, FALSE);
  } else {
    BTA_OpcEnable(cb.sec_mask, bta_busapp_opc_cback, FALSE, TRUE, cb.app_id);
  }
}

// Takes over the object push server. A listening server is saved and disabled first; a server that
// is neither listening nor idle belongs to a running transfer or connection, and the function then
// returns false with nothing enabled.
bool bta_busapp_enable_ops() {
  cb.ops_restore_pending = false;
  if (bta_ops_is_listen_state()) {
    bta_ops_get_config(&cb.ops_sec_mask, &cb.ops_formats, cb.ops_name, &cb.ops_cback, &cb.ops_srm, &cb.ops_app_id);
    // The saved name is used as a string when the server is given back, so it is terminated here
    // whatever was delivered.
    cb.ops_name[BTA_OPS_SERVICE_NAME_LEN] = '\0';
    cb.flags |= BTA_BUSAPP_FL_OPS_SAVED;
    bta_ops_internal_disable();
  }
  if (!bta_ops_is_idle_state()) return false;
  char name[BTA_OPS_SERVICE_NAME_LEN + 1];
  // The registered name may hold 64 characters, so it is cut to what a service name can take.
  copy_cut(name, sizeof name, cb.name);
  bta_ops_internal_enable(cb.sec_mask, kFormats, name, bta_busapp_ops_cback, TRUE, cb.app_id, FALSE);
  return true;
}

// Gives the client back: with the saved settings if they were taken from an owner, else by
// disabling it. A client that is not idle cannot be switched, so the wish is noted and carried out
// when its close event posts RESTORE_EVT.
void restore_opc() {
  if (!bta_opc_is_idle_state()) {
    LogMsg(kWarn, "bta_busapp_restore_opc() OPC is not idle state");
    cb.opc_restore_pending = true;
    return;
  }
  cb.opc_restore_pending = false;
  if ((cb.flags & BTA_BUSAPP_FL_OPC_SAVED) != 0) {
    bta_opc_internal_enable(cb.opc_sec_mask, cb.opc_single_op, cb.opc_cback, cb.opc_srm, cb.opc_app_id, TRUE);
  } else {
    BTA_OpcDisable();
  }
  cb.flags &= static_cast<uint8_t>(~BTA_BUSAPP_FL_OPC_SAVED);
}

// The server's counterpart of restore_opc(). It must be back in its listen state, be disabled, and
// only then be enabled for its former owner; if nobody had it before, it stays disabled.
void restore_ops() {
  if (!bta_ops_is_listen_state()) {
    LogMsg(kWarn, "bta_busapp_restore_ops() OPS is not listen state");
    cb.ops_restore_pending = true;
    return;
  }
  cb.ops_restore_pending = false;
  bta_ops_internal_disable();
  if ((cb.flags & BTA_BUSAPP_FL_OPS_SAVED) != 0) {
    bta_ops_internal_enable(cb.ops_sec_mask, cb.ops_formats, cb.ops_name, cb.ops_cback, cb.ops_srm, cb.ops_app_id,
                            TRUE);
  }
  cb.flags &= static_cast<uint8_t>(~BTA_BUSAPP_FL_OPS_SAVED);
}

// Undoes everything a search, exchange or connection set up: borrowed parts, inquiry,
// announcement, both channels, timer and pairing exemption. Each step checks for itself whether
// there is something to undo, so it can be called from any state. It does not set the state; the
// caller does.
void bta_busapp_restore() {
  LogMsg(kDebug, "bta_busapp_restore()");
  if (cb.opc_state != BTA_BUSAPP_OP_UNUSED) restore_opc();
  if (cb.ops_state != BTA_BUSAPP_OP_UNUSED) restore_ops();
  // Set to UNUSED even if a part is still busy. Its later close event then leaves the state alone,
  // and opc_restore_pending or ops_restore_pending alone remembers that it must be given back.
  cb.opc_state = BTA_BUSAPP_OP_UNUSED;
  cb.ops_state = BTA_BUSAPP_OP_UNUSED;
  cb.opc_deferred = false;
  cancel_inquiry();
  withdraw();
  close_channel(cb.acc_handle);
  close_channel(cb.ini_handle);
  stop_timer();
  bta_dm_reset_just_works();
  // The SAVED bits outlive this call for a part that is given back later, and DEREG is kept too;
  // the exchange bits are dropped so that the next attempt starts clean.
  cb.flags &= static_cast<uint8_t>(BTA_BUSAPP_FL_DEREG | BTA_BUSAPP_FL_OPC_SAVED | BTA_BUSAPP_FL_OPS_SAVED);
}

// The full way to IDLE. The root path is freed here and nowhere else, and IDLE is set last,
// because from then on another thread may register and rewrite the control block.
void bta_busapp_close() {
  LogMsg(kDebug, "bta_busapp_close()");
  bta_busapp_restore();
  if (cb.p_root != nullptr) GKI_freebuf(cb.p_root);
  cb.p_root = nullptr;
  cb.state = BTA_BUSAPP_IDLE_ST;
}

// Reports status 3, cleans up and stays registered, so the application can start again without a
// new registration. A request it makes from within the callback is queued and therefore handled
// after the state has become REGISTERED.
void internal_error() {
  report_error(BTA_BUSAPP_ERR_INTERNAL);
  bta_busapp_restore();
  cb.state = BTA_BUSAPP_REGISTERED_ST;
}

// Same clean-up as internal_error(), but status 4 tells the application that the peer was reached
// or tried and the proof of the match did not complete.
void exchange_failed() {
  report_error(BTA_BUSAPP_ERR_HASH);
  bta_busapp_restore();
  cb.state = BTA_BUSAPP_REGISTERED_ST;
}

// ---- Callbacks of the modules below ----

void post_found(const tBTA_BUSAPP_PEER& peer) {
  auto* p = static_cast<tBTA_BUSAPP_FOUND_MSG*>(GKI_getbuf(sizeof(tBTA_BUSAPP_FOUND_MSG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_BUSAPP_SM_FOUND_EVT;
  p->peer = peer;
  bta_sys_sendmsg(p);
}

// Filters inquiry responses: only a device whose response announces our own hash is queued as
// found. The hash is compared here, so the states see nothing of other devices.
void bta_busapp_search_cback(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p_data) {
  if (event == BTA_DM_INQ_RES_EVT && p_data != nullptr) {
    tBTA_DM_INQ_RES& r = p_data->inq_res;
    r.remt_name_not_required = 1;  // the name, when any, came in the response
    if (r.p_eir == nullptr) return;
    tBTA_BUSAPP_PEER peer{};
    // A response is read as 240 bytes, the fixed size of an extended inquiry response. The match
    // also fills in the peer's name if the response holds one.
    if (!bta_busapp_eir_match(r.p_eir, 240, cb.hash, peer.name, sizeof peer.name)) return;
    LogMsg(kDebug, "Found BUSAPP");
    LOGMSG_LIMITED(kDebug, "Found a device [%s]", Esc(peer.name).s);
    std::memcpy(peer.bd_addr, r.bd_addr, BD_ADDR_LEN);
    peer.cod[0] = r.dev_class[0];
    peer.cod[1] = r.dev_class[1];
    peer.rssi = r.rssi;
    post_found(peer);
  } else if (event == BTA_DM_INQ_CMPL_EVT) {
    LogMsg(kDebug, "BTA_DM_INQ_CMPL_EVT");
    post(BTA_BUSAPP_SM_SEARCH_CMPL_EVT);
  }
}

void copy_obj_name(char* p_dst, const char* p_name) { copy_cut(p_dst, BTA_BUSAPP_OBJ_NAME_LEN, p_name); }

// Events of the borrowed client. Enable, open and close change opc_state at once and post an event
// that is shared with the server, so the state handlers look at opc_state and ops_state to learn
// which part it was. Progress, results and channel moves go straight to the application.
void bta_busapp_opc_cback(tBTA_OPC_EVT event, tBTA_OPC* p_data) {
  tBTA_BUSAPP d{};
  switch (event) {
    case BTA_OPC_ENABLE_EVT:
      LogMsg(kDebug, "BTA BUSAPP OP Client enabled");
      cb.opc_state = BTA_BUSAPP_OP_ENABLED;
      post(BTA_BUSAPP_SM_OP_ENABLED_EVT);
      break;
    case BTA_OPC_OPEN_EVT:
      LogMsg(kDebug, "BTA BUSAPP OP Client connected");
      cb.opc_state = BTA_BUSAPP_OP_CONNECTED;
      post(BTA_BUSAPP_SM_OP_CONNECTED_EVT);
      break;
    case BTA_OPC_PROGRESS_EVT:
      d.prog = {p_data->prog.obj_size, p_data->prog.bytes, p_data->prog.operation};
      report(BTA_BUSAPP_TX_PROGRESS_EVT, &d);
      break;
    case BTA_OPC_OBJECT_PUSHED_EVT:
      copy_obj_name(d.obj.name, p_data->object.p_name);
      d.obj.status = p_data->object.status;
      if (d.obj.status == BTA_OPC_OK) {
        LogMsg(kDebug, "BTA BUSAPP Client: Object Sent [name %s]", d.obj.name);
      } else if (d.obj.status == BTA_OPC_NO_PERMISSION) {
        LogMsg(kDebug, "BTA BUSAPP Client: Object Not Sent [No Permission]");
      } else {
        LogMsg(kDebug, "BTA BUSAPP Client: Object Not Sent [Failed]");
      }
      report(BTA_BUSAPP_OBJ_SENT_EVT, &d);
      break;
    case BTA_OPC_CLOSE_EVT:
      LogMsg(kDebug, "BTA BUSAPP OP Client closed");
      // After a restore the part counts as UNUSED, and a late close must not make it look enabled
      // again.
      if (cb.opc_state != BTA_BUSAPP_OP_UNUSED) cb.opc_state = BTA_BUSAPP_OP_ENABLED;
      // With a give-back pending the close goes out as RESTORE_EVT, which is handled in every
      // state, even IDLE; an ordinary OP_CLOSED_EVT would be dropped there.
      post(cb.opc_restore_pending ? BTA_BUSAPP_SM_RESTORE_EVT : BTA_BUSAPP_SM_OP_CLOSED_EVT);
      break;
    case BTA_OPC_AMP_SWITCH_EVT:
      d.mode = p_data->amp_state;
      report(BTA_BUSAPP_TX_MOVE_CH_EVT, &d);
      break;
    default:
      LogMsg(kError, "bta_busapp_opc_cback(): Unknown event = %d", event);
      break;
  }
}

// A peer's object name is one path element.
bool safe_name(const char* p) {
  if (p == nullptr || p[0] == '\0' || std::strcmp(p, ".") == 0 || std::strcmp(p, "..") == 0) return false;
  for (; *p != '\0'; ++p) {
    // The cast matters for UTF-8 names: where char is signed, bytes from 0x80 on are negative and
    // would count as control characters.
    if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
  }
  return true;
}

// Answers the server's question whether a peer may store an object. Only a push with a
// single-element name is allowed, and the answer then carries the full path under the registered
// root.
void access_rsp(const tBTA_OPS_ACCESS* a) {
  LogMsg(kDebug, "BTUI BUSAPP OP Server BTA_OPS_ACCESS_EVT");
  if (a->oper != BTA_OP_OPER_PUSH || cb.p_root == nullptr || !safe_name(a->p_name)) {
    BTA_OpsAccessRsp(a->oper, BTA_OP_ACCESS_FORBID, nullptr);
    return;
  }
  const size_t root_len = std::strlen(cb.p_root);
  const bool slash = root_len != 0 && cb.p_root[root_len - 1] == '/';
  // Room for root, a slash, name and end byte. Root "/data/in" and name "a.jpg" give 8 + 1 + 5 + 1
  // = 15, exactly the path "/data/in/a.jpg"; if the root already ends in a slash, one byte stays
  // unused.
  const size_t size = root_len + 1 + std::strlen(a->p_name) + 1;
  // The allocator takes a 16-bit size, so a larger one must not be passed on: 0x10005 would turn
  // into 5 and the path would be written far past the buffer.
  auto* p_path = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(size > 0xFFFF ? 0 : size)));
  if (p_path == nullptr || size > 0xFFFF) {
    if (p_path != nullptr) GKI_freebuf(p_path);
    BTA_OpsAccessRsp(a->oper, BTA_OP_ACCESS_NONSUP, nullptr);
    return;
  }
  std::snprintf(p_path, size, "%s%s%s", cb.p_root, slash ? "" : "/", a->p_name);
  BTA_OpsAccessRsp(a->oper, BTA_OP_ACCESS_ALLOW, p_path);
  GKI_freebuf(p_path);
}

// The server's counterpart of bta_busapp_opc_cback(), with the same shared events and the same
// treatment of a close after a restore. In addition it answers access requests, which the server
// asks before it accepts an object.
void bta_busapp_ops_cback(tBTA_OPS_EVT event, tBTA_OPS* p_data) {
  tBTA_BUSAPP d{};
  switch (event) {
    case BTA_OPS_ENABLE_EVT:
      LogMsg(kDebug, "BTA BUSAPP OP Server enabled");
      cb.ops_state = BTA_BUSAPP_OP_ENABLED;
      post(BTA_BUSAPP_SM_OP_ENABLED_EVT);
      break;
    case BTA_OPS_OPEN_EVT:
      LogMsg(kDebug, "BTA BUSAPP OP Server Connected");
      cb.ops_state = BTA_BUSAPP_OP_CONNECTED;
      post(BTA_BUSAPP_SM_OP_CONNECTED_EVT);
      break;
    case BTA_OPS_PROGRESS_EVT:
      d.prog = {p_data->prog.obj_size, p_data->prog.bytes, p_data->prog.operation};
      report(BTA_BUSAPP_RX_PROGRESS_EVT, &d);
      break;
    case BTA_OPS_OBJECT_EVT:
      copy_obj_name(d.obj.name, p_data->object.p_name);
      LOGMSG_LIMITED(kDebug, "BTA BUSAPP Server received: Name [%s]", Esc(d.obj.name).s);
      report(BTA_BUSAPP_OBJ_RCVD_EVT, &d);
      break;
    case BTA_OPS_CLOSE_EVT:
      LogMsg(kDebug, "BTA BUSAPP Server Connection Closed.");
      if (cb.ops_state != BTA_BUSAPP_OP_UNUSED) cb.ops_state = BTA_BUSAPP_OP_ENABLED;
      post(cb.ops_restore_pending ? BTA_BUSAPP_SM_RESTORE_EVT : BTA_BUSAPP_SM_OP_CLOSED_EVT);
      break;
    case BTA_OPS_ACCESS_EVT:
      access_rsp(p_data->p_access);
      break;
    case BTA_OPS_AMP_SWITCH_EVT:
      d.mode = p_data->amp_state;
      report(BTA_BUSAPP_RX_MOVE_CH_EVT, &d);
      break;
    default:
      LogMsg(kError, "bta_busapp_ops_cback(): Unknown event = %d", event);
      break;
  }
}

// Late answer to the name request of take_peer(). The length is cut to 247 so that the end byte
// fits. Reports sent before it arrives carry an empty name.
void bta_busapp_rmt_name_cback(void* p) {
  const auto* n = static_cast<const tBTM_REMOTE_DEV_NAME*>(p);
  if (n == nullptr || n->status != 0 || cb.state == BTA_BUSAPP_IDLE_ST) return;
  const size_t len = std::min<size_t>(n->length, sizeof cb.peer_name - 1);
  std::memcpy(cb.peer_name, n->remote_bd_name, len);
  cb.peer_name[len] = '\0';
}

// The peer's address and name from an opened channel.
void take_peer(uint16_t handle) {
  const uint8_t* a = GAP_ConnGetRemoteAddr(handle);
  if (a == nullptr) {
    LogMsg(kError, "GAP_ConnGetRemoteAddr failed");
    std::memset(cb.peer_addr, 0, BD_ADDR_LEN);
    cb.peer_name[0] = '\0';
    return;
  }
  // Compared before the address is overwritten: the result decides whether the stored name still
  // belongs to this peer.
  const bool same = std::memcmp(cb.peer_addr, a, BD_ADDR_LEN) == 0;
  std::memcpy(cb.peer_addr, a, BD_ADDR_LEN);
  const char* p_name = BTM_SecReadDevName(cb.peer_addr);
  if (p_name != nullptr && p_name[0] != '\0') {
    copy_cut(cb.peer_name, sizeof cb.peer_name, p_name);
  } else if (!same || cb.peer_name[0] == '\0') {
    cb.peer_name[0] = '\0';
    BTM_ReadRemoteDeviceName(cb.peer_addr, bta_busapp_rmt_name_cback);
  }
}

// ---- The hash exchange ----

bool send_find_and_connect_msg(uint16_t handle, uint8_t type) {
  uint8_t msg[BTA_BUSAPP_MSG_MAX];
  uint8_t app[BTA_BUSAPP_APP_DATA_LEN];
  // BTA_BusAppSetAppInfo() may write the data on another thread. Length and bytes are copied under
  // one lock so they belong together, and the lock is released before the channel is used.
  GKI_disable();
  const uint16_t app_len = cb.app_data_len;
  std::memcpy(app, cb.app_data, app_len);
  GKI_enable();
  const uint16_t len = bta_busapp_build_msg(type, cb.hash, app, app_len, msg, sizeof msg);
  uint16_t written = 0;
  if (len == 0 || GAP_ConnWriteData(handle, msg, len, &written) != GAP_ST_SUCCESS || written != len) {
    LogMsg(kError, "GAP_ConnWriteData failed");
    return false;
  }
  return true;
}

// Starts the postponed client connection of the acceptor side. After BTA_BusAppEnableServer() no
// client was enabled, opc_state is UNUSED, and nothing is connected.
void connect_opc() {
  cb.opc_deferred = false;
  if (cb.opc_state == BTA_BUSAPP_OP_ENABLED) {
    cb.opc_state = BTA_BUSAPP_OP_CONNECTING;
    bta_opc_internal_connect(cb.peer_addr);
  }
}

// The initiator's step after a proven match: its client connects at once, and this connection is
// the signal for the acceptor to start its own. If no client is enabled, only the wait begins,
// limited to 120 s.
void connect_opc_and_wait() {
  if (cb.opc_state == BTA_BUSAPP_OP_ENABLED) {
    cb.opc_state = BTA_BUSAPP_OP_CONNECTING;
    bta_opc_internal_connect(cb.peer_addr);
  }
  cb.state = BTA_BUSAPP_W4_CONN_ST;
  start_timer(BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT, BTA_BUSAPP_CONNECT_OPS_MS);
}

// Reads what a channel holds and throws it away (data nobody waits for).
void drain(uint16_t handle) {
  BT_HDR* p = nullptr;
  for (int i = 0; i < 256 && GAP_ConnBTRead(handle, &p) == GAP_ST_SUCCESS && p != nullptr; ++i) GKI_freebuf(p);
}

// One received message (one L2CAP packet: a message never spans two, and
// two are never read as one). False once the exchange has moved on.
bool process_one_msg(uint16_t handle, const uint8_t* p_msg, uint16_t n) {
  const bool initiator = handle == cb.ini_handle;
  // Each side expects the other's message type: the initiator an answer of type 0x80, the acceptor
  // a request of type 6.
  const tBTA_BUSAPP_MSG m = bta_busapp_parse_msg(p_msg, n, initiator ? kTypeAcceptor : kTypeInitiator, cb.hash);
  // Application data is passed on for a good header, before the hash is judged, so APP_DATA_EVT
  // does not mean that the peers match. The pointer leads into the message buffer.
  if (m.header_ok && n > 10) {
    LOGMSG_LIMITED(kDebug, "BUSAPP received data");
    if (m.p_app != nullptr) {
      tBTA_BUSAPP d{};
      d.app_data.len = m.app_len;
      d.app_data.p_data = m.p_app;
      report(BTA_BUSAPP_APP_DATA_EVT, &d);
    }
  }
  if (m.hash_ok) {
    LogMsg(kDebug, "BUSAPP received hash:0x%08X", cb.hash);
    cb.flags |= BTA_BUSAPP_FL_HASH_RCVD;
  }
  if (initiator) {
    close_channel(cb.ini_handle);
    // Both halves are needed: SENT 0x04, set when the channel opened, and RCVD 0x08 from this
    // answer. With 0x0C the client connects; with 0x04 alone the exchange has failed.
    if ((cb.flags & (BTA_BUSAPP_FL_HASH_SENT | BTA_BUSAPP_FL_HASH_RCVD)) !=
        (BTA_BUSAPP_FL_HASH_SENT | BTA_BUSAPP_FL_HASH_RCVD)) {
      exchange_failed();
      return false;
    }
    connect_opc_and_wait();
    return false;
  }
  if ((cb.flags & BTA_BUSAPP_FL_HASH_RCVD) == 0 || (cb.flags & BTA_BUSAPP_FL_HASH_SENT) != 0) return true;
  LogMsg(kDebug, "BUSAPP acceptor sends back hash:0x%08X", cb.hash);
  if (!send_find_and_connect_msg(handle, kTypeAcceptor)) {
    internal_error();
    return false;
  }
  cb.flags |= BTA_BUSAPP_FL_HASH_SENT;
  // Set before the wait starts, so that the server's open event in st_w4_conn() triggers our
  // client.
  cb.opc_deferred = true;
  cb.state = BTA_BUSAPP_W4_CONN_ST;
  start_timer(BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT, BTA_BUSAPP_CONNECT_OPS_MS);
  // The peer's client may have reached our server already, and its event may have been used up in
  // an earlier state. Waiting for that event would then last until the timeout, so the server's
  // state is checked directly.
  if (cb.ops_state == BTA_BUSAPP_OP_CONNECTED) connect_opc();
  return false;
}

// Reads queued messages one by one until the exchange is decided. The buffer is freed only after
// process_one_msg(), since the reported application data lies inside it.
void process_find_and_connect_msg(uint16_t handle) {
  // Bounded: what the channel queues is bounded too, and more data brings another event.
  for (int i = 0; i < 256; ++i) {
    BT_HDR* p = nullptr;
    if (GAP_ConnBTRead(handle, &p) != GAP_ST_SUCCESS || p == nullptr) {
      if (i == 0) {
        LOGMSG_LIMITED(kError, "GAP_ConnReadData failed");
        // The initiator was told of data but could read none. An empty message has no valid
        // header, so this ends its attempt through the same path as a wrong answer.
        if (handle == cb.ini_handle) process_one_msg(handle, nullptr, 0);
      }
      return;
    }
    // The payload starts offset bytes after the buffer header.
    const uint8_t* d = reinterpret_cast<const uint8_t*>(p + 1) + p->offset;
    const bool more = process_one_msg(handle, d, p->len);
    GKI_freebuf(p);
    if (!more) break;
  }
  // After the exchange nothing more from this peer is waited for.
  if (cb.state != BTA_BUSAPP_EXCHANGING_HASH_ST && handle != GAP_INVALID_HANDLE &&
      (handle == cb.acc_handle || handle == cb.ini_handle)) {
    drain(handle);
  }
}

// Channel events while the hashes are exchanged. The initiator speaks first, as soon as its
// channel opens; the acceptor only stops the race timer and waits for data. A close of either
// channel ends the exchange as failed.
void exchange_gap_event(const tBTA_BUSAPP_GAP_MSG& g) {
  switch (g.event) {
    case GAP_EVT_CONN_OPENED:
      // The pairing exemption is needed only until the channel is open, so it ends here.
      bta_dm_reset_just_works();
      take_peer(g.handle);
      if (g.handle == cb.ini_handle) {
        LogMsg(kDebug, "BUSAPP initiator connected and sending hash:0x%08X", cb.hash);
        if (!send_find_and_connect_msg(g.handle, kTypeInitiator)) {
          internal_error();
          return;
        }
        cb.flags |= BTA_BUSAPP_FL_HASH_SENT;
      } else {
        LogMsg(kDebug, "BUS acceptor connected and waiting for hash");
        // The peer connected in time. If the timer went on, this side would open a channel of its
        // own during the exchange.
        if (timer_running(BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT)) {
          LogMsg(kDebug, "Cancel timer for BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT");
          stop_timer();
        }
      }
      break;
    case GAP_EVT_CONN_DATA_AVAIL:
      process_find_and_connect_msg(g.handle);
      break;
    case GAP_EVT_CONN_CLOSED:
      if (g.handle == cb.acc_handle) {
        LogMsg(kDebug, "BUS acceptor disconnected");
        // Cleared before exchange_failed(), whose clean-up would otherwise close a channel that is
        // already gone.
        cb.acc_handle = GAP_INVALID_HANDLE;
      } else {
        LogMsg(kDebug, "BUS initiator disconnected");
        cb.ini_handle = GAP_INVALID_HANDLE;
      }
      exchange_failed();
      break;
    case GAP_EVT_CONN_CONGESTED: LogMsg(kDebug, "bta_busapp: GAP_EVT_CONN_CONGESTED"); break;
    case GAP_EVT_CONN_UNCONGESTED: LogMsg(kDebug, "bta_busapp: GAP_EVT_CONN_UNCONGESTED"); break;
    default: break;
  }
}

// ---- States ----

void undefined(uint16_t event) {
  const uint8_t st = cb.state;
  LOGMSG_LIMITED(kError, "Undefined BUSAPP Event(%d) at %s state", event, kStateNames[st < 8 ? st : 0]);
}

// CLOSING does not count as busy: the close has been requested and must not be requested again.
bool is_busy(uint8_t s) { return s == BTA_BUSAPP_OP_CONNECTING || s == BTA_BUSAPP_OP_CONNECTED; }

// Closing ends: back to REGISTERED (with callback 6), or to 0 after a deregistration.
void end_connection() {
  if ((cb.flags & BTA_BUSAPP_FL_DEREG) != 0) {
    bta_busapp_close();
    return;
  }
  report(BTA_BUSAPP_DISCONNECTED_EVT);
  bta_busapp_restore();
  cb.state = BTA_BUSAPP_REGISTERED_ST;
}

// Starting point of the four ways to a peer. Active connect uses both roles and needs client,
// server and acceptor; the server alone needs no client; a search borrows nothing; a direct
// connect needs the client only.
void st_registered(BT_HDR* p) {
  switch (p->event) {
    case BTA_BUSAPP_API_ACTIVE_CONN_EVT:
      cb.duration = reinterpret_cast<tBTA_BUSAPP_API_DURATION*>(p)->duration;
      // The acceptor is opened before the device is announced, so a peer that finds the
      // announcement has something to connect to.
      if (!open_acceptor()) {
        internal_error();
        return;
      }
      bta_busapp_enable_opc();
      if (!bta_busapp_enable_ops()) {
        LogMsg(kError, "Enable OPS failed");
        internal_error();
        return;
      }
      cb.state = BTA_BUSAPP_ACTIVE_SEARCH_ST;
      break;
    case BTA_BUSAPP_API_ENABLE_SERVER_EVT:
      if (!open_acceptor()) {
        internal_error();
        return;
      }
      if (!bta_busapp_enable_ops()) {
        LogMsg(kError, "Enable OPS failed");
        internal_error();
        return;
      }
      cb.state = BTA_BUSAPP_LISTEN_ST;
      break;
    case BTA_BUSAPP_API_FIND_DEVICES_EVT:
      cb.duration = reinterpret_cast<tBTA_BUSAPP_API_DURATION*>(p)->duration;
      start_inquiry();
      cb.state = BTA_BUSAPP_SEARCH_ST;
      break;
    case BTA_BUSAPP_API_CONNECT_EVT:
      std::memcpy(cb.peer_addr, reinterpret_cast<tBTA_BUSAPP_API_CONNECT*>(p)->bd_addr, BD_ADDR_LEN);
      cb.peer_name[0] = '\0';
      // The state is SEARCH although no inquiry runs: the channel is opened there, once the client
      // reports that it is enabled.
      bta_busapp_enable_opc();
      cb.state = BTA_BUSAPP_SEARCH_ST;
      break;
    default: undefined(p->event); break;
  }
}

// Outside a proven connection a client that reaches our borrowed server is turned away; in
// CONNECTED it is also the way to end the server's side.
void close_connected_server() {
  if (cb.ops_state == BTA_BUSAPP_OP_CONNECTED) {
    cb.ops_state = BTA_BUSAPP_OP_CLOSING;
    BTA_OpsClose();
  }
}

// Two devices in active search find each other at about the same time, and both would connect. The
// side with the higher address opens the channel; the other keeps its acceptor and waits 2 s
// before trying itself. Both compare the same two addresses, so they reach opposite results.
void race(const tBTA_BUSAPP_FOUND_MSG& f) {
  cancel_inquiry();
  withdraw();
  std::memcpy(cb.peer_addr, f.peer.bd_addr, BD_ADDR_LEN);
  copy_cut(cb.peer_name, sizeof cb.peer_name, f.peer.name);
  BD_ADDR local{};
  BTM_GetLocalDeviceAddr(local);
  // The flags of an earlier exchange must go, or the old RCVD bit could stand in for the proof of
  // this peer.
  cb.flags &= static_cast<uint8_t>(~(BTA_BUSAPP_FL_HASH_SENT | BTA_BUSAPP_FL_HASH_RCVD));
  if (!bta_busapp_local_wins(local, cb.peer_addr)) {
    LogMsg(kDebug, "Peer side wins race, start timer");
    start_timer(BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT, BTA_BUSAPP_RACE_MS);
    cb.state = BTA_BUSAPP_EXCHANGING_HASH_ST;
    return;
  }
  LogMsg(kDebug, "This side wins race, connect to peer");
  if (!open_initiator()) {
    internal_error();
    return;
  }
  // The winner takes the initiator's role alone, so its acceptor is closed and the peer cannot
  // open a second channel the other way.
  close_channel(cb.acc_handle);
  report_peer(BTA_BUSAPP_CONNECTING_EVT);
  cb.state = BTA_BUSAPP_EXCHANGING_HASH_ST;
}

// A peer opened our acceptor while we listened or searched. It becomes the current peer, search
// and announcement end, and the exchange begins; its hash arrives as a later data event.
void acceptor_opened(const tBTA_BUSAPP_GAP_MSG& g, bool searching) {
  if (g.handle != cb.acc_handle || g.event != GAP_EVT_CONN_OPENED) {
    // Data that comes outside an exchange is read and dropped so that it does not stay queued in
    // the channel.
    if (g.event == GAP_EVT_CONN_DATA_AVAIL) drain(g.handle);
    LOGMSG_LIMITED(kDebug, "Unexpected GAP event(%d)", g.event);
    return;
  }
  LogMsg(kDebug, "BUS acceptor connected and waiting for hash data");
  if (searching) cancel_inquiry();
  withdraw();
  take_peer(g.handle);
  cb.flags &= static_cast<uint8_t>(~(BTA_BUSAPP_FL_HASH_SENT | BTA_BUSAPP_FL_HASH_RCVD));
  report_peer(BTA_BUSAPP_CONNECTING_EVT);
  bta_dm_reset_just_works();
  cb.state = BTA_BUSAPP_EXCHANGING_HASH_ST;
}

void st_active_search(BT_HDR* p) {
  switch (p->event) {
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      // Client and server each report being enabled, in either order. Only the later report finds
      // both ready and starts announcement and inquiry; the EIR flag keeps a further report from
      // starting them again.
      if (cb.opc_state == BTA_BUSAPP_OP_ENABLED && cb.ops_state == BTA_BUSAPP_OP_ENABLED &&
          (cb.flags & BTA_BUSAPP_FL_EIR) == 0) {
        announce();
        start_inquiry();
      }
      break;
    case BTA_BUSAPP_SM_FOUND_EVT: race(*reinterpret_cast<tBTA_BUSAPP_FOUND_MSG*>(p)); break;
    case BTA_BUSAPP_SM_SEARCH_CMPL_EVT:
      // Search completion is reported only if the inquiry was still ours; the flag is cleared
      // before the restore, which would otherwise cancel a second time.
      if ((cb.flags & BTA_BUSAPP_FL_INQ) != 0) {
        cancel_inquiry();
        report(BTA_BUSAPP_SEARCH_COMP_EVT);
      }
      bta_busapp_restore();
      cb.state = BTA_BUSAPP_REGISTERED_ST;
      break;
    case BTA_BUSAPP_SM_GAP_EVT: acceptor_opened(*reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p), true); break;
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT: close_connected_server(); break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: break;
    default: undefined(p->event); break;
  }
}

void st_listen(BT_HDR* p) {
  switch (p->event) {
    case BTA_BUSAPP_API_DISABLE_SERVER_EVT:
      bta_busapp_restore();
      cb.state = BTA_BUSAPP_REGISTERED_ST;
      break;
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      // The application hears LISTEN_EVT only now, when the server runs and the announcement has
      // been requested, not when it made the call.
      announce();
      report(BTA_BUSAPP_LISTEN_EVT);
      break;
    case BTA_BUSAPP_SM_GAP_EVT: acceptor_opened(*reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p), false); break;
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT: close_connected_server(); break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: break;
    default: undefined(p->event); break;
  }
}

// Shared by a plain search and a direct connect. Found devices are only reported; the application
// picks one with BTA_BusAppConnect(), which ends the inquiry, enables the client and leads to the
// exchange.
void st_search(BT_HDR* p) {
  switch (p->event) {
    case BTA_BUSAPP_API_CONNECT_EVT:
      // The inquiry is ended first, so that a completion event arriving later finds the INQ flag
      // clear and does not throw the state back to REGISTERED while the client is being enabled.
      if (cancel_inquiry()) report(BTA_BUSAPP_SEARCH_COMP_EVT);
      std::memcpy(cb.peer_addr, reinterpret_cast<tBTA_BUSAPP_API_CONNECT*>(p)->bd_addr, BD_ADDR_LEN);
      cb.peer_name[0] = '\0';
      bta_busapp_enable_opc();
      break;
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      // The exemption from the pairing question must be in place before the channel opens, since
      // opening it may start the pairing.
      just_works_on();
      if (!open_initiator()) {
        internal_error();
        return;
      }
      cb.flags &= static_cast<uint8_t>(~(BTA_BUSAPP_FL_HASH_SENT | BTA_BUSAPP_FL_HASH_RCVD));
      cb.state = BTA_BUSAPP_EXCHANGING_HASH_ST;
      break;
    case BTA_BUSAPP_SM_FOUND_EVT: {
      tBTA_BUSAPP d{};
      d.peer = reinterpret_cast<tBTA_BUSAPP_FOUND_MSG*>(p)->peer;
      report(BTA_BUSAPP_FOUND_EVT, &d);
      break;
    }
    case BTA_BUSAPP_SM_SEARCH_CMPL_EVT:
      if (cancel_inquiry()) {
        report(BTA_BUSAPP_SEARCH_COMP_EVT);
        cb.state = BTA_BUSAPP_REGISTERED_ST;
      }
      break;
    default: undefined(p->event); break;
  }
}

void st_exchanging(BT_HDR* p) {
  switch (p->event) {
    // The winner of the race did not connect within 2 s, so this side takes over the initiator's
    // role. The acceptor stays open.
    case BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT:
      LogMsg(kDebug, "Timer expired, connect to peer");
      if (!open_initiator()) {
        internal_error();
        return;
      }
      report_peer(BTA_BUSAPP_CONNECTING_EVT);
      break;
    case BTA_BUSAPP_SM_GAP_EVT: exchange_gap_event(*reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p)); break;
    default: undefined(p->event); break;
  }
}

// Asks both busy parts to close and marks them CLOSING. The connection ends only when their close
// events arrive, so callers check parts_done() or wait.
void close_busy_parts() {
  if (is_busy(cb.opc_state)) {
    cb.opc_state = BTA_BUSAPP_OP_CLOSING;
    BTA_OpcClose();
  }
  if (is_busy(cb.ops_state)) {
    cb.ops_state = BTA_BUSAPP_OP_CLOSING;
    BTA_OpsClose();
  }
}

// Relies on the order of the part states: UNUSED 0 and ENABLED 1 are at rest, while CONNECTING,
// CONNECTED and CLOSING (2 to 4) are not.
bool parts_done() { return cb.opc_state <= BTA_BUSAPP_OP_ENABLED && cb.ops_state <= BTA_BUSAPP_OP_ENABLED; }

// Once the hashes match, the channel has done its work, and its close is normal. Only the handle
// is forgotten, so that the restore does not close it again.
void channel_event_after_exchange(const tBTA_BUSAPP_GAP_MSG& g) {
  if (g.event == GAP_EVT_CONN_CLOSED) {
    if (g.handle == cb.acc_handle) {
      LogMsg(kDebug, "BUS acceptor disconnected");
      cb.acc_handle = GAP_INVALID_HANDLE;
    } else if (g.handle == cb.ini_handle) {
      cb.ini_handle = GAP_INVALID_HANDLE;
    }
    return;
  }
  // More bytes from the peer are not waited for.
  if (g.event == GAP_EVT_CONN_DATA_AVAIL) drain(g.handle);
}

// Waits until each borrowed part is connected. Disconnect, deregistration and the 120 s timeout
// all close what is busy and then wait for the close events; with nothing busy the first two end
// at once.
void st_w4_conn(BT_HDR* p) {
  switch (p->event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      cb.flags |= BTA_BUSAPP_FL_DEREG;
      [[fallthrough]];
    case BTA_BUSAPP_API_DISCONNECT_EVT:
      if (is_busy(cb.opc_state) || is_busy(cb.ops_state)) {
        close_busy_parts();
      } else {
        end_connection();
      }
      break;
    case BTA_BUSAPP_SM_GAP_EVT: channel_event_after_exchange(*reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p)); break;
    case BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT:
      close_busy_parts();
      if (parts_done()) end_connection();
      break;
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT:
      if (cb.opc_deferred && cb.ops_state == BTA_BUSAPP_OP_CONNECTED) connect_opc();
      // A part that was never borrowed counts as satisfied. After a direct connect, client
      // CONNECTED and server UNUSED is enough; after active connect the first open event leaves
      // the other part ENABLED, and the state stays until the second.
      if ((cb.opc_state == BTA_BUSAPP_OP_UNUSED || cb.opc_state == BTA_BUSAPP_OP_CONNECTED) &&
          (cb.ops_state == BTA_BUSAPP_OP_UNUSED || cb.ops_state == BTA_BUSAPP_OP_CONNECTED)) {
        LogMsg(kDebug, "Cancel timer for BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT");
        stop_timer();
        close_channel(cb.ini_handle);
        report_peer(BTA_BUSAPP_CONNECTED_EVT);
        cb.state = BTA_BUSAPP_CONNECTED_ST;
      }
      break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT:
      // The peer has ended its side, so our client is closed too. parts_done() then stays false
      // until that close is reported as well.
      if (is_busy(cb.opc_state)) {
        cb.opc_state = BTA_BUSAPP_OP_CLOSING;
        BTA_OpcClose();
      }
      if (parts_done()) end_connection();
      break;
    default: undefined(p->event); break;
  }
}

void st_connected(BT_HDR* p) {
  switch (p->event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      cb.flags |= BTA_BUSAPP_FL_DEREG;
      [[fallthrough]];
    case BTA_BUSAPP_API_DISCONNECT_EVT:
      // Our client closes first. The peer then has 5 s to close its own client, which ends our
      // server's connection; if it does not, the timeout closes the server.
      if (cb.opc_state == BTA_BUSAPP_OP_CONNECTED) {
        cb.opc_state = BTA_BUSAPP_OP_CLOSING;
        BTA_OpcClose();
        if (cb.ops_state == BTA_BUSAPP_OP_CONNECTED) start_timer(BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT, BTA_BUSAPP_DISC_OPS_MS);
      } else if (cb.ops_state == BTA_BUSAPP_OP_CONNECTED) {
        close_connected_server();
      } else if (parts_done()) {
        end_connection();
      }
      break;
    case BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT: close_connected_server(); break;
    case BTA_BUSAPP_API_SEND_OBJ_EVT: {
      const auto* s = reinterpret_cast<tBTA_BUSAPP_API_SEND_OBJ*>(p);
      // The object goes to the stored peer. In any other state the request ends in undefined(),
      // although the API call returned 0.
      BTA_OpcPush(cb.peer_addr, s->format, s->name);
      break;
    }
    case BTA_BUSAPP_SM_GAP_EVT: channel_event_after_exchange(*reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p)); break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT:
      if (is_busy(cb.opc_state)) {
        cb.opc_state = BTA_BUSAPP_OP_CLOSING;
        BTA_OpcClose();
      }
      if (parts_done()) {
        if (timer_running(BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT)) {
          LogMsg(kDebug, "Cancel timer for BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT");
          stop_timer();
        }
        end_connection();
      }
      break;
    default: undefined(p->event); break;
  }
}

using tSTATE_HDLR = void (*)(BT_HDR*);
// Indexed by the state number in the order of the state enum. Slot 0 is null, and
// bta_busapp_hdl_event() turns IDLE away before the table is used.
constexpr tSTATE_HDLR bta_busapp_st_tbl[] = {nullptr,         st_registered, st_active_search, st_listen,
                                             st_search,       st_exchanging, st_w4_conn,       st_connected};

// ---- API helpers ----

bool registered(const char* fn, uint8_t app_id) {
  if (cb.state == BTA_BUSAPP_IDLE_ST || cb.app_id != app_id) {
    LogMsg(kError, "%s(): app_id(%d) is not registered", fn, app_id);
    return false;
  }
  return true;
}

// Result 0 means that the request was queued, not that it will be carried out; success or failure
// reaches the application through its callback.
uint8_t post_simple(const char* fn, uint16_t event, uint8_t app_id) {
  LogMsg(kApi, "%s(): app_id:%d", fn, app_id);
  if (!registered(fn, app_id)) return 1;
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) {
    LogMsg(kError, "%s(): out of resource", fn);
    return 2;
  }
  *p = BT_HDR{};
  p->event = event;
  p->layer_specific = app_id;
  bta_sys_sendmsg(p);
  return 0;
}

uint8_t post_duration(const char* fn, uint16_t event, uint8_t app_id, uint16_t duration) {
  LogMsg(kApi, "%s(): app_id:%d, duration:%d sec", fn, app_id, duration);
  if (!registered(fn, app_id)) return 1;
  auto* p = static_cast<tBTA_BUSAPP_API_DURATION*>(GKI_getbuf(sizeof(tBTA_BUSAPP_API_DURATION)));
  if (p == nullptr) {
    LogMsg(kError, "%s(): out of resource", fn);
    return 2;
  }
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->app_id = app_id;
  p->duration = duration;
  bta_sys_sendmsg(p);
  return 0;
}

}  // namespace

// Prepares the block for a new registration, field by field, because a part still waiting to be
// given back must keep its settings. p_root is dropped, not freed, and the timer entry is
// overwritten, so bta_busapp_close() must have run for any earlier registration.
void bta_busapp_clear_cb() {
  // A part still to be given back keeps what it is given back with.
  const bool opc_pending = cb.opc_restore_pending;
  const bool ops_pending = cb.ops_restore_pending;
  // Only the SAVED bit of a pending part survives. Without it restore_opc() or restore_ops() would
  // disable the part instead of returning it to its owner.
  const uint8_t saved = cb.flags & static_cast<uint8_t>((opc_pending ? BTA_BUSAPP_FL_OPC_SAVED : 0) |
                                                         (ops_pending ? BTA_BUSAPP_FL_OPS_SAVED : 0));
  cb.p_cback = nullptr;
  cb.state = BTA_BUSAPP_IDLE_ST;
  cb.app_id = 0;
  cb.sec_mask = 0;
  std::memset(cb.name, 0, sizeof cb.name);
  std::memset(cb.app_data, 0, sizeof cb.app_data);
  cb.app_data_len = 0;
  cb.hash = 0;
  cb.duration = 0;
  cb.flags = saved;
  if (!opc_pending) {
    cb.opc_sec_mask = 0;
    cb.opc_single_op = FALSE;
    cb.opc_cback = nullptr;
    cb.opc_srm = FALSE;
    cb.opc_app_id = 0;
  }
  if (!ops_pending) {
    cb.ops_sec_mask = 0;
    cb.ops_formats = 0;
    std::memset(cb.ops_name, 0, sizeof cb.ops_name);
    cb.ops_cback = nullptr;
    cb.ops_srm = FALSE;
    cb.ops_app_id = 0;
  }
  cb.opc_state = BTA_BUSAPP_OP_UNUSED;
  cb.ops_state = BTA_BUSAPP_OP_UNUSED;
  cb.opc_deferred = false;
  cb.acc_handle = GAP_INVALID_HANDLE;
  cb.ini_handle = GAP_INVALID_HANDLE;
  std::memset(cb.peer_name, 0, sizeof cb.peer_name);
  std::memset(cb.peer_addr, 0, sizeof cb.peer_addr);
  cb.p_root = nullptr;
  cb.timer = tGKI_TIMER_LIST_ENTRY{};
}

// Module number 38 is 0x26, the high byte of all event codes of this module, which start at
// 0x2600.
void bta_busapp_register_module() { bta_sys_register(BTA_BUSAPP_SYS_ID, &bta_busapp_reg); }

uint8_t bta_busapp_state() { return cb.state; }

// Entry for each queued message. It returns TRUE on every path, and no state handler frees the
// message or keeps a pointer to it.
BOOLEAN bta_busapp_hdl_event(BT_HDR* p_msg) {
  const uint8_t st = cb.state;
  // Handled before the state check, because a part may close long after the module has gone to
  // IDLE. If the other part is still busy, its restore function just marks it pending again.
  if (p_msg->event == BTA_BUSAPP_SM_RESTORE_EVT) {
    if (cb.opc_restore_pending) restore_opc();
    if (cb.ops_restore_pending) restore_ops();
    return TRUE;
  }
  if (st == BTA_BUSAPP_IDLE_ST || st >= std::size(bta_busapp_st_tbl)) {
    LOGMSG_LIMITED(kError, "Unknown BUSAPP State(%d)", st);
    return TRUE;
  }
  LogMsg(kEvt, "bta_busapp_hdl_event: state %d event 0x%04x", st, p_msg->event);
  // Before a connection is being made, a deregistration can clean up at once. In W4_CONN and
  // CONNECTED the handlers first close the object push parts in order and remember the wish in the
  // DEREG flag.
  if (p_msg->event == BTA_BUSAPP_API_DEREG_EVT && st != BTA_BUSAPP_W4_CONN_ST && st != BTA_BUSAPP_CONNECTED_ST) {
    bta_busapp_close();
    return TRUE;
  }
  bta_busapp_st_tbl[st](p_msg);
  return TRUE;
}

void bta_busapp_disable() {
  bta_sys_deregister(BTA_BUSAPP_SYS_ID);
  if (cb.state != BTA_BUSAPP_IDLE_ST) bta_busapp_close();
}

// ---- API ----

uint8_t BTA_BusAppRegister(uint8_t app_id, tBTA_BUSAPP_CBACK* p_cback, const char* p_name, const char* p_root,
                           uint8_t sec_mask) {
  LogMsg(kApi, "BTA_BusAppRegister(): app_id:%d", app_id);
  if (cb.state != BTA_BUSAPP_IDLE_ST) {
    LogMsg(kError, "BTA_BusAppRegister(): No availble resource");
    return 1;
  }
  if (p_cback == nullptr) {
    LogMsg(kError, "BTA_BusAppRegister(): callback must be provided");
    return 1;
  }
  const size_t root_len = p_root != nullptr ? std::strlen(p_root) : 0;
  // The buffer is obtained before the lock and before anything is changed, so a failure leaves the
  // module as it was. A null root becomes an empty string.
  char* p_copy = root_len + 1 <= 0xFFFF ? static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(root_len + 1))) : nullptr;
  if (p_copy == nullptr) {
    LogMsg(kError, "BTA_BusAppRegister(): out of resource");
    return 2;
  }
  if (root_len != 0) std::memcpy(p_copy, p_root, root_len);
  p_copy[root_len] = '\0';
  // Keeps the protocol task from running while the block is half filled. clear_cb() must come
  // first, since it would wipe the fields set below, and the state comes last, since it opens the
  // other API calls.
  GKI_sched_lock();
  bta_busapp_register_module();
  bta_busapp_clear_cb();
  cb.p_root = p_copy;
  cb.sec_mask = sec_mask;
  cb.app_id = app_id;
  cb.p_cback = p_cback;
  copy_cut(cb.name, sizeof cb.name, p_name);
  // The hash is taken over the stored name, cut to 64 characters: two names that differ only after
  // the 64th character give the same hash.
  cb.hash = bta_busapp_calculate_hash(cb.name);
  cb.state = BTA_BUSAPP_REGISTERED_ST;
  GKI_sched_unlock();
  return 0;
}

// Takes effect without a message, under the lock that send_find_and_connect_msg() uses for its
// copy. Length 0 removes the data. A change after the hash message has been sent reaches the peer
// only with the next exchange.
uint8_t BTA_BusAppSetAppInfo(uint8_t app_id, const uint8_t* p_data, uint16_t len) {
  LogMsg(kApi, "BTA_BusAppSetAppInfo(): app_id:%d, len:%d", app_id, len);
  if (!registered("BTA_BusAppSetAppInfo", app_id)) return 1;
  if (len > BTA_BUSAPP_APP_DATA_LEN || (len != 0 && p_data == nullptr)) {
    LogMsg(kError, "BTA_BusAppSetAppInfo(): too many app data");
    return 1;
  }
  GKI_disable();
  if (len != 0) std::memcpy(cb.app_data, p_data, len);
  cb.app_data_len = len;
  GKI_enable();
  return 0;
}

uint8_t BTA_BusAppDeregister(uint8_t app_id) {
  return post_simple("BTA_BusAppDeregister", BTA_BUSAPP_API_DEREG_EVT, app_id);
}
uint8_t BTA_BusAppActiveConnect(uint8_t app_id, uint16_t duration) {
  return post_duration("BTA_BusAppActiveConnect", BTA_BUSAPP_API_ACTIVE_CONN_EVT, app_id, duration);
}
uint8_t BTA_BusAppDisconnect(uint8_t app_id) {
  return post_simple("BTA_BusAppDisconnect", BTA_BUSAPP_API_DISCONNECT_EVT, app_id);
}
uint8_t BTA_BusAppEnableServer(uint8_t app_id) {
  return post_simple("BTA_BusAppEnableServer", BTA_BUSAPP_API_ENABLE_SERVER_EVT, app_id);
}
uint8_t BTA_BusAppDisableServer(uint8_t app_id) {
  return post_simple("BTA_BusAppDisableServer", BTA_BUSAPP_API_DISABLE_SERVER_EVT, app_id);
}
uint8_t BTA_BusAppFindDevices(uint8_t app_id, uint16_t duration) {
  return post_duration("BTA_BusAppFindDevices", BTA_BUSAPP_API_FIND_DEVICES_EVT, app_id, duration);
}

uint8_t BTA_BusAppSendObject(uint8_t app_id, uint8_t format, const char* p_name) {
  LogMsg(kApi, "BTA_BusAppSendObject(): app_id:%d, format:%d", app_id, format);
  if (!registered("BTA_BusAppSendObject", app_id)) return 1;
  auto* p = static_cast<tBTA_BUSAPP_API_SEND_OBJ*>(GKI_getbuf(sizeof(tBTA_BUSAPP_API_SEND_OBJ)));
  if (p == nullptr) {
    LogMsg(kError, "BTA_BusAppSendObject(): out of resource");
    return 2;
  }
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_BUSAPP_API_SEND_OBJ_EVT;
  p->app_id = app_id;
  p->format = format;
  // The message holds its own copy, cut to 256 characters, so the caller's string may go away
  // after the call.
  copy_cut(p->name, sizeof p->name, p_name);
  bta_sys_sendmsg(p);
  return 0;
}

uint8_t BTA_BusAppConnect(uint8_t app_id, const BD_ADDR bd_addr) {
  LogMsg(kApi, "BTA_BusAppConnect(): app_id:%d", app_id);
  if (!registered("BTA_BusAppConnect", app_id)) return 1;
  if (bd_addr == nullptr) return 1;
  auto* p = static_cast<tBTA_BUSAPP_API_CONNECT*>(GKI_getbuf(sizeof(tBTA_BUSAPP_API_CONNECT)));
  if (p == nullptr) {
    LogMsg(kError, "BTA_BusAppConnect(): out of resource");
    return 2;
  }
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_BUSAPP_API_CONNECT_EVT;
  p->app_id = app_id;
  // The address is copied into the message because the request is handled later, when the caller's
  // array may no longer exist.
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  bta_sys_sendmsg(p);
  return 0;
}
