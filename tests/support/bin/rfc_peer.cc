// The daemon with scripted RFCOMM ports, for the RFCOMM system tests (no
// profile opens ports yet). It runs hvpd's own start-up with the given
// arguments; once the device is up (page scan on) it takes commands, one a
// line, from the FIFO named by RFC_PEER_CMD and runs them in the protocol
// task through the port API:
//   server SCN [auth] [mtu=N]   a server port on channel SCN (auth: incoming
//                               DLCs need an authenticated link)
//   connect ADDR SCN [mtu=N]    a client port to channel SCN of ADDR
//   send H N                    writes N bytes of the test pattern on port H
//   hold H | read H             stops / resumes reading port H's receive queue
//   flow H 0|1                  PORT_FlowControl
//   control H SIGNAL            PORT_Control
//   status H                    PORT_GetQueueStatus, the largest queues seen,
//                               the bytes sent and received so far
//   close H | remove H          RFCOMM_RemoveConnection / RFCOMM_RemoveServer
//   close H then ADDR SCN       the same, and a new client to SCN of ADDR as
//                               soon as H is released (its multiplexer still
//                               closing)
// Lines go to the file RFC_PEER_OUT: "addr ..", "up", each command's result,
// "mgmt h=H code=C", "event h=H ev=0xE" (events other than data, sent and
// empty), "flow h=H off|on", "rx h=H total=N bad=B" at every 16 KB received,
// "txdone h=H total=N" once all asked for is written.
// Each side's stream: byte i = (i * 7 + (i >> 9) + seed * 0x55), seed 1 for
// what a client port sends and 0 for a server port.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/cmd_fifo.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kCmdClass = 0x7E00;
constexpr uint16_t kSerialPort = 0x1101;
constexpr uint16_t kRfcommPsm = 3;
constexpr uint32_t kAllEvents = 0x3FFFF;

using hvp::test::Note;

uint8_t Pattern(uint32_t i, int seed) { return static_cast<uint8_t>((i * 7 + (i >> 9) + seed * 0x55) & 0xFF); }

struct Port {
  bool used = false;
  bool server = false;
  bool reading = true;
  bool in_pump = false, pump_again = false;
  bool in_drain = false, drain_again = false;
  uint32_t tx_target = 0, tx_sent = 0;
  uint32_t rx_total = 0;
  uint32_t bad = 0;
  uint32_t max_rx_q = 0, max_tx_q = 0;
  int flow_off = 0, flow_on = 0;
  std::string then;  // a connect command to run once this port is released
};
Port g_ports[31];

Port* Find(uint16_t h) { return h >= 1 && h <= 30 && g_ports[h].used ? &g_ports[h] : nullptr; }

void Watch(uint16_t h, Port* p) {
  tPORT_QUEUE_STATUS qs{};
  if (PORT_GetQueueStatus(h, &qs) != PORT_SUCCESS) return;
  p->max_rx_q = std::max<uint32_t>(p->max_rx_q, qs.in_queue_size);
  p->max_tx_q = std::max<uint32_t>(p->max_tx_q, qs.out_queue_size);
}

void Pump(uint16_t h, Port* p) {
  if (p->in_pump) {
    p->pump_again = true;  // a write's own events call back here
    return;
  }
  p->in_pump = true;
  uint8_t buf[4096];
  do {
    p->pump_again = false;
    while (p->tx_sent < p->tx_target) {
      const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(sizeof buf, p->tx_target - p->tx_sent));
      for (uint16_t i = 0; i < n; ++i) buf[i] = (Pattern(p->tx_sent + i, p->server ? 0 : 1));
      uint16_t written = 0;
      const int rc = PORT_WriteData(h, buf, n, &written);
      p->tx_sent += written;
      Watch(h, p);
      if (rc != PORT_SUCCESS) {
        Note("write h=%d rc=%d", h, rc);
        break;
      }
      if (p->tx_sent == p->tx_target) Note("txdone h=%d total=%u", h, p->tx_sent);
      if (written < n) break;  // the port said stop; its events bring us back
    }
  } while (p->pump_again && p->tx_sent < p->tx_target);
  p->in_pump = false;
}

