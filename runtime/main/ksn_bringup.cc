/*
 * Prepares the controller after HCI_Reset as a chain of callbacks that ends in BTM_ContinueReset.
 * Settings come from ksn_appl_cfg, and the chain also writes there: it clears an unsupported baud
 * rate and stores the patch file it found. A step that fails or has nothing to do passes control
 * to the next one, since the reset would otherwise stay unfinished. The step waiting for a rate
 * change is held in one static pointer, so only one such change can be under way.
 */
#include "runtime/main/ksn_bringup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "profiles/dm/bta_prm.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/scrutil.h"
#include "runtime/hci/hci_vsc.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "runtime/main/ksn_main.h"
#include "runtime/main/ksn_trc.h"

// The position in this table is the code sent to the transport (115200 is 7, 4000000 is 15), so
// entries must not be reordered.
const uint32_t baud_to_userial_idx_tbl[KSN_BAUD_TBL_SIZE] = {
    300, 600, 1200, 2400, 9600, 19200, 57600, 115200, 230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000};

// Each entry is compared with the first three bytes of a peer's address.
const uint8_t ksn_main_slave_exception_tbl[KSN_SLAVE_EXCEPTION_TBL_SIZE][3] = {
    {0x00, 0x02, 0xC7}, {0x00, 0x1C, 0xA4}, {0x00, 0x18, 0x13}, {0x00, 0x1D, 0x82}, {0x00, 0x0E, 0x9F}};
const uint8_t ksn_main_auth_write_exception_tbl[KSN_AUTH_WRITE_EXCEPTION_TBL_SIZE][3] = {{0x00, 0x0E, 0x9F}};

namespace {

constexpr const char* kTag = "HVP-SERVER";
constexpr uint32_t kClock48M = 48000000;
constexpr uint32_t kHighSpeedLimit = 3000000;

// The path of the download in progress (the configured one, the one found,
// or the default).
char g_patch_path[KSN_PATCHFILE_LEN];

// Cuts src to cap - 1 bytes and terminates the result; cap must be at least 1, or the subtraction
// wraps.
void copy_path(char* dst, size_t cap, std::string_view src) {
  const size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the unsigned subtraction would wrap for a name shorter than
  // the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool all_zero(const BD_ADDR a) {
  for (size_t i = 0; i < BD_ADDR_LEN; ++i)
    if (a[i] != 0) return false;
  return true;
}

// The address step.
void write_local_addr() { ksn_main_baud_reconfig_cback_2(0); }

// A rate change the transport refused is reported in the transport task;
// the chain goes on in the protocol task only, so such a result is posted.
constexpr uint16_t KSN_BRINGUP_BAUD_EVT = BTU_EVT_BRINGUP_BAUD;
// The header must stay the first member: baud_result_evt casts the BT_HDR pointer back to this
// type.
struct tKSN_BAUD_RESULT_MSG {
  BT_HDR hdr;
  uint8_t result;
};
tKSN_BAUD_CBACK g_baud_cback = nullptr;  // the step waiting for the rate change

// Calls the waiting step directly when already in the protocol task; from another task it mails
// the result, which arrives in baud_result_evt.
void baud_step_done(uint8_t result) {
  if (GKI_get_taskid() == BTU_TASK) {
    if (g_baud_cback != nullptr) g_baud_cback(result);
    return;
  }
  auto* m = static_cast<tKSN_BAUD_RESULT_MSG*>(GKI_getbuf(sizeof(tKSN_BAUD_RESULT_MSG)));
  if (m == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "bring-up: no buffer for the baud result");
    return;
  }
  m->hdr = BT_HDR{};
  m->hdr.event = KSN_BRINGUP_BAUD_EVT;
  m->result = result;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
}

void baud_result_evt(BT_HDR* p_msg) {
  // The result is read before the buffer is freed, and the buffer is freed before the callback
  // runs further steps.
  const uint8_t result = reinterpret_cast<tKSN_BAUD_RESULT_MSG*>(p_msg)->result;
  GKI_freebuf(p_msg);
  if (g_baud_cback != nullptr) g_baud_cback(result);
}

}  // namespace

// Has to run before the first HCI_Reset that needs the chain. The slave exception is not
// registered here; the application task passes it on with its DM hooks.
void ksn_bringup_register() {
  btm_register_post_reset_init(ksn_main_post_reset_init);
  btm_sec_register_auth_write_exception(ksn_main_auth_write_exception);
  btu_register_event_range(KSN_BRINGUP_BAUD_EVT, baud_result_evt);
}

