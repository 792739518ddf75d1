// Controller power and BT_WAKE through rfkill state files under HVPD_ROOT,
// the serial driver fallback, and the emulator and rfkill-disabled cases.
#include <fstream>
#include <mutex>

#include "platform/properties.h"
#include "runtime/hci/upio.h"
#include "runtime/hci/userial.h"
#include "tests/support/hci_test_util.h"

namespace {

// The pointer exists only so that the registration runs during static initialisation, before the
// tests start; gtest owns the environment and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new hvp::test::GkiEnv);

std::vector<unsigned long> g_requests;
// Logs each request and then fails it, so the BT_WAKE tests have to pass without any answer from
// the driver.
int record_ioctl(int, unsigned long req, void*) {
  g_requests.push_back(req);
  return -1;
}

class Upio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    upio_reset();
    g_requests.clear();
    userial_set_vendor_ioctl(record_ioctl);
    std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyHS0");
    USERIAL_Init(USERIAL_PORT_0);
  }
  // The port closes while the recorder is still installed, because closing with BT_WAKE asserted
  // issues a release request, which would otherwise go to the real ioctl.
  void TearDown() override {
    USERIAL_Close(USERIAL_PORT_0);
    userial_set_vendor_ioctl(nullptr);
    upio_reset();
  }
  std::string dir(int n) { return pty_.root() + "/sys/class/rfkill/rfkill" + std::to_string(n); }
  // Builds one fake switch under the pty's root. The state is written without a newline, so
  // state() can be compared with a bare "0" or "1".
  void rfkill(int n, const std::string& type, const std::string& name, const std::string& state) {
    ASSERT_EQ(std::system(("mkdir -p " + dir(n)).c_str()), 0);
    std::ofstream(dir(n) + "/type") << type << "\n";
    std::ofstream(dir(n) + "/name") << name << "\n";
    std::ofstream(dir(n) + "/state") << state;
  }
  // Returns the whole file, so stray extra bytes would fail a comparison too; a missing file gives
  // an empty string.
  std::string state(int n) {
    std::ifstream f(dir(n) + "/state");
    return {std::istreambuf_iterator<char>(f), {}};
  }
  void open_port() {
    tUSERIAL_OPEN_CFG cfg{0x0209, USERIAL_BAUD_115200, 0, 0};
    USERIAL_Open(USERIAL_PORT_0, &cfg, nullptr);
    ASSERT_TRUE(USERIAL_IsOpen());
    // Opening the port already asserts BT_WAKE; dropping that request leaves only what the test
    // itself causes.
    g_requests.clear();
  }
  hvp::test::PtyRoot pty_;
};

TEST_F(Upio, PowerGoesToTheBluetoothSwitchNotTheFirstOne) {
  rfkill(0, "wlan", "phy0", "1");
  rfkill(1, "bluetooth", "bcm4330", "0");
  UPIO_Init();  // switches power on
  EXPECT_EQ(state(1), "1");
  EXPECT_EQ(state(0), "1") << "wlan untouched";
  EXPECT_EQ(UPIO_Read(UPIO_GENERAL, HCILP_BT_POWER_GPIO), 1);
  UPIO_Set(UPIO_GENERAL, HCILP_BT_POWER_GPIO, 0);
  EXPECT_EQ(state(1), "0");
  EXPECT_EQ(UPIO_Read(UPIO_GENERAL, HCILP_BT_POWER_GPIO), 0);
  EXPECT_EQ(check_bluetooth_power(), 0);
  // Content that is neither 0 nor 1 must be reported as an error, not taken for power off.
  std::ofstream(dir(1) + "/state") << "x";
  EXPECT_EQ(check_bluetooth_power(), -1);
  EXPECT_EQ(UPIO_Read(UPIO_GENERAL, HCILP_HOST_WAKE_GPIO), 0);
}

TEST_F(Upio, NoSwitchKeepsRunning) {
  EXPECT_EQ(init_rfkill(), -1);
  EXPECT_EQ(set_bluetooth_power(1), -1);
  EXPECT_EQ(check_bluetooth_power(), -1);
  EXPECT_EQ(UPIO_Read(UPIO_GENERAL, HCILP_BT_POWER_GPIO), 0);
  // "bluetoot" (8 bytes) is not a match.
  rfkill(0, "bluetoo", "x", "0");
  // The switch directory exists by now, so this failure comes from comparing the type: a mere
  // beginning of "bluetooth" must not match.
  EXPECT_EQ(init_rfkill(), -1);
}

