// The imaging API: each call checks what it can, copies the caller's record
// (and the lists it points to) behind a message head, and posts it.
#include <cstring>

#include "bip/bip_int.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kApi = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
// The threshold is read anew for each message: above 2 logs the API calls, above 4 the debug lines
// as well. Relaxed order is enough, because the value only decides whether to log.
uint8_t level() { return bip_trace_level.load(std::memory_order_relaxed); }

// Head, then the data, each part at pointer alignment.
constexpr size_t align(size_t n) { return (n + alignof(void*) - 1) & ~(alignof(void*) - 1); }
// Offset of the data in each message. Being aligned, it lets a record that contains pointers be
// used in place.
constexpr size_t kHead = align(sizeof(tBIP_API_MSG));

// A message with `extra` bytes of data; null when no buffer is free or too large.
tBIP_API_MSG* make_msg(tBIP_ROLE role, tBIP_INT_EVT evt, uint16_t op, size_t extra) {
  const size_t total = kHead + extra;
  // Must come before the cast to uint16_t below, where a larger total would wrap to a small
  // buffer.
  if (total > GKI_MAX_BUF_SIZE) return nullptr;
  auto* p = static_cast<tBIP_API_MSG*>(GKI_getbuf(static_cast<uint16_t>(total)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, total);
  p->hdr.event = bip_msg_evt(role, evt);
  // Covers the rest of the head only; the data behind it is reached through p_data and is not
  // counted.
  p->hdr.len = static_cast<uint16_t>(kHead - sizeof(BT_HDR));
  p->hdr.offset = 0;
  p->hdr.layer_specific = op;
  // Null tells the receiver that there is no data, which is different from data full of zeros.
  p->p_data = extra != 0 ? reinterpret_cast<uint8_t*>(p) + kHead : nullptr;
  return p;
}

// Copies len bytes from the caller and sends the message. After bip_send_msg the buffer is no
// longer ours, so nothing here touches it again. BIP_SUCCESS means posted, not carried out.
tBIP_STATUS post(tBIP_ROLE role, tBIP_INT_EVT evt, uint16_t op, const void* p_data, size_t len) {
  tBIP_API_MSG* p = make_msg(role, evt, op, len);
  if (p == nullptr) return BIP_NO_RESOURCES;
  if (len != 0 && p_data != nullptr) std::memcpy(p->p_data, p_data, len);
  bip_send_msg(&p->hdr);
  return BIP_SUCCESS;
}

// Functions of the role block a handle names, as the check sees them.
uint32_t allowed(tBIP_HANDLE handle) {
  auto of = [](tBIP_SERVICE service, uint32_t sup_fns) -> uint32_t {
    // Service 0 has no functions. The others are numbered from 1, so the table is read at service
    // - 1, and the range check protects that index.
    if (service == 0 || service > BIP_NUM_SERVICES) return 0;
    return sup_fns & bip_ir_max_funcs[service - 1];
  };
  switch (handle) {
    case BIP_HANDLE_IP:
      return of(bip_cb.ip.service, bip_cb.ip.sup_fns);
    case BIP_HANDLE_IS:
      return of(bip_cb.is.service, bip_cb.is.sup_fns);
    case BIP_HANDLE_RS:
      return of(bip_cb.rs.service, bip_cb.rs.sup_fns);
    case BIP_HANDLE_RP:
      // This handle uses the function mask as it stands, with no limit by service.
      return bip_cb.sup_fns;
    default:
      return 0;
  }
}

// Sizes, checks and copies a put/get record. Returns 0 on success.
tBIP_STATUS put_get(tBIP_HANDLE handle, tBIP_OP op, const void* p_rec, bool is_get, bool is_rsp) {
  const tBIP_OP_DEF* row;
  if (is_get) {
    if (op < BIP_OP_GET_CAPS || op > BIP_OP_GET_STATUS) return BIP_BAD_PARAM;
    // Get operations run from 1 to 9, so the row is op - 1. Put operations run from 0x80 to 0x87,
    // so BIP_OP_REMOTE_DISP (0x83) is row 3 of the other table.
    row = &bip_get_op_array[op - 1];
  } else {
    if (op < BIP_OP_PUT_IMG || op > BIP_OP_PUT_FILE) return BIP_BAD_PARAM;
    row = &bip_put_op_array[op - 0x80];
  }
  const bool server = handle == BIP_HANDLE_IS || handle == BIP_HANDLE_RP;
  // Handles 5 and 7 may only respond, the others may only request. An unknown handle passes here
  // as a requester but has no allowed functions, so it fails the check further down.
  if (server != is_rsp) return BIP_BAD_PARAM;
  // Bit 1 of the handle separates 4 and 5 from 6 and 7; together with the direction it gives roles
  // 0 to 3.
  const tBIP_ROLE role = static_cast<tBIP_ROLE>(is_rsp ? ((handle & 2) ? BIP_ROLE_RP : BIP_ROLE_IS)
                                                       : ((handle & 2) ? BIP_ROLE_RS : BIP_ROLE_IP));
  const tBIP_INT_EVT evt = is_get ? BIP_API_GET_EVT : BIP_API_PUT_EVT;
  // Handled before the function check and the size lookup. BIP_PutRequest refuses this operation,
  // so only responses get here.
  if (op == BIP_OP_PUT_FILE) {
    // The server's file name for an incoming object: a text, not checked.
    const char* p_name = static_cast<const char*>(p_rec);
    // At most 402 characters are taken and a longer name is cut. The extra byte asked for below
    // stays zero and ends the string.
    const size_t n = p_name != nullptr ? strnlen(p_name, BIP_NAME_LEN * 2) : 0;
    if (p_name == nullptr) return post(role, evt, op, nullptr, 0);
    tBIP_API_MSG* p = make_msg(role, evt, op, n + 1);
    if (p == nullptr) return BIP_NO_RESOURCES;
    std::memcpy(p->p_data, p_name, n);
    bip_send_msg(&p->hdr);
    return BIP_SUCCESS;
  }
  const uint32_t fns = allowed(handle);
  if (level() > 4) LogMsg(kDbg, "service: %d, fns:x%x, fn:x%x", BIP_CheckService(handle), fns, row->fn);
  // The table holds one record size per direction; BIP_SIZE_NOT_ALLOWED marks an operation that
  // does not exist in this one.
  const uint16_t size = is_rsp ? row->sr_rsp_size : row->cl_req_size;
  if ((row->fn & fns) == 0 || size == BIP_SIZE_NOT_ALLOWED) return BIP_BAD_PARAM;
  // A null record is fine only where the table says there is nothing to copy. The branches below
  // read through p_rec and depend on this check.
  if (p_rec == nullptr && size != 0) return BIP_BAD_PARAM;
  if (level() > 2) {
    LogMsg(kApi, "msg_size: x%x, p_data:x%x", size, static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_rec)));
  }

  // What follows the record.
  const uint8_t* part1 = nullptr;
  size_t len1 = 0;
  const uint8_t* part2 = nullptr;
  size_t len2 = 0;
  if (!is_rsp && op == BIP_OP_REMOTE_DISP) {
    const auto* r = static_cast<const tBIP_REMOTE_DISP_REQ*>(p_rec);
    if (r->tag < 1 || r->tag > 4) return BIP_BAD_PARAM;
    if (r->p_handle != nullptr) {
      part1 = reinterpret_cast<const uint8_t*>(r->p_handle);
      // A fixed 8 bytes are copied whatever the length of the text, so the caller's buffer must be
      // that large.
      len1 = BIP_HANDLE_LEN;
    }
  } else if (!is_rsp && op == BIP_OP_GET_IMG) {
    const auto* r = static_cast<const tBIP_GET_IMG_REQ*>(p_rec);
    if (r->p_desc != nullptr) {
      part1 = reinterpret_cast<const uint8_t*>(r->p_desc);
      len1 = sizeof(tBIP_IMG_DESC);
    }
  } else if (is_rsp && op == BIP_OP_GET_CAPS) {
    const auto* r = static_cast<const tBIP_IMAGING_CAPS*>(p_rec);
    if (r->p_image_fmt != nullptr) {
      part1 = reinterpret_cast<const uint8_t*>(r->p_image_fmt);
      // The count comes from the record. A count of 0 leaves the length at 0, and the pointer in
      // the copy then becomes null even if the caller's was not.
      len1 = r->num_image_fmt * sizeof(tBIP_IMG_DESC);
    }
    if (r->p_att_fmt != nullptr) {
      part2 = reinterpret_cast<const uint8_t*>(r->p_att_fmt);
      len2 = r->num_att_fmt * sizeof(tBIP_ATT_FMT);
    }
  } else if (is_rsp && op == BIP_OP_GET_LIST) {
    const auto* r = static_cast<const tBIP_IMG_LIST*>(p_rec);
    if (r->p_entries != nullptr) {
      part1 = reinterpret_cast<const uint8_t*>(r->p_entries);
      len1 = r->count * sizeof(tBIP_IMG_ENTRY);
    }
  } else if (is_rsp && op == BIP_OP_GET_PROPS) {
    const auto* r = &static_cast<const tBIP_GET_PROPS_RSP*>(p_rec)->props;
    if (r->p_variant != nullptr) {
      part1 = reinterpret_cast<const uint8_t*>(r->p_variant);
      len1 = r->num_variant * sizeof(tBIP_IMG_DESC);
    }
    if (r->p_attach != nullptr) {
      part2 = reinterpret_cast<const uint8_t*>(r->p_attach);
      len2 = r->num_attach * sizeof(tBIP_ATTACHMENT);
    }
    if (level() > 4) LogMsg(kDbg, "msg_size:%d, extra1:%d, extra2:%d", size, static_cast<int>(len1),
                            static_cast<int>(len2));
  } else if (is_rsp && op == BIP_OP_GET_MONITOR) {
    const auto* r = static_cast<const tBIP_GET_MONITOR_RSP*>(p_rec);
    if (r->p_handle != nullptr) {
      part1 = reinterpret_cast<const uint8_t*>(r->p_handle);
      len1 = BIP_HANDLE_LEN;
    }
  }
  // Record, first list and second list each start aligned. With 8-byte pointers, a record of 20
  // bytes and lists of 30 and 16 give offsets 24 and 56 and a total of 72; without the second list
  // the total is 54.
  const size_t off1 = align(size);
  const size_t off2 = align(off1 + len1);
  const size_t total = len2 != 0 ? off2 + len2 : off1 + len1;
  if (is_rsp && level() > 4) LogMsg(kDbg, "total:%d", static_cast<int>(total));
  tBIP_API_MSG* p = make_msg(role, evt, op, total);
  // Tells the two failures of make_msg apart. A record with too many entries for any buffer is the
  // caller's error and trying again will not help; a lack of buffers may pass.
  if (p == nullptr) return total != 0 && kHead + total > GKI_MAX_BUF_SIZE ? BIP_BAD_PARAM : BIP_NO_RESOURCES;
  // Nothing to copy: p_data is null in this case, so the code below must not run.
  if (total == 0) {
    bip_send_msg(&p->hdr);
    return BIP_SUCCESS;
  }
  auto* d = static_cast<uint8_t*>(p->p_data);
  std::memcpy(d, p_rec, size);
  // A part without data gets a null pointer here, which the assignments below write into the copy.
  uint8_t* c1 = len1 != 0 ? d + off1 : nullptr;
  uint8_t* c2 = len2 != 0 ? d + off2 : nullptr;
  if (c1 != nullptr) std::memcpy(c1, part1, len1);
  if (c2 != nullptr) std::memcpy(c2, part2, len2);
  // The copy's pointers refer to the copies behind it.
  if (!is_rsp && op == BIP_OP_REMOTE_DISP) {
    reinterpret_cast<tBIP_REMOTE_DISP_REQ*>(d)->p_handle = reinterpret_cast<char*>(c1);
  } else if (!is_rsp && op == BIP_OP_GET_IMG) {
    reinterpret_cast<tBIP_GET_IMG_REQ*>(d)->p_desc = reinterpret_cast<tBIP_IMG_DESC*>(c1);
  } else if (is_rsp && op == BIP_OP_GET_CAPS) {
    auto* r = reinterpret_cast<tBIP_IMAGING_CAPS*>(d);
    r->p_image_fmt = reinterpret_cast<tBIP_IMG_DESC*>(c1);
    r->p_att_fmt = reinterpret_cast<tBIP_ATT_FMT*>(c2);
  } else if (is_rsp && op == BIP_OP_GET_LIST) {
    reinterpret_cast<tBIP_IMG_LIST*>(d)->p_entries = reinterpret_cast<tBIP_IMG_ENTRY*>(c1);
  } else if (is_rsp && op == BIP_OP_GET_PROPS) {
    auto* r = &reinterpret_cast<tBIP_GET_PROPS_RSP*>(d)->props;
    r->p_variant = reinterpret_cast<tBIP_IMG_DESC*>(c1);
    r->p_attach = reinterpret_cast<tBIP_ATTACHMENT*>(c2);
  } else if (is_rsp && op == BIP_OP_GET_MONITOR) {
    reinterpret_cast<tBIP_GET_MONITOR_RSP*>(d)->p_handle = reinterpret_cast<char*>(c1);
  }
  bip_send_msg(&p->hdr);
  return BIP_SUCCESS;
}

