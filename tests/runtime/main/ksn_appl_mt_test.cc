// The application task with the kernel running: the state rules for the
// radio and profile modules, the framework's switch poll, the stop with and
// without soft on/off, the mail dispatch, the AMP status mail and the CPU boost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "profiles/dm/bta_api.h"
#include "runtime/gki/gki.h"
#include "runtime/main/ksn_appl.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "runtime/main/ksn_main.h"
#include "tests/runtime/main/daemon_child.h"

namespace {

// The application task starts the host bridge, whose control port is one per
// network namespace: this process takes its own (root only), before any thread.
[[maybe_unused]] const bool g_own_net = [] { return geteuid() == 0 && unshare(CLONE_NEWNET) == 0; }();

using namespace std::chrono_literals;
using hvpd_test::wait_until;

std::mutex g_mu;
std::vector<std::string> g_calls;
BT_HDR* g_kept = nullptr;
std::string g_amp_mail;

void record(std::string s) {
  std::lock_guard<std::mutex> l(g_mu);
  g_calls.push_back(std::move(s));
}
std::vector<std::string> take_calls() {
  std::lock_guard<std::mutex> l(g_mu);
  return std::exchange(g_calls, {});
}
// The calls once at least n have come (or after 3 s).
std::vector<std::string> take_calls(size_t n) {
  wait_until(
      [&] {
        std::lock_guard<std::mutex> l(g_mu);
        return g_calls.size() >= n;
      },
      std::chrono::milliseconds(3000));
  return take_calls();
}
#define EXPECT_CALLS(want) EXPECT_EQ(take_calls((want).size()), (want))

template <int ID>
void rec_start() {
  record("start " + std::to_string(ID));
}
template <int ID>
void rec_stop() {
  record("stop " + std::to_string(ID));
}

#define MODULE_ROW(id, has_stop) {id, rec_start<id>, (has_stop) ? rec_stop<id> : nullptr}
const tKSN_APPL_MODULE kRecorders[KSN_APPL_NUM_MODULES] = {
    MODULE_ROW(4, true),  MODULE_ROW(5, true),  MODULE_ROW(6, true),  MODULE_ROW(7, true),  MODULE_ROW(8, true),
    MODULE_ROW(12, true), MODULE_ROW(17, true), MODULE_ROW(18, true), MODULE_ROW(23, true), MODULE_ROW(24, true),
    MODULE_ROW(26, true), MODULE_ROW(28, true), MODULE_ROW(31, true), MODULE_ROW(32, true), MODULE_ROW(38, false),
};

std::vector<std::string> seq(const char* what, std::initializer_list<int> ids) {
  std::vector<std::string> v;
  for (int id : ids) v.push_back(std::string(what) + " " + std::to_string(id));
  return v;
}
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<std::string> kStartRadio = seq("start", {31, 32});
const std::vector<std::string> kStopRadio = seq("stop", {31, 32});
const std::vector<std::string> kStartSub = seq("start", {4, 5, 6, 7, 8, 12, 17, 18, 23, 24, 26, 28, 38});
const std::vector<std::string> kStopSub = seq("stop", {4, 5, 6, 7, 8, 12, 17, 18, 23, 24, 26, 28});

int keep_handler(BT_HDR* p) {
  std::lock_guard<std::mutex> l(g_mu);
  g_kept = p;
  return 0;
}
int amp_mail_handler(BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  uint16_t zero = 0, status = 0;
  std::memcpy(&zero, d, 2);
  std::memcpy(&status, d + 2, 2);
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%04x len %u ls %u: %u %u %02x%02x%02x%02x%02x%02x", p->event, p->len,
                p->layer_specific, zero, status, d[4], d[5], d[6], d[7], d[8], d[9]);
  std::lock_guard<std::mutex> l(g_mu);
  g_amp_mail = buf;
  return 1;
}

