// hvpctl: drives the daemon through the host bridge, as the framework does.
//   hvpctl [-t MS] info                     the controller's address, name and class
//   hvpctl [-t MS] monitor                  every signal as it arrives
//   hvpctl [-t MS] discover [SECONDS]       devices as they are found, then the completion
//   hvpctl [-t MS] devices                  the daemon's device database
//   hvpctl [-t MS] bond ADDR [--yes] [--pin PIN]
//   hvpctl [-t MS] unbond ADDR
//   hvpctl [-t MS] services ADDR            the peer's services and their channels
//   hvpctl [-t MS] name NAME                the local name
//   hvpctl [-t MS] discoverable on|off
//   hvpctl [-t MS] agent [--yes] [--pin PIN]  answers the pairing requests of peers
//   hvpctl [-t MS] rfcomm listen CHANNEL [--name NAME] [--uuid UUID]
//                                           an RFCOMM server socket (with a service record
//                                           when a name or UUID is given); each connection's
//                                           bytes relayed with standard input and output
//   hvpctl [-t MS] rfcomm connect ADDR CHANNEL  the same for a client socket
//   hvpctl [-t MS] l2cap listen PSM         an L2CAP server socket, each connection relayed
//                                           with standard input and output
//   hvpctl [-t MS] l2cap connect ADDR PSM   the same for a client socket
//   hvpctl [-t MS] av ...                   the A2DP source (tools/hvpctl_av.h)
//   hvpctl [-t MS] hid ...                  the HID host (tools/hvpctl_hid.h)
//   hvpctl [-t MS] opp ...                  object push: contacts into and out of the
//                                           contacts database (tools/hvpctl_op.h)
//   hvpctl [-t MS] test ...                 test mode, radio tests, stack commands and
//                                           capture control (tools/hvpctl_test.h)
//   hvpctl [-t MS] quick ...                quick transfer (tools/hvpctl_quick.h)
//   hvpctl [-t MS] print ...                printing (tools/hvpctl_print.h)
//   hvpctl                                  a prompt taking the same commands
// Pairing questions are answered by --yes / --pin, else from standard input.
// Exit status: 0 success, 1 failure (one line on stderr), 2 bad usage.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/time.h>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "platform/local_socket.h"
#include "platform/properties.h"
#include "platform/root.h"
#include "tools/hvpctl_ag.h"
#include "tools/hvpctl_av.h"
#include "tools/hvpctl_hid.h"
#include "tools/hvpctl_op.h"
#include "tools/hvpctl_fmtx.h"
#include "tools/hvpctl_fm.h"
#include "tools/hvpctl_ft.h"
#include "tools/hvpctl_map.h"
#include "tools/hvpctl_pbap.h"
#include "tools/hvpctl_sap.h"
#include "tools/hvpctl_quick.h"
#include "tools/hvpctl_print.h"
#include "tools/hvpctl_line.h"
#include "tools/hvpctl_test.h"
#include "tools/hvpctl_text.h"

#include <sqlite3.h>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
int g_timeout_ms = 5000;
bool g_timeout_set = false;
// Pairing, discovery and SDP take longer than an answer.
constexpr int kLongWaitMs = 60000;

void on_signal(int) { g_stop = 1; }

bool g_in_prompt = false;
bool g_pin_refused = false;  // a PIN request went unanswered  // the prompt says so in its own words

int usage() {
  if (g_in_prompt) return 2;
  std::fprintf(stderr,
               "usage: hvpctl [-t MS] [info | monitor | discover [SECONDS] | devices | bond ADDR [--yes] [--pin PIN] |\n"
               "              unbond ADDR | services ADDR | name NAME | discoverable on|off | agent [--yes] [--pin PIN] |\n"
               "              rfcomm listen CHANNEL [--name NAME] [--uuid UUID] | rfcomm connect ADDR CHANNEL |\n"
               "              l2cap listen PSM | l2cap connect ADDR PSM | ag listen [--ring NUMBER] | ag connect ADDR CHANNEL | sap |\n"
               "              spp listen [--name NAME] [--app 0-3] | spp connect ADDR [--name NAME] [--app 0-3] |\n"
               "              dun on|off | av connect ADDR [--yes] [--pin PIN] | av start | av play FILE.wav | av stop | av disconnect [ADDR] |\n"
               "              test mode on|off|dut | test state | test radio CODE [HEX] [--listen SECONDS] |\n"
               "              test afh FIRST LAST | test sspdebug on|off | test hci OPCODE [HEX] |\n"
               "              test capture open|query|close | test trace LAYER LEVEL |\n"
               "              hid enable|disable | hid connect ADDR [--pointing] [--yes] [--pin PIN] | hid add HEX |\n"
               "              hid close|unplug|get-proto ADDR | hid set-proto ADDR report|boot |\n"
               "              hid get-report ADDR TYPE ID SIZE | hid set-report ADDR TYPE HEX | hid send ADDR HEX |\n"
               "              opp store PATH [--policy refuse|add|replace] | opp vcard REF PATH |\n"
               "              opp serve [--folder DIR] [--yes|--no] [--store] [--pin PIN] |\n"
               "              opp push ADDR PATH | opp pull ADDR | opp exchange ADDR [--yes] [--pin PIN] | opp owner PATH |\n"
               "              ftp serve [ROOT] [--yes|--no] [--password PW] |\n"
               "              fmtx on|off|tune MHZ|power N|best [N]|rds PS TEXT |\n"
               "              fm on|off|tune MHZ|seek up|down|scan|volume N|mute on|off|rds on|off|af on|off|status |\n"
               "              pbap serve [--yes|--no] [--password PW|--stored-password] |\n"
               "              quick on|find|off | quick send ADDR FILE |\n"
               "              map serve FOLDER [--name NAME] [--yes|--no] | map notify new|deleted|shift HANDLE FOLDER |\n"
               "              print caps ADDR | print ADDR FILE [--format MIME] [--copies N]]\n");
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "hvpctl: %s\n", why.c_str());
  return 1;
}

std::string stamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  char s[32];
  std::snprintf(s, sizeof s, "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  return s;
}

// Peer names are outside text: shown with control bytes escaped.
using hvpctl_text::printable;

std::string hex_class(uint32_t c) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%06X", c & 0xFFFFFF);
  return s;
}

std::string services_text(uint32_t mask) {
  std::string s;
  for (int id = 0; id < 28; ++id) {
    if ((mask >> id & 1u) == 0) continue;
    if (!s.empty()) s += ", ";
    s += hvpif::service_name(id);
  }
  return s.empty() ? "none" : s;
}

std::string describe(const hvpif::Message& m) {
  hvpif::Signal s;
  if (!hvpif::parse_signal(m, &s)) return hvpif::msg_name(m.id) + " len " + std::to_string(m.params.size());
  std::string line = hvpif::dtun_name(s.id);
  switch (s.id) {
    case DTUN_SIG_DM_LOCAL_INFO: {
      hvpif::LocalInfo li;
      if (hvpif::parse_local_info(s.params, &li))
        return line + " address " + hvpif::format_addr(li.addr) + " name \"" + printable(li.name) + "\" class " +
               hex_class(li.dev_class);
      break;
    }
    case DTUN_SIG_DM_DEVICE_FOUND: {
      hvpif::DeviceFound f;
      if (hvpif::parse_device_found(s.params, &f))
        return line + " " + hvpif::format_addr(f.addr) + " class " + hex_class(f.dev_class) + " rssi " +
               std::to_string(f.rssi) + (f.has_eir ? " eir" : "");
      break;
    }
    case DTUN_SIG_DM_RMT_NAME: {
      hvpif::RemoteName n;
      if (hvpif::parse_rmt_name(s.params, &n))
        return line + " " + hvpif::format_addr(n.addr) + " \"" + printable(n.name) + "\"";
      break;
    }
    case DTUN_SIG_DM_AUTH_COMP: {
      hvpif::AuthComplete a;
      if (hvpif::parse_auth_comp(s.params, &a))
        return line + " " + hvpif::format_addr(a.addr) + " status " + std::to_string(a.status) + " key " +
               (a.key_present ? "present" : "none") + " key type " + std::to_string(a.key_type);
      return line + " len " + std::to_string(s.params.size());  // no key bytes, whatever the length
    }
    case DTUN_SIG_DM_PIN_REQ:
    case DTUN_SIG_DM_SSP_CFM_REQ:
    case DTUN_SIG_DM_SSP_KEY_NOTIF: {
      hvpif::PairingRequest r;
      if (hvpif::parse_pairing_request(s.id, s.params, &r)) {
        line += " " + hvpif::format_addr(r.addr) + " class " + hex_class(r.dev_class);
        if (s.id != DTUN_SIG_DM_PIN_REQ) {
          char v[16];
          std::snprintf(v, sizeof v, "%06u", r.value);
          line += std::string(" value ") + v;
        }
        if (r.just_works) line += " just works";
        return line;
      }
      break;
    }
    case DTUN_SIG_DM_LINK_UP:
    case DTUN_SIG_DM_LINK_DOWN: {
      hvpif::LinkEvent e;
      if (hvpif::parse_link(s.id, s.params, &e)) {
        line += " " + hvpif::format_addr(e.addr);
        if (s.id == DTUN_SIG_DM_LINK_DOWN) line += " reason " + std::to_string(e.reason);
        return line;
      }
      break;
    }
    case DTUN_SIG_DM_RMT_SERVICES:
    case DTUN_SIG_DM_RMT_SERVICE_CHANNEL: {
      hvpif::RemoteServices r;
      if (hvpif::parse_rmt_services(s.id, s.params, &r))
        return line + " result " + std::to_string(r.success) + (r.busy ? " busy" : "") + " services " +
               services_text(r.services) + " raw " + std::to_string(r.raw.size());
      break;
    }
    case DTUN_SIG_AM_AV_EVENT: {
      hvpctl_av::Event e;
      if (hvpctl_av::parse_event(s, &e)) return hvpctl_av::describe(e);
      break;
    }
    case DTUN_SIG_DM_LOCAL_OOB_KEYS:
      // Out-of-band values are never shown.
      return line + " len " + std::to_string(s.params.size());
    default:
      break;
  }
  line += " len " + std::to_string(s.params.size());
  if (!s.params.empty()) {
    line += " ";
    for (size_t i = 0; i < s.params.size() && i < 32; ++i) {
      char h[4];
      std::snprintf(h, sizeof h, "%02X", s.params[i]);
      line += h;
    }
    if (s.params.size() > 32) line += "...";
  }
  return line;
}

