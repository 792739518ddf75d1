// The AG's AT command handling: the HSP and HFP command tables and their
// callbacks, the result writers, the application's results with the
// call-progress logic that drives the audio link, the ring timer and the
// pass-through answers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profiles/ag/bta_ag_int.h"
#include "runtime/gki/utl.h"

namespace {

// Turns parsed AT commands into answers and application events, and application results into
// result lines and audio link changes. The parser calls a callback with a table row index; the
// callback answers at once, or passes an event up through bta_ag_app_val and leaves the answer to
// a later bta_ag_result. The control block carries the state both directions share: peer features,
// last indicator values, act_timer and post_sco. When audio must open or close before the unit is
// told something, post_sco records what is left to do, and bta_ag_post_sco_open or
// bta_ag_post_sco_close finishes it.
constexpr tBTA_AG_AT_CMD bta_ag_hsp_cmd[] = {
    {"+CKPD", BTA_AG_AT_SET, BTA_AG_AT_INT, 200, 200},
    {"+VGS", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 15},
    {"+VGM", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 15},
    {"", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
};
// These are row indexes of the table above, which the parser passes as cmd, and they also index
// bta_ag_hsp_cb_evt: a new row has to be added to all three at the same place.
enum { HSP_CKPD = 0, HSP_VGS, HSP_VGM };

// The parser stops at the first row that matches. It checks min and max only for a set command
// with an integer format: AT+VGS=16 is refused before any callback here sees it, while the limits
// on string rows such as +CHLD and +BIA are not applied, so their arguments are checked in
// bta_ag_at_hfp_cback.
constexpr tBTA_AG_AT_CMD bta_ag_hfp_cmd[] = {
    {"A", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"D", BTA_AG_AT_NONE | BTA_AG_AT_FREE, BTA_AG_AT_STR, 0, 0},
    {"+VGS", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 15},
    {"+VGM", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 15},
    {"+CCWA", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 1},
    {"+CHLD", BTA_AG_AT_SET | BTA_AG_AT_TEST, BTA_AG_AT_STR, 0, 4},
    {"+CHUP", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+CIND", BTA_AG_AT_READ | BTA_AG_AT_TEST, BTA_AG_AT_STR, 0, 0},
    {"+CLIP", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 1},
    {"+CMER", BTA_AG_AT_SET, BTA_AG_AT_STR, 0, 0},
    {"+VTS", BTA_AG_AT_SET, BTA_AG_AT_STR, 0, 0},
    {"+BINP", BTA_AG_AT_SET, BTA_AG_AT_INT, 1, 1},
    {"+BLDN", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+BVRA", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 1},
    {"+BRSF", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 32767},
    {"+NREC", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 0},
    {"+CNUM", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+BTRH", BTA_AG_AT_SET | BTA_AG_AT_READ, BTA_AG_AT_INT, 0, 2},
    {"+CLCC", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+COPS", BTA_AG_AT_SET | BTA_AG_AT_READ, BTA_AG_AT_STR, 0, 0},
    {"+CMEE", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 1},
    {"+BIA", BTA_AG_AT_SET, BTA_AG_AT_STR, 0, 20},
    {"+CBC", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 100},
    {"+BCC", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
    {"+BCS", BTA_AG_AT_SET, BTA_AG_AT_INT, 0, 32767},
    {"+BAC", BTA_AG_AT_SET, BTA_AG_AT_STR, 0, 0},
    {"", BTA_AG_AT_NONE, BTA_AG_AT_STR, 0, 0},
};
enum {
  HFP_A = 0, HFP_D, HFP_VGS, HFP_VGM, HFP_CCWA, HFP_CHLD, HFP_CHUP, HFP_CIND, HFP_CLIP, HFP_CMER, HFP_VTS, HFP_BINP,
  HFP_BLDN, HFP_BVRA, HFP_BRSF, HFP_NREC, HFP_CNUM, HFP_BTRH, HFP_CLCC, HFP_COPS, HFP_CMEE, HFP_BIA, HFP_CBC, HFP_BCC,
  HFP_BCS, HFP_BAC
};

constexpr uint8_t bta_ag_hsp_cb_evt[] = {BTA_AG_AT_CKPD_EVT, BTA_AG_SPK_EVT, BTA_AG_MIC_EVT};
// One event per command row, where 0 means none. The HFP callback also sets its own copy to 0 once
// it has refused a command or dealt with it alone.
constexpr uint8_t bta_ag_hfp_cb_evt[] = {10, 11, 7, 8, 0, 12, 13, 14, 0, 0, 15, 16, 17,
                                         18, 0, 19, 20, 21, 22, 23, 0, 0, 25, 0, 0, 0};
// The command table's last row is its empty end marker, hence the minus one: 27 rows need 26
// events.
static_assert(sizeof(bta_ag_hfp_cb_evt) == sizeof(bta_ag_hfp_cmd) / sizeof(bta_ag_hfp_cmd[0]) - 1);

// Result table.
enum : uint8_t { FMT_NONE = 0, FMT_INT = 1, FMT_STR = 2 };
struct tBTA_AG_RESULT {
  const char* p_res;
  uint8_t fmt;
};
enum : uint8_t {
  RES_OK = 0, RES_ERROR, RES_RING, RES_VGS, RES_VGM, RES_CCWA, RES_CHLD, RES_CIND, RES_CLIP, RES_CIEV, RES_BINP,
  RES_BVRA, RES_BRSF, RES_BSIR, RES_CNUM, RES_BTRH, RES_CLCC, RES_COPS, RES_CMEE, RES_BCS, RES_UNAT
};
// Indexed by the RES_ codes, so the order must match theirs. The last row has no name: the
// application's text then makes up the whole line.
constexpr tBTA_AG_RESULT bta_ag_result_tbl[] = {
    {"OK", FMT_NONE},       {"ERROR", FMT_NONE},    {"RING", FMT_NONE},    {"+VGS: ", FMT_INT},
    {"+VGM: ", FMT_INT},    {"+CCWA: ", FMT_STR},   {"+CHLD: ", FMT_STR},  {"+CIND: ", FMT_STR},
    {"+CLIP: ", FMT_STR},   {"+CIEV: ", FMT_STR},   {"+BINP: ", FMT_STR},  {"+BVRA: ", FMT_INT},
    {"+BRSF: ", FMT_INT},   {"+BSIR: ", FMT_INT},   {"+CNUM: ", FMT_STR},  {"+BTRH: ", FMT_INT},
    {"+CLCC: ", FMT_STR},   {"+COPS: ", FMT_STR},   {"+CME ERROR: ", FMT_INT}, {"+BCS: ", FMT_INT},
    {"", FMT_STR},
};
constexpr uint8_t bta_ag_trans_result[BTA_AG_NUM_RES] = {RES_VGS, RES_VGM, RES_BSIR, RES_CIND, RES_BINP, RES_CIEV,
                                                         RES_BVRA, RES_CNUM, RES_BTRH, RES_CLCC, RES_COPS, RES_OK,
                                                         RES_OK, RES_CCWA, RES_OK, RES_OK, RES_OK, RES_OK, RES_OK,
                                                         RES_OK, RES_UNAT};
// The callsetup value that follows each result: 1 for an incoming or waiting call, 2 for an
// outgoing call started, 3 for one alerting, and 0 for the others, which ends the setup phase.
constexpr uint8_t bta_ag_callsetup_ind_tbl[BTA_AG_NUM_RES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 0,
                                                              0, 0, 0, 0};

enum : uint16_t { BTA_AG_ERR_OP_NOT_SUPPORTED = 4, BTA_AG_ERR_INV_CHAR_IN_TSTR = 21, BTA_AG_ERR_INVALID_INDEX = 25,
                  BTA_AG_ERR_INV_CHAR_IN_DSTR = 27 };

// One result line into the port: "\r\n", the row's text, its argument, "\r\n".
void bta_ag_send_result(tBTA_AG_SCB* p_scb, uint8_t code, const char* p_arg, int16_t int_arg) {
  char buf[BTA_AG_AT_MAX_LEN + 24];
  const tBTA_AG_RESULT& r = bta_ag_result_tbl[code];
  int n = std::snprintf(buf, sizeof(buf), "\r\n%s", r.p_res);
  // In "\r\n+VGS: " index 6 is the colon, so a headset gets "+VGS= 7" where a hands-free unit gets
  // "+VGS: 7".
  if (p_scb->conn_service == BTA_AG_HSP && (code == RES_VGS || code == RES_VGM)) buf[6] = '=';
  if (r.fmt == FMT_INT) {
    n += std::snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), "%d", int_arg);
  } else if (r.fmt == FMT_STR && p_arg != nullptr) {
    // Texts are cut so that the line always ends with its CR LF.
    n += std::snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n) - 2, "%s", p_arg);
    // snprintf returns the length the uncut text would have had, so after a cut n must be pulled
    // back to what was written: 533 of the 536 bytes, leaving room for CR, LF and the terminator.
    if (n > static_cast<int>(sizeof(buf)) - 3) n = static_cast<int>(sizeof(buf)) - 3;
  }
  n += std::snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), "\r\n");
  bta_ag_port_write(p_scb, buf, static_cast<uint16_t>(n));
}

void bta_ag_send_ok(tBTA_AG_SCB* p_scb) { bta_ag_send_result(p_scb, RES_OK, nullptr, 0); }

// The code reaches the unit only on a hands-free link that turned on AT+CMEE=1: error 4 is then
// sent as "+CME ERROR: 4", otherwise as plain "ERROR".
void bta_ag_send_error(tBTA_AG_SCB* p_scb, int16_t errcode) {
  if (p_scb->conn_service == BTA_AG_HFP && p_scb->cmee_enabled) {
    bta_ag_send_result(p_scb, RES_CMEE, nullptr, errcode);
  } else {
    bta_ag_send_result(p_scb, RES_ERROR, nullptr, 0);
  }
}

// Sends one indicator unless the unit masked it with +BIA; call, callsetup and callheld cannot be
// masked. For these three the last value is kept, and a repeat is dropped unless on_demand is set.
// The value is stored even while +CMER reporting is off, so later comparisons stay right. The id
// range is tested first, which keeps the shift within the 32-bit mask.
void bta_ag_send_ind(tBTA_AG_SCB* p_scb, uint16_t id, uint16_t value, BOOLEAN on_demand) {
  if (id >= 1 && id <= 20 && (p_scb->bia_masked_out & (1u << id)) && id != BTA_AG_IND_CALL &&
      id != BTA_AG_IND_CALLSETUP && id != BTA_AG_IND_CALLHELD) {
    return;
  }
  if (id == BTA_AG_IND_CALL) {
    if (!on_demand && p_scb->call_ind == value) return;
    p_scb->call_ind = static_cast<uint8_t>(value);
  } else if (id == BTA_AG_IND_CALLSETUP) {
    if (!on_demand && p_scb->callsetup_ind == value) return;
    p_scb->callsetup_ind = static_cast<uint8_t>(value);
  } else if (id == BTA_AG_IND_CALLHELD) {
    if (!on_demand && p_scb->callheld_ind == value) return;
    p_scb->callheld_ind = static_cast<uint8_t>(value);
  }
  if (p_scb->cmer_enabled) {
    char str[16];
    std::snprintf(str, sizeof(str), "%u,%u", id, value);
    bta_ag_send_result(p_scb, RES_CIEV, str, 0);
  }
}

// The record is a local variable, so its pointer is good only during the callback. A null p_arg
// leaves an empty text, and a text longer than the field is cut.
void bta_ag_app_val(tBTA_AG_SCB* p_scb, uint8_t event, const char* p_arg, uint16_t num, uint8_t idx) {
  tBTA_AG_VAL val{};
  val.hdr.handle = bta_ag_scb_to_idx(p_scb);
  val.hdr.app_id = p_scb->app_id;
  if (p_arg != nullptr) std::snprintf(val.str, sizeof(val.str), "%s", p_arg);
  val.num = num;
  val.idx = idx;
  bta_ag_app_cback(event, reinterpret_cast<tBTA_AG*>(&val));
}

// +CMER=mode,keyp,disp,ind: up to four integers, missing ones -1.
void parse_cmer(const char* p_s, int v[4]) {
  for (int i = 0; i < 4; ++i) v[i] = -1;
  int i = 0;
  const char* p = p_s;
  while (i < 4 && *p != '\0') {
    const char* q = std::strchr(p, ',');
    const size_t n = q != nullptr ? static_cast<size_t>(q - p) : std::strlen(p);
    char tmp[8] = {};
    // An empty field, or one over seven characters, stays -1: "3,,,1" gives 3, -1, -1, 1, which
    // the +CMER handling accepts because it tests only the first and last.
    if (n > 0 && n < sizeof(tmp)) {
      std::memcpy(tmp, p, n);
      v[i] = utl_str2int(tmp);
    }
    ++i;
    if (q == nullptr) break;
    p = q + 1;
  }
}

// +BIA: the new mask, or false for a bad argument.
bool parse_bia(const char* p_s, uint32_t old_mask, uint32_t* p_mask) {
  uint32_t mask = old_mask;
  int ind = 1;
  const char* p = p_s;
  for (;;) {
    // The field's position is the indicator id, so a 21st field, even an empty one after a
    // trailing comma, spoils the list.
    if (ind > 20) return false;
    const char* q = std::strchr(p, ',');
    const size_t n = q != nullptr ? static_cast<size_t>(q - p) : std::strlen(p);
    if (n > 1) return false;
    // A set bit means masked, so '0' sets and '1' clears, and an empty field keeps the old state.
    // With an old mask of 0x4, "1,,0" clears bit 1, leaves bit 2 and sets bit 3, giving 0xC. The
    // result is written only when the whole list is good, so a bad one changes nothing.
    if (n == 1) {
      if (*p == '0') {
        mask |= 1u << ind;
      } else if (*p == '1') {
        mask &= ~(1u << ind);
      } else {
        return false;
      }
    }
    if (q == nullptr) break;
    p = q + 1;
    ++ind;
  }
  *p_mask = mask;
  return true;
}

void bta_ag_ring_now(tBTA_AG_SCB* p_scb) { bta_ag_send_ring(p_scb, nullptr); }

void bta_ag_call_open_sco(tBTA_AG_SCB* p_scb) { bta_ag_sco_open(p_scb, nullptr); }
void bta_ag_call_close_sco(tBTA_AG_SCB* p_scb) { bta_ag_sco_close(p_scb, nullptr); }

}  // namespace

