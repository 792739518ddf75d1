// The same-application peer finder (module 38): announces a hash of the
// application's name in the extended inquiry response, finds devices that
// announce the same one, settles which side connects, proves the match over
// a GAP channel and lends the object push client and server to the
// application for the time of the connection.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

constexpr uint8_t BTA_BUSAPP_SYS_ID = 38;

constexpr int BTA_BUSAPP_NAME_LEN = 64;
constexpr int BTA_BUSAPP_APP_DATA_LEN = 64;
constexpr int BTA_BUSAPP_PEER_NAME_LEN = 248;
constexpr int BTA_BUSAPP_OBJ_NAME_LEN = 256;
// The longest hash message: header, hash element and 64 bytes of app data.
constexpr uint16_t BTA_BUSAPP_MSG_MAX = 77;
constexpr uint16_t BTA_BUSAPP_PSM = 0x5AE1;

// Application callback events.
enum : uint8_t {
  BTA_BUSAPP_LISTEN_EVT = 0,
  BTA_BUSAPP_SEARCH_START_EVT = 1,
  BTA_BUSAPP_FOUND_EVT = 2,
  BTA_BUSAPP_SEARCH_COMP_EVT = 3,
  BTA_BUSAPP_CONNECTING_EVT = 4,
  BTA_BUSAPP_CONNECTED_EVT = 5,
  BTA_BUSAPP_DISCONNECTED_EVT = 6,
  BTA_BUSAPP_TX_PROGRESS_EVT = 7,
  BTA_BUSAPP_RX_PROGRESS_EVT = 8,
  BTA_BUSAPP_TX_MOVE_CH_EVT = 9,
  BTA_BUSAPP_RX_MOVE_CH_EVT = 10,
  BTA_BUSAPP_OBJ_SENT_EVT = 11,
  BTA_BUSAPP_OBJ_RCVD_EVT = 12,
  BTA_BUSAPP_ERROR_EVT = 13,
  BTA_BUSAPP_APP_DATA_EVT = 14,
};
// Status of BTA_BUSAPP_ERROR_EVT.
constexpr uint8_t BTA_BUSAPP_ERR_INTERNAL = 3;
constexpr uint8_t BTA_BUSAPP_ERR_HASH = 4;

struct tBTA_BUSAPP_PEER {
  char name[BTA_BUSAPP_PEER_NAME_LEN];
  BD_ADDR bd_addr;
  uint8_t cod[2];
  int8_t rssi;
};
struct tBTA_BUSAPP_PROGRESS {
  uint32_t obj_size;
  uint16_t bytes;
  uint8_t operation;
};
struct tBTA_BUSAPP_OBJ {
  char name[BTA_BUSAPP_OBJ_NAME_LEN];
  uint8_t status;  // sent: 0 sent, 3 no permission, other failed
};
struct tBTA_BUSAPP_APP_DATA {
  uint16_t len;
  const uint8_t* p_data;
};
union tBTA_BUSAPP {
  tBTA_BUSAPP_PEER peer;  // found, connecting, connected
  tBTA_BUSAPP_PROGRESS prog;
  uint8_t mode;  // channel moved
  tBTA_BUSAPP_OBJ obj;
  uint8_t status;  // error
  tBTA_BUSAPP_APP_DATA app_data;
};
// Called in the protocol task; the data is valid during the call only.
using tBTA_BUSAPP_CBACK = void(uint8_t event, tBTA_BUSAPP* p_data);

// 0 success, 1 refused or not registered, 2 no buffer.
uint8_t BTA_BusAppRegister(uint8_t app_id, tBTA_BUSAPP_CBACK* p_cback, const char* p_name, const char* p_root,
                           uint8_t sec_mask);
uint8_t BTA_BusAppSetAppInfo(uint8_t app_id, const uint8_t* p_data, uint16_t len);
uint8_t BTA_BusAppDeregister(uint8_t app_id);
uint8_t BTA_BusAppActiveConnect(uint8_t app_id, uint16_t duration);
uint8_t BTA_BusAppDisconnect(uint8_t app_id);
uint8_t BTA_BusAppSendObject(uint8_t app_id, uint8_t format, const char* p_name);
uint8_t BTA_BusAppEnableServer(uint8_t app_id);
uint8_t BTA_BusAppDisableServer(uint8_t app_id);
uint8_t BTA_BusAppFindDevices(uint8_t app_id, uint16_t duration);
uint8_t BTA_BusAppConnect(uint8_t app_id, const BD_ADDR bd_addr);

// ---- What the module is made of (also for its tests) ----

// The name hash (lookup2 over the name widened to two bytes a character).
uint32_t bta_busapp_calculate_hash(const char* p_name);
uint32_t bta_busapp_lookup2(const uint8_t* p_key, uint32_t length, uint32_t initval);
// The fixed initial value, the same in every device of the system.
constexpr uint32_t BTA_BUSAPP_HASH_INIT = 0x5AE1B05Au;

// True when the EIR (p_len bytes) holds a maker record announcing hash;
// p_name gets the complete or else the shortened name (NUL-terminated).
bool bta_busapp_eir_match(const uint8_t* p_eir, uint16_t len, uint32_t hash, char* p_name, uint16_t name_size);

// The hash message of type 6 (initiator) or 0x80 (acceptor); its length, 0
// when it does not fit.
uint16_t bta_busapp_build_msg(uint8_t type, uint32_t hash, const uint8_t* p_app, uint16_t app_len, uint8_t* p_out,
                              uint16_t out_size);
struct tBTA_BUSAPP_MSG {
  bool header_ok;  // long enough, of the expected type, its length within what arrived
  bool hash_ok;    // and its hash element holds hash
  const uint8_t* p_app;  // app data inside the message, or null
  uint16_t app_len;
};
tBTA_BUSAPP_MSG bta_busapp_parse_msg(const uint8_t* p, uint16_t len, uint8_t want_type, uint32_t hash);

// True when the local address is higher (this side opens the channel).
bool bta_busapp_local_wins(const BD_ADDR local, const BD_ADDR peer);

// The profile framework's entries.
BOOLEAN bta_busapp_hdl_event(BT_HDR* p_msg);
void bta_busapp_disable();
// The module's state (0 not registered .. 7 connected), for tests and logs.
uint8_t bta_busapp_state();
