// HCI event dispatch: decodes every event the controller sends and hands it
// to the layer that owns it (through btu_dispatch). Each decoder reads its
// fixed fields through a bounds-checked reader; a short event is traced and
// dropped.
#include <cstring>

#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr tBT_TRACE_TYPE kHciError = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kHciWarning = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kHciDebug = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

constexpr uint16_t kUnknownHandle = 0xFFFF;

// HCI event codes.
enum : uint8_t {
  HCI_INQUIRY_COMP_EVT = 0x01,
  HCI_INQUIRY_RESULT_EVT = 0x02,
  HCI_CONNECTION_COMP_EVT = 0x03,
  HCI_CONNECTION_REQUEST_EVT = 0x04,
  HCI_DISCONNECTION_COMP_EVT = 0x05,
  HCI_AUTHENTICATION_COMP_EVT = 0x06,
  HCI_RMT_NAME_REQUEST_COMP_EVT = 0x07,
  HCI_ENCRYPTION_CHANGE_EVT = 0x08,
  HCI_CHANGE_CONN_LINK_KEY_EVT = 0x09,
  HCI_MASTER_LINK_KEY_COMP_EVT = 0x0A,
  HCI_READ_RMT_FEATURES_COMP_EVT = 0x0B,
  HCI_READ_RMT_VERSION_COMP_EVT = 0x0C,
  HCI_QOS_SETUP_COMP_EVT = 0x0D,
  HCI_COMMAND_COMPLETE_EVT = 0x0E,
  HCI_COMMAND_STATUS_EVT = 0x0F,
  HCI_HARDWARE_ERROR_EVT = 0x10,
  HCI_ROLE_CHANGE_EVT = 0x12,
  HCI_NUM_COMPL_DATA_PKTS_EVT = 0x13,
  HCI_MODE_CHANGE_EVT = 0x14,
  HCI_RETURN_LINK_KEYS_EVT = 0x15,
  HCI_PIN_CODE_REQUEST_EVT = 0x16,
  HCI_LINK_KEY_REQUEST_EVT = 0x17,
  HCI_LINK_KEY_NOTIFICATION_EVT = 0x18,
  HCI_READ_CLOCK_OFF_COMP_EVT = 0x1C,
  HCI_QOS_VIOLATION_EVT = 0x1E,
  HCI_INQUIRY_RSSI_RESULT_EVT = 0x22,
  HCI_READ_RMT_EXT_FEATURES_COMP_EVT = 0x23,
  HCI_ESCO_CONNECTION_COMP_EVT = 0x2C,
  HCI_ESCO_CONNECTION_CHANGED_EVT = 0x2D,
  HCI_SNIFF_SUB_RATE_EVT = 0x2E,
  HCI_EXTENDED_INQUIRY_RESULT_EVT = 0x2F,
  HCI_IO_CAPABILITY_REQUEST_EVT = 0x31,
  HCI_IO_CAPABILITY_RESPONSE_EVT = 0x32,
  HCI_USER_CONFIRMATION_REQUEST_EVT = 0x33,
  HCI_USER_PASSKEY_REQUEST_EVT = 0x34,
  HCI_REMOTE_OOB_DATA_REQUEST_EVT = 0x35,
  HCI_SIMPLE_PAIRING_COMPLETE_EVT = 0x36,
  HCI_LINK_SUPER_TOUT_CHANGED_EVT = 0x38,
  HCI_USER_PASSKEY_NOTIFY_EVT = 0x3B,
  HCI_KEYPRESS_NOTIFY_EVT = 0x3C,
  HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT = 0x3D,
  HCI_PHYSICAL_LINK_COMP_EVT = 0x40,
  HCI_CHANNEL_SELECTED_EVT = 0x41,
  HCI_DISC_PHYSICAL_LINK_COMP_EVT = 0x42,
  HCI_LOGICAL_LINK_COMP_EVT = 0x45,
  HCI_DISC_LOGICAL_LINK_COMP_EVT = 0x46,
  HCI_FLOW_SPEC_MODIFY_COMP_EVT = 0x47,
  HCI_NUM_COMPL_DATA_BLOCKS_EVT = 0x48,
  HCI_VENDOR_SPECIFIC_EVT_EF = 0xEF,
  HCI_VENDOR_SPECIFIC_EVT = 0xFF,
};

