// The device manager's public interface: result codes, device status,
// controller reset, local device information and vendor commands/events.
// Everything here runs in the protocol task.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/sdp_types.h"
#include "runtime/hci/hcimsgs.h"

// Result of every device-manager operation (u8).
enum : uint8_t {
  BTM_SUCCESS = 0,          // done
  BTM_CMD_STARTED = 1,      // the result comes through the callback
  BTM_BUSY = 2,             // a request of the same kind is pending
  BTM_NO_RESOURCES = 3,     // no buffer, table full, or not queued
  BTM_MODE_UNSUPPORTED = 4, // not supported by the local controller (or no callback)
  BTM_ILLEGAL_VALUE = 5,
  BTM_WRONG_MODE = 6,       // device not up, nothing to cancel, not connected, pairing busy
  BTM_UNKNOWN_ADDR = 7,     // unknown address, no ACL link, bad index
  BTM_DEVICE_TIMEOUT = 8,   // connection failed
  BTM_BAD_VALUE_RET = 9,    // failure (remote-name result)
  BTM_ERR_PROCESSING = 10,  // the controller answered with a non-zero status
  BTM_NOT_AUTHORIZED = 11,  // refused
  BTM_DEV_RESET = 12,       // device not ready, or a reset ended the request
  BTM_CMD_STORED = 13,      // carried out later
  BTM_DELAY_CHECK = 15,
  BTM_SUCCESS_NO_SECURITY = 17,
};
using tBTM_STATUS = uint8_t;

// Value given to the device-status callback.
enum : uint8_t {
  BTM_DEV_STATUS_UP = 0,        // configuration finished
  BTM_DEV_STATUS_DOWN = 1,      // hardware error, the controller went away, or set-up failed
  BTM_DEV_STATUS_CMD_TOUT = 2,  // an HCI command timed out
};
using tBTM_DEV_STATUS = uint8_t;

using tBTM_DEV_STATUS_CBACK = void(tBTM_DEV_STATUS status);
// Generic completion: for the reset, null when the sequence finished,
// otherwise a pointer to a one-byte status; for a name read, the name or null.
using tBTM_CMPL_CB = void(void* p1);
// Vendor event callback: parameter length and the event parameters.
using tBTM_VSE_CBACK = void(uint8_t len, uint8_t* p);

constexpr int BTM_MAX_VSE_CALLBACKS = 3;

// Local version record.
struct tBTM_VERSION_INFO {
  uint8_t hci_version;
  uint16_t hci_revision;
  uint8_t lmp_version;
  uint16_t manufacturer;
  uint16_t lmp_subversion;
};

constexpr size_t BTM_FEATURE_BYTES_PER_PAGE = 8;
constexpr size_t BTM_MAX_LOC_BD_NAME_LEN = BD_NAME_LEN;

// ---- Reset and device status ----
void BTM_DeviceReset(tBTM_CMPL_CB* p_cb);
void BTM_ContinueReset();
BOOLEAN BTM_IsDeviceUp();
tBTM_DEV_STATUS_CBACK* BTM_RegisterForDeviceStatusNotif(tBTM_DEV_STATUS_CBACK* p_cb);
// Trace level (0xFF only reads); returns the level in force.
uint8_t BTM_SetTraceLevel(uint8_t new_level);

// ---- Local device information ----
tBTM_STATUS BTM_SetLocalDeviceName(const char* p_name);
tBTM_STATUS BTM_ReadLocalDeviceName(char** p_name);
tBTM_STATUS BTM_ReadLocalDeviceNameFromController(tBTM_CMPL_CB* p_rln_cmpl_cback);
void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr);
tBTM_STATUS BTM_ReadLocalDeviceAddr(tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_ReadLocalVersion(tBTM_VERSION_INFO* p_vers);
uint8_t* BTM_ReadDeviceClass();
tBTM_STATUS BTM_SetDeviceClass(const DEV_CLASS dev_class);
uint8_t* BTM_ReadLocalFeatures();
uint8_t* BTM_ReadQlmrFeatures();
uint8_t btm_get_hci_version();
uint8_t btm_get_voice_coding_support();
tBTM_STATUS BTM_SetAfhChannels(uint8_t first, uint8_t last);

// ---- Vendor commands and events ----
// opcode is 0xFC00 | OCF. 1 when a callback was given (it gets the
// completion), 0 without one, 3 when the command could not be queued.
tBTM_STATUS BTM_VendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t* p_param_buf,
                                      tBTM_VSC_CMPL_CBACK* p_cb);
tBTM_STATUS BTM_RegisterForVSEvents(tBTM_VSE_CBACK* p_cb, BOOLEAN is_register);

// ---- Controller settings ----
tBTM_STATUS BTM_WriteVoiceSettings(uint16_t settings);
tBTM_STATUS BTM_WritePageTimeout(uint16_t timeout);
tBTM_STATUS BTM_SetAfhChannelAssessment(BOOLEAN enable_or_disable);
// Device-under-test mode: auto-accept, connectable and discoverable, no events; 0 or 3.
tBTM_STATUS BTM_EnableTestMode();

// ---- The controller's link-key store ----
// Events of the stored-link-key callback (the first byte of its record).
enum : uint8_t {
  BTM_CB_EVT_RETURN_LINK_KEYS = 1,
  BTM_CB_EVT_READ_STORED_LINK_KEYS = 2,
  BTM_CB_EVT_WRITE_STORED_LINK_KEYS = 3,
  BTM_CB_EVT_DELETE_STORED_LINK_KEYS = 4,
};
struct tBTM_READ_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint16_t max_keys;
  uint16_t read_keys;
};
struct tBTM_WRITE_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint8_t num_keys;
};
struct tBTM_DELETE_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint16_t num_keys;
};
// Return Link Keys: the record is {event 1, number of keys, then per key the
// address (6) and the key (16)}, both most significant byte first.

// One request at a time: 2 while one is pending; 0 when queued, 3 when not.
tBTM_STATUS BTM_ReadStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_WriteStoredLinkKey(uint8_t num_keys, const BD_ADDR* bd_addr, const LINK_KEY* link_key,
                                   tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_DeleteStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB* p_cb);

// Wi-Fi channel notices: (Wi-Fi channel, in use). 2 when registering over an
// installed callback; 0 otherwise.
using tBTM_WIFI_CHAN_CBACK = void(uint8_t wifi_channel, uint8_t in_use);
tBTM_STATUS BTM_RegForWifiChanNotif(tBTM_WIFI_CHAN_CBACK* p_cb, BOOLEAN is_register);

