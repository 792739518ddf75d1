// The protocol task (task 1, "BTU"): layer initialisation, routing of its
// mailbox 0 by message class, the one-second and quick timer lists with
// dispatch by timer type, and the profile framework's mailbox and timer.
#pragma once

#include <cstdint>

#include "runtime/btu/btu.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Message classes of mailbox 0 (tBTU_EVENT_RANGE: high byte of BT_HDR.event).
enum tBTU_EVENT_RANGE : uint16_t {
  BTU_EVT_HCI_EVT = 0x1000,
  BTU_EVT_HCI_ACL = 0x1100,
  BTU_EVT_HCI_SCO = 0x1200,
  BTU_EVT_HCI_CMD = 0x1600,
  BTU_EVT_L2C_SEG_XMIT = 0x1900,
  BTU_EVT_OBX_CL = 0x3100,
  BTU_EVT_OBX_SR = 0x3200,
  BTU_EVT_OBX_CL_L2C = 0x3400,
  BTU_EVT_OBX_SR_L2C = 0x3500,
  BTU_EVT_SAP = 0x3A00,
  BTU_EVT_START_TIMER = 0x3E00,
  BTU_EVT_START_QUICK_TIMER = 0x3F00,
  BTU_EVT_BPP_PR = 0x6100,
  BTU_EVT_BPP_SND = 0x6200,
  BTU_EVT_BIP = 0x6300,
};

// Timer types of the main list (tBTU_TTYPE).
enum tBTU_TTYPE : uint16_t {
  BTU_TTYPE_BTM_DEV_CTL = 1,
  BTU_TTYPE_L2CAP_LINK = 2,
  BTU_TTYPE_L2CAP_CHNL = 3,
  BTU_TTYPE_L2CAP_HOLD = 4,
  BTU_TTYPE_SDP = 5,
  BTU_TTYPE_BTM_DISC = 8,
  BTU_TTYPE_BTM_ACL = 9,
  BTU_TTYPE_BTM_RMT_NAME = 10,
  BTU_TTYPE_RFCOMM_MFC = 11,
  BTU_TTYPE_RFCOMM_PORT = 12,
  BTU_TTYPE_USER_FUNC = 22,
  BTU_TTYPE_BNEP = 50,
  BTU_TTYPE_OBX_CLIENT_TO = 51,
  BTU_TTYPE_OBX_SERVER_TO = 52,
  BTU_TTYPE_OBX_SVR_SESS_TO = 53,
  BTU_TTYPE_AVDT_CCB_RET = 61,
  BTU_TTYPE_AVDT_CCB_RSP = 62,
  BTU_TTYPE_AVDT_CCB_IDLE = 63,
  BTU_TTYPE_AVDT_SCB_TC = 64,
  BTU_TTYPE_HID_HOST_REPAGE_TO = 66,
  BTU_TTYPE_SAP_TO = 68,
  BTU_TTYPE_HCILP = 74,
  BTU_TTYPE_L2CAP_FCR_ACK = 78,
  BTU_TTYPE_L2CAP_INFO = 79,
  BTU_TTYPE_CMD_CMPL_0 = 80,  // 80..83: + controller id
  BTU_TTYPE_CMD_CMPL_3 = 83,
  BTU_TTYPE_BTM_AMP = 84,
  BTU_TTYPE_AMP_FIRST = 86,  // 86..96: the AMP manager
  BTU_TTYPE_AMP_LAST = 96,
  BTU_TTYPE_BTAPP_DM = 200,
};

// The function a type-22 entry carries in its param.
using tBTU_USER_TIMER_FUNC = void (*)(tGKI_TIMER_LIST_ENTRY* p_tle);

// Clears btu_cb: command windows 1, trace level 2, ACL packet size 676.
void KSN_Init();
void btu_init_core();
void btu_task(void* p_arg);

// Main list (seconds). Callable from any task; the countdown timer belongs to
// the protocol task, so another caller posts class 0x3E for the first entry.
void btu_start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_sec);
void btu_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle);
uint32_t btu_remaining_time(tGKI_TIMER_LIST_ENTRY* p_tle);

// Quick list (10 ms ticks), countdown timer 2, class 0x3F.
void btu_start_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, uint32_t timeout_ticks);
void btu_stop_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle);
// Advances a quick list by one tick and runs its expired entries by type.
void process_quick_timer_evt(tGKI_TIMER_LIST* p_tlq);
void btu_process_quick_timer_evt();
// Advances the main list by one second and runs its expired entries by type.
void btu_process_timer_evt();

void btu_register_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_sec,
                        tBTU_TIMER_CALLBACK timer_cb);
void btu_deregister_timer(tGKI_TIMER_LIST_ENTRY* p_tle);
void btu_register_event_range(uint16_t range, tBTU_EVENT_CALLBACK event_cb);
void btu_deregister_event_range(uint16_t range);

// Routes one mailbox-0 buffer by class (the buffer is freed or handed on).
void btu_route_msg(BT_HDR* p_msg);

void btu_check_bt_sleep();
// The controller's ACL data size (Read Buffer Size), for the H4 writer.
void btu_set_acl_buf_size(uint16_t acl_data_len, uint16_t num_acl_bufs);
uint16_t BTU_AclPktSize();

struct tCONN_CB;
// Where the protocol task routes: one entry per handler of the class and
// timer-type tables, the owning layers' functions by default. Tests put
// recorders in to see the routing.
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
};
extern tBTU_DISPATCH btu_dispatch;
// Puts every entry back to the owning layer's function.
void btu_reset_dispatch();