void Drain(uint16_t h, Port* p) {
  if (!p->reading) return;
  if (p->in_drain) {
    p->drain_again = true;
    return;
  }
  p->in_drain = true;
  uint8_t buf[2048];
  do {
    p->drain_again = false;
    Watch(h, p);
    for (;;) {
      uint16_t n = 0;
      if (PORT_ReadData(h, buf, sizeof buf, &n) != PORT_SUCCESS || n == 0) break;
      for (uint16_t i = 0; i < n; ++i) {
        if (buf[i] != Pattern(p->rx_total + i, p->server ? 1 : 0)) {
          if (p->bad++ == 0) Note("bad byte h=%d at %u", h, p->rx_total + i);
        }
      }
      const uint32_t before = p->rx_total;
      p->rx_total += n;
      if (before / 16384 != p->rx_total / 16384) Note("rx h=%d total=%u bad=%u", h, p->rx_total, p->bad);
    }
  } while (p->drain_again);
  p->in_drain = false;
}

void EventCb(uint32_t events, uint16_t h) {
  Port* p = Find(h);
  if (p == nullptr) return;
  const uint32_t quiet = PORT_EVT_RX_DATA | PORT_EVT_TX_DONE | PORT_EVT_TX_EMPTY | PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON;
  if (events & ~quiet) Note("event h=%d ev=0x%x", h, events & ~quiet);
  if (events & PORT_EVT_FLOW_CHANGE) {
    if (events & PORT_EVT_FLOW_ON) {
      ++p->flow_on;
      Note("flow h=%d on", h);
    } else {
      ++p->flow_off;
      Note("flow h=%d off", h);
    }
  }
  Watch(h, p);
  if (events & PORT_EVT_RX_DATA) Drain(h, p);
  if (events & (PORT_EVT_TX_DONE | PORT_EVT_TX_EMPTY | PORT_EVT_FLOW_ON | PORT_EVT_CONNECTED)) Pump(h, p);
}

void MgmtCb(uint32_t code, uint16_t h) {
  Note("mgmt h=%d code=%u", h, code);
  Port* p = Find(h);
  if (p != nullptr && code != PORT_SUCCESS && !p->then.empty()) {
    // Queued behind this callback: the port is released by then.
    hvp::test::post_cmd_line(kCmdClass, "connect " + p->then);
    p->then.clear();
  }
  if (p != nullptr && code == PORT_SUCCESS) {
    // A new connection (a listening server's next one): its streams start over.
    p->tx_target = p->tx_sent = p->rx_total = p->bad = 0;
    p->max_rx_q = p->max_tx_q = 0;
  }
}

void Armed(uint16_t h, bool server) {
  g_ports[h] = Port{};
  g_ports[h].used = true;
  g_ports[h].server = server;
  PORT_SetEventCallback(h, EventCb);
  PORT_SetEventMask(h, kAllEvents);
}

uint16_t MtuArg(std::istringstream& in) {
  std::string w;
  uint16_t mtu = 0;
  while (in >> w) {
    if (w.rfind("mtu=", 0) == 0) mtu = static_cast<uint16_t>(std::strtoul(w.c_str() + 4, nullptr, 10));
  }
  return mtu;
}

