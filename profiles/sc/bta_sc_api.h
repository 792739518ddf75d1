// The SIM card module: owns the SIM access server, checks the client's
// message size, tracks the card's status and hands the client's requests to
// the card back end (the call-outs), which answers through the call-ins.
#pragma once

#include <cstdint>

#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_types.h"

constexpr tBTA_SYS_ID BTA_ID_SC = 17;

// Application events.
enum : uint8_t { BTA_SC_ENABLE_EVT = 0, BTA_SC_OPEN_EVT = 1, BTA_SC_CLOSE_EVT = 2, BTA_SC_DISABLE_EVT = 3 };
struct tBTA_SC_OPEN {
  BD_ADDR bd_addr;
};
union tBTA_SC {
  tBTA_SC_OPEN open;
};
using tBTA_SC_CBACK = void(uint8_t event, tBTA_SC* p_data);

// Card status (the SAP StatusChange values).
enum : uint8_t {
  BTA_SC_CARD_UNKNOWN = 0,
  BTA_SC_CARD_RESET = 1,
  BTA_SC_CARD_NOT_ACCESSIBLE = 2,
  BTA_SC_CARD_REMOVED = 3,
  BTA_SC_CARD_INSERTED = 4,
  BTA_SC_CARD_RECOVERED = 5,
};

void BTA_ScEnable(uint8_t sec_mask, const char* p_service_name, uint8_t reader_id, uint32_t reader_flags,
                  uint16_t min_msg_size, uint16_t max_msg_size, tBTA_SC_CBACK* p_cback);
void BTA_ScDisable();
void BTA_ScClose(uint8_t type);
void BTA_ScCardStatus(uint8_t status);
void BTA_ScReaderStatus(uint8_t status);

// Call-ins of the card back end.
void bta_sc_ci_sim_reset(uint8_t result);
void bta_sc_ci_sim_on(uint8_t result);
void bta_sc_ci_sim_off(uint8_t result);
void bta_sc_ci_atr(uint8_t result, const uint8_t* p_atr, uint16_t len);
void bta_sc_ci_apdu(uint8_t result, const uint8_t* p_apdu, uint16_t len);

// The card back end, installed by the adaptation.
struct tBTA_SC_CO_IF {
  void (*sim_open)();
  void (*sim_close)();
  void (*sim_reset)();
  void (*sim_on)();
  void (*sim_off)();
  void (*atr)();
  void (*apdu)(const uint8_t* p_apdu, uint16_t len, uint16_t max_msg_size);
};
void bta_sc_co_install(const tBTA_SC_CO_IF* p_if);
