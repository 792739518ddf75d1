// The device manager's control block and its internal entry points: those the
// protocol task's HCI dispatch and timer dispatch call, and those the parts
// of the device manager call among themselves.
#pragma once

#include <cstdint>
#include <span>

#include "devmgr/btm_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Device-control states (devcb.state).
enum : uint8_t {
  BTM_DEV_STATE_WAIT_RESET_CMPLT = 0,  // reset sent; then the bring-up chain runs
  BTM_DEV_STATE_WAIT_BUF_SIZE = 2,
  BTM_DEV_STATE_WAIT_LOCAL_VER = 3,
  BTM_DEV_STATE_WAIT_LOCAL_FEATURES = 4,
  BTM_DEV_STATE_READY = 5,
};

// Timer type of the device-control timers and their parameters.
constexpr uint16_t BTM_DEV_CTL_TTYPE = 1;
enum : uintptr_t {
  BTM_DEV_TIMER_RESET = 1,
  BTM_DEV_TIMER_LOCAL_NAME = 2,
  BTM_DEV_TIMER_LINK_POLICY = 4,
};

constexpr uint8_t BTM_DEV_RETRY_COUNT = 5;
// Restarts after which the device is reported down (the reset goes on).
constexpr uint8_t BTM_DEV_MAX_FALLBACKS = 2;
constexpr int32_t BTM_DEV_RESET_TIMEOUT = 4;  // seconds, HCI_Reset
constexpr int32_t BTM_DEV_STEP_TIMEOUT = 3;   // seconds, each later step
constexpr int32_t BTM_DEV_NAME_REPLY_TIMEOUT = 3;

// Vendor commands of the reset sequence.
constexpr uint16_t HCI_VSC_READ_QLMR_FEATURES = 0xFC6E;
constexpr uint16_t HCI_VSC_READ_SCO_PCM_PARAM = 0xFC1D;
constexpr uint16_t HCI_VSC_READ_CFG_VER_INFO = 0xFC79;
// Sub-code of the GPS data vendor event, and the GPS tunnel's channel.
constexpr uint8_t BTM_VSE_GPS_DATA = 0x10;
constexpr uint8_t BTM_GPS_UIPC_CH_ID = 2;

// Packet types the local controller may use (HCI packet-type masks).
constexpr uint16_t BTM_ACL_DEFAULT_PKT_TYPES = 0xCC18;  // DM1, DH1, DM3, DH3, DM5, DH5
constexpr uint16_t BTM_SCO_DEFAULT_PKT_TYPES = 0x003F;

constexpr uint8_t BTM_AFH_NONE = 0xFF;
constexpr uint8_t BTM_SCO_PCM_PARAM_LEN = 4;

// Default link policy bits.
enum : uint16_t {
  HCI_ENABLE_MASTER_SLAVE_SWITCH = 0x0001,
  HCI_ENABLE_HOLD_MODE = 0x0002,
  HCI_ENABLE_SNIFF_MODE = 0x0004,
  HCI_ENABLE_PARK_MODE = 0x0008,
};

struct tBTM_DEVCB {
  tBTM_DEV_STATUS_CBACK* p_dev_status_cb;
  tBTM_VSE_CBACK* p_vend_spec_cb[BTM_MAX_VSE_CALLBACKS];
  tBTM_CMPL_CB* p_stored_link_key_cmpl_cb;
  uint8_t stored_link_key_evt;  // BTM_CB_EVT_* of the request that callback waits for

  tGKI_TIMER_LIST_ENTRY reset_timer;  // param 1
  tBTM_CMPL_CB* p_reset_cmpl_cb;

  tGKI_TIMER_LIST_ENTRY rln_timer;  // param 2
  tBTM_CMPL_CB* p_rln_cmpl_cb;

  // Pending reads of the link part, ended by a reset with status 12.
  tGKI_TIMER_LIST_ENTRY rlinkp_timer;  // param 4
  tBTM_CMPL_CB* p_rlinkp_cmpl_cb;
  tBTM_CMPL_CB* p_rssi_cmpl_cb;
  // The other one-slot requests of the link part, each with its guard timer
  // (timer type 9; the RSSI read's timer is rssi_timer).
  tGKI_TIMER_LIST_ENTRY rssi_timer;
  tGKI_TIMER_LIST_ENTRY lnk_quality_timer;
  tBTM_CMPL_CB* p_lnk_qual_cmpl_cb;
  tGKI_TIMER_LIST_ENTRY qossu_timer;
  tBTM_CMPL_CB* p_qossu_cmpl_cb;
  // The one role switch with a callback and the one link-key change.
  tBTM_ROLE_SWITCH_CMPL switch_role_ref_data;
  tBTM_CMPL_CB* p_switch_role_cb;
  tBTM_CHANGE_KEY_CMPL chg_link_key_ref_data;
  tBTM_CMPL_CB* p_chg_link_key_cb;