class ApplTask : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HVPD_ROOT", root_.dir().c_str(), 1);
    log_path_ = root_.dir() + "/appl.log";
    setenv("HVPD_LOG_FILE", log_path_.c_str(), 1);
    hvp_log_reopen();
    std::memcpy(saved_modules_, ksn_appl_module_tbl, sizeof(saved_modules_));
    std::memcpy(saved_mail_, ksn_appl_mail_tbl, sizeof(saved_mail_));
    std::memcpy(ksn_appl_module_tbl, kRecorders, sizeof(kRecorders));
    ksn_appl_cfg.soft_onoff = -1;
    take_calls();
    GKI_init();
    ASSERT_EQ(GKI_create_task(KSN_appl_task, APPL_TASK, "APPL", nullptr, 0), 0);
    tick_ = std::thread([] { GKI_run(nullptr); });
  }
  void TearDown() override {
    GKI_shutdown();
    tick_.join();
    std::memcpy(ksn_appl_module_tbl, saved_modules_, sizeof(saved_modules_));
    std::memcpy(ksn_appl_mail_tbl, saved_mail_, sizeof(saved_mail_));
    ksn_appl_cfg.soft_onoff = -1;
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
    unsetenv("HVPD_ROOT");
  }

  void switch_bt(bool on) { root_.set_prop("service.qlmr.bt.activation", on ? "1" : "0"); }
  // Sends events and waits until the task is back waiting with `state`.
  void send(uint16_t evt, uint8_t state) {
    GKI_send_event(APPL_TASK, evt);
    ASSERT_TRUE(wait_until([&] { return ksn_appl_cb.state.load() == state; }, 2s))
        << "state " << int(ksn_appl_cb.state.load()) << " wanted " << int(state);
    std::this_thread::sleep_for(50ms);  // let the wake-up finish its work
  }
  void start_task() {
    GKI_send_event(APPL_TASK, KSN_APPL_STARTUP_EVT);
    std::this_thread::sleep_for(50ms);
  }
  std::string log() { return hvpd_test::read_file(log_path_); }

  hvpd_test::TempRoot root_;
  std::string log_path_;
  std::thread tick_;
  tKSN_APPL_MODULE saved_modules_[KSN_APPL_NUM_MODULES];
  tKSN_APPL_MAIL saved_mail_[KSN_APPL_NUM_MAIL];
};

