// The daemon with its file transfer client driven from a FIFO, for the file
// transfer and phonebook system tests: the second daemon acts as the client.
// It runs hvpd's own start-up; once the device is up it enables the client
// and takes commands, one a line, from the FIFO named by FTC_PEER_CMD:
//   open ADDR [ftp|pbap|opp|ftp+opp|bip] [srm] [nonce=N]   (default ftp; bip asks no security)
//   ls [NAME]            listing, written whole to FTC_PEER_OUT.list
//   get REMOTE LOCAL | put LOCAL | cd NAME | up | root | mkdir NAME | rm NAME
//   copy SRC DST | move SRC DST | perms NAME U G O
//   pbget NAME LOCAL MAX | pblist NAME [VALUE|len=N]  phonebook pull and listing
//   auth PASSWORD [USERID] | abort | close | suspend
//   dropat BYTES         the link to the peer dropped (no OBEX goodbye) once
//                        BYTES more have moved ("drop link rc=N at=M")
//   dropanswer BYTES     once BYTES more have moved, the peer's next OBEX
//                        answer is lost with the link: it never reaches the
//                        client ("drop link before answer rc=N")
//   drop                 the link to the peer dropped now ("drop link now rc=N")
//   links                "links N", the ACL links up
// Local paths are under the daemon's root. The client pairs as a display
// with yes/no buttons that confirms every comparison.
// Lines go to FTC_PEER_OUT: "addr ..", "up", "enabled", "open service=S
// version=0xV", "close status=N", "auth realm=R userid=0|1", "list bytes=N
// status=S" (the end), "progress SIZE BYTES", "put status=N", "get status=N",
// "chdir|mkdir|remove|copy|move|perms status=N", "phonebook size=N missed=M",
// "link N", "caps document", "thumbnail handle=H".
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "amp/amp_int.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "obex/obx_int.h"
#include "profiles/ft/bta_ftc_api.h"
#include "tests/support/cmd_fifo.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kCmdClass = 0x7E00;
constexpr uint8_t kAppId = 9;

const char* g_out = nullptr;
const char* g_cmd = nullptr;
tGKI_TIMER_LIST_ENTRY g_up_tle;
std::string g_listing;
BD_ADDR g_peer{};
uint64_t g_moved = 0, g_drop_at = 0;
bool g_drop_answer = false;  // the drop waits for the peer's next answer
std::atomic<bool> g_answer_armed{false};

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

// OBEX data from the peer, on the transport task: an armed drop takes the
// answer away with the link, before the client sees it.
void AnswerInd(uint16_t lcid, BT_HDR* p_buf) {
  if (!g_answer_armed.exchange(false)) {
    obx_l2c_data_ind_cback(lcid, p_buf);
    return;
  }
  GKI_freebuf(p_buf);
  Note("drop link before answer rc=%d", btm_remove_acl(g_peer));
}

void ArmAnswerDrop() {
  for (tAMP_RCB& r : amp_cb.rcb) {
    if (r.in_use && r.cb.pAMP_DataInd_Cb == obx_l2c_data_ind_cback) r.cb.pAMP_DataInd_Cb = AnswerInd;
  }
  g_answer_armed = true;
}

void Cback(tBTA_FTC_EVT event, tBTA_FTC* p) {
  switch (event) {
    case BTA_FTC_ENABLE_EVT: Note("enabled"); break;
    case BTA_FTC_OPEN_EVT: Note("open service=%u version=0x%04x", p->open.service, p->open.version); break;
    case BTA_FTC_CLOSE_EVT: Note("close status=%u", p->status); break;
    case BTA_FTC_AUTH_EVT: {
      const std::string realm(reinterpret_cast<const char*>(p->auth.p_realm != nullptr ? p->auth.p_realm : nullptr),
                              p->auth.p_realm != nullptr ? p->auth.realm_len : 0);
      Note("auth realm=%s userid=%u", realm.c_str(), p->auth.userid_required);
      break;
    }
    case BTA_FTC_LIST_EVT:
      if (p->list.p_data != nullptr) g_listing.append(reinterpret_cast<const char*>(p->list.p_data), p->list.len);
      if (p->list.p_param != nullptr) Note("phonebook size=%u missed=%u", p->list.p_param->pb_size,
                                           p->list.p_param->new_missed_calls);
      if (p->list.final) {
        std::ofstream(std::string(g_out) + ".list", std::ios::binary | std::ios::trunc) << g_listing;
        Note("list bytes=%zu status=%u", g_listing.size(), p->list.status);
        g_listing.clear();
      }
      break;
    case BTA_FTC_PROGRESS_EVT:
      Note("progress %u %u", p->prog.file_size, p->prog.bytes);
      g_moved += p->prog.bytes;
      if (g_drop_at != 0 && g_moved >= g_drop_at) {
        // The link goes from under the session, mid-object.
        g_drop_at = 0;
        if (g_drop_answer) {
          ArmAnswerDrop();
        } else {
          Note("drop link rc=%d at=%llu", btm_remove_acl(g_peer), static_cast<unsigned long long>(g_moved));
        }
      }
      break;
    case BTA_FTC_PUTFILE_EVT: Note("put status=%u", p->status); break;
    case BTA_FTC_GETFILE_EVT: Note("get status=%u", p->status); break;
    case BTA_FTC_CHDIR_EVT: Note("chdir status=%u", p->status); break;
    case BTA_FTC_MKDIR_EVT: Note("mkdir status=%u", p->status); break;
    case BTA_FTC_REMOVE_EVT: Note("remove status=%u", p->status); break;
    case BTA_FTC_PHONEBOOK_EVT: Note("phonebook size=%u missed=%u", p->pb.pb_size, p->pb.new_missed_calls); break;
    case BTA_FTC_COPY_EVT: Note("copy status=%u", p->status); break;
    case BTA_FTC_MOVE_EVT: Note("move status=%u", p->status); break;
    case BTA_FTC_PERMISSION_EVT: Note("perms status=%u", p->status); break;
    case BTA_FTC_LINK_TYPE_EVT: Note("link %u", p->link); break;
    case BTA_FTC_BI_CAPS_EVT: Note("caps %s", p->p_caps != nullptr ? "document" : "none"); break;
    case BTA_FTC_THUMBNAIL_EVT: Note("thumbnail handle=%s", p->thumb.p_handle); break;
    default: Note("event %u", event); break;
  }
}

