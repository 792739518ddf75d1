// AVRCP: building and parsing AV/C frames, the automatic answers, the
// service records and the service search.
#include "avctp/avrc_api.h"

#include <cstring>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kAvrcErr = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kAvrcWarn = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kAvrcApi = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_API);
#define AVRC_TRACE(kind, type, ...)                                    \
  do {                                                                 \
    if (avrc_trace_level.load() > (kind)) LogMsg(type, __VA_ARGS__);   \
  } while (0)
// For messages a peer can trigger at will, which go through the rate-limited LOGMSG_LIMITED.
#define AVRC_PEER_WARNING(...)                                                            \
  do {                                                                                    \
    if (avrc_trace_level.load() > TRACE_TYPE_WARNING) LOGMSG_LIMITED(kAvrcWarn, __VA_ARGS__); \
  } while (0)
#define AVRC_TRACE_ERROR(...) AVRC_TRACE(TRACE_TYPE_ERROR, kAvrcErr, __VA_ARGS__)
#define AVRC_TRACE_API(...) AVRC_TRACE(TRACE_TYPE_API, kAvrcApi, __VA_ARGS__)

constexpr int AVRC_NUM_CONN = 3;
constexpr uint16_t AVRC_FRAME_LEN = 8;  // unit and subunit info frames

// ccb is indexed by the AVCTP handle. service_uuid doubles as the busy mark of the service search:
// it holds the UUID while a search runs and 0 otherwise.
struct tAVRC_CB {
  tAVRC_CONN_CB ccb[AVRC_NUM_CONN];
  tAVRC_FIND_CBACK* p_cback;
  tSDP_DISCOVERY_DB* p_db;
  uint16_t service_uuid;
};
tAVRC_CB avrc_cb;

// Indexed by the AVCT event number, so the order must follow those values. The confirm and
// indication forms of an event share one AVRC event.
constexpr uint8_t avrc_ctrl_event_map[] = {
    AVRC_OPEN_IND_EVT,        AVRC_OPEN_IND_EVT,         AVRC_CLOSE_IND_EVT,        AVRC_CLOSE_IND_EVT,
    AVRC_CONG_IND_EVT,        AVRC_UNCONG_IND_EVT,       AVRC_BROWSE_OPEN_IND_EVT,  AVRC_BROWSE_OPEN_IND_EVT,
    AVRC_BROWSE_CLOSE_IND_EVT, AVRC_BROWSE_CLOSE_IND_EVT, AVRC_BROWSE_CONG_IND_EVT,  AVRC_BROWSE_UNCONG_IND_EVT,
};
// Requested when the caller of AVRC_FindService names no attributes. Among them are 0x0100, 0x0102
// and 0x0311, which AVRC_AddRecord writes as service name, provider name and categories.
constexpr uint16_t avrc_def_attrs[] = {0x0001, 0x0004, 0x0009, 0x0100, 0x0311, 0x0102};

// Translates an AVCTP connection event for the application that owns the handle. Events outside
// the map, and handles without a stored callback, are ignored.
void avrc_ctrl_cback(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR peer_addr) {
  if (event >= sizeof avrc_ctrl_event_map || handle >= AVRC_NUM_CONN) return;
  tAVRC_CTRL_CBACK* p_cback = avrc_cb.ccb[handle].p_ctrl_cback;
  if (p_cback == nullptr) return;
  uint8_t avrc_event = avrc_ctrl_event_map[event];
  // A failed connect would otherwise map to AVRC_OPEN_IND_EVT; the application is told of a close
  // instead, with the failure in result.
  if (event == AVCT_CONNECT_CFM_EVT && result != 0) avrc_event = AVRC_CLOSE_IND_EVT;
  p_cback(handle, avrc_event, result, peer_addr);
}

// Room after the frame's data offset in its buffer.
uint32_t frame_room(BT_HDR* p_pkt, uint16_t offset) {
  // Gives 0 instead of a wrapped unsigned value when the offset lies at or past the end of the
  // buffer.
  const uint32_t size = GKI_get_buf_size(p_pkt);
  return size > BT_HDR_SIZE + offset ? size - BT_HDR_SIZE - offset : 0;
}

