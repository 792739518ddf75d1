// Remote-control key injection: the keyboard is created with the first
// remote-control connection and destroyed with the last; PLAY and PAUSE get
// their release 30 ms after the press, the peer's own release is dropped.
#include "adaptation/btapp/btapp_rc.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_av.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/hvp_cfg_props.h"
#include "platform/log.h"
#include "platform/uinput_dev.h"
#include "runtime/btu/btu.h"

// One block per connected peer. rc_cb_alloc fills them and rc_cb_dealloc clears them; a block
// counts only while in_use is set.
tBTAPP_RC_CB btapp_rc_cb[BTAPP_RC_NUM_CB];
// The one virtual keyboard that the blocks share, -1 while there is none. It follows the
// connections: BTA_AV_RC_OPEN_EVT creates it, the last BTA_AV_RC_CLOSE_EVT destroys it.
int uinput_fd = -1;

namespace {

constexpr const char* kTag = "HVP-BTAPP_RC";

// One button: avrcp is matched against the peer's command and mapped_id is the key code injected.
// release_quirk marks a key whose release is sent right after the press instead of when the peer
// lets go.
struct tKEY_MAP {
  const char* name;
  uint8_t avrcp;
  uint16_t mapped_id;
  bool release_quirk;
};
// The row with the null name ends the table for both loops that walk it, so a new button goes
// before it. uinput_create registers each code listed here, so a row added here needs no second
// list.
const tKEY_MAP key_map[] = {
    {"PLAY", 0x44, 200, true},      {"STOP", 0x45, 166, false},     {"PAUSE", 0x46, 201, true},
    {"FORWARD", 0x4B, 163, false},  {"BACKWARD", 0x4C, 165, false}, {"REWIND", 0x48, 168, false},
    {"FAST FORWARD", 0x49, 159, false}, {nullptr, 0, 0, false},
};

void send_key(uint16_t key, int pressed) {
  // Keys are dropped without a log line while there is no keyboard or the pass-through setting is
  // 0.
  if (uinput_fd < 0 || hvp_cfg_get_avrcp_pass_thru_status() == 0) return;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "AVRCP: Send key %d (%d) fd=%d\n", key, pressed, uinput_fd);
  hvp::uinput_dev_send_key(uinput_fd, key, pressed);
}

// A press neither released nor repeated within the AVRCP rule's 2 s is
// taken as released. The timers are the protocol task's (one per block,
// outside the blocks, which are cleared while a timer may be listed); the
// blocks are the application task's, so both sides post.
constexpr int32_t BTAPP_RC_HOLD_SECS = 3;  // the countdown's 1 s steps: 2 to 3 s
tGKI_TIMER_LIST_ENTRY rc_hold_tle[BTAPP_RC_NUM_CB];
uint8_t rc_hold_gen[BTAPP_RC_NUM_CB];  // the press each timer was started for
// The application task's count of each block's presses, kept across the
// block's clearing, so that a timer of an older press does nothing.
uint8_t rc_press_gen[BTAPP_RC_NUM_CB];

// Payload of the start job and of the expiry job. The receivers compare the length with its exact
// size before they copy it out.
struct tRC_HOLD_JOB {
  uint8_t idx;
  uint8_t gen;
};

void hold_expired_job(const uint8_t* p, uint16_t len);

void hold_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  // The entry's place in rc_hold_tle is the block index: the third entry gives 2. The blocks are
  // not touched here, only the index and press number are posted to their own task.
  const tRC_HOLD_JOB j = {static_cast<uint8_t>(p_tle - rc_hold_tle), rc_hold_gen[p_tle - rc_hold_tle]};
  btapp_dm_post_job(APPL_TASK, hold_expired_job, &j, sizeof j);
}
void hold_start_job(const uint8_t* p, uint16_t len) {
  tRC_HOLD_JOB j;
  if (len != sizeof j) return;
  std::memcpy(&j, p, sizeof j);
  if (j.idx >= BTAPP_RC_NUM_CB) return;
  // Stored before the timer starts, so that hold_timeout reports the press this countdown belongs
  // to.
  rc_hold_gen[j.idx] = j.gen;
  rc_hold_tle[j.idx].param = reinterpret_cast<uintptr_t>(&hold_timeout);
  btu_start_timer(&rc_hold_tle[j.idx], BTU_TTYPE_USER_FUNC, BTAPP_RC_HOLD_SECS);
}
void hold_stop_job(const uint8_t* p, uint16_t len) {
  if (len == 1 && p[0] < BTAPP_RC_NUM_CB) btu_stop_timer(&rc_hold_tle[p[0]]);
}

