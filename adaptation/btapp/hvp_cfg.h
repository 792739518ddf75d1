// Configuration by system properties and the customisation file
// ("name=value" lines in /etc/bluetooth/qmx_cust.conf, else /sdcard/qmx_cust.conf).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "adaptation/btapp/ksn_appl_cfg.h"

// A setter of one customisation option: (option index, name, value text, 0);
// 1 on success, -1 on failure.
using tHVP_CONF_SETTER = int (*)(uint32_t opt_idx, const char* name, const char* value, void* p_data);

struct tHVP_CONF_OPT {
  const char* name;
  tHVP_CONF_SETTER setter;
};

constexpr size_t HVP_CONF_VALUE_LEN = 124;  // 123 characters and a NUL

// One stored entry: option index (row + 1; 0 ends the list) and value text.
struct tHVP_CONF_PARAM {
  uint32_t opt_idx;
  char value[HVP_CONF_VALUE_LEN];
};
static_assert(sizeof(tHVP_CONF_PARAM) == 128);

constexpr int HVP_CONF_MAX_PARAMS = 31;
// The entry block: 31 entries and the end entry.
constexpr size_t HVP_CONF_BLOCK_SIZE = (HVP_CONF_MAX_PARAMS + 1) * sizeof(tHVP_CONF_PARAM);
static_assert(HVP_CONF_BLOCK_SIZE == 4096);

enum : uint32_t {
  HVP_CONF_OPT_BTSNOOP = 1,
  HVP_CONF_OPT_AFH_FIRST = 2,
  HVP_CONF_OPT_AFH_LAST = 3,
  HVP_CONF_OPT_TRACE = 4,
};

// The options in index order, ended by a row with a null name.
extern const std::array<tHVP_CONF_OPT, 5> conf_table;
// Options not applied when the file is read at start (ended by 0).
extern const std::array<uint32_t, 2> prop_ignore_at_boot;

int hvp_cfg_btsnoop(uint32_t opt_idx, const char* name, const char* value, void* p_data);
int hvp_cfg_afh_first(uint32_t opt_idx, const char* name, const char* value, void* p_data);
int hvp_cfg_afh_last(uint32_t opt_idx, const char* name, const char* value, void* p_data);
int hvp_cfg_set_trace_conf(uint32_t opt_idx, const char* name, const char* value, void* p_data);

// Reads the file (a device path, resolved under HVPD_ROOT) into p_params:
// at most max_params entries (never more than HVP_CONF_MAX_PARAMS), then the
// end entry. Returns the count, or -1 when the file cannot be opened.
int hvp_cfg_read_conf(const char* p_path, const tHVP_CONF_OPT* p_table, tHVP_CONF_PARAM* p_params, int max_params);

// Calls the setter of every entry whose option is not in p_ignore (ended by
// 0). Returns successes minus failures; -1 for a missing table or block.
int hvp_cfg_set_conf(const tHVP_CONF_OPT* p_table, const tHVP_CONF_PARAM* p_params, const uint32_t* p_ignore);

// The same for the entries of one option only; -1 for a missing argument or
// index 0.
int hvp_cfg_set_by_idx_conf(const tHVP_CONF_OPT* p_table, const tHVP_CONF_PARAM* p_params, uint32_t opt_idx);

// Reads the customisation file into p_cfg's entry block and applies the
// options not deferred. With free_params 0 the block is kept when entries
// were read; otherwise (or with nothing read) it is freed.
int hvp_cfg_set_boot_conf(tKSN_APPL_CFG* p_cfg, int free_params);

// When "service.qlmr.bt.TRC_BTAPP" is set, applies every trace property
// ("service.qlmr.bt." + row name) and returns 1; else 0.
int hvp_cfg_get_trace_prop();

// Once, by the protocol task after the layers are initialised: trace
// properties win; else the customisation file's trace options; then the
// stored customisation entries are freed.
void KSN_InitTraceLevels();

// 1 when the key is valid and the read did not fail (value or default in
// p_value, which holds PROP_VALUE_MAX bytes), else 0.
int hvp_cfg_get_property(const char* key, char* p_value, const char* default_value);
// The value's length when positive, else 0 (logged).
int get_property_by_name(const char* key, char* p_value, const char* default_value);
