// The phonebook access server's actions: session handling, GET of
// phonebooks, cards and listings, SETPATH, the access requests and the
// database task's answers.
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/utl_cod.h"
#include "obex/goep_api.h"
#include "profiles/pbs/bta_pbs_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kApi = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

constexpr uint8_t kSecServicePbap = 41;
constexpr uint16_t kPsmRfcomm = 3;
constexpr uint16_t kUuidPse = 0x112F;
constexpr uint16_t kUuidPbap = 0x1130;
constexpr uint16_t kAttrSupportedRepositories = 0x0314;
constexpr uint16_t kServiceObjectTransfer = 0x1000;
constexpr uint16_t kObxMtu = 8065;
constexpr uint16_t kPktSize = 8106;
constexpr uint8_t kUintType = 1;
// Stands in obj_size until the database's open answer brings the real size.
constexpr uint32_t kUnknownLen = 0xFFFFFFFF;
// Scratch space for one listing line; bta_pbs_add_list_entry leaves out any piece that would not
// fit in it.
constexpr uint16_t kLineBufSize = 4112;

constexpr uint8_t kPseTarget[16] = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                    0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
constexpr char kTypeListing[] = "x-bt/vcard-listing";
constexpr char kTypePhonebook[] = "x-bt/phonebook";
constexpr char kTypeVcard[] = "x-bt/vcard";
// The lengths of this head and the tail below are what start_body sets aside in a packet, so
// changing either text changes how many entries fit.
constexpr char kListHead[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE vcard-listing SYSTEM \"vcard-listing.dtd\">\n"
    "<vCard-listing version=\"1.0\">\n";
static_assert(sizeof(kListHead) - 1 == 104);
constexpr char kListTail[] = "</vCard-listing>";
static_assert(sizeof(kListTail) - 1 == 16);

uint16_t max_name() { return p_bta_fs_cfg->max_file_len; }
uint16_t max_path() { return p_bta_fs_cfg->max_path_len; }
char sep() { return static_cast<char>(p_bta_fs_cfg->path_separator); }

void report(tBTA_PBS_CB* p_cb, tBTA_PBS_EVT event, tBTA_PBS* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}
// Clears the caller's pointer as well, so cleanup paths may run over the same field twice without
// a double free.
void free_buf(char** pp) {
  if (*pp != nullptr) {
    GKI_freebuf(*pp);
    *pp = nullptr;
  }
}
void free_pkt(BT_HDR** pp) {
  if (*pp != nullptr) {
    GKI_freebuf(*pp);
    *pp = nullptr;
  }
}
// Moves the packet out of the message. Whoever calls this must free it, and later code that looks
// at the message finds null instead of a stale pointer.
BT_HDR* take_pkt(tBTA_PBS_DATA* p_data) {
  BT_HDR* p = p_data->obx_evt.p_pkt;
  p_data->obx_evt.p_pkt = nullptr;
  return p;
}
const tBTA_PBS_CO_IF* co() { return bta_pbs_co_if(); }

// folder, separator, name into `out`; the caller checked that it fits.
void join(char* out, const char* folder, const char* name) {
  // The result needs both lengths plus a separator and a terminator: "/pbap" and "telecom" take 5
  // + 1 + 7 + 1 = 14 bytes.
  const size_t fl = std::strlen(folder), nl = std::strlen(name);
  std::memmove(out, folder, fl);
  out[fl] = sep();
  std::memmove(out + fl + 1, name, nl);
  out[fl + 1 + nl] = '\0';
}

// Reads a big-endian value: 0x01 0x2C gives 300. A parameter shorter than two bytes counts as
// missing and yields the caller's default.
uint16_t be16(const uint8_t* p, uint16_t len, uint16_t absent) {
  if (p == nullptr || len < 2) return absent;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Common end of every GET. It releases the packet and the database object, tells the application
// the outcome and resets the per-operation fields. It leaves cout_active alone, so callers must
// make sure that no call-out is still using the packet.
void bta_pbs_clean_getput(tBTA_PBS_CB* p_cb, BOOLEAN failed) {
  free_pkt(&p_cb->p_pkt);
  if (p_cb->obj_handle >= 0) {
    co()->close(p_cb->obj_handle);
    p_cb->obj_handle = -1;
  }
  // Only an operation that had really started is reported. Callers that refuse a request with
  // obx_oper at none therefore cause no completion event.
  if (p_cb->obx_oper != BTA_PBS_OPER_NONE) {
    tBTA_PBS d{};
    d.obj.p_name = p_cb->p_path != nullptr ? p_cb->p_path : const_cast<char*>("");
    d.obj.operation = p_cb->obx_oper;
    d.obj.status = failed ? 1 : 0;
    report(p_cb, BTA_PBS_OPER_CMPL_EVT, &d);
  }
  // The names are freed after the report because the event's p_name points into p_path.
  free_buf(&p_cb->p_name);
  free_buf(&p_cb->p_path);
  p_cb->obj_size = kUnknownLen;
  p_cb->obx_oper = BTA_PBS_OPER_NONE;
  p_cb->obj_type = BTA_PBS_NONE;
  p_cb->bytes_left = 0;
  p_cb->acc_active = 0;
  p_cb->aborting = FALSE;
  p_cb->last_entry = FALSE;
  p_cb->entry_held = FALSE;
  p_cb->vlist_index_only = FALSE;
  p_cb->p_size = nullptr;
  p_cb->getfilter = tBTA_PBS_GET_PARAMS{};
  p_cb->vlist = tBTA_PBS_VLIST_PARAMS{};
  p_cb->vlist_entry = tBTA_PBS_VLIST_ENTRY{};
}

// Suspends the request until the application answers. The packet and path stay in the control
// block meanwhile, and bta_pbs_api_accessrsp picks the operation up again.
void bta_pbs_req_app_access(tBTA_PBS_CB* p_cb, tBTA_PBS_OPER oper) {
  LogMsg(kApi, "ACCESS REQ: [%s]", p_cb->p_path != nullptr ? p_cb->p_path : "");
  // Recorded before the callback runs, so that the answer can be matched against it.
  p_cb->acc_active = oper;
  tBTA_PBS d{};
  d.access.p_name = p_cb->p_path;
  if (const char* dev = BTM_SecReadDevName(p_cb->bd_addr); dev != nullptr)
    std::snprintf(d.access.dev_name, sizeof d.access.dev_name, "%s", dev);
  d.access.oper = oper;
  std::memcpy(d.access.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  report(p_cb, BTA_PBS_ACCESS_EVT, &d);
}

// Pulls: the packet goes out; anything but Continue ends the operation.
void bta_pbs_get_file_rsp(tBTA_PBS_CB* p_cb, uint8_t rsp, uint16_t num_read) {
  if (rsp == OBX_RSP_CONTINUE || rsp == OBX_RSP_OK) {
    // The offset was zeroed when this packet's body was started, so after the addition it is the
    // number of body bytes in the packet.
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + num_read);
    // A short read is legal and only logged; the packet goes out with what was read and the peer's
    // next GET fetches more.
    if (rsp == OBX_RSP_CONTINUE && num_read < p_cb->bytes_left)
      LogMsg(kWarn, "PBS Read: Requested (0x%04x), Read In (0x%04x)", p_cb->bytes_left, num_read);
    if (p_cb->p_pkt != nullptr && num_read > 0)
      OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, p_cb->offset, rsp == OBX_RSP_OK);
    BT_HDR* p = p_cb->p_pkt;
    // The packet is handed to OBX, so the field is cleared first; otherwise bta_pbs_clean_getput
    // would free it a second time.
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, rsp, p);
    if (rsp == OBX_RSP_OK) bta_pbs_clean_getput(p_cb, FALSE);
  } else {
    // Clearing the operation first keeps bta_pbs_clean_getput from reporting a completion, so a
    // refused or failed pull ends without that event.
    p_cb->obx_oper = BTA_PBS_OPER_NONE;
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, rsp, p);
    bta_pbs_clean_getput(p_cb, TRUE);
  }
}

