/*
 * Loads customisation options from a "name=value" file and trace levels from system properties,
 * and applies them through setters. At start, hvp_cfg_set_boot_conf reads the file into an entry
 * block held by the application configuration and runs the setters of the options that
 * prop_ignore_at_boot does not list. KSN_InitTraceLevels comes later: it applies the trace
 * properties or, without them, the trace entries still in that block, which it then frees. Entries
 * name an option by its row in conf_table plus one, which leaves 0 free to end entry lists and
 * ignore lists alike.
 */
#include "adaptation/btapp/hvp_cfg.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "adaptation/btapp/bttrc.h"
#include "decoders/disp.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"

namespace {

constexpr const char* kTag = "HVP_CFG";
constexpr const char* kConfPath = "/etc/bluetooth/qmx_cust.conf";
constexpr const char* kConfPathFallback = "/sdcard/qmx_cust.conf";
constexpr const char* kTracePropPrefix = "service.qlmr.bt.";
constexpr const char* kTraceAppProp = "service.qlmr.bt.TRC_BTAPP";
constexpr size_t kLineMax = 255;
// Far above 32 entries with their comments; a larger file is no
// customisation file, and reading it would hold start-up and flood the log.
constexpr off_t kConfSizeMax = 64 * 1024;
constexpr size_t kTraceValueMax = 47;
// The Bluetooth user: besides root, the only owner whose file may switch on
// captures and traces.
constexpr uid_t kBluetoothUid = 1002;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens a customisation file for reading: never blocks on a FIFO, refuses
// anything but a regular file, and one that others could have written.
File open_conf(const char* p_path) {
  const std::string path = hvp::root_path(p_path);
  hvp::UniqueFd fd(hvp::open_regular_read(path.c_str()));
  if (!fd.valid()) {
    // A missing file is not logged, since the boot step tries two paths and either may be absent.
    if (errno != ENOENT) {
      hvp_log_print(HVP_LOG_WARN, kTag, "hvp_cfg_read_conf(): %s not read: %s", path.c_str(),
                    errno == EINVAL ? "not a regular file" : std::strerror(errno));
    }
    return nullptr;
  }
  if (!hvp::file_is_trusted(fd.get(), kBluetoothUid)) {
    hvp_log_print(HVP_LOG_WARN, kTag,
                  "hvp_cfg_read_conf(): %s skipped: not owned by root or the Bluetooth user, or writable by others",
                  path.c_str());
    return nullptr;
  }
  // The size is taken from the open descriptor, not from the path, so it belongs to the very file
  // that is read below.
  struct stat st{};
  if (fstat(fd.get(), &st) != 0 || st.st_size > kConfSizeMax) {
    hvp_log_print(HVP_LOG_WARN, kTag, "hvp_cfg_read_conf(): %s skipped: larger than %ld bytes", path.c_str(),
                  static_cast<long>(kConfSizeMax));
    return nullptr;
  }
  FILE* f = fdopen(fd.get(), "r");
  if (f == nullptr) return nullptr;
  // The stream now owns the descriptor and closes it through FileCloser; releasing it here avoids
  // a second owner. When fdopen fails, fd still holds it and the early return cleans up.
  fd.release();
  return File(f);
}

// Index of the row named name (1-based), or 0.
uint32_t conf_option_index(const tHVP_CONF_OPT* p_table, const char* name) {
  for (uint32_t i = 0; p_table[i].name != nullptr; ++i) {
    // In conf_table "bt.trace" sits at i = 3, so it yields 4, which equals HVP_CONF_OPT_TRACE.
    if (std::strcmp(p_table[i].name, name) == 0) return i + 1;
  }
  return 0;
}

size_t conf_table_rows(const tHVP_CONF_OPT* p_table) {
  size_t n = 0;
  while (p_table[n].name != nullptr) ++n;
  return n;
}

// Calls the entry's setter; 1 or -1.
int apply_entry(const tHVP_CONF_OPT* p_table, const tHVP_CONF_PARAM& e) {
  int r = -1;
  // An index beyond the table counts as a failure instead of reading past its end. Index 0 must
  // not get here, because opt_idx - 1 would wrap; both callers stop their loops at it.
  if (e.opt_idx <= conf_table_rows(p_table) && p_table[e.opt_idx - 1].setter != nullptr) {
    r = p_table[e.opt_idx - 1].setter(e.opt_idx, p_table[e.opt_idx - 1].name, e.value, nullptr);
  }
  // Anything but 1 becomes -1, so the callers' sums stay successes minus failures whatever a
  // setter returns.
  if (r != 1) {
    hvp_log_print(HVP_LOG_WARN, kTag, "hvp_cfg_set_conf() setting FAILED for option idx: %d, param:>%s<",
                  static_cast<int>(e.opt_idx), e.value);
    return -1;
  }
  return 1;
}

// A decimal number of digits only (no sign, no spaces), or -1.
int parse_decimal(const char* v) {
  if (v == nullptr || *v == '\0') return -1;
  int x = 0;
  for (; *v != '\0'; ++v) {
    if (*v < '0' || *v > '9') return -1;
    x = x * 10 + (*v - '0');
    // Tested after each digit, so x is at most 99999 before the next multiplication and the int
    // cannot overflow: "999999" is refused at its sixth digit.
    if (x > 99999) return -1;
  }
  return x;
}

// A hexadecimal byte of at least one digit into *out.
bool parse_level(const char* text, size_t len, uint8_t* out) {
  uint32_t v = 0;
  // Empty text and values above 0xFF are refused, not cut to a byte, and *out then stays
  // unwritten.
  if (len == 0 || !scru_ascii_2_uint_n(text, len, 4, &v) || v > 0xFF) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// Shared by the two AFH setters, with fn only labelling the log. Channels 0 to 78 and
// KSN_AFH_CHANNEL_NONE are stored; refused text leaves the configured channel as it was.
int set_afh(const char* value, const char* fn, uint8_t* p_channel) {
  int v = parse_decimal(value);
  if ((v >= 0 && v <= 78) || v == KSN_AFH_CHANNEL_NONE) {
    *p_channel = static_cast<uint8_t>(v);
    return 1;
  }
  hvp_log_print(HVP_LOG_WARN, kTag, "%s(): unsupported value %d", fn, v);
  return -1;
}

}  // namespace

// The row order is tied to the HVP_CONF_OPT_* values, because an entry's index is its row plus
// one. A new option needs its row before the null row, an enum value to match, and a larger array
// size here and in the header.
const std::array<tHVP_CONF_OPT, 5> conf_table = {{
    {"bt.btsnoop", hvp_cfg_btsnoop},
    {"bt.afh_first", hvp_cfg_afh_first},
    {"bt.afh_last", hvp_cfg_afh_last},
    {"bt.trace", hvp_cfg_set_trace_conf},
    {nullptr, nullptr},
}};

// Trace entries wait for KSN_InitTraceLevels, where the trace properties may take their place.
const std::array<uint32_t, 2> prop_ignore_at_boot = {HVP_CONF_OPT_TRACE, 0};

int hvp_cfg_btsnoop(uint32_t, const char*, const char* value, void*) {
  if (value == nullptr) return -1;
  if (std::strcmp(value, "enable") == 0) return DispBtSnoopOpen() == 1 ? 1 : -1;
  if (std::strcmp(value, "disable") == 0) return DispBtSnoopClose() == 1 ? 1 : -1;
  return -1;
}

int hvp_cfg_afh_first(uint32_t, const char*, const char* value, void*) {
  return set_afh(value, "hvp_cfg_ahf_first", &ksn_appl_cfg.afh_first);
}

int hvp_cfg_afh_last(uint32_t, const char*, const char* value, void*) {
  return set_afh(value, "hvp_cfg_ahf_last", &ksn_appl_cfg.afh_last);
}

// Expects a trace name and a hexadecimal level joined by a colon: "TRC_BTAPP:5" is split into the
// name "TRC_BTAPP" and the level 0x05.
int hvp_cfg_set_trace_conf(uint32_t, const char*, const char* value, void*) {
  if (value == nullptr) return -1;
  // Splitting writes a NUL over the colon, so it works on a private copy; text beyond 47
  // characters is dropped.
  char buf[kTraceValueMax + 1];
  std::snprintf(buf, sizeof buf, "%s", value);
  char* colon = std::strchr(buf, ':');
  if (colon == nullptr) return -1;
  *colon = '\0';
  const tBTTRC_FUNC_MAP* row = bttrc_find_row(buf);
  // The second pair stays zero and ends the list, like the {0, 0} that hvp_cfg_get_trace_prop
  // appends.
  tBTTRC_LEVEL pairs[2] = {};
  if (row == nullptr || !parse_level(colon + 1, std::strlen(colon + 1), &pairs[0].level)) return -1;
  pairs[0].layer_id = row->layer_id_start;
  BTA_SysSetTraceLevel(pairs);
  return 1;
}

// p_params must have room for max_params + 1 entries, as the end entry follows the last one
// stored.
int hvp_cfg_read_conf(const char* p_path, const tHVP_CONF_OPT* p_table, tHVP_CONF_PARAM* p_params, int max_params) {
  if (p_path == nullptr || p_table == nullptr || p_params == nullptr) return -1;
  if (max_params > HVP_CONF_MAX_PARAMS) max_params = HVP_CONF_MAX_PARAMS;
  if (max_params < 0) max_params = 0;
  // Written before the file is opened, so the block is a valid empty list even when -1 is
  // returned.
  p_params[0].opt_idx = 0;
  File f = open_conf(p_path);
  if (!f) return -1;

  static constexpr char kNameEnd[] = " =\t\r\n";
  // A space ends a name but not a value, so a value may contain spaces; '=' ends both.
  static constexpr char kValueEnd[] = "=\t\r\n";
  int count = 0;
  char line[kLineMax + 1];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    size_t len = std::strlen(line);
    // A full buffer without a newline means that the line goes on. A line of 254 characters plus
    // its newline also fills the buffer but needs no skipping.
    if (len == kLineMax && line[len - 1] != '\n') {
      // A longer line is cut: its rest is not a line of its own.
      int c;
      while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
      }
    }
    // Stopping here keeps count at max_params or below, so the end entry written after each store
    // stays inside the block.
    if (count >= max_params) {  // one more line read, then stop
      hvp_log_print(HVP_LOG_WARN, kTag, "hvp_cfg_read_conf(): more than %d entries in %s: the rest is ignored",
                    max_params, p_path);
      break;
    }
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (line[0] == '#') continue;

