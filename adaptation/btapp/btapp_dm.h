// The device-management adaptation: the framework's device-manager methods
// (tunnel ids 1-23, 38, 39), the profile layer's device-management events
// turned into tunnel signals, and the state both share.
//
// Threads: the tunnel's server thread only copies each method record into a
// mail for the application task; the handlers, the event handler and every
// piece of state below run and live in the application task. The protocol
// task's callbacks copy and mail; the little they read of the state (the
// discovery state) is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

#define BTAPP_TRC(kind, ...)                                                         \
  do {                                                                               \
    if (appl_trace_level.load(std::memory_order_relaxed) > (kind))                   \
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, (kind)), __VA_ARGS__);  \
  } while (0)
#define BTAPP_ERROR(...) BTAPP_TRC(TRACE_TYPE_ERROR, __VA_ARGS__)
#define BTAPP_WARNING(...) BTAPP_TRC(TRACE_TYPE_WARNING, __VA_ARGS__)
#define BTAPP_API(...) BTAPP_TRC(TRACE_TYPE_API, __VA_ARGS__)
#define BTAPP_EVENT(...) BTAPP_TRC(TRACE_TYPE_EVENT, __VA_ARGS__)
#define BTAPP_DEBUG(...) BTAPP_TRC(TRACE_TYPE_DEBUG, __VA_ARGS__)

// Application-task event: the profile layer reports Bluetooth enabled.
constexpr uint16_t BTAPP_DM_BTA_ENABLED_EVT = 0x1000;

// Mail events and layer-specific ranges of the application task.
constexpr uint16_t BTAPP_DM_SEC_MAIL_EVT = 0x0201;     // layer-specific: security event
constexpr uint16_t BTAPP_DM_SEARCH_MAIL_EVT = 0x0202;  // below 0x100 search, 0x1xx discovery
constexpr uint16_t BTAPP_DM_DISC_LAYER = 0x100;
// A method record handed over by the server thread: 0x200 + method id.
constexpr uint16_t BTAPP_DM_METHOD_LAYER = 0x200;
// Method mails waiting at once; more are dropped (the framework sends one at a time).
constexpr int BTAPP_DM_MAX_METHOD_MAILS = 32;
// A job handed back to the application task: this layer-specific value.
constexpr uint16_t BTAPP_DM_JOB_LAYER = 0x300;
// The protocol task's message class of the adaptation's jobs.
constexpr uint16_t BTAPP_DM_JOB_EVT = BTU_EVT_DM_JOB;

// The stack's state (device manager, SDP, HCI) belongs to the protocol task:
// what a method handler does with it runs there as a job, with a copy of its
// data; what follows in the adaptation's own state comes back to the
// application task the same way. Jobs waiting at once are bounded like the
// method mails; one beyond is dropped and logged. False when dropped.
using tBTAPP_DM_JOB_FN = void (*)(const uint8_t* p_data, uint16_t len);
bool btapp_dm_post_job(uint8_t task, tBTAPP_DM_JOB_FN fn, const void* p_data, uint16_t len);
// Hands one job message to its task (tests that play the tasks run it at once).
void btapp_dm_send_job(uint8_t task, BT_HDR* p_msg);
// Runs a job message (the caller frees it).
void btapp_dm_run_job(const BT_HDR* p_msg);
// The protocol task's handler of the job class: runs the job and frees it.
void btapp_dm_job_evt(BT_HDR* p_msg);
// Registers the job class with the protocol task (from btapp_dm_init).
void btapp_dm_jobs_init();

// What the start-up code above gives this adaptation: what it does when the
// profile layer reports Bluetooth on or off (protocol task: start sleep mode
// and AMP, note the disable), the peers whose links keep role switch off,
// and the daemon's scheduling change for AMP links. Any may be null.
struct tBTAPP_DM_MAIN_HOOKS {
  void (*bta_enabled)();
  void (*bta_disabled)();
  uint8_t (*slave_exception)(const BD_ADDR bd_addr);
  int (*nice_change)(uint8_t id, uint8_t change);
};
void btapp_dm_register_main_hooks(const tBTAPP_DM_MAIN_HOOKS* p_hooks);

// What other adaptations give this one; each may stay null (that adaptation
// is not built): the framework-socket channel lookup and record registrations
// of the Bluetooth-socket adaptation, the HID host's device removal, the audio
// gateway's connection test and the file-transfer server's disable.
struct tBTAPP_DM_PEER_HOOKS {
  uint8_t (*bts_convert_rc_chan_to_scn)(uint16_t rc_chan);  // 0: none
  uint32_t (*bts_register_sdp_pbs)(uint8_t scn, const char* name);
  uint32_t (*bts_register_sdp_ftp)(uint8_t scn, const char* name);
  void (*fts_disable)();
  void (*hh_remove_device)(const BD_ADDR bd_addr);
  bool (*ag_service_connected)(const BD_ADDR bd_addr, uint8_t service);
  uint32_t (*bts_register_sdp_ops)(uint8_t scn, const char* name);
};
void btapp_dm_register_peer_hooks(const tBTAPP_DM_PEER_HOOKS* p_hooks);
// What is registered now (null for none): an adaptation adds its own hooks to it.
const tBTAPP_DM_PEER_HOOKS* btapp_dm_get_peer_hooks();
// The audio gateway's answer: a connection of that service to the peer.
bool btapp_dm_ag_connected(const BD_ADDR bd_addr, uint8_t service);

