// The daemon as a message access server with a test application behind its
// call-outs, for the two-daemon system tests. It runs hvpd's own start-up with
// the given arguments; once the device is up it enables the server module,
// starts instance 1 (SMS and MMS) rooted at /msg and answers every access
// question with allow. Its message store lives in memory: telecom/msg holds
// inbox, outbox, sent and deleted; the inbox holds three messages (handles
// 1..3, the second an MMS with an attachment). Lines go to MAS_PEER_OUT:
// "addr ..", "up", "mas start status=S", "mas open", "mas read h=H v=V",
// "mas delete h=H v=V", "mas push n=N first=F last=L folder=F charset=C",
// "mas pushed n=N", "mas close", the notification lines ("mas notif ask on=O",
// "mas notif reg status=S inst=I on=O", "mas mn open inst=I", "mas mn close",
// "mas notif sent status=S inst=I"). MAS_PEER_CMD takes "stats", and
// "notify new|deleted|shift HANDLE FOLDER [OLD-FOLDER]": an event report
// to every registered client.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/mse/bta_mse_api.h"
#include "runtime/btu/btu.h"
#include "tests/support/cmd_fifo.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kCmdClass = 0x7E00;
constexpr const char* kRoot = "/msg";

using hvp::test::Note;

std::string HandleHex(const tBTA_MA_MSG_HANDLE h) {
  std::string s;
  char b[4];
  for (int i = 0; i < BTA_MA_HANDLE_SIZE; ++i) {
    std::snprintf(b, sizeof b, "%02X", h[i]);
    s += b;
  }
  return s;
}

// A whole bMessage around the text; the body part counts its own length.
std::string Bmsg(const std::string& type, const std::string& text) {
  const std::string msg = "BEGIN:MSG\r\n" + text + "\r\nEND:MSG\r\n";
  return "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:" + type +
         "\r\nFOLDER:telecom/msg/inbox\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nTEL:+15550100\r\nEND:VCARD\r\n"
         "BEGIN:BENV\r\nBEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:" +
         std::to_string(msg.size()) + "\r\n" + msg + "END:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
}

struct Message {
  std::string subject, sender, addr, text;
  uint8_t type;
  std::string attachment;  // the MIME part, empty when none
  bool read = false, deleted = false;
};
std::vector<Message> g_inbox;

void FillStore() {
  g_inbox = {
      {"Lunch?", "Jane Doe", "+15550100", "Lunch at noon?", BTA_MA_MSG_TYPE_SMS_GSM, ""},
      {"Photo", "Tom Smith", "+15550101",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee the photo\r\n",
       BTA_MA_MSG_TYPE_MMS,
       "--b\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; filename=photo.jpg\r\n\r\nJPEGDATA\r\n--b--"},
      {"Tom & Jerry's \"<quote>\"", "O'Brien <x>", "+15550102", "A long message whose first fraction is this sentence."
       " And this is the rest of it, which comes only with the whole message.", BTA_MA_MSG_TYPE_SMS_GSM, ""},
  };
}

// The folder below the root, "" at the root.
std::string Rel(const char* p_path) {
  std::string p = p_path != nullptr ? p_path : "";
  const std::string root = kRoot;
  if (p.compare(0, root.size(), root) != 0) return "?";
  p = p.substr(root.size());
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  return p;
}

std::vector<std::string> Folders(const std::string& rel) {
  if (rel.empty()) return {"telecom"};
  if (rel == "telecom") return {"msg"};
  if (rel == "telecom/msg") return {"inbox", "outbox", "sent", "deleted"};
  return {};
}

// The session's folder (one client at a time): listings name a folder of it.
std::string g_cur;
size_t g_fentry = 0;
void CoSetFolder(uint16_t, const char* p_path, uint8_t) {
  g_cur = Rel(p_path);
  Note("mas folder %s", g_cur.c_str());
}
std::string Below(const char* p_name) {
  const std::string n = p_name != nullptr ? p_name : "";
  return n.empty() ? g_cur : g_cur.empty() ? n : g_cur + "/" + n;
}
void CoGetFolderEntry(uint16_t sess, const char* p_path, BOOLEAN first, tBTA_MSE_CO_FOLDER_ENTRY* p_e, uint16_t evt,
                      uint8_t) {
  if (first) g_fentry = 0;
  const std::vector<std::string> f = Folders(Rel(p_path));
  if (g_fentry >= f.size()) {
    bta_mse_ci_get_folder_entry(sess, BTA_MA_STATUS_EOL, evt);
    return;
  }
  std::snprintf(p_e->p_name, 64, "%s", f[g_fentry++].c_str());
  p_e->mode = BTA_MA_A_DIR;
  std::snprintf(p_e->crtime, sizeof p_e->crtime, "20261228T030000");
  bta_mse_ci_get_folder_entry(sess, BTA_MA_STATUS_OK, evt);
}

