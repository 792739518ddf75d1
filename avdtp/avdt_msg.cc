// AVDTP signalling messages: builders, parsers, fragmentation, reassembly
// and the routing of received messages to the channel and stream machines.
#include <algorithm>
#include <cstring>

#include "avdtp/avdt_int.h"
#include "runtime/gki/byte_io.h"

using hvp::ByteReader;
using hvp::ByteWriter;

namespace {

// Set in a message's event once its start packet has gone.
constexpr uint16_t AVDT_MSG_STARTED = 0x0100;

// Shortest valid packet for each packet type, in the order single, start, continue, end. A single
// has a header byte and a signal id, a start has a packet count between them, and the other two
// have the header byte alone.
constexpr uint8_t avdt_msg_pkt_type_len[] = {2, 3, 1, 1};

// Length limits and errors of the service categories 1..8 (index = category).
constexpr uint8_t avdt_msg_ie_len_min[] = {0, 0, 0, 3, 2, 1, 3, 2, 0};
// Equal limits fix the length: category 3 takes exactly 3 bytes, and categories 1, 2 and 8 take
// none. avdt_msg_prs_cfg checks the category range before it indexes these tables.
constexpr uint8_t avdt_msg_ie_len_max[] = {0, 0, 0, 3, 255, 1, 7, 255, 0};
constexpr uint8_t avdt_msg_ie_err[] = {0,
                                       AVDT_ERR_MEDIA_TRANS,
                                       AVDT_ERR_LENGTH,
                                       AVDT_ERR_RECOV_FMT,
                                       AVDT_ERR_CP_FMT,
                                       AVDT_ERR_ROHC_FMT,
                                       AVDT_ERR_MUX_FMT,
                                       AVDT_ERR_SERVICE,
                                       AVDT_ERR_SERVICE};

// Marks an event meant for the channel's state machine. avdt_msg_ind tests this bit and strips it
// before raising the event; table entries without it go to a stream's state machine.
constexpr uint8_t C = AVDT_CCB_MKR;
// Indexed by signal id less one, so the order must follow the signal numbers. The twelfth entry
// repeats the capabilities event, because both capability commands are handled alike after
// parsing.
constexpr uint8_t avdt_msg_cmd_2_evt[AVDT_SIG_MAX] = {
    C | AVDT_CCB_MSG_DISCOVER_CMD_EVT, C | AVDT_CCB_MSG_GETCAP_CMD_EVT, AVDT_SCB_MSG_SETCONFIG_CMD_EVT,
    AVDT_SCB_MSG_GETCONFIG_CMD_EVT,    AVDT_SCB_MSG_RECONFIG_CMD_EVT,   AVDT_SCB_MSG_OPEN_CMD_EVT,
    C | AVDT_CCB_MSG_START_CMD_EVT,    AVDT_SCB_MSG_CLOSE_CMD_EVT,      C | AVDT_CCB_MSG_SUSPEND_CMD_EVT,
    AVDT_SCB_MSG_ABORT_CMD_EVT,        AVDT_SCB_MSG_SECURITY_CMD_EVT,   C | AVDT_CCB_MSG_GETCAP_CMD_EVT,
    AVDT_SCB_MSG_DELAY_RPT_CMD_EVT};
constexpr uint8_t avdt_msg_rsp_2_evt[AVDT_SIG_MAX] = {
    C | AVDT_CCB_MSG_DISCOVER_RSP_EVT, C | AVDT_CCB_MSG_GETCAP_RSP_EVT, AVDT_SCB_MSG_SETCONFIG_RSP_EVT,
    AVDT_SCB_MSG_GETCONFIG_RSP_EVT,    AVDT_SCB_MSG_RECONFIG_RSP_EVT,   AVDT_SCB_MSG_OPEN_RSP_EVT,
    C | AVDT_CCB_MSG_START_RSP_EVT,    AVDT_SCB_MSG_CLOSE_RSP_EVT,      C | AVDT_CCB_MSG_SUSPEND_RSP_EVT,
    AVDT_SCB_MSG_ABORT_RSP_EVT,        AVDT_SCB_MSG_SECURITY_RSP_EVT,   C | AVDT_CCB_MSG_GETCAP_RSP_EVT,
    AVDT_SCB_MSG_DELAY_RPT_RSP_EVT};

// Checks the range only. It is used for ids that belong to the peer's endpoints, which cannot be
// looked up here; ids of local endpoints go through avdt_scb_by_hdl instead.
bool seid_ok(uint8_t seid) { return seid >= AVDT_SEID_MIN && seid <= AVDT_SEID_MAX; }

// --- builders ----------------------------------------------------------------------
using tAVDT_MSG_BLD = void (*)(ByteWriter& w, tAVDT_SIG_MSG* p_msg);

void avdt_msg_bld_none(ByteWriter&, tAVDT_SIG_MSG*) {}
// An endpoint id occupies the upper six bits of its byte, so id 5 is sent as 0x14. The parsers
// undo this with a shift right by two.
void avdt_msg_bld_single(ByteWriter& w, tAVDT_SIG_MSG* p_msg) { w.u8(static_cast<uint8_t>(p_msg->single.seid << 2)); }
void avdt_msg_bld_multi(ByteWriter& w, tAVDT_SIG_MSG* p_msg) {
  const uint8_t n = std::min<uint8_t>(p_msg->multi.num_seps, AVDT_MAX_SEIDS_LIST);
  for (uint8_t i = 0; i < n; ++i) w.u8(static_cast<uint8_t>(p_msg->multi.seid_list[i] << 2));
}
// Writes a configuration as a run of category, length and value elements; a null configuration
// writes nothing. Reporting goes out before multiplexing because a parser such as avdt_msg_prs_cfg
// decides the expected multiplexing length from the elements it has already seen.
void bld_cfg(ByteWriter& w, const tAVDT_SEP_CONFIG* p_cfg) {
  if (p_cfg == nullptr) return;
  if (p_cfg->psc_mask & AVDT_PSC_TRANS) {
    w.u8(AVDT_CAT_TRANS);
    w.u8(0);
  }
  if (p_cfg->psc_mask & AVDT_PSC_REPORT) {
    w.u8(AVDT_CAT_REPORT);
    w.u8(0);
  }
  if (p_cfg->num_codec != 0) {
    // Only what is stored goes out, under its true length.
    const uint8_t len = std::min<uint8_t>(p_cfg->codec_info[0], AVDT_CODEC_SIZE - 1);
    w.u8(AVDT_CAT_CODEC);
    w.u8(len);
    w.bytes(&p_cfg->codec_info[1], len);
  }
  if (p_cfg->num_protect != 0) {
    // protect_info begins with the length of its first entry, and that entry is what goes out.
    const uint8_t len = std::min<uint8_t>(p_cfg->protect_info[0], AVDT_PROTECT_SIZE - 1);
    w.u8(AVDT_CAT_PROTECT);
    w.u8(len);
    w.bytes(&p_cfg->protect_info[1], len);
  }
  if (p_cfg->psc_mask & AVDT_PSC_MUX) {
    // The length is one flags byte plus two ids per session: 3 for media alone and 5 with
    // reporting. The ids are five bits wide and sit in the top of their bytes.
    const uint8_t len = (p_cfg->psc_mask & AVDT_PSC_RECOV) ? 7 : (p_cfg->psc_mask & AVDT_PSC_REPORT) ? 5 : 3;
    w.u8(AVDT_CAT_MUX);
    w.u8(len);
    w.u8((p_cfg->mux_mask & 0x80) ? 0x80 : 0);
    w.u8(static_cast<uint8_t>(p_cfg->mux_tsid_media << 3));
    w.u8(static_cast<uint8_t>(p_cfg->mux_tcid_media << 3));
    if (len >= 5) {
      w.u8(static_cast<uint8_t>(p_cfg->mux_tsid_report << 3));
      w.u8(static_cast<uint8_t>(p_cfg->mux_tcid_report << 3));
    }
    if (len == 7) {
      w.u8(static_cast<uint8_t>(p_cfg->mux_tsid_recov << 3));
      w.u8(static_cast<uint8_t>(p_cfg->mux_tcid_recov << 3));
    }
  }
  if (p_cfg->psc_mask & AVDT_PSC_DELAY_RPT) {
    w.u8(AVDT_CAT_DSP);
    w.u8(0);
  }
}
void avdt_msg_bld_setconfig_cmd(ByteWriter& w, tAVDT_SIG_MSG* p_msg) {
  w.u8(static_cast<uint8_t>(p_msg->config_cmd.hdr.seid << 2));
  w.u8(static_cast<uint8_t>(p_msg->config_cmd.int_seid << 2));
  bld_cfg(w, p_msg->config_cmd.p_cfg);
}
void avdt_msg_bld_reconfig_cmd(ByteWriter& w, tAVDT_SIG_MSG* p_msg) {
  w.u8(static_cast<uint8_t>(p_msg->reconfig_cmd.hdr.seid << 2));
  // This clears the mask in the caller's own record, not in a copy. With the mask at zero bld_cfg
  // writes just the codec and content protection elements, the only ones avdt_msg_prs_reconfig_cmd
  // accepts.
  if (p_msg->reconfig_cmd.p_cfg != nullptr) p_msg->reconfig_cmd.p_cfg->psc_mask = 0;
  bld_cfg(w, p_msg->reconfig_cmd.p_cfg);
}
void avdt_msg_bld_security_cmd(ByteWriter& w, tAVDT_SIG_MSG* p_msg) {
  w.u8(static_cast<uint8_t>(p_msg->security_cmd.hdr.seid << 2));
  if (p_msg->security_cmd.p_data != nullptr) w.bytes(p_msg->security_cmd.p_data, p_msg->security_cmd.len);
}
void avdt_msg_bld_security_rsp(ByteWriter& w, tAVDT_SIG_MSG* p_msg) {
  if (p_msg->security_rsp.p_data != nullptr) w.bytes(p_msg->security_rsp.p_data, p_msg->security_rsp.len);
}
void avdt_msg_bld_delay_rpt(ByteWriter& w, tAVDT_SIG_MSG* p_msg) {
  w.u8(static_cast<uint8_t>(p_msg->delay_rpt_cmd.hdr.seid << 2));
  w.u16be(p_msg->delay_rpt_cmd.delay);
}
// Writes two bytes per endpoint. An endpoint with id 1 that is in use, has media type 0 and tsep 1
// becomes 0x06 0x08.
void avdt_msg_bld_discover_rsp(ByteWriter& w, tAVDT_SIG_MSG* p_msg) {
  if (p_msg->discover_rsp.p_sep_info == nullptr) return;
  for (uint8_t i = 0; i < p_msg->discover_rsp.num_seps; ++i) {
    const tAVDT_SEP_INFO& s = p_msg->discover_rsp.p_sep_info[i];
    w.u8(static_cast<uint8_t>((s.seid << 2) | ((s.in_use ? 1 : 0) << 1)));
    w.u8(static_cast<uint8_t>((s.media_type << 4) | ((s.tsep & 1) << 3)));
  }
}
void avdt_msg_bld_svccap(ByteWriter& w, tAVDT_SIG_MSG* p_msg) {
  if (p_msg->svccap.p_cfg == nullptr) return;
  // Delay reporting is left out of the plain capabilities answer and appears only in the answer to
  // the all-capabilities command. The bit is cleared in a copy so that the stream's stored
  // capabilities keep it.
  tAVDT_SEP_CONFIG cfg = *p_msg->svccap.p_cfg;
  cfg.psc_mask &= static_cast<uint16_t>(~AVDT_PSC_DELAY_RPT);
  bld_cfg(w, &cfg);
}
void avdt_msg_bld_all_svccap(ByteWriter& w, tAVDT_SIG_MSG* p_msg) { bld_cfg(w, p_msg->svccap.p_cfg); }

// Like the event tables, this is indexed by signal id less one. The entries must match the parsers
// in avdt_msg_prs_cmd, position by position.
constexpr tAVDT_MSG_BLD avdt_msg_bld_cmd[AVDT_SIG_MAX] = {
    avdt_msg_bld_none,   avdt_msg_bld_single,       avdt_msg_bld_setconfig_cmd, avdt_msg_bld_single,
    avdt_msg_bld_reconfig_cmd, avdt_msg_bld_single, avdt_msg_bld_multi,         avdt_msg_bld_single,
    avdt_msg_bld_multi,  avdt_msg_bld_single,       avdt_msg_bld_security_cmd,  avdt_msg_bld_single,
    avdt_msg_bld_delay_rpt};
// Signals whose positive answer has no body use the empty builder, so that every valid signal id
// has a callable entry.
constexpr tAVDT_MSG_BLD avdt_msg_bld_rsp[AVDT_SIG_MAX] = {
    avdt_msg_bld_discover_rsp, avdt_msg_bld_svccap, avdt_msg_bld_none,         avdt_msg_bld_all_svccap,
    avdt_msg_bld_none,         avdt_msg_bld_none,   avdt_msg_bld_none,         avdt_msg_bld_none,
    avdt_msg_bld_none,         avdt_msg_bld_none,   avdt_msg_bld_security_rsp, avdt_msg_bld_all_svccap,
    avdt_msg_bld_none};

// --- parsers -------------------------------------------------------------------------
using tAVDT_MSG_PRS = uint8_t (*)(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len);

uint8_t avdt_msg_prs_none(tAVDT_SIG_MSG*, const uint8_t*, uint16_t) { return 0; }
uint8_t avdt_msg_prs_single(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  if (len != 1) return AVDT_ERR_LENGTH;
  ByteReader r(p, len);
  p_msg->single.seid = static_cast<uint8_t>(r.u8() >> 2);
  // The id must name a stream that exists here. Commands parsed this way are later routed by the
  // same id.
  return avdt_scb_by_hdl(p_msg->single.seid) == nullptr ? AVDT_ERR_SEID : 0;
}
// Stops at the first id that matches no local stream and leaves that id in err_param, which
// avdt_msg_send_rej returns to the peer for start and suspend. The length limit keeps seid_list
// from overflowing.
uint8_t avdt_msg_prs_multi(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  if (len < 1 || len > AVDT_MAX_SEIDS_LIST) return AVDT_ERR_LENGTH;
  p_msg->hdr.err_param = 0;
  p_msg->multi.num_seps = 0;
  ByteReader r(p, len);
  for (uint16_t i = 0; i < len; ++i) {
    const uint8_t seid = static_cast<uint8_t>(r.u8() >> 2);
    if (avdt_scb_by_hdl(seid) == nullptr) {
      p_msg->hdr.err_param = seid;
      return AVDT_ERR_SEID;
    }
    p_msg->multi.seid_list[i] = seid;
    p_msg->multi.num_seps = static_cast<uint8_t>(i + 1);
  }
  return 0;
}
uint8_t avdt_msg_prs_setconfig_cmd(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  if (len < 2) return AVDT_ERR_LENGTH;
  ByteReader r(p, len);
  p_msg->config_cmd.hdr.seid = static_cast<uint8_t>(r.u8() >> 2);
  p_msg->config_cmd.int_seid = static_cast<uint8_t>(r.u8() >> 2);
  // The two ids are checked differently because int_seid names the peer's endpoint, where only the
  // range can be judged, while hdr.seid must be a stream of ours.
  if (!seid_ok(p_msg->config_cmd.int_seid) || avdt_scb_by_hdl(p_msg->config_cmd.hdr.seid) == nullptr) {
    return AVDT_ERR_SEID;
  }
  const std::span<const uint8_t> rest = r.rest();
  uint8_t err = avdt_msg_prs_cfg(p_msg->config_cmd.p_cfg, rest.data(), static_cast<uint16_t>(rest.size()),
                                 &p_msg->hdr.err_param, AVDT_SIG_SETCONFIG);
  // A configuration can be well formed and still unusable: it must name a codec and set no bit of
  // the illegal mask. The tests run only when err is 0, which also guarantees that p_cfg is not
  // null.
  if (err == 0 && ((p_msg->config_cmd.p_cfg->psc_mask & AVDT_PSC_LEGAL_MASK_INV) != 0 ||
                   p_msg->config_cmd.p_cfg->num_codec == 0)) {
    err = AVDT_ERR_INVALID_CAP;
  }
  return err;
}
uint8_t avdt_msg_prs_reconfig_cmd(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  if (len == 0) return AVDT_ERR_LENGTH;
  ByteReader r(p, len);
  p_msg->reconfig_cmd.hdr.seid = static_cast<uint8_t>(r.u8() >> 2);
  if (avdt_scb_by_hdl(p_msg->reconfig_cmd.hdr.seid) == nullptr) return AVDT_ERR_SEID;
  const std::span<const uint8_t> rest = r.rest();
  uint8_t err = avdt_msg_prs_cfg(p_msg->reconfig_cmd.p_cfg, rest.data(), static_cast<uint16_t>(rest.size()),
                                 &p_msg->hdr.err_param, AVDT_SIG_RECONFIG);
  // p_cfg must point to a record on entry, since this trace reads it whether or not parsing
  // succeeded. avdt_msg_ind supplies its local one.
  AVDT_TRACE_DEBUG("avdt_msg_prs_reconfig_cmd psc_mask=0x%x/0x%x", p_msg->reconfig_cmd.p_cfg->psc_mask,
                   p_msg->reconfig_cmd.p_cfg->num_codec);
  // Codec and content protection clear their own mask bits while being parsed, so any bit still
  // set belongs to a category that may not be changed by a reconfiguration.
  if (err == 0 && (p_msg->reconfig_cmd.p_cfg->psc_mask != 0 || p_msg->reconfig_cmd.p_cfg->num_codec == 0)) {
    err = AVDT_ERR_INVALID_CAP;
  }
  return err;
}
uint8_t avdt_msg_prs_security_cmd(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  if (len == 0) return AVDT_ERR_LENGTH;
  ByteReader r(p, len);
  p_msg->security_cmd.hdr.seid = static_cast<uint8_t>(r.u8() >> 2);
  if (avdt_scb_by_hdl(p_msg->security_cmd.hdr.seid) == nullptr) return AVDT_ERR_SEID;
  const std::span<const uint8_t> rest = r.rest();
  // The data is not copied: the pointer leads into the received buffer, which avdt_msg_ind frees
  // after dispatch. A handler that needs the data later has to copy it.
  p_msg->security_cmd.p_data = const_cast<uint8_t*>(rest.data());
  p_msg->security_cmd.len = static_cast<uint16_t>(rest.size());
  return 0;
}
// Takes the whole body, which may be empty, as security data. As with the command, the pointer is
// valid only until the received message is freed.
uint8_t avdt_msg_prs_security_rsp(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  p_msg->security_rsp.p_data = const_cast<uint8_t*>(p);
  p_msg->security_rsp.len = len;
  return 0;
}
uint8_t avdt_msg_prs_delay_rpt(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  // One byte of endpoint id and a 16-bit delay, sent high byte first, so 0x05 0xDC reads as 1500.
  if (len != 3) {
    AVDT_TRACE_WARNING("avdt_msg_prs_delay_rpt expected len: %u  got: %u", 3u, static_cast<unsigned>(len));
    return AVDT_ERR_LENGTH;
  }
  ByteReader r(p, len);
  p_msg->delay_rpt_cmd.hdr.seid = static_cast<uint8_t>(r.u8() >> 2);
  if (avdt_scb_by_hdl(p_msg->delay_rpt_cmd.hdr.seid) == nullptr) return AVDT_ERR_SEID;
  p_msg->delay_rpt_cmd.delay = r.u16be();
  AVDT_TRACE_DEBUG("avdt_msg_prs_delay_rpt delay: %u", static_cast<unsigned>(p_msg->delay_rpt_cmd.delay));
  return 0;
}
uint8_t avdt_msg_prs_discover_rsp(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  // num_seps works in both directions: on entry it is the capacity of the caller's array, on
  // return the number of entries taken. A missing array counts as capacity 0. With room for 4 and
  // a body of 7 bytes, min(4, 7 / 2) = 3 entries are read and the odd byte is ignored.
  const uint8_t cap = p_msg->discover_rsp.p_sep_info != nullptr ? p_msg->discover_rsp.num_seps : 0;
  const uint8_t n = static_cast<uint8_t>(std::min<uint16_t>(cap, len / 2));
  p_msg->discover_rsp.num_seps = n;
  ByteReader r(p, len);
  for (uint8_t i = 0; i < n; ++i) {
    tAVDT_SEP_INFO& s = p_msg->discover_rsp.p_sep_info[i];
    const uint8_t b0 = r.u8(), b1 = r.u8();
    s.seid = static_cast<uint8_t>(b0 >> 2);
    s.in_use = static_cast<uint8_t>((b0 >> 1) & 1);
    s.media_type = static_cast<uint8_t>(b1 >> 4);
    s.tsep = static_cast<uint8_t>((b1 >> 3) & 1);
    // The check comes after the entry is stored, so on an error the caller's array may already
    // hold some of the peer's entries.
    if (!seid_ok(s.seid)) return AVDT_ERR_SEID;
  }
  return 0;
}
uint8_t avdt_msg_prs_svccap(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  const uint8_t err = avdt_msg_prs_cfg(p_msg->svccap.p_cfg, p, len, &p_msg->hdr.err_param, AVDT_SIG_GETCAP);
  // The mask has a bit at 1 << category, so 0x0046 keeps categories 1, 2 and 6. A peer that lists
  // others in the plain answer does not get them recorded.
  if (p_msg->svccap.p_cfg != nullptr) p_msg->svccap.p_cfg->psc_mask &= 0x0046;
  return err;
}
uint8_t avdt_msg_prs_all_svccap(tAVDT_SIG_MSG* p_msg, const uint8_t* p, uint16_t len) {
  const uint8_t err = avdt_msg_prs_cfg(p_msg->svccap.p_cfg, p, len, &p_msg->hdr.err_param, AVDT_SIG_GET_ALLCAP);
  // 0x016E keeps bits 1, 2, 3, 5, 6 and 8. Compared with the plain answer, this adds categories 3,
  // 5 and 8.
  if (p_msg->svccap.p_cfg != nullptr) p_msg->svccap.p_cfg->psc_mask &= 0x016E;
  return err;
}

// avdt_msg_ind indexes this with the signal id less one and calls the entry without a null check,
// so each position must hold a function and the id must be range-checked first.
constexpr tAVDT_MSG_PRS avdt_msg_prs_cmd[AVDT_SIG_MAX] = {
    avdt_msg_prs_none,   avdt_msg_prs_single,       avdt_msg_prs_setconfig_cmd, avdt_msg_prs_single,
    avdt_msg_prs_reconfig_cmd, avdt_msg_prs_single, avdt_msg_prs_multi,         avdt_msg_prs_single,
    avdt_msg_prs_multi,  avdt_msg_prs_single,       avdt_msg_prs_security_cmd,  avdt_msg_prs_single,
    avdt_msg_prs_delay_rpt};
// The answer to a get-configuration command shares the all-capabilities parser, since both bodies
// are lists of the same elements.
constexpr tAVDT_MSG_PRS avdt_msg_prs_rsp[AVDT_SIG_MAX] = {
    avdt_msg_prs_discover_rsp, avdt_msg_prs_svccap, avdt_msg_prs_none,         avdt_msg_prs_all_svccap,
    avdt_msg_prs_none,         avdt_msg_prs_none,   avdt_msg_prs_none,         avdt_msg_prs_none,
    avdt_msg_prs_none,         avdt_msg_prs_none,   avdt_msg_prs_security_rsp, avdt_msg_prs_all_svccap,
    avdt_msg_prs_none};

// A fresh message buffer with room for the headers; null when the pool is empty.
BT_HDR* msg_buf() {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
  if (p == nullptr) return nullptr;
  p->offset = AVDT_MSG_OFFSET;
  p->len = 0;
  p->event = 0;
  p->layer_specific = 0;
  // The start of this headroom also serves as a small record: avdt_msg_send_cmd keeps the stream
  // handles there. Zeroing it makes avdt_msg_cmd_handles find a count of 0 until they are filled
  // in.
  std::memset(bt_hdr_data(p) - AVDT_MSG_OFFSET, 0, AVDT_MSG_OFFSET);
  return p;
}
// Gives the space from the data start to the end of the buffer, or 0 when the headers already use
// it all, so that the unsigned subtraction cannot wrap.
uint16_t msg_room(BT_HDR* p) {
  const uint16_t size = GKI_get_buf_size(p);
  const uint16_t used = static_cast<uint16_t>(sizeof(BT_HDR) + p->offset);
  return size > used ? static_cast<uint16_t>(size - used) : 0;
}
// Builds into p with bld; false when the parameters do not fit.
bool build(BT_HDR* p, tAVDT_MSG_BLD bld, tAVDT_SIG_MSG* p_msg) {
  // The writer is bounded by the buffer, and its state is checked once, after the builder has
  // finished. On false the contents are incomplete and the caller must free the buffer instead of
  // sending it.
  ByteWriter w(bt_hdr_data(p), msg_room(p));
  bld(w, p_msg);
  p->len = static_cast<uint16_t>(w.pos());
  return w.ok();
}
void queue_rsp(tAVDT_CCB* p_ccb, BT_HDR* p_buf) {
  // Answers come from the peer's own share: what waits here and what L2CAP
  // still holds for its channel. A peer that floods without reading loses
  // answers, not the daemon its buffers.
  const uint16_t lcid = avdt_ad_lcid(AVDT_CHAN_SIG, p_ccb, nullptr);
  // A count of 0 is used here as a query: the return value is taken as the number of buffers the
  // channel still holds. Without a channel only the local queue counts.
  const uint16_t held = lcid != 0 ? L2CA_FlushChannel(lcid, 0) : 0;
  if (p_ccb->rsp_q.count + held >= AVDT_MAX_RSP_Q) {
    AVDT_TRACE_WARNING("avdt_msg: peer share full, answer to sig:%d dropped", p_buf->event);
    GKI_freebuf(p_buf);
    return;
  }
  GKI_enqueue(&p_ccb->rsp_q, p_buf);
  avdt_ccb_event(p_ccb, AVDT_CCB_SENDMSG_EVT, nullptr);
}

}  // namespace

