#include "adaptation/btapp/btapp_dm_ctrl.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <span>

#include "adaptation/btapp/btapp_dm_co.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

constexpr tBT_TRACE_TYPE kCtrlApi = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kCtrlError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
// The memory command's own header: access type and address.
constexpr size_t kPeekPokeHdr = 5;
// Command and sub-command, then the header, before any data.
constexpr uint32_t kPeekPokeMin = 4 + kPeekPokeHdr;
constexpr int kSecModeMax = 6;

int hvp_if_handle = -1;

// A local program's share: messages posted and not yet handled, and memory
// commands waiting for their completion. Beyond it commands are dropped, so
// a flood cannot take the pools the HCI path needs.
constexpr int kPostedMax = 8;
constexpr int kPeekPokeMax = 4;
std::atomic<int> posted{0};
// Protocol task only. A completion lost to a flush of the command queue is
// given up after twice the command timeout, so the share cannot leak away.
int peek_poke_pending = 0;
std::chrono::steady_clock::time_point peek_poke_last;
constexpr auto kPeekPokeStale = std::chrono::seconds(2 * BTU_CMD_CMPL_TIMEOUT);

// What the server thread hands to the protocol task.
struct tBTAPP_DM_CTRL_MSG {
  BT_HDR hdr;
  uint16_t cmd;
  uint16_t sub_cmd;
  uint8_t len;  // bytes of vsc
  uint8_t vsc[255];
};

void super_peek_poke_cback(tBTM_VSC_CMPL* p) {
  if (peek_poke_pending > 0) --peek_poke_pending;
  peek_poke_last = std::chrono::steady_clock::now();
  if (p == nullptr) return;
  const uint16_t n = p->p_param_buf != nullptr ? p->param_len : 0;
  LOGMSG_LIMITED(kCtrlApi, "%s: opcode = 0x%04x, len = %d, status = %d, data = 0x%x", "super_peek_poke_cback",
                 p->opcode, n, n > 0 ? p->p_param_buf[0] : -1, n > 1 ? p->p_param_buf[1] : 0);
  uint8_t out[10 + 255];
  const uint16_t k = n < 255 ? n : 255;
  hvp::ByteWriter w(out, sizeof out);
  w.u32le(static_cast<uint32_t>(k) + 6);
  w.u16le(BTAPP_DM_CMD_VSC);
  w.u16le(BTAPP_DM_SUBCMD_PEEK_POKE);
  w.u16le(k);
  if (k != 0) w.bytes(p->p_param_buf, k);
  HVP_IF_CtrlSend(hvp_if_handle, SUB_DM, HVPIF_DM_EVT, out, static_cast<int>(w.pos()));
}

void super_peek_poke(const tBTAPP_DM_CTRL_MSG& m) {
  const auto now = std::chrono::steady_clock::now();
  if (peek_poke_pending >= kPeekPokeMax && now - peek_poke_last > kPeekPokeStale) peek_poke_pending = 0;
  if (peek_poke_pending >= kPeekPokeMax) {
    LOGMSG_LIMITED(kCtrlError, "%s: %d memory commands outstanding, command dropped", "super_peek_poke",
                   peek_poke_pending);
    return;
  }
  const tBTM_STATUS st = BTM_VendorSpecificCommand(HCI_CMD_PEEK_MEM, m.len, m.vsc, super_peek_poke_cback);
  if (st > BTM_CMD_STARTED) {
    LogMsg(kCtrlError, "%s: BTM_VendorSpecificCommand[HCI_CMD_PEEK_MEM]-> error %d", "super_peek_poke", st);
    return;
  }
  ++peek_poke_pending;
  peek_poke_last = now;
}

void post(const tBTAPP_DM_CTRL_MSG& m) {
  if (posted.fetch_add(1) >= kPostedMax) {
    posted.fetch_sub(1);
    LOGMSG_LIMITED(kCtrlError, "%s: %d commands waiting, command 0x%04x dropped", "btapp_dm_on_rx_ctrl", kPostedMax,
                   m.cmd);
    return;
  }
  auto* p = static_cast<tBTAPP_DM_CTRL_MSG*>(GKI_getbuf(sizeof(tBTAPP_DM_CTRL_MSG)));
  if (p == nullptr) {
    posted.fetch_sub(1);
    LOGMSG_LIMITED(kCtrlError, "%s: no buffer, command 0x%04x dropped", "btapp_dm_on_rx_ctrl", m.cmd);
    return;
  }
  *p = m;
  p->hdr.event = BTAPP_DM_CTRL_EVT;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

}  // namespace

