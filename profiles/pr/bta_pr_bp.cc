// The print-job engine: prints through the BPP sender, follows the job
// through the printer's events, and reads a printer's attributes.
#include <cstring>

#include "obex/goep_api.h"
#include "profiles/pr/bta_pr_int.h"
#include "runtime/gki/bt_trace.h"

namespace {

// Runs a BPP print job or a printer-attribute query by answering the sender's events. For a print,
// the job channel opens the status channel, the status channel creates the job, and the job's
// response starts both the event loop and the document. Ending always means stopping the sender
// and waiting for its channels to close; the last close turns job_result into the client's status.
// The bp block ties the steps together: pending names the request under way, doc_active the
// unfinished document, watch_events the wish for status, and job_id the live job.
constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

constexpr int32_t kJobAttrTimeoutMs = 2000;
// The one refusal that bta_bp_create_job_rsp reports as a bad format (9) instead of a failed job
// (8).
constexpr uint16_t kRefusedFormat = 0x040A;

// The request awaiting its answer. It tells bta_bp_timeout which answer to make up and
// bta_bp_cancel_job whether it has to wait.
enum : uint16_t { PEND_NONE = 0, PEND_SEND_DOC = 5, PEND_PR_ATTRS = 7, PEND_CREATE_JOB = 8, PEND_JOB_ATTRS = 9,
                  PEND_CANCEL = 10 };

// The module's one count of "printing with the printer idle" reports; reset per job.
uint8_t bta_bp_idle_count = 0;

tBTA_PR_CB* cb() { return &bta_pr_cb; }

void report(uint8_t event, tBTA_PR* d) { bta_pr_report(cb(), event, d); }

// Only starts the shutdown. The print is over when bta_bp_chan_closed has seen the channels close,
// so callers set job_result beforehand.
void end_sender() {
  BPP_DisconnStatusService();
  BPP_StopSender();
}

void report_status(uint16_t job, uint16_t pr, uint16_t reason) {
  tBTA_PR d{};
  d.job_status = {job, pr, reason};
  report(BTA_PR_JOB_STATUS_EVT, &d);
}

void report_doc(uint8_t result) {
  tBTA_PR d{};
  d.result = result;
  report(BTA_PR_BP_DOC_CMPL_EVT, &d);
}

// ---- File call-outs lent to the sender -----------------------------------------

void bta_bp_open(const char* p_path, int oflags, uint32_t size, uint16_t event, uint8_t app_id) {
  // The sender's own event code is kept here while the file layer answers with this module's
  // event; bta_bp_handle_evt hands the code back with the result. There is one slot for opens and
  // reads, so only one of them may be outstanding.
  cb()->bp.file_handle = event;
  bta_fs_co_if()->open(p_path, oflags, size, BTA_PR_BP_CI_OPEN_EVT, app_id);
}
void bta_bp_read(int fd, uint8_t* p_buf, uint16_t len, uint16_t event, uint8_t app_id) {
  cb()->bp.file_handle = event;
  bta_fs_co_if()->read(fd, p_buf, len, BTA_PR_BP_CI_READ_EVT, 0, app_id);
}
void bta_bp_close(int fd, uint8_t app_id) { bta_fs_co_if()->close(fd, app_id); }
void bta_bp_seek(int fd, int32_t offset, int16_t origin, uint8_t app_id) {
  bta_fs_co_if()->seek(fd, offset, origin, app_id);
}

// Returns null when neither a MIME type nor a known format is set; bta_bp_create_job then gives up
// before it asks the printer.
const char* bta_bp_get_header() {
  const char* h = bta_pr_mime_of(cb());
  if (h == nullptr) LogMsg(kError, "bta_bp_get_header NULL MIME Type and unknown Format! (%d)", cb()->format);
  return h;
}

// Turns a single-bit parameter into the sender's ordinal: 0x10 gives 1, 0x20 gives 2, 0x40 gives
// 3, and anything else 0.
uint16_t map3(uint16_t v) { return v == 0x10 ? 1 : v == 0x20 ? 2 : v == 0x40 ? 3 : 0; }

// Clearing doc_active here means that no document result is reported for a job that never started;
// the failure reaches the application with the close.
void fail_create(tBTA_PR_BP_CB* bp) {
  bp->doc_active = 0;
  bp->job_result = 1;
  bp->watch_events = 0;
  end_sender();
}

void bta_bp_create_job(tBTA_PR_CB* p_cb) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  LogMsg(kDebug, "BP: bta_bp_create_job");
  // Set before the request goes out, since the response handler reads both flags.
  bp->watch_events = 1;
  bp->doc_active = 1;
  // A job of its own: the idle count of an earlier job does not carry over.
  bta_bp_idle_count = 0;
  if (p_cb->op != BTA_PR_OP_PRINT) {
    LogMsg(kError, "BPP_CreateJob called with no active operation");
    fail_create(bp);
    return;
  }
  const tBTA_PR_PRINT_PARAMS& jp = p_cb->params;
  // The size may fill all 32 bytes without a terminator, so it is copied into 33 zeroed bytes. The
  // copy lives only as long as this call.
  char media[sizeof jp.media_size + 1] = {};
  std::memcpy(media, jp.media_size, sizeof jp.media_size);
  tBPP_JOB_PARAMS req{};
  req.copies = jp.copies;
  req.number_up = jp.number_up;
  req.media_size = media[0] != '\0' ? media : nullptr;
  req.media_type = jp.media_type;
  req.sides = map3(jp.sides);
  // Orientation has a fourth value that map3 does not know: 0x80 becomes 4.
  req.orientation = jp.orientation == 0x80 ? 4 : map3(jp.orientation);
  req.quality = map3(jp.quality);
  req.cancel_on_lost = 2;
  req.doc_format = bta_bp_get_header();
  if (req.doc_format == nullptr) {
    fail_create(bp);
    return;
  }
  const tBPP_STATUS st = BPP_CreateJob(&req, jp.precise_job != 0);
  if (st != BPP_SUCCESS) {
    LogMsg(kError, "BPP_CreateJob failed with status (%d)", st);
    fail_create(bp);
    return;
  }
  bp->job_result = 0;
  // From here until the response a cancel is only noted, because there is no job id yet to cancel.
  bp->pending = PEND_CREATE_JOB;
  bp->ref_objs = jp.ref_chan;
}

