// The port layer's tests play RFCOMM's multiplexer and DLC machine: a program
// whose source includes this header defines the RFCOMM requests and rfc_*
// helpers the port layer calls (and the device manager's ACL size), and its
// definitions, linked first, take the place of the real ones. Each call is
// recorded as a line; data frames keep their bytes. The DLC machine's part
// that the port layer relies on is played too: an MSC request marks the MSC
// sent, a flow request sets the local FC, a data frame spends a credit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/btm_int.h"
#include "rfcomm/port_api.h"
#include "rfcomm/port_ext.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"
#include "tests/support/hci_bytes.h"

namespace porttest {

using hvp::test::Bytes;
using hvp::test::Fmt;

struct Frame {
  uint8_t dlci;
  uint8_t credits;  // credits riding on the frame
  Bytes data;
};

struct FakeRfc {
  std::mutex mu;  // the mt tests call from two threads
  std::vector<std::string> calls;
  std::vector<Frame> frames;
  bool no_mcb = false;          // rfc_alloc_multiplexer_channel finds none
  // Runs after each data frame is taken, in the sender's thread and with no
  // lock of the fake held: what L2CAP may report within the send.
  std::function<void(tRFC_MCB*)> after_data;
  uint16_t max_packet_size = 0;  // btm_get_max_packet_size

  void Reset() {
    std::lock_guard<std::mutex> l(mu);
    calls.clear();
    frames.clear();
    after_data = nullptr;
    no_mcb = false;
    max_packet_size = 0;
  }
  void Rec(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(s));
  }
  // The calls recorded since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::vector<Frame> TakeFrames() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Frame> out;
    out.swap(frames);
    return out;
  }
};

inline FakeRfc g_rfc;

inline bool Has(const std::vector<std::string>& calls, const std::string& s) {
  return std::find(calls.begin(), calls.end(), s) != calls.end();
}
inline int Count(const std::vector<std::string>& calls, const std::string& prefix) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                        [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

inline tPORT* PortOf(uint16_t handle) { return &rfc_cb.port[handle - 1]; }
inline int McbIndex(const tRFC_MCB* p) { return static_cast<int>(p - rfc_cb.rfc_mcb); }

}  // namespace porttest

// --- the RFCOMM side, as the port layer sees it ------------------------------------

uint16_t btm_get_max_packet_size(const BD_ADDR) { return porttest::g_rfc.max_packet_size; }

tRFC_MCB* rfc_alloc_multiplexer_channel(const BD_ADDR bd_addr, BOOLEAN is_initiator) {
  porttest::g_rfc.Rec(porttest::Fmt("alloc_mcb init:%d", is_initiator));
  if (porttest::g_rfc.no_mcb) return nullptr;
  for (tRFC_MCB& m : rfc_cb.rfc_mcb) {
    if (m.state != RFC_MX_STATE_IDLE && bdcmp(m.bd_addr, bd_addr) == 0) return &m;
  }
  for (tRFC_MCB& m : rfc_cb.rfc_mcb) {
    if (m.state == RFC_MX_STATE_IDLE && bdcmp(m.bd_addr, bd_addr_null) == 0) {
      std::memset(static_cast<void*>(&m), 0, sizeof(m));
      bdcpy(m.bd_addr, bd_addr);
      m.is_initiator = is_initiator;
      m.lcid = static_cast<uint16_t>(0x40 + porttest::McbIndex(&m));
      return &m;
    }
  }
  return nullptr;
}
void rfc_release_multiplexer_channel(tRFC_MCB* p_mcb) {
  porttest::g_rfc.Rec(porttest::Fmt("release_mcb %d", porttest::McbIndex(p_mcb)));
  std::memset(static_cast<void*>(p_mcb), 0, sizeof(*p_mcb));
}
void rfc_timer_stop(tRFC_MCB* p_mcb) { porttest::g_rfc.Rec(porttest::Fmt("mx_timer_stop %d", porttest::McbIndex(p_mcb))); }
void rfc_check_mcb_active(tRFC_MCB* p_mcb) { porttest::g_rfc.Rec(porttest::Fmt("idle_check %d", porttest::McbIndex(p_mcb))); }
void rfc_port_timer_stop(tPORT*) {}
void RFCOMM_StartReq(tRFC_MCB* p_mcb) {
  porttest::g_rfc.Rec(porttest::Fmt("StartReq %d", porttest::McbIndex(p_mcb)));
  p_mcb->state = RFC_MX_STATE_WAIT_CONN_CNF;  // its L2CAP channel is asked for
}
void RFCOMM_StartRsp(tRFC_MCB*, uint16_t result) { porttest::g_rfc.Rec(porttest::Fmt("StartRsp %d", result)); }
void rfc_send_dm(tRFC_MCB*, uint8_t dlci, BOOLEAN pf) { porttest::g_rfc.Rec(porttest::Fmt("DM %d pf:%d", dlci, pf)); }
BOOLEAN rfc_send_credit(tRFC_MCB*, uint8_t dlci, uint8_t credit) {
  porttest::g_rfc.Rec(porttest::Fmt("credit %d %d", dlci, credit));
  return TRUE;
}
void rfc_send_test(tRFC_MCB*, BOOLEAN is_command, BT_HDR* p_buf) {
  porttest::g_rfc.Rec(porttest::Fmt("Test cmd:%d len:%d off:%d", is_command, p_buf->len, p_buf->offset));
  GKI_freebuf(p_buf);
}

