// The daemon with a scripted OBEX server or client on the engine's own core,
// or (the e- commands) a server or client on the engine's OBX_ calls and
// state machines, for the OBEX system tests. It runs hvpd's own start-up with the given arguments; once
// the device is up it takes commands, one a line, from the FIFO named by
// OBX_PEER_CMD and runs them in the protocol task:
//   server SCN PSM [pw=P] [srm] [record=UUID] [formats=N] [mute]
//                                 an OBEX server on RFCOMM channel SCN and
//                                 L2CAP PSM (0: none), with a service record of
//                                 class UUID when asked; pw: every CONNECT is
//                                 challenged; srm: single response mode allowed;
//                                 rpw=R: the client's challenge is answered with R;
//                                 formats=N: the record lists N object push
//                                 formats (0xFF first); mute: PUTs go unanswered
//   connect ADDR SCN|l2c=PSM [pw=P] [challenge] [srm]
//                                 a client: CONNECT (answering a challenge
//                                 with P; challenge: it challenges the server
//                                 too, and expects P back)
//   put N                         PUT of N bytes of the test stream, in as many
//                                 packets as the server's MTU needs
//   get                           GET of what the server holds
//   disconnect
//   rawrfc ADDR SCN | rawl2c ADDR PSM   a plain RFCOMM port or ERTM channel
//   raw HEX [N]                   writes the bytes (N times) on it
//   rawhold on|off                stops (and starts again) reading it: the
//                                 channel's flow is held, nothing is taken in
//   rawcount                      "rawcount rx=BYTES" received on it so far
//   stats                         free buffers of pools 0-4 and sessions
//   links                         "links N", the ACL links up
//   eserver SCN PSM [srm] [out=F] [record=UUID] | econnect ADDR SCN|l2c=PSM [srm] [out=F]
//                                 the same over the engine's OBX_ calls and
//                                 state machines; then eput N [abort=K] [name=NAME] [file=F],
//                                 eget [type=T] [name=N|@F] [app=HEX|appfile=F] [out=F],
//                                 esetpath [name=N|@F|noname] [flags=F], edisconnect;
//                                 econnect .. target=pbap names the phonebook
//                                 server ("ecl app HEX": a GET answer's parameters). Objects are written to
//                                 F ("esr ..", "ecl .." lines). Reliable sessions:
//                                 eserver .. nonce=N keeps suspended sessions;
//                                 econnect .. nonce=N creates one first; eput N
//                                 drop=K drops the link once K bytes went;
//                                 esuspend; eresume ADDR SCN|l2c=PSM goes on from the kept record;
//                                 estop stops the server.
//                                 Message access: econnect .. target=HEX sends
//                                 a Target header; esetpath [name=N] [up];
//                                 eget [name=N] [type=T] [app=HEX] [out=F] (app: the
//                                 Application Parameters header's value);
//                                 eput .. [type=T] [app=HEX] [parts=A,B,..]
//                                 (the first packets carry at most A, B..
//                                 body bytes); answers name the Name header
//                                 ("ecl put continue", "ecl put done .. name=N");
//                                 esdp ADDR UUID: a search for the 16-bit class
//                                 ("esdp rc=.. scn=C ATTR=HEX..", one line a record)
//                                 Message notification: eserver .. target=HEX
//                                 mtu=N record=UUID outeach=PREFIX (each object
//                                 in PREFIX.1, .2.., and for each packet "esr put
//                                 type=T app=HEX", "esr put packet final=F body=N end=E");
//                                 eputrsp CODE|none|normal: how the server answers PUTs
// OBX_PEER_SECURE set: the client pairs (authenticated, encrypted) before
// its RFCOMM channels open, as a phone does; OBX_PEER_IOCAP=N its IO
// capabilities (default 1, display yes/no).
// Lines go to the file OBX_PEER_OUT: "addr ..", "up", each step ("sr connect
// mtu=..", "sr challenge", "sr auth ok|fail|close", "sr put done n=.. bad=..",
// "sr get done n=..", "sr bad request", "sr close", "cl connected mtu=..",
// "cl unauthorized", "cl server digest ok|wrong", "cl put done n=..", "cl get
// done n=.. bad=..", "cl closed", "raw open", "raw rx HEX", "raw closed").
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "amp/amp_api.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "obex/obx_api.h"
#include "obex/obx_int.h"
#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "sdp/sdp_api.h"
#include "tests/support/cmd_fifo.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kCmdClass = 0x7E00;
constexpr uint16_t kRxMtu = 4096;
// Over L2CAP an OBEX packet stays within one I-frame: the packet size
// announced in CONNECT is well below the channel's MTU (L2CAP segments SDUs
// near the MTU, and tshark 4.0 calls the first frame of a segmented SDU
// malformed and decodes no OBEX in it).
constexpr uint16_t kL2cRxMtu = 1000;
constexpr uint16_t kL2cObexMtu = 400;
uint16_t ObexMtu(const tOBX_COMM_CB* lcb) {
  return lcb->p_send_fn == obx_l2c_snd_msg ? kL2cObexMtu : lcb->rx_mtu;
}
constexpr size_t kMaxObject = 4 * 1024 * 1024;
constexpr uint16_t kRfcommPsm = 3;

