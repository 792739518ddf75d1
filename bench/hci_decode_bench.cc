// HCI decoders against tshark on the same capture: every packet of a btsnoop
// file of a few thousand HCI packets decoded to the trace output (the log
// writer, into an in-memory file), against `tshark -V -r FILE` to /dev/null.
// Reports packets per second for each and, at the end, the ratio of the
// medians. HVPD_BENCH_CAPTURE names a capture to use instead of the one
// built here through the daemon's capture writer.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoders/disp.h"
#include "decoders/hci_disp.h"
#include "platform/log.h"
#include "tests/decoders/btsnoop_read.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shared by main and both cases: main sets the path and loads the records before any case runs,
// and the cases only read them.
std::string g_capture;
std::vector<hvp::test::SnoopRecord> g_records;
int g_log_fd = -1;
// One packets-per-second value per pass, pushed by the cases and reduced to medians by main. The
// library may call BM_OurDecoders several times while it looks for an iteration count, and the
// passes of those trial calls are in here too.
std::vector<double> g_ours_rates;
std::vector<double> g_tshark_rates;

// The name parameter has a fixed size of 248 bytes, so a shorter name is padded with zeros. The
// copy is not bounded: s must fit in 248 bytes.
Bytes name248(const char* s) {
  Bytes n(248, 0);
  std::memcpy(n.data(), s, std::strlen(s));
  return n;
}

