// The AMP controller's logical-link events and command results, handed to
// the channels they are about.
#include "amp/amp_int.h"
#include "runtime/gki/byte_io.h"

tAMP_PL_BE amp_pl_be;

namespace {

// Controller 0 is the BR/EDR one: it has no logical links.
bool amp_ctrl(uint8_t ctrl_id) {
  if (ctrl_id != 0) return true;
  AMP_EVENT_LIMITED("Can't process AMP Ctr Id = 0");
  return false;
}

// A null link simply does not match, so callers can pass p_pl and p_pl_move unchecked. Testing
// in_use keeps a handle left in a released block from matching.
bool on_pl(const tAMP_PL* pl, uint8_t pl_handle) { return pl != nullptr && pl->in_use && pl->handle == pl_handle; }

// The matcher is a plain function pointer, so the lambdas passed in cannot capture anything;
// ctrl_id is handed to them as an argument for that reason.
tAMP_LLCB* first(bool (*match)(const tAMP_LLCB&, uint8_t), uint8_t ctrl_id) {
  for (tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && match(l, ctrl_id)) return &l;
  return nullptr;
}

bool in(const tAMP_LLCB& l, uint8_t state, uint8_t substate) { return l.state == state && l.substate == substate; }

// Accepts null, so the result of a search can be passed straight in, and FALSE then tells the
// caller that no channel took the event. The data is often a local of the caller and is valid only
// during the call.
BOOLEAN give(tAMP_LLCB* p, uint8_t event, void* p_data) {
  if (p == nullptr) return FALSE;
  amp_ll_sm_exec(p, event, p_data);
  return TRUE;
}

// The channel a logical-link command's status is for: the first waiting in
// the given (state, substate) pairs, in order.
BOOLEAN status_to_first(const std::initializer_list<std::pair<uint8_t, uint8_t>>& order, uint8_t ctrl_id,
                        uint8_t status) {
  // The pairs form the outer loop, so their order outranks the position in the channel table. If
  // channel 0 is moving in RCVD_MOVE_IND and channel 3 is configuring in
  // AMP_WAIT_CONFIG_CONTROL_IND, a create status goes to channel 3. Only a moving channel is also
  // checked against the controller id.
  for (const auto& [state, substate] : order) {
    for (tAMP_LLCB& l : amp_cb.llcb) {
      if (!l.in_use || !in(l, state, substate)) continue;
      if (state == LOG_LINK_MOVING && l.move_ctrl_id != ctrl_id) continue;
      uint8_t st = status;
      return give(&l, HCI_LOG_LINK_STAT, &st);
    }
  }
  return FALSE;
}

}  // namespace

// A command status carries no handle, so the channel it belongs to has to be found from the state
// it is waiting in. A failing status is delivered as well, so that the channel can react to it.
BOOLEAN amp_hcic_create_logical_link_status(uint8_t ctrl_id, uint8_t status) {
  if (!amp_ctrl(ctrl_id)) return FALSE;
  if (status != 0) AMP_WARNING("Cannot create Logical Link (status 0x%02x)", status);
  return status_to_first({{AMP_AMP_CONFIG, AMP_WAIT_CONFIG_IND_FIN_RSP},
                          {AMP_AMP_CONFIG, AMP_WAIT_CONFIG_CONTROL_IND},
                          {LOG_LINK_MOVING, RCVD_MOVE_IND}},
                         ctrl_id, status);
}

// Configuring channels are searched as for a create. The moving states differ: an accept belongs
// to a channel that sent the move request or received the final move response.
BOOLEAN amp_hcic_accept_logical_link_status(uint8_t ctrl_id, uint8_t status) {
  if (!amp_ctrl(ctrl_id)) return FALSE;
  if (status != 0) AMP_WARNING("Cannot accept Logical Link (status 0x%02x)", status);
  return status_to_first({{AMP_AMP_CONFIG, AMP_WAIT_CONFIG_IND_FIN_RSP},
                          {AMP_AMP_CONFIG, AMP_WAIT_CONFIG_CONTROL_IND},
                          {LOG_LINK_MOVING, SENT_MOVE_REQ},
                          {LOG_LINK_MOVING, RCVD_FINAL_MOVE_RSP}},
                         ctrl_id, status);
}

