// The printer client: API, event handler, state machine, service search and
// the object push road.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/pr/bta_pr_int.h"
#include "profiles/sys/bta_obx_util.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/utl.h"

// Runs a printer request, either a capability query or a print, through a table-driven state
// machine. API calls, SDP results, OBEX callbacks and file answers arrive as messages in
// bta_pr_hdl_event, which feeds the machine or passes the message to the print-job engine. A
// request builds a list of services and searches the printer for them in turn; a match goes to the
// engine, the imaging glue or the object push code here. A push sends a packet of headers, then
// one piece of the file for each Continue answer. The steps share bta_pr_cb, and a_close_complete
// reports the result and resets it for the next request.
tBTA_PR_CB bta_pr_cb;

namespace {

// Whether a print is under way, for the adaptation's thread to read.
std::atomic<bool> bta_pr_printing{false};
// Mirrors three fields of the control block into one atomic, so another thread can ask without
// reading the block itself. It must run after each change of state, op or enabled; the machine
// does so at the end of every event.
void note_printing(const tBTA_PR_CB* p_cb) {
  bta_pr_printing = p_cb->enabled && p_cb->state != BTA_PR_IDLE_ST && p_cb->op == BTA_PR_OP_PRINT;
}

constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kApi = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

constexpr bool kUseBip = true;  // bta_pr_cfg: printing over BIP is built
constexpr uint16_t kDiscDbSize = 4112;
constexpr uint16_t kConnectSize = 8065;
constexpr uint16_t kPutSize = 8106;
constexpr uint8_t kSecServiceOpp = 6;
constexpr uint16_t kPsmRfcomm = 3;
constexpr uint16_t kUuidBpp = 0x1118, kUuidOpp = 0x1105, kUuidBip = 0x111B;
constexpr uint16_t kSdpDbFull = 0xFFF4, kSdpNoRecord = 0xFFF0;

// The index is both the printer format and the bit in a format mask. Index 3 repeats the text of
// index 2 because the object push table maps a separate code to bit 3.
constexpr const char* bta_pr_type_hdr_tbl[11] = {
    "application/vnd.pwg-xhtml-print", "text/x-vcard", "text/x-vcalendar", "text/x-vcalendar",
    "text/x-vnote", "text/x-vmessage", "text/plain", "application/pdf", "application/vnd.hp-pcl",
    "application/vnd.pwg-multiplexed", "application/postscript"};
// Position 0 stands for bit 24 of a format mask and position 1 for bit 25, as wanted_bits and the
// format parser both count them.
constexpr const char* bta_pr_image_type_hdr_tbl[2] = {"image/jpeg", "image/gif"};
constexpr const char bta_pr_type_hdr_xhtml_xml[] = "application/vnd.pwg-xhtml-print+xml";

// Object push format codes 1..6 as printer formats; 0xFF takes any.
constexpr uint32_t bta_pr_opp_fmt_tbl[7] = {0, 1u << 1, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 5};

bool trace_on(uint8_t level) { return appl_trace_level >= level; }

// Takes the address of a pointer, not the pointer itself; the void parameter means the compiler
// will not catch a mix-up. The pointer is cleared afterwards, so a second call on it does nothing.
void free_buf(void* pp) {
  void** p = static_cast<void**>(pp);
  if (*p != nullptr) GKI_freebuf(*p);
  *p = nullptr;
}

void post_bare(uint16_t event) { bta_obx_post(event); }

void post_sdp(const tBTA_PR_SDP_RESULT& r, uint16_t event) {
  auto* p = static_cast<tBTA_PR_SDP_RESULT*>(GKI_getbuf(sizeof(tBTA_PR_SDP_RESULT)));
  if (p == nullptr) return;
  *p = r;
  // The copy above also overwrote the header, so it is cleared and given its event only now.
  p->hdr = BT_HDR{};
  p->hdr.event = event;
  bta_sys_sendmsg(p);
}

// Gives the mask a record's formats must meet. A query accepts all bits; a GIF image, position 1
// of the image table, asks for 1 << 25; a plain format such as 4 asks for 1 << 4. Formats of 32
// and up give 0, which matches nothing, and also keep the shift within its range.
uint32_t wanted_bits(const tBTA_PR_CB* p_cb) {
  if (p_cb->op != BTA_PR_OP_PRINT) return 0xFFFFFFFFu;
  if (p_cb->format == BTA_PR_IMAGE_FMT) return 1u << (24 + p_cb->img_type);
  return p_cb->format < 32 ? 1u << p_cb->format : 0;
}

const tBTA_PR_SVC& current_svc(const tBTA_PR_CB* p_cb) { return p_cb->svc[p_cb->svc_idx]; }

// ---- SDP -------------------------------------------------------------------------

const tSDP_DISC_ATTR* text_attr(tSDP_DISC_REC* rec, uint16_t id) {
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, id);
  if (a == nullptr || SDP_DISC_ATTR_TYPE(a->attr_len_type) != TEXT_STR_DESC_TYPE) return nullptr;
  return a;
}

// Reads one text attribute of supported types and returns its mask, or 0 if the attribute is
// absent or not text. Versions and the +xml flag go straight into the control block, because
// bta_pr_mime_of and the GIF check need them later.
uint32_t parse_formats_attr(tBTA_PR_CB* p_cb, tSDP_DISC_REC* rec, uint16_t id) {
  const tSDP_DISC_ATTR* a = text_attr(rec, id);
  if (a == nullptr) return 0;
  const uint16_t len = SDP_DISC_ATTR_LEN(a->attr_len_type);
  char text[1024];
  // The parser lowers the case in place, so it works on a copy. At most 1023 bytes are taken to
  // leave room for the ending zero; anything longer is cut.
  const uint16_t n = len < sizeof(text) - 1 ? len : static_cast<uint16_t>(sizeof(text) - 1);
  std::memcpy(text, sdp_attr_bytes(a), n);
  text[n] = '\0';
  tBTA_PR_XHTML_PARSE out{};
  bta_pr_get_xhtml_doc_fmts(text, n, &out);
  if (out.xhtml_xml) p_cb->xhtml_xml = TRUE;
  if (out.jpeg_ver[0] != '\0') std::memcpy(p_cb->jpeg_ver, out.jpeg_ver, sizeof(out.jpeg_ver));
  if (out.gif_ver[0] != '\0') std::memcpy(p_cb->gif_ver, out.gif_ver, sizeof(out.gif_ver));
  if (out.others[0] != '\0') {
    // The list of unknown types is replaced, not extended: p_others holds the list of the latest
    // text that had one.
    free_buf(&p_cb->p_others);
    const size_t m = std::strlen(out.others) + 1;
    p_cb->p_others = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(m)));
    if (p_cb->p_others != nullptr) std::memcpy(p_cb->p_others, out.others, m);
  }
  return out.mask;
}

void parse_1284(tBTA_PR_1284* p_rec, const tSDP_DISC_ATTR* a) {
  *p_rec = tBTA_PR_1284{};
  if (a == nullptr) {
    LogMsg(kDebug, "Could not find ATTR_ID_1284ID");
    return;
  }
  const uint16_t alen = SDP_DISC_ATTR_LEN(a->attr_len_type);
  const uint8_t* v = sdp_attr_bytes(a);
  // Two bytes are needed for the length prefix alone, so a shorter value is turned away before it
  // is read.
  if (alen < 2) {
    LogMsg(kError, "ERROR bta_pr_parse_1284_str -> null string");
    return;
  }
  // The value's own length prefix is checked against what the record holds.
  const uint16_t n = static_cast<uint16_t>((v[0] << 8) | v[1]);
  const uint16_t text_len = static_cast<uint16_t>(alen - 2);
  if (n != text_len) {
    LogMsg(kDebug, "bta_pr_parse_1284_str -> wrong len %d", n);
    if (n > text_len) return;
  }
  // 300 characters and the zero fit the 302 bytes of text. The copy also stops at a zero inside
  // the value, and len then counts only what came before it.
  const uint16_t cap = text_len < 300 ? text_len : 300;
  uint16_t i = 0;
  for (; i < cap && v[2 + i] != 0; ++i) p_rec->text[i] = static_cast<char>(v[2 + i]);
  p_rec->text[i] = '\0';
  p_rec->len = i;
  LogMsg(kDebug, "ATTR_ID_1284ID %s, %d", p_rec->text, p_rec->len);
}