// Most rejects raise the same event as the positive answer, and the handler tells them apart by
// err_code; set-configuration and open have reject events of their own. The 0 for delay report
// means that no state machine is told.
const uint8_t avdt_msg_rej_2_evt[AVDT_SIG_MAX] = {
    C | AVDT_CCB_MSG_DISCOVER_RSP_EVT, C | AVDT_CCB_MSG_GETCAP_RSP_EVT, AVDT_SCB_MSG_SETCONFIG_REJ_EVT,
    AVDT_SCB_MSG_GETCONFIG_RSP_EVT,    AVDT_SCB_MSG_RECONFIG_RSP_EVT,   AVDT_SCB_MSG_OPEN_REJ_EVT,
    C | AVDT_CCB_MSG_START_RSP_EVT,    AVDT_SCB_MSG_CLOSE_RSP_EVT,      C | AVDT_CCB_MSG_SUSPEND_RSP_EVT,
    AVDT_SCB_MSG_ABORT_RSP_EVT,        AVDT_SCB_MSG_SECURITY_RSP_EVT,   C | AVDT_CCB_MSG_GETCAP_RSP_EVT,
    0};

uint16_t avdt_msg_bld_cfg(uint8_t* p, uint16_t cap, const tAVDT_SEP_CONFIG* p_cfg) {
  ByteWriter w(p, cap);
  bld_cfg(w, p_cfg);
  // The result 0 covers two cases, a configuration that did not fit and one that produced no
  // elements.
  return w.ok() ? static_cast<uint16_t>(w.pos()) : 0;
}

