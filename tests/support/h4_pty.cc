/*
 * Carries H4 packets over a non-blocking serial line, with a deadline on each transfer. Incoming
 * bytes collect in one receive buffer, which fill() tops up and read_packet() cuts into whole
 * packets; wait_command_done() reads on top of that until the wanted answer comes. Writing loops
 * until all bytes are out, and send_command() frames a command for it. Failures leave a text in
 * error_, which success doesn't clear, so it means something only right after a failed call.
 */
#include "tests/support/h4_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/gki/byte_io.h"

namespace hvp::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<uint8_t> H4Packet::wire() const {
  std::vector<uint8_t> w;
  w.reserve(body.size() + 1);
  w.push_back(type);
  w.insert(w.end(), body.begin(), body.end());
  return w;
}


bool H4Pty::open(const std::string& path) {
  // Closing first also empties rx_, so bytes left from an earlier line can't be taken for the
  // start of a packet on the new one.
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct termios t;
  // A descriptor that is no tty fails here and is used as it is.
  if (tcgetattr(fd_, &t) == 0) {
    cfmakeraw(&t);
    // With VMIN at 0 a read of an idle line could return 0, which fill() takes for a closed peer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
      error_ = "tcsetattr " + path + ": " + std::strerror(errno);
      close();
      return false;
    }
  }
  return true;
}

void H4Pty::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  rx_.clear();
}

bool H4Pty::write(std::span<const uint8_t> bytes, milliseconds timeout) {
  if (fd_ < 0) {
    error_ = "not open";
    return false;
  }
  auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    // The line may take only part of the bytes, so done moves on by what was accepted. After a
    // failure some bytes may already be out.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      error_ = std::string("write: ") + std::strerror(errno);
      return false;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error_ = "write: timed out";
      return false;
    }
    struct pollfd p = {fd_, POLLOUT, 0};
    // The result isn't needed: the loop tries the write again and checks the deadline itself.
    poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

bool H4Pty::send_command(uint16_t opcode, std::span<const uint8_t> params) {
  // The length field is a single byte. Opcode 0x0C03 without parameters goes out as 01 03 0c 00.
  if (params.size() > 255) {
    error_ = "command parameters longer than 255 bytes";
    return false;
  }
  std::vector<uint8_t> buf(4 + params.size());
  hvp::ByteWriter w(buf);
  w.u8(kH4Command);
  w.u16le(opcode);
  w.u8(static_cast<uint8_t>(params.size()));
  w.bytes(params);
  return w.ok() && write(w.written());
}

// Makes rx_ hold at least n bytes. One read may bring more than that, and the surplus stays for
// the next packet; after a timeout the partial bytes stay too, so a later call can go on from
// them.
bool H4Pty::fill(size_t n, Clock::time_point deadline) {
  while (rx_.size() < n) {
    uint8_t buf[4096];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got > 0) {
      rx_.insert(rx_.end(), buf, buf + got);
      continue;
    }
    // On Linux a pty reports EIO once its other end is closed, so that counts as end of line like
    // a read of 0.
    if (got == 0 || (got < 0 && errno == EIO)) {
      error_ = "read: end of line (peer closed)";
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) {
      error_ = std::string("read: ") + std::strerror(errno);
      return false;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error_ = "read: timed out with " + std::to_string(rx_.size()) + " of " + std::to_string(n) +
               " bytes" + (rx_.empty() ? "" : " (" + ToHex(rx_) + ")");
      return false;
    }
    struct pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

std::optional<H4Packet> H4Pty::read_packet(milliseconds timeout) {
  if (fd_ < 0) {
    error_ = "not open";
    return std::nullopt;
  }
  // One deadline covers all three fills: type byte, header and body.
  auto deadline = Clock::now() + timeout;
  if (!fill(1, deadline)) return std::nullopt;
  size_t hdr = 0;
  switch (rx_[0]) {
    case kH4Command: hdr = 3; break;
    case kH4Acl: hdr = 4; break;
    case kH4Sco: hdr = 3; break;
    case kH4Event: hdr = 2; break;
    default:
      // The byte isn't removed, so later reads fail the same way until close() or open() empties
      // the buffer.
      error_ = "byte " + ToHex(std::span<const uint8_t>(rx_.data(), 1)) + " is no H4 packet type";
      return std::nullopt;
  }
  if (!fill(1 + hdr, deadline)) return std::nullopt;
  // The reader points into rx_, so it is made after the header fill and not used after the next
  // one, which may move the buffer.
  hvp::ByteReader r(rx_.data() + 1, hdr);
  size_t len = 0;
  switch (rx_[0]) {
    case kH4Command: r.skip(2); len = r.u8(); break;
    case kH4Acl: r.skip(2); len = r.u16le(); break;
    case kH4Sco: r.skip(2); len = r.u8(); break;
    default: r.skip(1); len = r.u8(); break;
  }
  // For 04 0e 04 01 03 0c 00 the header is 2 bytes and the length 4, so 7 bytes are needed.
  if (!fill(1 + hdr + len, deadline)) return std::nullopt;
  H4Packet p;
  p.type = rx_[0];
  auto end = rx_.begin() + static_cast<std::ptrdiff_t>(1 + hdr + len);
  p.body.assign(rx_.begin() + 1, end);
  rx_.erase(rx_.begin(), end);
  return p;
}

// Packets read on the way are dropped, not kept for later calls. A Command Status that reports a
// failure also ends the wait, so the caller must check the status.
std::optional<H4Packet> H4Pty::wait_command_done(uint16_t opcode, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char op[8];
  std::snprintf(op, sizeof op, "0x%04x", opcode);
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      error_ = std::string("no Command Complete/Status for opcode ") + op + " in time";
      return std::nullopt;
    }
    auto p = read_packet(left);
    if (!p) return std::nullopt;
    if (p->type != kH4Event) continue;
    hvp::ByteReader r(p->body);
    uint8_t code = r.u8();
    r.skip(1);
    if (code == 0x0e) {  // Command Complete: ncmd, opcode
      r.skip(1);
    } else if (code == 0x0f) {  // Command Status: status, ncmd, opcode
      r.skip(2);
    } else {
      continue;
    }
    // The ok() test rejects an event too short to hold an opcode.
    if (r.u16le() == opcode && r.ok()) return p;
  }
}

}  // namespace hvp::test
