// Discovery and bonding end to end: two daemons on the emulated air, each in
// its own network namespace, driven by hvpctl as a person at the phone would.
// A discovers B with its name and class; bonds with it, answering the
// numeric comparison with --yes while B's agent answers yes; the
// authentication-complete signal comes once, just before LINK_UP; the device
// database shows B bonded; after both restart it still does, and bonding
// again pairs anew rather than trusting the old key; unbonding removes it.
// B's address property goes out in the vendor write-address command, and its
// Device ID file gives the record A finds. Both captures decode clean.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvpd_test::wait_until;
namespace fs = std::filesystem;
using Daemon = hvp::test::CtlDaemon;
using hvp::test::run_ctl;

std::string hvpctl_binary() {
  const std::string d = hvpd_test::hvpd_binary();
  if (d.empty()) return {};
  const fs::path p = fs::path(d).parent_path().parent_path().parent_path() / "tools" / "hvpctl";
  return fs::exists(p) ? p.string() : std::string();
}

// Starts `hvpctl agent --yes` on the node and waits until it answers.
Process* start_agent(Node* node, const std::string& ctl) {
  hvp::test::SpawnOptions o;
  o.name = "agent-b";
  Process* agent = node->spawn({ctl, "agent", "--yes"}, o);
  EXPECT_NE(agent, nullptr) << node->error();
  if (agent != nullptr) {
    EXPECT_TRUE(hvp::test::wait_log(agent, "agent: answering", 30000ms)) << agent->log();
  }
  return agent;
}

// `hvpctl bond ADDR --yes`, run again while it is refused with status 24
// (the SDP link that came first is still up).
std::pair<int, std::string> bond_yes(Node* node, const std::string& ctl, const std::string& addr,
                                     const std::string& name) {
  std::pair<int, std::string> r;
  EXPECT_TRUE(wait_until(
      [&] {
        r = run_ctl(node, {ctl, "bond", addr, "--yes"}, name, 60000ms);
        return r.second.find("status 24") == std::string::npos;
      },
      60s))
      << r.second;
  return r;
}

// One attribute entry of method 38: length, the id element, the value element.
void add_entry(std::vector<uint8_t>* p, uint16_t id, const std::vector<uint8_t>& value) {
  const size_t n = 3 + value.size();
  p->insert(p->end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x09, static_cast<uint8_t>(id >> 8),
                       static_cast<uint8_t>(id)});
  p->insert(p->end(), value.begin(), value.end());
}

// Adds a serial-port record (RFCOMM channel 5, "hvpd test port") on the
// node's daemon through method 38, as the framework does; its handle.
uint32_t add_raw_record(Node* node) {
  std::vector<uint8_t> p;
  add_entry(&p, 0x0001, {0x35, 0x03, 0x19, 0x11, 0x01});
  add_entry(&p, 0x0004, {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x05});
  const std::string name = "hvpd test port";
  std::vector<uint8_t> text = {0x25, static_cast<uint8_t>(name.size())};
  text.insert(text.end(), name.begin(), name.end());
  add_entry(&p, 0x0100, text);
  uint32_t handle = 0;
  node->in_net([&] {
    hvpif::Client c;
    if (!c.connect() || c.attach(SUB_DTUN) != HVPIF_REG_OK || !c.dtun_call(DTUN_METHOD_SDP_ADD_RECORD, p)) return;
    for (int i = 0; i < 50; ++i) {
      hvpif::Message m;
      hvpif::Signal s;
      if (c.recv(&m, 200) < 0) return;
      if (hvpif::parse_signal(m, &s) && s.id == DTUN_SIG_ADD_SDP_RECORD && s.params.size() == 4) {
        handle = s.params[0] | s.params[1] << 8 | s.params[2] << 16 | static_cast<uint32_t>(s.params[3]) << 24;
        return;
      }
    }
  });
  return handle;
}

