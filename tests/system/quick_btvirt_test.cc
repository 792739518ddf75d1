// Quick transfer between daemons over the emulated controller, each driven
// through hvpctl quick as the framework drives it: A and B run the same
// application, C (a scripted stack) announces another one. A finds B and not
// C, the address race settles on one side, the hashes travel over PSM 0x5AE1,
// a 1 MB file reaches B's folder byte for byte with the status messages in
// order, and afterwards both object push servers serve a plain push again.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "profiles/busapp/bta_busapp_api.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/obex_raw.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::CtlDaemon;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvpd_test::read_file;
namespace fs = std::filesystem;

constexpr const char* kFolder = "/data/data/com.quillmor.bt.app.opp/";

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Positions of the lines in order; npos when one is missing or out of order.
bool in_order(const std::string& s, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    at = s.find(l, at);
    if (at == std::string::npos) return false;
    at += l.size();
  }
  return true;
}

// The address as the device manager logs it: lower-case hex, no colons.
std::string log_addr(const std::string& addr) {
  std::string h;
  for (char ch : addr)
    if (ch != ':') h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return h;
}

// Waits until the receiver's running search has gone past the sender, so that
// only the sender finds the other: one way of finding each other per run.
bool searched_past(CtlDaemon& receiver, size_t log_from, const CtlDaemon& sender) {
  const std::string want = "BTM_InqDbRead: bd addr [" + log_addr(sender.addr) + "]";
  return hvpd_test::wait_until([&] { return receiver.d->log().find(want, log_from) != std::string::npos; }, 60000ms);
}

std::string hex_le(uint32_t h) {
  char b[12];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x", h & 0xFF, (h >> 8) & 0xFF, (h >> 16) & 0xFF, h >> 24);
  return b;
}

