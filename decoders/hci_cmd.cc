// HCI command decoder.
#include "decoders/disp.h"
#include "decoders/hci_disp.h"
#include "decoders/hci_fmt.h"
#include "decoders/hci_layout.h"

// Turns a sent HCI command into trace lines. RPC_DispHciCmd reads the opcode and length byte,
// looks the opcode up with hcidisp_find_cmd and hands a reader over the parameters to
// HCIDispLayout, or to a plain array dump for vendor opcodes without a layout. The gate DispHciCmd
// calls it after its own switches pass.
const char* HCIGetVendorSpecDesc(uint16_t /*opcode*/) { return ""; }

const char* HCIGetCmdDescr(uint16_t opcode) {
  // A named table row wins over the vendor test, so a vendor opcode with its own row shows that
  // name.
  if (const tHCIDISP_LAYOUT* e = hcidisp_find_cmd(opcode); e != nullptr && e->name != nullptr) return e->name;
  if (HCI_IS_VENDOR_OPCODE(opcode)) return HCIGetVendorSpecDesc(opcode);
  return "?? Unknown ??";
}

void RPC_DispHciCmd(const BT_HDR* p_buf) {
  if (p_buf == nullptr || (ScrProtocolTraceFlag & KSN_PROTO_TRACE_HCI) == 0) return;
  BTDISP_LOCK_LOG();
  hci_trace_type.store(HCI_TRACE_CMD_SENT, std::memory_order_relaxed);
  HCIDispSeparator();

  hvp::ByteReader pkt(bt_hdr_data(p_buf), p_buf->len);
  if (!pkt.has(3)) {
    HCIDispLine("ERROR - parameter length wrong for the command opcode");
  } else {
    uint16_t opcode = pkt.u16le();
    uint8_t plen = pkt.u8();
    HCIDispLine("SENT Command to HCI. Name: %s  (Hex Code: 0x%04x  Param Len: %d) Ctrl(%d)", HCIGetCmdDescr(opcode),
                opcode, plen, p_buf->event & BT_SUB_EVT_MASK);
    if (plen != 0) HCIDispLine("Parameters");
    // The parameters are what the length byte claims, as far as the buffer holds them.
    hvp::ByteReader r = pkt.sub(plen < pkt.remaining() ? plen : pkt.remaining());
    const size_t avail = r.remaining();
    const tHCIDISP_LAYOUT* layout = hcidisp_find_cmd(opcode);
    bool check = true;
    bool known = true;
    if (layout != nullptr && (layout->flags & HCIDISP_LAYOUT) != 0) {
      HCIDispLayout(*layout, r);
      check = (layout->flags & HCIDISP_NO_LEN_CHECK) == 0;
    } else if (HCI_IS_VENDOR_OPCODE(opcode)) {
      HCIDispArray1("Vendor Specific Params", r, static_cast<int>(avail));
    } else {
      HCIDispLine("Error - Unknown HCI command: %u [0x%02x] Length: %d", opcode, opcode, plen);
      known = false;
    }
    // The bytes consumed must equal the claimed length. With plen 7 but only 5 bytes held, avail
    // is 5, so at most 5 can be consumed and the error is shown.
    if (known && check && (!r.ok() || avail - r.remaining() != plen)) {
      HCIDispLine("ERROR - parameter length wrong for the command opcode");
    }
  }
  HCIDispSeparator();
  BTDISP_UNLOCK_LOG();
}
