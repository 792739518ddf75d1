// Patch-RAM download over a real pty to the fake controller: the loader
// driven piece by piece, and whole files (HCD records and raw images) fed by
// the patch-download module; what reached the controller is rebuilt from the
// fake's recorded commands and compared with the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string_view>

#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "profiles/dm/bta_prm.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hci_vsc.h"
#include "runtime/hci/prm_ldr.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::bytes_of;
using hvp::test::eventually;
using hvp::test::hcd_records;
using hvp::test::milliseconds;
using hvp::test::ram_image;
using hvp::test::ResultLog;
using hvp::test::VendorRig;
using Bytes = std::vector<uint8_t>;

// Loader callbacks are appended here in arrival order under g_mu and counted in g_ldr_count. Tests
// make each loader call inside the BTU task, wait for the count to reach n, then look at entry n -
// 1, so every answer is checked before the next step is driven. Whole-file downloads report
// through g_prm instead, and their packets are judged only once the controller has gone idle.
struct LdrEvent {
  uint8_t code;
  uint32_t addr;
  uint16_t len;
};
std::mutex g_mu;
std::vector<LdrEvent> g_ldr;
ResultLog g_ldr_count;
void ldr_cb(uint8_t code, uint32_t addr, uint16_t len) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_ldr.push_back({code, addr, len});
  }
  // Counted only after the entry is stored, so a test woken by wait(n) finds entry n - 1 already
  // in g_ldr.
  g_ldr_count.add(code);
}
LdrEvent ldr_at(size_t i) {
  std::lock_guard<std::mutex> lk(g_mu);
  // An index past the end gives a placeholder with code 0xFF rather than an invalid read.
  return i < g_ldr.size() ? g_ldr[i] : LdrEvent{0xFF, 0, 0};
}

ResultLog g_prm;
void prm_cb(uint8_t status) { g_prm.add(status); }

Bytes random_bytes(size_t n, unsigned seed) {
  // A fixed seed makes mt19937 repeat the same sequence, so an image has the same bytes on every
  // run.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// One HCD record.
void add_record(Bytes* out, uint16_t opcode, const Bytes& params) {
  // The opcode goes low byte first, then one length byte: 0x1001 without parameters becomes 01 10
  // 00. The length byte limits params to 255 bytes; a larger size would be cut silently by the
  // cast.
  out->push_back(static_cast<uint8_t>(opcode));
  out->push_back(static_cast<uint8_t>(opcode >> 8));
  out->push_back(static_cast<uint8_t>(params.size()));
  out->insert(out->end(), params.begin(), params.end());
}
Bytes write_ram_params(uint32_t addr, const Bytes& data) {
  // The address leads the data, low byte first: 0x85D00 becomes 00 5D 08 00. These four bytes
  // count towards the record's length, which leaves room for at most 251 data bytes.
  Bytes p{static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr >> 16),
          static_cast<uint8_t>(addr >> 24)};
  hvp::test::Append(p, data);
  return p;
}
// Opcode 0xFC4E low byte first, length 4, then four 0xFF parameter bytes.
const Bytes kLaunchRecord{0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    {
      // The logs are globals shared by all tests of this program, so what an earlier test left
      // would shift the indexes that ldr_at is asked for.
      std::lock_guard<std::mutex> lk(g_mu);
      g_ldr.clear();
    }
    g_ldr_count.clear();
    g_prm.clear();
  }
  void TearDown() override {
    rig_.stop();
    // The built-in image outlives a test unless it is removed; the cases that expect no built-in
    // image depend on this reset.
    qmx7731_prm_set_builtin(nullptr, 0);
  }
  uint8_t in_btu_u8(std::function<uint8_t()> f) {
    // 0xEE stays if f was never run, and differs from the 0 and 1 that the loader calls are
    // compared with.
    uint8_t r = 0xEE;
    EXPECT_TRUE(rig_.in_btu([&] { r = f(); }));
    return r;
  }
  VendorRig rig_;
};

