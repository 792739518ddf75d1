// The layers around the file transfer server, played by its tests: posted
// messages are queued and pumped in the test's thread, and the OBEX server
// calls record each answer (code and built bytes). Include from one test
// source only.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/utl_cod.h"
#include "obex/goep_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/ft/bta_fts_int.h"
#include "sdp/sdp_api.h"

namespace ftsfake {
// One recorded answer. The bytes are copied out of the packet, so an entry stays valid after the
// packet is freed.
struct Rsp {
  char op;  // C connect, D disconnect, P put, G get, S setpath, A action, B abort, E session
  uint8_t code;
  std::vector<uint8_t> hdrs;
};
// Holds raw buffers waiting for Pump. Clearing the deque does not free them, so a test that drops
// messages has to call GKI_freebuf on each.
inline std::deque<BT_HDR*> g_msgs;
inline std::vector<Rsp> g_rsp;
inline uint16_t g_mtu = 8065;
inline bool g_connected = false;
inline int g_passwords = 0;
// Each message is popped before it is handled, so a handler may post more and they run in the same
// call. A nonzero result from the handler means the buffer is freed here; zero leaves it with the
// handler. The count stops a handler that keeps reposting from hanging the test, and whatever is
// left then stays queued.
inline void Pump() {
  for (int n = 0; n < 100000 && !g_msgs.empty(); ++n) {
    BT_HDR* p = g_msgs.front();
    g_msgs.pop_front();
    if (bta_fts_hdl_event(p)) GKI_freebuf(p);
  }
}
// Takes ownership of the packet, as the answer calls below rely on. A null packet and one of
// length zero both record empty bytes.
inline tOBX_STATUS rec(char op, uint8_t code, BT_HDR* p) {
  Rsp r{op, code, {}};
  if (p != nullptr) {
    // The payload starts offset bytes past the header: with offset 10 and len 3, bytes 10 to 12
    // after the BT_HDR are copied.
    const uint8_t* d = reinterpret_cast<const uint8_t*>(p + 1) + p->offset;
    r.hdrs.assign(d, d + p->len);
    GKI_freebuf(p);
  }
  g_rsp.push_back(r);
  return OBX_SUCCESS;
}
}  // namespace ftsfake

// Only queues, so nothing is handled until the test calls Pump. The message must begin with a
// BT_HDR.
void bta_sys_sendmsg(void* p) { ftsfake::g_msgs.push_back(static_cast<BT_HDR*>(p)); }
void bta_sys_register(tBTA_SYS_ID, const tBTA_SYS_REG*) {}
void bta_sys_deregister(tBTA_SYS_ID) {}
void bta_sys_conn_open(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_conn_close(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_idle(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_busy(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_amp(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_add_uuid(uint16_t) {}
void bta_sys_remove_uuid(uint16_t) {}
BOOLEAN BTA_DmNeedAmp(uint32_t) { return FALSE; }
BOOLEAN utl_set_device_class(tUTL_COD*, uint8_t) { return TRUE; }
uint8_t BTM_AllocateSCN() { return 9; }
BOOLEAN BTM_FreeSCN(uint8_t) { return TRUE; }
uint16_t L2CA_AllocatePSM() { return 0x1005; }
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return TRUE; }
uint8_t BTM_SecClrService(uint8_t) { return 1; }
char* BTM_SecReadDevName(const uint8_t*) { return nullptr; }
tGOEP_STATUS GOEP_Register(const char*, uint32_t* p_h, uint8_t, uint8_t, const uint16_t*, uint16_t, uint16_t) {
  *p_h = 0x10001;
  return 0;
}
BOOLEAN SDP_AddAttribute(uint32_t, uint16_t, uint8_t, uint32_t, const uint8_t*) { return TRUE; }
BOOLEAN SDP_DeleteRecord(uint32_t) { return TRUE; }

uint16_t OBX_HandleToMtu(tOBX_HANDLE) { return ftsfake::g_mtu; }
tOBX_STATUS OBX_StartServer(tOBX_START_PARAMS*, tOBX_HANDLE* p_handle) {
  *p_handle = 1;
  return OBX_SUCCESS;
}
tOBX_STATUS OBX_StopServer(tOBX_HANDLE) { return OBX_SUCCESS; }
// The address argument is not written, so the caller's buffer keeps its old contents even when
// connected.
uint16_t OBX_GetPeerAddr(tOBX_HANDLE, BD_ADDR) { return ftsfake::g_connected ? 5 : 0; }
tOBX_STATUS OBX_ChangeCriteria(tOBX_HANDLE, tAMP_CONN_CRITERIA) { return OBX_SUCCESS; }
uint8_t OBX_GetControllerId(tOBX_HANDLE) { return 0; }
tOBX_STATUS OBX_ConnectRsp(tOBX_HANDLE, uint8_t c, BT_HDR* p) { return ftsfake::rec('C', c, p); }
tOBX_STATUS OBX_DisconnectRsp(tOBX_HANDLE, uint8_t c, BT_HDR* p) { return ftsfake::rec('D', c, p); }
tOBX_STATUS OBX_PutRsp(tOBX_HANDLE, uint8_t c, BT_HDR* p) { return ftsfake::rec('P', c, p); }
tOBX_STATUS OBX_GetRsp(tOBX_HANDLE, uint8_t c, BT_HDR* p) { return ftsfake::rec('G', c, p); }
tOBX_STATUS OBX_SetPathRsp(tOBX_HANDLE, uint8_t c, BT_HDR* p) { return ftsfake::rec('S', c, p); }
tOBX_STATUS OBX_ActionRsp(tOBX_HANDLE, uint8_t c, BT_HDR* p) { return ftsfake::rec('A', c, p); }
tOBX_STATUS OBX_AbortRsp(tOBX_HANDLE, uint8_t c, BT_HDR* p) { return ftsfake::rec('B', c, p); }
// The two values before the packet are dropped, so g_rsp cannot show them.
tOBX_STATUS OBX_SessionRsp(tOBX_HANDLE, uint8_t c, uint8_t, uint32_t, BT_HDR* p) { return ftsfake::rec('E', c, p); }
tOBX_STATUS OBX_AddSuspendedSession(tOBX_HANDLE, const BD_ADDR, const uint8_t*, uint32_t, uint8_t, uint32_t) {
  return OBX_SUCCESS;
}
// Only the call is counted; the arguments are not kept.
tOBX_STATUS OBX_Password(tOBX_HANDLE, const uint8_t*, uint8_t, const uint8_t*, uint8_t) {
  ++ftsfake::g_passwords;
  return OBX_SUCCESS;
}