// Both tables have the headset entry first and the hands-free entry second; an AT parser must be
// given the command table and callback of the same index.
const tBTA_AG_AT_CMD* const bta_ag_at_tbl[BTA_AG_NUM_IDX] = {bta_ag_hsp_cmd, bta_ag_hfp_cmd};
tBTA_AG_AT_CMD_CBACK* const bta_ag_at_cback_tbl[BTA_AG_NUM_IDX] = {bta_ag_at_hsp_cback, bta_ag_at_hfp_cback};

// Worked out anew at each call, since it depends on the other control blocks as well as on the
// flag the application set.
BOOLEAN bta_ag_inband_enabled(const tBTA_AG_SCB* p_scb) {
  return p_scb->inband_enabled && !bta_ag_other_scb_open(p_scb) ? TRUE : FALSE;
}

void bta_ag_at_hsp_cback(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg) {
  auto* p_scb = static_cast<tBTA_AG_SCB*>(p_user);
  AG_DEBUG("AT cmd:%d arg_type:%d arg:%d arg:%s", cmd, arg_type, int_arg, p_arg);
  // The OK goes out before the event, so anything the application sends from within its callback
  // follows it on the link.
  bta_ag_send_ok(p_scb);
  bta_ag_app_val(p_scb, bta_ag_hsp_cb_evt[cmd], p_arg, static_cast<uint16_t>(int_arg), 0);
}

