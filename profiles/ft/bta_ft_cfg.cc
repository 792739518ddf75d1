#include "profiles/ft/bta_ft_api.h"
#include "profiles/ft/bta_ftc_bi.h"

namespace {
constexpr tBTA_FT_CFG bta_ft_cfg{&bat_ftc_bi_action, 0, 0, 1, 0, "PBAP PCE", 7000, 2000, 10000, 0, 0, 1, 1, 0};
}  // namespace

const tBTA_FT_CFG* p_bta_ft_cfg = &bta_ft_cfg;
