// RFCOMM frames: the frame checking sequence, the builders of every frame
// and control message sent, and the parsers of received frames and control
// messages. Received bytes are read only through the bounds-checked reader.
#include <array>
#include <cstring>

#include "rfcomm/rfc_int.h"
#include "runtime/gki/byte_io.h"

namespace {

// CRC-8 of TS 07.10: x^8 + x^2 + x + 1, least significant bit first.
constexpr std::array<uint8_t, 256> make_crc_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    // 0xE0 is the polynomial 0x07 with its bits reversed, as the shift runs towards bit 0. Entry 1
    // goes 0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07, 0xE3 and ends at 0x91, the value asserted below.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : static_cast<uint8_t>(crc >> 1);
    t[i] = crc;
  }
  return t;
}

}  // namespace

constexpr std::array<uint8_t, 256> rfc_crctable = make_crc_table();
static_assert(rfc_crctable[1] == 0x91 && rfc_crctable[255] == 0xCF);

namespace {

// C/R bit of a frame the local side sends.
uint8_t cr_bit(const tRFC_MCB* p_mcb, bool is_command) {
  // The bit depends on both role and direction: the initiator sets it on commands and the
  // responder on responses. An initiator's SABME carries 1 and its UA carries 0; for the other
  // side it is the reverse. is_peer_command applies the same rule from the receiving end.
  return (p_mcb->is_initiator != 0) == is_command ? RFCOMM_CR_MASK : 0;
}

// A received frame's C/R as a command from the peer.
bool is_peer_command(const tRFC_MCB* p_mcb, uint8_t cr) { return cr == (p_mcb->is_initiator ? 0 : 1); }

bool valid_dlci(uint8_t dlci) { return dlci == 0 || (dlci >= RFCOMM_MIN_DLCI && dlci <= RFCOMM_MAX_DLCI); }

uint8_t dlci_byte(uint8_t dlci) { return static_cast<uint8_t>((dlci << RFCOMM_SHIFT_DLCI) | RFCOMM_DLCI_BYTE_BITS); }

// The DLCI byte of an RPN, RLS or MSC value: bits 0 and 1 set, DLCI 2..61.
bool dlci_byte_ok(uint8_t b) {
  uint8_t dlci = b >> RFCOMM_SHIFT_DLCI;
  return (b & RFCOMM_DLCI_BYTE_BITS) == RFCOMM_DLCI_BYTE_BITS && dlci >= RFCOMM_MIN_DLCI && dlci <= RFCOMM_MAX_DLCI;
}

// Takes a pool buffer and sets every header field, since senders read the offset and
// layer_specific later. The offset reserves room in front for headers still to be added. On an
// empty pool the result is null and the callers drop their frame.
BT_HDR* get_frame_buf(uint16_t offset) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  if (p == nullptr) return nullptr;
  p->event = 0;
  p->offset = offset;
  p->len = 0;
  p->layer_specific = 0;
  return p;
}

// Bytes a buffer holds behind its BT_HDR, 0 when unknown.
uint16_t payload_room(BT_HDR* p_buf) {
  uint16_t size = GKI_get_buf_size(p_buf);
  // An unknown or too small size gives 0, which makes the room checks in the senders fail instead
  // of letting the subtraction wrap.
  return size > BT_HDR_SIZE ? static_cast<uint16_t>(size - BT_HDR_SIZE) : 0;
}

// Builds a frame without information: address, control, a zero length with EA set, and the FCS. An
// initiator's SABME on DLCI 0 starts 03 3F 01. The frame goes through the command queue, so it may
// wait while L2CAP is congested.
void send_supervisory(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t ctrl, bool is_command) {
  BT_HDR* p = get_frame_buf(RFCOMM_CTRL_FRAME_OFFSET);
  if (p == nullptr) return;
  uint8_t* d = bt_hdr_data(p);
  hvp::ByteWriter w(d, 4);
  w.u8(static_cast<uint8_t>((dlci << RFCOMM_SHIFT_DLCI) | cr_bit(p_mcb, is_command) | RFCOMM_EA));
  w.u8(ctrl);
  w.u8(RFCOMM_EA);  // length 0
  // These frames have the FCS cover address, control and length, so those three bytes must be
  // written first.
  w.u8(rfc_calc_fcs(3, d));
  p->len = 4;
  rfc_check_send_cmd(p_mcb, p);
}

