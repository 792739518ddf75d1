/*
 * Supplies the default server configuration through a pointer that can be redirected.
 */
#include "profiles/pbs/bta_pbs_api.h"

namespace {
constexpr tBTA_PBS_CFG bta_pbs_cfg{0, FALSE, 3, 1};
}  // namespace

const tBTA_PBS_CFG* p_bta_pbs_cfg = &bta_pbs_cfg;
