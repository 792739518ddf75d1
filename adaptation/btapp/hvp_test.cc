/*
 * Runs the radio test mode: it leaves normal operation, puts the controller into
 * device-under-test, carrier, transmit or receive tests, and returns through a controller reset.
 * Framework requests enter at hvp_testmode_rx_ctrl, which checks and repacks them as mail for the
 * application task, where HVP_TstHandleTestModeEvent acts on them. The application task drives the
 * state in hvp_test_mode_cb and reaches the stack through hvp_tst_btu_call, which runs the call on
 * the protocol task and waits for its result. Controller callbacks go the other way, as mail that
 * KSN_TstHandleHciCbackEvent turns into answers or state changes. HVP_TestmodeInit has to run
 * first, since answers need the handle it obtains.
 */
#include "adaptation/btapp/hvp_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/bttrc.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_api.h"
#include "platform/log.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

// A handle of -1 means not registered with the bridge; HVP_TestmodeInit tests for it to decide
// whether there is anything to do.
tHVP_TEST_MODE_CB hvp_test_mode_cb = {-1, HVP_TST_ST_NORMAL, nullptr, 0, nullptr};
// Non-zero sends the next HVP_TstFmCmdRsp value to the test subsystem instead of the FM one; that
// function clears it again.
uint8_t hvp_isCmdFromTst = 0;
// The test mode flag used when the caller of HVP_TstHandleTestModeEvent supplies none of its own.
uint8_t btapp_dm_testmode_cb = 0;

// Indexed by a mode code shifted right by four; the radio test then adds one. Mode 0x21 gives
// index 2, entry 2 and state 3, and hvp_state_to_mode_map[3] leads back to 0x21.
const uint8_t hvp_mode_to_state_map[HVP_TST_NUM_STATES] = {0, 1, 2, 3, 4, 5};
const uint32_t hvp_state_to_mode_map[HVP_TST_NUM_STATES] = {0, 1, 0x11, 0x21, 0x31, 0x41};

