// Arbitrary signalling packets from a peer on an open AVDTP signalling
// channel, with two local streams. Byte 0 chooses the setting: bit 0 the
// peer's MTU (48 or 672), bits 1-3 the state stream 1 is put in with this
// peer (0..5). The rest is a run of chunks {length u8, bytes}, each a
// received packet for the signalling parser; a chunk of length 0 expires
// every running AVDTP timer, and length 255 makes the next byte a local
// request (discover, capabilities, open, start, suspend, close, write,
// delay report), so that answers find a command to match. Everything AVDTP
// sends goes to an L2CAP channel id without a channel, so L2CAP frees it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "avdtp/avdt_api.h"
#include "avdtp/avdt_int.h"
#include "fuzz/l2c_fuzz_sink.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint16_t kLcid = 0x0040;

tAVDT_SEP_INFO g_info[4];
tAVDT_SEP_CONFIG g_caps;

void Ctrl(uint8_t, const uint8_t*, uint8_t, tAVDT_CTRL*) {}
void Report(uint8_t, uint8_t, tAVDT_REPORT_DATA*) {}

void ExpireTimers() {
  auto expire = [](tGKI_TIMER_LIST_ENTRY* t) {
    if (!t->in_use) return;
    btu_stop_timer(t);
    avdt_process_timeout(t);
  };
  for (tAVDT_CCB& c : avdt_cb.ccb) expire(&c.timer_entry);
  for (tAVDT_SCB& s : avdt_cb.scb) expire(&s.timer_entry);
}

void Request(uint8_t what) {
  uint8_t hdl = static_cast<uint8_t>(1 + (what >> 4) % 2);
  switch (what & 0x07) {
    case 0: AVDT_DiscoverReq(kPeer, g_info, 4, Ctrl); break;
    case 1: AVDT_GetAllCapReq(kPeer, 1 + (what >> 3) % 4, &g_caps, Ctrl); break;
    case 2: {
      tAVDT_SEP_CONFIG cfg = avdt_cb.scb[hdl - 1].cs.cfg;
      AVDT_OpenReq(hdl, kPeer, 1 + (what >> 5), &cfg);
      break;
    }
    case 3: AVDT_StartReq(&hdl, 1); break;
    case 4: AVDT_SuspendReq(&hdl, 1); break;
    case 5: AVDT_CloseReq(hdl); break;
    case 6: {
      auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
      if (p == nullptr) break;
      *p = {0, 16, AVDT_MEDIA_OFFSET, 0};
      std::memset(bt_hdr_data(p), 0x5A, 16);
      AVDT_WriteReq(hdl, p, what, 0x60);
      break;
    }
    default: AVDT_DelayReport(hdl, 1, what); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    l2cfuzz::init_lower();
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  l2cfuzz::reset_l2cap();
  tAVDT_REG reg{672, 4, 4, 10, 0};
  AVDT_Register(&reg, Ctrl);
  avdt_trace_level = 0;
  for (uint8_t tsep : {AVDT_TSEP_SNK, AVDT_TSEP_SRC}) {
    tAVDT_CS cs{};
    const uint8_t sbc[] = {6, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};
    std::memcpy(cs.cfg.codec_info, sbc, sizeof(sbc));
    cs.cfg.num_codec = 1;
    cs.cfg.psc_mask = AVDT_PSC_TRANS | (tsep == AVDT_TSEP_SRC ? AVDT_PSC_REPORT | AVDT_PSC_DELAY_RPT : 0);
    cs.p_ctrl_cback = Ctrl;
    cs.p_report_cback = Report;
    cs.mtu = 672;
    cs.flush_to = 0xFFFF;
    cs.tsep = tsep;
    uint8_t h = 0;
    AVDT_CreateStream(&h, &cs);
  }
  // An open signalling channel to the peer.
  tAVDT_CCB* p_ccb = avdt_ccb_alloc(kPeer);
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_alloc(p_ccb);
  p_tbl->tcid = 0;
  p_tbl->lcid = kLcid;
  p_tbl->state = AVDT_AD_ST_OPEN;
  p_tbl->peer_mtu = (data[0] & 1) ? 672 : 48;
  avdt_cb.ad.lcid_tbl[kLcid - L2CAP_BASE_APPL_CID] = avdt_ad_tc_tbl_to_idx(p_tbl);
  avdt_cb.ad.rt_tbl[avdt_ccb_to_idx(p_ccb)][0].lcid = kLcid;
  p_ccb->state = AVDT_CCB_OPEN_ST;
  p_ccb->ll_opened = true;
  tAVDT_SCB* p_scb = &avdt_cb.scb[0];
  const uint8_t st = static_cast<uint8_t>(((data[0] >> 1) & 7) % AVDT_SCB_NUM_ST);
  if (st != AVDT_SCB_IDLE_ST) {
    p_scb->state = st;
    p_scb->in_use = true;
    p_scb->p_ccb = p_ccb;
    p_scb->peer_seid = 1;
    p_scb->curr_cfg = p_scb->cs.cfg;
  }

  size_t pos = 1;
  while (pos < size) {
    const size_t n = data[pos++];
    if (n == 0) {
      ExpireTimers();
      continue;
    }
    if (n == 255) {
      if (pos < size) Request(data[pos++]);
      continue;
    }
    const size_t take = n < size - pos ? n : size - pos;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    if (p == nullptr) break;
    *p = {0x1100, static_cast<uint16_t>(take), 8, 0};
    if (take != 0) std::memcpy(bt_hdr_data(p), data + pos, take);
    pos += take;
    if (tAVDT_TC_TBL* t = avdt_ad_tc_tbl_by_lcid(kLcid)) {
      avdt_ad_tc_data_ind(t, p);
    } else {
      GKI_freebuf(p);
    }
  }
  avdt_scb_init();
  avdt_ccb_init();
  avdt_ad_init();
  l2cfuzz::reset_l2cap();
  return 0;
}
