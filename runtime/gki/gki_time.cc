// Countdown timers, the tick bookkeeping and delta timer lists.
#include <sys/times.h>

#include <cstdio>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"

namespace {

// Reads and writes through this need the kernel lock. gki_any_timer_running takes no lock itself,
// so its callers in this file hold it already.
inline tGKI_COM_CB& com() { return gki_cb.com; }

constexpr tBT_TRACE_TYPE kGkiError = bt_trace_type(TRACE_LAYER_GKI, TRACE_ORG_STACK, TRACE_TYPE_ERROR);

// The tick stops this many ticks after the last timer stopped. Call under the lock.
void start_stop_grace() {
  // A grace count already under way is left alone, so stopping further timers does not prolong it.
  if (com().p_tick_cb != nullptr && com().system_tick_running && com().OSTicksTilStop == 0) {
    com().OSTicksTilStop = GKI_TIMER_STOP_GRACE_TICKS;
    // The tick may be asleep towards the timer just stopped.
    if (com().p_tick_elapsed != nullptr) gki_tick_kick();
  }
}

void record_timer_queue(tGKI_TIMER_LIST* p_list) {
  // The whole table is searched before a slot is taken, because forget_timer_queue leaves holes
  // and a free slot may come before the list's own entry.
  for (auto* q : com().timer_queues)
    if (q == p_list) return;
  for (auto*& q : com().timer_queues) {
    if (q == nullptr) {
      q = p_list;
      return;
    }
  }
}

void timer_update_locked(int32_t ticks_since_last_update);

// Brings the countdown up to now before a timer is started or stopped:
// the tick does not count while it sleeps towards the next expiry.
void catch_up_locked() {
  if (com().p_tick_elapsed == nullptr || !com().system_tick_running) return;
  // Reading the elapsed ticks also moves the tick's base on, so they must be handed to
  // timer_update_locked here or they would drop out of the countdown.
  const int32_t n = com().p_tick_elapsed();
  if (n > 0) timer_update_locked(n);
}

void forget_timer_queue(tGKI_TIMER_LIST* p_list) {
  for (auto*& q : com().timer_queues)
    if (q == p_list) q = nullptr;
}

}  // namespace

// Clears the tick callback and p_tick_elapsed too, so both have to be set after this call. Until a
// callback is registered, starting a timer records it but turns no tick on.
void gki_timers_init() {
  GkiLock lock;
  for (uint8_t t = 0; t < GKI_MAX_TASKS; t++) {
    for (uint8_t n = 0; n < GKI_NUM_TIMERS; n++) {
      com().OSTaskTmr[t][n] = 0;
      com().OSTaskTmrR[t][n] = 0;
    }
  }
  com().OSNumOrigTicks = 0;
  com().OSTicksTilExp = 0;
  com().OSTicksTilStop = 0;
  com().timer_nesting = 0;
  com().system_tick_running = 0;
  com().p_tick_cb = nullptr;
  com().p_tick_elapsed = nullptr;
  for (auto*& q : com().timer_queues) q = nullptr;
}

bool gki_any_timer_running() {
  for (const auto& task : com().OSTaskTmr)
    for (int32_t v : task)
      if (v > 0) return true;
  return false;
}

uint32_t GKI_get_tick_count() { return gki_cb.OSTicks.load(); }
uint32_t GKI_get_os_tick_count() { return gki_cb.OSTicks.load(); }

// The callback runs with the kernel lock held: TRUE from GKI_start_timer when the first timer
// starts, FALSE from timer_update_locked when the grace has run out. Registering it does not turn
// the tick on for a timer that is already running.
void GKI_timer_queue_register_callback(SYSTEM_TICK_CBACK p_callback) {
  GkiLock lock;
  com().p_tick_cb = p_callback;
}