// A control message: type byte, 1-byte length and value written at
// RFCOMM_CMD_OFFSET, sent as a UIH on DLCI 0.
void send_mx(tRFC_MCB* p_mcb, uint8_t type, bool is_command, const uint8_t* p_val, uint8_t len) {
  // The value starts two bytes after this offset, and rfc_send_buf_uih later puts the UIH header
  // in front of the type byte. The one-byte length form limits the value to 127 bytes; longer TEST
  // values are framed by rfc_send_test.
  BT_HDR* p = get_frame_buf(RFCOMM_CMD_OFFSET);
  if (p == nullptr) return;
  hvp::ByteWriter w(bt_hdr_data(p), static_cast<size_t>(2) + len);
  // Inside a control message the C/R bit is simply 1 for a command, whichever side sends it. The
  // role-dependent bit belongs to the address byte of the enclosing frame.
  w.u8(static_cast<uint8_t>(type | (is_command ? RFCOMM_CR_MASK : 0) | RFCOMM_EA));
  w.u8(static_cast<uint8_t>((len << RFCOMM_SHIFT_LENGTH1) | RFCOMM_EA));
  w.bytes(p_val, len);
  p->len = static_cast<uint16_t>(w.pos());
  rfc_send_buf_uih(p_mcb, RFCOMM_MX_DLCI, p);
}

}  // namespace

uint8_t rfc_calc_fcs(uint16_t len, const uint8_t* p) {
  if (len == 0 || p == nullptr) return 0;
  uint8_t fcs = 0xFF;
  for (uint16_t i = 0; i < len; ++i) fcs = rfc_crctable[fcs ^ p[i]];
  // The result is the one's complement of the register, which is what the check relies on.
  return static_cast<uint8_t>(0xFF - fcs);
}

BOOLEAN rfc_check_fcs(uint16_t len, const uint8_t* p, uint8_t received_fcs) {
  uint8_t fcs = 0xFF;
  for (uint16_t i = 0; p != nullptr && i < len; ++i) fcs = rfc_crctable[fcs ^ p[i]];
  // With a matching FCS the index is fcs ^ (0xFF - fcs), which is 0xFF for any data, so one table
  // entry identifies every good frame.
  return rfc_crctable[fcs ^ received_fcs] == RFCOMM_FCS_OK;
}

void rfc_send_sabme(tRFC_MCB* p_mcb, uint8_t dlci) { send_supervisory(p_mcb, dlci, RFCOMM_SABME | RFCOMM_PF, true); }
void rfc_send_ua(tRFC_MCB* p_mcb, uint8_t dlci) { send_supervisory(p_mcb, dlci, RFCOMM_UA | RFCOMM_PF, false); }
void rfc_send_disc(tRFC_MCB* p_mcb, uint8_t dlci) { send_supervisory(p_mcb, dlci, RFCOMM_DISC | RFCOMM_PF, true); }
void rfc_send_dm(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN pf) {
  // A DM can go out with or without P/F, unlike the other supervisory frames here, which set it
  // unconditionally.
  send_supervisory(p_mcb, dlci, static_cast<uint8_t>(RFCOMM_DM | (pf ? RFCOMM_PF : 0)), false);
}

BOOLEAN rfc_send_credit(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t credit) {
  BT_HDR* p = get_frame_buf(RFCOMM_CTRL_FRAME_OFFSET);
  if (p == nullptr) return FALSE;
  uint8_t* d = bt_hdr_data(p);
  hvp::ByteWriter w(d, 5);
  w.u8(static_cast<uint8_t>((dlci << RFCOMM_SHIFT_DLCI) | cr_bit(p_mcb, true) | RFCOMM_EA));
  // P/F on a UIH of a data DLC announces a credit byte after the length. That byte is not counted
  // in the length field, which stays 0.
  w.u8(RFCOMM_UIH | RFCOMM_PF);
  w.u8(RFCOMM_EA);  // no information
  w.u8(credit);
  w.u8(rfc_calc_fcs(2, d));
  p->len = 5;
  // TRUE means the frame was written, queued or merged into a waiting credit frame; FALSE means
  // the credits did not go out and the caller still has to account for them.
  return rfc_check_send_cmd(p_mcb, p);
}

