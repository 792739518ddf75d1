// SDP internals: the local database records, the connection blocks, the
// control block and the helpers shared by the server and the client.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"
#include "devmgr/btm_api.h"
#include "l2cap/l2c_api.h"
#include "sdp/sdp_api.h"

constexpr uint16_t SDP_PSM = 0x0001;
constexpr uint8_t BTM_SEC_SERVICE_SDP_SERVER = 0;  // security service id
constexpr uint16_t SDP_MAX_RECORDS = 20;
constexpr uint16_t SDP_MAX_REC_ATTR = 13;
// Server and client channels come from separate bounds, so that peers
// holding every server block leave the daemon's own searches their blocks;
// one peer holds at most SDP_MAX_SERVER_CONN_PER_PEER of the server's.
constexpr uint16_t SDP_MAX_SERVER_CONNECTIONS = 4;
constexpr uint16_t SDP_MAX_CLIENT_CONNECTIONS = 4;
constexpr uint16_t SDP_MAX_CONNECTIONS = SDP_MAX_SERVER_CONNECTIONS + SDP_MAX_CLIENT_CONNECTIONS;
constexpr uint16_t SDP_MAX_SERVER_CONN_PER_PEER = 2;
// Answers of one server channel still waiting in L2CAP beyond which a new
// request is dropped: a client waits for each answer, only a flood does not.
constexpr uint16_t SDP_MAX_QUEUED_RSP = 2;
// Responses with a continuation that one client transaction follows.
constexpr uint16_t SDP_MAX_CONT_PER_TRANSACTION = 256;
constexpr uint16_t SDP_MTU_SIZE = 256;
constexpr uint16_t SDP_FLUSH_TO = 0xFFFF;
constexpr uint16_t SDP_MAX_DISC_SERVER_RECS = 21;
constexpr uint16_t SDP_MAX_ATTR_LIST_SIZE = 240;  // client's MaximumAttributeByteCount
constexpr uint16_t SDP_MAX_LIST_BYTE_COUNT = 4096;  // client's collecting buffer
constexpr uint16_t SDP_MAX_CONTINUATION_LEN = 16;
constexpr uint16_t SDP_MIN_ATTR_BYTE_COUNT = 7;  // the least a peer may ask for
constexpr uint16_t SDP_INACT_TIMEOUT = 30;       // seconds
constexpr uint16_t SDP_DATA_BUF_OFFSET = 15;     // room for the L2CAP and HCI headers
constexpr uint16_t SDP_FIRST_RECORD_HANDLE = 0x0000;
constexpr uint32_t SDP_FIRST_DB_HANDLE = 0x10000;
constexpr uint16_t SDP_MAX_UUID_SEQ = 16;  // room; SDP_MAX_UUID_IN_PATTERN are accepted
constexpr uint16_t SDP_MAX_ATTR_SEQ = 16;
constexpr uint16_t SDP_MAX_UUID_IN_PATTERN = 12;  // the protocol's limit
constexpr uint16_t SDP_MAX_RANGES = 15;
constexpr uint16_t SDP_LIST_WORK_AREA = 200;
constexpr uint16_t SDP_MAX_UUID_SEQ_ADD = 32;
constexpr uint16_t SDP_MAX_SEQ_VALUE = 100;
constexpr uint16_t SDP_DISC_NEST_LIMIT = 4;
constexpr uint16_t SDP_PART_ENTRY_WORK = 256;

// PDU ids.
enum : uint8_t {
  SDP_PDU_ERROR_RESPONSE = 0x01,
  SDP_PDU_SERVICE_SEARCH_REQ = 0x02,
  SDP_PDU_SERVICE_SEARCH_RSP = 0x03,
  SDP_PDU_SERVICE_ATTR_REQ = 0x04,
  SDP_PDU_SERVICE_ATTR_RSP = 0x05,
  SDP_PDU_SERVICE_SEARCH_ATTR_REQ = 0x06,
  SDP_PDU_SERVICE_SEARCH_ATTR_RSP = 0x07,
};

// Size indexes of a data-element header.
enum : uint8_t {
  SIZE_ONE_BYTE = 0,
  SIZE_TWO_BYTES = 1,
  SIZE_FOUR_BYTES = 2,
  SIZE_EIGHT_BYTES = 3,
  SIZE_SIXTEEN_BYTES = 4,
  SIZE_IN_NEXT_BYTE = 5,
  SIZE_IN_NEXT_WORD = 6,
  SIZE_IN_NEXT_LONG = 7,
};
constexpr uint8_t SDP_DE_HDR(uint8_t type, uint8_t size) { return static_cast<uint8_t>((type << 3) | size); }

