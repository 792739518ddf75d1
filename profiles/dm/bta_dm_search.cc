// Search and discovery (module 2): an inquiry, then for every device found
// its name, the services its extended inquiry response settles, and one SDP
// search per service left open; discovery of one device, a UUID discovery
// that reports the RFCOMM channel, Device ID discovery, cancel and a queued
// request. Everything but the posting calls runs in the protocol task.
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/scrutil.h"
#include "sdp/sdp_api.h"

// Finds nearby devices, or examines one named device, and reports names, services and raw SDP
// records through the callback given with the request. The posting calls build a message, and
// bta_dm_search_sm_execute looks up the current state and event in a table to pick the actions.
// Stack callbacks mostly just post a further message, so an operation advances one event at a
// time: inquiry, name, one or more SDP searches, result, next device, completion. bta_dm_search_cb
// holds the progress of the one operation that runs at a time, including the SDP database and a
// single queued request. A cancel during a search usually has to wait for the step in progress to
// report back before the queued request may start.
tBTA_DM_SEARCH_CB bta_dm_search_cb;

namespace {

constexpr uint16_t BTA_DM_SDP_DB_SIZE = 4096;
// How long bta_dm_search_result lets a finished device's link stay up before the search moves on
// without the link-down report.
constexpr int32_t BTA_DM_SEARCH_TIMER_MS = 5000;
constexpr uint16_t BTA_DM_SEARCH_CMPL_SEARCH = BTA_DM_API_DISCOVER_EVT;  // layer_specific of a search completion
constexpr uint16_t BTA_DM_SEARCH_CMPL_DI = BTA_DM_API_DI_DISCOVER_EVT;   // of a Device ID completion
// Lies past both the loop bound in bta_dm_find_services and the one in bta_dm_sdp_result, so
// neither loop treats it as a service.
constexpr uint8_t BTA_DM_NO_MORE_SERVICES = BTA_MAX_SERVICE_ID + 1;  // service index after a failed start
constexpr uint8_t BTA_DM_MAX_EIR_UUIDS = 32;
constexpr uint16_t BTA_DM_POLICY_SWITCH = 0x0001;  // master/slave switch bit of the link policy

// The raw records of the current SDP search, copied out with its result.
uint8_t g_disc_raw_data[BTA_DM_SDP_DB_SIZE];

// Names come from remote devices, so they are escaped before they reach the log. The buffer has
// room for four characters per name byte plus the terminator, and strnlen copes with a name that
// fills its field without a final 0.
void trace_name(tBT_TRACE_TYPE type, const char* fmt, const char* name) {
  char shown[BD_NAME_LEN * 4 + 1];
  hvp_log_escape(name, strnlen(name, BD_NAME_LEN), shown, sizeof(shown));
  LogMsg(type, fmt, shown);
}

// ---- posting helpers ---------------------------------------------------------------

template <typename T>
T* new_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  // Callers rely on the zeroing: a field they leave unset reads as 0 or null, such as the inquiry
  // parameters when BTA_DmSearch gets none.
  std::memset(p, 0, sizeof(T));
  // The cast requires that every message type used here begins with a BT_HDR.
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}

// Search complete; Device ID completions carry the SDP status in the offset word.
void post_search_cmpl(uint16_t what, uint16_t status = 0) {
  auto* p = new_msg<BT_HDR>(BTA_DM_SEARCH_CMPL_EVT);
  if (p == nullptr) return;
  p->layer_specific = what;
  p->offset = status;
  bta_sys_sendmsg(p);
}

// The end of one device: its name and what was found.
void post_disc_result(uint8_t result, uint8_t* p_raw, uint32_t raw_size) {
  // Takes over p_raw: it is freed here if no message can be had, otherwise it travels in the
  // message until the application takes it or bta_dm_search_sm_execute frees it.
  auto* p = new_msg<tBTA_DM_DISC_RESULT>(BTA_DM_DISCOVERY_RESULT_EVT);
  if (p == nullptr) {
    if (p_raw != nullptr) GKI_freebuf(p_raw);
    return;
  }
  tBTA_DM_DISC_RES& r = p->result.disc_res;
  bdcpy(r.bd_addr, bta_dm_search_cb.peer_bdaddr);
  const char* name = bta_dm_search_cb.peer_name;
  // No name was fetched in this round, for instance because the application already knows it, so
  // the name held by the security manager is used if there is one.
  if (name[0] == '\0') {
    const char* sec = BTM_SecReadDevName(bta_dm_search_cb.peer_bdaddr);
    if (sec != nullptr) name = sec;
  }
  std::memcpy(r.bd_name, name, strnlen(name, BD_NAME_LEN - 1));  // the record is zeroed: the name ends in 0
  r.services = bta_dm_search_cb.services_found;
  r.result = result;
  r.p_raw_data = p_raw;
  r.raw_data_size = p_raw != nullptr ? raw_size : 0;
  bta_sys_sendmsg(p);
}

void search_callback(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p_data) {
  if (bta_dm_search_cb.p_search_cback != nullptr) bta_dm_search_cb.p_search_cback(event, p_data);
}

// A discovery result goes to the application, which owns its raw data from then on.
void deliver_disc_result(tBTA_DM_MSG* p_data) {
  tBTA_DM_DISC_RES& r = p_data->disc_result.result.disc_res;
  if (bta_dm_search_cb.p_search_cback == nullptr) return;
  bta_dm_search_cb.p_search_cback(BTA_DM_DISC_RES_EVT, &p_data->disc_result.result);
  // Clearing the pointer tells bta_dm_search_sm_execute that the buffer has a new owner; left set,
  // it would be freed under the application. Without a callback the function returns earlier and
  // the pointer stays set, so the buffer is freed there.
  r.p_raw_data = nullptr;
  r.raw_data_size = 0;
}

void free_sdp_db() {
  if (bta_dm_search_cb.p_sdp_db != nullptr) {
    GKI_freebuf(bta_dm_search_cb.p_sdp_db);
    bta_dm_search_cb.p_sdp_db = nullptr;
  }
}

// ---- device-manager callbacks ---------------------------------------------------------

void bta_dm_inq_results_cb(tBTM_INQ_RESULTS* p_inq, uint8_t* p_eir) {
  // Hands an inquiry response straight to the application instead of posting it. The result is a
  // local that the callback may change: setting remt_name_not_required marks the database entry,
  // and bta_dm_discover_device later skips the name request for that device.
  tBTA_DM_SEARCH result{};
  bdcpy(result.inq_res.bd_addr, p_inq->remote_bd_addr);
  std::memcpy(result.inq_res.dev_class, p_inq->dev_class, DEV_CLASS_LEN);
  // Limited discoverable mode is bit 13 of the class of device, which is bit 5 (0x20) of the
  // middle byte.
  result.inq_res.is_limited = (p_inq->dev_class[1] & 0x20) != 0 ? TRUE : FALSE;
  result.inq_res.rssi = p_inq->rssi;
  result.inq_res.remt_name_not_required = FALSE;
  result.inq_res.p_eir = p_eir;
  search_callback(BTA_DM_INQ_RES_EVT, &result);
  tBTM_INQ_INFO* p_info = BTM_InqDbRead(p_inq->remote_bd_addr);
  if (p_info != nullptr && result.inq_res.remt_name_not_required) p_info->appl_knows_rem_name = TRUE;
}

