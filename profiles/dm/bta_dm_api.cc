// The device-management module's API: posting calls build a message for the
// protocol task; the synchronous calls read the device manager's state.
#include <algorithm>
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_co.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"

namespace {

// A zeroed message of type T with its event, or null without a buffer.
template <typename T>
T* dm_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  // Zeroing makes every field that a caller leaves unset read as 0, FALSE or null. BTA_DmAddDevice
  // and BTA_DmPinReply rely on this when they skip optional fields.
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  // The cast needs BT_HDR to be the first member of T, as it is in the message structs of
  // bta_dm_int.h. It also holds when T is BT_HDR itself.
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}

// A message that carries only a peer address.
template <typename T>
void post_addr(uint16_t event, const BD_ADDR bd_addr) {
  T* p = dm_msg<T>(event);
  if (p == nullptr) return;
  // T must have a bd_addr member, and the caller's address must not be null. The bytes are copied,
  // so the caller may reuse its array once this returns.
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  bta_sys_sendmsg(p);
}

// Without a buffer the request is dropped and the caller is not told. BTA_DisableBluetooth and
// BTA_EnableTestMode build the same bare message themselves because they have to report that case.
void post_bare(uint16_t event) {
  BT_HDR* p = dm_msg<BT_HDR>(event);
  if (p != nullptr) bta_sys_sendmsg(p);
}

}  // namespace

// ---- Enable, disable, local settings ----

uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK* p_cback) {
  // Refused while a disable is in progress, before anything is registered. This runs in the
  // caller's task, which is why the flag is an atomic outside the control block.
  if (bta_dm_disabling.load()) return 1;
  // The control block and the framework's EIR hook are the protocol task's:
  // the enable action clears the one and installs the other.
  bta_sys_register(BTA_ID_DM, &bta_dm_reg);
  // Both handlers are registered before the enable message is posted, so the protocol task has
  // them when it takes that message. If no buffer is left below, the registrations stay and the
  // caller gets 1.
  bta_sys_register(BTA_ID_DM_SEARCH, &bta_dm_search_reg);
  auto* p = dm_msg<tBTA_DM_API_ENABLE>(BTA_DM_API_ENABLE_EVT);
  if (p == nullptr) return 1;
  p->p_sec_cback = p_cback;
  bta_sys_sendmsg(p);
  // 0 says that the message was posted, not that Bluetooth is up: the enable action runs later in
  // the protocol task.
  return 0;
}

// Returns 0 once the request is posted and 1 without a buffer. The disabling flag is not set here,
// so a 0 does not mean that the disable has begun.
uint8_t BTA_DisableBluetooth() {
  BT_HDR* p = dm_msg<BT_HDR>(BTA_DM_API_DISABLE_EVT);
  if (p == nullptr) return 1;
  bta_sys_sendmsg(p);
  return 0;
}

void BTA_DmSetDeviceName(const char* p_name) {
  auto* p = dm_msg<tBTA_DM_API_SET_NAME>(BTA_DM_API_SET_NAME_EVT);
  if (p == nullptr) return;
  // A null name leaves the zeroed array as it is and posts an empty name. A longer name is cut so
  // that the last byte stays free for the terminator, which strncpy does not write when it cuts.
  if (p_name != nullptr) std::strncpy(p->name, p_name, BTA_DM_NAME_LEN - 1);
  p->name[BTA_DM_NAME_LEN - 1] = 0;
  bta_sys_sendmsg(p);
}

void BTA_DmSetVisibility(uint8_t disc_mode, uint8_t conn_mode) {
  auto* p = dm_msg<tBTA_DM_API_SET_VISIBILITY>(BTA_DM_API_SET_VISIBILITY_EVT);
  if (p == nullptr) return;
  p->disc_mode = disc_mode;
  p->conn_mode = conn_mode;
  bta_sys_sendmsg(p);
}

void BTA_DmSetAfhChannels(uint8_t first, uint8_t last) {
  auto* p = dm_msg<tBTA_DM_API_SET_AFH_CHANNELS>(BTA_DM_API_SET_AFH_CHANNELS_EVT);
  if (p == nullptr) return;
  p->first = first;
  p->last = last;
  bta_sys_sendmsg(p);
}

