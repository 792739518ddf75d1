// The AMP controller (controller id 1, local index 0) as the device manager
// sees it: reset when the transport reports it, its AMP events and
// data-block flow set up, its information read, then handed to the AMP
// manager, which gets every completion and event of the controller after.
#include "devmgr/btm_amp.h"

#include <atomic>

#include "devmgr/btm_int.h"
#include "devmgr/btm_trace.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_amp.h"

// The transport builds the event number from one constant and the dispatcher routes on the other,
// so a change to either alone stops the build here instead of sending plug events to the wrong
// handler.
static_assert(BTU_EVT_AMP_DEV == BT_EVT_TO_BTU_AMP_DEV, "the transport's class is the dispatcher's");

namespace {

constexpr tBT_TRACE_TYPE kBtmError = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBtmEvent = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// The AMP events of page 2 (the low 14 bits), most significant byte first as
// the builder takes masks.
constexpr uint8_t kAmpEventMaskPage2[8] = {0, 0, 0, 0, 0, 0, 0x3F, 0xFF};
constexpr uint8_t kFlowControlDataBlocks = 1;

// One controller's bring-up record. The normal path is NONE, RESETTING, INFO, READY. The two flags
// are independent: present follows the transport, enabled follows btm_amp_dev_enable, and bring-up
// needs both. The single timer covers either the reset or the information read, never both, so
// state tells btm_amp_timeout which one expired. The defaults match what btm_amp_init writes; keep
// the two in step.
struct tBTM_AMP_DEV {
  uint8_t state = BTM_AMP_ST_NONE;
  uint8_t retry = BTM_AMP_RETRIES;
  BOOLEAN present = FALSE;
  BOOLEAN enabled = TRUE;
  tGKI_TIMER_LIST_ENTRY timer{};
};
tBTM_AMP_DEV btm_amp_dev;
// Holds the caller's pointer, not a copy of the table, so the table has to outlive its
// registration. Null means no manager, and btm_amp_init leaves the pointer as it is.
std::atomic<const tBTM_AMP_MGR_IF*> g_mgr{nullptr};

// The comparison is strict: a trace level equal to n prints nothing, so callers pass the level
// just below the first one that should print.
bool level_above(uint8_t n) { return btm_cb.trace_level > n; }

// Handlers load the pointer once into a local and both test and call through that. Loading again
// between the test and the call could yield null or another table if a registration came in
// between.
const tBTM_AMP_MGR_IF* mgr() { return g_mgr.load(); }

// Starts the timer along with the command, so a reset that gets no answer ends in btm_amp_timeout.
// The caller has already set the state to RESETTING, which the timeout relies on.
void send_reset() {
  btu_start_timer(&btm_amp_dev.timer, BTU_TTYPE_BTM_AMP, BTM_AMP_RESET_TOUT_SEC);
  btsnd_hcic_reset(AMP_CONTROLLER_ID);
}

// Assigns the window instead of adding to it, so repeated reports still leave exactly one command
// allowed. It comes before send_reset, ahead of the first command of a bring-up.
void one_credit() { btu_cb.hci_cmd_cb[AMP_CONTROLLER_ID].cmd_window = 1; }

// Controller 0 is the BR/EDR radio: none of its completions are the AMP
// manager's.
bool refuse_bredr(uint8_t ctrl_id, const char* what) {
  // Only the BR/EDR id is turned away here; any other id passes. The two local information
  // handlers are stricter and accept nothing but AMP_CONTROLLER_ID.
  if (ctrl_id != LOCAL_BR_EDR_CONTROLLER_ID) return false;
  if (level_above(BT_TRACE_LEVEL_WARNING)) LogMsg(kBtmEvent, "%s", what);
  return true;
}

// Only logs: the caller still hands a failed status to the manager. The text is used as the format
// itself, so it must hold exactly one integer conversion; status 13 with "(status 0x%02x)" prints
// "(status 0x0d)".
void status_failed(uint8_t status, const char* fmt) {
  if (status != HCI_SUCCESS && level_above(BT_TRACE_LEVEL_NONE)) LogMsg(kBtmError, fmt, status);
}

void no_mgr(const char* what) {
  if (level_above(BT_TRACE_LEVEL_EVENT)) LogMsg(kBtmDebug, "btm_amp: %s: no AMP manager entry, dropped", what);
}

}  // namespace

