// Inside the device-management module: events and messages, the control
// blocks, the configuration tables and every action. Protocol task only,
// but for the posting functions and the disabling flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "devmgr/btm_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/sdp_types.h"

// ---- Events of module 1 (device management) -------------------------------------

enum : uint16_t {
  BTA_DM_API_ENABLE_EVT = 0x0100,
  BTA_DM_API_DISABLE_EVT = 0x0101,
  BTA_DM_API_SET_NAME_EVT = 0x0102,
  BTA_DM_API_SET_VISIBILITY_EVT = 0x0103,
  BTA_DM_API_SET_AFH_CHANNELS_EVT = 0x0104,
  BTA_DM_API_REG_WIFI_CHAN_NOTIF_EVT = 0x0105,
  BTA_DM_API_SIG_STRENGTH_EVT = 0x0106,
  BTA_DM_API_TX_INQPWR_EVT = 0x0107,
  BTA_DM_ACL_CHANGE_EVT = 0x0108,
  BTA_DM_API_ADD_DEVICE_EVT = 0x0109,
  BTA_DM_API_BOND_EVT = 0x010A,
  BTA_DM_API_BOND_CANCEL_EVT = 0x010B,
  BTA_DM_API_PIN_REPLY_EVT = 0x010C,
  BTA_DM_API_LINK_POLICY_EVT = 0x010D,
  BTA_DM_API_AUTH_REPLY_EVT = 0x010E,
  BTA_DM_PM_BTM_STATUS_EVT = 0x010F,
  BTA_DM_PM_TIMER_EVT = 0x0110,
  BTA_DM_API_CONFIRM_EVT = 0x0111,
  BTA_DM_API_PASKY_CANCEL_EVT = 0x0112,
  BTA_DM_API_LOC_OOB_EVT = 0x0113,
  BTA_DM_CI_IO_REQ_EVT = 0x0114,
  BTA_DM_CI_RMT_OOB_EVT = 0x0115,
  BTA_DM_API_ADD_AMPKEY_EVT = 0x0116,
  BTA_DM_API_UPDATE_EIR_UUID_EVT = 0x0117,
  BTA_DM_API_ENABLE_TEST_MODE_EVT = 0x0118,
  BTA_DM_API_DISABLE_TEST_MODE_EVT = 0x0119,
  BTA_DM_API_SET_AFH_CHANNEL_ASSESMENT_EVT = 0x011A,
};
constexpr uint8_t BTA_DM_NUM_ACTIONS = 27;  // low bytes 0..26

// ---- Events of module 2 (search) ---------------------------------------------------

enum : uint16_t {
  BTA_DM_API_SEARCH_EVT = 0x0200,
  BTA_DM_API_SEARCH_CANCEL_EVT = 0x0201,
  BTA_DM_API_DISCOVER_EVT = 0x0202,
  BTA_DM_INQUIRY_CMPL_EVT = 0x0203,
  BTA_DM_REMT_NAME_EVT = 0x0204,
  BTA_DM_SDP_RESULT_EVT = 0x0205,
  BTA_DM_SEARCH_CMPL_EVT = 0x0206,  // layer_specific: 0x0202 search/discovery, 0x0208 Device ID
  BTA_DM_DISCOVERY_RESULT_EVT = 0x0207,
  BTA_DM_API_DI_DISCOVER_EVT = 0x0208,
};
constexpr uint8_t BTA_DM_SEARCH_NUM_EVTS = 9;

// Search states.
enum : uint16_t {
  BTA_DM_SEARCH_IDLE = 0,
  BTA_DM_SEARCH_ACTIVE = 1,
  BTA_DM_SEARCH_CANCELLING = 2,
  BTA_DM_DISCOVER_ACTIVE = 3,
};

// ---- Messages (the parameters follow the header) ---------------------------------

