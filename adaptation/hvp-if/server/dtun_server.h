// The device-manager tunnel: method calls from the framework's device
// manager dispatched to the adaptation's handlers, and signals back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adaptation/hvp-if/common/hvpif_msg.h"

// A handler gets the whole record (id and length included); its parameter
// length is at least the entry's minimum when it is called.
using tDTUN_METHOD_HANDLER = void(const uint8_t* p_rec, uint16_t len);
struct tDTUN_METHOD_ENTRY {
  tDTUN_METHOD_HANDLER* handler;
  uint16_t min_len;
};
inline constexpr int DTUN_METHOD_COUNT = 39;
using tDTUN_METHOD_TBL = tDTUN_METHOD_ENTRY[DTUN_METHOD_COUNT];

void dtun_server_register_interface(int iface, const tDTUN_METHOD_ENTRY* p_tbl);
void dtun_server_start();
void dtun_server_stop();
void dtun_receive_msg(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
// Sends one record: id, parameter length, parameters.
void dtun_server_send_signal(uint16_t id, const uint8_t* p_params, uint16_t len);
void dtun_server_send_signal_id(uint16_t id);
// Dispatches one method-call record received as bytes (the control message's
// parameters, n of them).
void dtun_handle_method_call(const uint8_t* p, size_t n);
