// A hostile peer's signalling for the system tests: C-frames packed with
// one command type each (requests a peer may send without a channel,
// unknown codes, responses nobody asked for, one C-frame above the
// signalling MTU), sent on an ACL link from the protocol task of a scripted
// daemon. Each step queues up to a bounded number of frames at a time so
// the peer's own pools stay whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "l2cap/l2c_int.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcisu.h"

namespace hvp::test {

struct FloodStep {
  const char* name;
  uint8_t code;
  std::vector<uint8_t> data;  // one command's data
  uint16_t count;             // commands per C-frame
};

// Every signalling command type, each as many to a C-frame as fit the
// signalling MTU (the first also once far above it).
inline std::vector<FloodStep> flood_steps() {
  return {
      {"echo_above_mtu", L2CAP_CMD_ECHO_REQ, {}, 420},
      {"echo", L2CAP_CMD_ECHO_REQ, {1, 2, 3, 4}, 84},
      {"info", L2CAP_CMD_INFO_REQ, {2, 0}, 112},
      {"conn_req_unknown_psm", L2CAP_CMD_CONN_REQ, {0x05, 0x00, 0x40, 0x00}, 84},
      {"conn_req_reserved_cid", L2CAP_CMD_CONN_REQ, {0x01, 0x00, 0x20, 0x00}, 84},
      {"create_chan_unknown_psm", L2CAP_CMD_AMP_CONN_REQ, {0x05, 0x00, 0x40, 0x00, 0x01}, 74},
      {"config_req_continued", L2CAP_CMD_CONFIG_REQ, {0x49, 0x00, 0x01, 0x00}, 84},
      {"disc_req_unknown_cid", L2CAP_CMD_DISC_REQ, {0x49, 0x00, 0x40, 0x00}, 84},
      {"move_req", L2CAP_CMD_AMP_MOVE_REQ, {0x40, 0x00, 0x01}, 96},
      {"unknown_code", 0x30, {}, 168},
      {"cmd_reject", L2CAP_CMD_REJECT, {0x02, 0x00, 0x49, 0x00, 0x40, 0x00}, 84},
      {"conn_rsp", L2CAP_CMD_CONN_RSP, {0x49, 0x00, 0x49, 0x00, 0, 0, 0, 0}, 56},
      {"config_rsp", L2CAP_CMD_CONFIG_RSP, {0x49, 0x00, 0, 0, 0, 0}, 68},
      {"disc_rsp", L2CAP_CMD_DISC_RSP, {0x49, 0x00, 0x49, 0x00}, 84},
      {"echo_rsp", L2CAP_CMD_ECHO_RSP, {}, 168},
      {"info_rsp", L2CAP_CMD_INFO_RSP, {2, 0, 0, 0, 0xB8, 0, 0, 0}, 56},
  };
}

// One C-frame of the step as an ACL packet for the link, or null (no buffer).
inline BT_HDR* flood_frame(tL2C_LCB* p_lcb, const FloodStep& s, uint8_t* p_id) {
  const uint16_t one = static_cast<uint16_t>(L2CAP_CMD_OVERHEAD + s.data.size());
  const uint16_t l2cap_len = static_cast<uint16_t>(one * s.count);
  const uint16_t total = static_cast<uint16_t>(HCI_ACL_HDR + L2CAP_PKT_OVERHEAD + l2cap_len);
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p == nullptr) return nullptr;
  if (BT_HDR_SIZE + total > GKI_get_buf_size(p)) {
    GKI_freebuf(p);
    return nullptr;
  }
  p->offset = 0;
  p->len = total;
  p->event = 0;
  p->layer_specific = 0;
  hvp::ByteWriter w(bt_hdr_data(p), total);
  w.u16le(static_cast<uint16_t>(p_lcb->handle | 0x2000));
  w.u16le(static_cast<uint16_t>(total - HCI_ACL_HDR));
  w.u16le(l2cap_len);
  w.u16le(L2CAP_SIGNALLING_CID);
  for (uint16_t i = 0; i < s.count; ++i) {
    if (++*p_id == 0) *p_id = 1;
    w.u8(s.code);
    w.u8(*p_id);
    w.u16le(static_cast<uint16_t>(s.data.size()));
    if (!s.data.empty()) w.bytes(s.data.data(), s.data.size());
  }
  return p;
}

// Queues frames of the step on the link while its queue holds fewer than
// `depth`; the number queued.
inline int flood_push(tL2C_LCB* p_lcb, const FloodStep& s, int depth, int max_frames, uint8_t* p_id) {
  int n = 0;
  while (n < max_frames && p_lcb->link_xmit_data_q.count < depth) {
    BT_HDR* p = flood_frame(p_lcb, s, p_id);
    if (p == nullptr) break;
    l2c_link_check_send_pkts(p_lcb, nullptr, p);
    ++n;
  }
  return n;
}

}  // namespace hvp::test
