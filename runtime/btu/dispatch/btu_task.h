// The protocol task's dispatcher (task 1, "BTU"): its loop, the routing of
// mailbox 0 by message class, timer dispatch by type, and HCI event dispatch
// to the device manager, L2CAP and the AMP manager. It sits above the layers.
//
// The one seam between the dispatcher and the layers is btu_dispatch: one
// entry per handler of the class, timer-type and HCI-event tables, each the
// owning layer's function (btu_reset_dispatch). An HCI handler whose layer has
// none yet traces the call and drops it (queries answer "no"). Tests put
// recorders in to see the routing. Every handler with a byte pointer also
// gets the number of readable bytes.
#pragma once

#include <cstdint>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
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

// X(return type, name, parameter list): the HCI event and command-completion
// handlers, one entry each.
#define BTU_HCI_HANDLER_LIST(X)                                                                                       \
  /* device manager: reset and device status */                                                                       \
  X(void, btm_report_device_status, (uint8_t status))                                                                 \
  X(BOOLEAN, BTM_IsDeviceUp, ())                                                                                      \
  X(void, BTM_DeviceReset, ())                                                                                        \
  X(void, btm_reset_complete, (const uint8_t* p, uint16_t len))                                                       \
  /* device manager: command completions */                                                                           \
  X(void, btm_process_inq_complete, (uint8_t status))                                                                 \
  X(void, btm_process_inq_cancel_complete, (uint8_t status))                                                          \
  X(void, btm_create_conn_cancel_complete, (const uint8_t* p, uint16_t len))                                          \
  X(void, btm_read_link_policy_complete, (const uint8_t* p, uint16_t len))                                            \
  X(void, btm_event_filter_complete, (const uint8_t* p, uint16_t len))                                                \
  X(void, btm_read_stored_link_key_complete, (const uint8_t* p, uint16_t len))                                        \
  X(void, btm_write_stored_link_key_complete, (const uint8_t* p, uint16_t len))                                       \
  X(void, btm_delete_stored_link_key_complete, (const uint8_t* p, uint16_t len))                                      \
  X(void, btm_read_local_name_complete, (const uint8_t* p, uint16_t len))                                             \
  X(void, btm_read_local_oob_complete, (const uint8_t* p, uint16_t len))                                              \
  X(void, btm_read_linq_tx_power_complete, (const uint8_t* p, uint16_t len))                                          \
  X(void, btm_read_local_version_complete, (const uint8_t* p, uint16_t len))                                          \
  X(void, btm_read_local_features_complete, (const uint8_t* p, uint16_t len))                                         \
  X(void, btm_read_hci_buf_size_complete, (const uint8_t* p, uint16_t len))                                           \
  X(void, btm_read_local_addr_complete, (const uint8_t* p, uint16_t len))                                             \
  X(void, btm_read_link_quality_complete, (const uint8_t* p, uint16_t len))                                           \
  X(void, btm_read_rssi_complete, (const uint8_t* p, uint16_t len))                                                   \
  X(void, btm_vsc_complete, (const uint8_t* p, uint16_t opcode, uint16_t len, tBTM_VSC_CMPL_CBACK* p_vsc_cback))      \
  /* device manager: AMP controller */                                                                                \
  X(void, btm_amp_reset_compl, (uint8_t controller_id, uint8_t status))                                               \
  X(void, btm_amp_logical_link_cancel_done, (uint8_t controller_id, const uint8_t* p, uint16_t len))                  \
  X(void, btm_amp_read_local_amp_info_done, (uint8_t controller_id, const uint8_t* p, uint16_t len))                  \
  X(void, btm_amp_read_local_amp_assoc_done, (uint8_t controller_id, const uint8_t* p, uint16_t len))                 \
  X(void, btm_amp_write_rem_assoc_done, (uint8_t controller_id, const uint8_t* p, uint16_t len))                      \
  X(void, btm_amp_create_phys_link_status_done, (uint8_t controller_id, uint8_t status))                              \
  X(void, btm_amp_accept_phys_link_status_done, (uint8_t controller_id, uint8_t status))                              \
  X(void, btm_amp_disconnect_physical_link_status_done, (uint8_t controller_id, uint8_t status))                      \
  X(void, btm_amp_create_logical_link_status_done, (uint8_t controller_id, uint8_t status))                           \
  X(void, btm_amp_accept_logical_link_status_done, (uint8_t controller_id, uint8_t status))                           \
  X(void, btm_amp_disconnect_logical_link_status_done, (uint8_t controller_id, uint8_t status))                       \
  X(void, btm_amp_modify_logical_link_flow_spec_status_done, (uint8_t controller_id, uint8_t status))                 \
  X(void, btm_amp_physical_link_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))                \
  X(void, btm_amp_chan_selected_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))                         \
  X(void, btm_amp_disconnect_physical_link_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))     \
  X(void, btm_amp_logical_link_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))                 \
  X(void, btm_amp_disconnect_logical_link_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))      \
  X(void, btm_amp_flow_spec_modify_complete_evt, (const uint8_t* p, uint16_t len, uint8_t controller_id))             \
  X(void, btm_amp_vendor_specific_evt, (const uint8_t* p, uint16_t len))                                              \
  /* device manager: links, power modes, SCO */                                                                       \
  X(void, btm_pm_proc_cmd_status, (uint8_t status))                                                                   \
  X(void, btm_pm_proc_mode_change, (uint8_t status, uint16_t handle, uint8_t mode, uint16_t interval))                \
  X(void, btm_pm_proc_ssr_evt, (const uint8_t* p, uint16_t len))                                                      \
  X(void, btm_sco_chk_pend_unpark, (uint8_t status, uint16_t handle))                                                 \
  X(BOOLEAN, btm_is_sco_active, (uint16_t handle))                                                                    \
  X(void, btm_esco_proc_conn_chg, (uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window,      \
                                   uint16_t rx_pkt_len, uint16_t tx_pkt_len))                                         \
  X(void, btm_sco_connected,                                                                                          \
    (uint8_t status, const uint8_t* bda, uint16_t handle, const tBTU_HCIF_ESCO_DATA* p_esco_data))                    \
  X(void, btm_sco_conn_req, (const uint8_t* bda, const uint8_t* dev_class, uint8_t link_type))                        \
  X(void, btm_sco_removed, (uint16_t handle, uint8_t reason))                                                         \
  X(void, btm_acl_link_key_change, (uint16_t handle, uint8_t status))                                                 \
  X(void, btm_acl_encrypt_change, (uint16_t handle, uint8_t status, uint8_t encr_enable))                             \
  X(void, btm_acl_role_changed, (uint8_t status, const uint8_t* bda, uint8_t new_role))                               \
  X(void, btm_qos_setup_complete, (uint8_t status, uint16_t handle, const tBTU_HCIF_QOS_FLOW* p_flow))                \
  X(void, btm_read_remote_features_complete, (const uint8_t* p, uint16_t len))                                        \
  X(void, btm_read_remote_version_complete, (const uint8_t* p, uint16_t len))                                         \
  X(void, btm_read_remote_ext_features_complete, (const uint8_t* p, uint16_t len))                                    \
  X(void, btm_read_remote_ext_features_failed, (uint8_t status, uint16_t handle))                                     \
  X(void, btm_process_clk_off_comp_evt, (uint16_t handle, uint16_t clock_offset))                                     \
  X(void, btm_proc_lsto_evt, (uint16_t handle, uint16_t timeout))                                                     \
  /* device manager: inquiry and names */                                                                             \
  X(void, btm_process_inq_results, (const uint8_t* p, uint16_t len, uint8_t inq_res_mode))                            \
  X(void, btm_process_remote_name, (const uint8_t* bda, const uint8_t* bdn, uint16_t evt_len, uint8_t status))        \
  X(void, btm_return_link_keys_evt, (uint8_t * p_record, uint16_t len))                                               \
  X(void, btm_vendor_specific_evt, (const uint8_t* p, uint16_t len))                                                  \
  /* device manager: security */                                                                                      \
  X(void, btm_sec_connected, (const uint8_t* bda, uint16_t handle, uint8_t status, uint8_t enc_mode))                 \
  X(void, btm_sec_conn_req, (const uint8_t* bda, const uint8_t* dev_class))                                           \
  X(void, btm_sec_disconnected, (uint16_t handle, uint8_t reason))                                                    \
  X(void, btm_sec_auth_complete, (uint16_t handle, uint8_t status))                                                   \
  X(void, btm_sec_encrypt_change, (uint16_t handle, uint8_t status, uint8_t encr_enable))                             \
  X(void, btm_sec_mkey_comp_event, (uint16_t handle, uint8_t status, uint8_t key_flag))                               \
  X(void, btm_sec_rmt_name_request_complete, (const uint8_t* bda, const uint8_t* bdn, uint8_t status))                \
  X(void, btm_sec_pin_code_request, (const uint8_t* bda))                                                             \
  X(void, btm_sec_link_key_request, (const uint8_t* bda))                                                             \
  X(void, btm_sec_link_key_notification, (const uint8_t* bda, const uint8_t* link_key, uint8_t key_type))             \
  X(void, btm_sec_update_clock_offset, (uint16_t handle, uint16_t clock_offset))                                      \
  X(void, btm_sec_rmt_host_support_feat_evt, (const uint8_t* p, uint16_t len))                                        \
  X(void, btm_io_capabilities_req, (const uint8_t* p, uint16_t len))                                                  \
  X(void, btm_io_capabilities_rsp, (const uint8_t* p, uint16_t len))                                                  \
  X(void, btm_proc_sp_req_evt, (uint8_t event, const uint8_t* p, uint16_t len))                                       \
  X(void, btm_rem_oob_req, (const uint8_t* p, uint16_t len))                                                          \
  X(void, btm_simple_pair_complete, (const uint8_t* p, uint16_t len))                                                 \
  X(void, btm_keypress_notif_evt, (const uint8_t* p, uint16_t len))                                                   \
  /* L2CAP */                                                                                                         \
  X(void, l2c_link_hci_conn_comp, (uint8_t status, uint16_t handle, const uint8_t* bda))                              \
  X(BOOLEAN, l2c_link_hci_disc_comp, (uint16_t handle, uint8_t reason))                                               \
  X(void, l2c_link_role_changed, (const uint8_t* bda, uint8_t new_role, uint8_t status))                              \
  X(void, l2c_link_process_num_completed_pkts, (const uint8_t* p, uint16_t len))                                      \
  X(void, l2c_link_hci_qos_violation, (uint16_t handle))                                                              \
  X(void, l2c_pin_code_request, (const uint8_t* bda))                                                                 \
  X(uint8_t, l2c_link_pkts_rcvd, (uint16_t * num_pkts, uint16_t * handles, uint8_t max_handles))                      \
  X(void, l2c_amp_process_write_fc_mode_complete, (uint8_t controller_id, const uint8_t* p, uint16_t len))            \
  X(void, l2c_amp_process_read_data_block_size_complete, (uint8_t controller_id, const uint8_t* p, uint16_t len))     \
  X(void, l2c_amp_process_num_compl_data_blocks_evt, (uint8_t controller_id, const uint8_t* p, uint16_t len))


