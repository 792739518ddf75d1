// The protocol task with the kernel running for real: routing of mailbox 0 by
// message class, the one-second and quick lists with their dispatch by timer
// type, the countdown timers that follow the lists, and the profile
// framework's mailbox and timer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/main/daemon_child.h"

namespace {

using namespace std::chrono_literals;
using hvpd_test::wait_until;

// Runs btu_task on real kernel threads with recording functions in place of the layers' handlers.
// Each recorder appends one string to g_calls, and a test compares that list with the exact calls
// and order it expects. The fixture starts the protocol task, a helper task and a tick thread,
// then hands closures to either task so that timers are started from the wanted context. g_mu
// guards the two recorded lists, g_job_mu the job hand-over. The last two tests start no task and
// call the registration and size functions directly.
std::mutex g_mu;
std::vector<std::string> g_calls;
std::vector<std::string> g_startup;  // the start-up steps handed to the task, as run

void StartupStep(const char* name) {
  std::lock_guard<std::mutex> l(g_mu);
  g_startup.push_back(name);
}
// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. Their order here is the order the start-up test expects.
constexpr tBTU_STARTUP kStartup = {
    [] { StartupStep("init_stack"); },
    [] { StartupStep("stack_started"); },
    [] { StartupStep("init_trace_levels"); },
};
std::vector<BT_HDR*> g_seen;  // buffers shown to a handler that does not own them

void record(const std::string& s) {
  std::lock_guard<std::mutex> l(g_mu);
  g_calls.push_back(s);
}
// Returns a copy, so a test can compare the list without holding the lock while the protocol task
// goes on appending.
std::vector<std::string> calls() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_calls;
}
bool has_call(const std::string& s) {
  auto c = calls();
  return std::find(c.begin(), c.end(), s) != c.end();
}

// Four lower-case digits with leading zeros, so 0x0F01 is recorded as "0f01" and the expected
// strings must be written that way.
std::string hex(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof(b), "%04x", v);
  return b;
}

// Handlers that leave the buffer to the task record it; owners free it.
void rec_hci_evt(uint8_t id, BT_HDR* p) { record("hci_evt " + std::to_string(id) + " " + hex(p->event)); }
void rec_acl(BT_HDR* p) { record("acl " + hex(p->event)); GKI_freebuf(p); }
void rec_sco(BT_HDR* p) { record("sco " + hex(p->event)); GKI_freebuf(p); }
void rec_cmd(uint8_t id, BT_HDR* p) { record("cmd " + std::to_string(id)); GKI_freebuf(p); }
void rec_seg(BT_HDR* p) { record("seg " + hex(p->event)); GKI_freebuf(p); }
// Receives a pointer to the message body, not to its header, and records the first byte:
// post(0x3100, 11) ends up as "obx_cl 11". It must not free p_data, which does not point at the
// start of the buffer.
void rec_body(const char* name, void* p_data) {
  record(std::string(name) + " " + std::to_string(*static_cast<uint8_t*>(p_data)));
}
void rec_obx_cl(void* p) { rec_body("obx_cl", p); }
void rec_obx_sr(void* p) { rec_body("obx_sr", p); }
void rec_obx_cl_l2c(void* p) { rec_body("obx_cl_l2c", p); }
void rec_obx_sr_l2c(void* p) { rec_body("obx_sr_l2c", p); }
void rec_sap(BT_HDR* p) { record("sap " + hex(p->event)); }
void rec_bpp_pr(BT_HDR* p) { record("bpp_pr " + hex(p->event)); }
void rec_bpp_snd(BT_HDR* p) { record("bpp_snd " + hex(p->event)); }
void rec_bip(BT_HDR* p) { record("bip " + hex(p->event)); }
void rec_range(BT_HDR* p) { record("range " + hex(p->event)); GKI_freebuf(p); }

