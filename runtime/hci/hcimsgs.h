// HCI command builders (btsnd_hcic_*), the opcodes and parameter lengths they
// use, and where they hand their buffers (the protocol task's command queue).
//
// Every builder lays its command out in a pool-2 buffer in HCI wire order and
// queues it; it returns 1 when queued and 0 when no buffer could be taken
// (nothing is sent then). Parameters that cannot be encoded (a count or
// length beyond what the command's parameter length can hold, a missing
// pointer) are refused the same way, before any buffer is taken. Builders
// that take `ctrl_id` queue for that controller (0 Bluetooth, 1 AMP); all
// others queue for controller 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"

// ---------------------------------------------------------------------------
// Buffers and framing
// ---------------------------------------------------------------------------

constexpr tGKI_POOL_ID HCI_CMD_POOL_ID = GKI_POOL_ID_2;
// Describes the same pool as HCI_CMD_POOL_ID, so the two must change together. A command can need
// 3 + 255 = 258 bytes of data, counted after the BT_HDR in front of it.
constexpr uint16_t HCI_CMD_POOL_BUF_SIZE = GKI_BUF2_SIZE;

// Opcode u16 + parameter total length u8.
constexpr uint16_t HCIC_PREAMBLE_SIZE = 3;
// ACL header: handle/flags u16 + length u16.
constexpr uint16_t HCI_DATA_PREAMBLE_SIZE = 4;

// Controllers with a command queue (ids 0 and 1, see hcisu.h).
constexpr uint8_t BTU_MAX_LOCAL_CTRLS = 2;

// Class of a command buffer another task posts to the protocol task's
// mailbox 0 (low byte: controller id); it goes to the command queue.
constexpr uint16_t BT_EVT_TO_BTU_HCI_CMD = 0x1600;

// Completion of a vendor command, handed to its callback.
struct tBTM_VSC_CMPL {
  // Has the same layout as the HCI_* opcodes below: group in the top six bits, command number in
  // the low ten.
  uint16_t opcode;
  uint16_t param_len;
  uint8_t* p_param_buf;  // Command Complete parameters, status first
};
using tBTM_VSC_CMPL_CBACK = void(tBTM_VSC_CMPL* p1);

// A vendor command keeps its completion callback in the first data word, in
// front of the command; the word is as wide as the pointer it holds.
constexpr uint16_t HCIC_VSC_CBACK_SIZE = sizeof(tBTM_VSC_CMPL_CBACK*);

// The callback word of a vendor command buffer (null when none).
tBTM_VSC_CMPL_CBACK* hcic_get_vsc_cback(const BT_HDR* p_buf);
// The opcode of a command buffer (at its offset), 0 when the buffer holds none.
uint16_t hcic_get_opcode(const BT_HDR* p_buf);

// ---------------------------------------------------------------------------
// Opcodes
// ---------------------------------------------------------------------------

constexpr uint16_t HCI_GRP_LINK_CONTROL_CMDS = 0x01 << 10;
// A group sits in bits 10 to 15 of an opcode and the command number in bits 0 to 9. Here 0x02 <<
// 10 is 0x0800, so HCI_SNIFF_MODE, 0x0803, is command 3 of this group.
constexpr uint16_t HCI_GRP_LINK_POLICY_CMDS = 0x02 << 10;
// 0x03 << 10 is 0x0C00, the base of the opcodes from HCI_SET_EVENT_MASK to HCI_SHORT_RANGE_MODE.
constexpr uint16_t HCI_GRP_HOST_CONT_BASEBAND_CMDS = 0x03 << 10;
constexpr uint16_t HCI_GRP_INFORMATIONAL_PARAMS = 0x04 << 10;
constexpr uint16_t HCI_GRP_STATUS_PARAMS = 0x05 << 10;
constexpr uint16_t HCI_GRP_TESTING_CMDS = 0x06 << 10;
// 0x3F is the largest value six bits can hold. The shift is done in int and gives 0xFC00, which
// still fits in uint16_t.
constexpr uint16_t HCI_GRP_VENDOR_SPECIFIC = 0x3F << 10;

// Group 0, command 0. It is also what hcic_get_opcode returns for a buffer without a command, so
// that result alone does not tell the two cases apart.
constexpr uint16_t HCI_COMMAND_NONE = 0x0000;

// Link control
constexpr uint16_t HCI_INQUIRY = 0x0401;
constexpr uint16_t HCI_INQUIRY_CANCEL = 0x0402;
constexpr uint16_t HCI_PERIODIC_INQUIRY_MODE = 0x0403;
constexpr uint16_t HCI_EXIT_PERIODIC_INQUIRY_MODE = 0x0404;
constexpr uint16_t HCI_CREATE_CONNECTION = 0x0405;
constexpr uint16_t HCI_DISCONNECT = 0x0406;
constexpr uint16_t HCI_ADD_SCO_CONNECTION = 0x0407;
constexpr uint16_t HCI_CREATE_CONNECTION_CANCEL = 0x0408;
constexpr uint16_t HCI_ACCEPT_CONNECTION_REQUEST = 0x0409;
constexpr uint16_t HCI_REJECT_CONNECTION_REQUEST = 0x040A;
constexpr uint16_t HCI_LINK_KEY_REQUEST_REPLY = 0x040B;
constexpr uint16_t HCI_LINK_KEY_REQUEST_NEG_REPLY = 0x040C;
constexpr uint16_t HCI_PIN_CODE_REQUEST_REPLY = 0x040D;
constexpr uint16_t HCI_PIN_CODE_REQUEST_NEG_REPLY = 0x040E;
constexpr uint16_t HCI_CHANGE_CONN_PACKET_TYPE = 0x040F;
constexpr uint16_t HCI_AUTHENTICATION_REQUESTED = 0x0411;
constexpr uint16_t HCI_SET_CONN_ENCRYPTION = 0x0413;
constexpr uint16_t HCI_CHANGE_CONN_LINK_KEY = 0x0415;
constexpr uint16_t HCI_MASTER_LINK_KEY = 0x0417;
constexpr uint16_t HCI_RMT_NAME_REQUEST = 0x0419;
constexpr uint16_t HCI_RMT_NAME_REQUEST_CANCEL = 0x041A;
constexpr uint16_t HCI_READ_RMT_FEATURES = 0x041B;
constexpr uint16_t HCI_READ_RMT_EXT_FEATURES = 0x041C;
constexpr uint16_t HCI_READ_RMT_VERSION_INFO = 0x041D;
constexpr uint16_t HCI_READ_RMT_CLOCK_OFFSET = 0x041F;
constexpr uint16_t HCI_READ_LMP_HANDLE = 0x0420;
constexpr uint16_t HCI_SETUP_ESCO_CONNECTION = 0x0428;
constexpr uint16_t HCI_ACCEPT_ESCO_CONNECTION = 0x0429;
constexpr uint16_t HCI_REJECT_ESCO_CONNECTION = 0x042A;
constexpr uint16_t HCI_IO_CAPABILITY_RESPONSE = 0x042B;
constexpr uint16_t HCI_USER_CONF_REQUEST_REPLY = 0x042C;
constexpr uint16_t HCI_USER_CONF_VALUE_NEG_REPLY = 0x042D;
constexpr uint16_t HCI_USER_PASSKEY_REQ_REPLY = 0x042E;
constexpr uint16_t HCI_USER_PASSKEY_REQ_NEG_REPLY = 0x042F;
constexpr uint16_t HCI_REM_OOB_DATA_REQ_REPLY = 0x0430;
// The numbers jump from 0x0430 to 0x0433 here. A negative reply's opcode cannot be derived by
// adding one to the positive one, although that works for the link key and PIN code pairs.
constexpr uint16_t HCI_REM_OOB_DATA_REQ_NEG_REPLY = 0x0433;
constexpr uint16_t HCI_IO_CAP_REQ_NEG_REPLY = 0x0434;
constexpr uint16_t HCI_CREATE_PHYSICAL_LINK = 0x0435;
constexpr uint16_t HCI_ACCEPT_PHYSICAL_LINK = 0x0436;
constexpr uint16_t HCI_DISCONNECT_PHYSICAL_LINK = 0x0437;
constexpr uint16_t HCI_CREATE_LOGICAL_LINK = 0x0438;
constexpr uint16_t HCI_ACCEPT_LOGICAL_LINK = 0x0439;
constexpr uint16_t HCI_DISCONNECT_LOGICAL_LINK = 0x043A;
constexpr uint16_t HCI_LOGICAL_LINK_CANCEL = 0x043B;
constexpr uint16_t HCI_FLOW_SPEC_MODIFY = 0x043C;

