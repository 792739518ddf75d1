// The SIM card module's API, call-ins and actions.
#include <cstring>

#include "devmgr/btm_api.h"
#include "runtime/gki/bt_trace.h"
#include "profiles/sc/bta_sc_int.h"
#include "sdp/sdp_api.h"

tBTA_SC_CB bta_sc_cb;

namespace {

// Only the pointer is kept, so the installed table must stay valid while it is in use. Requests
// that need the card test it for null first.
const tBTA_SC_CO_IF* g_co = nullptr;

constexpr tBT_TRACE_TYPE kScErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kScWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);

const tBTA_SYS_REG bta_sc_reg = {bta_sc_hdl_event, BTA_ScDisable};

constexpr uint16_t BTA_SC_RFC_MTU = 127;
constexpr uint16_t UUID_SERVCLASS_SAP = 0x112D;

// SAP ResultCode for a request the card cannot serve, by card status.
constexpr uint8_t bta_sc_cardstatus_to_errorcode[6] = {1, 5, 2, 4, 3, 5};

// Looks up the refusal code for the present card status; a status outside the table gives 1. For
// example, a power-on request while the card is BTA_SC_CARD_RESET (1) is answered with 5, and an
// APDU while it is BTA_SC_CARD_INSERTED (4) with 3.
uint8_t err_of(uint8_t card_status) { return card_status < 6 ? bta_sc_cardstatus_to_errorcode[card_status] : 1; }
// Reset and recovered both count as powered: APDU, ATR, power-off and reset requests reach the
// back end only in these two states.
bool card_on(uint8_t s) { return s == BTA_SC_CARD_RESET || s == BTA_SC_CARD_RECOVERED; }

// T must begin with a BT_HDR, since the event and value are written through that cast. Zeroing the
// whole message leaves unset pointers null and strings terminated. Returns null when no buffer is
// available, which callers must check.
template <typename T>
T* sc_msg(uint16_t event, uint16_t value = 0) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  reinterpret_cast<BT_HDR*>(p)->event = event;
  reinterpret_cast<BT_HDR*>(p)->layer_specific = value;
  return p;
}

// For messages whose only argument fits in layer_specific; if no buffer is available the message
// is dropped silently.
void post(uint16_t event, uint16_t value) {
  if (auto* p = sc_msg<BT_HDR>(event, value)) bta_sys_sendmsg(p);
}

void report(uint8_t event, tBTA_SC* p_data) {
  if (bta_sc_cb.p_cback != nullptr) bta_sc_cb.p_cback(event, p_data);
}

// A call-in's bytes in a SAP message buffer (empty unless keep).
void post_buf(uint16_t event, uint8_t result, const uint8_t* p_data, uint16_t len, bool keep) {
  // The buffer comes from SAP rather than from sc_msg because the APDU and ATR actions pass this
  // same buffer on to SAP as the response. The bytes go after the header plus the offset SAP has
  // set, so that offset must not be changed here.
  BT_HDR* p = SAP_GetMsgBuf(keep ? len : 0);
  if (p == nullptr) return;
  if (keep && len != 0 && p_data != nullptr) std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + p->offset, p_data, len);
  if (!keep) p->len = 0;
  p->event = event;
  p->layer_specific = result;
  bta_sys_sendmsg(p);
}

