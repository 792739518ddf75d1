// PLACEHOLDER: see btm_placeholder.h.
#include "devmgr/btm_placeholder.h"

#include <cstring>

#include "devmgr/btm_api.h"

void btm_discovery_db_init() {}
void btm_discovery_db_reset() {}
void btm_discovery_timeout() {}
void btm_inq_rmt_name_failed() {}
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY*) {}

void btm_inq_db_init() {}
void btm_inq_db_reset() {}
void btm_sec_dev_reset() {}
void btm_amp_init() {}

void BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len) {
  // No Write PIN Type yet: the security part decides when the type changes.
  if (pin_code_len > sizeof(btm_cb.pin_code)) pin_code_len = sizeof(btm_cb.pin_code);
  btm_cb.pin_type = pin_type;
  btm_cb.pin_code_len = pin_code_len;
  if (pin_code != nullptr && pin_code != btm_cb.pin_code && pin_code_len != 0) {
    std::memcpy(btm_cb.pin_code, pin_code, pin_code_len);
  }
}

namespace {
// A few records, enough for the links the device manager holds; the real
// table (100, with eviction) replaces this.
constexpr int kPlaceholderRecords = 8;
tBTM_SEC_DEV_REC placeholder_recs[kPlaceholderRecords];
}  // namespace

void btm_sec_init(uint8_t sec_mode) {
  btm_cb.security_mode = sec_mode;
  for (auto& r : placeholder_recs) r = tBTM_SEC_DEV_REC{};
}

tBTM_SEC_DEV_REC* btm_find_dev(const BD_ADDR bd_addr) {
  if (bd_addr == nullptr) return nullptr;
  for (auto& r : placeholder_recs) {
    if (r.in_use && std::memcmp(r.bd_addr, bd_addr, BD_ADDR_LEN) == 0) return &r;
  }
  return nullptr;
}

tBTM_SEC_DEV_REC* btm_find_dev_by_handle(uint16_t handle) {
  for (auto& r : placeholder_recs) {
    if (r.in_use && r.hci_handle == handle) return &r;
  }
  return nullptr;
}

tBTM_SEC_DEV_REC* btm_find_or_alloc_dev(const BD_ADDR bd_addr) {
  if (tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr)) return p;
  for (auto& r : placeholder_recs) {
    if (!r.in_use) {
      r = tBTM_SEC_DEV_REC{};
      r.in_use = TRUE;
      r.hci_handle = 0xFFFF;
      std::memcpy(r.bd_addr, bd_addr, BD_ADDR_LEN);
      return &r;
    }
  }
  return nullptr;
}

void btm_sec_connected(const uint8_t* bda, uint16_t handle, uint8_t status, uint8_t) {
  if (status == HCI_SUCCESS && bda != nullptr) {
    if (tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda)) p->hci_handle = handle;
  }
  btm_acl_resubmit_page();
}

void btm_sec_rmt_name_request_complete(const uint8_t*, const uint8_t*, uint8_t) { btm_acl_resubmit_page(); }

void btm_sec_disconnected(uint16_t handle, uint8_t) {
  if (tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle)) p->hci_handle = 0xFFFF;
  if (btm_cb.discing) {
    btm_acl_set_discing(FALSE);
    btm_acl_resubmit_page();
  }
}
