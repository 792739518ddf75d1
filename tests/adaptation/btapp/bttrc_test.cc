/*
 * Checks the table that links layer ids to trace level setters, and the call that applies a list
 * of id and level pairs through it. The map tests examine the table's order and call the setters
 * directly, while the pair test goes through BTA_SysSetTraceLevel, which writes the resulting
 * level back into each pair. The levels are shared by the whole process, so the map tests restore
 * what they change. The decoder test expects the initial decoder mode and mask, which is why the
 * setter loops leave that row alone.
 */
#include "adaptation/btapp/bttrc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/btu/btu.h"

#include "decoders/disp.h"
#include "devmgr/btm_trace.h"
#include "l2cap/l2c_trace.h"
#include "runtime/gki/bt_trace.h"
#include "tests/runtime/main/trace_test_env.h"

using BttrcTest = trace_test::Env;

TEST(BttrcMap, RowsInOrderEndedByIdZero) {
  const char* names[] = {"TRC_HCI",  "TRC_L2CAP", "TRC_RFCOMM", "TRC_OBEX", "TRC_AVCT", "TRC_AVDT",
                         "TRC_AVRC", "TRC_AVDT_SCB", "TRC_A2D", "TRC_BIP",  "TRC_BNEP", "TRC_BPP",
                         "TRC_BTM",  "TRC_DUN",   "TRC_GAP",    "TRC_GOEP", "TRC_PAN",  "TRC_SAP",
                         "TRC_SDP",  "TRC_AMP",   "TRC_BTAPP",  "TRC_PROTOCOL"};
  // The 22 names plus the end row, which has id 0 and sits at index 22.
  ASSERT_EQ(bttrc_set_level_map.size(), 23u);
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_STREQ(bttrc_set_level_map[i].trc_name, names[i]);
    EXPECT_LE(bttrc_set_level_map[i].layer_id_start, bttrc_set_level_map[i].layer_id_end);
    // Ranges rise and never overlap, so an id falls in at most one row. Gaps between rows are
    // allowed.
    if (i > 0) {
      EXPECT_GT(bttrc_set_level_map[i].layer_id_start, bttrc_set_level_map[i - 1].layer_id_end);
    }
  }
  EXPECT_EQ(bttrc_set_level_map[22].layer_id_start, 0);
  EXPECT_EQ(bttrc_find_row("TRC_BTM")->layer_id_start, 17);
  EXPECT_EQ(bttrc_find_row("TRC_NONE"), nullptr);
  EXPECT_EQ(bttrc_find_row(""), nullptr);  // the end row is not a row
}

TEST(BttrcMap, EverySetterSetsReadsOn255AndReturnsTheLevel) {
  for (const auto& row : bttrc_set_level_map) {
    if (row.layer_id_start == 0) break;
    // Some rows have no setter. The decoder switch is skipped because it takes 255 as a level and
    // returns it, so reading back through it would fail and would change the decoders.
    if (row.p_f == nullptr || row.p_f == KSN_SetProtocolTrace) continue;
    uint8_t old = row.p_f(0xFF);
    EXPECT_EQ(row.p_f(4), 4) << row.trc_name;
    EXPECT_EQ(row.p_f(0xFF), 4) << row.trc_name;
    EXPECT_EQ(row.p_f(0), 0) << row.trc_name;
    EXPECT_EQ(row.p_f(0xFF), 0) << row.trc_name;
    // Levels outlive the test, so the one read at the start is put back.
    row.p_f(old);
  }
}

// Every layer keeps a level of its own: setting one row leaves the others.
TEST(BttrcMap, EachRowKeepsItsOwnLevel) {
  std::vector<const tBTTRC_FUNC_MAP*> rows;
  std::vector<uint8_t> old;
  for (const auto& row : bttrc_set_level_map) {
    if (row.layer_id_start == 0) break;
    if (row.p_f == nullptr || row.p_f == KSN_SetProtocolTrace) continue;
    rows.push_back(&row);
    old.push_back(row.p_f(0xFF));
  }
  // All rows are written before any is read. If the first two shared a variable, the first would
  // read back 11 instead of its 10.
  for (size_t i = 0; i < rows.size(); ++i) rows[i]->p_f(static_cast<uint8_t>(10 + i));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]->p_f(0xFF), 10 + i) << rows[i]->trc_name;
  for (size_t i = 0; i < rows.size(); ++i) rows[i]->p_f(old[i]);
}

