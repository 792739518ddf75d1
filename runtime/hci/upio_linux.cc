// Controller power through the rfkill switch of type "bluetooth"; BT_WAKE
// through its own rfkill line when the kernel offers one, else through the
// serial driver.
#include "runtime/hci/upio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/properties.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcisu_trace.h"
#include "runtime/hci/userial.h"

namespace {

constexpr tBT_TRACE_TYPE kTrcDebug = 0x0504;

// The N of /sys/class/rfkill/rfkillN for the power switch. While it is -1, the power functions
// search again on each call.
int rfkill_id = -1;
// Kept without the root prefix; write_char and read_char add it when they open the file.
char rfkill_state_path[64];
// The BT_WAKE line's own state file, when the kernel has one.
char rfkill_bt_wake_state_path[64];
// 1 sends BT_WAKE through its state file, 0 through the serial driver. UPIO_Init decides.
int lpm_through_rfkill = 0;
// Stands in for the switch under the emulator, where no rfkill file is written.
int bt_emul_enable = 0;
bool power_write_ok = false;  // the last power request reached the switch
bool power_switched = false;  // UPIO_Init switched the controller on

bool trace_on() { return appl_trace_level_get() > 4; }

// Names of rfkill lines that drive BT_WAKE (sleep drivers), never power.
bool is_wake_line(const char* text) {
  static constexpr const char* kNames[] = {"bt_wake", "bt_sleep", "bluesleep"};
  for (const char* n : kNames) {
    // Compares only the beginning, so the newline that ends a sysfs attribute, or a suffix to the
    // name, does not prevent a match.
    if (std::strncmp(text, n, std::strlen(n)) == 0) return true;
  }
  return false;
}

// Reads up to cap-1 bytes of an rfkill attribute; -1 when it cannot be opened.
ssize_t read_attr(int n, const char* attr, char* out, size_t cap) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/rfkill/rfkill%d/%s", n, attr);
  int fd = hvp::open_regular_read(hvp::root_path(path).c_str());
  if (fd < 0) return -1;
  ssize_t r = read(fd, out, cap - 1);
  close(fd);
  // A failed or empty read leaves an empty string. A failed open returns earlier with out
  // untouched, which is why callers clear the name themselves.
  out[r > 0 ? r : 0] = '\0';
  return r;
}

// With the property at "1" there is no switch to operate: setting the power reports success and
// checking it reports on.
bool rfkill_disabled() {
  char v[PROP_VALUE_MAX];
  property_get("ro.rfkilldisabled", v, "0");
  return std::strcmp(v, "1") == 0;
}

// Finds the wake line's own rfkill device (by type or name), leaving the
// power switch alone.
void find_bt_wake_line() {
  // Cleared first, so a line found by an earlier search does not outlive its device.
  rfkill_bt_wake_state_path[0] = '\0';
  for (int n = 0;; ++n) {
    char type[32], name[32];
    // Devices are tried from 0 upwards, and the first index whose type cannot be read ends the
    // search.
    if (read_attr(n, "type", type, sizeof type) < 0) break;
    if (read_attr(n, "name", name, sizeof name) < 0) name[0] = '\0';
    // Relies on rfkill_id being settled, so the power switch has to be looked up before this runs.
    if (n != rfkill_id && (is_wake_line(type) || is_wake_line(name))) {
      std::snprintf(rfkill_bt_wake_state_path, sizeof rfkill_bt_wake_state_path, "/sys/class/rfkill/rfkill%d/state", n);
      return;
    }
  }
}

// Returns 0 or -1. Both formats receive the path, the error text and the errno value, in that
// order.
int write_char(const char* abs_path, char c, const char* what_open, const char* what_write) {
  const std::string p = hvp::root_path(abs_path);
  // Non-blocking: a FIFO nobody reads is a failing device, not a hang.
  int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    const int e = errno;
    if (trace_on()) LogMsg(kTrcDebug, what_open, abs_path, std::strerror(e), e);
    return -1;
  }
  ssize_t w = write(fd, &c, 1);
  // Saved before close, which may change errno.
  const int e = errno;
  close(fd);
  if (w != 1) {
    if (trace_on()) LogMsg(kTrcDebug, what_write, abs_path, std::strerror(e), e);
    return -1;
  }
  return 0;
}

