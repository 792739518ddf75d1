// hvpctl's serial-port and dial-up networking commands (sub-systems SPP and
// DUN). Included by hvpctl.cc inside its own namespace, after relay().
#pragma once

enum : uint16_t {
  kDgEnable = 4426, kDgDisable = 4427, kDgListen = 4428, kDgOpen = 4429, kDgClose = 4430, kDgShutdown = 4431,
  kDgEnableEvt = 4566, kDgDisableEvt = 4567, kDgListenEvt = 4568, kDgOpeningEvt = 4569, kDgOpenEvt = 4570,
  kDgCloseEvt = 4571,
};
constexpr int kSppDataPort = 9002;

int open_sub(hvpif::Client* c, uint16_t sub, const char* what) {
  if (!c->connect()) return fail("cannot reach the daemon: " + c->error());
  const int r = c->attach(sub, g_timeout_ms);
  if (r < 0) return fail("no answer to the registration");
  if (r == HVPIF_REG_NOT_REGISTERED)
    return fail(std::string("the daemon's ") + what + " service is not running: its profile modules start when " +
                kActivationProp + " is 1");
  if (r != HVPIF_REG_OK) return fail("registration refused (result " + std::to_string(r) + ")");
  return 0;
}

// Waits for a message of `id` on the SPP or DUN sub-system naming `app`
// (its first byte, or byte 7 of an open event). 1 got it, 0 time-out, -1 closed.
int wait_dg(hvpif::Client* c, uint16_t id, int app, int wait, hvpif::Message* out) {
  return wait_bts(c, id, wait, out, [](const hvpif::Message&) { return false; }) == 1 &&
                 (out->id != kDgOpenEvt ? !out->params.empty() && out->params[0] == app
                                        : out->params.size() >= 41 && out->params[7] == app)
             ? 1
             : 0;
}

// Carries one connection's bytes between standard input/output and its data
// socket until the peer or the daemon closes it, or a signal comes (the end of
// standard input only stops its reading). 0: the peer closed it.
int spp_session(hvpif::Client* c, int app, const std::string& who) {
  std::string why;
  int dfd = -1;
  for (int i = 0; i < 50 && dfd < 0 && !g_stop; ++i) {
    dfd = hvpif::connect_data(hvpif::socket_name(kSppDataPort + app), &why);
    if (dfd < 0) usleep(100 * 1000);
  }
  if (dfd < 0) return fail("cannot reach the data port: " + why);
  bool closed = false;
  const int ended = relay(c, dfd, [&](const hvpif::Message& m) {
    return closed = m.id == kDgCloseEvt && !m.params.empty() && m.params[0] == app;
  }, true);
  close(dfd);
  hvpif::Message m;
  // The daemon closes the data socket as it reports the close.
  if (ended == 0 && !closed) closed = wait_dg(c, kDgCloseEvt, app, 5000, &m) == 1;
  if (closed) {
    std::fprintf(stderr, "disconnected %s\n", who.c_str());
    return 0;
  }
  return 1;
}

bool parse_app(const std::vector<std::string>& args, size_t from, std::string* name, int* app) {
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--name" && i + 1 < args.size() && args[i + 1].size() <= 35) {
      *name = args[++i];
    } else if (args[i] == "--app" && i + 1 < args.size() && args[i + 1].size() == 1 && args[i + 1][0] >= '0' &&
               args[i + 1][0] <= '3') {
      *app = args[++i][0] - '0';
    } else {
      return false;
    }
  }
  return true;
}