TEST(Quick, ASendsAFileToTheSameApplicationOnBNotC) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string peer = std::string(HVPD_BINARY_DIR) + "/tests/support/btm_inq_peer";
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  ASSERT_TRUE(fs::exists(peer)) << peer;
  hvp::test::Sandbox sbx("quick");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  Node* a = sbx.add_node();
  Node* b = sbx.add_node();
  Node* c = sbx.add_node();
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr) << sbx.error();
  for (Node* n : {a, b}) fs::create_directories(n->path(kFolder));
  fs::create_directories(c->path("/mnt/sdcard"));
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + (i >> 9)) & 0xFF);
  for (Node* n : {a, b}) {
    fs::create_directories(n->path("/data/out"));
    std::ofstream(n->path("/data/out/big.bin"), std::ios::binary) << big;
    std::ofstream(n->path("/data/out/plain.txt"), std::ios::binary) << "a plain push\n";
  }

  // C announces another application's hash in its maker record.
  const uint32_t other = bta_busapp_calculate_hash("com.quillmor.other");
  const uint32_t ours = bta_busapp_calculate_hash("com.quillmor.btzorbe");
  hvp::test::SpawnOptions oc;
  oc.name = "peer-c";
  Process* pc = c->spawn({peer, "scan", "Phone C", std::to_string(other)}, oc);
  ASSERT_NE(pc, nullptr) << c->error();
  ASSERT_TRUE(hvp::test::wait_log(pc, "peer ready", 20000ms)) << pc->log();

  CtlDaemon da, db;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, bin, ctl, "a", &da, on, "OPS Supported Formats"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(b, bin, ctl, "b", &db, on, "OPS Supported Formats"));

  // A plain push first leaves A's object push client enabled with its own
  // owner, which quick transfer borrows and gives back.
  auto plain = [&](Node* from, Node* to, const std::string& to_addr, const char* tag) {
    hvp::test::SpawnOptions o;
    o.name = std::string("serve-") + tag;
    Process* s = to->spawn({ctl, "opp", "serve", "--yes", "--pin", "0000"}, o);
    ASSERT_TRUE(s != nullptr && hvp::test::wait_log(s, "opp serving", 20000ms)) << (s ? s->log() : to->error());
    const auto p = run_ctl(from, {ctl, "opp", "push", to_addr, "/data/out/plain.txt", "--yes", "--pin", "0000"},
                           std::string("push-") + tag, 120000ms);
    EXPECT_EQ(p.first, 0) << p.second << s->log();
    EXPECT_TRUE(hvp::test::wait_log(s, std::string("opp received ") + kFolder + "plain.txt", 20000ms)) << s->log();
    EXPECT_EQ(read_file(to->path(std::string(kFolder) + "plain.txt")), "a plain push\n");
    s->signal(SIGTERM);
    s->wait(5000ms);
  };
  plain(a, b, db.addr, "first");
  fs::remove(b->path(std::string(kFolder) + "plain.txt"));

  // The framework's side answers the pairing the GAP channel needs.
  std::vector<Process*> agents;
  for (CtlDaemon* d : {&da, &db}) {
    hvp::test::SpawnOptions o;
    o.name = "agent";
    Process* ag = d->node->spawn({ctl, "agent", "--yes"}, o);
    ASSERT_TRUE(ag != nullptr && hvp::test::wait_log(ag, "agent: answering", 20000ms)) << (ag ? ag->log() : "");
    agents.push_back(ag);
  }
  // Each waits until its start-up hold on the extended inquiry response is over.
  for (CtlDaemon* d : {&da, &db})
    ASSERT_TRUE(hvp::test::wait_log(d->d, "Write Extended Inquiry Response to controller", 30000ms)) << d->d->log();

  // One quick transfer: `to` waits with quick on, `from` sends FILE to it.
  auto transfer = [&](CtlDaemon& from, CtlDaemon& to, const std::string& file, const std::string& tag) {
    const size_t size = fs::file_size(from.node->path("/data/out/" + file));
    hvp::test::SpawnOptions o;
    o.name = "quick-on-" + tag;
    const size_t mark = to.d->log().size();
    Process* q = to.node->spawn({ctl, "quick", "on"}, o);
    ASSERT_NE(q, nullptr) << to.node->error();
    ASSERT_TRUE(hvp::test::wait_log(q, "search started", 20000ms)) << q->log();
    ASSERT_TRUE(searched_past(to, mark, from)) << to.d->log();
    const auto r = run_ctl(from.node, {ctl, "quick", "send", to.addr, "/data/out/" + file}, "quick-send-" + tag,
                           200000ms);
    ASSERT_TRUE(q->wait(120000ms).has_value()) << q->log();
    const std::string ls = r.second, lo = q->log();
    EXPECT_EQ(r.first, 0) << ls << "\n--- receiver\n" << lo;
    EXPECT_EQ(q->exit_code().value_or(-1), 0) << lo;
    const std::string all = std::to_string(size) + "/" + std::to_string(size);
    EXPECT_TRUE(in_order(ls, {"search started", "connected " + to.addr, "sending " + all, "sent 0",
                              "finished"}))
        << ls;
    EXPECT_TRUE(in_order(lo, {"search started", "connected " + from.addr, "receiving " + all,
                              std::string("received ") + kFolder + file, "finished"}))
        << lo;
    EXPECT_EQ(ls.find("Phone C"), std::string::npos) << "C runs another application";
    EXPECT_TRUE(read_file(to.node->path(std::string(kFolder) + file)) == read_file(from.node->path("/data/out/" + file)))
        << "byte for byte";
  };
  // A (the lower address) finds B: the peer wins the race, A waits 2 s, then connects itself.
  ASSERT_NO_FATAL_FAILURE(transfer(da, db, "big.bin", "ab"));
  EXPECT_TRUE(read_file(b->path(std::string(kFolder) + "big.bin")) == big);
  // B (the higher address) finds A: B wins and connects at once.
  ASSERT_NO_FATAL_FAILURE(transfer(db, da, "plain.txt", "ba"));
  fs::remove(a->path(std::string(kFolder) + "plain.txt"));

  // Each race settled on one side: one initiator and one acceptor per transfer.
  const std::string ha = da.d->log(), hb = db.d->log();
  EXPECT_EQ(count(ha, "Peer side wins race, start timer"), 1u) << ha;
  EXPECT_EQ(count(ha, "Timer expired, connect to peer"), 1u);
  EXPECT_EQ(count(hb, "This side wins race, connect to peer"), 1u) << hb;
  EXPECT_EQ(count(ha, "This side wins race") + count(hb, "Peer side wins race"), 0u);
  EXPECT_NE(ha.find("bta_opc_internal_enable() is_restore=1"), std::string::npos) << "A's client given back";
  for (const std::string* h : {&ha, &hb}) {
    EXPECT_EQ(count(*h, "BUSAPP initiator connected and sending hash"), 1u) << *h;
    EXPECT_EQ(count(*h, "BUSAPP acceptor sends back hash"), 1u) << *h;
  }

  // Afterwards each object push server serves a plain push as before (the
  // framework's side now answers through hvpctl opp).
  for (Process* ag : agents) {
    ag->signal(SIGTERM);
    ag->wait(5000ms);
  }
  plain(a, b, db.addr, "ab");
  plain(b, a, da.addr, "ba");

  // A's capture: B's and C's maker records decoded, the hash channel on PSM 0x5AE1.
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(da.d, da.node, &cap));
  std::string err;
  const auto makers =
      hvp::test::capture_fields(cap, {"btcommon.eir_ad.entry.data"}, "btcommon.eir_ad.entry.company_id == 0x001d", &err);
  ASSERT_TRUE(err.empty()) << err;
  std::string all;
  for (const auto& row : makers)
    for (const auto& f : row) all += f + "\n";
  EXPECT_NE(all.find("0004" + hex_le(ours)), std::string::npos) << all;
  EXPECT_NE(all.find("0004" + hex_le(other)), std::string::npos) << all;
  const auto psm = hvp::test::capture_fields(cap, {"btl2cap.psm"}, "btl2cap.psm == 0x5ae1", &err);
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_FALSE(psm.empty()) << "the hash channel";
  ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(db.d, db.node, &cap));
  pc->signal(SIGTERM);
  pc->wait(5000ms);
}

}  // namespace