void hold_begin(tBTAPP_RC_CB* p, uint16_t key) {
  p->held_key = key;
  const uint8_t idx = static_cast<uint8_t>(p - btapp_rc_cb);
  // A repeat of the held key comes through here too and gets a new number. If the expiry of press
  // 4 is already queued when the repeat makes the count 5, hold_expired_job sees 5 against 4 and
  // the key stays down. The count may wrap from 255 to 0, as it is only compared for equality.
  const tRC_HOLD_JOB j = {idx, ++rc_press_gen[idx]};
  btapp_dm_post_job(BTU_TASK, hold_start_job, &j, sizeof j);
}
// Releases the key the block holds, if any.
void hold_end(tBTAPP_RC_CB* p, const char* why) {
  if (p->held_key == 0) return;
  const uint16_t key = p->held_key;
  p->held_key = 0;
  const uint8_t idx = static_cast<uint8_t>(p - btapp_rc_cb);
  btapp_dm_post_job(BTU_TASK, hold_stop_job, &idx, 1);
  // A null reason means the peer released the key itself: handle_rc_passthrough_cmd sends that
  // release, and a second one from here would double it.
  if (why == nullptr) return;
  HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "AVRCP: key %d released: %s", key, why);
  send_key(key, 0);
}

void hold_expired_job(const uint8_t* p, uint16_t len) {
  tRC_HOLD_JOB j;
  if (len != sizeof j) return;
  std::memcpy(&j, p, sizeof j);
  if (j.idx >= BTAPP_RC_NUM_CB) return;
  tBTAPP_RC_CB* c = &btapp_rc_cb[j.idx];
  // Void when the block was freed or a newer press came. If the key was released in the meantime,
  // held_key is 0 and hold_end does nothing.
  if (c->in_use == 0 || rc_press_gen[j.idx] != j.gen) return;
  hold_end(c, "no repeat within 2 s");
}

void handle_rc_passthrough_cmd(const tBTA_AV_REMOTE_CMD& cmd) {
  // A PLAY before the audio stream is open waits for it; a PAUSE takes it back.
  if (tBTAPP_RC_CB* p = rc_cb_get(cmd.rc_handle)) {
    // 0x44 is PLAY. Press and release are both swallowed while the open is pending, but only the
    // press sets the flag; the replay later makes its own pair.
    if (cmd.rc_id == 0x44 && btapp_av_open_pending()) {
      if (cmd.key_state != 1) {
        hvp_log_print(HVP_LOG_DEBUG, kTag, "handle_rc_passthrough_cmd: AVDT is not open, queuing the PLAY command");
        p->rc_pending_play = 1;
      }
      return;
    }
    // 0x46 is PAUSE. Its press cancels the queued PLAY and neither reaches the keyboard; its
    // release then finds the flag at 0 and is dropped by the quirk check below.
    if (cmd.rc_id == 0x46 && p->rc_pending_play != 0) {
      hvp_log_print(HVP_LOG_DEBUG, kTag, "handle_rc_passthrough_cmd: Clear the pending PLAY on PAUSE received");
      p->rc_pending_play = 0;
      return;
    }
  }
  // key_state 1 is the release; any other value counts as a press.
  const bool pressed = cmd.key_state != 1;
  const char* state = pressed ? "pressed" : "released";
  const tKEY_MAP* k = key_map;
  while (k->name != nullptr && k->avrcp != cmd.rc_id) ++k;
  if (k->name == nullptr) {
    std::printf("%s: AVRCP: unknown button 0x%02X %s\n", "handle_rc_passthrough_cmd", cmd.rc_id, state);
    std::fflush(stdout);
    return;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "AVRCP: %s %s", k->name, state);
  if (k->release_quirk && !pressed) {
    hvp_log_print(HVP_LOG_DEBUG, kTag, "%s: AVRC %s Release Faked earlier, drowned now", "handle_rc_passthrough_cmd",
                  k->name);
    return;
  }
  // The key the peer holds is tracked, so that it is released in the end
  // whatever the peer does.
  tBTAPP_RC_CB* blk = rc_cb_get(cmd.rc_handle);
  // PLAY and PAUSE need no tracking, since their release follows at once. A handle without a block
  // still gets its keys sent, just untracked.
  if (blk != nullptr && !k->release_quirk) {
    if (pressed) {
      // With FORWARD (163) held and BACKWARD (165) pressed, 163 goes up before 165 goes down. The
      // same key again is a repeat: it stays down and only its countdown is renewed.
      if (blk->held_key != k->mapped_id) hold_end(blk, "another key pressed");
      hold_begin(blk, k->mapped_id);
    } else if (blk->held_key == k->mapped_id) {
      hold_end(blk, nullptr);
    }
  }
  send_key(k->mapped_id, pressed ? 1 : 0);
  if (k->release_quirk && pressed) {
    // The calling task sleeps here, so other work of that task waits these 30 ms.
    usleep(30 * 1000);
    hvp_log_print(HVP_LOG_DEBUG, kTag, "%s: AVRC %s Release quirk enabled, send release now",
                  "handle_rc_passthrough_cmd", k->name);
    send_key(k->mapped_id, 0);
  }
}

}  // namespace

