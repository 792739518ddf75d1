// Trace gates every HCI packet, L2CAP signalling packet, SDP PDU and A2MP
// message passes on its way, and the capture-file switch. A gate never
// changes, keeps or frees the buffer it is shown.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Opens the btsnoop capture file (writing its header) / closes it.
// Return 1 on success.
int DispBtSnoopOpen();
int DispBtSnoopClose();

void DispHciCmd(BT_HDR* p_buf);
void DispHciEvt(BT_HDR* p_buf);
void DispHciAclData(BT_HDR* p_buf, uint8_t is_recv);
void DispHciScoData(BT_HDR* p_buf, uint8_t is_recv);
void DispL2CCmd(BT_HDR* p_buf, uint8_t is_recv);
void DispLMDiagEvent(BT_HDR* p_buf);
