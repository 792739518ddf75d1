// The SIM access server's start-up, its API, its RFCOMM port and the
// disconnection timer.
#include <cstring>

#include "devmgr/btm_api.h"
#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "sdp/sdp_api.h"
#include "sap/sap_int.h"

// The one control block that the API calls, the port events and the timer all work on. SAP_Init
// must zero it before anything else here runs, and started then decides whether calls and events
// reach the state machine or are dropped. Since there is a single block, only one server and one
// port can exist at a time.
tSAP_CB sap_cb;

namespace {

constexpr uint16_t SAP_UUID_SIM_ACCESS = 0x112D;
constexpr uint16_t SAP_UUID_GENERIC_TELEPHONY = 0x1204;
// Major version in the high byte, minor in the low one, so 0x0102 announces 1.2.
constexpr uint16_t SAP_PROFILE_VERSION = 0x0102;
constexpr uint16_t SAP_RFC_UUID = 0x1101;
constexpr size_t SAP_MAX_SERVICE_NAME = 21;
constexpr uint16_t SAP_PSM_RFCOMM = 3;
constexpr uint32_t SAP_MX_PROTO_RFCOMM = 3;

// The common gate from the API to the state machine. The message lives on the caller's stack, but
// a parameter may own a GKI buffer, so a stopped server has to release it here or it would leak.
void sap_send(uint8_t event, tSAP_MSG* p_msg) {
  if (!sap_cb.started) {
    sap_util_free_msg(p_msg);
    return;
  }
  sap_ssm_execute(event, p_msg);
}

void sap_send_result(uint8_t msg_id, uint8_t result) {
  tSAP_MSG msg{};
  msg.msg_id = msg_id;
  msg.num_params = 1;
  msg.params[0].param_id = SAP_PARAM_RESULT_CODE;
  msg.params[0].value = result;
  sap_send(SAP_SSM_SERVER_RESP_EVT, &msg);
}

// A response with ResultCode and, with result 0, a variable parameter from
// the user's buffer; otherwise the buffer is freed.
void sap_send_result_buf(uint8_t msg_id, uint8_t result, uint8_t param_id, BT_HDR* p_buf) {
  tSAP_MSG msg{};
  msg.msg_id = msg_id;
  msg.num_params = 1;
  msg.params[0].param_id = SAP_PARAM_RESULT_CODE;
  msg.params[0].value = result;
  // The count goes to 2 only when a buffer is really there, so a variable parameter is never
  // announced with a null p_buf.
  if (result == SAP_RESULT_OK && p_buf != nullptr) {
    msg.num_params = 2;
    msg.params[1].param_id = param_id;
    msg.params[1].p_buf = p_buf;
  } else if (p_buf != nullptr) {
    GKI_freebuf(p_buf);
  }
  sap_send(SAP_SSM_SERVER_RESP_EVT, &msg);
}

// Drains the port in 64-byte chunks and feeds them to the parser. A chunk may hold several
// messages or part of one; an unfinished message stays in sap_cb.parser and is continued by the
// next chunk or the next receive event.
void sap_read_port() {
  uint8_t chunk[SAP_READ_CHUNK];
  bool parse_error = false;
  uint16_t got = 0;
  do {
    got = 0;
    if (PORT_ReadData(sap_cb.port_handle, chunk, sizeof(chunk), &got) != PORT_SUCCESS) break;
    if (got > sizeof(chunk)) got = sizeof(chunk);
    uint16_t done = 0;
    while (done < got) {
      uint16_t used = 0;
      tSAP_MSG msg{};
      // Looked up again for each parse, because handling the previous message may have led to a
      // CONNECT_RESP that agreed a size. Until then the limit is 300 bytes.
      const uint16_t limit = sap_cb.max_msg_size != 0 ? sap_cb.max_msg_size : SAP_DEFAULT_MAX_MSG_SIZE;
      const uint8_t res = sap_util_parse_msg(&sap_cb.parser, chunk + done, static_cast<uint16_t>(got - done), &used,
                                             &msg, limit);
      done = static_cast<uint16_t>(done + used);
      // A parse that consumes nothing would repeat forever on the same bytes, so the rest of the
      // chunk is dropped.
      if (used == 0) done = got;
      switch (res) {
        case SAP_PARSE_OK:
          SAP_TRACE_DEBUG("Received SIM Access %s message.", sap_util_msgid_str(msg.msg_id));
          sap_ssm_req_evt(&msg);
          break;
        case SAP_PARSE_INVALID:
          SAP_TRACE_DEBUG("Error: received SIM Access %s message with invalid params", sap_util_msgid_str(msg.msg_id));
          // The id is replaced only after the trace above has printed the original one.
          msg.msg_id = SAP_ERROR_RESP;
          sap_ssm_req_evt(&msg);
          break;
        case SAP_PARSE_ERROR:
          parse_error = true;
          break;
        default:
          break;
      }
      // A response may have closed the connection under us.
      if (!sap_cb.started || sap_cb.state == SAP_ST_NOT_CONN) return;
    }
  } while (got == SAP_READ_CHUNK);
  // Handled after the loop, so one call answers with a single error response however many parse
  // errors it met.
  if (parse_error) {
    sap_util_parser_reset(&sap_cb.parser);
    tSAP_MSG err{};
    err.msg_id = SAP_ERROR_RESP;
    sap_ssm_req_evt(&err);
  }
}

}  // namespace

