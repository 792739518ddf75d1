// AVDTP's stream control blocks: one per local stream end point, running
// configuration, open, start, suspend, close, abort, reconfiguration,
// security control and delay reports in both roles.
#include <array>
#include <cstring>

#include "avdtp/avdt_int.h"

namespace {

// Action numbers stored in the state rows. Each one is also an index into avdt_scb_action, so a
// new action must go at the same place in both lists. IGN stands last, has no slot in that array
// and means that nothing is called.
enum : uint8_t {
  HDL_ABORT_CMD, HDL_ABORT_RSP, HDL_CLOSE_CMD, HDL_CLOSE_RSP, HDL_GETCONFIG_CMD, HDL_GETCONFIG_RSP, HDL_OPEN_CMD,
  HDL_OPEN_REJ, HDL_OPEN_RSP, HDL_PKT, DROP_PKT, HDL_RECONFIG_CMD, HDL_RECONFIG_RSP, HDL_SECURITY_CMD,
  HDL_SECURITY_RSP, HDL_SETCONFIG_CMD, HDL_SETCONFIG_REJ, HDL_SETCONFIG_RSP, HDL_START_CMD, HDL_START_RSP,
  HDL_SUSPEND_CMD, HDL_SUSPEND_RSP, HDL_TC_CLOSE, HDL_TC_CLOSE_STO, HDL_TC_OPEN, HDL_TC_OPEN_STO,
  SND_DELAY_RPT_REQ, HDL_DELAY_RPT_CMD, HDL_DELAY_RPT_RSP, HDL_WRITE_REQ, SND_ABORT_REQ, SND_ABORT_RSP,
  SND_CLOSE_REQ, SND_STREAM_CLOSE, SND_CLOSE_RSP, SND_GETCONFIG_REQ, SND_GETCONFIG_RSP, SND_OPEN_REQ,
  SND_OPEN_RSP, SND_RECONFIG_REQ, SND_RECONFIG_RSP, SND_SECURITY_REQ, SND_SECURITY_RSP, SND_SETCONFIG_REQ,
  SND_SETCONFIG_REJ, SND_SETCONFIG_RSP, SND_TC_CLOSE, CB_ERR, CONG_STATE, REJ_STATE, REJ_IN_USE,
  REJ_NOT_IN_USE, SET_REMOVE, FREE_PKT, CLR_PKT, CHK_SND_PKT, TC_TIMER, CLR_VARS, DEALLOC, IGN
};
// Checks the count only. Two entries swapped in one list but not in the other would still pass,
// and the wrong functions would run.
static_assert(IGN == AVDT_SCB_NUM_ACTIONS);

// One cell of a state table: two actions, run as a1 then a2, and the state that is stored before
// either of them runs.
struct tROW {
  uint8_t a1, a2, next;
};
using tTBL = std::array<tROW, AVDT_SCB_NUM_EVT>;
// Starts each cell with no action and no change of state, so an event that a state's rows leave
// out is silently ignored. API_OPEN_REQ in IDLE is such a case.
constexpr tTBL make_tbl(uint8_t st) {
  tTBL t{};
  for (auto& r : t) r = {IGN, IGN, st};
  return t;
}
struct tENTRY {
  uint8_t evt, a1, a2, next;
};
// Lays the rows over the defaults by event number, so their order within a list has no effect. If
// an event were listed twice, the later row would win. The tables are constexpr, so an event
// number beyond the array stops the build.
template <size_t N>
constexpr tTBL fill(uint8_t st, const tENTRY (&rows)[N]) {
  tTBL t = make_tbl(st);
  for (const tENTRY& e : rows) t[e.evt] = {e.a1, e.a2, e.next};
  return t;
}

// Rows for a block without an agreed configuration. Both SETCONFIG directions stay in IDLE until
// the answer exists: the peer's SETCONFIG_RSP or the application's API_SETCONFIG_RSP moves on to
// CONF. During that wait in_use, not the state, marks the block as taken. REMOVE releases the
// block at once here, while the other states wait for the stream to end first.
constexpr tENTRY idle_rows[] = {
    {AVDT_SCB_API_REMOVE_EVT, DEALLOC, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_API_WRITE_REQ_EVT, FREE_PKT, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_API_SETCONFIG_REQ_EVT, SND_SETCONFIG_REQ, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_API_RECONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_API_SECURITY_REQ_EVT, CB_ERR, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_API_SETCONFIG_RSP_EVT, SND_SETCONFIG_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_SETCONFIG_REJ_EVT, SND_SETCONFIG_REJ, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_API_ABORT_RSP_EVT, SND_ABORT_RSP, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_SETCONFIG_CMD_EVT, HDL_SETCONFIG_CMD, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_GETCONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_OPEN_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_CLOSE_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_ABORT_CMD_EVT, HDL_ABORT_CMD, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_RECONFIG_CMD_EVT, REJ_NOT_IN_USE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_SECURITY_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_DELAY_RPT_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_DELAY_RPT_RSP_EVT, HDL_DELAY_RPT_RSP, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_SETCONFIG_RSP_EVT, HDL_SETCONFIG_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_SETCONFIG_REJ_EVT, HDL_SETCONFIG_REJ, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_START_REJ_EVT, HDL_START_RSP, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_SUSPEND_REJ_EVT, HDL_SUSPEND_RSP, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_TC_DATA_EVT, DROP_PKT, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_CC_CLOSE_EVT, CLR_VARS, IGN, AVDT_SCB_IDLE_ST},
};
// Configured, but no media channel yet. A close request therefore sends ABORT instead of CLOSE,
// and an abort answer in either direction goes straight on to HDL_TC_CLOSE without waiting for a
// channel event. REMOVE sends ABORT too and sets the flag; the block is released when HDL_TC_CLOSE
// runs.
constexpr tENTRY conf_rows[] = {
    {AVDT_SCB_API_REMOVE_EVT, SND_ABORT_REQ, SET_REMOVE, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_WRITE_REQ_EVT, FREE_PKT, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_GETCONFIG_REQ_EVT, SND_GETCONFIG_REQ, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_DELAY_RPT_REQ, SND_DELAY_RPT_REQ, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_SETCONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_OPEN_REQ_EVT, SND_OPEN_REQ, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_CLOSE_REQ_EVT, SND_ABORT_REQ, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_RECONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_SECURITY_REQ_EVT, SND_SECURITY_REQ, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_ABORT_REQ_EVT, SND_ABORT_REQ, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_GETCONFIG_RSP_EVT, SND_GETCONFIG_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_OPEN_RSP_EVT, SND_OPEN_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_SECURITY_RSP_EVT, SND_SECURITY_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_API_ABORT_RSP_EVT, SND_ABORT_RSP, HDL_TC_CLOSE, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_SETCONFIG_CMD_EVT, REJ_IN_USE, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_GETCONFIG_CMD_EVT, HDL_GETCONFIG_CMD, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_OPEN_CMD_EVT, HDL_OPEN_CMD, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_CLOSE_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_ABORT_CMD_EVT, HDL_ABORT_CMD, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_RECONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_SECURITY_CMD_EVT, HDL_SECURITY_CMD, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_DELAY_RPT_CMD_EVT, HDL_DELAY_RPT_CMD, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_DELAY_RPT_RSP_EVT, HDL_DELAY_RPT_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_GETCONFIG_RSP_EVT, HDL_GETCONFIG_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_OPEN_RSP_EVT, HDL_OPEN_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_ABORT_RSP_EVT, HDL_ABORT_RSP, HDL_TC_CLOSE, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_SECURITY_RSP_EVT, HDL_SECURITY_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_OPEN_REJ_EVT, HDL_OPEN_REJ, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_START_REJ_EVT, HDL_START_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_MSG_SUSPEND_REJ_EVT, HDL_SUSPEND_RSP, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_TC_DATA_EVT, DROP_PKT, IGN, AVDT_SCB_CONF_ST},
    {AVDT_SCB_CC_CLOSE_EVT, HDL_TC_CLOSE, IGN, AVDT_SCB_IDLE_ST},
};
// OPEN is agreed and the media channel is awaited. TC_OPEN leads to OPEN, while TC_TOUT gives up
// by sending ABORT and going to CLOSING. A CLOSE or ABORT from the peer is answered and followed
// at once by SND_TC_CLOSE, where OPEN and STREAM start the timer instead.
constexpr tENTRY opening_rows[] = {
    {AVDT_SCB_API_REMOVE_EVT, SND_CLOSE_REQ, SET_REMOVE, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_WRITE_REQ_EVT, FREE_PKT, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_GETCONFIG_REQ_EVT, SND_GETCONFIG_REQ, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_DELAY_RPT_REQ, SND_DELAY_RPT_REQ, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_SETCONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_OPEN_REQ_EVT, CB_ERR, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_CLOSE_REQ_EVT, SND_CLOSE_REQ, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_RECONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_SECURITY_REQ_EVT, SND_SECURITY_REQ, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_ABORT_REQ_EVT, SND_ABORT_REQ, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_GETCONFIG_RSP_EVT, SND_GETCONFIG_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_CLOSE_RSP_EVT, SND_CLOSE_RSP, SND_TC_CLOSE, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_SECURITY_RSP_EVT, SND_SECURITY_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_API_ABORT_RSP_EVT, SND_ABORT_RSP, SND_TC_CLOSE, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_SETCONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_GETCONFIG_CMD_EVT, HDL_GETCONFIG_CMD, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_OPEN_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_CLOSE_CMD_EVT, HDL_CLOSE_CMD, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_ABORT_CMD_EVT, HDL_ABORT_CMD, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_RECONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_SECURITY_CMD_EVT, HDL_SECURITY_CMD, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_DELAY_RPT_CMD_EVT, HDL_DELAY_RPT_CMD, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_DELAY_RPT_RSP_EVT, HDL_DELAY_RPT_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_GETCONFIG_RSP_EVT, HDL_GETCONFIG_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_ABORT_RSP_EVT, SND_TC_CLOSE, HDL_ABORT_RSP, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_SECURITY_RSP_EVT, HDL_SECURITY_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_START_REJ_EVT, HDL_START_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_MSG_SUSPEND_REJ_EVT, HDL_SUSPEND_RSP, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_TC_TOUT_EVT, SND_ABORT_REQ, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_TC_OPEN_EVT, HDL_TC_OPEN, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_TC_CLOSE_EVT, HDL_TC_CLOSE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_TC_CONG_EVT, CONG_STATE, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_TC_DATA_EVT, DROP_PKT, IGN, AVDT_SCB_OPENING_ST},
    {AVDT_SCB_CC_CLOSE_EVT, SND_TC_CLOSE, IGN, AVDT_SCB_CLOSING_ST},
};
// The only state that sends or accepts a reconfiguration. Channel events use the _STO handlers
// here, because the report channel opens and closes while the block stays OPEN. The ABORT_RSP row
// runs no action and only changes the state to IDLE, which avdt_scb_hdl_tc_close_sto relies on.
constexpr tENTRY open_rows[] = {
    {AVDT_SCB_API_REMOVE_EVT, SND_CLOSE_REQ, SET_REMOVE, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_WRITE_REQ_EVT, FREE_PKT, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_GETCONFIG_REQ_EVT, SND_GETCONFIG_REQ, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_DELAY_RPT_REQ, SND_DELAY_RPT_REQ, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_SETCONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_OPEN_REQ_EVT, CB_ERR, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_CLOSE_REQ_EVT, SND_CLOSE_REQ, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_RECONFIG_REQ_EVT, SND_RECONFIG_REQ, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_SECURITY_REQ_EVT, SND_SECURITY_REQ, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_ABORT_REQ_EVT, SND_ABORT_REQ, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_GETCONFIG_RSP_EVT, SND_GETCONFIG_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_CLOSE_RSP_EVT, SND_CLOSE_RSP, TC_TIMER, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_RECONFIG_RSP_EVT, SND_RECONFIG_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_SECURITY_RSP_EVT, SND_SECURITY_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_API_ABORT_RSP_EVT, SND_ABORT_RSP, TC_TIMER, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_SETCONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_GETCONFIG_CMD_EVT, HDL_GETCONFIG_CMD, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_OPEN_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_START_CMD_EVT, HDL_START_CMD, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_CLOSE_CMD_EVT, HDL_CLOSE_CMD, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_ABORT_CMD_EVT, HDL_ABORT_CMD, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_RECONFIG_CMD_EVT, HDL_RECONFIG_CMD, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_SECURITY_CMD_EVT, HDL_SECURITY_CMD, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_DELAY_RPT_CMD_EVT, HDL_DELAY_RPT_CMD, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_DELAY_RPT_RSP_EVT, HDL_DELAY_RPT_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_GETCONFIG_RSP_EVT, HDL_GETCONFIG_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_START_RSP_EVT, HDL_START_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_ABORT_RSP_EVT, IGN, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_MSG_RECONFIG_RSP_EVT, HDL_RECONFIG_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_SECURITY_RSP_EVT, HDL_SECURITY_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_START_REJ_EVT, HDL_START_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_SUSPEND_REJ_EVT, HDL_SUSPEND_RSP, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_TC_OPEN_EVT, HDL_TC_OPEN_STO, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_TC_CLOSE_EVT, HDL_TC_CLOSE_STO, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_TC_CONG_EVT, CONG_STATE, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_TC_DATA_EVT, DROP_PKT, IGN, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_CC_CLOSE_EVT, SND_TC_CLOSE, IGN, AVDT_SCB_CLOSING_ST},
};
// Media flows only here: in the other five states a write goes to FREE_PKT and incoming data to
// DROP_PKT. A congestion change stores the new flag first and then runs CHK_SND_PKT, the same step
// that ends a write. A rejected START or SUSPEND is reported but leaves the state as it is.
constexpr tENTRY stream_rows[] = {
    {AVDT_SCB_API_REMOVE_EVT, SND_STREAM_CLOSE, SET_REMOVE, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_WRITE_REQ_EVT, HDL_WRITE_REQ, CHK_SND_PKT, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_GETCONFIG_REQ_EVT, SND_GETCONFIG_REQ, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_DELAY_RPT_REQ, SND_DELAY_RPT_REQ, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_SETCONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_OPEN_REQ_EVT, CB_ERR, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_CLOSE_REQ_EVT, SND_STREAM_CLOSE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_RECONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_SECURITY_REQ_EVT, SND_SECURITY_REQ, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_ABORT_REQ_EVT, SND_ABORT_REQ, CLR_PKT, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_GETCONFIG_RSP_EVT, SND_GETCONFIG_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_CLOSE_RSP_EVT, SND_CLOSE_RSP, TC_TIMER, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_SECURITY_RSP_EVT, SND_SECURITY_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_API_ABORT_RSP_EVT, SND_ABORT_RSP, TC_TIMER, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_SETCONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_GETCONFIG_CMD_EVT, HDL_GETCONFIG_CMD, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_OPEN_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_SUSPEND_CMD_EVT, HDL_SUSPEND_CMD, CLR_PKT, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_CLOSE_CMD_EVT, HDL_CLOSE_CMD, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_ABORT_CMD_EVT, HDL_ABORT_CMD, CLR_PKT, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_RECONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_SECURITY_CMD_EVT, HDL_SECURITY_CMD, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_DELAY_RPT_CMD_EVT, HDL_DELAY_RPT_CMD, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_DELAY_RPT_RSP_EVT, HDL_DELAY_RPT_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_GETCONFIG_RSP_EVT, HDL_GETCONFIG_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_SUSPEND_RSP_EVT, HDL_SUSPEND_RSP, CLR_PKT, AVDT_SCB_OPEN_ST},
    {AVDT_SCB_MSG_RECONFIG_RSP_EVT, HDL_RECONFIG_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_SECURITY_RSP_EVT, HDL_SECURITY_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_START_REJ_EVT, HDL_START_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_MSG_SUSPEND_REJ_EVT, HDL_SUSPEND_RSP, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_TC_CLOSE_EVT, HDL_TC_CLOSE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_TC_CONG_EVT, CONG_STATE, CHK_SND_PKT, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_TC_DATA_EVT, HDL_PKT, IGN, AVDT_SCB_STREAM_ST},
    {AVDT_SCB_CC_CLOSE_EVT, SND_TC_CLOSE, IGN, AVDT_SCB_CLOSING_ST},
};
// Waits for the media channel to go; TC_CLOSE is the one event that leads back to IDLE. A CLOSE or
// ABORT answer, a timeout and a channel that opens late all lead to SND_TC_CLOSE. REMOVE just sets
// the flag, since the close under way ends in HDL_TC_CLOSE, which releases the block.
constexpr tENTRY closing_rows[] = {
    {AVDT_SCB_API_REMOVE_EVT, SET_REMOVE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_WRITE_REQ_EVT, FREE_PKT, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_SETCONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_RECONFIG_REQ_EVT, CB_ERR, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_SECURITY_REQ_EVT, CB_ERR, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_API_ABORT_RSP_EVT, SND_ABORT_RSP, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_SETCONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_GETCONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_OPEN_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_CLOSE_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_ABORT_CMD_EVT, HDL_ABORT_CMD, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_RECONFIG_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_SECURITY_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_DELAY_RPT_CMD_EVT, REJ_STATE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_DELAY_RPT_RSP_EVT, HDL_DELAY_RPT_RSP, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_CLOSE_RSP_EVT, SND_TC_CLOSE, HDL_CLOSE_RSP, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_ABORT_RSP_EVT, SND_TC_CLOSE, HDL_ABORT_RSP, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_START_REJ_EVT, HDL_START_RSP, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_MSG_SUSPEND_REJ_EVT, HDL_SUSPEND_RSP, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_TC_TOUT_EVT, SND_TC_CLOSE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_TC_OPEN_EVT, SND_TC_CLOSE, IGN, AVDT_SCB_CLOSING_ST},
    {AVDT_SCB_TC_CLOSE_EVT, HDL_TC_CLOSE, IGN, AVDT_SCB_IDLE_ST},
    {AVDT_SCB_TC_DATA_EVT, DROP_PKT, IGN, AVDT_SCB_CLOSING_ST},
};

constexpr tTBL avdt_scb_st_idle = fill(AVDT_SCB_IDLE_ST, idle_rows);
constexpr tTBL avdt_scb_st_conf = fill(AVDT_SCB_CONF_ST, conf_rows);
constexpr tTBL avdt_scb_st_opening = fill(AVDT_SCB_OPENING_ST, opening_rows);
constexpr tTBL avdt_scb_st_open = fill(AVDT_SCB_OPEN_ST, open_rows);
constexpr tTBL avdt_scb_st_stream = fill(AVDT_SCB_STREAM_ST, stream_rows);
constexpr tTBL avdt_scb_st_closing = fill(AVDT_SCB_CLOSING_ST, closing_rows);
// Indexed by state number, so the order here must follow the AVDT_SCB_*_ST values. avdt_scb_st_str
// needs the same order.
const tTBL* const avdt_scb_st_tbl[AVDT_SCB_NUM_ST] = {&avdt_scb_st_idle, &avdt_scb_st_conf, &avdt_scb_st_opening,
                                                      &avdt_scb_st_open, &avdt_scb_st_stream, &avdt_scb_st_closing};

constexpr const char* avdt_scb_st_str[] = {"SCB_IDLE_ST", "SCB_CONF_ST",   "SCB_OPENING_ST",
                                           "SCB_OPEN_ST", "SCB_STREAM_ST", "SCB_CLOSING_ST"};
// Trace names indexed by event number. The first ten places line up with avdt_scb_cback_evt: place
// 5, for example, is API_OPEN_REQ here and AVDT_OPEN_CFM_EVT there.
constexpr const char* avdt_scb_evt_str[] = {
    "API_REMOVE_EVT",        "API_WRITE_REQ_EVT",     "API_GETCONFIG_REQ_EVT", "API_DELAY_RPT_REQ",
    "API_SETCONFIG_REQ_EVT", "API_OPEN_REQ_EVT",      "API_CLOSE_REQ_EVT",     "API_RECONFIG_REQ_EVT",
    "API_SECURITY_REQ_EVT",  "API_ABORT_REQ_EVT",     "API_GETCONFIG_RSP_EVT", "API_SETCONFIG_RSP_EVT",
    "API_SETCONFIG_REJ_EVT", "API_OPEN_RSP_EVT",      "API_CLOSE_RSP_EVT",     "API_RECONFIG_RSP_EVT",
    "API_SECURITY_RSP_EVT",  "API_ABORT_RSP_EVT",     "MSG_SETCONFIG_CMD_EVT", "MSG_GETCONFIG_CMD_EVT",
    "MSG_OPEN_CMD_EVT",      "MSG_START_CMD_EVT",     "MSG_SUSPEND_CMD_EVT",   "MSG_CLOSE_CMD_EVT",
    "MSG_ABORT_CMD_EVT",     "MSG_RECONFIG_CMD_EVT",  "MSG_SECURITY_CMD_EVT",  "MSG_DELAY_RPT_CMD_EVT",
    "MSG_DELAY_RPT_RSP_EVT", "MSG_SETCONFIG_RSP_EVT", "MSG_GETCONFIG_RSP_EVT", "MSG_OPEN_RSP_EVT",
    "MSG_START_RSP_EVT",     "MSG_SUSPEND_RSP_EVT",   "MSG_CLOSE_RSP_EVT",     "MSG_ABORT_RSP_EVT",
    "MSG_RECONFIG_RSP_EVT",  "MSG_SECURITY_RSP_EVT",  "MSG_SETCONFIG_REJ_EVT", "MSG_OPEN_REJ_EVT",
    "MSG_START_REJ_EVT",     "MSG_SUSPEND_REJ_EVT",   "TC_TOUT_EVT",           "TC_OPEN_EVT",
    "TC_CLOSE_EVT",          "TC_CONG_EVT",           "TC_DATA_EVT",           "CC_CLOSE_EVT"};

// The control callback event for a refused API request (events 0..9).
constexpr uint8_t avdt_scb_cback_evt[] = {0, AVDT_WRITE_CFM_EVT, 0, 0, AVDT_OPEN_CFM_EVT, AVDT_OPEN_CFM_EVT,
                                          AVDT_CLOSE_CFM_EVT, AVDT_RECONFIG_CFM_EVT, AVDT_SECURITY_CFM_EVT, 0};

// Single way out to the application for most actions. A block registered without a callback simply
// drops the report. The callback may call back into this code, so callers finish their changes to
// the block first.
void cback(tAVDT_SCB* p_scb, const uint8_t* addr, uint8_t event, tAVDT_CTRL* p_data) {
  if (p_scb->cs.p_ctrl_cback != nullptr) p_scb->cs.p_ctrl_cback(avdt_scb_to_hdl(p_scb), addr, event, p_data);
}
// Null when the block has no channel, so a callback must be ready for a missing address.
const uint8_t* peer_addr(const tAVDT_SCB* p_scb) { return p_scb->p_ccb != nullptr ? p_scb->p_ccb->peer_addr : nullptr; }
// Shows the message to the application in place, without a copy. This needs tAVDT_CTRL and the
// message types to agree in layout, and whatever an action changes in the message before the call
// is what the application sees.
tAVDT_CTRL* as_ctrl(tAVDT_SCB_EVT* p) { return reinterpret_cast<tAVDT_CTRL*>(&p->msg); }
// Finds the channel from the index in the message header. It works when p_scb->p_ccb is null, as
// it is for a peer command that reaches an IDLE block.
tAVDT_CCB* msg_ccb(const tAVDT_SCB_EVT* p) { return avdt_ccb_by_idx(p->msg.hdr.ccb_idx); }

// Sends a command for this one stream, as a handle list of length 1. Without a channel the command
// is dropped and the caller is not told.
void send_cmd(tAVDT_SCB* p_scb, uint8_t sig, tAVDT_SIG_MSG* p_msg) {
  if (p_scb->p_ccb == nullptr) return;
  const uint8_t hdl = avdt_scb_to_hdl(p_scb);
  avdt_msg_send_cmd(p_scb->p_ccb, &hdl, 1, sig, p_msg);
}
// Answers on the channel the command came from and with its own signal id, so it works for a block
// that is idle or in use by another peer. The error fields are written into the received message,
// which then serves as the reply.
void reject(tAVDT_SCB_EVT* p_data, uint8_t err) {
  tAVDT_CCB* p_ccb = msg_ccb(p_data);
  if (p_ccb == nullptr) return;
  p_data->msg.hdr.err_code = err;
  p_data->msg.hdr.err_param = 0;
  avdt_msg_send_rej(p_ccb, p_data->msg.hdr.sig_id, &p_data->msg);
}
// Takes over the accepted parts of req_cfg. A count of 0 means that the part was not in the
// request and the current value stays: with num_codec 1 and num_protect 0 the codec is replaced
// and the protection data kept. Other fields, such as psc_mask, are not touched.
void take_reconfig(tAVDT_SCB* p_scb) {
  if (p_scb->req_cfg.num_codec != 0) {
    p_scb->curr_cfg.num_codec = p_scb->req_cfg.num_codec;
    std::memcpy(p_scb->curr_cfg.codec_info, p_scb->req_cfg.codec_info, AVDT_CODEC_SIZE);
  }
  if (p_scb->req_cfg.num_protect != 0) {
    p_scb->curr_cfg.num_protect = p_scb->req_cfg.num_protect;
    std::memcpy(p_scb->curr_cfg.protect_info, p_scb->req_cfg.protect_info, AVDT_PROTECT_SIZE);
  }
}

// --- actions ------------------------------------------------------------------------
void avdt_scb_clr_vars(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  // Detaches the block from its peer so that it can be configured again. The state, role and
  // curr_cfg stay as they are, and a caller that still needs p_ccb must copy it first.
  p_scb->in_use = false;
  p_scb->p_ccb = nullptr;
  p_scb->peer_seid = 0;
}
// Clears the role, so the end of the stream is reported as AVDT_CLOSE_IND_EVT and not as the
// result of a local request. The nested API_ABORT_RSP event lets the state decide what follows the
// answer: nothing in IDLE, the final clean-up in CONF, closing the channels in OPENING, the timer
// in OPEN and STREAM.
void avdt_scb_hdl_abort_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  p_scb->role = AVDT_CLOSE_NONE;
  avdt_scb_event(p_scb, AVDT_SCB_API_ABORT_RSP_EVT, p_data);
}
// Empty because the other action in the same row does the work: HDL_TC_CLOSE in CONF, SND_TC_CLOSE
// in OPENING and CLOSING.
void avdt_scb_hdl_abort_rsp(tAVDT_SCB*, tAVDT_SCB_EVT*) {}
// Accepts the close without asking the application, which hears of it later through
// AVDT_CLOSE_IND_EVT. Clearing the role is what selects that event.
void avdt_scb_hdl_close_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  p_scb->role = AVDT_CLOSE_NONE;
  avdt_scb_event(p_scb, AVDT_SCB_API_CLOSE_RSP_EVT, p_data);
}
// Keeps the peer's result until the channel is down; avdt_scb_hdl_tc_close then passes it to the
// application as err_code.
void avdt_scb_hdl_close_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) { p_scb->close_code = p_data->msg.hdr.err_code; }
// Turns the command into its own answer by pointing it at curr_cfg, the configuration in force,
// rather than at a request still being negotiated.
void avdt_scb_hdl_getconfig_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  p_data->msg.svccap.p_cfg = &p_scb->curr_cfg;
  avdt_scb_event(p_scb, AVDT_SCB_API_GETCONFIG_RSP_EVT, p_data);
}
void avdt_scb_hdl_getconfig_rsp(tAVDT_SCB*, tAVDT_SCB_EVT*) {}
// Accepts at once; the application is not asked. The nested event finds the block in CONF and
// moves it to OPENING.
void avdt_scb_hdl_open_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  avdt_scb_event(p_scb, AVDT_SCB_API_OPEN_RSP_EVT, p_data);
}
// The local open has failed at its first step, so the application gets AVDT_OPEN_CFM_EVT with the
// error held in the message. The channel is looked up from the message because avdt_scb_clr_vars
// has just set p_ccb to null. UL_CLOSE balances the UL_OPEN sent by avdt_scb_snd_setconfig_req.
void avdt_scb_hdl_setconfig_rej(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  avdt_scb_clr_vars(p_scb, p_data);
  avdt_ccb_event(msg_ccb(p_data), AVDT_CCB_UL_CLOSE_EVT, nullptr);
  cback(p_scb, nullptr, AVDT_OPEN_CFM_EVT, as_ctrl(p_data));
}
// A refused OPEN ends the attempt just as a refused SETCONFIG does, including the release of the
// block; the row has already put the state back to IDLE.
void avdt_scb_hdl_open_rej(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) { avdt_scb_hdl_setconfig_rej(p_scb, p_data); }
// Limits the wait for a media channel to open or to close. avdt_scb_hdl_tc_open,
// avdt_scb_hdl_tc_close and avdt_scb_dealloc stop it.
void avdt_scb_tc_timer(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  btu_start_timer(&p_scb->timer_entry, BTU_TTYPE_AVDT_SCB_TC, AVDT_SCB_TC_TOUT);
}
// This side began the stream, so it also opens the media channel. The role is set before the
// request because avdt_scb_hdl_tc_open reads it to choose between AVDT_OPEN_CFM_EVT and
// AVDT_OPEN_IND_EVT.
void avdt_scb_hdl_open_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  p_scb->role = AVDT_OPEN_INT;
  if (p_scb->p_ccb != nullptr) avdt_ad_open_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, AVDT_INT);
  avdt_scb_tc_timer(p_scb, p_data);
}
void avdt_scb_hdl_reconfig_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // A block that does not support reconfiguration refuses by itself: the nonzero err_code makes
  // avdt_scb_snd_reconfig_rsp send a reject, and the application is not involved.
  if (p_scb->cs.nsc_mask & AVDT_NSC_RECONFIG) {
    p_data->msg.hdr.err_code = AVDT_ERR_NSC;
    p_data->msg.hdr.err_param = 0;
    avdt_scb_event(p_scb, AVDT_SCB_API_RECONFIG_RSP_EVT, p_data);
    return;
  }
  // The request is copied into the block because it is needed again when the application answers:
  // avdt_scb_snd_reconfig_rsp then merges req_cfg into curr_cfg. The message is pointed at the
  // copy, so the application sees the stored values.
  if (p_data->msg.reconfig_cmd.p_cfg != nullptr) p_scb->req_cfg = *p_data->msg.reconfig_cmd.p_cfg;
  p_data->msg.reconfig_cmd.p_cfg = &p_scb->req_cfg;
  cback(p_scb, nullptr, AVDT_RECONFIG_IND_EVT, as_ctrl(p_data));
}
void avdt_scb_hdl_reconfig_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // Only an accepted request changes curr_cfg. After a refusal the old configuration stays in
  // force, and in both cases the application is shown curr_cfg.
  if (p_data->msg.hdr.err_code == 0) take_reconfig(p_scb);
  p_data->msg.svccap.p_cfg = &p_scb->curr_cfg;
  cback(p_scb, nullptr, AVDT_RECONFIG_CFM_EVT, as_ctrl(p_data));
}
void avdt_scb_hdl_security_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // Same scheme as for reconfiguration: the error code set here turns the nested response event
  // into a reject.
  if (p_scb->cs.nsc_mask & AVDT_NSC_SECURITY) {
    p_data->msg.hdr.err_code = AVDT_ERR_NSC;
    avdt_scb_event(p_scb, AVDT_SCB_API_SECURITY_RSP_EVT, p_data);
    return;
  }
  cback(p_scb, nullptr, AVDT_SECURITY_IND_EVT, as_ctrl(p_data));
}
void avdt_scb_hdl_security_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  cback(p_scb, nullptr, AVDT_SECURITY_CFM_EVT, as_ctrl(p_data));
}
void avdt_scb_rej_in_use(tAVDT_SCB*, tAVDT_SCB_EVT* p_data) { reject(p_data, AVDT_ERR_IN_USE); }
void avdt_scb_hdl_setconfig_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // The state is still IDLE while the application considers an earlier SETCONFIG, so the table
  // alone would let a second one through. in_use closes that gap.
  if (p_scb->in_use) {
    avdt_scb_rej_in_use(p_scb, p_data);
    return;
  }
  const tAVDT_SEP_CONFIG* p_cfg = p_data->msg.config_cmd.p_cfg;
  // Only byte 2 of codec_info is compared with the registered configuration. The rest of the offer
  // is left for the application to judge when it gets AVDT_CONFIG_IND_EVT.
  if (p_cfg == nullptr || p_cfg->codec_info[2] != p_scb->cs.cfg.codec_info[2]) {
    reject(p_data, AVDT_ERR_UNSUP_CFG);
    return;
  }
  tAVDT_CCB* p_ccb = msg_ccb(p_data);
  if (p_ccb == nullptr) return;
  p_scb->in_use = true;
  p_scb->p_ccb = p_ccb;
  // int_seid is the end point on the peer's side; later commands from this block are addressed to
  // it.
  p_scb->peer_seid = p_data->msg.config_cmd.int_seid;
  // Held in req_cfg until the application accepts. avdt_scb_snd_setconfig_rsp then makes it the
  // current configuration; after a reject curr_cfg is unchanged.
  p_scb->req_cfg = *p_cfg;
  p_data->msg.config_cmd.p_cfg = &p_scb->req_cfg;
  // The channel now serves a stream: an idle timer started before must not close it.
  if (p_ccb->state == AVDT_CCB_OPEN_ST) avdt_ccb_event(p_ccb, AVDT_CCB_UL_OPEN_EVT, nullptr);
  // Comes last because the application may answer from inside the callback, and that answer needs
  // p_ccb and req_cfg to be set.
  cback(p_scb, p_ccb->peer_addr, AVDT_CONFIG_IND_EVT, as_ctrl(p_data));
}
void avdt_scb_hdl_setconfig_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  if (p_scb->p_ccb == nullptr) return;
  // The peer has accepted, so the requested configuration becomes the current one.
  p_scb->curr_cfg = p_scb->req_cfg;
  tAVDT_SCB_EVT ev{};
  ev.msg.single.seid = p_scb->peer_seid;
  // Goes on to OPEN without a new call from the application. This works because avdt_scb_event has
  // already stored CONF; in IDLE the table would ignore API_OPEN_REQ.
  avdt_scb_event(p_scb, AVDT_SCB_API_OPEN_REQ_EVT, &ev);
}
// Reports the start only; no answer to the peer is sent from here. The row has already moved the
// block to STREAM, so a write made from inside the callback is handled as a stream write.
void avdt_scb_hdl_start_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  cback(p_scb, peer_addr(p_scb), AVDT_START_IND_EVT, nullptr);
}
// Serves both START_RSP and START_REJ. The application tells them apart by err_code in the
// message, and the rows differ in the next state: from OPEN, an acceptance leads to STREAM and a
// reject stays.
void avdt_scb_hdl_start_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  cback(p_scb, peer_addr(p_scb), AVDT_START_CFM_EVT, as_ctrl(p_data));
}
void avdt_scb_hdl_suspend_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  cback(p_scb, peer_addr(p_scb), AVDT_SUSPEND_IND_EVT, nullptr);
}
// Also shared by the accept and reject events. Only SUSPEND_RSP moves STREAM back to OPEN.
void avdt_scb_hdl_suspend_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  cback(p_scb, peer_addr(p_scb), AVDT_SUSPEND_CFM_EVT, as_ctrl(p_data));
}
// Last step for every stream that had a configuration. The order matters: values that the report
// needs are saved first, then the block is detached and perhaps released, and the application is
// called at the very end, when the block can be used again.
void avdt_scb_hdl_tc_close(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  BD_ADDR addr{};
  const bool have_addr = p_scb->p_ccb != nullptr;
  // Copied by value, since avdt_scb_clr_vars drops the link to the channel and the channel event
  // below runs before the callback.
  if (have_addr) std::memcpy(addr, p_scb->p_ccb->peer_addr, BD_ADDR_LEN);
  tAVDT_CCB* p_ccb = p_scb->p_ccb;
  const uint8_t close_code = p_scb->close_code;
  avdt_scb_clr_vars(p_scb, p_data);
  p_scb->media_seq = 0;
  p_scb->cong = false;
  if (p_scb->p_pkt != nullptr) GKI_freebuf(p_scb->p_pkt);
  p_scb->p_pkt = nullptr;
  btu_stop_timer(&p_scb->timer_entry);
  const uint8_t role = p_scb->role;
  // UL_CLOSE is sent only if this side opened the stream or asked for its end. After a peer's
  // CLOSE or ABORT command the role is AVDT_CLOSE_NONE, so the event is left out.
  if ((role == AVDT_CLOSE_INT || role == AVDT_OPEN_INT) && p_ccb != nullptr) {
    avdt_ccb_event(p_ccb, AVDT_CCB_UL_CLOSE_EVT, nullptr);
  }
  // A confirmation is given only for a local request. A stream opened here that loses its channel
  // still has the role AVDT_OPEN_INT: it sends UL_CLOSE but is reported as AVDT_CLOSE_IND_EVT.
  const uint8_t event = role == AVDT_CLOSE_INT ? AVDT_CLOSE_CFM_EVT : AVDT_CLOSE_IND_EVT;
  p_scb->role = AVDT_CLOSE_NONE;
  // The handle and the callback are taken before a possible avdt_scb_dealloc, which sets the whole
  // block to zero, the callback pointer included.
  const uint8_t hdl = avdt_scb_to_hdl(p_scb);
  tAVDT_CTRL_CBACK cb = p_scb->cs.p_ctrl_cback;
  // Completes a REMOVE that came while the stream was up: avdt_scb_set_remove set the flag and
  // this is where the block is released.
  if (p_scb->remove) avdt_scb_dealloc(p_scb, nullptr);
  p_scb->close_code = 0;
  if (cb != nullptr) {
    tAVDT_CTRL ctrl{};
    ctrl.hdr.err_code = close_code;
    cb(hdl, have_addr ? addr : nullptr, event, &ctrl);
  }
}
void avdt_scb_hdl_tc_close_sto(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // Losing the media channel ends the stream. The TC_CLOSE row keeps the state at OPEN, so the
  // ABORT_RSP event is used to move it to IDLE, and that must come before avdt_scb_hdl_tc_close
  // calls the application.
  if (p_data->close.type == AVDT_CHAN_MEDIA) {
    tAVDT_SCB_EVT ev = *p_data;
    avdt_scb_event(p_scb, AVDT_SCB_MSG_ABORT_RSP_EVT, &ev);
    avdt_scb_hdl_tc_close(p_scb, p_data);
  } else if (p_data->close.type == AVDT_CHAN_REPORT && p_data->close.old_tc_state == AVDT_AD_ST_OPEN) {
    tAVDT_CTRL ctrl{};
    cback(p_scb, peer_addr(p_scb), AVDT_REPORT_DISCONN_EVT, &ctrl);
  }
}
void avdt_scb_hdl_tc_open(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // The awaited media channel has come up, so the timeout must no longer fire and abort the
  // stream.
  btu_stop_timer(&p_scb->timer_entry);
  AVDT_TRACE_DEBUG("psc_mask: cfg: 0x%x, req:0x%x, cur: 0x%x", p_scb->cs.cfg.psc_mask, p_scb->req_cfg.psc_mask,
                   p_scb->curr_cfg.psc_mask);
  // The report channel follows once media is up, and only if the agreed configuration includes it.
  // The side that opened the media channel opens this one too; the other waits. The open is
  // reported without waiting for the result.
  if ((p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT) && p_scb->p_ccb != nullptr) {
    avdt_ad_open_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb, p_scb->role == AVDT_OPEN_INT ? AVDT_INT : AVDT_ACP);
  }
  tAVDT_CTRL ctrl{};
  ctrl.open_cfm.peer_mtu = p_data->open.peer_mtu;
  ctrl.open_cfm.lcid = p_data->open.lcid;
  cback(p_scb, peer_addr(p_scb), p_scb->role == AVDT_OPEN_INT ? AVDT_OPEN_CFM_EVT : AVDT_OPEN_IND_EVT, &ctrl);
}
void avdt_scb_hdl_tc_open_sto(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // The media channel has already opened by the time the state is OPEN, so only the report channel
  // is of interest here.
  if (p_data->open.type != AVDT_CHAN_REPORT) return;
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_param = 1;
  cback(p_scb, peer_addr(p_scb), AVDT_REPORT_CONN_EVT, &ctrl);
}
void avdt_scb_snd_delay_rpt_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  send_cmd(p_scb, AVDT_SIG_DELAY_RPT, &p_data->msg);
}
// The report is passed to the application and then acknowledged without waiting for its decision.
// If the callback or an earlier step has left the block without a channel, a reject goes out
// through the message's own channel.
void avdt_scb_hdl_delay_rpt_cmd(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  cback(p_scb, peer_addr(p_scb), AVDT_DELAY_REPORT_EVT, as_ctrl(p_data));
  if (p_scb->p_ccb != nullptr) {
    avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_DELAY_RPT, &p_data->msg);
  } else {
    reject(p_data, AVDT_ERR_NOT_IN_USE);
  }
}
void avdt_scb_hdl_delay_rpt_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  cback(p_scb, peer_addr(p_scb), AVDT_DELAY_REPORT_CFM_EVT, as_ctrl(p_data));
}
// Marks the end as requested locally, so avdt_scb_hdl_tc_close sends UL_CLOSE and reports
// AVDT_CLOSE_CFM_EVT. Without a channel nothing is sent and the role is kept.
void avdt_scb_snd_abort_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  if (p_scb->p_ccb == nullptr) return;
  p_scb->role = AVDT_CLOSE_INT;
  tAVDT_SIG_MSG msg{};
  msg.single.seid = p_scb->peer_seid;
  send_cmd(p_scb, AVDT_SIG_ABORT, &msg);
}
// Uses the message's channel and not p_ccb, because an ABORT is also answered in IDLE, where the
// block may have no peer.
void avdt_scb_snd_abort_rsp(tAVDT_SCB*, tAVDT_SCB_EVT* p_data) {
  if (tAVDT_CCB* p_ccb = msg_ccb(p_data)) avdt_msg_send_rsp(p_ccb, AVDT_SIG_ABORT, &p_data->msg);
}
// The role is changed before sending; it is read when the channel has closed, to report the result
// as a confirmation.
void avdt_scb_snd_close_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  p_scb->role = AVDT_CLOSE_INT;
  tAVDT_SIG_MSG msg{};
  msg.single.seid = p_scb->peer_seid;
  send_cmd(p_scb, AVDT_SIG_CLOSE, &msg);
}
// Throws away queued fragments and the waiting packet before CLOSE goes out, so no media is left
// over from the stream that is ending. Both are GKI buffers owned by the block, hence each is
// freed and the pointer cleared to prevent a second free in avdt_scb_hdl_tc_close.
void avdt_scb_snd_stream_close(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  AVDT_TRACE_WARNING("avdt_scb_snd_stream_close c:%d, off:%d", p_scb->frag_q.count,
                     static_cast<int>(p_scb->next_frag_len));
  while (void* p = GKI_dequeue(&p_scb->frag_q)) GKI_freebuf(p);
  p_scb->next_frag_len = 0;
  if (p_scb->p_pkt != nullptr) GKI_freebuf(p_scb->p_pkt);
  p_scb->p_pkt = nullptr;
  avdt_scb_snd_close_req(p_scb, p_data);
}
void avdt_scb_snd_close_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // Prefers the block's own channel and falls back on the one named in the message, so an answer
  // can still go out after the block has been detached.
  tAVDT_CCB* p_ccb = p_scb->p_ccb != nullptr ? p_scb->p_ccb : msg_ccb(p_data);
  if (p_ccb != nullptr) avdt_msg_send_rsp(p_ccb, AVDT_SIG_CLOSE, &p_data->msg);
}
void avdt_scb_snd_getconfig_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  tAVDT_SIG_MSG msg{};
  msg.single.seid = p_scb->peer_seid;
  send_cmd(p_scb, AVDT_SIG_GETCONFIG, &msg);
}
void avdt_scb_snd_getconfig_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  tAVDT_CCB* p_ccb = p_scb->p_ccb != nullptr ? p_scb->p_ccb : msg_ccb(p_data);
  if (p_ccb != nullptr) avdt_msg_send_rsp(p_ccb, AVDT_SIG_GETCONFIG, &p_data->msg);
}
void avdt_scb_snd_open_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  tAVDT_SIG_MSG msg{};
  msg.single.seid = p_scb->peer_seid;
  send_cmd(p_scb, AVDT_SIG_OPEN, &msg);
}
void avdt_scb_snd_open_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // The peer began this stream, so a channel that opens is reported as AVDT_OPEN_IND_EVT.
  p_scb->role = AVDT_OPEN_ACP;
  if (p_scb->p_ccb != nullptr) {
    // The accepting side must be ready before the answer goes out, since the peer may open the
    // media channel as soon as it has read it.
    avdt_ad_open_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, AVDT_ACP);
    avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_OPEN, &p_data->msg);
  }
  avdt_scb_tc_timer(p_scb, p_data);
}
void avdt_scb_snd_reconfig_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // The request is kept because avdt_scb_hdl_reconfig_rsp needs it when the peer accepts. A null
  // p_cfg sends whatever req_cfg already holds.
  if (p_data->msg.reconfig_cmd.p_cfg != nullptr) p_scb->req_cfg = *p_data->msg.reconfig_cmd.p_cfg;
  tAVDT_SIG_MSG msg{};
  msg.reconfig_cmd.hdr.seid = p_scb->peer_seid;
  msg.reconfig_cmd.p_cfg = &p_scb->req_cfg;
  send_cmd(p_scb, AVDT_SIG_RECONFIG, &msg);
}
void avdt_scb_snd_reconfig_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  tAVDT_CCB* p_ccb = p_scb->p_ccb != nullptr ? p_scb->p_ccb : msg_ccb(p_data);
  if (p_ccb == nullptr) return;
  // A refusal leaves curr_cfg alone. Otherwise take_reconfig merges the request stored by
  // avdt_scb_hdl_reconfig_cmd before the acceptance is sent.
  if (p_data->msg.hdr.err_code != 0) {
    avdt_msg_send_rej(p_ccb, AVDT_SIG_RECONFIG, &p_data->msg);
    return;
  }
  take_reconfig(p_scb);
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_RECONFIG, &p_data->msg);
}
void avdt_scb_snd_security_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // The peer knows the stream by its own end point number, so that number is written into the
  // caller's message before it goes out.
  p_data->msg.security_cmd.hdr.seid = p_scb->peer_seid;
  send_cmd(p_scb, AVDT_SIG_SECURITY, &p_data->msg);
}
void avdt_scb_snd_security_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  tAVDT_CCB* p_ccb = p_scb->p_ccb != nullptr ? p_scb->p_ccb : msg_ccb(p_data);
  if (p_ccb == nullptr) return;
  if (p_data->msg.hdr.err_code != 0) {
    avdt_msg_send_rej(p_ccb, AVDT_SIG_SECURITY, &p_data->msg);
  } else {
    avdt_msg_send_rsp(p_ccb, AVDT_SIG_SECURITY, &p_data->msg);
  }
}
// First step of a local open. The block is taken at once though its state stays IDLE, so a
// SETCONFIG from the peer that crosses this one is refused as in use. curr_cfg is left alone until
// the peer accepts.
void avdt_scb_snd_setconfig_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  tAVDT_CCB* p_ccb = msg_ccb(p_data);
  if (p_ccb == nullptr || p_data->msg.config_cmd.p_cfg == nullptr) return;
  p_scb->in_use = true;
  p_scb->p_ccb = p_ccb;
  p_scb->peer_seid = p_data->msg.config_cmd.hdr.seid;
  p_scb->req_cfg = *p_data->msg.config_cmd.p_cfg;
  // The caller's configuration is used except for the multiplexing ids, which come from this
  // block's own registration. The report ids are replaced only if the report service is requested.
  p_scb->req_cfg.mux_tsid_media = p_scb->cs.cfg.mux_tsid_media;
  p_scb->req_cfg.mux_tcid_media = p_scb->cs.cfg.mux_tcid_media;
  if (p_scb->req_cfg.psc_mask & AVDT_PSC_REPORT) {
    p_scb->req_cfg.mux_tsid_report = p_scb->cs.cfg.mux_tsid_report;
    p_scb->req_cfg.mux_tcid_report = p_scb->cs.cfg.mux_tcid_report;
  }
  tAVDT_SIG_MSG msg{};
  msg.config_cmd.hdr.seid = p_scb->peer_seid;
  // Tells the peer which end point it is talking to: the handle doubles as the local end point
  // number.
  msg.config_cmd.int_seid = avdt_scb_to_hdl(p_scb);
  msg.config_cmd.p_cfg = &p_scb->req_cfg;
  send_cmd(p_scb, AVDT_SIG_SETCONFIG, &msg);
  avdt_ccb_event(p_ccb, AVDT_CCB_UL_OPEN_EVT, nullptr);
}
void avdt_scb_snd_setconfig_rej(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  if (p_scb->p_ccb == nullptr) return;
  // The reject must go out before avdt_scb_clr_vars, which sets p_ccb to null.
  avdt_msg_send_rej(p_scb->p_ccb, AVDT_SIG_SETCONFIG, &p_data->msg);
  avdt_scb_clr_vars(p_scb, p_data);
}
void avdt_scb_snd_setconfig_rsp(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  if (p_scb->p_ccb == nullptr) return;
  // The application has accepted, so the configuration stored by avdt_scb_hdl_setconfig_cmd takes
  // effect and a later GETCONFIG will return it.
  p_scb->curr_cfg = p_scb->req_cfg;
  avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_SETCONFIG, &p_data->msg);
}
void avdt_scb_snd_tc_close(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  // The report channel is closed first, because the end of the media channel finishes the stream
  // and clears p_ccb, which this call still needs.
  if (p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT) avdt_ad_close_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb);
  // Without this check the block would stay in CLOSING, waiting for an event that no channel can
  // send. The TC_CLOSE event made here leads through avdt_scb_hdl_tc_close to IDLE, and may
  // release the block before this function returns.
  if (avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb) == nullptr) {
    // No media channel to wait for: it is closed already.
    tAVDT_SCB_EVT ev{};
    ev.close.old_tc_state = AVDT_AD_ST_UNUSED;
    ev.close.tcid = avdt_ad_type_to_tcid(AVDT_CHAN_MEDIA, p_scb);
    ev.close.type = AVDT_CHAN_MEDIA;
    avdt_scb_event(p_scb, AVDT_SCB_TC_CLOSE_EVT, &ev);
    return;
  }
  avdt_ad_close_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
}
// Reports a request that does not fit the state. curr_evt tells which request it was: an
// API_OPEN_REQ in STREAM is event 5 and gives AVDT_OPEN_CFM_EVT with AVDT_ERR_BAD_STATE. Events
// past the end of the table give 0.
void avdt_scb_cb_err(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  const uint8_t evt = p_scb->curr_evt < sizeof(avdt_scb_cback_evt) ? avdt_scb_cback_evt[p_scb->curr_evt] : 0;
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_code = AVDT_ERR_BAD_STATE;
  cback(p_scb, nullptr, evt, &ctrl);
}
void avdt_scb_cong_state(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) { p_scb->cong = p_data->llcong; }
void avdt_scb_rej_state(tAVDT_SCB*, tAVDT_SCB_EVT* p_data) { reject(p_data, AVDT_ERR_BAD_STATE); }
void avdt_scb_rej_not_in_use(tAVDT_SCB*, tAVDT_SCB_EVT* p_data) { reject(p_data, AVDT_ERR_NOT_IN_USE); }
// Only notes the wish. Releasing the block now would lose the peer and role that are still needed
// to end the stream, so avdt_scb_hdl_tc_close does it later.
void avdt_scb_set_remove(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) { p_scb->remove = true; }

