// The kernel serial-port redirection over the driver's stand-in: the major
// number from /proc/devices, and each driver message on a redirected node
// (a pty) with what it posts to the module and answers to the driver.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/btapp/btport.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "platform/btport.h"
#include "profiles/dg/bta_dg_int.h"
#include "tests/profiles/dg/dg_fakes.h"
#include "tests/support/temp_root.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing log counts as having no
// answers.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only entries below the "Character devices:" heading count, and the name must match in full:
// BtPortX with 241 and BtPor with 242 are passed over before BtPort gives 243. Everything else
// yields -1.
TEST(BtportMajor, FromTheCharacterSection) {
  struct Case {
    const char* name;
    const char* text;
    int major;
  } cases[] = {
      {"found", "Character devices:\n  1 mem\n  4 tty\n240 BtPort\n\nBlock devices:\n  8 sd\n", 240},
      {"only_after_character", "Block devices:\n250 BtPort\nCharacter devices:\n 10 misc\n", -1},
      {"name_must_match_whole", "Character devices:\n241 BtPortX\n242 BtPor\n243 BtPort\n", 243},
      {"absent", "Character devices:\n  1 mem\n", -1},
      {"long_name_is_not_it", "Character devices:\n 77 BtPortBtPortBtPortBtPortBtPortBtPortBtPort\n", -1},
  };
  char dir[] = "/tmp/btport-major-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/devices";
  for (const Case& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // it is read. Opening it also discards the previous case's text.
    std::ofstream(path) << c.text;
    EXPECT_EQ(get_major_number(path.c_str()), c.major) << c.name;
  }
  // A file that does not exist gives the same -1 as a list without the driver.
  EXPECT_EQ(get_major_number((std::string(dir) + "/none").c_str()), -1);
  std::system((std::string("rm -rf ") + dir).c_str());
}

