// AVDTP: what the A/V module, the registration arbiter and the runtime call.
// Results that take time come back through the control callbacks.
#pragma once

#include <cstdint>

#include "avdtp/avdt_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Defines the limits, codes, records and callbacks that callers share with the AVDTP state
// machines. A caller registers once, creates streams and gets handles, then issues requests by
// handle or peer address. Immediate results are the small AVDT_* codes, while procedure results
// arrive as a control event with a tAVDT_CTRL record whose valid member depends on the event.
// Message records begin with the same header, so error and routing fields can be read before the
// kind of message is known.
constexpr uint16_t AVDT_PSM = 0x0019;
// One CCB per peer, so a request to a third peer gets AVDT_NO_RESOURCES.
constexpr uint8_t AVDT_NUM_LINKS = 2;  // CCBs
// A local SEID is the SCB's array index plus one, so local SEIDs run from 1 to 3.
constexpr uint8_t AVDT_NUM_SEPS = 3;   // SCBs
constexpr uint8_t AVDT_NUM_TC_TBL = 6;
constexpr uint8_t AVDT_CODEC_SIZE = 10;
constexpr uint8_t AVDT_PROTECT_SIZE = 90;
constexpr uint8_t AVDT_SEID_MIN = 1, AVDT_SEID_MAX = 62;
// Equals AVDT_NUM_SEPS, so one command can name every local stream. It also sizes the handle
// arrays on the stack in the CCB actions.
constexpr uint8_t AVDT_MAX_SEIDS_LIST = 3;  // START / SUSPEND lists
constexpr uint8_t AVDT_SEC_SERVICE = 37, AVDT_SEC_SERVICE_MEDIA = 38;

// API results.
enum : uint16_t { AVDT_SUCCESS = 0, AVDT_BAD_PARAMS = 1, AVDT_NO_RESOURCES = 2, AVDT_BAD_HANDLE = 3, AVDT_BUSY = 4 };

// Signal identifiers.
enum : uint8_t {
  AVDT_SIG_DISCOVER = 1,
  AVDT_SIG_GETCAP = 2,
  AVDT_SIG_SETCONFIG = 3,
  AVDT_SIG_GETCONFIG = 4,
  AVDT_SIG_RECONFIG = 5,
  AVDT_SIG_OPEN = 6,
  AVDT_SIG_START = 7,
  AVDT_SIG_CLOSE = 8,
  AVDT_SIG_SUSPEND = 9,
  AVDT_SIG_ABORT = 10,
  AVDT_SIG_SECURITY = 11,
  AVDT_SIG_GET_ALLCAP = 12,
  AVDT_SIG_DELAY_RPT = 13,
  // avdt_ccb_sig_fail checks against this before indexing its event table with sig_id - 1; raising
  // it means extending that table.
  AVDT_SIG_MAX = 13,
};

// Service categories.
enum : uint8_t {
  AVDT_CAT_TRANS = 1,
  AVDT_CAT_REPORT = 2,
  AVDT_CAT_RECOV = 3,
  AVDT_CAT_PROTECT = 4,
  AVDT_CAT_HDRCMP = 5,
  AVDT_CAT_MUX = 6,
  AVDT_CAT_CODEC = 7,
  AVDT_CAT_DSP = 8,
  AVDT_CAT_MAX_CUR = 8,
};
// Each bit number is the service category's number, so category 8 gives 0x100 and the masks need
// 16 bits.
enum : uint16_t {
  AVDT_PSC_TRANS = 1 << AVDT_CAT_TRANS,
  AVDT_PSC_REPORT = 1 << AVDT_CAT_REPORT,
  AVDT_PSC_RECOV = 1 << AVDT_CAT_RECOV,
  AVDT_PSC_HDRCMP = 1 << AVDT_CAT_HDRCMP,
  AVDT_PSC_MUX = 1 << AVDT_CAT_MUX,
  AVDT_PSC_DELAY_RPT = 1 << AVDT_CAT_DSP,
};
// The categories a stream may be configured with (media transport,
// reporting, multiplexing, delay reporting).
constexpr uint16_t AVDT_PSC_LEGAL_MASK_INV = 0xFEB9;

