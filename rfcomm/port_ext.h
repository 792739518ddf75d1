// The port layer's handlers of what RFCOMM's multiplexer and DLC state
// machine indicate. Protocol task only.
#pragma once

#include <cstdint>

#include "rfcomm/port_int.h"
#include "runtime/gki/bt_types.h"

void PORT_StartInd(tRFC_MCB* p_mcb);
void PORT_StartCnf(tRFC_MCB* p_mcb, uint16_t result);
void PORT_ParNegInd(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
void PORT_ParNegCnf(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
void PORT_DlcEstablishInd(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu);
void PORT_DlcEstablishCnf(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result);
void PORT_PortNegInd(tRFC_MCB* p_mcb, uint8_t dlci, tPORT_STATE* p_pars, uint16_t param_mask);
void PORT_PortNegCnf(tRFC_MCB* p_mcb, uint8_t dlci, tPORT_STATE* p_pars, uint16_t result);
void PORT_ControlInd(tRFC_MCB* p_mcb, uint8_t dlci, tPORT_CTRL* p_pars);
void PORT_ControlCnf(tRFC_MCB* p_mcb, uint8_t dlci, tPORT_CTRL* p_pars);
void PORT_LineStatusInd(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t line_status);
// Takes the buffer.
void PORT_DataInd(tRFC_MCB* p_mcb, uint8_t dlci, BT_HDR* p_buf);
// dlci 0: aggregate flow of the whole multiplexer.
void PORT_FlowInd(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN enable_data);
void PORT_DlcReleaseInd(tRFC_MCB* p_mcb, uint8_t dlci);
// Closes every port of the multiplexer (code 16) and frees the block.
void PORT_CloseInd(tRFC_MCB* p_mcb);
// Closes every port of the multiplexer (code 18).
void Port_TimeOutCloseMux(tRFC_MCB* p_mcb);