// Counts the opened channel and takes the next step for it. A print creates its job only when the
// status channel is up as well, while a query needs the job channel alone.
void bta_bp_connect(tBTA_PR_CB* p_cb, uint8_t channel) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  LogMsg(kDebug, "BP: bta_bp_connect");
  bp->job_result = 0;
  bp->open_chans++;
  // One bit per channel, so that a later close can tell an opened channel from one that never came
  // up; channel 2 would set 0x04. The mask keeps the shift within the byte.
  bp->opened = static_cast<uint8_t>(bp->opened | (1u << (channel & 7)));
  if (channel == BPP_JOB_CHANNEL) {
    if (p_cb->op == BTA_PR_OP_PRINT) {
      LogMsg(kDebug, "BP: bta_bp_init_status_chan");
      BPP_ConnStatusService();
    } else {
      LogMsg(kDebug, "BP: bta_bp_get_pr_attr");
      bp->pending = PEND_PR_ATTRS;
      BPP_GetPrAttrs(0xFFFFFFFFu, BPP_JOB_CHANNEL);
    }
  } else if (channel == BPP_STATUS_CHANNEL) {
    bta_bp_create_job(p_cb);
    tBTA_PR d{};
    d.service = BTA_PR_BPP_SERVICE_ID;
    report(BTA_PR_OPEN_EVT, &d);
  }
}

// Finishes a job from the event side: the document result if it is still owed, the last status,
// then the sender. The status goes out before watch_events is cleared, and clearing job_id keeps a
// second call from stopping the sender again.
void bta_bp_end_job(tBTA_PR_CB* p_cb, uint8_t result, bool with_report, const tBTA_PR_JOB_STATUS& rep) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  if (bp->doc_active) {
    bp->doc_active = 0;
    report_doc(result);
  }
  if (bp->watch_events && with_report) report_status(rep.job_state, rep.printer_state, rep.state_reason);
  if (bp->job_id != 0) {
    bta_sys_stop_timer(&bp->timer);
    bp->job_id = 0;
    bp->watch_events = 0;
    end_sender();
  }
}

