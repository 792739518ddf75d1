// AVDTP's channel control blocks: one per peer, owning its signalling
// channel, the command and response queues and their timers.
#include <array>
#include <cstring>

#include "avdtp/avdt_int.h"

namespace {

// Runs one table-driven state machine per peer link: an event and the current state select a row
// holding up to two actions and the next state. Requests are queued as commands and one command is
// outstanding at a time; a copy is kept until the answer arrives, the timer expires or the channel
// closes. Results return to the procedure callback, the connection callback or the streams. A
// request made while the channel is closing marks the link for reopening. Losing the channel
// otherwise fails the commands, informs the streams and releases the CCB.
enum : uint8_t {
  CHAN_OPEN, CHAN_CLOSE, CHK_CLOSE, HDL_DISCOVER_CMD, HDL_DISCOVER_RSP, HDL_GETCAP_CMD, HDL_GETCAP_RSP,
  HDL_START_CMD, HDL_START_RSP, HDL_SUSPEND_CMD, HDL_SUSPEND_RSP, SND_DISCOVER_CMD, SND_DISCOVER_RSP,
  SND_GETCAP_CMD, SND_GETCAP_RSP, SND_START_CMD, SND_START_RSP, SND_SUSPEND_CMD, SND_SUSPEND_RSP, CLEAR_CMDS,
  CMD_FAIL, FREE_CMD, CONG_STATE, RET_CMD, SND_CMD, SND_MSG, SET_RECONN, CLR_RECONN, CHK_RECONN, CHK_TIMER,
  SET_CONN, SET_DISCONN, DO_DISCONN, LL_CLOSED, LL_OPENED, DEALLOC, IGN
};
// IGN comes last, so its value is the number of real actions. This checks only the count; the
// order of the enum must be kept equal to avdt_ccb_action by hand.
static_assert(IGN == AVDT_CCB_NUM_ACTIONS);

// a1 runs before a2, and a2 is skipped when a1 is IGN, so a single action must be placed in a1.
struct tROW {
  uint8_t a1, a2, next;
};
using tST_TBL = tROW[AVDT_CCB_NUM_EVT];

constexpr tROW row(uint8_t a1, uint8_t a2, uint8_t next) { return {a1, a2, next}; }

// Unlisted events keep the state and do nothing.
constexpr auto make_tbl(uint8_t st) {
  std::array<tROW, AVDT_CCB_NUM_EVT> t{};
  for (auto& r : t) r = row(IGN, IGN, st);
  return t;
}

// No channel yet: a request queues its command and then opens the channel. Responses are still
// handled here because commands failed after the channel closed are reported when the state is
// already idle.
constexpr auto avdt_ccb_st_idle = [] {
  auto t = make_tbl(AVDT_CCB_IDLE_ST);
  t[AVDT_CCB_API_DISCOVER_REQ_EVT] = row(SND_DISCOVER_CMD, CHAN_OPEN, AVDT_CCB_OPENING_ST);
  t[AVDT_CCB_API_GETCAP_REQ_EVT] = row(SND_GETCAP_CMD, CHAN_OPEN, AVDT_CCB_OPENING_ST);
  t[AVDT_CCB_API_CONNECT_REQ_EVT] = row(SET_CONN, CHAN_OPEN, AVDT_CCB_OPENING_ST);
  t[AVDT_CCB_MSG_DISCOVER_RSP_EVT] = row(HDL_DISCOVER_RSP, IGN, AVDT_CCB_IDLE_ST);
  t[AVDT_CCB_MSG_GETCAP_RSP_EVT] = row(HDL_GETCAP_RSP, IGN, AVDT_CCB_IDLE_ST);
  t[AVDT_CCB_MSG_START_RSP_EVT] = row(HDL_START_RSP, IGN, AVDT_CCB_IDLE_ST);
  t[AVDT_CCB_MSG_SUSPEND_RSP_EVT] = row(HDL_SUSPEND_RSP, IGN, AVDT_CCB_IDLE_ST);
  t[AVDT_CCB_UL_OPEN_EVT] = row(CHAN_OPEN, IGN, AVDT_CCB_OPENING_ST);
  // The peer opened the channel, so there is no queued command to send first.
  t[AVDT_CCB_LL_OPEN_EVT] = row(LL_OPENED, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_LL_CLOSE_EVT] = row(LL_CLOSED, IGN, AVDT_CCB_IDLE_ST);
  return t;
}();

// Further requests only queue their command; the first one goes out when the channel opens, ahead
// of the connect indication.
constexpr auto avdt_ccb_st_opening = [] {
  auto t = make_tbl(AVDT_CCB_OPENING_ST);
  t[AVDT_CCB_API_DISCOVER_REQ_EVT] = row(SND_DISCOVER_CMD, IGN, AVDT_CCB_OPENING_ST);
  t[AVDT_CCB_API_GETCAP_REQ_EVT] = row(SND_GETCAP_CMD, IGN, AVDT_CCB_OPENING_ST);
  t[AVDT_CCB_API_CONNECT_REQ_EVT] = row(SET_CONN, IGN, AVDT_CCB_OPENING_ST);
  t[AVDT_CCB_API_DISCONNECT_REQ_EVT] = row(SET_DISCONN, DO_DISCONN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_UL_CLOSE_EVT] = row(CLEAR_CMDS, CHAN_CLOSE, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_LL_OPEN_EVT] = row(SND_CMD, LL_OPENED, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_LL_CLOSE_EVT] = row(LL_CLOSED, IGN, AVDT_CCB_IDLE_ST);
  t[AVDT_CCB_LL_CONG_EVT] = row(CONG_STATE, IGN, AVDT_CCB_OPENING_ST);
  return t;
}();

// Each request builds its message and then tries SND_CMD, which does nothing while another command
// is outstanding.
constexpr auto avdt_ccb_st_open = [] {
  auto t = make_tbl(AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_DISCOVER_REQ_EVT] = row(SND_DISCOVER_CMD, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_GETCAP_REQ_EVT] = row(SND_GETCAP_CMD, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_START_REQ_EVT] = row(SND_START_CMD, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_SUSPEND_REQ_EVT] = row(SND_SUSPEND_CMD, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_DISCOVER_RSP_EVT] = row(SND_DISCOVER_RSP, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_GETCAP_RSP_EVT] = row(SND_GETCAP_RSP, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_START_RSP_EVT] = row(SND_START_RSP, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_SUSPEND_RSP_EVT] = row(SND_SUSPEND_RSP, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_CONNECT_REQ_EVT] = row(SET_CONN, LL_OPENED, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_API_DISCONNECT_REQ_EVT] = row(SET_DISCONN, DO_DISCONN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_MSG_DISCOVER_CMD_EVT] = row(HDL_DISCOVER_CMD, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_MSG_GETCAP_CMD_EVT] = row(HDL_GETCAP_CMD, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_MSG_START_CMD_EVT] = row(HDL_START_CMD, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_MSG_SUSPEND_CMD_EVT] = row(HDL_SUSPEND_CMD, IGN, AVDT_CCB_OPEN_ST);
  // The idle timer is started before the callback runs, so if the callback makes a stream claim
  // the channel, the resulting UL_OPEN finds the timer and stops it.
  t[AVDT_CCB_MSG_DISCOVER_RSP_EVT] = row(CHK_CLOSE, HDL_DISCOVER_RSP, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_MSG_GETCAP_RSP_EVT] = row(CHK_CLOSE, HDL_GETCAP_RSP, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_MSG_START_RSP_EVT] = row(HDL_START_RSP, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_MSG_SUSPEND_RSP_EVT] = row(HDL_SUSPEND_RSP, IGN, AVDT_CCB_OPEN_ST);
  // The answer has been dealt with, so the kept copy is released and the next command may go.
  t[AVDT_CCB_RCVRSP_EVT] = row(FREE_CMD, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_SENDMSG_EVT] = row(SND_MSG, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_RET_TOUT_EVT] = row(RET_CMD, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_RSP_TOUT_EVT] = row(CMD_FAIL, SND_CMD, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_IDLE_TOUT_EVT] = row(CLEAR_CMDS, CHAN_CLOSE, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_UL_OPEN_EVT] = row(CHK_TIMER, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_UL_CLOSE_EVT] = row(CHK_CLOSE, IGN, AVDT_CCB_OPEN_ST);
  t[AVDT_CCB_LL_CLOSE_EVT] = row(LL_CLOSED, IGN, AVDT_CCB_IDLE_ST);
  // Stores the new flag first; SND_MSG then returns at once if the channel is still congested, or
  // resumes sending.
  t[AVDT_CCB_LL_CONG_EVT] = row(CONG_STATE, SND_MSG, AVDT_CCB_OPEN_ST);
  return t;
}();

// The channel cannot be reused while it closes. New requests set the reconnect flag and queue
// their command for the next channel, and a disconnect request clears the flag again.
constexpr auto avdt_ccb_st_closing = [] {
  auto t = make_tbl(AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_API_DISCOVER_REQ_EVT] = row(SET_RECONN, SND_DISCOVER_CMD, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_API_GETCAP_REQ_EVT] = row(SET_RECONN, SND_GETCAP_CMD, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_API_CONNECT_REQ_EVT] = row(SET_RECONN, SET_CONN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_API_DISCONNECT_REQ_EVT] = row(CLR_RECONN, SET_DISCONN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_MSG_DISCOVER_RSP_EVT] = row(HDL_DISCOVER_RSP, IGN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_MSG_GETCAP_RSP_EVT] = row(HDL_GETCAP_RSP, IGN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_MSG_START_RSP_EVT] = row(HDL_START_RSP, IGN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_MSG_SUSPEND_RSP_EVT] = row(HDL_SUSPEND_RSP, IGN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_UL_OPEN_EVT] = row(SET_RECONN, IGN, AVDT_CCB_CLOSING_ST);
  t[AVDT_CCB_UL_CLOSE_EVT] = row(CLR_RECONN, IGN, AVDT_CCB_CLOSING_ST);
  // The state is already idle when CHK_RECONN runs, so the UL_OPEN it raises hits the idle row and
  // opens a new channel.
  t[AVDT_CCB_LL_CLOSE_EVT] = row(CHK_RECONN, IGN, AVDT_CCB_IDLE_ST);
  return t;
}();

// Indexed by state number, so the order is fixed. A CCB fresh from memset has state 0, which is
// the idle table.
const std::array<tROW, AVDT_CCB_NUM_EVT>* const avdt_ccb_st_tbl[AVDT_CCB_NUM_ST] = {
    &avdt_ccb_st_idle, &avdt_ccb_st_opening, &avdt_ccb_st_open, &avdt_ccb_st_closing};

constexpr const char* avdt_ccb_st_str[] = {"CCB_IDLE_ST", "CCB_OPENING_ST", "CCB_OPEN_ST", "CCB_CLOSING_ST"};
// Indexed by event number; a new event needs its name at the same position.
constexpr const char* avdt_ccb_evt_str[] = {
    "API_DISCOVER_REQ_EVT", "API_GETCAP_REQ_EVT",  "API_START_REQ_EVT",   "API_SUSPEND_REQ_EVT",
    "API_DISCOVER_RSP_EVT", "API_GETCAP_RSP_EVT",  "API_START_RSP_EVT",   "API_SUSPEND_RSP_EVT",
    "API_CONNECT_REQ_EVT",  "API_DISCONNECT_REQ_EVT", "MSG_DISCOVER_CMD_EVT", "MSG_GETCAP_CMD_EVT",
    "MSG_START_CMD_EVT",    "MSG_SUSPEND_CMD_EVT", "MSG_DISCOVER_RSP_EVT", "MSG_GETCAP_RSP_EVT",
    "MSG_START_RSP_EVT",    "MSG_SUSPEND_RSP_EVT", "RCVRSP_EVT",          "SENDMSG_EVT",
    "RET_TOUT_EVT",         "RSP_TOUT_EVT",        "IDLE_TOUT_EVT",       "UL_OPEN_EVT",
    "UL_CLOSE_EVT",         "LL_OPEN_EVT",         "LL_CLOSE_EVT",        "LL_CONG_EVT"};

void free_q(tGKI_QUEUE* q) {
  while (void* p = GKI_dequeue(q)) GKI_freebuf(p);
}

// --- actions ---------------------------------------------------------------------
void avdt_ccb_chan_open(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  // Names the service for the outgoing connection, so it has to come before the open request that
  // triggers the security check.
  BTM_SetOutService(p_ccb->peer_addr, AVDT_SEC_SERVICE, 0);
  avdt_ad_open_req(AVDT_CHAN_SIG, p_ccb, nullptr, AVDT_INT);
}
void avdt_ccb_chan_close(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) { avdt_ad_close_req(AVDT_CHAN_SIG, p_ccb, nullptr); }
// Starts the idle timer only when no allocated stream is bound to this link.
void avdt_ccb_chk_close(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  for (const tAVDT_SCB& s : avdt_cb.scb) {
    if (s.allocated && s.p_ccb == p_ccb) return;
  }
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_IDLE, avdt_cb.rcb.idle_tout);
}
// Lists our endpoints and answers in the same call. p_data is reused so that the command's header,
// with its label, carries over to the response.
void avdt_ccb_hdl_discover_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  tAVDT_SEP_INFO info[AVDT_NUM_SEPS]{};
  uint8_t n = 0;
  for (uint8_t i = 0; i < AVDT_NUM_SEPS; ++i) {
    const tAVDT_SCB& s = avdt_cb.scb[i];
    if (!s.allocated) continue;
    info[n].in_use = s.in_use ? 1 : 0;
    // The SEID follows the SCB's slot, not its place in the list: with slots 0 and 2 allocated the
    // peer sees SEIDs 1 and 3.
    info[n].seid = static_cast<uint8_t>(i + 1);
    info[n].media_type = s.cs.media_type;
    info[n].tsep = s.cs.tsep;
    ++n;
  }
  // The array is on this stack frame, so the response must be built before the event call returns.
  p_data->msg.discover_rsp.p_sep_info = info;
  p_data->msg.discover_rsp.num_seps = n;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_DISCOVER_RSP_EVT, p_data);
}
void avdt_ccb_hdl_discover_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  // Cleared before the callback, which can then start the next procedure on this link without
  // getting AVDT_BUSY.
  p_ccb->proc_busy = false;
  if (tAVDT_CTRL_CBACK cb = p_ccb->proc_cback) {
    cb(0, p_ccb->peer_addr, AVDT_DISCOVER_CFM_EVT, reinterpret_cast<tAVDT_CTRL*>(&p_data->msg));
  }
}
void avdt_ccb_hdl_getcap_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(p_data->msg.single.seid);
  if (p_scb == nullptr) return;  // the parser checked it; nothing to answer with
  // Points at the stream's own configuration, not a copy. The header is left alone, so its sig_id
  // still tells which of the two capability commands to answer.
  p_data->msg.svccap.p_cfg = &p_scb->cs.cfg;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_GETCAP_RSP_EVT, p_data);
}
void avdt_ccb_hdl_getcap_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  p_ccb->proc_busy = false;
  if (tAVDT_CTRL_CBACK cb = p_ccb->proc_cback) {
    cb(0, p_ccb->peer_addr, AVDT_GETCAP_CFM_EVT, reinterpret_cast<tAVDT_CTRL*>(&p_data->msg));
  }
}
// Handles a received START or SUSPEND as a whole: one unsuitable stream rejects the entire
// command. Callers pass kind 0 or 1 for START or SUSPEND sent by us, 2 or 3 for SUSPEND or START
// received.
void hdl_multi_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data, uint8_t kind, uint8_t sig, uint8_t ok_evt) {
  uint8_t err = 0;
  const uint8_t bad = avdt_scb_verify(p_ccb, kind, p_data->msg.multi.seid_list, p_data->msg.multi.num_seps, &err);
  if (bad != 0) {
    // A non-zero result from the check is the SEID at fault, which the reject reports back to the
    // peer.
    p_data->msg.hdr.err_param = bad;
    p_data->msg.hdr.err_code = err;
    avdt_msg_send_rej(p_ccb, sig, &p_data->msg);
    return;
  }
  avdt_ccb_event(p_ccb, ok_evt, p_data);
}
void avdt_ccb_hdl_start_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  hdl_multi_cmd(p_ccb, p_data, 3, AVDT_SIG_START, AVDT_CCB_API_START_RSP_EVT);
}
// Passes one response on to each stream it concerns. The handles come from the outstanding
// command, so this must run before FREE_CMD releases it.
void hdl_multi_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data, uint8_t rsp_evt, uint8_t rej_evt) {
  uint8_t hdl[AVDT_MAX_SEIDS_LIST];
  const uint8_t n = avdt_msg_cmd_handles(p_ccb->p_curr_cmd, hdl, AVDT_MAX_SEIDS_LIST);
  const uint8_t evt = p_data->msg.hdr.err_code == 0 ? rsp_evt : rej_evt;
  for (uint8_t i = 0; i < n; ++i) {
    if (tAVDT_SCB* p_scb = avdt_scb_by_hdl(hdl[i])) {
      // Each stream gets its own copy, so a handler that changes the record does not affect the
      // next stream.
      tAVDT_SCB_EVT ev{};
      ev.msg = p_data->msg;
      avdt_scb_event(p_scb, evt, &ev);
    }
  }
}
void avdt_ccb_hdl_start_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  hdl_multi_rsp(p_ccb, p_data, AVDT_SCB_MSG_START_RSP_EVT, AVDT_SCB_MSG_START_REJ_EVT);
}
void avdt_ccb_hdl_suspend_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  hdl_multi_cmd(p_ccb, p_data, 2, AVDT_SIG_SUSPEND, AVDT_CCB_API_SUSPEND_RSP_EVT);
}
void avdt_ccb_hdl_suspend_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  hdl_multi_rsp(p_ccb, p_data, AVDT_SCB_MSG_SUSPEND_RSP_EVT, AVDT_SCB_MSG_SUSPEND_REJ_EVT);
}
// Stores where the result and the confirm should go before the command is queued. proc_busy then
// keeps other discover and capability requests off this link.
void avdt_ccb_snd_discover_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  p_ccb->proc_cback = p_data->discover.p_cback;
  p_ccb->p_proc_data = p_data->discover.p_sep_info;
  p_ccb->proc_param = p_data->discover.num_seps;
  p_ccb->proc_busy = true;
  tAVDT_SIG_MSG msg{};
  avdt_msg_send_cmd(p_ccb, nullptr, 0, AVDT_SIG_DISCOVER, &msg);
}
void avdt_ccb_snd_discover_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_DISCOVER, &p_data->msg);
}
void avdt_ccb_snd_getcap_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  // Anything other than GET_ALLCAP is sent as a plain GETCAP.
  const uint8_t sig = p_data->getcap.single.sig_id == AVDT_SIG_GET_ALLCAP ? AVDT_SIG_GET_ALLCAP : AVDT_SIG_GETCAP;
  p_ccb->proc_cback = p_data->getcap.p_cback;
  p_ccb->p_proc_data = p_data->getcap.p_cfg;
  p_ccb->proc_busy = true;
  tAVDT_SIG_MSG msg{};
  msg.single = p_data->getcap.single;
  avdt_msg_send_cmd(p_ccb, nullptr, 0, sig, &msg);
}
void avdt_ccb_snd_getcap_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  const uint8_t sig = p_data->msg.hdr.sig_id == AVDT_SIG_GET_ALLCAP ? AVDT_SIG_GET_ALLCAP : AVDT_SIG_GETCAP;
  avdt_msg_send_rsp(p_ccb, sig, &p_data->msg);
}
// Checks the streams before anything is sent. On failure the peer sees nothing and each stream
// gets a local reject event, the same one a rejection by the peer would cause.
void snd_multi_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data, uint8_t kind, uint8_t sig, uint8_t rej_evt) {
  uint8_t hdl[AVDT_MAX_SEIDS_LIST]{};
  const uint8_t n = p_data->msg.multi.num_seps > AVDT_MAX_SEIDS_LIST ? AVDT_MAX_SEIDS_LIST : p_data->msg.multi.num_seps;
  // The local handles are copied because the list is overwritten with the peer's SEIDs below,
  // while the queued command still needs the handles to find its streams later.
  std::memcpy(hdl, p_data->msg.multi.seid_list, n);
  uint8_t err = 0;
  if (avdt_scb_verify(p_ccb, kind, hdl, n, &err) == 0) {
    avdt_scb_peer_seid_list(&p_data->msg.multi);
    avdt_msg_send_cmd(p_ccb, hdl, n, sig, &p_data->msg);
    return;
  }
  for (uint8_t i = 0; i < n; ++i) {
    if (tAVDT_SCB* p_scb = avdt_scb_by_hdl(hdl[i])) {
      tAVDT_SCB_EVT ev{};
      ev.msg.hdr.err_code = err;
      avdt_scb_event(p_scb, rej_evt, &ev);
    }
  }
}
void avdt_ccb_snd_start_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  snd_multi_cmd(p_ccb, p_data, 0, AVDT_SIG_START, AVDT_SCB_MSG_START_REJ_EVT);
}
void snd_multi_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data, uint8_t sig, uint8_t evt) {
  // The answer is passed for sending before the local streams change state.
  avdt_msg_send_rsp(p_ccb, sig, &p_data->msg);
  for (uint8_t i = 0; i < p_data->msg.multi.num_seps && i < AVDT_MAX_SEIDS_LIST; ++i) {
    if (tAVDT_SCB* p_scb = avdt_scb_by_hdl(p_data->msg.multi.seid_list[i])) {
      tAVDT_SCB_EVT ev{};
      ev.msg = p_data->msg;
      avdt_scb_event(p_scb, evt, &ev);
    }
  }
}
void avdt_ccb_snd_start_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  snd_multi_rsp(p_ccb, p_data, AVDT_SIG_START, AVDT_SCB_MSG_START_CMD_EVT);
}
void avdt_ccb_snd_suspend_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  snd_multi_cmd(p_ccb, p_data, 1, AVDT_SIG_SUSPEND, AVDT_SCB_MSG_SUSPEND_REJ_EVT);
}
void avdt_ccb_snd_suspend_rsp(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  snd_multi_rsp(p_ccb, p_data, AVDT_SIG_SUSPEND, AVDT_SCB_MSG_SUSPEND_CMD_EVT);
}
// Drops everything in progress on a link whose channel is going away. Messages and responses are
// freed silently, but each command is failed so that its requester hears about it.
void avdt_ccb_clear_cmds(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  p_ccb->cong = false;
  p_ccb->ret_count = 0;
  if (p_ccb->p_curr_msg != nullptr) GKI_freebuf(p_ccb->p_curr_msg);
  p_ccb->p_curr_msg = nullptr;
  if (p_ccb->p_rx_msg != nullptr) GKI_freebuf(p_ccb->p_rx_msg);
  p_ccb->p_rx_msg = nullptr;
  free_q(&p_ccb->rsp_q);
  tAVDT_CCB_EVT ev{};
  ev.err_code = AVDT_ERR_CONNECT;
  for (;;) {
    // avdt_ccb_cmd_fail works only on p_curr_cmd, so each queued command is moved there in turn.
    // With one outstanding and two queued, the loop fails three commands and then finds the queue
    // empty.
    avdt_ccb_cmd_fail(p_ccb, &ev);
    BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->cmd_q));
    if (p == nullptr) break;
    p_ccb->p_curr_cmd = p;
  }
  // Streams are told last, after their pending commands have been failed.
  for (tAVDT_SCB& s : avdt_cb.scb) {
    if (s.allocated && s.p_ccb == p_ccb) avdt_scb_event(&s, AVDT_SCB_CC_CLOSE_EVT, nullptr);
  }
}
void avdt_ccb_free_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  if (p_ccb->p_curr_cmd != nullptr) GKI_freebuf(p_ccb->p_curr_cmd);
  p_ccb->p_curr_cmd = nullptr;
}
void avdt_ccb_cong_state(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) { p_ccb->cong = p_data->llcong; }
void avdt_ccb_snd_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*);
void avdt_ccb_ret_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  // The first timeout raises ret_count to 1 and reaches this limit, so the command fails with the
  // timeout error.
  constexpr uint8_t kRetLimit = 1;
  p_ccb->ret_count++;
  if (p_ccb->ret_count >= kRetLimit) {
    p_ccb->ret_count = 0;
    tAVDT_CCB_EVT ev{};
    ev.err_code = p_data != nullptr ? p_data->err_code : static_cast<uint8_t>(AVDT_ERR_TIMEOUT);
    avdt_ccb_cmd_fail(p_ccb, &ev);
    // The failed command has freed the slot, and without this call the commands waiting behind it
    // would not move.
    avdt_ccb_snd_cmd(p_ccb, nullptr);
    return;
  }
  // Below the limit: the same command again.
  if (!p_ccb->cong && p_ccb->p_curr_msg == nullptr && p_ccb->p_curr_cmd != nullptr) {
    BT_HDR* c = p_ccb->p_curr_cmd;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
    if (p != nullptr) {
      std::memcpy(p, c, sizeof(BT_HDR) + c->offset + c->len);
      avdt_msg_send(p_ccb, p);
    }
  }
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_RET, avdt_cb.rcb.ret_tout);
}
// Sends the next queued command if the channel is clear, no message is half sent and no command
// awaits an answer.
void avdt_ccb_snd_cmd(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  while (!p_ccb->cong && p_ccb->p_curr_msg == nullptr && p_ccb->p_curr_cmd == nullptr) {
    BT_HDR* p_msg = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->cmd_q));
    if (p_msg == nullptr) return;
    auto* p_copy = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
    // Set before the copy is checked, because avdt_ccb_cmd_fail reports and frees whatever is in
    // p_curr_cmd.
    p_ccb->p_curr_cmd = p_msg;
    if (p_copy == nullptr) {
      // No room for the copy that waits for the answer: the command fails now.
      tAVDT_CCB_EVT ev{};
      ev.err_code = AVDT_ERR_RESOURCE;
      avdt_ccb_cmd_fail(p_ccb, &ev);
      continue;
    }
    // Copies the header, the free space in front and the payload, so the copy has the same layout
    // as the original.
    std::memcpy(p_copy, p_msg, sizeof(BT_HDR) + p_msg->offset + p_msg->len);
    // The original goes to the sender; the copy stays here so that the stream handles and signal
    // can be read when the answer or a timeout comes.
    p_ccb->p_curr_cmd = p_copy;
    avdt_msg_send(p_ccb, p_msg);
    return;
  }
}
// Resumes sending in a fixed order: the half-sent message, or else the waiting responses, and then
// a new command.
void avdt_ccb_snd_msg(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  if (p_ccb->cong) return;
  if (p_ccb->p_curr_msg != nullptr) {
    avdt_msg_send(p_ccb, nullptr);
  } else {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->rsp_q))) {
      // A true result stops the loop, and the remaining responses stay queued for the next call.
      if (avdt_msg_send(p_ccb, p)) return;
    }
  }
  avdt_ccb_snd_cmd(p_ccb, nullptr);
}
void avdt_ccb_set_reconn(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) { p_ccb->reconn = true; }
void avdt_ccb_clr_reconn(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) { p_ccb->reconn = false; }
void avdt_ccb_ll_closed(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*);
// Without the flag the link is torn down. With it the CCB survives: the old channel's messages are
// freed and its outstanding command fails, but cmd_q is kept because it holds the requests made
// while closing.
void avdt_ccb_chk_reconn(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  if (!p_ccb->reconn) {
    avdt_ccb_ll_closed(p_ccb, p_data);
    return;
  }
  p_ccb->reconn = false;
  p_ccb->cong = false;
  p_ccb->ret_count = 0;
  if (p_ccb->p_curr_msg != nullptr) GKI_freebuf(p_ccb->p_curr_msg);
  p_ccb->p_curr_msg = nullptr;
  if (p_ccb->p_rx_msg != nullptr) GKI_freebuf(p_ccb->p_rx_msg);
  p_ccb->p_rx_msg = nullptr;
  free_q(&p_ccb->rsp_q);
  tAVDT_CCB_EVT ev{};
  ev.err_code = AVDT_ERR_CONNECT;
  avdt_ccb_cmd_fail(p_ccb, &ev);
  // If a callback during the failure above has already made a request, the state is opening and
  // this event is ignored, so the channel is not opened twice.
  avdt_ccb_event(p_ccb, AVDT_CCB_UL_OPEN_EVT, nullptr);
}
void avdt_ccb_chk_timer(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  // One timer entry serves the retry, response and idle timeouts. Only the idle one is stopped,
  // since a command may be waiting on the others.
  if (p_ccb->timer_entry.in_use && p_ccb->timer_entry.event == BTU_TTYPE_AVDT_CCB_IDLE) {
    btu_stop_timer(&p_ccb->timer_entry);
  }
}
// Runs before CHAN_OPEN in the idle row, so the requested security level applies to the connection
// about to be opened.
void avdt_ccb_set_conn(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  p_ccb->p_conn_cback = p_data->connect.p_cback;
  BTM_SetSecurityLevel(TRUE, "", AVDT_SEC_SERVICE, p_data->connect.sec_mask, AVDT_PSM, BTM_SEC_PROTO_AVDT, 0);
}
void avdt_ccb_set_disconn(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  // A null callback keeps the one given at connect time, which then receives the disconnect
  // indication.
  if (p_data->disconnect.p_cback != nullptr) p_ccb->p_conn_cback = p_data->disconnect.p_cback;
}
// Combines two actions because a row has room for only two and SET_DISCONN already takes the
// first.
void avdt_ccb_do_disconn(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  avdt_ccb_clear_cmds(p_ccb, p_data);
  avdt_ccb_chan_close(p_ccb, p_data);
}
void avdt_ccb_ll_closed(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  avdt_ccb_clear_cmds(p_ccb, p_data);
  // The callback and address are saved before the release zeroes the CCB. Reporting comes last, so
  // the callback finds the slot free and may connect again.
  tAVDT_CTRL_CBACK cb = p_ccb->p_conn_cback != nullptr ? p_ccb->p_conn_cback : avdt_cb.p_conn_cback;
  BD_ADDR addr;
  std::memcpy(addr, p_ccb->peer_addr, BD_ADDR_LEN);
  avdt_ccb_dealloc(p_ccb, nullptr);
  if (cb != nullptr) {
    tAVDT_CTRL ctrl{};
    cb(0, addr, AVDT_DISCONNECT_IND_EVT, &ctrl);
  }
}
void avdt_ccb_ll_opened(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  // AVDT_ConnectReq reads this flag to tell an open link from one still being opened.
  p_ccb->ll_opened = true;
  // A link opened by the peer has no callback of its own and falls back to the registered one.
  if (p_ccb->p_conn_cback == nullptr) p_ccb->p_conn_cback = avdt_cb.p_conn_cback;
  if (p_ccb->p_conn_cback == nullptr) return;
  tAVDT_CTRL ctrl{};
  // Who opened the channel is kept by its transport entry (also for a repeated indication).
  const tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_SIG, p_ccb, nullptr);
  ctrl.hdr.err_param = (p_tbl != nullptr && (p_tbl->cfg_flags & AVDT_L2C_CFG_CONN_ACP)) ? 1 : 0;
  p_ccb->p_conn_cback(0, p_ccb->peer_addr, AVDT_CONNECT_IND_EVT, &ctrl);
}