int uinput_create(const char* name) {
  uint16_t keys[sizeof key_map / sizeof key_map[0]];
  // The array also has a slot for the end row, which is not copied: n ends at 7 of 8.
  int n = 0;
  for (const tKEY_MAP* k = key_map; k->name != nullptr; ++k) keys[n++] = k->mapped_id;
  const int fd = hvp::uinput_dev_create(name, keys, n);
  if (fd < 0) hvp_log_print(HVP_LOG_ERROR, kTag, "Can't create uinput device\n");
  return fd;
}

int btapp_rc_init() {
  hvp_log_print(HVP_LOG_DEBUG, kTag, "btapp_rc_init");
  std::memset(btapp_rc_cb, 0, sizeof btapp_rc_cb);
  // Only the presence of the device is checked; the keyboard itself waits for the first
  // connection.
  if (!hvp::uinput_dev_present()) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "ERROR: uinput device is not in the system\n");
    return -1;
  }
  return 0;
}

tBTAPP_RC_CB* rc_cb_get(uint8_t handle) {
  for (tBTAPP_RC_CB& c : btapp_rc_cb) {
    // in_use is tested first because a cleared block holds handle 0 and would otherwise match it.
    if (c.in_use && c.rc_handle == handle) return &c;
  }
  return nullptr;
}

tBTAPP_RC_CB* rc_cb_get_by_bdaddr(const BD_ADDR addr) {
  for (tBTAPP_RC_CB& c : btapp_rc_cb) {
    if (c.in_use && std::memcmp(c.rc_addr, addr, BD_ADDR_LEN) == 0) return &c;
  }
  return nullptr;
}

bool rc_cb_isconnected() {
  for (const tBTAPP_RC_CB& c : btapp_rc_cb) {
    if (c.in_use) return true;
  }
  return false;
}

// Gives back the block the handle already has, unchanged, else clears and takes a free one from
// the highest index down. Null when all blocks are taken.
tBTAPP_RC_CB* rc_cb_alloc(uint8_t handle) {
  tBTAPP_RC_CB* p = rc_cb_get(handle);
  for (int i = BTAPP_RC_NUM_CB - 1; p == nullptr && i >= 0; --i) {
    if (!btapp_rc_cb[i].in_use) {
      p = &btapp_rc_cb[i];
      std::memset(p, 0, sizeof *p);
      p->in_use = 1;
      p->rc_handle = handle;
    }
  }
  hvp_log_print(HVP_LOG_DEBUG, kTag, "rc_cb_alloc: returning: %p\n", static_cast<void*>(p));
  return p;
}

// Clearing also wipes held_key, so hold_end must come first, or the key could no longer be
// released.
void rc_cb_dealloc(uint8_t handle) {
  tBTAPP_RC_CB* p = rc_cb_get(handle);
  if (p == nullptr) return;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "rc_cb_dealloc: De-allocating rc_handle: %d\n", handle);
  std::memset(p, 0, sizeof *p);
}

// The first block in use wins when several peers are connected. With none the address is zeroed
// and 0 returned.
uint8_t btapp_rc_get_connected_peer_addr(BD_ADDR addr) {
  for (const tBTAPP_RC_CB& c : btapp_rc_cb) {
    if (c.in_use) {
      std::memcpy(addr, c.rc_addr, BD_ADDR_LEN);
      return 1;
    }
  }
  std::memset(addr, 0, BD_ADDR_LEN);
  return 0;
}