// Handles one status event and asks for the next, so the events form a loop that runs until the
// job ends or watch_events is cleared. A missing event or an operation status above 2 ends the job
// with result 8.
void bta_bp_proc_get_event(tBTA_PR_CB* p_cb, const tBPP_EVENT_RSP* e) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  LogMsg(kDebug, "BP: bta_bp_proc_get_event");
  uint8_t result = 8;
  if (e == nullptr || e->op_status > 2) {
    LogMsg(kWarn, "BP Get Event received operation status (0x%04x)", e != nullptr ? e->op_status : 0xFFFF);
    bta_bp_end_job(p_cb, result, false, {});
    return;
  }
  LogMsg(kEvent, "BP Get Evt rx'd: jobst %d, prst %d, reason %d", e->job_state, e->pr_state, e->pr_state_reason);
  tBTA_PR_JOB_STATUS rep{e->job_state, e->pr_state, e->pr_state_reason};
  bool ends = false;
  switch (e->job_state) {
    case 1:
      if (e->pr_state == 1) {
        // The third report of job state 1 with an idle printer ends the job. A busy printer resets
        // the count, so idle, idle, busy, idle leaves it at 1; reports with other job states leave
        // it alone.
        if (++bta_bp_idle_count >= 3) {
          bta_bp_idle_count = 0;
          ends = true;
        }
      } else {
        bta_bp_idle_count = 0;
      }
      break;
    case 4:
      result = 0;
      // While a cancel is under way its completion ends the job, so the final state must not end
      // it here as well.
      ends = bp->pending != PEND_CANCEL;
      break;
    case 5:
    case 6:
      bp->job_result = 8;
      ends = bp->pending != PEND_CANCEL;
      break;
    default: break;
  }
  if (ends) {
    bta_bp_end_job(p_cb, result, true, rep);
    return;
  }
  if (bp->watch_events) report_status(rep.job_state, rep.printer_state, rep.state_reason);
  if (bp->job_id != 0 && bp->watch_events) BPP_GetEvent(bp->job_id);
}

void bta_bp_create_job_rsp(tBTA_PR_CB* p_cb, const tBPP_JOB_RSP* r) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  LogMsg(kDebug, "BP: bta_bp_create_job_rsp");
  // Cleared first, since bta_bp_cancel_job below would otherwise only postpone itself again.
  bp->pending = PEND_NONE;
  bp->bytes_sent = 0;
  // A missing response reads as 0xFFFF and so takes the failure path, which keeps r from being
  // used below when it is null.
  const uint16_t st = r != nullptr ? r->op_status : 0xFFFF;
  if (st > 2) {
    bp->doc_active = 0;
    bp->job_result = st == kRefusedFormat ? 9 : 8;
    bp->watch_events = 0;
    LogMsg(kWarn, "Problem creating BPP Job (0x%04x)", st);
    end_sender();
    return;
  }
  bp->job_id = r->job_id;
  // A cancel that arrived during the request is carried out now that the job has an id, and the
  // document is not sent.
  if (bp->cancel_pending) {
    bta_bp_cancel_job(p_cb);
    return;
  }
  // Asked for before the document starts, so status can arrive during the transfer.
  if (bp->watch_events) BPP_GetEvent(bp->job_id);
  bta_pr_run(p_cb, BTA_PR_BP_ACTIVE_EVT);
  if (BPP_SendDoc(bp->job_id, p_cb->p_name, bta_bp_get_header(), bp->ref_objs) == BPP_SUCCESS) {
    bp->pending = PEND_SEND_DOC;
  }
}

// Reports the document's result once; doc_active filters out a second completion, such as a real
// one after the timeout has already supplied one.
void bta_bp_doc_complete(tBTA_PR_CB* p_cb, uint8_t result) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  if (!bp->doc_active) {
    LogMsg(kWarn, "BP: bta_bp_doc_complete (EXTRA: ignoring...)");
    return;
  }
  LogMsg(kDebug, "BP: bta_bp_doc_complete");
  bp->doc_active = 0;
  bp->pending = PEND_NONE;
  if (result != 0) {
    bp->job_result = 8;
    bp->watch_events = 0;
  } else {
    bp->job_result = 0;
  }
  report_doc(bp->job_result);
  // After a good document the sender stays up while status is still wanted, and a later job event
  // ends it. When the application has cancelled status, nothing is left to wait for.
  if (bp->job_result != 0 || !bp->watch_events) end_sender();
}

