// The host bridge in this process, over real abstract sockets in a private
// network namespace (made before any thread starts), driven by the
// framework-side client: attach and detach rules, control framing, slow and
// silent clients, peer credentials, data channels, the tunnel, and hvpctl.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "adaptation/hvp-if/server/hvp_if_parse.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "tests/support/other_user.h"

namespace {

using namespace std::chrono_literals;

// Checks the bridge from both ends in one process: the tests call the server's functions directly
// and also connect to it as clients or bare sockets. The fixture starts a new server for each test
// and registers its sub-systems with two shared callbacks, which store what arrives in g_events
// and g_data under g_mu. Those callbacks can run on another thread, so a test acts, polls the
// lists with wait_for, and then compares. Checks that something does not happen use a short pause
// or a later message as a marker. Tests that need a different user or the hvpctl tool start a
// child process, which shares the private network namespace. The tests outside the fixture play
// the daemon themselves, run with no daemon, or need no socket.
constexpr uint16_t kDmCmd = 0x11A6;

// Abstract names are per network namespace: each test process gets its own.
const bool g_netns = [] { return unshare(CLONE_NEWNET) == 0; }();

// The bridge's log lines, in a file of this process's own (from the first
// fixture on).
const std::string& log_path() {
  // Set up once, on the first call. The variable is set before the log is reopened so that the
  // reopen can pick up the new path, and the process id in the name keeps test processes that run
  // side by side out of each other's log.
  static const std::string p = [] {
    const std::string path = "/tmp/hvp_if_server_mt_test." + std::to_string(getpid()) + ".log";
    setenv("HVPD_LOG_FILE", path.c_str(), 1);
    hvp_log_reopen();
    return path;
  }();
  return p;
}
// The flush comes first so that lines still held in memory are in the file when it is read. The
// file is not cut between tests, so a search can also match older lines; callers therefore look
// for text that contains a port name.
std::string log_text() {
  hvp_log_flush();
  std::ifstream in(log_path());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Flushed for the same reason as in log_text. A file that cannot be examined counts as size 0.
// Callers compare two sizes, since the file also holds what earlier tests logged.
off_t log_size() {
  hvp_log_flush();
  struct stat st {};
  return stat(log_path().c_str(), &st) == 0 ? st.st_size : 0;
}
struct LogFileCleanup {
  ~LogFileCleanup() { if (!getenv("KEEP_LOG")) unlink(log_path().c_str()); }
} g_log_cleanup;

struct Event {
  // For a single-client sub-system this is the sub-system's own id; for a multi-client one it is
  // the descriptor of the client's connection, so it tells the clients apart.
  int handle;
  uint16_t id;
  std::vector<uint8_t> params;
};

// Guards g_events and g_data, which the callbacks fill while the test's thread reads them.
std::mutex g_mu;
std::vector<Event> g_events;
std::vector<std::pair<int, std::string>> g_data;

// Run (outside the lock) for every control message, when set.
std::function<void(int, uint16_t)> g_on_ctrl;
// Stores a copy of the message first and calls the hook after the inner block has released the
// lock. A hook may therefore use events_of or count_events itself; with the lock still held that
// would deadlock, as std::mutex is not recursive.
void ctrl_cb(int handle, uint16_t id, const uint8_t* p, uint16_t len) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_events.push_back({handle, id, std::vector<uint8_t>(p, p + len)});
  }
  if (g_on_ctrl) g_on_ctrl(handle, id);
}
// Adds one entry per call, in order of arrival, together with the descriptor it came from. Tests
// address the entries by position, so each expected write adds one to the index.
void data_cb(int fd, const uint8_t* p, int len) {
  std::lock_guard<std::mutex> l(g_mu);
  g_data.emplace_back(fd, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len)));
}

// Tries f every 5 ms until it holds or the limit has passed. The last try after the loop catches a
// condition that came true during the final sleep. f runs many times, so it must bear repetition,
// and the long default limit costs time only when a test is about to fail.
template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = 30000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Counts since the lists were last cleared, over all handles together, so two clients sending the
// same id add up.
int count_events(uint16_t id) {
  std::lock_guard<std::mutex> l(g_mu);
  int n = 0;
  for (const Event& e : g_events) n += e.id == id;
  return n;
}

// Returns copies in order of arrival, so the caller can look through them without the lock while
// new messages keep coming in.
std::vector<Event> events_of(uint16_t id) {
  std::lock_guard<std::mutex> l(g_mu);
  std::vector<Event> out;
  for (const Event& e : g_events)
    if (e.id == id) out.push_back(e);
  return out;
}

// Reads a descriptor as four bytes, low byte first, or gives -1 when the parameters are too short.
// An attach event has it at 0; a data channel event has a two-byte sub-port before it, so {1, 0,
// 9, 0, 0, 0} read at 2 gives 9. The top byte is made unsigned before the shift, which keeps it
// from overflowing an int.
int fd_param(const Event& e, size_t at) {
  return e.params.size() >= at + 4 ? static_cast<int>(e.params[at] | e.params[at + 1] << 8 | e.params[at + 2] << 16 |
                                                       static_cast<uint32_t>(e.params[at + 3]) << 24)
                                   : -1;
}

// Builds a message whose length field need not match what follows, so a test can claim a length of
// its own choice. The field counts the two sub-system bytes plus the parameters: length 4 goes
// with 2 parameter bytes, and fill 0xA0 makes them A0 A1. The filling wraps after 255.
std::vector<uint8_t> raw_msg(uint16_t id, uint16_t len_field, uint16_t sub, size_t param_bytes, uint8_t fill) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(len_field),
                            static_cast<uint8_t>(len_field >> 8), static_cast<uint8_t>(sub),
                            static_cast<uint8_t>(sub >> 8)};
  for (size_t i = 0; i < param_bytes; ++i) m.push_back(static_cast<uint8_t>(fill + i));
  return m;
}

// A tunnel handler that needs 6 parameter bytes.
std::atomic<int> g_method_calls{0};
// -1 means the handler has not run yet, which a real length cannot be mistaken for.
std::atomic<int> g_method_len{-1};
// Raises the counter before it stores the length. A test that waits for the counter has to leave a
// moment before it reads g_method_len.
void test_method(const uint8_t*, uint16_t len) {
  g_method_calls++;
  g_method_len = len;
}
// Only the first entry is filled; the others are zero, so they have no handler. The tests reach
// this entry with method id 1, and use id 2 for a method that nobody handles.
const tDTUN_METHOD_ENTRY kTable[DTUN_METHOD_COUNT] = {{test_method, 6}};

// Gives each test a running bridge with FM, SPP and DM registered for one client each, BTS for
// several, and the tunnel started with kTable. Sub-systems left out here, such as AV or HH, serve
// the tests as known but unregistered ones.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
    log_path();
    {
      std::lock_guard<std::mutex> l(g_mu);
      // Drops what earlier tests recorded before the new server starts, so counts in a test begin
      // at zero.
      g_events.clear();
      g_data.clear();
    }
    ASSERT_EQ(HVP_IF_ServerInit(), 0);
    int h = -1;
    ASSERT_EQ(HVP_IF_RegisterSubSystem(&h, SUB_FM, nullptr, ctrl_cb), 0);
    // The handle of a single-client sub-system is its id, which is why the tests pass SUB_FM both
    // as handle and as sub-system when they send.
    EXPECT_EQ(h, SUB_FM);
    ASSERT_EQ(HVP_IF_RegisterSubSystemMultiClnt(SUB_BTS, data_cb, ctrl_cb), 0);
    ASSERT_EQ(HVP_IF_RegisterSubSystem(&h, SUB_SPP, data_cb, ctrl_cb), 0);
    ASSERT_EQ(HVP_IF_RegisterSubSystem(&h, SUB_DM, nullptr, ctrl_cb), 0);
    // The handlers are in place before the tunnel starts, so a call that arrives early already
    // finds them.
    dtun_server_register_interface(0, kTable);
    dtun_server_start();
    // The listener comes up in the server thread.
    ASSERT_TRUE(wait_for([] {
      // A new client for each try. It never registers, so the probe takes no sub-system and leaves
      // no attach event in the list.
      hvpif::Client c;
      return c.connect();
    }));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp has skipped the test, and in that case no server
    // was started.
    if (g_netns) HVP_IF_ServerShutdown();
    // A hook captures local variables of the test that set it, so it must not live on into the
    // next test.
    g_on_ctrl = nullptr;
  }
};

// Gives -2 when there was no connection at all, to tell it from -1, which the client's own attach
// gives when the connection ends without an answer. Other values are the server's registration
// result.
int attach(hvpif::Client* c, uint16_t sub) {
  if (!c->connect()) return -2;
  return c->attach(sub);
}

