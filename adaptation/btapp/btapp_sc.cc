// The SIM access adaptation and its stand-alone card model: it powers,
// resets and reports a fixed answer-to-reset, and answers every command
// APDU with an error result.
#include "adaptation/btapp/btapp_sc.h"

#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "runtime/gki/byte_io.h"

// Each field is atomic by itself; several stores in a row are not one step for the other thread.
tBTAPP_SC_CB btapp_sc_cb;

namespace {

constexpr const char* kTag = "BTAPP_SC:";
constexpr const char* kCoTag = "BTA_SC_CO:";

constexpr uint8_t btapp_sc_atr[5] = {0x01, 0x03, 0x3F, 0x00, 0xC0};
constexpr uint8_t apdu_cmd_refresh[11] = {0xD0, 0x09, 0x01, 0x03, 0x02, 0x01, 0x00, 0x02, 0x02, 0x81, 0x82};

// An instruction code and the name it gets in the log. bta_sc_co_apdu answers a listed code with 6
// instead of 1; no command is carried out.
struct tAPDU_INS {
  uint8_t ins;
  const char* name;
};
constexpr tAPDU_INS btapp_sc_apdu_ins_table[18] = {
    {0xA4, "SELECT"},        {0xF2, "STATUS"},        {0xB0, "READ BINARY"},  {0xD6, "UPDATE BINARY"},
    {0xB2, "READ RECORD"},   {0xDC, "UPDATE RECORD"}, {0xA2, "SEEK"},         {0x32, "INCREASE"},
    {0x20, "VERIFY CHV"},    {0x24, "CHANGE CHV"},    {0x26, "DISABLE CHV"},  {0x28, "ENABLE CHV"},
    {0x2C, "UNBLOCK CHV"},   {0x04, "INVALIDATE"},    {0x44, "REHABILITATE"}, {0x88, "RUN GSM ALGORITHM"},
    {0xFA, "SLEEP"},         {0xC0, "GET RESPONSE"}};

// Initialized by position, so the order must follow the members of tBTA_SC_CO_IF. btapp_sc_init
// installs it, and the card module then calls these functions.
constexpr tBTA_SC_CO_IF kCo = {bta_sc_co_sim_open, bta_sc_co_sim_close, bta_sc_co_sim_reset, bta_sc_co_sim_on,
                               bta_sc_co_sim_off,  bta_sc_co_atr,       bta_sc_co_apdu};

// Sends an event to the host over the handle btapp_sc_init stored. Without the last two arguments
// the event has no payload.
void send(uint16_t id, const uint8_t* p = nullptr, int len = 0) {
  HVP_IF_CtrlSend(btapp_sc_cb.hvp_if_handle.load(), SUB_SAPS, id, p, len);
}

void state_line(const char* fn) { hvp_log_print(HVP_LOG_INFO, kTag, "%s: sap_state = %d", fn, btapp_sc_cb.sap_state.load()); }

}  // namespace

void btapp_sc_init() {
  // The state is set before the card functions are installed and the message handler is
  // registered, since both read it. A card_state of 0 is BTAPP_SC_CARD_ON.
  btapp_sc_cb.hvp_if_handle = -1;
  btapp_sc_cb.enabled = 0;
  btapp_sc_cb.sap_state = 0;
  btapp_sc_cb.card_state = 0;
  btapp_sc_cb.call_active = 0;
  bta_sc_co_install(&kCo);
  HVP_IF_ServerInit();
  int h = -1;
  const int rc = HVP_IF_RegisterSubSystem(&h, SUB_SAPS, nullptr, btapp_sc_on_rx_ctrl);
  btapp_sc_cb.hvp_if_handle = h;
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: result = %d, hvp_if_handle = %d", "btapp_sc_init", rc, h);
}

void btapp_sc_enable() {
  state_line("btapp_sc_enable");
  // A second enable changes nothing, so it cannot reset the state of a running connection.
  if (btapp_sc_cb.enabled) return;
  btapp_sc_cb.sap_state = 0;
  btapp_sc_cb.card_state = 0;
  btapp_sc_cb.call_active = 0;
  // The outcome arrives later through btapp_sc_cback. enabled is set without waiting for it, and a
  // failed start takes it back with BTA_SC_DISABLE_EVT.
  BTA_ScEnable(0x37, "SIM Access", 3, 0, 32, 300, btapp_sc_cback);
  btapp_sc_cb.enabled = 1;
  hvp_log_print(HVP_LOG_INFO, kTag, "SIM ACCESS SERVER enabled, service name:%s", "SIM Access");
}

void btapp_sc_disable() {
  state_line("btapp_sc_disable");
  if (!btapp_sc_cb.enabled) return;
  BTA_ScDisable();
  // Cleared without waiting for BTA_SC_DISABLE_EVT, which clears it again. sap_state is left to
  // BTA_SC_CLOSE_EVT or to the next enable.
  btapp_sc_cb.enabled = 0;
}

void btapp_sc_close(uint8_t type) {
  state_line("btapp_sc_close");
  // Only asks for the close; sap_state goes back to BTAPP_SC_NONE when BTA_SC_CLOSE_EVT reports
  // it.
  if (btapp_sc_cb.sap_state != BTAPP_SC_NONE) BTA_ScClose(type);
}

