// Trace gates every HCI packet, L2CAP signalling packet, SDP PDU and A2MP
// message passes on its way, and the capture-file switch. A gate never
// changes, keeps or frees the buffer it is shown.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Gate bits of ksn_proto_trace_mask (and ScrProtocolTraceFlag).
enum tKSN_PROTO_TRACE_MASK : uint32_t {
  KSN_PROTO_TRACE_HCI = 0x1,
  KSN_PROTO_TRACE_HCI_DATA = 0x2,
  KSN_PROTO_TRACE_L2CAP = 0x4,
  KSN_PROTO_TRACE_RFCOMM = 0x8,
  KSN_PROTO_TRACE_SDP = 0x10,
  KSN_PROTO_TRACE_TCS = 0x20,
  KSN_PROTO_TRACE_OBEX = 0x40,
  KSN_PROTO_TRACE_AMP = 0x100,
  KSN_PROTO_TRACE_BNEP = 0x200,
  KSN_PROTO_TRACE_AVP = 0x400,
};

// Decoding is on when the target mode is this value.
constexpr uint8_t KSN_TARGET_MODE_DECODE = 5;

// The switches, written by KSN_SetProtocolTrace (from the trace-level table)
// and read here with relaxed atomic loads.
extern uint8_t ksn_target_mode;
extern uint32_t ksn_proto_trace_mask;
// 255 nothing; 0 decoders off; 1-2 on for HCI only; 3+ on for all but HCI
// data. Returns the level given.
uint8_t KSN_SetProtocolTrace(uint8_t level);
// Constant 0x17F; defined with the decoders, its only readers.
extern uint32_t ScrProtocolTraceFlag;

// A capture writes SIM PINs of SIM access APDUs and HID input reports (a
// keyboard's keys) as zeros, like link keys; this trace setting, "1" when a
// capture opens, keeps the input reports (default off).
inline constexpr const char* DISP_PROP_TRACE_HID_INPUT = "service.qlmr.bt.TRC_HID_INPUT";

// btsnoop capture. Open/Close return 1 (TRUE) on success, 0 otherwise.
int DispBtSnoopOpen();
int DispBtSnoopClose();
int DispBtSnoopIsOpen();
// Record writers: p points at the packet's first header byte (after the H4
// type), avail is how many bytes are readable there; a header that claims
// more than avail is recorded truncated (included length < original length).
void DispBtSnoopCmd(const uint8_t* p, uint16_t avail);
void DispBtSnoopEvt(const uint8_t* p, uint16_t avail);
void DispBtSnoopAclData(const uint8_t* p, uint16_t avail, uint8_t is_recv);
void DispBtSnoopScoData(const uint8_t* p, uint16_t avail, uint8_t is_recv);

// HCI gates: capture first, then the decoder when the switches allow.
void DispHciCmd(BT_HDR* p_buf);
void DispHciEvt(BT_HDR* p_buf);
void DispHciAclData(BT_HDR* p_buf, uint8_t is_recv);
void DispHciScoData(BT_HDR* p_buf, uint8_t is_recv);

// Protocol gates.
void DispL2CCmd(BT_HDR* p_buf, uint8_t is_recv);
void DispRFCOMMFrame(BT_HDR* p_buf, uint8_t is_recv);
void DispSdp(BT_HDR* p_buf, uint8_t is_recv, uint8_t is_continued);
void DispSdpFullList(const uint8_t* p_data, uint16_t len, uint8_t flag);
void DispTcsMsg(BT_HDR* p_buf, uint8_t is_recv);
void DispObxMsg(BT_HDR* p_buf, uint8_t obx_msg_type);
void DispAMPFrame(BT_HDR* p_buf, uint8_t is_recv, const uint8_t* peer_bda);
void DispBnep(BT_HDR* p_buf, uint8_t is_recv);
void DispAvct(BT_HDR* p_buf, uint8_t is_recv);
void DispAvdtMsg(BT_HDR* p_buf, uint8_t is_recv);
void DispHidFrame(BT_HDR* p_buf, uint8_t is_recv, uint8_t channel);
void DispRawFrame(const uint8_t* p_frame);
void DispSlipPacket(const uint8_t* p_frame);
// Link-manager diagnostics: nothing is shown; the caller frees the buffer.
void DispLMDiagEvent(BT_HDR* p_buf);

// Decoders bracket a packet block with these; nothing serialises them.
inline void BTDISP_LOCK_LOG() {}
inline void BTDISP_UNLOCK_LOG() {}
