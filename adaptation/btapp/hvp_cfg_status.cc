/*
 * Records in system properties whether the daemon runs, determines the local Bluetooth address and
 * loads start-up settings into ksn_appl_cfg. The running state is a status mark plus a pid, and
 * the mark counts only while that pid is a live process of the same program, so one left by a
 * daemon that died is disregarded. The address comes from the preset key, then from the persistent
 * key, and otherwise is generated and normally stored for later starts. The soft on/off setting is
 * cached after its first reading, which relies on the cache field starting out negative.
 */
#include "adaptation/btapp/hvp_cfg_status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/log.h"
#include "platform/properties.h"
#include "runtime/gki/scrutil.h"
#include "runtime/hci/bthwtun.h"

namespace {

constexpr const char* kTag = "HVP_CFG";

// Reads key into value; true when the property is set (non-empty).
bool prop_read(const char* key, char (&value)[PROP_VALUE_MAX]) {
  // Taking the array by reference makes the compiler refuse a buffer of any size but
  // PROP_VALUE_MAX.
  value[0] = '\0';
  return property_get(key, value, "") > 0;
}

// A hexadecimal byte ("0x" prefix allowed); def for anything else.
uint8_t parse_hex_byte(const char* text, uint8_t def) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 16);
  // Overflow shows up only in errno, empty text in end == text, and trailing characters in *end.
  // "0x1F" gives 31; "1G" gives def.
  if (errno != 0 || end == text || *end != '\0' || v > 0xFF) return def;
  return static_cast<uint8_t>(v);
}

// A hex byte property, logged "%s: %s=%d"; def when unset or malformed.
uint8_t prop_hex_byte(const char* who, const char* key, uint8_t def) {
  char value[PROP_VALUE_MAX];
  uint8_t v = prop_read(key, value) ? parse_hex_byte(value, def) : def;
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s=%d", who, key, v);
  return v;
}

// Exactly 12 hexadecimal digits; trailing white space (a newline left by an
// editor or a script) is not part of the address.
bool parse_bda(const char* text, BD_ADDR out) {
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\n' || text[len - 1] == '\r')) {
    --len;
  }
  // The colon form of an address has 17 characters and is refused here.
  if (len != 12) return false;
  for (int i = 0; i < 12; i++) {
    if (scru_hex_nibble(text[i]) < 0) return false;
  }
  return scru_ascii_2_bdaddr(text, out) != FALSE;
}

// The target of a /proc exe link; a binary replaced since it started
// still names the same program.
std::string read_link(const std::string& path) {
  char buf[4096];
  // readlink adds no NUL, so one byte is held back for it.
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  std::string s = buf;
  const std::string deleted = " (deleted)";
  // Linux adds this suffix once the executable file has been unlinked: "/bin/prog (deleted)"
  // becomes "/bin/prog", which still compares equal by name.
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
    s.resize(s.size() - deleted.size());
  }
  return s;
}

// Fills p with bytes of the system's random source; false when it gives none.
bool random_bytes(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(p + got, n - got, 0);
    // A signal may interrupt the call, and it may return fewer bytes than asked for; the loop goes
    // on from got in both cases.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  // Reached when getrandom fails, for instance on a kernel that lacks it.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Starts again from the first byte; whatever getrandom delivered is overwritten.
  got = 0;
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return got == n;
}

// Gives the short process name from /proc without its newline, or an empty string when it cannot
// be read. The kernel keeps at most 15 characters of it, so the buffer is large enough.
std::string read_comm(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return {};
  char buf[64] = "";
  if (std::fgets(buf, sizeof(buf), f) == nullptr) buf[0] = '\0';
  std::fclose(f);
  buf[std::strcspn(buf, "\n")] = '\0';
  return buf;
}

}  // namespace