namespace {

constexpr const char* kTag = "HVP-BTAPP_TST";
constexpr uint16_t BTAPP_TESTMODE_EVT = 0x0800;
// Kept apart from the request event so that controller results reach KSN_TstHandleHciCbackEvent
// and do not count against the posted limit.
constexpr uint16_t BTAPP_TESTMODE_HCI_CBACK_EVT = 0x0801;
// The class of the protocol-task calls the application task makes.
constexpr uint16_t HVP_TST_BTU_EVT = BTU_EVT_TST_CALL;
constexpr auto kBtuCallTimeout = std::chrono::seconds(10);
// Requests from the framework posted and not yet handled: beyond these a
// request is dropped, so a flood cannot take the pools the HCI path needs.
constexpr int kPostedMax = 8;
std::atomic<int> posted{0};

// Kept as a pointer, so the registered table must stay valid while test mode is in use. While it
// is null, profiles_off and profiles_on just change their marker.
const tHVP_TST_MAIN_HOOKS* p_main_hooks = nullptr;

// Written by the application task only; HVP_GetTestmodeState may be asked from any.
void set_test_st(uint8_t st) { __atomic_store_n(&hvp_test_mode_cb.test_st, st, __ATOMIC_RELAXED); }
tHVP_TST_FM_NFL* p_fm_nfl = nullptr;
// The device-status callback in force before a test's reset (the profile
// framework's): put back when the reset is done.
tBTM_DEV_STATUS_CBACK* p_prev_dev_status = nullptr;

#define TST_LOG(...) BTAPP_EVENT(__VA_ARGS__)
#define TST_WARN(...) BTAPP_WARNING(__VA_ARGS__)

// ---- Protocol-task calls ------------------------------------------------------

struct tHVP_TST_BTU_MSG {
  // Must stay the first member: the message travels as a BT_HDR pointer and btu_call_evt casts it
  // back.
  BT_HDR hdr;
  uint32_t seq;
  uint8_t op;
  uint16_t opcode;
  uint8_t len;
  // Sized for the largest value a uint8_t length can hold, so the copy in hvp_tst_btu_call needs
  // no further bound.
  uint8_t data[255];
};
// Guards both sequence numbers and the result. The waiting task sleeps on call_cv until done_seq
// equals the number of its own call.
std::mutex call_mu;
std::condition_variable call_cv;
uint32_t call_seq = 0;   // last call asked for (application task)
uint32_t done_seq = 0;   // last call run (protocol task), under call_mu
uint8_t done_result = 0;

void ksn_vs_tst_cmd_cback(tBTM_VSC_CMPL* p);
void ksn_dev_notify_cback(tBTM_DEV_STATUS status);
void ksn_vs_rx_test_cback(uint8_t len, uint8_t* p);

// Protocol task: our device-status callback (the one in force is kept to be
// put back), then the controller reset.
void KSN_ResetAfterPOR(uint8_t) {
  tBTM_DEV_STATUS_CBACK* prev = BTM_RegisterForDeviceStatusNotif(ksn_dev_notify_cback);
  // A second reset before the first has finished finds our own callback in force. Saving that one
  // would lose the callback that has to be put back.
  if (prev != ksn_dev_notify_cback) p_prev_dev_status = prev;
  BTM_DeviceReset(nullptr);
}

// Must run on the protocol task, reached either through btu_call_evt or directly when
// hvp_tst_btu_call is already there. The returned status tells the caller whether the work is
// finished or merely started.
uint8_t run_btu_call(const tHVP_TST_BTU_MSG& m) {
  switch (m.op) {
    case HVP_TST_BTU_ENABLE_DUT:
      return BTM_EnableTestMode();
    case HVP_TST_BTU_VSC:
      return BTM_VendorSpecificCommand(m.opcode, m.len, m.data, ksn_vs_tst_cmd_cback);
    case HVP_TST_BTU_RESET:
      KSN_ResetAfterPOR(0);
      // The end of the reset is not known here; it arrives later through ksn_dev_notify_cback as a
      // device status.
      return BTM_CMD_STARTED;
    case HVP_TST_BTU_SET_AFH:
      return BTM_SetAfhChannels(m.data[0], m.data[1]);
    case HVP_TST_BTU_SEC_MODE:
      BTM_SetSecurityMode(m.data[0]);
      return BTM_SUCCESS;
    case HVP_TST_BTU_VSE_REG:
      return BTM_RegisterForVSEvents(ksn_vs_rx_test_cback, TRUE);
    case HVP_TST_BTU_VSE_DEREG:
      return BTM_RegisterForVSEvents(ksn_vs_rx_test_cback, FALSE);
    case HVP_TST_BTU_DEV_NOTIF_OFF:
      // Hands notifications back to the callback that KSN_ResetAfterPOR displaced, or to none if
      // there was none, and then forgets it.
      BTM_RegisterForDeviceStatusNotif(p_prev_dev_status);
      p_prev_dev_status = nullptr;
      return BTM_SUCCESS;
    default:
      return BTM_ILLEGAL_VALUE;
  }
}

void btu_call_evt(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tHVP_TST_BTU_MSG*>(p_msg);
  const uint8_t result = run_btu_call(*m);
  // m points into the message buffer, so the number is copied out before the buffer is freed.
  const uint32_t seq = m->seq;
  GKI_freebuf(p_msg);
  std::lock_guard<std::mutex> lk(call_mu);
  // A call that finishes after its caller gave up stores its old number here. A newer call then
  // keeps waiting, because it compares against its own number, and cannot take the stale result.
  done_seq = seq;
  done_result = result;
  call_cv.notify_all();
}

// ---- Profiles off and on for a test --------------------------------------------

void masks(uint32_t out[2]) {
  // Works without hooks or without a mask; the two fixed bits are set regardless. Switching off
  // and on both build their mask here, so the two directions treat those bits alike.
  const uint32_t* m = p_main_hooks != nullptr ? p_main_hooks->module_mask : nullptr;
  out[0] = (m != nullptr ? m[0] : 0) | 0x80000000u;
  out[1] = (m != nullptr ? m[1] : 0) | 0x00000001u;
}

void profiles_off() {
  tHVP_TEST_MODE_CB& cb = hvp_test_mode_cb;
  // The marker makes repeated calls harmless: HVP_SetTestmodeState asks for this on each radio or
  // DUT request, though the profiles may be off already.
  if (cb.profiles_disabled != 0) return;
  if (p_main_hooks != nullptr) {
    uint32_t m[2];
    masks(m);
    if (p_main_hooks->lp_enable != nullptr) p_main_hooks->lp_enable(0);
    if (p_main_hooks->disable_bta != nullptr) p_main_hooks->disable_bta(m);
  }
  cb.profiles_disabled = 1;
}

void profiles_on() {
  tHVP_TEST_MODE_CB& cb = hvp_test_mode_cb;
  if (cb.profiles_disabled == 0) return;
  if (p_main_hooks != nullptr) {
    uint32_t m[2];
    masks(m);
    // lp_enable was switched off unconditionally by profiles_off, but it comes back just where
    // lpm_configured reports non-zero.
    if (p_main_hooks->lp_enable != nullptr && p_main_hooks->lpm_configured != nullptr &&
        p_main_hooks->lpm_configured() != 0)
      p_main_hooks->lp_enable(1);
    if (p_main_hooks->enable_bta != nullptr) p_main_hooks->enable_bta(m);
  }
  cb.profiles_disabled = 0;
}

// Gives the flag last passed to HVP_TstHandleTestModeEvent, so that code running outside a
// request, such as the reset callback, clears the same one.
uint8_t* flag() {
  return hvp_test_mode_cb.p_testmode_flag != nullptr ? hvp_test_mode_cb.p_testmode_flag : &btapp_dm_testmode_cb;
}

// Second half of switching test mode off when a reset was needed. KSN_TstHandleHciCbackEvent calls
// it with event 1 and status 0 once the device is up and test_st is idle; it then completes the
// move to normal and restores the profiles.
void ksn_testmode_cback(uint32_t event, uint32_t status) {
  BTAPP_EVENT("ksn_testmode_cback(event: %u, status: %u) testmode: %d, test_st: %d", event, status, *flag(),
              hvp_test_mode_cb.test_st);
  if (event != 1) {
    BTAPP_EVENT("ksn_testmode_cback(event: %u) not handled", event);
    return;
  }
  if (status != 0) return;
  *flag() = 0;
  set_test_st(HVP_TST_ST_NORMAL);
  profiles_on();
}

int hvp_enable_dut() {
  tHVP_TEST_MODE_CB& cb = hvp_test_mode_cb;
  TST_LOG("hvp_enable_dut(hvp_test_st: x%x )", cb.test_st);
  if (cb.test_st == HVP_TST_ST_IDLE) {
    // The state is entered before the controller is asked and taken back to idle if the answer is
    // anything but BTM_SUCCESS, in which case the profiles return as well.
    set_test_st(HVP_TST_ST_DUT);
    if (hvp_tst_btu_call(HVP_TST_BTU_ENABLE_DUT) == BTM_SUCCESS) return HVP_TST_RES_DONE;
    TST_WARN("hvp_enable_dut(): Failed to enable DUT!!!");
    set_test_st(HVP_TST_ST_IDLE);
    profiles_on();
    return HVP_TST_RES_FAILED;
  }
  // Already there, so the request counts as done and no second command goes to the controller.
  if (cb.test_st == HVP_TST_ST_DUT) return HVP_TST_RES_DONE;
  TST_LOG("hvp_enable_dut(exit current testmode state: x%x )", cb.test_st);
  profiles_on();
  return HVP_TST_RES_FAILED;
}

// Answers are little-endian on the wire: 0x11 is sent as the bytes 11 00 00 00.
void answer_u32(uint16_t id, uint32_t v) {
  uint8_t b[4];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(v);
  hvp_tst_send(id, b, sizeof b);
}

// The mode is echoed so the receiver can match the answer to its request. A status of 0xFFFFFFFF
// marks a refusal or failure on this side; a completed command carries the controller's status
// byte widened to 32 bits.
void answer_txrx(uint32_t mode, uint32_t status) {
  uint8_t b[8];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(mode);
  w.u32le(status);
  hvp_tst_send(HVPIF_TST_TX_RX_TEST_RSP, b, sizeof b);
}

// ---- SET_TESTMODE / GET_TST_STATE ------------------------------------------------

void hvp_tst_set_testmode(uint32_t mode, uint8_t* p_flag) {
  if (mode == 0 || mode == 1) {
    const int r = HVP_EnableDisableTestMode(static_cast<uint8_t>(mode));
    // The reset is still running, so the flag stays as it is; ksn_testmode_cback clears it when
    // the device is back.
    if (r == HVP_TST_RES_RESET) return;
    // Being in idle already is as good as getting there, so both results set the flag and answer
    // 1.
    if (mode == 1 && (r == HVP_TST_RES_DONE || r == HVP_TST_RES_SAME)) {
      *p_flag = 1;
      answer_u32(HVPIF_TST_SET_TESTMODE_RSP, 1);
    } else {
      *p_flag = 0;
      answer_u32(HVPIF_TST_SET_TESTMODE_RSP, 0);
    }
    return;
  }
  if (mode == 0x11) {
    // Device-under-test mode is reached from within test mode, so mode 1 must have succeeded
    // first; otherwise the answer is 0.
    if (*p_flag == 0) {
      answer_u32(HVPIF_TST_SET_TESTMODE_RSP, 0);
      return;
    }
    const int r = HVP_SetTestmodeState(HVP_TST_ST_DUT, nullptr);
    if (r == HVP_TST_RES_DONE) {
      answer_u32(HVPIF_TST_SET_TESTMODE_RSP, 0x11);
    } else if (r != HVP_TST_RES_RESET) {
      // Reports the mode actually in force rather than the one asked for: state 3 gives 0x21. The
      // modulo keeps the index inside the table.
      answer_u32(HVPIF_TST_SET_TESTMODE_RSP, hvp_state_to_mode_map[hvp_test_mode_cb.test_st % HVP_TST_NUM_STATES]);
    }
    return;
  }
  // Must be tested before the trace-level branch below, because this value also has 0xFFFF in its
  // upper half.
  if (mode == 0xFFFFFFFFu) {
    answer_u32(HVPIF_TST_GET_TST_STATE_RSP, *p_flag == 1 ? 1 : 0);
    return;
  }
  if ((mode >> 16) == 0xFFFF) {
    // The low half carries layer and level: 0xFFFF0A05 sets layer 0x0A to level 0x05.
    tBTTRC_LEVEL lv[2] = {{static_cast<uint8_t>(mode >> 8), static_cast<uint8_t>(mode)}, {0, 0}};
    TST_LOG("SET_TRACE_LEVEL layer_id: x%02x, x%02x", lv[0].layer_id, lv[0].level);
    BTA_SysSetTraceLevel(lv);
    answer_u32(HVPIF_TST_SET_TESTMODE_RSP, mode);
    return;
  }
  TST_WARN("HVP_TstHandleTestModeEvent( mode: x%x ) not supported", mode);
}

// ---- Radio tests ------------------------------------------------------------------

void hvp_tst_tx_rx_test(const BT_HDR* p_msg, uint8_t* p_flag) {
  // The mail is 24 bytes: 4 for the mode, 1, 6 for the address, 1 unused, then 2, 8 and 2. It is
  // read completely before anything is acted on, and one that is too short is dropped without an
  // answer.
  hvp::ByteReader r(bt_hdr_data(p_msg), p_msg->len);
  // The framework's record p0..p22, rebuilt from the mail (the address was
  // stored reversed; it goes to the controller as the framework sent it).
  uint8_t p[HVP_TST_TXRX_REQ_LEN] = {};
  const uint32_t mode = r.u32le();
  p[4] = r.u8();
  uint8_t addr[BD_ADDR_LEN];
  r.bytes(addr, sizeof addr);
  for (size_t i = 0; i < BD_ADDR_LEN; ++i) p[5 + i] = addr[BD_ADDR_LEN - 1 - i];
  r.u8();  // unused
  // These three reads take apart the 12 bytes that hvp_tst_build_mail copied as one block: p[11]
  // to p[12], p[13] to p[20], p[21] to p[22].
  r.bytes(p + 11, 2);
  r.bytes(p + 13, 8);
  r.bytes(p + 21, 2);
  if (!r.ok()) return;

  if (*p_flag == 0) {
    answer_txrx(mode, 0xFFFFFFFFu);
    return;
  }
  // Has to precede the lookup below, where the mode shifted right by four is used as a table
  // index.
  if (mode > HVP_TST_MAX_MODE_CODE) {
    TST_WARN("hvp_tst_tx_rx_test(): mode x%x out of range", mode);
    answer_txrx(mode, 0xFFFFFFFFu);
    return;
  }
  tHVP_TEST_MODE_CB& cb = hvp_test_mode_cb;
  const uint8_t tst_state = static_cast<uint8_t>(hvp_mode_to_state_map[mode >> 4] + 1);
  TST_LOG("hvp_tst_tx_rx_test( ):: current_tst_mode_st: %d, test_mode: x%x, res_st: x%x", cb.test_st, mode,
          tst_state);
  profiles_off();
  // Radio tests can be entered from idle but not from normal, so this step comes first. From
  // normal it takes effect at once, and the second call then enters the wanted state.
  HVP_SetTestmodeState(HVP_TST_ST_IDLE, nullptr);
  const int res = HVP_SetTestmodeState(tst_state, nullptr);
  if (res != HVP_TST_RES_DONE && res != HVP_TST_RES_SAME) {
    TST_WARN("hvp_tst_tx_rx_test(): failed to set idle state new state: %d, testmode_res: %d", tst_state, res);
    if (res == HVP_TST_RES_FAILED) answer_txrx(mode, 0xFFFFFFFFu);
    return;
  }
  // The longest command is the transmit one with both optional bytes: 6 for the address plus 9
  // parameters makes 15, so 16 is enough. Recheck this when adding a field.
  uint8_t cmd[16];
  hvp::ByteWriter w(cmd, sizeof cmd);
  uint16_t opcode = 0;
  switch (tst_state) {
    case HVP_TST_ST_CARRIER:
      opcode = HVP_TST_OPC_CARRIER;
      // A non-zero p[4] selects a fixed two-byte form that ignores the remaining parameters.
      if (p[4] != 0) {
        w.u8(p[4]);
        w.u8(0x02);
      } else {
        w.u8(0x00);
        w.u8(p[13]);
        w.u8(p[14]);
        // The command has no fixed length: with p[14] at 0 and p[18] at 7 it is 4 bytes, with
        // p[14] at 1 and p[18] at 8 it is 6.
        if (p[14] != 0) w.u8(p[16]);
        w.u8(p[18]);
        if (p[18] >= 8) w.u8(p[19]);
      }
      break;
    case HVP_TST_ST_TX:
      opcode = HVP_TST_OPC_TX;
      w.bytes(p + 5, BD_ADDR_LEN);
      w.u8(p[15]);
      // p[13] is sent just for a p[15] of 1, which shifts the bytes after it by one; the order of
      // these writes is the command's layout.
      if (p[15] == 1) w.u8(p[13]);
      w.u8(p[16]);
      w.u8(p[17]);
      w.u8(p[20]);
      w.u8(p[21]);
      w.u8(p[22]);
      w.u8(p[18]);
      if (p[18] > 7) w.u8(p[19]);
      break;
    case HVP_TST_ST_RX:
      opcode = HVP_TST_OPC_RX;
      w.bytes(p + 5, BD_ADDR_LEN);
      // Unlike the transmit command this one has no optional bytes, so it is 14 bytes long
      // whatever the values.
      for (int i : {11, 12, 13, 16, 17, 20, 21, 22}) w.u8(p[i]);
      break;
    default:
      TST_WARN("hvp_tst_tx_rx_test() unknown tst_state: x%x", tst_state);
      answer_txrx(mode, 0xFFFFFFFFu);
      return;
  }
  const uint8_t st = hvp_tst_btu_call(HVP_TST_BTU_VSC, opcode, cmd, static_cast<uint8_t>(w.pos()));
  TST_LOG("hvp_tst_tx_rx_test(): NEW: testmode_res: %d, testmode: x%x, tst_state: x%x", st, mode, cb.test_st);
  // BTM_CMD_STARTED gets no answer here, since the completion mail brings the controller's status
  // and KSN_TstHandleHciCbackEvent answers then. Answering now as well would give the request two
  // answers.
  if (st == BTM_SUCCESS) {
    answer_txrx(mode, 0);
  } else if (st != BTM_CMD_STARTED) {
    answer_txrx(mode, 0xFFFFFFFFu);
  }
}

// ---- Controller callbacks (protocol task): post mail 0x0801 ----------------------

BT_HDR* hci_mail(uint16_t layer, uint16_t len, const char* who) {
  // Returns null when the pool is empty, and the callbacks then drop their report. On success the
  // caller owns the buffer until it sends it.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len)));
  if (p == nullptr) {
    hvp_log_print(HVP_LOG_WARN, kTag, "%s: out of GKI buffers", who);
    return nullptr;
  }
  p->event = BTAPP_TESTMODE_HCI_CBACK_EVT;
  p->len = len;
  // bt_hdr_data finds the payload through the offset, so it is set before a callback writes there.
  p->offset = 0;
  p->layer_specific = layer;
  return p;
}

void ksn_vs_tst_cmd_cback(tBTM_VSC_CMPL* p) {
  if (p == nullptr) return;
  // The parameters are copied, so the application task does not depend on the caller's buffer. A
  // completion without parameters is sent with length 0, and anything past 255 bytes is cut off.
  const uint16_t n = p->p_param_buf != nullptr ? std::min<uint16_t>(p->param_len, 255) : 0;
  BT_HDR* m = hci_mail(HVP_TST_HCI_VSC_CMPL, static_cast<uint16_t>(4 + n), "ksn_vs_tst_cmd_cback");
  if (m == nullptr) return;
  hvp::ByteWriter w(bt_hdr_data(m), m->len);
  w.u16le(p->opcode);
  w.u16le(n);
  if (n != 0) w.bytes(p->p_param_buf, n);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, m);
}