void SAP_Init() {
  std::memset(&sap_cb, 0, sizeof(sap_cb));
  SAP_SetTraceLevel(2);
}

uint8_t SAP_AddRecord(const char* p_service_name, uint8_t scn, uint32_t sdp_handle) {
  bool ok = true;
  tSDP_PROTOCOL_ELEM proto[2]{};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 0;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  // The call stands left of && ok so that it still runs after an earlier step failed; the result
  // is a success only if every step succeeded.
  ok = SDP_AddProtocolList(sdp_handle, 2, proto) && ok;
  const uint16_t classes[2] = {SAP_UUID_SIM_ACCESS, SAP_UUID_GENERIC_TELEPHONY};
  ok = SDP_AddServiceClassIdList(sdp_handle, 2, classes) && ok;
  ok = SDP_AddProfileDescriptorList(sdp_handle, SAP_UUID_SIM_ACCESS, SAP_PROFILE_VERSION) && ok;
  if (p_service_name != nullptr && p_service_name[0] != '\0') {
    // Cuts the name to 21 bytes without a terminator: a 30-character name is stored as its first
    // 21.
    const size_t n = strnlen(p_service_name, SAP_MAX_SERVICE_NAME);
    ok = SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(n),
                          reinterpret_cast<const uint8_t*>(p_service_name)) &&
         ok;
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok = SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) && ok;
  return ok ? SAP_SUCCESS : SAP_ERR_NO_RESOURCES;
}

uint8_t SAP_StartServer(const tSAP_START_PARAMS* p_params) {
  SAP_TRACE_API("SAP_StartServer");
  if (sap_cb.started) return SAP_ERR_STARTED;
  sap_cb.p_cback = p_params->p_cback;
  sap_cb.scn = p_params->scn;
  sap_cb.rfc_mtu = p_params->rfc_mtu;
  // The security requirement is registered before the port opens, so it is already in place when a
  // client can first connect.
  if (!BTM_SetSecurityLevel(FALSE, p_params->p_service_name != nullptr ? p_params->p_service_name : "",
                            BTM_SEC_SERVICE_SAP, p_params->sec_mask, SAP_PSM_RFCOMM, SAP_MX_PROTO_RFCOMM,
                            p_params->scn))
    return SAP_ERR_SECURITY;
  static const BD_ADDR kAny = {};
  if (sap_rfc_open(&sap_cb.port_handle, TRUE, kAny, p_params->scn, p_params->rfc_mtu) != 0) return SAP_ERR_PORT;
  sap_cb.state = SAP_ST_NOT_CONN;
  sap_cb.substate = SAP_SUB_NEGOTIATING;
  // Set last, so that a failed return above leaves the server stopped and the start can be tried
  // again.
  sap_cb.started = TRUE;
  return SAP_SUCCESS;
}

void SAP_StopServer() {
  SAP_TRACE_API("SAP_StopServer");
  if (!sap_cb.started) return;
  // The indication must go first, while the connection can still carry it; the stop event follows.
  SAP_DisconnectInd(SAP_DISC_IMMEDIATE);
  sap_ssm_execute(SAP_SSM_STOP_SERVER_EVT, nullptr);
}