void RunCmd(BT_HDR* msg) {
  const std::string line = hvp::test::take_cmd_line(msg);
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "server") {
    int scn = 0;
    in >> scn;
    const bool auth = line.find(" auth") != std::string::npos;
    const uint16_t mtu = MtuArg(in);
    BTM_SetSecurityLevel(FALSE, "rfc_peer", static_cast<uint8_t>(40 + scn), auth ? BTM_SEC_IN_AUTHENTICATE : BTM_SEC_NONE,
                         kRfcommPsm, BTM_SEC_PROTO_RFCOMM, static_cast<uint32_t>(scn));
    BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t h = 0;
    const int rc = RFCOMM_CreateConnection(kSerialPort, static_cast<uint8_t>(scn), TRUE, mtu, any, &h, MgmtCb);
    if (rc == PORT_SUCCESS) Armed(h, true);
    Note("server h=%d rc=%d scn=%d", h, rc, scn);
  } else if (cmd == "connect") {
    std::string addr;
    int scn = 0;
    in >> addr >> scn;
    const uint16_t mtu = MtuArg(in);
    BD_ADDR a{};
    if (!hvp::test::parse_peer_addr(addr.c_str(), a)) return Note("connect bad address");
    BTM_SetSecurityLevel(TRUE, "rfc_peer", static_cast<uint8_t>(40 + scn), BTM_SEC_NONE, kRfcommPsm,
                         BTM_SEC_PROTO_RFCOMM, static_cast<uint32_t>(scn));
    uint16_t h = 0;
    const int rc = RFCOMM_CreateConnection(kSerialPort, static_cast<uint8_t>(scn), FALSE, mtu, a, &h, MgmtCb);
    if (rc == PORT_SUCCESS) Armed(h, false);
    Note("client h=%d rc=%d scn=%d", h, rc, scn);
  } else {
    int h = 0;
    in >> h;
    Port* p = Find(static_cast<uint16_t>(h));
    if (p == nullptr) return Note("%s h=%d unknown", cmd.c_str(), h);
    const uint16_t ph = static_cast<uint16_t>(h);
    if (cmd == "send") {
      uint32_t n = 0;
      in >> n;
      p->tx_target += n;
      Note("send h=%d n=%u", h, n);
      Pump(ph, p);
    } else if (cmd == "hold") {
      p->reading = false;
      Note("hold h=%d", h);
    } else if (cmd == "read") {
      p->reading = true;
      Note("read h=%d", h);
      Drain(ph, p);
    } else if (cmd == "flow") {
      int on = 1;
      in >> on;
      Note("flow_control h=%d rc=%d", h, PORT_FlowControl(ph, on != 0));
    } else if (cmd == "control") {
      int sig = 0;
      in >> sig;
      Note("control h=%d rc=%d", h, PORT_Control(ph, static_cast<uint8_t>(sig)));
    } else if (cmd == "status") {
      tPORT_QUEUE_STATUS qs{};
      const int rc = PORT_GetQueueStatus(ph, &qs);
      Note("status h=%d rc=%d flags=%x rxq=%u txq=%u mtu=%u max_rxq=%u max_txq=%u sent=%u rcvd=%u bad=%u flow_off=%d "
           "flow_on=%d",
           h, rc, qs.flags, qs.in_queue_size, qs.out_queue_size, qs.mtu_size, p->max_rx_q, p->max_tx_q, p->tx_sent,
           p->rx_total, p->bad, p->flow_off, p->flow_on);
    } else if (cmd == "close") {
      std::string word, addr, scn;
      if (in >> word >> addr >> scn && word == "then") p->then = addr + " " + scn;
      Note("close h=%d rc=%d", h, RFCOMM_RemoveConnection(ph));
    } else if (cmd == "remove") {
      Note("remove h=%d rc=%d", h, RFCOMM_RemoveServer(ph));
    } else {
      Note("unknown command [%s]", cmd.c_str());
    }
  }
}

uint8_t ConfirmPairing(uint8_t event, void* p_data) {
  if (event == BTM_SP_CFM_REQ_EVT) {
    Note("pairing confirm");
    BTM_ConfirmReqReply(BTM_SUCCESS, static_cast<tBTM_SP_EVT_DATA*>(p_data)->cfm_req.bd_addr);
  }
  return 0;
}
const tBTM_APPL_INFO kPairingUser = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ConfirmPairing};

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;      // no remote-features step yet to learn the peer's support
  btm_cb.devcb.loc_io_caps = 3;  // no input, no output: the pairing confirms itself
  BTM_SecRegister(&kPairingUser);
  // The multiplexer's channel itself needs nothing; the DLCs say what they need.
  BTM_SetSecurityLevel(FALSE, "rfc_peer", 39, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  BTM_SetSecurityLevel(TRUE, "rfc_peer", 39, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "rfc_peer", "RFC_PEER", &OnUp);
}