// Error codes.
enum : uint8_t {
  AVDT_ERR_CONNECT = 0x07,  // signalling channel cleared
  AVDT_ERR_TIMEOUT = 0x08,
  AVDT_ERR_HEADER = 0x01,
  AVDT_ERR_LENGTH = 0x11,
  AVDT_ERR_SEID = 0x12,
  AVDT_ERR_IN_USE = 0x13,
  AVDT_ERR_NOT_IN_USE = 0x14,
  AVDT_ERR_CATEGORY = 0x17,
  AVDT_ERR_PAYLOAD = 0x18,
  AVDT_ERR_NSC = 0x19,
  AVDT_ERR_INVALID_CAP = 0x1A,
  AVDT_ERR_RECOV_TYPE = 0x22,
  AVDT_ERR_MEDIA_TRANS = 0x23,
  AVDT_ERR_RECOV_FMT = 0x25,
  AVDT_ERR_ROHC_FMT = 0x26,
  AVDT_ERR_CP_FMT = 0x27,
  AVDT_ERR_MUX_FMT = 0x28,
  AVDT_ERR_UNSUP_CFG = 0x29,
  AVDT_ERR_BAD_STATE = 0x31,
  AVDT_ERR_SERVICE = 0x80,
  AVDT_ERR_RESOURCE = 0x81,  // no buffer
};

// Control callback events.
enum : uint8_t {
  // Discover and get-capabilities confirms belong to a link, not a stream, and are delivered with
  // handle 0.
  AVDT_DISCOVER_CFM_EVT = 0,
  AVDT_GETCAP_CFM_EVT = 1,
  AVDT_OPEN_CFM_EVT = 2,
  AVDT_OPEN_IND_EVT = 3,
  AVDT_CONFIG_IND_EVT = 4,
  AVDT_START_CFM_EVT = 5,
  AVDT_START_IND_EVT = 6,
  AVDT_SUSPEND_CFM_EVT = 7,
  AVDT_SUSPEND_IND_EVT = 8,
  AVDT_CLOSE_CFM_EVT = 9,
  AVDT_CLOSE_IND_EVT = 10,
  AVDT_RECONFIG_CFM_EVT = 11,
  AVDT_RECONFIG_IND_EVT = 12,
  AVDT_SECURITY_CFM_EVT = 13,
  AVDT_SECURITY_IND_EVT = 14,
  AVDT_WRITE_CFM_EVT = 15,
  // Delivered with handle 0. hdr.err_param is 1 when the peer opened the signalling channel and 0
  // otherwise.
  AVDT_CONNECT_IND_EVT = 16,
  // Delivered after the CCB has been released, so the callback can already ask for a new
  // connection to the same peer.
  AVDT_DISCONNECT_IND_EVT = 17,
  AVDT_REPORT_CONN_EVT = 18,
  AVDT_REPORT_DISCONN_EVT = 19,
  AVDT_DELAY_REPORT_EVT = 20,
  AVDT_DELAY_REPORT_CFM_EVT = 21,
};

enum : uint8_t { AVDT_TSEP_SRC = 0, AVDT_TSEP_SNK = 1 };
enum : uint8_t { AVDT_NSC_SUSPEND = 0x01, AVDT_NSC_RECONFIG = 0x02, AVDT_NSC_SECURITY = 0x04 };
// Room a media buffer keeps before its payload: the media header and L2CAP's.
constexpr uint16_t AVDT_MEDIA_HDR_SIZE = 12;
constexpr uint16_t AVDT_MEDIA_OFFSET = 23;

// Serves both as a stream's capabilities and as a chosen configuration. Requests pass it by
// pointer, so the caller's record has to last as long as the procedure.
struct tAVDT_SEP_CONFIG {
  uint8_t codec_info[AVDT_CODEC_SIZE];
  uint8_t protect_info[AVDT_PROTECT_SIZE];
  uint8_t num_codec;
  uint8_t num_protect;
  // AVDT_PSC_* bits. AVDT_CreateStream refuses bits outside the legal set, and AVDT_ReconfigReq
  // zeroes the field.
  uint16_t psc_mask;
  uint8_t recov_type;
  uint8_t recov_mrws;
  uint8_t recov_mnmp;
  uint8_t hdrcmp_mask;
  uint8_t mux_mask;
  // A mux_tsid_media of 0 makes AVDT_WriteDataReq fail with AVDT_ERR_BAD_STATE.
  uint8_t mux_tsid_media, mux_tcid_media;
  uint8_t mux_tsid_report, mux_tcid_report;
  uint8_t mux_tsid_recov, mux_tcid_recov;
};

// One entry per stream endpoint in a discover result. For our own endpoints only allocated SCBs
// are listed.
struct tAVDT_SEP_INFO {
  uint8_t in_use;
  uint8_t seid;
  uint8_t media_type;
  uint8_t tsep;
};

