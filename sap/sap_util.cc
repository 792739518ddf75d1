/*
 * Turns a byte stream into SIM Access messages and messages back into bytes. The parser advances
 * one byte at a time and keeps its place in tSAP_PARSER, so a message may arrive split over many
 * calls. A variable-length value is gathered in a GKI buffer whose address is stored in the
 * parameter; when the message completes, that buffer passes to the caller. The formatter writes
 * into the caller's memory and frees nothing, so sap_util_free_msg remains the caller's task.
 */
#include "sap/sap_util.h"

#include <cstring>

#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

constexpr const char* kMsgNames[SAP_NUM_MSG_IDS] = {
    "CONNECT_REQ",       "CONNECT_RESP",       "DISCONNECT_REQ",       "DISCONNECT_RESP",
    "DISCONNECT_IND",    "TRANSFER_APDU_REQ",  "TRANSFER_APDU_RESP",   "TRANSFER_ATR_REQ",
    "TRANSFER_ATR_RESP", "POWER_SIM_OFF_REQ",  "POWER_SIM_OFF_RESP",   "POWER_SIM_ON_REQ",
    "POWER_SIM_ON_RESP", "RESET_SIM_REQ",      "RESET_SIM_RESP",       "TRANSFER_CARD_READER_STATUS_REQ",
    "TRANSFER_CARD_READER_STATUS_RESP",        "STATUS_IND",           "ERROR_RESP",
};
// Value length by parameter id. Zero marks the variable-length ones, whose value is a buffer
// address rather than a number.
constexpr uint8_t kParamLen[SAP_NUM_PARAM_IDS] = {2, 1, 1, 1, 0, 0, 0, 1, 1};

// One state per header byte, then one for the value with its padding. ST_ID is 0, so a zeroed
// parser is ready for a new message.
enum : uint8_t {
  ST_ID, ST_COUNT, ST_RES1, ST_RES2, ST_PID, ST_PRES, ST_LEN_HI, ST_LEN_LO, ST_VALUE, ST_ERROR,
};

// Values are padded to 4 bytes on the wire: 5 becomes 8, while 0 and 8 stay as they are.
uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

bool variable(uint8_t id) { return id < SAP_NUM_PARAM_IDS && kParamLen[id] == 0; }

BT_HDR* value_buf(const tSAP_PARAM& prm) { return reinterpret_cast<BT_HDR*>(prm.value); }

// The message is complete once its last parameter (or its header) is read.
bool next_param(tSAP_PARSER* p) {
  ++p->param;
  if (p->param >= p->msg.num_params) return true;
  p->state = ST_PID;
  return false;
}

}  // namespace

const char* sap_util_msgid_str(uint8_t msg_id) { return msg_id < SAP_NUM_MSG_IDS ? kMsgNames[msg_id] : "UNKNOWN"; }

uint8_t sap_util_param_len(uint8_t param_id) { return param_id < SAP_NUM_PARAM_IDS ? kParamLen[param_id] : 0xFF; }

// Also fits a half-read message: parameters not yet reached are zero, and id 0 has a fixed length.
// Clearing the value makes a second call harmless.
void sap_util_free_msg(tSAP_MSG* m) {
  for (uint8_t i = 0; i < m->num_params && i < SAP_MAX_PARAMS; ++i) {
    if (variable(m->param[i].id) && m->param[i].value != 0) GKI_freebuf(value_buf(m->param[i]));
    m->param[i].value = 0;
  }
}

void sap_util_parser_reset(tSAP_PARSER* p, uint32_t max_len) {
  // Frees first, because the assignment below would lose the buffer addresses. The parser must
  // therefore be initialised before its first reset.
  sap_util_free_msg(&p->msg);
  *p = tSAP_PARSER{};
  p->max_len = max_len == 0 ? SAP_MAX_PARAM_LEN : max_len;
}

// Checks the number and ids of a request's parameters, not their values: a CommandAPDU whose
// buffer is null still passes. Other message ids are accepted as they are.
uint8_t sap_util_validate_msg(const tSAP_MSG* m) {
  auto one = [&](uint8_t pid) { return m->num_params == 1 && m->param[0].id == pid; };
  switch (m->msg_id) {
    case SAP_CONNECT_REQ: return one(SAP_PARAM_MAX_MSG_SIZE) ? SAP_PARSE_OK : SAP_PARSE_INVALID;
    case SAP_TRANSFER_APDU_REQ: return one(SAP_PARAM_COMMAND_APDU) ? SAP_PARSE_OK : SAP_PARSE_INVALID;
    case SAP_DISCONNECT_REQ:
    case SAP_TRANSFER_ATR_REQ:
    case SAP_POWER_SIM_OFF_REQ:
    case SAP_POWER_SIM_ON_REQ:
    case SAP_RESET_SIM_REQ:
    case SAP_TRANSFER_CARD_READER_STATUS_REQ: return m->num_params == 0 ? SAP_PARSE_OK : SAP_PARSE_INVALID;
    default: return SAP_PARSE_OK;
  }
}