// Link policy
constexpr uint16_t HCI_HOLD_MODE = 0x0801;
constexpr uint16_t HCI_SNIFF_MODE = 0x0803;
constexpr uint16_t HCI_EXIT_SNIFF_MODE = 0x0804;
constexpr uint16_t HCI_PARK_MODE = 0x0805;
constexpr uint16_t HCI_EXIT_PARK_MODE = 0x0806;
constexpr uint16_t HCI_QOS_SETUP = 0x0807;
constexpr uint16_t HCI_ROLE_DISCOVERY = 0x0809;
constexpr uint16_t HCI_SWITCH_ROLE = 0x080B;
constexpr uint16_t HCI_READ_POLICY_SETTINGS = 0x080C;
constexpr uint16_t HCI_WRITE_POLICY_SETTINGS = 0x080D;
constexpr uint16_t HCI_READ_DEF_POLICY_SETTINGS = 0x080E;
constexpr uint16_t HCI_WRITE_DEF_POLICY_SETTINGS = 0x080F;
constexpr uint16_t HCI_FLOW_SPECIFICATION = 0x0810;
constexpr uint16_t HCI_SNIFF_SUB_RATE = 0x0811;

// Controller and baseband
constexpr uint16_t HCI_SET_EVENT_MASK = 0x0C01;
constexpr uint16_t HCI_RESET = 0x0C03;
constexpr uint16_t HCI_SET_EVENT_FILTER = 0x0C05;
constexpr uint16_t HCI_FLUSH = 0x0C08;
constexpr uint16_t HCI_READ_PIN_TYPE = 0x0C09;
constexpr uint16_t HCI_WRITE_PIN_TYPE = 0x0C0A;
constexpr uint16_t HCI_CREATE_NEW_UNIT_KEY = 0x0C0B;
constexpr uint16_t HCI_READ_STORED_LINK_KEY = 0x0C0D;
constexpr uint16_t HCI_WRITE_STORED_LINK_KEY = 0x0C11;
// Shares its parameter layout with HCI_READ_STORED_LINK_KEY: an address and a flag, 7 bytes. The
// write command between them is variable in size, because it carries a list of keys.
constexpr uint16_t HCI_DELETE_STORED_LINK_KEY = 0x0C12;
constexpr uint16_t HCI_CHANGE_LOCAL_NAME = 0x0C13;
constexpr uint16_t HCI_READ_LOCAL_NAME = 0x0C14;
constexpr uint16_t HCI_READ_CONN_ACCEPT_TOUT = 0x0C15;
constexpr uint16_t HCI_WRITE_CONN_ACCEPT_TOUT = 0x0C16;
constexpr uint16_t HCI_READ_PAGE_TOUT = 0x0C17;
constexpr uint16_t HCI_WRITE_PAGE_TOUT = 0x0C18;
constexpr uint16_t HCI_READ_SCAN_ENABLE = 0x0C19;
constexpr uint16_t HCI_WRITE_SCAN_ENABLE = 0x0C1A;
constexpr uint16_t HCI_READ_PAGESCAN_CFG = 0x0C1B;
constexpr uint16_t HCI_WRITE_PAGESCAN_CFG = 0x0C1C;
constexpr uint16_t HCI_READ_INQUIRYSCAN_CFG = 0x0C1D;
constexpr uint16_t HCI_WRITE_INQUIRYSCAN_CFG = 0x0C1E;
constexpr uint16_t HCI_READ_AUTHENTICATION_ENABLE = 0x0C1F;
constexpr uint16_t HCI_WRITE_AUTHENTICATION_ENABLE = 0x0C20;
constexpr uint16_t HCI_READ_ENCRYPTION_MODE = 0x0C21;
constexpr uint16_t HCI_WRITE_ENCRYPTION_MODE = 0x0C22;
constexpr uint16_t HCI_READ_CLASS_OF_DEVICE = 0x0C23;
constexpr uint16_t HCI_WRITE_CLASS_OF_DEVICE = 0x0C24;
constexpr uint16_t HCI_READ_VOICE_SETTINGS = 0x0C25;
constexpr uint16_t HCI_WRITE_VOICE_SETTINGS = 0x0C26;
constexpr uint16_t HCI_READ_AUTO_FLUSH_TOUT = 0x0C27;
constexpr uint16_t HCI_WRITE_AUTO_FLUSH_TOUT = 0x0C28;
constexpr uint16_t HCI_READ_NUM_BCAST_REXMITS = 0x0C29;
constexpr uint16_t HCI_WRITE_NUM_BCAST_REXMITS = 0x0C2A;
constexpr uint16_t HCI_READ_HOLD_MODE_ACTIVITY = 0x0C2B;
constexpr uint16_t HCI_WRITE_HOLD_MODE_ACTIVITY = 0x0C2C;
constexpr uint16_t HCI_READ_TRANSMIT_POWER_LEVEL = 0x0C2D;
constexpr uint16_t HCI_READ_SCO_FLOW_CTRL_ENABLE = 0x0C2E;
constexpr uint16_t HCI_WRITE_SCO_FLOW_CTRL_ENABLE = 0x0C2F;
constexpr uint16_t HCI_SET_HC_TO_HOST_FLOW_CTRL = 0x0C31;
constexpr uint16_t HCI_HOST_BUFFER_SIZE = 0x0C33;
// Returns receive buffer credits to the controller. Unlike ordinary commands it normally gets no
// completion event, so code that waits for one after each command must not wait after this one.
constexpr uint16_t HCI_HOST_NUM_PACKETS_DONE = 0x0C35;
constexpr uint16_t HCI_READ_LINK_SUPER_TOUT = 0x0C36;
constexpr uint16_t HCI_WRITE_LINK_SUPER_TOUT = 0x0C37;
constexpr uint16_t HCI_READ_NUM_SUPPORTED_IAC = 0x0C38;
constexpr uint16_t HCI_READ_CURRENT_IAC_LAP = 0x0C39;
constexpr uint16_t HCI_WRITE_CURRENT_IAC_LAP = 0x0C3A;
constexpr uint16_t HCI_READ_PAGESCAN_PERIOD_MODE = 0x0C3B;
constexpr uint16_t HCI_WRITE_PAGESCAN_PERIOD_MODE = 0x0C3C;
constexpr uint16_t HCI_READ_PAGESCAN_MODE = 0x0C3D;
constexpr uint16_t HCI_WRITE_PAGESCAN_MODE = 0x0C3E;
constexpr uint16_t HCI_SET_AFH_CHANNELS = 0x0C3F;
constexpr uint16_t HCI_READ_INQSCAN_TYPE = 0x0C42;
constexpr uint16_t HCI_WRITE_INQSCAN_TYPE = 0x0C43;
constexpr uint16_t HCI_READ_INQUIRY_MODE = 0x0C44;
constexpr uint16_t HCI_WRITE_INQUIRY_MODE = 0x0C45;
constexpr uint16_t HCI_READ_PAGESCAN_TYPE = 0x0C46;
constexpr uint16_t HCI_WRITE_PAGESCAN_TYPE = 0x0C47;
constexpr uint16_t HCI_READ_AFH_ASSESSMENT_MODE = 0x0C48;
constexpr uint16_t HCI_WRITE_AFH_ASSESSMENT_MODE = 0x0C49;
constexpr uint16_t HCI_READ_EXT_INQ_RESPONSE = 0x0C51;
constexpr uint16_t HCI_WRITE_EXT_INQ_RESPONSE = 0x0C52;
constexpr uint16_t HCI_REFRESH_ENCRYPTION_KEY = 0x0C53;
constexpr uint16_t HCI_READ_SIMPLE_PAIRING_MODE = 0x0C55;
constexpr uint16_t HCI_WRITE_SIMPLE_PAIRING_MODE = 0x0C56;
constexpr uint16_t HCI_READ_LOCAL_OOB_DATA = 0x0C57;
constexpr uint16_t HCI_READ_INQ_TX_POWER_LEVEL = 0x0C58;
constexpr uint16_t HCI_WRITE_INQ_TX_POWER_LEVEL = 0x0C59;
constexpr uint16_t HCI_WRITE_ERRONEOUS_DATA_RPT = 0x0C5B;
constexpr uint16_t HCI_ENHANCED_FLUSH = 0x0C5F;
constexpr uint16_t HCI_SEND_KEYPRESS_NOTIF = 0x0C60;
constexpr uint16_t HCI_READ_LOGICAL_LINK_ACCEPT_TIMEOUT = 0x0C61;
constexpr uint16_t HCI_WRITE_LOGICAL_LINK_ACCEPT_TIMEOUT = 0x0C62;
// Covers events that do not fit in the 64 bits of HCI_SET_EVENT_MASK. The two masks are
// independent, so writing one leaves the other as it was.
constexpr uint16_t HCI_SET_EVENT_MASK_PAGE_2 = 0x0C63;
constexpr uint16_t HCI_READ_LOCATION_DATA = 0x0C64;
constexpr uint16_t HCI_WRITE_LOCATION_DATA = 0x0C65;
constexpr uint16_t HCI_READ_FLOW_CONTROL_MODE = 0x0C66;
constexpr uint16_t HCI_WRITE_FLOW_CONTROL_MODE = 0x0C67;
constexpr uint16_t HCI_READ_BE_FLUSH_TOUT = 0x0C69;
constexpr uint16_t HCI_WRITE_BE_FLUSH_TOUT = 0x0C6A;
constexpr uint16_t HCI_SHORT_RANGE_MODE = 0x0C6B;

