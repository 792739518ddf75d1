/*
 * Runs a quick transfer between the framework and the peer finder. A request arrives through
 * btapp_zorbe_on_rx_ctrl, which opens or closes the session or hands over a file to send; the peer
 * finder answers later through btapp_zorbe_cback, which turns its events into messages sent back
 * over the bridge. The bridge handle and the two byte counters are shared by both directions.
 * Opening registers the application, and the end of the search, a disconnection, an error or a
 * close request deregisters it and sends FINISHED.
 */
#include "adaptation/btapp/btapp_zorbe.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_op.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "profiles/dm/bta_api.h"
#include "profiles/op/bta_opc_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

// Set at registration and again by each incoming request, and read by send() for each outgoing
// message, so events go out on the handle of the latest request. It is atomic because its readers
// and writers need no other lock.
std::atomic<int> hvp_if_zorbe_handle{-1};

namespace {

constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr uint8_t kFormatAny = 0xFF;
constexpr uint16_t kSearchSeconds = 30;
// "BT Zorbe", two bytes a character.
constexpr uint8_t kAppData[16] = {'B', 0, 'T', 0, ' ', 0, 'Z', 0, 'o', 0, 'r', 0, 'b', 0, 'e', 0};

// A peer's text as it may enter a log line (control characters escaped).
struct Esc {
  // A null text becomes an empty one, and at most 256 characters are read. The buffer allows four
  // bytes a character and the terminator. Used as a temporary in a log call, the object lives
  // until that call has returned, so its s stays valid for the formatting.
  explicit Esc(const char* p) { hvp_log_escape(p != nullptr ? p : "", p != nullptr ? strnlen(p, 256) : 0, s, sizeof s); }
  char s[4 * 256 + 1];
};

bool trace_on(uint8_t level) { return appl_trace_level >= level; }

// Bytes so far of the object under way, each way (the peer finder reports chunks).
uint32_t g_tx_done = 0;
// Both counters start at 0 in btapp_zorbe_open, and each goes back to 0 when an object of its
// direction ends, so the next object's progress does not begin at the previous one's total.
uint32_t g_rx_done = 0;

void send(uint16_t id, const uint8_t* p = nullptr, size_t len = 0) {
  HVP_IF_CtrlSend(hvp_if_zorbe_handle.load(), SUB_ZORBE, id, p, static_cast<int>(len));
}

// The record is sized for the long form, but only the length the builder reports is sent: 266
// bytes or 11.
void send_status(uint8_t kind, uint32_t done, uint32_t size, uint8_t status, const char* p_path) {
  uint8_t rec[HVPIF_ZORBE_STATUS_LONG_LEN];
  const size_t len = btapp_zorbe_build_status(kind, done, size, status, p_path, rec);
  send(HVPIF_ZORBE_TXRX_STATUS_EVT, rec, len);
}

// The end of a quick transfer: scan mode back, discovery free, FINISHED.
void finish() {
  btapp_dm_RecoverScanMode();
  btapp_dm_discovery_in_progress = BTAPP_DM_DISC_IDLE;
  send(HVPIF_ZORBE_FINISHED_EVT);
}

std::string root_folder() { return btapp_op_cfg().exchange_folder; }

}  // namespace

// The address comes first and the name fills the rest of the 254 bytes. The name is cut one byte
// short of its field to leave room for a terminator, and a null name is written as an empty one.
// Returns 0 if the writer ran out of room.
size_t btapp_zorbe_build_connected(const BD_ADDR bd_addr, const char* p_name, uint8_t* p_out) {
  hvp::ByteWriter w(p_out, HVPIF_ZORBE_CONNECTED_LEN);
  w.bytes(bd_addr, BD_ADDR_LEN);
  const char* n = p_name != nullptr ? p_name : "";
  w.text_fixed(std::string_view(n, strnlen(n, BTA_BUSAPP_PEER_NAME_LEN - 1)), BTA_BUSAPP_PEER_NAME_LEN);
  return w.ok() ? w.pos() : 0;
}

