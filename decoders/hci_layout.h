// Parameter layouts of HCI commands, events and Command Complete return
// parameters: ordered (label, kind) lists read by one interpreter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/gki/byte_io.h"

enum tHCIDISP_KIND : uint8_t {
  K_U8,
  K_S8,
  K_U16,
  K_U32,
  K_ADDR,
  K_CLASS,
  K_LAP,
  K_NAME,
  K_REV8,
  K_REV10,
  K_REV16,
  K_ACL,
  K_ESCO,
  K_POLICY,
  K_IOCAP,
  K_MITM,
  K_KEYPRESS,
  K_TXFLOW,
  K_RXFLOW,
  K_FILTER,
  K_SECRET16,
  K_SECRET4,      // passkeys
  K_SECRET_REF,   // length: the value of field [arg]
  K_STATUS,
  K_MFR,
  K_MODE,
  K_LMP,
  K_EXTLMP,       // page: the value of field [arg]
  K_EXTLMP_P1,    // host-supported features: page 1
  K_KEYTYPE,
  K_EARLYLOSS,
  K_AMPSTATUS,
  K_AMPTYPE,
  K_SUPPCMDS,
  K_EIR_REST,     // EIR over the rest of the parameters
  K_BYTES_REST,   // bytes: the rest of the parameters
  K_BYTES_REF,    // bytes: the value of field [arg], at most 248
  K_DISC_REASON,  // u8 and the status name on a line of its own
  K_COUNT,        // u8: how often the group that follows repeats
  K_GROUP,        // the next arg fields repeat; labels take the group number
};

struct tHCIDISP_FIELD {
  const char* label;
  tHCIDISP_KIND kind;
  uint8_t arg;
};

enum : uint8_t {
  HCIDISP_LAYOUT = 0x1,        // the code has a layout (possibly empty)
  HCIDISP_NO_LEN_CHECK = 0x2,  // no parameter-length check
};

struct tHCIDISP_LAYOUT {
  uint16_t code;
  const char* name;  // commands only
  const tHCIDISP_FIELD* fields;
  size_t n;
  uint8_t flags;
};

// Sorted by code.
const tHCIDISP_LAYOUT* hcidisp_find_cmd(uint16_t opcode);
const tHCIDISP_LAYOUT* hcidisp_find_ret(uint16_t opcode);
const tHCIDISP_LAYOUT* hcidisp_find_evt(uint8_t code);
// Number of named commands.
size_t hcidisp_num_cmd_names();

constexpr int HCIDISP_NUM_EVT_NAMES = 79;
extern const std::array<const char*, HCIDISP_NUM_EVT_NAMES> hcidisp_evt_name;

// Prints the fields in order; stops at the first field that is not all in r.
// Returns r.ok().
bool HCIDispLayout(const tHCIDISP_LAYOUT& layout, hvp::ByteReader& r);