void BTA_DmRegWifiChanNotif(tBTM_WIFI_CHAN_CBACK* p_cback, BOOLEAN is_register) {
  auto* p = dm_msg<tBTA_DM_API_REG_WIFI_CHAN_NOTIF>(BTA_DM_API_REG_WIFI_CHAN_NOTIF_EVT);
  if (p == nullptr) return;
  p->is_register = is_register;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

void BTA_DmSignalStrength(tBTA_SIG_STRENGTH_MASK mask, uint16_t period, BOOLEAN start) {
  auto* p = dm_msg<tBTA_DM_API_SIG_STRENGTH>(BTA_DM_API_SIG_STRENGTH_EVT);
  if (p == nullptr) return;
  p->mask = mask;
  p->period = period;
  p->start = start;
  bta_sys_sendmsg(p);
}

void BTA_DmWriteInqTxPower(int8_t tx_power) {
  auto* p = dm_msg<tBTA_DM_API_TX_INQPWR>(BTA_DM_API_TX_INQPWR_EVT);
  if (p == nullptr) return;
  p->tx_power = tx_power;
  bta_sys_sendmsg(p);
}

uint8_t BTA_EnableTestMode() {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_API)) LogMsg(BTA_DM_TRACE_API, "BTA_EnableTestMode");
  BT_HDR* p = dm_msg<BT_HDR>(BTA_DM_API_ENABLE_TEST_MODE_EVT);
  // Unlike BTA_DisableTestMode, this call tells its caller when the request could not be posted.
  if (p == nullptr) return 1;
  bta_sys_sendmsg(p);
  return 0;
}

void BTA_DisableTestMode() {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_API)) LogMsg(BTA_DM_TRACE_API, "BTA_DisableTestMode");
  post_bare(BTA_DM_API_DISABLE_TEST_MODE_EVT);
}

// ---- Security and bonding ----