// Both forms begin with the same 10 bytes: done (4), size (4), kind (1) and status (1). The path
// takes what remains, 256 bytes in the long form and 1 in the short one. Progress records use the
// long form too, though only a received object puts a path in it.
size_t btapp_zorbe_build_status(uint8_t kind, uint32_t done, uint32_t size, uint8_t status, const char* p_path,
                                uint8_t* p_out) {
  const bool long_form = kind == BTAPP_ZORBE_TX_PROGRESS || kind == BTAPP_ZORBE_RX_PROGRESS ||
                         kind == BTAPP_ZORBE_OBJ_RCVD;
  const size_t len = long_form ? HVPIF_ZORBE_STATUS_LONG_LEN : HVPIF_ZORBE_STATUS_SHORT_LEN;
  hvp::ByteWriter w(p_out, len);
  const bool progress = kind == BTAPP_ZORBE_TX_PROGRESS || kind == BTAPP_ZORBE_RX_PROGRESS;
  // The byte counts are meaningful for progress kinds only; other kinds carry zeros here, whatever
  // the caller passed.
  w.u32le(progress ? done : 0);
  w.u32le(progress ? size : 0);
  w.u8(kind);
  w.u8(status);
  const char* path = kind == BTAPP_ZORBE_OBJ_RCVD && p_path != nullptr ? p_path : "";
  // Cut to 255 characters, so the 256-byte field keeps room for a terminator. In the short form
  // the path is empty and fills the one byte left.
  w.text_fixed(std::string_view(path, strnlen(path, HVPIF_ZORBE_PATH_LEN - 1)), w.remaining());
  return w.ok() ? w.pos() : 0;
}

bool btapp_zorbe_rcvd_path(const char* p_root, const char* p_name, char* p_out, size_t out_size) {
  const std::string root = p_root != nullptr ? p_root : "";
  const bool slash = !root.empty() && root.back() == '/';
  // snprintf returns the length the whole path needs, even when it had to cut it, so the test
  // below can detect a path that does not fit. "/data/in" and "a.jpg" give "/data/in/a.jpg"; with
  // out_size 256 the longest path accepted is 255 characters.
  const int n = std::snprintf(p_out, out_size, "%s%s%s", root.c_str(), slash ? "" : "/", p_name != nullptr ? p_name : "");
  // A path that does not fit is not sent cut, as another file's name.
  if (n < 0 || static_cast<size_t>(n) >= out_size || static_cast<size_t>(n) >= HVPIF_ZORBE_PATH_LEN) {
    // Leaves an empty string, so a caller that ignores the result still has a terminated buffer.
    // With an out_size of 0 there is no byte to write.
    if (out_size != 0) p_out[0] = '\0';
    return false;
  }
  return true;
}

void btapp_zorbe_init() {
  const int r = HVP_IF_ServerInit();
  if (trace_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(kDebug, "%s IFS init result = %d", "btapp_zorbe_init", r);
  int h = -1;
  const int rr = HVP_IF_RegisterSubSystem(&h, SUB_ZORBE, nullptr, btapp_zorbe_on_rx_ctrl);
  hvp_if_zorbe_handle = h;
  LogMsg(kDebug, "HVP_IF_RegisterSubSystem result = %d hvp_if_zorbe_handle = %d", rr, h);
}

void btapp_zorbe_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  // Taken before the dispatch, so that whatever the request sends back already uses this handle.
  hvp_if_zorbe_handle = handle;
  switch (msg_id) {
    case HVPIF_ZORBE_ENABLE_REQ: btapp_zorbe_open(); break;
    case HVPIF_ZORBE_DISABLE_REQ: btapp_zorbe_close(); break;
    case HVPIF_ZORBE_SEND_REQ: {
      if (p_params == nullptr || len == 0) break;
      // The path ends at its NUL or at the end of the parameters.
      const std::string path(reinterpret_cast<const char*>(p_params), strnlen(reinterpret_cast<const char*>(p_params), len));
      btapp_zorbe_send_file(path.c_str());
      break;
    }
    default:
      if (trace_on(BT_TRACE_LEVEL_DEBUG)) LOGMSG_LIMITED(kDebug, "%s unknow command %d", "btapp_zorbe_on_rx_ctrl", msg_id);
      break;
  }
}