using hvp::test::Note;

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n && i < 48; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// A name given as @F is the text of file F (longer than a command line may be).
std::string NameArg(const std::string& v) {
  if (v.empty() || v[0] != '@') return v;
  std::ifstream in(v.substr(1), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Arg(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// --- sending ------------------------------------------------------------------------

using TxQueue = std::deque<BT_HDR*>;
TxQueue g_sr_tx[OBX_NUM_SR_SESSIONS];
TxQueue g_cl_tx;

void Pump(tOBX_COMM_CB* lcb, TxQueue& tx) {
  while (lcb->id != 0 && lcb->p_send_fn != nullptr) {
    if (lcb->p_txmsg == nullptr) {
      if (tx.empty()) return;
      lcb->p_txmsg = tx.front();
      tx.pop_front();
    }
    // Partly sent or congested: the transport's next event comes back here.
    if (!lcb->p_send_fn(lcb)) return;
  }
}

void FreeQueue(TxQueue& tx) {
  for (BT_HDR* p : tx) GKI_freebuf(p);
  tx.clear();
}

// The opcode part in front of the headers already in p.
BT_HDR* Finish(BT_HDR* p, std::vector<uint8_t> prefix, uint8_t event) {
  if (p == nullptr) return nullptr;
  p = obx_sr_prepend_msg(p, prefix.data(), static_cast<uint16_t>(prefix.size()));
  if (p != nullptr) p->event = event;
  return p;
}

void AddCid(std::vector<uint8_t>& v, uint32_t cid) {
  v.push_back(OBX_HI_CONN_ID);
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(cid >> (8 * i)));
}

// Writes up to the room's worth of data[from..] as a Body (or End of Body when
// it is the rest); returns what went in.
size_t AddBody(BT_HDR* p, const std::vector<uint8_t>& data, size_t from, bool* end) {
  uint16_t len = 0;
  uint8_t* v = OBX_AddBodyStart(p, &len);
  if (v == nullptr) return 0;
  const size_t n = std::min<size_t>(len, data.size() - from);
  if (n != 0) std::memcpy(v, data.data() + from, n);
  *end = from + n == data.size();
  OBX_AddBodyEnd(p, nullptr, static_cast<uint16_t>(n), *end ? TRUE : FALSE);
  return n;
}

// --- the server ----------------------------------------------------------------------------

struct Server {
  tOBX_HANDLE handle = 0;
  std::string pw;
  std::string rpw;  // answers a client's challenge with this
  uint8_t srm = 0;
  std::vector<uint8_t> object;  // what the last PUT stored
  std::vector<uint8_t> put;     // the PUT under way
  size_t get_at = 0;
  bool mute = false;
} g_sr;

int SessIndex(tOBX_SR_SESS_CB* scb) { return static_cast<int>(scb - obx_cb.sr_sess.data()); }
bool IsL2c(const tOBX_COMM_CB* lcb) { return lcb->p_send_fn == obx_l2c_snd_msg; }

void SrSend(tOBX_SR_SESS_CB* scb, BT_HDR* p) {
  if (p == nullptr) {
    Note("sr no packet");
    return;
  }
  g_sr_tx[SessIndex(scb)].push_back(p);
  Pump(&scb->ll_cb, g_sr_tx[SessIndex(scb)]);
}

void SrRsp(tOBX_SR_SESS_CB* scb, uint8_t code, bool srm_hdr = false) {
  BT_HDR* p = OBX_HdrInit(scb->handle, 255);
  std::vector<uint8_t> pre = {static_cast<uint8_t>(code | OBX_FINAL), 0, 0};
  if (srm_hdr) {
    pre.push_back(OBX_HI_SRM);
    pre.push_back(1);
  }
  SrSend(scb, Finish(p, pre, OBX_PUT_RSP_EVT));
}

// Back to listening: the channel is let go (closed first when it is still up).
void SrReset(tOBX_SR_SESS_CB* scb) {
  tOBX_COMM_CB* lcb = &scb->ll_cb;
  FreeQueue(g_sr_tx[SessIndex(scb)]);
  obx_sr_free_scb(scb);
  scb->conn_id = 0;
  scb->srm = g_sr.srm;
  scb->ssn = 0;
  scb->sess_st = OBX_SESS_NONE;
  scb->auth_nonce_set = FALSE;
  scb->auth_failures = 0;
  g_sr.put.clear();
  if (IsL2c(lcb)) {
    if (lcb->ch_state != OBX_CH_IDLE && lcb->id != 0) AMP_DisconnectReq(lcb->id);
    obx_map_lcid(lcb->id, 0);
    lcb->id = 0;
    lcb->ch_state = OBX_CH_IDLE;
    lcb->ch_flags = 0;
    lcb->p_send_fn = nullptr;
    lcb->p_close_fn = nullptr;
    scb->state = OBX_SS_NULL;
  } else if (lcb->id != 0) {
    BD_ADDR a;
    if (PORT_CheckConnection(lcb->id, a, nullptr) == PORT_SUCCESS) RFCOMM_RemoveConnection(lcb->id);
    scb->state = OBX_SS_NOT_CONNECTED;  // the server port listens again
  }
}

void SrConnect(tOBX_SR_SESS_CB* scb, BT_HDR* pkt) {
  tOBX_SR_CB* cb = obx_sr_get_cb(scb->handle);
  if (!g_sr.pw.empty()) {
    BT_HDR* rsp = nullptr;
    const uint8_t r = obx_sr_auth_connect(cb, scb, pkt, reinterpret_cast<const uint8_t*>(g_sr.pw.data()),
                                          static_cast<uint8_t>(g_sr.pw.size()), &rsp);
    if (r == OBX_AUTH_CLOSE) {
      Note("sr auth close");
      return;
    }
    if (r == OBX_AUTH_CHALLENGE) {
      Note(scb->auth_failures ? "sr auth fail n=%d" : "sr challenge n=%d", scb->auth_failures);
      SrSend(scb, rsp);
      return;
    }
    Note("sr auth ok");
  }
  scb->conn_id = obx_sr_get_next_conn_id();
  BT_HDR* p = OBX_HdrInit(scb->handle, 255);
  if (OBX_CheckHdr(pkt, OBX_HI_CHALLENGE) != nullptr) {
    const uint8_t r = obx_add_auth_rsp(p, pkt, reinterpret_cast<const uint8_t*>(g_sr.rpw.data()),
                                       static_cast<uint8_t>(g_sr.rpw.size()), reinterpret_cast<const uint8_t*>("sr"), 2);
    Note("sr answers the client's challenge r=%d", r);
  }
  GKI_freebuf(pkt);
  const uint16_t mtu = ObexMtu(&scb->ll_cb);
  std::vector<uint8_t> pre = {0xA0, 0, 0, OBX_VERSION, 0, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu & 0xFF)};
  AddCid(pre, scb->conn_id);
  scb->state = OBX_SS_CONNECTED;
  Note("sr connect mtu=%d cid=%u l2c=%d", scb->ll_cb.tx_mtu, scb->conn_id, IsL2c(&scb->ll_cb) ? 1 : 0);
  SrSend(scb, Finish(p, pre, OBX_CONNECT_RSP_EVT));
}

void SrPut(tOBX_SR_SESS_CB* scb, BT_HDR* pkt) {
  if (g_sr.mute) {
    Note("sr put unanswered");
    GKI_freebuf(pkt);
    return;
  }
  const bool final = (obx_rx_hdr(pkt)->code & OBX_FINAL) != 0;
  uint8_t* body = nullptr;
  uint16_t n = 0;
  BOOLEAN end = FALSE;
  if (OBX_ReadBodyHdr(pkt, &body, &n, &end) != 0 && g_sr.put.size() + n <= kMaxObject) {
    g_sr.put.insert(g_sr.put.end(), body, body + n);
  }
  GKI_freebuf(pkt);
  if (final) {
    uint32_t bad = 0;
    for (size_t i = 0; i < g_sr.put.size(); ++i) bad += g_sr.put[i] != hvp::test::stream_byte(static_cast<uint32_t>(i), 1);
    g_sr.object.swap(g_sr.put);
    g_sr.put.clear();
    scb->srm &= OBX_SRM_ENABLE;
    scb->state = OBX_SS_CONNECTED;
    Note("sr put done n=%zu bad=%u", g_sr.object.size(), bad);
    SrRsp(scb, OBX_RSP_OK);
    return;
  }
  if ((scb->srm & OBX_SRM_ENGAGE) != 0) return;  // single response mode: no answer until the last
  const bool engage = (scb->srm & OBX_SRM_REQING) != 0;
  if (engage) scb->srm |= OBX_SRM_ENGAGE;
  scb->state = engage ? OBX_SS_PUT_SRM : OBX_SS_PUT_TRANSACTION;
  SrRsp(scb, OBX_RSP_CONTINUE, engage);
}

// One GET response: the next part of the object.
BT_HDR* GetRsp(tOBX_SR_SESS_CB* scb, bool srm_hdr) {
  BT_HDR* p = OBX_HdrInit(scb->handle, OBX_LRG_DATA_POOL_SIZE);
  if (p == nullptr) return nullptr;
  p->layer_specific = static_cast<uint16_t>(p->layer_specific - 2);  // room for the SRM header
  bool end = false;
  g_sr.get_at += AddBody(p, g_sr.object, g_sr.get_at, &end);
  std::vector<uint8_t> pre = {static_cast<uint8_t>(end ? 0xA0 : 0x90), 0, 0};
  if (srm_hdr) {
    pre.push_back(OBX_HI_SRM);
    pre.push_back(1);
  }
  return Finish(p, pre, OBX_GET_RSP_EVT);
}

// Single response mode: the next parts go as fast as the channel takes them,
// one at a time, so that the buffers stay bounded.
void SrFeed(tOBX_SR_SESS_CB* scb) {
  tOBX_COMM_CB* lcb = &scb->ll_cb;
  while (scb->state == OBX_SS_GET_SRM && lcb->p_txmsg == nullptr && g_sr_tx[SessIndex(scb)].empty() && !lcb->cong) {
    if (g_sr.get_at >= g_sr.object.size() && !g_sr.object.empty()) break;
    BT_HDR* p = GetRsp(scb, false);
    if (p == nullptr) break;
    const bool last = bt_hdr_data(p)[0] == 0xA0;
    if (last) {
      scb->srm &= OBX_SRM_ENABLE;
      scb->state = OBX_SS_CONNECTED;
      Note("sr get done n=%zu srm=1", g_sr.get_at);
    }
    SrSend(scb, p);
  }
}

void SrGet(tOBX_SR_SESS_CB* scb, BT_HDR* pkt) {
  GKI_freebuf(pkt);
  if (scb->state == OBX_SS_CONNECTED) g_sr.get_at = 0;
  if ((scb->srm & OBX_SRM_ENGAGE) != 0) return;  // all parts already go
  if ((scb->srm & OBX_SRM_REQING) != 0) {
    scb->srm |= OBX_SRM_ENGAGE;
    scb->state = OBX_SS_GET_SRM;
    BT_HDR* p = GetRsp(scb, true);
    if (p != nullptr && bt_hdr_data(p)[0] == 0xA0) {
      scb->srm &= OBX_SRM_ENABLE;
      scb->state = OBX_SS_CONNECTED;
      Note("sr get done n=%zu srm=1", g_sr.get_at);
    }
    SrSend(scb, p);
    SrFeed(scb);
    return;
  }
  BT_HDR* p = GetRsp(scb, false);
  const bool last = p != nullptr && bt_hdr_data(p)[0] == 0xA0;
  scb->state = last ? OBX_SS_CONNECTED : OBX_SS_GET_TRANSACTION;
  if (last) Note("sr get done n=%zu srm=0", g_sr.get_at);
  SrSend(scb, p);
}

void Ssm(tOBX_SR_SESS_CB* scb, uint8_t event, BT_HDR* pkt) {
  switch (event) {
    case OBX_CONNECT_REQ_SM_EVT:
      SrConnect(scb, pkt);
      return;
    case OBX_PUT_REQ_SM_EVT:
      SrPut(scb, pkt);
      return;
    case OBX_GET_REQ_SM_EVT:
      SrGet(scb, pkt);
      return;
    case OBX_DISCONNECT_REQ_SM_EVT:
      GKI_freebuf(pkt);
      Note("sr disconnect");
      scb->state = OBX_SS_WAIT_CLOSE;
      SrRsp(scb, OBX_RSP_OK);
      return;
    case OBX_ABORT_REQ_SM_EVT:
    case OBX_SETPATH_REQ_SM_EVT:
    case OBX_ACTION_REQ_SM_EVT:
    case OBX_SESSION_REQ_SM_EVT:
      GKI_freebuf(pkt);
      SrRsp(scb, event == OBX_ABORT_REQ_SM_EVT ? OBX_RSP_OK : 0x51);  // 0x51: not implemented
      return;
    case OBX_BAD_REQ_SSM_EVT:
      if (pkt != nullptr) GKI_freebuf(pkt);
      Note("sr bad request");
      SrRsp(scb, OBX_RSP_BAD_REQUEST);
      return;
    case OBX_PORT_CLOSE_SSM_EVT:
      Note("sr close l2c=%d", IsL2c(&scb->ll_cb) ? 1 : 0);
      SrReset(scb);
      return;
    case OBX_TX_EMPTY_SSM_EVT:
    case OBX_FCS_SET_SSM_EVT:
      Pump(&scb->ll_cb, g_sr_tx[SessIndex(scb)]);
      SrFeed(scb);
      break;
    case OBX_TIMEOUT_SSM_EVT:
      obx_stop_timer(&scb->ll_cb.tle);
      break;
    default:
      break;
  }
  if (pkt != nullptr) GKI_freebuf(pkt);
}

void SrCback(tOBX_HANDLE h, tOBX_EVT ev, tOBX_EVT_PARAM, BT_HDR* p) {
  Note("sr cback h=0x%x ev=%d", h, ev);
  if (p != nullptr) GKI_freebuf(p);
}

// record=UUID: a service record of that class, so that a profile's client finds the server.
void AddRecord(const std::string& line, int scn, int psm) {
  const std::string rec = Arg(line, "record");
  if (rec.empty()) return;
  const uint32_t rh = SDP_CreateRecord();
  const auto uuid = static_cast<uint16_t>(std::strtoul(rec.c_str(), nullptr, 0));
  tSDP_PROTOCOL_ELEM pe[3] = {};
  pe[0].protocol_uuid = 0x0100;
  pe[1].protocol_uuid = 0x0003;
  pe[1].num_params = 1;
  pe[1].params[0] = static_cast<uint16_t>(scn);
  pe[2].protocol_uuid = 0x0008;
  const uint8_t goep[2] = {static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm)};
  const bool ok = rh != 0 && SDP_AddServiceClassIdList(rh, 1, &uuid) && SDP_AddProtocolList(rh, 3, pe) &&
                  (psm == 0 || SDP_AddAttribute(rh, 0x0200, UINT_DESC_TYPE, 2, goep));
  // formats=N: a supported-formats list of N entries (an object push printer's).
  if (const std::string f = Arg(line, "formats"); ok && !f.empty()) {
    const size_t n = std::strtoul(f.c_str(), nullptr, 0);
    std::vector<uint8_t> vals(n), types(n, UINT_DESC_TYPE), lens(n, 1);
    std::vector<const uint8_t*> ptrs(n);
    for (size_t i = 0; i < n; ++i) {
      vals[i] = i == 0 ? 0xFF : static_cast<uint8_t>(1 + i % 6);
      ptrs[i] = &vals[i];
    }
    const bool fmt_ok = SDP_AddSequence(rh, 0x0303, static_cast<uint16_t>(n), types.data(), lens.data(), ptrs.data());
    Note("formats %zu %s", n, fmt_ok ? "ok" : "failed");
  }
  Note("record %s", ok ? "ok" : "failed");
}