// Indexed by the action enum at the top, entry for entry.
const tAVDT_CCB_ACTION avdt_ccb_action[AVDT_CCB_NUM_ACTIONS] = {
    avdt_ccb_chan_open,        avdt_ccb_chan_close,      avdt_ccb_chk_close,        avdt_ccb_hdl_discover_cmd,
    avdt_ccb_hdl_discover_rsp, avdt_ccb_hdl_getcap_cmd,  avdt_ccb_hdl_getcap_rsp,   avdt_ccb_hdl_start_cmd,
    avdt_ccb_hdl_start_rsp,    avdt_ccb_hdl_suspend_cmd, avdt_ccb_hdl_suspend_rsp,  avdt_ccb_snd_discover_cmd,
    avdt_ccb_snd_discover_rsp, avdt_ccb_snd_getcap_cmd,  avdt_ccb_snd_getcap_rsp,   avdt_ccb_snd_start_cmd,
    avdt_ccb_snd_start_rsp,    avdt_ccb_snd_suspend_cmd, avdt_ccb_snd_suspend_rsp,  avdt_ccb_clear_cmds,
    avdt_ccb_cmd_fail,         avdt_ccb_free_cmd,        avdt_ccb_cong_state,       avdt_ccb_ret_cmd,
    avdt_ccb_snd_cmd,          avdt_ccb_snd_msg,         avdt_ccb_set_reconn,       avdt_ccb_clr_reconn,
    avdt_ccb_chk_reconn,       avdt_ccb_chk_timer,       avdt_ccb_set_conn,         avdt_ccb_set_disconn,
    avdt_ccb_do_disconn,       avdt_ccb_ll_closed,       avdt_ccb_ll_opened,        avdt_ccb_dealloc};

}  // namespace

