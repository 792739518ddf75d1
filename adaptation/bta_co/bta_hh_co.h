// The HID host module's call-outs on this platform: one kernel HID device
// file per connected device, and the device table the HID adaptation and
// the call-outs share (guarded by btapp_hh_lock).
#pragma once

#include <cstdint>
#include <mutex>

#include "profiles/hh/bta_hh_co.h"
#include "runtime/gki/bt_types.h"

constexpr int BTAPP_HH_MAX_DEV = 4;
constexpr int BTAPP_HH_MAX_ADDED = 16;
constexpr uint16_t BTAPP_HH_MAX_DSCP = 1020;

struct tBTAPP_HH_DEV {
  uint8_t in_use;
  uint8_t dev_handle;
  BD_ADDR bd_addr;
  uint16_t attr_mask;
  uint8_t sub_class;
  uint8_t app_id;
  int fd;
};
struct tBTAPP_HH_ADDED {
  uint8_t in_use;
  uint8_t dev_handle;
  BD_ADDR bd_addr;
};
struct tBTAPP_HH_CB {
  int hvp_if_handle;
  tBTAPP_HH_DEV devices[BTAPP_HH_MAX_DEV];
  int connected_dev_num;
  tBTAPP_HH_ADDED added_devices[BTAPP_HH_MAX_ADDED];
  tBTAPP_HH_DEV* p_curr_dev;
};

extern tBTAPP_HH_CB btapp_hh_cb;
extern std::recursive_mutex btapp_hh_lock;

tBTAPP_HH_DEV* btapp_hh_find_unused_dev_entry();
tBTAPP_HH_DEV* btapp_hh_find_dev_by_handle(uint8_t handle);
tBTAPP_HH_DEV* btapp_hh_find_dev_by_bda(const BD_ADDR bda);

void bta_hh_co_open(uint8_t dev_handle, uint8_t sub_class, uint16_t attr_mask, uint8_t app_id);
void bta_hh_co_data(uint8_t dev_handle, const uint8_t* p_rpt, uint16_t len, uint8_t mode, uint8_t sub_class,
                    uint8_t ctry_code, uint8_t app_id);
void bta_hh_co_close(uint8_t dev_handle, uint8_t app_id);
void bta_hh_co_send_dscp(tBTAPP_HH_DEV* p_dev, uint16_t len, const uint8_t* p_dscp);
extern const tBTA_HH_CO_IF bta_hh_co_if_tbl;
