// The local Device ID records, read from the Device ID file
// (/etc/bluetooth/did.conf): up to three "[DID]" sections of attribute
// name and value tokens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sdp/sdp_api.h"

constexpr const char* BTAPP_DID_CONF_PATH = "/etc/bluetooth/did.conf";
constexpr const char* BTAPP_DID_SECTION = "[DID]";
// The maker's Bluetooth SIG company identifier: the vendor id when the file gives none.
constexpr uint16_t BTAPP_DID_DEFAULT_VENDOR = 0x000F;
constexpr unsigned BTAPP_DID_MAX_RECORDS = 3;

constexpr size_t DID_CONF_NAME_LEN = 32;
constexpr size_t DID_CONF_VALUE_LEN = 96;  // 95 characters and the NUL
struct tDID_CONF_PAIR {
  char name[DID_CONF_NAME_LEN];
  char value[DID_CONF_VALUE_LEN];
};
// Row 0 is the section ("1" once found), then the nine attributes.
enum : size_t {
  DID_PAIR_SECTION,
  DID_PAIR_RECORD_NUMBER,
  DID_PAIR_PRIMARY_RECORD,
  DID_PAIR_VENDOR_ID,
  DID_PAIR_VENDOR_ID_SOURCE,
  DID_PAIR_PRODUCT_ID,
  DID_PAIR_VERSION,
  DID_PAIR_CLIENT_EXE_URL,
  DID_PAIR_SERVICE_DESCRIPTION,
  DID_PAIR_DOCUMENTATION_URL,
  DID_CONF_PAIRS,
};
extern std::array<tDID_CONF_PAIR, DID_CONF_PAIRS> did_conf_pairs;

// Parses section number `index` (from 1) of the file (a device path) into the
// pairs' values (row 0 names the section). 1 when found; 0 when the file
// cannot be read, the section is missing, or a name is no attribute.
int hvp_cfg_parse_conf_file(const char* p_path, tDID_CONF_PAIR* p_pairs, size_t n_pairs, unsigned index);

// Builds record `index` from the parsed pairs: FALSE when it is not valid
// (no section, record number above 2, vendor id source not 1 or 2, vendor id
// 0xFFFF, a number that is no number or does not fit its field).
bool btapp_conf_build_did(const tDID_CONF_PAIR* p_pairs, unsigned index, tSDP_DI_RECORD* p_rec);

// Reads records 1..3 of the file and sets each valid one as a local Device ID
// record. Called when Bluetooth is enabled.
void btapp_conf_set_local_did();
