// The print-job engine's entry points. Until the BPP sender is built, a BPP
// road reports that the sender could not start: a print moves on to the
// printer's other services or ends with status 4, and a query leaves BPP out.
#include "profiles/pr/bta_pr_int.h"
#include "runtime/gki/bt_trace.h"

namespace {
constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
}  // namespace

void bta_bp_start_sender(tBTA_PR_CB* p_cb, const tBTA_PR_BP_START&) {
  LogMsg(kDebug, "BP: bta_bp_start_sender");
  // The sender's start event with a failure status.
  p_cb->bp.job_result = 1;
  if (p_cb->op == BTA_PR_OP_GETCAPS) {
    if (p_cb->svc_idx + 1 < p_cb->svc_size) {
      p_cb->svc_idx++;
      bta_pr_search_current(p_cb);
      return;
    }
  } else {
    p_cb->status = BTA_PR_CONN_FAIL;
  }
  bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
}

void bta_bp_cancel_job(tBTA_PR_CB* p_cb) {
  p_cb->bp.watch_events = 0;
  bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
}

void bta_bp_auth_rsp(const uint8_t*, uint8_t, const uint8_t*, uint8_t) {}

void bta_bp_handle_evt(tBTA_PR_CB* p_cb, BT_HDR* p_msg) {
  if (p_msg->event == BTA_PR_API_CANCEL_STATUS_EVT && p_cb->bp.job_id == 0) {
    LogMsg(kWarn, "Cancelling Status without Job...Ignoring");
  }
}

bool bta_bp_has_job(const tBTA_PR_CB* p_cb) { return p_cb->bp.job_id != 0; }

void bta_bp_free(tBTA_PR_CB* p_cb) {
  if (p_cb->bp.p_attrs != nullptr) GKI_freebuf(p_cb->bp.p_attrs);
  p_cb->bp.p_attrs = nullptr;
  p_cb->bp.p_raw_attrs = nullptr;
}
