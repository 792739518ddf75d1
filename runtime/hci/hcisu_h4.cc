// H4 framing for controller 0: a writer that cuts long ACL packets into
// continuation fragments, and a byte-driven reader that rebuilds packets in
// kernel buffers and posts them to the protocol task.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "decoders/disp.h"
#include "platform/log.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcilp.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_trace.h"
#include "runtime/hci/hciutil.h"
#include "runtime/hci/upio.h"
#include "runtime/hci/userial.h"

namespace {

constexpr tBT_TRACE_TYPE kTrcErr = 0x70000;

enum : uint8_t {
  H4_RCV_TYPE = 0,       // waiting for a type byte
  H4_RCV_HDR = 1,        // header, into the buffer
  H4_RCV_HDR_NOBUF = 2,  // header, no buffer
  H4_RCV_PAYLOAD = 3,
  H4_RCV_DISCARD = 4,
};
constexpr uint8_t HCISU_OPEN = 2;

// Header lengths and received events by type 1..4.
constexpr uint8_t hcisu_preamble_table[4] = {3, 4, 3, 2};
constexpr uint16_t hcisu_msg_evt_table[4] = {BT_EVT_TO_BTU_HCIT_ERR, BT_EVT_TO_BTU_HCI_ACL, BT_EVT_TO_BTU_HCI_SCO,
                                             BT_EVT_TO_BTU_HCI_EVT};
constexpr uint16_t kDiagBufSize = BT_HDR_SIZE + HCIT_LM_DIAG_LENGTH;
constexpr uint16_t kAclHdrLen = 4;
// The protocol task is woken once per read, or sooner after this many
// packets: a long read of small events must not hold them all in buffers
// before the task starts freeing them.
constexpr uint8_t kWakeBatch = 8;

struct tHCISU_H4_CB {
  BT_HDR* p_rcv_msg;
  uint16_t rcv_len;  // bytes still expected in the header, payload or discard
  uint16_t rcv_evt;
  uint8_t rcv_msg_type;
  uint8_t hdr[4];  // the header bytes of the current packet
  uint8_t hdr_len;
  uint8_t rcv_state;
  uint8_t port;
  uint8_t init_state;
  uint8_t rcv_task;
  uint8_t own_task;
  uint8_t wake_owed;  // packets queued to rcv_task since its last wake-up
  uint32_t delivered;  // packets posted to rcv_task, ever (batches count from it)
  uint32_t mode;
  tHCISU_CFG cfg;  // as opened, for a tunnel that listens again
};

tHCISU_H4_CB hcisu_h4_cb;

// The receiver runs where the line is read (the protocol task's wait, or
// the serial reader's thread); the transport task resets, flushes or
// reopens it under this lock. Recursive: a reopen from the line-lost path nests.
std::recursive_mutex g_rx_mu;

std::atomic<uint16_t> g_acl_data_size{672};

BT_HDR* default_chk_pkt_start(BT_HDR* p_buf) { return p_buf; }
BOOLEAN default_chk_pkt_end() { return TRUE; }
void default_drop_pkt(BT_HDR* p_buf) { GKI_freebuf(p_buf); }
constexpr tHCISU_ACL_HOOKS kDefaultAclHooks = {default_chk_pkt_start, default_chk_pkt_end, default_drop_pkt};

constexpr const char* kTag = "HCIS";
// Hardware Error event, code 0: what the reader hands the protocol task when
// the line needs the same recovery (port flushed, controller reset).
constexpr uint8_t kHwErrorEvt[] = {0x10, 0x01, 0x00};
std::atomic<const tHCISU_ACL_HOOKS*> g_acl_hooks{&kDefaultAclHooks};

bool trace_on() { return hcisu_hci_trace_level() != 0; }

// Per ACL handle: packets posted to the protocol task, not yet taken.
constexpr uint16_t kAclHandles = 0x1000;
std::atomic<uint8_t> g_acl_posted[kAclHandles];
std::atomic<uint32_t> g_acl_link_drops{0};

uint16_t acl_handle(const BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  return p->len >= 2 ? static_cast<uint16_t>((d[0] | (d[1] << 8)) & 0x0FFF) : 0;
}


// The protocol task spins for the answer to a command it has just sent
// (GKI_expect_event) while this controller answers within the kernel's
// spin cap; the round trip is measured from each write to the next Command
// Complete or Status and smoothed.
std::atomic<int64_t> g_cmd_sent_ns{0};  // the last command's write; 0 once answered
std::atomic<uint32_t> g_cmd_rtt_us{0};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void command_sent(const tHCISU_H4_CB& cb) {
  g_cmd_sent_ns.store(steady_ns(), std::memory_order_relaxed);
  const uint32_t rtt = g_cmd_rtt_us.load(std::memory_order_relaxed);
  // A slower controller is not worth the spin: the task would sleep after it anyway.
  GKI_expect_event(cb.rcv_task, rtt <= GKI_EXPECT_MAX_US ? GKI_EXPECT_MAX_US : 0);
}

void command_answered(const tHCISU_H4_CB& cb) {
  GKI_expect_event(cb.rcv_task, 0);
  const int64_t sent = g_cmd_sent_ns.exchange(0, std::memory_order_relaxed);
  if (sent == 0) return;  // no command of ours outstanding (or already answered)
  const int64_t us = (steady_ns() - sent) / 1000;
  const uint32_t sample = us > 0 ? (us < 1000000 ? static_cast<uint32_t>(us) : 1000000u) : 1u;
  // Smoothed from 0: one slow answer alone does not stop the spin.
  const uint32_t old = g_cmd_rtt_us.load(std::memory_order_relaxed);
  g_cmd_rtt_us.store((old * 7 + sample) / 8, std::memory_order_relaxed);
}

// Command Complete or Command Status (the event code after the type byte).
bool is_command_answer(const BT_HDR* p) {
  if (p->len < 1) return false;
  const uint8_t code = bt_hdr_data(p)[0];
  return code == 0x0E || code == 0x0F;
}

// Room for data after the BT_HDR of a buffer.
uint16_t buf_room(BT_HDR* p) {
  const uint16_t size = GKI_get_buf_size(p);
  return size > BT_HDR_SIZE ? static_cast<uint16_t>(size - BT_HDR_SIZE) : 0;
}

void append_byte(BT_HDR* p, uint8_t b) {
  bt_hdr_data(p)[p->len] = b;
  p->len = static_cast<uint16_t>(p->len + 1);
}

// Payload length from the header bytes of the current packet.
uint16_t payload_length(const tHCISU_H4_CB& cb) {
  hvp::ByteReader r(cb.hdr, cb.hdr_len);
  switch (cb.rcv_msg_type) {
    case HCIT_TYPE_ACL_DATA:
      r.skip(2);
      return r.u16le();
    case HCIT_TYPE_SCO_DATA:
      r.skip(2);
      return r.u8();
    case HCIT_TYPE_EVENT:
      r.skip(1);
      return r.u8();
    default:
      return 0;
  }
}

void wake_receiver(tHCISU_H4_CB& cb) {
  cb.wake_owed = 0;
  GKI_send_event(cb.rcv_task, GKI_MBOX_EVT_MASK(TASK_MBOX_0));
}

void deliver(tHCISU_H4_CB& cb) {
  BT_HDR* p = cb.p_rcv_msg;
  cb.p_rcv_msg = nullptr;
  switch (cb.rcv_msg_type) {
    case HCIT_TYPE_EVENT:
      DispHciEvt(p);
      break;
    case HCIT_TYPE_ACL_DATA: {
      std::atomic<uint8_t>& posted = g_acl_posted[acl_handle(p)];
      if (posted.load() >= HCISU_ACL_LINK_BOUND) {
        const uint32_t n = ++g_acl_link_drops;
        HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "HCIS: link 0x%03x has %u packets waiting, one dropped (%u in all)",
                        acl_handle(p), static_cast<unsigned>(HCISU_ACL_LINK_BOUND), n);
        GKI_freebuf(p);
        return;
      }
      ++posted;
      DispHciAclData(p, 1);
      DispL2CCmd(p, 1);
      break;
    }
    case HCIT_TYPE_SCO_DATA:
      DispHciScoData(p, 1);
      break;
    default:
      break;
  }
  // Withdrawn before the answer is posted, so that a command the task sends
  // on receiving it keeps its own expectation.
  if (cb.rcv_msg_type == HCIT_TYPE_EVENT && is_command_answer(p)) command_answered(cb);
  ++cb.delivered;
  // Woken once for the packets of one read (kWakeBatch at most), not per packet.
  if (GKI_send_msg_nowake(cb.rcv_task, TASK_MBOX_0, p) && ++cb.wake_owed >= kWakeBatch) wake_receiver(cb);
}

