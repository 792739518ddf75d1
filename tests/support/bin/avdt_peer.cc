// The daemon with a scripted AVDTP user, for the AVDTP system tests (the A/V
// module that would drive AVDTP comes later). It runs hvpd's own start-up
// with the given arguments; once the device is up (page scan on) it takes
// commands, one a line, from the FIFO named by AVDT_PEER_CMD and runs them
// in the protocol task:
//   sink                  registers AVDTP with an SBC sink end point that
//                         accepts every configuration
//   sinks KIND...         registers AVDTP with one sink end point per KIND
//                         (mpeg or sbc), each accepting every configuration
//                         and reconfiguration, and an A2DP sink record
//   source ADDR N         registers AVDTP with an SBC source end point and
//                         runs DISCOVER, GET_CAPABILITIES, SET_CONFIGURATION,
//                         OPEN, START, N media packets through AVDT_WriteReq,
//                         SUSPEND, START, N more packets, CLOSE
//   raw ADDR [MTU]        no AVDTP: takes PSM 0x19 itself and opens a raw
//                         signalling channel to ADDR, asking for MTU (672)
//                         on it (a later channel asks for 672)
//   send HEX              writes the bytes on the raw signalling channel
//   flood N HEX           writes the bytes N times in a row
//   media                 opens a second raw channel to PSM 0x19
//   hsink STEP            a hostile A2DP sink (raw, with a sink record):
//                         takes a source's signalling channel, answers
//                         DISCOVER, capabilities, SET_CONFIGURATION and OPEN
//                         as one SBC sink end point, accepts the media
//                         channel; at STEP (discover, caps, setconfig, open:
//                         after answering that signal; media: on the media
//                         channel's request, left unanswered; none) it sends
//                         ABORT for the source's end point and answers
//                         nothing more on that signalling channel
//   links                 notes "links N", the ACL links up
//   start H, suspend H    START or SUSPEND of the end point with handle H
// Lines go to the file AVDT_PEER_OUT: "addr ..", "up", "ev E h=H err=X" for
// every AVDTP control event, "media seq=S ts=T len=L" for every media packet
// the sink receives, "sent seq=S ts=T" for every packet the source writes,
// "done" when the source's script has ended; in raw mode "open cid=C",
// "conn cid=C result=R", "rx HEX" for every packet received and "closed";
// as a hostile sink "hsink step=S", "sig cid=C", "held cid=C" (a media
// channel left unanswered) and "abort seid=S".
// As a sink it also checks the media stream: a packet whose sequence number
// is not the one after the last, or whose timestamp is not the last one
// plus the samples of the last packet's frames, gives "gap seq=S want=W
// ts=T want=U"; each suspend and close gives "received packets=N frames=F
// gaps=G" (counted since the first packet). AVDT_PEER_SBC names a file
// (under the root folder) that takes the SBC frames of every packet, payload
// headers stripped; with AVDT_PEER_WAV too, each suspend and close decodes
// that file (sbcdec) into the WAV file it names and notes "wav frames=N".
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "avdtp/avdt_api.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "profiles/av/a2d_sdp.h"
#include "sdp/sdp_api.h"
#include "platform/root.h"
#include "tests/support/cmd_fifo.h"
#include "tests/support/pcm_audio.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kCmdClass = 0x7E00;
constexpr uint32_t kTsStep = 128;  // samples per packet: 8 SBC blocks of 16

using hvp::test::Note;

std::string Hex(const uint8_t* p, size_t n) { return hvp::test::hex_spaced(p, n); }
std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> v;
  std::istringstream in(text);
  std::string w;
  while (in >> w) v.push_back(static_cast<uint8_t>(std::strtoul(w.c_str(), nullptr, 16)));
  return v;
}

// ---- AVDTP user ----

struct Script {
  BD_ADDR peer{};
  uint8_t hdl = 0;
  uint8_t peer_seid = 0;
  uint32_t per_burst = 0, written = 0, ts = 0;
  int starts = 0;
  tAVDT_SEP_INFO info[8]{};
  tAVDT_SEP_CONFIG caps{};
  tAVDT_SEP_CONFIG cfg{};
} g_s;

