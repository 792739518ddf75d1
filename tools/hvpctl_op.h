// hvpctl opp: the framework's object push application, its contacts side.
//   opp store PATH [--policy refuse|add|replace]
//                        method 37: every card of the file (a path of the
//                        daemon's) into the contacts database; one line a
//                        card: "opp stored PATH status N name "NAME" id N"
//                        (status 1 stored, 2 a contact of that name exists,
//                        3 added beside it, 4 replaced it, 0 failed)
//   opp vcard REF PATH   method 36: the contact REF ("obex://fdn/NUMBER;NAME"
//                        or ".../view_v1_people/ID") as a vCard file at PATH;
//                        "opp vcard PATH built"
//   opp serve [--folder DIR] [--yes|--no] [--store] [--pin PIN]
//                        the application behind the object push server:
//                        stays attached, sets the exchange folder, answers
//                        each access request (allowed on the proposed path
//                        with --yes, refused with --no, else asked on
//                        standard input) and, with --store, stores each received
//                        vCard; prints "opp open", "opp access push|pull NAME
//                        from ADDR path PATH", "opp progress N of M", "opp
//                        received PATH format N", "opp close"
//   opp owner PATH       method 34: the owner card (a name in the exchange
//                        folder, or an absolute path) a pull or exchange sends
//   opp push ADDR PATH | opp pull ADDR | opp exchange ADDR  [--yes] [--pin PIN]
//                        the client: a file of the daemon's pushed to the
//                        peer, the peer's owner card pulled into the exchange
//                        folder, or both; "opp pushed PATH status N", "opp
//                        pulled PATH status N", then "opp closed status N"
#pragma once

#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "tools/hvpctl_text.h"

namespace hvpctl_op {

enum class Verb { kStore, kVcard, kServe, kPush, kPull, kExchange, kOwner };
struct Request {
  Verb verb = Verb::kStore;
  std::string path;
  std::string ref;
  uint16_t policy = 0;
  bool refuse = false;
  bool allow = false;
  bool store = false;
  uint8_t addr[6] = {};
};

// `rest`: the arguments this parser does not know (pairing answers), for the caller.
inline bool parse(const std::vector<std::string>& args, Request* r, std::vector<std::string>* rest = nullptr) {
  const size_t n = args.size();
  if (n >= 3 && (args[1] == "push" || args[1] == "pull" || args[1] == "exchange") &&
      hvpif::parse_addr(args[2], r->addr)) {
    r->verb = args[1] == "push" ? Verb::kPush : args[1] == "pull" ? Verb::kPull : Verb::kExchange;
    size_t i = 3;
    if (r->verb == Verb::kPush) {
      if (n < 4 || args[3].empty() || args[3].size() >= DTUN_OP_PATH_LEN) return false;
      r->path = args[3];
      i = 4;
    }
    for (; i < n; ++i) {
      if (rest == nullptr) return false;
      rest->push_back(args[i]);
    }
    return true;
  }
  if (n == 3 && args[1] == "owner" && !args[2].empty() && args[2].size() < DTUN_OP_PATH_LEN) {
    r->verb = Verb::kOwner;
    r->path = args[2];
    return true;
  }
  if (n >= 2 && args[1] == "serve") {
    r->verb = Verb::kServe;
    for (size_t i = 2; i < n; ++i) {
      if (args[i] == "--folder" && i + 1 < n && !args[i + 1].empty() && args[i + 1].size() < DTUN_OP_PATH_LEN) {
        r->path = args[++i];
      } else if (args[i] == "--no") {
        r->refuse = true;
      } else if (args[i] == "--yes") {
        // Also the answer to the pairing questions that reach the serve.
        r->allow = true;
        if (rest != nullptr) rest->push_back(args[i]);
      } else if (args[i] == "--store") {
        r->store = true;
      } else if (rest != nullptr) {
        rest->push_back(args[i]);
      } else {
        return false;
      }
    }
    return true;
  }
  if (n >= 3 && args[1] == "store" && !args[2].empty() && args[2].size() < DTUN_OP_PATH_LEN) {
    r->verb = Verb::kStore;
    r->path = args[2];
    if (n == 3) return true;
    if (n != 5 || args[3] != "--policy") return false;
    const std::string& p = args[4];
    r->policy = p == "refuse" ? 0 : p == "add" ? 1 : p == "replace" ? 2 : 0xFFFF;
    return r->policy != 0xFFFF;
  }
  if (n == 4 && args[1] == "vcard" && !args[2].empty() && args[2].size() < DTUN_OP_REF_LEN && !args[3].empty() &&
      args[3].size() < DTUN_OP_PATH_LEN) {
    r->verb = Verb::kVcard;
    r->ref = args[2];
    r->path = args[3];
    return true;
  }
  return false;
}

inline std::string text_at(std::span<const uint8_t> p, size_t at, size_t width) {
  std::string out;
  for (size_t i = at; i < at + width && i < p.size() && p[i] != 0; ++i) out.push_back(static_cast<char>(p[i]));
  return out;
}

inline std::string shown(const std::string& in) { return hvpctl_text::printable(in); }

// How many answers a store gives: one a card, as the daemon counts them (one
// when the file cannot be read here, or holds none).
inline int expected_answers(const std::string& path) {
  std::string text;
  if (!hvp::read_regular_file(hvp::root_path(path).c_str(), 16u << 20, text)) return 1;
  int cards = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size() - 1;
    if (text.compare(at, nl + 1 - at, "BEGIN:VCARD\r\n") == 0 ||
        text.substr(at, nl + 1 - at).find("BEGIN:VCARD\r\n") != std::string::npos) {
      ++cards;
    }
    at = nl + 1;
  }
  return cards > 0 ? cards : 1;
}

