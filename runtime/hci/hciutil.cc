#include "runtime/hci/hciutil.h"

#include <atomic>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hci_vsc.h"
#include "runtime/hci/hcisu_trace.h"
#include "runtime/hci/userial.h"

namespace {

constexpr tBT_TRACE_TYPE kTrcDebug = 0x70004;
constexpr tBT_TRACE_TYPE kTrcErr = 0x70000;

// One change at a time: started in the transport task, completed in the
// protocol task (the mailbox hand-over orders the plain fields).
struct tHCIUTIL_CB {
  std::atomic<bool> pending{false};
  uint8_t baud = 0;
  tHCISU_CBACK p_cback = nullptr;
};
tHCIUTIL_CB hciutil_cb;

}  // namespace

uint8_t HCIUTIL_UpdateBaudRate(uint8_t baud, uint32_t /*param*/, tHCISU_CBACK p_cback) {
  const uint32_t rate = USERIAL_GetLineSpeed(baud);
  if (rate == 0) return 0;
  // A rate this side cannot take must never reach the controller: the two
  // ends would be left at different speeds.
  if (!userial_baud_has_tty_speed(baud)) {
    LogMsg(kTrcErr, "HCIUTIL_UpdateBaudRate: baud index %d (%u) cannot be set on the host UART", baud, rate);
    return 0;
  }
  if (hciutil_cb.pending.exchange(true)) {
    LOGMSG_LIMITED(kTrcErr, "HCIUTIL_UpdateBaudRate: a rate change is already pending");
    return 0;
  }
  hciutil_cb.baud = baud;
  hciutil_cb.p_cback = p_cback;
  uint8_t p[6];
  hvp::ByteWriter w(p, sizeof p);
  w.u8(0);
  w.u8(0);
  w.u32le(rate);
  const uint8_t st = ksn_vsc_send(HCI_VSC_UPDATE_BAUDRATE, sizeof p, p, hciutil_vs_baudrate_cback);
  if (st == HCI_VSC_SENT_NO_CBACK || st == HCI_VSC_STARTED) return 1;
  hciutil_cb.p_cback = nullptr;
  hciutil_cb.pending.store(false);
  return 0;
}

void hciutil_vs_baudrate_cback(tBTM_VSC_CMPL* p) {
  const uint8_t status = ksn_vsc_status(p);
  const uint8_t baud = hciutil_cb.baud;
  const tHCISU_CBACK p_cback = hciutil_cb.p_cback;
  hciutil_cb.p_cback = nullptr;
  // Cleared first: the callback may start the next change.
  hciutil_cb.pending.store(false);
  uint8_t result = 1;
  if (status == 0) {
    if (hcisu_hci_trace_level() > 4) LogMsg(kTrcDebug, "hciutil_vs_baudrate_cback baudrate %d", baud);
    tUSERIAL_IOCTL_DATA d{};
    d.baud = baud;
    USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_OP_BAUD_WR, &d);
    // A line that refused the new rate is a failed change, not a success.
    result = USERIAL_GetBaud() == baud ? 0 : 1;
  }
  if (p_cback != nullptr) p_cback(result);
}
