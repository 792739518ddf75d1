// The device-management module's public interface (profile modules 1 and 2):
// enable/disable and local settings, security and bonding with the
// application security callback, search and discovery with the search
// callback, link policy, signal strength, extended inquiry response and AMP
// settings. Posting calls may be made from any task; callbacks run in the
// protocol task.
#pragma once

#include <cstdint>

#include "devmgr/btm_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/sdp_types.h"
#include "sdp/sdp_api.h"

// ---- Results -----------------------------------------------------------------

using tBTA_STATUS = uint8_t;
enum : uint8_t { BTA_SUCCESS = 0, BTA_FAILURE = 1 };

constexpr size_t BTA_DM_NAME_LEN = BD_NAME_LEN;  // names carry a 0 in their last byte

// ---- Services ------------------------------------------------------------------

using tBTA_SERVICE_ID = uint8_t;
enum : uint8_t {
  BTA_RES_SERVICE_ID = 0,     // 0x1200 PnP information
  BTA_SPP_SERVICE_ID = 1,     // 0x1101 serial port
  BTA_DUN_SERVICE_ID = 2,     // 0x1103 dial-up networking
  BTA_FAX_SERVICE_ID = 3,     // 0x1111
  BTA_LAP_SERVICE_ID = 4,     // 0x1102 LAN access
  BTA_HSP_SERVICE_ID = 5,     // 0x1108 headset
  BTA_HFP_SERVICE_ID = 6,     // 0x111E hands-free
  BTA_OPP_SERVICE_ID = 7,     // 0x1105 object push
  BTA_FTP_SERVICE_ID = 8,     // 0x1106 file transfer
  BTA_CTP_SERVICE_ID = 9,     // 0x1109 cordless telephony
  BTA_ICP_SERVICE_ID = 10,    // 0x1110 intercom
  BTA_SYNC_SERVICE_ID = 11,   // 0x1104 synchronisation
  BTA_BPP_SERVICE_ID = 12,    // 0x1118 basic printing
  BTA_BIP_SERVICE_ID = 13,    // 0x111B basic imaging
  BTA_PANU_SERVICE_ID = 14,   // 0x1115
  BTA_NAP_SERVICE_ID = 15,    // 0x1116
  BTA_GN_SERVICE_ID = 16,     // 0x1117
  BTA_SAP_SERVICE_ID = 17,    // 0x112D SIM access
  BTA_A2DP_SERVICE_ID = 18,   // 0x110B audio sink
  BTA_AVRCP_SERVICE_ID = 19,  // 0x110E remote control
  BTA_HID_SERVICE_ID = 20,    // 0x1124
  BTA_VDP_SERVICE_ID = 21,    // 0x1304 video distribution
  BTA_PBAP_SERVICE_ID = 22,   // 0x112F phonebook server
  BTA_HSP_HS_SERVICE_ID = 23, // 0x1112 headset audio gateway
  BTA_HFP_HS_SERVICE_ID = 24, // 0x111F hands-free audio gateway
  BTA_MAP_SERVICE_ID = 25,    // 0x1132 message access server
  BTA_HDP_SERVICE_ID = 26,    // 0x1400 health device
  BTA_PCE_SERVICE_ID = 27,    // 0x112E phonebook client
  BTA_USER_SERVICE_ID = 28,   // the UUID given with a discovery
  BTA_MAX_SERVICE_ID = 29,
};
// Ids 0..26 have a device-manager security service id.
constexpr uint8_t BTA_DM_NUM_SEC_SERVICES = 27;
// Ids 0..27 have a 16-bit UUID.
constexpr uint8_t BTA_DM_NUM_UUID_SERVICES = 28;

using tBTA_SERVICE_MASK = uint32_t;
constexpr tBTA_SERVICE_MASK BTA_SERVICE_MASK(tBTA_SERVICE_ID id) { return tBTA_SERVICE_MASK{1} << id; }
constexpr tBTA_SERVICE_MASK BTA_USER_SERVICE_MASK = 0x10000000;
constexpr tBTA_SERVICE_MASK BTA_ALL_SERVICE_MASK = 0x1FFFFFFF;
constexpr tBTA_SERVICE_MASK BTA_RES_SERVICE_MASK = 0x00000001;

// 16-bit UUIDs of the service ids 0..27.
extern const uint16_t bta_service_id_to_uuid_lkup_tbl[BTA_DM_NUM_UUID_SERVICES];
// Device-manager security service ids of the service ids 0..26.
extern const uint8_t bta_service_id_to_btm_srv_id_lkup_tbl[BTA_DM_NUM_SEC_SERVICES];

// ---- Application security callback -----------------------------------------------

