// Inquiry: the event-filter set-up before each inquiry, normal and periodic
// inquiry, the three result forms, the 40-entry database with its duplicate
// list per inquiry, completion, cancellation and the database readers.
#include <cstring>

#include "devmgr/btm_int.h"
#include "devmgr/btm_scan_types.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// Runs device inquiries as a small state machine over btm_cb.btm_inq_vars and keeps the answers in
// a fixed table. A start call stores the parameters and sends the first filter command;
// btm_event_filter_complete then steps through the filter states and calls start_inquiry. Result
// events update the table and call the application, and a normal inquiry ends in complete_inquiry,
// which reports once. Counters of outstanding filter and cancel commands let late completions be
// told from those of a newer inquiry. inq_counter tags the table entries with the inquiry that
// found them and moves on when an inquiry ends.
constexpr tBT_TRACE_TYPE kBtmWarning = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBtmEvent = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

const LAP general_inq_lap = {0x9E, 0x8B, 0x33};
const LAP limited_inq_lap = {0x9E, 0x8B, 0x00};

bool level_above(uint8_t n) { return btm_cb.trace_level > n; }
tBTM_INQUIRY_VAR_ST& inq() { return btm_cb.btm_inq_vars; }
bool feature(int byte, int b) { return (btm_cb.devcb.local_features[byte] >> b) & 1; }

// Clearing both counts along with the pointer keeps dup_find and dup_add off the missing buffer:
// the first has nothing to loop over and the second sees a full list.
void free_dup_list() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  if (p.p_bd_db != nullptr) GKI_freebuf(p.p_bd_db);
  p.p_bd_db = nullptr;
  p.num_bd_entries = 0;
  p.max_bd_entries = 0;
}

void complete_inquiry(uint8_t status);

// The stack's own Inquiry Cancel of the running inquiry; its completion
// ends the inquiry.
void cancel_running_inquiry() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  // If the command cannot be sent nothing changes, and the inquiry runs on to its own Inquiry
  // Complete.
  if (!btsnd_hcic_inq_cancel()) return;
  p.pending_cancel_complete++;
  // Tells the completion handlers that this cancel still owes the application a completion
  // callback, unlike one from BTM_CancelInquiry.
  p.cancel_ends_inquiry = TRUE;
}

// Ends an inquiry that has not reached the controller (or whose filter failed).
void end_inquiry_failed() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  p.state = BTM_INQ_INACTIVE_STATE;
  p.inqfilt_active = FALSE;
  // Must run while inq_active is still set, because complete_inquiry returns before the callback
  // when it is 0.
  complete_inquiry(HCI_ERR_UNSPECIFIED);
  p.inq_active = 0;
  p.state = BTM_INQ_INACTIVE_STATE;
}

// The start of the inquiry itself, once the filter is in place.
void start_inquiry() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  btm_acl_update_busy_level(BTM_BLI_INQ_EVT);
  // Simple pairing may have begun while the filter commands were out. btm_inq_stop_on_ssp then
  // only sets this bit, and the inquiry is given up here.
  if (p.inq_active & BTM_SSP_INQUIRY_ACTIVE) return end_inquiry_failed();
  // The table cannot hold more devices than this, so a request for 100 becomes 40. Zero stays zero
  // and means no limit.
  if (p.inqparms.max_resps > BTM_INQ_DB_SIZE) p.inqparms.max_resps = BTM_INQ_DB_SIZE;
  const uint8_t* lap = p.inqparms.mode == BTM_LIMITED_INQUIRY ? limited_inq_lap : general_inq_lap;
  BOOLEAN sent;
  if (p.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) {
    sent = btsnd_hcic_per_inq_mode(p.per_max_delay, p.per_min_delay, lap, p.inqparms.duration, p.inqparms.max_resps);
  } else {
    free_dup_list();
    // Without this buffer the inquiry still runs; repeated answers are then recognised by the
    // inq_count of their table entry.
    p.p_bd_db = static_cast<tINQ_BDADDR*>(GKI_getbuf(BTM_INQ_DUP_BUF_SIZE));
    if (p.p_bd_db != nullptr) {
      std::memset(p.p_bd_db, 0, BTM_INQ_DUP_BUF_SIZE);
      p.max_bd_entries = static_cast<uint16_t>(BTM_INQ_DUP_BUF_SIZE / sizeof(tINQ_BDADDR));
    }
    // The controller is given 0 as the response limit. btm_process_inq_results applies max_resps
    // itself, counting each device once, and cancels the inquiry when it is reached.
    sent = btsnd_hcic_inquiry(lap, p.inqparms.duration, 0);
  }
  if (!sent) end_inquiry_failed();
}

