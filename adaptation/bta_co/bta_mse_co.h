// The message access server's call-outs: each records in the session entry
// what the framework's later answer needs and puts the question to the
// framework over sub-system MSE of the host bridge. Also the file primitives
// of the bMessage file streams, and the daemon's private spool folder of
// pushed messages.
//
// The session and instance tables are shared by the protocol task (module
// callback, call-outs) and the bridge's thread (the framework's answers):
// both touch them only under btapp_mse_mu, and neither calls a call-in or
// sends on the bridge while holding it.
#pragma once

#include <cstdint>
#include <mutex>

#include "profiles/mse/bta_mse_api.h"
#include "runtime/gki/bt_types.h"

constexpr int BTAPP_MSE_MAX_SESSIONS = 10;
constexpr int BTAPP_MSE_MAX_INSTANCES = 5;
constexpr int BTAPP_MSE_PATH_LEN = 4096;
constexpr int BTAPP_MSE_NAME_LEN = 50;
constexpr int BTAPP_MSE_ROOT_LEN = 512;

// Instance states.
enum : uint32_t { BTAPP_MSE_FREE = 0, BTAPP_MSE_STARTING = 1, BTAPP_MSE_STARTED = 2, BTAPP_MSE_KEEP = 5,
                  BTAPP_MSE_RESERVED = 6 };

struct tBTAPP_MSE_SESSION {
  uint32_t in_use;
  uint16_t sess_handle;
  uint8_t inst_id;
  BD_ADDR bd_addr;
  char dev_name[BD_NAME_LEN + 1];
  // Folder listing: the module's record to fill, its path, the call-in event.
  tBTA_MSE_CO_FOLDER_ENTRY* p_folder_entry;
  char folder_path[512];
  uint16_t folder_evt;
  // Message listing.
  tBTA_MSE_MSG_LIST_INFO* p_list_info;
  uint16_t list_info_evt;
  tBTA_MSE_MSG_LISTING_ENTRY* p_list_entry;
  uint16_t list_entry_evt;
  // Get message: a copy of the parameters, the module's buffer and its room.
  bool get_pending;
  tBTA_MSE_GET_MSG_PARAM get_param;
  uint8_t* p_get_buf;
  uint16_t get_buf_size;
  uint16_t get_evt;
  tBTA_MA_STREAM get_stream;
  char get_path[BTAPP_MSE_PATH_LEN];
  // Push message: the spool file (device path) while it is written and until
  // the framework answered, the parameters' folder and bytes.
  bool push_pending;
  tBTA_MA_STREAM push_stream;
  char push_path[BTAPP_MSE_PATH_LEN];
  char push_folder[512];
  uint8_t push_transparent, push_retry, push_charset;
  uint16_t push_evt;
  // Delete status.
  bool delete_pending;
  uint16_t delete_evt;
};

struct tBTAPP_MSE_INSTANCE {
  uint32_t state;
  uint8_t inst_id;
  char name[BTAPP_MSE_NAME_LEN];
  char root_path[BTAPP_MSE_ROOT_LEN];
  uint8_t type;
};

struct tBTAPP_MSE_CB {
  uint32_t enabled;
  tBTAPP_MSE_SESSION sessions[BTAPP_MSE_MAX_SESSIONS];
  tBTAPP_MSE_INSTANCE instances[BTAPP_MSE_MAX_INSTANCES];
  int hvp_handle;
};
extern tBTAPP_MSE_CB btapp_mse_cb;
extern std::mutex btapp_mse_mu;

// The bridge's send for sub-system MSE, installed by the adaptation: 0 sent.
using tBTAPP_MSE_SEND = int(uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void bta_mse_co_set_sender(tBTAPP_MSE_SEND* p_send);
int bta_mse_co_send(uint16_t msg_id, const uint8_t* p_params, uint16_t len);

// Lookups (under btapp_mse_mu): the entry, or null.
tBTAPP_MSE_SESSION* btapp_get_session_by_id(uint16_t sess_handle);
tBTAPP_MSE_SESSION* btapp_get_free_mse_session();

// The call-out table and the file primitives, installed by the adaptation.
extern const tBTA_MSE_CO_IF bta_mse_co_funcs;
extern const tBTA_MA_FILE_CO_IF bta_ma_co_file_funcs;

// The spool folder of pushed messages (device path), private to the daemon.
constexpr char BTA_MSE_SPOOL_DIR[] = "/data/bmsg";
// Removes a spool file the daemon made: only a "bmsg_" file directly in the
// spool folder; anything else is left alone (false).
bool bta_mse_co_spool_remove(const char* p_path);
// Removes what a push cut off by the daemon's end left in the spool folder.
void bta_mse_co_spool_clean();
