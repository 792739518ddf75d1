// The whole daemon on an emulated controller: start-up with its tasks and the
// controller reset on the wire, the single-instance rule (a second daemon is
// refused, a stale mark is not), SIGUSR2 with and without soft on/off, and the
// SIGTERM shutdown within its bound with the status marks cleared.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvp::test::chown_tree;
using hvp::test::context_switches;
using hvpd_test::read_file;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

class DaemonLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    auto w = hvp::test::daemon_node("daemon_lifecycle");
    ASSERT_EQ(w.error, "");
    bin_ = w.bin;
    sbx_ = std::move(w.sbx);
    node_ = w.node;
    // Capture every HCI packet; the daemon writes it as the Bluetooth user.
    fs::create_directories(node_->path("/mnt/sdcard"));
    std::ofstream(node_->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
    chown_tree(node_->root());
    // The daemon drops root before it opens the line: let the Bluetooth user at the pty.
    ASSERT_EQ(hvp::test::open_pty_to_all(node_), "");
  }

  Process* start(const std::string& name) {
    hvp::test::SpawnOptions o;
    o.name = name;
    // The device path, as on the handset: it resolves under the node's HVPD_ROOT.
    return node_->spawn({bin_, "-hp", Node::kPtyDevice}, o);
  }
  std::string prop(const std::string& key) { return read_file(node_->path("/data/property/" + key)); }
  void set_prop(const std::string& key, const std::string& value) {
    const std::string path = node_->path("/data/property/" + key);
    std::ofstream(path) << value;
    if (chown(path.c_str(), hvp::test::kBluetoothUid, hvp::test::kBluetoothUid) != 0) {
    }
  }
  bool up(Process* d) {
    return wait_until(
        [&] {
          return prop("service.qlmr.bt.hvpd_pid") == std::to_string(d->ns_pid()) &&
                 d->log().find("ksn_create_signal_handler() sigset") != std::string::npos;
        },
        10s);
  }
  std::string capture() { return hvp::test::capture_in(node_->path("/mnt/sdcard")); }
  // SIGTERM: the daemon waits for the profile layer (at least the first
  // second, unless it already reported disabled), at most links + 1 seconds
  // (no links here), then the kernel shutdown, with every status mark cleared.
  // The bound is read from the daemon's log: the process's end comes later,
  // after the sanitizers' leak check, slow on a loaded machine.
  void terminate(Process* d, bool twice = false, std::chrono::milliseconds min_wait = 950ms) {
    ASSERT_TRUE(d->signal(SIGTERM));
    if (twice) {
      // A second SIGTERM during the shutdown is ignored.
      std::this_thread::sleep_for(200ms);
      d->signal(SIGTERM);
    }
    auto rc = d->wait(hvp::test::kExitLimit);
    ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << d->log();
    EXPECT_EQ(*rc, 0) << d->log();
    const long took = hvp::test::log_ms_between(d->log(), "rcvd_sig: 15", "### shutdown done ###");
    ASSERT_GE(took, 0) << d->log();
    EXPECT_LT(took, 3500);
    EXPECT_GE(took, min_wait.count()) << "ended without waiting for the profile layer";
    EXPECT_EQ(prop("service.qlmr.bt.hvpd"), "0");
    EXPECT_EQ(prop("service.qlmr.bt.hvpd_pid"), "0");
    EXPECT_EQ(prop("service.qlmr.bt.srv_active"), "0");
    EXPECT_NE(d->log().find("### shutdown done ###"), std::string::npos);
  }

  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
  Node* node_ = nullptr;
};

TEST_F(DaemonLifecycle, StartsResetsRefusesASecondAndTerminates) {
  Process* d = start("hvpd");
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(up(d)) << d->log();
  EXPECT_EQ(prop("service.qlmr.bt.hvpd"), "1");
  // All six start-up tasks run.
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string l = d->log();
        for (int id = 0; id <= 5; id++) {
          if (l.find("gki_task_entry task_id=" + std::to_string(id)) == std::string::npos) return false;
        }
        return true;
      },
      5s))
      << d->log();
  // The controller reset went out on the line and btvirt answered it.
  std::string cap;
  auto seen = [&](const std::string& filter) {
    std::string err;
    return !hvp::test::capture_fields(cap, {"frame.number"}, filter, &err).empty();
  };
  ASSERT_TRUE(wait_until(
      [&] {
        cap = capture();
        return !cap.empty() && seen("bthci_cmd.opcode == 0x0c03") &&
               seen("bthci_evt.code == 0x0e && bthci_evt.opcode == 0x0c03");
      },
      10s))
      << "no HCI Reset and its completion in the capture " << cap << "\n"
      << d->log();

  // A second daemon while the first runs is refused before it touches anything.
  Process* second = start("hvpd-second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wait(hvp::test::kExitLimit).value_or(-1), 1) << second->log();
  EXPECT_NE(second->log().find("HVPD active already, exit"), std::string::npos);
  EXPECT_EQ(prop("service.qlmr.bt.hvpd_pid"), std::to_string(d->ns_pid()));

  // SIGUSR2 without soft on/off is the first enable: the radio modules start
  // and the server-active mark goes up; the daemon keeps running.
  ASSERT_TRUE(d->signal(SIGUSR2));
  EXPECT_TRUE(wait_until([&] { return prop("service.qlmr.bt.srv_active") == "1"; }, 5s)) << d->log();
  EXPECT_TRUE(d->running());

  terminate(d);
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));

  // A mark left by a daemon that died is stale: the next start goes ahead.
  set_prop("service.qlmr.bt.hvpd", "1");
  set_prop("service.qlmr.bt.hvpd_pid", "4194304");
  Process* again = start("hvpd-again");
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(up(again)) << again->log();
  EXPECT_EQ(prop("service.qlmr.bt.hvpd"), "1");
  terminate(again);
}