// Collects the printing details of a record. It always accepts, without comparing formats with the
// print, so the first record with a channel ends the search. Attributes that are absent leave
// their fields at zero.
bool take_bpp(tBTA_PR_CB* p_cb, tSDP_DISC_REC* rec, tBTA_PR_SDP_RESULT* r) {
  if (tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x000D);
      a != nullptr && SDP_DISC_ATTR_TYPE(a->attr_len_type) == DATA_ELE_SEQ_DESC_TYPE) {
    tSDP_PROTOCOL_ELEM pe{};
    if (SDP_FindAddProtoListsElemInRec(rec, 0x0003, &pe) && pe.num_params != 0) {
      r->bp.status_scn = static_cast<uint8_t>(pe.params[0]);
      LogMsg(kDebug, "Found BPP Status Channel on SCN %d", r->bp.status_scn);
    }
  }
  r->formats = parse_formats_attr(p_cb, rec, 0x0350) | parse_formats_attr(p_cb, rec, 0x0354);
  // Copied only when exactly 16 bytes long, since the field and the memcpy are both fixed at 16.
  if (const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0352);
      a != nullptr && SDP_DISC_ATTR_LEN(a->attr_len_type) == 16) {
    std::memcpy(r->bp.char_rep, sdp_attr_bytes(a), 16);
  }
  if (const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0356); a != nullptr) r->bp.color = a->attr_value.v.u8 != 0;
  if (const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0366); a != nullptr) {
    r->bp.enhanced = a->attr_value.v.u8 != 0;
  }
  const tSDP_DISC_ATTR* id = SDP_FindAttributeInRec(rec, 0x0358);
  parse_1284(&r->bp.id_1284, id != nullptr && SDP_DISC_ATTR_TYPE(id->attr_len_type) == TEXT_STR_DESC_TYPE ? id : nullptr);
  return true;
}

// Turns the record's list of one-byte format codes into a mask and accepts the record only if it
// covers the wanted format. A list with code 5 gives 1 << 4, the note format, so a vCard print,
// which wants 1 << 1, passes that record by.
bool take_opp(tBTA_PR_CB* p_cb, tSDP_DISC_REC* rec, tBTA_PR_SDP_RESULT* r) {
  uint32_t mask = 0;
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0303);
  if (a != nullptr && SDP_DISC_ATTR_TYPE(a->attr_len_type) == DATA_ELE_SEQ_DESC_TYPE) {
    // Caps the walk at 256 elements, so a damaged chain cannot hold it forever.
    int guard = 0;
    for (const tSDP_DISC_ATTR* e = a->attr_value.v.p_sub_attr; e != nullptr && guard < 256; e = e->p_next_attr, ++guard) {
      if (SDP_DISC_ATTR_TYPE(e->attr_len_type) != UINT_DESC_TYPE || SDP_DISC_ATTR_LEN(e->attr_len_type) != 1) continue;
      const uint8_t f = e->attr_value.v.u8;
      if (f == 0xFF) {
        mask = 0xFFFFFFFFu;
      } else if (f < 7) {
        mask |= bta_pr_opp_fmt_tbl[f];
      }
    }
  }
  r->formats = mask;
  return (mask & wanted_bits(p_cb)) != 0;
}

// Judges a record by its feature bits alone and leaves formats at 0.
bool take_bip(tBTA_PR_CB* p_cb, tSDP_DISC_REC* rec, tBTA_PR_SDP_RESULT* r) {
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0311);
  if (a == nullptr) return false;
  // The value may have been sent as two bytes or one, and the matching member of the union has to
  // be read.
  const uint16_t f = SDP_DISC_ATTR_LEN(a->attr_len_type) == 2 ? a->attr_value.v.u16 : a->attr_value.v.u8;
  LogMsg(kDebug, "supported BIP features: x%x", f);
  r->bi_features = f;
  // A query takes a printer with any of the bits either kind of print could use: 0x25 is 0x20 and
  // 0x05 together. With features 0x04 an image print is accepted, since 0x04 & 0x05 is not 0, but
  // an image order is not, since 0x04 & 0x20 is 0.
  if (p_cb->op != BTA_PR_OP_PRINT) return (f & 0x25) != 0;
  if (p_cb->format == BTA_PR_IMAGE_ORDER_FMT) return (f & 0x20) != 0;
  return (f & 0x05) != 0;
}

// Ends a search: looks through the records for the first one that suits the current service, then
// posts the outcome. What is needed is copied into the message, so the machine can free the
// database before it acts on the result.
void bta_pr_sdp_cback(uint16_t status) {
  tBTA_PR_CB* p_cb = &bta_pr_cb;
  p_cb->sdp_pending = FALSE;
  LogMsg(kDebug, "bta_pr_sdp_cback status:%d", status);
  tBTA_PR_SDP_RESULT r{};
  bool taken = false;
  const tBTA_PR_SVC& svc = current_svc(p_cb);
  // A full database still holds usable records, so it is read like a complete one.
  if ((status == 0 || status == kSdpDbFull) && p_cb->p_db != nullptr) {
    for (tSDP_DISC_REC* rec = SDP_FindServiceInDb(p_cb->p_db, svc.uuid, nullptr); rec != nullptr && !taken;
         rec = SDP_FindServiceInDb(p_cb->p_db, svc.uuid, rec)) {
      tSDP_PROTOCOL_ELEM pe{};
      if (!SDP_FindProtocolListElemInRec(rec, 0x0003, &pe) || pe.num_params == 0) continue;
      // A fresh result for each record, so details of a rejected one cannot leak into the next.
      tBTA_PR_SDP_RESULT c{};
      c.scn = static_cast<uint8_t>(pe.params[0]);
      if (svc.service == BTA_PR_BPP_SERVICE_ID) {
        taken = take_bpp(p_cb, rec, &c);
      } else if (svc.service == BTA_PR_OPP_SERVICE_ID) {
        taken = take_opp(p_cb, rec, &c);
      } else if (svc.service == BTA_PR_BIP_SERVICE_ID && kUseBip) {
        taken = take_bip(p_cb, rec, &c);
      }
      if (taken) r = c;
    }
  }
  // A clean search without a suitable record becomes 0xFFF0, whether the status was 0 or 0xFFF4;
  // other errors keep their own number.
  r.status = taken ? 0 : (status == 0 || status == kSdpDbFull ? kSdpNoRecord : status);
  // A query wants every service, so found or not it gets the same event, and a_sdp_next moves the
  // index after recording the result.
  if (p_cb->op != BTA_PR_OP_PRINT) {
    post_sdp(r, BTA_PR_SDP_NEXT_EVT);
  } else if (taken) {
    post_sdp(r, BTA_PR_SDP_OK_EVT);
  } else if (p_cb->svc_idx + 1 < p_cb->svc_size) {
    // For a print the index moves here, before the event is posted; a_sdp_next then searches the
    // current entry without moving it again.
    p_cb->svc_idx++;
    LogMsg(kDebug, "BTA_PR service search failed, searching for next service.");
    post_sdp(r, BTA_PR_SDP_NEXT_EVT);
  } else {
    p_cb->status = BTA_PR_NO_SERVICE;
    LogMsg(kError, "BTA_PR service search failed.");
    post_sdp(r, BTA_PR_SDP_FAIL_EVT);
  }
}

// ---- OBEX ----------------------------------------------------------------------

void bta_pr_obx_cback(tOBX_HANDLE handle, tOBX_EVT obx_event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  if (trace_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(kDebug, "OBX Event Callback: obx_event [%d]", obx_event);
  uint16_t event;
  switch (obx_event) {
    case OBX_CONNECT_RSP_EVT: event = BTA_PR_OBX_CONN_RSP_EVT; break;
    case OBX_PUT_RSP_EVT: event = BTA_PR_OBX_PUT_RSP_EVT; break;
    case OBX_ABORT_RSP_EVT: event = BTA_PR_OBX_ABORT_RSP_EVT; break;
    case OBX_CLOSE_IND_EVT: event = BTA_PR_OBX_CLOSE_EVT; break;
    case OBX_PASSWORD_EVT: event = BTA_PR_OBX_PASSWORD_EVT; break;
    // A printer that stops answering ends the print (as failed).
    case OBX_TIMEOUT_EVT: event = BTA_PR_OBX_TOUT_EVT; break;
    default:
      // The callback owns the packet. Events it does not pass on must free it here; for the others
      // it travels with the message.
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
  }
  bta_obx_post_cl_evt(event, handle, obx_event, rsp_code, param, p_pkt);
}

// Sends the first PUT of a push, with name, length and type but no file data. The printer's
// Continue answer then starts the reads. False means that nothing was sent, and the caller must
// end the print.
bool bta_pr_send_put_req(tBTA_PR_CB* p_cb) {
  free_buf(&p_cb->p_pkt);
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, kPutSize);
  if (p == nullptr) return false;
  // Only the last part of the path goes to the printer: with '/' as separator, "/a/b/doc.pdf" is
  // sent as "doc.pdf". A path that ends in the separator is sent whole, to avoid an empty name.
  const char* sep = std::strrchr(p_cb->p_name, static_cast<char>(p_bta_fs_cfg->path_separator));
  const char* name = sep != nullptr && sep[1] != '\0' ? sep + 1 : p_cb->p_name;
  OBX_AddUtf8NameHdr(p, name);
  // 0xFFFFFFFF stands for an unknown length, so no header claims it; such a file ends with the
  // read that reports its end.
  if (p_cb->file_size != 0xFFFFFFFFu) OBX_AddLengthHdr(p, p_cb->file_size);
  if (const char* type = bta_pr_mime_of(p_cb); type != nullptr) OBX_AddTypeHdr(p, type);
  if (OBX_PutReq(p_cb->obx_handle, FALSE, p) != OBX_SUCCESS) return false;
  p_cb->put_outstanding = TRUE;
  return true;
}

