/*
 * Encodes vendor commands for the controller and starts them on the HCI command path. The wrappers
 * check the arguments that need it, then pass either the caller's bytes or a small stack array
 * through one helper to ksn_vsc_send. That function copies the parameters into a pool buffer
 * behind the completion callback, so the stack arrays need not outlive the call. The buffer then
 * goes straight to hcic_send_cmd in BTU_TASK, or by message to that task from any other.
 */
#include "runtime/hci/hci_vsc.h"

#include <cstring>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

constexpr tBT_TRACE_TYPE kTrcErr = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_ERROR);

// Sends {params} under opcode; the common tail of every wrapper.
uint8_t send_built(uint16_t opcode, const uint8_t* p, size_t len, tBTM_VSC_CMPL_CBACK* p_cback) {
  // The narrowing needs len to be at most 255. The longest wrapper, ksn_vsc_write_ram, reaches
  // exactly 4 + 251 = 255.
  return ksn_vsc_send(opcode, static_cast<uint8_t>(len), p, p_cback);
}

}  // namespace

uint8_t ksn_vsc_send(uint16_t opcode, uint8_t param_len, const uint8_t* p_params, tBTM_VSC_CMPL_CBACK* p_cback) {
  if (param_len != 0 && p_params == nullptr) return HCI_VSC_ILLEGAL_VALUE;
  auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  if (p_buf == nullptr) {
    LOGMSG_LIMITED(kTrcErr, "ksn_vsc_send: no buffer for opcode 0x%04x", opcode);
    return HCI_VSC_NO_RESOURCES;
  }
  // The callback word sits in front of the command (the queue's layout).
  std::memcpy(p_buf + 1, &p_cback, HCIC_VSC_CBACK_SIZE);
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  // A non-zero offset is what hcic_get_vsc_cback tests before it reads the callback word; it also
  // places the preamble behind that word.
  p_buf->offset = HCIC_VSC_CBACK_SIZE;
  p_buf->len = static_cast<uint16_t>(HCIC_PREAMBLE_SIZE + param_len);
  hvp::ByteWriter w(bt_hdr_data(p_buf), p_buf->len);
  // Masking to the low ten bits lets a bare OCF and a full opcode give the same result: 0x0001 and
  // 0xFC01 both go out as 0xFC01.
  w.u16le(static_cast<uint16_t>(HCI_GRP_VENDOR_SPECIFIC | (opcode & 0x03FF)));
  w.u8(param_len);
  w.bytes(p_params, param_len);
  if (GKI_get_taskid() == BTU_TASK) {
    // On failure hcic_send_cmd has already freed the buffer, so there is nothing to release here.
    if (!hcic_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p_buf)) return HCI_VSC_NO_RESOURCES;
  } else {
    // The command queue is the protocol task's own: hand the command over.
    p_buf->event = BT_EVT_TO_BTU_HCI_CMD | LOCAL_BR_EDR_CONTROLLER_ID;
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_buf);
  }
  return p_cback != nullptr ? HCI_VSC_STARTED : HCI_VSC_SENT_NO_CBACK;
}

uint8_t ksn_vsc_status(const tBTM_VSC_CMPL* p) {
  if (p == nullptr || p->p_param_buf == nullptr || p->param_len == 0) return 0x1F;
  return p->p_param_buf[0];
}

// The six bytes are copied as given, unlike the BD_ADDR builders in hcicmds.cc, which reverse
// them. The caller must supply wire order.
uint8_t QMX77XX_set_bd_addr(const uint8_t* p_wire_addr, tBTM_VSC_CMPL_CBACK* p_cback) {
  if (p_wire_addr == nullptr) return HCI_VSC_ILLEGAL_VALUE;
  return send_built(HCI_VSC_WRITE_BD_ADDR, p_wire_addr, BD_ADDR_LEN, p_cback);
}

// Four commands share this opcode and are told apart by the first byte: 1 and 2 for registers, 4
// and 5 for memory.
uint8_t ksn_vsc_super_peek_bluerf(uint8_t reg, tBTM_VSC_CMPL_CBACK* p_cback) {
  const uint8_t p[] = {1, reg};
  return send_built(HCI_VSC_SUPER_PEEK_POKE, p, sizeof p, p_cback);
}

uint8_t ksn_vsc_super_poke_bluerf(uint8_t reg, uint8_t value, tBTM_VSC_CMPL_CBACK* p_cback) {
  const uint8_t p[] = {2, reg, value};
  return send_built(HCI_VSC_SUPER_PEEK_POKE, p, sizeof p, p_cback);
}

uint8_t ksn_vsc_super_peek_armmem(uint32_t addr, tBTM_VSC_CMPL_CBACK* p_cback) {
  uint8_t p[5];
  hvp::ByteWriter w(p, sizeof p);
  w.u8(4);
  w.u32le(addr);
  return send_built(HCI_VSC_SUPER_PEEK_POKE, p, sizeof p, p_cback);
}

uint8_t ksn_vsc_super_poke_armmem(uint32_t addr, uint32_t value, tBTM_VSC_CMPL_CBACK* p_cback) {
  uint8_t p[9];
  hvp::ByteWriter w(p, sizeof p);
  w.u8(5);
  w.u32le(addr);
  w.u32le(value);
  return send_built(HCI_VSC_SUPER_PEEK_POKE, p, sizeof p, p_cback);
}

