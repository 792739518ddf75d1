// The daemon with the printing layer's test entries, for the printing system
// tests: one daemon plays the printer, the other the sender. Once the device
// is up it takes commands, one a line, from the FIFO named by BPP_PEER_CMD
// and runs them in the protocol task.
// Printer:
//   printer DIR [formats=N]  starts one printer; documents go to DIR (under the
//                          daemon's root) through the printer's document store;
//                          its attributes list N more formats "application/x-fI"
//                          (an answer of several packets)
//   fetch H NAME           fetches the sender's referenced object NAME into
//                          DIR as ref-NAME, asking for its size
//   release H              disconnects the referenced-object channel
//   stopprinter            stops the printers ("pr stopped n=..")
// A GetEvent is answered when the job's state differs from the one the
// sender saw last, else held until it changes.
//   hostile MODE           a printer that lies instead: a job service on the
//                          OBEX server calls whose answers are, by MODE,
//                          "lie" (a SOAP answer whose CONTENT-LENGTH says far
//                          more than the short, cut envelope it holds),
//                          "endless" (every GET answered CONTINUE with 7 kB
//                          more of an attribute list that never closes), or
//                          "mute" (no answer at all); "off" ends it
//   flood ADDR SCN         a sender that never ends its request: connects to
//                          the job service on SCN and sends GETs of type
//                          x-obex/bt-SOAP, each with 7 kB more of one request,
//                          until an answer other than CONTINUE ("fl rsp=0x.. after N")
// Sender:
//   sender ADDR            connects the job channel to the printer at ADDR
//   attrs                  GetPrinterAttributes of every attribute
//   job NAME               CreateJob named NAME
//   status                 connects the status channel
//   event                  GetEvent of the job, asked again after each
//                          answer until the job has ended
//   doc FILE MIME REF      sends FILE, by its name, as the job's document (REF 1: with the
//                          referenced-object server, serving the files of
//                          FILE's folder by name)
//   cancel                 CancelJob of the job
//   stop                   closes both channels
// Lines go to the file BPP_PEER_OUT, "addr ..", "up", then "pr ..." and "snd ...".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "bpp/bpp_int.h"
#include "bpp/bpp_prt.h"
#include "bpp/bpp_prt_store.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "sdp/sdp_api.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kCmdClass = 0x7E00;
constexpr uint16_t kRfcommPsm = 3;

using hvp::test::Note;