void GKI_start_timer(uint8_t tnum, int32_t ticks, BOOLEAN is_continuous) {
  uint8_t task_id = gki_self_task_id();
  // Timers belong to their task; other threads post a request to it instead.
  if (task_id >= GKI_MAX_TASKS || tnum >= GKI_NUM_TIMERS) return;
  // At least 1, since a stored value of 0 means stopped and a reload of 0 means one-shot.
  if (ticks <= 0) ticks = 1;
  int32_t reload = is_continuous ? ticks : 0;

  GkiLock lock;
  // Must come before the elapsed time is worked out below, or the new timer would be shortened by
  // ticks not yet counted.
  catch_up_locked();
  if (!gki_any_timer_running()) {
    if (com().OSTicksTilStop != 0) {
      com().OSTicksTilStop = 0;  // the tick is still on
    } else if (com().p_tick_cb != nullptr && !com().system_tick_running) {
      com().system_tick_running = 1;
      com().p_tick_cb(TRUE);
    }
  }
  // Stored timer values count from the start of the current countdown, not from now, because
  // expiry subtracts the whole span from each of them. With a countdown of 10 and 6 ticks left, 4
  // have elapsed, so a new timer of 3 is stored as 7. The sums are 64-bit so that they can be
  // clamped instead of overflowing.
  int64_t elapsed = static_cast<int64_t>(com().OSNumOrigTicks) - com().OSTicksTilExp;
  int64_t value = static_cast<int64_t>(ticks) + elapsed;
  if (value > GKI_MAX_INT32) value = GKI_MAX_INT32;
  com().OSTaskTmr[task_id][tnum] = static_cast<int32_t>(value);
  com().OSTaskTmrR[task_id][tnum] = reload;
  // The new timer is due first, or no countdown is pending. In the example above the countdown
  // becomes 7 with 3 left; at expiry the span is 7, and a timer stored as 10 keeps its remaining
  // 3.
  if (ticks < com().OSTicksTilExp || com().OSTicksTilExp <= 0) {
    int64_t orig = elapsed + ticks;
    com().OSNumOrigTicks = orig > GKI_MAX_INT32 ? GKI_MAX_INT32 : static_cast<int32_t>(orig);
    com().OSTicksTilExp = ticks;
    if (com().system_tick_running) gki_tick_kick();
  }
}

void gki_stop_task_timers(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  GkiLock lock;
  catch_up_locked();
  // Remembered so that a task ending without a running timer does not start the stop grace.
  bool was_running = false;
  for (uint8_t n = 0; n < GKI_NUM_TIMERS; n++) {
    if (com().OSTaskTmr[task_id][n] > 0) was_running = true;
    com().OSTaskTmr[task_id][n] = 0;
    com().OSTaskTmrR[task_id][n] = 0;
  }
  if (was_running && !gki_any_timer_running()) start_stop_grace();
}

void GKI_stop_timer(uint8_t tnum) {
  uint8_t task_id = gki_self_task_id();
  if (task_id >= GKI_MAX_TASKS || tnum >= GKI_NUM_TIMERS) return;
  GkiLock lock;
  catch_up_locked();
  // The current countdown is not recomputed. If other timers remain, the tick still comes at the
  // old expiry, skips this one because it is 0, and sets the next expiry from the rest.
  com().OSTaskTmr[task_id][tnum] = 0;
  com().OSTaskTmrR[task_id][tnum] = 0;
  if (!gki_any_timer_running()) start_stop_grace();
}

void GKI_timer_update(int32_t ticks_since_last_update) {
  GkiLock lock;
  timer_update_locked(ticks_since_last_update);
}