void btm_amp_register_mgr(const tBTM_AMP_MGR_IF* p_if) { g_mgr.store(p_if); }

void btm_amp_init() {
  // Stopped first, because an expiry left over from an earlier run would find state NONE and be
  // logged as unexpected.
  btu_stop_timer(&btm_amp_dev.timer);
  btm_amp_dev.state = BTM_AMP_ST_NONE;
  btm_amp_dev.retry = BTM_AMP_RETRIES;
  btm_amp_dev.present = FALSE;
  btm_amp_dev.enabled = TRUE;
}

void btm_amp_dev_evt(BT_HDR* p_msg) {
  // Just one sub-event means present; whatever else arrives in this class is taken as removal.
  if ((p_msg->event & BT_SUB_EVT_MASK) == HCISU_AMP_DEV_PRESENT) {
    btm_amp_dev_present(0);
  } else {
    btm_amp_dev_absent(0);
  }
}

uint8_t btm_amp_state() { return btm_amp_dev.state; }
BOOLEAN btm_amp_present() { return btm_amp_dev.present; }

void btm_amp_dev_present(uint8_t /*i_lc*/) {
  one_credit();
  // Recorded even while disabled, so that a later enable knows there is a controller to reset
  // without waiting for another report.
  btm_amp_dev.present = TRUE;
  if (!btm_amp_dev.enabled) return;
  btm_amp_dev.retry = BTM_AMP_RETRIES;
  btm_amp_dev.state = BTM_AMP_ST_RESETTING;
  send_reset();
}

void btm_amp_dev_enable(uint8_t /*i_lc*/, BOOLEAN enable) {
  // Both sides are reduced to true or false before comparing, so any nonzero value counts as
  // enable. Repeating the current setting changes nothing and sends nothing.
  if ((enable != FALSE) == (btm_amp_dev.enabled != FALSE)) return;
  btm_amp_dev.retry = BTM_AMP_RETRIES;
  btm_amp_dev.state = BTM_AMP_ST_RESETTING;
  if (enable) {
    btm_amp_dev.enabled = TRUE;
    one_credit();
    // With no controller present the state just waits in RESETTING, and btm_amp_dev_present sends
    // the reset once the transport reports one.
    if (btm_amp_dev.present) send_reset();
    return;
  }
  btm_amp_dev.enabled = FALSE;
  // Sent directly instead of through send_reset, since nobody waits for this reset: no timer is
  // started and any running one is stopped. With enabled already FALSE, btm_amp_reset_compl
  // ignores the completion and does not begin a new bring-up.
  btsnd_hcic_reset(AMP_CONTROLLER_ID);
  btu_stop_timer(&btm_amp_dev.timer);
  if (const tBTM_AMP_MGR_IF* m = mgr(); m != nullptr && m->remove_lc != nullptr) m->remove_lc(0);
}

// Leaves enabled alone, so a controller plugged in again comes up by itself. The record is updated
// before remove_lc runs, so a manager asking btm_amp_present from inside that call already gets
// FALSE.
void btm_amp_dev_absent(uint8_t i_lc) {
  btm_amp_dev.state = BTM_AMP_ST_RESETTING;
  btm_amp_dev.retry = BTM_AMP_RETRIES;
  btm_amp_dev.present = FALSE;
  btu_stop_timer(&btm_amp_dev.timer);
  if (const tBTM_AMP_MGR_IF* m = mgr(); m != nullptr && m->remove_lc != nullptr) m->remove_lc(i_lc);
}

