// The generic socket API's call-outs.
#include "adaptation/bta_co/bta_jv_co_app.h"

#include <cstdio>

#include "platform/log.h"

int bta_jv_co_rfc_data(uint32_t, uint8_t*, uint16_t) {
  // A peer's data drives this: one line a second at most.
  static hvp_log_limit lim;
  uint32_t repeated = 0;
  if (hvp_log_limit_pass(&lim, &repeated)) std::printf("bta_jv_co_rfc_data FIXME\n");
  return 0;
}

const tBTA_JV_CO_IF bta_jv_co_if_tbl = {bta_jv_co_rfc_data};
