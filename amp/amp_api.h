// The AMP manager's interface: the channel API that RFCOMM, GAP and OBEX
// call in place of L2CAP's, the connection criteria, and the runtime's
// entries. Every channel is named by the local CID L2CAP gave it.
#pragma once

#include <cstdint>

#include "l2cap/l2c_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/sdp_types.h"

void amp_init();
// Timer types 86 to 96.
void amp_manager_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// Disconnects a peer whose AMP manager stopped answering.
void amp_request_acl_disconn(const BD_ADDR bd_addr);

// Connection criteria: 0 never .. 6 only, bit 31 auto-switch ready.
using tAMP_CONN_CRITERIA = uint32_t;
enum : tAMP_CONN_CRITERIA {
  AMP_USE_AMP_NEVER = 0,
  AMP_USE_AMP_ONLY = 6,
  AMP_AUTOSWITCH_ALLOWED = 0x80000000u,
};

// The channel user's record, slot order fixed. Configuration indication and
// confirm, disconnect indication and data indication are mandatory; a record
// without a connect indication registers a client only.
struct tAMP_APPL_INFO {
  void (*pAMP_ConnectInd_Cb)(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);  // 0
  void (*pAMP_ConnectCfm_Cb)(uint16_t lcid, uint16_t result);                                  // 1
  void (*pAMP_ConnectPnd_Cb)(uint16_t lcid);                                                   // 2
  void (*pAMP_ConfigInd_Cb)(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);                            // 3
  void (*pAMP_ConfigCfm_Cb)(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);                            // 4
  void (*pAMP_DisconnectInd_Cb)(uint16_t lcid, BOOLEAN ack_needed);                            // 5
  void (*pAMP_DisconnectCfm_Cb)(uint16_t lcid, uint16_t result);                               // 6
  void (*pAMP_MoveInd_Cb)(uint16_t lcid, uint8_t ctrl_id);                                     // 7
  void (*pAMP_Reserved8_Cb)(uint16_t lcid);                                                    // 8, never called
  void (*pAMP_MoveRspCfm_Cb)(uint16_t lcid, uint16_t result);                                  // 9
  void (*pAMP_MoveCfmRsp_Cb)(uint16_t lcid);                                                   // 10
  void (*pAMP_QoSViolationInd_Cb)(const BD_ADDR bd_addr);                                      // 11
  void (*pAMP_DataInd_Cb)(uint16_t lcid, BT_HDR* p_buf);                                       // 12, receiver owns p_buf
  void (*pAMP_CongestionStatus_Cb)(uint16_t lcid, BOOLEAN congested);                          // 13
  void (*pAMP_TxComplete_Cb)(uint16_t lcid, uint16_t count);                                   // 14, never called
};

// Physical-link status (event 0): link up (1) or down (0) and the peer.
struct tAMP_STATUS_DATA {
  uint8_t link_up;
  BD_ADDR bd_addr;
};
using tAMP_STATUS_CBACK = void (*)(uint8_t event, const tAMP_STATUS_DATA* p_data);

// The PSM L2CAP assigned, 0 on failure (a mandatory slot missing, table full).
uint16_t AMP_Register(uint16_t psm, const tAMP_APPL_INFO* p_cb_info, tAMP_CONN_CRITERIA default_criteria);
void AMP_Deregister(uint16_t psm);
// The local channel id, 0 on failure.
uint16_t AMP_ConnectReq(uint16_t psm, const BD_ADDR bd_addr, const tL2CAP_ERTM_INFO* p_ertm_info,
                        const tSDP_UUID* p_uuid);
BOOLEAN AMP_ConnectRsp(const BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status,
                       const tL2CAP_ERTM_INFO* p_ertm_info, const tSDP_UUID* p_uuid);
