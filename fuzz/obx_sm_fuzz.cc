// The OBEX client and server state machines over a run of packets. Byte 0
// picks the side (bit 0: server), the SRM flags (bit 1), a target (bit 2,
// server), reliable sessions (bit 3: the server keeps them, the client
// creates one first) and, for a client, bit 4: it is made from the session
// record in the next 32 bytes and resumes it. Then chunks of
// [length][answer][length bytes]: for a server, each chunk is a received
// request and the profile answers its events with the answer byte (bit 7:
// it keeps the request unanswered); an empty chunk with answer 0xFF drops
// the transport (a session in force is suspended and stored). For a client,
// answer bit 7 makes the chunk a received response, else answer & 7 is a
// request call (6 with bit 6: a session request of opcode (answer >> 4) & 3).
// The transport then drops; every buffer is back in its pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "obex/obx_api.h"
#include "obex/obx_int.h"
#include "runtime/gki/gki.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint8_t g_answer = 0;
int g_depth = 0;

BOOLEAN fake_send(tOBX_COMM_CB* p_lcb) {
  if (p_lcb->p_txmsg != nullptr) GKI_freebuf(p_lcb->p_txmsg);
  p_lcb->p_txmsg = nullptr;
  return TRUE;
}
void no_close(uint16_t) {}

void sr_cback(tOBX_HANDLE h, tOBX_EVT ev, tOBX_EVT_PARAM param, BT_HDR* p) {
  if (p != nullptr) GKI_freebuf(p);
  if (ev == OBX_SUSPENDED_EVT && g_depth <= 8) {
    OBX_AddSuspendedSession(h, param.sess.peer_addr, param.sess.p_sess_info, param.sess.timeout, param.sess.ssn, 0);
    return;
  }
  if ((g_answer & 0x80) != 0 || g_depth > 8) return;
  ++g_depth;
  const uint8_t code = g_answer & 0x7F;
  switch (ev) {
    case OBX_CONNECT_REQ_EVT:
      OBX_ConnectRsp(h, code, nullptr);
      break;
    case OBX_PUT_REQ_EVT:
      OBX_PutRsp(h, code, nullptr);
      break;
    case OBX_GET_REQ_EVT:
      OBX_GetRsp(h, code, nullptr);
      break;
    case OBX_SETPATH_REQ_EVT:
      OBX_SetPathRsp(h, code, nullptr);
      break;
    case OBX_ACTION_REQ_EVT:
      OBX_ActionRsp(h, code, nullptr);
      break;
    case OBX_ABORT_REQ_EVT:
      OBX_AbortRsp(h, code, nullptr);
      break;
    case OBX_DISCONNECT_REQ_EVT:
      OBX_DisconnectRsp(h, code, nullptr);
      break;
    case OBX_PASSWORD_EVT:
      OBX_Password(h, reinterpret_cast<const uint8_t*>("pw"), 2, nullptr, 0);
      break;
    case OBX_SESSION_REQ_EVT:
      OBX_SessionRsp(h, code, 0, 0, nullptr);
      break;
    default:
      break;
  }
  --g_depth;
}

void cl_cback(tOBX_HANDLE h, tOBX_EVT ev, uint8_t, tOBX_EVT_PARAM, BT_HDR* p) {
  if (p != nullptr) GKI_freebuf(p);
  if (ev == OBX_PASSWORD_EVT && g_depth == 0) {
    ++g_depth;
    OBX_AuthResponse(h, reinterpret_cast<const uint8_t*>("pw"), 2, reinterpret_cast<const uint8_t*>("u"), 1, TRUE);
    --g_depth;
  }
}

BT_HDR* rx(const uint8_t* data, size_t n, uint8_t (*verify)(uint8_t, tOBX_RX_HDR*), bool request) {
  if (n < 3 || ((data[1] << 8) | data[2]) != static_cast<int>(n)) return nullptr;
  tOBX_RX_HDR h = {};
  if (verify(data[0], &h) == OBX_BAD_SM_EVT) return nullptr;
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(n + OBX_HDR_OFFSET + 16)));
  if (p == nullptr) return nullptr;
  p->offset = OBX_HDR_OFFSET;
  p->len = static_cast<uint16_t>(n);
  p->event = request ? obx_sm_evt_to_api_evt(h.sm_evt) : 0;
  std::memcpy(bt_hdr_data(p), data, n);
  *obx_rx_hdr(p) = h;
  p->layer_specific = obx_pkt_room(p);
  return p;
}