void btapp_rc_handler(tBTA_AV_EVT event, tBTA_AV* p_data) {
  hvp_log_print(HVP_LOG_DEBUG, kTag, "+btapp_rc_handler\n");
  switch (event) {
    case BTA_AV_RC_OPEN_EVT: {
      const tBTA_AV_RC_OPEN& o = p_data->rc_open;
      hvp_log_print(HVP_LOG_DEBUG, kTag, "handle_rc_connect: rc_handle: %d\n", o.rc_handle);
      // Tested before rc_cb_alloc, which would make the answer true even for the first peer and
      // leave it without a keyboard.
      if (!rc_cb_isconnected()) {
        hvp_log_print(HVP_LOG_DEBUG, kTag, "+init_uinput");
        if (uinput_fd >= 0) hvp::uinput_dev_destroy(uinput_fd);
        uinput_fd = uinput_create("AVRCP");
        if (uinput_fd < 0) {
          hvp_log_print(HVP_LOG_ERROR, kTag, "AVRCP: Failed to initialize uinput for %s (%d)\n", "AVRCP", uinput_fd);
        } else {
          hvp_log_print(HVP_LOG_INFO, kTag, "AVRCP: Initialized uinput for %s (fd=%d)\n", "AVRCP", uinput_fd);
        }
        hvp_log_print(HVP_LOG_DEBUG, kTag, "-init_uinput");
      }
      tBTAPP_RC_CB* p = rc_cb_alloc(o.rc_handle);
      if (p != nullptr) {
        std::memcpy(p->rc_addr, o.peer_addr, BD_ADDR_LEN);
        p->rc_features = o.peer_features;
      }
      break;
    }
    case BTA_AV_RC_CLOSE_EVT:
      hvp_log_print(HVP_LOG_DEBUG, kTag, "handle_rc_disconnect: rc_handle: %d\n", p_data->rc_close.rc_handle);
      // The order matters: the release needs both the block and the open keyboard, and the test
      // for the last peer needs the block already freed.
      if (tBTAPP_RC_CB* p = rc_cb_get(p_data->rc_close.rc_handle)) hold_end(p, "the remote control closed");
      rc_cb_dealloc(p_data->rc_close.rc_handle);
      if (!rc_cb_isconnected() && uinput_fd >= 0) {
        hvp::uinput_dev_destroy(uinput_fd);
        uinput_fd = -1;
      }
      break;
    case BTA_AV_RC_FEAT_EVT: {
      hvp_log_print(HVP_LOG_DEBUG, kTag, "handle_rc_features: rc_handle: %d, rc_features: 0x%02x\n",
                    p_data->rc_feat.rc_handle, p_data->rc_feat.peer_features);
      tBTAPP_RC_CB* p = rc_cb_get(p_data->rc_feat.rc_handle);
      if (p != nullptr) p->rc_features = p_data->rc_feat.peer_features;
      break;
    }
    case BTA_AV_REMOTE_CMD_EVT:
      handle_rc_passthrough_cmd(p_data->remote_cmd);
      break;
    default:
      break;
  }
}

void btapp_rc_check_handle_pending_play(const BD_ADDR addr, bool opened) {
  hvp_log_print(HVP_LOG_DEBUG, kTag, "btapp_rc_check_handle_pending_play: bSendToApp=%d", opened ? 1 : 0);
  tBTAPP_RC_CB* p = rc_cb_get_by_bdaddr(addr);
  if (p == nullptr || p->rc_pending_play == 0) return;
  // Cleared on both outcomes, so one queued PLAY is replayed at most once per press.
  p->rc_pending_play = 0;
  if (!opened) return;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "btapp_rc_check_handle_pending_play: Sending queued PLAYED event to app");
  tBTA_AV_REMOTE_CMD cmd{};
  cmd.rc_handle = p->rc_handle;
  cmd.rc_id = 0x44;
  cmd.hdr.opcode = 0x7C;
  // The replay goes through the normal path and blocks the caller: 200 ms, key down, 30 ms, key
  // up, another 100 ms. The release sent last is then dropped as already done.
  usleep(200 * 1000);
  cmd.key_state = 0;
  handle_rc_passthrough_cmd(cmd);
  usleep(100 * 1000);
  cmd.key_state = 1;
  handle_rc_passthrough_cmd(cmd);
}