// The first filter step: the inquiry filter back to all devices.
BOOLEAN clear_inq_filter() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  if (!btsnd_hcic_set_event_filter(HCI_FILTER_INQUIRY_RESULT, BTM_CLR_INQUIRY_FILTER, nullptr, 0)) return FALSE;
  // Set only once the command is out, since it means that a filter completion is awaited.
  p.inqfilt_active = TRUE;
  return TRUE;
}

// Shared start of a normal and a periodic inquiry.
tBTM_STATUS start_with_filter() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  // With no condition to set, the clear is already the last filter step, so the state skips ahead
  // and its completion starts the inquiry. With a condition, the completion of the clear sends a
  // second command first.
  p.state = p.inqparms.filter_cond_type != BTM_CLR_INQUIRY_FILTER ? BTM_INQ_CLR_FILT_STATE : BTM_INQ_SET_FILT_STATE;
  if (!clear_inq_filter()) {
    p.state = BTM_INQ_INACTIVE_STATE;
    p.inq_active = 0;
    p.p_inq_cmpl_cb = nullptr;
    p.p_inq_results_cb = nullptr;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

bool dup_find(const BD_ADDR bda) {
  tBTM_INQUIRY_VAR_ST& p = inq();
  for (uint16_t i = 0; i < p.num_bd_entries; ++i) {
    // The inquiry number must match as well as the address, so an entry counts only within its own
    // inquiry.
    if (p.p_bd_db[i].inq_count == p.inq_counter && std::memcmp(p.p_bd_db[i].bd_addr, bda, BD_ADDR_LEN) == 0)
      return true;
  }
  return false;
}

void dup_add(const BD_ADDR bda) {
  tBTM_INQUIRY_VAR_ST& p = inq();
  // A full or missing list drops the address without an error; the table entry's inq_count then
  // still marks the device as seen.
  if (p.num_bd_entries >= p.max_bd_entries) return;
  tINQ_BDADDR& e = p.p_bd_db[p.num_bd_entries++];
  e.inq_count = p.inq_counter;
  std::memcpy(e.bd_addr, bda, BD_ADDR_LEN);
}

tINQ_DB_ENT* next_in_use(tBTM_INQ_INFO* p_cur, bool last_inquiry_only) {
  tBTM_INQUIRY_VAR_ST& p = inq();
  int i = 0;
  if (p_cur != nullptr) {
    for (; i < BTM_INQ_DB_SIZE; ++i) {
      if (&p.inq_db[i].inq_info == p_cur) break;
    }
    // p_cur is matched by its address in the table, so a pointer from elsewhere, such as a copy of
    // an entry, ends the iteration.
    if (i == BTM_INQ_DB_SIZE) return nullptr;
    ++i;
  }
  for (; i < BTM_INQ_DB_SIZE; ++i) {
    tINQ_DB_ENT& e = p.inq_db[i];
    if (!e.in_use) continue;
    // Completion has already moved the counter on: answers tagged 7 are read back once inq_counter
    // is 8. While an inquiry is running, its own answers are therefore not returned.
    if (last_inquiry_only && e.inq_count != p.inq_counter - 1) continue;
    return &e;
  }
  return nullptr;
}

// Bounds only the mode and the filter type; duration and max_resps pass through unchecked.
bool valid_params(const tBTM_INQ_PARAMS* p) {
  return p->mode <= BTM_LIMITED_INQUIRY && p->filter_cond_type <= BTM_FILTER_COND_BD_ADDR;
}

}  // namespace

void btm_inq_db_init() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  GKI_init_timer_list_entry(&p.rmt_name_timer_ent);
  GKI_init_timer_list_entry(&p.txpwer_timer);
}

// ---------------------------------------------------------------------------
// Starting, cancelling
// ---------------------------------------------------------------------------

tBTM_STATUS BTM_StartInquiry(const tBTM_INQ_PARAMS* p_inqparms, tBTM_INQ_RESULTS_CB* p_results_cb,
                             tBTM_INQ_CMPL_CB* p_cmpl_cb) {
  tBTM_INQUIRY_VAR_ST& p = inq();
  if (p_inqparms == nullptr) return BTM_ILLEGAL_VALUE;
  if (level_above(2)) {
    LogMsg(kBtmApi, "BTM_StartInquiry: mode: %d, dur: %d, rsps: %d, flt: %d", p_inqparms->mode,
           p_inqparms->duration, p_inqparms->max_resps, p_inqparms->filter_cond_type);
  }
  // Both are tested because a filter sequence in progress uses the same state and parameters that
  // a new inquiry would overwrite.
  if (p.inq_active != 0 || p.inqfilt_active) return BTM_BUSY;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!valid_params(p_inqparms)) return BTM_ILLEGAL_VALUE;

  p.inqparms = *p_inqparms;
  p.p_inq_results_cb = p_results_cb;
  p.p_inq_cmpl_cb = p_cmpl_cb;
  p.inq_cmpl_info.num_resp = 0;
  // Mode 0 sets bit 0 and mode 1 sets bit 1; btm_inq_stop_on_ssp later tests the general and
  // limited bits.
  p.inq_active = static_cast<uint8_t>(1u << p_inqparms->mode);
  return start_with_filter();
}