// Also called by bta_dm_search_start with a zero count when the inquiry cannot start, so both
// cases continue through the same event.
void bta_dm_inq_cmpl_cb(tBTM_INQ_CMPL* p_cmpl) {
  auto* p = new_msg<tBTA_DM_INQUIRY_CMPL>(BTA_DM_INQUIRY_CMPL_EVT);
  if (p == nullptr) return;
  p->num = p_cmpl->num_resp;
  bta_sys_sendmsg(p);
}

// Declared ahead because the two name callbacks refer to each other.
void bta_dm_service_search_remname_cback(const uint8_t* bd_addr, const uint8_t* dc, const uint8_t* bd_name);

// Ends the name step, with or without a name. A null reply or a zero length gives an empty name,
// and the event is posted all the same so that the device moves on to its services. The name is
// cut to BD_NAME_LEN - 1 bytes to leave room for the final 0.
void bta_dm_remname_cback(void* p) {
  const auto* p_name = static_cast<const tBTM_REMOTE_DEV_NAME*>(p);
  char name[BD_NAME_LEN] = {};
  if (p_name != nullptr) {
    const size_t n = p_name->length < BD_NAME_LEN - 1 ? p_name->length : BD_NAME_LEN - 1;
    std::memcpy(name, p_name->remote_bd_name, n);
    name[BD_NAME_LEN - 1] = '\0';
  }
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) trace_name(BTA_TRC_DEBUG, "bta_dm_remname_cback name=<%s>", name);
  // bta_dm_discover_device runs a second time for this device when the name event is handled; this
  // flag makes it pass the name step instead of asking again.
  bta_dm_search_cb.name_discover_done = TRUE;
  std::memcpy(bta_dm_search_cb.peer_name, name, BD_NAME_LEN);
  // Our name has arrived or failed, so names fetched for others need no longer pass through here.
  BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
  auto* m = new_msg<tBTA_DM_REM_NAME>(BTA_DM_REMT_NAME_EVT);
  if (m == nullptr) return;
  bdcpy(m->bd_addr, bta_dm_search_cb.peer_bdaddr);
  std::memcpy(m->bd_name, name, BD_NAME_LEN);
  bta_sys_sendmsg(m);
}

// Installed when our name request found another one running: every name
// that arrives passes here until ours does.
void bta_dm_service_search_remname_cback(const uint8_t* bd_addr, const uint8_t*, const uint8_t* bd_name) {
  const char* name = bd_name != nullptr ? reinterpret_cast<const char*>(bd_name) : "";
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) trace_name(BTA_TRC_DEBUG, "bta_dm_service_search_remname_cback name=<%s>", name);
  tBTM_REMOTE_DEV_NAME rem{};
  // The request that kept us waiting was for the same device, so its answer serves as ours and no
  // second request is sent.
  if (bd_addr != nullptr && bdcmp(bd_addr, bta_dm_search_cb.peer_bdaddr) == 0) {
    rem.length = static_cast<uint16_t>(strnlen(name, BD_NAME_LEN - 1));
    std::memcpy(rem.remote_bd_name, name, rem.length);
    bta_dm_remname_cback(&rem);
    return;
  }
  // Another device's name has arrived, so the name service may be free now and our own request is
  // tried again. If it is still busy, the callback stays installed and the next name brings
  // another try.
  const tBTM_STATUS st = BTM_ReadRemoteDeviceName(bta_dm_search_cb.peer_bdaddr, bta_dm_remname_cback);
  if (st == BTM_CMD_STARTED) return;
  if (st == BTM_BUSY) {
    if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(BTA_TRC_DEBUG, "bta_dm_service_search_remname_cback: BTM_ReadRemoteDeviceName is busy");
    }
    return;
  }
  if (bta_trc_on(BT_TRACE_LEVEL_WARNING)) {
    LogMsg(BTA_TRC_WARNING, "bta_dm_service_search_remname_cback: BTM_ReadRemoteDeviceName returns 0x%02X", st);
  }
  // The request failed outright. Passing on the empty name keeps the search from waiting for a
  // reply that will not come.
  bta_dm_remname_cback(&rem);
}

void bta_dm_sdp_callback(tSDP_STATUS sdp_status) {
  auto* p = new_msg<tBTA_DM_SDP_RESULT>(BTA_DM_SDP_RESULT_EVT);
  if (p == nullptr) return;
  p->sdp_result = sdp_status;
  bta_sys_sendmsg(p);
}

// The SDP status rides in the completion message, where bta_dm_search_cmpl turns it into the
// result for the application.
void bta_dm_di_disc_callback(tSDP_STATUS result) { post_search_cmpl(BTA_DM_SEARCH_CMPL_DI, result); }

// ---- one device --------------------------------------------------------------------

// TRUE while the name is being fetched.
BOOLEAN bta_dm_read_remote_device_name(const BD_ADDR bd_addr) {
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "bta_dm_read_remote_device_name");
  bta_dm_search_cb.peer_name[0] = '\0';
  const tBTM_STATUS st = BTM_ReadRemoteDeviceName(bd_addr, bta_dm_remname_cback);
  if (st == BTM_CMD_STARTED) {
    if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(BTA_TRC_DEBUG, "bta_dm_read_remote_device_name: BTM_ReadRemoteDeviceName is started");
    }
    return TRUE;
  }
  if (st == BTM_BUSY) {
    if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(BTA_TRC_DEBUG, "bta_dm_read_remote_device_name: BTM_ReadRemoteDeviceName is busy");
    }
    BTM_SecAddRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
    return TRUE;
  }
  if (bta_trc_on(BT_TRACE_LEVEL_WARNING)) {
    LogMsg(BTA_TRC_WARNING, "bta_dm_read_remote_device_name: BTM_ReadRemoteDeviceName returns 0x%02X", st);
  }
  return FALSE;
}

