/*
 * Keeps stored peers, search results and out-of-band pairing data in fixed arrays searched by
 * address. btui_init_device_db comes first: it clears both databases, sets defaults, then lets the
 * stored copy replace them. Changes to the device slots are made under the kernel lock, which is
 * dropped before the database is written out. Writing goes through btui_nv_store_device_db, which
 * copies the whole database and passes the copy to btui_nv_save.
 */
#include "adaptation/btapp/btapp_dm_db.h"

#include "adaptation/btapp/btapp_dm_db_store.h"
#include "platform/log.h"
#include "profiles/dm/bta_api.h"

#include <cstring>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

tBTUI_CB btui_cb;
tBTUI_CFG btui_cfg;
tBTUI_DEVICE_DB btui_device_db;
tBTUI_INQ_DB btui_inq_db;

namespace {

constexpr tBT_TRACE_TYPE kDbEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);

struct tBTUI_RMT_OOB {
  uint8_t in_use;
  uint32_t seq;  // when it was supplied; the oldest gives way
  BD_ADDR bd_addr;
  BT_OCTET16 c;
  BT_OCTET16 r;
};
// Guarded by the kernel lock: the framework's side writes, the protocol task reads.
std::array<tBTUI_RMT_OOB, BTUI_RMT_OOB_MAX> rmt_oob;
uint32_t rmt_oob_seq;

// Tied to scope so that the early returns in the slot searches also give the lock back.
struct KernelLock {
  KernelLock() { GKI_disable(); }
  ~KernelLock() { GKI_enable(); }
  KernelLock(const KernelLock&) = delete;
  KernelLock& operator=(const KernelLock&) = delete;
};

bool same_addr(const BD_ADDR a, const BD_ADDR b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0; }

}  // namespace

void btui_init_device_db() {
  std::memset(&btui_device_db, 0, sizeof btui_device_db);
  std::memset(&btui_inq_db, 0, sizeof btui_inq_db);
  btui_device_db.bt_enabled = 1;
  btui_device_db.visibility = 1;
  // The name field was just zeroed and is one byte longer than the limit, so the copy ends in a
  // NUL even at 148 characters.
  std::strncpy(btui_device_db.local_device_name, BTUI_DEFAULT_LOCAL_NAME, BTUI_DEV_NAME_LENGTH);
  // Loading comes after the defaults: when nothing can be loaded, the defaults stay in force.
  btui_nv_init_device_db();
  btui_nv_init_fm_db();
  btui_platform_startup();
}

BOOLEAN btui_store_device(const tBTUI_DEVICE_RECORD* p_rec) {
  if (p_rec == nullptr) return FALSE;
  char name[2 * (BTUI_DEV_NAME_LENGTH + 1)];
  uint32_t services = 0;
  {
    KernelLock lock;
    tBTUI_DEVICE_RECORD* slot = nullptr;
    for (auto& r : btui_device_db.device) {
      if (r.in_use && same_addr(r.bd_addr, p_rec->bd_addr)) {
        slot = &r;
        break;
      }
    }
    // Free slots are looked at only after every slot was checked for the peer. Taking a free slot
    // met earlier could leave the same peer in two records.
    if (slot == nullptr) {
      for (auto& r : btui_device_db.device) {
        if (!r.in_use) {
          slot = &r;
          break;
        }
      }
    }
    if (slot == nullptr) return FALSE;
    // A record from btui_alloc_device_record already lies in the database, and memcpy must not be
    // given overlapping memory.
    if (slot != p_rec) std::memcpy(slot, p_rec, sizeof *slot);
    slot->in_use = 1;
    slot->name[BTUI_DEV_NAME_LENGTH] = '\0';
    slot->short_name[BTUI_DEV_NAME_LENGTH] = '\0';
    hvp_log_escape(slot->name, std::strlen(slot->name), name, sizeof name);
    services = slot->services;
  }
  // The name is the peer's: escaped, and the line rate-limited.
  if (appl_trace_level > BT_TRACE_LEVEL_API) LOGMSG_LIMITED(kDbEvent, "store device %s, services = %08X", name, services);
  // Runs after the lock's scope has ended, because the store takes the lock itself and then does
  // file work.
  btui_nv_store_device_db();
  return TRUE;
}

