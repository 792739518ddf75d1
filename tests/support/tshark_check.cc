/*
 * Encodes btsnoop captures in memory, and judges capture files by running tshark and parsing its
 * text output. BtsnoopWriter's buffer begins as the file header and grows by one big-endian record
 * per add, so write can dump it at any point. On the checking side, check_capture boils the
 * verbose dissection down to a CaptureReport, which the two assertions turn into a gtest result.
 * The echo-tolerant one runs tshark again through capture_fields and matches both outputs by frame
 * number.
 */
#include "tests/support/tshark_check.h"

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "runtime/gki/byte_io.h"
#include "tests/support/sandbox.h"

namespace hvp::test {
namespace {

constexpr uint32_t kDatalinkH4 = 1002;

// tshark's complaint about running as root is no error.
std::string clean_stderr(const std::string& err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("Running as user") != std::string::npos) continue;
    if (line.empty()) continue;
    out += line + "\n";
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

std::vector<uint8_t> BtsnoopWriter::header() {
  std::vector<uint8_t> h(16);
  ByteWriter w(h);
  // The length is given because the magic includes its NUL; with the two 32-bit words it fills the
  // 16 bytes exactly.
  w.bytes(reinterpret_cast<const uint8_t*>("btsnoop\0"), 8);
  w.u32be(1);
  w.u32be(kDatalinkH4);
  return h;
}

void BtsnoopWriter::add(std::span<const uint8_t> h4, bool received, int64_t unix_us) {
  if (unix_us < 0) {
    unix_us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }
  uint32_t flags = received ? 1u : 0u;
  // Bit 0 is the direction and bit 1 marks commands (type 1) and events (type 4): a sent command
  // gets 2, a received event 3, sent ACL data 0.
  if (!h4.empty() && (h4[0] == 1 || h4[0] == 4)) flags |= 2u;
  // 24 is the fixed record header: four 32-bit fields and a 64-bit timestamp.
  std::vector<uint8_t> rec(24 + h4.size());
  ByteWriter w(rec);
  w.u32be(static_cast<uint32_t>(h4.size()));  // original length
  w.u32be(static_cast<uint32_t>(h4.size()));  // included length
  w.u32be(flags);
  w.u32be(0);  // drops
  w.u64be(static_cast<uint64_t>(unix_us + kUnixEpochUs));
  w.bytes(h4);
  out_.insert(out_.end(), rec.begin(), rec.end());
}

bool BtsnoopWriter::write(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out_.data()), static_cast<std::streamsize>(out_.size()));
  return static_cast<bool>(f);
}

CaptureReport check_capture(const std::string& path) {
  CaptureReport rep;
  // -V prints the full dissection, which holds the markers searched for below.
  HostRun r = run_host({"tshark", "-n", "-r", path, "-V"});
  if (r.status != 0) {
    rep.error = "tshark -r " + path + " failed (status " + std::to_string(r.status) + "): " + clean_stderr(r.err);
    return rep;
  }
  rep.ran = true;
  std::istringstream in(r.out);
  std::string line;
  long frame = 0;
  long reported = -1;
  while (std::getline(in, line)) {
    if (line.rfind("Frame ", 0) == 0) {
      // Parsing stops at the first non-digit, so "Frame 12: ..." gives 12; later lines belong to
      // that frame until the next such heading.
      frame = std::strtol(line.c_str() + 6, nullptr, 10);
      continue;
    }
    if (line.find("[Malformed Packet") == std::string::npos &&
        line.find("Expert Info (Error/Malformed)") == std::string::npos)
      continue;
    if (frame == reported) continue;  // one line per frame is enough
    reported = frame;
    rep.problems.push_back("frame " + std::to_string(frame) + ": " + trim(line));
  }
  return rep;
}

::testing::AssertionResult CaptureIsClean(const std::string& path) {
  CaptureReport rep = check_capture(path);
  // This must come before the look at problems: a failed run leaves that list empty, which would
  // pass as a clean capture.
  if (!rep.ran) return ::testing::AssertionFailure() << rep.error;
  if (rep.problems.empty()) return ::testing::AssertionSuccess();
  auto f = ::testing::AssertionFailure();
  f << path << " has malformed frames:";
  for (const auto& p : rep.problems) f << "\n  " << p;
  return f;
}

::testing::AssertionResult CaptureIsCleanButEmptyEchoes(const std::string& path, size_t* echoes) {
  CaptureReport rep = check_capture(path);
  if (!rep.ran) return ::testing::AssertionFailure() << rep.error;
  std::string err;
  std::set<std::string> echo;
  for (const auto& row : capture_fields(path, {"frame.number"}, "btl2cap.cmd_code == 8 || btl2cap.cmd_code == 9", &err)) {
    if (!row.empty()) echo.insert(row.front());
  }
  if (!err.empty()) return ::testing::AssertionFailure() << err;
  if (echoes != nullptr) *echoes = echo.size();
  auto f = ::testing::AssertionFailure();
  f << path << " has malformed frames:";
  bool bad = false;
  for (const auto& p : rep.problems) {
    // In "frame 12: ..." the colon is at 8, so substr(6, 2) yields "12", the same text tshark
    // prints for frame.number.
    if (echo.count(p.substr(6, p.find(':') - 6)) == 1) continue;  // "frame N: ..."
    bad = true;
    f << "\n  " << p;
  }
  return bad ? f : ::testing::AssertionSuccess();
}

std::vector<std::vector<std::string>> capture_fields(const std::string& path, const std::vector<std::string>& fields,
                                                     const std::string& filter, std::string* err,
                                                     const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"tshark", "-n", "-r", path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Tabs part the fields and commas join repeated values, so the split below can rely on tabs
  // alone.
  for (const char* a : {"-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"}) {
    argv.push_back(a);
  }
  if (!filter.empty()) {
    argv.push_back("-Y");
    argv.push_back(filter);
  }
  for (const auto& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  std::vector<std::vector<std::string>> rows;
  HostRun r = run_host(argv);
  if (r.status != 0) {
    if (err) *err = "tshark fields failed (status " + std::to_string(r.status) + "): " + clean_stderr(r.err);
    return rows;
  }
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    size_t start = 0;
    // Empty fields keep their place: "5\t\t7" becomes "5", "" and "7".
    for (;;) {
      size_t tab = line.find('\t', start);
      row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Gives each row exactly one entry per requested field, so callers can index by field
    // position.
    row.resize(fields.size());
    rows.push_back(std::move(row));
  }
  // Clears any older message, so a caller can tell success with no rows from failure.
  if (err) err->clear();
  return rows;
}

}  // namespace hvp::test
