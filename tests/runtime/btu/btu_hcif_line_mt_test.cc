// The command queue over a real serial line: commands posted to the protocol
// task go through the real transport task and H4 onto a pty; the test plays
// the controller on the other end, answering with credits or staying silent,
// and the kernel's own timers drive the 8-second command guard.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "tests/support/hci_sink.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/upio.h"
#include "runtime/hci/userial.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::mutex g_mu;
std::vector<std::string> g_calls;
Clock::time_point g_vsc_at;

void Record(const std::string& s) {
  std::lock_guard<std::mutex> l(g_mu);
  g_calls.push_back(s);
}
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_calls;
}

using hvp::test::ToHex;

void VscCb(tBTM_VSC_CMPL*) {}

// The protocol task as far as the command queue needs it: events and class
// 0x16 commands from mailbox 0, the one-second list on timer 0.
void BtuStandIn(void*) {
  for (;;) {
    const uint16_t ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    if (ev & TASK_MBOX_0_EVT_MASK) {
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        const uint8_t id = static_cast<uint8_t>(p->event & BT_SUB_EVT_MASK);
        switch (p->event & BT_EVT_MASK) {
          case BT_EVT_TO_BTU_HCI_EVT:
            btu_hcif_process_event(id, p);
            GKI_freebuf(p);
            break;
          case BT_EVT_TO_BTU_HCI_CMD:
            btu_hcif_send_cmd(id, p);
            break;
          default:
            GKI_freebuf(p);
            break;
        }
      }
    }
    if (ev & TIMER_0_EVT_MASK) {
      GKI_update_timer_list(&btu_cb.timer_queue, 1);
      while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
        if (t->ticks != 0) break;
        GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
        if (t->event >= BTU_TTYPE_BTU_CMD_CMPL && t->event <= BTU_TTYPE_BTU_CMD_CMPL + 3) {
          btu_hcif_cmd_timeout(static_cast<uint8_t>(t->event - BTU_TTYPE_BTU_CMD_CMPL));
        }
      }
      if (btu_cb.timer_queue.p_first == nullptr) GKI_stop_timer(TIMER_0);
    }
  }
}

// Posts a command to the protocol task as another task does (class 0x16).
void PostCmd(const Bytes& cmd, tBTM_VSC_CMPL_CBACK* p_cb = nullptr) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  ASSERT_NE(p, nullptr);
  p->event = BT_EVT_TO_BTU_HCI_CMD;
  p->layer_specific = 0;
  p->offset = 0;
  if (p_cb != nullptr) {
    std::memcpy(p + 1, &p_cb, HCIC_VSC_CBACK_SIZE);
    p->offset = HCIC_VSC_CBACK_SIZE;
  }
  p->len = static_cast<uint16_t>(cmd.size());
  std::memcpy(bt_hdr_data(p), cmd.data(), cmd.size());
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

class Line {
 public:
  Line() {
    char tmpl[] = "/tmp/hvpd-btu-line-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("HVPD_ROOT", root_.c_str(), 1);
    termios raw{};
    cfmakeraw(&raw);
    char name[128];
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) return;
    std::system(("mkdir -p " + root_ + "/dev " + root_ + "/sys/power").c_str());
    if (symlink(name, (root_ + "/dev/ttyHS0").c_str()) != 0) return;
    ok_ = true;
  }
  ~Line() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    std::system(("rm -rf " + root_).c_str());
    unsetenv("HVPD_ROOT");
  }
  bool ok() const { return ok_; }

  void Write(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(master_, b.data() + done, b.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Exactly n bytes, or what came before the timeout.
  Bytes Read(size_t n, int timeout_ms = 3000) {
    Bytes out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      uint8_t buf[512];
      ssize_t r = read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Anything that arrives within quiet_ms.
  Bytes Quiet(int quiet_ms) {
    Bytes out;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) > 0) {
      uint8_t buf[512];
      ssize_t r = read(master_, buf, sizeof buf);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

 private:
  std::string root_;
  int master_ = -1;
  int slave_ = -1;
  bool ok_ = false;
};

template <typename F>
bool WaitFor(F f, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TEST(BtuHcifLine, CreditsOnTheWireAndASilentController) {
  Line line;
  ASSERT_TRUE(line.ok());
  GKI_init();
  btu_cb = tBTU_CB{};
  btu_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  btu_hcif_init();
  btu_reset_dispatch();
  hvp::test::DropHciHandlers();
  hvp::test::UnregisterQueueCallbacks();
  btu_dispatch.btm_read_local_addr_complete = [](const uint8_t* p, uint16_t len) {
    Record("local_addr [" + ToHex(p, len) + "]");
  };
  btu_dispatch.btm_vsc_complete = [](const uint8_t* p, uint16_t op, uint16_t len, tBTM_VSC_CMPL_CBACK* cb) {
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_vsc_at = Clock::now();
    }
    char b[64];
    snprintf(b, sizeof b, "vsc %04x [%s] cb=%d", op, ToHex(p, len).c_str(), cb == &VscCb);
    Record(b);
  };
  btu_dispatch.btm_report_device_status = [](uint8_t s) { Record("device_status " + std::to_string(s)); };

  std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyHS0");
  upio_reset();
  USERIAL_Init(USERIAL_PORT_0);
  std::thread tick([] { GKI_run(nullptr); });
  // Ends the tasks and the tick however the test leaves.
  struct Stop {
    std::thread& t;
    ~Stop() {
      GKI_shutdown();
      if (t.joinable()) t.join();
    }
  } stop{tick};
  ASSERT_EQ(GKI_create_task(BtuStandIn, BTU_TASK, "BTU", nullptr, 0), 0);
  ASSERT_EQ(GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0), 0);
  ASSERT_TRUE(WaitFor([] { return USERIAL_IsOpen(); }, 3000));

  // Window 1: of three commands only the first reaches the line.
  PostCmd({0x01, 0x10, 0x00});
  PostCmd({0x09, 0x10, 0x00});
  PostCmd({0x18, 0xFC, 0x01, 0x5A}, VscCb);
  EXPECT_EQ(ToHex(line.Read(4)), "01 01 10 00");
  EXPECT_TRUE(line.Quiet(100).empty());

  // A Command Complete with credit 3 lets both others out, in order.
  line.Write({0x04, 0x0E, 0x04, 0x03, 0x01, 0x10, 0x00});
  const Bytes next = line.Read(9);
  EXPECT_EQ(ToHex(next), "01 09 10 00 01 18 fc 01 5a");

  // Read BD_ADDR answered; the vendor command never is.
  line.Write({0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  ASSERT_TRUE(WaitFor([] { return !Calls().empty(); }, 3000));
  const auto answered = Clock::now();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"local_addr [00 66 55 44 33 22 11]"}));

  // About 8 seconds later the guard fails it with 0x1F through its callback.
  ASSERT_TRUE(WaitFor([] { return Calls().size() >= 3; }, 20000));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"local_addr [00 66 55 44 33 22 11]", "vsc fc18 [1f] cb=1",
                                               "device_status 2"}));
  Clock::time_point vsc_at;
  {
    std::lock_guard<std::mutex> l(g_mu);
    vsc_at = g_vsc_at;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(vsc_at - answered).count();
  EXPECT_GE(waited, 6900);
  EXPECT_LE(waited, 12000);  // the tick runs late on a loaded machine, never early

  // The window reopened to one: the next command goes straight out.
  PostCmd({0x14, 0x0C, 0x00});
  EXPECT_EQ(ToHex(line.Read(4)), "01 14 0c 00");
}

}  // namespace