// A message the server says it sent to a client reaches that client after
// the answer to its registration, so a client reading up to that answer
// loses nothing: here a sub-system's owner sends as it hears of the attach,
// before the answer is out.
TEST_F(Bridge, NothingSentToAnAttachingClientGoesBeforeItsAnswer) {
  // -1 until the hook has run, then the result of the send: 0 for sent, 1 for refused.
  std::atomic<int> sent{-1};
  g_on_ctrl = [&](int handle, uint16_t id) {
    if (id == HVPIF_SUBSYSTEM_ATTACHED) sent = HVP_IF_CtrlSend(handle, SUB_BTS, 0x1234, nullptr, 0);
  };
  hvpif::Client c;
  ASSERT_EQ(attach(&c, SUB_BTS), HVPIF_REG_OK);
  // The hook stores the result after its send returns, which can be later than the moment the
  // client has its answer, so the test waits for it.
  ASSERT_TRUE(wait_for([&] { return sent.load() != -1; }));
  hvpif::Message m;
  // The early send may be taken or refused. What must hold is that the result agrees with what the
  // client sees: 0 means the message follows the registration answer, anything else means nothing
  // comes.
  if (sent.load() == 0) {
    ASSERT_EQ(c.recv(&m, 5000), 1) << "reported sent, never received";
    EXPECT_EQ(m.id, 0x1234);
  } else {
    EXPECT_EQ(c.recv(&m, 200), 0) << "refused, yet something came";
  }
  // Once attached, sends reach it.
  const auto attached = events_of(HVPIF_SUBSYSTEM_ATTACHED);
  ASSERT_EQ(attached.size(), 1u);
  ASSERT_EQ(HVP_IF_CtrlSend(attached[0].handle, SUB_BTS, 0x1235, nullptr, 0), 0);
  ASSERT_EQ(c.recv(&m, 5000), 1);
  EXPECT_EQ(m.id, 0x1235);
}

// Goes through refusals first, then the single-client rules, the multi-client rules and detaching.
// The later steps build on the clients attached earlier, so their order matters.
TEST_F(Bridge, AttachAndDetachRules) {
  struct Case {
    const char* what;
    uint16_t first_id;
    uint16_t sub;
    int result;
  };
  // Three kinds of refusal: a first message that is no registration, whatever sub-system it names;
  // a known sub-system that nobody registered; and an id outside the range, with 23 as the nearest
  // one tried.
  const Case cases[] = {
      {"first message not a registration", HVPIF_CONNECT_REQ, SUB_FM, HVPIF_REG_PROTOCOL_ERROR},
      {"AV is never registered", HVPIF_REGISTER_SUBSYS_REQ, SUB_AV, HVPIF_REG_NOT_REGISTERED},
      {"HCIUTILS", HVPIF_REGISTER_SUBSYS_REQ, SUB_HCIUTILS, HVPIF_REG_NOT_REGISTERED},
      {"AVRC", HVPIF_REGISTER_SUBSYS_REQ, SUB_AVRC, HVPIF_REG_NOT_REGISTERED},
      {"DBG", HVPIF_REGISTER_SUBSYS_REQ, SUB_DBG, HVPIF_REG_NOT_REGISTERED},
      {"CTRL", HVPIF_REGISTER_SUBSYS_REQ, SUB_CTRL, HVPIF_REG_NOT_REGISTERED},
      {"NONE", HVPIF_REGISTER_SUBSYS_REQ, SUB_NONE, HVPIF_REG_NOT_REGISTERED},
      {"id 23", HVPIF_REGISTER_SUBSYS_REQ, 23, HVPIF_REG_INVALID_SUBSYS},
      {"id 0xFFFF", HVPIF_REGISTER_SUBSYS_REQ, 0xFFFF, HVPIF_REG_INVALID_SUBSYS},
  };
  for (const Case& k : cases) {
    hvpif::Client c;
    ASSERT_TRUE(c.connect()) << k.what;
    ASSERT_TRUE(c.send(k.first_id, k.sub, {})) << k.what;
    hvpif::Message m;
    ASSERT_EQ(c.recv(&m, 3000), 1) << k.what;
    EXPECT_EQ(m.id, HVPIF_REGISTER_SUBSYS_RSP) << k.what;
    EXPECT_EQ(m.sub, SUB_CTRL) << k.what;
    ASSERT_EQ(m.params.size(), 2u) << k.what;
    EXPECT_EQ(m.params[0] | m.params[1] << 8, k.result) << k.what;
    // The client's recv gives 1 for a message, 0 when the time runs out and -1 when the connection
    // has ended. Getting -1 here shows that the server closes after its refusal.
    EXPECT_EQ(c.recv(&m, 3000), -1) << k.what << ": a refused client is disconnected";
  }

  // Single client: the second is busy, the first stays attached.
  hvpif::Client fm1, fm2;
  ASSERT_EQ(attach(&fm1, SUB_FM), HVPIF_REG_OK);
  EXPECT_EQ(attach(&fm2, SUB_FM), HVPIF_REG_BUSY);
  // The busy answer names the process holding it: here, this one.
  EXPECT_EQ(fm2.holder_pid(), static_cast<uint32_t>(getpid()));
  const uint8_t p[2] = {7, 9};
  // Sending by the sub-system's handle shows that the refused second client did not displace the
  // first.
  ASSERT_EQ(HVP_IF_CtrlSend(SUB_FM, SUB_FM, 0x110A, p, 2), 0);
  hvpif::Message m;
  ASSERT_EQ(fm1.recv(&m, 3000), 1);
  EXPECT_EQ(m.id, 0x110A);
  EXPECT_EQ(m.params, std::vector<uint8_t>({7, 9}));

  // Multi client: ten attach, each announced; the eleventh is busy.
  std::vector<std::unique_ptr<hvpif::Client>> bts;
  // The loop runs to the server's own limit, while the count of attach events below is fixed at
  // ten, so changing the limit makes this test fail.
  for (int i = 0; i < HVPIF_MAX_CLIENTS; ++i) {
    bts.push_back(std::make_unique<hvpif::Client>());
    ASSERT_EQ(attach(bts.back().get(), SUB_BTS), HVPIF_REG_OK) << i;
  }
  hvpif::Client eleventh;
  EXPECT_EQ(attach(&eleventh, SUB_BTS), HVPIF_REG_BUSY);
  const auto attached = events_of(HVPIF_SUBSYSTEM_ATTACHED);
  // FM was attached before these ten and is not among the events: attaching to a single-client
  // sub-system is not announced.
  ASSERT_EQ(attached.size(), 10u);
  for (const Event& e : attached) EXPECT_EQ(fd_param(e, 0), e.handle) << "a multi client's handle is its fd";
  // A multi client's handle reaches that client only.
  ASSERT_EQ(HVP_IF_CtrlSend(attached[3].handle, SUB_BTS, 0x1177, p, 2), 0);
  ASSERT_EQ(bts[3]->recv(&m, 3000), 1);
  EXPECT_EQ(m.id, 0x1177);
  // Silence on a neighbouring connection shows the message went to one client and not to the whole
  // sub-system.
  EXPECT_EQ(bts[2]->recv(&m, 100), 0);

  // Unregistration on a multi-client sub-system: 4, the connection stays.
  ASSERT_TRUE(bts[0]->send(HVPIF_UNREGISTER_SUBSYS_REQ, SUB_BTS, {}));
  ASSERT_EQ(bts[0]->recv(&m, 3000), 1);
  EXPECT_EQ(m.id, HVPIF_UNREGISTER_SUBSYS_RSP);
  // The result is two bytes, low byte first: 4 is a refusal, and 0 further down means detached.
  EXPECT_EQ(m.params, std::vector<uint8_t>({4, 0}));
  ASSERT_TRUE(bts[0]->send(0x1176, SUB_BTS, {}));
  EXPECT_TRUE(wait_for([] { return count_events(0x1176) == 1; })) << "still attached";

  // A client cannot detach another's sub-system: the FM client names DM... and FM's own slot stays.
  hvpif::Client dm;
  ASSERT_EQ(attach(&dm, SUB_DM), HVPIF_REG_OK);
  // The connection belongs to FM but names DM. The server must go by the connection's own
  // sub-system, so the request gets the same refusal, 4, and DM stays attached.
  ASSERT_TRUE(fm1.send(HVPIF_UNREGISTER_SUBSYS_REQ, SUB_DM, {}));
  ASSERT_EQ(fm1.recv(&m, 3000), 1);
  EXPECT_EQ(m.params, std::vector<uint8_t>({4, 0}));
  hvpif::Client dm2;
  EXPECT_EQ(attach(&dm2, SUB_DM), HVPIF_REG_BUSY) << "the DM client was not detached by another";
  EXPECT_EQ(count_events(HVPIF_SUBSYSTEM_DETACHED), 0);

  // Its own: 0, one DETACHED, and the sub-system is free again.
  ASSERT_TRUE(fm1.send(HVPIF_UNREGISTER_SUBSYS_REQ, SUB_FM, {}));
  ASSERT_EQ(fm1.recv(&m, 3000), 1);
  EXPECT_EQ(m.params, std::vector<uint8_t>({0, 0}));
  // After an accepted detach the server closes the connection itself.
  EXPECT_EQ(fm1.recv(&m, 3000), -1);
  EXPECT_TRUE(wait_for([] { return count_events(HVPIF_SUBSYSTEM_DETACHED) == 1; }));
  // The client that was busy before connects anew with the same object and now gets the free
  // place.
  EXPECT_EQ(attach(&fm2, SUB_FM), HVPIF_REG_OK);
}