// The next service to search, one SDP search each.
void bta_dm_find_services(const BD_ADDR bd_addr) {
  // Starts at service_index and either launches one SDP search and returns, or runs out of
  // services and posts the device's result. bta_dm_sdp_result calls it again while
  // services_to_search still has bits, so a device with three open services goes through here
  // three times.
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  while (cb.service_index < BTA_MAX_SERVICE_ID) {
    const uint8_t id = cb.service_index;
    if ((cb.services_to_search & BTA_SERVICE_MASK(id)) == 0) {
      cb.service_index++;
      continue;
    }
    cb.p_sdp_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(BTA_DM_SDP_DB_SIZE));
    if (cb.p_sdp_db == nullptr) {
      if (bta_trc_on(BT_TRACE_LEVEL_ERROR)) LogMsg(BTA_TRC_ERROR, "#### Failed to allocate SDP DB buffer! ####");
      // Without a buffer this service is passed over and the next one is tried.
      cb.service_index++;
      continue;
    }
    tSDP_UUID uuid{};
    uuid.len = LEN_UUID_16;
    // A request for all services takes at most two searches instead of one per service: first PnP
    // Information if its bit is still open, then the L2CAP browse. The UUID here does not depend
    // on id.
    if (cb.services == BTA_ALL_SERVICE_MASK) {
      if (bta_trc_on(BT_TRACE_LEVEL_ERROR)) LogMsg(BTA_TRC_ERROR, "services_to_search = %08x", cb.services_to_search);
      if (cb.services_to_search & BTA_RES_SERVICE_MASK) {
        cb.services_to_search &= ~BTA_RES_SERVICE_MASK;
        uuid.uu.uuid16 = UUID_SERVCLASS_PNP_INFORMATION;
      } else {
        // Every record lists L2CAP: one browse answers for every other service.
        cb.services_to_search = 0;
        uuid.uu.uuid16 = UUID_PROTOCOL_L2CAP;
      }
    } else {
      if (id == BTA_USER_SERVICE_ID) {
        uuid = cb.uuid;
      } else {
        uuid.uu.uuid16 = bta_service_id_to_uuid_lkup_tbl[id];
      }
      // The bit goes before the search starts, so that bta_dm_sdp_result can read
      // services_to_search as what is still left to do.
      cb.services_to_search &= ~BTA_SERVICE_MASK(id);
    }
    if (bta_trc_on(BT_TRACE_LEVEL_ERROR)) {
      LogMsg(BTA_TRC_ERROR, "****************search UUID = %04x***********", uuid.uu.uuid16);
    }
    SDP_InitDiscoveryDb(cb.p_sdp_db, BTA_DM_SDP_DB_SIZE, 1, &uuid, 0, nullptr);
    // The raw buffer is shared by all searches and is wiped for each, so it holds the records of
    // the latest one only.
    std::memset(g_disc_raw_data, 0, sizeof(g_disc_raw_data));
    cb.p_sdp_db->raw_data = g_disc_raw_data;
    cb.p_sdp_db->raw_size = sizeof(g_disc_raw_data);
    cb.p_sdp_db->raw_used = 0;
    if (SDP_ServiceSearchAttributeRequest(bd_addr, cb.p_sdp_db, bta_dm_sdp_callback)) {
      // The index now points one past the service being searched; bta_dm_sdp_result relies on that
      // when it takes service_index - 1 as the id to judge.
      cb.service_index++;
      return;
    }
    free_sdp_db();
    // The search could not be started, so the remaining services are given up too and the device
    // is reported with what was found so far.
    cb.service_index = BTA_DM_NO_MORE_SERVICES;
    break;
  }
  post_disc_result(0, nullptr, 0);
}

// Name first (unless known), then the services the EIR does not settle.
void bta_dm_discover_device(const BD_ADDR remote_bd_addr) {
  // Runs once or twice per device. If a name has to be fetched it returns at once, and the name
  // event calls it again with name_discover_done set. It ends in either a running SDP search or a
  // posted result, and both lead to the discovery result event.
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
    LogMsg(BTA_TRC_DEBUG, "bta_dm_discover_device, BDA:0x%02X%02X%02X%02X%02X%02X", remote_bd_addr[0],
           remote_bd_addr[1], remote_bd_addr[2], remote_bd_addr[3], remote_bd_addr[4], remote_bd_addr[5]);
  }
  bdcpy(cb.peer_bdaddr, remote_bd_addr);
  if (!cb.name_discover_done && (cb.p_btm_inq_info == nullptr || !cb.p_btm_inq_info->appl_knows_rem_name)) {
    if (bta_dm_read_remote_device_name(cb.peer_bdaddr)) return;
    cb.name_discover_done = TRUE;
  }
  // With no services requested the device is finished after its name, and the result is posted at
  // the end.
  if (cb.services != 0) {
    cb.services_found = 0;
    cb.service_index = 0;
    cb.peer_scn = 0;
    cb.services_to_search = cb.services;
    // The inquiry response is used only if the device is in the inquiry database, the caller did
    // not insist on SDP, and the request is not for a caller-supplied UUID, which has no entry of
    // its own in the service table.
    if (cb.p_btm_inq_info != nullptr && cb.services != BTA_USER_SERVICE_MASK && !cb.sdp_search) {
      const uint8_t* a = cb.peer_bdaddr;
      if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
        LogMsg(BTA_TRC_DEBUG, "BTA searching services in EIR of BDA:0x%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2],
               a[3], a[4], a[5]);
        LogMsg(BTA_TRC_DEBUG, "    with services_to_search=0x%08X", cb.services_to_search);
      }
      for (uint8_t id = 0; id < BTA_DM_NUM_UUID_SERVICES; ++id) {
        const tBTA_SERVICE_MASK bit = BTA_SERVICE_MASK(id);
        if ((cb.services_to_search & bit) == 0) continue;
        const uint16_t uuid = bta_service_id_to_uuid_lkup_tbl[id];
        // Three answers are possible. If of three requested services one is found, one is not
        // found and one cannot be told, the first goes to services_found, the second is dropped,
        // and only the third is left for SDP.
        switch (BTM_HasInquiryEirService(&cb.p_btm_inq_info->results, uuid)) {
          case BTM_EIR_FOUND:
            // PnP Information is always read from the peer's record.
            if (uuid != UUID_SERVCLASS_PNP_INFORMATION) {
              cb.services_found |= bit;
              cb.services_to_search &= ~bit;
            }
            break;
          case BTM_EIR_NOT_FOUND:
            cb.services_to_search &= ~bit;
            break;
          default:
            break;
        }
      }
      if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
        LogMsg(BTA_TRC_DEBUG, "BTA EIR search result, services_to_search=0x%08X, services_found=0x%08X",
               cb.services_to_search, cb.services_found);
      }
    }
    if (cb.services_to_search != 0) {
      // The SDP search makes the link; then the next device waits until it is gone.
      cb.wait_disc = BTM_IsAclConnectionUp(cb.peer_bdaddr) ? FALSE : TRUE;
      cb.sdp_results = FALSE;
      bta_dm_find_services(cb.peer_bdaddr);
      return;
    }
  }
  post_disc_result(0, nullptr, 0);
}

void bta_dm_discover_next_device() {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "bta_dm_discover_next_device");
  // A null pointer stays null and ends the walk; the inquiry database itself keeps the order of
  // devices.
  cb.p_btm_inq_info = cb.p_btm_inq_info != nullptr ? BTM_InqDbNext(cb.p_btm_inq_info) : nullptr;
  if (cb.p_btm_inq_info != nullptr) {
    cb.name_discover_done = FALSE;
    cb.peer_name[0] = '\0';
    bta_dm_discover_device(cb.p_btm_inq_info->results.remote_bd_addr);
  } else {
    // The search is over, so no service request is left behind for later events to act on.
    cb.services = 0;
    post_search_cmpl(BTA_DM_SEARCH_CMPL_SEARCH);
  }
}