TEST_F(DaemonLifecycle, SoftOnOffFollowsTheFrameworkSwitch) {
  set_prop("service.qlmr.bt.soft_onoff", "1");
  set_prop("service.qlmr.bt.activation", "0");
  Process* d = start("hvpd");
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(up(d)) << d->log();
  // The profile layer's enable report is the first enable, soft on/off or not.
  EXPECT_TRUE(wait_until([&] { return prop("service.qlmr.bt.srv_active") == "1"; }, 5s)) << d->log();
  std::this_thread::sleep_for(300ms);

  ASSERT_TRUE(d->signal(SIGUSR2));
  EXPECT_TRUE(wait_until(
      [&] { return d->log().find("ksn_main_soft_onoff_handler:BTA Disabled now") != std::string::npos; }, 5s))
      << d->log();
  EXPECT_TRUE(hvp::test::wait_log(d, "Sending the bt_disable signal", 5s)) << d->log();
  EXPECT_TRUE(d->running()) << "soft off keeps the process";

  set_prop("service.qlmr.bt.activation", "1");
  ASSERT_TRUE(d->signal(SIGUSR2));
  EXPECT_TRUE(wait_until(
      [&] { return d->log().find("Sending the bt_enable signal") != std::string::npos; }, 5s))
      << d->log();
  EXPECT_TRUE(d->running());
  // Soft off may have left the profile layer reported disabled: no lower bound.
  terminate(d, true, 0ms);
}

}  // namespace

namespace {

// A FIFO as the customisation file (anywhere it is looked for) is refused
// without blocking start-up: the daemon comes up, and SIGTERM ends it with
// the marks cleared.
TEST_F(DaemonLifecycle, FifoAsCustomisationFileNeitherBlocksNorIsRead) {
  for (const char* path : {"/etc/bluetooth/qmx_cust.conf", "/sdcard/qmx_cust.conf"}) {
    SCOPED_TRACE(path);
    const std::string p = node_->path(path);
    fs::remove(p);
    ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
    ASSERT_EQ(chown(p.c_str(), hvp::test::kBluetoothUid, hvp::test::kBluetoothUid), 0);
  }
  Process* d = start("hvpd");
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(up(d)) << d->log();
  EXPECT_TRUE(hvp::test::wait_log(d, "qmx_cust.conf not read: not a regular file", 5s)) << d->log();
  terminate(d);
}

}  // namespace