TEST_F(ApplTask, SwitchAlreadyOnGoesStraightToAllModules) {
  switch_bt(true);
  start_task();
  send(KSN_APPL_BTA_ENABLED_EVT, KSN_APPL_STATE_ALL);
  EXPECT_CALLS(cat(kStartRadio, kStartSub));
  EXPECT_EQ(root_.prop("service.qlmr.bt.srv_active"), "1");
  EXPECT_NE(log().find("Zorbe Init"), std::string::npos);
  // A second first-enable changes nothing.
  send(KSN_APPL_BTA_ENABLED_EVT, KSN_APPL_STATE_ALL);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(ApplTask, SwitchOffAndOnLeavesTheRadioModulesAlone) {
  switch_bt(false);
  start_task();
  send(KSN_APPL_BTA_ENABLED_EVT, KSN_APPL_STATE_RADIO);
  EXPECT_CALLS(kStartRadio);
  switch_bt(true);
  send(KSN_APPL_STARTUP_EVT, KSN_APPL_STATE_ALL);  // any wake-up polls
  EXPECT_CALLS(kStartSub);
  switch_bt(false);
  send(KSN_APPL_STARTUP_EVT, KSN_APPL_STATE_RADIO);
  EXPECT_CALLS(kStopSub);
  EXPECT_NE(log().find("BTAPP_disable_bta(): unsupported id: 38"), std::string::npos);
  switch_bt(true);
  send(KSN_APPL_STARTUP_EVT, KSN_APPL_STATE_ALL);
  EXPECT_CALLS(kStartSub);
}

TEST_F(ApplTask, StopWithoutSoftOnOffStopsEverythingAndThePoll) {
  switch_bt(true);
  start_task();
  send(KSN_APPL_BTA_ENABLED_EVT, KSN_APPL_STATE_ALL);
  take_calls(kStartRadio.size() + kStartSub.size());
  send(KSN_APPL_SHUTDOWN_EVT, KSN_APPL_STATE_OFF);
  std::vector<std::string> want = seq("stop", {4, 5, 6, 7, 8, 12, 17, 18, 23, 24, 26, 28, 31, 32});
  EXPECT_CALLS(want);
  // The poll is off for good: the switch no longer starts the profile modules.
  send(KSN_APPL_BTA_ENABLED_EVT, KSN_APPL_STATE_RADIO);
  EXPECT_CALLS(kStartRadio);
  send(KSN_APPL_STARTUP_EVT, KSN_APPL_STATE_RADIO);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(ApplTask, StopWithSoftOnOffKeepsTheRadioModules) {
  root_.set_prop("service.qlmr.bt.soft_onoff", "1");
  switch_bt(true);
  start_task();
  send(KSN_APPL_BTA_ENABLED_EVT, KSN_APPL_STATE_ALL);
  take_calls(kStartRadio.size() + kStartSub.size());
  switch_bt(false);
  send(KSN_APPL_SHUTDOWN_EVT, KSN_APPL_STATE_OFF);
  // The poll of the same wake-up saw the switch off first (state 2 -> 1).
  EXPECT_CALLS(cat(kStopSub, kStopSub));
  switch_bt(true);
  send(KSN_APPL_STARTUP_EVT, KSN_APPL_STATE_OFF);  // state 0: the poll does nothing
  EXPECT_TRUE(take_calls().empty());
  send(KSN_APPL_BTA_ENABLED_EVT, KSN_APPL_STATE_ALL);
  EXPECT_CALLS(cat(kStartRadio, kStartSub));
}

TEST_F(ApplTask, MailDispatch) {
  start_task();
  for (auto& row : ksn_appl_mail_tbl) {
    if (row.event == 0x0205) row.handler = keep_handler;
    if (row.event == 0x0201) row.handler = amp_mail_handler;
  }
  const uint16_t free0 = GKI_poolfreecount(GKI_POOL_ID_0);
  auto mail = [](uint16_t event, uint16_t layer) {
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 4));
    p->event = event;
    p->len = 0;
    p->offset = 0;
    p->layer_specific = layer;
    GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
  };
  mail(0x0203, 7);
  mail(0x0802, 0);
  mail(0x0300, 0);
  mail(0x0205, 0);
  ASSERT_TRUE(wait_until(
      [] {
        std::lock_guard<std::mutex> l(g_mu);
        return g_kept != nullptr;
      },
      2s));
  // Three freed by the task, one kept by its handler.
  EXPECT_TRUE(wait_until([&] { return GKI_poolfreecount(GKI_POOL_ID_0) == free0 - 1; }, 1s));
  GKI_freebuf(g_kept);
  g_kept = nullptr;
  const std::string l = log();
  EXPECT_NE(l.find("[btapp] Unknown BTAPP_APPL_MAIL_EVT event: x203 with layer: x7"), std::string::npos) << l;
  EXPECT_NE(l.find("[btapp] Unknown MBOX0 event: x300 with layer: x0"), std::string::npos);
  EXPECT_EQ(l.find("x802"), std::string::npos) << "0x08xx mail is freed silently";

  // The AMP status callback posts its mail to this task.
  tBTA_DM_AMP_STATUS st{1, {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03}};
  btapp_dm_amp_status_cback(0, &st);
  btapp_dm_amp_status_cback(1, &st);  // other events: not handled
  ASSERT_TRUE(wait_until(
      [] {
        std::lock_guard<std::mutex> l(g_mu);
        return !g_amp_mail.empty();
      },
      2s));
  EXPECT_EQ(g_amp_mail, "0201 len 10 ls 34: 0 1 001bdc010203");
  EXPECT_NE(log().find("btapp_dm_amp_status_cback(event: 1) NOT handled"), std::string::npos);
}