// hvp_cfg_get_bdaddr passes over this address when the preset key holds it; the persistent key is
// not compared with it.
const BD_ADDR HVP_CFG_BDA_RESERVED_INVALID = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// The first two bytes of a generated address; the other four are random.
const uint8_t HVP_CFG_BDA_PREFIX[2] = {0x00, 0x1B};

bool hvp_cfg_pid_is_daemon(pid_t pid) {
  // The caller's own pid is no other instance, even if an old mark happens to hold it. Zero and
  // negative values would make kill address process groups.
  if (pid <= 0 || pid == getpid()) return false;
  // Signal 0 only tests whether the process exists. EPERM means that it does but belongs to
  // another user, so it still counts as alive.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A pid reused by another program is no daemon.
  std::string proc = "/proc/" + std::to_string(pid);
  std::string self_exe = read_link("/proc/self/exe");
  std::string exe = read_link(proc + "/exe");
  // Any build of the daemon is an instance: release and sanitizer builds
  // live at other paths but bear the same program name.
  auto base = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
  if (!self_exe.empty() && !exe.empty()) return base(exe) == base(self_exe);
  // The exe link of another user's process may be unreadable, so the short process name is
  // compared instead.
  std::string comm = read_comm(proc + "/comm");
  if (comm.empty()) return true;  // alive, nothing more to tell: assume it is
  return comm == read_comm("/proc/self/comm");
}

int hvp_cfg_get_hvpd_status() {
  char value[PROP_VALUE_MAX];
  property_get(HVP_PROP_HVPD_STATUS, value, "0");
  if (std::strcmp(value, "1") != 0) return 0;
  char pid_text[PROP_VALUE_MAX];
  property_get(HVP_PROP_HVPD_PID, pid_text, "0");
  char* end = nullptr;
  long pid = std::strtol(pid_text, &end, 10);
  // The pid must be a whole positive number: the default "0", empty text and "12x" all count as
  // stale. The mark is only reported here, not reset.
  if (end == pid_text || *end != '\0' || pid <= 0 || !hvp_cfg_pid_is_daemon(static_cast<pid_t>(pid))) {
    hvp_log_print(HVP_LOG_WARN, kTag, "%s: stale %s=1 (pid %s not running)", __func__, HVP_PROP_HVPD_STATUS,
                  pid_text);
    return 0;
  }
  return 1;
}

// Any non-zero status is written as "1", the one text hvp_cfg_get_hvpd_status accepts. That getter
// also needs a matching pid, so the mark has no effect until hvp_cfg_set_hvpd_pid has stored one.
int hvp_cfg_set_hvpd_status(int status) {
  const char* value = status != 0 ? "1" : "0";
  int ret = property_set(HVP_PROP_HVPD_STATUS, value);
  // Unwritten, the mark no longer keeps a second daemon out.
  hvp_log_print(ret == 0 ? HVP_LOG_DEBUG : HVP_LOG_ERROR, kTag, "%s: %s=%s, ret=%d\n", __func__, HVP_PROP_HVPD_STATUS,
                value, ret);
  return ret;
}

int hvp_cfg_set_hvpd_pid(pid_t pid) {
  // The longest 32-bit value, "-2147483648", takes 12 bytes with its NUL.
  char value[16];
  std::snprintf(value, sizeof(value), "%d", static_cast<int>(pid));
  hvp_log_print(HVP_LOG_DEBUG, kTag, "hvpd_cfg_hvpd_pid : %s = %s\n", HVP_PROP_HVPD_PID, value);
  int ret = property_set(HVP_PROP_HVPD_PID, value);
  if (ret == 0) {
    hvp_log_print(HVP_LOG_DEBUG, kTag, "hvp_cfg_set_hvpd_pid success : %s = %s, ret = %d\n", HVP_PROP_HVPD_PID,
                  value, ret);
  } else {
    hvp_log_print(HVP_LOG_ERROR, kTag, "hvp_cfg_set_hvpd_pid failed : %s = %s, ret = %d\n", HVP_PROP_HVPD_PID,
                  value, ret);
  }
  return ret;
}