// ---------------------------------------------------------------------------
// ACL links
// ---------------------------------------------------------------------------

// Local role on a link.
enum : uint8_t { BTM_ROLE_MASTER = 0, BTM_ROLE_SLAVE = 1, BTM_ROLE_UNDEFINED = 0xFF };

// Events of the busy-level callback.
enum : uint8_t {
  BTM_BL_CONN_EVT = 0,
  BTM_BL_DISCN_EVT = 1,
  BTM_BL_UPDATE_EVT = 2,
  BTM_BL_ROLE_CHG_EVT = 3,
};
// Busy-level event mask bits (link up and down are always reported).
enum : uint16_t { BTM_BL_UPDATE_MASK = 0x04, BTM_BL_ROLE_CHG_MASK = 0x08 };

struct tBTM_BL_CONN_DATA {
  uint8_t event;
  const uint8_t* p_bda;
  const uint8_t* p_dc;
  const uint8_t* p_bdn;
  const uint8_t* p_features;
};
struct tBTM_BL_DISCN_DATA {
  uint8_t event;
  const uint8_t* p_bda;
};
struct tBTM_BL_UPDATE_DATA {
  uint8_t event;
  uint8_t busy_level;
};
struct tBTM_BL_ROLE_CHG_DATA {
  uint8_t event;
  const uint8_t* p_bda;
  uint8_t new_role;
  uint8_t hci_status;
};
union tBTM_BL_EVENT_DATA {
  uint8_t event;
  tBTM_BL_CONN_DATA conn;
  tBTM_BL_DISCN_DATA discn;
  tBTM_BL_UPDATE_DATA update;
  tBTM_BL_ROLE_CHG_DATA role_chg;
};
using tBTM_BL_CHANGE_CB = void(tBTM_BL_EVENT_DATA* p_data);
using tBTM_LSTO_CBACK = void(const BD_ADDR remote_bda, uint16_t timeout);

// Results of the guarded one-slot requests (status first: 0, 10 on an HCI
// error or no answer, 12 when a reset ended the request).
struct tBTM_RSSI_RESULT {
  tBTM_STATUS status;
  uint8_t hci_status;
  int8_t rssi;
  BD_ADDR rem_bda;
};
struct tBTM_LINK_QUALITY_RESULT {
  tBTM_STATUS status;
  uint8_t hci_status;
  uint8_t link_quality;
  BD_ADDR rem_bda;
};
struct tBTM_LNK_POLICY_RESULTS {
  tBTM_STATUS status;
  uint8_t hci_status;
  BD_ADDR rem_bda;
  uint16_t settings;
};
// QoS flow specification.
struct FLOW_SPEC {
  uint8_t qos_flags;
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
};
struct tBTM_QOS_SETUP_CMPL {
  tBTM_STATUS status;  // first, as in the other results
  FLOW_SPEC flow;
  uint16_t handle;
  uint8_t hci_status;
};

struct tBTM_ROLE_SWITCH_CMPL {
  uint8_t hci_status;
  uint8_t role;
  BD_ADDR remote_bd_addr;
};
struct tBTM_CHANGE_KEY_CMPL {
  uint8_t hci_status;
  BD_ADDR remote_bd_addr;
};

BOOLEAN BTM_IsAclConnectionUp(const BD_ADDR remote_bda);
uint16_t BTM_GetNumAclLinks();
uint16_t BTM_GetHCIConnHandle(const BD_ADDR remote_bda);
uint8_t* BTM_ReadRemoteFeatures(const BD_ADDR addr);
tBTM_STATUS BTM_ReadRemoteVersion(const BD_ADDR addr, uint8_t* lmp_version, uint16_t* manufacturer,
                                  uint16_t* lmp_sub_version);
uint16_t BTM_ReadPacketTypes(const BD_ADDR remote_bda);
tBTM_STATUS BTM_GetRole(const BD_ADDR remote_bd_addr, uint8_t* p_role);
uint16_t BTM_ReadClockOffset(const BD_ADDR remote_bda);

