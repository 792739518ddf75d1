/*
 * Turns system properties into typed settings: flags, bytes, paths, an inquiry address filter and
 * FM tuning values. Indexed Bluetooth keys go through property_names and get_property_by_key,
 * while FM keys go through hvp_cfg_get_fm_property, which puts in a default text before a parser
 * sees the value. Numeric text that is malformed or out of range falls back to a default and is
 * not returned as an error. The getters keep no state of their own and ask for the property again
 * at each call.
 */
#include "adaptation/btapp/hvp_cfg_props.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adaptation/btapp/hvp_cfg.h"
#include "adaptation/btapp/hvp_cfg_status.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "runtime/gki/scrutil.h"

namespace {

constexpr const char* kTag = "HVP_CFG";
constexpr uint32_t kPiMatchTick = 9700;
constexpr uint32_t kPiMatchDefault = 5;

// A decimal number within [lo, hi], else def.
long parse_dec(const char* text, long lo, long hi, long def) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // strtol reports overflow only through errno, hence the reset above. end == text catches empty
  // text, and *end catches trailing characters, so "12x" gives def and not 12.
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return def;
  return v;
}

// A hexadecimal byte, else def.
uint8_t parse_hex(const char* text, uint8_t def) {
  char* end = nullptr;
  errno = 0;
  // Base 16 also takes a "0x" prefix: "1F" and "0x1F" both give 31, while "100" is 256 and gives
  // def.
  const unsigned long v = std::strtoul(text, &end, 16);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFF) return def;
  return static_cast<uint8_t>(v);
}

// Reads a key of the table and logs it under the caller's name.
void read_logged(const char* who, int idx, char* value) {
  // idx must be a valid index: the call checks it, but the log line reads the table directly. The
  // returned length is dropped because the callers judge the text itself.
  get_property_by_key(idx, value);
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s=%s", who, property_names[idx].key, value);
}

// Only the exact text "1" counts as on, so def decides what an unset key means.
int is_one(const char* who, const char* key, const char* def) {
  char value[PROP_VALUE_MAX];
  hvp_cfg_get_property(key, value, def);
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s=%s", who, key, value);
  return std::strcmp(value, "1") == 0 ? 1 : 0;
}

// An FM key as a number that fits a byte (signed or not); def otherwise.
long fm_number(const char* key, const char* def) {
  char value[PROP_VALUE_MAX];
  hvp_cfg_get_fm_property(key, value, def);
  // The range admits both ways of writing a byte: "-1" and "255" end up as 0xFF once the caller
  // casts. def must be plain decimal text, as it is converted without a check.
  return parse_dec(value, -128, 255, std::strtol(def, nullptr, 10));
}

}  // namespace

// The rows must keep the order of the HVP_PROP_IDX_* values, since they are looked up by position.
const tHVP_PROP_NAME property_names[HVP_PROP_IDX_COUNT] = {
    {HVP_PROP_BDA, nullptr},          {HVP_PROP_BDA_PERSIST, nullptr},      {HVP_PROP_PATCHFILE, nullptr},
    {HVP_PROP_BT_WAKE_POLAR, "0"},    {HVP_PROP_HOST_WAKE_POLAR, "0"},      {HVP_PROP_3WAY, "true"},
    {HVP_PROP_PCM_CLK, "0"},          {HVP_PROP_PCM_ROLE, "0"},             {HVP_PROP_CONTACTS_DB, nullptr},
    {HVP_PROP_HWTUN_PORT, "10000"},   {HVP_PROP_USE_AMP, "true"},
};

int get_property_by_key(int idx, char* p_value) {
  // Cleared first, so a bad index leaves an empty string and not the caller's old bytes.
  p_value[0] = '\0';
  if (idx < 0 || idx >= HVP_PROP_IDX_COUNT) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "invalid property key");
    return 0;
  }
  return get_property_by_name(property_names[idx].key, p_value, property_names[idx].def);
}

// Support stays on unless the text is exactly "false"; "0" or "FALSE" leave it on.
void hvp_cfg_get_3way_conf_support(uint8_t* p_support) {
  char value[PROP_VALUE_MAX];
  read_logged(__func__, HVP_PROP_IDX_3WAY, value);
  *p_support = std::strcmp(value, "false") == 0 ? 0 : 1;
}

