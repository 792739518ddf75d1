// The daemon as one side of a bonding, for the pairing system tests (there
// is no host bridge to drive the security manager through yet). It runs
// hvpd's own start-up with the given arguments; once the device is up it
// registers the application's security callbacks and PSM 0x1001 in the
// protocol task. Environment:
//   BOND_PEER_MODE  "listen" (page scan on, answers) or "bond" (starts)
//   BOND_PEER_OUT   file for the progress lines
//   BOND_PEER_ADDR  the peer's address, 12 hex digits (bond)
//   BOND_PEER_PAIR  "pin" (simple pairing off: legacy PIN), "jw" (no input,
//                   no output: just works) or "nc" (display yes/no with
//                   MITM: numeric comparison)
//   BOND_PEER_PIN   the PIN both sides answer with (pin)
//   BOND_PEER_SEC   what the listener's PSM needs from incoming channels:
//                   "none", "enc" (authenticated and encrypted, any key)
//                   or "mitm" (the same with an authenticated key)
//   BOND_PEER_FIRST "sdp": the bonding side first runs an SDP search, so
//                   that the link is up and the peer's simple-pairing
//                   support known when it bonds (the emulated controller
//                   tells no host features with a remote name)
//   BOND_PEER_IO    the local IO capability, overriding BOND_PEER_PAIR's:
//                   "display" (display only), "yesno" (display yes/no),
//                   "keyboard" (keyboard only) or "none"
//   BOND_PEER_MITM  "no": the bonding asks for no MITM protection
//   BOND_PEER_PSM   the PSM (hex) the bonding side opens after the bonding
//                   (default 1001, the listener's); it is opened with
//                   encryption required, as a headset or keyboard does
//   BOND_PEER_GO    a path: after the bonding, the channel is opened only
//                   once a file is there (the test restarts the peer first)
//   BOND_PEER_SECRETS  file (mode 0600) where the helper writes the link
//                   keys it was given, so that a test can look for them in
//                   logs and captures; never written by the stack
// The bonding side bonds with BTM_SecBond, waits for the link to drop,
// forgets the device and adds it back with the key it kept (as the
// framework restores its stored devices), then opens a channel to the PSM
// with encryption (and so authentication) required, which has to use the
// kept key, and disconnects. The listener does the same forgetting and restoring
// whenever the link drops.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "sdp/sdp_api.h"

int hvpd_main(int argc, char** argv);

