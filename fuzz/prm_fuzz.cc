// The patch loader's state machine under arbitrary calls and completions:
// HCD and raw pieces of any content, launches, and completions with any
// opcode and status in any state. Each command it sends must be well formed
// (an HCD record goes out as it is: its opcode and parameters unchanged), the
// callback codes stay in range, and a launch returns the loader to idle.
// Input: op bytes (op % 4: 0 init, 1 piece, 2 launch, 3 completion) and
// their arguments.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/prm_ldr.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::vector<uint8_t>> g_sent;  // opcode, length, parameters
uint32_t g_done = 0;                       // sentinels seen by the stand-in task
constexpr uint16_t kSentinel = 0x7F00;

// Stands in for the protocol task: takes the loader's commands off its mailbox.
void FakeBtu(void*) {
  for (;;) {
    const uint16_t ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      std::lock_guard<std::mutex> l(g_mu);
      if (p->event == kSentinel) {
        g_done++;
        g_cv.notify_all();
      } else {
        const uint8_t* d = bt_hdr_data(p);
        if (p->len < 3 || d[2] != p->len - 3) abort();  // misbuilt command
        g_sent.emplace_back(d, d + p->len);
      }
      GKI_freebuf(p);
    }
  }
}

// Waits until everything posted so far has been taken.
void Sync() {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) abort();
  p->event = kSentinel;
  uint32_t want;
  {
    std::lock_guard<std::mutex> l(g_mu);
    want = g_done + 1;
  }
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
  std::unique_lock<std::mutex> l(g_mu);
  g_cv.wait(l, [&] { return g_done >= want; });
}

void LoaderCb(uint8_t code, uint32_t, uint16_t) {
  if (code > QMX7731_PRM_FAILED) abort();
  if (code == QMX7731_PRM_LAUNCHED && QMX7731_PRM_Get_State() != QMX7731_PRM_ST_IDLE) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    qmx7731_prm_set_waits(0, 0);
    if (GKI_create_task(FakeBtu, BTU_TASK, "BTU", nullptr, 0) != 0) abort();
    return true;
  }();
  (void)init;
  static const uint8_t kBuiltin[] = {0x4C, 0xFC, 0x06, 0x00, 0x5D, 0x08, 0x00, 0xAA, 0xBB};
  // A fresh download: the last input's pieces are gone.
  QMX7731_PrmInit(LoaderCb, 0, 0, QMX7731_PRM_FORMAT_HCD);
  std::vector<std::vector<uint8_t>> pieces;  // the loader reads them until the next init
  pieces.reserve(size);
  size_t i = 0;
  auto take = [&](size_t n) {
    const uint8_t* p = data + i;
    i += n < size - i ? n : size - i;
    return p;
  };
  while (i < size) {
    const uint8_t op = *take(1);
    switch (op % 4) {
      case 0: {
        qmx7731_prm_set_builtin((op & 0x10) ? kBuiltin : nullptr, sizeof kBuiltin);
        QMX7731_PrmInit(LoaderCb, (op >> 2) & 1, (op & 0x20) ? 0x1000u * op : 0, (op >> 3) & 1);
        break;
      }
      case 1: {
        size_t n = i < size ? *take(1) : 0;
        if (op & 0x80) n *= 4;
        if (n > size - i) n = size - i;
        pieces.emplace_back(data + i, data + i + n);  // exact size: ASan sees over-reads
        take(n);
        const std::vector<uint8_t>& piece = pieces.back();
        const uint8_t before = QMX7731_PRM_Get_State();
        const uint8_t r = QMX7731_PrmLoadData(piece.empty() ? nullptr : piece.data(), static_cast<uint16_t>(n));
        if (r != 0 && before != QMX7731_PRM_ST_MINIDRV_READY && before != QMX7731_PRM_ST_LOADED) abort();
        if (r == 0 && QMX7731_PRM_Get_State() != before) abort();
        break;
      }
      case 2:
        QMX7731_PrmLaunchRam();
        break;
      default: {
        static const uint16_t kOps[] = {0xFC2E, 0xFC4C, 0xFC4E, 0x1001};
        uint8_t status[1] = {static_cast<uint8_t>((op & 0x40) ? op : 0)};
        tBTM_VSC_CMPL c{kOps[(op >> 2) & 3], static_cast<uint16_t>((op & 0x80) ? 0 : 1), status};
        qmx7731_prm_command_complete_cback(&c);
        break;
      }
    }
  }
  Sync();
  // Every HCD record of a piece that went out did so unchanged.
  std::lock_guard<std::mutex> l(g_mu);
  for (const auto& cmd : g_sent) {
    const uint16_t opcode = static_cast<uint16_t>(cmd[0] | cmd[1] << 8);
    if (opcode == 0xFC2E || opcode == 0xFC4C || opcode == 0xFC4E) continue;
    bool found = false;
    for (const auto& piece : pieces) {
      for (size_t k = 0; !found && k + cmd.size() <= piece.size(); ++k) found = std::memcmp(piece.data() + k, cmd.data(), cmd.size()) == 0;
    }
    if (!found) abort();  // a command that is no record of a piece
  }
  g_sent.clear();
  return 0;
}
