// Buffered log mode with several threads: nothing lost, each thread's lines
// in its order, none torn, and a reopen writes the queue to the old file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "tests/platform/log_lines.h"

namespace {

using hvp::test::read_lines;
using hvp::test::seq_of;

std::string temp_file() {
  char tmpl[] = "/tmp/hvpd-logbuf-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

// A fatal line is written before the call returns, after everything queued
// before it; a flush writes the rest.
TEST(LogBufferedMt, FatalLineWritesWhatWasQueuedFirst) {
  const std::string path = temp_file();
  setenv("HVPD_LOG_FILE", path.c_str(), 1);
  hvp_log_reopen();
  hvp_log_set_buffered(true);
  hvp_log_hold_writer(true);
  for (int i = 0; i < 200; i++) hvp_log_print(HVP_LOG_INFO, "T", "n%d", i);
  EXPECT_TRUE(read_lines(path).empty()) << "queued, not written";
  hvp_log_print(HVP_LOG_FATAL, "T", "n%d", 200);
  std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 201u);
  for (size_t i = 0; i < lines.size(); i++) ASSERT_EQ(seq_of(lines[i]), static_cast<long>(i)) << lines[i];
  EXPECT_NE(lines.back().find(" F T: n200"), std::string::npos) << lines.back();

  hvp_log_print(HVP_LOG_ERROR, "T", "n%d", 201);
  hvp_log_flush();
  lines = read_lines(path);
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(seq_of(lines.back()), 201);
  // Released, the writer brings queued lines out by itself.
  hvp_log_hold_writer(false);
  hvp_log_print(HVP_LOG_INFO, "T", "n%d", 202);
  for (int i = 0; i < 500 && read_lines(path).size() < 203u; i++) usleep(2000);
  EXPECT_EQ(read_lines(path).size(), 203u);
  hvp_log_set_buffered(false);
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  unlink(path.c_str());
}

// A thread that defers wake-ups leaves its lines queued until it goes idle
// (the kick), unless someone else wakes the writer.
TEST(LogBufferedMt, DeferredLinesGoOutAtTheKick) {
  const std::string path = temp_file();
  setenv("HVPD_LOG_FILE", path.c_str(), 1);
  hvp_log_reopen();
  hvp_log_set_buffered(true);
  hvp_log_print(HVP_LOG_INFO, "T", "n%d", 0);
  hvp_log_flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer is asleep again
  std::thread busy([] {
    hvp_log_defer_wake(true);
    for (int i = 1; i <= 50; i++) hvp_log_print(HVP_LOG_INFO, "T", "n%d", i);
  });
  busy.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_lines(path).size(), 1u) << "written before the task went idle";
  hvp_log_kick();
  for (int i = 0; i < 500 && read_lines(path).size() < 51u; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 51u);
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(seq_of(lines[i]), static_cast<long>(i));
  hvp_log_set_buffered(false);
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  unlink(path.c_str());
}

TEST(LogBufferedMt, LinesOfManyThreadsAllArriveEachInItsOrder) {
  const std::string a = temp_file();
  const std::string b = temp_file();
  setenv("HVPD_LOG_FILE", a.c_str(), 1);
  hvp_log_reopen();
  hvp_log_set_buffered(true);
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        // Now and then a line that writes through, between queued ones.
        hvp_log_print(i % 997 == 0 ? HVP_LOG_FATAL : HVP_LOG_INFO, "T", "t%d n%d", t, i);
      }
    });
  }
  for (auto& th : ts) th.join();
  // Reopening writes what is queued to the old file; later lines go to the new one.
  setenv("HVPD_LOG_FILE", b.c_str(), 1);
  hvp_log_reopen();
  hvp_log_print(HVP_LOG_INFO, "T", "after the reopen");
  hvp_log_set_buffered(false);

  static const std::regex re(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ [IF] T: t(\d) n(\d+)$)");
  std::map<int, int> next;
  size_t n = 0;
  for (const std::string& l : read_lines(a)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, re)) << "torn or foreign line: " << l;
    const int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
    next[t]++;
    n++;
  }
  EXPECT_EQ(n, static_cast<size_t>(kThreads * kEach));
  const std::vector<std::string> later = read_lines(b);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0].find("after the reopen"), std::string::npos);
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  unlink(a.c_str());
  unlink(b.c_str());
}

}  // namespace
