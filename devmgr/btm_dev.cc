// Security device records: the fixed table of 100 remote devices, their
// lookups, allocation and reuse, the public reads and writes, and the AMP key
// slots. Key material is never traced.
#include <cstring>

#include "devmgr/btm_int.h"
#include "runtime/gki/bt_trace.h"

// Keeps what the stack knows about remote devices in the fixed array btm_cb.sec_dev_rec. A record
// exists only while BTM_SEC_IN_USE is set in its sec_flags, and every lookup tests that bit first.
// Public calls find a record by address, then read or change it in place. New records come from
// btm_sec_alloc_dev, which evicts when the table is full, or from BTM_SecAddDevice, which refuses
// instead. Both stamp the record from a shared counter, and those stamps decide which record is
// evicted.
const uint8_t BTM_AMP_NO_KEY[BTM_AMP_KEY_LEN] = {};

namespace {

constexpr tBT_TRACE_TYPE kBtmError = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBtmWarning = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kBtmEvent = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

constexpr uint8_t HCI_FEATURE_SWITCH_MASK = 0x20;  // LMP features byte 0

bool level_above(uint8_t n) { return btm_cb.trace_level > n; }
bool in_use(const tBTM_SEC_DEV_REC& r) { return (r.sec_flags & BTM_SEC_IN_USE) != 0; }
// Returns the count before the increment, so a later stamp is larger until the 32-bit counter
// wraps.
uint32_t next_stamp() { return btm_cb.dev_rec_count++; }

// The address as two words for the AMP key traces.
uint32_t addr_hi(const uint8_t* a) {
  // The cast keeps a first byte of 0x80 or more from shifting into the sign bit. Bytes 01 02 03 04
  // 05 06 give 0x01020304 here and 0x0506 from addr_lo, which %08x%04x prints as 010203040506.
  return (static_cast<uint32_t>(a[0]) << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
}
uint32_t addr_lo(const uint8_t* a) { return static_cast<uint32_t>((a[4] << 8) | a[5]); }

// Slot of an AMP key type, -1 for a bad type.
int amp_slot(uint8_t type) {
  switch (type) {
    case BTM_AMP_KEY_TYPE_GAMP:
      return 0;
    case BTM_AMP_KEY_TYPE_DEDICATED_1:
    case BTM_AMP_KEY_TYPE_80211:
      return 1;
    case BTM_AMP_KEY_TYPE_DEDICATED_2:
    case BTM_AMP_KEY_TYPE_ECMA:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookup and allocation
// ---------------------------------------------------------------------------

tBTM_SEC_DEV_REC* btm_find_dev(const uint8_t* bd_addr) {
  // Public calls pass their address straight in and rely on this null check.
  if (bd_addr == nullptr) return nullptr;
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec_dev_rec) {
    // The in-use test must stay: a freed record keeps its old address and would still match.
    if (in_use(r) && std::memcmp(r.bd_addr, bd_addr, BD_ADDR_LEN) == 0) return &r;
  }
  return nullptr;
}

tBTM_SEC_DEV_REC* btm_find_dev_by_handle(uint16_t handle) {
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec_dev_rec) {
    if (in_use(r) && r.hci_handle == handle) return &r;
  }
  return nullptr;
}

// Returns the first match in table order. New records start zeroed, so state 0 matches any idle
// device.
tBTM_SEC_DEV_REC* btm_sec_find_dev_by_sec_state(uint8_t state) {
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec_dev_rec) {
    if (in_use(r) && r.sec_state == state) return &r;
  }
  return nullptr;
}

// Never returns null: it takes a free record, else the oldest unpaired one, else the oldest of
// all. bd_addr must not be null, nor point into a record that may be evicted, because the record
// is wiped before the address is copied.
tBTM_SEC_DEV_REC* btm_sec_alloc_dev(const uint8_t* bd_addr) {
  tBTM_SEC_DEV_REC* p = nullptr;
  for (tBTM_SEC_DEV_REC& r : btm_cb.sec_dev_rec) {
    if (!in_use(r)) {
      p = &r;
      break;
    }
  }
  if (p == nullptr) {
    // Full: forget the least recently stamped unpaired device first.
    for (tBTM_SEC_DEV_REC& r : btm_cb.sec_dev_rec) {
      if (r.sec_flags & BTM_SEC_LINK_KEY_KNOWN) continue;
      // With stamps 7, 3 and 9, where 3 has a link key, the record stamped 7 is taken.
      if (p == nullptr || r.timestamp < p->timestamp) p = &r;
    }
  }
  // Reached only when every record holds a link key, so a pairing has to be given up.
  if (p == nullptr) {
    p = &btm_cb.sec_dev_rec[0];
    for (tBTM_SEC_DEV_REC& r : btm_cb.sec_dev_rec) {
      if (r.timestamp < p->timestamp) p = &r;
    }
  }
  // Wiping the whole record keeps the previous device's keys, name and trusted mask from passing
  // to the new one.
  std::memset(p, 0, sizeof(*p));
  p->sec_flags = BTM_SEC_IN_USE;

  // The inquiry result is preferred for the class of device; the class saved for the connecting
  // device serves only if the address is the same. Otherwise it stays zero.
  if (const tBTM_INQ_INFO* p_inq = BTM_InqDbRead(bd_addr)) {
    std::memcpy(p->dev_class, p_inq->results.dev_class, DEV_CLASS_LEN);
  } else if (std::memcmp(bd_addr, btm_cb.connecting_bda, BD_ADDR_LEN) == 0) {
    std::memcpy(p->dev_class, btm_cb.connecting_dc, DEV_CLASS_LEN);
  }
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->hci_handle = BTM_GetHCIConnHandle(bd_addr);
  p->timestamp = next_stamp();
  return p;
}

tBTM_SEC_DEV_REC* btm_find_or_alloc_dev(const uint8_t* bd_addr) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  return p != nullptr ? p : btm_sec_alloc_dev(bd_addr);
}

