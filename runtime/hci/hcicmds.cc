// HCI command builders: each lays one command out in a pool-2 buffer in wire
// order and queues it. Link control, link policy and the special members.
#include <cassert>
#include <cstring>

#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// Takes a buffer from the command pool and clears its header fields. Offset 0 also marks the
// command as carrying no callback word, which is how hcic_get_vsc_cback tells it from a vendor
// command. Returns null when the pool has no buffer, and hcic_make passes that on.
BT_HDR* hcic_get_cmd_buf() {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  if (p != nullptr) {
    p->event = 0;
    p->len = 0;
    p->offset = 0;
    p->layer_specific = 0;
  }
  return p;
}

// Builds opcode, parameter length and the parameters `fill` writes; null when
// no buffer is free. `fill` must write exactly plen bytes.
template <typename F>
BT_HDR* hcic_make(uint16_t opcode, uint8_t plen, F&& fill) {
  BT_HDR* p = hcic_get_cmd_buf();
  if (p == nullptr) return nullptr;
  // The length covers the opcode, the length byte and the parameters: 2 + 1 + plen, so an inquiry
  // with 5 parameter bytes gives 8. It must be set before the writer is created, because it is the
  // writer's limit.
  p->len = static_cast<uint16_t>(HCIC_PREAMBLE_SIZE + plen);
  hvp::ByteWriter w(bt_hdr_data(p), p->len);
  w.u16le(opcode);
  w.u8(plen);
  fill(w);
  // Catches a plen that disagrees with what fill wrote. A build with NDEBUG drops this check, and
  // the command would then go out with a wrong length byte or unwritten pool bytes. Change a size
  // constant and its lambda together.
  assert(w.ok() && w.remaining() == 0);
  return p;
}

// Common path of the builders that do not page: build, then hand over. FALSE means either that no
// buffer was free or that no command sink is registered; in the second case hcic_send_cmd frees
// the buffer, so callers never have one to clean up.
template <typename F>
BOOLEAN hcic_send(uint8_t ctrl_id, uint16_t opcode, uint8_t plen, F&& fill) {
  BT_HDR* p = hcic_make(opcode, plen, fill);
  if (p == nullptr) return FALSE;
  return hcic_send_cmd(ctrl_id, p);
}

// The empty lambda writes nothing, so the parameter length has to be 0 for the check in hcic_make
// to hold. ctrl_id is not part of the command bytes; it travels beside the buffer to the sink.
BOOLEAN hcic_send_no_param(uint8_t ctrl_id, uint16_t opcode) {
  return hcic_send(ctrl_id, opcode, HCIC_PARAM_SIZE_READ_CMD, [](hvp::ByteWriter&) {});
}
// For commands whose whole parameter block is one byte. The value is not checked against a range
// here, and the public functions built on this helper pass theirs through as given.
BOOLEAN hcic_send_u8(uint8_t ctrl_id, uint16_t opcode, uint8_t v) {
  return hcic_send(ctrl_id, opcode, HCIC_PARAM_SIZE_WRITE_PARAM1, [&](hvp::ByteWriter& w) { w.u8(v); });
}
// For commands with a single 16-bit parameter, mostly a connection handle or a timeout. Low byte
// first: 0x0123 is written as 23 01.
BOOLEAN hcic_send_u16(uint8_t ctrl_id, uint16_t opcode, uint16_t v) {
  return hcic_send(ctrl_id, opcode, HCIC_PARAM_SIZE_WRITE_PARAM2, [&](hvp::ByteWriter& w) { w.u16le(v); });
}
// For commands that carry just a device address. BD_ADDR is kept most significant byte first in
// the host, while HCI sends it least significant first, hence the reversal: 11 22 33 44 55 66 goes
// out as 66 55 44 33 22 11.
BOOLEAN hcic_send_bda(uint16_t opcode, const BD_ADDR bd_addr) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, opcode, BD_ADDR_LEN,
                   [&](hvp::ByteWriter& w) { w.bytes_reversed(bd_addr, BD_ADDR_LEN); });
}
// Address plus one trailing byte, 7 parameter bytes in total. The meaning of the byte (role,
// reason, flag, error code) depends on the opcode; only the address is reversed.
BOOLEAN hcic_send_bda_u8(uint16_t opcode, const BD_ADDR bd_addr, uint8_t v) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, opcode, BD_ADDR_LEN + 1, [&](hvp::ByteWriter& w) {
    w.bytes_reversed(bd_addr, BD_ADDR_LEN);
    w.u8(v);
  });
}

// Null until btsnd_hcic_register_paging sets it. While it is null, hcic_to_paging sends paging
// commands directly, so paging works without a device manager attached.
tHCIC_PAGING_CBACK hcic_paging_cback = nullptr;
// Destination of the finished commands. Unlike the paging hook it has no fallback: while it is
// null, no command built here can be sent, and the builders return FALSE.
tHCIC_CMD_SINK hcic_cmd_sink = nullptr;

// Writes one flow specification as 1 + 1 + 2 + 4 + 4 + 4 = 16 bytes. The fields go one by one
// rather than by copying the struct, so padding and host byte order do not reach the wire.
// Commands with a pair of specifications count on these 16 bytes in their size constants.
void hcic_write_flow_spec(hvp::ByteWriter& w, const tL2CAP_EXT_FLOW_SPEC& fs) {
  w.u8(fs.id);
  w.u8(fs.stype);
  w.u16le(fs.max_sdu_size);
  w.u32le(fs.sdu_inter_time);
  w.u32le(fs.access_latency);
  w.u32le(fs.flush_timeout);
}

// Create and Accept Physical Link share their layout.
BOOLEAN hcic_phys_link(uint16_t opcode, uint8_t ctrl_id, uint8_t phy_hdl, uint8_t key_len, uint8_t key_type,
                       const uint8_t* p_key) {
  // A key length of 0 is accepted and p_key may then be null. For a length of 16 the caller must
  // still supply the full 32-byte buffer, because the key is read from its bytes 16 to 31.
  if (key_len > HCI_MAX_AMP_KEY_LEN || (key_len != 0 && p_key == nullptr)) return FALSE;
  // The caller keeps keys in a 32-byte buffer; a 16-byte key is its low half.
  const uint8_t* p_src = (key_len == 16) ? p_key + 16 : p_key;
  // The length varies with the key: three header bytes plus key_len, so a 32-byte key gives 35 and
  // an empty one gives 3.
  return hcic_send(ctrl_id, opcode, static_cast<uint8_t>(HCIC_PARAM_SIZE_CREATE_PHY_LINK_HDR + key_len),
                   [&](hvp::ByteWriter& w) {
                     w.u8(phy_hdl);
                     w.u8(key_len);
                     w.u8(key_type);
                     // Sent last byte first. With key_len 16 the first key byte on the wire is
                     // p_key[31] and the last is p_key[16]; with 32 it runs from p_key[31] down to
                     // p_key[0].
                     if (key_len != 0) w.bytes_reversed(p_src, key_len);
                   });
}

// Shared by Create and Accept Logical Link, which differ in opcode alone. The layout is the
// physical link handle, then the transmit and the receive specification: 1 + 16 + 16 = 33 bytes.
// Both pointers are required, since both are dereferenced while the command is built.
BOOLEAN hcic_logical_link(uint16_t opcode, uint8_t ctrl_id, uint8_t phy_hdl, const tL2CAP_EXT_FLOW_SPEC* p_tx,
                          const tL2CAP_EXT_FLOW_SPEC* p_rx) {
  if (p_tx == nullptr || p_rx == nullptr) return FALSE;
  return hcic_send(ctrl_id, opcode, HCIC_PARAM_SIZE_CREATE_LOGICAL_LINK, [&](hvp::ByteWriter& w) {
    w.u8(phy_hdl);
    hcic_write_flow_spec(w, *p_tx);
    hcic_write_flow_spec(w, *p_rx);
  });
}

// Hands a paging command to the device manager's paging queue.
BOOLEAN hcic_to_paging(BT_HDR* p, const BD_ADDR bd_addr) {
  // Lets callers pass the result of hcic_make unchecked: a null from an empty pool becomes FALSE
  // here.
  if (p == nullptr) return FALSE;
  if (hcic_paging_cback == nullptr) return hcic_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p);
  // The address is passed separately in host order, so the paging queue need not decode it from
  // the reversed bytes in the command. TRUE after this call means the buffer was handed over, not
  // that the command has reached the controller.
  hcic_paging_cback(p, bd_addr);
  return TRUE;
}

}  // namespace

// Replaces the current hook. Passing null brings back direct sending in hcic_to_paging.
void btsnd_hcic_register_paging(tHCIC_PAGING_CBACK p_cback) { hcic_paging_cback = p_cback; }

// Must be called with a real sink before commands are sent. Passing null makes later sends fail
// again, as before registration.
void btsnd_hcic_register_cmd_sink(tHCIC_CMD_SINK p_sink) { hcic_cmd_sink = p_sink; }

