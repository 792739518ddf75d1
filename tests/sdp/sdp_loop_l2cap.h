// A stand-in for L2CAP's channel interface in one test program: channels
// are pairs of CIDs joined in memory, so SDP's client and server (both in
// this process) talk to each other; a test may also take a side itself.
// Events are queued and delivered by Run(), never from inside a call.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/gki/gki.h"
#include "sdp/sdp_int.h"

namespace sdptest {

struct Written {
  uint16_t cid;
  std::vector<uint8_t> pdu;
};

struct LoopL2cap {
  tL2CAP_APPL_INFO reg{};
  uint16_t registered_psm = 0;
  uint16_t next_cid = 0x40;
  bool refuse_connect = false;
  bool deliver = true;       // false: nothing is delivered (a test plays the peer)
  bool deliver_data = true;  // false: channels open and close, data is only recorded
  std::map<uint16_t, uint16_t> peer;  // cid -> the other end's cid
  std::vector<Written> written;
  std::vector<std::string> calls;
  std::vector<tL2CAP_CFG_INFO> config_rsps;
  uint16_t queued = 0;  // what L2CA_FlushChannel reports as still waiting
  std::deque<std::function<void()>> events;

  void Run() {
    for (int n = 0; n < 10000 && !events.empty(); ++n) {
      auto e = std::move(events.front());
      events.pop_front();
      e();
    }
  }
};
inline LoopL2cap g_l2c;

inline BT_HDR* MakeBuf(const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 16 + bytes.size())));
  p->offset = 16;
  p->len = static_cast<uint16_t>(bytes.size());
  p->event = 0;
  p->layer_specific = 0;
  if (!bytes.empty()) std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + p->offset, bytes.data(), bytes.size());
  return p;
}

}  // namespace sdptest

uint16_t L2CA_Register(uint16_t psm, const tL2CAP_APPL_INFO* p_cb_info) {
  sdptest::g_l2c.reg = *p_cb_info;
  sdptest::g_l2c.registered_psm = psm;
  return psm;
}

uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  auto& l = sdptest::g_l2c;
  l.calls.push_back("connect_req " + std::to_string(psm));
  if (l.refuse_connect) return 0;
  const uint16_t cid = l.next_cid++;
  if (l.deliver) {
    const uint16_t srv = l.next_cid++;
    l.peer[cid] = srv;
    l.peer[srv] = cid;
    l.events.push_back([cid, srv] {
      static BD_ADDR a = {1, 2, 3, 4, 5, 6};
      sdp_connect_ind(a, srv, SDP_PSM, 7);
      sdp_connect_cfm(cid, 0);
    });
  }
  return cid;
}

BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t id, uint16_t lcid, uint16_t result, uint16_t) {
  sdptest::g_l2c.calls.push_back("connect_rsp " + std::to_string(id) + " " + std::to_string(lcid) + " " +
                                 std::to_string(result));
  return TRUE;
}

BOOLEAN L2CA_ConfigReq(uint16_t cid, tL2CAP_CFG_INFO* p_cfg) {
  auto& l = sdptest::g_l2c;
  l.calls.push_back("config_req " + std::to_string(cid) + " mtu " + std::to_string(p_cfg->mtu));
  if (l.deliver && l.peer.count(cid)) {
    const uint16_t other = l.peer[cid];
    tL2CAP_CFG_INFO req = *p_cfg;
    l.events.push_back([cid, other, req]() mutable {
      sdp_config_ind(other, &req);
      tL2CAP_CFG_INFO ok{};
      sdp_config_cfm(cid, &ok);
    });
  }
  return TRUE;
}

BOOLEAN L2CA_ConfigRsp(uint16_t cid, tL2CAP_CFG_INFO* p_cfg) {
  sdptest::g_l2c.calls.push_back("config_rsp " + std::to_string(cid) + " result " + std::to_string(p_cfg->result));
  sdptest::g_l2c.config_rsps.push_back(*p_cfg);
  return TRUE;
}

BOOLEAN L2CA_DisconnectReq(uint16_t cid) {
  auto& l = sdptest::g_l2c;
  l.calls.push_back("disconnect_req " + std::to_string(cid));
  if (l.deliver && l.peer.count(cid)) {
    const uint16_t other = l.peer[cid];
    l.peer.erase(cid);
    l.peer.erase(other);
    l.events.push_back([cid, other] {
      sdp_disconnect_ind(other, TRUE);
      sdp_disconnect_cfm(cid, 0);
    });
  }
  return TRUE;
}

BOOLEAN L2CA_DisconnectRsp(uint16_t cid) {
  sdptest::g_l2c.calls.push_back("disconnect_rsp " + std::to_string(cid));
  return TRUE;
}

uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data) {
  auto& l = sdptest::g_l2c;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(p_data + 1) + p_data->offset;
  std::vector<uint8_t> pdu(p, p + p_data->len);
  l.written.push_back({cid, pdu});
  GKI_freebuf(p_data);
  if (l.deliver && l.deliver_data && l.peer.count(cid)) {
    const uint16_t other = l.peer[cid];
    l.events.push_back([other, pdu] { sdp_data_ind(other, sdptest::MakeBuf(pdu)); });
  }
  return 1;
}

uint16_t L2CA_FlushChannel(uint16_t, uint16_t) { return sdptest::g_l2c.queued; }
