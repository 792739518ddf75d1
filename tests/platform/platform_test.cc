#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "platform/root.h"
#include "platform/wakelock.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_root.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each test gets its own HVPD_ROOT.
class PlatformTest : public hvp::test::TempRootTest {
 protected:
  PlatformTest() : TempRootTest("hvpd-platform") {}
};

}  // namespace

TEST_F(PlatformTest, RootPathResolvesAbsolutePathsOnly) {
  EXPECT_EQ(hvp::root_path("/data/x"), root_ + "/data/x");
  EXPECT_EQ(hvp::root_path("rel/x"), "rel/x");
  setenv("HVPD_ROOT", "/", 1);
  EXPECT_EQ(hvp::root_path("/data/x"), "/data/x");
}

TEST_F(PlatformTest, PropertiesRoundTripWithDefaults) {
  char v[PROP_VALUE_MAX];
  EXPECT_EQ(property_get("service.qlmr.bt.hvpd", v, "0"), 1);
  EXPECT_STREQ(v, "0");
  EXPECT_EQ(property_set("service.qlmr.bt.hvpd", "1"), 0);
  EXPECT_EQ(property_get("service.qlmr.bt.hvpd", v, "0"), 1);
  EXPECT_STREQ(v, "1");
  EXPECT_EQ(property_set("service.qlmr.bt.hvpd", ""), 0);
  EXPECT_EQ(property_get("service.qlmr.bt.hvpd", v, "dflt"), 0);
  EXPECT_STREQ(v, "");
  EXPECT_EQ(property_get("unset.key", v, nullptr), 0);
  EXPECT_STREQ(v, "");
}

// A value written by hand or by a script ("echo 1 > key") ends in a line
// break: every reader sees the value without its trailing white space.
TEST_F(PlatformTest, PropertyValueIsReadWithoutTrailingLineBreak) {
  struct Case {
    const char* stored;
    const char* want;
  };
  const Case cases[] = {
      {"1\n", "1"}, {"1\r\n", "1"}, {"1 \t\n\n", "1"}, {"two words\n", "two words"},
      {" 1", " 1"}, {"\n", ""}, {"1", "1"},
  };
  mkdir((root_ + "/data").c_str(), 0755);
  mkdir((root_ + "/data/property").c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.stored)));
    std::ofstream(root_ + "/data/property/service.qlmr.bt.activation", std::ios::trunc) << c.stored;
    char v[PROP_VALUE_MAX];
    EXPECT_EQ(property_get("service.qlmr.bt.activation", v, "dflt"), static_cast<int>(std::strlen(c.want)));
    EXPECT_STREQ(v, c.want);
  }
}

TEST_F(PlatformTest, PropertiesRefuseBadKeysAndLongValues) {
  const std::string k31(31, 'a'), k32(32, 'a');
  const std::string v91(91, 'v'), v92(92, 'v');
  struct Case {
    std::string key, value;
    int want;
  } cases[] = {
      {k31, "x", 0},         {k32, "x", -1},       {"", "x", -1},          {"../evil", "x", -1},
      {"a/b", "x", -1},      {".hidden", "x", -1}, {"a..b", "x", -1},      {"a b", "x", -1},
      {"ok.key_1-@:", "x", 0}, {"val.max", v91, 0}, {"val.over", v92, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(property_set(c.key.c_str(), c.value.c_str()), c.want) << "key '" << c.key << "'";
  }
  char v[PROP_VALUE_MAX];
  EXPECT_EQ(property_get("val.max", v, nullptr), 91);
  // A refused key reads as unset and never escapes the store.
  EXPECT_EQ(property_get("../evil", v, "d"), 1);
  EXPECT_EQ(access((root_ + "/data/evil").c_str(), F_OK), -1);
}

TEST_F(PlatformTest, PropertiesAreSharedAcrossProcesses) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(property_set("service.qlmr.bt.hvpd_pid", "4242") == 0 ? 0 : 1);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  char v[PROP_VALUE_MAX];
  property_get("service.qlmr.bt.hvpd_pid", v, "");
  EXPECT_STREQ(v, "4242");
}