// Informational
constexpr uint16_t HCI_READ_LOCAL_VERSION_INFO = 0x1001;
constexpr uint16_t HCI_READ_LOCAL_SUPPORTED_CMDS = 0x1002;
constexpr uint16_t HCI_READ_LOCAL_FEATURES = 0x1003;
constexpr uint16_t HCI_READ_LOCAL_EXT_FEATURES = 0x1004;
constexpr uint16_t HCI_READ_BUFFER_SIZE = 0x1005;
constexpr uint16_t HCI_READ_COUNTRY_CODE = 0x1007;
constexpr uint16_t HCI_READ_BD_ADDR = 0x1009;
constexpr uint16_t HCI_READ_DATA_BLOCK_SIZE = 0x100A;

// Status
constexpr uint16_t HCI_READ_FAILED_CONTACT_COUNT = 0x1401;
constexpr uint16_t HCI_RESET_FAILED_CONTACT_COUNT = 0x1402;
constexpr uint16_t HCI_GET_LINK_QUALITY = 0x1403;
constexpr uint16_t HCI_READ_RSSI = 0x1405;
constexpr uint16_t HCI_READ_AFH_CH_MAP = 0x1406;
constexpr uint16_t HCI_READ_CLOCK = 0x1407;
constexpr uint16_t HCI_READ_LOCAL_AMP_INFO = 0x1409;
constexpr uint16_t HCI_READ_LOCAL_AMP_ASSOC = 0x140A;
constexpr uint16_t HCI_WRITE_REMOTE_AMP_ASSOC = 0x140B;

// Testing
constexpr uint16_t HCI_READ_LOOPBACK_MODE = 0x1801;
constexpr uint16_t HCI_WRITE_LOOPBACK_MODE = 0x1802;
constexpr uint16_t HCI_ENABLE_DEV_UNDER_TEST_MODE = 0x1803;
constexpr uint16_t HCI_WRITE_SIMP_PAIR_DEBUG_MODE = 0x1804;

// The same value as HCI_GRP_VENDOR_SPECIFIC. The ten command bits leave room for 0xFC00 to 0xFFFF,
// which is the end of the 16-bit range, so no upper limit is needed.
constexpr uint16_t HCI_VENDOR_OPCODE_FIRST = 0xFC00;
// The mask drops the ten command bits and leaves the group. For example, 0xFC01 & 0xFC00 is
// 0xFC00, which matches, while HCI_RESET, 0x0C03, gives 0x0C00 and does not.
constexpr bool HCI_IS_VENDOR_OPCODE(uint16_t opcode) { return (opcode & 0xFC00) == HCI_GRP_VENDOR_SPECIFIC; }

// ---------------------------------------------------------------------------
// Parameter lengths (parameter total length byte) of the fixed-size commands
// ---------------------------------------------------------------------------