TEST_F(Bridge, OversizedMessageKeepsItsHeadAndTheNextOneParses) {
  hvpif::Client c;
  ASSERT_EQ(attach(&c, SUB_FM), HVPIF_REG_OK);
  // Length 5000: 4112 kept (sub-system field + 4110 parameters), 888 dropped.
  std::vector<uint8_t> big = raw_msg(HVPIF_SET_CONFIG, 5000, SUB_FM, 4998, 0);
  // Names AV although it travels on FM's connection. It must reach FM's handle, as the sub-system
  // of a connection is fixed when it registers.
  const std::vector<uint8_t> next = raw_msg(HVPIF_GET_CONFIG, 4, SUB_AV, 2, 0xA0);
  big.insert(big.end(), next.begin(), next.end());
  // Sent in uneven pieces so reassembly is exercised too.
  for (size_t at = 0; at < big.size(); at += 777) {
    ASSERT_TRUE(c.send_raw(std::span<const uint8_t>(big).subspan(at, std::min<size_t>(777, big.size() - at))));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_for([] { return count_events(HVPIF_GET_CONFIG) == 1; }));
  const auto set = events_of(HVPIF_SET_CONFIG);
  ASSERT_EQ(set.size(), 1u);
  ASSERT_EQ(set[0].params.size(), 4110u);
  // The filling counts up and wraps at 256, so a gap or a shift in the kept part shows at the byte
  // where it begins.
  for (size_t i = 0; i < set[0].params.size(); ++i) ASSERT_EQ(set[0].params[i], static_cast<uint8_t>(i)) << i;
  const auto get = events_of(HVPIF_GET_CONFIG);
  EXPECT_EQ(get[0].handle, SUB_FM) << "delivered to the connection's sub-system";
  EXPECT_EQ(get[0].params, std::vector<uint8_t>({0xA0, 0xA1}));
}

TEST_F(Bridge, CloseGivesOneDetachedAndReattachWorks) {
  // Each client attaches the moment the one before it has closed.
  auto c = std::make_unique<hvpif::Client>();
  ASSERT_EQ(attach(c.get(), SUB_FM), HVPIF_REG_OK);
  for (int round = 1; round <= 3; ++round) {
    c->close();
    c = std::make_unique<hvpif::Client>();
    // Attached without waiting for the detach event. The answer must be OK and not busy even if
    // the server has not yet dealt with the close before it.
    ASSERT_EQ(attach(c.get(), SUB_FM), HVPIF_REG_OK) << round;
  }
  ASSERT_TRUE(wait_for([&] { return count_events(HVPIF_SUBSYSTEM_DETACHED) == 3; }));
  // Leaves time for a surplus event to arrive; without the pause a second notice for the same
  // close could be missed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_events(HVPIF_SUBSYSTEM_DETACHED), 3) << "one per close";
  const auto d = events_of(HVPIF_SUBSYSTEM_DETACHED);
  EXPECT_EQ(d[0].handle, SUB_FM);
}