// Puts the frame at AVRC_MSG_OFFSET (room for AVCTP's and L2CAP's headers)
// when it starts earlier, holding `len` bytes; FALSE when the buffer cannot.
bool avrc_place_answer(BT_HDR* p_pkt, uint16_t len) {
  // An offset already beyond AVRC_MSG_OFFSET is kept, so data is moved only to gain room in front,
  // never to save space.
  const uint16_t offset = p_pkt->offset < AVRC_MSG_OFFSET ? AVRC_MSG_OFFSET : p_pkt->offset;
  // When the frame grows, only the old bytes are carried over; the caller must write the rest. A
  // subunit command of 5 bytes answered with 8 keeps its 5, and avrc_msg_cback then fills bytes 4
  // to 7.
  const uint16_t keep = p_pkt->len < len ? p_pkt->len : len;
  if (frame_room(p_pkt, offset) < len) return false;
  if (offset != p_pkt->offset) {
    uint8_t* base = reinterpret_cast<uint8_t*>(p_pkt + 1);
    std::memmove(base + offset, base + p_pkt->offset, keep);
    p_pkt->offset = offset;
  }
  p_pkt->len = len;
  return true;
}

BT_HDR* avrc_frame_buf() {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_1));
  if (p == nullptr) return nullptr;
  p->event = 0;
  p->offset = AVRC_MSG_OFFSET;
  p->len = 0;
  p->layer_specific = AVCT_DATA_CTRL;
  return p;
}

// Common end of the frame builders, and it gives up p_pkt on both paths. The writer's state is
// checked once here, so the builders can write without testing each step: a frame that overran its
// room is freed and not sent.
uint16_t avrc_send(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt, const hvp::ByteWriter& w) {
  if (!w.ok()) {
    GKI_freebuf(p_pkt);
    return AVRC_NO_RESOURCES;
  }
  p_pkt->len = static_cast<uint16_t>(w.pos());
  return AVCT_MsgReq(handle, label, cr, p_pkt);
}

// Builds a pass-through frame for both commands and responses; cr tells them apart. Operation data
// is sent only for AVRC_ID_VENDOR with a length and a pointer; otherwise the length byte is 0,
// whatever pass_len says.
uint16_t avrc_pass_msg(uint8_t handle, uint8_t label, uint8_t cr, const tAVRC_MSG_PASS* p_msg) {
  BT_HDR* p_pkt = p_msg != nullptr ? avrc_frame_buf() : nullptr;
  if (p_pkt == nullptr) return AVRC_NO_RESOURCES;
  hvp::ByteWriter w(bt_hdr_data(p_pkt), frame_room(p_pkt, p_pkt->offset));
  w.u8(p_msg->hdr.ctype & 0x0F);
  w.u8(static_cast<uint8_t>(AVRC_SUB_PANEL << 3));
  w.u8(AVRC_OP_PASS_THRU);
  // The top bit carries the key state and the low seven bits the operation: op_id 0x44 gives 0x44
  // with state 0 and 0xC4 with any other state.
  w.u8(static_cast<uint8_t>((p_msg->op_id & 0x7F) | (p_msg->state != 0 ? 0x80 : 0)));
  if (p_msg->op_id == AVRC_ID_VENDOR && p_msg->pass_len != 0 && p_msg->p_pass_data != nullptr) {
    w.u8(p_msg->pass_len);
    w.bytes(p_msg->p_pass_data, p_msg->pass_len);
  } else {
    w.u8(0);
  }
  return avrc_send(handle, label, cr, p_pkt, w);
}

