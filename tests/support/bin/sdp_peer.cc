// The daemon with a scripted SDP side, for the SDP system tests (no profile
// or host bridge fills the database or asks for searches yet). It runs
// hvpd's own start-up with the given arguments; once the device is up it
// acts in the protocol task by SDP_PEER_ROLE:
//
//   server  empties the local database and fills all 20 records: a large
//           serial-port record (first, so handle 0x10000), 18 small ones and a
//           primary Device ID record, each in the public browse group; writes
//           a complete EIR list of the 16-bit UUIDs in SDP_PEER_EIR (hex,
//           comma-separated) and becomes discoverable and connectable.
//   script  takes PSM 1 over from SDP and answers as a scripted server: a
//           ServiceSearch with 30 handles in two parts, each ServiceAttribute
//           with a small record, a ServiceSearchAttribute with an ErrorResponse.
//   client  runs the steps of SDP_PEER_STEPS (comma-separated) against
//           SDP_PEER_ADDR, one after another:
//             ssa     ServiceSearchAttribute for 0x1101, all attributes, with a
//                     small byte count, the raw list kept
//             di      SDP_DiDiscover and SDP_GetDiRecord
//             raw     PSM 1 taken over: ServiceSearch asking for 100 records,
//                     ServiceAttribute with a small byte count, the same with a
//                     forged continuation state, then with the genuine one
//             ss21    ServiceSearch for 0x1101 (against the script)
//             ssaerr  ServiceSearchAttribute (against the script)
//             flood   PSM 1 taken over: SDP_PEER_FLOOD (default 100) requests
//                     of each kind (ServiceSearch, ServiceAttribute,
//                     ServiceSearchAttribute, two malformed ones) queued
//                     on the link as whole ACL packets, sent at the pace of
//                     the controller's buffers (overrunning them cut packets
//                     on the emulated air) without waiting for any answer;
//                     then a probe request every 250 ms until the
//                     server answers one (it has worked through the flood:
//                     what it dropped of it is the flooder's loss, and a
//                     close sent into that would be lost too), then the
//                     channel closed; the next step starts the moment it
//                     is, and its end line carries the time from the answer
//             hold    PSM 1 taken over: four channels opened at once and
//                     held open ("hold results" lists their connect results,
//                     sorted)
//             release the held channels closed, PSM 1 given back to SDP
//   With SDP_PEER_POOLS set, the server notes the free count of every buffer
//   pool each second ("pools ..."); with SDP_PEER_STALL_MS, its protocol task
//   stops for that long after the first SDP request it takes in, as a loaded
//   machine may stop it, so that a flood outruns it.
//   walk    inquires, then runs the device manager's discovery walk for 0x1101
//           over the inquiry database.
//
// Progress lines go to the file SDP_PEER_OUT; "steps done" ends a client or
// a walk.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/sys/bta_sys.h"
#include "l2cap/l2c_api.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"
#include "sdp/sdp_api.h"
#include "sdp/sdp_int.h"
#include "tests/support/peer_daemon.h"

namespace {

std::string g_role;
const char* g_out = nullptr;
BD_ADDR g_peer{};
std::vector<std::string> g_steps;
size_t g_step = 0;
tGKI_TIMER_LIST_ENTRY g_start_tle;
tGKI_TIMER_LIST_ENTRY g_step_tle;
tGKI_TIMER_LIST_ENTRY g_pools_tle;
std::atomic<unsigned long long> g_flood_end{0};  // when the flood was written, 0 before

unsigned long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000 + static_cast<unsigned long long>(ts.tv_nsec) / 1000000;
}

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string AddrStr(const uint8_t* a) { return Hex(a, BD_ADDR_LEN); }

std::vector<std::string> Split(const char* s) {
  std::vector<std::string> out;
  if (s == nullptr) return out;
  std::string cur;
  for (const char* c = s;; ++c) {
    if (*c == ',' || *c == 0) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*c == 0) break;
    } else {
      cur += *c;
    }
  }
  return out;
}

// A PDU for L2CA_DataWrite.
BT_HDR* Pdu(const std::vector<uint8_t>& bytes) {
  const size_t size = sizeof(BT_HDR) + L2CAP_MIN_OFFSET + 8 + bytes.size();
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p == nullptr) return nullptr;
  *p = BT_HDR{};
  p->offset = L2CAP_MIN_OFFSET + 8;
  p->len = static_cast<uint16_t>(bytes.size());
  std::memcpy(bt_hdr_data(p), bytes.data(), bytes.size());
  return p;
}