// Reuses the packet already held, because application parameters may have been written to it
// before the body is started. False means no buffer could be had, and the caller must answer the
// peer itself.
bool ensure_pkt(tBTA_PBS_CB* p_cb) {
  if (p_cb->p_pkt == nullptr) p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, kPktSize);
  return p_cb->p_pkt != nullptr;
}

// Runs in two phases told apart by obx_oper. With none set it builds the path and asks for access;
// once the object is open it is called again, from bta_pbs_ci_open_act and for each further GET,
// to read the next piece. The name matters only in the first phase.
void bta_pbs_proc_get_file(tBTA_PBS_CB* p_cb, const char* p_name, tBTA_PBS_OPER oper) {
  if (!ensure_pkt(p_cb)) {
    bta_pbs_get_file_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, 0);
    return;
  }
  if (p_cb->obx_oper != BTA_PBS_OPER_NONE) {
    p_cb->offset = 0;
    p_cb->bytes_left = 0;
    p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &p_cb->bytes_left);
    // The read fills p_start, which lies inside p_pkt, and its answer comes later as an event.
    // While this flag is set, abort and close must not free the packet.
    p_cb->cout_active = TRUE;
    co()->read(p_cb->obj_handle, p_cb->obx_oper, p_cb->p_start, p_cb->bytes_left);
    return;
  }
  if (p_cb->p_path == nullptr) p_cb->p_path = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_path() + 1)));
  // A single card is looked up in the folder chosen by SETPATH, but a phonebook name such as
  // "telecom/pb.vcf" is always taken from the root.
  const char* base = oper == BTA_PBS_OPER_PULL_VCARD_ENTRY ? p_cb->p_workdir : p_cb->p_rootpath;
  // Root "/pbap" and "telecom/pb.vcf" need 5 + 1 + 14 = 20 characters, which may not exceed the
  // path limit. A card pull without a name arrives here as null and is refused too.
  if (p_cb->p_path == nullptr || p_name == nullptr ||
      std::strlen(base) + 1 + std::strlen(p_name) > max_path()) {
    bta_pbs_get_file_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, 0);
    return;
  }
  join(p_cb->p_path, base, p_name);
  LogMsg(kEvent, oper == BTA_PBS_OPER_PULL_VCARD_ENTRY ? "PBS PULL VCARD ENTRY: Name [%s]" : "PBS PULL PB : Name [%s]",
         p_cb->p_path);
  // Set before asking, so that the open answer finds the operation and the next call goes to the
  // read phase.
  p_cb->obx_oper = oper;
  bta_pbs_req_app_access(p_cb, oper);
}

// Sends the listing packet for every outcome: the entry count alone, a full packet with more to
// come, the last packet with its closing tag, or an error. All but the second end the operation.
void bta_pbs_end_of_list(tBTA_PBS_CB* p_cb, uint8_t rsp) {
  if (p_cb->vlist_index_only && (rsp == OBX_RSP_CONTINUE || rsp == OBX_RSP_OK)) {
    if (rsp == OBX_RSP_CONTINUE) LogMsg(kWarn, "bta_pbs_end_of_list: index ONLY, but received OBX_RSP_CONTINUE??");
    if (p_cb->p_size != nullptr) {
      // Fills in, high byte first, the two bytes left open when the packet was started: 300
      // entries become 0x01 0x2C. They lie inside p_pkt, so this must happen before the packet is
      // sent.
      p_cb->p_size[0] = static_cast<uint8_t>(p_cb->num_vlist_idxs >> 8);
      p_cb->p_size[1] = static_cast<uint8_t>(p_cb->num_vlist_idxs);
    }
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, p);
    bta_pbs_clean_getput(p_cb, FALSE);
  } else if (rsp == OBX_RSP_CONTINUE && p_cb->p_pkt != nullptr) {
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, p_cb->offset, FALSE);
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, p);
  } else if (rsp == OBX_RSP_OK && p_cb->p_pkt != nullptr) {
    // Always fits, because start_body took these 16 bytes off the room offered to entries.
    std::memcpy(p_cb->p_start + p_cb->offset, kListTail, sizeof(kListTail) - 1);
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + sizeof(kListTail) - 1);
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, p_cb->offset, TRUE);
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, p);
    bta_pbs_clean_getput(p_cb, FALSE);
  } else {
    free_pkt(&p_cb->p_pkt);
    // OK or Continue without a packet cannot be carried out, so the peer gets an internal error;
    // any other code is passed on unchanged.
    OBX_GetRsp(p_cb->obx_handle,
               rsp == OBX_RSP_OK || rsp == OBX_RSP_CONTINUE ? static_cast<uint8_t>(OBX_RSP_INTERNAL_SERVER_ERROR) : rsp,
               nullptr);
    bta_pbs_clean_getput(p_cb, TRUE);
  }
}

// One card line in the body: OK written, Continue no room (the entry is
// held), Internal Server Error without a scratch buffer.
uint8_t bta_pbs_add_list_entry(tBTA_PBS_CB* p_cb) {
  // A count-only query writes no lines; bta_pbs_ci_vlist_act has already counted the entry.
  if (p_cb->vlist_index_only) return OBX_RSP_OK;
  // The line is built aside and copied only when it fits, so an entry is never split between two
  // packets.
  auto* line = static_cast<char*>(GKI_getbuf(kLineBufSize));
  if (line == nullptr) return OBX_RSP_INTERNAL_SERVER_ERROR;
  size_t n = 0;
  auto put = [&](const char* s) {
    const size_t l = std::strlen(s);
    if (n + l < kLineBufSize) {
      std::memcpy(line + n, s, l);
      n += l;
    }
  };
  put(" <card handle = \"");
  put(p_cb->vlist_entry.handle);
  put("\" name = \"");
  // Bounded by the field size, since a name that fills the field need not have a terminator.
  const size_t name_len = strnlen(p_cb->vlist_entry.name, sizeof p_cb->vlist_entry.name);
  for (size_t i = 0; i < name_len; i++) {
    const char c = p_cb->vlist_entry.name[i];
    // Characters with a meaning in XML are replaced by entities, which lengthens the line: A&B
    // takes 7 characters instead of 3. That is why the room is checked after the line is built.
    switch (c) {
      case '"': put("&quot;"); break;
      case '&': put("&amp;"); break;
      case '\'': put("&#039;"); break;
      case '<': put("&lt;"); break;
      case '>': put("&gt;"); break;
      default: {
        const char one[2] = {c, '\0'};
        put(one);
      }
    }
  }
  put("\"/>\n");
  uint8_t rsp = OBX_RSP_CONTINUE;
  // bytes_left already excludes the closing tag, so a line that exactly fills it still leaves room
  // for the end of the list.
  if (n <= p_cb->bytes_left) {
    std::memcpy(p_cb->p_start + p_cb->offset, line, n);
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + n);
    p_cb->bytes_left = static_cast<uint16_t>(p_cb->bytes_left - n);
    rsp = OBX_RSP_OK;
  }
  GKI_freebuf(line);
  return rsp;
}