TEST_F(Bridge, SilentAndStalledClientsDoNotHoldTheServer) {
  // Connected, never registers.
  hvpif::Client silent;
  ASSERT_TRUE(silent.connect());
  hvpif::Client busy;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(attach(&busy, SUB_DM), HVPIF_REG_OK);
  ASSERT_TRUE(busy.send(kDmCmd, SUB_DM, {}));
  ASSERT_TRUE(wait_for([] { return count_events(kDmCmd) == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms) << "served while the silent client waits";
  // The silent one is let go after its time limit.
  hvpif::Message m;
  // -1 shows the server closed the connection. The two extra seconds allow for a slow machine, and
  // a result of 0 would mean the client was still being kept.
  EXPECT_EQ(silent.recv(&m, HVPIF_ATTACH_TIMEOUT_MS + 2000), -1);

  // A client that never reads: sends never block, it is dropped when its queue fills.
  hvpif::Client stalled;
  ASSERT_EQ(attach(&stalled, SUB_FM), HVPIF_REG_OK);
  int rcvbuf = 4096;
  setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  std::vector<uint8_t> p(4000, 0x55);
  int failures = 0;
  const auto t1 = std::chrono::steady_clock::now();
  // A refused send returns 1, so the sum stops the loop at the first failure. The 400 rounds,
  // about 1.6 MB, are an upper bound for a queue that never fills.
  for (int i = 0; i < 400 && failures == 0; ++i) failures += HVP_IF_CtrlSend(SUB_FM, SUB_FM, 0x1112, p.data(), 4000);
  EXPECT_EQ(failures, 1) << "dropped once its queue was full";
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1000ms);
  EXPECT_TRUE(wait_for([] { return count_events(HVPIF_SUBSYSTEM_DETACHED) == 1; }));
  // Whatever it did get is whole messages only.
  size_t got = 0;
  // Reads what was queued before the drop. A message cut off in the middle would show as a wrong
  // size or id, so the server must not leave part of one on the connection.
  while (stalled.recv(&m, 500) == 1) {
    EXPECT_EQ(m.id, 0x1112);
    EXPECT_EQ(m.params.size(), 4000u);
    ++got;
  }
  EXPECT_GT(got, 0u);
  // The other client's traffic went on.
  ASSERT_TRUE(busy.send(kDmCmd, SUB_DM, {}));
  EXPECT_TRUE(wait_for([] { return count_events(kDmCmd) == 2; }));
}

// Uses a child for each user id, since a process that has given up root cannot take it back for
// the next round. The child inherits the network namespace, so it sees the same socket names.
TEST_F(Bridge, PeerOfAnotherUidIsRefused) {
  for (uid_t uid : {uid_t{2000}, uid_t{1002}}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is changed first: once the user id is given up, the process may no longer change
      // its groups.
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(10);
      hvpif::Client c;
      if (!c.connect()) _exit(11);
      // Leaves with _exit so that the copied test process runs no destructors or test output of
      // its parent. The codes 10 and 11 mark a failed preparation, so they cannot pass for a
      // refusal, which is 1.
      _exit(c.attach(SUB_DM, 3000) == HVPIF_REG_OK ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    // Of the two users, 2000 is refused and 1002 is accepted, so the check goes by a list of
    // allowed ids and not by equality with the server's own.
    EXPECT_EQ(WEXITSTATUS(st), uid == 2000 ? 1 : 0) << "uid " << uid;
  }
}

// Another local user: uid 2000 is none of the allowed ones.
constexpr uid_t kOtherUid = 2000;
// Fixes the user id and drops the second argument that the base class passes on. The body's return
// value comes back from finish(): 0 for the expected outcome, 1 for a wrong one, 11 or 12 for a
// step that could not be carried out.
struct OtherUser : hvp::test::OtherUser {
  explicit OtherUser(const std::function<int(int ready)>& fn)
      : hvp::test::OtherUser(kOtherUid, [fn](int ready, int) { return fn(ready); }) {}
};

// Reads until the other end closes: what arrived, or "TIMEOUT" after ms.
std::string read_to_end(int fd, int ms) {
  // An empty result means the other end closed without sending anything. The text for a time-out
  // is not empty, so a caller that tests for empty also fails when the connection simply stays
  // open.
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char b[256];
    const ssize_t n = read(fd, b, sizeof b);
    // An error, such as a reset connection, ends the reading like a normal close, and the bytes
    // read before it are kept.
    if (n <= 0) return got;
    got.append(b, static_cast<size_t>(n));
  }
  return "TIMEOUT";
}

// Another user's listener on `name`: ready once it listens, then (with
// `take_one`) accepts one connection, which must send it nothing (exit 0),
// or just holds the name for 5 s.
int silent_listener(const char* name, int ready, bool take_one) {
  const int lfd = hvp_socket_local_server(name, 5);
  if (lfd < 0) return 11;
  OtherUser::say_ready(ready);
  pollfd p{lfd, POLLIN, 0};
  // This variant does not accept. It keeps the name for up to 5 s, and sooner ends if somebody
  // connects.
  if (!take_one) {
    poll(&p, 1, 5000);
    return 0;
  }
  if (poll(&p, 1, 5000) != 1) return 12;
  const int fd = accept(lfd, nullptr, nullptr);
  return fd >= 0 && read_to_end(fd, 5000).empty() ? 0 : 1;
}

// Another local user against every socket of the bridge and of the
// framework-side library: it can neither connect to one, nor take a name
// first and be talked to, nor pose as the other end. Each row plays the
// user in a child and checks what the bridge (or the library) did.
TEST_F(Bridge, AnotherUserNeitherConnectsNorTakesOverNorPoses) {
  // Stops before the process id, which is not known until the child exists, so the same text can
  // be searched for in several rows. The last row adds the id and the bracket itself.
  const std::string who = "uid " + std::to_string(kOtherUid) + " (pid ";
  struct Row {
    const char* what;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"control port: its connection is closed unanswered",
       [&] {
         OtherUser u([](int) {
           hvpif::Client c;
           if (!c.connect()) return 11;
           // -1 means closed without an answer. A registration result here, even a refusal, would
           // mean the server had talked to this user.
           return c.attach(SUB_DM, 5000) == -1 ? 0 : 1;
         });
         EXPECT_EQ(u.finish(), 0);
         hvpif::Client dm;
         EXPECT_EQ(attach(&dm, SUB_DM), HVPIF_REG_OK) << "nothing of it stayed attached";
       }},
      {"data listener: its connection is closed, the listener waits for the framework",
       [&] {
         // SPP's data ports begin at 9002, so sub-port 4 is 9006. Each row has a port of its own,
         // so a name still held by one row cannot disturb the next.
         ASSERT_EQ(HVP_IF_SetupListener(SUB_SPP, SUB_SPP, 4), 0);  // qlmr.bt.hvpif.9006
         OtherUser u([](int) {
           const int fd = hvp_socket_local_client("qlmr.bt.hvpif.9006");
           if (fd < 0) return 11;
           (void)!send(fd, "forged", 6, MSG_NOSIGNAL);
           return read_to_end(fd, 5000).empty() ? 0 : 1;
         });
         EXPECT_EQ(u.finish(), 0);
         // The refused connection must not be announced to the sub-system. The framework's
         // connection below then gives exactly one event, which also shows that the refusal did
         // not use up the listener.
         EXPECT_EQ(count_events(HVPIF_DATA_CHAN_IND), 0);
         const int fw = hvp_socket_local_client("qlmr.bt.hvpif.9006");
         ASSERT_GE(fw, 0) << "still listening";
         ASSERT_TRUE(wait_for([] { return count_events(HVPIF_DATA_CHAN_IND) == 1; }));
         ASSERT_EQ(write(fw, "mine", 4), 4);
         ASSERT_TRUE(wait_for([] {
           std::lock_guard<std::mutex> l(g_mu);
           return !g_data.empty();
         }));
         std::lock_guard<std::mutex> l(g_mu);
         EXPECT_EQ(g_data[0].second, "mine") << "none of the other user's bytes";
         close(fw);
       }},
      {"the framework's listener made by another user: the daemon does not connect",
       [&] {
         OtherUser u([](int ready) { return silent_listener("qlmr.bt.hvpif.9007", ready, true); });
         ASSERT_TRUE(u.ready());
         int fd = -1;
         EXPECT_EQ(HVP_IF_ConnectDatapath(SUB_SPP, &fd, SUB_SPP, 5), 1);
         // The descriptor must still have its starting value, so that a caller cannot take a
         // failed call's result for an open channel.
         EXPECT_EQ(fd, -1);
         EXPECT_EQ(u.finish(), 0) << "it got a closed connection and no bytes";
         EXPECT_NE(log_text().find("listener qlmr.bt.hvpif.9007 is held by " + who), std::string::npos);
       }},
      {"a data port's name taken first: the listen fails and says who holds it",
       [&] {
         OtherUser u([](int ready) { return silent_listener("qlmr.bt.hvpif.9008", ready, false); });
         ASSERT_TRUE(u.ready());
         EXPECT_EQ(HVP_IF_SetupListener(SUB_SPP, SUB_SPP, 6), 1);
         // The same name is tried through the waiting call too. It has to fail at once from the
         // taken name, so no descriptor is needed for the result.
         EXPECT_EQ(HVP_IF_WaitForDataChan(nullptr, SUB_SPP, SUB_SPP, 6), 1);
         EXPECT_NE(log_text().find("the name qlmr.bt.hvpif.9008 is held by " + who), std::string::npos);
       }},
      {"waiting in the caller's thread: the other user is turned away, the framework taken",
       [&] {
         std::atomic<int> result{-2};
         int fd = -1;
         std::thread waiter([&] { result = HVP_IF_WaitForDataChan(&fd, SUB_SPP, SUB_SPP, 7); });
         OtherUser u([](int) {
           int c = -1;
           // The waiting thread may not be listening yet, so the child tries again every 2 ms, up
           // to 2000 times, or about 4 s.
           for (int i = 0; i < 2000 && c < 0; ++i) {
             c = hvp_socket_local_client("qlmr.bt.hvpif.9009");
             if (c < 0) usleep(2000);
           }
           return c >= 0 && read_to_end(c, 5000).empty() ? 0 : 1;
         });
         EXPECT_EQ(u.finish(), 0);
         const int fw = hvp_socket_local_client("qlmr.bt.hvpif.9009");
         // An ASSERT here would leave with the thread still unjoined, and the destructor of a
         // std::thread in that state ends the process.
         EXPECT_GE(fw, 0);
         waiter.join();
         // The other user came first and was closed, yet the call succeeds: turning somebody away
         // does not end the wait. The descriptor and the result are read after the join, when the
         // thread no longer writes them.
         EXPECT_EQ(result.load(), 0);
         if (result.load() == 0) {
           hvp_peer_cred peer;
           ASSERT_TRUE(hvp_socket_peer_cred(fd, &peer));
           // The accepted end carries the test's own user id, so it is the framework's connection
           // and not the child's.
           EXPECT_EQ(peer.uid, geteuid());
           HVP_IF_DisconnectDatapath(fd);
         }
         close(fw);
       }},
      {"the client library: a control port held by another user is not the daemon",
       [&] {
         OtherUser u([](int ready) { return silent_listener("qlmr.bt.hvpif.9500", ready, true); });
         ASSERT_TRUE(u.ready());
         hvpif::Client c;
         EXPECT_FALSE(c.connect(9500));
         // Read directly after the failed connect, before another call can change errno.
         EXPECT_EQ(errno, EACCES);
         EXPECT_NE(c.error().find("qlmr.bt.hvpif.9500 is held by " + who), std::string::npos) << c.error();
         EXPECT_NE(c.error().find("not the daemon"), std::string::npos) << c.error();
         // After the refusal the client holds no connection, so a send must fail and not reach
         // whoever has the name.
         EXPECT_FALSE(c.send(HVPIF_REGISTER_SUBSYS_REQ, SUB_DM, {}));
         EXPECT_EQ(u.finish(), 0) << "it was sent nothing";
       }},
      {"the client library: its data listener takes the daemon's connection only",
       [&] {
         std::string why;
         const int lfd = hvpif::listen_data("qlmr.bt.hvpif.9501", &why);
         ASSERT_GE(lfd, 0) << why;
         OtherUser u([](int) {
           const int fd = hvp_socket_local_client("qlmr.bt.hvpif.9501");
           if (fd < 0) return 11;
           (void)!send(fd, "forged", 6, MSG_NOSIGNAL);
           return read_to_end(fd, 5000).empty() ? 0 : 1;
         });
         std::vector<std::string> refused;
         std::thread fw([&] {
           // The daemon's connection comes after the other user's.
           std::this_thread::sleep_for(300ms);
           const int d = hvp_socket_local_client("qlmr.bt.hvpif.9501");
           if (d >= 0) (void)!write(d, "daemon", 6);
           std::this_thread::sleep_for(500ms);
           // The close is what ends read_to_end below with "daemon"; if this end stayed open, the
           // result would be the time-out text.
           if (d >= 0) close(d);
         });
         // One call turns the first comer away, reports it through the callback and goes on to the
         // next connection. The thread is joined before the checks because a failing ASSERT would
         // otherwise leave it running.
         const int fd = hvpif::accept_data(lfd, 10000, &why, [&](const std::string& t) { refused.push_back(t); });
         fw.join();
         ASSERT_GE(fd, 0) << why;
         EXPECT_EQ(read_to_end(fd, 5000), "daemon");
         EXPECT_EQ(u.finish(), 0);
         ASSERT_EQ(refused.size(), 1u);
         EXPECT_NE(refused[0].find(who), std::string::npos) << refused[0];
         close(fd);
         close(lfd);
       }},
      {"the client library: a data listener made by another user is not connected to",
       [&] {
         OtherUser u([](int ready) { return silent_listener("qlmr.bt.hvpif.9502", ready, true); });
         ASSERT_TRUE(u.ready());
         std::string why;
         EXPECT_EQ(hvpif::connect_data("qlmr.bt.hvpif.9502", &why), -1);
         EXPECT_NE(why.find("held by " + who), std::string::npos) << why;
         EXPECT_EQ(u.finish(), 0);
       }},
      {"the client library: a data port's name taken first says who holds it",
       [&] {
         OtherUser u([](int ready) { return silent_listener("qlmr.bt.hvpif.9503", ready, false); });
         ASSERT_TRUE(u.ready());
         std::string why;
         EXPECT_EQ(hvpif::listen_data("qlmr.bt.hvpif.9503", &why), -1);
         EXPECT_NE(why.find("qlmr.bt.hvpif.9503 is held by " + who + std::to_string(u.pid()) + ")"),
                   std::string::npos)
             << why;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      // Each row starts with empty lists, so an expected count of one refers to that row alone.
      std::lock_guard<std::mutex> l(g_mu);
      g_events.clear();
      g_data.clear();
    }
    // A failed ASSERT inside a row leaves just that row's function, so the remaining rows still
    // run.
    r.run();
  }
}

// The bridge's own events are never taken from a socket: a client sending
// their ids, naming whatever descriptor, reaches no sub-system with them.
TEST_F(Bridge, LocalEventIdsFromAClientAreDropped) {
  hvpif::Client fm, bts;
  ASSERT_EQ(attach(&fm, SUB_FM), HVPIF_REG_OK);
  ASSERT_EQ(attach(&bts, SUB_BTS), HVPIF_REG_OK);
  const uint16_t ids[] = {HVPIF_DATA_CHAN_IND, HVPIF_DATA_CH_DISC_IND, HVPIF_SUBSYSTEM_ATTACHED,
                          HVPIF_SUBSYSTEM_DETACHED, HVPIF_DISC_RX_BUF_PENDING};
  // Laid out like a real channel event: sub-port 0 in the first two bytes, then descriptor 5. If
  // it were passed on, a sub-system would take a number chosen by the client for an open channel.
  const std::vector<uint8_t> p = {0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  size_t before;
  {
    std::lock_guard<std::mutex> l(g_mu);
    // Taken after both clients have attached, since the attach of a multi-client sub-system
    // records an event of its own that must not count as a forged one.
    before = g_events.size();
  }
  // Sent over a single-client and a multi-client connection, so both kinds are covered.
  for (uint16_t id : ids) {
    ASSERT_TRUE(fm.send(id, SUB_FM, p));
    ASSERT_TRUE(bts.send(id, SUB_BTS, p));
  }
  // Ordinary messages behind them still arrive, and only they.
  ASSERT_TRUE(fm.send(HVPIF_GET_CONFIG, SUB_FM, {}));
  ASSERT_TRUE(bts.send(HVPIF_CONNECT_IND_ACK, SUB_BTS, {}));
  // Messages on one connection are handled in order, so once the two ordinary ones are here, the
  // forged ones before them have been dealt with. That makes the exact count below meaningful
  // without a pause.
  ASSERT_TRUE(wait_for([] { return count_events(HVPIF_GET_CONFIG) == 1 && count_events(HVPIF_CONNECT_IND_ACK) == 1; }));
  std::lock_guard<std::mutex> l(g_mu);
  ASSERT_EQ(g_events.size(), before + 2);
  for (size_t i = before; i < g_events.size(); ++i)
    for (uint16_t id : ids) EXPECT_NE(g_events[i].id, id);
}

// Control messages claiming any length the head can hold: the first 4112
// bytes are delivered, the rest dropped, and the message behind is parsed
// and answered.
TEST_F(Bridge, EveryClaimedLengthIsCutAndTheNextMessageParses) {
  hvpif::Client fm, dtun;
  ASSERT_EQ(attach(&fm, SUB_FM), HVPIF_REG_OK);
  ASSERT_EQ(attach(&dtun, SUB_DTUN), HVPIF_REG_OK);
  int round = 0;
  // 4113 is one byte more than is kept and 65535 is the most the two-byte field can hold. For 4113
  // there are 4111 parameter bytes, of which 4110 arrive and one is dropped.
  for (uint32_t len : {4113u, 4114u, 8226u, 32768u, 65534u, 65535u}) {
    SCOPED_TRACE(len);
    ++round;
    std::vector<uint8_t> big = raw_msg(HVPIF_SET_CONFIG, static_cast<uint16_t>(len), SUB_FM, len - 2, 0);
    const std::vector<uint8_t> next = raw_msg(HVPIF_GET_CONFIG, 4, SUB_FM, 2, static_cast<uint8_t>(round));
    big.insert(big.end(), next.begin(), next.end());
    ASSERT_TRUE(fm.send_raw(big));
    ASSERT_TRUE(wait_for([&] { return count_events(HVPIF_GET_CONFIG) == round; }));
    const auto set = events_of(HVPIF_SET_CONFIG);
    ASSERT_EQ(set.size(), static_cast<size_t>(round));
    EXPECT_EQ(set.back().params.size(), 4110u);
    // The round number was the filling of this message, so the check shows that it is this round's
    // message and not bytes left over from the long one.
    EXPECT_EQ(events_of(HVPIF_GET_CONFIG).back().params[0], round);

    // A method call of that length, then a valid one: both parsed, the valid one handled.
    g_method_calls = 0;
    // Its bytes count up from 0, so the record in it begins 0, 1 and names method 0x0100. It is
    // not method 1, whose handler counts, so the counter moves for the valid call alone.
    std::vector<uint8_t> call = raw_msg(HVPIF_DTUN_METHOD_CALL, static_cast<uint16_t>(len), SUB_DTUN, len - 2, 0);
    const uint8_t rec[] = {1, 0, 6, 0, 1, 2, 3, 4, 5, 6};
    // The length covers the sub-system field and the 10 record bytes, 12 in all, but no parameters
    // are generated here; the record itself is appended below.
    const std::vector<uint8_t> ok = raw_msg(HVPIF_DTUN_METHOD_CALL, 2 + sizeof rec, SUB_DTUN, 0, 0);
    call.insert(call.end(), ok.begin(), ok.end());
    call.insert(call.end(), rec, rec + sizeof rec);
    ASSERT_TRUE(dtun.send_raw(call));
    ASSERT_TRUE(wait_for([] { return g_method_calls.load() == 1; }));
  }
  EXPECT_TRUE(fm.send(HVPIF_GET_CONFIG, SUB_FM, {}));
  EXPECT_TRUE(wait_for([&] { return count_events(HVPIF_GET_CONFIG) == round + 1; })) << "still attached";
}

// A send the channel takes only in part: what HVP_IF_SendData answers 0 for
// arrives whole and in order, what it answers 1 for arrives not at all.
TEST_F(Bridge, SendDataNeverSendsPartOfWhatItRefuses) {
  ASSERT_EQ(HVP_IF_SetupListener(SUB_SPP, SUB_SPP, 8), 0);  // qlmr.bt.hvpif.9010
  const int peer = hvp_socket_local_client("qlmr.bt.hvpif.9010");
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_for([] { return count_events(HVPIF_DATA_CHAN_IND) == 1; }));
  // The server runs in this process, so the number in the event is an open descriptor here too,
  // and the test can change the buffer of the server's end.
  const int fd = fd_param(events_of(HVPIF_DATA_CHAN_IND)[0], 2);
  // A small send buffer makes the socket take part of a chunk early, which is the case this test
  // is about.
  int small = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string accepted;
  int refused = 0;
  // Goes on after the first refusal until there are three. A chunk accepted after a refused one is
  // then also checked for arriving whole and in its place.
  for (int i = 0; i < 400 && refused < 3; ++i) {
    // The letter repeats after 26 chunks, so the first byte carries the chunk's number as well; a
    // lost or swapped chunk then changes the text.
    std::string chunk(9999, static_cast<char>('A' + i % 26));
    chunk[0] = static_cast<char>(i);
    if (HVP_IF_SendData(fd, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size())) == 0)
      accepted += chunk;
    else
      ++refused;
  }
  EXPECT_GT(refused, 0) << "what is kept is bounded";
  EXPECT_GT(accepted.size(), 9999u);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got.size() < accepted.size() && std::chrono::steady_clock::now() < end) {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char b[4096];
    const ssize_t n = read(peer, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(100ms);
  char extra[16];
  // -1 means the connection is open with nothing to read. A positive result would be bytes of a
  // refused chunk, and 0 would mean the channel had been closed.
  EXPECT_EQ(recv(peer, extra, sizeof extra, MSG_DONTWAIT), -1) << "nothing beyond what was accepted";
  EXPECT_EQ(got.size(), accepted.size());
  // Compared outside EXPECT_EQ so that a failure does not print both long texts.
  EXPECT_TRUE(got == accepted) << "the accepted chunks, whole and in order";
  // Drained: the channel takes a send again at once.
  EXPECT_EQ(HVP_IF_SendData(fd, reinterpret_cast<const uint8_t*>("z"), 1), 0);
  close(peer);
}

// The count includes the two dot entries and the descriptor used for reading the directory. These
// are the same each time, so just the difference between two calls means something.
int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Thousands of short connections, as a stuck or hostile local program makes
// them: no descriptor is left behind and the log grows by a bounded amount.
TEST_F(Bridge, RapidConnectCloseLeavesNoDescriptorsAndABoundedLog) {
  ASSERT_EQ(HVP_IF_SetupListener(SUB_SPP, SUB_SPP, 9), 0);  // qlmr.bt.hvpif.9011
  // One full attach and detach before the first count, so that what the server sets up on first
  // use is not taken for a leak.
  hvpif::Client warm;
  ASSERT_EQ(attach(&warm, SUB_FM), HVPIF_REG_OK);
  warm.close();
  ASSERT_TRUE(wait_for([] { return count_events(HVPIF_SUBSYSTEM_DETACHED) == 1; }));
  const int fds0 = open_fds();
  const off_t log0 = log_size();
  constexpr int kCycles = 2000;
  for (int i = 0; i < kCycles; ++i) {
    hvpif::Client c;
    ASSERT_TRUE(wait_for([&] { return c.connect(); })) << i;
    // Even rounds register before closing and odd ones just connect, so both ways out of the
    // server are used.
    if (i % 2 == 0) {
      ASSERT_EQ(c.attach(SUB_FM), HVPIF_REG_OK) << i;
    }
    c.close();
    if (i % 2 == 0) {
      // The warm-up gave one detach event and each even round adds one: round 0 waits for 2, round
      // 2 for 3, and round 1998 for 1001.
      ASSERT_TRUE(wait_for([&] { return count_events(HVPIF_SUBSYSTEM_DETACHED) == 2 + i / 2; })) << i;
    }
  }
  // Another user's connections to the control port and to a data listener.
  {
    OtherUser u([](int) {
      for (int i = 0; i < kCycles; ++i) {
        const int a = hvp_socket_local_client("qlmr.bt.hvpif.9000");
        const int b = hvp_socket_local_client("qlmr.bt.hvpif.9011");
        if (a >= 0) close(a);
        if (b >= 0) close(b);
      }
      return 0;
    });
    EXPECT_EQ(u.finish(60000), 0);
  }
  hvpif::Client last;
  ASSERT_EQ(attach(&last, SUB_FM), HVPIF_REG_OK) << "still serving";
  last.close();
  EXPECT_TRUE(wait_for([] { return count_events(HVPIF_DATA_CHAN_IND) == 0; })) << "the listener took none of them";
  // Polled, since the server closes its ends somewhat later than the clients close theirs.
  EXPECT_TRUE(wait_for([&] { return open_fds() <= fds0; }, 5000ms)) << open_fds() << " open, " << fds0 << " before";
  // A few rate-limited lines a second, not lines per connection.
  const off_t grown = log_size() - log0;
  // 48 KiB over 6000 connections is about 8 bytes each, so even one short line per connection
  // would exceed the limit.
  EXPECT_LT(grown, 48 * 1024) << grown << " bytes of log for " << 3 * kCycles << " connections";
}

TEST_F(Bridge, DataChannelsBothWaysWithFlowControl) {
  // The daemon listens on SPP sub-ports 0 and 1; the framework connects to one.
  ASSERT_EQ(HVP_IF_SetupListener(SUB_SPP, SUB_SPP, 0), 0);
  ASSERT_EQ(HVP_IF_SetupListener(SUB_SPP, SUB_SPP, 1), 0);
  // Port 9003 is sub-port 1, and the event must say so. Sub-port 0, on 9002, is closed by the same
  // connection, since one channel ends the listening for the whole sub-system.
  const int peer = hvp_socket_local_client("qlmr.bt.hvpif.9003");
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_for([] { return count_events(HVPIF_DATA_CHAN_IND) == 1; }));
  const Event ind = events_of(HVPIF_DATA_CHAN_IND)[0];
  EXPECT_EQ(ind.params[0] | ind.params[1] << 8, 1) << "sub-port";
  const int fd = fd_param(ind, 2);
  EXPECT_LT(hvp_socket_local_client("qlmr.bt.hvpif.9002"), 0) << "every listener of the sub-system closed";
  ASSERT_EQ(write(peer, "abc", 3), 3);
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> l(g_mu);
    return g_data.size() == 1;
  }));
  EXPECT_EQ(g_data[0], std::make_pair(fd, std::string("abc")));
  ASSERT_EQ(HVP_IF_SendData(fd, reinterpret_cast<const uint8_t*>("xyz"), 3), 0);
  char buf[16] = {};
  ASSERT_EQ(read(peer, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");

  // Flow off: nothing is read, the bytes wait in the socket.
  ASSERT_EQ(HVP_IF_SetupRxFlow(fd, 0), 0);
  // Gives the server's thread time to stop watching the descriptor before new bytes are written.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(write(peer, "held", 4), 4);
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_EQ(g_data.size(), 1u);
  }
  // Looks at the server's own end without taking the bytes out, so the same four can be delivered
  // once the flow is on again.
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT), 4);
  ASSERT_EQ(HVP_IF_SetupRxFlow(fd, 1), 0);
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> l(g_mu);
    return g_data.size() == 2;
  }));
  EXPECT_EQ(g_data[1].second, "held");

  // A caller buffer set and never filled goes back before the disconnect notice.
  uint8_t own[8];
  ASSERT_EQ(HVP_IF_SetupRxBuf(fd, own, sizeof own), 0);
  close(peer);
  ASSERT_TRUE(wait_for([] { return count_events(HVPIF_DATA_CH_DISC_IND) == 1; }));
  // Not waited for: by the time the disconnect notice is in the list, the returned buffer must
  // already have been reported, so the owner has it back before it hears of the end.
  EXPECT_EQ(count_events(HVPIF_DISC_RX_BUF_PENDING), 1);
  EXPECT_EQ(HVP_IF_SendData(fd, own, 1), 1) << "unknown fd after close";

  // The daemon connects to the framework's listener (sub-port 2).
  const int lst = hvp_socket_local_server("qlmr.bt.hvpif.9004", 5);
  ASSERT_GE(lst, 0);
  int dfd = -1;
  // Succeeds before the accept below, because the kernel queues the connection at the listening
  // socket.
  ASSERT_EQ(HVP_IF_ConnectDatapath(SUB_SPP, &dfd, SUB_SPP, 2), 0);
  const int acc = accept(lst, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  ASSERT_EQ(write(acc, "in", 2), 2);
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> l(g_mu);
    return g_data.size() == 3;
  }));
  // A channel the daemon opened itself is read through the same callback as an accepted one, under
  // the descriptor the call returned.
  EXPECT_EQ(g_data[2], std::make_pair(dfd, std::string("in")));
  ASSERT_EQ(HVP_IF_SetupRxFlow(dfd, 0), 0);
  ASSERT_EQ(write(acc, "wait", 4), 4);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recv(dfd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT), 4);
  // Holding back received data does not stop sending: the flow is still off for this descriptor.
  ASSERT_EQ(HVP_IF_SendData(dfd, reinterpret_cast<const uint8_t*>("out"), 3), 0);
  ASSERT_EQ(read(acc, buf, sizeof buf), 3);
  EXPECT_EQ(HVP_IF_DisconnectDatapath(dfd), 0);
  // The first call has given the descriptor up, so the second finds no such channel and returns 1.
  EXPECT_EQ(HVP_IF_DisconnectDatapath(dfd), 1);
  EXPECT_EQ(HVP_IF_ConnectDatapath(SUB_SPP, &dfd, SUB_SPP, 3), 1) << "nobody listens";
  close(acc);
  close(lst);
}