// Builds a vendor-dependent frame for commands and responses alike. A length with a null pointer,
// or a pointer with length 0, sends the header alone.
uint16_t avrc_vendor_msg(uint8_t handle, uint8_t label, uint8_t cr, const tAVRC_MSG_VENDOR* p_msg) {
  BT_HDR* p_pkt = p_msg != nullptr ? avrc_frame_buf() : nullptr;
  if (p_pkt == nullptr) return AVRC_NO_RESOURCES;
  const uint32_t room = frame_room(p_pkt, p_pkt->offset);
  const bool has_data = p_msg->vendor_len != 0 && p_msg->p_vendor_data != nullptr;
  // Data longer than the frame buffer holds is refused, never cut or copied past it.
  if (has_data && p_msg->vendor_len > room - AVRC_VENDOR_HDR_SIZE) {
    AVRC_TRACE_ERROR("AVRC vendor data too long: %d", p_msg->vendor_len);
    GKI_freebuf(p_pkt);
    return AVRC_NO_RESOURCES;
  }
  hvp::ByteWriter w(bt_hdr_data(p_pkt), room);
  w.u8(p_msg->hdr.ctype & 0x0F);
  // The subunit type takes the upper five bits and the id the lower three; avrc_msg_cback splits
  // the byte the same way.
  w.u8(static_cast<uint8_t>((p_msg->hdr.subunit_type << 3) | (p_msg->hdr.subunit_id & 7)));
  w.u8(AVRC_OP_VENDOR);
  w.u24be(p_msg->company_id & 0xFFFFFF);
  if (has_data) w.bytes(p_msg->p_vendor_data, p_msg->vendor_len);
  return avrc_send(handle, label, cr, p_pkt, w);
}

// Builds the unit info and subunit info commands, which differ only in opcode and byte3. Four
// header bytes and four filler bytes of 0xFF make up the eight of AVRC_FRAME_LEN.
uint16_t avrc_info_cmd(uint8_t handle, uint8_t label, uint8_t opcode, uint8_t byte3) {
  BT_HDR* p_pkt = avrc_frame_buf();
  if (p_pkt == nullptr) return AVCT_MsgReq(handle, label, AVCT_CMD, nullptr);
  hvp::ByteWriter w(bt_hdr_data(p_pkt), frame_room(p_pkt, p_pkt->offset));
  w.u8(AVRC_CMD_STATUS);
  w.u8(0xFF);
  w.u8(opcode);
  w.u8(byte3);
  w.u32be(0xFFFFFFFF);
  return avrc_send(handle, label, AVCT_CMD, p_pkt, w);
}

// A browsing frame is an AVRCP browsing PDU, not an AV/C frame: this target
// serves no browsing PDU, so a command gets General Reject, a response is
// dropped.
void avrc_browse_msg(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt) {
  const tAVRC_CONN_CB& conn = avrc_cb.ccb[handle];
  hvp::ByteReader r(bt_hdr_data(p_pkt), p_pkt->len);
  const uint8_t pdu = r.u8();
  // Only a command is answered, and only when this connection was opened with the target role.
  const bool answer = cr == AVCT_CMD && (conn.control & AVRC_CT_TARGET) != 0;
  AVRC_PEER_WARNING("avrc_msg_cback %s browse msg handle:%d, control:%d, cr:%d, pdu:x%x", answer ? "rejected" : "dropped",
                    handle, conn.control, cr, pdu);
  if (!answer || !avrc_place_answer(p_pkt, 4)) {
    GKI_freebuf(p_pkt);
    return;
  }
  // The reject is exactly four bytes: PDU id, a two-byte length of 1 and the status. All are
  // written anew, so it does not matter if the command was shorter. The command's own buffer
  // carries it back.
  hvp::ByteWriter w(bt_hdr_data(p_pkt), 4);
  w.u8(AVRC_PDU_GENERAL_REJECT);
  w.u16be(1);
  w.u8(AVRC_STS_BAD_CMD);
  p_pkt->layer_specific = AVCT_DATA_BROWSE;
  AVCT_MsgReq(handle, label, AVCT_RSP, p_pkt);
}

void avrc_sdp_cback(tSDP_STATUS status) {
  AVRC_TRACE_API("avrc_sdp_cback status: %d", status);
  // The busy mark is cleared before the callback runs, so the application can start another
  // AVRC_FindService from inside it.
  avrc_cb.service_uuid = 0;
  if (avrc_cb.p_cback != nullptr) avrc_cb.p_cback(status);
}

}  // namespace

