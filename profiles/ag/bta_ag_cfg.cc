// The AG's compiled-in configuration.
#include "profiles/ag/bta_ag_int.h"

namespace {
// Holds the fixed values the AG runs with, among them the +CIND and +CHLD texts that the AT
// command handling sends out unchanged.
constexpr tBTA_AG_CFG bta_ag_cfg = {
    "(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-3)),(\"signal\",(0-6)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2)),(\"bearer\",(0-7))",
    5000,
    0x038F,
    "(0,1,1x,2,2x,3,4)",
    "(0,1,2,3,4)",
};
}  // namespace

const tBTA_AG_CFG* p_bta_ag_cfg = &bta_ag_cfg;

const tBTM_ESCO_PARAMS bta_ag_esco_params = {8000, 8000, 10, 0x0060, 0x033F, 1};
