// HCI command queue, flow control and event dispatch of the protocol task.
//
// The layers that own HCI events (device manager, L2CAP, AMP manager) and the
// protocol task's own services are reached through btu_hcif_hooks, one entry
// per handler. Until a layer fills its entries, the defaults trace the call
// and drop it (queries answer "no"). Wire the real functions with
//   btu_hcif_hooks.btm_sec_connected = btm_sec_connected;
// Every hook with a byte pointer also gets the number of readable bytes.
#pragma once

#include <cstdint>

#include "runtime/btu/btu.h"
#include "runtime/gki/bt_types.h"
#include "runtime/hci/hcimsgs.h"

// eSCO data of a (synchronous) connection completion.
struct tBTU_HCIF_ESCO_DATA {
  uint16_t rx_pkt_len;
  uint16_t tx_pkt_len;
  BD_ADDR bd_addr;
  uint8_t link_type;
  uint8_t tx_interval;
  uint8_t retrans_window;
  uint8_t air_mode;
};

// Flow parameters of a QoS Setup Complete.
struct tBTU_HCIF_QOS_FLOW {
  uint8_t qos_flags;
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
};

// Results of the GPS consolidation hook (what to do with the command in hand).
enum : uint8_t {
  BTU_GPS_NOTHING_TO_SEND = 0,  // used up or freed; go on with the next command
  BTU_GPS_PARKED = 1,           // parked in the transmit queue; stop sending
  BTU_GPS_SEND = 2,             // send the command now in the pointer
};

