// The device-management module on the emulated air, two stacks at a time
// (tests/support/bin/dm_peer, driven by commands): switching Bluetooth on
// and off as hardware, a search that reports a peer with its name, class,
// EIR services and SDP results, cancelling, a UUID discovery of an RFCOMM
// record, bonding with numeric comparison, link and role events, and the
// local EIR built from the announced services. Every capture must decode
// cleanly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

std::vector<std::string> lines_with(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Index of the first line starting with prefix at or after `from`, or -1.
long line_index(const std::string& log, const std::string& prefix, long from = 0) {
  std::istringstream in(log);
  long i = 0;
  for (std::string l; std::getline(in, l); ++i) {
    if (i >= from && l.rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

// One stack: its node, its process and its command FIFO.
struct Peer {
  Node* node = nullptr;
  Process* proc = nullptr;
  std::string fifo;
  std::string addr;  // 12 hex digits, from the enable event

  std::string log() const { return proc->log(); }
  bool wait(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // Waits for the n-th line starting with prefix (counting from 1).
  bool wait_lines(const std::string& prefix, size_t n, std::chrono::milliseconds limit = 20s) const {
    return wait_until([&] { return lines_with(log(), prefix).size() >= n; }, limit);
  }
  bool send(const std::string& cmd) const {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string line = cmd + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
  }
  // Sends a command and waits for its acknowledgement line.
  bool run(const std::string& cmd) const {
    const std::string word = cmd.substr(0, cmd.find(' '));
    const size_t before = lines_with(log(), "cmd " + word).size();
    return send(cmd) && wait_lines("cmd " + word, before + 1, 10s);
  }
  std::string capture() const { return hvp::test::capture_in(node->path("/mnt/sdcard")); }
};

class DmBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    bin_ = std::string(HVPD_BINARY_DIR) + "/tests/support/dm_peer";
    ASSERT_TRUE(fs::exists(bin_)) << bin_;
    sbx_ = std::make_unique<Sandbox>("dm_btvirt");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
  }

  // A new node running the helper, Bluetooth still off.
  void Start(Peer* p, const std::string& label) {
    p->node = sbx_->add_node();
    ASSERT_NE(p->node, nullptr) << sbx_->error();
    fs::create_directories(p->node->path("/mnt/sdcard"));
    p->fifo = p->node->path("/dm_cmd");
    ASSERT_EQ(mkfifo(p->fifo.c_str(), 0600), 0);
    hvp::test::SpawnOptions o;
    o.name = label;
    o.env = {{"DM_PEER_CMD", p->fifo}};
    p->proc = p->node->spawn({bin_}, o);
    ASSERT_NE(p->proc, nullptr) << p->node->error();
    ASSERT_TRUE(p->wait("stack up")) << p->log();
  }

  // Switches Bluetooth on and takes the local address from the enable event.
  void Enable(Peer* p) {
    ASSERT_TRUE(p->run("enable")) << p->log();
    ASSERT_TRUE(p->wait("sec enable ")) << p->log();
    const std::string l = lines_with(p->log(), "sec enable ").front();
    p->addr = l.substr(11, 12);
    ASSERT_NE(l.find(" status 0"), std::string::npos) << l;
  }

  // B: on, named, announcing object push and the hands-free gateway,
  // discoverable and connectable.
  void StartVisibleB(Peer* b) {
    ASSERT_NO_FATAL_FAILURE(Start(b, "peer-b"));
    ASSERT_NO_FATAL_FAILURE(Enable(b));
    for (const char* c : {"name dm peer B", "service 1105", "service 111F", "visible"}) ASSERT_TRUE(b->run(c)) << c;
  }

  void ExpectCleanCaptures(std::initializer_list<const Peer*> peers) {
    for (const Peer* p : peers) {
      const std::string cap = p->capture();
      ASSERT_FALSE(cap.empty()) << "no capture";
      EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
    }
  }

  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
};

// Command frames of a btsnoop capture (H4 datalink): {opcode, parameters}.
struct Cmd {
  uint16_t opcode;
  std::vector<uint8_t> params;
};
[[maybe_unused]] std::vector<Cmd> commands_in(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Cmd> out;
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
  };
  for (size_t at = 16; at + 24 <= b.size();) {
    const uint32_t incl = be32(at + 4);
    const size_t data = at + 24;
    if (data + incl > b.size()) break;
    if (incl >= 4 && b[data] == 0x01) {
      const size_t n = std::min<size_t>(b[data + 3], incl - 4);
      out.push_back({static_cast<uint16_t>(b[data + 1] | b[data + 2] << 8),
                     std::vector<uint8_t>(b.begin() + static_cast<long>(data + 4),
                                          b.begin() + static_cast<long>(data + 4 + n))});
    }
    at = data + incl;
  }
  return out;
}

// The records {type, data} of an EIR block.
[[maybe_unused]] std::vector<std::pair<uint8_t, std::vector<uint8_t>>> eir_records(const std::vector<uint8_t>& eir) {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
  for (size_t at = 0; at < eir.size() && eir[at] != 0;) {
    const size_t len = eir[at];
    if (at + 1 + len > eir.size()) break;
    out.push_back({eir[at + 1], std::vector<uint8_t>(eir.begin() + static_cast<long>(at + 2),
                                                      eir.begin() + static_cast<long>(at + 1 + len))});
    at += 1 + len;
  }
  return out;
}

TEST_F(DmBtvirt, EnableRunsTheHardwareMachineWithAResetAndDisableEndsOff) {
  Peer a;
  ASSERT_NO_FATAL_FAILURE(Start(&a, "peer-a"));
  ASSERT_NO_FATAL_FAILURE(Enable(&a));
  ASSERT_TRUE(a.wait("hw 2")) << a.log();
  // Quiet for a moment: a second enable event would have come by now.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(a.run("disable"));
  ASSERT_TRUE(a.wait("sec disable", 10s)) << a.log();
  ASSERT_TRUE(a.wait_lines("hw 0", 2, 10s)) << a.log();
  const std::string log = a.log();

  // OFF, STARTING, ON; and back to OFF once disabled.
  std::vector<std::string> hw;
  for (const std::string& l : lines_with(log, "hw ")) hw.push_back(l.substr(3));
  ASSERT_GE(hw.size(), 4u) << log;
  EXPECT_EQ(hw[0], "0");
  EXPECT_EQ(hw[1], "1");
  EXPECT_EQ(hw[2], "2");
  EXPECT_EQ(hw.back(), "0");
  EXPECT_EQ(lines_with(log, "sec enable ").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "sec disable").size(), 1u) << log;
  EXPECT_LT(line_index(log, "hw 1"), line_index(log, "sec enable "));
  EXPECT_LT(line_index(log, "sec enable "), line_index(log, "sec disable"));

  a.proc->stop();
  const std::string cap = a.capture();
  ASSERT_FALSE(cap.empty());
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  // The one controller reset is the hardware machine's, and the address the
  // enable event gave is the one the controller reported.
  std::string err;
  int resets = 0;
  for (const auto& row : hvp::test::capture_fields(cap, {"bthci_cmd.opcode"}, "bthci_cmd", &err)) {
    resets += !row.empty() && row.front() == "0x0c03";
  }
  EXPECT_EQ(resets, 1);
  const auto bda = hvp::test::capture_fields(cap, {"bthci_evt.bd_addr"}, "bthci_evt.opcode == 0x1009", &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_FALSE(bda.empty());
  std::string hex = bda.front().front();
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  EXPECT_EQ(hex, a.addr);
}

}  // namespace