// Parses a list of service elements into p_cfg and returns 0 or the first error. p_elem receives
// the last category read, which a reject of a configuration command sends back. Only the two
// counts and the mask are reset here; other fields keep their old values unless an element sets
// them.
uint8_t avdt_msg_prs_cfg(tAVDT_SEP_CONFIG* p_cfg, const uint8_t* p, uint16_t len, uint8_t* p_elem, uint8_t sig_id) {
  if (p_cfg == nullptr) {
    AVDT_TRACE_ERROR("not expecting this cfg");
    return AVDT_ERR_BAD_STATE;
  }
  p_cfg->num_codec = 0;
  p_cfg->num_protect = 0;
  p_cfg->psc_mask = 0;
  uint16_t protect_off = 0;
  uint8_t elem = 0;
  uint8_t err = 0;
  ByteReader r(p, len);
  while (!r.empty() && err == 0) {
    if (!r.has(2)) {
      err = AVDT_ERR_PAYLOAD;
      break;
    }
    elem = r.u8();
    const uint8_t elem_len = r.u8();
    if (elem < AVDT_CAT_TRANS || elem > AVDT_CAT_MAX_CUR) {
      // In a configuration command an unknown category is an error, because the peer would be
      // asking for something that cannot be provided. In a capability list it is skipped by its
      // length, so newer peers can still be understood.
      if (sig_id == AVDT_SIG_SETCONFIG || sig_id == AVDT_SIG_RECONFIG) {
        err = AVDT_ERR_CATEGORY;
        break;
      }
      AVDT_TRACE_DEBUG("skipping unknown service category=%d len: %d", elem, elem_len);
      if (!r.skip(elem_len)) err = AVDT_ERR_PAYLOAD;
      continue;
    }
    // The category is already known to lie within the tables. The limits also ensure that the
    // fixed-size reads in the cases below have their bytes.
    if (elem_len < avdt_msg_ie_len_min[elem] || elem_len > avdt_msg_ie_len_max[elem]) {
      err = avdt_msg_ie_err[elem];
      break;
    }
    // An element that claims more than the message holds is malformed.
    ByteReader e = r.sub(elem_len);
    if (!e.ok()) {
      err = AVDT_ERR_PAYLOAD;
      break;
    }
    p_cfg->psc_mask |= static_cast<uint16_t>(1u << elem);
    AVDT_TRACE_DEBUG("elem=%d elem_len: %d psc_mask=0x%x", elem, elem_len, p_cfg->psc_mask);
    switch (elem) {
      case AVDT_CAT_RECOV:
        p_cfg->recov_type = e.u8();
        p_cfg->recov_mrws = e.u8();
        p_cfg->recov_mnmp = e.u8();
        if (p_cfg->recov_type != 1) {
          err = AVDT_ERR_RECOV_TYPE;
        } else if (p_cfg->recov_mrws < 1 || p_cfg->recov_mrws > 24 || p_cfg->recov_mnmp < 1 ||
                   p_cfg->recov_mnmp > 24) {
          err = AVDT_ERR_RECOV_FMT;
        }
        break;
      case AVDT_CAT_PROTECT:
        // Content protection is counted in num_protect instead of the mask, so mask checks such as
        // the one for reconfiguration do not trip over it.
        p_cfg->psc_mask &= static_cast<uint16_t>(~(1u << AVDT_CAT_PROTECT));
        // Entries are packed one after another, each behind its length byte: entries of 2 and 3
        // bytes start at offsets 0 and 3, and the next would start at 7. The last byte written is
        // at protect_off + elem_len, hence the limit. An entry that does not fit is left out
        // without an error.
        if (protect_off + elem_len <= AVDT_PROTECT_SIZE - 1) {
          p_cfg->protect_info[protect_off] = elem_len;
          e.bytes(&p_cfg->protect_info[protect_off + 1], elem_len);
          protect_off = static_cast<uint16_t>(protect_off + elem_len + 1);
          p_cfg->num_protect++;
        }
        break;
      case AVDT_CAT_HDRCMP:
        p_cfg->hdrcmp_mask = e.u8();
        break;
      case AVDT_CAT_MUX: {
        // These bits reflect only the elements parsed so far, so the order within the message
        // matters: a multiplexing element placed before the reporting element is expected to be 3
        // bytes long.
        const bool rep = (p_cfg->psc_mask & AVDT_PSC_REPORT) != 0;
        const bool rec = (p_cfg->psc_mask & AVDT_PSC_RECOV) != 0;
        const uint8_t want = rec ? 7 : rep ? 5 : 3;
        if (elem_len != want) {
          err = AVDT_ERR_MUX_FMT;
          break;
        }
        p_cfg->mux_mask = e.u8() & 0x80;
        uint8_t* dst[] = {&p_cfg->mux_tsid_media,  &p_cfg->mux_tcid_media, &p_cfg->mux_tsid_report,
                          &p_cfg->mux_tcid_report, &p_cfg->mux_tsid_recov, &p_cfg->mux_tcid_recov};
        // The first byte was the flags, so elem_len - 1 ids remain: 2, 4 or 6. The length check
        // above keeps i inside dst.
        for (uint8_t i = 0; i + 1 < elem_len; ++i) *dst[i] = static_cast<uint8_t>(e.u8() >> 3);
        break;
      }
      case AVDT_CAT_CODEC: {
        p_cfg->psc_mask &= static_cast<uint16_t>(~(1u << AVDT_CAT_CODEC));
        // The length as sent is kept even when the codec data is cut to the array, so readers must
        // limit it themselves, as bld_cfg does. The array is cleared first so that a shorter codec
        // element leaves no bytes of an earlier one behind.
        p_cfg->codec_info[0] = elem_len;
        const uint8_t n = std::min<uint8_t>(elem_len, AVDT_CODEC_SIZE - 1);
        std::memset(&p_cfg->codec_info[1], 0, AVDT_CODEC_SIZE - 1);
        e.bytes(&p_cfg->codec_info[1], n);
        p_cfg->num_codec++;
        break;
      }
      default:
        break;
    }
  }
  *p_elem = elem;
  AVDT_TRACE_DEBUG("err=0x%x, elem:0x%x psc_mask=0x%x", err, elem, p_cfg->psc_mask);
  return err;
}

