// The device-management adaptation's shared state (btui_cb), its device
// database of stored peers and its inquiry database of the current search,
// with the operations every adaptation uses on them.
//
// Threads: the databases belong to the application task (the audio gateway's
// adaptation runs there too). The call-outs of the device-management module
// (protocol task) write the out-of-band and bonding fields of btui_cb; the
// held remote out-of-band data is guarded by the kernel lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"

constexpr size_t BTUI_NUM_REM_DEVICE = 25;     // records in each database
constexpr size_t BTUI_DEV_NAME_LENGTH = 148;   // characters of a name, NUL not counted
constexpr int8_t BTUI_RSSI_NONE = 127;         // no RSSI: lower than any value
constexpr int8_t BTUI_LIMITED_DISC_BONUS = 30; // sort bonus of a limited-discoverable peer
#define BTUI_DEFAULT_LOCAL_NAME "QLMR Bluetooth"

// One peer, in both databases (360 bytes, fields at fixed offsets).
struct tBTUI_DEVICE_RECORD {
  uint8_t in_use;                              // 0
  BD_ADDR bd_addr;                             // 1
  char name[BTUI_DEV_NAME_LENGTH + 1];         // 7: the peer's name
  uint8_t is_default_headset;                  // 156: the audio gateway's default unit
  uint8_t reserved0[15];
  DEV_CLASS dev_class;                         // 172
  char short_name[BTUI_DEV_NAME_LENGTH + 1];   // 175: the user's name for it; preferred when set
  LINK_KEY link_key;                           // 324
  uint8_t key_type;                            // 340
  uint8_t peer_io_cap;                         // 341
  uint8_t link_key_present;                    // 342
  uint8_t is_trusted;                          // 343
  uint32_t trusted_mask;                       // 344: tBTA_SERVICE_ID bits
  uint8_t reserved1[4];
  uint32_t services;                           // 352: services found, tBTA_SERVICE_ID bits
  int8_t rssi;                                 // 356: last inquiry RSSI, BTUI_RSSI_NONE for none
  int8_t rssi_offset;                          // 357: sort bonus
  uint8_t reserved2[2];
};
static_assert(sizeof(tBTUI_DEVICE_RECORD) == 360);
static_assert(offsetof(tBTUI_DEVICE_RECORD, dev_class) == 172);
static_assert(offsetof(tBTUI_DEVICE_RECORD, short_name) == 175);
static_assert(offsetof(tBTUI_DEVICE_RECORD, link_key) == 324);
static_assert(offsetof(tBTUI_DEVICE_RECORD, trusted_mask) == 344);
static_assert(offsetof(tBTUI_DEVICE_RECORD, services) == 352);
static_assert(offsetof(tBTUI_DEVICE_RECORD, rssi) == 356);

// The device database: settings, then the stored peers in slots 0..n-1 with no gap.
struct tBTUI_DEVICE_DB {
  uint8_t bt_enabled;                                // 1 after Bluetooth is enabled
  uint8_t reserved0;
  char local_device_name[BTUI_DEV_NAME_LENGTH + 1];  // 2
  uint8_t visibility;                                // 151
  uint8_t reserved1[24];
  std::array<tBTUI_DEVICE_RECORD, BTUI_NUM_REM_DEVICE> device;
};
static_assert(offsetof(tBTUI_DEVICE_DB, visibility) == 151);
static_assert(sizeof(tBTUI_DEVICE_DB) == 9176);

// The inquiry database of the current search, in descending RSSI + bonus.
struct tBTUI_INQ_DB {
  std::array<tBTUI_DEVICE_RECORD, BTUI_NUM_REM_DEVICE> remote_device;
  uint8_t rem_index;  // records filled by the current search (never above 25)
};
static_assert(sizeof(tBTUI_INQ_DB) == 9004);