// Actions return TRUE when they are finished with the message and FALSE when they have given its
// buffer to SAP. A second enable while the module is on is ignored, without an event to the new
// callback.
BOOLEAN bta_sc_act_api_enable(BT_HDR* p_msg) {
  if (bta_sc_cb.enabled) return TRUE;
  const auto* p = reinterpret_cast<const tBTA_SC_API_ENABLE*>(p_msg);
  bta_sc_cb.enabled = TRUE;
  bta_sc_cb.p_cback = p->p_cback;
  bta_sc_cb.reader_flags = p->reader_flags;
  bta_sc_cb.min_msg_size = p->min_msg_size;
  bta_sc_cb.max_msg_size = p->max_msg_size;
  bta_sc_cb.reader_id = p->reader_id;
  std::memcpy(bta_sc_cb.name, p->name, sizeof(bta_sc_cb.name));
  bta_sc_cb.scn = BTM_AllocateSCN();
  // The name passed is the control block's copy, not the one in the message, so it outlives this
  // action.
  tSAP_START_PARAMS sp{bta_sc_sap_cback, BTA_SC_RFC_MTU, bta_sc_cb.scn, p->sec_mask, bta_sc_cb.name};
  // A zero channel means none could be allocated; it is turned into SAP_ERR_PORT without calling
  // SAP, so both failures share the cleanup below.
  const uint8_t rc = bta_sc_cb.scn != 0 ? SAP_StartServer(&sp) : static_cast<uint8_t>(SAP_ERR_PORT);
  if (rc != SAP_SUCCESS) {
    LogMsg(kScErr, "BTA_SC: SAP_StartServer failed (0x%x)", rc);
    // Nothing is left behind: the channel goes back and the module is off.
    if (bta_sc_cb.scn != 0) BTM_FreeSCN(bta_sc_cb.scn);
    BTM_SecClrService(BTM_SEC_SERVICE_SAP);
    // Saved first because the memset wipes the callback along with everything else. The
    // application learns of the failed enable through BTA_SC_DISABLE_EVT, never having seen
    // BTA_SC_ENABLE_EVT.
    tBTA_SC_CBACK* cb = bta_sc_cb.p_cback;
    std::memset(&bta_sc_cb, 0, sizeof(bta_sc_cb));
    if (cb != nullptr) cb(BTA_SC_DISABLE_EVT, nullptr);
    return TRUE;
  }
  bta_sc_cb.sdp_handle = SDP_CreateRecord();
  // A missing record is only logged and the module still comes up. The handle then stays 0, which
  // tells disable that there is no record or UUID to remove.
  if (bta_sc_cb.sdp_handle != 0) {
    SAP_AddRecord(bta_sc_cb.name, bta_sc_cb.scn, bta_sc_cb.sdp_handle);
    bta_sys_add_uuid(UUID_SERVCLASS_SAP);
  } else {
    LogMsg(kScErr, "BTA_SC: Unable to create SDP record for SAP.");
  }
  report(BTA_SC_ENABLE_EVT, nullptr);
  return TRUE;
}

BOOLEAN bta_sc_act_api_disable(BT_HDR*) {
  if (!bta_sc_cb.enabled) return TRUE;
  // Cleared first, so close, card status and reader status messages handled from here on are
  // ignored until the next enable.
  bta_sc_cb.enabled = FALSE;
  SAP_StopServer();
  if (bta_sc_cb.sdp_handle != 0) {
    SDP_DeleteRecord(bta_sc_cb.sdp_handle);
    bta_sys_remove_uuid(UUID_SERVCLASS_SAP);
    bta_sc_cb.sdp_handle = 0;
  }
  // The channel is given back only after the server using it has been stopped.
  BTM_FreeSCN(bta_sc_cb.scn);
  BTM_SecClrService(BTM_SEC_SERVICE_SAP);
  if (bta_sc_cb.p_pending_apdu != nullptr) GKI_freebuf(bta_sc_cb.p_pending_apdu);
  bta_sc_cb.p_pending_apdu = nullptr;
  report(BTA_SC_DISABLE_EVT, nullptr);
  return TRUE;
}

// Only asks SAP to disconnect. The application's BTA_SC_CLOSE_EVT follows from SAP_RFC_CLOSE_EVT,
// not from this call.
BOOLEAN bta_sc_act_api_close(BT_HDR* p) {
  if (bta_sc_cb.enabled) SAP_DisconnectInd(static_cast<uint8_t>(p->layer_specific));
  return TRUE;
}