namespace {

// Advances the tick count and the countdown, ends the stop grace, and at expiry posts the timer
// events and picks the next countdown. The caller holds the kernel lock.
void timer_update_locked(int32_t ticks_since_last_update) {
  gki_cb.OSTicks.fetch_add(static_cast<uint32_t>(ticks_since_last_update));
  com().OSTicksTilExp -= ticks_since_last_update;
  // A call made from within the callback or event posting below only counts its ticks; it must not
  // walk the timers while the outer call is changing them.
  if (com().timer_nesting) {
    return;
  }
  com().timer_nesting = 1;

  // No timer runs during the grace, as GKI_start_timer cancels it, so returning early once the
  // tick is off skips no expiry.
  if (com().OSTicksTilStop != 0) {
    if (static_cast<uint32_t>(ticks_since_last_update) >= com().OSTicksTilStop) {
      com().system_tick_running = 0;
      if (com().p_tick_cb != nullptr) com().p_tick_cb(FALSE);
      com().OSTicksTilStop = 0;
      com().timer_nesting = 0;
      return;
    }
    com().OSTicksTilStop -= static_cast<uint32_t>(ticks_since_last_update);
  }

  if (com().OSTicksTilExp > 0) {
    com().timer_nesting = 0;
    return;
  }

  // Ticks since the countdown began, including any overshoot: a countdown of 10 that is 2 ticks
  // late has -2 left and gives a span of 12.
  int32_t span = com().OSNumOrigTicks - com().OSTicksTilExp;
  int32_t next_expiration = GKI_MAX_INT32;
  static constexpr tGKI_EVENT_MASK kTimerEvt[GKI_NUM_TIMERS] = {TIMER_0_EVT_MASK, TIMER_1_EVT_MASK,
                                                                TIMER_2_EVT_MASK};
  for (uint8_t t = 0; t < GKI_MAX_TASKS; t++) {
    for (uint8_t n = 0; n < GKI_NUM_TIMERS; n++) {
      int32_t& tmr = com().OSTaskTmr[t][n];
      if (tmr <= 0) continue;
      tmr -= span;
      if (tmr <= 0) {
        // Posting under the global lock is allowed: events have their own mutex.
        GKI_send_event(t, kTimerEvt[n]);
        // A repeating timer starts a full period again from now, with one event per update however
        // late it is. A one-shot timer gets 0 and is stopped.
        tmr = com().OSTaskTmrR[t][n];
      }
      if (tmr > 0 && tmr < next_expiration) next_expiration = tmr;
    }
  }
  if (next_expiration == GKI_MAX_INT32) {
    com().OSNumOrigTicks = 0;
    com().OSTicksTilExp = 0;
    // A one-shot timer that expired is as good as stopped: let the tick rest.
    start_stop_grace();
  } else {
    // The remaining values now count from this moment, so both fields start equal and the elapsed
    // time is 0.
    com().OSNumOrigTicks = next_expiration;
    com().OSTicksTilExp = next_expiration;
  }
  com().timer_nesting = 0;
}

}  // namespace

// The value is as of the last update; ticks slept through since then are not counted. It may be 0
// or negative when no countdown is pending.
int32_t GKI_ready_to_sleep() {
  GkiLock lock;
  int32_t v = com().OSTicksTilExp;
  return v;
}

// Looks at the recorded lists, not at their entries: a list is recorded when an entry is added and
// forgotten when its last entry is removed.
BOOLEAN GKI_timer_queue_empty() {
  GkiLock lock;
  BOOLEAN empty = TRUE;
  for (auto* q : com().timer_queues)
    if (q != nullptr) empty = FALSE;
  return empty;
}

void GKI_get_time_stamp(char* tbuf) {
  if (tbuf == nullptr) return;
  uint32_t ticks = static_cast<uint32_t>(times(nullptr));
  gki_cb.OSTicks.store(ticks);
  // hours (mod 100), minutes, seconds, hundredths of the tick count
  uint32_t cs = ticks % 100;
  uint32_t s = ticks / 100;
  // The text takes 12 characters and a terminator, so the caller's buffer needs 13 bytes. At 100
  // ticks a second, 366123 ticks are 3661 seconds and 23 hundredths, written as "01:01:01:23:".
  std::snprintf(tbuf, 13, "%02u:%02u:%02u:%02u:", (s / 3600) % 100, (s / 60) % 60, s % 60, cs);
}

// ---------------------------------------------------------------------------
// Timer lists
// ---------------------------------------------------------------------------

