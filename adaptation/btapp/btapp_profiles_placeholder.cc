#include "adaptation/btapp/btapp_profiles_placeholder.h"

#include <atomic>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_rc.h"
#include "adaptation/btapp/btui_av_codec.h"
#include "profiles/av/bta_av_api.h"
#include "profiles/av/bta_av_co.h"
#include "runtime/gki/bt_trace.h"

namespace {
int unhandled(const char* who, const BT_HDR* p_msg) {
  if (appl_trace_level > BT_TRACE_LEVEL_WARNING) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API), "%s: unhandled event x%x", who,
           p_msg->event);
  }
  return 1;
}
}  // namespace

void btapp_opc_init() {}
void btapp_ops_init() {}
void btapp_fts_init() {}
void btapp_fts_disable() {}
void btapp_pr_init() {}
namespace {
// Until the A/V adaptation exists: the module's records and its remote-control
// target are up, its events logged.
void btapp_av_min_cback(tBTA_AV_EVT event, tBTA_AV* p_data) {
  if (event == BTA_AV_ENABLE_EVT) BTA_AvRegister(BTA_AV_CHNL_AUDIO, "QLMR Advanced Audio", 0);
  if (event == BTA_AV_REGISTER_EVT && p_data->registr.status == BTA_AV_SUCCESS)
    bta_av_co_set_audio_hndl(p_data->registr.hndl);
  // The source path listens for the framework's PCM while a stream is open.
  if (event == BTA_AV_OPEN_EVT && p_data->open.status == BTA_AV_SUCCESS) {
    btui_a2dp_init();
    GKI_send_event(SBC_TASK, BTUI_SBC_CREATE_TICK_EVT);
  }
  if (event == BTA_AV_CLOSE_EVT) btui_a2dp_close_listener();
  if (event == BTA_AV_RC_OPEN_EVT || event == BTA_AV_RC_CLOSE_EVT || event == BTA_AV_REMOTE_CMD_EVT ||
      event == BTA_AV_RC_FEAT_EVT)
    btapp_rc_handler(event, p_data);
  if (appl_trace_level >= BT_TRACE_LEVEL_API) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API), "AV event %u", event);
  }
}
void btapp_av_suspend() { BTA_AvStop(TRUE); }
const tBTUI_AV_STREAM_CTRL btapp_av_stream_ctrl = {BTA_AvStart, btapp_av_suspend};
}  // namespace

namespace {
// The module registers and deregisters in the protocol task, as its state is
// that task's.
void av_enable_job(const uint8_t*, uint16_t) { BTA_AvEnable(0x13, BTA_AV_FEAT_RCTG, btapp_av_min_cback); }
void av_disable_job(const uint8_t*, uint16_t) { BTA_AvDisable(); }
}  // namespace

void btapp_av_enable(uint8_t enable) {
  if (enable == 1) {
    btui_av_register_src_path();
    btapp_rc_init();
    btui_av_set_stream_ctrl(&btapp_av_stream_ctrl);
    if (!btapp_dm_post_job(BTU_TASK, av_enable_job, nullptr, 0)) {
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR), "A/V enable not posted");
    }
  } else {
    if (!btapp_dm_post_job(BTU_TASK, av_disable_job, nullptr, 0)) {
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR), "A/V disable not posted");
    }
  }
}
void btapp_pbs_init() {}
void btapp_pbs_disable() {}
void btapp_mse_init() {}
void btapp_mse_disable() {}
void btapp_fm_init() {}
void btapp_fm_disable() {}

namespace {
std::atomic<uint8_t> g_av_sco_up{0};
}
void hvp_av_sco_status(uint8_t up) { g_av_sco_up.store(up != 0 ? 1 : 0); }
uint8_t hvp_av_sco_is_up() { return g_av_sco_up.load(); }

int BTAPP_OpcHandleEvents(BT_HDR* p_msg) { return unhandled(__func__, p_msg); }
int BTAPP_OpsHandleEvents(BT_HDR* p_msg) { return unhandled(__func__, p_msg); }
int BTAPP_FtsHandleEvents(BT_HDR* p_msg) { return unhandled(__func__, p_msg); }
int BTAPP_AvHandleEvents(BT_HDR* p_msg) { return unhandled(__func__, p_msg); }
int BTAPP_FmHandleEvents(BT_HDR* p_msg) { return unhandled(__func__, p_msg); }

int BTAPP_BusappHandleEvents(BT_HDR* p_msg) {
  if (appl_trace_level > BT_TRACE_LEVEL_WARNING) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API), "BTAPP_BusappHandleEvents: event x%x not handled",
           p_msg->event);
  }
  return 1;
}
void btapp_zorbe_init() {}