// X(return type, name, parameter list): one hook each.
#define BTU_HCIF_HOOK_LIST(X)                                                                                      \
  /* protocol task services */                                                                                   \
  X(void, btu_start_timer, (tGKI_TIMER_LIST_ENTRY * p_tle, uint16_t type, int32_t timeout_sec))                  \
  X(void, btu_stop_timer, (tGKI_TIMER_LIST_ENTRY * p_tle))                                                       \
  X(void, btu_check_bt_sleep, ())                                                                                \
  X(uint8_t, btu_hcif_consolidate_gps, (BT_HDR * *pp_buf, tGKI_QUEUE * p_xmit_q))                                \
  /* device manager: reset and device status */                                                                  \
  X(BOOLEAN, btm_waiting_for_reset, (uint8_t controller_id))                                                     \
  X(void, btm_report_device_status, (uint8_t status))                                                            \
  X(BOOLEAN, BTM_IsDeviceUp, ())                                                                                 \
  X(void, BTM_DeviceReset, ())                                                                                   \
  X(void, btm_reset_complete, (const uint8_t* p, uint16_t len))                                                  \
  /* device manager: command completions */                                                                      \
  X(void, btm_process_inq_complete, (uint8_t status))                                                            \
  X(void, btm_create_conn_cancel_complete, (const uint8_t* p, uint16_t len))                                     \
  X(void, btm_read_link_policy_complete, (const uint8_t* p, uint16_t len))                                       \
  X(void, btm_event_filter_complete, (const uint8_t* p, uint16_t len))                                           \
  X(void, btm_read_stored_link_key_complete, (const uint8_t* p, uint16_t len))                                   \
  X(void, btm_write_stored_link_key_complete, (const uint8_t* p, uint16_t len))                                  \
  X(void, btm_delete_stored_link_key_complete, (const uint8_t* p, uint16_t len))                                 \
  X(void, btm_read_local_name_complete, (const uint8_t* p, uint16_t len))                                        \
  X(void, btm_read_local_oob_complete, (const uint8_t* p, uint16_t len))                                         \
  X(void, btm_read_linq_tx_power_complete, (const uint8_t* p, uint16_t len))                                     \
  X(void, btm_read_local_version_complete, (const uint8_t* p, uint16_t len))                                     \
  X(void, btm_read_local_features_complete, (const uint8_t* p, uint16_t len))                                    \
  X(void, btm_read_hci_buf_size_complete, (const uint8_t* p, uint16_t len))                                      \
  X(void, btm_read_local_addr_complete, (const uint8_t* p, uint16_t len))                                        \
  X(void, btm_read_link_quality_complete, (const uint8_t* p, uint16_t len))                                      \
  X(void, btm_read_rssi_complete, (const uint8_t* p, uint16_t len))                                              \
  X(void, btm_vsc_complete, (const uint8_t* p, uint16_t opcode, uint16_t len, tBTM_VSC_CMPL_CBACK* p_vsc_cback)) \
  /* device manager: AMP controller */                                                                           \
  X(void, btm_amp_reset_compl, (uint8_t controller_id, uint8_t status))                                          \
  X(void, btm_amp_logical_link_cancel_done, (uint8_t controller_id, const uint8_t* p, uint16_t len))             \
  X(void, btm_amp_read_local_amp_info_done, (uint8_t controller_id, const uint8_t* p, uint16_t len))             \
  X(void, btm_amp_read_local_amp_assoc_done, (uint8_t controller_id, const uint8_t* p, uint16_t len))            \
  X(void, btm_amp_write_rem_assoc_done, (uint8_t controller_id, const uint8_t* p, uint16_t len))                 \
  X(void, btm_amp_create_phys_link_status_done, (uint8_t controller_id, uint8_t status))                         \
  X(void, btm_amp_accept_phys_link_status_done, (uint8_t controller_id, uint8_t status))                         \
  X(void, btm_amp_disconnect_physical_link_status_done, (uint8_t controller_id, uint8_t status))                 \
  X(void, btm_amp_create_logical_link_status_done, (uint8_t controller_id, uint8_t status))                      \
  X(void, btm_amp_accept_logical_link_status_done, (uint8_t controller_id, uint8_t status))                      \
  X(void, btm_amp_disconnect_logical_link_status_done, (uint8_t controller_id, uint8_t status))                  \
  X(void, btm_amp_modify_logical_link_flow_spec_status_done, (uint8_t controller_id, uint8_t status))            \
  X(void, btm_amp_physical_link_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))           \
  X(void, btm_amp_chan_selected_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))                    \
  X(void, btm_amp_disconnect_physical_link_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id)) \
  X(void, btm_amp_logical_link_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))            \
  X(void, btm_amp_disconnect_logical_link_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id)) \
  X(void, btm_amp_flow_spec_modify_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))        \
  X(void, btm_amp_vendor_specific_evt, (const uint8_t* p, uint16_t len))                                         \
  /* device manager: links, power modes, SCO */                                                                  \
  X(void, btm_pm_proc_cmd_status, (uint8_t status))                                                              \
  X(void, btm_pm_proc_mode_change, (uint8_t status, uint16_t handle, uint8_t mode, uint16_t interval))           \
  X(void, btm_pm_proc_ssr_evt, (const uint8_t* p, uint16_t len))                                                 \
  X(void, btm_sco_chk_pend_unpark, (uint8_t status, uint16_t handle))                                            \
  X(BOOLEAN, btm_is_sco_active, (uint16_t handle))                                                               \
  X(void, btm_esco_proc_conn_chg, (uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window, \
                                   uint16_t rx_pkt_len, uint16_t tx_pkt_len))                                    \
  X(void, btm_sco_connected,                                                                                     \
    (uint8_t status, const uint8_t* bda, uint16_t handle, const tBTU_HCIF_ESCO_DATA* p_esco_data))               \
  X(void, btm_sco_conn_req, (const uint8_t* bda, const uint8_t* dev_class, uint8_t link_type))                   \
  X(void, btm_sco_removed, (uint16_t handle, uint8_t reason))                                                    \
  X(void, btm_acl_link_key_change, (uint16_t handle, uint8_t status))                                            \
  X(void, btm_acl_encrypt_change, (uint16_t handle, uint8_t status, uint8_t encr_enable))                        \
  X(void, btm_acl_role_changed, (uint8_t status, const uint8_t* bda, uint8_t new_role))                          \
  X(void, btm_qos_setup_complete, (uint8_t status, uint16_t handle, const tBTU_HCIF_QOS_FLOW* p_flow))           \
  X(void, btm_read_remote_features_complete, (const uint8_t* p, uint16_t len))                                   \
  X(void, btm_read_remote_version_complete, (const uint8_t* p, uint16_t len))                                    \
  X(void, btm_read_remote_ext_features_complete, (const uint8_t* p, uint16_t len))                               \
  X(void, btm_read_remote_ext_features_failed, (uint8_t status, uint16_t handle))                                \
  X(void, btm_process_clk_off_comp_evt, (uint16_t handle, uint16_t clock_offset))                                \
  X(void, btm_proc_lsto_evt, (uint16_t handle, uint16_t timeout))                                                \
  /* device manager: inquiry and names */                                                                        \
  X(void, btm_process_inq_results, (const uint8_t* p, uint16_t len, uint8_t inq_res_mode))                       \
  X(void, btm_process_remote_name, (const uint8_t* bda, const uint8_t* bdn, uint16_t evt_len, uint8_t status))   \
  X(void, btm_return_link_keys_evt, (uint8_t * p_record, uint16_t len))                                          \
  X(void, btm_vendor_specific_evt, (const uint8_t* p, uint16_t len))                                             \
  /* device manager: security */                                                                                 \
  X(void, btm_sec_connected, (const uint8_t* bda, uint16_t handle, uint8_t status, uint8_t enc_mode))            \
  X(void, btm_sec_conn_req, (const uint8_t* bda, const uint8_t* dev_class))                                      \
  X(void, btm_sec_disconnected, (uint16_t handle, uint8_t reason))                                               \
  X(void, btm_sec_auth_complete, (uint16_t handle, uint8_t status))                                              \
  X(void, btm_sec_encrypt_change, (uint16_t handle, uint8_t status, uint8_t encr_enable))                        \
  X(void, btm_sec_mkey_comp_event, (uint16_t handle, uint8_t status, uint8_t key_flag))                          \
  X(void, btm_sec_rmt_name_request_complete, (const uint8_t* bda, const uint8_t* bdn, uint8_t status))           \
  X(void, btm_sec_pin_code_request, (const uint8_t* bda))                                                        \
  X(void, btm_sec_link_key_request, (const uint8_t* bda))                                                        \
  X(void, btm_sec_link_key_notification, (const uint8_t* bda, const uint8_t* link_key, uint8_t key_type))        \
  X(void, btm_sec_update_clock_offset, (uint16_t handle, uint16_t clock_offset))                                 \
  X(void, btm_sec_rmt_host_support_feat_evt, (const uint8_t* p, uint16_t len))                                   \
  X(void, btm_io_capabilities_req, (const uint8_t* p, uint16_t len))                                             \
  X(void, btm_io_capabilities_rsp, (const uint8_t* p, uint16_t len))                                             \
  X(void, btm_proc_sp_req_evt, (uint8_t event, const uint8_t* p, uint16_t len))                                  \
  X(void, btm_rem_oob_req, (const uint8_t* p, uint16_t len))                                                     \
  X(void, btm_simple_pair_complete, (const uint8_t* p, uint16_t len))                                            \
  X(void, btm_keypress_notif_evt, (const uint8_t* p, uint16_t len))                                              \
  /* L2CAP */                                                                                                    \
  X(void, l2c_link_hci_conn_comp, (uint8_t status, uint16_t handle, const uint8_t* bda))                         \
  X(BOOLEAN, l2c_link_hci_disc_comp, (uint16_t handle, uint8_t reason))                                          \
  X(void, l2c_link_role_changed, (const uint8_t* bda, uint8_t new_role, uint8_t status))                         \
  X(void, l2c_link_process_num_completed_pkts, (const uint8_t* p, uint16_t len))                                 \
  X(void, l2c_link_hci_qos_violation, (uint16_t handle))                                                         \
  X(void, l2c_pin_code_request, (const uint8_t* bda))                                                            \
  X(uint8_t, l2c_link_pkts_rcvd, (uint16_t * num_pkts, uint16_t * handles, uint8_t max_handles))                 \
  X(void, l2c_amp_process_write_fc_mode_complete, (uint8_t controller_id, const uint8_t* p, uint16_t len))       \
  X(void, l2c_amp_process_read_data_block_size_complete, (uint8_t controller_id, const uint8_t* p, uint16_t len)) \
  X(void, l2c_amp_process_num_compl_data_blocks_evt, (uint8_t controller_id, const uint8_t* p, uint16_t len))

