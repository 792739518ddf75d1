// Talks to a controller over an H4 serial line (a pty from the sandbox):
// sends HCI Reset, Read Local Version Information and Read BD_ADDR and
// prints what goes out and what comes back. Exit 0 when every command
// completed with status 0.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/gki/byte_io.h"
#include "tests/support/h4_pty.h"

namespace {

using hvp::test::H4Pty;
using hvp::test::ToHex;
using std::chrono::milliseconds;

// Each entry is sent as a command without parameters; the name only labels the output and error
// lines.
struct Probe {
  uint16_t opcode;
  const char* name;
};

constexpr Probe kProbes[] = {
    {0x0c03, "HCI Reset"},
    {0x1001, "Read Local Version Information"},
    {0x1009, "Read BD_ADDR"},
};

// What the return parameters say, for the commands above.
std::string describe(uint16_t opcode, hvp::ByteReader r) {
  char buf[160];
  uint8_t status = r.u8();
  // Reset returns nothing but a status, and after a failure only the status is reported, so
  // neither case reads further.
  if (status != 0 || opcode == 0x0c03) {
    std::snprintf(buf, sizeof buf, "status 0x%02x", status);
  } else if (opcode == 0x1001) {
    uint8_t hci = r.u8();
    uint16_t rev = r.u16le();
    uint8_t lmp = r.u8();
    uint16_t manuf = r.u16le();
    uint16_t sub = r.u16le();
    std::snprintf(buf, sizeof buf,
                  "status 0x00, HCI version 0x%02x revision 0x%04x, LMP version 0x%02x subversion 0x%04x, "
                  "manufacturer 0x%04x",
                  hci, rev, lmp, sub, manuf);
  } else {
    uint8_t a[6];
    // The address arrives lowest byte first: 66 55 44 33 22 11 is printed as 11:22:33:44:55:66.
    r.bytes_reversed(a, sizeof a);
    std::snprintf(buf, sizeof buf, "status 0x00, BD_ADDR %02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3],
                  a[4], a[5]);
  }
  // One check here covers all the reads above. A short reply is marked in the text but does not
  // itself count as a failure in main.
  return r.ok() ? buf : std::string(buf) + " (return parameters too short)";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s PTY\n", argv[0]);
    return 2;
  }
  H4Pty line;
  if (!line.open(argv[1])) {
    std::fprintf(stderr, "h4_probe: %s\n", line.error().c_str());
    return 1;
  }
  std::printf("h4_probe: talking H4 on %s\n", argv[1]);
  int failures = 0;
  for (const Probe& p : kProbes) {
    // Packet type, two opcode bytes low byte first, then a zero parameter length: Read BD_ADDR
    // goes out as 01 09 10 00.
    uint8_t cmd[4];
    hvp::ByteWriter w(cmd, sizeof cmd);
    w.u8(hvp::test::kH4Command);
    w.u16le(p.opcode);
    w.u8(0);
    std::printf("> %-40s %s\n", ToHex(w.written()).c_str(), p.name);
    if (!line.write(w.written())) {
      std::fprintf(stderr, "h4_probe: %s\n", line.error().c_str());
      return 1;
    }
    // A timeout ends the run at once, while a bad status is only counted and the next command
    // still goes out.
    auto ev = line.wait_command_done(p.opcode, milliseconds(3000));
    if (!ev) {
      std::fprintf(stderr, "h4_probe: %s: %s\n", p.name, line.error().c_str());
      return 1;
    }
    hvp::ByteReader r(ev->body);
    uint8_t code = r.u8();
    r.skip(1);
    std::string what;
    if (code == 0x0e) {
      r.skip(3);  // ncmd, opcode
      what = "Command Complete, " + describe(p.opcode, r.sub(r.remaining()));
      // Event code, length, ncmd and the two opcode bytes fill body[0] to body[4], so the status
      // is body[5] and needs at least six bytes.
      if (ev->body.size() < 6 || ev->body[5] != 0) ++failures;
    } else {
      uint8_t status = r.u8();
      char b[48];
      std::snprintf(b, sizeof b, "Command Status 0x%02x", status);
      what = b;
      // Counted even when the status is 0, since that means only that the command is pending, not
      // completed.
      ++failures;
    }
    std::printf("< %-40s %s\n", ToHex(ev->wire()).c_str(), what.c_str());
  }
  // Flushed first so that the buffered report comes before the stderr summary when both share one
  // destination.
  std::fflush(stdout);
  if (failures != 0) {
    std::fprintf(stderr, "h4_probe: %d command(s) failed\n", failures);
    return 1;
  }
  return 0;
}