void SAP_ConnectRsp(uint8_t status, uint16_t max_msg_size, uint8_t card_status) {
  SAP_TRACE_API("SAP_ConnectRsp");
  tSAP_MSG msg{};
  msg.msg_id = SAP_CONNECT_RESP;
  msg.num_params = 1;
  msg.params[0].param_id = SAP_PARAM_CONNECTION_STATUS;
  msg.params[0].value = status;
  // Only the two size refusals carry MaxMsgSize: status 2 with size 200 sends both parameters,
  // status 0 sends the status alone and ignores max_msg_size.
  if (status == SAP_CONN_MSG_SIZE_TOO_LARGE || status == SAP_CONN_MSG_SIZE_TOO_SMALL) {
    msg.num_params = 2;
    msg.params[1].param_id = SAP_PARAM_MAX_MSG_SIZE;
    msg.params[1].value = max_msg_size;
  }
  // Stored before sending, so the value is in place while the state machine handles the response.
  if (sap_cb.started) sap_cb.card_status = card_status;
  sap_send(SAP_SSM_SERVER_RESP_EVT, &msg);
}

void SAP_DisconnectRsp() {
  SAP_TRACE_API("SAP_DisconnectRsp");
  tSAP_MSG msg{};
  msg.msg_id = SAP_DISCONNECT_RESP;
  sap_send(SAP_SSM_SERVER_RESP_EVT, &msg);
}

void SAP_DisconnectInd(uint8_t type) {
  SAP_TRACE_API("SAP_DisconnectInd");
  tSAP_MSG msg{};
  msg.msg_id = SAP_DISCONNECT_IND;
  msg.num_params = 1;
  msg.params[0].param_id = SAP_PARAM_DISCONNECTION_TYPE;
  msg.params[0].value = type;
  sap_send(SAP_SSM_SERVER_IND_EVT, &msg);
}

// Takes over p_apdu on every path: it is freed if the server is stopped or the result is not 0,
// and otherwise travels in the message.
void SAP_TransferApduRsp(uint8_t result, BT_HDR* p_apdu) {
  SAP_TRACE_API("SAP_TransferApduRsp");
  if (!sap_cb.started) {
    if (p_apdu != nullptr) GKI_freebuf(p_apdu);
    return;
  }
  sap_send_result_buf(SAP_TRANSFER_APDU_RESP, result, SAP_PARAM_RESPONSE_APDU, p_apdu);
}

void SAP_TransferAtrRsp(uint8_t result, BT_HDR* p_atr) {
  SAP_TRACE_API("SAP_TransferAtrRsp");
  if (!sap_cb.started) {
    if (p_atr != nullptr) GKI_freebuf(p_atr);
    return;
  }
  sap_send_result_buf(SAP_TRANSFER_ATR_RESP, result, SAP_PARAM_ATR, p_atr);
}

void SAP_PowerSimOffRsp(uint8_t result) {
  SAP_TRACE_API("SAP_PowerSimOffRsp");
  sap_send_result(SAP_POWER_SIM_OFF_RESP, result);
}

void SAP_PowerSimOnRsp(uint8_t result) {
  SAP_TRACE_API("SAP_PowerSimOnRsp");
  sap_send_result(SAP_POWER_SIM_ON_RESP, result);
}

void SAP_ResetSimRsp(uint8_t result) {
  SAP_TRACE_API("SAP_ResetSimRsp");
  sap_send_result(SAP_RESET_SIM_RESP, result);
}

void SAP_CardReaderStatusRsp(uint8_t result, uint8_t status) {
  SAP_TRACE_API("SAP_CardStatusRsp");
  tSAP_MSG msg{};
  msg.msg_id = SAP_TRANSFER_CARD_READER_STATUS_RESP;
  msg.num_params = 2;
  msg.params[0].param_id = SAP_PARAM_RESULT_CODE;
  msg.params[0].value = result;
  msg.params[1].param_id = SAP_PARAM_CARD_READER_STATUS;
  msg.params[1].value = status;
  sap_send(SAP_SSM_SERVER_RESP_EVT, &msg);
}

void SAP_StatusInd(uint8_t status) {
  SAP_TRACE_API("SAP_StatusInd");
  tSAP_MSG msg{};
  msg.msg_id = SAP_STATUS_IND;
  msg.num_params = 1;
  msg.params[0].param_id = SAP_PARAM_STATUS_CHANGE;
  msg.params[0].value = status;
  sap_send(SAP_SSM_SERVER_IND_EVT, &msg);
}

// Takes over the buffer. Although the id is a request, it enters the state machine as a server
// indication, since it comes from the local user and not from the client.
void SAP_TransferApduReq(BT_HDR* p_apdu) {
  SAP_TRACE_API("SAP_TransferApduReq");
  if (p_apdu == nullptr) return;
  tSAP_MSG msg{};
  msg.msg_id = SAP_TRANSFER_APDU_REQ;
  msg.num_params = 1;
  msg.params[0].param_id = SAP_PARAM_COMMAND_APDU;
  msg.params[0].p_buf = p_apdu;
  sap_send(SAP_SSM_SERVER_IND_EVT, &msg);
}

