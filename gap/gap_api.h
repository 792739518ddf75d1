// GAP: thin wrappers over the device manager (class of device, inquiry,
// discovery, names, scan modes, pairing, security, finding an address by
// name) and connection-oriented channels on a PSM of the caller's choice,
// opened or accepted through the AMP channel API.
//
// Everything runs in the protocol task except the channel reads and the
// receive-queue query, which take the kernel lock and may be called from
// any task.
#pragma once

#include <cstdint>

#include "devmgr/btm_api.h"
#include "gap/gap_trace.h"
#include "l2cap/l2c_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// ---- Results ----------------------------------------------------------------
using tGAP_STATUS = uint16_t;
enum : tGAP_STATUS {
  GAP_ST_SUCCESS = 0,
  GAP_ST_UNSUPPORTED = 0x0101,
  GAP_ST_NO_RESULTS = 0x0102,
  GAP_ST_BUSY = 0x0103,
  GAP_ST_NO_RESOURCES = 0x0104,
  GAP_ST_BAD_MODE = 0x0107,
  GAP_ST_BAD_TIMING = 0x0108,
  GAP_ST_BAD_PARAM = 0x0109,
  GAP_ST_STARTED = 0x010B,
  GAP_ST_WRONG_MODE = 0x010C,
  GAP_ST_UNKNOWN_DEVICE = 0x010D,
  GAP_ST_BAD_HANDLE = 0x010E,
  GAP_ST_BAD_OFFSET = 0x010F,
  GAP_ST_NOT_OPEN = 0x0110,
  GAP_ST_NO_DATA = 0x0111,
  GAP_ST_NO_BUFFER = 0x0112,
  GAP_ST_FAILED = 0x0114,
  GAP_ST_CONN_FAILED = 0x0115,
};

// ---- Device-control wrappers -------------------------------------------------

// Class of device: minor (the low class byte without its two format bits),
// major (5 bits) and the 11 service-class bits in place (byte 0 << 8 |
// byte 1 & 0xE0).
struct tGAP_COD {
  uint8_t minor;
  uint8_t major;
  uint16_t service;
};
enum : uint8_t {
  GAP_COD_CMD_MAJOR_MINOR = 1,
  GAP_COD_CMD_ADD_SERVICES = 2,
  GAP_COD_CMD_CLEAR_SERVICES = 4,
  GAP_COD_CMD_ALL = 8,
  GAP_COD_CMD_REPLACE = 10,
};

// Request types of the two request records, and the events of tGAP_CALLBACK.
enum : uint16_t {
  GAP_EVT_INQUIRY_RESULTS_EVT = 1,   // data: the device manager's inquiry result
  GAP_EVT_INQUIRY_COMPLETE = 2,      // data: tGAP_INQ_CMPL
  GAP_EVT_DISCOVERY_COMPLETE = 3,    // data: the device manager's discovery result
  GAP_EVT_REM_NAME_COMPLETE = 4,     // data: tBTM_REMOTE_DEV_NAME, status mapped
  GAP_EVT_FIND_ADDR_COMPLETE = 5,    // data: tGAP_FINDADDR_RESULTS
};
using tGAP_CALLBACK = void(uint16_t event, void* p_data);

struct tGAP_INQ_CMPL {
  tGAP_STATUS status;  // 0, or GAP_ST_FAILED when the device manager reported an error
  uint8_t num_results;
};

struct tGAP_FINDADDR_RESULTS {
  tGAP_STATUS status;
  BD_ADDR bd_addr;
};

// The longest name GAP_FindAddrByName searches for.
constexpr int GAP_MAX_NAME_LEN = 248;

void GAP_Init();
tGAP_STATUS gap_convert_btm_status(tBTM_STATUS btm_status);

tGAP_STATUS GAP_SetDeviceClass(const tGAP_COD* p_cod, uint8_t cmd);
tGAP_STATUS GAP_ReadDeviceClass(tGAP_COD* p_cod);
tGAP_STATUS GAP_GetRemoteDeviceName(const BD_ADDR addr, tGAP_CALLBACK* callback);
tGAP_STATUS GAP_StartDiscovery(tGAP_CALLBACK* callback);
tGAP_STATUS GAP_StartInquiry(const tBTM_INQ_PARAMS* p_inq_parms, tGAP_CALLBACK* p_results_cb,
                             tGAP_CALLBACK* p_cmpl_cb);
tGAP_STATUS GAP_StartPeriodicInquiry(const tBTM_INQ_PARAMS* p_inq_parms, uint16_t min_time, uint16_t max_time,
                                     tGAP_CALLBACK* p_results_cb);
tGAP_STATUS GAP_CancelInquiry();
tGAP_STATUS GAP_CancelPeriodicInquiry();
// 28-byte result records (the device manager's inquiry result).
tGAP_STATUS GAP_GetFirstInquiryResult(tBTM_INQ_RESULTS* p_results);
tGAP_STATUS GAP_GetNextInquiryResult(tBTM_INQ_RESULTS* p_results);
tGAP_STATUS GAP_SetConnectableMode(uint16_t mode, uint16_t duration, uint16_t interval);
tGAP_STATUS GAP_SetDiscoverableMode(uint16_t mode, uint16_t duration, uint16_t interval);
uint16_t GAP_ReadConnectableMode(uint16_t* duration, uint16_t* interval);
uint16_t GAP_ReadDiscoverableMode(uint16_t* duration, uint16_t* interval);
tGAP_STATUS GAP_SetPairableMode(uint16_t mode, BOOLEAN connect_only_paired);
void GAP_SetDiscoveryParams(uint16_t num_uuid, const tSDP_UUID* p_uuid_list, uint16_t num_attr,
                            const uint16_t* p_attr_list);
