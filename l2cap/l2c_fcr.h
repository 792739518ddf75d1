// Enhanced retransmission (ERTM) and streaming modes of an L2CAP channel:
// the per-channel state, the frame format, and what the rest of L2CAP calls.
#pragma once

#include <cstdint>

#include "l2cap/l2c_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

struct tL2C_CCB;
struct tL2C_LCB;

// Enhanced control field.
constexpr uint16_t L2CAP_FCR_S_FRAME_BIT = 0x0001;
constexpr uint16_t L2CAP_FCR_TX_SEQ_BITS = 0x007E;
constexpr uint16_t L2CAP_FCR_TX_SEQ_BITS_SHIFT = 1;
constexpr uint16_t L2CAP_FCR_SUP_BITS = 0x000C;
constexpr uint16_t L2CAP_FCR_SUP_SHIFT = 2;
constexpr uint16_t L2CAP_FCR_P_BIT = 0x0010;
constexpr uint16_t L2CAP_FCR_F_BIT = 0x0080;
constexpr uint16_t L2CAP_FCR_REQ_SEQ_BITS = 0x3F00;
constexpr uint16_t L2CAP_FCR_REQ_SEQ_BITS_SHIFT = 8;
constexpr uint16_t L2CAP_FCR_SAR_BITS = 0xC000;
constexpr uint16_t L2CAP_FCR_SAR_BITS_SHIFT = 14;
constexpr uint8_t L2CAP_FCR_SEQ_MODULO = 0x3F;

// SAR values (control bits 14-15) and their place in an outgoing buffer's
// layer-specific word.
enum : uint8_t { L2CAP_FCR_UNSEG_SDU = 0, L2CAP_FCR_START_SDU = 1, L2CAP_FCR_END_SDU = 2, L2CAP_FCR_CONT_SDU = 3 };
// Supervisory functions.
enum : uint16_t { L2CAP_FCR_SUP_RR = 0, L2CAP_FCR_SUP_REJ = 1, L2CAP_FCR_SUP_RNR = 2, L2CAP_FCR_SUP_SREJ = 3 };

constexpr uint16_t L2CAP_FCR_OVERHEAD = 2;      // control field
constexpr uint16_t L2CAP_SDU_LEN_OVERHEAD = 2;  // SDU length of a start frame
constexpr uint16_t L2CAP_FCS_LEN = 2;
constexpr uint16_t L2CAP_FCR_INIT_CRC = 0;
// Data offset of a segment cut off an SDU (room for every header before it).
constexpr uint16_t L2CAP_FCR_SEG_OFFSET = 17;
// Largest MPS we ask for, and the default when the user gives none.
constexpr uint16_t L2CAP_MPS_OVER_BR_EDR = 1679;
constexpr uint16_t L2CAP_DEFAULT_ERM_MPS = 1480;
// Quick-timer ticks (10 ms).
constexpr uint32_t L2CAP_FCR_ACK_TOUT_TICKS = 20;
constexpr uint32_t L2CAP_FCR_POLL_RSP_TOUT_TICKS = 100;
constexpr uint16_t L2CAP_BR_ERTM_RETRANS_TOUT = 2000;
constexpr uint16_t L2CAP_BR_ERTM_MONITOR_TOUT = 12000;
// Clones from the HCI ACL pool stop above this share of it in use.
constexpr uint16_t L2CAP_FCR_MAX_ACL_POOL_UTIL = 90;

struct tL2C_ERTM_STATE {
  uint8_t next_tx_seq;
  uint8_t last_rx_ack;
  uint8_t next_seq_exp;
  uint8_t last_ack_sent;
  uint8_t num_tries;
  bool remote_busy;
  bool local_busy;
  bool rej_sent;
  bool srej_sent;
  bool wait_ack;
  bool srej_overrun;
  bool f_bit_pending;
  uint16_t rx_sdu_len;
  BT_HDR* p_rx_sdu;
  tGKI_QUEUE wait_ack_q;
  tGKI_QUEUE srej_hold_q;
  tGKI_QUEUE retrans_q;
  tGKI_TIMER_LIST_ENTRY ack_timer;
  tGKI_TIMER_LIST_ENTRY mon_retrans_timer;
};

// CRC-16 of the frame check sequence (x^16 + x^15 + x^2 + 1, reflected, init 0).
uint16_t l2c_fcr_updcrc(uint16_t icrc, const uint8_t* p, uint16_t len);
uint16_t l2c_fcr_tx_get_fcs(const BT_HDR* p_buf);
uint16_t l2c_fcr_rx_get_fcs(const BT_HDR* p_buf);

// Data path.
void l2c_fcr_proc_pdu(tL2C_CCB* p_ccb, BT_HDR* p_buf);
BT_HDR* l2c_fcr_get_next_xmit_sdu_seg(tL2C_CCB* p_ccb, uint16_t max_packet_length);
BOOLEAN l2c_fcr_is_flow_controlled(tL2C_CCB* p_ccb);
// The transmit schedulers' test: an enhanced-mode channel has a frame to give now.
BOOLEAN l2c_fcr_chan_has_xmit(tL2C_CCB* p_ccb);
void l2c_fcr_send_S_frame(tL2C_CCB* p_ccb, uint16_t function_code, uint16_t pf_bit);
BT_HDR* l2c_fcr_clone_buf(BT_HDR* p_buf, uint16_t new_offset, uint16_t no_of_bytes, uint8_t pool);

// Timers.
void l2c_fcr_proc_tout(tL2C_CCB* p_ccb);
void l2c_fcr_proc_ack_tout(tL2C_CCB* p_ccb);
void l2c_fcr_start_timer(tL2C_CCB* p_ccb);
void l2c_fcr_stop_timer(tL2C_CCB* p_ccb);
void l2c_fcr_cleanup(tL2C_CCB* p_ccb);

// Mode decisions of the configuration.
uint8_t l2c_fcr_chk_chan_modes(tL2C_CCB* p_ccb);
BOOLEAN l2c_fcr_adj_our_req_options(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg);
uint8_t l2c_fcr_process_peer_cfg_req(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg);
void l2c_fcr_adj_our_rsp_options(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg);
void l2c_fcr_adj_monitor_retran_timeout(tL2C_CCB* p_ccb);
BOOLEAN l2c_fcr_renegotiate_chan(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg);
