// The host bridge's wire protocol, shared by the daemon's server and the
// framework-side client: socket names, sub-systems, message ids, tunnel ids
// and the sizes both sides keep to. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

// Abstract socket names are this, a dot and the decimal port.
inline constexpr const char* HVPIF_SOCKET_BASE = "qlmr.bt.hvpif";
inline constexpr int HVPIF_CTRL_PORT = 9000;
inline constexpr size_t HVPIF_MAX_NAME = 98;

// Control message: id u16, length u16 (2 + parameters), sub-system u16, parameters.
inline constexpr size_t HVPIF_HDR_LEN = 4;
inline constexpr size_t HVPIF_MSG_HDR_LEN = 6;
// What the receiver keeps of one message after the 4-byte head.
inline constexpr size_t HVPIF_MAX_RX_LEN = 4112;
// The most parameter bytes a sender may put in one message.
inline constexpr size_t HVPIF_MAX_PARAM_LEN = 4110;

enum tHVPIF_SUBSYS : uint16_t {
  SUB_NONE = 0,
  SUB_CTRL = 1,
  SUB_DTUN = 2,
  SUB_AG = 3,
  SUB_AV = 4,
  SUB_FM = 5,
  SUB_FMTX = 6,
  SUB_SCO = 7,
  SUB_PR = 8,
  SUB_PBS = 9,
  SUB_FTPS = 10,
  SUB_DUN = 11,
  SUB_HH = 12,
  SUB_SPP = 13,
  SUB_TEST = 14,
  SUB_SAPS = 15,
  SUB_BTS = 16,
  SUB_HCIUTILS = 17,
  SUB_MSE = 18,
  SUB_DM = 19,
  SUB_AVRC = 20,
  SUB_ZORBE = 21,
  SUB_DBG = 22,
  SUB_MAX = 23,
};

inline constexpr const char* sub2str[SUB_MAX] = {
    "NONE", "CTRL", "DTUN", "AG",   "AV",  "FM",       "FMTX", "SCO", "PR", "PBS",   "FTPS", "DUN",
    "HH",   "SPP",  "TEST", "SAPS", "BTS", "HCIUTILS", "MSE",  "DM",  "AVRC", "ZORBE", "DBG",
};

enum tHVPIF_MSG_ID : uint16_t {
  HVPIF_REGISTER_SUBSYS_REQ = 0x1001,
  HVPIF_REGISTER_SUBSYS_RSP = 0x1002,
  HVPIF_UNREGISTER_SUBSYS_REQ = 0x1003,
  HVPIF_UNREGISTER_SUBSYS_RSP = 0x1004,
  HVPIF_CONNECT_REQ = 0x1005,
  HVPIF_CONNECT_RSP = 0x1006,
  HVPIF_CONNECT_IND = 0x1007,
  HVPIF_DISCONNECT_REQ = 0x1008,
  HVPIF_DISCONNECT_RSP = 0x1009,
  HVPIF_DISCONNECT_IND = 0x100A,
  HVPIF_LISTEN_REQ = 0x100B,
  HVPIF_SET_CONFIG = 0x100C,
  HVPIF_GET_CONFIG = 0x100D,
  HVPIF_DATA_CHAN_IND = 0x100E,
  HVPIF_DATA_CH_DISC_IND = 0x100F,
  HVPIF_SUBSYSTEM_ATTACHED = 0x1010,
  HVPIF_SUBSYSTEM_DETACHED = 0x1011,
  HVPIF_CONNECT_IND_ACK = 0x1012,
  HVPIF_DISC_RX_BUF_PENDING = 0x1013,
  HVPIF_NOTIFY_SLC_ESTABLISHED = 0x1014,
  HVPIF_DTUN_METHOD_CALL = 0x1102,
  HVPIF_DTUN_SIGNAL_EVT = 0x1103,
};

// Registration results.
inline constexpr uint16_t HVPIF_REG_OK = 0;
inline constexpr uint16_t HVPIF_UNREG_NO_CLIENT = 4;
inline constexpr uint16_t HVPIF_REG_NOT_REGISTERED = 7;
inline constexpr uint16_t HVPIF_REG_INVALID_SUBSYS = 8;
inline constexpr uint16_t HVPIF_REG_BUSY = 9;
inline constexpr uint16_t HVPIF_REG_PROTOCOL_ERROR = 10;

inline constexpr int HVPIF_MAX_CLIENTS = 10;

// Tunnel record: id u16, length u16, parameters.
inline constexpr size_t DTUN_HDR_LEN = 4;
inline constexpr size_t DTUN_MAX_PARAM_LEN = 4106;