// Handles the job's attributes. States 4 to 6 are final and only 4 counts as success; a missing
// answer is treated as state 5. In any other state a postponed cancel gets its turn.
void bta_bp_proc_get_job_attr(tBTA_PR_CB* p_cb, const tBPP_JOB_ATTRS* a) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  bp->pending = PEND_NONE;
  const uint16_t js = a != nullptr ? a->job_state : 5;
  if (bp->watch_events) report_status(js, 0, 1);
  if (js >= 4 && js <= 6) {
    bp->watch_events = 0;
    if (js != 4) bp->job_result = 8;
    if (bp->job_id != 0) {
      bp->job_id = 0;
      end_sender();
    }
  } else if (bp->cancel_pending) {
    bta_bp_cancel_job(p_cb);
  }
}

void bta_bp_cancel_job_cmpl(tBTA_PR_CB* p_cb) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  LogMsg(kDebug, "BP: bta_bp_cancel_job_cmpl");
  bp->pending = PEND_NONE;
  // With doc_active cleared, the last channel close passes on this 8 instead of the general
  // failure.
  bp->job_result = 8;
  bp->doc_active = 0;
  bp->watch_events = 0;
  end_sender();
}

void copy_list(const tBPP_STR_NODE* p, const tBTA_PR_TEXT_NODE** pp_out) { *pp_out = p; }

// Builds the attribute summary for the capabilities report. The name, the location, the media
// sizes and the three lists are not copied but point into the sender's record, so that record is
// kept in p_raw_attrs until bta_bp_free releases both.
void bta_bp_get_pr_attr_rsp(tBTA_PR_CB* p_cb, tBPP_PR_ATTRS* a) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  LogMsg(kDebug, "BP: bta_bp_get_pr_attr_rsp");
  bp->pending = PEND_NONE;
  if (bp->p_attrs != nullptr) GKI_freebuf(bp->p_attrs);
  bp->p_attrs = static_cast<tBTA_PR_BP_ATTRS*>(GKI_getbuf(sizeof(tBTA_PR_BP_ATTRS)));
  // A pool buffer comes with old contents, so every field gets its default first.
  if (bp->p_attrs != nullptr) *bp->p_attrs = tBTA_PR_BP_ATTRS{};
  if (a != nullptr && bp->p_attrs != nullptr) {
    tBTA_PR_BP_ATTRS& s = *bp->p_attrs;
    s.bpp_status = a->op_status;
    s.max_copies = a->max_copies;
    s.number_up = a->number_up;
    s.queued_jobs = a->queued_jobs;
    s.btp_width = a->text_width;
    s.btp_height = a->text_height;
    s.num_media = a->num_loaded;
    s.media_types[0] = a->media_types_1;
    s.media_types[1] = a->media_types_33;
    // The last byte is forced to zero because both texts are handed on as plain C strings.
    a->name[sizeof a->name - 1] = '\0';
    a->location[sizeof a->location - 1] = '\0';
    s.p_name = a->name;
    s.p_location = a->location;
    for (int i = 0; i < 8 && i < BPP_MAX_LOADED; ++i) s.media[i] = {a->loaded[i].type, a->loaded[i].p_size};
    s.pr_state = a->state;
    s.state_reason = a->state_reason;
    s.sides = a->sides;
    s.quality = a->qualities;
    s.orientations = a->orientations;
    s.color = a->color;
    copy_list(a->p_doc_formats, &s.p_doc_fmts);
    copy_list(a->p_media_sizes, &s.p_media_sizes);
    copy_list(a->p_image_formats, &s.p_img_fmts);
    bp->p_raw_attrs = a;
  } else {
    // With no answer or no buffer the query fails, and no half-filled summary is left behind.
    bp->job_result = 1;
    if (bp->p_attrs != nullptr) GKI_freebuf(bp->p_attrs);
    bp->p_attrs = nullptr;
  }
  // A query opened no status channel, so stopping the sender is enough.
  BPP_StopSender();
}

void bta_bp_auth(tBTA_PR_CB* p_cb, const tBPP_AUTH_CHAL* c) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  LogMsg(kError, "Set to BTA_PR_UNAUTH");
  // A second challenge in the same session means that the answer to the first was refused. The
  // application is asked once; after that the print ends with status 10.
  if (bp->auth_tried) {
    bp->auth_tried = 0;
    p_cb->status = BTA_PR_AUTH_REFUSED;
    bp->job_result = BTA_PR_AUTH_REFUSED;
    BPP_StopSender();
    return;
  }
  bp->auth_tried = 1;
  tBTA_PR d{};
  if (c != nullptr) d.auth = {c->p_realm, c->realm_len, c->realm_charset, c->userid_required};
  report(BTA_PR_AUTH_EVT, &d);
}

