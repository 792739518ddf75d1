// The modules around the peer finder, played by its layer tests: posted
// messages are queued and pumped in the test's thread, the module's timer
// runs on a fake clock, and GAP, the device manager and the object push
// client and server record what they are asked. Include from one test
// source only.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "gap/gap_api.h"
#include "profiles/busapp/bta_busapp_int.h"
#include "profiles/dm/bta_api.h"
#include "profiles/op/bta_opc_api.h"
#include "profiles/op/bta_ops_api.h"
#include "profiles/sys/bta_sys.h"

namespace bafake {

// The queue owns the posted buffers until Pump hands them to the module or Reset frees them.
inline std::deque<BT_HDR*> g_msgs;
// Entries are compared as whole strings, so a change to the wording of a recorded call has to be
// made in the tests too.
inline std::vector<std::string> g_calls;  // what the module asked, in order

// Fake clock of the module's one timer.
inline int64_t g_now_ms = 0;
// Due time on the fake clock, or -1 when no timer runs.
inline int64_t g_due_ms = -1;
// The entry passed to the last timer start. It stays set after a stop, so g_due_ms and not this
// pointer tells whether the timer runs.
inline tGKI_TIMER_LIST_ENTRY* g_tle = nullptr;

// GAP channels: handles 0.., each server or client.
struct Chan {
  bool server;
  bool open;
  // Stays all zero for a channel opened without a remote address, as long as the test writes none.
  BD_ADDR peer;
  // Packets waiting to be read, one element each. The front one may be the rest of a packet that
  // was read in part.
  std::deque<std::vector<uint8_t>> rx;
  // One element per write, so a test can count messages as well as compare their bytes.
  std::vector<std::vector<uint8_t>> tx;
};
// The index is the handle. Closed channels are not erased, so handles stay valid until Reset.
inline std::vector<Chan> g_chans;
// Shared by all channels: the callback of the latest successful open. The handle passed to it
// tells the channels apart.
inline tGAP_CONN_CALLBACK* g_gap_cb = nullptr;
inline bool g_gap_open_fails = false;
inline bool g_gap_write_fails = false;

// The local side of the address race. Reset leaves it alone, and the peers in the tests are chosen
// around it.
inline BD_ADDR g_local = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline tBTA_DM_SEARCH_CBACK* g_search_cb = nullptr;
inline std::vector<std::vector<uint8_t>> g_eir;  // records announced now

// Object push client: 0 disabled, 1 idle, 2 connecting, 3 connected.
inline int g_opc = 0;
inline tBTA_OPC_CBACK* g_opc_cb = nullptr;
inline uint8_t g_opc_app = 0;
// Object push server: 0 idle (not enabled), 1 listening, 3 connected.
inline int g_ops = 0;
inline tBTA_OPS_CBACK* g_ops_cb = nullptr;
inline uint8_t g_ops_app = 0;
inline std::string g_ops_name;
inline std::string g_access_path;
// The last access answer, or -1 when none has been given since the reset.
inline int g_access = -1;

inline void call(const std::string& s) { g_calls.push_back(s); }
// Finds a call made at any time since Reset and says nothing about order or number. To show that
// something happened after a step, check that it was absent before.
inline bool called(const std::string& s) {
  for (const auto& c : g_calls)
    if (c == s) return true;
  return false;
}

// A message is taken off the queue before it is handled, because the handler may post more, which
// are then handled in the same run. The buffer is freed here when the handler returns true,
// otherwise it remains with the module. The limit of 10000 ends a loop of messages that keep
// posting each other.
inline void Pump() {
  for (int n = 0; n < 10000 && !g_msgs.empty(); ++n) {
    BT_HDR* p = g_msgs.front();
    g_msgs.pop_front();
    if (bta_busapp_hdl_event(p)) GKI_freebuf(p);
  }
}

// Moves the clock on; an expired timer posts its event, as the framework does.
inline void Advance(int64_t ms) {
  g_now_ms += ms;
  // With a start at 0 and a timeout of 2000, the clock at 1999 does nothing and at 2000 the timer
  // fires. It fires at most once per call, and a timer started by its handler counts from the new
  // time.
  if (g_due_ms >= 0 && g_now_ms >= g_due_ms && g_tle != nullptr) {
    // Disarmed before the event is handled, so that a handler starting the timer again is not
    // undone.
    g_due_ms = -1;
    g_tle->in_use = 0;
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    *p = BT_HDR{};
    p->event = g_tle->event;
    g_msgs.push_back(p);
  }
  Pump();
}

// Disable the module before calling this, since the cleared state and callbacks are those it works
// with. The app ids of client and server are kept, so a setup has to assign them again.
inline void Reset() {
  for (BT_HDR* p : g_msgs) GKI_freebuf(p);
  g_msgs.clear();
  g_calls.clear();
  g_now_ms = 0;
  g_due_ms = -1;
  g_tle = nullptr;
  g_chans.clear();
  g_gap_cb = nullptr;
  g_gap_open_fails = g_gap_write_fails = false;
  g_search_cb = nullptr;
  g_eir.clear();
  g_opc = 0;
  g_opc_cb = nullptr;
  g_ops = 0;
  g_ops_cb = nullptr;
  g_ops_name.clear();
  g_access_path.clear();
  g_access = -1;
}

}  // namespace bafake

