// The file transfer server's actions: enable and disable, the OBEX requests,
// the folder listing, the file call-outs and their answers.
#include <climits>
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/utl_cod.h"
#include "l2cap/l2c_api.h"
#include "obex/goep_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/ft/bta_fts_int.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

namespace {

// Answers a peer's OBEX folder-browsing requests, one at a time, around the single control block
// tBTA_FTS_CB. A request handler checks names and paths, asks the application through
// BTA_FTS_ACCESS_EVT and returns; bta_fts_api_accessrsp then starts the file work, and the
// bta_fts_ci_ functions take its result and send the answer. Between these steps obx_oper,
// acc_active, cout_active and the held packet p_pkt tell what is pending, so they must change
// together. Puts go to a partial file that is renamed at the end, and a suspended get or put can
// go on after its file is reopened.
constexpr tBT_TRACE_TYPE kApi = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

constexpr uint8_t kSecServiceFtp = 7;
constexpr uint16_t kPsmRfcomm = 3;
constexpr uint16_t kUuidFtp = 0x1106;
constexpr uint16_t kAttrGoepL2capPsm = 0x0200;
constexpr uint16_t kServiceObjectTransfer = 0x1000;
constexpr uint16_t kObxMtu = 8065;
constexpr uint8_t kUintType = 1;
constexpr tAMP_CONN_CRITERIA kCriteriaAmp = 5;
// Added to kCriteriaAmp by criteria_reset and left out by need_amp: a transfer that needs AMP asks
// for kCriteriaAmp alone, and the clean-up after it puts the combination back.
constexpr tAMP_CONN_CRITERIA kAutoSwitch = 0x80000000u;
// All ones marks a length nobody gave. bta_fts_clean_getput sets file_length back to it, and
// put_body skips its length check while it holds.
constexpr uint32_t kUnknownLen = 0xFFFFFFFF;

constexpr uint8_t kFolderBrowsing[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                         0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
constexpr char kFolderListingType[] = "x-obex/folder-listing";
constexpr char kListHead[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
    "<folder-listing version=\"1.0\">\n";
// Ties the head to kListReserve: 112 bytes here and the 17 of kListTail make 129. If either text
// changes, both numbers must follow, or the closing tag that bta_fts_end_of_list appends can run
// past the room in the packet.
static_assert(sizeof(kListHead) - 1 == 112);
constexpr char kListParent[] = " <parent-folder/>\n";
constexpr char kListTail[] = "</folder-listing>";
constexpr uint16_t kListReserve = 129;  // the head and the closing tag
constexpr uint16_t kLineBufSize = 4112;

// The partial file of a put sits beside its target under this prefix.
constexpr char kPartPrefix[] = ".hvpd-part-";

const tBTA_FS_CO_IF* co() { return bta_fs_co_if(); }
uint16_t max_name() { return p_bta_fs_cfg->max_file_len; }
uint16_t max_path() { return p_bta_fs_cfg->max_path_len; }
char sep() { return static_cast<char>(p_bta_fs_cfg->path_separator); }

void report(tBTA_FTS_CB* p_cb, tBTA_FTS_EVT event, tBTA_FTS* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

// Takes the pointer's address so that it is nulled with the free. The clean-up paths overlap (a
// close runs several of them), and this keeps a buffer from being freed twice.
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
// Moves the request packet out of the event. With the event's pointer nulled the caller is the
// owner, and has to free the packet or keep it in the control block.
BT_HDR* take_pkt(tBTA_FTS_DATA* p_data) {
  BT_HDR* p = p_data->obx_evt.p_pkt;
  p_data->obx_evt.p_pkt = nullptr;
  return p;
}
// One byte longer than the longest path, for the terminator, and an empty string at first. It is
// null when no buffer is left, so callers have to check before they write a path into it.
char* path_buf() {
  auto* p = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_path() + 1)));
  if (p != nullptr) p[0] = '\0';
  return p;
}

// folder + separator + name into `out` (path length + 1 bytes); `with_nul`
// counts the terminator against the path length.
bool join(char* out, const char* folder, const char* name, bool with_nul) {
  // With a limit of 20, a folder of 10 and a name of 9 need 10 + 1 + 9 = 20: accepted without the
  // terminator, refused (21) when with_nul counts it. Either way the text fits a buffer from
  // path_buf, which has the extra byte. On refusal `out` is left untouched.
  const size_t fl = std::strlen(folder), nl = std::strlen(name);
  if (fl + 1 + nl + (with_nul ? 1 : 0) > max_path()) return false;
  // The folder may be the buffer itself.
  std::memmove(out, folder, fl);
  out[fl] = sep();
  std::memmove(out + fl + 1, name, nl);
  out[fl + 1 + nl] = '\0';
  return true;
}

// A missing path and a plain file both give false; a caller that must tell them apart can pass
// p_st for the call-out's own status.
bool is_dir(const char* p_path, tBTA_FS_CO_STATUS* p_st = nullptr) {
  BOOLEAN dir = FALSE;
  const tBTA_FS_CO_STATUS st = co()->access(p_path, 0, &dir, bta_fts_cb.app_id);
  if (p_st != nullptr) *p_st = st;
  return st == BTA_FS_CO_OK && dir;
}

// A name header: 0 absent, 1 read, 2 refused (a NUL inside, or longer than a name may be).
enum NameRead { kAbsent, kRead, kBad };
// Reads the header as UTF-16 units and converts it to UTF-8 in `out`, which must hold a name's
// greatest length plus one byte. `out` stays an empty string unless the result is kRead. Having no
// buffer counts as kBad, so callers refuse the request and don't take the name for absent.
NameRead read_name(BT_HDR* p_pkt, uint8_t id, char* out) {
  out[0] = '\0';
  const uint16_t units_cap = static_cast<uint16_t>(max_name() + 2);
  auto* units = static_cast<uint16_t*>(GKI_getbuf(static_cast<uint16_t>(units_cap * 2)));
  if (units == nullptr) return kBad;
  uint16_t n = units_cap;
  NameRead r = kAbsent;
  if (OBX_ReadUnicodeHdr(p_pkt, id, units, &n)) {
    r = kRead;
    uint16_t len = n;
    // One trailing NUL unit is the header's terminator and is dropped. Another NUL further in
    // would make the C string shorter than the name the peer sent, so it is refused.
    if (len > 0 && units[len - 1] == 0) --len;
    for (uint16_t i = 0; i < len; ++i) {
      if (units[i] == 0) r = kBad;
    }
    if (len > max_name()) r = kBad;
    if (r == kRead) {
      char tmp[3 * 258 + 4];
      const uint16_t k = utfc_16_to_8(reinterpret_cast<uint8_t*>(tmp), sizeof tmp, units, len);
      tmp[k] = '\0';
      // The limit is checked a second time in bytes, since UTF-8 can be longer than the unit
      // count: with a limit of 255, 100 units of three bytes each pass the first check and fail
      // here at 300.
      if (k > max_name()) {
        r = kBad;
      } else {
        std::memcpy(out, tmp, k + 1u);
      }
    }
  }
  GKI_freebuf(units);
  return r;
}

// Used for delete and mkdir results. A folder that still has entries gets its own answer,
// precondition failed, so that the peer can tell it from a general failure.
uint8_t map_status(tBTA_FS_CO_STATUS st) {
  switch (st) {
    case BTA_FS_CO_OK: return OBX_RSP_OK;
    case BTA_FS_CO_EACCES: return OBX_RSP_UNAUTHORIZED;
    case BTA_FS_CO_ENOTEMPTY: return OBX_RSP_PRECONDITION_FAILED;
    default: return OBX_RSP_INTERNAL_SERVER_ERROR;
  }
}

// Frees the names and paths of one request. p_tmp_path is left alone because it belongs to a put,
// whose clean-up still needs it to remove the partial file.
void release_req_bufs(tBTA_FTS_CB* p_cb) {
  free_buf(&p_cb->p_name);
  free_buf(&p_cb->p_path);
  free_buf(&p_cb->p_dest_name);
  free_buf(&p_cb->p_dest_path);
}

// A request held while a resumed operation's file is reopened goes with the
// session.
void drop_held_req(tBTA_FTS_CB* p_cb) {
  p_cb->resume_waiting = FALSE;
  free_pkt(&p_cb->held_req.p_pkt);
  p_cb->held_evt = 0;
}

// A resumed session's first GET or PUT can come before the call-outs hand
// back the reopened file: it waits for it instead of reading no file.
bool hold_until_resumed(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  if (!p_cb->resume_waiting) return false;
  if (p_cb->held_req.p_pkt != nullptr || p_cb->held_evt != 0) {
    // Only one request is outstanding at a time: another is not carried.
    BT_HDR* p = take_pkt(p_data);
    free_pkt(&p);
    return true;
  }
  // held_req becomes the packet's owner, which is why the event's pointer is nulled below.
  // held_evt is stored apart: a non-zero value marks a held request even when that request has no
  // packet.
  p_cb->held_req = p_data->obx_evt;
  p_cb->held_evt = p_data->hdr.event;
  p_data->obx_evt.p_pkt = nullptr;
  return true;
}

// Notes the operation in acc_active and reports it. bta_fts_api_accessrsp accepts an answer only
// when its operation matches this one, so nothing else may start in between. The structure is
// freed right after the callback and its strings point into the control block: an application that
// answers later has to copy what it needs.
void bta_fts_req_app_access(tBTA_FTS_CB* p_cb, tBTA_FT_OPER oper) {
  auto* p_acc = static_cast<tBTA_FTS_ACCESS*>(GKI_getbuf(sizeof(tBTA_FTS_ACCESS)));
  if (p_acc == nullptr) return;
  std::memset(p_acc, 0, sizeof(*p_acc));
  LogMsg(kApi, "ACCESS REQ: [%s]", p_cb->p_path != nullptr ? p_cb->p_path : "");
  p_cb->acc_active = oper;
  p_acc->p_name = p_cb->p_path != nullptr ? p_cb->p_path : "";
  p_acc->size = p_cb->file_length;
  if (const char* dev = BTM_SecReadDevName(p_cb->bd_addr); dev != nullptr) {
    std::snprintf(p_acc->dev_name, sizeof p_acc->dev_name, "%s", dev);
  }
  p_acc->oper = oper;
  std::memcpy(p_acc->bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  p_acc->p_dest_name = p_cb->p_dest_path;
  std::memcpy(p_acc->perms, p_cb->perms, 3);
  tBTA_FTS d{};
  d.p_access = p_acc;
  report(p_cb, BTA_FTS_ACCESS_EVT, &d);
  GKI_freebuf(p_acc);
}

void criteria_reset(tBTA_FTS_CB* p_cb) {
  if (p_cb->obx_handle != OBX_HANDLE_NULL) OBX_ChangeCriteria(p_cb->obx_handle, kCriteriaAmp | kAutoSwitch);
}
void need_amp(tBTA_FTS_CB* p_cb, uint32_t size) {
  if (BTA_DmNeedAmp(size)) OBX_ChangeCriteria(p_cb->obx_handle, kCriteriaAmp);
}

// A path the framework gives for a put stays under the served root.
bool under_root(const tBTA_FTS_CB* p_cb, const char* p_path) {
  // With the root "/srv/ft", "/srv/ft/a" passes. "/srv/ftx/a" fails because the character after
  // the root is no separator, and the root itself fails for the same reason. The loop then refuses
  // ".", ".." and empty elements, so "/srv/ft/../x", "/srv/ft/a//b" and a trailing separator fail
  // too.
  const size_t n = std::strlen(p_cb->p_rootpath);
  if (std::strncmp(p_path, p_cb->p_rootpath, n) != 0 || p_path[n] != sep()) return false;
  for (const char* part = p_path + n + 1; part != nullptr;) {
    const char* slash = std::strchr(part, sep());
    const size_t len = slash != nullptr ? static_cast<size_t>(slash - part) : std::strlen(part);
    if (len == 0 || (len == 2 && part[0] == '.' && part[1] == '.') || (len == 1 && part[0] == '.')) return false;
    part = slash != nullptr ? slash + 1 : nullptr;
  }
  return true;
}

// The partial file's path for a put to `p_path`: same folder, a prefix before the name.
bool make_part_path(const char* p_path, char* out) {
  // Splits at the last separator and puts the prefix before the leaf: "/srv/ft/a.txt" becomes
  // "/srv/ft/.hvpd-part-a.txt". Keeping the same folder lets the final step be a plain rename. The
  // result depends on the path alone, so resume_file_op can build the same name again.
  const char* slash = std::strrchr(p_path, sep());
  const size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - p_path) : 0;
  const char* leaf = slash != nullptr ? slash + 1 : p_path;
  if (leaf[0] == '\0') return false;
  // The part's name is one folder entry too: a long name is cut for it (on
  // a character boundary), the file keeps its own.
  size_t leaf_len = std::strlen(leaf);
  // The prefix takes 11 bytes of the longest folder entry; where NAME_MAX is 255, 244 are left for
  // the leaf. A longer leaf is cut there and then shortened further while the first byte cut off
  // is a UTF-8 continuation byte, so no character is split.
  const size_t room = NAME_MAX - (sizeof(kPartPrefix) - 1);
  if (leaf_len > room) {
    leaf_len = room;
    while (leaf_len > 0 && (static_cast<unsigned char>(leaf[leaf_len]) & 0xC0) == 0x80) --leaf_len;
  }
  const size_t n = dir_len + 1 + sizeof(kPartPrefix) - 1 + leaf_len;
  if (n > max_path()) return false;
  std::snprintf(out, max_path() + 1u, "%.*s%c%s%.*s", static_cast<int>(dir_len), p_path, sep(), kPartPrefix,
                static_cast<int>(leaf_len), leaf);
  return true;
}

// Ends a get or put: its file closed and, for a put not completed, nothing
// left under either name.
void bta_fts_clean_getput(tBTA_FTS_CB* p_cb, BOOLEAN is_aborted) {
  free_pkt(&p_cb->p_pkt);
  // During the final rename fd is already -1, so `committing` is what still marks a file in
  // progress here. A get or put that got no further than the access question skips this block and
  // so reports no completion.
  if (p_cb->fd >= 0 || p_cb->committing) {
    if (p_cb->fd >= 0) co()->close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
    tBTA_FTS d{};
    d.obj.p_name = p_cb->p_path != nullptr ? p_cb->p_path : "";
    d.obj.status = is_aborted ? 1 : 0;
    if (p_cb->obx_oper == FTS_OP_PUT_FILE) {
      // A suspended put keeps its partial file and reports nothing, because the session may come
      // back and go on with it. An aborted one loses the file first and is then reported with
      // status 1.
      if (is_aborted && !p_cb->suspending) {
        if (p_cb->p_tmp_path != nullptr) {
          const tBTA_FS_CO_STATUS st = co()->unlink(p_cb->p_tmp_path, p_cb->app_id);
          LogMsg(kWarn, "FTS: Remove ABORTED Push File Operation [%s], status 0x%02x", p_cb->p_tmp_path, st);
        }
        report(p_cb, BTA_FTS_PUT_CMPL_EVT, &d);
      }
    } else if (p_cb->obx_oper == FTS_OP_GET_FILE) {
      report(p_cb, BTA_FTS_GET_CMPL_EVT, &d);
    }
  }
  p_cb->committing = FALSE;
  p_cb->suspending = FALSE;
  // Freed after the reports above, whose p_name points into p_path.
  free_buf(&p_cb->p_name);
  free_buf(&p_cb->p_path);
  free_buf(&p_cb->p_tmp_path);
  p_cb->file_length = kUnknownLen;
  p_cb->moved = 0;
  p_cb->acc_active = 0;
  p_cb->obx_oper = FTS_OP_NONE;
  p_cb->bytes = 0;
  // Undoes a switch made by need_amp, so that the criteria of one large transfer don't stay on for
  // the next request.
  criteria_reset(p_cb);
}

// ---- folder listing ----------------------------------------------------------------------------

void clear_listing(tBTA_FTS_CB* p_cb) {
  // obx_oper is reset only when it names a listing, so the call also serves a listing that failed
  // before it was marked as begun.
  if (p_cb->obx_oper == FTS_OP_LISTING) p_cb->obx_oper = FTS_OP_NONE;
  free_pkt(&p_cb->p_pkt);
  free_buf(&p_cb->p_name);
  free_buf(&p_cb->p_path);
  if (p_cb->p_dirent != nullptr) {
    // An open directory stream ends with the listing.
    if (p_cb->p_dirent->refdata != nullptr) {
      tBTA_FS_DIRENTRY* p = p_cb->p_dirent;
      p_cb->p_dirent = nullptr;
      p->p_name[0] = '\0';
      // The call-out closes its stream when asked past the end; a first-item call releases it too.
      co()->getdirentry("", TRUE, p, 0xFFFF, p_cb->app_id);
      GKI_freebuf(p);
    } else {
      GKI_freebuf(p_cb->p_dirent);
      p_cb->p_dirent = nullptr;
    }
  }
  p_cb->dirent_kept = FALSE;
}

// Sends the packet under construction. OK appends the closing tag, marks the body as ended and
// drops the listing state; CONTINUE sends what is there and keeps the state, including a kept
// entry, for the next GET. Any other code drops the packet and the state and sends the bare code.
// p_pkt is nulled before OBX_GetRsp because the packet is handed over there.
void bta_fts_end_of_list(tBTA_FTS_CB* p_cb, uint8_t rsp) {
  if (rsp == OBX_RSP_OK && p_cb->p_pkt != nullptr) {
    // This copy has no check of its own: the room for the tag was taken off `bytes` when the
    // packet was begun.
    std::memcpy(p_cb->p_start + p_cb->offset, kListTail, sizeof(kListTail) - 1);
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + sizeof(kListTail) - 1);
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, p_cb->offset, TRUE);
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, p);
    clear_listing(p_cb);
  } else if (rsp == OBX_RSP_CONTINUE && p_cb->p_pkt != nullptr) {
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, p_cb->offset, FALSE);
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, p);
  } else {
    free_pkt(&p_cb->p_pkt);
    OBX_GetRsp(p_cb->obx_handle, rsp == OBX_RSP_OK ? static_cast<uint8_t>(OBX_RSP_INTERNAL_SERVER_ERROR) : rsp, nullptr);
    clear_listing(p_cb);
  }
}

