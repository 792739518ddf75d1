// H4 framing throughput on ACL traffic (receive with reassembly hooks,
// send with fragmentation) and the round trip of an HCI command through the
// transport task over a pty, against a bare pty round trip.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/runtime/hci/reasm_hook.h"

namespace {

// The benchmark library enters a benchmark function more than once while it settles on an
// iteration count, so process-wide set-up sits behind once flags.
std::once_flag g_gki_once;
void gki() { std::call_once(g_gki_once, [] { GKI_init(); }); }

// The protocol task's stand-in: counts what reaches its mailbox 0.
std::atomic<uint64_t> g_delivered{0};
std::mutex g_mu;
std::condition_variable g_cv;
// Drains the mailbox on each wake-up, since one event bit can stand for several messages. A buffer
// is freed before it is counted, so a waiter that sees the count knows the buffer has been given
// back.
void btu_sink(void*) {
  for (;;) {
    tGKI_EVENT_MASK ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    while (void* p = GKI_read_mbox(TASK_MBOX_0)) {
      GKI_freebuf(p);
      {
        // The counter is atomic, yet it is raised under the mutex: otherwise the increment and the
        // notify could fall between a waiter's check and its sleep, and the wake-up would be lost.
        std::lock_guard<std::mutex> l(g_mu);
        ++g_delivered;
      }
      g_cv.notify_all();
    }
  }
}
std::once_flag g_sink_once;
void start_sink() { std::call_once(g_sink_once, [] { GKI_create_task(btu_sink, BTU_TASK, "BTU", nullptr, 0); }); }

// The receiver fed by injection, no device behind the port.
void open_injected_receiver() {
  std::strcpy(userial_dev, "/nonexistent/tty");
  USERIAL_Init(USERIAL_PORT_0);
  hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
  hcisu_h4_open(&ksn_hcisu_h4_cfg);
}

// Feeds `stream` (16 deliveries) to the receiver once per iteration in
// read-sized chunks and waits until the sink has taken everything.
void receive_stream(benchmark::State& state, const std::vector<uint8_t>& stream) {
  // The counter runs on across benchmarks without a reset, so targets are set relative to its
  // present value.
  uint64_t sent = g_delivered.load();
  for (auto _ : state) {
    for (size_t off = 0; off < stream.size();) {
      // A chunk may end in the middle of a packet, so the receiver has to carry its parsing state
      // from one call to the next.
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(stream.size() - off, USERIAL_READ_MAX));
      userial_rx_inject(stream.data() + off, n);
      hcisu_h4_receive_msg();
      off += n;
    }
    // Must match the packet or frame count the stream was built with; with fewer deliveries the
    // waits below would not end.
    sent += 16;
    // The protocol task frees them meanwhile; keep at most 32 in flight.
    std::unique_lock<std::mutex> l(g_mu);
    // Counting from zero, the first two passes go straight through (16 and 32 sent); the third
    // makes it 48 and waits until 16 have been delivered.
    g_cv.wait(l, [&] { return g_delivered.load() + 32 >= sent; });
  }
  std::unique_lock<std::mutex> l(g_mu);
  // Waits for the rest, so the next run starts its count with nothing in flight and the caller can
  // remove its hooks.
  g_cv.wait(l, [&] { return g_delivered.load() >= sent; });
}

// A stream of ACL packets of `data_len` payload bytes each (one L2CAP frame each).
std::vector<uint8_t> acl_stream(size_t count, uint16_t data_len) {
  std::vector<uint8_t> s;
  for (size_t i = 0; i < count; ++i) {
    // H4 type 2, handle 1 with the start flag, then both lengths low byte first. The L2CAP length
    // leaves out its own 4-byte header: data_len 27 gives 27 and 23, 32 bytes in all with the type
    // byte. data_len must be at least 4, or the subtraction wraps.
    s.insert(s.end(), {2, 0x01, 0x20, static_cast<uint8_t>(data_len), static_cast<uint8_t>(data_len >> 8),
                       static_cast<uint8_t>(data_len - 4), static_cast<uint8_t>((data_len - 4) >> 8), 0x40, 0x00});
    s.resize(s.size() + data_len - 4, static_cast<uint8_t>(i));
  }
  return s;
}