  BD_ADDR local_addr;
  tBTM_VERSION_INFO local_version;
  uint8_t local_features[BTM_FEATURE_BYTES_PER_PAGE];
  DEV_CLASS dev_class;

  uint8_t state;
  uint8_t retry_count;
  // Sequences restarted with HCI_Reset because a step ran out of attempts,
  // since the last request or the last time the device came up.
  uint8_t fallback_count;
  uint8_t loc_io_caps;
  uint8_t qlmr_features[BTM_FEATURE_BYTES_PER_PAGE];

  uint16_t btm_acl_pkt_types_supported;
  uint16_t btm_sco_pkt_types_supported;
  uint8_t loc_auth_req;  // local authentication requirement of the last simple pairing
};

// Scan parameters the controller holds (compared against before writing).
struct tBTM_SCAN_PARAMS {
  uint16_t inq_scan_window;
  uint16_t inq_scan_period;
  uint8_t inq_scan_type;
  uint16_t page_scan_window;
  uint16_t page_scan_period;
  uint8_t page_scan_type;
  uint8_t inq_mode;
  uint8_t no_inc_ssp;  // no inquiry during simple pairing
};

// ---- ACL links ----
constexpr int MAX_L2CAP_LINKS = 4;
constexpr uint8_t BTM_MAX_SCN = 31;  // server channel numbers 1..31

// Role-switch states (rs_st).
enum : uint8_t {
  BTM_ACL_SWKEY_STATE_IDLE = 0,
  BTM_ACL_SWKEY_STATE_MODE_CHANGE = 1,
  BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF = 2,
  BTM_ACL_SWKEY_STATE_SWITCHING = 3,
  BTM_ACL_SWKEY_STATE_ENCRYPTION_ON = 4,
  BTM_ACL_SWKEY_STATE_IN_PROGRESS = 5,
};
// Encryption states of a link during a switch or key change.
enum : uint8_t {
  BTM_ACL_ENCRYPT_STATE_IDLE = 0,
  BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF = 1,
  BTM_ACL_ENCRYPT_STATE_TEMP_FUNC = 2,
  BTM_ACL_ENCRYPT_STATE_ENCRYPT_ON = 3,
};

// Busy-level events (btm_acl_update_busy_level).
enum : uint8_t {
  BTM_BLI_ACL_UP_EVT = 0,
  BTM_BLI_ACL_DOWN_EVT = 1,
  BTM_BLI_PAGE_EVT = 2,
  BTM_BLI_PAGE_DONE_EVT = 3,
  BTM_BLI_INQ_EVT = 4,
  BTM_BLI_INQ_DONE_EVT = 5,
};

struct tACL_CONN {
  uint16_t hci_handle;
  uint16_t pkt_types_mask;
  uint16_t sco_pkt_types_mask_saved;  // types before SCO; 0 = nothing saved
  uint16_t clock_offset;
  BD_ADDR remote_addr;
  DEV_CLASS remote_dc;
  uint8_t remote_name[BD_NAME_LEN + 1];
  uint16_t manufacturer;
  uint16_t lmp_subversion;
  uint16_t link_super_tout;
  uint8_t features[BTM_FEATURE_BYTES_PER_PAGE];
  uint8_t lmp_version;
  uint8_t in_use;
  uint8_t link_role;
  uint8_t switch_role_state;
  uint8_t change_key_state;
  uint8_t encrypt_state;
  BOOLEAN counted;  // established: one of the links the busy level counts
};

// ---- Power modes ----
constexpr int BTM_MAX_PM_RECORDS = 2;    // registered users
constexpr int BTM_PM_SET_ONLY_SLOT = 2;  // the stack's own slot
constexpr uint8_t BTM_PM_MAX_LINKS_NONE = MAX_L2CAP_LINKS;  // no mode command in flight

struct tBTM_PM_MCB {
  tBTM_PM_PWR_MD req_mode[BTM_MAX_PM_RECORDS + 1];
  uint16_t interval;
  uint16_t max_lat;  // stored sniff subrating; 0 = nothing stored
  uint16_t min_rmt_to;
  uint16_t min_loc_to;
  uint8_t state;
  uint8_t chg_ind;  // look at the link again after the next Mode Change
};
struct tBTM_PM_RCB {
  tBTM_PM_STATUS_CBACK* cback;
  uint8_t mask;
};

