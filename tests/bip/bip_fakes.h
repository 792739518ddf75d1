// The layers around the imaging layer, played by its tests: OBEX's session
// calls record each request (its headers as built), SDP's discovery serves a
// table of records, and the file call-backs work on real files and queue their
// answers with the layer's own messages, pumped in the test's thread. Include
// from one test source only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bip/bip_int.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_api.h"

namespace bipfake {

// One recorded OBEX call. final_or_code is the channel for a connect, the final flag for PUT and
// GET, the response code for the server's lower-case ops, and 0 for the others.
struct Req {
  char op;  // C connect, D disconnect, P put, G get, A abort, U auth response, R server response
  uint8_t final_or_code;
  std::vector<uint8_t> hdrs;
};
// Owns the queued messages until Pump or Reset frees them.
inline std::deque<BT_HDR*> g_msgs;
inline std::vector<Req> g_req;
inline uint16_t g_mtu = 8065;
inline tOBX_STATUS g_connect_status = OBX_SUCCESS;
inline tOBX_HANDLE g_conn_handle = 0x81;  // the handle the next CONNECT gets
inline tSDP_DISC_CMPL_CBACK* g_sdp_cb = nullptr;
inline bool g_search_ok = true;

struct SdpRec {
  SdpRec(bool rf, uint8_t ch, int64_t fns, int32_t feat) : rfcomm(rf), scn(ch), sup_fns(fns), features(feat) {}
  bool rfcomm = true;
  uint8_t scn = 0;
  // Wider than the 32-bit attribute, so that -1 for absent differs from the value 0xFFFFFFFF.
  int64_t sup_fns = -1;  // -1: absent
  int32_t features = -1;
  uint16_t version = 0x0100;
  // The layer is given the address of this member, and rec_of finds its way back by it. g_recs
  // must therefore not change while the layer walks the records.
  tSDP_DISC_REC rec{};
  // Storage behind the attribute last handed out for this record; the next look-up on the record
  // overwrites it.
  std::vector<uint8_t> attr;
};
inline std::vector<SdpRec> g_recs;

inline std::vector<uint8_t> Hdrs(BT_HDR* p) {
  if (p == nullptr) return {};
  const uint8_t* d = reinterpret_cast<const uint8_t*>(p + 1) + p->offset;
  return std::vector<uint8_t>(d, d + p->len);
}
// Takes over the packet: its headers are copied into g_req and the buffer is freed, so the caller
// must not touch it afterwards.
inline tOBX_STATUS rec(char op, uint8_t v, BT_HDR* p) {
  g_req.push_back({op, v, Hdrs(p)});
  if (p != nullptr) GKI_freebuf(p);
  return OBX_SUCCESS;
}
// The value of the first header `id` in built headers, or none.
inline bool Find(const std::vector<uint8_t>& h, uint8_t id, std::vector<uint8_t>* out) {
  hvp::ByteReader r(h.data(), h.size());
  while (r.has(1)) {
    const uint8_t hi = r.u8();
    size_t n = 0;
    // The top two bits of the id give the layout: a two-byte length that counts its own three
    // bytes for 0x00 and 0x40, one byte of value for 0x80, four for 0xC0. For example C3 is
    // followed by four bytes.
    switch (hi & 0xC0) {
      case 0x00:
      case 0x40:
        n = r.u16be();
        n = n >= 3 ? n - 3 : 0;
        break;
      case 0x80: n = 1; break;
      default: n = 4; break;
    }
    auto v = r.view(n);
    // A value that runs past the end of the headers ends the search as not found.
    if (!r.ok()) return false;
    if (hi == id) {
      if (out != nullptr) out->assign(v.begin(), v.end());
      return true;
    }
  }
  return false;
}
// Joins the body values and steps over the other headers by their layout. p_end may be null; it is
// set on End-of-Body and otherwise left alone, so the caller clears it first.
inline std::string Bodies(const std::vector<uint8_t>& h, bool* p_end) {
  std::string s;
  hvp::ByteReader r(h.data(), h.size());
  while (r.has(3)) {
    const uint8_t hi = r.u8();
    if ((hi & 0xC0) == 0x80) {
      r.skip(1);
      continue;
    }
    if ((hi & 0xC0) == 0xC0) {
      r.skip(4);
      continue;
    }
    const uint16_t n = r.u16be();
    auto v = r.view(n >= 3 ? n - 3 : 0);
    if (hi == OBX_HI_BODY || hi == OBX_HI_BODY_END) s.append(reinterpret_cast<const char*>(v.data()), v.size());
    if (hi == OBX_HI_BODY_END && p_end != nullptr) *p_end = true;
  }
  return s;
}

// The layer's messages, and the file call-ins, as the protocol task takes them.
inline void Post(BT_HDR* p) { g_msgs.push_back(p); }
// A message leaves the queue before it is handled, because handling may post more; those are run
// in the same call. The buffer is freed right after its handler returns, and the bound stops
// messages that keep causing new ones.
inline void Pump() {
  for (int n = 0; n < 100000 && !g_msgs.empty(); ++n) {
    BT_HDR* p = g_msgs.front();
    g_msgs.pop_front();
    bip_proc_btu_event(p);
    GKI_freebuf(p);
  }
}
// Frees the waiting messages without running them and restores the defaults. The write counters
// and the server's start status are not touched.
inline void Reset() {
  for (BT_HDR* p : g_msgs) GKI_freebuf(p);
  g_msgs.clear();
  g_req.clear();
  g_recs.clear();
  g_mtu = 8065;
  g_connect_status = OBX_SUCCESS;
  g_conn_handle = 0x81;
  g_sdp_cb = nullptr;
  g_search_ok = true;
}

// File call-backs on real files.
inline int g_write_fail_at = -1;  // the n-th write fails
inline int g_writes = 0;
// Makes a zeroed answer, so fields a call-back does not set read as 0. T has to begin with its
// hdr, as that address is what Pump frees as the buffer.
template <class T>
T* Msg(uint16_t event) {
  auto* m = static_cast<T*>(GKI_getbuf(sizeof(T)));
  std::memset(m, 0, sizeof(T));
  m->hdr.event = event;
  return m;
}
// The answer is a queued message and not a return value, so the layer hears of the open in a later
// step. Of oflags, 0x0001 opens for writing, 0x0100 creates and 0x1000 truncates; a symbolic link
// as the last part of the path is refused.
inline void FsOpen(const char* p_path, uint16_t oflags, uint32_t, uint16_t event, uint8_t) {
  int flags = O_NOFOLLOW | O_CLOEXEC;
  flags |= (oflags & 0x0001) ? O_WRONLY : O_RDONLY;
  if (oflags & 0x0100) flags |= O_CREAT;
  if (oflags & 0x1000) flags |= O_TRUNC;
  const int fd = open(p_path, flags, 0600);
  auto* m = Msg<tGOEP_OPEN_RSP>(event);
  m->fd = static_cast<uint32_t>(fd);
  m->status = fd >= 0 ? 0 : 1;
  // The size is found by seeking to the end. The seek back is needed, or the first read would
  // start there and get nothing.
  if (fd >= 0) m->file_size = static_cast<uint32_t>(lseek(fd, 0, SEEK_END)), lseek(fd, 0, SEEK_SET);
  Post(&m->hdr);
}
inline void FsClose(int fd, uint8_t) { close(fd); }
// read may return less than was asked for, so it is repeated until len is reached, the file ends
// or an error comes. A short result is posted with status 4 and the number of bytes it did get.
inline void FsRead(int fd, uint8_t* p, uint16_t len, uint16_t event, uint8_t) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, p + got, len - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  auto* m = Msg<tGOEP_READ_RSP>(event);
  m->fd = static_cast<uint32_t>(fd);
  m->status = got == len ? 0 : 4;
  m->bytes_read = static_cast<uint16_t>(got);
  Post(&m->hdr);
}
inline void FsWrite(int fd, const uint8_t* p, uint16_t len, uint16_t event, uint8_t) {
  // The count goes up for failing writes too, so exactly one write fails and later ones work. The
  // failing one does not touch the file.
  const bool fail = g_writes++ == g_write_fail_at;
  const bool ok = !fail && write(fd, p, len) == static_cast<ssize_t>(len);
  auto* m = Msg<tGOEP_WRITE_RSP>(event);
  m->fd = static_cast<uint32_t>(fd);
  m->status = ok ? 0 : 1;
  Post(&m->hdr);
}
inline void FsSeek(int fd, int32_t off, int16_t origin, uint8_t) { lseek(fd, off, origin); }
inline void InstallFs() {
  g_writes = 0;
  g_write_fail_at = -1;
  BIP_SetFsCbacks(FsOpen, FsClose, FsRead, FsWrite, FsSeek);
}