void start_body(tBTA_PBS_CB* p_cb, bool head) {
  p_cb->offset = 0;
  p_cb->bytes_left = 0;
  p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &p_cb->bytes_left);
  // Room is kept for the closing tag (and the head of the first packet).
  const uint16_t reserve = static_cast<uint16_t>((head ? sizeof(kListHead) - 1 : 0) + sizeof(kListTail) - 1);
  // With 8000 bytes offered, the first packet leaves 8000 - 104 - 16 = 7880 for entries and a
  // later one 7984. The clamp keeps the unsigned subtraction from wrapping when there is less room
  // than the reserve.
  p_cb->bytes_left = p_cb->bytes_left > reserve ? static_cast<uint16_t>(p_cb->bytes_left - reserve) : 0;
  if (head) {
    std::memcpy(p_cb->p_start, kListHead, sizeof(kListHead) - 1);
    p_cb->offset = sizeof(kListHead) - 1;
  }
}

// Asks the database for one entry, which is written into vlist_entry. The answer arrives in
// bta_pbs_ci_vlist_act, which asks again until the packet is full or the list ends.
void ask_entry(tBTA_PBS_CB* p_cb, BOOLEAN first) {
  p_cb->cout_active = TRUE;
  co()->getvlist(p_cb->p_path, &p_cb->vlist, first, &p_cb->vlist_entry);
}

// Called at three points of a listing. Without a path it builds one and asks for access; with a
// path but no operation it starts the first packet; with the operation running it continues in a
// new packet.
void bta_pbs_getvlist(tBTA_PBS_CB* p_cb, const char* p_name) {
  if (p_cb->p_path == nullptr) {
    p_cb->p_path = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_path() + 1)));
    // Without a name the listing covers the current folder itself, and no separator is counted in
    // the length.
    const bool named = p_name != nullptr && p_name[0] != '\0';
    const size_t need = std::strlen(p_cb->p_workdir) + (named ? 1 + std::strlen(p_name) : 0);
    if (p_cb->p_path == nullptr || need > max_path() || !ensure_pkt(p_cb)) {
      OBX_GetRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
      bta_pbs_clean_getput(p_cb, TRUE);
      return;
    }
    if (named)
      join(p_cb->p_path, p_cb->p_workdir, p_name);
    else
      std::snprintf(p_cb->p_path, max_path() + 1u, "%s", p_cb->p_workdir);
    bta_pbs_req_app_access(p_cb, BTA_PBS_OPER_PULL_VCARD_LIST);
    return;
  }
  if (p_cb->obx_oper == BTA_PBS_OPER_NONE) {
    p_cb->vlist_index_only = FALSE;
    // A requested count of zero asks for the number of entries only. The missed-call folder also
    // carries its count of new missed calls, whether or not entries are wanted.
    if (p_cb->vlist.max_count == 0 || p_cb->obj_type == BTA_PBS_MCH) {
      uint16_t room = 0;
      uint8_t* p = OBX_AddByteStrStart(p_cb->p_pkt, &room);
      uint16_t n = 0;
      // The size parameter takes four bytes: tag, length and a two-byte value.
      if (p != nullptr && p_cb->vlist.max_count == 0 && room >= 4) {
        p[n++] = BTA_PBS_TAG_PB_SIZE;
        p[n++] = 2;
        // The count is not known yet; bta_pbs_end_of_list writes it here once all entries have
        // been seen.
        p_cb->p_size = p + n;
        p[n++] = 0;
        p[n++] = 0;
        p_cb->num_vlist_idxs = 0;
        p_cb->vlist_index_only = TRUE;
        // The request's zero is replaced by the maximum and the offset by 0, so that the database
        // walks the whole folder and every entry is counted.
        p_cb->vlist.max_count = BTA_PBS_MAX_LIST_COUNT;
        p_cb->vlist.start_offset = 0;
        LogMsg(kEvent, "PBS Get Vcard List: Name [p_stream = 0x%07x] (Indexes Only)",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_cb->p_pkt) & 0xFFFFFFF));
      }
      if (p != nullptr && p_cb->obj_type == BTA_PBS_MCH && room >= n + 3) {
        uint16_t size = 0, missed = 0;
        co()->getpbinfo(BTA_PBS_OPER_PULL_VCARD_LIST, BTA_PBS_MCH, &size, &missed);
        p[n++] = BTA_PBS_TAG_NEW_MISSED_CALLS;
        p[n++] = 1;
        // The parameter has a single byte, so 300 missed calls are sent as 255.
        p[n++] = static_cast<uint8_t>(missed > 0xFF ? 0xFF : missed);
      }
      // The parameters were written in place through p, so only their total length is passed: 4, 3
      // or 7 bytes.
      if (p != nullptr && n > 0) OBX_AddByteStrHdr(p_cb->p_pkt, OBX_HI_APP_PARMS, nullptr, n);
    }
    if (!p_cb->vlist_index_only) {
      start_body(p_cb, true);
      LogMsg(kEvent, "PBS Get Vcard List: Name [%s]", p_cb->p_path);
    }
    // Marks the listing as running; from now on a further GET takes the continuation path below.
    p_cb->obx_oper = BTA_PBS_OPER_PULL_VCARD_LIST;
    ask_entry(p_cb, TRUE);
    return;
  }
  // A further GET of a running listing.
  if (!ensure_pkt(p_cb)) {
    bta_pbs_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  if (!p_cb->vlist_index_only) {
    start_body(p_cb, false);
    LogMsg(kEvent, "PBS Get Vcard List: Name [%s] continue", p_cb->p_path);
  }
  uint8_t rsp = OBX_RSP_OK;
  // The entry that did not fit in the previous packet is still in vlist_entry and must go out
  // first, since asking for the next one would overwrite it.
  if (p_cb->entry_held) {
    rsp = bta_pbs_add_list_entry(p_cb);
    if (rsp == OBX_RSP_CONTINUE) {
      // A line longer than a whole packet can never go out.
      bta_pbs_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
      return;
    }
    p_cb->entry_held = FALSE;
  }
  if (rsp != OBX_RSP_OK) {
    bta_pbs_end_of_list(p_cb, rsp);
  } else if (p_cb->last_entry) {
    p_cb->last_entry = FALSE;
    bta_pbs_end_of_list(p_cb, OBX_RSP_OK);
  } else {
    ask_entry(p_cb, FALSE);
  }
}

// The first triplet with the tag; absent when the lengths run past the end.
const uint8_t* find_param(hvp::ByteReader r, uint8_t tag, uint16_t* p_len) {
  // Walks tag, length, value triplets. In 01 01 00 04 02 00 0A a search for tag 4 skips three
  // bytes and returns a pointer to 00 0A with length 2. The pointer lies inside the header, so it
  // is valid only as long as the packet.
  while (r.remaining() >= 2) {
    const uint8_t t = r.u8();
    const uint8_t len = r.u8();
    auto v = r.view(len);
    if (!r.ok()) return nullptr;
    if (t == tag) {
      *p_len = len;
      return v.data();
    }
  }
  return nullptr;
}