// {id, tid, length, params}.
// Sized first: GCC 12 at -O3 misjudges an insert after a short list.
std::vector<uint8_t> SdpPdu(uint8_t id, uint16_t tid, const std::vector<uint8_t>& params) {
  std::vector<uint8_t> v(5 + params.size());
  v[0] = id;
  v[1] = static_cast<uint8_t>(tid >> 8);
  v[2] = static_cast<uint8_t>(tid);
  v[3] = static_cast<uint8_t>(params.size() >> 8);
  v[4] = static_cast<uint8_t>(params.size());
  std::copy(params.begin(), params.end(), v.begin() + 5);
  return v;
}

void Send(uint16_t cid, const std::vector<uint8_t>& pdu) {
  BT_HDR* p = Pdu(pdu);
  if (p == nullptr || L2CA_DataWrite(cid, p) == L2CAP_DW_FAILED) Note("write failed");
}

// ---- server ----

constexpr uint16_t kLargeClass = 0x1101;
const char kName[] = "hvpd large serial port record";
const char kDesc[] =
    "A record made large on purpose so that a small byte count splits it over many responses and "
    "continuations";
const char kProvider[] = "hvpd system test of the service discovery server";
const char kDocUrl[] = "http://hvpd.invalid/docs/sdp";

void WriteEir(const std::vector<uint16_t>& uuids) {
  uint8_t* end = nullptr;
  uint8_t num = 0;
  bool complete = false;
  BT_HDR* p = hvp::test::eir_with_services(uuids, &end, &num, &complete);
  if (p == nullptr) return Note("no buffer for EIR");
  Note("eir services %d complete %d", num, complete);
  Note("write eir %d", BTM_WriteEIR(p));
}

bool Text(uint32_t h, uint16_t id, uint8_t type, const char* s) {
  return SDP_AddAttribute(h, id, type, static_cast<uint32_t>(std::strlen(s)), reinterpret_cast<const uint8_t*>(s));
}

void NotePools(tGKI_TIMER_LIST_ENTRY*) {
  char line[16 * GKI_NUM_TOTAL_BUF_POOLS + 8] = "pools";
  size_t n = std::strlen(line);
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, " %u", GKI_poolfreecount(i)));
  }
  Note("%s", line);
  g_pools_tle.param = reinterpret_cast<uintptr_t>(&NotePools);
  btu_start_timer(&g_pools_tle, BTU_TTYPE_USER_FUNC, 1);
}

int g_stall_ms = 0;
void (*g_sdp_data_ind)(uint16_t, BT_HDR*) = nullptr;

void StallingDataInd(uint16_t cid, BT_HDR* p) {
  g_sdp_data_ind(cid, p);
  if (g_stall_ms <= 0) return;
  Note("stalled %d ms", g_stall_ms);
  usleep(static_cast<useconds_t>(g_stall_ms) * 1000);
  g_stall_ms = 0;
}