void BTA_DmAddDevice(const BD_ADDR bd_addr, const uint8_t* p_dc, const uint8_t* p_link_key,
                     tBTA_SERVICE_MASK trusted_mask, BOOLEAN is_trusted, uint8_t key_type, uint8_t io_cap) {
  auto* p = dm_msg<tBTA_DM_API_ADD_DEVICE>(BTA_DM_API_ADD_DEVICE_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->tm = trusted_mask;
  p->is_trusted = is_trusted;
  p->io_cap = io_cap;
  // The key type travels only with a key. With a null p_link_key and key_type 4, the message
  // carries link_key_known 0 and key_type 0, so a reader must test link_key_known first.
  if (p_link_key != nullptr) {
    p->link_key_known = TRUE;
    p->key_type = key_type;
    std::memcpy(p->link_key, p_link_key, LINK_KEY_LEN);
  }
  // The device class is optional in the same way and independent of the key: either, both or
  // neither may be given.
  if (p_dc != nullptr) {
    p->dc_known = TRUE;
    std::memcpy(p->dc, p_dc, DEV_CLASS_LEN);
  }
  bta_sys_sendmsg(p);
}

void BTA_DmBond(const BD_ADDR bd_addr) { post_addr<tBTA_DM_API_BOND>(BTA_DM_API_BOND_EVT, bd_addr); }

void BTA_DmBondCancel(const BD_ADDR bd_addr) {
  post_addr<tBTA_DM_API_BOND_CANCEL>(BTA_DM_API_BOND_CANCEL_EVT, bd_addr);
}

void BTA_DmPinReply(const BD_ADDR bd_addr, BOOLEAN accept, uint8_t pin_len, const uint8_t* p_pin) {
  auto* p = dm_msg<tBTA_DM_API_PIN_REPLY>(BTA_DM_API_PIN_REPLY_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  // A PIN is 1..16 bytes: an accept without one is a refusal, a longer one is cut.
  p->accept = (accept && pin_len > 0 && p_pin != nullptr) ? TRUE : FALSE;
  if (p->accept) {
    // The clipped length also bounds the copy below, so a pin_len of 20 sends 16 bytes and stays
    // inside p_pin. On a refusal pin_len stays 0 and no PIN byte is copied.
    p->pin_len = std::min<uint8_t>(pin_len, BTA_DM_PIN_MAX_LEN);
    std::memcpy(p->p_pin, p_pin, p->pin_len);
  }
  bta_sys_sendmsg(p);
}

void BTA_DmAuthorizeReply(const BD_ADDR bd_addr, tBTA_SERVICE_ID service, uint8_t response) {
  auto* p = dm_msg<tBTA_DM_API_AUTH_REPLY>(BTA_DM_API_AUTH_REPLY_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->service = service;
  p->response = response;
  bta_sys_sendmsg(p);
}

void BTA_DmConfirm(const BD_ADDR bd_addr, BOOLEAN accept) {
  auto* p = dm_msg<tBTA_DM_API_CONFIRM>(BTA_DM_API_CONFIRM_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->accept = accept;
  bta_sys_sendmsg(p);
}

void BTA_DmPasskeyCancel(const BD_ADDR bd_addr) {
  post_addr<tBTA_DM_API_PASKY_CANCEL>(BTA_DM_API_PASKY_CANCEL_EVT, bd_addr);
}

void BTA_DmLocalOob() { post_bare(BTA_DM_API_LOC_OOB_EVT); }

void BTA_DmAddAmpKey(const BD_ADDR bd_addr, const uint8_t* p_key, uint8_t key_type) {
  auto* p = dm_msg<tBTA_DM_API_ADD_AMPKEY>(BTA_DM_API_ADD_AMPKEY_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  if (p_key != nullptr) std::memcpy(p->amp_key, p_key, BTM_AMP_KEY_LEN);
  p->key_type = key_type;
  bta_sys_sendmsg(p);
}

void bta_dm_ci_io_req(const BD_ADDR bd_addr, uint8_t io_cap, uint8_t oob_data, BOOLEAN mitm_required) {
  auto* p = dm_msg<tBTA_DM_CI_IO_REQ>(BTA_DM_CI_IO_REQ_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->io_cap = io_cap;
  p->oob_data = oob_data;
  p->mitm_required = mitm_required;
  bta_sys_sendmsg(p);
}

void bta_dm_ci_rmt_oob(BOOLEAN accept, const BD_ADDR bd_addr, const BT_OCTET16 c, const BT_OCTET16 r) {
  auto* p = dm_msg<tBTA_DM_CI_RMT_OOB>(BTA_DM_CI_RMT_OOB_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  // C and R are copied whatever accept says, so a refusal must also pass two readable arrays of
  // BT_OCTET16_LEN bytes.
  std::memcpy(p->c, c, BT_OCTET16_LEN);
  std::memcpy(p->r, r, BT_OCTET16_LEN);
  p->accept = accept;
  bta_sys_sendmsg(p);
}

// ---- Link policy and EIR ----

void BTA_DmLinkPolicy(const BD_ADDR bd_addr, tBTA_DM_LP_MASK policy_mask, BOOLEAN set) {
  auto* p = dm_msg<tBTA_DM_API_LINK_POLICY>(BTA_DM_API_LINK_POLICY_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->policy_mask = policy_mask;
  p->set = set;
  bta_sys_sendmsg(p);
}

namespace {
void post_eir_uuid(const tSDP_UUID* p_uuid, BOOLEAN is_add) {
  // Tested before a buffer is taken, so that this early return has nothing to free.
  if (p_uuid == nullptr) return;
  auto* p = dm_msg<tBTA_DM_API_UPDATE_EIR_UUID>(BTA_DM_API_UPDATE_EIR_UUID_EVT);
  if (p == nullptr) return;
  p->is_add = is_add;
  // The whole UUID is copied into the message, so the caller's object need not outlive the call.
  p->uuid = *p_uuid;
  bta_sys_sendmsg(p);
}
}  // namespace

void BTA_DmEirAddUUID(const tSDP_UUID* p_uuid) { post_eir_uuid(p_uuid, TRUE); }
void BTA_DmEirRemoveUUID(const tSDP_UUID* p_uuid) { post_eir_uuid(p_uuid, FALSE); }

// ---- Synchronous calls ----

BOOLEAN BTA_DmIsDeviceUp() {
  // The call runs in the caller's task but reads state that the protocol task changes, so
  // scheduling is held off for the read. Each lock needs its unlock before any return.
  GKI_sched_lock();
  const BOOLEAN up = BTM_IsDeviceUp();
  GKI_sched_unlock();
  return up;
}

BOOLEAN BTA_DmIsMaster(const BD_ADDR bd_addr) {
  // The result of BTM_GetRole is not tested. If it leaves role unwritten, the undefined role stays
  // and the answer is FALSE.
  uint8_t role = BTM_ROLE_UNDEFINED;
  GKI_sched_lock();
  BTM_GetRole(bd_addr, &role);
  GKI_sched_unlock();
  if (bta_dm_trace_on(BT_TRACE_LEVEL_API)) LogMsg(BTA_DM_TRACE_API, "BTA_DmIsMaster role:x%x", role);
  return role == BTM_ROLE_MASTER ? TRUE : FALSE;
}

tBTA_STATUS BTA_DmGetCachedRemoteName(const BD_ADDR bd_addr, uint8_t** pp_cached_name) {
  *pp_cached_name = nullptr;
  GKI_sched_lock();
  uint8_t flags = 0;
  char* p_name = BTM_SecReadDevName(bd_addr);
  // A pointer alone is not enough: the flags must be readable and have the name-known bit set. The
  // order matters, since flags is meaningful only after BTM_GetSecurityFlags succeeds. In any
  // other case the caller gets BTA_FAILURE and a null name.
  const bool known = p_name != nullptr && BTM_GetSecurityFlags(bd_addr, &flags) && (flags & BTM_SEC_NAME_KNOWN);
  GKI_sched_unlock();
  if (!known) return BTA_FAILURE;
  *pp_cached_name = reinterpret_cast<uint8_t*>(p_name);
  return BTA_SUCCESS;
}

tBTA_STATUS BTA_DmRemoveDevice(const BD_ADDR bd_addr) {
  // A peer with an ACL link up keeps its security record, so the link must be down before the
  // device can be removed.
  if (BTM_IsAclConnectionUp(bd_addr)) return BTA_FAILURE;
  BTM_SecDeleteDevice(bd_addr);
  return BTA_SUCCESS;
}

void BTA_DmRegAmpStatusNotif(tBTA_DM_AMP_STATUS_CBACK*, uint8_t, uint8_t) {
  // No AMP manager in this build: there is no status to report.
}

BOOLEAN BTA_DmUseSsr(const BD_ADDR bd_addr) {
  const tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(bd_addr);
  // An unknown peer counts as not using subrating. The bit is 0x10, so info 0x11 gives TRUE and
  // info 0x01 gives FALSE; the conditional turns the masked value into a plain TRUE.
  return (p_dev != nullptr && (p_dev->info & BTA_DM_DI_USE_SSR)) ? TRUE : FALSE;
}

uint8_t BTA_DmSwitchStack(uint8_t stack) { return stack; }

tBTA_STATUS BTA_DmGetDiRecord(uint8_t get_record_index, tSDP_DI_GET_RECORD* p_device_info,
                              tSDP_DISCOVERY_DB* p_db) {
  // Every SDP status other than success becomes BTA_FAILURE, so the caller cannot tell the causes
  // apart.
  return SDP_GetDiRecord(get_record_index, p_device_info, p_db) == SDP_SUCCESS ? BTA_SUCCESS : BTA_FAILURE;
}

tBTA_STATUS BTA_DmGetLocalDiRecord(tSDP_DI_GET_RECORD* p_device_info, uint32_t* p_handle) {
  return SDP_GetLocalDiRecord(p_device_info, p_handle) == SDP_SUCCESS ? BTA_SUCCESS : BTA_FAILURE;
}

tBTA_STATUS BTA_DmSetLocalDiRecord(const tSDP_DI_RECORD* p_device_info, uint32_t* p_handle) {
  // di_handle has three slots. Testing before the SDP call avoids registering a record whose
  // handle could not be kept. With three held, a primary record is refused as well.
  if (bta_dm_di_cb.di_num >= 3) return BTA_FAILURE;
  if (SDP_SetLocalDiRecord(p_device_info, p_handle) != SDP_SUCCESS) return BTA_FAILURE;
  // Only non-primary records take a slot: with di_num 1 the handle goes to di_handle[1] and di_num
  // becomes 2. The handle of a primary record reaches the caller through p_handle alone.
  if (!p_device_info->primary_record) {
    bta_dm_di_cb.di_handle[bta_dm_di_cb.di_num] = *p_handle;
    bta_dm_di_cb.di_num++;
  }
  // Reached only once SDP has accepted the record, primary or not, so a failed call adds no UUID.
  bta_sys_add_uuid(UUID_SERVCLASS_PNP_INFORMATION);
  return BTA_SUCCESS;
}
