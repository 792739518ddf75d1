// Test commands (HVPIF_TST_SEND_TST_CMD): stack commands, the btsnoop capture
// control and the FM noise floor; and the relay of vendor events.
#include <cstring>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/hvp_test.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "decoders/disp.h"
#include "devmgr/btm_api.h"
#include "platform/log.h"
#include "runtime/gki/byte_io.h"

// Tells by its result whether a receiver took the request; the noise-floor case below relies on
// that to take its flag back.
bool hvp_tst_fm_nfl(uint8_t param);

namespace {
constexpr const char* kTag = "HVP-BTAPP_TST";
}  // namespace

// Turns the capture control's true or false into 0 or -1. For 'S' this makes the return value the
// answer itself: 0 when DispBtSnoopIsOpen reports true, -1 when it does not.
int HVP_SnoopCmd(uint8_t id) {
  int ok = FALSE;
  switch (id) {
    case 'Q': ok = DispBtSnoopOpen(); break;
    case 'S': ok = DispBtSnoopIsOpen(); break;
    case 'R': ok = DispBtSnoopClose(); break;
    default:
      BTAPP_WARNING("HVP_SnoopCmd: Invalid event");
      return -1;
  }
  return ok ? 0 : -1;
}

// Selects by the low 16 bits alone, so 0x01000C3F lands in the AFH case; the class byte was
// already used by HVP_HandleApiCommands, which turns this 0 or -1 into the status byte 0 or 1.
int HVP_StackHciCmd(uint32_t cmd, uint16_t len, const uint8_t* p_data) {
  const uint16_t opcode = static_cast<uint16_t>(cmd & 0xFFFF);
  BTAPP_EVENT("HVP_StackHciCmd( cmd: x%x, len: %d)", cmd, len);
  switch (opcode) {
    case HVP_TST_OPC_SET_AFH: {
      // Absent bytes become 0, so p_data is never read past len; the length test on the next line
      // then keeps such a short command from reaching the protocol task.
      const uint8_t range[2] = {len > 0 ? p_data[0] : uint8_t{0}, len > 1 ? p_data[1] : uint8_t{0}};
      if (len >= 2 && hvp_tst_btu_call(HVP_TST_BTU_SET_AFH, 0, range, 2) == BTM_SUCCESS) return 0;
      BTAPP_WARNING("HVP_StackHciCmd(): SetAfhChannels failed (Range: 0-78, 255)");
      return -1;
    }
    case HVP_TST_OPC_SSP_DEBUG: {
      // An empty command yields mode 0, which the check below refuses like any value other than 4
      // or 5.
      const uint8_t mode = len > 0 ? p_data[0] : 0;
      if (mode != 4 && mode != 5) {
        BTAPP_WARNING("HVP_StackHciCmd(): WriteSSPDebug failed (values: 4: off, 5: on)");
        return -1;
      }
      // Debug keys let anyone on air read the link: said every time, whatever
      // the trace level.
      if (mode == 5)
        hvp_log_print(HVP_LOG_WARN, kTag,
                      "HVP_StackHciCmd(): simple pairing debug mode switched ON: links paired now use debug keys");
      hvp_tst_btu_call(HVP_TST_BTU_SEC_MODE, 0, &mode, 1);
      return 0;
    }
    default:
      BTAPP_WARNING("HVP_StackHciCmd( cmd: x%x) not handled", cmd);
      return -1;
  }
}

// Reads 14 header bytes (4 command, 8 skipped, 2 length) and then the data. A short header or a
// length beyond the mail returns -1 before anything runs, and no answer is sent.
int HVP_HandleApiCommands(const BT_HDR* p_msg) {
  hvp::ByteReader r(bt_hdr_data(p_msg), p_msg->len);
  const uint32_t cmd = r.u32le();
  r.u32le();  // return channel
  r.u32le();
  const uint16_t len = r.u16le();
  if (!r.ok() || !r.has(len)) return -1;
  const uint8_t* p_data = r.view(len).data();
  BTAPP_EVENT("HVP_HandleApiCommands( cmd: x%x, len: %d )", cmd, len);
  // For 0x01001804 this gives class 0x01, leaving 0x1804 as the stack opcode.
  const uint8_t cls = static_cast<uint8_t>(cmd >> 24);
  uint8_t out[8];
  hvp::ByteWriter w(out, sizeof out);
  switch (cls) {
    case HVP_TST_CLASS_STACK: {
      const int res = HVP_StackHciCmd(cmd, len, p_data);
      w.u32le(cmd);
      w.u16le(1);
      w.u8(res == 0 ? 0 : 1);
      break;
    }
    case HVP_TST_CLASS_SNOOP: {
      BTAPP_EVENT("HVP_HandleApiCommands:    HVP_SNOOP_CMD");
      const uint8_t id = len > 0 ? p_data[0] : 0;
      const int res = HVP_SnoopCmd(id);
      // Only the class goes back, as 0x03000000. With the length 2, the id and the status this
      // fills out's 8 bytes exactly, so a longer answer needs a larger buffer.
      w.u32le(static_cast<uint32_t>(HVP_TST_CLASS_SNOOP) << 24);
      w.u16le(2);
      w.u8(id);
      w.u8(res == 0 ? 0 : 1);
      break;
    }
    case HVP_TST_CLASS_NFL:
      BTAPP_EVENT("HVP_HandleApiCommands:    HVP_NFL_CMD");
      // Raised before the request, so it already stands if the result arrives during the call.
      hvp_isCmdFromTst = 1;
      if (!hvp_tst_fm_nfl(len > 0 ? p_data[0] : 0)) {
        // No FM receiver in this build: nothing will answer.
        hvp_isCmdFromTst = 0;
        BTAPP_WARNING("HVP_HandleApiCommands: no FM receiver for the noise floor");
      }
      // Leaves without the common send below, because out is still empty here.
      return 0;
    default:
      BTAPP_WARNING("HVP_HandleApiCommands( cmd: x%x ): unknown channel: x%x", cmd, cls);
      return -1;
  }
  if (hvp_tst_send(HVPIF_TST_SEND_TST_CMD_RSP, out, static_cast<int>(w.pos())) != 0)
    BTAPP_WARNING("HVP_HandleApiCommands(): HVP_IF_CtrlSend() failed");
  return 0;
}

// Cuts the event to 1145 data bytes, which with the 7 bytes in front fill out exactly (1152). The
// length field also counts the event code: 3 data bytes give length 4 and 10 bytes in all.
int HVP_SendApiRawHCIEvent(uint8_t event, uint16_t len, const uint8_t* p_data) {
  const uint16_t n = len < HVP_TST_MAX_EVT_DATA ? len : HVP_TST_MAX_EVT_DATA;
  BTAPP_EVENT("HVP_SendApiRawHCIEvent( event: x%x, len: %d, p[0]: x%x )", event, n, n > 0 ? p_data[0] : 0);
  uint8_t out[4 + 2 + 1 + HVP_TST_MAX_EVT_DATA];
  hvp::ByteWriter w(out, sizeof out);
  for (uint8_t b : {0xFF, 0xFF, 0x01, 0x02}) w.u8(b);
  w.u16le(static_cast<uint16_t>(n + 1));
  w.u8(event);
  if (n != 0) w.bytes(p_data, n);
  if (hvp_tst_send(HVPIF_TST_SEND_TST_CMD_RSP, out, static_cast<int>(w.pos())) != 0) {
    BTAPP_WARNING("HVP_SendApiRawHCIEvent(): HVP_IF_CtrlSend() failed");
    return -1;
  }
  return 0;
}