void ServerUp() {
  SDP_DeleteRecord(0);  // whatever start-up put there
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  const uint32_t h = SDP_CreateRecord();
  bool ok = h != 0;
  ok = ok && SDP_AddServiceClassIdList(h, 1, &kLargeClass);
  tSDP_PROTOCOL_ELEM proto[2] = {{UUID_PROTOCOL_L2CAP, 0, {0, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {5, 0}}};
  ok = ok && SDP_AddProtocolList(h, 2, proto);
  ok = ok && SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  ok = ok && SDP_AddLanguageBaseAttrIDList(h, 0x656E, 0x006A, 0x0100);
  ok = ok && SDP_AddProfileDescriptorList(h, kLargeClass, 0x0102);
  ok = ok && Text(h, ATTR_ID_DOCUMENTATION_URL, URL_DESC_TYPE, kDocUrl);
  ok = ok && Text(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, kName);
  ok = ok && Text(h, ATTR_ID_SERVICE_DESCRIPTION, TEXT_STR_DESC_TYPE, kDesc);
  ok = ok && Text(h, 0x0102, TEXT_STR_DESC_TYPE, kProvider);
  const uint8_t u32[4] = {0x12, 0x34, 0x56, 0x78};
  const uint8_t u16[2] = {0xBE, 0xEF};
  const uint8_t yes = 1;
  ok = ok && SDP_AddAttribute(h, 0x0300, UINT_DESC_TYPE, 4, u32);
  ok = ok && SDP_AddAttribute(h, 0x0301, UINT_DESC_TYPE, 2, u16);
  ok = ok && SDP_AddAttribute(h, 0x0302, BOOLEAN_DESC_TYPE, 1, &yes);
  Note("large handle %08x ok %d", h, ok);
  uint8_t rec[1024];
  int32_t len = sizeof rec;
  const int32_t at = SDP_ReadRecord(h, rec, &len);
  if (at >= 0) Note("record %s", Hex(rec + at, static_cast<size_t>(len)).c_str());
  int fillers = 0;
  for (uint16_t i = 0; i < 18; ++i) {
    const uint32_t f = SDP_CreateRecord();
    const uint16_t cls = static_cast<uint16_t>(0xAB00 + i);
    if (f != 0 && SDP_AddServiceClassIdList(f, 1, &cls) &&
        SDP_AddUuidSequence(f, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse)) {
      ++fillers;
    }
  }
  tSDP_DI_RECORD di{};
  di.vendor = 0x0042;
  di.vendor_id_source = 1;
  di.product = 0x4D31;
  di.version = 0x0217;
  di.primary_record = TRUE;
  std::strcpy(di.service_description, "hvpd test device");
  uint32_t dh = 0;
  const uint16_t dr = SDP_SetLocalDiRecord(&di, &dh);
  const bool db = SDP_AddUuidSequence(dh, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  Note("fillers %d di %d handle %08x browse %d records %d", fillers, dr, dh, db, sdp_cb.server_db.num_records);
  std::vector<uint16_t> eir;
  for (const std::string& u : Split(std::getenv("SDP_PEER_EIR"))) {
    eir.push_back(static_cast<uint16_t>(std::strtoul(u.c_str(), nullptr, 16)));
    // The device-management module rebuilds the EIR from the services it was
    // told of (after start-up, on a name or service change); tell it the same
    // list so a rebuild racing the write below announces the same services.
    bta_sys_add_uuid(eir.back());
  }
  WriteEir(eir);
  Note("set connectability %d", BTM_SetConnectability(BTM_CONNECTABLE, 0, 0));
  Note("set discoverability %d", BTM_SetDiscoverability(BTM_GENERAL_DISCOVERABLE, 0, 0));
  if (const char* stall = std::getenv("SDP_PEER_STALL_MS")) {
    g_stall_ms = std::atoi(stall);
    g_sdp_data_ind = sdp_cb.reg_info.pL2CA_DataInd_Cb;
    sdp_cb.reg_info.pL2CA_DataInd_Cb = StallingDataInd;
    L2CA_Register(SDP_PSM, &sdp_cb.reg_info);
  }
  Note("ready");
  if (std::getenv("SDP_PEER_POOLS") != nullptr) NotePools(nullptr);
}

// ---- scripted server and raw client: PSM 1 taken over ----

uint16_t g_raw_cid = 0;
bool g_raw_cfg_in = false, g_raw_cfg_out = false;
void RawOpened();
void RawData(const uint8_t* d, uint16_t len);
void RawClosed();
void RunStep(tGKI_TIMER_LIST_ENTRY*);

constexpr int kHoldPhase = 200;
constexpr int kHoldChannels = 4;
int g_raw_phase = 0;
std::vector<uint16_t> g_hold_results;
std::vector<uint16_t> g_held;
void NextStep(uint32_t delay_s = 1);

void ChConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t, uint8_t id) {
  g_raw_cid = lcid;
  g_raw_cfg_in = g_raw_cfg_out = false;
  L2CA_ConnectRsp(bda, id, lcid, L2CAP_CONN_OK, 0);
  tL2CAP_CFG_INFO cfg{};
  L2CA_ConfigReq(lcid, &cfg);
}
void ChConnCfm(uint16_t lcid, uint16_t result) {
  if (g_raw_phase == kHoldPhase) {
    g_hold_results.push_back(result);
    if (result == 0) {
      g_held.push_back(lcid);
      tL2CAP_CFG_INFO cfg{};
      L2CA_ConfigReq(lcid, &cfg);
    }
    if (g_hold_results.size() == kHoldChannels) {
      std::vector<uint16_t> r = g_hold_results;
      std::sort(r.begin(), r.end());
      Note("hold results %u %u %u %u", r[0], r[1], r[2], r[3]);
      NextStep(1);
    }
    return;
  }
  if (result != 0) {
    Note("raw conn_cfm %d", result);
    return RawClosed();
  }
  tL2CAP_CFG_INFO cfg{};
  L2CA_ConfigReq(lcid, &cfg);
}
void ChCfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
  g_raw_cfg_in = true;
  if (g_raw_cfg_out) RawOpened();
}
void ChCfgCfm(uint16_t, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->result != L2CAP_CFG_OK) return Note("raw cfg_cfm %d", p_cfg->result);
  g_raw_cfg_out = true;
  if (g_raw_cfg_in) RawOpened();
}
void ChDiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
  RawClosed();
}
void ChDiscCfm(uint16_t lcid, uint16_t) {
  if (g_raw_phase == kHoldPhase) {
    g_held.erase(std::remove(g_held.begin(), g_held.end(), lcid), g_held.end());
    if (!g_held.empty()) return;
    g_raw_phase = 0;
    L2CA_Register(SDP_PSM, &sdp_cb.reg_info);
    Note("released");
    return NextStep(1);
  }
  RawClosed();
}
void ChData(uint16_t, BT_HDR* p) {
  RawData(bt_hdr_data(p), p->len);
  GKI_freebuf(p);
}
tL2CAP_APPL_INFO g_raw_info = {ChConnInd, ChConnCfm, nullptr, ChCfgInd, ChCfgCfm, ChDiscInd, ChDiscCfm,
                               nullptr,   ChData,    nullptr, nullptr};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(Be16(p)) << 16 | Be16(p + 2); }