void StartServer(const std::string& line, int scn, int psm) {
  g_sr.pw = Arg(line, "pw");
  g_sr.rpw = line.find(" rpw=") != std::string::npos ? Arg(line, "rpw") : g_sr.pw;
  g_sr.srm = line.find(" srm") != std::string::npos ? OBX_SRM_ENABLE : 0;
  g_sr.mute = line.find(" mute") != std::string::npos;
  BTM_SetSecurityLevel(FALSE, "obx_peer", 50, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, static_cast<uint32_t>(scn));
  if (psm != 0) BTM_SetSecurityLevel(FALSE, "obx_peer", 51, BTM_SEC_NONE, static_cast<uint16_t>(psm), BTM_SEC_PROTO_L2CAP, 0);
  tOBX_SR_START start = {};
  start.scn = static_cast<uint8_t>(scn);
  start.psm = static_cast<uint16_t>(psm);
  start.num_sess = 2;
  start.srm = g_sr.srm;
  // The engine takes the server's callback from the start record's user; here it is set before L2CAP registers.
  const tOBX_HANDLE h = obx_sr_alloc_cb(&start);
  if (h == 0) return Note("server failed");
  tOBX_SR_CB* cb = &obx_cb.server[h - 1];
  cb->p_cback = SrCback;
  if (!g_sr.pw.empty()) {
    cb->p_auth = static_cast<tOBX_AUTH_INFO*>(GKI_getbuf(sizeof(tOBX_AUTH_INFO)));
    *cb->p_auth = {};
  }
  // The first session listens on RFCOMM, the second takes L2CAP.
  for (uint8_t k = 0; k < cb->num_sess; ++k) obx_cb.sr_sess[cb->sess[k] - 1].ll_cb.rx_mtu = k == 0 ? kRxMtu : kL2cRxMtu;
  g_sr.handle = h;
  obx_add_port(h);
  AddRecord(line, scn, psm);
  Note("server h=0x%x scn=%d psm=0x%x", h, scn, psm);
}

// --- the client -----------------------------------------------------------------------------

enum class Op { kNone, kConnect, kPut, kGet, kDisconnect };
struct Client {
  tOBX_CL_CB* cb = nullptr;
  std::string pw;
  bool challenge = false;
  bool srm = false;
  Op op = Op::kNone;
  std::vector<uint8_t> put;
  size_t put_at = 0;
  uint32_t got = 0, bad = 0;
  int unauthorized = 0;
} g_cl;

void ClSend(BT_HDR* p) {
  if (p == nullptr || g_cl.cb == nullptr) {
    if (p != nullptr) GKI_freebuf(p);
    Note("cl no packet");
    return;
  }
  g_cl_tx.push_back(p);
  Pump(&g_cl.cb->ll_cb, g_cl_tx);
}

// A CONNECT, with the answer to the challenge in `chlg` when given.
void ClConnect(BT_HDR* chlg) {
  tOBX_CL_CB* cb = g_cl.cb;
  BT_HDR* p = OBX_HdrInit(cb->ll_cb.handle, 255);
  const auto* pw = reinterpret_cast<const uint8_t*>(g_cl.pw.data());
  const auto pwl = static_cast<uint8_t>(g_cl.pw.size());
  if (chlg != nullptr) {
    const uint8_t r = obx_add_auth_rsp(p, chlg, pw, pwl, reinterpret_cast<const uint8_t*>("cl"), 2);
    if (r != 0) Note("cl cannot answer r=%d", r);
  }
  if (g_cl.challenge) {
    if (cb->p_auth == nullptr) cb->p_auth = static_cast<BT_HDR*>(GKI_getbuf(64));
    cb->p_auth->offset = 0;
    cb->p_auth->len = OBX_DIGEST_SIZE;
    uint8_t nonce[OBX_NONCE_SIZE];
    obx_add_challenge(p, nonce, pw, pwl, bt_hdr_data(cb->p_auth));
    cb->auth_state = OBX_AS_CHALLENGED;
  }
  const uint16_t mtu = ObexMtu(&cb->ll_cb);
  std::vector<uint8_t> pre = {0x80, 0, 0, OBX_VERSION, 0, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu & 0xFF)};
  g_cl.op = Op::kConnect;
  cb->state = OBX_CS_CONNECT_REQ_SENT;
  ClSend(Finish(p, pre, OBX_CONNECT_REQ_EVT));
}

void ClPutNext() {
  tOBX_CL_CB* cb = g_cl.cb;
  const bool first = g_cl.put_at == 0;
  BT_HDR* p = OBX_HdrInit(cb->ll_cb.handle, OBX_LRG_DATA_POOL_SIZE);
  if (p == nullptr) return Note("cl no packet");
  std::vector<uint8_t> pre = {0x02, 0, 0};
  if (first) {
    AddCid(pre, cb->conn_id);
    if (g_cl.srm && (cb->srm & OBX_SRM_ENABLE) != 0) {
      pre.push_back(OBX_HI_SRM);
      pre.push_back(1);
      cb->srm |= OBX_SRM_REQING | OBX_SRM_WAIT;
    }
    OBX_AddUtf8NameHdr(p, "obj.bin");
  }
  p->layer_specific = static_cast<uint16_t>(p->layer_specific > pre.size() ? p->layer_specific - pre.size() : 0);
  bool end = false;
  g_cl.put_at += AddBody(p, g_cl.put, g_cl.put_at, &end);
  if (end) pre[0] = 0x82;
  cb->state = first ? OBX_CS_PUT_REQ_SENT : OBX_CS_PUT_TRANSACTION;
  ClSend(Finish(p, pre, OBX_PUT_REQ_EVT));
}

// The rest of a PUT in single response mode, as fast as the channel takes it.
void ClFeed() {
  tOBX_CL_CB* cb = g_cl.cb;
  while (cb != nullptr && g_cl.op == Op::kPut && (cb->srm & OBX_SRM_ENGAGE) != 0 && g_cl.put_at < g_cl.put.size() &&
         cb->ll_cb.p_txmsg == nullptr && g_cl_tx.empty() && !cb->ll_cb.cong) {
    ClPutNext();
  }
}

void ClGet(bool first) {
  tOBX_CL_CB* cb = g_cl.cb;
  BT_HDR* p = OBX_HdrInit(cb->ll_cb.handle, 255);
  std::vector<uint8_t> pre = {0x83, 0, 0};
  if (first) {
    AddCid(pre, cb->conn_id);
    if (g_cl.srm && (cb->srm & OBX_SRM_ENABLE) != 0) {
      pre.push_back(OBX_HI_SRM);
      pre.push_back(1);
      cb->srm |= OBX_SRM_REQING;
    }
    OBX_AddUtf8NameHdr(p, "obj.bin");
    g_cl.got = g_cl.bad = 0;
  }
  cb->state = first ? OBX_CS_GET_REQ_SENT : OBX_CS_GET_TRANSACTION;
  ClSend(Finish(p, pre, OBX_GET_REQ_EVT));
}

void ClDisconnect() {
  tOBX_CL_CB* cb = g_cl.cb;
  std::vector<uint8_t> pre = {0x81, 0, 0};
  if (cb->conn_id != OBX_INVALID_CONN_ID) AddCid(pre, cb->conn_id);
  g_cl.op = Op::kDisconnect;
  cb->state = OBX_CS_DISCNT_REQ_SENT;
  ClSend(Finish(OBX_HdrInit(cb->ll_cb.handle, 255), pre, OBX_DISCONNECT_REQ_EVT));
}

