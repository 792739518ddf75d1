// HCI event dispatch: one table of {event code, minimum length, handler}.
// The one length check, before the handler, drops (and traces) an event
// shorter than its fixed fields; each handler then reads those fields through
// a bounds-checked reader and hands them to the layer that owns them
// (through btu_dispatch). Events handed on whole carry their length along.
#include <cassert>
#include <cstring>

#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hci_events.h"

namespace {

// The severity is fixed inside the trace type, and the handlers pick one of these three per
// message. Whether a message is printed at all is decided separately, by comparing
// btu_cb.trace_level before the call.
constexpr tBT_TRACE_TYPE kHciError = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kHciWarning = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kHciDebug = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// Stands in for a connection handle in Command Status failures where none is passed on. It cannot
// collide with a decoded handle, because handle_of yields at most 0x0FFF.
constexpr uint16_t kUnknownHandle = 0xFFFF;

// Simple-pairing request kinds of btm_proc_sp_req_evt.
enum : uint8_t { BTM_SP_CFM_REQ_EVT = 2, BTM_SP_KEY_NOTIF_EVT = 3, BTM_SP_KEY_REQ_EVT = 4 };

// A connection handle is 12 bits wide and shares its 16-bit field with four upper bits, which are
// cleared here. For example 0x2ABC becomes 0x0ABC. Without the mask, the same link could show up
// under different numbers and lookups by handle would miss it.
constexpr uint16_t handle_of(uint16_t v) { return v & 0x0FFF; }

// Shared exit for an event that cannot hold what its code promises. It only traces, so the caller
// must return right after it, as the `return short_event(...)` statements do.
void short_event(uint8_t code, uint16_t len) {
  // Levels are whole numbers, so being above WARNING - 1 means being at WARNING or higher.
  if (btu_cb.trace_level > BT_TRACE_LEVEL_WARNING - 1) {
    LOGMSG_LIMITED(kHciWarning, "btu_hcif: event 0x%02x too short (len %d), dropped", code, len);
  }
}

// Reads the address in wire order into memory order.
void read_bda(hvp::ByteReader& r, BD_ADDR out) { r.bytes_reversed(out, BD_ADDR_LEN); }

// One handler per event: p/len are the event parameters, at least the row's
// minimum length.
using tBTU_EVT_HANDLER = void (*)(uint8_t controller_id, uint8_t* p, uint16_t len);
// A min_len of 0 means the dispatcher makes no length check for that code. The handler, or the
// function it forwards to, must then cope with a len as small as 0.
struct tBTU_EVT_ROW {
  uint8_t code;
  uint8_t min_len;
  tBTU_EVT_HANDLER handler;
};

// The parsing handlers share one pattern: read the fields in wire order, test the reader once at
// the end, then call the owners. Each read stands in its own statement because C++ leaves the
// evaluation order of function arguments open, so reads placed inside the call could take the
// bytes in the wrong order.
void inquiry_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_process_inq_complete(status);
}

// The three inquiry result formats go to one parser, and the last argument (0, 1 or 2) tells it
// which layout the bytes have. The number must match the event code in the table row, since the
// parser is not given the code.
void inquiry_result(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_process_inq_results(p, len, 0); }
void inquiry_rssi_result(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_process_inq_results(p, len, 1); }
void extended_inquiry_result(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_process_inq_results(p, len, 2); }

// Takes 11 bytes: status 1, handle 2, address 6, link type 1, encryption mode 1. The link type
// then decides whether the ACL owners or the SCO owner hear of the result, and failed connections
// take the same path with a non-zero status.
void connection_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  BD_ADDR bda;
  read_bda(r, bda);
  const uint8_t link_type = r.u8();
  const uint8_t enc_mode = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  if (link_type == HCI_LINK_TYPE_ACL) {
    // Security hears of the link before L2CAP does. The failure path for HCI_CREATE_CONNECTION in
    // btu_hcif_hdl_command_status keeps the same order, so change both together.
    btu_dispatch.btm_sec_connected(bda, handle, status, enc_mode);
    btu_dispatch.l2c_link_hci_conn_comp(status, handle, bda);
  } else {
    // This event carries no packet lengths, intervals or air mode, so those stay zero and the
    // address is filled in. The record lives on this stack frame, so the receiver must copy what
    // it wants to keep.
    tBTU_HCIF_ESCO_DATA esco{};
    std::memcpy(esco.bd_addr, bda, BD_ADDR_LEN);
    btu_dispatch.btm_sco_connected(status, bda, handle, &esco);
  }
}

