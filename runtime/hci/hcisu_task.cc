// The HCI transport task (kernel task 0): writes what other tasks post to
// its mailbox 2, runs the H4 receiver when the reader signals data, and
// executes the control requests that must run where the transport lives.
#include <atomic>
#include <cstring>
#include <mutex>

#include "decoders/disp.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcilp.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_trace.h"
#include "runtime/hci/hciutil.h"
#include "runtime/hci/upio.h"
#include "runtime/hci/userial.h"

// Start-up and the exit path test this pointer, its entries and p_hcisu_cfg before use, so the
// task also runs with no interface or configuration set.
const tHCISU_IF* p_hcisu_if = &hcisu_h4;
const tHCISU_CFG* p_hcisu_cfg = &ksn_hcisu_h4_cfg;
// Any task may add or remove entries, under GKI_disable; only task 0 ticks the list, on TIMER_2.
tGKI_TIMER_LIST hcisu_quick_timer_queue;

namespace {

constexpr tBT_TRACE_TYPE kTrcApplWarn = 0x0501;
constexpr tBT_TRACE_TYPE kTrcApplDebug = 0x0504;
constexpr tBT_TRACE_TYPE kTrcHciEvent = 0x70003;

// Control messages: the header, then the request's fields.
struct tHCISU_RECFG_MSG {
  // The header stays first in each message struct: post() sends its address, and handle_msg casts
  // that address back to the whole message and frees the buffer through it.
  BT_HDR hdr;
  uint32_t op;
  uint8_t param[HCISU_PARAM_LEN];
  // Tells a null parameter block from one that is all zeros; at 0 the handler passes on nullptr.
  uint8_t has_param;
  tHCISU_CBACK p_cback;
};
struct tHCISU_BAUD_MSG {
  BT_HDR hdr;
  uint8_t baud;
  uint32_t param;
  tHCISU_CBACK p_cback;
};
struct tHCISU_LP_MSG {
  BT_HDR hdr;
  uint8_t has_param;
  uint8_t param[HCISU_PARAM_LEN];
  tHCISU_CBACK p_cback;
};
struct tHCISU_USERIAL_MSG {
  BT_HDR hdr;
  tHCISU_CBACK p_cback;
  uint8_t port;
  uint8_t op;
  uint8_t option;
};

// Drops expired entries: what the protocol task's dispatcher does for timer
// types it has no handler for.
void default_quick_timer(tGKI_TIMER_LIST* p_list) {
  if (GKI_update_timer_list(p_list, 1) == 0) return;
  GKI_disable();
  // Stops at the first entry that still has ticks left, so several entries that run out on the
  // same tick go in one pass.
  while (p_list->p_first != nullptr && p_list->p_first->ticks == 0) {
    GKI_remove_from_timer_list(p_list, p_list->p_first);
  }
  GKI_enable();
}
// Atomic because a registration may swap the handler while task 0 loads it. It never holds null:
// registering null puts the default back.
std::atomic<tHCISU_QUICK_TIMER_CBACK> g_quick_timer_cback{default_quick_timer};

uint8_t default_amp_send(uint8_t /*ctrl_id*/, BT_HDR* p_msg) {
  // The message belongs to the handler once passed, so even this default, which sends nothing,
  // must free it.
  GKI_freebuf(p_msg);
  return 0;
}
std::atomic<tHCISU_AMP_SEND> g_amp_send{default_amp_send};

template <typename T>
T* new_ctrl_msg(uint16_t event) {
  T* m = static_cast<T*>(GKI_getbuf(static_cast<uint16_t>(sizeof(T))));
  if (m == nullptr) return nullptr;
  // Zeroing gives has_param 0 and a null callback, which the requests without parameters rely on.
  std::memset(m, 0, sizeof(T));
  m->hdr.event = event;
  return m;
}

bool is_packet_class(uint16_t cls) {
  return cls == BT_EVT_TO_LM_HCI_CMD || cls == BT_EVT_TO_LM_HCI_ACL || cls == BT_EVT_TO_LM_HCI_SCO ||
         cls == BT_EVT_TO_LM_DIAG;
}

void power_off_lines() {
  UPIO_Set(UPIO_GENERAL, HCILP_BT_POWER_GPIO, UPIO_OFF);
  UPIO_Set(UPIO_GENERAL, HCILP_BT_WAKE_GPIO, UPIO_OFF);
}

void hcisu_userial_op(const tHCISU_USERIAL_MSG* m) {
  if (hcisu_hci_trace_level() > 3)
    LogMsg(kTrcHciEvent, "hcisu_userial_op( port: %d, op: %d, option: %d)", m->port, m->op, m->option);
  if (m->op == HCISU_USERIAL_OP_CLOSE) {
    // Option 1 also drops the power and wake lines, before the port is closed.
    if (m->option == 1) power_off_lines();
    USERIAL_Close(m->port);
  } else if (appl_trace_level_get() > 1) {
    LogMsg(kTrcApplWarn, "hcisu_userial_op(): unknown op: %d", m->op);
  }
  if (m->p_cback != nullptr) m->p_cback(1);
}

// Runs in task 0 with g_tx_mu held. A packet passes to its sender and returns early, while a
// control message is freed at the end, so its callback must not keep pointers into it. A callback
// may call ksn_hcisu_send, because direct_send turns task 0 away before it touches the mutex.
void handle_msg(BT_HDR* p) {
  const uint16_t cls = p->event & BT_EVT_MASK;
  if (is_packet_class(cls)) {
    // The event holds both packet class and controller id, so the id is taken out before the event
    // is cut down to the class.
    const uint8_t id = static_cast<uint8_t>(p->event & BT_SUB_EVT_MASK);
    p->event = cls;
    if (id != LOCAL_BR_EDR_CONTROLLER_ID) {
      hcisu_amp_send(id, p);
    } else if (p_hcisu_if != nullptr && p_hcisu_if->send != nullptr) {
      p_hcisu_if->send(p);
    } else {
      GKI_freebuf(p);
    }
    return;
  }
  switch (p->event) {
    case BT_EVT_HCISU_RECFG: {
      auto* m = reinterpret_cast<tHCISU_RECFG_MSG*>(p);
      if (p_hcisu_if != nullptr && p_hcisu_if->recfg != nullptr)
        p_hcisu_if->recfg(m->op, m->has_param ? m->param : nullptr, m->p_cback);
      break;
    }
    case BT_EVT_HCISU_UPDATE_BAUDRATE: {
      auto* m = reinterpret_cast<tHCISU_BAUD_MSG*>(p);
      // A return of 0 means that no completion will follow, so the failure code 1 is given here.
      // After a return of 1 the completion runs the callback, and calling it here too would report
      // twice.
      if (HCIUTIL_UpdateBaudRate(m->baud, m->param, m->p_cback) == 0 && m->p_cback != nullptr) m->p_cback(1);
      break;
    }
    case BT_EVT_HCISU_LP_ENABLE: {
      auto* m = reinterpret_cast<tHCISU_LP_MSG*>(p);
      HCILP_Enable(m->has_param ? m->param : nullptr, m->p_cback);
      break;
    }
    case BT_EVT_HCISU_LP_DISABLE:
      HCILP_Disable(reinterpret_cast<tHCISU_LP_MSG*>(p)->p_cback);
      break;
    case BT_EVT_HCISU_LP_APP_SLEEPING:
      HCILP_AppSleeping();
      break;
    case BT_EVT_HCISU_LP_ALLOW_BT_SLEEP:
      HCILP_AllowBTDeviceSleep();
      break;
    case BT_EVT_HCISU_LP_WAKEUP_HOST:
      HCILP_WakeupHost();
      break;
    case BT_EVT_HCISU_START_QUICK_TIMER:
      // Asked for by ksn_hcisu_start_quick_timer when another task put the first entry in the
      // list.
      GKI_start_timer(TIMER_2, 1, TRUE);
      break;
    case BT_EVT_HCISU_USERIAL_OPER:
      hcisu_userial_op(reinterpret_cast<tHCISU_USERIAL_MSG*>(p));
      break;
    default:
      break;
  }
  // Unknown events end here too, so they do not leak their buffer.
  GKI_freebuf(p);
}

// Commands and ACL data may be written by the sending task itself (saving
// the transport task's wake-up on every packet) when nothing is queued
// before them and the line takes them now. Every write, and every change of the line, runs
// under g_tx_mu; g_queued counts what post() put in mailbox 2 and task 0
// has not handled yet, so a direct write never overtakes a queued packet.
std::mutex g_tx_mu;
std::atomic<int> g_queued{0};
bool g_direct_ok = false;  // under g_tx_mu: task 0 runs with the transport open

void post(BT_HDR* p) {
  // Counted before sending. The other way round, task 0 could handle the message while the count
  // is still 0, handled_one would leave it at 0, and the late increment would keep it at 1 and
  // block direct writes from then on.
  ++g_queued;
  GKI_send_msg(HCI_TASK, HCISU_MBOX, p);
}

// Only messages post() counted are uncounted (tests also send directly).
void handled_one() {
  int n = g_queued.load();
  // A failed exchange reloads n, so a post() in between is not lost, and the test against 0 keeps
  // the count from going negative.
  while (n > 0 && !g_queued.compare_exchange_weak(n, n - 1)) {
  }
}

bool direct_send(BT_HDR* p) {
  // Task 0 may already hold g_tx_mu here, for instance in a callback run by handle_msg, and a
  // std::mutex must not be locked again by its owner.
  if (GKI_get_taskid() == HCI_TASK) return false;
  // Only tried, so a sender does not wait for task 0 to finish a write. On false the caller still
  // owns the packet and posts it.
  std::unique_lock<std::mutex> l(g_tx_mu, std::try_to_lock);
  // Task 0 busy, something queued, sleep mode (its wake-ups run in task 0),
  // or a line that would make the sender wait: the mailbox way.
  if (!l.owns_lock() || !g_direct_ok || g_queued.load() != 0 || HCILP_IsEnabled() || !USERIAL_WriteReady()) {
    return false;
  }
  // The same cut to the class that handle_msg makes for a queued packet.
  p->event &= BT_EVT_MASK;
  p_hcisu_if->send(p);
  return true;
}

bool quick_timer_list_empty() {
  GKI_disable();
  const bool empty = hcisu_quick_timer_queue.p_first == nullptr;
  GKI_enable();
  return empty;
}

// A control message's optional parameter block and callback, then posted.
template <typename T>
uint8_t post_ctrl(T* m, const uint8_t* p_param, tHCISU_CBACK p_cback) {
  if (p_param != nullptr) {
    // Copies a fixed HCISU_PARAM_LEN bytes: the caller's block must be at least that long, and may
    // be reused once this returns.
    std::memcpy(m->param, p_param, HCISU_PARAM_LEN);
    m->has_param = 1;
  }
  m->p_cback = p_cback;
  post(&m->hdr);
  return 1;
}

}  // namespace