void BM_H4ReceiveAcl(benchmark::State& state) {
  gki();
  start_sink();
  open_injected_receiver();
  const uint16_t data_len = static_cast<uint16_t>(state.range(0));
  // Few enough packets that the pools never run dry before the sink frees them.
  const std::vector<uint8_t> stream = acl_stream(16, data_len);
  receive_stream(state, stream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
// Real time, because the sink works on another thread whose CPU time the main thread's clock would
// miss.
BENCHMARK(BM_H4ReceiveAcl)->Arg(27)->Arg(192)->Arg(1021)->Arg(4100)->UseRealTime();

// L2CAP frames of `frame` bytes cut into ACL fragments of `frag` data bytes.
std::vector<uint8_t> fragmented_stream(size_t count, uint16_t frame, uint16_t frag) {
  std::vector<uint8_t> s;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> l2 = {static_cast<uint8_t>(frame - 4), static_cast<uint8_t>((frame - 4) >> 8), 0x40, 0x00};
    l2.resize(frame, static_cast<uint8_t>(i));
    // 1000 bytes in pieces of 192 make five full fragments and one of 40. The first carries the
    // start flag 0x20, the others the continuation flag 0x10.
    for (size_t off = 0; off < l2.size(); off += frag) {
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(frag, l2.size() - off));
      s.insert(s.end(), {2, 0x01, static_cast<uint8_t>(off == 0 ? 0x20 : 0x10), static_cast<uint8_t>(n),
                         static_cast<uint8_t>(n >> 8)});
      s.insert(s.end(), l2.begin() + static_cast<long>(off), l2.begin() + static_cast<long>(off + n));
    }
  }
  return s;
}

void BM_H4ReceiveAclReassembled(benchmark::State& state) {
  gki();
  start_sink();
  open_injected_receiver();
  hcisu_register_acl_hooks(&hci_test::kReasm);
  const std::vector<uint8_t> stream =
      fragmented_stream(16, static_cast<uint16_t>(state.range(0)), static_cast<uint16_t>(state.range(1)));
  receive_stream(state, stream);
  hcisu_register_acl_hooks(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_H4ReceiveAclReassembled)->Args({1000, 192})->Args({1691, 672})->UseRealTime();

void BM_H4SendAclFragmented(benchmark::State& state) {
  gki();
  std::strcpy(userial_dev, "/dev/null");
  // The command round trip points this variable at a scratch directory; here the device path must
  // be the real /dev/null.
  unsetenv("HVPD_ROOT");
  USERIAL_Init(USERIAL_PORT_0);
  hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
  hcisu_h4_open(&ksn_hcisu_h4_cfg);
  hcisu_set_acl_data_size(static_cast<uint16_t>(state.range(1)));
  const uint16_t len = static_cast<uint16_t>(state.range(0));
  for (auto _ : state) {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + 4 + len)));
    p->event = BT_EVT_TO_LM_HCI_ACL;
    p->offset = 0;
    p->len = static_cast<uint16_t>(4 + len);
    p->layer_specific = 0;
    uint8_t* d = bt_hdr_data(p);
    d[0] = 0x01;
    d[1] = 0x20;
    // The header gives the length of the first fragment while p->len covers the whole packet: 4000
    // bytes at 672 puts A0 02 here, with p->len at 4004.
    d[2] = static_cast<uint8_t>(std::min<int>(len, static_cast<int>(state.range(1))));
    d[3] = static_cast<uint8_t>(std::min<int>(len, static_cast<int>(state.range(1))) >> 8);
    hcisu_h4_send(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (4 + len)));
  USERIAL_Close(USERIAL_PORT_0);
  // The size outlives this function, so a later benchmark would otherwise inherit this run's
  // value.
  hcisu_set_acl_data_size(672);
}
BENCHMARK(BM_H4SendAclFragmented)->Args({1017, 1021})->Args({4000, 672})->Args({4000, 188});

