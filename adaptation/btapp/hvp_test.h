// Test mode: host-bridge sub-system TEST. Requests arrive in the bridge's
// server thread and are posted to the application task (mail 0x0800); the
// controller's results come back from the protocol task as mail 0x0801.
// The radio tests, DUT mode, raw stack commands (AFH, SSP debug mode), the
// btsnoop capture control and trace levels run from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"

// Control messages of sub-system 14.
constexpr uint16_t HVPIF_TST_SET_TESTMODE = 0x1163;
constexpr uint16_t HVPIF_TST_GET_TST_STATE = 0x1164;
constexpr uint16_t HVPIF_TST_TX_RX_TEST = 0x1165;
constexpr uint16_t HVPIF_TST_SEND_TST_CMD = 0x1166;
constexpr uint16_t HVPIF_TST_SET_TESTMODE_RSP = 0x11E8;
constexpr uint16_t HVPIF_TST_GET_TST_STATE_RSP = 0x11E9;
constexpr uint16_t HVPIF_TST_TX_RX_TEST_RSP = 0x11EA;
constexpr uint16_t HVPIF_TST_SEND_TST_CMD_RSP = 0x11EB;
constexpr uint16_t HVPIF_FM_ESTIMATE_NFL = 0x1118;

// Test states.
enum : uint8_t {
  HVP_TST_ST_NORMAL = 0,
  HVP_TST_ST_IDLE = 1,
  HVP_TST_ST_DUT = 2,
  HVP_TST_ST_CARRIER = 3,
  HVP_TST_ST_TX = 4,
  HVP_TST_ST_RX = 5,
  HVP_TST_NUM_STATES = 6,
};

// Results of HVP_SetTestmodeState.
enum : int {
  HVP_TST_RES_DONE = 0,
  HVP_TST_RES_RESET = 1,    // a controller reset was started; the result comes later
  HVP_TST_RES_SAME = 3,     // already in that state
  HVP_TST_RES_REFUSED = 4,  // another test runs
  HVP_TST_RES_FAILED = 5,
};

// Vendor radio-test opcodes.
constexpr uint16_t HVP_TST_OPC_CARRIER = 0xFC14;
constexpr uint16_t HVP_TST_OPC_TX = 0xFC51;
constexpr uint16_t HVP_TST_OPC_RX = 0xFC52;
// Stack commands (class 0x01, low 16 bits).
constexpr uint16_t HVP_TST_OPC_SET_AFH = 0x0C3F;
constexpr uint16_t HVP_TST_OPC_SSP_DEBUG = 0x1804;

// Test-command classes (top byte of the command word).
constexpr uint8_t HVP_TST_CLASS_STACK = 0x01;
constexpr uint8_t HVP_TST_CLASS_SNOOP = 0x03;
constexpr uint8_t HVP_TST_CLASS_NFL = 0x04;

// A test command's data: at most this many bytes; the mail carrying it is
// at most 1152 bytes (data + 14 bytes of header).
constexpr uint16_t HVP_TST_MAX_CMD_LEN = 1138;
constexpr uint16_t HVP_TST_CMD_HDR_LEN = 14;
// The record of a radio-test request from the framework, and its mail.
constexpr uint16_t HVP_TST_TXRX_REQ_LEN = 23;
constexpr uint16_t HVP_TST_TXRX_MAIL_LEN = 24;
// A relayed vendor event carries at most this many data bytes.
constexpr uint16_t HVP_TST_MAX_EVT_DATA = 1145;
// Radio-test mode codes the state map covers (six entries: 0x00..0x4F
// through code / 16; nothing above is looked up).
constexpr uint32_t HVP_TST_MAX_MODE_CODE = 0x4F;

// Layer-specific words of mail 0x0801.
enum : uint16_t {
  HVP_TST_HCI_VSC_CMPL = 0,
  HVP_TST_HCI_DEV_STATUS = 1,
  HVP_TST_HCI_VSE = 2,
};

