// The RDS decoder on arbitrary block streams, cut into calls as the FM
// core's reads are: every text an event points at must be terminated inside
// its buffer, and every list and table must stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "profiles/fm/bta_rds_api.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void cback(uint8_t event, tBTA_RDS* p, uint8_t) {
  switch (event) {
    case BTA_RDS_PS_EVT: check(std::strlen(p->p_ps) <= 8); break;
    case BTA_RDS_TPYN_EVT: check(std::strlen(p->p_ptyn) <= 8); break;
    case BTA_RDS_RT_EVT: check(std::strlen(p->rt.p_text) <= BTA_RDS_RT_LEN); break;
    case BTA_RDS_TPY_EVT: check(std::strlen(p->pty.p_name) == 8); break;
    case BTA_RDS_AF_EVT: check(p->p_af->cur_idx <= BTA_RDS_AF_MAX); break;
    case BTA_RDS_EON_EVT:
      if (p->eon.type == BTA_RDS_EON_PS) check(std::strlen(p->eon.p_ps) <= 8);
      if (p->eon.type == BTA_RDS_EON_PTY) check(std::strlen(p->eon.p_pty) == 8);
      break;
    case BTA_RDS_RTP_EVT: check(p->rtp.tag_cnt <= BTA_RDS_RTP_TAGS); break;
    case BTA_RDS_CODE_TBL_EVT: p->code_tbl = static_cast<uint8_t>(p->code_tbl == 1 ? 3 : p->code_tbl); break;
    default: break;
  }
}

}  // namespace

// The first byte picks the decoder's mode; then each byte n opens a call of
// the n % 32 bytes that follow it (a read's chunk is at most 24 bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BTA_FmRDSInitDecoder();
  if (size == 0) return 0;
  BTA_FmRDSRegister(data[0] & 1, (data[0] & 2) ? 0xFFFFFFFFu : 0x0003FFFFu, cback, 1);
  BTA_FmRDSResetDecoder(1);
  size_t i = 1;
  while (i < size) {
    const size_t n = data[i] % 32;
    ++i;
    const size_t take = n < size - i ? n : size - i;
    BTA_FmRDSDecode(1, data + i, static_cast<uint16_t>(take));
    i += take;
    check(bta_rds_cb.rt[BTA_RDS_RT_LEN] == 0 && bta_rds_cb.ps[8] == 0 && bta_rds_cb.ptyn[8] == 0 &&
          bta_rds_cb.eon_ps[8] == 0);
    check(bta_rds_cb.af.cur_idx <= BTA_RDS_AF_MAX && bta_rds_cb.eon_af.cur_idx <= BTA_RDS_AF_MAX);
    check(bta_rds_cb.left_len <= sizeof(bta_rds_cb.left_over));
  }
  return 0;
}