TEST_F(Bridge, WaitForDataChanAcceptsInTheCallersThreadWithinItsLimit) {
  // SPP sub-port 6: qlmr.bt.hvpif.9008.
  std::atomic<int> result{-2};
  int fd = -1;
  std::thread waiter([&] { result = HVP_IF_WaitForDataChan(&fd, SUB_SPP, SUB_SPP, 6); });
  int peer = -1;
  // The waiting thread opens its listener at its own pace, so connecting is repeated until the
  // name exists.
  ASSERT_TRUE(wait_for([&] { return (peer = hvp_socket_local_client("qlmr.bt.hvpif.9008")) >= 0; }));
  waiter.join();
  ASSERT_EQ(result.load(), 0);
  ASSERT_GE(fd, 0);
  EXPECT_LT(hvp_socket_local_client("qlmr.bt.hvpif.9008"), 0) << "the listener is gone";
  // The channel is the bridge's like any other: read by the server, written by SendData.
  ASSERT_EQ(write(peer, "hi", 2), 2);
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> l(g_mu);
    return g_data.size() == 1;
  }));
  EXPECT_EQ(g_data[0], std::make_pair(fd, std::string("hi")));
  ASSERT_EQ(HVP_IF_SendData(fd, reinterpret_cast<const uint8_t*>("ok"), 2), 0);
  char buf[4] = {};
  ASSERT_EQ(read(peer, buf, sizeof buf), 2);
  // No buffer has been set yet, so the answer is null, the same as for an unknown descriptor
  // below.
  EXPECT_EQ(HVP_IF_GetRxBuf(fd), nullptr);
  uint8_t own[16];
  ASSERT_EQ(HVP_IF_SetupRxBuf(fd, own, sizeof own), 0);
  EXPECT_EQ(HVP_IF_GetRxBuf(fd), own);
  EXPECT_EQ(HVP_IF_GetRxBuf(12345), nullptr);
  EXPECT_EQ(HVP_IF_DisconnectDatapath(fd), 0);
  // Checked without waiting: the event for the unused buffer must be given before the disconnect
  // call returns.
  EXPECT_EQ(count_events(HVPIF_DISC_RX_BUF_PENDING), 1);
  close(peer);

  // Nobody connects: the caller gets 1 after the limit, not never.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(HVP_IF_WaitForDataChan(&fd, SUB_SPP, SUB_SPP, 6), 1);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the call really waited and did not fail at once; the upper one
  // shows that it ends. The margins of 100 ms and 2 s allow for clock and scheduling differences.
  EXPECT_GE(took, std::chrono::milliseconds(HVPIF_WAIT_DATACHAN_MS - 100));
  EXPECT_LT(took, std::chrono::milliseconds(HVPIF_WAIT_DATACHAN_MS + 2000));
  EXPECT_EQ(HVP_IF_WaitForDataChan(&fd, SUB_DM, SUB_DM, 0), 1) << "no data port";
}

