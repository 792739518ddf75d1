// The test's end of an H4 serial line: a pty (or any tty/fd) carrying
// packet type byte + HCI packet in both directions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/hci_bytes.h"

namespace hvp::test {

// H4 packet types.
enum : uint8_t { kH4Command = 1, kH4Acl = 2, kH4Sco = 3, kH4Event = 4 };

struct H4Packet {
  uint8_t type = 0;
  std::vector<uint8_t> body;  // the HCI packet, header included, without the type byte
  std::vector<uint8_t> wire() const;  // type byte + body
};


class H4Pty {
 public:
  H4Pty() = default;
  H4Pty(const H4Pty&) = delete;
  H4Pty& operator=(const H4Pty&) = delete;
  ~H4Pty() { close(); }

  // Opens path (O_NOCTTY) and, when it is a tty, makes it raw. Discards
  // nothing: bytes that arrived before open are still read.
  bool open(const std::string& path);
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes all bytes within timeout.
  bool write(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // 01, opcode (LE), length, params.
  bool send_command(uint16_t opcode, std::span<const uint8_t> params = {});
  // The next whole packet, or nullopt on timeout, EOF, or a byte that is no
  // H4 packet type (the line is then out of step; see error()).
  std::optional<H4Packet> read_packet(std::chrono::milliseconds timeout);
  // Reads packets until the Command Complete or Command Status event for
  // opcode; other packets are skipped. The event packet.
  std::optional<H4Packet> wait_command_done(uint16_t opcode, std::chrono::milliseconds timeout);

  const std::string& error() const { return error_; }

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::vector<uint8_t> rx_;
  std::string error_;
};

}  // namespace hvp::test