// The link did not go down in time. Both wait flags are cleared before moving on, so that a late
// bta_dm_search_link_down for this device does not advance the search a second time.
void bta_dm_search_timer_cback(void*) {
  if (bta_trc_on(BT_TRACE_LEVEL_EVENT)) LogMsg(BTA_TRC_EVENT, " bta_dm_search_timer_cback  ");
  bta_dm_search_cb.wait_disc = FALSE;
  bta_dm_search_cb.sdp_results = FALSE;
  bta_dm_discover_next_device();
}

// Whether the record found for a searched service makes it count.
bool service_found(uint8_t id, tSDP_STATUS status) {
  // Judges one service against the current database. For the caller's own UUID it also stores the
  // RFCOMM channel in peer_scn, which bta_dm_sdp_result later packs into the result.
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  tSDP_DISC_REC* p_rec = nullptr;
  if (cb.p_sdp_db == nullptr) return false;
  if (id == BTA_USER_SERVICE_ID) {
    p_rec = cb.uuid.len != 0 ? SDP_FindServiceUUIDInDb(cb.p_sdp_db, &cb.uuid, nullptr) : nullptr;
    tSDP_PROTOCOL_ELEM pe{};
    if (p_rec != nullptr && SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe) && pe.num_params > 0) {
      cb.peer_scn = static_cast<uint8_t>(pe.params[0]);
    }
  } else {
    p_rec = SDP_FindServiceInDb(cb.p_sdp_db, bta_service_id_to_uuid_lkup_tbl[id], nullptr);
  }
  // This service needs more than a record: the record must also hold attribute 0x8001. A full
  // database does not make up for a missing one here.
  if (id == BTA_RES_SERVICE_ID) return p_rec != nullptr && SDP_FindAttributeInRec(p_rec, 0x8001) != nullptr;
  // A full database may have lost the record for lack of room, so the service is counted as
  // present rather than missed.
  return p_rec != nullptr || status == SDP_DB_FULL;
}

}  // namespace

const tBTA_SYS_REG bta_dm_search_reg = {bta_dm_search_sm_execute, bta_dm_search_sm_disable};

void bta_dm_search_sm_disable() {
  // Nothing of a search may outlive the module: its timer stays off the list.
  bta_sys_stop_timer(&bta_dm_search_cb.search_timer);
  bta_sys_deregister(BTA_ID_DM_SEARCH);
}

// ---- the state machine -------------------------------------------------------------------

namespace {

// The values index bta_dm_search_action, so the two lists must keep the same order.
// BTA_DM_SEARCH_IGNORE equals the number of actions and lies outside the array, so it must be
// tested for before any lookup.
enum : uint8_t {
  BTA_DM_API_SEARCH = 0,
  BTA_DM_API_SEARCH_CANCEL,
  BTA_DM_API_DISCOVER,
  BTA_DM_INQUIRY_CMPL,
  BTA_DM_REMT_NAME,
  BTA_DM_SDP_RESULT,
  BTA_DM_SEARCH_CMPL,
  BTA_DM_FREE_SDP_DB,
  BTA_DM_DISC_RESULT,
  BTA_DM_SEARCH_RESULT,
  BTA_DM_QUEUE_SEARCH,
  BTA_DM_QUEUE_DISC,
  BTA_DM_SEARCH_CLEAR_QUEUE,
  BTA_DM_SEARCH_CANCEL_CMPL,
  BTA_DM_SEARCH_CANCEL_NOTIFY,
  BTA_DM_SEARCH_CANCEL_TRANSAC_CMPL,
  BTA_DM_DISC_RMT_NAME,
  BTA_DM_API_DI_DISCOVER,
  BTA_DM_SEARCH_IGNORE = BTA_DM_SEARCH_NUM_ACTIONS,
};

constexpr tBTA_DM_ACTION bta_dm_search_action[BTA_DM_SEARCH_NUM_ACTIONS] = {
    bta_dm_search_start,        bta_dm_search_cancel,          bta_dm_discover,
    bta_dm_inq_cmpl,            bta_dm_rmt_name,               bta_dm_sdp_result,
    bta_dm_search_cmpl,         bta_dm_free_sdp_db,            bta_dm_disc_result,
    bta_dm_search_result,       bta_dm_queue_search,           bta_dm_queue_disc,
    bta_dm_search_clear_queue,  bta_dm_search_cancel_cmpl,     bta_dm_search_cancel_notify,
    bta_dm_search_cancel_transac_cmpl, bta_dm_disc_rmt_name,   bta_dm_di_disc,
};

// One table cell: up to two actions, run in order, and the state to enter. action2 is looked at
// only when action1 is a real action.
struct tBTA_DM_SEARCH_ROW {
  uint8_t action1;
  uint8_t action2;
  uint8_t next_state;
};
using tBTA_DM_ST_TBL = tBTA_DM_SEARCH_ROW[BTA_DM_SEARCH_NUM_EVTS];
constexpr uint8_t X = BTA_DM_SEARCH_IGNORE;

// Rows follow the event codes: search, cancel, discover, inquiry complete, name, SDP result,
// search complete, discovery result, Device ID discover. In idle a cancel is acknowledged at once,
// and a late SDP result only frees its database. Device ID discovery shares the active state of a
// search.
constexpr tBTA_DM_ST_TBL bta_dm_search_idle_st_table = {
    {BTA_DM_API_SEARCH, X, BTA_DM_SEARCH_ACTIVE},
    {BTA_DM_SEARCH_CANCEL_NOTIFY, X, BTA_DM_SEARCH_IDLE},
    {BTA_DM_API_DISCOVER, X, BTA_DM_DISCOVER_ACTIVE},
    {X, X, BTA_DM_SEARCH_IDLE},
    {X, X, BTA_DM_SEARCH_IDLE},
    {BTA_DM_FREE_SDP_DB, X, BTA_DM_SEARCH_IDLE},
    {X, X, BTA_DM_SEARCH_IDLE},
    {X, X, BTA_DM_SEARCH_IDLE},
    {BTA_DM_API_DI_DISCOVER, X, BTA_DM_SEARCH_ACTIVE},
};
// A new search or discovery that arrives while one is active is dropped, not queued; the
// application has to cancel first.
constexpr tBTA_DM_ST_TBL bta_dm_search_search_active_st_table = {
    {X, X, BTA_DM_SEARCH_ACTIVE},
    {BTA_DM_API_SEARCH_CANCEL, X, BTA_DM_SEARCH_CANCELLING},
    {X, X, BTA_DM_SEARCH_ACTIVE},
    {BTA_DM_INQUIRY_CMPL, X, BTA_DM_SEARCH_ACTIVE},
    {BTA_DM_REMT_NAME, X, BTA_DM_SEARCH_ACTIVE},
    {BTA_DM_SDP_RESULT, X, BTA_DM_SEARCH_ACTIVE},
    {BTA_DM_SEARCH_CMPL, X, BTA_DM_SEARCH_IDLE},
    {BTA_DM_SEARCH_RESULT, X, BTA_DM_SEARCH_ACTIVE},
    {X, X, BTA_DM_SEARCH_ACTIVE},
};
// New search and discovery requests are queued here, and a second cancel throws the queued one
// away. Whichever event the interrupted step delivers leads back to idle. A name or an SDP result
// sends the cancel notification at that point, because bta_dm_search_cancel could not send it yet.
constexpr tBTA_DM_ST_TBL bta_dm_search_search_cancelling_st_table = {
    {BTA_DM_QUEUE_SEARCH, X, BTA_DM_SEARCH_CANCELLING},
    {BTA_DM_SEARCH_CLEAR_QUEUE, BTA_DM_SEARCH_CANCEL_NOTIFY, BTA_DM_SEARCH_CANCELLING},
    {BTA_DM_QUEUE_DISC, X, BTA_DM_SEARCH_CANCELLING},
    {BTA_DM_SEARCH_CANCEL_CMPL, X, BTA_DM_SEARCH_IDLE},
    {BTA_DM_SEARCH_CANCEL_TRANSAC_CMPL, BTA_DM_SEARCH_CANCEL_CMPL, BTA_DM_SEARCH_IDLE},
    {BTA_DM_SEARCH_CANCEL_TRANSAC_CMPL, BTA_DM_SEARCH_CANCEL_CMPL, BTA_DM_SEARCH_IDLE},
    {BTA_DM_SEARCH_CANCEL_CMPL, X, BTA_DM_SEARCH_IDLE},
    {BTA_DM_SEARCH_CANCEL_CMPL, X, BTA_DM_SEARCH_IDLE},
    {X, X, BTA_DM_SEARCH_CANCELLING},
};
// A cancel is only acknowledged here: the discovery runs on and still delivers its result and
// completion.
constexpr tBTA_DM_ST_TBL bta_dm_search_disc_active_st_table = {
    {X, X, BTA_DM_DISCOVER_ACTIVE},
    {BTA_DM_SEARCH_CANCEL_NOTIFY, X, BTA_DM_DISCOVER_ACTIVE},
    {X, X, BTA_DM_DISCOVER_ACTIVE},
    {X, X, BTA_DM_DISCOVER_ACTIVE},
    {BTA_DM_DISC_RMT_NAME, X, BTA_DM_DISCOVER_ACTIVE},
    {BTA_DM_SDP_RESULT, X, BTA_DM_DISCOVER_ACTIVE},
    {BTA_DM_SEARCH_CMPL, X, BTA_DM_SEARCH_IDLE},
    {BTA_DM_DISC_RESULT, X, BTA_DM_DISCOVER_ACTIVE},
    {X, X, BTA_DM_DISCOVER_ACTIVE},
};

// Indexed by cb.state, so the order must match the state values.
constexpr const tBTA_DM_SEARCH_ROW* bta_dm_search_st_tbl[] = {
    bta_dm_search_idle_st_table,
    bta_dm_search_search_active_st_table,
    bta_dm_search_search_cancelling_st_table,
    bta_dm_search_disc_active_st_table,
};

}  // namespace

