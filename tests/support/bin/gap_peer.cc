// The daemon with GAP channels on the dynamic PSM 0x1003, for the GAP system
// test. It runs hvpd's own start-up; once the device is up, by GAP_PEER_MODE,
// it listens ("listen": two listening channels on the PSM, page scan on) or
// connects to GAP_PEER_ADDR ("connect"). Progress lines go to GAP_PEER_OUT.
// GAP_PEER_FCR=ertm asks for enhanced retransmission (our MTU 1000 either
// way). GAP_PEER_SCRIPT:
//  "echo" (default): the connector's first channel carries 5000 bytes to the
//    listener, which sends them back; a second channel on the same PSM does
//    the same with 3000; the first is closed (the listener reports whether
//    the PSM is still registered), the second carries 2000 more, then closes.
//  "nonread": one channel; the connector sends GAP_PEER_TOTAL bytes while the
//    listener reads nothing for 8 s, noting the most it held; then it reads
//    everything and checks it.
//  "hostile": (connector) a hostile same-application peer on GAP_PEER_PSM
//    (hex): once its channel is open it sends hash messages that lie about
//    their lengths (with the hash GAP_PEER_HASH), one with app data longer
//    than it is, and 1,000 hashes of another application (GAP_PEER_OTHER);
//    "hostile sent N", then after 4 s "hostile rx N" (bytes that came back)
//    and "hostile done" as it closes the channel. It pairs without input.
// GAP_PEER_SEC=auth makes the listener's PSM need authentication for
// incoming channels (both sides pair without input; the connector first
// runs an SDP search, whose channel needs nothing).
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "gap/gap_api.h"
#include "gap/gap_int.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "sdp/sdp_api.h"
#include "tests/support/peer_daemon.h"