// ---- SCO and eSCO links ----
enum : uint16_t {
  SCO_ST_UNUSED = 0,
  SCO_ST_LISTENING = 1,
  SCO_ST_W4_CONN_RSP = 2,
  SCO_ST_CONNECTING = 3,
  SCO_ST_CONNECTED = 4,
  SCO_ST_DISCONNECTING = 5,
  SCO_ST_PEND_UNPARK = 6,
  SCO_ST_PEND_ROLECHANGE = 7,
};
struct tSCO_CONN {
  tBTM_ESCO_CBACK* p_esco_cback;
  tBTM_ESCO_PARAMS esco_parms;
  tBTM_ESCO_DATA esco_data;
  tBTM_SCO_CB* p_conn_cb;
  tBTM_SCO_CB* p_disc_cb;
  uint16_t state;
  uint16_t hci_handle;
  BOOLEAN is_orig;
  BOOLEAN rem_bd_known;
};
struct tSCO_CB {
  tSCO_CONN sco_db[BTM_MAX_SCO_LINKS];
  tBTM_ESCO_PARAMS def_esco_parms;
  uint8_t desired_sco_mode;
  uint16_t sco_disc_reason;
  tBTM_SCO_IND_CBACK* app_sco_ind_cb;
  uint16_t codec_in_use;
};


// ---- Inquiry, scan modes and remote names ----
// Inquiry states.
enum : uint8_t {
  BTM_INQ_INACTIVE_STATE = 0,
  BTM_INQ_CLR_FILT_STATE = 1,  // resetting the inquiry event filter
  BTM_INQ_SET_FILT_STATE = 2,  // setting the inquiry event filter
  BTM_INQ_ACTIVE_STATE = 3,
};
// Origins of a remote-name request.
enum : uint8_t {
  BTM_RMT_NAME_EXT = 1,
  BTM_RMT_NAME_SEC = 2,
};
constexpr int32_t BTM_EXT_RMT_NAME_TIMEOUT = 40;  // seconds
constexpr int32_t BTM_INQ_REPLY_TIMEOUT = 3;      // seconds, Read Inquiry Response Tx Power
// HCI event filter type of inquiry results.
constexpr uint8_t HCI_FILTER_INQUIRY_RESULT = 0x01;
// Page scan repetition mode R1.
constexpr uint8_t HCI_PAGE_SCAN_REP_MODE_R1 = 0x01;

// Duplicate list of one normal inquiry: a kernel buffer of this size.
struct tINQ_BDADDR {
  uint32_t inq_count;
  BD_ADDR bd_addr;
  uint8_t spare[2];
};
constexpr uint16_t BTM_INQ_DUP_BUF_SIZE = 4112;

struct tINQ_DB_ENT {
  uint32_t time_of_resp;  // kernel ticks of the last new result
  uint32_t inq_count;     // inquiry counter when last reported as new
  tBTM_INQ_INFO inq_info;
  BOOLEAN in_use;
};

struct tBTM_INQUIRY_VAR_ST {
  uint16_t discoverable_mode;
  uint16_t connectable_mode;

  // Remote-name request of an outside requester.
  tGKI_TIMER_LIST_ENTRY rmt_name_timer_ent;  // type 10
  tBTM_CMPL_CB* p_remname_cmpl_cb;
  BOOLEAN remname_active;
  BD_ADDR remname_bda;

  tBTM_INQ_CMPL_CB* p_inq_cmpl_cb;
  tBTM_INQ_RESULTS_CB* p_inq_results_cb;
  tBTM_INQ_FILTER_CB* p_inqfilter_cb;
  tBTM_INQ_CHANGE_CB* p_inq_change_cb;
  uint32_t inq_counter;  // incremented when an inquiry completes or is cancelled
  tBTM_INQ_CMPL inq_cmpl_info;

  tINQ_BDADDR* p_bd_db;  // duplicate list, null when none
  uint16_t num_bd_entries;
  uint16_t max_bd_entries;

  uint16_t per_min_delay;
  uint16_t per_max_delay;
  tBTM_INQ_PARAMS inqparms;

  uint8_t inq_active;
  uint8_t state;
  BOOLEAN inqfilt_active;          // filter set-up pending
  uint8_t pending_filt_complete_event;  // filter completions still to ignore
  // Inquiry Cancel completions of BTM_CancelInquiry still to come: the
  // inquiry was ended already, and a new one may have started since.
  uint8_t pending_cancel_complete;
  // An Inquiry Cancel of the stack's own (response limit, simple pairing)
  // is out for the running inquiry: its completion ends that inquiry,
  // unless the inquiry's own Inquiry Complete came first.
  BOOLEAN cancel_ends_inquiry;

  // Read Inquiry Response Transmit Power Level (timer type 9).
  tGKI_TIMER_LIST_ENTRY txpwer_timer;
  tBTM_TX_POWER_CB* p_txpwer_cmpl_cb;

  tINQ_DB_ENT inq_db[BTM_INQ_DB_SIZE];
};

