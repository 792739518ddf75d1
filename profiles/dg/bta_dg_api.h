// The data gateway module (module 4): serial port, dial-up networking, fax
// and LAN access services over RFCOMM, as servers that listen or clients
// that connect. The API and call-ins only post to the protocol task.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Services (1-based).
enum : uint8_t {
  BTA_DG_SERVICE_SPP = 1,
  BTA_DG_SERVICE_DUN = 2,
  BTA_DG_SERVICE_FAX = 3,
  BTA_DG_SERVICE_LAP = 4,
  BTA_DG_NUM_SERVICES = 4,
};
using tBTA_SERVICE_ID = uint8_t;
using tBTA_SEC = uint8_t;

constexpr int BTA_DG_NUM_CONN = 5;
constexpr int BTA_DG_SERVICE_NAME_LEN = 35;

// Application signals (bta_dg_ci_control, bta_dg_co_control).
enum : uint8_t { BTA_DG_DTR = 0x01, BTA_DG_RTS = 0x02, BTA_DG_RI = 0x04, BTA_DG_DCD = 0x08 };

// Data path configuration (bta_dg_co_init).
enum : uint8_t {
  BTA_DG_RX_PUSH_BUF = 0x01,
  BTA_DG_RX_PULL = 0x02,
  BTA_DG_TX_PUSH_BUF = 0x10,
  BTA_DG_TX_PULL = 0x20,
};

enum : uint8_t {
  BTA_DG_ENABLE_EVT = 0,
  BTA_DG_LISTEN_EVT = 1,
  BTA_DG_OPENING_EVT = 2,
  BTA_DG_OPEN_EVT = 3,
  BTA_DG_CLOSE_EVT = 4,
};
using tBTA_DG_EVT = uint8_t;

struct tBTA_DG_LISTEN {
  uint16_t handle;
  uint8_t app_id;
};
struct tBTA_DG_OPENING {
  uint16_t handle;
  uint8_t app_id;
};
struct tBTA_DG_OPEN {
  BD_ADDR bd_addr;
  uint16_t handle;
  tBTA_SERVICE_ID service;
  uint8_t app_id;
};
struct tBTA_DG_CLOSE {
  uint16_t handle;
  uint8_t app_id;
};
union tBTA_DG {
  tBTA_DG_LISTEN listen;
  tBTA_DG_OPENING opening;
  tBTA_DG_OPEN open;
  tBTA_DG_CLOSE close;
};
using tBTA_DG_CBACK = void(tBTA_DG_EVT event, tBTA_DG* p_data);

void BTA_DgEnable(tBTA_DG_CBACK* p_cback);
void BTA_DgDisable();
void BTA_DgListen(tBTA_SERVICE_ID service, tBTA_SEC sec_mask, const char* p_service_name, uint8_t app_id);
void BTA_DgOpen(const BD_ADDR bd_addr, tBTA_SERVICE_ID service, tBTA_SEC sec_mask, const char* p_service_name,
                uint8_t app_id);
void BTA_DgClose(uint16_t handle);
void BTA_DgShutdown(uint16_t handle);

// Call-ins (first argument the RFCOMM port handle).
void bta_dg_ci_tx_ready(uint16_t port_handle);
void bta_dg_ci_rx_ready(uint16_t port_handle);
void bta_dg_ci_tx_flow(uint16_t port_handle, uint8_t enable);
// The buffer becomes the module's.
void bta_dg_ci_rx_writebuf(uint16_t port_handle, BT_HDR* p_buf);
void bta_dg_ci_control(uint16_t port_handle, uint8_t signals, uint8_t values);
void bta_dg_ci_rx_write(uint16_t port_handle, const uint8_t* p_data, uint16_t len);