// Finds the table entry by the address of its rec, or null for a record that is not in the table.
inline SdpRec* rec_of(tSDP_DISC_REC* r) {
  for (SdpRec& x : g_recs)
    if (&x.rec == r) return &x;
  return nullptr;
}

}  // namespace bipfake

uint16_t OBX_HandleToMtu(tOBX_HANDLE) { return bipfake::g_mtu; }
tOBX_STATUS OBX_ConnectReq(const BD_ADDR, uint8_t scn, uint16_t, tOBX_CL_CBACK, tOBX_HANDLE* p_handle, BT_HDR* p) {
  // Recorded before the status is looked at, so a refused connect is in g_req as well and its
  // packet is freed. The handle is written on success only.
  bipfake::rec('C', scn, p);
  if (bipfake::g_connect_status != OBX_SUCCESS) return bipfake::g_connect_status;
  *p_handle = bipfake::g_conn_handle;
  return OBX_SUCCESS;
}
tOBX_STATUS OBX_DisconnectReq(tOBX_HANDLE, BT_HDR* p) { return bipfake::rec('D', 0, p); }
tOBX_STATUS OBX_PutReq(tOBX_HANDLE, BOOLEAN final, BT_HDR* p) { return bipfake::rec('P', final, p); }
tOBX_STATUS OBX_GetReq(tOBX_HANDLE, BOOLEAN final, BT_HDR* p) { return bipfake::rec('G', final, p); }
tOBX_STATUS OBX_AbortReq(tOBX_HANDLE, BT_HDR* p) { return bipfake::rec('A', 0, p); }
tOBX_STATUS OBX_AuthResponse(tOBX_HANDLE, const uint8_t*, uint8_t, const uint8_t*, uint8_t, BOOLEAN) {
  return bipfake::rec('U', 0, nullptr);
}
BOOLEAN GOEP_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint8_t) { return TRUE; }