TEST_F(Loader, RawPieceGoesOutIn250ByteWrites) {
  // Static storage lets the captureless lambdas below name the image.
  static const Bytes image = random_bytes(600, 1);
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmInit(ldr_cb, 0, 0, QMX7731_PRM_FORMAT_RAW); }), 1);
  ASSERT_EQ(g_ldr_count.wait(1).size(), 1u) << rig_.fc().describe();
  EXPECT_EQ(ldr_at(0).code, QMX7731_PRM_NEXT);
  EXPECT_EQ(rig_.fc().commands(HCI_VSC_DOWNLOAD_MINIDRV).size(), 1u);

  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmLoadData(image.data(), 600); }), 1);
  ASSERT_EQ(g_ldr_count.wait(2).size(), 2u) << rig_.fc().describe();
  const LdrEvent e = ldr_at(1);
  EXPECT_EQ(e.code, QMX7731_PRM_NEXT);
  // The event describes the whole piece handed over, 600 bytes from its start address, not the
  // last write of 100 bytes.
  EXPECT_EQ(e.addr, QMX7731_PRM_DEFAULT_ADDR);
  EXPECT_EQ(e.len, 600);

  auto writes = rig_.fc().commands(HCI_VSC_WRITE_RAM);
  ASSERT_EQ(writes.size(), 3u);
  const uint32_t want_addr[] = {0x85D00, 0x85D00 + 250, 0x85D00 + 500};
  const size_t want_len[] = {250, 250, 100};
  for (size_t i = 0; i < 3; ++i) {
    // Reading the four address bytes first leaves only data in the reader, so remaining() is the
    // data length of that write.
    hvp::ByteReader r(writes[i].payload());
    EXPECT_EQ(r.u32le(), want_addr[i]);
    EXPECT_EQ(r.remaining(), want_len[i]);
  }
  uint32_t base = 0;
  EXPECT_EQ(ram_image(writes, &base), image);
  EXPECT_EQ(base, 0x85D00u);

  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmLaunchRam(); }), 1);
  ASSERT_EQ(g_ldr_count.wait(3).size(), 3u);
  EXPECT_EQ(ldr_at(2).code, QMX7731_PRM_LAUNCHED);
  auto launch = rig_.fc().commands(HCI_VSC_LAUNCH_RAM);
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(bytes_of(launch[0].payload()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PRM_Get_State(); }), QMX7731_PRM_ST_IDLE);
}

TEST_F(Loader, LaunchRecordAloneEndsTheDownload) {
  static const Bytes rec = kLaunchRecord;
  in_btu_u8([] { return QMX7731_PrmInit(ldr_cb, 0, 0, QMX7731_PRM_FORMAT_HCD); });
  ASSERT_EQ(g_ldr_count.wait(1).size(), 1u);
  rig_.vendor().set_silent(HCI_VSC_LAUNCH_RAM);  // hold the state to look at it
  uint8_t state = 0;
  // The state is read in the same BTU call as the load. No PrmLaunchRam call is made: the record
  // by itself must bring the loader to launching.
  ASSERT_TRUE(rig_.in_btu([&] {
    QMX7731_PrmLoadData(rec.data(), static_cast<uint16_t>(rec.size()));
    state = QMX7731_PRM_Get_State();
  }));
  EXPECT_EQ(state, QMX7731_PRM_ST_LAUNCHING);
  // The command must have reached the controller before its answer is injected, or the completion
  // could arrive ahead of the command it answers.
  auto launch = rig_.fc().wait_command(HCI_VSC_LAUNCH_RAM, milliseconds(3000));
  ASSERT_TRUE(launch.has_value());
  // The controller's late answer completes it.
  rig_.fc().inject({hvp::test::complete({0x00}).for_opcode(HCI_VSC_LAUNCH_RAM)});
  ASSERT_EQ(g_ldr_count.wait(2).size(), 2u);
  EXPECT_EQ(ldr_at(1).code, QMX7731_PRM_LAUNCHED);
}

