// Decoders of the protocols above HCI, reached only through the trace gates.
// Each reads the packet through the byte reader and never past its length;
// each writes readable lines and changes nothing in the packet.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

void RPC_DispL2CCmd(BT_HDR* p_buf, uint8_t is_recv);
void RPC_DispSdp(BT_HDR* p_buf, uint8_t is_recv, uint8_t is_continued);
void RPC_DispSdpFullList(const uint8_t* p_data, uint16_t len, uint8_t is_recv);
void RPC_DispRFCOMMFrame(BT_HDR* p_buf, uint8_t is_recv);
void RPC_DispObxMsg(BT_HDR* p_buf, uint8_t obx_msg_type);
void RPC_DispAvdtMsg(BT_HDR* p_buf, uint8_t is_recv);
void RPC_DispAvct(BT_HDR* p_buf, uint8_t is_recv);
void RPC_DispBnep(BT_HDR* p_buf, uint8_t is_recv);
void RPC_DispHidFrame(BT_HDR* p_buf, uint8_t is_recv, uint8_t channel);
void RPC_DispAMPFrame(BT_HDR* p_buf, uint8_t is_recv, const uint8_t* peer_bda);
void RPC_DispTcsMsg(BT_HDR* p_buf, uint8_t is_recv);

// The OBEX connection map is process-wide; tests start from an empty map.
void obx_disp_reset_map();
// The SDP decoder's state flags kept between PDUs; tests start from zero.
void sdp_disp_reset_state();

// Deepest data-element nesting the SDP decoder follows; deeper sequences are
// reported and skipped, so a peer's nesting cannot exhaust the stack.
constexpr int SDP_DISP_MAX_LEVEL = 32;