// Frames a buffer in place and takes ownership of it on every path. For a data DLC, layer_specific
// carries the credits to grant on entry. Control messages on DLCI 0 go through the command queue
// and report success even if the queue drops them, while data goes straight to L2CAP and returns
// its result.
uint8_t rfc_send_buf_uih(tRFC_MCB* p_mcb, uint8_t dlci, BT_HDR* p_buf) {
  if (p_buf == nullptr) return L2CAP_DW_FAILED;
  const uint8_t credits = dlci != RFCOMM_MX_DLCI ? static_cast<uint8_t>(p_buf->layer_specific) : 0;
  const uint16_t len = p_buf->len;
  const bool long_len = len > RFCOMM_MAX_LEN1;
  // Address, control and one length byte make 3, with one more each for a long length and for
  // credits. 200 bytes with 5 credits need a header of 5 and give a frame of 206 bytes with the
  // FCS.
  const uint16_t hdr = static_cast<uint16_t>(3 + (long_len ? 1 : 0) + (credits != 0 ? 1 : 0));
  // The header goes in front of the data and the FCS behind it; a buffer
  // without that room (and the lower layers' headroom) is not sent.
  if (p_mcb == nullptr || p_buf->offset < hdr + L2CAP_MIN_OFFSET ||
      static_cast<uint32_t>(p_buf->offset) + len + 1 > payload_room(p_buf) || len > RFCOMM_MAX_MTU) {
    RFCOMM_PEER_ERROR("rfc_send_buf_uih no room dlci:%d len:%d offset:%d", dlci, len, p_buf->offset);
    GKI_freebuf(p_buf);
    return L2CAP_DW_FAILED;
  }
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - hdr);
  uint8_t* d = bt_hdr_data(p_buf);
  hvp::ByteWriter w(d, hdr);
  w.u8(static_cast<uint8_t>((dlci << RFCOMM_SHIFT_DLCI) | cr_bit(p_mcb, true) | RFCOMM_EA));
  w.u8(credits != 0 ? RFCOMM_UIH | RFCOMM_PF : RFCOMM_UIH);
  if (long_len) {
    // The shift leaves EA clear, which says a second length byte follows. For 200 the bytes are
    // 0x90 and 0x01, read back as 72 + 128.
    w.u8(static_cast<uint8_t>(len << RFCOMM_SHIFT_LENGTH1));
    w.u8(static_cast<uint8_t>(len >> RFCOMM_SHIFT_LENGTH2));
  } else {
    w.u8(static_cast<uint8_t>((len << RFCOMM_SHIFT_LENGTH1) | RFCOMM_EA));
  }
  if (credits != 0) w.u8(credits);
  hvp::ByteWriter tail(d + hdr + len, 1);
  // The FCS of a UIH covers just address and control, so neither the length, the credits nor the
  // data affect it.
  tail.u8(rfc_calc_fcs(2, d));
  p_buf->len = static_cast<uint16_t>(len + hdr + 1);
  // The credits now sit in the header; the field is cleared so that the lower layer does not see
  // them.
  p_buf->layer_specific = 0;
  if (dlci == RFCOMM_MX_DLCI) {
    rfc_check_send_cmd(p_mcb, p_buf);
    return L2CAP_DW_SUCCESS;
  }
  // The command queue calls the trace gate itself when it writes, so the call is needed here just
  // for data frames.
  rfc_trace_gate(p_buf, 0);
  return AMP_DataWrite(p_mcb->lcid, p_buf);
}

// For a response the priority is read from the shared rfc_frame, so it has to be sent while the PN
// being answered is still the last one parsed there.
void rfc_send_pn(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN is_command, uint16_t mtu, uint8_t cl, uint8_t k) {
  uint8_t v[RFCOMM_MX_PN_LEN];
  hvp::ByteWriter w(v, sizeof(v));
  w.u8(dlci & RFCOMM_PN_DLCI_MASK);
  w.u8(static_cast<uint8_t>(RFCOMM_PN_FRAME_TYPE_UIH | (cl & RFCOMM_PN_CONV_LAYER_MASK)));
  // A response repeats the priority of the command it answers.
  w.u8(is_command ? 0 : static_cast<uint8_t>(rfc_cb.rfc_frame.pn.priority & RFCOMM_PN_PRIORITY_MASK));
  w.u8(0);  // T1
  w.u16le(mtu);
  w.u8(0);  // N2
  w.u8(k & RFCOMM_PN_K_MASK);
  send_mx(p_mcb, RFCOMM_MX_PN, is_command, v, sizeof(v));
}

