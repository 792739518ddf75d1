// Port control blocks: allocation, lookups, MTU, credits and flow.
// Least definitions until the port layer lands.
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"

const tPORT_STATE default_port_pars = {PORT_BAUD_RATE_9600, PORT_8_BITS, PORT_ONESTOPBIT, PORT_PARITY_NO,
                                       PORT_ODD_PARITY,     PORT_FC_OFF, 0,               PORT_XON_DC1,
                                       PORT_XOFF_DC3};

tPORT* port_allocate_port(uint8_t, const BD_ADDR) { return nullptr; }
void port_set_defaults(tPORT*) {}
void port_release_port(tPORT*) {}
tRFC_MCB* port_find_mcb(const BD_ADDR) { return nullptr; }
tPORT* port_find_mcb_dlci_port(tRFC_MCB*, uint8_t) { return nullptr; }
tPORT* port_find_dlci_port(uint8_t) { return nullptr; }
tPORT* port_find_port(uint8_t, const BD_ADDR) { return nullptr; }
void port_select_mtu(tPORT*) {}
void port_get_credits(tPORT*, uint8_t) {}
uint32_t port_flow_control_user(tPORT*) { return 0; }
void port_flow_control_peer(tPORT*, BOOLEAN, uint16_t) {}
uint32_t port_get_signal_changes(tPORT*, uint8_t, uint8_t) { return 0; }