void btapp_sc_card_insert() {
  state_line("btapp_sc_card_insert");
  BTA_ScCardStatus(BTA_SC_CARD_INSERTED);
  // An inserted card counts as off until bta_sc_co_sim_on or a reset marks it on.
  btapp_sc_cb.card_state = BTAPP_SC_CARD_OFF;
}

void btapp_sc_card_remove() {
  state_line("btapp_sc_card_remove");
  BTA_ScCardStatus(BTA_SC_CARD_REMOVED);
  // In this state bta_sc_co_sim_reset answers with result 1 instead of resetting.
  btapp_sc_cb.card_state = BTAPP_SC_CARD_REMOVED;
}

void btapp_sc_card_reset() {
  state_line("btapp_sc_card_reset");
  BTA_ScCardStatus(BTA_SC_CARD_RESET);
  btapp_sc_cb.card_state = BTAPP_SC_CARD_ON;
}

void btapp_sc_call_state(bool active) {
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: is_active = %s", "btapp_sc_call_state", active ? "true" : "false");
  // The start of a call only sets the flag, which bta_sc_co_sim_reset reads. The end does the
  // work: sap_state is 2 while the card reset is reported and 3 after it, so the card is ready
  // again.
  if (active) {
    btapp_sc_cb.call_active = 1;
    return;
  }
  btapp_sc_cb.call_active = 0;
  btapp_sc_cb.sap_state = BTAPP_SC_CONNECTED_CALL;
  btapp_sc_card_reset();
  btapp_sc_cb.sap_state = BTAPP_SC_CARD_READY;
}

// Uses the call that otherwise answers a command, but sends this fixed 11-byte command without
// waiting for one.
void btapp_sc_refresh() { bta_sc_ci_apdu(10, apdu_cmd_refresh, sizeof(apdu_cmd_refresh)); }

// Turns module events into sap_state and passes them on to the host. p_data is read for the open
// event alone, whose payload is the peer's address.
void btapp_sc_cback(uint8_t event, tBTA_SC* p_data) {
  state_line("btapp_sc_cback");
  switch (event) {
    case BTA_SC_ENABLE_EVT:
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: event = BTA_SC_ENABLE_EVT", "btapp_sc_cback");
      send(HVPIF_SAPS_ENABLE_EVT);
      break;
    case BTA_SC_OPEN_EVT: {
      const uint8_t* a = p_data->open.bd_addr;
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: event = BTA_SC_OPEN_EVT, bd_addr = [%02X:%02X:%02X:%02X:%02X:%02X]",
                    "btapp_sc_cback", a[0], a[1], a[2], a[3], a[4], a[5]);
      btapp_sc_cb.sap_state = BTAPP_SC_CONNECTED;
      send(HVPIF_SAPS_OPEN_EVT, a, BD_ADDR_LEN);
      break;
    }
    case BTA_SC_CLOSE_EVT:
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: event = BTA_SC_CLOSE_EVT", "btapp_sc_cback");
      btapp_sc_cb.sap_state = BTAPP_SC_NONE;
      send(HVPIF_SAPS_CLOSE_EVT);
      break;
    case BTA_SC_DISABLE_EVT:
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: event = BTA_SC_DISABLE_EVT", "btapp_sc_cback");
      // A start that failed leaves the module off: so is the adaptation.
      btapp_sc_cb.enabled = 0;
      send(HVPIF_SAPS_DISABLE_EVT);
      break;
    default:
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: Oops, unknown event %d", "btapp_sc_cback", event);
      break;
  }
}

void btapp_sc_on_rx_ctrl(int, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  constexpr const char* fn = "btapp_sc_on_rx_ctrl";
  // Parameters are little-endian 16-bit values. A message too short for its value fails r.ok() and
  // is dropped without an answer.
  hvp::ByteReader r(p_params, len);
  switch (msg_id) {
    case HVPIF_SAPS_ENABLE:
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: id = HVPIF_SAPS_ENABLE", fn);
      btapp_sc_enable();
      break;
    case HVPIF_SAPS_DISABLE:
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: id = HVPIF_SAPS_DISABLE", fn);
      btapp_sc_disable();
      break;
    case HVPIF_SAPS_DISCONNECT: {
      const uint16_t type = r.u16le();
      if (!r.ok()) break;
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: id = HVPIF_SAPS_DISCONNECT, type = %d", fn, type);
      // Any type but 0 becomes 1. A plain cast to the 8-bit argument would turn 0x0100 into 0.
      btapp_sc_close(type != 0 ? 1 : 0);
      break;
    }
    // Statuses 1 and 2 close the connection with type 0, the others change nothing.
    case HVPIF_SAPS_STATUS: {
      const uint16_t st = r.u16le();
      if (!r.ok()) break;
      switch (st) {
        case 0:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP status UNKNOWN. Do nothing.", fn);
          break;
        case 1:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP status NO_SIM. Disconnect gracefully.", fn);
          btapp_sc_close(0);
          break;
        case 2:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP status NOT_READY. Disconnect gracefully.", fn);
          btapp_sc_close(0);
          break;
        case 3:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP status READY. Nothing to do.", fn);
          break;
        case 4:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP status CONNECTED. Nothing to do.", fn);
          break;
        default:
          break;
      }
      break;
    }
    // Five reports come down to three actions: 1 resets, 2 and 3 remove, 4 and 5 insert. Other
    // values are ignored.
    case HVPIF_SAPS_CARD_STATUS: {
      const uint16_t st = r.u16le();
      if (!r.ok()) break;
      switch (st) {
        case 0:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP card status UNKNOWN. Do nothing.", fn);
          break;
        case 1:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP card status RESET. TBD", fn);
          btapp_sc_card_reset();
          break;
        case 2:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP card status NOT_ACCESSIBLE. Treat as card removed.", fn);
          btapp_sc_card_remove();
          break;
        case 3:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP card status REMOVED.", fn);
          btapp_sc_card_remove();
          break;
        case 4:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP card status INSERTED.", fn);
          btapp_sc_card_insert();
          break;
        case 5:
          hvp_log_print(HVP_LOG_INFO, kTag, "%s: SAP card status RECOVERED. Treat as card inserted.", fn);
          btapp_sc_card_insert();
          break;
        default:
          break;
      }
      break;
    }
    default:
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: Oops, unknown id %d", fn, msg_id);
      break;
  }
}