// Handles are 8 bytes: the message's number in the last.
Message* Find(const tBTA_MA_MSG_HANDLE h) {
  for (int i = 0; i < BTA_MA_HANDLE_SIZE - 1; ++i) {
    if (h[i] != 0) return nullptr;
  }
  const size_t n = h[BTA_MA_HANDLE_SIZE - 1];
  return n >= 1 && n <= g_inbox.size() ? &g_inbox[n - 1] : nullptr;
}

void CoDelete(uint16_t sess, const tBTA_MA_MSG_HANDLE h, uint8_t v, uint16_t evt, uint8_t) {
  Message* m = Find(h);
  Note("mas delete h=%s v=%d", HandleHex(h).c_str(), v);
  if (m != nullptr) m->deleted = v != 0;
  bta_mse_ci_set_msg_delete_status(sess, m != nullptr ? BTA_MA_STATUS_OK : BTA_MA_STATUS_FAIL, evt);
}
tBTA_MA_STATUS CoRead(uint16_t, const tBTA_MA_MSG_HANDLE h, uint8_t v, uint8_t) {
  Message* m = Find(h);
  Note("mas read h=%s v=%d", HandleHex(h).c_str(), v);
  if (m == nullptr) return BTA_MA_STATUS_FAIL;
  m->read = v != 0;
  return BTA_MA_STATUS_OK;
}

// The listing of the inbox, from the offset, at most the count.
std::vector<size_t> Listed(const char* p_folder, const tBTA_MSE_MSG_LIST_FILTER_PARAM* f) {
  std::vector<size_t> all;
  if (Below(p_folder) != "telecom/msg/inbox") return all;
  for (size_t i = 0; i < g_inbox.size(); ++i) {
    if (!g_inbox[i].deleted && (f->msg_mask & g_inbox[i].type) == 0) all.push_back(i);
  }
  std::vector<size_t> out;
  for (size_t i = f->list_start_offset; i < all.size() && out.size() < f->max_list_cnt; ++i) out.push_back(all[i]);
  return out;
}
void CoListInfo(uint16_t sess, const char* p_folder, const tBTA_MSE_MSG_LIST_FILTER_PARAM* f,
                tBTA_MSE_MSG_LIST_INFO* p_info, uint16_t evt, uint8_t) {
  tBTA_MSE_MSG_LIST_FILTER_PARAM all = *f;
  all.list_start_offset = 0;
  all.max_list_cnt = 0xFFFF;
  p_info->msg_list_size = static_cast<uint16_t>(Listed(p_folder, &all).size());
  p_info->new_msg = 1;
  std::memcpy(p_info->mse_time, "20261228T030000", 15);
  p_info->mse_time_len = 15;
  Note("mas list %s max=%d offset=%d mask=0x%x", Below(p_folder).c_str(), f->max_list_cnt, f->list_start_offset,
       f->parameter_mask);
  bta_mse_ci_get_msg_list_info(sess, BTA_MA_STATUS_OK, evt);
}
size_t g_lentry = 0;
void CoListEntry(uint16_t sess, const char* p_folder, const tBTA_MSE_MSG_LIST_FILTER_PARAM* f, BOOLEAN first,
                 tBTA_MSE_MSG_LISTING_ENTRY* p_e, uint16_t evt, uint8_t) {
  if (first) g_lentry = 0;
  const std::vector<size_t> l = Listed(p_folder, f);
  if (g_lentry >= l.size()) {
    bta_mse_ci_get_msg_list_entry(sess, BTA_MA_STATUS_EOL, evt);
    return;
  }
  const size_t i = l[g_lentry++];
  const Message& m = g_inbox[i];
  *p_e = tBTA_MSE_MSG_LISTING_ENTRY{};
  p_e->parameter_mask = f->parameter_mask;
  p_e->msg_handle[BTA_MA_HANDLE_SIZE - 1] = static_cast<uint8_t>(i + 1);
  p_e->type = m.type;
  p_e->org_msg_size = static_cast<uint32_t>(m.text.size() + m.attachment.size());
  p_e->attachment_size = static_cast<uint32_t>(m.attachment.size());
  p_e->text = 1;
  p_e->read = m.read ? 1 : 0;
  std::snprintf(p_e->subject, sizeof p_e->subject, "%s", m.subject.c_str());
  std::snprintf(p_e->date_time, sizeof p_e->date_time, "20261228T03000%zu", i);
  std::snprintf(p_e->sender_name, sizeof p_e->sender_name, "%s", m.sender.c_str());
  std::snprintf(p_e->sender_addressing, sizeof p_e->sender_addressing, "%s", m.addr.c_str());
  bta_mse_ci_get_msg_list_entry(sess, BTA_MA_STATUS_OK, evt);
}