void GKI_init_timer_list(tGKI_TIMER_LIST* p_timer_listq) {
  if (p_timer_listq == nullptr) return;
  GkiLock lock;
  p_timer_listq->p_first = nullptr;
  p_timer_listq->p_last = nullptr;
  p_timer_listq->last_ticks = 0;
}

void GKI_init_timer_list_entry(tGKI_TIMER_LIST_ENTRY* p_tle) {
  if (p_tle == nullptr) return;
  GkiLock lock;
  p_tle->p_next = nullptr;
  p_tle->p_prev = nullptr;
  p_tle->ticks = GKI_UNUSED_LIST_ENTRY;
  p_tle->in_use = 0;
}

// The caller puts the timeout in the entry's ticks first. Once listed, ticks holds only the
// distance from the entry before it, and last_ticks holds the total up to the last entry. Timeouts
// 5 and 8 are kept as 5 and 3 with a total of 8. A negative timeout is ignored.
void GKI_add_to_timer_list(tGKI_TIMER_LIST* p_timer_listq, tGKI_TIMER_LIST_ENTRY* p_tle) {
  if (p_timer_listq == nullptr || p_tle == nullptr) return;
  GkiLock lock;
  int32_t timeout = p_tle->ticks;
  if (timeout < 0) {
    return;
  }
  tGKI_TIMER_LIST& l = *p_timer_listq;
  // Adding an entry that is already listed would tie the list into a loop:
  // restart it instead. Its delta was overwritten by the new timeout, so it
  // is recovered from the list's total first.
  if (p_tle->in_use) {
    int32_t others = 0;
    bool member = false;
    for (tGKI_TIMER_LIST_ENTRY* p = l.p_first; p != nullptr; p = p->p_next) {
      if (p == p_tle) member = true;
      else others += p->ticks;
    }
    if (!member) {  // listed elsewhere: leave both lists intact
      return;
    }
    // In a list of 5 and 3 with total 8, restarting the second entry recovers 8 - 5 = 3. Removal
    // passes this delta to the next entry or takes it off the total, so the new timeout there
    // would shift the others. Removal takes the kernel lock again, so the lock has to nest.
    p_tle->ticks = l.last_ticks > others ? l.last_ticks - others : 0;
    GKI_remove_from_timer_list(p_timer_listq, p_tle);
  }
  if (timeout >= l.last_ticks || l.p_first == nullptr) {
    p_tle->p_prev = l.p_last;
    p_tle->p_next = nullptr;
    if (l.p_last != nullptr) l.p_last->p_next = p_tle;
    else l.p_first = p_tle;
    l.p_last = p_tle;
    // The first entry has none before it, so it keeps its full timeout.
    p_tle->ticks = timeout - (l.p_first == p_tle ? 0 : l.last_ticks);
    l.last_ticks = timeout;
  } else {
    tGKI_TIMER_LIST_ENTRY* p = l.p_first;
    // Adding 6 to 5 and 3 passes the 5, leaving 1, and stops at the 3, which becomes 2: the list
    // is then 5, 1, 2 and its total stays 8. An equal timeout goes in front of the existing entry
    // here, but behind it when it equals the list's total.
    while (p != nullptr && timeout > p->ticks) {
      if (p->ticks > 0) timeout -= p->ticks;
      p = p->p_next;
    }
    if (p == nullptr) {  // deltas and last ticks disagree: append
      p_tle->p_prev = l.p_last;
      p_tle->p_next = nullptr;
      l.p_last->p_next = p_tle;
      l.p_last = p_tle;
      p_tle->ticks = timeout;
      l.last_ticks += timeout;
    } else {
      p_tle->p_next = p;
      p_tle->p_prev = p->p_prev;
      if (p->p_prev != nullptr) p->p_prev->p_next = p_tle;
      else l.p_first = p_tle;
      p->p_prev = p_tle;
      p_tle->ticks = timeout;
      p->ticks -= timeout;
    }
  }
  p_tle->in_use = 1;
  record_timer_queue(p_timer_listq);
}