BOOLEAN bta_dm_search_sm_execute(BT_HDR* p_msg) {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  if (bta_trc_on(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(BTA_TRC_EVENT, "bta_dm_search_sm_execute state:%d, event:0x%x", cb.state, p_msg->event);
  }
  auto* p_data = reinterpret_cast<tBTA_DM_MSG*>(p_msg);
  // The low byte is the table row. With module 2 in the high byte, event 0x0203 gives row 3, the
  // inquiry completion.
  const uint8_t event = static_cast<uint8_t>(p_msg->event & 0x00FF);
  if (event < BTA_DM_SEARCH_NUM_EVTS && cb.state <= BTA_DM_DISCOVER_ACTIVE) {
    const tBTA_DM_SEARCH_ROW& row = bta_dm_search_st_tbl[cb.state][event];
    // The next state comes from the table alone and is stored before the actions run; actions move
    // the machine further by posting messages.
    cb.state = row.next_state;
    if (row.action1 != BTA_DM_SEARCH_IGNORE) {
      bta_dm_search_action[row.action1](p_data);
      if (row.action2 != BTA_DM_SEARCH_IGNORE) bta_dm_search_action[row.action2](p_data);
    }
  }
  // A discovery result nobody took: its raw records go with the message.
  if (p_msg->event == BTA_DM_DISCOVERY_RESULT_EVT && p_data->disc_result.result.disc_res.p_raw_data != nullptr) {
    GKI_freebuf(p_data->disc_result.result.disc_res.p_raw_data);
    p_data->disc_result.result.disc_res.p_raw_data = nullptr;
  }
  return TRUE;
}

// ---- actions -----------------------------------------------------------------------------

void bta_dm_search_start(tBTA_DM_MSG* p_data) {
  // Starts the inquiry, unless an active audio stream calls for a role switch first. In that case
  // the request is saved and bta_dm_rs_cback calls this function again with rs_res set, which
  // skips the check the second time.
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  const tBTA_DM_API_SEARCH& req = p_data->search;
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
    LogMsg(BTA_TRC_DEBUG, "bta_dm_search_start avoid_scatter=%d", p_bta_dm_cfg->avoid_scatter);
  }
  if (p_bta_dm_cfg->avoid_scatter && !req.rs_res) {
    if (bta_trc_on(BT_TRACE_LEVEL_WARNING)) LogMsg(BTA_TRC_WARNING, "bta_dm_check_av:%d", bta_dm_cb.cur_av_count);
    if (bta_dm_cb.cur_av_count != 0) {
      for (int i = 0; i < bta_dm_cb.device_list.count && i < BTA_DM_NUM_PEER_DEVICE; ++i) {
        tBTA_DM_PEER_DEVICE& d = bta_dm_cb.device_list.peer_device[i];
        if (bta_trc_on(BT_TRACE_LEVEL_WARNING)) {
          LogMsg(BTA_TRC_WARNING, "[%d]: state:%d, info:x%x", i, d.conn_state, d.info);
        }
        if (d.conn_state != BTA_DM_CONNECTED || (d.info & BTA_DM_DI_AV_ACTIVE) == 0) continue;
        // A busy stream on a slave link: become master first, then search.
        const tBTM_STATUS st = BTM_SwitchRole(d.peer_bdaddr, BTM_ROLE_MASTER, bta_dm_rs_cback);
        // Done whether or not the switch was accepted, so the link may not change role again on
        // its own.
        bta_sys_clear_policy(BTA_ID_DM, BTA_DM_POLICY_SWITCH, d.peer_bdaddr);
        if (st == BTM_CMD_STARTED) {
          bta_dm_cb.rs_event = BTA_DM_API_SEARCH_EVT;
          // The whole record, callback pointer included.
          std::memcpy(&bta_dm_cb.search_msg, &req, sizeof(tBTA_DM_API_SEARCH));
          return;
        }
        // The switch did not start and no callback is to be expected, so the search goes ahead in
        // the present role.
        break;
      }
    }
  }
  // The walk in bta_dm_inq_cmpl goes through the whole database, so devices left from an earlier
  // inquiry must be gone before this one begins.
  BTM_ClearInqDb(nullptr);
  cb.p_search_cback = req.p_cback;
  cb.services = req.services;
  const tBTM_STATUS st = BTM_StartInquiry(&req.inq_params, bta_dm_inq_results_cb, bta_dm_inq_cmpl_cb);
  if (bta_trc_on(BT_TRACE_LEVEL_EVENT)) LogMsg(BTA_TRC_EVENT, "bta_dm_search_start status=%d", st);
  if (st != BTM_CMD_STARTED) {
    // The state machine is already in the active state. A completion with zero responses takes it
    // through the normal end instead of leaving it there.
    tBTM_INQ_CMPL none{};
    bta_dm_inq_cmpl_cb(&none);
  }
}