struct tBTM_CB {
  // Local configuration.
  char local_name[BTM_MAX_LOC_BD_NAME_LEN + 1];
  uint8_t pin_type;
  uint8_t pin_code_len;
  uint8_t pin_code[16];

  tACL_CONN acl_db[MAX_L2CAP_LINKS];
  uint8_t btm_scn[BTM_MAX_SCN];  // used flags of server channels 1..31

  uint16_t btm_def_link_policy;
  uint16_t btm_def_link_super_tout;
  tBTM_BL_CHANGE_CB* p_bl_changed_cb;
  uint16_t bl_evt_mask;
  tBTM_LSTO_CBACK* p_lsto_cback;

  tBTM_PM_MCB pm_mode_db[MAX_L2CAP_LINKS];
  tBTM_PM_RCB pm_reg_db[BTM_MAX_PM_RECORDS + 1];
  uint8_t pm_pend_link;  // link of the mode command in flight; MAX_L2CAP_LINKS = none
  uint8_t pm_pend_id;

  tBTM_DEVCB devcb;
  tBTM_SCAN_PARAMS scan;

  BOOLEAN esco_supported;
  uint8_t sco_pcm_param[BTM_SCO_PCM_PARAM_LEN];
  tSCO_CB sco_cb;

  uint8_t first_disabled_channel;  // AFH range set by the host; 0xFF = none
  uint8_t last_disabled_channel;

  // AFH range in force before a Wi-Fi channel was avoided.
  BOOLEAN afh_saved;
  uint8_t saved_first_channel;
  uint8_t saved_last_channel;
  tBTM_WIFI_CHAN_CBACK* p_wifi_chan_cb;

  // Paging: one Create Connection or Remote Name Request at a time.
  tGKI_QUEUE page_queue;
  BD_ADDR connecting_bda;
  DEV_CLASS connecting_dc;
  uint8_t paging;
  uint8_t discing;

  uint8_t num_acl;  // links up, as counted by the busy level
  uint8_t busy_level;
  BOOLEAN is_paging;
  BOOLEAN is_inquiry;

  uint8_t acl_disc_reason;  // of the last ACL disconnection, 0xFF at start
  uint8_t trace_level;

  tBTM_INQUIRY_VAR_ST btm_inq_vars;

  // Security: the application's callbacks and the device records.
  tBTM_APPL_INFO api;
  tBTM_SEC_DEV_REC sec_dev_rec[BTM_SEC_MAX_DEVICE_RECORDS];
  uint32_t dev_rec_count;  // next use stamp

  // Pairing: one pairing at a time, guarded by pairing_tle (type 22).
  uint8_t pairing_state;
  uint8_t pairing_flags;
  BD_ADDR pairing_bda;  // all 0xFF while idle
  uint8_t pin_code_len_saved;  // a PIN given to BTM_SecBond, kept in pin_code
  BOOLEAN security_mode_changed;
  BOOLEAN pin_type_changed;
  tGKI_TIMER_LIST_ENTRY pairing_tle;
  // The configured PIN (pin_type above is its type); pin_code/pin_code_len
  // above hold the PIN of the pairing in progress.
  uint8_t cfg_pin_len;
  uint8_t cfg_pin_code[16];

  // Authentication: the security timer (collision retry or the connection
  // after a rejected one) and its device; collision series in ticks.
  tGKI_TIMER_LIST_ENTRY sec_collision_tle;
  tBTM_SEC_DEV_REC* p_collided_dev_rec;
  uint32_t collision_start_time;
  uint32_t max_collision_delay;
  tBTM_MKEY_CALLBACK* p_mkey_cback;

  // Security services and modes.
  tBTM_RMT_NAME_CALLBACK* p_rmt_name_callback[2];
  tBTM_FILTER_CB* p_conn_filter_cb;
  uint8_t security_mode;
  BOOLEAN pairing_disabled;
  BOOLEAN connect_only_paired;
  BOOLEAN sec_req_pending;
  tBTM_SEC_SERV_REC* p_out_serv;
  tGKI_QUEUE sec_pending_q;
  tBTM_SEC_SERV_REC sec_serv_rec[BTM_SEC_MAX_SERVICE_RECORDS];
};

extern tBTM_CB btm_cb;