// "pid N (its command line)", as far as /proc shows it.
std::string describe_pid(uint32_t pid) {
  std::string text = "pid " + std::to_string(pid);
  const int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return text;
  std::string cmd;
  for (ssize_t i = 0; i < n; ++i) {
    const char ch = buf[i];
    cmd.push_back(ch == '\0' ? ' ' : (ch >= 0x20 && ch < 0x7F ? ch : '?'));
  }
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  return text + " (" + cmd + ")";
}

// The daemon's pid, from the credentials of its control port; 0 when it is
// not reached, or the name is held by a user that is not allowed.
uint32_t daemon_pid() {
  hvp_peer_cred cr;
  const int fd = hvp_socket_local_client_checked(hvpif::socket_name(HVPIF_CTRL_PORT).c_str(), &cr);
  if (fd < 0) return 0;
  close(fd);
  return cr.pid > 0 ? static_cast<uint32_t>(cr.pid) : 0;
}

// The daemon's root folder (its HVPD_ROOT, "/" without one); empty when its
// environment cannot be read.
std::string daemon_root(uint32_t pid) {
  if (pid == 0) return {};
  const int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string env;
  char buf[4096];
  ssize_t n;
  while (env.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(n));
  close(fd);
  if (env.empty()) return {};
  for (size_t at = 0; at < env.size();) {
    const size_t end = env.find('\0', at);
    const std::string var = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (var.rfind("HVPD_ROOT=", 0) == 0 && var.size() > 10) return var.substr(10);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "/";
}

// Looks at the daemon's files where the daemon keeps them: its root, when it
// can be learned, takes the place of ours. False when it cannot.
bool use_daemon_root() {
  const std::string root = daemon_root(daemon_pid());
  if (root.empty()) return false;
  setenv("HVPD_ROOT", root.c_str(), 1);
  return true;
}

int open_dtun(hvpif::Client* c) {
  if (!c->connect()) return fail("cannot reach the daemon: " + c->error());
  const int r = c->attach(SUB_DTUN, g_timeout_ms);
  if (r < 0) return fail("no answer to the registration");
  if (r == HVPIF_REG_BUSY) {
    // One client at a time has the device-manager tunnel.
    const uint32_t pid = c->holder_pid();
    return fail("the device-manager tunnel is held by another client" +
                (pid != 0 ? ": " + describe_pid(pid) : std::string(" (is `hvpctl agent` running?)")));
  }
  if (r != HVPIF_REG_OK) return fail("registration refused (result " + std::to_string(r) + ")");
  return 0;
}

// How pairing questions are answered.
struct Answers {
  bool yes = false;
  std::string pin;  // empty: none given
  bool given() const { return yes || !pin.empty(); }
};

// Reads one line from standard input within the deadline; nullopt on end of
// input, interruption or time-out.
std::optional<std::string> read_line(Clock::time_point end) {
  std::string line;
  while (!g_stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left < 200 ? left : 200)) <= 0) continue;
    char ch;
    const ssize_t n = read(0, &ch, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (ch == '\n') break;
    if (ch != '\r' && line.size() < 256) line.push_back(ch);
  }
  if (g_stop) return std::nullopt;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::vector<uint8_t> addr_params(const uint8_t* a) { return std::vector<uint8_t>(a, a + 6); }

bool valid_pin(const std::string& pin) {
  if (pin.empty() || pin.size() > 16) return false;
  for (char c : pin)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool send_pin(hvpif::Client* c, const uint8_t* addr, const std::string& pin) {
  std::vector<uint8_t> p = addr_params(addr);
  if (pin.empty()) return c->dtun_call(DTUN_METHOD_DM_PIN_NEG_REPLY, p);
  p.push_back(static_cast<uint8_t>(pin.size()));
  uint8_t code[16] = {};
  std::memcpy(code, pin.data(), pin.size());
  p.insert(p.end(), code, code + 16);
  return c->dtun_call(DTUN_METHOD_DM_PIN_REPLY, p);
}

bool send_confirm(hvpif::Client* c, const uint8_t* addr, bool accept) {
  std::vector<uint8_t> p = addr_params(addr);
  p.push_back(accept ? 1 : 0);
  return c->dtun_call(DTUN_METHOD_DM_SSP_CONFIRM_REPLY, p);
}

// Answers a PIN, confirm or authorize request: from the given answers, else
// from standard input (a line "yes", "no", or the PIN). False when the
// answer could not be sent.
bool answer_request(hvpif::Client* c, const hvpif::Signal& s, const Answers& a) {
  if (s.id == DTUN_SIG_DM_PIN_REQ || s.id == DTUN_SIG_DM_SSP_CFM_REQ) {
    hvpif::PairingRequest r;
    if (!hvpif::parse_pairing_request(s.id, s.params, &r)) return true;
    const std::string who = hvpif::format_addr(r.addr);
    if (s.id == DTUN_SIG_DM_PIN_REQ) {
      std::string pin = a.pin;
      if (pin.empty()) {
        std::printf("PIN for %s (empty refuses): ", who.c_str());
        std::fflush(stdout);
        pin = read_line(Clock::now() + std::chrono::seconds(30)).value_or("");
        if (!pin.empty() && !valid_pin(pin)) {
          std::printf("not a PIN (1 to 16 characters); refused\n");
          pin.clear();
        }
      }
      std::printf("PIN for %s: %s\n", who.c_str(), pin.empty() ? "refused" : "sent");
      if (pin.empty()) g_pin_refused = true;
      return send_pin(c, r.addr, pin);
    }
    char v[16];
    std::snprintf(v, sizeof v, "%06u", r.value);
    bool accept = a.yes;
    if (!a.yes) {
      std::printf("confirm %s for %s? (yes/no): ", v, who.c_str());
      std::fflush(stdout);
      const std::string ans = read_line(Clock::now() + std::chrono::seconds(30)).value_or("no");
      accept = ans == "yes" || ans == "y";
    }
    std::printf("confirm %s for %s: %s\n", v, who.c_str(), accept ? "yes" : "no");
    return send_confirm(c, r.addr, accept);
  }
  if (s.id == DTUN_SIG_DM_AUTHORIZE_REQ && s.params.size() >= DTUN_AUTHORIZE_REQ_LEN) {
    const uint8_t* addr = s.params.data();
    const uint8_t service = s.params[254];
    bool accept = a.yes;
    if (!a.yes) {
      std::printf("allow %s to use service %u? (yes/no): ", hvpif::format_addr(addr).c_str(), service);
      std::fflush(stdout);
      const std::string ans = read_line(Clock::now() + std::chrono::seconds(30)).value_or("no");
      accept = ans == "yes" || ans == "y";
    }
    std::vector<uint8_t> p = addr_params(addr);
    p.push_back(service);
    p.push_back(accept ? 1 : 2);  // accept this time, or refuse
    std::printf("authorize %s service %u: %s\n", hvpif::format_addr(addr).c_str(), service, accept ? "yes" : "no");
    return c->dtun_call(DTUN_METHOD_DM_AUTHORIZE_RSP, p);
  }
  return true;
}

// Waits for signals until `done` says so or the time is up; each signal goes
// through `on`. 1 done, 0 time-out or interrupted, -1 closed.
template <typename F>
int pump(hvpif::Client* c, int wait_ms, F&& on) {
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (!g_stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    hvpif::Message m;
    const int r = c->recv(&m, static_cast<int>(left < 200 ? left : 200));
    if (r < 0) return -1;
    if (r == 0) continue;
    hvpif::Signal s;
    if (!hvpif::parse_signal(m, &s)) continue;
    if (on(s)) return 1;
  }
  return 0;
}

int wait_ms(int dflt) { return g_timeout_set ? g_timeout_ms : dflt; }

int cmd_info(hvpif::Client* c) {
  if (!c->dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO)) return fail("send failed");
  hvpif::LocalInfo li;
  const int r = pump(c, g_timeout_ms, [&](const hvpif::Signal& s) {
    return s.id == DTUN_SIG_DM_LOCAL_INFO && hvpif::parse_local_info(s.params, &li);
  });
  if (r < 0) return fail("daemon closed the connection");
  if (r == 0) return fail("no local information from the daemon");
  std::printf("address %s\nname %s\nclass 0x%06X\n", hvpif::format_addr(li.addr).c_str(), printable(li.name).c_str(),
              li.dev_class);
  return 0;
}

int cmd_monitor(hvpif::Client* c) {
  while (!g_stop) {
    hvpif::Message m;
    const int r = c->recv(&m, 200);
    if (r < 0) return fail("daemon closed the connection");
    if (r > 0) std::printf("[%s] %s\n", stamp().c_str(), describe(m).c_str());
  }
  return 0;
}

struct Found {
  uint32_t dev_class = 0;
  int16_t rssi = 0;
  std::string name;
};

