// The AG's AT parser on its own, as a table: commands of both profiles,
// argument forms, lines split across packets and many lines in one packet,
// NUL, 0x1A and lines longer than the buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/ag/bta_ag_at.h"
#include "profiles/ag/bta_ag_int.h"
#include "runtime/gki/gki.h"

namespace {

// Feeds raw packets to the AT parser and compares the callbacks it makes, in order, with a list of
// expected strings. OnCmd and OnErr turn each callback into one line of g_out, which the tests
// share and clear before use. AgAt runs once per row of Cases() with a fresh control block;
// AgAtFlood keeps one block through a long stream without terminators.
std::vector<std::string> g_out;

// AT+VGS=7 gives "cmd 2 t2 '7' 7": command, argument form, text, number. The forms seen in the
// table are 1 none, 2 set, 4 read, 8 test and 16 free. The text is appended unchecked, so a
// command without an argument must still bring an empty string, not null.
void OnCmd(void*, uint16_t cmd, uint8_t type, char* arg, int16_t v) {
  g_out.push_back("cmd " + std::to_string(cmd) + " t" + std::to_string(type) + " '" + arg + "' " + std::to_string(v));
}
// A null arg leaves out the quotes: a known command with a bad argument shows as plain "error", an
// unknown one carries its text.
void OnErr(void*, BOOLEAN unknown, char* arg) {
  g_out.push_back(std::string(unknown ? "unknown" : "error") + (arg != nullptr ? " '" + std::string(arg) + "'" : ""));
}

struct Case {
  const char* name;
  int service;                       // 0 headset, 1 hands-free
  std::vector<std::string> packets;  // fed one after the other
  // Order counts, and an empty list means that neither callback may run.
  std::vector<std::string> want;
};

// Keeps NUL bytes inside a packet, where building from the bare literal would stop at the first
// one.
std::string S(const char* p, size_t n) { return std::string(p, n); }

// Command numbers depend on the service's table: AT+VGS is 2 for hands-free but 1 for headset.
std::vector<Case> Cases() {
  // The prefix is 7 characters, so 503 more make the longest line still accepted. One further
  // character drops the line at once, without waiting for its terminator, which is why a command
  // right behind 511 characters is parsed as a new line.
  const std::string l510 = "AT+VTS=" + std::string(503, 'x');  // 510 characters
  const std::string l511 = "AT+VTS=" + std::string(504, 'x');
  return {
      {"hfp set int", 1, {"AT+VGS=7\r"}, {"cmd 2 t2 '7' 7"}},
      {"lower case", 1, {"at+vgs=7\r"}, {"cmd 2 t2 '7' 7"}},
      {"test form", 1, {"AT+CIND=?\r"}, {"cmd 7 t8 '' 0"}},
      {"read form", 1, {"AT+CIND?\r"}, {"cmd 7 t4 '' 0"}},
      {"none form", 1, {"ATA\r"}, {"cmd 0 t1 '' 0"}},
      {"dial is free form", 1, {"ATD1234;\r"}, {"cmd 1 t16 '1234;' 0"}},
      {"set with question", 1, {"AT+CHLD=?1\r"}, {"cmd 5 t2 '?1' 0"}},
      {"set string", 1, {"AT+CMER=3,0,0,1\r"}, {"cmd 9 t2 '3,0,0,1' 0"}},
      {"brsf", 1, {"AT+BRSF=127\r"}, {"cmd 14 t2 '127' 127"}},
      {"out of range", 1, {"AT+VGS=16\r"}, {"error"}},
      {"not a number", 1, {"AT+VGS=x\r"}, {"error"}},
      {"type not allowed", 1, {"AT+VGS?\r"}, {"error"}},
      {"lone equals is free", 1, {"AT+CMER=\r"}, {"error"}},
      {"unknown", 1, {"AT+XYZ=1\r"}, {"unknown '+XYZ=1'"}},
      {"first row wins", 1, {"AT+CLCC\r"}, {"cmd 18 t1 '' 0"}},
      {"too short", 1, {"AT\r", "A\r", "\r\n"}, {}},
      {"not at", 1, {"XT+VGS=1\r"}, {}},
      {"lf and crlf", 1, {"AT+VGM=3\nAT+VGM=4\r\n"}, {"cmd 3 t2 '3' 3", "cmd 3 t2 '4' 4"}},
      {"split", 1, {"AT+VG", "S=1", "2\r"}, {"cmd 2 t2 '12' 12"}},
      {"many in one", 1, {"AT+BRSF=1\rAT+CIND=?\rAT+CIND?\rAT+CMER=3,0,0,1\rAT+CHLD=?\r"},
       {"cmd 14 t2 '1' 1", "cmd 7 t8 '' 0", "cmd 7 t4 '' 0", "cmd 9 t2 '3,0,0,1' 0", "cmd 5 t8 '' 0"}},
      {"leading nul", 0, {S("\0\0AT+CKPD=200\r", 15)}, {"cmd 0 t2 '200' 200"}},
      {"nul inside cuts the line", 1, {S("AT+VGS=1\0junk\r", 14)}, {"cmd 2 t2 '1' 1"}},
      {"ctrl-z ends a line", 1, {"AT+CMGS=\"1\"\x1A" "AT+VGS=2\r"}, {"unknown 'AT+CMGS=\"1\"\x1A'", "cmd 2 t2 '2' 2"}},
      {"escape ends a line", 1, {"\x1B"}, {"unknown '\x1B'"}},
      {"hsp table", 0, {"AT+VGS=15\rAT+CKPD=201\rAT+CIND?\r"}, {"cmd 1 t2 '15' 15", "error", "unknown '+CIND?'"}},
      {"510 characters", 1, {l510 + "\r"}, {"cmd 10 t2 '" + std::string(503, 'x') + "' 0"}},
      {"511 dropped, next line kept", 1, {l511 + "\rAT+VGS=3\r"}, {"cmd 2 t2 '3' 3"}},
      {"511 dropped across packets", 1, {l511, "\rAT+VGS=4\r"}, {"cmd 2 t2 '4' 4"}},
      {"overlong tail starts afresh", 1, {std::string(511, 'a') + "AT+VGS=5\r"}, {"cmd 2 t2 '5' 5"}},
  };
}

class AgAt : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    GKI_init();
    g_out.clear();
  }
};

