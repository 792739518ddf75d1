// How the local device is found and connected to (discoverability and
// connectability with their scan windows, intervals and access codes), and
// the remote-name request: one outside request at a time, guarded by a timer.
#include <cstring>

#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// Turns requests for discoverability, connectability and remote names into HCI commands and keeps
// the resulting state in btm_cb. Both scan setters end in the same scan-enable command, so each
// merges the other's stored mode with its own bit. A name request passes through
// btm_initiate_rem_name, which records callback and address, starts the timer and sets
// remname_active; an answer, a failure or a reset clears that flag and reports through
// end_remote_name. The scan setters need the reset sequence to be far enough on, name requests a
// device that is up.
constexpr tBT_TRACE_TYPE kBtmError = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// Inquiry access codes, stored with the most significant byte first.
const LAP general_inq_lap = {0x9E, 0x8B, 0x33};
const LAP limited_inq_lap = {0x9E, 0x8B, 0x00};

constexpr uint8_t HCI_INQUIRY_SCAN_ENABLED = 0x01;
constexpr uint8_t HCI_PAGE_SCAN_ENABLED = 0x02;
constexpr uint16_t BTM_MIN_SCAN_WINDOW = 0x0011, BTM_MAX_SCAN_WINDOW = 0x1000;
constexpr uint16_t BTM_MIN_SCAN_INTERVAL = 0x0012, BTM_MAX_SCAN_INTERVAL = 0x1000;
// Byte 0 holds the top eight bits of the class, so byte 1 holds bits 15 to 8 and its bit 5 is bit
// 13.
constexpr uint8_t BTM_COD_LIMITED_DISCOVERABLE = 0x20;  // class byte 1, bit 13 of the class
constexpr uint8_t BTM_COD_FORMAT_TYPE_MASK = 0x03;

bool level_above(uint8_t n) { return btm_cb.trace_level > n; }
tBTM_INQUIRY_VAR_ST& inq() { return btm_cb.btm_inq_vars; }

// The window is the part of each interval spent listening, so it may equal the interval but not
// exceed it: window 0x0012 with interval 0x0012 passes, window 0x0800 with interval 0x0400 fails
// although both are in range.
bool scan_params_ok(uint16_t window, uint16_t interval) {
  return window >= BTM_MIN_SCAN_WINDOW && window <= BTM_MAX_SCAN_WINDOW && interval >= BTM_MIN_SCAN_INTERVAL &&
         interval <= BTM_MAX_SCAN_INTERVAL && interval >= window;
}

// The reset sequence has read the local version (state 3 and on).
bool reset_far_enough() { return btm_cb.devcb.state >= BTM_DEV_STATE_WAIT_LOCAL_VER; }