void GKI_remove_from_timer_list(tGKI_TIMER_LIST* p_timer_listq, tGKI_TIMER_LIST_ENTRY* p_tle) {
  if (p_timer_listq == nullptr || p_tle == nullptr) return;
  GkiLock lock;
  tGKI_TIMER_LIST& l = *p_timer_listq;
  if (!p_tle->in_use || l.p_first == nullptr) {
    return;
  }
  // Only an entry that really is linked into this list is taken out.
  bool linked = (p_tle->p_prev != nullptr ? p_tle->p_prev->p_next == p_tle : l.p_first == p_tle) &&
                (p_tle->p_next != nullptr ? p_tle->p_next->p_prev == p_tle : l.p_last == p_tle);
  if (!linked) {
    return;
  }
  // The next entry takes over the removed delta so that it still expires at the same time: taking
  // the 1 out of 5, 1, 2 leaves 5, 3. Without a next entry the total shrinks instead.
  if (p_tle->p_next != nullptr) p_tle->p_next->ticks += p_tle->ticks;
  else l.last_ticks -= p_tle->ticks;

  if (p_tle->p_prev != nullptr) p_tle->p_prev->p_next = p_tle->p_next;
  else l.p_first = p_tle->p_next;
  if (p_tle->p_next != nullptr) p_tle->p_next->p_prev = p_tle->p_prev;
  else l.p_last = p_tle->p_prev;
  if (l.p_first == nullptr) {
    l.last_ticks = 0;
    forget_timer_queue(p_timer_listq);
  }

  p_tle->p_next = nullptr;
  p_tle->p_prev = nullptr;
  p_tle->ticks = GKI_UNUSED_LIST_ENTRY;
  p_tle->in_use = 0;
}

// Returns how many entries have expired but unlinks none. An expired entry stays at the front with
// 0 ticks and is counted again on each call until it is removed.
uint16_t GKI_update_timer_list(tGKI_TIMER_LIST* p_timer_listq, int32_t num_units_since_last_update) {
  if (p_timer_listq == nullptr) return 0;
  GkiLock lock;
  uint16_t num_time_out = 0;
  tGKI_TIMER_LIST_ENTRY* p = p_timer_listq->p_first;
  while (p != nullptr && p->ticks <= 0) {
    num_time_out++;
    p = p->p_next;
  }
  int32_t rem = num_units_since_last_update;
  // Each entry uses up its own delta and passes the rest on. For 5, 1, 2 and 7 units, the first
  // two drop to 0, the third to 1, and 2 is returned.
  while (p != nullptr && rem > 0) {
    int32_t d = p->ticks;
    p->ticks -= rem;
    if (p->ticks <= 0) {
      p->ticks = 0;
      num_time_out++;
    }
    rem -= d;
    p = p->p_next;
  }
  if (p_timer_listq->last_ticks > 0) {
    p_timer_listq->last_ticks -= num_units_since_last_update;
    if (p_timer_listq->last_ticks < 0) p_timer_listq->last_ticks = 0;
  }
  return num_time_out;
}

// Adds the deltas up to and including the target: for 5, 1, 2 the third entry has 8 ticks left. A
// result of 0 can mean expired as well as not found.
int32_t GKI_get_remaining_ticks(tGKI_TIMER_LIST* p_timer_listq, tGKI_TIMER_LIST_ENTRY* p_target_tle) {
  if (p_timer_listq == nullptr || p_target_tle == nullptr) return 0;
  GkiLock lock;
  if (!p_target_tle->in_use) {
    // Released before logging, so other threads do not wait for the kernel lock while the message
    // is written.
    lock.unlock();
    LogMsg(kGkiError, "GKI_get_remaining_ticks: timer entry is not active");
    return 0;
  }
  int32_t rem = 0;
  for (tGKI_TIMER_LIST_ENTRY* p = p_timer_listq->p_first; p != nullptr; p = p->p_next) {
    rem += p->ticks;
    if (p == p_target_tle) {
      return rem;
    }
  }
  lock.unlock();
  LogMsg(kGkiError, "GKI_get_remaining_ticks: No timer entry in the list");
  return 0;
}
