// Scripted H4 controller on a pty, for tests that need answers btvirt does not
// give (vendor commands, chosen credits, silence, hardware errors, SCO...).
//
// The fake opens a pty pair; the daemon (or a test) opens the slave path, or
// a symlink to it, exactly as it opens the handset's UART. The fake reads H4
// from the host side, reassembles commands, ACL and SCO however the bytes are
// cut, records every packet with its time, and answers each command by the
// first rule that matches its opcode. Without a matching rule it either
// forwards the command to btvirt (pass-through mode, `btvirt` option set: the
// fake sits between the pty and btvirt's Unix socket and passes everything
// else both ways) or answers minimally (standalone: Command Complete, status
// 0, with a plausible payload for the common reads; Command Status 0 for the
// commands a controller answers that way; vendor commands get
// `vendor_status`; Host Number Of Completed Packets gets nothing).
//
// Rules (C++):
//   fc.on(0x0C03, {complete({0x00}, 3)});                 // credit 3
//   fc.on(0x0401, {status(0x00, 0), complete({0x00}, 1).after(50ms)}, 1);
//   fc.silent(0x1005);                                    // no answer
//   fc.on(0xFC18, {complete({0x00}), set_speed(3000000)});
//   fc.handle(0xFC00, 0xFC00, handler);                   // every vendor command
//   fc.inject({hardware_error(0x01).after(20ms)});
//   fc.silent_all();                                      // silent controller
// Actions of one rule run in order; each action's delay counts from the
// previous one. Rules for one opcode are tried in the order added; a rule
// given a count is used up after that many commands and the next one applies.
// A handler (std::function) computes the actions from the command itself, so
// vendor behaviours that read their parameters plug in without changes here;
// it runs on the fake's thread (no lock held) and must not wait for the fake.
// Commands of a rule are not passed to btvirt unless the rule says `forward`.
//
// Rules (script file or command line of the helper program `fake_controller`;
// one rule per line, '#' starts a comment; opcodes, codes, statuses,
// handles and bytes are hex (optional 0x on single values), byte strings are
// tokens like "00 01" or "0001"; delay, at, times, credits, speed are decimal):
//   on OPCODE[/MASK] [times=N] : ACTION ; ACTION ...
//   at MS : ACTION ; ...                   (injected MS after the start)
// ACTION is one of (each takes delay=MS, decimal):
//   complete [credits=N] [opcode=X] BYTES...   Command Complete, return params
//   status STATUS [credits=N] [opcode=X]       Command Status
//   event CODE BYTES...                         any event
//   acl HANDLE BYTES...  /  sco HANDLE BYTES... data packets (HANDLE = the
//                                              16-bit handle-and-flags word)
//   raw BYTES...                               H4 bytes, type byte included
//   hwerror [CODE]                             Hardware Error event
//   speed BPS                                  the controller's line rate
//   forward                                    pass the command to btvirt
//   silent                                     nothing (alone)
// e.g.  on 0C03 : complete credits=0 00
//       on FC18 : complete 00 ; speed 3000000
//       at 500 : hwerror 01
//
// Line speed: a pty has one termios shared by both ends, so the fake does not
// write it (that would hide a host that never switched). It keeps its own
// "controller" rate, changed by `speed`, and compares it with the pty's rate
// as the host left it at each packet it receives; a difference is counted in
// speed_mismatches() (on a real UART those bytes would be garbage).
//
// With the sandbox: in the test process, FakeControllerOptions::btvirt =
// sandbox.inner("/tmp/bt-server-bredr") and link = node->path("/dev/ttyHS0")
// (a node made without its own controller); or the helper program spawned
// in the sandbox with --btvirt /tmp/bt-server-bredr --link ROOT/dev/ttyHS0.
//
// Every wait is bounded and nothing throws; failures come back as empty
// optionals, false or an error string. All methods are thread-safe; the fake
// runs on its own thread, so gtest can drive the host side in the same
// process.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hvp::test {

// H4 packet type bytes.
namespace h4 {
inline constexpr uint8_t kCommand = 1;
inline constexpr uint8_t kAcl = 2;
inline constexpr uint8_t kSco = 3;
inline constexpr uint8_t kEvent = 4;
}  // namespace h4