void rfc_send_rpn(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN is_command, const tPORT_STATE* p_pars, uint16_t mask) {
  uint8_t v[RFCOMM_MX_RPN_LEN];
  hvp::ByteWriter w(v, sizeof(v));
  w.u8(dlci_byte(dlci));
  // Without parameters the value is the DLCI byte alone, which asks the peer for its current
  // settings. With them it grows to the full form, and the written length passed to send_mx tells
  // the two apart.
  if (p_pars != nullptr) {
    w.u8(p_pars->baud_rate);
    w.u8(static_cast<uint8_t>(((p_pars->byte_size & RFCOMM_RPN_BITS_MASK) << RFCOMM_RPN_BITS_SHIFT) |
                              ((p_pars->stop_bits & RFCOMM_RPN_STOP_BITS_MASK) << RFCOMM_RPN_STOP_BITS_SHIFT) |
                              ((p_pars->parity & RFCOMM_RPN_PARITY_MASK) << RFCOMM_RPN_PARITY_SHIFT) |
                              ((p_pars->parity_type & RFCOMM_RPN_PARITY_TYPE_MASK) << RFCOMM_RPN_PARITY_TYPE_SHIFT)));
    w.u8(p_pars->fc_type & RFCOMM_FC_MASK);
    w.u8(p_pars->xon_char);
    w.u8(p_pars->xoff_char);
    w.u16le(mask);
  }
  send_mx(p_mcb, RFCOMM_MX_RPN, is_command, v, static_cast<uint8_t>(w.pos()));
}

void rfc_send_msc(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN is_command, const tPORT_CTRL* p_pars) {
  if (p_pars == nullptr) return;
  const uint8_t s = p_pars->modem_signal;
  uint8_t signals = RFCOMM_EA;
  if (p_pars->fc) signals |= RFCOMM_MSC_FC;
  if (s & PORT_DTRDSR_ON) signals |= RFCOMM_MSC_RTC;
  if (s & PORT_CTSRTS_ON) signals |= RFCOMM_MSC_RTR;
  if (s & PORT_RING_ON) signals |= RFCOMM_MSC_IC;
  if (s & PORT_DCD_ON) signals |= RFCOMM_MSC_DV;
  uint8_t v[RFCOMM_MX_MSC_LEN_WITH_BREAK] = {dlci_byte(dlci), signals,
                                             static_cast<uint8_t>((p_pars->break_signal << RFCOMM_MSC_SHIFT_BREAK) | 0x03)};
  // The break byte is always built but sent only for a nonzero break_signal, by choosing the
  // longer length.
  send_mx(p_mcb, RFCOMM_MX_MSC, is_command, v,
          p_pars->break_signal != 0 ? RFCOMM_MX_MSC_LEN_WITH_BREAK : RFCOMM_MX_MSC_LEN_NO_BREAK);
}

void rfc_send_rls(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN is_command, uint8_t status) {
  uint8_t v[RFCOMM_MX_RLS_LEN] = {dlci_byte(dlci), static_cast<uint8_t>(status | RFCOMM_RLS_ERROR)};
  send_mx(p_mcb, RFCOMM_MX_RLS, is_command, v, sizeof(v));
}

void rfc_send_fcon(tRFC_MCB* p_mcb, BOOLEAN is_command) { send_mx(p_mcb, RFCOMM_MX_FCON, is_command, nullptr, 0); }
void rfc_send_fcoff(tRFC_MCB* p_mcb, BOOLEAN is_command) { send_mx(p_mcb, RFCOMM_MX_FCOFF, is_command, nullptr, 0); }

void rfc_send_nsc(tRFC_MCB* p_mcb) {
  const auto& n = rfc_cb.rfc_frame.nsc;
  // Rebuilds the type byte of the refused command from the fields rfc_process_mx_message saved,
  // including its C/R bit. The NSC itself goes out as a response.
  uint8_t v[RFCOMM_MX_NSC_LEN] = {static_cast<uint8_t>((n.type & RFCOMM_MX_TYPE_MASK) | (n.cr ? RFCOMM_CR_MASK : 0) |
                                                       (n.ea ? RFCOMM_EA : 0))};
  send_mx(p_mcb, RFCOMM_MX_NSC, false, v, sizeof(v));
}

