/*
 * Acts as a Bluetooth controller on the far side of a pseudo-terminal, and also supplies a small
 * host end, H4HostPort, to talk to one. Bytes from the host are cut into H4 packets and recorded;
 * a command is then answered by the first matching rule, passed on to a btvirt socket, or given a
 * default answer. Answers are timed actions in schedule_, which the thread in run() executes into
 * output buffers and flushes when the descriptors allow. That thread alone uses the buffers and
 * reassemblers, while rules, schedule, record and counters are shared under mu_, with cv_ waking
 * the waiting tests. The constructor starts the thread last, and only when all the setup has
 * worked.
 */
#include "tests/support/fake_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/gki/byte_io.h"
#include "runtime/hci/hci_events.h"

namespace hvp::test {

namespace {

using Clock = std::chrono::steady_clock;

// Output waiting for a reader that never comes must not grow without end.
constexpr size_t kMaxPendingOut = 16u << 20;
// Microseconds from 0 AD to 1970 as btsnoop counts them.
constexpr uint64_t kBtsnoopEpochUs = 0x00DCDDB30F2F8000ULL;

// Wall time is for the capture files only; deadlines and schedules use the steady clock, which
// does not jump.
int64_t wall_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts the bytes after the type byte, length field included. 0 means an unknown type, which
// H4Reassembler takes as a stray byte.
size_t header_len(uint8_t type) {
  switch (type) {
    case h4::kCommand: return 3;
    case h4::kAcl: return 4;
    case h4::kSco: return 3;
    case h4::kEvent: return 2;
    default: return 0;
  }
}

struct SpeedPair {
  uint32_t bps;
  speed_t code;
};
// Used in both directions. A rate that is not listed becomes B0 one way and 0 the other, and
// callers treat both as "not known".
constexpr SpeedPair kSpeeds[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Raw mode is essential: the terminal layer would otherwise echo or translate bytes of the binary
// stream.
bool set_raw(int fd, uint32_t bps) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // An unlisted rate leaves the speed as it was and is not an error.
  if (speed_t s = bps_to_speed(bps); s != B0) cfsetspeed(&t, s);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// 0 stands for a closed descriptor, a failed query or an unlisted rate.
uint32_t fd_speed(int fd) {
  termios t{};
  if (fd < 0 || tcgetattr(fd, &t) != 0) return 0;
  return speed_to_bps(cfgetospeed(&t));
}

// The result starts with the H4 type byte. The length field is one byte, so callers keep params to
// 255 bytes or discard the result.
std::vector<uint8_t> build_event(uint8_t code, std::span<const uint8_t> params) {
  std::vector<uint8_t> out(3 + params.size());
  ByteWriter w(out.data(), out.size());
  w.u8(h4::kEvent);
  w.u8(code);
  w.u8(static_cast<uint8_t>(params.size()));
  w.bytes(params);
  return out;
}

void append_hex(std::string* s, std::span<const uint8_t> b, size_t limit) {
  char buf[4];
  for (size_t i = 0; i < b.size() && i < limit; ++i) {
    std::snprintf(buf, sizeof buf, " %02x", b[i]);
    *s += buf;
  }
  if (b.size() > limit) *s += " ...";
}

// Carries on after partial writes and signals. Any other failure, a full non-blocking descriptor
// included, ends it with part of the data possibly written.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

std::vector<uint8_t> btsnoop_header() {
  std::vector<uint8_t> h(16);
  ByteWriter w(h.data(), h.size());
  // The length is given because the magic's eighth byte is a zero, which a string function would
  // stop at.
  w.bytes(reinterpret_cast<const uint8_t*>("btsnoop\0"), 8);
  w.u32be(1);
  w.u32be(1002);  // H4: every record starts with its type byte
  return h;
}

// A record is 24 header bytes followed by the type byte and the packet.
std::vector<uint8_t> btsnoop_record(const FakePacket& p) {
  const uint32_t len = static_cast<uint32_t>(1 + p.data.size());
  std::vector<uint8_t> r(24 + len);
  ByteWriter w(r.data(), r.size());
  // Bit 0 marks controller to host, bit 1 marks commands and events: a command gives 2, an event
  // 3, ACL data from the host 0 and to the host 1.
  uint32_t flags = p.to_controller ? 0 : 1;
  if (p.type == h4::kCommand || p.type == h4::kEvent) flags |= 2;
  // Original and captured length are equal, as packets are not cut short.
  w.u32be(len);
  w.u32be(len);
  w.u32be(flags);
  w.u32be(0);
  w.u64be(static_cast<uint64_t>(p.wall_us) + kBtsnoopEpochUs);
  w.u8(p.type);
  w.bytes(p.data);
  return r;
}

}  // namespace

// ---- FakePacket -------------------------------------------------------------

uint16_t FakePacket::opcode() const {
  // 0 serves as "no opcode", for other packet types and for data too short to hold one.
  if (type != h4::kCommand) return 0;
  ByteReader r(data);
  uint16_t op = r.u16le();
  return r.ok() ? op : 0;
}

uint8_t FakePacket::event_code() const {
  return type == h4::kEvent && !data.empty() ? data[0] : 0;
}

// The whole 16-bit field comes back, flag bits included; mask with 0x0FFF to compare plain
// handles.
uint16_t FakePacket::handle() const {
  if (type != h4::kAcl && type != h4::kSco) return 0;
  ByteReader r(data);
  uint16_t h = r.u16le();
  return r.ok() ? h : 0;
}

// A view into `data`, valid only while the packet lives and is not changed. Empty for unknown
// types and for cut-off headers.
std::span<const uint8_t> FakePacket::payload() const {
  size_t h = header_len(type);
  if (h == 0 || data.size() < h) return {};
  return std::span<const uint8_t>(data).subspan(h);
}

std::vector<uint8_t> FakePacket::wire() const {
  std::vector<uint8_t> w;
  w.reserve(1 + data.size());
  w.push_back(type);
  w.insert(w.end(), data.begin(), data.end());
  return w;
}

// A Reset from the host prints as "H>C 01 03 0c 00"; after 48 data bytes the rest becomes "...".
std::string to_string(const FakePacket& p) {
  std::string s = p.to_controller ? "H>C" : "C>H";
  uint8_t t = p.type;
  append_hex(&s, std::span<const uint8_t>(&t, 1), 1);
  append_hex(&s, p.data, 48);
  return s;
}

// ---- H4Reassembler ----------------------------------------------------------

void H4Reassembler::feed(std::span<const uint8_t> bytes,
                         const std::function<void(uint8_t, std::vector<uint8_t>&&)>& on_packet) {
  // State is kept between calls, so the input may be split anywhere. For the bytes 01 03 0C 00,
  // the 01 asks for a 3-byte header, whose last byte gives length 0, and the packet is complete.
  size_t i = 0;
  while (i < bytes.size()) {
    if (state_ == State::kType) {
      uint8_t b = bytes[i++];
      size_t h = header_len(b);
      // Unknown type bytes are skipped one by one and counted, until a byte that can start a
      // packet turns up.
      if (h == 0) {
        ++stray_;
        continue;
      }
      type_ = b;
      buf_.clear();
      need_ = h;
      state_ = State::kHeader;
      continue;
    }
    // Takes what the current part still needs, or all there is if that is less.
    size_t n = std::min(need_, bytes.size() - i);
    buf_.insert(buf_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
    need_ -= n;
    if (need_ != 0) continue;
    if (state_ == State::kHeader) {
      ByteReader r(buf_);
      size_t len = 0;
      // The length follows two bytes of handle in ACL data, where it is 16 bits wide, one byte in
      // events, and two bytes in commands and SCO data.
      switch (type_) {
        case h4::kAcl: r.skip(2); len = r.u16le(); break;
        case h4::kEvent: r.skip(1); len = r.u8(); break;
        default: r.skip(2); len = r.u8(); break;
      }
      // With length 0 there is no payload to wait for, so the packet is delivered now.
      if (len != 0) {
        need_ = len;
        state_ = State::kPayload;
        continue;
      }
    }
    // The state is reset and the buffer emptied before the callback runs, so the callback owns the
    // packet and the reassembler is ready for the next.
    state_ = State::kType;
    std::vector<uint8_t> done;
    done.swap(buf_);
    on_packet(type_, std::move(done));
  }
}

// ---- actions ----------------------------------------------------------------

Action complete(std::vector<uint8_t> return_params, uint8_t credits) {
  // The opcode is left open: execute fills in that of the command being answered unless the action
  // names another.
  Action a;
  a.kind = Action::Kind::kComplete;
  a.bytes = std::move(return_params);
  a.credits = credits;
  return a;
}

Action status(uint8_t st, uint8_t credits) {
  Action a;
  a.kind = Action::Kind::kStatus;
  a.status = st;
  a.credits = credits;
  return a;
}

Action event(uint8_t code, std::vector<uint8_t> params) {
  Action a;
  a.kind = Action::Kind::kSend;
  a.bytes = build_event(code, params);
  if (params.size() > 255) a.bytes.clear();  // cannot be framed: sends nothing
  return a;
}

Action hardware_error(uint8_t code) { return event(HCI_HARDWARE_ERROR_EVT, {code}); }

Action acl(uint16_t handle_flags, std::vector<uint8_t> payload) {
  Action a;
  a.kind = Action::Kind::kSend;
  // Longer than the 16-bit length can say: the action stays without bytes, and send_to_host counts
  // it as dropped.
  if (payload.size() > 0xFFFF) return a;
  a.bytes.resize(5 + payload.size());
  ByteWriter w(a.bytes.data(), a.bytes.size());
  w.u8(h4::kAcl);
  w.u16le(handle_flags);
  w.u16le(static_cast<uint16_t>(payload.size()));
  w.bytes(payload);
  return a;
}

Action sco(uint16_t handle, std::vector<uint8_t> payload) {
  Action a;
  a.kind = Action::Kind::kSend;
  // The SCO length is one byte; a longer payload leaves the action empty in the same way.
  if (payload.size() > 0xFF) return a;
  a.bytes.resize(4 + payload.size());
  ByteWriter w(a.bytes.data(), a.bytes.size());
  w.u8(h4::kSco);
  w.u16le(handle);
  w.u8(static_cast<uint8_t>(payload.size()));
  w.bytes(payload);
  return a;
}

Action raw(std::vector<uint8_t> h4_bytes) {
  Action a;
  a.kind = Action::Kind::kSend;
  // The bytes go out exactly as given, type byte included, so a test can send malformed or partial
  // packets.
  a.bytes = std::move(h4_bytes);
  return a;
}

// Passes on the command that triggered it, so it has an effect only in answer to a command and
// with btvirt connected.
Action forward() {
  Action a;
  a.kind = Action::Kind::kForward;
  return a;
}

// Changes only the rate the host is expected to use, not the terminal's own setting.
Action set_speed(uint32_t bps) {
  Action a;
  a.kind = Action::Kind::kSetSpeed;
  a.speed = bps;
  return a;
}

uint32_t speed_to_bps(unsigned code) {
  for (const auto& s : kSpeeds)
    if (s.code == code) return s.bps;
  return 0;
}

unsigned bps_to_speed(uint32_t bps) {
  for (const auto& s : kSpeeds)
    if (s.bps == bps) return s.code;
  return B0;
}

// ---- script parsing ---------------------------------------------------------

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "a;;b" gives three, and an empty string gives one. parse_script relies on
// this to count blank lines.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The extra step at i == s.size() emits the last part, which has no separator after it.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Splits at runs of white space and, unlike split, yields no empty parts.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(std::string_view t, uint32_t max, uint32_t* out) {
  // The prefix is dropped only when something follows it, so a bare "0x" fails at the 'x'.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  // Eight digits are the most 32 bits can hold, so the sum below cannot overflow.
  if (t.empty() || t.size() > 8) return false;
  uint32_t v = 0;
  for (char c : t) {
    int d = hex_digit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool parse_dec(std::string_view t, uint64_t max, uint64_t* out) {
  // Twelve digits stay far below the 64-bit limit, so the range check after the loop can be
  // trusted.
  if (t.empty() || t.size() > 12) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Takes pairs of digits without a prefix and appends to `out`. On failure the bytes read so far
// stay there, so callers throw the vector away.
bool parse_bytes(std::string_view t, std::vector<uint8_t>* out) {
  if (t.size() % 2 != 0) return false;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = hex_digit(t[i]);
    int lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Returns false so that a parser can report and leave in one statement; a null `err` means nobody
// wants the text.
bool fail(std::string* err, std::string msg) {
  if (err) *err = std::move(msg);
  return false;
}

// One action: kind, key=value options, positional values.
bool parse_action(std::string_view text, std::vector<Action>* out, bool* silent, std::string* err) {
  auto tok = tokens(text);
  if (tok.empty()) return fail(err, "empty action");
  std::string_view kind = tok[0];
  std::vector<std::string_view> pos;
  uint64_t delay = 0, credits = 1;
  std::optional<uint16_t> opcode;
  for (size_t i = 1; i < tok.size(); ++i) {
    std::string_view t = tok[i];
    // A word with '=' is an option and may stand anywhere after the kind; the others keep their
    // order as values.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
      pos.push_back(t);
      continue;
    }
    std::string_view k = t.substr(0, eq), v = t.substr(eq + 1);
    uint32_t h = 0;
    if (k == "delay") {
      if (!parse_dec(v, 3600000, &delay)) return fail(err, "bad delay: " + std::string(t));
    } else if (k == "credits") {
      if (!parse_dec(v, 255, &credits)) return fail(err, "bad credits: " + std::string(t));
    } else if (k == "opcode") {
      if (!parse_hex(v, 0xFFFF, &h)) return fail(err, "bad opcode: " + std::string(t));
      opcode = static_cast<uint16_t>(h);
    } else {
      return fail(err, "unknown option: " + std::string(t));
    }
  }
  // All values from `first` on are joined, so "01 02" and "0102" mean the same. Each word must
  // hold whole bytes.
  auto bytes_from = [&](size_t first, std::vector<uint8_t>* b) {
    for (size_t i = first; i < pos.size(); ++i)
      if (!parse_bytes(pos[i], b)) return fail(err, "bad bytes: " + std::string(pos[i]));
    return true;
  };
  auto need = [&](size_t n) {
    return pos.size() >= n ? true : fail(err, "missing value for " + std::string(kind));
  };
  uint32_t v = 0;
  Action a;
  std::vector<uint8_t> b;
  if (kind == "complete") {
    if (!bytes_from(0, &b)) return false;
    // A Command Complete spends 3 of its 255 parameter bytes on credits and opcode, which leaves
    // 252.
    if (b.size() > 252) return fail(err, "return parameters longer than 252 bytes");
    a = complete(std::move(b), static_cast<uint8_t>(credits));
  } else if (kind == "status") {
    if (!need(1) || pos.size() > 1) return fail(err, "status takes one status byte");
    if (!parse_hex(pos[0], 0xFF, &v)) return fail(err, "bad status: " + std::string(pos[0]));
    a = status(static_cast<uint8_t>(v), static_cast<uint8_t>(credits));
  } else if (kind == "event") {
    if (!need(1)) return false;
    if (!parse_hex(pos[0], 0xFF, &v)) return fail(err, "bad event code: " + std::string(pos[0]));
    if (!bytes_from(1, &b)) return false;
    if (b.size() > 255) return fail(err, "event parameters longer than 255 bytes");
    a = event(static_cast<uint8_t>(v), std::move(b));
  } else if (kind == "acl" || kind == "sco") {
    if (!need(1)) return false;
    if (!parse_hex(pos[0], 0xFFFF, &v)) return fail(err, "bad handle: " + std::string(pos[0]));
    if (!bytes_from(1, &b)) return false;
    if (kind == "sco" && b.size() > 255) return fail(err, "SCO payload longer than 255 bytes");
    a = kind == "acl" ? acl(static_cast<uint16_t>(v), std::move(b))
                      : sco(static_cast<uint16_t>(v), std::move(b));
  } else if (kind == "raw") {
    if (!bytes_from(0, &b)) return false;
    if (b.empty()) return fail(err, "raw needs bytes");
    a = raw(std::move(b));
  } else if (kind == "hwerror") {
    if (pos.size() > 1) return fail(err, "hwerror takes one code");
    if (!pos.empty() && !parse_hex(pos[0], 0xFF, &v)) return fail(err, "bad code: " + std::string(pos[0]));
    // Without a value the error code is 0.
    a = hardware_error(static_cast<uint8_t>(pos.empty() ? 0 : v));
  } else if (kind == "speed") {
    uint64_t bps = 0;
    if (pos.size() != 1 || !parse_dec(pos[0], 0xFFFFFFFF, &bps)) return fail(err, "speed takes a rate");
    a = set_speed(static_cast<uint32_t>(bps));
  } else if (kind == "forward") {
    if (!pos.empty()) return fail(err, "forward takes no values");
    a = forward();
  } else if (kind == "silent") {
    // Adds no action and only sets the flag, so parse_script_line can tell a wanted silence from a
    // forgotten answer.
    if (!pos.empty()) return fail(err, "silent takes no values");
    *silent = true;
    return true;
  } else {
    return fail(err, "unknown action: " + std::string(kind));
  }
  // In milliseconds after the previous action of the same line, as schedule_locked adds the delays
  // up.
  a.delay = milliseconds(delay);
  // Replaces the opcode of the answered command; execute looks at it for complete and status
  // actions only.
  if (opcode) a.opcode = opcode;
  out->push_back(std::move(a));
  return true;
}

}  // namespace

bool parse_script_line(std::string_view line, ScriptLine* out, std::string* err) {
  *out = ScriptLine{};
  // Everything after '#' is a comment, even behind an action.
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  line = trim(line);
  // A blank line succeeds with neither a rule nor a time set, which parse_script takes as nothing
  // to add.
  if (line.empty()) return true;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(err, "missing ':'");
  auto head = tokens(line.substr(0, colon));
  if (head.empty()) return fail(err, "missing 'on' or 'at'");
  std::vector<Action> actions;
  bool silent = false;
  for (std::string_view part : split(line.substr(colon + 1), ';')) {
    // Empty parts are allowed, so a line may end in ';'.
    if (trim(part).empty()) continue;
    if (!parse_action(part, &actions, &silent, err)) return false;
  }
  // Silence means a matching command gets no answer at all, which contradicts any other action.
  if (silent && !actions.empty()) return fail(err, "silent cannot be combined with other actions");
  if (!silent && actions.empty()) return fail(err, "no action (use 'silent' for none)");
  if (head[0] == "on") {
    if (head.size() < 2 || head.size() > 3) return fail(err, "on OPCODE[/MASK] [times=N]");
    Rule r;
    std::string_view op = head[1];
    uint32_t v = 0;
    if (size_t slash = op.find('/'); slash != std::string_view::npos) {
      if (!parse_hex(op.substr(slash + 1), 0xFFFF, &v)) return fail(err, "bad mask: " + std::string(op));
      r.mask = static_cast<uint16_t>(v);
      op = op.substr(0, slash);
    }
    if (!parse_hex(op, 0xFFFF, &v)) return fail(err, "bad opcode: " + std::string(op));
    // Matching compares the masked opcode, so the stored one is masked too. With 0xFC00/0xFC00 the
    // command 0xFC18 matches, because 0xFC18 & 0xFC00 is 0xFC00.
    r.opcode = static_cast<uint16_t>(v & r.mask);
    if (head.size() == 3) {
      uint64_t n = 0;
      // 0 is refused here because a rule with no uses left never matches.
      if (head[2].substr(0, 6) != "times=" || !parse_dec(head[2].substr(6), 1000000, &n) || n == 0)
        return fail(err, "bad times: " + std::string(head[2]));
      r.times = static_cast<int>(n);
    }
    r.actions = std::move(actions);
    out->rule = std::move(r);
    return true;
  }
  if (head[0] == "at") {
    uint64_t ms = 0;
    if (head.size() != 2 || !parse_dec(head[1], 3600000, &ms)) return fail(err, "at MS");
    out->at = milliseconds(ms);
    out->inject = std::move(actions);
    return true;
  }
  return fail(err, "line must start with 'on' or 'at'");
}

// Stops at the first bad line and names it, counting from 1. Lines parsed before it are already in
// `out`.
bool parse_script(std::string_view text, std::vector<ScriptLine>* out, std::string* err) {
  size_t n = 0;
  for (std::string_view line : split(text, '\n')) {
    ++n;
    ScriptLine sl;
    std::string e;
    if (!parse_script_line(line, &sl, &e)) {
      if (err) *err = "line " + std::to_string(n) + ": " + e;
      return false;
    }
    // Comments and blank lines add nothing, yet they were counted for the error text.
    if (sl.rule || sl.at) out->push_back(std::move(sl));
  }
  return true;
}

// ---- FakeController ---------------------------------------------------------

FakeController::FakeController(FakeControllerOptions opt) : opt_(std::move(opt)) {
  // What the host's rate is compared with, until a set_speed action changes it.
  ctrl_speed_ = opt_.speed;
  // Made first, because wake() needs the pipe from any thread once the controller runs.
  if (pipe2(wake_fd_, O_NONBLOCK | O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (!open_pty()) return;
  if (!opt_.btsnoop.empty()) {
    snoop_fd_ = ::open(opt_.btsnoop.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto h = btsnoop_header();
    if (snoop_fd_ < 0 || !write_all(snoop_fd_, h.data(), h.size())) {
      error_ = "btsnoop " + opt_.btsnoop + ": " + std::strerror(errno);
      return;
    }
  }
  if (!opt_.btvirt.empty() && !connect_btvirt()) return;
  // Last step: the code above writes its fields without a lock, which holds only while no second
  // thread exists.
  thread_ = std::thread([this] { run(); });
}

FakeController::~FakeController() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  // Without this the thread would notice stop_ only when its poll times out.
  wake();
  // The descriptors below are the thread's, so they are closed only after it has ended.
  if (thread_.joinable()) thread_.join();
  if (!opt_.link.empty() && !slave_path_.empty()) {
    char target[256];
    // The link is removed only if it still points at this terminal, as another controller may have
    // taken the path over. readlink adds no terminating zero, hence the explicit length.
    ssize_t n = readlink(opt_.link.c_str(), target, sizeof target - 1);
    if (n > 0 && slave_path_ == std::string(target, static_cast<size_t>(n))) unlink(opt_.link.c_str());
  }
  for (int fd : {master_fd_, slave_fd_, sock_fd_, wake_fd_[0], wake_fd_[1], snoop_fd_})
    if (fd >= 0) ::close(fd);
}

// Opens both ends. The slave stays open here for the whole life, so the master sees no hang-up
// when the host closes its end, and fd_speed can read the rate the host has set.
bool FakeController::open_pty() {
  master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master_fd_ < 0 || grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0 ||
      ptsname_r(master_fd_, name, sizeof name) != 0) {
    error_ = std::string("pty: ") + std::strerror(errno);
    return false;
  }
  slave_path_ = name;
  slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd_ < 0 || !set_raw(slave_fd_, opt_.speed) || fchmod(slave_fd_, opt_.slave_mode) != 0) {
    error_ = "pty slave " + slave_path_ + ": " + std::strerror(errno);
    return false;
  }
  // run() reads the master until nothing is left, which needs a descriptor that does not block.
  fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
  if (!opt_.link.empty()) {
    struct stat st {};
    // lstat also finds a link whose target is gone, such as one left by an earlier run. Only
    // symlinks are replaced; any other file is an error.
    if (lstat(opt_.link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        error_ = "link path exists and is not a symlink: " + opt_.link;
        return false;
      }
      unlink(opt_.link.c_str());
    }
    if (symlink(slave_path_.c_str(), opt_.link.c_str()) != 0) {
      error_ = "symlink " + opt_.link + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool FakeController::connect_btvirt() {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Leaves room for the terminating zero.
  if (opt_.btvirt.size() >= sizeof sa.sun_path) {
    error_ = "socket path too long: " + opt_.btvirt;
    return false;
  }
  std::memcpy(sa.sun_path, opt_.btvirt.c_str(), opt_.btvirt.size());
  // The server may not be listening yet, so connecting is repeated every 20 ms until the deadline.
  // At least one attempt is made even with a zero timeout.
  auto deadline = Clock::now() + opt_.connect_timeout;
  int last_errno = 0;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error_ = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      // Set only after connecting, so that connect itself can wait for its result.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      sock_fd_ = fd;
      sock_up_ = true;
      return true;
    }
    // Saved before close, which may change errno.
    last_errno = errno;
    ::close(fd);
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  error_ = "connect " + opt_.btvirt + ": " + std::strerror(last_errno);
  return false;
}

// A failed write is ignored: if the pipe is full, a wake-up is already waiting in it.
void FakeController::wake() {
  if (wake_fd_[1] >= 0) {
    uint8_t b = 1;
    (void)!::write(wake_fd_[1], &b, 1);
  }
}

void FakeController::add_rule(Rule r) {
  // Masked in the same way as the incoming opcode, or a rule with stray bits outside its mask
  // could never match.
  r.opcode &= r.mask;
  std::lock_guard<std::mutex> lk(mu_);
  // Rules are tried in the order they were added and the first usable match wins, so special cases
  // must come before general ones.
  rules_.push_back(std::move(r));
}

void FakeController::on(uint16_t opcode, std::vector<Action> actions, int times) {
  Rule r;
  r.opcode = opcode;
  r.actions = std::move(actions);
  r.times = times;
  add_rule(std::move(r));
}

void FakeController::handle(uint16_t opcode, Handler h, int times) { handle(opcode, 0xFFFF, std::move(h), times); }

void FakeController::handle(uint16_t opcode, uint16_t mask, Handler h, int times) {
  Rule r;
  r.opcode = opcode;
  r.mask = mask;
  // The handler runs on the controller's thread with mu_ released, so it may call back into this
  // object.
  r.handler = std::move(h);
  r.times = times;
  add_rule(std::move(r));
}

void FakeController::clear_rules() {
  std::lock_guard<std::mutex> lk(mu_);
  // Actions already scheduled still run.
  rules_.clear();
}

void FakeController::inject(std::vector<Action> actions) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // No command belongs to these actions, so forward does nothing, and complete or status use
    // opcode 0 unless one is given.
    schedule_locked(std::move(actions), {}, 0);
  }
  // The thread may be sleeping on a later deadline and must work it out again.
  wake();
}

void FakeController::apply(const std::vector<ScriptLine>& script) {
  for (const auto& l : script) {
    if (l.rule) add_rule(*l.rule);
    if (l.at && !l.inject.empty()) {
      std::vector<Action> acts = l.inject;
      // The times of "at" lines count from this call. Only the first action gets the offset, as
      // the following ones are timed from it.
      acts.front().delay += *l.at;
      inject(std::move(acts));
    }
  }
}

void FakeController::schedule_locked(std::vector<Action> actions, const std::vector<uint8_t>& command,
                                     uint16_t opcode) {
  // Call with mu_ held. Delays add up: 10, 0 and 5 ms become due at 10, 10 and 15 ms.
  auto t = Clock::now();
  for (auto& a : actions) {
    t += a.delay;
    Pending p;
    p.action = std::move(a);
    // Every action carries the command, because any of them may be a forward.
    p.command = command;
    p.cmd_opcode = opcode;
    // The sequence number keeps actions due at the same instant in the order they were scheduled.
    schedule_.emplace(Key{t, seq_++}, std::move(p));
  }
}

void FakeController::record(FakePacket&& p) {
  // Called without the lock and before the packet is stored, so the callback may use the
  // inspection methods but will not find this packet yet.
  if (opt_.on_packet) opt_.on_packet(p);
  if (snoop_fd_ >= 0) {
    auto rec = btsnoop_record(p);
    // A failed write ends the live capture; the controller itself goes on.
    if (!write_all(snoop_fd_, rec.data(), rec.size())) {
      ::close(snoop_fd_);
      snoop_fd_ = -1;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  // With a limit of 0 nothing is kept and each packet counts as dropped.
  if (opt_.max_record == 0) {
    ++dropped_;
  } else {
    if (record_.size() >= opt_.max_record) {
      // A quarter goes at once, so the costly erase at the front is rare: a limit of 1000 sheds
      // 250. Limits below 4 would give 0, hence at least 1.
      size_t n = std::max<size_t>(1, opt_.max_record / 4);
      record_.erase(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(n));
      // Counts the packets removed from the front, so that wait_received can hold on to absolute
      // positions.
      record_base_ += n;
      dropped_ += n;
    }
    record_.push_back(std::move(p));
  }
  cv_.notify_all();
}

void FakeController::send_to_host(std::vector<uint8_t> h4) {
  // Empty: an action that could not be framed (over-long parameters).
  if (h4.empty() || host_out_.size() - host_off_ + h4.size() > kMaxPendingOut) {
    std::lock_guard<std::mutex> lk(mu_);
    ++dropped_;
    return;
  }
  // The packet is recorded when it is queued, which can be before the host reads it.
  FakePacket p;
  p.type = h4[0];
  p.data.assign(h4.begin() + 1, h4.end());
  p.to_controller = false;
  p.at = Clock::now();
  p.wall_us = wall_now_us();
  host_out_.insert(host_out_.end(), h4.begin(), h4.end());
  record(std::move(p));
}

// Cuts the host's packet into pieces btvirt can take, since the host was told another buffer size.
// With a ctrl_mtu_ of 192, a payload of 1000 becomes five pieces of 192 and one of 40.
void FakeController::carry_host_acl(const std::vector<uint8_t>& data) {
  if (data.size() < 4) return;
  const uint16_t hf = static_cast<uint16_t>(data[0] | data[1] << 8);
  const uint16_t handle = hf & 0x0FFF;
  const std::span<const uint8_t> payload(data.data() + 4, data.size() - 4);
  // At least 1, or the loop would make no progress before btvirt's size is known.
  const size_t piece = std::max<size_t>(1, ctrl_mtu_);
  size_t at = 0;
  // A do loop, because an empty payload must still produce one piece.
  do {
    const size_t n = std::min(piece, payload.size() - at);
    // The first piece keeps the host's boundary flag, the others continue it.
    const uint16_t flags = at == 0 ? hf : static_cast<uint16_t>((hf & 0xCFFF) | 0x1000);
    std::vector<uint8_t> h4{h4::kAcl, static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                            static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    h4.insert(h4.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
              payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    // The last piece is marked so that the host gets one completion for its packet, however many
    // pieces it became.
    acl_wait_.push_back({handle, std::move(h4), at == payload.size()});
  } while (at < payload.size());
  pump_acl();
}

void FakeController::pump_acl() {
  // ctrl_free_ counts btvirt's free buffers; pieces wait their turn here until one is free.
  while (ctrl_free_ > 0 && !acl_wait_.empty() && sock_fd_ >= 0) {
    AclPiece w = std::move(acl_wait_.front());
    acl_wait_.pop_front();
    if (sock_out_.size() - sock_off_ + w.h4.size() > kMaxPendingOut) {
      std::lock_guard<std::mutex> lk(mu_);
      ++dropped_;
      continue;
    }
    sock_out_.insert(sock_out_.end(), w.h4.begin(), w.h4.end());
    --ctrl_free_;
    // Completions carry only counts, so each link keeps its sent pieces in order to know which one
    // a count refers to.
    acl_held_[w.handle].push_back(w.last);
  }
}

// btvirt's events that own_acl_buffers answers for: its buffer size is
// noted and the host's given instead; its completions are turned into the
// host's. True when the event is taken (not passed on as it is).
bool FakeController::ctrl_event_taken(const std::vector<uint8_t>& data) {
  if (data.size() < 2) return false;
  const uint8_t code = data[0];
  // A successful reply to command 0x1005, long enough for its fields. `data` has no type byte: the
  // opcode is at 3 and 4, the status at 5.
  if (code == HCI_COMMAND_COMPLETE_EVT && data.size() >= 2 + 3 + 8 && data[3] == 0x05 && data[4] == 0x10 &&
      data[5] == 0x00) {
    ctrl_mtu_ = static_cast<uint16_t>(data[6] | data[7] << 8);
    // A count of 0 would stop all ACL data, so at least one buffer is assumed.
    ctrl_total_ = std::max<uint16_t>(1, static_cast<uint16_t>(data[9] | data[10] << 8));
    ctrl_free_ = ctrl_total_;
    // params starts two bytes into data, so the ACL length is at 4 and 5 and the ACL buffer count
    // at 7 and 8. The SCO fields stay as btvirt gave them.
    std::vector<uint8_t> params(data.begin() + 2, data.end());
    params[4] = static_cast<uint8_t>(opt_.acl_mtu);
    params[5] = static_cast<uint8_t>(opt_.acl_mtu >> 8);
    params[7] = static_cast<uint8_t>(opt_.acl_buffers);
    params[8] = static_cast<uint8_t>(opt_.acl_buffers >> 8);
    send_to_host(build_event(HCI_COMMAND_COMPLETE_EVT, params));
    return true;
  }
  if (code == 0x13 && data.size() >= 3) {  // Number Of Completed Packets
    const size_t n = data[2];
    // Each entry is four bytes, handle and count; the second condition stops at a list shorter
    // than its stated number.
    for (size_t i = 0; i < n && 3 + 4 * i + 4 <= data.size(); ++i) {
      const uint16_t handle = static_cast<uint16_t>(data[3 + 4 * i] | data[4 + 4 * i] << 8) & 0x0FFF;
      const uint16_t count = static_cast<uint16_t>(data[5 + 4 * i] | data[6 + 4 * i] << 8);
      auto& held = acl_held_[handle];
      for (uint16_t k = 0; k < count; ++k) {
        // Never above the total, even if btvirt reports more packets than were sent.
        if (ctrl_free_ < ctrl_total_) ++ctrl_free_;
        if (held.empty()) continue;
        // The host's packet is done when its last piece is. Six pieces with only the sixth marked
        // make one completed packet.
        if (held.front()) ++acl_done_[handle];
        held.pop_front();
      }
    }
    // Comes before the check below, which must see what is still waiting after the freed buffers
    // have been used.
    pump_acl();
    // As common controllers do, the packets of a burst are reported
    // together: once nothing more of the link's is on its way, or once half
    // the buffers are done (so that a host filling them all goes on).
    const size_t half = std::max<size_t>(1, opt_.acl_buffers / 2);
    // The first byte counts the entries and grows as handles are added.
    std::vector<uint8_t> out{0};
    for (auto it = acl_done_.begin(); it != acl_done_.end();) {
      const uint16_t handle = it->first;
      const auto h = acl_held_.find(handle);
      const bool drained = (h == acl_held_.end() || h->second.empty()) &&
                           std::none_of(acl_wait_.begin(), acl_wait_.end(),
                                        [handle](const AclPiece& w) { return w.handle == handle; });
      if (!drained && it->second < half) {
        ++it;
        continue;
      }
      ++out[0];
      for (uint16_t x : {handle, it->second}) {
        out.push_back(static_cast<uint8_t>(x));
        out.push_back(static_cast<uint8_t>(x >> 8));
      }
      it = acl_done_.erase(it);
    }
    // If no link is ready to report, the event is still taken and the counts stay in acl_done_ for
    // later.
    if (out[0] != 0) send_to_host(build_event(0x13, out));
    return true;
  }
  if (code == 0x05 && data.size() >= 6 && data[2] == 0x00) {  // Disconnection Complete
    const uint16_t handle = static_cast<uint16_t>(data[3] | data[4] << 8) & 0x0FFF;
    // What btvirt held for the link is gone with it, and so are its credits.
    auto it = acl_held_.find(handle);
    if (it != acl_held_.end()) {
      // Added up as size_t and capped at the total, so the 16-bit count cannot wrap.
      ctrl_free_ = static_cast<uint16_t>(std::min<size_t>(ctrl_total_, ctrl_free_ + it->second.size()));
      acl_held_.erase(it);
    }
    acl_done_.erase(handle);
    std::erase_if(acl_wait_, [handle](const AclPiece& w) { return w.handle == handle; });
    // The buffers just freed may let data of other links go.
    pump_acl();
  }
  // The host still needs the disconnection event, so it is passed on although it was used here.
  return false;
}

void FakeController::on_ctrl_packet(uint8_t type, std::vector<uint8_t>&& data) {
  if (opt_.own_acl_buffers && type == h4::kEvent && ctrl_event_taken(data)) return;
  std::vector<uint8_t> h4;
  h4.reserve(1 + data.size());
  h4.push_back(type);
  h4.insert(h4.end(), data.begin(), data.end());
  send_to_host(std::move(h4));
}

void FakeController::on_host_packet(uint8_t type, std::vector<uint8_t>&& data) {
  FakePacket p;
  p.type = type;
  p.data = std::move(data);
  p.to_controller = true;
  p.at = Clock::now();
  p.wall_us = wall_now_us();
  // Read from the terminal at this moment, so it is the rate set when the packet is handled.
  p.host_speed = fd_speed(slave_fd_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    stray_ = host_rx_.stray_bytes();  // before the packet shows, for waiters
    // An unknown rate is not counted, only a known one that differs from what the controller
    // expects.
    if (p.host_speed != 0 && p.host_speed != ctrl_speed_) ++mismatches_;
  }
  const bool pass = sock_fd_ >= 0;
  // What passes through goes out at once, so the stream keeps its order.
  auto pass_on = [this](const std::vector<uint8_t>& w) {
    if (sock_out_.size() - sock_off_ + w.size() > kMaxPendingOut) {
      std::lock_guard<std::mutex> lk(mu_);
      ++dropped_;
      return;
    }
    sock_out_.insert(sock_out_.end(), w.begin(), w.end());
  };
  // Rules apply to commands only. Other packets are recorded and, with btvirt connected, passed
  // on.
  if (type != h4::kCommand) {
    if (pass && type == h4::kAcl && opt_.own_acl_buffers) carry_host_acl(p.data);
    else if (pass) pass_on(p.wire());
    record(std::move(p));
    return;
  }
  const uint16_t op = p.opcode();
  bool matched = false;
  std::vector<Action> actions;
  Handler handler;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& r : rules_) {
      // A used-up rule is skipped, so a later rule for the same opcode can take over.
      if ((op & r.mask) != r.opcode || r.times == 0) continue;
      // A negative count is not reduced and so never runs out.
      if (r.times > 0) --r.times;
      matched = true;
      // Copied, because it is called after the lock is released and the rule may be gone by then.
      if (r.handler) handler = r.handler;
      else actions = r.actions;
      break;
    }
  }
  // Both copies are taken before record() moves the packet away.
  std::vector<uint8_t> cmd = p.wire();
  FakePacket copy = p;
  // The command is recorded before its answer is scheduled, so the record shows them in that
  // order.
  record(std::move(p));
  if (handler) actions = handler(copy);
  // A match without actions stays silent: btvirt does not get the command and no default answer is
  // made. To pass a matched command on, the rule needs a forward action.
  if (!matched) {
    if (pass) {
      if (op == 0x0C03 && opt_.own_acl_buffers) {  // Reset: btvirt holds nothing after it
        acl_wait_.clear();
        acl_held_.clear();
        acl_done_.clear();
        ctrl_free_ = ctrl_total_;
      }
      pass_on(cmd);
    } else if (opt_.defaults) {
      actions = default_answer(copy);
    }
  }
  if (actions.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  schedule_locked(std::move(actions), cmd, op);
}

std::vector<Action> FakeController::default_answer(const FakePacket& cmd) const {
  const uint16_t op = cmd.opcode();
  // The top 6 bits are the command group: 0x0C14 >> 10 is 3.
  const uint8_t ogf = static_cast<uint8_t>(op >> 10);
  const uint8_t cr = opt_.credits;
  auto params = cmd.payload();
  // A success status followed by the first n command bytes, with zeros for those the command
  // lacks; most replies that repeat a handle or an address are made this way.
  auto first = [&](size_t n) {
    std::vector<uint8_t> v{0x00};
    for (size_t i = 0; i < n; ++i) v.push_back(i < params.size() ? params[i] : 0);
    return v;
  };
  auto plus_zeros = [](std::vector<uint8_t> v, size_t n) {
    v.insert(v.end(), n, 0);
    return v;
  };
  auto u16 = [](std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  };

  // Vendor commands share one configurable status, since their replies cannot be known here.
  if (ogf == 0x3F) return {complete({opt_.vendor_status}, cr)};
  switch (op) {
    // Commands a controller answers with Command Status; the completing
    // event is the test's to script.
    case 0x0401: case 0x0405: case 0x0406: case 0x0407: case 0x0409: case 0x040A:
    case 0x040F: case 0x0411: case 0x0413: case 0x0415: case 0x0417: case 0x0419:
    case 0x041B: case 0x041C: case 0x041D: case 0x041F: case 0x0428: case 0x0429:
    case 0x042A: case 0x0435: case 0x0436: case 0x0437: case 0x0438: case 0x0439:
    case 0x043A: case 0x043C: case 0x0801: case 0x0803: case 0x0804: case 0x0805:
    case 0x0806: case 0x0807: case 0x080B: case 0x0810:
      return {status(0x00, cr)};
    case 0x0C35:  // Host Number Of Completed Packets: never answered
      return {};
    case 0x1001: {
      std::vector<uint8_t> v{0x00, opt_.hci_version};
      u16(v, 0x0000);
      v.push_back(opt_.hci_version);
      u16(v, 0x05F1);
      u16(v, 0x0001);
      return {complete(v, cr)};
    }
    // Reports every command bit as supported.
    case 0x1002: {
      std::vector<uint8_t> v{0x00};
      v.insert(v.end(), 64, 0xFF);
      return {complete(v, cr)};
    }
    case 0x1003: {
      std::vector<uint8_t> v{0x00};
      v.insert(v.end(), opt_.features.begin(), opt_.features.end());
      return {complete(v, cr)};
    }
    // Repeats the page asked for and names page 1 as the last. Page 0 holds the configured
    // features, the others are empty.
    case 0x1004: {
      uint8_t page = params.empty() ? 0 : params[0];
      std::vector<uint8_t> v{0x00, page, 0x01};
      if (page == 0) v.insert(v.end(), opt_.features.begin(), opt_.features.end());
      else v.insert(v.end(), 8, 0);
      return {complete(v, cr)};
    }
    case 0x1005: {
      std::vector<uint8_t> v{0x00};
      u16(v, opt_.acl_mtu);
      v.push_back(opt_.sco_mtu);
      u16(v, opt_.acl_buffers);
      u16(v, opt_.sco_buffers);
      return {complete(v, cr)};
    }
    case 0x1009: {
      std::vector<uint8_t> v{0x00};
      // The address goes out reversed, as HCI sends the least significant byte first.
      v.insert(v.end(), opt_.bd_addr.rbegin(), opt_.bd_addr.rend());
      return {complete(v, cr)};
    }
    case 0x100A: {
      std::vector<uint8_t> v{0x00};
      u16(v, opt_.acl_mtu);
      u16(v, opt_.acl_mtu);
      u16(v, opt_.acl_buffers);
      return {complete(v, cr)};
    }
    case 0x0C14: {
      std::vector<uint8_t> v{0x00};
      v.resize(1 + 248, 0);
      // At most 247 bytes are copied into the 248-byte field, so the name always ends in a zero.
      std::memcpy(v.data() + 1, opt_.name.data(), std::min<size_t>(opt_.name.size(), 247));
      return {complete(v, cr)};
    }
    case 0x0C0D: {  // Read Stored Link Key: max keys, none read
      std::vector<uint8_t> v{0x00};
      u16(v, 16);
      u16(v, 0);
      return {complete(v, cr)};
    }
    case 0x0C11: return {complete({0x00, params.empty() ? uint8_t{0} : params[0]}, cr)};
    case 0x0C12: return {complete({0x00, 0x00, 0x00}, cr)};
    case 0x0C17: return {complete({0x00, 0x00, 0x20}, cr)};
    case 0x0C1B: return {complete({0x00, 0x00, 0x08, 0x12, 0x00}, cr)};
    case 0x0C1D: return {complete({0x00, 0x00, 0x10, 0x12, 0x00}, cr)};
    case 0x0C23: return {complete({0x00, 0x00, 0x1F, 0x00}, cr)};
    case 0x0C25: return {complete({0x00, 0x60, 0x00}, cr)};
    case 0x0C57: return {complete(plus_zeros({0x00}, 32), cr)};
    case 0x0C58: return {complete({0x00, 0x00}, cr)};
    case 0x0C08: return {complete(first(2), cr)};  // Flush: handle
    case 0x0809: return {complete(plus_zeros(first(2), 1), cr)};  // Role Discovery
    case 0x080C: return {complete(plus_zeros(first(2), 2), cr)};  // Read Link Policy
    case 0x1401: return {complete(plus_zeros(first(2), 2), cr)};  // Failed Contact Counter
    case 0x1403: return {complete({0x00, params.size() > 0 ? params[0] : uint8_t{0},
                                   params.size() > 1 ? params[1] : uint8_t{0}, 0xFF}, cr)};
    case 0x1405: return {complete(plus_zeros(first(2), 1), cr)};  // Read RSSI
    default: break;
  }
  // Other link-control commands (replies, cancels) return the address they
  // were given; link-policy and status commands the handle.
  if (ogf == 0x01) return {complete(params.size() >= 6 ? first(6) : first(0), cr)};
  if (ogf == 0x02 || ogf == 0x05) return {complete(params.size() >= 2 ? first(2) : first(0), cr)};
  // Any other command gets a bare success, so the host can go on.
  return {complete({0x00}, cr)};
}

// Runs without mu_ held, because send_to_host and the counters take it themselves.
void FakeController::execute(const Pending& p) {
  const Action& a = p.action;
  switch (a.kind) {
    case Action::Kind::kComplete: {
      // An opcode set in the action lets a test answer with the wrong command.
      uint16_t op = a.opcode.value_or(p.cmd_opcode);
      if (a.bytes.size() > 252) {
        std::lock_guard<std::mutex> lk(mu_);
        ++dropped_;
        return;
      }
      std::vector<uint8_t> params{a.credits, static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8)};
      params.insert(params.end(), a.bytes.begin(), a.bytes.end());
      send_to_host(build_event(HCI_COMMAND_COMPLETE_EVT, params));
      return;
    }
    case Action::Kind::kStatus: {
      uint16_t op = a.opcode.value_or(p.cmd_opcode);
      const uint8_t params[] = {a.status, a.credits, static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8)};
      send_to_host(build_event(HCI_COMMAND_STATUS_EVT, params));
      return;
    }
    case Action::Kind::kSend:
      send_to_host(a.bytes);
      return;
    case Action::Kind::kForward:
      // Injected actions have no command, and btvirt may have gone since the action was scheduled.
      if (sock_fd_ >= 0 && !p.command.empty()) {
        if (sock_out_.size() - sock_off_ + p.command.size() > kMaxPendingOut) {
          std::lock_guard<std::mutex> lk(mu_);
          ++dropped_;
          return;
        }
        sock_out_.insert(sock_out_.end(), p.command.begin(), p.command.end());
      }
      return;
    case Action::Kind::kSetSpeed: {
      std::lock_guard<std::mutex> lk(mu_);
      // Later packets are compared with the new rate. Placed after a complete, it models a
      // controller that answers first and switches then.
      ctrl_speed_ = a.speed;
      return;
    }
  }
}

void FakeController::flush_fd(int fd, std::vector<uint8_t>& out, size_t& off) {
  while (fd >= 0 && off < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test.
    ssize_t n = fd == sock_fd_ ? ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL)
                               : ::write(fd, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // On EAGAIN the rest stays queued until poll reports room.
    if (n <= 0) {
      // A broken socket is closed for good and its output discarded; the terminal side keeps
      // working without btvirt.
      if (n < 0 && errno != EAGAIN && fd == sock_fd_) {
        ::close(sock_fd_);
        sock_fd_ = -1;
        std::lock_guard<std::mutex> lk(mu_);
        sock_up_ = false;
        out.clear();
        off = 0;
      }
      return;
    }
    off += static_cast<size_t>(n);
  }
  if (off == out.size()) {
    out.clear();
    off = 0;
  } else if (off > (1u << 20)) {
    // Sent bytes are cut away only after more than 1 MiB of them, so the remaining data is not
    // moved at every write.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
  }
}

void FakeController::run() {
  uint8_t buf[4096];
  auto host_cb = [this](uint8_t t, std::vector<uint8_t>&& d) { on_host_packet(t, std::move(d)); };
  auto ctrl_cb = [this](uint8_t t, std::vector<uint8_t>&& d) { on_ctrl_packet(t, std::move(d)); };
  for (;;) {
    // The thread looks round at least this often, even if nothing wakes it.
    int timeout_ms = 200;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
      if (!schedule_.empty()) {
        auto d = std::chrono::duration_cast<milliseconds>(schedule_.begin()->first.first - Clock::now());
        // The cast drops fractions, so 1 is added: with 0.4 ms left poll waits 1 ms instead of
        // spinning at 0. Overdue actions give 0.
        timeout_ms = static_cast<int>(std::clamp<int64_t>(d.count() + 1, 0, 200));
      }
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake_fd_[0], POLLIN, 0};
    // POLLOUT is asked for only with output waiting, as a writable descriptor would otherwise make
    // poll return at once every time.
    fds[n++] = {master_fd_, static_cast<short>(POLLIN | (host_out_.empty() ? 0 : POLLOUT)), 0};
    if (sock_fd_ >= 0)
      fds[n++] = {sock_fd_, static_cast<short>(POLLIN | (sock_out_.empty() ? 0 : POLLOUT)), 0};
    int rc = poll(fds, n, timeout_ms);
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      while (::read(wake_fd_[0], buf, sizeof buf) > 0) {
      }
    }
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      // Reads until the master is empty; packets may be split between reads, as the reassembler
      // keeps the state.
      for (;;) {
        ssize_t k = ::read(master_fd_, buf, sizeof buf);
        if (k <= 0) break;
        host_rx_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(k)), host_cb);
      }
      std::lock_guard<std::mutex> lk(mu_);
      stray_ = host_rx_.stray_bytes();
    }
    // The third entry exists only if the socket was open when the list was built.
    if (rc > 0 && n > 2 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        ssize_t k = ::read(sock_fd_, buf, sizeof buf);
        if (k > 0) {
          ctrl_rx_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(k)), ctrl_cb);
          continue;
        }
        // End of stream or a real error. EAGAIN only means that all has been read.
        if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(sock_fd_);
          sock_fd_ = -1;
          sock_out_.clear();
          sock_off_ = 0;
          std::lock_guard<std::mutex> lk(mu_);
          sock_up_ = false;
        }
        break;
      }
    }
    // Takes due actions one at a time and releases the lock before each runs. Actions added
    // meanwhile are found if they are due.
    for (;;) {
      Pending p;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (schedule_.empty() || schedule_.begin()->first.first > Clock::now()) break;
        p = std::move(schedule_.begin()->second);
        schedule_.erase(schedule_.begin());
        // Set while the action is already off the schedule, so wait_idle does not take the empty
        // schedule for the end.
        busy_ = true;
      }
      execute(p);
    }
    flush_fd(master_fd_, host_out_, host_off_);
    flush_fd(sock_fd_, sock_out_, sock_off_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Still busy while queued output is unwritten, so wait_idle also covers the flushing.
      busy_ = !host_out_.empty() || !sock_out_.empty();
      cv_.notify_all();
    }
  }
}