tBTM_STATUS BTM_CancelInquiry() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  if (level_above(2)) LogMsg(kBtmApi, "BTM_CancelInquiry called");
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  // Cancelling when nothing runs is not an error, and a periodic inquiry is left alone for
  // BTM_CancelPeriodicInquiry.
  if (p.inq_active == 0 || (p.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)) return BTM_SUCCESS;

  tBTM_STATUS status = BTM_SUCCESS;
  p.inq_active = 0;
  // The inquiry ends here without a completion callback. A cancel already out from
  // cancel_running_inquiry is from now on only counted down.
  p.cancel_ends_inquiry = FALSE;
  p.state = BTM_INQ_INACTIVE_STATE;
  p.p_inq_results_cb = nullptr;
  p.p_inq_cmpl_cb = nullptr;
  // A filter command still out means that the inquiry has not reached the controller, so there is
  // nothing to cancel there. Its late completion is counted instead, for btm_event_filter_complete
  // to swallow.
  if (p.inqfilt_active) {
    p.inqfilt_active = FALSE;
    p.pending_filt_complete_event++;
  } else if (!btsnd_hcic_inq_cancel()) {
    status = BTM_NO_RESOURCES;
  } else {
    p.pending_cancel_complete++;
  }
  btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
  // Closes this inquiry's tag, so the answers received so far can be read with BTM_InqFirstResult
  // and the next inquiry sees each device as new.
  p.inq_counter++;
  free_dup_list();
  return status;
}

tBTM_STATUS BTM_SetPeriodicInquiryMode(const tBTM_INQ_PARAMS* p_inqparms, uint16_t max_delay, uint16_t min_delay,
                                       tBTM_INQ_RESULTS_CB* p_results_cb) {
  tBTM_INQUIRY_VAR_ST& p = inq();
  if (p_inqparms == nullptr) return BTM_ILLEGAL_VALUE;
  if (level_above(2)) {
    LogMsg(kBtmApi, "BTM_SetPeriodicInquiryMode: mode: %d, dur: %d, rsps: %d, flt: %d, min: %d, max: %d",
           p_inqparms->mode, p_inqparms->duration, p_inqparms->max_resps, p_inqparms->filter_cond_type, min_delay,
           max_delay);
  }
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (p.inq_active != 0 || p.inqfilt_active) return BTM_BUSY;
  const uint8_t dur = p_inqparms->duration;
  // The duration must lie in 1 to 48 and be below min_delay, which must be below max_delay. A
  // duration of 10 with delays of 11 and 12 passes; a minimum of 10 does not.
  if (p_inqparms->mode > BTM_LIMITED_INQUIRY || p_inqparms->filter_cond_type > BTM_FILTER_COND_BD_ADDR ||
      dur < 1 || dur > 48 || dur >= min_delay || min_delay <= 1 || min_delay >= max_delay || max_delay <= 2 ||
      min_delay == 0xFFFF) {
    return BTM_ILLEGAL_VALUE;
  }
  p.inqparms = *p_inqparms;
  p.per_min_delay = min_delay;
  p.per_max_delay = max_delay;
  p.inq_cmpl_info.num_resp = 0;
  p.p_inq_results_cb = p_results_cb;
  // A periodic inquiry has no completion callback; complete_inquiry returns early for it after
  // each period.
  p.p_inq_cmpl_cb = nullptr;
  p.inq_active = p_inqparms->mode == BTM_LIMITED_INQUIRY
                     ? static_cast<uint8_t>(BTM_LIMITED_INQUIRY_ACTIVE | BTM_PERIODIC_INQUIRY_ACTIVE)
                     : static_cast<uint8_t>(BTM_GENERAL_INQUIRY_ACTIVE | BTM_PERIODIC_INQUIRY_ACTIVE);
  return start_with_filter();
}

tBTM_STATUS BTM_CancelPeriodicInquiry() {
  tBTM_INQUIRY_VAR_ST& p = inq();
  if (level_above(2)) LogMsg(kBtmApi, "BTM_CancelPeriodicInquiry called");
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!(p.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)) return BTM_SUCCESS;
  p.inq_active = 0;
  p.p_inq_results_cb = nullptr;
  // A failed send shows only in the returned status; the local state is cleared either way.
  tBTM_STATUS status = btsnd_hcic_exit_per_inq() ? BTM_SUCCESS : BTM_NO_RESOURCES;
  if (p.inqfilt_active) {
    p.inqfilt_active = FALSE;
    p.pending_filt_complete_event++;
  }
  p.state = BTM_INQ_INACTIVE_STATE;
  p.inq_counter++;
  return status;
}