void ksn_dev_notify_cback(tBTM_DEV_STATUS status) {
  BT_HDR* m = hci_mail(HVP_TST_HCI_DEV_STATUS, 1, "ksn_dev_notify_cback");
  if (m == nullptr) return;
  bt_hdr_data(m)[0] = status;
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, m);
}

void ksn_vs_rx_test_cback(uint8_t len, uint8_t* p) {
  if (p == nullptr || len == 0 || p[0] != 7) return;  // only the receiver-test report
  BT_HDR* m = hci_mail(HVP_TST_HCI_VSE, static_cast<uint16_t>(3 + len), "ksn_vs_rx_test_cback");
  if (m == nullptr) return;
  hvp::ByteWriter w(bt_hdr_data(m), m->len);
  // This layout of code, 16-bit length and event bytes is what the HVP_TST_HCI_VSE case reads back
  // before it forwards the event.
  w.u8(0xFF);
  w.u16le(len);
  w.bytes(p, len);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, m);
}

const char* btm_device_status_str(uint8_t s) {
  switch (s) {
    case BTM_DEV_STATUS_UP: return "BTM_DEV_STATUS_UP";
    case BTM_DEV_STATUS_DOWN: return "BTM_DEV_STATUS_DOWN";
    case BTM_DEV_STATUS_CMD_TOUT: return "BTM_DEV_STATUS_CMD_TOUT";
    default: return "unknown";
  }
}

}  // namespace