// ---- Actions -------------------------------------------------------------------

using tDATA = tBTA_PR_DATA;

void a_initialize(tBTA_PR_CB* p_cb, tDATA*);
void a_stop_client(tBTA_PR_CB* p_cb, tDATA*);
void a_close_complete(tBTA_PR_CB* p_cb, tDATA*);

// Connects to the service that the search settled on. Printing and imaging go to their own
// modules; object push connects from here. Only prints arrive by this road, as a query's results
// come in through a_sdp_next.
void a_start_client(tBTA_PR_CB* p_cb, tDATA* p_data) {
  const tBTA_PR_SDP_RESULT& r = p_data->sdp;
  const uint8_t svc = current_svc(p_cb).service;
  p_cb->scn = r.scn;
  if (svc == BTA_PR_BPP_SERVICE_ID) {
    LogMsg(kDebug, "registering to BTA BP");
    bta_bp_start_sender(p_cb, {p_cb->printer, p_cb->sec_mask, r.scn, p_cb->app_id});
    return;
  }
  if (svc == BTA_PR_BIP_SERVICE_ID && kUseBip) {
    LogMsg(kDebug, "registering to BTA BI");
    bta_pr_bi_register(p_cb, p_data);
    return;
  }
  // Remembers the push service, so the next print to this printer can skip its search. This
  // replaces whatever a query had stored.
  std::memcpy(p_cb->last_printer, p_cb->printer, BD_ADDR_LEN);
  p_cb->found[0] = tBTA_PR_FOUND{};
  p_cb->found[0].service = BTA_PR_OPP_SERVICE_ID;
  p_cb->found[0].scn = r.scn;
  p_cb->found[0].formats = r.formats;
  p_cb->found_count = 1;
  BT_HDR* p = OBX_HdrInit(OBX_HANDLE_NULL, kConnectSize);
  if (p == nullptr) {
    bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
    return;
  }
  // The security level is tied to the channel number and has to be in place before the connection
  // starts.
  BTM_SetSecurityLevel(TRUE, "BTA_PR", kSecServiceOpp, p_cb->sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, r.scn);
  if (OBX_ConnectReq(p_cb->printer, r.scn, kConnectSize, bta_pr_obx_cback, &p_cb->obx_handle, p) != OBX_SUCCESS) {
    p_cb->status = BTA_PR_CONN_FAIL;
    bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
  }
}

// Ends whatever carries the request: the engine, the imaging client or the push session. The order
// of the tests matters, because each session is closed by its own owner. The first three only ask
// for the end, and CLOSE_COMPLETE runs when their closing event arrives.
void a_stop_client(tBTA_PR_CB* p_cb, tDATA*) {
  // A search under way ends by its own result, which frees its database.
  if (p_cb->sdp_pending) return;
  const bool bpp = p_cb->svc_size != 0 && current_svc(p_cb).service == BTA_PR_BPP_SERVICE_ID;
  if (bta_bp_has_job(p_cb) || bpp) {
    bta_bp_cancel_job(p_cb);
  } else if (p_cb->bic_handle != 3) {
    bta_pr_bi_deregister(p_cb);
  } else if (p_cb->obx_handle != OBX_HANDLE_NULL) {
    OBX_DisconnectReq(p_cb->obx_handle, nullptr);
  } else {
    // No session to end (a request that failed before connecting): the close completes now.
    bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
  }
}

// Builds the query's list in a fixed order: printing, object push, imaging. An empty mask gives an
// empty list, which a_find_service then handles.
void build_svc_list_caps(tBTA_PR_CB* p_cb, uint32_t services) {
  p_cb->svc_size = 0;
  if (services & BTA_PR_BPP_SERVICE_MASK) p_cb->svc[p_cb->svc_size++] = {BTA_PR_BPP_SERVICE_ID, kUuidBpp};
  if (services & BTA_PR_OPP_SERVICE_MASK) p_cb->svc[p_cb->svc_size++] = {BTA_PR_OPP_SERVICE_ID, kUuidOpp};
  if (kUseBip && (services & BTA_PR_BIP_SERVICE_MASK)) p_cb->svc[p_cb->svc_size++] = {BTA_PR_BIP_SERVICE_ID, kUuidBip};
}

void a_init_getcaps(tBTA_PR_CB* p_cb, tDATA* p_data) {
  p_cb->op = BTA_PR_OP_GETCAPS;
  bta_pr_bi_freexmldata(p_cb);
  std::memcpy(p_cb->printer, p_data->getcaps.bd_addr, BD_ADDR_LEN);
  // Set at once, since the found list, emptied below, now belongs to this printer.
  std::memcpy(p_cb->last_printer, p_data->getcaps.bd_addr, BD_ADDR_LEN);
  p_cb->svc_idx = 0;
  p_cb->found_count = 0;
  build_svc_list_caps(p_cb, p_data->getcaps.services);
}

// Stores the print and builds its service list in order of preference: imaging for images, then
// basic printing, then object push. The message dies after this event, so the texts and structs
// are copied. A failure here ends the print by a nested event, which leaves op at NONE for
// a_find_service to notice.
void a_init_print(tBTA_PR_CB* p_cb, tDATA* p_data) {
  const tBTA_PR_API_PRINT& m = p_data->print;
  // Set before the first step that can fail, as every later failure without a status of its own
  // reports this one.
  p_cb->status = BTA_PR_FAIL;
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  p_cb->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max + 1)));
  if (p_cb->p_name == nullptr) {
    bta_pr_run(p_cb, BTA_PR_OBX_CMPL_EVT);
    return;
  }
  p_cb->op = BTA_PR_OP_PRINT;
  p_cb->svc_size = 0;
  p_cb->svc_idx = 0;
  p_cb->format = m.format;
  std::snprintf(p_cb->p_name, max + 1u, "%s", m.p_name != nullptr ? m.p_name : "");
  std::memcpy(p_cb->printer, m.bd_addr, BD_ADDR_LEN);
  p_cb->params_given = 0;
  p_cb->first_checked = FALSE;
  uint32_t services = m.services;
  // A MIME text overrides the format: it is kept for the type header and the stored format becomes
  // BTA_PR_OTHER_FMT. Without a text that format has no type to send, so basic printing is taken
  // off the list.
  if (services & BTA_PR_BPP_SERVICE_MASK) {
    if (m.mime[0] != '\0') {
      LogMsg(kDebug, "header: %s, format:%d", m.mime, m.format);
      free_buf(&p_cb->p_mime);
      p_cb->p_mime = static_cast<char*>(GKI_getbuf(BTA_PR_MIME_LEN));
      if (p_cb->p_mime != nullptr) std::snprintf(p_cb->p_mime, BTA_PR_MIME_LEN, "%s", m.mime);
      p_cb->format = BTA_PR_OTHER_FMT;
    } else if (m.format == BTA_PR_OTHER_FMT) {
      services &= ~BTA_PR_BPP_SERVICE_MASK;
      LogMsg(kWarn, "BPP deselected! No MIME type specified and BTA_PR_OTHER_FMT specified");
    }
  }
  // An image order can go only over imaging. No other service is listed for it, and without
  // imaging the print ends at once with BTA_PR_FAIL, since no response code is there to change it.
  if (m.format == BTA_PR_IMAGE_ORDER_FMT) {
    if (kUseBip && (services & BTA_PR_BIP_SERVICE_MASK)) {
      p_cb->svc[p_cb->svc_size++] = {BTA_PR_BIP_SERVICE_ID, kUuidBip};
    } else {
      bta_pr_run(p_cb, BTA_PR_OBX_CMPL_EVT);
    }
    return;
  }
  // Tests the message's format and not the stored one, which a MIME text may have changed above.
  if (m.format == BTA_PR_IMAGE_FMT) {
    p_cb->img_type = BTA_PR_IMG_UNKNOWN;
    // The type comes from the text after the last dot, so "a.b.GIF" counts as a GIF. The contents
    // are not looked at here.
    if (const char* dot = std::strrchr(p_cb->p_name, '.'); dot != nullptr) {
      if (utl_strucmp("JPG", dot + 1) == 0 || utl_strucmp("JPEG", dot + 1) == 0) {
        p_cb->img_type = BTA_PR_IMG_JPEG;
      } else if (utl_strucmp("GIF", dot + 1) == 0) {
        p_cb->img_type = BTA_PR_IMG_GIF;
      }
    }
    // Imaging needs the image descriptor; without it the image can still go over the services
    // below.
    if (kUseBip && (services & BTA_PR_BIP_SERVICE_MASK) && m.p_desc != nullptr) {
      p_cb->svc[p_cb->svc_size++] = {BTA_PR_BIP_SERVICE_ID, kUuidBip};
      free_buf(&p_cb->p_desc);
      p_cb->p_desc = static_cast<tBIP_IMG_DESC*>(GKI_getbuf(sizeof(tBIP_IMG_DESC)));
      if (p_cb->p_desc != nullptr) *p_cb->p_desc = *m.p_desc;
    }
  }
  if (services & BTA_PR_BPP_SERVICE_MASK) {
    p_cb->svc[p_cb->svc_size++] = {BTA_PR_BPP_SERVICE_ID, kUuidBpp};
    if (m.p_params != nullptr) {
      p_cb->params = *m.p_params;
      p_cb->params_given = 1;
    }
  }
  if (services & BTA_PR_OPP_SERVICE_MASK) p_cb->svc[p_cb->svc_size++] = {BTA_PR_OPP_SERVICE_ID, kUuidOpp};
  LogMsg(kDebug, "svc_list_size: %d, format:%d", p_cb->svc_size, p_cb->format);
}

