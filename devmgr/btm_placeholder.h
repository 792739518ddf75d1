// PLACEHOLDER for the parts of the device manager still to come (ACL links,
// discovery, power modes, security, SCO, AMP controller): the least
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
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);

// Called by initialisation and by the reset sequence.
void btm_sec_init(uint8_t sec_mode);
void btm_sec_dev_reset();
void btm_amp_init();
// Stores the configured PIN type, code and length.
void BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len);

// ---- PLACEHOLDER: the access-check part's names that pairing uses ----
// tBTM_SEC_LEVEL bits.
enum : uint16_t {
  BTM_SEC_NONE = 0x0000,
  BTM_SEC_IN_AUTHORIZE = 0x0001,
  BTM_SEC_IN_AUTHENTICATE = 0x0002,
  BTM_SEC_IN_ENCRYPT = 0x0004,
  BTM_SEC_OUT_AUTHORIZE = 0x0008,
  BTM_SEC_OUT_AUTHENTICATE = 0x0010,
  BTM_SEC_OUT_ENCRYPT = 0x0020,
  BTM_SEC_IN_MITM = 0x1000,
  BTM_SEC_OUT_MITM = 0x2000,
};
constexpr uint8_t BTM_SEC_MODE_LINK = 3;
// sec_state of a device record.
enum : uint8_t {
  BTM_SEC_STATE_IDLE = 0,
  BTM_SEC_STATE_AUTHENTICATING = 1,
  BTM_SEC_STATE_ENCRYPTING = 2,
  BTM_SEC_STATE_GETTING_NAME = 3,
  BTM_SEC_STATE_AUTHORIZING = 4,
  BTM_SEC_STATE_SWITCHING_ROLE = 5,
  BTM_SEC_STATE_DISCONNECTING = 6,
  BTM_SEC_STATE_DELAY_FOR_ENC = 7,
};
struct tBTM_SEC_SERV_REC {
  uint32_t mx_proto_id;
  uint32_t orig_mx_chan_id;
  uint32_t term_mx_chan_id;
  uint16_t psm;
  uint16_t security_flags;
  uint8_t service_id;
  char orig_service_name[22];
  char term_service_name[22];
};
// The security procedure of a device: 1 started, else the result.
tBTM_STATUS btm_sec_execute_procedure(tBTM_SEC_DEV_REC* p_dev_rec);
// Completes the device's access check with res, then replays waiting checks.
void btm_sec_dev_rec_cback_event(tBTM_SEC_DEV_REC* p_dev_rec, uint8_t res);
void btm_sec_check_pending_reqs();