// One completion can concern several channels, since best-effort channels share a link. All the
// matching ones are collected and then given the same event. The status is not examined here, so
// failures reach them too.
BOOLEAN amp_hcic_logical_link_complete(const uint8_t* p, uint16_t len, uint8_t ctrl_id) {
  if (!amp_ctrl(ctrl_id)) return FALSE;
  hvp::ByteReader r(p, len);
  tAMP_LL_COMPL c{};
  c.status = r.u8();
  // Only the low 12 bits are the handle: 0x2005 becomes 0x005. The disconnect and modify events
  // are masked the same way, so that handles compare equal.
  c.handle = static_cast<uint16_t>(r.u16le() & 0x0FFF);
  c.pl_handle = r.u8();
  c.fs_id = r.u8();
  if (!r.ok()) {
    AMP_WARNING_LIMITED("AMP    Can't find completed logical link");
    return FALSE;
  }
  // A link made for one channel's flow parameters is that channel's; the
  // best-effort link (id 1) is every best-effort channel's.
  const auto wants = [&c](const tAMP_LLCB& l) {
    return !l.own_cfg.ext_flow_spec_present || l.own_cfg.ext_flow_spec.id == c.fs_id;
  };
  // Snapshot first: a handler may release a block and another take it.
  std::array<tAMP_LLCB*, AMP_MAX_LLCB> to{};
  size_t n = 0;
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || !wants(l)) continue;
    // A channel being configured is matched through its current link, p_pl, and a moving one
    // through the link it is going to, p_pl_move.
    const bool cfg = l.state == AMP_AMP_CONFIG &&
                     (l.substate == AMP_WAIT_CONFIG_IND_FIN_RSP || l.substate == AMP_WAIT_CONFIG_CONTROL_IND) &&
                     on_pl(l.p_pl, c.pl_handle);
    const bool mov =
        l.state == LOG_LINK_MOVING &&
        (l.substate == RCVD_MOVE_IND || l.substate == SENT_MOVE_REQ || l.substate == RCVD_FINAL_MOVE_RSP) &&
        on_pl(l.p_pl_move, c.pl_handle);
    // A channel that went down while its link was being made waits for this.
    const bool disc = l.state == LOG_LINK_DISCONNECTING && !l.logical_link_disced && !l.ll_valid &&
                      on_pl(l.p_pl, c.pl_handle);
    if (cfg || mov || disc) to[n++] = &l;
  }
  // Tried only when no channel was waiting: one that is back on BR/EDR but still points at this
  // link as its move target has to hear about the completion as well.
  if (n == 0) {
    for (tAMP_LLCB& l : amp_cb.llcb)
      if (l.in_use && wants(l) && l.state == BR_EDR && on_pl(l.p_pl_move, c.pl_handle)) to[n++] = &l;
  }
  if (n == 0) {
    AMP_WARNING_LIMITED("AMP    Can't find completed logical link");
    return FALSE;
  }
  // An earlier handler in this loop may have released a channel collected above, so in_use is
  // checked again before each delivery.
  for (size_t i = 0; i < n; ++i)
    if (to[i]->in_use) amp_ll_sm_exec(to[i], HCI_LOG_LINK_COMPL, &c);
  return TRUE;
}

BOOLEAN amp_hcic_disconnect_logical_link_status(uint8_t ctrl_id, uint8_t status) {
  if (!amp_ctrl(ctrl_id)) return FALSE;
  if (status != 0) AMP_WARNING("Cannot disconnect Logical Link (status 0x%02x)", status);
  uint8_t st = status;
  // A channel that is closing comes first; the old leg of a move is considered only when there is
  // none. The two get different events because the second channel stays open.
  tAMP_LLCB* p = first(
      [](const tAMP_LLCB& l, uint8_t) { return l.state == LOG_LINK_DISCONNECTING && !l.logical_link_disced; }, ctrl_id);
  if (p != nullptr) return give(p, HCI_DISC_LOG_LINK_STAT, &st);
  // The old leg of a move.
  p = first([](const tAMP_LLCB& l, uint8_t) {
    return (l.state == LOG_LINK_OPERATIONAL || l.state == BR_EDR) && l.p_pl_move != nullptr && l.move_ll_valid;
  }, ctrl_id);
  return give(p, HCI_DISC_LOG_LINK_AFTER_MOVE_STAT, &st);
}