// Copies the start record as a flat block of sizeof(Rec), so whatever it holds by value travels
// with the message. A null record is refused before anything is posted.
template <class Rec>
tBIP_STATUS start(tBIP_ROLE role, const Rec* p_start) {
  if (p_start == nullptr) return BIP_BAD_PARAM;
  if (level() > 4) LogMsg(kDbg, "msg_size: %d", static_cast<int>(kHead + sizeof(Rec)));
  return post(role, BIP_API_START_EVT, 0, p_start, sizeof(Rec));
}

}  // namespace

tBIP_STATUS BIP_StartInitiator(const tBIP_IP_START* p_start) { return start(BIP_ROLE_IP, p_start); }

tBIP_STATUS BIP_StopInitiator() {
  if (level() > 2) LogMsg(kApi, "BIP_StopInitiator");
  return post(BIP_ROLE_IP, BIP_API_STOP_EVT, 0, nullptr, 0);
}

tBIP_STATUS BIP_StartRefService(const tBIP_IS_START* p_start) { return start(BIP_ROLE_IS, p_start); }

tBIP_STATUS BIP_StopRefService() {
  if (level() > 2) LogMsg(kApi, "BIP_StopRefService");
  return post(BIP_ROLE_IS, BIP_API_STOP_EVT, 0, nullptr, 0);
}