    char* p = line + std::strspn(line, kNameEnd);
    if (*p == '\0') {
      hvp_log_print(HVP_LOG_WARN, kTag, "hvp_cfg_read_conf(): NO assignement in this line: >%s<", line);
      continue;
    }
    char* name = p;
    p += std::strcspn(p, kNameEnd);
    // At the end of the line p stays on the NUL, so a name without a value is caught by the test
    // below. For "bt.btsnoop=enable" the '=' becomes the NUL, and p moves on to "enable".
    if (*p != '\0') *p++ = '\0';
    p += std::strspn(p, kValueEnd);
    if (*p == '\0') {
      hvp_log_print(HVP_LOG_WARN, kTag, "hvp_cfg_read_conf(): no value found for name: >%s<", name);
      continue;
    }
    char* value = p;
    value[std::strcspn(value, kValueEnd)] = '\0';

    uint32_t idx = conf_option_index(p_table, name);
    // Unknown names are skipped without a log and take up no slot.
    if (idx == 0) continue;
    p_params[count].opt_idx = idx;
    std::snprintf(p_params[count].value, HVP_CONF_VALUE_LEN, "%s", value);
    ++count;
    // The end mark moves along with every store, so the list is complete wherever the loop stops.
    p_params[count].opt_idx = 0;
  }
  return count;
}

