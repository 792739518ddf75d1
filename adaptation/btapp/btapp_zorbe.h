// The quick-transfer adaptation: host-bridge sub-system 21 (ZORBE) turns the
// framework's three requests into peer-finder calls and the peer finder's
// callback events into four event messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "profiles/busapp/bta_busapp_api.h"
#include "runtime/gki/bt_types.h"

enum : uint16_t {
  HVPIF_ZORBE_ENABLE_REQ = 0x11AD,
  HVPIF_ZORBE_DISABLE_REQ = 0x11AE,
  HVPIF_ZORBE_SEND_REQ = 0x11AF,
  HVPIF_ZORBE_SEARCH_STARTED_EVT = 0x1221,
  HVPIF_ZORBE_CONNECTED_EVT = 0x1222,
  HVPIF_ZORBE_FINISHED_EVT = 0x1223,
  HVPIF_ZORBE_TXRX_STATUS_EVT = 0x1224,
};

constexpr uint8_t BTAPP_ZORBE_APP_ID = 31;
constexpr char BTAPP_ZORBE_APP_NAME[] = "com.quillmor.btzorbe";
constexpr size_t HVPIF_ZORBE_CONNECTED_LEN = 254;
constexpr size_t HVPIF_ZORBE_STATUS_LONG_LEN = 266;
constexpr size_t HVPIF_ZORBE_STATUS_SHORT_LEN = 11;
constexpr size_t HVPIF_ZORBE_PATH_LEN = 256;

// Kinds of the transfer status record.
enum : uint8_t {
  BTAPP_ZORBE_TX_PROGRESS = 0,
  BTAPP_ZORBE_RX_PROGRESS = 1,
  BTAPP_ZORBE_OBJ_SENT = 2,
  BTAPP_ZORBE_OBJ_RCVD = 3,
  BTAPP_ZORBE_TX_MOVED = 4,
  BTAPP_ZORBE_RX_MOVED = 5,
};

extern std::atomic<int> hvp_if_zorbe_handle;

void btapp_zorbe_init();
void btapp_zorbe_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
bool btapp_zorbe_open();
void btapp_zorbe_close();
bool btapp_zorbe_send_file(const char* p_path);
void btapp_zorbe_cback(uint8_t event, tBTA_BUSAPP* p_data);
// Application-task mail 0x0226: handles nothing; 1 (free the buffer).
int BTAPP_BusappHandleEvents(BT_HDR* p_msg);

// The payloads, as sent (out must hold 254 / 266 bytes); their lengths.
size_t btapp_zorbe_build_connected(const BD_ADDR bd_addr, const char* p_name, uint8_t* p_out);
size_t btapp_zorbe_build_status(uint8_t kind, uint32_t done, uint32_t size, uint8_t status, const char* p_path,
                                uint8_t* p_out);
// Root folder + "/" (unless it ends with one) + name; false when it does not fit in 256 bytes.
bool btapp_zorbe_rcvd_path(const char* p_root, const char* p_name, char* p_out, size_t out_size);