// Type and param of an expired entry, for example "90@0" for type 90 with an untouched param.
std::string tle_name(tGKI_TIMER_LIST_ENTRY* p) { return std::to_string(p->event) + "@" + std::to_string(p->param); }
void rec_btm_dev(tGKI_TIMER_LIST_ENTRY* p) { record("btm_dev " + tle_name(p)); }
void rec_l2c(tGKI_TIMER_LIST_ENTRY* p) { record("l2c " + tle_name(p)); }
// The pointer is only printed, never followed: the test puts a plain number in the entry's param
// and expects it back here.
void rec_sdp(tCONN_CB* p) { record("sdp " + std::to_string(reinterpret_cast<uintptr_t>(p))); }
void rec_btm_disc() { record("btm_disc"); }
void rec_btm_acl(tGKI_TIMER_LIST_ENTRY* p) { record("btm_acl " + tle_name(p)); }
void rec_rmt_name() { record("rmt_name"); }
void rec_rfcomm(tGKI_TIMER_LIST_ENTRY* p) { record("rfcomm " + tle_name(p)); }
void rec_bnep(tGKI_TIMER_LIST_ENTRY* p) { record("bnep " + tle_name(p)); }
void rec_obx_cl_to(tGKI_TIMER_LIST_ENTRY* p) { record("obx_cl_to " + tle_name(p)); }
void rec_obx_sr_to(tGKI_TIMER_LIST_ENTRY* p) { record("obx_sr_to " + tle_name(p)); }
void rec_obx_sess(tGKI_TIMER_LIST_ENTRY* p) { record("obx_sess " + tle_name(p)); }
void rec_avdt(tGKI_TIMER_LIST_ENTRY* p) { record("avdt " + tle_name(p)); }
void rec_hidh(tGKI_TIMER_LIST_ENTRY* p) { record("hidh " + tle_name(p)); }
void rec_sap_to() { record("sap_to"); }
void rec_cmd_to(uint8_t id) { record("cmd_to " + std::to_string(id)); }
void rec_btm_amp(tGKI_TIMER_LIST_ENTRY* p) { record("btm_amp " + tle_name(p)); }
void rec_amp(tGKI_TIMER_LIST_ENTRY* p) { record("amp " + tle_name(p)); }
void rec_hcilp() { record("hcilp"); }
void rec_sys_evt(BT_HDR* p) { record("sys_evt " + hex(p->event)); GKI_freebuf(p); }
void rec_sys_timer() { record("sys_timer"); }
void rec_registered(tGKI_TIMER_LIST_ENTRY* p) { record("registered " + tle_name(p)); }
// Leaves out param, because it holds the function's own address, which no expected string could
// name.
void rec_user_func(tGKI_TIMER_LIST_ENTRY* p) { record("user_func " + std::to_string(p->event)); }

// Must run before btu_task is created, so the table is complete when the first message is
// dispatched and no write to it races with the task.
void install_recorders() {
  tBTU_DISPATCH& d = btu_dispatch;
  d.hci_evt = rec_hci_evt;
  d.hci_acl = rec_acl;
  d.hci_sco = rec_sco;
  d.hci_cmd = rec_cmd;
  d.l2c_seg_xmit = rec_seg;
  d.obx_cl_evt = rec_obx_cl;
  d.obx_sr_evt = rec_obx_sr;
  d.obx_cl_l2c_evt = rec_obx_cl_l2c;
  d.obx_sr_l2c_evt = rec_obx_sr_l2c;
  d.sap_evt = rec_sap;
  d.bpp_pr_evt = rec_bpp_pr;
  d.bpp_snd_evt = rec_bpp_snd;
  d.bip_evt = rec_bip;
  d.btm_dev_timeout = rec_btm_dev;
  d.l2c_timeout = rec_l2c;
  d.sdp_timeout = rec_sdp;
  d.btm_discovery_timeout = rec_btm_disc;
  d.btm_acl_timeout = rec_btm_acl;
  d.btm_rmt_name_failed = rec_rmt_name;
  d.rfcomm_timeout = rec_rfcomm;
  d.bnep_timeout = rec_bnep;
  d.obx_cl_timeout = rec_obx_cl_to;
  d.obx_sr_timeout = rec_obx_sr_to;
  d.obx_sr_sess_timeout = rec_obx_sess;
  d.avdt_timeout = rec_avdt;
  d.hidh_repage_timeout = rec_hidh;
  d.sap_timeout = rec_sap_to;
  d.hci_cmd_timeout = rec_cmd_to;
  d.btm_amp_timeout = rec_btm_amp;
  d.amp_timeout = rec_amp;
  d.hcilp_allow_dev_sleep = rec_hcilp;
  d.bta_sys_event = rec_sys_evt;
  d.bta_sys_timer_update = rec_sys_timer;
}