// Scripted server: everything it is asked is answered from the script.
void ScriptData(const uint8_t* d, uint16_t len) {
  if (len < 5) return Note("script short pdu %d", len);
  const uint16_t tid = Be16(d + 1);
  if (d[0] == SDP_PDU_SERVICE_SEARCH_REQ) {
    const bool more = len >= 3 && d[len - 3] == 2;  // a continuation state of 2 bytes closes the request
    Note("script ss cont %d", more);
    const int from = more ? 15 : 0;
    std::vector<uint8_t> p = {0, 30, 0, 15};
    for (int i = 0; i < 15; ++i) p.insert(p.end(), {0, 1, 0, static_cast<uint8_t>(from + i)});
    if (more) {
      p.push_back(0);
    } else {
      p.insert(p.end(), {2, 0, 15});
    }
    return Send(g_raw_cid, SdpPdu(SDP_PDU_SERVICE_SEARCH_RSP, tid, p));
  }
  if (d[0] == SDP_PDU_SERVICE_ATTR_REQ && len >= 9) {
    const uint32_t h = Be32(d + 5);
    Note("script sa %08x", h);
    std::vector<uint8_t> list = {0x35, 0x10, 0x09, 0x00, 0x00, 0x0A, static_cast<uint8_t>(h >> 24),
                                 static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),
                                 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01};
    std::vector<uint8_t> p = {0, static_cast<uint8_t>(list.size())};
    p.insert(p.end(), list.begin(), list.end());
    p.push_back(0);
    return Send(g_raw_cid, SdpPdu(SDP_PDU_SERVICE_ATTR_RSP, tid, p));
  }
  Note("script error for %02x", d[0]);
  Send(g_raw_cid, SdpPdu(SDP_PDU_ERROR_RESPONSE, tid, {0x00, 0x03}));
}

void ScriptUp() {
  SDP_DeleteRecord(0);
  Note("script register %04x", L2CA_Register(SDP_PSM, &g_raw_info));
  btsnd_hcic_write_scan_enable(0x02);
  Note("ready");
}

// ---- client ----


alignas(8) uint8_t g_db_mem[8192];
uint8_t g_raw[4096];
auto* const g_db = reinterpret_cast<tSDP_DISCOVERY_DB*>(g_db_mem);

tSDP_UUID Uuid16(uint16_t u) {
  tSDP_UUID x{};
  x.len = 2;
  x.uu.uuid16 = u;
  return x;
}