void hvp_cfg_get_lpm_params(uint8_t* p_bt_wake, uint8_t* p_host_wake) {
  char value[PROP_VALUE_MAX];
  read_logged(__func__, HVP_PROP_IDX_BT_WAKE_POLAR, value);
  *p_bt_wake = parse_hex(value, 0);
  read_logged(__func__, HVP_PROP_IDX_HOST_WAKE_POLAR, value);
  *p_host_wake = parse_hex(value, 0);
}

void hvp_cfg_get_sco_pcm_params(uint8_t* p_pcm) {
  char value[PROP_VALUE_MAX];
  read_logged(__func__, HVP_PROP_IDX_PCM_CLK, value);
  p_pcm[0] = parse_hex(value, 0);
  read_logged(__func__, HVP_PROP_IDX_PCM_ROLE, value);
  p_pcm[1] = p_pcm[2] = parse_hex(value, 0);
}

void hvp_cfg_get_contacts_db(char* p_path) {
  char value[PROP_VALUE_MAX];
  if (get_property_by_key(HVP_PROP_IDX_CONTACTS_DB, value) > 0) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s=%s", __func__, HVP_PROP_CONTACTS_DB, value);
    std::snprintf(p_path, KSN_CONTACTS_DB_LEN, "%s", value);
  }
}

void hvp_cfg_get_patchram_path(tKSN_APPL_CFG* p_cfg) {
  char value[PROP_VALUE_MAX];
  // An unset key leaves patchfile alone, so a path configured earlier survives.
  if (get_property_by_key(HVP_PROP_IDX_PATCHFILE, value) > 0) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s=%s", __func__, HVP_PROP_PATCHFILE, value);
    std::snprintf(p_cfg->patchfile, sizeof p_cfg->patchfile, "%s", value);
  }
}

// The default "1" makes this flag on when its key is unset; the two below default to empty text
// and so to off.
int hvp_cfg_get_avrcp_pass_thru_status() { return is_one(__func__, "service.qlmr.bt.avrcp_pass_thru", "1"); }
int hvp_cfg_get_call_active_status() { return is_one(__func__, "service.qlmr.bt.call_active", ""); }
int hvp_cfg_get_btport_redirection_enable() { return is_one(__func__, "service.qlmr.bt.btport_redir_on", ""); }

