// The power policy's tables: which policy row each profile connection
// follows, what each row wants per reported status, and the sniff, park and
// sniff-subrating parameters the rows name by index.
#include <array>

#include "profiles/dm/bta_dm_int.h"

namespace {

constexpr uint8_t kAny = BTA_ALL_APP_ID;

// Row 0: {0, rows that follow, 0}; the first matching row wins.
constexpr std::array<tBTA_DM_PM_CFG, 15> bta_dm_pm_cfg{{
    {0, 14, 0},
    {5, kAny, 0},   // audio gateway
    {9, 1, 1},
    {21, kAny, 1},
    {4, kAny, 2},   // data gateway
    {18, kAny, 4},  // audio/video
    {10, kAny, 6},  // file-transfer client
    {8, kAny, 7},   // file-transfer server
    {20, kAny, 3},
    {23, kAny, 5},  // HID host
    {25, kAny, 2},
    {24, kAny, 2},  // phonebook server
    {6, kAny, 6},   // object-push client
    {7, kAny, 7},   // object-push server
    {28, kAny, 7},  // message-access server
}};

constexpr tBTA_DM_PM_ACTN kNone{BTA_DM_PM_NO_ACTION, 0};
constexpr tBTA_DM_PM_ACTN kNoPref{BTA_DM_PM_NO_PREF, 0};
constexpr tBTA_DM_PM_ACTN kActive{BTA_DM_PM_ACTIVE, 0};
constexpr tBTA_DM_PM_ACTN kPark5s{BTA_DM_PM_PARK, 5000};
constexpr tBTA_DM_PM_ACTN kRetry5s{BTA_DM_PM_RETRY, 5000};
constexpr tBTA_DM_PM_ACTN sniff(uint8_t row, uint16_t ms) {
  return {static_cast<uint8_t>(BTA_DM_PM_SNIFF + row), ms};
}

// Per status 0..9 (open, close, app open, app close, SCO open, SCO close,
// idle, busy, AMP, unused) the first action; every second action is none.
constexpr tBTA_DM_PM_SPEC policy(uint8_t allow, uint8_t ssr, std::array<tBTA_DM_PM_ACTN, BTA_DM_PM_NUM_EVTS> first) {
  tBTA_DM_PM_SPEC s{};
  s.allow_mask = allow;
  s.ssr = ssr;
  for (int i = 0; i < BTA_DM_PM_NUM_EVTS; ++i) {
    s.actn_tbl[i][0] = first[static_cast<size_t>(i)];
    s.actn_tbl[i][1] = kNone;
  }
  return s;
}

constexpr std::array<tBTA_DM_PM_SPEC, 8> bta_dm_pm_spec{{
    // 0: audio gateway
    policy(0x30, 2, {sniff(0, 5000), kNoPref, kNone, kNone, kActive, sniff(0, 5000), kNone, kActive, kNone, kRetry5s}),
    // 1
    policy(0x30, 2, {kPark5s, kNoPref, kNone, kNone, sniff(0, 5000), kPark5s, kNone, kNone, kNone, kRetry5s}),
    // 2: data gateway, phonebook
    policy(0x40, 2, {kActive, kNoPref, kActive, kNone, kNone, kNone, kNone, kNone, kNone, kNone}),
    // 3
    policy(0x30, 3,
         {sniff(4, 5000), kNoPref, kNone, kNone, kNone, kNone, sniff(2, 5000), sniff(4, 0), kNone, kNone}),
    // 4: audio/video
    policy(0x20, 2, {sniff(0, 5000), kNoPref, kNone, kNone, kNone, kNone, sniff(0, 5000), kActive, kNone, kNone}),
    // 5: HID host
    policy(0x30, 1,
         {sniff(2, 7000), kNoPref, kNone, kNone, kNone, kNone, sniff(2, 7000), sniff(2, 7000), kNone, kNone}),
    // 6: object transfer clients
    policy(0x20, 2, {kActive, kNoPref, kActive, kNone, kNone, kNone, sniff(0, 5000), kActive, sniff(0, 1000), kNone}),
    // 7: object transfer servers
    policy(0x20, 2, {kActive, kNoPref, kActive, kNone, kNone, kNone, sniff(0, 7000), kActive, sniff(0, 2000), kNone}),
}};

// Sniff rows 0..4 and the park request (row 5), in slots.
constexpr std::array<tBTM_PM_PWR_MD, 6> bta_dm_pm_md{{
    {800, 400, 4, 1, BTM_PM_MD_SNIFF},
    {400, 200, 4, 1, BTM_PM_MD_SNIFF},
    {180, 150, 4, 1, BTM_PM_MD_SNIFF},
    {150, 50, 4, 1, BTM_PM_MD_SNIFF},
    {54, 30, 4, 1, BTM_PM_MD_SNIFF},
    {800, 400, 0, 0, BTM_PM_MD_PARK},
}};

constexpr std::array<tBTA_DM_SSR_SPEC, 4> bta_dm_ssr_spec{{
    {0, 0, 0},
    {1600, 2, 2},
    {1200, 2, 2},
    {360, 160, 2},
}};

}  // namespace

const tBTA_DM_PM_CFG* const p_bta_dm_pm_cfg = bta_dm_pm_cfg.data();
const tBTA_DM_PM_SPEC* const p_bta_dm_pm_spec = bta_dm_pm_spec.data();
const tBTM_PM_PWR_MD* const p_bta_dm_pm_md = bta_dm_pm_md.data();
const tBTA_DM_SSR_SPEC* const p_bta_dm_ssr_spec = bta_dm_ssr_spec.data();
