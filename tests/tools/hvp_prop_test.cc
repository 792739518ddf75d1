// Runs the built hvp-prop tool against a private property store.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/properties.h"
#include "tests/support/temp_root.h"

namespace {

// Each test runs the real tool as a child process through run(), which finds the binary beside the
// test's own build directory and returns the exit code and both output streams. Values then cross
// between that child and this process's property_get and property_set, so a match shows that both
// use one store. The refusal test runs its bad commands in turn and then lists the store, so a
// single stray write by one of them would show.
struct Result {
  int code;
  std::string out;
  std::string err;
};

std::string tool_path() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));          // <build>/tests
  return dir.substr(0, dir.rfind('/')) + "/tools/hvp-prop";  // <build>/tools
}

// Takes over fd and closes it. End of file comes once no process holds the write end open.
std::string drain(int fd) {
  std::string s;
  char b[4096];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
  close(fd);
  return s;
}

Result run(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "pipe"};
  std::string path = tool_path();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // execv needs a null-ended array. The pointers borrow from path and args, which stay alive
    // until the program is replaced.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached when execv fails; _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // If the parent kept its write ends, drain would wait forever for end of file.
  close(out[1]);
  close(err[1]);
  // Large outputs are not expected; read stdout then stderr.
  Result r{0, drain(out[0]), drain(err[0])};
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which no exit status (0 to 255) can equal.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class HvpPropTool : public hvp::test::TempRootTest {
 protected:
  HvpPropTool() : TempRootTest("hvpd-prop") {}
  void SetUp() override {
    ASSERT_EQ(access(tool_path().c_str(), X_OK), 0) << tool_path();
    TempRootTest::SetUp();
  }
};

}  // namespace

TEST_F(HvpPropTool, SetGetListShareTheStoreWithTheStack) {
  auto r = run({"set", "service.qlmr.bt.TRC_BTAPP", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  char v[PROP_VALUE_MAX];
  property_get("service.qlmr.bt.TRC_BTAPP", v, "");
  EXPECT_STREQ(v, "5");  // what the daemon would read

  ASSERT_EQ(property_set("service.qlmr.bt.hvpd", "1"), 0);
  r = run({"get", "service.qlmr.bt.hvpd"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1\n");
  r = run({"get", "service.qlmr.bt.absent", "dflt"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "dflt\n");
  r = run({"get", "service.qlmr.bt.absent"});
  EXPECT_EQ(r.out, "\n");

  r = run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[service.qlmr.bt.TRC_BTAPP]: [5]\n[service.qlmr.bt.hvpd]: [1]\n");
}

TEST_F(HvpPropTool, RefusedKeysAndValuesFailWithAMessage) {
  // PROP_VALUE_MAX counts the terminator, so a value of that length is one character too long.
  struct Case {
    std::vector<std::string> args;
    const char* err_part;
  } cases[] = {
      {{"set", "service.qlmr.bt.much_too_long_key_x", "1"}, "invalid key"},
      {{"set", ".hidden", "1"}, "invalid key"},
      {{"set", "a..b", "1"}, "invalid key"},
      {{"set", "bad key", "1"}, "invalid key"},
      {{"set", "../../etc/passwd", "1"}, "invalid key"},
      {{"get", "a/b"}, "invalid key"},
      {{"set", "service.qlmr.bt.x", std::string(PROP_VALUE_MAX, 'v')}, "too long"},
      {{"set", "service.qlmr.bt.x"}, "usage"},
      {{"frob"}, "usage"},
      {{}, "usage"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_NE(r.code, 0) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  // Nothing was written.
  EXPECT_EQ(run({"list"}).out, "");
  // The longest accepted value still works.
  auto r = run({"set", "service.qlmr.bt.x", std::string(PROP_VALUE_MAX - 1, 'v')});
  EXPECT_EQ(r.code, 0) << r.err;
}
