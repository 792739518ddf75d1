// Cross-check of the upper-layer decoders against tshark: byte vectors of
// each protocol go into a btsnoop file through the capture writer, tshark
// dissects the file, and the values both show must agree. Differences that
// are by design are listed in kKnown with their reason.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "decoders/disp.h"
#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/temp_root.h"
#include "tests/support/tshark_check.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// A value both show: tshark's field, and a pattern whose first group picks
// the same value out of the decoder's lines (every match, in order).
struct Check {
  std::string field;
  // Needs at least one capture group, since the comparison reads group 1. Each match in the
  // decoder's lines counts, so it must be narrow enough to leave out similar text on other lines.
  std::string pattern;
  int base = 0;  // 0: as written (decimal or 0x...), 16: bare hex digits
  // The default of -1 keeps all bits. It is applied to the decoder's value and not to tshark's,
  // for fields where tshark leaves bits out.
  long long mask = -1;  // applied to our value first
};

// One packet of the capture. Its place in the vector is its frame number for tshark, counted from
// 1. A frame without checks is written to the capture for context and is not decoded here.
struct Frame {
  bool recv;
  uint16_t cid;
  Bytes payload;                         // the L2CAP payload
  // May be null when checks is empty, because cross skips such a frame before calling it.
  std::function<void(BT_HDR*)> decode;   // our decoder on this frame
  std::vector<Check> checks;
  bool whole_acl = false;                // the decoder takes the ACL packet
  // When set, tshark gets these bytes while our decoder still gets payload.
  Bytes wire = {};                       // what the capture holds, when not the payload
};