// A text as XML attribute content; false when it holds what XML cannot carry.
bool xml_escape(const char* in, char* out, size_t cap) {
  // Works in two passes: the first replaces the five markup characters and refuses control
  // characters, the second checks the byte sequences of the result. `out` may hold partial text
  // when false is returned.
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != 0; ++p) {
    const char* rep = nullptr;
    char one[2] = {static_cast<char>(*p), 0};
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      default:
        if (*p < 0x20 || *p == 0x7F) return false;
        rep = one;
        break;
    }
    const size_t n = std::strlen(rep);
    // The extra byte keeps room for the terminator: with a cap of 6, "&amp;" (5 bytes) fits and
    // "&quot;" (6 bytes) does not.
    if (o + n + 1 > cap) return false;
    std::memcpy(out + o, rep, n);
    o += n;
  }
  out[o] = '\0';
  // Only well-formed UTF-8 goes into the listing.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(out); *p != 0;) {
    int extra = -1;
    if (*p < 0x80) {
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      extra = 3;
    }
    // A byte that can't begin a character is refused, and so are 0xC0 and 0xC1, which would encode
    // plain ASCII in two bytes.
    if (extra < 0 || (extra == 1 && *p < 0xC2)) return false;
    ++p;
    for (; extra > 0; --extra, ++p) {
      // A sequence cut short by the end of the text stops here too, since the terminator is no
      // continuation byte; the loop therefore doesn't read past it.
      if ((*p & 0xC0) != 0x80) return false;
    }
  }
  return true;
}

// Formats the kept entry; the line is empty for "." and "..", and for a
// name XML cannot carry.
uint16_t format_entry(tBTA_FTS_CB* p_cb, char* line) {
  const tBTA_FS_DIRENTRY* e = p_cb->p_dirent;
  LogMsg(kDebug, "bta_fts_add_list_entry: attr:0x%02x, name:%s", e->mode, e->p_name);
  line[0] = '\0';
  if (std::strcmp(e->p_name, ".") == 0 || std::strcmp(e->p_name, "..") == 0) return 0;
  // The longest replacement has 6 bytes, so a 255-byte name of quotes grows to 1530 and still
  // fits. A name that doesn't fit is left out like one that XML cannot carry.
  char esc[1600];
  if (!xml_escape(e->p_name, esc, sizeof esc)) {
    LogMsg(kWarn, "FTS: entry left out of the listing");
    return 0;
  }
  int n;
  if (e->mode & BTA_FS_A_DIR) {
    n = std::snprintf(line, 2048, " <folder name=\"%s\"/>\n", esc);
  } else {
    const char* perm = (e->mode & BTA_FS_A_RDONLY) ? "" : "WD";
    if (e->crtime[0] != '\0') {
      // Six bytes for each source byte covers the longest replacement. A time text that can't be
      // escaped leaves the attribute empty and keeps the file in the listing.
      char created[sizeof e->crtime * 6];
      if (!xml_escape(e->crtime, created, sizeof created)) created[0] = '\0';
      n = std::snprintf(line, 2048, " <file name=\"%s\" size=\"%lu\" user-perm=\"R%s\" created=\"%s\"/>\n", esc,
                        static_cast<unsigned long>(e->filesize), perm, created);
    } else {
      n = std::snprintf(line, 2048, " <file name=\"%s\" size=\"%lu\" user-perm=\"R%s\"/>\n", esc,
                        static_cast<unsigned long>(e->filesize), perm);
    }
  }
  // snprintf returns the length it wanted, so 2048 or more means the line was cut. It then counts
  // as empty: half an element would break the whole document.
  return n > 0 && n < 2048 ? static_cast<uint16_t>(n) : 0;
}

void next_entry(tBTA_FTS_CB* p_cb, BOOLEAN first) {
  // Set before the call and cleared by callin_prelude when the entry arrives. While it is set, new
  // requests are refused or dropped, and a disable waits.
  p_cb->cout_active = TRUE;
  co()->getdirentry(p_cb->p_path, first, p_cb->p_dirent, BTA_FTS_CI_DIRENTRY_EVT, p_cb->app_id);
}

// Adds the kept entry to the packet, or sends the packet when it does not fit.
void bta_fts_add_list_entry(tBTA_FTS_CB* p_cb) {
  auto* line = static_cast<char*>(GKI_getbuf(kLineBufSize));
  if (line == nullptr) {
    bta_fts_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  const uint16_t n = format_entry(p_cb, line);
  // An entry that is not to be listed has length 0 and fits anywhere, so it passes through here,
  // adds nothing and the next one is asked for. It leaves list_empty alone, which tells whether
  // this packet has taken an entry yet.
  if (n <= p_cb->bytes) {
    std::memcpy(p_cb->p_start + p_cb->offset, line, n);
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + n);
    p_cb->bytes = static_cast<uint16_t>(p_cb->bytes - n);
    if (n != 0) p_cb->list_empty = FALSE;
    p_cb->dirent_kept = FALSE;
    GKI_freebuf(line);
    next_entry(p_cb, FALSE);
  } else if (p_cb->list_empty) {
    // Not even an empty packet holds it: it is left out, not sent for ever.
    GKI_freebuf(line);
    LogMsg(kWarn, "FTS: listing entry larger than a packet left out");
    p_cb->dirent_kept = FALSE;
    next_entry(p_cb, FALSE);
  } else {
    GKI_freebuf(line);
    // With 60 bytes left and a line of 75, the packet goes out as it is and the entry stays in
    // p_dirent. continue_listing formats it again as the first line of the next packet.
    p_cb->dirent_kept = TRUE;
    bta_fts_end_of_list(p_cb, OBX_RSP_CONTINUE);
  }
}