using std::chrono::milliseconds;

// One whole H4 packet as the fake saw it.
struct FakePacket {
  uint8_t type = 0;           // h4::kCommand .. h4::kEvent
  std::vector<uint8_t> data;  // header and payload, without the type byte
  bool to_controller = true;  // direction: host -> controller
  std::chrono::steady_clock::time_point at{};
  int64_t wall_us = 0;        // system clock, microseconds since 1970 (btsnoop)
  uint32_t host_speed = 0;    // pty rate when received from the host (bit/s), 0 unknown

  uint16_t opcode() const;      // command opcode, 0 for other types
  uint8_t event_code() const;   // event code, 0 for other types
  uint16_t handle() const;      // ACL/SCO handle-and-flags word, 0 otherwise
  // Command or event parameters, ACL/SCO payload (as far as present).
  std::span<const uint8_t> payload() const;
  std::vector<uint8_t> wire() const;  // type byte + data
};

// "H>C 01 03 0c 00" style line.
std::string to_string(const FakePacket& p);

// Byte-driven H4 reassembler: feed any cut of a stream, get whole packets.
// Unknown type bytes are dropped one by one and counted.
class H4Reassembler {
 public:
  // Calls on_packet(type, header+payload) for every packet completed.
  void feed(std::span<const uint8_t> bytes,
            const std::function<void(uint8_t, std::vector<uint8_t>&&)>& on_packet);
  size_t stray_bytes() const { return stray_; }
  bool idle() const { return state_ == State::kType; }

 private:
  enum class State { kType, kHeader, kPayload };
  State state_ = State::kType;
  uint8_t type_ = 0;
  size_t need_ = 0;
  std::vector<uint8_t> buf_;
  size_t stray_ = 0;
};

// One step of a rule's answer.
struct Action {
  enum class Kind { kComplete, kStatus, kSend, kForward, kSetSpeed };
  Kind kind = Kind::kSend;
  milliseconds delay{0};
  uint8_t credits = 1;            // Num_HCI_Command_Packets
  std::optional<uint16_t> opcode; // Complete/Status: default the command's own
  uint8_t status = 0;             // Status
  std::vector<uint8_t> bytes;     // Complete: return parameters; Send: H4 bytes with type
  uint32_t speed = 0;             // SetSpeed: bit/s

  Action& after(milliseconds d) { delay = d; return *this; }
  Action& for_opcode(uint16_t op) { opcode = op; return *this; }
};

Action complete(std::vector<uint8_t> return_params, uint8_t credits = 1);
Action status(uint8_t status, uint8_t credits = 1);
Action event(uint8_t code, std::vector<uint8_t> params);
Action hardware_error(uint8_t code = 0);
Action acl(uint16_t handle_flags, std::vector<uint8_t> payload);
Action sco(uint16_t handle, std::vector<uint8_t> payload);
Action raw(std::vector<uint8_t> h4_bytes);
Action forward();
Action set_speed(uint32_t bps);

// Computes the answer to one command (empty: no answer).
using Handler = std::function<std::vector<Action>(const FakePacket& command)>;

struct Rule {
  uint16_t opcode = 0;
  uint16_t mask = 0xFFFF;       // matches when (command opcode & mask) == opcode
  std::vector<Action> actions;  // used when no handler
  Handler handler;
  int times = -1;               // commands it answers; -1 without limit
};

// A parsed script line: a rule, or an injection at a time after the start.
struct ScriptLine {
  std::optional<Rule> rule;
  std::optional<milliseconds> at;
  std::vector<Action> inject;
};
// Parses one line of the script format above; empty/comment lines give an
// empty ScriptLine. False with *err set on a bad line.
bool parse_script_line(std::string_view line, ScriptLine* out, std::string* err);
// Parses a whole script (text); errors name the line number.
bool parse_script(std::string_view text, std::vector<ScriptLine>* out, std::string* err);