// Jobs run inside a task: the protocol task (through a registered class) or
// a helper task standing for the application task.
constexpr uint16_t kJobClass = 0x5F00;
// Not 0x0100: the protocol task posts that one to the application task.
constexpr tGKI_EVENT_MASK kHelperJobEvt = APPL_EVT_6;
// Guards g_job and g_job_done. There is a single job slot; run_in waits for one job before its
// caller can hand over the next.
std::mutex g_job_mu;
std::function<void()> g_job;
bool g_job_done = false;

// Copies the job out and runs it without the lock, so the waiting test thread can keep polling the
// flag. The flag is set last: once it reads true, all effects of the job are complete.
void run_job() {
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> l(g_job_mu);
    job = g_job;
  }
  if (job) job();
  std::lock_guard<std::mutex> l(g_job_mu);
  g_job_done = true;
}
// Frees the message before running the job. When the done flag goes up the buffer is already back
// in its pool, which keeps the free count SetUp takes after its own job exact.
void job_class_cb(BT_HDR* p) {
  GKI_freebuf(p);
  run_job();
}
void helper_task(void*) {
  for (;;) {
    // One wake-up can carry several event bits, so they are tested with a mask; shutdown is
    // checked first and wins over a job pending at the same time.
    tGKI_EVENT_MASK ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    if (ev & kHelperJobEvt) run_job();
  }
}

// Sends a message with a one-byte body. After GKI_send_msg the buffer belongs to the receiver and
// may already be freed, so nothing may touch p afterwards. A failed allocation ends only this
// helper, not the calling test.
void post(uint16_t event, uint8_t first_byte = 0, uint8_t mbox = TASK_MBOX_0) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 8));
  ASSERT_NE(p, nullptr);
  p->event = event;
  p->len = 1;
  p->offset = 0;
  p->layer_specific = 0;
  reinterpret_cast<uint8_t*>(p + 1)[0] = first_byte;
  GKI_send_msg(BTU_TASK, mbox, p);
}