// ---- Public -------------------------------------------------------------------------

void hvp_tst_register_main_hooks(const tHVP_TST_MAIN_HOOKS* p_hooks) { p_main_hooks = p_hooks; }
void hvp_tst_register_fm_nfl(tHVP_TST_FM_NFL* p_fn) { p_fm_nfl = p_fn; }

// Blocks the caller until the protocol task has run op, and returns that call's status.
// BTM_NO_RESOURCES can also mean that no buffer was available or that no answer came in time.
uint8_t hvp_tst_btu_call(uint8_t op, uint16_t opcode, const uint8_t* p, uint8_t len) {
  auto* m = static_cast<tHVP_TST_BTU_MSG*>(GKI_getbuf(sizeof(tHVP_TST_BTU_MSG)));
  if (m == nullptr) return BTM_NO_RESOURCES;
  m->hdr = BT_HDR{};
  m->hdr.event = HVP_TST_BTU_EVT;
  m->op = op;
  m->opcode = opcode;
  m->len = len;
  std::memset(m->data, 0, sizeof m->data);
  if (p != nullptr && len != 0) std::memcpy(m->data, p, len);
  // On the protocol task itself, posting and then waiting would block the very task that has to
  // answer, so the call is made directly.
  if (GKI_get_taskid() == BTU_TASK) {
    const uint8_t r = run_btu_call(*m);
    GKI_freebuf(m);
    return r;
  }
  // wait_for releases the lock while it sleeps, which lets btu_call_evt publish its result. From
  // the send on, the buffer belongs to the protocol task.
  std::unique_lock<std::mutex> lk(call_mu);
  const uint32_t seq = ++call_seq;
  m->seq = seq;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
  // Giving up does not cancel the call: the message stays queued and may still run later.
  if (!call_cv.wait_for(lk, kBtuCallTimeout, [&] { return done_seq == seq; })) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "hvp_tst_btu_call(op: %d): no answer from the protocol task", op);
    return BTM_NO_RESOURCES;
  }
  return done_result;
}

