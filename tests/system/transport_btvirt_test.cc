// The HCI transport task against btvirt: commands posted to task 0 cross a
// socat pty (or the TCP hardware tunnel through a relay) to an emulated
// controller, events come back to the protocol task's mailbox 0, and an ACL
// packet longer than the controller's buffers goes out in fragments that
// tshark decodes from the capture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <optional>

#include "decoders/disp.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/bthwtun.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/support/hci_test_util.h"
#include "tests/support/h4_pty.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

using hvp::test::BtuCollector;
using hvp::test::Bytes;
using hvp::test::make_buf;
using hvp::test::Msg;
using hvp::test::wait_for;
using hvp::test::H4Pty;
using hvp::test::Node;
using hvp::test::Sandbox;

namespace {

constexpr auto kTimeout = std::chrono::milliseconds(5000);

// Waits for the next event with this code (and, for Command Complete or
// Status, this opcode) in the protocol task's mailbox; others are kept aside.
std::vector<Msg> g_seen;
std::optional<Msg> wait_event(uint8_t code, uint16_t opcode = 0) {
  std::optional<Msg> found;
  wait_for(
      [&] {
        for (Msg& m : BtuCollector::get().take()) g_seen.push_back(std::move(m));
        for (auto it = g_seen.begin(); it != g_seen.end(); ++it) {
          if (it->event != BT_EVT_TO_BTU_HCI_EVT || it->data.size() < 2 || it->data[0] != code) continue;
          if (code == 0x0E && (it->data.size() < 5 || (it->data[3] | (it->data[4] << 8)) != opcode)) continue;
          if (code == 0x0F && (it->data.size() < 6 || (it->data[4] | (it->data[5] << 8)) != opcode)) continue;
          found = *it;
          g_seen.erase(it);
          return true;
        }
        return false;
      },
      static_cast<int>(kTimeout.count()));
  return found;
}

void send_cmd(uint16_t opcode, const Bytes& params = {}) {
  Bytes b = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(params.size())};
  b.insert(b.end(), params.begin(), params.end());
  ASSERT_EQ(ksn_hcisu_send(make_buf(0, b), BT_EVT_TO_LM_HCI_CMD), 1);
}

// The peer controller, driven raw over its own pty; returns its address
// (wire order) after making it connectable.
std::array<uint8_t, 6> prepare_peer(H4Pty& line) {
  std::array<uint8_t, 6> addr{};
  EXPECT_TRUE(line.send_command(0x0C03));
  EXPECT_TRUE(line.wait_command_done(0x0C03, kTimeout).has_value()) << line.error();
  EXPECT_TRUE(line.send_command(0x1009));
  auto ev = line.wait_command_done(0x1009, kTimeout);
  EXPECT_TRUE(ev.has_value() && ev->body.size() == 12) << line.error();
  if (ev && ev->body.size() == 12) std::copy(ev->body.begin() + 6, ev->body.end(), addr.begin());
  const uint8_t scan[] = {0x02};  // page and inquiry scan
  EXPECT_TRUE(line.send_command(0x0C1A, scan));
  EXPECT_TRUE(line.wait_command_done(0x0C1A, kTimeout).has_value());
  return addr;
}

// Reset, address and buffer sizes through the transport task; checks the
// BT_HDR of every event. Returns the controller's ACL data length.
uint16_t bring_up() {
  send_cmd(0x0C03);
  auto ev = wait_event(0x0E, 0x0C03);
  EXPECT_TRUE(ev.has_value()) << "no Command Complete for HCI_Reset";
  if (!ev) return 0;
  EXPECT_EQ(ev->event, BT_EVT_TO_BTU_HCI_EVT);
  EXPECT_EQ(ev->offset, 0);
  EXPECT_EQ(ev->layer_specific, 0);
  EXPECT_EQ(ev->len, 6);
  EXPECT_EQ(ev->data, (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));

  send_cmd(0x1009);
  ev = wait_event(0x0E, 0x1009);
  EXPECT_TRUE(ev.has_value());
  if (ev) {
    EXPECT_EQ(ev->len, 12);
    EXPECT_EQ(ev->data[5], 0x00) << "status";
    EXPECT_NE(Bytes(ev->data.begin() + 6, ev->data.end()), Bytes(6, 0)) << "address";
  }

  send_cmd(0x1005);  // Read_Buffer_Size
  ev = wait_event(0x0E, 0x1005);
  EXPECT_TRUE(ev.has_value() && ev->len == 13);
  if (!ev || ev->len != 13) return 0;
  hvp::ByteReader r(ev->data.data() + 6, 7);
  return r.u16le();
}

class TransportBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    sbx_ = std::make_unique<Sandbox>("transport");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    a_ = sbx_->add_node();
    ASSERT_NE(a_, nullptr) << sbx_->error();
    setenv("HVPD_ROOT", a_->root().c_str(), 1);
    ASSERT_EQ(std::system(("mkdir -p " + a_->path("/mnt/sdcard")).c_str()), 0);
    GKI_init();
    BtuCollector::get().start();
    USERIAL_Init(USERIAL_PORT_0);
    ASSERT_EQ(DispBtSnoopOpen(), 1);
  }
  void TearDown() override {
    if (started_) {
      GKI_send_event(HCI_TASK, GKI_SHUTDOWN_EVT);
      EXPECT_TRUE(wait_for([] { return !USERIAL_IsOpen(); }));
    }
    DispBtSnoopClose();
    if (a_ != nullptr) {
      const std::string cap = hvp::test::capture_in(a_->path("/mnt/sdcard"));
      EXPECT_FALSE(cap.empty()) << "no capture";
      if (!cap.empty()) {
        EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
      }
    }
    GKI_shutdown();
    BtuCollector::get().forget();
    hcisu_set_acl_data_size(672);
  }
  void start_transport() {
    ASSERT_EQ(GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0), 0);
    started_ = true;
    ASSERT_TRUE(wait_for([] { return USERIAL_IsOpen(); }, 10000)) << "transport did not open";
  }
  std::unique_ptr<Sandbox> sbx_;
  Node* a_ = nullptr;
  bool started_ = false;
};