// Reads back the handles that avdt_msg_send_cmd stored at the start of the buffer's headroom: a
// count, then one byte each. It returns 0 for a missing command or one whose headroom is too small
// to hold the record.
uint8_t avdt_msg_cmd_handles(const BT_HDR* p_cmd, uint8_t* p_hdl, uint8_t max) {
  if (p_cmd == nullptr || p_cmd->offset < AVDT_MAX_SEIDS_LIST + 1) return 0;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(p_cmd + 1);
  const uint8_t n = std::min<uint8_t>({base[0], max, AVDT_MAX_SEIDS_LIST});
  for (uint8_t i = 0; i < n; ++i) p_hdl[i] = base[1 + i];
  return n;
}

// Builds a command, tags it and queues it on cmd_q; the send event then lets the channel's state
// machine start it. p_hdl lists the streams the command concerns and may be null. An invalid
// signal id is ignored.
void avdt_msg_send_cmd(tAVDT_CCB* p_ccb, const uint8_t* p_hdl, uint8_t num_hdl, uint8_t sig_id,
                       tAVDT_SIG_MSG* p_params) {
  if (sig_id < 1 || sig_id > AVDT_SIG_MAX) return;
  num_hdl = std::min<uint8_t>(num_hdl, AVDT_MAX_SEIDS_LIST);
  BT_HDR* p_buf = msg_buf();
  // Running out of buffers and parameters that do not fit end the same way, as a resource failure.
  if (p_buf != nullptr && !build(p_buf, avdt_msg_bld_cmd[sig_id - 1], p_params)) {
    GKI_freebuf(p_buf);
    p_buf = nullptr;
  }
  if (p_buf == nullptr) {
    AVDT_TRACE_ERROR("avdt_msg_send_cmd out of buffer!!");
    // Its requester hears of it now, and the queue moves on.
    avdt_ccb_sig_fail(p_ccb, sig_id, p_hdl, p_hdl != nullptr ? num_hdl : 0, AVDT_ERR_RESOURCE);
    avdt_ccb_event(p_ccb, AVDT_CCB_SENDMSG_EVT, nullptr);
    return;
  }
  // The handles travel inside the command because the peer's answer need not name an endpoint;
  // avdt_msg_ind takes them from here to find the stream.
  uint8_t* base = reinterpret_cast<uint8_t*>(p_buf + 1);
  base[0] = p_hdl != nullptr ? num_hdl : 0;
  for (uint8_t i = 0; p_hdl != nullptr && i < num_hdl; ++i) base[1 + i] = p_hdl[i];
  p_buf->event = sig_id;
  // layer_specific carries the label above the message type until avdt_msg_send turns both into
  // the header byte. The label is four bits wide, so after 15 it starts again at 0; avdt_msg_ind
  // uses it to pair an answer with its command.
  p_buf->layer_specific = static_cast<uint16_t>((p_ccb->label << 4) | AVDT_MSG_TYPE_CMD);
  p_ccb->label = static_cast<uint8_t>((p_ccb->label + 1) % 16);
  GKI_enqueue(&p_ccb->cmd_q, p_buf);
  avdt_ccb_event(p_ccb, AVDT_CCB_SENDMSG_EVT, nullptr);
}