// Stops after one message, so a caller with more bytes calls again from *p_consumed on.
uint8_t sap_util_parse_msg(tSAP_PARSER* p, const uint8_t* p_data, uint16_t count, uint16_t* p_consumed,
                           tSAP_MSG* p_msg) {
  if (p->max_len == 0) p->max_len = SAP_MAX_PARAM_LEN;
  hvp::ByteReader r(p_data, p_data != nullptr ? count : 0);
  bool done = false;
  while (!done && !r.empty() && p->state != ST_ERROR) {
    const uint8_t b = r.u8();
    switch (p->state) {
      case ST_ID:
        sap_util_free_msg(&p->msg);
        p->msg = tSAP_MSG{};
        p->msg.msg_id = b;
        p->param = 0;
        p->state = ST_COUNT;
        break;
      case ST_COUNT:
        // A larger count would index past the end of the parameter array.
        if (b > SAP_MAX_PARAMS) {
          p->state = ST_ERROR;
          break;
        }
        p->msg.num_params = b;
        p->state = ST_RES1;
        break;
      case ST_RES1:
        p->state = ST_RES2;
        break;
      case ST_RES2:
        if (p->msg.num_params == 0) {
          done = true;
        } else {
          p->state = ST_PID;
        }
        break;
      case ST_PID:
        if (b >= SAP_NUM_PARAM_IDS) {
          p->state = ST_ERROR;
          break;
        }
        p->msg.param[p->param] = {b, 0};
        p->state = ST_PRES;
        break;
      case ST_PRES:
        p->state = ST_LEN_HI;
        break;
      case ST_LEN_HI:
        p->len = static_cast<uint32_t>(b) << 8;
        p->state = ST_LEN_LO;
        break;
      case ST_LEN_LO: {
        p->len |= b;
        p->rounded = round4(p->len);  // 32 bits: 0xFFFF rounds to 0x10000, never to 0
        p->count = 0;
        tSAP_PARAM& prm = p->msg.param[p->param];
        if (variable(prm.id)) {
          if (p->len > p->max_len) {  // longer than any message taken
            p->state = ST_ERROR;
            break;
          }
          auto* buf = p->rounded + 8 <= GKI_MAX_BUF_SIZE
                          ? static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + p->rounded + 8)))
                          : nullptr;
          if (buf != nullptr) {
            buf->event = 0;
            buf->offset = 0;
            buf->layer_specific = 0;
            buf->len = static_cast<uint16_t>(p->len);
          }
          prm.value = reinterpret_cast<uintptr_t>(buf);  // null: the bytes are skipped
        } else if (p->rounded > round4(kParamLen[prm.id])) {
          p->state = ST_ERROR;
          break;
        }
        // An empty value has no bytes to wait for; ST_VALUE would swallow the start of what
        // follows.
        if (p->rounded == 0) {
          done = next_param(p);
        } else {
          p->state = ST_VALUE;
        }
        break;
      }
      case ST_VALUE: {
        tSAP_PARAM& prm = p->msg.param[p->param];
        if (variable(prm.id)) {
          // Padding is counted but not stored: with length 5, bytes 0 to 4 are kept, 5 to 7
          // dropped, and the parameter ends at count 8.
          if (prm.value != 0 && p->count < p->len) bt_hdr_data(value_buf(prm))[p->count] = b;
        } else if (p->count < p->len) {
          // Most significant byte first: 0x01 then 0x2C gives 300.
          prm.value = (prm.value << 8) | b;
        }
        if (++p->count == p->rounded) done = next_param(p);
        break;
      }
      default:
        break;
    }
  }
  if (p_consumed != nullptr) *p_consumed = static_cast<uint16_t>(r.pos());
  // The error lasts until sap_util_parser_reset, which also frees any buffers gathered so far;
  // until then further calls take no bytes.
  if (p->state == ST_ERROR) return SAP_PARSE_ERROR;
  if (!done) return SAP_PARSE_INCOMPLETE;
  // The message and its buffers are the caller's now.
  *p_msg = p->msg;
  // The parser forgets the buffers, so its next free cannot touch what the caller now owns.
  p->msg = tSAP_MSG{};
  p->state = ST_ID;
  return sap_util_validate_msg(p_msg);
}

// A null message, too many parameters or an unknown parameter id also give 0. A lone ResultCode
// takes 12 bytes: 4 of message header, 4 of parameter header, and 1 of value padded to 4.
size_t sap_util_fmt_msg(const tSAP_MSG* m, uint8_t* out, size_t cap) {
  if (m == nullptr || m->num_params > SAP_MAX_PARAMS) return 0;
  hvp::ByteWriter w(out, cap);
  w.u8(m->msg_id);
  w.u8(m->num_params);
  w.u8(0);
  w.u8(0);
  for (uint8_t i = 0; i < m->num_params; ++i) {
    const tSAP_PARAM& prm = m->param[i];
    const uint8_t fixed = sap_util_param_len(prm.id);
    if (fixed == 0xFF) return 0;
    const BT_HDR* buf = fixed == 0 ? value_buf(prm) : nullptr;
    // A variable-length parameter without a buffer is written with length 0.
    const uint32_t len = fixed != 0 ? fixed : (buf != nullptr ? buf->len : 0);
    w.u8(prm.id);
    w.u8(0);
    w.u16be(static_cast<uint16_t>(len));
    if (fixed == 2) {
      w.u16be(static_cast<uint16_t>(prm.value));
    } else if (fixed == 1) {
      w.u8(static_cast<uint8_t>(prm.value));
    } else if (buf != nullptr) {
      w.bytes(bt_hdr_data(buf), len);
    }
    for (uint32_t pad = len; pad < round4(len); ++pad) w.u8(0);
  }
  // Lack of room is looked at once, here, so after a 0 the output may hold part of a message.
  return w.ok() ? w.pos() : 0;
}