// ---- inspection -------------------------------------------------------------

std::vector<FakePacket> FakeController::packets() const {
  // Copies under the lock, so the result stays valid while the thread goes on recording.
  std::lock_guard<std::mutex> lk(mu_);
  return record_;
}

std::vector<FakePacket> FakeController::received() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<FakePacket> out;
  for (const auto& p : record_)
    if (p.to_controller) out.push_back(p);
  return out;
}

std::vector<FakePacket> FakeController::commands(uint16_t opcode) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<FakePacket> out;
  for (const auto& p : record_)
    if (p.to_controller && p.type == h4::kCommand && p.opcode() == opcode) out.push_back(p);
  return out;
}

size_t FakeController::received_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(std::count_if(record_.begin(), record_.end(),
                                           [](const FakePacket& p) { return p.to_controller; }));
}

std::optional<FakePacket> FakeController::wait_command(uint16_t opcode, milliseconds timeout, size_t nth) {
  return wait_received(
      [opcode](const FakePacket& p) { return p.type == h4::kCommand && p.opcode() == opcode; }, timeout, nth);
}

// Looks through all packets still on record, those from before the call included, and returns the
// nth match counting from 1. The predicate runs with mu_ held, so it must not call the
// controller's own methods.
std::optional<FakePacket> FakeController::wait_received(const std::function<bool(const FakePacket&)>& pred,
                                                      milliseconds timeout, size_t nth) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  // A position counted from the first packet ever stored, which stays right when old ones are
  // removed from the front.
  size_t abs = record_base_;
  size_t found = 0;
  for (;;) {
    // Packets removed while waiting are skipped, not read from the wrong place.
    abs = std::max(abs, record_base_);
    for (; abs - record_base_ < record_.size(); ++abs) {
      const FakePacket& p = record_[abs - record_base_];
      // `found` is kept between wake-ups, as each packet is looked at once.
      if (p.to_controller && pred(p) && ++found >= nth) return p;
    }
    // Tested after the scan, so what arrived just before the deadline is still seen.
    if (Clock::now() >= deadline) return std::nullopt;
    cv_.wait_until(lk, deadline);
  }
}