// Takes 10 bytes: address 6, class of device 3, link type 1. The class of device is reversed like
// the address, so both reach the owners in memory order.
void connection_request(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  BD_ADDR bda;
  DEV_CLASS dc;
  read_bda(r, bda);
  r.bytes_reversed(dc, DEV_CLASS_LEN);
  const uint8_t link_type = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  if (link_type == HCI_LINK_TYPE_ACL) {
    btu_dispatch.btm_sec_conn_req(bda, dc);
  } else {
    // The link type is passed along here because more than one non-ACL type ends up in this
    // branch. The ACL call needs no such argument.
    btu_dispatch.btm_sco_conn_req(bda, dc, link_type);
  }
}

void disconnection_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  // The value is dropped, but the read has to stay: it moves the reader on to the handle, and
  // without it the later fields would be taken one byte too early.
  r.u8();  // status
  const uint16_t handle = handle_of(r.u16le());
  const uint8_t reason = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  // L2CAP is asked first, and its result says whether the handle was dealt with there. Only a
  // false result passes the handle on to SCO, so one disconnection is not reported to both.
  // Security is told in either case.
  if (!btu_dispatch.l2c_link_hci_disc_comp(handle, reason)) btu_dispatch.btm_sco_removed(handle, reason);
  btu_dispatch.btm_sec_disconnected(handle, reason);
}

// The wire order is status then handle, while the owner takes handle then status. Both are plain
// integers, so a swapped call would still compile.
void authentication_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_sec_auth_complete(handle, status);
}

// The name is what remains after 7 fixed bytes, status 1 and address 6. Both owners get the same
// zero-filled buffer, but only the first is told how many name bytes the event really held.
void rmt_name_request_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  BD_ADDR bda;
  read_bda(r, bda);
  assert(r.ok());  // the row's minimum length covers the fields
  // A short name field is handed on zero-filled to the full 248 bytes.
  BD_NAME name{};
  // Caps the copy at the size of the name buffer. A parameter length of 255 leaves 255 - 7 = 248
  // bytes, exactly the full name, and a length of 20 leaves 13 with the rest of the buffer staying
  // zero.
  const auto v = r.view(r.remaining() < BD_NAME_LEN ? r.remaining() : BD_NAME_LEN);
  // An empty view may have no data pointer to offer, and memcpy must not be given a null one even
  // for zero bytes.
  if (!v.empty()) std::memcpy(name, v.data(), v.size());
  // The subtraction cannot wrap: the reads above have already consumed 7 bytes, so len is at least
  // 7. With len 7 the reported name length is 0.
  btu_dispatch.btm_process_remote_name(bda, name, static_cast<uint16_t>(len - 7), status);
  btu_dispatch.btm_sec_rmt_name_request_complete(bda, name, status);
}

void encryption_change(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  const uint8_t enabled = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  // The ACL record is updated before security acts on the change, so security code that looks at
  // the link finds the new encryption state recorded or at least already reported.
  btu_dispatch.btm_acl_encrypt_change(handle, status, enabled);
  btu_dispatch.btm_sec_encrypt_change(handle, status, enabled);
}

void change_conn_link_key(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_acl_link_key_change(handle, status);
}

void master_link_key_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  const uint8_t key_flag = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_sec_mkey_comp_event(handle, status, key_flag);
}

// Events like this one are forwarded whole and have a minimum length of 0 in the table. The
// receiver does its own parsing and must test len before it reads.
void read_rmt_features_comp(uint8_t, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_read_remote_features_complete(p, len);
}

void read_rmt_version_comp(uint8_t, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_read_remote_version_complete(p, len);
}

// Takes 21 bytes: status 1, handle 2, flags 1, service type 1 and four 32-bit values. The flow
// record is on the stack and is valid only during the call. A rejected command reports through the
// same entry with a null flow instead.
void qos_setup_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  tBTU_HCIF_QOS_FLOW flow{};
  flow.qos_flags = r.u8();
  flow.service_type = r.u8();
  flow.token_rate = r.u32le();
  flow.peak_bandwidth = r.u32le();
  flow.latency = r.u32le();
  flow.delay_variation = r.u32le();
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_qos_setup_complete(status, handle, &flow);
}

// Unlike most handlers here, this one keeps the controller id, because a command completion must
// be matched to the controller that was sent the command.
void command_complete(uint8_t controller_id, uint8_t* p, uint16_t len) {
  btu_hcif_command_complete_evt(controller_id, p, len);
}

void command_status(uint8_t controller_id, uint8_t* p, uint16_t len) {
  btu_hcif_command_status_evt(controller_id, p, len);
}

// The parameters are ignored, which is why the table row asks for no minimum length.
void hardware_error(uint8_t, uint8_t*, uint16_t) {
  if (btu_cb.trace_level > BT_TRACE_LEVEL_NONE) LOGMSG_LIMITED(kHciError, "Ctlr H/w error event");
  // The failure is reported before the reset is considered, and the device state is asked for
  // afterwards. A device that is not up at that point is left alone rather than reset.
  btu_dispatch.btm_report_device_status(1);  // device down
  if (btu_dispatch.BTM_IsDeviceUp()) btu_dispatch.BTM_DeviceReset();
}

