// RFCOMM frame and multiplexer-command constants (the bytes on the wire).
#pragma once

#include <cstdint>

constexpr uint16_t BT_PSM_RFCOMM = 0x0003;

constexpr uint8_t RFCOMM_MX_DLCI = 0;
constexpr uint8_t RFCOMM_MIN_DLCI = 2;
constexpr uint8_t RFCOMM_MAX_DLCI = 61;
constexpr int RFCOMM_DLCI_TABLE_SIZE = 62;  // DLCIs 0..61

// Address byte.
constexpr uint8_t RFCOMM_EA = 0x01;
constexpr uint8_t RFCOMM_CR_MASK = 0x02;
constexpr uint8_t RFCOMM_SHIFT_DLCI = 2;

// Control byte: frame types with P/F masked off, and the P/F bit.
constexpr uint8_t RFCOMM_PF = 0x10;
constexpr uint8_t RFCOMM_SABME = 0x2F;
constexpr uint8_t RFCOMM_UA = 0x63;
constexpr uint8_t RFCOMM_DM = 0x0F;
constexpr uint8_t RFCOMM_DISC = 0x43;
constexpr uint8_t RFCOMM_UIH = 0xEF;
constexpr uint8_t RFCOMM_CTRL_MASK = 0xEF;  // control byte & this = type

// Length field.
constexpr uint8_t RFCOMM_SHIFT_LENGTH1 = 1;
constexpr uint8_t RFCOMM_SHIFT_LENGTH2 = 7;
constexpr uint16_t RFCOMM_MAX_LEN1 = 127;  // longest information with a 1-byte length

// Multiplexer command type byte: type bits (& 0xFC), C/R and EA.
constexpr uint8_t RFCOMM_MX_TYPE_MASK = 0xFC;
constexpr uint8_t RFCOMM_MX_PN = 0x80;
constexpr uint8_t RFCOMM_MX_PSC = 0x40;  // never sent; unknown to the parser
constexpr uint8_t RFCOMM_MX_CLD = 0xC0;  // never sent; unknown to the parser
constexpr uint8_t RFCOMM_MX_TEST = 0x20;
constexpr uint8_t RFCOMM_MX_FCON = 0xA0;
constexpr uint8_t RFCOMM_MX_FCOFF = 0x60;
constexpr uint8_t RFCOMM_MX_MSC = 0xE0;
constexpr uint8_t RFCOMM_MX_NSC = 0x10;
constexpr uint8_t RFCOMM_MX_RPN = 0x90;
constexpr uint8_t RFCOMM_MX_RLS = 0x50;
constexpr uint8_t RFCOMM_MX_SNC = 0xD0;  // never sent; unknown to the parser

// Value lengths.
constexpr uint8_t RFCOMM_MX_PN_LEN = 8;
constexpr uint8_t RFCOMM_MX_RPN_REQ_LEN = 1;
constexpr uint8_t RFCOMM_MX_RPN_LEN = 8;
constexpr uint8_t RFCOMM_MX_RLS_LEN = 2;
constexpr uint8_t RFCOMM_MX_MSC_LEN_NO_BREAK = 2;
constexpr uint8_t RFCOMM_MX_MSC_LEN_WITH_BREAK = 3;
constexpr uint8_t RFCOMM_MX_FCON_LEN = 0;
constexpr uint8_t RFCOMM_MX_FCOFF_LEN = 0;
constexpr uint8_t RFCOMM_MX_NSC_LEN = 1;

// PN value.
constexpr uint8_t RFCOMM_PN_DLCI_MASK = 0x3F;
constexpr uint8_t RFCOMM_PN_FRAME_TYPE_UIH = 0x00;
constexpr uint8_t RFCOMM_PN_CONV_LAYER_MASK = 0xF0;
constexpr uint8_t RFCOMM_PN_CONV_LAYER_TYPE_1 = 0x00;
constexpr uint8_t RFCOMM_PN_CONV_LAYER_CBFC_I = 0xF0;  // asks for credit-based flow
constexpr uint8_t RFCOMM_PN_CONV_LAYER_CBFC_R = 0xE0;  // accepts it
constexpr uint8_t RFCOMM_PN_PRIORITY_MASK = 0x3F;
constexpr uint8_t RFCOMM_PN_K_MASK = 0x07;
constexpr uint16_t RFCOMM_MIN_MTU = 23;
constexpr uint16_t RFCOMM_MAX_MTU = 32767;