// The buffer the reassembly hook returned is L2CAP's: never freed here, the
// hook is told to drop its frame instead.
void drop_hook_buffer(BT_HDR* p) {
  const tHCISU_ACL_HOOKS* h = g_acl_hooks.load();
  if (h->drop_pkt != nullptr) h->drop_pkt(p);
}

// The largest ACL payload a receive buffer can take.
uint16_t max_acl_payload() {
  const uint16_t size = GKI_get_pool_bufsize(HCISU_ACL_POOL);
  return size > BT_HDR_SIZE + kAclHdrLen ? static_cast<uint16_t>(size - BT_HDR_SIZE - kAclHdrLen) : 0;
}

void post_hw_error(tHCISU_H4_CB& cb) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCISU_EVT_POOL));
  if (p == nullptr) p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + sizeof kHwErrorEvt));
  if (p == nullptr) p = userial_rx_reserve_buf();
  if (p == nullptr) {
    HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "HCIS: no buffer to report the line to the protocol task");
    return;
  }
  p->event = BT_EVT_TO_BTU_HCI_EVT;
  p->offset = 0;
  p->layer_specific = 0;
  p->len = sizeof kHwErrorEvt;
  std::memcpy(bt_hdr_data(p), kHwErrorEvt, sizeof kHwErrorEvt);
  GKI_send_msg(cb.rcv_task, TASK_MBOX_0, p);
}