bool FakeController::wait_idle(milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // True once no action is due or waiting and all output has been written. Whether the host has
  // read it is not covered.
  return cv_.wait_for(lk, timeout, [this] { return schedule_.empty() && !busy_; });
}

std::string FakeController::describe(size_t last) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string s = "fake controller " + slave_path_ + ": " + std::to_string(record_.size()) + " packets";
  s += ", stray bytes " + std::to_string(stray_) + ", speed mismatches " + std::to_string(mismatches_);
  s += ", dropped " + std::to_string(dropped_) + "\n";
  // With fewer packets than `last` on record, all of them are listed.
  size_t from = record_.size() > last ? record_.size() - last : 0;
  for (size_t i = from; i < record_.size(); ++i) s += "  " + to_string(record_[i]) + "\n";
  return s;
}

size_t FakeController::stray_bytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stray_;
}

size_t FakeController::speed_mismatches() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mismatches_;
}

size_t FakeController::dropped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

bool FakeController::btvirt_connected() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sock_up_;
}

uint32_t FakeController::controller_speed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ctrl_speed_;
}

// Asked of the terminal itself, so it shows a change by the host at once, without a packet.
uint32_t FakeController::host_speed() const { return fd_speed(slave_fd_); }

bool FakeController::write_btsnoop(const std::string& path, std::string* err) const {
  // Works on a copy, so the lock is not held during file output. Only packets still on record are
  // written, while the live capture also has those removed since.
  auto snap = packets();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (err) *err = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> out = btsnoop_header();
  for (const auto& p : snap) {
    auto r = btsnoop_record(p);
    out.insert(out.end(), r.begin(), r.end());
  }
  bool ok = write_all(fd, out.data(), out.size());
  if (!ok && err) *err = path + ": " + std::strerror(errno);
  // Closing counts towards the result, because a write error may show up only then.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

// ---- H4HostPort -------------------------------------------------------------

H4HostPort::~H4HostPort() { close(); }

bool H4HostPort::open(const std::string& path, uint32_t speed) {
  // A port can be opened again; the old descriptor and any half-read packet go first.
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  if (!set_raw(fd_, speed)) {
    close();
    return false;
  }
  return true;
}

void H4HostPort::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leftover bytes of a cut-off packet would otherwise be joined to the first ones of the next
  // connection.
  rx_ = H4Reassembler{};
  ready_.clear();
}

