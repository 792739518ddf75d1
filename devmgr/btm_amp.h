// The device manager's AMP controller: its bring-up (reset, AMP events,
// data-block flow, information) when the AMP transport reports it present,
// and the hand-over of its HCI completions and events to the AMP manager.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// The AMP manager's entries, registered by the AMP manager (it sits above
// the device manager). A null entry: the completion is traced and dropped.
struct tBTM_AMP_MGR_IF {
  BOOLEAN (*add_lc)(uint16_t i_lc, const uint8_t* p_params, uint16_t len);
  BOOLEAN (*remove_lc)(uint16_t i_lc);
  void (*reset_complete)(uint16_t i_lc);
  BOOLEAN (*read_local_amp_info_resp)(const uint8_t* p_params, uint16_t len, uint8_t amp_idx);
  BOOLEAN (*read_local_amp_assoc_resp)(const uint8_t* p_params, uint8_t amp_idx, uint16_t len);
  // Physical links.
  void (*physical_link_complete)(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
  void (*disconnect_physical_link_complete)(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
  void (*channel_select)(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
  void (*create_phys_link_status)(uint8_t ctrl_id, uint8_t status);
  void (*accept_phys_link_status)(uint8_t ctrl_id, uint8_t status);
  void (*disconnect_physical_link_status)(uint8_t ctrl_id, uint8_t status);
  void (*write_rem_assoc_com_compl)(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
  // Logical links.
  void (*logical_link_complete)(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
  void (*disconnect_logical_link_complete)(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
  void (*flow_spec_modify_complete)(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
  void (*create_logical_link_status)(uint8_t ctrl_id, uint8_t status);
  void (*accept_logical_link_status)(uint8_t ctrl_id, uint8_t status);
  void (*disconnect_logical_link_status)(uint8_t ctrl_id, uint8_t status);
  void (*flow_spec_modif_status)(uint8_t ctrl_id, uint8_t status);
  void (*cancel_logical_link_complete)(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
};
// Null: none.
void btm_amp_register_mgr(const tBTM_AMP_MGR_IF* p_if);

// Controller states.
enum : uint8_t { BTM_AMP_ST_NONE = 0, BTM_AMP_ST_RESETTING = 1, BTM_AMP_ST_INFO = 3, BTM_AMP_ST_READY = 4 };
constexpr int32_t BTM_AMP_RESET_TOUT_SEC = 15;
constexpr int32_t BTM_AMP_INFO_TOUT_SEC = 10;
constexpr uint8_t BTM_AMP_RETRIES = 5;

void btm_amp_init();
// The transport's absent/present notice (class 0x14), posted to the protocol
// task; the caller frees it.
void btm_amp_dev_evt(BT_HDR* p_msg);
void btm_amp_dev_present(uint8_t i_lc);
void btm_amp_dev_absent(uint8_t i_lc);
void btm_amp_dev_enable(uint8_t i_lc, BOOLEAN enable);
void btm_amp_get_hci_local_amp_info(uint8_t i_lc);
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
uint8_t btm_amp_state();
BOOLEAN btm_amp_present();

// The HCI completions and events of the AMP controller.
void btm_amp_reset_compl(uint8_t ctrl_id, uint8_t status);
void btm_amp_read_local_amp_info_done(uint8_t ctrl_id, const uint8_t* p, uint16_t len);
void btm_amp_read_local_amp_assoc_done(uint8_t ctrl_id, const uint8_t* p, uint16_t len);
void btm_amp_write_rem_assoc_done(uint8_t ctrl_id, const uint8_t* p, uint16_t len);
void btm_amp_logical_link_cancel_done(uint8_t ctrl_id, const uint8_t* p, uint16_t len);
void btm_amp_create_phys_link_status_done(uint8_t ctrl_id, uint8_t status);
void btm_amp_accept_phys_link_status_done(uint8_t ctrl_id, uint8_t status);
void btm_amp_disconnect_physical_link_status_done(uint8_t ctrl_id, uint8_t status);
void btm_amp_create_logical_link_status_done(uint8_t ctrl_id, uint8_t status);
void btm_amp_accept_logical_link_status_done(uint8_t ctrl_id, uint8_t status);
void btm_amp_disconnect_logical_link_status_done(uint8_t ctrl_id, uint8_t status);
void btm_amp_modify_logical_link_flow_spec_status_done(uint8_t ctrl_id, uint8_t status);
void btm_amp_physical_link_complete_evt(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
void btm_amp_chan_selected_evt(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
void btm_amp_disconnect_physical_link_complete_evt(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
void btm_amp_logical_link_complete_evt(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
void btm_amp_disconnect_logical_link_complete_evt(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
void btm_amp_flow_spec_modify_complete_evt(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