tAVDT_SEP_CONFIG SbcCaps(bool sink) {
  tAVDT_SEP_CONFIG c{};
  // SBC: 44.1/48 kHz, every channel mode, blocks, subbands, both allocations, bitpool 2..53.
  const uint8_t sbc[] = {6, 0x00, 0x00, static_cast<uint8_t>(sink ? 0x3F : 0x21), static_cast<uint8_t>(sink ? 0xFF : 0x15),
                         0x02, 0x35};
  std::memcpy(c.codec_info, sbc, sizeof sbc);
  c.num_codec = 1;
  c.psc_mask = AVDT_PSC_TRANS;
  return c;
}

void WriteOne() {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p == nullptr) {
    Note("no buffer");
    return;
  }
  p->offset = AVDT_MEDIA_OFFSET;
  p->event = 0;
  p->layer_specific = 0;
  uint8_t* d = bt_hdr_data(p);
  // One SBC frame: 44.1 kHz, 16 blocks, joint stereo, loudness, 8 subbands,
  // bitpool 2 (17 bytes), silent.
  const uint8_t frame[] = {0x01, 0x9C, 0xBD, 0x02, 0x00};
  std::memset(d, 0, 18);
  std::memcpy(d, frame, sizeof frame);
  p->len = 18;
  const uint32_t ts = g_s.ts;
  Note("sent seq=%u ts=%u", g_s.written, ts);
  // The confirm may come before the call returns, and write the next packet.
  g_s.ts += kTsStep;
  ++g_s.written;
  AVDT_WriteReq(g_s.hdl, p, ts, 0x60);
}

tGKI_TIMER_LIST_ENTRY g_drain_tle;
// A confirm means L2CAP took the packet, not that it left: a suspend would
// flush what L2CAP still holds, so the burst's end waits for it to go.
void AfterBurst(tGKI_TIMER_LIST_ENTRY*) {
  if (L2CA_FlushChannel(AVDT_GetL2CapChannel(g_s.hdl), 0) != 0) {
    g_drain_tle.param = reinterpret_cast<uintptr_t>(&AfterBurst);
    btu_start_timer(&g_drain_tle, BTU_TTYPE_USER_FUNC, 1);
    return;
  }
  if (g_s.starts == 1) {
    AVDT_SuspendReq(&g_s.hdl, 1);
  } else {
    AVDT_CloseReq(g_s.hdl);
  }
}

// ---- the sink's media checks ----

struct Media {
  bool any = false;
  uint16_t seq = 0;
  uint32_t ts = 0, step = 0;  // the last packet's, and its samples
  uint32_t packets = 0, frames = 0, gaps = 0;
} g_m;

// Samples per channel in the packet's SBC frames (0 when it holds none):
// frame count from the payload header, blocks and subbands from the first
// frame's header.
uint32_t PacketSamples(const uint8_t* d, uint16_t len, uint32_t* frames) {
  *frames = 0;
  if (len < 3 || d[1] != 0x9C) return 0;
  *frames = d[0] & 0x0F;
  const uint32_t blocks = ((d[2] >> 4) & 3) * 4 + 4u;
  const uint32_t subbands = (d[2] & 1) != 0 ? 8 : 4;
  return *frames * blocks * subbands;
}

void CheckMedia(const BT_HDR* p, uint32_t ts) {
  const uint16_t seq = p->layer_specific;
  uint32_t frames = 0;
  const uint32_t step = PacketSamples(bt_hdr_data(p), p->len, &frames);
  if (g_m.any && (seq != static_cast<uint16_t>(g_m.seq + 1) || ts != g_m.ts + g_m.step)) {
    ++g_m.gaps;
    Note("gap seq=%u want=%u ts=%u want=%u", seq, static_cast<uint16_t>(g_m.seq + 1), ts, g_m.ts + g_m.step);
  }
  g_m.any = true;
  g_m.seq = seq;
  g_m.ts = ts;
  g_m.step = step;
  ++g_m.packets;
  g_m.frames += frames;
}

