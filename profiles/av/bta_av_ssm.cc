// The A/V stream state machine: one per registered stream, driven by API
// messages and by AVDTP's stream callbacks turned into stream events.
#include <cstring>

#include "profiles/av/bta_av_int.h"

namespace {

// Action numbers of bta_av_a2d_action.
enum : uint8_t {
  // Each value is a position in the action table that a stream holds in p_act_tbl. A name inserted
  // in the middle shifts those after it, so both lists must change together.
  DO_DISC, CLEANUP, FREE_SDB, CONFIG_IND, DISCONNECT_REQ, SECURITY_REQ, SECURITY_RSP, SETCONFIG_RSP, ST_RC_TIMER,
  STR_OPENED, SECURITY_IND, SECURITY_CFM, DO_CLOSE, CONNECT_REQ, SDP_FAILED, DISC_RESULTS, DISC_RES_ACP, OPEN_FAILED,
  GETCAP_RESULTS, SETCONFIG_REJ, DISCOVER_REQ, CONN_FAILED, DO_START, STR_STOPPED, RECONFIG, DATA_PATH, START_OK,
  START_FAILED, STR_CLOSED, CLR_CONG, SUSPEND_CFM, RCFG_STR_OK, RCFG_FAILED, RCFG_CONNECT, RCFG_DISCNTD,
  SUSPEND_CONT, RCFG_CFM, RCFG_OPEN, SECURITY_REJ, OPEN_RC, CHK_2ND_START, SAVE_CAPS, SET_USE_RC, CCO_CLOSE,
  SWITCH_ROLE, ROLE_RES, DELAY_CO, OPEN_AT_INC, SNONE = BTA_AV_ACTION_NONE,
};
static_assert(OPEN_AT_INC == 47);

// One cell of a state table. Action a1 runs before a2, and next is stored before either. Because
// a2 is looked at only when a1 is set, a lone action has to sit in a1.
struct tROW {
  uint8_t a1, a2, next;
};
using tTBL = tROW[BTA_AV_NUM_SSM_EVT];

// Turns a stream event into its row index. It holds only for events from BTA_AV_FIRST_SSM_EVT
// upwards.
constexpr uint8_t I(uint16_t e) { return static_cast<uint8_t>(e - BTA_AV_FIRST_SSM_EVT); }

// A table whose every row ignores the event and keeps the state, then the rows given.
struct tEntry {
  uint16_t evt;
  tROW row;
};
// Builds a full table from a short list, so a state names just the events it handles. If an event
// is listed twice, the later entry wins.
template <size_t N>
constexpr std::array<tROW, BTA_AV_NUM_SSM_EVT> make_tbl(uint8_t state, const tEntry (&e)[N]) {
  std::array<tROW, BTA_AV_NUM_SSM_EVT> t{};
  for (tROW& r : t) r = {SNONE, SNONE, state};
  for (const tEntry& x : e) t[I(x.evt)] = x.row;
  return t;
}

constexpr uint8_t S_INIT = BTA_AV_INIT_SST, S_INC = BTA_AV_INCOMING_SST, S_OPENING = BTA_AV_OPENING_SST,
                  S_OPEN = BTA_AV_OPEN_SST, S_RCFG = BTA_AV_RCFG_SST, S_CLOSING = BTA_AV_CLOSING_SST;

// A configuration request is rejected in this state. bta_av_ssm_execute moves the stream to
// INCOMING first when the other stream was holding that state, and then the request is taken up
// instead.
constexpr tEntry init_rows[] = {
    {BTA_AV_API_OPEN_EVT, {DO_DISC, SNONE, S_OPENING}},
    {BTA_AV_API_CLOSE_EVT, {CLEANUP, SNONE, S_INIT}},
    {BTA_AV_SDP_DISC_OK_EVT, {FREE_SDB, SNONE, S_INIT}},
    {BTA_AV_SDP_DISC_FAIL_EVT, {FREE_SDB, SNONE, S_INIT}},
    {BTA_AV_STR_CONFIG_IND_EVT, {SETCONFIG_REJ, SNONE, S_INIT}},
    {BTA_AV_ACP_CONNECT_EVT, {SNONE, SNONE, S_INC}},
};
// The peer leads the set-up here. A local open request does not change the state, and both answers
// to a configuration run SETCONFIG_RSP; a refusal then cleans up and returns to INIT.
constexpr tEntry incoming_rows[] = {
    {BTA_AV_API_OPEN_EVT, {OPEN_AT_INC, SNONE, S_INC}},
    {BTA_AV_API_CLOSE_EVT, {CCO_CLOSE, DISCONNECT_REQ, S_CLOSING}},
    {BTA_AV_API_PROTECT_REQ_EVT, {SECURITY_REQ, SNONE, S_INC}},
    {BTA_AV_API_PROTECT_RSP_EVT, {SECURITY_RSP, SNONE, S_INC}},
    {BTA_AV_CI_SETCONFIG_OK_EVT, {SETCONFIG_RSP, ST_RC_TIMER, S_INC}},
    {BTA_AV_CI_SETCONFIG_FAIL_EVT, {SETCONFIG_RSP, CLEANUP, S_INIT}},
    {BTA_AV_SDP_DISC_OK_EVT, {FREE_SDB, SNONE, S_INC}},
    {BTA_AV_SDP_DISC_FAIL_EVT, {FREE_SDB, SNONE, S_INC}},
    {BTA_AV_STR_DISC_OK_EVT, {DISC_RES_ACP, SNONE, S_INC}},
    {BTA_AV_STR_GETCAP_OK_EVT, {SAVE_CAPS, SNONE, S_INC}},
    {BTA_AV_STR_OPEN_OK_EVT, {STR_OPENED, SNONE, S_OPEN}},
    {BTA_AV_STR_CLOSE_EVT, {CCO_CLOSE, CLEANUP, S_INIT}},
    {BTA_AV_STR_CONFIG_IND_EVT, {CONFIG_IND, SNONE, S_INC}},
    {BTA_AV_STR_SECURITY_IND_EVT, {SECURITY_IND, SNONE, S_INC}},
    {BTA_AV_STR_SECURITY_CFM_EVT, {SECURITY_CFM, SNONE, S_INC}},
    {BTA_AV_AVDT_DISCONNECT_EVT, {CCO_CLOSE, CLEANUP, S_INIT}},
    {BTA_AV_AVDT_DELAY_RPT_EVT, {DELAY_CO, SNONE, S_INC}},
};
// Local set-up goes from service search to connect, discovery, capabilities and open. Failures
// after the signalling link is up pass through CLOSING, while a failed search or a lost link goes
// straight to INIT. If the peer configures first, its request wins and the stream becomes
// INCOMING.
constexpr tEntry opening_rows[] = {
    {BTA_AV_API_CLOSE_EVT, {DO_CLOSE, SNONE, S_CLOSING}},
    {BTA_AV_API_PROTECT_REQ_EVT, {SECURITY_REQ, SNONE, S_OPENING}},
    {BTA_AV_API_PROTECT_RSP_EVT, {SECURITY_RSP, SNONE, S_OPENING}},
    {BTA_AV_SDP_DISC_OK_EVT, {CONNECT_REQ, SNONE, S_OPENING}},
    {BTA_AV_SDP_DISC_FAIL_EVT, {SDP_FAILED, SNONE, S_INIT}},
    {BTA_AV_STR_DISC_OK_EVT, {DISC_RESULTS, SNONE, S_OPENING}},
    {BTA_AV_STR_DISC_FAIL_EVT, {OPEN_FAILED, SNONE, S_CLOSING}},
    {BTA_AV_STR_GETCAP_OK_EVT, {GETCAP_RESULTS, SNONE, S_OPENING}},
    {BTA_AV_STR_GETCAP_FAIL_EVT, {OPEN_FAILED, SNONE, S_CLOSING}},
    {BTA_AV_STR_OPEN_OK_EVT, {ST_RC_TIMER, STR_OPENED, S_OPEN}},
    {BTA_AV_STR_OPEN_FAIL_EVT, {OPEN_FAILED, SNONE, S_CLOSING}},
    // The peer aborted or closed the stream before it opened.
    {BTA_AV_STR_CLOSE_EVT, {OPEN_FAILED, SNONE, S_CLOSING}},
    {BTA_AV_STR_CONFIG_IND_EVT, {CONFIG_IND, SNONE, S_INC}},
    {BTA_AV_STR_SECURITY_IND_EVT, {SECURITY_IND, SNONE, S_OPENING}},
    {BTA_AV_STR_SECURITY_CFM_EVT, {SECURITY_CFM, SNONE, S_OPENING}},
    {BTA_AV_AVRC_TIMER_EVT, {SWITCH_ROLE, SNONE, S_OPENING}},
    {BTA_AV_AVDT_CONNECT_EVT, {DISCOVER_REQ, SNONE, S_OPENING}},
    {BTA_AV_AVDT_DISCONNECT_EVT, {CONN_FAILED, SNONE, S_INIT}},
    {BTA_AV_AVDT_DELAY_RPT_EVT, {DELAY_CO, SNONE, S_OPENING}},
};
// The AVRC timer event means something else here than in OPENING: it runs OPEN_RC and
// CHK_2ND_START, not SWITCH_ROLE. A write confirmation runs CLR_CONG before DATA_PATH, so sending
// resumes only after that step.
constexpr tEntry open_rows[] = {
    {BTA_AV_API_CLOSE_EVT, {DO_CLOSE, SNONE, S_CLOSING}},
    {BTA_AV_AP_START_EVT, {DO_START, SNONE, S_OPEN}},
    {BTA_AV_AP_STOP_EVT, {STR_STOPPED, SNONE, S_OPEN}},
    {BTA_AV_API_RECONFIG_EVT, {RECONFIG, SNONE, S_RCFG}},
    {BTA_AV_API_PROTECT_REQ_EVT, {SECURITY_REQ, SNONE, S_OPEN}},
    {BTA_AV_API_PROTECT_RSP_EVT, {SECURITY_RSP, SNONE, S_OPEN}},
    {BTA_AV_API_RC_OPEN_EVT, {SET_USE_RC, OPEN_RC, S_OPEN}},
    {BTA_AV_SRC_DATA_READY_EVT, {DATA_PATH, SNONE, S_OPEN}},
    {BTA_AV_SDP_DISC_OK_EVT, {FREE_SDB, SNONE, S_OPEN}},
    {BTA_AV_SDP_DISC_FAIL_EVT, {FREE_SDB, SNONE, S_OPEN}},
    {BTA_AV_STR_GETCAP_OK_EVT, {SAVE_CAPS, SNONE, S_OPEN}},
    {BTA_AV_STR_START_OK_EVT, {START_OK, SNONE, S_OPEN}},
    {BTA_AV_STR_START_FAIL_EVT, {START_FAILED, SNONE, S_OPEN}},
    {BTA_AV_STR_CLOSE_EVT, {STR_CLOSED, SNONE, S_INIT}},
    {BTA_AV_STR_CONFIG_IND_EVT, {SETCONFIG_REJ, SNONE, S_OPEN}},
    {BTA_AV_STR_SECURITY_IND_EVT, {SECURITY_IND, SNONE, S_OPEN}},
    {BTA_AV_STR_SECURITY_CFM_EVT, {SECURITY_CFM, SNONE, S_OPEN}},
    {BTA_AV_STR_WRITE_CFM_EVT, {CLR_CONG, DATA_PATH, S_OPEN}},
    {BTA_AV_STR_SUSPEND_CFM_EVT, {SUSPEND_CFM, SNONE, S_OPEN}},
    {BTA_AV_AVRC_TIMER_EVT, {OPEN_RC, CHK_2ND_START, S_OPEN}},
    {BTA_AV_AVDT_DISCONNECT_EVT, {STR_CLOSED, SNONE, S_INIT}},
    {BTA_AV_ROLE_CHANGE_EVT, {ROLE_RES, SNONE, S_OPEN}},
    {BTA_AV_AVDT_DELAY_RPT_EVT, {DELAY_CO, SNONE, S_OPEN}},
};
// A closed stream or a lost link is not the end here, because reconfiguring may close and reopen
// the stream; both keep the state and run a follow-up action. Only a successful open leads back to
// OPEN, while failed discovery or capabilities give up to INIT.
constexpr tEntry rcfg_rows[] = {
    {BTA_AV_API_CLOSE_EVT, {DISCONNECT_REQ, SNONE, S_CLOSING}},
    {BTA_AV_SDP_DISC_OK_EVT, {FREE_SDB, SNONE, S_RCFG}},
    {BTA_AV_SDP_DISC_FAIL_EVT, {FREE_SDB, SNONE, S_RCFG}},
    {BTA_AV_STR_DISC_OK_EVT, {DISC_RESULTS, SNONE, S_RCFG}},
    {BTA_AV_STR_DISC_FAIL_EVT, {STR_CLOSED, SNONE, S_INIT}},
    {BTA_AV_STR_GETCAP_OK_EVT, {GETCAP_RESULTS, SNONE, S_RCFG}},
    {BTA_AV_STR_GETCAP_FAIL_EVT, {STR_CLOSED, SNONE, S_INIT}},
    {BTA_AV_STR_OPEN_OK_EVT, {RCFG_STR_OK, SNONE, S_OPEN}},
    {BTA_AV_STR_OPEN_FAIL_EVT, {RCFG_FAILED, SNONE, S_RCFG}},
    {BTA_AV_STR_CLOSE_EVT, {RCFG_CONNECT, SNONE, S_RCFG}},
    {BTA_AV_STR_CONFIG_IND_EVT, {SETCONFIG_REJ, SNONE, S_RCFG}},
    {BTA_AV_STR_SUSPEND_CFM_EVT, {SUSPEND_CONT, SNONE, S_RCFG}},
    {BTA_AV_STR_RECONFIG_CFM_EVT, {RCFG_CFM, SNONE, S_RCFG}},
    {BTA_AV_AVDT_CONNECT_EVT, {RCFG_OPEN, SNONE, S_RCFG}},
    {BTA_AV_AVDT_DISCONNECT_EVT, {RCFG_DISCNTD, SNONE, S_RCFG}},
    {BTA_AV_AVDT_DELAY_RPT_EVT, {DELAY_CO, SNONE, S_RCFG}},
};
// Waits for the teardown to finish. An open that succeeds late is closed again, a new open request
// is ignored, and only a search result or the loss of the link leads to INIT.
constexpr tEntry closing_rows[] = {
    {BTA_AV_API_CLOSE_EVT, {DISCONNECT_REQ, SNONE, S_CLOSING}},
    {BTA_AV_SDP_DISC_OK_EVT, {SDP_FAILED, SNONE, S_INIT}},
    {BTA_AV_SDP_DISC_FAIL_EVT, {SDP_FAILED, SNONE, S_INIT}},
    {BTA_AV_STR_OPEN_OK_EVT, {DO_CLOSE, SNONE, S_CLOSING}},
    {BTA_AV_STR_OPEN_FAIL_EVT, {DISCONNECT_REQ, SNONE, S_CLOSING}},
    {BTA_AV_STR_CLOSE_EVT, {DISCONNECT_REQ, SNONE, S_CLOSING}},
    {BTA_AV_STR_CONFIG_IND_EVT, {SETCONFIG_REJ, SNONE, S_CLOSING}},
    {BTA_AV_STR_SECURITY_IND_EVT, {SECURITY_REJ, SNONE, S_CLOSING}},
    {BTA_AV_AVDT_DISCONNECT_EVT, {STR_CLOSED, SNONE, S_INIT}},
};

// The state passed in must be the one the rows belong to, since unlisted events return to it.
constexpr std::array<tROW, BTA_AV_NUM_SSM_EVT> bta_av_sst_init = make_tbl(S_INIT, init_rows);
constexpr std::array<tROW, BTA_AV_NUM_SSM_EVT> bta_av_sst_incoming = make_tbl(S_INC, incoming_rows);
constexpr std::array<tROW, BTA_AV_NUM_SSM_EVT> bta_av_sst_opening = make_tbl(S_OPENING, opening_rows);
constexpr std::array<tROW, BTA_AV_NUM_SSM_EVT> bta_av_sst_open = make_tbl(S_OPEN, open_rows);
constexpr std::array<tROW, BTA_AV_NUM_SSM_EVT> bta_av_sst_rcfg = make_tbl(S_RCFG, rcfg_rows);
constexpr std::array<tROW, BTA_AV_NUM_SSM_EVT> bta_av_sst_closing = make_tbl(S_CLOSING, closing_rows);
// Indexed by the stream's state, so the order must follow the numbering of the states.
constexpr const std::array<tROW, BTA_AV_NUM_SSM_EVT>* bta_av_sst_tbl[BTA_AV_NUM_SST] = {
    &bta_av_sst_init, &bta_av_sst_incoming, &bta_av_sst_opening,
    &bta_av_sst_open, &bta_av_sst_rcfg,     &bta_av_sst_closing,
};

// Maps an AVDTP event number to a stream event when no error was reported. Zero means that no
// message is sent. Index 5 gives BTA_AV_STR_START_OK_EVT here and BTA_AV_STR_START_FAIL_EVT in the
// table below.
constexpr uint16_t bta_av_stream_evt_ok[] = {
    BTA_AV_STR_DISC_OK_EVT,      BTA_AV_STR_GETCAP_OK_EVT,    BTA_AV_STR_OPEN_OK_EVT,      BTA_AV_STR_OPEN_OK_EVT,
    BTA_AV_STR_CONFIG_IND_EVT,   BTA_AV_STR_START_OK_EVT,     BTA_AV_STR_START_OK_EVT,     BTA_AV_STR_SUSPEND_CFM_EVT,
    BTA_AV_STR_SUSPEND_CFM_EVT,  BTA_AV_STR_CLOSE_EVT,        BTA_AV_STR_CLOSE_EVT,        BTA_AV_STR_RECONFIG_CFM_EVT,
    0,                           BTA_AV_STR_SECURITY_CFM_EVT, BTA_AV_STR_SECURITY_IND_EVT, BTA_AV_STR_WRITE_CFM_EVT,
    BTA_AV_AVDT_CONNECT_EVT,     BTA_AV_AVDT_DISCONNECT_EVT,  BTA_AV_AVDT_RPT_CONN_EVT,    BTA_AV_AVDT_RPT_CONN_EVT,
    BTA_AV_AVDT_DELAY_RPT_EVT,   0,
};
// Differs from the table above in four places: discovery, capabilities, open confirmation and
// start confirmation. For other events the error code travels in the message itself. Both tables
// are indexed by the same event, so they need equal length.
constexpr uint16_t bta_av_stream_evt_fail[] = {
    BTA_AV_STR_DISC_FAIL_EVT,    BTA_AV_STR_GETCAP_FAIL_EVT,  BTA_AV_STR_OPEN_FAIL_EVT,    BTA_AV_STR_OPEN_OK_EVT,
    BTA_AV_STR_CONFIG_IND_EVT,   BTA_AV_STR_START_FAIL_EVT,   BTA_AV_STR_START_OK_EVT,     BTA_AV_STR_SUSPEND_CFM_EVT,
    BTA_AV_STR_SUSPEND_CFM_EVT,  BTA_AV_STR_CLOSE_EVT,        BTA_AV_STR_CLOSE_EVT,        BTA_AV_STR_RECONFIG_CFM_EVT,
    0,                           BTA_AV_STR_SECURITY_CFM_EVT, BTA_AV_STR_SECURITY_IND_EVT, BTA_AV_STR_WRITE_CFM_EVT,
    BTA_AV_AVDT_CONNECT_EVT,     BTA_AV_AVDT_DISCONNECT_EVT,  BTA_AV_AVDT_RPT_CONN_EVT,    BTA_AV_AVDT_RPT_CONN_EVT,
    BTA_AV_AVDT_DELAY_RPT_EVT,   0,
};
static_assert(sizeof bta_av_stream_evt_ok / sizeof bta_av_stream_evt_ok[0] == AVDT_DELAY_REPORT_CFM_EVT + 1);

}  // namespace