// Answers under the label of the command, which the caller must have left in hdr.label. If no
// buffer is available or the parameters do not fit, nothing is sent.
void avdt_msg_send_rsp(tAVDT_CCB* p_ccb, uint8_t sig_id, tAVDT_SIG_MSG* p_params) {
  if (sig_id < 1 || sig_id > AVDT_SIG_MAX) return;
  BT_HDR* p_buf = msg_buf();
  if (p_buf == nullptr) return;
  if (!build(p_buf, avdt_msg_bld_rsp[sig_id - 1], p_params)) {
    GKI_freebuf(p_buf);
    return;
  }
  p_buf->event = sig_id;
  p_buf->layer_specific = static_cast<uint16_t>(((p_params->hdr.label & 0x0F) << 4) | AVDT_MSG_TYPE_RSP);
  queue_rsp(p_ccb, p_buf);
}

void avdt_msg_send_rej(tAVDT_CCB* p_ccb, uint8_t sig_id, tAVDT_SIG_MSG* p_params) {
  BT_HDR* p_buf = msg_buf();
  if (p_buf == nullptr) return;
  uint8_t* p = bt_hdr_data(p_buf);
  uint16_t n = 0;
  // The body depends on the signal: configuration rejects name the failing category first, start
  // and suspend rejects name the failing endpoint in the upper six bits, and the others carry only
  // the error code. For example, a start refused for endpoint 5 begins with 0x14.
  if (sig_id == AVDT_SIG_SETCONFIG || sig_id == AVDT_SIG_RECONFIG) {
    p[n++] = p_params->hdr.err_param;
  } else if (sig_id == AVDT_SIG_START || sig_id == AVDT_SIG_SUSPEND) {
    p[n++] = static_cast<uint8_t>(p_params->hdr.err_param << 2);
  }
  p[n++] = p_params->hdr.err_code;
  p_buf->len = n;
  p_buf->event = sig_id;
  p_buf->layer_specific = static_cast<uint16_t>(((p_params->hdr.label & 0x0F) << 4) | AVDT_MSG_TYPE_REJ);
  queue_rsp(p_ccb, p_buf);
}