TEST_P(AgAt, Parses) {
  const Case& c = GetParam();
  tBTA_AG_AT_CB cb{};
  // Table, callbacks and length limit are all set before bta_ag_at_init and the first packet.
  cb.p_at_tbl = bta_ag_at_tbl[c.service];
  cb.p_cmd_cback = OnCmd;
  cb.p_err_cback = OnErr;
  cb.cmd_max_len = BTA_AG_AT_MAX_LEN;
  bta_ag_at_init(&cb);
  for (const std::string& p : c.packets) {
    bta_ag_at_parse(&cb, reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint16_t>(p.size()));
    // Checked after each packet, so the bound also holds while a line is still incomplete.
    ASSERT_LT(cb.cmd_pos, cb.cmd_max_len - 1);
  }
  EXPECT_EQ(g_out, c.want) << c.name;
  bta_ag_at_reinit(&cb);
  // After reinit the control block must no longer hold a line buffer.
  EXPECT_EQ(cb.p_cmd_buf, nullptr);
}

// gtest accepts only letters, digits and underscores in these names, so "not at" becomes not_at.
// Row names must still differ after that, as duplicates are rejected.
INSTANTIATE_TEST_SUITE_P(Table, AgAt, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    // isalnum is undefined for negative values, which a plain char can have.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// A flood of bytes without any terminator never grows past the buffer and
// leaves the parser ready for the next good line.
TEST(AgAtFlood, NoTerminatorStaysBounded) {
  GKI_init();
  g_out.clear();
  tBTA_AG_AT_CB cb{};
  cb.p_at_tbl = bta_ag_at_tbl[1];
  cb.p_cmd_cback = OnCmd;
  cb.p_err_cback = OnErr;
  cb.cmd_max_len = BTA_AG_AT_MAX_LEN;
  bta_ag_at_init(&cb);
  const std::string junk(1000, 'Z');
  for (int i = 0; i < 200; ++i) {
    bta_ag_at_parse(&cb, reinterpret_cast<const uint8_t*>(junk.data()), static_cast<uint16_t>(junk.size()));
    ASSERT_LT(cb.cmd_pos, cb.cmd_max_len - 1);
  }
  // The leading CR ends whatever is left of the Z run. That remainder does not start with AT, so
  // it is skipped silently and only the VGS command is reported.
  const std::string good = "\rAT+VGS=9\r";
  bta_ag_at_parse(&cb, reinterpret_cast<const uint8_t*>(good.data()), static_cast<uint16_t>(good.size()));
  EXPECT_EQ(g_out, std::vector<std::string>{"cmd 2 t2 '9' 9"});
  bta_ag_at_reinit(&cb);
}

}  // namespace
