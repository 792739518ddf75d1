/*
 * Drives a patch download as a state machine in one control block. Each vendor command's
 * completion returns to qmx7731_prm_command_complete_cback, which checks status and opcode against
 * the state and sends the next command. A built-in image runs through to the launch by itself;
 * otherwise the caller answers QMX7731_PRM_NEXT with QMX7731_PrmLoadData and finishes with
 * QMX7731_PrmLaunchRam. QMX7731_PrmInit comes first, as it resets the block and stores the
 * callback. The block has no lock, so calls and completions must share one task.
 */
#include "runtime/hci/prm_ldr.h"

#include <cstring>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hci_vsc.h"

const uint8_t* qmx7731_patchram = nullptr;
uint16_t qmx7731_patch_ram_length = 0;
uint8_t qmx7731_patchram_format = QMX7731_PRM_FORMAT_HCD;

namespace {

constexpr tBT_TRACE_TYPE kTrcApi = 0x70002;
// The controller's settling times after the minidriver and the launch.
uint32_t g_minidrv_wait_ms = 50;
uint32_t g_launch_wait_ms = 250;

struct tQMX7731_PRM_CB {
  uint8_t state;
  uint8_t internal;
  uint16_t patch_length;
  // Borrowed, not copied: the data must stay in place until the piece is finished.
  const uint8_t* p_patch_data;
  // Offset of the next unsent byte within the piece in hand.
  uint16_t patch_pos;
  tQMX7731_PRM_CBACK p_cback;
  uint32_t ram_addr;
  uint8_t format;
};
tQMX7731_PRM_CB qmx7731_prm_cb;

void report(uint8_t code, uint32_t addr = 0, uint16_t len = 0) {
  if (qmx7731_prm_cb.p_cback != nullptr) qmx7731_prm_cb.p_cback(code, addr, len);
}

bool send(uint16_t opcode, const uint8_t* p, uint16_t len) {
  const uint8_t st = ksn_vsc_send(opcode, static_cast<uint8_t>(len), p, qmx7731_prm_command_complete_cback);
  // Only a started command counts, because the loader moves on by completions alone and would
  // stall without one.
  return st == HCI_VSC_STARTED;
}

// A record of the file that is not a vendor command goes out as it is (the
// vendor path would force it into the vendor group). The command queue only
// hands vendor completions to the loader, so its completion never reaches
// here: the download ends with a failure, as that completion would end it.
bool send_plain_record(uint16_t opcode, const uint8_t* p, uint8_t len) {
  auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  if (p_buf == nullptr) return false;
  std::memset(p_buf + 1, 0, HCIC_VSC_CBACK_SIZE);  // no completion callback
  p_buf->event = BT_EVT_TO_BTU_HCI_CMD | LOCAL_BR_EDR_CONTROLLER_ID;
  p_buf->layer_specific = 0;
  p_buf->offset = HCIC_VSC_CBACK_SIZE;
  p_buf->len = static_cast<uint16_t>(HCIC_PREAMBLE_SIZE + len);
  hvp::ByteWriter w(bt_hdr_data(p_buf), p_buf->len);
  w.u16le(opcode);
  w.u8(len);
  w.bytes(p, len);
  LogMsg(kTrcApi, "qmx7731_prm: patch record 0x%04x is not a vendor command, sent as it is; download ends", opcode);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_buf);
  report(QMX7731_PRM_FAILED);
  // True although the download ended: the failure is already reported, and false would make the
  // completion handler report it again.
  return true;
}

void send_launch_ram() {
  qmx7731_prm_cb.state = QMX7731_PRM_ST_LAUNCHING;
  uint8_t p[4];
  hvp::ByteWriter(p, sizeof p).u32le(QMX7731_PRM_LAUNCH_ADDR);
  if (!send(HCI_VSC_LAUNCH_RAM, p, sizeof p)) report(QMX7731_PRM_FAILED);
}

}  // namespace