uint8_t BTM_IsInquiryActive() { return inq().inq_active; }

tBTM_STATUS BTM_WriteInquiryTxPower(int8_t tx_power) {
  if (tx_power < -70 || tx_power > 20) return BTM_ILLEGAL_VALUE;
  return btsnd_hcic_write_inq_tx_power(tx_power) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

tBTM_STATUS BTM_ReadInquiryRspTxPower(tBTM_TX_POWER_CB* p_cb) {
  tBTM_INQUIRY_VAR_ST& p = inq();
  // The stored callback doubles as the busy mark, so one read can be out at a time.
  if (p.p_txpwer_cmpl_cb != nullptr) return BTM_BUSY;
  btu_start_timer(&p.txpwer_timer, BTU_TTYPE_BTM_ACL, BTM_INQ_REPLY_TIMEOUT);
  p.p_txpwer_cmpl_cb = p_cb;
  // On a failed send the mark and the timer are both undone, or the next read would be refused
  // until the timeout.
  if (!btsnd_hcic_read_inq_tx_power()) {
    p.p_txpwer_cmpl_cb = nullptr;
    btu_stop_timer(&p.txpwer_timer);
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

void btm_read_linq_tx_power_complete(const uint8_t* p, uint16_t len) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  btu_stop_timer(&v.txpwer_timer);
  tBTM_TX_POWER_CB* p_cb = v.p_txpwer_cmpl_cb;
  // Cleared before the call, so the callback can start another read. An answer that comes after
  // the timeout finds no callback and is ignored.
  v.p_txpwer_cmpl_cb = nullptr;
  if (p_cb == nullptr) return;
  hvp::ByteReader r(p, len);
  tBTM_INQ_TX_POWER_RESULTS res{};
  res.hci_status = r.u8();
  const int8_t power = static_cast<int8_t>(r.u8());
  // A truncated event is reported as a processing error, just like a refusal by the controller.
  if (r.ok() && res.hci_status == HCI_SUCCESS) {
    res.status = BTM_SUCCESS;
    res.tx_power = power;
    if (level_above(BT_TRACE_LEVEL_API)) {
      LogMsg(kBtmDebug, "BTM INQ TX POWER Complete: tx_power %d, hci status 0x%02x", res.tx_power, res.hci_status);
    }
  } else {
    res.status = BTM_ERR_PROCESSING;
  }
  p_cb(&res);
}

void btm_read_linq_tx_power_timeout() {
  // An unanswered read ends as failed rather than blocking the next one.
  tBTM_INQUIRY_VAR_ST& v = inq();
  tBTM_TX_POWER_CB* p_cb = v.p_txpwer_cmpl_cb;
  v.p_txpwer_cmpl_cb = nullptr;
  if (p_cb == nullptr) return;
  tBTM_INQ_TX_POWER_RESULTS res{};
  res.status = BTM_ERR_PROCESSING;
  res.hci_status = HCI_ERR_UNSPECIFIED;
  p_cb(&res);
}

// ---------------------------------------------------------------------------
// Event filter
// ---------------------------------------------------------------------------

void btm_event_filter_complete(const uint8_t* p, uint16_t len) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  // Completions owed to cancelled inquiries come first, in the order the commands were sent. If A
  // is cancelled during its filter step and B starts, the first completion lowers the count from 1
  // to 0 and the second moves B on.
  if (v.pending_filt_complete_event != 0) {
    v.pending_filt_complete_event--;
    return;
  }
  if (!v.inqfilt_active) return;
  hvp::ByteReader r(p, len);
  uint8_t hci_status = r.u8();
  if (!r.ok()) hci_status = HCI_ERR_UNSPECIFIED;
  if (hci_status != HCI_SUCCESS && level_above(BT_TRACE_LEVEL_ERROR)) {
    LogMsg(kBtmWarning, "BTM Warning: Set Event Filter Failed (HCI returned 0x%x)", hci_status);
  }
  if (v.state == BTM_INQ_INACTIVE_STATE) {
    v.inqfilt_active = FALSE;
    return;
  }
  if (hci_status != HCI_SUCCESS) return end_inquiry_failed();

  if (v.state == BTM_INQ_CLR_FILT_STATE) {
    // The condition's length depends on its kind: a device address, or the fixed length used for
    // the other types.
    const uint8_t cond_len = v.inqparms.filter_cond_type == BTM_FILTER_COND_BD_ADDR ? BD_ADDR_LEN
                                                                                     : BTM_INQ_FILT_COND_LEN;
    v.state = BTM_INQ_SET_FILT_STATE;
    if (!btsnd_hcic_set_event_filter(HCI_FILTER_INQUIRY_RESULT, v.inqparms.filter_cond_type, v.inqparms.filter_cond,
                                     cond_len)) {
      end_inquiry_failed();
    }
  } else if (v.state == BTM_INQ_SET_FILT_STATE) {
    // Cleared before the inquiry is sent, so that BTM_CancelInquiry from now on sends a real
    // Inquiry Cancel instead of counting a filter completion.
    v.inqfilt_active = FALSE;
    v.state = BTM_INQ_ACTIVE_STATE;
    start_inquiry();
  }
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

void btm_process_inq_results(const uint8_t* p, uint16_t len, uint8_t inq_res_mode) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  if (v.inq_active == 0 || inq_res_mode > BTM_INQ_RESULT_EXTENDED) return;
  hvp::ByteReader r(p, len);
  uint8_t num_resp = r.u8();
  if (!r.ok() || num_resp == 0) return;
  // An extended result carries one device and its EIR block.
  if (inq_res_mode == BTM_INQ_RESULT_EXTENDED) num_resp = 1;
  const bool periodic = (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) != 0;

  for (uint8_t i = 0; i < num_resp; ++i) {
    // The limit was reached earlier and the cancel may still be on its way, so further answers are
    // dropped. Zero means no limit.
    if (v.inqparms.max_resps != 0 && v.inq_cmpl_info.num_resp >= v.inqparms.max_resps) return;

    BD_ADDR bda;
    DEV_CLASS dc;
    // Each response is read in full before anything can skip it, because the next pass starts
    // where the reader stands. The standard form has one more mode byte and the RSSI form a
    // trailing RSSI byte, so both take 14 bytes.
    r.bytes_reversed(bda, BD_ADDR_LEN);
    const uint8_t psrm = r.u8();
    const uint8_t pspm = r.u8();  // reserved in the RSSI and extended forms
    const uint8_t psm = inq_res_mode == BTM_INQ_RESULT_STANDARD ? r.u8() : 0;
    r.bytes_reversed(dc, DEV_CLASS_LEN);
    const uint16_t clock_offset = r.u16le();
    int8_t rssi = 0;
    if (inq_res_mode != BTM_INQ_RESULT_STANDARD) rssi = static_cast<int8_t>(r.u8());
    if (!r.ok()) return;  // a truncated response is dropped with the rest
    // The EIR block, zero-filled when the event carries less.
    uint8_t eir[BTM_EIR_LEN] = {};
    if (inq_res_mode == BTM_INQ_RESULT_EXTENDED) {
      const auto block = r.view(r.remaining() < BTM_EIR_LEN ? r.remaining() : BTM_EIR_LEN);
      if (!block.empty()) std::memcpy(eir, block.data(), block.size());
    }

    tINQ_DB_ENT* p_i = btm_inq_db_find(bda);
    bool rssi_rose = false;
    if (!periodic && v.p_bd_db != nullptr) {
      if (dup_find(bda)) {
        // A repeated answer gets through only if the caller asked for duplicates and the signal is
        // stronger. With -70 stored, -60 is saved and reported again, while -75 is skipped.
        if (v.inqparms.report_dup && inq_res_mode != BTM_INQ_RESULT_STANDARD && rssi != 0 && p_i != nullptr &&
            rssi > p_i->inq_info.results.rssi) {
          if (level_above(4)) {
            LogMsg(kBtmDebug, "update RSSI new:%d, old:%d", rssi, p_i->inq_info.results.rssi);
          }
          p_i->inq_info.results.rssi = rssi;
          rssi_rose = true;
        } else {
          continue;
        }
      } else {
        // Listed before the filter callback is asked, so a refused device that has no table entry
        // is skipped on later answers without asking again.
        dup_add(bda);
      }
    }

    bool is_new = false;
    if (!rssi_rose) {
      if (v.p_inqfilter_cb != nullptr && !v.p_inqfilter_cb(bda, dc)) continue;
      if (p_i == nullptr) {
        // Gives an entry even when the table is full, by evicting one, so p_i is non-null from
        // here on.
        p_i = btm_inq_db_new(bda);
        is_new = true;
      } else if (p_i->inq_count != v.inq_counter) {
        // Known from an earlier inquiry but answering this one for the first time: the entry is
        // reused, refreshed and counted as new.
        is_new = true;
      }
      p_i->inq_info.results.rssi =
          inq_res_mode == BTM_INQ_RESULT_STANDARD ? static_cast<int8_t>(BTM_INQ_RES_IGNORE_RSSI) : rssi;
    }

    tBTM_INQ_RESULTS& res = p_i->inq_info.results;
    if (is_new) {
      res.page_scan_rep_mode = psrm;
      res.page_scan_per_mode = pspm;
      res.page_scan_mode = psm;
      std::memcpy(res.dev_class, dc, DEV_CLASS_LEN);
      // Bit 15 marks a clock offset as valid in HCI connection commands, so 0x1234 is stored as
      // 0x9234.
      res.clock_offset = static_cast<uint16_t>(clock_offset | 0x8000);
      p_i->time_of_resp = GKI_get_tick_count();
      p_i->inq_count = v.inq_counter;
      v.inq_cmpl_info.num_resp++;
      // Equality makes this fire once, on the answer that reaches the limit, and that answer is
      // still reported below. A periodic inquiry is left out because its limit went to the
      // controller with the command.
      if (!periodic && v.inqparms.max_resps != 0 && v.inq_cmpl_info.num_resp == v.inqparms.max_resps) {
        cancel_running_inquiry();
        btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
      }
      if (inq_res_mode == BTM_INQ_RESULT_EXTENDED) {
        // btm_set_eir_uuid only adds bits, so services from an earlier inquiry would remain
        // without this.
        std::memset(res.eir_uuid, 0, sizeof(res.eir_uuid));
        btm_set_eir_uuid(eir, &res);
      }
      p_i->inq_info.appl_knows_rem_name = FALSE;
    }
    if (is_new || rssi_rose) {
      const bool with_eir = is_new && inq_res_mode == BTM_INQ_RESULT_EXTENDED;
      // The EIR block is a local buffer, valid only during the call. It is null for a repeat with
      // a stronger signal and for results without EIR.
      if (v.p_inq_results_cb != nullptr) v.p_inq_results_cb(&res, with_eir ? eir : nullptr);
      if (v.p_inq_change_cb != nullptr) v.p_inq_change_cb(&p_i->inq_info, TRUE);
    }
  }
}

// ---------------------------------------------------------------------------
// Completion
// ---------------------------------------------------------------------------

void btm_process_inq_complete(uint8_t status) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  // While a cancel of BTM_CancelInquiry is out, an Inquiry Complete is the
  // cancelled inquiry's own, crossing the cancel: a new inquiry cannot have
  // reached the controller before the cancel's completion.
  if (v.pending_cancel_complete != 0 && !v.cancel_ends_inquiry) return;
  // The inquiry may finish by itself while our cancel is out. With the flag cleared, the cancel's
  // completion only lowers the count and does not end an inquiry a second time.
  v.cancel_ends_inquiry = FALSE;
  complete_inquiry(status);
}