// sbcdec the recording into a temporary .au beside the WAV, then the WAV.
void WriteWav() {
  const char* sbc = std::getenv("AVDT_PEER_SBC");
  const char* wav = std::getenv("AVDT_PEER_WAV");
  if (sbc == nullptr || wav == nullptr) return;
  const std::string in = hvp::root_path(sbc), out = hvp::root_path(wav), au = out + ".au";
  const char* argv[] = {"sbcdec", "-f", au.c_str(), in.c_str(), nullptr};
  pid_t pid = 0;
  int st = -1;
  if (posix_spawnp(&pid, "sbcdec", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0 ||
      waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    Note("wav failed");
    return;
  }
  const std::vector<uint8_t> w = hvp::test::au_to_wav(sbc_test::read_file(au));
  unlink(au.c_str());
  const std::string tmp = out + ".tmp";
  if (w.empty() || !sbc_test::write_file(tmp, w) || rename(tmp.c_str(), out.c_str()) != 0) {
    Note("wav failed");
    return;
  }
  Note("wav frames=%zu", (w.size() - 44) / 4);
}

void StreamEnded() {
  Note("received packets=%u frames=%u gaps=%u", g_m.packets, g_m.frames, g_m.gaps);
  WriteWav();
}

void Ctrl(uint8_t handle, const uint8_t*, uint8_t event, tAVDT_CTRL* p) {
  const uint8_t err = p != nullptr ? p->hdr.err_code : 0;
  Note("ev %u h=%u err=%u", event, handle, err);
  switch (event) {
    case AVDT_SUSPEND_IND_EVT:
    case AVDT_CLOSE_IND_EVT:
      StreamEnded();
      break;
    case AVDT_CONFIG_IND_EVT:
      if (p->config_ind.p_cfg != nullptr)
        Note("config h=%u codec=%s", handle, Hex(p->config_ind.p_cfg->codec_info, 7).c_str());
      AVDT_ConfigRsp(handle, p->config_ind.hdr.label, 0, 0);
      break;
    case AVDT_RECONFIG_IND_EVT:
      if (p->reconfig_ind.p_cfg != nullptr)
        Note("reconfig h=%u codec=%s", handle, Hex(p->reconfig_ind.p_cfg->codec_info, 7).c_str());
      AVDT_ReconfigRsp(handle, p->reconfig_ind.hdr.label, 0, 0);
      break;
    case AVDT_DISCOVER_CFM_EVT:
      if (err != 0) break;
      for (uint8_t i = 0; i < p->discover_cfm.num_seps; ++i) {
        const tAVDT_SEP_INFO& s = p->discover_cfm.p_sep_info[i];
        if (s.tsep == AVDT_TSEP_SNK && !s.in_use) g_s.peer_seid = s.seid;
      }
      Note("discovered seps=%u sink=%u", p->discover_cfm.num_seps, g_s.peer_seid);
      if (g_s.peer_seid != 0) AVDT_GetCapReq(g_s.peer, g_s.peer_seid, &g_s.caps, Ctrl);
      break;
    case AVDT_GETCAP_CFM_EVT:
      if (err != 0) break;
      Note("caps codec=%s", Hex(g_s.caps.codec_info, g_s.caps.codec_info[0] + 1u > 10 ? 10 : g_s.caps.codec_info[0] + 1u).c_str());
      g_s.cfg = SbcCaps(false);
      AVDT_OpenReq(g_s.hdl, g_s.peer, g_s.peer_seid, &g_s.cfg);
      break;
    case AVDT_OPEN_CFM_EVT:
      if (err == 0) {
        Note("opened mtu=%u", p->open_cfm.peer_mtu);
        AVDT_StartReq(&g_s.hdl, 1);
      }
      break;
    case AVDT_START_CFM_EVT:
      if (err == 0) {
        ++g_s.starts;
        WriteOne();
      }
      break;
    case AVDT_WRITE_CFM_EVT:
      if (err != 0) break;
      if (g_s.written < g_s.per_burst * static_cast<uint32_t>(g_s.starts)) {
        WriteOne();
      } else {
        AfterBurst(nullptr);
      }
      break;
    case AVDT_SUSPEND_CFM_EVT:
      if (err == 0) AVDT_StartReq(&g_s.hdl, 1);
      break;
    case AVDT_CLOSE_CFM_EVT:
      Note("done");
      break;
    default:
      break;
  }
}

void Data(uint8_t, BT_HDR* p, uint32_t ts, uint8_t) {
  Note("media seq=%u ts=%u len=%u", p->layer_specific, ts, p->len);
  CheckMedia(p, ts);
  if (const char* path = std::getenv("AVDT_PEER_SBC"); path != nullptr && p->len > 1) {
    if (FILE* f = std::fopen(hvp::root_path(path).c_str(), "ab")) {
      std::fwrite(bt_hdr_data(p) + 1, 1, p->len - 1u, f);
      std::fclose(f);
    }
  }
  GKI_freebuf(p);
}

void Register(bool sink) {
  tAVDT_REG reg{672, 4, 4, 10, BTM_SEC_NONE};
  AVDT_Register(&reg, Ctrl);
  tAVDT_CS cs{};
  cs.cfg = SbcCaps(sink);
  cs.p_ctrl_cback = Ctrl;
  cs.p_data_cback = sink ? Data : nullptr;
  cs.mtu = 672;
  cs.flush_to = 0xFFFF;
  cs.tsep = sink ? AVDT_TSEP_SNK : AVDT_TSEP_SRC;
  cs.media_type = 0;
  const uint16_t rc = AVDT_CreateStream(&g_s.hdl, &cs);
  Note("stream h=%u rc=%u", g_s.hdl, rc);
}

// Sink end points of the given kinds, and the A2DP sink record.
void RegisterSinks(std::istringstream& in) {
  tAVDT_REG reg{672, 4, 4, 10, BTM_SEC_NONE};
  AVDT_Register(&reg, Ctrl);
  std::string kind;
  while (in >> kind) {
    tAVDT_CS cs{};
    cs.cfg = SbcCaps(true);
    if (kind == "mpeg") {
      const uint8_t m12[] = {6, 0x00, 0x01, 0x2F, 0x3F, 0x80, 0x01};
      std::memcpy(cs.cfg.codec_info, m12, sizeof m12);
    }
    cs.p_ctrl_cback = Ctrl;
    cs.p_data_cback = Data;
    cs.mtu = 672;
    cs.flush_to = 0xFFFF;
    cs.tsep = AVDT_TSEP_SNK;
    uint8_t h = 0;
    const uint16_t rc = AVDT_CreateStream(&h, &cs);
    Note("stream %s h=%u rc=%u", kind.c_str(), h, rc);
  }
  const uint32_t rec = SDP_CreateRecord();
  Note("record rc=%u", A2D_AddRecord(UUID_SERVCLASS_AUDIO_SINK, "hvpd test sink", nullptr, 0x0001, rec));
}

// ---- raw peer ----

uint16_t g_sig = 0, g_media = 0;
uint16_t g_raw_mtu = 672;
uint16_t g_cfg_in_cid = 0, g_cfg_out_cid = 0;  // the last channel configured each way

void MaybeOpen(uint16_t lcid) {
  if (g_cfg_in_cid == lcid && g_cfg_out_cid == lcid) Note("open cid=%u", lcid);
}

void RawConnCfm(uint16_t lcid, uint16_t result) {
  Note("conn cid=%u result=%u", lcid, result);
  if (result != L2CAP_CONN_OK) return;
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = lcid == g_sig ? g_raw_mtu : 672;
  L2CA_ConfigReq(lcid, &cfg);
}
void RawCfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p) {
  p->result = L2CAP_CFG_OK;
  p->mtu_present = FALSE;
  L2CA_ConfigRsp(lcid, p);
  Note("cfg_ind cid=%u", lcid);
  g_cfg_in_cid = lcid;
  MaybeOpen(lcid);
}
void RawCfgCfm(uint16_t lcid, tL2CAP_CFG_INFO* p) {
  Note("cfg_cfm cid=%u result=%u", lcid, p->result);
  if (p->result != L2CAP_CFG_OK) return;
  g_cfg_out_cid = lcid;
  MaybeOpen(lcid);
}
void RawDiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
  Note("closed cid=%u", lcid);
}
void RawData(uint16_t lcid, BT_HDR* p) {
  Note("rx cid=%u %s", lcid, Hex(bt_hdr_data(p), p->len).c_str());
  GKI_freebuf(p);
}
const tL2CAP_APPL_INFO kRaw = {nullptr, RawConnCfm, nullptr, RawCfgInd, RawCfgCfm, RawDiscInd, nullptr, nullptr, RawData,
                               nullptr, nullptr};