enum tDTUN_ID : uint16_t {
  DTUN_METHOD_BEGIN = 0,
  DTUN_METHOD_DM_GET_LOCAL_INFO = 1,
  DTUN_METHOD_DM_START_DISCOVERY = 2,
  DTUN_METHOD_DM_CANCEL_DISCOVERY = 3,
  DTUN_METHOD_DM_GET_REMOTE_SERVICE_CHANNEL = 4,
  DTUN_METHOD_DM_GET_REMOTE_SERVICES = 5,
  DTUN_METHOD_DM_GET_ALL_REMOTE_SERVICES = 6,
  DTUN_METHOD_DM_CREATE_BONDING = 7,
  DTUN_METHOD_DM_REMOVE_BONDING = 8,
  DTUN_METHOD_DM_PIN_REPLY = 9,
  DTUN_METHOD_DM_PIN_NEG_REPLY = 10,
  DTUN_METHOD_DM_AUTHORIZE_RSP = 11,
  DTUN_METHOD_DM_SET_MODE = 12,
  DTUN_METHOD_DM_SET_NAME = 13,
  DTUN_METHOD_DM_RESOLVE_NAME = 14,
  DTUN_METHOD_DM_ADD_DEV = 15,
  DTUN_METHOD_DM_SSP_CONFIRM_REPLY = 16,
  DTUN_METHOD_DM_DISC_RMT_DEV = 17,
  DTUN_METHOD_DM_ADD_SDP_REC = 18,
  DTUN_METHOD_DM_DEL_SDP_REC = 19,
  DTUN_METHOD_DM_SET_TESTMODE = 20,
  DTUN_METHOD_DM_FETCH_REMOTE_DI_INFO = 21,
  DTUN_METHOD_DM_BLOCK_DEV = 22,
  DTUN_METHOD_READ_LOCAL_OOB_DATA = 23,
  DTUN_METHOD_AM_AV_OPEN = 24,
  DTUN_METHOD_AM_AV_DISC = 25,
  DTUN_METHOD_AM_AV_STARTSTOP = 26,
  DTUN_METHOD_OPC_ENABLE = 27,
  DTUN_METHOD_OPC_CLOSE = 28,
  DTUN_METHOD_OPS_CLOSE = 29,
  DTUN_METHOD_OPC_PUSH_OBJECT = 30,
  DTUN_METHOD_OPC_PULL_VCARD = 31,
  DTUN_METHOD_OPC_EXCH_VCARD = 32,
  DTUN_METHOD_OP_GRANT_ACCESS = 33,
  DTUN_METHOD_OP_SET_OWNER_VCARD = 34,
  DTUN_METHOD_OP_SET_EXCHANGE_FOLDER = 35,
  DTUN_METHOD_OP_CREATE_VCARD = 36,
  DTUN_METHOD_OP_STORE_VCARD = 37,
  DTUN_METHOD_SDP_ADD_RECORD = 38,
  DTUN_METHOD_SDP_REMOVE_RECORD = 39,
  DTUN_METHOD_END = 40,
  DTUN_SIG_BEGIN = 41,
  DTUN_SIG_DM_LOCAL_INFO = 42,
  DTUN_SIG_DM_DISCOVERY_STARTED = 43,
  DTUN_SIG_DM_DISCOVERY_COMPLETE = 44,
  DTUN_SIG_DM_DEVICE_FOUND = 45,
  DTUN_SIG_DM_RMT_NAME = 46,
  DTUN_SIG_DM_RMT_SERVICE_CHANNEL = 47,
  DTUN_SIG_DM_RMT_SERVICES = 48,
  DTUN_SIG_DM_PIN_REQ = 49,
  DTUN_SIG_DM_AUTHORIZE_REQ = 50,
  DTUN_SIG_DM_AUTH_COMP = 51,
  DTUN_SIG_DM_IO_CAP_REQ = 52,
  DTUN_SIG_DM_IO_CAP_RSP = 53,
  DTUN_SIG_DM_LINK_DOWN = 54,
  DTUN_SIG_DM_SSP_CFM_REQ = 55,
  DTUN_SIG_DM_SSP_KEY_NOTIF = 56,
  DTUN_SIG_DM_LINK_UP = 57,
  DTUN_SIG_DM_SDP_REC_HANDLE = 58,
  DTUN_SIG_DM_TESTMODE_STATE = 59,
  DTUN_SIG_DM_FETCH_REMOTE_DI_INFO = 60,
  DTUN_SIG_DM_FETCH_REMOTE_DI_REC = 61,
  DTUN_SIG_DM_LOCAL_OOB_KEYS = 62,
  DTUN_SIG_DM_AMP_STATE_CHANGED = 63,
  DTUN_SIG_AM_AV_EVENT = 64,
  DTUN_SIG_AG_DUALHF_NOTIFY_APP = 65,
  DTUN_SIG_AG_DUALHF_SLC_UP = 66,
  DTUN_SIG_OPC_ENABLE = 67,
  DTUN_SIG_OPC_OPEN = 68,
  DTUN_SIG_OPC_PROGRESS = 69,
  DTUN_SIG_OPC_OBJECT_RECEIVED = 70,
  DTUN_SIG_OPC_OBJECT_PUSHED = 71,
  DTUN_SIG_OPC_CLOSE = 72,
  DTUN_SIG_OPS_PROGRESS = 73,
  DTUN_SIG_OPS_OBJECT_RECEIVED = 74,
  DTUN_SIG_OPS_OPEN = 75,
  DTUN_SIG_OPS_ACCESS_REQUEST = 76,
  DTUN_SIG_OPS_CLOSE = 77,
  DTUN_SIG_OP_CREATE_VCARD = 78,
  DTUN_SIG_OP_OWNER_VCARD_NOT_SET = 79,
  DTUN_SIG_OP_STORE_VCARD = 80,
  DTUN_SIG_ADD_SDP_RECORD = 81,
  DTUN_SIG_REMOVE_SDP_RECORD = 82,
  DTUN_SIG_END = 83,
  DTUN_DM_ERROR = 84,
  DTUN_ID_MAX = 85,
};