// Begins a packet for the first or a later part of a listing. After a false result the caller has
// to end the listing with an error, which frees whatever was allocated here.
bool start_list_pkt(tBTA_FTS_CB* p_cb) {
  p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p_cb->p_pkt == nullptr) return false;
  if (p_cb->p_dirent == nullptr) {
    // The structure and its name share one buffer: p_name points just behind the structure, so one
    // free releases both. The entry lives across packets because the directory stream is held in
    // its refdata.
    const uint16_t sz = static_cast<uint16_t>(sizeof(tBTA_FS_DIRENTRY) + max_name() + 1);
    p_cb->p_dirent = static_cast<tBTA_FS_DIRENTRY*>(GKI_getbuf(sz));
    if (p_cb->p_dirent == nullptr) return false;
    std::memset(p_cb->p_dirent, 0, sz);
    p_cb->p_dirent->p_name = reinterpret_cast<char*>(p_cb->p_dirent + 1);
  }
  uint16_t room = 0;
  p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &room);
  p_cb->offset = 0;
  // This is the whole room of the body. The callers take off what the fixed texts need before any
  // entry is added.
  p_cb->bytes = room;
  p_cb->list_empty = TRUE;
  return p_cb->p_start != nullptr;
}

// Begins a listing of the named subfolder, or of the current folder when the name is absent or
// empty. Errors leave through bta_fts_end_of_list, which sends the answer and frees the path. The
// access event is sent here, but the code goes straight on to the first entry.
void bta_fts_getdirlist(tBTA_FTS_CB* p_cb, const char* p_name) {
  if (p_cb->p_path == nullptr && (p_cb->p_path = path_buf()) == nullptr) {
    bta_fts_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  if (p_name != nullptr && p_name[0] != '\0') {
    if (!bta_fts_name_is_element(p_name)) {
      bta_fts_end_of_list(p_cb, OBX_RSP_BAD_REQUEST);
      return;
    }
    if (!join(p_cb->p_path, p_cb->p_workdir, p_name, true)) {
      bta_fts_end_of_list(p_cb, OBX_RSP_BAD_REQUEST);
      return;
    }
    if (!is_dir(p_cb->p_path)) {
      bta_fts_end_of_list(p_cb, OBX_RSP_NOT_FOUND);
      return;
    }
  } else {
    std::snprintf(p_cb->p_path, max_path() + 1u, "%s", p_cb->p_workdir);
  }
  // The root is listed without a parent-folder element, so the peer isn't offered a way above it.
  p_cb->dir_is_root = std::strcmp(p_cb->p_path, p_cb->p_rootpath) == 0;
  if (!start_list_pkt(p_cb)) {
    bta_fts_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  bta_fts_req_app_access(p_cb, BTA_FT_OPER_GET_LIST);
  // Has to be set before next_entry: bta_fts_ci_direntry drops entries that come while no listing
  // is marked as running.
  p_cb->obx_oper = FTS_OP_LISTING;
  LogMsg(kEvent, "FTS List Directory: Name [%s]", p_cb->p_path);
  // The smallest room accepted is 129 + 19 = 148 bytes, enough for the head, the parent element
  // and the closing tag. It is checked before the copies below, which don't check again.
  if (p_cb->bytes < kListReserve + sizeof(kListParent)) {
    bta_fts_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  std::memcpy(p_cb->p_start, kListHead, sizeof(kListHead) - 1);
  p_cb->offset = sizeof(kListHead) - 1;
  // Takes off head and closing tag together: of 1000 bytes 871 are left, and 853 after the 18-byte
  // parent element.
  p_cb->bytes = static_cast<uint16_t>(p_cb->bytes - kListReserve);
  if (!p_cb->dir_is_root) {
    std::memcpy(p_cb->p_start + p_cb->offset, kListParent, sizeof(kListParent) - 1);
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + sizeof(kListParent) - 1);
    p_cb->bytes = static_cast<uint16_t>(p_cb->bytes - (sizeof(kListParent) - 1));
  }
  // The first entry answers with the application's decision.
  next_entry(p_cb, TRUE);
}

void continue_listing(tBTA_FTS_CB* p_cb) {
  if (!start_list_pkt(p_cb)) {
    bta_fts_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  // Later packets have no head, so the closing tag alone is kept free: of 1000 bytes, 983 are for
  // entries. Any of these packets can turn out to be the last one.
  p_cb->bytes = static_cast<uint16_t>(p_cb->bytes > sizeof(kListTail) - 1 ? p_cb->bytes - (sizeof(kListTail) - 1) : 0);
  if (p_cb->dirent_kept) {
    bta_fts_add_list_entry(p_cb);
  } else {
    next_entry(p_cb, FALSE);
  }
}

// ---- get -----------------------------------------------------------------------------------------

void bta_fts_get_file_rsp(tBTA_FTS_CB* p_cb, uint8_t rsp, uint16_t num_read) {
  // The chunk already lies in the packet, because the call-out read it to p_start; only its length
  // is closed off here. OK marks the body as ended and cleans up with a completion event, CONTINUE
  // waits for the peer's next GET.
  if (rsp == OBX_RSP_CONTINUE || rsp == OBX_RSP_OK) {
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + num_read);
    if (rsp == OBX_RSP_CONTINUE && num_read < p_cb->bytes) {
      LogMsg(kWarn, "FTS Read: Requested (0x%04x), Read In (0x%04x)", p_cb->bytes, num_read);
    }
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, num_read, rsp == OBX_RSP_OK);
    if (num_read != 0) {
      tBTA_FTS d{};
      d.prog = {p_cb->file_length, num_read};
      report(p_cb, BTA_FTS_PROGRESS_EVT, &d);
    }
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, rsp, p);
    if (rsp == OBX_RSP_OK) bta_fts_clean_getput(p_cb, FALSE);
  } else {
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, rsp, p);
    // Cleaned without a completion event.
    p_cb->obx_oper = FTS_OP_NONE;
    // Closing the file here leaves fd at -1, so bta_fts_clean_getput skips the block that would
    // report the get as completed.
    if (p_cb->fd >= 0) co()->close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
    bta_fts_clean_getput(p_cb, TRUE);
  }
}

// Runs in two phases. The first request builds the path and asks the application, and its empty
// packet is held for the length header that bta_fts_ci_open adds. Later requests, with obx_oper
// already at FTS_OP_GET_FILE and no name, read the next chunk from the open file.
void bta_fts_proc_get_file(tBTA_FTS_CB* p_cb, const char* p_name) {
  p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  p_cb->offset = 0;
  if (p_cb->p_pkt == nullptr) {
    bta_fts_get_file_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, 0);
    return;
  }
  if (p_cb->obx_oper != FTS_OP_GET_FILE) {
    if (p_name == nullptr || !bta_fts_name_is_element(p_name)) {
      bta_fts_get_file_rsp(p_cb, p_name == nullptr ? OBX_RSP_INTERNAL_SERVER_ERROR : OBX_RSP_BAD_REQUEST, 0);
      return;
    }
    if ((p_cb->p_path = path_buf()) == nullptr || !join(p_cb->p_path, p_cb->p_workdir, p_name, true)) {
      bta_fts_get_file_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, 0);
      return;
    }
    LogMsg(kEvent, "FTS GET FILE: Name [%s]", p_cb->p_path);
    p_cb->obx_oper = FTS_OP_GET_FILE;
    bta_fts_req_app_access(p_cb, BTA_FT_OPER_GET);
    return;
  }
  uint16_t room = 0;
  p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &room);
  p_cb->bytes = room;
  p_cb->cout_active = TRUE;
  // Reads straight into the packet's body to save a copy. The packet must therefore stay in p_pkt
  // until bta_fts_ci_read comes.
  co()->read(p_cb->fd, p_cb->p_start, room, BTA_FTS_CI_READ_EVT, 0, p_cb->app_id);
}

// ---- put ---------------------------------------------------------------------------------------

void bta_fts_put_file_rsp(tBTA_FTS_CB* p_cb, uint8_t rsp);

// A whole put is renamed over its target; the answer waits for that.
void commit_put(tBTA_FTS_CB* p_cb) {
  // The partial file is closed before the rename. With fd at -1, `committing` takes over as the
  // mark that the put isn't finished, and it routes the rename's result in bta_fts_ci_open.
  if (p_cb->fd >= 0) co()->close(p_cb->fd, p_cb->app_id);
  p_cb->fd = -1;
  p_cb->committing = TRUE;
  p_cb->cout_active = TRUE;
  co()->rename(p_cb->p_tmp_path, p_cb->p_path, 0, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
}

void bta_fts_put_file_rsp(tBTA_FTS_CB* p_cb, uint8_t rsp) {
  // The body is written by now. The packet has to go before the answer is sent, because
  // bta_fts_obx_put drops a request that arrives while p_pkt is still set.
  free_pkt(&p_cb->p_pkt);
  if (rsp == OBX_RSP_OK) {
    if (p_cb->bytes != 0) {
      tBTA_FTS d{};
      d.prog = {p_cb->file_length, p_cb->bytes};
      report(p_cb, BTA_FTS_PROGRESS_EVT, &d);
    }
    // The peer gets no OK yet: for the final packet bta_fts_ci_open answers once the rename is
    // done, so an OK means the file stands under its own name.
    if (p_cb->final_pkt) {
      commit_put(p_cb);
      return;
    }
    rsp = OBX_RSP_CONTINUE;
  } else {
    p_cb->obx_oper = FTS_OP_NONE;
  }
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
}

void abort_put(tBTA_FTS_CB* p_cb, uint8_t rsp) {
  // The clean-up removes the partial file and resets the operation before the answer goes out, so
  // the peer's next request meets an idle control block.
  bta_fts_clean_getput(p_cb, TRUE);
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
}

// Writes the held packet's body, or answers when it has none.
void put_body(tBTA_FTS_CB* p_cb, bool after_open) {
  // Called with after_open for the packet held while the file was opened, and without it for the
  // packets that follow. A first packet may lack a body, since it can carry just the headers; a
  // later one without a body is an error. More than one body header is refused in both cases.
  uint8_t* p_body = nullptr;
  uint16_t len = 0;
  BOOLEAN end = FALSE;
  const uint8_t n = OBX_ReadBodyHdr(p_cb->p_pkt, &p_body, &len, &end);
  if (n == 1 && len != 0) {
    // A body that would grow the file past the length the peer gave is a lie.
    if (p_cb->file_length != kUnknownLen && static_cast<uint64_t>(p_cb->moved) + len > p_cb->file_length) {
      abort_put(p_cb, OBX_RSP_BAD_REQUEST);
      return;
    }
    // Kept for bta_fts_ci_write, which adds it to `moved` after success, and for the progress
    // report.
    p_cb->bytes = len;
    p_cb->cout_active = TRUE;
    co()->write(p_cb->fd, p_body, len, BTA_FTS_CI_WRITE_EVT, 0, p_cb->app_id);
  } else if (n == 1 || (n == 0 && after_open)) {
    p_cb->bytes = 0;
    // The link criteria are looked at after the open succeeded, so a refused put doesn't cause a
    // switch.
    if (after_open) need_amp(p_cb, p_cb->file_length);
    bta_fts_put_file_rsp(p_cb, OBX_RSP_OK);
  } else if (n == 0 && (p_cb->obx_oper & FTS_OP_RESUME)) {
    p_cb->bytes = 0;
    bta_fts_put_file_rsp(p_cb, OBX_RSP_OK);
  } else {
    abort_put(p_cb, OBX_RSP_BAD_REQUEST);
  }
}

// Finds out whether the name is a file or a folder, since the application is asked under a
// different operation for each and the answer later picks unlink or rmdir. The removal itself
// waits for bta_fts_api_accessrsp.
void bta_fts_delete(tBTA_FTS_CB* p_cb, const char* p_name) {
  uint8_t rsp = OBX_RSP_OK;
  if ((p_cb->p_path = path_buf()) == nullptr || !join(p_cb->p_path, p_cb->p_workdir, p_name, true)) {
    rsp = OBX_RSP_INTERNAL_SERVER_ERROR;
  } else {
    BOOLEAN dir = FALSE;
    const tBTA_FS_CO_STATUS st = co()->access(p_cb->p_path, BTA_FS_ACC_RDWR, &dir, p_cb->app_id);
    if (st == BTA_FS_CO_OK) {
      bta_fts_req_app_access(p_cb, dir ? BTA_FT_OPER_DEL_DIR : BTA_FT_OPER_DEL_FILE);
      return;
    }
    rsp = st == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND;
  }
  release_req_bufs(p_cb);
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
}

// `oper` tells the first request of a put from the later ones, which go straight to put_body. The
// first checks the folder, builds the path and asks the application; its packet stays in p_pkt
// meanwhile, because it may already carry the first part of the file.
void bta_fts_proc_put_file(tBTA_FTS_CB* p_cb, BT_HDR* p_pkt, const char* p_name, uint8_t oper) {
  p_cb->p_pkt = p_pkt;
  LogMsg(kDebug, "bta_fts_proc_put_file len:%d p_pkt->offset:%d", p_pkt->len, p_pkt->offset);
  if (oper != FTS_OP_PUT_FILE) {
    BOOLEAN dir = FALSE;
    // Checks that the current folder can be written before the application is asked, so the user
    // isn't bothered about a put that can't work.
    if (co()->access(p_cb->p_workdir, BTA_FS_ACC_RDWR, &dir, p_cb->app_id) != BTA_FS_CO_OK || !dir) {
      free_pkt(&p_cb->p_pkt);
      release_req_bufs(p_cb);
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_UNAUTHORIZED, nullptr);
      return;
    }
    if ((p_cb->p_path = path_buf()) == nullptr || !join(p_cb->p_path, p_cb->p_workdir, p_name, true)) {
      free_pkt(&p_cb->p_pkt);
      release_req_bufs(p_cb);
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
      return;
    }
    // Without a length header the put is accepted with an unknown length, and put_body then
    // doesn't limit its size.
    if (!OBX_ReadLengthHdr(p_pkt, &p_cb->file_length)) p_cb->file_length = kUnknownLen;
    LogMsg(kDebug, "FTS PUT FILE: Name [%s], Length = 0x%0x (0 = n/a)", p_cb->p_path, p_cb->file_length);
    p_cb->obx_oper = FTS_OP_PUT_FILE;
    p_cb->offset = 0;
    bta_fts_req_app_access(p_cb, BTA_FT_OPER_PUT);
    return;
  }
  put_body(p_cb, false);
}

