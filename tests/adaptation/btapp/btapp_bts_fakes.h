// The socket bridge's tests play the generic socket API and the RFCOMM
// port calls the bridge makes: a program whose source includes this header
// defines them (linked first, in place of the real ones) and records every
// call; the test then plays the protocol task by calling the bridge's
// callbacks with the events.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "profiles/jv/bta_jv_api.h"
#include "profiles/jv/bta_jv_co.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/gki.h"

namespace btsfake {

// One recorded call. What a and b mean depends on the function that made the record, so read them
// against that fake. The bytes in data are a copy, so they still hold what was passed even after
// the bridge reuses its buffer.
struct Call {
  const char* what;
  uint32_t a = 0;  // handle or SCN
  uint32_t b = 0;  // request id, security mask or flow
  std::vector<uint8_t> data;
};

// Recursive because several fakes hold it while they call record(), which locks it again; a plain
// mutex would deadlock there.
inline std::recursive_mutex mu;
inline std::vector<Call> calls;
inline tBTA_JV_RFCOMM_CBACK* srv_cb = nullptr;
inline tBTA_JV_RFCOMM_CBACK* cl_cb = nullptr;
inline tBTA_JV_STATUS start_result = BTA_JV_SUCCESS;
inline tBTA_JV_STATUS connect_result = BTA_JV_SUCCESS;
inline uint16_t peer_mtu = 100;
inline uint16_t port_hdl = 7;
inline bool write_congested = false;  // PORT_WriteData takes nothing
// The queue owns its buffers until PORT_Read hands one to the caller; reset() frees those still
// waiting.
inline std::deque<BT_HDR*> rx;        // what PORT_Read hands out

// Puts every default back, so a test that wants another MTU or result has to set it after this
// call.
inline void reset() {
  std::lock_guard<std::recursive_mutex> l(mu);
  calls.clear();
  srv_cb = cl_cb = nullptr;
  start_result = connect_result = BTA_JV_SUCCESS;
  peer_mtu = 100;
  port_hdl = 7;
  write_congested = false;
  for (BT_HDR* b : rx) GKI_freebuf(b);
  rx.clear();
}
// Keeps the pointer what, not its text, so pass a string literal. With the default p and n the
// data is empty.
inline void record(const char* what, uint32_t a = 0, uint32_t b = 0, const uint8_t* p = nullptr, size_t n = 0) {
  std::lock_guard<std::recursive_mutex> l(mu);
  calls.push_back({what, a, b, std::vector<uint8_t>(p, p + n)});
}
// Returns copies in call order, so a test can walk them without the lock while other threads go on
// recording.
inline std::vector<Call> of(const char* what) {
  std::lock_guard<std::recursive_mutex> l(mu);
  std::vector<Call> out;
  for (const Call& c : calls)
    if (std::strcmp(c.what, what) == 0) out.push_back(c);
  return out;
}
inline size_t count(const char* what) { return of(what).size(); }

}  // namespace btsfake

tBTA_JV_STATUS BTA_JvEnable(tBTA_JV_DM_CBACK*) {
  btsfake::record("enable");
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS BTA_JvRfcommStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t local_scn, uint8_t max_session,
                                       tBTA_JV_RFCOMM_CBACK* p_cback) {
  // The callback is stored and the call recorded under one lock, so a test that has seen "start"
  // counted finds srv_cb set.
  std::lock_guard<std::recursive_mutex> l(btsfake::mu);
  btsfake::srv_cb = p_cback;
  // Packs three values into b: mask 0x12, role 1 and 7 sessions give 0x70112. A mask above 0xFF
  // would run into the role bits.
  btsfake::record("start", local_scn, static_cast<uint32_t>(sec_mask | role << 8 | max_session << 16));
  return btsfake::start_result;
}
tBTA_JV_STATUS BTA_JvRfcommStopServer(uint8_t local_scn) {
  btsfake::record("stop", local_scn);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS BTA_JvRfcommConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t remote_scn, const BD_ADDR peer,
                                   tBTA_JV_RFCOMM_CBACK* p_cback) {
  std::lock_guard<std::recursive_mutex> l(btsfake::mu);
  btsfake::cl_cb = p_cback;
  btsfake::record("connect", remote_scn, static_cast<uint32_t>(sec_mask | role << 8), peer, BD_ADDR_LEN);
  // The call is recorded even when connect_result is set to a failure.
  return btsfake::connect_result;
}
tBTA_JV_STATUS BTA_JvRfcommClose(uint32_t handle) {
  btsfake::record("close", handle);
  return BTA_JV_SUCCESS;
}
// Only records the write. It stays outstanding until the test delivers the write event with the
// same handle and request id.
tBTA_JV_STATUS BTA_JvRfcommWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  btsfake::record("write", handle, req_id, p_data, len);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS BTA_JvRfcommRead(uint32_t handle, uint32_t req_id, uint8_t*, uint16_t) {
  // No bytes to copy: the request's buffer is for the answer.
  btsfake::record("read", handle, req_id);
  return BTA_JV_SUCCESS;
}
uint16_t BTA_JvRfcommGetPortHdl(uint32_t) { return btsfake::port_hdl; }
void bta_jv_co_install(const tBTA_JV_CO_IF*) {}

int PORT_GetQueueStatus(uint16_t, tPORT_QUEUE_STATUS* p_status) {
  *p_status = tPORT_QUEUE_STATUS{};
  p_status->mtu_size = btsfake::peer_mtu;
  return PORT_SUCCESS;
}
int PORT_FlowControl(uint16_t handle, BOOLEAN enable) {
  btsfake::record("flow", handle, enable);
  return PORT_SUCCESS;
}
int PORT_RefuseConnections(uint16_t handle, BOOLEAN refuse) {
  btsfake::record("refuse", handle, refuse);
  return PORT_SUCCESS;
}
// An empty queue also answers PORT_SUCCESS; the null buffer is what tells the caller that nothing
// is left.
int PORT_Read(uint16_t, BT_HDR** pp_buf) {
  std::lock_guard<std::recursive_mutex> l(btsfake::mu);
  *pp_buf = nullptr;
  if (!btsfake::rx.empty()) {
    *pp_buf = btsfake::rx.front();
    btsfake::rx.pop_front();
  }
  return PORT_SUCCESS;
}
int PORT_WriteData(uint16_t handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  std::lock_guard<std::recursive_mutex> l(btsfake::mu);
  *p_len = btsfake::write_congested ? 0 : max_len;
  // A congested write leaves no record, so "port_write" entries hold accepted bytes only.
  if (!btsfake::write_congested) btsfake::record("port_write", handle, 0, p_data, max_len);
  return btsfake::write_congested ? static_cast<int>(PORT_RES_TX_FULL) : static_cast<int>(PORT_SUCCESS);
}
int PORT_ClearError(uint16_t, uint16_t* p_errors, tPORT_QUEUE_STATUS*) {
  *p_errors = 0;
  return PORT_SUCCESS;
}