void role_change(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  BD_ADDR bda;
  read_bda(r, bda);
  const uint8_t role = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  // The two owners take the same three values in different orders: L2CAP wants address, role,
  // status and the ACL code wants status, address, role. Role and status are both bytes, so the
  // compiler would not notice them being exchanged.
  btu_dispatch.l2c_link_role_changed(bda, role, status);
  btu_dispatch.btm_acl_role_changed(status, bda, role);
}

// This event holds a list whose length depends on a count inside it, so a fixed minimum cannot
// describe it and the whole buffer goes to L2CAP.
void num_compl_data_pkts(uint8_t, uint8_t* p, uint16_t len) {
  btu_dispatch.l2c_link_process_num_completed_pkts(p, len);
}

// Takes 6 bytes: status 1, handle 2, mode 1, interval 2.
void mode_change(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  const uint8_t mode = r.u8();
  const uint16_t interval = r.u16le();
  assert(r.ok());  // the row's minimum length covers the fields
  // SCO code waiting for a link to leave park is served first, then power management gets the full
  // mode report. The status goes to both, so a failed change also releases whatever was waiting on
  // it.
  btu_dispatch.btm_sco_chk_pend_unpark(status, handle);
  btu_dispatch.btm_pm_proc_mode_change(status, handle, mode, interval);
}

// Variable length: the number of keys sets what the event must hold.
void return_link_keys(uint8_t, uint8_t* p, uint16_t len) {
  // The row's minimum length is 0, so an event without even the count byte arrives here and is
  // dropped without a trace.
  if (len == 0) return;
  // Number of keys, then 22 bytes per key: refuse a count the event cannot hold.
  hvp::ByteReader r(p, len);
  // Two keys need 2 * 22 = 44 bytes after the count, so len must be at least 45. Since len is at
  // most 255, a count of 11 (242 bytes) is the largest that can pass, and 12 (264 bytes) is
  // refused.
  const uint8_t num_keys = r.u8();
  if (!r.has(static_cast<size_t>(num_keys) * (BD_ADDR_LEN + LINK_KEY_LEN))) {
    return short_event(HCI_RETURN_LINK_KEYS_EVT, len);
  }
  // The record starts on the length byte, overwritten with the callback's event number.
  uint8_t* p_len_byte = p - 1;
  *p_len_byte = 1;
  // The record is one byte longer than the parameters because it begins one byte earlier. Stepping
  // back is valid only because btu_hcif_process_event sets p two bytes into the message data, so p
  // - 1 is the event's own length byte, already read by then.
  btu_dispatch.btm_return_link_keys_evt(p_len_byte, static_cast<uint16_t>(len + 1));
}

// L2CAP is told before security, so it knows that pairing is under way on the link before security
// starts to answer the request.
void pin_code_request(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  BD_ADDR bda;
  read_bda(r, bda);
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.l2c_pin_code_request(bda);
  btu_dispatch.btm_sec_pin_code_request(bda);
}

void link_key_request(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  BD_ADDR bda;
  read_bda(r, bda);
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_sec_link_key_request(bda);
}

// Takes 23 bytes: address 6, key 16, key type 1. The key is reversed just like the address. The
// owner gets a pointer to a local copy, so it must store the key during the call.
void link_key_notification(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  BD_ADDR bda;
  LINK_KEY key;
  read_bda(r, bda);
  r.bytes_reversed(key, LINK_KEY_LEN);
  const uint8_t key_type = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_sec_link_key_notification(bda, key, key_type);
  std::memset(key, 0, sizeof(key));
}

void read_clock_off_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  const uint16_t offset = r.u16le();
  assert(r.ok());  // the row's minimum length covers the fields
  // On failure neither owner is called, so an offset already stored for the link is not replaced
  // by a meaningless one.
  if (status == HCI_SUCCESS) {
    btu_dispatch.btm_process_clk_off_comp_evt(handle, offset);
    btu_dispatch.btm_sec_update_clock_offset(handle, offset);
  }
}

void qos_violation(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint16_t handle = handle_of(r.u16le());
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.l2c_link_hci_qos_violation(handle);
}

void read_rmt_ext_features_comp(uint8_t, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_read_remote_ext_features_complete(p, len);
}

// Takes 17 bytes: status 1, handle 2, address 6, link type 1, interval 1, window 1, two lengths of
// 2 each, air mode 1. It meets connection_comp at the same SCO entry, here with the record
// completely filled in.
void esco_connection_comp(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  tBTU_HCIF_ESCO_DATA esco{};
  read_bda(r, esco.bd_addr);
  esco.link_type = r.u8();
  esco.tx_interval = r.u8();
  esco.retrans_window = r.u8();
  esco.rx_pkt_len = r.u16le();
  esco.tx_pkt_len = r.u16le();
  esco.air_mode = r.u8();
  assert(r.ok());  // the row's minimum length covers the fields
  // The address argument points into the record itself, so the two arguments always agree and both
  // expire when this handler returns.
  btu_dispatch.btm_sco_connected(status, esco.bd_addr, handle, &esco);
}

