// The socket bridge for framework applications (host-bridge sub-system BTS,
// several clients): each framework RFCOMM socket is a channel record with a
// dynamic data port, carried by a session of the generic socket API.
//
// Threads: the host bridge's server thread (control and data callbacks), the
// protocol task (socket API callbacks) and the application task (the
// device-management adaptation's channel lookup) all take bts_mutex before
// they touch the channel list or a record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "adaptation/btapp/btapp_dm.h"
#include "platform/log.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// ---- Messages of sub-system BTS ----
enum : uint16_t {
  HVPIF_BTS_RFC_BIND_REQ = 4470,
  HVPIF_BTS_RFC_BIND_RSP = 4471,
  HVPIF_BTS_RFC_LISTEN_REQ = 4472,
  HVPIF_BTS_RFC_LISTEN_RSP = 4473,
  HVPIF_BTS_RFC_LISTEN_CANCEL = 4474,
  HVPIF_BTS_RFC_CON_IND = 4475,
  HVPIF_BTS_RFC_CON_IND_ACK = 4476,
  HVPIF_BTS_RFC_CON_REQ = 4477,
  HVPIF_BTS_RFC_CON_RSP = 4478,
  HVPIF_BTS_RFC_CLOSE = 4479,
  HVPIF_BTS_RFC_CLOSE_CFM = 4480,
  HVPIF_BTS_RFC_DISC_IND = 4481,
  HVPIF_BTS_RFC_DISC_IND_ACK = 4482,
  HVPIF_BTS_RFC_LST_NOTIFY_DSOCK = 4483,
};
// Parameter lengths of the messages (packed, little-endian).
constexpr uint16_t BTS_BIND_REQ_LEN = 8, BTS_BIND_RSP_LEN = 12, BTS_LISTEN_REQ_LEN = 24, BTS_LISTEN_RSP_LEN = 17,
                   BTS_LISTEN_CANCEL_LEN = 8, BTS_CON_IND_LEN = 15, BTS_CON_IND_ACK_LEN = 4, BTS_CON_REQ_LEN = 23,
                   BTS_CON_RSP_LEN = 20, BTS_CLOSE_LEN = 8, BTS_CLOSE_CFM_LEN = 5, BTS_DISC_IND_LEN = 9,
                   BTS_DISC_IND_ACK_LEN = 9, BTS_LST_NOTIFY_LEN = 8;

// ---- Channel records ----
constexpr int32_t BTS_BTA_HDL_PENDING = 0x1234;
constexpr uint16_t BTS_NO_PORT_HDL = 0xFFFF;
enum : uint8_t { BTS_TYPE_RFCOMM = 0, BTS_TYPE_FILLING = 3 };
// Buffers lent out towards RFCOMM per channel before reading stops.
constexpr int32_t BTS_MAX_TX_Q = 15;
// Receive buffers all channels together may hold from kernel pool 3, so that
// framework sockets never drain the pool the stack's own traffic needs.
constexpr int32_t BTS_POOL_SHARE = 30;
constexpr uint16_t BTS_RX_BUF_OFFSET = 20;
// The largest peer frame a pool-3 buffer holds after its header and offset.
constexpr uint16_t BTS_MAX_PEER_MTU = GKI_BUF3_SIZE - sizeof(BT_HDR) - BTS_RX_BUF_OFFSET;
constexpr int BTS_MAX_CHANS = 64;
// Connections a server socket keeps waiting while the framework still takes
// an earlier one; one more is closed.
constexpr int BTS_MAX_WAITING = 4;

