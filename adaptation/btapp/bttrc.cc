/*
 * Sets and reads trace levels for the protocol layers through one table that maps ranges of layer
 * ids to setter functions. BTA_SysSetTraceLevel applies a list of levels by id, and bttrc_find_row
 * looks a row up by name. BTAPP_SetTraceLevel is the adaptation's own setter, reached through the
 * same table.
 */
#include "adaptation/btapp/bttrc.h"

#include <cstring>

#include "amp/amp_trace.h"
#include "avctp/avrc_trace.h"
#include "avdtp/avdt_trace.h"
#include "bip/bip_trace.h"
#include "bnep/bnep_trace.h"
#include "bpp/bpp_trace.h"
#include "codec/sbc/a2d_api.h"
#include "decoders/disp.h"
#include "devmgr/btm_trace.h"
#include "gap/gap_trace.h"
#include "l2cap/l2c_trace.h"
#include "obex/goep_trace.h"
#include "obex/obx_trace.h"
#include "pan/pan_trace.h"
#include "profiles/dg/dun_trace.h"
#include "rfcomm/port_trace.h"
#include "sap/sap_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_trace.h"

// Rows must stay in ascending id order without overlap, and the row with first id 0 must stay
// last, because both searches stop there. A null setter marks a layer whose level cannot be set
// here.
const std::array<tBTTRC_FUNC_MAP, BTTRC_MAP_SIZE> bttrc_set_level_map = {{
    {2, 3, BTU_SetTraceLevel, "TRC_HCI"},
    {4, 4, L2CA_SetTraceLevel, "TRC_L2CAP"},
    {5, 6, PORT_SetTraceLevel, "TRC_RFCOMM"},
    {7, 7, OBX_SetTraceLevel, "TRC_OBEX"},
    {8, 8, nullptr, "TRC_AVCT"},
    {9, 9, AVDT_SetTraceLevel, "TRC_AVDT"},
    {10, 10, AVRC_SetTraceLevel, "TRC_AVRC"},
    {11, 12, nullptr, "TRC_AVDT_SCB"},
    {13, 13, A2D_SetTraceLevel, "TRC_A2D"},
    {14, 14, BIP_SetTraceLevel, "TRC_BIP"},
    {15, 15, BNEP_SetTraceLevel, "TRC_BNEP"},
    {16, 16, BPP_SetTraceLevel, "TRC_BPP"},
    {17, 22, BTM_SetTraceLevel, "TRC_BTM"},
    {23, 23, DUN_SetTraceLevel, "TRC_DUN"},
    {28, 28, GAP_SetTraceLevel, "TRC_GAP"},
    {29, 29, GOEP_SetTraceLevel, "TRC_GOEP"},
    {33, 33, PAN_SetTraceLevel, "TRC_PAN"},
    {34, 34, SAP_SetTraceLevel, "TRC_SAP"},
    {35, 35, SDP_SetTraceLevel, "TRC_SDP"},
    {39, 39, AMP_SetTraceLevel, "TRC_AMP"},
    {40, 61, BTAPP_SetTraceLevel, "TRC_BTAPP"},
    {62, 62, KSN_SetProtocolTrace, "TRC_PROTOCOL"},
    {0, 0, nullptr, ""},
}};

// The row found may have a null setter, so check p_f before calling it.
const tBTTRC_FUNC_MAP* bttrc_find_row(const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& row : bttrc_set_level_map) {
    if (row.layer_id_start == 0) break;
    if (std::strcmp(row.trc_name, name) == 0) return &row;
  }
  return nullptr;
}

void BTA_SysSetTraceLevel(tBTTRC_LEVEL* p_levels) {
  if (p_levels == nullptr) return;
  for (; p_levels->layer_id != 0; ++p_levels) {
    const tBTTRC_FUNC_MAP* row = nullptr;
    for (const auto& r : bttrc_set_level_map) {
      if (r.layer_id_start == 0) break;
      // Takes the first row that ends at or after the id; the start is checked below. Id 18 finds
      // 17..22. Id 25 finds 28..28, which starts too late, so the pair is skipped.
      if (r.layer_id_end >= p_levels->layer_id) {
        row = &r;
        break;
      }
    }
    if (row == nullptr || row->layer_id_start > p_levels->layer_id || row->p_f == nullptr) continue;
    LogMsg(0xD0504, "BTA_SysSetTraceLevel( id:%d, level:%d ): setting/reading", p_levels->layer_id,
           p_levels->level);
    p_levels->level = row->p_f(p_levels->level);
  }
}

uint8_t BTAPP_SetTraceLevel(uint8_t level) {
  // 0xFF leaves the level as it is, which makes the call a plain read.
  if (level != 0xFF) appl_trace_level.store(level, std::memory_order_relaxed);
  return appl_trace_level.load(std::memory_order_relaxed);
}