void reset_receiver(tHCISU_H4_CB& cb);

// The stream cannot be trusted any more: drop what the port holds and what
// was part-received, and let the protocol task recover as after a hardware
// error (the device manager resets the controller).
void recover(tHCISU_H4_CB& cb) {
  reset_receiver(cb);
  userial_flush_input(cb.port);
  post_hw_error(cb);
}

void discard(tHCISU_H4_CB& cb, uint16_t n) {
  cb.rcv_len = n;
  cb.rcv_state = n != 0 ? H4_RCV_DISCARD : H4_RCV_TYPE;
}

void on_type_byte(tHCISU_H4_CB& cb, uint8_t b) {
  uint8_t pool;
  switch (b) {
    case HCIT_TYPE_EVENT:
      pool = HCISU_EVT_POOL;
      break;
    case HCIT_TYPE_ACL_DATA:
      pool = HCISU_ACL_POOL;
      break;
    case HCIT_TYPE_SCO_DATA:
      pool = HCISU_SCO_POOL;
      break;
    case HCIT_TYPE_LM_DIAG: {
      cb.rcv_msg_type = b;
      cb.rcv_len = HCIT_LM_DIAG_LENGTH;
      BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(kDiagBufSize));
      if (p == nullptr) {
        cb.rcv_state = H4_RCV_DISCARD;
        return;
      }
      p->event = 0;
      p->offset = 0;
      p->len = 0;
      p->layer_specific = 0;
      cb.p_rcv_msg = p;
      cb.rcv_state = H4_RCV_PAYLOAD;
      return;
    }
    default:
      if (trace_on()) LOGMSG_LIMITED(kTrcErr, "[hcis] Unknown HCI message type drop this byte 0x%x", b);
      return;
  }
  cb.rcv_msg_type = b;
  cb.rcv_len = hcisu_preamble_table[b - 1];
  cb.hdr_len = 0;
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(pool));
  if (p == nullptr && b == HCIT_TYPE_EVENT) p = userial_rx_reserve_buf();
  if (p == nullptr) {
    if (trace_on()) LOGMSG_LIMITED(kTrcErr, "HCIS: Unable to allocate buffer for incoming HCI message.");
    cb.rcv_state = H4_RCV_HDR_NOBUF;
    return;
  }
  p->event = hcisu_msg_evt_table[b - 1];
  p->offset = 0;
  p->len = 0;
  p->layer_specific = 0;
  cb.p_rcv_msg = p;
  cb.rcv_state = H4_RCV_HDR;
}