// Must keep the order of the action enum, since avdt_scb_event uses the number from the row as the
// index. The actions on packets, such as avdt_scb_hdl_pkt and avdt_scb_hdl_write_req, are declared
// elsewhere.
const tAVDT_SCB_ACTION avdt_scb_action[AVDT_SCB_NUM_ACTIONS] = {
    avdt_scb_hdl_abort_cmd,      avdt_scb_hdl_abort_rsp,     avdt_scb_hdl_close_cmd,    avdt_scb_hdl_close_rsp,
    avdt_scb_hdl_getconfig_cmd,  avdt_scb_hdl_getconfig_rsp, avdt_scb_hdl_open_cmd,     avdt_scb_hdl_open_rej,
    avdt_scb_hdl_open_rsp,       avdt_scb_hdl_pkt,           avdt_scb_drop_pkt,         avdt_scb_hdl_reconfig_cmd,
    avdt_scb_hdl_reconfig_rsp,   avdt_scb_hdl_security_cmd,  avdt_scb_hdl_security_rsp, avdt_scb_hdl_setconfig_cmd,
    avdt_scb_hdl_setconfig_rej,  avdt_scb_hdl_setconfig_rsp, avdt_scb_hdl_start_cmd,    avdt_scb_hdl_start_rsp,
    avdt_scb_hdl_suspend_cmd,    avdt_scb_hdl_suspend_rsp,   avdt_scb_hdl_tc_close,     avdt_scb_hdl_tc_close_sto,
    avdt_scb_hdl_tc_open,        avdt_scb_hdl_tc_open_sto,   avdt_scb_snd_delay_rpt_req, avdt_scb_hdl_delay_rpt_cmd,
    avdt_scb_hdl_delay_rpt_rsp,  avdt_scb_hdl_write_req,     avdt_scb_snd_abort_req,    avdt_scb_snd_abort_rsp,
    avdt_scb_snd_close_req,      avdt_scb_snd_stream_close,  avdt_scb_snd_close_rsp,    avdt_scb_snd_getconfig_req,
    avdt_scb_snd_getconfig_rsp,  avdt_scb_snd_open_req,      avdt_scb_snd_open_rsp,     avdt_scb_snd_reconfig_req,
    avdt_scb_snd_reconfig_rsp,   avdt_scb_snd_security_req,  avdt_scb_snd_security_rsp, avdt_scb_snd_setconfig_req,
    avdt_scb_snd_setconfig_rej,  avdt_scb_snd_setconfig_rsp, avdt_scb_snd_tc_close,     avdt_scb_cb_err,
    avdt_scb_cong_state,         avdt_scb_rej_state,         avdt_scb_rej_in_use,       avdt_scb_rej_not_in_use,
    avdt_scb_set_remove,         avdt_scb_free_pkt,          avdt_scb_clr_pkt,          avdt_scb_chk_snd_pkt,
    avdt_scb_tc_timer,           avdt_scb_clr_vars,          avdt_scb_dealloc};

}  // namespace