void a_find_service(tBTA_PR_CB* p_cb, tDATA*) {
  // The second action of a row runs even when the first one ended the request, so this test keeps
  // a dead print from starting a search.
  if (p_cb->op == BTA_PR_OP_NONE) return;  // ended by an early failure
  if (p_cb->svc_size == 0) {
    // Nothing to search: a query reports what it found (nothing), a print ends with status 5.
    if (p_cb->op == BTA_PR_OP_PRINT) p_cb->status = BTA_PR_NO_SERVICE;
    tBTA_PR_SDP_RESULT r{};
    r.status = kSdpNoRecord;
    // Run nested and not posted, so r may live on the stack. Only its sdp view may be read, since
    // r is smaller than the whole union.
    bta_pr_sm_execute(p_cb, BTA_PR_SDP_FAIL_EVT, reinterpret_cast<tDATA*>(&r));
    return;
  }
  bta_pr_search_current(p_cb);
}

// Sends the answer to whichever service is current, because each keeps its own session. A length
// of 0 is passed as a null pointer, which tells an absent password or user name from a given one.
void a_send_authrsp(tBTA_PR_CB* p_cb, tDATA* p_data) {
  const tBTA_PR_API_AUTHRSP& m = p_data->auth_rsp;
  const uint8_t svc = p_cb->svc_size != 0 ? current_svc(p_cb).service : 0;
  if (svc == BTA_PR_BIP_SERVICE_ID) {
    bta_pr_bi_auth_rsp(p_cb, p_data);
  } else if (svc == BTA_PR_BPP_SERVICE_ID) {
    bta_bp_auth_rsp(m.password_len ? m.password : nullptr, m.password_len, m.userid_len ? m.userid : nullptr,
                    m.userid_len);
  } else if (p_cb->obx_handle != OBX_HANDLE_NULL) {
    OBX_AuthResponse(p_cb->obx_handle, m.password_len ? m.password : nullptr, m.password_len,
                     m.userid_len ? m.userid : nullptr, m.userid_len, FALSE);
  }
}

// Moves a query on. With three services and index 2 the test 3 < 3 fails, so the close event runs
// and a_close_complete reports what was found.
void next_or_done(tBTA_PR_CB* p_cb) {
  if (p_cb->svc_idx + 1 < p_cb->svc_size) {
    p_cb->svc_idx++;
    bta_pr_search_current(p_cb);
  } else {
    bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
  }
}

// For a print this only starts the search of the next service. For a query it records the result
// and either reads more from the service found or moves to the next one.
void a_sdp_next(tBTA_PR_CB* p_cb, tDATA* p_data) {
  if (p_cb->op == BTA_PR_OP_PRINT) {
    bta_pr_search_current(p_cb);  // the callback moved the index
    return;
  }
  const tBTA_PR_SDP_RESULT& r = p_data->sdp;
  const uint8_t svc = current_svc(p_cb).service;
  if (r.status == 0 && p_cb->found_count < BTA_PR_MAX_FOUND) {
    tBTA_PR_FOUND& f = p_cb->found[p_cb->found_count++];
    f = tBTA_PR_FOUND{};
    f.service = svc;
    f.scn = r.scn;
    f.formats = r.formats;
    f.bi_features = r.bi_features;
    f.bp = r.bp;
    if (svc == BTA_PR_BPP_SERVICE_ID) {
      LogMsg(kDebug, "bta_pr_sdp_next registering to BTA BP");
      p_cb->scn = r.scn;
      // A query connects with security mask 0, while a print passes the mask given at enable. The
      // return leaves next_or_done out: the walk does not go on from here while the engine works.
      bta_bp_start_sender(p_cb, {p_cb->printer, 0, r.scn, p_cb->app_id});
      return;
    }
    if (svc == BTA_PR_BIP_SERVICE_ID && kUseBip) {
      LogMsg(kDebug, "bta_pr_sdp_next registering to BTA BI");
      p_cb->scn = r.scn;
      bta_pr_bi_register(p_cb, p_data);
      return;
    }
  }
  next_or_done(p_cb);
}

// Takes the bytes just read into the waiting packet and sends it. The next read starts only with
// the printer's answer, so a single packet is in flight. For a file of 10000 bytes read as 8000
// and 2000, the first leaves 2000 and is not final; the second leaves 0 and is.
void a_ci_read(tBTA_PR_CB* p_cb, tDATA* p_data) {
  p_cb->co_pending = FALSE;
  const tBTA_FS_CI_READ_EVT& e = p_data->read_evt;
  if (p_cb->p_pkt == nullptr) return;
  // A failed read ends the transfer as failed, with no body of the error's length.
  if (e.status != BTA_FS_CO_OK && e.status != BTA_FS_CO_EOF) {
    p_cb->status = BTA_PR_FILE_FAIL;
    free_buf(&p_cb->p_pkt);
    // Ends through the close event and not BTA_PR_OBX_CMPL_EVT, whose TRANS_CMPL would work out
    // the status anew from the last Continue answer and report success.
    bta_pr_run(p_cb, BTA_PR_API_CLOSE_EVT);
    return;
  }
  uint16_t n = e.num_read <= p_cb->body_room ? e.num_read : p_cb->body_room;
  // The version stands at the start of the file, so only the first piece is checked, before any of
  // the file has gone out.
  if (!p_cb->first_checked) {
    p_cb->first_checked = TRUE;
    if (p_cb->format == BTA_PR_IMAGE_FMT && p_cb->img_type == BTA_PR_IMG_GIF && p_cb->gif_ver[0] != '\0' &&
        !bta_pr_gif_version_ok(p_cb->p_body, n, p_cb->gif_ver)) {
      p_cb->status = BTA_PR_FORBIDDEN;
      free_buf(&p_cb->p_pkt);
      bta_pr_run(p_cb, BTA_PR_API_CLOSE_EVT);
      return;
    }
  }
  // A file that grew since it was opened is cut at its announced length.
  if (n > p_cb->bytes_left) n = static_cast<uint16_t>(p_cb->bytes_left);
  p_cb->bytes_left -= n;
  p_cb->body_room = static_cast<uint16_t>(p_cb->body_room - n);
  p_cb->body_offset = static_cast<uint16_t>(p_cb->body_offset + n);
  // Either sign ends the file. An empty file starts with 0 bytes left, so its first packet is
  // already final.
  const BOOLEAN final = e.status == BTA_FS_CO_EOF || p_cb->bytes_left == 0;
  OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_body, n, final);
  BT_HDR* p = p_cb->p_pkt;
  // Cleared before the send, as the packet is no longer ours and a later free_buf must not touch
  // it.
  p_cb->p_pkt = nullptr;
  if (OBX_PutReq(p_cb->obx_handle, final, p) == OBX_SUCCESS) p_cb->put_outstanding = TRUE;
  tBTA_PR d{};
  // Reports the size of this piece, not the running total; the application has to add them up.
  d.prog = {p_cb->file_size, n};
  bta_pr_report(p_cb, BTA_PR_PROGRESS_EVT, &d);
}

void a_ci_open(tBTA_PR_CB* p_cb, tDATA* p_data) {
  p_cb->co_pending = FALSE;
  const tBTA_FS_CI_OPEN_EVT& e = p_data->open_evt;
  if (e.status != BTA_FS_CO_OK) {
    p_cb->status = BTA_PR_FILE_FAIL;
    bta_pr_run(p_cb, BTA_PR_API_CLOSE_EVT);
    return;
  }
  p_cb->fd = e.fd;
  p_cb->file_size = e.file_size;
  p_cb->bytes_left = e.file_size;
  if (!bta_pr_send_put_req(p_cb)) {
    p_cb->status = BTA_PR_FILE_FAIL;
    bta_pr_run(p_cb, BTA_PR_API_CLOSE_EVT);
  }
}