tBIP_STATUS BIP_StartResponder(const tBIP_RP_START* p_start) {
  if (level() > 2) LogMsg(kApi, "BIP_StartResponder");
  return start(BIP_ROLE_RP, p_start);
}

tBIP_STATUS BIP_StopResponder() {
  if (level() > 2) LogMsg(kApi, "BIP_StopResponder");
  return post(BIP_ROLE_RP, BIP_API_STOP_EVT, 0, nullptr, 0);
}

// The target address is not in the caller's record: it is the peer of the connection held under
// bip_cb.rp.obx_handle. Without such a peer the call returns BIP_NO_RESOURCES and posts nothing.
tBIP_STATUS BIP_ConRefService(const tBIP_RS_START* p_start) {
  if (p_start == nullptr) return BIP_BAD_PARAM;
  BD_ADDR peer = {};
  if (OBX_GetPeerAddr(bip_cb.rp.obx_handle, peer) == 0) return BIP_NO_RESOURCES;
  // This start message has the address in front of the start record, unlike those built by
  // start(). Code reading it must use the same layout.
  struct {
    BD_ADDR bd_addr;
    tBIP_RS_START start;
  } rec{};
  std::memcpy(rec.bd_addr, peer, sizeof(BD_ADDR));
  rec.start = *p_start;
  return post(BIP_ROLE_RS, BIP_API_START_EVT, 0, &rec, sizeof(rec));
}