// Simple-pairing request kinds of btm_proc_sp_req_evt.
enum : uint8_t { BTM_SP_CFM_REQ_EVT = 2, BTM_SP_KEY_NOTIF_EVT = 3, BTM_SP_KEY_REQ_EVT = 4 };

constexpr uint16_t handle_of(uint16_t v) { return v & 0x0FFF; }

void short_event(uint8_t code, uint16_t len) {
  if (btu_cb.trace_level > BT_TRACE_LEVEL_WARNING - 1) {
    LogMsg(kHciWarning, "btu_hcif: event 0x%02x too short (len %d), dropped", code, len);
  }
}

// Reads the address in wire order into memory order.
void read_bda(hvp::ByteReader& r, BD_ADDR out) { r.bytes_reversed(out, BD_ADDR_LEN); }

void connection_comp(uint8_t code, hvp::ByteReader r) {
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  BD_ADDR bda;
  read_bda(r, bda);
  const uint8_t link_type = r.u8();
  const uint8_t enc_mode = r.u8();
  if (!r.ok()) return short_event(code, static_cast<uint16_t>(r.pos()));
  if (link_type == HCI_LINK_TYPE_ACL) {
    btu_dispatch.btm_sec_connected(bda, handle, status, enc_mode);
    btu_dispatch.l2c_link_hci_conn_comp(status, handle, bda);
  } else {
    tBTU_HCIF_ESCO_DATA esco{};
    std::memcpy(esco.bd_addr, bda, BD_ADDR_LEN);
    btu_dispatch.btm_sco_connected(status, bda, handle, &esco);
  }
}

void connection_request(uint8_t code, hvp::ByteReader r) {
  BD_ADDR bda;
  DEV_CLASS dc;
  read_bda(r, bda);
  r.bytes_reversed(dc, DEV_CLASS_LEN);
  const uint8_t link_type = r.u8();
  if (!r.ok()) return short_event(code, 0);
  if (link_type == HCI_LINK_TYPE_ACL) {
    btu_dispatch.btm_sec_conn_req(bda, dc);
  } else {
    btu_dispatch.btm_sco_conn_req(bda, dc, link_type);
  }
}

void disconnection_comp(uint8_t code, hvp::ByteReader r) {
  r.u8();  // status
  const uint16_t handle = handle_of(r.u16le());
  const uint8_t reason = r.u8();
  if (!r.ok()) return short_event(code, 0);
  if (!btu_dispatch.l2c_link_hci_disc_comp(handle, reason)) btu_dispatch.btm_sco_removed(handle, reason);
  btu_dispatch.btm_sec_disconnected(handle, reason);
}

void rmt_name_request_comp(uint8_t code, hvp::ByteReader r, uint16_t evt_len) {
  const uint8_t status = r.u8();
  BD_ADDR bda;
  read_bda(r, bda);
  if (!r.ok()) return short_event(code, evt_len);
  // A short name field is handed on zero-filled to the full 248 bytes.
  BD_NAME name{};
  const auto v = r.view(r.remaining() < BD_NAME_LEN ? r.remaining() : BD_NAME_LEN);
  if (!v.empty()) std::memcpy(name, v.data(), v.size());
  btu_dispatch.btm_process_remote_name(bda, name, static_cast<uint16_t>(evt_len - 7), status);
  btu_dispatch.btm_sec_rmt_name_request_complete(bda, name, status);
}