void bta_dm_rs_cback(void*) {
  if (bta_trc_on(BT_TRACE_LEVEL_WARNING)) LogMsg(BTA_TRC_WARNING, "bta_dm_rs_cback:%d", bta_dm_cb.rs_event);
  // A cancel clears rs_event, so a role switch that completes afterwards does not revive the
  // cancelled search.
  if (bta_dm_cb.rs_event != BTA_DM_API_SEARCH_EVT) return;
  bta_dm_cb.search_msg.rs_res = TRUE;
  bta_dm_cb.rs_event = 0;
  bta_dm_search_start(reinterpret_cast<tBTA_DM_MSG*>(&bta_dm_cb.search_msg));
}

void bta_dm_search_cancel(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  // A search that waits, for a role switch or for a link to go down, has
  // no step left to report: it ends here.
  if (bta_dm_cb.rs_event == BTA_DM_API_SEARCH_EVT || cb.sdp_results) {
    bta_dm_cb.rs_event = 0;
    cb.sdp_results = FALSE;
    cb.wait_disc = FALSE;
    bta_sys_stop_timer(&cb.search_timer);
    bta_dm_search_cancel_notify(p_data);
    post_search_cmpl(BTA_DM_SEARCH_CMPL_SEARCH);
    return;
  }
  // Stopping the inquiry leaves no later step to wait for, so the application is told now and the
  // posted completion takes the machine from cancelling to idle.
  if (BTM_IsInquiryActive()) {
    BTM_CancelInquiry();
    bta_dm_search_cancel_notify(p_data);
    post_search_cmpl(BTA_DM_SEARCH_CMPL_SEARCH);
  } else if (cb.services == 0) {
    BTM_CancelRemoteDeviceName();
  }
}

void bta_dm_discover(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  const tBTA_DM_API_DISCOVER& req = p_data->discover;
  if (bta_trc_on(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(BTA_TRC_EVENT, "bta_dm_discover services_to_search=0x%04X", req.services);
  }
  cb.p_search_cback = req.p_cback;
  cb.services = req.services;
  // bta_dm_discover_device resets these fields only when services are requested. For a discovery
  // of the name alone, this reset keeps services from an earlier device out of the result.
  cb.services_to_search = req.services;
  cb.service_index = 0;
  cb.services_found = 0;
  cb.peer_scn = 0;
  cb.sdp_search = req.sdp_search;
  cb.uuid = req.uuid;
  // A search before may have left the flag set: this device's name is not known yet.
  cb.name_discover_done = FALSE;
  cb.peer_name[0] = '\0';
  // Null when the device is not in the inquiry database; its name is then requested and its
  // services are left to SDP.
  cb.p_btm_inq_info = BTM_InqDbRead(req.bd_addr);
  bta_dm_discover_device(req.bd_addr);
}

void bta_dm_inq_cmpl(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "bta_dm_inq_cmpl");
  tBTA_DM_SEARCH data{};
  data.inq_cmpl.num_resps = p_data->inq_cmpl.num;
  // The application hears that the inquiry is over before any device's name or services are
  // reported.
  search_callback(BTA_DM_INQ_CMPL_EVT, &data);
  cb.p_btm_inq_info = BTM_InqDbFirst();
  if (cb.p_btm_inq_info != nullptr) {
    cb.name_discover_done = FALSE;
    cb.peer_name[0] = '\0';
    bta_dm_discover_device(cb.p_btm_inq_info->results.remote_bd_addr);
  } else {
    cb.services = 0;
    post_search_cmpl(BTA_DM_SEARCH_CMPL_SEARCH);
  }
}

void bta_dm_rmt_name(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "bta_dm_rmt_name");
  // An empty name leaves the mark off, so a later discovery of this device asks for the name
  // again.
  if (p_data->rem_name.bd_name[0] != 0 && cb.p_btm_inq_info != nullptr) cb.p_btm_inq_info->appl_knows_rem_name = TRUE;
  bta_dm_discover_device(cb.peer_bdaddr);
}

void bta_dm_disc_rmt_name(tBTA_DM_MSG* p_data) {
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "bta_dm_disc_rmt_name");
  // Looked up by the address in the message, since a directly discovered device need not be in the
  // inquiry database.
  tBTM_INQ_INFO* p_info = BTM_InqDbRead(p_data->rem_name.bd_addr);
  if (p_data->rem_name.bd_name[0] != 0 && p_info != nullptr) p_info->appl_knows_rem_name = TRUE;
  bta_dm_discover_device(p_data->rem_name.bd_addr);
}

