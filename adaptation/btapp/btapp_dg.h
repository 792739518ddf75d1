// The serial port and dial-up networking adaptation: sub-systems SPP (13)
// and DUN (11) of the host bridge over the data gateway module, the modem
// emulator and the PPP helper of the DUN ports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "profiles/dg/bta_dg_api.h"
#include "runtime/gki/gki.h"

constexpr int BTAPP_DG_NUM_APPS = 8;   // 0-3 framework, 4 kernel port, 5-7 DUN ports 0-2
constexpr int BTAPP_DG_SPP_APPS = 5;
constexpr int BTAPP_DUN_NUM_PORTS = 3;
constexpr int BTAPP_DUN_FIRST_APP = 5;
constexpr int BTAPP_DG_MAX_TX_Q = 10;  // buffers waiting before the bridge stops reading
constexpr uint16_t BTAPP_DG_RX_OFFSET = 20;
constexpr int BTAPP_DG_MAX_RX_MTU = 4084;

struct tBTUI_DG_APP_CB {
  tGKI_QUEUE tx_q;           // toward the peer
  int rx_enabled;            // the module may read the port for this application
  uint16_t port_handle;
  uint16_t dg_handle;        // server handle from the listen event
  uint16_t peer_mtu;
  int data_handle;           // bridge data channel, -1 none
  uint8_t service;
  BT_HDR* p_rx_buf;          // lent to the bridge for the next read, or null
  BT_HDR* p_tx_pend;         // read from the port, waiting for room in the data channel
  uint16_t client_handle;    // the module's handle of a connection this side opened
};

struct tBTAPP_DG_PORT {
  uint16_t dg_handle;
  int port;
  int data_handle;
  int buf_in_use;
  pid_t pppd_pid;
  int data_port;
  int mtu;
  bool listening;  // the data-socket listener for the PPP helper is up (ours)
};

struct tBTAPP_DG_CB {
  tBTUI_DG_APP_CB app[BTAPP_DG_NUM_APPS];
  tBTAPP_DG_PORT dport[BTAPP_DUN_NUM_PORTS];
  int dun_nbr_open_ports;
  int dun_buf_total_cnt;
  int btapp_dun_ctrl;
  int btapp_spp_ctrl;
  bool redirection;
};
extern tBTAPP_DG_CB btui_dg_cb;
// Guards btui_dg_cb between the protocol task and the bridge's server thread.
extern std::recursive_mutex gkibuf_mutex;

void btapp_dg_init();
void btapp_dg_disable();
void bta_dg_cback(tBTA_DG_EVT event, tBTA_DG* p_data);
BOOLEAN spp_is_reserved_app_id(uint8_t app_id);
// 12 lower-case hex digits, first byte first; out holds 13.
void bd2str(const BD_ADDR addr, char* out);

// Bridge callbacks (server thread).
void hvpif_dg_spp_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void hvpif_dg_spp_on_rx_data(int data_fd, const uint8_t* p_data, int len);
void hvpif_dun_ctrl_cb(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void hvpif_dun_ppp_data_cb(int data_fd, const uint8_t* p_data, int len);

// For the call-outs (protocol task).
// Both take the buffer; false when it waits for room in the data channel.
bool btapp_dg_spp_tx_data(uint8_t app_id, BT_HDR* p_buf);
bool btapp_dg_dun_rx_data(uint8_t app_id, BT_HDR* p_buf);
void btapp_dg_spp_tx_dequeued(uint8_t app_id, BT_HDR* p_buf, int count);
void btapp_dg_dun_tx_dequeued(uint8_t app_id, BT_HDR* p_buf);
// Sends what the port gave for the application's data channel; false when
// the channel is full (the buffer is kept and sent first when it drains).
bool btapp_dg_forward(uint8_t app_id, BT_HDR* p_buf);

// The modem emulator and the PPP helper (DUN ports 0-2).
int fake_modem(int dun_port, const uint8_t* p_data, int len);
int tx_data_copy(int dun_port, const uint8_t* p_data, int len);
pid_t start_pppd(int dun_port);
void stop_pppd(int dun_port);
// The helper's arguments; argv[argc] is null. Exposed for tests.
int pppd_build_args(int dun_port, bool redirection, char (*store)[48], const char* argv[6]);
// How long stop_pppd waits after SIGTERM before it kills the helper.
constexpr int BTAPP_PPPD_STOP_MS = 3000;