// A message goes out in parts of the room offered; a first fraction is the
// text's first sentence.
std::string g_get;
size_t g_get_at = 0;
void CoGetMsg(uint16_t sess, const tBTA_MSE_GET_MSG_PARAM* p, BOOLEAN first, uint16_t room, uint8_t* buf,
              uint16_t evt, uint8_t) {
  if (first) {
    const Message* m = Find(p->handle);
    Note("mas get h=%s attachment=%d fraction=%d charset=%d", HandleHex(p->handle).c_str(), p->attachment,
         p->fraction_request, p->charset);
    if (m == nullptr) {
      bta_mse_ci_get_msg(sess, BTA_MA_STATUS_FAIL, 0, 1, 0, evt);
      return;
    }
    std::string text = m->text;
    if (p->fraction_request == 0) text = text.substr(0, text.find('.') + 1);
    if (p->attachment != 0) text += m->attachment;
    g_get = Bmsg(m->type == BTA_MA_MSG_TYPE_MMS ? "MMS" : "SMS_GSM", text);
    g_get_at = 0;
  }
  const size_t n = std::min<size_t>(room, g_get.size() - g_get_at);
  std::memcpy(buf, g_get.data() + g_get_at, n);
  g_get_at += n;
  const uint8_t last = g_get_at == g_get.size() ? 1 : 0;
  // A fraction asked for is the last one (1).
  bta_mse_ci_get_msg(sess, BTA_MA_STATUS_OK, static_cast<uint16_t>(n), last, p->fraction_request == 0 ? 1 : 0, evt);
}

void CoUpdateInbox(uint16_t, uint8_t) { Note("mas update inbox"); }

std::string g_push;
int g_pushed = 0;
void CoPush(uint16_t sess, const tBTA_MSE_PUSH_MSG_PARAM* p, uint16_t len, const uint8_t* buf, BOOLEAN first,
            BOOLEAN last, uint16_t evt, uint8_t) {
  if (first) g_push.clear();
  g_push.append(reinterpret_cast<const char*>(buf), len);
  Note("mas push n=%d first=%d last=%d folder=%s charset=%d", len, first ? 1 : 0, last ? 1 : 0, p->p_folder,
       p->charset);
  tBTA_MA_MSG_HANDLE h{};
  if (last) {
    // Pushed messages wait in the outbox, numbered from 0x21.
    h[BTA_MA_HANDLE_SIZE - 1] = static_cast<uint8_t>(0x21 + g_pushed++);
    Note("mas pushed n=%zu end=%d", g_push.size(), g_push.find("END:BMSG") != std::string::npos ? 1 : 0);
  }
  bta_mse_ci_push_msg(sess, BTA_MA_STATUS_OK, last, h, evt);
}

const tBTA_MSE_CO_IF kStore = {CoSetFolder, CoGetFolderEntry, CoDelete, CoRead, CoListInfo,
                               CoListEntry, CoGetMsg, CoUpdateInbox, CoPush};