// ---- hostile sink ----

enum HStep : uint8_t { H_NONE, H_DISCOVER, H_CAPS, H_SETCONFIG, H_OPEN, H_MEDIA };
struct HSink {
  bool registered = false;
  HStep step = H_NONE;
  bool aborted = false;
  uint8_t src_seid = 1;  // the source's end point, from its SET_CONFIGURATION
} g_h;

void Send(const std::vector<uint8_t>& b);

void HAbort() {
  g_h.aborted = true;
  Note("abort seid=%u", g_h.src_seid);
  Send({0xF0, 0x0A, static_cast<uint8_t>(g_h.src_seid << 2)});
}

void HConnInd(const BD_ADDR bd, uint16_t lcid, uint16_t, uint8_t id) {
  // After its ABORT the sink answers nothing, a media channel included.
  if (g_sig != 0 && (g_h.aborted || g_h.step == H_MEDIA)) {
    Note("held cid=%u", lcid);
    if (!g_h.aborted) HAbort();
    return;
  }
  L2CA_ConnectRsp(bd, id, lcid, L2CAP_CONN_OK, 0);
  if (g_sig == 0) {
    g_sig = lcid;
    g_h.aborted = false;
    g_h.src_seid = 1;
    Note("sig cid=%u", lcid);
  } else {
    Note("media cid=%u", lcid);
  }
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 672;
  L2CA_ConfigReq(lcid, &cfg);
}

void HDiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
  if (lcid == g_sig) g_sig = 0;
  Note("closed cid=%u", lcid);
}

void HData(uint16_t lcid, BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  const uint16_t n = p->len;
  Note("rx cid=%u %s", lcid, Hex(d, n).c_str());
  const bool cmd = n >= 2 && lcid == g_sig && (d[0] & 0x0F) == 0;
  const uint8_t label = n > 0 ? static_cast<uint8_t>(d[0] & 0xF0) : 0;
  const uint8_t sig = n >= 2 ? static_cast<uint8_t>(d[1] & 0x3F) : 0;
  if (n >= 4 && sig == 3) g_h.src_seid = static_cast<uint8_t>(d[3] >> 2);
  GKI_freebuf(p);
  if (!cmd || g_h.aborted) return;
  HStep at = H_NONE;
  switch (sig) {
    case 1:
      Send({static_cast<uint8_t>(label | 2), 0x01, 0x04, 0x08});
      at = H_DISCOVER;
      break;
    case 2:
    case 12:
      Send({static_cast<uint8_t>(label | 2), sig, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35});
      at = H_CAPS;
      break;
    case 3:
      Send({static_cast<uint8_t>(label | 2), 0x03});
      at = H_SETCONFIG;
      break;
    case 6:
      Send({static_cast<uint8_t>(label | 2), 0x06});
      at = H_OPEN;
      break;
    default:
      Send({static_cast<uint8_t>(label | 2), sig});
      break;
  }
  if (at != H_NONE && at == g_h.step) HAbort();
}
const tL2CAP_APPL_INFO kHSink = {HConnInd, RawConnCfm, nullptr, RawCfgInd, RawCfgCfm, HDiscInd, nullptr, nullptr, HData,
                                 nullptr, nullptr};

void HSinkCmd(const std::string& step) {
  static const std::pair<const char*, HStep> kSteps[] = {{"none", H_NONE},         {"discover", H_DISCOVER},
                                                         {"caps", H_CAPS},         {"setconfig", H_SETCONFIG},
                                                         {"open", H_OPEN},         {"media", H_MEDIA}};
  bool found = false;
  for (const auto& [name, v] : kSteps) {
    if (step == name) {
      g_h.step = v;
      found = true;
    }
  }
  if (!found) {
    Note("bad step %s", step.c_str());
    return;
  }
  if (!g_h.registered) {
    g_h.registered = true;
    BTM_SetSecurityLevel(TRUE, "hsink", 37, BTM_SEC_NONE, AVDT_PSM, 0, 0);
    BTM_SetSecurityLevel(FALSE, "hsink", 37, BTM_SEC_NONE, AVDT_PSM, 0, 0);
    L2CA_Register(AVDT_PSM, &kHSink);
    A2D_AddRecord(UUID_SERVCLASS_AUDIO_SINK, "hvpd hostile sink", nullptr, 0x0001, SDP_CreateRecord());
  }
  Note("hsink step=%s", step.c_str());
}