struct tSDP_ATTRIBUTE {
  uint32_t len;
  uint8_t* value_ptr;
  uint16_t id;
  uint8_t type;
};

struct tSDP_RECORD {
  uint32_t record_handle;
  uint32_t free_pad_ptr;  // pad bytes in use
  uint16_t num_attributes;
  tSDP_ATTRIBUTE attribute[SDP_MAX_REC_ATTR];
  uint8_t attr_pad[SDP_MAX_ATTR_LEN];
};

struct tSDP_DB {
  uint16_t num_records;
  tSDP_RECORD record[SDP_MAX_RECORDS];
  uint32_t di_primary_handle;
};

struct tSDP_UUID_SEQ {
  uint16_t num_uids;
  struct {
    uint16_t len;
    uint8_t value[16];
  } uuid_entry[SDP_MAX_UUID_SEQ];
};

struct tSDP_ATTR_SEQ {
  uint16_t num_attr;
  struct {
    uint16_t start;
    uint16_t end;
  } attr_entry[SDP_MAX_ATTR_SEQ];
};

enum : uint8_t {
  SDP_STATE_IDLE = 0,
  SDP_STATE_CONN_SETUP = 1,
  SDP_STATE_CFG_SETUP = 2,
  SDP_STATE_CONNECTED = 3,
};
enum : uint8_t {
  SDP_FLAGS_IS_ORIG = 0x01,
  SDP_FLAGS_HIS_CFG_DONE = 0x02,
  SDP_FLAGS_MY_CFG_DONE = 0x04,
};
enum : uint8_t {
  SDP_DISC_WAIT_CONN = 0,
  SDP_DISC_WAIT_HANDLES = 1,
  SDP_DISC_WAIT_ATTR = 2,
  SDP_DISC_WAIT_SEARCH_ATTR = 3,
  SDP_DISC_WAIT_CANCEL = 5,
};

struct tCONN_CB {
  uint8_t con_state;
  uint8_t con_flags;
  BD_ADDR device_address;
  tGKI_TIMER_LIST_ENTRY timer_entry;
  uint16_t rem_mtu_size;
  uint16_t connection_id;
  uint16_t list_len;  // client: bytes collected
  uint8_t* rsp_list;  // client: the collecting buffer
  tSDP_DISCOVERY_DB* p_db;
  tSDP_DISC_CMPL_CBACK* p_cb;
  uint32_t handles[SDP_MAX_DISC_SERVER_RECS];
  uint16_t num_handles;
  uint16_t cur_handle;
  uint16_t transaction_id;
  uint16_t disconnect_reason;
  uint8_t disc_state;
  BOOLEAN is_attr_search;
  // Server: bytes (or handles) of the current answer already sent, and
  // which kind of answer they belong to (0 none, else the request's PDU id).
  uint16_t cont_offset;
  uint8_t cont_pdu;
  // Client: responses with a continuation followed in this transaction.
  uint16_t num_cont;
};
using tSDP_CONN_BLOCK = tCONN_CB;

struct tSDP_CB {
  tL2CAP_CFG_INFO l2cap_my_cfg;
  tCONN_CB ccb[SDP_MAX_CONNECTIONS];
  tSDP_DB server_db;
  tL2CAP_APPL_INFO reg_info;
  uint16_t max_attr_list_size;
  uint16_t max_recs_per_search;
  uint32_t reqs_dropped;  // requests dropped while their channel's answers waited
};
extern tSDP_CB sdp_cb;

// A trace of kind k (TRACE_TYPE_*) is written when the level is above k.
inline bool sdp_traces(uint8_t kind) { return sdp_trace_level > kind; }
#define SDP_TRACE(kind, ...) \
  do { \
    if (sdp_traces(kind)) LogMsg(bt_trace_type(TRACE_LAYER_SDP, TRACE_ORG_STACK, kind), __VA_ARGS__); \
  } while (0)
// For lines a peer's input can drive: rate-limited.
#define SDP_TRACE_LIMITED(kind, ...) \
  do { \
    if (sdp_traces(kind)) LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_SDP, TRACE_ORG_STACK, kind), __VA_ARGS__); \
  } while (0)