// ---- setpath -------------------------------------------------------------------------------

uint8_t set_workdir(tBTA_FTS_CB* p_cb, const char* p_dir) {
  // Both the stored path and the call-outs' own folder are changed, so the two stay equal. p_dir
  // must not point into p_workdir, as snprintf doesn't allow overlapping buffers.
  std::snprintf(p_cb->p_workdir, max_path() + 1u, "%s", p_dir);
  LogMsg(kDebug, "FTS: SET NEW PATH [%s]", p_cb->p_workdir);
  co()->setdir(p_cb->p_workdir, p_cb->app_id);
  return OBX_RSP_OK;
}

uint8_t to_root(tBTA_FTS_CB* p_cb) {
  LogMsg(kDebug, "FTS: Setting current path to ROOT");
  return set_workdir(p_cb, p_cb->p_rootpath);
}

// 0 when the access request was made and the answer waits for it.
uint8_t bta_fts_chdir(tBTA_FTS_CB* p_cb, BOOLEAN backup, bool* p_asked) {
  // A null name means the header was absent and an empty one that it was there without text; going
  // up treats the two differently. Going up or to the root is done at once, while entering a
  // subfolder asks the application first.
  const char* p_name = p_cb->p_name;
  if (backup) {
    if (std::strcmp(p_cb->p_workdir, p_cb->p_rootpath) == 0) return OBX_RSP_NOT_FOUND;
    if (p_name != nullptr && p_name[0] == '\0') return to_root(p_cb);
    // With the root "/srv/ft" (7 characters), "/srv/ft/a/b" is cut at index 9 to "/srv/ft/a", and
    // that one at index 7 to the root. A cut below 7 would leave the root, so it goes to the root
    // instead.
    char* cut = std::strrchr(p_cb->p_workdir, sep());
    // Never above the root.
    if (cut == nullptr || static_cast<size_t>(cut - p_cb->p_workdir) < std::strlen(p_cb->p_rootpath)) {
      return to_root(p_cb);
    }
    *cut = '\0';
    LogMsg(kDebug, "FTS: SET NEW PATH [%s]", p_cb->p_workdir);
    co()->setdir(p_cb->p_workdir, p_cb->app_id);
    return OBX_RSP_OK;
  }
  if (p_name == nullptr || p_name[0] == '\0') return to_root(p_cb);
  // Tested before the general name check to give these names their own answer, not found instead
  // of bad request. It takes in each name that begins with two dots, such as "..a".
  if (p_name[0] == '/' || std::strncmp(p_name, "..", 2) == 0) {
    LogMsg(kError, "FTS: Rejecting invalid chdir request start with / or ..");
    return OBX_RSP_NOT_FOUND;
  }
  if (!bta_fts_name_is_element(p_name)) return OBX_RSP_BAD_REQUEST;
  if (!join(p_cb->p_path, p_cb->p_workdir, p_name, true)) return OBX_RSP_INTERNAL_SERVER_ERROR;
  if (!is_dir(p_cb->p_path)) return OBX_RSP_NOT_FOUND;
  bta_fts_req_app_access(p_cb, BTA_FT_OPER_CHG_DIR);
  *p_asked = true;
  return 0;
}

// Sets *p_asked when the application was asked; otherwise the result is the answer. An existing
// folder gives CONTINUE, which isn't sent to the peer: bta_fts_obx_setpath takes it as a sign to
// enter that folder.
uint8_t bta_fts_mkdir(tBTA_FTS_CB* p_cb, bool* p_asked) {
  const char* p_name = p_cb->p_name;
  uint8_t rsp;
  tBTA_FS_CO_STATUS st = BTA_FS_CO_OK;
  if (p_name == nullptr || p_name[0] == '\0') {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if (p_name[0] == '/' || std::strncmp(p_name, "..", 2) == 0) {
    rsp = OBX_RSP_NOT_FOUND;
  } else if (!bta_fts_name_is_element(p_name)) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if (!join(p_cb->p_path, p_cb->p_workdir, p_name, false)) {
    LogMsg(kWarn, "bta_fts_mkdir: path too long!!!");
    rsp = OBX_RSP_INTERNAL_SERVER_ERROR;
  } else if (is_dir(p_cb->p_path)) {
    rsp = OBX_RSP_CONTINUE;
  } else {
    BOOLEAN dir = FALSE;
    st = co()->access(p_cb->p_workdir, BTA_FS_ACC_RDWR, &dir, p_cb->app_id);
    if (st == BTA_FS_CO_OK) {
      bta_fts_req_app_access(p_cb, BTA_FT_OPER_MK_DIR);
      *p_asked = true;
      rsp = 0;
    } else {
      rsp = st == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_INTERNAL_SERVER_ERROR;
    }
  }
  LogMsg(kDebug, "bta_fts_mkdir: co_status [%d], obx_rsp_code [0x%02x]", st, rsp);
  return rsp;
}

// ---- SDP -------------------------------------------------------------------------------------

void bta_fts_sdp_register(tBTA_FTS_CB* p_cb, const char* p_name) {
  // Over L2CAP the record carries version 1.2 and the PSM attribute, otherwise version 1.0 and the
  // server channel alone. When the registration fails, neither the attribute nor the service's
  // UUID is added.
  const bool l2c = p_bta_ft_cfg->over_l2cap != 0;
  if (GOEP_Register(p_name, &p_cb->sdp_handle, p_cb->scn, 1, &kUuidFtp, kUuidFtp, l2c ? 0x0102 : 0x0100) != 0) {
    return;
  }
  if (l2c) {
    // SDP integers are sent with the high byte first: a PSM of 0x1005 is stored as 0x10, 0x05.
    const uint8_t psm_be[2] = {static_cast<uint8_t>(p_cb->psm >> 8), static_cast<uint8_t>(p_cb->psm)};
    SDP_AddAttribute(p_cb->sdp_handle, kAttrGoepL2capPsm, kUintType, 2, psm_be);
  }
  bta_sys_add_uuid(kUuidFtp);
  LogMsg(kDebug, "FTS:  SDP Registered (handle 0x%08x)", p_cb->sdp_handle);
}

}  // namespace

// Decides whether a peer's text may be one element of a path. join adds the text as it is, so a
// handler must call this first. Both kinds of slash are refused whatever the configured separator
// is.
bool bta_fts_name_is_element(const char* p) {
  if (p == nullptr || p[0] == '\0' || std::strcmp(p, ".") == 0 || std::strcmp(p, "..") == 0) return false;
  // Read as unsigned bytes: where char is signed, the bytes of a non-ASCII UTF-8 character would
  // be negative and fail the control character test.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(p); *c != 0; ++c) {
    if (*c == '/' || *c == '\\' || *c < 0x20 || *c == 0x7F) return false;
  }
  // The partial files of puts are not the peer's to name.
  return std::strncmp(p, kPartPrefix, sizeof(kPartPrefix) - 1) != 0;
}