void Send(const std::vector<uint8_t>& b) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p == nullptr || g_sig == 0) {
    if (p != nullptr) GKI_freebuf(p);
    Note("send failed");
    return;
  }
  p->offset = L2CAP_MIN_OFFSET;
  p->event = 0;
  p->layer_specific = 0;
  p->len = static_cast<uint16_t>(b.size());
  if (!b.empty()) std::memcpy(bt_hdr_data(p), b.data(), b.size());
  L2CA_DataWrite(g_sig, p);
}

void RunCmd(BT_HDR* p_msg) {
  const std::string line = hvp::test::take_cmd_line(p_msg);
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb;
  if (verb == "sink") {
    Register(true);
  } else if (verb == "sinks") {
    RegisterSinks(in);
  } else if (verb == "source") {
    in >> arg >> g_s.per_burst;
    if (!hvp::test::parse_peer_addr(arg.c_str(), g_s.peer)) {
      Note("bad address");
      return;
    }
    Register(false);
    const uint16_t rc = AVDT_DiscoverReq(g_s.peer, g_s.info, 8, Ctrl);
    Note("discover rc=%u", rc);
  } else if (verb == "raw") {
    in >> arg;
    if (!hvp::test::parse_peer_addr(arg.c_str(), g_s.peer)) {
      Note("bad address");
      return;
    }
    if (int mtu = 0; in >> mtu && mtu > 0 && mtu < 0x10000) g_raw_mtu = static_cast<uint16_t>(mtu);
    BTM_SetSecurityLevel(TRUE, "raw", 37, BTM_SEC_NONE, AVDT_PSM, 0, 0);
    BTM_SetSecurityLevel(FALSE, "raw", 37, BTM_SEC_NONE, AVDT_PSM, 0, 0);
    L2CA_Register(AVDT_PSM, &kRaw);
    g_sig = L2CA_ConnectReq(AVDT_PSM, g_s.peer);
    Note("raw cid=%u", g_sig);
  } else if (verb == "hsink") {
    in >> arg;
    HSinkCmd(arg);
  } else if (verb == "start" || verb == "suspend") {
    int h = 0;
    in >> h;
    uint8_t hdl = static_cast<uint8_t>(h);
    const uint16_t rc = verb == "start" ? AVDT_StartReq(&hdl, 1) : AVDT_SuspendReq(&hdl, 1);
    Note("%s h=%u rc=%u", verb.c_str(), hdl, rc);
  } else if (verb == "links") {
    Note("links %u", BTM_GetNumAclLinks());
  } else if (verb == "media") {
    g_media = L2CA_ConnectReq(AVDT_PSM, g_s.peer);
    Note("media cid=%u", g_media);
  } else if (verb == "send") {
    std::string rest;
    std::getline(in, rest);
    Send(FromHex(rest));
  } else if (verb == "flood") {
    int n = 0;
    in >> n;
    std::string rest;
    std::getline(in, rest);
    const std::vector<uint8_t> b = FromHex(rest);
    for (int i = 0; i < n && i < 1000; ++i) Send(b);
    Note("flooded %d", n);
  } else {
    Note("unknown command %s", verb.c_str());
  }
}

uint8_t ConfirmPairing(uint8_t event, void* p_data) {
  if (event == BTM_SP_CFM_REQ_EVT) {
    BTM_ConfirmReqReply(BTM_SUCCESS, static_cast<tBTM_SP_EVT_DATA*>(p_data)->cfm_req.bd_addr);
  }
  return 0;
}
const tBTM_APPL_INFO kPairingUser = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ConfirmPairing};

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;
  btm_cb.devcb.loc_io_caps = 3;
  BTM_SecRegister(&kPairingUser);
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "avdt_peer", "AVDT_PEER", &OnUp);
}