namespace {

constexpr uint16_t kPsm = 0x1001;
constexpr uint8_t kServiceId = 61;

bool g_bond = false;
bool g_sdp_first = false;
std::string g_pair = "jw";
std::string g_sec = "none";
std::string g_pin;
BD_ADDR g_peer{};  // the bonding side's peer; the listener learns it
bool g_peer_known = false;
int g_io = -1;  // BOND_PEER_IO, -1: by BOND_PEER_PAIR
bool g_mitm = true;
uint16_t g_psm = kPsm;
const char* g_go = nullptr;
const char* g_out = nullptr;
const char* g_secrets = nullptr;

// The key the application was given, kept across the device's removal.
struct Kept {
  bool valid = false;
  BD_ADDR addr{};
  DEV_CLASS dev_class{};
  LINK_KEY key{};
  uint8_t type = 0;
  uint8_t io_cap = 0;
} g_kept;

enum class Step { kStart, kSdp, kBonding, kBonded, kChannel, kWaitEnd, kDone } g_step = Step::kStart;
bool g_link_was_up = false;
uint16_t g_cid = 0;
bool g_cfg_in = false, g_cfg_out = false, g_open = false;
tGKI_TIMER_LIST_ENTRY g_up_tle, g_poll_tle;

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  FILE* f = std::fopen(g_out, "a");
  if (f == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fclose(f);
}

void KeepSecret(const uint8_t* key) {
  if (g_secrets == nullptr) return;
  const int fd = open(g_secrets, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[40];
  for (int i = 0; i < 16; ++i) std::snprintf(line + 2 * i, 3, "%02x", key[i]);
  line[32] = '\n';
  if (write(fd, line, 33) != 33) {
  }
  close(fd);
}

// ---- The application's security callbacks ----

uint8_t Authorize(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t, BOOLEAN) { return 0; }

void Learn(const uint8_t* bda) {
  if (g_peer_known) return;
  std::memcpy(g_peer, bda, BD_ADDR_LEN);
  g_peer_known = true;
}

uint8_t Pin(const uint8_t* bda, const uint8_t*, const uint8_t*) {
  Learn(bda);
  Note("pin_req");
  BTM_PINCodeReply(bda, g_pin.empty() ? BTM_NOT_AUTHORIZED : BTM_SUCCESS, static_cast<uint8_t>(g_pin.size()),
                   reinterpret_cast<const uint8_t*>(g_pin.data()), nullptr);
  return 0;
}

uint8_t LinkKey(const uint8_t* bda, const uint8_t* dc, const uint8_t*, const uint8_t* key, uint8_t type) {
  Learn(bda);
  g_kept.valid = true;
  std::memcpy(g_kept.addr, bda, BD_ADDR_LEN);
  if (dc != nullptr) std::memcpy(g_kept.dev_class, dc, DEV_CLASS_LEN);
  std::memcpy(g_kept.key, key, LINK_KEY_LEN);
  g_kept.type = type;
  if (tBTM_SEC_DEV_REC* p = btm_find_dev(bda)) g_kept.io_cap = p->rmt_io_caps;
  KeepSecret(key);
  Note("key type %u", type);
  return 0;
}

uint8_t AuthComplete(const uint8_t*, const uint8_t*, const uint8_t*, int result) {
  Note("auth_cmpl %d", result);
  return 0;
}

uint8_t Sp(uint8_t event, void* p_data) {
  auto* d = static_cast<tBTM_SP_EVT_DATA*>(p_data);
  switch (event) {
    case BTM_SP_IO_REQ_EVT:
      if (!g_mitm) d->io_req.auth_req = BTM_AUTH_AP_NO;
      break;
    case BTM_SP_IO_RSP_EVT:
      Note("io_rsp cap=%u auth=%u", d->io_rsp.io_cap, d->io_rsp.auth_req);
      break;
    case BTM_SP_CFM_REQ_EVT:
      // The value stays out of the notes: the test looks for it nowhere else.
      Note("cfm_req just_works=%u", d->cfm_req.just_works);
      BTM_ConfirmReqReply(BTM_SUCCESS, d->cfm_req.bd_addr);
      Note("cfm_answered");
      break;
    case BTM_SP_COMPLT_EVT:
      Note("sp_cmpl %d", d->complt.status);
      break;
    case BTM_SP_UPGRADE_EVT:
      Note("upgrade %u", d->upgrade.upgrade);
      break;
    default:
      break;
  }
  return 0;
}

const tBTM_APPL_INFO kAppl = {Authorize, Pin, LinkKey, nullptr, AuthComplete, nullptr, nullptr, Sp};

// The device forgotten and added back with the kept key.
void Restore() {
  if (!g_kept.valid) return;
  BTM_SecDeleteDevice(g_kept.addr);
  const uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {0, 0, 0};
  const BOOLEAN ok = BTM_SecAddDevice(g_kept.addr, g_kept.dev_class, nullptr, nullptr, trusted, g_kept.key, g_kept.type,
                                      g_kept.io_cap);
  Note("restored %d type %u", ok, g_kept.type);
}

// ---- The channel ----

void Opened() {
  if (g_open || !g_cfg_in || !g_cfg_out) return;
  g_open = true;
  uint8_t flags = 0;
  BTM_GetSecurityFlags(g_peer, &flags);
  Note("open flags=0x%02x", flags);
  if (g_bond) L2CA_DisconnectReq(g_cid);
}
void ConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t, uint8_t id) {
  Learn(bda);
  g_cid = lcid;
  g_cfg_in = g_cfg_out = g_open = false;
  L2CA_ConnectRsp(bda, id, lcid, L2CAP_CONN_OK, 0);
  tL2CAP_CFG_INFO cfg{};
  L2CA_ConfigReq(lcid, &cfg);
}
void ConnCfm(uint16_t lcid, uint16_t result) {
  Note("conn_cfm %d", result);
  if (result != 0) {
    g_step = Step::kWaitEnd;
    return;
  }
  tL2CAP_CFG_INFO cfg{};
  L2CA_ConfigReq(lcid, &cfg);
}
void CfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
  g_cfg_in = true;
  Opened();
}
void CfgCfm(uint16_t, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->result != L2CAP_CFG_OK) {
    Note("cfg_cfm %d", p_cfg->result);
    return;
  }
  g_cfg_out = true;
  Opened();
}
void DiscInd(uint16_t lcid, BOOLEAN ack) {
  Note("disc_ind %d", ack);
  if (ack) L2CA_DisconnectRsp(lcid);
}
void DiscCfm(uint16_t, uint16_t result) {
  Note("disc_cfm %d", result);
  g_step = Step::kWaitEnd;
}
void Data(uint16_t, BT_HDR* p) { GKI_freebuf(p); }

