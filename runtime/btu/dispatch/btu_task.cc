// The protocol task's loop, its routing of mailbox 0 by class, timer-type
// dispatch, and the dispatch table's defaults: the owning layers' functions.
#include "runtime/btu/dispatch/btu_task.h"

#include <cstring>

#include "amp/amp_api.h"
#include "avdtp/avdt_api.h"
#include "bip/bip_api.h"
#include "bnep/bnep_api.h"
#include "bpp/bpp_api.h"
#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "hid/hidh_api.h"
#include "l2cap/l2c_api.h"
#include "obex/obx_api.h"
#include "platform/log.h"
#include "profiles/sys/bta_sys.h"
#include "rfcomm/rfcomm_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcilp.h"
#include "runtime/hci/hcisu.h"
#include "sap/sap_api.h"
#include "sdp/sdp_api.h"

namespace {

// KSN_Init stores this in btu_cb as the ACL packet size for the transport side.
constexpr uint16_t BTU_HCI_ACL_PKT_SIZE = 676;
// Period of TIMER_0 in GKI ticks. Each expiry lowers the main timer list by 1, so entries on
// btu_cb.timer_queue count in seconds and not in GKI ticks.
constexpr int32_t BTU_TIMER_TICKS = static_cast<int32_t>(GKI_SECS_TO_TICKS(1));
// The quick timer fires on every GKI tick, so entries on the quick list count in ticks. The same
// number means very different times on the two lists.
constexpr int32_t BTU_QUICK_TIMER_TICKS = 1;

constexpr tBT_TRACE_TYPE kBtuDebug = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// Holds a copy of the startup hooks, empty until btu_register_startup is called. It is kept apart
// from btu_cb, so the wipe in KSN_Init does not erase hooks registered earlier.
tBTU_STARTUP btu_startup{};

// HCI handlers whose layer has none yet: trace and drop.
void handler_missing(const char* name) {
  if (btu_cb.trace_level >= BT_TRACE_LEVEL_DEBUG) LOGMSG_LIMITED(kBtuDebug, "btu_hcif: no handler for %s, dropped", name);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Expands to one stub function per entry of the handler list, with the matching signature. The
// stub traces its name and returns ret(), which is false for bool, 0 for a number and nothing for
// void. So for a bool entry such as l2c_link_hci_disc_comp the stub answers false, and the caller
// goes on to the next owner.
#define BTU_HCI_HANDLER_DEFAULT(ret, name, params) \
  ret default_##name params {                      \
    handler_missing(#name);                        \
    return ret();                                  \
  }
BTU_HCI_HANDLER_LIST(BTU_HCI_HANDLER_DEFAULT)
#undef BTU_HCI_HANDLER_DEFAULT
#pragma GCC diagnostic pop

void device_reset_no_cback() { BTM_DeviceReset(nullptr); }

// The decoders' records, in the device manager's types.
void sco_connected(uint8_t status, const uint8_t* bda, uint16_t handle, const tBTU_HCIF_ESCO_DATA* p_esco) {
  // A null record is a valid input: the Command Status path sends one when a connection was
  // refused. It is passed on as null so the device manager can tell it from a record of zeros.
  if (p_esco == nullptr) return btm_sco_connected(status, bda, handle, nullptr);
  // The copy goes field by field because the two structs are separate types whose layouts need not
  // match. Fields without a source stay zero. A field added to both structs has to be added here
  // too.
  tBTM_ESCO_DATA d{};
  d.rx_pkt_len = p_esco->rx_pkt_len;
  d.tx_pkt_len = p_esco->tx_pkt_len;
  std::memcpy(d.bd_addr, p_esco->bd_addr, BD_ADDR_LEN);
  d.link_type = p_esco->link_type;
  d.tx_interval = p_esco->tx_interval;
  d.retrans_window = p_esco->retrans_window;
  d.air_mode = p_esco->air_mode;
  btm_sco_connected(status, bda, handle, &d);
}

void qos_setup_complete(uint8_t status, uint16_t handle, const tBTU_HCIF_QOS_FLOW* p_flow) {
  // A null flow comes from a rejected QoS command and must stay null, for the same reason as in
  // sco_connected.
  if (p_flow == nullptr) return btm_qos_setup_complete(status, handle, nullptr);
  FLOW_SPEC f{};
  f.qos_flags = p_flow->qos_flags;
  f.service_type = p_flow->service_type;
  f.token_rate = p_flow->token_rate;
  f.peak_bandwidth = p_flow->peak_bandwidth;
  f.latency = p_flow->latency;
  f.delay_variation = p_flow->delay_variation;
  btm_qos_setup_complete(status, handle, &f);
}

// The AMP controller's physical-link events and results go to the AMP
// manager; the device manager's part in them (the Wi-Fi channel range of
// AFH) is called from here, the device manager being below the AMP manager.
// The BR/EDR controller has no physical links.
constexpr tBT_TRACE_TYPE kBtuAmpWarn = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
// Gate for the AMP adapters below: controller 0 is refused and any other id is accepted. A refused
// event is dropped before it touches the AMP manager or the AFH state.
bool amp_id_ok(uint8_t id) {
  if (id != LOCAL_BR_EDR_CONTROLLER_ID) return true;
  if (btu_cb.trace_level > BT_TRACE_LEVEL_WARNING) LOGMSG_LIMITED(kBtuDebug, "Can't process AMP Ctr Id = 0");
  return false;
}
void amp_status_log(const char* what, uint8_t status) {
  // Only failures are traced. The function does not stop anything, and its callers forward the
  // status to the AMP manager whether it is zero or not.
  if (status != 0 && btu_cb.trace_level > 0) LOGMSG_LIMITED(kBtuAmpWarn, "Cannot %s Physical Link (status 0x%02x)", what, status);
}
void amp_phys_link_complete(const uint8_t* p, uint16_t len, uint8_t id) {
  if (!amp_id_ok(id)) return;
  // The first byte is the status, read only after the pointer and length have been tested. A
  // non-zero status means the link did not come up, so AFH is restored with TRUE before the AMP
  // manager gets the event. On success AFH is left as it is.
  if (p != nullptr && len >= 1 && p[0] != 0) btm_amp_restore_afh(TRUE);
  amp_hcic_physical_link_complete(p, len, id);
}
void amp_chan_selected(const uint8_t* p, uint16_t len, uint8_t id) {
  if (amp_id_ok(id)) amp_hcic_channel_select_event(p, len, id);
}
void amp_disc_phys_link_complete(const uint8_t* p, uint16_t len, uint8_t id) {
  if (!amp_id_ok(id)) return;
  // The AMP manager finishes with the event first, and AFH is restored afterwards with FALSE.
  // amp_disc_phys_status keeps the same order.
  amp_hcic_disconnect_physical_link_complete(p, len, id);
  btm_amp_restore_afh(FALSE);
}
void amp_create_phys_status(uint8_t id, uint8_t status) {
  if (!amp_id_ok(id)) return;
  amp_status_log("create", status);
  // The dispatch table passes the id first, while the AMP manager takes the status first. Both are
  // uint8_t, so getting this wrong compiles without a warning. The two status adapters below swap
  // the arguments in the same way.
  amp_hcic_create_phys_link_status(status, id);
}
void amp_accept_phys_status(uint8_t id, uint8_t status) {
  if (!amp_id_ok(id)) return;
  amp_status_log("accept", status);
  amp_hcic_accept_phys_link_status(status, id);
}
void amp_disc_phys_status(uint8_t id, uint8_t status) {
  if (!amp_id_ok(id)) return;
  amp_status_log("disconnect", status);
  amp_hcic_disconnect_physical_link_status(status, id);
  btm_amp_restore_afh(FALSE);
}
// Reorders the arguments from id, data, length to data, length, id.
void amp_write_rem_assoc_done(uint8_t id, const uint8_t* p, uint16_t len) {
  if (amp_id_ok(id)) amp_hcic_write_rem_assoc_com_compl(p, len, id);
}
void amp_read_local_assoc_done(uint8_t id, const uint8_t* p, uint16_t len) {
  // Stricter than amp_id_ok: exactly one controller id is accepted here, not every non-zero one.
  // The call below also places the id between the data and the length, unlike its neighbours.
  if (id != AMP_CONTROLLER_ID) {
    if (btu_cb.trace_level > 1) LOGMSG_LIMITED(kBtuDebug, "Can't process AMP Ctr Id = %d", id);
    return;
  }
  amp_hcic_read_local_amp_assoc_resp(p, id, len);
}

// Builds the complete table from scratch, and the order of the assignments matters because a later
// one replaces an earlier one. Being constexpr, it can fill btu_dispatch at compile time.
constexpr tBTU_DISPATCH make_default_dispatch() {
  tBTU_DISPATCH d{};
  d.hci_evt = btu_hcif_process_event;
  d.hci_acl = l2c_rcv_acl_data;
  d.hci_sco = btm_route_sco_data;
  d.hci_cmd = btu_hcif_send_cmd;
  d.l2c_seg_xmit = l2c_link_segments_xmitted;
  d.obx_cl_evt = obx_cl_proc_evt;
  d.obx_sr_evt = obx_sr_proc_evt;
  d.obx_cl_l2c_evt = obx_cl_proc_l2c_evt;
  d.obx_sr_l2c_evt = obx_sr_proc_l2c_evt;
  d.sap_evt = sap_proc_btu_event;
  d.bpp_pr_evt = bpp_pr_proc_event;
  d.bpp_snd_evt = bpp_snd_proc_event;
  d.bip_evt = bip_proc_btu_event;
  d.amp_dev_evt = btm_amp_dev_evt;
  d.btm_dev_timeout = btm_dev_timeout;
  d.l2c_timeout = l2c_process_timeout;
  d.sdp_timeout = sdp_conn_timeout;
  d.btm_discovery_timeout = btm_discovery_timeout;
  d.btm_acl_timeout = btm_acl_timeout;
  d.btm_rmt_name_failed = btm_inq_rmt_name_failed;
  d.rfcomm_timeout = rfcomm_process_timeout;
  d.bnep_timeout = bnep_process_timeout;
  d.obx_cl_timeout = obx_cl_timeout;
  d.obx_sr_timeout = obx_sr_timeout;
  d.obx_sr_sess_timeout = obx_sr_sess_timeout;
  d.avdt_timeout = avdt_process_timeout;
  d.hidh_repage_timeout = hidh_proc_repage_timeout;
  d.sap_timeout = sap_process_timeout;
  d.hci_cmd_timeout = btu_hcif_cmd_timeout;
  d.btm_amp_timeout = btm_amp_timeout;
  d.amp_timeout = amp_manager_timeout;
  d.hcilp_allow_dev_sleep = hcilp_do_allow_dev_sleep;
  d.bta_sys_event = bta_sys_event;
  d.bta_sys_timer_update = bta_sys_timer_update;
// Every entry of the handler list first gets its tracing stub, so none of them is null and callers
// need no check. This has to come before the real handlers below, or the stubs would replace them.
#define BTU_HCI_HANDLER_SET(ret, name, params) d.name = default_##name;
  BTU_HCI_HANDLER_LIST(BTU_HCI_HANDLER_SET)
#undef BTU_HCI_HANDLER_SET
  // The device manager's handlers, so far.
  d.btm_report_device_status = btm_report_device_status;
  d.BTM_IsDeviceUp = BTM_IsDeviceUp;
  // The table entry takes no arguments while the real function expects a callback, so a small
  // wrapper supplies a null one.
  d.BTM_DeviceReset = device_reset_no_cback;
  d.btm_reset_complete = btm_reset_complete;
  d.btm_read_local_name_complete = btm_read_local_name_complete;
  d.btm_read_local_version_complete = btm_read_local_version_complete;
  d.btm_read_local_features_complete = btm_read_local_features_complete;
  d.btm_read_hci_buf_size_complete = btm_read_hci_buf_size_complete;
  d.btm_read_local_addr_complete = btm_read_local_addr_complete;
  d.btm_vsc_complete = btm_vsc_complete;
  d.btm_vendor_specific_evt = btm_vendor_specific_evt;
  d.btm_amp_vendor_specific_evt = btm_amp_vendor_specific_evt;
  // The AMP controller.
  d.btm_amp_reset_compl = btm_amp_reset_compl;
  d.btm_amp_logical_link_cancel_done = btm_amp_logical_link_cancel_done;
  d.btm_amp_read_local_amp_info_done = btm_amp_read_local_amp_info_done;
  // Some AMP entries set in this block are set again near the end of the function, where adapters
  // take over. For those the value given here does not last; entries that are not repeated, such
  // as btm_amp_logical_link_cancel_done, keep it.
  d.btm_amp_read_local_amp_assoc_done = btm_amp_read_local_amp_assoc_done;
  d.btm_amp_write_rem_assoc_done = btm_amp_write_rem_assoc_done;
  d.btm_amp_create_phys_link_status_done = btm_amp_create_phys_link_status_done;
  d.btm_amp_accept_phys_link_status_done = btm_amp_accept_phys_link_status_done;
  d.btm_amp_disconnect_physical_link_status_done = btm_amp_disconnect_physical_link_status_done;
  d.btm_amp_create_logical_link_status_done = btm_amp_create_logical_link_status_done;
  d.btm_amp_accept_logical_link_status_done = btm_amp_accept_logical_link_status_done;
  d.btm_amp_disconnect_logical_link_status_done = btm_amp_disconnect_logical_link_status_done;
  d.btm_amp_modify_logical_link_flow_spec_status_done = btm_amp_modify_logical_link_flow_spec_status_done;
  d.btm_amp_physical_link_complete_evt = btm_amp_physical_link_complete_evt;
  d.btm_amp_chan_selected_evt = btm_amp_chan_selected_evt;
  d.btm_amp_disconnect_physical_link_complete_evt = btm_amp_disconnect_physical_link_complete_evt;
  d.btm_amp_logical_link_complete_evt = btm_amp_logical_link_complete_evt;
  d.btm_amp_disconnect_logical_link_complete_evt = btm_amp_disconnect_logical_link_complete_evt;
  d.btm_amp_flow_spec_modify_complete_evt = btm_amp_flow_spec_modify_complete_evt;
  d.btm_read_stored_link_key_complete = btm_read_stored_link_key_complete;
  d.btm_write_stored_link_key_complete = btm_write_stored_link_key_complete;
  d.btm_delete_stored_link_key_complete = btm_delete_stored_link_key_complete;
  d.btm_return_link_keys_evt = btm_return_link_keys_evt;
  // ACL links, power modes, SCO.
  d.btm_read_link_policy_complete = btm_read_link_policy_complete;
  d.btm_read_link_quality_complete = btm_read_link_quality_complete;
  d.btm_read_rssi_complete = btm_read_rssi_complete;
  d.btm_pm_proc_cmd_status = btm_pm_proc_cmd_status;
  d.btm_pm_proc_mode_change = btm_pm_proc_mode_change;
  d.btm_pm_proc_ssr_evt = btm_pm_proc_ssr_evt;
  d.btm_sco_chk_pend_unpark = btm_sco_chk_pend_unpark;
  d.btm_is_sco_active = btm_is_sco_active;
  d.btm_esco_proc_conn_chg = btm_esco_proc_conn_chg;
  // Goes through the adapter above because the decoder's record type differs from the device
  // manager's. The QoS entry below does the same.
  d.btm_sco_connected = sco_connected;
  d.btm_sco_conn_req = btm_sco_conn_req;
  d.btm_sco_removed = btm_sco_removed;
  d.btm_acl_link_key_change = btm_acl_link_key_change;
  d.btm_acl_encrypt_change = btm_acl_encrypt_change;
  d.btm_acl_role_changed = btm_acl_role_changed;
  d.btm_qos_setup_complete = qos_setup_complete;
  d.btm_read_remote_features_complete = btm_read_remote_features_complete;
  d.btm_read_remote_version_complete = btm_read_remote_version_complete;
  d.btm_read_remote_ext_features_complete = btm_read_remote_ext_features_complete;
  d.btm_read_remote_ext_features_failed = btm_read_remote_ext_features_failed;
  d.btm_process_clk_off_comp_evt = btm_process_clk_off_comp_evt;
  d.btm_proc_lsto_evt = btm_proc_lsto_evt;
  // Inquiry, names.
  d.btm_process_inq_results = btm_process_inq_results;
  d.btm_process_inq_complete = btm_process_inq_complete;
  d.btm_process_inq_cancel_complete = btm_process_inq_cancel_complete;
  d.btm_event_filter_complete = btm_event_filter_complete;
  d.btm_read_linq_tx_power_complete = btm_read_linq_tx_power_complete;
  d.btm_process_remote_name = btm_process_remote_name;
  // Security: pairing, link events and simple pairing.
  d.btm_create_conn_cancel_complete = btm_create_conn_cancel_complete;
  d.btm_read_local_oob_complete = btm_read_local_oob_complete;
  d.btm_sec_connected = btm_sec_connected;
  d.btm_sec_disconnected = btm_sec_disconnected;
  d.btm_sec_auth_complete = btm_sec_auth_complete;
  d.btm_sec_encrypt_change = btm_sec_encrypt_change;
  d.btm_sec_mkey_comp_event = btm_sec_mkey_comp_event;
  d.btm_sec_rmt_name_request_complete = btm_sec_rmt_name_request_complete;
  d.btm_sec_pin_code_request = btm_sec_pin_code_request;
  d.btm_sec_link_key_request = btm_sec_link_key_request;
  d.btm_sec_link_key_notification = btm_sec_link_key_notification;
  d.btm_sec_update_clock_offset = btm_sec_update_clock_offset;
  d.btm_sec_rmt_host_support_feat_evt = btm_sec_rmt_host_support_feat_evt;
  d.btm_io_capabilities_req = btm_io_capabilities_req;
  d.btm_io_capabilities_rsp = btm_io_capabilities_rsp;
  d.btm_proc_sp_req_evt = btm_proc_sp_req_evt;
  d.btm_rem_oob_req = btm_rem_oob_req;
  d.btm_simple_pair_complete = btm_simple_pair_complete;
  d.btm_keypress_notif_evt = btm_keypress_notif_evt;
  d.btm_sec_conn_req = btm_sec_conn_req;
  // L2CAP's links.
  d.l2c_link_hci_conn_comp = l2c_link_hci_conn_comp_evt;
  d.l2c_link_hci_disc_comp = l2c_link_hci_disc_comp;
  d.l2c_link_role_changed = l2c_link_role_changed;
  d.l2c_link_process_num_completed_pkts = l2c_link_process_num_completed_pkts;
  d.l2c_link_hci_qos_violation = l2c_link_hci_qos_violation_evt;
  d.l2c_pin_code_request = l2c_pin_code_request;
  d.l2c_link_pkts_rcvd = l2c_link_pkts_rcvd;
  d.l2c_amp_process_write_fc_mode_complete = l2c_amp_process_write_fc_mode_complete;
  d.l2c_amp_process_read_data_block_size_complete = l2c_amp_process_read_data_block_size_complete;
  d.l2c_amp_process_num_compl_data_blocks_evt = l2c_amp_process_num_compl_data_blocks_evt;
  // The AMP manager's physical links.
  d.btm_amp_physical_link_complete_evt = amp_phys_link_complete;
  // These assignments must stay last. The channel selected entry, for example, has by now held its
  // stub and then the device manager's function, and ends up with the adapter that checks the
  // controller id. Moved further up, the adapters would be lost.
  d.btm_amp_chan_selected_evt = amp_chan_selected;
  d.btm_amp_disconnect_physical_link_complete_evt = amp_disc_phys_link_complete;
  d.btm_amp_create_phys_link_status_done = amp_create_phys_status;
  d.btm_amp_accept_phys_link_status_done = amp_accept_phys_status;
  d.btm_amp_disconnect_physical_link_status_done = amp_disc_phys_status;
  d.btm_amp_write_rem_assoc_done = amp_write_rem_assoc_done;
  d.btm_amp_read_local_amp_assoc_done = amp_read_local_assoc_done;
  return d;
}

uint8_t btu_trace_level() { return btu_cb.trace_level; }

// Data after the header, where the posting layer put its message.
void* msg_body(BT_HDR* p_msg) { return p_msg + 1; }

// The head entry once it has expired, taken off the list; else null.
tGKI_TIMER_LIST_ENTRY* take_expired(tGKI_TIMER_LIST* p_list) {
  // Other contexts can change the list, so reading the head and unlinking it must happen as one
  // step. The lock is released before the entry is returned, so the timer's handler runs with GKI
  // enabled.
  GKI_disable();
  tGKI_TIMER_LIST_ENTRY* p_tle = p_list->p_first;
  // Only the head is examined, as GKI keeps the list in order of expiry. The test is for zero or
  // less, so an entry that has gone past zero is still taken.
  if (p_tle != nullptr && p_tle->ticks <= 0) {
    GKI_remove_from_timer_list(p_list, p_tle);
  } else {
    p_tle = nullptr;
  }
  GKI_enable();
  return p_tle;
}

bool list_empty(tGKI_TIMER_LIST* p_list) {
  GKI_disable();
  const bool empty = p_list->p_first == nullptr;
  GKI_enable();
  return empty;
}

// Finds the owner of an expired timer in three steps: exact types, then two ranges of types, then
// timers registered by entry. The entry is already off its list, so a handler may start it again
// at once.
void dispatch_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  const uint16_t type = p_tle->event;
  const tBTU_DISPATCH& d = btu_dispatch;
  switch (type) {
    case BTU_TTYPE_BTM_DEV_CTL:
      d.btm_dev_timeout(p_tle);
      return;
    case BTU_TTYPE_L2CAP_LINK:
    case BTU_TTYPE_L2CAP_CHNL:
    case BTU_TTYPE_L2CAP_HOLD:
    case BTU_TTYPE_L2CAP_FCR_ACK:
    case BTU_TTYPE_L2CAP_INFO:
      d.l2c_timeout(p_tle);
      return;
    case BTU_TTYPE_SDP:
      // SDP gets its connection block and not the timer entry. The pointer travels in the integer
      // field param, so whoever starts this timer must store a tCONN_CB address there.
      d.sdp_timeout(reinterpret_cast<tCONN_CB*>(p_tle->param));
      return;
    case BTU_TTYPE_BTM_DISC:
      d.btm_discovery_timeout();
      return;
    case BTU_TTYPE_BTM_ACL:
      d.btm_acl_timeout(p_tle);
      return;
    case BTU_TTYPE_BTM_RMT_NAME:
      d.btm_rmt_name_failed();
      return;
    case BTU_TTYPE_RFCOMM_MFC:
    case BTU_TTYPE_RFCOMM_PORT:
      d.rfcomm_timeout(p_tle);
      return;
    case BTU_TTYPE_USER_FUNC:
      // Here param holds the address of a function, which is called with the entry itself. A zero
      // param means there is nothing to call, and the timer lapses quietly.
      if (p_tle->param != 0) reinterpret_cast<tBTU_USER_TIMER_FUNC>(p_tle->param)(p_tle);
      return;
    case BTU_TTYPE_BNEP:
      d.bnep_timeout(p_tle);
      return;
    case BTU_TTYPE_OBX_CLIENT_TO:
      d.obx_cl_timeout(p_tle);
      return;
    case BTU_TTYPE_OBX_SERVER_TO:
      d.obx_sr_timeout(p_tle);
      return;
    case BTU_TTYPE_OBX_SVR_SESS_TO:
      d.obx_sr_sess_timeout(p_tle);
      return;
    case BTU_TTYPE_AVDT_CCB_RET:
    case BTU_TTYPE_AVDT_CCB_RSP:
    case BTU_TTYPE_AVDT_CCB_IDLE:
    case BTU_TTYPE_AVDT_SCB_TC:
      d.avdt_timeout(p_tle);
      return;
    case BTU_TTYPE_HID_HOST_REPAGE_TO:
      d.hidh_repage_timeout(p_tle);
      return;
    case BTU_TTYPE_SAP_TO:
      d.sap_timeout();
      return;
    case BTU_TTYPE_BTM_AMP:
      d.btm_amp_timeout(p_tle);
      return;
    default:
      break;
  }
  if (type >= BTU_TTYPE_CMD_CMPL_0 && type <= BTU_TTYPE_CMD_CMPL_3) {
    // The distance from the first type in the range becomes the argument: BTU_TTYPE_CMD_CMPL_0
    // gives 0 and the type after it gives 1. The types must therefore stay consecutive.
    d.hci_cmd_timeout(static_cast<uint8_t>(type - BTU_TTYPE_CMD_CMPL_0));
    return;
  }
  if (type >= BTU_TTYPE_AMP_FIRST && type <= BTU_TTYPE_AMP_LAST) {
    d.amp_timeout(p_tle);
    return;
  }
  // Registered timers are matched by the address of the entry, not by type. This search comes
  // last, so an entry whose type equals a built-in one goes to the built-in owner and its
  // registered callback is not called.
  for (const tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
    if (reg.p_tle == p_tle && reg.timer_cb != nullptr) {
      reg.timer_cb(p_tle);
      return;
    }
  }
  if (btu_trace_level() >= BT_TRACE_LEVEL_DEBUG) LogMsg(kBtuDebug, "btu: timer type %u has no handler", type);
}

// The quick list has its own, shorter set of types. L2CAP's channel and acknowledgement timers may
// run on either list and reach the same function from both. Other types are dropped, already
// unlinked.
void dispatch_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  switch (p_tle->event) {
    case BTU_TTYPE_L2CAP_CHNL:
    case BTU_TTYPE_L2CAP_FCR_ACK:
      btu_dispatch.l2c_timeout(p_tle);
      break;
    case BTU_TTYPE_HCILP:
      btu_dispatch.hcilp_allow_dev_sleep();
      break;
    default:
      break;
  }
}

}  // namespace