void esco_connection_changed(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  const uint8_t tx_interval = r.u8();
  const uint8_t retrans_window = r.u8();
  const uint16_t rx_pkt_len = r.u16le();
  const uint16_t tx_pkt_len = r.u16le();
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_esco_proc_conn_chg(status, handle, tx_interval, retrans_window, rx_pkt_len, tx_pkt_len);
}

void sniff_sub_rate(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_pm_proc_ssr_evt(p, len); }
void io_capability_request(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_io_capabilities_req(p, len); }
void io_capability_response(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_io_capabilities_rsp(p, len); }

// Three pairing requests share one entry, told apart by the kind passed first. The enum values are
// not in table order, so use the names and not the position when adding a kind.
void user_confirmation_request(uint8_t, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_proc_sp_req_evt(BTM_SP_CFM_REQ_EVT, p, len);
}

void user_passkey_request(uint8_t, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_proc_sp_req_evt(BTM_SP_KEY_REQ_EVT, p, len);
}

void user_passkey_notify(uint8_t, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_proc_sp_req_evt(BTM_SP_KEY_NOTIF_EVT, p, len);
}

void remote_oob_data_request(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_rem_oob_req(p, len); }
void simple_pairing_complete(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_simple_pair_complete(p, len); }

void link_super_tout_changed(uint8_t, uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint16_t handle = handle_of(r.u16le());
  const uint16_t timeout = r.u16le();
  assert(r.ok());  // the row's minimum length covers the fields
  btu_dispatch.btm_proc_lsto_evt(handle, timeout);
}

void keypress_notify(uint8_t, uint8_t* p, uint16_t len) { btu_dispatch.btm_keypress_notif_evt(p, len); }

void rmt_host_sup_feat_notify(uint8_t, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_sec_rmt_host_support_feat_evt(p, len);
}

// Both vendor codes in the table lead here. Controller 0 goes to the device manager's handler and
// any other id to the AMP one, which is not told the id.
void vendor_specific(uint8_t controller_id, uint8_t* p, uint16_t len) {
  if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID) {
    btu_dispatch.btm_vendor_specific_evt(p, len);
  } else {
    btu_dispatch.btm_amp_vendor_specific_evt(p, len);
  }
}

// The AMP controller's own events.
void physical_link_comp(uint8_t id, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_amp_physical_link_complete_evt(p, len, id);
}
// The handlers for the AMP table pass the controller id last, except num_compl_data_blocks, whose
// L2CAP entry takes it first.
void channel_selected(uint8_t id, uint8_t* p, uint16_t len) { btu_dispatch.btm_amp_chan_selected_evt(p, len, id); }
void disc_physical_link_comp(uint8_t id, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_amp_disconnect_physical_link_complete_evt(p, len, id);
}
void logical_link_comp(uint8_t id, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_amp_logical_link_complete_evt(p, len, id);
}
void disc_logical_link_comp(uint8_t id, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_amp_disconnect_logical_link_complete_evt(p, len, id);
}
void flow_spec_modify_comp(uint8_t id, uint8_t* p, uint16_t len) {
  btu_dispatch.btm_amp_flow_spec_modify_complete_evt(p, len, id);
}
void num_compl_data_blocks(uint8_t id, uint8_t* p, uint16_t len) {
  btu_dispatch.l2c_amp_process_num_compl_data_blocks_evt(id, p, len);
}