// L2CAP's part of a controller reset: clearing its links at reset complete,
// and the controller's support of non-flushable packet boundaries. L2CAP sits
// above and registers them; null: skipped.
void btm_register_l2c_reset(void (*p_device_reset)(), void (*p_set_non_flushable_pbf)(BOOLEAN supported));
extern void (*btm_l2c_device_reset_fn)();
extern void (*btm_l2c_set_non_flushable_pbf_fn)(BOOLEAN supported);
// L2CAP's share of the controller: its ACL buffer count from Read Buffer
// Size. Null: skipped.
void btm_register_l2c_num_bufs(void (*p_num_bufs)(uint16_t num_acl_bufs));
extern void (*btm_l2c_num_bufs_fn)(uint16_t num_acl_bufs);
// The bring-up chain run after HCI_Reset completes (ends in BTM_ContinueReset);
// null: continue at once.
void btm_register_post_reset_init(void (*p_fn)());
// The GPS tunnel: opening channel 2 at the end of each reset, and sending it
// the data of GPS vendor events. Null: no tunnel.
void btm_register_gps_tunnel(void (*p_open)(), void (*p_send)(const uint8_t* p, uint16_t len));
// What those registrations set (null when none).
extern void (*btm_post_reset_init_fn)();
extern void (*btm_gps_open_fn)();
extern void (*btm_gps_send_fn)(const uint8_t* p, uint16_t len);

// ---- Initialisation (btm_main) ----
void btm_init();
void btm_dev_init();
void btm_start_dev_timer(tGKI_TIMER_LIST_ENTRY* p_tle, int32_t timeout_sec);
void btm_stop_dev_timer(tGKI_TIMER_LIST_ENTRY* p_tle);

// ---- Reset sequence (btm_devctl) ----
BOOLEAN btm_waiting_for_reset(uint8_t controller_id);
void btm_reset_complete(const uint8_t* p, uint16_t len);
void btm_read_hci_buf_size_complete(const uint8_t* p, uint16_t len);
void btm_read_local_version_complete(const uint8_t* p, uint16_t len);
void btm_read_local_addr_complete(const uint8_t* p, uint16_t len);
void btm_read_local_features_complete(const uint8_t* p, uint16_t len);
void btm_vsc_qlmr_features_complete(tBTM_VSC_CMPL* p);
void btm_vsc_sco_pcm_param_complete(tBTM_VSC_CMPL* p);
void btm_vsc_cfg_ver_info_complete(tBTM_VSC_CMPL* p);
void btm_dev_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void btm_report_device_status(tBTM_DEV_STATUS status);
void btm_dev_absent();

// ---- Local information, vendor commands and events (btm_devinfo) ----
void btm_read_local_name_complete(const uint8_t* p, uint16_t len);
void btm_read_local_name_timeout();
void btm_vsc_complete(const uint8_t* p, uint16_t opcode, uint16_t len, tBTM_VSC_CMPL_CBACK* p_vsc_cplt_cback);
void btm_vendor_specific_evt(const uint8_t* p, uint16_t len);
void btm_gps_vse_cback(uint8_t len, uint8_t* p);
void btm_read_stored_link_key_complete(const uint8_t* p, uint16_t len);
void btm_write_stored_link_key_complete(const uint8_t* p, uint16_t len);
void btm_delete_stored_link_key_complete(const uint8_t* p, uint16_t len);
// p_record: {1, number of keys, keys in HCI order}, reversed here in place.
void btm_return_link_keys_evt(uint8_t* p_record, uint16_t len);
// A reset dropped the pending request's command: ends it with status 0x1F.
void btm_end_stored_link_key_request();
// Wi-Fi chanspec event of the AMP controller (vendor event of controller 1).
void btm_amp_vendor_specific_evt(const uint8_t* p, uint16_t len);
// The AMP link ended: puts back the AFH range saved for Wi-Fi (only when one
// was saved if only_if_saved) and tells the Wi-Fi channel callback (0, 0).
void btm_amp_restore_afh(BOOLEAN only_if_saved);
// Opens the GPS tunnel's channel when one is registered.
void btm_open_gps_tunnel();

// ---- ACL links (btm_acl) ----
// L2CAP's part of the link layer, registered by L2CAP (it sits above):
// reporting a link down as its disconnection (reset), and resubmitting the
// security requests that waited for a peer's features. Null: the link is
// removed here directly / nothing to resubmit.
void btm_register_l2c_link(BOOLEAN (*p_disc_comp)(uint16_t handle, uint8_t reason),
                           void (*p_resubmit_sec_req)(const BD_ADDR bda));
void btm_acl_init();
void btm_acl_created(const BD_ADDR bda, const DEV_CLASS dc, const uint8_t* bdn, uint16_t hci_handle,
                     uint8_t link_role);
void btm_acl_removed(const BD_ADDR bda);
void btm_acl_device_down();
void btm_acl_update_busy_level(uint8_t event);
tACL_CONN* btm_bda_to_acl(const BD_ADDR bda);
uint8_t btm_handle_to_acl_index(uint16_t hci_handle);
uint16_t btm_get_max_packet_size(const BD_ADDR addr);
uint8_t btm_get_acl_disc_reason_code();
tBTM_STATUS btm_set_packet_types(tACL_CONN* p, uint16_t pkt_types);
void btm_chg_all_acl_pkt_types(BOOLEAN to_one_slot);
void btm_establish_continue(tACL_CONN* p_acl_cb);
tBTM_STATUS btm_remove_acl(const BD_ADDR bd_addr);

