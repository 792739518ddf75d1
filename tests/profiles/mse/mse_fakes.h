// The layers around the message access server module, played by its tests:
// posted messages are queued and pumped in the test's thread, and the calls
// into the device manager, SDP, GOEP, the OBEX server and (for the
// notification client) the OBEX client are recorded.
// Include from one test source only.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/utl_cod.h"
#include "obex/goep_api.h"
#include "profiles/mse/bta_mse_int.h"
#include "sdp/sdp_api.h"

namespace msefake {
// One discovery record as GOEP_Register and SDP_AddAttribute left it. uuid is the first entry of
// the caller's uuid list; further entries are not kept. attrs holds the raw bytes of each
// attribute by its id.
struct Record {
  std::string name;
  uint8_t scn;
  uint16_t uuid, profile, version;
  std::map<uint16_t, std::vector<uint8_t>> attrs;
};
struct Server {
  std::vector<uint8_t> target;
  uint8_t scn, max_sessions;
  uint16_t mtu;
  tOBX_SR_CBACK cback;
};
inline std::deque<BT_HDR*> g_msgs;
inline std::map<uint32_t, Record> g_records;  // live records
// Reset leaves this counter and g_next_server running, so a handle kept from an earlier test never
// names a record or server of a later one.
inline uint32_t g_next_record = 0x10001;
inline tGOEP_STATUS g_goep_result = GOEP_SUCCESS;
// Matters only while g_goep_result is a failure: GOEP_Register then still stores the record and
// hands out its handle, but returns the failure.
inline bool g_goep_leaves_record = false;  // a failing GOEP_Register that made a record
inline tOBX_STATUS g_start_result = OBX_SUCCESS;
inline std::map<tOBX_HANDLE, Server> g_servers;  // running servers
inline tOBX_HANDLE g_next_server = 1;
inline std::set<uint8_t> g_scns;  // allocated channels
inline std::set<uint16_t> g_uuids;  // in the inquiry response (a bit mask)
inline std::map<uint8_t, uint16_t> g_sec;  // service id -> level
inline uint16_t g_cod_service = 0;
inline std::vector<std::pair<tOBX_HANDLE, uint8_t>> g_rsp;  // OBEX answers
inline std::set<tOBX_HANDLE> g_connected;  // sessions with a transport
// Runs in step with g_rsp: entry i belongs to answer i. An answer without a packet adds an empty
// entry, which keeps the two aligned.
inline std::vector<std::vector<uint8_t>> g_rsp_hdrs;  // the headers of each answer
inline uint16_t g_mtu = 8065;
inline std::set<tGKI_TIMER_LIST_ENTRY*> g_timers;  // running
inline std::vector<std::string> g_pm;  // "open|close|busy|idle LAST-ADDRESS-BYTE"
// The notification client's side: its requests as the peer would see them.
struct ClReq {
  char kind;  // 'C' connect, 'P' put, 'A' abort, 'D' disconnect
  tOBX_HANDLE handle;
  bool final;
  // Filled by a connect only; the other kinds leave it 0.
  uint8_t scn;
  std::vector<uint8_t> hdrs;
};
inline std::vector<ClReq> g_cl_reqs;
inline tOBX_CL_CBACK g_cl_cback = nullptr;
inline tOBX_HANDLE g_next_client = 0x81;
inline tOBX_STATUS g_cl_result = OBX_SUCCESS;
inline std::vector<std::pair<uint8_t, tSDP_DISC_CMPL_CBACK*>> g_sdp_reqs;  // {last address byte, completion}
inline bool g_sdp_starts = true;
inline std::vector<uint8_t> g_sdp_scns;  // the peer's records: their RFCOMM channels (0: none)
// Only the addresses matter: a record's position here is its index into g_sdp_scns, so the
// contents are never filled in.
inline tSDP_DISC_REC g_sdp_recs[8];

// Messages that a handler posts while it runs join the end of the queue and are handled in the
// same call. The limit of 10000 ends the loop if handlers keep posting without end.
inline void Pump() {
  for (int n = 0; n < 10000 && !g_msgs.empty(); ++n) {
    BT_HDR* p = g_msgs.front();
    g_msgs.pop_front();
    // A true return means the handler is done with the buffer; on false it has kept it, and
    // freeing it here would pull it away.
    if (bta_mse_hdl_event(p)) GKI_freebuf(p);
  }
}
inline void Reset() {
  g_msgs.clear();
  g_records.clear();
  g_goep_result = GOEP_SUCCESS;
  g_goep_leaves_record = false;
  g_start_result = OBX_SUCCESS;
  g_servers.clear();
  g_scns.clear();
  g_uuids.clear();
  g_sec.clear();
  g_cod_service = 0;
  g_rsp.clear();
  g_connected.clear();
  g_rsp_hdrs.clear();
  g_mtu = 8065;
  g_timers.clear();
  g_pm.clear();
  g_cl_reqs.clear();
  g_cl_cback = nullptr;
  g_next_client = 0x81;
  g_cl_result = OBX_SUCCESS;
  g_sdp_reqs.clear();
  g_sdp_starts = true;
  g_sdp_scns.clear();
}
// Takes over the packet: the payload, which starts offset bytes after the header, is copied out
// before the buffer is freed. A null packet gives an empty vector.
inline std::vector<uint8_t> pkt_bytes(BT_HDR* p) {
  if (p == nullptr) return {};
  const uint8_t* d = reinterpret_cast<const uint8_t*>(p + 1) + p->offset;
  std::vector<uint8_t> v(d, d + p->len);
  GKI_freebuf(p);
  return v;
}
// The request is recorded and its packet freed even when g_cl_result makes the call fail.
inline tOBX_STATUS cl_req(char kind, tOBX_HANDLE h, bool final, BT_HDR* p) {
  g_cl_reqs.push_back({kind, h, final, 0, pkt_bytes(p)});
  return g_cl_result;
}
// Expires every running timer.
inline void FireTimers() {
  // Works on a copy, because a callback may start timers and so change g_timers. With the set
  // emptied first, a timer restarted by its callback stays running and waits for the next
  // FireTimers.
  const std::vector<tGKI_TIMER_LIST_ENTRY*> t(g_timers.begin(), g_timers.end());
  g_timers.clear();
  for (tGKI_TIMER_LIST_ENTRY* p : t) {
    // Cleared before the callback, so that a restart inside it is not overwritten.
    p->in_use = 0;
    if (p->p_cback != nullptr) {
      p->p_cback(p);
    } else if (p->event != 0) {  // as the framework's timer list posts it
      // The event is only queued here; it reaches the module at the next Pump.
      auto* m = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
      memset(m, 0, sizeof *m);
      m->event = p->event;
      g_msgs.push_back(m);
    }
  }
}
// Common end of all the OBEX answers. It owns the packet and frees it once the headers are copied.
inline tOBX_STATUS rsp(tOBX_HANDLE h, uint8_t code, BT_HDR* p) {
  g_rsp.emplace_back(h, code);
  std::vector<uint8_t> hdrs;
  if (p != nullptr) {
    const uint8_t* d = reinterpret_cast<const uint8_t*>(p + 1) + p->offset;
    hdrs.assign(d, d + p->len);
    GKI_freebuf(p);
  }
  g_rsp_hdrs.push_back(hdrs);
  return OBX_SUCCESS;
}
}  // namespace msefake