// Events of either controller.
constexpr tBTU_EVT_ROW kEventTable[] = {
    {HCI_INQUIRY_COMP_EVT, HCI_INQUIRY_COMP_EVT_LEN, inquiry_comp},
    {HCI_INQUIRY_RESULT_EVT, 0, inquiry_result},
    {HCI_CONNECTION_COMP_EVT, HCI_CONNECTION_COMP_EVT_LEN, connection_comp},
    {HCI_CONNECTION_REQUEST_EVT, HCI_CONNECTION_REQUEST_EVT_LEN, connection_request},
    {HCI_DISCONNECTION_COMP_EVT, HCI_DISCONNECTION_COMP_EVT_LEN, disconnection_comp},
    {HCI_AUTHENTICATION_COMP_EVT, HCI_AUTHENTICATION_COMP_EVT_LEN, authentication_comp},
    {HCI_RMT_NAME_REQUEST_COMP_EVT, HCI_RMT_NAME_REQUEST_COMP_EVT_LEN, rmt_name_request_comp},
    {HCI_ENCRYPTION_CHANGE_EVT, HCI_ENCRYPTION_CHANGE_EVT_LEN, encryption_change},
    {HCI_CHANGE_CONN_LINK_KEY_EVT, HCI_CHANGE_CONN_LINK_KEY_EVT_LEN, change_conn_link_key},
    {HCI_MASTER_LINK_KEY_COMP_EVT, HCI_MASTER_LINK_KEY_COMP_EVT_LEN, master_link_key_comp},
    {HCI_READ_RMT_FEATURES_COMP_EVT, 0, read_rmt_features_comp},
    {HCI_READ_RMT_VERSION_COMP_EVT, 0, read_rmt_version_comp},
    {HCI_QOS_SETUP_COMP_EVT, HCI_QOS_SETUP_COMP_EVT_LEN, qos_setup_comp},
    {HCI_COMMAND_COMPLETE_EVT, HCI_COMMAND_COMPLETE_EVT_LEN, command_complete},
    {HCI_COMMAND_STATUS_EVT, HCI_COMMAND_STATUS_EVT_LEN, command_status},
    {HCI_HARDWARE_ERROR_EVT, 0, hardware_error},
    {HCI_ROLE_CHANGE_EVT, HCI_ROLE_CHANGE_EVT_LEN, role_change},
    {HCI_NUM_COMPL_DATA_PKTS_EVT, 0, num_compl_data_pkts},
    {HCI_MODE_CHANGE_EVT, HCI_MODE_CHANGE_EVT_LEN, mode_change},
    {HCI_RETURN_LINK_KEYS_EVT, 0, return_link_keys},
    {HCI_PIN_CODE_REQUEST_EVT, HCI_PIN_CODE_REQUEST_EVT_LEN, pin_code_request},
    {HCI_LINK_KEY_REQUEST_EVT, HCI_LINK_KEY_REQUEST_EVT_LEN, link_key_request},
    {HCI_LINK_KEY_NOTIFICATION_EVT, HCI_LINK_KEY_NOTIFICATION_EVT_LEN, link_key_notification},
    {HCI_READ_CLOCK_OFF_COMP_EVT, HCI_READ_CLOCK_OFF_COMP_EVT_LEN, read_clock_off_comp},
    {HCI_QOS_VIOLATION_EVT, HCI_QOS_VIOLATION_EVT_LEN, qos_violation},
    {HCI_INQUIRY_RSSI_RESULT_EVT, 0, inquiry_rssi_result},
    {HCI_READ_RMT_EXT_FEATURES_COMP_EVT, 0, read_rmt_ext_features_comp},
    {HCI_ESCO_CONNECTION_COMP_EVT, HCI_ESCO_CONNECTION_COMP_EVT_LEN, esco_connection_comp},
    {HCI_ESCO_CONNECTION_CHANGED_EVT, HCI_ESCO_CONNECTION_CHANGED_EVT_LEN, esco_connection_changed},
    {HCI_SNIFF_SUB_RATE_EVT, 0, sniff_sub_rate},
    {HCI_EXTENDED_INQUIRY_RESULT_EVT, 0, extended_inquiry_result},
    {HCI_IO_CAPABILITY_REQUEST_EVT, 0, io_capability_request},
    {HCI_IO_CAPABILITY_RESPONSE_EVT, 0, io_capability_response},
    {HCI_USER_CONFIRMATION_REQUEST_EVT, 0, user_confirmation_request},
    {HCI_USER_PASSKEY_REQUEST_EVT, 0, user_passkey_request},
    {HCI_REMOTE_OOB_DATA_REQUEST_EVT, 0, remote_oob_data_request},
    {HCI_SIMPLE_PAIRING_COMPLETE_EVT, 0, simple_pairing_complete},
    {HCI_LINK_SUPER_TOUT_CHANGED_EVT, HCI_LINK_SUPER_TOUT_CHANGED_EVT_LEN, link_super_tout_changed},
    {HCI_USER_PASSKEY_NOTIFY_EVT, 0, user_passkey_notify},
    {HCI_KEYPRESS_NOTIFY_EVT, 0, keypress_notify},
    {HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT, 0, rmt_host_sup_feat_notify},
    {HCI_VENDOR_SPECIFIC_EVT_EF, 0, vendor_specific},
    {HCI_VENDOR_SPECIFIC_EVT, 0, vendor_specific},
};

// Events only the AMP controller's own dispatch takes (looked up first for
// controllers other than 0).
constexpr tBTU_EVT_ROW kAmpEventTable[] = {
    {HCI_PHYSICAL_LINK_COMP_EVT, 0, physical_link_comp},
    {HCI_CHANNEL_SELECTED_EVT, 0, channel_selected},
    {HCI_DISC_PHYSICAL_LINK_COMP_EVT, 0, disc_physical_link_comp},
    {HCI_LOGICAL_LINK_COMP_EVT, 0, logical_link_comp},
    {HCI_DISC_LOGICAL_LINK_COMP_EVT, 0, disc_logical_link_comp},
    {HCI_FLOW_SPEC_MODIFY_COMP_EVT, 0, flow_spec_modify_comp},
    {HCI_NUM_COMPL_DATA_BLOCKS_EVT, 0, num_compl_data_blocks},
};