namespace {

uint16_t kPsm = 0x1003;
bool g_connect = false, g_auth = false, g_ertm = false, g_nonread = false, g_hostile = false;
uint32_t g_hash = 0, g_other = 0;
uint32_t g_total = 200000;
BD_ADDR g_peer{};
const char* g_out = nullptr;
tGKI_TIMER_LIST_ENTRY g_tle, g_read_tle;

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

tL2CAP_CFG_INFO OurCfg() {
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 1000;
  if (g_ertm) {
    cfg.fcr_present = TRUE;
    // An MPS that carries an SDU of 1000 in one I-frame over the emulated
    // controller's 192-byte ACL packets (L2CAP rounds it to whole packets).
    cfg.fcr = {L2CAP_FCR_ERTM_MODE, 10, 20, 2000, 12000, 1100};
  }
  return cfg;
}
uint8_t Modes() { return g_ertm ? L2CAP_FCR_CHAN_OPT_ERTM : L2CAP_FCR_CHAN_OPT_BASIC; }

// One side's bytes on a channel.
struct Chan {
  uint16_t h = GAP_INVALID_HANDLE;
  uint32_t expect = 0;   // bytes to receive before answering / checking
  uint32_t rcvd = 0;
  uint32_t sent = 0;     // of `to_send`
  uint32_t to_send = 0;
  uint32_t base = 0;     // stream offset of this exchange
  bool bad = false;
};
Chan g_ch[GAP_MAX_CONNECTIONS];
int g_step = 0;  // the connector's script position
uint16_t g_first = GAP_INVALID_HANDLE, g_second = GAP_INVALID_HANDLE;
bool g_reading = true;
int g_opened = 0;
uint32_t g_held_max = 0;

void Pump(uint16_t h) {
  Chan& c = g_ch[h];
  uint8_t buf[1000];
  while (c.sent < c.to_send) {
    const uint16_t n = static_cast<uint16_t>(c.to_send - c.sent < sizeof buf ? c.to_send - c.sent : sizeof buf);
    for (uint16_t i = 0; i < n; ++i) buf[i] = hvp::test::stream_byte(c.base + c.sent + i, g_connect ? 1 : 0);
    uint16_t w = 0;
    const tGAP_STATUS st = GAP_ConnWriteData(h, buf, n, &w);
    c.sent += w;
    if (st != GAP_ST_SUCCESS || gap_cb.conn.ccb_pool[h].is_congested) return;  // on again when uncongested
  }
}

void Send(uint16_t h, uint32_t base, uint32_t n) {
  Chan& c = g_ch[h];
  c.base = base;
  c.sent = 0;
  c.to_send = n;
  Pump(h);
}

void ConnectorNext();

// Everything queued on h, checked against the peer's stream.
void Drain(uint16_t h) {
  Chan& c = g_ch[h];
  uint8_t buf[1500];
  uint16_t n = 0;
  while (GAP_ConnReadData(h, buf, sizeof buf, &n) == GAP_ST_SUCCESS && n > 0) {
    for (uint16_t i = 0; i < n && !c.bad; ++i) {
      if (buf[i] != hvp::test::stream_byte(c.base + c.rcvd + i, g_connect ? 0 : 1)) {
        c.bad = true;
        Note("bad byte h%u at %u", h, c.rcvd + i);
      }
    }
    c.rcvd += n;
  }
  if (c.expect == 0 || c.rcvd < c.expect) return;
  const uint32_t got = c.rcvd;
  c.expect = 0;
  if (!g_connect) {
    if (g_nonread) {
      Note("done rx=%u %s held_max=%u dropped=%u", got, c.bad ? "BAD" : "ok", g_held_max,
           gap_cb.conn.ccb_pool[h].rx_dropped);
      return;
    }
    // The listener answers with the same number of its own bytes.
    c.rcvd = 0;
    Note("rx h%u %u %s", h, got, c.bad ? "BAD" : "ok");
    Send(h, c.base, got);
    return;
  }
  Note("echo h%u %u %s", h, got, c.bad ? "BAD" : "ok");
  c.rcvd = 0;
  ConnectorNext();
}

void StartReading(tGKI_TIMER_LIST_ENTRY*) {
  g_reading = true;
  for (uint16_t h = 0; h < GAP_MAX_CONNECTIONS; ++h)
    if (g_ch[h].expect != 0) Drain(h);
}

tGKI_TIMER_LIST_ENTRY g_reg_tle[GAP_MAX_CONNECTIONS];
void NoteRegistered(tGKI_TIMER_LIST_ENTRY* p_tle) {
  Note("closed h%u registered=%d", static_cast<unsigned>(p_tle - g_reg_tle), l2cu_find_rcb_by_psm(kPsm) != nullptr ? 1 : 0);
}

void ListenerCb(uint16_t h, uint16_t ev) {
  if (h >= GAP_MAX_CONNECTIONS) return;
  switch (ev) {
    case GAP_EVT_CONN_OPENED:
      g_ch[h] = Chan{};
      g_ch[h].h = h;
      // The first channel carries 5000, the second 3000 then 2000.
      g_ch[h].expect = g_nonread ? g_total : ++g_opened == 1 ? 5000 : 3000;
      Note("open h%u mtu %u mode %u", h, GAP_ConnGetRemMtuSize(h), gap_cb.conn.ccb_pool[h].mode);
      if (g_nonread) {
        g_reading = false;
        g_read_tle.param = reinterpret_cast<uintptr_t>(&StartReading);
        btu_start_timer(&g_read_tle, BTU_TTYPE_USER_FUNC, 8);
      }
      break;
    case GAP_EVT_CONN_DATA_AVAIL: {
      const uint32_t held = gap_cb.conn.ccb_pool[h].rx_queue.count;
      if (held > g_held_max) g_held_max = held;
      if (!g_reading) return;
      Chan& c = g_ch[h];
      if (!g_nonread) {
        // The echo script: exchanges of 5000, 3000 and 2000 bytes, each
        // answered with as many once it has all come.
        uint8_t buf[1500];
        uint16_t n = 0;
        while (GAP_ConnReadData(h, buf, sizeof buf, &n) == GAP_ST_SUCCESS && n > 0) {
          for (uint16_t i = 0; i < n && !c.bad; ++i)
            if (buf[i] != hvp::test::stream_byte(c.rcvd + i, 1)) c.bad = true;
          c.rcvd += n;
        }
        if (c.rcvd >= c.expect) {
          Note("rx h%u %u %s", h, c.rcvd, c.bad ? "BAD" : "ok");
          Send(h, 0, c.rcvd);
          c.rcvd = 0;
          c.expect = 2000;  // the second channel's second exchange
        }
        return;
      }
      Drain(h);
      break;
    }
    case GAP_EVT_CONN_UNCONGESTED:
      Pump(h);
      break;
    case GAP_EVT_CONN_CLOSED:
      // The channel is freed once its close has been reported: look after.
      g_reg_tle[h].param = reinterpret_cast<uintptr_t>(&NoteRegistered);
      btu_start_timer(&g_reg_tle[h], BTU_TTYPE_USER_FUNC, 1);
      break;
    default:
      break;
  }
}

// ---- The hostile script ----
std::vector<std::vector<uint8_t>> g_hostile_msgs;
size_t g_hostile_next = 0;
uint32_t g_hostile_rx = 0;
uint16_t g_hostile_h = GAP_INVALID_HANDLE;
tGKI_TIMER_LIST_ENTRY g_hostile_tle;

std::vector<uint8_t> HashMsg(uint16_t len_field, uint32_t hash, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> m(10 + tail.size());
  const uint8_t head[10] = {6, static_cast<uint8_t>(len_field >> 8), static_cast<uint8_t>(len_field), 6, 0, 4,
                            static_cast<uint8_t>(hash >> 24), static_cast<uint8_t>(hash >> 16),
                            static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash)};
  std::memcpy(m.data(), head, sizeof head);
  if (!tail.empty()) std::memcpy(m.data() + 10, tail.data(), tail.size());
  return m;
}