// Asks the node's daemon for the peer's Device ID records (method 21) as the
// framework does; the signals that answer, in order.
std::vector<hvpif::Signal> fetch_di(Node* node, const std::string& peer, std::vector<std::vector<uint8_t>>* keep) {
  std::vector<hvpif::Signal> out;
  uint8_t addr[6];
  if (!hvpif::parse_addr(peer, addr)) return out;
  node->in_net([&] {
    hvpif::Client c;
    if (!c.connect() || c.attach(SUB_DTUN) != HVPIF_REG_OK ||
        !c.dtun_call(DTUN_METHOD_DM_FETCH_REMOTE_DI_INFO, std::vector<uint8_t>(addr, addr + 6)))
      return;
    size_t want = 0;
    for (int i = 0; i < 150 && (want == 0 || out.size() < want); ++i) {
      hvpif::Message m;
      hvpif::Signal s;
      const int r = c.recv(&m, 200);
      if (r < 0) return;
      if (r == 0 || !hvpif::parse_signal(m, &s)) continue;
      if (s.id != DTUN_SIG_DM_FETCH_REMOTE_DI_INFO && s.id != DTUN_SIG_DM_FETCH_REMOTE_DI_REC) continue;
      keep->emplace_back(s.params.begin(), s.params.end());
      out.push_back({s.id, keep->back()});
      if (s.id == DTUN_SIG_DM_FETCH_REMOTE_DI_INFO) want = 1 + (s.params.size() > 6 ? s.params[6] : 0);
    }
  });
  return out;
}

// Calls one method without an answer on the node's daemon, then a local
// information round trip so that it has been handled.
bool call_method(Node* node, uint16_t id, const std::vector<uint8_t>& params) {
  bool done = false;
  node->in_net([&] {
    hvpif::Client c;
    if (!c.connect() || c.attach(SUB_DTUN) != HVPIF_REG_OK || !c.dtun_call(id, params) ||
        !c.dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO))
      return;
    for (int i = 0; i < 50 && !done; ++i) {
      hvpif::Message m;
      hvpif::Signal s;
      if (c.recv(&m, 200) < 0) return;
      done = hvpif::parse_signal(m, &s) && s.id == DTUN_SIG_DM_LOCAL_INFO;
    }
  });
  return done;
}

// Index of the first line holding `what` at or after `from`, npos when none.
size_t line_with(const std::string& text, const std::string& what, size_t from = 0) {
  const size_t at = text.find(what, from);
  return at;
}