// discover: prints each device as it is found and names as they come, then
// the completion and the list. SECONDS bounds the whole run (the search is
// cancelled then).
int cmd_discover(hvpif::Client* c, int seconds) {
  if (!c->dtun_call(DTUN_METHOD_DM_START_DISCOVERY)) return fail("send failed");
  std::map<std::string, Found> found;
  std::map<std::string, std::string> names;  // names of devices not found yet
  std::vector<std::string> order;
  bool started = false, complete = false;
  const int limit = seconds > 0 ? seconds * 1000 : wait_ms(kLongWaitMs);
  const int r = pump(c, limit, [&](const hvpif::Signal& s) {
    if (s.id == DTUN_SIG_DM_DISCOVERY_STARTED && !started) {
      started = true;
      std::printf("discovery started\n");
    } else if (s.id == DTUN_SIG_DM_DEVICE_FOUND) {
      hvpif::DeviceFound f;
      if (!hvpif::parse_device_found(s.params, &f)) return false;
      const std::string a = hvpif::format_addr(f.addr);
      auto [it, added] = found.try_emplace(a);
      if (auto nm = names.find(a); nm != names.end()) it->second.name = nm->second;
      it->second.dev_class = f.dev_class;
      it->second.rssi = f.rssi;
      if (added) order.push_back(a);
      std::printf("found %s class %s rssi %d name \"%s\"\n", a.c_str(), hex_class(f.dev_class).c_str(), f.rssi,
                  printable(it->second.name).c_str());
    } else if (s.id == DTUN_SIG_DM_RMT_NAME) {
      hvpif::RemoteName n;
      if (!hvpif::parse_rmt_name(s.params, &n)) return false;
      const std::string a = hvpif::format_addr(n.addr);
      auto it = found.find(a);
      if (it == found.end()) {
        // A name from the device's EIR comes just before the device: it is
        // shown on the device's line.
        names[a] = n.name;
        return false;
      } else if (it->second.name == n.name) {
        return false;
      } else {
        it->second.name = n.name;
      }
      std::printf("name %s \"%s\"\n", a.c_str(), printable(n.name).c_str());
    } else if (s.id == DTUN_SIG_DM_DISCOVERY_COMPLETE) {
      complete = true;
      return true;
    }
    return false;
  });
  if (r < 0) return fail("daemon closed the connection");
  if (!complete) c->dtun_call(DTUN_METHOD_DM_CANCEL_DISCOVERY);
  if (!started && !complete) return fail("the daemon did not start a discovery");
  std::printf(complete ? "discovery complete: %zu device(s)\n" : "discovery stopped: %zu device(s)\n", order.size());
  for (const std::string& a : order) {
    const Found& f = found[a];
    std::printf("%s class %s rssi %d name \"%s\"\n", a.c_str(), hex_class(f.dev_class).c_str(), f.rssi,
                printable(f.name).c_str());
  }
  return 0;
}

// bond: asks for bonding and answers the questions that come, until the
// authentication-complete signal for the peer. Link and result lines are
// printed in the order the signals come; after a success the peer's link-up
// is waited for a moment when it has not come yet.
int cmd_bond(hvpif::Client* c, const uint8_t* addr, const Answers& a) {
  std::vector<uint8_t> p = addr_params(addr);
  p.push_back(0);
  p.insert(p.end(), 4, 0);  // class unknown: not a pointing device
  if (!c->dtun_call(DTUN_METHOD_DM_CREATE_BONDING, p)) return fail("send failed");
  const std::string who = hvpif::format_addr(addr);
  g_pin_refused = false;
  std::optional<hvpif::AuthComplete> result;
  bool send_failed = false, link_up = false;
  auto on = [&](const hvpif::Signal& s) {
    if (s.id == DTUN_SIG_DM_PIN_REQ || s.id == DTUN_SIG_DM_SSP_CFM_REQ || s.id == DTUN_SIG_DM_AUTHORIZE_REQ) {
      if (s.params.size() >= 6 && std::memcmp(s.params.data(), addr, 6) == 0 && !answer_request(c, s, a))
        send_failed = true;
      return send_failed;
    }
    if (s.id == DTUN_SIG_DM_SSP_KEY_NOTIF) {
      hvpif::PairingRequest k;
      if (hvpif::parse_pairing_request(s.id, s.params, &k)) std::printf("passkey %06u\n", k.value);
      return false;
    }
    if (s.id == DTUN_SIG_DM_LINK_UP || s.id == DTUN_SIG_DM_LINK_DOWN) {
      hvpif::LinkEvent e;
      if (hvpif::parse_link(s.id, s.params, &e) && std::memcmp(e.addr, addr, 6) == 0) {
        std::printf("link %s %s\n", s.id == DTUN_SIG_DM_LINK_UP ? "up" : "down", who.c_str());
        if (s.id == DTUN_SIG_DM_LINK_UP) link_up = true;
      }
      return result.has_value() && link_up;
    }
    if (s.id == DTUN_SIG_DM_AUTH_COMP) {
      hvpif::AuthComplete ac;
      if (hvpif::parse_auth_comp(s.params, &ac) && std::memcmp(ac.addr, addr, 6) == 0 && !result) {
        result = ac;
        if (ac.status == 0) std::printf("bonded %s key type %u\n", who.c_str(), ac.key_type);
        return true;
      }
    }
    return false;
  };
  int r = pump(c, wait_ms(kLongWaitMs), on);
  if (r > 0 && result && result->status == 0 && !link_up) r = pump(c, 3000, on) < 0 ? -1 : 1;
  if (r < 0) return fail("daemon closed the connection");
  if (send_failed) return fail("send failed");
  if (!result) return fail("no bonding result for " + who);
  if (result->status != 0)
    return fail("bonding " + who + " failed: status " + std::to_string(result->status) +
                (g_pin_refused ? " (a PIN was asked: give --pin PIN)" : ""));
  return 0;
}

int store_lists(const uint8_t* addr);

int cmd_unbond(hvpif::Client* c, const uint8_t* addr) {
  const std::string who = hvpif::format_addr(addr);
  // The daemon answers a removal only when its store could not take it;
  // success shows as the peer gone from the store.
  const int before = use_daemon_root() ? store_lists(addr) : -1;
  std::vector<uint8_t> p = addr_params(addr);
  p.push_back(0);
  p.insert(p.end(), 4, 0);
  if (!c->dtun_call(DTUN_METHOD_DM_REMOVE_BONDING, p)) return fail("send failed");
  // A local information round trip shows the method was handled.
  if (!c->dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO)) return fail("send failed");
  bool answered = false, refused = false;
  const auto on = [&](const hvpif::Signal& s) {
    if (s.id == DTUN_SIG_DM_LOCAL_INFO) answered = true;
    if (s.id == DTUN_DM_ERROR && s.params.size() >= 8 && (s.params[0] | s.params[1] << 8) == DTUN_METHOD_DM_REMOVE_BONDING &&
        std::memcmp(s.params.data() + 2, addr, 6) == 0)
      refused = true;
    return refused;
  };
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms(20000));
  while (!g_stop && Clock::now() < end) {
    if (pump(c, 200, on) < 0) return fail("daemon closed the connection");
    if (refused) return fail("unbonding " + who + " failed: the daemon could not write its device store");
    if (answered && (before != 1 || store_lists(addr) == 0)) {
      std::printf("unbonded %s\n", who.c_str());
      return 0;
    }
  }
  if (!answered) return fail("no answer from the daemon");
  return fail(who + " is still in the daemon's device store");
}

int cmd_services(hvpif::Client* c, const uint8_t* addr) {
  if (!c->dtun_call(DTUN_METHOD_DM_GET_ALL_REMOTE_SERVICES, addr_params(addr))) return fail("send failed");
  hvpif::RemoteServices rs;
  const int r = pump(c, wait_ms(kLongWaitMs), [&](const hvpif::Signal& s) {
    return s.id == DTUN_SIG_DM_RMT_SERVICES && hvpif::parse_rmt_services(s.id, s.params, &rs);
  });
  if (r < 0) return fail("daemon closed the connection");
  if (r == 0) return fail("no services answer for " + hvpif::format_addr(addr));
  if (rs.busy) return fail("the daemon is busy with another discovery");
  if (!rs.success) return fail("service discovery of " + hvpif::format_addr(addr) + " failed");
  std::printf("services %s\n", services_text(rs.services).c_str());
  std::vector<hvpif::SdpRecord> recs;
  const bool whole = hvpif::parse_sdp_records(rs.raw, &recs);
  for (const hvpif::SdpRecord& rec : recs) {
    std::printf("record 0x%08X", rec.handle);
    for (uint32_t u : rec.classes) std::printf(" 0x%04X", u);
    if (!rec.name.empty()) std::printf(" \"%s\"", printable(rec.name).c_str());
    if (rec.rfcomm_channel != 0) std::printf(" channel %u", rec.rfcomm_channel);
    else if (rec.psm != 0) std::printf(" psm 0x%04X", rec.psm);
    if (rec.goep_psm != 0) std::printf(" goep-psm 0x%04X", rec.goep_psm);
    std::printf("\n");
  }
  if (!whole) std::printf("(the rest of the service data is not well formed)\n");
  return 0;
}

// A method with no answer, followed by a local-information round trip so
// that the caller knows the daemon handled it.
int call_and_sync(hvpif::Client* c, uint16_t method, const std::vector<uint8_t>& p, const std::string& done) {
  if (!c->dtun_call(method, p) || !c->dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO)) return fail("send failed");
  const int r = pump(c, g_timeout_ms, [](const hvpif::Signal& s) { return s.id == DTUN_SIG_DM_LOCAL_INFO; });
  if (r < 0) return fail("daemon closed the connection");
  if (r == 0) return fail("no answer from the daemon");
  std::printf("%s\n", done.c_str());
  return 0;
}

int cmd_name(hvpif::Client* c, const std::string& name) {
  std::vector<uint8_t> p(name.begin(), name.end());
  p.push_back(0);
  return call_and_sync(c, DTUN_METHOD_DM_SET_NAME, p, "name set");
}