void ClResponse(tOBX_CL_CB* cb, BT_HDR* pkt) {
  const uint8_t rsp = cb->rsp_code;
  switch (g_cl.op) {
    case Op::kConnect:
      if (rsp == OBX_RSP_OK) {
        if (cb->auth_state == OBX_AS_CHALLENGED) Note("cl server digest ok");
        cb->auth_state = OBX_AS_NONE;
        cb->state = OBX_CS_CONNECTED;
        g_cl.op = Op::kNone;
        Note("cl connected mtu=%d cid=%u", cb->ll_cb.tx_mtu, cb->conn_id);
      } else if (rsp == OBX_RSP_UNAUTHORIZED && OBX_CheckHdr(pkt, OBX_HI_CHALLENGE) != nullptr) {
        Note("cl unauthorized n=%d", ++g_cl.unauthorized);
        if (g_cl.pw.empty()) {
          ClDisconnect();
        } else {
          ClConnect(pkt);
        }
      } else if (rsp == OBX_RSP_FAILED) {
        Note("cl server digest wrong");
        ClDisconnect();
      } else {
        Note("cl connect refused rsp=0x%x", rsp);
        g_cl.op = Op::kNone;
      }
      break;
    case Op::kPut:
      if (rsp == OBX_RSP_CONTINUE) {
        cb->srm &= ~OBX_SRM_WAIT;
        if ((cb->srm & OBX_SRM_ENGAGE) != 0) {
          ClFeed();  // single response mode: no waiting for answers
        } else {
          ClPutNext();
        }
      } else if (rsp == OBX_RSP_OK) {
        g_cl.op = Op::kNone;
        cb->state = OBX_CS_CONNECTED;
        Note("cl put done n=%zu srm=%d", g_cl.put_at, (cb->srm & OBX_SRM_ENGAGE) ? 1 : 0);
        cb->srm &= OBX_SRM_ENABLE;
      } else {
        g_cl.op = Op::kNone;
        Note("cl put failed rsp=0x%x", rsp);
      }
      break;
    case Op::kGet: {
      uint8_t* body = nullptr;
      uint16_t n = 0;
      BOOLEAN end = FALSE;
      if (OBX_ReadBodyHdr(pkt, &body, &n, &end) != 0) {
        for (uint16_t i = 0; i < n; ++i) g_cl.bad += body[i] != hvp::test::stream_byte(g_cl.got + i, 1);
        g_cl.got += n;
      }
      if (rsp == OBX_RSP_CONTINUE) {
        if ((cb->srm & OBX_SRM_ENGAGE) == 0) ClGet(false);
      } else {
        g_cl.op = Op::kNone;
        cb->state = OBX_CS_CONNECTED;
        Note("cl get done n=%u bad=%u rsp=0x%x srm=%d", g_cl.got, g_cl.bad, rsp, (cb->srm & OBX_SRM_ENGAGE) ? 1 : 0);
        cb->srm &= OBX_SRM_ENABLE;
      }
      break;
    }
    case Op::kDisconnect:
      Note("cl disconnected");
      g_cl.op = Op::kNone;
      if (cb->ll_cb.p_close_fn != nullptr && cb->ll_cb.id != 0) cb->ll_cb.p_close_fn(cb->ll_cb.id);
      break;
    default:
      Note("cl unexpected rsp=0x%x", rsp);
      break;
  }
}

void Csm(tOBX_CL_CB* cb, uint8_t event, BT_HDR* pkt) {
  if (cb != g_cl.cb) {
    if (pkt != nullptr) GKI_freebuf(pkt);
    return;
  }
  switch (event) {
    case OBX_OK_CFM_SM_EVT:
    case OBX_CONT_CFM_SM_EVT:
    case OBX_FAIL_CFM_SM_EVT:
      ClResponse(cb, pkt);
      break;
    case OBX_PORT_CLOSE_CSM_EVT:
      Note("cl closed");
      FreeQueue(g_cl_tx);
      obx_cl_free_cb(cb);
      g_cl.cb = nullptr;
      break;
    case OBX_TX_EMPTY_CSM_EVT:
    case OBX_FCS_SET_CSM_EVT:
      Pump(&cb->ll_cb, g_cl_tx);
      ClFeed();
      break;
    case OBX_TIMEOUT_CSM_EVT:
      obx_stop_timer(&cb->ll_cb.tle);
      Note("cl timeout");
      break;
    default:
      break;
  }
  if (pkt != nullptr) GKI_freebuf(pkt);
}

void ClCback(tOBX_HANDLE, tOBX_EVT ev, uint8_t, tOBX_EVT_PARAM, BT_HDR* p) {
  if (ev != OBX_TIMEOUT_EVT) Note("cl cback ev=%d", ev);
  if (p != nullptr) GKI_freebuf(p);
}

void StartClient(const std::string& line, const std::string& addr, const std::string& where) {
  BD_ADDR a{};
  if (!hvp::test::parse_peer_addr(addr.c_str(), a)) return Note("connect bad address");
  if (g_cl.cb != nullptr) return Note("connect busy");
  g_cl = Client{};
  g_cl.pw = Arg(line, "pw");
  g_cl.challenge = line.find(" challenge") != std::string::npos;
  g_cl.srm = line.find(" srm") != std::string::npos;
  tOBX_CL_CB* cb = obx_cl_alloc_cb();
  if (cb == nullptr) return Note("connect no client");
  g_cl.cb = cb;
  cb->p_cback = ClCback;
  cb->ll_cb.rx_mtu = kRxMtu;
  std::memcpy(cb->peer_addr, a, BD_ADDR_LEN);
  tOBX_STATUS rc;
  if (where.rfind("l2c=", 0) == 0) {
    const auto psm = static_cast<uint16_t>(std::strtoul(where.c_str() + 4, nullptr, 0));
    cb->ll_cb.rx_mtu = kL2cRxMtu;
    BTM_SetSecurityLevel(TRUE, "obx_peer", 52, BTM_SEC_NONE, psm, BTM_SEC_PROTO_L2CAP, 0);
    // A client's registration gets a PSM of its own, which its checks name.
    const uint16_t vpsm = obx_register_l2c(cb, psm);
    BTM_SetSecurityLevel(TRUE, "obx_peer", 56, BTM_SEC_NONE, vpsm, BTM_SEC_PROTO_L2CAP, 0);
    cb->srm = g_cl.srm ? OBX_SRM_ENABLE : 0;
    rc = obx_open_l2c(cb, a);
  } else {
    const int scn = std::atoi(where.c_str());
    BTM_SetSecurityLevel(TRUE, "obx_peer", 53, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, static_cast<uint32_t>(scn));
    rc = obx_open_port(&cb->ll_cb, a, static_cast<uint8_t>(scn));
  }
  Note("client h=0x%x rc=%d", cb->ll_cb.handle, rc);
  if (rc != OBX_SUCCESS) {
    obx_cl_free_cb(cb);
    g_cl.cb = nullptr;
    return;
  }
  cb->state = OBX_CS_NOT_CONNECTED;
  ClConnect(nullptr);
}

// --- the raw peer ------------------------------------------------------------------------------

uint16_t g_raw_port = 0;
uint16_t g_raw_lcid = 0;
bool g_raw_cfg_in = false, g_raw_cfg_out = false;

size_t g_raw_rx_bytes = 0;
bool g_raw_hold = false;  // a peer that stops reading: the port's data stays queued
void RawRx(const uint8_t* p, uint16_t n) {
  g_raw_rx_bytes += n;
  Note("raw rx %s", Hex(p, n).c_str());
}

void RawPortEv(uint32_t ev, uint16_t h) {
  if ((ev & PORT_EVT_RX_DATA) == 0 || g_raw_hold) return;
  uint8_t buf[1024];
  uint16_t n = 0;
  while (PORT_ReadData(h, buf, sizeof buf, &n) == PORT_SUCCESS && n != 0) RawRx(buf, n);
}
// A late close of an earlier channel (the test opens the next at once) must
// not forget the one open now.
void RawPortMgmt(uint32_t code, uint16_t h) {
  Note(code == PORT_SUCCESS ? "raw open" : "raw closed code=%u", code);
  if (code != PORT_SUCCESS && h == g_raw_port) g_raw_port = 0;
}

void RawCheckOpen() {
  if (g_raw_cfg_in && g_raw_cfg_out) Note("raw open");
}
void RawConnectCfm(uint16_t lcid, uint16_t result) {
  if (result == L2CAP_CONN_PENDING) return;
  if (result != L2CAP_CONN_OK) {
    if (lcid == g_raw_lcid) g_raw_lcid = 0;
    return Note("raw closed result=%d", result);
  }
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 1000;
  cfg.fcr_present = TRUE;
  cfg.fcr = obx_l2c_fcr_opts_def;
  L2CA_ConfigReq(lcid, &cfg);
}
void RawConfigInd(uint16_t lcid, tL2CAP_CFG_INFO* cfg) {
  cfg->result = L2CAP_CFG_OK;
  cfg->qos_present = FALSE;
  cfg->flush_to_present = FALSE;
  L2CA_ConfigRsp(lcid, cfg);
  g_raw_cfg_in = true;
  RawCheckOpen();
}
void RawConfigCfm(uint16_t, tL2CAP_CFG_INFO* cfg) {
  if (cfg->result == L2CAP_CFG_OK) g_raw_cfg_out = true;
  RawCheckOpen();
}
void RawDiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
  if (lcid == g_raw_lcid) g_raw_lcid = 0;
  Note("raw closed");
}
void RawDiscCfm(uint16_t lcid, uint16_t) {
  if (lcid == g_raw_lcid) g_raw_lcid = 0;
  Note("raw closed");
}
void RawData(uint16_t, BT_HDR* p) {
  RawRx(bt_hdr_data(p), p->len);
  GKI_freebuf(p);
}
const tL2CAP_APPL_INFO kRawL2c = {nullptr,    RawConnectCfm, nullptr, RawConfigInd, RawConfigCfm, RawDiscInd,
                                  RawDiscCfm, nullptr,       RawData, nullptr,      nullptr};

