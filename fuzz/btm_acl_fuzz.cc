// Arbitrary answers into the link parts' parsers: remote features, extended
// features and version, the guarded requests' completions, the Sniff
// Subrating event, and any event through the event dispatch, with one link
// up and every request pending. Byte 0 picks the handler; the rest are the
// parameters, in a buffer of exactly their size. Commands the handlers send
// stay queued (the window is kept closed) and are dropped after each run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

namespace {

void Ignore(void*) {}
void IgnoreBusy(tBTM_BL_EVENT_DATA*) {}
void IgnorePm(const BD_ADDR, uint8_t, uint16_t, uint8_t) {}
void IgnoreSco(uint16_t) {}
const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    btu_cb.trace_level = BT_TRACE_LEVEL_NONE;
    btu_hcif_init();
    btu_reset_dispatch();
    btu_hcif_register_reset_wait([](uint8_t) -> BOOLEAN { return FALSE; });
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const uint8_t which = data[0];
  std::vector<uint8_t> params(data + 1, data + size);
  const uint16_t len = static_cast<uint16_t>(params.size() > 255 ? 255 : params.size());
  params.resize(len);

  btm_init();
  btm_cb.trace_level = BT_TRACE_LEVEL_NONE;
  btu_cb.hci_cmd_cb[0].cmd_window = 0;
  std::memset(btm_cb.devcb.local_features, 0xFF, sizeof(btm_cb.devcb.local_features));
  btm_cb.devcb.local_version.hci_version = 4;
  btm_cb.esco_supported = TRUE;
  BTM_RegBusyLevelNotif(IgnoreBusy, nullptr, 0xFF);
  uint8_t pm_id = 0;
  BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &pm_id, IgnorePm);
  btm_acl_created(kPeer, nullptr, nullptr, 0x0040, BTM_ROLE_MASTER);
  BTM_ReadRSSI(kPeer, Ignore);
  BTM_ReadLinkQuality(kPeer, Ignore);
  BTM_ReadLinkPolicy(kPeer, Ignore);
  uint16_t idx = 0;
  BTM_CreateSco(nullptr, FALSE, 0, &idx, IgnoreSco, IgnoreSco);

  const uint8_t* p = params.data();
  switch (which % 8) {
    case 0: btm_read_remote_features_complete(p, len); break;
    case 1: btm_read_remote_ext_features_complete(p, len); break;
    case 2: btm_read_remote_version_complete(p, len); break;
    case 3: btm_read_rssi_complete(p, len); break;
    case 4: btm_read_link_quality_complete(p, len); break;
    case 5: btm_read_link_policy_complete(p, len); break;
    case 6: btm_pm_proc_ssr_evt(p, len); break;
    case 7: {
      // A whole event: code and parameters, the length byte as given.
      auto* b = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(len + 1)));
      if (b == nullptr || len < 2) {
        if (b != nullptr) GKI_freebuf(b);
        break;
      }
      b->event = 0x1000;
      b->offset = 0;
      b->len = len;
      b->layer_specific = 0;
      std::memcpy(bt_hdr_data(b), p, len);
      btu_hcif_process_event(0, b);
      GKI_freebuf(b);
      break;
    }
  }
  btm_acl_device_down();
  btu_stop_timer(&btm_cb.devcb.rlinkp_timer);
  btu_stop_timer(&btm_cb.devcb.rssi_timer);
  btu_stop_timer(&btm_cb.devcb.lnk_quality_timer);
  btu_stop_timer(&btm_cb.devcb.qossu_timer);
  btm_acl_reset_paging();
  btu_hcif_flush_cmd_queue();
  return 0;
}