void btm_read_remote_features_complete(const uint8_t* p, uint16_t len);
void btm_read_remote_ext_features_complete(const uint8_t* p, uint16_t len);
void btm_read_remote_ext_features_failed(uint8_t status, uint16_t handle);
void btm_read_remote_version_complete(const uint8_t* p, uint16_t len);
void btm_process_clk_off_comp_evt(uint16_t hci_handle, uint16_t clock_offset);
void btm_proc_lsto_evt(uint16_t handle, uint16_t timeout);
void btm_acl_role_changed(uint8_t hci_status, const uint8_t* bd_addr, uint8_t new_role);
void btm_acl_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable);
void btm_acl_link_key_change(uint16_t handle, uint8_t status);
void btm_acl_report_role_change(uint8_t hci_status, const uint8_t* bda);
// p_flow null: a failed Command Status.
void btm_qos_setup_complete(uint8_t status, uint16_t handle, const FLOW_SPEC* p_flow);
void btm_read_rssi_complete(const uint8_t* p, uint16_t len);
void btm_read_link_quality_complete(const uint8_t* p, uint16_t len);
void btm_read_link_policy_complete(const uint8_t* p, uint16_t len);
void btm_acl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
struct tBTM_SEC_DEV_REC;
void btm_cont_rswitch_or_chglinkkey(tACL_CONN* p, tBTM_SEC_DEV_REC* p_dev_rec, uint8_t hci_status);

// Paging (the HCI command builders hand Create Connection and Remote Name
// Request here).
void btm_acl_paging(BT_HDR* p, const BD_ADDR bda);
void btm_acl_resubmit_page();
void btm_acl_reset_paging();
void btm_acl_set_discing(BOOLEAN discing);

// ---- Power modes (btm_pm) ----
void btm_pm_reset();
void btm_pm_sm_alloc(uint8_t ind);
void btm_pm_proc_cmd_status(uint8_t status);
void btm_pm_proc_mode_change(uint8_t hci_status, uint16_t hci_handle, uint8_t mode, uint16_t interval);
void btm_pm_proc_ssr_evt(const uint8_t* p, uint16_t len);
// The combined mode of a link (exposed for the tests of the precedence rules).
void btm_pm_compute_mode(uint8_t pm_id, uint8_t link_ind, const tBTM_PM_PWR_MD* p_mode, tBTM_PM_PWR_MD* p_out);

// ---- SCO and eSCO (btm_sco) ----
void btm_sco_init();
void btm_sco_conn_req(const BD_ADDR bda, const DEV_CLASS dev_class, uint8_t link_type);
void btm_sco_connected(uint8_t hci_status, const BD_ADDR bda, uint16_t hci_handle, const tBTM_ESCO_DATA* p_esco_data);
void btm_esco_proc_conn_chg(uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window,
                            uint16_t rx_pkt_len, uint16_t tx_pkt_len);
void btm_sco_removed(uint16_t hci_handle, uint8_t reason);
void btm_sco_acl_removed(const BD_ADDR bda);
void btm_sco_chk_pend_rolechange(uint16_t hci_handle);
void btm_sco_chk_pend_unpark(uint8_t hci_status, uint16_t hci_handle);
void btm_remove_sco_links(const BD_ADDR bda);
BOOLEAN btm_is_sco_active(uint16_t handle);
BOOLEAN btm_is_sco_active_by_bdaddr(const BD_ADDR remote_bda);
uint16_t btm_find_scb_by_handle(uint16_t handle);
uint8_t btm_read_def_esco_mode(tBTM_ESCO_PARAMS* p_parms);
void btm_route_sco_data(BT_HDR* p_msg);
void btm_sco_flush_sco_data(uint16_t sco_inx);
void btm_set_sco_ind_cback(tBTM_SCO_IND_CBACK* sco_ind_cb);
void btm_reject_sco_link(uint16_t sco_inx);
void btm_accept_sco_link(uint16_t sco_inx, const tBTM_ESCO_PARAMS* p_setup, tBTM_SCO_CB* p_conn_cb,
                         tBTM_SCO_CB* p_disc_cb);
// The maker's own company identifier: controllers of that maker at HCI
// version 3 get one-slot ACL packets beside a voice link.
extern uint16_t btm_sco_own_manufacturer;

