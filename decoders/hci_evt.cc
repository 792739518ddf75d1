// HCI event decoder.
#include "decoders/disp.h"
#include "decoders/hci_disp.h"
#include "decoders/hci_fmt.h"
#include "decoders/hci_layout.h"

namespace {

constexpr uint8_t kEvtConnComplete = 0x03;
constexpr uint8_t kEvtDiscComplete = 0x05;
constexpr uint8_t kEvtCmdComplete = 0x0E;
constexpr uint8_t kEvtCmdStatus = 0x0F;
// Highest code looked up in hcidisp_evt_name. The table is indexed by the raw event code with no
// further check, so this bound must stay below the table's size.
constexpr uint8_t kEvtLastDecoded = 0x4D;
constexpr uint8_t kEvtText = 0xEF;
constexpr uint8_t kEvtVendor = 0xFF;
constexpr uint16_t kOpReset = 0x0C03;

bool cmd_code_line(hvp::ByteReader& r, uint16_t* opcode) {
  if (!r.has(2)) return r.skip(2);
  *opcode = r.u16le();
  HCIDispLine("%40s : 0x%04x  (%s)", "Cmd Code", *opcode, HCIGetCmdDescr(*opcode));
  return true;
}

// The handle field of a Connection / Disconnection Complete, for the hook.
uint16_t peek_handle(const hvp::ByteReader& r) {
  // Works on a copy, so the caller's reader still stands at the status byte when the layout is
  // displayed afterwards. Parameters 00 2A 00 skip the status and give 0x002A; fewer than three
  // bytes give 0.
  hvp::ByteReader p = r;
  p.skip(1);
  return p.has(2) ? p.u16le() : 0;
}

}  // namespace

void HCIDispEvtCode(const char* name, uint8_t code, uint8_t param_len, uint8_t ctrl_id) {
  HCIDispLine("RCVD Event from HCI. Name: %s  (Hex Code: 0x%02x  Param Len: %d) Ctrl(%d)", name, code, param_len,
              ctrl_id);
  if (param_len != 0) HCIDispLine("Parameters");
}

uint16_t HCIDispCmdCompl(hvp::ByteReader& r) {
  uint16_t opcode = 0;
  if (!HCIDisp1("Num HCI Cmd Packets", r) || !cmd_code_line(r, &opcode)) return opcode;
  if (HCI_IS_VENDOR_OPCODE(opcode)) {
    HCIDispArray1("Return Parameters", r, static_cast<int>(r.remaining()));
  } else if (const tHCIDISP_LAYOUT* layout = hcidisp_find_ret(opcode)) {
    HCIDispLayout(*layout, r);
  } else {
    HCIDispLine("Error - Unknown HCI command: %u [0x%02x]", opcode, opcode);
  }
  // Runs after the return parameters are shown and does not look at the status they carried.
  if (opcode == kOpReset) thru_acl_change(0, 2);
  return opcode;
}

void RPC_DispHciEvt(const BT_HDR* p_buf) {
  if (p_buf == nullptr || (ScrProtocolTraceFlag & KSN_PROTO_TRACE_HCI) == 0) return;
  BTDISP_LOCK_LOG();
  // Stored before the first line is printed, since HCIDispLine tags its output with this value.
  // The log lock is held from here on, and each return below has to release it.
  hci_trace_type.store(HCI_TRACE_EVT, std::memory_order_relaxed);
  HCIDispSeparator();

  hvp::ByteReader pkt(bt_hdr_data(p_buf), p_buf->len);
  if (!pkt.has(2)) {
    HCIDispLine("ERROR - parameter length wrong for the event code");
    HCIDispSeparator();
    BTDISP_UNLOCK_LOG();
    return;
  }
  const uint8_t code = pkt.u8();
  const uint8_t plen = pkt.u8();
  const uint8_t ctrl = p_buf->event & BT_SUB_EVT_MASK;
  // Bounds the parameters by both the declared length and the bytes present: plen 10 with 6 bytes
  // left gives a 6-byte reader, and the length test at the end still compares against 10.
  hvp::ByteReader r = pkt.sub(plen < pkt.remaining() ? plen : pkt.remaining());
  const size_t avail = r.remaining();
  bool check = true;

  if (code <= kEvtLastDecoded) {
    HCIDispEvtCode(hcidisp_evt_name[code], code, plen, ctrl);
    if (code == kEvtCmdComplete) {
      // A completion for opcode 0 (flow control) may carry anything after it.
      uint16_t opcode = HCIDispCmdCompl(r);
      check = !r.ok() || opcode != 0;
    } else if (code == kEvtCmdStatus) {
      uint16_t opcode = 0;
      HCIDispStatus(r) && HCIDisp1("Num HCI Cmd Packets", r) && cmd_code_line(r, &opcode);
    } else {
      if (code == kEvtConnComplete) thru_acl_change(peek_handle(r), 1);
      if (code == kEvtDiscComplete) thru_acl_change(peek_handle(r), 0);
      if (const tHCIDISP_LAYOUT* layout = hcidisp_find_evt(code)) {
        HCIDispLayout(*layout, r);
        check = (layout->flags & HCIDISP_NO_LEN_CHECK) == 0;
      }
    }
  } else if (code == kEvtVendor) {
    HCIDispEvtCode("HCI_Vendor_Specific", code, plen, ctrl);
    HCIDispArray1("Parameters", r, static_cast<int>(avail));
    check = false;
  } else if (code == kEvtText) {
    // Text from the second parameter byte on, bounded by the parameters.
    r.skip(1);
    auto text = r.rest();
    // 255 parameter bytes at most, less the skipped one, leave 254. An escape takes four
    // characters, so 1016 characters and the terminator fit.
    char out[256 * 4 + 1];
    HCIDispEscapeText(text.data(), static_cast<int>(text.size()), out, sizeof out);
    HCIDispLine("%s", out);
    BTDISP_UNLOCK_LOG();
    return;
  } else {
    HCIDispLine("Error - Unknown HCI event: %u [0x%02x] Length: %d", code, code, plen);
    check = false;
  }

  // The bytes consumed must equal the declared length, which catches both a cut packet and bytes
  // left over: plen 4 with 3 bytes read prints the error either way.
  if (check && (!r.ok() || avail - r.remaining() != plen)) {
    HCIDispLine("ERROR - parameter length wrong for the event code");
  }
  HCIDispSeparator();
  BTDISP_UNLOCK_LOG();
}