void RawSend(const std::vector<uint8_t>& b, int times) {
  int sent = 0;
  for (int i = 0; i < times; ++i) {
    if (g_raw_port != 0) {
      uint16_t w = 0;
      if (PORT_WriteData(g_raw_port, b.data(), static_cast<uint16_t>(b.size()), &w) != PORT_SUCCESS || w < b.size()) break;
    } else if (g_raw_lcid != 0) {
      auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 16 + b.size())));
      if (p == nullptr) break;
      *p = BT_HDR{};
      p->offset = 16;
      p->len = static_cast<uint16_t>(b.size());
      if (!b.empty()) std::memcpy(bt_hdr_data(p), b.data(), b.size());
      if (L2CA_DataWrite(g_raw_lcid, p) == L2CAP_DW_FAILED) break;
    } else {
      break;
    }
    ++sent;
  }
  Note("raw sent %d of %d", sent, times);
}


// --- the engine's own client and server (the OBX_ calls and state machines) ----------------------

struct Engine {
  tOBX_HANDLE sr = 0;
  std::string sr_out;           // where the server writes each object it gets
  std::string sr_each;          // or each object in a file of its own: PREFIX.N
  size_t sr_puts = 0;
  int sr_putrsp = -1;  // every PUT answered with this code; -1 as it should be, -2 not at all
  std::vector<uint8_t> sr_obj;  // the object being received, then held for GET
  size_t sr_get_at = 0;
  tOBX_HANDLE cl = 0;
  std::string cl_out;
  std::vector<uint8_t> put;
  std::string put_name = "obj.bin";
  std::string put_type;
  std::vector<uint8_t> put_app;
  std::vector<size_t> put_parts;  // body bytes of the first packets
  size_t put_pkts = 0;
  size_t put_at = 0;
  size_t abort_at = 0;  // 0: none; else the PUT is aborted once this much went
  std::vector<uint8_t> got;
  std::string got_app;  // the application parameters of the GET's answers
  bool in_put = false, more = false;
  bool srm_seen = false;  // a PUT answer found single response mode engaged
  // Reliable sessions: the peer, the link drop asked for, the record kept at a
  // suspension, and where each PUT packet started, by its sequence number.
  BD_ADDR peer{};
  size_t drop_at = 0;
  bool dropped = false, resuming = false;
  uint8_t rec[OBX_SESSION_INFO_SIZE]{};
  uint8_t rec_ssn = 0;
  size_t at_ssn[256]{};
  int next_ssn = -1;  // the sequence number the next PUT packet takes
} g_e;

void WriteFile(const std::string& path, const std::vector<uint8_t>& v) {
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Note("cannot write %s", path.c_str());
  if (!v.empty()) std::fwrite(v.data(), 1, v.size(), f);
  std::fclose(f);
}

void ReadBodies(BT_HDR* p, std::vector<uint8_t>& into) {
  uint8_t* body = nullptr;
  uint16_t len = 0;
  BOOLEAN end = FALSE;
  if (p != nullptr && OBX_ReadBodyHdr(p, &body, &len, &end) != 0 && body != nullptr) {
    if (into.size() + len <= kMaxObject) into.insert(into.end(), body, body + len);
  }
}

void ESrCback(tOBX_HANDLE h, tOBX_EVT ev, tOBX_EVT_PARAM param, BT_HDR* p) {
  switch (ev) {
    case OBX_CONNECT_REQ_EVT:
      if (p == nullptr) {
        // A resumed session's connection: nothing to answer.
        Note("esr connect resumed ssn=%d mtu=%d", param.conn.ssn, param.conn.mtu);
        break;
      }
      Note("esr connect mtu=%d", param.conn.mtu);
      OBX_ConnectRsp(h, OBX_RSP_OK, nullptr);
      break;
    case OBX_SESSION_REQ_EVT:
      Note("esr session op=%d ssn=%d n=%zu", param.sess.sess_op, param.sess.ssn, g_e.sr_obj.size());
      if (param.sess.sess_op == 2) {
        Note("esr suspend rc=%d", OBX_SessionRsp(h, OBX_RSP_OK, param.sess.ssn,
                                                  static_cast<uint32_t>(g_e.sr_obj.size()), nullptr));
      }
      break;
    case OBX_SUSPENDED_EVT: {
      const tOBX_STATUS rc = OBX_AddSuspendedSession(h, param.sess.peer_addr, param.sess.p_sess_info, param.sess.timeout,
                                                     param.sess.ssn, static_cast<uint32_t>(g_e.sr_obj.size()));
      Note("esr suspended ssn=%d n=%zu state=%d rc=%d", param.sess.ssn, g_e.sr_obj.size(), param.sess.p_sess_info[30], rc);
      break;
    }
    case OBX_PUT_REQ_EVT: {
      if (g_e.sr_get_at != SIZE_MAX) {
        g_e.sr_obj.clear();
        g_e.sr_get_at = SIZE_MAX;
      }
      // Packet by packet only for objects kept each in its own file (small ones).
      const bool each = !g_e.sr_each.empty();
      uint8_t* type = nullptr;
      uint16_t tlen = 0;
      if (each && p != nullptr && OBX_ReadTypeHdr(p, &type, &tlen)) {
        uint8_t* app = nullptr;
        uint16_t alen = 0;
        OBX_ReadByteStrHdr(p, OBX_HI_APP_PARMS, &app, &alen, 0);
        Note("esr put type=%.*s app=%s", static_cast<int>(strnlen(reinterpret_cast<char*>(type), tlen)),
             reinterpret_cast<char*>(type), Hex(app, alen).c_str());
      }
      uint8_t* body = nullptr;
      uint16_t blen = 0;
      BOOLEAN end = FALSE;
      const bool has_body = each && p != nullptr && OBX_ReadBodyHdr(p, &body, &blen, &end) != 0;
      if (each) Note("esr put packet final=%d body=%d end=%d", param.put.final ? 1 : 0, has_body ? blen : -1, end ? 1 : 0);
      ReadBodies(p, g_e.sr_obj);
      if (param.put.final) {
        if (!g_e.sr_each.empty()) WriteFile(g_e.sr_each + "." + std::to_string(++g_e.sr_puts), g_e.sr_obj);
        WriteFile(g_e.sr_out, g_e.sr_obj);  // before the line the test waits for
        Note("esr put done n=%zu", g_e.sr_obj.size());
        g_e.sr_get_at = 0;
      }
      if (g_e.sr_putrsp == -2) {
        Note("esr put unanswered");
      } else if (g_e.sr_putrsp >= 0) {
        g_e.sr_obj.clear();
        OBX_PutRsp(h, static_cast<uint8_t>(g_e.sr_putrsp), nullptr);
      } else {
        OBX_PutRsp(h, param.put.final ? OBX_RSP_OK : OBX_RSP_CONTINUE, nullptr);
      }
      break;
    }
    case OBX_GET_REQ_EVT: {
      if (g_e.sr_get_at == SIZE_MAX) g_e.sr_get_at = 0;
      BT_HDR* r = OBX_HdrInit(h, OBX_LRG_DATA_POOL_SIZE);
      uint16_t room = 0;
      uint8_t* at = OBX_AddBodyStart(r, &room);
      const size_t left = g_e.sr_obj.size() - g_e.sr_get_at;
      const bool last = at != nullptr && left <= room;
      const uint16_t n = at == nullptr ? 0 : static_cast<uint16_t>(last ? left : room);
      if (n != 0) std::memcpy(at, g_e.sr_obj.data() + g_e.sr_get_at, n);
      OBX_AddBodyEnd(r, at, n, last);
      g_e.sr_get_at += n;
      if (last) Note("esr get done n=%zu", g_e.sr_get_at);
      OBX_GetRsp(h, last ? OBX_RSP_OK : OBX_RSP_CONTINUE, r);
      break;
    }
    case OBX_SETPATH_REQ_EVT:
      Note("esr setpath flags=0x%x", param.sp.flag);
      OBX_SetPathRsp(h, OBX_RSP_OK, nullptr);
      break;
    case OBX_ABORT_REQ_EVT:
      // An aborted object is not kept.
      Note("esr abort n=%zu", g_e.sr_obj.size());
      g_e.sr_obj.clear();
      g_e.sr_get_at = SIZE_MAX;
      OBX_AbortRsp(h, OBX_RSP_OK, nullptr);
      break;
    case OBX_DISCONNECT_REQ_EVT:
      Note("esr disconnect");
      OBX_DisconnectRsp(h, OBX_RSP_OK, nullptr);
      break;
    case OBX_CLOSE_IND_EVT:
      Note("esr close");
      break;
    default:
      Note("esr event %d", ev);
      break;
  }
  if (p != nullptr) GKI_freebuf(p);
}

