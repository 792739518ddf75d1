// The daemon's process entry and lifecycle: privileges, the single-instance
// rule, options, BootEntry, the signal thread, soft on/off and shutdown.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/gki/bt_types.h"

// Command-line options (hvpd_cmdline_option_tbl): every option takes a value.
enum : uint8_t {
  KSN_OPT_HP = 0,
  KSN_OPT_HB = 1,
  KSN_OPT_HCLK = 2,
  KSN_OPT_PF = 3,
  KSN_OPT_PA = 4,  // listed, treated as unknown
  KSN_OPT_SNK = 5,
  KSN_OPT_HWTUN = 6,
  KSN_OPT_HWTPORT = 7,
  KSN_OPT_LPM = 8,
  KSN_OPT_NICE = 9,
  KSN_OPT_UNKNOWN = 10,
};

struct tKSN_CMDLINE_OPTION {
  const char* name;
  uint8_t id;
};
extern const tKSN_CMDLINE_OPTION hvpd_cmdline_option_tbl[10];

// Application events of the application task.
constexpr uint16_t KSN_APPL_STARTUP_EVT = 0x0100;   // start (protocol task), switch on
constexpr uint16_t KSN_APPL_SHUTDOWN_EVT = 0x0200;  // stop
constexpr uint16_t KSN_APPL_BTA_ENABLED_EVT = 0x1000;  // first enable
constexpr uint16_t KSN_APPL_LPM_AMP_EVT = 0x0400;  // Bluetooth enabled: start sleep mode and AMP

// Application state of ksn_appl_cb.
enum : uint8_t { KSN_APPL_STATE_OFF = 0, KSN_APPL_STATE_RADIO = 1, KSN_APPL_STATE_ALL = 2 };

struct tKSN_APPL_CB {
  sigset_t sigset;
  std::atomic<uint8_t> amp_available{0};
  std::atomic<uint8_t> state{KSN_APPL_STATE_OFF};
  uint8_t nice_count = 0;  // CPU-boost requests; application task only
};
extern tKSN_APPL_CB ksn_appl_cb;

// Shutdown in progress, and the profile layer's report of Bluetooth disabled
// (set by the device-management adaptation in the protocol task, read by the
// signal thread).
extern std::atomic<uint8_t> ksn_terminate_in_progress;
extern std::atomic<uint8_t> ksn_bta_disabled;

// The whole of main(): returns the exit status (or does not return).
int hvpd_main(int argc, char** argv);

// The id of the row named by arg without its first character, else 10.
uint8_t ksn_main_get_cmdline_option(const char* arg);

// Result of the command-line parse.
struct tKSN_CMDLINE_RESULT {
  bool ok;
  int nice_incr;          // -5 unless a "nice" value in -19..19 was given
  char err_text[64];      // the error line when !ok
};
// Parses the options into ksn_appl_cfg and the port layer; on an error logs
// and prints the message.
tKSN_CMDLINE_RESULT ksn_main_parse_cmdline(int argc, char** argv);

// Switches to the Bluetooth user and its groups, keeping the capabilities the
// stack needs. 0 when done or skipped (not root), -1 on a failed step.
int set_aid_and_cap();
// Gives the HID node at `hid` to the Bluetooth user, mode 0660: only a node
// itself (a FIFO, a character device or a regular file of one link), never
// through a link.
void ksn_hand_over_hid_node(const std::string& hid);
// The group of the contacts database at `db` when it is a regular file of one
// link (a link is not followed); false otherwise.
bool ksn_contacts_db_group(const std::string& db, gid_t* gid);

void BootEntry();
void KSN_InitHW();
void* KSN_LoadStack(void* p_arg);
void KSN_UnloadStack();
void KSN_InitStack();

// 0 when the signal thread runs.
int ksn_create_signal_handler();
// Creates tasks 2, 1, 0, 3, 4, 5 in that order; stops at the first that cannot
// start and returns its name, else null.
const char* ksn_create_tasks();
void ksn_main_soft_onoff_handler(int sig);
void ksn_appl_soft_shutdown_startup();
void ksn_main_terminate_handler(int sig);
[[noreturn]] void hvp_shutdown();

void ksn_main_reset_cmpt_notify(uint8_t status);

// Seconds slept by the shutdown wait (both soft off and SIGTERM): until the
// profile layer reports disabled, at most max_secs. Returns the seconds slept.
int ksn_wait_bta_disabled(int max_secs);

// A mutex-and-condition pair; nothing in the daemon uses them.
struct tKSN_SEMAPHORE;
tKSN_SEMAPHORE* ksn_create_semaphore();
// 0 when signalled, 1 on timeout (ms; 0 waits without limit).
int ksn_wait_semaphore(tKSN_SEMAPHORE* p_sem, uint32_t timeout_ms);
void ksn_signal_semaphore(tKSN_SEMAPHORE* p_sem);
void ksn_destroy_semaphore(tKSN_SEMAPHORE* p_sem);