constexpr uint8_t HCIC_PARAM_SIZE_INQUIRY = 5;
// Two u16 periods, a 3-byte LAP, then the duration and response count: 4 + 3 + 2 = 9. That is the
// plain inquiry's 5 bytes plus the two periods.
constexpr uint8_t HCIC_PARAM_SIZE_PER_INQ_MODE = 9;
// Address 6, packet types 2, the two page scan modes 1 each, clock offset 2 and the role switch
// flag 1: 13 in all. A length that disagrees with the bytes written would make the controller
// misread the command.
constexpr uint8_t HCIC_PARAM_SIZE_CREATE_CONN = 13;
constexpr uint8_t HCIC_PARAM_SIZE_DISCONNECT = 3;
constexpr uint8_t HCIC_PARAM_SIZE_ADD_SCO_CONN = 4;
constexpr uint8_t HCIC_PARAM_SIZE_CREATE_CONN_CANCEL = 6;
constexpr uint8_t HCIC_PARAM_SIZE_ACCEPT_CONN = 7;
constexpr uint8_t HCIC_PARAM_SIZE_REJECT_CONN = 7;
// Address 6 plus a 16-byte link key.
constexpr uint8_t HCIC_PARAM_SIZE_LINK_KEY_REQ_REPLY = 22;
constexpr uint8_t HCIC_PARAM_SIZE_LINK_KEY_NEG_REPLY = 6;
// Address 6, PIN length 1 and a PIN field of PIN_CODE_LEN bytes. The field is full width whatever
// the real length is: a 4-digit PIN still gives 6 + 1 + 16 = 23.
constexpr uint8_t HCIC_PARAM_SIZE_PIN_CODE_REQ_REPLY = 23;
constexpr uint8_t HCIC_PARAM_SIZE_PIN_CODE_NEG_REPLY = 6;
constexpr uint8_t HCIC_PARAM_SIZE_CHANGE_CONN_TYPE = 4;
// Shared by the commands whose sole parameter is a u16 connection handle, such as reading the RSSI
// or leaving sniff mode.
constexpr uint8_t HCIC_PARAM_SIZE_CMD_HANDLE = 2;
constexpr uint8_t HCIC_PARAM_SIZE_SET_CONN_ENCRYPT = 3;
constexpr uint8_t HCIC_PARAM_SIZE_MASTER_LINK_KEY = 1;
constexpr uint8_t HCIC_PARAM_SIZE_RMT_NAME_REQ = 10;
constexpr uint8_t HCIC_PARAM_SIZE_RMT_NAME_REQ_CANCEL = 6;
constexpr uint8_t HCIC_PARAM_SIZE_RMT_EXT_FEATURES = 3;
// Handle 2, two u32 bandwidths 8, latency 2, voice 2, retransmission effort 1 and packet types 2:
// 17.
constexpr uint8_t HCIC_PARAM_SIZE_SETUP_ESCO = 17;
// The same fields as the setup command, but with a 6-byte address in place of the 2-byte handle:
// 17 - 2 + 6 = 21.
constexpr uint8_t HCIC_PARAM_SIZE_ACCEPT_ESCO = 21;
constexpr uint8_t HCIC_PARAM_SIZE_REJECT_ESCO = 7;
constexpr uint8_t HCIC_PARAM_SIZE_HOLD_MODE = 6;
constexpr uint8_t HCIC_PARAM_SIZE_SNIFF_MODE = 10;
constexpr uint8_t HCIC_PARAM_SIZE_PARK_MODE = 6;
// Handle 2, flags 1, service type 1 and four u32 values: 4 + 16 = 20. The flow specification has
// one direction byte more, hence 21.
constexpr uint8_t HCIC_PARAM_SIZE_QOS_SETUP = 20;
constexpr uint8_t HCIC_PARAM_SIZE_SWITCH_ROLE = 7;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_POLICY_SET = 4;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_DEF_POLICY_SET = 2;
constexpr uint8_t HCIC_PARAM_SIZE_FLOW_SPEC = 21;
constexpr uint8_t HCIC_PARAM_SIZE_SNIFF_SUB_RATE = 8;
constexpr uint8_t HCIC_PARAM_SIZE_SET_EVENT_MASK = 8;
constexpr uint8_t HCIC_PARAM_SIZE_READ_STORED_KEY = 7;
constexpr uint8_t HCIC_PARAM_SIZE_DELETE_STORED_KEY = 7;
// The name field has a fixed width, so a short name takes as much room on the wire as a long one.
// BD_NAME_LEN must stay at or below 255 to fit the length byte.
constexpr uint8_t HCIC_PARAM_SIZE_CHANGE_NAME = BD_NAME_LEN;
// This and the next two sizes serve several commands that write a plain value of 1, 2 or 3 bytes,
// so changing one of them affects every command that uses it.
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_PARAM1 = 1;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_PARAM2 = 2;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_PARAM3 = 3;
// A command without parameters still sends its length byte, with the value 0, so it takes the 3
// preamble bytes on the wire.
constexpr uint8_t HCIC_PARAM_SIZE_READ_CMD = 0;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_PAGESCAN_CFG = 4;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_INQSCAN_CFG = 4;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_AUTO_FLUSH_TOUT = 4;
constexpr uint8_t HCIC_PARAM_SIZE_READ_TX_POWER = 3;
// ACL length 2, SCO length 1, then the two packet counts at 2 each. The SCO length is a single
// byte, so the fields are not evenly spaced.
constexpr uint8_t HCIC_PARAM_SIZE_SET_HOST_BUF_SIZE = 7;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_LINK_SUPER_TOUT = 4;
constexpr uint8_t HCIC_PARAM_SIZE_SET_AFH_CHANNELS = 10;
constexpr uint8_t HCIC_PARAM_SIZE_READ_CLOCK = 3;
// One byte for the FEC flag plus HCI_EXT_INQ_RESPONSE_LEN, 1 + 240. The response is sent at full
// length even when little of it is used.
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_EXT_INQ_RESP = 241;
constexpr uint8_t HCIC_PARAM_SIZE_IO_CAP_RESP = 9;
constexpr uint8_t HCIC_PARAM_SIZE_IO_CAP_NEG_REPLY = 7;
constexpr uint8_t HCIC_PARAM_SIZE_UCONF_REPLY = 6;
constexpr uint8_t HCIC_PARAM_SIZE_U_PKEY_REPLY = 10;
constexpr uint8_t HCIC_PARAM_SIZE_U_PKEY_NEG_REPLY = 6;
// Address 6 plus two 16-byte values, 6 + 16 + 16 = 38.
constexpr uint8_t HCIC_PARAM_SIZE_REM_OOB_REPLY = 38;
constexpr uint8_t HCIC_PARAM_SIZE_REM_OOB_NEG_REPLY = 6;
constexpr uint8_t HCIC_PARAM_SIZE_SEND_KEYPRESS_NOTIF = 7;
constexpr uint8_t HCIC_PARAM_SIZE_ENHANCED_FLUSH = 3;
constexpr uint8_t HCIC_PARAM_SIZE_SHORT_RANGE_MODE = 2;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_BE_FLUSH_TOUT = 6;
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_LOCATION_DATA = 5;
constexpr uint8_t HCIC_PARAM_SIZE_READ_LOCAL_AMP_ASSOC = 5;
// Counts the fixed part: physical link handle 1, length so far 2 and remaining length 2. The
// fragment's own length is added to it, at most 5 + 248 = 253, which still fits the length byte.
constexpr uint8_t HCIC_PARAM_SIZE_WRITE_REM_AMP_ASSOC_HDR = 5;
// Counts link handle, key length and key type, one byte each. The key's length is added, so a
// 32-byte key gives 3 + 32 = 35.
constexpr uint8_t HCIC_PARAM_SIZE_CREATE_PHY_LINK_HDR = 3;
constexpr uint8_t HCIC_PARAM_SIZE_DISC_PHY_LINK = 2;
// Physical link handle 1 plus a transmit and a receive flow spec of HCIC_EXT_FLOW_SPEC_SIZE each:
// 1 + 16 + 16 = 33.
constexpr uint8_t HCIC_PARAM_SIZE_CREATE_LOGICAL_LINK = 33;
constexpr uint8_t HCIC_PARAM_SIZE_LOGICAL_LINK_CANCEL = 2;
// One byte more than creating a logical link, because the handle in front of the two flow specs is
// a u16 here: 2 + 32 = 34.
constexpr uint8_t HCIC_PARAM_SIZE_FLOW_SPEC_MODIFY = 34;