int hvp_tst_send(uint16_t msg_id, const uint8_t* p, int len) {
  return HVP_IF_CtrlSend(hvp_test_mode_cb.handle, SUB_TEST, msg_id, p, len);
}

int HVP_TestmodeInit(int) {
  tHVP_TEST_MODE_CB& cb = hvp_test_mode_cb;
  // A repeated call returns success without touching a running test. After a failed registration
  // the handle is still -1, so the initialisation can be tried again.
  if (cb.handle != -1) return 0;
  cb = tHVP_TEST_MODE_CB{-1, HVP_TST_ST_NORMAL, nullptr, 0, nullptr};
  posted = 0;
  // Registered ahead of the subsystem, so the protocol task can already serve calls when the first
  // request arrives.
  btu_register_event_range(HVP_TST_BTU_EVT, btu_call_evt);
  const int r = HVP_IF_ServerInit();
  TST_LOG("%s IFS init result = %d", "HVP_TestmodeInit", r);
  int handle = -1;
  const int reg = HVP_IF_RegisterSubSystem(&handle, SUB_TEST, nullptr, hvp_testmode_rx_ctrl);
  TST_LOG("HVP_IF_RegisterSubSystem result = %d tst_handle = %d", reg, handle);
  if (reg != 0) return -1;
  cb.handle = handle;
  return 0;
}