// ---- Utilities ----
bool sdpu_read_de_len(hvp::ByteReader& r, uint8_t hdr, uint32_t* p_len);
void sdpu_write_attrib_entry(hvp::ByteWriter& w, const tSDP_ATTRIBUTE* a);
const uint8_t* sdpu_get_len_from_type(const uint8_t* p, uint8_t type, uint32_t* p_len);
uint8_t* sdpu_build_attrib_entry(uint8_t* p_out, const tSDP_ATTRIBUTE* p_attr);
uint16_t sdpu_get_attrib_entry_len(const tSDP_ATTRIBUTE* p_attr);
uint8_t* sdpu_build_partial_attrib_entry(uint8_t* p_out, const tSDP_ATTRIBUTE* p_attr, uint16_t len,
                                         uint16_t* offset);
uint8_t* sdpu_build_attrib_seq(uint8_t* p_out, const uint16_t* p_attr, uint16_t num_attrs);
const uint8_t* sdpu_extract_uid_seq(const uint8_t* p, uint16_t param_len, tSDP_UUID_SEQ* p_seq);
const uint8_t* sdpu_extract_attr_seq(const uint8_t* p, uint16_t param_len, tSDP_ATTR_SEQ* p_seq);
BOOLEAN sdpu_is_base_uuid(const uint8_t* p_uuid);
BOOLEAN sdpu_compare_uuid_arrays(const uint8_t* p_uuid1, uint32_t len1, const uint8_t* p_uuid2, uint16_t len2);
BOOLEAN sdpu_compare_uuid_with_attr(const tSDP_UUID* p_btuuid, const tSDP_DISC_ATTR* p_attr);
BOOLEAN sdpu_compare_bt_uuids(const tSDP_UUID* p_uuid1, const tSDP_UUID* p_uuid2);
void sdpu_sort_attr_list(uint16_t num_attr, tSDP_DISCOVERY_DB* p_db);
void sdpu_build_n_send_error(tCONN_CB* p_ccb, uint16_t trans_num, uint16_t error_code, const char* p_error_text);
// A block of the client's bound (is_orig) or of the server's, where the peer
// holds fewer than its share; none when that bound is used up.
tCONN_CB* sdpu_allocate_ccb(BOOLEAN is_orig = TRUE, const uint8_t* bd_addr = nullptr);
tCONN_CB* sdpu_find_ccb_by_cid(uint16_t cid);
tCONN_CB* sdpu_find_ccb_by_db(const tSDP_DISCOVERY_DB* p_db);
void sdpu_release_ccb(tCONN_CB* p_ccb);
uint16_t sdpu_get_attrib_seq_len(const tSDP_RECORD* p_rec, const tSDP_ATTR_SEQ* attr_seq);
uint16_t sdpu_get_list_len(const tSDP_UUID_SEQ* uid_seq, const tSDP_ATTR_SEQ* attr_seq);
// The base UUID, most significant byte first.
extern const uint8_t sdp_base_uuid[16];
// A PDU buffer of pool 4 with its data at the SDP offset; null when none.
BT_HDR* sdpu_get_pdu_buf();

// The trace gates every PDU and reassembled attribute list pass.
void sdpu_trace_pdu(BT_HDR* p_buf, uint8_t is_recv, uint8_t is_continued);
void sdpu_trace_full_list(const uint8_t* p_data, uint16_t len);

// ---- Database ----
tSDP_RECORD* sdp_db_find_record(uint32_t handle);
tSDP_ATTRIBUTE* sdp_db_find_attr_in_rec(tSDP_RECORD* p_rec, uint16_t start_attr, uint16_t end_attr);
tSDP_RECORD* sdp_db_service_search(tSDP_RECORD* p_rec, const tSDP_UUID_SEQ* p_seq);

// ---- Connections ----
tCONN_CB* sdp_conn_originate(const BD_ADDR p_bd_addr);
void sdp_disconnect(tCONN_CB* p_ccb, uint16_t reason);
void sdp_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id);
void sdp_connect_cfm(uint16_t l2cap_cid, uint16_t result);
void sdp_config_ind(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg);
void sdp_config_cfm(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg);
void sdp_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed);
void sdp_disconnect_cfm(uint16_t l2cap_cid, uint16_t result);
void sdp_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg);

// ---- Server ----
void sdp_server_handle_client_req(tCONN_CB* p_ccb, BT_HDR* p_msg);

// ---- Client ----
void sdp_disc_connected(tCONN_CB* p_ccb);
void sdp_disc_server_rsp(tCONN_CB* p_ccb, BT_HDR* p_msg);
