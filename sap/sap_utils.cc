// SAP message parsing, validation, formatting and sending.
#include <cstring>

#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "sap/sap_int.h"

namespace {

constexpr const char* kMsgIdStr[SAP_MSGID_MAX + 1] = {
    "CONNECT_REQ",        "CONNECT_RESP",         "DISCONNECT_REQ",       "DISCONNECT_RESP",
    "DISCONNECT_IND",     "TRANSFER_APDU_REQ",    "TRANSFER_APDU_RESP",   "TRANSFER_ATR_REQ",
    "TRANSFER_ATR_RESP",  "POWER_SIM_OFF_REQ",    "POWER_SIM_OFF_RESP",   "POWER_SIM_ON_REQ",
    "POWER_SIM_ON_RESP",  "RESET_SIM_REQ",        "RESET_SIM_RESP",       "TRANSFER_CARD_READER_STATUS_REQ",
    "TRANSFER_CARD_READER_STATUS_RESP", "STATUS_IND", "ERROR_RESP"};

// Indexed by parameter id; zero stands for a variable length, whose value lives in a buffer.
constexpr uint8_t kParamLen[SAP_PARAM_MAX + 1] = {2, 1, 1, 1, 0, 0, 0, 1, 1};

constexpr uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// Needed beside sap_util_param_len, which returns 0 for an unknown id as well as for a
// variable-length one.
bool is_variable(uint8_t param_id) { return param_id <= SAP_PARAM_MAX && kParamLen[param_id] == 0; }

// The value of the current parameter is complete: the next parameter starts
// or the message is.
bool param_done(tSAP_PARSER* p) {
  // After the last parameter the state is left alone; the parser sets it when it hands the message
  // over.
  p->param_idx++;
  if (p->param_idx < p->msg.num_params) {
    p->state = SAP_PS_PARAM_ID;
    return false;
  }
  return true;
}

// Buffers gathered so far are freed at once, while the error state stays until the parser is
// reset.
void parser_error(tSAP_PARSER* p) {
  sap_util_free_msg(&p->msg);
  p->state = SAP_PS_ERROR;
}

}  // namespace

// User event by message id. Only requests a client may send have one; sap_ssm_req_evt answers the
// rest with ERROR_RESP.
const uint8_t msgid2evt[SAP_MSGID_MAX + 1] = {
    SAP_CONNECT_REQ_EVT,      SAP_NO_EVT, SAP_DISCONNECT_REQ_EVT, SAP_NO_EVT, SAP_NO_EVT,
    SAP_TRANSFER_APDU_REQ_EVT, SAP_NO_EVT, SAP_TRANSFER_ATR_REQ_EVT, SAP_NO_EVT, SAP_POWER_SIM_OFF_REQ_EVT,
    SAP_NO_EVT,               SAP_POWER_SIM_ON_REQ_EVT, SAP_NO_EVT, SAP_RESET_SIM_REQ_EVT, SAP_NO_EVT,
    SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT, SAP_NO_EVT, SAP_NO_EVT, SAP_NO_EVT};

// The response that belongs to each request, used when one is refused. Ids that are not requests
// map to ERROR_RESP.
const uint8_t req2rsp[SAP_MSGID_MAX + 1] = {
    SAP_CONNECT_RESP,       SAP_ERROR_RESP, SAP_DISCONNECT_RESP,    SAP_ERROR_RESP, SAP_ERROR_RESP,
    SAP_TRANSFER_APDU_RESP, SAP_ERROR_RESP, SAP_TRANSFER_ATR_RESP,  SAP_ERROR_RESP, SAP_POWER_SIM_OFF_RESP,
    SAP_ERROR_RESP,         SAP_POWER_SIM_ON_RESP, SAP_ERROR_RESP, SAP_RESET_SIM_RESP, SAP_ERROR_RESP,
    SAP_TRANSFER_CARD_READER_STATUS_RESP, SAP_ERROR_RESP, SAP_ERROR_RESP, SAP_ERROR_RESP};

const char* sap_util_msgid_str(uint8_t msg_id) { return msg_id <= SAP_MSGID_MAX ? kMsgIdStr[msg_id] : "UNKNOWN"; }

uint8_t sap_util_param_len(uint8_t param_id) { return param_id <= SAP_PARAM_MAX ? kParamLen[param_id] : 0; }

// Walks every slot whatever num_params says, so a message must be zeroed before it is filled, or a
// stray pointer would be freed. Cleared pointers make a repeated call harmless.
void sap_util_free_msg(tSAP_MSG* p_msg) {
  for (tSAP_PARAM& prm : p_msg->params) {
    if (prm.p_buf != nullptr) GKI_freebuf(prm.p_buf);
    prm.p_buf = nullptr;
  }
}

