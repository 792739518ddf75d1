// The A/V adaptation on the daemon's tasks: the real protocol task (on the
// fake controller's line), an application task dispatching mail as the
// daemon's does, and the audio source path's encoder and reader tasks. The
// module's API, the remote-version read and the tunnel's signals are played
// by the test (btapp_av_fakes.h); method records come in as the bridge's
// server thread hands them over. Also runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_av.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_dtun.h"
#include "adaptation/btapp/btapp_rc.h"
#include "adaptation/btapp/btui_av_codec.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "codec/sbc/a2d_api.h"
#include "platform/root.h"
#include "profiles/av/bta_av_co.h"
#include "tests/adaptation/btapp/btapp_av_fakes.h"
#include "tests/adaptation/btapp/btui_av_src_rig.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/hci_bytes.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using hvp::test::VendorRig;

constexpr uint8_t kHndl = 0x41;
const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0F, 0x20, 0x11};
const std::string kPeerHex = "001bdc0f2011";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A round trip through the application task: what was mailed before has
// been handled once it is back.
std::atomic<int> g_appl_syncs{0};
bool appl_sync() {
  const int before = g_appl_syncs.load();
  if (!btapp_dm_post_job(APPL_TASK, [](const uint8_t*, uint16_t) { g_appl_syncs++; }, nullptr, 0)) return false;
  return eventually([&] { return g_appl_syncs.load() > before; });
}

// The application task's loop, as the daemon's: adaptation jobs and A/V mail.
void appl_task(void*) {
  for (;;) {
    const tGKI_EVENT_MASK ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      int free_it = 1;
      if (p->event == BTAPP_AV_MAIL_EVT) free_it = BTAPP_AvHandleEvents(p);
      else if (p->event == BTAPP_DM_SEC_MAIL_EVT || p->event == BTAPP_DM_SEARCH_MAIL_EVT) free_it = BTAPP_DmHandleEvents(p);
      if (free_it != 0) GKI_freebuf(p);
    }
  }
}

Bytes rec(uint16_t id, const Bytes& params, int lie = 0) {
  const uint16_t len = static_cast<uint16_t>(params.size() + lie);
  Bytes r = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(len),
             static_cast<uint8_t>(len >> 8)};
  hvp::test::Append(r, params);
  return r;
}
// As the server thread hands a method call over.
void call(uint16_t id, const Bytes& params, int lie = 0) {
  const Bytes r = rec(id, params, lie);
  dtun_handle_method_call(r.data(), r.size());
}
Bytes peer_bytes() { return Bytes(kPeer, kPeer + 6); }
Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Signal 64 as the framework reads it.
Bytes av_sig(uint8_t event, uint8_t status, bool path) {
  Bytes b(40, 0);
  std::memcpy(b.data(), kPeer, 6);
  b[6] = event;
  b[7] = status;
  if (path) std::memcpy(b.data() + 8, "/data/inc_data_path", 19);
  return b;
}
std::vector<Bytes> av_sigs() {
  std::vector<Bytes> out;
  for (const avfake::Sig& s : avfake::get_sigs()) {
    if (s.id == DTUN_SIG_AM_AV_EVENT) out.push_back(s.p);
  }
  return out;
}

struct Ev {
  uint16_t type, code;
  int32_t value;
  bool operator==(const Ev&) const = default;
};

class AvAdapt : public ::testing::Test {
 protected:
  void SetUp() override {
    avfake::reset();
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    std::filesystem::create_directories(rig_.path("/data"));
    std::ofstream(rig_.path("/dev/uinput")).flush();
    ASSERT_TRUE(rig_.in_btu([] { btapp_dm_init(); }));
    dtun_server_register_interface(0, dtun_method_tbl);
    ASSERT_EQ(GKI_create_task(appl_task, APPL_TASK, "APPL", nullptr, 0), 0);
    ASSERT_EQ(GKI_create_task(sbc_encode_task, SBC_TASK, "SBC", nullptr, 0), 0);
    ASSERT_EQ(GKI_create_task(av_src_read_task, AVR_TASK, "AVR", nullptr, 0), 0);
    btapp_av_enable(1);
    ASSERT_TRUE(eventually([] { return avfake::count("enable 19 1") == 1; })) << "remote-control target with a key node";
    EXPECT_EQ(avfake::get_calls()[0].task, BTU_TASK);
    ev(BTA_AV_ENABLE_EVT, [](tBTA_AV&) {});
    ev(BTA_AV_REGISTER_EVT, [](tBTA_AV& d) {
      d.registr.chnl = BTA_AV_CHNL_AUDIO;
      d.registr.hndl = kHndl;
    });
    ASSERT_EQ(btui_av_get_audio_hndl(), kHndl);
    avfake::reset();
  }
  // The stream and the remote control close: the adaptation's timers leave
  // the protocol task's list before the next test makes a new one.
  void TearDown() override {
    close_ev();
    ev(BTA_AV_RC_CLOSE_EVT, [](tBTA_AV& d) { d.rc_close.rc_handle = 1; });
    appl_sync();
    btui_codec_close();
  }