// Handles one command whose argument type, and integer range if it has one, the parser has already
// checked. Each case answers, refuses, or leaves the answer to the application; the event is then
// passed up unless it was set to 0. num carries the integer argument and idx the call index of
// +CHLD.
void bta_ag_at_hfp_cback(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg) {
  auto* p_scb = static_cast<tBTA_AG_SCB*>(p_user);
  AG_DEBUG("HFP AT cmd:%d arg_type:%d arg:%d arg:%s", cmd, arg_type, int_arg, p_arg);
  uint8_t event = bta_ag_hfp_cb_evt[cmd];
  uint16_t num = static_cast<uint16_t>(int_arg);
  uint8_t idx = 0;
  const tBTA_AG_FEAT feat = p_scb->features;
  switch (cmd) {
    case HFP_A:
    case HFP_VGS:
    case HFP_VGM:
    case HFP_CHUP:
    case HFP_CBC:
      bta_ag_send_ok(p_scb);
      break;
    // Three forms are told apart by the first character: ">" asks for a memory location and needs
    // digits after it, "V" needs the VoIP feature on both sides, and the rest must be a dial
    // string. An accepted one gets no OK here, only the event.
    case HFP_D:
      if (p_arg[0] == '>') {
        if (!utl_isintstr(p_arg + 1)) {
          bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_DSTR);
          event = 0;
        }
      } else if (p_arg[0] == 'V') {
        if (!(p_scb->peer_features & BTA_AG_PEER_FEAT_VOIP) || !(feat & BTA_AG_FEAT_VOIP)) {
          bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
          event = 0;
        }
      } else if (!utl_isdialstr(p_arg)) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_DSTR);
        event = 0;
      }
      break;
    case HFP_CCWA:
      p_scb->ccwa_enabled = static_cast<uint8_t>(int_arg);
      bta_ag_send_ok(p_scb);
      break;
    case HFP_CHLD:
      if (arg_type == BTA_AG_AT_TEST) {
        // The texts with call indexes are offered only if the unit is newer than version 1.4 and
        // both sides have enhanced call control.
        const bool ecc = p_scb->peer_version > 0x0104 && (feat & BTA_AG_FEAT_ECC) &&
                         (p_scb->peer_features & BTA_AG_PEER_FEAT_ECC);
        bta_ag_send_result(p_scb, RES_CHLD, ecc ? p_bta_ag_cfg->chld_val_ecc : p_bta_ag_cfg->chld_val, 0);
        bta_ag_send_ok(p_scb);
        // With three-way calling on both sides, this query is the step that opens the service
        // connection; the +CMER case leaves it to this one.
        bta_ag_svc_conn_open(p_scb, nullptr);
        event = 0;
      } else {
        // Characters after the first form the call index: "21" gives action 2 and index 1, while
        // "2" alone gives -1 and leaves idx at 0. An index from 0 to 254 is refused unless both
        // sides have enhanced call control.
        const int16_t v = p_arg[0] != '\0' && p_arg[1] != '\0' ? utl_str2int(p_arg + 1) : -1;
        if (v >= 0 && v <= 254) {
          idx = static_cast<uint8_t>(v);
          if (!(feat & BTA_AG_FEAT_ECC) || !(p_scb->peer_features & BTA_AG_PEER_FEAT_ECC)) {
            bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
            event = 0;
            break;
          }
        }
        if (p_arg[0] == '2') {
          for (auto& scb : bta_ag_cb.scb) {
            // The value 3 matches no real callheld state (0 to 2), so the next callheld indicator
            // is sent even if it equals the last one. After a swap of two calls it is 1 again, and
            // bta_ag_send_ind would otherwise drop it as a repeat.
            if (scb.in_use && scb.call_ind == 1 && scb.callsetup_ind == 0) scb.callheld_ind = 3;
          }
        }
      }
      break;
    case HFP_CIND:
      if (arg_type == BTA_AG_AT_TEST) {
        bta_ag_send_result(p_scb, RES_CIND, p_bta_ag_cfg->cind_info, 0);
        bta_ag_send_ok(p_scb);
        event = 0;
      }
      break;
    case HFP_CLIP:
      p_scb->clip_enabled = static_cast<uint8_t>(int_arg);
      bta_ag_send_ok(p_scb);
      break;
    case HFP_CMER: {
      int v[4];
      parse_cmer(p_arg, v);
      if (v[0] < 0 || v[3] < 0) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INVALID_INDEX);
        break;
      }
      // Only mode 3 with ind 0 or 1 changes the reporting; other non-negative values are answered
      // with OK but have no effect.
      if (v[0] == 3 && (v[3] == 0 || v[3] == 1)) p_scb->cmer_enabled = static_cast<uint8_t>(v[3]);
      bta_ag_send_ok(p_scb);
      // Without three-way calling on both sides no +CHLD=? is waited for, so the service
      // connection opens here. The test relies on the peer features that +BRSF stored earlier.
      if (!p_scb->svc_conn && !((feat & BTA_AG_FEAT_3WAY) && (p_scb->peer_features & BTA_AG_PEER_FEAT_3WAY))) {
        bta_ag_svc_conn_open(p_scb, nullptr);
      }
      break;
    }
    case HFP_VTS:
      if (std::strlen(p_arg) == 1) {
        bta_ag_send_ok(p_scb);
      } else {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INVALID_INDEX);
        event = 0;
      }
      break;
    case HFP_BINP:
    case HFP_CLCC:
      // When the feature is there no OK is sent yet: the application's result brings the text and
      // the final OK through bta_ag_text_result.
      if (!(feat & (cmd == HFP_BINP ? BTA_AG_FEAT_VTAG : BTA_AG_FEAT_ECS))) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        event = 0;
      }
      break;
    case HFP_BVRA:
    case HFP_NREC:
      if (feat & (cmd == HFP_BVRA ? BTA_AG_FEAT_VREC : BTA_AG_FEAT_ECNR)) {
        bta_ag_send_ok(p_scb);
      } else {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        event = 0;
      }
      break;
    case HFP_BRSF:
      // All of the unit's feature bits are kept; the answer tells ours.
      p_scb->peer_features = static_cast<uint16_t>(int_arg);
      // The mask keeps the low eleven feature bits; BTRH, UNAT and NOSCO lie at 0x10000 and above
      // and are settings of this side, not told to the unit.
      bta_ag_send_result(p_scb, RES_BRSF, nullptr, static_cast<int16_t>(feat & 0x07FF));
      bta_ag_send_ok(p_scb);
      break;
    case HFP_BTRH:
      if (!(feat & BTA_AG_FEAT_BTRH)) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        event = 0;
      } else if (arg_type == BTA_AG_AT_SET) {
        // The new hold state concerns each control block in use, so all of them get the +BTRH
        // line, but only the asking one gets the OK.
        for (auto& scb : bta_ag_cb.scb) {
          if (scb.in_use) bta_ag_send_result(&scb, RES_BTRH, nullptr, int_arg);
        }
        bta_ag_send_ok(p_scb);
      } else {
        // A set command carries 0 to 2, so 3 tells the application that this is a read, which it
        // answers with BTA_AG_BTRH_RES.
        num = 3;
      }
      break;
    case HFP_COPS:
      if (arg_type == BTA_AG_AT_SET) {
        bta_ag_send_ok(p_scb);
        event = 0;
      }
      break;
    case HFP_CMEE:
      if (feat & BTA_AG_FEAT_EXTERR) {
        p_scb->cmee_enabled = static_cast<uint8_t>(int_arg);
        bta_ag_send_ok(p_scb);
      } else {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
      }
      event = 0;
      break;
    case HFP_BIA: {
      uint32_t mask = 0;
      if (parse_bia(p_arg, p_scb->bia_masked_out, &mask)) {
        // The mask takes effect only after the whole list was accepted.
        p_scb->bia_masked_out = mask;
        bta_ag_send_ok(p_scb);
      } else {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_TSTR);
      }
      event = 0;
      break;
    }
    default:  // +BCC, +BCS, +BAC: no answer and no event
      event = 0;
      break;
  }
  if (event != 0) bta_ag_app_val(p_scb, event, p_arg, num, idx);
}