TEST_F(Upio, RfkillDisabledSucceedsWithoutSysfs) {
  ASSERT_EQ(property_set("ro.rfkilldisabled", "1"), 0);
  rfkill(0, "bluetooth", "bt", "0");
  EXPECT_EQ(set_bluetooth_power(1), 0);
  EXPECT_EQ(state(0), "0") << "sysfs untouched";
  // The 1 cannot come from sysfs, where the state file still holds 0.
  EXPECT_EQ(check_bluetooth_power(), 1);
  EXPECT_EQ(UPIO_Read(UPIO_GENERAL, HCILP_BT_POWER_GPIO), 1);
}

TEST_F(Upio, EmulatorOnlyRemembersPower) {
  ASSERT_EQ(property_set("ro.kernel.qemu", "1"), 0);
  rfkill(0, "bluetooth", "bt", "0");
  EXPECT_EQ(set_bluetooth_power(1), 0);
  // Switching on twice is refused, while the remembered power stays on, as bt_is_enabled shows
  // below.
  EXPECT_EQ(set_bluetooth_power(1), -1);
  EXPECT_EQ(state(0), "0");
  EXPECT_EQ(bt_is_enabled(), 1);
  EXPECT_EQ(set_bluetooth_power(0), 0);
  EXPECT_EQ(bt_is_enabled(), 0);
}

TEST_F(Upio, WithoutAWakeLineBtWakeUsesTheSerialDriver) {
  rfkill(0, "wlan", "phy0", "1");
  rfkill(1, "bluetooth", "bcm4330", "1");  // rfkill1 is power, not the wake line
  UPIO_Init();
  EXPECT_EQ(upio_lpm_through_rfkill(), 0);
  open_port();  // the open asserted BT_WAKE
  // The release has to come first: the port issues a request only on a change, and the open left
  // the line asserted. Level 1 then logs 0x8004 and level 0 logs 0x8003.
  UPIO_Set(UPIO_GENERAL, HCILP_BT_WAKE_GPIO, 1);  // level 1: release
  UPIO_Set(UPIO_GENERAL, HCILP_BT_WAKE_GPIO, 0);  // level 0: assert
  EXPECT_EQ(g_requests, (std::vector<unsigned long>{0x8004, 0x8003}));
  EXPECT_EQ(state(1), "1") << "the power switch never carries BT_WAKE";
  EXPECT_EQ(UPIO_Read(UPIO_GENERAL, HCILP_BT_WAKE_GPIO), 0) << "asserted reads level 0";
}

// Both switches have type bluetooth, so only the name tells them apart, and power must skip the
// lower-numbered one.
TEST_F(Upio, WakeLineFoundByNameDrivesItsOwnStateFile) {
  rfkill(0, "bluetooth", "bt_sleep", "0");  // the wake line comes first
  rfkill(1, "bluetooth", "bcm4330", "0");
  UPIO_Init();
  EXPECT_EQ(state(1), "1") << "power on the real switch";
  EXPECT_EQ(upio_lpm_through_rfkill(), 1);
  open_port();
  // The file holds the inverse of the level: level 0 writes "1", get_bt_wake_state gives 1, and
  // UPIO_Read turns it back into 0.
  UPIO_Set(UPIO_GENERAL, HCILP_BT_WAKE_GPIO, 0);
  EXPECT_EQ(state(0), "1");
  EXPECT_EQ(get_bt_wake_state(), 1);
  EXPECT_EQ(UPIO_Read(UPIO_GENERAL, HCILP_BT_WAKE_GPIO), 0);
  UPIO_Set(UPIO_GENERAL, HCILP_BT_WAKE_GPIO, 1);
  EXPECT_EQ(state(0), "0");
  EXPECT_EQ(UPIO_Read(UPIO_GENERAL, HCILP_BT_WAKE_GPIO), 1);
  EXPECT_EQ(state(1), "1") << "power untouched";
  EXPECT_TRUE(g_requests.empty()) << "no serial requests";
  // The state file gone: failures are reported, nothing else happens.
  std::remove((dir(0) + "/state").c_str());
  EXPECT_EQ(set_bt_wake_state(1), -1);
  EXPECT_EQ(get_bt_wake_state(), -1);
}

}  // namespace