// Takes ownership of a non-null buffer whatever the result: it goes to the sink on TRUE and is
// freed on FALSE. Callers must not touch or free the buffer afterwards. ksn_vsc_send in BTU_TASK
// ends here as well.
BOOLEAN hcic_send_cmd(uint8_t controller_id, BT_HDR* p_buf) {
  if (p_buf == nullptr) return FALSE;
  // Without a sink nobody else would release the buffer, so it is freed here to keep the command
  // pool from draining.
  if (hcic_cmd_sink == nullptr) {
    GKI_freebuf(p_buf);
    return FALSE;
  }
  hcic_cmd_sink(controller_id, p_buf);
  return TRUE;
}

// Finds the opcode through the buffer's offset, so it works both for plain commands and for vendor
// commands with a callback word in front. A null or too short buffer gives HCI_COMMAND_NONE, the
// same value btsnd_hcic_nop sends as its opcode, so the result alone does not separate the two
// cases.
uint16_t hcic_get_opcode(const BT_HDR* p_buf) {
  if (p_buf == nullptr || p_buf->len < HCIC_PREAMBLE_SIZE) return HCI_COMMAND_NONE;
  hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
  return r.u16le();
}

// The offset decides whether a callback word exists: plain commands are built with offset 0 and
// yield null, while the vendor builders use HCIC_VSC_CBACK_SIZE. Null is also returned when a
// vendor command was sent without a callback.
tBTM_VSC_CMPL_CBACK* hcic_get_vsc_cback(const BT_HDR* p_buf) {
  if (p_buf == nullptr || p_buf->offset < HCIC_VSC_CBACK_SIZE) return nullptr;
  tBTM_VSC_CMPL_CBACK* p_cb = nullptr;
  // Copied rather than read through a cast pointer, so the word needs no particular alignment
  // behind the header. It mirrors the memcpy the vendor builders use to store it.
  std::memcpy(&p_cb, reinterpret_cast<const uint8_t*>(p_buf + 1), sizeof(p_cb));
  return p_cb;
}

// ---------------------------------------------------------------------------
// AMP controller commands
// ---------------------------------------------------------------------------

BOOLEAN btsnd_hcic_read_data_block_size(uint8_t ctrl_id) { return hcic_send_no_param(ctrl_id, HCI_READ_DATA_BLOCK_SIZE); }

// The controller id picks the destination and does not appear in the parameters; the physical link
// handle is one byte, unlike the 16-bit logical link handles used by other commands in this group.
BOOLEAN btsnd_hcic_short_range_mode(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t enable) {
  return hcic_send(ctrl_id, HCI_SHORT_RANGE_MODE, HCIC_PARAM_SIZE_SHORT_RANGE_MODE, [&](hvp::ByteWriter& w) {
    w.u8(phy_hdl);
    w.u8(enable);
  });
}

// The timeout is a 32-bit value, unlike the 16-bit timeouts of the other builders here, so the
// command has 2 + 4 = 6 parameter bytes.
BOOLEAN btsnd_hcic_write_be_flush_timeout(uint8_t ctrl_id, uint16_t logical_hdl, uint32_t timeout) {
  return hcic_send(ctrl_id, HCI_WRITE_BE_FLUSH_TOUT, HCIC_PARAM_SIZE_WRITE_BE_FLUSH_TOUT, [&](hvp::ByteWriter& w) {
    w.u16le(logical_hdl);
    w.u32le(timeout);
  });
}

BOOLEAN btsnd_hcic_read_be_flush_timeout(uint8_t ctrl_id, uint16_t logical_hdl) {
  return hcic_send_u16(ctrl_id, HCI_READ_BE_FLUSH_TOUT, logical_hdl);
}

BOOLEAN btsnd_hcic_write_flow_control_mode(uint8_t ctrl_id, uint8_t mode) {
  return hcic_send_u8(ctrl_id, HCI_WRITE_FLOW_CONTROL_MODE, mode);
}

BOOLEAN btsnd_hcic_read_flow_control_mode(uint8_t ctrl_id) {
  return hcic_send_no_param(ctrl_id, HCI_READ_FLOW_CONTROL_MODE);
}

BOOLEAN btsnd_hcic_read_location_data(uint8_t ctrl_id) { return hcic_send_no_param(ctrl_id, HCI_READ_LOCATION_DATA); }

// The one 16-bit field sits between single bytes, so it starts at an odd position in the
// parameters: 1 + 2 + 1 + 1 = 5 bytes. Writing the fields one at a time avoids any padding there.
BOOLEAN btsnd_hcic_write_location_data(uint8_t ctrl_id, uint8_t domain_aware, uint16_t domain, uint8_t domain_options,
                                       uint8_t options) {
  return hcic_send(ctrl_id, HCI_WRITE_LOCATION_DATA, HCIC_PARAM_SIZE_WRITE_LOCATION_DATA, [&](hvp::ByteWriter& w) {
    w.u8(domain_aware);
    w.u16le(domain);
    w.u8(domain_options);
    w.u8(options);
  });
}

BOOLEAN btsnd_hcic_write_logical_link_accept_timeout(uint8_t ctrl_id, uint16_t timeout) {
  return hcic_send_u16(ctrl_id, HCI_WRITE_LOGICAL_LINK_ACCEPT_TIMEOUT, timeout);
}

BOOLEAN btsnd_hcic_read_logical_link_accept_timeout(uint8_t ctrl_id) {
  return hcic_send_no_param(ctrl_id, HCI_READ_LOGICAL_LINK_ACCEPT_TIMEOUT);
}

// Sends one fragment of a remote AMP association per call. The function keeps no progress, so the
// caller repeats it with p_assoc_frag and len_so_far advanced and remaining_len reduced by the
// bytes sent, at most HCI_MAX_AMP_ASSOC_FRAG each time.
BOOLEAN btsnd_hcic_write_remote_amp_assoc(uint8_t ctrl_id, uint8_t phy_hdl, uint16_t len_so_far, uint16_t remaining_len,
                                          const uint8_t* p_assoc_frag) {
  // The comparison is made on the 16-bit value before narrowing. Casting first would turn a
  // remaining length of 300 into 44 and send too short a fragment.
  const uint8_t frag_len = remaining_len < HCI_MAX_AMP_ASSOC_FRAG ? static_cast<uint8_t>(remaining_len)
                                                                  : HCI_MAX_AMP_ASSOC_FRAG;
  if (frag_len != 0 && p_assoc_frag == nullptr) return FALSE;
  // Five header bytes precede the fragment, so 10 remaining bytes give a parameter length of 15.
  return hcic_send(ctrl_id, HCI_WRITE_REMOTE_AMP_ASSOC,
                   static_cast<uint8_t>(HCIC_PARAM_SIZE_WRITE_REM_AMP_ASSOC_HDR + frag_len), [&](hvp::ByteWriter& w) {
                     w.u8(phy_hdl);
                     w.u16le(len_so_far);
                     // This is the full amount still to come including this fragment, not
                     // frag_len. The controller gets the fragment's own size from the command's
                     // parameter length.
                     w.u16le(remaining_len);
                     w.bytes(p_assoc_frag, frag_len);
                   });
}

// Reading works in pieces too: len_so_far says where to continue and max_len limits the answer.
// The data arrives in the controller's reply, not through this function, whose result tells just
// whether the command was handed over.
BOOLEAN btsnd_hcic_read_local_amp_assoc(uint8_t ctrl_id, uint8_t phy_hdl, uint16_t len_so_far, uint16_t max_len) {
  return hcic_send(ctrl_id, HCI_READ_LOCAL_AMP_ASSOC, HCIC_PARAM_SIZE_READ_LOCAL_AMP_ASSOC, [&](hvp::ByteWriter& w) {
    w.u8(phy_hdl);
    w.u16le(len_so_far);
    w.u16le(max_len);
  });
}

BOOLEAN btsnd_hcic_read_local_amp_info(uint8_t ctrl_id) { return hcic_send_no_param(ctrl_id, HCI_READ_LOCAL_AMP_INFO); }

// Differs from hcic_logical_link in its first field: an existing logical link is named by a 16-bit
// handle instead of a one-byte physical link handle. That makes 2 + 16 + 16 = 34 parameter bytes.
BOOLEAN btsnd_hcic_flow_spec_modify(uint8_t ctrl_id, uint16_t logical_hdl, const tL2CAP_EXT_FLOW_SPEC* p_tx,
                                    const tL2CAP_EXT_FLOW_SPEC* p_rx) {
  if (p_tx == nullptr || p_rx == nullptr) return FALSE;
  return hcic_send(ctrl_id, HCI_FLOW_SPEC_MODIFY, HCIC_PARAM_SIZE_FLOW_SPEC_MODIFY, [&](hvp::ByteWriter& w) {
    w.u16le(logical_hdl);
    hcic_write_flow_spec(w, *p_tx);
    hcic_write_flow_spec(w, *p_rx);
  });
}