void bta_dm_sdp_result(tBTA_DM_MSG* p_data) {
  // Judges the search that just ended, then starts the next one or reports the device. Any status
  // other than the three accepted here drops the remaining services and reports the device with
  // result 1.
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  const tSDP_STATUS status = p_data->sdp_event.sdp_result;
  if (status == SDP_SUCCESS || status == SDP_NO_RECS_MATCH || status == SDP_DB_FULL) {
    if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "sdp_result::0x%x", status);
    // The browse of an all-services request answers for every id after it.
    while (cb.service_index > 0 && cb.service_index <= BTA_MAX_SERVICE_ID) {
      const uint8_t id = static_cast<uint8_t>(cb.service_index - 1);
      if (service_found(id, status)) cb.services_found |= BTA_SERVICE_MASK(id);
      if (cb.services != BTA_ALL_SERVICE_MASK || cb.services_to_search != 0 ||
          cb.service_index >= BTA_MAX_SERVICE_ID) {
        break;
      }
      cb.service_index++;
    }
    if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(BTA_TRC_DEBUG, "bta_dm_sdp_result services_found = %04x", cb.services_found);
    }
    if (cb.services_to_search != 0) {
      // bta_dm_find_services overwrites p_sdp_db with a new buffer, so the old one has to be freed
      // first.
      free_sdp_db();
      bta_dm_find_services(cb.peer_bdaddr);
      return;
    }
    BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
    uint8_t result = 0;
    if (cb.peer_scn != 0) {
      // The result field does double duty: 0 is success, 1 is failure, and a larger value is the
      // RFCOMM channel plus 3. Channel 5 is reported as 8, and the receiver subtracts 3 to get it
      // back. Channel 1 gives 4, so no channel can be mistaken for a status.
      result = static_cast<uint8_t>(cb.peer_scn + 3);
      if (bta_trc_on(BT_TRACE_LEVEL_EVENT)) {
        LogMsg(BTA_TRC_EVENT, " Piggy back the SCN over result field  SCN=%d", cb.peer_scn);
      }
    }
    uint8_t* p_raw = nullptr;
    uint32_t raw_size = 0;
    tSDP_DISCOVERY_DB* db = cb.p_sdp_db;
    if (db != nullptr && db->raw_used != 0 && db->raw_data != nullptr) {
      std::printf("bta_dm_sdp_result (raw_data used = 0x%x raw_data_ptr = 0x%x)\r\n", db->raw_used,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(db->raw_data)));
      // Limited to the size of the buffer, at most 4096 bytes, so the cast to 16 bits below loses
      // nothing.
      const uint32_t used = db->raw_used < db->raw_size ? db->raw_used : db->raw_size;
      // The application gets its own copy because the shared buffer is wiped by the next search.
      // If the copy cannot be allocated, the result still goes out, just without raw records.
      p_raw = static_cast<uint8_t*>(GKI_getbuf(static_cast<uint16_t>(used)));
      if (p_raw != nullptr) {
        std::memcpy(p_raw, db->raw_data, used);
        raw_size = used;
      } else {
        if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
          LogMsg(BTA_TRC_DEBUG, "bta_dm_sdp_result GKI Alloc failed to allocate %d bytes !!\r\n", used);
        }
        std::printf("bta_dm_sdp_result GKI Alloc failed to allocate %d bytes !!\r\n", used);
      }
    } else if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(BTA_TRC_DEBUG, "bta_dm_sdp_result raw data size is 0 or raw_data is null!!\r\n");
    }
    free_sdp_db();
    post_disc_result(result, p_raw, raw_size);
    return;
  }
  // The connection failed: nothing to wait for before the next device.
  if (status == SDP_CONN_FAILED || status == SDP_CONN_REJECTED || status == SDP_SECURITY_ERR) cb.wait_disc = FALSE;
  free_sdp_db();
  BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
  post_disc_result(1, nullptr, 0);
}

void bta_dm_search_cmpl(tBTA_DM_MSG* p_data) {
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "bta_dm_search_cmpl");
  // Both kinds of completion arrive as the same event; layer_specific tells them apart.
  if (p_data->hdr.layer_specific == BTA_DM_SEARCH_CMPL_DI) {
    tBTA_DM_SEARCH data{};
    bdcpy(data.di_disc.bd_addr, bta_dm_search_cb.peer_bdaddr);
    const uint16_t status = p_data->hdr.offset;
    if (status == SDP_SUCCESS || status == SDP_DB_FULL) {
      data.di_disc.num_record = bta_dm_di_cb.p_di_db != nullptr ? SDP_GetNumDiRecords(bta_dm_di_cb.p_di_db) : 0;
      data.di_disc.result = 0;
    } else {
      data.di_disc.result = 1;
    }
    // Only forgotten, not freed: this database was supplied by the caller of BTA_DmDiDiscover. The
    // one freed next was allocated by this module.
    bta_dm_di_cb.p_di_db = nullptr;
    free_sdp_db();
    search_callback(BTA_DM_DI_DISC_CMPL_EVT, &data);
    return;
  }
  // The data pointer is null for this event, so the application's callback must not read through
  // it.
  search_callback(BTA_DM_DISC_CMPL_EVT, nullptr);
}

void bta_dm_free_sdp_db(tBTA_DM_MSG*) { free_sdp_db(); }

void bta_dm_disc_result(tBTA_DM_MSG* p_data) {
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_TRC_DEBUG, "bta_dm_disc_result");
  deliver_disc_result(p_data);
  // A discovery covers a single device, so its completion follows directly on the result.
  post_search_cmpl(BTA_DM_SEARCH_CMPL_SEARCH);
}

void bta_dm_search_result(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  const tBTA_SERVICE_MASK found = p_data->disc_result.result.disc_res.services;
  if (bta_trc_on(BT_TRACE_LEVEL_DEBUG)) {
    LogMsg(BTA_TRC_DEBUG, "bta_dm_search_result searching:0x%04x, result:0x%04x", cb.services, found);
  }
  // Devices without any of the requested services are not reported.
  if (cb.services == 0 || found != 0) deliver_disc_result(p_data);
  // The SDP search opened a link to this device that is not yet reported down. sdp_results records
  // that the result is out, which lets either the link-down report or the timer start the next
  // device. If the link has already gone, wait_disc is clear and the search continues at once.
  if (cb.wait_disc) {
    cb.sdp_results = TRUE;
    cb.search_timer.p_cback = bta_dm_search_timer_cback;
    bta_sys_start_timer(&cb.search_timer, 0, BTA_DM_SEARCH_TIMER_MS);
  } else {
    bta_dm_discover_next_device();
  }
}

void bta_dm_queue_search(tBTA_DM_MSG* p_data) {
  // Copied by the size of the record: it holds the callback pointer.
  auto* p = static_cast<tBTA_DM_MSG*>(GKI_getbuf(sizeof(tBTA_DM_API_SEARCH)));
  if (p == nullptr) return;
  std::memcpy(p, &p_data->search, sizeof(tBTA_DM_API_SEARCH));
  // There is one queue slot, and the newest request replaces the one waiting. The old one is
  // released only after the new copy exists, so a failed allocation keeps it.
  if (bta_dm_search_cb.p_search_queue != nullptr) GKI_freebuf(bta_dm_search_cb.p_search_queue);
  bta_dm_search_cb.p_search_queue = p;
}

void bta_dm_queue_disc(tBTA_DM_MSG* p_data) {
  auto* p = static_cast<tBTA_DM_MSG*>(GKI_getbuf(sizeof(tBTA_DM_API_DISCOVER)));
  if (p == nullptr) return;
  std::memcpy(p, &p_data->discover, sizeof(tBTA_DM_API_DISCOVER));
  // Search and discovery requests share the slot, so a discovery also displaces a waiting search.
  if (bta_dm_search_cb.p_search_queue != nullptr) GKI_freebuf(bta_dm_search_cb.p_search_queue);
  bta_dm_search_cb.p_search_queue = p;
}

void bta_dm_search_clear_queue(tBTA_DM_MSG*) {
  if (bta_dm_search_cb.p_search_queue != nullptr) {
    GKI_freebuf(bta_dm_search_cb.p_search_queue);
    bta_dm_search_cb.p_search_queue = nullptr;
  }
}