int cmd_discoverable(hvpif::Client* c, bool on) {
  // On: general discoverable and connectable; off: connectable only.
  return call_and_sync(c, DTUN_METHOD_DM_SET_MODE, {static_cast<uint8_t>(on ? 2 : 1)},
                       on ? "discoverable" : "not discoverable");
}

// agent: stays attached and answers the pairing questions of peers.
int cmd_agent(hvpif::Client* c, const Answers& a) {
  std::printf("agent: answering pairing requests (%s)\n", a.yes ? "yes" : !a.pin.empty() ? "PIN given" : "asking");
  while (!g_stop) {
    hvpif::Message m;
    const int r = c->recv(&m, 200);
    if (r < 0) return fail("daemon closed the connection");
    if (r == 0) continue;
    hvpif::Signal s;
    if (!hvpif::parse_signal(m, &s)) continue;
    if (s.id == DTUN_SIG_DM_PIN_REQ || s.id == DTUN_SIG_DM_SSP_CFM_REQ || s.id == DTUN_SIG_DM_AUTHORIZE_REQ) {
      if (!answer_request(c, s, a)) return fail("send failed");
    } else if (s.id == DTUN_SIG_DM_AUTH_COMP || s.id == DTUN_SIG_DM_SSP_KEY_NOTIF || s.id == DTUN_SIG_DM_LINK_UP ||
               s.id == DTUN_SIG_DM_LINK_DOWN || s.id == DTUN_SIG_DM_RMT_NAME) {
      std::printf("[%s] %s\n", stamp().c_str(), describe(m).c_str());
    }
  }
  return 0;
}

// devices: the daemon's device database, read from its store.
int cmd_devices();

// ---- RFCOMM sockets, as a framework application opens them (sub-system BTS) ----

enum : uint16_t {
  kBtsBindReq = 4470, kBtsBindRsp = 4471, kBtsListenReq = 4472, kBtsListenRsp = 4473, kBtsListenCancel = 4474,
  kBtsConInd = 4475, kBtsConIndAck = 4476, kBtsConReq = 4477, kBtsConRsp = 4478, kBtsClose = 4479,
  kBtsCloseCfm = 4480, kBtsDiscInd = 4481, kBtsDiscIndAck = 4482, kBtsLstNotifyDsock = 4483,
};
// This tool's socket ids: the listening socket and the data socket.
constexpr int32_t kListenSock = 1, kDataSock = 2;