// A link still being set up is named by its physical link handle and the id of the transmit flow
// specification, the id field of the p_tx passed when the link was created.
BOOLEAN btsnd_hcic_logical_link_cancel(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t tx_flow_spec_id) {
  return hcic_send(ctrl_id, HCI_LOGICAL_LINK_CANCEL, HCIC_PARAM_SIZE_LOGICAL_LINK_CANCEL, [&](hvp::ByteWriter& w) {
    w.u8(phy_hdl);
    w.u8(tx_flow_spec_id);
  });
}

BOOLEAN btsnd_hcic_disc_logical_link(uint8_t ctrl_id, uint16_t logical_hdl) {
  return hcic_send_u16(ctrl_id, HCI_DISCONNECT_LOGICAL_LINK, logical_hdl);
}

// Answers a peer's request with the same layout as the create command below, so a change to
// hcic_logical_link affects both sides of link setup.
BOOLEAN btsnd_hcic_accept_logical_link(uint8_t ctrl_id, uint8_t phy_hdl, const tL2CAP_EXT_FLOW_SPEC* p_tx,
                                       const tL2CAP_EXT_FLOW_SPEC* p_rx) {
  return hcic_logical_link(HCI_ACCEPT_LOGICAL_LINK, ctrl_id, phy_hdl, p_tx, p_rx);
}

BOOLEAN btsnd_hcic_create_logical_link(uint8_t ctrl_id, uint8_t phy_hdl, const tL2CAP_EXT_FLOW_SPEC* p_tx,
                                       const tL2CAP_EXT_FLOW_SPEC* p_rx) {
  return hcic_logical_link(HCI_CREATE_LOGICAL_LINK, ctrl_id, phy_hdl, p_tx, p_rx);
}

BOOLEAN btsnd_hcic_disc_physical_link(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t reason) {
  return hcic_send(ctrl_id, HCI_DISCONNECT_PHYSICAL_LINK, HCIC_PARAM_SIZE_DISC_PHY_LINK, [&](hvp::ByteWriter& w) {
    w.u8(phy_hdl);
    w.u8(reason);
  });
}

// The key rules are those of hcic_phys_link: a 16-byte key is taken from the upper 16 bytes of the
// caller's buffer, and a length above HCI_MAX_AMP_KEY_LEN is refused.
BOOLEAN btsnd_hcic_accept_physical_link(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t key_len, uint8_t key_type,
                                        const uint8_t* p_key) {
  return hcic_phys_link(HCI_ACCEPT_PHYSICAL_LINK, ctrl_id, phy_hdl, key_len, key_type, p_key);
}

BOOLEAN btsnd_hcic_create_physical_link(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t key_len, uint8_t key_type,
                                        const uint8_t* p_key) {
  return hcic_phys_link(HCI_CREATE_PHYSICAL_LINK, ctrl_id, phy_hdl, key_len, key_type, p_key);
}

// ---------------------------------------------------------------------------
// Special members
// ---------------------------------------------------------------------------

BOOLEAN btsnd_hcic_nop() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_COMMAND_NONE); }

// Builds a vendor command in a buffer the caller supplies, where ksn_vsc_send would take one from
// the pool. The layout is the same: callback word, preamble, parameters. On FALSE the caller still
// owns the buffer; on TRUE it belongs to the sink.
BOOLEAN btsnd_hcic_vendor_spec_cmd(BT_HDR* p_buf, uint16_t ocf, uint8_t len, const uint8_t* p_data,
                                   tBTM_VSC_CMPL_CBACK* p_cmd_cplt_cback) {
  // The sink is checked before anything is written. Going through hcic_send_cmd instead would free
  // the caller's buffer on failure and break the rule that FALSE leaves it with the caller.
  if (p_buf == nullptr || (len != 0 && p_data == nullptr) || hcic_cmd_sink == nullptr) return FALSE;
  const size_t need = sizeof(BT_HDR) + HCIC_VSC_CBACK_SIZE + HCIC_PREAMBLE_SIZE + len;
  // The size check has to come before the first write, since a short buffer would be overrun. With
  // 10 data bytes it must hold the header, the callback word, 3 preamble bytes and those 10.
  if (GKI_get_buf_size(p_buf) < need) return FALSE;
  auto* p_word = reinterpret_cast<uint8_t*>(p_buf + 1);
  std::memcpy(p_word, &p_cmd_cplt_cback, HCIC_VSC_CBACK_SIZE);
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  p_buf->offset = HCIC_VSC_CBACK_SIZE;
  p_buf->len = static_cast<uint16_t>(HCIC_PREAMBLE_SIZE + len);
  hvp::ByteWriter w(bt_hdr_data(p_buf), p_buf->len);
  // Keeps the low ten bits and sets the vendor group, so a full opcode such as 0xFC4C and the bare
  // OCF 0x004C encode alike.
  w.u16le(static_cast<uint16_t>(HCI_GRP_VENDOR_SPECIFIC | (ocf & 0x03FF)));
  w.u8(len);
  w.bytes(p_data, len);
  assert(w.ok() && w.remaining() == 0);
  hcic_cmd_sink(LOCAL_BR_EDR_CONTROLLER_ID, p_buf);
  return TRUE;
}

// Completes a command whose data the caller has already written into p_buf,
// HCIC_EXT_INQ_RESP_DATA_OFFSET bytes behind the start of the command. Filling it in place avoids
// a second copy of a large block. On FALSE the caller keeps the buffer, as in
// btsnd_hcic_vendor_spec_cmd.
BOOLEAN btsnd_hcic_write_ext_inquiry_response(BT_HDR* p_buf, uint8_t fec_req) {
  if (p_buf == nullptr || hcic_cmd_sink == nullptr) return FALSE;
  if (GKI_get_buf_size(p_buf) < sizeof(BT_HDR) + HCIC_PREAMBLE_SIZE + HCIC_PARAM_SIZE_WRITE_EXT_INQ_RESP) return FALSE;
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  // The caller's data must have been placed for offset 0. Any other offset held before is
  // overwritten, and the data would then no longer line up with the preamble.
  p_buf->offset = 0;
  // The length is the full fixed size whatever amount of data is really there, so unused bytes
  // after the data go to the controller too. The caller has to fill them.
  p_buf->len = HCIC_PREAMBLE_SIZE + HCIC_PARAM_SIZE_WRITE_EXT_INQ_RESP;
  // Only the preamble and the FEC byte: the EIR data is already in place behind them.
  hvp::ByteWriter w(bt_hdr_data(p_buf), HCIC_EXT_INQ_RESP_DATA_OFFSET);
  w.u16le(HCI_WRITE_EXT_INQ_RESPONSE);
  w.u8(HCIC_PARAM_SIZE_WRITE_EXT_INQ_RESP);
  w.u8(fec_req);
  assert(w.ok() && w.remaining() == 0);
  hcic_cmd_sink(LOCAL_BR_EDR_CONTROLLER_ID, p_buf);
  return TRUE;
}

// Prepends the ACL data header to a packet and passes it to the lower layer. Data does not go
// through the command sink. On the two refusals checked here the buffer is left untouched with the
// caller.
BOOLEAN btsnd_hcic_data(BT_HDR* p_buf, uint16_t len, uint16_t handle, uint8_t boundary, uint8_t broadcast) {
  if (p_buf == nullptr || p_buf->offset < HCI_DATA_PREAMBLE_SIZE) return FALSE;
  // The header is written into the space reserved in front of the payload, so the offset moves
  // back and the length grows before bt_hdr_data is used. That is why an offset smaller than
  // HCI_DATA_PREAMBLE_SIZE is refused: the subtraction would wrap.
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - HCI_DATA_PREAMBLE_SIZE);
  p_buf->len = static_cast<uint16_t>(p_buf->len + HCI_DATA_PREAMBLE_SIZE);
  hvp::ByteWriter w(bt_hdr_data(p_buf), HCI_DATA_PREAMBLE_SIZE);
  // Packs three fields into 16 bits: handle in bits 0 to 11, boundary in 12 and 13, broadcast in
  // 14 and 15. Handle 0x0042 with boundary 2 and broadcast 0 gives 0x2042. The masks stop an
  // oversized value from spilling into its neighbours.
  w.u16le(static_cast<uint16_t>((handle & 0x0FFF) | ((boundary & 0x03) << 12) | ((broadcast & 0x03) << 14)));
  // The length in the header is the caller's len, not p_buf->len, which by now also counts the
  // header itself.
  w.u16le(len);
  // The controller id is merged into the event code, so the receiver gets message type and
  // destination from one field.
  return ksn_hcisu_send(p_buf, BT_EVT_TO_LM_HCI_ACL | LOCAL_BR_EDR_CONTROLLER_ID);
}