TEST_F(Loader, RefusesOutOfStateCalls) {
  static const Bytes image = random_bytes(600, 2);
  // Before any download: nothing is accepted.
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmLoadData(image.data(), 600); }), 0);
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmLaunchRam(); }), 0);
  in_btu_u8([] { return QMX7731_PrmInit(ldr_cb, 0, 0, QMX7731_PRM_FORMAT_RAW); });
  ASSERT_EQ(g_ldr_count.wait(1).size(), 1u);
  // The loader has asked for data by now, so it is the zero length that is refused here, not the
  // state.
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmLoadData(image.data(), 0); }), 0);
  rig_.vendor().set_silent(HCI_VSC_WRITE_RAM);  // stays loading
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmLoadData(image.data(), 600); }), 1);
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmLaunchRam(); }), 0);
  // Time for a command to arrive late: the refused launch must not turn up after the pending write
  // either.
  rig_.fc().wait_idle(milliseconds(300));
  EXPECT_TRUE(rig_.fc().commands(HCI_VSC_LAUNCH_RAM).empty());
}

TEST_F(Loader, FailedWriteStopsTheDownload) {
  static const Bytes image = random_bytes(600, 3);
  rig_.vendor().set_status(HCI_VSC_WRITE_RAM, 0x12);
  in_btu_u8([] { return QMX7731_PrmInit(ldr_cb, 0, 0, QMX7731_PRM_FORMAT_RAW); });
  ASSERT_EQ(g_ldr_count.wait(1).size(), 1u);
  in_btu_u8([] { return QMX7731_PrmLoadData(image.data(), 600); });
  ASSERT_EQ(g_ldr_count.wait(2).size(), 2u);
  EXPECT_EQ(ldr_at(1).code, QMX7731_PRM_FAILED);
  rig_.fc().wait_idle(milliseconds(300));
  // 600 bytes would need three writes; the refused first one must keep the other two from going
  // out.
  EXPECT_EQ(rig_.fc().commands(HCI_VSC_WRITE_RAM).size(), 1u);
}

// A record of another command group goes out unchanged, not as the vendor
// command of the same command field; the download then ends failed.
TEST_F(Loader, NonVendorRecordIsSentUnchanged) {
  static Bytes piece;
  // A static keeps its content when the test is repeated in one process, so it is emptied before
  // it is filled.
  piece.clear();
  add_record(&piece, 0x1001, {});  // Read Local Version Information
  in_btu_u8([] { return QMX7731_PrmInit(ldr_cb, 0, 0, QMX7731_PRM_FORMAT_HCD); });
  ASSERT_EQ(g_ldr_count.wait(1).size(), 1u);
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmLoadData(piece.data(), static_cast<uint16_t>(piece.size())); }), 1);
  ASSERT_EQ(g_ldr_count.wait(2).size(), 2u);
  EXPECT_EQ(ldr_at(1).code, QMX7731_PRM_FAILED);
  EXPECT_TRUE(rig_.fc().wait_command(0x1001, milliseconds(3000)).has_value()) << rig_.fc().describe();
  // The low ten bits are the command field and the top six the group. 0x1001 is group 4, command
  // 1; 0xFC01 is group 0x3F with the same command 1, which a loader keeping only the command field
  // would send.
  EXPECT_TRUE(rig_.fc().commands(0xFC01).empty());
}