// ---- Inquiry (btm_inq) ----
void btm_inq_db_init();
void btm_inq_db_reset();
// mode 0 Inquiry Result, 1 with RSSI, 2 Extended Inquiry Result; p/len the event parameters.
void btm_process_inq_results(const uint8_t* p, uint16_t len, uint8_t inq_res_mode);
void btm_process_inq_complete(uint8_t status);
void btm_process_inq_cancel_complete(uint8_t status);
void btm_event_filter_complete(const uint8_t* p, uint16_t len);
void btm_read_linq_tx_power_complete(const uint8_t* p, uint16_t len);
// Expiry of the Read Inquiry Response Tx Power guard (from the type-9 timer dispatch).
void btm_read_linq_tx_power_timeout();
void btm_inq_stop_on_ssp();
void btm_inq_clear_ssp();
void btm_clr_inq_db(const uint8_t* p_bda);
tINQ_DB_ENT* btm_inq_db_new(const uint8_t* p_bda);
tINQ_DB_ENT* btm_inq_db_find(const uint8_t* p_bda);
void btm_sort_inq_result();

// ---- Scan modes and remote names (btm_scan) ----
tBTM_STATUS btm_initiate_rem_name(const uint8_t* remote_bda, const tBTM_INQ_INFO* p_cur, uint8_t origin,
                                  int32_t timeout, tBTM_CMPL_CB* p_cb);
// bda null: the Remote Name Request command failed.
void btm_process_remote_name(const uint8_t* bda, const uint8_t* bdn, uint16_t evt_len, uint8_t hci_status);
void btm_inq_rmt_name_failed();
// Ends a pending outside request with status 12 (controller reset).
void btm_rmt_name_reset();

// ---- EIR (btm_eir) ----
// The EIR field walk over any block; fields past its end are dropped.
std::span<const uint8_t> btm_eir_find(std::span<const uint8_t> eir, uint8_t type);
void btm_set_eir_uuid(const uint8_t* p_eir, tBTM_INQ_RESULTS* p_results);

// ---- Security device records (btm_dev) ----
tBTM_SEC_DEV_REC* btm_find_dev(const uint8_t* bd_addr);
tBTM_SEC_DEV_REC* btm_find_dev_by_handle(uint16_t handle);
tBTM_SEC_DEV_REC* btm_sec_find_dev_by_sec_state(uint8_t state);
tBTM_SEC_DEV_REC* btm_sec_alloc_dev(const uint8_t* bd_addr);
tBTM_SEC_DEV_REC* btm_find_or_alloc_dev(const uint8_t* bd_addr);
void btm_sec_free_dev(tBTM_SEC_DEV_REC* p_dev_rec);
BOOLEAN btm_dev_support_switch(const uint8_t* bd_addr);
uint8_t* btm_sec_get_bt_key(const uint8_t* bd_addr, uint8_t* p_key_type, uint8_t* p_key);
BOOLEAN btm_sec_is_ssp_link_key_created();
void btm_sec_save_amp_key(const uint8_t* bd_addr, uint8_t type, const uint8_t* key, BOOLEAN notify);
uint8_t* btm_sec_get_amp_key(const uint8_t* bd_addr, uint8_t type, uint8_t* p_key_type, uint8_t* p_key);
void btm_sec_clear_amp_keys(tBTM_SEC_DEV_REC* p_dev_rec);
extern const uint8_t BTM_AMP_NO_KEY[BTM_AMP_KEY_LEN];

// ---- Named interfaces of the security manager ----
// Security manager: the result of a remote-name request (null address: the
// device in the name state).
void btm_sec_rmt_name_request_complete(const uint8_t* bda, const uint8_t* bdn, uint8_t status);

// ---- Pairing (btm_sec_pair), link events (btm_sec_auth), simple pairing (btm_ssp) ----
constexpr int32_t BTM_SEC_TIMEOUT_VALUE = 35;  // seconds, every non-idle pairing state
constexpr int32_t BTM_SEC_WAIT_DISC_TIMEOUT = 2;  // after a peer's refusal
constexpr int32_t BTM_SEC_COLLISION_RETRY_DELAY = 2;
constexpr uint32_t BTM_SEC_MAX_COLLISION_DELAY = 500;  // ticks (5 s)

