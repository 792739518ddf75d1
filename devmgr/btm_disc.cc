// The device manager's service discovery: SDP searches for a fixed set of
// UUIDs and attributes on one device or on every device of the inquiry
// database (skipping those whose EIR proves the services absent), all into
// one discovery database; and an RFCOMM service record on the local server.
// SDP sits above the device manager and registers its entry points here.
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"

namespace {

constexpr uint32_t BTM_DISC_DB_SIZE = 4000;
constexpr uint16_t BTM_DISC_TTYPE = 8;
enum : uint8_t { BTM_DISC_MODE_IDLE = 0, BTM_DISC_MODE_WALK = 1, BTM_DISC_MODE_ONE = 2 };

struct tBTM_DISC_CB {
  uint16_t num_uuid;
  tSDP_UUID uuid_list[SDP_MAX_UUID_FILTERS];
  uint16_t num_attr;
  uint16_t attr_list[SDP_MAX_ATTR_FILTERS];
  tBTM_INQ_INFO* p_cur;  // the entry being searched in walk mode
  tBTM_CMPL_CB_SDP* p_cmpl_cb;
  alignas(8) uint8_t db_mem[BTM_DISC_DB_SIZE];
  tSDP_DISCOVERY_DB* p_db;
  uint8_t mode;
  tGKI_TIMER_LIST_ENTRY timer;  // never started
  tSDP_STATUS result;
};
tBTM_DISC_CB disc;
const tBTM_SDP_IF* sdp_if = nullptr;

void init_db() {
  disc.p_db = reinterpret_cast<tSDP_DISCOVERY_DB*>(disc.db_mem);
  if (sdp_if != nullptr) {
    sdp_if->init_db(disc.p_db, BTM_DISC_DB_SIZE, disc.num_uuid, disc.uuid_list, disc.num_attr, disc.attr_list);
  }
}

void set_defaults() {
  std::memset(disc.uuid_list, 0, sizeof(disc.uuid_list));
  disc.num_uuid = 1;
  disc.uuid_list[0].len = 2;
  disc.uuid_list[0].uu.uuid16 = 0x1002;  // public browse group
  disc.num_attr = 0;
}

// Whether the entry must be searched: a UUID that is not 16-bit, or one its
// EIR does not prove absent.
bool must_search(const tBTM_INQ_INFO* p) {
  for (uint16_t i = 0; i < disc.num_uuid; ++i) {
    const tSDP_UUID& u = disc.uuid_list[i];
    if (u.len != 2 || BTM_HasInquiryEirService(&p->results, u.uu.uuid16) != BTM_EIR_NOT_FOUND) return true;
  }
  return false;
}

// The EIR pre-check: with an address, that device; without, the walk moves
// to the next device to search from the current entry (none: cleared).
BOOLEAN btm_lookup_eir(const BD_ADDR bd_addr) {
  if (bd_addr != nullptr) {
    const tBTM_INQ_INFO* p = BTM_InqDbRead(bd_addr);
    return (p == nullptr || must_search(p)) ? TRUE : FALSE;
  }
  for (tBTM_INQ_INFO* p = disc.p_cur; p != nullptr; p = BTM_InqDbNext(p)) {
    if (must_search(p)) {
      disc.p_cur = p;
      return TRUE;
    }
  }
  disc.p_cur = nullptr;
  return FALSE;
}

void finish(void* p_result) {
  tBTM_CMPL_CB_SDP* cb = disc.p_cmpl_cb;
  disc.mode = BTM_DISC_MODE_IDLE;
  disc.p_cmpl_cb = nullptr;
  disc.p_cur = nullptr;
  if (cb != nullptr) cb(p_result);
}

void btm_disc_compl_cb(tSDP_STATUS sdp_result) {
  disc.result = sdp_result;
  if (disc.mode == BTM_DISC_MODE_WALK && sdp_result != SDP_DB_FULL && disc.p_cur != nullptr) {
    disc.p_cur = BTM_InqDbNext(disc.p_cur);
    while (btm_lookup_eir(nullptr)) {
      if (sdp_if->service_search(disc.p_cur->results.remote_bd_addr, disc.p_db, btm_disc_compl_cb)) return;
      disc.result = SDP_CONN_FAILED;  // this one could not start: the walk ends with it
      break;
    }
  }
  finish(&disc.result);
}

}  // namespace

void BTM_RegisterSdp(const tBTM_SDP_IF* p_if) {
  sdp_if = p_if;
  init_db();
}

void btm_discovery_db_init() {
  std::memset(&disc, 0, sizeof(disc));
  GKI_init_timer_list_entry(&disc.timer);
  disc.timer.event = BTM_DISC_TTYPE;
  set_defaults();
  init_db();
}

void btm_discovery_db_reset() {
  btu_stop_timer(&disc.timer);
  if (disc.mode != BTM_DISC_MODE_IDLE) finish(nullptr);
  set_defaults();
  init_db();
}