// Drops all connection entries and any search mark without closing or freeing anything, so it
// belongs before the first AVRC_Open.
void AVRC_Init() {
  std::memset(&avrc_cb, 0, sizeof avrc_cb);
  AVRC_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
}

// Registers with AVCTP under AVRC_PID, placing this layer's own callbacks between AVCTP and the
// application. The returned status is AVCTP's, and *p_handle is meaningful only on success.
uint16_t AVRC_Open(uint8_t* p_handle, const tAVRC_CONN_CB* p_ccb, const BD_ADDR peer_addr) {
  if (p_handle == nullptr || p_ccb == nullptr) return AVCT_NO_RESOURCES;
  const tAVCT_CONN_REG cc = {avrc_ctrl_cback, avrc_msg_cback, AVRC_PID, p_ccb->conn, p_ccb->control};
  const uint16_t status = AVCT_CreateConn(p_handle, &cc, peer_addr);
  // Copied by value, so the caller's structure need not outlive the call. The bound check keeps a
  // handle outside the table from writing past it.
  if (status == AVCT_SUCCESS && *p_handle < AVRC_NUM_CONN) avrc_cb.ccb[*p_handle] = *p_ccb;
  AVRC_TRACE_API("AVRC_Open role: %d, control:%d status:%d, handle:%d", p_ccb->conn, p_ccb->control, status,
                 status == AVCT_SUCCESS ? *p_handle : 0xFF);
  return status;
}

uint16_t AVRC_Close(uint8_t handle) {
  AVRC_TRACE_API("AVRC_Close handle:%d", handle);
  return AVCT_RemoveConn(handle);
}

uint16_t AVRC_PassCmd(uint8_t handle, uint8_t label, tAVRC_MSG_PASS* p_msg) {
  if (p_msg == nullptr) return AVRC_NO_RESOURCES;
  // Overwrites the ctype in the caller's structure. AVRC_PassRsp leaves it alone, because there
  // the caller picks the response code.
  p_msg->hdr.ctype = AVRC_CMD_CTRL;
  return avrc_pass_msg(handle, label, AVCT_CMD, p_msg);
}
uint16_t AVRC_PassRsp(uint8_t handle, uint8_t label, tAVRC_MSG_PASS* p_msg) {
  return avrc_pass_msg(handle, label, AVCT_RSP, p_msg);
}
uint16_t AVRC_VendorCmd(uint8_t handle, uint8_t label, tAVRC_MSG_VENDOR* p_msg) {
  return avrc_vendor_msg(handle, label, AVCT_CMD, p_msg);
}
uint16_t AVRC_VendorRsp(uint8_t handle, uint8_t label, tAVRC_MSG_VENDOR* p_msg) {
  return avrc_vendor_msg(handle, label, AVCT_RSP, p_msg);
}
uint16_t AVRC_UnitCmd(uint8_t handle, uint8_t label) { return avrc_info_cmd(handle, label, AVRC_OP_UNIT_INFO, 0xFF); }
uint16_t AVRC_SubCmd(uint8_t handle, uint8_t label, uint8_t page) {
  // The page sits in bits 4 to 6 and the low bits are fixed at 7: page 3 gives 0x37. Larger pages
  // are cut to three bits, so page 9 is sent as page 1.
  return avrc_info_cmd(handle, label, AVRC_OP_SUB_INFO, static_cast<uint8_t>(((page & 7) << 4) | 7));
}

uint16_t AVRC_MsgReq(uint8_t, uint8_t, uint8_t, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  return AVRC_NO_RESOURCES;
}

