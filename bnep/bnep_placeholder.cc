#include "bnep/bnep_placeholder.h"

#include <cstring>

#include "devmgr/btm_api.h"
#include "runtime/btu/btu.h"

namespace {

constexpr int32_t BNEP_ADDR_POLL_SECS = 2;

struct tBNEP_CB {
  tGKI_TIMER_LIST_ENTRY bnep_tle;  // the address poll
  BD_ADDR my_bda;
  BOOLEAN got_my_bd_addr;
};
tBNEP_CB bnep_cb;

void bnep_read_addr_cb(void* p_bda) {
  static const BD_ADDR kNone = {};
  if (p_bda != nullptr && std::memcmp(p_bda, kNone, BD_ADDR_LEN) != 0) {
    std::memcpy(bnep_cb.my_bda, p_bda, BD_ADDR_LEN);
    bnep_cb.got_my_bd_addr = TRUE;
  }
}

}  // namespace

void BNEP_Init() {
  std::memset(&bnep_cb, 0, sizeof(bnep_cb));
  GKI_init_timer_list_entry(&bnep_cb.bnep_tle);
  btu_start_timer(&bnep_cb.bnep_tle, BTU_TTYPE_BNEP, BNEP_ADDR_POLL_SECS);
}

void bnep_process_timeout(tGKI_TIMER_LIST_ENTRY*) {
  if (bnep_cb.got_my_bd_addr) return;
  if (BTM_IsDeviceUp()) BTM_ReadLocalDeviceAddr(bnep_read_addr_cb);
  // Once the address is known the poll ends: no timer is left running for it.
  if (!bnep_cb.got_my_bd_addr) btu_start_timer(&bnep_cb.bnep_tle, BTU_TTYPE_BNEP, BNEP_ADDR_POLL_SECS);
}

const uint8_t* BNEP_GetMyBdAddr() { return bnep_cb.got_my_bd_addr ? bnep_cb.my_bda : nullptr; }