int CountRecords() {
  int n = 0;
  for (tSDP_DISC_REC* r = g_db->p_first_rec; r != nullptr; r = r->p_next_rec) ++n;
  return n;
}

void SsaDone(tSDP_STATUS status) {
  sdp_set_max_attr_list_size(SDP_MAX_ATTR_LIST_SIZE);
  if (g_flood_end != 0) Note("ssa after flood %llu ms", NowMs() - g_flood_end);
  Note("ssa status %d records %d raw %s", status, CountRecords(), Hex(g_raw, g_db->raw_used).c_str());
  NextStep();
}

void DiDone(tSDP_STATUS status) {
  tSDP_DI_GET_RECORD r{};
  const uint16_t got = SDP_GetDiRecord(1, &r, g_db);
  Note("di status %d num %d get %d profile %04x vendor %04x product %04x version %04x primary %d source %d desc [%s]",
       status, SDP_GetNumDiRecords(g_db), got, r.spec_id, r.rec.vendor, r.rec.product, r.rec.version,
       r.rec.primary_record, r.rec.vendor_id_source, r.rec.service_description);
  NextStep();
}

void Ss21Done(tSDP_STATUS status) {
  Note("ss21 status %d records %d", status, CountRecords());
  NextStep();
}

void SsaErrDone(tSDP_STATUS status) {
  Note("ssaerr status %d", status);
  NextStep();
}

// The raw exchange: each response decides the next request.
std::vector<uint8_t> g_cont;  // the server's genuine continuation state, length byte first
const std::vector<uint8_t> kAllAttrs = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};

std::vector<uint8_t> AttrReq(const std::vector<uint8_t>& cont) {
  static constexpr uint8_t kHead[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x10};  // handle 0x10000, 16 bytes a response
  std::vector<uint8_t> p(sizeof kHead + kAllAttrs.size() + cont.size());
  auto at = std::copy(std::begin(kHead), std::end(kHead), p.begin());
  at = std::copy(kAllAttrs.begin(), kAllAttrs.end(), at);
  std::copy(cont.begin(), cont.end(), at);
  return p;
}

// ---- flood ----

constexpr int kFloodPhase = 100;
std::atomic<int> g_flood_posted{0};
int g_flood_rsps[8] = {};

// One whole ACL packet carrying the PDU to the peer's CID, for the transport
// as L2CAP would hand it over; null when no buffer is free.
BT_HDR* RawAcl(uint16_t handle, uint16_t cid, const std::vector<uint8_t>& pdu) {
  const uint16_t n = static_cast<uint16_t>(8 + pdu.size());
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + n)));
  if (p == nullptr) return nullptr;
  *p = BT_HDR{};
  p->offset = 8;
  p->len = n;
  uint8_t* d = bt_hdr_data(p);
  const uint16_t h = static_cast<uint16_t>(handle | 0x2000);  // a first, flushable packet
  const uint16_t fields[4] = {h, static_cast<uint16_t>(n - 4), static_cast<uint16_t>(pdu.size()), cid};
  for (int i = 0; i < 4; ++i) {
    d[2 * i] = static_cast<uint8_t>(fields[i]);
    d[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
  }
  std::memcpy(d + 8, pdu.data(), pdu.size());
  return p;
}

// The flood runs in a thread of its own, so that this daemon's protocol task
// goes on taking its own events; its end is posted back to the task.
constexpr uint16_t kFloodEndEvt = 0x5700;
constexpr uint16_t kProbeTid = 0xF00D;
std::atomic<bool> g_probe_answered{false};

uint16_t g_flood_handle = 0;

void FloodEnded(BT_HDR* p) {
  if (p->layer_specific == 2) {
    // A request of the flood: out through the link's queue, at the pace of
    // this side's controller buffers, as any peer's host sends.
    tL2C_LCB* l = l2cu_find_lcb_by_handle(g_flood_handle);
    if (l == nullptr) return GKI_freebuf(p);
    p->event = 0;
    p->layer_specific = 0;
    GKI_enqueue(&l->link_xmit_data_q, p);
    l2c_link_check_send_pkts(l, nullptr, nullptr);
    return;
  }
  const bool probe = p->layer_specific == 1;
  GKI_freebuf(p);
  if (probe) {
    Send(g_raw_cid, SdpPdu(SDP_PDU_SERVICE_SEARCH_REQ, kProbeTid, {0x35, 0x03, 0x19, 0x10, 0x02, 0x00, 0x01, 0x00}));
    return;
  }
  Note("flood posted %d end %llu", g_flood_posted.load(), g_flood_end.load());
  L2CA_DisconnectReq(g_raw_cid);
}