BOOLEAN SDP_InitDiscoveryDb(tSDP_DISCOVERY_DB*, uint32_t len, uint16_t, const tSDP_UUID*, uint16_t, const uint16_t*) {
  return len > 123;
}
// Keeps the call-back and does not call it: the test decides when the search ends, and can do so
// after a stop. A refused search leaves g_sdp_cb as it was.
BOOLEAN SDP_ServiceSearchAttributeRequest(const BD_ADDR, tSDP_DISCOVERY_DB*, tSDP_DISC_CMPL_CBACK* cb) {
  if (!bipfake::g_search_ok) return FALSE;
  bipfake::g_sdp_cb = cb;
  return TRUE;
}
tSDP_DISC_REC* SDP_FindServiceInDb(tSDP_DISCOVERY_DB*, uint16_t, tSDP_DISC_REC* start) {
  auto& v = bipfake::g_recs;
  size_t i = 0;
  // With a start record the walk goes on behind it; without one it begins at the first. The
  // service UUID is not compared, so each record in the table counts as a hit.
  if (start != nullptr) {
    while (i < v.size() && &v[i].rec != start) ++i;
    ++i;
  }
  return i < v.size() ? &v[i].rec : nullptr;
}
BOOLEAN SDP_FindProtocolListElemInRec(tSDP_DISC_REC* r, uint16_t uuid, tSDP_PROTOCOL_ELEM* e) {
  bipfake::SdpRec* x = bipfake::rec_of(r);
  if (x == nullptr || !x->rfcomm || uuid != 0x0003) return FALSE;
  e->protocol_uuid = uuid;
  e->num_params = 1;
  e->params[0] = x->scn;
  return TRUE;
}
BOOLEAN SDP_FindProfileVersionInRec(tSDP_DISC_REC* r, uint16_t, uint16_t* p_version) {
  bipfake::SdpRec* x = bipfake::rec_of(r);
  if (x == nullptr) return FALSE;
  *p_version = x->version;
  return TRUE;
}
tSDP_DISC_ATTR* SDP_FindAttributeInRec(tSDP_DISC_REC* r, uint16_t id) {
  bipfake::SdpRec* x = bipfake::rec_of(r);
  if (x == nullptr) return nullptr;
  x->attr.assign(sizeof(tSDP_DISC_ATTR) + 16, 0);
  auto* a = reinterpret_cast<tSDP_DISC_ATTR*>(x->attr.data());
  a->attr_id = id;
  // 0x0312 gives the functions in four bytes and 0x0311 the features in two. The type word has 1
  // from bit 12 up and the size below, 0x1004 and 0x1002. Other ids and values of -1 give null.
  if (id == 0x0312 && x->sup_fns >= 0) {
    a->attr_len_type = static_cast<uint16_t>(1 << 12 | 4);
    a->attr_value.v.u32 = static_cast<uint32_t>(x->sup_fns);
    return a;
  }
  if (id == 0x0311 && x->features >= 0) {
    a->attr_len_type = static_cast<uint16_t>(1 << 12 | 2);
    a->attr_value.v.u16 = static_cast<uint16_t>(x->features);
    return a;
  }
  return nullptr;
}