// constinit makes the compiler reject any initialiser that would have to run at startup, so the
// table is filled in before other static objects are constructed.
constinit tBTU_DISPATCH btu_dispatch = make_default_dispatch();

// Puts back the defaults for the whole table, so entries replaced by hand are lost. KSN_Init calls
// this, which means replacements have to be installed after it.
void btu_reset_dispatch() { btu_dispatch = make_default_dispatch(); }

// The hooks are copied, so the caller's struct may go away afterwards. A null pointer clears them.
// btu_task reads them once during its startup, so a later registration has no effect on a running
// task.
void btu_register_startup(const tBTU_STARTUP* p_startup) {
  btu_startup = p_startup != nullptr ? *p_startup : tBTU_STARTUP{};
}

void KSN_Init() {
  // The wipe comes first because the steps below write into btu_cb. It also clears the event and
  // timer registrations, so layers must register after this call.
  btu_cb = tBTU_CB{};
  // Both lists need a proper GKI initialisation after the wipe and before a timer can be started
  // on them.
  GKI_init_timer_list(&btu_cb.timer_queue);
  GKI_init_timer_list(&btu_cb.quick_timer_queue);
  btu_cb.hcit_acl_pkt_size = BTU_HCI_ACL_PKT_SIZE;
  btu_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  btu_hcif_init();  // command windows 1
  btu_reset_dispatch();
  // The services ask the layers above them through registered callbacks.
  btu_hcif_register_reset_wait(btm_waiting_for_reset);
  btu_register_acl_idle_cback(l2c_link_acl_bufs_all_free);
  // The transport task's quick timers are dispatched by type here too.
  ksn_hcisu_register_quick_timer_cback(process_quick_timer_evt);
}