struct tBTA_DM_API_ENABLE {
  BT_HDR hdr;
  tBTA_DM_SEC_CBACK* p_sec_cback;
};
struct tBTA_DM_API_SET_NAME {
  BT_HDR hdr;
  char name[BTA_DM_NAME_LEN];
};
struct tBTA_DM_API_SET_VISIBILITY {
  BT_HDR hdr;
  uint8_t disc_mode;
  uint8_t conn_mode;
};
struct tBTA_DM_API_SET_AFH_CHANNELS {
  BT_HDR hdr;
  uint8_t first;
  uint8_t last;
};
struct tBTA_DM_API_REG_WIFI_CHAN_NOTIF {
  BT_HDR hdr;
  BOOLEAN is_register;
  tBTM_WIFI_CHAN_CBACK* p_cback;
};
struct tBTA_DM_API_SIG_STRENGTH {
  BT_HDR hdr;
  tBTA_SIG_STRENGTH_MASK mask;
  uint16_t period;
  BOOLEAN start;
};
struct tBTA_DM_API_TX_INQPWR {
  BT_HDR hdr;
  int8_t tx_power;
};
// Link events from the busy-level callback.
struct tBTA_DM_ACL_CHANGE {
  BT_HDR hdr;
  uint8_t event;  // BTM_BL_CONN_EVT .. BTM_BL_ROLE_CHG_EVT
  uint8_t busy_level;
  BOOLEAN is_new;
  uint8_t new_role;
  BD_ADDR bd_addr;
  uint8_t hci_status;
};
struct tBTA_DM_API_ADD_DEVICE {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  DEV_CLASS dc;
  LINK_KEY link_key;
  tBTA_SERVICE_MASK tm;
  BOOLEAN is_trusted;
  uint8_t key_type;
  uint8_t io_cap;
  BOOLEAN link_key_known;
  BOOLEAN dc_known;
};
struct tBTA_DM_API_BOND {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_DM_API_BOND_CANCEL {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
constexpr uint8_t BTA_DM_PIN_MAX_LEN = 16;
struct tBTA_DM_API_PIN_REPLY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  BOOLEAN accept;
  uint8_t pin_len;  // 1..16 when accepted
  uint8_t p_pin[BTA_DM_PIN_MAX_LEN];
};
struct tBTA_DM_API_LINK_POLICY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint16_t policy_mask;
  BOOLEAN set;
};
struct tBTA_DM_API_AUTH_REPLY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  tBTA_SERVICE_ID service;
  uint8_t response;
};
struct tBTA_DM_PM_BTM_STATUS {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t status;
  uint16_t value;
  uint8_t hci_status;
};
struct tBTA_DM_PM_TIMER {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_DM_API_CONFIRM {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  BOOLEAN accept;
};
struct tBTA_DM_API_PASKY_CANCEL {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_DM_API_LOC_OOB {
  BT_HDR hdr;
};
struct tBTA_DM_CI_IO_REQ {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t io_cap;
  uint8_t oob_data;
  BOOLEAN mitm_required;
};
struct tBTA_DM_CI_RMT_OOB {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  BT_OCTET16 c;
  BT_OCTET16 r;
  BOOLEAN accept;
};
struct tBTA_DM_API_ADD_AMPKEY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t amp_key[BTM_AMP_KEY_LEN];
  uint8_t key_type;
};
struct tBTA_DM_API_UPDATE_EIR_UUID {
  BT_HDR hdr;
  BOOLEAN is_add;
  tSDP_UUID uuid;
};
struct tBTA_DM_API_SET_AFH_CHANNEL_ASSESSMENT {
  BT_HDR hdr;
  BOOLEAN enable_or_disable;
};

// Search messages.
struct tBTA_DM_API_SEARCH {
  BT_HDR hdr;
  tBTA_DM_INQ inq_params;
  tBTA_SERVICE_MASK services;
  tBTA_DM_SEARCH_CBACK* p_cback;
  uint8_t rs_res;  // 1 once the role switch before the search is done
};
struct tBTA_DM_API_DISCOVER {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  tBTA_SERVICE_MASK services;
  tBTA_DM_SEARCH_CBACK* p_cback;
  BOOLEAN sdp_search;
  tSDP_UUID uuid;  // len 0 unless a UUID discovery
};
struct tBTA_DM_API_DI_DISC {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  tSDP_DISCOVERY_DB* p_sdp_db;
  uint32_t len;
  tBTA_DM_SEARCH_CBACK* p_cback;
};
struct tBTA_DM_INQUIRY_CMPL {
  BT_HDR hdr;
  uint8_t num;
};
struct tBTA_DM_REM_NAME {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  BD_NAME bd_name;
};
struct tBTA_DM_SDP_RESULT {
  BT_HDR hdr;
  uint16_t sdp_result;
};
struct tBTA_DM_DISC_RESULT {
  BT_HDR hdr;
  tBTA_DM_SEARCH result;
};

union tBTA_DM_MSG {
  BT_HDR hdr;
  tBTA_DM_API_ENABLE enable;
  tBTA_DM_API_SET_NAME set_name;
  tBTA_DM_API_SET_VISIBILITY set_visibility;
  tBTA_DM_API_SET_AFH_CHANNELS set_afhchannels;
  tBTA_DM_API_REG_WIFI_CHAN_NOTIF reg_wifi_chan_notif;
  tBTA_DM_API_SIG_STRENGTH sig_strength;
  tBTA_DM_API_TX_INQPWR tx_inq_pwr;
  tBTA_DM_ACL_CHANGE acl_change;
  tBTA_DM_API_ADD_DEVICE add_dev;
  tBTA_DM_API_BOND bond;
  tBTA_DM_API_BOND_CANCEL bond_cancel;
  tBTA_DM_API_PIN_REPLY pin_reply;
  tBTA_DM_API_LINK_POLICY link_policy;
  tBTA_DM_API_AUTH_REPLY auth_reply;
  tBTA_DM_PM_BTM_STATUS pm_status;
  tBTA_DM_PM_TIMER pm_timer;
  tBTA_DM_API_CONFIRM confirm;
  tBTA_DM_API_PASKY_CANCEL passkey_cancel;
  tBTA_DM_API_LOC_OOB loc_oob;
  tBTA_DM_CI_IO_REQ ci_io_req;
  tBTA_DM_CI_RMT_OOB ci_rmt_oob;
  tBTA_DM_API_ADD_AMPKEY add_ampkey;
  tBTA_DM_API_UPDATE_EIR_UUID update_eir_uuid;
  tBTA_DM_API_SET_AFH_CHANNEL_ASSESSMENT set_afh_channel_assessment;
  tBTA_DM_API_SEARCH search;
  tBTA_DM_API_DISCOVER discover;
  tBTA_DM_API_DI_DISC di_disc;
  tBTA_DM_INQUIRY_CMPL inq_cmpl;
  tBTA_DM_REM_NAME rem_name;
  tBTA_DM_SDP_RESULT sdp_event;
  tBTA_DM_DISC_RESULT disc_result;
};

// ---- Control blocks ------------------------------------------------------------------

constexpr int BTA_DM_NUM_PEER_DEVICE = 7;
enum : uint8_t { BTA_DM_NOT_CONNECTED = 0, BTA_DM_CONNECTED = 1 };
// Peer info bits.
enum : uint8_t {
  BTA_DM_DI_SET_SNIFF = 0x01,   // sniff asked by this module
  BTA_DM_DI_INT_SNIFF = 0x02,   // in sniff asked by this module
  BTA_DM_DI_ACP_SNIFF = 0x04,   // in sniff asked by someone else
  BTA_DM_DI_USE_SSR = 0x10,     // both sides support sniff subrating
  BTA_DM_DI_AV_ACTIVE = 0x20,   // an audio stream is busy on the link
};
struct tBTA_DM_PEER_DEVICE {
  BD_ADDR peer_bdaddr;
  uint16_t link_policy;
  uint8_t conn_state;
  uint8_t pref_role;
  uint8_t spare;
  uint8_t info;
  uint8_t prev_low;  // previous low-power mode
  uint8_t pm_mode_attempted;
  uint8_t pm_mode_failed;
  uint8_t spare2;
};
struct tBTA_DM_ACTIVE_LINK {
  tBTA_DM_PEER_DEVICE peer_device[BTA_DM_NUM_PEER_DEVICE];
  uint8_t count;
};

constexpr int BTA_DM_NUM_PM_TIMER = 3;
struct tBTA_PM_TIMER {
  tGKI_TIMER_LIST_ENTRY timer;
  BD_ADDR peer_bdaddr;
  BOOLEAN in_use;
};

constexpr int BTA_EIR_SERVER_NUM_CUSTOM_UUID = 8;
constexpr uint8_t BTA_DM_QLMR_MAX_DATA = 237;  // maker's records, in a 240-byte block

struct tBTA_DM_CB {
  BOOLEAN is_bta_dm_active;
  tBTA_DM_ACTIVE_LINK device_list;
  tBTA_DM_SEC_CBACK* p_sec_cback;
  tBTA_SIG_STRENGTH_MASK signal_strength_mask;
  uint16_t signal_strength_period;  // seconds
  tGKI_TIMER_LIST_ENTRY signal_strength_timer;
  // (the disabling flag is bta_dm_disabling, below)
  tGKI_TIMER_LIST_ENTRY disable_timer;  // while it runs the EIR is not rebuilt
  uint8_t pm_id;
  tBTA_PM_TIMER pm_timer[BTA_DM_NUM_PM_TIMER];
  uint32_t role_policy_mask;  // bit per module id that cleared master/slave switch
  uint16_t cur_policy;        // current default link policy
  uint16_t rs_event;          // BTA_DM_API_SEARCH_EVT while a search waits for a role switch
  uint8_t cur_av_count;
  uint8_t amp_as_index;
  uint16_t amp_as_weight;  // percent
  tBTA_DM_API_SEARCH search_msg;  // kept across a role switch
  // Pending PIN/confirm peer while its name is fetched.
  BD_ADDR pin_bd_addr;
  DEV_CLASS pin_dev_class;
  tBTA_DM_SEC_EVT pin_evt;
  uint32_t num_val;
  BOOLEAN just_works;
  tGKI_TIMER_LIST_ENTRY app_ready_timer;  // EIR not rebuilt while it runs
  uint32_t eir_uuid[BTM_EIR_SERVICE_ARRAY_SIZE];
  tSDP_UUID custom_uuid[BTA_EIR_SERVER_NUM_CUSTOM_UUID];
  uint8_t* p_qlmr_data;  // 240-byte block: used length, then {type, length, data} records
  BOOLEAN just_works_override;
  BD_ADDR just_works_peer;  // the override applies to this peer only
  // The visibility last set: a controller reset forgets it.
  uint8_t disc_mode;
  uint8_t conn_mode;
  BOOLEAN recovering;  // a hardware error reset the controller; set up again once it is up
};

struct tBTA_DM_SEARCH_CB {
  tBTA_DM_SEARCH_CBACK* p_search_cback;
  tBTM_INQ_INFO* p_btm_inq_info;
  tBTA_SERVICE_MASK services;
  tBTA_SERVICE_MASK services_to_search;
  tBTA_SERVICE_MASK services_found;
  tSDP_DISCOVERY_DB* p_sdp_db;  // 4096 bytes
  uint16_t state;
  BD_ADDR peer_bdaddr;
  BOOLEAN name_discover_done;
  char peer_name[BD_NAME_LEN];  // last byte 0
  tGKI_TIMER_LIST_ENTRY search_timer;
  uint8_t service_index;  // next service id to search, 0..29
  tBTA_DM_MSG* p_search_queue;
  BOOLEAN wait_disc;  // waiting for the peer's link to go down
  BOOLEAN sdp_results;  // results pending until then
  tSDP_UUID uuid;
  uint8_t peer_scn;
  BOOLEAN sdp_search;
};

struct tBTA_DM_DI_CB {
  tSDP_DISCOVERY_DB* p_di_db;  // the caller's, while a Device ID discovery runs
  uint8_t di_num;              // non-primary local records held
  uint32_t di_handle[3];
};

constexpr int BTA_DM_NUM_CONN_SRVS = 5;
struct tBTA_DM_SRVCS {
  BD_ADDR peer_bdaddr;
  uint8_t id;
  uint8_t app_id;
  uint8_t state;
};
struct tBTA_DM_CONNECTED_SRVCS {
  uint8_t count;
  tBTA_DM_SRVCS conn_srvc[BTA_DM_NUM_CONN_SRVS];
};

extern tBTA_DM_CB bta_dm_cb;                 // bta_dm_main.cc
extern tBTA_DM_DI_CB bta_dm_di_cb;           // bta_dm_main.cc
extern tBTA_DM_SEARCH_CB bta_dm_search_cb;   // bta_dm_search.cc
extern tBTA_DM_CONNECTED_SRVCS bta_dm_conn_srvcs;  // bta_dm_pm.cc
// The disabling flag: 1 while a disable is in progress. Outside the control
// block because the enable API reads it from the caller's task.
extern std::atomic<uint8_t> bta_dm_disabling;

// Stops every timer the control block holds, then zeroes it (protocol task).
void bta_dm_cb_clear();

// ---- Configuration -----------------------------------------------------------------

struct tBTA_DM_CFG {
  DEV_CLASS dev_class;
  uint16_t policy_settings;
  uint16_t page_timeout;
  uint16_t link_timeout;
  BOOLEAN avoid_scatter;
};
extern const tBTA_DM_CFG* const p_bta_dm_cfg;  // bta_dm_main.cc

// Role management: row 0 is {0, number of rows, scatternet setting}.
struct tBTA_DM_RM {
  uint8_t id;
  uint8_t app_id;
  uint8_t cfg;  // 0 any, 1 master preferred, 2 master only
};
enum : uint8_t { BTA_ANY_ROLE = 0, BTA_MASTER_ROLE_PREF = 1, BTA_MASTER_ROLE_ONLY = 2 };
constexpr uint8_t BTA_ALL_APP_ID = 0xFF;
extern const tBTA_DM_RM* const p_bta_dm_rm_cfg;  // bta_dm_link.cc

struct tBTA_DM_EIR_CONF {
  uint8_t bta_dm_eir_min_name_len;
  uint32_t uuid_mask[BTM_EIR_SERVICE_ARRAY_SIZE];
  uint8_t bta_dm_eir_flag_len;
  const uint8_t* bta_dm_eir_flags;
  uint8_t bta_dm_eir_manufac_spec_len;
  const uint8_t* bta_dm_eir_manufac_spec;
};
extern const tBTA_DM_EIR_CONF* const p_bta_dm_eir_cfg;  // bta_dm_link.cc

// AMP switch table: rows {transfer size, threshold on BR/EDR, threshold on AMP} x 4 link situations.
extern const uint32_t (*const p_bta_dm_amp_switch_cfg)[4];  // bta_dm_link.cc

// Power policy: row 0 is {0, number of rows, 0}.
struct tBTA_DM_PM_CFG {
  uint8_t id;
  uint8_t app_id;
  uint8_t spec_idx;
};
struct tBTA_DM_PM_ACTN {
  uint8_t power_mode;
  uint16_t timeout;  // ms
};
constexpr int BTA_DM_PM_NUM_EVTS = 10;
struct tBTA_DM_PM_SPEC {
  uint8_t allow_mask;
  uint8_t ssr;
  tBTA_DM_PM_ACTN actn_tbl[BTA_DM_PM_NUM_EVTS][2];
};
struct tBTA_DM_SSR_SPEC {
  uint16_t max_lat;
  uint16_t min_rmt_to;
  uint16_t min_loc_to;
};
enum : uint8_t {
  BTA_DM_PM_NO_ACTION = 0x00,
  BTA_DM_PM_NO_PREF = 0x01,
  BTA_DM_PM_PARK = 0x10,
  BTA_DM_PM_SNIFF = 0x20,  // + parameter row
  BTA_DM_PM_ACTIVE = 0x40,
  BTA_DM_PM_RETRY = 0x80,
};
extern const tBTA_DM_PM_CFG* const p_bta_dm_pm_cfg;    // bta_dm_pm_cfg.cc
extern const tBTA_DM_PM_SPEC* const p_bta_dm_pm_spec;  // bta_dm_pm_cfg.cc
extern const tBTM_PM_PWR_MD* const p_bta_dm_pm_md;     // bta_dm_pm_cfg.cc
extern const tBTA_DM_SSR_SPEC* const p_bta_dm_ssr_spec;  // bta_dm_pm_cfg.cc

// ---- Registration ------------------------------------------------------------------

extern const tBTA_SYS_REG bta_dm_reg;         // bta_dm_main.cc
extern const tBTA_SYS_REG bta_dm_search_reg;  // bta_dm_search.cc
BOOLEAN bta_dm_sm_execute(BT_HDR* p_msg);
BOOLEAN bta_dm_search_sm_execute(BT_HDR* p_msg);
void bta_dm_sm_disable();
void bta_dm_search_sm_disable();

// ---- Actions of module 1 (the 27-entry table) ------------------------------------------

using tBTA_DM_ACTION = void (*)(tBTA_DM_MSG* p_data);
extern const tBTA_DM_ACTION bta_dm_action[BTA_DM_NUM_ACTIONS];

// bta_dm_act.cc
void bta_dm_enable(tBTA_DM_MSG* p_data);
void bta_dm_disable(tBTA_DM_MSG* p_data);
void bta_dm_set_dev_name(tBTA_DM_MSG* p_data);
void bta_dm_set_visibility(tBTA_DM_MSG* p_data);
void bta_dm_set_afhchannels(tBTA_DM_MSG* p_data);
void bta_dm_reg_wifichannotif(tBTA_DM_MSG* p_data);
void bta_dm_tx_inqpower(tBTA_DM_MSG* p_data);
void bta_dm_enable_test_mode(tBTA_DM_MSG* p_data);
void bta_dm_disable_test_mode(tBTA_DM_MSG* p_data);
void bta_dm_set_afh_channel_assesment(tBTA_DM_MSG* p_data);
void bta_dm_set_afh_channels(tBTA_DM_MSG* p_data);  // same as bta_dm_set_afhchannels
// bta_dm_sec.cc
void bta_dm_add_device(tBTA_DM_MSG* p_data);
void bta_dm_bond(tBTA_DM_MSG* p_data);
void bta_dm_bond_cancel(tBTA_DM_MSG* p_data);
void bta_dm_pin_reply(tBTA_DM_MSG* p_data);
void bta_dm_auth_reply(tBTA_DM_MSG* p_data);
void bta_dm_confirm(tBTA_DM_MSG* p_data);
void bta_dm_passkey_cancel(tBTA_DM_MSG* p_data);
void bta_dm_loc_oob(tBTA_DM_MSG* p_data);
void bta_dm_ci_io_req_act(tBTA_DM_MSG* p_data);
void bta_dm_ci_rmt_oob_act(tBTA_DM_MSG* p_data);
void bta_dm_add_ampkey(tBTA_DM_MSG* p_data);
// bta_dm_link.cc
void bta_dm_signal_strength(tBTA_DM_MSG* p_data);
void bta_dm_acl_change(tBTA_DM_MSG* p_data);
void bta_dm_link_policy(tBTA_DM_MSG* p_data);
void bta_dm_update_eir_uuid(tBTA_DM_MSG* p_data);
// bta_dm_pm.cc
void bta_dm_pm_btm_status(tBTA_DM_MSG* p_data);
void bta_dm_pm_timer(tBTA_DM_MSG* p_data);

// ---- Enable/disable helpers (bta_dm_act.cc) ----------------------------------------------

void bta_dm_sys_hw_cback(uint8_t status);
void bta_dm_local_addr_cback(void* p_bd_addr);
// Timer callbacks of the disable timer.
void bta_dm_disable_conn_down_timer_cback(void* p_tle);
void bta_dm_disable_timer_cback(void* p_tle);
constexpr int32_t BTA_DM_DISABLE_CONN_DOWN_TIMER_MS = 1000;
constexpr int32_t BTA_DM_DISABLE_TIMER_MS = 5000;
// Restarts the disable timer with 1000 ms and the hardware release
// (a link-down during a disable with no ACL link left).
void bta_dm_disable_restart_conn_down_timer();

// ---- Security (bta_dm_sec.cc) ------------------------------------------------------------

extern const tBTM_APPL_INFO bta_security;
uint8_t bta_dm_sp_cback(uint8_t event, void* p_data);

// ---- Search actions (bta_dm_search.cc) ------------------------------------------------------

constexpr uint8_t BTA_DM_SEARCH_NUM_ACTIONS = 18;
void bta_dm_search_start(tBTA_DM_MSG* p_data);
void bta_dm_search_cancel(tBTA_DM_MSG* p_data);
void bta_dm_discover(tBTA_DM_MSG* p_data);
void bta_dm_inq_cmpl(tBTA_DM_MSG* p_data);
void bta_dm_rmt_name(tBTA_DM_MSG* p_data);
void bta_dm_sdp_result(tBTA_DM_MSG* p_data);
void bta_dm_search_cmpl(tBTA_DM_MSG* p_data);
void bta_dm_free_sdp_db(tBTA_DM_MSG* p_data);
void bta_dm_disc_result(tBTA_DM_MSG* p_data);
void bta_dm_search_result(tBTA_DM_MSG* p_data);
void bta_dm_queue_search(tBTA_DM_MSG* p_data);
void bta_dm_queue_disc(tBTA_DM_MSG* p_data);
void bta_dm_search_clear_queue(tBTA_DM_MSG* p_data);
void bta_dm_search_cancel_cmpl(tBTA_DM_MSG* p_data);
void bta_dm_search_cancel_notify(tBTA_DM_MSG* p_data);
void bta_dm_search_cancel_transac_cmpl(tBTA_DM_MSG* p_data);
void bta_dm_disc_rmt_name(tBTA_DM_MSG* p_data);
void bta_dm_di_disc(tBTA_DM_MSG* p_data);
// Role switch before a search done.
void bta_dm_rs_cback(void* p_data);
// The link to the peer the search waits for went down: take the next device.
void bta_dm_search_link_down(const BD_ADDR bd_addr);

// ---- Link events, roles, policy, EIR, AMP (bta_dm_link.cc) ----------------------------------

void bta_dm_bl_change_cback(tBTM_BL_EVENT_DATA* p_data);
void bta_dm_rm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr);
void bta_dm_policy_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint16_t policy, const uint8_t* peer_addr);
tBTA_DM_PEER_DEVICE* bta_dm_find_peer_device(const BD_ADDR peer_addr);
// Rebuilds the EIR with that name (null: the local name).
void bta_dm_set_eir(const char* local_name);
void bta_dm_eir_update_uuid(uint16_t uuid16, uint8_t adding);
void bta_dm_app_ready_timer_cback(void* p_tle);
constexpr int32_t BTA_DM_APP_READY_TIMER_MS = 100;
void bta_dm_update_as_threshold();

// ---- Power policy (bta_dm_pm.cc) --------------------------------------------------------------

void bta_dm_init_pm();
void bta_dm_disable_pm();
void bta_dm_pm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr);
void bta_dm_pm_btm_cback(const BD_ADDR bd_addr, uint8_t status, uint16_t value, uint8_t hci_status);
void bta_dm_pm_stop_timer(const BD_ADDR peer_addr);

// ---- Traces (application origin, guarded by appl_trace_level) -------------------------------

constexpr tBT_TRACE_TYPE BTA_DM_TRACE_ERROR = 0x0500;
constexpr tBT_TRACE_TYPE BTA_DM_TRACE_WARNING = 0x0501;
constexpr tBT_TRACE_TYPE BTA_DM_TRACE_API = 0x0502;
constexpr tBT_TRACE_TYPE BTA_DM_TRACE_EVENT = 0x0503;
constexpr tBT_TRACE_TYPE BTA_DM_TRACE_DEBUG = 0x0504;
// TRUE when the level (BT_TRACE_LEVEL_ERROR .. BT_TRACE_LEVEL_DEBUG) is traced.
bool bta_dm_trace_on(uint8_t level);