void ksn_hcisu_register_quick_timer_cback(tHCISU_QUICK_TIMER_CBACK p_cback) {
  g_quick_timer_cback.store(p_cback != nullptr ? p_cback : default_quick_timer);
}

void hcisu_register_amp_send(tHCISU_AMP_SEND p_send) { g_amp_send.store(p_send != nullptr ? p_send : default_amp_send); }

uint8_t hcisu_amp_send(uint8_t ctrl_id, BT_HDR* p_msg) { return g_amp_send.load()(ctrl_id, p_msg); }

void ksn_hcisu_init() {
  if (p_hcisu_if == nullptr) return;
  if (p_hcisu_if->init != nullptr) p_hcisu_if->init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
  if (p_hcisu_if->open != nullptr && p_hcisu_cfg != nullptr) p_hcisu_if->open(p_hcisu_cfg);
}

void ksn_hcisu_task(void* /*p_arg*/) {
  GKI_init_timer_list(&hcisu_quick_timer_queue);
  ksn_hcisu_init();
  // Started even with an empty list; the first tick then finds nothing queued and the loop stops
  // it again.
  GKI_start_timer(TIMER_2, 1, TRUE);
  GKI_send_event(BTU_TASK, HCISU_BTU_START_EVT);

  {
    std::lock_guard<std::mutex> l(g_tx_mu);
    // Set only after init and open, so earlier packets take the mailbox. direct_send relies on
    // this flag when it calls send without testing the table again.
    g_direct_ok = p_hcisu_if != nullptr && p_hcisu_if->send != nullptr;
  }

  uint32_t timeout = 0;
  for (;;) {
    // A result of 0 is passed to handle_event as well, and what handle_event last returned stays
    // the timeout of the following waits.
    const tGKI_EVENT_MASK ev = GKI_wait(GKI_ALL_EVT_MASK, timeout);
    if (ev == 0 || (ev & (HCISU_RX_EVT | HCISU_LINE_LOST_EVT)) != 0) {
      // It may close and reopen the line.
      std::lock_guard<std::mutex> l(g_tx_mu);
      if (p_hcisu_if != nullptr && p_hcisu_if->handle_event != nullptr) timeout = p_hcisu_if->handle_event(ev);
    }
    // Tested before the mailbox, so messages that arrive together with the shutdown are left for
    // the drain below.
    if ((ev & GKI_SHUTDOWN_EVT) != 0) break;
    if ((ev & HCISU_MBOX_EVT) != 0) {
      for (;;) {
        // One hold covers reading, handling and uncounting a message. A direct sender therefore
        // finds either the lock taken or the packet already written, and the lock is free between
        // messages.
        std::lock_guard<std::mutex> l(g_tx_mu);
        BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(HCISU_MBOX));
        if (p == nullptr) break;
        handle_msg(p);
        handled_one();
      }
    }
    if ((ev & TIMER_2_EVT_MASK) != 0) {
      // Other tasks change the list under the kernel lock: so is its head read.
      if (!quick_timer_list_empty()) g_quick_timer_cback.load()(&hcisu_quick_timer_queue);
      // Looked at again because the handler may have emptied the list. An entry another task adds
      // right after this test is not stranded: that task saw an empty list and posts a start
      // request, which a later pass handles.
      if (quick_timer_list_empty()) GKI_stop_timer(TIMER_2);
    }
  }

  std::lock_guard<std::mutex> l(g_tx_mu);
  // Taking the lock waits for a direct write in progress, and clearing the flag turns later ones
  // away before the port is closed.
  g_direct_ok = false;
  // Queued packets are not sent after shutdown.
  while (void* p = GKI_read_mbox(HCISU_MBOX)) {
    // Control requests still queued are freed as well, without running their callbacks.
    GKI_freebuf(p);
    handled_one();
  }
  power_off_lines();
  if (p_hcisu_cfg != nullptr) USERIAL_Close(p_hcisu_cfg->port);
  if (appl_trace_level_get() > 4) LogMsg(kTrcApplDebug, "hcisu_task EXIT");
}