// Starts the push once the printer accepts: reports the open, then asks for the file. The state is
// already connected here, so the nested close on a refusal follows that state's row.
void a_obx_conn_rsp(tBTA_PR_CB* p_cb, tDATA* p_data) {
  free_buf(&p_data->obx.p_pkt);
  if (p_data->obx.rsp_code != OBX_RSP_OK) {
    // A refused connection: nothing was pushed.
    p_cb->status = BTA_PR_CONN_FAIL;
    bta_pr_run(p_cb, BTA_PR_API_CLOSE_EVT);
    return;
  }
  bta_sys_conn_open(BTA_ID_PR, p_cb->app_id, p_cb->printer);
  tBTA_PR d{};
  d.service = BTA_PR_OPP_SERVICE_ID;
  bta_pr_report(p_cb, BTA_PR_OPEN_EVT, &d);
  // Set before the call, so an answer that comes at once is not overwritten by a late TRUE.
  p_cb->co_pending = TRUE;
  bta_fs_co_if()->open(p_cb->p_name, BTA_FS_O_RDONLY, 0, BTA_PR_CI_OPEN_EVT, p_cb->app_id);
}

void a_close(tBTA_PR_CB* p_cb, tDATA* p_data) {
  // A read may still be writing into p_pkt. The file answer finishes the close instead, by its own
  // rows in the closing state.
  if (p_cb->co_pending) return;
  // A print stopped during its search still reports its close.
  if (p_cb->state == BTA_PR_IDLE_ST && p_cb->op == BTA_PR_OP_PRINT) {
    a_close_complete(p_cb, p_data);
    return;
  }
  // Only works outside IDLE, where a row for this event exists; hence the direct call above.
  bta_pr_run(p_cb, BTA_PR_CLOSE_CMPL_EVT);
}

void a_obx_abort_rsp(tBTA_PR_CB* p_cb, tDATA* p_data) {
  free_buf(&p_data->obx.p_pkt);
  if (p_cb->obx_handle != OBX_HANDLE_NULL) OBX_DisconnectReq(p_cb->obx_handle, nullptr);
}

// Passes the printer's challenge to the application, which answers with BTA_PrAuthRsp. The packet
// is freed only after the report, as the realm may point into it; the application must copy the
// realm during the call.
void a_obx_password(tBTA_PR_CB* p_cb, tDATA* p_data) {
  BT_HDR* pkt = p_data->obx.p_pkt;
  uint8_t charset = 0, len = 0, option = 0;
  uint8_t* realm = nullptr;
  if (pkt != nullptr) OBX_ReadChallenge(pkt, &charset, &realm, &len, &option);
  tBTA_PR d{};
  d.auth = {realm, static_cast<uint8_t>(realm != nullptr ? len : 0), charset, static_cast<uint8_t>(option & 1)};
  bta_pr_report(p_cb, BTA_PR_AUTH_EVT, &d);
  free_buf(&p_data->obx.p_pkt);
}

void a_obx_timeout(tBTA_PR_CB* p_cb, tDATA* p_data) {
  free_buf(&p_data->obx.p_pkt);
  LogMsg(kWarn, "BTA_PR: the printer stopped answering");
  p_cb->status = BTA_PR_FAIL;
  bta_pr_run(p_cb, BTA_PR_API_CLOSE_EVT);
}

// Drives the push: Continue prepares a packet and reads the next piece straight into its body, and
// any other answer closes the file and completes the transfer.
void a_obx_put_rsp(tBTA_PR_CB* p_cb, tDATA* p_data) {
  p_cb->put_outstanding = FALSE;
  free_buf(&p_data->obx.p_pkt);
  const uint8_t code = p_data->obx.rsp_code;
  p_cb->last_rsp = code;
  if (code == OBX_RSP_CONTINUE && p_cb->fd >= 0) {
    free_buf(&p_cb->p_pkt);
    p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, kPutSize);
    if (p_cb->p_pkt == nullptr) {
      bta_pr_run(p_cb, BTA_PR_API_CLOSE_EVT);
      return;
    }
    p_cb->body_offset = 0;
    p_cb->body_room = 0;
    // Also sets body_room, which then limits the read to what fits into this packet.
    p_cb->p_body = OBX_AddBodyStart(p_cb->p_pkt, &p_cb->body_room);
    p_cb->co_pending = TRUE;
    bta_fs_co_if()->read(p_cb->fd, p_cb->p_body, p_cb->body_room, BTA_PR_CI_READ_EVT, 0, p_cb->app_id);
    return;
  }
  if (p_cb->fd >= 0) bta_fs_co_if()->close(p_cb->fd, p_cb->app_id);
  p_cb->fd = -1;
  bta_pr_run(p_cb, BTA_PR_OBX_CMPL_EVT);
}

void a_trans_cmpl(tBTA_PR_CB* p_cb, tDATA*) {
  // Without a response (an early failure) the status stays as it is.
  if (p_cb->last_rsp == 0) return;
  // The top bit, the final flag of an OBEX code, is masked off so that both forms of an answer
  // match the same case.
  switch (p_cb->last_rsp & 0x7F) {
    case OBX_RSP_CONTINUE:
    case OBX_RSP_OK: p_cb->status = BTA_PR_OK; break;
    case OBX_RSP_UNAUTHORIZED: p_cb->status = BTA_PR_UNAUTH; break;
    case OBX_RSP_FORBIDDEN: p_cb->status = BTA_PR_FORBIDDEN; break;
    default: p_cb->status = BTA_PR_FAIL; break;
  }
}

void a_free_db(tBTA_PR_CB* p_cb, tDATA*) { free_buf(&p_cb->p_db); }

void a_ignore_obx(tBTA_PR_CB*, tDATA* p_data) {
  if (p_data != nullptr) free_buf(&p_data->obx.p_pkt);
}

// Reports the result and clears the request. A query gathers its found entries into one
// capabilities report; a print sends its close event with the status. In both cases the report
// comes first, because the reset frees and clears what it shows.
void a_close_complete(tBTA_PR_CB* p_cb, tDATA*) {
  if (p_cb->op == BTA_PR_OP_GETCAPS) {
    tBTA_PR d{};
    tBTA_PR_CAPS& c = d.caps;
    for (uint8_t i = 0; i < p_cb->found_count; ++i) {
      const tBTA_PR_FOUND& f = p_cb->found[i];
      // Basic printing is reported only if the engine's own exchange succeeded; the record alone
      // is not enough.
      if (f.service == BTA_PR_BPP_SERVICE_ID && p_cb->bp.job_result == 0) {
        c.services |= BTA_PR_BPP_SERVICE_MASK;
        c.bpp_formats = f.formats;
        // Details from the service record are merged into the attributes the engine fetched. The
        // pointer handed out is good only during the callback, since a_initialize frees the
        // attributes right after it.
        if (p_cb->bp.p_attrs != nullptr) {
          std::memcpy(p_cb->bp.p_attrs->char_rep, f.bp.char_rep, 16);
          p_cb->bp.p_attrs->id_1284_len = f.bp.id_1284.len;
          std::memcpy(p_cb->bp.p_attrs->id_1284, f.bp.id_1284.text, sizeof(p_cb->bp.p_attrs->id_1284));
          p_cb->bp.p_attrs->enhanced = f.bp.enhanced;
          c.p_bp_attrs = p_cb->bp.p_attrs;
        }
      } else if (f.service == BTA_PR_OPP_SERVICE_ID) {
        c.services |= BTA_PR_OPP_SERVICE_MASK;
        c.opp_formats = f.formats;
      } else if (f.service == BTA_PR_BIP_SERVICE_ID && kUseBip) {
        c.services |= BTA_PR_BIP_SERVICE_MASK;
        c.bi_features = f.bi_features;
        LogMsg(kDebug, "report bi_feature = 0x%x", f.bi_features);
        c.p_bi_caps = p_cb->p_bi_caps;
      }
    }
    bta_pr_report(p_cb, BTA_PR_GETCAPS_EVT, &d);
    a_initialize(p_cb, nullptr);
    p_cb->op = BTA_PR_OP_NONE;
    return;
  }
  p_cb->co_pending = FALSE;
  bta_sys_conn_close(BTA_ID_PR, p_cb->app_id, p_cb->printer);
  bta_sys_stop_timer(&p_cb->bp.timer);
  tBTA_PR d{};
  d.status = p_cb->status;
  bta_pr_report(p_cb, BTA_PR_CLOSE_EVT, &d);
  a_initialize(p_cb, nullptr);
  p_cb->op = BTA_PR_OP_NONE;
}