// Builds the server from the bottom up: paths, channel and PSM, security, the OBEX server and last
// the SDP record, so that the service isn't advertised before something listens for it. The
// control block is wiped first, so a running server must be disabled before this call.
void bta_fts_api_enable(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FTS_API_ENABLE& e = p_data->api_enable;
  std::memset(p_cb, 0, sizeof(*p_cb));
  p_cb->fd = -1;
  p_cb->file_length = kUnknownLen;
  p_cb->p_cback = e.p_cback;
  p_cb->app_id = e.app_id;
  const uint16_t plen = static_cast<uint16_t>(max_path() + 1);
  // One buffer holds both paths, the working folder in its second half. Freeing p_rootpath
  // therefore releases both, and p_workdir must not be freed by itself.
  p_cb->p_rootpath = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(2 * plen)));
  if (p_cb->p_rootpath == nullptr) {
    LogMsg(kError, "Not enough Resources to run FTP Server");
    report(p_cb, BTA_FTS_ENABLE_EVT, nullptr);
    return;
  }
  p_cb->p_workdir = p_cb->p_rootpath + plen;
  p_cb->scn = BTM_AllocateSCN();
  if (p_bta_ft_cfg->over_l2cap) {
    p_cb->psm = L2CA_AllocatePSM();
    BTM_SetSecurityLevel(FALSE, e.servname, kSecServiceFtp, e.sec_mask, p_cb->psm, 0, 0);
  }
  p_cb->auth_enabled = e.auth_enabled;
  std::snprintf(p_cb->p_rootpath, plen, "%s", e.p_root_path);
  std::snprintf(p_cb->p_workdir, plen, "%s", e.p_root_path);
  // The same service gets a second security entry for RFCOMM, bound to the server channel; the one
  // above covers the L2CAP PSM.
  BTM_SetSecurityLevel(FALSE, e.servname, kSecServiceFtp, e.sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, p_cb->scn);

  tOBX_TARGET target{};
  target.len = sizeof kFolderBrowsing;
  std::memcpy(target.target, kFolderBrowsing, sizeof kFolderBrowsing);
  tOBX_START_PARAMS sp{};
  sp.p_target = &target;
  sp.p_cback = bta_fts_obx_cback;
  sp.mtu = kObxMtu;
  sp.scn = p_cb->scn;
  sp.authenticate = e.auth_enabled;
  sp.auth_option = p_bta_ft_cfg->userid_req ? 1 : 0;
  sp.realm_charset = p_bta_ft_cfg->realm_charset;
  sp.p_realm = e.realm;
  sp.realm_len = e.realm_len;
  sp.max_sessions = 0;
  sp.psm = p_cb->psm;
  sp.nonce = p_bta_ft_cfg->nonce;
  sp.srm = p_bta_ft_cfg->srm;
  sp.max_suspend = p_bta_ft_cfg->max_suspended;
  const tOBX_STATUS st = OBX_StartServer(&sp, &p_cb->obx_handle);
  if (st != OBX_SUCCESS) {
    LogMsg(kError, "OBX_StartServer returns error (%d)", st);
    report(p_cb, BTA_FTS_ENABLE_EVT, nullptr);
    return;
  }
  bta_fts_sdp_register(p_cb, e.servname);
  LogMsg(kDebug, "FTS: server channel %d psm 0x%04x", p_cb->scn, p_cb->psm);
  // With a nonce the call-outs look for a stored session and answer with an event. Without one
  // there is nothing to look for, so a failed result is handed to bta_fts_ci_resume directly, and
  // both ways reach the listening state there.
  if (p_bta_ft_cfg->nonce != 0) {
    co()->resume(BTA_FTS_CI_SESSION_EVT, p_cb->app_id);
  } else {
    tBTA_FTS_DATA d{};
    d.resume_evt.hdr.event = BTA_FTS_CI_SESSION_EVT;
    d.resume_evt.status = BTA_FS_CO_FAIL;
    bta_fts_ci_resume(p_cb, &d);
  }
  report(p_cb, BTA_FTS_ENABLE_EVT, nullptr);
}

// Finishes the start: the server listens and the device class shows object transfer whatever the
// status is. A stored session is added only when its address came with a good status, and the peer
// can then resume it.
void bta_fts_ci_resume(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FS_CI_RESUME_EVT& r = p_data->resume_evt;
  p_cb->state = BTA_FTS_LISTEN_ST;
  LogMsg(kEvent, "bta_fts_ci_resume status:%d", r.status);
  tUTL_COD cod{};
  cod.service = kServiceObjectTransfer;
  utl_set_device_class(&cod, UTL_SET_COD_SERVICE_CLASS);
  if (r.status == BTA_FS_CO_OK && r.p_addr != nullptr) {
    OBX_AddSuspendedSession(p_cb->obx_handle, r.bd_addr, r.sess_info, r.sess_u32[0], r.sess_u8[0], r.sess_u32[1]);
  }
}

void bta_fts_api_disable(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  // An outstanding call-out still works with the control block's buffers, so the disable is just
  // noted here and callin_prelude carries it out when the result arrives.
  if (p_cb->cout_active) {
    p_cb->disabling = TRUE;
  } else {
    bta_fts_sm_execute(p_cb, BTA_FTS_DISABLE_CMPL_EVT, p_data);
  }
  bta_sys_remove_uuid(kUuidFtp);
  BTM_SecClrService(kSecServiceFtp);
}

void bta_fts_api_authrsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FTS_API_AUTHRSP& a = p_data->auth_rsp;
  // A length of zero passes a null pointer, so a missing password or user id isn't taken for an
  // empty text.
  OBX_Password(p_cb->obx_handle, a.key_len != 0 ? a.key : nullptr, a.key_len, a.user_id_len != 0 ? a.user_id : nullptr,
               a.user_id_len);
}