// A known command with a bad argument arrives with unknown FALSE and a null text, so it gets an
// error even when the application takes unknown commands. The text passed up starts after "AT",
// except for a line ended by 0x1A or 0x1B, which comes whole.
void bta_ag_at_err_cback(void* p_user, BOOLEAN unknown, char* p_arg) {
  auto* p_scb = static_cast<tBTA_AG_SCB*>(p_user);
  if (unknown && (p_arg == nullptr || p_arg[0] == '\0')) {
    AG_DEBUG("Empty AT cmd string received");
    bta_ag_send_ok(p_scb);
    return;
  }
  if (unknown && (p_scb->features & BTA_AG_FEAT_UNAT)) {
    bta_ag_app_val(p_scb, BTA_AG_AT_UNAT_EVT, p_arg, 0, 0);
    return;
  }
  bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
}

// Brings call and callsetup to the values that follow from the result and sends only those that
// changed. Call goes first: when an incoming call is answered, the unit gets "1,1" and then "2,0",
// and never sees both at 0 in between. Both values are stored even with reporting off. Results
// that say nothing about an active call keep the call value.
void bta_ag_send_call_inds(tBTA_AG_SCB* p_scb, uint8_t result) {
  uint8_t call = p_scb->call_ind;
  if (result == BTA_AG_IN_CALL_CONN_RES || result == BTA_AG_OUT_CALL_CONN_RES || result == BTA_AG_IN_CALL_HELD_RES) {
    call = 1;
  } else if (result == BTA_AG_END_CALL_RES) {
    call = 0;
  }
  char str[8];
  if (call != p_scb->call_ind) {
    p_scb->call_ind = call;
    if (p_scb->cmer_enabled) {
      std::snprintf(str, sizeof(str), "1,%u", call);
      bta_ag_send_result(p_scb, RES_CIEV, str, 0);
    }
  }
  const uint8_t setup = bta_ag_callsetup_ind_tbl[result];
  if (setup != p_scb->callsetup_ind) {
    p_scb->callsetup_ind = setup;
    if (p_scb->cmer_enabled) {
      std::snprintf(str, sizeof(str), "2,%u", setup);
      bta_ag_send_result(p_scb, RES_CIEV, str, 0);
    }
  }
}