void EPutNext() {
  BT_HDR* p = OBX_HdrInit(g_e.cl, OBX_LRG_DATA_POOL_SIZE);
  if (p == nullptr) return Note("ecl no packet");
  if (g_e.put_at == 0) {
    OBX_AddUtf8NameHdr(p, g_e.put_name.c_str());
    if (!g_e.put_type.empty()) OBX_AddTypeHdr(p, g_e.put_type.c_str());
    if (!g_e.put_app.empty()) {
      OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, g_e.put_app.data(), static_cast<uint16_t>(g_e.put_app.size()));
    }
    if (g_e.put_type.empty()) OBX_AddLengthHdr(p, static_cast<uint32_t>(g_e.put.size()));
  }
  uint16_t room = 0;
  uint8_t* at = OBX_AddBodyStart(p, &room);
  if (g_e.put_pkts < g_e.put_parts.size()) room = static_cast<uint16_t>(std::min<size_t>(room, g_e.put_parts[g_e.put_pkts]));
  ++g_e.put_pkts;
  const size_t left = g_e.put.size() - g_e.put_at;
  const bool last = at != nullptr && left <= room;
  const uint16_t n = at == nullptr ? 0 : static_cast<uint16_t>(last ? left : room);
  if (n != 0) std::memcpy(at, g_e.put.data() + g_e.put_at, n);
  OBX_AddBodyEnd(p, at, n, last);
  if (tOBX_CL_CB* cb = obx_cl_get_cb(g_e.cl)) g_e.at_ssn[cb->ssn] = g_e.put_at;
  g_e.put_at += n;
  OBX_PutReq(g_e.cl, last, p);
  if (tOBX_CL_CB* cb = obx_cl_get_cb(g_e.cl)) g_e.next_ssn = cb->ssn;
}

// Local answers in single response mode come inside the call: they loop here, not deeper.
void EPut() {
  if (g_e.in_put) {
    g_e.more = true;
    return;
  }
  g_e.in_put = true;
  do {
    g_e.more = false;
    if (g_e.dropped) break;
    if (g_e.drop_at != 0 && g_e.put_at >= g_e.drop_at) {
      // The link goes from under the session, mid-object.
      g_e.drop_at = 0;
      g_e.dropped = true;
      Note("ecl drop link rc=%d at=%zu", btm_remove_acl(g_e.peer), g_e.put_at);
      break;
    }
    if (g_e.abort_at != 0 && g_e.put_at >= g_e.abort_at) {
      g_e.abort_at = 0;
      OBX_AbortReq(g_e.cl, nullptr);
      break;
    }
    EPutNext();
  } while (g_e.more && g_e.put_at < g_e.put.size());
  g_e.in_put = false;
}

void EClCback(tOBX_HANDLE h, tOBX_EVT ev, uint8_t rsp, tOBX_EVT_PARAM param, BT_HDR* p) {
  switch (ev) {
    case OBX_CONNECT_RSP_EVT:
      if (!g_e.resuming) {
        Note("ecl connected rsp=0x%x mtu=%d", rsp, param.conn.mtu);
        break;
      }
      g_e.resuming = false;
      // Resumed: the PUT goes on from the packet the server expects next, or
      // in single response mode from the offset the server has.
      if (tOBX_CL_CB* cb = obx_cl_get_cb(h); cb != nullptr && (cb->srm & OBX_SRM_ENGAGE) != 0) {
        if (cb->obj_offset < g_e.put_at) g_e.put_at = cb->obj_offset;
      } else if (g_e.put_at < g_e.put.size() && param.conn.ssn != g_e.next_ssn) {
        g_e.put_at = g_e.at_ssn[param.conn.ssn];
      }
      Note("ecl resumed rsp=0x%x ssn=%d at=%zu", rsp, param.conn.ssn, g_e.put_at);
      if (g_e.put_at < g_e.put.size()) EPut();
      break;
    case OBX_SESSION_RSP_EVT:
      Note("ecl session rsp=0x%x op=%d ssn=%d", rsp, param.sess.sess_op, param.sess.ssn);
      if (param.sess.sess_op == 2 && rsp == OBX_RSP_OK && param.sess.p_sess_info != nullptr) {
        std::memcpy(g_e.rec, param.sess.p_sess_info, sizeof(g_e.rec));
        g_e.rec_ssn = param.sess.ssn;
      }
      break;
    case OBX_SUSPENDED_EVT:
      // The client goes after this event: its record is kept to resume with.
      std::memcpy(g_e.rec, param.sess.p_sess_info, sizeof(g_e.rec));
      g_e.rec_ssn = param.sess.ssn;
      Note("ecl suspended ssn=%d at=%zu state=0x%x", param.sess.ssn, g_e.put_at, g_e.rec[30]);
      break;
    case OBX_PUT_RSP_EVT:
      if (tOBX_CL_CB* cb = obx_cl_get_cb(h); cb != nullptr && (cb->srm & OBX_SRM_ENGAGE) != 0) g_e.srm_seen = true;
      if (rsp == OBX_RSP_CONTINUE && !g_e.put_parts.empty()) Note("ecl put continue");
      if (rsp == OBX_RSP_CONTINUE && g_e.put_at < g_e.put.size()) {
        EPut();
      } else if (rsp == OBX_RSP_CONTINUE) {
        // Everything went: the final answer is awaited.
      } else {
        uint8_t name[64] = {};
        if (p == nullptr || !OBX_ReadUtf8NameHdr(p, name, sizeof name - 1)) name[0] = '\0';
        Note("ecl put done rsp=0x%x n=%zu srm=%d name=%s", rsp, g_e.put_at, g_e.srm_seen ? 1 : 0,
             reinterpret_cast<const char*>(name));
      }
      break;
    case OBX_GET_RSP_EVT: {
      uint8_t* ap = nullptr;
      uint16_t ap_len = 0;
      if (p != nullptr && g_e.got_app.empty() && OBX_ReadByteStrHdr(p, OBX_HI_APP_PARMS, &ap, &ap_len, 0) &&
          ap != nullptr)
        g_e.got_app = Hex(ap, ap_len);
      ReadBodies(p, g_e.got);
      if (rsp == OBX_RSP_CONTINUE) {
        if (p != nullptr) GKI_freebuf(p);
        OBX_GetReq(h, TRUE, nullptr);
        return;
      }
      WriteFile(g_e.cl_out, g_e.got);
      if (!g_e.got_app.empty()) Note("ecl app %s", g_e.got_app.c_str());
      {
        // The final answer's own parameters, beside the first one's above.
        uint8_t* app = nullptr;
        uint16_t app_len = 0;
        if (p == nullptr || !OBX_ReadByteStrHdr(p, OBX_HI_APP_PARMS, &app, &app_len, 0)) app_len = 0;
        Note("ecl get done rsp=0x%x n=%zu app=%s", rsp, g_e.got.size(), Hex(app, app_len).c_str());
      }
      break;
    }
    case OBX_SETPATH_RSP_EVT:
      Note("ecl setpath rsp=0x%x", rsp);
      break;
    case OBX_ABORT_RSP_EVT:
      Note("ecl abort rsp=0x%x", rsp);
      break;
    case OBX_DISCONNECT_RSP_EVT:
      Note("ecl disconnected rsp=0x%x", rsp);
      break;
    case OBX_CLOSE_IND_EVT:
      Note("ecl closed");
      g_e.cl = 0;
      break;
    default:
      Note("ecl event %d rsp=0x%x", ev, rsp);
      break;
  }
  if (p != nullptr) GKI_freebuf(p);
}

void EServer(const std::string& line, int scn, int psm) {
  obx_set_sm_hooks({obx_cl_sm_event, obx_sr_sm_event});
  if (scn != 0) {
    BTM_SetSecurityLevel(FALSE, "obx_peer", 58, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, static_cast<uint32_t>(scn));
  }
  if (psm != 0) BTM_SetSecurityLevel(FALSE, "obx_peer", 59, BTM_SEC_NONE, static_cast<uint16_t>(psm), BTM_SEC_PROTO_L2CAP, 0);
  tOBX_START_PARAMS sp = {};
  tOBX_TARGET any = {0, {}};
  if (const std::vector<uint8_t> t = FromHex(Arg(line, "target")); !t.empty() && t.size() <= sizeof any.target) {
    any.len = static_cast<uint8_t>(t.size());
    std::memcpy(any.target, t.data(), t.size());
  }
  sp.p_target = &any;
  sp.p_cback = ESrCback;
  sp.mtu = psm != 0 ? kL2cObexMtu : kRxMtu;
  if (const std::string m = Arg(line, "mtu"); !m.empty()) sp.mtu = static_cast<uint16_t>(std::strtoul(m.c_str(), nullptr, 0));
  sp.scn = static_cast<uint8_t>(scn);
  sp.psm = static_cast<uint16_t>(psm);
  sp.srm = line.find(" srm") != std::string::npos ? OBX_SRM_ENABLE : 0;
  sp.max_sessions = 1;
  const std::string nonce = Arg(line, "nonce");
  sp.nonce = static_cast<uint32_t>(std::strtoul(nonce.c_str(), nullptr, 0));
  sp.max_suspend = 2;
  g_e.sr_out = Arg(line, "out");
  g_e.sr_each = Arg(line, "outeach");
  g_e.sr_get_at = SIZE_MAX;
  const tOBX_STATUS st = OBX_StartServer(&sp, &g_e.sr);
  AddRecord(line, scn, psm);
  Note("eserver rc=%d h=0x%x", st, g_e.sr);
}