// Sends p_buf's data as a TEST value and owns the buffer from here on, freeing it when the value
// cannot be sent. It writes its own type and length because a value above 127 bytes needs the
// two-byte length, making the inner header 3 bytes instead of 2.
void rfc_send_test(tRFC_MCB* p_mcb, BOOLEAN is_command, BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  const uint16_t len = p_buf->len;
  const uint16_t mx_hdr = len > RFCOMM_MAX_LEN1 ? 3 : 2;
  // A value (the peer's own, in an echo) that the peer's channel cannot carry back.
  if (static_cast<uint32_t>(len) + mx_hdr > p_mcb->peer_l2cap_mtu) {
    RFCOMM_PEER_WARNING("Test value of %d bytes above the peer's frame limit %d", len, p_mcb->peer_l2cap_mtu);
    GKI_freebuf(p_buf);
    return;
  }
  // The value moves to RFCOMM_TEST_OFFSET so both headers fit in front; a
  // buffer without room behind it for the FCS is copied into a fresh one.
  const uint16_t room = payload_room(p_buf);
  if (p_buf->offset < RFCOMM_TEST_OFFSET || static_cast<uint32_t>(p_buf->offset) + len + 1 > room) {
    const uint32_t need = static_cast<uint32_t>(RFCOMM_TEST_OFFSET) + len + 1;
    if (need <= room) {
      // Source and destination lie in the same buffer and may overlap, so this has to be memmove.
      // The offset changes afterwards because bt_hdr_data reads it.
      std::memmove(reinterpret_cast<uint8_t*>(p_buf + 1) + RFCOMM_TEST_OFFSET, bt_hdr_data(p_buf), len);
      p_buf->offset = RFCOMM_TEST_OFFSET;
    } else {
      BT_HDR* p_new = nullptr;
      // The size is compared in 32 bits before it is narrowed for GKI_getbuf; a larger sum would
      // otherwise wrap to a small allocation.
      if (need + BT_HDR_SIZE <= GKI_MAX_BUF_SIZE) p_new = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(need + BT_HDR_SIZE)));
      if (p_new == nullptr) {
        GKI_freebuf(p_buf);
        return;
      }
      *p_new = {0, len, RFCOMM_TEST_OFFSET, 0};
      std::memcpy(bt_hdr_data(p_new), bt_hdr_data(p_buf), len);
      GKI_freebuf(p_buf);
      p_buf = p_new;
    }
  }
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - mx_hdr);
  hvp::ByteWriter w(bt_hdr_data(p_buf), mx_hdr);
  w.u8(static_cast<uint8_t>(RFCOMM_MX_TEST | (is_command ? RFCOMM_CR_MASK : 0) | RFCOMM_EA));
  if (mx_hdr == 3) {
    w.u8(static_cast<uint8_t>(len << RFCOMM_SHIFT_LENGTH1));
    w.u8(static_cast<uint8_t>(len >> RFCOMM_SHIFT_LENGTH2));
  } else {
    w.u8(static_cast<uint8_t>((len << RFCOMM_SHIFT_LENGTH1) | RFCOMM_EA));
  }
  p_buf->len = static_cast<uint16_t>(len + mx_hdr);
  p_buf->layer_specific = 0;
  rfc_send_buf_uih(p_mcb, RFCOMM_MX_DLCI, p_buf);
}