tBIP_STATUS BIP_DisconRefService() {
  if (level() > 2) LogMsg(kApi, "BIP_DisconRefService");
  return post(BIP_ROLE_RS, BIP_API_STOP_EVT, 0, nullptr, 0);
}

tBIP_STATUS BIP_Close(tBIP_HANDLE handle) {
  if (level() > 2) LogMsg(kApi, "BIP_Close");
  if (handle != BIP_HANDLE_IS && handle != BIP_HANDLE_RP) return BIP_BAD_PARAM;
  // Sends the stop event with one data byte, so p_data is not null. The Stop calls send the same
  // event with no data, and that is how the two can be told apart.
  const uint8_t keep = 1;
  // Handles and roles are in the same order 4 apart: handle 5 gives role 1 and handle 7 gives role
  // 3.
  return post(static_cast<tBIP_ROLE>(handle - BIP_HANDLE_IP), BIP_API_STOP_EVT, 0, &keep, 1);
}

tBIP_STATUS BIP_PutRequest(tBIP_HANDLE handle, tBIP_OP op, const void* p_req) {
  if (level() > 2) LogMsg(kApi, "BIP_PutRequest op:x%x", op);
  // put_get would post this operation without a function check, so it is stopped here.
  if (op == BIP_OP_PUT_FILE) return BIP_BAD_PARAM;
  return put_get(handle, op, p_req, false, false);
}