// Header of every message record.
struct tAVDT_EVT_HDR {
  // 0 means accepted; the CCB handlers choose between response and reject events by this field.
  uint8_t err_code;
  // Details of the error, such as the SEID that failed in a START or SUSPEND list, or the category
  // given to AVDT_ConfigRsp.
  uint8_t err_param;
  // Pairs a response with its command, so a caller has to hand back the label it got in the
  // indication.
  uint8_t label;
  uint8_t seid;
  uint8_t sig_id;
  uint8_t ccb_idx;
};
// seid_list changes meaning on the way out: the API fills in local handles, and the CCB action
// replaces them with the peer's SEIDs before sending. In received commands the entries are local
// SEIDs.
struct tAVDT_MULTI {
  tAVDT_EVT_HDR hdr;
  uint8_t seid_list[AVDT_MAX_SEIDS_LIST];
  uint8_t num_seps;
};
struct tAVDT_SETCONFIG {
  tAVDT_EVT_HDR hdr;
  tAVDT_SEP_CONFIG* p_cfg;
  // The initiator's own SEID, whereas hdr.seid names the endpoint being configured.
  uint8_t int_seid;
};
struct tAVDT_DISCOVER {
  tAVDT_EVT_HDR hdr;
  tAVDT_SEP_INFO* p_sep_info;
  uint8_t num_seps;
};
struct tAVDT_GETCAP {
  tAVDT_EVT_HDR hdr;
  tAVDT_SEP_CONFIG* p_cfg;
  uint8_t sig_id;  // 2 or 12
};
struct tAVDT_SECURITY {
  tAVDT_EVT_HDR hdr;
  uint8_t* p_data;
  uint16_t len;
};
struct tAVDT_DELAY_RPT {
  tAVDT_EVT_HDR hdr;
  uint16_t delay;
};
// Every member starts with tAVDT_EVT_HDR, so hdr is readable whichever member was filled. Failure
// paths fill in only the header.
union tAVDT_SIG_MSG {
  tAVDT_EVT_HDR hdr;
  tAVDT_EVT_HDR single;
  tAVDT_MULTI multi;
  tAVDT_SETCONFIG config_cmd;
  tAVDT_SETCONFIG reconfig_cmd;
  tAVDT_DISCOVER discover_rsp;
  tAVDT_GETCAP svccap;
  tAVDT_SECURITY security_cmd;
  tAVDT_SECURITY security_rsp;
  tAVDT_DELAY_RPT delay_rpt_cmd;
};

// Data of open confirm and indication.
struct tAVDT_OPEN {
  tAVDT_EVT_HDR hdr;
  uint16_t peer_mtu;
  uint16_t lcid;
};

// Data of every control callback event.
union tAVDT_CTRL {
  tAVDT_EVT_HDR hdr;
  // The CCB response handlers pass a tAVDT_SIG_MSG cast to this union, so its members must keep
  // the layout of the message members they stand for.
  tAVDT_SIG_MSG msg;
  tAVDT_OPEN open_cfm;
  tAVDT_OPEN open_ind;
  tAVDT_DISCOVER discover_cfm;
  tAVDT_GETCAP getcap_cfm;
  tAVDT_SETCONFIG config_ind;
  tAVDT_SETCONFIG reconfig_cfm;
  tAVDT_SETCONFIG reconfig_ind;
  tAVDT_SECURITY security_cfm;
  tAVDT_SECURITY security_ind;
  tAVDT_DELAY_RPT delay_rpt_ind;
};

using tAVDT_CTRL_CBACK = void (*)(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data);
using tAVDT_DATA_CBACK = void (*)(uint8_t handle, BT_HDR* p_pkt, uint32_t time_stamp, uint8_t m_pt);
using tAVDT_MEDIA_CBACK = void (*)(uint8_t handle, uint8_t* p_payload, uint32_t payload_len, uint32_t time_stamp,
                                   uint16_t seq_num, uint8_t m_pt, uint8_t marker);

// RTCP report records.
enum : uint8_t { AVDT_RTCP_PT_SR = 200, AVDT_RTCP_PT_RR = 201, AVDT_RTCP_PT_SDES = 202 };
struct tAVDT_SENDER_INFO {
  uint32_t ntp_sec, ntp_frac, rtp_time, pkt_count, octet_count;
};
struct tAVDT_REPORT_BLK {
  uint8_t frag_lost;
  // Sent as 24 bits, so counts above 0xFFFFFF do not fit.
  uint32_t packet_lost;
  uint32_t seq_num_rcvd;
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
};
constexpr uint8_t AVDT_MAX_CNAME_SIZE = 28;
// The report type passed alongside selects the member. cname has one byte more than the longest
// name, for a terminator.
union tAVDT_REPORT_DATA {
  tAVDT_SENDER_INFO sr;
  tAVDT_REPORT_BLK rr;
  uint8_t cname[AVDT_MAX_CNAME_SIZE + 1];
};
using tAVDT_REPORT_CBACK = void (*)(uint8_t handle, uint8_t type, tAVDT_REPORT_DATA* p_data);