void PostFloodEvt(uint16_t what) {
  auto* m = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (m == nullptr) return;
  *m = BT_HDR{};
  m->event = kFloodEndEvt;
  m->layer_specific = what;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
}

void Flood() {
  tL2C_LCB* l = l2cu_find_lcb_by_bd_addr(g_peer);
  tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, g_raw_cid);
  if (l == nullptr || c == nullptr) {
    Note("flood no channel");
    L2CA_DisconnectReq(g_raw_cid);
    return;
  }
  const char* env = std::getenv("SDP_PEER_FLOOD");
  const int per_kind = env != nullptr ? std::atoi(env) : 100;
  g_probe_answered = false;
  btu_register_event_range(kFloodEndEvt, FloodEnded);
  const uint16_t handle = l->handle, cid = c->remote_cid;
  g_flood_handle = handle;
  std::thread([handle, cid, per_kind] {
    const std::vector<std::vector<uint8_t>> kinds = {
        {0x35, 0x03, 0x19, 0x10, 0x02, 0x00, 0x64, 0x00},                                    // ServiceSearch
        {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00},  // ServiceAttribute
        {0x35, 0x03, 0x19, 0x10, 0x02, 0xFF, 0xFF, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00},
        {0x00, 0x01, 0x00, 0x00, 0x00, 0xF0, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x12, 0x34},  // bad state
        {0x35, 0x02, 0x19},  // a cut pattern
    };
    const uint8_t ids[] = {SDP_PDU_SERVICE_SEARCH_REQ, SDP_PDU_SERVICE_ATTR_REQ, SDP_PDU_SERVICE_SEARCH_ATTR_REQ,
                           SDP_PDU_SERVICE_ATTR_REQ, SDP_PDU_SERVICE_SEARCH_REQ};
    int posted = 0;
    for (size_t k = 0; k < kinds.size(); ++k) {
      for (int i = 0; i < per_kind; ++i) {
        const std::vector<uint8_t> pdu = SdpPdu(ids[k], static_cast<uint16_t>(posted), kinds[k]);
        BT_HDR* p = nullptr;
        // The transport task frees what it has written: wait for it rather
        // than take the buffers this daemon's own events need.
        for (int tries = 0; tries < 20000 && p == nullptr; ++tries) {
          if (GKI_poolfreecount(GKI_POOL_ID_0) > 16) p = RawAcl(handle, cid, pdu);
          if (p == nullptr) usleep(100);
        }
        if (p == nullptr) continue;
        p->event = kFloodEndEvt;
        p->layer_specific = 2;
        GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
        ++posted;
      }
    }
    g_flood_posted = posted;
    const unsigned long long written = NowMs();
    for (int i = 0; i < 120 && !g_probe_answered; ++i) {
      PostFloodEvt(1);
      usleep(250 * 1000);
    }
    g_flood_end = NowMs();
    Note("flood worked through after %llu ms probe %d", g_flood_end - written, g_probe_answered.load());
    PostFloodEvt(0);
  }).detach();
}

void RawOpened() {
  if (g_role == "script" || g_raw_phase == kHoldPhase) return;
  if (g_raw_phase == kFloodPhase) return Flood();
  g_raw_phase = 1;
  // ServiceSearch for the public browse group, up to 100 records.
  Send(g_raw_cid, SdpPdu(SDP_PDU_SERVICE_SEARCH_REQ, 1, {0x35, 0x03, 0x19, 0x10, 0x02, 0x00, 0x64, 0x00}));
}

