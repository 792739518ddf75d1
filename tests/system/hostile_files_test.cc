// Something other than the expected file at a path the daemon reads or writes
// under its root (a FIFO, a directory, a link elsewhere, a huge file, a file
// of another owner): start-up neither hangs nor follows it, and SIGTERM ends
// the daemon within a few seconds with the status marks cleared.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

// What gets planted at the path. kHuge and kForeign are still regular files, while the other three
// replace the file with another type.
enum class Kind { kFifo, kDir, kLink, kHuge, kForeign };

// One row of the test table: plant() puts `kind` at `path`, and the test then runs the daemon
// against it.
struct FileCase {
  const char* name;
  const char* path;  // under the node's root
  Kind kind;
  // When false, the test doesn't check the device state either way; it waits up to 4 s, then goes
  // on to SIGTERM.
  bool comes_up;     // the device still reaches "device status 0"
};

// GoogleTest finds this overload by argument type and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Replaces whatever is at `p` with the chosen kind, creating parent folders first because some
// cases name paths the test hasn't set up. `outside` is used only by kLink, as the link's target.
// The return type must stay void, since the ASSERT macros return without a value.
void plant(const std::string& p, Kind kind, const std::string& outside) {
  fs::create_directories(fs::path(p).parent_path());
  std::error_code ec;
  // A missing path is not an error here. The old entry has to go first, because mkfifo and
  // create_symlink both fail on an existing name.
  fs::remove_all(p, ec);
  switch (kind) {
    case Kind::kFifo:
      ASSERT_EQ(mkfifo(p.c_str(), 0666), 0) << p;
      break;
    case Kind::kDir:
      fs::create_directories(p);
      break;
    case Kind::kLink:
      // The single "x" is the marker the test reads back at the end, so an append or a truncation
      // through the link both show up.
      std::ofstream(outside) << "x";
      fs::create_symlink(outside, p);
      break;
    case Kind::kHuge: {
      // The temporary stream closes at the end of this statement, so the text is on file before
      // truncate extends it. The result is one valid line followed by zero bytes up to 4294967296,
      // a size that would wrap to 0 in 32 bits.
      std::ofstream(p) << "bt.trace=TRC_BTM:5\n";
      ASSERT_EQ(truncate(p.c_str(), 1LL << 32), 0) << p;  // 4 GiB, sparse
      break;
    }
    case Kind::kForeign:
      // Only the content is written here; the test changes the owner later, after chown_tree has
      // run.
      std::ofstream(p) << "bt.btsnoop=enable\n";
      break;
  }
}