TEST_F(PlatformTest, WakeLockWritesTheSysfsFiles) {
  ASSERT_EQ(system(("mkdir -p '" + root_ + "/sys/power'").c_str()), 0);
  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "qlmr_hvpd"), 0);
  EXPECT_EQ(release_wake_lock("qlmr_hvpd"), 0);
  EXPECT_EQ(slurp(root_ + "/sys/power/wake_lock"), "qlmr_hvpd\n");
  EXPECT_EQ(slurp(root_ + "/sys/power/wake_unlock"), "qlmr_hvpd\n");
  // A FIFO nobody reads fails at once instead of holding the caller.
  ASSERT_EQ(unlink((root_ + "/sys/power/wake_lock").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ + "/sys/power/wake_lock").c_str(), 0666), 0);
  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "qlmr_hvpd"), -1);
}

TEST_F(PlatformTest, LogLinesUseThreadtimeLayout) {
  std::string path = root_ + "/log.txt";
  setenv("HVPD_LOG_FILE", path.c_str(), 1);
  hvp_log_reopen();
  hvp_log_print(HVP_LOG_WARN, "GKI_linux", "value %d", 7);
  hvp_log_write(HVP_LOG_DEBUG, nullptr, "no tag\n");
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::string text = slurp(path);
  std::istringstream lines(text);
  std::string l1, l2;
  std::getline(lines, l1);
  std::getline(lines, l2);
  // "MM-DD HH:MM:SS.mmm PID TID P TAG: text"
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      l1, ::testing::internal::RE("^[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] +[0-9]+ +[0-9]+ W GKI_linux: value 7$")))
      << l1;
  EXPECT_NE(l2.find(" D : no tag"), std::string::npos) << l2;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(PlatformTest, AbstractSocketsConnect) {
  std::string name = "hvpd.test." + std::to_string(getpid());
  int srv = hvp_socket_local_server(name.c_str(), 1);
  ASSERT_GE(srv, 0);
  int cli = hvp_socket_local_client(name.c_str());
  ASSERT_GE(cli, 0);
  int acc = accept(srv, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  ASSERT_EQ(write(cli, "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(read(acc, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  EXPECT_EQ(hvp_socket_local_server(name.c_str(), 1), -1);  // name taken
  EXPECT_EQ(hvp_socket_local_client(""), -1);
  close(acc);
  close(cli);
  close(srv);
}

// Who may be at the other end of a local socket: root and this process's
// own user always, then only the uids the list names exactly.
TEST_F(PlatformTest, AllowedLocalUsersComeFromTheListOnly) {
  struct Case {
    const char* list;  // nullptr: the property is not set
    uid_t uid;
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, 1000, true},       {nullptr, 1002, true},      {nullptr, 2000, false},
      {"1000,2000", 2000, true},   {"1000,2000", 1002, false}, {"2000\n", 2000, true},
      {" 2000 , 3000", 3000, true}, {"20001", 2000, false},    {"200", 2000, false},
      {"2000x,3000", 2000, false}, {"x,2000", 2000, true},     {"", 1000, false},
      {",,,", 1000, false},        {"-2000", 2000, false},     {"", 0, true},
      {"", geteuid(), true},
  };
  for (const Case& k : cases) {
    if (k.list == nullptr) {
      unlink((root_ + "/data/property/" + HVP_PROP_LOCAL_UIDS).c_str());
    } else {
      ASSERT_EQ(property_set(HVP_PROP_LOCAL_UIDS, k.list), 0);
    }
    EXPECT_EQ(hvp_uid_allowed(k.uid), k.allowed) << (k.list != nullptr ? k.list : "(unset)") << " uid " << k.uid;
  }
}

// A connected pair tells each end who the other is; a taken name says who
// holds it without making the caller wait on the holder.
TEST_F(PlatformTest, PeerCredentialsAndTheHolderOfAName) {
  const std::string name = "hvpd.cred." + std::to_string(getpid());
  // Backlog 0: one connection waits, the next finds the listener full.
  const int srv = hvp_socket_local_server(name.c_str(), 0);
  ASSERT_GE(srv, 0);
  hvp_peer_cred peer;
  const int cli = hvp_socket_local_client_checked(name.c_str(), &peer);
  ASSERT_GE(cli, 0);
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.pid, getpid());
  char who[64];
  hvp_socket_describe_holder(name.c_str(), who, sizeof who);
  EXPECT_EQ(std::string(who), "a listener that does not accept") << "told without waiting on it";
  const int acc = hvp_socket_accept_checked(srv, SOCK_CLOEXEC, &peer);
  ASSERT_GE(acc, 0);
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_TRUE(hvp_socket_peer_allowed(acc, nullptr));
  hvp_socket_describe_holder(name.c_str(), who, sizeof who);
  EXPECT_EQ(std::string(who), "uid " + std::to_string(geteuid()) + " (pid " + std::to_string(getpid()) + ")");
  close(acc);
  close(cli);
  close(srv);
  hvp_socket_describe_holder(name.c_str(), who, sizeof who);
  EXPECT_EQ(std::string(who), "a socket that does not listen") << "nobody listens on it now";
  EXPECT_FALSE(hvp_socket_peer_allowed(-1, &peer));
}

// A loopback TCP client's user is read from the kernel's socket table: the
// creator of the client's socket, whoever it is; a client whose process is
// gone tells nothing (its socket shows uid 0, which must not pass as root).
TEST_F(PlatformTest, TcpPeerIsTheUserOfTheClientSocket) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al), 0);
  struct Case {
    const char* what;
    uid_t uid;
    bool gone;  // the client closed and ended before the look-up
    bool known;
  };
  const Case cases[] = {
      {"this user", geteuid(), false, true},
      {"another user", 65534, false, true},
      {"a client already gone", 65534, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.uid != geteuid() && geteuid() != 0) continue;  // only root can be another user
    hvp::test::OtherUser u(c.uid, [&](int ready, int stop) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 11;
      if (c.gone) {
        close(fd);
        return 0;
      }
      hvp::test::OtherUser::say_ready(ready);
      hvp::test::OtherUser::stopped(stop, 20000);
      return 0;
    });
    if (c.gone) {
      ASSERT_EQ(u.finish(), 0);
    } else {
      ASSERT_TRUE(u.ready());
    }
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    hvp_peer_cred peer;
    EXPECT_EQ(hvp_tcp_peer_cred(fd, &peer), c.known);
    if (c.known) {
      EXPECT_EQ(peer.uid, c.uid);
    }
    u.stop();
    EXPECT_EQ(u.finish(), 0);
    close(fd);
  }
  // Not a TCP socket: nothing to tell.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  hvp_peer_cred peer;
  EXPECT_FALSE(hvp_tcp_peer_cred(sv[0], &peer));
  close(sv[0]);
  close(sv[1]);
  close(lfd);
}