bool btapp_zorbe_open() {
  LogMsg(kEvent, "btapp_zorbe_open()");
  const std::string root = root_folder();
  // Registration comes first: when it fails, the visibility, the discovery state and the counters
  // are still untouched and there is nothing to undo.
  if (BTA_BusAppRegister(BTAPP_ZORBE_APP_ID, btapp_zorbe_cback, BTAPP_ZORBE_APP_NAME, root.c_str(), 0) != 0) {
    LogMsg(kWarn, "btapp_zorbe_open(): failed");
    return false;
  }
  g_tx_done = g_rx_done = 0;
  // Held until finish() or btapp_zorbe_close sets it back to idle; both also restore the scan mode
  // changed on the next line.
  btapp_dm_discovery_in_progress = BTAPP_DM_DISC_QT;
  BTA_DmSetVisibility(2, 1);
  BTA_BusAppSetAppInfo(BTAPP_ZORBE_APP_ID, kAppData, sizeof kAppData);
  BTA_BusAppActiveConnect(BTAPP_ZORBE_APP_ID, kSearchSeconds);
  return true;
}

// Does the work of finish() in another order: FINISHED goes out last, after the deregistration and
// the reset of the switch mode.
void btapp_zorbe_close() {
  LogMsg(kEvent, "btapp_zorbe_close()");
  btapp_dm_RecoverScanMode();
  btapp_dm_discovery_in_progress = BTAPP_DM_DISC_IDLE;
  BTA_BusAppDeregister(BTAPP_ZORBE_APP_ID);
  BTA_OpcSetSwitchMode(0);
  send(HVPIF_ZORBE_FINISHED_EVT);
}

// True means only that the path was handed to the peer finder. The outcome comes later as
// BTA_BUSAPP_OBJ_SENT_EVT.
bool btapp_zorbe_send_file(const char* p_path) {
  if (p_path == nullptr) return false;
  BTA_BusAppSendObject(BTAPP_ZORBE_APP_ID, kFormatAny, p_path);
  return true;
}