const tL2CAP_APPL_INFO kL2c = {ConnInd, ConnCfm, nullptr, CfgInd, CfgCfm, DiscInd, DiscCfm, nullptr, Data, nullptr, nullptr};

// ---- The script, polled once a second in the protocol task ----

void Bond();

alignas(8) uint8_t g_sdp_db[2048];

void SdpDone(tSDP_STATUS status) {
  Note("sdp %d", status);
  Bond();
}

void StartSdp() {
  g_step = Step::kSdp;
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1002;  // the public browse group
  auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(g_sdp_db);
  if (!SDP_InitDiscoveryDb(db, sizeof g_sdp_db, 1, &uuid, 0, nullptr) || !SDP_ServiceSearchRequest(g_peer, db, SdpDone)) {
    Note("sdp not started");
    Bond();
  }
}

void Poll(tGKI_TIMER_LIST_ENTRY*) {
  const bool up = g_peer_known && BTM_IsAclConnectionUp(g_peer);
  if (g_link_was_up && !up) {
    Note("link down");
    Restore();
  }
  g_link_was_up = up;
  if (g_bond) {
    switch (g_step) {
      case Step::kStart:
        if (g_sdp_first) {
          StartSdp();
        } else {
          Bond();
        }
        break;
      case Step::kBonding:
        if (g_kept.valid && !up && !btm_sec_is_pairing()) g_step = Step::kBonded;
        break;
      case Step::kBonded:  // and the link has dropped
        if (g_go != nullptr && access(g_go, F_OK) != 0) break;
        g_step = Step::kChannel;
        g_cfg_in = g_cfg_out = g_open = false;
        g_cid = L2CA_ConnectReq(g_psm, g_peer);
        Note("connecting %04x", g_cid);
        break;
      case Step::kWaitEnd:
        if (!up) {
          Note("end");
          g_step = Step::kDone;
        }
        break;
      default:
        break;
    }
  }
  g_poll_tle.param = reinterpret_cast<uintptr_t>(&Poll);
  btu_start_timer(&g_poll_tle, BTU_TTYPE_USER_FUNC, 1);
}