int hvp_cfg_getBDAFilterCond(BD_ADDR bd_addr) {
  constexpr const char* kKey = "service.qlmr.bt.INQ_FILTER_BDA";
  hvp_log_print(HVP_LOG_DEBUG, kTag, "+hvp_cfg_getBDAFilterCond getting property %s", kKey);
  char value[PROP_VALUE_MAX];
  hvp_cfg_get_property(kKey, value, "");
  // Six fields of two digits and five colons make 17 characters. Field i starts at 3 * i, so the
  // last one takes characters 15 and 16 and has no colon to check.
  int ok = std::strlen(value) == 17 ? 1 : 0;
  BD_ADDR a = {};
  for (int i = 0; ok && i < 6; ++i) {
    const char* f = value + 3 * i;
    const int hi = scru_hex_nibble(f[0]);
    const int lo = scru_hex_nibble(f[1]);
    if (hi < 0 || lo < 0 || (i < 5 && f[2] != ':')) ok = 0;
    a[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The caller's address is written only after all six fields have passed.
  if (ok) std::memcpy(bd_addr, a, BD_ADDR_LEN);
  char esc[2 * PROP_VALUE_MAX];
  hvp_log_escape(value, std::strlen(value), esc, sizeof esc);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "-hvp_cfg_getBDAFilterCond bdaddr=%s, nRet=%d", esc, ok);
  return ok;
}

void hvp_cfg_get_fm_property(const char* key, char* p_value, const char* default_value) {
  // Asking with an empty default tells a set key from an unset one, so a key set to empty text
  // gets the default too. default_value must not be null, as it is printed below.
  if (hvp_cfg_get_property(key, p_value, "") == 1 && p_value[0] != '\0') {
    hvp_log_print(HVP_LOG_INFO, kTag, "hvp_cfg_get_fm_property: %s=%s", key, p_value);
    return;
  }
  std::snprintf(p_value, PROP_VALUE_MAX, "%s", default_value);
  hvp_log_print(HVP_LOG_INFO, kTag, "%s : Set it as default value %s", key, default_value);
}

uint32_t HVP_CfgGetFmPiMatchTimeout() {
  char value[PROP_VALUE_MAX];
  hvp_cfg_get_fm_property("service.qlmr.fm.pi_timeout_cnt", value, "5");
  // Malformed text becomes -1 and so takes the out-of-range path. "20" gives 20 * 9700 = 194000,
  // while "21" falls back to 5 * 9700 = 48500.
  const long v = parse_dec(value, -0x7FFFFFFF, 0x7FFFFFFF, -1);
  if (v >= 1 && v <= 20) return static_cast<uint32_t>(v) * kPiMatchTick;
  hvp_log_print(HVP_LOG_INFO, kTag, "Out of range: %d, Keep default value %d = %dms => %dcnt", static_cast<int>(v),
                static_cast<int>(kPiMatchDefault), 1500, static_cast<int>(kPiMatchDefault * kPiMatchTick));
  return kPiMatchDefault * kPiMatchTick;
}

uint8_t HVP_CfgGetFmAfSnrTolerance() {
  return static_cast<uint8_t>(fm_number("service.qlmr.fm.af_snrtolerance", "0"));
}

int8_t HVP_CfgGetFmAfSnrThresh() {
  const int8_t v = static_cast<int8_t>(fm_number("service.qlmr.fm.af_snrthresh", "127"));
  // 127 stands for "not set": it is the default text, and a key that really holds 127 is also
  // turned into 16.
  return v == 127 ? 16 : v;
}

uint8_t HVP_CfgGetFmScanStep() { return static_cast<uint8_t>(fm_number("service.qlmr.fm.scan_step", "0")); }

uint8_t HVP_CfgGetFmAfRssiThresh() {
  const uint8_t v = static_cast<uint8_t>(fm_number("service.qlmr.fm.af_rssithresh", "105"));
  // The top bit is set for 128 to 255 and for negative text, since "-1" casts to 255; these all
  // give 105.
  return (v & 0x80) ? 105 : v;
}

int8_t HVP_CfgGetFmSnrThresh() {
  const uint8_t v = static_cast<uint8_t>(fm_number("service.qlmr.fm.snr_thresh", "127"));
  // The same test on the top bit keeps the result within 0 to 127.
  return (v & 0x80) ? 32 : static_cast<int8_t>(v);
}

void hvp_cfg_get_fm_blndmute_config(tBTA_FM_BLEND_MUTE* p) {
  auto below64 = [](const char* key, const char* def, uint8_t fallback) {
    // Negative text is caught by the same limit: "-1" casts to 255, which is not below 64, so the
    // fallback is used.
    const uint8_t v = static_cast<uint8_t>(fm_number(key, def));
    return v >= 64 ? fallback : v;
  };
  auto signed_byte = [](const char* key, const char* def) {
    char value[PROP_VALUE_MAX];
    hvp_cfg_get_fm_property(key, value, def);
    // The range is narrower than in fm_number, so "200" gives the default here and does not wrap
    // to -56.
    return static_cast<int8_t>(parse_dec(value, -128, 127, std::strtol(def, nullptr, 10)));
  };
  p->start_snr = below64("service.qlmr.fm.start_snr", "50", 50);
  p->stop_snr = below64("service.qlmr.fm.stop_snr", "35", 35);
  p->start_rssi = signed_byte("service.qlmr.fm.start_rssi", "-56");
  p->stop_rssi = signed_byte("service.qlmr.fm.stop_rssi", "-85");
  const uint8_t mute = static_cast<uint8_t>(fm_number("service.qlmr.fm.start_mute", "10"));
  // 0 to 63 and 255 are kept, and 64 to 254 become 10. "-1" casts to 255 and is therefore kept.
  p->start_mute = mute >= 64 && mute <= 254 ? 10 : mute;
  p->stop_atten = signed_byte("service.qlmr.fm.stop_atten", "30");
  p->mute_rate = below64("service.qlmr.fm.mute_rate", "9", 9);
  p->snr40 = signed_byte("service.qlmr.fm.snr40", "-81");
}

void HVP_CfgGetFmBlndmuteIfNeeded(tBTA_FM_BLEND_MUTE* p_cfg) {
  char value[PROP_VALUE_MAX];
  hvp_cfg_get_fm_property("service.qlmr.fm.set_blndmute", value, "0");
  // With a null record the call only reads and logs the key.
  if (p_cfg != nullptr) hvp_cfg_get_fm_blndmute_config(p_cfg);
}