// Refuses a signal id that is not known here. It has no body; the message type and the echoed id
// say it all.
void avdt_msg_send_grej(tAVDT_CCB* p_ccb, uint8_t sig_id, tAVDT_SIG_MSG* p_params) {
  BT_HDR* p_buf = msg_buf();
  if (p_buf == nullptr) return;
  p_buf->event = sig_id;
  p_buf->layer_specific = static_cast<uint16_t>(((p_params->hdr.label & 0x0F) << 4) | AVDT_MSG_TYPE_GRJ);
  AVDT_TRACE_DEBUG("avdt_msg_send_grej");
  queue_rsp(p_ccb, p_buf);
}

// Sends one message in as many packets as the peer's MTU requires. A null p_msg continues the one
// in p_curr_msg. TRUE means that sending has to be resumed later, because of congestion or a lack
// of buffers; FALSE means that the last packet was handed down or there was nothing to send.
BOOLEAN avdt_msg_send(tAVDT_CCB* p_ccb, BT_HDR* p_msg) {
  if (p_msg != nullptr) p_ccb->p_curr_msg = p_msg;
  if (p_ccb->cong) return TRUE;
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_SIG, p_ccb, nullptr);
  uint16_t mtu = p_tbl != nullptr ? p_tbl->peer_mtu : L2CAP_DEFAULT_MTU;
  if (mtu < AVDT_MIN_MTU) mtu = AVDT_MIN_MTU;  // never below; configuration refuses less
  while (BT_HDR* cur = p_ccb->p_curr_msg) {
    const uint8_t label = static_cast<uint8_t>(cur->layer_specific >> 4);
    const uint8_t msg_type = static_cast<uint8_t>(cur->layer_specific & 3);
    // The low byte of event is the signal id; the started flag sits above it and has to be masked
    // off.
    const uint8_t sig = static_cast<uint8_t>(cur->event & 0xFF);
    const bool started = (cur->event & AVDT_MSG_STARTED) != 0;
    BT_HDR* p_pkt = nullptr;
    bool last = false;
    // A single packet adds two header bytes, so the body may be at most mtu - 2 long: with an MTU
    // of 48, up to 46 bytes. The header is then written into the message's own headroom and no
    // second buffer is needed.
    if (!started && cur->len < mtu - 1) {
      cur->offset = static_cast<uint16_t>(cur->offset - 2);
      cur->len = static_cast<uint16_t>(cur->len + 2);
      uint8_t* d = bt_hdr_data(cur);
      d[0] = static_cast<uint8_t>((label << 4) | (AVDT_PKT_TYPE_SINGLE << 2) | msg_type);
      d[1] = sig;
      p_pkt = cur;
      last = true;
    } else {
      const uint8_t hdr_len = started ? 1 : 3;
      const uint16_t take = static_cast<uint16_t>(mtu - hdr_len);
      // The rest fits with its one header byte, so the message buffer itself becomes the end
      // packet. That byte overwrites one that went out in the previous packet.
      if (started && cur->len < mtu) {
        cur->offset = static_cast<uint16_t>(cur->offset - 1);
        cur->len = static_cast<uint16_t>(cur->len + 1);
        bt_hdr_data(cur)[0] = static_cast<uint8_t>((label << 4) | (AVDT_PKT_TYPE_END << 2) | msg_type);
        p_pkt = cur;
        last = true;
      } else {
        p_pkt = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
        // Nothing in the message has changed yet at this point, so p_curr_msg still describes
        // exactly what remains to be sent.
        if (p_pkt == nullptr) return TRUE;  // resumed by the next attempt
        p_pkt->offset = L2CAP_MIN_OFFSET;
        p_pkt->event = 0;
        p_pkt->layer_specific = 0;
        uint8_t* d = bt_hdr_data(p_pkt);
        if (!started) {
          // Works out the total number of packets, which the start packet has to announce. With an
          // MTU of 48 and 100 bytes, the start takes 45 and leaves 55; one continue packet takes
          // 47 and leaves 8 for the end, so the count is 3.
          uint16_t rem = static_cast<uint16_t>(cur->len - take);
          uint8_t nosp = 2;
          while (rem >= mtu) {
            rem = static_cast<uint16_t>(rem - (mtu - 1));
            ++nosp;
          }
          d[0] = static_cast<uint8_t>((label << 4) | (AVDT_PKT_TYPE_START << 2) | msg_type);
          d[1] = nosp;
          d[2] = sig;
        } else {
          d[0] = static_cast<uint8_t>((label << 4) | (AVDT_PKT_TYPE_CONT << 2) | msg_type);
        }
        std::memcpy(d + hdr_len, bt_hdr_data(cur), take);
        p_pkt->len = mtu;
        // Moving the offset forward records the progress in the message itself, and together with
        // the started flag it lets a later call pick up from here.
        cur->offset = static_cast<uint16_t>(cur->offset + take);
        cur->len = static_cast<uint16_t>(cur->len - take);
        cur->event = static_cast<uint16_t>(cur->event | AVDT_MSG_STARTED);
      }
    }
    // Cleared before the write because the buffer goes to the lower layer there. The label, type
    // and signal were copied out at the top of the loop for the same reason.
    if (last) p_ccb->p_curr_msg = nullptr;
    AVDT_TRACE_DEBUG("avdt_msg_send label:%d, msg:%d, sig:%d", label, msg_type, sig);
    if (avdt_ad_write_req(AVDT_CHAN_SIG, p_ccb, nullptr, p_pkt) == L2CAP_DW_CONGESTED) p_ccb->cong = true;
    if (last) {
      // Timing starts only when the last packet of a command has gone. Answers need no timer, and
      // neither does a delay report. The signals listed next, or all of them when ret_tout is 0,
      // get the response timer; the others get the retransmission timer.
      if (msg_type == AVDT_MSG_TYPE_CMD && sig != AVDT_SIG_DELAY_RPT) {
        if (sig == AVDT_SIG_DISCOVER || sig == AVDT_SIG_GETCAP || sig == AVDT_SIG_SECURITY ||
            avdt_cb.rcb.ret_tout == 0) {
          btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_RSP, avdt_cb.rcb.sig_tout);
        } else {
          btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_RET, avdt_cb.rcb.ret_tout);
        }
      }
      return FALSE;
    }
    // The rest of the message stays in p_curr_msg until congestion ends.
    if (p_ccb->cong) return TRUE;
  }
  return FALSE;
}