// The next command of the data in hand. False (nothing sent) when the data
// holds no whole record or the command could not be queued.
static bool qmx7731_prm_send_next_patch() {
  tQMX7731_PRM_CB& cb = qmx7731_prm_cb;
  hvp::ByteReader r(cb.p_patch_data, cb.patch_length);
  r.skip(cb.patch_pos);
  if (cb.format == QMX7731_PRM_FORMAT_HCD) {
    const uint16_t opcode = r.u16le();
    const uint8_t plen = r.u8();
    auto params = r.view(plen);
    if (!r.ok()) {
      LogMsg(kTrcApi, "qmx7731_prm: truncated patch record at %u", cb.patch_pos);
      return false;
    }
    // Moved only once the whole record is known to be there. The 3 is opcode and length byte: a
    // record at 0 with 10 parameter bytes moves the position to 13.
    cb.patch_pos = static_cast<uint16_t>(cb.patch_pos + 3 + plen);
    if (!HCI_IS_VENDOR_OPCODE(opcode)) return send_plain_record(opcode, params.data(), plen);
    // An image may carry its own launch record. Its completion must be judged as a launch, since
    // the loading state accepts only RAM writes.
    if (opcode == HCI_VSC_LAUNCH_RAM) cb.state = QMX7731_PRM_ST_LAUNCHING;
    return send(opcode, params.data(), plen);
  }
  // A raw piece of 600 bytes goes out as 250, 250 and 100, written at ram_addr plus 0, 250 and
  // 500.
  const uint16_t n = static_cast<uint16_t>(
      r.remaining() < QMX7731_PRM_RAW_PIECE ? r.remaining() : QMX7731_PRM_RAW_PIECE);
  auto data = r.view(n);
  if (!r.ok() || n == 0) return false;
  // Address and data make at most 254 bytes, which fits the 8-bit length that send() passes on.
  uint8_t p[4 + QMX7731_PRM_RAW_PIECE];
  hvp::ByteWriter w(p, sizeof p);
  w.u32le(cb.ram_addr + cb.patch_pos);
  w.bytes(data);
  cb.patch_pos = static_cast<uint16_t>(cb.patch_pos + n);
  return send(HCI_VSC_WRITE_RAM, p, static_cast<uint16_t>(w.pos()));
}

void qmx7731_prm_set_waits(uint32_t minidrv_ms, uint32_t launch_ms) {
  g_minidrv_wait_ms = minidrv_ms;
  g_launch_wait_ms = launch_ms;
}

void qmx7731_prm_set_builtin(const uint8_t* p_image, uint16_t len) {
  qmx7731_patchram = p_image;
  qmx7731_patch_ram_length = p_image != nullptr ? len : 0;
}

uint8_t QMX7731_PrmInit(tQMX7731_PRM_CBACK p_cback, uint8_t internal, uint32_t ram_addr, uint8_t format) {
  LogMsg(kTrcApi, "QMX7731_PRM_Init");
  tQMX7731_PRM_CB& cb = qmx7731_prm_cb;
  cb = tQMX7731_PRM_CB{};
  cb.p_cback = p_cback;
  cb.internal = internal != 0 ? 1 : 0;
  cb.ram_addr = ram_addr != 0 ? ram_addr : QMX7731_PRM_DEFAULT_ADDR;
  if (cb.internal) {
    cb.p_patch_data = qmx7731_patchram;
    cb.patch_length = qmx7731_patch_ram_length;
    // The built-in image brings its own format; the format argument counts only for data from the
    // caller.
    cb.format = qmx7731_patchram_format;
    if (cb.patch_length == 0 || cb.p_patch_data == nullptr) {
      // No image to load: the caller must hear so, or it waits for ever.
      LogMsg(kTrcApi, "QMX7731_PRM_Init: no built-in patch");
      report(QMX7731_PRM_FAILED);
      return 0;
    }
  } else {
    cb.format = format;
  }
  cb.state = QMX7731_PRM_ST_MINIDRV_REQ;
  if (!send(HCI_VSC_DOWNLOAD_MINIDRV, nullptr, 0)) {
    report(QMX7731_PRM_FAILED);
    return 0;
  }
  return 1;
}

