// The data gateway's call-outs into the platform adaptation. The adaptation
// sits above the module, so it installs its table at start-up
// (bta_dg_co_install); until then, and in tests of the module alone, a table
// that pulls nothing and drops data is in force. Call-outs run in the
// protocol task; the first argument is the RFCOMM port handle.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

struct tBTA_DG_CO_IF {
  uint8_t (*init)(uint16_t port_handle, uint8_t app_id);  // the data path configuration
  void (*open)(uint16_t port_handle, uint8_t app_id, uint8_t service, uint16_t mtu);
  void (*close)(uint16_t port_handle, uint8_t app_id);
  void (*tx_path)(uint16_t port_handle, uint8_t app_id);
  void (*rx_path)(uint16_t port_handle, uint8_t app_id, uint16_t mtu);
  // The buffer becomes the call-out's.
  void (*tx_writebuf)(uint16_t port_handle, uint8_t app_id, BT_HDR* p_buf);
  void (*tx_write)(uint16_t port_handle, uint8_t app_id, const uint8_t* p_data, uint16_t len);
  void (*rx_flow)(uint16_t port_handle, uint8_t app_id, uint8_t enable);
  void (*control)(uint16_t port_handle, uint8_t app_id, uint8_t signals, uint8_t values);
};

// Null restores the default table.
void bta_dg_co_install(const tBTA_DG_CO_IF* p_if);
const tBTA_DG_CO_IF* bta_dg_co_if();
