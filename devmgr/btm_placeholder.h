// PLACEHOLDER for the parts of the device manager still to come (ACL links,
// inquiry, discovery, power modes, security, SCO, AMP controller): the least
// the runtime and the reset sequence call. Each part's own work replaces its
// entries here. The runtime includes this header for the device manager's
// entry points, so it also brings in btm_int.h.
#pragma once

#include <cstdint>

#include "devmgr/btm_int.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void btm_discovery_db_init();
void btm_discovery_db_reset();
// Timer types 8, 10 and 84.
void btm_discovery_timeout();
void btm_inq_rmt_name_failed();
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);

// Called by initialisation and by the reset sequence.
void btm_inq_db_init();
void btm_inq_db_reset();
void btm_sec_init(uint8_t sec_mode);
void btm_sec_dev_reset();
void btm_amp_init();
// Stores the configured PIN type, code and length.
void BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len);

// ---- Security device records (least form until the records are built) ----
// What the link parts read of a peer's record: address, class, handle, its
// page-0 features, its simple-pairing state and its security flags.
enum : uint8_t {
  BTM_SM4_UNKNOWN = 0x00,
  BTM_SM4_KNOWN = 0x10,
  BTM_SM4_TRUE = 0x11,
  BTM_SM4_REQ_PEND = 0x08,  // security requests wait for the peer's features
};
constexpr uint8_t BTM_SEC_ENCRYPTED = 0x04;  // sec_flags
struct tBTM_SEC_DEV_REC {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint16_t hci_handle;
  uint8_t features[BTM_FEATURE_BYTES_PER_PAGE];
  uint8_t sm4;
  uint8_t sec_flags;
  uint8_t in_use;
};
tBTM_SEC_DEV_REC* btm_find_dev(const BD_ADDR bd_addr);
tBTM_SEC_DEV_REC* btm_find_dev_by_handle(uint16_t handle);
tBTM_SEC_DEV_REC* btm_find_or_alloc_dev(const BD_ADDR bd_addr);

// ---- Security procedures (least form) ----
// Connection Complete (any status), Remote Name Request Complete and
// Disconnection Complete end the page in progress.
void btm_sec_connected(const uint8_t* bda, uint16_t handle, uint8_t status, uint8_t enc_mode);
void btm_sec_rmt_name_request_complete(const uint8_t* bda, const uint8_t* bdn, uint8_t status);
void btm_sec_disconnected(uint16_t handle, uint8_t reason);