// L2CAP's side of pairing. L2CAP sits above and registers it; a null
// entry (or none registered) is skipped, a failed link creation reported.
struct tBTM_SEC_L2C_PAIR_IF {
  // Marks the link to the address as used for bonding (kept up while idle).
  void (*update_lcb_4_bonding)(const uint8_t* bd_addr, BOOLEAN is_bonding);
  // Allocates a link block and pages the address: 0 started, 1 no block,
  // 2 not started (the block released).
  uint8_t (*create_bonding_conn)(const uint8_t* bd_addr);
  // Pairing runs on the link: its idle timers wait.
  void (*pin_code_request)(const uint8_t* bd_addr);
  // Lets a bonding link drop a short time after the bonding.
  void (*start_post_bond_timer)(uint16_t handle);
  // Resubmits the checks waiting for security on the address (null: all).
  void (*resubmit_pending_sec_req)(const uint8_t* bd_addr);
};
void btm_sec_register_l2c_pairing(const tBTM_SEC_L2C_PAIR_IF* p_if);
// The AMP manager derives the generic AMP key from a new link key; null: none.
void btm_sec_register_amp_gamp(void (*p_new_gamp)(const uint8_t* bd_addr, const uint8_t* link_key));
// Devices that must not get Authentication Enable (the bring-up's list);
// null: none.
void btm_sec_register_auth_write_exception(uint8_t (*p_is_exception)(const uint8_t* bd_addr));

void btm_sec_change_pairing_state(uint8_t new_state);
void btm_sec_pairing_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
tBTM_STATUS btm_sec_dd_create_conn(tBTM_SEC_DEV_REC* p_dev_rec);
BOOLEAN btm_sec_check_prefetch_pin(tBTM_SEC_DEV_REC* p_dev_rec);
void btm_sec_connect_after_reject_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void btm_sec_device_down();
void btm_sec_pin_code_request(const uint8_t* bda);
void btm_create_conn_cancel_complete(const uint8_t* p, uint16_t len);
// Stops the pairing and security timers (before the control block is cleared).
void btm_sec_stop_timers();
// Restores Authentication Enable and the PIN type a bonding changed.
void btm_restore_mode();
// The pairing state is not idle.
BOOLEAN btm_sec_is_pairing();
// Replays the access checks that waited for the pairing to end.
void btm_sec_check_pending_reqs();
// Calls of the registered L2CAP side (each skipped when absent).
void btm_sec_l2c_update_lcb_4_bonding(const uint8_t* bd_addr, BOOLEAN is_bonding);
void btm_sec_l2c_pin_code_request(const uint8_t* bd_addr);
void btm_sec_l2c_start_post_bond_timer(uint16_t handle);
void btm_sec_l2c_resubmit(const uint8_t* bd_addr);
void btm_sec_new_gamp(const uint8_t* bd_addr, const uint8_t* link_key);
// Application callbacks (each skipped when not registered).
void btm_sec_call_auth_complete(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name, int result);
void btm_sec_call_bond_cancel(tBTM_STATUS result);
BOOLEAN btm_local_ssp_supported();

void btm_sec_connected(const uint8_t* bda, uint16_t handle, uint8_t status, uint8_t enc_mode);
void btm_sec_disconnected(uint16_t handle, uint8_t reason);
void btm_sec_auth_complete(uint16_t handle, uint8_t status);
void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable);
void btm_sec_link_key_request(const uint8_t* bda);
void btm_sec_link_key_notification(const uint8_t* bda, const uint8_t* link_key, uint8_t key_type);
void btm_sec_rmt_host_support_feat_evt(const uint8_t* p, uint16_t len);
void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset);
void btm_sec_mkey_comp_event(uint16_t handle, uint8_t status, uint8_t key_flag);
void btm_sec_collision_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void btm_sec_check_upgrade(tBTM_SEC_DEV_REC* p_dev_rec, BOOLEAN is_originator);
tBTM_STATUS btm_sec_send_hci_disconnect(tBTM_SEC_DEV_REC* p_dev_rec, uint8_t reason);
// L2CAP wants the link down: 0 plain Disconnect (no record), 1 started, 2 kept
// for the running local bonding, 3 no buffer.
tBTM_STATUS btm_sec_disconnect(uint16_t handle, uint8_t reason);
void btm_sec_create_conn(const uint8_t* bda, uint16_t packet_types, uint8_t page_scan_rep_mode,
                         uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch);
void btm_sec_role_changed(tBTM_SEC_DEV_REC* p_dev_rec);
// [peer IO capability][local IO capability]: TRUE when the pair gives an authenticated key.
extern const BOOLEAN btm_sec_io_map[BTM_IO_CAP_MAX][BTM_IO_CAP_MAX];

void btm_io_capabilities_req(const uint8_t* p, uint16_t len);
void btm_io_capabilities_rsp(const uint8_t* p, uint16_t len);
void btm_proc_sp_req_evt(uint8_t event, const uint8_t* p, uint16_t len);
void btm_keypress_notif_evt(const uint8_t* p, uint16_t len);
void btm_rem_oob_req(const uint8_t* p, uint16_t len);
void btm_simple_pair_complete(const uint8_t* p, uint16_t len);
void btm_read_local_oob_complete(const uint8_t* p, uint16_t len);
// Service discovery: defaults at start, reset at a controller reset; timer type 8.
void btm_discovery_db_init();
void btm_discovery_db_reset();
void btm_discovery_timeout();