// Returns the block to its resting values and frees what the request held. The found list,
// last_printer and the printer's versions stay, because the next print may use them.
void a_initialize(tBTA_PR_CB* p_cb, tDATA*) {
  free_buf(&p_cb->p_pkt);
  if (p_cb->fd >= 0) bta_fs_co_if()->close(p_cb->fd, p_cb->app_id);
  p_cb->fd = -1;
  free_buf(&p_cb->p_name);
  free_buf(&p_cb->p_desc);
  free_buf(&p_cb->p_mime);
  free_buf(&p_cb->p_others);
  bta_bp_free(p_cb);
  // Must follow bta_bp_free, or the pointers to its buffers would be lost.
  p_cb->bp = tBTA_PR_BP_CB{};
  bta_pr_bi_freexmldata(p_cb);
  p_cb->put_outstanding = FALSE;
  p_cb->format = 0;
  p_cb->status = 0;
  p_cb->last_rsp = 0;
  p_cb->obx_handle = OBX_HANDLE_NULL;
  // A disable that came during a request takes effect here, after its close was reported. From now
  // on the handler drops everything but an enable.
  if (p_cb->disabling) {
    p_cb->enabled = FALSE;
    p_cb->disabling = FALSE;
    bta_pr_run(p_cb, BTA_PR_DISABLE_CMPL_EVT);
  }
}

void a_snd_part(tBTA_PR_CB* p_cb, tDATA* p_data) { bta_pr_snd_part_act(p_cb, p_data); }
// Has to be the first action of its row: a_initialize, which follows directly in IDLE and after
// the close elsewhere, looks at this flag.
void a_set_disable(tBTA_PR_CB* p_cb, tDATA*) { p_cb->disabling = TRUE; }

using tACTION = void (*)(tBTA_PR_CB*, tDATA*);
// Indexed by the enum below, so both lists must keep the same order. The assertion compares only
// their length and would not notice two swapped entries.
constexpr tACTION bta_pr_action[] = {
    a_start_client, a_stop_client, a_init_getcaps,  a_init_print,   a_send_authrsp, a_sdp_next,
    a_ci_read,      a_ci_open,     a_obx_conn_rsp,  a_close,        a_obx_abort_rsp, a_obx_password,
    a_obx_timeout,  a_obx_put_rsp, a_trans_cmpl,    a_free_db,      a_ignore_obx,   a_find_service,
    a_initialize,   a_snd_part,    a_close_complete, a_set_disable,
};
enum : uint8_t {
  START_CLIENT, STOP_CLIENT, INIT_GETCAPS, INIT_PRINT, SEND_AUTHRSP, SDP_NEXT, CI_READ, CI_OPEN, OBX_CONN_RSP, CLOSE,
  OBX_ABORT_RSP, OBX_PASSWORD, OBX_TIMEOUT, OBX_PUT_RSP, TRANS_CMPL, FREE_DB, IGNORE_OBX, FIND_SERVICE, INITIALIZE,
  SND_PART, CLOSE_COMPLETE, SET_DISABLE, IGN,
};
static_assert(sizeof(bta_pr_action) / sizeof(bta_pr_action[0]) == IGN);

// Up to two actions in order, then the state to enter. a2 is only looked at when a1 is not IGN.
struct Row {
  uint8_t a1, a2, next;
};
using StateTbl = Row[BTA_PR_NUM_SM_EVTS];
constexpr uint8_t I = BTA_PR_IDLE_ST, W = BTA_PR_W4_CONN_ST, C = BTA_PR_CONN_ST, X = BTA_PR_CLOSING_ST;

// Only a query, a print or a disable does work here. Late OBEX events still need IGNORE_OBX to
// release their packets, and late file or search answers are dropped.
constexpr StateTbl bta_pr_st_idle = {
    {SET_DISABLE, INITIALIZE, I},  {IGN, IGN, I},          {INIT_GETCAPS, FIND_SERVICE, W},
    {INIT_PRINT, FIND_SERVICE, W}, {IGN, IGN, I},          {IGN, IGN, I},
    {IGN, IGN, I},                 {IGN, IGN, I},          {IGN, IGN, I},
    {IGN, IGN, I},                 {IGNORE_OBX, IGN, I},   {IGNORE_OBX, IGN, I},
    {IGNORE_OBX, IGN, I},          {IGNORE_OBX, IGN, I},   {IGNORE_OBX, IGN, I},
    {IGNORE_OBX, IGN, I},          {IGN, IGN, I},          {IGN, IGN, I},
    {IGN, IGN, I},                 {IGN, IGN, C},          {IGN, IGN, I},
};
// Covers the search and the connecting. The search rows free the database first, then use the
// result carried by the message. A PRINT event here is a partial-image answer, since the handler
// refuses real prints before the table.
constexpr StateTbl bta_pr_st_w4_conn = {
    {SET_DISABLE, STOP_CLIENT, X},    {STOP_CLIENT, IGN, X},       {IGN, IGN, X},
    {SND_PART, IGN, W},               {SEND_AUTHRSP, IGN, W},      {FREE_DB, START_CLIENT, W},
    {FREE_DB, SDP_NEXT, W},           {FREE_DB, CLOSE_COMPLETE, I}, {IGN, IGN, W},
    {IGN, IGN, W},                    {OBX_CONN_RSP, IGN, C},      {IGNORE_OBX, IGN, W},
    {OBX_TIMEOUT, IGN, W},            {OBX_PASSWORD, IGN, W},      {CLOSE, IGN, X},
    {IGNORE_OBX, IGN, W},             {TRANS_CMPL, STOP_CLIENT, X}, {CLOSE_COMPLETE, IGN, I},
    {IGN, IGN, I},                    {IGN, IGN, C},               {IGN, IGN, C},
};
// The push itself runs here: CI_OPEN sends the headers, then OBX_PUT_RSP and CI_READ alternate
// until the transfer completes.
constexpr StateTbl bta_pr_st_connected = {
    {SET_DISABLE, STOP_CLIENT, X}, {STOP_CLIENT, IGN, X},       {IGN, IGN, C},
    {IGN, IGN, C},                 {SEND_AUTHRSP, IGN, C},      {IGN, IGN, C},
    {IGN, IGN, C},                 {IGN, IGN, C},               {CI_READ, IGN, C},
    {CI_OPEN, IGN, C},             {IGNORE_OBX, IGN, C},        {IGNORE_OBX, IGN, C},
    {OBX_TIMEOUT, IGN, C},         {OBX_PASSWORD, IGN, C},      {CLOSE, IGN, X},
    {OBX_PUT_RSP, IGN, C},         {TRANS_CMPL, STOP_CLIENT, X}, {CLOSE_COMPLETE, IGN, I},
    {IGN, IGN, I},                 {IGN, IGN, C},               {IGN, IGN, C},
};
// Waits for whatever is still under way. A search result, a file answer or the end of the session
// each finishes the close, and a connect answer that comes late only leads to another disconnect.
constexpr StateTbl bta_pr_st_closing = {
    {SET_DISABLE, IGN, X},       {IGN, IGN, X},          {IGN, IGN, X},
    {IGN, IGN, X},               {IGN, IGN, X},          {FREE_DB, CLOSE, I},
    {FREE_DB, CLOSE, I},               {FREE_DB, CLOSE, I},    {CLOSE_COMPLETE, IGN, I},
    {CLOSE_COMPLETE, IGN, I},    {STOP_CLIENT, IGN, X},  {OBX_ABORT_RSP, IGN, X},
    {IGNORE_OBX, IGN, X},        {IGNORE_OBX, IGN, X},   {CLOSE, IGN, X},
    {IGNORE_OBX, IGN, X},        {IGN, IGN, X},          {CLOSE_COMPLETE, IGN, I},
    {IGN, IGN, I},               {IGN, IGN, X},          {IGN, IGN, I},
};
constexpr const StateTbl* bta_pr_st_tbl[] = {&bta_pr_st_idle, &bta_pr_st_w4_conn, &bta_pr_st_connected,
                                             &bta_pr_st_closing};
constexpr const char* kStateNames[] = {"BTA_PR_IDLE_ST", "BTA_PR_W4_CONN_ST", "BTA_PR_CONN_ST", "BTA_PR_CLOSING_ST"};

const BD_ADDR kNoAddr = {0};

const tBTA_SYS_REG bta_pr_reg = {bta_pr_hdl_event, BTA_PrDisable};

}  // namespace

// ---- Shared helpers ----------------------------------------------------------

