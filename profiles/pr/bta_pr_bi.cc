// Printing over BIP: the printer client's use of the imaging client and server modules.
#include <cstring>

#include "profiles/bi/bta_bic_api.h"
#include "profiles/pr/bta_pr_int.h"
#include "runtime/gki/bt_trace.h"

namespace {

// Prints an image or a print order over BIP, or asks a printer for its imaging capabilities, as a
// chain of callbacks. Registering yields a handle, the handle opens the connection, the open event
// sends the one request of the current operation, and its answer closes the connection again. The
// close event ends in on_close, which either searches for the next service or reports completion
// to the printer client's state machine. The steps share the client's control block, where status
// carries the first failure through to the close.
constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);

bool dbg() { return appl_trace_level >= BT_TRACE_LEVEL_DEBUG; }

// Returns the features of the first BIP entry found by the search, or 0 when there is none, which
// makes the capability query fall back to image push.
uint16_t current_features(const tBTA_PR_CB* p_cb) {
  for (uint8_t i = 0; i < p_cb->found_count; ++i) {
    if (p_cb->found[i].service == BTA_PR_BIP_SERVICE_ID) return p_cb->found[i].bi_features;
  }
  return 0;
}

// Events of the object channel, the second connection on which the printer fetches the parts of a
// print order from this side.
void bta_pr_bis_cback(uint8_t event, void* p_data) {
  tBTA_PR_CB* p_cb = &bta_pr_cb;
  if (dbg()) LogMsg(kDebug, "bta_pr_bis_cback: event [%d]", event);
  switch (event) {
    case BTA_BIS_ENABLE_EVT:
      if (p_data != nullptr) p_cb->bis_handle = *static_cast<const uint8_t*>(p_data);
      LogMsg(kDebug, "handle: %d", p_cb->bis_handle);
      break;
    case BTA_BIS_OPEN_EVT: LogMsg(kDebug, "Object channel opened"); break;
    case BTA_BIS_CLOSE_EVT:
      LogMsg(kDebug, "Object channel disconnected, disconnecting the primary channel...");
      // The order is finished once the printer drops its object channel. The primary channel was
      // left open for that and is closed now, which brings on_close.
      if (p_cb->bic_handle != BTA_BIC_NO_HANDLE) BTA_BicClose(p_cb->bic_handle);
      break;
    case BTA_BIS_PROGRESS_EVT: break;
    case BTA_BIS_GET_PART_EVT: {
      const char* name = p_data != nullptr ? static_cast<const char*>(p_data) : "";
      LogMsg(kDebug, "iname: %s", name);
      tBTA_PR d{};
      d.p_name = name;
      // The application answers this report later through bta_pr_snd_part_act.
      bta_pr_report(p_cb, BTA_PR_PARTIAL_IMAGE_EVT, &d);
      break;
    }
    default: LogMsg(kWarn, "bta_pr_bis_cback unhandled event"); break;
  }
}

// Ends one connection. The handle is given up before anything else starts, since the next service
// may register anew. A query goes on through its services whatever the close status was; a print
// goes on only for close status 4 and when no failure is recorded yet.
void on_close(tBTA_PR_CB* p_cb, uint8_t close_status) {
  if (p_cb->p_desc != nullptr) GKI_freebuf(p_cb->p_desc);
  p_cb->p_desc = nullptr;
  if (p_cb->bic_handle != BTA_BIC_NO_HANDLE) BTA_BicDeRegister(p_cb->bic_handle);
  p_cb->bic_handle = BTA_BIC_NO_HANDLE;
  bta_sys_conn_close(BTA_ID_PR, p_cb->app_id, p_cb->printer);
  uint16_t evt = BTA_PR_CLOSE_CMPL_EVT;
  if (p_cb->op == BTA_PR_OP_GETCAPS) {
    // A query moves on to its next service, or ends.
    if (p_cb->svc_idx + 1 < p_cb->svc_size) {
      p_cb->svc_idx++;
      LogMsg(kDebug, "svc_idx: %d, size: %d, next: %d", p_cb->svc_idx, p_cb->svc_size, p_cb->svc[p_cb->svc_idx].service);
      bta_pr_search_current(p_cb);
      return;
    }
  } else if (p_cb->status == 0) {
    if (close_status == 0) {
      p_cb->status = BTA_PR_OK;
    } else if (close_status == 4 && p_cb->svc_idx + 1 < p_cb->svc_size) {
      p_cb->svc_idx++;
      LogMsg(kDebug, "svc_idx: %d, size: %d, next: %d", p_cb->svc_idx, p_cb->svc_size, p_cb->svc[p_cb->svc_idx].service);
      evt = BTA_PR_SDP_NEXT_EVT;
    } else {
      p_cb->status = BTA_PR_FAIL;
    }
  }
  LogMsg(kDebug, "status: %d, pr_sm_evt: 0x%x", p_cb->status, evt);
  if (evt == BTA_PR_SDP_NEXT_EVT) {
    // The next service of a print is searched afresh.
    bta_pr_search_current(p_cb);
    return;
  }
  bta_pr_run(p_cb, evt);
}