// Receives each message AVCTP routes to an AVRCP handle and owns p_pkt on every path. A frame is
// delivered to the application, answered in its own buffer, or dropped. Unit and subunit info
// commands are answered here and never reach the application.
void avrc_msg_cback(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt) {
  if (p_pkt == nullptr) return;
  // AVCT_REJ means that the peer serves no such PID, so the connection is of no use and is
  // removed.
  if (cr == AVCT_REJ) {
    GKI_freebuf(p_pkt);
    AVCT_RemoveConn(handle);
    return;
  }
  if (handle >= AVRC_NUM_CONN) {
    GKI_freebuf(p_pkt);
    return;
  }
  if (p_pkt->layer_specific == AVCT_DATA_BROWSE) {
    avrc_browse_msg(handle, label, cr, p_pkt);
    return;
  }
  const tAVRC_CONN_CB& conn = avrc_cb.ccb[handle];
  hvp::ByteReader r(bt_hdr_data(p_pkt), p_pkt->len);
  const uint8_t b0 = r.u8();
  const uint8_t b1 = r.u8();
  const uint8_t opcode = r.u8();
  // Null means undecided, an empty string means deliver, and other text names the outcome for the
  // log. A case that runs out of bytes just breaks and leaves null, which the check after the
  // switch turns into a reject or a drop.
  const char* what = nullptr;  // set when the frame is not delivered
  uint8_t answer = 0;          // response code of an answer, 0 none
  uint16_t answer_len = p_pkt->len;
  tAVRC_MSG msg{};
  if (!r.ok()) {
    what = "dropped";  // shorter than the AV/C header
  } else {
    msg.hdr = {static_cast<uint8_t>(b0 & 0x0F), static_cast<uint8_t>(b1 >> 3), static_cast<uint8_t>(b1 & 7), opcode};
    AVRC_TRACE_API("avrc_msg_cback handle:%d, ctype:%d, offset:%d, len: %d", handle, msg.hdr.ctype, p_pkt->offset,
                   p_pkt->len);
    const bool is_cmd = cr == AVCT_CMD;
    // Commands are taken only in the target role and responses only in the controller role; others
    // are dropped without an answer.
    if ((is_cmd && (conn.control & AVRC_CT_TARGET) == 0) || (!is_cmd && (conn.control & AVRC_CT_CONTROL) == 0)) {
      what = "dropped";
    } else {
      switch (opcode) {
        case AVRC_OP_VENDOR: {
          const uint32_t company = r.u24be();
          if (!r.ok()) break;
          msg.vendor.company_id = company;
          msg.vendor.vendor_len = static_cast<uint16_t>(r.remaining());
          // Points into p_pkt, which is freed right after the application's callback returns, so
          // the callback must copy whatever it wants to keep. The same holds for p_pass_data.
          msg.vendor.p_vendor_data = msg.vendor.vendor_len != 0 ? bt_hdr_data(p_pkt) + AVRC_VENDOR_HDR_SIZE : nullptr;
          what = "";
          break;
        }
        case AVRC_OP_UNIT_INFO:
          // No further bytes are needed for a command: even a bare three-byte header is answered,
          // since the answer is written in full below.
          if (is_cmd) {
            answer = AVRC_RSP_IMPL_STBL;
            answer_len = AVRC_FRAME_LEN;
            what = "auto respond";
          } else {
            // Skips the fixed byte ahead of the unit byte.
            r.u8();
            const uint8_t u = r.u8();
            const uint32_t company = r.u24be();
            if (!r.ok()) break;
            msg.unit.unit_type = u >> 3;
            msg.unit.unit = u & 7;
            msg.unit.company_id = company;
            what = "";
          }
          break;
        case AVRC_OP_SUB_INFO: {
          const uint8_t b3 = r.u8();
          if (!r.ok()) break;
          if (is_cmd) {
            answer = AVRC_RSP_IMPL_STBL;
            answer_len = AVRC_FRAME_LEN;
            what = "auto responded";
            break;
          }
          msg.sub.page = (b3 >> 4) & 7;
          for (int i = 0; i < 4 && !r.empty(); ++i) {
            const uint8_t t = r.u8();
            // 0xFF marks an unused entry and ends the list. The list may also end early with the
            // frame, leaving the remaining entries at 0.
            if (t == 0xFF) break;
            msg.sub.subunit_type[i] = t >> 3;
            if ((t >> 3) == AVRC_SUB_PANEL) msg.sub.panel = TRUE;
          }
          what = "";
          break;
        }
        case AVRC_OP_PASS_THRU: {
          const uint8_t b3 = r.u8();
          uint8_t plen = r.u8();
          if (!r.ok()) break;
          // The bytes really present win over the announced length: if 5 are announced and 2
          // arrive, pass_len is 2. The result is capped at 255 to fit the field.
          if (plen != r.remaining()) plen = static_cast<uint8_t>(r.remaining() > 0xFF ? 0xFF : r.remaining());
          msg.pass.op_id = b3 & 0x7F;
          msg.pass.state = b3 >> 7;
          msg.pass.pass_len = plen;
          msg.pass.p_pass_data = plen != 0 ? bt_hdr_data(p_pkt) + AVRC_PASS_HDR_SIZE : nullptr;
          what = "";
          break;
        }
        default:
          break;
      }
      if (what == nullptr) {
        // Unknown or short: a command is rejected, a response dropped.
        if (is_cmd) {
          answer = AVRC_RSP_REJ;
          what = "rejected";
        } else {
          what = "dropped";
        }
      }
    }
  }
  if (what != nullptr && what[0] == '\0') {
    // msg lives on the stack, so like the packet it is valid only during the callback.
    if (conn.p_msg_cback != nullptr) conn.p_msg_cback(handle, label, opcode, &msg);
    GKI_freebuf(p_pkt);
    return;
  }
  AVRC_PEER_WARNING("avrc_msg_cback %s msg handle:%d, control:%d, cr:%d, opcode:x%x", what, handle, conn.control, cr,
                    opcode);
  if (answer == 0) {
    GKI_freebuf(p_pkt);
    return;
  }
  // The answer is written in the command's own buffer once it is known to fit.
  if (!avrc_place_answer(p_pkt, answer_len)) {
    GKI_freebuf(p_pkt);
    return;
  }
  uint8_t* p = bt_hdr_data(p_pkt);
  // For a reject this is the only change: the rest of the command goes back as it came, at its
  // original length.
  p[0] = answer;
  if (opcode == AVRC_OP_UNIT_INFO) {
    // Writes all eight bytes, since the command may have been shorter. No test of the answer code
    // is needed, as a unit info command always gets AVRC_RSP_IMPL_STBL.
    hvp::ByteWriter w(p, AVRC_FRAME_LEN);
    w.u8(answer);
    w.u8(0xFF);
    w.u8(AVRC_OP_UNIT_INFO);
    w.u8(0x07);
    w.u8(static_cast<uint8_t>(AVRC_SUB_PANEL << 3));
    w.u24be(conn.company_id & 0xFFFFFF);
  } else if (opcode == AVRC_OP_SUB_INFO && answer == AVRC_RSP_IMPL_STBL) {
    // Bytes 1 to 3 stay from the command, so the page asked for is echoed; only the four list
    // entries are filled in. A subunit command too short to hold a page is rejected and must not
    // come through here.
    hvp::ByteWriter w(p + 4, AVRC_FRAME_LEN - 4);
    w.u8(static_cast<uint8_t>(AVRC_SUB_PANEL << 3));
    w.u24be(0xFFFFFF);
  }
  AVCT_MsgReq(handle, label, AVCT_RSP, p_pkt);
}