void RFCOMM_DlcEstablishReq(tRFC_MCB*, uint8_t dlci, uint16_t mtu) {
  porttest::g_rfc.Rec(porttest::Fmt("DlcEstablishReq %d mtu:%d", dlci, mtu));
}
void RFCOMM_DlcEstablishRsp(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result) {
  porttest::g_rfc.Rec(porttest::Fmt("DlcEstablishRsp %d mtu:%d res:%d", dlci, mtu, result));
  // UA: the DLC is open.
  if (result == 0) {
    if (tPORT* p = port_find_mcb_dlci_port(p_mcb, dlci)) p->rfc.state = RFC_DLC_STATE_OPENED;
  }
}
void RFCOMM_DlcReleaseReq(tRFC_MCB*, uint8_t dlci) { porttest::g_rfc.Rec(porttest::Fmt("DlcReleaseReq %d", dlci)); }
void RFCOMM_DataReq(tRFC_MCB* p_mcb, uint8_t dlci, BT_HDR* p_buf) {
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  porttest::Frame f{dlci, 0, porttest::Bytes(bt_hdr_data(p_buf), bt_hdr_data(p_buf) + p_buf->len)};
  // Credits ride along as the DLC machine attaches them.
  if (p_port != nullptr && p_mcb->flow == PORT_FC_CREDIT && p_buf->len < p_port->peer_mtu && !p_port->rx.user_fc &&
      p_port->credit_rx < p_port->credit_rx_max) {
    f.credits = static_cast<uint8_t>(p_port->credit_rx_max - p_port->credit_rx);
    p_port->credit_rx = p_port->credit_rx_max;
  }
  GKI_freebuf(p_buf);
  {
    std::lock_guard<std::mutex> l(porttest::g_rfc.mu);
    porttest::g_rfc.frames.push_back(std::move(f));
  }
  if (p_port != nullptr) rfc_dec_credit(p_port);
  if (porttest::g_rfc.after_data) porttest::g_rfc.after_data(p_mcb);
}
void RFCOMM_ParNegReq(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu) {
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  uint8_t k = 0;
  if (p_port != nullptr && p_mcb->flow != PORT_FC_TS710) {
    p_port->credit_rx = std::min<uint16_t>(p_port->credit_rx_max, PORT_CREDIT_RX_INITIAL);
    k = static_cast<uint8_t>(p_port->credit_rx);
  }
  porttest::g_rfc.Rec(porttest::Fmt("ParNegReq %d mtu:%d k:%d", dlci, mtu, k));
}
void RFCOMM_ParNegRsp(tRFC_MCB*, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  porttest::g_rfc.Rec(porttest::Fmt("ParNegRsp %d mtu:%d cl:0x%02x k:%d", dlci, mtu, cl, k));
}
void RFCOMM_PortNegReq(tRFC_MCB*, uint8_t dlci, const tPORT_STATE* p_pars) {
  porttest::g_rfc.Rec(p_pars ? porttest::Fmt("PortNegReq %d baud:%d", dlci, p_pars->baud_rate)
                             : porttest::Fmt("PortNegReq %d request", dlci));
}
void RFCOMM_PortNegRsp(tRFC_MCB*, uint8_t dlci, const tPORT_STATE* p_pars, uint16_t param_mask) {
  porttest::g_rfc.Rec(porttest::Fmt("PortNegRsp %d baud:%d mask:0x%04x", dlci, p_pars->baud_rate, param_mask));
}
void RFCOMM_ControlReq(tRFC_MCB* p_mcb, uint8_t dlci, const tPORT_CTRL* p_pars) {
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr || p_port->state != PORT_STATE_OPENED || p_port->rfc.state != RFC_DLC_STATE_OPENED) return;
  p_port->port_ctrl |= PORT_CTRL_REQ_SENT;
  porttest::g_rfc.Rec(porttest::Fmt("MSC %d sig:0x%02x brk:%d fc:%d", dlci, p_pars->modem_signal, p_pars->break_signal,
                                    p_pars->fc));
}
void RFCOMM_FlowReq(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t enable) {
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr || p_port->state != PORT_STATE_OPENED || p_port->rfc.state != RFC_DLC_STATE_OPENED) return;
  p_port->local_ctrl.fc = !enable;
  porttest::g_rfc.Rec(porttest::Fmt("Flow %d fc:%d", dlci, !enable));
}
void RFCOMM_LineStatusReq(tRFC_MCB*, uint8_t dlci, uint8_t status) {
  porttest::g_rfc.Rec(porttest::Fmt("RLS %d 0x%02x", dlci, status));
}