// Turns a failed command into the event a reject from the peer would have caused, so requesters
// need only one failure path.
void avdt_ccb_sig_fail(tAVDT_CCB* p_ccb, uint8_t sig_id, const uint8_t* p_hdl, uint8_t num_hdl, uint8_t err) {
  if (sig_id < 1 || sig_id > AVDT_SIG_MAX) return;
  const uint8_t evt = avdt_msg_rej_2_evt[sig_id - 1];
  tAVDT_SIG_MSG msg{};
  msg.hdr.err_code = err;
  msg.hdr.err_param = 0;
  msg.hdr.sig_id = sig_id;
  msg.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  // The marker bit separates events for the link from events for a stream; a table value of 0
  // means that nobody is told.
  if (evt & AVDT_CCB_MKR) {
    const uint8_t ccb_evt = static_cast<uint8_t>(evt & ~AVDT_CCB_MKR);
    // START and SUSPEND failures go straight to the streams, using the handles given by the caller
    // instead of the link's response handlers.
    if (ccb_evt == AVDT_CCB_MSG_START_RSP_EVT || ccb_evt == AVDT_CCB_MSG_SUSPEND_RSP_EVT) {
      const uint8_t scb_evt = ccb_evt == AVDT_CCB_MSG_START_RSP_EVT ? AVDT_SCB_MSG_START_REJ_EVT : AVDT_SCB_MSG_SUSPEND_REJ_EVT;
      for (uint8_t i = 0; p_hdl != nullptr && i < num_hdl; ++i) {
        if (tAVDT_SCB* p_scb = avdt_scb_by_hdl(p_hdl[i])) {
          tAVDT_SCB_EVT ev{};
          ev.msg = msg;
          avdt_scb_event(p_scb, scb_evt, &ev);
        }
      }
      return;
    }
    // Only a tAVDT_SIG_MSG exists behind this cast, so the actions reached may read nothing but
    // the msg member.
    avdt_ccb_event(p_ccb, ccb_evt, reinterpret_cast<tAVDT_CCB_EVT*>(&msg));
  } else if (evt != 0 && p_hdl != nullptr && num_hdl > 0) {
    // Other stream commands concern a single stream, so the first handle is enough.
    if (tAVDT_SCB* p_scb = avdt_scb_by_hdl(p_hdl[0])) {
      tAVDT_SCB_EVT ev{};
      ev.msg = msg;
      avdt_scb_event(p_scb, evt, &ev);
    }
  }
}

