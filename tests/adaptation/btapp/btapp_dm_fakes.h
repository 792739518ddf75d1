// The device-management module's posting calls and the tunnel's signal
// sending, played by the test: a program including this header defines them
// here, and these definitions (linked first) take the place of the real ones.
// Each call is recorded; signals keep their bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "profiles/dm/bta_api.h"

namespace dmfake {

// Held by every fake and reader: the calls may come from kernel tasks.
inline std::recursive_mutex mu;
using Lock = std::lock_guard<std::recursive_mutex>;

struct Sig {
  uint16_t id;
  std::vector<uint8_t> p;
};
inline std::vector<Sig> sigs;
inline std::vector<std::string> calls;
inline tBTA_DM_INQ last_inq{};
inline tSDP_UUID last_uuid{};
inline tBTA_SERVICE_MASK last_services = 0;
inline std::vector<tSDP_UUID> eir_added, eir_removed;
// What the synchronous calls answer.
inline tBTA_STATUS remove_device_result = BTA_SUCCESS;
inline uint8_t* cached_name = nullptr;
inline void* last_di_db = nullptr;

inline void reset() {
  Lock l(mu);
  sigs.clear();
  calls.clear();
  eir_added.clear();
  eir_removed.clear();
  remove_device_result = BTA_SUCCESS;
  cached_name = nullptr;
  last_di_db = nullptr;
}
inline std::vector<uint16_t> sig_ids() {
  Lock l(mu);
  std::vector<uint16_t> v;
  for (const Sig& s : sigs) v.push_back(s.id);
  return v;
}
inline int count(uint16_t id) {
  Lock l(mu);
  int n = 0;
  for (const Sig& s : sigs) n += s.id == id;
  return n;
}
inline int count_call(const std::string& name) {
  Lock l(mu);
  int n = 0;
  for (const std::string& c : calls) n += c == name;
  return n;
}

}  // namespace dmfake

// The tests play the tasks: a job runs at once, where it was posted.
void btapp_dm_send_job(uint8_t, BT_HDR* p_msg) {
  btapp_dm_run_job(p_msg);
  GKI_freebuf(p_msg);
}

void dtun_server_send_signal(uint16_t id, const uint8_t* p, uint16_t len) {
  dmfake::Lock l(dmfake::mu);
  dmfake::sigs.push_back({id, std::vector<uint8_t>(p, p + len)});
}
void dtun_server_send_signal_id(uint16_t id) {
  dmfake::Lock l(dmfake::mu);
  dmfake::sigs.push_back({id, {}});
}

void BTA_DmSearch(const tBTA_DM_INQ* p_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK*) {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back("search");
  dmfake::last_inq = *p_inq;
  dmfake::last_services = services;
}
void BTA_DmSearchCancel() {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back("cancel");
}
void BTA_DmDiscover(const BD_ADDR, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK*, BOOLEAN) {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back("discover");
  dmfake::last_services = services;
}
void BTA_DmDiscoverUUID(const BD_ADDR, const tSDP_UUID* p_uuid, tBTA_DM_SEARCH_CBACK*, BOOLEAN) {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back("discover_uuid");
  dmfake::last_uuid = *p_uuid;
}
void BTA_DmDiDiscover(const BD_ADDR, tSDP_DISCOVERY_DB* p_db, uint32_t, tBTA_DM_SEARCH_CBACK*) {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back("di_discover");
  dmfake::last_di_db = p_db;
}
void BTA_DmBond(const BD_ADDR) {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back("bond");
}
void BTA_DmSetVisibility(uint8_t d, uint8_t c) {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back("visibility " + std::to_string(d) + " " + std::to_string(c));
}
void BTA_DmEirAddUUID(const tSDP_UUID* p) {
  dmfake::Lock l(dmfake::mu);
  dmfake::eir_added.push_back(*p);
}
void BTA_DmEirRemoveUUID(const tSDP_UUID* p) {
  dmfake::Lock l(dmfake::mu);
  dmfake::eir_removed.push_back(*p);
}
tBTA_STATUS BTA_DmGetCachedRemoteName(const BD_ADDR, uint8_t** pp) {
  dmfake::Lock l(dmfake::mu);
  *pp = dmfake::cached_name;
  return dmfake::cached_name != nullptr ? BTA_SUCCESS : BTA_FAILURE;
}
tBTA_STATUS BTA_DmRemoveDevice(const BD_ADDR) {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back("remove");
  return dmfake::remove_device_result;
}
void BTA_DmPinReply(const BD_ADDR, BOOLEAN accept, uint8_t, const uint8_t*) {
  dmfake::Lock l(dmfake::mu);
  dmfake::calls.push_back(accept ? "pin" : "pin_neg");
}