TEST(DmBtvirt, DiscoverBondListAndUnbondBetweenTwoDaemons) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvpctl_binary();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  hvp::test::Sandbox sbx("dm-btvirt");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Daemon a, b;
  Node* na = sbx.add_node();
  Node* nb = sbx.add_node();
  ASSERT_NE(na, nullptr) << sbx.error();
  ASSERT_NE(nb, nullptr) << sbx.error();
  // B's Device ID record comes from its Device ID file.
  // B's address from its property: the emulated controller refuses the
  // vendor command that writes it, so only the command itself can be seen.
  std::ofstream(nb->path("/data/property/service.qlmr.bt.mac")) << "0022A1B2C3D4";
  std::ofstream(nb->path("/etc/bluetooth/did.conf"))
      << "[DID]\nrecordNumber = 1\nprimaryRecord = true\nvendorId = 0x001D\nvendorIdSource = 2\n"
         "productId = 0x1234\nversion = 0x0312\nserviceDescription = hvpd-peer-phone\n";
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na, bin, ctl, "a", &a));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb, bin, ctl, "b", &b));

  // B: a name of its own, discoverable, and an agent saying yes to pairing.
  auto r = run_ctl(nb, {ctl, "name", "hvpd peer B"}, "name-b");
  ASSERT_EQ(r.first, 0) << r.second;
  ASSERT_NE(add_raw_record(nb), 0u) << b.d->log();
  r = run_ctl(nb, {ctl, "discoverable", "on"}, "disc-b");
  ASSERT_EQ(r.first, 0) << r.second;

  // A: discover lists B with its name and class.
  r = run_ctl(na, {ctl, "discover"}, "discover-a", 90000ms);
  ASSERT_EQ(r.first, 0) << r.second << a.d->log();
  EXPECT_NE(r.second.find("discovery started"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("found " + b.addr + " class 0x"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("discovery complete"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find(b.addr + " class 0x40020C rssi "), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("name \"hvpd peer B\""), std::string::npos) << r.second;

  // A: B's service records. The SDP link also tells A that B pairs securely.
  r = run_ctl(na, {ctl, "services", b.addr}, "services-a", 60000ms);
  ASSERT_EQ(r.first, 0) << r.second << a.d->log();
  EXPECT_NE(r.second.find("services "), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("Serial Port"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find(" 0x1101 \"hvpd test port\" channel 5"), std::string::npos) << r.second;

  // A: B's Device ID record, as B's Device ID file gives it.
  std::vector<std::vector<uint8_t>> keep;
  keep.reserve(8);
  const auto di = fetch_di(na, b.addr, &keep);
  ASSERT_EQ(di.size(), 2u) << a.d->log();
  ASSERT_EQ(di[0].params.size(), DTUN_DI_INFO_LEN);
  EXPECT_EQ(di[0].params[6], 1) << "one record";
  EXPECT_EQ(di[0].params[8] | di[0].params[9] << 8, 0) << "result";
  const auto& rec = di[1].params;
  ASSERT_EQ(rec.size(), DTUN_DI_REC_LEN);
  auto u16 = [&](size_t at) { return rec[at] | rec[at + 1] << 8; };
  EXPECT_EQ(u16(2), 0) << "found";
  EXPECT_EQ(rec[4], 1) << "primary";
  EXPECT_EQ(u16(10), 0x001D);
  EXPECT_EQ(u16(12), 2);
  EXPECT_EQ(u16(14), 0x1234);
  EXPECT_EQ(u16(16), 0x0312);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + 146)), "hvpd-peer-phone");

  Process* agent = start_agent(nb, ctl);
  ASSERT_NE(agent, nullptr);
  r = bond_yes(na, ctl, b.addr, "bond-a");
  ASSERT_EQ(r.first, 0) << r.second << a.d->log() << agent->log();
  EXPECT_NE(r.second.find("confirm 000000 for " + b.addr + ": yes"), std::string::npos) << r.second;
  EXPECT_EQ(hvp::test::count_of(r.second, "bonded " + b.addr + " key type "), 1u) << r.second;
  EXPECT_NE(r.second.find("link up " + b.addr), std::string::npos) << r.second;
  EXPECT_NE(agent->log().find("confirm 000000 for " + a.addr + ": yes"), std::string::npos) << agent->log();
  // One authentication-complete; held until the link-up when it came first,
  // and then sent just before it.
  const std::string alog = a.d->log();
  const size_t sent = hvp::test::count_of(alog, "BTA_DM_AUTH_CMPL_EVT: sending auth event to DTUN");
  const size_t held = hvp::test::count_of(alog, "AUTH EVT: link not up so let link_up evt send AUTH EVT");
  EXPECT_EQ(sent + held, 1u) << alog;
  if (held == 1) {
    EXPECT_LT(r.second.find("bonded "), r.second.find("link up ")) << r.second;
  }

  // The device database of A holds B, bonded.
  r = run_ctl(na, {ctl, "devices"}, "devices-a");
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find(b.addr), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("bonded key type"), std::string::npos) << r.second;

  // The bond survives a restart of both daemons: the database is reloaded
  // and the stored peer handed to the device manager again.
  for (Daemon* d : {&a, &b}) {
    ASSERT_TRUE(d->d->signal(SIGTERM));
    ASSERT_TRUE(d->d->wait(hvp::test::kExitLimit).has_value()) << d->d->log();
    d->d = hvp::test::spawn_hvpd(d->node, bin);
    ASSERT_NE(d->d, nullptr) << d->node->error();
    ASSERT_TRUE(hvp::test::wait_log(d->d, "btm: device status 0", 20000ms)) << d->d->log();
  }
  agent->stop();
  // The stored peer went back to A's device manager with its key.
  std::string lower_b = b.addr;
  for (char& ch : lower_b) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(hvp::test::wait_log(a.d, "BTM_SecAddDevice()  BDA: " + lower_b, 30000ms)) << a.d->log();
  r = run_ctl(na, {ctl, "devices"}, "devices-a-restarted");
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find(b.addr + " class 0x40020C name \"hvpd peer B\" bonded key type"), std::string::npos)
      << r.second;
  r = run_ctl(nb, {ctl, "devices"}, "devices-b-restarted");
  EXPECT_NE(r.second.find(a.addr), std::string::npos) << r.second;

  // Bonding again after the restart pairs anew: the bond asks the controller
  // to forget the key and no longer counts the stored one as known, so the
  // Link Key Request gets a negative reply and a fresh key replaces the old.
  r = run_ctl(nb, {ctl, "discoverable", "on"}, "disc-b-rebond");
  ASSERT_EQ(r.first, 0) << r.second;
  agent = start_agent(nb, ctl);
  ASSERT_NE(agent, nullptr);
  // As before the first bonding, an SDP link lets A learn that B pairs
  // securely: the emulated controller reports no host features with a remote
  // name, which would make the bonding ask for a PIN in advance.
  r = run_ctl(na, {ctl, "services", b.addr}, "services-a-rebond", 60000ms);
  ASSERT_EQ(r.first, 0) << r.second << a.d->log();
  r = bond_yes(na, ctl, b.addr, "rebond-a");
  ASSERT_EQ(r.first, 0) << r.second << a.d->log() << agent->log();
  EXPECT_EQ(hvp::test::count_of(r.second, "bonded " + b.addr + " key type "), 1u) << r.second;
  agent->stop();
  r = run_ctl(na, {ctl, "devices"}, "devices-a-rebonded");
  EXPECT_NE(r.second.find(b.addr + " class 0x40020C name \"hvpd peer B\" bonded key type"), std::string::npos)
      << r.second;

  // Unbond: once the link is gone the record goes.
  r = run_ctl(na, {ctl, "unbond", b.addr}, "unbond-a");
  ASSERT_EQ(r.first, 0) << r.second;
  std::pair<int, std::string> dev;
  EXPECT_TRUE(wait_until(
      [&] {
        dev = run_ctl(na, {ctl, "devices"}, "devices-a2");
        return dev.first == 0 && dev.second.find(b.addr) == std::string::npos;
      },
      20s))
      << dev.second << a.d->log();

  // B blocks A: A's connection is refused on the wire.
  std::vector<uint8_t> block(6);
  ASSERT_TRUE(hvpif::parse_addr(a.addr, block.data()));
  block.push_back(1);
  ASSERT_TRUE(call_method(nb, DTUN_METHOD_DM_BLOCK_DEV, block));
  r = run_ctl(nb, {ctl, "discoverable", "on"}, "disc-b-restarted");  // connectable again after the restart
  ASSERT_EQ(r.first, 0) << r.second;
  r = run_ctl(na, {ctl, "-t", "8000", "services", b.addr}, "services-blocked");
  EXPECT_EQ(r.first, 1) << r.second;

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a.d, na, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b.d, nb, &cap));
  // B's extended inquiry response announced the record's service class.
  bool announced = false;
  for (const auto& e : fs::directory_iterator(nb->path("/mnt/sdcard"))) {
    if (e.path().extension() != ".cfa") continue;
    EXPECT_TRUE(hvp::test::CaptureIsClean(e.path().string()));
    std::string err;
    for (const auto& row : hvp::test::capture_fields(e.path().string(), {"btcommon.eir_ad.entry.uuid_16"},
                                                     "bthci_cmd.opcode == 0x0c52", &err))
      for (const std::string& f : row) announced = announced || f.find("0x1101") != std::string::npos;
    EXPECT_TRUE(err.empty()) << err;
  }
  EXPECT_TRUE(announced) << "no Write Extended Inquiry Response with 0x1101 in B's captures";
  std::string lower_a = a.addr;
  for (char& ch : lower_a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  bool rejected = false;
  for (const auto& e : fs::directory_iterator(nb->path("/mnt/sdcard"))) {
    if (e.path().extension() != ".cfa") continue;
    std::string err;
    for (const auto& row : hvp::test::capture_fields(e.path().string(), {"bthci_cmd.bd_addr", "bthci_cmd.reason"},
                                                     "bthci_cmd.opcode == 0x040a", &err))
      rejected = rejected || (!row.empty() && row[0] == lower_a);
  }
  EXPECT_TRUE(rejected) << "no Reject Connection Request for A in B's captures";

  // The capture of A's second run: the re-bonding's Link Key Request got the
  // negative reply and a fresh simple pairing followed.
  fs::path last;
  for (const auto& e : fs::directory_iterator(na->path("/mnt/sdcard")))
    if (e.path().extension() == ".cfa" && (last.empty() || fs::last_write_time(e) > fs::last_write_time(last)))
      last = e.path();
  ASSERT_FALSE(last.empty());
  auto frames = [&](const fs::path& f, const std::string& filter) {
    std::string err;
    const auto rows = hvp::test::capture_fields(f.string(), {"frame.number"}, filter, &err);
    EXPECT_TRUE(err.empty()) << err;
    return rows.size();
  };
  EXPECT_GE(frames(last, "bthci_evt.code == 0x17"), 1u) << "no Link Key Request after the restart";
  EXPECT_GE(frames(last, "bthci_cmd.opcode == 0x040c"), 1u) << "no Link Key Request Negative Reply";
  EXPECT_EQ(frames(last, "bthci_cmd.opcode == 0x040b"), 0u) << "the re-bonding used the old key";
  EXPECT_GE(frames(last, "bthci_cmd.opcode == 0x042b"), 1u) << "no fresh pairing (IO Capability Request Reply)";

  // B's property address went out in the vendor write-address command (as
  // the wire carries it, least significant byte first) in each of its runs.
  size_t writes = 0;
  for (const auto& e : fs::directory_iterator(nb->path("/mnt/sdcard"))) {
    if (e.path().extension() != ".cfa") continue;
    std::string err;
    // The dissector names no field for a vendor command's parameters: they
    // are matched as bytes after the packet type, opcode and length.
    writes += hvp::test::capture_fields(e.path().string(), {"frame.number"},
                                        "bthci_cmd.opcode == 0xfc01 && frame[4:6] == d4:c3:b2:a1:22:00", &err)
                  .size();
    EXPECT_TRUE(err.empty()) << err;
  }
  EXPECT_EQ(writes, 2u) << "the property's address in B's vendor write-address commands";
  EXPECT_NE(b.d->log().find("Setting local bd addr to 00:22:A1:B2:C3:D4"), std::string::npos) << b.d->log();
  (void)line_with;
}