void RunCmd(BT_HDR* msg) {
  const std::string line = hvp::test::take_cmd_line(msg);
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd;
  if (cmd == "open") {
    std::string svc, opt;
    in >> a;
    BD_ADDR addr{};
    if (!hvp::test::parse_peer_addr(a.c_str(), addr)) return Note("bad address");
    uint32_t mask = BTA_FTC_FTP_MASK, nonce = 0;
    BOOLEAN srm = FALSE;
    while (in >> opt) {
      if (opt == "ftp") mask = BTA_FTC_FTP_MASK;
      if (opt == "pbap") mask = BTA_FTC_PBAP_MASK;
      if (opt == "opp") mask = BTA_FTC_OPP_MASK;
      if (opt == "ftp+opp") mask = BTA_FTC_FTP_MASK | BTA_FTC_OPP_MASK;
      if (opt == "bip") mask = BTA_FTC_BIP_MASK;
      if (opt == "srm") srm = TRUE;
      if (opt.rfind("nonce=", 0) == 0) nonce = static_cast<uint32_t>(std::strtoul(opt.c_str() + 6, nullptr, 0));
    }
    const uint8_t sec = mask == BTA_FTC_BIP_MASK ? 0 : BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;
    std::memcpy(g_peer, addr, BD_ADDR_LEN);
    BTA_FtcOpen(addr, sec, mask, srm, nonce);
  } else if (cmd == "ls") {
    in >> a;
    g_listing.clear();
    BTA_FtcListDir(a.c_str());
  } else if (cmd == "get") {
    in >> a >> b;
    BTA_FtcGetFile(a.c_str(), b.c_str());
  } else if (cmd == "put") {
    in >> a;
    BTA_FtcPutFile(a.c_str());
  } else if (cmd == "cd") {
    in >> a;
    BTA_FtcChDir(a.c_str(), BTA_FTC_FLAG_NONE);
  } else if (cmd == "up") {
    BTA_FtcChDir("", BTA_FTC_FLAG_BACKUP);
  } else if (cmd == "root") {
    BTA_FtcChDir("", BTA_FTC_FLAG_NONE);
  } else if (cmd == "mkdir") {
    in >> a;
    BTA_FtcMkDir(a.c_str());
  } else if (cmd == "rm") {
    in >> a;
    BTA_FtcRemove(a.c_str());
  } else if (cmd == "copy" || cmd == "move") {
    in >> a >> b;
    if (cmd == "copy") BTA_FtcCopy(a.c_str(), b.c_str());
    else BTA_FtcMove(a.c_str(), b.c_str());
  } else if (cmd == "perms") {
    unsigned u = 0, g = 0, o = 0;
    in >> a >> u >> g >> o;
    BTA_FtcSetPerms(a.c_str(), static_cast<uint8_t>(u), static_cast<uint8_t>(g), static_cast<uint8_t>(o));
  } else if (cmd == "pbget") {
    unsigned max = 0;
    in >> a >> b >> max;
    BTA_FtcGetPhoneBook(a.c_str(), b.c_str(), 0, 0, static_cast<uint16_t>(max), 0);
  } else if (cmd == "pblist") {
    std::string value;
    in >> a;
    const bool search = static_cast<bool>(in >> value);
    // len=N: a search value of N letters (longer than a command line holds).
    if (search && value.rfind("len=", 0) == 0) value.assign(std::strtoul(value.c_str() + 4, nullptr, 10), 'a');
    g_listing.clear();
    BTA_FtcListCards(a.c_str(), BTA_FTC_PB_NONE, search ? value.c_str() : nullptr, search ? 0 : BTA_FTC_PB_NONE,
                     0xFFFF, 0);
  } else if (cmd == "auth") {
    in >> a >> b;
    BTA_FtcAuthRsp(a.c_str(), b.c_str());
  } else if (cmd == "abort") {
    BTA_FtcAbort();
  } else if (cmd == "close") {
    BTA_FtcClose();
  } else if (cmd == "suspend") {
    BTA_FtcSuspend();
  } else if (cmd == "dropat") {
    unsigned long long n = 0;
    in >> n;
    g_moved = 0;
    g_drop_at = n;
    g_drop_answer = false;
  } else if (cmd == "drop") {
    Note("drop link now rc=%d", btm_remove_acl(g_peer));
  } else if (cmd == "links") {
    Note("links %u", BTM_GetNumAclLinks());
  } else if (cmd == "dropanswer") {
    unsigned long long n = 0;
    in >> n;
    g_moved = 0;
    g_drop_at = n;
    g_drop_answer = true;
  } else {
    Note("unknown command [%s]", cmd.c_str());
  }
}

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  hvp::test::pair_as_display_yes_no();
  btm_cb.security_mode = 4;
  BTA_FtcEnable(Cback, kAppId);
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd, g_cmd, Note);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "ftc_peer", "FTC_PEER", &g_out, &g_cmd, &g_up_tle, &OnUp);
}