// Returns the number of bytes written to out, or -1 for an unknown id, missing parameters or a
// buffer that is too small. A null p_params is read as length 0 and so fails on the first field.
int hvp_tst_build_mail(uint16_t msg_id, const uint8_t* p_params, uint16_t len, uint8_t* out, size_t cap) {
  hvp::ByteReader r(p_params, p_params != nullptr ? len : 0);
  hvp::ByteWriter w(out, cap);
  switch (msg_id) {
    case HVPIF_TST_SET_TESTMODE:
    case HVPIF_TST_GET_TST_STATE:
      w.u32le(r.u32le());
      break;
    case HVPIF_TST_TX_RX_TEST: {
      w.u32le(r.u32le());
      w.u8(r.u8());
      uint8_t addr[BD_ADDR_LEN] = {};
      r.bytes(addr, sizeof addr);
      // Stored reversed here and turned round again by hvp_tst_tx_rx_test, so a change to either
      // loop needs the same change in the other.
      for (size_t i = 0; i < BD_ADDR_LEN; ++i) w.u8(addr[BD_ADDR_LEN - 1 - i]);
      w.u8(0);
      uint8_t rest[12] = {};
      r.bytes(rest, sizeof rest);
      w.bytes(rest, sizeof rest);
      break;
    }
    case HVPIF_TST_SEND_TST_CMD: {
      const uint32_t cmd = r.u32le();
      const uint16_t n = r.u16le();
      // The length is checked against the limit and the bytes that came
      // before anything is copied.
      if (!r.ok() || n > HVP_TST_MAX_CMD_LEN || !r.has(n)) return -1;
      // The mail header is 14 bytes, while the request has 6 before its data: a command with 3
      // data bytes comes in as 9 and leaves as 17.
      w.u32le(cmd);
      w.u32le(0);  // return channel (not used)
      w.u32le(0);
      w.u16le(n);
      if (n != 0) w.bytes(r.view(n).data(), n);
      break;
    }
    default:
      return -1;
  }
  // One check covers all cases, since the reader and the writer each remember a step beyond their
  // end.
  if (!r.ok() || !w.ok()) return -1;
  return static_cast<int>(w.pos());
}

void hvp_testmode_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  BTAPP_DEBUG("hvp_testmode_rx_ctrl(handle: %d, id: x%x)", handle, msg_id);
  if (msg_id < HVPIF_TST_SET_TESTMODE || msg_id > HVPIF_TST_SEND_TST_CMD) {
    // The bridge's own local events (detach) land here too.
    if (msg_id != HVPIF_SUBSYSTEM_DETACHED)
      LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING),
                     "hvp_testmode_rx_ctrl(handle: %d, UNKNOWN: id: x%x)", handle, msg_id);
    return;
  }
  // The slot is taken first and judged by the count before it: the eighth waiting request sees 7
  // and passes, the ninth sees 8 and gives its slot back. Each failure exit below has to return
  // the slot too, or the limit would shrink for good.
  if (posted.fetch_add(1) >= kPostedMax) {
    posted.fetch_sub(1);
    LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR),
                   "hvp_testmode_rx_ctrl(id: x%x): %d requests waiting, dropped", msg_id, kPostedMax);
    return;
  }
  const uint16_t cap = msg_id == HVPIF_TST_SEND_TST_CMD ? HVP_TST_MAX_CMD_LEN + HVP_TST_CMD_HDR_LEN
                                                        : HVP_TST_TXRX_MAIL_LEN;
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + cap)));
  if (p_msg == nullptr) {
    posted.fetch_sub(1);
    LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR),
                   msg_id == HVPIF_TST_SEND_TST_CMD ? "hvp_testmode_rx_ctrl()::HVP_SendHvpdCmd() failed "
                                                    : "hvp_testmode_rx_ctrl(id: x%x): OUT OF GKI BUFFERS",
                   msg_id);
    return;
  }
  p_msg->offset = 0;  // before the data is placed behind it
  const int n = hvp_tst_build_mail(msg_id, p_params, len, bt_hdr_data(p_msg), cap);
  // The buffer is still owned here, so a refused request has to free it as well as return its
  // slot.
  if (n < 0) {
    posted.fetch_sub(1);
    GKI_freebuf(p_msg);
    LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR),
                   "hvp_testmode_rx_ctrl(id: x%x): %u parameter bytes refused", msg_id, len);
    return;
  }
  if (msg_id == HVPIF_TST_SEND_TST_CMD) {
    hvp::ByteReader cmd(bt_hdr_data(p_msg), static_cast<size_t>(n));
    BTAPP_DEBUG("HVP_SendHvpdCmd(id: x%x, return_chn: x%x, cmd: x%x", msg_id, 0u, cmd.u32le());
  }
  p_msg->event = BTAPP_TESTMODE_EVT;
  p_msg->len = static_cast<uint16_t>(n);
  // The message id travels in layer_specific; HVP_TstHandleTestModeEvent selects the handler by
  // it.
  p_msg->layer_specific = msg_id;
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p_msg);
}