// OBX_PEER_SECURE: outgoing channels pair first, MITM protected unless
// OBX_PEER_IOCAP names a device that cannot confirm (display only, or no
// input and no output: just works against a phone).
uint8_t IoCaps() {
  const char* c = std::getenv("OBX_PEER_IOCAP");
  return c != nullptr ? static_cast<uint8_t>(std::atoi(c)) : static_cast<uint8_t>(BTM_IO_CAP_IO);
}
uint16_t SecureOut() {
  if (std::getenv("OBX_PEER_SECURE") == nullptr) return BTM_SEC_NONE;
  const uint16_t mitm = IoCaps() == BTM_IO_CAP_NONE || IoCaps() == BTM_IO_CAP_OUT ? 0 : BTM_SEC_OUT_MITM;
  return static_cast<uint16_t>(BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT | mitm);
}

void EConnect(const std::string& line, const std::string& addr, const std::string& where) {
  obx_set_sm_hooks({obx_cl_sm_event, obx_sr_sm_event});
  BD_ADDR a{};
  if (!hvp::test::parse_peer_addr(addr.c_str(), a)) return Note("econnect bad address");
  std::memcpy(g_e.peer, a, BD_ADDR_LEN);
  g_e.cl_out = Arg(line, "out");
  // nonce=N: a reliable session is created first.
  const uint32_t nonce = static_cast<uint32_t>(std::strtoul(Arg(line, "nonce").c_str(), nullptr, 0));
  tOBX_STATUS rc;
  g_e.cl = 0;
  if (where.rfind("l2c=", 0) == 0) {
    uint16_t psm = static_cast<uint16_t>(std::strtoul(where.c_str() + 4, nullptr, 0));
    const uint16_t want = psm;
    BTM_SetSecurityLevel(TRUE, "obx_peer", 52, BTM_SEC_NONE, psm, BTM_SEC_PROTO_L2CAP, 0);
    rc = OBX_AllocSession(nullptr, 0, &psm, EClCback, &g_e.cl);
    if (rc == OBX_SUCCESS) {
      BTM_SetSecurityLevel(TRUE, "obx_peer", 56, BTM_SEC_NONE, psm, BTM_SEC_PROTO_L2CAP, 0);
      rc = OBX_CreateSession(a, kL2cObexMtu, line.find(" srm") != std::string::npos, nonce, g_e.cl, nullptr);
    }
    (void)want;
  } else {
    const int scn = std::atoi(where.c_str());
    BTM_SetSecurityLevel(TRUE, "obx_peer", 53, SecureOut(), kRfcommPsm, BTM_SEC_PROTO_RFCOMM,
                         static_cast<uint32_t>(scn));
    if (nonce != 0) {
      rc = OBX_AllocSession(nullptr, static_cast<uint8_t>(scn), nullptr, EClCback, &g_e.cl);
      if (rc == OBX_SUCCESS) rc = OBX_CreateSession(a, kRxMtu, FALSE, nonce, g_e.cl, nullptr);
    } else {
      // target=pbap, or the target's bytes in hex.
      BT_HDR* req = nullptr;
      if (const std::string t = Arg(line, "target"); !t.empty()) {
        static constexpr uint8_t kPse[16] = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                             0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
        const std::vector<uint8_t> target = t == "pbap" ? std::vector<uint8_t>(kPse, kPse + 16) : FromHex(t);
        req = OBX_HdrInit(OBX_HANDLE_NULL, 255);
        if (req != nullptr) OBX_AddTargetHdr(req, target.data(), static_cast<uint16_t>(target.size()));
      }
      rc = OBX_ConnectReq(a, static_cast<uint8_t>(scn), kRxMtu, EClCback, &g_e.cl, req);
    }
  }
  Note("econnect rc=%d h=0x%x", rc, g_e.cl);
}

// One line a record found: its channel and the values of its small attributes.
constexpr uint32_t kDiscDbSize = 4000;
alignas(8) uint8_t g_disc_db[kDiscDbSize];
uint16_t g_disc_uuid = 0;
void SdpDone(tSDP_STATUS result) {
  auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(g_disc_db);
  int n = 0;
  for (tSDP_DISC_REC* r = SDP_FindServiceInDb(db, g_disc_uuid, nullptr); r != nullptr;
       r = SDP_FindServiceInDb(db, g_disc_uuid, r), ++n) {
    tSDP_PROTOCOL_ELEM pe{};
    const int scn = SDP_FindProtocolListElemInRec(r, 0x0003, &pe) ? pe.params[0] : 0;
    std::string line = "esdp rc=" + std::to_string(result) + " scn=" + std::to_string(scn);
    for (const uint16_t id : {0x0315, 0x0316}) {
      tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(r, id);
      if (a == nullptr) continue;
      char b[24];
      std::snprintf(b, sizeof b, " 0x%04x=%u", id, SDP_DISC_ATTR_LEN(a->attr_len_type) == 1 ? a->attr_value.v.u8 : 0xFFFFu);
      line += b;
    }
    Note("%s", line.c_str());
  }
  if (n == 0) Note("esdp rc=%d none", result);
}
void Esdp(const std::string& addr, const std::string& uuid) {
  BD_ADDR a{};
  if (!hvp::test::parse_peer_addr(addr.c_str(), a)) return Note("esdp bad address");
  g_disc_uuid = static_cast<uint16_t>(std::strtoul(uuid.c_str(), nullptr, 16));
  tSDP_UUID u{};
  u.len = 2;
  u.uu.uuid16 = g_disc_uuid;
  const uint16_t attrs[] = {0x0000, 0x0001, 0x0004, 0x0009, 0x0100, 0x0315, 0x0316};
  auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(g_disc_db);
  if (!SDP_InitDiscoveryDb(db, kDiscDbSize, 1, &u, 7, attrs) || !SDP_ServiceSearchAttributeRequest(a, db, SdpDone)) {
    Note("esdp refused");
  }
}

// --- commands ------------------------------------------------------------------------------------