uint8_t ksn_hcisu_send(BT_HDR* p_msg, uint16_t event) {
  p_msg->event = event;
  // Traced before sending, because after direct_send or post the buffer may already be written and
  // freed.
  switch (event & BT_EVT_MASK) {
    case BT_EVT_TO_LM_HCI_CMD:
      DispHciCmd(p_msg);
      break;
    case BT_EVT_TO_LM_HCI_ACL:
      DispL2CCmd(p_msg, 0);
      DispHciAclData(p_msg, 0);
      break;
    case BT_EVT_TO_LM_HCI_SCO:
      DispHciScoData(p_msg, 0);
      break;
    default:
      break;
  }
  const uint8_t id = static_cast<uint8_t>(event & BT_SUB_EVT_MASK);
  if (id == LOCAL_BR_EDR_CONTROLLER_ID) {
    const uint16_t cls = event & BT_EVT_MASK;
    // SCO and diagnostic packets always take the mailbox. The event still carries the controller
    // id when posted, since handle_msg needs it to choose the way out.
    if ((cls == BT_EVT_TO_LM_HCI_CMD || cls == BT_EVT_TO_LM_HCI_ACL) && direct_send(p_msg)) return 1;
    post(p_msg);
    return 1;
  }
  // Packets for another controller go to its handler in the caller's own task, and the handler's
  // result is returned.
  p_msg->event = static_cast<uint16_t>(event & BT_EVT_MASK);
  return hcisu_amp_send(id, p_msg);
}

