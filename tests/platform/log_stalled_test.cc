// A log file that is a FIFO whose reader is missing or stalls: logging and
// the way out never wait on that reader (a flood is dropped instead), in a
// child process so that a hang fails the test instead of stopping it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/log.h"

namespace {

struct StallCase {
  const char* name;
  bool reader;    // a reader holds the FIFO open and never reads
  bool buffered;
};

class LogStalled : public ::testing::TestWithParam<StallCase> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/hvpd-logfifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    fifo_ = dir_ + "/log";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    unlink(fifo_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, fifo_;
};

TEST_P(LogStalled, FloodAndExitDoNotWaitForTheReader) {
  int rd = -1;
  if (GetParam().reader) {
    rd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);  // where lines go when the FIFO cannot be had
    setenv("HVPD_LOG_FILE", fifo_.c_str(), 1);
    hvp_log_reopen();
    hvp_log_set_buffered(GetParam().buffered);
    const std::string pad(100, 'x');
    for (int i = 0; i < 20000; i++) hvp_log_print(HVP_LOG_INFO, "T", "n%d %s", i, pad.c_str());
    hvp_log_print(HVP_LOG_ERROR, "T", "last");
    std::exit(0);
  }
  int st = 0;
  pid_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((got = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  if (rd >= 0) close(rd);
  ASSERT_EQ(got, pid) << "logging waited for the FIFO's reader";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogStalled,
                         ::testing::Values(StallCase{"no_reader", false, false},
                                           StallCase{"no_reader_buffered", false, true},
                                           StallCase{"stalled_reader", true, false},
                                           StallCase{"stalled_reader_buffered", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