void bta_bp_progress(tBTA_PR_CB* p_cb, uint8_t channel, const tBPP_PROGRESS* pr) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  if (pr == nullptr) return;
  tBTA_PR d{};
  if (channel == BPP_JOB_CHANNEL) {
    // The job channel reports the size of each piece, so the pieces are summed: with a total of
    // 1000, pieces of 400, 400 and 200 are reported as 400, 800 and 1000. The object channel's
    // figures are passed on unchanged.
    bp->bytes_sent += pr->bytes;
    d.prog = {pr->total, bp->bytes_sent};
    if (bp->bytes_sent >= pr->total) {
      LogMsg(kDebug, "job attr timer started");
      // The report was filled in above, so resetting the sum does not change the final figure.
      bp->bytes_sent = 0;
      // The document has gone out but its completion is still due; if that does not come in time,
      // bta_bp_timeout fails the pending request.
      bta_sys_start_timer(&bp->timer, BTA_PR_BP_TIMER_EVT, kJobAttrTimeoutMs);
    }
    LogMsg(kDebug, "JOB_CHANNEL PROGRESS Sent %u bytes, total %u/%u bytes", pr->bytes, d.prog.bytes, pr->total);
    report(BTA_PR_PROGRESS_EVT, &d);
  } else if (channel == BPP_OBJECT_CHANNEL) {
    d.prog = {pr->total, pr->bytes};
    LogMsg(kDebug, "OBJECT_CHANNEL PROGRESS Sent total %u/%u bytes", pr->bytes, pr->total);
    report(BTA_PR_PROGRESS_EVT, &d);
  }
}

// Settles one closed channel and, with the last one, the whole operation. A print with both
// channels open goes from 2 to 1 to 0, and only at 0 is the close reported.
void bta_bp_chan_closed(tBTA_PR_CB* p_cb, uint8_t channel) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  bta_sys_conn_close(BTA_ID_PR, p_cb->app_id, p_cb->printer);
  bool moved_on = false;
  if (channel == BPP_JOB_CHANNEL) {
    bp->pending = PEND_NONE;
    if (p_cb->op == BTA_PR_OP_GETCAPS) {
      if (p_cb->svc_idx + 1 < p_cb->svc_size) {
        p_cb->svc_idx++;
        LogMsg(kDebug, "svc_idx: %d, size: %d, next: %d", p_cb->svc_idx, p_cb->svc_size,
               p_cb->svc[p_cb->svc_idx].service);
        // The search for the next service is already running, so the end of this connection must
        // not complete the query.
        moved_on = true;
        bta_pr_search_current(p_cb);
      }
    } else {
      p_cb->status = bp->job_result;
    }
  } else if (channel == BPP_STATUS_CHANNEL) {
    LogMsg(kEvent, "BTA_BP Status channel CLOSED");
  }
  const uint8_t bit = static_cast<uint8_t>(1u << (channel & 7));
  if ((bp->opened & bit) != 0 && bp->open_chans > 0) {
    bp->opened = static_cast<uint8_t>(bp->opened & ~bit);
    bp->open_chans--;
  } else {
    // A channel that never opened: the job cannot go on, and the close of
    // the channels still open ends it as failed.
    if (bp->job_result == 0) bp->job_result = 1;
    if (bp->open_chans > 0) {
      bp->watch_events = 0;
      end_sender();
      // The channels still open will close in turn and come back here, and the last of them
      // reports the end.
      return;
    }
  }
  if (bp->open_chans == 0 && !moved_on) {
    LogMsg(kDebug, "All channels are closed: doc active = %d", bp->doc_active);
    // A document still active at the last close was cut off, so the print fails even though
    // job_result may be 0.
    p_cb->status = bp->doc_active ? uint8_t{BTA_PR_FAIL} : bp->job_result;
    bta_sys_stop_timer(&bp->timer);
    // The timer is stopped beforehand so that it cannot fire into a finished job.
    bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
    bp->job_result = 0;
  }
}