// bd_addr is filled on every path. Keys are parsed into addr first, so a half-converted value does
// not reach the caller.
void hvp_cfg_get_bdaddr(BD_ADDR bd_addr) {
  char value[PROP_VALUE_MAX];
  BD_ADDR addr;
  if (prop_read(HVP_PROP_BDA, value)) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: BDA=%s", __func__, value);
    if (parse_bda(value, addr) && std::memcmp(addr, HVP_CFG_BDA_RESERVED_INVALID, BD_ADDR_LEN) != 0) {
      std::memcpy(bd_addr, addr, BD_ADDR_LEN);
      return;
    }
  }
  // Whether a new address may replace what the persistent key holds.
  bool may_store = true;
  if (prop_read(HVP_PROP_BDA_PERSIST, value)) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: auto BDA=%s", __func__, value);
    if (parse_bda(value, addr)) {
      std::memcpy(bd_addr, addr, BD_ADDR_LEN);
      return;
    }
    // Paired devices know the stored address: keep it aside, never overwrite it unseen.
    char kept[PROP_VALUE_MAX];
    // The first value set aside is not replaced. A later invalid one survives only in this log
    // line, as the new address then overwrites it in the persistent key.
    if (prop_read(HVP_PROP_BDA_PERSIST_BAD, kept)) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: invalid %s >%s<; an earlier one is already kept in %s", __func__,
                    HVP_PROP_BDA_PERSIST, value, HVP_PROP_BDA_PERSIST_BAD);
    } else if (property_set(HVP_PROP_BDA_PERSIST_BAD, value) == 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: invalid %s >%s<, kept as %s", __func__, HVP_PROP_BDA_PERSIST, value,
                    HVP_PROP_BDA_PERSIST_BAD);
    } else {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: invalid %s >%s< cannot be kept aside: left as it is", __func__,
                    HVP_PROP_BDA_PERSIST, value);
      // The generated address then serves this run only, and the next start comes through here
      // again.
      may_store = false;
    }
  }
  addr[0] = HVP_CFG_BDA_PREFIX[0];
  addr[1] = HVP_CFG_BDA_PREFIX[1];
  // From the system's random source: devices first started together must not share an address.
  if (!random_bytes(addr + 2, 4)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: no random source: errno %d", __func__, errno);
    // Time and pid together make the seed differ between starts, though it is far weaker than the
    // system's source.
    srand48(static_cast<long>(std::time(nullptr)) ^ static_cast<long>(getpid()));
    // lrand48 gives 31 bits; the lowest eight are dropped and the next eight are used.
    for (int i = 2; i < 6; i++) addr[i] = static_cast<uint8_t>((lrand48() >> 8) & 0xFF);
  }
  // Twelve digits and a NUL, the form that parse_bda reads back at the next start.
  char text[13];
  scru_bdaddr_2_ascii(addr, text);
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: No preset BDA. Generating BDA: %s for prop %s", __func__, text,
                HVP_PROP_BDA_PERSIST);
  if (may_store) property_set(HVP_PROP_BDA_PERSIST, text);
  std::memcpy(bd_addr, addr, BD_ADDR_LEN);
}