// A null p_ignore ignores nothing. Two successes and one failure give 1; a result of 0 can mean no
// entries applied or as many failures as successes.
int hvp_cfg_set_conf(const tHVP_CONF_OPT* p_table, const tHVP_CONF_PARAM* p_params, const uint32_t* p_ignore) {
  if (p_table == nullptr || p_params == nullptr) return -1;
  int result = 0;
  // The bound covers the 32 slots of a full block, end entry included, in case the end mark is
  // absent.
  for (int i = 0; i <= HVP_CONF_MAX_PARAMS && p_params[i].opt_idx != 0; ++i) {
    bool ignored = false;
    for (const uint32_t* q = p_ignore; q != nullptr && *q != 0; ++q) {
      if (*q == p_params[i].opt_idx) ignored = true;
    }
    if (!ignored) result += apply_entry(p_table, p_params[i]);
  }
  return result;
}

int hvp_cfg_set_by_idx_conf(const tHVP_CONF_OPT* p_table, const tHVP_CONF_PARAM* p_params, uint32_t opt_idx) {
  if (p_table == nullptr || p_params == nullptr || opt_idx == 0) return -1;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "hvp_cfg_set_by_idx_conf(): first option idx: %u, prop_index: %u",
                p_params[0].opt_idx, opt_idx);
  int result = 0;
  for (int i = 0; i <= HVP_CONF_MAX_PARAMS && p_params[i].opt_idx != 0; ++i) {
    // An option may be repeated in the file: its entries are applied one after the other in file
    // order, so several "bt.trace" lines can set several modules.
    if (p_params[i].opt_idx == opt_idx) result += apply_entry(p_table, p_params[i]);
  }
  return result;
}

