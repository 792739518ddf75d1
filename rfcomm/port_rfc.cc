// The port layer's side of RFCOMM. Least definitions until the port layer lands.
#include "rfcomm/port_ext.h"
#include "rfcomm/port_int.h"
#include "runtime/gki/gki.h"

int port_open_continue(tPORT*) { return PORT_RES_NO_PORT; }
void port_start_control(tPORT*) {}
void port_start_par_neg(tPORT*) {}
void port_start_close(tPORT*) {}
uint32_t port_rfc_send_tx_data(tPORT*) { return 0; }
void port_rfc_closed(tPORT*, uint8_t) {}
int port_write(tPORT*, BT_HDR* p_buf) {
  if (p_buf != nullptr) GKI_freebuf(p_buf);
  return PORT_RES_CLOSED;
}

void PORT_StartInd(tRFC_MCB*) {}
void PORT_StartCnf(tRFC_MCB*, uint16_t) {}
void PORT_ParNegInd(tRFC_MCB*, uint8_t, uint16_t, uint8_t, uint8_t) {}
void PORT_ParNegCnf(tRFC_MCB*, uint8_t, uint16_t, uint8_t, uint8_t) {}
void PORT_DlcEstablishInd(tRFC_MCB*, uint8_t, uint16_t) {}
void PORT_DlcEstablishCnf(tRFC_MCB*, uint8_t, uint16_t, uint16_t) {}
void PORT_PortNegInd(tRFC_MCB*, uint8_t, tPORT_STATE*, uint16_t) {}
void PORT_PortNegCnf(tRFC_MCB*, uint8_t, tPORT_STATE*, uint16_t) {}
void PORT_ControlInd(tRFC_MCB*, uint8_t, tPORT_CTRL*) {}
void PORT_ControlCnf(tRFC_MCB*, uint8_t, tPORT_CTRL*) {}
void PORT_LineStatusInd(tRFC_MCB*, uint8_t, uint8_t) {}
void PORT_DataInd(tRFC_MCB*, uint8_t, BT_HDR* p_buf) {
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}
void PORT_FlowInd(tRFC_MCB*, uint8_t, BOOLEAN) {}
void PORT_DlcReleaseInd(tRFC_MCB*, uint8_t) {}
void PORT_CloseInd(tRFC_MCB*) {}
void Port_TimeOutCloseMux(tRFC_MCB*) {}