void bta_dm_search_cancel_cmpl(tBTA_DM_MSG* p_data) {
  // A Device ID discovery ended by the cancel: its database is not ours to keep.
  if (p_data->hdr.event == BTA_DM_SEARCH_CMPL_EVT && p_data->hdr.layer_specific == BTA_DM_SEARCH_CMPL_DI) {
    bta_dm_di_cb.p_di_db = nullptr;
    free_sdp_db();
  }
  if (bta_dm_search_cb.p_search_queue != nullptr) {
    // Sending hands the buffer over, so the pointer is cleared without a free. The state is
    // already idle when this runs, so the request starts like a fresh one.
    bta_sys_sendmsg(bta_dm_search_cb.p_search_queue);
    bta_dm_search_cb.p_search_queue = nullptr;
  }
}

void bta_dm_search_cancel_notify(tBTA_DM_MSG*) { search_callback(BTA_DM_SEARCH_CANCEL_CMPL_EVT, nullptr); }

void bta_dm_search_cancel_transac_cmpl(tBTA_DM_MSG* p_data) {
  // Runs when the step that was in progress at the cancel finally reports. The table runs
  // bta_dm_search_cancel_cmpl next, so the application hears of the cancel before its queued
  // request is sent on.
  free_sdp_db();
  bta_dm_search_cancel_notify(p_data);
}

void bta_dm_di_disc(tBTA_DM_MSG* p_data) {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  const tBTA_DM_API_DI_DISC& req = p_data->di_disc;
  cb.p_search_cback = req.p_cback;
  bdcpy(cb.peer_bdaddr, req.bd_addr);
  // Kept so that bta_dm_search_cmpl can count the records the search leaves in the caller's
  // database.
  bta_dm_di_cb.p_di_db = req.p_sdp_db;
  free_sdp_db();
  cb.p_sdp_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(BTA_DM_SDP_DB_SIZE));
  if (cb.p_sdp_db == nullptr) {
    if (bta_trc_on(BT_TRACE_LEVEL_ERROR)) LogMsg(BTA_TRC_ERROR, "No buffer to start DI discovery");
  } else if (SDP_DiDiscover(cb.peer_bdaddr, req.p_sdp_db, req.len, bta_dm_di_disc_callback) == SDP_SUCCESS) {
    return;
  }
  // Neither failure brings a callback from SDP, so the completion is posted here; it takes the
  // machine back to idle and reports to the application.
  post_search_cmpl(BTA_DM_SEARCH_CMPL_DI, 1);
}

void bta_dm_search_link_down(const BD_ADDR bd_addr) {
  tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
  // Other devices' links, and links that were up before the SDP search began, do not hold up the
  // search.
  if (!cb.wait_disc || bdcmp(bd_addr, cb.peer_bdaddr) != 0) return;
  cb.wait_disc = FALSE;
  // If the result has not been handled yet, clearing wait_disc is enough: bta_dm_search_result
  // then goes on without waiting. If it has, the search is parked and must be restarted from here,
  // with the timer stopped so that it does not advance twice.
  if (cb.sdp_results) {
    cb.sdp_results = FALSE;
    bta_sys_stop_timer(&cb.search_timer);
    bta_dm_discover_next_device();
  }
}

// ---- posting calls (any task) ---------------------------------------------------------------

void BTA_DmSearch(const tBTA_DM_INQ* p_dm_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK* p_cback) {
  // The request is copied into the message, so the caller's parameters need not outlive the call.
  // If no buffer is available the request is dropped and the callback is not called.
  auto* p = new_msg<tBTA_DM_API_SEARCH>(BTA_DM_API_SEARCH_EVT);
  if (p == nullptr) return;
  if (p_dm_inq != nullptr) p->inq_params = *p_dm_inq;
  p->services = services;
  p->p_cback = p_cback;
  p->rs_res = FALSE;
  bta_sys_sendmsg(p);
}

void BTA_DmSearchCancel() {
  auto* p = new_msg<BT_HDR>(BTA_DM_API_SEARCH_CANCEL_EVT);
  if (p != nullptr) bta_sys_sendmsg(p);
}

void BTA_DmDiscover(const BD_ADDR bd_addr, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK* p_cback,
                    BOOLEAN sdp_search) {
  auto* p = new_msg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->services = services;
  p->p_cback = p_cback;
  p->sdp_search = sdp_search;
  // A zero length means no caller-supplied UUID; service_found then matches no record for the user
  // service.
  p->uuid.len = 0;
  bta_sys_sendmsg(p);
}

void BTA_DmDiscoverUUID(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid, tBTA_DM_SEARCH_CBACK* p_cback,
                        BOOLEAN sdp_search) {
  auto* p = new_msg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  // Limits the discovery to the one service whose UUID comes from the request. With it the inquiry
  // response is not consulted, so SDP is searched whatever sdp_search says.
  p->services = BTA_USER_SERVICE_MASK;
  p->p_cback = p_cback;
  p->sdp_search = sdp_search;
  if (p_uuid != nullptr) p->uuid = *p_uuid;
  bta_sys_sendmsg(p);
}

void BTA_DmDiDiscover(const BD_ADDR bd_addr, tSDP_DISCOVERY_DB* p_db, uint32_t len, tBTA_DM_SEARCH_CBACK* p_cback) {
  auto* p = new_msg<tBTA_DM_API_DI_DISC>(BTA_DM_API_DI_DISCOVER_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  // Only the pointer travels in the message. The database must stay valid until the completion
  // event, when its records are counted.
  p->p_sdp_db = p_db;
  p->len = len;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

// ---- EIR helpers for callers of the inquiry result -----------------------------------------------

void BTA_GetEirService(const uint8_t* p_eir, tBTA_SERVICE_MASK* p_services) {
  // Adds bits to *p_services and does not clear it first, so the caller has to set a starting
  // value. UUIDs that are not in the service table are passed over.
  if (p_eir == nullptr || p_services == nullptr) return;
  uint16_t uuids[BTA_DM_MAX_EIR_UUIDS] = {};
  uint8_t num = 0;
  BTM_GetEirUuidList(p_eir, LEN_UUID_16, &num, reinterpret_cast<uint8_t*>(uuids), BTA_DM_MAX_EIR_UUIDS);
  // Bounded by the array as well as by the reported count, so a count above 32 cannot lead past
  // the end of uuids.
  for (uint8_t i = 0; i < num && i < BTA_DM_MAX_EIR_UUIDS; ++i) {
    for (uint8_t id = 0; id < BTA_DM_NUM_UUID_SERVICES; ++id) {
      if (bta_service_id_to_uuid_lkup_tbl[id] == uuids[i]) *p_services |= BTA_SERVICE_MASK(id);
    }
  }
}

const uint8_t* BTA_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length) {
  return BTM_CheckEirData(p_eir, type, p_length);
}