// The DLCI byte of RPN, RLS and MSC values: EA and bit 1 set, DLCI in 2..7.
constexpr uint8_t RFCOMM_DLCI_BYTE_BITS = 0x03;

// RPN value.
constexpr uint8_t RFCOMM_RPN_BITS_MASK = 0x03;
constexpr uint8_t RFCOMM_RPN_BITS_SHIFT = 0;
constexpr uint8_t RFCOMM_RPN_STOP_BITS_MASK = 0x01;
constexpr uint8_t RFCOMM_RPN_STOP_BITS_SHIFT = 2;
constexpr uint8_t RFCOMM_RPN_PARITY_MASK = 0x01;
constexpr uint8_t RFCOMM_RPN_PARITY_SHIFT = 3;
constexpr uint8_t RFCOMM_RPN_PARITY_TYPE_MASK = 0x03;
constexpr uint8_t RFCOMM_RPN_PARITY_TYPE_SHIFT = 4;
constexpr uint8_t RFCOMM_FC_MASK = 0x3F;
// RPN parameter mask bits.
enum : uint16_t {
  RFCOMM_RPN_PM_BIT_RATE = 0x0001,
  RFCOMM_RPN_PM_DATA_BITS = 0x0002,
  RFCOMM_RPN_PM_STOP_BITS = 0x0004,
  RFCOMM_RPN_PM_PARITY = 0x0008,
  RFCOMM_RPN_PM_PARITY_TYPE = 0x0010,
  RFCOMM_RPN_PM_XON_CHAR = 0x0020,
  RFCOMM_RPN_PM_XOFF_CHAR = 0x0040,
  RFCOMM_RPN_PM_XONXOFF_ON_INPUT = 0x0100,
  RFCOMM_RPN_PM_XONXOFF_ON_OUTPUT = 0x0200,
  RFCOMM_RPN_PM_RTR_ON_INPUT = 0x0400,
  RFCOMM_RPN_PM_RTR_ON_OUTPUT = 0x0800,
  RFCOMM_RPN_PM_RTC_ON_INPUT = 0x1000,
  RFCOMM_RPN_PM_RTC_ON_OUTPUT = 0x2000,
  RFCOMM_RPN_PM_MASK = 0x3F7F,
  RFCOMM_RPN_PM_FC_MASK = 0x3F00,
  RFCOMM_RPN_PM_RTR = 0x0C00,
  RFCOMM_RPN_PM_RTC = 0x3000,
};
// Flow-control byte values the negotiation proposes.
constexpr uint8_t RFCOMM_FC_RTR_ON_BOTH = 0x0C;
constexpr uint8_t RFCOMM_FC_RTC_ON_BOTH = 0x30;

// MSC signals byte.
enum : uint8_t {
  RFCOMM_MSC_FC = 0x02,
  RFCOMM_MSC_RTC = 0x04,
  RFCOMM_MSC_RTR = 0x08,
  RFCOMM_MSC_IC = 0x40,
  RFCOMM_MSC_DV = 0x80,
};
constexpr uint8_t RFCOMM_MSC_SHIFT_BREAK = 4;
constexpr uint8_t RFCOMM_MSC_BREAK_PRESENT = 0x02;  // bit 1 of the break byte

// RLS: the error bit always set in a sent status.
constexpr uint8_t RFCOMM_RLS_ERROR = 0x01;

// Frame building: where supervisory frames and control messages start in a
// pool-2 buffer, and the room a Test echo needs in front of its value.
constexpr uint16_t RFCOMM_CTRL_FRAME_OFFSET = 15;
constexpr uint16_t RFCOMM_CMD_OFFSET = 18;
constexpr uint16_t RFCOMM_TEST_OFFSET = 22;
// Header bytes a data frame adds in front of its information at most.
constexpr uint16_t RFCOMM_DATA_HDR_MAX = 5;

// The L2CAP MTU RFCOMM asks for: the largest information plus header and FCS.
constexpr uint16_t RFCOMM_L2CAP_MTU = 1691;
constexpr uint16_t RFCOMM_FRAME_OVERHEAD = 6;
// The peer frame limit without a peer MTU option.
constexpr uint16_t RFCOMM_DEFAULT_PEER_FRAME = 666;

// FCS check value: table[fcs ^ running] over a good frame.
constexpr uint8_t RFCOMM_FCS_OK = 0xCF;