// ---- Framework ----
void bta_sys_sendmsg(void* p) { bafake::g_msgs.push_back(static_cast<BT_HDR*>(p)); }
// Registration does nothing, because Pump calls the module's event handler directly.
void bta_sys_register(tBTA_SYS_ID, const tBTA_SYS_REG*) {}
void bta_sys_deregister(tBTA_SYS_ID) {}
// There is one slot: starting again moves the due time, and a second entry would displace the
// first.
void bta_sys_start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_ms) {
  p_tle->event = type;
  p_tle->in_use = 1;
  bafake::g_tle = p_tle;
  bafake::g_due_ms = bafake::g_now_ms + timeout_ms;
  bafake::call("timer " + std::to_string(type) + " " + std::to_string(timeout_ms));
}
void bta_sys_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  p_tle->in_use = 0;
  bafake::g_due_ms = -1;
}

// ---- Device manager ----
void BTA_DmSearch(const tBTA_DM_INQ*, tBTA_SERVICE_MASK, tBTA_DM_SEARCH_CBACK* p_cback) {
  // Results don't come by themselves. The test calls this pointer with the events it wants the
  // module to see.
  bafake::g_search_cb = p_cback;
  bafake::call("search");
}
void BTA_DmSearchCancel() { bafake::call("search cancel"); }
// Stored as type, length and data, the same layout that the tests build for a received record, so
// the two can be compared directly.
uint8_t bta_dm_eir_add_qlmr_spec(uint8_t type, uint8_t len, const uint8_t* p_data) {
  std::vector<uint8_t> r{type, len};
  r.insert(r.end(), p_data, p_data + len);
  bafake::g_eir.push_back(r);
  return 1;
}
// Type, length and data must all equal those of the announced record. Otherwise nothing is removed
// and 0 is returned, so a withdrawal with other data leaves g_eir filled and shows up in the
// tests.
uint8_t bta_dm_eir_remove_qlmr_spec(uint8_t type, uint8_t len, const uint8_t* p_data) {
  std::vector<uint8_t> r{type, len};
  r.insert(r.end(), p_data, p_data + len);
  for (auto it = bafake::g_eir.begin(); it != bafake::g_eir.end(); ++it) {
    if (*it == r) {
      bafake::g_eir.erase(it);
      return 1;
    }
  }
  return 0;
}
void bta_dm_set_just_works(const BD_ADDR) { bafake::call("just works on"); }
void bta_dm_reset_just_works() { bafake::call("just works off"); }
void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr) { std::memcpy(bd_addr, bafake::g_local, BD_ADDR_LEN); }
// Static, because the caller gets a pointer that has to outlive the call.
char* BTM_SecReadDevName(const uint8_t*) {
  static char name[] = "peer phone";
  return name;
}
// The completion callback is never called, so no name arrives by this route.
tBTM_STATUS BTM_ReadRemoteDeviceName(const uint8_t*, tBTM_CMPL_CB*) { return 1; }