BOOLEAN bta_sc_act_api_cardstatus(BT_HDR* p) {
  if (!bta_sc_cb.enabled) return TRUE;
  uint8_t status = static_cast<uint8_t>(p->layer_specific);
  // Values above 5 are stored and sent as BTA_SC_CARD_UNKNOWN; a status of 7, for instance,
  // becomes 0. This keeps card_status within the error table.
  if (p->layer_specific > BTA_SC_CARD_RECOVERED) {
    LogMsg(kScWarn, "BTA_SC: BTA_ScCardStatus called with invalid status (0x%x)", p->layer_specific);
    status = BTA_SC_CARD_UNKNOWN;
  }
  bta_sc_cb.card_status = status;
  SAP_StatusInd(status);
  return TRUE;
}

BOOLEAN bta_sc_act_api_readerstatus(BT_HDR* p) {
  if (!bta_sc_cb.enabled) return TRUE;
  bta_sc_cb.reader_status = static_cast<uint8_t>(p->layer_specific);
  // Goes through the API message rather than setting card_status here, so the change also reaches
  // SAP_StatusInd.
  if (bta_sc_cb.reader_status == 1) BTA_ScCardStatus(BTA_SC_CARD_NOT_ACCESSIBLE);
  return TRUE;
}

// Builds the status byte from the reader settings and the card status. Reader 2 with flag bit 0
// set and a reset card gives 0x02 | 0x08 | 0xC0 = 0xCA; reader 0 without the flag and an inserted
// card gives 0x10 | 0x40 = 0x50. The result is 1 when the card is unknown or not accessible, but
// the byte is sent all the same.
void bta_sc_card_reader_status_req() {
  uint8_t st = bta_sc_cb.reader_id & 0x07;
  if (bta_sc_cb.reader_flags & 1) {
    st |= 0x08;
  } else if (bta_sc_cb.reader_id == 0) {
    st = 0x10;
  }
  const uint8_t cs = bta_sc_cb.card_status;
  if (cs == BTA_SC_CARD_RESET || cs == BTA_SC_CARD_RECOVERED) {
    st |= 0xC0;
  } else if (cs == BTA_SC_CARD_INSERTED) {
    st |= 0x40;
  }
  const uint8_t result = (cs == BTA_SC_CARD_UNKNOWN || cs == BTA_SC_CARD_NOT_ACCESSIBLE) ? 1 : 0;
  SAP_CardReaderStatusRsp(result, st);
}