// Taking the array by reference lets the compiler deduce its size, so rows can be added without
// updating a count. The scan returns the first match, so a second row with the same code would
// never be reached. The result points into a constant table and stays valid.
template <size_t N>
const tBTU_EVT_ROW* find_row(const tBTU_EVT_ROW (&table)[N], uint8_t code) {
  for (const tBTU_EVT_ROW& row : table) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

// Entry point for one HCI event in a message buffer. It reads the two-byte header, finds the row,
// checks the minimum length and calls the handler. The buffer is not freed here: btu_route_msg
// does that after the call, so handlers must not keep pointers into it.
void btu_hcif_process_event(uint8_t controller_id, BT_HDR* p_msg) {
  if (p_msg == nullptr) return;
  uint8_t* p_data = bt_hdr_data(p_msg);
  hvp::ByteReader hdr(p_data, p_msg->len);
  const uint8_t code = hdr.u8();
  const uint8_t param_len = hdr.u8();
  // The length byte is the controller's claim and p_msg->len is what actually arrived. With
  // p_msg->len 5, three bytes follow the header, so a claim of 3 passes and a claim of 4 is
  // dropped. Extra bytes after the claimed length are ignored.
  if (!hdr.ok() || hdr.remaining() < param_len) {
    if (btu_cb.trace_level > BT_TRACE_LEVEL_WARNING - 1) {
      LOGMSG_LIMITED(kHciWarning, "btu_hcif: truncated event 0x%02x (buffer len %d), dropped", code, p_msg->len);
    }
    return;
  }
  // The handlers start past the code and the length byte, but those two bytes remain in front of p
  // in the same buffer. return_link_keys relies on that.
  uint8_t* p = p_data + 2;
  const uint16_t len = param_len;

  const tBTU_EVT_ROW* row = nullptr;
  // The AMP table is consulted first for other controllers, and the common table is the fallback.
  // For controller 0 the AMP rows are skipped altogether, so an AMP-only code from it matches
  // nothing and is ignored.
  if (controller_id != LOCAL_BR_EDR_CONTROLLER_ID) {
    if (btu_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
      LOGMSG_LIMITED(kHciDebug, "AMP HCI(id=%d) event = 0x%02x)", controller_id, code);
    }
    row = find_row(kAmpEventTable, code);
  }
  if (row == nullptr) row = find_row(kEventTable, code);
  if (row == nullptr) return;  // not one the stack takes
  // This single test is what lets the handlers assert instead of checking. A new handler that
  // reads fixed fields needs a row length at least as large as the sum of those fields.
  if (len < row->min_len) return short_event(code, len);
  row->handler(controller_id, p, len);
}

// ---------------------------------------------------------------------------
// Command Complete table
// ---------------------------------------------------------------------------

void btu_hcif_hdl_command_complete(uint16_t opcode, const uint8_t* p, uint16_t evt_len,
                                   tBTM_VSC_CMPL_CBACK* p_vsc_cplt_cback, uint8_t controller_id) {
  // Routes the result of a finished command to its owner by opcode. Most cases pass the bytes
  // whole, so the owner checks evt_len. The vendor callback matters only in the default branch.
  auto& h = btu_dispatch;
  switch (opcode) {
    case HCI_INQUIRY_CANCEL: {
      // Not an Inquiry Complete: the inquiry's own event may cross it.
      hvp::ByteReader r(p, evt_len);
      const uint8_t status = r.u8();
      // A result with no status byte is still reported, as an unspecified error, so that code
      // waiting for the cancel is not left hanging.
      h.btm_process_inq_cancel_complete(r.ok() ? status : HCI_ERR_UNSPECIFIED);
      break;
    }
    case HCI_CREATE_CONNECTION_CANCEL:
      h.btm_create_conn_cancel_complete(p, evt_len);
      break;
    case HCI_LOGICAL_LINK_CANCEL:
      h.btm_amp_logical_link_cancel_done(controller_id, p, evt_len);
      break;
    case HCI_READ_POLICY_SETTINGS:
      h.btm_read_link_policy_complete(p, evt_len);
      break;
    case HCI_RESET:
      // The reset owner differs by controller. The device manager parses its own bytes, while the
      // AMP side takes a decoded status, so that status is read and checked here and a missing one
      // is traced and dropped.
      if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID) {
        h.btm_reset_complete(p, evt_len);
      } else {
        hvp::ByteReader r(p, evt_len);
        const uint8_t status = r.u8();
        if (!r.ok()) return short_event(HCI_COMMAND_COMPLETE_EVT, evt_len);
        h.btm_amp_reset_compl(controller_id, status);
      }
      break;
    case HCI_SET_EVENT_FILTER:
      h.btm_event_filter_complete(p, evt_len);
      break;
    case HCI_READ_STORED_LINK_KEY:
      h.btm_read_stored_link_key_complete(p, evt_len);
      break;
    case HCI_WRITE_STORED_LINK_KEY:
      h.btm_write_stored_link_key_complete(p, evt_len);
      break;
    case HCI_DELETE_STORED_LINK_KEY:
      h.btm_delete_stored_link_key_complete(p, evt_len);
      break;
    case HCI_READ_LOCAL_NAME:
      h.btm_read_local_name_complete(p, evt_len);
      break;
    case HCI_READ_LOCAL_OOB_DATA:
      h.btm_read_local_oob_complete(p, evt_len);
      break;
    case HCI_READ_INQ_TX_POWER_LEVEL:
      h.btm_read_linq_tx_power_complete(p, evt_len);
      break;
    case HCI_WRITE_FLOW_CONTROL_MODE:
      h.l2c_amp_process_write_fc_mode_complete(controller_id, p, evt_len);
      break;
    case HCI_READ_LOCAL_VERSION_INFO:
      h.btm_read_local_version_complete(p, evt_len);
      break;
    case HCI_READ_LOCAL_FEATURES:
      h.btm_read_local_features_complete(p, evt_len);
      break;
    case HCI_READ_BUFFER_SIZE:
      h.btm_read_hci_buf_size_complete(p, evt_len);
      break;
    case HCI_READ_BD_ADDR:
      h.btm_read_local_addr_complete(p, evt_len);
      break;
    case HCI_READ_DATA_BLOCK_SIZE:
      h.l2c_amp_process_read_data_block_size_complete(controller_id, p, evt_len);
      break;
    case HCI_GET_LINK_QUALITY:
      h.btm_read_link_quality_complete(p, evt_len);
      break;
    case HCI_READ_RSSI:
      h.btm_read_rssi_complete(p, evt_len);
      break;
    case HCI_READ_LOCAL_AMP_INFO:
      h.btm_amp_read_local_amp_info_done(controller_id, p, evt_len);
      break;
    case HCI_READ_LOCAL_AMP_ASSOC:
      h.btm_amp_read_local_amp_assoc_done(controller_id, p, evt_len);
      break;
    case HCI_WRITE_REMOTE_AMP_ASSOC:
      h.btm_amp_write_rem_assoc_done(controller_id, p, evt_len);
      break;
    default:
      // Vendor commands have no case of their own; the opcode test picks them out and the caller's
      // callback goes with them. Other unlisted opcodes need no follow-up and end here.
      if (HCI_IS_VENDOR_OPCODE(opcode)) h.btm_vsc_complete(p, opcode, evt_len, p_vsc_cplt_cback);
      break;
  }
}