// One character of a state file (0..255), or kOpenFailed / kReadFailed;
// failures are traced with the caller's formats.
constexpr int kOpenFailed = -1;
// Kept apart from kOpenFailed because get_bt_wake_state answers the two failures differently.
constexpr int kReadFailed = -2;
int read_char(const char* abs_path, const char* what_open, const char* what_read) {
  const std::string p = hvp::root_path(abs_path);
  int fd = hvp::open_regular_read(p.c_str());
  if (fd < 0) {
    const int e = errno;
    if (trace_on()) LogMsg(kTrcDebug, what_open, abs_path, std::strerror(e), e);
    return kOpenFailed;
  }
  char c = 0;
  ssize_t r = read(fd, &c, 1);
  const int e = errno;
  close(fd);
  // An empty file counts as a failed read too.
  if (r != 1) {
    if (trace_on()) LogMsg(kTrcDebug, what_read, abs_path, std::strerror(e), e);
    return kReadFailed;
  }
  // Without the cast a byte of 0xFF could turn into -1 where char is signed and pass for
  // kOpenFailed.
  return static_cast<unsigned char>(c);
}

}  // namespace

// caller only labels the trace line.
int is_emulator_context(const char* caller) {
  char v[PROP_VALUE_MAX];
  property_get("ro.kernel.qemu", v, "0");
  if (trace_on()) LogMsg(kTrcDebug, "UPIO: [%s] is_emulator_context : %s\n", caller, v);
  return std::strcmp(v, "1") == 0;
}

// Returns 0 when the switch is found, but also when rfkill is disabled, in which case rfkill_id
// stays -1. -1 means the search ran out of devices.
int init_rfkill() {
  if (rfkill_disabled()) {
    if (trace_on()) LogMsg(kTrcDebug, "UPIO: is_rfkill_disabled ? [%s]\n", "1");
    return 0;
  }
  char path[64] = "";
  for (int n = 0;; ++n) {
    char type[17], name[32];
    std::snprintf(path, sizeof path, "/sys/class/rfkill/rfkill%d/type", n);
    ssize_t r = read_attr(n, "type", type, sizeof type);
    if (r < 0) break;
    if (read_attr(n, "name", name, sizeof name) < 0) name[0] = '\0';
    // "bluetooth" is nine characters, so at least nine must have been read. A BT_WAKE line can
    // carry the same type, so its name rules it out; taken for the power switch, it would be
    // toggled in place of the power.
    if (r > 8 && std::strncmp(type, "bluetooth", 9) == 0 && !is_wake_line(name)) {
      rfkill_id = n;
      std::snprintf(rfkill_state_path, sizeof rfkill_state_path, "/sys/class/rfkill/rfkill%d/state", n);
      return 0;
    }
  }
  const int e = errno;
  if (trace_on()) LogMsg(kTrcDebug, "UPIO init_rfkill : open(%s) failed: %s (%d)\n", path, std::strerror(e), e);
  return -1;
}

int set_bluetooth_power(int on) {
  if (is_emulator_context("set_bluetooth_power")) {
    // Only a change succeeds here: asking for the state already held gives -1.
    if (on != bt_emul_enable) {
      if (trace_on()) LogMsg(kTrcDebug, "UPIO: set_bluetooth_power [emul] %d\n", on);
      bt_emul_enable = on;
      return 0;
    }
    return -1;
  }
  if (rfkill_disabled()) return 0;
  // Searches on first use, so callers need not have run init_rfkill. Past this line the state path
  // is filled in.
  if (rfkill_id == -1 && init_rfkill() != 0) return -1;
  const int rc = write_char(rfkill_state_path, on ? '1' : '0',
                            "UPIO - set_bluetooth_power : open(%s) for write failed: %s (%d)",
                            "UPIO - set_bluetooth_power : write(%s) failed: %s (%d)");
  // UPIO_Init reads this to tell whether the switch was really operated; the early returns above
  // leave it as it was.
  power_write_ok = rc == 0;
  return rc;
}