// No shared fixture state: each case builds its own sandbox in the test body, so a planted file
// can't affect the next case.
class HostileFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(HostileFiles, NeitherHangsNorFollowsAndSigtermEnds) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const FileCase& c = GetParam();
  const std::string bin = hvpd_test::hvpd_binary();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  Sandbox sbx("hostile_files");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* node = sbx.add_node();
  ASSERT_NE(node, nullptr) << sbx.error();
  // A Bluetooth power switch and a wake line, as the kernel lists them.
  for (auto [n, type] : {std::pair{0, "bluetooth"}, std::pair{1, "bt_wake"}}) {
    const std::string d = node->path("/sys/class/rfkill/rfkill" + std::to_string(n));
    fs::create_directories(d);
    std::ofstream(d + "/type") << type << "\n";
    std::ofstream(d + "/name") << type << "\n";
    std::ofstream(d + "/state") << "0";
  }
  fs::create_directories(node->path("/etc/bluetooth"));
  // An ordinary folder by default; CaptureFolderFifo has plant() remove it and put a FIFO in its
  // place.
  fs::create_directories(node->path("/mnt/sdcard"));
  if (std::string(c.path) != "/etc/bluetooth/qmx_cust.conf") {
    std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.trace=TRC_BTM:5\nbt.btsnoop=enable\n";
  }
  // The device-up line without the customisation file, which some cases take away.
  for (const char* t : {"TRC_BTM", "TRC_BTAPP"}) {
    std::ofstream(node->path(std::string("/data/property/service.qlmr.bt.") + t)) << "5";
  }
  const std::string outside = sbx.dir() + "/outside";
  // Runs after the ordinary files are written, so it overrides them, and before the daemon is
  // spawned, so start-up already meets the planted entry.
  plant(node->path(c.path), c.kind, outside);
  hvp::test::chown_tree(node->root());
  if (c.kind == Kind::kLink && chown(outside.c_str(), hvp::test::kBluetoothUid, hvp::test::kBluetoothUid) != 0) {
  }  // writable by the daemon, so only the open can keep it out
  // Must follow chown_tree, which works on the same tree. Giving a file away needs root, so
  // without it this case runs with the owner unchanged.
  if (c.kind == Kind::kForeign && geteuid() == 0) {
    ASSERT_EQ(chown(node->path(c.path).c_str(), 4321, 4321), 0);
  }
  // readlink -f resolves the link so that the mode is set on the terminal device it finally points
  // to. The step is waited for, so the mode is in place before the daemon opens the device.
  Process* p = node->spawn({"sh", "-c", "chmod 0666 \"$(readlink -f " + node->pty_path() + ")\""});
  ASSERT_NE(p, nullptr) << node->error();
  ASSERT_EQ(p->wait(5000ms).value_or(-1), 0) << p->log();

  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  Process* d = node->spawn({bin, "-hp", Node::kPtyDevice}, o);
  ASSERT_NE(d, nullptr) << node->error();
  // wait_until returns as soon as the line appears, so 20 s is a ceiling for cases that come up,
  // not a fixed cost.
  const bool up =
      wait_until([&] { return d->log().find("btm: device status 0") != std::string::npos; }, c.comes_up ? 20s : 4s);
  if (c.comes_up) {
    EXPECT_TRUE(up) << d->log();
  }
  ASSERT_TRUE(d->signal(SIGTERM));
  const auto rc = d->wait(hvp::test::kExitLimit);
  ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << d->log();
  // Zero means the daemon handled SIGTERM and exited by itself, not merely that it is gone.
  EXPECT_EQ(*rc, 0) << d->log();
  EXPECT_EQ(read_file(node->path("/data/property/service.qlmr.bt.hvpd")), "0") << d->log();
  EXPECT_EQ(read_file(node->path("/data/property/service.qlmr.bt.hvpd_pid")), "0");
  if (c.kind == Kind::kLink) {
    EXPECT_EQ(read_file(outside), "x") << "written through the link";
  }
  // Searched only after the exit, because LeakSanitizer reports when the process ends.
  for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(d->log().find(bad), std::string::npos) << d->log();
  }
}

// The two rows with comes_up false both replace the state file of rfkill0, the "bluetooth" switch;
// the same FIFO on rfkill1, the "bt_wake" entry, must not stop the device coming up. Row names
// become test names, so they must be unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, HostileFiles,
    ::testing::Values(FileCase{"RfkillTypeFifo", "/sys/class/rfkill/rfkill0/type", Kind::kFifo, true},
                      FileCase{"RfkillStateFifo", "/sys/class/rfkill/rfkill0/state", Kind::kFifo, false},
                      FileCase{"RfkillWakeStateFifo", "/sys/class/rfkill/rfkill1/state", Kind::kFifo, true},
                      FileCase{"RfkillStateLink", "/sys/class/rfkill/rfkill0/state", Kind::kLink, false},
                      FileCase{"WakeLockFifo", "/sys/power/wake_lock", Kind::kFifo, true},
                      FileCase{"WakeLockLink", "/sys/power/wake_lock", Kind::kLink, true},
                      FileCase{"WakeUnlockDir", "/sys/power/wake_unlock", Kind::kDir, true},
                      FileCase{"CustFileHuge", "/etc/bluetooth/qmx_cust.conf", Kind::kHuge, true},
                      FileCase{"CustFileDir", "/etc/bluetooth/qmx_cust.conf", Kind::kDir, true},
                      FileCase{"CustFileForeign", "/etc/bluetooth/qmx_cust.conf", Kind::kForeign, true},
                      FileCase{"SdcardCustFifo", "/sdcard/qmx_cust.conf", Kind::kFifo, true},
                      FileCase{"PatchFileHuge", "/system/bin/patchfile.hcd", Kind::kHuge, true},
                      FileCase{"PatchFileDir", "/system/bin/patchfile.hcd", Kind::kDir, true},
                      FileCase{"CaptureFolderFifo", "/mnt/sdcard", Kind::kFifo, true},
                      FileCase{"AddressPropertyHuge", "/data/property/persist.service.qlmr.bt.mac", Kind::kHuge, true},
                      FileCase{"AddressPropertyDir", "/data/property/persist.service.qlmr.bt.mac", Kind::kDir, true},
                      FileCase{"AddressPropertyLink", "/data/property/persist.service.qlmr.bt.mac", Kind::kLink, true},
                      FileCase{"TraceLevelFifo", "/data/property/service.qlmr.bt.TRC_L2CAP", Kind::kFifo, true},
                      FileCase{"HidNodeFifo", "/dev/bthid", Kind::kFifo, true}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

}  // namespace