bool H4HostPort::set_speed(uint32_t bps) {
  termios t{};
  speed_t s = bps_to_speed(bps);
  // An unlisted rate is refused here, while set_raw ignores it.
  if (fd_ < 0 || s == B0 || tcgetattr(fd_, &t) != 0) return false;
  cfsetspeed(&t, s);
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

// Waits for room in 50 ms steps, 5 seconds in all. After a false result part of the bytes may
// already have been sent.
bool H4HostPort::write(std::span<const uint8_t> bytes) {
  const auto deadline = Clock::now() + milliseconds(5000);
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    pollfd pf{fd_, POLLOUT, 0};
    poll(&pf, 1, 50);
  }
  return fd_ >= 0;
}

// Packets left from an earlier read are returned first, without touching the descriptor.
std::optional<FakePacket> H4HostPort::read(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  uint8_t buf[4096];
  while (ready_.empty() && fd_ >= 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) break;
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left)) <= 0) {
      if (Clock::now() >= deadline) break;
      continue;
    }
    // One read may bring several packets; the first is returned and the others wait in ready_.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    rx_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
             [this](uint8_t t, std::vector<uint8_t>&& d) {
               FakePacket p;
               p.type = t;
               p.data = std::move(d);
               p.to_controller = false;
               p.at = Clock::now();
               p.wall_us = wall_now_us();
               ready_.push_back(std::move(p));
             });
  }
  if (ready_.empty()) return std::nullopt;
  FakePacket p = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return p;
}

// Packets of other types met on the way are discarded. The timeout covers the whole search, not
// each packet.
std::optional<FakePacket> H4HostPort::read_event(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Never negative, so packets that have already arrived are still looked at when the time is
    // up.
    auto p = read(std::max(left, milliseconds(0)));
    if (!p) return std::nullopt;
    if (p->type == h4::kEvent) return p;
  }
}

}  // namespace hvp::test