// Runs one event through a stream's table. A null stream or an event outside the stream range is
// ignored, so callers may pass the result of a handle lookup unchecked.
void bta_av_ssm_execute(tBTA_AV_SCB* p_scb, uint16_t event, tBTA_AV_DATA* p_data) {
  if (p_scb == nullptr) {
    APPL_TRACE_EVENT("AV channel not registered");
    return;
  }
  if (event < BTA_AV_FIRST_SSM_EVT || event > BTA_AV_LAST_SSM_EVT) return;
  // An incoming connection is given to one stream before it is known which endpoint the peer will
  // configure. If stream 0 is INCOMING and the request arrives for stream 1, stream 0 returns to
  // INIT and stream 1 becomes INCOMING, so the request meets CONFIG_IND and not SETCONFIG_REJ.
  if (event == BTA_AV_STR_CONFIG_IND_EVT && p_scb->state == BTA_AV_INIT_SST) {
    for (tBTA_AV_SCB* p_o : bta_av_cb.p_scb) {
      if (p_o != nullptr && p_o != p_scb && p_o->state == BTA_AV_INCOMING_SST) {
        p_o->state = BTA_AV_INIT_SST;
        p_scb->state = BTA_AV_INCOMING_SST;
        break;
      }
    }
  }
  APPL_TRACE_EVENT("AV Sevent=0x%x state=%d", event, p_scb->state);
  // The row is chosen from the old state and stays valid while the actions run, even if they
  // change the state.
  const tROW& row = (*bta_av_sst_tbl[p_scb->state])[event - BTA_AV_FIRST_SSM_EVT];
  // Stored first, so an action that sends another event to this stream works from the new state,
  // and a state set by an action is not overwritten here.
  p_scb->state = row.next;
  if (row.a1 != SNONE) {
    p_scb->p_act_tbl[row.a1](p_scb, p_data);
    if (row.a2 != SNONE) p_scb->p_act_tbl[row.a2](p_scb, p_data);
  }
}