// ---- GAP ----
uint16_t GAP_ConnOpen(const char*, uint8_t, BOOLEAN is_server, const BD_ADDR p_rem_bda, uint16_t psm,
                      const tL2CAP_CFG_INFO*, uint16_t, uint8_t, tGAP_CONN_CALLBACK* p_cb) {
  // A wrong PSM fails in the same way as the switch does, so every channel listed in g_chans was
  // opened on the module's own.
  if (bafake::g_gap_open_fails || psm != BTA_BUSAPP_PSM) return GAP_INVALID_HANDLE;
  bafake::Chan c{};
  c.server = is_server != 0;
  if (p_rem_bda != nullptr) std::memcpy(c.peer, p_rem_bda, BD_ADDR_LEN);
  bafake::g_chans.push_back(c);
  bafake::g_gap_cb = p_cb;
  bafake::call(is_server ? "gap listen" : "gap connect");
  return static_cast<uint16_t>(bafake::g_chans.size() - 1);
}
tGAP_STATUS GAP_ConnClose(uint16_t h) {
  if (h < bafake::g_chans.size()) bafake::g_chans[h].open = false;
  bafake::call("gap close " + std::to_string(h));
  return GAP_ST_SUCCESS;
}
// As GAP does: bytes across the queued packets, up to max_len.
tGAP_STATUS GAP_ConnReadData(uint16_t h, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  *p_len = 0;
  if (h >= bafake::g_chans.size() || bafake::g_chans[h].rx.empty()) return GAP_ST_NO_DATA;
  auto& rx = bafake::g_chans[h].rx;
  // Joins packets until the space is used up: 10 and 64 waiting bytes with room for 77 come back
  // as 74. The borders between packets are lost to a caller of this function.
  while (!rx.empty() && *p_len < max_len) {
    std::vector<uint8_t>& b = rx.front();
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(b.size(), max_len - *p_len));
    std::memcpy(p_data + *p_len, b.data(), n);
    b.erase(b.begin(), b.begin() + n);
    if (b.empty()) rx.pop_front();
    *p_len = static_cast<uint16_t>(*p_len + n);
  }
  return GAP_ST_SUCCESS;
}
// Hands over exactly one packet, however many wait. This is the read that keeps messages apart.
tGAP_STATUS GAP_ConnBTRead(uint16_t h, BT_HDR** pp_buf) {
  *pp_buf = nullptr;
  if (h >= bafake::g_chans.size() || bafake::g_chans[h].rx.empty()) return GAP_ST_NO_DATA;
  const std::vector<uint8_t> b = bafake::g_chans[h].rx.front();
  bafake::g_chans[h].rx.pop_front();
  // The buffer holds the header, 8 spare bytes and the data, and offset tells the reader to skip
  // the 8. It belongs to the caller, who has to free it.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + b.size())));
  *p = BT_HDR{};
  p->offset = 8;
  p->len = static_cast<uint16_t>(b.size());
  if (!b.empty()) std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + 8, b.data(), b.size());
  *pp_buf = p;
  return GAP_ST_SUCCESS;
}
tGAP_STATUS GAP_ConnWriteData(uint16_t h, const uint8_t* p_data, uint16_t len, uint16_t* p_len) {
  // On failure nothing is recorded and *p_len is left untouched.
  if (bafake::g_gap_write_fails || h >= bafake::g_chans.size()) return GAP_ST_FAILED;
  bafake::g_chans[h].tx.emplace_back(p_data, p_data + len);
  *p_len = len;
  return GAP_ST_SUCCESS;
}
// Points into g_chans, so the address must be used or copied before another channel is opened,
// which may move the elements.
const uint8_t* GAP_ConnGetRemoteAddr(uint16_t h) {
  return h < bafake::g_chans.size() ? bafake::g_chans[h].peer : nullptr;
}