void put32(std::vector<uint8_t>* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Waits for one BTS message of the given id (others are passed to `other`,
// which may end the wait by returning true). 1 got it, 0 time-out, -1 closed.
template <typename F>
int wait_bts(hvpif::Client* c, uint16_t id, int wait, hvpif::Message* out, F&& other) {
  const auto end = Clock::now() + std::chrono::milliseconds(wait);
  while (!g_stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    const int r = c->recv(out, static_cast<int>(left < 200 ? left : 200));
    if (r < 0) return -1;
    if (r == 0) continue;
    if (out->id == id) return 1;
    if (other(*out)) return 0;
  }
  return 0;
}
int wait_bts(hvpif::Client* c, uint16_t id, int wait, hvpif::Message* out) {
  return wait_bts(c, id, wait, out, [](const hvpif::Message&) { return false; });
}

// The activation property as the daemon reads it.
constexpr const char* kActivationProp = "service.qlmr.bt.activation";

int open_bts(hvpif::Client* c) {
  if (!c->connect()) return fail("cannot reach the daemon: " + c->error());
  const int r = c->attach(SUB_BTS, g_timeout_ms);
  if (r < 0) return fail("no answer to the registration");
  if (r == HVPIF_REG_NOT_REGISTERED) {
    // The socket service is one of the profile modules, which the daemon
    // starts only while the framework's activation property is 1.
    if (!use_daemon_root()) {
      return fail(std::string("the daemon's socket service is not running: its profile modules start when ") +
                  kActivationProp + " is 1");
    }
    char value[PROP_VALUE_MAX];
    const bool set = property_get(kActivationProp, value, nullptr) > 0;
    return fail(std::string("the daemon's socket service is not running: ") + kActivationProp + " is " +
                (set ? "\"" + printable(value) + "\"" : std::string("not set")) +
                " (its profile modules start when it is 1)");
  }
  if (r != HVPIF_REG_OK) return fail("registration refused (result " + std::to_string(r) + ")");
  return 0;
}

// A UUID as 16 bytes, most significant first: 4 or 8 hex digits (with an
// optional 0x) on the Bluetooth base, or the whole 128-bit form with dashes.
bool parse_uuid(const std::string& text, uint8_t out[16]) {
  static constexpr uint8_t kBase[16] = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  std::string h;
  std::string t = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
  for (char ch : t) {
    if (ch == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    h.push_back(ch);
  }
  auto byte = [&](size_t i) { return static_cast<uint8_t>(std::strtoul(h.substr(2 * i, 2).c_str(), nullptr, 16)); };
  std::memcpy(out, kBase, 16);
  if (h.size() == 4 || h.size() == 8) {
    const size_t skip = h.size() == 4 ? 1 : 0;  // bytes 0..1 stay zero for a 16-bit form
    h = std::string(skip * 4, '0') + h;
    for (size_t i = 0; i < 4; ++i) out[i] = byte(i);
    return true;
  }
  if (h.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) out[i] = byte(i);
  return true;
}

// Asks for the listening socket's service record (method 18): the record handle, 0 when refused.
int add_socket_record(int channel, const std::string& name, const uint8_t uuid[16], uint32_t* handle) {
  hvpif::Client d;
  if (const int r = open_dtun(&d); r != 0) return r;
  std::vector<uint8_t> p = {static_cast<uint8_t>(channel), static_cast<uint8_t>(channel >> 8)};
  constexpr uint32_t kKey = 0x48565044;  // matches the answer to this request
  put32(&p, kKey);
  p.insert(p.end(), uuid, uuid + 16);
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  if (!d.dtun_call(DTUN_METHOD_DM_ADD_SDP_REC, p)) return fail("send failed");
  bool got = false;
  const int r = pump(&d, g_timeout_ms, [&](const hvpif::Signal& s) {
    if (s.id != DTUN_SIG_DM_SDP_REC_HANDLE || s.params.size() < 8) return false;
    hvpif::Reader rd(s.params);
    if (rd.u32() != kKey) return false;
    *handle = rd.u32();
    got = true;
    return true;
  });
  if (r < 0) return fail("daemon closed the connection");
  if (!got) return fail("no service record answer (is the channel listening?)");
  return 0;
}

// How a relay ended.
enum : int {
  kRelayDataClosed = 0,  // the data socket closed
  kRelayInputEnded = 1,  // standard input ended, or a signal came
  kRelayCtrl = 2,        // `on_ctrl` ended it (a control message said so)
  kRelayDaemonGone = 3,  // the daemon's control connection closed
  kRelayOutputFailed = 4 // standard output took no more (errno kept in g_relay_errno)
};
int g_relay_errno = 0;

// Relays standard input to the data socket and the data socket to standard
// output until one side ends (one of the kRelay ends above). With `linger`,
// the end of standard input only stops its reading: the relay goes on until
// the data socket closes, `on_ctrl` ends it or a signal. Bytes for the data
// socket wait in a buffer while the socket is full (the peer's flow control),
// with the control connection still watched, so that a close is seen.
template <typename F>
int relay(hvpif::Client* c, int dfd, F&& on_ctrl, bool linger = false) {
  bool in_open = true;
  uint8_t buf[1024];
  uint8_t out[1024];
  size_t out_at = 0, out_len = 0;  // bytes of `out` not yet taken by the data socket
  const int flags = fcntl(dfd, F_GETFL);
  if (flags >= 0) fcntl(dfd, F_SETFL, flags | O_NONBLOCK);
  while (!g_stop) {
    const bool pending = out_at < out_len;
    pollfd p[3] = {{dfd, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
                   {c->fd(), POLLIN, 0},
                   {in_open && !pending ? 0 : -1, POLLIN, 0}};
    if (poll(p, 3, 200) < 0) continue;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(dfd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return kRelayDataClosed;
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = write(1, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          g_relay_errno = w < 0 ? errno : EIO;
          return kRelayOutputFailed;
        }
        done += w;
      }
    }
    if (p[1].revents != 0) {
      hvpif::Message m;
      int r;
      while ((r = c->recv(&m, 0)) > 0)
        if (on_ctrl(m)) return kRelayCtrl;
      if (r < 0) return kRelayDaemonGone;
    }
    if (pending && (p[0].revents & POLLOUT) != 0) {
      const ssize_t w = send(dfd, out + out_at, out_len - out_at, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return kRelayDataClosed;
      if (w > 0) out_at += static_cast<size_t>(w);
      continue;
    }
    if (p[2].revents != 0) {
      const ssize_t n = read(0, out, sizeof out);
      if (n <= 0 && linger) {
        in_open = false;
        continue;
      }
      if (n <= 0) return kRelayInputEnded;
      out_at = 0;
      out_len = static_cast<size_t>(n);
      const ssize_t w = send(dfd, out, out_len, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return kRelayDataClosed;
      if (w > 0) out_at = static_cast<size_t>(w);
    }
  }
  return kRelayInputEnded;
}

// The port status of a peer's own close of its channel (a disconnect
// indication with another status means the link or the session went).
constexpr uint8_t kPortClosed = 19;

// Reports how a connection to `who` ended and gives the exit code: 0 for the
// peer's clean close and for a close from this side, 1 for every other end.
int report_end(int why, bool peer_left, bool clean, const std::string& who) {
  if (why == kRelayDaemonGone) return fail("daemon gone: the connection to " + who + " is cut");
  if (why == kRelayOutputFailed) {
    return fail("writing standard output failed (" + std::string(std::strerror(g_relay_errno)) +
                "): the connection to " + who + " is closed");
  }
  if (peer_left && !clean) return fail("link lost to " + who);
  if (peer_left) {
    std::fprintf(stderr, "disconnected %s\n", who.c_str());
    return 0;
  }
  if (why == kRelayDataClosed) return fail("the daemon closed the data connection to " + who);
  std::fprintf(stderr, "closed %s\n", who.c_str());
  return 0;
}

void send_close(hvpif::Client* c, int32_t scn, int32_t sock) {
  std::vector<uint8_t> p;
  put32(&p, static_cast<uint32_t>(scn));
  put32(&p, static_cast<uint32_t>(sock));
  c->send(kBtsClose, SUB_BTS, p);
}

// A disconnect indication names a socket; it is acknowledged as it came.
bool ack_disc(hvpif::Client* c, const hvpif::Message& m) {
  if (m.id != kBtsDiscInd || m.params.size() < 9) return false;
  c->send(kBtsDiscIndAck, SUB_BTS, m.params);
  return true;
}

// One RFCOMM connection's relay, watching for the daemon's disconnect
// indication (acknowledged), with the status it carries.
struct DiscWatch {
  bool left = false;   // the disconnect indication came
  bool clean = false;  // ... for the peer's own close
  int run(hvpif::Client* c, int dfd) {
    auto on_ctrl = [&](const hvpif::Message& x) {
      if (!ack_disc(c, x)) return false;
      left = true;
      clean = x.params[0] == kPortClosed || x.params[0] == 0;
      return true;
    };
    int why = relay(c, dfd, on_ctrl);
    if (why == kRelayDataClosed) {
      // The daemon tells why before it lets the data connection go; without
      // that word the daemon itself is gone or cut the data connection.
      hvpif::Message m;
      const auto end = Clock::now() + std::chrono::milliseconds(3000);
      while (!left && Clock::now() < end) {
        const int r = c->recv(&m, 200);
        if (r < 0) return kRelayDaemonGone;
        if (r > 0 && on_ctrl(m)) why = kRelayCtrl;
      }
    }
    return why;
  }
};

int cmd_rfcomm_listen(int channel, const std::string& name, const std::string& uuid_text) {
  uint8_t uuid[16];
  const bool want_record = !name.empty() || !uuid_text.empty();
  if (!parse_uuid(uuid_text.empty() ? "1101" : uuid_text, uuid)) return fail("not a UUID: " + uuid_text);
  hvpif::Client c;
  if (const int r = open_bts(&c); r != 0) return r;
  std::vector<uint8_t> p;
  put32(&p, static_cast<uint32_t>(channel));
  put32(&p, kListenSock);
  hvpif::Message m;
  if (!c.send(kBtsBindReq, SUB_BTS, p)) return fail("send failed");
  if (wait_bts(&c, kBtsBindRsp, g_timeout_ms, &m) != 1) return fail("no answer to the bind");
  hvpif::Reader rd(m.params);
  const uint32_t status = rd.u32();
  const int port = static_cast<int>(rd.u32());
  if (!rd.ok() || status != 0) return fail("bind refused: no data port free");
  // The daemon connects here for each connection the tool accepts.
  std::string trouble;
  const int lfd = hvpif::listen_data(hvpif::socket_name(port), &trouble);
  if (lfd < 0) return fail("cannot listen on the data port: " + trouble);
  p.clear();
  put32(&p, static_cast<uint32_t>(channel));
  put32(&p, 0);  // no authentication
  put32(&p, 0);  // no encryption
  put32(&p, 0);  // no role
  put32(&p, kListenSock);
  put32(&p, static_cast<uint32_t>(port));
  if (!c.send(kBtsListenReq, SUB_BTS, p)) return fail("send failed");
  if (wait_bts(&c, kBtsListenRsp, g_timeout_ms, &m) != 1 || m.params.size() < 17) return fail("no answer to the listen");
  const uint8_t scn = m.params[4];
  hvpif::Reader lr(std::span<const uint8_t>(m.params).subspan(5));
  lr.u32();
  if (lr.u32() != 0) return fail("listen refused");
  auto cancel = [&] {
    std::vector<uint8_t> q;
    put32(&q, 0);
    put32(&q, kListenSock);
    c.send(kBtsListenCancel, SUB_BTS, q);
    close(lfd);
  };
  // The daemon gives another channel when the one asked for is taken: a peer
  // told to use the one asked for would not find this server there.
  if (scn != channel) {
    cancel();
    return fail("channel " + std::to_string(channel) + " is taken (the daemon offered channel " +
                std::to_string(scn) + ")");
  }
  std::fprintf(stderr, "listening on channel %u\n", scn);
  if (want_record) {
    uint32_t handle = 0;
    if (const int r = add_socket_record(channel, name, uuid, &handle); r != 0) {
      cancel();
      return r;
    }
    if (handle == 0) {
      cancel();
      return fail("service record refused");
    }
    std::fprintf(stderr, "service record 0x%08X\n", handle);
  }
  int result = 0;
  while (!g_stop) {
    const int r = wait_bts(&c, kBtsConInd, 1000, &m);
    if (r < 0) {
      result = fail("daemon closed the connection");
      break;
    }
    if (r == 0 || m.params.size() < 15) continue;
    hvpif::Reader ir(m.params);
    ir.take(1);
    const uint32_t hdl = ir.u32();
    uint8_t addr[6];
    for (int i = 5; i >= 0; --i) addr[i] = m.params[5 + (5 - i)];
    const std::string who = hvpif::format_addr(addr);
    std::fprintf(stderr, "connection from %s\n", who.c_str());
    p.clear();
    put32(&p, hdl);
    c.send(kBtsConIndAck, SUB_BTS, p);
    // Anyone may connect to the name: only the daemon's connection is taken.
    const int dfd = hvpif::accept_data(lfd, g_timeout_ms, &trouble,
                                       [](const std::string& t) { std::fprintf(stderr, "%s\n", t.c_str()); });
    if (dfd < 0) {
      result = fail("the daemon did not connect the data port (" + trouble + ")");
      break;
    }
    p.clear();
    put32(&p, kListenSock);
    put32(&p, kDataSock);
    c.send(kBtsLstNotifyDsock, SUB_BTS, p);
    DiscWatch dw;
    const int why = dw.run(&c, dfd);
    close(dfd);
    if (dw.left && dw.clean) {
      report_end(why, true, true, who);
      continue;  // the server channel listens again
    }
    if (!dw.left && why != kRelayDaemonGone) {
      send_close(&c, scn, kDataSock);
      wait_bts(&c, kBtsCloseCfm, 2000, &m);
    }
    result = report_end(why, dw.left, dw.clean, who);
    break;
  }
  cancel();
  return result;
}

int cmd_rfcomm_connect(const uint8_t* addr, int channel) {
  hvpif::Client c;
  if (const int r = open_bts(&c); r != 0) return r;
  // With no agent attached, the tunnel is free: it is watched while the
  // connection is made, so that a pairing the peer needs, which nobody here
  // would answer, is refused at once and said so.
  auto watch = std::make_unique<hvpif::Client>();
  if (!watch->connect() || watch->attach(SUB_DTUN, g_timeout_ms) != HVPIF_REG_OK) watch.reset();
  bool pairing_asked = false;
  auto watch_pairing = [&] {
    hvpif::Message pm;
    while (watch && watch->recv(&pm, 0) > 0) {
      hvpif::Signal s;
      if (!hvpif::parse_signal(pm, &s)) continue;
      hvpif::PairingRequest pr;
      // Only this connection's peer: another's request waits for its own answer.
      if ((s.id != DTUN_SIG_DM_PIN_REQ && s.id != DTUN_SIG_DM_SSP_CFM_REQ) ||
          !hvpif::parse_pairing_request(s.id, s.params, &pr) || std::memcmp(pr.addr, addr, 6) != 0) {
        continue;
      }
      pairing_asked = true;
      if (s.id == DTUN_SIG_DM_PIN_REQ) {
        send_pin(watch.get(), pr.addr, "");
      } else {
        send_confirm(watch.get(), pr.addr, false);
      }
    }
  };
  std::vector<uint8_t> p = {static_cast<uint8_t>(channel)};
  for (int i = 5; i >= 0; --i) p.push_back(addr[i]);
  put32(&p, 0);
  put32(&p, 0);
  put32(&p, 0);
  put32(&p, kDataSock);
  if (!c.send(kBtsConReq, SUB_BTS, p)) return fail("send failed");
  hvpif::Message m;
  const std::string who = hvpif::format_addr(addr);
  bool gone = false;
  int r = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms(kLongWaitMs));
  while (r == 0 && !gone && !g_stop && Clock::now() < end) {
    watch_pairing();
    r = wait_bts(&c, kBtsConRsp, 200, &m, [&](const hvpif::Message& x) { return gone = ack_disc(&c, x); });
  }
  watch_pairing();
  watch.reset();  // the tunnel is free again for an agent
  const std::string unanswered =
      "pairing with " + who + " was asked and nobody answered: no agent is attached (start `hvpctl agent`)";
  if (r < 0) return fail("daemon closed the connection");
  if (r == 0 || m.params.size() < 20) {
    if (pairing_asked) return fail("connection to " + who + " failed: " + unanswered);
    return fail(gone ? "connection to " + who + " failed" : "no answer to the connect");
  }
  hvpif::Reader rd(m.params);
  const uint8_t status = rd.take(1)[0];
  rd.u32();
  const int port = static_cast<int>(rd.u32());
  if (status != 0) {
    const std::string what = "connection to " + who + " channel " + std::to_string(channel) + " failed";
    return fail(pairing_asked ? what + ": " + unanswered : what);
  }
  std::string no_port;
  const int dfd = hvpif::connect_data(hvpif::socket_name(port), &no_port);
  if (dfd < 0) {
    send_close(&c, channel, kDataSock);
    return fail("cannot reach the data port: " + no_port);
  }
  std::fprintf(stderr, "connected to %s channel %d\n", who.c_str(), channel);
  DiscWatch dw;
  const int why = dw.run(&c, dfd);
  close(dfd);
  if (!dw.left && why != kRelayDaemonGone) send_close(&c, channel, kDataSock);
  return report_end(why, dw.left, dw.clean, who);
}

#include "tools/hvpctl_dg.h"

// ---- L2CAP sockets (sub-system BTS) ----

enum : uint16_t {
  kL2cListenReq = 4484, kL2cListenRsp = 4485, kL2cConnectReq = 4486, kL2cConnectRsp = 4487, kL2cDiscReq = 4488,
  kL2cDiscRsp = 4489, kL2cDiscInd = 4490,
};

void send_l2c_disc(hvpif::Client* c, int32_t sock) {
  std::vector<uint8_t> p;
  put32(&p, static_cast<uint32_t>(sock));
  c->send(kL2cDiscReq, SUB_BTS, p);
  hvpif::Message m;
  wait_bts(c, kL2cDiscRsp, 2000, &m);
}

// Relays one open channel until either side ends it; 0 when the peer did,
// 1 when this side did, -1 (reported) for every other end.
int l2c_relay(hvpif::Client* c, int dfd, int32_t sock, const std::string& who) {
  bool peer_left = false;
  bool clean = false;  // the disconnect indication's status 0: the peer's own close
  auto left = [&](const hvpif::Message& x) {
    if (x.id != kL2cDiscInd) return false;
    peer_left = true;
    clean = !x.params.empty() && x.params[0] == 0;
    return true;
  };
  int why = relay(c, dfd, left, true);
  close(dfd);
  if (why == kRelayDataClosed) {
    // The daemon closes the data socket right after it says why.
    hvpif::Message m;
    const int r = wait_bts(c, kL2cDiscInd, 3000, &m);
    if (r == 1 && left(m)) why = kRelayCtrl;
    if (r < 0) why = kRelayDaemonGone;
  }
  if (!peer_left && why != kRelayDaemonGone) send_l2c_disc(c, sock);
  const int code = report_end(why, peer_left, clean, who);
  if (code != 0) return -1;
  return peer_left ? 0 : 1;
}

int cmd_l2cap_listen(int psm) {
  hvpif::Client c;
  if (const int r = open_bts(&c); r != 0) return r;
  for (bool first = true; !g_stop; first = false) {
    std::vector<uint8_t> p;
    put32(&p, static_cast<uint32_t>(psm));
    put32(&p, 0);  // no authentication
    put32(&p, 0);  // no encryption
    put32(&p, kListenSock);
    hvpif::Message m;
    if (!c.send(kL2cListenReq, SUB_BTS, p)) return fail("send failed");
    if (wait_bts(&c, kL2cListenRsp, g_timeout_ms, &m) != 1 || m.params.size() < 16) return fail("no answer to the listen");
    hvpif::Reader rd(m.params);
    const uint32_t status = rd.u32();
    rd.u32();
    const int port = static_cast<int>(rd.u32());
    if (status != 0) return fail("listen refused");
    // The daemon connects here when a peer's channel opens.
    std::string trouble;
    const int lfd = hvpif::listen_data(hvpif::socket_name(port), &trouble);
    if (lfd < 0) {
      send_l2c_disc(&c, kListenSock);
      return fail("cannot listen on the data port: " + trouble);
    }
    if (first) std::fprintf(stderr, "listening on psm 0x%04x\n", psm);
    int r = 0;
    while (!g_stop && (r = wait_bts(&c, kL2cConnectRsp, 1000, &m)) == 0) {
    }
    if (r != 1 || m.params.size() < 23 || m.params[0] != 0) {
      close(lfd);
      send_l2c_disc(&c, kListenSock);
      return r < 0 ? fail("daemon closed the connection") : 0;
    }
    const std::string who = hvpif::format_addr(m.params.data() + 9);
    // Anyone may connect to the name: only the daemon's connection is taken.
    const int dfd = hvpif::accept_data(lfd, g_timeout_ms, &trouble,
                                       [](const std::string& t) { std::fprintf(stderr, "%s\n", t.c_str()); });
    close(lfd);
    if (dfd < 0) {
      send_l2c_disc(&c, kListenSock);
      return fail("the daemon did not connect the data port (" + trouble + ")");
    }
    std::fprintf(stderr, "connection from %s\n", who.c_str());
    const int why = l2c_relay(&c, dfd, kListenSock, who);
    if (why < 0) return 1;
    if (why > 0) return 0;
    // The peer left: listen for the next one.
  }
  return 0;
}

int cmd_l2cap_connect(const uint8_t* addr, int psm) {
  hvpif::Client c;
  if (const int r = open_bts(&c); r != 0) return r;
  std::vector<uint8_t> p;
  put32(&p, static_cast<uint32_t>(psm));
  for (int i = 5; i >= 0; --i) p.push_back(addr[i]);
  put32(&p, 0);
  put32(&p, 0);
  put32(&p, kDataSock);
  if (!c.send(kL2cConnectReq, SUB_BTS, p)) return fail("send failed");
  hvpif::Message m;
  const std::string who = hvpif::format_addr(addr);
  const int r = wait_bts(&c, kL2cConnectRsp, wait_ms(kLongWaitMs), &m);
  if (r < 0) return fail("daemon closed the connection");
  if (r == 0 || m.params.size() < 23) return fail("no answer to the connect");
  hvpif::Reader rd(m.params);
  const uint8_t status = rd.take(1)[0];
  rd.u32();
  const int port = static_cast<int>(rd.u32());
  char psm_text[16];
  std::snprintf(psm_text, sizeof psm_text, "0x%04x", psm);
  if (status != 0) return fail("connection to " + who + " psm " + psm_text + " failed");
  std::string no_port;
  const int dfd = hvpif::connect_data(hvpif::socket_name(port), &no_port);
  if (dfd < 0) {
    send_l2c_disc(&c, kDataSock);
    return fail("cannot reach the data port: " + no_port);
  }
  std::fprintf(stderr, "connected to %s psm %s\n", who.c_str(), psm_text);
  return l2c_relay(&c, dfd, kDataSock, who) < 0 ? 1 : 0;
}

// A PSM: odd, with bit 8 clear (L2CAP checks the rest).
bool parse_psm(const std::string& t, int* out) {
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 0);
  if (end == t.c_str() || *end != '\0' || v < 1 || v > 0xFFFF || (v & 0x0101) != 0x0001) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_channel(const std::string& t, int* out) {
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (end == t.c_str() || *end != '\0' || v < 1 || v > 30) return false;
  *out = static_cast<int>(v);
  return true;
}

// Parses "bond ADDR [--yes] [--pin PIN]" style options; false on bad usage.
bool parse_answers(const std::vector<std::string>& args, size_t from, Answers* a) {
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--yes") {
      a->yes = true;
    } else if (args[i] == "--pin" && i + 1 < args.size() && valid_pin(args[i + 1])) {
      a->pin = args[++i];
    } else {
      return false;
    }
  }
  return true;
}

// Runs one command; 2 for bad usage. With no client only checks the usage (0 when good).
// hid: one request on sub-system HH; pairing questions on the main
// connection are answered meanwhile.
int cmd_hid(hvpif::Client* c, const hvpctl_hid::Request& r, const Answers& a) {
  hvpif::Client hh;
  if (!hh.connect()) return fail("cannot reach the daemon: " + hh.error());
  const int reg = hh.attach(SUB_HH, g_timeout_ms);
  if (reg < 0) return fail("no answer to the registration");
  if (reg != HVPIF_REG_OK) return fail("the HID host sub-system refused the registration (result " + std::to_string(reg) + ")");
  const std::string who = r.has_addr ? hvpif::format_addr(r.addr) : "";
  auto on_signal = [&](const hvpif::Message& m) {
    hvpif::Signal s;
    if (!hvpif::parse_signal(m, &s)) return true;
    if (s.id == DTUN_SIG_DM_PIN_REQ || s.id == DTUN_SIG_DM_SSP_CFM_REQ || s.id == DTUN_SIG_DM_AUTHORIZE_REQ) {
      if (s.params.size() >= 6 && r.has_addr && std::memcmp(s.params.data(), r.addr, 6) == 0) return answer_request(c, s, a);
    }
    return true;
  };
  return hvpctl_hid::run(&hh, c, r, wait_ms(kLongWaitMs), on_signal);
}

int run(hvpif::Client* c, const std::vector<std::string>& args) {
  auto go = [c](auto&& f) { return c == nullptr ? 0 : f(); };
  const std::string& cmd = args[0];
  const size_t n = args.size();
  uint8_t addr[6];
  if (cmd == "info" && n == 1) return go([&] { return cmd_info(c); });
  if (cmd == "monitor" && n == 1) return go([&] { return cmd_monitor(c); });
  if (cmd == "devices" && n == 1) return go([&] { return cmd_devices(); });
  if (cmd == "discover" && n <= 2) {
    int secs = 0;
    if (n == 2) {
      char* end = nullptr;
      const long v = std::strtol(args[1].c_str(), &end, 10);
      if (end == args[1].c_str() || *end != '\0' || v <= 0 || v > 600) return usage();
      secs = static_cast<int>(v);
    }
    return go([&] { return cmd_discover(c, secs); });
  }
  if (cmd == "bond" && n >= 2 && hvpif::parse_addr(args[1], addr)) {
    Answers a;
    if (!parse_answers(args, 2, &a)) return usage();
    return go([&] { return cmd_bond(c, addr, a); });
  }
  if (cmd == "unbond" && n == 2 && hvpif::parse_addr(args[1], addr)) return go([&] { return cmd_unbond(c, addr); });
  if (cmd == "services" && n == 2 && hvpif::parse_addr(args[1], addr)) return go([&] { return cmd_services(c, addr); });
  if (cmd == "name" && n >= 2) {
    std::string name;
    for (size_t i = 1; i < n; ++i) name += (i > 1 ? " " : "") + args[i];
    if (name.empty() || name.size() > 247) return usage();
    return go([&] { return cmd_name(c, name); });
  }
  if (cmd == "discoverable" && n == 2 && (args[1] == "on" || args[1] == "off")) return go([&] { return cmd_discoverable(c, args[1] == "on"); });
  if (cmd == "rfcomm" && n >= 3 && args[1] == "listen") {
    int ch = 0;
    if (!parse_channel(args[2], &ch)) return usage();
    std::string name, uuid;
    for (size_t i = 3; i < n; ++i) {
      if (args[i] == "--name" && i + 1 < n && !args[i + 1].empty() && args[i + 1].size() < 248) {
        name = args[++i];
      } else if (args[i] == "--uuid" && i + 1 < n) {
        uint8_t u[16];
        if (!parse_uuid(args[i + 1], u)) return usage();
        uuid = args[++i];
      } else {
        return usage();
      }
    }
    return go([&] { return cmd_rfcomm_listen(ch, name, uuid); });
  }
  if (cmd == "rfcomm" && n == 4 && args[1] == "connect" && hvpif::parse_addr(args[2], addr)) {
    int ch = 0;
    if (!parse_channel(args[3], &ch)) return usage();
    return go([&] { return cmd_rfcomm_connect(addr, ch); });
  }
  if (cmd == "spp" && n >= 2 && args[1] == "listen") {
    std::string name = "Serial Port";
    int app = 0;
    if (!parse_app(args, 2, &name, &app)) return usage();
    return go([&] { return cmd_spp_listen(name, app); });
  }
  if (cmd == "spp" && n >= 3 && args[1] == "connect" && hvpif::parse_addr(args[2], addr)) {
    std::string name;
    int app = 0;
    if (!parse_app(args, 3, &name, &app)) return usage();
    return go([&] { return cmd_spp_connect(addr, name, app); });
  }
  if (cmd == "dun" && n == 2 && (args[1] == "on" || args[1] == "off")) return go([&] { return cmd_dun(args[1] == "on"); });
  if (cmd == "l2cap" && n == 3 && args[1] == "listen") {
    int psm = 0;
    if (!parse_psm(args[2], &psm)) return usage();
    return go([&] { return cmd_l2cap_listen(psm); });
  }
  if (cmd == "l2cap" && n == 4 && args[1] == "connect" && hvpif::parse_addr(args[2], addr)) {
    int psm = 0;
    if (!parse_psm(args[3], &psm)) return usage();
    return go([&] { return cmd_l2cap_connect(addr, psm); });
  }
  if (cmd == "hid") {
    hvpctl_hid::Request r;
    std::vector<std::string> extra = {"hid"};
    if (!hvpctl_hid::parse(args, &r, &extra)) return usage();
    Answers a;
    if (!parse_answers(extra, 1, &a)) return usage();
    return go([&] { return cmd_hid(c, r, a); });
  }
  if (cmd == "av") {
    hvpctl_av::Request r;
    Answers a;
    const bool connect = n >= 3 && args[1] == "connect";
    if (!hvpctl_av::parse(connect ? std::vector<std::string>(args.begin(), args.begin() + 3) : args, &r) ||
        (connect && !parse_answers(args, 3, &a)))
      return usage();
    return go([&] {
      const bool play = r.verb == hvpctl_av::Verb::kPlay;
      const uint32_t pid = play ? daemon_pid() : 0;
      if (play && (pid == 0 || !use_daemon_root())) return fail("cannot learn where the daemon keeps its PCM socket");
      // Opening the stream may pair with the peer.
      auto other = [&](const hvpif::Signal& s) {
        if (s.id != DTUN_SIG_DM_PIN_REQ && s.id != DTUN_SIG_DM_SSP_CFM_REQ && s.id != DTUN_SIG_DM_AUTHORIZE_REQ) return true;
        return answer_request(c, s, a);
      };
      return hvpctl_av::run(c, r, hvp::root_path("/data/inc_data_path"), pid, wait_ms(kLongWaitMs), &g_stop, other);
    });
  }
  if (cmd == "opp" && n >= 2 && (args[1] == "push" || args[1] == "pull" || args[1] == "exchange")) {
    hvpctl_op::Request r;
    std::vector<std::string> extra = {"opp"};
    if (!hvpctl_op::parse(args, &r, &extra)) return usage();
    Answers a;
    if (!parse_answers(extra, 1, &a)) return usage();
    return go([&] {
      return hvpctl_op::client(c, r, wait_ms(kLongWaitMs), &g_stop, [&](const hvpif::Signal& s) {
        if (s.id != DTUN_SIG_DM_PIN_REQ && s.id != DTUN_SIG_DM_SSP_CFM_REQ && s.id != DTUN_SIG_DM_AUTHORIZE_REQ) return true;
        return answer_request(c, s, a);
      });
    });
  }
  if (cmd == "opp" && n >= 2 && args[1] == "serve") {
    hvpctl_op::Request r;
    std::vector<std::string> extra = {"opp"};
    if (!hvpctl_op::parse(args, &r, &extra)) return usage();
    Answers a;
    if (!parse_answers(extra, 1, &a)) return usage();
    return go([&] {
      use_daemon_root();
      return hvpctl_op::serve(c, r, wait_ms(kLongWaitMs), &g_stop, [&](const hvpif::Signal& s) {
        if (s.id != DTUN_SIG_DM_PIN_REQ && s.id != DTUN_SIG_DM_SSP_CFM_REQ && s.id != DTUN_SIG_DM_AUTHORIZE_REQ) return true;
        return answer_request(c, s, a);
      });
    });
  }
  if (cmd == "opp") {
    hvpctl_op::Request r;
    if (!hvpctl_op::parse(args, &r)) return usage();
    return go([&] {
      // The file's cards are counted where the daemon reads them.
      use_daemon_root();
      return hvpctl_op::run(c, r, wait_ms(kLongWaitMs), &g_stop);
    });
  }
  if (cmd == "test") {
    hvpctl_test::Request r;
    if (!hvpctl_test::parse(args, &r)) return usage();
    return go([&] { return hvpctl_test::run(args, g_timeout_ms); });
  }
  if (cmd == "ag") {
    hvpctl_ag::Options o;
    if (!hvpctl_ag::parse(args, &o)) return usage();
    return go([&] { return hvpctl_ag::run(o, g_timeout_ms, &g_stop); });
  }
  if (cmd == "sap") {
    if (!hvpctl_sap::parse(args)) return usage();
    return go([&] { return hvpctl_sap::run(g_timeout_ms, &g_stop); });
  }
  if (cmd == "ftp") {
    hvpctl_ft::Request r;
    if (!hvpctl_ft::parse(args, &r)) return usage();
    return go([&] {
      use_daemon_root();
      return hvpctl_ft::serve(r, g_timeout_ms, &g_stop);
    });
  }
  if (cmd == "fmtx") {
    hvpctl_fmtx::Request r;
    if (!hvpctl_fmtx::parse(args, &r)) return usage();
    return go([&] { return hvpctl_fmtx::run(r, g_timeout_ms); });
  }
  if (cmd == "fm") {
    hvpctl_fm::Request r;
    if (!hvpctl_fm::parse(args, &r)) return usage();
    return go([&] { return hvpctl_fm::run(r, g_timeout_ms, &g_stop); });
  }
  if (cmd == "pbap") {
    hvpctl_pbap::Request r;
    if (!hvpctl_pbap::parse(args, &r)) return usage();
    return go([&] { return hvpctl_pbap::serve(r, g_timeout_ms, &g_stop); });
  }
  if (cmd == "map") {
    hvpctl_map::Request r;
    if (!hvpctl_map::parse(args, &r)) return usage();
    return go([&] {
      use_daemon_root();
      return hvpctl_map::run(r, g_timeout_ms, &g_stop);
    });
  }
  if (cmd == "quick") {
    hvpctl_quick::Request r;
    if (!hvpctl_quick::parse(args, &r)) return usage();
    return go([&] { return hvpctl_quick::run(r, g_timeout_ms, &g_stop); });
  }
  if (cmd == "print") {
    hvpctl_print::Request r;
    if (!hvpctl_print::parse(args, &r)) return usage();
    return go([&] {
      use_daemon_root();
      return hvpctl_print::run(r, g_timeout_ms, &g_stop);
    });
  }
  if (cmd == "agent") {
    Answers a;
    if (!parse_answers(args, 1, &a)) return usage();
    return go([&] { return cmd_agent(c, a); });
  }
  return usage();
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

void print_help() {
  std::printf(
      "commands: info, discover [SECONDS], devices, bond ADDR [--yes] [--pin PIN], unbond ADDR, services ADDR,\n"
      "          name NAME, discoverable on|off, agent [--yes] [--pin PIN], monitor, help, quit,\n"
      "          test ... (mode on|off|dut, state, radio CODE, afh FIRST LAST, sspdebug on|off, hci OPCODE [HEX],\n"
      "          capture open|query|close, trace LAYER LEVEL)\n"
      "          hid ... (enable, disable, connect ADDR [--pointing], add HEX, close ADDR, unplug ADDR,\n"
      "          get-proto ADDR, set-proto ADDR report|boot, get-report ADDR TYPE ID SIZE,\n"
      "          set-report ADDR TYPE HEX, send ADDR HEX)\n"
      "          av ... (connect ADDR, start, play FILE.wav, stop, disconnect [ADDR])\n"
      "          opp ... (store PATH [--policy refuse|add|replace], vcard REF PATH, serve [--folder DIR],\n"
      "          push ADDR PATH, pull ADDR, exchange ADDR, owner PATH)\n"
      "          rfcomm, l2cap, ag, spp, dun, sap, ftp, fm, fmtx, pbap, quick, print and map run from the command\n"
      "          line (hvpctl COMMAND ...), as they take standard input or a sub-system of their own\n"
      "pairing questions are asked here; answer yes, no or the PIN\n");
}

// One line typed at the prompt: -1 to go on, else the prompt's exit status.
int prompt_line(hvpif::Client* c, const std::string& line) {
  const std::vector<std::string> args = split(line);
  if (args.empty()) {
  } else if (args[0] == "quit" || args[0] == "exit") {
    return 0;
  } else if (args[0] == "help") {
    print_help();
  } else if (args[0] == "monitor") {
    std::printf("signals are shown as they arrive\n");
  } else if (args[0] == "rfcomm" || args[0] == "l2cap" || args[0] == "ag" || args[0] == "spp" || args[0] == "dun" || args[0] == "sap" || args[0] == "ftp" ||
             args[0] == "fmtx" || args[0] == "fm" || args[0] == "pbap" || args[0] == "quick" ||
             args[0] == "print" || args[0] == "map") {
    std::printf("%s runs from the command line: hvpctl %s ...\n", args[0].c_str(), args[0].c_str());
  } else if (args[0] == "info" && args.size() == 1) {
    // Shown by the signal printer as it arrives.
    if (!c->dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO)) return fail("send failed");
  } else {
    if (run(c, args) == 2) std::printf("unknown command or bad arguments: %s (try help)\n", printable(args[0]).c_str());
  }
  std::fflush(stdout);
  return -1;
}

// The prompt: one command at a time; between commands every signal is shown
// as it arrives (without breaking the line being typed) and pairing
// questions from peers are asked. On a terminal it edits the line, keeps a
// history and completes commands and the addresses the daemon reported.
int prompt(hvpif::Client* c) {
  g_in_prompt = true;
  int result = -1;
  hvpctl_line::Editor ed({"info", "discover", "devices", "bond", "unbond", "services", "name", "discoverable", "agent",
                          "monitor", "test", "hid", "av", "opp", "help", "quit", "--yes", "--pin", "on", "off"},
                         [&](const std::string& line) { result = prompt_line(c, line); });
  while (!g_stop && result < 0) {
    // Messages read along with an earlier one (a registration answer, a
    // command's last answer) are shown now: the socket holds nothing for them.
    const bool buffered = c->buffered();
    pollfd p[2] = {{0, POLLIN, 0}, {c->fd(), POLLIN, 0}};
    if (poll(p, 2, buffered ? 0 : -1) < 0) continue;
    if (buffered || p[1].revents != 0) {
      hvpif::Message m;
      int r;
      while ((r = c->recv(&m, 0)) > 0) {
        // Appended, not "[" + ...: GCC 12 at -O3 warns wrongly (-Wrestrict).
        std::string text(1, '[');
        ed.print(text.append(stamp()).append("] ").append(describe(m)));
        hvpif::Signal s;
        if (hvpif::parse_signal(m, &s) &&
            (s.id == DTUN_SIG_DM_PIN_REQ || s.id == DTUN_SIG_DM_SSP_CFM_REQ || s.id == DTUN_SIG_DM_AUTHORIZE_REQ)) {
          ed.pause();
          const bool sent = answer_request(c, s, Answers{});
          ed.resume();
          if (!sent) return fail("send failed");
        }
      }
      if (r < 0) return fail("daemon closed the connection");
    }
    if (p[0].revents == 0) continue;
    if (!ed.feed()) return 0;
  }
  return result < 0 ? 0 : result;
}

}  // namespace

namespace {

// The daemon's device database, read from its store (the file the daemon
// keeps under its root; see adaptation/btapp/btapp_dm_db_store.h). Keys are
// never shown: only whether the peer is bonded and the key type.
constexpr const char* kDeviceStore = "/data/misc/bluetoothd/devices.db";

int cmd_devices() {
  // The store is the running daemon's, under its root; without the daemon,
  // under ours, and the answer says where it looked.
  const bool asked = use_daemon_root();
  const std::string path = hvp::root_path(kDeviceStore);
  const std::string where = " in " + path + (asked ? "" : " (the daemon was not asked for its root)");
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      std::printf("no stored devices%s\n", where.c_str());
      return 0;
    }
    return fail("cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    const std::string why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return fail("cannot open " + path + ": " + why);
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT bd_addr, name, dev_class, short_name, link_key IS NOT NULL AND length(link_key) = 16,"
                              " key_type, trusted, services FROM devices ORDER BY slot",
                              -1, &q, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    return fail("cannot read the device database: " + why);
  }
  int n = 0;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    const void* a = sqlite3_column_blob(q, 0);
    const void* c = sqlite3_column_blob(q, 2);
    if (a == nullptr || sqlite3_column_bytes(q, 0) != 6 || c == nullptr || sqlite3_column_bytes(q, 2) != 3) continue;
    const auto* cls = static_cast<const uint8_t*>(c);
    const auto text = [&](int col) {
      const unsigned char* t = sqlite3_column_text(q, col);
      return t != nullptr ? std::string(reinterpret_cast<const char*>(t)).substr(0, 248) : std::string();
    };
    std::string name = text(3);
    if (name.empty()) name = text(1);
    const bool bonded = sqlite3_column_int(q, 4) != 0;
    std::printf("%s class %s name \"%s\" %s", hvpif::format_addr(static_cast<const uint8_t*>(a)).c_str(),
                hex_class(static_cast<uint32_t>(cls[0]) << 16 | cls[1] << 8 | cls[2]).c_str(), printable(name).c_str(),
                bonded ? "bonded" : "not bonded");
    if (bonded) std::printf(" key type %d", sqlite3_column_int(q, 5));
    if (sqlite3_column_int(q, 6) != 0) std::printf(" trusted");
    std::printf(" services %s\n", services_text(static_cast<uint32_t>(sqlite3_column_int64(q, 7))).c_str());
    ++n;
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) return fail("cannot read the device database");
  if (n == 0) std::printf("no stored devices%s\n", where.c_str());
  return 0;
}

