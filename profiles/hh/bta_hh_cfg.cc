// The HID host module's configuration: the supported device types.
#include "profiles/hh/bta_hh_int.h"

namespace {
constexpr tBTA_HH_SPT_TOD bta_hh_spt_tod[] = {
    {0x20, 1},  // pointing device
    {0x25, 1},  // digitizer tablet
    {0x10, 2},  // keyboard
    {0x30, 2},  // combined keyboard and pointing device
    {0x03, 3},  // remote control
    {0x13, 3},  // keyboard with remote control
};
constexpr tBTA_HH_CFG bta_hh_cfg = {6, bta_hh_spt_tod, 4112};
}  // namespace

const tBTA_HH_CFG* p_bta_hh_cfg = &bta_hh_cfg;