int check_bluetooth_power() {
  if (rfkill_disabled()) return 1;
  if (rfkill_id == -1 && init_rfkill() != 0) return -1;
  const int c = read_char(rfkill_state_path, "UPIO - check_bluetooth_power : open(%s) failed: %s (%d)",
                          "UPIO - check_bluetooth_power : read(%s) failed: %s (%d)");
  if (c < 0) return -1;
  // The kernel reports '2' for a hard-blocked switch; that and any other character give -1,
  // unknown.
  return c == '1' ? 1 : c == '0' ? 0 : -1;
}

int bt_is_enabled() {
  hvp_log_write(HVP_LOG_VERBOSE, nullptr, "bt_is_enabled");
  if (is_emulator_context("bt_is_enabled")) return bt_emul_enable;
  // An unknown state (-1) counts as off.
  return check_bluetooth_power() == 1 ? 1 : 0;
}

int set_bt_wake_state(int assert_line) {
  if (trace_on())
    LogMsg(kTrcDebug, "UPIO - set_bt_wake_state on [%d] , rfkill state = [%c]\n", assert_line,
           lpm_through_rfkill ? '1' : '0');
  if (!lpm_through_rfkill) {
    // The serial driver's result is not looked at, so this path reports success regardless.
    USERIAL_Ioctl(USERIAL_PORT_0, assert_line ? USERIAL_IO_BT_WAKE_ASSERT : USERIAL_IO_BT_WAKE_DEASSERT, nullptr);
    return 0;
  }
  return write_char(rfkill_bt_wake_state_path, assert_line ? '1' : '0', "UPIO: open(%s) for write failed: %s (%d)",
                    "UPIO: write(%s) failed: %s (%d)");
}

int get_bt_wake_state() {
  if (!lpm_through_rfkill) {
    // Zeroed, so the value reads 0 if the request does not fill it in.
    tUSERIAL_IOCTL_DATA d{};
    USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_GET_ST, &d);
    if (trace_on()) LogMsg(kTrcDebug, "##### get_bt_wake_state () %d ####\n", d.value);
    return d.value;
  }
  const int c = read_char(rfkill_bt_wake_state_path, "UPIO - get_bt_wake_state : open(%s) failed: %s (%d)",
                          "UPIO - get_bt_wake_state : read(%s) failed: %s (%d)");
  if (c == kOpenFailed) return -1;
  // Neither 255 nor the -1 above equals 1, so UPIO_Read reports the line as released after either
  // failure.
  if (c == kReadFailed) return 255;
  return c == '1' ? 1 : 0;
}

// The order matters: the power request comes first, the switch must be known before the wake line
// is searched for, and lpm_through_rfkill depends on the path that search finds.
void UPIO_Init() {
  UPIO_Set(UPIO_GENERAL, HCILP_BT_POWER_GPIO, UPIO_ON);
  // Under the emulator the power request returns before any search, so the switch is looked up
  // here; find_bt_wake_line needs its index to leave it out.
  if (rfkill_id == -1 && !rfkill_disabled()) init_rfkill();
  // Only a real switch turned the controller on just now (the emulator and
  // "ro.rfkilldisabled" switch nothing).
  power_switched = !is_emulator_context("UPIO_Init") && !rfkill_disabled() && rfkill_id != -1 &&
                   power_write_ok;
  find_bt_wake_line();
  lpm_through_rfkill = 0;
  if (rfkill_bt_wake_state_path[0] != '\0') {
    // A trial open: if the state file cannot be opened for reading, BT_WAKE stays with the serial
    // driver.
    int fd = hvp::open_regular_read(hvp::root_path(rfkill_bt_wake_state_path).c_str());
    if (fd >= 0) {
      lpm_through_rfkill = 1;
      close(fd);
    }
  }
  hvp_log_print(HVP_LOG_INFO, nullptr, "#### : lpm_through_rfkill = %d", lpm_through_rfkill);
}