// The command has a fixed size, so the name is cut or padded to exactly BD_NAME_LEN bytes. Text
// goes out in reading order, not reversed like addresses and keys.
BOOLEAN btsnd_hcic_change_name(const uint8_t* p_name) {
  if (p_name == nullptr) return FALSE;
  // The bounded search allows a name without a terminator: it stops at BD_NAME_LEN, and such a
  // name fills the field with no zero behind it.
  const size_t n = strnlen(reinterpret_cast<const char*>(p_name), BD_NAME_LEN);
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_CHANGE_LOCAL_NAME, HCIC_PARAM_SIZE_CHANGE_NAME,
                   [&](hvp::ByteWriter& w) {
                     // Zero-filled: the controller must not see stale pool bytes after the name.
                     w.bytes(p_name, n);
                     w.zeros(BD_NAME_LEN - n);
                   });
}

BOOLEAN btsnd_hcic_reset(uint8_t ctrl_id) { return hcic_send_no_param(ctrl_id, HCI_RESET); }

// Asking for a name can require paging the device, so the command goes through hcic_to_paging
// instead of straight to the sink. The parameters take 6 + 1 + 1 + 2 = 10 bytes.
BOOLEAN btsnd_hcic_rmt_name_req(const BD_ADDR bd_addr, uint8_t page_scan_rep_mode, uint8_t page_scan_mode,
                                uint16_t clock_offset) {
  BT_HDR* p = hcic_make(HCI_RMT_NAME_REQUEST, HCIC_PARAM_SIZE_RMT_NAME_REQ, [&](hvp::ByteWriter& w) {
    w.bytes_reversed(bd_addr, BD_ADDR_LEN);
    w.u8(page_scan_rep_mode);
    w.u8(page_scan_mode);
    w.u16le(clock_offset);
  });
  return hcic_to_paging(p, bd_addr);
}

// Also a paging command, queued behind others by the device manager when its hook is set. The
// address stays in host order for the hook and is reversed just inside the command. The parameters
// take 6 + 2 + 1 + 1 + 2 + 1 = 13 bytes.
BOOLEAN btsnd_hcic_create_conn(const BD_ADDR dest, uint16_t packet_types, uint8_t page_scan_rep_mode,
                               uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch) {
  BT_HDR* p = hcic_make(HCI_CREATE_CONNECTION, HCIC_PARAM_SIZE_CREATE_CONN, [&](hvp::ByteWriter& w) {
    w.bytes_reversed(dest, BD_ADDR_LEN);
    w.u16le(packet_types);
    w.u8(page_scan_rep_mode);
    w.u8(page_scan_mode);
    w.u16le(clock_offset);
    w.u8(allow_switch);
  });
  return hcic_to_paging(p, dest);
}

// ---------------------------------------------------------------------------
// Link control
// ---------------------------------------------------------------------------

BOOLEAN btsnd_hcic_inquiry(const LAP inq_lap, uint8_t duration, uint8_t response_cnt) {
  // The LAP is reversed like an address: the general inquiry code 9E 8B 33 goes out as 33 8B 9E.
  // With duration and response count that makes 5 bytes.
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_INQUIRY, HCIC_PARAM_SIZE_INQUIRY, [&](hvp::ByteWriter& w) {
    w.bytes_reversed(inq_lap, LAP_LEN);
    w.u8(duration);
    w.u8(response_cnt);
  });
}

BOOLEAN btsnd_hcic_inq_cancel() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_INQUIRY_CANCEL); }

// Two 16-bit periods precede the same LAP, duration and count as in a plain inquiry. The maximum
// comes first; both have the same type, so swapped arguments would compile without complaint.
BOOLEAN btsnd_hcic_per_inq_mode(uint16_t max_period, uint16_t min_period, const LAP inq_lap, uint8_t duration,
                                uint8_t response_cnt) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_PERIODIC_INQUIRY_MODE, HCIC_PARAM_SIZE_PER_INQ_MODE,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(max_period);
                     w.u16le(min_period);
                     w.bytes_reversed(inq_lap, LAP_LEN);
                     w.u8(duration);
                     w.u8(response_cnt);
                   });
}

BOOLEAN btsnd_hcic_exit_per_inq() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_EXIT_PERIODIC_INQUIRY_MODE);
}

// The reason byte is passed on for the peer to see and is not checked here. FALSE means the
// request never left the host, so no disconnect event should be awaited.
BOOLEAN btsnd_hcic_disconnect(uint16_t handle, uint8_t reason) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_DISCONNECT, HCIC_PARAM_SIZE_DISCONNECT, [&](hvp::ByteWriter& w) {
    w.u16le(handle);
    w.u8(reason);
  });
}

BOOLEAN btsnd_hcic_add_SCO_conn(uint16_t handle, uint16_t packet_types) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_ADD_SCO_CONNECTION, HCIC_PARAM_SIZE_ADD_SCO_CONN,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u16le(packet_types);
                   });
}

// Goes directly to the sink, not through the paging hook as btsnd_hcic_create_conn does. It
// therefore does not wait behind paging commands that the hook may be holding.
BOOLEAN btsnd_hcic_create_conn_cancel(const BD_ADDR bd_addr) {
  return hcic_send_bda(HCI_CREATE_CONNECTION_CANCEL, bd_addr);
}

// The role byte states which side this device wants to take on the new link. The address
// identifies the pending request, since no connection handle exists yet.
BOOLEAN btsnd_hcic_accept_conn(const BD_ADDR bd_addr, uint8_t role) {
  return hcic_send_bda_u8(HCI_ACCEPT_CONNECTION_REQUEST, bd_addr, role);
}

BOOLEAN btsnd_hcic_reject_conn(const BD_ADDR bd_addr, uint8_t reason) {
  return hcic_send_bda_u8(HCI_REJECT_CONNECTION_REQUEST, bd_addr, reason);
}

// Address and key are both reversed, each within its own field: 6 + 16 = 22 bytes with the address
// still first. Reversing the block as a whole would swap the fields.
BOOLEAN btsnd_hcic_link_key_req_reply(const BD_ADDR bd_addr, const LINK_KEY link_key) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_LINK_KEY_REQUEST_REPLY, HCIC_PARAM_SIZE_LINK_KEY_REQ_REPLY,
                   [&](hvp::ByteWriter& w) {
                     w.bytes_reversed(bd_addr, BD_ADDR_LEN);
                     w.bytes_reversed(link_key, LINK_KEY_LEN);
                   });
}

BOOLEAN btsnd_hcic_link_key_neg_reply(const BD_ADDR bd_addr) {
  return hcic_send_bda(HCI_LINK_KEY_REQUEST_NEG_REPLY, bd_addr);
}

// A PIN is sent in the order typed, unlike the link key above. The length is checked first,
// because a pin_len above PIN_CODE_LEN would make the padding count negative.
BOOLEAN btsnd_hcic_pin_code_req_reply(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t* p_pin) {
  if (pin_len > PIN_CODE_LEN || (pin_len != 0 && p_pin == nullptr)) return FALSE;
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_PIN_CODE_REQUEST_REPLY, HCIC_PARAM_SIZE_PIN_CODE_REQ_REPLY,
                   [&](hvp::ByteWriter& w) {
                     w.bytes_reversed(bd_addr, BD_ADDR_LEN);
                     w.u8(pin_len);
                     w.bytes(p_pin, pin_len);
                     // Fills the fixed field up to its end: a 4-digit PIN is followed by 12 zeros,
                     // which keeps the command at 6 + 1 + 16 = 23 bytes and old buffer contents
                     // out of it.
                     w.zeros(PIN_CODE_LEN - pin_len);
                   });
}

BOOLEAN btsnd_hcic_pin_code_neg_reply(const BD_ADDR bd_addr) {
  return hcic_send_bda(HCI_PIN_CODE_REQUEST_NEG_REPLY, bd_addr);
}

BOOLEAN btsnd_hcic_change_conn_type(uint16_t handle, uint16_t packet_types) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_CHANGE_CONN_PACKET_TYPE, HCIC_PARAM_SIZE_CHANGE_CONN_TYPE,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u16le(packet_types);
                   });
}

// Here the device is named by connection handle, so the link must already exist. The later key and
// PIN replies name it by address instead.
BOOLEAN btsnd_hcic_auth_request(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_AUTHENTICATION_REQUESTED, handle);
}

// The same command turns encryption on and off. The result reports just the hand-over; the link's
// state changes when the controller says so.
BOOLEAN btsnd_hcic_set_conn_encrypt(uint16_t handle, BOOLEAN enable) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SET_CONN_ENCRYPTION, HCIC_PARAM_SIZE_SET_CONN_ENCRYPT,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u8(enable);
                   });
}

BOOLEAN btsnd_hcic_change_link_key(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_CHANGE_CONN_LINK_KEY, handle);
}