// p_data is not touched for search start, search complete, disconnected, error and unknown events;
// the other events read it without a null check, so they need a valid record.
void btapp_zorbe_cback(uint8_t event, tBTA_BUSAPP* p_data) {
  switch (event) {
    case BTA_BUSAPP_SEARCH_START_EVT:
      LogMsg(kDebug, "btapp_zorbe_cback(): BTA_BUSAPP_SEARCH_START_EVT");
      send(HVPIF_ZORBE_SEARCH_STARTED_EVT);
      break;
    case BTA_BUSAPP_FOUND_EVT:
      LOGMSG_LIMITED(kDebug, "btapp_zorbe_cback(): BTA_BUSAPP_FOUND_EVT <%s>", Esc(p_data->peer.name).s);
      break;
    case BTA_BUSAPP_SEARCH_COMP_EVT:
      LogMsg(kDebug, "btapp_zorbe_cback(): BTA_BUSAPP_SEARCH_COMP_EVT");
      finish();
      BTA_BusAppDeregister(BTAPP_ZORBE_APP_ID);
      break;
    case BTA_BUSAPP_CONNECTING_EVT:
      LogMsg(kDebug, "btapp_zorbe_cback(): BTA_BUSAPP_CONNECTING_EVT <%s>", Esc(p_data->peer.name).s);
      break;
    case BTA_BUSAPP_CONNECTED_EVT: {
      uint8_t rec[HVPIF_ZORBE_CONNECTED_LEN];
      const size_t len = btapp_zorbe_build_connected(p_data->peer.bd_addr, p_data->peer.name, rec);
      send(HVPIF_ZORBE_CONNECTED_EVT, rec, len);
      // Set back to 0 on disconnection, on error and in btapp_zorbe_close.
      BTA_OpcSetSwitchMode(1);
      break;
    }
    case BTA_BUSAPP_DISCONNECTED_EVT:
    case BTA_BUSAPP_ERROR_EVT:
      LogMsg(kDebug, event == BTA_BUSAPP_ERROR_EVT ? "btapp_zorbe_cback(): BTA_BUSAPP_ERROR_EVT"
                                                   : "btapp_zorbe_cback(): BTA_BUSAPP_DISCONNECTED_EVT");
      finish();
      BTA_BusAppDeregister(BTAPP_ZORBE_APP_ID);
      BTA_OpcSetSwitchMode(0);
      break;
    case BTA_BUSAPP_TX_PROGRESS_EVT:
    case BTA_BUSAPP_RX_PROGRESS_EVT: {
      const bool tx = event == BTA_BUSAPP_TX_PROGRESS_EVT;
      uint32_t& done = tx ? g_tx_done : g_rx_done;
      // Each event reports a chunk, while the framework is told a running total. The total is
      // capped at the object's size: with a size of 1000, two chunks of 600 are reported as 600
      // and then 1000. A size of 0xFFFFFFFF sets no cap.
      done += p_data->prog.bytes;
      if (p_data->prog.obj_size != 0xFFFFFFFFu && done > p_data->prog.obj_size) done = p_data->prog.obj_size;
      LogMsg(kEvent, " Zorbe TXRX Progress evt = %s, prog = %u, sz = %u", tx ? "TX " : "RX", done,
             p_data->prog.obj_size);
      send_status(tx ? BTAPP_ZORBE_TX_PROGRESS : BTAPP_ZORBE_RX_PROGRESS, done, p_data->prog.obj_size, 0, nullptr);
      break;
    }
    case BTA_BUSAPP_TX_MOVE_CH_EVT:
    case BTA_BUSAPP_RX_MOVE_CH_EVT: {
      const bool tx = event == BTA_BUSAPP_TX_MOVE_CH_EVT;
      LogMsg(kDebug, " Zorbe TXRX Move-Ch evt = %s, mode = %s", tx ? "TX " : "RX", p_data->mode == 6 ? "AMP" : "BT");
      // The new mode travels in the record's status byte.
      send_status(tx ? BTAPP_ZORBE_TX_MOVED : BTAPP_ZORBE_RX_MOVED, 0, 0, p_data->mode, nullptr);
      break;
    }
    case BTA_BUSAPP_OBJ_SENT_EVT:
      if (p_data->obj.status == 0) {
        LogMsg(kDebug, " Zorbe Client: Object Sent [name %s]", p_data->obj.name);
      } else if (p_data->obj.status == 3) {
        LogMsg(kDebug, " Zorbe Client: Object Not Sent [No Permission]");
      } else {
        LogMsg(kDebug, " Zorbe Client: Object Not Sent [Failed]");
      }
      // Cleared whether or not the object was sent. The status code selects the log text above and
      // is passed on unchanged below.
      g_tx_done = 0;
      send_status(BTAPP_ZORBE_OBJ_SENT, 0, 0, p_data->obj.status, nullptr);
      break;
    case BTA_BUSAPP_OBJ_RCVD_EVT: {
      LOGMSG_LIMITED(kDebug, " Zorbe Server received: Name [%s]", Esc(p_data->obj.name).s);
      char path[HVPIF_ZORBE_PATH_LEN];
      // A name that does not fit leaves path empty, and the record is then sent with an empty
      // path.
      btapp_zorbe_rcvd_path(root_folder().c_str(), p_data->obj.name, path, sizeof path);
      g_rx_done = 0;
      send_status(BTAPP_ZORBE_OBJ_RCVD, 0, 0, static_cast<uint8_t>(p_data->obj.name[0]), path);
      break;
    }
    default:
      LogMsg(kError, "btapp_zorbe_cback(): Unknown event = %d", event);
      break;
  }
}

int BTAPP_BusappHandleEvents(BT_HDR* p_msg) {
  LogMsg(kEvent, "BTAPP_BusappHandleEvents( Event %d )", p_msg->event);
  LogMsg(kWarn, "BTAPP_BusappHandleEvents( unhandled event %d (0x%x) )", p_msg->event, p_msg->event);
  return 1;
}