using tBTA_DM_SEC_EVT = uint8_t;
enum : uint8_t {
  BTA_DM_ENABLE_EVT = 0,
  BTA_DM_DISABLE_EVT = 1,  // no data
  BTA_DM_PIN_REQ_EVT = 2,
  BTA_DM_AUTH_CMPL_EVT = 3,
  BTA_DM_AUTHORIZE_EVT = 4,
  BTA_DM_LINK_UP_EVT = 5,
  BTA_DM_LINK_DOWN_EVT = 6,
  BTA_DM_SIG_STRENGTH_EVT = 7,
  BTA_DM_BUSY_LEVEL_EVT = 8,
  BTA_DM_BOND_CANCEL_CMPL_EVT = 9,
  BTA_DM_SP_CFM_REQ_EVT = 10,
  BTA_DM_SP_KEY_NOTIF_EVT = 11,
  BTA_DM_SP_RMT_OOB_EVT = 12,
  BTA_DM_SP_KEYPRESS_EVT = 13,
  BTA_DM_ROLE_CHG_EVT = 14,
  BTA_DM_AMP_KEY_EVT = 15,
};

struct tBTA_DM_ENABLE {
  BD_ADDR bd_addr;     // the local address
  tBTA_STATUS status;  // 0 started; 1 refused, the module was started already
};
struct tBTA_DM_PIN_REQ {
  BD_ADDR bd_addr;
  BD_NAME bd_name;
  DEV_CLASS dev_class;
};
struct tBTA_DM_AUTH_CMPL {
  BD_ADDR bd_addr;
  BD_NAME bd_name;
  uint8_t key_present;
  LINK_KEY key;
  uint8_t key_type;
  uint8_t success;
  uint8_t fail_reason;
};
struct tBTA_DM_AUTHORIZE {
  BD_ADDR bd_addr;
  BD_NAME bd_name;
  tBTA_SERVICE_ID service;  // a service id, or a run-time device-manager id 52..64
  DEV_CLASS dev_class;
};
struct tBTA_DM_LINK_UP {
  BD_ADDR bd_addr;
};
struct tBTA_DM_LINK_DOWN {
  BD_ADDR bd_addr;
  uint8_t reason;
};
using tBTA_SIG_STRENGTH_MASK = uint8_t;
enum : uint8_t { BTA_SIG_STRENGTH_RSSI_MASK = 1, BTA_SIG_STRENGTH_LINK_QUALITY_MASK = 2 };
struct tBTA_DM_SIG_STRENGTH {
  BD_ADDR bd_addr;
  tBTA_SIG_STRENGTH_MASK mask;
  int8_t rssi_value;
  uint8_t link_quality_value;
};
struct tBTA_DM_BUSY_LEVEL {
  uint8_t level;
};
struct tBTA_DM_BOND_CANCEL_CMPL {
  tBTA_STATUS result;  // 0 success, 1 failure
};
struct tBTA_DM_SP_CFM_REQ {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  BD_NAME bd_name;
  uint32_t num_val;
  uint8_t just_works;
  uint8_t loc_auth_req;
  uint8_t rmt_auth_req;
};
struct tBTA_DM_SP_KEY_NOTIF {
  BD_ADDR bd_addr;
  BD_NAME bd_name;
  DEV_CLASS dev_class;
  uint32_t passkey;
};
struct tBTA_DM_SP_RMT_OOB {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  BD_NAME bd_name;
};
struct tBTA_DM_SP_KEY_PRESS {
  BD_ADDR bd_addr;
  uint8_t notif_type;
};
struct tBTA_DM_ROLE_CHG {
  BD_ADDR bd_addr;
  uint8_t new_role;
};
struct tBTA_DM_AMP_KEY {
  BD_ADDR bd_addr;
  uint8_t amp_key[BTM_AMP_KEY_LEN];
  uint8_t key_type;
};

union tBTA_DM_SEC_CBACK_DATA {
  tBTA_DM_ENABLE enable;
  tBTA_DM_PIN_REQ pin_req;
  tBTA_DM_AUTH_CMPL auth_cmpl;
  tBTA_DM_AUTHORIZE authorize;
  tBTA_DM_LINK_UP link_up;
  tBTA_DM_LINK_DOWN link_down;
  tBTA_DM_SIG_STRENGTH sig_strength;
  tBTA_DM_BUSY_LEVEL busy_level;
  tBTA_DM_BOND_CANCEL_CMPL bond_cancel_cmpl;
  tBTA_DM_SP_CFM_REQ cfm_req;
  tBTA_DM_SP_KEY_NOTIF key_notif;
  tBTA_DM_SP_RMT_OOB rmt_oob;
  tBTA_DM_SP_KEY_PRESS key_press;
  tBTA_DM_ROLE_CHG role_chg;
  tBTA_DM_AMP_KEY amp_key;
};
using tBTA_DM_SEC = tBTA_DM_SEC_CBACK_DATA;
// The data pointer is null for BTA_DM_DISABLE_EVT and valid during the call only.
using tBTA_DM_SEC_CBACK = void(tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p_data);