struct tBTU_HCIF_HOOKS {
#define BTU_HCIF_HOOK_FIELD(ret, name, params) ret(*name) params;
  BTU_HCIF_HOOK_LIST(BTU_HCIF_HOOK_FIELD)
#undef BTU_HCIF_HOOK_FIELD
};

extern tBTU_HCIF_HOOKS btu_hcif_hooks;
// Puts every hook back to its default.
void btu_hcif_reset_hooks();

// Clears the command blocks of both controllers: empty queues, window 1,
// timer entries out of any list. Part of the protocol task's initialisation.
void btu_hcif_init();

// Decodes one HCI event buffer (class 0x10) of controller `controller_id`;
// the caller frees the buffer afterwards.
void btu_hcif_process_event(uint8_t controller_id, BT_HDR* p_msg);

// The two flow-control events; p/len are the event parameters.
void btu_hcif_command_complete_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len);
void btu_hcif_command_status_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len);

// The opcode tables. p_cmd/cmd_len: the parameters of the command (after its
// parameter-length byte) when the copy was at hand, else null/0.
void btu_hcif_hdl_command_complete(uint16_t opcode, const uint8_t* p, uint16_t evt_len,
                                   tBTM_VSC_CMPL_CBACK* p_vsc_cplt_cback, uint8_t controller_id);
void btu_hcif_hdl_command_status(uint16_t opcode, uint8_t status, const uint8_t* p_cmd, uint16_t cmd_len,
                                 tBTM_VSC_CMPL_CBACK* p_vsc_status_cback, uint8_t controller_id);

// Expiry of timer type BTU_TTYPE_BTU_CMD_CMPL + controller id.
void btu_hcif_cmd_timeout(uint8_t controller_id);

// Sends Host Number Of Completed Packets for what L2CAP has received.
void btu_hcif_send_host_rdy_for_data();