// The thread id field of the first log line that holds `text` ("MM-DD
// HH:MM:SS.mmm PID TID P TAG: text"), or "" without one.
std::string tid_of(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  std::istringstream line(log.substr(start, at - start));
  std::string date, time, pid, tid;
  line >> date >> time >> pid >> tid;
  return tid;
}

// Bluetooth on, reported in the protocol task (here the test's thread): the
// caller only posts; the application task starts sleep mode and the AMP
// transport, whose Wi-Fi driver probe would otherwise hold the protocol task
// (and the controller's answers waiting for it) for its whole length.
TEST_F(ApplTask, BluetoothOnStartsTheAmpTransportInTheApplicationTask) {
  start_task();
  // The host bridge starts after the task registered its hooks.
  ASSERT_TRUE(wait_until([&] { return log().find("dtun_server_start") != std::string::npos; }, 10s)) << log();
  tBTA_DM_SEC_CBACK_DATA d{};
  btui_security_cback(BTA_DM_ENABLE_EVT, &d);
  // No Wi-Fi interface in this network namespace: the open fails.
  ASSERT_TRUE(wait_until([&] { return log().find("Error opening uamp port") != std::string::npos; }, 10s)) << log();
  const std::string l = log();
  const std::string appl = tid_of(l, "gki_task_entry task_id=2");
  ASSERT_FALSE(appl.empty()) << l;
  EXPECT_EQ(tid_of(l, "UAMP_LINUX: UAMP_Init"), appl) << l;
  EXPECT_NE(tid_of(l, "UAMP_LINUX: UAMP_Init"), std::to_string(gettid()));
  EXPECT_EQ(tid_of(l, "Error opening uamp port"), appl);
}

TEST(ApplNice, CpuBoostFollowsTheFirstAndLastRequest) {
  hvpd_test::TempRoot root;
  setenv("HVPD_ROOT", root.dir().c_str(), 1);
  const std::string dvfs = root.dir() + "/sys/devices/system/cpu/cpufreq/qmx8802/dvfs";
  ksn_appl_cb.nice_count = 0;
  // No file: the open failure comes back as -errno.
  EXPECT_EQ(BTAPP_BtNiceChange(1, 2), -ENOENT);
  ksn_appl_cb.nice_count = 0;
  std::filesystem::create_directories(std::filesystem::path(dvfs).parent_path());
  auto reset_file = [&] { std::ofstream(dvfs) << "-"; };
  reset_file();
  EXPECT_EQ(BTAPP_BtNiceChange(1, 2), 0);
  EXPECT_EQ(hvpd_test::read_file(dvfs), "n");
  reset_file();
  EXPECT_EQ(BTAPP_BtNiceChange(1, 2), 0);  // second busy: already high
  EXPECT_EQ(BTAPP_BtNiceChange(1, 1), 0);  // one idle: still one busy
  EXPECT_EQ(hvpd_test::read_file(dvfs), "-");
  EXPECT_EQ(BTAPP_BtNiceChange(1, 1), 0);  // last idle: back to normal
  EXPECT_EQ(hvpd_test::read_file(dvfs), "y");
  reset_file();
  EXPECT_EQ(BTAPP_BtNiceChange(1, 0), 0);  // not below zero, nothing written
  EXPECT_EQ(ksn_appl_cb.nice_count, 0);
  EXPECT_EQ(hvpd_test::read_file(dvfs), "-");
  EXPECT_EQ(BTAPP_BtNiceChange(2, 2), 0);  // other ids only count
  EXPECT_EQ(hvpd_test::read_file(dvfs), "-");
  ksn_appl_cb.nice_count = 0;
  unsetenv("HVPD_ROOT");
}

}  // namespace