struct tBTAPP_BTS_CHAN {
  tBTAPP_BTS_CHAN* p_next;
  tBTAPP_BTS_CHAN* p_prev;
  int owner;      // control handle of the client that created it
  uint16_t port;  // dynamic data port (from 9049)
  uint8_t type;
  int32_t dhdl;
  int32_t bta_hdl;
  uint16_t phdl;
  uint16_t peer_mtu;
  uint8_t sec_id;
  uint8_t use_co;
  int32_t scn;
  int32_t rc_chan;
  int32_t L;
  int32_t D;
  int32_t lstpnd;
  tGKI_QUEUE cong_q;
  int32_t tx_q;
  BT_HDR* p_tx_buf;
  int32_t tx_q_max;
  int32_t rx_q;
  int32_t rx_q_max;
  // Beyond the record's shape: what the sound forms need.
  bool server;        // a listening socket's channel (a bind), else a connect's
  uint32_t pend_seq;  // order of the listen or connect request still waiting for its start event
  bool zombie;        // released while that request was in flight: kept until its event
  bool congested;     // RFCOMM flow off
  bool rx_flow_on;    // what the host bridge was last told
  bool listening;     // the daemon listens for a client socket's data connection
  BT_HDR* p_rx_pend;  // received bytes the framework's connection has not taken yet
  uint32_t uid;       // never the same for two records, so a late event finds no later one
  uint32_t sess;      // counts the RFCOMM connections of the record
  bool connecting;    // the data connection to the framework is being made, without bts_mutex
  uint32_t acked_sess;  // the connection whose accept was acknowledged: one try each
  // The framework closed the socket while its bytes were still on their way:
  // the close waits until they are in RFCOMM (or the drain bound).
  bool closing;
  uint32_t close_deadline;  // kernel tick
  uint32_t reads;           // deliveries of the data connection
  bool close_quiet;         // at the last drain tick: nothing readable, nothing queued
  uint32_t close_reads;     // reads at the last drain tick
  // Received bytes are taken from the port at once (a peer's close frees the
  // port's queue); they wait here for the framework's data connection.
  tGKI_QUEUE rx_held;
  bool peer_held;  // the port's receive flow is off: the peer waits
  bool dhdl_ended;  // the data connection's RFCOMM connection ended and was told
  // The peer closed while its bytes still waited: the disconnect is told
  // once they are on the data connection (or at the drain bound).
  bool disc_held;
  uint8_t disc_status;
  uint32_t disc_deadline;  // kernel tick
  // A server's next connections, opened while the one before waits as above,
  // oldest first: each told once the end of the one before is, its bytes
  // kept meanwhile. Only the newest can still be open (the port takes one
  // connection at a time).
  struct tWAITING {
    bool closed;
    uint8_t status;
    uint8_t port_status;
    BD_ADDR bda;
    tGKI_QUEUE q;
  } next[BTS_MAX_WAITING];
  int n_next;
  // A connection refused (closed at once) holds the port until its close
  // event, which ends none of the others.
  bool refused_open;
  // Refusals whose connection the peer closed first: the close request then
  // finds the port listening (a failed close) or closes the connection after.
  int refused_late;
  // The port answers new connections with a refusal while every waiting
  // place is taken: a peer then sees its connect fail, not its bytes lost.
  bool refusing;
};

// The circular list with its sentinel.
struct tBTAPP_BTS_MAIN {
  tBTAPP_BTS_CHAN head;
  int count;
};
extern tBTAPP_BTS_MAIN bts_main;
extern std::recursive_mutex bts_mutex;

// Keys of bts_chan_find_by_key.
enum : int {
  BTS_KEY_RC_CHAN_LISTEN = 0,
  BTS_KEY_RC_CHAN = 1,
  BTS_KEY_DHDL = 2,
  BTS_KEY_BTA_HDL = 3,
  BTS_KEY_SOCK = 4,
  BTS_KEY_SCN = 5,
  BTS_KEY_PORT = 6,
};
// The first live channel matching; caller holds bts_mutex.
tBTAPP_BTS_CHAN* bts_chan_find_by_key(int key, int32_t value);
void bts_chan_dump_all();

// ---- Entry points ----
void btapp_bts_init();
// The local server channel of the listening socket bound with rc_chan; -1 none.
int btapp_bts_convert_rc_chan_to_scn(int rc_chan);
void hvpif_bts_api_ctrl_cb(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void hvpif_bts_api_data_cb(int dhdl, const uint8_t* p_data, int len);

// ---- Service records on a server channel ----
enum : uint32_t {
  BTS_SDP_ERR_NO_RECORD = 0x205,
  BTS_SDP_ERR_NAME = 0x206,
  BTS_SDP_ERR_CLASS = 0x207,
  BTS_SDP_ERR_PROTOCOL = 0x208,
};
constexpr size_t BTS_SERVICE_NAME_MAX = 248;
// 0 or an error code.
uint32_t bts_register_sdp_spp(uint8_t scn, const char* p_name);
// The record handle, 0 when none.
uint32_t bts_register_sdp_ftp(uint8_t scn, const char* p_name);
uint32_t bts_register_sdp_pbs(uint8_t scn, const char* p_name);
uint32_t bts_register_sdp_ops(uint8_t scn, const char* p_name);

// ---- Diagnostics ----
// Lines go to the standard output (errors to the standard error), each site
// rate-limited, as the framework's requests can drive them.
void bts_vprint(FILE* out, hvp_log_limit* lim, const char* fn, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define BTS_PRINT(fmt, ...)                                                  \
  do {                                                                       \
    static hvp_log_limit bts_lim_;                                           \
    bts_vprint(stdout, &bts_lim_, __func__, fmt, ##__VA_ARGS__);             \
  } while (0)
#define BTS_ERROR(fmt, ...)                                                  \
  do {                                                                       \
    static hvp_log_limit bts_lim_;                                           \
    bts_vprint(stderr, &bts_lim_, __func__, fmt, ##__VA_ARGS__);             \
  } while (0)
#define BTS_ASSERT(cond_text, val)                                                                       \
  do {                                                                                                   \
    static hvp_log_limit bts_lim_;                                                                       \
    bts_vprint(stderr, &bts_lim_, __func__, " ### ASSERT : %s line %d %s (%d) ###", __FILE__, __LINE__, \
               cond_text, static_cast<int>(val));                                                       \
  } while (0)

// Outside text for a diagnostic line, control characters escaped.
struct bts_esc {
  explicit bts_esc(const char* s);
  char text[BTS_SERVICE_NAME_MAX * 4 + 1];
};
#define BTS_ESC(s) (bts_esc(s).text)