// Fills an SDP record that the caller has already created. A failed step does not stop the others
// or undo them, so after AVRC_FAIL the record may be partly written.
uint16_t AVRC_AddRecord(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                        uint16_t categories, uint32_t sdp_handle) {
  AVRC_TRACE_API("AVRC_AddRecord uuid: %x", service_uuid);
  if (service_uuid != UUID_SERVCLASS_AV_REM_CTRL_TARGET && service_uuid != UUID_SERVCLASS_AV_REMOTE_CONTROL)
    return AVRC_BAD_PARAM;
  bool ok = SDP_AddServiceClassIdList(sdp_handle, 1, &service_uuid) != FALSE;
  tSDP_PROTOCOL_ELEM avrc_proto_list[2] = {};
  avrc_proto_list[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  avrc_proto_list[0].num_params = 1;
  avrc_proto_list[0].params[0] = AVCT_PSM;
  avrc_proto_list[1].protocol_uuid = AVCT_PSM;  // AVCTP's protocol UUID is its PSM's number
  avrc_proto_list[1].num_params = 1;
  avrc_proto_list[1].params[0] = 0x0100;
  // The call stands left of && ok on purpose: it is made even after an earlier failure, while ok,
  // once false, stays false.
  ok = SDP_AddProtocolList(sdp_handle, 2, avrc_proto_list) != FALSE && ok;
  ok = SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_AV_REMOTE_CONTROL, 0x0100) != FALSE && ok;
  // The categories go into the record high byte first: 0x0102 becomes 01 02.
  const uint8_t feat[2] = {static_cast<uint8_t>(categories >> 8), static_cast<uint8_t>(categories)};
  ok = SDP_AddAttribute(sdp_handle, 0x0311, UINT_DESC_TYPE, 2, feat) != FALSE && ok;
  if (p_provider_name != nullptr && p_provider_name[0] != '\0')
    ok = SDP_AddAttribute(sdp_handle, 0x0102, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(std::strlen(p_provider_name) + 1),
                          reinterpret_cast<const uint8_t*>(p_provider_name)) != FALSE && ok;
  if (p_service_name != nullptr && p_service_name[0] != '\0')
    ok = SDP_AddAttribute(sdp_handle, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(std::strlen(p_service_name) + 1),
                          reinterpret_cast<const uint8_t*>(p_service_name)) != FALSE && ok;
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok = SDP_AddUuidSequence(sdp_handle, 0x0005, 1, &browse) != FALSE && ok;
  return ok ? AVRC_SUCCESS : AVRC_FAIL;
}