// The timer entries are members and the task's lists link to them by address, so the kernel has to
// be shut down before the fixture is destroyed; TearDown does that first.
class BtuTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set while no task or tick thread of this test exists yet, since changing the environment is
    // not safe against other threads reading it.
    setenv("HVPD_ROOT", root_.dir().c_str(), 1);
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_calls.clear();
      g_startup.clear();
    }
    GKI_init();
    KSN_Init();
    btu_register_startup(&kStartup);
    install_recorders();
    // in_btu depends on this registration: its message is of class 0x5F00 and reaches run_job only
    // through job_class_cb.
    btu_register_event_range(kJobClass, job_class_cb);
    for (auto* e : {&e1_, &e2_, &e3_, &e4_, &e5_, &e6_, &e7_, &e8_}) GKI_init_timer_list_entry(e);
    ASSERT_EQ(GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr, 0), 0);
    ASSERT_EQ(GKI_create_task(helper_task, APPL_TASK, "APPL", nullptr, 0), 0);
    // GKI_run occupies its thread until the kernel shuts down, so it cannot run on the test's own
    // thread.
    tick_ = std::thread([] { GKI_run(nullptr); });
    // The transport task's wake-up: the protocol task initialises its layers.
    GKI_send_event(BTU_TASK, TASK_MBOX_0_EVT_MASK);
    // Layers started their own timers at init (BNEP's address poll): take
    // them off, so each test sees only its own entries.
    in_btu([] {
      while (tGKI_TIMER_LIST_ENTRY* p = btu_cb.timer_queue.p_first) btu_stop_timer(p);
    });
    // Baseline for the leak check, taken only after the in_btu job above has finished, when
    // start-up messages handled before it no longer hold buffers.
    pool_free_ = GKI_poolfreecount(GKI_POOL_ID_0);
  }
  void TearDown() override {
    // Shutdown has to come before the join: GKI_run returns only because of it, and joining first
    // would wait forever.
    GKI_shutdown();
    tick_.join();
    btu_register_startup(nullptr);
    unsetenv("HVPD_ROOT");
  }

  // Runs fn in the protocol task (through a registered class) and waits.
  void in_btu(std::function<void()> fn) { run_in(std::move(fn), true); }
  // Runs fn in the helper task (a task other than the protocol task).
  void in_other_task(std::function<void()> fn) { run_in(std::move(fn), false); }

  bool timer0_running() { return timer_running(TIMER_0); }
  bool timer2_running() { return timer_running(TIMER_2); }

  hvpd_test::TempRoot root_;
  std::thread tick_;
  uint16_t pool_free_ = 0;
  tGKI_TIMER_LIST_ENTRY e1_{}, e2_{}, e3_{}, e4_{}, e5_{}, e6_{}, e7_{}, e8_{};

 private:
  // Reads both per-task values with the kernel locked, so they belong to the same moment; the
  // timer counts as running if either is non-zero.
  bool timer_running(uint8_t tnum) {
    GKI_disable();
    bool r = gki_cb.com.OSTaskTmrR[BTU_TASK][tnum] != 0 || gki_cb.com.OSTaskTmr[BTU_TASK][tnum] != 0;
    GKI_enable();
    return r;
  }
  // Hands fn to one of the two tasks and waits up to three seconds. Closures may capture locals of
  // the test by reference because the call normally returns only after they have run. It must not
  // be called from inside a job, which would wait for itself.
  void run_in(std::function<void()> fn, bool btu) {
    {
      std::lock_guard<std::mutex> l(g_job_mu);
      g_job = std::move(fn);
      // Cleared before the task is woken; otherwise the wait below could see the previous job's
      // result and return too early.
      g_job_done = false;
    }
    if (btu) {
      post(kJobClass);
    } else {
      GKI_send_event(APPL_TASK, kHelperJobEvt);
    }
    ASSERT_TRUE(wait_until(
        [] {
          std::lock_guard<std::mutex> l(g_job_mu);
          return g_job_done;
        },
        3s));
  }
};

// What the start-up code hands over runs once, after the core layers, in order.
TEST_F(BtuTask, RunsTheHandedOverStartupStepsInOrder) {
  std::vector<std::string> steps;
  // Polls for up to 200 times 10 ms, about two seconds. On a timeout the comparison below still
  // runs and shows which steps were reached.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> l(g_mu);
      steps = g_startup;
    }
    if (steps.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"init_stack", "stack_started", "init_trace_levels"}));
}

TEST_F(BtuTask, RoutesMailboxZeroByClass) {
  post(0x1001, 0);  // HCI event of controller 1
  post(BTU_EVT_HCI_ACL);
  post(BTU_EVT_HCI_SCO);
  // The low byte is the controller id: 0x1601 is recorded as "cmd 1".
  post(0x1601);
  post(BTU_EVT_L2C_SEG_XMIT);
  post(0x3100, 11);
  post(0x3200, 12);
  post(0x3400, 14);
  post(0x3500, 15);
  post(0x3A00);
  post(0x6100);
  post(0x6200);
  post(0x6300);
  post(0x5500);  // no class registered: freed
  // Registration covers the whole class in the high byte, so 0x5600 also catches 0x5607.
  btu_register_event_range(0x5600, rec_range);
  post(0x5607);
  const std::vector<std::string> want = {
      "hci_evt 1 1001", "acl 1100",        "sco 1200",        "cmd 1",       "seg 1900",
      "obx_cl 11",      "obx_sr 12",       "obx_cl_l2c 14",   "obx_sr_l2c 15", "sap 3a00",
      "bpp_pr 6100",    "bpp_snd 6200",    "bip 6300",        "range 5607"};
  // Fifteen messages give fourteen records, as 0x5500 has no handler. The range message is posted
  // last, so its record means the earlier ones have been dealt with.
  ASSERT_TRUE(wait_until([&] { return calls().size() >= want.size(); }, 3s));
  EXPECT_EQ(calls(), want);
  // Every buffer came back to its pool: freed by the task or by its owner.
  EXPECT_TRUE(wait_until([&] { return GKI_poolfreecount(GKI_POOL_ID_0) == pool_free_; }, 2s))
      << GKI_poolfreecount(GKI_POOL_ID_0) << " vs " << pool_free_;
}

