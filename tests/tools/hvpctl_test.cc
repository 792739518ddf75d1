// hvpctl as a person runs it: bad usage is refused before anything is
// reached, and `devices` reads the daemon's device database store, showing
// bonded peers without their keys.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_dm_db_store.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// The tests judge the built hvpctl by its exit status and captured output. The usage test sends
// malformed command lines through a shell and expects one status and the usage text from them. The
// store test takes one temporary root through three states in order: no store, a store saved by
// this process, and a FIFO in the store's place. HVPD_ROOT ties the two processes to the same
// root, so it must be set before the first run.
std::string tool() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "tools" / "hvpctl").string();
}

TEST(Hvpctl, BadUsageIsRefusedBeforeTheDaemonIsReached) {
  const std::string t = tool();
  ASSERT_TRUE(fs::exists(t));
  // Numbers sit just outside their ranges: RFCOMM channels run from 1 to 30, so 0 and 31 are
  // refused, and the 17-digit PIN is one over Bluetooth's limit of 16.
  for (const std::string args : {"frobnicate", "bond", "bond 00:11:22:33:44", "bond 00:11:22:33:44:55 --maybe",
                                 "bond 00:11:22:33:44:55 --pin", "bond 00:11:22:33:44:55 --pin 01234567890123456",
                                 "unbond nothex", "services", "discover 0", "discover 601", "discover x",
                                 "discoverable maybe", "devices extra", "name", "agent --no", "rfcomm",
                                 "rfcomm listen", "rfcomm listen 0", "rfcomm listen 31", "rfcomm listen 3x",
                                 "rfcomm listen 3 --uuid 11", "rfcomm listen 3 --uuid zz05", "rfcomm listen 3 --name",
                                 "rfcomm listen 3 --bogus", "rfcomm connect 00:11:22:33:44:55",
                                 "rfcomm connect 00:11:22:33:44 3", "rfcomm connect 00:11:22:33:44:55 0",
                                 "rfcomm accept 3"}) {
    const auto r = hvp::test::run_host({"sh", "-c", t + " " + args});
    // Status 2 marks bad usage, apart from the 1 that an unreadable store gives below.
    EXPECT_EQ(r.status, 2) << args << ": " << r.err;
    EXPECT_NE(r.err.find("usage: hvpctl"), std::string::npos) << args;
  }
}

TEST(Hvpctl, DevicesShowsTheStoreWithoutKeys) {
  char tmpl[] = "/tmp/hvpctl-dev-XXXXXX";
  // mkdtemp fills in the X's in place, so the template must be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  fs::create_directories(root + "/data/misc/bluetoothd");
  setenv("HVPD_ROOT", root.c_str(), 1);
  const std::string t = tool();
  // No daemon to ask (its own network namespace where one can be made): the
  // answer says where it looked.
  std::vector<std::string> devices = {t, "devices"};
  // Making a network namespace needs privileges, so other users run the tool directly.
  if (geteuid() == 0) devices.insert(devices.begin(), {"unshare", "-n"});
  auto r = hvp::test::run_host(devices);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no stored devices in " + root +
                       "/data/misc/bluetoothd/devices.db (the daemon was not asked for its root)\n");

  // Zeroed records have in_use 0, so just slot 0 is listed.
  tBTUI_DEVICE_DB db{};
  std::strcpy(db.local_device_name, "phone");
  tBTUI_DEVICE_RECORD& d = db.device[0];
  d.in_use = 1;
  const BD_ADDR a = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  std::memcpy(d.bd_addr, a, 6);
  // The name carries a raw escape byte that would clear a terminal; the listing must print it as
  // the text \x1B.
  std::strcpy(d.name, "peer\x1b[2J");
  // The class bytes print in array order: 40, 02, 0C become 0x40020C.
  d.dev_class[0] = 0x40;
  d.dev_class[1] = 0x02;
  d.dev_class[2] = 0x0C;
  for (int i = 0; i < 16; ++i) d.link_key[i] = static_cast<uint8_t>(0xA0 + i);
  d.link_key_present = 1;
  d.key_type = 5;
  d.services = 0x2;
  ASSERT_TRUE(btui_nv_save(&db));
  r = hvp::test::run_host(devices);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "00:AA:01:01:00:42 class 0x40020C name \"peer\\x1B[2J\" bonded key type 5 services Serial Port\n");
  // The key bytes run from A0 to AF, so A0A1 is how its start would look in hex.
  EXPECT_EQ(r.out.find("A0A1"), std::string::npos);

  // A store that is not a regular file is not read.
  const std::string store = root + BTUI_NV_DEVICE_DB_PATH;
  fs::remove(store);
  // Opening a FIFO for reading normally blocks until a writer appears, so the five-second limit
  // turns a hang into a failed check.
  ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
  r = hvp::test::run_host(devices, std::chrono::milliseconds(5000));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  // The variable would otherwise outlive this test and point later ones at a deleted root.
  unsetenv("HVPD_ROOT");
  fs::remove_all(root);
}

}  // namespace