// Copied by AVDT_Register, so the caller's record may go away afterwards.
struct tAVDT_REG {
  uint16_t ctrl_mtu;
  uint8_t ret_tout;
  uint8_t sig_tout;
  // How long a signalling channel without streams stays open before the CCB closes it.
  uint8_t idle_tout;
  // Signalling security level. A later AVDT_ConnectReq replaces it for outgoing connections with
  // its own mask.
  uint8_t sec_mask;
};
using tAVDT_SIG_REG = tAVDT_REG;

struct tAVDT_CS {
  tAVDT_SEP_CONFIG cfg;
  // Required; AVDT_CreateStream fails without it.
  tAVDT_CTRL_CBACK p_ctrl_cback;
  tAVDT_DATA_CBACK p_data_cback;
  // Must be set before AVDT_SetMediaBuf accepts a non-null buffer.
  tAVDT_MEDIA_CBACK p_media_cback;
  tAVDT_REPORT_CBACK p_report_cback;
  uint16_t mtu;
  uint16_t flush_to;
  uint8_t tsep;
  uint8_t media_type;
  uint16_t nsc_mask;
};
using tAVDT_STREAM_REG = tAVDT_CS;

// --- API ---------------------------------------------------------------------
void AVDT_Register(const tAVDT_REG* p_reg, tAVDT_CTRL_CBACK p_cback);
void AVDT_Deregister();
// *p_handle is written only on AVDT_SUCCESS.
uint16_t AVDT_CreateStream(uint8_t* p_handle, const tAVDT_CS* p_cs);
uint16_t AVDT_RemoveStream(uint8_t handle);
uint16_t AVDT_DiscoverReq(const BD_ADDR bd_addr, tAVDT_SEP_INFO* p_sep_info, uint8_t max_seps,
                          tAVDT_CTRL_CBACK p_cback);
uint16_t AVDT_GetCapReq(const BD_ADDR bd_addr, uint8_t seid, tAVDT_SEP_CONFIG* p_cfg, tAVDT_CTRL_CBACK p_cback);
uint16_t AVDT_GetAllCapReq(const BD_ADDR bd_addr, uint8_t seid, tAVDT_SEP_CONFIG* p_cfg, tAVDT_CTRL_CBACK p_cback);
uint16_t AVDT_OpenReq(uint8_t handle, const BD_ADDR bd_addr, uint8_t seid, tAVDT_SEP_CONFIG* p_cfg);
uint16_t AVDT_ConfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category);
// Success does not mean that the streams have started; a failed check or a rejection reaches each
// stream as an event of its own.
uint16_t AVDT_StartReq(const uint8_t* p_handles, uint8_t num_handles);
uint16_t AVDT_SuspendReq(const uint8_t* p_handles, uint8_t num_handles);
uint16_t AVDT_CloseReq(uint8_t handle);
uint16_t AVDT_ReconfigReq(uint8_t handle, tAVDT_SEP_CONFIG* p_cfg);
uint16_t AVDT_ReconfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category);
uint16_t AVDT_SecurityReq(uint8_t handle, uint8_t* p_data, uint16_t len);
uint16_t AVDT_SecurityRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t* p_data, uint16_t len);
uint16_t AVDT_DelayReport(uint8_t handle, uint8_t seid, uint16_t delay);
uint16_t AVDT_ConnectReq(const BD_ADDR bd_addr, uint8_t sec_mask, tAVDT_CTRL_CBACK p_cback);
uint16_t AVDT_DisconnectReq(const BD_ADDR bd_addr, tAVDT_CTRL_CBACK p_cback);
uint16_t AVDT_WriteReq(uint8_t handle, BT_HDR* p_pkt, uint32_t time_stamp, uint8_t m_pt);
// Returns a channel identifier or 0, not an API result; the same goes for AVDT_GetSignalChannel.
uint16_t AVDT_GetL2CapChannel(uint8_t handle);
uint16_t AVDT_GetSignalChannel(uint8_t handle, const BD_ADDR bd_addr);
uint16_t AVDT_SetMediaBuf(uint8_t handle, uint8_t* p_buf, uint32_t buf_len);
uint16_t AVDT_WriteDataReq(uint8_t handle, uint8_t* p_data, uint32_t data_len, uint32_t time_stamp, uint8_t m_pt,
                           uint8_t marker);
uint16_t AVDT_SendReport(uint8_t handle, uint8_t type, tAVDT_REPORT_DATA* p_data);
void AVDT_WriteMultiAv();

// The trace gate every signalling, media and report packet passes (sent: 0,
// received: 1); set by the start-up code to the AVDTP decoder.
using tAVDT_TRACE_GATE = void (*)(BT_HDR* p_buf, uint8_t is_recv);
void AVDT_SetTraceGate(tAVDT_TRACE_GATE p_gate);

// Timer types 61 to 64.
void avdt_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