void bta_pr_report(tBTA_PR_CB* p_cb, uint8_t event, tBTA_PR* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

void bta_pr_run(tBTA_PR_CB* p_cb, uint16_t event) {
  // The zeroed event lets actions read any member and find null pointers. It lies on the stack, so
  // no action may keep its address.
  tBTA_PR_DATA d{};
  d.hdr.event = event;
  bta_pr_sm_execute(p_cb, event, &d);
}

// Chooses the type header of a push. For XHTML the +xml form is used if the printer listed it.
// Null means that the type is unknown, and bta_pr_send_put_req then leaves the header out.
const char* bta_pr_mime_of(const tBTA_PR_CB* p_cb) {
  if (p_cb->format == BTA_PR_OTHER_FMT) return p_cb->p_mime != nullptr && p_cb->p_mime[0] ? p_cb->p_mime : nullptr;
  if (p_cb->format == BTA_PR_XHTML_PRINT_FMT && p_cb->xhtml_xml) return bta_pr_type_hdr_xhtml_xml;
  // The comparison is also the bound of the 11-entry table, so the formats up to
  // BTA_PR_POSTSCRIPT_FMT must stay within 0 to 10.
  if (p_cb->format <= BTA_PR_POSTSCRIPT_FMT) return bta_pr_type_hdr_tbl[p_cb->format];
  if (p_cb->format == BTA_PR_IMAGE_FMT && p_cb->img_type < 2) return bta_pr_image_type_hdr_tbl[p_cb->img_type];
  return nullptr;
}

// Uses a stored result if there is one, else starts a search. Either way the answer comes as a
// message, so callers need not know which road was taken.
void bta_pr_search_current(tBTA_PR_CB* p_cb) {
  const tBTA_PR_SVC& svc = current_svc(p_cb);
  if (p_cb->op == BTA_PR_OP_PRINT && std::memcmp(p_cb->last_printer, p_cb->printer, BD_ADDR_LEN) == 0) {
    for (uint8_t i = 0; i < p_cb->found_count; ++i) {
      const tBTA_PR_FOUND& f = p_cb->found[i];
      // An imaging entry has formats 0 and so never matches; that service is searched again for
      // each print.
      if (f.service == svc.service && (f.formats & wanted_bits(p_cb)) != 0) {
        tBTA_PR_SDP_RESULT r{};
        r.scn = f.scn;
        r.formats = f.formats;
        r.bi_features = f.bi_features;
        r.bp = f.bp;
        post_sdp(r, BTA_PR_SDP_OK_EVT);
        return;
      }
    }
  }
  // A database may be left from a search whose result arrived after the request had ended.
  free_buf(&p_cb->p_db);
  p_cb->p_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(kDiscDbSize));
  if (p_cb->p_db == nullptr) {
    bta_pr_run(p_cb, BTA_PR_SDP_FAIL_EVT);
    return;
  }
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = svc.uuid;
  // Only attributes on these lists are requested, so an attribute that the take_ functions read
  // must be listed here, or it will look absent. The count n has to change with the list.
  static constexpr uint16_t kBppAttrs[] = {0x0001, 0x0004, 0x000D, 0x0350, 0x0352, 0x0354, 0x0356, 0x0358, 0x0366};
  static constexpr uint16_t kOppAttrs[] = {0x0001, 0x0004, 0x0303};
  static constexpr uint16_t kBipAttrs[] = {0x0001, 0x0004, 0x0311};
  const uint16_t* attrs = kBppAttrs;
  uint16_t n = 9;
  if (svc.service == BTA_PR_BPP_SERVICE_ID) {
    LogMsg(kDebug, "BTA_PR looking for Basic Printing service.");
  } else if (svc.service == BTA_PR_OPP_SERVICE_ID) {
    attrs = kOppAttrs;
    n = 3;
    LogMsg(kDebug, "BTA_PR looking for Object Push service.");
  } else {
    attrs = kBipAttrs;
    n = 3;
    LogMsg(kDebug, "BTA_PR looking for Basic Imaging service.");
  }
  // Set before the request, because the callback clears it and might do so before the call
  // returns.
  p_cb->sdp_pending = TRUE;
  if (!SDP_InitDiscoveryDb(p_cb->p_db, kDiscDbSize, 1, &uuid, n, attrs) ||
      !SDP_ServiceSearchAttributeRequest(p_cb->printer, p_cb->p_db, bta_pr_sdp_cback)) {
    // No callback follows a refused request; left set, the flag would make a_stop_client wait for
    // a result that does not come.
    p_cb->sdp_pending = FALSE;
    p_cb->status = BTA_PR_NO_SERVICE;
    bta_pr_run(p_cb, BTA_PR_SDP_FAIL_EVT);
  }
}

// Looks up the row for state and event, enters the new state, then runs the actions. Actions may
// call it again for nested events.
void bta_pr_sm_execute(tBTA_PR_CB* p_cb, uint16_t event, tBTA_PR_DATA* p_data) {
  // The low byte is the row number: 0x0C07 gives row 7. The test below keeps it inside the 21
  // rows.
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (ev >= BTA_PR_NUM_SM_EVTS || p_cb->state > BTA_PR_CLOSING_ST) return;
  const uint8_t old = p_cb->state;
  if (trace_on(BT_TRACE_LEVEL_DEBUG)) {
    LogMsg(kDebug, "BTA_PR Event Handler: State 0x%02x [%s], Event [0x%04x]", old, kStateNames[old], event);
  }
  const Row row = (*bta_pr_st_tbl[old])[ev];
  // The state changes before the actions, so a nested event is looked up in the new state, and a
  // state it sets is not overwritten on the way back.
  p_cb->state = row.next;
  if (row.a1 != IGN) {
    bta_pr_action[row.a1](p_cb, p_data);
    if (row.a2 != IGN) bta_pr_action[row.a2](p_cb, p_data);
  }
  if (trace_on(BT_TRACE_LEVEL_DEBUG) && p_cb->state != old) {
    LogMsg(kDebug, "BTA_PR State Change: [%s] -> [%s] after Event [0x%04x]", kStateNames[old],
           kStateNames[p_cb->state & 3], event);
  }
  note_printing(p_cb);
}

// Receives every message for the client. Enable works without the machine, and while disabled all
// else is dropped. Then the engine's events, stale partial-image answers and prints that come too
// early are sorted out, and the rest goes to the tables.
BOOLEAN bta_pr_hdl_event(BT_HDR* p_msg) {
  tBTA_PR_CB* p_cb = &bta_pr_cb;
  auto* p_data = reinterpret_cast<tBTA_PR_DATA*>(p_msg);
  const uint16_t event = p_msg->event;
  if (event == BTA_PR_API_ENABLE_EVT) {
    // A second enable must not wipe a running request: it changes nothing and only reports again,
    // to the first callback.
    if (!p_cb->enabled) {
      LogMsg(kDebug, "BTA_PR enabled.");
      *p_cb = tBTA_PR_CB{};
      p_cb->bic_handle = 3;
      p_cb->fd = -1;
      p_cb->p_cback = p_data->enable.p_cback;
      p_cb->sec_mask = p_data->enable.sec_mask;
      p_cb->app_id = p_data->enable.app_id;
      p_cb->enabled = TRUE;
      note_printing(p_cb);
    }
    bta_pr_report(p_cb, BTA_PR_ENABLE_EVT, nullptr);
    return TRUE;
  }
  // These six events carry an OBEX packet. BTA_PR_OBX_CMPL_EVT comes after them but has none, so
  // it must stay outside the range.
  const bool obx = event >= BTA_PR_OBX_CONN_RSP_EVT && event <= BTA_PR_OBX_PUT_RSP_EVT;
  if (!p_cb->enabled) {
    if (obx) free_buf(&p_data->obx.p_pkt);
    return TRUE;
  }
  // Enable was dealt with above, so what reaches this test is 0x0C16 or higher, beyond the
  // machine's last row.
  if (event >= BTA_PR_API_CANCEL_STATUS_EVT) {
    bta_bp_handle_evt(p_cb, p_msg);
    return TRUE;
  }
  // A late partial-image answer in IDLE carries no print: dropped.
  if (event == BTA_PR_API_PRINT_EVT && p_cb->state == BTA_PR_IDLE_ST && p_data->print.services == 0 &&
      p_data->print.format == 0xFF) {
    return TRUE;
  }
  // A print cannot start while another request is under way: refused at
  // once, the running one untouched. A partial-image answer goes on to the table.
  if (event == BTA_PR_API_PRINT_EVT && p_cb->state != BTA_PR_IDLE_ST && p_data->print.format != 0xFF) {
    LogMsg(kWarn, "BTA_PR busy: print refused");
    tBTA_PR d{};
    d.status = BTA_PR_FAIL;
    bta_pr_report(p_cb, BTA_PR_CLOSE_EVT, &d);
    return TRUE;
  }
  bta_pr_sm_execute(p_cb, event, p_data);
  // Catches packets that no action took, such as on a close event. An action that freed its packet
  // has also cleared the pointer, so nothing is freed twice.
  if (obx) free_buf(&p_data->obx.p_pkt);
  return TRUE;
}

// ---- API ---------------------------------------------------------------------

