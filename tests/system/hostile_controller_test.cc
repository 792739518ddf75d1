// The whole daemon (every trace at its highest, the capture on) against a
// controller that lies: storms of inquiry results, binary names, answers to
// commands never sent, completed-packet counts for links that do not exist,
// vendor events, events whose inner counts run past their length, and plain
// noise. After each storm the daemon is still there, a hardware error still
// brings a reset out and the device up again, the log grew at a bounded rate,
// its memory stayed bounded and no sanitizer spoke.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Action;
using hvp::test::FakeController;
using hvp::test::FakeControllerOptions;
using hvp::test::count_of;
using hvp::test::rss_kib;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;



// The lines of a long log that tell what the daemon did, for failure messages.
std::string digest(const std::string& log) {
  std::string out;
  size_t start = 0;
  while (start < log.size() && out.size() < 20000) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    for (const char* k : {"framing", "device status", "ardware", "lost", "timeout", "repeated", "Reset", " E "}) {
      if (line.find(k) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
    start = end + 1;
  }
  return out;
}

Action ev(uint8_t code, Bytes params) { return hvp::test::event(code, std::move(params)); }

Bytes rnd(std::mt19937& g, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// One storm: `make` gives the i-th batch of packets.
struct Storm {
  const char* name;
  int batches;
  std::function<std::vector<Action>(std::mt19937&, int)> make;
};

void PrintTo(const Storm& s, std::ostream* os) { *os << s.name; }

std::vector<Action> inquiry_storm(std::mt19937& g, int) {
  std::vector<Action> out;
  // Extended Inquiry Result: one response, random EIR (lengths that lie).
  Bytes eir = {1};
  auto r = rnd(g, 14);
  eir.insert(eir.end(), r.begin(), r.end());
  auto e = rnd(g, 240);
  e[0] = 0xF0;  // a first field claiming more than is there
  eir.insert(eir.end(), e.begin(), e.end());
  out.push_back(ev(0x2F, eir));
  // Inquiry Result (with RSSI) claiming 255 responses but holding one.
  Bytes ir = {0xFF};
  auto a = rnd(g, 14);
  ir.insert(ir.end(), a.begin(), a.end());
  out.push_back(ev(0x02, ir));
  out.push_back(ev(0x22, ir));
  out.push_back(ev(0x2F, {1, 1, 2, 3}));  // short
  return out;
}

std::vector<Action> name_storm(std::mt19937& g, int i) {
  std::vector<Action> out;
  Bytes p = {0};
  auto a = rnd(g, 6);
  p.insert(p.end(), a.begin(), a.end());
  Bytes name = rnd(g, 248);  // binary, no terminator
  name[0] = '\n';
  p.insert(p.end(), name.begin(), name.end());
  out.push_back(ev(0x07, p));
  // Cut short, and with a name of one byte.
  out.push_back(ev(0x07, Bytes(p.begin(), p.begin() + 7 + (i % 20))));
  out.push_back(ev(0x07, {0}));
  // Local name answer nobody asked for.
  Bytes ln = {0x00};
  ln.insert(ln.end(), name.begin(), name.end());
  out.push_back(ev(0x0E, [&] {
    Bytes cc = {1, 0x14, 0x0C};
    cc.insert(cc.end(), ln.begin(), ln.end());
    return cc;
  }()));
  return out;
}

std::vector<Action> unknown_complete_storm(std::mt19937& g, int) {
  std::vector<Action> out;
  for (int k = 0; k < 4; ++k) {
    Bytes cc = {static_cast<uint8_t>(g() % 3 == 0 ? 0 : g()), static_cast<uint8_t>(g()), static_cast<uint8_t>(g())};
    auto p = rnd(g, g() % 40);
    cc.insert(cc.end(), p.begin(), p.end());
    out.push_back(ev(0x0E, cc));
    out.push_back(ev(0x0F, {static_cast<uint8_t>(g()), static_cast<uint8_t>(g()), static_cast<uint8_t>(g()),
                            static_cast<uint8_t>(g())}));
  }
  out.push_back(ev(0x0E, {}));
  out.push_back(ev(0x0E, {1}));
  out.push_back(ev(0x0F, {0}));
  return out;
}

std::vector<Action> completed_packets_storm(std::mt19937& g, int) {
  std::vector<Action> out;
  out.push_back(ev(0x13, {0xFF, 0x01, 0x00, 0xFF, 0xFF}));  // 255 handles, one given
  out.push_back(ev(0x13, {0x01, 0x0B, 0x00, 0xFF, 0xFF}));  // no such link, 65535 done
  out.push_back(ev(0x13, {0x02, 0x0B, 0x00}));
  out.push_back(ev(0x13, {}));
  Bytes p = {0x10};
  auto r = rnd(g, 64);
  p.insert(p.end(), r.begin(), r.end());
  out.push_back(ev(0x13, p));
  return out;
}

std::vector<Action> vendor_storm(std::mt19937& g, int) {
  std::vector<Action> out;
  for (int k = 0; k < 4; ++k) out.push_back(ev(0xFF, rnd(g, g() % 256)));
  out.push_back(ev(0xFF, {}));
  return out;
}

// Every event code, random parameters of random length (the H4 length true).
std::vector<Action> any_event_storm(std::mt19937& g, int i) {
  std::vector<Action> out;
  for (int k = 0; k < 4; ++k) {
    uint8_t code = static_cast<uint8_t>((i * 4 + k) % 0x50);
    if (code == 0x10) code = 0x11;  // hardware errors are the recovery step below
    out.push_back(ev(code, rnd(g, g() % 256)));
  }
  return out;
}

// Hardware errors back to back, with and without their code.
std::vector<Action> hw_error_storm(std::mt19937& g, int) {
  return {hvp::test::hardware_error(static_cast<uint8_t>(g())), ev(0x10, {})};
}

// Noise: random bytes with every H4 type byte and lying lengths, then ACL and
// SCO for handles that do not exist.
std::vector<Action> noise_storm(std::mt19937& g, int) {
  std::vector<Action> out;
  Bytes b = rnd(g, 64);
  for (size_t k = 0; k < b.size(); k += 9) b[k] = static_cast<uint8_t>(1 + g() % 4);
  out.push_back(hvp::test::raw(b));
  out.push_back(hvp::test::acl(static_cast<uint16_t>(g()), rnd(g, g() % 300)));
  out.push_back(hvp::test::sco(static_cast<uint16_t>(g() & 0x0FFF), rnd(g, g() % 200)));
  return out;
}

class HostileController : public ::testing::TestWithParam<Storm> {
 protected:
  void SetUp() override {
    if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
    bin_ = hvpd_test::hvpd_binary();
    ASSERT_FALSE(bin_.empty()) << "hvpd not built";
    sbx_ = std::make_unique<Sandbox>("hostile_controller");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    hvp::test::NodeOptions no;
    no.controller = false;
    node_ = sbx_->add_node(no);
    ASSERT_NE(node_, nullptr) << sbx_->error();
    fs::create_directories(node_->path("/mnt/sdcard"));
    std::ofstream(node_->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
    std::ofstream(node_->path("/data/property/service.qlmr.bt.TRC_PROTOCOL")) << "2";
    for (const char* t : {"TRC_BTM", "TRC_BTAPP", "TRC_L2CAP", "TRC_HCI", "TRC_SDP", "TRC_RFCOMM"}) {
      std::ofstream(node_->path(std::string("/data/property/service.qlmr.bt.") + t)) << "5";
    }
    hvp::test::chown_tree(node_->root());
    FakeControllerOptions fo;
    fo.link = node_->path(Node::kPtyDevice);
    fo.max_record = 20000;
    fc_ = std::make_unique<FakeController>(fo);
    ASSERT_TRUE(fc_->ok()) << fc_->error();
  }
  void TearDown() override {
    fc_.reset();
    sbx_.reset();
  }

  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
  Node* node_ = nullptr;
  std::unique_ptr<FakeController> fc_;
};

TEST_P(HostileController, StormLeavesTheDaemonServing) {
  const Storm& s = GetParam();
  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  Process* d = node_->spawn({bin_, "-hp", Node::kPtyDevice}, o);
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(wait_until([&] { return d->log().find("btm: device status 0") != std::string::npos; }, 30s))
      << d->log() << fc_->describe();
  ASSERT_TRUE(fc_->wait_idle(2000ms));
  std::this_thread::sleep_for(300ms);
  const long rss0 = rss_kib(d->pid());
  const size_t log0 = fs::file_size(d->log_path());

  std::mt19937 g(0x5EED);
  const auto t0 = std::chrono::steady_clock::now();
  long rss_max = rss0;
  for (int i = 0; i < s.batches; ++i) {
    fc_->inject(s.make(g, i));
    if (i % 50 == 49) {
      ASSERT_TRUE(fc_->wait_idle(5000ms)) << "the daemon stopped reading";
      rss_max = std::max(rss_max, rss_kib(d->pid()));
    }
  }
  // Zeros after the storm: whatever packet a lying length left open is
  // filled (no accepted packet is longer), the rest are junk type bytes.
  fc_->inject({hvp::test::raw(Bytes(4200, 0x00))});
  ASSERT_TRUE(fc_->wait_idle(10000ms)) << "the daemon stopped reading";
  std::this_thread::sleep_for(500ms);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(d->running()) << d->log();
  rss_max = std::max(rss_max, rss_kib(d->pid()));
  EXPECT_LT(rss_max - rss0, 64 * 1024) << "memory grew with the storm";

  // A recovery the storm started runs to its end first: the device is up
  // and the line quiet. The log is read at the end of the quiet time, when
  // what the daemon logged before it is in the file.
  ASSERT_TRUE(wait_until(
      [&] {
        const size_t n = fc_->received_count();
        std::this_thread::sleep_for(700ms);
        const std::string log = d->log();
        const size_t at = log.rfind("btm: device status ");
        return at != std::string::npos && log.compare(at, 20, "btm: device status 0") == 0 &&
               n == fc_->received_count();
      },
      30s))
      << digest(d->log()) << fc_->describe();

  // Still serving: a hardware error brings the reset out and the device up.
  const size_t resets = fc_->commands(0x0C03).size();
  const size_t ups = count_of(d->log(), "btm: device status 0");
  fc_->inject({hvp::test::hardware_error(0x01)});
  EXPECT_TRUE(fc_->wait_command(0x0C03, 15000ms, resets + 1).has_value())
      << "no reset after the storm\n" << digest(d->log()) << fc_->describe();
  EXPECT_TRUE(wait_until([&] { return count_of(d->log(), "btm: device status 0") > ups; }, 30s))
      << digest(d->log()) << fc_->describe();

  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(hvp::test::kExitLimit).has_value()) << "still running after SIGTERM";
  // Measured once the daemon has ended, when every line it logged is in the
  // file (the recovery and the shutdown add a few lines).
  const std::string log = d->log();
  const size_t grown = fs::file_size(d->log_path()) - log0;
  std::cout << s.name << ": " << s.batches << " batches in " << secs << " s, log +" << grown << " bytes, RSS "
            << rss0 << " -> " << rss_max << " KiB\n";
  // Every packet is decoded at this trace level, so the log grows with the
  // storm, but within what the decoder writes for the bytes that came in.
  EXPECT_LT(grown, static_cast<size_t>(s.batches) * 40000u);
  // Junk bytes are logged first, then counted, not one line each.
  EXPECT_LT(count_of(log, "drop this byte"), 50u);
  for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"}) {
    const size_t at = log.find(bad);
    EXPECT_EQ(at, std::string::npos) << bad << "\n" << log.substr(at == std::string::npos ? 0 : at, 6000);
  }
  EXPECT_EQ(read_file(node_->path("/data/property/service.qlmr.bt.hvpd")), "0");
}

INSTANTIATE_TEST_SUITE_P(Storms, HostileController,
                         ::testing::Values(Storm{"InquiryResults", 2000, inquiry_storm},
                                           Storm{"RemoteNames", 2000, name_storm},
                                           Storm{"UnknownCompletes", 2000, unknown_complete_storm},
                                           Storm{"CompletedPacketLies", 2000, completed_packets_storm},
                                           Storm{"VendorEvents", 2000, vendor_storm},
                                           Storm{"AnyEvent", 2000, any_event_storm},
                                           Storm{"Noise", 2000, noise_storm},
                                           Storm{"HardwareErrors", 2000, hw_error_storm}),
                         [](const ::testing::TestParamInfo<Storm>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The TCP hardware tunnel's peer sends noise with lying lengths as fast as it
// can and never reads (default trace levels): the log grows at a bounded
// rate, memory stays bounded, and SIGTERM still ends the daemon with its
// marks cleared.
TEST(HostileTunnel, NoiseFromAPeerThatNeverReads) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const std::string bin = hvpd_test::hvpd_binary();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  Sandbox sbx("hostile_tunnel");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  hvp::test::NodeOptions no;
  no.controller = false;
  Node* node = sbx.add_node(no);
  ASSERT_NE(node, nullptr) << sbx.error();
  hvp::test::chown_tree(node->root());
  const uint16_t port = 10079;
  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  Process* d = node->spawn({bin, "-hwtun", "0.0.0.0", "-hwtport", std::to_string(port)}, o);
  ASSERT_NE(d, nullptr) << node->error();
  int peer = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        node->in_net([&] {
          peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(peer);
            peer = -1;
          }
        });
        return peer >= 0;
      },
      10s))
      << d->log();
  int small = 1024;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::this_thread::sleep_for(300ms);
  const long rss0 = rss_kib(d->pid());
  const size_t log0 = fs::file_size(d->log_path());
  std::mt19937 g(11);
  const auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < (8u << 20) && std::chrono::steady_clock::now() - t0 < 4s) {
    Bytes b = rnd(g, 4096);
    for (size_t k = 0; k < b.size(); k += 37) b[k] = static_cast<uint8_t>(1 + g() % 4);
    pollfd p{peer, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t w = send(peer, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) sent += static_cast<size_t>(w);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(d->running()) << digest(d->log());
  const long rss = rss_kib(d->pid());
  EXPECT_LT(rss - rss0, 64 * 1024);
  ASSERT_TRUE(d->signal(SIGTERM));
  const auto rc = d->wait(hvp::test::kExitLimit);
  ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << digest(d->log());
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(read_file(node->path("/data/property/service.qlmr.bt.hvpd")), "0");
  // Measured once the daemon has ended, when every line it logged is in the
  // file (the shutdown adds a few lines).
  const size_t grown = fs::file_size(d->log_path()) - log0;
  std::cout << sent << " bytes in " << secs << " s, log +" << grown << " bytes, RSS " << rss0 << " -> " << rss
            << " KiB\n";
  // At the default trace levels each framing error's recovery would be a
  // warning line: thousands a second. Counted instead.
  EXPECT_LT(grown, 512u * 1024) << digest(d->log());
  EXPECT_LT(count_of(d->log(), "controller reported down"), 50u);
  EXPECT_EQ(d->log().find("AddressSanitizer"), std::string::npos) << digest(d->log());
  close(peer);
}

}  // namespace