TEST(HexDump, LinesOfSixteenWithTheirText) {
  // Chosen around the edges of printable text: space and '~' are the first and last characters
  // shown as they are, while 0x1F and 0x7F just outside become dots.
  const uint8_t bytes[] = {'A', 'b', 0x00, 0x7F, 0x1F, ' ', '~', 0xFF, '0', '1', '2', '3', '4', '5', '6', '7', 'x'};
  struct Case {
    uint32_t offset;
    int n;
    const char* line;
  };
  // A line holds 16 bytes at most, so a count of 40 gives the same line as 16 and reads no further
  // in the 17-byte array. Short lines are padded, which keeps the text column in place.
  const Case cases[] = {
      {0, 16, "0000  41 62 00 7F 1F 20 7E FF 30 31 32 33 34 35 36 37  Ab... ~.01234567"},
      {0x10, 1, "0010  41                                               A"},
      {0x1234, 0, "1234                                                   "},
      {0, 40, "0000  41 62 00 7F 1F 20 7E FF 30 31 32 33 34 35 36 37  Ab... ~.01234567"},
  };
  for (const Case& k : cases) {
    char out[100];
    const size_t n = hex_dump_line(out, sizeof out, k.offset, bytes, k.n);
    EXPECT_STREQ(out, k.line) << k.n;
    EXPECT_EQ(n, std::strlen(k.line));
  }
  // A short output buffer gets a cut line, always terminated.
  char small[8];
  // An 8-byte buffer has room for 7 characters and the end mark, and the result is the length
  // written, not the length the full line would have had.
  EXPECT_EQ(hex_dump_line(small, sizeof small, 0, bytes, 16), 7u);
  EXPECT_STREQ(small, "0000  4");
  // Every size around the line length, with and without the limit (ASan watches the reads).
  std::vector<uint8_t> data(100, 0x41);
  for (int n = 0; n <= 40; ++n) {
    // A vector of exactly n bytes, so that a read past the count leaves the allocation and can be
    // noticed.
    std::vector<uint8_t> exact(data.begin(), data.begin() + n);
    hex_dump("t", exact.data(), n, 0);
    hex_dump("t", exact.data(), n, 1);
  }
  hex_dump("t", nullptr, 5, 0);
}