BOOLEAN bta_av_is_rcfg_sst(tBTA_AV_SCB* p_scb) { return p_scb != nullptr && p_scb->state == BTA_AV_RCFG_SST; }
BOOLEAN bta_av_is_scb_opening(tBTA_AV_SCB* p_scb) { return p_scb != nullptr && p_scb->state == BTA_AV_OPENING_SST; }
BOOLEAN bta_av_is_scb_incoming(tBTA_AV_SCB* p_scb) { return p_scb != nullptr && p_scb->state == BTA_AV_INCOMING_SST; }
// Forces the state without running any action, so cleaning up what the old state held is left to
// the caller.
void bta_av_set_scb_sst_init(tBTA_AV_SCB* p_scb) {
  if (p_scb != nullptr) p_scb->state = BTA_AV_INIT_SST;
}

// Turns an AVDTP callback into a queued message for the stream. Data behind the callback's
// pointers is copied into the message, because the message is handled after the callback has
// returned.
void bta_av_proc_stream_evt(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data, int index) {
  uint16_t sec_len = 0;
  // A failed security confirmation carries no data to copy, so its length stays zero.
  if (p_data != nullptr && (event == AVDT_SECURITY_IND_EVT ||
                            (event == AVDT_SECURITY_CFM_EVT && p_data->hdr.err_code == 0))) {
    sec_len = event == AVDT_SECURITY_IND_EVT ? p_data->security_ind.len : p_data->security_cfm.len;
    // The length is capped before it is used to size the buffer, so longer data is cut off at
    // BTA_AV_MAX_SEC_DATA.
    if (sec_len > BTA_AV_MAX_SEC_DATA) sec_len = BTA_AV_MAX_SEC_DATA;
  }
  // An unknown index or an unregistered slot gives null, which skips the stream message but not
  // the connection report at the end.
  tBTA_AV_SCB* p_scb = index >= 0 && index < BTA_AV_NUM_STRS ? bta_av_cb.p_scb[index] : nullptr;
  if (p_scb != nullptr && event <= AVDT_DELAY_REPORT_CFM_EVT) {
    const uint8_t err = p_data != nullptr ? p_data->hdr.err_code : 0;
    const uint16_t evt = err != 0 ? bta_av_stream_evt_fail[event] : bta_av_stream_evt_ok[event];
    // Security bytes are placed right behind the message structure in the same buffer, so one
    // allocation and one free cover both.
    auto* p_msg = evt != 0 ? static_cast<tBTA_AV_STR_MSG*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_AV_STR_MSG) + sec_len)))
                           : nullptr;
    if (p_msg != nullptr) {
      std::memset(p_msg, 0, sizeof(*p_msg));
      if (bd_addr != nullptr) {
        bdcpy(p_msg->bd_addr, bd_addr);
        APPL_TRACE_DEBUG("  bd_addr:%02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
                         bd_addr[4], bd_addr[5]);
      }
      if (p_data != nullptr) {
        p_msg->msg = *p_data;
        // The structure copy above still points at the caller's configuration, so the pointer is
        // moved to the copy held in the message.
        if (event == AVDT_CONFIG_IND_EVT && p_data->config_ind.p_cfg != nullptr) {
          p_msg->cfg = *p_data->config_ind.p_cfg;
          p_msg->msg.config_ind.p_cfg = &p_msg->cfg;
        }
        if (event == AVDT_SECURITY_IND_EVT || event == AVDT_SECURITY_CFM_EVT) {
          uint8_t* p_copy = reinterpret_cast<uint8_t*>(p_msg + 1);
          const uint8_t* p_src = event == AVDT_SECURITY_IND_EVT ? p_data->security_ind.p_data : p_data->security_cfm.p_data;
          if (sec_len != 0 && p_src != nullptr) {
            std::memcpy(p_copy, p_src, sec_len);
            p_msg->msg.security_ind.p_data = p_copy;
          } else {
            // With nothing copied, the caller's pointer must not stay in the message. The length
            // below then becomes zero to match.
            p_msg->msg.security_ind.p_data = nullptr;
          }
          p_msg->msg.security_ind.len = p_msg->msg.security_ind.p_data != nullptr ? sec_len : 0;
        }
        // The peer's suspend request shares its stream event with the confirmation of our own. Its
        // error code is cleared so that it reads as a success.
        if (event == AVDT_SUSPEND_IND_EVT) p_msg->msg.hdr.err_code = 0;
      }
      p_msg->hdr.event = evt;
      p_msg->hdr.layer_specific = p_scb->hndl;
      APPL_TRACE_DEBUG("hndl:x%x", p_scb->hndl);
      p_msg->handle = handle;
      p_msg->avdt_event = event;
      // Tells the two suspend cases apart: TRUE only when this side asked for the suspend.
      p_msg->initiator = event == AVDT_SUSPEND_CFM_EVT ? TRUE : FALSE;
      bta_sys_sendmsg(p_msg);
    }
  }
  // Runs even when no stream message was made. On a connect or disconnect the stream's message is
  // therefore queued before the module-wide one.
  bta_av_conn_cback(handle, bd_addr, event, p_data);
}

// The callback arguments do not say which stream is meant, so each slot has its own function that
// supplies the index.
void bta_av_stream0_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data) {
  APPL_TRACE_DEBUG("bta_av_stream0_cback avdt_handle: %d event=0x%x", handle, event);
  bta_av_proc_stream_evt(handle, bd_addr, event, p_data, 0);
}
void bta_av_stream1_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data) {
  APPL_TRACE_DEBUG("bta_av_stream1_cback avdt_handle: %d event=0x%x", handle, event);
  bta_av_proc_stream_evt(handle, bd_addr, event, p_data, 1);
}
// Any index other than 0 gets the second callback, which suits two slots; a third would need its
// own function.
tAVDT_CTRL_CBACK bta_av_dt_cback(uint8_t hdi) { return hdi == 0 ? bta_av_stream0_cback : bta_av_stream1_cback; }