void BTA_PrEnable(uint8_t sec_mask, tBTA_PR_CBACK* p_cback, uint8_t app_id) {
  LogMsg(kApi, "***** BTA_PrEnable() *****");
  bta_sys_register(BTA_ID_PR, &bta_pr_reg);  // under the scheduler lock
  auto* p = bta_obx_new_msg<tBTA_PR_API_ENABLE>(BTA_PR_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->p_cback = p_cback;
  p->sec_mask = sec_mask;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_PrDisable() {
  LogMsg(kApi, "***** BTA_PrDisable() *****");
  bta_sys_deregister(BTA_ID_PR);  // its events still arrive
  post_bare(BTA_PR_API_DISABLE_EVT);
}

void BTA_PrGetCaps(const BD_ADDR bd_addr, uint32_t services) {
  LogMsg(kApi, "***** BTA_PrGetCaps() *****");
  auto* p = bta_obx_new_msg<tBTA_PR_API_GETCAPS>(BTA_PR_API_GETCAPS_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr != nullptr ? bd_addr : kNoAddr, BD_ADDR_LEN);
  p->services = services;
  bta_sys_sendmsg(p);
}

// Copies all arguments into one message, so the caller may release them on return. Room for the
// longest path follows the struct; longer names are cut there, and a MIME text is cut at 59
// characters. The result comes later as a close event.
void BTA_PrPrint(const BD_ADDR bd_addr, uint32_t services, tBTA_PR_FORMAT format, const char* p_mime,
                 const char* p_name, const tBIP_IMG_DESC* p_desc, const tBTA_PR_PRINT_PARAMS* p_params) {
  LogMsg(kApi, "***** BTA_PrPrint() *****");
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  auto* p = bta_obx_new_msg<tBTA_PR_API_PRINT>(BTA_PR_API_PRINT_EVT, max + 1u);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr != nullptr ? bd_addr : kNoAddr, BD_ADDR_LEN);
  p->p_name = reinterpret_cast<char*>(p + 1);
  std::snprintf(p->p_name, max + 1u, "%s", p_name != nullptr ? p_name : "");
  p->format = format;
  p->services = services;
  std::snprintf(p->mime, sizeof p->mime, "%s", p_mime != nullptr ? p_mime : "");
  if (p_desc != nullptr) {
    p->desc = *p_desc;
    // Points at the copy inside the message, not at the caller's struct, which may be gone when
    // the message is handled.
    p->p_desc = &p->desc;
  }
  if (p_params != nullptr) {
    p->params = *p_params;
    p->p_params = &p->params;
  }
  bta_sys_sendmsg(p);
}

void BTA_PrAuthRsp(const char* p_password, const char* p_userid) {
  LogMsg(kApi, "***** BTA_PrAuthRsp() *****");
  auto* p = bta_obx_new_msg<tBTA_PR_API_AUTHRSP>(BTA_PR_API_AUTHRSP_EVT);
  if (p == nullptr) return;
  if (p_password != nullptr) {
    // Longer texts are cut to 16 characters here and 30 below. No ending zero is stored, because
    // the length travels with the text.
    p->password_len = static_cast<uint8_t>(strnlen(p_password, sizeof p->password));
    std::memcpy(p->password, p_password, p->password_len);
  }
  if (p_userid != nullptr) {
    p->userid_len = static_cast<uint8_t>(strnlen(p_userid, sizeof p->userid));
    std::memcpy(p->userid, p_userid, p->userid_len);
  }
  bta_sys_sendmsg(p);
}

// Has no effect when idle. During a search the close is reported only once the search has ended.
void BTA_PrAbort() {
  LogMsg(kApi, "***** BTA_PrAbort() *****");
  post_bare(BTA_PR_API_CLOSE_EVT);
}

// Borrows the print event to answer a request for a partial image. The handler tells it from a
// real print by the format; with a null name the answer carries none.
void BTA_PrPartialImageRsp(const char* p_name) {
  LogMsg(kApi, "***** BTA_PrPartialImageRsp() *****");
  if (!kUseBip) return;
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  auto* p = bta_obx_new_msg<tBTA_PR_API_PRINT>(BTA_PR_API_PRINT_EVT, max + 1u);
  if (p == nullptr) return;
  p->format = 0xFF;  // marks the answer: no print comes with it
  if (p_name != nullptr) {
    p->p_name = reinterpret_cast<char*>(p + 1);
    std::snprintf(p->p_name, max + 1u, "%s", p_name);
  }
  bta_sys_sendmsg(p);
}

void BTA_PrRefObjRsp(const char* p_name) {
  LogMsg(kApi, "***** BTA_PrRefObjRsp() *****");
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  auto* p = bta_obx_new_msg<tBTA_PR_API_REF_OBJ_RSP>(BTA_PR_API_REF_OBJ_RSP_EVT, max + 1u);
  if (p == nullptr) return;
  if (p_name != nullptr) {
    p->p_name = reinterpret_cast<char*>(p + 1);
    std::snprintf(p->p_name, max + 1u, "%s", p_name);
  }
  bta_sys_sendmsg(p);
}

bool BTA_PrPrinting() { return bta_pr_printing; }

void BTA_PrCancelBpStatus() {
  LogMsg(kApi, "***** BTA_PrCancelBpStatus() *****");
  post_bare(BTA_PR_API_CANCEL_STATUS_EVT);
}

// ---- Format parse and version check --------------------------------------------

void bta_pr_get_xhtml_doc_fmts(char* p_text, uint16_t len, tBTA_PR_XHTML_PARSE* p_out) {
  *p_out = tBTA_PR_XHTML_PARSE{};
  // Splits a comma-separated list of types, turns the known ones into mask bits and collects the
  // others. The text is changed to lower case in place, so it must be writable.
  uint16_t n = 0;
  for (; n < len && p_text[n] != '\0'; ++n) p_text[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(p_text[n])));
  const char* rec[5] = {};
  uint16_t rec_len[5] = {};
  int nrec = 0;
  uint16_t i = 0;
  while (i < n) {
    while (i < n && (p_text[i] == ',' || p_text[i] == ' ')) ++i;
    const uint16_t start = i;
    while (i < n && p_text[i] != ',') ++i;
    const uint16_t elen = static_cast<uint16_t>(i - start);
    if (elen == 0) continue;
    const std::string_view e(p_text + start, elen);
    bool hit = false;
    // Matches by prefix, so text after the type does not matter. The first hit wins: a calendar
    // type sets bit 2 and never bit 3, whose text is the same.
    for (uint8_t k = 0; k < 11 && !hit; ++k) {
      if (e.starts_with(bta_pr_type_hdr_tbl[k])) {
        p_out->mask |= 1u << k;
        // The +xml type begins with the plain one and so lands on entry 0; this second test tells
        // them apart.
        if (k == 0 && e.starts_with(bta_pr_type_hdr_xhtml_xml)) p_out->xhtml_xml = TRUE;
        hit = true;
      }
    }
    for (uint8_t k = 0; k < 2 && !hit; ++k) {
      const std::string_view t = bta_pr_image_type_hdr_tbl[k];
      if (!e.starts_with(t)) continue;
      p_out->mask |= 1u << (24 + k);
      hit = true;
      if (e.size() > t.size() && e[t.size()] == ':') {
        char* ver = k == 0 ? p_out->jpeg_ver : p_out->gif_ver;
        // "image/gif:89a" sets bit 25 and stores "89a". At most six characters are taken, leaving
        // the seventh for the ending zero.
        const std::string_view v = e.substr(t.size() + 1, 6);
        std::memcpy(ver, v.data(), v.size());
        ver[v.size()] = '\0';
      }
    }
    if (!hit) {
      p_out->mask |= BTA_PR_OTHER_TYPES_MASK;
      // Only the first five unknown types are kept, each cut to 64 characters, though the mask bit
      // is set for all. With commas and the zero the list needs up to 325 bytes.
      if (nrec < 5) {
        rec[nrec] = p_text + start;
        rec_len[nrec] = elen < 64 ? elen : 64;
        ++nrec;
      }
    }
  }
  size_t at = 0;
  // Written from last to first: "a/x,b/y" comes out as "b/y,a/x".
  for (int k = nrec - 1; k >= 0; --k) {
    if (at != 0) p_out->others[at++] = ',';
    std::memcpy(p_out->others + at, rec[k], rec_len[k]);
    at += rec_len[k];
  }
  p_out->others[at] = '\0';
}

// Compares the three version characters that follow "GIF" in the file with the printer's. For a
// printer with "87a" a file marked "89a" fails at '9' over '7'; with "89a" a file marked "87a"
// passes. With no version to compare, or a file too short to hold one, the answer is true.
bool bta_pr_gif_version_ok(const uint8_t* p_head, uint16_t len, const char* p_printer_ver) {
  if (p_printer_ver == nullptr) return true;
  for (uint16_t k = 0; k < 3; ++k) {
    if (p_printer_ver[k] == '\0') return true;
    if (3u + k >= len) return true;
    // The printer's text was put in lower case by the parser, so the file's character is lowered
    // too.
    const char f = static_cast<char>(std::tolower(p_head[3 + k]));
    if (f > p_printer_ver[k]) return false;
  }
  return true;
}