BT_HDR* SAP_GetMsgBuf(uint16_t len) {
  SAP_TRACE_API("SAP_GetMsgBuf");
  // Summed in 32 bits, so a len near 0xFFFF cannot wrap and slip under the limit. The extra 24
  // bytes are 16 in front of the data and 8 behind it: len 100 needs the header plus 124.
  const uint32_t need = sizeof(BT_HDR) + static_cast<uint32_t>(len) + 24;
  if (need > GKI_MAX_BUF_SIZE) return nullptr;
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(need)));
  if (p == nullptr) return nullptr;
  p->len = len;
  p->offset = 16;
  p->event = 0;
  p->layer_specific = 0;
  return p;
}

int sap_rfc_open(uint16_t* p_handle, BOOLEAN is_server, const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu) {
  if (RFCOMM_CreateConnection(SAP_RFC_UUID, scn, is_server, mtu, bd_addr, p_handle, nullptr) != PORT_SUCCESS) return 1;
  // The callback and mask are set by handle, which exists only once the connection has been
  // created. Returns 0 on success and 1 on failure.
  PORT_SetEventCallback(*p_handle, sap_rfc_cback);
  PORT_SetEventMask(*p_handle, SAP_PORT_EV_MASK);
  return 0;
}

void sap_rfc_close(uint16_t handle) { RFCOMM_RemoveConnection(handle); }

// Does no work in the RFCOMM callback itself: it posts the event to the BTU task, where
// sap_proc_btu_event runs the state machine.
void sap_rfc_cback(uint32_t event, uint16_t handle) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 8));
  if (p == nullptr) {
    SAP_TRACE_ERROR("Unable to allocate message buffer for RFCOMM event.");
    return;
  }
  p->event = BTU_EVT_SAP;
  p->len = 8;
  p->offset = 0;
  p->layer_specific = 0;
  uint8_t* d = reinterpret_cast<uint8_t*>(p + 1);
  // Widened so the payload is two 4-byte words, mask then handle, 8 bytes in all.
  // sap_proc_btu_event reads the same layout, so change both together.
  const uint32_t h = handle;
  std::memcpy(d, &event, 4);
  std::memcpy(d + 4, &h, 4);
  GKI_send_msg(BTU_TASK, 0, p);
}

void sap_proc_btu_event(BT_HDR* p_msg) {
  if (p_msg == nullptr || p_msg->len < 8) return;
  uint32_t mask = 0;
  uint32_t handle = 0;
  const uint8_t* d = reinterpret_cast<const uint8_t*>(p_msg + 1) + p_msg->offset;
  std::memcpy(&mask, d, 4);
  std::memcpy(&handle, d + 4, 4);
  // The message may have waited in the queue while the server stopped or reopened on another port,
  // so events for any other handle are ignored.
  if (!sap_cb.started || handle != sap_cb.port_handle) return;
  if (mask & PORT_EVT_CONNECTED) {
    uint16_t lcid = 0;
    // Cleared first so that an earlier client's address cannot remain if the lookup fills in
    // nothing.
    std::memset(sap_cb.peer_addr, 0, BD_ADDR_LEN);
    PORT_CheckConnection(sap_cb.port_handle, sap_cb.peer_addr, &lcid);
    sap_ssm_execute(SAP_SSM_RFC_OPEN_EVT, nullptr);
    // One mask can report both; the open is run first so that the close acts on an opened
    // connection.
    if (mask & PORT_EVT_CLOSED) sap_ssm_execute(SAP_SSM_RFC_CLOSE_EVT, nullptr);
  } else if (mask & PORT_EVT_CLOSED) {
    sap_ssm_execute(SAP_SSM_RFC_CLOSE_EVT, nullptr);
  }
  // The state is tested afresh before each step, as a close above or the step before may have
  // ended the connection. Queued output goes ahead of reading, which can produce new responses.
  if ((mask & PORT_EVT_TX_EMPTY) && sap_cb.state != SAP_ST_NOT_CONN) sap_util_send_queued();
  if ((mask & PORT_EVT_RX_DATA) && sap_cb.state != SAP_ST_NOT_CONN) sap_read_port();
}

void sap_process_timeout() {
  SAP_TRACE_DEBUG("Disconnection timer expired");
  // An expiry that arrives after the server has stopped is ignored.
  if (sap_cb.started) sap_ssm_execute(SAP_SSM_TIMEOUT_EVT, nullptr);
}