void ksn_main_post_reset_init() {
  // Any other state means Bluetooth is already up, so a reset then goes on without repeating the
  // bring-up.
  if (ksn_appl_cb.state.load() != KSN_APPL_STATE_OFF) {
    BTM_ContinueReset();
    return;
  }
  ksn_main_reconfigure_baud(ksn_main_baud_reconfig_cback_1);
}

// Calls p_cback in each case, possibly before returning: with 0 if there is no rate to set, with 1
// if the request could not be queued, and otherwise when the transport reports its result.
void ksn_main_reconfigure_baud(tKSN_BAUD_CBACK p_cback) {
  const uint32_t baud = ksn_appl_cfg.baudrate;
  if (baud == 0) {
    p_cback(0);
    return;
  }
  int idx = -1;
  for (int i = 0; i < KSN_BAUD_TBL_SIZE; ++i) {
    if (baud_to_userial_idx_tbl[i] == baud) {
      idx = i;
      break;
    }
  }
  if (idx < 0) {
    KSN_TRC_ERROR("Unsupported baud rate: %i", static_cast<int>(baud));
    // The zero also makes ksn_main_patchram_cback skip the second rate change.
    ksn_appl_cfg.baudrate = 0;  // no later attempt
    p_cback(0);
    return;
  }
  uint32_t clock = ksn_appl_cfg.clock_rate;
  KSN_TRC_DEBUG("Reconfiguring HCI transport: baud=%i, clock_rate=%i", static_cast<int>(baud), static_cast<int>(clock));
  // Of the table's rates only 4000000 is above the limit; 3000000 keeps the configured clock. The
  // controller gets the clock command before the rate change that depends on it.
  if (baud > kHighSpeedLimit) {
    clock = kClock48M;
    KSN_TRC_DEBUG("Reconfiguring HCI transport New Changes : baud=%i, clock_rate=%i", static_cast<int>(baud),
                  static_cast<int>(clock));
    KSN_TRC_DEBUG("Change UART controller's clock source to 48MHz for supporting baud-rate over 3Mbps ");
    const uint8_t setting = 1;
    BTM_VendorSpecificCommand(HCI_VSC_WRITE_UART_CLOCK_SETTING, 1, &setting, nullptr);
  }
  // {baud index, 3 bytes of padding, clock u32} as the transport reads it.
  uint8_t block[HCISU_PARAM_LEN] = {};
  // For 4000000 baud the index is 15 and the clock 48000000 (0x02DC6C00), giving 0F 00 00 00 00 6C
  // DC 02; the rest of the block stays zero.
  hvp::ByteWriter w(block, sizeof block);
  w.u8(static_cast<uint8_t>(idx));
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u32le(clock);
  // Set before the request, because the result can arrive from another task before
  // ksn_hcisu_reconfig returns.
  g_baud_cback = p_cback;
  if (ksn_hcisu_reconfig(HCISU_RECFG_BAUD, block, baud_step_done) == 0) p_cback(1);  // no buffer: the step failed
}

// The result is ignored: after a failed change the chain goes on at the old rate.
void ksn_main_baud_reconfig_cback_1(uint8_t /*result*/) {
  // A refused read would never call back: go on without a name.
  if (BTM_ReadLocalDeviceNameFromController(ksn_main_rln_cplt) != BTM_CMD_STARTED) {
    ksn_main_rln_cplt(nullptr);
  }
}

uint8_t ksn_main_fexists(const char* p_path) {
  if (p_path == nullptr || p_path[0] == '\0') return 0;
  // Non-blocking and regular only: a FIFO here would hold the protocol task.
  const int fd = hvp::open_regular_read(hvp::root_path(p_path).c_str());
  if (fd < 0) {
    if (errno == EINVAL) hvp_log_print(HVP_LOG_ERROR, kTag, "patchfile %s is not a regular file, refused", p_path);
    return 0;
  }
  close(fd);
  return 1;
}

// Takes the first entry that starts with the chip name and ends in ".hcd"; case matters, and
// readdir's order decides between several. The name must not be empty, since an empty prefix fits
// each file; ksn_main_rln_cplt checks that.
uint8_t ksn_main_findpatch(const char* p_chip_name) {
  const std::string_view chip(p_chip_name, strnlen(p_chip_name, BD_NAME_LEN));
  const std::string dir = hvp::root_path(KSN_PATCHFILE_DIR);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Could not open %s", KSN_PATCHFILE_DIR);
    return 0;
  }
  uint8_t found = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.substr(0, chip.size()) != chip || !ends_with(name, ".hcd")) continue;
    // A name that is too long ends the search, even if a later entry would fit. With the limit,
    // the 12-character directory plus 112 and the terminator need at most 125 bytes.
    if (name.size() > KSN_PATCHFILE_NAME_MAX) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Invalid patchfile name (too long). Using default patchfile...");
      break;
    }
    hvp_log_print(HVP_LOG_INFO, kTag, "Found patchfile: %s/%.*s", "/system/bin", static_cast<int>(name.size()),
                  name.data());
    std::string path = KSN_PATCHFILE_DIR;
    path += name;
    // Stored in the configuration, so a later bring-up uses this path as the override and does not
    // search again.
    copy_path(ksn_appl_cfg.patchfile, sizeof ksn_appl_cfg.patchfile, path);
    found = 1;
    break;
  }
  closedir(d);
  return found;
}