// The header is complete: decide where the payload goes.
void on_header_done(tHCISU_H4_CB& cb) {
  const uint16_t plen = payload_length(cb);
  if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA && plen > max_acl_payload()) {
    // No controller sends more than the host can take: the stream is out of
    // step. Skipping up to 64 KiB by length would leave the daemon deaf.
    HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "HCIS: framing error: ACL length %u above %u, line flushed, controller reset",
                    plen, max_acl_payload());
    recover(cb);
    return;
  }
  if (cb.rcv_state == H4_RCV_HDR_NOBUF) {
    discard(cb, plen);
    return;
  }
  if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA) {
    cb.p_rcv_msg = g_acl_hooks.load()->chk_pkt_start(cb.p_rcv_msg);
    if (cb.p_rcv_msg == nullptr) {
      discard(cb, plen);
      return;
    }
  }
  BT_HDR* p = cb.p_rcv_msg;
  if (static_cast<uint32_t>(p->offset) + p->len + plen > buf_room(p)) {
    // An ACL buffer is the hook's now (its held frame, or the fragment itself).
    if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA) {
      drop_hook_buffer(p);
    } else {
      GKI_freebuf(p);
    }
    cb.p_rcv_msg = nullptr;
    if (trace_on()) LOGMSG_LIMITED(kTrcErr, "HCIS: Invalid length for incoming HCI message.");
    discard(cb, plen);
    return;
  }
  if (plen == 0) {
    cb.rcv_state = H4_RCV_TYPE;
    if (cb.rcv_msg_type != HCIT_TYPE_ACL_DATA || g_acl_hooks.load()->chk_pkt_end()) {
      deliver(cb);
    } else {
      cb.p_rcv_msg = nullptr;  // L2CAP holds it until its continuations arrive
    }
    return;
  }
  cb.rcv_len = plen;
  cb.rcv_state = H4_RCV_PAYLOAD;
}

void on_payload_done(tHCISU_H4_CB& cb) {
  cb.rcv_state = H4_RCV_TYPE;
  if (cb.rcv_msg_type == HCIT_TYPE_LM_DIAG) {
    DispLMDiagEvent(cb.p_rcv_msg);
    GKI_freebuf(cb.p_rcv_msg);
    cb.p_rcv_msg = nullptr;
    return;
  }
  if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA) {
    if (g_acl_hooks.load()->chk_pkt_end()) {
      deliver(cb);
    } else {
      cb.p_rcv_msg = nullptr;  // L2CAP holds it until its continuations arrive
    }
    return;
  }
  deliver(cb);
}

void reset_receiver(tHCISU_H4_CB& cb) {
  if (cb.p_rcv_msg != nullptr) {
    // In an ACL payload the buffer came from the reassembly hook.
    if (cb.rcv_msg_type == HCIT_TYPE_ACL_DATA && cb.rcv_state == H4_RCV_PAYLOAD) {
      drop_hook_buffer(cb.p_rcv_msg);
    } else {
      GKI_freebuf(cb.p_rcv_msg);
    }
  }
  cb.p_rcv_msg = nullptr;
  cb.rcv_state = H4_RCV_TYPE;
  cb.rcv_len = 0;
  cb.hdr_len = 0;
}

// Writes type byte + packet from the byte before the data. That byte is in
// the buffer's offset area or the header's layer-specific word.
void write_h4(uint8_t type, BT_HDR* p, uint16_t len) {
  uint8_t* d = bt_hdr_data(p) - 1;
  *d = type;
  USERIAL_Write(hcisu_h4_cb.port, d, static_cast<uint16_t>(len + 1));
}

uint8_t h4_type_of(uint16_t event) {
  switch (event & BT_EVT_MASK) {
    case BT_EVT_TO_LM_HCI_CMD:
      return HCIT_TYPE_COMMAND;
    case BT_EVT_TO_LM_HCI_ACL:
      return HCIT_TYPE_ACL_DATA;
    case BT_EVT_TO_LM_HCI_SCO:
      return HCIT_TYPE_SCO_DATA;
    case BT_EVT_TO_LM_DIAG:
      return HCIT_TYPE_LM_DIAG;
    default:
      return 0;
  }
}