namespace {

// At the highest trace levels, where the decoders print names and EIR
// fields, a controller's or peer's string holding a newline and a forged
// line layout still cannot start a log line of its own.
class HostileStrings : public HostileController {};

TEST_F(HostileStrings, NamesCannotForgeLogLines) {
  const std::string forged = "QMX\n01-01 00:00:00.000     1     1 E HVPD: FORGED\r\x1b[2K";
  Bytes name(248, 0);
  std::copy(forged.begin(), forged.end(), name.begin());
  const Bytes peer = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes cc_name = cat({{1, 0x14, 0x0C, 0x00}, name});
  // EIR: complete local name field, then the rest zero.
  Bytes eir(240, 0);
  eir[0] = static_cast<uint8_t>(forged.size() + 1);
  eir[1] = 0x09;
  std::copy(forged.begin(), forged.end(), eir.begin() + 2);
  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  Process* d = node_->spawn({bin_, "-hp", Node::kPtyDevice}, o);
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(wait_until([&] { return d->log().find("btm: device status 0") != std::string::npos; }, 30s))
      << d->log();
  fc_->inject({ev(0x07, cat({{0x00}, peer, name})), ev(0x0E, cc_name),
               ev(0x2F, cat({{1}, peer, {1, 0, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4}, eir})),
               ev(0xFF, Bytes(forged.begin(), forged.end()))});
  ASSERT_TRUE(fc_->wait_idle(5000ms));
  // The vendor event is the last one: once it is decoded, so are the names.
  ASSERT_TRUE(wait_until([&] { return d->log().find("(Hex Code: 0xff ") != std::string::npos; }, 30s))
      << digest(d->log());
  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(hvp::test::kExitLimit).has_value());
  std::istringstream in(d->log());
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.find("FORGED") == std::string::npos) continue;
    seen++;
    EXPECT_EQ(line.rfind("01-01 00:00:00.000", 0), std::string::npos) << "forged line: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_GT(seen, 0) << "no name was logged";
}

}  // namespace