void btm_process_inq_cancel_complete(uint8_t status) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  if (v.pending_cancel_complete == 0) return;  // no cancel of ours is out
  v.pending_cancel_complete--;
  // A cancel from BTM_CancelInquiry has already done its clean-up, so its completion is only
  // counted.
  if (!v.cancel_ends_inquiry) return;
  v.cancel_ends_inquiry = FALSE;
  (void)status;  // accepted or refused, the inquiry is over
  complete_inquiry(HCI_SUCCESS);
}

namespace {
void complete_inquiry(uint8_t status) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
  if (v.inq_active == 0) return;
  // Must come before the sort, which looks for entries tagged inq_counter - 1. For a periodic
  // inquiry it also gives each period its own tag, so devices that answer again are reported as
  // new.
  v.inq_counter++;
  v.inq_cmpl_info.status = status != HCI_SUCCESS ? BTM_ERR_PROCESSING : BTM_SUCCESS;
  if (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) return;

  v.state = BTM_INQ_INACTIVE_STATE;
  free_dup_list();
  if (v.inq_cmpl_info.status == BTM_SUCCESS && feature(3, 6)) btm_sort_inq_result();
  tBTM_INQ_CMPL_CB* p_cb = v.p_inq_cmpl_cb;
  // The callbacks and inq_active are cleared before the call, so the callback can start a new
  // inquiry without getting BTM_BUSY.
  v.p_inq_cmpl_cb = nullptr;
  v.p_inq_results_cb = nullptr;
  v.inq_active = 0;
  if (level_above(4)) {
    LogMsg(kBtmEvent, "BTM Inq Compl Callback: status 0x%02x, num results %d", v.inq_cmpl_info.status,
           v.inq_cmpl_info.num_resp);
  }
  if (p_cb != nullptr) {
    // Passed as a copy, because an inquiry started from the callback resets num_resp in the shared
    // structure.
    tBTM_INQ_CMPL cmpl = v.inq_cmpl_info;
    p_cb(&cmpl);
  }
}
}  // namespace