int HVP_TstHandleTestModeEvent(BT_HDR* p_msg, uint8_t* p_flag) {
  if (p_flag == nullptr) p_flag = &btapp_dm_testmode_cb;
  // The pointer is kept beyond this call for flag(), so it must stay valid until a later request
  // replaces it.
  hvp_test_mode_cb.p_testmode_flag = p_flag;
  // Mail of the framework's requests counts against their share; the device
  // management adaptation posts its own (DTUN) SET_TESTMODE too.
  const uint16_t id = p_msg->layer_specific;
  // Takes one off the count but stops at 0. Mail that was never counted would otherwise drive it
  // to -1 and let an extra request through. A failed exchange reloads n and tries again.
  for (int n = posted.load(); n > 0 && !posted.compare_exchange_weak(n, n - 1);) {
  }
  TST_LOG("HVP_TstHandleTestModeEvent(event:x%x, layer_specific: x%x)", p_msg->event, id);
  hvp::ByteReader r(bt_hdr_data(p_msg), p_msg->len);
  switch (id) {
    case HVPIF_TST_SET_TESTMODE:
    case HVPIF_TST_GET_TST_STATE: {
      const uint32_t mode = r.u32le();
      if (r.ok()) hvp_tst_set_testmode(mode, p_flag);
      break;
    }
    case HVPIF_TST_TX_RX_TEST:
      hvp_tst_tx_rx_test(p_msg, p_flag);
      break;
    case HVPIF_TST_SEND_TST_CMD:
      HVP_HandleApiCommands(p_msg);
      break;
    default:
      TST_LOG("HVP_TstHandleTestModeEvent(layer: x%x NOT HANDLED)", id);
      break;
  }
  return TRUE;
}

int KSN_TstHandleHciCbackEvent(BT_HDR* p_msg) {
  TST_LOG("KSN_TstHandleHciCbackEvent(event: x%x, layer_specific: x%x)", p_msg->event, p_msg->layer_specific);
  hvp::ByteReader r(bt_hdr_data(p_msg), p_msg->len);
  tHVP_TEST_MODE_CB& cb = hvp_test_mode_cb;
  switch (p_msg->layer_specific) {
    case HVP_TST_HCI_VSC_CMPL: {
      const uint16_t opcode = r.u16le();
      const uint16_t plen = r.u16le();
      // A completion without parameters has no status byte, so 0xFF stands in for it and is
      // reported as a failure.
      const uint8_t status = plen > 0 ? r.u8() : 0xFF;
      if (!r.ok()) break;
      TST_LOG("KSN_TstHandleHciCbackEvent(hdr.len: %d, op_code: x%x, param_len: %d, param_buf[0]: x%x)", p_msg->len,
              opcode, plen, status);
      uint32_t mode = 0;
      switch (opcode) {
        case HVP_TST_OPC_CARRIER: mode = 0x21; break;
        case HVP_TST_OPC_TX: mode = 0x31; break;
        case HVP_TST_OPC_RX:
          mode = 0x41;
          // Receiver reports arrive as vendor events, so they are subscribed to when the receive
          // command completes. HVP_SetTestmodeState drops the subscription when the test is left.
          hvp_tst_btu_call(HVP_TST_BTU_VSE_REG);
          break;
        default:
          TST_LOG("KSN_TstHandleHciCbackEvent( discarding UNKNOWN opcode: x%x", opcode);
          return TRUE;
      }
      answer_txrx(mode, status);
      break;
    }
    case HVP_TST_HCI_DEV_STATUS: {
      const uint8_t status = r.u8();
      if (!r.ok()) break;
      TST_LOG("BTM Device Status: %s", btm_device_status_str(status));
      // The other statuses are just logged; the state and the stored callback keep waiting for the
      // device to come up.
      if (status != BTM_DEV_STATUS_UP) break;
      hvp_tst_btu_call(HVP_TST_BTU_DEV_NOTIF_OFF);
      // Idle has to be set before the completion callback runs, because ksn_testmode_cback moves
      // on from there to normal and would be overwritten by a later change.
      set_test_st(HVP_TST_ST_IDLE);
      tHVP_TST_CMPL_CBACK* p_cb = cb.p_cmpl_cback;
      // Cleared before the call, so it runs once per reset and a callback stored during the call
      // is not wiped out.
      cb.p_cmpl_cback = nullptr;
      if (p_cb != nullptr) p_cb(1, 0);
      break;
    }
    case HVP_TST_HCI_VSE: {
      const uint8_t code = r.u8();
      const uint16_t n = r.u16le();
      if (!r.ok() || !r.has(n)) break;
      if (HVP_SendApiRawHCIEvent(code, n, r.view(n).data()) != 0)
        TST_WARN("KSN_TstHandleHciCbackEvent()::HVP_SendApiRawHCIEvent() FAILED");
      break;
    }
    default:
      TST_LOG("KSN_TstHandleHciCbackEvent( discarding UNKNOWN layer_specific: x%x", p_msg->layer_specific);
      break;
  }
  return TRUE;
}

// A single byte read atomically, so other tasks can ask without a lock; relaxed order promises
// nothing about the other fields.
uint8_t HVP_GetTestmodeState() { return __atomic_load_n(&hvp_test_mode_cb.test_st, __ATOMIC_RELAXED); }