namespace {

// A hostile peer on the hash channel: lying lengths, an overlong message,
// 1,000 hashes of another application. B answers none of it, gives object
// push back when the peer leaves, and then serves a real quick transfer.
TEST(Quick, AHostilePeerOnTheHashChannelLeavesBServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string gap = hvp::test::built_program("tests/support/gap_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || gap.empty()) << "hvpd, hvpctl or gap_peer not built";
  hvp::test::Sandbox sbx("quick-hostile");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  Node* a = sbx.add_node();
  Node* b = sbx.add_node();
  Node* h = sbx.add_node();
  ASSERT_TRUE(a != nullptr && b != nullptr && h != nullptr) << sbx.error();
  for (Node* n : {a, b}) fs::create_directories(n->path(kFolder));
  fs::create_directories(a->path("/data/out"));
  std::ofstream(a->path("/data/out/after.txt"), std::ios::binary) << "after the hostile peer\n";
  CtlDaemon da, db;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, bin, ctl, "a", &da, on, "OPS Supported Formats"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(b, bin, ctl, "b", &db, on, "OPS Supported Formats"));
  std::vector<Process*> agents;
  for (CtlDaemon* d : {&da, &db}) {
    hvp::test::SpawnOptions o;
    o.name = "agent";
    Process* ag = d->node->spawn({ctl, "agent", "--yes"}, o);
    ASSERT_TRUE(ag != nullptr && hvp::test::wait_log(ag, "agent: answering", 20000ms)) << (ag ? ag->log() : "");
    agents.push_back(ag);
    ASSERT_TRUE(hvp::test::wait_log(d->d, "Write Extended Inquiry Response to controller", 30000ms));
  }

  hvp::test::SpawnOptions ob;
  ob.name = "quick-on-1";
  Process* q = b->spawn({ctl, "quick", "on"}, ob);
  ASSERT_NE(q, nullptr) << b->error();
  ASSERT_TRUE(hvp::test::wait_log(q, "search started", 20000ms)) << q->log();
  char hash[16], other[16];
  std::snprintf(hash, sizeof hash, "0x%08x", bta_busapp_calculate_hash("com.quillmor.btzorbe"));
  std::snprintf(other, sizeof other, "0x%08x", bta_busapp_calculate_hash("com.quillmor.other"));
  std::string b_hex;
  for (char ch : db.addr)
    if (ch != ':') b_hex.push_back(ch);
  hvp::test::ScriptedPeer hp = hvp::test::start_scripted_peer(
      h, gap, "hostile", "GAP_PEER_OUT",
      {{"GAP_PEER_MODE", "connect"}, {"GAP_PEER_ADDR", b_hex}, {"GAP_PEER_SCRIPT", "hostile"},
       {"GAP_PEER_PSM", "5ae1"}, {"GAP_PEER_HASH", hash}, {"GAP_PEER_OTHER", other}});
  ASSERT_NE(hp.proc, nullptr) << h->error();
  ASSERT_TRUE(hp.wait_for("hostile done", 120000ms)) << hp.text() << hp.proc->log() << q->log();
  EXPECT_TRUE(hp.has("hostile sent 1005")) << hp.text();
  EXPECT_TRUE(hp.has("hostile rx 0")) << "nothing is answered\n" << hp.text();
  // The peer left during the exchange: an error ends the transfer, object push is given back.
  ASSERT_TRUE(q->wait(60000ms).has_value()) << q->log();
  EXPECT_TRUE(in_order(q->log(), {"search started", "finished"})) << q->log();
  EXPECT_EQ(q->log().find("connected"), std::string::npos) << q->log();
  const std::string hb = db.d->log();
  EXPECT_NE(hb.find("BUS acceptor disconnected"), std::string::npos) << hb;
  EXPECT_EQ(hb.find("BUSAPP acceptor sends back hash"), std::string::npos);
  EXPECT_NE(hb.find("bta_busapp_restore()"), std::string::npos);

  // One link at a time on the emulated controller: the peer goes first.
  const std::string gone = "bda:" + hp.after("addr ");
  hp.proc->signal(SIGTERM);
  hp.proc->wait(10000ms);
  ASSERT_TRUE(hvpd_test::wait_until(
      [&] {
        const std::string l = db.d->log();
        return l.find("btm_sec_disconnected()") != std::string::npos && l.find(gone) != std::string::npos;
      },
      60000ms))
      << db.d->log();

  // B still serves: a real quick transfer from A.
  ob.name = "quick-on-2";
  const size_t mark = db.d->log().size();
  q = b->spawn({ctl, "quick", "on"}, ob);
  ASSERT_NE(q, nullptr) << b->error();
  ASSERT_TRUE(hvp::test::wait_log(q, "search started", 20000ms)) << q->log();
  ASSERT_TRUE(searched_past(db, mark, da)) << db.d->log();
  const auto r = run_ctl(a, {ctl, "quick", "send", db.addr, "/data/out/after.txt"}, "quick-send", 200000ms);
  EXPECT_EQ(r.first, 0) << r.second << q->log();
  ASSERT_TRUE(q->wait(120000ms).has_value()) << q->log();
  EXPECT_TRUE(in_order(q->log(), {"connected " + da.addr, std::string("received ") + kFolder + "after.txt",
                                  "finished"}))
      << q->log();
  EXPECT_EQ(read_file(b->path(std::string(kFolder) + "after.txt")), "after the hostile peer\n");
  for (Process* ag : agents) {
    ag->signal(SIGTERM);
    ag->wait(5000ms);
  }
  // And its object push server serves a plain push.
  hvp::test::SpawnOptions os;
  os.name = "serve";
  Process* s = b->spawn({ctl, "opp", "serve", "--yes", "--pin", "0000"}, os);
  ASSERT_TRUE(s != nullptr && hvp::test::wait_log(s, "opp serving", 20000ms)) << (s ? s->log() : b->error());
  fs::remove(b->path(std::string(kFolder) + "after.txt"));
  const auto p = run_ctl(a, {ctl, "opp", "push", db.addr, "/data/out/after.txt", "--yes", "--pin", "0000"}, "push",
                         120000ms);
  EXPECT_EQ(p.first, 0) << p.second << s->log();
  EXPECT_EQ(read_file(b->path(std::string(kFolder) + "after.txt")), "after the hostile peer\n");
  s->signal(SIGTERM);
  s->wait(5000ms);
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(db.d, db.node, &cap));
}

}  // namespace