BOOLEAN btsnd_hcic_master_link_key(BOOLEAN key_flag) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_MASTER_LINK_KEY, key_flag);
}

// Like the connection cancel, this bypasses the paging hook although the request it cancels went
// through it.
BOOLEAN btsnd_hcic_rmt_name_req_cancel(const BD_ADDR bd_addr) {
  return hcic_send_bda(HCI_RMT_NAME_REQUEST_CANCEL, bd_addr);
}

BOOLEAN btsnd_hcic_rmt_features_req(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_RMT_FEATURES, handle);
}

// Returns one page of features per command, so reading several pages takes one call for each
// page_num.
BOOLEAN btsnd_hcic_rmt_ext_features(uint16_t handle, uint8_t page_num) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_RMT_EXT_FEATURES, HCIC_PARAM_SIZE_RMT_EXT_FEATURES,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u8(page_num);
                   });
}

BOOLEAN btsnd_hcic_rmt_ver_req(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_RMT_VERSION_INFO, handle);
}

BOOLEAN btsnd_hcic_read_rmt_clk_offset(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_RMT_CLOCK_OFFSET, handle);
}

BOOLEAN btsnd_hcic_read_lmp_handle(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_LMP_HANDLE, handle);
}

// Adds a synchronous link to the existing connection named by handle. Two bandwidths are 32-bit
// among 16-bit fields, giving 2 + 4 + 4 + 2 + 2 + 1 + 2 = 17 bytes. The order is fixed by the
// command, so new fields cannot be slipped in.
BOOLEAN btsnd_hcic_setup_esco_conn(uint16_t handle, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                   uint16_t voice, uint8_t retrans_effort, uint16_t packet_types) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SETUP_ESCO_CONNECTION, HCIC_PARAM_SIZE_SETUP_ESCO,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u32le(tx_bw);
                     w.u32le(rx_bw);
                     w.u16le(max_latency);
                     w.u16le(voice);
                     w.u8(retrans_effort);
                     w.u16le(packet_types);
                   });
}

// Matches btsnd_hcic_setup_esco_conn field for field, except that the address replaces the handle
// because the synchronous link is not up yet. That makes it 4 bytes longer, 21 in total.
BOOLEAN btsnd_hcic_accept_esco_conn(const BD_ADDR bd_addr, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                    uint16_t content_fmt, uint8_t retrans_effort, uint16_t packet_types) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_ACCEPT_ESCO_CONNECTION, HCIC_PARAM_SIZE_ACCEPT_ESCO,
                   [&](hvp::ByteWriter& w) {
                     w.bytes_reversed(bd_addr, BD_ADDR_LEN);
                     w.u32le(tx_bw);
                     w.u32le(rx_bw);
                     w.u16le(max_latency);
                     w.u16le(content_fmt);
                     w.u8(retrans_effort);
                     w.u16le(packet_types);
                   });
}

// Has its own opcode and must not be replaced by btsnd_hcic_reject_conn, although the parameters
// look the same.
BOOLEAN btsnd_hcic_reject_esco_conn(const BD_ADDR bd_addr, uint8_t reason) {
  return hcic_send_bda_u8(HCI_REJECT_ESCO_CONNECTION, bd_addr, reason);
}

// ---------------------------------------------------------------------------
// Link policy
// ---------------------------------------------------------------------------

BOOLEAN btsnd_hcic_hold_mode(uint16_t handle, uint16_t max_hold_period, uint16_t min_hold_period) {
  // The maximum goes before the minimum, as in the sniff and park builders. No check is made that
  // min_hold_period is the smaller of the two.
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_HOLD_MODE, HCIC_PARAM_SIZE_HOLD_MODE, [&](hvp::ByteWriter& w) {
    w.u16le(handle);
    w.u16le(max_hold_period);
    w.u16le(min_hold_period);
  });
}

// Five 16-bit fields, 10 bytes. As the arguments share one type, their order is the only thing
// that tells the intervals from attempt and timeout; keep it the same as in the lambda.
BOOLEAN btsnd_hcic_sniff_mode(uint16_t handle, uint16_t max_sniff_period, uint16_t min_sniff_period,
                              uint16_t sniff_attempt, uint16_t sniff_timeout) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SNIFF_MODE, HCIC_PARAM_SIZE_SNIFF_MODE, [&](hvp::ByteWriter& w) {
    w.u16le(handle);
    w.u16le(max_sniff_period);
    w.u16le(min_sniff_period);
    w.u16le(sniff_attempt);
    w.u16le(sniff_timeout);
  });
}

BOOLEAN btsnd_hcic_exit_sniff_mode(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_EXIT_SNIFF_MODE, handle);
}

// The two beacon intervals go maximum first. Leaving the mode uses a separate command with just
// the handle.
BOOLEAN btsnd_hcic_park_mode(uint16_t handle, uint16_t beacon_max_interval, uint16_t beacon_min_interval) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_PARK_MODE, HCIC_PARAM_SIZE_PARK_MODE, [&](hvp::ByteWriter& w) {
    w.u16le(handle);
    w.u16le(beacon_max_interval);
    w.u16le(beacon_min_interval);
  });
}

BOOLEAN btsnd_hcic_exit_park_mode(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_EXIT_PARK_MODE, handle);
}

// Four 32-bit values follow the handle and two single bytes: 2 + 1 + 1 + 16 = 20 bytes. There is
// one set of values and no direction field, in contrast to btsnd_hcic_flow_specification.
BOOLEAN btsnd_hcic_qos_setup(uint16_t handle, uint8_t flags, uint8_t service_type, uint32_t token_rate, uint32_t peak,
                             uint32_t latency, uint32_t delay_var) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_QOS_SETUP, HCIC_PARAM_SIZE_QOS_SETUP, [&](hvp::ByteWriter& w) {
    w.u16le(handle);
    w.u8(flags);
    w.u8(service_type);
    w.u32le(token_rate);
    w.u32le(peak);
    w.u32le(latency);
    w.u32le(delay_var);
  });
}

BOOLEAN btsnd_hcic_role_discovery(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_ROLE_DISCOVERY, handle);
}

// Names the link by address rather than by handle, so it differs from the surrounding policy
// commands. The role byte is the role wanted afterwards.
BOOLEAN btsnd_hcic_switch_role(const BD_ADDR bd_addr, uint8_t role) {
  return hcic_send_bda_u8(HCI_SWITCH_ROLE, bd_addr, role);
}

BOOLEAN btsnd_hcic_read_policy_set(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_POLICY_SETTINGS, handle);
}

// Applies to the one link given by handle. The settings are a bit mask that replaces the former
// one, so a caller changing one bit must include the others. btsnd_hcic_write_def_policy_set sets
// the default instead.
BOOLEAN btsnd_hcic_write_policy_set(uint16_t handle, uint16_t settings) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_POLICY_SETTINGS, HCIC_PARAM_SIZE_WRITE_POLICY_SET,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u16le(settings);
                   });
}

BOOLEAN btsnd_hcic_read_def_policy_set() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_DEF_POLICY_SETTINGS);
}

BOOLEAN btsnd_hcic_write_def_policy_set(uint16_t settings) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_DEF_POLICY_SETTINGS, settings);
}

// Similar to the QoS setup but with a direction byte and a token bucket size in place of the delay
// variation: 2 + 1 + 1 + 1 + 16 = 21 bytes. Each direction therefore needs its own call.
BOOLEAN btsnd_hcic_flow_specification(uint16_t handle, uint8_t flags, uint8_t flow_direct, uint8_t service_type,
                                      uint32_t token_rate, uint32_t token_bucket_size, uint32_t peak,
                                      uint32_t latency) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_FLOW_SPECIFICATION, HCIC_PARAM_SIZE_FLOW_SPEC,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u8(flags);
                     w.u8(flow_direct);
                     w.u8(service_type);
                     w.u32le(token_rate);
                     w.u32le(token_bucket_size);
                     w.u32le(peak);
                     w.u32le(latency);
                   });
}

// The remote minimum comes before the local one. Both are plain 16-bit numbers, so an exchange
// would not be noticed when compiling.
BOOLEAN btsnd_hcic_sniff_sub_rate(uint16_t handle, uint16_t max_lat, uint16_t min_remote_lat, uint16_t min_local_lat) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SNIFF_SUB_RATE, HCIC_PARAM_SIZE_SNIFF_SUB_RATE,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u16le(max_lat);
                     w.u16le(min_remote_lat);
                     w.u16le(min_local_lat);
                   });
}

// ---------------------------------------------------------------------------
// Controller and baseband
// ---------------------------------------------------------------------------