// Blocks in use are released one by one before the table is cleared. Clearing alone would lose the
// only pointers to queued buffers and wipe timer entries that are still running.
void avdt_scb_init() {
  for (tAVDT_SCB& s : avdt_cb.scb) {
    if (s.allocated) avdt_scb_dealloc(&s, nullptr);
  }
  std::memset(avdt_cb.scb, 0, sizeof(avdt_cb.scb));
  avdt_cb.p_scb_act = avdt_scb_action;
}

// Takes the first unused block and returns null when all are taken. p_cs must not be null; its
// content is copied, so the caller need not keep it.
tAVDT_SCB* avdt_scb_alloc(const tAVDT_CS* p_cs) {
  for (tAVDT_SCB& s : avdt_cb.scb) {
    if (s.allocated) continue;
    std::memset(&s, 0, sizeof(s));
    s.allocated = true;
    s.cs = *p_cs;
    GKI_init_q(&s.frag_q);
    // Lets whoever handles the timeout get from the timer entry back to this block.
    s.timer_entry.param = reinterpret_cast<uintptr_t>(&s);
    // The channel ids depend on which block was given out, so they can be filled in only now and
    // not by the caller.
    if (s.cs.cfg.psc_mask & AVDT_PSC_MUX) {
      s.cs.cfg.mux_tcid_media = avdt_ad_type_to_tcid(AVDT_CHAN_MEDIA, &s);
      if (s.cs.cfg.psc_mask & AVDT_PSC_REPORT) s.cs.cfg.mux_tcid_report = avdt_ad_type_to_tcid(AVDT_CHAN_REPORT, &s);
    }
    AVDT_TRACE_DEBUG("avdt_scb_alloc hdl=%d, psc_mask:0x%x", avdt_scb_to_hdl(&s), s.cs.cfg.psc_mask);
    return &s;
  }
  AVDT_TRACE_WARNING("Out of scbs");
  return nullptr;
}