// Fails the outstanding command, if there is one, and frees it. It does not send the next one;
// callers that want that call avdt_ccb_snd_cmd afterwards.
void avdt_ccb_cmd_fail(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data) {
  BT_HDR* c = p_ccb->p_curr_cmd;
  if (c == nullptr) return;
  uint8_t hdl[AVDT_MAX_SEIDS_LIST];
  const uint8_t n = avdt_msg_cmd_handles(c, hdl, AVDT_MAX_SEIDS_LIST);
  // The low byte of the buffer's event field holds the signal identifier.
  const uint8_t sig = static_cast<uint8_t>(c->event & 0xFF);
  // Handlers of START/SUSPEND rejects read the handles from the outstanding command.
  const uint8_t err = p_data != nullptr ? p_data->err_code : static_cast<uint8_t>(AVDT_ERR_TIMEOUT);
  avdt_ccb_sig_fail(p_ccb, sig, hdl, n, err);
  // The callbacks above may have released or replaced the command; the comparison prevents freeing
  // it twice.
  if (p_ccb->p_curr_cmd == c) {
    GKI_freebuf(c);
    p_ccb->p_curr_cmd = nullptr;
  }
}

// Stops timers and frees buffers before the memset, which would otherwise lose the only pointers
// to them.
void avdt_ccb_init() {
  for (tAVDT_CCB& c : avdt_cb.ccb) {
    btu_stop_timer(&c.timer_entry);
    free_q(&c.cmd_q);
    free_q(&c.rsp_q);
    for (BT_HDR* p : {c.p_curr_cmd, c.p_curr_msg, c.p_rx_msg}) {
      if (p != nullptr) GKI_freebuf(p);
    }
  }
  std::memset(avdt_cb.ccb, 0, sizeof(avdt_cb.ccb));
  avdt_cb.p_ccb_act = avdt_ccb_action;
}