// Takes ownership of one received packet and returns a complete message, or null when more packets
// are needed or the packet was dropped. The channel holds at most one partial message, in
// p_rx_msg.
BT_HDR* avdt_msg_asmbl(tAVDT_CCB* p_ccb, BT_HDR* p_buf) {
  // An empty packet has no header byte to read; it is treated as type 0, whose minimum length then
  // rejects it.
  const uint8_t pkt_type = p_buf->len > 0 ? static_cast<uint8_t>((bt_hdr_data(p_buf)[0] >> 2) & 3) : 0;
  if (p_buf->len < avdt_msg_pkt_type_len[pkt_type]) {
    AVDT_TRACE_WARNING("Bad length during reassembly");
    GKI_freebuf(p_buf);
    return nullptr;
  }
  if (pkt_type == AVDT_PKT_TYPE_SINGLE) {
    // A new message means the rest of the earlier one is not coming, so the partial message is
    // dropped in favour of the new one.
    if (p_ccb->p_rx_msg != nullptr) {
      AVDT_TRACE_WARNING("Got single during reassembly");
      GKI_freebuf(p_ccb->p_rx_msg);
      p_ccb->p_rx_msg = nullptr;
    }
    return p_buf;
  }
  if (pkt_type == AVDT_PKT_TYPE_START) {
    if (p_ccb->p_rx_msg != nullptr) {
      AVDT_TRACE_WARNING("Got start during reassembly");
      GKI_freebuf(p_ccb->p_rx_msg);
    }
    // The joined message needs room after the start packet: one taken
    // from a small pool moves into a signalling buffer.
    if (GKI_get_buf_size(p_buf) < GKI_BUF2_SIZE) {
      // If the pool is empty the small buffer stays in use, and the size check on later packets
      // decides whether the message can still be joined.
      if (auto* p_big = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_CMD_POOL_ID))) {
        std::memcpy(p_big, p_buf, sizeof(BT_HDR) + p_buf->offset + p_buf->len);
        GKI_freebuf(p_buf);
        p_buf = p_big;
      }
    }
    // The header byte moves over the NOSP byte, so the message reads as a single.
    uint8_t* d = bt_hdr_data(p_buf);
    // The bytes header, count, signal become a header and a signal, starting one byte later. The
    // packet type bits still say start, which does no harm because avdt_msg_ind reads only the
    // label and message type from this byte.
    d[1] = d[0];
    p_buf->offset = static_cast<uint16_t>(p_buf->offset + 1);
    p_buf->len = static_cast<uint16_t>(p_buf->len - 1);
    p_ccb->p_rx_msg = p_buf;
    return nullptr;
  }
  BT_HDR* p_rx = p_ccb->p_rx_msg;
  // A continue or end packet means nothing without the start that holds the signal id.
  if (p_rx == nullptr) {
    AVDT_TRACE_WARNING("Pkt type=%d out of order", pkt_type);
    GKI_freebuf(p_buf);
    return nullptr;
  }
  // The header byte of each later packet is dropped, and only what follows it is appended.
  const uint16_t add = static_cast<uint16_t>(p_buf->len - 1);
  // Computed in 32 bits, so that lengths chosen by the peer cannot wrap the sum and slip past the
  // size check. When the message would not fit, both the packet and the partial message are
  // discarded.
  const uint32_t need = sizeof(BT_HDR) + p_rx->offset + p_rx->len + add;
  if (need > GKI_get_buf_size(p_rx)) {
    GKI_freebuf(p_buf);
    GKI_freebuf(p_rx);
    p_ccb->p_rx_msg = nullptr;
    return nullptr;
  }
  std::memcpy(bt_hdr_data(p_rx) + p_rx->len, bt_hdr_data(p_buf) + 1, add);
  p_rx->len = static_cast<uint16_t>(p_rx->len + add);
  GKI_freebuf(p_buf);
  if (pkt_type == AVDT_PKT_TYPE_CONT) return nullptr;
  p_ccb->p_rx_msg = nullptr;
  return p_rx;
}