namespace {

// Another build of the daemon (another binary path, the same program) on the
// same root is an instance too: it is refused while the first runs.
TEST_F(DaemonLifecycle, ADifferentBuildIsRefusedToo) {
  // Both run as the Bluetooth user from the start (no switch of their own),
  // so each can read where the other's binary lives.
  auto as_bluetooth = [](const std::string& bin) -> std::vector<std::string> {
    return {"setpriv", "--reuid=1002", "--regid=1002", "--clear-groups", bin, "-hp", Node::kPtyDevice};
  };
  hvp::test::SpawnOptions first;
  first.name = "hvpd";
  Process* d = node_->spawn(as_bluetooth(bin_), first);
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(up(d)) << d->log();
  const std::string other = node_->path("/system/bin/other-build/hvpd");
  fs::create_directories(fs::path(other).parent_path());
  fs::copy_file(bin_, other, fs::copy_options::overwrite_existing);
  hvp::test::SpawnOptions o;
  o.name = "hvpd-other-build";
  Process* second = node_->spawn(as_bluetooth(other), o);
  ASSERT_NE(second, nullptr) << node_->error();
  EXPECT_EQ(second->wait(hvp::test::kExitLimit).value_or(-1), 1) << second->log();
  EXPECT_NE(second->log().find("HVPD active already, exit"), std::string::npos) << second->log();
  EXPECT_EQ(prop("service.qlmr.bt.hvpd_pid"), std::to_string(d->ns_pid()));
  terminate(d);
}

// A daemon that cannot write its status marks does not run unmarked.
TEST_F(DaemonLifecycle, UnwritableStatusMarkStopsStartUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the store to another owner";
  const std::string store = node_->path("/data/property");
  ASSERT_EQ(chown(store.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(store.c_str(), 0755), 0);
  Process* d = start("hvpd");
  ASSERT_NE(d, nullptr) << node_->error();
  EXPECT_EQ(d->wait(hvp::test::kExitLimit).value_or(-1), 1) << d->log();
  EXPECT_NE(d->log().find("E HVP_CFG: hvp_cfg_set_hvpd_status: service.qlmr.bt.hvpd=1, ret=-1"), std::string::npos)
      << d->log();
  EXPECT_NE(d->log().find("HVPD cannot record itself as active, exit"), std::string::npos) << d->log();
  EXPECT_EQ(d->log().find("ksn_create_signal_handler"), std::string::npos) << "the stack was started";
}

// Daemons sharing one CPU with their real-time threads: SIGTERM still ends
// each (an exit handler that stops every thread, as a leak check does, must
// not wait behind them for ever).
TEST_F(DaemonLifecycle, SigtermEndsDaemonsSharingOneCpu) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int cpu = CPU_SETSIZE - 1;
  while (cpu > 0 && !CPU_ISSET(cpu, &cpus)) --cpu;
  Node* other = sbx_->add_node();
  ASSERT_NE(other, nullptr) << sbx_->error();
  std::vector<Process*> ds;
  for (Node* n : {node_, other}) {
    std::ofstream(n->path("/etc/bluetooth/qmx_cust.conf")) << "bt.trace=TRC_BTM:5\n";
    chown_tree(n->root());
    ASSERT_EQ(hvp::test::open_pty_to_all(n), "");
    hvp::test::SpawnOptions o;
    o.name = "hvpd";
    ds.push_back(n->spawn({"taskset", "-c", std::to_string(cpu), bin_, "-hp", Node::kPtyDevice}, o));
    ASSERT_NE(ds.back(), nullptr) << n->error();
  }
  for (Process* d : ds) ASSERT_TRUE(hvp::test::wait_log(d, "btm: device status 0", 60s)) << d->log();
  for (Process* d : ds) ASSERT_TRUE(d->signal(SIGTERM));
  for (Process* d : ds) {
    const auto rc = d->wait(hvp::test::kExitLimit);
    ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << d->log();
    EXPECT_EQ(*rc, 0) << d->log();
  }
}

}  // namespace

namespace {

// User and system time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream in(stat.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  size_t pos = 0;
  while ((pos = text.find(line + "\n", pos)) != std::string::npos) {
    ++n;
    pos += line.size() + 1;
  }
  return n;
}

// Once the device is up and its last commands are answered no timer is
// due: the tick stops, and with it the wake lock is let go and stays so.
TEST_F(DaemonLifecycle, IdleAfterDeviceUpHoldsNoWakeLock) {
  std::ofstream(node_->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\nbt.trace=TRC_BTM:5\n";
  // The platform's lock files exist before the daemon writes to them.
  std::ofstream(node_->path("/sys/power/wake_lock")).flush();
  std::ofstream(node_->path("/sys/power/wake_unlock")).flush();
  chown_tree(node_->root());
  Process* d = start("hvpd");
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(wait_until([&] { return d->log().find("btm: device status 0") != std::string::npos; }, 10s))
      << d->log();
  auto held = [&] {
    const std::string locked = read_file(node_->path("/sys/power/wake_lock"));
    const std::string unlocked = read_file(node_->path("/sys/power/wake_unlock"));
    return count_lines(locked, "qlmr_hvpd") > count_lines(unlocked, "qlmr_hvpd");
  };
  ASSERT_TRUE(wait_until([&] { return !read_file(node_->path("/sys/power/wake_lock")).empty(); }, 2s))
      << "the wake lock was never taken";
  // Within the address poll's period and the tick's grace period.
  EXPECT_TRUE(wait_until([&] { return !held(); }, 5s)) << "a timer keeps the tick going after device up";
  const std::string before = read_file(node_->path("/sys/power/wake_lock"));
  // Nor does any thread wake or spin: no timer is due and no command waits
  // for its answer (the lines of the last ones are written by now).
  std::this_thread::sleep_for(500ms);
  const long switches = context_switches(d->pid());
  const long cpu = cpu_ticks(d->pid());
  std::this_thread::sleep_for(3000ms);
  EXPECT_FALSE(held());
  EXPECT_EQ(read_file(node_->path("/sys/power/wake_lock")), before) << "woken again with nothing due";
  EXPECT_EQ(context_switches(d->pid()), switches) << "a thread of the idle daemon woke";
  // A thread that spins on a CPU nobody else wants is never switched out:
  // its time shows it (3 s would be some 300 ticks).
  EXPECT_LT(cpu_ticks(d->pid()) - cpu, 5) << "the idle daemon used the CPU";
  terminate(d);
}

}  // namespace