void HostileEnd(tGKI_TIMER_LIST_ENTRY*) {
  Note("hostile rx %u", g_hostile_rx);
  Note("close h%u: %04x", g_hostile_h, GAP_ConnClose(g_hostile_h));
  Note("hostile done");
}

// Writes what the channel takes; on again when uncongested or a second later.
void HostilePump(tGKI_TIMER_LIST_ENTRY* = nullptr) {
  while (g_hostile_next < g_hostile_msgs.size()) {
    const std::vector<uint8_t>& m = g_hostile_msgs[g_hostile_next];
    uint16_t w = 0;
    if (GAP_ConnWriteData(g_hostile_h, m.data(), static_cast<uint16_t>(m.size()), &w) != GAP_ST_SUCCESS || w == 0) {
      g_hostile_tle.param = reinterpret_cast<uintptr_t>(&HostilePump);
      btu_start_timer(&g_hostile_tle, BTU_TTYPE_USER_FUNC, 1);
      return;
    }
    ++g_hostile_next;
  }
  Note("hostile sent %zu", g_hostile_msgs.size());
  g_hostile_tle.param = reinterpret_cast<uintptr_t>(&HostileEnd);
  btu_start_timer(&g_hostile_tle, BTU_TTYPE_USER_FUNC, 4);
}

void HostileStart(uint16_t h) {
  g_hostile_h = h;
  g_hostile_msgs.push_back(HashMsg(70, g_hash));       // a length past the message
  g_hostile_msgs.push_back(HashMsg(0xFFFF, g_hash));   // the longest length
  g_hostile_msgs.push_back(HashMsg(6, g_hash));        // shorter than the hash element
  g_hostile_msgs.push_back(HashMsg(13, g_other, {7, 0, 60, 1, 2, 3}));  // app data longer than sent
  std::vector<uint8_t> big = HashMsg(75, g_hash, std::vector<uint8_t>(100, 0x55));
  g_hostile_msgs.push_back(big);  // longer than any message
  for (int i = 0; i < 1000; ++i) g_hostile_msgs.push_back(HashMsg(7, g_other));
  HostilePump();
}

void ConnectorCb(uint16_t h, uint16_t ev) {
  if (h >= GAP_MAX_CONNECTIONS) return;
  if (g_hostile) {
    if (ev == GAP_EVT_CONN_OPENED) {
      Note("open h%u", h);
      HostileStart(h);
    } else if (ev == GAP_EVT_CONN_DATA_AVAIL) {
      uint8_t buf[1500];
      uint16_t n = 0;
      while (GAP_ConnReadData(h, buf, sizeof buf, &n) == GAP_ST_SUCCESS && n > 0) g_hostile_rx += n;
    } else if (ev == GAP_EVT_CONN_CLOSED) {
      Note("closed h%u", h);
    }
    return;
  }
  switch (ev) {
    case GAP_EVT_CONN_OPENED:
      Note("open h%u mtu %u mode %u", h, GAP_ConnGetRemMtuSize(h), gap_cb.conn.ccb_pool[h].mode);
      ConnectorNext();
      break;
    case GAP_EVT_CONN_DATA_AVAIL:
      Drain(h);
      break;
    case GAP_EVT_CONN_UNCONGESTED:
      Pump(h);
      if (g_nonread && g_ch[h].sent >= g_total && g_step == 1) {
        g_step = 2;
        Note("sent %u", g_ch[h].sent);
      }
      break;
    case GAP_EVT_CONN_CLOSED:
      Note("closed h%u", h);
      break;
    default:
      break;
  }
}

uint16_t Open() {
  const tL2CAP_CFG_INFO cfg = OurCfg();
  // The hostile peer pairs first, as a same-application peer must.
  const uint16_t sec = g_hostile ? BTM_SEC_OUT_AUTHENTICATE : BTM_SEC_NONE;
  const uint16_t h = GAP_ConnOpen("", 61, FALSE, g_peer, kPsm, &cfg, sec, Modes(), ConnectorCb);
  Note("connecting h%u", h);
  return h;
}

tGKI_TIMER_LIST_ENTRY g_later_tle;
void SendLater(tGKI_TIMER_LIST_ENTRY*) {
  g_ch[g_second].expect = 2000;
  Send(g_second, 0, 2000);
}