void bta_ag_send_ring(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  bta_ag_send_result(p_scb, RES_RING, nullptr, 0);
  if (p_scb->conn_service == BTA_AG_HFP && p_scb->clip_enabled && p_scb->clip[0] != '\0') {
    bta_ag_send_result(p_scb, RES_CLIP, p_scb->clip, 0);
  }
  // Each ring arms act_timer again, so the next one hangs on its timeout event; a result that
  // answers, holds or ends the call must stop the timer.
  bta_sys_start_timer(&p_scb->act_timer, BTA_AG_RING_TOUT_EVT, BTA_AG_RING_TOUT);
}

namespace {

// An answer may span several results: lines with ok_flag 0 are sent without an OK, and the one
// with BTA_AG_OK_DONE ends the command. An error drops the text.
void bta_ag_text_result(tBTA_AG_SCB* p_scb, uint8_t code, const tBTA_AG_API_RESULT& r) {
  if (r.data.ok_flag == BTA_AG_OK_ERROR) {
    bta_ag_send_error(p_scb, static_cast<int16_t>(r.data.errcode));
    return;
  }
  if (r.data.str[0] != '\0') bta_ag_send_result(p_scb, code, r.data.str, 0);
  if (r.data.ok_flag == BTA_AG_OK_DONE) bta_ag_send_ok(p_scb);
}

void bta_ag_hfp_result(tBTA_AG_SCB* p_scb, const tBTA_AG_API_RESULT& r) {
  AG_DEBUG("bta_ag_hfp_result : res = %d", r.result);
  const uint8_t code = bta_ag_trans_result[r.result];
  const BOOLEAN nosco = (p_scb->features & BTA_AG_FEAT_NOSCO) ? TRUE : FALSE;
  const uint16_t me = bta_ag_scb_to_idx(p_scb);
  switch (r.result) {
    case BTA_AG_SPK_RES:
    case BTA_AG_MIC_RES:
      bta_ag_send_result(p_scb, code, nullptr, static_cast<int16_t>(r.data.num));
      break;
    case BTA_AG_INBAND_RING_RES:
      p_scb->inband_enabled = r.data.state;
      AG_DEBUG("inband_enabled set to %d", p_scb->inband_enabled);
      bta_ag_send_result(p_scb, code, nullptr, r.data.state);
      break;
    case BTA_AG_BVRA_RES:
      bta_ag_send_result(p_scb, code, nullptr, r.data.state);
      break;
    case BTA_AG_CIND_RES:
      // The text lists call and callsetup first, as cind_info does: "0,1,1" stores call 0 and
      // callsetup 1. Keeping them in step with what the unit was told lets later repeats be
      // dropped.
      p_scb->call_ind = static_cast<uint8_t>(r.data.str[0] - '0');
      p_scb->callsetup_ind = r.data.str[0] != '\0' && r.data.str[1] != '\0' ? static_cast<uint8_t>(r.data.str[2] - '0') : 0;
      AG_DEBUG("cind call:%d callsetup:%d", p_scb->call_ind, p_scb->callsetup_ind);
      bta_ag_send_result(p_scb, code, r.data.str, 0);
      bta_ag_send_ok(p_scb);
      break;
    case BTA_AG_IND_RES:
      bta_ag_send_ind(p_scb, r.data.ind_id, r.data.ind_value, FALSE);
      break;
    case BTA_AG_BTRH_RES:
      if (r.data.ok_flag == BTA_AG_OK_ERROR) {
        bta_ag_send_error(p_scb, static_cast<int16_t>(r.data.errcode));
        break;
      }
      // With num 4 no +BTRH line is sent, only the OK if asked for.
      if (r.data.num != 4) bta_ag_send_result(p_scb, code, nullptr, static_cast<int16_t>(r.data.num));
      if (r.data.ok_flag == BTA_AG_OK_DONE) bta_ag_send_ok(p_scb);
      break;
    case BTA_AG_BINP_RES:
    case BTA_AG_CNUM_RES:
    case BTA_AG_CLCC_RES:
    case BTA_AG_COPS_RES:
    case BTA_AG_UNAT_RES:
      bta_ag_text_result(p_scb, code, r);
      break;
    case BTA_AG_IN_CALL_RES: {
      bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      uint16_t type = r.data.num;
      // A number type outside 128 to 175 and other than 255 is replaced by 129: 145 stays, 0
      // becomes 129.
      if (!((type >= 128 && type <= 175) || type == 255)) {
        AG_DEBUG("CLIP type :%d", type);
        type = 129;
      }
      // The number is cut to the field, never written past it.
      if (r.data.str[0] != '\0') {
        // The five bytes held back are the comma, up to three type digits and the terminator.
        std::snprintf(p_scb->clip, sizeof(p_scb->clip), "%.*s,%d",
                      static_cast<int>(sizeof(p_scb->clip) - 5), r.data.str, type);
      } else {
        p_scb->clip[0] = '\0';
      }
      // The last call's audio is still closing, so this call's indicators and ring wait for
      // bta_ag_post_sco_close; otherwise the unit would hear of the new call before the end of the
      // old one. The caller's number is already stored by now.
      if (p_scb->post_sco == BTA_AG_POST_SCO_CALL_END) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_END_INCALL;
        break;
      }
      bta_ag_send_call_inds(p_scb, r.result);
      if (!bta_ag_sco_is_open(p_scb) && bta_ag_inband_enabled(p_scb) && !nosco) {
        // In-band ringing needs the audio link, so RING is put off until it is open. post_sco is
        // set before the open is requested, ready for bta_ag_post_sco_open.
        p_scb->post_sco = BTA_AG_POST_SCO_RING;
        bta_ag_call_open_sco(p_scb);
      } else {
        bta_ag_ring_now(p_scb);
      }
      break;
    }
    case BTA_AG_IN_CALL_CONN_RES:
      bta_sys_stop_timer(&p_scb->act_timer);
      // Audio is moved first and the indicators follow from the post_sco functions. If the link
      // already suits the call, or audio belongs to another handle, they go out at once.
      if (r.data.audio_handle == me && !bta_ag_sco_is_open(p_scb) && !nosco) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_CONN;
        bta_ag_call_open_sco(p_scb);
      } else if (r.data.audio_handle == BTA_AG_HANDLE_NONE && bta_ag_sco_is_open(p_scb) && !nosco) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_CONN;
        bta_ag_call_close_sco(p_scb);
      } else {
        bta_ag_send_call_inds(p_scb, r.result);
      }
      break;
    case BTA_AG_CALL_WAIT_RES:
      if (p_scb->ccwa_enabled) bta_ag_send_result(p_scb, code, r.data.str, 0);
      bta_ag_send_call_inds(p_scb, r.result);
      break;
    case BTA_AG_OUT_CALL_ORIG_RES:
      // Open audio that this call should not use is closed before the indicators are sent; in the
      // other case the indicators go first and audio is opened after them.
      if (r.data.audio_handle == BTA_AG_HANDLE_NONE && bta_ag_sco_is_open(p_scb) && !nosco) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_ORIG;
        bta_ag_call_close_sco(p_scb);
      } else {
        bta_ag_send_call_inds(p_scb, r.result);
        if (r.data.audio_handle == me && !nosco) bta_ag_call_open_sco(p_scb);
      }
      break;
    case BTA_AG_OUT_CALL_ALERT_RES:
    case BTA_AG_CALL_CANCEL_RES:
      bta_ag_send_call_inds(p_scb, r.result);
      break;
    case BTA_AG_OUT_CALL_CONN_RES:
      bta_ag_send_call_inds(p_scb, r.result);
      if (!nosco) {
        if (r.data.audio_handle == me) {
          bta_ag_call_open_sco(p_scb);
        } else if (r.data.audio_handle == BTA_AG_HANDLE_NONE) {
          bta_ag_call_close_sco(p_scb);
        }
      }
      break;
    case BTA_AG_END_CALL_RES:
      bta_sys_stop_timer(&p_scb->act_timer);
      // A link still opening counts too, or it would come up after the call has ended. The end of
      // the call is reported once the audio is closed.
      if ((bta_ag_sco_is_open(p_scb) || bta_ag_sco_is_opening(p_scb)) && !nosco) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_END;
        bta_ag_call_close_sco(p_scb);
      } else if (p_scb->post_sco == BTA_AG_POST_SCO_CALL_END_INCALL) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_END;
      } else {
        bta_ag_send_call_inds(p_scb, r.result);
        bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      }
      break;
    case BTA_AG_IN_CALL_HELD_RES:
      bta_sys_stop_timer(&p_scb->act_timer);
      bta_ag_send_call_inds(p_scb, r.result);
      break;
    default:
      break;
  }
}

// A headset has no indicators, so call results here only move the audio link, ring, or stop the
// ring timer. Audio is left alone when audio_handle names another connection.
void bta_ag_hsp_result(tBTA_AG_SCB* p_scb, const tBTA_AG_API_RESULT& r) {
  AG_DEBUG("bta_ag_hsp_result : res = %d", r.result);
  const BOOLEAN nosco = (p_scb->features & BTA_AG_FEAT_NOSCO) ? TRUE : FALSE;
  const uint16_t me = bta_ag_scb_to_idx(p_scb);
  switch (r.result) {
    case BTA_AG_SPK_RES:
    case BTA_AG_MIC_RES:
      bta_ag_send_result(p_scb, bta_ag_trans_result[r.result], nullptr, static_cast<int16_t>(r.data.num));
      break;
    case BTA_AG_INBAND_RING_RES:
      p_scb->inband_enabled = r.data.state;
      AG_DEBUG("inband_enabled set to %d", p_scb->inband_enabled);
      break;
    case BTA_AG_IN_CALL_RES:
      bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      if (!bta_ag_sco_is_open(p_scb) && bta_ag_inband_enabled(p_scb) && !nosco) {
        // Headsets up to version 1.1 still get a RING once the audio is open; newer ones get
        // in-band audio alone.
        p_scb->post_sco = p_scb->hsp_version <= 0x0101 ? BTA_AG_POST_SCO_RING : BTA_AG_POST_SCO_NONE;
        bta_ag_call_open_sco(p_scb);
      } else {
        bta_ag_ring_now(p_scb);
      }
      break;
    case BTA_AG_IN_CALL_CONN_RES:
    case BTA_AG_OUT_CALL_ORIG_RES:
      if (r.result == BTA_AG_IN_CALL_CONN_RES) bta_sys_stop_timer(&p_scb->act_timer);
      if (!nosco) {
        if (r.data.audio_handle == me) {
          bta_ag_call_open_sco(p_scb);
        } else if (r.data.audio_handle == BTA_AG_HANDLE_NONE) {
          bta_ag_call_close_sco(p_scb);
        }
      }
      break;
    case BTA_AG_END_CALL_RES:
      bta_sys_stop_timer(&p_scb->act_timer);
      if ((bta_ag_sco_is_open(p_scb) || bta_ag_sco_is_opening(p_scb)) && !nosco) {
        bta_ag_call_close_sco(p_scb);
      } else {
        bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      }
      break;
    case BTA_AG_UNAT_RES:
      if (r.data.ok_flag == BTA_AG_OK_ERROR) {
        bta_ag_send_result(p_scb, RES_ERROR, nullptr, 0);
        break;
      }
      if (r.data.str[0] != '\0') bta_ag_send_result(p_scb, RES_UNAT, r.data.str, 0);
      if (r.data.ok_flag == BTA_AG_OK_DONE) bta_ag_send_ok(p_scb);
      break;
    default:
      break;
  }
}