// Orders the entries of the inquiry that just completed by RSSI, strongest
// first, among the table positions they hold.
void btm_sort_inq_result() {
  tBTM_INQUIRY_VAR_ST& v = inq();
  int pos[BTM_INQ_DB_SIZE];
  int n = 0;
  for (int i = 0; i < BTM_INQ_DB_SIZE; ++i) {
    const tINQ_DB_ENT& e = v.inq_db[i];
    // Entries of older inquiries keep their places. If positions 2, 5 and 7 hold -80, -50 and -60,
    // they end up holding -50, -60 and -80.
    if (e.in_use && e.inq_count == v.inq_counter - 1) pos[n++] = i;
  }
  if (n < 2) return;
  auto* p_tmp = static_cast<tINQ_DB_ENT*>(GKI_getbuf(sizeof(tINQ_DB_ENT)));
  // Without the swap buffer the results stay unsorted, but remain valid.
  if (p_tmp == nullptr) return;
  for (int i = 0; i < n - 1; ++i) {
    for (int j = i + 1; j < n; ++j) {
      tINQ_DB_ENT& a = v.inq_db[pos[i]];
      tINQ_DB_ENT& b = v.inq_db[pos[j]];
      if (b.inq_info.results.rssi > a.inq_info.results.rssi) {
        // Whole entries change places, so a pointer into the table taken before the sort may
        // afterwards refer to another device.
        std::memcpy(p_tmp, &b, sizeof(tINQ_DB_ENT));
        std::memcpy(&b, &a, sizeof(tINQ_DB_ENT));
        std::memcpy(&a, p_tmp, sizeof(tINQ_DB_ENT));
      }
    }
  }
  GKI_freebuf(p_tmp);
}

