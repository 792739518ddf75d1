// The layers below the data gateway module, scripted for its tests: every
// call is recorded as a line ("listen 1101 scn 2 mask 6"), ports and
// discovery results are what the test sets. Include in exactly one test
// program (see dg_fakes.cmake); everything runs in the test's thread, and
// posted messages wait in `posted` until the test delivers them.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "profiles/dg/dun_api.h"
#include "profiles/sys/bta_sys.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"

namespace dg_fake {

// Stands in for the system framework, security, SDP and port layers, with one State, reached
// through st(), behind the functions. Calls coming down from the module are written to a log, and
// callbacks it passes are stored by port, or in sdp_cb for discovery. Nothing is called back by
// itself: a test delivers `posted` and invokes the stored callbacks when it wants an answer. Rec
// describes one discovered service, and the module gets a pointer to its `rec` member, from which
// rec_of finds the whole entry again. For that reason `recs` must not change while the module
// walks the results.
struct Rec {
  tSDP_DISC_REC rec{};
  bool rfcomm = true;
  uint8_t scn = 0;
  std::string name;  // stored as given (a terminator may be part of it)
  bool has_name = true;
  std::vector<uint8_t> attr;  // a tSDP_DISC_ATTR followed by the name
};

struct State {
  std::vector<std::string> calls;
  std::deque<BT_HDR*> posted;
  // Also the index into mgmt and event_cb. Numbering starts at 1, hence the extra slot in both
  // arrays.
  uint16_t next_port = 1;
  uint8_t next_scn = 2;
  uint32_t next_rec = 0x10001;
  bool listen_fails = false;
  bool connect_fails = false;
  uint16_t peer_mtu = 990;
  uint8_t modem_status = 0;
  bool modem_fails = false;
  tPORT_MGMT_CBACK* mgmt[MAX_RFC_PORTS + 1] = {};
  tPORT_EVENT_CBACK* event_cb[MAX_RFC_PORTS + 1] = {};
  tSDP_DISC_CMPL_CBACK* sdp_cb = nullptr;
  std::vector<Rec> recs;
};
// A function-local static gives one shared object, built on first use.
inline State& st() {
  static State s;
  return s;
}
// Declared apart from its definition because GCC takes the format attribute on a declaration. With
// it the compiler checks the arguments from the second one on against fmt.
inline void call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void call(const char* fmt, ...) {
  // A longer line is cut to 159 characters, so an exact match on it would fail.
  char b[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  st().calls.emplace_back(b);
}
// Frees the waiting messages first; assigning a new State would drop the pointers and lose the
// buffers. Log, callbacks, numbering and failure switches all go back to their defaults.
inline void reset() {
  for (BT_HDR* p : st().posted) GKI_freebuf(p);
  st() = State{};
}
// Compares whole lines: "close 1" does not match "close 10".
inline bool called(const std::string& line) {
  for (const std::string& c : st().calls)
    if (c == line) return true;
  return false;
}
// rfind from position 0 tests whether the line starts with p, and the bool adds 0 or 1. A prefix
// ending in a number also counts longer numbers: "close 1" counts "close 10".
inline size_t count_prefix(const std::string& p) {
  size_t n = 0;
  for (const std::string& c : st().calls) n += c.rfind(p, 0) == 0;
  return n;
}

}  // namespace dg_fake

// ---- framework ----
void bta_sys_sendmsg(void* p) { dg_fake::st().posted.push_back(static_cast<BT_HDR*>(p)); }
// Registers nothing, so messages reach the module when the test passes them to its event handler.
void bta_sys_register(tBTA_SYS_ID, const tBTA_SYS_REG*) {}
void bta_sys_deregister(tBTA_SYS_ID) {}
// Logged as "conn_open", which a count of "connect" does not pick up.
void bta_sys_conn_open(uint8_t, uint8_t app_id, const BD_ADDR) { dg_fake::call("conn_open %d", app_id); }
void bta_sys_conn_close(uint8_t, uint8_t app_id, const BD_ADDR) { dg_fake::call("conn_close %d", app_id); }
void bta_sys_app_open(uint8_t, uint8_t app_id, const BD_ADDR) { dg_fake::call("app_open %d", app_id); }
void bta_sys_app_close(uint8_t, uint8_t app_id, const BD_ADDR) { dg_fake::call("app_close %d", app_id); }
void bta_sys_add_uuid(uint16_t u) { dg_fake::call("add_uuid %x", u); }
void bta_sys_remove_uuid(uint16_t u) { dg_fake::call("remove_uuid %x", u); }

// ---- security and SDP database ----
uint8_t BTM_AllocateSCN() { return dg_fake::st().next_scn++; }
// The number is not reused: next_scn only grows, so a server made after a release gets a new
// channel.
BOOLEAN BTM_FreeSCN(uint8_t scn) {
  dg_fake::call("free_scn %d", scn);
  return TRUE;
}
uint8_t BTM_SecClrService(uint8_t id) {
  dg_fake::call("sec_clr %d", id);
  return 1;
}
// Handles are logged in hexadecimal, so the first one shows as 10001.
uint32_t SDP_CreateRecord() {
  dg_fake::call("create_record");
  return dg_fake::st().next_rec++;
}
BOOLEAN SDP_DeleteRecord(uint32_t h) {
  dg_fake::call("delete_record %x", h);
  return TRUE;
}
uint8_t DUN_AddRecord(uint16_t uuid, const char* name, uint8_t scn, uint16_t, uint32_t h) {
  dg_fake::call("add_record %x %s scn %d rec %x", uuid, name, scn, h);
  return DUN_SUCCESS;
}

// ---- discovery ----
BOOLEAN SDP_InitDiscoveryDb(tSDP_DISCOVERY_DB*, uint32_t, uint16_t, const tSDP_UUID* u, uint16_t n, const uint16_t*) {
  dg_fake::call("init_db %x attrs %d", u->uu.uuid16, n);
  return TRUE;
}
// Reports a started search and keeps the callback. Discovery stays open until the test calls it,
// which leaves room to close a client meanwhile.
BOOLEAN SDP_ServiceSearchAttributeRequest(const BD_ADDR, tSDP_DISCOVERY_DB*, tSDP_DISC_CMPL_CBACK* cb) {
  dg_fake::call("search");
  dg_fake::st().sdp_cb = cb;
  return TRUE;
}
// Returns the entry after `start`, or the first one for null, whatever the UUID. With two records,
// starting from the first gives index 1, and from the second index 2, which is past the end and
// gives null. An unknown `start` ends there too.
tSDP_DISC_REC* SDP_FindServiceInDb(tSDP_DISCOVERY_DB*, uint16_t, tSDP_DISC_REC* start) {
  auto& v = dg_fake::st().recs;
  size_t i = 0;
  if (start != nullptr) {
    while (i < v.size() && &v[i].rec != start) ++i;
    ++i;
  }
  return i < v.size() ? &v[i].rec : nullptr;
}
namespace dg_fake {
inline Rec* rec_of(tSDP_DISC_REC* r) {
  for (Rec& x : st().recs)
    if (&x.rec == r) return &x;
  return nullptr;
}
}  // namespace dg_fake
// Without RFCOMM the record yields no channel, and the module has to go on to the next one.
BOOLEAN SDP_FindProtocolListElemInRec(tSDP_DISC_REC* r, uint16_t uuid, tSDP_PROTOCOL_ELEM* e) {
  dg_fake::Rec* x = dg_fake::rec_of(r);
  if (x == nullptr || !x->rfcomm || uuid != UUID_PROTOCOL_RFCOMM) return FALSE;
  e->protocol_uuid = uuid;
  e->num_params = 1;
  e->params[0] = x->scn;
  return TRUE;
}
tSDP_DISC_ATTR* SDP_FindAttributeInRec(tSDP_DISC_REC* r, uint16_t id) {
  dg_fake::Rec* x = dg_fake::rec_of(r);
  if (x == nullptr || !x->has_name || id != ATTR_ID_SERVICE_NAME) return nullptr;
  // Room for the attribute with the name written from attr_value onwards. The storage belongs to
  // the record, so the returned pointer holds until the next name lookup on it or until recs is
  // replaced.
  x->attr.assign(sizeof(tSDP_DISC_ATTR) + x->name.size() + 8, 0);
  auto* a = reinterpret_cast<tSDP_DISC_ATTR*>(x->attr.data());
  a->attr_id = id;
  // Type in the top four bits, length in the lower twelve: "My Port" gives length 7, or 8 when
  // stored with its terminator.
  a->attr_len_type = static_cast<uint16_t>(TEXT_STR_DESC_TYPE << 12 | x->name.size());
  std::memcpy(reinterpret_cast<uint8_t*>(&a->attr_value), x->name.data(), x->name.size());
  return a;
}

// ---- the DUN layer's ports ----
uint8_t DUN_Listen(uint16_t uuid, const char* name, uint8_t scn, uint16_t mtu, uint8_t mask, uint16_t* h,
                   tPORT_MGMT_CBACK* cb) {
  dg_fake::call("listen %x %s scn %d mtu %d mask %x", uuid, name, scn, mtu, mask);
  // The call is already logged, so a test can see the attempt. On failure *h is left alone and no
  // port number is used up.
  if (dg_fake::st().listen_fails) return DUN_FAIL;
  *h = dg_fake::st().next_port++;
  dg_fake::st().mgmt[*h] = cb;
  return DUN_SUCCESS;
}
uint8_t DUN_Connect(uint16_t uuid, const BD_ADDR, uint8_t scn, uint16_t mtu, uint8_t mask, uint16_t* h,
                    tPORT_MGMT_CBACK* cb) {
  dg_fake::call("connect %x scn %d mtu %d mask %x", uuid, scn, mtu, mask);
  if (dg_fake::st().connect_fails) return DUN_FAIL;
  *h = dg_fake::st().next_port++;
  dg_fake::st().mgmt[*h] = cb;
  return DUN_SUCCESS;
}
// Records the request and nothing more; the test sends PORT_MGMT_CLOSED itself when the port is to
// be closed.
uint8_t DUN_Close(uint16_t h) {
  dg_fake::call("close %d", h);
  return DUN_SUCCESS;
}
uint8_t DUN_Shutdown(uint16_t h) {
  dg_fake::call("shutdown %d", h);
  return DUN_SUCCESS;
}
int PORT_SetEventCallback(uint16_t h, tPORT_EVENT_CBACK* cb) {
  dg_fake::st().event_cb[h] = cb;
  return PORT_SUCCESS;
}
// The mask is logged but not applied: port_event delivers whatever bits the test passes.
int PORT_SetEventMask(uint16_t h, uint32_t mask) {
  dg_fake::call("mask %d %x", h, mask);
  return PORT_SUCCESS;
}
int PORT_SetDataCallback(uint16_t h, tPORT_DATA_CBACK*) {
  dg_fake::call("data_cb %d", h);
  return PORT_SUCCESS;
}
int PORT_GetQueueStatus(uint16_t, tPORT_QUEUE_STATUS* s) {
  *s = tPORT_QUEUE_STATUS{};
  s->mtu_size = dg_fake::st().peer_mtu;
  return PORT_SUCCESS;
}
int PORT_CheckConnection(uint16_t, BD_ADDR a, uint16_t*) {
  static constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x02, 0x03, 0x04};
  std::memcpy(a, kPeer, BD_ADDR_LEN);
  return PORT_SUCCESS;
}
int PORT_GetModemStatus(uint16_t, uint8_t* s) {
  // On failure *s is not written.
  if (dg_fake::st().modem_fails) return PORT_RES_BAD_HANDLE;
  *s = dg_fake::st().modem_status;
  return PORT_SUCCESS;
}
int PORT_Control(uint16_t h, uint8_t sig) {
  dg_fake::call("control %d %d", h, sig);
  return PORT_SUCCESS;
}
int PORT_FlowControl(uint16_t h, BOOLEAN on) {
  dg_fake::call("flow %d %d", h, on);
  return PORT_SUCCESS;
}
int PORT_Write(uint16_t h, BT_HDR* b) {
  // Logged before the buffer is freed, since its length is read from it.
  dg_fake::call("write %d %d", h, b->len);
  GKI_freebuf(b);
  return PORT_SUCCESS;
}
// Success with a null buffer stands for an empty receive queue.
int PORT_Read(uint16_t, BT_HDR** pp) {
  *pp = nullptr;
  return PORT_SUCCESS;
}
int PORT_ClearError(uint16_t, uint16_t*, tPORT_QUEUE_STATUS*) { return PORT_SUCCESS; }