// Each card request is either passed to the back end, whose call-in later produces the response,
// or refused at once with the code for the current card status.
BOOLEAN bta_sc_act_sap_event(BT_HDR* p_msg) {
  auto* p = reinterpret_cast<tBTA_SC_SAP_MSG*>(p_msg);
  const uint8_t cs = bta_sc_cb.card_status;
  switch (p->sap_event) {
    case SAP_RFC_OPEN_EVT: {
      // The event data lives on this stack frame, so the application must copy the address if it
      // needs it after the callback returns.
      tBTA_SC data{};
      std::memcpy(data.open.bd_addr, p->bd_addr, BD_ADDR_LEN);
      report(BTA_SC_OPEN_EVT, &data);
      if (g_co != nullptr) g_co->sim_open();
      break;
    }
    case SAP_RFC_CLOSE_EVT:
      // With the flag cleared, a reset result that arrives late is not taken for the answer to a
      // connect request.
      bta_sc_cb.conn_pending = FALSE;
      report(BTA_SC_CLOSE_EVT, nullptr);
      if (g_co != nullptr) g_co->sim_close();
      break;
    case SAP_CONNECT_REQ_EVT:
      bta_sc_cb.client_msg_size = p->max_msg_size;
      // Both limits are inclusive, and a refusal tells the client the limit it missed. With limits
      // 100 and 300, a client asking for 80 is refused with 100, one asking for 400 is refused
      // with 300, and 200 is accepted.
      if (p->max_msg_size < bta_sc_cb.min_msg_size) {
        SAP_ConnectRsp(SAP_CONN_MSG_SIZE_TOO_SMALL, bta_sc_cb.min_msg_size, 0);
      } else if (p->max_msg_size > bta_sc_cb.max_msg_size) {
        SAP_ConnectRsp(SAP_CONN_MSG_SIZE_TOO_LARGE, bta_sc_cb.max_msg_size, 0);
      } else {
        // The connect response waits for the card reset. conn_pending must be set before the
        // call-out, as it makes bta_sc_act_ci_sim_reset answer the connection instead of a reset
        // request.
        bta_sc_cb.conn_pending = TRUE;
        if (g_co != nullptr) g_co->sim_reset();
      }
      break;
    case SAP_DISCONNECT_REQ_EVT:
      SAP_DisconnectRsp();
      break;
    case SAP_TRANSFER_APDU_REQ_EVT:
      // Only one APDU is held at a time, so a new one replaces and frees the last.
      if (bta_sc_cb.p_pending_apdu != nullptr) GKI_freebuf(bta_sc_cb.p_pending_apdu);
      bta_sc_cb.p_pending_apdu = p->p_apdu;
      // Ownership has moved to the control block; without this the free at the end of the function
      // would release the pending APDU too.
      p->p_apdu = nullptr;
      if (card_on(cs) && g_co != nullptr && bta_sc_cb.p_pending_apdu != nullptr) {
        BT_HDR* a = bta_sc_cb.p_pending_apdu;
        // The back end gets a pointer into the pending buffer, which is why the buffer is kept
        // until bta_sc_act_ci_apdu handles the result.
        g_co->apdu(reinterpret_cast<const uint8_t*>(a + 1) + a->offset, a->len, bta_sc_cb.client_msg_size);
      } else {
        if (bta_sc_cb.p_pending_apdu != nullptr) GKI_freebuf(bta_sc_cb.p_pending_apdu);
        bta_sc_cb.p_pending_apdu = nullptr;
        SAP_TransferApduRsp(err_of(cs), nullptr);
      }
      break;
    case SAP_TRANSFER_ATR_REQ_EVT:
      if (card_on(cs) && g_co != nullptr) {
        g_co->atr();
      } else {
        SAP_TransferAtrRsp(err_of(cs), nullptr);
      }
      break;
    case SAP_POWER_SIM_ON_REQ_EVT:
      // Power-on is the one request that needs the card inserted but not yet powered.
      if (cs == BTA_SC_CARD_INSERTED && g_co != nullptr) {
        g_co->sim_on();
      } else {
        SAP_PowerSimOnRsp(err_of(cs));
      }
      break;
    case SAP_POWER_SIM_OFF_REQ_EVT:
      if (card_on(cs) && g_co != nullptr) {
        g_co->sim_off();
      } else {
        SAP_PowerSimOffRsp(err_of(cs));
      }
      break;
    case SAP_RESET_SIM_REQ_EVT:
      if (card_on(cs) && g_co != nullptr) {
        g_co->sim_reset();
      } else {
        SAP_ResetSimRsp(err_of(cs));
      }
      break;
    case SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT:
      bta_sc_card_reader_status_req();
      break;
    default:
      break;
  }
  // Releases an APDU that no case above has taken.
  if (p->p_apdu != nullptr) GKI_freebuf(p->p_apdu);
  return TRUE;
}

BOOLEAN bta_sc_act_ci_apdu(BT_HDR* p) {
  const uint8_t result = static_cast<uint8_t>(p->layer_specific);
  // The pending APDU is kept in this case, and FALSE is returned because the message buffer now
  // belongs to SAP.
  if (result == 10) {
    SAP_TransferApduReq(p);
    return FALSE;
  }
  // The back end has finished with the command, so its buffer can go before the response is sent.
  if (bta_sc_cb.p_pending_apdu != nullptr) GKI_freebuf(bta_sc_cb.p_pending_apdu);
  bta_sc_cb.p_pending_apdu = nullptr;
  if (result == SAP_RESULT_OK) {
    SAP_TransferApduRsp(result, p);
    return FALSE;
  }
  SAP_TransferApduRsp(result, nullptr);
  return TRUE;
}

