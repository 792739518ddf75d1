// Two daemons on one emulated air, each driving the generic socket API
// (tests/support/jv_peer): an RFCOMM server on channel 5 and a client. The
// client's bytes reach the server through the module's reads and come back
// through its writes (which pause while the port is congested); the client's
// own close is reported to it as local and to the server as the peer's; the
// server listens again by itself, and its own close of the second
// connection is reported the other way round. The captures stay clean and
// carry the RFCOMM frames.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvp::test::count_of;
using hvpd_test::read_file;
using hvpd_test::wait_until;

TEST(JvBtvirt, RfcommServerAndClientEchoThenCloseFromEachSide) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const std::string bin = hvp::test::built_program("tests/support/jv_peer");
  ASSERT_FALSE(bin.empty()) << "jv_peer not built";
  Sandbox sbx("jv");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  hvp::test::PeerPair pp;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_pair(sbx, bin, "JV_PEER", {"listen", "connect"}, {{"JV_TOTAL", "30000"}},
                                                     "start 0 h=1 sec=52", &pp));
  Node *a = pp.a, *b = pp.b;
  const std::string out_a = pp.first.out, out_b = pp.second.out;
  Process *server = pp.first.proc, *client = pp.second.proc;

  // Round 2 ends with the server's own close reaching the client.
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(out_b), "close h=") >= 2; }, 120s))
      << "client:\n" << read_file(out_b) << client->log() << "\nserver:\n" << read_file(out_a);
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(out_a), "close h=") >= 2; }, 10s)) << read_file(out_a);
  const std::string ra = read_file(out_a), rb = read_file(out_b);
  // Round 1: echo, then the client closes.
  EXPECT_NE(rb.find("init 0 h=1 sec=52"), std::string::npos) << rb;
  EXPECT_NE(rb.find("open h=1 round 1"), std::string::npos) << rb;
  EXPECT_NE(ra.find("open h=1 round 1"), std::string::npos) << ra;
  EXPECT_EQ(count_of(ra, "rx done 30000 bad=0"), 2u) << ra;
  EXPECT_NE(ra.find("tx done 30000"), std::string::npos) << ra;
  EXPECT_NE(rb.find("rx done 30000 bad=0"), std::string::npos) << rb;
  EXPECT_NE(rb.find("close h=1 status=1 async=0 round 1"), std::string::npos) << rb;
  EXPECT_NE(ra.find("close h=1 status=0 async=1 round 1"), std::string::npos) << ra;
  // Round 2: the server listened again; its own close is local to it.
  EXPECT_NE(rb.find("open h=1 round 2"), std::string::npos) << rb;
  EXPECT_NE(ra.find("open h=1 round 2"), std::string::npos) << ra;
  EXPECT_NE(ra.find("close h=1 status=0 async=0 round 2"), std::string::npos) << ra;
  EXPECT_NE(rb.find("close h=1 status=1 async=1 round 2"), std::string::npos) << rb;

  for (auto [d, n] : {std::pair{server, a}, std::pair{client, b}}) {
    std::string cap;
    ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d, n, &cap));
    std::string err;
    const auto rows = hvp::test::capture_fields(cap, {"btrfcomm.channel"}, "btrfcomm.channel == 5", &err);
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_GT(rows.size(), 10u) << "RFCOMM frames of channel 5 on the wire";
  }
}

}  // namespace