// ---------------------------------------------------------------------------
// Simple pairing, reset
// ---------------------------------------------------------------------------

void btm_inq_stop_on_ssp() {
  tBTM_INQUIRY_VAR_ST& v = inq();
  if (!btm_cb.scan.no_inc_ssp) return;
  if (v.state == BTM_INQ_ACTIVE_STATE) {
    if (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) {
      BTM_CancelPeriodicInquiry();
    } else if (v.inq_active & (BTM_GENERAL_INQUIRY_ACTIVE | BTM_LIMITED_INQUIRY_ACTIVE)) {
      // Used instead of BTM_CancelInquiry so that the application still gets its completion
      // callback.
      cancel_running_inquiry();
    }
  }
  // Set last, because BTM_CancelPeriodicInquiry zeroes inq_active. While the bit is set, new
  // inquiries are refused as busy.
  v.inq_active |= BTM_SSP_INQUIRY_ACTIVE;
}

void btm_inq_clear_ssp() { inq().inq_active &= static_cast<uint8_t>(~BTM_SSP_INQUIRY_ACTIVE); }

void btm_inq_db_reset() {
  tBTM_INQUIRY_VAR_ST& v = inq();
  // A normal inquiry cut short by the reset ends as "ended by a reset".
  if (v.inq_active != 0 && !(v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)) {
    // Cleared before the callback, as in complete_inquiry, but the table and filter state are
    // still those from before the reset.
    v.inq_active = 0;
    tBTM_INQ_CMPL_CB* p_cb = v.p_inq_cmpl_cb;
    v.p_inq_cmpl_cb = nullptr;
    if (p_cb != nullptr) {
      tBTM_INQ_CMPL cmpl{BTM_DEV_RESET, v.inq_cmpl_info.num_resp};
      p_cb(&cmpl);
    }
  }
  v.inq_active = 0;
  v.p_inq_cmpl_cb = nullptr;
  btm_rmt_name_reset();
  v.inqfilt_active = FALSE;
  v.state = BTM_INQ_INACTIVE_STATE;
  // Counts left standing would swallow the first completions of the next inquiry.
  v.pending_filt_complete_event = 0;
  v.pending_cancel_complete = 0;
  v.cancel_ends_inquiry = FALSE;
  v.p_inq_results_cb = nullptr;
  btm_clr_inq_db(nullptr);
  free_dup_list();
  v.discoverable_mode = BTM_NON_DISCOVERABLE;
  v.connectable_mode = BTM_NON_CONNECTABLE;
  btm_cb.scan.page_scan_type = BTM_SCAN_TYPE_STANDARD;
  btm_cb.scan.inq_scan_type = BTM_SCAN_TYPE_STANDARD;
}

// ---------------------------------------------------------------------------
// Database
// ---------------------------------------------------------------------------