void btapp_dm_cmd_init() {
  btapp_dm_co_init();
  posted = 0;
  peek_poke_pending = 0;
  btu_register_event_range(BTAPP_DM_CTRL_EVT, btapp_dm_ctrl_evt);
  const int result = HVP_IF_RegisterSubSystem(&hvp_if_handle, SUB_DM, nullptr, btapp_dm_on_rx_ctrl);
  LogMsg(kCtrlApi, "%s: result = %d, hvp_if_handle = %d", "btapp_dm_cmd_init", result, hvp_if_handle);
}

void btapp_dm_on_rx_ctrl(int, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  if (msg_id != HVPIF_DM_CMD) {
    LOGMSG_LIMITED(kCtrlError, "%s: Oops, unknown id %d", "btapp_dm_on_rx_ctrl", msg_id);
    return;
  }
  hvp::ByteReader r(p_params, p_params != nullptr ? len : 0);
  const uint32_t cmd_len = r.u32le() & 0xFF;  // only the low byte counts
  tBTAPP_DM_CTRL_MSG m{};
  m.cmd = r.u16le();
  m.sub_cmd = r.u16le();
  if (!r.ok()) {
    LOGMSG_LIMITED(kCtrlError, "%s: message of %u bytes has no command", "btapp_dm_on_rx_ctrl", len);
    return;
  }
  LOGMSG_LIMITED(kCtrlApi, "%s: len = %d, cmd = 0x%04x, sub_cmd = 0x%04x", "btapp_dm_on_rx_ctrl",
                 static_cast<int>(cmd_len), m.cmd, m.sub_cmd);
  switch (m.cmd) {
    case BTAPP_DM_CMD_VSC: {
      if (m.sub_cmd != BTAPP_DM_SUBCMD_PEEK_POKE) {
        LOGMSG_LIMITED(kCtrlError, "%s: Oops, unknown sub_cmd 0x%x", "btapp_dm_on_rx_ctrl", m.sub_cmd);
        return;
      }
      // The length covers command, sub-command, access type and address at
      // least, and the message must hold every byte it counts.
      if (cmd_len < kPeekPokeMin || !r.has(cmd_len - 4)) {
        LOGMSG_LIMITED(kCtrlError, "%s: len = %d refused: the message holds %u bytes", "super_peek_poke",
                       static_cast<int>(cmd_len), len);
        return;
      }
      // Access type and address as received, then the data.
      const std::span<const uint8_t> body = r.view(cmd_len - 4);
      hvp::ByteReader hdr(body);
      const uint8_t acc_type = hdr.u8();
      const uint32_t addr = hdr.u32le();
      LOGMSG_LIMITED(kCtrlApi, "%s: acc_type = %d, addr = 0x%x, len = %d", "super_peek_poke", acc_type, addr,
                     static_cast<int>(cmd_len - kPeekPokeMin));
      m.len = static_cast<uint8_t>(body.size());
      std::memcpy(m.vsc, body.data(), body.size());
      post(m);
      return;
    }
    case BTAPP_DM_CMD_SET_SEC_MODE:
      post(m);
      return;
    default:
      LOGMSG_LIMITED(kCtrlError, "%s: Oops, unknown cmd 0x%x", "btapp_dm_on_rx_ctrl", m.cmd);
      return;
  }
}

void btapp_dm_ctrl_evt(BT_HDR* p_msg) {
  posted.fetch_sub(1);
  const auto* m = reinterpret_cast<const tBTAPP_DM_CTRL_MSG*>(p_msg);
  if (m->cmd == BTAPP_DM_CMD_VSC) {
    super_peek_poke(*m);
  } else if (m->cmd == BTAPP_DM_CMD_SET_SEC_MODE) {
    const uint8_t low = static_cast<uint8_t>(m->sub_cmd & 0xFF);
    const uint8_t mode = low < kSecModeMax ? low : 0;
    LogMsg(kCtrlApi, "%s: sec_mode = %d", "set_security_mode", mode);
    BTM_SetSecurityMode(mode);
  }
  GKI_freebuf(p_msg);
}
