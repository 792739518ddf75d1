// The device manager's control block and its internal entry points: those the
// protocol task's HCI dispatch and timer dispatch call, and those the parts
// of the device manager call among themselves.
#pragma once

#include <cstdint>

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
};

extern tBTM_CB btm_cb;

// L2CAP's part of a controller reset: clearing its links at reset complete,
// and the controller's support of non-flushable packet boundaries. L2CAP sits
// above and registers them; null: skipped.
void btm_register_l2c_reset(void (*p_device_reset)(), void (*p_set_non_flushable_pbf)(BOOLEAN supported));
extern void (*btm_l2c_device_reset_fn)();
extern void (*btm_l2c_set_non_flushable_pbf_fn)(BOOLEAN supported);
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