void btm_amp_reset_compl(uint8_t ctrl_id, uint8_t status) {
  btu_stop_timer(&btm_amp_dev.timer);
  if (!btm_amp_dev.enabled) return;
  btm_amp_dev.retry = BTM_AMP_RETRIES;
  // This one status repeats the reset, provided the controller is still present; other statuses go
  // on to the information read.
  if (status == HCI_ERR_UNSPECIFIED) {
    btm_amp_dev.state = BTM_AMP_ST_RESETTING;
    if (btm_amp_dev.present) send_reset();
    return;
  }
  btm_amp_dev.state = BTM_AMP_ST_INFO;
  // Controller ids start at 1 for AMP and local indexes at 0, so id 1 becomes index 0.
  const uint8_t i_lc = static_cast<uint8_t>(ctrl_id - 1);
  if (const tBTM_AMP_MGR_IF* m = mgr(); m != nullptr && m->reset_complete != nullptr) m->reset_complete(i_lc);
  btm_amp_get_hci_local_amp_info(i_lc);
}

void btm_amp_get_hci_local_amp_info(uint8_t /*i_lc*/) {
  // Tests the count before lowering it, so the last remaining try becomes a new reset instead of
  // another read. Starting from 3, the first two calls send the commands and leave 2 and then 1;
  // the third restores the full count and returns to RESETTING. Timeouts in INFO call this again,
  // which is what uses up the count.
  if (btm_amp_dev.retry-- == 1) {
    btm_amp_dev.state = BTM_AMP_ST_RESETTING;
    btm_amp_dev.retry = BTM_AMP_RETRIES;
    if (btm_amp_dev.present && btm_amp_dev.enabled) send_reset();
    return;
  }
  // One timer covers the whole batch, and a retry sends all five commands again. The information
  // read goes last because its completion is the one that stops the timer and ends INFO.
  btu_start_timer(&btm_amp_dev.timer, BTU_TTYPE_BTM_AMP, BTM_AMP_INFO_TOUT_SEC);
  btsnd_hcic_set_event_mask_page_2(AMP_CONTROLLER_ID, kAmpEventMaskPage2);
  btsnd_hcic_read_data_block_size(AMP_CONTROLLER_ID);
  btsnd_hcic_write_flow_control_mode(AMP_CONTROLLER_ID, kFlowControlDataBlocks);
  btsnd_hcic_read_logical_link_accept_timeout(AMP_CONTROLLER_ID);
  btsnd_hcic_read_local_amp_info(AMP_CONTROLLER_ID);
}

void btm_amp_read_local_amp_info_done(uint8_t ctrl_id, const uint8_t* p, uint16_t len) {
  if (ctrl_id != AMP_CONTROLLER_ID) {
    if (level_above(BT_TRACE_LEVEL_ERROR)) LogMsg(kBtmError, "read_local_amp_info_done() Can't process AMP Ctr Id = %d", ctrl_id);
    return;
  }
  const tBTM_AMP_MGR_IF* m = mgr();
  // Once READY, a completion answers a read made after bring-up and goes to the manager as a plain
  // response. In any other state it completes the bring-up and offers the controller through
  // add_lc.
  if (btm_amp_dev.state == BTM_AMP_ST_READY) {
    if (m != nullptr && m->read_local_amp_info_resp != nullptr) {
      m->read_local_amp_info_resp(p, len, ctrl_id);
    } else {
      no_mgr("Read Local AMP Info");
    }
    return;
  }
  btu_stop_timer(&btm_amp_dev.timer);
  // Set before add_lc, so the manager sees a ready controller from inside that call. It falls back
  // to NONE if there is no manager, no add_lc entry, or add_lc refuses.
  btm_amp_dev.state = BTM_AMP_ST_READY;
  if (level_above(BT_TRACE_LEVEL_WARNING))
    LogMsg(kBtmEvent, "IT'S TIME TO NOTIFY AMP MANAGER THAT NEW LOCAL AMP CONTROLLER IS AVAILABLE");
  if (m == nullptr || m->add_lc == nullptr || !m->add_lc(0, p, len)) {
    btm_amp_dev.state = BTM_AMP_ST_NONE;
    if (level_above(BT_TRACE_LEVEL_WARNING)) LogMsg(kBtmEvent, "COULDN'T ADD THE LOCAL AMP CONTROLLER");
  }
}