// Checks one received frame and returns its event. On success the buffer is narrowed to the
// information field, without header, credit byte or FCS. On a bad frame the buffer's offset and
// length are untouched, but p_frame may be partly filled. The buffer is not freed here in either
// case.
uint8_t rfc_parse_data(tRFC_MCB* p_mcb, tRFC_FRAME_INFO* p_frame, BT_HDR* p_buf) {
  const uint8_t* p_start = bt_hdr_data(p_buf);
  const uint16_t total = p_buf->len;
  // This early test covers just the three bytes read next. A frame of exactly three bytes passes
  // it and is refused below, as nothing is left for the FCS.
  if (total <= 2) {
    RFCOMM_PEER_ERROR("Bad Length1: %d", total);
    return RFC_EVT_BAD_FRAME;
  }
  hvp::ByteReader r(p_start, total);
  const uint8_t addr = r.u8();
  p_frame->dlci = addr >> RFCOMM_SHIFT_DLCI;
  p_frame->cr = (addr & RFCOMM_CR_MASK) ? 1 : 0;
  p_frame->ea = addr & RFCOMM_EA;
  if (!p_frame->ea) {
    RFCOMM_PEER_ERROR("Bad Address(EA must be 1)");
    return RFC_EVT_BAD_FRAME;
  }
  const uint8_t ctrl = r.u8();
  p_frame->type = ctrl & RFCOMM_CTRL_MASK;
  p_frame->pf = (ctrl & RFCOMM_PF) ? 1 : 0;
  p_frame->credit = 0;
  const uint8_t len1 = r.u8();
  uint16_t length = len1 >> RFCOMM_SHIFT_LENGTH1;
  // A clear EA bit means a second byte holds the upper bits: 0x90 then 0x01 gives 72 + 128 = 200.
  if (!(len1 & RFCOMM_EA)) length = static_cast<uint16_t>(length + (r.u8() << RFCOMM_SHIFT_LENGTH2));
  // What lies between the header and the FCS byte.
  int remaining = static_cast<int>(r.remaining()) - 1;
  if (!r.ok() || remaining < 0) {
    RFCOMM_PEER_ERROR("Bad Length2 %d %d", remaining < 0 ? 0 : remaining, length);
    return RFC_EVT_BAD_FRAME;
  }
  hvp::ByteReader tail(p_start, total);
  // A second reader fetches the last byte, so the first one keeps its position at the start of the
  // information.
  tail.skip(static_cast<size_t>(total) - 1);
  const uint8_t fcs = tail.u8();
  size_t hdr_len = r.pos();
  // A credit byte is expected only with credit-based flow, on a data DLC and with P/F set. Under
  // other flow schemes the P/F bit does not change the layout.
  if (p_mcb->flow == PORT_FC_CREDIT && p_frame->type == RFCOMM_UIH && p_frame->dlci != RFCOMM_MX_DLCI &&
      p_frame->pf) {
    if (remaining < 1) {
      RFCOMM_PEER_ERROR("Bad Length2 %d %d", remaining, length);
      return RFC_EVT_BAD_FRAME;
    }
    p_frame->credit = r.u8();
    ++hdr_len;
    --remaining;
  }
  // The length field must match exactly, with the credit byte already taken out. A 15-byte frame
  // holding 10 data bytes and a credit leaves 12 after its 3-byte header, 11 without the FCS and
  // 10 without the credit.
  if (remaining != length) {
    RFCOMM_PEER_ERROR("Bad Length2 %d %d", remaining, length);
    return RFC_EVT_BAD_FRAME;
  }
  const bool command = is_peer_command(p_mcb, p_frame->cr);
  uint8_t event;
  switch (p_frame->type) {
    // A SABM or DISC for a DLCI that names no channel (1, 62, 63) is still a
    // request: it goes on to be answered DM, not left to the peer's timer.
    case RFCOMM_SABME:
      if (!command || length != 0 || !p_frame->pf || !rfc_check_fcs(3, p_start, fcs)) {
        RFCOMM_PEER_ERROR("Bad SABME");
        return RFC_EVT_BAD_FRAME;
      }
      event = RFC_EVT_SABME;
      break;
    case RFCOMM_UA:
      if (command || length != 0 || !p_frame->pf || !valid_dlci(p_frame->dlci) || !rfc_check_fcs(3, p_start, fcs)) {
        RFCOMM_PEER_ERROR("Bad UA");
        return RFC_EVT_BAD_FRAME;
      }
      event = RFC_EVT_UA;
      break;
    case RFCOMM_DM:
      // P/F is not required, since a DM may also be sent unasked.
      if (command || length != 0 || !valid_dlci(p_frame->dlci) || !rfc_check_fcs(3, p_start, fcs)) {
        RFCOMM_PEER_ERROR("Bad DM");
        return RFC_EVT_BAD_FRAME;
      }
      event = RFC_EVT_DM;
      break;
    case RFCOMM_DISC:
      if (!command || length != 0 || !p_frame->pf || !rfc_check_fcs(3, p_start, fcs)) {
        RFCOMM_PEER_ERROR("Bad DISC");
        return RFC_EVT_BAD_FRAME;
      }
      event = RFC_EVT_DISC;
      break;
    case RFCOMM_UIH:
      if (!valid_dlci(p_frame->dlci)) {
        RFCOMM_PEER_ERROR("Bad UIH - invalid DLCI");
        return RFC_EVT_BAD_FRAME;
      }
      // The FCS length follows the frame type: two bytes for UIH, three for the supervisory frames
      // above. Sharing one length between them would reject good frames.
      if (!rfc_check_fcs(2, p_start, fcs)) {
        RFCOMM_PEER_ERROR("Bad UIH - FCS");
        return RFC_EVT_BAD_FRAME;
      }
      // Some peers mark their UIH frames as responses; they are taken all the same.
      if (!command) RFCOMM_PEER_ERROR("Bad UIH - response");
      event = RFC_EVT_UIH;
      break;
    default:
      return RFC_EVT_BAD_FRAME;
  }
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + hdr_len);
  p_buf->len = length;
  return event;
}