// Sends one packet through its gate (decoding is off, capture on).
void put(uint8_t type, Bytes pkt, uint8_t recv = 1) {
  // Header and payload share one zeroed buffer, which is gone when this call returns.
  std::vector<uint8_t> mem(sizeof(BT_HDR) + pkt.size());
  auto* h = reinterpret_cast<BT_HDR*>(mem.data());
  h->len = static_cast<uint16_t>(pkt.size());
  std::memcpy(bt_hdr_data(h), pkt.data(), pkt.size());
  // The cases are the H4 packet types. Only data packets carry a direction, so recv has no effect
  // for commands and events.
  switch (type) {
    case 1: DispHciCmd(h); break;
    case 2: DispHciAclData(h, recv); break;
    case 3: DispHciScoData(h, recv); break;
    case 4: DispHciEvt(h); break;
  }
}
// Appends `more`, sized first: GCC 12 at -O3 warns wrongly about inserting
// at the end of a vector built from a short list.
void append(Bytes& b, const Bytes& more) {
  // The old size is kept as the place to copy to, since the resize moves the end. `more` must be
  // another vector than b, or the resize would change its length as well.
  const size_t at = b.size();
  b.resize(at + more.size());
  std::copy(more.begin(), more.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
// Opcode low byte first, then a one-byte parameter length: opcode 0x0C13 with a 248-byte name
// starts 13 0C F8. Parameters must stay within 255 bytes. The H4 type byte is not included, as put
// takes it apart.
Bytes cmd(uint16_t op, Bytes p) {
  Bytes b = {static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(p.size())};
  append(b, p);
  return b;
}
Bytes evt(uint8_t code, Bytes p) {
  Bytes b = {code, static_cast<uint8_t>(p.size())};
  append(b, p);
  return b;
}
// The leading 1 is the number of commands the host may send next, and ret starts with the status.
// cc(0x0C03, {0}) gives 0E 04 01 03 0C 00.
Bytes cc(uint16_t op, Bytes ret) {
  Bytes p = {1, static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8)};
  append(p, ret);
  return evt(0x0E, p);
}

// A day in a handset's HCI life, about 4000 packets: bring-up, inquiries
// with results, a connection with pairing, then ACL traffic both ways with
// its completed-packet events, and a disconnection.
std::string build_capture(const std::string& dir) {
  setenv("HVPD_ROOT", dir.c_str(), 1);
  std::string sd = dir + "/mnt/sdcard";
  std::string mk = "mkdir -p " + sd;
  if (system(mk.c_str()) != 0) return {};
  // The capture has to be open before the first put, or the packets would not reach the file.
  if (DispBtSnoopOpen() != 1) return {};
  const Bytes addr = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
  // Takes its first argument by value, so addr stays unchanged and can be used again in each
  // packet below.
  auto with = [](Bytes a, const Bytes& b) {
    append(a, b);
    return a;
  };
  put(1, cmd(0x0C03, {}), 0);
  put(4, cc(0x0C03, {0}));
  put(1, cmd(0x1001, {}), 0);
  put(4, cc(0x1001, {0, 4, 0, 0x10, 4, 15, 0, 0x0A, 0x42}));
  put(1, cmd(0x1002, {}), 0);
  put(4, cc(0x1002, with({0}, Bytes(64, 0xFF))));
  put(1, cmd(0x1003, {}), 0);
  put(4, cc(0x1003, {0, 0xFF, 0xFF, 0x8F, 0xFE, 0x9B, 0xFF, 0x59, 0x83}));
  put(1, cmd(0x1005, {}), 0);
  put(4, cc(0x1005, {0, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x01, 0x00}));
  put(1, cmd(0x0C13, name248("hvpd handset")), 0);
  put(4, cc(0x0C13, {0}));
  // Each round is 13 packets: command, status, ten results and the completion, 260 in all.
  for (int round = 0; round < 20; ++round) {
    put(1, cmd(0x0401, {0x33, 0x8B, 0x9E, 0x08, 0x00}), 0);
    put(4, evt(0x0F, {0, 1, 0x01, 0x04}));
    for (int i = 0; i < 10; ++i) {
      Bytes a = addr;
      // Only the first address byte changes, which makes ten different devices per round.
      a[0] = static_cast<uint8_t>(i);
      // The event is filled to the limit of its length byte: 1 count, 6 address, 8 fixed fields
      // and 240 of extended inquiry data (14 used, 226 zero) make 255.
      put(4, evt(0x2F, with(with({1}, a), with({1, 0, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4},
                                                 with({9, 0x09, 'p', 'e', 'e', 'r', ' ', 'o', 'n', 'e', 3, 0x03, 0x05,
                                                       0x11},
                                                      Bytes(226, 0))))));
    }
    put(4, evt(0x01, {0}));
  }
  put(1, cmd(0x0405, with(addr, {0x18, 0xCC, 1, 0, 0x34, 0x92, 1})), 0);
  put(4, evt(0x0F, {0, 1, 0x05, 0x04}));
  put(4, evt(0x03, with(with({0, 0x0B, 0}, addr), {1, 0})));
  put(4, evt(0x31, addr));
  put(1, cmd(0x042B, with(addr, {1, 0, 3})), 0);
  put(4, evt(0x32, with(addr, {1, 0, 3})));
  put(4, evt(0x33, with(addr, {0x40, 0xE2, 0x01, 0x00})));
  put(1, cmd(0x042C, addr), 0);
  put(4, evt(0x36, with({0}, addr)));
  put(4, evt(0x18, with(with(addr, Bytes(16, 0x5C)), {4})));
  // The bulk of the capture: 2400 data packets and 1200 completion events, 3600 of 3885 packets.
  for (int i = 0; i < 2400; ++i) {
    // Payload sizes cycle through eight steps, 16, 96 and so on up to 576 bytes.
    size_t n = 16 + static_cast<size_t>(i % 8) * 80;
    Bytes d(4 + n);
    // The four-byte L2CAP header: payload length, then channel 0x0040, both low byte first; d[3]
    // stays zero.
    d[0] = static_cast<uint8_t>(n);
    d[1] = static_cast<uint8_t>(n >> 8);
    d[2] = 0x40;
    for (size_t k = 4; k < d.size(); ++k) d[k] = static_cast<uint8_t>(k * 7 + i);
    // Connection handle 0x00B with the flag for the first fragment of a message, then the length
    // including the L2CAP header. For n = 16 this is 0B 20 14 00.
    Bytes a = {0x0B, 0x20, static_cast<uint8_t>(d.size()), static_cast<uint8_t>(d.size() >> 8)};
    append(a, d);
    put(2, a, static_cast<uint8_t>(i & 1));
    // Even packets are the sent ones, so just these are followed by an event that reports one
    // packet completed on the handle.
    if ((i & 1) == 0) put(4, evt(0x13, {1, 0x0B, 0, 1, 0}));
  }
  put(1, cmd(0x0406, {0x0B, 0, 0x13}), 0);
  put(4, evt(0x0F, {0, 1, 0x06, 0x04}));
  put(4, evt(0x05, {0, 0x0B, 0, 0x16}));
  // Closed before the file is looked up and read back by main.
  DispBtSnoopClose();
  unsetenv("HVPD_ROOT");
  std::string found;
  // The writer picks the file name, so the first .cfa file listed is taken. With none, the empty
  // result makes main stop with "no capture".
  FILE* ls = popen(("ls " + sd + "/*.cfa 2>/dev/null").c_str(), "r");
  if (ls != nullptr) {
    char line[512];
    if (fgets(line, sizeof line, ls) != nullptr) {
      found = line;
      while (!found.empty() && (found.back() == '\n')) found.pop_back();
    }
    pclose(ls);
  }
  return found;
}

// Sorts its own copy. For an even count it takes the upper middle value: 1, 2, 3, 4 gives 3. No
// values give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Calls the decoders directly instead of the gates put uses. Building each packet's buffer is part
// of the measured time.
void BM_OurDecoders(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& r : g_records) {
      std::vector<uint8_t> mem(sizeof(BT_HDR) + r.pkt.size());
      auto* h = reinterpret_cast<BT_HDR*>(mem.data());
      h->len = static_cast<uint16_t>(r.pkt.size());
      // An empty vector's data() may be null, which memcpy must not be given.
      if (!r.pkt.empty()) std::memcpy(bt_hdr_data(h), r.pkt.data(), r.pkt.size());
      switch (r.type) {
        case 1: RPC_DispHciCmd(h); break;
        case 2: RPC_DispHciAclData(h, r.received); break;
        case 3: RPC_DispHciScoData(h, r.received); break;
        case 4: RPC_DispHciEvt(h); break;
      }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_ours_rates.push_back(static_cast<double>(g_records.size()) / s);
    // Emptying the trace file between passes keeps it from growing with the iteration count, and
    // the pause keeps that out of the library's time. The pass's own rate is already stored.
    state.PauseTiming();
    if (ftruncate(g_log_fd, 0) != 0) state.SkipWithError("truncate");
    state.ResumeTiming();
  }
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(g_records.size()) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_TsharkV(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Each pass starts a shell and a new tshark, so its startup is in the measured time.
    std::string c = "tshark -V -r '" + g_capture + "' >/dev/null 2>&1";
    int rc = system(c.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A failed run stores no rate. If none succeeds, the median is 0 and main prints a ratio of
    // 0.0.
    if (rc != 0) {
      state.SkipWithError("tshark failed");
      break;
    }
    g_tshark_rates.push_back(static_cast<double>(g_records.size()) / s);
    state.SetIterationTime(s);
  }
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(g_records.size()) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OurDecoders)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TsharkV)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the final name into this array, so it has to be writable. The directory is made
  // even when a capture is given.
  char tmpl[] = "/tmp/hvpd-hcibench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const char* given = std::getenv("HVPD_BENCH_CAPTURE");
  g_capture = given != nullptr ? given : build_capture(tmpl);
  if (g_capture.empty() || !hvp::test::read_btsnoop(g_capture, &g_records) || g_records.empty()) {
    std::fprintf(stderr, "no capture\n");
    return 1;
  }
  // The trace output goes to an in-memory file.
  g_log_fd = memfd_create("hvpd-trace", 0);
  if (g_log_fd < 0) return 1;
  // Opening this path reaches the in-memory file through its descriptor, so g_log_fd must stay
  // open. The variable is set before the reopen, which is what makes the log use it.
  std::string path = "/proc/self/fd/" + std::to_string(g_log_fd);
  setenv("HVPD_LOG_FILE", path.c_str(), 1);
  hvp_log_reopen();
  std::printf("capture %s: %zu packets\n", g_capture.c_str(), g_records.size());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ours = median(g_ours_rates);
  double theirs = median(g_tshark_rates);
  std::printf("median: ours %.0f packets/s, tshark -V %.0f packets/s, ratio %.1f\n", ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
  std::string rm = std::string("rm -rf ") + tmpl;
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