// Pointers to the record stay valid memory, but the next allocation may give it to another device.
void btm_sec_free_dev(tBTM_SEC_DEV_REC* p_dev_rec) {
  p_dev_rec->sec_flags = 0;
  btm_sec_clear_amp_keys(p_dev_rec);
}

// A role switch needs the feature bit on both sides, a known device and no active SCO link to it.
BOOLEAN btm_dev_support_switch(const uint8_t* bd_addr) {
  if (btm_is_sco_active_by_bdaddr(bd_addr)) return FALSE;
  const tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) return FALSE;
  if (!(btm_cb.devcb.local_features[0] & HCI_FEATURE_SWITCH_MASK)) return FALSE;
  return (p->features[0] & HCI_FEATURE_SWITCH_MASK) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

BOOLEAN BTM_SecAddDevice(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name,
                         const uint8_t* features, const uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE],
                         const uint8_t* link_key, uint8_t key_type, uint8_t io_cap) {
  // The trusted mask is required because it is copied unconditionally below.
  if (bd_addr == nullptr || trusted_mask == nullptr) return FALSE;
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    for (tBTM_SEC_DEV_REC& r : btm_cb.sec_dev_rec) {
      if (!in_use(r)) {
        p = &r;
        break;
      }
    }
    if (p == nullptr) return FALSE;  // never reuses a record
    std::memset(p, 0, sizeof(*p));
    p->sec_flags = BTM_SEC_IN_USE;
    std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
    p->hci_handle = BTM_GetHCIConnHandle(bd_addr);
  }
  // Updating a known device also renews its stamp, which makes it a later choice for eviction.
  p->timestamp = next_stamp();
  // On a known device a null class or link key keeps the stored value, whereas null features are
  // reset to zero.
  if (dev_class != nullptr) std::memcpy(p->dev_class, dev_class, DEV_CLASS_LEN);
  std::memset(p->sec_bd_name, 0, sizeof(p->sec_bd_name));
  if (bd_name != nullptr && bd_name[0] != 0) {
    p->sec_flags |= BTM_SEC_NAME_KNOWN;
    size_t n = 0;
    while (n < BD_NAME_LEN && bd_name[n] != 0) ++n;
    std::memcpy(p->sec_bd_name, bd_name, n);
  }
  if (features != nullptr) {
    std::memcpy(p->features, features, sizeof(p->features));
  } else {
    std::memset(p->features, 0, sizeof(p->features));
  }
  std::memcpy(p->trusted_mask, trusted_mask, sizeof(p->trusted_mask));
  if (link_key != nullptr) {
    if (level_above(3)) {
      LogMsg(kBtmEvent, "BTM_SecAddDevice()  BDA: %02x:%02x:%02x:%02x:%02x:%02x", bd_addr[0], bd_addr[1],
             bd_addr[2], bd_addr[3], bd_addr[4], bd_addr[5]);
    }
    p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
    std::memcpy(p->link_key, link_key, LINK_KEY_LEN);
    p->link_key_type = key_type;
  }
  p->rmt_io_caps = io_cap;
  return TRUE;
}