void bta_pr_bic_cback(uint8_t event, void* p_data) {
  tBTA_PR_CB* p_cb = &bta_pr_cb;
  if (dbg()) LogMsg(kDebug, "bta_pr_bic_cback: event [%d]", event);
  switch (event) {
    case BTA_BCI_REGISTER_EVT: {
      const uint8_t h = p_data != nullptr ? *static_cast<const uint8_t*>(p_data) : BTA_BIC_NO_HANDLE;
      // Without a handle no close event can follow, so completion is signalled from here.
      if (h == BTA_BIC_NO_HANDLE) {
        p_cb->status = BTA_PR_CONN_FAIL;
        bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
        return;
      }
      p_cb->bic_handle = h;
      const uint16_t f = current_features(p_cb);
      LogMsg(kDebug, "handle: %d, op:%d, features: 0x%x, format:%d", h, p_cb->op, f, p_cb->format);
      // The feature bits matter only to a query; a print chooses by its format alone.
      if ((p_cb->op == BTA_PR_OP_GETCAPS && (f & 0x20) != 0) ||
          (p_cb->op == BTA_PR_OP_PRINT && p_cb->format == BTA_PR_IMAGE_ORDER_FMT)) {
        BTA_BicAdvancedPrint(h, p_cb->sec_mask, p_cb->printer, p_cb->scn, bta_pr_bis_cback);
      } else {
        BTA_BicImagePush(h, p_cb->sec_mask, p_cb->printer, p_cb->scn);
      }
      break;
    }
    case BTA_BIC_OPEN_EVT: {
      bta_sys_conn_open(BTA_ID_PR, p_cb->app_id, p_cb->printer);
      tBTA_PR d{};
      d.service = BTA_PR_BIP_SERVICE_ID;
      bta_pr_report(p_cb, BTA_PR_OPEN_EVT, &d);
      // Cleared so that on_close judges this connection by its own outcome.
      p_cb->status = 0;
      if (p_cb->op == BTA_PR_OP_GETCAPS) {
        BTA_BicImagingCapabilities(p_cb->bic_handle);
      } else if (p_cb->format == BTA_PR_IMAGE_ORDER_FMT) {
        BTA_BicPrintDpof(p_cb->bic_handle, p_cb->p_name);
      } else {
        BTA_BicPutImage(p_cb->bic_handle, p_cb->p_name, p_cb->p_desc);
      }
      break;
    }
    case BTA_BIC_AUTH_EVT: {
      tBTA_PR d{};
      if (p_data != nullptr) {
        const auto* a = static_cast<const tBIP_IP_AUTH_EVT*>(p_data);
        d.auth = {a->p_realm, a->realm_len, a->realm_charset, a->userid_required};
      }
      bta_pr_report(p_cb, BTA_PR_AUTH_EVT, &d);
      break;
    }
    case BTA_BIC_CLOSE_EVT:
      // A close without data counts as status 1, which makes a print without an earlier error end
      // as failed.
      on_close(p_cb, p_data != nullptr ? *static_cast<const uint8_t*>(p_data) : 1);
      break;
    case BTA_BIC_PROGRESS_EVT: {
      if (p_data == nullptr) break;
      const auto* pr = static_cast<const tBTA_BIC_PROGRESS*>(p_data);
      tBTA_PR d{};
      d.prog = {pr->total, pr->bytes};
      bta_pr_report(p_cb, BTA_PR_PROGRESS_EVT, &d);
      break;
    }
    case BTA_BIC_PUT_RSP_EVT: {
      const uint8_t code = p_data != nullptr ? static_cast<const tBTA_BIC_PUT_RSP*>(p_data)->rsp_code : 0;
      if (code == 0x20) {
        // After an accepted print order the connection stays up, because the printer still has to
        // fetch the objects; BTA_BIS_CLOSE_EVT closes it. A plain image is complete at this point.
        if (p_cb->format != BTA_PR_IMAGE_ORDER_FMT) BTA_BicClose(p_cb->bic_handle);
      } else {
        // Recorded before the close, so on_close keeps it and does not try another service. A
        // missing response reads as code 0 and lands here too.
        p_cb->status = BTA_PR_FAIL;
        BTA_BicClose(p_cb->bic_handle);
      }
      break;
    }
    case BTA_BIC_THUMBNAIL_EVT:
      BTA_BicPutThumbnail(p_cb->bic_handle, p_cb->p_name, static_cast<const char*>(p_data));
      bta_pr_report(p_cb, BTA_PR_THUMBNAIL_EVT, nullptr);
      break;
    case BTA_BIC_CAPABILITIES_EVT: {
      auto* h = static_cast<tBTA_BIC_XML_HOLDER*>(p_data);
      if (h != nullptr) {
        void* old = p_cb->p_bi_caps;
        // The record of an earlier service is released before its pointer is replaced.
        BTA_BicFreeXmlData(BTA_BIC_CAPABILITIES_EVT, &old);
        p_cb->p_bi_caps = static_cast<tBIP_IMAGING_CAPS*>(h->p_rec);
        h->p_rec = nullptr;  // kept: the imaging client does not free it
      }
      LogMsg(kDebug, "p_cb->p_caps %p", static_cast<void*>(p_cb->p_bi_caps));
      BTA_BicClose(p_cb->bic_handle);
      break;
    }
    default: LogMsg(kWarn, "bta_pr_bic_cback unhandled event"); break;
  }
}

}  // namespace

