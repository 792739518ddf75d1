// The generic socket API's calls: the posting functions build a request and
// post it to the protocol task; the direct ones answer in the caller's task.
#include <cstring>

#include "devmgr/btm_api.h"
#include "gap/gap_api.h"
#include "l2cap/l2c_api.h"
#include "profiles/jv/bta_jv_int.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"

namespace {

// Builds a request in a GKI buffer for the posting functions. T must begin with a BT_HDR, because
// the event is written through a cast to that type, and must be plain data, because it is filled
// by memset and no constructor runs. Returns null when GKI has no buffer, which the callers turn
// into BTA_JV_FAILURE.
template <typename T>
T* jv_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  // Fields a caller leaves alone read as zero or null in the protocol task. Several functions
  // share a request type and set only part of it, so they depend on this.
  std::memset(p, 0, sizeof(T));
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}

// For requests that carry nothing but their event number. Here as in the other posting functions,
// the buffer is handed over by bta_sys_sendmsg and must not be touched after that call.
tBTA_JV_STATUS post_bare(uint16_t event) {
  BT_HDR* p = jv_msg<BT_HDR>(event);
  if (p == nullptr) return BTA_JV_FAILURE;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

// Posts a request whose only argument is a device address. The six address bytes are copied, so
// the caller may reuse its buffer as soon as this returns.
tBTA_JV_STATUS post_bd_addr(uint16_t event, const BD_ADDR bd_addr) {
  if (bd_addr == nullptr) return BTA_JV_FAILURE;
  auto* p = jv_msg<tBTA_JV_API_BD_ADDR>(event);
  if (p == nullptr) return BTA_JV_FAILURE;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

// An in-use L2CAP block of a GAP handle, or null.
tBTA_JV_L2C_CB* l2c_in_use(uint32_t handle) {
  // Valid handles are 0 to 7 and serve directly as the table index. The handle is unsigned, so
  // this one comparison covers the whole range, and BTA_JV_INVALID_HANDLE fails it too.
  if (handle >= BTA_JV_MAX_L2C_CONN) return nullptr;
  tBTA_JV_L2C_CB* p_cb = &bta_jv_cb.l2c_cb[handle];
  // A block counts as in use exactly when its callback is set; there is no separate flag.
  return jv_get(p_cb->p_cback) != nullptr ? p_cb : nullptr;
}

// Reads a device's flags in the caller's task and tests them against mask. One matching bit is
// enough when mask holds several. A null address and a device without flags both give FALSE, so
// the caller can't tell these from a flag that is clear.
BOOLEAN sec_flag(const BD_ADDR bd_addr, uint8_t mask) {
  uint8_t flags = 0;
  if (bd_addr == nullptr || !BTM_GetSecurityFlags(bd_addr, &flags)) return FALSE;
  return (flags & mask) != 0 ? TRUE : FALSE;
}

}  // namespace

// ---- Enable, disable ----

tBTA_JV_STATUS BTA_JvEnable(tBTA_JV_DM_CBACK* p_cback) {
  BTA_JV_API_TRACE("BTA_JvEnable");
  // This test has to come before the memset below, or a second enable would wipe the channel and
  // record tables of a running module.
  if (p_cback == nullptr || bta_sys_is_register(BTA_ID_JV)) {
    BTA_JV_ERROR_TRACE("JVenable fails");
    return BTA_JV_FAILURE;
  }
  // Zero is the empty state of the tables: a null p_cback marks an L2CAP block as free and a zero
  // sdp_handle marks a record id without a record. Clearing the block therefore empties both at
  // once.
  std::memset(&bta_jv_cb, 0, sizeof(bta_jv_cb));
  // GKI scheduling is held off for the registration alone. Keep the pair matched: a return placed
  // between lock and unlock would leave scheduling locked.
  GKI_sched_lock();
  bta_sys_register(BTA_ID_JV, &bta_jv_reg);
  GKI_sched_unlock();
  auto* p = jv_msg<tBTA_JV_API_ENABLE>(BTA_JV_API_ENABLE_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  // The callback is not stored here; it travels in the request, and the protocol task receives it
  // with the enable event.
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvDisable() {
  BTA_JV_API_TRACE("BTA_JvDisable");
  // Deregistering first makes BTA_JvIsEnable answer FALSE as soon as this returns, even if the
  // protocol task has not yet handled the disable request.
  bta_sys_deregister(BTA_ID_JV);
  post_bare(BTA_JV_API_DISABLE_EVT);
  return BTA_JV_SUCCESS;
}

BOOLEAN BTA_JvIsEnable() { return bta_sys_is_register(BTA_ID_JV); }

// ---- Local and remote device ----

uint16_t BTA_JvGetDiscoverability() { return BTM_ReadDiscoverability(nullptr, nullptr); }

// The mode is passed on unchecked, so a return of 0 says only that the request was posted. Whether
// the mode was accepted is told by the set-discover event.
tBTA_JV_STATUS BTA_JvSetDiscoverability(uint16_t disc_mode) {
  BTA_JV_API_TRACE("BTA_JvSetDiscoverability");
  auto* p = jv_msg<tBTA_JV_API_SET_DISCOVERABILITY>(BTA_JV_API_SET_DISCOVERABILITY_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->disc_mode = disc_mode;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvGetLocalDeviceAddr() {
  BTA_JV_API_TRACE("BTA_JvGetLocalDeviceAddr");
  return post_bare(BTA_JV_API_GET_LOCAL_DEVICE_ADDR_EVT);
}

tBTA_JV_STATUS BTA_JvGetLocalDeviceName() {
  BTA_JV_API_TRACE("BTA_JvGetLocalDeviceName");
  return post_bare(BTA_JV_API_GET_LOCAL_DEVICE_NAME_EVT);
}

tBTA_JV_STATUS BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr) {
  BTA_JV_API_TRACE("BTA_JvGetRemoteDeviceName");
  return post_bd_addr(BTA_JV_API_GET_REMOTE_DEVICE_NAME_EVT, bd_addr);
}

// Walks the inquiry results from the first one on each call, so nothing is remembered between
// calls. The null-buffer form gives the count to loop over with index. With no results at all both
// forms return -1, so a count of 0 never comes back.
int32_t BTA_JvGetPreknownDevice(uint8_t* p_bd_addr, uint32_t index) {
  BTA_JV_API_TRACE("BTA_JvGetPreknownDevice");
  tBTM_INQ_INFO* p_info = BTM_InqFirstResult();
  if (p_info == nullptr) return -1;
  if (p_bd_addr == nullptr) {
    int32_t count = 0;
    // The cap matches the index limit below: with 45 results the count is 40, and the highest
    // index accepted is 39.
    for (; p_info != nullptr && count < BTA_JV_MAX_INQ_RESULTS; p_info = BTM_InqNextResult(p_info)) count++;
    return count;
  }
  if (index >= static_cast<uint32_t>(BTA_JV_MAX_INQ_RESULTS)) return -1;
  // Steps forward index times: index 0 keeps the first result, index 2 moves on twice to the
  // third. If the list ends early p_info becomes null, which the next line turns into -1.
  for (uint32_t i = 0; i < index && p_info != nullptr; i++) p_info = BTM_InqNextResult(p_info);
  if (p_info == nullptr) return -1;
  std::memcpy(p_bd_addr, p_info->results.remote_bd_addr, BD_ADDR_LEN);
  return 0;
}

// Hands on the device manager's own pointer; no copy is made here, so the caller must not free it.
uint8_t* BTA_JvGetDeviceClass() {
  BTA_JV_API_TRACE("BTA_JvGetDeviceClass");
  return BTM_ReadDeviceClass();
}

tBTA_JV_STATUS BTA_JvSetServiceClass(uint32_t service) {
  BTA_JV_API_TRACE("BTA_JvSetServiceClass");
  auto* p = jv_msg<tBTA_JV_API_SET_SERVICE_CLASS>(BTA_JV_API_SET_SERVICE_CLASS_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->service = service;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvSetEncryption(const BD_ADDR bd_addr) {
  BTA_JV_API_TRACE("BTA_JvSetEncryption");
  return post_bd_addr(BTA_JV_API_SET_ENCRYPTION_EVT, bd_addr);
}

BOOLEAN BTA_JvIsAuthenticated(const BD_ADDR bd_addr) { return sec_flag(bd_addr, BTM_SEC_AUTHENTICATED); }
BOOLEAN BTA_JvIsTrusted(const BD_ADDR bd_addr) {
  return sec_flag(bd_addr, BTM_SEC_AUTHENTICATED | BTM_SEC_LINK_KEY_KNOWN);
}
BOOLEAN BTA_JvIsAuthorized(const BD_ADDR bd_addr) { return sec_flag(bd_addr, BTM_SEC_AUTHORIZED); }
BOOLEAN BTA_JvIsEncrypted(const BD_ADDR bd_addr) { return sec_flag(bd_addr, BTM_SEC_ENCRYPTED); }

uint8_t BTA_JvGetSecurityMode() { return BTM_GetSecurityMode(); }

// ---- SCN and PSM ----

tBTA_JV_STATUS BTA_JvGetSCN() {
  BTA_JV_API_TRACE("BTA_JvGetSCN");
  return post_bare(BTA_JV_API_GET_SCN_EVT);
}

// The number is not checked here. A return of 0 means the request was posted, not that the SCN was
// freed.
tBTA_JV_STATUS BTA_JvFreeSCN(uint8_t scn) {
  BTA_JV_API_TRACE("BTA_JvFreeSCN");
  auto* p = jv_msg<tBTA_JV_API_FREE_SCN>(BTA_JV_API_FREE_SCN_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->scn = scn;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

// Unlike BTA_JvGetSCN, which is answered by an event, this allocates at once and returns the PSM
// itself. Nothing is noted in the module's state here, so the caller has to keep the number.
uint16_t BTA_JvGetPSM() {
  BTA_JV_API_TRACE("BTA_JvGetPSM");
  return L2CA_AllocatePSM();
}

// ---- SDP discovery ----

tBTA_JV_STATUS BTA_JvStartDiscovery(const BD_ADDR bd_addr, uint16_t num_uuid, const tSDP_UUID* p_uuid_list,
                                    uint16_t num_attr, const uint16_t* p_attr_list) {
  BTA_JV_API_TRACE("BTA_JvStartDiscovery");
  // The request holds 3 UUIDs and 15 attribute ids.
  if (bd_addr == nullptr || num_uuid > BTA_JV_MAX_UUIDS || num_attr > BTA_JV_MAX_ATTRS ||
      (num_uuid > 0 && p_uuid_list == nullptr) || (num_attr > 0 && p_attr_list == nullptr)) {
    // Lists that are too long are refused outright, never shortened. A null list is accepted when
    // its count is 0.
    return BTA_JV_FAILURE;
  }
  auto* p = jv_msg<tBTA_JV_API_START_DISCOVERY>(BTA_JV_API_START_DISCOVERY_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  // The address and both lists are copied into the request, so the caller's arrays may go once
  // this returns. The record functions differ: they post pointers.
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->num_uuid = num_uuid;
  // The limits checked above keep this loop and the attribute loop inside the request's fixed
  // arrays; raising a limit means enlarging the request as well.
  for (uint16_t i = 0; i < num_uuid; i++) p->uuid_list[i] = p_uuid_list[i];
  p->num_attr = num_attr;
  for (uint16_t i = 0; i < num_attr; i++) p->attr_list[i] = p_attr_list[i];
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvCancelDiscovery() {
  BTA_JV_API_TRACE("BTA_JvCancelDiscovery");
  return post_bare(BTA_JV_API_CANCEL_DISCOVERY_EVT);
}

tBTA_JV_STATUS BTA_JvGetServicesLength(BOOLEAN inc_hdr, uint16_t* p_services_len) {
  BTA_JV_API_TRACE("BTA_JvGetServicesLength");
  auto* p = jv_msg<tBTA_JV_API_GET_SERVICES_LENGTH>(BTA_JV_API_GET_SERVICES_LENGTH_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  // Only the pointer is posted. The lengths are not in the array when this returns; they are there
  // once the services-length event arrives.
  p->p_services_len = p_services_len;
  p->inc_hdr = inc_hdr;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvServiceSelect(uint16_t uuid) {
  BTA_JV_API_TRACE("BTA_JvServiceSelect");
  auto* p = jv_msg<tBTA_JV_API_SERVICE_SELECT>(BTA_JV_API_SERVICE_SELECT_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->uuid = uuid;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

// ---- SDP records ----

namespace {
// Shared by create and update, which differ in the event and the handle. A negative length is
// refused. Length 0 is accepted even with null arrays, since there is then no entry to read.
tBTA_JV_STATUS post_record(uint16_t event, uint32_t handle, const uint16_t* p_ids, uint8_t* const* p_values,
                           const int32_t* p_value_sizes, int32_t array_len) {
  if (array_len < 0 || (array_len > 0 && (p_ids == nullptr || p_values == nullptr || p_value_sizes == nullptr))) {
    return BTA_JV_FAILURE;
  }
  auto* p = jv_msg<tBTA_JV_API_CREATE_RECORD>(event);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->handle = handle;
  // The three arrays are posted as pointers and not copied, so they are still the caller's memory
  // when the protocol task reads them.
  p->p_ids = p_ids;
  p->p_values = p_values;
  p->p_value_sizes = p_value_sizes;
  p->array_len = array_len;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

// One request type serves add attribute, delete attribute and delete record; the event tells them
// apart. Fields that an operation does not need are passed as 0 or null. The value is posted as a
// pointer, not copied.
tBTA_JV_STATUS post_attr(uint16_t event, uint32_t handle, uint16_t attr_id, const uint8_t* p_value,
                         int32_t value_size) {
  auto* p = jv_msg<tBTA_JV_API_ADD_ATTRIBUTE>(event);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->handle = handle;
  p->attr_id = attr_id;
  p->p_value = p_value;
  p->value_size = value_size;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}
}  // namespace

tBTA_JV_STATUS BTA_JvCreateRecord(const uint16_t* p_ids, uint8_t* const* p_values, const int32_t* p_value_sizes,
                                  int32_t array_len) {
  BTA_JV_API_TRACE("BTA_JvCreateRecord");
  // Handle 0 stands for "no record yet", as record ids start at 1. The new id comes back in the
  // create event.
  return post_record(BTA_JV_API_CREATE_RECORD_EVT, 0, p_ids, p_values, p_value_sizes, array_len);
}

tBTA_JV_STATUS BTA_JvUpdateRecord(uint32_t handle, const uint16_t* p_ids, uint8_t* const* p_values,
                                  const int32_t* p_value_sizes, int32_t array_len) {
  BTA_JV_API_TRACE("BTA_JvUpdateRecord");
  return post_record(BTA_JV_API_UPDATE_RECORD_EVT, handle, p_ids, p_values, p_value_sizes, array_len);
}

tBTA_JV_STATUS BTA_JvAddAttribute(uint32_t handle, uint16_t attr_id, const uint8_t* p_value, int32_t value_size) {
  BTA_JV_API_TRACE("BTA_JvAddAttribute");
  // A null value is refused only when it claims to have bytes; null with size 0 is posted.
  if (p_value == nullptr && value_size > 0) return BTA_JV_FAILURE;
  return post_attr(BTA_JV_API_ADD_ATTRIBUTE_EVT, handle, attr_id, p_value, value_size);
}

tBTA_JV_STATUS BTA_JvDeleteAttribute(uint32_t handle, uint16_t attr_id) {
  BTA_JV_API_TRACE("BTA_JvDeleteAttribute");
  return post_attr(BTA_JV_API_DELETE_ATTRIBUTE_EVT, handle, attr_id, nullptr, 0);
}

tBTA_JV_STATUS BTA_JvDeleteRecord(uint32_t handle) {
  BTA_JV_API_TRACE("BTA_JvDeleteRecord");
  // The record is named by its handle alone, so the attribute id and value are only fillers here.
  return post_attr(BTA_JV_API_DELETE_RECORD_EVT, handle, 0, nullptr, 0);
}

int32_t BTA_JvReadRecord(uint32_t handle, uint8_t* p_data, int32_t* p_data_len) {
  BTA_JV_API_TRACE("BTA_JvReadRecord");
  // Record ids start at 1 while the table starts at 0, so id 1 is slot 0 and id 20 is slot 19.
  // Testing for ids below 1 also keeps handle - 1 from wrapping around.
  if (handle < 1 || handle > static_cast<uint32_t>(BTA_JV_MAX_SDP_REC) || p_data == nullptr ||
      p_data_len == nullptr) {
    return -1;
  }
  // Translates the module's record id into the handle SDP knows the record by. A zero slot is an
  // id in range that has no record.
  const uint32_t sdp_handle = jv_get(bta_jv_cb.sdp_handle[handle - 1]);
  if (sdp_handle == 0) return -1;
  return SDP_ReadRecord(sdp_handle, p_data, p_data_len);
}

// ---- L2CAP channels ----

tBTA_JV_STATUS BTA_JvL2capConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint16_t remote_psm, uint16_t rx_mtu,
                                  const BD_ADDR peer_bd_addr, tBTA_JV_L2CAP_CBACK* p_cback) {
  BTA_JV_API_TRACE("BTA_JvL2capConnect");
  if (p_cback == nullptr || peer_bd_addr == nullptr) return BTA_JV_FAILURE;
  auto* p = jv_msg<tBTA_JV_API_L2CAP_CONNECT>(BTA_JV_API_L2CAP_CONNECT_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->sec_mask = sec_mask;
  p->role = role;
  p->remote_psm = remote_psm;
  p->rx_mtu = rx_mtu;
  std::memcpy(p->peer_bd_addr, peer_bd_addr, BD_ADDR_LEN);
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

// The handle is checked in the caller's task, so a bad or free one gives 1 at once and no close is
// posted for it. The block found is sent along with the handle.
tBTA_JV_STATUS BTA_JvL2capClose(uint32_t handle) {
  BTA_JV_API_TRACE("BTA_JvL2capClose");
  tBTA_JV_L2C_CB* p_cb = l2c_in_use(handle);
  if (p_cb == nullptr) return BTA_JV_FAILURE;
  auto* p = jv_msg<tBTA_JV_API_L2CAP_CLOSE>(BTA_JV_API_L2CAP_CLOSE_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->handle = handle;
  p->p_cb = p_cb;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvL2capStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint16_t local_psm, uint16_t rx_mtu,
                                      tBTA_JV_L2CAP_CBACK* p_cback) {
  BTA_JV_API_TRACE("BTA_JvL2capStartServer");
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  auto* p = jv_msg<tBTA_JV_API_L2CAP_SERVER>(BTA_JV_API_L2CAP_START_SERVER_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->sec_mask = sec_mask;
  p->role = role;
  p->local_psm = local_psm;
  p->rx_mtu = rx_mtu;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

// Uses the start request's type with only the PSM filled in; the callback and the other fields
// stay zero from jv_msg.
tBTA_JV_STATUS BTA_JvL2capStopServer(uint16_t local_psm) {
  BTA_JV_API_TRACE("BTA_JvL2capStopServer");
  auto* p = jv_msg<tBTA_JV_API_L2CAP_SERVER>(BTA_JV_API_L2CAP_STOP_SERVER_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->local_psm = local_psm;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

namespace {
// Reads of the direct functions: event 22 (read) or 23 (receive).
tBTA_JV_STATUS l2c_read(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len, bool receive) {
  tBTA_JV_L2C_CB* p_cb = l2c_in_use(handle);
  if (p_cb == nullptr) return BTA_JV_FAILURE;
  tBTA_JV_L2CAP_CBACK* p_cback = jv_get(p_cb->p_cback);
  // The event lives on this stack frame, so the callback has to copy whatever it wants to keep.
  tBTA_JV evt{};
  evt.l2c_read.status = BTA_JV_FAILURE;
  evt.l2c_read.handle = handle;
  evt.l2c_read.req_id = req_id;
  evt.l2c_read.p_data = p_data;
  uint16_t n = 0;
  if (GAP_ConnReadData(static_cast<uint16_t>(handle), p_data, len, &n) == GAP_ST_SUCCESS) {
    evt.l2c_read.status = BTA_JV_SUCCESS;
    if (receive) {
      // Whatever else is queued goes.
      uint32_t left = 0;
      uint16_t dropped = 0;
      // The condition does all the work: count what is queued, then read it into a null buffer to
      // discard it. Say 100 bytes are queued and len is 40: the read above takes 40, left is 60,
      // the next read drops those, and a count of 0 ends the loop. The test of dropped stops it
      // from spinning when a read succeeds but removes nothing.
      while (GAP_GetRxQueueCnt(static_cast<uint16_t>(handle), &left) == GAP_ST_SUCCESS && left != 0 &&
             GAP_ConnReadData(static_cast<uint16_t>(handle), nullptr, 0xFFFF, &dropped) == GAP_ST_SUCCESS &&
             dropped != 0) {
      }
    }
  }
  // Reports only what reached the caller's buffer, 40 in the example above; discarded bytes are
  // not counted.
  evt.l2c_read.len = n;
  if (p_cback != nullptr) p_cback(receive ? BTA_JV_L2CAP_RECEIVE_EVT : BTA_JV_L2CAP_READ_EVT, &evt);
  return BTA_JV_SUCCESS;
}
}  // namespace

tBTA_JV_STATUS BTA_JvL2capRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  BTA_JV_API_TRACE("BTA_JvL2capRead");
  return l2c_read(handle, req_id, p_data, len, false);
}

tBTA_JV_STATUS BTA_JvL2capReceive(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  BTA_JV_API_TRACE("BTA_JvL2capReceive");
  return l2c_read(handle, req_id, p_data, len, true);
}

tBTA_JV_STATUS BTA_JvL2capReady(uint32_t handle, uint32_t* p_data_size) {
  BTA_JV_API_TRACE("BTA_JvL2capReady");
  // Cleared first so that each failure path leaves 0 in the caller's variable. A null p_data_size
  // is allowed and turns the call into a plain check of the handle.
  if (p_data_size != nullptr) *p_data_size = 0;
  if (l2c_in_use(handle) == nullptr) return BTA_JV_FAILURE;
  uint32_t n = 0;
  if (GAP_GetRxQueueCnt(static_cast<uint16_t>(handle), &n) != GAP_ST_SUCCESS) return BTA_JV_FAILURE;
  if (p_data_size != nullptr) *p_data_size = n;
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvL2capWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  BTA_JV_API_TRACE("BTA_JvL2capWrite");
  tBTA_JV_L2C_CB* p_cb = l2c_in_use(handle);
  if (p_cb == nullptr) return BTA_JV_FAILURE;
  auto* p = jv_msg<tBTA_JV_API_L2CAP_WRITE>(BTA_JV_API_L2CAP_WRITE_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->handle = handle;
  p->req_id = req_id;
  p->p_cb = p_cb;
  p->p_data = p_data;
  p->len = len;
  // The callback is taken now and sent along, so the request names the one that was set when the
  // write was posted.
  p->p_cback = jv_get(p_cb->p_cback);
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

// ---- RFCOMM channels ----

tBTA_JV_STATUS BTA_JvRfcommConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t remote_scn,
                                   const BD_ADDR peer_bd_addr, tBTA_JV_RFCOMM_CBACK* p_cback) {
  BTA_JV_API_TRACE("BTA_JvRfcommConnect");
  if (p_cback == nullptr || peer_bd_addr == nullptr) return BTA_JV_FAILURE;
  auto* p = jv_msg<tBTA_JV_API_RFCOMM_CONNECT>(BTA_JV_API_RFCOMM_CONNECT_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->sec_mask = sec_mask;
  p->role = role;
  p->remote_scn = remote_scn;
  std::memcpy(p->peer_bd_addr, peer_bd_addr, BD_ADDR_LEN);
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvRfcommClose(uint32_t handle) {
  BTA_JV_API_TRACE("BTA_JvRfcommClose");
  tBTA_JV_RFC_CB* p_cb = nullptr;
  tBTA_JV_PCB* p_pcb = nullptr;
  // Must succeed before p_cb is used, as both pointers are null until the lookup fills them.
  if (!bta_jv_rfc_find(handle, &p_cb, &p_pcb)) return BTA_JV_FAILURE;
  auto* p = jv_msg<tBTA_JV_API_RFCOMM_CLOSE>(BTA_JV_API_RFCOMM_CLOSE_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->handle = handle;
  p->p_cb = p_cb;
  p->p_pcb = p_pcb;
  // The second byte of the handle picks the session's port: handle 0x0103 is block 3, session 1,
  // and so takes rfc_hdl[1].
  p->port_handle = jv_get(p_cb->rfc_hdl[(handle >> 8) & 0xFF]);
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvRfcommStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t local_scn,
                                       uint8_t max_session, tBTA_JV_RFCOMM_CBACK* p_cback) {
  BTA_JV_API_TRACE("BTA_JvRfcommStartServer");
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  if (max_session == 0) max_session = 1;
  // Together with the line above this brings max_session into 1 to 2 before it is posted: 0
  // becomes 1 and 5 becomes 2. The trace prints the reduced value, not the one asked for.
  if (max_session > BTA_JV_MAX_RFC_SR_SESSION) {
    max_session = BTA_JV_MAX_RFC_SR_SESSION;
    BTA_JV_DEBUG_TRACE("max_session is too big. use max (%d)", max_session);
  }
  auto* p = jv_msg<tBTA_JV_API_RFCOMM_SERVER>(BTA_JV_API_RFCOMM_START_SERVER_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->sec_mask = sec_mask;
  p->role = role;
  p->local_scn = local_scn;
  p->max_session = max_session;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

tBTA_JV_STATUS BTA_JvRfcommStopServer(uint8_t local_scn) {
  BTA_JV_API_TRACE("BTA_JvRfcommStopServer");
  // Only the SCN is set. The rest of the shared start request stays zero, so its callback is null
  // and its max_session is 0.
  auto* p = jv_msg<tBTA_JV_API_RFCOMM_SERVER>(BTA_JV_API_RFCOMM_STOP_SERVER_EVT);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->local_scn = local_scn;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}

namespace {
// Read and write post the same request type, and the event alone gives the direction of p_data: a
// buffer to fill or the bytes to send. The lookup runs in the caller's task, so an unknown handle
// fails at once without an event. The block, session, port handle and callback found now all
// travel with the request.
tBTA_JV_STATUS post_rfc_io(uint16_t event, uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  tBTA_JV_RFC_CB* p_cb = nullptr;
  tBTA_JV_PCB* p_pcb = nullptr;
  if (!bta_jv_rfc_find(handle, &p_cb, &p_pcb)) return BTA_JV_FAILURE;
  auto* p = jv_msg<tBTA_JV_API_RFCOMM_READ>(event);
  if (p == nullptr) return BTA_JV_FAILURE;
  p->handle = handle;
  p->req_id = req_id;
  p->p_data = p_data;
  p->len = len;
  p->p_cb = p_cb;
  p->p_pcb = p_pcb;
  p->port_handle = jv_get(p_cb->rfc_hdl[(handle >> 8) & 0xFF]);
  p->p_cback = p_cb->p_cback;
  bta_sys_sendmsg(p);
  return BTA_JV_SUCCESS;
}
}  // namespace

tBTA_JV_STATUS BTA_JvRfcommRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  BTA_JV_API_TRACE("BTA_JvRfcommRead");
  return post_rfc_io(BTA_JV_API_RFCOMM_READ_EVT, handle, req_id, p_data, len);
}

tBTA_JV_STATUS BTA_JvRfcommReady(uint32_t handle, uint32_t* p_data_size) {
  BTA_JV_API_TRACE("BTA_JvRfcommReady");
  uint16_t size = 0;
  tBTA_JV_STATUS status = BTA_JV_FAILURE;
  tBTA_JV_RFC_CB* p_cb = nullptr;
  tBTA_JV_PCB* p_pcb = nullptr;
  // The order matters: the lookup fills p_cb, and the count is asked only if it succeeded.
  if (bta_jv_rfc_find(handle, &p_cb, &p_pcb) && bta_jv_rfc_rx_queue_cnt(p_cb, handle, &size)) {
    status = BTA_JV_SUCCESS;
  } else {
    // Discards anything a failed count may have left in size, so a failure always reports 0 bytes.
    size = 0;
  }
  if (p_data_size != nullptr) *p_data_size = size;
  return status;
}

tBTA_JV_STATUS BTA_JvRfcommWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  BTA_JV_API_TRACE("BTA_JvRfcommWrite");
  // Shows how a handle splits into zero-based indexes: 0x0103 gives hi 2 and si 1, the low byte
  // being one more than the block's index.
  BTA_JV_DEBUG_TRACE("handle:0x%x, hi:%d, si:%d", handle, (handle & 0xFF) - 1, (handle >> 8) & 0xFF);
  // Success here means the write is queued for the protocol task. The number of bytes accepted
  // comes later, in the write event.
  const tBTA_JV_STATUS status = post_rfc_io(BTA_JV_API_RFCOMM_WRITE_EVT, handle, req_id, p_data, len);
  if (status == BTA_JV_SUCCESS) BTA_JV_API_TRACE("write ok");
  return status;
}

uint16_t BTA_JvRfcommGetPortHdl(uint32_t handle) {
  tBTA_JV_RFC_CB* p_cb = nullptr;
  tBTA_JV_PCB* p_pcb = nullptr;
  // An unknown handle answers with the same value as BTA_JV_INVALID_HANDLE, so callers need only
  // one test for "no port".
  if (!bta_jv_rfc_find(handle, &p_cb, &p_pcb)) return 0xFFFF;
  return jv_get(p_cb->rfc_hdl[(handle >> 8) & 0xFF]);
}