uint8_t ksn_hcisu_reconfig(uint32_t op, const uint8_t* p_param, tHCISU_CBACK p_cback) {
  // With nothing to reconfigure, the callback runs at once in the caller's task with 0. When no
  // buffer is left, the return is 0 and the callback is not run.
  if (p_hcisu_if == nullptr || p_hcisu_if->recfg == nullptr) {
    if (p_cback != nullptr) p_cback(0);
    return 1;
  }
  auto* m = new_ctrl_msg<tHCISU_RECFG_MSG>(BT_EVT_HCISU_RECFG);
  if (m == nullptr) return 0;
  m->op = op;
  return post_ctrl(m, p_param, p_cback);
}

uint8_t ksn_hcisu_lp_enable(const uint8_t* p_param, tHCISU_CBACK p_cback) {
  auto* m = new_ctrl_msg<tHCISU_LP_MSG>(BT_EVT_HCISU_LP_ENABLE);
  if (m == nullptr) return 0;
  return post_ctrl(m, p_param, p_cback);
}

uint8_t ksn_hcisu_lp_disable(tHCISU_CBACK p_cback) {
  auto* m = new_ctrl_msg<tHCISU_LP_MSG>(BT_EVT_HCISU_LP_DISABLE);
  if (m == nullptr) return 0;
  return post_ctrl(m, nullptr, p_cback);
}