void GAP_AuthorizeRsp(const BD_ADDR bd_addr, tBTM_STATUS res, const uint32_t* trusted_mask);
void GAP_PinRsp(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t* p_pin,
                const uint32_t* trusted_mask);
BOOLEAN GAP_SecRegister(const tBTM_APPL_INFO* p_cb_info);
tBTM_STATUS GAP_Bond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t* p_pin, const uint32_t* trusted_mask);
void GAP_SetSecurityMode(uint8_t sec_mode);
tGAP_STATUS GAP_ReadLocalDeviceInfo();
// Searches the air for a device whose whole name is p_devname; event 5 to
// callback with the result. *p_addr is left as it was (no local names).
tGAP_STATUS GAP_FindAddrByName(const char* p_devname, const tBTM_INQ_PARAMS* p_inq_parms, tGAP_CALLBACK* p_addr_cb,
                               BD_ADDR p_addr);

// ---- Connection-oriented channels ---------------------------------------------

constexpr int GAP_MAX_CONNECTIONS = 8;
constexpr uint16_t GAP_INVALID_HANDLE = 0xFFFF;
// Until the peer's configuration says otherwise.
constexpr uint16_t GAP_DEFAULT_PEER_MTU = 1691;
// Room before the data of an outgoing buffer (L2CAP, ACL and FCR headers).
constexpr uint16_t GAP_DATA_OFFSET = 15;
constexpr uint16_t GAP_DATA_BUF_EVENT = 0x1500;

// Received data a channel queues for its user. At the high mark an
// enhanced-retransmission channel sets local busy (the peer sees RNR) until
// the user reads it down to the low mark; the frames already under way
// still arrive. Beyond the hard limit (a basic channel, which has no flow
// control, or a peer that ignores RNR) data is dropped, so that a user that
// does not read cannot drain the shared pools.
constexpr uint16_t GAP_RX_HIGH_BUFS = 8;
constexpr uint16_t GAP_RX_LOW_BUFS = 4;
constexpr uint16_t GAP_RX_MAX_BUFS_BASIC = 16;
constexpr uint16_t GAP_RX_MAX_BUFS_ERTM = GAP_RX_HIGH_BUFS + 64;
// Buffers a channel queues for sending: a write beyond it queues what fits
// and answers GAP_ST_NO_BUFFER.
constexpr uint16_t GAP_TX_MAX_BUFS = 24;

enum : uint16_t {
  GAP_EVT_CONN_OPENED = 0x0100,
  GAP_EVT_CONN_CLOSED = 0x0101,
  GAP_EVT_CONN_DATA_AVAIL = 0x0102,
  GAP_EVT_CONN_CONGESTED = 0x0103,
  GAP_EVT_CONN_UNCONGESTED = 0x0104,
};
using tGAP_CONN_CALLBACK = void(uint16_t gap_handle, uint16_t event);

// Handle 0..7, GAP_INVALID_HANDLE on failure. p_cfg (or none) is sent
// unchanged as our configuration request; security is the device manager's
// flags; chan_mode_mask the allowed modes (0: basic).
uint16_t GAP_ConnOpen(const char* p_serv_name, uint8_t service_id, BOOLEAN is_server, const BD_ADDR p_rem_bda,
                      uint16_t psm, const tL2CAP_CFG_INFO* p_cfg, uint16_t security, uint8_t chan_mode_mask,
                      tGAP_CONN_CALLBACK* p_cb);
tGAP_STATUS GAP_ConnClose(uint16_t gap_handle);
tGAP_STATUS GAP_ConnReadData(uint16_t gap_handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len);
tGAP_STATUS GAP_ConnBTRead(uint16_t gap_handle, BT_HDR** pp_buf);
tGAP_STATUS GAP_GetRxQueueCnt(uint16_t handle, uint32_t* p_rx_queue_count);
tGAP_STATUS GAP_ConnWriteData(uint16_t gap_handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len);
tGAP_STATUS GAP_ConnBTWrite(uint16_t gap_handle, BT_HDR* p_buf);
tGAP_STATUS GAP_ConnReconfig(uint16_t gap_handle, const tL2CAP_CFG_INFO* p_cfg);
tGAP_STATUS GAP_ConnSetIdleTimeout(uint16_t gap_handle, uint16_t timeout);
const uint8_t* GAP_ConnGetRemoteAddr(uint16_t gap_handle);
uint16_t GAP_ConnGetRemMtuSize(uint16_t gap_handle);
// During GAP_EVT_CONN_CLOSED: TRUE when the peer asked for the close, FALSE
// when the link went or the channel failed.
BOOLEAN GAP_ConnClosedByPeer(uint16_t gap_handle);
uint16_t GAP_ConnGetL2CAPCid(uint16_t gap_handle);
