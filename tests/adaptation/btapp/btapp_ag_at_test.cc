// The dual hands-free router as a table: lines from either unit and from the
// framework, what each unit is sent and whether the line was consumed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptation/btapp/btapp_ag_at.h"
#include "platform/properties.h"
#include "runtime/gki/gki.h"
#include "tests/adaptation/btapp/btapp_ag_fakes.h"

namespace {

// Runs AT lines through btapp_at_parse and compares the handled flag and the bytes written to each
// AG handle after every step. The steps of a case run in order on the same control blocks and
// router state, so an earlier AT+CLIP=1 decides what a later RING brings to that unit. The last
// test needs none of this: it calls get_response_type directly on framework text.
struct Step {
  int from;  // 0/1 a unit, -1 the framework
  std::string text;
  std::string to0, to1;  // what each unit was sent
  bool handled;
};
struct Case {
  // Also becomes the test's name with other characters turned into underscores, so two names must
  // still differ after that.
  const char* name;
  std::vector<Step> steps;
  bool sco_on_unit0 = false;  // else unit 1 has the SCO link
};

// Units 0 and 1 on AG handles 1 and 2; unit 1 has its SCO link up.
class Router : public ::testing::TestWithParam<Case> {};

TEST_P(Router, Routes) {
  GKI_init();
  // The router is a global; without this a case would start with the settings the previous one
  // left.
  btapp_ag_router = tBTAPP_AG_ROUTER{};
  btapp_ag_router.routed_handle = -1;
  // Exactly one unit gets the SCO flag: with sco_on_unit0 false, unit 0 holds 0 and unit 1 holds
  // 1.
  btapp_ag_router.unit[0] = {1, static_cast<uint8_t>(GetParam().sco_on_unit0), 6, 0, 0, 0, 0};
  btapp_ag_router.unit[1] = {2, static_cast<uint8_t>(!GetParam().sco_on_unit0), 6, 0, 0, 0, 0};
  tBTAPP_AT_CB cb[2] = {};
  cb[0].unit = 0;
  cb[0].ag_handle = 1;
  cb[1].unit = 1;
  cb[1].ag_handle = 2;
  tBTAPP_AT_CB fw{};
  for (const Step& s : GetParam().steps) {
    // Clears only the fakes' record, so to0 and to1 list one step's output while the router keeps
    // its state.
    agfake::reset();
    tBTAPP_AT_CB* p = s.from < 0 ? &fw : &cb[s.from];
    p->from_unit = s.from >= 0;
    // The length is passed as 16 bits; the longest line in the table has 9 + 2000 + 1 = 2010
    // bytes.
    btapp_at_parse(p, s.text.data(), static_cast<uint16_t>(s.text.size()));
    EXPECT_EQ(static_cast<bool>(p->handled), s.handled) << GetParam().name << ": " << s.text;
    // The fakes file output by AG handle, which is the unit index plus one.
    EXPECT_EQ(agfake::per_handle(1), s.to0) << GetParam().name << ": " << s.text;
    EXPECT_EQ(agfake::per_handle(2), s.to1) << GetParam().name << ": " << s.text;
  }
}

std::vector<Case> Cases() {
  const std::string ok = "\r\nOK\r\n";
  return {
      {"cmer without three way completes the slc",
       {{0, "AT+BRSF=1\r", "\r\n+BRSF: 99\r\n" + ok, "", true}, {0, "AT+CMER=3,0,0,1\r", ok, "", true}}},
      {"cmer with a bad fourth value", {{0, "AT+CMER=3,0,0,2\r", "\r\nCME ERROR: 4\r\n", "", true}}},
      {"cmer with too few values", {{0, "AT+CMER=3,0\r", "\r\nERROR\r\n", "", true}}},
      {"cmer other modes are swallowed", {{0, "AT+CMER=1,0,0,1\r", "", "", true}}},
      {"brsf out of range", {{1, "AT+BRSF=40000\r", "", "\r\nERROR\r\n", true}}},
      {"clip read is left alone", {{0, "AT+CLIP?\r", "", "", false}}},
      {"no cr no action", {{0, "AT+CMER=3,0,0,1", "", "", false}}},
      {"noise before at", {{0, "xxAaAT+CMEE=1\r", ok, "", true}}},
      {"chld test", {{1, "AT+CHLD=?\r", "", "\r\n+CHLD: (0,1,2,3)\r\n" + ok, true}}},
      {"dial is routed, not handled", {{0, "ATD123;\r", "", "", false}}},
      {"ring by clip setting",
       {{0, "AT+CLIP=1\r", ok, "", true},
        {-1, "\r\nRING\r\n\r\n+CLIP: \"1\",129\r\n", "\r\nRING\r\n\r\n+CLIP: \"1\",129\r\n", "\r\nRING\r\n", true}}},
      {"ckpd during a call answers the unit that pressed it",
       {{0, "AT+CMER=3,0,0,1\r", ok, "", true},
        {-1, "\r\n+CIEV: 2,1\r\n", "\r\n+CIEV: 2,1\r\n", "", true},
        {0, "AT+CKPD=200\r", ok, "", true}}},
      {"ckpd from the second unit is answered there",
       {{1, "AT+CMER=3,0,0,1\r", "", ok, true},
        {-1, "\r\n+CIEV: 2,1\r\n", "", "\r\n+CIEV: 2,1\r\n", true},
        {1, "AT+CKPD=200\r", "", ok, true}},
       true},
      {"vgs to headsets and volume units", {{-1, "\r\n+VGS: 5\r\n", "", "", true}}},
      {"overlong line keeps its terminator room",
       {{0, "AT+CMEE=1" + std::string(2000, ' ') + "\r", "\r\nERROR\r\n", "", true}, {0, "AT+CMEE=1\r", ok, "", true}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, Router, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    // The cast matters because isalnum is undefined for negative char values.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

TEST(RouterResponse, Types) {
  auto type = [](const std::string& s) { return get_response_type(s.data(), static_cast<uint16_t>(s.size())); };
  // An information line followed by OK counts as a final result, like a bare ERROR.
  EXPECT_EQ(type("\r\n+CIND: 1\r\n\r\nOK\r\n"), 1);
  EXPECT_EQ(type("\r\nERROR\r\n"), 1);
  EXPECT_EQ(type("\r\n+CME ERROR: 4\r\n"), 2);
  EXPECT_EQ(type("\r\nRING\r\n"), 0);
}

}  // namespace