inline int fail(const std::string& why) {
  std::fprintf(stderr, "hvpctl: %s\n", why.c_str());
  return 1;
}

// Reads signals until `want` of id `id` came (each given to `on`) or the wait ends.
template <typename F>
int collect(hvpif::Client* c, int wait_ms, const volatile sig_atomic_t* stop, uint16_t id, int want, F on) {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  int got = 0;
  while (!*stop && got < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return fail("no answer from the daemon (" + std::to_string(got) + " of " + std::to_string(want) + ")");
    pollfd p{c->fd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
    hvpif::Message m;
    int r;
    while (got < want && (r = c->recv(&m, 0)) > 0) {
      hvpif::Signal s;
      if (!hvpif::parse_signal(m, &s) || s.id != id) continue;
      on(s);
      ++got;
      // Each answer gives the next its full wait.
      end = Clock::now() + std::chrono::milliseconds(wait_ms);
    }
    if (r < 0) return fail("daemon closed the connection");
  }
  return *stop ? 1 : 0;
}

inline uint32_t le32at(std::span<const uint8_t> p, size_t at) {
  return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

inline int run(hvpif::Client* c, const Request& r, int wait_ms, const volatile sig_atomic_t* stop);

// The server's application until stopped. `other` answers what is not object
// push (pairing); false from it ends the serve.
template <typename Other>
int serve(hvpif::Client* c, const Request& r, int wait_ms, const volatile sig_atomic_t* stop, Other other) {
  if (!r.path.empty()) {
    std::vector<uint8_t> folder(r.path.begin(), r.path.end());
    folder.push_back(0);
    if (!c->dtun_call(DTUN_METHOD_OP_SET_EXCHANGE_FOLDER, folder)) return fail("send failed");
  }
  std::printf("opp serving\n");
  std::fflush(stdout);
  while (!*stop) {
    pollfd p{c->fd(), POLLIN, 0};
    poll(&p, 1, 200);
    hvpif::Message m;
    int rc;
    while ((rc = c->recv(&m, 0)) > 0) {
      hvpif::Signal s;
      if (!hvpif::parse_signal(m, &s)) continue;
      const auto& q = s.params;
      switch (s.id) {
        case DTUN_SIG_OPS_OPEN:
          std::printf("opp open\n");
          break;
        case DTUN_SIG_OPS_CLOSE:
          std::printf("opp close\n");
          break;
        case DTUN_SIG_OPS_PROGRESS:
          if (q.size() >= 8) std::printf("opp progress %u of %u\n", le32at(q, 4), le32at(q, 0));
          break;
        case DTUN_SIG_OPS_ACCESS_REQUEST: {
          if (q.size() < 785) break;
          const uint8_t oper = q[266];
          const std::string path = text_at(q, 268, DTUN_OP_PATH_LEN);
          const size_t slash = path.rfind('/');
          std::printf("opp access %s %s from %s path %s\n", oper == 1 ? "push" : "pull",
                      shown(slash == std::string::npos ? path : path.substr(slash + 1)).c_str(),
                      shown(text_at(q, 248, 18)).c_str(), shown(path).c_str());
          bool allow = r.allow && !r.refuse;
          if (!r.allow && !r.refuse) {
            std::printf("allow %s? (yes/no) ", oper == 1 ? "this push" : "this pull");
            std::fflush(stdout);
            std::string answer;
            allow = static_cast<bool>(std::getline(std::cin, answer)) && (answer == "yes" || answer == "y");
          }
          std::vector<uint8_t> a = {oper, static_cast<uint8_t>(allow ? 0 : 1)};
          a.insert(a.end(), path.begin(), path.end());
          a.push_back(0);
          if (!c->dtun_call(DTUN_METHOD_OP_GRANT_ACCESS, a)) return fail("send failed");
          break;
        }
        case DTUN_SIG_OP_OWNER_VCARD_NOT_SET:
          std::printf("opp owner card not set: %s\n", shown(text_at(q, 0, DTUN_OP_PATH_LEN)).c_str());
          break;
        case DTUN_SIG_OPS_OBJECT_RECEIVED: {
          if (q.size() < 1 + DTUN_OP_PATH_LEN) break;
          const std::string path = text_at(q, 1, DTUN_OP_PATH_LEN);
          std::printf("opp received %s format %u\n", shown(path).c_str(), q[0]);
          std::fflush(stdout);
          if (r.store && (q[0] == 1 || q[0] == 2)) {
            Request st;
            st.verb = Verb::kStore;
            st.path = path;
            st.policy = 1;
            run(c, st, wait_ms, stop);
          }
          break;
        }
        case DTUN_SIG_OP_STORE_VCARD:
          break;
        default:
          if (!other(s)) return 1;
          break;
      }
      std::fflush(stdout);
    }
    if (rc < 0) return fail("daemon closed the connection");
  }
  return 0;
}

// The client's operations: enable, the operation, its result(s), the close.
template <typename Other>
int client(hvpif::Client* c, const Request& r, int wait_ms, const volatile sig_atomic_t* stop, Other other) {
  using Clock = std::chrono::steady_clock;
  if (!c->dtun_call(DTUN_METHOD_OPC_ENABLE)) return fail("send failed");
  // Results this operation gives before the close is asked for.
  int results = r.verb == Verb::kExchange ? 2 : 1;
  bool enabled = false, closed = false, ok = true;
  auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (!*stop && !closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return fail(enabled ? "no result from the daemon" : "the object push client was not enabled");
    pollfd p{c->fd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
    hvpif::Message m;
    int rc;
    while (!closed && (rc = c->recv(&m, 0)) > 0) {
      hvpif::Signal s;
      if (!hvpif::parse_signal(m, &s)) continue;
      const auto& q = s.params;
      switch (s.id) {
        case DTUN_SIG_OPC_ENABLE: {
          if (enabled) break;
          enabled = true;
          std::vector<uint8_t> a(r.addr, r.addr + 6);
          uint16_t id = DTUN_METHOD_OPC_PULL_VCARD;
          if (r.verb == Verb::kPush) {
            id = DTUN_METHOD_OPC_PUSH_OBJECT;
            a.insert(a.end(), r.path.begin(), r.path.end());
            a.push_back(0);
          } else if (r.verb == Verb::kExchange) {
            id = DTUN_METHOD_OPC_EXCH_VCARD;
          }
          if (!c->dtun_call(id, a)) return fail("send failed");
          break;
        }
        case DTUN_SIG_OPC_OPEN:
          std::printf("opp connected\n");
          break;
        case DTUN_SIG_OPC_PROGRESS:
          if (q.size() >= 8) std::printf("opp progress %u of %u\n", le32at(q, 4), le32at(q, 0));
          break;
        case DTUN_SIG_OPC_OBJECT_PUSHED:
        case DTUN_SIG_OPC_OBJECT_RECEIVED:
          if (q.size() < 1 + DTUN_OP_PATH_LEN) break;
          std::printf("opp %s %s status %u\n", s.id == DTUN_SIG_OPC_OBJECT_PUSHED ? "pushed" : "pulled",
                      shown(text_at(q, 1, DTUN_OP_PATH_LEN)).c_str(), q[0]);
          if (q[0] != 0) ok = false;
          if (--results == 0 && !c->dtun_call(DTUN_METHOD_OPC_CLOSE)) return fail("send failed");
          break;
        case DTUN_SIG_OPC_CLOSE:
          std::printf("opp closed status %u\n", q.empty() ? 1u : q[0]);
          if (!q.empty() && q[0] != 0) ok = false;
          if (results > 0) ok = false;  // closed before its result
          closed = true;
          break;
        case DTUN_SIG_OP_OWNER_VCARD_NOT_SET:
          return fail("no owner card: " + shown(text_at(q, 0, DTUN_OP_PATH_LEN)));
        default:
          if (!other(s)) return 1;
          break;
      }
      std::fflush(stdout);
      end = Clock::now() + std::chrono::milliseconds(wait_ms);
    }
    if (rc < 0) return fail("daemon closed the connection");
  }
  if (*stop) return 1;
  return ok ? 0 : fail("the operation failed");
}

inline int run(hvpif::Client* c, const Request& r, int wait_ms, const volatile sig_atomic_t* stop) {
  if (r.verb == Verb::kOwner) {
    std::vector<uint8_t> a(r.path.begin(), r.path.end());
    a.push_back(0);
    if (!c->dtun_call(DTUN_METHOD_OP_SET_OWNER_VCARD, a)) return fail("send failed");
    std::printf("opp owner %s\n", shown(r.path).c_str());
    return 0;
  }
  if (r.verb == Verb::kStore) {
    std::vector<uint8_t> args(DTUN_OP_STORE_VCARD_ARGS_LEN, 0);
    std::memcpy(args.data(), r.path.data(), r.path.size());
    args[DTUN_OP_PATH_LEN] = static_cast<uint8_t>(r.policy);
    args[DTUN_OP_PATH_LEN + 1] = static_cast<uint8_t>(r.policy >> 8);
    const int want = expected_answers(r.path);
    if (!c->dtun_call(DTUN_METHOD_OP_STORE_VCARD, args)) return fail("send failed");
    bool all_ok = true;
    const int rc = collect(c, wait_ms, stop, DTUN_SIG_OP_STORE_VCARD, want, [&](const hvpif::Signal& s) {
      if (s.params.size() < DTUN_OP_STORE_VCARD_LEN) return;
      const uint16_t status = static_cast<uint16_t>(s.params[0] | s.params[1] << 8);
      const size_t id_at = 2 + DTUN_OP_PATH_LEN + DTUN_OP_STORE_NAME_LEN;
      const uint16_t id = static_cast<uint16_t>(s.params[id_at] | s.params[id_at + 1] << 8);
      std::printf("opp stored %s status %u name \"%s\" id %u\n", shown(text_at(s.params, 2, DTUN_OP_PATH_LEN)).c_str(),
                  status, shown(text_at(s.params, 2 + DTUN_OP_PATH_LEN, DTUN_OP_STORE_NAME_LEN)).c_str(), id);
      std::fflush(stdout);
      if (status == 0) all_ok = false;
    });
    if (rc != 0) return rc;
    return all_ok ? 0 : fail("a card was not stored");
  }
  std::vector<uint8_t> args(DTUN_OP_REF_LEN, 0);
  std::memcpy(args.data(), r.ref.data(), r.ref.size());
  args.insert(args.end(), r.path.begin(), r.path.end());
  args.push_back(0);
  if (!c->dtun_call(DTUN_METHOD_OP_CREATE_VCARD, args)) return fail("send failed");
  uint8_t result = 0;
  std::string path;
  const int rc = collect(c, wait_ms, stop, DTUN_SIG_OP_CREATE_VCARD, 1, [&](const hvpif::Signal& s) {
    if (s.params.size() < DTUN_OP_CREATE_VCARD_LEN) return;
    result = s.params[0];
    path = text_at(s.params, 1, DTUN_OP_PATH_LEN);
  });
  if (rc != 0) return rc;
  if (result != 1) return fail("opp vcard " + shown(path) + " failed");
  std::printf("opp vcard %s built\n", shown(path).c_str());
  return 0;
}

}  // namespace hvpctl_op