uint8_t QMX7731_PrmLoadData(const uint8_t* p_data, uint16_t len) {
  tQMX7731_PRM_CB& cb = qmx7731_prm_cb;
  if ((cb.state != QMX7731_PRM_ST_MINIDRV_READY && cb.state != QMX7731_PRM_ST_LOADED) || p_data == nullptr ||
      len == 0)
    return 0;
  const uint8_t before = cb.state;
  cb.p_patch_data = p_data;
  cb.patch_length = len;
  // Each piece is read from its start, so an HCD piece must hold whole records; one split across
  // two pieces is rejected as truncated.
  cb.patch_pos = 0;
  // Set before sending, because a launch record moves the state on to launching and that must not
  // be overwritten.
  cb.state = QMX7731_PRM_ST_LOADING;
  if (!qmx7731_prm_send_next_patch()) {
    cb.state = before;  // nothing went out: the caller still decides
    cb.p_patch_data = nullptr;
    cb.patch_length = 0;
    return 0;
  }
  return 1;
}

uint8_t QMX7731_PrmLaunchRam() {
  if (qmx7731_prm_cb.state != QMX7731_PRM_ST_LOADED) return 0;
  LogMsg(kTrcApi, "Externl patch download completed, starting launching ram");
  send_launch_ram();
  return 1;
}

uint8_t QMX7731_PRM_Get_State() { return qmx7731_prm_cb.state; }
void QMX7731_PRM_Reset_H5() {}

void qmx7731_prm_command_complete_cback(tBTM_VSC_CMPL* p) {
  tQMX7731_PRM_CB& cb = qmx7731_prm_cb;
  const uint8_t status = ksn_vsc_status(p);
  const uint16_t opcode = p != nullptr ? p->opcode : 0;
  if (status != 0) {
    report(QMX7731_PRM_FAILED);
    return;
  }
  switch (cb.state) {
    case QMX7731_PRM_ST_MINIDRV_REQ:
      if (opcode != HCI_VSC_DOWNLOAD_MINIDRV) {
        report(QMX7731_PRM_FAILED);
        return;
      }
      // Set before the report, so the callback may call QMX7731_PrmLoadData straight away.
      cb.state = QMX7731_PRM_ST_MINIDRV_READY;
      LogMsg(kTrcApi, "Minidrv download completed");
      // Blocks the calling task for the wait, so no patch data goes out before it is over.
      GKI_delay(g_minidrv_wait_ms);
      if (cb.internal) {
        cb.state = QMX7731_PRM_ST_LOADING;
        if (!qmx7731_prm_send_next_patch()) report(QMX7731_PRM_FAILED);
      } else {
        report(QMX7731_PRM_NEXT);
      }
      return;
    case QMX7731_PRM_ST_LOADING:
      if (opcode != HCI_VSC_WRITE_RAM) {
        report(QMX7731_PRM_FAILED);
        return;
      }
      // The piece is not used up yet, so the next command follows without troubling the caller.
      if (cb.patch_pos < cb.patch_length) {
        if (!qmx7731_prm_send_next_patch()) report(QMX7731_PRM_FAILED);
        return;
      }
      cb.state = QMX7731_PRM_ST_LOADED;
      if (cb.internal) {
        LogMsg(kTrcApi, "Internal patch download completed, starting launching ram");
        send_launch_ram();
      } else {
        // The address is saved and advanced before the report, as the callback may load the next
        // piece at once. A 1000-byte piece at 0x85D00 is reported with that address, and the next
        // one starts at 0x860E8.
        const uint32_t addr = cb.ram_addr;
        cb.ram_addr += cb.patch_length;
        report(QMX7731_PRM_NEXT, addr, cb.patch_length);
      }
      return;
    case QMX7731_PRM_ST_LAUNCHING: {
      if (opcode != HCI_VSC_LAUNCH_RAM) {
        report(QMX7731_PRM_FAILED);
        return;
      }
      LogMsg(kTrcApi, "Launch RAM successful");
      GKI_delay(g_launch_wait_ms);
      // Copied out before the block is cleared. Clearing first leaves the loader idle, so the
      // callback may start a new download that is not wiped afterwards.
      const tQMX7731_PRM_CBACK p_cback = cb.p_cback;
      cb = tQMX7731_PRM_CB{};
      if (p_cback != nullptr) p_cback(QMX7731_PRM_LAUNCHED, 0, 0);
      return;
    }
    default:
      // A successful completion in an idle or waiting state changes nothing.
      return;
  }
}
