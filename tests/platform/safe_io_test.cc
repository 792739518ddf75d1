// File opening rules and log hygiene of the platform layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log.h"
#include "platform/safe_file.h"
#include "tests/support/temp_root.h"

namespace {

// Exercises the platform layer against real files in a temporary directory: opening, creating,
// trusting and reading files, then escaping and rate limiting of log lines. SafeFileTest makes its
// files under root_ and judges the calls by descriptor, errno and file mode. LogHygieneTest writes
// through the log calls and reads the log file back, so it compares the text that lands on disk.
// The LogEscape table needs no file and calls the escaper directly.
class SafeFileTest : public hvp::test::TempRootTest {
 protected:
  SafeFileTest() : TempRootTest("hvpd-safefile") {}
  std::string path(const char* name) const { return root_ + "/" + name; }
  void write_file(const std::string& p, const std::string& text) {
    std::ofstream(p) << text;
  }
};

TEST_F(SafeFileTest, ReadOpenRefusesAnythingButARegularFile) {
  const std::string fifo = path("fifo"), dir = path("dir"), reg = path("reg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  write_file(reg, "x");
  // A FIFO with no writer would block a plain open for ever.
  errno = 0;
  EXPECT_EQ(hvp::open_regular_read(fifo.c_str()), -1);
  // errno was zeroed before the call, so a stale EINVAL cannot satisfy this.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hvp::open_regular_read(dir.c_str()), -1);
  EXPECT_EQ(hvp::open_regular_read(path("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  hvp::UniqueFd fd(hvp::open_regular_read(reg.c_str()));
  ASSERT_TRUE(fd.valid());
  // A caller of open_regular_read may rely on ordinary blocking reads, so O_NONBLOCK must not be
  // left set on the descriptor.
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "descriptor handed back blocking";
}

TEST_F(SafeFileTest, CreateExclusiveNeverReusesOrFollows) {
  const std::string victim = path("victim"), link = path("link"), taken = path("taken"), fresh = path("fresh");
  write_file(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  write_file(taken, "old");
  // The owner can still write this file, so the refusal below comes from the name being taken and
  // not from its permissions.
  chmod(taken.c_str(), 0644);
  EXPECT_EQ(hvp::create_exclusive(link.c_str()), -1);
  EXPECT_EQ(hvp::create_exclusive(taken.c_str()), -1);
  // Only the last call is judged here; for the symlink just the -1 is checked.
  EXPECT_EQ(errno, EEXIST);
  std::stringstream s;
  s << std::ifstream(victim).rdbuf();
  // A create that followed the link and truncated its target would leave this empty.
  EXPECT_EQ(s.str(), "keep");
  // With a umask of 077 even a file created as 0666 would end up 0600. Clearing it makes the mode
  // checked below the one create_exclusive asked for.
  const mode_t old = umask(0);
  hvp::UniqueFd fd(hvp::create_exclusive(fresh.c_str()));
  // The umask belongs to the whole process, so it is put back before an ASSERT can leave the test
  // early.
  umask(old);
  ASSERT_TRUE(fd.valid());
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Read permission for others does not matter (0644 passes); a write bit for the group (0664) or
// for others (0646) each costs the trust. The mode is changed through the open descriptor, so
// every call has to look at the file's current state.
TEST_F(SafeFileTest, TrustedMeansOwnerAndNoForeignWrite) {
  const std::string p = path("conf");
  write_file(p, "a=b");
  hvp::UniqueFd fd(hvp::open_regular_read(p.c_str()));
  ASSERT_TRUE(fd.valid());
  struct {
    mode_t mode;
    bool trusted;
  } cases[] = {{0600, true}, {0644, true}, {0664, false}, {0646, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(fchmod(fd.get(), c.mode), 0);
    EXPECT_EQ(hvp::file_is_trusted(fd.get(), getuid()), c.trusted) << std::oct << c.mode;
  }
  // The table ends on 0646, which would fail by itself. Back at 0600, only the owner decides the
  // checks that follow.
  ASSERT_EQ(fchmod(fd.get(), 0600), 0);
  // Owned by someone who is neither root nor the allowed user.
  if (getuid() == 0) {
    // Giving a file away needs root, hence the condition around this part.
    ASSERT_EQ(fchown(fd.get(), 4242, 4242), 0);
    EXPECT_FALSE(hvp::file_is_trusted(fd.get(), 1002));
    EXPECT_TRUE(hvp::file_is_trusted(fd.get(), 4242));
  }
}

TEST_F(SafeFileTest, ReadWholeFileIsBounded) {
  const std::string p = path("f");
  write_file(p, std::string(5000, 'a'));
  std::string out = "unchanged";
  // The limit is inclusive: 5000 bytes fail at 4999 and pass at 5000. A refused read must leave
  // out as it was, with no partial text.
  EXPECT_FALSE(hvp::read_regular_file(p.c_str(), 4999, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(hvp::read_regular_file(p.c_str(), 5000, out));
  EXPECT_EQ(out.size(), 5000u);
}

class LogHygieneTest : public hvp::test::LogTempRootTest {
 protected:
  LogHygieneTest() : LogTempRootTest("hvpd-loghyg", "log") {}
  // Opens the file anew each time and returns everything logged so far, so tests that write
  // repeatedly look at the end or count lines.
  std::string contents() {
    std::stringstream s;
    s << std::ifstream(log_).rdbuf();
    return s.str();
  }
};

TEST(LogEscape, Table) {
  struct {
    // Inputs holding a NUL are built with an explicit length, since a plain literal would stop at
    // it.
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {std::string("a\nE forged: x", 13), "a\\nE forged: x"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {std::string("\x1b[2J\x7f\x00z", 7), "\\x1B[2J\\x7F\\x00z"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays readable
  };
  for (const auto& c : cases) {
    char out[64];
    const size_t n = hvp_log_escape(c.in.data(), c.in.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.out);
  }
  // Four newlines need 8 characters, but 6 bytes hold 5 and the terminator. Two escapes fit, a
  // third would be cut in half, so the result is 4: the length written, not the length wanted.
  char small[6];
  EXPECT_EQ(hvp_log_escape("\n\n\n\n", 4, small, sizeof small), 4u) << "never splits an escape or overruns";
  EXPECT_STREQ(small, "\\n\\n");
}

TEST_F(LogHygieneTest, EmbeddedNewlineCannotForgeALine) {
  hvp_log_write(HVP_LOG_INFO, "T", "name=evil\n01-01 00:00:00.000     1     1 E HVPD: forged\n");
  const std::string text = contents();
  // The message also ends in a newline of its own, and that must not add a second line either.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("evil\\n01-01"), std::string::npos) << text;
}

// Every control byte is escaped wherever it falls in a long line (the check
// runs eight bytes a step); tab and bytes from 0x80 on pass as they are.
TEST_F(LogHygieneTest, ControlBytesAreEscapedAtEveryPosition) {
  struct Case {
    char c;
    const char* shown;
  };
  const Case cases[] = {{'\x01', "\\x01"}, {'\x1f', "\\x1F"}, {'\x7f', "\\x7F"}, {'\r', "\\r"},
                        {'\t', "\t"},       {'\x80', "\x80"},    {'\xff', "\xff"},    {' ', " "}};
  for (const Case& c : cases) {
    // 24 positions cover three steps of eight, and the 40-byte body always leaves text after the
    // byte.
    for (size_t at = 0; at < 24; ++at) {
      std::string body(40, '-');
      body[at] = c.c;
      hvp_log_write(HVP_LOG_INFO, nullptr, body.c_str());
      const std::string want = body.substr(0, at) + c.shown + body.substr(at + 1) + "\n";
      const std::string text = contents();
      ASSERT_GE(text.size(), want.size());
      // The log grows with every round, so only its tail is compared. The ASSERT before it keeps
      // the unsigned subtraction from wrapping.
      EXPECT_EQ(text.substr(text.size() - want.size()), want) << int(c.c) << " at " << at;
    }
  }
}

TEST_F(LogHygieneTest, RepeatsAreCountedAndSummarised) {
  hvp_log_limit lim;
  // The texts differ, yet they count as one burst because the limit goes with lim and not with the
  // message. The first call is written and the other 9999 are only counted.
  for (int i = 0; i < 10000; ++i) hvp_log_limited(&lim, HVP_LOG_ERROR, "T", "junk byte %02x", i & 0xff);
  std::string text = contents();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line for a burst: " << text;
  EXPECT_NE(text.find("junk byte 00"), std::string::npos);
  // The next line after a second carries the count of what was dropped.
  lim.last_ms -= 1500;
  hvp_log_limited(&lim, HVP_LOG_ERROR, "T", "junk byte ff");
  text = contents();
  EXPECT_NE(text.find("junk byte ff (repeated 9999 times)"), std::string::npos) << text;
}

}  // namespace
