/*
 * Holds the file transfer settings, read through a const pointer; the setter changes the
 * reliable-session nonce and suspended-session limit.
 */
#include "profiles/ft/bta_ft_api.h"
#include "profiles/ft/bta_ftc_bi.h"

namespace {
tBTA_FT_CFG bta_ft_cfg{&bat_ftc_bi_action, 0, 0, 1, 0, "PBAP PCE", 7000, 2000, 10000, 0, 0, 1, 1, 0};
}  // namespace

const tBTA_FT_CFG* p_bta_ft_cfg = &bta_ft_cfg;

void bta_ft_cfg_set_reliable(uint32_t nonce, uint8_t max_suspended) {
  bta_ft_cfg.nonce = nonce;
  bta_ft_cfg.max_suspended = max_suspended;
}