// A FIFO or a directory in the store is not a value: the default is given at
// once (a blocking open would hang), and the key can still be set, replacing it.
TEST_F(PlatformTest, PropertyThatIsNotARegularFileIsRefused) {
  ASSERT_EQ(property_set("k.fifo", "x"), 0);
  const std::string dir = root_ + "/data/property/";
  ASSERT_EQ(unlink((dir + "k.fifo").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "k.fifo").c_str(), 0666), 0);
  char v[PROP_VALUE_MAX];
  EXPECT_EQ(property_get("k.fifo", v, "dflt"), 4);
  EXPECT_STREQ(v, "dflt");
  EXPECT_EQ(property_set("k.fifo", "1"), 0);
  EXPECT_EQ(property_get("k.fifo", v, "dflt"), 1);
  EXPECT_STREQ(v, "1");
}

// The temporary name of a write is predictable: a link planted there is
// removed, never written through, and the value lands in the store.
TEST_F(PlatformTest, PropertyWriteNeverFollowsAPlantedLink) {
  ASSERT_EQ(property_set("k.link", "old"), 0);
  const std::string dir = root_ + "/data/property";
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "precious";
  char tmp[PROP_NAME_MAX + 48];
  std::snprintf(tmp, sizeof tmp, "/.tmp.%d.%ld.%s", static_cast<int>(getpid()), static_cast<long>(gettid()), "k.link");
  ASSERT_EQ(symlink(victim.c_str(), (dir + tmp).c_str()), 0);
  EXPECT_EQ(property_set("k.link", "new"), 0);
  EXPECT_EQ(slurp(victim), "precious");
  char v[PROP_VALUE_MAX];
  property_get("k.link", v, nullptr);
  EXPECT_STREQ(v, "new");
  struct stat st;
  EXPECT_NE(lstat((dir + tmp).c_str(), &st), 0);
}