// The record is visible to lookups as soon as this returns, but reaches the file only with a later
// store.
tBTUI_DEVICE_RECORD* btui_alloc_device_record(const BD_ADDR bd_addr) {
  KernelLock lock;
  for (auto& r : btui_device_db.device) {
    if (!r.in_use) {
      std::memset(&r, 0, sizeof r);
      r.in_use = 1;
      std::memcpy(r.bd_addr, bd_addr, BD_ADDR_LEN);
      return &r;
    }
  }
  return nullptr;
}

// Closes the gap so that the used slots stay contiguous. With four peers and the second removed,
// slots 2 and 3 move to 1 and 2, and slot 3 is cleared. A record pointer obtained earlier may
// therefore refer to another peer afterwards.
BOOLEAN btui_delete_device(const BD_ADDR bd_addr, bool* p_stored) {
  auto& d = btui_device_db.device;
  bool found = false;
  {
    KernelLock lock;
    for (size_t i = 0; i < d.size() && !found; ++i) {
      if (!d[i].in_use || !same_addr(d[i].bd_addr, bd_addr)) continue;
      size_t last = i;
      for (size_t j = i + 1; j < d.size() && d[j].in_use; ++j) {
        d[j - 1] = d[j];
        last = j;
      }
      std::memset(&d[last], 0, sizeof d[last]);
      found = true;
    }
  }
  // With no record found there is nothing to write, which counts as stored. The return value tells
  // only whether the peer was found.
  const bool stored = !found || btui_nv_store_device_db();
  if (p_stored != nullptr) *p_stored = stored;
  return found ? TRUE : FALSE;
}

tBTUI_DEVICE_RECORD* btui_get_device_record(const BD_ADDR bd_addr) {
  for (auto& r : btui_device_db.device) {
    if (r.in_use && same_addr(r.bd_addr, bd_addr)) return &r;
  }
  return nullptr;
}

tBTUI_DEVICE_RECORD* btui_get_inquiry_record(const BD_ADDR bd_addr) {
  // The count is capped at the array size, so a larger rem_index cannot lead the search past the
  // last record.
  const size_t n = btui_inq_db.rem_index < BTUI_NUM_REM_DEVICE ? btui_inq_db.rem_index : BTUI_NUM_REM_DEVICE;
  for (size_t i = 0; i < n; ++i) {
    if (same_addr(btui_inq_db.remote_device[i].bd_addr, bd_addr)) return &btui_inq_db.remote_device[i];
  }
  return nullptr;
}

void btui_clear_inquiry_db() { std::memset(&btui_inq_db, 0, sizeof btui_inq_db); }

// The result points into the record, so it lasts only as long as the record stays in place.
const char* btui_get_dev_name(const tBTUI_DEVICE_RECORD* p_rec) {
  if (p_rec == nullptr) return "";
  return p_rec->short_name[0] != '\0' ? p_rec->short_name : p_rec->name;
}

void btui_dm_proc_loc_oob(BOOLEAN, const BT_OCTET16 c, const BT_OCTET16 r) {
  std::memcpy(btui_cb.sp_c, c, BT_OCTET16_LEN);
  std::memcpy(btui_cb.sp_r, r, BT_OCTET16_LEN);
}

// Judged by the hash alone; the randomizer is not looked at.
BOOLEAN btui_dm_has_loc_oob() {
  for (uint8_t b : btui_cb.sp_c) {
    if (b != 0) return TRUE;
  }
  return FALSE;
}