BOOLEAN bta_sc_act_ci_atr(BT_HDR* p) {
  const uint8_t result = static_cast<uint8_t>(p->layer_specific);
  // On success the message itself becomes the response, so it must not be freed by the caller.
  // Other results carry no ATR and the message is released as usual.
  if (result == SAP_RESULT_OK) {
    SAP_TransferAtrRsp(result, p);
    return FALSE;
  }
  SAP_TransferAtrRsp(result, nullptr);
  return TRUE;
}

BOOLEAN bta_sc_act_ci_sim_on(BT_HDR* p) {
  // Recovered counts as powered in card_on, so APDU and ATR requests are accepted from now on. On
  // failure the status stays as it was.
  if (p->layer_specific == 0) bta_sc_cb.card_status = BTA_SC_CARD_RECOVERED;
  SAP_PowerSimOnRsp(static_cast<uint8_t>(p->layer_specific));
  return TRUE;
}

BOOLEAN bta_sc_act_ci_sim_off(BT_HDR* p) {
  // Back to inserted, the state from which a new power-on request is accepted.
  if (p->layer_specific == 0) bta_sc_cb.card_status = BTA_SC_CARD_INSERTED;
  SAP_PowerSimOffRsp(static_cast<uint8_t>(p->layer_specific));
  return TRUE;
}

// Serves both the reset made for a connect request and one the client asked for; conn_pending
// tells them apart. For result 2 during a connect, the card becomes BTA_SC_CARD_NOT_ACCESSIBLE and
// the client gets SAP_CONN_OK_ONGOING_CALL with its own message size and card status 2.
BOOLEAN bta_sc_act_ci_sim_reset(BT_HDR* p) {
  uint8_t reset_result = 1;
  uint8_t conn_status = SAP_CONN_OK;
  if (p->layer_specific == 0) {
    bta_sc_cb.card_status = BTA_SC_CARD_RESET;
    reset_result = 0;
  } else if (p->layer_specific == 2) {
    bta_sc_cb.card_status = BTA_SC_CARD_NOT_ACCESSIBLE;
    reset_result = 0;
    conn_status = SAP_CONN_OK_ONGOING_CALL;
  }
  if (bta_sc_cb.conn_pending) {
    bta_sc_cb.conn_pending = FALSE;
    SAP_ConnectRsp(conn_status, bta_sc_cb.client_msg_size, bta_sc_cb.card_status);
  } else {
    SAP_ResetSimRsp(reset_result);
  }
  return TRUE;
}

using tBTA_SC_ACTION = BOOLEAN (*)(BT_HDR*);
// Entries follow the event enum one for one: BTA_SC_SAP_EVT is 5 after the first event, so it
// selects the sixth entry. A new event needs its action at the same position.
constexpr tBTA_SC_ACTION bta_sc_action[] = {
    bta_sc_act_api_enable,     bta_sc_act_api_disable, bta_sc_act_api_close, bta_sc_act_api_cardstatus,
    bta_sc_act_api_readerstatus, bta_sc_act_sap_event, bta_sc_act_ci_apdu,   bta_sc_act_ci_atr,
    bta_sc_act_ci_sim_on,      bta_sc_act_ci_sim_off,  bta_sc_act_ci_sim_reset};

}  // namespace

BOOLEAN bta_sc_hdl_event(BT_HDR* p_msg) {
  // Keeps the table index in range; a foreign event is reported as finished with.
  if (p_msg->event < BTA_SC_API_ENABLE_EVT || p_msg->event > BTA_SC_MAX_EVT) return TRUE;
  return bta_sc_action[p_msg->event - BTA_SC_API_ENABLE_EVT](p_msg);
}