// The device-management adaptation's state, zero at start.
struct tBTUI_CB {
  BD_ADDR local_bd_addr;                  // set when Bluetooth is enabled
  tBTUI_DEVICE_RECORD* p_selected_rec;    // the peer the caller-less operations act on
  BD_ADDR peer_bdaddr;                    // peer of the held PIN, confirm or authorize request
  uint8_t peer_service;                   // the held authorization's service id
  // Local out-of-band data read from the controller, for the framework to hand over.
  BT_OCTET16 sp_c;                        // hash C
  BT_OCTET16 sp_r;                        // randomizer R
  BD_ADDR oob_bdaddr;                     // the peer that last asked for out-of-band data
  // The bonding peer of the current simple pairing.
  uint8_t dd_auth_req;                    // its bonding bits (authentication requirements & 6)
  uint8_t dd_io_cap;
  BD_ADDR dd_bd_addr;
  uint8_t is_dd_bond;                     // dedicated bonding
  uint32_t search_services;               // the search's service filter; 0 reports every result
  void* p_di_db;                          // Device ID discovery buffer (1024 bytes) or none
  // Device ID discoveries given the buffer and not yet reported: SDP fills it
  // until then, so a link-down only marks it to be freed.
  uint8_t di_busy;
  uint8_t di_free_pending;
  uint32_t di_handle;                     // the local Device ID record's handle
};

// The simple-pairing authentication requirement setting: 0 or 1 as is,
// 2 or 4 general bonding with a stored peer, other values by bits.
struct tBTUI_CFG {
  uint8_t sp_auth_req;
};

constexpr uint32_t BTUI_DI_DB_SIZE = 1024;

extern tBTUI_CB btui_cb;
extern tBTUI_CFG btui_cfg;
extern tBTUI_DEVICE_DB btui_device_db;
extern tBTUI_INQ_DB btui_inq_db;

// Clears both databases, sets the defaults (enabled, visible, the default
// local name) and reloads the stored peers and settings.
void btui_init_device_db();
// Writes the record into the slot of the same peer, else the first free one,
// marks it in use and stores the database. FALSE when all 25 slots hold other peers.
BOOLEAN btui_store_device(const tBTUI_DEVICE_RECORD* p_rec);
// Clears the first free slot, marks it in use for the peer and gives it (the
// caller stores it); null when all 25 are in use.
tBTUI_DEVICE_RECORD* btui_alloc_device_record(const BD_ADDR bd_addr);
// Removes the peer's record, moving the following ones up; stores the database.
// FALSE when the peer has none.
// *p_stored (when given) tells whether the store took the change.
BOOLEAN btui_delete_device(const BD_ADDR bd_addr, bool* p_stored = nullptr);
// The in-use record of the peer, or null.
tBTUI_DEVICE_RECORD* btui_get_device_record(const BD_ADDR bd_addr);
// The inquiry record of the peer (among the filled ones), or null.
tBTUI_DEVICE_RECORD* btui_get_inquiry_record(const BD_ADDR bd_addr);
// Empties the inquiry database (a search starts).
void btui_clear_inquiry_db();
// The user's name for the peer when set, else its name.
const char* btui_get_dev_name(const tBTUI_DEVICE_RECORD* p_rec);

// Holds the local out-of-band data read from the controller.
void btui_dm_proc_loc_oob(BOOLEAN valid, const BT_OCTET16 c, const BT_OCTET16 r);
// True when local out-of-band data is held.
BOOLEAN btui_dm_has_loc_oob();
// Remote out-of-band data is kept per peer, as the framework supplies it
// (a few peers at once; the oldest entry gives way). Any task.
constexpr size_t BTUI_RMT_OOB_MAX = 4;
void btui_dm_set_rmt_oob(const BD_ADDR bd_addr, const BT_OCTET16 c, const BT_OCTET16 r);
// Copies the peer's data out; FALSE when none is held for it.
BOOLEAN btui_dm_get_rmt_oob(const BD_ADDR bd_addr, BT_OCTET16 c, BT_OCTET16 r);
void btui_dm_clear_rmt_oob(const BD_ADDR bd_addr);

// Adds every stored peer with a key (or trusted) to the device manager.
void btui_add_devices();
// Adds one stored peer, with its key when it is known.
void btapp_dm_sec_add_device(const tBTUI_DEVICE_RECORD* p_rec);

// Persistence: the database is kept in a SQLite file under the daemon's root.
// Loads the stored settings and peers into btui_device_db; FALSE when nothing was loaded.
BOOLEAN btui_nv_init_device_db();
// Writes the settings and every in-use record; FALSE when the store failed.
BOOLEAN btui_nv_store_device_db();
void btui_nv_init_fm_db();
void btui_nv_store_fm_db();
void btui_platform_startup();
// Setting stores: record the value in the header and store the database.
void btui_store_bt_enable_setting(uint8_t enabled);
void btui_store_local_name(const char* p_name);
void btui_store_visibility_setting(uint8_t visible);