void BTM_SetDefaultLinkPolicy(uint16_t settings);
void BTM_SetDefaultLinkSuperTout(uint16_t timeout);
// settings is changed in place: modes the local controller lacks are removed.
tBTM_STATUS BTM_SetLinkPolicy(const BD_ADDR remote_bda, uint16_t* settings);
tBTM_STATUS BTM_SetLinkSuperTout(const BD_ADDR remote_bda, uint16_t timeout);
tBTM_STATUS BTM_SetPacketTypes(const BD_ADDR remote_bda, uint16_t pkt_types);
tBTM_STATUS BTM_SwitchRole(const BD_ADDR remote_bd_addr, uint8_t new_role, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_ChangeLinkKey(const BD_ADDR remote_bd_addr, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_ReadLinkPolicy(const BD_ADDR remote_bda, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_ReadRSSI(const BD_ADDR remote_bda, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_ReadLinkQuality(const BD_ADDR remote_bda, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_SetQoS(const BD_ADDR bd, const FLOW_SPEC* p_flow, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_RegBusyLevelNotif(tBTM_BL_CHANGE_CB* p_cb, uint8_t* p_level, uint16_t evt_mask);
tBTM_STATUS BTM_RegForLstoEvt(tBTM_LSTO_CBACK* p_cback);

uint8_t BTM_AllocateSCN();
BOOLEAN BTM_TryAllocateSCN(uint8_t scn);
BOOLEAN BTM_FreeSCN(uint8_t scn);

// ---------------------------------------------------------------------------
// Power modes
// ---------------------------------------------------------------------------

enum : uint8_t {
  BTM_PM_MD_ACTIVE = 0,
  BTM_PM_MD_HOLD = 1,
  BTM_PM_MD_SNIFF = 2,
  BTM_PM_MD_PARK = 3,
  BTM_PM_MD_FORCE = 0x10,
};
// Link states of BTM_ReadPowerMode beyond the modes.
enum : uint8_t { BTM_PM_STS_PENDING = 5, BTM_PM_STORED_MASK = 0x80 };
// Notices to the registered users.
enum : uint8_t {
  BTM_PM_STS_ACTIVE = 0,
  BTM_PM_STS_HOLD = 1,
  BTM_PM_STS_SNIFF = 2,
  BTM_PM_STS_PARK = 3,
  BTM_PM_STS_SSR = 4,
  BTM_PM_STS_PENDING_NOTICE = 5,
  BTM_PM_STS_ERROR = 6,
};
// Registration mask.
enum : uint8_t { BTM_PM_REG_SET = 0x01, BTM_PM_REG_NOTIF = 0x02, BTM_PM_DEREG = 0x04 };
constexpr uint8_t BTM_PM_SET_ONLY_ID = 0x80;  // the stack's own requests

struct tBTM_PM_PWR_MD {
  uint16_t max;
  uint16_t min;
  uint16_t attempt;
  uint16_t timeout;
  uint8_t mode;
};
using tBTM_PM_STATUS_CBACK = void(const BD_ADDR p_bda, uint8_t status, uint16_t value, uint8_t hci_status);

tBTM_STATUS BTM_PmRegister(uint8_t mask, uint8_t* p_pm_id, tBTM_PM_STATUS_CBACK* p_cb);
tBTM_STATUS BTM_SetPowerMode(uint8_t pm_id, const BD_ADDR remote_bda, const tBTM_PM_PWR_MD* p_mode);
tBTM_STATUS BTM_ReadPowerMode(const BD_ADDR remote_bda, uint8_t* p_mode);
tBTM_STATUS BTM_SetSsrParams(const BD_ADDR remote_bda, uint16_t max_lat, uint16_t min_rmt_to, uint16_t min_loc_to);
BOOLEAN BTM_IsPowerManagerOn();

// ---------------------------------------------------------------------------
// SCO and eSCO links
// ---------------------------------------------------------------------------

constexpr int BTM_MAX_SCO_LINKS = 2;
constexpr uint16_t BTM_INVALID_SCO_INDEX = 0xFFFF;
constexpr uint16_t BTM_INVALID_HCI_HANDLE = 0xFFFF;
enum : uint8_t { BTM_LINK_TYPE_SCO = 0, BTM_LINK_TYPE_ESCO = 2 };

// Synchronous packet-type bits.
enum : uint16_t {
  BTM_SCO_PKT_TYPES_MASK_HV1 = 0x0001,
  BTM_SCO_PKT_TYPES_MASK_HV2 = 0x0002,
  BTM_SCO_PKT_TYPES_MASK_HV3 = 0x0004,
  BTM_SCO_PKT_TYPES_MASK_EV3 = 0x0008,
  BTM_SCO_PKT_TYPES_MASK_EV4 = 0x0010,
  BTM_SCO_PKT_TYPES_MASK_EV5 = 0x0020,
  BTM_SCO_PKT_TYPES_MASK_NO_2_EV3 = 0x0040,
  BTM_SCO_PKT_TYPES_MASK_NO_3_EV3 = 0x0080,
  BTM_SCO_PKT_TYPES_MASK_NO_2_EV5 = 0x0100,
  BTM_SCO_PKT_TYPES_MASK_NO_3_EV5 = 0x0200,
};
constexpr uint16_t BTM_SCO_LINK_ONLY_MASK = 0x0007;
constexpr uint16_t BTM_ESCO_LINK_ONLY_MASK = 0x0038;
constexpr uint16_t BTM_SCO_SUPPORTED_PKTS_MASK = 0x003F;
constexpr uint16_t BTM_SCO_EXCEPTION_PKTS_MASK = 0x03C0;

struct tBTM_ESCO_PARAMS {
  uint32_t tx_bw;
  uint32_t rx_bw;
  uint16_t max_latency;
  uint16_t voice_contfmt;
  uint16_t packet_types;
  uint8_t retrans_effort;
};
struct tBTM_CHG_ESCO_PARAMS {
  uint16_t max_latency;
  uint16_t packet_types;
  uint8_t retrans_effort;
};
struct tBTM_ESCO_DATA {
  uint16_t rx_pkt_len;
  uint16_t tx_pkt_len;
  BD_ADDR bd_addr;
  uint8_t link_type;
  uint8_t tx_interval;
  uint8_t retrans_window;
  uint8_t air_mode;
};

enum : uint8_t { BTM_ESCO_CHG_EVT = 1, BTM_ESCO_CONN_REQ_EVT = 2 };
struct tBTM_CHG_ESCO_EVT_DATA {
  uint16_t sco_inx;
  uint16_t rx_pkt_len;
  uint16_t tx_pkt_len;
  BD_ADDR bd_addr;
  uint8_t hci_status;
  uint8_t tx_interval;
  uint8_t retrans_window;
};
struct tBTM_ESCO_CONN_REQ_EVT_DATA {
  uint16_t sco_inx;
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t link_type;
};
union tBTM_ESCO_EVT_DATA {
  tBTM_CHG_ESCO_EVT_DATA chg_evt;
  tBTM_ESCO_CONN_REQ_EVT_DATA conn_evt;
};
using tBTM_ESCO_CBACK = void(uint8_t event, tBTM_ESCO_EVT_DATA* p_data);
using tBTM_SCO_CB = void(uint16_t sco_inx);
using tBTM_SCO_IND_CBACK = void(uint16_t sco_inx);

tBTM_STATUS BTM_CreateSco(const BD_ADDR remote_bda, BOOLEAN is_orig, uint16_t pkt_types, uint16_t* p_sco_inx,
                          tBTM_SCO_CB* p_conn_cb, tBTM_SCO_CB* p_disc_cb);
tBTM_STATUS BTM_RemoveSco(uint16_t sco_inx);
tBTM_STATUS BTM_SetEScoMode(uint8_t sco_mode, const tBTM_ESCO_PARAMS* p_parms);
tBTM_STATUS BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_CBACK* p_esco_cback);
void BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_PARAMS* p_parms);
tBTM_STATUS BTM_ChangeEScoLinkParms(uint16_t sco_inx, tBTM_CHG_ESCO_PARAMS* p_parms);
tBTM_STATUS BTM_SetScoPacketTypes(uint16_t sco_inx, uint16_t pkt_types);
tBTM_STATUS BTM_ReadEScoLinkParms(uint16_t sco_inx, tBTM_ESCO_DATA* p_parms);
uint16_t BTM_ReadScoPacketTypes(uint16_t sco_inx);
uint16_t BTM_ReadScoHandle(uint16_t sco_inx);
uint8_t* BTM_ReadScoBdAddr(uint16_t sco_inx);
uint16_t BTM_ReadDeviceScoPacketTypes();
uint16_t BTM_ReadScoDiscReason();
uint8_t BTM_GetNumScoLinks();
tBTM_STATUS BTM_WriteScoData(uint16_t sco_inx, BT_HDR* p_buf);
tBTM_STATUS BTM_ConfigScoPath(uint8_t path, void* p_sco_data_cb, void* p_pcm_param, BOOLEAN err_data_rpt);
tBTM_STATUS BTM_ConfigI2SPCM(uint16_t codec);
tBTM_STATUS BTM_SetWBSCodec(uint16_t codec);

// ---- Inquiry and the inquiry database ----
enum : uint8_t {
  BTM_GENERAL_INQUIRY = 0,
  BTM_LIMITED_INQUIRY = 1,
};
// Inquiry-active bits.
enum : uint8_t {
  BTM_GENERAL_INQUIRY_ACTIVE = 0x01,
  BTM_LIMITED_INQUIRY_ACTIVE = 0x02,
  BTM_SSP_INQUIRY_ACTIVE = 0x04,  // suspended while simple pairing runs
  BTM_PERIODIC_INQUIRY_ACTIVE = 0x08,
};
// Inquiry filter condition types.
enum : uint8_t {
  BTM_CLR_INQUIRY_FILTER = 0,
  BTM_FILTER_COND_DEVICE_CLASS = 1,
  BTM_FILTER_COND_BD_ADDR = 2,
};
constexpr size_t BTM_INQ_FILT_COND_LEN = 6;
constexpr uint8_t BTM_INQ_RES_IGNORE_RSSI = 0x7F;  // RSSI not reported
constexpr int BTM_INQ_DB_SIZE = 40;

struct tBTM_INQ_PARAMS {
  uint8_t mode;           // 0 general, 1 limited
  uint8_t duration;       // units of 1.28 s
  uint8_t max_resps;      // 0: no limit; at most 40 are used
  uint8_t report_dup;     // report again within one inquiry when the RSSI rose
  uint8_t filter_cond_type;
  uint8_t filter_cond[BTM_INQ_FILT_COND_LEN];  // class then mask, or BD_ADDR
};

constexpr int BTM_EIR_SERVICE_ARRAY_SIZE = 2;
constexpr int BTM_EIR_MAX_SERVICES = 46;

struct tBTM_INQ_RESULTS {
  uint16_t clock_offset;  // bit 0x8000: valid
  BD_ADDR remote_bd_addr;
  DEV_CLASS dev_class;
  uint8_t page_scan_rep_mode;
  uint8_t page_scan_per_mode;
  uint8_t page_scan_mode;
  int8_t rssi;  // 127: not reported
  uint32_t eir_uuid[BTM_EIR_SERVICE_ARRAY_SIZE];
  BOOLEAN eir_complete_list;
};

struct tBTM_INQ_INFO {
  tBTM_INQ_RESULTS results;
  BOOLEAN appl_knows_rem_name;
};

struct tBTM_INQ_CMPL {
  tBTM_STATUS status;
  uint8_t num_resp;
};

// p_eir: the 240 bytes of EIR data, or null.
using tBTM_INQ_RESULTS_CB = void(tBTM_INQ_RESULTS* p_inq_results, uint8_t* p_eir);
using tBTM_INQ_CMPL_CB = void(tBTM_INQ_CMPL* p_cmpl);
using tBTM_INQ_FILTER_CB = BOOLEAN(const uint8_t* bd_addr, const uint8_t* dev_class);
using tBTM_INQ_CHANGE_CB = void(tBTM_INQ_INFO* p_info, BOOLEAN added);

struct tBTM_INQ_TX_POWER_RESULTS {
  tBTM_STATUS status;
  uint8_t hci_status;
  int8_t tx_power;
};
using tBTM_TX_POWER_CB = void(tBTM_INQ_TX_POWER_RESULTS* p_result);

tBTM_STATUS BTM_StartInquiry(const tBTM_INQ_PARAMS* p_inqparms, tBTM_INQ_RESULTS_CB* p_results_cb,
                             tBTM_INQ_CMPL_CB* p_cmpl_cb);
tBTM_STATUS BTM_CancelInquiry();
tBTM_STATUS BTM_SetPeriodicInquiryMode(const tBTM_INQ_PARAMS* p_inqparms, uint16_t max_delay, uint16_t min_delay,
                                       tBTM_INQ_RESULTS_CB* p_results_cb);
tBTM_STATUS BTM_CancelPeriodicInquiry();
uint8_t BTM_IsInquiryActive();
tBTM_STATUS BTM_WriteInquiryTxPower(int8_t tx_power);
tBTM_STATUS BTM_ReadInquiryRspTxPower(tBTM_TX_POWER_CB* p_cb);
tBTM_INQ_INFO* BTM_InqDbRead(const uint8_t* bd_addr);
tBTM_INQ_INFO* BTM_InqDbFirst();
tBTM_INQ_INFO* BTM_InqDbNext(tBTM_INQ_INFO* p_cur);
tBTM_INQ_INFO* BTM_InqFirstResult();
tBTM_INQ_INFO* BTM_InqNextResult(tBTM_INQ_INFO* p_cur);
uint16_t BTM_ReadNumInqDbEntries();
tBTM_STATUS BTM_ClearInqDb(const uint8_t* bd_addr);
tBTM_STATUS BTM_InquiryRegisterForChanges(tBTM_INQ_CHANGE_CB* p_cb);
void BTM_SetInquiryFilterCallback(tBTM_INQ_FILTER_CB* p_cb);

// ---- Scan modes ----
enum : uint16_t {
  BTM_NON_DISCOVERABLE = 0,
  BTM_LIMITED_DISCOVERABLE = 1,
  BTM_GENERAL_DISCOVERABLE = 2,
  BTM_DISCOVERABLE_MASK = 0x0003,
};
enum : uint16_t {
  BTM_NON_CONNECTABLE = 0,
  BTM_CONNECTABLE = 1,
  BTM_CONNECTABLE_MASK = 0x0001,
};
constexpr uint16_t BTM_DEFAULT_SCAN_WINDOW = 0x0012;
constexpr uint16_t BTM_DEFAULT_SCAN_INTERVAL = 0x0800;

tBTM_STATUS BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval);
tBTM_STATUS BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval);
uint16_t BTM_ReadDiscoverability(uint16_t* p_window, uint16_t* p_interval);
uint16_t BTM_ReadConnectability(uint16_t* p_window, uint16_t* p_interval);

// ---- Remote names ----
struct tBTM_REMOTE_DEV_NAME {
  uint16_t status;  // 0 success, 9 failure, 12 ended by a reset
  uint16_t length;  // 0..248
  BD_NAME remote_bd_name;
};
// The callback gets a tBTM_REMOTE_DEV_NAME.
tBTM_STATUS BTM_ReadRemoteDeviceName(const uint8_t* remote_bda, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_CancelRemoteDeviceName();

// ---- Extended inquiry response ----
// EIR field types.
enum : uint8_t {
  BTM_EIR_FLAGS_TYPE = 0x01,
  BTM_EIR_MORE_16BITS_UUID_TYPE = 0x02,
  BTM_EIR_COMPLETE_16BITS_UUID_TYPE = 0x03,
  BTM_EIR_MORE_32BITS_UUID_TYPE = 0x04,
  BTM_EIR_COMPLETE_32BITS_UUID_TYPE = 0x05,
  BTM_EIR_MORE_128BITS_UUID_TYPE = 0x06,
  BTM_EIR_COMPLETE_128BITS_UUID_TYPE = 0x07,
  BTM_EIR_SHORTENED_LOCAL_NAME_TYPE = 0x08,
  BTM_EIR_COMPLETE_LOCAL_NAME_TYPE = 0x09,
  BTM_EIR_TX_POWER_LEVEL_TYPE = 0x0A,
};
constexpr size_t BTM_EIR_LEN = 240;
constexpr size_t LEN_UUID_16 = 2, LEN_UUID_32 = 4, LEN_UUID_128 = 16;
// BTM_GetEirSupportedServices.
enum : uint8_t {
  BTM_EIR_MORE_16BITS_UUID = 2,      // some services did not fit
  BTM_EIR_COMPLETE_16BITS_UUID = 3,  // all of them were written
};
// BTM_HasInquiryEirService.
enum : uint8_t {
  BTM_EIR_FOUND = 0,
  BTM_EIR_NOT_FOUND = 1,
  BTM_EIR_UNKNOWN = 2,
};
using tBTM_EIR_SEARCH_RESULT = uint8_t;

// The 46 service class UUIDs that have a bit in the service mask.
extern const uint16_t BTM_EIR_UUID_LKUP_TBL[BTM_EIR_MAX_SERVICES];

const uint8_t* BTM_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length);
// p_uuid_list: max_num_uuid values of uuid_size bytes (u16, u32 in host
// order; 128-bit most significant byte first).
uint8_t BTM_GetEirUuidList(const uint8_t* p_eir, uint8_t uuid_size, uint8_t* p_num_uuid, uint8_t* p_uuid_list,
                           uint8_t max_num_uuid);
uint8_t BTM_GetEirSupportedServices(const uint32_t* p_eir_uuid, uint8_t** p, uint8_t max_num_uuid16,
                                    uint8_t* p_num_uuid16);
void BTM_AddEirService(uint32_t* p_eir_uuid, uint16_t uuid16);
void BTM_RemoveEirService(uint32_t* p_eir_uuid, uint16_t uuid16);
BOOLEAN BTM_HasEirService(const uint32_t* p_eir_uuid, uint16_t uuid16);
tBTM_EIR_SEARCH_RESULT BTM_HasInquiryEirService(const tBTM_INQ_RESULTS* p_results, uint16_t uuid16);
// p_buff holds the EIR data from HCIC_EXT_INQ_RESP_DATA_OFFSET on; always taken over.
tBTM_STATUS BTM_WriteEIR(BT_HDR* p_buff);

// ---- Security device records ----
constexpr int BTM_SEC_MAX_DEVICE_RECORDS = 100;
constexpr int BTM_SEC_SERVICE_ARRAY_SIZE = 3;
constexpr size_t BTM_AMP_KEY_LEN = 32;
constexpr int BTM_AMP_KEY_SLOTS = 3;

// sec_flags.
enum : uint8_t {
  BTM_SEC_AUTHORIZED = 0x01,
  BTM_SEC_AUTHENTICATED = 0x02,
  BTM_SEC_ENCRYPTED = 0x04,
  BTM_SEC_NAME_KNOWN = 0x08,
  BTM_SEC_LINK_KEY_KNOWN = 0x10,
  BTM_SEC_LINK_KEY_AUTHED = 0x20,
  BTM_SEC_ROLE_SWITCHED = 0x40,
  BTM_SEC_IN_USE = 0x80,
};
// sm4.
enum : uint8_t {
  BTM_SM4_UNKNOWN = 0x00,
  BTM_SM4_KNOWN = 0x10,
  BTM_SM4_TRUE = 0x11,
  BTM_SM4_RETRY = 0x02,
  BTM_SM4_UPGRADE = 0x04,
  BTM_SM4_REQ_PEND = 0x08,
  BTM_SM4_CONN_PEND = 0x40,
};
// AMP key types.
enum : uint8_t {
  BTM_AMP_KEY_TYPE_GAMP = 0,
  BTM_AMP_KEY_TYPE_DEDICATED_1 = 1,
  BTM_AMP_KEY_TYPE_DEDICATED_2 = 2,
  BTM_AMP_KEY_TYPE_80211 = 0x80,
  BTM_AMP_KEY_TYPE_ECMA = 0x81,
};

// Completion of an access check: (bd_addr, p_ref_data, result).
using tBTM_SEC_CBACK = void(const uint8_t* bd_addr, void* p_ref_data, tBTM_STATUS result);
struct tBTM_SEC_SERV_REC;

struct tBTM_SEC_DEV_REC {
  tBTM_SEC_SERV_REC* p_cur_service;
  tBTM_SEC_CBACK* p_callback;
  void* p_ref_data;
  uint32_t timestamp;
  uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE];
  uint16_t hci_handle;
  uint16_t clock_offset;
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  LINK_KEY link_key;
  uint8_t sec_bd_name[BD_NAME_LEN + 1];
  uint8_t sec_flags;
  uint8_t features[BTM_FEATURE_BYTES_PER_PAGE];
  uint8_t sec_state;
  BOOLEAN is_originator;
  BOOLEAN role_master;
  uint16_t security_required;
  BOOLEAN link_key_not_sent;
  uint8_t link_key_type;
  uint8_t link_key_changed;
  uint8_t sm4;
  uint8_t rmt_io_caps;
  uint8_t rmt_auth_req;
  uint8_t amp_keys[BTM_AMP_KEY_SLOTS][BTM_AMP_KEY_LEN];
};

BOOLEAN BTM_SecAddDevice(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name,
                         const uint8_t* features, const uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE],
                         const uint8_t* link_key, uint8_t key_type, uint8_t io_cap);
