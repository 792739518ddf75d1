/*
 * Runs a list of timeouts on one periodic GKI timer: the first entry starts it and removing the
 * last stops it. Each update charges the ticks that really passed to the list, then takes off the
 * due entries, which end in their callback or in a message to the task. ptim_init must come first,
 * as start and update share last_gki_ticks.
 */
#include "profiles/sys/bta_sys_int.h"

void ptim_init(tPTIM_CB* p_cb, uint16_t period, uint8_t timer_id) {
  GKI_init_timer_list(&p_cb->timer_queue);
  p_cb->period = period;
  p_cb->timer_id = timer_id;
  p_cb->last_gki_ticks = 0;
}

void ptim_start_timer(tPTIM_CB* p_cb, tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout) {
  if (p_cb->timer_queue.p_first == nullptr) {
    p_cb->last_gki_ticks = GKI_get_tick_count();
    GKI_start_timer(p_cb->timer_id, p_cb->period / 10, TRUE);
  }
  // A running entry is moved, never listed twice.
  GKI_remove_from_timer_list(&p_cb->timer_queue, p_tle);
  p_tle->event = type;
  p_tle->ticks = timeout;
  GKI_add_to_timer_list(&p_cb->timer_queue, p_tle);
}

void ptim_stop_timer(tPTIM_CB* p_cb, tGKI_TIMER_LIST_ENTRY* p_tle) {
  GKI_remove_from_timer_list(&p_cb->timer_queue, p_tle);
  if (p_cb->timer_queue.p_first == nullptr) GKI_stop_timer(p_cb->timer_id);
}

void ptim_timer_update(tPTIM_CB* p_cb) {
  const uint32_t now = GKI_get_tick_count();
  // Ticks times 10 give the unit of the timeouts: 5 ticks charge 50. The unsigned subtraction
  // stays right when the tick counter wraps.
  const int32_t elapsed = static_cast<int32_t>((now - p_cb->last_gki_ticks) * 10);
  GKI_update_timer_list(&p_cb->timer_queue, elapsed);
  p_cb->last_gki_ticks = now;

  while (tGKI_TIMER_LIST_ENTRY* p_tle = p_cb->timer_queue.p_first) {
    if (p_tle->ticks > 0) break;
    GKI_remove_from_timer_list(&p_cb->timer_queue, p_tle);
    if (p_tle->p_cback != nullptr) {
      p_tle->p_cback(p_tle);
    } else if (p_tle->event != 0) {
      auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
      if (p_msg != nullptr) {
        *p_msg = BT_HDR{};
        p_msg->event = p_tle->event;
        bta_sys_sendmsg(p_msg);
      }
    }
  }
  if (p_cb->timer_queue.p_first == nullptr) GKI_stop_timer(p_cb->timer_id);
}