TEST_F(Loader, BuiltInImageRunsWithoutTheCaller) {
  static Bytes image;
  image.clear();
  add_record(&image, HCI_VSC_WRITE_RAM, write_ram_params(0x85D00, random_bytes(40, 4)));
  // 0x85D28 is 0x85D00 + 40, directly behind the first record's data.
  add_record(&image, HCI_VSC_WRITE_RAM, write_ram_params(0x85D28, random_bytes(17, 5)));
  qmx7731_prm_set_builtin(image.data(), static_cast<uint16_t>(image.size()));
  // The second argument selects the built-in image. The first callback is then already the final
  // one, with no request for data before it.
  in_btu_u8([] { return QMX7731_PrmInit(ldr_cb, 1, 0, 0); });
  ASSERT_EQ(g_ldr_count.wait(1, milliseconds(5000)).size(), 1u) << rig_.fc().describe();
  EXPECT_EQ(ldr_at(0).code, QMX7731_PRM_LAUNCHED);
  Bytes want = image;
  // The image holds no launch record, so the one at the end of the stream has to come from the
  // loader.
  want.insert(want.end(), kLaunchRecord.begin(), kLaunchRecord.end());
  EXPECT_EQ(hcd_records(rig_.fc().packets()), want);
}

TEST_F(Loader, NoBuiltInImageFailsAtOnce) {
  // The failure shows twice: in the return value 0 and in a callback with the failed code.
  EXPECT_EQ(in_btu_u8([] { return QMX7731_PrmInit(ldr_cb, 1, 0, 0); }), 0);
  ASSERT_EQ(g_ldr_count.wait(1).size(), 1u);
  EXPECT_EQ(ldr_at(0).code, QMX7731_PRM_FAILED);
  EXPECT_TRUE(rig_.fc().commands(HCI_VSC_DOWNLOAD_MINIDRV).empty());
}

// ---- whole files through the patch-download module --------------------------

struct FileCase {
  // The rows in file_cases fill these fields by position, so a new field belongs at the end with a
  // default. tweak may be null; check is called without a test and must be set in each row.
  const char* name;

  std::string path;  // under the root; "" = built-in
  Bytes content;
  bool create = true;
  uint32_t address = 0;
  std::function<void(hvp::test::FakeVendor&)> tweak;
  int status = 0;
  std::function<void(const std::vector<hvp::test::FakePacket>&, const Bytes&)> check;
  // Replaces the file with this kind of node: "fifo" or "symlink".
  const char* plant = "";
};
// Without this, GoogleTest would print a parameter as a dump of its raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

Bytes hcd_file(bool with_launch) {
  Bytes f;
  uint32_t addr = 0x85D00;
  // The chunks lie end to end: 0x85D00, 0x85D01, 0x85D41, 0x85E3C, 0x85EA0. 251 is the edge case,
  // since with the address it makes 255 parameter bytes, the most one record can hold.
  const size_t sizes[] = {1, 64, 251, 100, 7};
  unsigned seed = 10;
  for (size_t n : sizes) {
    Bytes data = random_bytes(n, seed++);
    add_record(&f, HCI_VSC_WRITE_RAM, write_ram_params(addr, data));
    addr += static_cast<uint32_t>(n);
  }
  if (with_launch) f.insert(f.end(), kLaunchRecord.begin(), kLaunchRecord.end());
  return f;
}

void expect_records_then_launch(const std::vector<hvp::test::FakePacket>& pk, const Bytes& file) {
  Bytes want = file;
  want.insert(want.end(), kLaunchRecord.begin(), kLaunchRecord.end());
  EXPECT_EQ(hcd_records(pk), want);
}
void expect_records_exactly(const std::vector<hvp::test::FakePacket>& pk, const Bytes& file) {
  // For a file that already ends in a launch record: a second launch added by the loader would
  // make the streams differ.
  EXPECT_EQ(hcd_records(pk), file);
}
std::function<void(const std::vector<hvp::test::FakePacket>&, const Bytes&)> expect_image_at(uint32_t base) {
  // base is captured by value because the lambda is called long after this function has returned.
  return [base](const std::vector<hvp::test::FakePacket>& pk, const Bytes& file) {
    uint32_t got = 0;
    auto img = ram_image(pk, &got);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(*img, file);
    EXPECT_EQ(got, base);
    size_t launches = 0;
    for (const auto& p : pk) launches += p.opcode() == HCI_VSC_LAUNCH_RAM;
    EXPECT_EQ(launches, 1u);
  };
}
// The raw image reached the controller in these pieces, byte for byte.
std::function<void(const std::vector<hvp::test::FakePacket>&, const Bytes&)> expect_pieces(std::vector<size_t> sizes) {
  return [sizes](const std::vector<hvp::test::FakePacket>& pk, const Bytes& file) {
    expect_image_at(QMX7731_PRM_DEFAULT_ADDR)(pk, file);
    // Each payload starts with the four address bytes, so 254, 254 and 104 bytes count as pieces
    // of 250, 250 and 100.
    std::vector<size_t> got;
    for (const auto& p : pk)
      if (p.to_controller && p.opcode() == HCI_VSC_WRITE_RAM) got.push_back(p.payload().size() - 4);
    EXPECT_EQ(got, sizes);
  };
}