void qos_setup_comp(uint8_t code, hvp::ByteReader r) {
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  tBTU_HCIF_QOS_FLOW flow{};
  flow.qos_flags = r.u8();
  flow.service_type = r.u8();
  flow.token_rate = r.u32le();
  flow.peak_bandwidth = r.u32le();
  flow.latency = r.u32le();
  flow.delay_variation = r.u32le();
  if (!r.ok()) return short_event(code, 0);
  btu_dispatch.btm_qos_setup_complete(status, handle, &flow);
}

void hardware_error() {
  if (btu_cb.trace_level > BT_TRACE_LEVEL_NONE) LogMsg(kHciError, "Ctlr H/w error event");
  btu_dispatch.btm_report_device_status(1);  // device down
  if (btu_dispatch.BTM_IsDeviceUp()) btu_dispatch.BTM_DeviceReset();
}

void return_link_keys(uint8_t code, uint8_t* p_len_byte, uint16_t evt_len) {
  if (evt_len == 0) return;
  // Number of keys, then 22 bytes per key: refuse a count the event cannot hold.
  hvp::ByteReader r(p_len_byte + 1, evt_len);
  const uint8_t num_keys = r.u8();
  if (!r.has(static_cast<size_t>(num_keys) * (BD_ADDR_LEN + LINK_KEY_LEN))) return short_event(code, evt_len);
  // The record starts on the length byte, overwritten with the callback's event number.
  *p_len_byte = 1;
  btu_dispatch.btm_return_link_keys_evt(p_len_byte, static_cast<uint16_t>(evt_len + 1));
}

void esco_connection_comp(uint8_t code, hvp::ByteReader r) {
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
  if (!r.ok()) return short_event(code, 0);
  btu_dispatch.btm_sco_connected(status, esco.bd_addr, handle, &esco);
}

void esco_connection_changed(uint8_t code, hvp::ByteReader r) {
  const uint8_t status = r.u8();
  const uint16_t handle = handle_of(r.u16le());
  const uint8_t tx_interval = r.u8();
  const uint8_t retrans_window = r.u8();
  const uint16_t rx_pkt_len = r.u16le();
  const uint16_t tx_pkt_len = r.u16le();
  if (!r.ok()) return short_event(code, 0);
  btu_dispatch.btm_esco_proc_conn_chg(status, handle, tx_interval, retrans_window, rx_pkt_len, tx_pkt_len);
}

// Dispatch of the AMP controller's own events; false when not one of them.
bool amp_event(uint8_t controller_id, uint8_t code, const uint8_t* p, uint16_t len) {
  auto& h = btu_dispatch;
  switch (code) {
    case HCI_PHYSICAL_LINK_COMP_EVT:
      h.btm_amp_physical_link_complete_evt(p, len, controller_id);
      return true;
    case HCI_CHANNEL_SELECTED_EVT:
      h.btm_amp_chan_selected_evt(p, len, controller_id);
      return true;
    case HCI_DISC_PHYSICAL_LINK_COMP_EVT:
      h.btm_amp_disconnect_physical_link_complete_evt(p, len, controller_id);
      return true;
    case HCI_LOGICAL_LINK_COMP_EVT:
      h.btm_amp_logical_link_complete_evt(p, len, controller_id);
      return true;
    case HCI_DISC_LOGICAL_LINK_COMP_EVT:
      h.btm_amp_disconnect_logical_link_complete_evt(p, len, controller_id);
      return true;
    case HCI_FLOW_SPEC_MODIFY_COMP_EVT:
      h.btm_amp_flow_spec_modify_complete_evt(p, len, controller_id);
      return true;
    case HCI_NUM_COMPL_DATA_BLOCKS_EVT:
      h.l2c_amp_process_num_compl_data_blocks_evt(controller_id, p, len);
      return true;
    default:
      return false;
  }
}

}  // namespace

