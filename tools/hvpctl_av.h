// hvpctl av: the framework's side of the A2DP source.
//   av connect ADDR      method 24; ends with the open notice (event 2);
//                        pairing questions go to the caller's `other`
//   av start             method 26 with 0; ends with the start notice (4)
//   av play FILE.wav     the file's PCM into the daemon's PCM socket, as the
//                        framework writes it (the daemon paces the reading
//                        and starts the stream itself); then the socket is
//                        closed, which suspends the stream (15)
//   av stop              method 26 with 2 (suspend); ends with event 15
//   av disconnect [ADDR] method 25; ends with the close notice (3)
// Every A/V signal is printed as it comes:
//   "av open|close|start|suspend ADDR status N [path PATH]".
// The PCM path takes 16-bit 44.1 kHz stereo only; other files are refused.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "platform/local_socket.h"
#include "platform/root.h"

namespace hvpctl_av {

enum class Verb { kConnect, kStart, kPlay, kStop, kDisconnect };
struct Request {
  Verb verb = Verb::kConnect;
  uint8_t addr[6] = {};
  std::string file;
};

inline bool parse(const std::vector<std::string>& args, Request* r) {
  const size_t n = args.size();
  if (n < 2) return false;
  const std::string& v = args[1];
  if (v == "connect" && n >= 3 && hvpif::parse_addr(args[2], r->addr)) {
    r->verb = Verb::kConnect;
  } else if (v == "start" && n == 2) {
    r->verb = Verb::kStart;
  } else if (v == "play" && n == 3 && !args[2].empty()) {
    r->verb = Verb::kPlay;
    r->file = args[2];
  } else if (v == "stop" && n == 2) {
    r->verb = Verb::kStop;
  } else if (v == "disconnect" && (n == 2 || (n == 3 && hvpif::parse_addr(args[2], r->addr)))) {
    r->verb = Verb::kDisconnect;
  } else {
    return false;
  }
  return true;
}

struct Event {
  uint8_t addr[6] = {};
  uint8_t event = 0;
  uint8_t status = 0;
  std::string path;
};

inline bool parse_event(const hvpif::Signal& s, Event* e) {
  if (s.id != DTUN_SIG_AM_AV_EVENT || s.params.size() < DTUN_AV_EVENT_LEN) return false;
  std::memcpy(e->addr, s.params.data(), 6);
  e->event = s.params[6];
  e->status = s.params[7];
  e->path.clear();
  for (size_t i = 8; i < 8 + DTUN_AV_EVENT_PATH_LEN && s.params[i] != 0; ++i) {
    const char c = static_cast<char>(s.params[i]);
    e->path.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return true;
}

inline const char* event_name(uint8_t ev) {
  switch (ev) {
    case 2:
      return "open";
    case 3:
      return "close";
    case 4:
      return "start";
    case 15:
      return "suspend";
    default:
      return "event";
  }
}

inline std::string describe(const Event& e) {
  std::string line = std::string("av ") + event_name(e.event) + " " + hvpif::format_addr(e.addr) + " status " +
                     std::to_string(e.status);
  if (e.event != 2 && e.event != 3 && e.event != 4 && e.event != 15) line += " (event " + std::to_string(e.event) + ")";
  if (!e.path.empty()) line += " path " + e.path;
  return line;
}

// The PCM of a WAV file: its data chunk, once the header says 16-bit
// 44.1 kHz stereo PCM; else an error in `why`.
struct Wav {
  std::vector<uint8_t> pcm;
};

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline bool parse_wav(const std::vector<uint8_t>& b, Wav* out, std::string* why) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    *why = "not a RIFF/WAVE file";
    return false;
  }
  bool have_fmt = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t len = le32(b.data() + at + 4);
    const uint8_t* body = b.data() + at + 8;
    const size_t left = b.size() - at - 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
      if (len < 16 || left < 16) {
        *why = "the format chunk is short";
        return false;
      }
      const uint16_t tag = le16(body), ch = le16(body + 2), bits = le16(body + 14);
      const uint32_t rate = le32(body + 4);
      if (tag != 1 && !(tag == 0xFFFE && len >= 40)) {
        *why = "not PCM (format " + std::to_string(tag) + ")";
        return false;
      }
      if (ch != 2 || rate != 44100 || bits != 16) {
        *why = std::to_string(ch) + " channel(s), " + std::to_string(rate) + " Hz, " + std::to_string(bits) +
               " bits: the daemon's PCM path takes 16-bit 44100 Hz stereo only";
        return false;
      }
      have_fmt = true;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      if (!have_fmt) {
        *why = "the data chunk comes before the format chunk";
        return false;
      }
      // A length past the end (a file still being written): what is there.
      const size_t n = len <= left ? len : left;
      out->pcm.assign(body, body + (n & ~static_cast<size_t>(3)));
      return true;
    }
    if (len > left) break;
    at += 8 + len + (len & 1);
  }
  *why = have_fmt ? "no data chunk" : "no format chunk";
  return false;
}

inline bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 30)) {
    close(fd);
    *why = path + " is not a regular file of at most 1 GiB";
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = read(fd, out->data() + got, out->size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(got);
  return true;
}

// Connects to the PCM socket at `path` (a file-system socket) and keeps it
// only when the listener is the daemon: its process is `daemon_pid` (when
// known) and its user an allowed one.
inline int connect_pcm(const std::string& path, uint32_t daemon_pid, std::string* why) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) {
    *why = "the PCM socket path is too long: " + path;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *why = "cannot connect to the PCM socket " + path + ": " + std::strerror(errno) + " (is a stream open?)";
    close(fd);
    return -1;
  }
  hvp_peer_cred cr;
  if (!hvp_socket_peer_allowed(fd, &cr) || (daemon_pid != 0 && static_cast<uint32_t>(cr.pid) != daemon_pid)) {
    *why = "the PCM socket " + path + " is not the daemon's";
    close(fd);
    return -1;
  }
  return fd;
}