// Picks the peer's own entry first, then a free one, then the one with the lowest seq. Four peers
// get 1 to 4; renewing the first gives it 5, so a fifth peer replaces the second, which holds 2.
void btui_dm_set_rmt_oob(const BD_ADDR bd_addr, const BT_OCTET16 c, const BT_OCTET16 r) {
  GKI_disable();
  tBTUI_RMT_OOB* e = nullptr;
  for (auto& x : rmt_oob) {
    if (x.in_use && same_addr(x.bd_addr, bd_addr)) e = &x;
  }
  for (auto& x : rmt_oob) {
    if (e == nullptr && !x.in_use) e = &x;
  }
  if (e == nullptr) {
    e = &rmt_oob[0];
    for (auto& x : rmt_oob) {
      if (x.seq < e->seq) e = &x;
    }
  }
  e->in_use = 1;
  e->seq = ++rmt_oob_seq;
  std::memcpy(e->bd_addr, bd_addr, BD_ADDR_LEN);
  std::memcpy(e->c, c, BT_OCTET16_LEN);
  std::memcpy(e->r, r, BT_OCTET16_LEN);
  GKI_enable();
}

// Either output may be null, so a caller can ask merely whether data is held.
BOOLEAN btui_dm_get_rmt_oob(const BD_ADDR bd_addr, BT_OCTET16 c, BT_OCTET16 r) {
  BOOLEAN found = FALSE;
  GKI_disable();
  for (const auto& x : rmt_oob) {
    if (x.in_use && same_addr(x.bd_addr, bd_addr)) {
      if (c != nullptr) std::memcpy(c, x.c, BT_OCTET16_LEN);
      if (r != nullptr) std::memcpy(r, x.r, BT_OCTET16_LEN);
      found = TRUE;
    }
  }
  GKI_enable();
  return found;
}

void btui_dm_clear_rmt_oob(const BD_ADDR bd_addr) {
  GKI_disable();
  for (auto& x : rmt_oob) {
    if (x.in_use && same_addr(x.bd_addr, bd_addr)) std::memset(&x, 0, sizeof x);
  }
  GKI_enable();
}

void btui_add_devices() {
  for (const auto& r : btui_device_db.device) {
    if (r.in_use && (r.link_key_present || r.is_trusted)) btapp_dm_sec_add_device(&r);
  }
}

void btapp_dm_sec_add_device(const tBTUI_DEVICE_RECORD* p_rec) {
  if (p_rec == nullptr) return;
  static constexpr DEV_CLASS kNoClass = {0, 0, 0};
  // A peer that is trusted but has no key is passed with a null key, not with the record's unused
  // key bytes.
  BTA_DmAddDevice(p_rec->bd_addr, kNoClass, p_rec->link_key_present ? p_rec->link_key : nullptr,
                  p_rec->trusted_mask, p_rec->is_trusted, p_rec->key_type, p_rec->peer_io_cap);
}

BOOLEAN btui_nv_init_device_db() { return btui_nv_load(&btui_device_db) ? TRUE : FALSE; }
BOOLEAN btui_nv_store_device_db() {
  // A snapshot: the call-outs may note a peer's IO capability meanwhile.
  tBTUI_DEVICE_DB snapshot;
  {
    // Only the copy is made under the lock; SQLite may wait on a busy file, and that must not hold
    // up other tasks.
    KernelLock lock;
    snapshot = btui_device_db;
  }
  return btui_nv_save(&snapshot) ? TRUE : FALSE;
}
void btui_nv_init_fm_db() {}
void btui_nv_store_fm_db() {}
void btui_platform_startup() {}

void btui_store_bt_enable_setting(uint8_t enabled) {
  btui_device_db.bt_enabled = enabled;
  btui_nv_store_device_db();
}

// The field is cleared before the copy, so p_name must not point into it. Null stores an empty
// name.
void btui_store_local_name(const char* p_name) {
  std::memset(btui_device_db.local_device_name, 0, sizeof btui_device_db.local_device_name);
  if (p_name != nullptr) std::strncpy(btui_device_db.local_device_name, p_name, BTUI_DEV_NAME_LENGTH);
  btui_nv_store_device_db();
}

void btui_store_visibility_setting(uint8_t visible) {
  btui_device_db.visibility = visible;
  btui_nv_store_device_db();
}