TEST_F(BttrcTest, PairsReachTheRowCoveringTheirId) {
  struct Case {
    uint8_t id, level;
    uint8_t returned;  // level written back into the pair
    bool traced;
  };
  // Both start at 2, a level no case uses, so the 5 and 3 read back at the end must come from the
  // pairs.
  L2CA_SetTraceLevel(2);
  BTM_SetTraceLevel(2);
  Case cases[] = {
      {4, 5, 5, true},     // L2CAP
      {8, 3, 3, false},    // TRC_AVCT: no setter
      {25, 3, 3, false},   // in no row (between DUN and GAP)
      {63, 1, 1, false},   // past the last row
      {20, 3, 3, true},    // inside the TRC_BTM range 17-22
      {17, 0xFF, 3, true}, // 255 reads the level just set
      {45, 4, 4, true},    // TRC_BTAPP 40-61
      {2, 1, 1, true},     // TRC_HCI
  };
  // The extra element stays zero, and its id 0 ends the list.
  tBTTRC_LEVEL pairs[std::size(cases) + 1] = {};
  for (size_t i = 0; i < std::size(cases); ++i) pairs[i] = {cases[i].id, cases[i].level};
  // Pairs take effect in list order: id 20 sets the TRC_BTM row to 3, and id 17, in the same row,
  // then reads that 3. A pair without a setter keeps its level and logs nothing.
  BTA_SysSetTraceLevel(pairs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(pairs[i].layer_id, cases[i].id);
    EXPECT_EQ(pairs[i].level, cases[i].returned) << "id " << int(cases[i].id);
    // The line shows the level as requested, so id 17 is logged with 255 although its pair comes
    // back with 3.
    std::string line = "BTA_SysSetTraceLevel( id:" + std::to_string(cases[i].id) +
                       ", level:" + std::to_string(cases[i].level) + " ): setting/reading";
    EXPECT_EQ(log_has(line), cases[i].traced) << line;
  }
  // Read back from the modules themselves: 5 came from id 4, 3 from id 20, 4 from id 45 and 1 from
  // id 2.
  EXPECT_EQ(L2CA_SetTraceLevel(0xFF), 5);
  EXPECT_EQ(BTM_SetTraceLevel(0xFF), 3);
  EXPECT_EQ(appl_trace_level.load(), 4);
  EXPECT_EQ(BTU_SetTraceLevel(0xFF), 1);
  // The setting line is a debug line of the device manager (0xD0504), whatever the levels.
  for (const auto& l : log_lines()) {
    if (l.find("BTA_SysSetTraceLevel(") != std::string::npos) {
      EXPECT_NE(l.find(" D : "), std::string::npos) << l;
    }
  }
  BTA_SysSetTraceLevel(nullptr);  // no list: nothing
}

TEST(BttrcProtocol, SwitchesTheDecoders) {
  // The cases below build on this starting state and on each other, since level 0 changes only the
  // mode: after level 2 the mask stays 3, after level 9 it stays 0xFFFFFFFD.
  EXPECT_EQ(ksn_target_mode, 1);
  EXPECT_EQ(ksn_proto_trace_mask, 0xFFFFFFFDu);
  struct Case {
    uint8_t level;
    uint8_t mode;
    uint32_t mask;
  } cases[] = {
      {2, 5, 0x00000003}, {0, 1, 0x00000003},  // off keeps the mask
      {3, 5, 0xFFFFFFFD}, {0xFF, 5, 0xFFFFFFFD}, {1, 5, 0x00000003}, {9, 5, 0xFFFFFFFD}, {0, 1, 0xFFFFFFFD},
  };
  for (const auto& c : cases) {
    // Unlike the other setters, this one treats 255 as a level to set, with the same effect as 3
    // or 9, and returns what it was given.
    EXPECT_EQ(KSN_SetProtocolTrace(c.level), c.level);
    EXPECT_EQ(ksn_target_mode, c.mode) << int(c.level);
    EXPECT_EQ(ksn_proto_trace_mask, c.mask) << int(c.level);
  }
  // Through the table: id 62.
  tBTTRC_LEVEL pairs[] = {{62, 2}, {0, 0}};
  BTA_SysSetTraceLevel(pairs);
  EXPECT_EQ(ksn_target_mode, KSN_TARGET_MODE_DECODE);
  EXPECT_EQ(ksn_proto_trace_mask, 3u);
  EXPECT_EQ(pairs[0].level, 2);
}