struct Init {
  Init() { GKI_init(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Init init;
  if (size < 1 || size > 20000) return 0;
  uint16_t before[5];
  for (uint8_t i = 0; i < 5; ++i) before[i] = GKI_poolfreecount(i);
  OBX_Init();
  const bool server = (data[0] & 1) != 0;
  const uint8_t srm = (data[0] & 2) != 0 ? OBX_SRM_ENABLE : 0;
  size_t at = 1;
  if (server) {
    tOBX_SR_START start = {};
    start.scn = 3;
    start.num_sess = 1;
    start.srm = srm;
    if ((data[0] & 8) != 0) {
      start.nonce = 0x1234;
      start.max_suspend = 2;
    }
    const tOBX_HANDLE h = obx_sr_alloc_cb(&start);
    check(h != 0);
    tOBX_SR_CB* p_cb = &obx_cb.server[h - 1];
    p_cb->p_cback = sr_cback;
    p_cb->target_len = (data[0] & 4) != 0 ? 255 : 0;
    tOBX_SR_SESS_CB* scb = obx_sr_get_scb(h);
    scb->state = OBX_SS_NOT_CONNECTED;
    scb->ll_cb.id = 1;
    scb->ll_cb.rx_mtu = 1000;
    scb->ll_cb.p_send_fn = fake_send;
    scb->ll_cb.p_close_fn = no_close;
    while (at + 2 <= size && obx_sr_get_scb(h) == scb) {
      const size_t n = data[at];
      g_answer = data[at + 1];
      at += 2;
      if (at + n > size) break;
      if (n == 0 && g_answer == 0xFF) {
        obx_ssm_event(scb, OBX_PORT_CLOSE_SSM_EVT, nullptr);
        scb->ll_cb.tx_mtu = OBX_MIN_MTU;
        continue;
      }
      if (BT_HDR* p = rx(data + at, n, obx_verify_request, true)) obx_sr_proc_pkt(scb, p);
      at += n;
    }
    if (obx_sr_get_scb(h) == scb) obx_ssm_event(scb, OBX_PORT_CLOSE_SSM_EVT, nullptr);
    obx_stop_timer(&scb->ll_cb.tle);
    obx_sr_free_cb(h);
  } else {
    tOBX_CL_CB* cb = nullptr;
    if ((data[0] & 0x10) != 0) {
      if (size < 1 + OBX_SESSION_INFO_SIZE) return 0;
      tOBX_HANDLE made = 0;
      check(OBX_AllocSession(data + 1, 1, nullptr, cl_cback, &made) == OBX_SUCCESS);
      cb = obx_cl_get_cb(made);
      at += OBX_SESSION_INFO_SIZE;
    } else {
      cb = obx_cl_alloc_cb();
    }
    const tOBX_HANDLE h = cb->ll_cb.handle;
    cb->state = OBX_CS_NOT_CONNECTED;
    cb->p_cback = cl_cback;
    cb->srm = srm;
    cb->ll_cb.id = 1;
    cb->ll_cb.rx_mtu = 1000;
    cb->ll_cb.p_send_fn = fake_send;
    cb->ll_cb.p_close_fn = no_close;
    if ((data[0] & 0x10) != 0) {
      OBX_ResumeSession(cb->peer_addr, 7, (data[0] & 0x20) != 0 ? 100 : 0, h);
    } else if ((data[0] & 8) != 0) {
      OBX_CreateSession(cb->peer_addr, 1000, srm != 0, 0x1234, h, nullptr);
    }
    while (at + 2 <= size && obx_cl_get_cb(h) == cb) {
      const size_t n = data[at];
      const uint8_t sel = data[at + 1];
      at += 2;
      if (at + n > size) break;
      if ((sel & 0x80) != 0) {
        if (BT_HDR* p = rx(data + at, n, obx_verify_response, false)) obx_cl_proc_pkt(cb, p);
      } else {
        tOBX_HANDLE hh = h;
        switch (sel & 7) {
          case 0:
            OBX_ConnectReq(cb->peer_addr, 1, 1000, cl_cback, &hh, nullptr);
            break;
          case 1:
            OBX_PutReq(h, (sel & 8) != 0, nullptr);
            break;
          case 2:
            OBX_GetReq(h, (sel & 8) != 0, nullptr);
            break;
          case 3:
            OBX_SetPathReq(h, sel >> 4, nullptr);
            break;
          case 4:
            OBX_AbortReq(h, nullptr);
            break;
          case 5:
            OBX_DisconnectReq(h, nullptr);
            break;
          default:
            if ((sel & 7) == 6 && (sel & 0x40) != 0) {
              OBX_SessionReq(h, static_cast<uint8_t>((sel >> 4) & 3), 0);
            } else {
              obx_csm_event(cb, (sel & 8) != 0 ? OBX_TX_EMPTY_CSM_EVT : OBX_FCS_SET_CSM_EVT, nullptr);
            }
            break;
        }
      }
      at += n;
    }
    if (obx_cl_get_cb(h) == cb) obx_csm_event(cb, OBX_PORT_CLOSE_CSM_EVT, nullptr);
    check(obx_cl_get_cb(h) == nullptr);
  }
  for (uint8_t i = 0; i < 5; ++i) check(GKI_poolfreecount(i) == before[i]);
  return 0;
}