BOOLEAN amp_hcic_disconnect_logical_link_complete(const uint8_t* p, uint16_t len, uint8_t ctrl_id) {
  if (!amp_ctrl(ctrl_id)) return FALSE;
  hvp::ByteReader r(p, len);
  tAMP_LL_COMPL c{};
  c.status = r.u8();
  c.handle = static_cast<uint16_t>(r.u16le() & 0x0FFF);
  c.reason = r.u8();
  if (!r.ok()) return FALSE;
  // The event names only the logical handle. Current links are searched before the old legs of
  // moves, and the valid flags keep a stale handle from matching.
  for (tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && l.p_pl != nullptr && l.ll_valid && l.ll_handle == c.handle)
      return give(&l, HCI_DISC_LOG_LINK_COMPL, &c);
  for (tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && l.p_pl_move != nullptr && l.move_ll_valid && l.move_ll_handle == c.handle)
      return give(&l, HCI_DISC_LOG_LINK_AFTER_MOVE_COMPL, &c);
  return FALSE;
}

// A cancelled link has no logical handle in this event, so the channel is found by its flow spec
// id together with the physical link, either the current one or the move target.
BOOLEAN amp_hcic_cancel_logical_link_complete(uint8_t ctrl_id, const uint8_t* p, uint16_t len) {
  if (!amp_ctrl(ctrl_id)) return FALSE;
  hvp::ByteReader r(p, len);
  tAMP_LL_COMPL c{};
  c.status = r.u8();
  c.pl_handle = r.u8();
  c.fs_id = r.u8();
  if (!r.ok()) return FALSE;
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || l.own_cfg.ext_flow_spec.id != c.fs_id) continue;
    if (on_pl(l.p_pl, c.pl_handle) || on_pl(l.p_pl_move, c.pl_handle)) return give(&l, HCI_LOG_LINK_CANCEL_COMPL, &c);
  }
  return FALSE;
}

// The flow-parameter modify command is never sent (best-effort links are shared, guaranteed
// ones keep the parameters they were made with): nobody waits for these.
BOOLEAN amp_hcic_flow_spec_modif_status(uint8_t ctrl_id, uint8_t status) {
  // Tested here rather than through amp_ctrl so that the log names the event. The result is FALSE
  // on every path, as no channel takes this status.
  if (ctrl_id == 0) {
    AMP_EVENT_LIMITED("Can't process AMP Ctr Id = 0 on rcpt of Flow Spec Modif command status");
    return FALSE;
  }
  if (status != 0) AMP_WARNING("Cannot modify Flow Spec (status 0x%02x)", status);
  return FALSE;
}

BOOLEAN amp_hcic_flow_spec_modify_complete(const uint8_t* p, uint16_t len, uint8_t ctrl_id) {
  if (ctrl_id == 0) {
    AMP_EVENT_LIMITED("Can't process AMP Ctr Id = 0 on rcpt of Flow Spec Modif complete");
    return FALSE;
  }
  hvp::ByteReader r(p, len);
  tAMP_LL_COMPL c{};
  c.status = r.u8();
  c.handle = static_cast<uint16_t>(r.u16le() & 0x0FFF);
  if (!r.ok()) return FALSE;
  // Only a channel's current link is searched, not the old leg of a move. An unknown handle gives
  // FALSE.
  for (tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && l.p_pl != nullptr && l.ll_valid && l.ll_handle == c.handle)
      return give(&l, HCI_FLOW_SPEC_MODIF_COMPLETE, &c);
  return FALSE;
}