// Second half of a request: starts the file work or sends the refusal. Delete, folder change and
// mkdir finish here and free their buffers at the end. Put, get and the three actions return
// early, because their call-outs go on using the paths until bta_fts_ci_open.
void bta_fts_api_accessrsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  const tBTA_FTS_API_ACCESSRSP& r = p_data->access_rsp;
  LogMsg(kDebug, "bta_fts_api_accessrsp op:%d/%d access:%d", r.oper, p_cb->acc_active, r.flag);
  if (r.oper != p_cb->acc_active || p_cb->acc_active == 0) {
    LogMsg(kWarn, "FTS ACCRSP: not match active:%d, rsp:%d", p_cb->acc_active, r.oper);
    return;
  }
  const bool allow = r.flag == BTA_FT_ACCESS_ALLOW;
  const tBTA_FT_OPER oper = p_cb->acc_active;
  // Cleared before the work starts, so a second answer to the same question finds nothing active
  // and is ignored.
  p_cb->acc_active = 0;
  // Refusal is the starting value: for delete, folder change and mkdir a denied request just skips
  // its work and sends this code.
  uint8_t rsp = OBX_RSP_UNAUTHORIZED;
  switch (oper) {
    case BTA_FT_OPER_PUT:
      if (!allow) {
        abort_put(p_cb, OBX_RSP_UNAUTHORIZED);
        return;
      }
      // The application may have chosen another place for the file. That is why the path is taken
      // from its answer and checked against the root again, although the one from the request was
      // built below it.
      std::snprintf(p_cb->p_path, max_path() + 1u, "%s", r.p_name);
      p_cb->p_tmp_path = path_buf();
      if (p_cb->p_tmp_path == nullptr || !under_root(p_cb, p_cb->p_path) ||
          !make_part_path(p_cb->p_path, p_cb->p_tmp_path)) {
        abort_put(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
        return;
      }
      // A partial file left by an earlier failure is replaced, never appended to.
      co()->unlink(p_cb->p_tmp_path, p_cb->app_id);
      // The open asks for an exclusive create, so it fails if the partial name exists after all.
      // The size goes along with the request.
      p_cb->cout_active = TRUE;
      co()->open(p_cb->p_tmp_path, BTA_FS_O_CREAT | BTA_FS_O_EXCL | BTA_FS_O_RDWR, p_cb->file_length,
                 BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
      return;
    case BTA_FT_OPER_GET:
      if (!allow) {
        bta_fts_get_file_rsp(p_cb, OBX_RSP_UNAUTHORIZED, 0);
        return;
      }
      p_cb->cout_active = TRUE;
      co()->open(p_cb->p_path, BTA_FS_O_RDONLY, 0, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
      return;
    case BTA_FT_OPER_DEL_FILE:
    case BTA_FT_OPER_DEL_DIR:
      if (allow) {
        const tBTA_FS_CO_STATUS st = oper == BTA_FT_OPER_DEL_FILE ? co()->unlink(p_cb->p_path, p_cb->app_id)
                                                                  : co()->rmdir(p_cb->p_path, p_cb->app_id);
        tBTA_FTS d{};
        d.obj.p_name = p_cb->p_path;
        d.obj.status = st == BTA_FS_CO_OK ? 0 : 1;
        report(p_cb, BTA_FTS_DEL_CMPL_EVT, &d);
        rsp = map_status(st);
      }
      OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
      break;
    case BTA_FT_OPER_CHG_DIR:
      if (allow) rsp = set_workdir(p_cb, p_cb->p_path);
      OBX_SetPathRsp(p_cb->obx_handle, rsp, nullptr);
      break;
    case BTA_FT_OPER_MK_DIR:
      if (allow) {
        const tBTA_FS_CO_STATUS st = co()->mkdir(p_cb->p_path, p_cb->app_id);
        // A new folder becomes the current one at once, as OBEX expects of a SETPATH that creates.
        rsp = st == BTA_FS_CO_OK ? set_workdir(p_cb, p_cb->p_path) : map_status(st);
      }
      OBX_SetPathRsp(p_cb->obx_handle, rsp, nullptr);
      break;
    case BTA_FT_OPER_COPY_ACT:
    case BTA_FT_OPER_MOVE_ACT:
    case BTA_FT_OPER_SET_PERM:
      if (!allow) {
        OBX_ActionRsp(p_cb->obx_handle, OBX_RSP_UNAUTHORIZED, nullptr);
        break;
      }
      p_cb->cout_active = TRUE;
      // A copy, move or permission change leaves obx_oper at FTS_OP_NONE, so this flag is what
      // tells bta_fts_ci_open that a request is waiting for the result.
      p_cb->action_active = TRUE;
      {
        // Packs the three permission bytes into one number: 7, 5 and 4 give 0x070504.
        const uint32_t perms = (static_cast<uint32_t>(p_cb->perms[0]) << 16) |
                               (static_cast<uint32_t>(p_cb->perms[1]) << 8) | p_cb->perms[2];
        if (oper == BTA_FT_OPER_COPY_ACT) {
          co()->copy(p_cb->p_path, p_cb->p_dest_path, perms, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
        } else if (oper == BTA_FT_OPER_MOVE_ACT) {
          co()->rename(p_cb->p_path, p_cb->p_dest_path, perms, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
        } else {
          co()->set_perms(p_cb->p_path, perms, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
        }
      }
      return;
    default:
      // Puts the question back as pending, since it was cleared above and nothing was done for
      // this operation.
      p_cb->acc_active = oper;
      LogMsg(kWarn, "FTS ACCRSP: Unknown tBTA_FT_OPER value (%d)", oper);
      return;
  }
  release_req_bufs(p_cb);
  p_cb->obx_oper = FTS_OP_NONE;
}

void bta_fts_api_close(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA*) {
  BD_ADDR peer{};
  if (OBX_GetPeerAddr(p_cb->obx_handle, peer) != 0) {
    OBX_DisconnectRsp(p_cb->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
  } else {
    report(p_cb, BTA_FTS_CLOSE_EVT, nullptr);
  }
}

// Every call-in first settles an outstanding disable.
static bool callin_prelude(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  // The result means that no call-out is outstanding any more. When this returns true the server
  // has been taken down, so the caller must return without touching the control block.
  p_cb->cout_active = FALSE;
  if (p_cb->disabling) {
    bta_fts_sm_execute(p_cb, BTA_FTS_DISABLE_CMPL_EVT, p_data);
    return true;
  }
  return false;
}

// A suspended get or put goes on with the file the call-outs reopened: its
// object, and for a put the partial file and what was written of it.
static bool resume_file_op(tBTA_FTS_CB* p_cb, const tBTA_FS_CI_RESUME_OP_EVT& r) {
  // Returns true when the operation can go on, and also when there was none. fd must already hold
  // the reopened file. On false the caller closes it and gives the operation up.
  const uint8_t op = static_cast<uint8_t>(p_cb->obx_oper & ~FTS_OP_RESUME);
  if (op == FTS_OP_NONE) return true;
  if (p_cb->fd < 0 || r.p_file == nullptr || (op != FTS_OP_GET_FILE && op != FTS_OP_PUT_FILE)) return false;
  // The stored path is checked like a new one: it must fit the buffer and lie below the present
  // root, which may differ from the one the session was suspended under.
  if (std::strlen(r.p_file) > max_path() || !under_root(p_cb, r.p_file)) return false;
  free_buf(&p_cb->p_path);
  free_buf(&p_cb->p_tmp_path);
  if ((p_cb->p_path = path_buf()) == nullptr) return false;
  std::snprintf(p_cb->p_path, max_path() + 1u, "%s", r.p_file);
  if (op == FTS_OP_PUT_FILE) {
    if ((p_cb->p_tmp_path = path_buf()) == nullptr || !make_part_path(p_cb->p_path, p_cb->p_tmp_path)) return false;
    // The length and the bytes written come back so that put_body goes on with its check.
    // moved_before_last is the state one chunk earlier: with offset 3000 and last_offset 2000, a
    // repeated chunk of 1000 counts from 2000 to 3000 again.
    p_cb->file_length = r.obj_len;
    p_cb->moved = r.offset;
    p_cb->moved_before_last = r.last_offset;
  } else {
    p_cb->file_length = r.file_size;
  }
  LogMsg(kEvent, "FTS: resumed [%s] at 0x%x of 0x%x", p_cb->p_path, r.offset, p_cb->file_length);
  return true;
}

void bta_fts_ci_write(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  if (callin_prelude(p_cb, p_data)) return;
  if (p_cb->obx_oper != FTS_OP_PUT_FILE) return;
  const tBTA_FS_CO_STATUS st = p_data->write_evt.status;
  if (st == BTA_FS_CO_OK) {
    // Counted after the write succeeded, so `moved` stands for what is in the partial file.
    p_cb->moved += p_cb->bytes;
    bta_fts_put_file_rsp(p_cb, OBX_RSP_OK);
  } else {
    abort_put(p_cb, st == 6 ? OBX_RSP_DATABASE_FULL : OBX_RSP_INTERNAL_SERVER_ERROR);
  }
}

void bta_fts_ci_read(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  if (callin_prelude(p_cb, p_data)) return;
  const tBTA_FS_CI_READ_EVT& e = p_data->read_evt;
  // A result for another file is a late one from an operation that has ended since, so it is
  // dropped.
  if (p_cb->obx_oper != FTS_OP_GET_FILE || e.fd != p_cb->fd) return;
  // The end-of-file status makes this the last packet, and it may still carry bytes. An error
  // counts as nothing read.
  const uint8_t rsp = e.status == BTA_FS_CO_OK    ? OBX_RSP_CONTINUE
                      : e.status == BTA_FS_CO_EOF ? OBX_RSP_OK
                                                  : OBX_RSP_INTERNAL_SERVER_ERROR;
  bta_fts_get_file_rsp(p_cb, rsp, rsp == OBX_RSP_INTERNAL_SERVER_ERROR ? 0 : e.num_read);
}

// Takes the result of opening a file and of every other call-out that was given this event:
// reopening after a resume, the rename of a whole put, and copy, move or permission changes. The
// order of the tests matters, since the resume flag and `committing` have to be looked at before
// obx_oper tells a get from a put.
void bta_fts_ci_open(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  if (callin_prelude(p_cb, p_data)) return;
  const tBTA_FS_CI_OPEN_EVT& e = p_data->open_evt;
  if (p_cb->obx_oper & FTS_OP_RESUME) {
    p_cb->fd = e.status == BTA_FS_CO_OK ? e.fd : -1;
    if (!resume_file_op(p_cb, p_data->resume_op_evt)) {
      // The operation cannot go on: the peer's next request of it is refused.
      LogMsg(kWarn, "FTS: the suspended operation cannot be resumed");
      if (p_cb->fd >= 0) co()->close(p_cb->fd, p_cb->app_id);
      p_cb->fd = -1;
      p_cb->obx_oper = FTS_OP_RESUME;
    }
    // A session resumed with no operation under way doesn't need the file, so one that was opened
    // all the same is closed here.
    if (p_cb->obx_oper == FTS_OP_RESUME && p_cb->fd >= 0) {
      co()->close(p_cb->fd, p_cb->app_id);
      p_cb->fd = -1;
    }
    p_cb->resume_waiting = FALSE;
    if (p_cb->held_evt != 0) {
      // Posted again, to be taken as it came.
      auto* p = static_cast<tBTA_FTS_OBX_EVT*>(GKI_getbuf(sizeof(tBTA_FTS_OBX_EVT)));
      if (p != nullptr) {
        *p = p_cb->held_req;
        p->hdr.event = p_cb->held_evt;
        // The posted copy owns the packet now. Nulling the pointer keeps drop_held_req from
        // freeing it; if no message buffer was available, the same call does free it.
        p_cb->held_req.p_pkt = nullptr;
        bta_sys_sendmsg(p);
      }
      drop_held_req(p_cb);
    }
    return;
  }
  if (p_cb->committing) {
    // The rename of a whole put.
    p_cb->committing = FALSE;
    if (e.status == BTA_FS_CO_OK) {
      // The partial name is gone after the rename, so its path is dropped first. With `committing`
      // off and fd at -1, the clean-up then neither removes a file nor reports the put a second
      // time.
      free_buf(&p_cb->p_tmp_path);
      tBTA_FTS d{};
      d.obj.p_name = p_cb->p_path;
      d.obj.status = 0;
      report(p_cb, BTA_FTS_PUT_CMPL_EVT, &d);
      bta_fts_clean_getput(p_cb, FALSE);
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
    } else {
      p_cb->committing = TRUE;  // the partial file is removed by the clean-up
      abort_put(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    }
    return;
  }
  switch (p_cb->obx_oper) {
    case FTS_OP_GET_FILE:
      if (e.status != BTA_FS_CO_OK) {
        bta_fts_get_file_rsp(p_cb, e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND, 0);
        return;
      }
      p_cb->fd = e.fd;
      p_cb->file_length = e.file_size;
      if (p_cb->file_length == kUnknownLen) {
        bta_fts_get_file_rsp(p_cb, OBX_RSP_OK, 0);
        return;
      }
      OBX_AddLengthHdr(p_cb->p_pkt, p_cb->file_length);
      // An empty file needs no read: the first answer carries the length 0 and an ended body, and
      // the get is over.
      if (p_cb->file_length == 0) {
        uint16_t room = 0;
        p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &room);
        bta_fts_get_file_rsp(p_cb, OBX_RSP_OK, 0);
        return;
      }
      {
        // The first answer holds just the length. The contents begin with the peer's next GET,
        // which finds p_pkt empty and the file open.
        BT_HDR* p = p_cb->p_pkt;
        p_cb->p_pkt = nullptr;
        OBX_GetRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, p);
      }
      need_amp(p_cb, p_cb->file_length);
      return;
    case FTS_OP_PUT_FILE:
      if (e.status != BTA_FS_CO_OK) {
        abort_put(p_cb, e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED
                        : e.status == 6             ? OBX_RSP_DATABASE_FULL
                                                    : OBX_RSP_INTERNAL_SERVER_ERROR);
        return;
      }
      p_cb->fd = e.fd;
      // Writes the body of the packet that was held while the application decided and the file was
      // opened.
      put_body(p_cb, true);
      return;
    case FTS_OP_NONE: {
      // The answer of a copy, move or permission change; any other (a put's
      // rename after an abort) has no request left to answer.
      if (!p_cb->action_active) return;
      p_cb->action_active = FALSE;
      const uint8_t rsp = e.status == BTA_FS_CO_OK       ? OBX_RSP_OK
                          : e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED
                                                         : OBX_RSP_INTERNAL_SERVER_ERROR;
      // The paths were in use by the call-out until now, which is why bta_fts_api_accessrsp left
      // them allocated.
      release_req_bufs(p_cb);
      OBX_ActionRsp(p_cb->obx_handle, rsp, nullptr);
      return;
    }
    default:
      return;
  }
}

void bta_fts_ci_direntry(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  if (callin_prelude(p_cb, p_data)) return;
  // An entry that comes after the listing was aborted or closed has no packet to go into and is
  // ignored.
  if (p_cb->obx_oper != FTS_OP_LISTING || p_cb->p_pkt == nullptr) return;
  switch (p_data->getdir_evt.status) {
    case BTA_FS_CO_OK: bta_fts_add_list_entry(p_cb); break;
    case BTA_FS_CO_EODIR: bta_fts_end_of_list(p_cb, OBX_RSP_OK); break;
    // A failure to read the folder is answered as not found.
    case BTA_FS_CO_FAIL: bta_fts_end_of_list(p_cb, OBX_RSP_NOT_FOUND); break;
    default: free_pkt(&p_cb->p_pkt); break;
  }
}

// Handles two events. A session request prepares a new or resumed session and returns; a connect
// stores the peer's address and packet size, starts in the root folder and reports the open and
// the kind of link.
void bta_fts_obx_connect(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT& e = p_data->obx_evt;
  LogMsg(kDebug, "bta_fts_obx_connect obx_event=%d", e.obx_event);
  if (e.obx_event == OBX_SESSION_REQ_EVT) {
    const tOBX_SESS_EVT& s = e.param.sess;
    LogMsg(kEvent, "sess_op:%d obj_offset:x%x ssn:%d", s.sess_op, s.obj_offset, s.ssn);
    std::snprintf(p_cb->p_workdir, max_path() + 1u, "%s", p_cb->p_rootpath);
    // Hands the session to the call-outs, which write back the operation that was under way when
    // it was suspended. The branches below keep that value for a resume and clear it for a new
    // session.
    co()->session_info(s.peer_addr, s.p_sess_info, s.ssn, TRUE, &p_cb->obx_oper, p_cb->app_id);
    LogMsg(kDebug, "obx_oper:%d", p_cb->obx_oper);
    if (s.sess_op == 0) {
      p_cb->obx_oper = FTS_OP_NONE;
      p_cb->state = BTA_FTS_LISTEN_ST;
    } else if (s.sess_op == 3) {
      p_cb->state = BTA_FTS_LISTEN_ST;
      p_cb->resume_ssn = s.ssn;
      LogMsg(kEvent, "resume ssn:%d", s.ssn);
      if (p_cb->obx_oper != FTS_OP_NONE) {
        drop_held_req(p_cb);
        // Set before the reopening is asked for: from here until bta_fts_ci_open,
        // hold_until_resumed keeps the peer's first GET or PUT waiting.
        p_cb->resume_waiting = TRUE;
        p_cb->obx_oper |= FTS_OP_RESUME;
        co()->resume_op(s.obj_offset, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
      }
    }
    BT_HDR* p = take_pkt(p_data);
    free_pkt(&p);
    return;
  }
  p_cb->peer_mtu = e.param.conn.mtu;
  std::memcpy(p_cb->bd_addr, e.param.conn.peer_addr, BD_ADDR_LEN);
  LogMsg(kEvent, "FTS Connect: peer mtu 0x%04x handle:0x%x", p_cb->peer_mtu, e.handle);
  // A resumed session's CONNECT comes without a request: the OBEX layer answered it.
  if (e.p_pkt != nullptr) {
    OBX_ConnectRsp(e.handle, OBX_RSP_OK, nullptr);
    std::snprintf(p_cb->p_workdir, max_path() + 1u, "%s", p_cb->p_rootpath);
    co()->setdir(p_cb->p_workdir, p_cb->app_id);
  }
  bta_sys_conn_open(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
  tBTA_FTS d{};
  d.p_bd_addr = p_cb->bd_addr;
  report(p_cb, BTA_FTS_OPEN_EVT, &d);
  tBTA_FTS t{};
  if (OBX_GetControllerId(e.handle) != 0) {
    LogMsg(kDebug, "BTA FTS informs DM/PM it's opened over AMP");
    bta_sys_amp(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
    p_cb->pm_state = 2;
    t.link = 12;
  } else {
    t.link = 11;
  }
  report(p_cb, BTA_FTS_LINK_TYPE_EVT, &t);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

// Stores the suspended session with the operation under way. A chunk whose
// answer has not gone out yet is read (or written) again on resume.
static void suspend_op(tBTA_FTS_CB* p_cb, const uint8_t* p_sess_info, uint8_t ssn, uint32_t* p_timeout,
                       uint32_t* p_info) {
  const bool file_op = p_cb->obx_oper == FTS_OP_GET_FILE || p_cb->obx_oper == FTS_OP_PUT_FILE;
  if (file_op && p_cb->fd >= 0 && p_cb->cout_active && p_cb->p_pkt != nullptr) {
    co()->sess_ssn(p_cb->fd, ssn, p_cb->app_id);
  }
  // Only a get or put passes its file; for a listing or an idle session the descriptor is -1.
  co()->suspend(p_cb->bd_addr, p_sess_info, ssn, p_timeout, p_info, p_cb->obx_oper, file_op ? p_cb->fd : -1,
                p_cb->p_path, p_cb->file_length, p_cb->app_id);
}

void bta_fts_session_req(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT& e = p_data->obx_evt;
  if (e.obx_event == OBX_SESSION_REQ_EVT) {
    const tOBX_SESS_EVT& s = e.param.sess;
    LogMsg(kEvent, "sess_op:%d ssn:%d", s.sess_op, s.ssn);
    uint8_t rsp = OBX_RSP_OK;
    uint32_t timeout = 0, info = 0;
    switch (s.sess_op) {
      case 1:
        co()->session_info(p_cb->bd_addr, s.p_sess_info, 0, FALSE, nullptr, p_cb->app_id);
        p_cb->state = BTA_FTS_CLOSING_ST;
        break;
      case 2:
        suspend_op(p_cb, s.p_sess_info, s.ssn, &timeout, &info);
        // Tells the clean-up that follows the close to keep a put's partial file, which the
        // resumed session needs.
        p_cb->suspending = TRUE;
        p_cb->state = BTA_FTS_CLOSING_ST;
        break;
      case 0:
      case 3:
        // The session is already running, so a request to begin or resume one is refused and the
        // connection stays as it is.
        rsp = OBX_RSP_FORBIDDEN;
        p_cb->state = BTA_FTS_CONN_ST;
        break;
      default: break;
    }
    OBX_SessionRsp(e.handle, rsp, s.ssn, info, nullptr);
  } else if (e.obx_event == OBX_SUSPENDED_EVT) {
    const tOBX_SESS_EVT& s = e.param.sess;
    uint8_t ssn = s.ssn;
    // The test relies on the listing, get and put values being neighbours in that order. Outside
    // them there is nothing to go on with, so the number is stored one lower; the cast keeps it in
    // one byte, so 0 becomes 255.
    if (p_cb->obx_oper < FTS_OP_LISTING || p_cb->obx_oper > FTS_OP_PUT_FILE) {
      ssn = static_cast<uint8_t>(ssn - 1);
      p_cb->obx_oper = FTS_OP_NONE;
    }
    uint32_t timeout = s.timeout, info = 0;
    suspend_op(p_cb, s.p_sess_info, ssn, &timeout, &info);
    OBX_AddSuspendedSession(e.handle, p_cb->bd_addr, s.p_sess_info, timeout, ssn, info);
    p_cb->suspending = TRUE;
  } else if (e.obx_event == OBX_CONNECT_REQ_EVT) {
    p_cb->state = BTA_FTS_CONN_ST;
    OBX_ConnectRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
  }
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

void bta_fts_obx_disc(tBTA_FTS_CB*, tBTA_FTS_DATA* p_data) {
  const tBTA_FTS_OBX_EVT& e = p_data->obx_evt;
  OBX_DisconnectRsp(e.handle, e.obx_event == OBX_DISCONNECT_REQ_EVT ? OBX_RSP_OK : OBX_RSP_BAD_REQUEST, nullptr);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

void bta_fts_obx_close(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  // While a call-out is outstanding the close isn't completed here, because the call-out still
  // uses the file and the buffers.
  if (!p_cb->cout_active) bta_fts_sm_execute(p_cb, BTA_FTS_CLOSE_CMPL_EVT, p_data);
}

void bta_fts_obx_abort(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
  uint8_t rsp = OBX_RSP_OK;
  if (p_cb->obx_oper == FTS_OP_LISTING) {
    clear_listing(p_cb);
  } else if (p_cb->obx_oper == FTS_OP_GET_FILE || p_cb->obx_oper == FTS_OP_PUT_FILE) {
    // Closes the file, and for a put removes the partial one and reports the failure, before the
    // abort is answered. With no listing, get or put running there is nothing to abort and the
    // answer is bad request.
    bta_fts_clean_getput(p_cb, TRUE);
  } else {
    rsp = OBX_RSP_BAD_REQUEST;
  }
  OBX_AbortRsp(p_data->obx_evt.handle, rsp, nullptr);
}

void bta_fts_obx_password(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  BT_HDR* p_pkt = take_pkt(p_data);
  uint8_t charset = 0, len = 0, option = 0;
  uint8_t* p_realm = nullptr;
  tBTA_FTS d{};
  // The realm points into the packet, so the packet is freed after the callback and the
  // application must copy the text if it wants to keep it. Without a readable challenge the event
  // still goes out, with an empty realm.
  if (p_pkt != nullptr && OBX_ReadChallenge(p_pkt, &charset, &p_realm, &len, &option)) {
    d.auth.p_realm = p_realm;
    d.auth.realm_len = len;
  }
  d.auth.userid_required = (option & 1) != 0;
  report(p_cb, BTA_FTS_AUTH_EVT, &d);
  free_pkt(&p_pkt);
}

// Serves both writing and deleting, since OBEX sends a delete as a PUT. The tests run from the
// most special case down: a held resume, a resumed put, a further chunk of a running put, a busy
// server, and at last a new request with its name.
void bta_fts_obx_put(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT& e = p_data->obx_evt;
  LogMsg(kEvent, "bta_fts_obx_put oper=x%x", p_cb->obx_oper);
  if (hold_until_resumed(p_cb, p_data)) return;
  BT_HDR* p_pkt = take_pkt(p_data);
  if (p_cb->obx_oper & FTS_OP_RESUME) {
    LogMsg(kEvent, "bta_fts_obx_put ssn:%d resume ssn:%d", e.param.put.ssn, p_cb->resume_ssn);
    // The flag is taken off at the first request after the resume, so the rest of the put runs
    // like one that was never suspended.
    p_cb->obx_oper &= static_cast<uint8_t>(~FTS_OP_RESUME);
    if (e.param.put.ssn != p_cb->resume_ssn && p_cb->fd >= 0) {
      // The last chunk's answer was lost: the chunk comes again, written once.
      co()->sess_ssn(p_cb->fd, e.param.put.ssn, p_cb->app_id);
      p_cb->moved = p_cb->moved_before_last;
    }
  }
  p_cb->final_pkt = e.param.put.final;
  if (p_cb->obx_oper == FTS_OP_PUT_FILE) {
    // A request while the last chunk is outstanding is not carried.
    if (p_cb->cout_active || p_cb->p_pkt != nullptr) {
      free_pkt(&p_pkt);
      return;
    }
    bta_fts_proc_put_file(p_cb, p_pkt, nullptr, FTS_OP_PUT_FILE);
    return;
  }
  // Tested before p_name is allocated: the buffer belongs to the request under way, and a new one
  // would overwrite its pointer.
  if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0 || p_cb->cout_active) {
    // Another operation is under way.
    free_pkt(&p_pkt);
    OBX_PutRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  p_cb->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_name() + 1)));
  uint8_t rsp = 0;
  if (p_cb->p_name == nullptr) {
    rsp = OBX_RSP_INTERNAL_SERVER_ERROR;
  } else {
    const NameRead nr = read_name(p_pkt, OBX_HI_NAME, p_cb->p_name);
    if (nr != kRead || !bta_fts_name_is_element(p_cb->p_name)) rsp = OBX_RSP_BAD_REQUEST;
  }
  if (rsp != 0) {
    free_pkt(&p_pkt);
    free_buf(&p_cb->p_name);
    OBX_PutRsp(e.handle, rsp, nullptr);
    return;
  }
  // A delete has no use for the packet once the name is copied, so it is freed before the question
  // goes to the application.
  if (e.param.put.type == 1) {
    LogMsg(kEvent, "FTS File/Folder Delete: Name [%s]", p_cb->p_name);
    free_pkt(&p_pkt);
    bta_fts_delete(p_cb, p_cb->p_name);
    return;
  }
  LogMsg(kEvent, "FTS File Put: Name [%s]", p_cb->p_name);
  bta_fts_proc_put_file(p_cb, p_pkt, p_cb->p_name, p_cb->obx_oper);
}

// A GET either goes on with what obx_oper names (the next listing packet or file chunk) or begins
// something new. The type header then decides between a folder listing and a file, and the name is
// optional for the listing alone.
void bta_fts_obx_get(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT& e = p_data->obx_evt;
  LogMsg(kEvent, "bta_fts_obx_get:%d", p_cb->obx_oper);
  if (hold_until_resumed(p_cb, p_data)) return;
  BT_HDR* p_pkt = take_pkt(p_data);
  if (p_cb->obx_oper & FTS_OP_RESUME) {
    p_cb->obx_oper &= static_cast<uint8_t>(~FTS_OP_RESUME);
    LogMsg(kDebug, "ssn:%d resume ssn:%d, op:%d", e.param.get.ssn, p_cb->resume_ssn, p_cb->obx_oper);
    if (p_cb->obx_oper == FTS_OP_LISTING) {
      free_pkt(&p_pkt);
      bta_fts_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
      return;
    }
    // A different number than the stored one means the peer asks for an earlier chunk again; the
    // call-out is told, so that the file is read from the matching place.
    if (e.param.get.ssn != p_cb->resume_ssn && p_cb->fd >= 0) {
      LogMsg(kEvent, "ssn:%d resume ssn:%d", e.param.get.ssn, p_cb->resume_ssn);
      co()->sess_ssn(p_cb->fd, e.param.get.ssn, p_cb->app_id);
    }
  }
  if (p_cb->cout_active || p_cb->p_pkt != nullptr) {
    // A request on top of one still being answered is not carried.
    free_pkt(&p_pkt);
    return;
  }
  if (p_cb->obx_oper == FTS_OP_LISTING) {
    free_pkt(&p_pkt);
    continue_listing(p_cb);
    return;
  }
  if (p_cb->obx_oper == FTS_OP_GET_FILE) {
    free_pkt(&p_pkt);
    bta_fts_proc_get_file(p_cb, nullptr);
    return;
  }
  if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0) {
    free_pkt(&p_pkt);
    OBX_GetRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  p_cb->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_name() + 1)));
  NameRead nr = kAbsent;
  if (p_cb->p_name != nullptr) nr = read_name(p_pkt, OBX_HI_NAME, p_cb->p_name);
  uint8_t* p_type = nullptr;
  uint16_t type_len = 0;
  bool listing = false;
  if (OBX_ReadTypeHdr(p_pkt, &p_type, &type_len) && p_type != nullptr) {
    // The type is accepted with or without its terminator, as 21 or 22 bytes. Comparing the length
    // too keeps out longer types that merely begin the same way.
    listing = type_len >= sizeof(kFolderListingType) - 1 &&
              std::memcmp(p_type, kFolderListingType, sizeof(kFolderListingType) - 1) == 0 &&
              (type_len == sizeof(kFolderListingType) - 1 ||
               (type_len == sizeof(kFolderListingType) && p_type[type_len - 1] == 0));
  }
  // p_type points into the packet, so the comparison has to be finished before this; the name was
  // copied and stays valid.
  free_pkt(&p_pkt);
  if (nr == kBad) {
    free_buf(&p_cb->p_name);
    OBX_GetRsp(e.handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  const char* p_name = nr == kRead ? p_cb->p_name : nullptr;
  if (listing) {
    bta_fts_getdirlist(p_cb, p_name);
  } else {
    if (p_name != nullptr) LogMsg(kEvent, "FTS File Get: Name [%s]", p_name);
    bta_fts_proc_get_file(p_cb, p_name);
  }
}

void bta_fts_obx_setpath(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT& e = p_data->obx_evt;
  BT_HDR* p_pkt = take_pkt(p_data);
  const uint8_t flag = e.param.sp.flag;
  const BOOLEAN backup = (flag & 0x01) != 0;
  const BOOLEAN no_create = (flag & 0x02) != 0;
  uint8_t rsp;
  bool asked = false;
  // Bit 0 means going up and bit 1 means don't create: 3 goes up, 2 enters a folder, 0 creates one
  // if needed. A value of 1 would create while going up and is refused.
  if (e.handle != p_cb->obx_handle || (backup && !no_create)) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0 || p_cb->cout_active) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if ((p_cb->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_name() + 1)))) == nullptr ||
             (p_cb->p_path = path_buf()) == nullptr) {
    rsp = OBX_RSP_INTERNAL_SERVER_ERROR;
  } else {
    const NameRead nr = read_name(p_pkt, OBX_HI_NAME, p_cb->p_name);
    if (nr == kBad) {
      rsp = OBX_RSP_BAD_REQUEST;
    } else {
      // An absent name is handed on as null so that bta_fts_chdir can tell it from an empty one.
      // The buffer is remembered here and put back afterwards, or it could not be freed.
      char* keep = p_cb->p_name;
      if (nr == kAbsent) p_cb->p_name = nullptr;
      if (no_create) {
        rsp = bta_fts_chdir(p_cb, backup, &asked);
      } else {
        rsp = bta_fts_mkdir(p_cb, &asked);
        // The folder exists already, so the request turns into entering it, and the application is
        // asked about that instead.
        if (rsp == OBX_RSP_CONTINUE) rsp = bta_fts_chdir(p_cb, FALSE, &asked);
      }
      p_cb->p_name = keep;
    }
  }
  free_pkt(&p_pkt);
  // The answer and the freeing of both buffers are left to bta_fts_api_accessrsp, which still
  // needs the path.
  if (asked) return;
  free_buf(&p_cb->p_name);
  free_buf(&p_cb->p_path);
  OBX_SetPathRsp(e.handle, rsp, nullptr);
}

// Checks a copy, move or permission request completely before the application is asked: the source
// must exist, and the destination of a copy or move must be free. A non-zero rsp at any step ends
// it with that code and frees the buffers.
void bta_fts_obx_action(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  tBTA_FTS_OBX_EVT& e = p_data->obx_evt;
  BT_HDR* p_pkt = take_pkt(p_data);
  uint8_t action = 0;
  uint8_t rsp = 0;
  if (e.handle != p_cb->obx_handle || !OBX_ReadActionIdHdr(p_pkt, &action)) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0 || p_cb->cout_active) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if ((p_cb->p_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_name() + 1)))) == nullptr ||
             (p_cb->p_path = path_buf()) == nullptr) {
    rsp = OBX_RSP_INTERNAL_SERVER_ERROR;
  } else if (read_name(p_pkt, OBX_HI_NAME, p_cb->p_name) != kRead || !bta_fts_name_is_element(p_cb->p_name)) {
    rsp = OBX_RSP_BAD_REQUEST;
  } else if (!join(p_cb->p_path, p_cb->p_workdir, p_cb->p_name, false)) {
    rsp = OBX_RSP_INTERNAL_SERVER_ERROR;
  } else {
    BOOLEAN dir = FALSE;
    if (co()->access(p_cb->p_path, 0, &dir, p_cb->app_id) != BTA_FS_CO_OK) rsp = OBX_RSP_NOT_FOUND;
  }
  // Relies on the copy, move and permission operations having consecutive values in the order of
  // the action ids 0, 1 and 2.
  const tBTA_FT_OPER oper = static_cast<tBTA_FT_OPER>(action + BTA_FT_OPER_COPY_ACT);
  if (rsp == 0) {
    // Cleared because a copy or move may come without permissions and then passes zeros. A
    // permission request without them is refused.
    std::memset(p_cb->perms, 0, sizeof p_cb->perms);
    const bool has_perms = OBX_ReadPermissionHdr(p_pkt, &p_cb->perms[0], &p_cb->perms[1], &p_cb->perms[2]);
    if (oper == BTA_FT_OPER_SET_PERM) {
      if (!has_perms) rsp = OBX_RSP_BAD_REQUEST;
    } else if (oper == BTA_FT_OPER_COPY_ACT || oper == BTA_FT_OPER_MOVE_ACT) {
      p_cb->p_dest_name = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_name() + 1)));
      p_cb->p_dest_path = path_buf();
      if (p_cb->p_dest_name == nullptr || p_cb->p_dest_path == nullptr) {
        rsp = OBX_RSP_INTERNAL_SERVER_ERROR;
      } else if (read_name(p_pkt, OBX_HI_DEST_NAME, p_cb->p_dest_name) != kRead || p_cb->p_dest_name[0] == '\0') {
        rsp = OBX_RSP_BAD_REQUEST;
      } else {
        // A destination from the root ("/a/b") or the current folder ("a"),
        // every element checked as a name.
        char* d = p_cb->p_dest_name;
        // With the root "/srv/ft" and the current folder "/srv/ft/x", "/a/b" becomes "/srv/ft/a/b"
        // and "a/b" becomes "/srv/ft/x/a/b". The loop ends the text at each slash for the check
        // and then puts the slash back, so join gets the whole text.
        const bool from_root = d[0] == '/' || d[0] == '\\';
        if (from_root) ++d;
        bool ok = d[0] != '\0';
        for (char* part = d; ok && part != nullptr;) {
          char* slash = std::strchr(part, '/');
          if (slash != nullptr) *slash = '\0';
          ok = bta_fts_name_is_element(part);
          if (slash != nullptr) *slash = '/';
          part = slash != nullptr ? slash + 1 : nullptr;
        }
        BOOLEAN dir = FALSE;
        if (!ok || !join(p_cb->p_dest_path, from_root ? p_cb->p_rootpath : p_cb->p_workdir, d, false)) {
          rsp = OBX_RSP_BAD_REQUEST;
        } else if (co()->access(p_cb->p_dest_path, 0, &dir, p_cb->app_id) != BTA_FS_CO_FAIL) {
          rsp = OBX_RSP_BAD_REQUEST;
        }
      }
    } else {
      // Unknown ids are refused.
      rsp = OBX_RSP_BAD_REQUEST;
    }
  }
  free_pkt(&p_pkt);
  if (rsp != 0) {
    release_req_bufs(p_cb);
    OBX_ActionRsp(e.handle, rsp, nullptr);
    return;
  }
  bta_fts_req_app_access(p_cb, oper);
}