// Only INFO retries. An unanswered reset is logged and not sent again; the state stays RESETTING
// until another presence report or a disable and enable starts over.
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY* /*p_tle*/) {
  switch (btm_amp_dev.state) {
    case BTM_AMP_ST_INFO:
      btm_amp_get_hci_local_amp_info(0);
      return;
    case BTM_AMP_ST_RESETTING:
      if (level_above(BT_TRACE_LEVEL_ERROR)) LogMsg(kBtmError, "btm_amp_timeout for amp[%3i] UNPLUGGED??", 0);
      return;
    default:
      if (level_above(BT_TRACE_LEVEL_ERROR))
        LogMsg(kBtmError, "in btm_amp_timeout for amp[%3i] unexpected state: 0x%04x", 0, btm_amp_dev.state);
      return;
  }
}

void btm_amp_read_local_amp_assoc_done(uint8_t ctrl_id, const uint8_t* p, uint16_t len) {
  if (ctrl_id != AMP_CONTROLLER_ID) {
    if (level_above(BT_TRACE_LEVEL_ERROR)) LogMsg(kBtmError, "Can't process AMP Ctr Id = %d", ctrl_id);
    return;
  }
  // The ASSOC has to reach the far end whatever the state.
  if (btm_amp_dev.state != BTM_AMP_ST_READY && level_above(BT_TRACE_LEVEL_WARNING))
    LogMsg(kBtmEvent, "Rcvd AMP ASSOC from not ready device - still send it - has to go to far end.");
  const tBTM_AMP_MGR_IF* m = mgr();
  if (m != nullptr && m->read_local_amp_assoc_resp != nullptr) {
    // This entry takes the id before the length, unlike the others that receive parameters. Both
    // are integers, so swapping them would still compile.
    m->read_local_amp_assoc_resp(p, ctrl_id, len);
  } else {
    no_mgr("Read Local AMP ASSOC");
  }
}

