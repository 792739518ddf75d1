// Daemon status and start-up properties: the single-instance rule, the
// start-up configuration read from properties, and the small property
// getters the runtime polls.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "adaptation/btapp/ksn_appl_cfg.h"

#define HVP_PROP_HVPD_STATUS "service.qlmr.bt.hvpd"
#define HVP_PROP_HVPD_PID "service.qlmr.bt.hvpd_pid"
#define HVP_PROP_ACTIVATION "service.qlmr.bt.activation"
#define HVP_PROP_SOFT_ONOFF "service.qlmr.bt.soft_onoff"
#define HVP_PROP_USE_AMP "service.qlmr.bt.use_amp"
#define HVP_PROP_HWTUN_PORT "service.qlmr.bt.hwtun_port"
#define HVP_PROP_SRV_ACTIVE "service.qlmr.bt.srv_active"
#define HVP_PROP_BDA "service.qlmr.bt.mac"
#define HVP_PROP_BDA_PERSIST "persist.service.qlmr.bt.mac"
// Where an invalid persistent address is kept aside before a new one is stored.
#define HVP_PROP_BDA_PERSIST_BAD "persist.service.qlmr.bt.mac.bad"
#define HVP_PROP_PATCHFILE "service.qlmr.bt.patchfile"
#define HVP_PROP_BT_WAKE_POLAR "service.qlmr.bt.bt_wake_polar"
#define HVP_PROP_HOST_WAKE_POLAR "service.qlmr.bt.host_wake_polar"
#define HVP_PROP_3WAY "service.qlmr.bt.3way_support"
#define HVP_PROP_PCM_CLK "service.qlmr.bt.pcm_clk"
#define HVP_PROP_PCM_ROLE "service.qlmr.bt.pcm_ms_role"
#define HVP_PROP_CONTACTS_DB "service.qlmr.bt.contacts_db"

// The placeholder some platforms leave in the address property, and the
// fixed prefix of a generated address.
extern const BD_ADDR HVP_CFG_BDA_RESERVED_INVALID;
extern const uint8_t HVP_CFG_BDA_PREFIX[2];

// 1 while another daemon runs: the status property reads "1" and the pid it
// recorded is a live process of the same program other than the caller. A
// "1" left by a daemon that is gone (crash, kill) counts as stale: 0.
int hvp_cfg_get_hvpd_status();
// "1" for non-zero, else "0". The property write's result (0 = success).
int hvp_cfg_set_hvpd_status(int status);
// The pid in decimal. The property write's result (0 = success).
int hvp_cfg_set_hvpd_pid(pid_t pid);
// True when pid names a live process running the same program as the caller
// (pid reuse by another program does not count).
bool hvp_cfg_pid_is_daemon(pid_t pid);

// Local address, patch file, three-way calling, wake polarities, SCO PCM
// settings and contacts database path into ksn_appl_cfg.
void hvp_cfg_getproperties();
// The local address rule: property, persistent property, else a generated
// address that is stored in the persistent property.
void hvp_cfg_get_bdaddr(BD_ADDR bd_addr);

// Soft on/off setting, read once and cached in ksn_appl_cfg.
int hvp_cfg_is_soft_onoff_enabled();
// 1 when the framework's Bluetooth switch reads exactly "1".
int hvp_cfg_get_android_bt_status();
// 0 only for "false".
int hvp_cfg_get_amp_usage();
// The tunnel port: the property when set and valid, else the command line's
// port (default 10000).
uint16_t hvp_cfg_get_hwtun_port();