void hcisu_h4_send_msg_now(tHCISU_H4_CB& cb, BT_HDR* p) {
  HCILP_WakeupBTDevice(0);
  const uint8_t type = h4_type_of(p->event);
  if (type == 0 || (cb.mode & HCISU_MODE_SLIP) != 0) {
    // A packet without a wire type (or SLIP, not provided) never goes out.
    if (trace_on()) LOGMSG_LIMITED(kTrcErr, "HCIS: dropping message with event 0x%04x", p->event);
    GKI_freebuf(p);
    return;
  }
  if (type == HCIT_TYPE_ACL_DATA) {
    const uint16_t pkt_size = hcisu_acl_pkt_size();
    const uint16_t data_size = static_cast<uint16_t>(pkt_size - kAclHdrLen);
    uint16_t budget = p->layer_specific;
    if (p->len > pkt_size && data_size != 0) {
      uint8_t* d = bt_hdr_data(p);
      hvp::ByteReader hr(d, p->len);
      const uint16_t cont = static_cast<uint16_t>((hr.u16le() & ~0x3000u) | 0x1000u);
      // The first fragment's own length (L2CAP normally writes it already).
      hvp::ByteWriter(d + 2, 2).u16le(data_size);
      bool first = true;
      do {
        if (!first) DispBtSnoopAclData(bt_hdr_data(p), pkt_size, 0);
        first = false;
        write_h4(HCIT_TYPE_ACL_DATA, p, pkt_size);
        p->layer_specific = budget;
        p->offset = static_cast<uint16_t>(p->offset + data_size);
        p->len = static_cast<uint16_t>(p->len - data_size);
        // The next header overlays the last four bytes already sent.
        hvp::ByteWriter w(bt_hdr_data(p), kAclHdrLen);
        w.u16le(cont);
        w.u16le(p->len > pkt_size ? data_size : static_cast<uint16_t>(p->len - kAclHdrLen));
        if (budget != 0) {
          --budget;
          p->layer_specific = budget;
          if (budget == 0) {
            p->event = BT_EVT_TO_BTU_L2C_SEG_XMIT;
            GKI_send_msg(cb.rcv_task, TASK_MBOX_0, p);
            return;
          }
        }
      } while (p->len > pkt_size);
      DispBtSnoopAclData(bt_hdr_data(p), p->len, 0);
    }
    write_h4(HCIT_TYPE_ACL_DATA, p, p->len);
    p->layer_specific = budget;
  } else {
    // Expected before the write: the answer may come back before it returns.
    if (type == HCIT_TYPE_COMMAND) command_sent(cb);
    write_h4(type, p, p->len);
  }
  GKI_freebuf(p);
  HCILP_IsTxDoneCplted(1);
}

}  // namespace

const tHCISU_IF hcisu_h4 = {hcisu_h4_init,         hcisu_h4_open,        hcisu_h4_close,
                            hcisu_h4_send,         hcisu_h4_handle_event, hcisu_h4_recfg};
const tHCISU_CFG ksn_hcisu_h4_cfg = {USERIAL_PORT_0, USERIAL_BAUD_115200,
                                     USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_1, 0};

void hcisu_set_acl_data_size(uint16_t data_size) {
  // The controller's figure: the packet size (data + 4) must stay a u16, or
  // the fragmenter would step outside the buffer.
  constexpr uint16_t kMaxDataSize = UINT16_MAX - kAclHdrLen;
  if (data_size > kMaxDataSize) data_size = kMaxDataSize;
  g_acl_data_size.store(data_size, std::memory_order_relaxed);
}
uint16_t hcisu_acl_data_size() { return g_acl_data_size.load(std::memory_order_relaxed); }
uint16_t hcisu_acl_pkt_size() { return static_cast<uint16_t>(hcisu_acl_data_size() + kAclHdrLen); }

void hcisu_register_acl_hooks(const tHCISU_ACL_HOOKS* p_hooks) {
  g_acl_hooks.store(p_hooks != nullptr && p_hooks->chk_pkt_start != nullptr && p_hooks->chk_pkt_end != nullptr
                        ? p_hooks
                        : &kDefaultAclHooks);
}

