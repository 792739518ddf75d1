// What the link half of the device-management module offers beyond
// bta_dm_int.h: the setting the same-application peer finder compares with.
#pragma once

#include <cstdint>

// The maker's Bluetooth SIG company identifier, written before the maker's
// own records in the local extended inquiry response.
extern const uint16_t bta_dm_eir_company_id;