// Limits of the variable-size commands.
constexpr uint8_t HCI_MAX_AMP_ASSOC_FRAG = 248;  // bytes of an ASSOC fragment per command
// Size of the caller's key buffer and the upper limit for key_len. A shorter key does not start at
// the front of that buffer, as described at btsnd_hcic_accept_physical_link.
constexpr uint8_t HCI_MAX_AMP_KEY_LEN = 32;
// A key entry takes 6 + 16 = 22 bytes after the count byte. Eleven give 1 + 242 = 243, while
// twelve would give 265 and overflow the one-byte length.
constexpr uint8_t HCI_MAX_NUM_OF_LINK_KEYS_PER_CMD = 11;
// 64 LAPs take 1 + 64 * 3 = 193 bytes, well within the 255 a command can carry, so the length byte
// is not what sets this limit.
constexpr uint8_t HCI_MAX_NUM_IAC_LAPS = 0x40;
// One byte goes to the count and each handle needs a u16 handle plus a u16 packet count. 254 / 4
// rounds down to 63, giving 1 + 252 = 253 bytes; a 64th entry would need 257.
constexpr uint8_t HCI_MAX_HOST_NUM_XMITTED_HANDLES = (255 - 1) / 4;
constexpr uint8_t PIN_CODE_LEN = 16;
// With the data starting at HCIC_EXT_INQ_RESP_DATA_OFFSET, which is 3 + 1 = 4, the caller's buffer
// needs at least 4 + 240 = 244 bytes after its header.
constexpr uint8_t HCI_EXT_INQ_RESPONSE_LEN = 240;
// Where the caller of btsnd_hcic_write_ext_inquiry_response puts the EIR data.
constexpr uint16_t HCIC_EXT_INQ_RESP_DATA_OFFSET = HCIC_PREAMBLE_SIZE + 1;
// Ten bytes hold 80 bits, one more than there are channels, so the topmost bit belongs to no
// channel.
constexpr uint8_t HCI_AFH_CHANNEL_MAP_LEN = 10;
// Channel numbers run from 0 to 78. A loop or range check has to stop below this value, not at it.
constexpr uint8_t HCI_NUM_AFH_CHANNELS = 79;
constexpr uint8_t HCI_EVENT_MASK_LEN = 8;

// Event filter types and condition types.
constexpr uint8_t HCI_FILTER_TYPE_CLEAR_ALL = 0;
// Condition values have a meaning that depends on the filter type, and HCI_FILTER_TYPE_CLEAR_ALL
// takes no condition at all.
constexpr uint8_t HCI_FILTER_COND_DEVICE_CLASS = 1;
constexpr uint8_t HCI_FILTER_COND_BD_ADDR = 2;

// Link types.
constexpr uint8_t HCI_LINK_TYPE_SCO = 0;
constexpr uint8_t HCI_LINK_TYPE_ACL = 1;
// Kept apart from HCI_LINK_TYPE_SCO, so code that handles voice links in general has to test for
// both values.
constexpr uint8_t HCI_LINK_TYPE_ESCO = 2;

// Status codes the stack itself produces.
constexpr uint8_t HCI_SUCCESS = 0x00;
// The catch-all error, for failures that have no more exact HCI status code.
constexpr uint8_t HCI_ERR_UNSPECIFIED = 0x1F;

// Only the 24 address bits that select an inquiry access code. The general one, 0x9E8B33, is
// stored as 9E 8B 33 and goes out as 33 8B 9E.
constexpr size_t LAP_LEN = 3;
using LAP = uint8_t[LAP_LEN];  // most significant byte first; reversed on the wire

// Extended flow parameters (EFS) of a logical link, 16 bytes on the wire.
struct tL2CAP_EXT_FLOW_SPEC {
  // Names the flow spec within its physical link. btsnd_hcic_logical_link_cancel takes the
  // transmit spec's id to say which pending logical link it means.
  uint8_t id;
  uint8_t stype;
  // In bytes. On the wire this field and the u32 ones are little-endian, so they have to be
  // written one by one: copying the struct would depend on the host's byte order and padding.
  uint16_t max_sdu_size;
  // This and the two times after it are in microseconds.
  uint32_t sdu_inter_time;
  uint32_t access_latency;
  uint32_t flush_timeout;
};
// The wire size, 1 + 1 + 2 + 4 + 4 + 4. Use this for lengths and not sizeof, since the struct's
// memory layout is up to the compiler.
constexpr uint8_t HCIC_EXT_FLOW_SPEC_SIZE = 16;

// ---------------------------------------------------------------------------
// Command queue (sending side)
// ---------------------------------------------------------------------------

// Where every builder hands its command buffer: the protocol task's command
// queue, which registers itself when it is initialised (btu_hcif_init). Until
// one is registered the builders refuse (0), as without a buffer.
using tHCIC_CMD_SINK = void (*)(uint8_t controller_id, BT_HDR* p_buf);
// Must happen before the first command that matters. A command built earlier is not kept for
// later, so its caller sees 0 and has to issue it again.
void btsnd_hcic_register_cmd_sink(tHCIC_CMD_SINK p_sink);
// Hands a command buffer to the registered queue, which takes it over; with
// none registered frees it and returns 0.
BOOLEAN hcic_send_cmd(uint8_t controller_id, BT_HDR* p_buf);

// Where btsnd_hcic_create_conn and btsnd_hcic_rmt_name_req hand their buffers:
// the device manager's paging queue (btm_acl_paging), registered by it. Until
// one is registered the buffers go straight to the command queue.
using tHCIC_PAGING_CBACK = void (*)(BT_HDR* p_buf, const uint8_t* bd_addr);
// Optional, unlike the command sink. The callback returns nothing, so once it has the buffer a
// builder's result cannot tell whether the command has reached the command queue.
void btsnd_hcic_register_paging(tHCIC_PAGING_CBACK p_cback);

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

// AMP controller commands.
BOOLEAN btsnd_hcic_read_data_block_size(uint8_t ctrl_id);
BOOLEAN btsnd_hcic_short_range_mode(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t enable);
// The timeout is a u32, unlike the u16 of btsnd_hcic_write_auto_flush_tout, so the parameters take
// 2 + 4 = 6 bytes.
BOOLEAN btsnd_hcic_write_be_flush_timeout(uint8_t ctrl_id, uint16_t logical_hdl, uint32_t timeout);
BOOLEAN btsnd_hcic_read_be_flush_timeout(uint8_t ctrl_id, uint16_t logical_hdl);
BOOLEAN btsnd_hcic_write_flow_control_mode(uint8_t ctrl_id, uint8_t mode);
BOOLEAN btsnd_hcic_read_flow_control_mode(uint8_t ctrl_id);
BOOLEAN btsnd_hcic_read_location_data(uint8_t ctrl_id);
// The domain is a u16 between single bytes, which gives 1 + 2 + 1 + 1 = 5 parameter bytes.
BOOLEAN btsnd_hcic_write_location_data(uint8_t ctrl_id, uint8_t domain_aware, uint16_t domain, uint8_t domain_options,
                                       uint8_t options);
// In baseband slots of 0.625 ms, so 1600 means one second.
BOOLEAN btsnd_hcic_write_logical_link_accept_timeout(uint8_t ctrl_id, uint16_t timeout);
BOOLEAN btsnd_hcic_read_logical_link_accept_timeout(uint8_t ctrl_id);
// Sends min(remaining_len, 248) bytes of p_assoc_frag.
BOOLEAN btsnd_hcic_write_remote_amp_assoc(uint8_t ctrl_id, uint8_t phy_hdl, uint16_t len_so_far, uint16_t remaining_len,
                                          const uint8_t* p_assoc_frag);
// Reads one piece per call. The caller raises len_so_far by the bytes already received until the
// whole ASSOC is there, while max_len states how much it can take in total.
BOOLEAN btsnd_hcic_read_local_amp_assoc(uint8_t ctrl_id, uint8_t phy_hdl, uint16_t len_so_far, uint16_t max_len);
BOOLEAN btsnd_hcic_read_local_amp_info(uint8_t ctrl_id);
// Changes the flow specs of a logical link that already exists, which is why it takes the u16
// logical handle and not the physical one used for creating the link.
BOOLEAN btsnd_hcic_flow_spec_modify(uint8_t ctrl_id, uint16_t logical_hdl, const tL2CAP_EXT_FLOW_SPEC* p_tx,
                                    const tL2CAP_EXT_FLOW_SPEC* p_rx);