TEST_F(BtuTask, MainListDispatchesByType) {
  // The unary plus turns the lambda into a function pointer, which can then be stored in param as
  // an integer.
  auto user_func = +[](tGKI_TIMER_LIST_ENTRY* p) { rec_user_func(p); };
  // All eight timers start within one job, so the task cannot handle an expiry in between and the
  // list order is the order of these calls.
  in_btu([&] {
    btu_start_timer(&e1_, 90, 1);  // AMP manager
    btu_register_timer(&e2_, BTU_TTYPE_BTAPP_DM, 1, rec_registered);
    btu_start_timer(&e3_, 77, 1);  // no handler, not registered
    e4_.param = reinterpret_cast<uintptr_t>(user_func);
    btu_start_timer(&e4_, BTU_TTYPE_USER_FUNC, 1);
    // 0x1234 is 4660 in decimal, the number expected in "sdp 4660".
    e5_.param = 0x1234;
    btu_start_timer(&e5_, BTU_TTYPE_SDP, 1);
    btu_start_timer(&e6_, 81, 1);
    btu_start_timer(&e7_, 12, 2);
    btu_start_timer(&e8_, 63, 2);
  });
  EXPECT_TRUE(timer0_running());
  // Eight entries give seven calls, because e3_ expires without a handler.
  ASSERT_TRUE(wait_until([&] { return calls().size() >= 7; }, 5s));
  // Entries of the same second run in list order, within one timer event.
  const std::vector<std::string> want = {"amp 90@0", "registered 200@0", "user_func 22", "sdp 4660", "cmd_to 1",
                                         "rfcomm 12@0", "avdt 63@0"};
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(e3_.in_use, 0) << "an entry without handler is still taken off the list";
  // The list emptied through expiry: the one-second countdown stopped with it.
  EXPECT_TRUE(wait_until([&] { return !timer0_running(); }, 20s));
}

TEST_F(BtuTask, FirstTimerFromAnotherTaskStartsTheCountdown) {
  ASSERT_FALSE(timer0_running());
  in_other_task([&] { btu_start_timer(&e1_, 1, 1); });
  // Only the protocol task can have started its own timer: through class 0x3E.
  EXPECT_TRUE(wait_until([&] { return timer0_running(); }, 20s));
  ASSERT_TRUE(wait_until([&] { return has_call("btm_dev 1@0"); }, 30s));
  EXPECT_TRUE(wait_until([&] { return !timer0_running(); }, 20s));
}

TEST_F(BtuTask, StoppingTheLastEntryStopsTheCountdown) {
  // Thirty seconds is far longer than the test, so the entries leave the list only by being
  // stopped.
  in_btu([&] {
    btu_start_timer(&e1_, 9, 30);
    btu_start_timer(&e2_, 10, 30);
  });
  EXPECT_TRUE(timer0_running());
  EXPECT_GT(btu_remaining_time(&e2_), 25u);
  in_btu([&] { btu_stop_timer(&e1_); });
  EXPECT_TRUE(timer0_running()) << "one entry is left";
  in_btu([&] { btu_stop_timer(&e2_); });
  EXPECT_FALSE(timer0_running());
  // A negative timeout keeps the entry out of the list.
  in_btu([&] { btu_start_timer(&e3_, 9, -1); });
  EXPECT_EQ(e3_.in_use, 0);
  // Longer than one period of the one-second list, so a countdown left running would have had time
  // to deliver something.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(calls().empty());
}

TEST_F(BtuTask, QuickListDispatchesByType) {
  // Expiry follows the timeouts 3, 5 and 8. Both L2CAP types, 3 and 78, end in the same handler,
  // and e3_ adds no record, which leaves three calls.
  in_other_task([&] {
    btu_start_quick_timer(&e1_, BTU_TTYPE_HCILP, 3);
    btu_start_quick_timer(&e2_, BTU_TTYPE_L2CAP_CHNL, 5);
    btu_start_quick_timer(&e3_, 9, 5);  // no quick handler
    btu_start_quick_timer(&e4_, BTU_TTYPE_L2CAP_FCR_ACK, 8);
  });
  ASSERT_TRUE(wait_until([&] { return calls().size() >= 3; }, 20s));
  const std::vector<std::string> want = {"hcilp", "l2c 3@0", "l2c 78@0"};
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(e3_.in_use, 0);
  EXPECT_TRUE(wait_until([&] { return !timer2_running(); }, 20s));
}

