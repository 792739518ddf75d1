// Controller reset and configuration: HCI_Reset, the hand-over to the
// bring-up chain, buffer sizes, version, address, features, the vendor
// commands of the sequence, the retries and the device status.
#include <cstring>

#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "devmgr/btm_scan_types.h"
#include "devmgr/btm_trace.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

void (*btm_post_reset_init_fn)() = nullptr;

namespace {

constexpr tBT_TRACE_TYPE kBtmError = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBtmWarning = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kBtmEvent = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// What the controller holds after HCI_Reset.
constexpr uint16_t HCI_DEF_INQUIRYSCAN_WINDOW = 0x0012;
constexpr uint16_t HCI_DEF_INQUIRYSCAN_INTERVAL = 0x1000;
constexpr uint16_t HCI_DEF_PAGESCAN_WINDOW = 0x0012;
constexpr uint16_t HCI_DEF_PAGESCAN_INTERVAL = 0x0800;

// What the host tells the controller about its own buffers.
constexpr uint16_t BTM_HOST_ACL_DATA_LEN = 1691;
constexpr uint8_t BTM_HOST_SCO_DATA_LEN = 255;
constexpr uint16_t BTM_HOST_ACL_PKTS = 20;
constexpr uint16_t BTM_HOST_SCO_PKTS = 10;

constexpr DEV_CLASS kDefaultDevClass = {0x00, 0x1F, 0x00};

bool level_above(uint8_t n) { return btm_cb.trace_level > n; }
void btm_dev_report_down();

void short_answer(const char* what, uint16_t len) {
  if (level_above(BT_TRACE_LEVEL_NONE)) {
    BTM_TRACE_LIMITED(kBtmWarning, "btm: short %s answer (len %d) dropped", what, len);
  }
}

bool in_state(uint8_t state, const char* what) {
  if (btm_cb.devcb.state == state) return true;
  if (level_above(BT_TRACE_LEVEL_WARNING)) {
    BTM_TRACE_LIMITED(kBtmWarning, "btm: %s ignored in state %d", what, btm_cb.devcb.state);
  }
  return false;
}

// An answer the sequence cannot use counts as a failed attempt of its step:
// the step timer, still running, sends the step again.
void btm_dev_step_failed(const char* what, uint8_t hci_status) {
  if (level_above(BT_TRACE_LEVEL_NONE)) {
    BTM_TRACE_LIMITED(kBtmError, "btm: %s failed (HCI status 0x%02x), %d attempts left", what, hci_status,
                      btm_cb.devcb.retry_count > 0 ? btm_cb.devcb.retry_count - 1 : 0);
  }
}

// HCI_Reset from the start: retry count 5, state 0, queue flushed, 4 s guard.
void btm_dev_send_reset() {
  tBTM_DEVCB& dev = btm_cb.devcb;
  dev.retry_count = BTM_DEV_RETRY_COUNT;
  dev.state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
  btu_hcif_flush_cmd_queue();
  btm_start_dev_timer(&dev.reset_timer, BTM_DEV_RESET_TIMEOUT);
  btsnd_hcic_reset(LOCAL_BR_EDR_CONTROLLER_ID);
  // The flush dropped a pending link-key request's command: no answer would
  // ever free the store. Ended after the reset so a new request is not flushed too.
  btm_end_stored_link_key_request();
}

// The rule every later step follows: at most four attempts, then the whole
// sequence starts over. True when the step's commands may be sent now.
bool btm_dev_step_may_send() {
  tBTM_DEVCB& dev = btm_cb.devcb;
  if (dev.retry_count-- <= 1) {
    if (dev.fallback_count < UINT8_MAX) ++dev.fallback_count;
    if (dev.fallback_count == BTM_DEV_MAX_FALLBACKS) btm_dev_report_down();
    btm_dev_send_reset();
    return false;
  }
  btm_start_dev_timer(&dev.reset_timer, BTM_DEV_STEP_TIMEOUT);
  return true;
}

void btm_get_hci_buf_size() {
  if (btm_dev_step_may_send()) btsnd_hcic_read_buffer_size();
}

void btm_get_local_version() {
  if (!btm_dev_step_may_send()) return;
  btsnd_hcic_read_local_ver(LOCAL_BR_EDR_CONTROLLER_ID);
  btsnd_hcic_read_bd_addr();
  btm_pm_reset();
}

void btm_get_local_features() {
  if (!btm_dev_step_may_send()) return;
  BTM_VendorSpecificCommand(HCI_VSC_READ_QLMR_FEATURES, 0, nullptr, btm_vsc_qlmr_features_complete);
  btsnd_hcic_read_local_features();
}

// A result record whose first field is its status, for the link reads a
// reset ends.
struct tBTM_ENDED_RESULT {
  tBTM_STATUS status;
  uint8_t rest[16];
};

// Ends the requests a reset or a vanished controller leaves pending; each
// callback is cleared before it is called.
void btm_end_pending_requests() {
  tBTM_DEVCB& dev = btm_cb.devcb;
  if (tBTM_CMPL_CB* p_cb = dev.p_rln_cmpl_cb) {
    btm_stop_dev_timer(&dev.rln_timer);
    dev.p_rln_cmpl_cb = nullptr;
    p_cb(nullptr);
  }
  if (tBTM_CMPL_CB* p_cb = dev.p_rlinkp_cmpl_cb) {
    btm_stop_dev_timer(&dev.rlinkp_timer);
    dev.p_rlinkp_cmpl_cb = nullptr;
    tBTM_ENDED_RESULT r{};
    r.status = BTM_DEV_RESET;
    p_cb(&r);
  }
  if (tBTM_CMPL_CB* p_cb = dev.p_rssi_cmpl_cb) {
    dev.p_rssi_cmpl_cb = nullptr;
    tBTM_ENDED_RESULT r{};
    r.status = BTM_DEV_RESET;
    p_cb(&r);
  }
}

// The step retries and the restart with HCI_Reset did not bring the
// controller up: report it down and end the reset request, while the
// sequence goes on resetting it.
void btm_dev_report_down() {
  tBTM_DEVCB& dev = btm_cb.devcb;
  LogMsg(kBtmError, "btm: controller set-up failed %d times, device down; resetting again", dev.fallback_count);
  tBTM_CMPL_CB* p_cb = dev.p_reset_cmpl_cb;
  dev.p_reset_cmpl_cb = nullptr;
  btm_report_device_status(BTM_DEV_STATUS_DOWN);
  if (p_cb != nullptr) {
    uint8_t status = BTM_DEV_RESET;
    p_cb(&status);
  }
}

bool bit(const uint8_t* f, int byte, int b) { return (f[byte] >> b) & 1; }

void btm_decode_acl_pkt_types(const uint8_t* f) {
  uint16_t types = 0x0018;  // DM1, DH1
  if (bit(f, 0, 0)) types = 0x0C18;
  if (bit(f, 0, 1)) types |= 0xC000;
  if (btm_cb.devcb.local_version.hci_version > 2) {
    const bool edr2 = bit(f, 3, 1);
    const bool edr3 = bit(f, 3, 2);
    if (!edr2) types |= 0x1102;  // no 2-DH1, 2-DH3, 2-DH5
    if (!edr3) types |= 0x2204;  // no 3-DH1, 3-DH3, 3-DH5
    if (edr2 || edr3) {
      if (!bit(f, 4, 7)) types |= 0x0300;
      if (!bit(f, 5, 0)) types |= 0x3000;
    }
  }
  btm_cb.devcb.btm_acl_pkt_types_supported = types;
  if (level_above(BT_TRACE_LEVEL_EVENT)) LogMsg(kBtmDebug, "Local supported ACL packet types: 0x%04x", types);
}

void btm_decode_sco_pkt_types(const uint8_t* f) {
  uint16_t types = 0;
  btm_cb.esco_supported = FALSE;
  if (bit(f, 1, 3)) {
    types |= 0x0001;
    if (bit(f, 1, 4)) types |= 0x0002;
    if (bit(f, 1, 5)) types |= 0x0004;
  }
  if (bit(f, 3, 7)) types |= 0x0008;
  if (bit(f, 4, 0)) types |= 0x0010;
  if (bit(f, 4, 1)) types |= 0x0020;
  if (types & 0x0038) {
    btm_cb.esco_supported = TRUE;
    if (!bit(f, 5, 5)) {
      types |= 0x0140;
    } else if (!bit(f, 5, 7)) {
      types |= 0x0100;
    }
    if (!bit(f, 5, 6)) {
      types |= 0x0280;
    } else if (!bit(f, 5, 7)) {
      types |= 0x0200;
    }
  }
  btm_cb.devcb.btm_sco_pkt_types_supported = types;
  if (level_above(BT_TRACE_LEVEL_EVENT)) LogMsg(kBtmDebug, "Local supported SCO packet types: 0x%04x", types);
}

void btm_decode_link_policy(const uint8_t* f) {
  struct Row {
    uint16_t policy;
    int byte;
    int b;
  };
  static constexpr Row kRows[] = {
      {HCI_ENABLE_MASTER_SLAVE_SWITCH, 0, 5},
      {HCI_ENABLE_HOLD_MODE, 0, 6},
      {HCI_ENABLE_SNIFF_MODE, 0, 7},
      {HCI_ENABLE_PARK_MODE, 1, 0},
  };
  for (const Row& r : kRows) {
    if (bit(f, r.byte, r.b)) {
      btm_cb.btm_def_link_policy |= r.policy;
    } else {
      btm_cb.btm_def_link_policy &= static_cast<uint16_t>(~r.policy);
    }
  }
}

// The vendor chain belongs to the sequence that sent it; after a new reset
// started it is dropped.
bool vendor_chain_current() {
  const uint8_t state = btm_cb.devcb.state;
  return state == BTM_DEV_STATE_WAIT_LOCAL_FEATURES || state == BTM_DEV_STATE_READY;
}

// The next vendor command restarts the step timer while the features are
// still awaited; once the device is up no timer runs for it (its expiry
// would do nothing and only keep the tick going).
void btm_guard_vendor_step() {
  tBTM_DEVCB& dev = btm_cb.devcb;
  if (dev.state == BTM_DEV_STATE_READY) {
    btm_stop_dev_timer(&dev.reset_timer);
  } else {
    btm_start_dev_timer(&dev.reset_timer, BTM_DEV_STEP_TIMEOUT);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting and continuing
// ---------------------------------------------------------------------------

void BTM_DeviceReset(tBTM_CMPL_CB* p_cb) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  if (dev.p_reset_cmpl_cb != nullptr && dev.p_reset_cmpl_cb != p_cb) {
    if (p_cb != nullptr) {
      uint8_t status = BTM_ILLEGAL_VALUE;
      p_cb(&status);
    }
    return;
  }
  btm_acl_device_down();
  btm_inq_db_reset();
  btm_discovery_db_reset();
  btm_end_pending_requests();
  dev.p_reset_cmpl_cb = p_cb;
  dev.fallback_count = 0;
  btm_dev_send_reset();
}

BOOLEAN btm_waiting_for_reset(uint8_t controller_id) {
  if (controller_id != LOCAL_BR_EDR_CONTROLLER_ID) return FALSE;  // the AMP controller is not brought up here
  return btm_cb.devcb.state == BTM_DEV_STATE_WAIT_RESET_CMPLT ? TRUE : FALSE;
}

void btm_reset_complete(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  // Without a status, or with a failure, the reset timer sends HCI_Reset again.
  if (!r.ok()) return short_answer("HCI_Reset", len);
  if (!in_state(BTM_DEV_STATE_WAIT_RESET_CMPLT, "reset complete")) return;
  if (status != HCI_SUCCESS) return btm_dev_step_failed("HCI_Reset", status);
  if (level_above(BT_TRACE_LEVEL_API)) LogMsg(kBtmDebug, "btm_reset_complete");
  if (btm_l2c_device_reset_fn != nullptr) btm_l2c_device_reset_fn();
  // A security procedure in flight did not survive the reset.
  for (tBTM_SEC_DEV_REC& rec : btm_cb.sec_dev_rec) rec.sec_state = 0;  // idle

  tBTM_SCAN_PARAMS& s = btm_cb.scan;
  s.inq_scan_window = HCI_DEF_INQUIRYSCAN_WINDOW;
  s.inq_scan_period = HCI_DEF_INQUIRYSCAN_INTERVAL;
  s.inq_scan_type = BTM_SCAN_TYPE_STANDARD;
  s.page_scan_window = HCI_DEF_PAGESCAN_WINDOW;
  s.page_scan_period = HCI_DEF_PAGESCAN_INTERVAL;
  s.page_scan_type = BTM_SCAN_TYPE_STANDARD;

  // The bring-up chain runs with no guard of ours; it ends in BTM_ContinueReset.
  btm_stop_dev_timer(&btm_cb.devcb.reset_timer);
  if (btm_post_reset_init_fn != nullptr) {
    btm_post_reset_init_fn();
  } else {
    BTM_ContinueReset();
  }
}

void BTM_ContinueReset() {
  tBTM_DEVCB& dev = btm_cb.devcb;
  if (!in_state(BTM_DEV_STATE_WAIT_RESET_CMPLT, "continue reset")) return;
  dev.retry_count = BTM_DEV_RETRY_COUNT;
  dev.state = BTM_DEV_STATE_WAIT_BUF_SIZE;
  btm_get_hci_buf_size();

  BTM_SetDeviceClass(kDefaultDevClass);
  BTM_SetLocalDeviceName(btm_cb.local_name);
  BTM_SetPinType(btm_cb.pin_type, btm_cb.cfg_pin_code, btm_cb.cfg_pin_len);
  BTM_RegisterForVSEvents(btm_gps_vse_cback, TRUE);
  btm_open_gps_tunnel();
}

// ---------------------------------------------------------------------------
// Answers of the steps
// ---------------------------------------------------------------------------

void btm_read_hci_buf_size_complete(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  if (!r.ok()) return short_answer("Read Buffer Size", len);
  if (!in_state(BTM_DEV_STATE_WAIT_BUF_SIZE, "Read Buffer Size")) return;
  if (status != HCI_SUCCESS) return btm_dev_step_failed("Read Buffer Size", status);
  const uint16_t acl_data_len = r.u16le();
  r.u8();  // SCO data packet length
  const uint16_t acl_bufs = r.u16le();
  r.u16le();  // SCO buffers
  if (!r.ok()) return short_answer("Read Buffer Size", len);
  // No use coming up without buffers to send on.
  if (acl_data_len == 0 || acl_bufs == 0) return btm_dev_step_failed("Read Buffer Size (no ACL buffers)", status);
  btu_set_acl_buf_size(acl_data_len, acl_bufs);
  if (btm_l2c_num_bufs_fn != nullptr) btm_l2c_num_bufs_fn(acl_bufs);
  btsnd_hcic_set_host_buf_size(BTM_HOST_ACL_DATA_LEN, BTM_HOST_SCO_DATA_LEN, BTM_HOST_ACL_PKTS, BTM_HOST_SCO_PKTS);

  btm_cb.devcb.retry_count = BTM_DEV_RETRY_COUNT;
  btm_cb.devcb.state = BTM_DEV_STATE_WAIT_LOCAL_VER;
  btm_get_local_version();
}

void btm_read_local_version_complete(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  if (!r.ok()) return short_answer("Read Local Version", len);
  if (!in_state(BTM_DEV_STATE_WAIT_LOCAL_VER, "Read Local Version")) return;
  if (status == HCI_SUCCESS) {
    tBTM_VERSION_INFO v{};
    v.hci_version = r.u8();
    v.hci_revision = r.u16le();
    v.lmp_version = r.u8();
    v.manufacturer = r.u16le();
    v.lmp_subversion = r.u16le();
    if (!r.ok()) return short_answer("Read Local Version", len);
    btm_cb.devcb.local_version = v;
  }
  btm_cb.devcb.retry_count = BTM_DEV_RETRY_COUNT;
  btm_cb.devcb.state = BTM_DEV_STATE_WAIT_LOCAL_FEATURES;
  btm_get_local_features();
}

void btm_read_local_addr_complete(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  if (!r.ok()) return short_answer("Read BD_ADDR", len);
  if (status != HCI_SUCCESS) return;
  BD_ADDR bda;
  if (!r.bytes_reversed(bda, BD_ADDR_LEN)) return short_answer("Read BD_ADDR", len);
  std::memcpy(btm_cb.devcb.local_addr, bda, BD_ADDR_LEN);
  if (level_above(BT_TRACE_LEVEL_API)) {
    LogMsg(kBtmEvent, "btm: local address %02X:%02X:%02X:%02X:%02X:%02X", bda[0], bda[1], bda[2], bda[3], bda[4],
           bda[5]);
  }
}

void btm_read_local_features_complete(const uint8_t* p, uint16_t len) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  if (!r.ok()) return short_answer("Read Local Supported Features", len);
  if (!in_state(BTM_DEV_STATE_WAIT_LOCAL_FEATURES, "Read Local Supported Features")) return;
  // A failed or cut answer is retried like an unanswered one, never left in state 4.
  if (status != HCI_SUCCESS) return btm_dev_step_failed("Read Local Supported Features", status);
  uint8_t f[BTM_FEATURE_BYTES_PER_PAGE];
  if (!r.bytes(f, sizeof(f))) return btm_dev_step_failed("Read Local Supported Features (short answer)", status);

  tBTM_CMPL_CB* p_cb = dev.p_reset_cmpl_cb;
  dev.p_reset_cmpl_cb = nullptr;
  btm_stop_dev_timer(&dev.reset_timer);
  dev.state = BTM_DEV_STATE_READY;
  dev.fallback_count = 0;
  std::memcpy(dev.local_features, f, sizeof(f));

  btm_decode_acl_pkt_types(f);
  btm_decode_sco_pkt_types(f);
  btm_decode_link_policy(f);
  btm_sec_dev_reset();

  // A fresh controller has forgotten the host's AFH range.
  if (btm_cb.last_disabled_channel != BTM_AFH_NONE) {
    const uint8_t first = btm_cb.first_disabled_channel;
    const uint8_t last = btm_cb.last_disabled_channel;
    btm_cb.first_disabled_channel = BTM_AFH_NONE;
    btm_cb.last_disabled_channel = BTM_AFH_NONE;
    BTM_SetAfhChannels(first, last);
  }

  if (bit(f, 3, 6)) BTM_SetInquiryMode(bit(f, 6, 0) ? BTM_INQ_RESULT_EXTENDED : BTM_INQ_RESULT_WITH_RSSI);

  if (btm_l2c_set_non_flushable_pbf_fn != nullptr) btm_l2c_set_non_flushable_pbf_fn(FALSE);

  BTM_SetPageScanType(BTM_SCAN_TYPE_INTERLACED);
  BTM_SetInquiryScanType(BTM_SCAN_TYPE_INTERLACED);

  btm_report_device_status(BTM_DEV_STATUS_UP);
  if (p_cb != nullptr) p_cb(nullptr);
}

// ---------------------------------------------------------------------------
// The vendor commands of the sequence
// ---------------------------------------------------------------------------

void btm_vsc_qlmr_features_complete(tBTM_VSC_CMPL* p) {
  if (p == nullptr || !vendor_chain_current()) return;
  hvp::ByteReader r(p->p_param_buf, p->param_len);
  if (p->opcode == HCI_VSC_READ_QLMR_FEATURES && r.u8() == HCI_SUCCESS && r.ok()) {
    uint8_t f[BTM_FEATURE_BYTES_PER_PAGE];
    if (r.bytes(f, sizeof(f))) {
      std::memcpy(btm_cb.devcb.qlmr_features, f, sizeof(f));
      if (level_above(BT_TRACE_LEVEL_API)) {
        LogMsg(kBtmDebug, "btm: vendor features %02x %02x %02x %02x %02x %02x %02x %02x", f[0], f[1], f[2], f[3],
               f[4], f[5], f[6], f[7]);
      }
    }
  }
  btm_guard_vendor_step();
  BTM_VendorSpecificCommand(HCI_VSC_READ_SCO_PCM_PARAM, 0, nullptr, btm_vsc_sco_pcm_param_complete);
}

void btm_vsc_sco_pcm_param_complete(tBTM_VSC_CMPL* p) {
  if (p == nullptr || !vendor_chain_current()) return;
  hvp::ByteReader r(p->p_param_buf, p->param_len);
  bool stored = false;
  if (p->opcode == HCI_VSC_READ_SCO_PCM_PARAM && r.u8() == HCI_SUCCESS && r.ok()) {
    uint8_t pcm[BTM_SCO_PCM_PARAM_LEN];
    r.u8();  // byte 1 is not a PCM parameter
    if (r.bytes(pcm, sizeof(pcm))) {
      std::memcpy(btm_cb.sco_pcm_param, pcm, sizeof(pcm));
      stored = true;
    }
  }
  if (!stored && level_above(BT_TRACE_LEVEL_NONE)) BTM_TRACE_LIMITED(kBtmError, "Error reading SCO PCM param");
  btm_guard_vendor_step();
  BTM_VendorSpecificCommand(HCI_VSC_READ_CFG_VER_INFO, 0, nullptr, btm_vsc_cfg_ver_info_complete);
}

void btm_vsc_cfg_ver_info_complete(tBTM_VSC_CMPL* p) {
  if (p == nullptr || !vendor_chain_current()) return;
  hvp::ByteReader r(p->p_param_buf, p->param_len);
  if (p->opcode == HCI_VSC_READ_CFG_VER_INFO && r.u8() == HCI_SUCCESS && r.ok() && r.u8() == '-' && r.ok()) {
    btm_cb.scan.no_inc_ssp = TRUE;
  } else if (level_above(BT_TRACE_LEVEL_NONE)) {
    BTM_TRACE_LIMITED(kBtmError, "Error reading VERBOSE_CFG_VER_INFO");
  }
}

// ---------------------------------------------------------------------------
// Timers and device status
// ---------------------------------------------------------------------------

void btm_dev_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  if (p_tle == nullptr) return;
  switch (p_tle->param) {
    case BTM_DEV_TIMER_RESET:
      if (level_above(BT_TRACE_LEVEL_ERROR)) {
        BTM_TRACE_LIMITED(kBtmWarning, "btm_dev_timeout( timeout_reason: x%x )::devcb.state: %d",
               static_cast<unsigned>(p_tle->param), btm_cb.devcb.state);
      }
      switch (btm_cb.devcb.state) {
        case BTM_DEV_STATE_WAIT_RESET_CMPLT:
          btm_dev_send_reset();
          break;
        case BTM_DEV_STATE_WAIT_BUF_SIZE:
          btm_get_hci_buf_size();
          break;
        case BTM_DEV_STATE_WAIT_LOCAL_VER:
          btm_get_local_version();
          break;
        case BTM_DEV_STATE_WAIT_LOCAL_FEATURES:
          // The features are retried like every other step.
          btm_get_local_features();
          break;
        default:
          break;
      }
      break;
    case BTM_DEV_TIMER_LOCAL_NAME:
      btm_read_local_name_timeout();
      break;
    default:
      break;
  }
}

BOOLEAN BTM_IsDeviceUp() { return btm_cb.devcb.state == BTM_DEV_STATE_READY ? TRUE : FALSE; }

tBTM_DEV_STATUS_CBACK* BTM_RegisterForDeviceStatusNotif(tBTM_DEV_STATUS_CBACK* p_cb) {
  tBTM_DEV_STATUS_CBACK* p_prev = btm_cb.devcb.p_dev_status_cb;
  btm_cb.devcb.p_dev_status_cb = p_cb;
  return p_prev;
}

void btm_report_device_status(tBTM_DEV_STATUS status) {
  if (level_above(BT_TRACE_LEVEL_API)) LogMsg(kBtmEvent, "btm: device status %d", status);
  if (btm_cb.devcb.p_dev_status_cb != nullptr) btm_cb.devcb.p_dev_status_cb(status);
}

void btm_dev_absent() {
  tBTM_DEVCB& dev = btm_cb.devcb;
  dev.state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
  btm_inq_db_reset();
  btm_discovery_db_reset();
  btm_end_pending_requests();
  btm_report_device_status(BTM_DEV_STATUS_DOWN);
  btm_stop_dev_timer(&dev.reset_timer);
}