// Called by btu_task after its first wake and before the init_stack hook, so that hook can count
// on these layers being initialised.
void btu_init_core() {
  btm_init();
  l2c_init();
  amp_init();
  sdp_init();
  btm_discovery_db_init();
}

// Routes one message and settles who owns its buffer. Where a case calls GKI_freebuf, the handler
// has only borrowed the message. Where it does not, as for ACL, SCO, commands and transmitted
// segments, the handler takes the buffer over and must free or keep it.
void btu_route_msg(BT_HDR* p_msg) {
  // The event field is split into a class, which picks the case, and a sub-event. For HCI events
  // the sub-event is handed over as the controller id.
  const uint16_t cls = p_msg->event & BT_EVT_MASK;
  const uint8_t sub = static_cast<uint8_t>(p_msg->event & BT_SUB_EVT_MASK);
  const tBTU_DISPATCH& d = btu_dispatch;
  switch (cls) {
    case BTU_EVT_HCI_EVT:
      d.hci_evt(sub, p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_HCI_ACL:
      // The transport is told first, while the message is certainly still there. The ACL handler
      // takes the buffer over and may have freed it by the time it returns.
      hcisu_acl_taken(p_msg);
      d.hci_acl(p_msg);
      return;
    case BTU_EVT_HCI_SCO:
      d.hci_sco(p_msg);
      return;
    case BTU_EVT_HCI_CMD:
      d.hci_cmd(sub, p_msg);
      return;
    case BTU_EVT_L2C_SEG_XMIT:
      d.l2c_seg_xmit(p_msg);
      return;
    case BTU_EVT_OBX_CL:
      // OBEX receives the body that follows the header, not the message. The body lies in the same
      // buffer and is freed right after the call, so it must not be kept.
      d.obx_cl_evt(msg_body(p_msg));
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_OBX_SR:
      d.obx_sr_evt(msg_body(p_msg));
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_OBX_CL_L2C:
      d.obx_cl_l2c_evt(msg_body(p_msg));
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_OBX_SR_L2C:
      d.obx_sr_l2c_evt(msg_body(p_msg));
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_SAP:
      d.sap_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_START_TIMER:
      // Started here so that the timer belongs to this task, whose loop waits for its event. It
      // repeats until btu_process_timer_evt finds the list empty and stops it, so adding the first
      // timer to an empty list needs this message again.
      GKI_start_timer(TIMER_0, BTU_TIMER_TICKS, TRUE);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_START_QUICK_TIMER:
      GKI_start_timer(TIMER_2, BTU_QUICK_TIMER_TICKS, TRUE);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_BPP_PR:
      d.bpp_pr_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_BPP_SND:
      d.bpp_snd_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_BIP:
      d.bip_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_AMP_DEV:
      d.amp_dev_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    default:
      break;
  }
  for (const tBTU_EVENT_REG& reg : btu_cb.event_reg) {
    // The whole class must be equal, so event_range has to be stored as a class value without
    // sub-event bits. The first match wins, and its callback owns the buffer from then on.
    if (reg.event_range == cls && reg.event_cb != nullptr) {
      reg.event_cb(p_msg);
      return;
    }
  }
  // Nobody claimed the message, so it is freed here; otherwise the buffer would be lost to the
  // pool.
  GKI_freebuf(p_msg);
}

void btu_process_timer_evt() {
  // One expiry takes one unit off the list. An entry with 3 left reaches 0 after three expiries
  // and is then taken. Several entries can run out together, which is why the next line loops
  // until the head has time left.
  GKI_update_timer_list(&btu_cb.timer_queue, 1);
  while (tGKI_TIMER_LIST_ENTRY* p_tle = take_expired(&btu_cb.timer_queue)) dispatch_timer(p_tle);
  // Checked after the loop because handlers may have started new timers. The timer is stopped only
  // when none are waiting, which spares an idle task a wake-up each second.
  if (list_empty(&btu_cb.timer_queue)) GKI_stop_timer(TIMER_0);
}

// Works on whichever list it is given, because the transport task uses it for its own quick timers
// through the callback registered in KSN_Init. It does not stop any timer; that is left to the
// caller.
void process_quick_timer_evt(tGKI_TIMER_LIST* p_tlq) {
  GKI_update_timer_list(p_tlq, 1);
  while (tGKI_TIMER_LIST_ENTRY* p_tle = take_expired(p_tlq)) dispatch_quick_timer(p_tle);
}

void btu_process_quick_timer_evt() {
  process_quick_timer_evt(&btu_cb.quick_timer_queue);
  if (list_empty(&btu_cb.quick_timer_queue)) GKI_stop_timer(TIMER_2);
}

// The task's body: wait for the first wake, initialise the layers, then serve events until
// shutdown. A shutdown as the very first event ends it before anything has been initialised.
void btu_task(void*) {
  // The protocol task's lines wait for it to go idle before the log writer
  // is woken: the answer to a controller event goes out first.
  hvp_log_defer_wake(true);
  // The transport task wakes us once the line is up.
  if (GKI_wait(GKI_ALL_EVT_MASK, 0) & GKI_SHUTDOWN_EVT) return;

  // The order is fixed: core layers, the init_stack hook, the system manager, then the remaining
  // hooks. stack_started therefore runs with the system manager ready, and no mailbox message is
  // routed until the last hook has returned.
  btu_init_core();
  if (btu_startup.init_stack != nullptr) btu_startup.init_stack();
  bta_sys_init();
  if (btu_startup.stack_started != nullptr) btu_startup.stack_started();
  if (btu_startup.init_trace_levels != nullptr) btu_startup.init_trace_levels();

  for (;;) {
    // One wait can return several event bits together, so the tests below are separate ifs and not
    // an else chain.
    const tGKI_EVENT_MASK event = GKI_wait(GKI_ALL_EVT_MASK, 0);
    // One event bit can stand for many messages, so the mailbox is emptied completely. It is
    // served before the timers, so a controller answer that arrives together with a timeout is
    // handled first and can still stop the timer it belongs to, provided that timer is on the
    // list.
    if (event & TASK_MBOX_0_EVT_MASK) {
      while (auto* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) btu_route_msg(p_msg);
    }
    if (event & TIMER_0_EVT_MASK) btu_process_timer_evt();
    if (event & TIMER_2_EVT_MASK) btu_process_quick_timer_evt();
    // These messages go straight to the system manager without being routed by class. They are not
    // freed here, so bta_sys_event takes over the buffer.
    if (event & TASK_MBOX_2_EVT_MASK) {
      while (auto* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) btu_dispatch.bta_sys_event(p_msg);
    }
    if (event & TIMER_1_EVT_MASK) btu_dispatch.bta_sys_timer_update();
    // Tested last, so messages and timers delivered in the same wake as the shutdown are still
    // handled before the task ends.
    if (event & GKI_SHUTDOWN_EVT) return;
  }
}