tBIP_STATUS BIP_GetRequest(tBIP_HANDLE handle, tBIP_OP op, const void* p_req) {
  if (level() > 2) LogMsg(kApi, "BIP_GetRequest handle: %d, op:%d", handle, op);
  if (level() > 4 && op >= 1 && op <= 9) LogMsg(kDbg, "handle: %d, op_ind:%d", handle, op - 1);
  return put_get(handle, op, p_req, true, false);
}

tBIP_STATUS BIP_PutResponse(tBIP_HANDLE handle, tBIP_OP op, const void* p_rsp) {
  if (level() > 2) LogMsg(kApi, "BIP_PutResponse op:x%x", op);
  return put_get(handle, op, p_rsp, false, true);
}

tBIP_STATUS BIP_GetResponse(tBIP_HANDLE handle, tBIP_OP op, const void* p_rsp) {
  if (level() > 2) LogMsg(kApi, "BIP_GetResponse op:%d", op);
  return put_get(handle, op, p_rsp, true, true);
}

// Builds its own message type: head, password, user id. A null record or null pointer counts as
// length 0, and the message is still sent, with that pointer null.
tBIP_STATUS BIP_Auth(tBIP_HANDLE handle, const tBIP_AUTH* p_auth) {
  if (handle < BIP_HANDLE_IP || handle > BIP_HANDLE_RP) return BIP_NO_RESOURCES;
  const uint8_t pw_len = (p_auth != nullptr && p_auth->p_password != nullptr) ? p_auth->password_len : 0;
  const uint8_t id_len = (p_auth != nullptr && p_auth->p_userid != nullptr) ? p_auth->userid_len : 0;
  const size_t head = align(sizeof(tBIP_AUTH_MSG));
  // Both lengths are one byte, so the data adds at most 510 bytes to the head.
  auto* p = static_cast<tBIP_AUTH_MSG*>(GKI_getbuf(static_cast<uint16_t>(head + pw_len + id_len)));
  if (p == nullptr) return BIP_NO_RESOURCES;
  // Only the head is cleared; the bytes behind it are all overwritten by the two copies.
  std::memset(p, 0, head);
  p->hdr.event = bip_msg_evt(static_cast<tBIP_ROLE>(handle - BIP_HANDLE_IP), BIP_API_AUTH_EVT);
  p->hdr.len = static_cast<uint16_t>(head - sizeof(BT_HDR));
  uint8_t* d = reinterpret_cast<uint8_t*>(p) + head;
  if (pw_len != 0) {
    p->p_password = d;
    p->password_len = pw_len;
    std::memcpy(d, p_auth->p_password, pw_len);
  }
  if (id_len != 0) {
    // The user id follows directly, with no terminator between them. With a password of 4 bytes
    // and an id of 3, it starts at head + 4. Readers must go by the lengths.
    p->p_userid = d + pw_len;
    p->userid_len = id_len;
    std::memcpy(d + pw_len, p_auth->p_userid, id_len);
  }
  bip_send_msg(&p->hdr);
  return BIP_SUCCESS;
}

// Only the two requesting handles, 4 and 6, have something to abort; any other gives
// BIP_NOT_ALLOWED.
tBIP_STATUS BIP_AbortRequest(tBIP_HANDLE handle) {
  if (level() > 2) LogMsg(kApi, "BIP_AbortRequest");
  if (handle != BIP_HANDLE_IP && handle != BIP_HANDLE_RS) return BIP_NOT_ALLOWED;
  return post(handle == BIP_HANDLE_IP ? BIP_ROLE_IP : BIP_ROLE_RS, BIP_API_ABORT_EVT, 0, nullptr, 0);
}

// Reads the control block directly, without a message. An unknown handle gives 0, the same as
// BIP_SERVICE_NONE.
tBIP_SERVICE BIP_CheckService(tBIP_HANDLE handle) {
  switch (handle) {
    case BIP_HANDLE_IP:
      return bip_cb.ip.service;
    case BIP_HANDLE_IS:
      return bip_cb.is.service;
    case BIP_HANDLE_RS:
      return bip_cb.rs.service;
    case BIP_HANDLE_RP:
      return bip_cb.rp.service;
    default:
      return 0;
  }
}