// The newest snoop capture in the node's /mnt/sdcard ("" when none).
std::string newest_capture(const Node* node) {
  fs::path last;
  for (const auto& e : fs::directory_iterator(node->path("/mnt/sdcard")))
    if (e.path().extension() == ".cfa" && (last.empty() || fs::last_write_time(e) > fs::last_write_time(last)))
      last = e.path();
  return last.string();
}

// After both daemons restart, a connection uses the stored key: A bonds with
// B through hvpctl, then both nodes run the daemon again with a test PSM that
// needs authentication on B (tests/support/l2c_peer, the daemon's own start-up
// and device database). A's channel to B is authenticated with the reloaded
// key: each Link Key Request gets the stored key, nothing pairs anew, and the
// channel carries its data.
TEST(DmBtvirt, AfterBothRestartAConnectionUsesTheStoredKey) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvpctl_binary();
  const std::string peer = hvp::test::built_program("tests/support/l2c_peer");
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  ASSERT_FALSE(peer.empty()) << "l2c_peer not built";
  hvp::test::Sandbox sbx("dm-restart");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Daemon a, b;
  Node* na = sbx.add_node();
  Node* nb = sbx.add_node();
  ASSERT_NE(na, nullptr) << sbx.error();
  ASSERT_NE(nb, nullptr) << sbx.error();
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na, bin, ctl, "a", &a));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb, bin, ctl, "b", &b));

  auto r = run_ctl(nb, {ctl, "discoverable", "on"}, "disc-b");
  ASSERT_EQ(r.first, 0) << r.second;
  // The SDP link tells A that B pairs securely (no host-features event here).
  r = run_ctl(na, {ctl, "services", b.addr}, "services-a", 60000ms);
  ASSERT_EQ(r.first, 0) << r.second << a.d->log();
  Process* agent = start_agent(nb, ctl);
  ASSERT_NE(agent, nullptr);
  r = bond_yes(na, ctl, b.addr, "bond-a");
  ASSERT_EQ(r.first, 0) << r.second << a.d->log() << agent->log();
  ASSERT_EQ(hvp::test::count_of(r.second, "bonded " + b.addr + " key type "), 1u) << r.second;
  agent->stop();
  for (Daemon* d : {&a, &b}) {
    ASSERT_TRUE(d->d->signal(SIGTERM));
    ASSERT_TRUE(d->d->wait(hvp::test::kExitLimit).has_value()) << d->d->log();
  }

  // Both again, B listening on the secured PSM and A connecting to it.
  auto hex = [](std::string addr) {
    std::string h;
    for (char ch : addr)
      if (ch != ':') h += ch;
    return h;
  };
  auto start_peer = [&](Node* node, const std::string& mode, const std::string& to) {
    hvp::test::SpawnOptions o;
    o.name = "l2c_peer_" + mode;
    o.env = {{"L2C_PEER_MODE", mode}, {"L2C_PEER_OUT", node->path("/l2c_out.txt")}, {"L2C_PEER_SEC", "auth"},
             {"L2C_PEER_TOTAL", "6000"}};
    if (!to.empty()) o.env.push_back({"L2C_PEER_ADDR", to});
    return node->spawn({peer, "-hp", Node::kPtyDevice}, o);
  };
  Process* listener = start_peer(nb, "listen", "");
  ASSERT_NE(listener, nullptr) << nb->error();
  const std::string out_a = na->path("/l2c_out.txt"), out_b = nb->path("/l2c_out.txt");
  ASSERT_TRUE(wait_until([&] { return hvpd_test::read_file(out_b).find("addr ") != std::string::npos; }, 30s))
      << listener->log();
  Process* connector = start_peer(na, "connect", hex(b.addr));
  ASSERT_NE(connector, nullptr) << na->error();
  EXPECT_TRUE(wait_until([&] { return hvpd_test::read_file(out_a).find("disc_cfm") != std::string::npos; }, 60s))
      << "connector:\n" << hvpd_test::read_file(out_a) << "\nlistener:\n" << hvpd_test::read_file(out_b)
      << listener->log();
  EXPECT_NE(hvpd_test::read_file(out_a).find("done tx=6000 rx=6000 ok"), std::string::npos) << hvpd_test::read_file(out_a);
  EXPECT_NE(hvpd_test::read_file(out_b).find("done tx=6000 rx=6000 ok"), std::string::npos) << hvpd_test::read_file(out_b);
  for (Process* d : {listener, connector}) {
    ASSERT_TRUE(d->signal(SIGTERM));
    ASSERT_TRUE(d->wait(hvp::test::kExitLimit).has_value()) << d->log();
  }

  // The second runs' captures: the link was authenticated with the stored
  // key on both sides, and no pairing step of any kind came up.
  size_t replies = 0, auth_ok = 0;
  for (const Node* node : {na, nb}) {
    const std::string cap = newest_capture(node);
    ASSERT_FALSE(cap.empty()) << "no capture";
    EXPECT_TRUE(hvp::test::CaptureIsCleanButEmptyEchoes(cap));
    auto frames = [&](const std::string& filter) {
      std::string err;
      const auto rows = hvp::test::capture_fields(cap, {"frame.number"}, filter, &err);
      EXPECT_TRUE(err.empty()) << err;
      return rows.size();
    };
    const size_t asked = frames("bthci_evt.code == 0x17");
    const size_t answered = frames("bthci_cmd.opcode == 0x040b");
    EXPECT_EQ(answered, asked) << cap << ": every Link Key Request gets the stored key";
    replies += answered;
    auth_ok += frames("bthci_evt.code == 0x06 && bthci_evt.status == 0x00");
    EXPECT_EQ(frames("bthci_cmd.opcode == 0x040c"), 0u) << cap << ": Link Key Request Negative Reply";
    EXPECT_EQ(frames("bthci_evt.code == 0x31 || bthci_cmd.opcode == 0x042b"), 0u) << cap << ": IO Capability exchange";
    EXPECT_EQ(frames("bthci_evt.code == 0x33 || bthci_cmd.opcode == 0x042c"), 0u) << cap << ": User Confirmation";
    EXPECT_EQ(frames("bthci_evt.code == 0x16 || bthci_cmd.opcode == 0x040d"), 0u) << cap << ": PIN Code exchange";
  }
  EXPECT_GE(replies, 1u) << "no Link Key Request Reply";
  EXPECT_GE(auth_ok, 1u) << "no successful Authentication Complete";
}

}  // namespace
