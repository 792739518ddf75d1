/*
 * Defines the messages that carry API calls, SAP events and card call-ins to one handler, and the
 * control block its actions share.
 */
#pragma once

#include "profiles/sc/bta_sc_api.h"
#include "sap/sap_api.h"

/* The order must match bta_sc_action, which is indexed by the offset from BTA_SC_API_ENABLE_EVT. */
enum : uint16_t {
  BTA_SC_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_SC),
  BTA_SC_API_DISABLE_EVT,
  BTA_SC_API_CLOSE_EVT,
  BTA_SC_API_CARDSTATUS_EVT,
  BTA_SC_API_READERSTATUS_EVT,
  BTA_SC_SAP_EVT,
  BTA_SC_CI_APDU_EVT,
  BTA_SC_CI_ATR_EVT,
  BTA_SC_CI_SIM_ON_EVT,
  BTA_SC_CI_SIM_OFF_EVT,
  BTA_SC_CI_SIM_RESET_EVT,
  BTA_SC_MAX_EVT = BTA_SC_CI_SIM_RESET_EVT,
};

constexpr size_t BTA_SC_MAX_NAME = 32;

struct tBTA_SC_API_ENABLE {
  BT_HDR hdr;
  tBTA_SC_CBACK* p_cback;
  uint32_t reader_flags;
  uint16_t min_msg_size;
  uint16_t max_msg_size;
  uint8_t sec_mask;
  uint8_t reader_id;
  char name[BTA_SC_MAX_NAME + 1];
};

/* One SAP event in queued form; hdr stays first because handlers cast from BT_HDR. p_apdu is owned
   by the message until an action takes it and nulls the field. */
struct tBTA_SC_SAP_MSG {
  BT_HDR hdr;
  uint8_t sap_event;
  uint16_t max_msg_size;
  BD_ADDR bd_addr;
  BT_HDR* p_apdu;
};

struct tBTA_SC_CB {
  tBTA_SC_CBACK* p_cback;
  BT_HDR* p_pending_apdu;
  uint32_t sdp_handle;
  uint32_t reader_flags;
  uint16_t min_msg_size;
  uint16_t max_msg_size;
  uint16_t client_msg_size;
  uint8_t enabled;
  uint8_t conn_pending;
  uint8_t card_status;
  uint8_t reader_status;
  uint8_t scn;
  uint8_t reader_id;
  char name[BTA_SC_MAX_NAME + 1];
};
extern tBTA_SC_CB bta_sc_cb;

BOOLEAN bta_sc_hdl_event(BT_HDR* p_msg);
void bta_sc_sap_cback(uint8_t event, tSAP_EVT_DATA* p_data);