struct FakeControllerOptions {
  std::string link;     // symlink to the pty slave (an existing link is replaced)
  // Mode of the slave node: the daemon under test drops to the Bluetooth
  // user before it opens its UART, so a root-owned 0620 pty would refuse it.
  unsigned slave_mode = 0666;
  std::string btvirt;   // Unix socket to pass through to; "" = standalone
  milliseconds connect_timeout{3000};  // for the btvirt socket to accept
  bool defaults = true; // standalone: answer commands without a rule
  uint8_t credits = 1;  // Num_HCI_Command_Packets of the default answers
  uint8_t vendor_status = 0x01;  // default answer to vendor commands (unknown command)
  uint16_t acl_mtu = 1021;       // Read Buffer Size
  uint16_t acl_buffers = 8;
  // Pass-through with the buffer set above instead of btvirt's one 192-byte
  // buffer, as common controllers report: btvirt's Read Buffer Size answer
  // reaches the host with acl_mtu x acl_buffers; each ACL packet of the host
  // is carried to btvirt in pieces of btvirt's size within btvirt's own
  // credits; a packet of the host's is done once btvirt has completed every
  // piece (btvirt's completions stay here), and the host hears the packets
  // of a burst done in one completion event, once nothing more of the link
  // is on its way or half the buffers are done.
  bool own_acl_buffers = false;
  uint8_t sco_mtu = 64;
  uint16_t sco_buffers = 8;
  std::array<uint8_t, 6> bd_addr{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};  // most significant first
  std::string name = "hvpd-fake";
  std::array<uint8_t, 8> features{0xFF, 0xFF, 0x8F, 0xFE, 0xDB, 0xFF, 0x5B, 0x87};
  uint8_t hci_version = 0x04;
  uint32_t speed = 115200;       // initial rate of the pty and of the controller
  std::string btsnoop;           // also stream every packet to this btsnoop file
  size_t max_record = 200000;    // packets kept in memory; older ones are dropped
  // Called on the fake's thread for every packet, both directions.
  std::function<void(const FakePacket&)> on_packet;
};

class FakeController {
 public:
  explicit FakeController(FakeControllerOptions opt = {});
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;
  ~FakeController();  // stops the thread, removes the link

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& slave_path() const { return slave_path_; }
  // The path to open: the link when one was asked for, else the slave.
  const std::string& port_path() const { return opt_.link.empty() ? slave_path_ : opt_.link; }

  // Scripting.
  void add_rule(Rule r);
  void on(uint16_t opcode, std::vector<Action> actions, int times = -1);
  void silent(uint16_t opcode, int times = -1) { on(opcode, std::vector<Action>{}, times); }
  void silent_all() {  // every command from now on, until clear_rules()
    Rule r;
    r.mask = 0;
    add_rule(std::move(r));
  }
  void handle(uint16_t opcode, Handler h, int times = -1);
  void handle(uint16_t opcode, uint16_t mask, Handler h, int times = -1);
  void clear_rules();
  // Runs the actions now (delays from now). Complete/Status need for_opcode()
  // here (default opcode 0). Forward has no command to forward and is ignored.
  void inject(std::vector<Action> actions);
  // Applies a parsed script (rules added, injections scheduled from now).
  void apply(const std::vector<ScriptLine>& script);

  // Inspection. Packets are kept in arrival order, both directions; past
  // max_record the oldest quarter is dropped (counted in dropped()). The
  // predicates of the waits run under the fake's lock: plain checks only.
  std::vector<FakePacket> packets() const;
  std::vector<FakePacket> received() const;             // host -> controller
  std::vector<FakePacket> commands(uint16_t opcode) const;
  size_t received_count() const;
  // Waits until the nth (1-based) command with this opcode has arrived.
  std::optional<FakePacket> wait_command(uint16_t opcode, milliseconds timeout, size_t nth = 1);
  // Waits until the nth received packet for which pred holds has arrived.
  std::optional<FakePacket> wait_received(const std::function<bool(const FakePacket&)>& pred,
                                        milliseconds timeout, size_t nth = 1);
  // Waits until every scheduled action has run and all output is written
  // (to the pty or the socket; whether the peer has read it is not known).
  bool wait_idle(milliseconds timeout);
  // A readable list of the last packets, for failure messages.
  std::string describe(size_t last = 40) const;

  size_t stray_bytes() const;       // unknown H4 type bytes from the host
  size_t speed_mismatches() const;  // host packets sent at a rate the controller was not at
  size_t dropped() const;           // packets not recorded or not delivered (limits)
  bool btvirt_connected() const;    // pass-through socket still up
  uint32_t controller_speed() const;
  uint32_t host_speed() const;      // the pty's current rate, 0 when unknown