// Picks the patch file in this order: configured path, file matching the chip name, default.
// p_name is null when the name read was refused.
void ksn_main_rln_cplt(void* p_name) {
  const char* name = static_cast<const char*>(p_name);
  g_patch_path[0] = '\0';
  if (ksn_appl_cfg.patchfile[0] != '\0') {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: patchfile over-ride %s", __func__, ksn_appl_cfg.patchfile);
    copy_path(g_patch_path, sizeof g_patch_path, ksn_appl_cfg.patchfile);
  } else if (name == nullptr || name[0] == '\0') {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Unable to determine chip id.  Using default patchfile...");
  } else if (ksn_main_findpatch(name)) {
    copy_path(g_patch_path, sizeof g_patch_path, ksn_appl_cfg.patchfile);
  } else {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: Could not open %s%.*s*.hcd. Using default patchfile...", __func__,
                  KSN_PATCHFILE_DIR, static_cast<int>(strnlen(name, BD_NAME_LEN)), name);
  }
  if (g_patch_path[0] == '\0') copy_path(g_patch_path, sizeof g_patch_path, KSN_PATCHFILE_DEFAULT);

  if (ksn_main_fexists(g_patch_path)) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: Downloading patchfile %s", __func__, g_patch_path);
    // g_patch_path is static, so the path stays valid while the download runs on after this
    // return.
    BTA_PatchRam(ksn_main_patchram_cback, g_patch_path, KSN_PATCHRAM_FS_APP_ID, ksn_appl_cfg.patchram_addr);
    return;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: Unable to open patchfile. Skipping patchfile download.", __func__);
  KSN_TRC_EVENT("%s: status=%i", "ksn_main_patchram_cback", 1);
  // Without a download the controller has not restarted and keeps its rate, so the second rate
  // change is left out.
  write_local_addr();
}

void ksn_main_patchram_cback(uint8_t status) {
  KSN_TRC_EVENT("%s: status=%i", __func__, status);
  if (status != 0 || ksn_appl_cfg.baudrate == 0) {
    write_local_addr();
    return;
  }
  // The patched controller restarted at its default rate.
  tUSERIAL_IOCTL_DATA d{};
  d.baud = USERIAL_BAUD_115200;
  // The host port has to match the controller's rate before the next command can get through.
  USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_OP_BAUD_WR, &d);
  ksn_main_reconfigure_baud(ksn_main_baud_reconfig_cback_2);
}

// Completes the second rate change and is also called directly when that change is skipped, so the
// result is ignored. An all-zero address means none is configured, and the controller keeps its
// own.
void ksn_main_baud_reconfig_cback_2(uint8_t /*result*/) {
  const uint8_t* a = ksn_appl_cfg.local_addr;
  if (all_zero(a)) {
    BTM_ContinueReset();
    return;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "Setting local bd addr to %02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3],
                a[4], a[5]);
  BD_ADDR wire;
  // The configured address has its most significant byte first, while the command wants the
  // reverse order.
  scru_flip_bda(wire, a);
  // Without a completion to come the chain must not wait for one.
  if (BTM_VendorSpecificCommand(HCI_VSC_WRITE_BD_ADDR, BD_ADDR_LEN, wire, ksn_main_write_bda_cback) !=
      BTM_CMD_STARTED) {
    BTM_ContinueReset();
  }
}

// The status is not looked at: the reset goes on even if the address was refused.
void ksn_main_write_bda_cback(tBTM_VSC_CMPL* /*p*/) { BTM_ContinueReset(); }

uint8_t ksn_main_slave_exception(const BD_ADDR bd_addr) {
  for (const auto& e : ksn_main_slave_exception_tbl)
    if (std::memcmp(bd_addr, e, 3) == 0) return 1;
  return 0;
}

// Only the first three bytes count, as in ksn_main_slave_exception; the one prefix here is in that
// table as well.
uint8_t ksn_main_auth_write_exception(const BD_ADDR bd_addr) {
  for (const auto& e : ksn_main_auth_write_exception_tbl)
    if (std::memcmp(bd_addr, e, 3) == 0) return 1;
  return 0;
}