void sap_util_parser_reset(tSAP_PARSER* p) {
  // Has to precede the memset, which would lose the buffer addresses.
  sap_util_free_msg(&p->msg);
  std::memset(p, 0, sizeof(*p));
}

// Reads until one message ends or the bytes run out. *p_consumed tells the caller where the next
// message starts, and a partial message stays in the parser for the next call. After an error the
// remaining bytes are taken and ignored, and the result stays an error until the reset.
uint8_t sap_util_parse_msg(tSAP_PARSER* p, const uint8_t* p_data, uint16_t len, uint16_t* p_consumed,
                           tSAP_MSG* p_msg, uint16_t max_msg_size) {
  hvp::ByteReader r(p_data, len);
  *p_consumed = 0;
  while (!r.empty()) {
    const uint8_t b = r.u8();
    p->msg_len++;
    bool complete = false;
    switch (p->state) {
      case SAP_PS_MSG_ID:
        sap_util_free_msg(&p->msg);
        std::memset(&p->msg, 0, sizeof(p->msg));
        p->msg.msg_id = b;
        // Counting starts anew with each message, as the size limit applies to one message at a
        // time.
        p->msg_len = 1;
        p->state = SAP_PS_NUM_PARAMS;
        break;
      case SAP_PS_NUM_PARAMS:
        // Keeps param_idx within the parameter array.
        if (b > SAP_MAX_PARAMS) {
          SAP_TRACE_DEBUG("Parsing error: number of parameters invalid (%i)", b);
          parser_error(p);
          break;
        }
        p->msg.num_params = b;
        p->state = SAP_PS_RSVD1;
        break;
      case SAP_PS_RSVD1:
        p->state = SAP_PS_RSVD2;
        break;
      case SAP_PS_RSVD2:
        p->param_idx = 0;
        if (p->msg.num_params == 0) {
          complete = true;
        } else {
          p->state = SAP_PS_PARAM_ID;
        }
        break;
      case SAP_PS_PARAM_ID:
        if (b > SAP_PARAM_MAX) {
          SAP_TRACE_DEBUG("Parsing error: invalid param type (%i)", b);
          parser_error(p);
          break;
        }
        p->msg.params[p->param_idx].param_id = b;
        p->state = SAP_PS_PARAM_RSVD;
        break;
      case SAP_PS_PARAM_RSVD:
        p->state = SAP_PS_LEN_HI;
        break;
      case SAP_PS_LEN_HI:
        p->param_len = static_cast<uint16_t>(b << 8);
        p->state = SAP_PS_LEN_LO;
        break;
      case SAP_PS_LEN_LO: {
        tSAP_PARAM& prm = p->msg.params[p->param_idx];
        p->param_len = static_cast<uint16_t>(p->param_len | b);
        prm.len = p->param_len;
        p->rounded_len = round4(p->param_len);
        p->count = 0;
        // msg_len already covers the length byte just read. For a first parameter of 5 bytes it is
        // 8, the padded value adds 8, and the message passes only if max_msg_size is at least 16.
        // A fixed parameter with a wrong length that still pads to 4 passes here and is caught by
        // sap_util_validate_msg, so the stream stays in step.
        const uint8_t expected = sap_util_param_len(prm.param_id);
        // The whole message, this value included, must fit the agreed size.
        if ((expected != 0 && p->rounded_len > round4(expected)) || p->msg_len + p->rounded_len > max_msg_size) {
          SAP_TRACE_DEBUG("Parsing error: invalid param len (%i)", p->param_len);
          parser_error(p);
          break;
        }
        if (expected == 0) {
          // Summed in 32 bits and compared before it is narrowed for GKI_getbuf. The padded length
          // is used because padding bytes are stored too.
          const uint32_t need = sizeof(BT_HDR) + p->rounded_len + 8;
          prm.p_buf = need <= GKI_MAX_BUF_SIZE ? static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(need))) : nullptr;
          // Not a parse error: the value's bytes are still counted off, and sap_raise later
          // rejects an APDU request that has no buffer.
          if (prm.p_buf == nullptr) {
            SAP_TRACE_ERROR("Unable to allocate buffer for incoming message parameter.");
          } else {
            prm.p_buf->len = p->param_len;
            prm.p_buf->offset = 0;
            prm.p_buf->event = 0;
            prm.p_buf->layer_specific = 0;
          }
        }
        // With nothing to read, the parameter ends now; in the value state the count would start
        // past 0 and miss its end.
        if (p->rounded_len == 0) {
          complete = param_done(p);
        } else {
          p->state = SAP_PS_VALUE;
        }
        break;
      }
      case SAP_PS_VALUE: {
        tSAP_PARAM& prm = p->msg.params[p->param_idx];
        if (prm.p_buf != nullptr) {
          // Stores padding as well, which the buffer has room for; its len field still gives the
          // true length.
          reinterpret_cast<uint8_t*>(prm.p_buf + 1)[p->count] = b;
        } else if (!is_variable(prm.param_id) && p->count < p->param_len) {
          // Builds the number from the high byte down and leaves padding out: 0x02, 0x00 and two
          // padding bytes give 512.
          prm.value = (prm.value << 8) | b;
        }
        p->count++;
        if (p->count == p->rounded_len) complete = param_done(p);
        break;
      }
      default:
        break;
    }
    *p_consumed = static_cast<uint16_t>(r.pos());
    if (complete) {
      *p_msg = p->msg;
      // The copy owns the buffers now. Without this, the next message id byte would free them
      // under the caller.
      std::memset(&p->msg, 0, sizeof(p->msg));
      p->state = SAP_PS_MSG_ID;
      p->msg_len = 0;
      // An invalid message is handed over too, so its buffers are the caller's to free.
      return sap_util_validate_msg(p_msg);
    }
  }
  return p->state == SAP_PS_ERROR ? SAP_PARSE_ERROR : SAP_PARSE_INCOMPLETE;
}