TEST_F(Bridge, DynamicPortsRunOutAtTheSixtyFifth) {
  // The ports are handed out in rising order from 9049, and with 64 of them the last is 9112.
  for (int i = 0; i < HVPIF_DYN_PORT_COUNT; ++i) ASSERT_EQ(wrp_alloc_dynamicport(SUB_BTS, 100 + i), 9049 + i);
  EXPECT_EQ(wrp_alloc_dynamicport(SUB_BTS, 999), -1);
  wrp_free_dynamicport(SUB_BTS, 9050);
  // The pool was full, so the freed 9050 is the one port left to give, and it is used again.
  EXPECT_EQ(wrp_alloc_dynamicport(SUB_BTS, 5), 9050);
  EXPECT_EQ(wrp_alloc_dynamicport(SUB_SPP, 5), -1);
  EXPECT_EQ(wrp_getport(SUB_DM, 0), 0xFEFE);
  EXPECT_EQ(wrp_getport(SUB_AVRC, 1), 9115);
}

TEST_F(Bridge, NamesAndRefusedSends) {
  EXPECT_STREQ(dump_msg_id(0x1001), "HVPIF_REGISTER_SUBSYS_REQ");
  EXPECT_STREQ(dump_msg_id(0x1224), "HVPIF_ZORBE_TXRX_STATUS_EVT");
  // An unknown id is shown in decimal: 0x1015 is 4117.
  EXPECT_STREQ(dump_msg_id(0x1015), "Unknown message id 4117");
  EXPECT_EQ(HVP_IF_CtrlSend(SUB_FM, 23, 0x110A, nullptr, 0), 1);
  EXPECT_EQ(HVP_IF_CtrlSend(SUB_FM, SUB_FM, 0x110A, nullptr, 0), 1) << "no client attached";
  // The fixture has already started the server, and a second start is answered with 6 and not with
  // a new server.
  EXPECT_EQ(HVP_IF_ServerInit(), 6);
  int h;
  // FM is taken since the fixture registered it; 23 is out of range, and HH was never registered,
  // so there is nothing to remove.
  EXPECT_EQ(HVP_IF_RegisterSubSystem(&h, SUB_FM, nullptr, ctrl_cb), 1);
  EXPECT_EQ(HVP_IF_RegisterSubSystem(&h, 23, nullptr, ctrl_cb), 1);
  EXPECT_EQ(HVP_IF_UnregisterSubSystem(SUB_HH), 1);
}

TEST_F(Bridge, TunnelChecksRecordLengthsAndSendsSignals) {
  hvpif::Client c;
  ASSERT_EQ(attach(&c, SUB_DTUN), HVPIF_REG_OK);
  g_method_calls = 0;
  // A record is the method id and the parameter length, two bytes each with the low byte first,
  // followed by the parameters. The message around it is correct each time, so what is tested is
  // the check of the record.
  auto call = [&](std::vector<uint8_t> rec) { ASSERT_TRUE(c.send(HVPIF_DTUN_METHOD_CALL, SUB_DTUN, rec)); };
  call({1, 0, 10, 0, 1, 2});                    // claims 10 parameter bytes, carries 2
  call({1, 0, 2, 0, 1, 2});                     // whole, but below the handler's 6
  call({1});                                    // no whole head
  call({42, 0, 6, 0, 1, 2, 3, 4, 5, 6});        // a signal id
  call({0, 0, 6, 0, 1, 2, 3, 4, 5, 6});         // marker
  call({40, 0, 6, 0, 1, 2, 3, 4, 5, 6});        // marker
  call({2, 0, 6, 0, 1, 2, 3, 4, 5, 6});         // no handler
  call({1, 0, 6, 0, 1, 2, 3, 4, 5, 6, 7, 8});   // fits (trailing bytes ignored)
  ASSERT_TRUE(wait_for([] { return g_method_calls.load() == 1; }));
  // The calls are handled in order, so the earlier ones are done by now. The pause lets a surplus
  // call show and gives the handler time to store its length.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_method_calls.load(), 1);
  // 6 is the length the record states, although 8 bytes followed it.
  EXPECT_EQ(g_method_len.load(), 6);

  dtun_server_send_signal_id(DTUN_SIG_DM_DISCOVERY_COMPLETE);
  uint8_t head[10];
  ASSERT_EQ(recv(c.fd(), head, sizeof head, MSG_WAITALL), 10);
  // Message id 0x1103, length 6 for the sub-system field and the record, sub-system 1, then the
  // record: signal 44 with no parameters.
  EXPECT_EQ(std::vector<uint8_t>(head, head + 10), std::vector<uint8_t>({0x03, 0x11, 6, 0, 1, 0, 44, 0, 0, 0}));
  dtun_server_send_signal_id(DTUN_SIG_END);  // not a signal: nothing sent
  hvpif::Message none;
  EXPECT_EQ(c.recv(&none, 200), 0);
}

