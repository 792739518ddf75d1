// Arbitrary answers into the device manager's HCI handlers, in every state of
// the reset sequence. Byte 0 picks the handler, byte 1 the state; the rest are
// the parameters, in a buffer of exactly their size. Commands the handlers
// send stay queued (the window is kept closed) and are dropped after each run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

namespace {

void Ignore(void*) {}
void IgnoreVsc(tBTM_VSC_CMPL*) {}
void IgnoreVse(uint8_t, uint8_t*) {}
void IgnoreGps(const uint8_t*, uint16_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    btu_cb.trace_level = BT_TRACE_LEVEL_NONE;
    btu_hcif_init();
    // Nothing reaches the transport: the window stays shut.
    btu_hcif_register_reset_wait([](uint8_t) -> BOOLEAN { return FALSE; });
    btm_register_gps_tunnel(nullptr, IgnoreGps);
    return true;
  }();
  (void)init;
  if (size < 2) return 0;
  const uint8_t which = data[0];
  const uint8_t state = data[1] % 6;
  std::vector<uint8_t> params(data + 2, data + size);
  const uint16_t len = static_cast<uint16_t>(params.size() > 255 ? 255 : params.size());
  params.resize(len);

  btm_init();
  btm_cb.trace_level = BT_TRACE_LEVEL_NONE;
  btu_cb.hci_cmd_cb[0].cmd_window = 0;
  btm_cb.devcb.state = state;
  btm_cb.devcb.retry_count = 5;
  BTM_RegisterForVSEvents(btm_gps_vse_cback, TRUE);
  BTM_RegisterForVSEvents(IgnoreVse, TRUE);
  btm_cb.devcb.p_rln_cmpl_cb = Ignore;
  btm_cb.devcb.p_stored_link_key_cmpl_cb = Ignore;
  btm_cb.devcb.p_reset_cmpl_cb = Ignore;

  const uint8_t* p = params.data();
  switch (which % 12) {
    case 0: btm_read_hci_buf_size_complete(p, len); break;
    case 1: btm_read_local_version_complete(p, len); break;
    case 2: btm_read_local_addr_complete(p, len); break;
    case 3: btm_read_local_features_complete(p, len); break;
    case 4: btm_read_local_name_complete(p, len); break;
    case 5: btm_vsc_complete(p, HCI_VSC_READ_QLMR_FEATURES, len, btm_vsc_qlmr_features_complete); break;
    case 6: btm_vsc_complete(p, HCI_VSC_READ_SCO_PCM_PARAM, len, btm_vsc_sco_pcm_param_complete); break;
    case 7: btm_vsc_complete(p, HCI_VSC_READ_CFG_VER_INFO, len, btm_vsc_cfg_ver_info_complete); break;
    case 8: btm_vendor_specific_evt(p, len); break;
    case 9: btm_read_stored_link_key_complete(p, len); break;
    case 10: btm_write_stored_link_key_complete(p, len); break;
    case 11: {
      // Return Link Keys: the record starts one byte before the parameters.
      std::vector<uint8_t> rec(1 + len);
      rec[0] = BTM_CB_EVT_RETURN_LINK_KEYS;
      if (len != 0) std::memcpy(rec.data() + 1, p, len);
      btm_return_link_keys_evt(rec.data(), static_cast<uint16_t>(rec.size()));
      btm_delete_stored_link_key_complete(p, len);
      btm_vsc_complete(p, 0xFC01, len, IgnoreVsc);
      break;
    }
  }
  btu_hcif_flush_cmd_queue();
  return 0;
}