BOOLEAN BTM_SecDeleteDevice(const uint8_t* bd_addr);
char* BTM_SecReadDevName(const uint8_t* bd_addr);
tBTM_STATUS BTM_SecGetDeviceLinkKey(const uint8_t* bd_addr, uint8_t* link_key);
uint32_t* BTM_ReadTrustedMask(const uint8_t* bd_addr);
BOOLEAN BTM_GetSecurityFlags(const uint8_t* bd_addr, uint8_t* p_sec_flags);
BOOLEAN BTM_SecAddAmpKey(const uint8_t* bd_addr, const uint8_t* key, uint8_t type);

// ---- Named interfaces of the parts still to come (ACL links, security) ----
// The application's security callbacks, in slot order.
struct tBTM_APPL_INFO {
  uint8_t (*p_authorize_callback)(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name,
                                  const uint8_t* service_name, uint8_t service_id, BOOLEAN is_originator);
  uint8_t (*p_pin_callback)(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name);
  uint8_t (*p_link_key_callback)(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name,
                                 const uint8_t* key, uint8_t key_type);
  uint8_t (*p_link_key_req_callback)(const uint8_t* bd_addr, uint8_t* key);
  uint8_t (*p_auth_complete_callback)(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name,
                                      int result);
  uint8_t (*p_abort_callback)(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name);
  void (*p_bond_cancel_cmpl_callback)(tBTM_STATUS result);
  uint8_t (*p_sp_callback)(uint8_t event, void* p_data);
};

