// The SIM access server: one RFCOMM server port, SAP messages parsed into
// requests for the user (the SIM card module) and its responses sent back.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Message ids.
enum : uint8_t {
  SAP_CONNECT_REQ = 0,
  SAP_CONNECT_RESP = 1,
  SAP_DISCONNECT_REQ = 2,
  SAP_DISCONNECT_RESP = 3,
  SAP_DISCONNECT_IND = 4,
  SAP_TRANSFER_APDU_REQ = 5,
  SAP_TRANSFER_APDU_RESP = 6,
  SAP_TRANSFER_ATR_REQ = 7,
  SAP_TRANSFER_ATR_RESP = 8,
  SAP_POWER_SIM_OFF_REQ = 9,
  SAP_POWER_SIM_OFF_RESP = 10,
  SAP_POWER_SIM_ON_REQ = 11,
  SAP_POWER_SIM_ON_RESP = 12,
  SAP_RESET_SIM_REQ = 13,
  SAP_RESET_SIM_RESP = 14,
  SAP_TRANSFER_CARD_READER_STATUS_REQ = 15,
  SAP_TRANSFER_CARD_READER_STATUS_RESP = 16,
  SAP_STATUS_IND = 17,
  SAP_ERROR_RESP = 18,
  SAP_MSGID_MAX = 18,
};

// Parameter ids.
enum : uint8_t {
  SAP_PARAM_MAX_MSG_SIZE = 0,
  SAP_PARAM_CONNECTION_STATUS = 1,
  SAP_PARAM_RESULT_CODE = 2,
  SAP_PARAM_DISCONNECTION_TYPE = 3,
  SAP_PARAM_COMMAND_APDU = 4,
  SAP_PARAM_RESPONSE_APDU = 5,
  SAP_PARAM_ATR = 6,
  SAP_PARAM_CARD_READER_STATUS = 7,
  SAP_PARAM_STATUS_CHANGE = 8,
  SAP_PARAM_MAX = 8,
};

// ConnectionStatus values.
enum : uint8_t {
  SAP_CONN_OK = 0,
  SAP_CONN_ERR = 1,
  SAP_CONN_MSG_SIZE_TOO_LARGE = 2,
  SAP_CONN_MSG_SIZE_TOO_SMALL = 3,
  SAP_CONN_OK_ONGOING_CALL = 4,
};

// ResultCode values.
enum : uint8_t {
  SAP_RESULT_OK = 0,
  SAP_RESULT_NO_REASON = 1,
  SAP_RESULT_CARD_NOT_ACCESSIBLE = 2,
  SAP_RESULT_CARD_POWERED_OFF = 3,
  SAP_RESULT_CARD_REMOVED = 4,
  SAP_RESULT_CARD_POWERED_ON = 5,
  SAP_RESULT_DATA_NOT_AVAILABLE = 6,
  SAP_RESULT_NOT_SUPPORTED = 7,
};

enum : uint8_t { SAP_DISC_GRACEFUL = 0, SAP_DISC_IMMEDIATE = 1 };

// Server events to the callback.
enum : uint8_t {
  SAP_RFC_OPEN_EVT = 0,
  SAP_RFC_CLOSE_EVT = 1,
  SAP_CONNECT_REQ_EVT = 2,
  SAP_DISCONNECT_REQ_EVT = 3,
  SAP_TRANSFER_APDU_REQ_EVT = 4,
  SAP_TRANSFER_ATR_REQ_EVT = 5,
  SAP_POWER_SIM_ON_REQ_EVT = 6,
  SAP_POWER_SIM_OFF_REQ_EVT = 7,
  SAP_RESET_SIM_REQ_EVT = 8,
  SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT = 9,
  SAP_NO_EVT = 255,
};

// Event data: the peer's address (event 0), the client's MaxMsgSize (2) or
// the CommandAPDU buffer (4, owned by the callee from then on; null when it
// could not be buffered).
union tSAP_EVT_DATA {
  const uint8_t* bd_addr;
  uint16_t max_msg_size;
  BT_HDR* p_apdu;
};
using tSAP_CBACK = void(uint8_t event, tSAP_EVT_DATA* p_data);

struct tSAP_START_PARAMS {
  tSAP_CBACK* p_cback;
  uint16_t rfc_mtu;
  uint8_t scn;
  uint8_t sec_mask;
  const char* p_service_name;
};

enum : uint8_t { SAP_SUCCESS = 0, SAP_ERR_PORT = 1, SAP_ERR_STARTED = 2, SAP_ERR_NO_RESOURCES = 3, SAP_ERR_SECURITY = 4 };

// The SIM access security service id and the RFCOMM service class of the port.
constexpr uint8_t BTM_SEC_SERVICE_SAP = 40;

BT_TRACE_LAYER_LEVEL(sap_trace_level, SAP_SetTraceLevel)

void SAP_Init();
uint8_t SAP_AddRecord(const char* p_service_name, uint8_t scn, uint32_t sdp_handle);
uint8_t SAP_StartServer(const tSAP_START_PARAMS* p_params);
void SAP_StopServer();

void SAP_ConnectRsp(uint8_t status, uint16_t max_msg_size, uint8_t card_status);
void SAP_DisconnectRsp();
void SAP_DisconnectInd(uint8_t type);
void SAP_TransferApduRsp(uint8_t result, BT_HDR* p_apdu);
void SAP_TransferAtrRsp(uint8_t result, BT_HDR* p_atr);
void SAP_PowerSimOffRsp(uint8_t result);
void SAP_PowerSimOnRsp(uint8_t result);
void SAP_ResetSimRsp(uint8_t result);
void SAP_CardReaderStatusRsp(uint8_t result, uint8_t status);
void SAP_StatusInd(uint8_t status);
void SAP_TransferApduReq(BT_HDR* p_apdu);

// A buffer for a variable-length parameter of len bytes: data at offset 16,
// the room in front for the message and parameter headers.
BT_HDR* SAP_GetMsgBuf(uint16_t len);

// Timer type 68.
void sap_process_timeout();
// Class 0x3A; the caller frees the buffer.
void sap_proc_btu_event(BT_HDR* p_msg);