// A Name header longer than a name may be is refused, not cut.
bool name_too_long(BT_HDR* p_pkt) {
  // 0xFFFF means that there is no Name header, which is allowed. The limit counts two bytes per
  // UTF-16 unit, the terminator and three bytes of header: for 255 characters it is 256 * 2 + 3 =
  // 515.
  const uint16_t len = OBX_ReadHdrLen(p_pkt, OBX_HI_NAME);
  return len != 0xFFFF && len > (max_name() + 1u) * 2u + 3u;
}

// Maps a name to its repository by exact, case-sensitive comparison: "telecom/mch.vcf" with the
// prefix form, plain "mch" without it. Anything else gives none, and callers decide what that
// means.
tBTA_PBS_OBJ_TYPE kind_of(const char* p, bool with_prefix) {
  static constexpr std::pair<const char*, tBTA_PBS_OBJ_TYPE> kinds[] = {
      {"pb", BTA_PBS_PB}, {"ich", BTA_PBS_ICH}, {"och", BTA_PBS_OCH}, {"mch", BTA_PBS_MCH}, {"cch", BTA_PBS_CCH}};
  for (const auto& [name, kind] : kinds) {
    char full[24];
    std::snprintf(full, sizeof full, with_prefix ? "telecom/%s.vcf" : "%s", name);
    if (std::strcmp(p, full) == 0) return kind;
  }
  return BTA_PBS_NONE;
}

// Ends a SETPATH that was taken up, whether it succeeded, failed or was denied. The application
// hears first, because its event points into p_path; then the buffers are freed and the peer is
// answered.
void setpath_done(tBTA_PBS_CB* p_cb, uint8_t rsp) {
  tBTA_PBS d{};
  d.obj.p_name = p_cb->p_path != nullptr ? p_cb->p_path : const_cast<char*>("");
  d.obj.operation = BTA_PBS_OPER_SET_PB;
  d.obj.status = rsp == OBX_RSP_OK ? 0 : 1;
  report(p_cb, BTA_PBS_OPER_CMPL_EVT, &d);
  p_cb->obx_oper = BTA_PBS_OPER_NONE;
  p_cb->acc_active = 0;
  free_buf(&p_cb->p_name);
  free_buf(&p_cb->p_path);
  OBX_SetPathRsp(p_cb->obx_handle, rsp, nullptr);
}

// Moves up or to the root at once, without asking the application. For a step down it only checks
// the folder and leaves the candidate in p_path; the current folder changes after access is
// granted.
uint8_t bta_pbs_chdir(tBTA_PBS_CB* p_cb, BOOLEAN backup) {
  if (backup) {
    if (std::strcmp(p_cb->p_workdir, p_cb->p_rootpath) == 0) return OBX_RSP_NOT_FOUND;
    char* last = std::strrchr(p_cb->p_workdir, sep());
    // The cut may not reach into the root. With root "/pbap", "/pbap/telecom" has its last
    // separator at index 5, which is allowed and leaves "/pbap".
    if (last == nullptr || last < p_cb->p_workdir + std::strlen(p_cb->p_rootpath)) return OBX_RSP_NOT_FOUND;
    *last = '\0';
    p_cb->obj_type = BTA_PBS_NONE;
    LogMsg(kDebug, "PBS: SET NEW PATH [%s]", p_cb->p_workdir);
    return OBX_RSP_OK;
  }
  const char* name = p_cb->p_name;
  // An empty or missing name leads back to the root.
  if (name[0] == '\0') {
    std::snprintf(p_cb->p_workdir, max_path() + 1u, "%s", p_cb->p_rootpath);
    p_cb->obj_type = BTA_PBS_NONE;
    LogMsg(kDebug, "PBS: Setting current path to ROOT");
    return OBX_RSP_OK;
  }
  // The 2 covers the separator and the terminator.
  if (std::strlen(p_cb->p_workdir) + std::strlen(name) + 2 > max_path()) return OBX_RSP_INTERNAL_SERVER_ERROR;
  static constexpr const char* kFolders[] = {"pb", "telecom", "ich", "och", "mch", "cch", "SIM1"};
  bool known = false;
  for (const char* f : kFolders) known = known || std::strcmp(name, f) == 0;
  // Only these exact names are accepted, so a name containing a separator or dots is turned down
  // before a path is built from it.
  if (!known) return OBX_RSP_BAD_REQUEST;
  join(p_cb->p_path, p_cb->p_workdir, name);
  BOOLEAN is_dir = FALSE;
  // The folder must also exist as a directory in the file system.
  if (bta_fs_co_if()->access(p_cb->p_path, 0, &is_dir, p_cb->app_id) != BTA_FS_CO_OK || !is_dir)
    return OBX_RSP_NOT_FOUND;
  return OBX_RSP_CONTINUE;  // the access answer completes the change
}

// Publishes the service record with the server's channel. A failure is only logged:
// bta_pbs_api_enable carries on, and the server keeps listening without a record.
void bta_pbs_sdp_register(tBTA_PBS_CB* p_cb, const char* p_name) {
  if (GOEP_Register(p_name, &p_cb->sdp_handle, p_cb->scn, 1, &kUuidPse, kUuidPbap, 0x0101) != 0) {
    if (p_cb->sdp_handle == 0)
      LogMsg(kWarn, "PBS SDP: Unable to register PBS Service");
    else
      LogMsg(kError, "bta_pbs_sdp_register FAILED");
    return;
  }
  const uint8_t repos = p_bta_pbs_cfg->supported_repositories;
  SDP_AddAttribute(p_cb->sdp_handle, kAttrSupportedRepositories, kUintType, 1, &repos);
  bta_sys_add_uuid(kUuidPse);
  LogMsg(kDebug, "PBS:  SDP Registered (handle 0x%08x)", p_cb->sdp_handle);
}

}  // namespace

// Leaves p_len untouched when the tag is not found, so test the returned pointer and not the
// length.
const uint8_t* bta_pbs_find_app_param(const uint8_t* p_hdr, uint16_t hdr_len, uint8_t tag, uint16_t* p_len) {
  if (p_hdr == nullptr || p_len == nullptr || hdr_len == 0) return nullptr;
  return find_param(hvp::ByteReader(p_hdr, hdr_len), tag, p_len);
}

const uint8_t* bta_pbs_read_app_params(BT_HDR* p_pkt, uint8_t tag, uint16_t* p_len) {
  uint8_t* p = nullptr;
  uint16_t len = 0;
  *p_len = 0;
  if (p_pkt == nullptr || !OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &p, &len, 0)) return nullptr;
  return bta_pbs_find_app_param(p, len, tag, p_len);
}