namespace {

// SIGTERM in the middle of a storm of any events at the highest trace
// levels: the daemon ends within a few seconds, cleanly, marks cleared.
TEST_F(HostileStrings, SigtermDuringAStorm) {
  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  Process* d = node_->spawn({bin_, "-hp", Node::kPtyDevice}, o);
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(wait_until([&] { return d->log().find("btm: device status 0") != std::string::npos; }, 30s))
      << d->log();
  std::mt19937 g(3);
  for (int i = 0; i < 400; ++i) fc_->inject(any_event_storm(g, i));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(d->signal(SIGTERM));
  for (int i = 0; i < 400; ++i) fc_->inject(inquiry_storm(g, i));
  const auto rc = d->wait(hvp::test::kExitLimit);
  ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << digest(d->log());
  EXPECT_EQ(*rc, 0);
  // Within a few seconds by the daemon's own log (its exit comes after the leak check).
  const long took = hvp::test::log_ms_between(d->log(), "rcvd_sig: 15", "### shutdown done ###");
  EXPECT_GE(took, 0) << digest(d->log());
  EXPECT_LT(took, 5000) << digest(d->log());
  EXPECT_EQ(read_file(node_->path("/data/property/service.qlmr.bt.hvpd")), "0");
  EXPECT_EQ(read_file(node_->path("/data/property/service.qlmr.bt.hvpd_pid")), "0");
  EXPECT_EQ(d->log().find("AddressSanitizer"), std::string::npos) << digest(d->log());
  EXPECT_EQ(d->log().find("runtime error:"), std::string::npos) << digest(d->log());
}

}  // namespace