void bta_ag_call_inds_for(tBTA_AG_SCB* p_scb, uint8_t result) { bta_ag_send_call_inds(p_scb, result); }

}  // namespace

void bta_ag_result(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  const tBTA_AG_API_RESULT& r = p_data->api_result;
  // The result indexes the translation and callsetup tables, which have 21 entries, so 20 is the
  // last value let through.
  if (r.result >= BTA_AG_NUM_RES) return;
  if (p_scb->conn_service == BTA_AG_HFP) {
    bta_ag_hfp_result(p_scb, r);
  } else {
    bta_ag_hsp_result(p_scb, r);
  }
}

// Only a put-off ring or call answer is finished by an opened link; other post_sco values are kept
// for bta_ag_post_sco_close.
void bta_ag_post_sco_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  switch (p_scb->post_sco) {
    case BTA_AG_POST_SCO_RING:
      bta_ag_ring_now(p_scb);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    case BTA_AG_POST_SCO_CALL_CONN:
      bta_ag_call_inds_for(p_scb, BTA_AG_IN_CALL_CONN_RES);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    default:
      break;
  }
}

void bta_ag_post_sco_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  switch (p_scb->post_sco) {
    case BTA_AG_POST_SCO_CLOSE_RFC:
      // Cleared before the close starts, so that the closing steps do not find the request still
      // pending.
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      bta_ag_rfc_do_close(p_scb, p_data);
      break;
    case BTA_AG_POST_SCO_CALL_CONN:
      bta_ag_call_inds_for(p_scb, BTA_AG_IN_CALL_CONN_RES);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    case BTA_AG_POST_SCO_CALL_ORIG:
      bta_ag_call_inds_for(p_scb, BTA_AG_OUT_CALL_ORIG_RES);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    case BTA_AG_POST_SCO_CALL_END:
      bta_ag_call_inds_for(p_scb, BTA_AG_END_CALL_RES);
      p_scb->post_sco = BTA_AG_POST_SCO_NONE;
      break;
    case BTA_AG_POST_SCO_CALL_END_INCALL:
      // The old call's end must go out before the new call: with call at 1 the unit gets "1,0" and
      // then "2,1". In the other order the new call would look like a second one beside the first.
      bta_ag_call_inds_for(p_scb, BTA_AG_END_CALL_RES);
      bta_ag_call_inds_for(p_scb, BTA_AG_IN_CALL_RES);
      if (!bta_ag_inband_enabled(p_scb) || (p_scb->features & BTA_AG_FEAT_NOSCO)) {
        p_scb->post_sco = BTA_AG_POST_SCO_NONE;
        bta_ag_ring_now(p_scb);
      } else {
        // The ring now waits for the audio link to open again, as for a first incoming call with
        // in-band ringing.
        p_scb->post_sco = BTA_AG_POST_SCO_RING;
        bta_ag_call_open_sco(p_scb);
      }
      break;
    default:
      break;
  }
}

void bta_ag_ci_rx_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  const BT_HDR* p = &p_data->hdr;
  const char* text = reinterpret_cast<const char*>(p + 1);
  // Reads the layout that bta_ag_ci_rx_write builds, with the text right behind the header. The
  // write ends at the first zero byte or at len, whichever comes first.
  bta_ag_port_write(p_scb, text, static_cast<uint16_t>(strnlen(text, p->len)));
}
