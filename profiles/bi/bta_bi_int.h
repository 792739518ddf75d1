// What the imaging client and server modules share inside module 13.
#pragma once

#include <cstdint>

#include "profiles/bi/bta_bic_api.h"

// Module 13 events of the referenced-objects server (bit 0x10).
enum : uint16_t {
  BTA_BIS_CI_WRITE_EVT = 0x0D11,
  BTA_BIS_CI_READ_EVT = 0x0D12,
  BTA_BIS_CI_OPEN_EVT = 0x0D13,
  BTA_BIS_API_DISABLE_EVT = 0x0D14,
  BTA_BIS_API_CLOSE_EVT = 0x0D15,
  BTA_BIS_API_RSP_EVT = 0x0D16,
  BTA_BIS_BI_EVT = 0x0D17,
};
// Module 15: the responder's start, call-ins and events (same numbers).
enum : uint16_t {
  BTA_BIS_RP_START_EVT = 0x0F00,
  BTA_BIS_RP_CI_WRITE_EVT = 0x0F01,
  BTA_BIS_RP_CI_READ_EVT = 0x0F02,
  BTA_BIS_RP_CI_OPEN_EVT = 0x0F03,
  BTA_BIS_RP_DISABLE_EVT = 0x0F04,
  BTA_BIS_RP_RSP_EVT = 0x0F06,
  BTA_BIS_RP_BI_EVT = 0x0F07,
};
// The imaging client's events from the server: 18 started (status), 19 stopped.
constexpr uint8_t BTA_BIC_IS_STARTED = 18;
constexpr uint8_t BTA_BIC_IS_STOPPED = 19;

// Starts the referenced-objects server for an advanced-printing connection;
// the ServiceID it offers is written to p_service_id. False when nothing
// could be posted.
bool bta_bis_start_is(tBTA_BIS_CBACK p_cback, uint8_t app_id, uint8_t sec_mask, uint8_t op, uint8_t* p_service_id);
BOOLEAN bta_bis_hdl_event(BT_HDR* p_msg);
// Installs the modules' file glue into the imaging layer.
void bta_bi_install_fs();
// The servers' file glue: the BIP event to answer (its role picks the
// block), and the length written.
void bta_bis_save_ci(uint16_t bip_evt, uint32_t write_len, bool is_write);