uint8_t sap_util_validate_msg(const tSAP_MSG* p_msg) {
  // A fixed-length value must come in its own length.
  for (uint8_t i = 0; i < p_msg->num_params; i++) {
    const tSAP_PARAM& prm = p_msg->params[i];
    const uint8_t expected = sap_util_param_len(prm.param_id);
    // The parser compares only padded lengths, so a ResultCode sent with length 3 gets this far
    // and is refused here.
    if (expected != 0 && prm.len != expected) return SAP_PARSE_INVALID;
  }
  // Demands exactly one parameter with the given id.
  auto one = [p_msg](uint8_t param_id) {
    return p_msg->num_params == 1 && p_msg->params[0].param_id == param_id ? SAP_PARSE_OK : SAP_PARSE_INVALID;
  };
  switch (p_msg->msg_id) {
    case SAP_CONNECT_REQ:
      return one(SAP_PARAM_MAX_MSG_SIZE);
    case SAP_TRANSFER_APDU_REQ:
      return one(SAP_PARAM_COMMAND_APDU);
    case SAP_DISCONNECT_REQ:
    case SAP_TRANSFER_ATR_REQ:
    case SAP_POWER_SIM_OFF_REQ:
    case SAP_POWER_SIM_ON_REQ:
    case SAP_RESET_SIM_REQ:
    case SAP_TRANSFER_CARD_READER_STATUS_REQ:
      return p_msg->num_params == 0 ? SAP_PARSE_OK : SAP_PARSE_INVALID;
    // Ids that are not requests pass; sap_ssm_req_evt deals with them by id.
    default:
      return SAP_PARSE_OK;
  }
}

// Measures the message, then writes it into a new buffer that the caller must free. The message's
// own value buffers are freed on success and on failure alike. A ResultCode with a 5-byte
// ResponseAPDU measures 4 + (4 + 4) + (4 + 8) = 24 bytes.
BT_HDR* sap_util_fmt_msg(tSAP_MSG* p_msg) {
  uint32_t total = 4;
  for (uint8_t i = 0; i < p_msg->num_params && i < SAP_MAX_PARAMS; i++) {
    const tSAP_PARAM& prm = p_msg->params[i];
    // A variable-length parameter without a buffer counts as empty, as its table length is 0.
    const uint32_t vlen = prm.p_buf != nullptr ? prm.p_buf->len : sap_util_param_len(prm.param_id);
    total += 4 + round4(vlen);
  }
  BT_HDR* p_out = nullptr;
  // What is larger than the whole transmit queue could not be queued, so it is refused before a
  // buffer is taken.
  if (total <= SAP_TX_QUEUE_SIZE) p_out = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + total)));
  if (p_out == nullptr) {
    sap_util_free_msg(p_msg);
    return nullptr;
  }
  p_out->event = 0;
  p_out->offset = 0;
  p_out->layer_specific = 0;
  hvp::ByteWriter w(reinterpret_cast<uint8_t*>(p_out + 1), total);
  w.u8(p_msg->msg_id);
  w.u8(p_msg->num_params);
  w.u16be(0);
  for (uint8_t i = 0; i < p_msg->num_params && i < SAP_MAX_PARAMS; i++) {
    const tSAP_PARAM& prm = p_msg->params[i];
    w.u8(prm.param_id);
    w.u8(0);
    if (prm.p_buf != nullptr) {
      w.u16be(prm.p_buf->len);
      w.bytes(reinterpret_cast<const uint8_t*>(prm.p_buf + 1) + prm.p_buf->offset, prm.p_buf->len);
      // The length field holds the true length; the zeros only bring the next parameter to a
      // multiple of 4.
      w.zeros(round4(prm.p_buf->len) - prm.p_buf->len);
    } else {
      const uint8_t vlen = sap_util_param_len(prm.param_id);
      w.u16be(vlen);
      if (vlen == 2) {
        w.u16be(static_cast<uint16_t>(prm.value));
      } else if (vlen == 1) {
        w.u8(static_cast<uint8_t>(prm.value));
      }
      w.zeros(round4(vlen) - vlen);
    }
  }
  p_out->len = static_cast<uint16_t>(w.pos());
  sap_util_free_msg(p_msg);
  return p_out;
}