// Plays the driver with files under a temporary root: dev/BtPort0 links to the slave side of a
// pty, the FIFO BtPort0.ctl carries driver messages in, and BtPort0.log records line changes and
// answers.
class Btport : public hvp::test::TempRootTest {
 protected:
  Btport() : TempRootTest("btport") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // Notifications stay pending: the test serves each message itself.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    // The signal is blocked before the redirection starts, and a thread created later inherits the
    // mask.
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    GKI_init();
    dg_fake::reset();
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. The slave can
    // be opened only after grantpt and unlockpt, so both come before the link is used.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    mkdir((root_ + "/dev").c_str(), 0700);
    node_ = root_ + "/dev/BtPort0";
    ASSERT_EQ(symlink(ptsname(master_), node_.c_str()), 0);
    ASSERT_EQ(mkfifo((node_ + ".ctl").c_str(), 0600), 0);
    std::ofstream(node_ + ".log").flush();
    // The control block is global, so all entries are reset to drop what an earlier test left in
    // them.
    for (tBTUI_DG_APP_CB& a : btui_dg_cb.app) a = tBTUI_DG_APP_CB{};
    for (tBTUI_DG_APP_CB& a : btui_dg_cb.app) a.data_handle = -1;
    // Entry 5 must hold the same port handle that is passed to BTPORT_StartRedirection below, and
    // 5 is also the application id used to look up the descriptor.
    btui_dg_cb.app[5].port_handle = kPort;
    ASSERT_EQ(BTPORT_StartRedirection(SUB_DUN, BTPORT_KIND_DUN, 5, kPort, 0), 0);
    fd_ = get_btport_fd_by_app_id(5);
    ASSERT_NE(fd_, 0xFFFF);
  }
  void TearDown() override {
    // The redirection is stopped while the pty and the node still exist; the temporary root goes
    // last.
    BTPORT_StopRedirection(BTPORT_KIND_DUN, fd_);
    close(master_);
    dg_fake::reset();
    TempRootTest::TearDown();
  }
  // Writes driver messages and serves notifications until the answers come.
  void drive(const std::string& lines, size_t answers) {
    // Opening a FIFO for writing blocks until a reader has it open, so this needs the redirection
    // to be running.
    std::ofstream(node_ + ".ctl") << lines << std::flush;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Running into the 10 second limit is not reported here; the caller notices it when the log
    // lacks the expected answer.
    while (std::chrono::steady_clock::now() < end && count(slurp(node_ + ".log"), "answer") < answers) {
      btport_port_status(fd_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static size_t count(const std::string& t, const std::string& w) {
    size_t n = 0;
    for (size_t at = t.find(w); at != std::string::npos; at = t.find(w, at + 1)) ++n;
    return n;
  }
  // Turns the posted messages into text and uses them up: each buffer is freed and the list
  // emptied, so a second call returns only what was posted since.
  std::vector<std::string> posted() {
    std::vector<std::string> v;
    for (BT_HDR* m : dg_fake::st().posted) {
      if (m->event == BTA_DG_CONTROL_REQ_EVT) {
        auto* c = reinterpret_cast<tBTA_DG_CI_CONTROL*>(m);
        v.push_back("control " + std::to_string(c->signals) + " " + std::to_string(c->values));
      } else {
        v.push_back("event " + std::to_string(m->event));
      }
      GKI_freebuf(m);
    }
    dg_fake::st().posted.clear();
    return v;
  }
  static constexpr uint16_t kPort = 3;
  int master_ = -1;
  int fd_ = -1;
  std::string node_;
};

TEST_F(Btport, DriverMessagesAreServedAndAnswered) {
  // Driver messages and answers are in hexadecimal, the posted text in decimal: "5 c" becomes
  // "control 15 12", and modem status 0x0B is answered as "b". The 15 covers all four signals, so
  // those not set in the message are reported as dropped. The first number of an answer is 1 for
  // success and 0 when the port is gone.
  struct Case {
    const char* name;
    const char* lines;
    int rx_enabled_before;
    uint8_t modem_status;
    bool modem_fails;
    std::vector<std::string> posted;
    const char* answer;
    int rx_enabled_after;
  } cases[] = {
      // DSR and CTS set: DTR and RTS raised, RI and DCD dropped, the stopped path resumed.
      {"dsr_cts_resumes", "5 3\n", 0, 0, false, {"control 15 3", "event " + std::to_string(BTA_DG_TX_READY_EVT)},
       "answer 1 0\n", 1},
      {"ring_dcd", "5 c\n", 1, 0, false, {"control 15 12"}, "answer 1 0\n", 1},
      {"cts_while_running", "5 2\n", 1, 0, false, {"control 15 2"}, "answer 1 0\n", 1},
      {"status", "6\n", 1, 0x0B, false, {}, "answer 1 b\n", 1},
      {"status_port_gone", "6\n", 1, 0, true, {}, "answer 0 0\n", 1},
      // An unknown type is ignored: only the status after it is answered.
      {"unknown_type_then_status", "9 1\n6\n", 1, 0x01, false, {}, "answer 1 1\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers left from the previous case would satisfy drive at once, before the new message is
    // served.
    std::ofstream(node_ + ".log", std::ios::trunc).flush();
    btui_dg_cb.app[5].rx_enabled = c.rx_enabled_before;
    dg_fake::st().modem_status = c.modem_status;
    dg_fake::st().modem_fails = c.modem_fails;
    drive(c.lines, 1);
    EXPECT_EQ(slurp(node_ + ".log"), c.answer);
    EXPECT_EQ(posted(), c.posted);
    EXPECT_EQ(btui_dg_cb.app[5].rx_enabled, c.rx_enabled_after);
  }
}

TEST_F(Btport, LinesGoToTheDriverAndAFloodIsBounded) {
  EXPECT_EQ(btport_set_lines(fd_, 3, 0), 0);
  EXPECT_EQ(btport_set_lines(fd_, 1, 1), 0);
  EXPECT_EQ(slurp(node_ + ".log"), "lines 3 0\nlines 1 1\n");
  // The driver reports far more changes than anyone reads: what is kept is bounded.
  std::ofstream(node_ + ".log", std::ios::trunc).flush();
  std::string flood;
  // 500 messages are far more than the 64 answers allowed below.
  for (int i = 0; i < 500; ++i) flood += "5 " + std::to_string(i % 16) + "\n";
  std::ofstream(node_ + ".ctl") << flood << std::flush;
  // The pause lets the flood pile up before anything is served, which is what puts the bound to
  // the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // 600 calls outnumber the messages, so whatever was kept is drained, and calls that find nothing
  // waiting must do no harm.
  for (int i = 0; i < 600; ++i) btport_port_status(fd_);
  const size_t n = count(slurp(node_ + ".log"), "answer 1 0");
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, 64u);
  // A signal message can post two events, the control request and the transmit-ready event, hence
  // twice the bound. The call also empties the list for the check at the end.
  EXPECT_LE(posted().size(), 2 * 64u);
  // A node that is not redirected (any more) is left alone.
  btport_port_status(master_);
  EXPECT_TRUE(posted().empty());
}

}  // namespace