BOOLEAN btsnd_hcic_set_event_mask(uint8_t ctrl_id, const uint8_t* event_mask) {
  // The check comes before hcic_send, so a null mask does not cost a pool buffer. The 8 bytes are
  // reversed when written, so the caller's array is most significant byte first: bit 0 of the mask
  // lives in event_mask[7].
  if (event_mask == nullptr) return FALSE;
  return hcic_send(ctrl_id, HCI_SET_EVENT_MASK, HCIC_PARAM_SIZE_SET_EVENT_MASK,
                   [&](hvp::ByteWriter& w) { w.bytes_reversed(event_mask, HCI_EVENT_MASK_LEN); });
}

// Same byte order and size as the first mask, but a separate opcode. The two pages are
// independent, so setting one does not send the other.
BOOLEAN btsnd_hcic_set_event_mask_page_2(uint8_t ctrl_id, const uint8_t* event_mask) {
  if (event_mask == nullptr) return FALSE;
  return hcic_send(ctrl_id, HCI_SET_EVENT_MASK_PAGE_2, HCIC_PARAM_SIZE_SET_EVENT_MASK,
                   [&](hvp::ByteWriter& w) { w.bytes_reversed(event_mask, HCI_EVENT_MASK_LEN); });
}

// Builds the one command here whose layout depends on two selectors. The condition's leading
// fields are reversed, and whatever follows them is copied in the order given.
BOOLEAN btsnd_hcic_set_event_filter(uint8_t filt_type, uint8_t filt_cond_type, const uint8_t* filt_cond,
                                    uint8_t filt_cond_len) {
  // Clearing sends the type byte alone, with no condition type behind it. The other arguments are
  // ignored in this case, so filt_cond may be null.
  if (filt_type == HCI_FILTER_TYPE_CLEAR_ALL) {
    return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SET_EVENT_FILTER, HCI_FILTER_TYPE_CLEAR_ALL);
  }
  // Class and address conditions start with fields that go out reversed;
  // a condition too short to hold them is refused rather than over-read.
  size_t head = 0;
  // A class condition begins with the class and its mask, 3 + 3 = 6 bytes. An address condition
  // also has 6, but as a single field, so the two cases need different reversals.
  if (filt_cond_type == HCI_FILTER_COND_DEVICE_CLASS) head = 2 * DEV_CLASS_LEN;
  if (filt_cond_type == HCI_FILTER_COND_BD_ADDR) head = BD_ADDR_LEN;
  // The two selector bytes share the one-byte parameter length with the condition, which leaves
  // 253 for it. The test against head also keeps filt_cond_len - head from wrapping below.
  if (filt_cond_len > 255 - 2 || filt_cond_len < head || (filt_cond_len != 0 && filt_cond == nullptr)) return FALSE;
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SET_EVENT_FILTER, static_cast<uint8_t>(filt_cond_len + 2),
                   [&](hvp::ByteWriter& w) {
                     w.u8(filt_type);
                     w.u8(filt_cond_type);
                     if (filt_cond_type == HCI_FILTER_COND_DEVICE_CLASS) {
                       // Class and mask are reversed separately so that the class stays in front
                       // and its bytes still line up with those of the mask.
                       w.bytes_reversed(filt_cond, DEV_CLASS_LEN);
                       w.bytes_reversed(filt_cond + DEV_CLASS_LEN, DEV_CLASS_LEN);
                     } else if (filt_cond_type == HCI_FILTER_COND_BD_ADDR) {
                       w.bytes_reversed(filt_cond, BD_ADDR_LEN);
                     }
                     // Copies what follows the reversed fields. For an address condition of 7
                     // bytes, head is 6 and one byte is left; the parameter length is then 9. With
                     // no condition this writes nothing.
                     w.bytes(filt_cond + head, filt_cond_len - head);
                   });
}

BOOLEAN btsnd_hcic_flush(uint8_t ctrl_id, uint16_t handle) { return hcic_send_u16(ctrl_id, HCI_FLUSH, handle); }

BOOLEAN btsnd_hcic_read_pin_type() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_PIN_TYPE); }

BOOLEAN btsnd_hcic_write_pin_type(uint8_t type) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_PIN_TYPE, type);
}

BOOLEAN btsnd_hcic_new_unit_key() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_CREATE_NEW_UNIT_KEY); }

// The address is encoded whatever the flag says, so six readable bytes are needed even when all
// keys are requested.
BOOLEAN btsnd_hcic_read_stored_key(const BD_ADDR bd_addr, BOOLEAN read_all_flag) {
  return hcic_send_bda_u8(HCI_READ_STORED_LINK_KEY, bd_addr, read_all_flag);
}

// Stores several keys with one command. The two arrays run in parallel: link_key[i] belongs to
// bd_addr[i], and both need at least num_keys elements.
BOOLEAN btsnd_hcic_write_stored_key(uint8_t num_keys, const BD_ADDR* bd_addr, const LINK_KEY* link_key) {
  // The limit protects the one-byte length: each key takes 6 + 16 = 22 bytes, so 11 keys give 243,
  // while 12 would give 265 and be cut by the cast.
  if (num_keys > HCI_MAX_NUM_OF_LINK_KEYS_PER_CMD) return FALSE;
  if (num_keys != 0 && (bd_addr == nullptr || link_key == nullptr)) return FALSE;
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_STORED_LINK_KEY,
                   static_cast<uint8_t>(1 + num_keys * (BD_ADDR_LEN + LINK_KEY_LEN)), [&](hvp::ByteWriter& w) {
                     w.u8(num_keys);
                     // Address and key alternate on the wire, although they come from separate
                     // arrays. Two keys give 1 + 2 * 22 = 45 parameter bytes.
                     for (uint8_t i = 0; i < num_keys; ++i) {
                       w.bytes_reversed(bd_addr[i], BD_ADDR_LEN);
                       w.bytes_reversed(link_key[i], LINK_KEY_LEN);
                     }
                   });
}

// As with reading, the address field is present even when delete_all_flag is set, so pass a
// readable address in both cases.
BOOLEAN btsnd_hcic_delete_stored_key(const BD_ADDR bd_addr, BOOLEAN delete_all_flag) {
  return hcic_send_bda_u8(HCI_DELETE_STORED_LINK_KEY, bd_addr, delete_all_flag);
}

BOOLEAN btsnd_hcic_read_name() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_LOCAL_NAME); }

BOOLEAN btsnd_hcic_read_conn_acc_tout(uint8_t ctrl_id) {
  return hcic_send_no_param(ctrl_id, HCI_READ_CONN_ACCEPT_TOUT);
}

BOOLEAN btsnd_hcic_write_conn_acc_tout(uint8_t ctrl_id, uint16_t timeout) {
  return hcic_send_u16(ctrl_id, HCI_WRITE_CONN_ACCEPT_TOUT, timeout);
}

BOOLEAN btsnd_hcic_read_page_tout() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_PAGE_TOUT); }

BOOLEAN btsnd_hcic_write_page_tout(uint16_t timeout) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_PAGE_TOUT, timeout);
}

BOOLEAN btsnd_hcic_read_scan_enable() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_SCAN_ENABLE); }

// The flag is one byte combining inquiry scan and page scan, so writing it sets both at once. To
// change one, the caller must supply the wanted state of the other.
BOOLEAN btsnd_hcic_write_scan_enable(uint8_t flag) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_SCAN_ENABLE, flag);
}

BOOLEAN btsnd_hcic_read_pagescan_cfg() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_PAGESCAN_CFG);
}

// Interval comes before window. The values are not compared here; a window longer than the
// interval would be left for the controller to reject.
BOOLEAN btsnd_hcic_write_pagescan_cfg(uint16_t interval, uint16_t window) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_PAGESCAN_CFG, HCIC_PARAM_SIZE_WRITE_PAGESCAN_CFG,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(interval);
                     w.u16le(window);
                   });
}

BOOLEAN btsnd_hcic_read_inqscan_cfg() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_INQUIRYSCAN_CFG);
}

BOOLEAN btsnd_hcic_write_inqscan_cfg(uint16_t interval, uint16_t window) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_INQUIRYSCAN_CFG, HCIC_PARAM_SIZE_WRITE_INQSCAN_CFG,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(interval);
                     w.u16le(window);
                   });
}

BOOLEAN btsnd_hcic_read_auth_enable() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_AUTHENTICATION_ENABLE);
}

BOOLEAN btsnd_hcic_write_auth_enable(uint8_t flag) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_AUTHENTICATION_ENABLE, flag);
}

BOOLEAN btsnd_hcic_read_encr_mode() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_ENCRYPTION_MODE);
}

BOOLEAN btsnd_hcic_write_encr_mode(uint8_t mode) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_ENCRYPTION_MODE, mode);
}

BOOLEAN btsnd_hcic_read_dev_class() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_CLASS_OF_DEVICE);
}

// The three class bytes are stored most significant first and reversed on the way out, as in the
// class condition of btsnd_hcic_set_event_filter. For example 5A 02 0C is sent as 0C 02 5A.
BOOLEAN btsnd_hcic_write_dev_class(const DEV_CLASS dev_class) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_CLASS_OF_DEVICE, HCIC_PARAM_SIZE_WRITE_PARAM3,
                   [&](hvp::ByteWriter& w) { w.bytes_reversed(dev_class, DEV_CLASS_LEN); });
}

