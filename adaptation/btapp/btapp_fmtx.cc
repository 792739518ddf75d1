#include "adaptation/btapp/btapp_fmtx.h"

#include <atomic>

#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"

namespace {

constexpr const char* kTag = "HVP-BTAPP_FMTX";

// Written in the server thread, read by the protocol task's event senders.
std::atomic<int> fmtx_main{-1};

}  // namespace

void btapp_fmtx_init() {
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s", __func__, __func__);
  const int r = HVP_IF_RegisterSubSystemMultiClnt(SUB_FMTX, nullptr, hvpif_fmtx_api_ctrl_cb);
  if (r != 0) hvp_log_print(HVP_LOG_WARN, kTag, "%s: FMTX registration failed (%d)", __func__, r);
}

void btapp_fmtx_disable() { hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s", __func__, __func__); }

int btapp_fmtx_main_handle() { return fmtx_main.load(); }

void hvpif_fmtx_api_ctrl_cb(int handle, uint16_t msg_id, const uint8_t*, uint16_t) {
  HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: btapp_fmtx received: %s (%d) on hdl %d", __func__, dump_msg_id(msg_id),
                  msg_id, handle);
  switch (msg_id) {
    case HVPIF_SUBSYSTEM_ATTACHED:
      fmtx_main.store(handle);
      break;
    case HVPIF_SUBSYSTEM_DETACHED:
      break;
    default:
      // The transmitter module is not in this build: every command is unhandled.
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: not implemented", __func__);
      break;
  }
}