// Central dispatcher. Events raised by an action are handled at once, nested inside this call, so
// an action must expect the CCB to have changed when it returns.
void avdt_ccb_event(tAVDT_CCB* p_ccb, uint8_t event, tAVDT_CCB_EVT* p_data) {
  if (p_ccb == nullptr || event >= AVDT_CCB_NUM_EVT || p_ccb->state >= AVDT_CCB_NUM_ST) return;
  if (avdt_trace_level.load(std::memory_order_relaxed) > 3) {
    LogMsg(kAvdtDbg, "CCB ccb=%d event=%s state=%s", avdt_ccb_to_idx(p_ccb), avdt_ccb_evt_str[event],
           avdt_ccb_st_str[p_ccb->state]);
  }
  const tROW r = (*avdt_ccb_st_tbl[p_ccb->state])[event];
  // Set before the actions run, so nested events see the new state and their own transitions are
  // not overwritten afterwards.
  p_ccb->state = r.next;
  if (r.a1 != IGN) {
    avdt_cb.p_ccb_act[r.a1](p_ccb, p_data);
    if (r.a2 != IGN) avdt_cb.p_ccb_act[r.a2](p_ccb, p_data);
  }
}

tAVDT_CCB* avdt_ccb_by_bd(const BD_ADDR bd_addr) {
  for (tAVDT_CCB& c : avdt_cb.ccb) {
    if (c.allocated && std::memcmp(c.peer_addr, bd_addr, BD_ADDR_LEN) == 0) return &c;
  }
  AVDT_TRACE_DEBUG("No ccb for addr %02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
                   bd_addr[4], bd_addr[5]);
  return nullptr;
}