// The server side: responses are recorded as lower-case ops.
namespace bipfake {
// Reset does not restore this, so a test that changes it has to set it back.
inline tOBX_STATUS g_start_server_status = OBX_SUCCESS;
inline uint16_t g_target_len = 0xFFFF;  // what the server was started with; 0xFFFF none
}  // namespace bipfake
tOBX_STATUS OBX_StartServer(tOBX_START_PARAMS* p, tOBX_HANDLE* p_handle) {
  // Noted before the start can be refused, so a test can check the target in both cases.
  bipfake::g_target_len = p->p_target != nullptr ? p->p_target->len : 0xFFFF;
  if (bipfake::g_start_server_status != OBX_SUCCESS) return bipfake::g_start_server_status;
  *p_handle = static_cast<tOBX_HANDLE>(p->scn == 7 ? 2 : 1);
  return OBX_SUCCESS;
}
tOBX_STATUS OBX_StopServer(tOBX_HANDLE) { return bipfake::rec('X', 0, nullptr); }
tOBX_STATUS OBX_ConnectRsp(tOBX_HANDLE, uint8_t code, BT_HDR* p) { return bipfake::rec('c', code, p); }
tOBX_STATUS OBX_DisconnectRsp(tOBX_HANDLE, uint8_t code, BT_HDR* p) { return bipfake::rec('d', code, p); }
tOBX_STATUS OBX_PutRsp(tOBX_HANDLE, uint8_t code, BT_HDR* p) { return bipfake::rec('p', code, p); }
tOBX_STATUS OBX_GetRsp(tOBX_HANDLE, uint8_t code, BT_HDR* p) { return bipfake::rec('g', code, p); }
tOBX_STATUS OBX_AbortRsp(tOBX_HANDLE, uint8_t code, BT_HDR* p) { return bipfake::rec('a', code, p); }
tOBX_STATUS OBX_Password(tOBX_HANDLE, const uint8_t*, uint8_t, const uint8_t*, uint8_t) {
  return bipfake::rec('w', 0, nullptr);
}
tGOEP_STATUS GOEP_Register(const char*, uint32_t* p_h, uint8_t, uint8_t, const uint16_t*, uint16_t, uint16_t) {
  *p_h = 0x10001;
  return GOEP_SUCCESS;
}
BOOLEAN SDP_AddAttribute(uint32_t, uint16_t, uint8_t, uint32_t, const uint8_t*) { return TRUE; }
BOOLEAN SDP_DeleteRecord(uint32_t) { return TRUE; }
