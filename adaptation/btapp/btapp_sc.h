// The SIM access adaptation: sub-system SAPS of the host bridge, and the
// card back end the SIM card module calls out to.
#pragma once

#include <atomic>
#include <cstdint>

#include "profiles/sc/bta_sc_api.h"

// Messages of sub-system SAPS.
enum : uint16_t {
  HVPIF_SAPS_ENABLE = 4457,
  HVPIF_SAPS_DISABLE = 4458,
  HVPIF_SAPS_DISCONNECT = 4459,
  HVPIF_SAPS_STATUS = 4460,
  HVPIF_SAPS_CARD_STATUS = 4461,
  HVPIF_SAPS_ENABLE_EVT = 4590,
  HVPIF_SAPS_DISABLE_EVT = 4591,
  HVPIF_SAPS_OPEN_EVT = 4592,
  HVPIF_SAPS_CLOSE_EVT = 4593,
};

// SAP state of the adaptation, and the back end's card state.
enum : uint8_t { BTAPP_SC_NONE = 0, BTAPP_SC_CONNECTED = 1, BTAPP_SC_CONNECTED_CALL = 2, BTAPP_SC_CARD_READY = 3 };
enum : uint8_t { BTAPP_SC_CARD_ON = 0, BTAPP_SC_CARD_OFF = 1, BTAPP_SC_CARD_REMOVED = 2 };

// Shared by the bridge's server thread and the protocol task.
struct tBTAPP_SC_CB {
  std::atomic<int> hvp_if_handle{-1};
  std::atomic<uint8_t> enabled{0};
  std::atomic<uint8_t> sap_state{0};
  std::atomic<uint8_t> card_state{0};
  std::atomic<uint8_t> call_active{0};
};
extern tBTAPP_SC_CB btapp_sc_cb;

void btapp_sc_init();
void btapp_sc_disable();
void btapp_sc_enable();
void btapp_sc_close(uint8_t type);
void btapp_sc_card_insert();
void btapp_sc_card_remove();
void btapp_sc_card_reset();
void btapp_sc_call_state(bool active);
void btapp_sc_refresh();
void btapp_sc_cback(uint8_t event, tBTA_SC* p_data);
void btapp_sc_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);

// The card back end.
void bta_sc_co_sim_open();
void bta_sc_co_sim_close();
void bta_sc_co_sim_reset();
void bta_sc_co_sim_on();
void bta_sc_co_sim_off();
void bta_sc_co_atr();
void bta_sc_co_apdu(const uint8_t* p_apdu, uint16_t len, uint16_t max_msg_size);