// Discovery state.
enum : uint8_t {
  BTAPP_DM_DISC_IDLE = 0,
  BTAPP_DM_DISC_SEARCH = 1,    // device search (inquiry)
  BTAPP_DM_DISC_SCN = 2,       // service-channel query
  BTAPP_DM_DISC_SERVICES = 3,  // service discovery
  BTAPP_DM_DISC_QT = 4,        // the quick-transfer search owns discovery
};
// Written by the application task only; atomic because the protocol task's
// callbacks read it.
extern std::atomic<uint8_t> btapp_dm_discovery_in_progress;

constexpr size_t BTAPP_DM_PENDING_REC_LEN = 4100;
// The one deferred request: 1 START_DISCOVERY, 2 GET_REMOTE_SERVICE_CHANNEL.
struct tBTAPP_DM_PENDING {
  uint32_t code;
  uint16_t len;  // bytes of rec held
  uint8_t rec[BTAPP_DM_PENDING_REC_LEN];
};
extern tBTAPP_DM_PENDING btapp_dm_pending;
// 1: a search is being cancelled for a service-channel query; 2: it was, and runs again.
struct tBTAPP_POSSIBLE_CANCEL {
  uint32_t code;
  uint16_t len;
  uint8_t rec[BTAPP_DM_PENDING_REC_LEN];
};
extern tBTAPP_POSSIBLE_CANCEL btapp_possible_cancel;

// Last scan mode the framework set (0..3), initially 1.
extern uint8_t btapp_curr_set_mode;
extern uint8_t btapp_dm_remove_bonding_pending;
extern BD_ADDR btapp_dm_remove_bonding_pending_bda;

constexpr int BTAPP_DM_LINK_UP_MAX = 7;
struct tBTAPP_DM_LINK_UP {
  BD_ADDR bd_addr;
  uint8_t link_up;
  uint8_t in_use;
};

// The held simple-pairing confirm request.
struct tBTAPP_DM_CFM_REQ {
  BD_ADDR bd_addr;
  uint32_t num_val;
  uint8_t just_works;
  tGKI_TIMER_LIST_ENTRY timer;
  uint8_t pending;
  uint32_t dev_class;  // byte 0 << 16 | byte 1 << 8 | byte 2
  uint8_t loc_auth_req;
  uint8_t rmt_auth_req;
};

struct tBTAPP_DM_CB {
  BD_ADDR bond_bda;
  uint8_t bonding;
  uint8_t auth_held;  // 1: held_rec waits for the bonding peer's link-up
  uint8_t held_rec[DTUN_AUTH_COMP_LEN];
  tBTAPP_DM_LINK_UP link_up[BTAPP_DM_LINK_UP_MAX];
  tBTAPP_DM_CFM_REQ cfm;
  BD_ADDR disc_bda;  // peer of the running service discovery
  BD_ADDR name_bda;  // peer of the last name request
  uint8_t allow_pairing;
  uint8_t connect_only;
  tGKI_TIMER_LIST_ENTRY pin_neg_timer;  // method 10's one-second wait
  BD_ADDR pin_neg_bda;
};
extern tBTAPP_DM_CB btapp_dm_cb;

// Supported-services and all-services masks.
constexpr uint32_t BTAPP_DM_SUPPORTED_SERVICES = 0x140060;
constexpr uint32_t BTAPP_DM_ALL_SERVICES = 0x1FFFFFFF;

// Start-up and Bluetooth on/off (application task).
void btapp_startup();
void btapp_dm_init();
uint8_t btapp_dm_enable_bt();
void btapp_dm_disable_bt();
// Mail 0x0201/0x0202; always 1 (the task frees the buffer).
int BTAPP_DmHandleEvents(BT_HDR* p_msg);
// Test-mode results of the test-mode module.
void btapp_dm_testmode_cback(uint8_t event, void* p_data);

// The tunnel's entry for every method: copies the record into a mail for the
// application task (server thread).
void btapp_dm_post_method(const uint8_t* p_rec, uint16_t len);
// Runs one method record (application task); len = parameter bytes.
void btapp_dm_run_method(const uint8_t* p_rec, uint16_t len);