TEST_F(TransportBtvirt, CommandsEventsAndAclFragmentsOverThePty) {
  std::snprintf(userial_dev, sizeof userial_dev, "%s", Node::kPtyDevice);
  start_transport();
  const uint16_t acl_len = bring_up();
  ASSERT_GT(acl_len, 0);
  hcisu_set_acl_data_size(acl_len);  // as the device manager does from the reply

  // A second controller, raw, to connect to.
  Node* b = sbx_->add_node();
  ASSERT_NE(b, nullptr) << sbx_->error();
  H4Pty peer;
  ASSERT_TRUE(peer.open(b->pty_path())) << peer.error();
  const std::array<uint8_t, 6> baddr = prepare_peer(peer);

  Bytes cc = Bytes(baddr.begin(), baddr.end());
  cc.insert(cc.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01});
  send_cmd(0x0405, cc);  // Create_Connection
  auto st = wait_event(0x0F, 0x0405);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->data[2], 0x00) << "Command Status";
  // The peer accepts.
  auto req = peer.read_packet(kTimeout);
  while (req && !(req->type == 4 && req->body[0] == 0x04)) req = peer.read_packet(kTimeout);
  ASSERT_TRUE(req.has_value()) << "no Connection Request at the peer: " << peer.error();
  Bytes accept(req->body.begin() + 2, req->body.begin() + 8);
  accept.push_back(0x01);
  ASSERT_TRUE(peer.send_command(0x0409, accept));
  auto done = wait_event(0x03);
  ASSERT_TRUE(done.has_value()) << "no Connection Complete";
  ASSERT_EQ(done->data[2], 0x00) << "connection status";
  const uint16_t handle = static_cast<uint16_t>(done->data[3] | (done->data[4] << 8));

  // An L2CAP echo request longer than two controller buffers.
  const uint16_t echo_len = static_cast<uint16_t>(2 * acl_len + 6);
  Bytes l2 = {static_cast<uint8_t>(4 + echo_len), static_cast<uint8_t>((4 + echo_len) >> 8), 0x01, 0x00,
              0x08, 0x01, static_cast<uint8_t>(echo_len), static_cast<uint8_t>(echo_len >> 8)};
  for (uint16_t i = 0; i < echo_len; ++i) l2.push_back(static_cast<uint8_t>(i));
  const uint16_t first = static_cast<uint16_t>(std::min<size_t>(l2.size(), acl_len));
  Bytes acl = {static_cast<uint8_t>(handle), static_cast<uint8_t>(0x20 | (handle >> 8)), static_cast<uint8_t>(first),
               static_cast<uint8_t>(first >> 8)};
  acl.insert(acl.end(), l2.begin(), l2.end());
  ASSERT_EQ(ksn_hcisu_send(make_buf(0, acl), BT_EVT_TO_LM_HCI_ACL), 1);

  // The peer receives the whole L2CAP frame, first fragment then continuations.
  Bytes joined;
  int fragments = 0;
  while (joined.size() < l2.size()) {
    auto p = peer.read_packet(kTimeout);
    ASSERT_TRUE(p.has_value()) << "ACL data missing after " << joined.size() << " bytes: " << peer.error();
    if (p->type != 2) continue;
    const uint16_t hw = static_cast<uint16_t>(p->body[0] | (p->body[1] << 8));
    EXPECT_EQ((hw >> 12) & 3, fragments == 0 ? 2 : 1) << "packet-boundary flags of fragment " << fragments;
    joined.insert(joined.end(), p->body.begin() + 4, p->body.end());
    ++fragments;
  }
  EXPECT_EQ(joined, l2);
  EXPECT_GE(fragments, 3);

  // The capture shows every fragment sent, and tshark rebuilds the L2CAP
  // frame from them.
  DispBtSnoopClose();
  const std::string cap = hvp::test::capture_in(a_->path("/mnt/sdcard"));
  std::string err;
  auto rows = hvp::test::capture_fields(cap, {"hci_h4.type", "hci_h4.direction", "btl2cap.cmd_code"}, "hci_h4.type == 2",
                                        &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row[0], "0x02");
    EXPECT_EQ(row[1], "0x00") << "sent";
  }
  EXPECT_EQ(rows.back()[2], "0x08") << "echo request decoded from the reassembled fragments";
  auto cmds = hvp::test::capture_fields(cap, {"hci_h4.direction"}, "hci_h4.type == 1", &err);
  ASSERT_EQ(cmds.size(), 4u);  // reset, address, buffer size, create connection
  for (const auto& row : cmds) EXPECT_EQ(row[0], "0x00");
  auto evts = hvp::test::capture_fields(cap, {"hci_h4.direction"}, "hci_h4.type == 4", &err);
  EXPECT_GE(evts.size(), 5u);
  for (const auto& row : evts) EXPECT_EQ(row[0], "0x01");
}

// The same exchange through the TCP hardware tunnel: a relay on the
// loopback takes the rate and forwards the H4 stream to btvirt.
TEST_F(TransportBtvirt, CommandsAndEventsThroughTheHardwareTunnel) {
  const std::string relay = std::string(HVPD_BINARY_DIR) + "/tests/support/hwtun_relay";
  ASSERT_EQ(access(relay.c_str(), X_OK), 0) << relay;
  const uint16_t port = hvp::test::free_port();
  const std::string status = sbx_->dir() + "/relay.status";
  const std::string sock = sbx_->inner("/tmp/bt-server-bredr");
  pid_t pid = fork();
  if (pid == 0) {
    execl(relay.c_str(), relay.c_str(), std::to_string(port).c_str(), sock.c_str(), status.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  auto read_status = [&] {
    std::ifstream f(status);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  ASSERT_TRUE(wait_for([&] { return read_status().find("ready") != std::string::npos; }));

  std::snprintf(userial_dev, sizeof userial_dev, "hwtun");
  std::snprintf(bthwtun_addr, sizeof bthwtun_addr, "127.0.0.1");
  bthwtun_port = port;
  start_transport();
  EXPECT_TRUE(wait_for([&] { return read_status().find("rate 115200") != std::string::npos; })) << read_status();
  EXPECT_GT(bring_up(), 0);

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace
