// Trace gates: capture every HCI packet, then decode when the switches say so.
#include "decoders/upper_disp.h"  // the protocol decoders
#include "decoders/disp.h"

#include "decoders/hci_disp.h"

// Second per-protocol bit set, read inside some decoders; nothing writes it.
uint32_t ScrProtocolTraceFlag = 0x17F;

namespace {

inline bool decoding(uint32_t bit) {
  return __atomic_load_n(&ksn_target_mode, __ATOMIC_RELAXED) == KSN_TARGET_MODE_DECODE &&
         (__atomic_load_n(&ksn_proto_trace_mask, __ATOMIC_RELAXED) & bit) != 0;
}
inline bool decoding_mode() {
  return __atomic_load_n(&ksn_target_mode, __ATOMIC_RELAXED) == KSN_TARGET_MODE_DECODE;
}

}  // namespace

// The protocol gates below call their decoder once it exists; until then a
// gate that passes its switches has nothing to print.

void DispHciCmd(BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  DispBtSnoopCmd(bt_hdr_data(p_buf), p_buf->len);
  if (!decoding(KSN_PROTO_TRACE_HCI)) return;
  RPC_DispHciCmd(p_buf);
}

void DispHciEvt(BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  DispBtSnoopEvt(bt_hdr_data(p_buf), p_buf->len);
  if (!decoding(KSN_PROTO_TRACE_HCI)) return;
  RPC_DispHciEvt(p_buf);
}

void DispHciAclData(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr) return;
  DispBtSnoopAclData(bt_hdr_data(p_buf), p_buf->len, is_recv);
  if (!decoding(KSN_PROTO_TRACE_HCI_DATA)) return;
  RPC_DispHciAclData(p_buf, is_recv);
}

void DispHciScoData(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr) return;
  DispBtSnoopScoData(bt_hdr_data(p_buf), p_buf->len, is_recv);
  if (!decoding(KSN_PROTO_TRACE_HCI_DATA)) return;
  RPC_DispHciScoData(p_buf, is_recv);
}

void DispL2CCmd(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr || !decoding(KSN_PROTO_TRACE_L2CAP)) return;
  RPC_DispL2CCmd(p_buf, is_recv);
}

void DispRFCOMMFrame(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr || !decoding(KSN_PROTO_TRACE_RFCOMM)) return;
  RPC_DispRFCOMMFrame(p_buf, is_recv);
}

void DispSdp(BT_HDR* p_buf, uint8_t is_recv, uint8_t is_continued) {
  if (p_buf == nullptr || !decoding(KSN_PROTO_TRACE_SDP)) return;
  RPC_DispSdp(p_buf, is_recv, is_continued);
}

// Follows the HCI bit, not the SDP bit.
void DispSdpFullList(const uint8_t* p_data, uint16_t len, uint8_t flag) {
  if (p_data == nullptr || !decoding(KSN_PROTO_TRACE_HCI)) return;
  RPC_DispSdpFullList(p_data, len, flag);
}

void DispTcsMsg(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr || !decoding(KSN_PROTO_TRACE_TCS)) return;
  RPC_DispTcsMsg(p_buf, is_recv);
}

void DispObxMsg(BT_HDR* p_buf, uint8_t obx_msg_type) {
  if (p_buf == nullptr || !decoding(KSN_PROTO_TRACE_OBEX)) return;
  RPC_DispObxMsg(p_buf, obx_msg_type);
}

void DispAMPFrame(BT_HDR* p_buf, uint8_t is_recv, const uint8_t* peer_bda) {
  if (p_buf == nullptr || !decoding(KSN_PROTO_TRACE_AMP)) return;
  RPC_DispAMPFrame(p_buf, is_recv, peer_bda);
}

void DispBnep(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr || !decoding(KSN_PROTO_TRACE_BNEP)) return;
  RPC_DispBnep(p_buf, is_recv);
}

void DispAvct(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr || !decoding(KSN_PROTO_TRACE_AVP)) return;
  RPC_DispAvct(p_buf, is_recv);
}

// Long AVDTP packets (media) are never decoded.
void DispAvdtMsg(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr || p_buf->len > 100 || !decoding(KSN_PROTO_TRACE_AVP)) return;
  RPC_DispAvdtMsg(p_buf, is_recv);
}

// HID has no bit of its own: the mode alone decides.
void DispHidFrame(BT_HDR* p_buf, uint8_t is_recv, uint8_t channel) {
  if (p_buf == nullptr || !decoding_mode()) return;
  RPC_DispHidFrame(p_buf, is_recv, channel);
}

void DispRawFrame(const uint8_t* /*p_frame*/) {}
void DispSlipPacket(const uint8_t* /*p_frame*/) {}
void DispLMDiagEvent(BT_HDR* /*p_buf*/) {}