// The central state change. Idle is reached at once from normal but needs a controller reset from
// a running test: the result is then HVP_TST_RES_RESET, and test_st keeps its old value until the
// device reports up. p_cback is used in that case alone.
int HVP_SetTestmodeState(uint8_t new_state, tHVP_TST_CMPL_CBACK* p_cback) {
  tHVP_TEST_MODE_CB& cb = hvp_test_mode_cb;
  TST_LOG("HVP_SetTestmodeState( mode_state: %d) in test_mode_st: %d", new_state, cb.test_st);
  int res = HVP_TST_RES_FAILED;
  switch (new_state) {
    case HVP_TST_ST_IDLE:
      TST_LOG("HVP_SetTestmodeState() hvpd testmode idle state");
      if (cb.test_st == HVP_TST_ST_IDLE) {
        res = HVP_TST_RES_SAME;
      } else if (cb.test_st == HVP_TST_ST_NORMAL) {
        set_test_st(HVP_TST_ST_IDLE);
        res = HVP_TST_RES_DONE;
      } else {
        // The report subscription belongs to the receive test and is dropped before the reset ends
        // it.
        if (cb.test_st == HVP_TST_ST_RX) hvp_tst_btu_call(HVP_TST_BTU_VSE_DEREG);
        // Stored before the reset is started, so that the device status cannot arrive ahead of it.
        // A null here also removes an older callback.
        cb.p_cmpl_cback = p_cback;
        hvp_tst_btu_call(HVP_TST_BTU_RESET);
        res = HVP_TST_RES_RESET;
      }
      break;
    case HVP_TST_ST_DUT:
      TST_LOG("HVP_SetTestmodeState(): hvpd dut mode");
      profiles_off();
      res = hvp_enable_dut();
      break;
    case HVP_TST_ST_CARRIER:
    case HVP_TST_ST_TX:
    case HVP_TST_ST_RX:
      profiles_off();
      TST_LOG("HVP_SetTestmodeState( RX_TX:mode_state: %d) in test_mode_st: %d", new_state, cb.test_st);
      // A radio test starts from idle. Asking for the running one gives HVP_TST_RES_SAME, and
      // changing directly from another test is refused.
      if (cb.test_st == HVP_TST_ST_IDLE) {
        set_test_st(new_state);
        res = HVP_TST_RES_DONE;
      } else if (cb.test_st == new_state) {
        res = HVP_TST_RES_SAME;
      } else {
        res = HVP_TST_RES_REFUSED;
      }
      break;
    default:
      TST_LOG("HVP_SetTestmodeState(mode_state: %d): unhandled testmode!", new_state);
      break;
  }
  TST_LOG(" new state: %d, result: %d", cb.test_st, res);
  return res;
}

int HVP_EnableDisableTestMode(uint8_t state) {
  tHVP_TEST_MODE_CB& cb = hvp_test_mode_cb;
  hvp_log_print(HVP_LOG_WARN, kTag, "HVP_EnableDisableTestMode( mode_st: x%x requested): current hvp_test_st: x%x",
                state, cb.test_st);
  if (state == 1) {
    const int r = HVP_SetTestmodeState(HVP_TST_ST_IDLE, nullptr);
    if (r != HVP_TST_RES_DONE && r != HVP_TST_RES_SAME)
      TST_WARN("HVP_EnableDisableTestMode(): failed to reset to testmode idle state");
    return r;
  }
  if (state != 0) return HVP_TST_RES_FAILED;
  // No test is running in normal or idle, so the return to normal is finished here without a
  // reset. The comparison relies on these two being the lowest states.
  if (cb.test_st <= HVP_TST_ST_IDLE) {
    profiles_on();
    set_test_st(HVP_TST_ST_NORMAL);
    *flag() = 0;
    return HVP_TST_RES_DONE;
  }
  // A running test ends through a reset, and ksn_testmode_cback does the remaining steps later.
  // Callers must take HVP_TST_RES_RESET as pending, not as done.
  const int r = HVP_SetTestmodeState(HVP_TST_ST_IDLE, ksn_testmode_cback);
  if (r > HVP_TST_RES_RESET) TST_WARN("HVP_EnableDisableTestMode(): failed to reset to testmode global testmode");
  return r;
}

int HVP_TstFmCmdRsp(int fm_handle, uint8_t value) {
  TST_LOG("HVP_TEST: HVP_TstFmRsp [hvp_isCmdFromTst = %d]", hvp_isCmdFromTst);
  int res = 0;
  if (hvp_isCmdFromTst != 0) {
    uint8_t b[7];
    hvp::ByteWriter w(b, sizeof b);
    // The class goes into the top byte of the command word: a class of 0x04 gives 0x04000000, sent
    // as 00 00 00 04. With the 16-bit length of 1 and the value itself this fills the 7 bytes.
    w.u32le(static_cast<uint32_t>(HVP_TST_CLASS_NFL) << 24);
    w.u16le(1);
    w.u8(value);
    if (hvp_tst_send(HVPIF_TST_SEND_TST_CMD_RSP, b, sizeof b) != 0) {
      TST_WARN("HVP_TstFmRsp(): HVP_IF_CtrlSend(HVPIF_TST_SEND_TST_CMD_RSP) failed");
      res = 5;
    }
  } else {
    uint8_t b[4];
    hvp::ByteWriter w(b, sizeof b);
    w.u32le(value);
    if (HVP_IF_CtrlSend(fm_handle, SUB_FM, HVPIF_FM_ESTIMATE_NFL, b, sizeof b) != 0) {
      TST_WARN("HVP_TstFmRsp(): HVP_IF_CtrlSend(HVPIF_FM_ESTIMATE_NFL) failed");
      res = 5;
    }
  }
  // Cleared even when sending failed, so a later value does not go to the test subsystem by
  // mistake.
  hvp_isCmdFromTst = 0;
  return res;
}

// Called by hvp_test_hcicmds.cc for class 0x04.
bool hvp_tst_fm_nfl(uint8_t param) {
  // False tells the caller that no function is registered and nothing was started; true says just
  // that it was called, not what came of it.
  if (p_fm_nfl == nullptr) return false;
  p_fm_nfl(param);
  return true;
}
