// Buffered log mode in a child process: every queued line reaches the file,
// in call order, however the process ends. The parent never turns buffered
// mode on, so each child starts its own writer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "tests/platform/log_lines.h"

namespace {

using hvp::test::read_lines;
using hvp::test::seq_of;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hvpd-logbuf-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

enum class End { kExit, kAbort, kSentSegv, kFault };

struct EndCase {
  const char* name;
  End end;
};

class LogEndTest : public LogFile, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LogEndTest, QueuedLinesAllReachTheFileInOrder) {
  constexpr int kLines = 3000;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("HVPD_LOG_FILE", path_.c_str(), 1);
    hvp_log_reopen();
    hvp_log_set_buffered(true);
    // Held, the writer thread writes nothing: only the way out can.
    hvp_log_hold_writer(true);
    for (int i = 0; i < kLines; i++) hvp_log_print(HVP_LOG_INFO, "T", "n%d", i);
    switch (GetParam().end) {
      case End::kExit: std::exit(0);
      case End::kAbort: std::abort();
      case End::kSentSegv: raise(SIGSEGV); break;
      case End::kFault: {
        // An unmapped page, through a pointer the compiler cannot see.
        volatile uintptr_t addr = 16;
        *reinterpret_cast<volatile int*>(addr) = 1;
        break;
      }
    }
    _exit(3);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  if (GetParam().end == End::kExit) {
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  } else {
    EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << "the process went on after the signal";
  }
  // Lines may appear twice after a fatal signal (a batch in flight); none
  // may be missing or out of order.
  long next = 0;
  for (const std::string& l : read_lines(path_)) {
    const long k = seq_of(l);
    if (k < 0) continue;  // a sanitizer's report
    if (k == next) next++;
    else ASSERT_LT(k, next) << "line " << next << " missing before " << l;
  }
  EXPECT_EQ(next, kLines);
}

INSTANTIATE_TEST_SUITE_P(Ends, LogEndTest,
                         ::testing::Values(EndCase{"exit", End::kExit}, EndCase{"abort", End::kAbort},
                                           EndCase{"sent_segv", End::kSentSegv}, EndCase{"fault", End::kFault}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