bool SafeName(const std::string& s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

// ---- The printer ----------------------------------------------------------------

std::string g_dir;           // host path of the document folder
char g_doc_path[BPP_STORE_PATH];
char g_ref_path[BPP_STORE_PATH];
uint32_t g_next_job = 0x100;
uint32_t g_job = 0;
uint8_t g_job_state = 2;     // waiting
bool g_event_open = false;   // a GetEvent waits for its answer
uint8_t g_event_h = 0;
uint8_t g_event_seen = 0;    // the state the sender saw last
std::string g_fetch;

// The store's call-outs: every file the printer writes is one of its documents.
void PrOpen(const char* p_path, int, uint32_t, uint16_t event, uint8_t) {
  const int fd = bpp_prt_store_open(p_path);
  GOEP_OpenRsp(static_cast<uint32_t>(fd), fd >= 0 ? 0 : 1, 0, event);
}
void PrClose(int fd, uint8_t) { bpp_prt_store_close(fd); }
void PrWrite(int fd, const uint8_t* p, uint16_t len, uint16_t event, uint8_t) {
  GOEP_WriteRsp(static_cast<uint32_t>(fd), bpp_prt_store_write(fd, p, len) ? 0 : 1, event);
}
void PrRead(int fd, uint8_t*, uint16_t, uint16_t event, uint8_t) { GOEP_ReadRsp(static_cast<uint32_t>(fd), 1, 0, event); }
void PrSeek(int, int32_t, int16_t, uint8_t) {}

// The printer's answer of GetEvent with the current job state.
void SendEvent(uint8_t h) {
  g_event_open = false;
  g_event_seen = g_job_state;
  static tBPP_SOAP_ATTR a[3];
  a[0] = {{.value = g_job}, 1, BPP_ATTR_UINT, BPP_AID_JOB_ID};
  a[1] = {{.value = g_job_state}, 1, BPP_ATTR_JOB_STATE, 21};
  a[2] = {{.value = g_job_state == 1 ? 2u : 1u}, 1, BPP_ATTR_PR_STATE, 3};
  const tBPP_ATTR_LIST list{nullptr, nullptr, a, 3};
  BPP_GetEventRsp(h, &list, 0);
}

int g_more_formats = 0;

void SendPrAttrs(uint8_t h, uint8_t ch) {
  static const tBPP_LOADED_MEDIUM_IN media[1] = {{"iso_a4_210x297mm", 1}};
  static std::string all;
  all = "text/plain,application/vnd.pwg-xhtml-print+xml:1.0,image/jpeg";
  for (int i = 0; i < g_more_formats; ++i) all += ",application/x-f" + std::to_string(i);
  const char* formats = all.c_str();
  static const char* sizes = "iso_a4_210x297mm,na_letter_8.5x11in";
  const tBPP_SOAP_ATTR a[] = {
      {{.p_text = "Office & <Lab>"}, 14, BPP_ATTR_TEXT, BPP_AID_PRINTER_NAME},
      {{.p_text = "Room 2"}, 6, BPP_ATTR_TEXT, 2},
      {{.value = 1}, 1, BPP_ATTR_PR_STATE, 3},
      {{.p_text = formats}, static_cast<uint16_t>(std::strlen(formats)), BPP_ATTR_TEXT, BPP_AID_DOC_FORMATS},
      {{.value = 1}, 1, BPP_ATTR_BOOL, 6},
      {{.value = 9}, 1, BPP_ATTR_UINT, 7},
      {{.value = (1u << 4) | (1u << 5)}, 1, BPP_ATTR_SIDES_MASK, 8},
      {{.p_text = sizes}, static_cast<uint16_t>(std::strlen(sizes)), BPP_ATTR_TEXT, BPP_AID_MEDIA_SIZES},
      {{.p_media = media}, 1, BPP_ATTR_MEDIA_LOADED, BPP_AID_MEDIA_LOADED},
      {{.value = 0}, 1, BPP_ATTR_UINT, 15},
  };
  const tBPP_ATTR_LIST list{nullptr, nullptr, const_cast<tBPP_SOAP_ATTR*>(a), static_cast<uint8_t>(std::size(a))};
  BPP_GetPrAttrsRsp(h, ch, &list, 0);
}

const char* Base(const char* p) {
  const char* s = std::strrchr(p, '/');
  return s != nullptr ? s + 1 : p;
}

void PrCback(uint8_t h, uint8_t ch, tBPP_SND_EVT event, void* p) {
  switch (event) {
    case BPP_SND_START_EVT:
      Note("pr started n=%d scn=%d", *static_cast<uint8_t*>(p), bpp_cb.jobs[0].job.scn);
      break;
    case BPP_SND_CON_EVT:
      Note("pr con h=%d ch=%d", h, ch);
      if (ch == BPP_OBJECT_CHANNEL && !g_fetch.empty()) {
        bpp_prt_store_path(("ref-" + g_fetch).c_str(), g_ref_path, sizeof g_ref_path);
        BPP_GetRefObj(h, g_fetch.c_str(), g_ref_path, 0, 0, 1);
      }
      break;
    case 4:
    case 16: {
      struct Doc {
        char type[64];
        char name[BPP_NAME_MAX + 1];
        char desc[BPP_NAME_MAX + 1];
        uint32_t job_id;
      };
      const auto* d = static_cast<Doc*>(p);
      Note("pr put h=%d name=%s type=%s job=%u", h, d->name, d->type, event == 16 ? d->job_id : 0);
      bpp_prt_store_path(d->name, g_doc_path, sizeof g_doc_path);
      g_job_state = 1;  // printing
      BPP_NameRsp(h, g_doc_path, OBX_RSP_OK);
      if (g_event_open && g_event_seen != g_job_state) SendEvent(g_event_h);
      break;
    }
    case BPP_SND_DOC_CMPL_EVT:
      if (ch == BPP_JOB_CHANNEL) {
        bpp_prt_store_complete(g_doc_path);
        Note("pr doc stored=%s", Base(bpp_prt_store_stored(g_doc_path)));
        g_job_state = 4;  // completed
        if (g_event_open && g_event_seen != g_job_state) SendEvent(g_event_h);
      }
      break;
    case BPP_SND_ABORT_EVT:
      Note("pr abort h=%d ch=%d", h, ch);
      bpp_prt_store_drop(g_doc_path);
      break;
    case BPP_OP_GET_PR_ATTRS: {
      const auto* r = static_cast<tBPP_PR_REQ*>(p);
      Note("pr req op=%d ids=%d", r->op, r->num_ids);
      SendPrAttrs(h, ch);
      break;
    }
    case BPP_OP_CREATE_JOB:
    case BPP_OP_CREATE_PREC_JOB: {
      const auto* r = static_cast<tBPP_PR_REQ*>(p);
      g_job = g_next_job++;
      g_job_state = 2;
      g_event_seen = 0;
      const char* name = "";
      for (uint8_t i = 0; i < r->attrs.count; ++i)
        if (r->attrs.p_entries[i].id == BPP_AID_JOB_NAME) name = r->attrs.p_entries[i].p_text;
      Note("pr req op=%d entries=%d name=%s job=%u", r->op, r->attrs.count, name, g_job);
      if (event == BPP_OP_CREATE_JOB) BPP_CreateJobRsp(h, g_job, 0);
      else BPP_CreatePreciseJobRsp(h, g_job, 0);
      break;
    }
    case BPP_OP_GET_EVENT: {
      const auto* r = static_cast<tBPP_PR_REQ*>(p);
      Note("pr req op=%d job=%u", r->op, r->job_id);
      g_event_open = true;
      g_event_h = h;
      if (g_event_seen != g_job_state) SendEvent(h);
      break;
    }
    case BPP_OP_CANCEL_JOB: {
      const auto* r = static_cast<tBPP_PR_REQ*>(p);
      Note("pr req op=%d job=%u", r->op, r->job_id);
      const bool known = r->job_id == g_job;
      if (known) g_job_state = 6;  // cancelled
      BPP_CancelJobRsp(h, ch, r->job_id, known ? 0 : 0x0406);
      if (known && g_event_open && g_event_seen != g_job_state) SendEvent(g_event_h);
      break;
    }
    case BPP_OP_GET_JOB_ATTRS:
    case BPP_OP_GET_MARGINS: {
      const auto* r = static_cast<tBPP_PR_REQ*>(p);
      Note("pr req op=%d job=%u", r->op, r->job_id);
      if (event == BPP_OP_GET_MARGINS) BPP_GetMarginsRsp(h, "5mm 5mm 5mm 5mm", 0);
      else BPP_GetJobAttrsRsp(h, ch, r->job_id, nullptr, 0);
      break;
    }
    case BPP_SND_OBJ_CMPL_EVT:
      if (*static_cast<uint8_t*>(p) == OBX_RSP_OK) bpp_prt_store_complete(g_ref_path);
      else bpp_prt_store_drop(g_ref_path);
      Note("pr obj cmpl rsp=0x%x stored=%s", *static_cast<uint8_t*>(p), Base(bpp_prt_store_stored(g_ref_path)));
      break;
    case BPP_SND_OBJ_SDP_FAIL_EVT: Note("pr obj sdp fail"); break;
    case BPP_SND_CLOSE_EVT:
      Note("pr close h=%d ch=%d", h, ch);
      if (ch == BPP_STATUS_CHANNEL) g_event_open = false;
      if (ch == BPP_JOB_CHANNEL) bpp_prt_store_drop(g_doc_path);  // a document left half sent
      break;
    case BPP_SND_TIMEOUT_EVT: Note("pr timeout h=%d ch=%d", h, ch); break;
    default: Note("pr event %d h=%d ch=%d", event, h, ch); break;
  }
}

// ---- The hostile printer ---------------------------------------------------------

std::string g_mode;
uint32_t g_hx_gets = 0;
tOBX_HANDLE g_hx_server = OBX_HANDLE_NULL;
uint32_t g_hx_sdp = 0;
uint8_t g_hx_scn = 0;

void HxCback(tOBX_HANDLE h, tOBX_EVT event, tOBX_EVT_PARAM, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  switch (event) {
    case OBX_CONNECT_REQ_EVT: {
      BT_HDR* p = OBX_HdrInit(h, BPP_CONN_PKT_SIZE);
      if (p != nullptr) OBX_AddWhoHdr(p, bpp_job_target.uuid, 16);
      OBX_ConnectRsp(h, OBX_RSP_OK, p);
      Note("hx connect");
      break;
    }
    case OBX_GET_REQ_EVT: {
      ++g_hx_gets;
      if (g_hx_gets == 1 || g_hx_gets % 50 == 0) Note("hx get n=%u", g_hx_gets);
      if (g_mode == "mute") break;
      BT_HDR* p = OBX_HdrInit(h, BPP_PKT_SIZE);
      if (p == nullptr) break;
      std::string body;
      if (g_mode == "lie") {
        body = "CONTENT-LENGTH: 50000\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n\r\n"
               "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
               "<u:GetPrinterAttributesResponse xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">"
               "<PrinterName>Liar</Printer";
      } else {
        if (g_hx_gets == 1)
          body = "CONTENT-LENGTH: 99999\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n\r\n"
                 "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                 "<u:GetPrinterAttributesResponse xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">"
                 "<DocumentFormatsSupported>";
        while (body.size() < 7000) body += "<DocumentFormat>text/x-" + std::to_string(g_hx_gets) + "</DocumentFormat>";
      }
      if (g_hx_gets == 1) OBX_AddTypeHdr(p, BPP_SOAP_TYPE);
      OBX_AddBodyHdr(p, reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint16_t>(body.size()),
                     g_mode == "lie");
      OBX_GetRsp(h, g_mode == "lie" ? OBX_RSP_OK : OBX_RSP_CONTINUE, p);
      break;
    }
    case OBX_PUT_REQ_EVT:
      if (g_mode != "mute") OBX_PutRsp(h, OBX_RSP_CONTINUE, nullptr);
      break;
    case OBX_ABORT_REQ_EVT:
      Note("hx abort after %u", g_hx_gets);
      OBX_AbortRsp(h, OBX_RSP_OK, nullptr);
      break;
    case OBX_DISCONNECT_REQ_EVT:
      Note("hx disconnect after %u", g_hx_gets);
      OBX_DisconnectRsp(h, OBX_RSP_OK, nullptr);
      break;
    case OBX_CLOSE_IND_EVT: Note("hx close after %u", g_hx_gets); break;
    default: break;
  }
}

void StopHostile() {
  if (g_hx_server != OBX_HANDLE_NULL) OBX_StopServer(g_hx_server);
  if (g_hx_sdp != 0) SDP_DeleteRecord(g_hx_sdp);
  if (g_hx_scn != 0) BTM_FreeSCN(g_hx_scn);
  g_hx_server = OBX_HANDLE_NULL;
  g_hx_sdp = 0;
  g_hx_scn = 0;
  Note("hx stopped after %u", g_hx_gets);
}

void StartHostile() {
  g_hx_gets = 0;
  const uint8_t scn = BTM_AllocateSCN();
  g_hx_scn = scn;
  tOBX_TARGET any{0, {}};
  tOBX_START_PARAMS sp{};
  sp.p_target = &any;
  sp.p_cback = HxCback;
  sp.mtu = BPP_PKT_SIZE;
  sp.scn = scn;
  tOBX_HANDLE h = OBX_HANDLE_NULL;
  const tOBX_STATUS rc = OBX_StartServer(&sp, &h);
  g_hx_server = h;
  const uint16_t cls = BPP_UUID_DIRECT;
  GOEP_Register("Hostile Printer", &g_hx_sdp, scn, 1, &cls, 0x1122, 0x0100);
  // The sender pairs first, as with a real printer.
  BTM_SetSecurityLevel(FALSE, "bpp_peer", BPP_SEC_JOB, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT, kRfcommPsm,
                       BTM_SEC_PROTO_RFCOMM, scn);
  Note("hx started rc=%d mode=%s", rc, g_mode.c_str());
}

// ---- The flooding sender ----------------------------------------------------------

tOBX_HANDLE g_fl = OBX_HANDLE_NULL;
uint32_t g_fl_gets = 0;

void FlGet() {
  BT_HDR* p = OBX_HdrInit(g_fl, BPP_PKT_SIZE);
  if (p == nullptr) return Note("fl no packet");
  std::string body;
  if (g_fl_gets == 0) {
    OBX_AddTypeHdr(p, BPP_SOAP_TYPE);
    body = "CONTENT-LENGTH: 99999\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
           "\"urn:schemas-bluetooth-org:service:Printer:1#CreateJob\"\r\n\r\n<s:Envelope>";
  }
  while (body.size() < 7000) body += "<JobName>x</JobName>";
  OBX_AddBodyHdr(p, reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint16_t>(body.size()), FALSE);
  ++g_fl_gets;
  OBX_GetReq(g_fl, FALSE, p);
}

void FlCback(tOBX_HANDLE, tOBX_EVT event, uint8_t rsp, tOBX_EVT_PARAM, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (event == OBX_CONNECT_RSP_EVT) {
    Note("fl connected rsp=0x%x", rsp);
    if (rsp == OBX_RSP_OK) FlGet();
  } else if (event == OBX_GET_RSP_EVT) {
    if (rsp == OBX_RSP_CONTINUE && g_fl_gets < 2000) FlGet();
    else Note("fl rsp=0x%x after %u", rsp, g_fl_gets);
  }
}

// ---- The sender ------------------------------------------------------------------

BD_ADDR g_peer;
uint32_t g_snd_job = 0;
std::string g_ref_dir;

// A document goes by its name: it is opened in its folder.
void SndOpen(const char* p_path, int, uint32_t, uint16_t event, uint8_t) {
  const std::string path = std::strchr(p_path, '/') == nullptr ? g_ref_dir + "/" + p_path : std::string(p_path);
  const int fd = hvp::open_regular_read(path.c_str());
  struct stat st {};
  const uint32_t size = fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
  GOEP_OpenRsp(static_cast<uint32_t>(fd), fd >= 0 ? 0 : 1, size, event);
}
void SndClose(int fd, uint8_t) { close(fd); }
void SndRead(int fd, uint8_t* p, uint16_t len, uint16_t event, uint8_t) {
  const ssize_t n = read(fd, p, len);
  GOEP_ReadRsp(static_cast<uint32_t>(fd), n < 0 ? 1 : n < len ? 4 : 0, static_cast<uint16_t>(n < 0 ? 0 : n), event);
}
void SndSeek(int fd, int32_t off, int16_t origin, uint8_t) { lseek(fd, off, origin); }

std::string List(const tBPP_STR_NODE* n) {
  std::string s;
  for (; n != nullptr; n = n->p_next) s += std::string(s.empty() ? "" : ",") + n->p_text;
  return s;
}

void SndCback(uint8_t h, uint8_t ch, tBPP_SND_EVT event, void* p) {
  switch (event) {
    case BPP_SND_START_EVT: Note("snd start ch=%d status=%d", ch, *static_cast<uint8_t*>(p)); break;
    case BPP_SND_CON_EVT: Note("snd con ch=%d", ch); break;
    case BPP_SND_CLOSE_EVT: Note("snd close ch=%d", ch); break;
    case BPP_SND_PROGRESS_EVT: break;
    case BPP_SND_DOC_CMPL_EVT: Note("snd doc cmpl ch=%d status=%d", ch, *static_cast<uint8_t*>(p)); break;
    case BPP_SND_GET_PR_ATTR_EVT: {
      const auto* a = static_cast<tBPP_PR_ATTRS*>(p);
      Note("snd attrs name=%s location=%s state=%d color=%d copies=%u sides=0x%x loaded=%u formats=%s sizes=%s "
           "status=0x%x",
           a->name, a->location, a->state, a->color, a->max_copies, a->sides, a->num_loaded,
           List(a->p_doc_formats).c_str(), List(a->p_media_sizes).c_str(), a->op_status);
      BPP_FreePrAttrMem(1, ch);
      break;
    }
    case BPP_SND_CREATE_JOB_EVT:
    case BPP_SND_CREATE_PREC_JOB_EVT: {
      const auto* r = static_cast<tBPP_JOB_RSP*>(p);
      g_snd_job = r->job_id;
      Note("snd job id=%u status=0x%x", r->job_id, r->op_status);
      break;
    }
    case BPP_SND_CANCEL_JOB_EVT: {
      const auto* r = static_cast<tBPP_JOB_RSP*>(p);
      Note("snd cancel job=%u status=0x%x", r->job_id, r->op_status);
      break;
    }
    case BPP_SND_GET_EVENT_EVT: {
      const auto* r = static_cast<tBPP_EVENT_RSP*>(p);
      Note("snd event job=%u state=%d printer=%d status=0x%x", r->job_id, r->job_state, r->pr_state, r->op_status);
      // Watched until completed, aborted or cancelled.
      if (r->job_state < 4 && r->op_status == 0) BPP_GetEvent(g_snd_job);
      break;
    }
    case BPP_SND_GET_REF_OBJ_EVT: {
      const auto* r = static_cast<tBPP_REF_OBJ_REQ*>(p);
      Note("snd ref get %s off=%u count=%u", r->p_name, r->offset, r->count);
      BPP_GetRefObjRsp(SafeName(r->p_name) ? (g_ref_dir + "/" + r->p_name).c_str() : nullptr);
      break;
    }
    case BPP_SND_ERROR_EVT: Note("snd error %d", *static_cast<uint8_t*>(p)); break;
    case BPP_SND_TIMEOUT_EVT: Note("snd timeout ch=%d", ch); break;
    default: Note("snd event %d h=%d ch=%d", event, h, ch); break;
  }
}

void RunCmd(BT_HDR* p_msg) {
  std::istringstream in(hvp::test::take_cmd_line(p_msg));
  std::string cmd;
  in >> cmd;
  if (cmd == "printer") {
    std::string dir, opt;
    in >> dir;
    while (in >> opt)
      if (opt.rfind("formats=", 0) == 0) g_more_formats = std::atoi(opt.c_str() + 8);
    g_dir = hvp::root_path(dir);
    if (!bpp_prt_store_init(g_dir.c_str())) return Note("pr no folder");
    tBPP_PR_START s{PrOpen, PrClose, PrWrite, PrRead, PrSeek, PrCback, BTM_SEC_NONE, BTM_SEC_NONE, 1, 0, 0};
    BPP_StartPrinter(&s);
  } else if (cmd == "hostile") {
    in >> g_mode;
    if (g_mode == "off") StopHostile();
    else StartHostile();
  } else if (cmd == "fetch") {
    int h = 0;
    in >> h >> g_fetch;
    BPP_ConRefObjService(static_cast<uint8_t>(h));
  } else if (cmd == "flood") {
    std::string addr;
    int scn = 0;
    in >> addr >> scn;
    BD_ADDR a;
    if (!hvp::test::parse_peer_addr(addr.c_str(), a)) return Note("fl bad address");
    BT_HDR* req = OBX_HdrInit(OBX_HANDLE_NULL, BPP_CONN_PKT_SIZE);
    if (req != nullptr) OBX_AddTargetHdr(req, bpp_job_target.uuid, 16);
    BTM_SetSecurityLevel(TRUE, "bpp_peer", BPP_SEC_JOB, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM,
                         static_cast<uint32_t>(scn));
    Note("fl connect rc=%d", OBX_ConnectReq(a, static_cast<uint8_t>(scn), BPP_PKT_SIZE, FlCback, &g_fl, req));
  } else if (cmd == "stopprinter") {
    BPP_StopPrinter();
    // Posted: the count is read once the stop has run in the protocol task.
    Note("pr stopping");
  } else if (cmd == "printers") {
    Note("pr stopped n=%d", bpp_cb.num_printers);
  } else if (cmd == "release") {
    int h = 0;
    in >> h;
    BPP_DisconRefObjService(static_cast<uint8_t>(h));
  } else if (cmd == "sender") {
    std::string addr;
    in >> addr;
    if (!hvp::test::parse_peer_addr(addr.c_str(), g_peer)) return Note("snd bad address");
    tBPP_SND_START s{};
    s.service = 0;
    s.p_open = SndOpen;
    s.p_close = SndClose;
    s.p_read = SndRead;
    s.p_seek = SndSeek;
    s.p_cback = SndCback;
    std::memcpy(s.bd_addr, g_peer, BD_ADDR_LEN);
    BPP_StartSender(&s);
  } else if (cmd == "attrs") {
    BPP_GetPrAttrs(0, BPP_JOB_CHANNEL);
  } else if (cmd == "job") {
    std::string name;
    in >> name;
    tBPP_JOB_PARAMS jp{};
    jp.job_name = name.c_str();
    jp.user_name = "tester";
    jp.doc_format = "text/plain";
    jp.copies = 1;
    jp.cancel_on_lost = 2;
    Note("snd create rc=%d", BPP_CreateJob(&jp, false));
  } else if (cmd == "status") {
    BPP_ConnStatusService();
  } else if (cmd == "event") {
    Note("snd getevent rc=%d", BPP_GetEvent(g_snd_job));
  } else if (cmd == "doc") {
    std::string file, mime;
    int ref = 0;
    in >> file >> mime >> ref;
    const std::string host = hvp::root_path(file);
    g_ref_dir = host.substr(0, host.rfind('/'));
    const std::string name = host.substr(host.rfind('/') + 1);
    Note("snd senddoc rc=%d", BPP_SendDoc(g_snd_job, name.c_str(), mime.c_str(), static_cast<uint8_t>(ref)));
  } else if (cmd == "cancel") {
    Note("snd abort rc=%d", BPP_AbortDoc(g_snd_job, BPP_JOB_CHANNEL));
  } else if (cmd == "stop") {
    BPP_DisconnStatusService();
    BPP_StopSender();
  } else {
    Note("unknown command [%s]", cmd.c_str());
  }
}

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;
  hvp::test::pair_as_display_yes_no();
  BTM_SetSecurityLevel(FALSE, "bpp_peer", BPP_SEC_REF_OBJ, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "bpp_peer", "BPP_PEER", &OnUp);
}