void btu_hcif_process_event(uint8_t controller_id, BT_HDR* p_msg) {
  if (p_msg == nullptr) return;
  uint8_t* p_data = bt_hdr_data(p_msg);
  hvp::ByteReader hdr(p_data, p_msg->len);
  const uint8_t code = hdr.u8();
  const uint8_t param_len = hdr.u8();
  if (!hdr.ok() || hdr.remaining() < param_len) {
    if (btu_cb.trace_level > BT_TRACE_LEVEL_WARNING - 1) {
      LogMsg(kHciWarning, "btu_hcif: truncated event 0x%02x (buffer len %d), dropped", code, p_msg->len);
    }
    return;
  }
  uint8_t* p = p_data + 2;
  const uint16_t len = param_len;
  hvp::ByteReader r(p, len);
  auto& h = btu_dispatch;

  if (controller_id != LOCAL_BR_EDR_CONTROLLER_ID) {
    if (btu_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
      LogMsg(kHciDebug, "AMP HCI(id=%d) event = 0x%02x)", controller_id, code);
    }
    if (amp_event(controller_id, code, p, len)) return;
  }

  switch (code) {
    case HCI_INQUIRY_COMP_EVT: {
      const uint8_t status = r.u8();
      if (!r.ok()) return short_event(code, len);
      h.btm_process_inq_complete(status);
      break;
    }
    case HCI_INQUIRY_RESULT_EVT:
      h.btm_process_inq_results(p, len, 0);
      break;
    case HCI_INQUIRY_RSSI_RESULT_EVT:
      h.btm_process_inq_results(p, len, 1);
      break;
    case HCI_EXTENDED_INQUIRY_RESULT_EVT:
      h.btm_process_inq_results(p, len, 2);
      break;
    case HCI_CONNECTION_COMP_EVT:
      connection_comp(code, r);
      break;
    case HCI_CONNECTION_REQUEST_EVT:
      connection_request(code, r);
      break;
    case HCI_DISCONNECTION_COMP_EVT:
      disconnection_comp(code, r);
      break;
    case HCI_AUTHENTICATION_COMP_EVT: {
      const uint8_t status = r.u8();
      const uint16_t handle = handle_of(r.u16le());
      if (!r.ok()) return short_event(code, len);
      h.btm_sec_auth_complete(handle, status);
      break;
    }
    case HCI_RMT_NAME_REQUEST_COMP_EVT:
      rmt_name_request_comp(code, r, len);
      break;
    case HCI_ENCRYPTION_CHANGE_EVT: {
      const uint8_t status = r.u8();
      const uint16_t handle = handle_of(r.u16le());
      const uint8_t enabled = r.u8();
      if (!r.ok()) return short_event(code, len);
      h.btm_acl_encrypt_change(handle, status, enabled);
      h.btm_sec_encrypt_change(handle, status, enabled);
      break;
    }
    case HCI_CHANGE_CONN_LINK_KEY_EVT: {
      const uint8_t status = r.u8();
      const uint16_t handle = handle_of(r.u16le());
      if (!r.ok()) return short_event(code, len);
      h.btm_acl_link_key_change(handle, status);
      break;
    }
    case HCI_MASTER_LINK_KEY_COMP_EVT: {
      const uint8_t status = r.u8();
      const uint16_t handle = handle_of(r.u16le());
      const uint8_t key_flag = r.u8();
      if (!r.ok()) return short_event(code, len);
      h.btm_sec_mkey_comp_event(handle, status, key_flag);
      break;
    }
    case HCI_READ_RMT_FEATURES_COMP_EVT:
      h.btm_read_remote_features_complete(p, len);
      break;
    case HCI_READ_RMT_VERSION_COMP_EVT:
      h.btm_read_remote_version_complete(p, len);
      break;
    case HCI_QOS_SETUP_COMP_EVT:
      qos_setup_comp(code, r);
      break;
    case HCI_COMMAND_COMPLETE_EVT:
      btu_hcif_command_complete_evt(controller_id, p, len);
      break;
    case HCI_COMMAND_STATUS_EVT:
      btu_hcif_command_status_evt(controller_id, p, len);
      break;
    case HCI_HARDWARE_ERROR_EVT:
      hardware_error();
      break;
    case HCI_ROLE_CHANGE_EVT: {
      const uint8_t status = r.u8();
      BD_ADDR bda;
      read_bda(r, bda);
      const uint8_t role = r.u8();
      if (!r.ok()) return short_event(code, len);
      h.l2c_link_role_changed(bda, role, status);
      h.btm_acl_role_changed(status, bda, role);
      break;
    }
    case HCI_NUM_COMPL_DATA_PKTS_EVT:
      h.l2c_link_process_num_completed_pkts(p, len);
      break;
    case HCI_MODE_CHANGE_EVT: {
      const uint8_t status = r.u8();
      const uint16_t handle = handle_of(r.u16le());
      const uint8_t mode = r.u8();
      const uint16_t interval = r.u16le();
      if (!r.ok()) return short_event(code, len);
      h.btm_sco_chk_pend_unpark(status, handle);
      h.btm_pm_proc_mode_change(status, handle, mode, interval);
      break;
    }
    case HCI_RETURN_LINK_KEYS_EVT:
      return_link_keys(code, p - 1, len);
      break;
    case HCI_PIN_CODE_REQUEST_EVT: {
      BD_ADDR bda;
      read_bda(r, bda);
      if (!r.ok()) return short_event(code, len);
      h.l2c_pin_code_request(bda);
      h.btm_sec_pin_code_request(bda);
      break;
    }
    case HCI_LINK_KEY_REQUEST_EVT: {
      BD_ADDR bda;
      read_bda(r, bda);
      if (!r.ok()) return short_event(code, len);
      h.btm_sec_link_key_request(bda);
      break;
    }
    case HCI_LINK_KEY_NOTIFICATION_EVT: {
      BD_ADDR bda;
      LINK_KEY key;
      read_bda(r, bda);
      r.bytes_reversed(key, LINK_KEY_LEN);
      const uint8_t key_type = r.u8();
      if (!r.ok()) return short_event(code, len);
      h.btm_sec_link_key_notification(bda, key, key_type);
      std::memset(key, 0, sizeof(key));
      break;
    }
    case HCI_READ_CLOCK_OFF_COMP_EVT: {
      const uint8_t status = r.u8();
      const uint16_t handle = handle_of(r.u16le());
      const uint16_t offset = r.u16le();
      if (!r.ok()) return short_event(code, len);
      if (status == HCI_SUCCESS) {
        h.btm_process_clk_off_comp_evt(handle, offset);
        h.btm_sec_update_clock_offset(handle, offset);
      }
      break;
    }
    case HCI_QOS_VIOLATION_EVT: {
      const uint16_t handle = handle_of(r.u16le());
      if (!r.ok()) return short_event(code, len);
      h.l2c_link_hci_qos_violation(handle);
      break;
    }
    case HCI_READ_RMT_EXT_FEATURES_COMP_EVT:
      h.btm_read_remote_ext_features_complete(p, len);
      break;
    case HCI_ESCO_CONNECTION_COMP_EVT:
      esco_connection_comp(code, r);
      break;
    case HCI_ESCO_CONNECTION_CHANGED_EVT:
      esco_connection_changed(code, r);
      break;
    case HCI_SNIFF_SUB_RATE_EVT:
      h.btm_pm_proc_ssr_evt(p, len);
      break;
    case HCI_IO_CAPABILITY_REQUEST_EVT:
      h.btm_io_capabilities_req(p, len);
      break;
    case HCI_IO_CAPABILITY_RESPONSE_EVT:
      h.btm_io_capabilities_rsp(p, len);
      break;
    case HCI_USER_CONFIRMATION_REQUEST_EVT:
      h.btm_proc_sp_req_evt(BTM_SP_CFM_REQ_EVT, p, len);
      break;
    case HCI_USER_PASSKEY_REQUEST_EVT:
      h.btm_proc_sp_req_evt(BTM_SP_KEY_REQ_EVT, p, len);
      break;
    case HCI_USER_PASSKEY_NOTIFY_EVT:
      h.btm_proc_sp_req_evt(BTM_SP_KEY_NOTIF_EVT, p, len);
      break;
    case HCI_REMOTE_OOB_DATA_REQUEST_EVT:
      h.btm_rem_oob_req(p, len);
      break;
    case HCI_SIMPLE_PAIRING_COMPLETE_EVT:
      h.btm_simple_pair_complete(p, len);
      break;
    case HCI_LINK_SUPER_TOUT_CHANGED_EVT: {
      const uint16_t handle = handle_of(r.u16le());
      const uint16_t timeout = r.u16le();
      if (!r.ok()) return short_event(code, len);
      h.btm_proc_lsto_evt(handle, timeout);
      break;
    }
    case HCI_KEYPRESS_NOTIFY_EVT:
      h.btm_keypress_notif_evt(p, len);
      break;
    case HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT:
      h.btm_sec_rmt_host_support_feat_evt(p, len);
      break;
    case HCI_VENDOR_SPECIFIC_EVT_EF:
    case HCI_VENDOR_SPECIFIC_EVT:
      if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID) {
        h.btm_vendor_specific_evt(p, len);
      } else {
        h.btm_amp_vendor_specific_evt(p, len);
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Command Complete table
// ---------------------------------------------------------------------------

void btu_hcif_hdl_command_complete(uint16_t opcode, const uint8_t* p, uint16_t evt_len,
                                   tBTM_VSC_CMPL_CBACK* p_vsc_cplt_cback, uint8_t controller_id) {
  auto& h = btu_dispatch;
  switch (opcode) {
    case HCI_INQUIRY_CANCEL:
      h.btm_process_inq_complete(HCI_SUCCESS);
      break;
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
      if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID) {
        h.btm_reset_complete();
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
      if (HCI_IS_VENDOR_OPCODE(opcode)) h.btm_vsc_complete(p, opcode, evt_len, p_vsc_cplt_cback);
      break;
  }
}

// ---------------------------------------------------------------------------
// Command Status table
// ---------------------------------------------------------------------------

void btu_hcif_hdl_command_status(uint16_t opcode, uint8_t status, const uint8_t* p_cmd, uint16_t cmd_len,
                                 tBTM_VSC_CMPL_CBACK* p_vsc_status_cback, uint8_t controller_id) {
  auto& h = btu_dispatch;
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
    const uint8_t status_byte[1] = {status};
    h.btm_vsc_complete(status_byte, opcode, 1, p_vsc_status_cback);
    return;
  }
  if (status == HCI_SUCCESS) return;

  switch (opcode) {
    case HCI_INQUIRY:
      h.btm_process_inq_complete(status);
      break;
    case HCI_CREATE_CONNECTION:
      if (p_cmd != nullptr) {
        BD_ADDR bda;
        cmd.bytes_reversed(bda, BD_ADDR_LEN);
        if (!cmd.ok()) break;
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
      h.btm_process_remote_name(nullptr, nullptr, 0, status);
      h.btm_sec_rmt_name_request_complete(nullptr, nullptr, status);
      break;
    case HCI_READ_RMT_EXT_FEATURES: {
      // The procedure must end for its link: hand on the handle when known.
      uint16_t handle = kUnknownHandle;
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
        if (h.btm_is_sco_active(handle)) {
          h.btm_esco_proc_conn_chg(status, handle, 0, 0, 0, 0);
        } else {
          h.btm_sco_connected(status, nullptr, handle, nullptr);
        }
      }
      break;
    case HCI_QOS_SETUP:
      h.btm_qos_setup_complete(status, 0, nullptr);
      break;
    case HCI_SWITCH_ROLE: {
      BD_ADDR bda;
      const uint8_t* p_bda = nullptr;
      if (p_cmd != nullptr && cmd.bytes_reversed(bda, BD_ADDR_LEN)) p_bda = bda;
      h.btm_acl_role_changed(status, p_bda, 0xFF);
      h.l2c_link_role_changed(nullptr, 0xFF, 12);
      break;
    }
    default:
      break;
  }
}
