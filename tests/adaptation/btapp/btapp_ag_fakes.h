// The audio gateway module's API and call-ins and the host bridge's calls
// the AG adaptation makes, played by the test: a program including this
// header defines them here (see dm_fakes.cmake). Each call is recorded as a
// line; data keeps its bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "l2cap/l2c_api.h"
#include "profiles/ag/bta_ag_api.h"
#include "profiles/dm/bta_api.h"

namespace agfake {

// Keeps one log behind one lock: the played functions append text lines to calls in call order,
// and those that carry bytes also append them to the byte records. A test clears the log with
// reset(), drives the adaptation, then reads the log through the helpers or straight from the
// variables. The functions below the namespace are not inline, so only one source file of a
// program may include this header.
inline std::recursive_mutex mu;
using Lock = std::lock_guard<std::recursive_mutex>;
inline std::vector<std::string> calls;
inline std::string sent;   // what HVP_IF_SendData wrote
// Holds the bytes for all handles in the order written; to_handle separates them.
inline std::string to_peer;  // what bta_ag_ci_rx_write was given
inline std::string to_handle[4];  // the same, by AG handle
// Neither advanced nor cleared by reset(), so every data path gets 40 unless a test changes it.
inline int next_fd = 40;
struct Sig {
  uint16_t id;
  std::vector<uint8_t> params;
};
inline std::vector<Sig> sigs;  // tunnel signals

inline void reset() {
  Lock l(mu);
  calls.clear();
  sent.clear();
  to_peer.clear();
  for (auto& t : to_handle) t.clear();
  sigs.clear();
}
// A handle of 4 or more has no slot and gives an empty string instead of a read past the array.
inline std::string per_handle(uint16_t h) {
  Lock l(mu);
  return h < 4 ? to_handle[h] : std::string();
}
inline void add(const std::string& s) {
  Lock l(mu);
  calls.push_back(s);
}
// Returns a copy, so the caller can walk it without holding the lock.
inline std::vector<std::string> get() {
  Lock l(mu);
  return calls;
}
inline int count(const std::string& prefix) {
  int n = 0;
  // rfind from position 0 can match only at the start, so "connect" counts "connect_rsp 0 0" but
  // not "disconnect_ind 30".
  for (const std::string& c : get()) n += c.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace agfake

// The callback is dropped; a test has to deliver the module's events itself.
void BTA_AgEnable(uint8_t, tBTA_AG_CBACK*) { agfake::add("enable"); }
void BTA_AgDisable() { agfake::add("disable"); }
void BTA_AgRegister(uint32_t, uint8_t, tBTA_AG_FEAT, const char* const[2], uint8_t) { agfake::add("register"); }
void BTA_AgDeregister(uint16_t h) { agfake::add("deregister " + std::to_string(h)); }
void BTA_AgOpen(uint16_t h, const BD_ADDR, uint8_t sec, uint32_t services) {
  agfake::add("open " + std::to_string(h) + " sec " + std::to_string(sec) + " services " + std::to_string(services));
}
// A null p is logged as 0, the same as a num of 0.
void BTA_AgResult(uint16_t h, uint8_t code, const tBTA_AG_RES_DATA* p) {
  agfake::add("result " + std::to_string(h) + " " + std::to_string(code) + " " +
              std::to_string(p != nullptr ? p->num : 0));
}
void BTA_AgClose(uint16_t h) { agfake::add("close " + std::to_string(h)); }
void BTA_AgAudioOpen(uint16_t h) { agfake::add("audio_open " + std::to_string(h)); }
void BTA_AgAudioClose(uint16_t h) { agfake::add("audio_close " + std::to_string(h)); }
// One lock covers all three records, so the bytes and their line go in together. Bytes for a
// handle of 4 or more reach to_peer only.
void bta_ag_ci_rx_write(uint16_t h, const char* p, uint16_t len) {
  agfake::Lock l(agfake::mu);
  agfake::to_peer.append(p, len);
  if (h < 4) agfake::to_handle[h].append(p, len);
  agfake::calls.push_back("rx_write " + std::to_string(h));
}
void bta_ag_ci_slc_ready(uint16_t h) { agfake::add("slc_ready " + std::to_string(h)); }
void bta_ag_ci_rx_flow(uint16_t h, BOOLEAN on) { agfake::add("flow " + std::to_string(h) + " " + std::to_string(on)); }
void bta_dm_pm_active(const BD_ADDR) { agfake::add("pm_active"); }
BOOLEAN L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR, uint16_t t) {
  agfake::add("idle " + std::to_string(t));
  return TRUE;
}
void BTA_DmSetVisibility(uint8_t d, uint8_t c) { agfake::add("visibility " + std::to_string(d) + " " + std::to_string(c)); }

// The subsystem number doubles as the handle, and the callbacks are not kept.
int HVP_IF_RegisterSubSystem(int* p_handle, int sub, tHVPIF_DATA_CBACK*, tHVPIF_CTRL_CBACK*) {
  *p_handle = sub;
  agfake::add("register_sub " + std::to_string(sub));
  return 0;
}
int HVP_IF_SendData(int fd, const uint8_t* p, int len) {
  agfake::Lock l(agfake::mu);
  // Successive sends run together in sent; the number of sends shows only in calls.
  agfake::sent.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
  agfake::calls.push_back("send_data " + std::to_string(fd));
  return 0;
}
void HVP_IF_SendMsgNoParams(int, int sub, uint16_t id) {
  char b[48];
  std::snprintf(b, sizeof b, "msg sub %d id 0x%04x", sub, id);
  agfake::add(b);
}
int HVP_IF_SetupListener(int, int sub, int port) {
  agfake::add("setup_listener " + std::to_string(sub) + " " + std::to_string(port));
  return 0;
}
int HVP_IF_ConnectDatapath(int, int* p_fd, int, int port) {
  *p_fd = agfake::next_fd;
  agfake::add("connect_datapath " + std::to_string(port));
  return 0;
}
int HVP_IF_DisconnectDatapath(int fd) {
  agfake::add("disconnect_datapath " + std::to_string(fd));
  return 0;
}
int HVPIF_AG_ConnectRsp(int, uint16_t st, uint16_t v) {
  agfake::add("connect_rsp " + std::to_string(st) + " " + std::to_string(v));
  return 0;
}
int HVPIF_AG_ConnectInd(int, const BD_ADDR, uint16_t ch) {
  agfake::add("connect_ind " + std::to_string(ch));
  return 0;
}
int HVPIF_AG_DisconnectRsp(int, uint16_t ch) {
  agfake::add("disconnect_rsp " + std::to_string(ch));
  return 0;
}
int HVPIF_AG_DisconnectInd(int, uint16_t ch) {
  agfake::add("disconnect_ind " + std::to_string(ch));
  return 0;
}
// The adaptation's enable posts its module work to the protocol task: here
// it is only recorded.
void btapp_dm_send_job(uint8_t, BT_HDR* p_msg) {
  agfake::add("job");
  // No task will take the job, so its buffer is released here.
  GKI_freebuf(p_msg);
}
void dtun_server_send_signal(uint16_t id, const uint8_t* p, uint16_t len) {
  agfake::Lock l(agfake::mu);
  // Copies the parameters, as the caller's buffer may not outlive the call. Signals go to sigs
  // alone and do not show up in get().
  agfake::sigs.push_back({id, std::vector<uint8_t>(p, p + len)});
}
BOOLEAN btui_store_device(const tBTUI_DEVICE_RECORD* p_rec) {
  // Logs the record's index, found by pointer difference, so p_rec must point into
  // btui_device_db.device: &device[3] gives "store 3".
  agfake::add("store " + std::to_string(p_rec - btui_device_db.device.data()));
  return TRUE;
}
void btapp_dm_sec_add_device(const tBTUI_DEVICE_RECORD* p_rec) {
  agfake::add("sec_add " + std::to_string(p_rec - btui_device_db.device.data()));
}
