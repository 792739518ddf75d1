// The part of L2CAP's channel interface SDP uses, declared here until the
// L2CAP layer's own header exists; then this file goes and sdp includes that.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/hci/hcimsgs.h"  // tL2CAP_EXT_FLOW_SPEC

#ifndef HVPD_HAVE_L2CAP_API
// Read only while fcr_present is set in tL2CAP_CFG_INFO.
struct tL2CAP_FCR_OPTS {
  uint8_t mode;  // 0 basic, 3 ERTM, 4 streaming
  uint8_t tx_win_sz;
  uint8_t max_transmit;
  uint16_t rtrans_tout;
  uint16_t mon_tout;
  uint16_t mps;
};

struct tL2CAP_FLOW_SPEC {
  uint8_t qos_flags;
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
};


// One struct serves for requests and their answers. Each *_present flag says whether the option
// after it counts, so test the flag before reading the value; result matters in an answer.
struct tL2CAP_CFG_INFO {
  uint16_t result;
  uint8_t mtu_present;
  uint16_t mtu;
  uint8_t qos_present;
  tL2CAP_FLOW_SPEC qos;
  uint8_t flush_to_present;
  uint16_t flush_to;
  uint8_t fcr_present;
  tL2CAP_FCR_OPTS fcr;
  uint8_t fcs_present;
  uint8_t fcs;
  uint8_t ext_flow_spec_present;
  tL2CAP_EXT_FLOW_SPEC ext_flow_spec;
  uint16_t flags;
};

enum : uint16_t {
  L2CAP_CFG_OK = 0,
  L2CAP_CFG_UNACCEPTABLE_PARAMS = 1,
};
enum : uint8_t { L2CAP_FCR_BASIC_MODE = 0 };
enum : uint16_t { L2CAP_CONN_OK = 0 };

// SDP fills this table in sdp_init and leaves the pending, QoS, congestion and transmit-complete
// entries null. The lcid passed in is how SDP finds its connection block again.
struct tL2CAP_APPL_INFO {
  void (*pL2CA_ConnectInd_Cb)(BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
  void (*pL2CA_ConnectCfm_Cb)(uint16_t lcid, uint16_t result);
  void (*pL2CA_ConnectPnd_Cb)(uint16_t lcid);
  void (*pL2CA_ConfigInd_Cb)(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
  void (*pL2CA_ConfigCfm_Cb)(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
  void (*pL2CA_DisconnectInd_Cb)(uint16_t lcid, BOOLEAN ack_needed);
  void (*pL2CA_DisconnectCfm_Cb)(uint16_t lcid, uint16_t result);
  void (*pL2CA_QoSViolationInd_Cb)(BD_ADDR bd_addr);
  void (*pL2CA_DataInd_Cb)(uint16_t lcid, BT_HDR* p_buf);
  void (*pL2CA_CongestionStatus_Cb)(uint16_t lcid, BOOLEAN congested);
  void (*pL2CA_TxComplete_Cb)(uint16_t lcid, uint16_t count);
};

// Returns 0 on failure.
uint16_t L2CA_Register(uint16_t psm, const tL2CAP_APPL_INFO* p_cb_info);
// Returns the new channel's CID, or 0 when no channel could be requested.
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR p_bd_addr);
// id and lcid are the values the connect indication delivered, handed back so the answer matches
// its request.
BOOLEAN L2CA_ConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status);
BOOLEAN L2CA_ConfigReq(uint16_t cid, tL2CAP_CFG_INFO* p_cfg);
BOOLEAN L2CA_ConfigRsp(uint16_t cid, tL2CAP_CFG_INFO* p_cfg);
BOOLEAN L2CA_DisconnectReq(uint16_t cid);
BOOLEAN L2CA_DisconnectRsp(uint16_t cid);
uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data);
#endif
