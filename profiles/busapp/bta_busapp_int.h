// The peer finder's control block, module events and internal calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "profiles/busapp/bta_busapp_api.h"
#include "profiles/op/bta_opc_api.h"
#include "profiles/op/bta_ops_api.h"
#include "runtime/gki/gki.h"

enum : uint16_t {
  BTA_BUSAPP_API_DEREG_EVT = 0x2600,
  BTA_BUSAPP_API_ACTIVE_CONN_EVT,
  BTA_BUSAPP_API_DISCONNECT_EVT,
  BTA_BUSAPP_API_SEND_OBJ_EVT,
  BTA_BUSAPP_API_ENABLE_SERVER_EVT,
  BTA_BUSAPP_API_DISABLE_SERVER_EVT,
  BTA_BUSAPP_API_FIND_DEVICES_EVT,
  BTA_BUSAPP_API_CONNECT_EVT,
  BTA_BUSAPP_SM_OP_ENABLED_EVT,
  BTA_BUSAPP_SM_FOUND_EVT,
  BTA_BUSAPP_SM_SEARCH_CMPL_EVT,
  BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT,
  BTA_BUSAPP_SM_GAP_EVT,
  BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT,
  BTA_BUSAPP_SM_OP_CONNECTED_EVT,
  BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT,
  BTA_BUSAPP_SM_OP_CLOSED_EVT,
  // A part busy at a restore has closed: give it back now (any state).
  BTA_BUSAPP_SM_RESTORE_EVT,
};

enum : uint8_t {
  BTA_BUSAPP_IDLE_ST = 0,
  BTA_BUSAPP_REGISTERED_ST,
  BTA_BUSAPP_ACTIVE_SEARCH_ST,
  BTA_BUSAPP_LISTEN_ST,
  BTA_BUSAPP_SEARCH_ST,
  BTA_BUSAPP_EXCHANGING_HASH_ST,
  BTA_BUSAPP_W4_CONN_ST,
  BTA_BUSAPP_CONNECTED_ST,
};

enum : uint8_t {
  BTA_BUSAPP_FL_OPC_SAVED = 0x01,
  BTA_BUSAPP_FL_OPS_SAVED = 0x02,
  BTA_BUSAPP_FL_HASH_SENT = 0x04,
  BTA_BUSAPP_FL_HASH_RCVD = 0x08,
  BTA_BUSAPP_FL_EIR = 0x10,
  BTA_BUSAPP_FL_DEREG = 0x20,
  BTA_BUSAPP_FL_INQ = 0x40,
};

// Object push client / server as the module sees them.
enum : uint8_t { BTA_BUSAPP_OP_UNUSED = 0, BTA_BUSAPP_OP_ENABLED, BTA_BUSAPP_OP_CONNECTING, BTA_BUSAPP_OP_CONNECTED,
                 BTA_BUSAPP_OP_CLOSING };

constexpr uint16_t BTA_BUSAPP_RACE_MS = 2000;
constexpr int32_t BTA_BUSAPP_CONNECT_OPS_MS = 120000;
constexpr uint16_t BTA_BUSAPP_DISC_OPS_MS = 5000;

struct tBTA_BUSAPP_API_DURATION {
  BT_HDR hdr;
  uint8_t app_id;
  uint16_t duration;
};
struct tBTA_BUSAPP_API_SEND_OBJ {
  BT_HDR hdr;
  uint8_t app_id;
  uint8_t format;
  char name[BTA_BUSAPP_OBJ_NAME_LEN + 1];
};
struct tBTA_BUSAPP_API_CONNECT {
  BT_HDR hdr;
  uint8_t app_id;
  BD_ADDR bd_addr;
};
struct tBTA_BUSAPP_FOUND_MSG {
  BT_HDR hdr;
  tBTA_BUSAPP_PEER peer;
};
struct tBTA_BUSAPP_GAP_MSG {
  BT_HDR hdr;
  uint16_t handle;
  uint16_t event;
};

struct tBTA_BUSAPP_CB {
  tBTA_BUSAPP_CBACK* p_cback;
  std::atomic<uint8_t> state;
  std::atomic<uint8_t> app_id;
  uint8_t sec_mask;
  char name[BTA_BUSAPP_NAME_LEN + 1];
  uint8_t app_data[BTA_BUSAPP_APP_DATA_LEN];  // under the kernel lock: the caller's thread writes it
  uint16_t app_data_len;
  uint32_t hash;
  uint16_t duration;
  uint8_t flags;
  // The object push client's own settings while borrowed.
  uint8_t opc_sec_mask;
  BOOLEAN opc_single_op;
  tBTA_OPC_CBACK* opc_cback;
  BOOLEAN opc_srm;
  uint8_t opc_app_id;
  // The object push server's.
  uint8_t ops_sec_mask;
  tBTA_OP_FMT_MASK ops_formats;
  char ops_name[BTA_OPS_SERVICE_NAME_LEN + 1];
  tBTA_OPS_CBACK* ops_cback;
  BOOLEAN ops_srm;
  uint8_t ops_app_id;
  uint8_t opc_state;
  uint8_t ops_state;
  // A part still busy at a restore is given back when it reports closed.
  bool opc_restore_pending;
  bool ops_restore_pending;
  // The acceptor's client connects once the peer's client has reached our
  // server: two clients opening their first channel at once collide.
  bool opc_deferred;
  uint16_t acc_handle;
  uint16_t ini_handle;
  char peer_name[BTA_BUSAPP_PEER_NAME_LEN];
  BD_ADDR peer_addr;
  char* p_root;
  tGKI_TIMER_LIST_ENTRY timer;
};
extern tBTA_BUSAPP_CB bta_busapp_cb;

// Registers module 38 (the API's registration).
void bta_busapp_register_module();
void bta_busapp_clear_cb();