// Climbs from the directory of the running test until it finds a directory with tools/hvpctl below
// it, so it does not depend on the working directory. Empty when there is none, which the callers
// check first.
std::string tool_path() {
  namespace fs = std::filesystem;
  fs::path self = fs::read_symlink("/proc/self/exe");
  for (fs::path d = self.parent_path(); !d.empty() && d != d.root_path(); d = d.parent_path())
    if (fs::exists(d / "tools" / "hvpctl")) return (d / "tools" / "hvpctl").string();
  return {};
}

// The parent's ends of the tool's standard input and output. The caller closes both and waits for
// the process; pid stays -1 when the pipes could not be made.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

// Starts the tool with pipes in place of its standard input and output. args[0] must be a full
// path, because execv does not search for programs.
Child spawn_tool(const std::vector<std::string>& args) {
  int pin[2], pout[2];
  Child c;
  if (pipe(pin) != 0 || pipe(pout) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    // The child gives up the parent's ends. If it kept the writing end of its own input, it would
    // never see that input end.
    close(pin[1]);
    close(pout[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when the tool could not be started; 127 is the shell's usual code for that and
    // differs from the tool's results 0, 1 and 2.
    _exit(127);
  }
  // The parent drops the child's ends, so that reading the output finds its end when the tool
  // exits.
  close(pin[0]);
  close(pout[1]);
  c.in = pin[1];
  c.out = pout[0];
  return c;
}

// Searches the whole text so far after each read, so a word split over two reads is still found.
// On a time-out or at the end it returns what it has, which the tests then print.
std::string read_until(int fd, const std::string& want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char b[512];
    const ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(Bridge, HvpctlMonitorAndPromptPrintSignalsAsTheyArrive) {
  const std::string tool = tool_path();
  ASSERT_FALSE(tool.empty()) << "hvpctl not built";
  Child mon = spawn_tool({tool, "monitor"});
  ASSERT_GT(mon.pid, 0);
  // Sending works once the tool has attached, so the first success tells that it is ready. The
  // probe carries no record, so it holds no signal to print.
  ASSERT_TRUE(wait_for([] { return HVP_IF_CtrlSend(SUB_DTUN, SUB_CTRL, 0x1103, nullptr, 0) == 0; }));
  dtun_server_send_signal_id(DTUN_SIG_DM_DISCOVERY_STARTED);
  std::string out = read_until(mon.out, "DTUN_SIG_DM_DISCOVERY_STARTED", 30000ms);
  EXPECT_NE(out.find("DTUN_SIG_DM_DISCOVERY_STARTED len 0"), std::string::npos) << out;
  // Each line starts with its time stamp.
  EXPECT_NE(out.find("] DTUN_SIG_DM_DISCOVERY_STARTED"), std::string::npos) << out;
  EXPECT_EQ(out.find('['), 0u) << out;
  const uint8_t info[6] = {0x00, 0xAA, 0x01, 0x02, 0x03, 0x04};
  dtun_server_send_signal(DTUN_SIG_DM_LOCAL_INFO, info, 6);
  out = read_until(mon.out, "00:AA:01:02:03:04", 30000ms);
  EXPECT_NE(out.find("DTUN_SIG_DM_LOCAL_INFO address 00:AA:01:02:03:04"), std::string::npos) << out;
  // The monitor runs until it is stopped, and ending it this way must count as a normal exit with
  // code 0.
  kill(mon.pid, SIGTERM);
  int st = 0;
  waitpid(mon.pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  close(mon.in);
  close(mon.out);

  // The prompt: a command line goes out as a method, the answer prints when it comes.
  ASSERT_TRUE(wait_for([] { return count_events(HVPIF_SUBSYSTEM_DETACHED) == 0; }));
  // The monitor's connection is gone on the server's side first: until then a
  // send to the subsystem still reaches it, and the signal below would too.
  ASSERT_TRUE(wait_for([] { return HVP_IF_CtrlSend(SUB_DTUN, SUB_CTRL, 0x1103, nullptr, 0) != 0; }));
  Child pr = spawn_tool({tool});
  ASSERT_GT(pr.pid, 0);
  ASSERT_TRUE(wait_for([] { return HVP_IF_CtrlSend(SUB_DTUN, SUB_CTRL, 0x1103, nullptr, 0) == 0; }));
  ASSERT_EQ(write(pr.in, "info\n", 5), 5);
  // Sent without a request for it while the prompt is open. It must be printed when it comes, not
  // with the next command.
  dtun_server_send_signal_id(DTUN_SIG_DM_DISCOVERY_COMPLETE);
  out = read_until(pr.out, "DTUN_SIG_DM_DISCOVERY_COMPLETE", 30000ms);
  EXPECT_NE(out.find("] DTUN_SIG_DM_DISCOVERY_COMPLETE"), std::string::npos) << out;
  ASSERT_EQ(write(pr.in, "quit\n", 5), 5);
  waitpid(pr.pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  close(pr.in);
  close(pr.out);
}

// A signal that comes in the same read as the registration answer (a slow
// client reads both at once) is shown at once, not only when more arrives.
// The test is the daemon here, so that both go out in one write.
TEST(Hvpctl, ThePromptShowsASignalReadWithItsRegistrationAnswer) {
  if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
  const std::string tool = tool_path();
  ASSERT_FALSE(tool.empty());
  // No bridge runs in this test, so the control port's name is free and the tool connects to this
  // socket as if to the daemon.
  const int lfd = hvp_socket_local_server(hvpif::socket_name(HVPIF_CTRL_PORT).c_str(), 1);
  ASSERT_GE(lfd, 0);
  Child pr = spawn_tool({tool});
  ASSERT_GT(pr.pid, 0);
  pollfd pl{lfd, POLLIN, 0};
  ASSERT_EQ(poll(&pl, 1, 30000), 1);
  const int fd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // The whole registration request first.
  std::vector<uint8_t> req;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Needs four bytes to know the length, then that many more. A registration without parameters
  // has length 2, so reading stops at 6 bytes.
  while ((req.size() < 4 || req.size() < 4u + (req[2] | req[3] << 8)) && std::chrono::steady_clock::now() < end) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 50) <= 0) continue;
    uint8_t b[64];
    const ssize_t n = read(fd, b, sizeof b);
    ASSERT_GT(n, 0);
    req.insert(req.end(), b, b + n);
  }
  ASSERT_GE(req.size(), 4u);
  EXPECT_EQ(req[0] | req[1] << 8, HVPIF_REGISTER_SUBSYS_REQ);
  uint8_t both[64];
  const uint8_t ok[2] = {HVPIF_REG_OK & 0xFF, HVPIF_REG_OK >> 8};
  // The answer takes 8 bytes and the signal 10, written one behind the other into the same buffer,
  // so 18 of the 64 are used.
  size_t len = hvpif_build_msg(both, sizeof both, HVPIF_REGISTER_SUBSYS_RSP, SUB_CTRL, ok, sizeof ok);
  const uint8_t sig[4] = {DTUN_SIG_DM_DISCOVERY_COMPLETE & 0xFF, DTUN_SIG_DM_DISCOVERY_COMPLETE >> 8, 0, 0};
  len += hvpif_build_msg(both + len, sizeof both - len, HVPIF_DTUN_SIGNAL_EVT, SUB_CTRL, sig, sizeof sig);
  ASSERT_EQ(write(fd, both, len), static_cast<ssize_t>(len));
  // Nothing more is sent after that write, so the tool must show the signal from what it has
  // already read; waiting for the socket again would end in the time-out here.
  const std::string out = read_until(pr.out, "DTUN_SIG_DM_DISCOVERY_COMPLETE", 30000ms);
  EXPECT_NE(out.find("] DTUN_SIG_DM_DISCOVERY_COMPLETE"), std::string::npos) << out;
  ASSERT_EQ(write(pr.in, "quit\n", 5), 5);
  int st = 0;
  waitpid(pr.pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  close(pr.in);
  close(pr.out);
  close(fd);
  close(lfd);
}

TEST(Hvpctl, BadUsageAndNoDaemon) {
  if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
  const std::string tool = tool_path();
  ASSERT_FALSE(tool.empty());
  // Runs the tool to its end and gives its exit code, or -1 if a signal ended it. The input is
  // closed first, so a tool that reads commands finds the end of them and does not wait.
  auto run = [&](std::vector<std::string> args) {
    Child c = spawn_tool(args);
    close(c.in);
    int st = 0;
    waitpid(c.pid, &st, 0);
    close(c.out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  // Wrong usage gives 2 before a connection matters, while a correct command that finds no daemon
  // gives 1, so scripts can tell the two apart.
  EXPECT_EQ(run({tool, "frobnicate"}), 2);
  EXPECT_EQ(run({tool, "info", "extra"}), 2);
  EXPECT_EQ(run({tool, "-t"}), 2);
  EXPECT_EQ(run({tool, "info"}), 1) << "no daemon in this namespace";
}

}  // namespace