namespace {
void post_bare(uint16_t event) {
  // With no buffer the request is dropped silently, as these calls return nothing.
  if (auto* m = new_ctrl_msg<tHCISU_LP_MSG>(event)) post(&m->hdr);
}
}  // namespace

void ksn_hcisu_lp_allow_bt_device_sleep() { post_bare(BT_EVT_HCISU_LP_ALLOW_BT_SLEEP); }
void ksn_hcisu_lp_app_sleeping() { post_bare(BT_EVT_HCISU_LP_APP_SLEEPING); }
void ksn_hcisu_lp_wakeup_host() { post_bare(BT_EVT_HCISU_LP_WAKEUP_HOST); }

// A return of 1 only means the request was queued; whether the rate changed comes through p_cback.
uint8_t ksn_hcisu_update_baud_rate(uint8_t baud, uint32_t param, tHCISU_CBACK p_cback) {
  auto* m = new_ctrl_msg<tHCISU_BAUD_MSG>(BT_EVT_HCISU_UPDATE_BAUDRATE);
  if (m == nullptr) return 0;
  m->baud = baud;
  m->param = param;
  m->p_cback = p_cback;
  post(&m->hdr);
  return 1;
}

uint8_t ksn_hcisu_userial_oper(tHCISU_CBACK p_cback, uint8_t port, uint8_t op, uint8_t option) {
  auto* m = new_ctrl_msg<tHCISU_USERIAL_MSG>(BT_EVT_HCISU_USERIAL_OPER);
  if (m == nullptr) return 0;
  m->p_cback = p_cback;
  m->port = port;
  m->op = op;
  m->option = option;
  post(&m->hdr);
  return 1;
}

void ksn_hcisu_start_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, uint32_t ticks) {
  GKI_disable();
  // Read before the removal below. Restarting the only entry thus counts as not empty, and
  // TIMER_2, still running for it, is not started again.
  const bool was_empty = hcisu_quick_timer_queue.p_first == nullptr;
  // An entry already queued is taken out first, so a restart replaces its time instead of linking
  // it twice.
  if (p_tle->in_use) GKI_remove_from_timer_list(&hcisu_quick_timer_queue, p_tle);
  p_tle->event = type;
  p_tle->ticks = static_cast<int32_t>(ticks);
  GKI_add_to_timer_list(&hcisu_quick_timer_queue, p_tle);
  GKI_enable();
  if (!was_empty) return;
  // Only task 0 starts TIMER_2; other tasks ask it to by message.
  if (GKI_get_taskid() == HCI_TASK) {
    GKI_start_timer(TIMER_2, 1, TRUE);
  } else if (auto* m = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)))) {
    m->event = BT_EVT_HCISU_START_QUICK_TIMER;
    m->len = m->offset = m->layer_specific = 0;
    post(m);
  }
}

void ksn_hcisu_stop_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  GKI_disable();
  if (p_tle->in_use) GKI_remove_from_timer_list(&hcisu_quick_timer_queue, p_tle);
  const bool empty = hcisu_quick_timer_queue.p_first == nullptr;
  GKI_enable();
  // Another task leaves TIMER_2 running, and the next tick in task 0 finds the list empty and
  // stops it.
  if (empty && GKI_get_taskid() == HCI_TASK) GKI_stop_timer(TIMER_2);
}

void ksn_hcisu_reset_slip() {}
void ksn_hcisu_lp_h4ibss_evt() {}