void hvp_cfg_getproperties() {
  tKSN_APPL_CFG& cfg = ksn_appl_cfg;
  char value[PROP_VALUE_MAX];
  // This call may generate an address and write properties, so loading the settings is more than
  // reading.
  hvp_cfg_get_bdaddr(cfg.local_addr);
  // Unset path keys, here and for the contacts database below, leave the configured path as it
  // was.
  if (prop_read(HVP_PROP_PATCHFILE, value)) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s=%s", __func__, HVP_PROP_PATCHFILE, value);
    std::snprintf(cfg.patchfile, sizeof(cfg.patchfile), "%s", value);
  }
  property_get(HVP_PROP_3WAY, value, "true");
  cfg.three_way_support = std::strcmp(value, "false") == 0 ? 0 : 1;
  cfg.bt_wake_polar = prop_hex_byte(__func__, HVP_PROP_BT_WAKE_POLAR, 0);
  cfg.host_wake_polar = prop_hex_byte(__func__, HVP_PROP_HOST_WAKE_POLAR, 0);
  cfg.sco_pcm[0] = prop_hex_byte(__func__, HVP_PROP_PCM_CLK, 0);
  uint8_t role = prop_hex_byte(__func__, HVP_PROP_PCM_ROLE, 0);
  cfg.sco_pcm[1] = role;
  cfg.sco_pcm[2] = role;
  if (prop_read(HVP_PROP_CONTACTS_DB, value)) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s=%s", __func__, HVP_PROP_CONTACTS_DB, value);
    std::snprintf(cfg.contacts_db, sizeof(cfg.contacts_db), "%s", value);
  }
}

int hvp_cfg_is_soft_onoff_enabled() {
  // Read by the signal thread and the application task: the cache is atomic.
  int8_t* p_cache = &ksn_appl_cfg.soft_onoff;
  const int8_t cached = __atomic_load_n(p_cache, __ATOMIC_ACQUIRE);
  // A negative cache means "not read yet". Once a value is stored, later changes of the property
  // go unnoticed for the life of the process. Two threads that both find it negative each read the
  // property and store their result.
  if (cached >= 0) {
    hvp_log_print(HVP_LOG_DEBUG, kTag, "hvp_cfg_get_soft_onoff_enabled() : cached value: = %d\n", cached);
    return cached;
  }
  char value[PROP_VALUE_MAX];
  property_get(HVP_PROP_SOFT_ONOFF, value, "0");
  hvp_log_print(HVP_LOG_DEBUG, kTag, "hvp_cfg_get_soft_onoff_enabled : %s = %s\n", HVP_PROP_SOFT_ONOFF, value);
  int v = 0;
  if (std::sscanf(value, "%d", &v) != 1 || v < 0) v = 0;
  // Capped before the cast, as 200 would turn into -56 and look like a cache not yet filled.
  const int8_t setting = static_cast<int8_t>(v > 127 ? 127 : v);
  __atomic_store_n(p_cache, setting, __ATOMIC_RELEASE);
  return setting;
}

int hvp_cfg_get_android_bt_status() {
  char value[PROP_VALUE_MAX];
  property_get(HVP_PROP_ACTIVATION, value, "0");
  hvp_log_print(HVP_LOG_DEBUG, kTag, "%s: %s=%s", __func__, HVP_PROP_ACTIVATION, value);
  return std::strcmp(value, "1") == 0 ? 1 : 0;
}

int hvp_cfg_get_amp_usage() {
  char value[PROP_VALUE_MAX];
  property_get(HVP_PROP_USE_AMP, value, "true");
  hvp_log_print(HVP_LOG_DEBUG, kTag, "%s: %s=%s", __func__, HVP_PROP_USE_AMP, value);
  return std::strcmp(value, "false") == 0 ? 0 : 1;
}

uint16_t hvp_cfg_get_hwtun_port() {
  char value[PROP_VALUE_MAX];
  if (prop_read(HVP_PROP_HWTUN_PORT, value)) {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: %s=%s", __func__, HVP_PROP_HWTUN_PORT, value);
    char* end = nullptr;
    unsigned long port = std::strtoul(value, &end, 10);
    // Overflowing text needs no errno check: strtoul then returns its maximum, which fails the
    // range test. "70000" and "80x" are refused too, and the value of bthwtun_port is used.
    if (end != value && *end == '\0' && port >= 1 && port <= 65535) return static_cast<uint16_t>(port);
    hvp_log_print(HVP_LOG_WARN, kTag, "%s: invalid port %s ignored", __func__, value);
  }
  return bthwtun_port;
}
