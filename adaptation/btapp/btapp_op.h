// The object push adaptation's contacts methods of the device-manager
// tunnel: contact cards built from the contacts database, received cards
// stored into it.
#pragma once

#include <cstdint>

// DTUN_METHOD_OP_CREATE_VCARD: builds the card file, answers with signal 78.
void btapp_op_create_vcard(const uint8_t* p_rec, uint16_t len);
// DTUN_METHOD_OP_STORE_VCARD: stores each card of the file, answering one
// signal 80 per card.
void btapp_op_store_vcard(const uint8_t* p_rec, uint16_t len);

// The object push server's settings (its part of the adaptation's
// configuration), filled at start-up.
struct tBTUI_OP_CFG {
  uint8_t ops_enabled;
  uint8_t ops_sec_mask;
  char ops_service_name[33];
  char exchange_folder[512];  // always ends with "/"
  char owner_vcard[513];      // a name in the exchange folder, or an absolute path
  uint8_t opc_single_op;
};
// A copy of the settings (the bridge's thread writes them).
tBTUI_OP_CFG btapp_op_cfg();

// Start-up (module 7): the settings, then the server when it is enabled.
void btapp_ops_init();
// Tunnel methods of the server.
void btapp_ops_close(const uint8_t* p_rec, uint16_t len);
void btapp_op_grant_access(const uint8_t* p_rec, uint16_t len);
void btapp_op_set_owner_vcard(const uint8_t* p_rec, uint16_t len);
void btapp_op_set_exchange_folder(const uint8_t* p_rec, uint16_t len);

// Start-up (module 6): the client stays disabled until the framework enables it.
void btapp_opc_init();
// Tunnel methods of the client.
void btapp_opc_enable(const uint8_t* p_rec, uint16_t len);
void btapp_opc_close(const uint8_t* p_rec, uint16_t len);
void btapp_opc_push_object(const uint8_t* p_rec, uint16_t len);
void btapp_opc_pull_vcard(const uint8_t* p_rec, uint16_t len);
void btapp_opc_exch_vcard(const uint8_t* p_rec, uint16_t len);