// ---- Security services, modes and access checks ----
constexpr int BTM_SEC_MAX_SERVICE_RECORDS = 24;
constexpr int BTM_SEC_SERVICE_NAME_LEN = 21;
constexpr uint8_t BTM_SEC_MAX_SERVICES = 96;  // bits of a trusted mask

// tBTM_SEC_LEVEL bits.
enum : uint16_t {
  BTM_SEC_NONE = 0x0000,
  BTM_SEC_IN_AUTHORIZE = 0x0001,
  BTM_SEC_IN_AUTHENTICATE = 0x0002,
  BTM_SEC_IN_ENCRYPT = 0x0004,
  BTM_SEC_OUT_AUTHORIZE = 0x0008,
  BTM_SEC_OUT_AUTHENTICATE = 0x0010,
  BTM_SEC_OUT_ENCRYPT = 0x0020,
  BTM_SEC_IN_MITM = 0x1000,
  BTM_SEC_OUT_MITM = 0x2000,
};
// Security modes.
enum : uint8_t {
  BTM_SEC_MODE_UNDEFINED = 0,
  BTM_SEC_MODE_NONE = 1,
  BTM_SEC_MODE_SERVICE = 2,
  BTM_SEC_MODE_LINK = 3,
  BTM_SEC_MODE_SP_DEBUG = 5,
};
// sec_state of a device record.
enum : uint8_t {
  BTM_SEC_STATE_IDLE = 0,
  BTM_SEC_STATE_AUTHENTICATING = 1,
  BTM_SEC_STATE_ENCRYPTING = 2,
  BTM_SEC_STATE_GETTING_NAME = 3,
  BTM_SEC_STATE_AUTHORIZING = 4,
  BTM_SEC_STATE_SWITCHING_ROLE = 5,
  BTM_SEC_STATE_DISCONNECTING = 6,
  BTM_SEC_STATE_DELAY_FOR_ENC = 7,
};
enum : uint32_t { BTM_SEC_PROTO_L2CAP = 0, BTM_SEC_PROTO_RFCOMM = 3, BTM_SEC_PROTO_BNEP = 5, BTM_SEC_PROTO_HID = 6,
                  BTM_SEC_PROTO_AVDT = 7 };