BOOLEAN btsnd_hcic_read_voice_settings() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_VOICE_SETTINGS);
}

BOOLEAN btsnd_hcic_write_voice_settings(uint16_t flags) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_VOICE_SETTINGS, flags);
}

BOOLEAN btsnd_hcic_read_auto_flush_tout(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_AUTO_FLUSH_TOUT, handle);
}

// The flush timeout belongs to one connection, so the handle comes with it. It is unrelated to
// btsnd_hcic_write_be_flush_timeout, which takes a logical link and a 32-bit value.
BOOLEAN btsnd_hcic_write_auto_flush_tout(uint16_t handle, uint16_t timeout) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_AUTO_FLUSH_TOUT, HCIC_PARAM_SIZE_WRITE_AUTO_FLUSH_TOUT,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u16le(timeout);
                   });
}

BOOLEAN btsnd_hcic_read_num_bcast_xmit() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_NUM_BCAST_REXMITS);
}

BOOLEAN btsnd_hcic_write_num_bcast_xmit(uint8_t num) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_NUM_BCAST_REXMITS, num);
}

BOOLEAN btsnd_hcic_read_hold_mode_act() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_HOLD_MODE_ACTIVITY);
}

BOOLEAN btsnd_hcic_write_hold_mode_act(uint8_t flags) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_HOLD_MODE_ACTIVITY, flags);
}

// The type byte selects which power level of the link is wanted; the value itself comes back in
// the command's completion.
BOOLEAN btsnd_hcic_read_tx_power(uint16_t handle, uint8_t type) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_TRANSMIT_POWER_LEVEL, HCIC_PARAM_SIZE_READ_TX_POWER,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u8(type);
                   });
}

BOOLEAN btsnd_hcic_read_sco_flow_enable() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_SCO_FLOW_CTRL_ENABLE);
}

BOOLEAN btsnd_hcic_write_sco_flow_enable(uint8_t flag) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_SCO_FLOW_CTRL_ENABLE, flag);
}

// Tells the controller whether to wait for host credits. Once that is on, the host has to return
// them with btsnd_hcic_host_num_xmitted_pkts, or incoming data stops.
BOOLEAN btsnd_hcic_set_host_flow_ctrl(uint8_t value) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SET_HC_TO_HOST_FLOW_CTRL, value);
}

// Announces the host's buffer sizes and counts. The SCO length is one byte while its neighbours
// have two: 2 + 1 + 2 + 2 = 7 bytes. The two lengths come first, then the two counts.
BOOLEAN btsnd_hcic_set_host_buf_size(uint16_t acl_len, uint8_t sco_len, uint16_t acl_num, uint16_t sco_num) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_HOST_BUFFER_SIZE, HCIC_PARAM_SIZE_SET_HOST_BUF_SIZE,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(acl_len);
                     w.u8(sco_len);
                     w.u16le(acl_num);
                     w.u16le(sco_num);
                   });
}

// Returns receive credits to the controller for several connections at once. handle and num_pkts
// are parallel arrays, and the count limit keeps the length within one byte.
BOOLEAN btsnd_hcic_host_num_xmitted_pkts(uint8_t num_handles, const uint16_t* handle, const uint16_t* num_pkts) {
  if (num_handles > HCI_MAX_HOST_NUM_XMITTED_HANDLES) return FALSE;
  if (num_handles != 0 && (handle == nullptr || num_pkts == nullptr)) return FALSE;
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_HOST_NUM_PACKETS_DONE, static_cast<uint8_t>(1 + num_handles * 4),
                   [&](hvp::ByteWriter& w) {
                     w.u8(num_handles);
                     // Handle and packet count are written as pairs, not as two separate blocks.
                     // Three connections give 1 + 3 * 4 = 13 parameter bytes.
                     for (uint8_t i = 0; i < num_handles; ++i) {
                       w.u16le(handle[i]);
                       w.u16le(num_pkts[i]);
                     }
                   });
}

BOOLEAN btsnd_hcic_read_link_super_tout(uint8_t ctrl_id, uint16_t handle) {
  return hcic_send_u16(ctrl_id, HCI_READ_LINK_SUPER_TOUT, handle);
}

BOOLEAN btsnd_hcic_write_link_super_tout(uint8_t ctrl_id, uint16_t handle, uint16_t timeout) {
  return hcic_send(ctrl_id, HCI_WRITE_LINK_SUPER_TOUT, HCIC_PARAM_SIZE_WRITE_LINK_SUPER_TOUT,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u16le(timeout);
                   });
}

BOOLEAN btsnd_hcic_read_max_iac() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_NUM_SUPPORTED_IAC);
}

BOOLEAN btsnd_hcic_read_cur_iac_lap() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_CURRENT_IAC_LAP);
}

// Sets the inquiry access codes the device listens for. The length is 1 + 3 per code, so two codes
// give 7 bytes, and each code is reversed on its own so that their order in the list is kept.
BOOLEAN btsnd_hcic_write_cur_iac_lap(uint8_t num_cur_iac, const LAP* iac_lap) {
  if (num_cur_iac > HCI_MAX_NUM_IAC_LAPS || (num_cur_iac != 0 && iac_lap == nullptr)) return FALSE;
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_CURRENT_IAC_LAP,
                   static_cast<uint8_t>(1 + num_cur_iac * LAP_LEN), [&](hvp::ByteWriter& w) {
                     w.u8(num_cur_iac);
                     for (uint8_t i = 0; i < num_cur_iac; ++i) w.bytes_reversed(iac_lap[i], LAP_LEN);
                   });
}

BOOLEAN btsnd_hcic_read_page_scan_per() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_PAGESCAN_PERIOD_MODE);
}

BOOLEAN btsnd_hcic_write_page_scan_per(uint8_t mode) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_PAGESCAN_PERIOD_MODE, mode);
}

BOOLEAN btsnd_hcic_read_page_scan_mode() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_PAGESCAN_MODE);
}

BOOLEAN btsnd_hcic_write_page_scan_mode(uint8_t mode) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_PAGESCAN_MODE, mode);
}

// Takes a ready-made map with the highest channels in byte 0, so it is reversed for the wire.
// btsnd_hcic_set_afh_channels sends the same command from a map it builds low channels first.
BOOLEAN btsnd_hcic_set_afh_host_channel_class(const uint8_t* p_afh_channel_map) {
  if (p_afh_channel_map == nullptr) return FALSE;
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SET_AFH_CHANNELS, HCIC_PARAM_SIZE_SET_AFH_CHANNELS,
                   [&](hvp::ByteWriter& w) { w.bytes_reversed(p_afh_channel_map, HCI_AFH_CHANNEL_MAP_LEN); });
}

// Marks the range first to last, both included, as unusable and leaves the other channels
// available. The whole map is rebuilt on each call, so a new range replaces the earlier one
// instead of adding to it.
BOOLEAN btsnd_hcic_set_afh_channels(uint8_t first, uint8_t last) {
  // Channel n is bit n % 8 of byte n / 8; all 79 channels good, bit 79 reserved.
  uint8_t map[HCI_AFH_CHANNEL_MAP_LEN];
  std::memset(map, 0xFF, sizeof(map));
  // The last byte covers channels 72 to 78, seven bits, so its top bit has to stay clear.
  map[HCI_AFH_CHANNEL_MAP_LEN - 1] = 0x7F;
  // A reversed range or one reaching past channel 78 excludes nothing. The command is still sent
  // with the full map, which lets a caller lift an earlier restriction.
  if (first <= last && last < HCI_NUM_AFH_CHANNELS) {
    // For 6 to 9, channels 6 and 7 clear the top two bits of byte 0, giving 0x3F, and channels 8
    // and 9 clear the low two bits of byte 1, giving 0xFC.
    for (unsigned n = first; n <= last; ++n) map[n / 8] = static_cast<uint8_t>(map[n / 8] & ~(1u << (n % 8)));
  }
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_SET_AFH_CHANNELS, HCIC_PARAM_SIZE_SET_AFH_CHANNELS,
                   [&](hvp::ByteWriter& w) { w.bytes(map, sizeof(map)); });
}

BOOLEAN btsnd_hcic_read_inqscan_type() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_INQSCAN_TYPE);
}

BOOLEAN btsnd_hcic_write_inqscan_type(uint8_t type) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_INQSCAN_TYPE, type);
}

BOOLEAN btsnd_hcic_read_inquiry_mode() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_INQUIRY_MODE);
}

BOOLEAN btsnd_hcic_write_inquiry_mode(uint8_t mode) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_INQUIRY_MODE, mode);
}

BOOLEAN btsnd_hcic_read_pagescan_type() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_PAGESCAN_TYPE);
}

