// The audio gateway's adaptation: the AG and SCO sub-systems of the host
// bridge, the module's call-outs and callback, and the AT pass-through.
#pragma once

#include <cstdint>

#include "profiles/ag/bta_ag_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

constexpr uint16_t BTAPP_AG_MAIL_EVT = 0x0205;
constexpr uint16_t BTAPP_AG_TX_DATA_EVT = 32;  // AT bytes from the peer (layer-specific word)
constexpr uint16_t BTAPP_AG_NO_DATA = 0xFFFF;
// Received AT bytes held for a data channel that is not up yet; beyond this
// the peer is flowed off until the channel drains the queue.
constexpr uint32_t BTAPP_AG_OUTQ_MAX = 4096;

// Two hands-free units can be served at once (the second shares the first's
// data channel, its lines go through the router).
constexpr int BTAPP_AG_NUM_CONN = 2;
constexpr int BTAPP_AG_NUM_LISTENER = 2;

struct tBTAPP_AG_CONN_INFO {
  BD_ADDR bd_addr;
  uint16_t ag_handle;
  tGKI_QUEUE out_q;
  uint32_t out_q_bytes;
  int32_t rf_chan;
  uint32_t dhandle;
  uint8_t app_id;
  uint8_t is_outgoing;
  uint8_t disc_requested;
  uint8_t sco_up;
  uint8_t service_id;
  uint8_t flowed_off;
};

struct tBTAPP_AG_LISTENER_INFO {
  int32_t chdl;
  int32_t rf_chan;
  uint8_t in_use;
  BD_ADDR bd_addr;
  uint16_t ag_handle;
};

// Start and stop (application task, when module 5 is enabled or disabled).
void btapp_ag_enable();
void btapp_ag_disable();
// Mail 0x0205: 0 keeps the buffer, else the caller frees it.
int BTAPP_AgHandleEvents(BT_HDR* p_msg);
// TRUE when the bound connection goes to that peer with that service (5 or 6).
BOOLEAN btapp_ag_service_connected(const BD_ADDR bd_addr, uint8_t service_id);
// The module's callback (protocol task).
void btui_ag_cback(uint8_t event, tBTA_AG* p_data);
// The bridge's callbacks (its server thread); exposed for tests.
void btapp_ag_on_rx_ctrl(int chdl, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void btapp_ag_on_rx_data(int dhdl, const uint8_t* p_data, int len);
void btapp_ag_on_rx_sco_ctrl(int chdl, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void btapp_ag_on_rx_sco_data(int dhdl, const uint8_t* p_data, int len);
// The few operations around the connection: voice recognition off when the
// audio goes, volume steps (0..15), a connection the device manager asks for
// (with audio once the SLC is up), audio after a role switch, the close of a
// connection attempt or of the framework's socket.
void btapp_ag_disable_vr(uint8_t app_id);
uint8_t btapp_ag_find_active_vr();
void btapp_ag_change_spk_volume(uint8_t app_idx, BOOLEAN up);
void btapp_ag_change_mic_volume(uint8_t app_idx, BOOLEAN up);
int btapp_ag_connect_device(const BD_ADDR bd_addr, BOOLEAN audio_on_connect);
void btapp_ag_on_btm_role_switch_complete(const BD_ADDR bd_addr);
void btapp_remove_ag_conn_attempt(const BD_ADDR bd_addr);
void btapp_ag_on_skt_disconnect();
// Audio for that connection as if the framework asked for it.
void btapp_ag_do_sco_switch(const tBTAPP_AG_CONN_INFO* p_conn);
// The stored peer becomes the one default headset (the flag of every other
// record cleared); or is trusted for HSP and HFP and given to security.
struct tBTUI_DEVICE_RECORD;
void btapp_ag_set_device_default_headset(tBTUI_DEVICE_RECORD* p_rec);
void btapp_ag_set_audio_device_authorized(tBTUI_DEVICE_RECORD* p_rec);
// Traces six bytes, one error line each.
void coredump(const uint8_t* p_val);
// The call-out table the adaptation installs (tests install it alone).
const tBTA_AG_CO_IF* btapp_ag_co_table();
// Tells the framework that the second unit's service level is up.
void btapp_ag_dualhf_notify_slc_up(const BD_ADDR bd_addr);
// A copy of a connection entry, for tests and traces.
tBTAPP_AG_CONN_INFO btapp_ag_conn_snapshot(int idx = 0);
