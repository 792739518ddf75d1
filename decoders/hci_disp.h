// HCI decoders: commands, events, ACL and SCO data, and the (unreached)
// raw-frame and three-wire UART SLIP displays. Reached through the gates of
// disp.h; each reads its packet only within the buffer's length and never
// changes it.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/byte_io.h"

// The low byte of the buffer's event word is the controller id.
void RPC_DispHciCmd(const BT_HDR* p_buf);
void RPC_DispHciEvt(const BT_HDR* p_buf);
// is_recv: 0 sent by this host, non-zero received.
void RPC_DispHciAclData(const BT_HDR* p_buf, uint8_t is_recv);
void RPC_DispHciScoData(const BT_HDR* p_buf, uint8_t is_recv);

// Name of a command: its table name, the vendor hook's text for the vendor
// group (opcode & 0xFC00 == 0xFC00), else "?? Unknown ??". Never null.
const char* HCIGetCmdDescr(uint16_t opcode);
// Names of vendor-specific commands: none here, so "".
const char* HCIGetVendorSpecDesc(uint16_t opcode);
constexpr bool HCI_IS_VENDOR_OPCODE(uint16_t opcode) { return (opcode & 0xFC00) == 0xFC00; }

// Event header line (and "Parameters" when there are any).
void HCIDispEvtCode(const char* name, uint8_t code, uint8_t param_len, uint8_t ctrl_id);
// Body of a Command Complete event, read from r (the event's parameters).
// Returns the opcode, which tells the caller whether the length is checked.
uint16_t HCIDispCmdCompl(hvp::ByteReader& r);

// Throughput hooks: empty.
void thru_acl_data(uint16_t len);
// what: 1 connection complete, 0 disconnection complete, 2 reset.
void thru_acl_change(uint16_t handle_field, uint8_t what);

// Unreached displays (their gates are empty).
void RPC_DispRawFrame(const uint8_t* p_data, int len, uint8_t is_recv);
void RPC_DispSlipPacket(const uint8_t* p_frame, int len, uint8_t is_recv, uint8_t oof_flow_ctrl);
// SLIP unescaping of in[0..len) into out (room for len bytes). Returns the
// bytes written, or -1 on a framing error.
int decode_slip_bytes(const uint8_t* in, int len, uint8_t* out, bool oof_flow_ctrl);