// The 2000 ms wait after the document: the pending request ends as failed.
void bta_bp_timeout(tBTA_PR_CB* p_cb) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  switch (bp->pending) {
    case PEND_SEND_DOC: bta_bp_doc_complete(p_cb, 1); break;
    case PEND_PR_ATTRS: bta_bp_get_pr_attr_rsp(p_cb, nullptr); break;
    case PEND_CREATE_JOB: {
      // A made-up refusal: 0x0504 is above 2 and is not the refused-format code, so the job ends
      // with result 8.
      const tBPP_JOB_RSP r{0, 0x0504};
      bta_bp_create_job_rsp(p_cb, &r);
      break;
    }
    case PEND_JOB_ATTRS: {
      tBPP_JOB_ATTRS a{};
      a.job_state = 5;
      bta_bp_proc_get_job_attr(p_cb, &a);
      break;
    }
    case PEND_CANCEL: bta_bp_cancel_job_cmpl(p_cb); break;
    default: LogMsg(kDebug, "No valid pending request"); break;
  }
}

// The sender's single callback; it passes each event to its handler. Payloads may be null, and the
// handlers or the cases here deal with that.
void bta_pr_bpc_cback(uint8_t, uint8_t channel, tBPP_SND_EVT event, void* p_data) {
  tBTA_PR_CB* p_cb = cb();
  if (appl_trace_level >= BT_TRACE_LEVEL_EVENT) {
    LogMsg(kEvent, "EVENT from BPP: bta_pr_bpc_cback: event [%d], channel [%d]", event, channel);
  }
  switch (event) {
    case BPP_SND_START_EVT:
      if (p_data != nullptr && *static_cast<const uint8_t*>(p_data) != 0) {
        p_cb->status = BTA_PR_CONN_FAIL;
        p_cb->bp.job_result = 1;
        // A failed start is reported once, for the job channel, since no channel opened whose
        // close could report it.
        if (channel == BPP_JOB_CHANNEL) bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
      }
      break;
    case BPP_SND_CON_EVT:
      bta_sys_conn_open(BTA_ID_PR, p_cb->app_id, p_cb->printer);
      bta_bp_connect(p_cb, channel);
      break;
    case BPP_SND_CLOSE_EVT: bta_bp_chan_closed(p_cb, channel); break;
    case BPP_SND_AUTH_EVT: bta_bp_auth(p_cb, static_cast<const tBPP_AUTH_CHAL*>(p_data)); break;
    case BPP_SND_PROGRESS_EVT: bta_bp_progress(p_cb, channel, static_cast<const tBPP_PROGRESS*>(p_data)); break;
    case BPP_SND_DOC_CMPL_EVT:
      bta_bp_doc_complete(p_cb, p_data != nullptr ? *static_cast<const uint8_t*>(p_data) : 1);
      break;
    case BPP_SND_GET_PR_ATTR_EVT:
      // Only a query keeps the attribute record and later releases it.
      if (p_cb->op == BTA_PR_OP_GETCAPS) bta_bp_get_pr_attr_rsp(p_cb, static_cast<tBPP_PR_ATTRS*>(p_data));
      break;
    case BPP_SND_CREATE_JOB_EVT:
    case BPP_SND_CREATE_PREC_JOB_EVT:
      bta_bp_create_job_rsp(p_cb, static_cast<const tBPP_JOB_RSP*>(p_data));
      break;
    case BPP_SND_GET_JOB_ATTR_EVT: bta_bp_proc_get_job_attr(p_cb, static_cast<const tBPP_JOB_ATTRS*>(p_data)); break;
    case BPP_SND_CANCEL_JOB_EVT: bta_bp_cancel_job_cmpl(p_cb); break;
    case BPP_SND_GET_EVENT_EVT: bta_bp_proc_get_event(p_cb, static_cast<const tBPP_EVENT_RSP*>(p_data)); break;
    case BPP_SND_GET_REF_OBJ_EVT: {
      if (p_data == nullptr) break;
      const auto* q = static_cast<const tBPP_REF_OBJ_REQ*>(p_data);
      tBTA_PR d{};
      d.ref_obj = {q->p_name, static_cast<int32_t>(q->count), q->offset};
      report(BTA_PR_GET_OBJ_EVT, &d);
      break;
    }
    case BPP_SND_TIMEOUT_EVT:
      // A printer that stops answering ends the print as failed.
      LogMsg(kWarn, "BP: the printer stopped answering");
      p_cb->bp.job_result = 1;
      p_cb->bp.watch_events = 0;
      end_sender();
      break;
    default: LogMsg(kWarn, "bta_pr_bpc_cback unhandled event"); break;
  }
}

}  // namespace

