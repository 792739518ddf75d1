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
// Busy-level events handed to the ACL part.
enum : uint8_t {
  BTM_BLI_INQ_EVT = 4,
  BTM_BLI_INQ_DONE_EVT = 5,
};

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

  uint16_t btm_def_link_policy;
  uint16_t btm_def_link_super_tout;

  tBTM_DEVCB devcb;
  tBTM_SCAN_PARAMS scan;

  BOOLEAN esco_supported;
  uint8_t sco_pcm_param[BTM_SCO_PCM_PARAM_LEN];

  uint8_t first_disabled_channel;  // AFH range set by the host; 0xFF = none
  uint8_t last_disabled_channel;

  // AFH range in force before a Wi-Fi channel was avoided.
  BOOLEAN afh_saved;
  uint8_t saved_first_channel;
  uint8_t saved_last_channel;
  tBTM_WIFI_CHAN_CBACK* p_wifi_chan_cb;

  uint8_t acl_disc_reason;  // of the last ACL disconnection, 0xFF at start
  uint8_t trace_level;

  tBTM_INQUIRY_VAR_ST btm_inq_vars;

  // Paging state of the ACL part: the incoming connection being handled.
  BD_ADDR connecting_bda;
  DEV_CLASS connecting_dc;

  // Security: the application's callbacks and the device records.
  tBTM_APPL_INFO api;
  tBTM_SEC_DEV_REC sec_dev_rec[BTM_SEC_MAX_DEVICE_RECORDS];
  uint32_t dev_rec_count;  // next use stamp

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

// ---- Inquiry (btm_inq) ----
void btm_inq_db_init();
void btm_inq_db_reset();
// mode 0 Inquiry Result, 1 with RSSI, 2 Extended Inquiry Result; p/len the event parameters.
void btm_process_inq_results(const uint8_t* p, uint16_t len, uint8_t inq_res_mode);
void btm_process_inq_complete(uint8_t status);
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

// ---- Named interfaces of the parts still to come (least forms in btm_placeholder) ----
// ACL part: busy-level events (4 inquiry started, 5 inquiry done).
void btm_acl_update_busy_level(uint8_t event);
// SCO part: a connected SCO or eSCO link goes to this address.
BOOLEAN btm_is_sco_active_by_bdaddr(const uint8_t* remote_bda);
// Security manager: the result of a remote-name request (null address: the
// device in the name state).
void btm_sec_rmt_name_request_complete(const uint8_t* bda, const uint8_t* bdn, uint8_t status);

// Service discovery: defaults at start, reset at a controller reset; timer type 8.
void btm_discovery_db_init();
void btm_discovery_db_reset();
void btm_discovery_timeout();