// No logical handle exists yet while creation is pending, so the link is named by its physical
// handle and the id of its transmit flow spec.
BOOLEAN btsnd_hcic_logical_link_cancel(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t tx_flow_spec_id);
BOOLEAN btsnd_hcic_disc_logical_link(uint8_t ctrl_id, uint16_t logical_hdl);
BOOLEAN btsnd_hcic_accept_logical_link(uint8_t ctrl_id, uint8_t phy_hdl, const tL2CAP_EXT_FLOW_SPEC* p_tx,
                                       const tL2CAP_EXT_FLOW_SPEC* p_rx);
BOOLEAN btsnd_hcic_create_logical_link(uint8_t ctrl_id, uint8_t phy_hdl, const tL2CAP_EXT_FLOW_SPEC* p_tx,
                                       const tL2CAP_EXT_FLOW_SPEC* p_rx);
BOOLEAN btsnd_hcic_disc_physical_link(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t reason);
// p_key is the caller's 32-byte key buffer, most significant byte first; a
// 16-byte key is its second half. key_len above 32 is refused (0).
BOOLEAN btsnd_hcic_accept_physical_link(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t key_len, uint8_t key_type,
                                        const uint8_t* p_key);
// The key rules of btsnd_hcic_accept_physical_link apply here too. With key_len 16 the key is read
// from p_key + 16, so passing a bare 16-byte array would read past its end.
BOOLEAN btsnd_hcic_create_physical_link(uint8_t ctrl_id, uint8_t phy_hdl, uint8_t key_len, uint8_t key_type,
                                        const uint8_t* p_key);

BOOLEAN btsnd_hcic_nop();
// Uses the caller's buffer (at least HCIC_VSC_CBACK_SIZE + 3 + len bytes after
// its header); the callback comes back with the completion. 0 (the buffer
// stays the caller's) when the buffer is missing or too small.
BOOLEAN btsnd_hcic_vendor_spec_cmd(BT_HDR* p_buf, uint16_t ocf, uint8_t len, const uint8_t* p_data,
                                   tBTM_VSC_CMPL_CBACK* p_cmd_cplt_cback);

