// SIM Access messages: the resumable byte parser, validation, the
// formatter and the names of ids. Message, parameter and result values are
// the SIM Access Profile's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"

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
  SAP_NUM_MSG_IDS = 19,
};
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
  SAP_NUM_PARAM_IDS = 9,
};
constexpr uint8_t SAP_MAX_PARAMS = 2;

// A parameter's value: the number of a fixed-length parameter, or for a
// variable-length one (CommandAPDU, ResponseAPDU, ATR) a kernel buffer whose
// header length is the value's length (null when it could not be kept).
struct tSAP_PARAM {
  uint8_t id;
  uintptr_t value;
};
struct tSAP_MSG {
  uint8_t msg_id;
  uint8_t num_params;
  tSAP_PARAM param[SAP_MAX_PARAMS];
};

enum : uint8_t { SAP_PARSE_OK = 0, SAP_PARSE_INCOMPLETE = 1, SAP_PARSE_INVALID = 2, SAP_PARSE_ERROR = 3 };

struct tSAP_PARSER {
  uint8_t state;
  uint8_t param;       // the parameter being read
  uint32_t len;        // its length
  uint32_t rounded;    // its length rounded up to 4, in 32 bits
  uint32_t count;      // value bytes taken
  uint32_t max_len;    // longest value taken (0: SAP_MAX_PARAM_LEN)
  tSAP_MSG msg;
};
// No value longer than a message a server takes.
constexpr uint32_t SAP_MAX_PARAM_LEN = 4096;

const char* sap_util_msgid_str(uint8_t msg_id);
// The value length of a parameter id (0: variable, 0xFF: not an id).
uint8_t sap_util_param_len(uint8_t param_id);
// Clears the parser (frees a value buffer it holds); `max_len` bounds the
// values it takes (0: SAP_MAX_PARAM_LEN).
void sap_util_parser_reset(tSAP_PARSER* p, uint32_t max_len);
// Takes bytes until a message is complete or all are taken: the result, the
// bytes taken in *p_consumed and, for results 0 and 2, the message (whose
// value buffers become the caller's).
uint8_t sap_util_parse_msg(tSAP_PARSER* p, const uint8_t* p_data, uint16_t count, uint16_t* p_consumed,
                           tSAP_MSG* p_msg);
// 0 when the message has the parameters its id needs, else 2.
uint8_t sap_util_validate_msg(const tSAP_MSG* p_msg);
// The message's bytes: the length written, 0 when it does not fit `cap`.
size_t sap_util_fmt_msg(const tSAP_MSG* p_msg, uint8_t* out, size_t cap);
// Frees the value buffers of a message.
void sap_util_free_msg(tSAP_MSG* p_msg);

// The SIM Access server's service record: 0, or 3 when an attribute could not be added.
uint8_t SAP_AddRecord(const char* p_service_name, uint8_t scn, uint32_t sdp_handle);
