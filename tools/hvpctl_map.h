// hvpctl map serve FOLDER [--name NAME] [--yes|--no]: the framework side of
// the message access server (sub-system MSE). Starts one instance over a
// message store kept as a folder tree of bMessage files,
// FOLDER/telecom/msg/{inbox,outbox,sent,deleted}/HANDLE.bmsg (HANDLE: up to
// 16 hexadecimal digits), answers the server's folder, listing, message, push
// and status questions from it, and each access request (--yes allows, --no
// refuses, else a "y" or "n" line on standard input). Prints:
//   started ID | start failed | open ADDR | folder PATH | list FOLDER size N |
//   get HANDLE: FILE|not found | push FOLDER: HANDLE (spool mode M)|refused |
//   read HANDLE V | delete HANDLE V: ok|failed | access OP HANDLE PATH: allowed|refused |
//   notify-reg SESSION on|off | close | stopped
// hvpctl map notify new|deleted|shift HANDLE FOLDER: an event report for
// every registered client (a line "notify ..." on a running serve's input
// does the same).
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/common/hvpif_mse.h"
#include "platform/root.h"
#include "platform/safe_file.h"

namespace hvpctl_map {

// One parsed command line. serve() uses root, name and answer, notify uses event, handle and
// folder; a running serve also fills a fresh one for each line typed on its input.
struct Request {
  bool serve = false;
  std::string root;  // the store (a device path, as the daemon sees it)
  std::string name = "MAP SMS/MMS";
  // A value of 0 or 1 also leaves standard input free for notify lines, because no question is
  // then asked there.
  int answer = -1;  // 1 allow, 0 refuse, -1 ask
  // notify
  uint8_t event = 0;
  std::string handle, folder;
};

// An unknown word leaves *e as it was. The value goes unchanged into the event byte of
// notif_msg().
inline bool event_of(const std::string& w, uint8_t* e) {
  if (w == "new") *e = 0;  // new message
  else if (w == "deleted") *e = 7;
  else if (w == "shift") *e = 8;
  else return false;
  return true;
}

// Sixteen hexadecimal digits are 64 bits, so a handle accepted here cannot overflow the strtoull
// calls that later turn it into a number.
inline bool valid_handle(const std::string& h) {
  return !h.empty() && h.size() <= 16 && h.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Expects a freshly built Request: a root already set makes the folder argument fail. On false, *r
// may be partly filled and must not be used.
inline bool parse(const std::vector<std::string>& args, Request* r) {
  if (args.size() < 2 || args[0] != "map") return false;
  if (args[1] == "notify") {
    // The comma expressions store the values inside the && chain, so the handle is copied only
    // once it has passed valid_handle(). The folder must be shorter than its field, which leaves
    // room for the closing zero.
    return args.size() == 5 && event_of(args[2], &r->event) && valid_handle(args[3]) && (r->handle = args[3], true) &&
           (r->folder = args[4], r->folder.size() < HVPIF_MSE_PATH_LEN);
  }
  if (args[1] != "serve") return false;
  r->serve = true;
  // Options may come in any order, and the later of --yes and --no wins. A --name that is too long
  // or lacks its value matches no branch and fails the parse.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--yes") {
      r->answer = 1;
    } else if (args[i] == "--no") {
      r->answer = 0;
    } else if (args[i] == "--name" && i + 1 < args.size() && args[i + 1].size() < HVPIF_MSE_NAME_LEN) {
      r->name = args[++i];
    } else if (!args[i].empty() && args[i][0] == '/' && r->root.empty() && args[i].size() < HVPIF_MSE_PATH_LEN) {
      r->root = args[i];
    } else {
      return false;
    }
  }
  return !r->root.empty();
}

// Little-endian fields of a message, zeros past its end.
struct In {
  // A reference, not a copy: an In must not outlive the message it reads.
  const std::vector<uint8_t>& b;
  uint8_t u8(size_t at) const { return at < b.size() ? b[at] : 0; }
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8(at + i)) << (8 * i);
    return v;
  }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(u8(at) | u8(at + 1) << 8); }
  // The text ends at the first zero byte, after n bytes or at the end of the message, whichever
  // comes first, so a field without a closing zero is still read within bounds.
  std::string text(size_t at, size_t n) const {
    if (at >= b.size()) return "";
    const size_t k = std::min(n, b.size() - at);
    const char* p = reinterpret_cast<const char*>(b.data() + at);
    return std::string(p, strnlen(p, k));
  }
  // Handles travel most significant byte first, unlike the little-endian numbers above. Leading
  // zeros are dropped: seven zero bytes and 2A give "2A". The longest result is 16 digits, which
  // with its zero fills s.
  std::string handle(size_t at) const {
    char s[17];
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | u8(at + i);
    std::snprintf(s, sizeof s, "%llX", static_cast<unsigned long long>(v));
    return s;
  }
};