void btm_clr_inq_db(const uint8_t* p_bda) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  for (tINQ_DB_ENT& e : v.inq_db) {
    if (!e.in_use) continue;
    if (p_bda != nullptr && std::memcmp(e.inq_info.results.remote_bd_addr, p_bda, BD_ADDR_LEN) != 0) continue;
    // Only the mark is dropped; the contents stay until btm_inq_db_new reuses the slot, so the
    // change callback below can still read the device. A null address clears the whole table.
    e.in_use = FALSE;
    if (v.p_inq_change_cb != nullptr) v.p_inq_change_cb(&e.inq_info, FALSE);
  }
}

tINQ_DB_ENT* btm_inq_db_find(const uint8_t* p_bda) {
  if (p_bda == nullptr) return nullptr;
  for (tINQ_DB_ENT& e : inq().inq_db) {
    if (e.in_use && std::memcmp(e.inq_info.results.remote_bd_addr, p_bda, BD_ADDR_LEN) == 0) return &e;
  }
  return nullptr;
}

// The caller must have checked with btm_inq_db_find that the device is absent, as duplicates are
// not looked for here.
tINQ_DB_ENT* btm_inq_db_new(const uint8_t* p_bda) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  tINQ_DB_ENT* p_ent = nullptr;
  for (tINQ_DB_ENT& e : v.inq_db) {
    if (!e.in_use) {
      p_ent = &e;
      break;
    }
  }
  if (p_ent == nullptr) {
    // Full: the oldest answer makes room (the first such in table order).
    p_ent = &v.inq_db[0];
    for (tINQ_DB_ENT& e : v.inq_db) {
      // The strict comparison keeps the first of equals: times 300, 100, 100 evict the second
      // entry.
      if (e.time_of_resp < p_ent->time_of_resp) p_ent = &e;
    }
    // Called before the entry is wiped, so the listener still sees which device is leaving.
    if (v.p_inq_change_cb != nullptr) v.p_inq_change_cb(&p_ent->inq_info, FALSE);
  }
  std::memset(p_ent, 0, sizeof(*p_ent));
  std::memcpy(p_ent->inq_info.results.remote_bd_addr, p_bda, BD_ADDR_LEN);
  p_ent->in_use = TRUE;
  return p_ent;
}

tBTM_INQ_INFO* BTM_InqDbRead(const uint8_t* bd_addr) {
  if (bd_addr != nullptr && level_above(2)) {
    LogMsg(kBtmApi, "BTM_InqDbRead: bd addr [%02x%02x%02x%02x%02x%02x]", bd_addr[0], bd_addr[1], bd_addr[2],
           bd_addr[3], bd_addr[4], bd_addr[5]);
  }
  tINQ_DB_ENT* p = btm_inq_db_find(bd_addr);
  // Points into the table, not to a copy: a later eviction, clear or sort can change what it
  // refers to.
  return p != nullptr ? &p->inq_info : nullptr;
}

tBTM_INQ_INFO* BTM_InqDbFirst() { return BTM_InqDbNext(nullptr); }

tBTM_INQ_INFO* BTM_InqDbNext(tBTM_INQ_INFO* p_cur) {
  tINQ_DB_ENT* p = next_in_use(p_cur, false);
  return p != nullptr ? &p->inq_info : nullptr;
}

tBTM_INQ_INFO* BTM_InqFirstResult() { return BTM_InqNextResult(nullptr); }

tBTM_INQ_INFO* BTM_InqNextResult(tBTM_INQ_INFO* p_cur) {
  tINQ_DB_ENT* p = next_in_use(p_cur, true);
  return p != nullptr ? &p->inq_info : nullptr;
}

uint16_t BTM_ReadNumInqDbEntries() {
  uint16_t n = 0;
  for (const tINQ_DB_ENT& e : inq().inq_db) n = static_cast<uint16_t>(n + (e.in_use ? 1 : 0));
  return n;
}

tBTM_STATUS BTM_ClearInqDb(const uint8_t* bd_addr) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  // Refused during an inquiry, because the running result handling depends on the entries and
  // their tags.
  if (v.inq_active != 0 || v.inqfilt_active) return BTM_BUSY;
  btm_clr_inq_db(bd_addr);
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_InquiryRegisterForChanges(tBTM_INQ_CHANGE_CB* p_cb) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  // There is room for one listener. A second must wait until the first is removed with null, which
  // is accepted at any time.
  if (p_cb != nullptr && v.p_inq_change_cb != nullptr) return BTM_BUSY;
  v.p_inq_change_cb = p_cb;
  return BTM_SUCCESS;
}

// Null removes the filter, and every device is then accepted; otherwise a false return from the
// callback drops the answer.
void BTM_SetInquiryFilterCallback(tBTM_INQ_FILTER_CB* p_cb) { inq().p_inqfilter_cb = p_cb; }
