// Concurrent trace calls must not mix their texts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "runtime/gki/bt_trace.h"

// Eight threads write through both trace calls into one temporary log, read back after they join;
// each line must hold one thread's unbroken text, and no thread may lose or gain a line.
TEST(TraceThreads, ConcurrentCallsKeepTheirOwnText) {
  char tmpl[] = "/tmp/hvpd-trace-mt-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("HVPD_LOG_FILE", tmpl, 1);
  hvp_log_reopen();

  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      // Length and letter both depend on t, so a cut or mixed line shows: thread 3 writes 250
      // times 'd'.
      std::string body(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kCalls; ++i) {
        if (i % 2) {
          LogMsg(0x0002, "T%d %s", t, body.c_str());
        } else {
          ScrLog(0x0002, "T%d %s", t, body.c_str());
        }
      }
    });
  }
  for (auto& th : ts) th.join();

  std::ifstream f(tmpl);
  std::map<int, int> seen;
  for (std::string l; std::getline(f, l);) {
    // Searching skips the prefix, which is longer for ScrLog as it adds the time of day; the one
    // digit read limits kThreads to 10.
    auto pos = l.find(" T");
    ASSERT_NE(pos, std::string::npos) << l;
    int t = l[pos + 2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    std::string want = std::string(100 + t * 50, static_cast<char>('a' + t));
    EXPECT_EQ(l.substr(pos + 4), want);
    ++seen[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kCalls);
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  unlink(tmpl);
}