void expect_no_download(const std::vector<hvp::test::FakePacket>& pk, const Bytes&) {
  // Other vendor commands may appear, so this also fits a download that stopped at the minidriver
  // command.
  for (const auto& p : pk) {
    EXPECT_NE(p.opcode(), HCI_VSC_LAUNCH_RAM);
    EXPECT_NE(p.opcode(), HCI_VSC_WRITE_RAM);
  }
}
void expect_nothing(const std::vector<hvp::test::FakePacket>& pk, const Bytes&) {
  // The mask keeps the group bits: any vendor command such as 0xFC4E fails, while one of another
  // group, such as 0x1001, is allowed.
  for (const auto& p : pk) EXPECT_NE(p.opcode() & 0xFC00, 0xFC00) << hvp::test::to_string(p);
}

class PatchFile : public Loader, public ::testing::WithParamInterface<FileCase> {};

TEST_P(PatchFile, Download) {
  const FileCase& c = GetParam();
  if (c.create) {
    ASSERT_TRUE(rig_.write_file(c.path, c.content));
  }
  if (std::string_view(c.plant) == "fifo") {
    // Nobody opens the writing end, so a plain blocking open for reading would hang and the wait
    // for the completion below would run out.
    ASSERT_EQ(mkfifo(rig_.path(c.path).c_str(), 0600), 0);
  } else if (std::string_view(c.plant) == "symlink") {
    // The link leads to a regular file with the row's content, so a refusal is due to the link
    // itself.
    ASSERT_TRUE(rig_.write_file("/system/bin/real.hcd", c.content));
    ASSERT_EQ(symlink(rig_.path("/system/bin/real.hcd").c_str(), rig_.path(c.path).c_str()), 0);
  }
  if (c.tweak) c.tweak(rig_.vendor());
  const std::string path = c.path;
  const uint32_t address = c.address;
  ASSERT_TRUE(rig_.in_btu([&] { BTA_PatchRam(prm_cb, path.empty() ? nullptr : path.c_str(), 20, address); }));
  auto r = g_prm.wait(1, milliseconds(10000));
  ASSERT_EQ(r.size(), 1u) << rig_.fc().describe();
  EXPECT_EQ(r[0], c.status);
  // The idle wait comes before both checks, to let a second completion or a late command show up.
  rig_.fc().wait_idle(milliseconds(500));
  EXPECT_EQ(g_prm.get().size(), 1u) << "the completion came more than once";
  c.check(rig_.fc().packets(), c.content);
}