  // One module event, as the module gives it in the protocol task.
  void ev(tBTA_AV_EVT event, const std::function<void(tBTA_AV&)>& fill) {
    ASSERT_TRUE(rig_.in_btu([&] {
      tBTA_AV d{};
      fill(d);
      btui_av_callback(event, &d);
    }));
  }
  // The peer suspends the stream.
  void peer_suspends() {
    ev(BTA_AV_SUSPEND_EVT, [](tBTA_AV& d) {
      d.suspend.hndl = kHndl;
      d.suspend.initiator = FALSE;
    });
  }
  void open_ok() {
    ev(BTA_AV_OPEN_EVT, [](tBTA_AV& d) {
      d.open.chnl = BTA_AV_CHNL_AUDIO;
      d.open.hndl = kHndl;
      std::memcpy(d.open.bd_addr, kPeer, 6);
    });
  }
  void start_ok() {
    ev(BTA_AV_START_EVT, [](tBTA_AV& d) {
      d.start.hndl = kHndl;
      d.start.initiator = TRUE;
    });
  }
  void close_ev() {
    ev(BTA_AV_CLOSE_EVT, [](tBTA_AV& d) { d.close.hndl = kHndl; });
  }
  void rc_open() {
    ev(BTA_AV_RC_OPEN_EVT, [](tBTA_AV& d) {
      d.rc_open.rc_handle = 1;
      std::memcpy(d.rc_open.peer_addr, kPeer, 6);
    });
  }
  void rc_key(uint8_t id, uint8_t state) {
    ev(BTA_AV_REMOTE_CMD_EVT, [&](tBTA_AV& d) {
      d.remote_cmd.rc_handle = 1;
      d.remote_cmd.rc_id = id;
      d.remote_cmd.key_state = state;
    });
  }
  // What the key stand-in received after the device record.
  std::vector<Ev> keys() {
    std::ifstream f(rig_.path("/dev/uinput"), std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Ev> out;
    if (b.size() < sizeof(uinput_user_dev)) return out;
    for (size_t at = sizeof(uinput_user_dev); at + sizeof(input_event) <= b.size(); at += sizeof(input_event)) {
      input_event e;
      std::memcpy(&e, b.data() + at, sizeof e);
      out.push_back({e.type, e.code, e.value});
    }
    return out;
  }
  // Back to idle between cases, with nothing left held.
  void idle() {
    close_ev();
    ASSERT_TRUE(eventually([] { return !av_sigs().empty() && av_sigs().back() == av_sig(3, 0, false); }));
    ASSERT_TRUE(rig_.in_btu([] { btui_av_init(); }));
    avfake::reset();
  }

  VendorRig rig_;
};

TEST_F(AvAdapt, MethodsFromTheBridgeReachTheModuleInTheProtocolTask) {
  struct Case {
    const char* name;
    uint16_t id;
    Bytes params;
    int lie;
    std::vector<std::string> want;
    uint8_t state;  // the A/V state after, 0xFF: not looked at
  };
  const std::string open = "open " + kPeerHex + " h=65 rc=1 sec=0";
  const std::vector<Case> cases = {
      {"open", DTUN_METHOD_AM_AV_OPEN, peer_bytes(), 0, {open}, 0xFF},
      {"start", DTUN_METHOD_AM_AV_STARTSTOP, u32(0), 0, {"start"}, 0xFF},
      {"stop", DTUN_METHOD_AM_AV_STARTSTOP, u32(1), 0, {"stop 0"}, 0xFF},
      {"suspend", DTUN_METHOD_AM_AV_STARTSTOP, u32(2), 0, {"stop 1"}, BTUI_AV_STATE_STOPPING},
      {"other start/stop values do nothing", DTUN_METHOD_AM_AV_STARTSTOP, u32(3), 0, {}, 0xFF},
      {"disconnect", DTUN_METHOD_AM_AV_DISC, peer_bytes(), 0, {"stop 0"}, BTUI_AV_STATE_DISCONNECTING},
      // Hostile records: short parameters, a length that lies, none at all.
      {"open with 5 bytes", DTUN_METHOD_AM_AV_OPEN, Bytes(5, 0x11), 0, {}, 0xFF},
      {"start/stop with 3 bytes", DTUN_METHOD_AM_AV_STARTSTOP, Bytes(3, 0), 0, {}, 0xFF},
      {"disconnect without parameters", DTUN_METHOD_AM_AV_DISC, {}, 0, {}, 0xFF},
      {"open claiming 6 bytes, sending 2", DTUN_METHOD_AM_AV_OPEN, Bytes(2, 0x22), 4, {}, 0xFF},
      {"start claiming more than it sends", DTUN_METHOD_AM_AV_STARTSTOP, u32(0), 100, {}, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    avfake::reset();
    btui_av_set_state(BTUI_AV_STATE_OPEN);
    std::thread server([&] { call(c.id, c.params, c.lie); });
    server.join();
    // A start/stop command 3 after it: once it has run, the case's work is done.
    std::thread marker([] { call(DTUN_METHOD_AM_AV_STARTSTOP, u32(3)); });
    marker.join();
    ASSERT_TRUE(rig_.in_btu([] {}));
    ASSERT_TRUE(rig_.in_btu([] {}));
    std::vector<std::string> got;
    for (const avfake::Call& k : avfake::get_calls()) {
      got.push_back(k.what);
      EXPECT_EQ(k.task, BTU_TASK) << k.what;
    }
    EXPECT_EQ(got, c.want);
    if (c.state != 0xFF) {
      EXPECT_EQ(btui_av_get_state(), c.state);
    }
  }
}

TEST_F(AvAdapt, ABurstOfMethodsIsBoundedAndTheTunnelKeepsServing) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    rig_.in_btu(
        [&] {
          held = true;
          while (!release.load()) std::this_thread::sleep_for(1ms);
        },
        60s);
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  std::thread server([] {
    for (int i = 0; i < 1000; ++i) call(DTUN_METHOD_AM_AV_STARTSTOP, u32(0));
  });
  server.join();
  release = true;
  holder.join();
  ASSERT_TRUE(rig_.in_btu([] {}));
  const int started = avfake::count("start");
  EXPECT_GT(started, 0);
  EXPECT_LE(started, BTAPP_DM_MAX_METHOD_MAILS) << "what waits for the protocol task is bounded";
  // Every buffer came back: the next method is served.
  std::thread again([] { call(DTUN_METHOD_AM_AV_OPEN, peer_bytes()); });
  again.join();
  EXPECT_TRUE(eventually([] { return avfake::count("open " + kPeerHex + " h=65 rc=1 sec=0") == 1; }));
}

TEST_F(AvAdapt, ModuleEventsBecomeSignalsWithTheirBytes) {
  const auto t0 = Clock::now();
  // A successful open with no start: the notice, with the socket path, when
  // the 2-s timer ends; the listener is there.
  open_ok();
  EXPECT_EQ(btui_av_get_state(), BTUI_AV_STATE_OPEN);
  struct stat st{};
  EXPECT_EQ(stat(hvp::root_path(BTUI_AV_PCM_PATH).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_TRUE(eventually([] { return !av_sigs().empty(); }));
  EXPECT_GE(Clock::now() - t0, 1500ms) << "held for the timer";
  EXPECT_EQ(av_sigs(), std::vector<Bytes>{av_sig(2, 0, true)});
  start_ok();
  ASSERT_TRUE(eventually([] { return av_sigs().size() == 2; }));
  EXPECT_EQ(av_sigs()[1], av_sig(4, 0, false));
  EXPECT_TRUE(eventually([] { return btui_av_get_state() == BTUI_AV_STATE_STARTED; }));
  // The peer suspends: signal 15 with the status; the peer-suspended mark.
  peer_suspends();
  ASSERT_TRUE(eventually([] { return av_sigs().size() == 3; }));
  EXPECT_EQ(av_sigs()[2], av_sig(15, 0, false));
  EXPECT_TRUE(btui_av_was_suspended_by_hs());
  EXPECT_EQ(btui_av_get_state(), BTUI_AV_STATE_SUSPENDED);
  // The peer's PLAY clears it.
  rc_open();
  rc_key(0x44, 0);
  EXPECT_TRUE(eventually([] { return !btui_av_was_suspended_by_hs(); }));
  ASSERT_NO_FATAL_FAILURE(idle());

  // A start 0.5 s after the open: the open notice goes first.
  open_ok();
  std::this_thread::sleep_for(500ms);
  start_ok();
  ASSERT_TRUE(eventually([] { return av_sigs().size() == 2; }));
  EXPECT_EQ(av_sigs(), (std::vector<Bytes>{av_sig(2, 0, true), av_sig(4, 0, false)}));
  ASSERT_NO_FATAL_FAILURE(idle());

  // A close before the notice is sent: the notice, then the close.
  open_ok();
  close_ev();
  ASSERT_TRUE(eventually([] { return av_sigs().size() == 2; }));
  EXPECT_EQ(av_sigs(), (std::vector<Bytes>{av_sig(2, 0, true), av_sig(3, 0, false)}));
  EXPECT_EQ(btui_av_get_state(), BTUI_AV_STATE_IDLE);
  ASSERT_TRUE(rig_.in_btu([] { btui_av_init(); }));
  avfake::reset();

  // A failed open: at once, with its status and no path; no socket made.
  unlink(hvp::root_path(BTUI_AV_PCM_PATH).c_str());
  const auto t1 = Clock::now();
  ev(BTA_AV_OPEN_EVT, [](tBTA_AV& d) {
    d.open.hndl = kHndl;
    std::memcpy(d.open.bd_addr, kPeer, 6);
    d.open.status = BTA_AV_FAIL_SDP;
  });
  ASSERT_TRUE(eventually([] { return !av_sigs().empty(); }));
  EXPECT_LT(Clock::now() - t1, 1500ms) << "not held";
  EXPECT_EQ(av_sigs(), std::vector<Bytes>{av_sig(2, 2, false)});
  EXPECT_NE(stat(hvp::root_path(BTUI_AV_PCM_PATH).c_str(), &st), 0);

  // A start that comes back suspending: no notice, state stopping.
  avfake::reset();
  ev(BTA_AV_START_EVT, [](tBTA_AV& d) {
    d.start.hndl = kHndl;
    d.start.suspending = TRUE;
  });
  ASSERT_TRUE(rig_.in_btu([] {}));
  EXPECT_TRUE(eventually([] { return btui_av_get_state() == BTUI_AV_STATE_STOPPING; }));
  EXPECT_TRUE(av_sigs().empty());
}

TEST_F(AvAdapt, TheModulesRequestsAreAnsweredAtOnce) {
  // A vendor-dependent command: accepted, with its own data.
  static uint8_t data[] = {1, 2, 3};
  ev(BTA_AV_VENDOR_CMD_EVT, [](tBTA_AV& d) {
    d.vendor_cmd.rc_handle = 2;
    d.vendor_cmd.label = 7;
    d.vendor_cmd.company_id = 0x1958;
    d.vendor_cmd.p_data = data;
    d.vendor_cmd.len = 3;
  });
  ev(BTA_AV_PROTECT_REQ_EVT, [](tBTA_AV& d) {
    d.protect_req.hndl = kHndl;
    d.protect_req.p_data = data;
    d.protect_req.len = 3;
  });
  // The stop that follows a disconnect closes the stream.
  btui_av_set_state(BTUI_AV_STATE_DISCONNECTING);
  ev(BTA_AV_STOP_EVT, [](tBTA_AV& d) { d.suspend.hndl = kHndl; });
  EXPECT_EQ(btui_av_get_state(), BTUI_AV_STATE_CLOSING);
  // An incoming connection is accepted; once the handset initiated, not again.
  ev(BTA_AV_PENDING_EVT, [](tBTA_AV& d) { std::memcpy(d.pend.bd_addr, kPeer, 6); });
  EXPECT_EQ(btui_av_get_state(), BTUI_AV_STATE_OPENING);
  std::thread server([] { call(DTUN_METHOD_AM_AV_OPEN, peer_bytes()); });
  server.join();
  ASSERT_TRUE(eventually([] { return avfake::count("open " + kPeerHex + " h=65 rc=1 sec=0") == 2; }));
  ev(BTA_AV_PENDING_EVT, [](tBTA_AV& d) { std::memcpy(d.pend.bd_addr, kPeer, 6); });
  std::vector<std::string> got;
  for (const avfake::Call& c : avfake::get_calls()) got.push_back(c.what);
  EXPECT_EQ(got, (std::vector<std::string>{"vendor_rsp rc=2 label=7 code=9 co=6488 data=1,2,3,",
                                           "protect_rsp h=65 err=0 len=3", "close h=65",
                                           "open " + kPeerHex + " h=65 rc=1 sec=0",
                                           "open " + kPeerHex + " h=65 rc=1 sec=0"}));
}

TEST_F(AvAdapt, APlayBeforeTheStreamIsOpenWaitsAndRunsOnceOpen) {
  const Ev syn{EV_SYN, SYN_REPORT, 0};
  const std::vector<Ev> play = {{EV_KEY, KEY_PLAYCD, 1}, syn, {EV_KEY, KEY_PLAYCD, 0}, syn};
  struct Case {
    const char* name;
    bool pause_after;
    std::vector<Ev> want;
  };
  const std::vector<Case> cases = {
      {"play waits for the open", false, play},
      {"a pause takes the waiting play back", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc_open();
    ASSERT_TRUE(appl_sync());
    ASSERT_GE(std::filesystem::file_size(rig_.path("/dev/uinput")), sizeof(uinput_user_dev)) << "the keyboard is made";
    // An incoming audio connection is opening.
    ev(BTA_AV_PENDING_EVT, [](tBTA_AV& d) { std::memcpy(d.pend.bd_addr, kPeer, 6); });
    rc_key(0x44, 0);
    rc_key(0x44, 1);
    if (c.pause_after) rc_key(0x46, 0);
    ASSERT_TRUE(rig_.in_btu([] {}));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(keys().empty()) << "nothing injected before the open";
    const auto t0 = Clock::now();
    open_ok();
    start_ok();  // releases the open notice
    ASSERT_TRUE(eventually([] { return av_sigs().size() >= 2; }));
    if (!c.want.empty()) {
      ASSERT_TRUE(eventually([&] { return keys().size() >= c.want.size(); }));
      EXPECT_GE(Clock::now() - t0, 150ms) << "replayed 200 ms after the open";
    } else {
      std::this_thread::sleep_for(600ms);
    }
    EXPECT_EQ(keys(), c.want);
    ev(BTA_AV_RC_CLOSE_EVT, [](tBTA_AV& d) { d.rc_close.rc_handle = 1; });
    ASSERT_TRUE(appl_sync());
    ASSERT_NO_FATAL_FAILURE(idle());
    std::ofstream(rig_.path("/dev/uinput"), std::ios::trunc).flush();
  }
}

// A key the controller presses and never releases is let go: by a timer
// when neither release nor repeat comes within 2 s (repeats keep it down),
// at once when the remote control closes.
TEST_F(AvAdapt, AKeyTheControllerNeverReleasesIsLetGo) {
  const Ev syn{EV_SYN, SYN_REPORT, 0};
  struct Case {
    const char* name;
    uint8_t op;
    uint16_t key;
    int repeats;  // presses again, 0.5 s apart
    bool close;   // the remote control closes 0.5 s after the last press
  };
  const Case cases[] = {
      {"STOP held", 0x45, KEY_STOPCD, 0, false},
      {"FAST FORWARD repeated for 3 s", 0x49, KEY_FORWARD, 6, false},
      {"FORWARD held, then the channel closes", 0x4B, KEY_NEXTSONG, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc_open();
    ASSERT_TRUE(appl_sync());
    rc_key(c.op, 0);
    for (int i = 0; i < c.repeats; ++i) {
      std::this_thread::sleep_for(500ms);
      rc_key(c.op, 0);
    }
    ASSERT_TRUE(appl_sync());
    const auto last = Clock::now();
    std::vector<Ev> want;
    for (int i = 0; i <= c.repeats; ++i) want.insert(want.end(), {{EV_KEY, c.key, 1}, syn});
    EXPECT_EQ(keys(), want) << "still down right after the last press";
    want.insert(want.end(), {{EV_KEY, c.key, 0}, syn});
    if (c.close) {
      std::this_thread::sleep_for(500ms);
      ev(BTA_AV_RC_CLOSE_EVT, [](tBTA_AV& d) { d.rc_close.rc_handle = 1; });
      ASSERT_TRUE(appl_sync());
      EXPECT_EQ(keys(), want) << "released with the close";
    } else {
      ASSERT_TRUE(eventually([&] { return keys().size() >= want.size(); }, 30000ms)) << "never released";
      EXPECT_GE(Clock::now() - last, 1900ms) << "not before 2 s without a repeat";
      EXPECT_EQ(keys(), want);
      ev(BTA_AV_RC_CLOSE_EVT, [](tBTA_AV& d) { d.rc_close.rc_handle = 1; });
      ASSERT_TRUE(appl_sync());
      EXPECT_EQ(keys(), want) << "released once only";
    }
    std::ofstream(rig_.path("/dev/uinput"), std::ios::trunc).flush();
  }
}

TEST_F(AvAdapt, RemoteControlAloneOpensTheAudioStreamToItsPeer) {
  const auto t0 = Clock::now();
  rc_open();
  ASSERT_TRUE(eventually([] { return avfake::count("open " + kPeerHex + " h=65 rc=1 sec=0") == 1; }, 30000ms));
  EXPECT_GE(Clock::now() - t0, 2500ms);
  for (const avfake::Call& c : avfake::get_calls()) EXPECT_EQ(c.task, BTU_TASK) << c.what;
  // Audio coming meanwhile stops the timer: no second open.
  avfake::reset();
  ev(BTA_AV_RC_CLOSE_EVT, [](tBTA_AV& d) { d.rc_close.rc_handle = 1; });
  rc_open();
  ev(BTA_AV_PENDING_EVT, [](tBTA_AV& d) { std::memcpy(d.pend.bd_addr, kPeer, 6); });
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(avfake::count("open " + kPeerHex + " h=65 rc=1 sec=0"), 1) << "the incoming one only";
}

// The codec opened on a configuration whose bitpool range the encoder's
// rate falls outside: the next start reconfigures the peer first, and the
// reconfiguration's event starts the stream.
TEST_F(AvAdapt, AStartAfterTheEncoderChangedTheRangeReconfiguresFirst) {
  struct Case {
    const char* name;
    uint8_t min_bp, max_bp;
    bool reconfig;
  };
  const Case cases[] = {
      {"range holds the encoder's bitpool", 2, 53, false},
      {"minimum above it", 45, 53, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    avfake::reset();
    uint8_t cie[AVDT_CODEC_SIZE];
    ASSERT_EQ(hvp::test::build_sbc_cie(c.max_bp, c.min_bp, cie), A2D_SUCCESS);
    std::memcpy(bta_av_co_cb.sbc_cfg, cie, AVDT_CODEC_SIZE);
    btui_av_sbc_codec_init(cie, 895);
    btapp_av_start_play();
    if (!c.reconfig) {
      EXPECT_EQ(avfake::count("start"), 1);
      EXPECT_EQ(avfake::count("reconfig h=65 suspend=1"), 0);
      continue;
    }
    ASSERT_EQ(avfake::count("reconfig h=65 suspend=1"), 1);
    EXPECT_EQ(avfake::count("start"), 0) << "the reconfiguration's event starts it";
    tA2D_SBC_INFO got{};
    {
      avfake::Lock l(avfake::mu);
      ASSERT_EQ(A2D_ParsSbcInfo(&got, avfake::last_reconfig.data(), FALSE), A2D_SUCCESS);
    }
    // The range moves down to what the encoder's rate gives; the encoder
    // itself stays within both ranges.
    const tBTUI_AV_CODEC_INFO info = btui_codec_get_info();
    EXPECT_LT(got.min_bitpool, c.min_bp);
    EXPECT_EQ(got.max_bitpool, c.max_bp);
    EXPECT_GE(info.bitpool, c.min_bp);
    EXPECT_LE(info.bitpool, c.max_bp);
    ev(BTA_AV_RECONFIG_EVT, [](tBTA_AV& d) { d.reconfig.hndl = kHndl; });
    ASSERT_TRUE(eventually([] { return avfake::count("start") == 1; }));
    EXPECT_EQ(avfake::count("reconfig h=65 suspend=1"), 1) << "not again";
  }
}

using hvp::test::connect_pcm;

// Writes n PCM buffers; the bytes the socket took.
size_t write_pcm(int fd, size_t n, std::chrono::milliseconds limit) {
  std::vector<uint8_t> pcm(BTUI_AV_PCM_BUF * n, 0x11);
  size_t off = 0;
  const auto end = Clock::now() + limit;
  while (off < pcm.size() && Clock::now() < end) {
    const ssize_t k = send(fd, pcm.data() + off, pcm.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      off += static_cast<size_t>(k);
    } else if (k < 0 && errno != EAGAIN) {
      break;
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return off;
}

// The framework connecting while SCO holds the audio: its PCM is paced and
// dropped, no start is asked; SCO going down starts the stream. A peer that
// suspended the stream has new connections closed, unless it is one of the
// peers that needs the restart.
TEST_F(AvAdapt, ScoUpDrainsAndAPeerSuspendedStreamRefusesThePcm) {
  uint8_t cie[AVDT_CODEC_SIZE];
  ASSERT_EQ(hvp::test::build_sbc_cie(53, 2, cie), A2D_SUCCESS);
  btui_av_sbc_codec_init(cie, 895);
  open_ok();
  ASSERT_TRUE(eventually([] { return !av_sigs().empty(); }));  // the tick thread is asked for with the notice

  hvp_av_sco_status(1);
  int fd = connect_pcm();
  ASSERT_GE(fd, 0);
  // 20 buffers, far more than the socket holds: taken although nothing streams.
  EXPECT_EQ(write_pcm(fd, 20, 20000ms), BTUI_AV_PCM_BUF * 20);
  EXPECT_EQ(avfake::count("start"), 0);
  hvp_av_sco_status(0);
  ASSERT_TRUE(eventually([] { return avfake::count("start") == 1; }));
  btui_codec_stop();
  close(fd);

  // The peer suspended: the next connection is closed at once.
  peer_suspends();
  ASSERT_TRUE(btui_av_was_suspended_by_hs());
  fd = connect_pcm();
  ASSERT_GE(fd, 0);
  char b;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "closed by the daemon";
  close(fd);
  EXPECT_EQ(avfake::count("start"), 1);

  // A peer of the restart list: accepted, and the start is asked for.
  ASSERT_NO_FATAL_FAILURE(idle());
  {
    avfake::Lock l(avfake::mu);
    avfake::ver_ok = true;
    avfake::ver = 3;
    avfake::mfr = 10;
    avfake::subver = 0x11B7;
  }
  btui_av_sbc_codec_init(cie, 895);
  open_ok();
  peer_suspends();
  ASSERT_TRUE(btui_av_was_suspended_by_hs());
  fd = connect_pcm();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(eventually([] { return avfake::count("start") == 1; }));
  EXPECT_FALSE(btui_av_was_suspended_by_hs());
  close(fd);
}

// The framework connecting 0.3 s after an SCO link closed: the start waits
// half a second more, so that the peer is not asked to start while it is
// still busy with the call's audio.
TEST_F(AvAdapt, AStartSoonAfterAnScoCloseIsDelayed) {
  uint8_t cie[AVDT_CODEC_SIZE];
  ASSERT_EQ(hvp::test::build_sbc_cie(53, 2, cie), A2D_SUCCESS);
  btui_av_sbc_codec_init(cie, 895);
  open_ok();
  ASSERT_TRUE(eventually([] { return !av_sigs().empty(); }));
  hvp_av_sco_status(1);
  hvp_av_sco_status(0);
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  const int fd = connect_pcm();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([] { return avfake::count("start") == 1; }));
  EXPECT_GE(Clock::now() - t0, 400ms);
  close(fd);
}

}  // namespace