// DTUN_SIG_DM_LOCAL_INFO: address (6), then the local name (248, NUL-padded)
// and the class of device u32 (byte 0 << 16 | byte 1 << 8 | byte 2).
inline constexpr size_t DTUN_LOCAL_INFO_ADDR_LEN = 6;
inline constexpr size_t DTUN_LOCAL_INFO_NAME_LEN = 248;
inline constexpr size_t DTUN_LOCAL_INFO_LEN = 6 + 248 + 4;

// DTUN_DM_ERROR: a method that has no answer of its own failed: the method
// id u16, the peer (6), the reason u8 (DTUN_DM_ERR_*).
inline constexpr size_t DTUN_DM_ERROR_LEN = 9;
inline constexpr uint8_t DTUN_DM_ERR_STORE = 1;  // the device store could not be written

// DTUN_SIG_AM_AV_EVENT: peer (6), A/V event u8 (2 open, 3 close, 4 start,
// 15 suspend), status u8, the PCM socket path (32, NUL-padded; only in a
// successful open notice).
inline constexpr size_t DTUN_AV_EVENT_LEN = 40;
inline constexpr size_t DTUN_AV_EVENT_PATH_LEN = 32;

// Object push: DTUN_METHOD_OP_CREATE_VCARD: contact reference char[50], then
// the target path (NUL-terminated); DTUN_METHOD_OP_STORE_VCARD: path
// char[513], duplicate policy u16. DTUN_SIG_OP_CREATE_VCARD: result u8, path
// char[513]; DTUN_SIG_OP_STORE_VCARD: status u16, path char[513], the
// contact's name char[30], its row id u16 (low half).
inline constexpr size_t DTUN_OP_REF_LEN = 50;
inline constexpr size_t DTUN_OP_PATH_LEN = 513;
inline constexpr size_t DTUN_OP_STORE_VCARD_ARGS_LEN = DTUN_OP_PATH_LEN + 2;
inline constexpr size_t DTUN_OP_CREATE_VCARD_LEN = 1 + DTUN_OP_PATH_LEN;
inline constexpr size_t DTUN_OP_STORE_NAME_LEN = 30;
inline constexpr size_t DTUN_OP_STORE_VCARD_LEN = 2 + DTUN_OP_PATH_LEN + DTUN_OP_STORE_NAME_LEN + 2;

// Device-management signal parameter lengths (packed, little-endian).
inline constexpr size_t DTUN_EIR_LEN = 240;
inline constexpr size_t DTUN_NAME_LEN = 248;
inline constexpr size_t DTUN_RAW_SDP_MAX = 4096;
inline constexpr size_t DTUN_DEVICE_FOUND_LEN = 253;
inline constexpr size_t DTUN_RMT_NAME_LEN = 254;
inline constexpr size_t DTUN_RMT_SERVICE_CHANNEL_LEN = 4105;
inline constexpr size_t DTUN_RMT_SERVICES_LEN = 4106;
inline constexpr size_t DTUN_PIN_REQ_LEN = 10;
inline constexpr size_t DTUN_AUTHORIZE_REQ_LEN = 259;
inline constexpr size_t DTUN_AUTH_COMP_LEN = 25;
inline constexpr size_t DTUN_LINK_DOWN_LEN = 7;
inline constexpr size_t DTUN_SSP_CFM_REQ_LEN = 20;
inline constexpr size_t DTUN_SSP_KEY_NOTIF_LEN = 14;
inline constexpr size_t DTUN_LINK_UP_LEN = 6;
inline constexpr size_t DTUN_DI_INFO_LEN = 10;
inline constexpr size_t DTUN_DI_TEXT_LEN = 128;
inline constexpr size_t DTUN_DI_REC_LEN = 402;