// Starts the server from an empty control block. Paths, channel and security level are set up
// before OBX_StartServer, because a client may connect once that has succeeded.
void bta_pbs_api_enable(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  const tBTA_PBS_API_ENABLE& e = p_data->api_enable;
  std::memset(static_cast<void*>(p_cb), 0, sizeof(*p_cb));
  const uint16_t plen = static_cast<uint16_t>(max_path() + 1);
  // One buffer serves both paths. With a limit of 255 each half is 256 bytes: the root comes first
  // and the current folder starts at byte 256. Only p_rootpath may be freed.
  p_cb->p_rootpath = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(2 * plen)));
  if (p_cb->p_rootpath == nullptr) {
    LogMsg(kError, "Not enough Resources to run PBS Server");
    tBTA_PBS d{};
    d.enable.status = 1;
    // Calls the application's callback from the message, as the control block does not hold it
    // yet.
    if (e.p_cback != nullptr) e.p_cback(BTA_PBS_ENABLE_EVT, &d);
    return;
  }
  p_cb->p_workdir = p_cb->p_rootpath + plen;
  p_cb->p_cback = e.p_cback;
  p_cb->app_id = e.app_id;
  p_cb->auth_enabled = e.auth_enabled;
  p_cb->realm_len = e.realm_len;
  std::memcpy(p_cb->realm, e.realm, e.realm_len);
  p_cb->scn = BTM_AllocateSCN();
  // The wipe left 0, which bta_pbs_clean_getput would take for an open object; -1 means none.
  p_cb->obj_handle = -1;
  p_cb->obj_size = kUnknownLen;
  std::snprintf(p_cb->p_rootpath, plen, "%s", e.p_root_path);
  std::snprintf(p_cb->p_workdir, plen, "%s", e.p_root_path);
  BTM_SetSecurityLevel(FALSE, e.servname, kSecServicePbap, e.sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, p_cb->scn);
  tOBX_TARGET target{};
  target.len = sizeof kPseTarget;
  std::memcpy(target.target, kPseTarget, sizeof kPseTarget);
  tOBX_START_PARAMS sp{};
  sp.p_target = &target;
  sp.p_cback = bta_pbs_obx_cback;
  sp.mtu = kObxMtu;
  sp.scn = p_cb->scn;
  sp.authenticate = e.auth_enabled;
  sp.auth_option = p_bta_pbs_cfg->userid_req ? 1 : 0;
  sp.realm_charset = p_bta_pbs_cfg->realm_charset;
  sp.p_realm = p_cb->realm;
  sp.realm_len = p_cb->realm_len;
  const tOBX_STATUS st = OBX_StartServer(&sp, &p_cb->obx_handle);
  if (st != OBX_SUCCESS) {
    LogMsg(kError, "OBX_StartServer returns error (%d)", st);
  } else {
    // Reached only when OBX accepted the server. After a failure the state keeps the zero from the
    // wipe, and no class-of-device bit or service record is set.
    p_cb->state = BTA_PBS_LISTEN_ST;
    tUTL_COD cod{};
    cod.service = kServiceObjectTransfer;
    utl_set_device_class(&cod, UTL_SET_COD_SERVICE_CLASS);
    bta_pbs_sdp_register(p_cb, e.servname);
    LogMsg(kDebug, "PBS: server channel %d", p_cb->scn);
  }
  // The enable event says whether the server runs.
  tBTA_PBS d{};
  d.enable.status = st == OBX_SUCCESS ? 0 : 1;
  report(p_cb, BTA_PBS_ENABLE_EVT, &d);
}

// Undoes the enable. The cleanup runs first, so that an operation in progress is still reported to
// the application as failed while its path exists.
void bta_pbs_api_disable(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA*) {
  bta_pbs_clean_getput(p_cb, TRUE);
  OBX_StopServer(p_cb->obx_handle);
  if (p_cb->sdp_handle != 0) SDP_DeleteRecord(p_cb->sdp_handle);
  p_cb->sdp_handle = 0;
  bta_sys_remove_uuid(kUuidPse);
  // Channel 0 means that none was allocated.
  if (p_cb->scn != 0) BTM_FreeSCN(p_cb->scn);
  p_cb->scn = 0;
  BTM_SecClrService(kSecServicePbap);
  free_buf(&p_cb->p_rootpath);
  // The current folder lived in the buffer just freed.
  p_cb->p_workdir = nullptr;
}

void bta_pbs_api_authrsp(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  const tBTA_PBS_API_AUTHRSP& a = p_data->auth_rsp;
  // An empty key or user ID is passed as null, not as a pointer to a zero-length field.
  OBX_Password(p_cb->obx_handle, a.key_len != 0 ? a.key : nullptr, a.key_len, a.user_id_len != 0 ? a.user_id : nullptr,
               a.user_id_len);
}

void bta_pbs_api_accessrsp(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  const tBTA_PBS_API_ACCESSRSP& r = p_data->access_rsp;
  // An answer counts once and only for the operation that asked. Since acc_active is cleared when
  // it is taken, a second or late answer is logged and dropped.
  if (p_cb->acc_active == 0 || r.oper != p_cb->acc_active) {
    LogMsg(kWarn, "PBS ACCRSP: not match active:%d, rsp:%d", p_cb->acc_active, r.oper);
    return;
  }
  // Any value other than allow is a refusal.
  const bool allow = r.flag == BTA_PBS_ACCESS_ALLOW;
  switch (r.oper) {
    case BTA_PBS_OPER_PULL_PB:
    case BTA_PBS_OPER_PULL_VCARD_ENTRY:
      p_cb->acc_active = 0;
      if (!allow) {
        bta_pbs_get_file_rsp(p_cb, OBX_RSP_UNAUTHORIZED, 0);
      } else {
        // The operation goes on in bta_pbs_ci_open_act when the database answers.
        p_cb->cout_active = TRUE;
        co()->open(p_cb->p_path, r.oper, &p_cb->getfilter);
      }
      break;
    case BTA_PBS_OPER_PULL_VCARD_LIST:
      p_cb->acc_active = 0;
      if (!allow) {
        free_pkt(&p_cb->p_pkt);
        OBX_GetRsp(p_cb->obx_handle, OBX_RSP_UNAUTHORIZED, nullptr);
        // The listing has not set obx_oper yet, so this cleanup frees the buffers without a
        // completion event.
        bta_pbs_clean_getput(p_cb, TRUE);
      } else {
        // p_path is now set, so this second call skips the access request and starts the first
        // packet.
        bta_pbs_getvlist(p_cb, p_cb->p_name);
      }
      break;
    case BTA_PBS_OPER_SET_PB: {
      p_cb->acc_active = 0;
      uint8_t rsp = OBX_RSP_UNAUTHORIZED;
      if (allow) {
        const char* leaf = std::strrchr(p_cb->p_path, sep());
        // The last path element decides the repository: "/pbap/telecom/mch" gives missed calls,
        // while "/pbap/telecom" gives none.
        p_cb->obj_type = kind_of(leaf != nullptr ? leaf + 1 : p_cb->p_path, false);
        std::snprintf(p_cb->p_workdir, max_path() + 1u, "%s", p_cb->p_path);
        LogMsg(kDebug, "PBS: SET NEW PATH [%s]", p_cb->p_workdir);
        rsp = OBX_RSP_OK;
      }
      setpath_done(p_cb, rsp);
      break;
    }
    default:
      LogMsg(kWarn, "PBS ACCRSP: Unknown tBTA_PBS_OPER value (%d)", r.oper);
      break;
  }
}