// ---- Object push client ----
BOOLEAN bta_opc_is_idle_state() { return bafake::g_opc == 1; }
// Reports the present owner, which the module has to ask for before it enables itself, since
// enabling overwrites the callback and the app id.
void bta_opc_get_config(uint8_t* p_sec_mask, BOOLEAN* p_single_op, tBTA_OPC_CBACK** pp_cback, BOOLEAN* p_srm,
                        uint8_t* p_app_id) {
  *p_sec_mask = 0x12;
  *p_single_op = FALSE;
  *pp_cback = bafake::g_opc_cb;
  *p_srm = TRUE;
  *p_app_id = bafake::g_opc_app;
}
void bta_opc_internal_enable(uint8_t, BOOLEAN, tBTA_OPC_CBACK* p_cback, BOOLEAN, uint8_t app_id,
                             BOOLEAN is_restore) {
  bafake::g_opc = 1;
  bafake::g_opc_cb = p_cback;
  bafake::g_opc_app = app_id;
  bafake::call(std::string("opc enable app ") + std::to_string(app_id) + (is_restore ? " restore" : ""));
  // The enable event arrives from inside the call when the module takes over. A restore is silent,
  // so the former owner gets no event.
  if (!is_restore) p_cback(BTA_OPC_ENABLE_EVT, nullptr);
}
// Callback and app id stay as they are. BTA_OpcDisable below also drops the callback.
void bta_opc_internal_disable() {
  bafake::g_opc = 0;
  bafake::call("opc disable");
}
// Stays connecting until the test sets another state and reports an open or a close.
void bta_opc_internal_connect(const BD_ADDR) {
  bafake::g_opc = 2;
  bafake::call("opc connect");
}
void BTA_OpcEnable(uint8_t sec_mask, tBTA_OPC_CBACK* p_cback, BOOLEAN single_op, BOOLEAN srm, uint8_t app_id) {
  bta_opc_internal_enable(sec_mask, single_op, p_cback, srm, app_id, FALSE);
}
void BTA_OpcDisable() {
  bafake::g_opc = 0;
  bafake::g_opc_cb = nullptr;
  bafake::call("opc off");
}
// Records the wish to close and nothing more, so a test can look at the module between the request
// and its completion.
void BTA_OpcClose() { bafake::call("opc close"); }
void BTA_OpcPush(const BD_ADDR, tBTA_OP_FMT format, const char* p_name) {
  bafake::call("opc push " + std::to_string(format) + " " + p_name);
}

// ---- Object push server ----
BOOLEAN bta_ops_is_idle_state() { return bafake::g_ops == 0; }
// The server counts differently from the client: 0 is idle and 1 is listening, while an idle
// client has 1.
BOOLEAN bta_ops_is_listen_state() { return bafake::g_ops == 1; }
BOOLEAN bta_ops_get_config(uint8_t* p_sec_mask, tBTA_OP_FMT_MASK* p_formats, char* p_service_name,
                           tBTA_OPS_CBACK** pp_cback, BOOLEAN* p_srm, uint8_t* p_app_id) {
  *p_sec_mask = 0x34;
  *p_formats = 0x7F;
  // Cuts a long name to the caller's buffer and terminates it.
  std::snprintf(p_service_name, BTA_OPS_SERVICE_NAME_LEN, "%s", bafake::g_ops_name.c_str());
  *pp_cback = bafake::g_ops_cb;
  *p_srm = TRUE;
  *p_app_id = bafake::g_ops_app;
  return TRUE;
}
// Overwrites the name along with callback and app id. Restoring the former service name therefore
// works only if the caller read it with bta_ops_get_config beforehand.
void bta_ops_internal_enable(uint8_t, tBTA_OP_FMT_MASK, const char* p_service_name, tBTA_OPS_CBACK* p_cback,
                             BOOLEAN, uint8_t app_id, BOOLEAN is_restore) {
  bafake::g_ops = 1;
  bafake::g_ops_cb = p_cback;
  bafake::g_ops_app = app_id;
  bafake::g_ops_name = p_service_name;
  bafake::call("ops enable " + bafake::g_ops_name + " app " + std::to_string(app_id) +
               (is_restore ? " restore" : ""));
  if (!is_restore) {
    tBTA_OPS d{};
    p_cback(BTA_OPS_ENABLE_EVT, &d);
  }
}
void bta_ops_internal_disable() {
  bafake::g_ops = 0;
  bafake::call("ops disable");
}
void BTA_OpsClose() { bafake::call("ops close"); }
void BTA_OpsAccessRsp(tBTA_OP_OPER, tBTA_OP_ACCESS access, const char* p_name) {
  bafake::g_access = access;
  // A null name is stored as an empty path, so a refusal with or without a name looks the same to
  // the tests.
  bafake::g_access_path = p_name != nullptr ? p_name : "";
}