std::vector<FileCase> file_cases() {
  std::vector<FileCase> v;
  v.push_back({"HcdWithoutLaunchRecord", "/system/bin/chip.hcd", hcd_file(false), true, 0, nullptr, 0,
               expect_records_then_launch});
  v.push_back({"HcdEndingInLaunchRecord", "/system/bin/chip.hcd", hcd_file(true), true, 0, nullptr, 0,
               expect_records_exactly});
  v.push_back({"RawImageAtAddress", "/system/bin/chip.bin", random_bytes(1000, 20), true, 0x90000, nullptr, 0,
               expect_image_at(0x90000)});
  // 750 bytes are an exact multiple of the 250-byte write, so there is no shorter last write.
  v.push_back({"RawImageDefaultAddress", "/system/bin/chip.img", random_bytes(250 * 3, 21), true, 0, nullptr, 0,
               expect_image_at(0x85D00)});
  v.push_back({"MissingFile", "/system/bin/none.hcd", {}, false, 0, nullptr, 1, expect_nothing});
  Bytes whole;
  add_record(&whole, HCI_VSC_WRITE_RAM, write_ram_params(0x85D00, random_bytes(20, 22)));
  // The full record is 27 bytes; the 17 kept hold the 3-byte header and 14 parameter bytes.
  const Bytes truncated(whole.begin(), whole.begin() + 17);  // the header promises 24 parameter bytes
  v.push_back({"TruncatedRecord", "/system/bin/short.hcd", truncated, true, 0, nullptr, 1, expect_no_download});
  v.push_back({"MinidriverRefused", "/system/bin/chip.hcd", hcd_file(false), true, 0,
               [](hvp::test::FakeVendor& fv) { fv.set_status(HCI_VSC_DOWNLOAD_MINIDRV, 0x0C); }, 1,
               expect_no_download});
  // The refusal comes after everything was sent, so all records and the launch are still expected,
  // but with status 1.
  v.push_back({"LaunchRefused", "/system/bin/chip.hcd", hcd_file(false), true, 0,
               [](hvp::test::FakeVendor& fv) { fv.set_status(HCI_VSC_LAUNCH_RAM, 0x01); }, 1,
               expect_records_then_launch});
  v.push_back({"NoPathNoBuiltIn", "", {}, false, 0, nullptr, 1, expect_nothing});
  Bytes two;
  add_record(&two, HCI_VSC_WRITE_RAM, write_ram_params(0x85D00, random_bytes(40, 23)));
  add_record(&two, HCI_VSC_WRITE_RAM, write_ram_params(0x85D28, random_bytes(251, 24)));
  v.push_back({"TwoRecordHcd", "/system/bin/two.hcd", two, true, 0, nullptr, 0, expect_records_then_launch});
  v.push_back({"Raw600In250_250_100", "/system/bin/chip.bin", random_bytes(600, 25), true, 0, nullptr, 0,
               expect_pieces({250, 250, 100})});
  // Where the patch file belongs, only a regular file is read.
  v.push_back({"FifoRefused", "/system/bin/fifo.hcd", {}, false, 0, nullptr, 1, expect_nothing, "fifo"});
  v.push_back({"SymlinkRefused", "/system/bin/link.hcd", two, false, 0, nullptr, 1, expect_nothing, "symlink"});
  return v;
}

// No data buffer to read into: the download fails at once and nothing is
// asked of the file system or the controller.
TEST_F(Loader, NoDataBufferFails) {
  // The file is valid, so only the missing buffer can make the download fail.
  ASSERT_TRUE(rig_.write_file("/system/bin/chip.hcd", hcd_file(false)));
  std::vector<void*> hoard;
  ASSERT_TRUE(rig_.in_btu([&] {
    BTA_PatchRam(prm_cb, "/system/bin/chip.hcd", 20, 0);
    // Every buffer large enough for a record, taken before the start is handled.
    while (void* p = GKI_getbuf(260)) hoard.push_back(p);
  }));
  auto r = g_prm.wait(1, milliseconds(5000));
  // The buffers go back before the result is asserted, because a failed ASSERT leaves the test and
  // would keep them from the tests that follow.
  ASSERT_TRUE(rig_.in_btu([&] {
    for (void* p : hoard) GKI_freebuf(p);
  }));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], 1);
  rig_.fc().wait_idle(milliseconds(300));
  expect_nothing(rig_.fc().packets(), {});
}

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, PatchFile, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

}  // namespace