  // Writes the recorded packets as a btsnoop file (H4 datalink).
  bool write_btsnoop(const std::string& path, std::string* err = nullptr) const;

 private:
  struct Pending {
    Action action;
    std::vector<uint8_t> command;  // the command that triggered it (for forward)
    uint16_t cmd_opcode = 0;
  };
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  bool open_pty();
  bool connect_btvirt();
  void run();
  void wake();
  void on_host_packet(uint8_t type, std::vector<uint8_t>&& data);
  void on_ctrl_packet(uint8_t type, std::vector<uint8_t>&& data);
  // Caller holds mu_.
  void schedule_locked(std::vector<Action> actions, const std::vector<uint8_t>& command,
                       uint16_t opcode);
  std::vector<Action> default_answer(const FakePacket& cmd) const;
  void execute(const Pending& p);
  void send_to_host(std::vector<uint8_t> h4);
  void record(FakePacket&& p);
  void flush_fd(int fd, std::vector<uint8_t>& out, size_t& off);
  // own_acl_buffers (thread only).
  void carry_host_acl(const std::vector<uint8_t>& data);
  void pump_acl();
  bool ctrl_event_taken(const std::vector<uint8_t>& data);
  void snoop_write(const FakePacket& p);

  FakeControllerOptions opt_;
  std::string error_;
  std::string slave_path_;
  int master_fd_ = -1;
  int slave_fd_ = -1;  // kept open so the master never sees a hang-up
  int sock_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  int snoop_fd_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Rule> rules_;
  std::map<Key, Pending> schedule_;
  uint64_t seq_ = 0;
  std::vector<FakePacket> record_;
  size_t record_base_ = 0;  // packets dropped from the front of record_
  size_t stray_ = 0;
  size_t mismatches_ = 0;
  size_t dropped_ = 0;
  bool sock_up_ = false;
  bool busy_ = false;       // output pending (thread-owned buffers not empty)
  uint32_t ctrl_speed_ = 0;

  // Thread-only state.
  H4Reassembler host_rx_;
  H4Reassembler ctrl_rx_;
  std::vector<uint8_t> host_out_;
  size_t host_off_ = 0;
  std::vector<uint8_t> sock_out_;
  size_t sock_off_ = 0;
  // own_acl_buffers: btvirt's buffer size and free credits, the pieces
  // waiting for a credit (H4 bytes), and per handle the pieces btvirt holds
  // (true: the last piece of a host packet).
  uint16_t ctrl_mtu_ = 192;
  uint16_t ctrl_total_ = 1;
  uint16_t ctrl_free_ = 1;
  struct AclPiece {
    uint16_t handle = 0;
    std::vector<uint8_t> h4;
    bool last = false;
  };
  std::deque<AclPiece> acl_wait_;
  std::map<uint16_t, std::deque<bool>> acl_held_;
  std::map<uint16_t, uint16_t> acl_done_;  // per handle: host packets done, not yet reported
};

// The host side of a pty, for tests that speak raw H4 to the fake.
class H4HostPort {
 public:
  H4HostPort() = default;
  H4HostPort(const H4HostPort&) = delete;
  H4HostPort& operator=(const H4HostPort&) = delete;
  ~H4HostPort();
  // Opens the tty in raw mode at the given rate.
  bool open(const std::string& path, uint32_t speed = 115200);
  void close();
  int fd() const { return fd_; }
  bool write(std::span<const uint8_t> bytes);  // all of them, within 5 s
  bool set_speed(uint32_t bps);
  // Next whole packet from the controller, or nullopt after the timeout.
  std::optional<FakePacket> read(milliseconds timeout);
  // Next event, skipping ACL/SCO packets on the way.
  std::optional<FakePacket> read_event(milliseconds timeout);

 private:
  int fd_ = -1;
  H4Reassembler rx_;
  std::vector<FakePacket> ready_;
};

// bit/s <-> termios speed constants; 0 / B0 when not a standard rate.
uint32_t speed_to_bps(unsigned speed_const);
unsigned bps_to_speed(uint32_t bps);

}  // namespace hvp::test