void hcisu_acl_taken(const BT_HDR* p_buf) {
  if ((p_buf->event & BT_SUB_EVT_MASK) != LOCAL_BR_EDR_CONTROLLER_ID) return;
  std::atomic<uint8_t>& posted = g_acl_posted[acl_handle(p_buf)];
  uint8_t n = posted.load();
  // Packets the reader did not post (a test's, a reposted one) count for nothing.
  while (n > 0 && !posted.compare_exchange_weak(n, static_cast<uint8_t>(n - 1))) {
  }
}

uint32_t hcisu_acl_link_drops() { return g_acl_link_drops.load(); }

void hcisu_h4_init(uint8_t rcv_task, uint8_t own_task, uint16_t rcv_evt) {
  // The line may be open already, its reader framing in another task.
  std::lock_guard<std::recursive_mutex> l(g_rx_mu);
  for (std::atomic<uint8_t>& n : g_acl_posted) n.store(0);
  reset_receiver(hcisu_h4_cb);
  hcisu_h4_cb = {};
  hcisu_h4_cb.rcv_task = rcv_task;
  hcisu_h4_cb.own_task = own_task;
  hcisu_h4_cb.rcv_evt = rcv_evt;
  hcisu_h4_cb.rcv_state = H4_RCV_TYPE;
  // A new controller's round trip is measured anew.
  g_cmd_sent_ns.store(0);
  g_cmd_rtt_us.store(0);
}

uint8_t hcisu_h4_open(const tHCISU_CFG* p_cfg) {
  {
    std::lock_guard<std::recursive_mutex> l(g_rx_mu);
    reset_receiver(hcisu_h4_cb);  // bytes of an earlier line never join new ones
    userial_make_rx_reserve();
    // Under the lock: an open line's reader may be framing already.
    hcisu_h4_cb.port = p_cfg->port;
    hcisu_h4_cb.mode = p_cfg->mode;
    hcisu_h4_cb.cfg = *p_cfg;
    hcisu_h4_cb.init_state = HCISU_OPEN;
  }
  // The pools the line's bytes are read (pool 3) and its events framed into
  // are built now, not on the first read: laying out their memory (over
  // 400 kB, every page touched) took longer than the controller's answer to
  // the reset that read waited for.
  for (const uint8_t pool : {HCISU_ACL_POOL, HCISU_EVT_POOL}) {
    if (void* p = GKI_getpoolbuf(pool)) GKI_freebuf(p);
  }
  tUSERIAL_OPEN_CFG ucfg{p_cfg->fmt, p_cfg->baud, static_cast<uint8_t>(p_cfg->mode & HCISU_MODE_FLOW_CTRL), 0};
  USERIAL_Open(p_cfg->port, &ucfg, hcisu_h4_serial_cback);
  return 1;
}

void hcisu_h4_close() {}

uint8_t hcisu_h4_send(BT_HDR* p_msg) {
  hcisu_h4_send_msg_now(hcisu_h4_cb, p_msg);
  return 1;
}

namespace {

// Runs the receiver over the queued bytes, stopping after a batch of
// packets when `p_more` is given (set then when it stopped early): the
// task that takes the packets handles them before more are framed, so a
// read of many small packets never holds them all in buffers at once.
uint32_t receive_msgs(bool* p_more) {
  std::lock_guard<std::recursive_mutex> l(g_rx_mu);
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  uint32_t taken = 0;
  if (cb.init_state != HCISU_OPEN) return 0;
  const uint32_t delivered0 = cb.delivered;
  uint8_t b;
  while (true) {
    if (p_more != nullptr && cb.delivered - delivered0 >= kWakeBatch) {
      *p_more = true;
      break;
    }
    if (USERIAL_Read(cb.port, &b, 1) != 1) break;
    ++taken;
    if ((cb.mode & HCISU_MODE_SLIP) != 0) continue;
    switch (cb.rcv_state) {
      case H4_RCV_TYPE:
        on_type_byte(cb, b);
        break;
      case H4_RCV_HDR:
      case H4_RCV_HDR_NOBUF:
        if (cb.rcv_state == H4_RCV_HDR) append_byte(cb.p_rcv_msg, b);
        cb.hdr[cb.hdr_len++] = b;
        if (--cb.rcv_len == 0) on_header_done(cb);
        break;
      case H4_RCV_PAYLOAD: {
        BT_HDR* p = cb.p_rcv_msg;
        append_byte(p, b);
        --cb.rcv_len;
        if (cb.rcv_len != 0) {
          // The rest of the payload straight into the buffer, as much as is here.
          uint16_t got = USERIAL_Read(cb.port, bt_hdr_data(p) + p->len, cb.rcv_len);
          p->len = static_cast<uint16_t>(p->len + got);
          cb.rcv_len = static_cast<uint16_t>(cb.rcv_len - got);
          taken += got;
        }
        if (cb.rcv_len == 0) on_payload_done(cb);
        break;
      }
      case H4_RCV_DISCARD:
      default:
        if (--cb.rcv_len == 0) cb.rcv_state = H4_RCV_TYPE;
        break;
    }
  }
  if (cb.wake_owed != 0) wake_receiver(cb);
  return taken;
}

}  // namespace