void Mse(tBTA_MSE_EVT event, tBTA_MSE* p) {
  switch (event) {
    case BTA_MSE_ENABLE_EVT:
      Note("mas enable status=%d", p->enable.status);
      BTA_MseStart(1, 0, "MAP SMS/MMS", kRoot, BTA_MA_MSG_TYPE_SMS_GSM | BTA_MA_MSG_TYPE_MMS);
      break;
    case BTA_MSE_START_EVT:
      Note("mas start status=%d inst=%d", p->start.status, p->start.mas_inst_id);
      break;
    case BTA_MSE_ACCESS_EVT:
      BTA_MseAccessRsp(p->access.mas_session_id, p->access.oper, BTA_MA_ACCESS_TYPE_ALLOW, p->access.p_path);
      break;
    case BTA_MSE_UPDATE_INBOX_EVT:
      BTA_MseUpdateInboxRsp(p->upd_ibx.mas_session_id, 0);
      break;
    case BTA_MSE_MA_OPEN_EVT:
      Note("mas open inst=%d", p->ma_open.mas_inst_id);
      break;
    case BTA_MSE_MA_CLOSE_EVT:
      Note("mas close status=%d", p->ma_close.status);
      break;
    case BTA_MSE_SET_NOTIF_REG_EVT:
      Note("mas notif ask on=%d", p->set_notif_reg.notif_status);
      BTA_MseSetNotifRegRsp(p->set_notif_reg.mas_session_id, 0);
      break;
    case BTA_MSE_NOTIF_REG_EVT:
      Note("mas notif reg status=%d inst=%d on=%d", p->notif_reg.status, p->notif_reg.mas_inst_id,
           p->notif_reg.notif_status);
      break;
    case BTA_MSE_MN_OPEN_EVT:
      Note("mas mn open inst=%d", p->mn_open.first_mas_instance_id);
      break;
    case BTA_MSE_MN_CLOSE_EVT:
      Note("mas mn close");
      break;
    case BTA_MSE_SEND_NOTIF_EVT:
      Note("mas notif sent status=%d inst=%d", p->send_notif.status, p->send_notif.mas_inst_id);
      break;
    case BTA_MSE_OPER_CMPL_EVT:
      Note("mas done oper=%d status=%d n=%u", p->oper_cmpl.operation, p->oper_cmpl.status, p->oper_cmpl.obj_size);
      break;
    default:
      break;
  }
}

void RunCmd(BT_HDR* msg) {
  const std::string line = hvp::test::take_cmd_line(msg);
  if (line == "stats") {
    Note("stats pool0=%d pool1=%d pool2=%d pool3=%d", GKI_poolfreecount(0), GKI_poolfreecount(1),
         GKI_poolfreecount(2), GKI_poolfreecount(3));
  } else if (line.rfind("notify ", 0) == 0) {
    std::istringstream in(line.substr(7));
    std::string kind, hex, folder, old;
    in >> kind >> hex >> folder >> old;
    const tBTA_MA_EVT_TYPE type = kind == "new"       ? BTA_MA_EVT_TYPE_NEW_MSG
                                  : kind == "deleted" ? BTA_MA_EVT_TYPE_MSG_DELETED
                                                      : BTA_MA_EVT_TYPE_MSG_SHIFT;
    tBTA_MA_MSG_HANDLE h{};
    if (hex.size() > 16 || !bta_ma_convert_hex_str_to_64bit_handle(hex.c_str(), h)) return Note("notify bad handle");
    BTA_MseSendNotif(1, type, h, folder.c_str(), old.c_str(), BTA_MA_MSG_TYPE_SMS_GSM, nullptr);
  } else {
    Note("unknown command [%s]", line.c_str());
  }
}

uint8_t ConfirmPairing(uint8_t event, void* p_data) {
  if (event == BTM_SP_CFM_REQ_EVT) BTM_ConfirmReqReply(BTM_SUCCESS, static_cast<tBTM_SP_EVT_DATA*>(p_data)->cfm_req.bd_addr);
  return 0;
}
const tBTM_APPL_INFO kPairingUser = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ConfirmPairing};

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  // A phone: paired with a display and yes/no buttons.
  btm_cb.security_mode = 4;
  btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
  BTM_SecRegister(&kPairingUser);
  FillStore();
  bta_mse_co_install(&kStore);
  BTA_MseEnable(Mse, 5);
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "mas_peer", "MAS_PEER", &OnUp);
}
