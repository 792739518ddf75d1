// The daemon with the A/V module driven by a script in place of its
// adaptation, for the A/V system tests. It runs hvpd's own start-up; once
// the device is up it enables the module (remote-control target, features
// from AV_PEER_FEATURES, default 1), registers the audio stream and takes
// commands, one a line, from the FIFO named by AV_PEER_CMD:
//   open ADDR     BTA_AvOpen with remote control
//   start         BTA_AvStart
//   suspend       BTA_AvStop(TRUE)
//   stop          BTA_AvStop(FALSE)
//   reconfig N    BTA_AvReconfig of the stream in use to maximum bitpool N
//   close         BTA_AvClose
//   disconnect ADDR  BTA_AvDisconnect
//   rc OP         BTA_AvRemoteCmd press of pass-through OP (hex)
// With AV_PEER_PCM=1 the audio source path is behind the module: an open
// stream listens on the PCM socket and a framework connection starts it;
// each suspend and close then also notes the path's figures of the stream
// ("path underruns=U ticks=T late_max_us=M late_p99_us=P").
// Every event of the module's callback goes to AV_PEER_OUT as a line
// ("open st=0 h=41 ...", "start st=0 init=1 susp=0", ...), with "addr .."
// and "up" first.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "adaptation/btapp/btui_av_codec.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/av/bta_av_api.h"
#include "profiles/av/bta_av_co.h"
#include "profiles/av/bta_av_int.h"
#include "tests/support/cmd_fifo.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kCmdClass = 0x7E00;
tBTA_AV_HNDL g_hndl = 0;
uint8_t g_rc = 0xFF;

using hvp::test::Note;

std::string Hex(const uint8_t* p, size_t n) { return hvp::test::hex_spaced(p, n); }

bool PcmMode() {
  const char* v = std::getenv("AV_PEER_PCM");
  return v != nullptr && std::strcmp(v, "1") == 0;
}
void Suspend() { BTA_AvStop(TRUE); }
const tBTUI_AV_STREAM_CTRL kStreamCtrl = {BTA_AvStart, Suspend, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void NotePath() {
  if (!PcmMode()) return;
  const tBTUI_AV_PATH_STATS st = btui_codec_get_stats();
  Note("path underruns=%u ticks=%u late_max_us=%lld late_p99_us=%lld", st.underruns, st.ticks,
       static_cast<long long>(st.late_max_ns / 1000), static_cast<long long>(st.late_p99_ns / 1000));
}

void AvCb(tBTA_AV_EVT event, tBTA_AV* p) {
  switch (event) {
    case BTA_AV_ENABLE_EVT:
      Note("enable features=%x", p->enable.features);
      BTA_AvRegister(BTA_AV_CHNL_AUDIO, "hvpd test source", 0);
      break;
    case BTA_AV_REGISTER_EVT:
      g_hndl = p->registr.hndl;
      bta_av_co_set_audio_hndl(g_hndl);
      Note("register st=%u h=%x", p->registr.status, p->registr.hndl);
      break;
    case BTA_AV_OPEN_EVT: {
      tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(p->open.hndl);
      Note("open st=%u h=%x starting=%u codec=%s", p->open.status, p->open.hndl, p->open.starting,
           p_scb != nullptr ? Hex(p_scb->cfg.codec_info, 7).c_str() : "-");
      if (PcmMode() && p->open.status == BTA_AV_SUCCESS) {
        Note("pcm listen=%d", btui_a2dp_init() ? 1 : 0);
        GKI_send_event(SBC_TASK, BTUI_SBC_CREATE_TICK_EVT);
      }
      break;
    }
    case BTA_AV_CLOSE_EVT:
      Note("close h=%x", p->close.hndl);
      NotePath();
      break;
    case BTA_AV_START_EVT:
      Note("start st=%u init=%u susp=%u", p->start.status, p->start.initiator, p->start.suspending);
      break;
    case BTA_AV_STOP_EVT:
      Note("stop h=%x", p->suspend.hndl);
      break;
    case BTA_AV_SUSPEND_EVT:
      Note("suspend st=%u init=%u", p->suspend.status, p->suspend.initiator);
      NotePath();
      break;
    case BTA_AV_RECONFIG_EVT: {
      tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(g_hndl);
      Note("reconfig st=%u codec=%s", p->reconfig.status, p_scb != nullptr ? Hex(p_scb->cfg.codec_info, 7).c_str() : "-");
      break;
    }
    case BTA_AV_RC_OPEN_EVT:
      g_rc = p->rc_open.rc_handle;
      Note("rc_open h=%u st=%u", p->rc_open.rc_handle, p->rc_open.status);
      break;
    case BTA_AV_RC_CLOSE_EVT:
      Note("rc_close h=%u", p->rc_close.rc_handle);
      break;
    case BTA_AV_REMOTE_CMD_EVT:
      Note("remote_cmd id=%02x state=%u", p->remote_cmd.rc_id, p->remote_cmd.key_state);
      break;
    case BTA_AV_PENDING_EVT:
      Note("pending");
      break;
    case BTA_AV_REJECT_EVT:
      Note("reject h=%x", p->reject.hndl);
      break;
    default:
      Note("event %u", event);
      break;
  }
}

void RunCmd(BT_HDR* p_msg) {
  const std::string line = hvp::test::take_cmd_line(p_msg);
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  BD_ADDR a{};
  if (verb == "open" && hvp::test::parse_peer_addr(arg.c_str(), a)) {
    BTA_AvOpen(a, g_hndl, TRUE, BTM_SEC_NONE);
  } else if (verb == "start") {
    BTA_AvStart();
  } else if (verb == "suspend") {
    BTA_AvStop(TRUE);
  } else if (verb == "stop") {
    BTA_AvStop(FALSE);
  } else if (verb == "reconfig") {
    tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(g_hndl);
    if (p_scb == nullptr) return;
    uint8_t codec[AVDT_CODEC_SIZE];
    std::memcpy(codec, p_scb->cfg.codec_info, sizeof codec);
    codec[6] = static_cast<uint8_t>(std::strtoul(arg.c_str(), nullptr, 0));
    BTA_AvReconfig(g_hndl, TRUE, p_scb->sep_info_idx, codec, 0, nullptr);
  } else if (verb == "close") {
    BTA_AvClose(g_hndl);
  } else if (verb == "disconnect" && hvp::test::parse_peer_addr(arg.c_str(), a)) {
    BTA_AvDisconnect(a);
  } else if (verb == "rc") {
    BTA_AvRemoteCmd(g_rc, 1, static_cast<uint8_t>(std::strtoul(arg.c_str(), nullptr, 16)), 0);
  } else {
    Note("unknown command %s", verb.c_str());
  }
}

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;
  const char* f = std::getenv("AV_PEER_FEATURES");
  if (PcmMode()) {
    btui_av_register_src_path();
    btui_av_set_stream_ctrl(&kStreamCtrl);
  }
  BTA_AvEnable(BTM_SEC_NONE, static_cast<uint16_t>(f != nullptr ? std::strtoul(f, nullptr, 0) : 1), AvCb);
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "av_peer", "AV_PEER", &OnUp);
}