BOOLEAN btsnd_hcic_write_pagescan_type(uint8_t type) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_PAGESCAN_TYPE, type);
}

BOOLEAN btsnd_hcic_read_afh_channel_assessment_mode() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_AFH_ASSESSMENT_MODE);
}

BOOLEAN btsnd_hcic_write_afh_channel_assessment_mode(uint8_t mode) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_AFH_ASSESSMENT_MODE, mode);
}

BOOLEAN btsnd_hcic_read_ext_inquiry_response() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_EXT_INQ_RESPONSE);
}

// Acts on an encrypted link that is already up; the controller makes the new key, so none is
// passed here.
BOOLEAN btsnd_hcic_refresh_encryption_key(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_REFRESH_ENCRYPTION_KEY, handle);
}

BOOLEAN btsnd_hcic_read_simple_pairing_mode() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_SIMPLE_PAIRING_MODE);
}

BOOLEAN btsnd_hcic_write_simple_pairing_mode(uint8_t mode) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_SIMPLE_PAIRING_MODE, mode);
}

BOOLEAN btsnd_hcic_read_local_oob_data() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_LOCAL_OOB_DATA);
}

BOOLEAN btsnd_hcic_read_inq_tx_power() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_INQ_TX_POWER_LEVEL);
}

// The level is signed, and the cast keeps its two's complement bits: -4 is sent as 0xFC.
BOOLEAN btsnd_hcic_write_inq_tx_power(int8_t level) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_INQ_TX_POWER_LEVEL, static_cast<uint8_t>(level));
}

BOOLEAN btsnd_hcic_write_default_erroneous_data_rpt(uint8_t flag) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_ERRONEOUS_DATA_RPT, flag);
}

// Unlike btsnd_hcic_flush this carries a packet type besides the handle, so it can flush selected
// packets and not the entire link queue.
BOOLEAN btsnd_hcic_enhanced_flush(uint16_t handle, uint8_t packet_type) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_ENHANCED_FLUSH, HCIC_PARAM_SIZE_ENHANCED_FLUSH,
                   [&](hvp::ByteWriter& w) {
                     w.u16le(handle);
                     w.u8(packet_type);
                   });
}

BOOLEAN btsnd_hcic_send_keypress_notif(const BD_ADDR bd_addr, uint8_t notif) {
  return hcic_send_bda_u8(HCI_SEND_KEYPRESS_NOTIF, bd_addr, notif);
}

// ---------------------------------------------------------------------------
// Secure simple pairing replies
// ---------------------------------------------------------------------------

BOOLEAN btsnd_hcic_io_cap_req_reply(const BD_ADDR bd_addr, uint8_t capability, uint8_t oob_present, uint8_t auth_req) {
  // Gives the controller this device's part of the pairing negotiation: 6 + 1 + 1 + 1 = 9 bytes.
  // To refuse instead, use the negative reply with an error code.
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_IO_CAPABILITY_RESPONSE, HCIC_PARAM_SIZE_IO_CAP_RESP,
                   [&](hvp::ByteWriter& w) {
                     w.bytes_reversed(bd_addr, BD_ADDR_LEN);
                     w.u8(capability);
                     w.u8(oob_present);
                     w.u8(auth_req);
                   });
}

BOOLEAN btsnd_hcic_io_cap_req_neg_reply(const BD_ADDR bd_addr, uint8_t err_code) {
  return hcic_send_bda_u8(HCI_IO_CAP_REQ_NEG_REPLY, bd_addr, err_code);
}

// Yes and no are separate opcodes, not a flag in the parameters, so the choice is made here and
// both carry just the address.
BOOLEAN btsnd_hcic_user_conf_reply(const BD_ADDR bd_addr, BOOLEAN is_yes) {
  return hcic_send_bda(is_yes ? HCI_USER_CONF_REQUEST_REPLY : HCI_USER_CONF_VALUE_NEG_REPLY, bd_addr);
}

// The passkey goes as a binary number, not as digits: 123456 is 0x0001E240 and is sent as 40 E2 01
// 00. The value is not checked to be within six digits.
BOOLEAN btsnd_hcic_user_passkey_reply(const BD_ADDR bd_addr, uint32_t value) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_USER_PASSKEY_REQ_REPLY, HCIC_PARAM_SIZE_U_PKEY_REPLY,
                   [&](hvp::ByteWriter& w) {
                     w.bytes_reversed(bd_addr, BD_ADDR_LEN);
                     w.u32le(value);
                   });
}

BOOLEAN btsnd_hcic_user_passkey_neg_reply(const BD_ADDR bd_addr) {
  return hcic_send_bda(HCI_USER_PASSKEY_REQ_NEG_REPLY, bd_addr);
}

// Passes on pairing data received outside the radio link. Both 16-byte values are required and are
// reversed one by one, p_c before p_r, making 6 + 16 + 16 = 38 bytes.
BOOLEAN btsnd_hcic_rem_oob_reply(const BD_ADDR bd_addr, const BT_OCTET16 p_c, const BT_OCTET16 p_r) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_REM_OOB_DATA_REQ_REPLY, HCIC_PARAM_SIZE_REM_OOB_REPLY,
                   [&](hvp::ByteWriter& w) {
                     w.bytes_reversed(bd_addr, BD_ADDR_LEN);
                     w.bytes_reversed(p_c, BT_OCTET16_LEN);
                     w.bytes_reversed(p_r, BT_OCTET16_LEN);
                   });
}

BOOLEAN btsnd_hcic_rem_oob_neg_reply(const BD_ADDR bd_addr) {
  return hcic_send_bda(HCI_REM_OOB_DATA_REQ_NEG_REPLY, bd_addr);
}

// ---------------------------------------------------------------------------
// Informational, status and testing
// ---------------------------------------------------------------------------

BOOLEAN btsnd_hcic_read_local_ver(uint8_t ctrl_id) { return hcic_send_no_param(ctrl_id, HCI_READ_LOCAL_VERSION_INFO); }

BOOLEAN btsnd_hcic_read_local_supported_cmds(uint8_t ctrl_id) {
  return hcic_send_no_param(ctrl_id, HCI_READ_LOCAL_SUPPORTED_CMDS);
}

BOOLEAN btsnd_hcic_read_local_features() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_LOCAL_FEATURES);
}

// Reads one feature page per call, like btsnd_hcic_rmt_ext_features for a peer, but needs no
// handle because it asks the local controller.
BOOLEAN btsnd_hcic_read_local_ext_features(uint8_t page_num) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_LOCAL_EXT_FEATURES, page_num);
}

BOOLEAN btsnd_hcic_read_buffer_size() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_BUFFER_SIZE); }

BOOLEAN btsnd_hcic_read_country_code() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_COUNTRY_CODE);
}

BOOLEAN btsnd_hcic_read_bd_addr() { return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_BD_ADDR); }

BOOLEAN btsnd_hcic_read_fail_contact_count(uint8_t ctrl_id, uint16_t handle) {
  return hcic_send_u16(ctrl_id, HCI_READ_FAILED_CONTACT_COUNT, handle);
}

BOOLEAN btsnd_hcic_reset_fail_contact_count(uint8_t ctrl_id, uint16_t handle) {
  return hcic_send_u16(ctrl_id, HCI_RESET_FAILED_CONTACT_COUNT, handle);
}

BOOLEAN btsnd_hcic_get_link_quality(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_GET_LINK_QUALITY, handle);
}

BOOLEAN btsnd_hcic_read_rssi(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_RSSI, handle);
}

BOOLEAN btsnd_hcic_read_afh_channel_map(uint16_t handle) {
  return hcic_send_u16(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_AFH_CH_MAP, handle);
}

// Both parameters are written whichever clock is selected, so the command keeps its 3 bytes even
// when the choice does not depend on a connection.
BOOLEAN btsnd_hcic_read_clock(uint16_t handle, uint8_t which_clock) {
  return hcic_send(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_CLOCK, HCIC_PARAM_SIZE_READ_CLOCK, [&](hvp::ByteWriter& w) {
    w.u16le(handle);
    w.u8(which_clock);
  });
}

BOOLEAN btsnd_hcic_read_loopback_mode() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_READ_LOOPBACK_MODE);
}

BOOLEAN btsnd_hcic_write_loopback_mode(uint8_t mode) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_LOOPBACK_MODE, mode);
}

BOOLEAN btsnd_hcic_enable_test_mode() {
  return hcic_send_no_param(LOCAL_BR_EDR_CONTROLLER_ID, HCI_ENABLE_DEV_UNDER_TEST_MODE);
}

BOOLEAN btsnd_hcic_write_simp_pair_debug_mode(uint8_t debug_mode) {
  return hcic_send_u8(LOCAL_BR_EDR_CONTROLLER_ID, HCI_WRITE_SIMP_PAIR_DEBUG_MODE, debug_mode);
}