// A reply of fixed length, built by offset. It starts as zeros, so a field left unset reads as 0,
// which the replies below rely on for their success status.
struct Out {
  std::vector<uint8_t> b;
  explicit Out(size_t n) : b(n, 0) {}
  // at() throws on an offset past the record, and the number and handle writers go through it.
  // text() copies straight into the buffer, so its caller must pass a field that lies inside the
  // record.
  void u8(size_t at, uint8_t v) { b.at(at) = v; }
  void u16(size_t at, uint16_t v) { u8(at, v & 0xFF), u8(at + 1, v >> 8); }
  void u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(at + i, static_cast<uint8_t>(v >> (8 * i)));
  }
  void text(size_t at, const std::string& s, size_t n) {
    // Copies at most n - 1 bytes, so the last byte of the field stays zero and a longer text is
    // cut. n must be at least 1.
    const size_t k = std::min(s.size(), n - 1);
    std::memcpy(b.data() + at, s.data(), k);
  }
  // The reverse of In::handle(): "21" becomes seven zero bytes followed by 21.
  void handle(size_t at, const std::string& hex) {
    const uint64_t v = std::strtoull(hex.c_str(), nullptr, 16);
    for (int i = 0; i < 8; ++i) u8(at + i, static_cast<uint8_t>(v >> (8 * (7 - i))));
  }
};