namespace {

// A peer that vanishes mid-transfer (its daemon killed): B's framework
// switches quick transfer off, B gives object push back, keeps no part of the
// object under its name, and runs quick transfer again.
TEST(Quick, APeerVanishingMidTransferLeavesBServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  hvp::test::Sandbox sbx("quick-vanish");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  Node* a = sbx.add_node();
  Node* b = sbx.add_node();
  ASSERT_TRUE(a != nullptr && b != nullptr) << sbx.error();
  for (Node* n : {a, b}) fs::create_directories(n->path(kFolder));
  fs::create_directories(a->path("/data/out"));
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11);
  std::ofstream(a->path("/data/out/big.bin"), std::ios::binary) << big;
  CtlDaemon da, db;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, bin, ctl, "a", &da, on, "OPS Supported Formats"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(b, bin, ctl, "b", &db, on, "OPS Supported Formats"));
  std::vector<Process*> agents;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {a, b}, &agents));
  for (CtlDaemon* d : {&da, &db})
    ASSERT_TRUE(hvp::test::wait_log(d->d, "Write Extended Inquiry Response to controller", 30000ms));

  const size_t mark = db.d->log().size();
  Process* q = hvp::test::spawn_fed(b, ctl, "in-b.txt", "quick on", "quick-on");
  ASSERT_NE(q, nullptr) << b->error();
  ASSERT_TRUE(hvp::test::wait_log(q, "search started", 20000ms)) << q->log();
  ASSERT_TRUE(searched_past(db, mark, da)) << db.d->log();
  hvp::test::SpawnOptions os;
  os.name = "quick-send";
  Process* s = a->spawn({ctl, "quick", "send", db.addr, "/data/out/big.bin"}, os);
  ASSERT_NE(s, nullptr) << a->error();
  ASSERT_TRUE(hvp::test::wait_log(q, "receiving ", 120000ms)) << q->log() << s->log();
  // A vanishes: no goodbye reaches B over the emulated air.
  da.d->signal(SIGKILL);
  da.d->wait(10000ms);
  s->wait(20000ms);
  // btvirt has no supervision time-out, so B's controller never reports the
  // lost link (over RFCOMM the multiplexer's timers noticed): B drops it.
  agents[1]->stop();
  const auto ub = hvp::test::run_ctl(b, {ctl, "unbond", da.addr}, "unbond-b");
  ASSERT_EQ(ub.first, 0) << ub.second;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {b}, &agents));
  hvp::test::type(b, "in-b.txt", "off\n");
  ASSERT_TRUE(hvp::test::wait_log(q, "finished", 30000ms)) << q->log();
  // Object push comes back once its connections have closed.
  ASSERT_TRUE(hvp::test::wait_log(db.d, "bta_busapp_close()", 30000ms)) << db.d->log();
  ASSERT_TRUE(hvp::test::wait_log(db.d, "bta_ops_internal_enable() is_restore=1", 180000ms)) << db.d->log();
  EXPECT_FALSE(fs::exists(b->path(std::string(kFolder) + "big.bin"))) << "no part under the object's name";
  q->signal(SIGTERM);
  q->wait(5000ms);

  // B runs quick transfer again.
  Process* q2 = hvp::test::spawn_fed(b, ctl, "in-b2.txt", "quick on", "quick-on-2");
  ASSERT_NE(q2, nullptr) << b->error();
  ASSERT_TRUE(hvp::test::wait_log(q2, "search started", 20000ms)) << q2->log() << db.d->log();
  hvp::test::type(b, "in-b2.txt", "off\n");
  EXPECT_TRUE(hvp::test::wait_log(q2, "finished", 30000ms)) << q2->log();
  q2->signal(SIGTERM);
  q2->wait(5000ms);
  for (Process* ag : agents) {
    ag->signal(SIGTERM);
    ag->wait(5000ms);
  }
  const auto r = run_ctl(b, {ctl, "info"}, "info-after");
  EXPECT_EQ(r.first, 0) << r.second;
}

}  // namespace
