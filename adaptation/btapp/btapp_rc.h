// The peer's remote-control keys as presses of a virtual keyboard, one
// control block per connected remote-control peer.
#pragma once

#include <cstdint>

#include "profiles/av/bta_av_api.h"

constexpr int BTAPP_RC_NUM_CB = 3;
struct tBTAPP_RC_CB {
  uint8_t in_use;
  uint8_t rc_handle;
  uint16_t rc_features;
  BD_ADDR rc_addr;
  uint8_t rc_pending_play;
  uint16_t held_key;  // the key the peer holds down, 0 none
};
extern tBTAPP_RC_CB btapp_rc_cb[BTAPP_RC_NUM_CB];
extern int uinput_fd;

int btapp_rc_init();
void btapp_rc_handler(tBTA_AV_EVT event, tBTA_AV* p_data);
uint8_t btapp_rc_get_connected_peer_addr(BD_ADDR addr);
// After every audio open result: a PLAY the peer pressed before the stream
// was open is replayed when it opened, else dropped.
void btapp_rc_check_handle_pending_play(const BD_ADDR addr, bool opened);
tBTAPP_RC_CB* rc_cb_get(uint8_t handle);
tBTAPP_RC_CB* rc_cb_get_by_bdaddr(const BD_ADDR addr);
bool rc_cb_isconnected();
tBTAPP_RC_CB* rc_cb_alloc(uint8_t handle);
void rc_cb_dealloc(uint8_t handle);
int uinput_create(const char* name);