// The format must take exactly six integers, one for each address byte.
void trace_bda(const char* fmt, const uint8_t* a) {
  LogMsg(kBtmDebug, fmt, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Callers clear remname_active first, and the callback pointer and address are cleared here before
// the call, so the callback may start a new name request without its state being wiped afterwards.
// The record is a local of the caller: the callback must copy what it wants to keep.
void end_remote_name(tBTM_REMOTE_DEV_NAME* p_rec) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  tBTM_CMPL_CB* p_cb = v.p_remname_cmpl_cb;
  v.p_remname_cmpl_cb = nullptr;
  std::memset(v.remname_bda, 0, BD_ADDR_LEN);
  if (p_cb != nullptr) p_cb(p_rec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scan modes
// ---------------------------------------------------------------------------

tBTM_STATUS BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval) {
  // The commands go out in a fixed order: access codes, scan timing, then scan enable, so scanning
  // is switched on with its settings already sent. A failed send returns at once and leaves
  // discoverable_mode as it was, though earlier commands have gone out.
  tBTM_INQUIRY_VAR_ST& v = inq();
  tBTM_SCAN_PARAMS& s = btm_cb.scan;
  if (level_above(2)) {
    LogMsg(kBtmApi, "BTM_SetDiscoverability: mode %d [NonDisc-0, Lim-1, Gen-2], window 0x%04x, interval 0x%04x",
           inq_mode, window, interval);
  }
  if (inq_mode > BTM_GENERAL_DISCOVERABLE) return BTM_ILLEGAL_VALUE;
  if (!reset_far_enough()) return BTM_DEV_RESET;
  // Zero asks for the default and is replaced before the range check, which would refuse it.
  if (window == 0) window = BTM_DEFAULT_SCAN_WINDOW;
  if (interval == 0) interval = BTM_DEFAULT_SCAN_INTERVAL;

  uint8_t scan_mode = 0;
  if (inq_mode != BTM_NON_DISCOVERABLE) {
    if (!scan_params_ok(window, interval)) return BTM_ILLEGAL_VALUE;
    LAP laps[2];
    uint8_t num = 0;
    // Limited mode sends two codes, limited then general, so a general inquiry finds the device
    // too; general mode sends one.
    if (inq_mode == BTM_LIMITED_DISCOVERABLE) std::memcpy(laps[num++], limited_inq_lap, LAP_LEN);
    std::memcpy(laps[num++], general_inq_lap, LAP_LEN);
    if (!btsnd_hcic_write_cur_iac_lap(num, laps)) return BTM_NO_RESOURCES;
    scan_mode |= HCI_INQUIRY_SCAN_ENABLED;
  }
  // Timing is sent only when it differs from the last recorded values, and recorded only after a
  // successful send, so a failed call is tried again next time.
  if (window != s.inq_scan_window || interval != s.inq_scan_period) {
    if (!btsnd_hcic_write_inqscan_cfg(interval, window)) return BTM_NO_RESOURCES;
    s.inq_scan_window = window;
    s.inq_scan_period = interval;
  }
  // Scan enable writes both scans at once. Without this bit, a change of discoverability would
  // switch page scan off: general mode on a connectable device gives 0x01 | 0x02 = 0x03.
  if (v.connectable_mode & BTM_CONNECTABLE_MASK) scan_mode |= HCI_PAGE_SCAN_ENABLED;
  if (!btsnd_hcic_write_scan_enable(scan_mode)) return BTM_NO_RESOURCES;
  v.discoverable_mode = inq_mode;

  // The limited-discoverable bit of the class follows the mode.
  const uint8_t* cod = btm_cb.devcb.dev_class;
  const bool want_limited = inq_mode == BTM_LIMITED_DISCOVERABLE;
  const bool is_limited = (cod[1] & BTM_COD_LIMITED_DISCOVERABLE) != 0;
  // The class is rewritten only when the bit has to change. With byte 1 at 0x42, entering limited
  // mode makes it 0x62 and leaving restores 0x42; the other bits of that byte stay.
  if (want_limited != is_limited) {
    DEV_CLASS new_cod;
    new_cod[0] = cod[0];
    new_cod[1] = want_limited ? static_cast<uint8_t>(cod[1] | BTM_COD_LIMITED_DISCOVERABLE)
                              : static_cast<uint8_t>(cod[1] & ~BTM_COD_LIMITED_DISCOVERABLE);
    new_cod[2] = static_cast<uint8_t>(cod[2] & ~BTM_COD_FORMAT_TYPE_MASK);
    BTM_SetDeviceClass(new_cod);
  }
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  tBTM_SCAN_PARAMS& s = btm_cb.scan;
  if (level_above(2)) {
    LogMsg(kBtmApi, "BTM_SetConnectability: mode %d [NonConn-0, Conn-1], window 0x%04x, interval 0x%04x",
           page_mode, window, interval);
  }
  if (page_mode > BTM_CONNECTABLE) return BTM_ILLEGAL_VALUE;
  if (!reset_far_enough()) return BTM_DEV_RESET;
  if (window == 0) window = BTM_DEFAULT_SCAN_WINDOW;
  if (interval == 0) interval = BTM_DEFAULT_SCAN_INTERVAL;

  uint8_t scan_mode = 0;
  if (page_mode == BTM_CONNECTABLE) {
    if (!scan_params_ok(window, interval)) return BTM_ILLEGAL_VALUE;
    scan_mode |= HCI_PAGE_SCAN_ENABLED;
  }
  if (window != s.page_scan_window || interval != s.page_scan_period) {
    s.page_scan_window = window;
    s.page_scan_period = interval;
    if (!btsnd_hcic_write_pagescan_cfg(interval, window)) return BTM_NO_RESOURCES;
  }
  // Keeps inquiry scan on while page scan changes, the counterpart of the merge in
  // BTM_SetDiscoverability.
  if (v.discoverable_mode & BTM_DISCOVERABLE_MASK) scan_mode |= HCI_INQUIRY_SCAN_ENABLED;
  if (!btsnd_hcic_write_scan_enable(scan_mode)) return BTM_NO_RESOURCES;
  // Only the connectable bits are replaced; other bits held in connectable_mode survive.
  v.connectable_mode = static_cast<uint16_t>((v.connectable_mode & ~BTM_CONNECTABLE_MASK) | page_mode);
  return BTM_SUCCESS;
}

// Either pointer may be null if that value is not wanted. Window and interval are the recorded
// ones, reported even while the device is not discoverable.
uint16_t BTM_ReadDiscoverability(uint16_t* p_window, uint16_t* p_interval) {
  if (p_window != nullptr) *p_window = btm_cb.scan.inq_scan_window;
  if (p_interval != nullptr) *p_interval = btm_cb.scan.inq_scan_period;
  return inq().discoverable_mode;
}

uint16_t BTM_ReadConnectability(uint16_t* p_window, uint16_t* p_interval) {
  if (p_window != nullptr) *p_window = btm_cb.scan.page_scan_window;
  if (p_interval != nullptr) *p_interval = btm_cb.scan.page_scan_period;
  return inq().connectable_mode;
}

// ---------------------------------------------------------------------------
// Remote names
// ---------------------------------------------------------------------------

tBTM_STATUS BTM_ReadRemoteDeviceName(const uint8_t* remote_bda, tBTM_CMPL_CB* p_cb) {
  if (remote_bda == nullptr) return BTM_ILLEGAL_VALUE;
  if (level_above(2)) trace_bda("BTM_ReadRemoteDeviceName: bd addr [%02x%02x%02x%02x%02x%02x]", remote_bda);
  // An earlier inquiry result, if there is one, supplies the paging details for the request;
  // without one, null is passed on and defaults are used.
  const tBTM_INQ_INFO* p_cur = BTM_InqDbRead(remote_bda);
  return btm_initiate_rem_name(remote_bda, p_cur, BTM_RMT_NAME_EXT, BTM_EXT_RMT_NAME_TIMEOUT, p_cb);
}

tBTM_STATUS BTM_CancelRemoteDeviceName() {
  tBTM_INQUIRY_VAR_ST& v = inq();
  if (level_above(2)) LogMsg(kBtmApi, "BTM_CancelRemoteDeviceName()");
  // Only requests of outside origin set this flag, so a name asked for by the security manager
  // cannot be cancelled here. Sending the cancel ends nothing yet: flag, timer and callback stay
  // until the request is completed, fails or is reset.
  if (!v.remname_active) return BTM_WRONG_MODE;
  return btsnd_hcic_rmt_name_req_cancel(v.remname_bda) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

tBTM_STATUS btm_initiate_rem_name(const uint8_t* remote_bda, const tBTM_INQ_INFO* p_cur, uint8_t origin,
                                  int32_t timeout, tBTM_CMPL_CB* p_cb) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  // Security requests skip the busy check and leave the callback, address and timer alone, so they
  // can run beside an outside request; p_cb and timeout are ignored for them.
  if (origin == BTM_RMT_NAME_SEC) {
    return btsnd_hcic_rmt_name_req(remote_bda, HCI_PAGE_SCAN_REP_MODE_R1, 0, 0) ? BTM_CMD_STARTED
                                                                                 : BTM_NO_RESOURCES;
  }
  if (origin != BTM_RMT_NAME_EXT) return BTM_ILLEGAL_VALUE;
  if (v.remname_active) return BTM_BUSY;

  // State and timer are set up before the command is sent, and undone below if sending fails.
  // remname_active is set last, so a failed send never leaves the module busy.
  v.p_remname_cmpl_cb = p_cb;
  std::memcpy(v.remname_bda, remote_bda, BD_ADDR_LEN);
  btu_start_timer(&v.rmt_name_timer_ent, BTU_TTYPE_BTM_RMT_NAME, timeout);
  BOOLEAN sent;
  if (p_cur != nullptr) {
    const tBTM_INQ_RESULTS& r = p_cur->results;
    // The top bit marks the clock offset as valid for the controller: 0x1234 is sent as 0x9234.
    sent = btsnd_hcic_rmt_name_req(remote_bda, r.page_scan_rep_mode, r.page_scan_mode,
                                   static_cast<uint16_t>(r.clock_offset | 0x8000));
  } else {
    sent = btsnd_hcic_rmt_name_req(remote_bda, HCI_PAGE_SCAN_REP_MODE_R1, 0, 0);
  }
  if (!sent) {
    btu_stop_timer(&v.rmt_name_timer_ent);
    v.p_remname_cmpl_cb = nullptr;
    std::memset(v.remname_bda, 0, BD_ADDR_LEN);
    return BTM_NO_RESOURCES;
  }
  v.remname_active = TRUE;
  return BTM_CMD_STARTED;
}

void btm_process_remote_name(const uint8_t* bda, const uint8_t* bdn, uint16_t evt_len, uint8_t hci_status) {
  tBTM_INQUIRY_VAR_ST& v = inq();
  if (bda == nullptr) {
    if (level_above(0)) LogMsg(kBtmError, "btm_process_remote_name() got NULL BDA");
    return;
  }
  if (level_above(3)) {
    trace_bda("BDA %02x:%02x:%02x:%02x:%02x:%02x", bda);
    trace_bda("Inquire BDA %02x:%02x:%02x:%02x:%02x:%02x", v.remname_bda);
  }
  // Answers to security requests arrive for other addresses or with no outside request active;
  // they must not end the one waiting here.
  if (!v.remname_active || std::memcmp(bda, v.remname_bda, BD_ADDR_LEN) != 0) return;

  btu_stop_timer(&v.rmt_name_timer_ent);
  v.remname_active = FALSE;
  // Starts zeroed, so a failure reports length 0 and an empty name.
  tBTM_REMOTE_DEV_NAME rec{};
  if (hci_status != HCI_SUCCESS) {
    rec.status = BTM_BAD_VALUE_RET;
  } else {
    rec.status = BTM_SUCCESS;
    // A longer name is cut to BD_NAME_LEN, which bounds the copy below.
    rec.length = evt_len > BD_NAME_LEN ? static_cast<uint16_t>(BD_NAME_LEN) : evt_len;
    if (bdn != nullptr && rec.length != 0) std::memcpy(rec.remote_bd_name, bdn, rec.length);
  }
  end_remote_name(&rec);
}

void btm_inq_rmt_name_failed() {
  tBTM_INQUIRY_VAR_ST& v = inq();
  if (level_above(0)) LogMsg(kBtmError, "btm_inq_rmt_name_failed()  remname_active=%d", v.remname_active);
  if (!v.remname_active) return;
  // The security manager hears of this request only, by its address: a null
  // address would end whatever name it is waiting for itself.
  BD_ADDR bda;
  // A copy is needed because btm_process_remote_name clears remname_bda, and its callback may
  // already have stored a new address there.
  std::memcpy(bda, v.remname_bda, BD_ADDR_LEN);
  btm_process_remote_name(bda, nullptr, 0, HCI_ERR_UNSPECIFIED);
  btm_sec_rmt_name_request_complete(bda, nullptr, HCI_ERR_UNSPECIFIED);
}

// Ends the outside request without sending a command. The callback still runs, with BTM_DEV_RESET,
// so the requester is not left waiting.
void btm_rmt_name_reset() {
  tBTM_INQUIRY_VAR_ST& v = inq();
  if (!v.remname_active) return;
  btu_stop_timer(&v.rmt_name_timer_ent);
  v.remname_active = FALSE;
  tBTM_REMOTE_DEV_NAME rec{};
  rec.status = BTM_DEV_RESET;
  end_remote_name(&rec);
}
