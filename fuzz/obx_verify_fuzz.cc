// The OBEX packet verifier and the request and response checks behind it.
// Byte 0 picks the side (bit 0: server), the session's state (bits 1-5) and
// whether it is in a reliable session (bit 6); byte 1 its SRM flags (without
// the hold bit) and byte 2 its connection id and sequence number. The rest is
// one received SDU for a server session on L2CAP, or one response for a
// client. Whatever arrives reaches the state machine once or is dropped, and
// every buffer is returned.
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

int g_events = 0;

void csm(tOBX_CL_CB*, uint8_t event, BT_HDR* p) {
  check(event <= OBX_FAIL_CFM_SM_EVT || event == OBX_PORT_CLOSE_CSM_EVT);
  ++g_events;
  if (p != nullptr) GKI_freebuf(p);
}
void ssm(tOBX_SR_SESS_CB* scb, uint8_t event, BT_HDR* p) {
  check(event <= OBX_ABORT_REQ_SM_EVT || event == OBX_BAD_REQ_SSM_EVT || event == OBX_PORT_CLOSE_SSM_EVT);
  if (event == OBX_BAD_REQ_SSM_EVT) check(scb->api_evt == OBX_NULL_EVT || p != nullptr);
  ++g_events;
  if (p != nullptr) GKI_freebuf(p);
}
void sr_cback(tOBX_HANDLE, tOBX_EVT, tOBX_EVT_PARAM, BT_HDR* p) {
  if (p != nullptr) GKI_freebuf(p);
}
void no_close(uint16_t) {}

struct Init {
  Init() { GKI_init(); }
};

BT_HDR* sdu(const uint8_t* data, size_t size, uint16_t offset) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(size + offset + 8)));
  if (p == nullptr) return nullptr;
  p->offset = offset;
  p->len = static_cast<uint16_t>(size);
  p->event = 0;
  p->layer_specific = 0;
  if (size != 0) std::memcpy(bt_hdr_data(p), data, size);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Init init;
  if (size < 3 || size > 9000) return 0;
  uint16_t before[5];
  for (uint8_t i = 0; i < 5; ++i) before[i] = GKI_poolfreecount(i);
  OBX_Init();
  obx_set_sm_hooks({csm, ssm});
  g_events = 0;
  const bool server = (data[0] & 1) != 0;
  const uint8_t state = static_cast<uint8_t>((data[0] >> 1) & 0x1F);
  const bool reliable = (data[0] & 0x40) != 0;
  const uint8_t srm = data[1] & 0x7F;
  const uint8_t* pkt = data + 3;
  const size_t n = size - 3;
  if (server) {
    tOBX_SR_START start = {};
    start.scn = 3;
    start.num_sess = 1;
    start.srm = srm;
    const tOBX_HANDLE h = obx_sr_alloc_cb(&start);
    check(h != 0);
    obx_cb.server[h - 1].p_cback = sr_cback;
    tOBX_SR_SESS_CB* scb = obx_sr_get_scb(h);
    scb->state = state % OBX_SS_MAX;
    scb->conn_id = data[2] & 0x0F;
    scb->ssn = data[2] >> 4;
    scb->sess_st = reliable ? OBX_SESS_ACTIVE : OBX_SESS_NONE;
    scb->ll_cb.id = 0x40;
    scb->ll_cb.rx_mtu = 8065;
    scb->ll_cb.p_send_fn = obx_l2c_snd_msg;
    scb->ll_cb.p_close_fn = no_close;
    obx_map_lcid(0x40, h);
    tOBX_L2C_EVT_MSG m = {};
    m.p_lcb = &scb->ll_cb;
    m.param.p_pkt = sdu(pkt, n, (data[1] & 0x80) ? 0 : 12);
    m.l2c_evt = OBX_L2C_EVT_DATA_IND;
    if (m.param.p_pkt != nullptr) {
      obx_sr_proc_l2c_evt(&m);
      check(g_events <= 1);
    }
    obx_sr_free_cb(h);
  } else {
    tOBX_CL_CB* cb = obx_cl_alloc_cb();
    cb->state = state % OBX_CS_MAX;
    cb->srm = srm;
    cb->sess_st = reliable ? OBX_SESS_ACTIVE : OBX_SESS_NONE;
    cb->ll_cb.id = 1;
    cb->ll_cb.p_close_fn = no_close;
    if (data[2] & 1) {
      cb->auth_state = OBX_AS_CHALLENGED;
      uint8_t digest[16] = {};
      std::memcpy(digest, data, size < 16 ? size : 16);
      cb->p_auth = sdu(digest, 16, 0);
    }
    tOBX_RX_HDR rx = {};
    if (n >= 3 && ((pkt[1] << 8) | pkt[2]) == static_cast<int>(n) &&
        obx_verify_response(pkt[0], &rx) != OBX_BAD_SM_EVT) {
      BT_HDR* p = sdu(pkt, n, OBX_HDR_OFFSET);
      if (p != nullptr) {
        *obx_rx_hdr(p) = rx;
        p->layer_specific = obx_pkt_room(p);
        obx_cl_proc_pkt(cb, p);
        check(g_events <= 1);
      }
    }
    obx_cl_free_cb(cb);
  }
  obx_set_sm_hooks({nullptr, nullptr});
  for (uint8_t i = 0; i < 5; ++i) check(GKI_poolfreecount(i) == before[i]);
  return 0;
}