void btm_discovery_timeout() {}

void BTM_SetDiscoveryParams(uint16_t num_uuid, const tSDP_UUID* p_uuid_list, uint16_t num_attr,
                            const uint16_t* p_attr_list) {
  if (num_uuid > SDP_MAX_UUID_FILTERS) num_uuid = SDP_MAX_UUID_FILTERS;
  if (num_attr > SDP_MAX_ATTR_FILTERS) num_attr = SDP_MAX_ATTR_FILTERS;
  disc.num_uuid = p_uuid_list != nullptr ? num_uuid : 0;
  for (uint16_t i = 0; i < disc.num_uuid; ++i) disc.uuid_list[i] = p_uuid_list[i];
  disc.num_attr = p_attr_list != nullptr ? num_attr : 0;
  for (uint16_t i = 0; i < disc.num_attr; ++i) disc.attr_list[i] = p_attr_list[i];
}

tBTM_STATUS BTM_StartDiscovery(tBTM_CMPL_CB_SDP* p_cmpl_cb, const BD_ADDR p_rem_addr) {
  if (disc.mode != BTM_DISC_MODE_IDLE) return BTM_BUSY;
  if (sdp_if == nullptr) return BTM_ERR_PROCESSING;
  const uint8_t* addr = p_rem_addr;
  if (p_rem_addr != nullptr) {
    disc.mode = BTM_DISC_MODE_ONE;
    disc.p_cmpl_cb = p_cmpl_cb;
    if (!btm_lookup_eir(p_rem_addr)) {
      disc.result = SDP_SUCCESS;
      finish(&disc.result);
      return BTM_CMD_STARTED;
    }
  } else {
    disc.p_cur = BTM_InqDbFirst();
    if (disc.p_cur == nullptr) return BTM_UNKNOWN_ADDR;
    disc.mode = BTM_DISC_MODE_WALK;
    disc.p_cmpl_cb = p_cmpl_cb;
    if (!btm_lookup_eir(nullptr)) {
      disc.result = SDP_SUCCESS;
      finish(&disc.result);
      return BTM_CMD_STARTED;
    }
    addr = disc.p_cur->results.remote_bd_addr;
  }
  init_db();
  if (!sdp_if->service_search(addr, disc.p_db, btm_disc_compl_cb)) {
    disc.mode = BTM_DISC_MODE_IDLE;
    disc.p_cmpl_cb = nullptr;
    disc.p_cur = nullptr;
    return BTM_ERR_PROCESSING;
  }
  return BTM_CMD_STARTED;
}

tSDP_DISC_REC* BTM_FindService(uint16_t service_uuid, tSDP_DISC_REC* p_start_rec) {
  return sdp_if != nullptr ? sdp_if->find_service(disc.p_db, service_uuid, p_start_rec) : nullptr;
}

tSDP_DISC_REC* BTM_FindAttribute(uint16_t attr_id, tSDP_DISC_REC* p_start_rec) {
  return sdp_if != nullptr ? sdp_if->find_attribute(disc.p_db, attr_id, p_start_rec) : nullptr;
}

int32_t BTM_AddSDPRecord(const uint8_t* p_uuid128, const char* p_service_name, uint8_t scn) {
  if (sdp_if == nullptr || p_uuid128 == nullptr || p_service_name == nullptr) return -1;
  const uint32_t h = sdp_if->create_record();
  if (h == 0) return -1;
  tSDP_PROTOCOL_ELEM pl[2] = {{0x0100, 0, {}}, {0x0003, 1, {scn}}};
  uint8_t cls[18] = {0x1C};  // one 128-bit UUID element
  std::memcpy(cls + 1, p_uuid128, 16);
  const uint16_t browse = 0x1002;
  const size_t name_len = strnlen(p_service_name, 0xFFFF);
  const bool ok = sdp_if->add_protocol_list(h, 2, pl) &&
                  sdp_if->add_attribute(h, 0x0001, 6 /* sequence */, 17, cls) &&
                  sdp_if->add_attribute(h, 0x0100, 4 /* text */, static_cast<uint32_t>(name_len + 1),
                                        reinterpret_cast<const uint8_t*>(p_service_name)) &&
                  sdp_if->add_uuid_sequence(h, 0x0005, 1, &browse);
  if (!ok) {
    // A half-built record is not left behind.
    sdp_if->delete_record(h);
    return -1;
  }
  return static_cast<int32_t>(h);
}

int32_t BTM_DelSDPRecord(int32_t handle) {
  // -1 is returned unchanged; 0 would empty the whole local database.
  if (handle == -1) return -1;
  if (handle == 0 || sdp_if == nullptr) return FALSE;
  return sdp_if->delete_record(static_cast<uint32_t>(handle));
}