void RawData(const uint8_t* d, uint16_t len) {
  if (g_role == "script") return ScriptData(d, len);
  if (g_raw_phase == kFloodPhase) {
    if (len >= 3 && Be16(d + 1) == kProbeTid) {
      g_probe_answered = true;
    } else if (len > 0 && d[0] < 8) {
      g_flood_rsps[d[0]]++;
    }
    return;
  }
  if (len < 5) return Note("raw short pdu %d", len);
  const uint8_t* p = d + 5;
  const uint16_t plen = static_cast<uint16_t>(len - 5);
  switch (g_raw_phase) {
    case 1: {
      if (d[0] != SDP_PDU_SERVICE_SEARCH_RSP || plen < 5) return Note("raw ss pdu %02x", d[0]);
      const uint16_t cur = Be16(p + 2);
      Note("raw ss total %d current %d cont %d", Be16(p), cur, plen >= 5u + 4u * cur ? p[4 + 4 * cur] : -1);
      g_raw_phase = 2;
      return Send(g_raw_cid, SdpPdu(SDP_PDU_SERVICE_ATTR_REQ, 2, AttrReq({0})));
    }
    case 2: {
      if (d[0] != SDP_PDU_SERVICE_ATTR_RSP || plen < 3) return Note("raw sa pdu %02x", d[0]);
      const uint16_t n = Be16(p);
      if (plen < 3u + n || plen < 3u + n + p[2 + n]) return Note("raw sa short");
      g_cont.assign(p + 2 + n, p + 3 + n + p[2 + n]);
      Note("raw sa bytes %d cont %s", n, Hex(g_cont.data(), g_cont.size()).c_str());
      if (g_cont.size() != 3) return Note("raw no continuation");
      std::vector<uint8_t> forged = g_cont;
      forged[2] = static_cast<uint8_t>(forged[2] + 1);
      g_raw_phase = 3;
      return Send(g_raw_cid, SdpPdu(SDP_PDU_SERVICE_ATTR_REQ, 3, AttrReq(forged)));
    }
    case 3:
      Note("raw forged pdu %02x error %d", d[0], d[0] == SDP_PDU_ERROR_RESPONSE && plen >= 2 ? Be16(p) : -1);
      g_raw_phase = 4;
      return Send(g_raw_cid, SdpPdu(SDP_PDU_SERVICE_ATTR_REQ, 4, AttrReq(g_cont)));
    case 4:
      Note("raw resume pdu %02x bytes %d", d[0], d[0] == SDP_PDU_SERVICE_ATTR_RSP && plen >= 2 ? Be16(p) : -1);
      g_raw_phase = 5;
      L2CA_DisconnectReq(g_raw_cid);
      return;
    default:
      return;
  }
}

void RawClosed() {
  if (g_role == "script" || g_raw_phase == kHoldPhase) return;
  if (g_raw_phase == 0 && g_raw_cid == 0) return;
  const bool flood = g_raw_phase == kFloodPhase;
  g_raw_phase = 0;
  g_raw_cid = 0;
  L2CA_Register(SDP_PSM, &sdp_cb.reg_info);  // SDP has its channel back
  if (flood) {
    Note("flood closed after %llu ms answers: errors %d search %d attr %d search_attr %d", NowMs() - g_flood_end,
         g_flood_rsps[SDP_PDU_ERROR_RESPONSE], g_flood_rsps[SDP_PDU_SERVICE_SEARCH_RSP],
         g_flood_rsps[SDP_PDU_SERVICE_ATTR_RSP], g_flood_rsps[SDP_PDU_SERVICE_SEARCH_ATTR_RSP]);
    return RunStep(nullptr);  // the next step at once
  }
  Note("raw done");
  NextStep();
}