void bta_sc_co_install(const tBTA_SC_CO_IF* p_if) { g_co = p_if; }

void BTA_ScEnable(uint8_t sec_mask, const char* p_service_name, uint8_t reader_id, uint32_t reader_flags,
                  uint16_t min_msg_size, uint16_t max_msg_size, tBTA_SC_CBACK* p_cback) {
  // The handler is registered before the enable message is sent, so that the message has somewhere
  // to go.
  bta_sys_register(BTA_ID_SC, &bta_sc_reg);
  auto* p = sc_msg<tBTA_SC_API_ENABLE>(BTA_SC_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->sec_mask = sec_mask;
  p->reader_id = reader_id;
  p->reader_flags = reader_flags;
  p->min_msg_size = min_msg_size;
  p->max_msg_size = max_msg_size;
  p->p_cback = p_cback;
  // At most 32 characters are copied into a zeroed 33-byte array, so a longer name is cut but
  // still terminated. A null name leaves it empty.
  if (p_service_name != nullptr) std::strncpy(p->name, p_service_name, BTA_SC_MAX_NAME);
  bta_sys_sendmsg(p);
}

void BTA_ScDisable() {
  bta_sys_deregister(BTA_ID_SC);
  post(BTA_SC_API_DISABLE_EVT, 0);
}
void BTA_ScClose(uint8_t type) { post(BTA_SC_API_CLOSE_EVT, type); }
void BTA_ScCardStatus(uint8_t status) { post(BTA_SC_API_CARDSTATUS_EVT, status); }
void BTA_ScReaderStatus(uint8_t status) { post(BTA_SC_API_READERSTATUS_EVT, status); }

void bta_sc_ci_sim_reset(uint8_t result) { post(BTA_SC_CI_SIM_RESET_EVT, result); }
void bta_sc_ci_sim_on(uint8_t result) { post(BTA_SC_CI_SIM_ON_EVT, result); }
void bta_sc_ci_sim_off(uint8_t result) { post(BTA_SC_CI_SIM_OFF_EVT, result); }
void bta_sc_ci_atr(uint8_t result, const uint8_t* p_atr, uint16_t len) {
  // Bytes are kept only for result 0, the one case in which the action forwards the buffer.
  post_buf(BTA_SC_CI_ATR_EVT, result, p_atr, len, result == 0);
}
void bta_sc_ci_apdu(uint8_t result, const uint8_t* p_apdu, uint16_t len) {
  // Results 0 and 10 are the two for which bta_sc_act_ci_apdu passes the buffer on, so only they
  // keep their bytes.
  post_buf(BTA_SC_CI_APDU_EVT, result, p_apdu, len, result == 0 || result == 10);
}

// Copies what the event needs into a message and leaves the work to bta_sc_act_sap_event.
void bta_sc_sap_cback(uint8_t event, tSAP_EVT_DATA* p_data) {
  auto* p = sc_msg<tBTA_SC_SAP_MSG>(BTA_SC_SAP_EVT);
  if (p == nullptr) {
    // An APDU event hands over its buffer, so with no message to carry it the buffer has to be
    // freed here or it would leak.
    if (event == SAP_TRANSFER_APDU_REQ_EVT && p_data != nullptr && p_data->p_apdu != nullptr) GKI_freebuf(p_data->p_apdu);
    return;
  }
  p->sap_event = event;
  if (p_data != nullptr) {
    if (event == SAP_RFC_OPEN_EVT && p_data->bd_addr != nullptr) std::memcpy(p->bd_addr, p_data->bd_addr, BD_ADDR_LEN);
    if (event == SAP_CONNECT_REQ_EVT) p->max_msg_size = p_data->max_msg_size;
    // Only the pointer moves; the message now owns the APDU.
    if (event == SAP_TRANSFER_APDU_REQ_EVT) p->p_apdu = p_data->p_apdu;
  }
  bta_sys_sendmsg(p);
}