BOOLEAN AMP_ConfigReq(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
BOOLEAN AMP_ConfigRsp(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
// 1 sent, 2 sent and now congested, 0 not sent. The buffer passes on.
uint8_t AMP_DataWrite(uint16_t lcid, BT_HDR* p_buf);
BOOLEAN AMP_DisconnectReq(uint16_t lcid);
BOOLEAN AMP_DisconnectRsp(uint16_t lcid);
// 1 move started or under way, 2 the best pair keeps the controller, 0 failed.
uint8_t AMP_MoveReq(uint16_t lcid, tAMP_CONN_CRITERIA criteria);
void AMP_MoveRsp(uint16_t lcid, uint16_t result);
void AMP_MoveCfm(uint16_t lcid, uint16_t result);

// TRUE when at least one channel to the peer and service took the criteria.
BOOLEAN AMP_ChangeConnCriteria(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid, tAMP_CONN_CRITERIA criteria);
// One-shot criteria for the next channel to the peer and service.
BOOLEAN AMP_SetNextConnCriteria(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid, tAMP_CONN_CRITERIA criteria);
void AMP_SetAsThreshold(uint32_t thres_bredr, uint32_t thres_amp);
// The local AMP controller id carrying the first channel to the peer and
// service; 0 on BR/EDR, none, or a null argument.
uint8_t AMP_GetCtrlrUsedForConn(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid);
uint16_t AMP_GetMaxPacketSize(const BD_ADDR bd_addr, uint16_t lcid);
// 0 done, 3 a callback already registered, 5 a null callback or mask.
uint8_t AMP_RegisterForStatusNotif(tAMP_STATUS_CBACK p_cback, BOOLEAN is_register, uint32_t mask);
// The device manager switches the local AMP controller (index) on or off.
void AMP_AddAMPCtrlr(uint8_t index);
void AMP_RemoveAMPCtrlr(uint8_t index);

// The local AMP controller, from the device manager: the return parameters
// of HCI Read Local AMP Info / Read Local AMP ASSOC.
BOOLEAN AMP_Add_LC(uint16_t i_lc, const uint8_t* p_params, uint16_t len);

// The A2MP display hook: the start-up installs the decoders' one, which this
// layer may not call itself. Every message received and sent passes it.
using tAMP_TRACE_GATE = void (*)(BT_HDR* p_buf, uint8_t is_recv, const uint8_t* peer_bda);
void AMP_SetTraceGate(tAMP_TRACE_GATE p_gate);
BOOLEAN amp_hcic_read_local_amp_info_resp(const uint8_t* p_params, uint16_t len, uint8_t amp_idx);
BOOLEAN amp_hcic_read_local_amp_assoc_resp(const uint8_t* p_params, uint8_t amp_idx, uint16_t len);
// The AMP controller's physical-link events and command results (status,
// then the event's parameters as received); FALSE when no link takes them.
BOOLEAN amp_hcic_create_phys_link_status(uint8_t status, uint8_t amp_idx);
BOOLEAN amp_hcic_accept_phys_link_status(uint8_t status, uint8_t amp_idx);
BOOLEAN amp_hcic_disconnect_physical_link_status(uint8_t status, uint8_t amp_idx);
BOOLEAN amp_hcic_write_rem_assoc_com_compl(const uint8_t* p_params, uint16_t len, uint8_t amp_idx);
BOOLEAN amp_hcic_channel_select_event(const uint8_t* p_params, uint16_t len, uint8_t amp_idx);
BOOLEAN amp_hcic_physical_link_complete(const uint8_t* p_params, uint16_t len, uint8_t amp_idx);
BOOLEAN amp_hcic_disconnect_physical_link_complete(const uint8_t* p_params, uint16_t len, uint8_t amp_idx);

// The AMP controller's logical-link events and command results, from the
// dispatch (TRUE when a channel took it; controller 0 is refused).
BOOLEAN amp_hcic_create_logical_link_status(uint8_t ctrl_id, uint8_t status);
BOOLEAN amp_hcic_accept_logical_link_status(uint8_t ctrl_id, uint8_t status);
BOOLEAN amp_hcic_logical_link_complete(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
BOOLEAN amp_hcic_disconnect_logical_link_status(uint8_t ctrl_id, uint8_t status);
BOOLEAN amp_hcic_disconnect_logical_link_complete(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
BOOLEAN amp_hcic_cancel_logical_link_complete(uint8_t ctrl_id, const uint8_t* p, uint16_t len);
BOOLEAN amp_hcic_flow_spec_modif_status(uint8_t ctrl_id, uint8_t status);
BOOLEAN amp_hcic_flow_spec_modify_complete(const uint8_t* p, uint16_t len, uint8_t ctrl_id);