uint8_t ksn_vsc_write_local_features(const uint8_t* p_features, tBTM_VSC_CMPL_CBACK* p_cback) {
  if (p_features == nullptr) return HCI_VSC_ILLEGAL_VALUE;
  return send_built(HCI_VSC_WRITE_LOCAL_FEATURES, p_features, 8, p_cback);
}

uint8_t QMX77XX_set_tx_carrier_frequency(const uint8_t* p_params, tBTM_VSC_CMPL_CBACK* p_cback) {
  if (p_params == nullptr) return HCI_VSC_ILLEGAL_VALUE;
  return send_built(HCI_VSC_SET_TX_CARRIER_FREQ, p_params, 5, p_cback);
}

uint8_t QMX77XX_set_encryption_key_size(uint16_t size, tBTM_VSC_CMPL_CBACK* p_cback) {
  uint8_t p[2];
  hvp::ByteWriter(p, sizeof p).u16le(size);
  return send_built(HCI_VSC_SET_ENCRYPTION_KEY_SIZE, p, sizeof p, p_cback);
}

// The array has room for 1 + 2 * 11 = 23 bytes, but just the part written is sent: a count of 3
// gives 7 bytes.
uint8_t QMX77XX_write_rf_reprogramming_table(const tQMX77XX_RF_REPROG_TABLE* p_table, tBTM_VSC_CMPL_CBACK* p_cback) {
  if (p_table == nullptr || p_table->count > QMX77XX_RF_REPROG_MAX) return HCI_VSC_ILLEGAL_VALUE;
  uint8_t p[1 + 2 * QMX77XX_RF_REPROG_MAX];
  hvp::ByteWriter w(p, sizeof p);
  w.u8(p_table->count);
  for (uint8_t i = 0; i < p_table->count; ++i) w.u16le(p_table->entries[i]);
  return send_built(HCI_VSC_WRITE_RF_REPROG_TABLE, p, w.pos(), p_cback);
}

// Both counts lead, then the slots, then the entries. With n = 2 and m = 3 the length is 2 + 4 + 6
// = 12 bytes.
uint8_t QMX77XX_write_rf_attenuation_table(const tQMX77XX_RF_ATTEN_TABLE* p_table, tBTM_VSC_CMPL_CBACK* p_cback) {
  if (p_table == nullptr || p_table->n > QMX77XX_RF_ATTEN_SLOTS || p_table->m > QMX77XX_RF_ATTEN_ENTRIES)
    return HCI_VSC_ILLEGAL_VALUE;
  uint8_t p[2 + 2 * (QMX77XX_RF_ATTEN_SLOTS + QMX77XX_RF_ATTEN_ENTRIES)];
  hvp::ByteWriter w(p, sizeof p);
  w.u8(p_table->n);
  w.u8(p_table->m);
  for (uint8_t i = 0; i < p_table->n; ++i) w.u16le(p_table->slots[i]);
  for (uint8_t i = 0; i < p_table->m; ++i) w.u16le(p_table->entries[i]);
  return send_built(HCI_VSC_WRITE_RF_ATTEN_TABLE, p, w.pos(), p_cback);
}

uint8_t QMX77XX_write_uart_clock_setting(uint8_t setting, tBTM_VSC_CMPL_CBACK* p_cback) {
  const uint8_t p = (setting == 1 || setting == 2) ? setting : 1;
  return send_built(HCI_VSC_WRITE_UART_CLOCK_SETTING, &p, 1, p_cback);
}

// The cut to 251 bytes is not visible in the result, so a caller with more data must split it and
// advance addr itself.
uint8_t ksn_vsc_write_ram(uint32_t addr, uint16_t len, const uint8_t* p_data, tBTM_VSC_CMPL_CBACK* p_cback) {
  if (len != 0 && p_data == nullptr) return HCI_VSC_ILLEGAL_VALUE;
  const uint16_t n = len > KSN_VSC_WRITE_RAM_MAX ? KSN_VSC_WRITE_RAM_MAX : len;
  uint8_t p[4 + KSN_VSC_WRITE_RAM_MAX];
  hvp::ByteWriter w(p, sizeof p);
  w.u32le(addr);
  w.bytes(p_data, n);
  return send_built(HCI_VSC_WRITE_RAM, p, w.pos(), p_cback);
}

uint8_t ksn_vsc_read_ram(uint32_t addr, uint8_t len, tBTM_VSC_CMPL_CBACK* p_cback) {
  uint8_t p[5];
  hvp::ByteWriter w(p, sizeof p);
  w.u32le(addr);
  w.u8(len);
  return send_built(HCI_VSC_READ_RAM, p, sizeof p, p_cback);
}

// The two flags become bits 0 and 1, so both set gives 0x03. Success is HCI_VSC_SENT_NO_CBACK,
// since no callback is passed.
uint8_t QMX77XX_set_pcm_mute(BOOLEAN flag, BOOLEAN mute) {
  const uint8_t p = static_cast<uint8_t>((flag ? 0x01 : 0) | (mute ? 0x02 : 0));
  return send_built(HCI_VSC_SET_PCM_MUTE, &p, 1, nullptr);
}