void Bond() {
  const uint8_t n = static_cast<uint8_t>(g_pin.size());
  const tBTM_STATUS st = BTM_SecBond(g_peer, n, n != 0 ? reinterpret_cast<const uint8_t*>(g_pin.data()) : nullptr, nullptr);
  Note("bond %d", st);
  g_step = Step::kBonding;
}

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  if (g_pair == "pin") {
    // A controller without simple pairing on the host side: legacy PIN.
    btsnd_hcic_write_simple_pairing_mode(0);
    BTM_ReadLocalFeatures()[6] &= static_cast<uint8_t>(~0x08);
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
  } else {
    btm_cb.devcb.loc_io_caps = g_pair == "nc" ? BTM_IO_CAP_IO : BTM_IO_CAP_NONE;
  }
  if (g_io >= 0) btm_cb.devcb.loc_io_caps = static_cast<uint8_t>(g_io);
  BTM_SecRegister(&kAppl);
  BTM_SetPairableMode(TRUE, FALSE);
  uint16_t in = BTM_SEC_NONE;
  // Encryption alone implies authentication without MITM; authentication
  // asked for by itself brings MITM with it in simple-pairing mode.
  if (g_sec == "enc") in = BTM_SEC_IN_ENCRYPT;
  if (g_sec == "mitm") in = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_IN_MITM;
  BTM_SetSecurityLevel(FALSE, "bond_peer", kServiceId, in, kPsm, 0, 0);
  // Outgoing: encrypted (so authenticated) with whatever key the bonding made.
  BTM_SetSecurityLevel(TRUE, "bond_peer", kServiceId, BTM_SEC_OUT_ENCRYPT, g_psm, 0, 0);
  L2CA_Register(kPsm, &kL2c);
  if (g_psm != kPsm) L2CA_Register(g_psm, &kL2c);
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  Note("addr %02x%02x%02x%02x%02x%02x mode %d", a[0], a[1], a[2], a[3], a[4], a[5], btm_cb.security_mode);
  if (!g_bond) btsnd_hcic_write_scan_enable(0x02);
  g_poll_tle.param = reinterpret_cast<uintptr_t>(&Poll);
  btu_start_timer(&g_poll_tle, BTU_TTYPE_USER_FUNC, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("BOND_PEER_MODE");
  g_out = std::getenv("BOND_PEER_OUT");
  if (mode == nullptr || g_out == nullptr) {
    std::fprintf(stderr, "bond_peer: BOND_PEER_MODE and BOND_PEER_OUT are needed\n");
    return 2;
  }
  g_bond = std::strcmp(mode, "bond") == 0;
  if (const char* v = std::getenv("BOND_PEER_PAIR")) g_pair = v;
  if (const char* v = std::getenv("BOND_PEER_SEC")) g_sec = v;
  if (const char* v = std::getenv("BOND_PEER_PIN")) g_pin = v;
  if (const char* v = std::getenv("BOND_PEER_FIRST")) g_sdp_first = std::strcmp(v, "sdp") == 0;
  g_secrets = std::getenv("BOND_PEER_SECRETS");
  if (const char* v = std::getenv("BOND_PEER_IO")) {
    const std::string io = v;
    g_io = io == "display" ? BTM_IO_CAP_OUT : io == "yesno" ? BTM_IO_CAP_IO : io == "keyboard" ? BTM_IO_CAP_IN
                                                                                               : BTM_IO_CAP_NONE;
  }
  g_go = std::getenv("BOND_PEER_GO");
  if (const char* v = std::getenv("BOND_PEER_MITM")) g_mitm = std::strcmp(v, "no") != 0;
  if (const char* v = std::getenv("BOND_PEER_PSM")) g_psm = static_cast<uint16_t>(std::strtoul(v, nullptr, 16));
  if (g_pin.size() > 16) return 2;
  if (g_bond) {
    const char* addr = std::getenv("BOND_PEER_ADDR");
    if (addr == nullptr || std::strlen(addr) != 12) return 2;
    for (int i = 0; i < 6; ++i) {
      char hex[3] = {addr[2 * i], addr[2 * i + 1], 0};
      g_peer[i] = static_cast<uint8_t>(std::strtoul(hex, nullptr, 16));
    }
    g_peer_known = true;
  }
  std::thread([] {
    for (int i = 0; i < 300 && !BTM_IsDeviceUp(); ++i) usleep(100 * 1000);
    usleep(500 * 1000);  // the end of the reset sequence
    g_up_tle.param = reinterpret_cast<uintptr_t>(&OnUp);
    btu_start_timer(&g_up_tle, BTU_TTYPE_USER_FUNC, 1);
  }).detach();
  return hvpd_main(argc, argv);
}