void bta_pbs_api_close(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA*) {
  BD_ADDR peer{};
  // A nonzero result is taken as a live connection, which is then disconnected. Otherwise there is
  // nothing to disconnect, and the application is told of the close at once.
  if (OBX_GetPeerAddr(p_cb->obx_handle, peer) != 0) {
    OBX_DisconnectRsp(p_cb->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
  } else {
    report(p_cb, BTA_PBS_CLOSE_EVT, nullptr);
  }
}

// An ABORT that waited for this answer is answered now.
static bool answer_abort(tBTA_PBS_CB* p_cb) {
  // Each database answer passes through here first, since it ends the call-out. When it returns
  // true the operation has been cleaned up and the abort acknowledged, so the caller must drop the
  // result.
  p_cb->cout_active = FALSE;
  if (!p_cb->aborting) return false;
  bta_pbs_clean_getput(p_cb, TRUE);
  OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
  return true;
}

void bta_pbs_ci_open_act(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  const tBTA_PBS_CI_OPEN_EVT& o = p_data->open_evt;
  if (answer_abort(p_cb)) return;
  if (p_cb->obx_oper != BTA_PBS_OPER_PULL_PB && p_cb->obx_oper != BTA_PBS_OPER_PULL_VCARD_ENTRY) return;
  // Denied access is told apart from the other failures, which all read as not found to the peer.
  if (o.status != BTA_PBS_CO_OK) {
    bta_pbs_get_file_rsp(p_cb, o.status == BTA_PBS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND, 0);
    return;
  }
  p_cb->obj_size = o.file_size;
  // Stored before anything else can fail, so that the cleanup closes the object.
  p_cb->obj_handle = o.fd;
  if (!ensure_pkt(p_cb)) {
    bta_pbs_get_file_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, 0);
    return;
  }
  const bool pb_pull = p_cb->obx_oper == BTA_PBS_OPER_PULL_PB;
  if (pb_pull && (p_cb->getfilter.max_list_count == 0 || p_cb->obj_type == BTA_PBS_MCH)) {
    uint16_t size = 0, missed = 0;
    co()->getpbinfo(p_cb->obx_oper, p_cb->obj_type, &size, &missed);
    // Room for both parameters: four bytes for the size and three for the missed calls.
    uint8_t ap[7];
    uint8_t n = 0;
    if (p_cb->getfilter.max_list_count == 0) {
      ap[n++] = BTA_PBS_TAG_PB_SIZE;
      ap[n++] = 2;
      ap[n++] = static_cast<uint8_t>(size >> 8);
      ap[n++] = static_cast<uint8_t>(size);
      // A size query is answered without reading, so the object counts as empty below.
      p_cb->obj_size = 0;
    }
    if (p_cb->obj_type == BTA_PBS_MCH) {
      ap[n++] = BTA_PBS_TAG_NEW_MISSED_CALLS;
      ap[n++] = 1;
      ap[n++] = static_cast<uint8_t>(missed > 0xFF ? 0xFF : missed);
    }
    OBX_AddByteStrHdr(p_cb->p_pkt, OBX_HI_APP_PARMS, ap, n);
  }
  if (p_cb->obj_size != 0 && p_cb->obj_handle >= 0) {
    // With obx_oper set this goes straight to the read phase and adds the body to the same packet,
    // after any parameters.
    bta_pbs_proc_get_file(p_cb, p_cb->p_name, p_cb->obx_oper);
    return;
  }
  // An empty phonebook still gets an empty end-of-body header, but a size query gets no body at
  // all.
  if (pb_pull && p_cb->getfilter.max_list_count != 0) OBX_AddBodyHdr(p_cb->p_pkt, nullptr, 0, TRUE);
  BT_HDR* p = p_cb->p_pkt;
  p_cb->p_pkt = nullptr;
  OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, p);
  bta_pbs_clean_getput(p_cb, FALSE);
}

void bta_pbs_ci_read_act(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  const tBTA_PBS_CI_READ_EVT& r = p_data->read_evt;
  if (answer_abort(p_cb)) return;
  // The answer must belong to the object now open; one for another descriptor ends the pull with
  // an error.
  if ((p_cb->obx_oper != BTA_PBS_OPER_PULL_PB && p_cb->obx_oper != BTA_PBS_OPER_PULL_VCARD_ENTRY) ||
      r.fd != p_cb->obj_handle) {
    bta_pbs_get_file_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, 0);
    return;
  }
  // Never more than the room the read was given.
  const uint16_t num = r.num_read > p_cb->bytes_left ? p_cb->bytes_left : r.num_read;
  if (r.status != BTA_PBS_CO_OK)
    bta_pbs_get_file_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, 0);
  else
    bta_pbs_get_file_rsp(p_cb, r.final ? OBX_RSP_OK : OBX_RSP_CONTINUE, num);
}