// Has the signature of an action so that the table can call it as DEALLOC; the event data is not
// used. The timer and buffers go first, because clearing the block wipes the entry and the
// pointers. It also clears allocated, which avdt_scb_event tests before a second action.
void avdt_scb_dealloc(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  AVDT_TRACE_DEBUG("avdt_scb_dealloc hdl=%d", avdt_scb_to_hdl(p_scb));
  btu_stop_timer(&p_scb->timer_entry);
  while (void* p = GKI_dequeue(&p_scb->frag_q)) GKI_freebuf(p);
  if (p_scb->p_pkt != nullptr) GKI_freebuf(p_scb->p_pkt);
  std::memset(p_scb, 0, sizeof(*p_scb));
}

// Position in the table plus 1, so the first block has handle 1 and 0 can mean none. The pointer
// must point into avdt_cb.scb.
uint8_t avdt_scb_to_hdl(const tAVDT_SCB* p_scb) { return static_cast<uint8_t>(p_scb - avdt_cb.scb + 1); }

// Reverse of avdt_scb_to_hdl, with checks, so a number received from a peer may be passed in.
// Handle 0, one above AVDT_NUM_SEPS and one whose block is unused all give null.
tAVDT_SCB* avdt_scb_by_hdl(uint8_t hdl) {
  if (hdl < 1 || hdl > AVDT_NUM_SEPS) {
    AVDT_TRACE_DEBUG("scb hdl %d out of range", hdl);
    return nullptr;
  }
  tAVDT_SCB* p = &avdt_cb.scb[hdl - 1];
  if (!p->allocated) {
    AVDT_TRACE_DEBUG("scb hdl %d not allocated", hdl);
    return nullptr;
  }
  return p;
}