int hvp_cfg_set_boot_conf(tKSN_APPL_CFG* p_cfg, int free_params) {
  if (p_cfg == nullptr) return -1;
  if (p_cfg->p_conf_params == nullptr) {
    p_cfg->p_conf_params = static_cast<tHVP_CONF_PARAM*>(GKI_os_malloc(HVP_CONF_BLOCK_SIZE));
    if (p_cfg->p_conf_params == nullptr) {
      hvp_log_print(HVP_LOG_WARN, kTag, "hvp_cfg_set_boot_conf(): GKI_os_malloc() failed");
      return -1;
    }
  }
  tHVP_CONF_PARAM* p = p_cfg->p_conf_params;
  int ret = hvp_cfg_read_conf(kConfPath, conf_table.data(), p, HVP_CONF_MAX_PARAMS);
  // The fallback is tried only when the first file could not be opened or was refused. A readable
  // first file without known options returns 0 and still settles the choice.
  if (ret < 0) ret = hvp_cfg_read_conf(kConfPathFallback, conf_table.data(), p, HVP_CONF_MAX_PARAMS);
  hvp_log_print(HVP_LOG_VERBOSE, kTag, "hvp_cfg_set_boot_conf(): read_conf ret: %d, free_params: %d", ret,
                free_params);
  if (ret > 0) {
    // From here ret is the sum from the setters, no longer the entry count, so it may be 0 or
    // negative although the block is kept.
    ret = hvp_cfg_set_conf(conf_table.data(), p, prop_ignore_at_boot.data());
    if (free_params == 0) return ret;  // kept for the trace set-up
  }
  GKI_os_free(p);
  // The null pointer tells KSN_InitTraceLevels that no entries are stored.
  p_cfg->p_conf_params = nullptr;
  return ret;
}

int hvp_cfg_get_property(const char* key, char* p_value, const char* default_value) {
  size_t len = key != nullptr ? std::strlen(key) : 0;
  if (key == nullptr || len >= PROP_NAME_MAX) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "property [%s] name is too long (%d), must be < %d", key ? key : "",
                  static_cast<int>(len), static_cast<int>(PROP_NAME_MAX));
    // A refused key still leaves the default, or an empty string, in p_value, so callers that
    // ignore the result, such as is_one, have text to read.
    std::snprintf(p_value, PROP_VALUE_MAX, "%s", default_value != nullptr ? default_value : "");
    return 0;
  }
  return property_get(key, p_value, default_value) >= 0 ? 1 : 0;
}

// An empty value and a failed read both give 0, so callers can take 0 as "not set".
int get_property_by_name(const char* key, char* p_value, const char* default_value) {
  if (hvp_cfg_get_property(key, p_value, default_value) == 0) return 0;
  int n = static_cast<int>(std::strlen(p_value));
  if (n > 0) return n;
  hvp_log_print(HVP_LOG_ERROR, kTag, "WARNING : [%s] property_get failed (%d)", key, n);
  return 0;
}

int hvp_cfg_get_trace_prop() {
  char value[PROP_VALUE_MAX];
  // This property is the switch for all the others: while it is unset or empty, the remaining
  // trace properties are not looked at.
  if (get_property_by_name(kTraceAppProp, value, nullptr) == 0) return 0;

  tBTTRC_LEVEL pairs[BTTRC_MAP_SIZE] = {};
  int n = 0;
  for (const auto& row : bttrc_set_level_map) {
    if (row.layer_id_start == 0) break;
    char key[PROP_NAME_MAX];
    std::snprintf(key, sizeof key, "%s%s", kTracePropPrefix, row.trc_name);
    int len = get_property_by_name(key, value, nullptr);
    if (len == 0) continue;
    uint8_t level;
    if (!parse_level(value, static_cast<size_t>(len), &level)) {
      hvp_log_print(HVP_LOG_WARN, kTag, "%s: bad trace level >%s<", key, value);
      // A module with an unset or malformed property is left out of the list, and the other
      // modules are still set.
      continue;
    }
    pairs[n++] = {row.layer_id_start, level};
  }
  // The end pair needs a slot too, so at most BTTRC_MAP_SIZE - 1 levels may be collected above.
  pairs[n] = {0, 0};
  BTA_SysSetTraceLevel(pairs);
  hvp_log_print(HVP_LOG_INFO, kTag, "[bttrc] Set Trace Levels for %d modules. map size: %d", n,
                static_cast<int>(BTTRC_MAP_SIZE));
  return 1;
}

void KSN_InitTraceLevels() {
  if (hvp_cfg_get_trace_prop() != 0) return;  // the properties win
  if (ksn_appl_cfg.p_conf_params == nullptr) {
    LogMsg(TRACE_TYPE_DEBUG, "[bttrc] using compile default trace settings");
    return;
  }
  // A sum of 0 or less means that no trace entry was stored, or that at least as many failed as
  // succeeded.
  if (hvp_cfg_set_by_idx_conf(conf_table.data(), ksn_appl_cfg.p_conf_params, HVP_CONF_OPT_TRACE) <= 0) {
    LogMsg(TRACE_TYPE_DEBUG, "[bttrc] using compile default trace settings");
  }
  GKI_os_free(ksn_appl_cfg.p_conf_params);
  // Cleared so that the freed block is not used again: a later hvp_cfg_set_boot_conf would
  // allocate a new one.
  ksn_appl_cfg.p_conf_params = nullptr;
  LogMsg(TRACE_TYPE_DEBUG, "KSN_InitTraceLevels(): freed p_conf_params");
}
