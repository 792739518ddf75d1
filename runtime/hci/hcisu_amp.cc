/*
 * Carries HCI commands and ACL data to the AMP controller through the UAMP driver, and posts what
 * the driver delivers to mailbox 0 of the protocol task. HCISU_AmpInit opens the port first; only
 * if that succeeds does it register hcisu_amp_write_msg as the AMP send and report the controller
 * present. On lost contact hcisu_amp_error closes the port and reports the controller absent, and
 * hcisu_amp_dev_present reopens it before reporting it back. The open state they share is atomic
 * because the driver's threads use it too.
 */
#include "runtime/hci/hcisu_amp.h"

#include <atomic>
#include <cstring>

#include "decoders/disp.h"
#include "platform/log.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_trace.h"
#include "runtime/hci/uamp_linux.h"

namespace {

constexpr tBT_TRACE_TYPE kTrcAmp = 0x70000;
constexpr const char* kTag = "HCISU_AMP";

struct tHCISU_AMP_CB {
  uint8_t ctrl_id = AMP_CONTROLLER_ID;
  std::atomic<uint8_t> state{HCISU_AMP_CLOSED};
};
tHCISU_AMP_CB hcisu_amp_cb;

bool tracing() { return hcisu_hci_trace_level() != 0; }

void post_dev(uint8_t what) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE));
  if (p == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "hcisu_amp: no buffer to report the AMP controller %s",
                  what == HCISU_AMP_DEV_PRESENT ? "present" : "absent");
    return;
  }
  // The low byte holds the sub-event here, 0x1400 | 1 = 0x1401 for present, so the controller id
  // travels in layer_specific instead.
  p->event = static_cast<uint16_t>(BT_EVT_TO_BTU_AMP_DEV | what);
  p->len = 0;
  p->offset = 0;
  p->layer_specific = hcisu_amp_cb.ctrl_id;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

void hcisu_amp_init() {
  hcisu_amp_cb.ctrl_id = AMP_CONTROLLER_ID;
  hcisu_amp_cb.state.store(HCISU_AMP_CLOSED);
  UAMP_Init(nullptr);
}

uint8_t hcisu_amp_open() {
  // A failed open leaves the state closed, so a later hcisu_amp_dev_present tries again.
  if (UAMP_Open(hcisu_amp_cb.ctrl_id) == 0) return 0;
  hcisu_amp_cb.state.store(HCISU_AMP_OPEN);
  return 1;
}

}  // namespace

uint8_t HCISU_AmpInit() {
  hcisu_amp_init();
  if (hcisu_amp_open() == 0) return 0;
  hcisu_register_amp_send(hcisu_amp_write_msg);
  post_dev(HCISU_AMP_DEV_PRESENT);
  return 1;
}

void HCISU_AmpShutdown(uint8_t report) {
  if (report != 0) post_dev(HCISU_AMP_DEV_ABSENT);
  UAMP_Close(hcisu_amp_cb.ctrl_id);
  hcisu_amp_cb.state.store(HCISU_AMP_CLOSED);
}

uint8_t hcisu_amp_state() { return hcisu_amp_cb.state.load(); }

uint8_t hcisu_amp_write_msg(uint8_t ctrl_id, BT_HDR* p_msg) {
  // The low byte is the controller id: 0x2001 is a command for controller 1.
  const uint16_t cls = p_msg->event & BT_EVT_MASK;
  uint8_t channel;
  if (cls == BT_EVT_TO_LM_HCI_CMD) {
    channel = UAMP_CH_HCI_CMD;
  } else if (cls == BT_EVT_TO_LM_HCI_ACL) {
    channel = UAMP_CH_HCI_DATA;
  } else {
    if (tracing()) LogMsg(kTrcAmp, "hcisu_amp_send: does not support sending event 0x%x", p_msg->event);
    GKI_freebuf(p_msg);
    return 0;
  }
  // One frame per packet: a driver request that takes less than the whole
  // packet has failed; the rest is never sent as a packet of its own.
  const uint16_t len = p_msg->len;
  const uint16_t sent = UAMP_Write(ctrl_id, bt_hdr_data(p_msg), len, channel);
  // Freed whether or not the write succeeded, which is why the comparison below uses the saved
  // length.
  GKI_freebuf(p_msg);
  if (sent != len) {
    if (tracing())
      LogMsg(kTrcAmp, "hcisu_amp_send(): UAMP_Write(ch: %d)(ctrl_id:%d) did not send entire buffer: msg_len: %d",
             channel, ctrl_id, len - sent);
    return 0;
  }
  return 1;
}

uint8_t hcisu_amp_error() {
  if (tracing()) LogMsg(kTrcAmp, "hcisu_amp_error: lost contact with amp driver");
  // Once the shutdown has closed the state, a repeated error posts no second absent report.
  if (hcisu_amp_cb.state.load() != HCISU_AMP_OPEN) return 0;
  HCISU_AmpShutdown(1);
  return 1;
}

// The sockets went with the error: they are opened again before the
// controller is reported back.
void hcisu_amp_dev_present() {
  if (tracing()) LogMsg(kTrcAmp, "hcisu_amp_dev_present: Re-stored contact with amp driver");
  if (hcisu_amp_cb.state.load() != HCISU_AMP_OPEN && hcisu_amp_open() == 0) return;
  post_dev(HCISU_AMP_DEV_PRESENT);
}

void hcisu_handle_amp_evt_buf(const uint8_t* p_evt, uint16_t len) {
  BT_HDR* p = nullptr;
  // With 9 buffers free the event takes one; with 8 it is dropped, leaving those to the BR/EDR
  // controller.
  if (GKI_poolfreecount(HCISU_EVT_POOL) > HCISU_AMP_EVT_RESERVE) p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCISU_EVT_POOL));
  if (p == nullptr) {
    if (tracing()) LOGMSG_LIMITED(kTrcAmp, "hcisu_handle_amp_evt_buf: no buffer for data");
    return;
  }
  // Checked before the copy, which would otherwise run past the buffer.
  if (len >= HCISU_AMP_EVT_MAX || BT_HDR_SIZE + len > GKI_get_buf_size(p)) {
    GKI_freebuf(p);
    if (tracing()) LOGMSG_LIMITED(kTrcAmp, "hcisu_handle_amp_evt_buf: buffer too small for event size %i", len);
    return;
  }
  p->event = static_cast<uint16_t>(BT_EVT_TO_BTU_HCI_EVT | hcisu_amp_cb.ctrl_id);
  p->offset = 0;
  p->len = len;
  p->layer_specific = 0;
  std::memcpy(bt_hdr_data(p), p_evt, len);
  // Traced before posting, since the protocol task may free the buffer once it has it.
  DispHciEvt(p);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

// The event and length must already be set: the header is posted as it comes.
void hcisu_handle_amp_acl_buf(BT_HDR* p_buf) {
  DispL2CCmd(p_buf, 1);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_buf);
}