BOOLEAN btsnd_hcic_write_pagescan_type(uint8_t type);
BOOLEAN btsnd_hcic_read_pagescan_type();
BOOLEAN btsnd_hcic_write_inquiry_mode(uint8_t mode);
BOOLEAN btsnd_hcic_read_inquiry_mode();
BOOLEAN btsnd_hcic_write_inqscan_type(uint8_t type);
BOOLEAN btsnd_hcic_read_inqscan_type();
// which_clock is 0 for the local clock and 1 for the piconet clock. The handle matters just for
// the piconet clock, but it is part of the 3 parameter bytes either way.
BOOLEAN btsnd_hcic_read_clock(uint16_t handle, uint8_t which_clock);
BOOLEAN btsnd_hcic_read_afh_channel_map(uint16_t handle);
// map: 10 bytes, most significant byte first.
BOOLEAN btsnd_hcic_set_afh_host_channel_class(const uint8_t* p_afh_channel_map);
// Takes channel numbers instead of the ready-made map of btsnd_hcic_set_afh_host_channel_class.
// Valid numbers are 0 to HCI_NUM_AFH_CHANNELS - 1.
BOOLEAN btsnd_hcic_set_afh_channels(uint8_t first, uint8_t last);
BOOLEAN btsnd_hcic_read_afh_channel_assessment_mode();
BOOLEAN btsnd_hcic_write_afh_channel_assessment_mode(uint8_t mode);
BOOLEAN btsnd_hcic_enable_test_mode();
BOOLEAN btsnd_hcic_write_loopback_mode(uint8_t mode);
BOOLEAN btsnd_hcic_read_loopback_mode();
BOOLEAN btsnd_hcic_read_rssi(uint16_t handle);
BOOLEAN btsnd_hcic_get_link_quality(uint16_t handle);
BOOLEAN btsnd_hcic_reset_fail_contact_count(uint8_t ctrl_id, uint16_t handle);
BOOLEAN btsnd_hcic_read_fail_contact_count(uint8_t ctrl_id, uint16_t handle);
BOOLEAN btsnd_hcic_read_bd_addr();
BOOLEAN btsnd_hcic_read_country_code();
BOOLEAN btsnd_hcic_read_buffer_size();
BOOLEAN btsnd_hcic_read_local_ext_features(uint8_t page_num);
BOOLEAN btsnd_hcic_read_local_features();
BOOLEAN btsnd_hcic_read_local_supported_cmds(uint8_t ctrl_id);
BOOLEAN btsnd_hcic_read_local_ver(uint8_t ctrl_id);
BOOLEAN btsnd_hcic_refresh_encryption_key(uint16_t handle);
BOOLEAN btsnd_hcic_enhanced_flush(uint16_t handle, uint8_t packet_type);
BOOLEAN btsnd_hcic_send_keypress_notif(const BD_ADDR bd_addr, uint8_t notif);
BOOLEAN btsnd_hcic_write_default_erroneous_data_rpt(uint8_t flag);
// The level is signed, in dBm. Keep the int8_t on the way here: -4 dBm travels as the byte 0xFC,
// which would read as 252 if treated as unsigned.
BOOLEAN btsnd_hcic_write_inq_tx_power(int8_t level);
BOOLEAN btsnd_hcic_read_inq_tx_power();
BOOLEAN btsnd_hcic_rem_oob_neg_reply(const BD_ADDR bd_addr);
BOOLEAN btsnd_hcic_rem_oob_reply(const BD_ADDR bd_addr, const BT_OCTET16 p_c, const BT_OCTET16 p_r);
BOOLEAN btsnd_hcic_user_passkey_neg_reply(const BD_ADDR bd_addr);
// The value is the six-digit passkey as a number, 0 to 999999, not as digits in text form. Leading
// zeros are therefore lost, and 001234 is passed as 1234.
BOOLEAN btsnd_hcic_user_passkey_reply(const BD_ADDR bd_addr, uint32_t value);
// Serves two opcodes, HCI_USER_CONF_REQUEST_REPLY and HCI_USER_CONF_VALUE_NEG_REPLY. Both carry
// just the address, 6 bytes, so the answer lies in the opcode and not in a parameter.
BOOLEAN btsnd_hcic_user_conf_reply(const BD_ADDR bd_addr, BOOLEAN is_yes);
BOOLEAN btsnd_hcic_read_local_oob_data();
BOOLEAN btsnd_hcic_io_cap_req_neg_reply(const BD_ADDR bd_addr, uint8_t err_code);
BOOLEAN btsnd_hcic_io_cap_req_reply(const BD_ADDR bd_addr, uint8_t capability, uint8_t oob_present, uint8_t auth_req);
BOOLEAN btsnd_hcic_write_simp_pair_debug_mode(uint8_t debug_mode);
BOOLEAN btsnd_hcic_read_simple_pairing_mode();
BOOLEAN btsnd_hcic_write_simple_pairing_mode(uint8_t mode);
// Uses the caller's buffer, which holds the 240 bytes of EIR data from data
// byte HCIC_EXT_INQ_RESP_DATA_OFFSET on; 0 (still the caller's) when the
// buffer is missing or too small.
BOOLEAN btsnd_hcic_write_ext_inquiry_response(BT_HDR* p_buf, uint8_t fec_req);
BOOLEAN btsnd_hcic_read_ext_inquiry_response();
// The latencies are in slots of 0.625 ms. All four parameters are u16, so the compiler does not
// notice when two of them are swapped.
BOOLEAN btsnd_hcic_sniff_sub_rate(uint16_t handle, uint16_t max_lat, uint16_t min_remote_lat, uint16_t min_local_lat);
BOOLEAN btsnd_hcic_write_page_scan_mode(uint8_t mode);
BOOLEAN btsnd_hcic_read_page_scan_mode();
BOOLEAN btsnd_hcic_write_page_scan_per(uint8_t mode);
BOOLEAN btsnd_hcic_read_page_scan_per();
// At most HCI_MAX_NUM_IAC_LAPS LAPs.
BOOLEAN btsnd_hcic_write_cur_iac_lap(uint8_t num_cur_iac, const LAP* iac_lap);
BOOLEAN btsnd_hcic_read_cur_iac_lap();
BOOLEAN btsnd_hcic_read_max_iac();
// In slots of 0.625 ms: 0x7D00 is 32000 slots, or 20 seconds. Zero turns supervision off, so a
// vanished peer would then no longer be noticed by this timer.
BOOLEAN btsnd_hcic_write_link_super_tout(uint8_t ctrl_id, uint16_t handle, uint16_t timeout);
BOOLEAN btsnd_hcic_read_link_super_tout(uint8_t ctrl_id, uint16_t handle);
// At most HCI_MAX_HOST_NUM_XMITTED_HANDLES handles.
BOOLEAN btsnd_hcic_host_num_xmitted_pkts(uint8_t num_handles, const uint16_t* handle, const uint16_t* num_pkts);
// The lengths say how large a packet the host accepts and the counts how many it can hold. The
// controller relies on them once flow control towards the host is on, so set them before
// btsnd_hcic_set_host_flow_ctrl.
BOOLEAN btsnd_hcic_set_host_buf_size(uint16_t acl_len, uint8_t sco_len, uint16_t acl_num, uint16_t sco_num);
// 0 is off, 1 covers ACL, 2 covers SCO and 3 covers both. Once it is on, the host must return
// credits with btsnd_hcic_host_num_xmitted_pkts or the controller stops delivering data.
BOOLEAN btsnd_hcic_set_host_flow_ctrl(uint8_t value);
BOOLEAN btsnd_hcic_write_sco_flow_enable(uint8_t flag);
BOOLEAN btsnd_hcic_read_sco_flow_enable();
// type 0 asks for the current power level of the link and 1 for the highest one.
BOOLEAN btsnd_hcic_read_tx_power(uint16_t handle, uint8_t type);
BOOLEAN btsnd_hcic_write_hold_mode_act(uint8_t flags);
BOOLEAN btsnd_hcic_read_hold_mode_act();
BOOLEAN btsnd_hcic_write_num_bcast_xmit(uint8_t num);
BOOLEAN btsnd_hcic_read_num_bcast_xmit();
// In slots of 0.625 ms. Zero means packets are never flushed automatically and are retried until
// they get through or the link is lost.
BOOLEAN btsnd_hcic_write_auto_flush_tout(uint16_t handle, uint16_t timeout);
BOOLEAN btsnd_hcic_read_auto_flush_tout(uint16_t handle);
BOOLEAN btsnd_hcic_write_voice_settings(uint16_t flags);
BOOLEAN btsnd_hcic_read_voice_settings();
BOOLEAN btsnd_hcic_write_dev_class(const DEV_CLASS dev_class);
BOOLEAN btsnd_hcic_read_dev_class();
BOOLEAN btsnd_hcic_write_encr_mode(uint8_t mode);
BOOLEAN btsnd_hcic_read_encr_mode();
BOOLEAN btsnd_hcic_write_auth_enable(uint8_t flag);
BOOLEAN btsnd_hcic_read_auth_enable();
// Both values are in slots of 0.625 ms and the window may not exceed the interval. 0x1000 and
// 0x0012 mean 11.25 ms of listening in every 2.56 s.
BOOLEAN btsnd_hcic_write_inqscan_cfg(uint16_t interval, uint16_t window);
BOOLEAN btsnd_hcic_read_inqscan_cfg();
// Same units and rule as the inquiry scan configuration. It has no effect until page scan is
// switched on with btsnd_hcic_write_scan_enable.
BOOLEAN btsnd_hcic_write_pagescan_cfg(uint16_t interval, uint16_t window);
BOOLEAN btsnd_hcic_read_pagescan_cfg();
// Bit 0 turns on inquiry scan (discoverable) and bit 1 page scan (connectable), so 3 means both
// and 0 neither. The value replaces both settings, so include the one that is meant to stay.
BOOLEAN btsnd_hcic_write_scan_enable(uint8_t flag);
BOOLEAN btsnd_hcic_read_scan_enable();
// In slots of 0.625 ms: 0x2000 is 8192 slots, or 5.12 seconds.
BOOLEAN btsnd_hcic_write_page_tout(uint16_t timeout);
BOOLEAN btsnd_hcic_read_page_tout();
BOOLEAN btsnd_hcic_write_conn_acc_tout(uint8_t ctrl_id, uint16_t timeout);
BOOLEAN btsnd_hcic_read_conn_acc_tout(uint8_t ctrl_id);
BOOLEAN btsnd_hcic_read_name();
// With delete_all_flag set the controller removes every stored key and ignores the address,
// although the address field is still part of the 7 parameter bytes.
BOOLEAN btsnd_hcic_delete_stored_key(const BD_ADDR bd_addr, BOOLEAN delete_all_flag);
// At most HCI_MAX_NUM_OF_LINK_KEYS_PER_CMD keys.
BOOLEAN btsnd_hcic_write_stored_key(uint8_t num_keys, const BD_ADDR* bd_addr, const LINK_KEY* link_key);
BOOLEAN btsnd_hcic_read_stored_key(const BD_ADDR bd_addr, BOOLEAN read_all_flag);
BOOLEAN btsnd_hcic_new_unit_key();
BOOLEAN btsnd_hcic_write_pin_type(uint8_t type);
BOOLEAN btsnd_hcic_read_pin_type();
// Discards the data the controller holds for this handle, including packets that are still waiting
// to be sent.
BOOLEAN btsnd_hcic_flush(uint8_t ctrl_id, uint16_t handle);
// condition: cond_len bytes as the device manager stores them.
BOOLEAN btsnd_hcic_set_event_filter(uint8_t filt_type, uint8_t filt_cond_type, const uint8_t* filt_cond,
                                    uint8_t filt_cond_len);
// mask: 8 bytes, most significant byte first.
BOOLEAN btsnd_hcic_set_event_mask_page_2(uint8_t ctrl_id, const uint8_t* event_mask);
// Replaces the whole mask, so events left out are switched off. As the most significant byte comes
// first, the bit for event code 0x01 is the lowest bit of event_mask[7].
BOOLEAN btsnd_hcic_set_event_mask(uint8_t ctrl_id, const uint8_t* event_mask);
BOOLEAN btsnd_hcic_flow_specification(uint16_t handle, uint8_t flags, uint8_t flow_direct, uint8_t service_type,
                                      uint32_t token_rate, uint32_t token_bucket_size, uint32_t peak,
                                      uint32_t latency);