struct tBTM_SEC_SERV_REC {
  uint32_t mx_proto_id;
  uint32_t orig_mx_chan_id;
  uint32_t term_mx_chan_id;
  uint16_t psm;
  uint16_t security_flags;
  uint8_t service_id;
  char orig_service_name[BTM_SEC_SERVICE_NAME_LEN + 1];
  char term_service_name[BTM_SEC_SERVICE_NAME_LEN + 1];
};

BOOLEAN BTM_SecRegister(const tBTM_APPL_INFO* p_cb_info);
BOOLEAN BTM_SecRegisterLinkKeyNotificationCallback(
    uint8_t (*p_callback)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t));
using tBTM_RMT_NAME_CALLBACK = void(const uint8_t* bd_addr, const uint8_t* dc, const uint8_t* bd_name);
BOOLEAN BTM_SecAddRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK* p_callback);
BOOLEAN BTM_SecDeleteRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK* p_callback);
using tBTM_FILTER_CB = uint8_t(const uint8_t* bd_addr, const uint8_t* dc);
void BTM_SecSetConnectFilterCallback(tBTM_FILTER_CB* p_callback);
BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char* p_name, uint8_t service_id, uint16_t sec_level,
                             uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
uint8_t BTM_SecClrService(uint8_t service_id);
uint8_t btm_sec_clr_service_by_psm(uint16_t psm);
void BTM_SetOutService(const uint8_t* bd_addr, uint8_t service_id, uint32_t mx_chan_id);
uint8_t BTM_SetUCDSecurityLevel(BOOLEAN is_originator, const char* p_name, uint8_t service_id, uint16_t sec_level,
                                uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
uint8_t BTM_SecClrUCDService(uint8_t service_id);
void BTM_SetSecurityMode(uint8_t security_mode);
uint8_t BTM_GetSecurityMode();
void BTM_SetPairableMode(BOOLEAN allow_pairing, BOOLEAN connect_only_paired);
void BTM_DeviceAuthorized(const uint8_t* bd_addr, tBTM_STATUS res, const uint32_t* trusted_mask);
tBTM_STATUS btm_sec_l2cap_access_req(const uint8_t* bd_addr, uint16_t psm, uint16_t handle, BOOLEAN is_originator,
                                     tBTM_SEC_CBACK* p_callback, void* p_ref_data);
tBTM_STATUS btm_sec_mx_access_request(const uint8_t* bd_addr, uint16_t psm, BOOLEAN is_originator,
                                      uint32_t mx_proto_id, uint32_t mx_chan_id, tBTM_SEC_CBACK* p_callback,
                                      void* p_ref_data);
void btm_sec_abort_access_req(const uint8_t* bd_addr);
void btm_sec_conn_req(const uint8_t* bda, const uint8_t* dc);
tBTM_STATUS btm_sec_execute_procedure(tBTM_SEC_DEV_REC* p_dev_rec);
void btm_sec_dev_rec_cback_event(tBTM_SEC_DEV_REC* p_dev_rec, uint8_t res);
BOOLEAN btm_sec_are_all_trusted(const uint32_t p_mask[]);
// The security events of the link.
void btm_sec_auth_complete(uint16_t handle, uint8_t status);
void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable);
void btm_sec_link_key_request(const uint8_t* bda);
void btm_sec_pin_code_request(const uint8_t* bda);
// L2CAP sits above and registers its admission of incoming ACL connections
// and the resubmission of waiting checks (null address: every link).
void btm_sec_register_l2c(BOOLEAN (*p_conn_req)(const uint8_t* bd_addr), void (*p_resubmit)(const uint8_t* bd_addr));
// Security mode 5 (debug keys) is honoured only when this is set (a setting,
// off by default); otherwise mode 5 is taken as 4.
void btm_sec_allow_debug_mode(BOOLEAN allow);


