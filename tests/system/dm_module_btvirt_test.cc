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
#include <set>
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

using hvp::test::lines_with;

// Index of the first line starting with prefix at or after `from`, or -1.
long line_index(const std::string& log, const std::string& prefix, long from = 0) {
  std::istringstream in(log);
  long i = 0;
  for (std::string l; std::getline(in, l); ++i) {
    if (i >= from && l.rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

// Command frames of a btsnoop capture (H4 datalink): {opcode, parameters}.
struct Cmd {
  uint16_t opcode;
  std::vector<uint8_t> params;
};
std::vector<Cmd> commands_in(const std::string& path) {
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
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> eir_records(const std::vector<uint8_t>& eir) {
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

// The EIR data of the last Write Extended Inquiry Response in a capture.
std::vector<uint8_t> last_eir(const std::string& cap) {
  std::vector<uint8_t> eir;
  for (const Cmd& c : commands_in(cap)) {
    if (c.opcode == 0x0c52 && c.params.size() == 241) eir.assign(c.params.begin() + 1, c.params.end());
  }
  return eir;
}

// The 16-bit UUIDs of an EIR block's lists (complete or not), sorted.
std::vector<uint16_t> eir_uuid16(const std::vector<uint8_t>& eir, bool* complete = nullptr) {
  std::vector<uint16_t> uuids;
  for (const auto& [type, data] : eir_records(eir)) {
    if (type != 0x02 && type != 0x03) continue;
    if (complete != nullptr) *complete = type == 0x03;
    for (size_t i = 0; i + 1 < data.size(); i += 2) uuids.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
  }
  std::sort(uuids.begin(), uuids.end());
  return uuids;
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

class DmModuleBtvirt : public ::testing::Test {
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
    if (const char* t = std::getenv("DM_PEER_TRACE")) o.env.push_back({"DM_PEER_TRACE", t});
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
    // The response is built once the framework's timer has run after the
    // hardware came up (a second at most): then B answers inquiries with it.
    ASSERT_TRUE(wait_until(
        [&] {
          const std::vector<uint16_t> u = eir_uuid16(last_eir(b->capture()));
          return std::find(u.begin(), u.end(), 0x111F) != u.end();
        },
        10s))
        << "B's EIR never listed its services";
  }

  // tshark 4.0 calls an L2CAP Echo Request or Response without data
  // malformed; the signalling allows it and the ping sends exactly that, so
  // with echoes_ok those frames (and only those) are let pass.
  void ExpectCleanCaptures(std::initializer_list<const Peer*> peers, bool echoes_ok = false) {
    for (const Peer* p : peers) {
      const std::string cap = p->capture();
      ASSERT_FALSE(cap.empty()) << "no capture";
      if (!echoes_ok) {
        EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
        continue;
      }
      std::string err;
      std::set<std::string> echoes;
      for (const auto& row : hvp::test::capture_fields(cap, {"frame.number"},
                                                        "btl2cap.cmd_code == 8 || btl2cap.cmd_code == 9", &err)) {
        if (!row.empty()) echoes.insert(row.front());
      }
      ASSERT_TRUE(err.empty()) << err;
      const hvp::test::CaptureReport rep = hvp::test::check_capture(cap);
      ASSERT_TRUE(rep.ran) << rep.error;
      for (const std::string& prob : rep.problems) {
        EXPECT_EQ(echoes.count(prob.substr(6, prob.find(':') - 6)), 1u) << prob;
      }
    }
  }

  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
};

TEST_F(DmModuleBtvirt, EnableRunsTheHardwareMachineWithAResetAndDisableEndsOff) {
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

// Services asked for: PnP Information (0x1200, always by SDP), hands-free
// (0x111E, which B does not announce), object push (0x1105) and the
// hands-free gateway (0x111F), both in B's complete EIR list.
constexpr const char* kAsked = "010000c1";
constexpr const char* kFound = "01000081";

TEST_F(DmModuleBtvirt, SearchReportsBWithNameClassEirServicesAndSdpResults) {
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(StartVisibleB(&b));
  ASSERT_NO_FATAL_FAILURE(Start(&a, "peer-a"));
  ASSERT_NO_FATAL_FAILURE(Enable(&a));
  ASSERT_TRUE(a.run(std::string("search ") + kAsked + " 3"));
  ASSERT_TRUE(a.wait("search disc_cmpl", 40s)) << a.log();
  const std::string log = a.log();

  // Inquiry result, inquiry complete, discovery result, discovery complete.
  const std::vector<std::string> ev = lines_with(log, "search ");
  ASSERT_EQ(ev.size(), 4u) << log;
  EXPECT_EQ(ev[0], "search inq_res " + b.addr + " class 40020c eir_services " + kFound);
  EXPECT_EQ(ev[1], "search inq_cmpl 1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ev[2], m, std::regex("search disc_res (\\w+) name \\[(.*)\\] services (\\w+) result (\\d+) raw (\\d+)")))
      << ev[2];
  EXPECT_EQ(m[1].str(), b.addr);
  EXPECT_EQ(m[2].str(), "dm peer B");
  EXPECT_EQ(m[3].str(), kFound) << "the EIR's services and PnP Information from SDP";
  EXPECT_EQ(m[4].str(), "0");
  EXPECT_GT(std::stoul(m[5].str()), 0u) << "the SDP answer's raw data";
  EXPECT_EQ(ev[3], "search disc_cmpl");

  a.proc->stop();
  b.proc->stop();
  ASSERT_NO_FATAL_FAILURE(ExpectCleanCaptures({&a, &b}));
  // SDP was asked for PnP Information only: not for what the EIR answered,
  // nor for hands-free, which B's complete list lacks.
  std::string err;
  std::vector<std::string> asked;
  for (const auto& row : hvp::test::capture_fields(a.capture(), {"btsdp.data_element.value.uuid_16"},
                                                    "btsdp.pdu == 0x06 && hci_h4.direction == 0x00", &err)) {
    if (!row.empty()) asked.push_back(row.front());
  }
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_FALSE(asked.empty()) << "no SDP search on the wire";
  for (const std::string& u : asked) EXPECT_EQ(u, "0x1200") << "SDP asked for " << u;
}

// B's extended inquiry response: its name and, as a complete 16-bit list,
// the services it announced with PnP Information.
TEST_F(DmModuleBtvirt, LocalEirListsTheAnnouncedServices) {
  Peer b;
  ASSERT_NO_FATAL_FAILURE(StartVisibleB(&b));
  b.proc->stop();
  const std::string cap = b.capture();
  ASSERT_FALSE(cap.empty());
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  const std::vector<uint8_t> eir = last_eir(cap);
  ASSERT_FALSE(eir.empty()) << "no Write Extended Inquiry Response";
  bool named = false;
  for (const auto& [type, data] : eir_records(eir)) {
    if (type != 0x09) continue;
    named = true;
    EXPECT_EQ(std::string(data.begin(), data.end()), "dm peer B");
  }
  EXPECT_TRUE(named) << "the complete local name";
  bool complete = false;
  EXPECT_EQ(eir_uuid16(eir, &complete), (std::vector<uint16_t>{0x1105, 0x111F, 0x1200}));
  EXPECT_TRUE(complete) << "the 16-bit list is complete";
}

// A cancel while the inquiry runs: the cancel event at once; a search asked
// for meanwhile runs after it to its completion.
TEST_F(DmModuleBtvirt, CancelDuringInquiryThenTheQueuedSearchCompletes) {
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(StartVisibleB(&b));
  ASSERT_NO_FATAL_FAILURE(Start(&a, "peer-a"));
  ASSERT_NO_FATAL_FAILURE(Enable(&a));
  ASSERT_TRUE(a.run("search 0 8"));
  // The inquiry runs (B answered it): cancel it, and ask for a new search at once.
  ASSERT_TRUE(a.wait("search inq_res " + b.addr)) << a.log();
  ASSERT_TRUE(a.send("cancel\nsearch 0 3"));
  ASSERT_TRUE(a.wait("search disc_cmpl", 40s)) << a.log();
  std::this_thread::sleep_for(1000ms);
  const std::string log = a.log();
  const std::vector<std::string> ev = lines_with(log, "search ");
  ASSERT_GE(ev.size(), 2u) << log;
  const long cancel = line_index(log, "search cancel_cmpl");
  ASSERT_GE(cancel, 0) << log;
  EXPECT_EQ(lines_with(log, "search cancel_cmpl").size(), 1u) << log;
  // After the cancel: B found by the second search, with its name, then its end.
  // The cancelled search reports no inquiry complete; the second one does, once.
  EXPECT_EQ(lines_with(log, "search inq_cmpl").size(), 1u) << log;
  const long res = line_index(log, "search inq_res " + b.addr, cancel);
  const long cmpl = line_index(log, "search inq_cmpl", cancel);
  const long disc = line_index(log, "search disc_res " + b.addr + " name [dm peer B]", cancel);
  const long done = line_index(log, "search disc_cmpl", cancel);
  EXPECT_GT(res, cancel) << log;
  EXPECT_GT(cmpl, res) << log;
  EXPECT_GT(disc, cmpl) << log;
  EXPECT_GT(done, disc) << log;
  EXPECT_EQ(lines_with(log, "search disc_cmpl").size(), 1u) << log;
  a.proc->stop();
  b.proc->stop();
  ASSERT_NO_FATAL_FAILURE(ExpectCleanCaptures({&a, &b}));
  // Two inquiries, the first ended by Inquiry Cancel.
  std::string err;
  int inquiries = 0, cancels = 0;
  for (const auto& row : hvp::test::capture_fields(a.capture(), {"bthci_cmd.opcode"}, "bthci_cmd", &err)) {
    if (row.empty()) continue;
    inquiries += row.front() == "0x0401";
    cancels += row.front() == "0x0402";
  }
  EXPECT_EQ(inquiries, 2);
  EXPECT_EQ(cancels, 1);
}

// B's device manager builds an RFCOMM record on channel 5 for a 128-bit
// UUID; A's UUID discovery finds it and reports the channel (+ 3).
TEST_F(DmModuleBtvirt, UuidDiscoveryReportsTheRfcommChannelOfBsRecord) {
  constexpr const char* kUuid = "a1b2c3d4000011118000123456789abc";
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(StartVisibleB(&b));
  ASSERT_TRUE(b.run(std::string("rfcomm_record ") + kUuid + " 5 dm test service"));
  EXPECT_NE(b.log().find("cmd rfcomm_record 1"), std::string::npos) << b.log();
  ASSERT_NO_FATAL_FAILURE(Start(&a, "peer-a"));
  ASSERT_NO_FATAL_FAILURE(Enable(&a));
  ASSERT_TRUE(a.run("discover_uuid " + b.addr + " " + kUuid));
  ASSERT_TRUE(a.wait("search disc_cmpl", 40s)) << a.log();
  const std::vector<std::string> ev = lines_with(a.log(), "search ");
  ASSERT_EQ(ev.size(), 2u) << a.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ev[0], m, std::regex("search disc_res (\\w+) name \\[(.*)\\] services (\\w+) result (\\d+) raw (\\d+)")))
      << ev[0];
  EXPECT_EQ(m[1].str(), b.addr);
  EXPECT_EQ(m[2].str(), "dm peer B");
  EXPECT_EQ(m[3].str(), "10000000");
  EXPECT_EQ(m[4].str(), "8") << "channel 5";
  EXPECT_EQ(ev[1], "search disc_cmpl");
  a.proc->stop();
  b.proc->stop();
  ASSERT_NO_FATAL_FAILURE(ExpectCleanCaptures({&a, &b}));
}

// Bonding through the module on a link A made (an L2CAP echo; btvirt pairs
// with simple pairing, always numeric comparison, only on a link that is up):
// both sides are asked to confirm the number and each gets exactly one
// authentication-complete event with a key. Before it, A's role-switch
// request, which btvirt refuses, gives the role-change event with the role
// the link kept; at the end both sides see the link go down.
TEST_F(DmModuleBtvirt, LinkUpRoleChangeBondWithNumericComparisonLinkDown) {
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(StartVisibleB(&b));
  ASSERT_NO_FATAL_FAILURE(Start(&a, "peer-a"));
  ASSERT_NO_FATAL_FAILURE(Enable(&a));
  ASSERT_TRUE(a.run("ping " + b.addr));
  ASSERT_TRUE(a.wait("sec link_up " + b.addr, 15s)) << a.log();
  ASSERT_TRUE(b.wait("sec link_up " + a.addr, 10s)) << b.log();
  ASSERT_TRUE(a.run("switch_role " + b.addr + " 1"));
  ASSERT_TRUE(a.wait("sec role_chg " + b.addr, 10s)) << a.log();
  EXPECT_EQ(lines_with(a.log(), "sec role_chg ").front(), "sec role_chg " + b.addr + " role 0") << "A stays master";
  ASSERT_TRUE(a.run("bond " + b.addr));
  ASSERT_TRUE(a.wait("sec auth_cmpl", 30s)) << a.log();
  ASSERT_TRUE(b.wait("sec auth_cmpl", 10s)) << b.log();
  std::this_thread::sleep_for(1500ms);  // a second completion would be here by now
  for (const Peer* p : {&a, &b}) {
    const Peer* other = p == &a ? &b : &a;
    const std::string log = p->log();
    EXPECT_EQ(lines_with(log, "sec pin_req").size(), 0u) << log;
    const std::vector<std::string> cfm = lines_with(log, "sec cfm_req " + other->addr);
    ASSERT_EQ(cfm.size(), 1u) << log;
    EXPECT_NE(cfm[0].find(" num 000000 "), std::string::npos) << cfm[0];
    const std::vector<std::string> auth = lines_with(log, "sec auth_cmpl ");
    ASSERT_EQ(auth.size(), 1u) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(auth[0], m,
                                 std::regex("sec auth_cmpl (\\w+) success (\\d+) key_present (\\d+) key_type (\\d+) reason (\\d+) name \\[(.*)\\]")))
        << auth[0];
    EXPECT_EQ(m[1].str(), other->addr);
    EXPECT_EQ(m[2].str(), "1");
    EXPECT_EQ(m[3].str(), "1");
    const int key_type = std::stoi(m[4].str());
    EXPECT_TRUE(key_type == 4 || key_type == 5) << "a simple-pairing combination key, type " << key_type;
    EXPECT_EQ(m[5].str(), "0");
    EXPECT_EQ(lines_with(log, "sec link_up " + other->addr).size(), 1u) << log;
    EXPECT_LT(line_index(log, "sec link_up "), line_index(log, "sec cfm_req "));
    EXPECT_LT(line_index(log, "sec cfm_req "), line_index(log, "sec auth_cmpl "));
  }
  EXPECT_NE(lines_with(a.log(), "sec auth_cmpl ").front().find("name [dm peer B]"), std::string::npos);

  if (a.log().find("sec link_down") == std::string::npos) a.send("disconnect " + b.addr);
  ASSERT_TRUE(a.wait("sec link_down " + b.addr, 15s)) << a.log();
  ASSERT_TRUE(b.wait("sec link_down " + a.addr, 15s)) << b.log();
  a.proc->stop();
  b.proc->stop();
  ASSERT_NO_FATAL_FAILURE(ExpectCleanCaptures({&a, &b}, true));
  for (const Peer* p : {&a, &b}) {
    int replies = 0, switches = 0;
    for (const Cmd& c : commands_in(p->capture())) {
      replies += c.opcode == 0x042c;  // User Confirmation Request Reply
      switches += c.opcode == 0x080b;
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(switches, p == &a ? 1 : 0);
  }
}

// Without a link, btvirt pairs with PINs (legacy bonding through the
// module). B has never seen A: its PIN request still reaches the
// application with A's name, read from A before B answers the PIN (here the
// device manager reads it before it asks; the module's own name-first step
// is covered against the fake controller).
TEST_F(DmModuleBtvirt, LegacyBondPinRequestCarriesThePeersNameReadFirst) {
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(StartVisibleB(&b));
  ASSERT_NO_FATAL_FAILURE(Start(&a, "peer-a"));
  ASSERT_NO_FATAL_FAILURE(Enable(&a));
  ASSERT_TRUE(a.run("name dm peer A"));
  ASSERT_TRUE(a.run("bond " + b.addr));
  ASSERT_TRUE(a.wait("sec auth_cmpl", 30s)) << a.log();
  ASSERT_TRUE(b.wait("sec auth_cmpl", 10s)) << b.log();
  const std::vector<std::string> pin = lines_with(b.log(), "sec pin_req ");
  ASSERT_EQ(pin.size(), 1u) << b.log();
  EXPECT_EQ(pin[0], "sec pin_req " + a.addr + " name [dm peer A]");
  for (const Peer* p : {&a, &b}) {
    const std::vector<std::string> auth = lines_with(p->log(), "sec auth_cmpl ");
    ASSERT_EQ(auth.size(), 1u) << p->log();
    EXPECT_NE(auth[0].find(" success 1 key_present 1 "), std::string::npos) << auth[0];
  }
  a.proc->stop();
  b.proc->stop();
  ASSERT_NO_FATAL_FAILURE(ExpectCleanCaptures({&a, &b}));
  // On B: the Remote Name Request goes out before the PIN Code Request Reply.
  long name_req = -1, pin_reply = -1, i = 0;
  for (const Cmd& c : commands_in(b.capture())) {
    if (c.opcode == 0x0419 && name_req < 0) name_req = i;
    if (c.opcode == 0x040d && pin_reply < 0) pin_reply = i;
    ++i;
  }
  ASSERT_GE(name_req, 0) << "B never asked for A's name";
  ASSERT_GE(pin_reply, 0) << "B never answered the PIN";
  EXPECT_LT(name_req, pin_reply);
}

}  // namespace