inline std::string upper(std::string s) {
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One message of the store, as a listing shows it.
struct Msg {
  // The handle is in upper case, while file is the host path with the name spelled as on disk;
  // renames and rewrites must use file.
  std::string handle, file, folder;  // folder below the root (telecom/msg/inbox)
  std::string subject, sender_name, sender_addr, date;
  // One bit per kind, so that a listing can test it against the client's mask: 1 e-mail, 2 GSM
  // SMS, 4 CDMA SMS, 8 MMS.
  uint8_t type = 2;
  bool read = false;
  // Taken from the message's LENGTH line, not from the size of the file.
  uint32_t size = 0;
};

// A regular file's bytes: a FIFO or device in the store never holds the tool.
inline std::string slurp(const std::string& host) {
  std::string t;
  // A failed read and an empty file both come back as "", so callers treat an empty text as a
  // failure.
  if (!hvp::read_regular_file(host.c_str(), 16u << 20, t)) t.clear();
  return t;
}

// Writes `text` as `dst`, whole or not at all: through a new file that no
// link or FIFO left under its name can redirect or hold.
inline bool write_whole(const std::string& dst, const std::string& text) {
  // The new file lies in the same folder as its target, so the rename stays on one file system and
  // replaces the target in one step. Its name ends in ".part", so Store::messages() does not list
  // it meanwhile.
  const std::string tmp = dst + ".part";
  unlink(tmp.c_str());
  hvp::UniqueFd fd(hvp::create_exclusive(tmp.c_str(), 0600));
  bool ok = fd.valid();
  // write() may take only part of the text, so the loop goes on from where it stopped; an error or
  // a zero count ends it with ok false.
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t k = write(fd.get(), text.data() + at, text.size() - at);
    ok = k > 0;
    if (ok) at += static_cast<size_t>(k);
  }
  fd.reset();
  ok = ok && std::rename(tmp.c_str(), dst.c_str()) == 0;
  // After a failure the half-written file goes away and an earlier dst keeps its content.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// Reads a bMessage line by line, with flags for the part it is in. A file that cannot be read
// still gives a Msg with its handle and the defaults: unread, type 2, size 0.
inline Msg read_msg(const std::string& host, const std::string& folder, const std::string& handle) {
  Msg m;
  m.handle = handle;
  m.folder = folder;
  m.file = host;
  const std::string t = slurp(host);
  size_t at = 0;
  bool in_orig = false, in_msg = false, seen_env = false;
  std::vector<std::string> body;
  while (at < t.size()) {
    // A last line without a newline runs to the end of the text; at then passes the end and the
    // loop stops.
    size_t e = t.find('\n', at);
    if (e == std::string::npos) e = t.size();
    std::string l = t.substr(at, e - at);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    at = e + 1;
    // Checked first, so that a body line such as "STATUS:READ" is kept as text and does not change
    // the message's properties.
    if (in_msg) {
      if (l == "END:MSG") in_msg = false;
      else body.push_back(l);
      continue;
    }
    if (l == "BEGIN:BENV") seen_env = true;
    // A card before the envelope is the sender's; those after BEGIN:BENV belong to recipients and
    // must not overwrite the sender's name or number.
    if (l == "BEGIN:VCARD" && !seen_env) in_orig = true;
    if (l == "END:VCARD") in_orig = false;
    if (l == "BEGIN:MSG") in_msg = true;
    if (l.rfind("STATUS:", 0) == 0) m.read = l.substr(7) == "READ";
    if (l.rfind("TYPE:", 0) == 0) {
      const std::string ty = l.substr(5);
      m.type = ty == "EMAIL" ? 1 : ty == "SMS_CDMA" ? 4 : ty == "MMS" ? 8 : 2;
    }
    if (in_orig && l.rfind("N:", 0) == 0) m.sender_name = l.substr(2);
    // N and FN fill the same field, so the later line wins: FN in a card that gives N first.
    if (in_orig && l.rfind("FN:", 0) == 0) m.sender_name = l.substr(3);
    if (in_orig && l.rfind("TEL:", 0) == 0) m.sender_addr = l.substr(4);
    if (l.rfind("LENGTH:", 0) == 0) m.size = static_cast<uint32_t>(std::strtoul(l.c_str() + 7, nullptr, 10));
  }
  // The subject is the first body line that is not empty; a message without one has an empty
  // subject.
  for (const std::string& b : body) {
    if (!b.empty()) {
      m.subject = b;
      break;
    }
  }
  struct stat st{};
  if (stat(host.c_str(), &st) == 0) {
    char d[20];
    std::tm tmv{};
    // The date is the file's modification time in UTC. The format gives 15 characters, which fit d
    // with their closing zero.
    gmtime_r(&st.st_mtime, &tmv);
    std::strftime(d, sizeof d, "%Y%m%dT%H%M%S", &tmv);
    m.date = d;
  }
  return m;
}

// Handles three forms of a path: below the root (rel), as the daemon sees it (device) and as this
// process opens it (host). Nothing is cached: each query reads the folders again, so files changed
// from outside show up at the next one.
class Store {
 public:
  explicit Store(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  // A device path of the module ("ROOT/telecom/msg") as a folder below the root; false outside it.
  bool rel(const std::string& path, std::string* out) const {
    if (path.compare(0, root_.size(), root_) != 0) return false;
    // With root "/data/map", the path "/data/map/telecom/msg" gives "telecom/msg", and the root
    // itself gives an empty string.
    std::string p = path.substr(root_.size());
    while (!p.empty() && p[0] == '/') p.erase(0, 1);
    // Refuses two dots anywhere, even inside a name such as "a..b", so a path cannot climb out of
    // the root. *out is then left alone.
    if (p.find("..") != std::string::npos) return false;
    *out = p;
    return true;
  }
  // The empty case keeps a trailing slash off the root's own path.
  std::string host(const std::string& rel) const { return hvp::root_path(rel.empty() ? root_ : root_ + "/" + rel); }
  std::string device(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::vector<std::string> folders(const std::string& rel) const {
    std::vector<std::string> out;
    if (DIR* d = opendir(host(rel).c_str())) {
      while (dirent* e = readdir(d)) {
        // Leaves out "." and ".." along with hidden folders; push() relies on this when it checks
        // a folder name against the list.
        if (e->d_name[0] == '.') continue;
        struct stat st{};
        const std::string p = host(rel) + "/" + e->d_name;
        // lstat does not follow links, so a link to a folder is not listed.
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(e->d_name);
      }
      closedir(d);
    }
    // readdir promises no order, and folder_entry() picks by index from a new listing at each
    // request, so the order must be repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Msg> messages(const std::string& rel) const {
    std::vector<Msg> out;
    if (DIR* d = opendir(host(rel).c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Six characters is the shortest name with a digit before ".bmsg"; the test also keeps the
        // subtraction from wrapping on short names.
        if (n.size() < 6 || n.compare(n.size() - 5, 5, ".bmsg") != 0) continue;
        const std::string h = n.substr(0, n.size() - 5);
        if (!valid_handle(h)) continue;
        // Only files: the daemon sends no message through a link, so none is listed.
        struct stat st{};
        if (lstat((host(rel) + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // "2a.bmsg" is listed under handle 2A, while its path keeps the lower case.
        out.push_back(read_msg(host(rel) + "/" + n, rel, upper(h)));
      }
      closedir(d);
    }
    // Sorted by number: as text, "100" would come before "21".
    std::sort(out.begin(), out.end(), [](const Msg& a, const Msg& b) {
      return std::strtoull(a.handle.c_str(), nullptr, 16) < std::strtoull(b.handle.c_str(), nullptr, 16);
    });
    return out;
  }
  // Compares handles as numbers, so case and leading zeros do not matter. If two folders hold the
  // same handle, the first in kFolders order is returned. Each search reads and parses the
  // messages of the folders it passes.
  bool find(const std::string& handle, Msg* out) const {
    for (const char* f : kFolders) {
      for (const Msg& m : messages(std::string("telecom/msg/") + f)) {
        if (std::strtoull(m.handle.c_str(), nullptr, 16) == std::strtoull(handle.c_str(), nullptr, 16)) {
          *out = m;
          return true;
        }
      }
    }
    return false;
  }
  std::string next_handle() const {
    // The floor makes 21 the first handle of an empty store. Looking through all four folders
    // keeps a new handle from matching a message that was moved to deleted.
    unsigned long long top = 0x20;
    for (const char* f : kFolders) {
      for (const Msg& m : messages(std::string("telecom/msg/") + f)) top = std::max(top, std::strtoull(m.handle.c_str(), nullptr, 16));
    }
    char s[17];
    std::snprintf(s, sizeof s, "%llX", top + 1);
    return s;
  }
  // find() and next_handle() look only in these folders, in this order.
  static constexpr const char* kFolders[] = {"inbox", "outbox", "sent", "deleted"};

 private:
  std::string root_;
};

// What one client connection has chosen. listed is a copy made by list_info(), so the entries
// fetched afterwards keep their positions even if the store changes in between.
struct Session {
  std::string cur;  // the current folder below the root
  uint8_t msg_mask = 0, read_filter = 0;
  uint16_t max = 0xFFFF, offset = 0;
  std::vector<Msg> listed;
};

// Blocks until a line comes, and no daemon message is handled meanwhile. End of input counts as a
// refusal.
inline bool ask(const std::string& what) {
  std::printf("%s [y/n]?\n", what.c_str());
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  return line == "y" || line == "yes";
}

// Lays out an event report: instance at 0, event at 4, handle at 5 to 12, folder from 13.
inline std::vector<uint8_t> notif_msg(const Request& rq, uint8_t inst) {
  Out o(HVPIF_MSE_SEND_NOTIF_LEN);
  o.u8(0, inst);
  o.u8(4, rq.event);
  o.handle(5, rq.handle);
  o.text(13, rq.folder, HVPIF_MSE_PATH_LEN);
  o.u8(1037, 2);
  return o.b;
}

inline const char* oper_name(uint8_t op) {
  static constexpr const char* kNames[] = {"none", "setpath", "folder-listing", "msg-listing", "get", "set-status",
                                           "delete", "push", "notif-reg", "update-inbox"};
  return op < 10 ? kNames[op] : "unknown";
}

// Turns each daemon message into printed output and, where one is due, a reply on the same
// connection. It keeps a pointer to the client and a reference to the request, so both must
// outlive it.
class Server {
 public:
  Server(hvpif::Client* c, const Request& rq) : c_(c), rq_(rq), store_(rq.root) {}

  void on(const hvpif::Message& m) {
    In in{m.params};
    // Requests carry the session in the low half of their first word; open and close carry it in
    // the second word and read it there themselves.
    const uint16_t sess = static_cast<uint16_t>(in.u32(0));
    switch (m.id) {
      case HVPIF_MSE_STARTED_EVT:
        if (in.u8(51) == 0) {
          inst_ = static_cast<uint8_t>(in.u32(53));
          std::printf("started %u\n", inst_);
        } else {
          std::printf("start failed\n");
        }
        break;
      case HVPIF_MSE_STOPPED_EVT: std::printf("stopped\n"); break;
      case HVPIF_MSE_OPEN_EVT:
        // Replaces any state left under the same session number, so a new client starts at the
        // root with no listing.
        sessions_[static_cast<uint16_t>(in.u32(4))] = Session{};
        std::printf("open %s\n", in.text(8, 248).c_str());
        break;
      case HVPIF_MSE_CLOSE_EVT:
        sessions_.erase(static_cast<uint16_t>(in.u32(4)));
        std::printf("close\n");
        break;
      case HVPIF_MSE_ACCESS_EVT: {
        const std::string what = std::string("access ") + oper_name(in.u8(4)) + " " + in.handle(5) + " " +
                                 in.text(HVPIF_MSE_ACCESS_PATH_AT, HVPIF_MSE_PATH_LEN);
        // The short circuit means that a question is asked only when neither --yes nor --no was
        // given.
        const bool allow = rq_.answer == 1 || (rq_.answer < 0 && ask(what));
        std::printf("%s: %s\n", what.c_str(), allow ? "allowed" : "refused");
        Out o(HVPIF_MSE_ACCESS_RSP_LEN);
        o.u16(0, sess);
        o.u8(4, in.u8(4));
        // The operation goes back unchanged beside the verdict, where 0 allows and 1 refuses.
        o.u8(5, allow ? 0 : 1);
        send(HVPIF_MSE_ACCESS_RSP, o);
        break;
      }
      case HVPIF_MSE_NOTIF_REG_REQ_EVT: {
        const bool on = in.u8(4) != 0;
        std::printf("notify-reg %u %s\n", sess, on ? "on" : "off");
        Out o(HVPIF_MSE_NOTIF_REG_RSP_LEN);
        o.u16(0, sess);
        // Only --no refuses a registration; without an option it is accepted with no question.
        o.u8(4, rq_.answer == 0 ? 1 : 0);
        send(HVPIF_MSE_NOTIF_REG_RSP, o);
        break;
      }
      case HVPIF_MSE_NOTIF_REG_EVT: std::printf("notify %u %s\n", sess, in.u8(4) ? "on" : "off"); break;
      case HVPIF_MSE_UPDATE_INBOX_REQ_EVT: {
        Out o(HVPIF_MSE_UPDATE_INBOX_RSP_LEN);
        o.u16(0, sess);
        send(HVPIF_MSE_UPDATE_INBOX_RSP, o);
        break;
      }
      case HVPIF_MSE_UPDATE_INBOX_EVT: std::printf("update inbox\n"); break;
      case HVPIF_MSE_SET_FOLDER_EVT: {
        std::string rel;
        // A path that rel() rejects leaves the current folder as it was, and the line printed
        // shows that folder.
        if (store_.rel(in.text(4, HVPIF_MSE_PATH_LEN), &rel)) sessions_[sess].cur = rel;
        std::printf("folder %s\n", sessions_[sess].cur.c_str());
        break;
      }
      case HVPIF_MSE_GET_FOLDER_ENTRY_EVT: folder_entry(sess, in); break;
      case HVPIF_MSE_GET_MSG_LIST_INFO_EVT: list_info(sess, in); break;
      case HVPIF_MSE_GET_MSG_LIST_ENTRY_EVT: list_entry(sess, in); break;
      case HVPIF_MSE_GET_MSG_EVT: get(sess, in); break;
      case HVPIF_MSE_PUSH_MSG_EVT: push(sess, in); break;
      case HVPIF_MSE_SET_MSG_STATUS_EVT: status(sess, in); break;
      default: break;
    }
    // Standard output is block-buffered on a pipe; the flush lets a script see each event as it
    // happens.
    std::fflush(stdout);
  }
  uint8_t inst() const { return inst_; }

 private:
  void send(uint16_t id, const Out& o) { c_->send(id, SUB_MSE, o.b); }

  // The folder a listing names: below the current one, or the current one.
  std::string below(uint16_t sess, const std::string& name) {
    // Indexing creates a session that is not yet known, with the root as its current folder.
    const std::string& cur = sessions_[sess].cur;
    if (name.empty()) return cur;
    return cur.empty() ? name : cur + "/" + name;
  }

  void folder_entry(uint16_t sess, const In& in) {
    std::string rel;
    std::vector<std::string> f;
    if (store_.rel(in.text(4, HVPIF_MSE_PATH_LEN), &rel)) f = store_.folders(rel);
    // The word at 520 is the reference from the previous reply, and a nonzero byte at 516 starts
    // over. With two folders the client gets references 1 and 2, and its third request finds the
    // end.
    const uint32_t i = in.u32(516) != 0 ? 0 : in.u32(520);
    Out o(HVPIF_MSE_FOLDER_ENTRY_RSP_LEN);
    o.u16(0, sess);
    if (i >= f.size()) {
      // Status 2 with no entry ends the list. A folder outside the root or one that is missing
      // gets the same answer, since f is then empty.
      o.u8(4, 2);
    } else {
      o.u32(5, i + 1);
      o.text(13, f[i], HVPIF_MSE_PATH_LEN);
      o.text(525, "20261228T000000", HVPIF_MSE_TIME_LEN);
    }
    send(HVPIF_MSE_FOLDER_ENTRY_RSP, o);
  }

  void list_info(uint16_t sess, const In& in) {
    Session& s = sessions_[sess];
    const std::string folder = below(sess, in.text(4, HVPIF_MSE_PATH_LEN));
    // The window and filters stay in the session because the entry requests that follow carry just
    // a reference.
    s.max = in.u16(520);
    s.offset = in.u16(522);
    s.msg_mask = in.u8(525);
    s.read_filter = in.u8(562);
    s.listed.clear();
    for (const Msg& m : store_.messages(folder)) {
      // A set bit hides that kind: mask 2 drops GSM SMS, and mask 0 hides nothing.
      if ((m.type & s.msg_mask) != 0) continue;
      // Filter 1 keeps unread messages, 2 keeps read ones, and other values keep both.
      if (s.read_filter == 1 && m.read) continue;
      if (s.read_filter == 2 && !m.read) continue;
      s.listed.push_back(m);
    }
    std::printf("list %s size %zu\n", folder.c_str(), s.listed.size());
    Out o(HVPIF_MSE_MSG_LIST_INFO_RSP_LEN);
    o.u16(0, sess);
    o.text(5, "20261228T000000", HVPIF_MSE_TIME_LEN);
    // Tells whether an unread message is among those listed, so after the filters. The count below
    // is likewise taken after the filters but before offset and max are applied.
    o.u8(22, std::any_of(s.listed.begin(), s.listed.end(), [](const Msg& m) { return !m.read; }) ? 1 : 0);
    o.u16(23, static_cast<uint16_t>(s.listed.size()));
    send(HVPIF_MSE_MSG_LIST_INFO_RSP, o);
  }

  void list_entry(uint16_t sess, const In& in) {
    Session& s = sessions_[sess];
    // The reference word counts the entries given; the first starts over.
    const uint32_t given = in.u8(516) != 0 ? 0 : in.u32(517);
    // With offset 10 and max 2, references 0 and 1 give listed[10] and listed[11], and reference 2
    // ends the list.
    const size_t i = static_cast<size_t>(s.offset) + given;
    Out o(HVPIF_MSE_MSG_LIST_ENTRY_RSP_LEN);
    o.u16(0, sess);
    if (i >= s.listed.size() || given >= s.max) {
      o.u8(4, 2);
      send(HVPIF_MSE_MSG_LIST_ENTRY_RSP, o);
      return;
    }
    const Msg& m = s.listed[i];
    o.u32(5, given + 1);
    o.u32(9, 0xFFFF);
    o.u32(13, m.size);
    o.u8(21, 1);
    o.u8(23, m.read ? 1 : 0);
    o.u8(24, m.folder.find("sent") != std::string::npos ? 1 : 0);
    o.handle(26, m.handle);
    o.u8(34, m.type);
    o.text(36, m.subject, HVPIF_MSE_TEXT_LEN);
    o.text(292, m.date, HVPIF_MSE_TIME_LEN);
    o.text(309, m.sender_name, HVPIF_MSE_TEXT_LEN);
    o.text(565, m.sender_addr, HVPIF_MSE_TEXT_LEN);
    send(HVPIF_MSE_MSG_LIST_ENTRY_RSP, o);
  }

  // Answers with the path of the file, not its bytes. The status byte stays 0 when the message is
  // found and is 2 when it is not.
  void get(uint16_t sess, const In& in) {
    const std::string h = in.handle(5);
    Msg m;
    Out o(HVPIF_MSE_GET_MSG_PATH_AT + HVPIF_MSE_PATH_LEN);
    o.u16(0, sess);
    if (!store_.find(h, &m)) {
      std::printf("get %s: not found\n", h.c_str());
      o.u8(4, 2);
    } else {
      // The file as stored (its name may be in lower case), as the daemon sees it.
      const std::string dev_file = store_.device(m.folder + "/" + m.file.substr(m.file.rfind('/') + 1));
      std::printf("get %s: %s\n", h.c_str(), dev_file.c_str());
      o.text(HVPIF_MSE_GET_MSG_PATH_AT, dev_file, HVPIF_MSE_PATH_LEN);
    }
    send(HVPIF_MSE_GET_MSG_RSP, o);
  }

  void push(uint16_t sess, const In& in) {
    const std::string spool = in.text(4, HVPIF_MSE_PATH_LEN);
    const std::string name = in.text(516, HVPIF_MSE_PATH_LEN);
    const std::string folder = below(sess, name);
    Out o(HVPIF_MSE_PUSH_MSG_RSP_LEN);
    o.u16(0, sess);
    const std::vector<std::string> known = store_.folders("telecom/msg");
    // The prefix is 12 characters long and must be tested first, as substr(12) throws on a shorter
    // string. The rest must name an existing direct subfolder: "telecom/msg/inbox" passes,
    // "telecom/msg/inbox/x" does not.
    bool ok = folder.rfind("telecom/msg/", 0) == 0 &&
              std::find(known.begin(), known.end(), folder.substr(12)) != known.end();
    std::string h;
    if (ok) {
      h = store_.next_handle();
      const std::string text = slurp(hvp::root_path(spool));
      // Renamed whole: the store never holds half a message.
      ok = !text.empty() && write_whole(store_.host(folder + "/" + h + ".bmsg"), text);
    }
    struct stat sst{};
    // Read just for the printed line: the permission bits of the spool entry itself, or 0 if it
    // cannot be examined.
    const unsigned mode = lstat(hvp::root_path(spool).c_str(), &sst) == 0 ? sst.st_mode & 07777 : 0;
    if (ok) {
      o.handle(4, h);
      std::printf("push %s: %s (spool mode %o)\n", folder.c_str(), h.c_str(), mode);
    } else {
      o.u8(12, 1);
      std::printf("push %s: refused\n", folder.c_str());
    }
    send(HVPIF_MSE_PUSH_MSG_RSP, o);
  }

  // Indicator 1 changes the read state and rewrites the file; other values delete or undelete by
  // moving it between folders.
  void status(uint16_t sess, const In& in) {
    const std::string h = in.handle(4);
    const uint8_t ind = in.u8(12), v = in.u8(13);
    Msg m;
    bool ok = store_.find(h, &m);
    if (ind == 1) {
      if (ok) {
        std::string t = slurp(m.file);
        const size_t at = t.find("STATUS:");
        const size_t e = at != std::string::npos ? t.find("\r\n", at) : std::string::npos;
        // Replaces the first status line up to its line end. The new text may differ in length,
        // which is why the whole file is written again.
        if (e != std::string::npos) t.replace(at, e - at, v != 0 ? "STATUS:READ" : "STATUS:UNREAD");
        // An empty text means the read failed; writing it back would wipe the message.
        ok = !t.empty() && write_whole(m.file, t);
      }
      std::printf("read %s %u: %s\n", h.c_str(), v, ok ? "ok" : "failed");
    } else {
      // Deleted goes to the deleted folder, undeleted back to the inbox.
      const std::string to = v != 0 ? "telecom/msg/deleted" : "telecom/msg/inbox";
      // A message already in the right folder counts as done, so a repeated delete succeeds.
      if (ok && m.folder != to) {
        // The file keeps its name, and so its handle, which lets find() reach it again for an
        // undelete.
        const std::string dst = store_.host(to + "/" + m.file.substr(m.file.rfind('/') + 1));
        ok = std::rename(m.file.c_str(), dst.c_str()) == 0;
      }
      std::printf("delete %s %u: %s\n", h.c_str(), v, ok ? "ok" : "failed");
    }
    Out o(HVPIF_MSE_SET_MSG_STATUS_RSP_LEN);
    o.u16(0, sess);
    o.u8(4, ind);
    o.u8(5, ok ? 0 : 1);
    send(HVPIF_MSE_SET_MSG_STATUS_RSP, o);
  }

  hvpif::Client* c_;
  const Request& rq_;
  Store store_;
  // Stays 0 until the start is confirmed; serve() puts it into event reports and the final stop.
  uint8_t inst_ = 0;
  std::map<uint16_t, Session> sessions_;
};

// Returns 0 when connected and attached, or 1 with the reason already printed.
inline int attach(hvpif::Client* c, int timeout_ms) {
  if (!c->connect()) {
    std::fprintf(stderr, "hvpctl: %s\n", c->error().c_str());
    return 1;
  }
  if (c->attach(SUB_MSE, timeout_ms) != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: the MSE sub-system is not free\n");
    return 1;
  }
  return 0;
}

// Starts the instance, then alternates between notify lines and daemon messages until *stop is
// set. Returns 0 after a requested stop, and 1 if the setup fails or the daemon goes away.
inline int serve(const Request& rq, int timeout_ms, const volatile sig_atomic_t* stop) {
  // A store that is not there would be served as empty, with no word why.
  struct stat sd{};
  const std::string msg = rq.root + "/telecom/msg";
  if (stat(hvp::root_path(msg).c_str(), &sd) != 0 || !S_ISDIR(sd.st_mode)) {
    std::fprintf(stderr, "hvpctl: no message store at %s (its folders inbox, outbox, sent, deleted)\n", msg.c_str());
    return 1;
  }
  hvpif::Client c;
  if (attach(&c, timeout_ms) != 0) return 1;
  Out st(HVPIF_MSE_START_LEN);
  st.text(0, rq.name, HVPIF_MSE_NAME_LEN);
  st.text(50, rq.root, HVPIF_MSE_PATH_LEN);
  st.u8(562, 0x0A);  // SMS GSM and MMS
  if (!c.send(HVPIF_MSE_START, SUB_MSE, st.b)) return 1;
  Server s(&c, rq);
  std::string pending;
  // Without --yes or --no, ask() reads its answers from the same input, and a raw read here would
  // swallow them.
  bool lines_open = rq.answer >= 0;  // standard input is free for notify lines
  const bool& lines = lines_open;
  while (!*stop) {
    if (lines) {
      pollfd p{0, POLLIN, 0};
      // Does not wait, so an idle input cannot delay daemon messages; the loop's pause is in
      // recv().
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
        char buf[512];
        const ssize_t k = read(0, buf, sizeof buf);
        if (k > 0) pending.append(buf, static_cast<size_t>(k));
        // At its end the input would stay readable, so it is not polled again.
        if (k <= 0) lines_open = false;
      }
      // Takes complete lines only; the start of an unfinished one waits in pending for the next
      // read.
      for (size_t e; (e = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, e);
        pending.erase(0, e + 1);
        // The leading "map" lets parse() handle the line: "notify new 21 telecom/msg/inbox"
        // becomes the five words it expects. Two spaces in a row make an empty word, and the count
        // no longer fits.
        std::vector<std::string> w{"map"};
        size_t at = 0;
        while (at < line.size()) {
          const size_t sp = line.find(' ', at);
          w.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
          at = sp == std::string::npos ? line.size() : sp + 1;
        }
        Request n;
        // Lines that do not parse are skipped silently, and a serve command is ignored here.
        if (parse(w, &n) && !n.serve) {
          const bool sent = c.send(HVPIF_MSE_SEND_NOTIF, SUB_MSE, notif_msg(n, s.inst()));
          std::printf("notify %s\n", sent ? "sent" : "failed");
          std::fflush(stdout);
        }
      }
    }
    hvpif::Message m;
    // The 200 ms limit also bounds how long a stop request or a typed line waits while the daemon
    // is quiet.
    const int got = c.recv(&m, 200);
    if (got < 0) {
      std::fprintf(stderr, "hvpctl: the daemon closed\n");
      return 1;
    }
    if (got > 0) s.on(m);
  }
  Out sp(1);
  sp.u8(0, s.inst());
  c.send(HVPIF_MSE_STOP, SUB_MSE, sp.b);
  return 0;
}

// Sends one report and returns without waiting for an answer. It starts no instance of its own, so
// it passes instance 0.
inline int notify(const Request& rq, int timeout_ms) {
  hvpif::Client c;
  if (attach(&c, timeout_ms) != 0) return 1;
  return c.send(HVPIF_MSE_SEND_NOTIF, SUB_MSE, notif_msg(rq, 0)) ? 0 : 1;
}

inline int run(const Request& rq, int timeout_ms, const volatile sig_atomic_t* stop) {
  return rq.serve ? serve(rq, timeout_ms, stop) : notify(rq, timeout_ms);
}

}  // namespace hvpctl_map
