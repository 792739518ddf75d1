// The TEST sub-system's messages from the framework, and the controller
// results handed back to it: the mail is built only from bytes the message
// holds and never past its buffer, and the handlers read only the mail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "adaptation/btapp/hvp_test.h"
#include "platform/log.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

namespace {

// A mail of exactly len bytes behind its header, so a read past it is an ASan report.
BT_HDR* mail(uint16_t event, uint16_t layer, const uint8_t* p, size_t len) {
  auto* m = static_cast<BT_HDR*>(std::malloc(sizeof(BT_HDR) + len));
  m->event = event;
  m->len = static_cast<uint16_t>(len);
  m->offset = 0;
  m->layer_specific = layer;
  if (len != 0) std::memcpy(bt_hdr_data(m), p, len);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    setenv("HVPD_LOG_FILE", "/dev/null", 1);
    hvp_log_reopen();
    GKI_init();
    appl_trace_level.store(0);
    return true;
  }();
  (void)init;
  if (size < 1 || size > 0xFFFF) return 0;
  const uint8_t sel = data[0];
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  // Out of test mode, so nothing waits for a protocol task (none runs here).
  btapp_dm_testmode_cb = 0;
  hvp_test_mode_cb.test_st = HVP_TST_ST_NORMAL;
  hvp_test_mode_cb.profiles_disabled = 0;

  if (sel < 0xC0) {
    const uint16_t id = static_cast<uint16_t>(HVPIF_TST_SET_TESTMODE + sel % 5);
    // An exact-size copy of the parameters and an exact-size mail buffer.
    uint8_t* params = n > 0 ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
    if (n > 0) std::memcpy(params, p, n);
    const size_t cap = sel & 1 ? HVP_TST_MAX_CMD_LEN + HVP_TST_CMD_HDR_LEN : HVP_TST_TXRX_MAIL_LEN;
    auto* out = static_cast<uint8_t*>(std::malloc(cap));
    const int len = hvp_tst_build_mail(id, params, static_cast<uint16_t>(n), out, cap);
    if (len > static_cast<int>(cap)) std::abort();
    if (id == HVPIF_TST_SEND_TST_CMD && len >= 0) {
      const uint16_t dlen = static_cast<uint16_t>(out[12] | out[13] << 8);
      if (dlen > HVP_TST_MAX_CMD_LEN || dlen + 6u > n || len != dlen + HVP_TST_CMD_HDR_LEN) std::abort();
    }
    // The handlers that need no controller: the switch and the radio tests out of test mode.
    if (len >= 0 && id != HVPIF_TST_SEND_TST_CMD && id != 0x1167) {
      BT_HDR* m = mail(0x0800, id, out, static_cast<size_t>(len));
      HVP_TstHandleTestModeEvent(m, &btapp_dm_testmode_cb);
      std::free(m);
    }
    std::free(out);
    std::free(params);
    return 0;
  }
  // Controller results: a vendor completion (not the receiver test's, which
  // registers with the protocol task) or a vendor event.
  const uint16_t layer = sel & 1 ? HVP_TST_HCI_VSE : HVP_TST_HCI_VSC_CMPL;
  if (layer == HVP_TST_HCI_VSC_CMPL && n >= 2 && (p[0] | p[1] << 8) == HVP_TST_OPC_RX) return 0;
  BT_HDR* m = mail(0x0801, layer, p, n);
  KSN_TstHandleHciCbackEvent(m);
  std::free(m);
  return 0;
}