// Starts an SDP search and returns at once; the outcome comes through p_cback by way of
// avrc_sdp_cback. The caller's database is used directly, so it must stay in place until then.
uint16_t AVRC_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, tAVRC_SDP_DB_PARAMS* p_db,
                          tAVRC_FIND_CBACK* p_cback) {
  AVRC_TRACE_API("AVRC_FindService uuid: %x", service_uuid);
  if ((service_uuid != UUID_SERVCLASS_AV_REM_CTRL_TARGET && service_uuid != UUID_SERVCLASS_AV_REMOTE_CONTROL) ||
      p_db == nullptr || p_db->p_db == nullptr || p_cback == nullptr || bd_addr == nullptr)
    return AVRC_BAD_PARAM;
  // One search at a time: a set service_uuid means that the last one has not reported yet, and its
  // callback must not be overwritten.
  if (avrc_cb.service_uuid == UUID_SERVCLASS_AV_REM_CTRL_TARGET ||
      avrc_cb.service_uuid == UUID_SERVCLASS_AV_REMOTE_CONTROL)
    return AVRC_NO_RESOURCES;
  const uint16_t* attrs = p_db->p_attrs;
  uint16_t num = p_db->num_attr;
  if (attrs == nullptr || num == 0) {
    attrs = avrc_def_attrs;
    num = sizeof avrc_def_attrs / sizeof avrc_def_attrs[0];
  }
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = service_uuid;
  if (!SDP_InitDiscoveryDb(p_db->p_db, p_db->db_len, 1, &uuid, num, attrs)) return AVRC_FAIL;
  // Stored before the request is made, so that avrc_sdp_cback finds the callback in place however
  // soon it runs.
  avrc_cb.p_cback = p_cback;
  avrc_cb.service_uuid = service_uuid;
  avrc_cb.p_db = p_db->p_db;
  if (!SDP_ServiceSearchAttributeRequest(bd_addr, p_db->p_db, avrc_sdp_cback)) {
    // No callback will follow a request that did not start, so the busy mark has to be lifted here
    // or each later search would be refused.
    avrc_cb.service_uuid = 0;
    return AVRC_FAIL;
  }
  return AVRC_SUCCESS;
}
