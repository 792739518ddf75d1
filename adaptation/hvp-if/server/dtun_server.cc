/*
 * Carries device-manager method calls from the framework to a table of handlers, and signals back
 * the other way. Starting registers dtun_receive_msg as the control callback of SUB_DTUN; each
 * method-call message it gets is parsed as one record, checked, and its handler run before the
 * callback returns. Signals are packed into the same record form and sent on the control handle
 * that registration gave. The handler table has to be registered first, since calls that find none
 * are logged and dropped.
 */
#include "adaptation/hvp-if/server/dtun_server.h"

#include <atomic>
#include <mutex>

#include "adaptation/hvp-if/common/hvpif_names.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "adaptation/hvp-if/server/hvp_if_int.h"
#include "adaptation/hvp-if/server/hvp_if_parse.h"
#include "runtime/gki/byte_io.h"

namespace {

const tDTUN_METHOD_ENTRY* srv_tbl[1] = {nullptr};
// Stays -1 until a start stores the registered handle; senders read it without taking start_mutex.
std::atomic<int> dtun_ctrl{-1};
std::atomic<bool> started{false};
std::mutex start_mutex;

const char* id_name(uint16_t id) { return id <= DTUN_ID_MAX ? hvpif::kDtunNames[id] : "invalid id"; }

}  // namespace

void dtun_server_register_interface(int iface, const tDTUN_METHOD_ENTRY* p_tbl) {
  HVPIF_LOG("Register DTUN interface [%d]", iface);
  if (iface != 0) return;
  if (srv_tbl[0] != nullptr) {
    HVPIF_LOG("WARNING : dtun interface busy");
    return;
  }
  // Only the pointer is kept, so the table must outlive its use here and hold all
  // DTUN_METHOD_COUNT entries.
  srv_tbl[0] = p_tbl;
}

void dtun_server_start() {
  std::lock_guard<std::mutex> lock(start_mutex);
  HVPIF_LOG("dtun_server_start");
  if (started.load()) {
    HVPIF_LOG("dtun server already initiated");
    return;
  }
  started.store(true);
  HVP_IF_ServerInit();
  int handle = -1;
  HVP_IF_RegisterSubSystem(&handle, SUB_DTUN, nullptr, dtun_receive_msg);
  dtun_ctrl.store(handle);
}

void dtun_server_stop() {
  std::lock_guard<std::mutex> lock(start_mutex);
  HVPIF_LOG("dtun_server_stop");
  HVP_IF_UnregisterSubSystem(SUB_DTUN);
  started.store(false);
}

void dtun_handle_method_call(const uint8_t* p, size_t n) {
  tDTUN_REC rec{};
  if (!dtun_parse_record({p, n}, &rec)) {
    HVPIF_ERR_LIMITED("handle_method_call :: record length does not fit the %zu bytes received", n);
    return;
  }
  HVPIF_LOG_LIMITED("handle_method_call :: received %s (id %d), len %d", id_name(rec.id), rec.id, rec.len);
  const tDTUN_METHOD_ENTRY* tbl = srv_tbl[0];
  if (rec.id < 1 || rec.id > DTUN_METHOD_COUNT || tbl == nullptr) {
    HVPIF_LOG_LIMITED("WARNING : no index or interface found");
    return;
  }
  // Method ids start at 1 and the table at 0: id 1 uses entry 0, id 39 the last, entry 38.
  const tDTUN_METHOD_ENTRY& e = tbl[rec.id - 1];
  if (e.handler == nullptr) {
    HVPIF_LOG_LIMITED("WARNING : no dtun method handler defined for id %s (index %d)", id_name(rec.id), rec.id - 1);
    return;
  }
  if (rec.len < e.min_len) {
    HVPIF_ERR_LIMITED("%s : %d parameter bytes, %d needed", id_name(rec.id), rec.len, e.min_len);
    return;
  }
  // The pointer is to the record's head but the length counts parameters only: with len 6 they are
  // p_rec[4] to p_rec[9].
  e.handler(rec.whole.data(), rec.len);
}

void dtun_receive_msg(int, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  HVPIF_LOG_LIMITED("[DTUN] Received message [%s] %d", dump_msg_id(msg_id), msg_id);
  if (msg_id == HVPIF_SUBSYSTEM_DETACHED) return;
  if (msg_id == HVPIF_DTUN_METHOD_CALL) {
    dtun_handle_method_call(p_params, len);
    return;
  }
  HVPIF_LOG_LIMITED("Message not handled (%d)", msg_id);
}

void dtun_server_send_signal(uint16_t id, const uint8_t* p_params, uint16_t len) {
  // DTUN_DM_ERROR reports a failed method that has no answer of its own.
  if ((id < 1 || id > DTUN_SIG_REMOVE_SDP_RECORD) && id != DTUN_DM_ERROR) {
    HVPIF_ERR("[get_iface_by_id] error : invalid id %d", id);
    return;
  }
  if (len > DTUN_MAX_PARAM_LEN || (len != 0 && p_params == nullptr)) return;
  // Room for the largest record: 4 + 4106 = 4110 bytes, exactly HVPIF_MAX_PARAM_LEN, so it fits
  // one control message.
  uint8_t rec[DTUN_HDR_LEN + DTUN_MAX_PARAM_LEN];
  hvp::ByteWriter w(rec, sizeof rec);
  w.u16le(id);
  w.u16le(len);
  w.bytes(p_params, len);
  const int r = HVP_IF_CtrlSend(dtun_ctrl.load(), SUB_CTRL, HVPIF_DTUN_SIGNAL_EVT, rec, static_cast<int>(w.pos()));
  if (r != 0) HVPIF_LOG("result %x", r);
}

void dtun_server_send_signal_id(uint16_t id) { dtun_server_send_signal(id, nullptr, 0); }