// ---- Pairing, authentication and link keys ----
// Pairing states.
enum : uint8_t {
  BTM_PAIR_STATE_IDLE = 0,
  BTM_PAIR_STATE_GET_REM_NAME = 1,
  BTM_PAIR_STATE_WAIT_PIN_REQ = 2,
  BTM_PAIR_STATE_WAIT_LOCAL_PIN = 3,
  BTM_PAIR_STATE_WAIT_NUM_CONFIRM = 4,
  BTM_PAIR_STATE_KEY_ENTRY = 5,
  BTM_PAIR_STATE_WAIT_LOCAL_OOB_RSP = 6,
  BTM_PAIR_STATE_WAIT_LOCAL_IOCAPS = 7,
  BTM_PAIR_STATE_INCOMING_SSP = 8,
  BTM_PAIR_STATE_WAIT_AUTH_COMPLETE = 9,
  BTM_PAIR_STATE_WAIT_DISCONNECT = 10,
};
// Pairing flags.
enum : uint8_t {
  BTM_PAIR_FLAGS_WE_STARTED_DD = 0x01,
  BTM_PAIR_FLAGS_PEER_STARTED_DD = 0x02,
  BTM_PAIR_FLAGS_DISC_WHEN_DONE = 0x04,
  BTM_PAIR_FLAGS_PIN_REQD = 0x08,
  BTM_PAIR_FLAGS_PRE_FETCH_PIN = 0x10,
  BTM_PAIR_FLAGS_REJECTED_CONNECT = 0x20,
};
constexpr uint8_t BTM_PIN_TYPE_VARIABLE = 0;
constexpr uint8_t BTM_PIN_TYPE_FIXED = 1;
constexpr uint8_t BTM_MAX_PIN_LEN = 16;

tBTM_STATUS BTM_SecBond(const uint8_t* bd_addr, uint8_t pin_len, const uint8_t* p_pin, const uint32_t* trusted_mask);
tBTM_STATUS BTM_SecBondCancel(const uint8_t* bd_addr);
void BTM_PINCodeReply(const uint8_t* bd_addr, uint8_t res, uint8_t pin_len, const uint8_t* p_pin,
                      const uint32_t* trusted_mask);
const char* btm_pair_state_descr(uint8_t state);

// Encryption of the link to a connected device; every result but 1 also goes
// to the callback at once.
tBTM_STATUS BTM_SetEncryption(const uint8_t* bd_addr, tBTM_SEC_CBACK* p_callback, void* p_ref_data);
tBTM_STATUS BTM_SecUseMasterLinkKey(BOOLEAN use_master_key);
using tBTM_MKEY_CALLBACK = void(const uint8_t* bd_addr, uint8_t status, uint8_t key_flag);
void BTM_SetMasterKeyCompCback(tBTM_MKEY_CALLBACK* p_mkey_cback);
BOOLEAN BTM_snd_conn_encrypt(uint16_t handle, BOOLEAN enable);

// ---- Secure simple pairing and out-of-band data ----
// Authentication requirements (HCI values).
enum : uint8_t {
  BTM_AUTH_SP_NO = 0,
  BTM_AUTH_SP_YES = 1,
  BTM_AUTH_AP_NO = 2,
  BTM_AUTH_AP_YES = 3,
  BTM_AUTH_SPGB_NO = 4,
  BTM_AUTH_SPGB_YES = 5,
};
constexpr uint8_t BTM_AUTH_SP_MITM = 0x01;
constexpr uint8_t BTM_AUTH_DD_BOND = 0x02;
// IO capabilities.
enum : uint8_t {
  BTM_IO_CAP_OUT = 0,     // display only
  BTM_IO_CAP_IO = 1,      // display yes/no
  BTM_IO_CAP_IN = 2,      // keyboard only
  BTM_IO_CAP_NONE = 3,    // no input, no output
  BTM_IO_CAP_MAX = 4,
};
// oob_data of an IO capability request: 2 defers the answer to BTM_IoCapRsp.
constexpr uint8_t BTM_OOB_UNKNOWN = 2;
constexpr uint32_t BTM_MAX_PASSKEY_VAL = 999999;
constexpr uint8_t BTM_OOB_HASH_LEN = 16;
constexpr uint8_t BTM_OOB_RAND_LEN = 16;