void RunCmd(BT_HDR* msg) {
  const std::string line = hvp::test::take_cmd_line(msg);
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "server") {
    int scn = 0, psm = 0;
    std::string p;
    in >> scn >> p;
    psm = static_cast<int>(std::strtoul(p.c_str(), nullptr, 0));
    StartServer(line, scn, psm);
  } else if (cmd == "connect") {
    std::string addr, where;
    in >> addr >> where;
    StartClient(line, addr, where);
  } else if (cmd == "put") {
    size_t n = 0;
    in >> n;
    if (g_cl.cb == nullptr || g_cl.op != Op::kNone) return Note("put busy");
    g_cl.put.resize(std::min(n, kMaxObject));
    for (size_t i = 0; i < g_cl.put.size(); ++i) g_cl.put[i] = hvp::test::stream_byte(static_cast<uint32_t>(i), 1);
    g_cl.put_at = 0;
    g_cl.op = Op::kPut;
    ClPutNext();
  } else if (cmd == "get") {
    if (g_cl.cb == nullptr || g_cl.op != Op::kNone) return Note("get busy");
    g_cl.op = Op::kGet;
    ClGet(true);
  } else if (cmd == "disconnect") {
    if (g_cl.cb == nullptr) return Note("disconnect none");
    ClDisconnect();
  } else if (cmd == "eserver") {
    int scn = 0;
    std::string p;
    in >> scn >> p;
    EServer(line, scn, static_cast<int>(std::strtoul(p.c_str(), nullptr, 0)));
  } else if (cmd == "econnect") {
    std::string addr, where;
    in >> addr >> where;
    EConnect(line, addr, where);
  } else if (cmd == "eput") {
    size_t n = 0;
    in >> n;
    g_e.put.resize(std::min(n, kMaxObject));
    for (size_t i = 0; i < g_e.put.size(); ++i) g_e.put[i] = hvp::test::stream_byte(static_cast<uint32_t>(i), 1);
    // name=NAME: the object's name; file=F: its bytes are F's (N is ignored).
    const std::string nm = Arg(line, "name");
    g_e.put_name = nm.empty() ? "obj.bin" : nm;
    if (const std::string f = Arg(line, "file"); !f.empty()) {
      std::ifstream in(f, std::ios::binary);
      g_e.put.assign(std::istreambuf_iterator<char>(in), {});
    }
    g_e.put_type = Arg(line, "type");
    g_e.put_app = FromHex(Arg(line, "app"));
    g_e.put_parts.clear();
    std::istringstream parts(Arg(line, "parts"));
    for (std::string part; std::getline(parts, part, ',');) g_e.put_parts.push_back(std::strtoul(part.c_str(), nullptr, 0));
    g_e.put_pkts = 0;
    g_e.put_at = 0;
    g_e.srm_seen = false;
    const std::string ab = Arg(line, "abort");
    g_e.abort_at = ab.empty() ? 0 : std::strtoul(ab.c_str(), nullptr, 0);
    const std::string dr = Arg(line, "drop");
    g_e.drop_at = dr.empty() ? 0 : std::strtoul(dr.c_str(), nullptr, 0);
    g_e.dropped = false;
    g_e.next_ssn = -1;
    EPut();
  } else if (cmd == "eget") {
    g_e.got.clear();
    g_e.got_app.clear();
    // type=T: a GET of that type without a name (an owner-card pull);
    // name=N (possibly empty) and app=HEX (the Application Parameters) as given.
    const std::string ty = Arg(line, "type"), nm = NameArg(Arg(line, "name"));
    const bool named = line.find(" name=") != std::string::npos;
    std::vector<uint8_t> app = FromHex(Arg(line, "app"));
    // appfile=F: the parameters are F's bytes (longer than a command line may be).
    if (const std::string f = Arg(line, "appfile"); !f.empty()) {
      std::ifstream in(f, std::ios::binary);
      app.assign(std::istreambuf_iterator<char>(in), {});
      if (app.size() > 8000) app.resize(8000);
    }
    if (const std::string o = Arg(line, "out"); !o.empty()) g_e.cl_out = o;
    BT_HDR* p = OBX_HdrInit(g_e.cl, static_cast<uint16_t>(255 + app.size() + 2 * nm.size()));
    if (p != nullptr && (named || ty.empty())) OBX_AddUtf8NameHdr(p, named ? nm.c_str() : "obj.bin");
    if (p != nullptr && !ty.empty()) OBX_AddTypeHdr(p, ty.c_str());
    if (p != nullptr && !app.empty()) OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, app.data(), static_cast<uint16_t>(app.size()));
    OBX_GetReq(g_e.cl, TRUE, p);
  } else if (cmd == "esetpath") {
    // name=N (possibly empty; "dir" without it), noname, flags=F or up.
    const std::string nm = NameArg(Arg(line, "name")), fl = Arg(line, "flags");
    const bool named = line.find(" name=") != std::string::npos;
    BT_HDR* p = OBX_HdrInit(g_e.cl, static_cast<uint16_t>(255 + 2 * nm.size()));
    if (p != nullptr && line.find(" noname") == std::string::npos) OBX_AddUtf8NameHdr(p, named ? nm.c_str() : "dir");
    const uint8_t flags = !fl.empty() ? static_cast<uint8_t>(std::strtoul(fl.c_str(), nullptr, 0))
                                      : (line.find(" up") != std::string::npos ? 0x03 : 0x02);
    OBX_SetPathReq(g_e.cl, flags, p);
  } else if (cmd == "edisconnect") {
    OBX_DisconnectReq(g_e.cl, nullptr);
  } else if (cmd == "esdp") {
    std::string addr, uuid;
    in >> addr >> uuid;
    Esdp(addr, uuid);
  } else if (cmd == "eputrsp") {
    std::string c;
    in >> c;
    g_e.sr_putrsp = c == "none" ? -2 : c == "normal" ? -1 : static_cast<int>(std::strtoul(c.c_str(), nullptr, 0));
    Note("eputrsp %d", g_e.sr_putrsp);
  } else if (cmd == "estop") {
    Note("estop rc=%d", OBX_StopServer(g_e.sr));
    g_e.sr = 0;
  } else if (cmd == "esuspend") {
    Note("esuspend rc=%d", OBX_SessionReq(g_e.cl, 2, 0));
  } else if (cmd == "eresume") {
    // eresume ADDR SCN|l2c=PSM: a client made from the kept record resumes the
    // session; in single response mode it offers where its PUT had got to.
    std::string addr, where;
    in >> addr >> where;
    BD_ADDR a{};
    if (!hvp::test::parse_peer_addr(addr.c_str(), a)) return Note("eresume bad address");
    g_e.cl = 0;
    g_e.dropped = false;
    g_e.resuming = true;
    tOBX_STATUS rc;
    if (where.rfind("l2c=", 0) == 0) {
      uint16_t psm = static_cast<uint16_t>(std::strtoul(where.c_str() + 4, nullptr, 0));
      BTM_SetSecurityLevel(TRUE, "obx_peer", 52, BTM_SEC_NONE, psm, BTM_SEC_PROTO_L2CAP, 0);
      rc = OBX_AllocSession(g_e.rec, 0, &psm, EClCback, &g_e.cl);
      if (rc == OBX_SUCCESS) BTM_SetSecurityLevel(TRUE, "obx_peer", 56, BTM_SEC_NONE, psm, BTM_SEC_PROTO_L2CAP, 0);
    } else {
      rc = OBX_AllocSession(g_e.rec, static_cast<uint8_t>(std::atoi(where.c_str())), nullptr, EClCback, &g_e.cl);
    }
    const bool srm = (g_e.rec[31] & OBX_SRM_ENGAGE) != 0;
    if (rc == OBX_SUCCESS) rc = OBX_ResumeSession(a, g_e.rec_ssn, srm ? static_cast<uint32_t>(g_e.put_at) : 0, g_e.cl);
    Note("eresume rc=%d h=0x%x", rc, g_e.cl);
  } else if (cmd == "rawrfc") {
    std::string addr;
    int scn = 0;
    in >> addr >> scn;
    BD_ADDR a{};
    if (!hvp::test::parse_peer_addr(addr.c_str(), a)) return Note("raw bad address");
    BTM_SetSecurityLevel(TRUE, "obx_raw", 54, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, static_cast<uint32_t>(scn));
    const int rc = RFCOMM_CreateConnection(0x1101, static_cast<uint8_t>(scn), FALSE, 1000, a, &g_raw_port, RawPortMgmt);
    if (rc == PORT_SUCCESS) {
      PORT_SetEventCallback(g_raw_port, RawPortEv);
      PORT_SetEventMask(g_raw_port, PORT_EVT_RX_DATA);
    }
    Note("rawrfc rc=%d", rc);
  } else if (cmd == "rawl2c") {
    std::string addr, p;
    in >> addr >> p;
    BD_ADDR a{};
    if (!hvp::test::parse_peer_addr(addr.c_str(), a)) return Note("raw bad address");
    const auto psm = static_cast<uint16_t>(std::strtoul(p.c_str(), nullptr, 0));
    BTM_SetSecurityLevel(TRUE, "obx_raw", 55, BTM_SEC_NONE, psm, BTM_SEC_PROTO_L2CAP, 0);
    const uint16_t vpsm = L2CA_Register(psm, &kRawL2c);
    BTM_SetSecurityLevel(TRUE, "obx_raw", 57, BTM_SEC_NONE, vpsm, BTM_SEC_PROTO_L2CAP, 0);
    g_raw_cfg_in = g_raw_cfg_out = false;
    g_raw_lcid = vpsm != 0 ? L2CA_ErtmConnectReq(vpsm, a, &obx_l2c_etm_opt) : 0;
    Note("rawl2c lcid=0x%x", g_raw_lcid);
  } else if (cmd == "raw") {
    std::string hex;
    int times = 1;
    in >> hex >> times;
    RawSend(FromHex(hex), times < 1 ? 1 : times);
  } else if (cmd == "rawhold") {
    std::string on;
    in >> on;
    g_raw_hold = on == "on";
    int rc = -1;
    if (g_raw_port != 0) rc = PORT_FlowControl(g_raw_port, g_raw_hold ? FALSE : TRUE);
    if (g_raw_lcid != 0) rc = L2CA_FlowControl(g_raw_lcid, g_raw_hold ? FALSE : TRUE) ? 0 : 1;
    // Let go again: what queued meanwhile is read now.
    if (!g_raw_hold && g_raw_port != 0) RawPortEv(PORT_EVT_RX_DATA, g_raw_port);
    Note("rawhold %s rc=%d", g_raw_hold ? "on" : "off", rc);
  } else if (cmd == "rawcount") {
    Note("rawcount rx=%zu", g_raw_rx_bytes);
  } else if (cmd == "rawclose") {
    if (g_raw_port != 0) RFCOMM_RemoveConnection(g_raw_port);
    if (g_raw_lcid != 0) L2CA_DisconnectReq(g_raw_lcid);
    Note("rawclose");
  } else if (cmd == "links") {
    Note("links %u", BTM_GetNumAclLinks());
  } else if (cmd == "stats") {
    int conn = 0;
    for (const tOBX_SR_SESS_CB& s : obx_cb.sr_sess) conn += s.handle != 0 && s.ll_cb.id != 0 ? 1 : 0;
    Note("stats pool0=%d pool1=%d pool2=%d pool3=%d pool4=%d sessions=%d", GKI_poolfreecount(0), GKI_poolfreecount(1),
         GKI_poolfreecount(2), GKI_poolfreecount(3), GKI_poolfreecount(4), conn);
  } else {
    Note("unknown command [%s]", cmd.c_str());
  }
}

uint8_t ConfirmPairing(uint8_t event, void* p_data) {
  if (event == BTM_SP_CFM_REQ_EVT) BTM_ConfirmReqReply(BTM_SUCCESS, static_cast<tBTM_SP_EVT_DATA*>(p_data)->cfm_req.bd_addr);
  return 0;
}
const tBTM_APPL_INFO kPairingUser = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ConfirmPairing};

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  // OBX_PEER_SECURE: a phone's object push client, which pairs as a mode 4
  // device with a display and yes/no buttons before its channel opens.
  const bool secure = std::getenv("OBX_PEER_SECURE") != nullptr;
  btm_cb.security_mode = secure ? 4 : 2;
  btm_cb.devcb.loc_io_caps = secure ? IoCaps() : 3;
  BTM_SecRegister(&kPairingUser);
  const uint16_t out = SecureOut();
  BTM_SetSecurityLevel(FALSE, "obx_peer", 49, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  BTM_SetSecurityLevel(TRUE, "obx_peer", 49, out, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  obx_set_sm_hooks({Csm, Ssm});
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "obx_peer", "OBX_PEER", &OnUp);
}