int store_lists(const uint8_t* addr) {
  const std::string path = hvp::root_path(kDeviceStore);
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISREG(st.st_mode)) return -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* q = nullptr;
  int found = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM devices WHERE bd_addr = ?", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_bind_blob(q, 1, addr, 6, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
    found = sqlite3_column_int(q, 0) > 0 ? 1 : 0;
  sqlite3_finalize(q);
  sqlite3_close(db);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "-t") == 0) {
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    const long v = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || v <= 0 || v > 600000) return usage();
    g_timeout_ms = static_cast<int>(v);
    g_timeout_set = true;
    i += 2;
  }
  std::vector<std::string> args(argv + i, argv + argc);
  if (!args.empty() && run(nullptr, args) != 0) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  if (!args.empty() && args[0] == "devices") return cmd_devices();
  if (!args.empty() && args[0] == "test") return hvpctl_test::run(args, g_timeout_ms);  // its own sub-system
  if (!args.empty() && args[0] == "ag") {
    hvpctl_ag::Options o;
    hvpctl_ag::parse(args, &o);
    return hvpctl_ag::run(o, g_timeout_ms, &g_stop);  // its own sub-system
  }
  if (!args.empty() && args[0] == "sap") return hvpctl_sap::run(g_timeout_ms, &g_stop);  // its own sub-system
  if (!args.empty() && args[0] == "quick") {
    hvpctl_quick::Request r;
    if (!hvpctl_quick::parse(args, &r)) return usage();
    return hvpctl_quick::run(r, g_timeout_ms, &g_stop);  // its own sub-system
  }
  if (!args.empty() && args[0] == "print") {
    hvpctl_print::Request r;
    if (!hvpctl_print::parse(args, &r)) return usage();
    use_daemon_root();  // the file, where the daemon has them
    return hvpctl_print::run(r, g_timeout_ms, &g_stop);  // its own sub-system
  }
  if (!args.empty() && args[0] == "ftp") {
    hvpctl_ft::Request r;
    if (!hvpctl_ft::parse(args, &r)) return usage();
    use_daemon_root();  // the folder and its setting, where the daemon has them
    return hvpctl_ft::serve(r, g_timeout_ms, &g_stop);  // its own sub-system
  }
  if (!args.empty() && args[0] == "fmtx") {
    hvpctl_fmtx::Request r;
    if (!hvpctl_fmtx::parse(args, &r)) return usage();
    return hvpctl_fmtx::run(r, g_timeout_ms);  // its own sub-system: no tunnel
  }
  if (!args.empty() && args[0] == "fm") {
    hvpctl_fm::Request r;
    if (!hvpctl_fm::parse(args, &r)) return usage();
    return hvpctl_fm::run(r, g_timeout_ms, &g_stop);  // its own sub-system
  }
  if (!args.empty() && args[0] == "pbap") {
    hvpctl_pbap::Request r;
    if (!hvpctl_pbap::parse(args, &r)) return usage();
    return hvpctl_pbap::serve(r, g_timeout_ms, &g_stop);  // its own sub-system
  }
  if (!args.empty() && args[0] == "map") {
    hvpctl_map::Request r;
    if (!hvpctl_map::parse(args, &r)) return usage();
    use_daemon_root();  // the store, where the daemon has them
    return hvpctl_map::run(r, g_timeout_ms, &g_stop);  // its own sub-system
  }
  if (!args.empty() && (args[0] == "rfcomm" || args[0] == "l2cap" || args[0] == "spp" || args[0] == "dun")) {
    hvpif::Client none;
    return run(&none, args);  // the socket commands open their own connections
  }
  hvpif::Client c;
  if (const int r = open_dtun(&c); r != 0) return r;
  if (args.empty()) return prompt(&c);
  return run(&c, args);
}