void bta_fts_appl_tout(tBTA_FTS_CB*, tBTA_FTS_DATA*) {}

void bta_fts_conn_err_rsp(tBTA_FTS_CB*, tBTA_FTS_DATA* p_data) {
  OBX_ConnectRsp(p_data->obx_evt.handle, OBX_RSP_BAD_REQUEST, nullptr);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

void bta_fts_disc_err_rsp(tBTA_FTS_CB*, tBTA_FTS_DATA* p_data) {
  OBX_DisconnectRsp(p_data->obx_evt.handle, OBX_RSP_BAD_REQUEST, nullptr);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

void bta_fts_gasp_err_rsp(tBTA_FTS_CB*, tBTA_FTS_DATA* p_data) {
  const tBTA_FTS_GASP_ERR& g = p_data->gasp_err;
  // OBEX has a separate answer call for each kind of request, so the event that failed picks the
  // call. An event without a case here gets no answer.
  switch (g.obx_event) {
    case OBX_PUT_REQ_EVT: OBX_PutRsp(g.handle, g.rsp_code, nullptr); break;
    case OBX_GET_REQ_EVT: OBX_GetRsp(g.handle, g.rsp_code, nullptr); break;
    case OBX_SETPATH_REQ_EVT: OBX_SetPathRsp(g.handle, g.rsp_code, nullptr); break;
    case OBX_ABORT_REQ_EVT: OBX_AbortRsp(g.handle, g.rsp_code, nullptr); break;
    case OBX_ACTION_REQ_EVT: OBX_ActionRsp(g.handle, g.rsp_code, nullptr); break;
    default: break;
  }
}

// Brings the control block back to idle after a connection, whatever was under way. A put that
// wasn't suspended loses its partial file here. The listening server, its root folder and the SDP
// record stay for the next peer.
void bta_fts_close_complete(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data) {
  p_cb->cout_active = FALSE;
  drop_held_req(p_cb);
  if (p_cb->obx_oper == FTS_OP_LISTING) {
    clear_listing(p_cb);
  } else {
    bta_fts_clean_getput(p_cb, TRUE);
  }
  release_req_bufs(p_cb);
  p_cb->obx_oper = FTS_OP_NONE;
  p_cb->acc_active = 0;
  bta_sys_conn_close(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
  BD_ADDR peer;
  // The event gets a copy of the address.
  std::memcpy(peer, p_cb->bd_addr, BD_ADDR_LEN);
  tBTA_FTS d{};
  d.p_bd_addr = peer;
  report(p_cb, BTA_FTS_CLOSE_EVT, &d);
  std::memset(p_cb->bd_addr, 0, BD_ADDR_LEN);
  const uint16_t ev = p_data != nullptr ? p_data->hdr.event : 0;
  // p_data is a union, so p_pkt has a meaning only in OBEX events; the range test on the event
  // code comes first to keep other data from being read as a packet pointer.
  if (ev >= BTA_FTS_OBX_CONN_EVT && ev <= BTA_FTS_OBX_ACTION_EVT && ev != BTA_FTS_CI_SESSION_EVT &&
      p_data->obx_evt.p_pkt != nullptr) {
    LogMsg(kWarn, "FTS: OBX CLOSE CALLED WITH non-NULL Packet!!!");
    BT_HDR* p = take_pkt(p_data);
    free_pkt(&p);
  }
}

// Takes the server down: the OBEX server stops first so that no new request comes, then files,
// buffers, the SDP record and the channel go. It also runs from a call-in when a disable had to
// wait.
void bta_fts_disable_cmpl(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA*) {
  OBX_StopServer(p_cb->obx_handle);
  drop_held_req(p_cb);
  free_pkt(&p_cb->p_pkt);
  if (p_cb->fd >= 0 || p_cb->committing) {
    if (p_cb->fd >= 0) co()->close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
    // Unlike the clean-up after a close, this doesn't look at `suspending`: a partial file still
    // open or being renamed is removed.
    if (p_cb->obx_oper == FTS_OP_PUT_FILE && p_cb->p_tmp_path != nullptr) {
      const tBTA_FS_CO_STATUS st = co()->unlink(p_cb->p_tmp_path, p_cb->app_id);
      LogMsg(kWarn, "FTS: bta_fts_disable_cleanup() ->Remove ABORTED Push File Operation [%s], status 0x%02x",
             p_cb->p_tmp_path, st);
    }
  }
  if (p_cb->obx_oper == FTS_OP_LISTING) clear_listing(p_cb);
  if (p_cb->p_dirent != nullptr) {
    GKI_freebuf(p_cb->p_dirent);
    p_cb->p_dirent = nullptr;
  }
  release_req_bufs(p_cb);
  free_buf(&p_cb->p_tmp_path);
  if (p_cb->sdp_handle != 0) SDP_DeleteRecord(p_cb->sdp_handle);
  p_cb->sdp_handle = 0;
  if (p_cb->scn != 0) BTM_FreeSCN(p_cb->scn);
  p_cb->scn = 0;
  // The working folder is the second half of this buffer, so its pointer is just nulled.
  free_buf(&p_cb->p_rootpath);
  p_cb->p_workdir = nullptr;
  p_cb->file_length = kUnknownLen;
  p_cb->obx_oper = FTS_OP_NONE;
  p_cb->bytes = 0;
  p_cb->acc_active = 0;
  p_cb->committing = FALSE;
  p_cb->disabling = FALSE;
  report(p_cb, BTA_FTS_DISABLE_EVT, nullptr);
  // Cleared after the last event, so that report does nothing until the server is enabled again.
  p_cb->p_cback = nullptr;
}
