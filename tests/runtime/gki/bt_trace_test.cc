#include "runtime/gki/bt_trace.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"

namespace {

// Points the log at a fresh file and reads back the lines written.
class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hvpd-trace-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    setenv("HVPD_LOG_FILE", path_.c_str(), 1);
    hvp_log_reopen();
  }
  void TearDown() override {
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
    unlink(path_.c_str());
  }
  std::vector<std::string> lines() {
    std::ifstream f(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // "MM-DD HH:MM:SS.mmm PID TID P TAG: text" -> {P, TAG, text}
  struct Parsed {
    char prio;
    std::string tag;
    std::string text;
  };
  static Parsed parse(const std::string& line) {
    // Fixed-width time stamp, then pid and tid, then "P TAG: text".
    int mo, d, h, mi, se, ms, pid, tid, used = 0;
    char prio = '?';
    int got = sscanf(line.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %d %d %c %n", &mo, &d, &h, &mi, &se, &ms, &pid, &tid,
                     &prio, &used);
    EXPECT_EQ(got, 9) << line;
    if (got != 9) return {'?', "", ""};
    std::string rest = line.substr(static_cast<size_t>(used));
    size_t colon = rest.find(": ");
    if (rest.rfind(": ", 0) == 0) colon = 0;  // empty tag
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) return {prio, "", ""};
    return {prio, rest.substr(0, colon), rest.substr(colon + 2)};
  }
  // "HH:MM:SS.mmm " at the start of a decoder line.
  static bool has_time_of_day(const std::string& s) {
    if (s.size() < 13) return false;
    const char* pat = "dd:dd:dd.ddd ";
    for (size_t i = 0; i < 13; ++i) {
      if (pat[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != pat[i]) return false;
    }
    return true;
  }
  std::string path_;
};

}  // namespace

TEST_F(TraceLog, KindSelectsThePriorityAndNoTagIsWritten) {
  struct Case {
    tBT_TRACE_TYPE type;
    char prio;
  } cases[] = {
      {0x000000, 'E'},  // error
      {0x000501, 'W'},  // warning of the adaptation
      {0x080002, 'I'},  // API
      {0x080003, 'I'},  // event
      {0x0D0504, 'D'},  // debug of the device manager, origin 5
      {0x1A0000, 'E'},  // kernel error
      {0x000007, 'E'},  // unknown kind
      {0x0000FF, 'E'},
  };
  for (const auto& c : cases) LogMsg(c.type, "type %06x", c.type);
  auto ls = lines();
  ASSERT_EQ(ls.size(), std::size(cases));
  for (size_t i = 0; i < ls.size(); ++i) {
    auto p = parse(ls[i]);
    EXPECT_EQ(p.prio, cases[i].prio) << ls[i];
    EXPECT_EQ(p.tag, "");
    char want[32];
    snprintf(want, sizeof want, "type %06x", cases[i].type);
    EXPECT_EQ(p.text, want);
  }
}

TEST_F(TraceLog, LongTextIsCutAt1011Characters) {
  struct Case {
    size_t len;
    size_t written;
  } cases[] = {{1010, 1010}, {1011, 1011}, {1012, 1011}, {4000, 1011}};
  for (const auto& c : cases) {
    std::string s(c.len, 'x');
    s.back() = 'y';
    LogMsg(0x0004, "%s", s.c_str());
  }
  auto ls = lines();
  ASSERT_EQ(ls.size(), std::size(cases));
  for (size_t i = 0; i < ls.size(); ++i) {
    auto p = parse(ls[i]);
    EXPECT_EQ(p.text.size(), cases[i].written);
    EXPECT_EQ(p.text.back() == 'y', cases[i].len <= 1011);
  }
}

TEST_F(TraceLog, FixedArityFormsPassArgumentsUnchanged) {
  LogMsg_0(0x0002, "no args 100%%");
  LogMsg_1(0x0002, "%d", -5);
  LogMsg_2(0x0002, "%s=%u", "a", 7u);
  LogMsg_3(0x0002, "%x %x %x", 1, 2, 3);
  LogMsg_4(0x0002, "%d%d%d%d", 1, 2, 3, 4);
  LogMsg_5(0x0002, "%c%c%c%c%c", 'a', 'b', 'c', 'd', 'e');
  LogMsg_6(0x0002, "%d %d %d %d %d %s", 1, 2, 3, 4, 5, "ptr");
  const char* want[] = {"no args 100%", "-5", "a=7", "1 2 3", "1234", "abcde", "1 2 3 4 5 ptr"};
  auto ls = lines();
  ASSERT_EQ(ls.size(), std::size(want));
  for (size_t i = 0; i < ls.size(); ++i) EXPECT_EQ(parse(ls[i]).text, want[i]);
}

TEST_F(TraceLog, ScrLogPrefixesTheTimeOfDayAtInfoWhateverTheType) {
  ScrLog(0x0000, "decoded %d", 42);   // an error type still logs at info
  ScrLog(0x0004, "%s", std::string(2000, 'z').c_str());
  auto ls = lines();
  ASSERT_EQ(ls.size(), 2u);
  auto p = parse(ls[0]);
  EXPECT_EQ(p.prio, 'I');
  EXPECT_EQ(p.tag, "");
  EXPECT_TRUE(has_time_of_day(p.text)) << p.text;
  EXPECT_EQ(p.text.substr(13), "decoded 42");
  auto q = parse(ls[1]);
  EXPECT_EQ(q.prio, 'I');
  EXPECT_EQ(q.text.size(), 13u + 1011u);
}

// Lines written within one millisecond share a time stamp but each keeps its
// own priority, tag and text, a long one cut where one formatting pass cuts.
TEST_F(TraceLog, LinesInOneMillisecondKeepTheirOwnPrefixAndCut) {
  const std::string longest(1500, 'x');
  struct Case {
    int prio;
    const char* tag;
    std::string text;
    char want_prio;
    std::string want_tag;
    size_t want_len;  // of the text as read back
  };
  const std::vector<Case> cases = {
      {HVP_LOG_INFO, nullptr, "first", 'I', "", 5},
      {HVP_LOG_WARN, nullptr, "warned", 'W', "", 6},
      {HVP_LOG_WARN, "bt-x", "tagged", 'W', "bt-x", 6},
      {HVP_LOG_WARN, nullptr, "untagged again", 'W', "", 14},
      {HVP_LOG_INFO, "", "empty tag", 'I', "", 9},
      // The line buffer holds 1398 characters and the newline; the prefix is 35
      // characters (38 with this tag) while pids fit five digits.
      {HVP_LOG_INFO, nullptr, longest, 'I', "", 1398u - 35u},
      {HVP_LOG_INFO, "tag", longest, 'I', "tag", 1398u - 38u},
  };
  for (const Case& c : cases) hvp_log_write(c.prio, c.tag, c.text.c_str());
  ScrLog(0x0002, "%s", "a\tb");
  auto ls = lines();
  ASSERT_EQ(ls.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto p = parse(ls[i]);
    EXPECT_EQ(p.prio, cases[i].want_prio) << i;
    EXPECT_EQ(p.tag, cases[i].want_tag) << i;
    EXPECT_EQ(p.text.size(), cases[i].want_len) << i;
    EXPECT_EQ(p.text, cases[i].text.substr(0, cases[i].want_len)) << i;
  }
  EXPECT_EQ(parse(ls[cases.size()]).text.substr(13), "a\tb");
}