TEST_F(BtuTask, ProfileFrameworkGetsMailboxTwoAndTimerOne) {
  post(0x1203, 0, TASK_MBOX_2);
  post(0x0F01, 0, TASK_MBOX_2);
  // Started from within the protocol task because a kernel timer belongs to the task that starts
  // it.
  in_btu([] { GKI_start_timer(TIMER_1, 2, FALSE); });
  ASSERT_TRUE(wait_until([&] { return calls().size() >= 3; }, 20s));
  const std::vector<std::string> want = {"sys_evt 1203", "sys_evt 0f01", "sys_timer"};
  EXPECT_EQ(calls(), want);
}

TEST(BtuAclSize, PacketSizeNeverWraps) {
  // The packet size is the data length plus 4, capped at 0xFFFF. 192 gives 196 and 0xFFFB just
  // fits; 0xFFFC plus 4 would be 0x10000, which wraps to 0 in 16 bits.
  const struct {
    uint16_t data_len, pkt_size;
  } cases[] = {{192, 196}, {1021, 1025}, {0xFFFB, 0xFFFF}, {0xFFFC, 0xFFFF}, {0xFFFF, 0xFFFF}};
  for (const auto& c : cases) {
    btu_set_acl_buf_size(c.data_len, 1);
    EXPECT_EQ(BTU_AclPktSize(), c.pkt_size) << c.data_len;
  }
  // The size is global state, so the extreme value of the last case is replaced before other tests
  // run.
  btu_set_acl_buf_size(192, 1);
}

TEST(BtuRegistration, SlotsAndRanges) {
  // Resets the control block, so the checks below see defaults and empty slots, not the 196 or the
  // job class left by earlier tests.
  KSN_Init();
  EXPECT_EQ(BTU_AclPktSize(), 676);
  EXPECT_EQ(btu_cb.trace_level, 2);
  EXPECT_EQ(btu_cb.hci_cmd_cb[0].cmd_window, 1);
  EXPECT_EQ(btu_cb.hci_cmd_cb[1].cmd_window, 1);
  tGKI_TIMER_LIST_ENTRY a{}, b{}, c{};
  btu_register_timer(&a, 200, 5, rec_registered);
  btu_register_timer(&b, 201, 5, rec_registered);
  btu_register_timer(&c, 202, 5, rec_registered);  // both slots taken: nothing
  EXPECT_EQ(btu_cb.timer_reg[0].p_tle, &a);
  EXPECT_EQ(btu_cb.timer_reg[1].p_tle, &b);
  EXPECT_EQ(c.in_use, 0);
  // Both slots are still taken, yet this succeeds: an entry already registered keeps its slot and
  // only its callback and timeout are renewed.
  btu_register_timer(&a, 200, 7, rec_btm_dev);  // same entry: same slot
  EXPECT_EQ(btu_cb.timer_reg[0].timer_cb, rec_btm_dev);
  btu_deregister_timer(&a);
  EXPECT_EQ(btu_cb.timer_reg[0].p_tle, nullptr);
  EXPECT_EQ(a.in_use, 0);
  // The entries are locals, so b has to come off the timer list before the test returns and its
  // storage goes away.
  btu_deregister_timer(&b);

  btu_register_event_range(0x5500, rec_range);
  btu_register_event_range(0x5500, rec_sys_evt);  // the class's slot gets the new callback
  EXPECT_EQ(btu_cb.event_reg[0].event_cb, rec_sys_evt);
  EXPECT_EQ(btu_cb.event_reg[1].event_cb, nullptr);
  btu_deregister_event_range(0x5500);
  EXPECT_EQ(btu_cb.event_reg[0].event_cb, nullptr);
}

}  // namespace