// ---- Search callback -------------------------------------------------------------

using tBTA_DM_SEARCH_EVT = uint8_t;
enum : uint8_t {
  BTA_DM_INQ_RES_EVT = 0,
  BTA_DM_INQ_CMPL_EVT = 1,
  BTA_DM_DISC_RES_EVT = 2,
  BTA_DM_DISC_CMPL_EVT = 3,  // no data
  BTA_DM_DI_DISC_CMPL_EVT = 4,
  BTA_DM_SEARCH_CANCEL_CMPL_EVT = 5,  // no data
};

// Inquiry parameters, passed to the device manager unchanged.
using tBTA_DM_INQ = tBTM_INQ_PARAMS;

struct tBTA_DM_INQ_RES {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t remt_name_not_required;  // the callback sets 1 when it knows the name already
  uint8_t is_limited;
  int8_t rssi;
  uint8_t* p_eir;  // 240 bytes of EIR data or null; valid during the call only
};
struct tBTA_DM_INQ_CMPL {
  uint8_t num_resps;
};
struct tBTA_DM_DISC_RES {
  BD_ADDR bd_addr;
  BD_NAME bd_name;
  tBTA_SERVICE_MASK services;
  uint8_t* p_raw_data;  // a kernel buffer that the callback's receiver frees, or null
  uint32_t raw_data_size;
  uint8_t result;  // 0 success, 1 failure, RFCOMM channel + 3 for a UUID discovery
};
struct tBTA_DM_DI_DISC_CMPL {
  BD_ADDR bd_addr;
  uint8_t num_record;
  tBTA_STATUS result;
};
union tBTA_DM_SEARCH {
  tBTA_DM_INQ_RES inq_res;
  tBTA_DM_INQ_CMPL inq_cmpl;
  tBTA_DM_DISC_RES disc_res;
  tBTA_DM_DI_DISC_CMPL di_disc;
};
using tBTA_DM_SEARCH_CBACK = void(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p_data);

// ---- AMP status ------------------------------------------------------------------

// Event 0: physical-link status.
struct tBTA_DM_AMP_STATUS {
  uint16_t status;  // 1 the link is up, 0 it went
  BD_ADDR bd_addr;
};
using tBTA_DM_AMP_STATUS_CBACK = void(uint8_t event, const tBTA_DM_AMP_STATUS* p_data);

// ---- Enable, disable and local settings (posting calls) ---------------------------

// Starts Bluetooth: the controller is reset and once it is up the callback
// gets BTA_DM_ENABLE_EVT with the local address. A second enable while
// active gets BTA_DM_ENABLE_EVT with status 1. 0 posted, 1 a disable is in
// progress or no buffer.
uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK* p_cback);
// Switches off: the hardware is released a second after the last link went
// and the callback gets BTA_DM_DISABLE_EVT. 0 posted, 1 no buffer.
uint8_t BTA_DisableBluetooth();
// At most 247 characters are kept.
void BTA_DmSetDeviceName(const char* p_name);
void BTA_DmSetVisibility(uint8_t disc_mode, uint8_t conn_mode);
void BTA_DmSetAfhChannels(uint8_t first, uint8_t last);
void BTA_DmRegWifiChanNotif(tBTM_WIFI_CHAN_CBACK* p_cback, BOOLEAN is_register);
void BTA_DmSignalStrength(tBTA_SIG_STRENGTH_MASK mask, uint16_t period, BOOLEAN start);
void BTA_DmWriteInqTxPower(int8_t tx_power);
// 0 posted, 1 no buffer.
uint8_t BTA_EnableTestMode();
void BTA_DisableTestMode();

// ---- Security and bonding (posting calls) ------------------------------------------

// p_dc and p_link_key may be null.
void BTA_DmAddDevice(const BD_ADDR bd_addr, const uint8_t* p_dc, const uint8_t* p_link_key,
                     tBTA_SERVICE_MASK trusted_mask, BOOLEAN is_trusted, uint8_t key_type, uint8_t io_cap);