// The queue holds the buffer from here on; nothing is handled until the test calls Pump.
void bta_sys_sendmsg(void* p) { msefake::g_msgs.push_back(static_cast<BT_HDR*>(p)); }
void bta_sys_register(tBTA_SYS_ID, const tBTA_SYS_REG*) {}
void bta_sys_deregister(tBTA_SYS_ID) {}
void bta_sys_conn_open(uint8_t, uint8_t, const BD_ADDR a) { msefake::g_pm.push_back("open " + std::to_string(a[5])); }
void bta_sys_conn_close(uint8_t, uint8_t, const BD_ADDR a) { msefake::g_pm.push_back("close " + std::to_string(a[5])); }
void bta_sys_busy(uint8_t, uint8_t, const BD_ADDR a) { msefake::g_pm.push_back("busy " + std::to_string(a[5])); }
void bta_sys_idle(uint8_t, uint8_t, const BD_ADDR a) { msefake::g_pm.push_back("idle " + std::to_string(a[5])); }
void bta_sys_add_uuid(uint16_t u) { msefake::g_uuids.insert(u); }
void bta_sys_remove_uuid(uint16_t u) { msefake::g_uuids.erase(u); }
BOOLEAN utl_set_device_class(tUTL_COD* p, uint8_t) {
  // Bits are only added, so the value is the union of all calls since Reset.
  msefake::g_cod_service |= p->service;
  return TRUE;
}
// Hands out the lowest free channel from 2 to 30, and 0 once all 29 are taken. A freed channel is
// the next one given if no lower one is free.
uint8_t BTM_AllocateSCN() {
  for (uint8_t c = 2; c < 31; ++c) {
    if (msefake::g_scns.insert(c).second) return c;
  }
  return 0;
}
BOOLEAN BTM_FreeSCN(uint8_t scn) { return msefake::g_scns.erase(scn) ? TRUE : FALSE; }
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t id, uint16_t level, uint16_t, uint32_t, uint32_t) {
  msefake::g_sec[id] = level;
  return TRUE;
}
uint8_t BTM_SecClrService(uint8_t id) { return static_cast<uint8_t>(msefake::g_sec.erase(id)); }
tGOEP_STATUS GOEP_Register(const char* p_name, uint32_t* p_h, uint8_t scn, uint8_t, const uint16_t* p_uuids,
                           uint16_t profile, uint16_t version) {
  // A plain failure stores nothing and sets the handle to 0. With g_goep_leaves_record set, the
  // code below runs as for a success and only the returned status differs.
  if (msefake::g_goep_result != GOEP_SUCCESS && !msefake::g_goep_leaves_record) {
    *p_h = 0;
    return msefake::g_goep_result;
  }
  *p_h = msefake::g_next_record++;
  msefake::g_records[*p_h] = {p_name, scn, p_uuids[0], profile, version, {}};
  return msefake::g_goep_result;
}
BOOLEAN SDP_AddAttribute(uint32_t h, uint16_t id, uint8_t, uint32_t len, const uint8_t* p) {
  auto it = msefake::g_records.find(h);
  if (it == msefake::g_records.end()) return FALSE;
  // Adding the same attribute again replaces its bytes. An unknown record handle was refused
  // above.
  it->second.attrs[id].assign(p, p + len);
  return TRUE;
}
BOOLEAN SDP_DeleteRecord(uint32_t h) { return msefake::g_records.erase(h) ? TRUE : FALSE; }
tOBX_STATUS OBX_StartServer(tOBX_START_PARAMS* p, tOBX_HANDLE* p_handle) {
  // A refused start leaves *p_handle as the caller had it.
  if (msefake::g_start_result != OBX_SUCCESS) return msefake::g_start_result;
  *p_handle = msefake::g_next_server++;
  msefake::Server s{{}, p->scn, p->max_sessions, p->mtu, p->p_cback};
  // The target is optional; a server started without one is recorded with an empty target.
  if (p->p_target != nullptr) s.target.assign(p->p_target->target, p->p_target->target + p->p_target->len);
  msefake::g_servers[*p_handle] = s;
  return OBX_SUCCESS;
}
tOBX_STATUS OBX_StopServer(tOBX_HANDLE h) { return msefake::g_servers.erase(h) ? OBX_SUCCESS : OBX_BAD_HANDLE; }
tOBX_STATUS OBX_ConnectRsp(tOBX_HANDLE h, uint8_t code, BT_HDR* p) { return msefake::rsp(h, code, p); }
tOBX_STATUS OBX_DisconnectRsp(tOBX_HANDLE h, uint8_t code, BT_HDR* p) { return msefake::rsp(h, code, p); }
tOBX_STATUS OBX_PutRsp(tOBX_HANDLE h, uint8_t code, BT_HDR* p) { return msefake::rsp(h, code, p); }
tOBX_STATUS OBX_GetRsp(tOBX_HANDLE h, uint8_t code, BT_HDR* p) { return msefake::rsp(h, code, p); }
tOBX_STATUS OBX_SetPathRsp(tOBX_HANDLE h, uint8_t code, BT_HDR* p) { return msefake::rsp(h, code, p); }
tOBX_STATUS OBX_AbortRsp(tOBX_HANDLE h, uint8_t code, BT_HDR* p) { return msefake::rsp(h, code, p); }
uint16_t OBX_GetPeerAddr(tOBX_HANDLE h, BD_ADDR addr) {
  memset(addr, 0, BD_ADDR_LEN);
  // The address is all zeros in either case, so the return value alone tells a connected session
  // (5) from one without a transport (0).
  return msefake::g_connected.count(h) ? 5 : 0;
}
char* BTM_SecReadDevName(const uint8_t*) { return nullptr; }
uint16_t OBX_HandleToMtu(tOBX_HANDLE) { return msefake::g_mtu; }
// The duration is ignored: a timer runs until it is stopped or FireTimers is called. Starting a
// running timer again keeps a single entry, with the new event.
void bta_sys_start_timer(tGKI_TIMER_LIST_ENTRY* p, uint16_t type, int32_t) {
  p->event = type;
  p->in_use = 1;
  msefake::g_timers.insert(p);
}
void bta_sys_stop_timer(tGKI_TIMER_LIST_ENTRY* p) {
  p->in_use = 0;
  msefake::g_timers.erase(p);
}
tOBX_STATUS OBX_ConnectReq(const BD_ADDR bd_addr, uint8_t scn, uint16_t, tOBX_CL_CBACK p_cback, tOBX_HANDLE* p_handle,
                           BT_HDR* p_pkt) {
  // Recorded before the result is looked at, so a refused connect shows up too, with handle 0. An
  // accepted one gets its real handle below.
  msefake::g_cl_reqs.push_back({'C', 0, true, scn, msefake::pkt_bytes(p_pkt)});
  (void)bd_addr;
  if (msefake::g_cl_result != OBX_SUCCESS) return msefake::g_cl_result;
  msefake::g_cl_cback = p_cback;
  *p_handle = msefake::g_next_client++;
  msefake::g_cl_reqs.back().handle = *p_handle;
  return OBX_SUCCESS;
}
tOBX_STATUS OBX_PutReq(tOBX_HANDLE h, BOOLEAN final, BT_HDR* p) { return msefake::cl_req('P', h, final != 0, p); }
tOBX_STATUS OBX_AbortReq(tOBX_HANDLE h, BT_HDR* p) { return msefake::cl_req('A', h, true, p); }
tOBX_STATUS OBX_DisconnectReq(tOBX_HANDLE h, BT_HDR* p) { return msefake::cl_req('D', h, true, p); }
BOOLEAN SDP_ServiceSearchAttributeRequest(const BD_ADDR a, tSDP_DISCOVERY_DB*, tSDP_DISC_CMPL_CBACK* p_cb) {
  if (!msefake::g_sdp_starts) return FALSE;
  // Only noted: the search completes when the test calls the stored completion itself.
  msefake::g_sdp_reqs.emplace_back(a[5], p_cb);
  return TRUE;
}
tSDP_DISC_REC* SDP_FindServiceInDb(tSDP_DISCOVERY_DB*, uint16_t uuid, tSDP_DISC_REC* p_start) {
  // Continues after p_start, or begins at the first record when it is null. With two channels in
  // g_sdp_scns, successive calls give records 0 and 1, then null.
  size_t i = p_start == nullptr ? 0 : static_cast<size_t>(p_start - msefake::g_sdp_recs) + 1;
  if (uuid != 0x1133 || i >= msefake::g_sdp_scns.size() || i >= 8) return nullptr;
  return &msefake::g_sdp_recs[i];
}
BOOLEAN SDP_FindProtocolListElemInRec(tSDP_DISC_REC* p_rec, uint16_t layer, tSDP_PROTOCOL_ELEM* p_elem) {
  const size_t i = static_cast<size_t>(p_rec - msefake::g_sdp_recs);
  // A channel of 0 stands for a record that is found but has no RFCOMM element.
  if (layer != 0x0003 || i >= msefake::g_sdp_scns.size() || msefake::g_sdp_scns[i] == 0) return FALSE;
  p_elem->protocol_uuid = 3;
  p_elem->num_params = 1;
  p_elem->params[0] = msefake::g_sdp_scns[i];
  return TRUE;
}