BOOLEAN BTM_SecDeleteDevice(const uint8_t* bd_addr) {
  // Checked before the lookup so that a record is not freed under a live connection.
  if (BTM_IsAclConnectionUp(bd_addr)) {
    if (level_above(1)) LogMsg(kBtmWarning, "BTM_SecDeleteDevice FAILED: Cannot Delete when connection is active");
    return FALSE;
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) return FALSE;
  btm_sec_free_dev(p);
  BTM_DeleteStoredLinkKey(bd_addr, nullptr);
  return TRUE;
}

// The pointer leads into the table, so its text changes when the record is updated or reused. A
// known device without a name yields an empty string, not null.
char* BTM_SecReadDevName(const uint8_t* bd_addr) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  return p != nullptr ? reinterpret_cast<char*>(p->sec_bd_name) : nullptr;
}

tBTM_STATUS BTM_SecGetDeviceLinkKey(const uint8_t* bd_addr, uint8_t* link_key) {
  const tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  // An unknown device, a missing key and a null buffer all give the same status.
  if (p == nullptr || !(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) || link_key == nullptr) return BTM_UNKNOWN_ADDR;
  std::memcpy(link_key, p->link_key, LINK_KEY_LEN);
  return BTM_SUCCESS;
}

// Hands out the live mask: writing through the pointer changes the device's record.
uint32_t* BTM_ReadTrustedMask(const uint8_t* bd_addr) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  return p != nullptr ? p->trusted_mask : nullptr;
}

BOOLEAN BTM_GetSecurityFlags(const uint8_t* bd_addr, uint8_t* p_sec_flags) {
  const tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    if (level_above(0)) LogMsg(kBtmError, "BTM_GetSecurityFlags false");
    return FALSE;
  }
  // The output is optional, so a null pointer turns the call into a test for a known device.
  if (p_sec_flags != nullptr) *p_sec_flags = p->sec_flags;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Link key and AMP keys
// ---------------------------------------------------------------------------

uint8_t* btm_sec_get_bt_key(const uint8_t* bd_addr, uint8_t* p_key_type, uint8_t* p_key) {
  const tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  // Nothing is written on this path, so the caller's key type stays as it was.
  if (p == nullptr || !(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) || p_key == nullptr) return nullptr;
  if (p_key_type != nullptr) *p_key_type = p->link_key_type;
  std::memcpy(p_key, p->link_key, LINK_KEY_LEN);
  if (level_above(4)) {
    LogMsg(kBtmDebug, "btm_sec_get_bt_key: key type %d for %08x%04x", p->link_key_type, addr_hi(bd_addr),
           addr_lo(bd_addr));
  }
  return p_key;
}

BOOLEAN btm_sec_is_ssp_link_key_created() { return TRUE; }