struct tCONN_CB;
struct tBTU_DISPATCH {
  // mailbox 0 classes
  void (*hci_evt)(uint8_t controller_id, BT_HDR* p_msg);  // 0x10, freed after
  void (*hci_acl)(BT_HDR* p_msg);                         // 0x11, owns
  void (*hci_sco)(BT_HDR* p_msg);                         // 0x12, owns
  void (*hci_cmd)(uint8_t controller_id, BT_HDR* p_msg);  // 0x16, owns
  void (*l2c_seg_xmit)(BT_HDR* p_msg);                    // 0x19, owns
  void (*obx_cl_evt)(void* p_data);                       // 0x31, freed after
  void (*obx_sr_evt)(void* p_data);                       // 0x32
  void (*obx_cl_l2c_evt)(void* p_data);                   // 0x34
  void (*obx_sr_l2c_evt)(void* p_data);                   // 0x35
  void (*sap_evt)(BT_HDR* p_msg);                         // 0x3A, freed after
  void (*bpp_pr_evt)(BT_HDR* p_msg);                      // 0x61, freed after
  void (*bpp_snd_evt)(BT_HDR* p_msg);                     // 0x62
  void (*bip_evt)(BT_HDR* p_msg);                         // 0x63
  void (*amp_dev_evt)(BT_HDR* p_msg);                     // 0x14, freed after
  // main-list timer types
  void (*btm_dev_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);       // 1
  void (*l2c_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);           // 2, 3, 4, 78, 79 (and quick 3, 78)
  void (*sdp_timeout)(tCONN_CB* p_ccb);                        // 5
  void (*btm_discovery_timeout)();                             // 8
  void (*btm_acl_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);       // 9
  void (*btm_rmt_name_failed)();                               // 10
  void (*rfcomm_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);        // 11, 12
  void (*bnep_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);          // 50
  void (*obx_cl_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);        // 51
  void (*obx_sr_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);        // 52
  void (*obx_sr_sess_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);   // 53
  void (*avdt_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);          // 61..64
  void (*hidh_repage_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);   // 66
  void (*sap_timeout)();                                       // 68
  void (*hci_cmd_timeout)(uint8_t controller_id);              // 80..83
  void (*btm_amp_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);       // 84
  void (*amp_timeout)(tGKI_TIMER_LIST_ENTRY* p_tle);           // 86..96
  // quick-list type 74
  void (*hcilp_allow_dev_sleep)();
  // profile framework: mailbox 2 (owns the buffer) and countdown timer 1
  void (*bta_sys_event)(BT_HDR* p_msg);
  void (*bta_sys_timer_update)();
  // HCI events and command completions
#define BTU_HCI_HANDLER_FIELD(ret, name, params) ret(*name) params;
  BTU_HCI_HANDLER_LIST(BTU_HCI_HANDLER_FIELD)
#undef BTU_HCI_HANDLER_FIELD
};
extern tBTU_DISPATCH btu_dispatch;
// Puts every entry back to the owning layer's function.
void btu_reset_dispatch();

// What the start-up code hands the protocol task, run once the core layers
// are initialised, in this order; a null entry is skipped.
struct tBTU_STARTUP {
  void (*init_stack)();         // the upper layers
  void (*stack_started)();      // after the profile framework: the application task is told
  void (*init_trace_levels)();  // the configured trace levels
};
void btu_register_startup(const tBTU_STARTUP* p_startup);

// Clears btu_cb (command windows 1, trace level 2, ACL packet size 676) and
// puts the dispatch back to the layers.
void KSN_Init();
void btu_init_core();
void btu_task(void* p_arg);

// Routes one mailbox-0 buffer by class (the buffer is freed or handed on).
void btu_route_msg(BT_HDR* p_msg);
// Advances a quick list by one tick and runs its expired entries by type.
void process_quick_timer_evt(tGKI_TIMER_LIST* p_tlq);
void btu_process_quick_timer_evt();
// Advances the main list by one second and runs its expired entries by type.
void btu_process_timer_evt();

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