// Called once the controller reset of a test finished: {1, 0}.
using tHVP_TST_CMPL_CBACK = void(uint32_t event, uint32_t status);

struct tHVP_TEST_MODE_CB {
  int32_t handle;  // sub-system handle; -1 until registered
  uint8_t test_st;
  tHVP_TST_CMPL_CBACK* p_cmpl_cback;
  uint8_t profiles_disabled;
  uint8_t* p_testmode_flag;  // the DM adaptation's flag of the last request
};
extern tHVP_TEST_MODE_CB hvp_test_mode_cb;
extern uint8_t hvp_isCmdFromTst;
// 1 while the framework has put the daemon into test mode.
extern uint8_t btapp_dm_testmode_cb;

extern const uint8_t hvp_mode_to_state_map[HVP_TST_NUM_STATES];
extern const uint32_t hvp_state_to_mode_map[HVP_TST_NUM_STATES];

// What the test mode needs from the start-up code above it: switching the
// profile modules and low-power mode off for a test and on again.
struct tHVP_TST_MAIN_HOOKS {
  int (*disable_bta)(const uint32_t mask[2]);
  int (*enable_bta)(const uint32_t mask[2]);
  int (*lp_enable)(uint8_t enable);
  uint8_t (*lpm_configured)();
  const uint32_t* module_mask;  // two words
};
void hvp_tst_register_main_hooks(const tHVP_TST_MAIN_HOOKS* p_hooks);
// The FM receiver's noise-floor estimate, when an FM module is there.
using tHVP_TST_FM_NFL = void(uint8_t param);
void hvp_tst_register_fm_nfl(tHVP_TST_FM_NFL* p_fn);

int HVP_TestmodeInit(int arg);
// Server thread: control callback of sub-system 14.
void hvp_testmode_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
// Builds the application-task mail of one control message into out (at most
// cap bytes of payload): its length, or -1 when the message is refused
// (unknown id, too short, a length that lies or is too long).
int hvp_tst_build_mail(uint16_t msg_id, const uint8_t* p_params, uint16_t len, uint8_t* out, size_t cap);
// Application task, mail 0x0800 and 0x0801: TRUE (free the buffer).
int HVP_TstHandleTestModeEvent(BT_HDR* p_msg, uint8_t* p_testmode_flag);
int KSN_TstHandleHciCbackEvent(BT_HDR* p_msg);
uint8_t HVP_GetTestmodeState();
int HVP_SetTestmodeState(uint8_t new_state, tHVP_TST_CMPL_CBACK* p_cback);
int HVP_EnableDisableTestMode(uint8_t state);
int HVP_TstFmCmdRsp(int fm_handle, uint8_t value);
int HVP_HandleApiCommands(const BT_HDR* p_msg);
int HVP_StackHciCmd(uint32_t cmd, uint16_t len, const uint8_t* p_data);
int HVP_SnoopCmd(uint8_t id);
int HVP_SendApiRawHCIEvent(uint8_t event, uint16_t len, const uint8_t* p_data);

// Internal to the two source files: answers to the framework, and device
// manager calls made in the protocol task (the application task waits for
// their immediate result, bounded).
int hvp_tst_send(uint16_t msg_id, const uint8_t* p, int len);
enum : uint8_t {
  HVP_TST_BTU_ENABLE_DUT,
  HVP_TST_BTU_VSC,
  HVP_TST_BTU_RESET,
  HVP_TST_BTU_SET_AFH,
  HVP_TST_BTU_SEC_MODE,
  HVP_TST_BTU_VSE_REG,
  HVP_TST_BTU_VSE_DEREG,
  HVP_TST_BTU_DEV_NOTIF_OFF,
};
// The call's result, or 3 (no resources) when it could not be run in time.
uint8_t hvp_tst_btu_call(uint8_t op, uint16_t opcode = 0, const uint8_t* p = nullptr, uint8_t len = 0);