uint32_t hcisu_h4_receive_msg() { return receive_msgs(nullptr); }

uint32_t hcisu_h4_handle_event(uint16_t events) {
  hcisu_h4_receive_msg();
  if ((events & HCISU_LINE_LOST_EVT) != 0 && hcisu_h4_cb.init_state == HCISU_OPEN) {
    // The reader saw the line end: what was part-received is lost, and the
    // device manager must hear that the controller is gone.
    HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "HCIS: serial line lost, reporting a hardware error");
    {
      std::lock_guard<std::recursive_mutex> l(g_rx_mu);
      reset_receiver(hcisu_h4_cb);
    }
    post_hw_error(hcisu_h4_cb);
    if (USERIAL_IsListener()) {
      // A tunnel that listens takes the next peer; the reset the protocol
      // task sends meanwhile waits in the mailbox for it.
      USERIAL_Close(hcisu_h4_cb.port);
      const tHCISU_CFG cfg = hcisu_h4_cb.cfg;
      hcisu_h4_open(&cfg);
    }
  }
  return 0;
}

void hcisu_h4_recfg(uint32_t op, const uint8_t* p_param, tHCISU_CBACK p_cback) {
  if (op == HCISU_RECFG_LPM) {
    if (p_param == nullptr) {
      HCILP_Enable(nullptr, p_cback);
    } else if (p_param[1] == 0) {
      HCILP_Disable(p_cback);
    } else {
      uint8_t block[HCISU_PARAM_LEN];
      std::memcpy(block, p_param, sizeof block);
      block[0] = hcisu_h4_cb.port;
      HCILP_Enable(block, p_cback);
    }
    return;
  }
  if (op == HCISU_RECFG_RECOVER) {
    HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "HCIS: commands keep timing out, line flushed, controller reset");
    std::lock_guard<std::recursive_mutex> l(g_rx_mu);
    recover(hcisu_h4_cb);
    if (p_cback != nullptr) p_cback(0);
    return;
  }
  if (op == HCISU_RECFG_BAUD) {
    if (p_param == nullptr) {
      if (p_cback != nullptr) p_cback(1);  // no rate to change to
      return;
    }
    hvp::ByteReader r(p_param, HCISU_PARAM_LEN);
    const uint8_t baud = r.u8();
    r.skip(3);
    const uint32_t clock = r.u32le();
    // A refused change is a failure the caller must see.
    if (HCIUTIL_UpdateBaudRate(baud, clock, p_cback) == 0 && p_cback != nullptr) p_cback(1);
    return;
  }
  if (p_cback != nullptr) p_cback(0);
}

void hcisu_h4_serial_cback(uint8_t /*port*/, uint8_t evt, void* p_data) {
  // Called by whoever reads the line (the protocol task's own wait, or the
  // reader thread) with the bytes it just queued: each packet goes straight
  // to the protocol task, never through the transport task.
  if (evt == USERIAL_RX_READY_EVT) receive_msgs(static_cast<bool*>(p_data));
}

void hcisu_write_byte(uint8_t b) { USERIAL_Write(hcisu_h4_cb.port, &b, 1); }