int cmd_spp_listen(const std::string& name, int app) {
  hvpif::Client c;
  if (const int r = open_sub(&c, SUB_SPP, "serial port"); r != 0) return r;
  std::vector<uint8_t> p = {0, static_cast<uint8_t>(app)};
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  if (!c.send(kDgListen, SUB_SPP, p)) return fail("send failed");
  hvpif::Message m;
  if (wait_dg(&c, kDgListenEvt, app, g_timeout_ms, &m) != 1) return fail("no answer to the listen");
  std::fprintf(stderr, "listening as application %d\n", app);
  int result = 0;
  while (!g_stop) {
    const int r = wait_bts(&c, kDgOpenEvt, 1000, &m, [](const hvpif::Message&) { return false; });
    if (r < 0) {
      result = fail("daemon closed the connection");
      break;
    }
    if (r == 0 || m.params.size() < 41 || m.params[7] != app) continue;
    const std::string who = hvpif::format_addr(m.params.data());
    std::fprintf(stderr, "connection from %s\n", who.c_str());
    if (spp_session(&c, app, who) != 0) break;  // the server listens again after a peer left
  }
  const uint8_t q[1] = {static_cast<uint8_t>(app)};
  c.send(kDgShutdown, SUB_SPP, q);
  wait_dg(&c, kDgCloseEvt, app, 2000, &m);
  return result;
}

int cmd_spp_connect(const uint8_t* addr, const std::string& name, int app) {
  hvpif::Client c;
  if (const int r = open_sub(&c, SUB_SPP, "serial port"); r != 0) return r;
  std::vector<uint8_t> p(addr, addr + 6);
  p.push_back(0);  // security mask
  p.push_back(static_cast<uint8_t>(app));
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  if (!c.send(kDgOpen, SUB_SPP, p)) return fail("send failed");
  const std::string who = hvpif::format_addr(addr);
  hvpif::Message m;
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms(kLongWaitMs));
  bool open = false;
  while (!open && !g_stop && Clock::now() < end) {
    const int r = c.recv(&m, 200);
    if (r < 0) return fail("daemon closed the connection");
    if (r == 0) continue;
    if (m.id == kDgOpenEvt && m.params.size() >= 41 && m.params[7] == app) open = true;
    if (m.id == kDgCloseEvt && !m.params.empty() && m.params[0] == app)
      return fail("connection to " + who + " failed (no serial port service found, or refused)");
  }
  if (!open) return fail("no answer to the connect");
  std::fprintf(stderr, "connected to %s\n", who.c_str());
  if (spp_session(&c, app, who) == 0) return 0;
  const uint8_t q[1] = {static_cast<uint8_t>(app)};
  c.send(kDgClose, SUB_SPP, q);
  wait_dg(&c, kDgCloseEvt, app, 5000, &m);
  std::fprintf(stderr, "closed %s\n", who.c_str());
  return 0;
}

// Dial-up networking on or off: on waits for the three servers to listen.
int cmd_dun(bool on) {
  hvpif::Client c;
  if (const int r = open_sub(&c, SUB_DUN, "dial-up networking"); r != 0) return r;
  if (!c.send(on ? kDgEnable : kDgDisable, SUB_DUN, {})) return fail("send failed");
  hvpif::Message m;
  const uint16_t want = on ? kDgEnableEvt : kDgDisableEvt;
  if (wait_bts(&c, want, g_timeout_ms, &m) != 1) return fail(std::string("no answer to dun ") + (on ? "on" : "off"));
  std::printf("dial-up networking %s\n", on ? "on" : "off");
  if (!on) return 0;
  // Stays attached while DUN is wanted: the sub-system's client is this one.
  while (!g_stop) {
    const int r = c.recv(&m, 500);
    if (r < 0) return fail("daemon closed the connection");
    if (r > 0 && m.id == kDgOpenEvt && m.params.size() >= 41) {
      std::printf("dun connection from %s\n", hvpif::format_addr(m.params.data()).c_str());
    } else if (r > 0 && m.id == kDgCloseEvt && !m.params.empty()) {
      std::printf("dun connection closed (application %d)\n", m.params[0]);
    }
    std::fflush(stdout);
  }
  c.send(kDgDisable, SUB_DUN, {});
  wait_bts(&c, kDgDisableEvt, 2000, &m);
  return 0;
}
