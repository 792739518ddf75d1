// The host bridge: the sub-system registry, the server thread that owns every
// framework socket, control sending, and the data channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "platform/local_socket.h"
#include "runtime/gki/bt_types.h"

// len: the parameter bytes received (valid during the call only).
using tHVPIF_CTRL_CBACK = void(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
using tHVPIF_DATA_CBACK = void(int data_fd, const uint8_t* p_data, int len);

// Registry.
int HVP_IF_RegisterSubSystem(int* p_handle, int sub, tHVPIF_DATA_CBACK* p_data_cb, tHVPIF_CTRL_CBACK* p_ctrl_cb);
int HVP_IF_RegisterSubSystemMultiClnt(int sub, tHVPIF_DATA_CBACK* p_data_cb, tHVPIF_CTRL_CBACK* p_ctrl_cb);
int HVP_IF_UnregisterSubSystem(int sub);
// Name of a message id; unknown ids give "Unknown message id N" (per-thread storage).
const char* dump_msg_id(uint16_t id);

// Server.
int HVP_IF_ServerInit();
int HVP_IF_ServerShutdown();
// 0 when the whole message went out or is queued whole behind earlier ones; 1 otherwise.
int HVP_IF_CtrlSend(int handle, int sub, uint16_t msg_id, const uint8_t* p_params, int len);
void HVP_IF_SendMsgNoParams(int handle, int sub, uint16_t msg_id);
int HVPIF_AG_ConnectRsp(int handle, uint16_t status, uint16_t value);
int HVPIF_AG_ConnectInd(int handle, const BD_ADDR peer, uint16_t channel);
int HVPIF_AG_DisconnectRsp(int handle, uint16_t value);
int HVPIF_AG_DisconnectInd(int handle, uint16_t value);
int HVPIF_AG_ConnectReq(int handle, const BD_ADDR peer, uint16_t channel);
int HVPIF_SCO_ConnectRsp(int handle, uint16_t status, uint16_t value);
int HVPIF_ConnectRsp(int handle, int sub, uint16_t status, uint16_t value);

// Peers allowed on every socket of the bridge: root, the system user, the
// Bluetooth user (and always the daemon's own user). A comma-separated uid list.
inline constexpr const char* HVPIF_PROP_ALLOWED_UIDS = HVP_PROP_LOCAL_UIDS;
inline constexpr const char* HVPIF_DEFAULT_ALLOWED_UIDS = HVP_DEFAULT_LOCAL_UIDS;
// How long a new connection may take to send its registration request.
inline constexpr int HVPIF_ATTACH_TIMEOUT_MS = 2000;
// Bytes queued towards one client before it counts as not reading and is dropped.
inline constexpr size_t HVPIF_TX_QUEUE_LEN = 16384;
// Bytes a data channel keeps for its peer beyond what its socket took (one
// message that went out in part is kept whole, whatever its size).
inline constexpr size_t HVPIF_DATA_TX_QUEUE_LEN = 16384;

// Data channels.
inline constexpr int HVPIF_WSOCK_PER_SUB = 40;
inline constexpr int HVPIF_DYN_PORT_FIRST = 9049;
inline constexpr int HVPIF_DYN_PORT_COUNT = 64;
inline constexpr uint16_t HVPIF_NO_PORT = 0xFEFE;

int HVP_IF_SetupListener(int handle, int sub, int sub_port);
int HVP_IF_CancelListener(int handle, int sub, int sub_port);
// Whether a connection waits for its owner: in the queue of that listener,
// or accepted and its owner not told yet.
bool HVP_IF_ListenerHasPending(int sub, int sub_port);
// Connects without blocking, waiting at most HVPIF_CONNECT_DATAPATH_MS for
// room in the framework's listener queue, and holds no lock meanwhile.
inline constexpr int HVPIF_CONNECT_DATAPATH_MS = 500;
int HVP_IF_ConnectDatapath(int handle, int* p_fd, int sub, int sub_port);
int HVP_IF_AttachExtFd(int handle, int fd, int sub, int sub_port);
// 0: every byte went out or is kept, in order, for the server thread to
// write; 1: none of them was written (unknown channel, error, or more kept
// than HVPIF_DATA_TX_QUEUE_LEN).
int HVP_IF_SendData(int fd, const uint8_t* p_data, int len);
// As much of the bytes as the channel takes now, without waiting: the count
// written (0 when it is full), or -1 for an unknown channel or an error.
int HVP_IF_SendDataSome(int fd, const uint8_t* p_data, int len);
int HVP_IF_SetupRxFlow(int fd, int on);
// Calls `p_cb`(fd) once from the server thread when every byte the channel
// keeps has been written: 0 set, 2 nothing is kept (no call comes), 1 unknown channel.
using tHVPIF_DRAIN_CBACK = void(int data_fd);
int HVP_IF_SetupTxDrain(int fd, tHVPIF_DRAIN_CBACK* p_cb);
int HVP_IF_SetupRxBuf(int fd, uint8_t* p_buf, int size);
int HVP_IF_DisconnectDatapath(int fd);
// The caller-owned receive buffer of a channel, or null.
uint8_t* HVP_IF_GetRxBuf(int fd);
// Listens on the sub-system's port and accepts one connection in the calling
// thread, waiting at most HVPIF_WAIT_DATACHAN_MS; the channel is then served
// like one the server accepted. 0 and *p_fd set, or 1.
inline constexpr int HVPIF_WAIT_DATACHAN_MS = 5000;
int HVP_IF_WaitForDataChan(int* p_fd, int handle, int sub, int sub_port);
// Trace hook of the serial-data adaptations: formats 16 bytes a line (all of
// them, or only the first 16 with `limit`) and emits nothing.
void hex_dump(const char* label, const uint8_t* p_data, int count, int limit);
// One line of hex_dump: "%.4x", each byte "%02X ", padding, then the bytes as
// text with '.' for the unprintable; n is at most 16. The length written.
size_t hex_dump_line(char* out, size_t cap, uint32_t offset, const uint8_t* p, int n);
int wrp_getport(int sub, int sub_port);
int wrp_alloc_dynamicport(int sub, int key);
void wrp_free_dynamicport(int sub, int port);