// Handles one packet from the signalling channel: reassembly, matching with the outstanding
// command, parsing, and then an event for the channel's or the stream's state machine. Two flags
// steer it: ok allows the dispatch, and matched says that the outstanding command has been
// answered.
void avdt_msg_ind(tAVDT_CCB* p_ccb, BT_HDR* p_buf) {
  p_buf = avdt_msg_asmbl(p_ccb, p_buf);
  if (p_buf == nullptr) return;
  const uint8_t* d = bt_hdr_data(p_buf);
  const uint16_t len = p_buf->len;
  const uint8_t label = static_cast<uint8_t>(d[0] >> 4);
  const uint8_t msg_type = static_cast<uint8_t>(d[0] & 3);
  uint8_t sig = len >= 2 ? static_cast<uint8_t>(d[1] & 0x3F) : 0;
  // msg may point to cfg or into p_buf, so the state machines must finish with it, or copy what
  // they need, before this function returns.
  tAVDT_SIG_MSG msg{};
  tAVDT_SEP_CONFIG cfg{};
  msg.hdr.label = label;
  msg.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  bool ok = true;
  bool matched = false;

  if (msg_type == AVDT_MSG_TYPE_GRJ) {
    AVDT_TRACE_WARNING("Dropping msg msg_type=%d", msg_type);
    ok = false;
  } else if (msg_type == AVDT_MSG_TYPE_REJ && len == 2) {
    // The older general reject: it answers whatever command is outstanding.
    if (p_ccb->p_curr_cmd != nullptr) {
      // This reject has no signal id that could be used, so the id is taken from the command in
      // progress; the later steps then treat it as an ordinary reject.
      sig = static_cast<uint8_t>(p_ccb->p_curr_cmd->event & 0xFF);
      msg.hdr.err_code = AVDT_ERR_NSC;
      msg.hdr.err_param = 0;
      matched = true;
    } else {
      ok = false;
    }
  } else if (sig < 1 || sig > AVDT_SIG_MAX) {
    AVDT_TRACE_WARNING("Dropping msg sig=%d msg_type:%d", sig, msg_type);
    // Only commands are refused this way. A bad signal id in an answer is dropped silently, so
    // that two sides cannot keep rejecting each other.
    if (msg_type == AVDT_MSG_TYPE_CMD) avdt_msg_send_grej(p_ccb, sig, &msg);
    ok = false;
  } else if (msg_type != AVDT_MSG_TYPE_CMD) {
    // Only an answer to the command outstanding is parsed (into its caller's record).
    const BT_HDR* c = p_ccb->p_curr_cmd;
    // Signal and label must both agree. A late answer to an earlier command fails this test and
    // cannot write into the record of the current one.
    if (c != nullptr && (c->event & 0xFF) == sig && (c->layer_specific >> 4) == label) {
      matched = true;
    } else {
      AVDT_TRACE_WARNING("Cmd not found for rsp sig=%d label=%d", sig, label);
      ok = false;
    }
  }
  msg.hdr.sig_id = sig;

  const uint8_t* p = d + 2;
  const uint16_t plen = static_cast<uint16_t>(len >= 2 ? len - 2 : 0);
  // The two-byte reject is skipped here because it has no body and its error was filled in above.
  if (ok && !(msg_type == AVDT_MSG_TYPE_REJ && len == 2)) {
    uint8_t err = 0;
    if (msg_type == AVDT_MSG_TYPE_CMD) {
      // Both configuration commands get their record through this one assignment. The
      // reconfiguration parser reads it as reconfig_cmd.p_cfg, so p_cfg must stay at the same
      // place in both structures.
      if (sig == AVDT_SIG_SETCONFIG || sig == AVDT_SIG_RECONFIG) msg.config_cmd.p_cfg = &cfg;
      err = avdt_msg_prs_cmd[sig - 1](&msg, p, plen);
    } else if (msg_type == AVDT_MSG_TYPE_RSP) {
      if (sig == AVDT_SIG_DISCOVER) {
        // The answer is parsed directly into the memory the requester supplied, with proc_param as
        // its capacity in entries.
        msg.discover_rsp.p_sep_info = static_cast<tAVDT_SEP_INFO*>(p_ccb->p_proc_data);
        msg.discover_rsp.num_seps = p_ccb->proc_param;
      } else if (sig == AVDT_SIG_GETCAP || sig == AVDT_SIG_GET_ALLCAP) {
        msg.svccap.p_cfg = static_cast<tAVDT_SEP_CONFIG*>(p_ccb->p_proc_data);
      } else if (sig == AVDT_SIG_GETCONFIG) {
        msg.svccap.p_cfg = &cfg;
      }
      err = avdt_msg_prs_rsp[sig - 1](&msg, p, plen);
    } else {
      ByteReader r(p, plen);
      if (sig == AVDT_SIG_SETCONFIG || sig == AVDT_SIG_RECONFIG) {
        msg.hdr.err_param = r.u8();
      } else if (sig == AVDT_SIG_START || sig == AVDT_SIG_SUSPEND) {
        msg.hdr.err_param = static_cast<uint8_t>(r.u8() >> 2);
      }
      msg.hdr.err_code = r.u8();
      // A reject too short for its fields, or without an error, is malformed.
      if (!r.ok() || msg.hdr.err_code == 0) err = AVDT_ERR_LENGTH;
    }
    if (err != 0) {
      AVDT_TRACE_WARNING("Parsing failed sig=%d err=0x%x", sig, err);
      // A command that cannot be parsed is rejected with the parser's error code, except for
      // abort, which is dropped without an answer.
      if (msg_type == AVDT_MSG_TYPE_CMD && sig != AVDT_SIG_ABORT) {
        msg.hdr.err_code = err;
        avdt_msg_send_rej(p_ccb, sig, &msg);
      }
      ok = false;
      // A malformed answer does not complete the command: the timer keeps running, and the command
      // is left for its timeout to resolve.
      matched = false;
    }
  }

  if (ok) {
    if (matched) {
      // Stopped before the event is raised, because handling the event may start another command
      // and with it the same timer.
      btu_stop_timer(&p_ccb->timer_entry);
      p_ccb->ret_count = 0;
    }
    uint8_t evt = 0;
    if (msg_type == AVDT_MSG_TYPE_CMD) {
      evt = avdt_msg_cmd_2_evt[sig - 1];
    } else if (msg_type == AVDT_MSG_TYPE_RSP) {
      evt = avdt_msg_rsp_2_evt[sig - 1];
    } else {
      evt = avdt_msg_rej_2_evt[sig - 1];
    }
    if (evt & AVDT_CCB_MKR) {
      avdt_ccb_event(p_ccb, static_cast<uint8_t>(evt & ~AVDT_CCB_MKR), reinterpret_cast<tAVDT_CCB_EVT*>(&msg));
    } else if (evt != 0) {
      tAVDT_SCB* p_scb = nullptr;
      if (msg_type == AVDT_MSG_TYPE_CMD) {
        // Every command routed to a stream begins with its endpoint id, and the id is read through
        // single.seid whichever parser stored it. This relies on those records sharing their
        // layout.
        p_scb = avdt_scb_by_hdl(msg.single.seid);
        // A stream bound to one peer takes no commands from another.
        if (p_scb != nullptr && p_scb->p_ccb != nullptr && p_scb->p_ccb != p_ccb) {
          // The stream is left untouched. The peer is told that the endpoint is in use if it tried
          // to configure it, or that the state is wrong otherwise; an abort gets no answer.
          p_scb = nullptr;
          if (sig != AVDT_SIG_ABORT) {
            msg.hdr.err_code = sig == AVDT_SIG_SETCONFIG ? AVDT_ERR_IN_USE : AVDT_ERR_BAD_STATE;
            msg.hdr.err_param = 0;
            avdt_msg_send_rej(p_ccb, sig, &msg);
          }
        }
      } else {
        uint8_t hdl = 0;
        // An answer is routed by the first handle saved with the command. If the command was
        // stored without handles, no stream event is raised.
        if (avdt_msg_cmd_handles(p_ccb->p_curr_cmd, &hdl, 1) == 1) p_scb = avdt_scb_by_hdl(hdl);
      }
      if (p_scb != nullptr) {
        tAVDT_SCB_EVT ev{};
        ev.msg = msg;
        avdt_scb_event(p_scb, evt, &ev);
      }
    }
  }
  // Freed only after the dispatch, since security data in the event still points into this buffer.
  GKI_freebuf(p_buf);
  // Raised last because the routing above reads p_curr_cmd. It follows each matched answer,
  // including a delay report reject that raised no event of its own.
  if (matched) avdt_ccb_event(p_ccb, AVDT_CCB_RCVRSP_EVT, nullptr);
}