namespace {

// Whole messages only: a message that does not fit behind what is queued is
// not started, so the stream never carries half of one.
BOOLEAN sap_util_write(const uint8_t* p, uint16_t len) {
  // Tested with the full length before the port sees a byte, so whatever the port leaves over is
  // sure to fit.
  if (sap_cb.tx_len + static_cast<uint32_t>(len) > SAP_TX_QUEUE_SIZE) return FALSE;
  // Only an empty queue allows a direct write; otherwise the new bytes would overtake those
  // waiting.
  if (sap_cb.tx_len == 0) {
    uint16_t taken = 0;
    // A failed write counts as nothing taken, so the whole message is queued and still reported as
    // accepted.
    if (PORT_WriteData(sap_cb.port_handle, p, len, &taken) != PORT_SUCCESS) taken = 0;
    // Keeps the subtraction below from wrapping.
    if (taken > len) taken = len;
    p += taken;
    len = static_cast<uint16_t>(len - taken);
  }
  // Appends the rest: of 24 bytes with 10 taken, 14 are queued.
  std::memcpy(sap_cb.tx_q + sap_cb.tx_len, p, len);
  sap_cb.tx_len = static_cast<uint16_t>(sap_cb.tx_len + len);
  return TRUE;
}

}  // namespace

// Makes one attempt to pass on the queue. A failed write leaves it untouched for a later call.
void sap_util_send_queued() {
  if (sap_cb.tx_len == 0) return;
  uint16_t taken = 0;
  if (PORT_WriteData(sap_cb.port_handle, sap_cb.tx_q, sap_cb.tx_len, &taken) != PORT_SUCCESS) return;
  if (taken > sap_cb.tx_len) taken = sap_cb.tx_len;
  // Moves the unsent rest to the front; the ranges may overlap, hence memmove.
  std::memmove(sap_cb.tx_q, sap_cb.tx_q + taken, sap_cb.tx_len - taken);
  sap_cb.tx_len = static_cast<uint16_t>(sap_cb.tx_len - taken);
}

// Uses up the message's value buffers whatever the result. TRUE means that the port took the bytes
// or that they are queued, not that the client has them.
BOOLEAN sap_util_fmt_and_send_msg(tSAP_MSG* p_msg) {
  const uint8_t msg_id = p_msg->msg_id;
  BT_HDR* p_buf = sap_util_fmt_msg(p_msg);
  if (p_buf == nullptr) {
    SAP_TRACE_ERROR("Unable to allocate buffer for outgoing message (MsgID %i)", msg_id);
    return FALSE;
  }
  SAP_TRACE_DEBUG("Sending SIM Access %s message.", sap_util_msgid_str(msg_id));
  const BOOLEAN ok = sap_util_write(reinterpret_cast<const uint8_t*>(p_buf + 1) + p_buf->offset, p_buf->len);
  if (!ok) SAP_TRACE_ERROR("Unable to allocate buffer for outgoing message (MsgID %i)", msg_id);
  // The bytes have gone to the port or into the queue, or were refused, so the buffer is no longer
  // needed.
  GKI_freebuf(p_buf);
  return ok;
}

// Started when a disconnect response or an immediate disconnect indication has gone out;
// sap_sact_rfc_close and sap_sact_server_stop cancel it.
void sap_util_start_disc_timer() {
  SAP_TRACE_DEBUG("Starting disconnection timer");
  btu_start_timer(&sap_cb.disc_tle, BTU_TTYPE_SAP_TO, SAP_DISC_TIMEOUT);
}