Bytes acl(uint16_t cid, const Bytes& payload) {
  uint16_t n = static_cast<uint16_t>(payload.size());
  // Two nested lengths, both low byte first: n is the L2CAP payload, and the ACL length adds the
  // 4-byte L2CAP header. The first two bytes are connection handle 1 with the flags that mark a
  // first fragment.
  uint16_t a = static_cast<uint16_t>(n + 4);
  Bytes b = {0x01, 0x20, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(n),
             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Connection request (PSM, scid 0x0040) and its response (dcid 0x0041).
std::vector<Frame> open_channel(uint16_t psm) {
  // tshark learns from this exchange which protocol runs on the two dynamic channel ids. The
  // request offers 0x0040 and the response 0x0041, so later frames use 0x41 when sent and 0x40
  // when received. The two frames also take numbers 1 and 2 in the capture.
  return {Frame{false, 1, {0x02, 0x01, 0x04, 0x00, static_cast<uint8_t>(psm), static_cast<uint8_t>(psm >> 8), 0x40, 0x00},
                nullptr, {}},
          Frame{true, 1, {0x03, 0x01, 0x08, 0x00, 0x41, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}, nullptr, {}}};
}

// Brings both sides to one number whatever their notation. Base 0 takes decimal and 0x forms, but
// would read a leading zero as octal. The wide type matters for 32-bit ids such as 0xDEADBEEF,
// which is 3735928559.
long long number(const std::string& s, int base) {
  if (s == "True" || s == "TRUE") return 1;
  if (s == "False" || s == "FALSE") return 0;
  return std::strtoll(s.c_str(), nullptr, base);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  // An empty column must give no values at all. One empty string would turn into the number 0 and
  // hide that tshark did not show the field.
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

class TsharkCross : public hvp::test::TempRootTest {
 protected:
  TsharkCross() : TempRootTest("hvpd-uptshark") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // A skip ends SetUp and the test body does not run, but TearDown still does, so the capture is
    // closed there even though none was opened.
    if (hvp::test::find_in_path("tshark").empty()) GTEST_SKIP() << "tshark missing";
    ASSERT_EQ(mkdir((root_ + "/mnt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/mnt/sdcard").c_str(), 0755), 0);
    // Decoder state belongs to the process, so what an earlier test left behind could change the
    // lines compared here.
    sdp_disp_reset_state();
    obx_disp_reset_map();
  }
  void TearDown() override {
    // cross closes the capture itself. This call covers a run that left cross early on a failed
    // assertion while the capture was still open.
    DispBtSnoopClose();
    TempRootTest::TearDown();
  }

  // Writes the frames through the capture writer, runs tshark on the file
  // and compares every check. decode_as: extra tshark "-d" rules.
  void cross(const std::vector<Frame>& frames, const std::vector<std::string>& decode_as = {}) {
    ASSERT_TRUE(DispBtSnoopOpen());
    for (const Frame& f : frames) {
      Bytes p = acl(f.cid, f.wire.empty() ? f.payload : f.wire);
      DispBtSnoopAclData(p.data(), static_cast<uint16_t>(p.size()), f.recv ? 1 : 0);
    }
    // The file must be closed before tshark opens it, so that it holds the frames in full.
    ASSERT_TRUE(DispBtSnoopClose());
    const std::string path = hvp::test::capture_in(root_ + "/mnt/sdcard");
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(hvp::test::CaptureIsClean(path));

    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      if (f.checks.empty()) continue;
      // A new log for each frame keeps the lines of one frame out of the comparison of the next.
      upper_test::Log log;
      upper_test::Buf buf(f.whole_acl ? acl(f.cid, f.payload) : f.payload);
      f.decode(buf.hdr());
      const Lines ours = log.take();

      // Selects this one frame, so the output is a single line. Columns are split by tabs, and a
      // field that occurs several times has its values joined by commas. -n keeps ports and
      // addresses as numbers.
      std::vector<std::string> argv = {"tshark", "-n", "-r", path, "-Y", "frame.number==" + std::to_string(i + 1),
                                       "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"};
      for (const auto& d : decode_as) {
        argv.push_back("-d");
        argv.push_back(d);
      }
      // The fields are asked for in the order of the checks, so column k belongs to check k
      // further down.
      for (const Check& c : f.checks) {
        argv.push_back("-e");
        argv.push_back(c.field);
      }
      hvp::test::HostRun r = hvp::test::run_host(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<std::string> cols;
      std::string line = r.out.substr(0, r.out.find('\n'));
      size_t start = 0;
      // Keeps empty columns: a field tshark does not show must still hold its place, or the
      // columns after it would be matched with the wrong checks.
      for (;;) {
        size_t tab = line.find('\t', start);
        cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      // Makes cols[k] valid for each check even when the line has fewer columns. The added ones
      // are empty and fail below as fields that tshark does not show.
      cols.resize(f.checks.size());
      for (size_t k = 0; k < f.checks.size(); ++k) {
        const Check& c = f.checks[k];
        std::vector<long long> theirs, mine;
        for (const auto& v : split(cols[k])) theirs.push_back(number(v, 0));
        // The iterators refer to this object while they run, so it has to be a named variable that
        // outlives them.
        const std::regex re(c.pattern);
        for (const auto& l : ours) {
          for (auto it = std::sregex_iterator(l.begin(), l.end(), re); it != std::sregex_iterator(); ++it) {
            mine.push_back(number((*it)[1].str(), c.base) & c.mask);
          }
        }
        std::string shown;
        for (const auto& l : ours) shown += "\n  " + l;
        // Needed beside the comparison: if tshark lacks the field and the pattern finds nothing,
        // both lists are empty and would compare as equal.
        EXPECT_FALSE(theirs.empty()) << "frame " << i + 1 << ": tshark shows no " << c.field;
        // Whole lists are compared, so the number of values and their order must agree too. The
        // message adds our lines, which shows whether the decoder or the pattern is off.
        EXPECT_EQ(mine, theirs) << "frame " << i + 1 << " " << c.field << " vs /" << c.pattern << "/" << shown;
      }
    }
  }
};

// Lets a test put the packets of open_channel in front of its own while the frame numbers still
// follow from the position.
std::vector<Frame> operator+(std::vector<Frame> a, const std::vector<Frame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The decoder of L2CAP signalling takes the whole ACL packet.
Frame l2c(bool recv, const Bytes& sig, std::vector<Check> checks) {
  Frame f{recv, 1, sig, [recv](BT_HDR* b) { RPC_DispL2CCmd(b, recv); }, std::move(checks)};
  // cross then wraps the payload with acl for the decoder as well, giving it the same bytes that
  // went into the capture.
  f.whole_acl = true;
  return f;
}

TEST_F(TsharkCross, L2capSignalling) {
  // The signalling channel has the fixed id 1, so no open_channel is needed. The patterns follow
  // the decoder's notation: connection messages show channel ids as 0x hex, configuration messages
  // as decimal. The MTU bytes A0 02 are 0x02A0 = 672.
  cross({l2c(false, {0x02, 0x03, 0x04, 0x00, 0x19, 0x00, 0x40, 0x00},
             {{"btl2cap.cmd_code", R"(Name: .* \((0x[0-9a-f]+)\) ID)"},
              {"btl2cap.cmd_ident", R"(ID:? (0x[0-9a-f]+))"},
              {"btl2cap.psm", R"(PSM : (0x[0-9a-f]+))"},
              {"btl2cap.scid", R"(Source CID : (0x[0-9a-f]+))"}}),
         l2c(true, {0x03, 0x03, 0x08, 0x00, 0x41, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00},
             {{"btl2cap.dcid", R"(Destination CID : (0x[0-9a-f]+))"}, {"btl2cap.result", R"(Result : (0x[0-9a-f]+))"}}),
         l2c(false, {0x04, 0x04, 0x08, 0x00, 0x41, 0x00, 0x00, 0x00, 0x01, 0x02, 0xA0, 0x02},
             {{"btl2cap.dcid", R"(Destination CID : (\d+))"}, {"btl2cap.option_mtu", R"(Option MTU : +(\d+))"}}),
         l2c(true,
             {0x05, 0x09, 0x12, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x09, 0x03, 0x05, 0x03, 0xD0, 0x07,
              0xE0, 0x2E, 0x9E, 0x02, 0x01, 0x02, 0x30, 0x00},
             {{"btl2cap.scid", R"(Source CID : (\d+))"},
              {"btl2cap.txwindow", R"(Tx Win Size +(\d+))"},
              {"btl2cap.maxtransmit", R"(Max Transmit +(\d+))"},
              {"btl2cap.retransmittimeout", R"(Rtrans t-out +(\d+))"},
              {"btl2cap.monitortimeout", R"(Mon t-out +(\d+))"},
              {"btl2cap.mps", R"(MPS +(\d+))"},
              {"btl2cap.option_mtu", R"(Option MTU : +(\d+))"}}),
         l2c(false, {0x08, 0x05, 0x03, 0x00, 0xAA, 0xBB, 0xCC}, {{"btl2cap.cmd_length", R"(len (\d+))"}})});
}

TEST_F(TsharkCross, Sdp) {
  auto sdp = [](bool recv) { return [recv](BT_HDR* b) { RPC_DispSdp(b, recv, 0); }; };
  Bytes rsp = {0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x11, 0x35, 0x0F, 0x35, 0x0D, 0x09, 0x00, 0x01,
               0x35, 0x03, 0x19, 0x11, 0x0B, 0x09, 0x00, 0x04, 0x35, 0x00, 0x00};
  // The stated parameter length is replaced by the real one: 25 bytes less the 5-byte header gives
  // 20. That is the 2-byte count, 17 bytes of lists and the continuation byte.
  rsp[4] = static_cast<uint8_t>(rsp.size() - 5);
  cross(open_channel(1) +
        std::vector<Frame>{
            {false, 0x41, {0x02, 0x00, 0x01, 0x00, 0x08, 0x35, 0x03, 0x19, 0x11, 0x0B, 0x00, 0x0A, 0x00}, sdp(false),
             {{"btsdp.pdu", R"(\(Hex: (0x[0-9a-f]+)\))"},
              {"btsdp.tid", R"(Trans: (\d+))"},
              {"btsdp.maximum_service_record_count", R"(Max Service Record Count : (\d+))"},
              {"btsdp.data_element.value.uuid_16", R"(UUID value : (\d+))"}}},
            {true, 0x40, {0x03, 0x00, 0x01, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00},
             sdp(true),
             {{"btsdp.pdu", R"(\(Hex: (0x[0-9a-f]+)\))"},
              {"btsdp.service_record_handle", R"(Handle: \d+ : (\d+))"}}},
            {true, 0x40, rsp, sdp(true),
             {{"btsdp.tid", R"(Trans: (\d+))"}, {"btsdp.data_element.value.uuid_16", R"(UUID value : (\d+))"}}}});
}

TEST_F(TsharkCross, Rfcomm) {
  auto rfc = [](bool recv) { return [recv](BT_HDR* b) { RPC_DispRFCOMMFrame(b, recv); }; };
  // The pattern wants " [" after the number, as the decoder prints it behind the DLCI.
  std::vector<Check> hdr = {{"btrfcomm.dlci", R"(dlci: *(\d+) \[)"}, {"btrfcomm.pf", R"( pf:(\d))"}};
  // A multiplexer frame has two DLCIs, 0 in the frame header and the one the command is about.
  // "MSC dlci" picks the second, while the general header pattern would match both lines.
  std::vector<Check> msc = {{"btrfcomm.mcc.dlci", R"(MSC dlci: *(\d+))"}, {"btrfcomm.msc.rtc", R"(RTC:(\d))"},
                            {"btrfcomm.msc.rtr", R"(RTR:(\d))"},      {"btrfcomm.msc.fc", R"(FC:(\d))"},
                            {"btrfcomm.msc.ic", R"(IC:(\d))"},        {"btrfcomm.msc.dv", R"(DV:(\d))"}};
  cross(open_channel(3) +
        std::vector<Frame>{
            {false, 0x41, {0x03, 0x3F, 0x01, 0x1C}, rfc(false), hdr},
            {true, 0x40, {0x03, 0x73, 0x01, 0xD7}, rfc(true), hdr},
            {false, 0x41, {0x03, 0xEF, 0x09, 0xE3, 0x05, 0x0B, 0x8D, 0x70}, rfc(false), msc},
            {false, 0x41,
             {0x03, 0xEF, 0x15, 0x83, 0x11, 0x04, 0xF0, 0x07, 0x00, 0xF0, 0x03, 0x00, 0x07, 0x70},
             rfc(false),
             {{"btrfcomm.max_frame_size", R"(Max Frame \(N1\) - (\d+))"},
              {"btrfcomm.priority", R"(Priority \(P\) - (\d+))"},
              {"btrfcomm.mcc.dlci", R"(PN dlci: *(\d+))"}}},
            {false, 0x41, {0x0B, 0xFF, 0x05, 0x05, 0x41, 0x42, 0x9A}, rfc(false),
             {{"btrfcomm.dlci", R"(dlci: *(\d+) \[)"},
              {"btrfcomm.credits", R"(credit:(\d+))"},
              {"btrfcomm.len", R"(len:(\d+))"}}}});
}

TEST_F(TsharkCross, ObexOverL2cap) {
  // The type values passed below have the top bit clear, so the decoder treats these packets as
  // sent.
  auto obx = [](uint8_t type) { return [type](BT_HDR* b) { RPC_DispObxMsg(b, type); }; };
  Bytes connect = {0x80, 0x00, 0x07, 0x10, 0x00, 0x10, 0x00};
  Bytes put = {0x02, 0x00, 0x15, 0xCB, 0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x09, 0x00, 0x61, 0x00, 0x62,
               0x00, 0x00, 0x48, 0x00, 0x05, 0x7A, 0x7A};
  // Sets the low length byte from the data: 3 for code and length, 5 for the connection id, 9 for
  // the name and 5 for the body give 22.
  put[2] = static_cast<uint8_t>(put.size());
  Bytes setpath = {0x85, 0x00, 0x05, 0x03, 0x00};
  // 0x1005 is a dynamic PSM that says nothing about the protocol behind it, so the decode rule at
  // the end tells tshark to read it as OBEX.
  cross(open_channel(0x1005) +
            std::vector<Frame>{
                {false, 0x41, connect, obx(1),
                 // tshark's opcode leaves out the final bit (0x80), which it shows as obex.final_flag.
                 {{"obex.opcode", R"(\((0x[0-9a-f]{2})\)$)", 0, 0x7F},
                  {"obex.pkt_len", R"(pkt length : (\d+))"},
                  {"obex.max_pkt_len", R"(OBX MTU : (\d+))"}}},
                {false, 0x41, put, obx(4),
                 {{"obex.pkt_len", R"(Packet length : (\d+))"}, {"obex.connection_id", R"(CONNECTION ID : (\d+))"}}},
                {false, 0x41, setpath, obx(6),
                 {{"obex.set_path_flags_0", R"(Backup : (TRUE|FALSE))"}}}},
        {"btl2cap.psm==0x1005,obex"});
}

TEST_F(TsharkCross, Avdtp) {
  auto avdt = [](bool recv) {
    return [recv](BT_HDR* b) {
      // cross builds the buffer without knowing the protocol, so the field is set here, right
      // before the decoder runs.
      b->layer_specific = 0;
      RPC_DispAvdtMsg(b, recv);
    };
  };
  std::vector<Check> sig = {{"btavdtp.signal_id", R"(\((\d+)\) signal id)"},
                            {"btavdtp.message_type", R"([A-Z]+\((\d)\) msg)"}};
  std::vector<Check> caps = sig;
  // The decoder prints the bitpool as hex digits without 0x, so the base is given. The byte 0x35
  // is shown as "35" and must be read as 53, not 35.
  caps.push_back({"btavdtp.codec.sbc.minimum_bitpool", R"(min_bitpool:([0-9a-f]+))", 16});
  caps.push_back({"btavdtp.codec.sbc.maximum_bitpool", R"(max_bitpool:([0-9a-f]+))", 16});
  // The response lists two categories, 1 and 7, so this check compares a list of two values.
  caps.push_back({"btavdtp.service_category", R"(Service Category: [A-Z ]+\((\d+)\))"});
  cross(open_channel(0x19) +
        std::vector<Frame>{
            {false, 0x41, {0x00, 0x01}, avdt(false), sig},
            {true, 0x40, {0x02, 0x01, 0x04, 0x08, 0x0A, 0x00}, avdt(true),
             {{"btavdtp.sep_seid", R"(SEP\[\d\]: id:(0x[0-9a-f]+))"},
              {"btavdtp.sep_inuse", R"(used:(\d))"}}},
            {false, 0x41, {0x10, 0x02, 0x04}, avdt(false), sig},
            {true, 0x40, {0x12, 0x02, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35}, avdt(true), caps}});
}

TEST_F(TsharkCross, AvctpAvrcp) {
  auto avct = [](bool recv) {
    return [recv](BT_HDR* b) {
      // The AVCTP tests use 1 here where the AVDTP test uses 0. It is set in the lambda because
      // cross knows just the bytes.
      b->layer_specific = 1;
      RPC_DispAvct(b, recv);
    };
  };
  std::vector<Check> hdr = {{"btavctp.pid", R"(pid : (0x[0-9a-f]+))"},
                            {"btavctp.transaction", R"(label:(\d+))"},
                            {"btavctp.cr", R"(c/r:(\d))"}};
  std::vector<Check> pass = hdr;
  pass.push_back({"btavrcp.passthrough.operation", R"(operation_id : (0x[0-9a-f]+))"});
  pass.push_back({"btavrcp.passthrough.state", R"(keypress state : (\d))"});
  std::vector<Check> notif = hdr;
  notif.push_back({"btavrcp.pdu_id", R"(PDU ID     : \[(0x[0-9a-f]+)\])"});
  notif.push_back({"btavrcp.notification.event_id", R"(Event ID : (0x[0-9a-f]+))"});
  // The first byte holds the label in its upper half and the c/r bit at 0x02. The command 0x40 and
  // its response 0x42 thus share label 4 and differ in c/r.
  cross(open_channel(0x17) +
        std::vector<Frame>{
            {false, 0x41, {0x30, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00}, avct(false), pass},
            {false, 0x41, {0x40, 0x11, 0x0E, 0x03, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x05, 0x0D, 0, 0, 0, 0},
             avct(false), notif},
            {true, 0x40, {0x42, 0x11, 0x0E, 0x0F, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x02, 0x0D, 0x40},
             avct(true), notif}});
}

TEST_F(TsharkCross, BnepArpAndDhcp) {
  auto bnep = [](bool recv) { return [recv](BT_HDR* b) { RPC_DispBnep(b, recv); }; };
  Bytes arp = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03, 0x08, 0x06,
               0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03, 192, 168,
               44,   2,    0,    0,    0,    0,    0,    0,    192,  168,  44,   1};
  Bytes dhcp = {0x02, 0x01, 0x06, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x00, 0x00};
  // These are the four address fields. With the 12 bytes before them, the 6-byte hardware address,
  // its 10 bytes of padding and the 64 + 128 bytes of name fields, the fixed part comes to 236
  // bytes.
  dhcp.insert(dhcp.end(), 16, 0x00);
  dhcp.insert(dhcp.end(), {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03});
  dhcp.insert(dhcp.end(), 10 + 64 + 128, 0x00);
  // The marker that opens the options, then option 0x35 with length 1 and value 2, the message
  // type compared below, and the end mark.
  dhcp.insert(dhcp.end(), {0x63, 0x82, 0x53, 0x63, 0x35, 0x01, 0x02, 0xFF});
  // Both lengths include their own header: 244 bytes of DHCP give 252 for UDP and 272 for IP. 272
  // is 0x0110, so the high byte is needed.
  size_t ulen = dhcp.size() + 8, tlen = ulen + 20;
  Bytes pkt = {0x02, 0x08, 0x00, 0x45, 0x00, static_cast<uint8_t>(tlen >> 8), static_cast<uint8_t>(tlen), 0x00, 0x01,
               0x00, 0x00, 64, 17, 0x00, 0x00, 192, 168, 44, 1, 255, 255, 255, 255, 0x00, 0x43, 0x00, 0x44,
               static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0x00, 0x00};
  pkt.insert(pkt.end(), dhcp.begin(), dhcp.end());
  // The two frames use different BNEP headers: the ARP one spells out both hardware addresses,
  // while the other starts with type 0x02 and goes straight to the protocol number.
  cross(open_channel(0x0F) +
        std::vector<Frame>{
            {false, 0x41, arp, bnep(false),
             {{"btbnep.bnep_type", R"(Packet: .* \((0x[0-9a-f]+)\))"},
              {"btbnep.type", R"(Protocol : (0x[0-9a-f]+))"},
              {"arp.opcode", R"(Op Code : (\d+))"}}},
            {true, 0x40, pkt, bnep(true),
             {{"ip.ttl", R"(Time to Live : (\d+))"},
              {"udp.dstport", R"(Dest Port : (\d+))"},
              {"dhcp.id", R"(XID : (\d+))"},
              {"dhcp.type", R"(DHCP +\w+ : (\d+))"}}}});
}

TEST_F(TsharkCross, Hid) {
  auto hid = [](bool recv) { return [recv](BT_HDR* b) { RPC_DispHidFrame(b, recv, 1); }; };
  // 0x49 asks for a report and has the bit set that announces a buffer size. Report id 5 and the
  // size 0x0040 = 64 follow, low byte first. 0x90 sets the idle rate, here 0x20 = 32.
  cross(open_channel(0x11) + std::vector<Frame>{{false, 0x41, {0x49, 0x05, 0x40, 0x00}, hid(false),
                                                 {{"bthid.report_id", R"(Report ID:(\d+))"},
                                                  {"bthid.buffer_size", R"(BuffSize:(\d+))"}}},
                                                {false, 0x41, {0x90, 0x20}, hid(false), {{"bthid.idle_rate", R"(Rate:(\d+))"}}}});
}

// The A2MP channel runs in enhanced retransmission mode: on the air each
// message is an I-frame with a control field and an FCS, which L2CAP removes
// before the AMP manager (and its gate) sees the message.
Bytes ertm_iframe(uint16_t cid, const Bytes& msg) {
  Bytes l2 = {0, 0, static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8), 0x00, 0x00};
  l2.insert(l2.end(), msg.begin(), msg.end());
  // The L2CAP length leaves out the 4-byte header but counts the control field and the FCS, which
  // is not appended yet. A 14-byte message gives 2 + 14 + 2 = 18.
  const size_t len = l2.size() - 4 + 2;
  l2[0] = static_cast<uint8_t>(len);
  l2[1] = static_cast<uint8_t>(len >> 8);
  // The FCS is a CRC-16 that starts at 0 and also covers the length and channel id, so both have
  // to be filled in before this loop.
  uint16_t crc = 0;
  for (uint8_t b : l2) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  // Drops the L2CAP header because acl adds its own. Once the two FCS bytes are appended, acl
  // works out the same length, so the CRC still matches what is in the capture.
  Bytes wire(l2.begin() + 4, l2.end());
  wire.push_back(static_cast<uint8_t>(crc));
  wire.push_back(static_cast<uint8_t>(crc >> 8));
  return wire;
}

TEST_F(TsharkCross, A2mp) {
  // Static, so the lambda can use it without a capture and the pointer handed to the decoder stays
  // valid.
  static const uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
  auto amp = [](bool recv) { return [recv](BT_HDR* b) { RPC_DispAMPFrame(b, recv, peer); }; };
  // A discover response with an MTU of 0x029A = 666 and two 3-byte controller entries: id 0, type
  // 0, status 1 and then id 1, type 1, status 1.
  const Bytes msg = {0x03, 0x02, 0x0A, 0x00, 0x9A, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01};
  // "ID:" appears both in the message header and in the controller entries. The first pattern
  // needs " len:" after the number and the other needs ": " in front, which keeps the two kinds
  // apart.
  Frame f{true, 3, msg, amp(true),
               {{"btamp.cmd_ident", R"( ID:(\d+) len:)"},
                {"btamp.cmd_length", R"(len:(\d+))"},
                {"btamp.mps", R"(MTU/MPS : (\d+))"},
                {"btamp.ctrl_id", R"(: ID:(\d+))"},
                {"btamp.ctrl_type", R"(Type:\S+ \((\d+)\))"},
                {"btamp.ctrl_status", R"(Status:(\d+))"}}};
  f.wire = ertm_iframe(3, msg);
  // The channel id 3 is fixed, so tshark knows the protocol without a connection exchange and this
  // frame is number 1.
  cross({f});
}

}  // namespace