// The connector's script, one step per completed exchange.
void ConnectorNext() {
  ++g_step;
  if (g_nonread) {
    if (g_step == 1) {
      Send(g_first, 0, g_total);
      if (g_ch[g_first].sent >= g_total) {
        g_step = 2;
        Note("sent %u", g_total);
      }
    }
    return;
  }
  switch (g_step) {
    case 1:  // channel 1 open
      g_ch[g_first].expect = 5000;
      Send(g_first, 0, 5000);
      break;
    case 2:  // 5000 back
      g_second = Open();
      break;
    case 3:  // channel 2 open
      g_ch[g_second].expect = 3000;
      Send(g_second, 0, 3000);
      break;
    case 4:  // 3000 back: the first channel goes, the second carries on a while later
      Note("close h%u: %04x", g_first, GAP_ConnClose(g_first));
      g_later_tle.param = reinterpret_cast<uintptr_t>(&SendLater);
      btu_start_timer(&g_later_tle, BTU_TTYPE_USER_FUNC, 3);
      break;
    case 5:
      Note("close h%u: %04x", g_second, GAP_ConnClose(g_second));
      Note("done");
      break;
    default:
      break;
  }
}

alignas(8) uint8_t g_sdp_db[2048];

void SdpDone(tSDP_STATUS status) {
  Note("sdp %d", status);
  g_first = Open();
}

uint8_t ConfirmPairing(uint8_t event, void* p_data) {
  if (event == BTM_SP_CFM_REQ_EVT) {
    BTM_ConfirmReqReply(BTM_SUCCESS, static_cast<tBTM_SP_EVT_DATA*>(p_data)->cfm_req.bd_addr);
  }
  return 0;
}
const tBTM_APPL_INFO kPairingUser = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ConfirmPairing};

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  if (!g_hostile) btm_cb.security_mode = 2;
  if (g_auth || g_hostile) {
    btm_cb.devcb.loc_io_caps = 3;
    BTM_SecRegister(&kPairingUser);
  }
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  if (!g_connect) {
    const tL2CAP_CFG_INFO cfg = OurCfg();
    const uint16_t sec = g_auth ? BTM_SEC_IN_AUTHENTICATE : BTM_SEC_NONE;
    const int n = g_nonread ? 1 : 2;
    for (int i = 0; i < n; ++i) {
      const uint16_t h = GAP_ConnOpen("gap peer", static_cast<uint8_t>(60 - i), TRUE, nullptr, kPsm, &cfg, sec, Modes(),
                                      ListenerCb);
      Note("listening h%u", h);
    }
    btsnd_hcic_write_scan_enable(0x02);
  }
  Note("addr %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  if (!g_connect) return;
  if (g_auth) {
    tSDP_UUID uuid{};
    uuid.len = 2;
    uuid.uu.uuid16 = 0x1002;
    auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(g_sdp_db);
    if (!SDP_InitDiscoveryDb(db, sizeof g_sdp_db, 1, &uuid, 0, nullptr) || !SDP_ServiceSearchRequest(g_peer, db, SdpDone))
      SdpDone(1);
    return;
  }
  g_first = Open();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("GAP_PEER_MODE");
  g_out = std::getenv("GAP_PEER_OUT");
  if (mode == nullptr || g_out == nullptr) {
    std::fprintf(stderr, "gap_peer: GAP_PEER_MODE and GAP_PEER_OUT are needed\n");
    return 2;
  }
  g_connect = std::strcmp(mode, "connect") == 0;
  const char* v = std::getenv("GAP_PEER_SEC");
  g_auth = v != nullptr && std::strcmp(v, "auth") == 0;
  v = std::getenv("GAP_PEER_FCR");
  g_ertm = v != nullptr && std::strcmp(v, "ertm") == 0;
  v = std::getenv("GAP_PEER_SCRIPT");
  g_nonread = v != nullptr && std::strcmp(v, "nonread") == 0;
  g_hostile = v != nullptr && std::strcmp(v, "hostile") == 0;
  if (const char* t = std::getenv("GAP_PEER_PSM")) kPsm = static_cast<uint16_t>(std::strtoul(t, nullptr, 16));
  if (const char* t = std::getenv("GAP_PEER_HASH")) g_hash = static_cast<uint32_t>(std::strtoul(t, nullptr, 0));
  if (const char* t = std::getenv("GAP_PEER_OTHER")) g_other = static_cast<uint32_t>(std::strtoul(t, nullptr, 0));
  if (const char* t = std::getenv("GAP_PEER_TOTAL")) g_total = static_cast<uint32_t>(std::strtoul(t, nullptr, 10));
  if (g_connect && !hvp::test::parse_peer_addr(std::getenv("GAP_PEER_ADDR"), g_peer)) return 2;
  hvp::test::start_when_up(&g_tle, &OnUp);
  return hvpd_main(argc, argv);
}