// Returns nothing, so failures show up only in the trace.
void UPIO_Set(uint8_t type, uint8_t pin, uint8_t level) {
  if (trace_on()) LogMsg(kTrcDebug, "UPIO_Set: type: [%d] , pio: [%d], state [%d] \n", type, pin, level);
  if (type != UPIO_GENERAL) return;
  switch (pin) {
    case HCILP_BT_POWER_GPIO: {
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Set: HCILP_BT_POWER_GPIO set to state [%d]\n", level);
      int rc = set_bluetooth_power(level != 0);
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Set: Set BT Power to state [%d] , rc = [%d] \n", level, rc);
      break;
    }
    case HCILP_BT_WAKE_GPIO: {
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Set: HCILP_BT_WAKE_GPIO set to state [%d]\n", level);
      // Inverted: level 0 (UPIO_OFF) asserts the line and so writes '1' to its state file, level 1
      // writes '0'.
      int rc = set_bt_wake_state(level == 0);
      if (trace_on())
        LogMsg(kTrcDebug, "UPIO_Set: Set HCILP_BT_WAKE_GPIO state [%d] , rfkill state = [%d], rc = [%d] \n", level,
               lpm_through_rfkill, rc);
      break;
    }
    case HCILP_HOST_WAKE_GPIO:
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Set: HCILP_HOST_WAKE_GPIO \n");
      break;
    default:
      break;
  }
}

uint8_t UPIO_Read(uint8_t type, uint8_t pin) {
  if (type != UPIO_GENERAL) return 0;
  switch (pin) {
    case HCILP_BT_POWER_GPIO: {
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Read: HCILP_BT_POWER_GPIO \n");
      int rc = bt_is_enabled();
      uint8_t ret = rc != 0 ? 1 : 0;
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Read: HCILP_BT_POWER_GPIO rc [%d], ret [%d]\n", rc, ret);
      return ret;
    }
    case HCILP_BT_WAKE_GPIO: {
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Read: HCILP_BT_WAKE_GPIO \n");
      int rc = get_bt_wake_state();
      // Inverted back to match UPIO_Set: an asserted line (1) reads as 0, and everything else,
      // failures included, as 1.
      uint8_t ret = rc == 1 ? 0 : 1;
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Read: HCILP_BT_WAKE_GPIO rc [%d], ret [%d]\n", rc, ret);
      return ret;
    }
    case HCILP_HOST_WAKE_GPIO:
      if (trace_on()) LogMsg(kTrcDebug, "UPIO_Read: HCILP_HOST_WAKE_GPIO \n");
      return 0;
    default:
      return 0;
  }
}

// Only traces; no line is configured.
void UPIO_Config(uint8_t type, uint8_t pin) {
  if (type != UPIO_GENERAL || !trace_on()) return;
  if (pin == HCILP_BT_POWER_GPIO) LogMsg(kTrcDebug, "UPIO_Config: HCILP_BT_POWER_GPIO \n");
  if (pin == HCILP_BT_WAKE_GPIO) LogMsg(kTrcDebug, "UPIO_Config: HCILP_BT_WAKE_GPIO \n");
  if (pin == HCILP_HOST_WAKE_GPIO) LogMsg(kTrcDebug, "UPIO_Config: HCILP_HOST_WAKE_GPIO \n");
}

// Reflects the last UPIO_Init; later power requests do not change it.
bool UPIO_PowerSwitched() { return power_switched; }

void upio_reset() {
  power_switched = false;
  power_write_ok = false;
  // Back at -1, this makes the next power request search the sysfs tree again.
  rfkill_id = -1;
  rfkill_state_path[0] = '\0';
  rfkill_bt_wake_state_path[0] = '\0';
  lpm_through_rfkill = 0;
  bt_emul_enable = 0;
}

int upio_lpm_through_rfkill() { return lpm_through_rfkill; }