// Answers the printer's request for a part: with a name the response is 0x20, with a null or empty
// name it is 0x44.
void bta_pr_snd_part_act(tBTA_PR_CB* p_cb, tBTA_PR_DATA* p_data) {
  LogMsg(kDebug, "bta_pr_snd_part");
  const char* name = p_data != nullptr ? p_data->print.p_name : nullptr;
  BTA_BisPartialImageRsp(p_cb->bis_handle, name != nullptr && name[0] != '\0' ? 0x20 : 0x44, name);
}

void bta_pr_bi_deregister(tBTA_PR_CB* p_cb) {
  BTA_BicDeRegister(p_cb->bic_handle);
  p_cb->bic_handle = BTA_BIC_NO_HANDLE;
}

void bta_pr_bi_register(tBTA_PR_CB* p_cb, tBTA_PR_DATA* p_data) {
  if (p_cb->op == BTA_PR_OP_GETCAPS && p_cb->found_count != 0) {
    // Written to the last entry found, so this has to run while the BIP service is still the
    // newest one. current_features reads it back when the handle arrives.
    p_cb->found[p_cb->found_count - 1].bi_features = p_data->sdp.bi_features;
  }
  BTA_BicRegister(bta_pr_bic_cback, p_cb->app_id);
}

void bta_pr_bi_freexmldata(tBTA_PR_CB* p_cb) {
  void* p = p_cb->p_bi_caps;
  BTA_BicFreeXmlData(BTA_BIC_CAPABILITIES_EVT, &p);
  // The free call works on a local copy of the pointer, so the field itself must be cleared here.
  p_cb->p_bi_caps = nullptr;
}

void bta_pr_bi_auth_rsp(tBTA_PR_CB* p_cb, tBTA_PR_DATA* p_data) {
  const tBTA_PR_API_AUTHRSP& m = p_data->auth_rsp;
  // Each buffer is one byte longer than the most that is copied and starts as zeros, so the text
  // is terminated: a length of 20 copies 16 bytes into the 17. An empty password or user id is
  // passed on as null.
  char pw[17] = {}, uid[31] = {};
  std::memcpy(pw, m.password, m.password_len < 16 ? m.password_len : 16);
  std::memcpy(uid, m.userid, m.userid_len < 30 ? m.userid_len : 30);
  BTA_BicAuthRsp(p_cb->bic_handle, m.password_len ? pw : nullptr, m.userid_len ? uid : nullptr);
}