void bta_pbs_ci_vlist_act(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  const tBTA_PBS_CI_GETVLIST_EVT& v = p_data->vlist_evt;
  if (answer_abort(p_cb)) return;
  if (p_cb->obx_oper != BTA_PBS_OPER_PULL_VCARD_LIST) return;
  if (v.status == BTA_PBS_CO_EODIR) {
    // The path names no phonebook folder: the waiting GET still gets its answer.
    bta_pbs_end_of_list(p_cb, OBX_RSP_NOT_FOUND);
    return;
  }
  if (v.status != BTA_PBS_CO_OK) {
    bta_pbs_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  const char* h = p_cb->vlist_entry.handle;
  // Blank and dot entries are neither listed nor counted, but one of them may still carry the end
  // of the list.
  if (h[0] == '\0' || std::strcmp(h, ".") == 0 || std::strcmp(h, "..") == 0) {
    if (v.final)
      bta_pbs_end_of_list(p_cb, OBX_RSP_OK);
    else
      ask_entry(p_cb, FALSE);
    return;
  }
  // Counted before the line is added, because a count-only query needs nothing but this number.
  p_cb->num_vlist_idxs++;
  const uint8_t rsp = bta_pbs_add_list_entry(p_cb);
  if (rsp == OBX_RSP_OK && !v.final) {
    ask_entry(p_cb, FALSE);
  } else if (rsp == OBX_RSP_CONTINUE) {
    // The packet is full. The entry stays in vlist_entry for the next GET, together with whether
    // it was the last one.
    p_cb->last_entry = v.final;
    p_cb->entry_held = TRUE;
    bta_pbs_end_of_list(p_cb, OBX_RSP_CONTINUE);
  } else {
    // Either the last entry was written, which closes the list, or no scratch buffer could be had,
    // which fails it.
    bta_pbs_end_of_list(p_cb, rsp);
  }
}

void bta_pbs_obx_connect(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  tBTA_PBS_OBX_EVENT& e = p_data->obx_evt;
  p_cb->peer_mtu = e.param.conn.mtu;
  std::memcpy(p_cb->bd_addr, e.param.conn.peer_addr, BD_ADDR_LEN);
  p_cb->obx_handle = e.handle;
  LogMsg(kEvent, "PBS Connect: peer mtu 0x%04x", p_cb->peer_mtu);
  OBX_ConnectRsp(e.handle, OBX_RSP_OK, nullptr);
  // Every connection starts at the root, whatever folder the previous client left selected.
  std::snprintf(p_cb->p_workdir, max_path() + 1u, "%s", p_cb->p_rootpath);
  bta_sys_conn_open(BTA_ID_PBS, p_cb->app_id, p_cb->bd_addr);
  tBTA_PBS d{};
  std::memcpy(d.open.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  if (const char* dev = BTM_SecReadDevName(p_cb->bd_addr); dev != nullptr)
    std::snprintf(d.open.dev_name, sizeof d.open.dev_name, "%.248s", dev);
  report(p_cb, BTA_PBS_OPEN_EVT, &d);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

void bta_pbs_obx_disc(tBTA_PBS_CB*, tBTA_PBS_DATA* p_data) {
  const tBTA_PBS_OBX_EVENT& e = p_data->obx_evt;
  // Only a real disconnect request is answered with OK; any other request that is routed here ends
  // the session with Bad Request.
  OBX_DisconnectRsp(e.handle, e.obx_event == OBX_DISCONNECT_REQ_EVT ? OBX_RSP_OK : OBX_RSP_BAD_REQUEST, nullptr);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

void bta_pbs_obx_close(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  // Close-complete frees the response packet, into which a running call-out may still write, so
  // nothing is completed here while one is active.
  if (!p_cb->cout_active) bta_pbs_sm_execute(p_cb, BTA_PBS_CLOSE_CMPL_EVT, p_data);
}

void bta_pbs_obx_abort(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
  if (p_cb->cout_active) {
    // The abort's answer is put off until the database has replied; answer_abort then cleans up
    // and sends it.
    p_cb->aborting = TRUE;
    return;
  }
  bta_pbs_clean_getput(p_cb, TRUE);
  OBX_AbortRsp(p_data->obx_evt.handle, OBX_RSP_OK, nullptr);
}

void bta_pbs_obx_password(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  BT_HDR* p_pkt = take_pkt(p_data);
  p_cb->obx_handle = p_data->obx_evt.handle;
  uint8_t* p_userid = nullptr;
  uint8_t len = 0, option = 0;
  BOOLEAN challenged = FALSE;
  tBTA_PBS d{};
  if (p_pkt != nullptr && OBX_ReadAuthParams(p_pkt, &p_userid, &len, &challenged, &option)) {
    d.auth.p_userid = len != 0 ? p_userid : nullptr;
    d.auth.userid_len = len;
    // A user ID is demanded only when the peer sent a challenge and bit 0 of its options is set.
    d.auth.userid_required = challenged && (option & 1) != 0;
  }
  report(p_cb, BTA_PBS_AUTH_EVT, &d);
  // Freed after the callback, because the user ID in the event points into this packet. An
  // application that needs it later must copy it.
  free_pkt(&p_pkt);
}

// Sorts out a GET: refuses an overlapping one, continues a running one, or reads the headers of a
// new one and starts it. Everything needed from the packet is copied to the control block before
// the packet is freed.
void bta_pbs_obx_get(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  tBTA_PBS_OBX_EVENT& e = p_data->obx_evt;
  BT_HDR* p_pkt = take_pkt(p_data);
  if (p_cb->cout_active || p_cb->acc_active != 0 || p_cb->p_pkt != nullptr) {
    // A GET on top of one still being answered is not carried.
    if (p_cb->obx_oper != BTA_PBS_OPER_NONE || p_cb->acc_active != 0) {
      free_pkt(&p_pkt);
      OBX_GetRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
  }
  // A further GET of a running operation needs no headers; name, type and parameters come from the
  // first request.
  if (p_cb->obx_oper == BTA_PBS_OPER_PULL_VCARD_LIST) {
    free_pkt(&p_pkt);
    bta_pbs_getvlist(p_cb, p_cb->p_name);
    return;
  }
  if (p_cb->obx_oper == BTA_PBS_OPER_PULL_PB || p_cb->obx_oper == BTA_PBS_OPER_PULL_VCARD_ENTRY) {
    free_pkt(&p_pkt);
    bta_pbs_proc_get_file(p_cb, p_cb->p_name, p_cb->obx_oper);
    return;
  }
  free_buf(&p_cb->p_name);
  if (name_too_long(p_pkt)) {
    free_pkt(&p_pkt);
    OBX_GetRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  p_cb->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_name() + 1)));
  if (p_cb->p_name == nullptr) {
    free_pkt(&p_pkt);
    OBX_GetRsp(e.handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    return;
  }
  p_cb->p_name[0] = '\0';
  const bool named = OBX_ReadUtf8NameHdr(p_pkt, reinterpret_cast<uint8_t*>(p_cb->p_name), max_name()) &&
                     p_cb->p_name[0] != '\0';
  uint8_t* p_type = nullptr;
  uint16_t type_len = 0;
  // Without a Type header there is no telling which kind of pull is wanted.
  if (!OBX_ReadTypeHdr(p_pkt, &p_type, &type_len) || p_type == nullptr) {
    free_pkt(&p_pkt);
    free_buf(&p_cb->p_name);
    OBX_GetRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  auto is = [&](const char* t) {
    const size_t n = std::strlen(t);
    // The type may come with or without a terminating zero. The length has to match as well, so
    // "x-bt/vcard" (10) is not mistaken for the beginning of "x-bt/vcard-listing" (18).
    return (type_len == n || (type_len == n + 1 && p_type[n] == 0)) && std::memcmp(p_type, t, n) == 0;
  };
  uint16_t len = 0;
  const uint8_t* v = nullptr;
  if (is(kTypeListing)) {
    if (!named) {
      LogMsg(kWarn, "PBS OBX GET:  Missing Name Header...Assuming current directory");
      const size_t wl = std::strlen(p_cb->p_workdir);
      // The length test keeps the pointer from running ahead of a path shorter than the 7
      // characters of "telecom".
      if (wl >= 7 && std::strcmp(p_cb->p_workdir + wl - 7, "telecom") == 0) {
        free_pkt(&p_pkt);
        free_buf(&p_cb->p_name);
        OBX_GetRsp(e.handle, OBX_RSP_NOT_FOUND, nullptr);
        return;
      }
    } else {
      LogMsg(kEvent, "PBS VList Get: Name [%s]", p_cb->p_name);
    }
    tBTA_PBS_VLIST_PARAMS& vl = p_cb->vlist;
    vl = tBTA_PBS_VLIST_PARAMS{};
    v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_MAX_LIST_COUNT, &len);
    // A missing count means no limit below the maximum. That differs from an explicit 0, which
    // turns the request into a count-only query.
    vl.max_count = be16(v, len, BTA_PBS_MAX_LIST_COUNT);
    v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_LIST_START_OFFSET, &len);
    vl.start_offset = be16(v, len, 0);
    v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_ORDER, &len);
    vl.order = v != nullptr && len >= 1 ? v[0] : 0;
    v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_SEARCH_ATTRIBUTE, &len);
    vl.attribute = v != nullptr && len >= 1 ? v[0] : 0;
    v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_SEARCH_VALUE, &len);
    if (v != nullptr && len > BTA_PBS_SEARCH_VALUE_LEN) {
      // The value would not fit its field: refused, never cut silently.
      free_pkt(&p_pkt);
      free_buf(&p_cb->p_name);
      OBX_GetRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
    if (v != nullptr) {
      // Copied, because the packet holding the value is freed before the listing starts.
      std::memcpy(vl.value, v, len);
      vl.value_len = len;
    }
    // The repository is the name's last element ("mch" and "telecom/mch" alike).
    const char* leaf = named ? std::strrchr(p_cb->p_name, '/') : nullptr;
    // Without a name the repository chosen by an earlier SETPATH stays in force; a name that is
    // not recognised falls back to the main phonebook.
    p_cb->obj_type = named ? kind_of(leaf != nullptr ? leaf + 1 : p_cb->p_name, false) : p_cb->obj_type;
    if (named && p_cb->obj_type == BTA_PBS_NONE) p_cb->obj_type = BTA_PBS_PB;
    free_pkt(&p_pkt);
    bta_pbs_getvlist(p_cb, named ? p_cb->p_name : nullptr);
    return;
  }
  const bool pb = is(kTypePhonebook);
  if (!pb && !is(kTypeVcard)) {
    free_pkt(&p_pkt);
    free_buf(&p_cb->p_name);
    OBX_GetRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  const tBTA_PBS_OPER oper = pb ? BTA_PBS_OPER_PULL_PB : BTA_PBS_OPER_PULL_VCARD_ENTRY;
  if (named) LogMsg(kEvent, "PBS File Get: Name [%s], operation %d", p_cb->p_name, oper);
  tBTA_PBS_GET_PARAMS& g = p_cb->getfilter;
  g = tBTA_PBS_GET_PARAMS{};
  v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_FILTER, &len);
  if (v != nullptr && len >= 4) {
    // Of an 8-byte filter only the low four bytes are used: 00 00 00 00 00 00 00 84 gives 0x84.
    // For other lengths from four up, the first four bytes count.
    const uint8_t* f = len == 8 ? v + 4 : v;
    g.filter = (uint32_t{f[0]} << 24) | (uint32_t{f[1]} << 16) | (uint32_t{f[2]} << 8) | f[3];
  }
  v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_FORMAT, &len);
  g.format = v != nullptr && len >= 1 ? v[0] : 0;
  // The default for a single card; a phonebook pull replaces it with the request's own value
  // below.
  g.max_list_count = BTA_PBS_MAX_LIST_COUNT;
  if (pb) {
    // A phonebook cannot be chosen without a name. A card pull without one goes on, and
    // bta_pbs_proc_get_file refuses it.
    if (!named) {
      free_pkt(&p_pkt);
      free_buf(&p_cb->p_name);
      OBX_GetRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
    if (const tBTA_PBS_OBJ_TYPE k = kind_of(p_cb->p_name, true); k != BTA_PBS_NONE) p_cb->obj_type = k;
    v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_MAX_LIST_COUNT, &len);
    g.max_list_count = be16(v, len, BTA_PBS_MAX_LIST_COUNT);
    v = bta_pbs_read_app_params(p_pkt, BTA_PBS_TAG_LIST_START_OFFSET, &len);
    g.start_offset = be16(v, len, 0);
  }
  free_pkt(&p_pkt);
  bta_pbs_proc_get_file(p_cb, named ? p_cb->p_name : nullptr, oper);
}