// Checks a list of local handles before a command on several streams. Returns 0 if all pass,
// otherwise the first that fails, with the reason in p_err_code. state selects the stream state
// required: with 2, a block in OPEN gives AVDT_ERR_BAD_STATE, and one in STREAM with
// AVDT_NSC_SUSPEND set gives AVDT_ERR_NSC. Entries past AVDT_MAX_SEIDS_LIST are not looked at.
uint8_t avdt_scb_verify(tAVDT_CCB* p_ccb, uint8_t state, const uint8_t* p_seid, uint16_t num_seid, uint8_t* p_err_code) {
  static constexpr uint8_t want_st[] = {AVDT_SCB_OPEN_ST, AVDT_SCB_STREAM_ST, AVDT_SCB_STREAM_ST, AVDT_SCB_OPEN_ST};
  static constexpr uint8_t nsc_bit[] = {0, 0, AVDT_NSC_SUSPEND, 0};
  AVDT_TRACE_DEBUG("avdt_scb_verify state %d", state);
  *p_err_code = 0;
  // Guards the two arrays, which have four entries each.
  if (state > 3) {
    *p_err_code = AVDT_ERR_BAD_STATE;
    return num_seid > 0 ? p_seid[0] : 0xFF;
  }
  for (uint16_t i = 0; i < num_seid && i < AVDT_MAX_SEIDS_LIST; ++i) {
    tAVDT_SCB* p_scb = avdt_scb_by_hdl(p_seid[i]);
    uint8_t err = 0;
    // A block that belongs to another channel counts as a bad state, so one peer cannot act on a
    // stream held by another.
    if (p_scb == nullptr || p_scb->p_ccb != p_ccb || p_scb->state != want_st[state]) {
      err = AVDT_ERR_BAD_STATE;
    } else if (p_scb->cs.nsc_mask & nsc_bit[state]) {
      err = AVDT_ERR_NSC;
    }
    if (err != 0) {
      *p_err_code = err;
      // A failing entry of 0 is returned as 0xFF, because 0 would tell the caller that everything
      // passed.
      const uint8_t ret = p_seid[i] != 0 ? p_seid[i] : 0xFF;
      AVDT_TRACE_DEBUG("avdt_scb_verify state %d, nsc_mask0x%x, ret: %d", state,
                       p_scb != nullptr ? p_scb->cs.nsc_mask : 0, ret);
      return ret;
    }
  }
  return 0;
}

