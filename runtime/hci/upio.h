// Controller power and BT_WAKE lines: rfkill state files in sysfs (under
// HVPD_ROOT), or the serial driver's vendor requests for BT_WAKE.
#pragma once

#include <cstdint>

// Line types; only the general type does anything.
constexpr uint8_t UPIO_GENERAL = 4;
// Pins of the general type.
enum : uint8_t {
  HCILP_BT_WAKE_GPIO = 1,
  HCILP_HOST_WAKE_GPIO = 2,
  HCILP_BT_POWER_GPIO = 4,
};
// BT_WAKE levels: 0 asks the driver to assert the line, 1 to release it.
enum : uint8_t { UPIO_OFF = 0, UPIO_ON = 1 };

void UPIO_Init();
// True when UPIO_Init switched the controller on through its rfkill power
// switch: the controller then needs time before it answers.
bool UPIO_PowerSwitched();
void UPIO_Set(uint8_t type, uint8_t pin, uint8_t level);
uint8_t UPIO_Read(uint8_t type, uint8_t pin);
void UPIO_Config(uint8_t type, uint8_t pin);

int set_bluetooth_power(int on);
int set_bt_wake_state(int assert_line);
int get_bt_wake_state();
int check_bluetooth_power();
int bt_is_enabled();
int init_rfkill();
int is_emulator_context(const char* caller);

// Forgets what UPIO_Init and init_rfkill found (tests build a new sysfs tree).
void upio_reset();
// 1 when BT_WAKE goes through its own rfkill state file.
int upio_lpm_through_rfkill();