// Method handlers (application task). Each gets the whole record; its
// parameter length is at least the tunnel table's minimum.
void btapp_dm_GetLocalInfo(const uint8_t* p_rec, uint16_t len);
void btapp_dm_DiscoverDevices(const uint8_t* p_rec, uint16_t len);
void btapp_dm_CancelDiscovery(const uint8_t* p_rec, uint16_t len);
void btapp_dm_GetRemoteServiceChannel(const uint8_t* p_rec, uint16_t len);
void btapp_dm_GetRemoteServices(const uint8_t* p_rec, uint16_t len);
void btapp_dm_GetAllRemoteServices(const uint8_t* p_rec, uint16_t len);
void btapp_dm_CreateBonding(const uint8_t* p_rec, uint16_t len);
void btapp_dm_RemoveBonding(const uint8_t* p_rec, uint16_t len);
void btapp_dm_PinReply(const uint8_t* p_rec, uint16_t len);
void btapp_dm_PinNegReply(const uint8_t* p_rec, uint16_t len);
void btapp_dm_AuthorizeRsp(const uint8_t* p_rec, uint16_t len);
void btapp_dm_SetMode(const uint8_t* p_rec, uint16_t len);
void btapp_dm_SetName(const uint8_t* p_rec, uint16_t len);
void btapp_dm_ResolveName(const uint8_t* p_rec, uint16_t len);
void btapp_dm_AddDev(const uint8_t* p_rec, uint16_t len);
void btapp_dm_SspConfirmReply(const uint8_t* p_rec, uint16_t len);
void btapp_dm_DiscRmtDev(const uint8_t* p_rec, uint16_t len);
void btapp_dm_AddSDPRecord(const uint8_t* p_rec, uint16_t len);
void btapp_dm_DelSDPRecord(const uint8_t* p_rec, uint16_t len);
void btapp_dm_SetTestMode(const uint8_t* p_rec, uint16_t len);
void btapp_dm_FetchRemoteDiInfo(const uint8_t* p_rec, uint16_t len);
void btapp_dm_BlockDev(const uint8_t* p_rec, uint16_t len);
void btapp_dm_loc_oob(const uint8_t* p_rec, uint16_t len);
void btapp_dm_sdp_add_record(const uint8_t* p_rec, uint16_t len);
void btapp_dm_sdp_remove_record(const uint8_t* p_rec, uint16_t len);

// Resumes deferred work; called whenever a discovery ends.
void btapp_dm_check_pending();
void btapp_dm_RecoverScanMode();
void btapp_dm_DisableScanMode();
void btapp_dm_add_remove_eir(uint32_t handle, bool add);

// The three callbacks given to the device-management module (protocol task):
// each copies its event into a mail for the application task.
union tBTA_DM_SEC_CBACK_DATA;
union tBTA_DM_SEARCH;
void btui_security_cback(uint8_t event, tBTA_DM_SEC_CBACK_DATA* p_data);
void btui_search_cb(uint8_t event, tBTA_DM_SEARCH* p_data);
void btui_discover_cb(uint8_t event, tBTA_DM_SEARCH* p_data);
// The event side's search and discovery callbacks, which the methods hand to
// the device-management module, and its blocked-device list: registered by
// btapp_dm_init, so that the methods call no event code by name.
struct tBTAPP_DM_EVT_HOOKS {
  void (*search_cb)(uint8_t event, tBTA_DM_SEARCH* p_data);
  void (*discover_cb)(uint8_t event, tBTA_DM_SEARCH* p_data);
  void (*set_dev_block)(const uint8_t* bd_addr, uint8_t block);
};
void btapp_dm_register_evt_hooks(const tBTAPP_DM_EVT_HOOKS* p_hooks);
// One mailed method record (application task).
void btapp_dm_method_mail(BT_HDR* p_msg);

// Events (application task), from the mails of the callbacks below.
void btapp_dm_handle_events(uint16_t event, const uint8_t* p_data, uint16_t len);
// Frees the Device ID buffer, or marks it to be freed once the discovery
// that SDP is filling it for has been reported.
void btapp_dm_free_di_db();
void btapp_dm_search_handle_events(uint16_t event, const uint8_t* p_data, uint16_t len);
void btapp_dm_discover_handle_events(uint16_t event, const uint8_t* p_data, uint16_t len);
// Moves the inquiry record at `index` up to its place by RSSI + bonus.
void btapp_dm_sort_inq_db(int index);
void btapp_dm_check_remove_bonding_pending(const BD_ADDR bd_addr);
// Deletes the peer's record (application task); a store that fails is
// reported to the framework with DTUN_DM_ERROR.
void btapp_dm_delete_bonded(const BD_ADDR bd_addr);
// The held confirm request, sent (application task, or its timer).
void btapp_dm_ssp_cfm_req(tGKI_TIMER_LIST_ENTRY* p_tle);

// The peer's record: from the device database, else the inquiry database,
// else null (application task; the audio gateway's adaptation uses it).
struct tBTUI_DEVICE_RECORD;
tBTUI_DEVICE_RECORD* btapp_dm_db_get_device_info(const BD_ADDR bd_addr);

// The blocked-device list and its connect filter (protocol task).
void btapp_dm_set_dev_block(const BD_ADDR bd_addr, uint8_t block);
uint8_t connect_filter_callback(const uint8_t* bd_addr, const uint8_t* dev_class);

// Class of device as the signals carry it.
inline uint32_t btapp_dm_cod_value(const uint8_t* c) {
  return static_cast<uint32_t>(c[0]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[2];
}