void RunStep(tGKI_TIMER_LIST_ENTRY*) {
  if (g_step >= g_steps.size()) return Note("steps done");
  const std::string s = g_steps[g_step++];
  Note("step %s", s.c_str());
  if (s == "ssa") {
    const tSDP_UUID u = Uuid16(kLargeClass);
    SDP_InitDiscoveryDb(g_db, sizeof g_db_mem, 1, &u, 0, nullptr);
    g_db->raw_data = g_raw;
    g_db->raw_size = sizeof g_raw;
    sdp_set_max_attr_list_size(32);
    if (!SDP_ServiceSearchAttributeRequest(g_peer, g_db, SsaDone)) SsaDone(0xFFFF);
  } else if (s == "di") {
    if (SDP_DiDiscover(g_peer, g_db, sizeof g_db_mem, DiDone) != 0) DiDone(0xFFFF);
  } else if (s == "ss21") {
    const tSDP_UUID u = Uuid16(kLargeClass);
    SDP_InitDiscoveryDb(g_db, sizeof g_db_mem, 1, &u, 0, nullptr);
    if (!SDP_ServiceSearchRequest(g_peer, g_db, Ss21Done)) Ss21Done(0xFFFF);
  } else if (s == "ssaerr") {
    const tSDP_UUID u = Uuid16(kLargeClass);
    SDP_InitDiscoveryDb(g_db, sizeof g_db_mem, 1, &u, 0, nullptr);
    if (!SDP_ServiceSearchAttributeRequest(g_peer, g_db, SsaErrDone)) SsaErrDone(0xFFFF);
  } else if (s == "release") {
    Note("releasing %zu", g_held.size());
    for (uint16_t lcid : g_held) L2CA_DisconnectReq(lcid);
  } else if (s == "hold") {
    L2CA_Register(SDP_PSM, &g_raw_info);
    g_raw_phase = kHoldPhase;
    for (int i = 0; i < kHoldChannels; ++i) Note("hold connecting %04x", L2CA_ConnectReq(SDP_PSM, g_peer));
  } else if (s == "raw" || s == "flood") {
    L2CA_Register(SDP_PSM, &g_raw_info);
    g_raw_phase = s == "flood" ? kFloodPhase : 0;
    g_raw_cid = L2CA_ConnectReq(SDP_PSM, g_peer);
    Note("raw connecting %04x", g_raw_cid);
    if (g_raw_cid == 0) {
      g_raw_phase = -1;
      RawClosed();
    }
  } else {
    Note("unknown step");
    NextStep(0);
  }
}

void NextStep(uint32_t delay_s) {
  btu_stop_timer(&g_step_tle);
  g_step_tle.param = reinterpret_cast<uintptr_t>(&RunStep);
  btu_start_timer(&g_step_tle, BTU_TTYPE_USER_FUNC, delay_s == 0 ? 1 : delay_s);
}

// ---- walk ----

void WalkDone(void* p_result) {
  Note("walk status %d", p_result == nullptr ? -1 : *static_cast<tSDP_STATUS*>(p_result));
  for (tSDP_DISC_REC* r = BTM_FindService(kLargeClass, nullptr); r != nullptr; r = BTM_FindService(kLargeClass, r)) {
    Note("walk rec %s", AddrStr(r->remote_bd_addr).c_str());
  }
  Note("steps done");
}

void InqResult(tBTM_INQ_RESULTS* r, uint8_t*) {
  Note("found %s complete %d has %d", AddrStr(r->remote_bd_addr).c_str(), r->eir_complete_list,
       BTM_HasInquiryEirService(r, kLargeClass));
}

void InqDone(tBTM_INQ_CMPL* c) {
  Note("inquiry status %d num %d", c->status, c->num_resp);
  const tSDP_UUID u = Uuid16(kLargeClass);
  BTM_SetDiscoveryParams(1, &u, 0, nullptr);
  Note("walk start %d", BTM_StartDiscovery(WalkDone, nullptr));
}

void WalkUp() {
  // btvirt hands ACL data over with the sender's connection handle, so two
  // links whose ends got different handles lose their data: each link goes
  // as soon as its SDP channel closes, before the walk pages the next device.
  L2CA_SetIdleTimeout(0, 0, TRUE);
  tBTM_INQ_PARAMS p{};
  p.mode = BTM_GENERAL_INQUIRY;
  p.duration = 4;
  p.max_resps = 0;
  Note("start inquiry %d", BTM_StartInquiry(&p, InqResult, InqDone));
}

// Runs in the protocol task.
void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;  // no remote-features step yet to learn the peer's support
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  Note("addr %s", AddrStr(a).c_str());
  if (g_role == "server") return ServerUp();
  if (g_role == "script") return ScriptUp();
  if (g_role == "walk") return WalkUp();
  NextStep(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("SDP_PEER_ROLE");
  g_out = std::getenv("SDP_PEER_OUT");
  if (role == nullptr || g_out == nullptr) {
    std::fprintf(stderr, "sdp_peer: SDP_PEER_ROLE and SDP_PEER_OUT are needed\n");
    return 2;
  }
  g_role = role;
  g_steps = Split(std::getenv("SDP_PEER_STEPS"));
  if (g_role == "client" && !hvp::test::parse_peer_addr(std::getenv("SDP_PEER_ADDR"), g_peer)) return 2;
  hvp::test::start_when_up(&g_start_tle, &OnUp);
  return hvpd_main(argc, argv);
}