BOOLEAN btsnd_hcic_write_def_policy_set(uint16_t settings);
BOOLEAN btsnd_hcic_read_def_policy_set();
// Bits allow role switch (1), hold (2), sniff (4) and park (8). The value is written whole, so
// 0x0005 allows role switch and sniff and forbids the other two.
BOOLEAN btsnd_hcic_write_policy_set(uint16_t handle, uint16_t settings);
BOOLEAN btsnd_hcic_read_policy_set(uint16_t handle);
// role 0 asks for the local device to become master and 1 for it to become slave. The device is
// named by address, not by handle.
BOOLEAN btsnd_hcic_switch_role(const BD_ADDR bd_addr, uint8_t role);
BOOLEAN btsnd_hcic_role_discovery(uint16_t handle);
BOOLEAN btsnd_hcic_qos_setup(uint16_t handle, uint8_t flags, uint8_t service_type, uint32_t token_rate, uint32_t peak,
                             uint32_t latency, uint32_t delay_var);
BOOLEAN btsnd_hcic_exit_park_mode(uint16_t handle);
// The maximum comes before the minimum, as in sniff and hold mode. Both are u16 in slots, so
// swapped arguments compile without a warning.
BOOLEAN btsnd_hcic_park_mode(uint16_t handle, uint16_t beacon_max_interval, uint16_t beacon_min_interval);
BOOLEAN btsnd_hcic_exit_sniff_mode(uint16_t handle);
// The periods are in slots of 0.625 ms and must be even: 800 slots are 500 ms. The maximum comes
// first and may not be below the minimum.
BOOLEAN btsnd_hcic_sniff_mode(uint16_t handle, uint16_t max_sniff_period, uint16_t min_sniff_period,
                              uint16_t sniff_attempt, uint16_t sniff_timeout);
BOOLEAN btsnd_hcic_hold_mode(uint16_t handle, uint16_t max_hold_period, uint16_t min_hold_period);
BOOLEAN btsnd_hcic_reject_esco_conn(const BD_ADDR bd_addr, uint8_t reason);
// Names the peer by address, because the connection being accepted has no handle yet. The
// bandwidths are in bytes per second, so 64 kbit/s voice is 8000.
BOOLEAN btsnd_hcic_accept_esco_conn(const BD_ADDR bd_addr, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                    uint16_t content_fmt, uint8_t retrans_effort, uint16_t packet_types);
// The handle is that of the existing ACL link when a new connection is set up, or of the eSCO link
// itself when its parameters are to be changed.
BOOLEAN btsnd_hcic_setup_esco_conn(uint16_t handle, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                   uint16_t voice, uint8_t retrans_effort, uint16_t packet_types);
BOOLEAN btsnd_hcic_read_lmp_handle(uint16_t handle);
BOOLEAN btsnd_hcic_read_rmt_clk_offset(uint16_t handle);
BOOLEAN btsnd_hcic_rmt_ver_req(uint16_t handle);
BOOLEAN btsnd_hcic_rmt_ext_features(uint16_t handle, uint8_t page_num);
BOOLEAN btsnd_hcic_rmt_features_req(uint16_t handle);
// Does not pass through the paging queue, whereas the request it cancels does. With a paging
// callback registered, the cancel can therefore be queued ahead of a request still waiting there.
BOOLEAN btsnd_hcic_rmt_name_req_cancel(const BD_ADDR bd_addr);
BOOLEAN btsnd_hcic_master_link_key(BOOLEAN key_flag);
BOOLEAN btsnd_hcic_change_link_key(uint16_t handle);
BOOLEAN btsnd_hcic_set_conn_encrypt(uint16_t handle, BOOLEAN enable);
BOOLEAN btsnd_hcic_auth_request(uint16_t handle);
// In the ACL packet type mask the enhanced data rate bits are inverted: a set bit forbids that
// packet type, while a set bit for a basic rate type allows it.
BOOLEAN btsnd_hcic_change_conn_type(uint16_t handle, uint16_t packet_types);
BOOLEAN btsnd_hcic_pin_code_neg_reply(const BD_ADDR bd_addr);
// pin_len of at most 16.
BOOLEAN btsnd_hcic_pin_code_req_reply(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t* p_pin);
BOOLEAN btsnd_hcic_link_key_neg_reply(const BD_ADDR bd_addr);
// Answers the controller's request for a link key. When no key is stored,
// btsnd_hcic_link_key_neg_reply has to be sent instead, since authentication waits for one of the
// two.
BOOLEAN btsnd_hcic_link_key_req_reply(const BD_ADDR bd_addr, const LINK_KEY link_key);
BOOLEAN btsnd_hcic_reject_conn(const BD_ADDR bd_addr, uint8_t reason);
// role 0 asks to become master through a role switch while accepting, and 1 stays slave.
BOOLEAN btsnd_hcic_accept_conn(const BD_ADDR bd_addr, uint8_t role);
// Goes straight to the command queue, while btsnd_hcic_create_conn hands its buffer to the paging
// queue when one is registered. A connection attempt still waiting there is unknown to the
// controller, so this command cannot stop it.
BOOLEAN btsnd_hcic_create_conn_cancel(const BD_ADDR bd_addr);
BOOLEAN btsnd_hcic_add_SCO_conn(uint16_t handle, uint16_t packet_types);
BOOLEAN btsnd_hcic_disconnect(uint16_t handle, uint8_t reason);
BOOLEAN btsnd_hcic_exit_per_inq();
// Periods and duration are in units of 1.28 s, with max_period above min_period and min_period
// above duration. The inquiry repeats until btsnd_hcic_exit_per_inq is sent.
BOOLEAN btsnd_hcic_per_inq_mode(uint16_t max_period, uint16_t min_period, const LAP inq_lap, uint8_t duration,
                                uint8_t response_cnt);
BOOLEAN btsnd_hcic_inq_cancel();
// The duration is in units of 1.28 s, so 8 means 10.24 s. A response_cnt of 0 sets no limit on the
// number of responses.
BOOLEAN btsnd_hcic_inquiry(const LAP inq_lap, uint8_t duration, uint8_t response_cnt);
// Prepends the ACL header to the buffer's data (needs offset >= 4) and sends
// it to controller 0; the transport's result. Refused (0, buffer still the
// caller's) when there is no room in front.
BOOLEAN btsnd_hcic_data(BT_HDR* p_buf, uint16_t len, uint16_t handle, uint8_t boundary, uint8_t broadcast);
// name: up to 248 bytes, cut at its terminating zero; the field is zero-filled.
BOOLEAN btsnd_hcic_change_name(const uint8_t* p_name);
// Takes a controller id because each controller is reset on its own. Masks, scan settings and
// links of that controller are lost, so its configuration has to be sent again afterwards.
BOOLEAN btsnd_hcic_reset(uint8_t ctrl_id);
// Bit 15 of clock_offset marks the offset as valid; without it the controller ignores the value.
// The result 1 means the buffer was handed on, possibly to the paging queue, not that paging has
// begun.
BOOLEAN btsnd_hcic_rmt_name_req(const BD_ADDR bd_addr, uint8_t page_scan_rep_mode, uint8_t page_scan_mode,
                                uint16_t clock_offset);
// allow_switch 1 lets the peer take over the master role during setup, and 0 keeps it local.
// packet_types follows the mask of btsnd_hcic_change_conn_type, and bit 15 of clock_offset again
// marks the offset as valid.
BOOLEAN btsnd_hcic_create_conn(const BD_ADDR dest, uint16_t packet_types, uint8_t page_scan_rep_mode,
                               uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch);