// Checks the request, reads the name and lets bta_pbs_chdir decide. A step into a folder then
// waits for the application; every other result is answered at once through setpath_done.
void bta_pbs_obx_setpath(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  tBTA_PBS_OBX_EVENT& e = p_data->obx_evt;
  BT_HDR* p_pkt = take_pkt(p_data);
  const uint8_t flag = e.param.sp.flag;
  // Bit 0 asks to go up and bit 1 forbids creating a folder. Flags 0x03 go up, 0x02 enters the
  // named folder, and 0x01 is refused. So is a request arriving while another operation or access
  // question is open.
  if (e.handle != p_cb->obx_handle || ((flag & 0x01) != 0 && (flag & 0x02) == 0) ||
      p_cb->obx_oper != BTA_PBS_OPER_NONE || p_cb->acc_active != 0 || name_too_long(p_pkt)) {
    free_pkt(&p_pkt);
    OBX_SetPathRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  p_cb->obx_oper = BTA_PBS_OPER_SET_PB;
  p_cb->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_name() + 1)));
  p_cb->p_path = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_name() + max_path() + 2)));
  if (p_cb->p_name == nullptr || p_cb->p_path == nullptr) {
    free_pkt(&p_pkt);
    setpath_done(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  // Both strings start empty, so a missing Name header reads as the root request, and a failure
  // report never shows leftover buffer contents.
  p_cb->p_name[0] = '\0';
  p_cb->p_path[0] = '\0';
  OBX_ReadUtf8NameHdr(p_pkt, reinterpret_cast<uint8_t*>(p_cb->p_name), max_name());
  free_pkt(&p_pkt);
  const uint8_t rsp = bta_pbs_chdir(p_cb, (flag & 0x01) != 0);
  if (rsp == OBX_RSP_CONTINUE) {
    bta_pbs_req_app_access(p_cb, BTA_PBS_OPER_SET_PB);
    return;
  }
  setpath_done(p_cb, rsp);
}

void bta_pbs_appl_tout(tBTA_PBS_CB*, tBTA_PBS_DATA*) {}

// Turns down a connect without touching the control block, so a session already running keeps its
// address and folder.
void bta_pbs_conn_err_rsp(tBTA_PBS_CB*, tBTA_PBS_DATA* p_data) {
  OBX_ConnectRsp(p_data->obx_evt.handle, OBX_RSP_BAD_REQUEST, nullptr);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

void bta_pbs_disc_err_rsp(tBTA_PBS_CB*, tBTA_PBS_DATA* p_data) {
  OBX_DisconnectRsp(p_data->obx_evt.handle, OBX_RSP_BAD_REQUEST, nullptr);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

// Sends the response code stored in the event itself, using the answer call that matches the
// request. Other kinds of event get no answer.
void bta_pbs_gasp_err_rsp(tBTA_PBS_CB*, tBTA_PBS_DATA* p_data) {
  const tBTA_PBS_OBX_EVENT& g = p_data->obx_evt;
  switch (g.obx_event) {
    case OBX_GET_REQ_EVT: OBX_GetRsp(g.handle, g.rsp_code, nullptr); break;
    case OBX_SETPATH_REQ_EVT: OBX_SetPathRsp(g.handle, g.rsp_code, nullptr); break;
    case OBX_ABORT_REQ_EVT: OBX_AbortRsp(g.handle, g.rsp_code, nullptr); break;
    default: break;
  }
}

// Ends the session. An unfinished operation is reported as failed before the close event, and the
// peer address is wiped only after bta_sys_conn_close has used it.
void bta_pbs_close_complete(tBTA_PBS_CB* p_cb, tBTA_PBS_DATA* p_data) {
  p_cb->cout_active = FALSE;
  bta_pbs_clean_getput(p_cb, TRUE);
  bta_sys_conn_close(BTA_ID_PBS, p_cb->app_id, p_cb->bd_addr);
  std::memset(p_cb->bd_addr, 0, BD_ADDR_LEN);
  report(p_cb, BTA_PBS_CLOSE_EVT, nullptr);
  const uint16_t ev = p_data != nullptr ? p_data->hdr.event : 0;
  // Only OBX events carry a packet, so the event number is checked before that union member is
  // read. A database answer or a null message has nothing to free.
  if (ev >= BTA_PBS_OBX_CONN_EVT && ev <= BTA_PBS_OBX_SETPATH_EVT && p_data->obx_evt.p_pkt != nullptr) {
    LogMsg(kWarn, "PBS: OBX CLOSE CALLED WITH non-NULL Packet!!!");
    BT_HDR* p = take_pkt(p_data);
    free_pkt(&p);
  }
}