void BTA_DmBond(const BD_ADDR bd_addr);
void BTA_DmBondCancel(const BD_ADDR bd_addr);
// The PIN length is taken as 1..16.
void BTA_DmPinReply(const BD_ADDR bd_addr, BOOLEAN accept, uint8_t pin_len, const uint8_t* p_pin);
// response: 0 accept and trust the service, 1 accept this time, 2 refuse.
enum : uint8_t { BTA_DM_AUTH_PERM = 0, BTA_DM_AUTH_TEMP = 1, BTA_DM_NOT_AUTH = 2 };
void BTA_DmAuthorizeReply(const BD_ADDR bd_addr, tBTA_SERVICE_ID service, uint8_t response);
void BTA_DmConfirm(const BD_ADDR bd_addr, BOOLEAN accept);
void BTA_DmPasskeyCancel(const BD_ADDR bd_addr);
void BTA_DmLocalOob();
void BTA_DmAddAmpKey(const BD_ADDR bd_addr, const uint8_t* p_key, uint8_t key_type);

// ---- Search and discovery (posting calls) --------------------------------------------

void BTA_DmSearch(const tBTA_DM_INQ* p_dm_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK* p_cback);
void BTA_DmSearchCancel();
void BTA_DmDiscover(const BD_ADDR bd_addr, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK* p_cback,
                    BOOLEAN sdp_search);
void BTA_DmDiscoverUUID(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid, tBTA_DM_SEARCH_CBACK* p_cback,
                        BOOLEAN sdp_search);
// The database belongs to the caller and must live until BTA_DM_DI_DISC_CMPL_EVT.
void BTA_DmDiDiscover(const BD_ADDR bd_addr, tSDP_DISCOVERY_DB* p_db, uint32_t len, tBTA_DM_SEARCH_CBACK* p_cback);

// ---- Link policy, EIR (posting calls) ---------------------------------------------------

using tBTA_DM_LP_MASK = uint16_t;  // HCI link-policy bits
void BTA_DmLinkPolicy(const BD_ADDR bd_addr, tBTA_DM_LP_MASK policy_mask, BOOLEAN set);
void BTA_DmEirAddUUID(const tSDP_UUID* p_uuid);
void BTA_DmEirRemoveUUID(const tSDP_UUID* p_uuid);

// ---- Synchronous calls (caller's task) ------------------------------------------------

BOOLEAN BTA_DmIsDeviceUp();
BOOLEAN BTA_DmIsMaster(const BD_ADDR bd_addr);
// 0 and *pp_cached_name the stored name when known; else 1 and null.
tBTA_STATUS BTA_DmGetCachedRemoteName(const BD_ADDR bd_addr, uint8_t** pp_cached_name);
// 1 while an ACL link to the peer is up (nothing removed), else 0.
tBTA_STATUS BTA_DmRemoveDevice(const BD_ADDR bd_addr);
void BTA_DmRegAmpStatusNotif(tBTA_DM_AMP_STATUS_CBACK* p_cback, uint8_t reg, uint8_t evt_mask);
BOOLEAN BTA_DmUseSsr(const BD_ADDR bd_addr);
uint8_t BTA_DmSwitchStack(uint8_t stack);
tBTA_STATUS BTA_DmGetDiRecord(uint8_t get_record_index, tSDP_DI_GET_RECORD* p_device_info, tSDP_DISCOVERY_DB* p_db);
tBTA_STATUS BTA_DmGetLocalDiRecord(tSDP_DI_GET_RECORD* p_device_info, uint32_t* p_handle);
tBTA_STATUS BTA_DmSetLocalDiRecord(const tSDP_DI_RECORD* p_device_info, uint32_t* p_handle);
// ORs the mask bit of every service whose 16-bit UUID the EIR data lists.
void BTA_GetEirService(const uint8_t* p_eir, tBTA_SERVICE_MASK* p_services);
const uint8_t* BTA_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length);
// TRUE when a transfer of that size should use AMP.
BOOLEAN BTA_DmNeedAmp(uint32_t transfer_size);
void BTA_DmSetASWeight(uint16_t weight);

// ---- For other profile modules (protocol task) -----------------------------------------

// Brings the ACL link to the peer into active mode now.
void bta_dm_pm_active(const BD_ADDR peer_addr);
// The just-works override: IO-capability requests of that peer go out with
// authentication requirement 0 until reset (a null peer arms it for none).
void bta_dm_set_just_works(const BD_ADDR peer_addr);
void bta_dm_reset_just_works();
// The maker's own EIR records: 1 done, 0 refused.
uint8_t bta_dm_eir_add_qlmr_spec(uint8_t type, uint8_t len, const uint8_t* p_data);
uint8_t bta_dm_eir_remove_qlmr_spec(uint8_t type, uint8_t len, const uint8_t* p_data);