void bta_sc_co_sim_open() { hvp_log_print(HVP_LOG_INFO, kCoTag, "%s:", "bta_sc_co_sim_open"); }
void bta_sc_co_sim_close() { hvp_log_print(HVP_LOG_INFO, kCoTag, "%s:", "bta_sc_co_sim_close"); }

// Answers 1 for a removed card, 2 when a call holds the reset back, else 0.
void bta_sc_co_sim_reset() {
  hvp_log_print(HVP_LOG_INFO, kCoTag, "%s:", "bta_sc_co_sim_reset");
  uint8_t result = 0;
  if (btapp_sc_cb.card_state == BTAPP_SC_CARD_REMOVED) {
    result = 1;
  } else {
    btapp_sc_cb.card_state = BTAPP_SC_CARD_ON;
    // Only the first state after the open is held back: with sap_state 1 and a call active it
    // becomes 2, and btapp_sc_call_state(false) later reports the reset and makes it 3.
    if (btapp_sc_cb.sap_state == BTAPP_SC_CONNECTED && btapp_sc_cb.call_active) {
      btapp_sc_cb.sap_state = BTAPP_SC_CONNECTED_CALL;
      result = 2;
    } else {
      btapp_sc_cb.sap_state = BTAPP_SC_CARD_READY;
    }
  }
  bta_sc_ci_sim_reset(result);
}

void bta_sc_co_sim_on() {
  hvp_log_print(HVP_LOG_INFO, kCoTag, "%s:", "bta_sc_co_sim_on");
  btapp_sc_cb.card_state = BTAPP_SC_CARD_ON;
  // The model has no hardware to wait for, so the answer goes out within the request itself; the
  // same holds for off and the answer-to-reset.
  bta_sc_ci_sim_on(0);
}

void bta_sc_co_sim_off() {
  hvp_log_print(HVP_LOG_INFO, kCoTag, "%s:", "bta_sc_co_sim_off");
  btapp_sc_cb.card_state = BTAPP_SC_CARD_OFF;
  bta_sc_ci_sim_off(0);
}

void bta_sc_co_atr() {
  hvp_log_print(HVP_LOG_INFO, kCoTag, "%s:", "bta_sc_co_atr");
  bta_sc_ci_atr(0, btapp_sc_atr, sizeof(btapp_sc_atr));
}

void bta_sc_co_apdu(const uint8_t* p_apdu, uint16_t len, uint16_t) {
  constexpr const char* fn = "bta_sc_co_apdu";
  hvp_log_print(HVP_LOG_INFO, kCoTag, "%s: req_len = %d", fn, len);
  hvp::ByteReader r(p_apdu, len);
  // Taken before the length check but used only after it.
  const uint8_t cla = r.u8();
  const uint8_t ins = r.u8();
  uint8_t result = 1;
  // A command shorter than its 4-byte header is never read past its end.
  if (len < 4) {
    result = 1;
  } else if (cla != 0xA0) {
    hvp_log_print(HVP_LOG_ERROR, kCoTag, "%s: Received non-GSM APDU command class (0x%x)", fn, cla);
  } else {
    const char* name = nullptr;
    for (const tAPDU_INS& e : btapp_sc_apdu_ins_table)
      if (e.ins == ins) name = e.name;
    if (name != nullptr) {
      hvp_log_print(HVP_LOG_INFO, kCoTag, "%s: Received APDU command '%s'", fn, name);
      result = 6;
    } else {
      hvp_log_print(HVP_LOG_ERROR, kCoTag, "%s: Received unrecognized APDU command '0x%x'", fn, ins);
    }
  }
  // Each path ends here, so a command gets exactly one answer, without response bytes.
  bta_sc_ci_apdu(result, nullptr, 0);
}