void bta_bp_start_sender(tBTA_PR_CB* p_cb, const tBTA_PR_BP_START& s) {
  LogMsg(kDebug, "BP: bta_bp_start_sender");
  // Each session gets one fresh attempt at authentication.
  p_cb->bp.auth_tried = 0;
  tBPP_SND_START st{};
  st.service = 0;
  st.p_open = bta_bp_open;
  st.p_close = bta_bp_close;
  // The sender gets no write function, as printing only reads files.
  st.p_write = nullptr;
  st.p_read = bta_bp_read;
  st.p_seek = bta_bp_seek;
  st.p_cback = bta_pr_bpc_cback;
  std::memcpy(st.bd_addr, s.p_printer, BD_ADDR_LEN);
  st.scn = s.scn;
  st.sec_mask = s.sec_mask;
  st.app_id = s.app_id;
  BPP_StartSender(&st);
}

// Cancels the job, now or later. A document in transfer can be aborted at once, but any other
// pending request must be answered first: the cancel is noted in cancel_pending, and the handler
// of that answer calls back here.
void bta_bp_cancel_job(tBTA_PR_CB* p_cb) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  // Stops the event loop, so no further status is asked for or reported.
  bp->watch_events = 0;
  if (bp->pending != PEND_NONE && bp->pending != PEND_SEND_DOC) {
    bp->cancel_pending = 1;
    return;
  }
  bp->pending = PEND_CANCEL;
  bp->cancel_pending = 0;
  if (bp->job_id == 0 || BPP_AbortDoc(bp->job_id, BPP_JOB_CHANNEL) != BPP_SUCCESS) {
    // No job to cancel: the sender stops, and its channels' close ends the print.
    bp->pending = PEND_NONE;
    end_sender();
  }
}

void bta_bp_auth_rsp(const uint8_t* p_password, uint8_t password_len, const uint8_t* p_userid, uint8_t userid_len) {
  const tBPP_AUTH_RSP r{p_password, password_len, p_userid, userid_len};
  BPP_AuthRsp(&r);
}

void bta_bp_handle_evt(tBTA_PR_CB* p_cb, BT_HDR* p_msg) {
  tBTA_PR_BP_CB* bp = &p_cb->bp;
  auto* d = reinterpret_cast<tBTA_PR_DATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_PR_API_CANCEL_STATUS_EVT:
      // Cancelling status does not cancel the print. An unfinished document runs on and
      // bta_bp_doc_complete then stops the sender; after the document the job is let go at once
      // and counts as successful.
      if (bp->doc_active) {
        bp->watch_events = 0;
        LogMsg(kEvent, "BP Status Cancelled BEFORE Document Finished");
      } else if (bp->job_id != 0) {
        LogMsg(kEvent, "BP Status Cancelled AFTER Document Finished");
        bp->job_id = 0;
        bp->job_result = 0;
        end_sender();
      } else {
        LogMsg(kWarn, "Cancelling Status without Job...Ignoring");
      }
      break;
    case BTA_PR_BP_CI_READ_EVT:
      // The saved event code tells the sender which of its file requests this result answers.
      GOEP_ReadRsp(static_cast<uint32_t>(d->read_evt.fd), d->read_evt.status, d->read_evt.num_read, bp->file_handle);
      break;
    case BTA_PR_BP_CI_OPEN_EVT:
      GOEP_OpenRsp(static_cast<uint32_t>(d->open_evt.fd), d->open_evt.status, d->open_evt.file_size, bp->file_handle);
      break;
    case BTA_PR_API_REF_OBJ_RSP_EVT: BPP_GetRefObjRsp(d->ref_obj.p_name); break;
    case BTA_PR_BP_TIMER_EVT: bta_bp_timeout(p_cb); break;
    default: break;
  }
}

bool bta_bp_has_job(const tBTA_PR_CB* p_cb) { return p_cb->bp.job_id != 0; }

void bta_bp_free(tBTA_PR_CB* p_cb) {
  bta_sys_stop_timer(&p_cb->bp.timer);  // before the block is cleared
  // The summary points into the sender's raw record, so the two are released together. The summary
  // is this module's own buffer, whereas the record goes back through the sender's call.
  if (p_cb->bp.p_attrs != nullptr) GKI_freebuf(p_cb->bp.p_attrs);
  p_cb->bp.p_attrs = nullptr;
  if (p_cb->bp.p_raw_attrs != nullptr) BPP_FreePrAttrMem(1, BPP_JOB_CHANNEL);
  p_cb->bp.p_raw_attrs = nullptr;
}