// The hand-overs with their parameters.
#define BTM_AMP_HAND_PARAMS(name, entry, refusal, before, after)          \
  void name(const uint8_t* p, uint16_t len, uint8_t ctrl_id) {            \
    if (refuse_bredr(ctrl_id, refusal)) return;                           \
    before;                                                               \
    const tBTM_AMP_MGR_IF* m = mgr();                                     \
    if (m != nullptr && m->entry != nullptr) {                            \
      m->entry(p, len, ctrl_id);                                          \
    } else {                                                              \
      no_mgr(#entry);                                                     \
    }                                                                     \
    after;                                                                \
  }
// The hand-overs of a command status.
#define BTM_AMP_HAND_STATUS(name, entry, refusal, failed, after)         \
  void name(uint8_t ctrl_id, uint8_t status) {                            \
    if (refuse_bredr(ctrl_id, refusal)) return;                           \
    status_failed(status, failed);                                        \
    const tBTM_AMP_MGR_IF* m = mgr();                                     \
    if (m != nullptr && m->entry != nullptr) {                            \
      m->entry(ctrl_id, status);                                          \
    } else {                                                              \
      no_mgr(#entry);                                                     \
    }                                                                     \
    after;                                                                \
  }

namespace {
constexpr const char* kId0 = "Can't process AMP Ctr Id = 0";
// A failed Physical Link Complete puts back a saved AFH range only.
bool pl_failed(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  return r.ok() && status != HCI_SUCCESS;
}
}  // namespace

// The last two macro arguments run before and after the hand-over, and an empty one adds nothing.
// Here a failed link restores AFH before the manager hears of it, while both physical link
// disconnect handlers restore it afterwards, whatever the status and even with no manager. A
// refused controller 0 returns ahead of all this, so it never changes AFH.
BTM_AMP_HAND_PARAMS(btm_amp_physical_link_complete_evt, physical_link_complete, kId0,
                    if (pl_failed(p, len)) btm_amp_restore_afh(TRUE), )
BTM_AMP_HAND_PARAMS(btm_amp_disconnect_physical_link_complete_evt, disconnect_physical_link_complete, kId0, ,
                    btm_amp_restore_afh(FALSE))
BTM_AMP_HAND_PARAMS(btm_amp_chan_selected_evt, channel_select, kId0, , )
BTM_AMP_HAND_PARAMS(btm_amp_logical_link_complete_evt, logical_link_complete, kId0, , )
BTM_AMP_HAND_PARAMS(btm_amp_disconnect_logical_link_complete_evt, disconnect_logical_link_complete, kId0, , )
BTM_AMP_HAND_PARAMS(btm_amp_flow_spec_modify_complete_evt, flow_spec_modify_complete,
                    "Can't process AMP Ctr Id = 0 on rcpt of Flow Spec Modif complete", , )

BTM_AMP_HAND_STATUS(btm_amp_create_phys_link_status_done, create_phys_link_status, kId0,
                    "Cannot create Physical Link (status 0x%02x)", )
BTM_AMP_HAND_STATUS(btm_amp_accept_phys_link_status_done, accept_phys_link_status, kId0,
                    "Cannot accept Physical Link (status 0x%02x)", )
BTM_AMP_HAND_STATUS(btm_amp_disconnect_physical_link_status_done, disconnect_physical_link_status, kId0,
                    "Cannot disconnect Physical Link (status 0x%02x)", btm_amp_restore_afh(FALSE))
BTM_AMP_HAND_STATUS(btm_amp_create_logical_link_status_done, create_logical_link_status, kId0,
                    "Cannot create Logical Link (status 0x%02x)", )
BTM_AMP_HAND_STATUS(btm_amp_accept_logical_link_status_done, accept_logical_link_status, kId0,
                    "Cannot accept Logical Link (status 0x%02x)", )
BTM_AMP_HAND_STATUS(btm_amp_disconnect_logical_link_status_done, disconnect_logical_link_status, kId0,
                    "Cannot disconnect Logical Link (status 0x%02x)", )
BTM_AMP_HAND_STATUS(btm_amp_modify_logical_link_flow_spec_status_done, flow_spec_modif_status,
                    "Can't process AMP Ctr Id = 0 on rcpt of Flow Spec Modif command status",
                    "Cannot modify Flow Spec (status 0x%02x)", )

void btm_amp_write_rem_assoc_done(uint8_t ctrl_id, const uint8_t* p, uint16_t len) {
  if (refuse_bredr(ctrl_id, kId0)) return;
  const tBTM_AMP_MGR_IF* m = mgr();
  // A manager may fill in only part of its table, so each entry is tested for null separately from
  // the table itself.
  if (m != nullptr && m->write_rem_assoc_com_compl != nullptr) {
    m->write_rem_assoc_com_compl(p, len, ctrl_id);
  } else {
    no_mgr("write_rem_assoc_com_compl");
  }
}

void btm_amp_logical_link_cancel_done(uint8_t ctrl_id, const uint8_t* p, uint16_t len) {
  if (refuse_bredr(ctrl_id, kId0)) return;
  const tBTM_AMP_MGR_IF* m = mgr();
  if (m != nullptr && m->cancel_logical_link_complete != nullptr) {
    // The parameters go on unread and no status is logged here, unlike the command status
    // handlers; judging the result is left to the manager.
    m->cancel_logical_link_complete(p, len, ctrl_id);
  } else {
    no_mgr("cancel_logical_link_complete");
  }
}