// Takes the first free slot without looking for an existing CCB of the same peer, so callers check
// avdt_ccb_by_bd first.
tAVDT_CCB* avdt_ccb_alloc(const BD_ADDR bd_addr) {
  for (tAVDT_CCB& c : avdt_cb.ccb) {
    if (c.allocated) continue;
    std::memset(&c, 0, sizeof(c));
    c.allocated = true;
    std::memcpy(c.peer_addr, bd_addr, BD_ADDR_LEN);
    GKI_init_q(&c.cmd_q);
    GKI_init_q(&c.rsp_q);
    // avdt_process_timeout gets back to the CCB through this address.
    c.timer_entry.param = reinterpret_cast<uintptr_t>(&c);
    return &c;
  }
  AVDT_TRACE_WARNING("Out of ccbs");
  return nullptr;
}

// Frees what the CCB owns and clears the slot without telling anyone; failing commands and
// reporting the disconnect must be done before or around it.
void avdt_ccb_dealloc(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT*) {
  AVDT_TRACE_DEBUG("avdt_ccb_dealloc %d", avdt_ccb_to_idx(p_ccb));
  // Must precede the memset, which also wipes the timer entry.
  btu_stop_timer(&p_ccb->timer_entry);
  free_q(&p_ccb->cmd_q);
  free_q(&p_ccb->rsp_q);
  for (BT_HDR* p : {p_ccb->p_curr_cmd, p_ccb->p_curr_msg, p_ccb->p_rx_msg}) {
    if (p != nullptr) GKI_freebuf(p);
  }
  std::memset(p_ccb, 0, sizeof(*p_ccb));
}

// Works by pointer distance, so p_ccb must point into avdt_cb.ccb; the second CCB gives 1.
uint8_t avdt_ccb_to_idx(const tAVDT_CCB* p_ccb) { return static_cast<uint8_t>(p_ccb - avdt_cb.ccb); }

tAVDT_CCB* avdt_ccb_by_idx(uint8_t idx) {
  if (idx >= AVDT_NUM_LINKS) {
    AVDT_TRACE_WARNING("No ccb for idx %d", idx);
    return nullptr;
  }
  return &avdt_cb.ccb[idx];
}

// Gives "?" for numbers outside the table, so callers may pass unchecked values.
const char* avdt_ccb_evt_name(uint8_t event) { return event < AVDT_CCB_NUM_EVT ? avdt_ccb_evt_str[event] : "?"; }
const char* avdt_ccb_st_name(uint8_t state) { return state < AVDT_CCB_NUM_ST ? avdt_ccb_st_str[state] : "?"; }