// Simple-pairing callback events.
enum : uint8_t {
  BTM_SP_IO_REQ_EVT = 0,
  BTM_SP_IO_RSP_EVT = 1,
  BTM_SP_CFM_REQ_EVT = 2,
  BTM_SP_KEY_NOTIF_EVT = 3,
  BTM_SP_KEY_REQ_EVT = 4,
  BTM_SP_KEYPRESS_EVT = 5,
  BTM_SP_LOC_OOB_EVT = 6,
  BTM_SP_RMT_OOB_EVT = 7,
  BTM_SP_COMPLT_EVT = 8,
  BTM_SP_UPGRADE_EVT = 9,
};
struct tBTM_SP_IO_REQ {
  BD_ADDR bd_addr;
  uint8_t io_cap;
  uint8_t oob_data;
  uint8_t auth_req;
  BOOLEAN is_orig;
};
struct tBTM_SP_IO_RSP {
  BD_ADDR bd_addr;
  uint8_t io_cap;
  uint8_t oob_data;
  uint8_t auth_req;
};
struct tBTM_SP_CFM_REQ {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t bd_name[BD_NAME_LEN + 1];
  uint32_t num_val;
  BOOLEAN just_works;
  uint8_t loc_auth_req;
  uint8_t rmt_auth_req;
};
struct tBTM_SP_KEY_NOTIF {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t bd_name[BD_NAME_LEN + 1];
  uint32_t passkey;
};
struct tBTM_SP_KEY_REQ {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t bd_name[BD_NAME_LEN + 1];
};
struct tBTM_SP_KEYPRESS {
  BD_ADDR bd_addr;
  uint8_t notif_type;
};
struct tBTM_SP_LOC_OOB {
  tBTM_STATUS status;
  BT_OCTET16 c;
  BT_OCTET16 r;
};
struct tBTM_SP_RMT_OOB {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t bd_name[BD_NAME_LEN + 1];
};
struct tBTM_SP_COMPLT {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t bd_name[BD_NAME_LEN + 1];
  tBTM_STATUS status;
};
struct tBTM_SP_UPGRADE {
  BD_ADDR bd_addr;
  BOOLEAN upgrade;
};
union tBTM_SP_EVT_DATA {
  tBTM_SP_IO_REQ io_req;
  tBTM_SP_IO_RSP io_rsp;
  tBTM_SP_CFM_REQ cfm_req;
  tBTM_SP_KEY_NOTIF key_notif;
  tBTM_SP_KEY_REQ key_req;
  tBTM_SP_KEYPRESS key_press;
  tBTM_SP_LOC_OOB loc_oob;
  tBTM_SP_RMT_OOB rmt_oob;
  tBTM_SP_COMPLT complt;
  tBTM_SP_UPGRADE upgrade;
};

void BTM_IoCapRsp(const uint8_t* bd_addr, uint8_t io_cap, uint8_t oob, uint8_t auth_req);
void BTM_ConfirmReqReply(tBTM_STATUS res, const uint8_t* bd_addr);
void BTM_PasskeyReqReply(tBTM_STATUS res, const uint8_t* bd_addr, uint32_t passkey);
void BTM_SendKeypressNotif(const uint8_t* bd_addr, uint8_t type);
tBTM_STATUS BTM_ReadLocalOobData();
void BTM_RemoteOobDataReply(tBTM_STATUS res, const uint8_t* bd_addr, const BT_OCTET16 c, const BT_OCTET16 r);

// The out-of-band data block: total length (2, little-endian), the local
// address (least significant byte first), then fields of {length, type, data}.
enum : uint8_t {
  BTM_OOB_NAME_SHORT_TYPE = 0x08,
  BTM_OOB_NAME_COMPLETE_TYPE = 0x09,
  BTM_OOB_BD_ADDR_TYPE = 0x0C,
  BTM_OOB_COD_TYPE = 0x0D,
  BTM_OOB_HASH_C_TYPE = 0x0E,
  BTM_OOB_RAND_R_TYPE = 0x0F,
};
constexpr uint16_t BTM_OOB_MANDATORY_SIZE = 8;
// Returns the block length (0 when p_data is null or max_len is below 8).
uint16_t BTM_BuildOobData(uint8_t* p_data, uint16_t max_len, const BT_OCTET16 c, const BT_OCTET16 r,
                          uint8_t name_len);
// The data of the first field of eir_tag within the block's first data_len
// bytes (and its own total length), with *p_len its length; null and 0 when
// absent or cut short.
const uint8_t* BTM_ReadOobData(const uint8_t* p_data, uint16_t data_len, uint8_t eir_tag, uint8_t* p_len);

// ---- Service discovery ----
// SDP's entry points the discovery uses, registered by SDP (the layer above)
// when it starts.
struct tBTM_SDP_IF {
  BOOLEAN (*init_db)(tSDP_DISCOVERY_DB* p_db, uint32_t len, uint16_t num_uuid, const tSDP_UUID* p_uuid_list,
                     uint16_t num_attr, const uint16_t* p_attr_list);
  BOOLEAN (*service_search)(const BD_ADDR p_bd_addr, tSDP_DISCOVERY_DB* p_db, tSDP_DISC_CMPL_CBACK* p_cb);
  tSDP_DISC_REC* (*find_service)(tSDP_DISCOVERY_DB* p_db, uint16_t uuid16, tSDP_DISC_REC* p_start_rec);
  tSDP_DISC_REC* (*find_attribute)(tSDP_DISCOVERY_DB* p_db, uint16_t attr_id, tSDP_DISC_REC* p_start_rec);
  uint32_t (*create_record)();
  BOOLEAN (*delete_record)(uint32_t handle);
  BOOLEAN (*add_attribute)(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len,
                           const uint8_t* p_val);
  BOOLEAN (*add_protocol_list)(uint32_t handle, uint16_t num_elem, const tSDP_PROTOCOL_ELEM* p_elem_list);
  BOOLEAN (*add_uuid_sequence)(uint32_t handle, uint16_t attr_id, uint16_t num_uuids, const uint16_t* p_uuids);
};
void BTM_RegisterSdp(const tBTM_SDP_IF* p_if);

// The callback gets the SDP result of the last search, or null when a
// controller reset ended the discovery.
using tBTM_CMPL_CB_SDP = void(void* p_result);
void BTM_SetDiscoveryParams(uint16_t num_uuid, const tSDP_UUID* p_uuid_list, uint16_t num_attr,
                            const uint16_t* p_attr_list);
tBTM_STATUS BTM_StartDiscovery(tBTM_CMPL_CB_SDP* p_cmpl_cb, const BD_ADDR p_rem_addr);
tSDP_DISC_REC* BTM_FindService(uint16_t service_uuid, tSDP_DISC_REC* p_start_rec);
tSDP_DISC_REC* BTM_FindAttribute(uint16_t attr_id, tSDP_DISC_REC* p_start_rec);
int32_t BTM_AddSDPRecord(const uint8_t* p_uuid128, const char* p_service_name, uint8_t scn);
int32_t BTM_DelSDPRecord(int32_t handle);