BOOLEAN BTM_SecAddAmpKey(const uint8_t* bd_addr, const uint8_t* key, uint8_t type) {
  const tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  // Only these two types are accepted, and only for a device that already has a link key.
  if ((type == BTM_AMP_KEY_TYPE_80211 || type == BTM_AMP_KEY_TYPE_ECMA) && p != nullptr &&
      (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) && key != nullptr) {
    // FALSE suppresses the link key callback for keys added through this call.
    btm_sec_save_amp_key(bd_addr, type, key, FALSE);
    return TRUE;
  }
  if (level_above(0)) {
    // A null address reaches this trace too, so zeros are printed in its place.
    const uint8_t zero[BD_ADDR_LEN] = {};
    const uint8_t* a = bd_addr != nullptr ? bd_addr : zero;
    LogMsg(kBtmError,
           "BTM_SecAddAmpKey()  No BT Link Key, Wrong Type, or No Device record for bdaddr: %08x%04x, Type: %d",
           addr_hi(a), addr_lo(a), type);
  }
  return FALSE;
}

void btm_sec_save_amp_key(const uint8_t* bd_addr, uint8_t type, const uint8_t* key, BOOLEAN notify) {
  const int slot = amp_slot(type);
  if (slot < 0) {
    if (level_above(0)) LogMsg(kBtmError, "btm_sec_save_amp_key (Bad key_type 0x%02x)", type);
    return;
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr || key == nullptr) {
    if (level_above(0)) {
      const uint8_t zero[BD_ADDR_LEN] = {};
      const uint8_t* a = bd_addr != nullptr ? bd_addr : zero;
      LogMsg(kBtmError, "AMP key type 0x%02x called for Unknown BDA or type: %08x%04x !! (btm_sec_save_amp_key)",
             type, addr_hi(a), addr_lo(a));
    }
    return;
  }
  std::memcpy(p->amp_keys[slot], key, BTM_AMP_KEY_LEN);
  // Slot 0 is stored without notice. For the others the callback gets the shared type, so a key
  // saved as BTM_AMP_KEY_TYPE_DEDICATED_2 is reported as BTM_AMP_KEY_TYPE_ECMA.
  if (notify && slot != 0 && btm_cb.api.p_link_key_callback != nullptr) {
    btm_cb.api.p_link_key_callback(bd_addr, p->dev_class, p->sec_bd_name, p->amp_keys[slot],
                                   slot == 1 ? BTM_AMP_KEY_TYPE_80211 : BTM_AMP_KEY_TYPE_ECMA);
  }
}

uint8_t* btm_sec_get_amp_key(const uint8_t* bd_addr, uint8_t type, uint8_t* p_key_type, uint8_t* p_key) {
  // The type indexes amp_keys directly below, without amp_slot, so this bound keeps the access
  // within the slots.
  if (type > BTM_AMP_KEY_TYPE_DEDICATED_2) {
    if (level_above(0)) LogMsg(kBtmError, "btm_sec_get_amp_key (Bad AMP key_type %d)", type);
    return nullptr;
  }
  const tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p != nullptr) {
    // This is the type of the link key, not of the AMP key, and it is written even when the call
    // then returns null.
    if (p_key_type != nullptr) *p_key_type = p->link_key_type;
    // A slot equal to BTM_AMP_NO_KEY counts as empty.
    if (std::memcmp(p->amp_keys[type], BTM_AMP_NO_KEY, BTM_AMP_KEY_LEN) != 0 && p_key != nullptr) {
      std::memcpy(p_key, p->amp_keys[type], BTM_AMP_KEY_LEN);
      return p_key;
    }
  }
  if (level_above(0)) {
    const uint8_t zero[BD_ADDR_LEN] = {};
    const uint8_t* a = bd_addr != nullptr ? bd_addr : zero;
    LogMsg(kBtmError, "(btm_sec_get_amp_key) AMP key type %d Not Found or Unknown BDA or type: %08x%04x !!", type,
           addr_hi(a), addr_lo(a));
  }
  return nullptr;
}

// Slot 0 is left untouched; only a wipe of the whole record clears it.
void btm_sec_clear_amp_keys(tBTM_SEC_DEV_REC* p_dev_rec) {
  std::memset(p_dev_rec->amp_keys[1], 0, BTM_AMP_KEY_LEN);
  std::memset(p_dev_rec->amp_keys[2], 0, BTM_AMP_KEY_LEN);
}
