// The daemon with the generic socket API driven by a script, for the JV
// system test (the socket bridge is the module's only user otherwise). It
// runs hvpd's own start-up with the given arguments; once the device is up
// it enables the module and, by JV_PEER_MODE, either starts an RFCOMM server
// on channel 5 ("listen", page scan on) or connects to channel 5 of
// JV_PEER_ADDR ("connect"). Everything goes through the module's API:
// reads on each data event, writes chained on each write event and paused
// while the port is congested.
//   round 1: the client sends JV_TOTAL bytes, the server reads them and
//            sends them back, the client checks them and closes;
//   round 2: the client connects again and sends; the server, once it has
//            all, closes.
// Progress lines go to the file JV_PEER_OUT: "addr ..", "start S h=H sec=I",
// "init S h=H sec=I", "open h=H", "rx done N bad=B", "tx done N",
// "close h=H status=S async=A", "cong N" (congestion events seen).
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/jv/bta_jv_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint8_t kScn = 5;
constexpr uint16_t kChunk = 500;

const char* g_out = nullptr;
bool g_connect = false;
BD_ADDR g_peer = {};
uint32_t g_total = 30000;
tGKI_TIMER_LIST_ENTRY g_tle;

uint32_t g_h = 0;  // the open session
int g_round = 0;
uint32_t g_rx = 0, g_tx = 0, g_bad = 0, g_cong_events = 0;
bool g_cong = false, g_sending = false, g_write_out = false;
uint8_t g_rbuf[1024];
uint8_t g_wbuf[kChunk];
uint32_t g_req = 0;

void Channel(tBTA_JV_EVT event, tBTA_JV* p);

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

void Pump() {
  if (!g_sending || g_write_out || g_cong || g_tx >= g_total) return;
  const uint16_t n = static_cast<uint16_t>(g_total - g_tx < kChunk ? g_total - g_tx : kChunk);
  for (uint16_t i = 0; i < n; ++i) g_wbuf[i] = hvp::test::stream_byte(g_tx + i, g_connect ? 1 : 0);
  if (BTA_JvRfcommWrite(g_h, ++g_req, g_wbuf, n) == 0) {
    g_write_out = true;
  } else {
    Note("write refused at %u", g_tx);
  }
}

void StartSending() {
  g_tx = 0;
  g_sending = true;
  Pump();
}

void Reset() {
  g_rx = g_tx = g_bad = 0;
  g_sending = g_write_out = g_cong = false;
}

void Connect() {
  Reset();
  BTA_JvRfcommConnect(0, BTA_JV_ROLE_SLAVE, kScn, g_peer, Channel);
}

void ReceivedAll() {
  Note("rx done %u bad=%u", g_rx, g_bad);
  if (g_connect) {
    if (g_round == 1) BTA_JvRfcommClose(g_h);  // the echo is back: close ourselves
    return;
  }
  if (g_round == 1) {
    StartSending();  // echo
  } else {
    BTA_JvRfcommClose(g_h);
  }
}

// Events of both sides' channels.
void Channel(tBTA_JV_EVT event, tBTA_JV* p) {
  switch (event) {
    case BTA_JV_RFCOMM_START_EVT:
      Note("start %d h=%u sec=%u", p->rfc_start.status, p->rfc_start.handle, p->rfc_start.sec_id);
      break;
    case BTA_JV_RFCOMM_CL_INIT_EVT:
      Note("init %d h=%u sec=%u", p->rfc_cl_init.status, p->rfc_cl_init.handle, p->rfc_cl_init.sec_id);
      break;
    case BTA_JV_RFCOMM_OPEN_EVT:
      g_h = p->rfc_open.handle;
      g_round++;
      Reset();
      Note("open h=%u round %d", g_h, g_round);
      if (g_connect) StartSending();
      break;
    case BTA_JV_RFCOMM_DATA_IND_EVT:
      BTA_JvRfcommRead(g_h, ++g_req, g_rbuf, sizeof g_rbuf);
      break;
    case BTA_JV_RFCOMM_READ_EVT: {
      const uint32_t start = g_rx;
      for (uint16_t i = 0; i < p->rfc_read.len; ++i) {
        if (g_rbuf[i] != hvp::test::stream_byte(start + i, g_connect ? 0 : 1)) g_bad++;
      }
      g_rx += p->rfc_read.len;
      uint32_t more = 0;
      if (BTA_JvRfcommReady(g_h, &more) == 0 && more > 0) BTA_JvRfcommRead(g_h, ++g_req, g_rbuf, sizeof g_rbuf);
      const bool expect = g_connect ? g_round == 1 : true;
      if (expect && g_rx == g_total && p->rfc_read.len > 0) ReceivedAll();
      break;
    }
    case BTA_JV_RFCOMM_WRITE_EVT:
      g_write_out = false;
      g_tx += p->rfc_write.len;
      if (g_tx >= g_total && g_sending) {
        g_sending = false;
        Note("tx done %u", g_tx);
      }
      Pump();
      break;
    case BTA_JV_RFCOMM_CONG_EVT:
      g_cong = p->rfc_cong.cong != 0;
      g_cong_events++;
      Pump();
      break;
    case BTA_JV_RFCOMM_CLOSE_EVT:
      Note("close h=%u status=%d async=%d round %d cong %u", p->rfc_close.handle, p->rfc_close.status,
           p->rfc_close.async, g_round, g_cong_events);
      Reset();
      if (g_connect && g_round == 1) Connect();
      break;
    default:
      break;
  }
}

void User(tBTA_JV_EVT event, tBTA_JV*) {
  if (event != BTA_JV_ENABLE_EVT) return;
  Note("enabled");
  if (g_connect) {
    Connect();
  } else {
    BTA_JvRfcommStartServer(0, BTA_JV_ROLE_SLAVE, kScn, 1, Channel);
  }
}

// Runs in the protocol task.
void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  Note("addr %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  if (!g_connect) btsnd_hcic_write_scan_enable(0x02);
  if (BTA_JvEnable(User) != 0) Note("enable refused");
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("JV_PEER_MODE");
  g_out = std::getenv("JV_PEER_OUT");
  if (mode == nullptr || g_out == nullptr) {
    std::fprintf(stderr, "jv_peer: JV_PEER_MODE and JV_PEER_OUT are needed\n");
    return 2;
  }
  g_connect = std::strcmp(mode, "connect") == 0;
  if (const char* t = std::getenv("JV_TOTAL")) g_total = static_cast<uint32_t>(std::strtoul(t, nullptr, 10));
  if (g_connect && !hvp::test::parse_peer_addr(std::getenv("JV_PEER_ADDR"), g_peer)) return 2;
  hvp::test::start_when_up(&g_tle, &OnUp);
  return hvpd_main(argc, argv);
}