// Replaces local handles by the peer's numbers in place, so a caller that still needs the handles
// must use or copy them first. An entry without an allocated block keeps its value.
void avdt_scb_peer_seid_list(tAVDT_MULTI* p_multi) {
  for (uint8_t i = 0; i < p_multi->num_seps && i < AVDT_MAX_SEIDS_LIST; ++i) {
    if (tAVDT_SCB* p_scb = avdt_scb_by_hdl(p_multi->seid_list[i])) p_multi->seid_list[i] = p_scb->peer_seid;
  }
}

// Entry point for every event of a stream. Looks up the cell for the current state, stores the
// next state and runs up to two actions. Actions raise further events through this same function,
// so calls may nest. An event for a null block or with a number out of range is dropped.
void avdt_scb_event(tAVDT_SCB* p_scb, uint8_t event, tAVDT_SCB_EVT* p_data) {
  if (p_scb == nullptr || event >= AVDT_SCB_NUM_EVT || p_scb->state >= AVDT_SCB_NUM_ST) return;
  if (avdt_trace_level.load(std::memory_order_relaxed) > 3) {
    LogMsg(kAvdtDbg, "SCB hdl=%d event=%d/%s state=%s", avdt_scb_to_hdl(p_scb), event, avdt_scb_evt_str[event],
           avdt_scb_st_str[p_scb->state]);
  }
  // Lets actions read p_data without a null check. The zeroed event lives only until this call
  // returns.
  tAVDT_SCB_EVT empty{};
  if (p_data == nullptr) p_data = &empty;
  p_scb->curr_evt = event;
  const tROW r = (*avdt_scb_st_tbl[p_scb->state])[event];
  // Stored before the actions so that a nested event sees the new state and its result is not
  // overwritten. Example: ABORT_CMD in STREAM stores STREAM again, the first action raises
  // API_ABORT_RSP, which stores CLOSING, and CLOSING is still there when the outer CLR_PKT runs.
  p_scb->state = r.next;
  if (r.a1 != IGN) avdt_cb.p_scb_act[r.a1](p_scb, p_data);
  // The first action may have released the block, for instance when SND_TC_CLOSE finds no media
  // channel and a REMOVE is pending. The second action is then skipped.
  if (r.a2 != IGN && p_scb->allocated) avdt_cb.p_scb_act[r.a2](p_scb, p_data);
}

// Both name functions give "?" for a number outside their table, so they can be used on unchecked
// values.
const char* avdt_scb_st_name(uint8_t state) { return state < AVDT_SCB_NUM_ST ? avdt_scb_st_str[state] : "?"; }
const char* avdt_scb_evt_name(uint8_t event) { return event < AVDT_SCB_NUM_EVT ? avdt_scb_evt_str[event] : "?"; }