// ---------------------------------------------------------------------------
// Command Status table
// ---------------------------------------------------------------------------

void btu_hcif_hdl_command_status(uint16_t opcode, uint8_t status, const uint8_t* p_cmd, uint16_t cmd_len,
                                 tBTM_VSC_CMPL_CBACK* p_vsc_status_cback, uint8_t controller_id) {
  // Works in two stages. The first switch serves owners that want every status, success included.
  // After it, vendor commands are answered, a success ends the function, and the second switch
  // turns a failure into the completion that the controller will not send.
  auto& h = btu_dispatch;
  // The reader may be built on a null pointer, so the cases below test p_cmd before they read from
  // it.
  hvp::ByteReader cmd(p_cmd, cmd_len);  // the command's parameters, when at hand

  switch (opcode) {
    case HCI_CREATE_PHYSICAL_LINK:
      h.btm_amp_create_phys_link_status_done(controller_id, status);
      return;
    case HCI_ACCEPT_PHYSICAL_LINK:
      h.btm_amp_accept_phys_link_status_done(controller_id, status);
      return;
    case HCI_DISCONNECT_PHYSICAL_LINK:
      h.btm_amp_disconnect_physical_link_status_done(controller_id, status);
      return;
    case HCI_CREATE_LOGICAL_LINK:
      h.btm_amp_create_logical_link_status_done(controller_id, status);
      return;
    case HCI_ACCEPT_LOGICAL_LINK:
      h.btm_amp_accept_logical_link_status_done(controller_id, status);
      return;
    case HCI_DISCONNECT_LOGICAL_LINK:
      h.btm_amp_disconnect_logical_link_status_done(controller_id, status);
      return;
    case HCI_FLOW_SPEC_MODIFY:
      h.btm_amp_modify_logical_link_flow_spec_status_done(controller_id, status);
      return;
    case HCI_HOLD_MODE:
    case HCI_SNIFF_MODE:
    case HCI_PARK_MODE:
      h.btm_pm_proc_cmd_status(status);
      return;
    case HCI_EXIT_SNIFF_MODE:
    case HCI_EXIT_PARK_MODE:
      // Only a refused exit is reported to SCO, since an accepted one is followed by a mode change
      // event that does it through mode_change. Power management gets the status either way, even
      // when the handle could not be read.
      if (status != HCI_SUCCESS && p_cmd != nullptr) {
        const uint16_t handle = handle_of(cmd.u16le());
        if (cmd.ok()) h.btm_sco_chk_pend_unpark(status, handle);
      }
      h.btm_pm_proc_cmd_status(status);
      return;
    default:
      break;
  }

  if (HCI_IS_VENDOR_OPCODE(opcode)) {
    // The vendor entry expects return bytes, so the status is wrapped as a one-byte result. The
    // array is local and must be used during the call.
    const uint8_t status_byte[1] = {status};
    h.btm_vsc_complete(status_byte, opcode, 1, p_vsc_status_cback);
    return;
  }
  // From here on the command has failed. A started command reports its outcome later in its own
  // event, and reporting it now as well would finish the procedure twice.
  if (status == HCI_SUCCESS) return;

  switch (opcode) {
    case HCI_INQUIRY:
      // A refused inquiry will not produce an Inquiry Complete event, so the same entry is called
      // here to end it.
      h.btm_process_inq_complete(status);
      break;
    case HCI_CREATE_CONNECTION:
      if (p_cmd != nullptr) {
        BD_ADDR bda;
        cmd.bytes_reversed(bda, BD_ADDR_LEN);
        if (!cmd.ok()) break;
        // No link came up, so there is no handle to give and the address from the command
        // identifies the attempt. Encryption is passed as 0.
        h.btm_sec_connected(bda, kUnknownHandle, status, 0);
        h.l2c_link_hci_conn_comp(status, kUnknownHandle, bda);
      }
      break;
    case HCI_AUTHENTICATION_REQUESTED:
      h.btm_sec_auth_complete(kUnknownHandle, status);
      break;
    case HCI_SET_CONN_ENCRYPTION:
      h.btm_sec_encrypt_change(kUnknownHandle, status, 0);
      break;
    case HCI_CHANGE_CONN_LINK_KEY:
      if (p_cmd != nullptr) {
        const uint16_t handle = handle_of(cmd.u16le());
        if (cmd.ok()) h.btm_acl_link_key_change(handle, status);
      }
      break;
    case HCI_RMT_NAME_REQUEST:
      // Null address and name tell both owners that the request failed before any name arrived, so
      // they must test the pointers before use.
      h.btm_process_remote_name(nullptr, nullptr, 0, status);
      h.btm_sec_rmt_name_request_complete(nullptr, nullptr, status);
      break;
    case HCI_READ_RMT_EXT_FEATURES: {
      // The procedure must end for its link: hand on the handle when known.
      uint16_t handle = kUnknownHandle;
      // The value is read into a temporary and adopted only if the read succeeded. Otherwise the
      // handle stays 0xFFFF, and the failure is still reported.
      if (p_cmd != nullptr) {
        const uint16_t v = cmd.u16le();
        if (cmd.ok()) handle = handle_of(v);
      }
      h.btm_read_remote_ext_features_failed(status, handle);
      break;
    }
    case HCI_SETUP_ESCO_CONNECTION:
      if (p_cmd != nullptr) {
        const uint16_t handle = handle_of(cmd.u16le());
        if (!cmd.ok()) break;
        // The same command opens a new connection or changes an existing one. If the handle
        // already belongs to an active SCO link, the failure is reported as a failed change with
        // zeroed parameters; otherwise as a failed connection, with no address and no record.
        if (h.btm_is_sco_active(handle)) {
          h.btm_esco_proc_conn_chg(status, handle, 0, 0, 0, 0);
        } else {
          h.btm_sco_connected(status, nullptr, handle, nullptr);
        }
      }
      break;
    case HCI_QOS_SETUP:
      // There is no negotiated flow to report, hence the null pointer, which the adapter in
      // btu_task.cc passes through unchanged.
      h.btm_qos_setup_complete(status, 0, nullptr);
      break;
    case HCI_SWITCH_ROLE: {
      BD_ADDR bda;
      const uint8_t* p_bda = nullptr;
      // The buffer is declared outside the condition because p_bda may point at it during the call
      // below. If the command is missing or too short, p_bda stays null and the failure is
      // reported without an address.
      if (p_cmd != nullptr && cmd.bytes_reversed(bda, BD_ADDR_LEN)) p_bda = bda;
      h.btm_acl_role_changed(status, p_bda, 0xFF);
      h.l2c_link_role_changed(nullptr, 0xFF, 12);
      break;
    }
    default:
      break;
  }
}