// Parses one control message from a UIH on DLCI 0 into the shared rfc_frame and calls its handler.
// It owns the buffer: parsed messages free it, while TEST hands it on. Cases that break out reach
// the common end, where the buffer is freed and a command is answered with NSC.
void rfc_process_mx_message(tRFC_MCB* p_mcb, BT_HDR* p_buf) {
  tRFC_FRAME_INFO* p_frame = &rfc_cb.rfc_frame;
  hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
  const uint8_t type_byte = r.u8();
  const uint8_t ea = type_byte & RFCOMM_EA;
  const uint8_t cr = (type_byte & RFCOMM_CR_MASK) ? 1 : 0;
  const uint8_t type = type_byte & RFCOMM_MX_TYPE_MASK;
  if (!ea || p_buf->len == 0) {
    RFCOMM_PEER_ERROR("Illegal MX Frame ea:%d len:%d", ea, p_buf->len);
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t len1 = r.u8();
  uint16_t length = len1 >> RFCOMM_SHIFT_LENGTH1;
  if (!(len1 & RFCOMM_EA)) length = static_cast<uint16_t>(length + (r.u8() << RFCOMM_SHIFT_LENGTH2));
  // The message must fill the frame exactly; trailing bytes or a second message in the same frame
  // make it bad, and it is dropped without an NSC.
  if (!r.ok() || length != r.remaining()) {
    RFCOMM_PEER_ERROR("Bad MX frame");
    GKI_freebuf(p_buf);
    return;
  }
  // Saved before the type is examined, because rfc_send_nsc at the end rebuilds the refused type
  // byte from these fields.
  p_frame->nsc.ea = ea;
  p_frame->nsc.cr = cr;
  p_frame->nsc.type = type;
  hvp::ByteReader v = r.sub(length);
  bool good = false;

  switch (type) {
    case RFCOMM_MX_PN: {
      if (length != RFCOMM_MX_PN_LEN) break;
      auto& pn = p_frame->pn;
      pn.dlci = v.u8() & RFCOMM_PN_DLCI_MASK;
      const uint8_t b1 = v.u8();
      pn.frame_type = b1 & 0x0F;
      pn.conv_layer = b1 & RFCOMM_PN_CONV_LAYER_MASK;
      pn.priority = v.u8() & RFCOMM_PN_PRIORITY_MASK;
      pn.t1 = v.u8();
      pn.mtu = v.u16le();
      pn.n2 = v.u8();
      pn.k = v.u8() & RFCOMM_PN_K_MASK;
      // A peer offering more than a frame can carry is answered with the size
      // taken (a PN answer may lower N1), not refused as an unknown command.
      if (cr && pn.mtu > RFCOMM_MAX_MTU) pn.mtu = RFCOMM_MAX_MTU;
      // After the clamp above, the upper limit can fail just for a response, where an oversized
      // MTU is refused rather than lowered.
      if (!v.ok() || pn.dlci < RFCOMM_MIN_DLCI || pn.dlci > RFCOMM_MAX_DLCI || pn.mtu < RFCOMM_MIN_MTU ||
          pn.mtu > RFCOMM_MAX_MTU) {
        RFCOMM_PEER_ERROR("Bad PN frame");
        break;
      }
      // The fields are already copied into rfc_frame, so the buffer can go back to its pool before
      // the handler allocates any for its answer.
      GKI_freebuf(p_buf);
      rfc_process_pn(p_mcb, cr, p_frame);
      return;
    }
    case RFCOMM_MX_FCON:
      if (length != RFCOMM_MX_FCON_LEN) break;
      GKI_freebuf(p_buf);
      rfc_process_fcon(p_mcb, cr);
      return;
    case RFCOMM_MX_FCOFF:
      if (length != RFCOMM_MX_FCOFF_LEN) break;
      GKI_freebuf(p_buf);
      rfc_process_fcoff(p_mcb, cr);
      return;
    case RFCOMM_MX_TEST:
      if (length == 0) break;
      // The buffer is narrowed to the value, which the echo reuses.
      p_buf->offset = static_cast<uint16_t>(p_buf->offset + (p_buf->len - length));
      p_buf->len = length;
      p_frame->test.p_data = bt_hdr_data(p_buf);
      p_frame->test.data_len = length;
      // A command's own buffer becomes the echo, while a response goes to the handler; either call
      // takes over the buffer, so the common free must not be reached.
      if (cr) {
        rfc_send_test(p_mcb, FALSE, p_buf);
      } else {
        rfc_process_test_rsp(p_mcb, p_buf);
      }
      return;
    case RFCOMM_MX_MSC: {
      const uint8_t b0 = v.u8();
      if (length < RFCOMM_MX_MSC_LEN_NO_BREAK || !dlci_byte_ok(b0)) {
        RFCOMM_PEER_ERROR("Bad MSC frame");
        break;
      }
      auto& msc = p_frame->msc;
      msc.dlci = b0 >> RFCOMM_SHIFT_DLCI;
      msc.signals = v.u8();
      // Reset for each message, since rfc_frame is shared and would otherwise show the break of an
      // earlier MSC.
      msc.break_present = 0;
      msc.break_duration = 0;
      if (length == RFCOMM_MX_MSC_LEN_WITH_BREAK) {
        const uint8_t brk = v.u8();
        msc.break_present = (brk & RFCOMM_MSC_BREAK_PRESENT) ? 1 : 0;
        msc.break_duration = brk >> RFCOMM_MSC_SHIFT_BREAK;
      }
      GKI_freebuf(p_buf);
      rfc_process_msc(p_mcb, cr, p_frame);
      return;
    }
    case RFCOMM_MX_NSC:
      if (length != RFCOMM_MX_NSC_LEN) break;
      // Marks the message as handled although it leaves by break, so that an NSC carrying the
      // command bit is not answered with another NSC.
      good = true;
      rfc_process_nsc(p_mcb, p_frame);
      break;
    case RFCOMM_MX_RPN: {
      if (length != RFCOMM_MX_RPN_REQ_LEN && length != RFCOMM_MX_RPN_LEN) {
        RFCOMM_PEER_ERROR("Bad RPN frame");
        break;
      }
      const uint8_t b0 = v.u8();
      if (!dlci_byte_ok(b0)) {
        RFCOMM_PEER_ERROR("Bad RPN frame");
        break;
      }
      auto& rpn = p_frame->rpn;
      rpn.dlci = b0 >> RFCOMM_SHIFT_DLCI;
      rpn.is_request = length == RFCOMM_MX_RPN_REQ_LEN;
      // The one-byte form carries no settings. The other rpn fields then still hold values from an
      // earlier message, so a handler must look at is_request before reading them.
      if (!rpn.is_request) {
        rpn.baud_rate = v.u8();
        const uint8_t b2 = v.u8();
        rpn.byte_size = (b2 >> RFCOMM_RPN_BITS_SHIFT) & RFCOMM_RPN_BITS_MASK;
        rpn.stop_bits = (b2 >> RFCOMM_RPN_STOP_BITS_SHIFT) & RFCOMM_RPN_STOP_BITS_MASK;
        rpn.parity = (b2 >> RFCOMM_RPN_PARITY_SHIFT) & RFCOMM_RPN_PARITY_MASK;
        rpn.parity_type = (b2 >> RFCOMM_RPN_PARITY_TYPE_SHIFT) & RFCOMM_RPN_PARITY_TYPE_MASK;
        rpn.fc_type = v.u8() & RFCOMM_FC_MASK;
        rpn.xon_char = v.u8();
        rpn.xoff_char = v.u8();
        rpn.param_mask = v.u16le() & RFCOMM_RPN_PM_MASK;
      }
      GKI_freebuf(p_buf);
      rfc_process_rpn(p_mcb, cr, rpn.is_request, p_frame);
      return;
    }
    case RFCOMM_MX_RLS: {
      const uint8_t b0 = v.u8();
      if (length != RFCOMM_MX_RLS_LEN || !dlci_byte_ok(b0)) break;
      p_frame->rls.dlci = b0 >> RFCOMM_SHIFT_DLCI;
      p_frame->rls.line_status = v.u8() & 0xFE;
      GKI_freebuf(p_buf);
      rfc_process_rls(p_mcb, cr, p_frame);
      return;
    }
    default:
      break;
  }
  GKI_freebuf(p_buf);
  // Only commands are answered; a malformed or unknown response is dropped silently.
  if (!good && cr) rfc_send_nsc(p_mcb);
}
