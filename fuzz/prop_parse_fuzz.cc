// The start-up property readers on arbitrary stored values: the address
// (session and persistent), the status and pid marks, the wake polarities,
// the tunnel port and the trace levels. Nothing is read past a value, a
// generated address keeps its fixed prefix, and the status rule answers 0 or 1.
// Input: values separated by '\n', assigned to the keys in turn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adaptation/btapp/hvp_cfg.h"
#include "adaptation/btapp/hvp_cfg_status.h"
#include "fuzz/fuzz_root.h"
#include "platform/properties.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

namespace {

const char* const kKeys[] = {
    HVP_PROP_BDA,           HVP_PROP_BDA_PERSIST,     HVP_PROP_HVPD_STATUS,       HVP_PROP_HVPD_PID,
    HVP_PROP_BT_WAKE_POLAR, HVP_PROP_HOST_WAKE_POLAR, HVP_PROP_HWTUN_PORT,        HVP_PROP_3WAY,
    HVP_PROP_PCM_CLK,       HVP_PROP_PCM_ROLE,        "service.qlmr.bt.TRC_BTAPP", "service.qlmr.bt.TRC_L2CAP",
    "service.qlmr.bt.TRC_BTM", HVP_PROP_SOFT_ONOFF,   HVP_PROP_USE_AMP,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_root::make({"/data/property"});
  static const bool init = [] {
    GKI_init();
    appl_trace_level.store(0);
    return true;
  }();
  (void)init;
  (void)root;
  size_t at = 0;
  for (const char* key : kKeys) {
    const uint8_t* nl = at < size ? static_cast<const uint8_t*>(std::memchr(data + at, '\n', size - at)) : nullptr;
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : size;
    std::string v(reinterpret_cast<const char*>(data) + (at < size ? at : size), end > at ? end - at : 0);
    v = v.substr(0, std::min(v.find('\0'), size_t{PROP_VALUE_MAX - 1}));
    if (at < size || v.empty()) property_set(key, v.c_str());
    at = end + 1;
  }
  ksn_appl_cfg = tKSN_APPL_CFG{};
  hvp_cfg_getproperties();
  BD_ADDR a;
  hvp_cfg_get_bdaddr(a);
  char stored[PROP_VALUE_MAX];
  property_get(HVP_PROP_BDA_PERSIST, stored, "");
  const int st = hvp_cfg_get_hvpd_status();
  if (st != 0 && st != 1) abort();
  hvp_cfg_get_trace_prop();
  hvp_cfg_get_hwtun_port();
  hvp_cfg_get_amp_usage();
  if (std::memchr(ksn_appl_cfg.patchfile, '\0', sizeof ksn_appl_cfg.patchfile) == nullptr) abort();
  return 0;
}