using Clock = std::chrono::steady_clock;

// Signals other than the A/V ones (pairing questions): false ends the command.
using Other = std::function<bool(const hvpif::Signal&)>;

// Prints every A/V signal as it comes; `done` says when the command is over.
// 1 done, 0 time-out or interrupted, -1 closed (or `other` failed).
inline int pump(hvpif::Client* c, int wait_ms, const volatile sig_atomic_t* stop,
                const std::function<bool(const Event&)>& done, int extra_fd = -1,
                const std::function<bool()>& on_extra = nullptr, const Other& other = nullptr) {
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (!*stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p[2] = {{c->fd(), POLLIN, 0}, {extra_fd, POLLOUT, 0}};
    if (poll(p, extra_fd >= 0 ? 2 : 1, static_cast<int>(left < 200 ? left : 200)) < 0 && errno != EINTR) return -1;
    if (extra_fd >= 0 && p[1].revents != 0 && on_extra && on_extra()) return 1;
    hvpif::Message m;
    int r;
    while ((r = c->recv(&m, 0)) > 0) {
      hvpif::Signal s;
      Event e;
      if (!hvpif::parse_signal(m, &s)) continue;
      if (!parse_event(s, &e)) {
        if (other && !other(s)) return -1;
        continue;
      }
      std::printf("%s\n", describe(e).c_str());
      std::fflush(stdout);
      if (done && done(e)) return 1;
    }
    if (r < 0) return -1;
  }
  return 0;
}

inline int fail(const std::string& why) {
  std::fprintf(stderr, "hvpctl: %s\n", why.c_str());
  return 1;
}

// Waits for the event that ends a command: 0 when its status is 0.
inline int wait_for(hvpif::Client* c, int wait_ms, const volatile sig_atomic_t* stop, uint8_t want,
                    const char* what, const Other& other = nullptr) {
  Event got;
  const int r = pump(
      c, wait_ms, stop,
      [&](const Event& e) {
        got = e;
        // A close ends every command: the stream is gone.
        return e.event == want || e.event == 3;
      },
      -1, nullptr, other);
  if (r < 0) return fail("daemon closed the connection");
  if (r == 0) return fail(std::string("no ") + what + " notice from the daemon");
  if (got.event != want) return fail("the stream closed");
  return got.status == 0 ? 0 : fail(std::string(what) + " failed with status " + std::to_string(got.status));
}

inline int play(hvpif::Client* c, const Request& r, const std::string& sock_path, uint32_t daemon_pid, int wait_ms,
                const volatile sig_atomic_t* stop) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file(r.file, &bytes, &why)) return fail(why);
  Wav w;
  if (!parse_wav(bytes, &w, &why)) return fail(r.file + ": " + why);
  const int fd = connect_pcm(sock_path, daemon_pid, &why);
  if (fd < 0) return fail(why);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t off = 0;
  auto last = Clock::now();
  bool broken = false;
  // The daemon reads in real time: a stall longer than the wait means it
  // stopped reading.
  while (off < w.pcm.size() && !*stop) {
    const int pr = pump(c, 200, stop, nullptr, fd, [&] {
      const ssize_t n = send(fd, w.pcm.data() + off, w.pcm.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        last = Clock::now();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        broken = true;
        return true;
      }
      return off >= w.pcm.size();
    });
    if (pr < 0) {
      close(fd);
      return fail("daemon closed the connection");
    }
    if (broken) break;
    if (Clock::now() - last > std::chrono::milliseconds(wait_ms)) {
      close(fd);
      return fail("the daemon stopped reading the PCM after " + std::to_string(off) + " bytes");
    }
  }
  close(fd);
  if (broken) return fail("the daemon closed the PCM socket after " + std::to_string(off) + " bytes");
  if (*stop) return 1;
  std::printf("av played %zu bytes\n", off);
  std::fflush(stdout);
  // Closing the socket suspends the stream.
  return wait_for(c, wait_ms, stop, 15, "suspend");
}

inline std::vector<uint8_t> u32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// `sock_path`/`daemon_pid`: where the daemon's PCM socket is, and who it is.
inline int run(hvpif::Client* c, const Request& r, const std::string& sock_path, uint32_t daemon_pid, int wait_ms,
               const volatile sig_atomic_t* stop, const Other& other = nullptr) {
  switch (r.verb) {
    case Verb::kConnect:
      if (!c->dtun_call(DTUN_METHOD_AM_AV_OPEN, std::vector<uint8_t>(r.addr, r.addr + 6))) return fail("send failed");
      return wait_for(c, wait_ms, stop, 2, "open", other);
    case Verb::kStart:
      if (!c->dtun_call(DTUN_METHOD_AM_AV_STARTSTOP, u32(0))) return fail("send failed");
      return wait_for(c, wait_ms, stop, 4, "start");
    case Verb::kStop:
      if (!c->dtun_call(DTUN_METHOD_AM_AV_STARTSTOP, u32(2))) return fail("send failed");
      return wait_for(c, wait_ms, stop, 15, "suspend");
    case Verb::kDisconnect:
      if (!c->dtun_call(DTUN_METHOD_AM_AV_DISC, std::vector<uint8_t>(r.addr, r.addr + 6))) return fail("send failed");
      return wait_for(c, wait_ms, stop, 3, "close");
    case Verb::kPlay:
      return play(c, r, sock_path, daemon_pid, wait_ms, stop);
  }
  return 2;
}

}  // namespace hvpctl_av
