// btsnoop captures in tests: a small writer for hand-made captures, and the
// tshark checks every system test runs on the daemon's capture.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hvp::test {

// Builds a btsnoop file with the H4 datalink (1002): each record holds the
// packet type byte and the HCI packet.
class BtsnoopWriter {
 public:
  // The btsnoop epoch is 0 AD; this is 1970-01-01 in its microseconds.
  static constexpr int64_t kUnixEpochUs = 0x00dcddb30f2f8000;

  // h4 = type byte + HCI packet. received: controller -> host. Commands and
  // events get the command/event flag. unix_us < 0: now.
  void add(std::span<const uint8_t> h4, bool received, int64_t unix_us = -1);
  const std::vector<uint8_t>& bytes() const { return out_; }
  bool write(const std::string& path) const;

 private:
  std::vector<uint8_t> out_ = header();
  static std::vector<uint8_t> header();
};

struct CaptureReport {
  bool ran = false;                   // tshark ran and read the whole file
  std::string error;                  // why not
  std::vector<std::string> problems;  // "frame N: [Malformed Packet: HCI_EVT]"
};

// Runs `tshark -r path -V` and collects every malformed frame.
CaptureReport check_capture(const std::string& path);

// For gtest: EXPECT_TRUE(CaptureIsClean(path)) fails on a malformed frame, a
// damaged file or a missing tshark, and says which.
::testing::AssertionResult CaptureIsClean(const std::string& path);

// CaptureIsClean, except that tshark 4.0 calls an L2CAP Echo Request or
// Response without data malformed: the signalling allows it, and a ping sends
// exactly that. *echoes (when given) is the number of echo frames.
::testing::AssertionResult CaptureIsCleanButEmptyEchoes(const std::string& path, size_t* echoes = nullptr);

// `tshark -r path [-Y filter] -T fields -e f...`: one row per shown frame,
// one string per field (several occurrences joined by ','). Sets *err (and
// returns nothing) when tshark fails.
// `extra` goes in front of the field options (decode-as rules, "-d ...").
std::vector<std::vector<std::string>> capture_fields(const std::string& path, const std::vector<std::string>& fields,
                                                     const std::string& filter, std::string* err,
                                                     const std::vector<std::string>& extra = {});

}  // namespace hvp::test