// The controller side of a pty: answers every HCI command with a Command Complete.
struct PtyController {
  int master = -1, slave = -1;
  std::string name;
  std::thread th;
  std::atomic<bool> stop{false};
  void open_pair() {
    char n[128];
    termios raw{};
    // Without raw mode the terminal layer would interpret the bytes; the 0x03 in the command is
    // the usual interrupt character.
    cfmakeraw(&raw);
    openpty(&master, &slave, n, &raw, nullptr);
    name = n;
  }
  void run_answerer() {
    th = std::thread([this] {
      uint8_t buf[512];
      std::vector<uint8_t> acc;
      while (!stop) {
        pollfd p{master, POLLIN, 0};
        // The timeout lets the loop notice the stop flag within about 50 ms when no bytes arrive.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = read(master, buf, sizeof buf);
        if (r <= 0) return;
        acc.insert(acc.end(), buf, buf + r);
        // Reads may bring part of a command or several. One is complete at 4 bytes plus the
        // parameter length in acc[3], so 01 03 0C 00 is answered at once.
        while (acc.size() >= 4 && acc.size() >= 4u + acc[3]) {
          // Seven bytes: the event header, one command allowed, the opcode echoed back and status
          // 0.
          const uint8_t cc[] = {4, 0x0E, 4, 1, acc[1], acc[2], 0};
          write(master, cc, sizeof cc);
          acc.erase(acc.begin(), acc.begin() + 4 + acc[3]);
        }
      }
    });
  }
  ~PtyController() {
    // The thread is joined before the descriptors close, so it can't poll a number that has been
    // closed or reused.
    stop = true;
    if (th.joinable()) th.join();
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

void BM_PtyBareRoundTrip(benchmark::State& state) {
  PtyController c;
  c.open_pair();
  c.run_answerer();
  const uint8_t cmd[] = {1, 0x03, 0x0C, 0x00};
  uint8_t in[7];
  for (auto _ : state) {
    write(c.slave, cmd, sizeof cmd);
    size_t got = 0;
    // A read may return fewer than the seven bytes of the answer.
    while (got < sizeof in) {
      ssize_t r = read(c.slave, in + got, sizeof in - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  }
}
BENCHMARK(BM_PtyBareRoundTrip)->UseRealTime();

void BM_HciCommandRoundTripThroughTransportTask(benchmark::State& state) {
  gki();
  start_sink();
  PtyController c;
  c.open_pair();
  c.run_answerer();
  // mkdtemp writes the final name into this array, so it can't be a string constant.
  char root[] = "/tmp/hvpd-bench-XXXXXX";
  mkdtemp(root);
  setenv("HVPD_ROOT", root, 1);
  std::system((std::string("mkdir -p ") + root + "/dev").c_str());
  // With HVPD_ROOT set, the device name below leads through this link to the pty's slave side.
  symlink(c.name.c_str(), (std::string(root) + "/dev/ttyHS0").c_str());
  std::strcpy(userial_dev, "/dev/ttyHS0");
  USERIAL_Init(USERIAL_PORT_0);
  GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0);
  while (!USERIAL_IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state) {
    // Taken before the send; read afterwards, it might already include the answer, and the wait
    // would hang.
    const uint64_t before = g_delivered.load();
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + 3));
    p->offset = 0;
    p->len = 3;
    p->layer_specific = 0;
    uint8_t* d = bt_hdr_data(p);
    d[0] = 0x03;
    d[1] = 0x0C;
    d[2] = 0x00;
    ksn_hcisu_send(p, BT_EVT_TO_LM_HCI_CMD);
    std::unique_lock<std::mutex> l(g_mu);
    g_cv.wait(l, [&] { return g_delivered.load() > before; });
  }
  // The port has to be closed before the directory and the pty go away, and before a further entry
  // starts the task again.
  GKI_send_event(HCI_TASK, GKI_SHUTDOWN_EVT);
  while (USERIAL_IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::system((std::string("rm -rf ") + root).c_str());
  unsetenv("HVPD_ROOT");
}
BENCHMARK(BM_HciCommandRoundTripThroughTransportTask)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
