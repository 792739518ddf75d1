/*
 * Framework commands arrive in btapp_pr_on_rx_ctrl, are decoded through BulkReader and become
 * BTA_Pr calls; the printer client's events come back through btui_pr_cback and leave through
 * send, the larger ones encoded with BulkWriter. Both directions share hvp_if_pr_handle, the
 * connection to answer on, and btui_pr_cb, whose orphaned flag keeps the events of a print whose
 * client detached away from the next client. btapp_pr_init has to run first to register the
 * receiver, and the enable command then hands the callback to the printer client. A bulk message
 * is a sequence of fixed-size records and length-prefixed texts, with multi-byte numbers in
 * little-endian order.
 */
#include "adaptation/btapp/btapp_pr.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "runtime/gki/byte_io.h"

// The bulk encoding is in the host's byte order.
static_assert(std::endian::native == std::endian::little);

// Is -1 until registration, then follows the handle of the latest received message. It is atomic
// because the receiving side stores it and send loads it with no lock around either.
std::atomic<int> hvp_if_pr_handle{-1};

namespace {

constexpr const char* kTag = "BTAPP_PR:";
constexpr int kInfo = HVP_LOG_INFO;
constexpr int kDbg = HVP_LOG_DEBUG;

// Shared by the command handler and the event callback. The flags are separate atomics: either
// side can change one without a lock, but two of them read together are not a consistent snapshot.
struct tBTUI_PR_CB {
  std::atomic<uint8_t> enabled{0};
  std::atomic<uint8_t> abort_requested{0};
  // The print under way lost its requester: its events are not the next client's.
  std::atomic<uint8_t> orphaned{0};
  uint32_t progress_bytes = 0;
};
tBTUI_PR_CB btui_pr_cb;

// An outside text as it may enter a log line.
struct Esc {
  // A null text becomes an empty one, and at most max bytes are examined, so a field without a
  // terminator can be logged too. The buffer has room for four characters per byte of a 256-byte
  // text plus the terminator. Used as a temporary in a log call, the object lives until the end of
  // the full expression, so s stays valid during the call.
  Esc(const char* p, size_t max = 256) {
    hvp_log_escape(p != nullptr ? p : "", p != nullptr ? strnlen(p, max) : 0, s, sizeof s);
  }
  char s[4 * 256 + 1];
};

// ---- Reading ---------------------------------------------------------------------
// Every item is checked against what is left of the message; an item that
// does not fit reads as absent and ends the reading.
class BulkReader {
 public:
  BulkReader(const uint8_t* p, size_t len) : r_(p, len) {}
  bool ok() const { return r_.ok(); }
  uint32_t int32() { return r_.u32le(); }
  uint8_t byte() { return r_.u8(); }
  // Copies at most `n` bytes of the array; the whole item is passed.
  bool fixed(uint8_t* out, size_t n) {
    // A length word precedes the bytes. With n = 6, a length of 8 copies 6 bytes but passes 8, so
    // the next item still starts in the right place; a length of 4 copies 4 and leaves the last
    // two bytes of out as they were, which is why callers zero out beforehand.
    const uint32_t len = r_.u32le();
    if (!r_.ok() || len > r_.remaining()) {
      r_.fail();
      return false;
    }
    if (len != n) hvp_log_print(kDbg, kTag, "ExtractBulkFixedByteArray: Required %zu, Found %u", n, len);
    const std::span<const uint8_t> v = r_.view(len);
    std::memcpy(out, v.data(), len < n ? len : n);
    return true;
  }
  std::string str() {
    const uint32_t len = r_.u32le();
    // An absent text, one of length 0 and one holding just a terminator all come back empty, so
    // callers cannot tell them apart.
    if (!r_.ok() || len == 0) return {};
    if (len > r_.remaining()) {
      r_.fail();
      return {};
    }
    const std::span<const uint8_t> v = r_.view(len);
    // The last byte is the terminator; a text ends at its first NUL.
    const char* c = reinterpret_cast<const char*>(v.data());
    // The length counts the terminator: "abc" arrives with length 4, and at most 3 bytes are
    // taken. A sender that leaves out the NUL loses its last character instead of causing a read
    // past the item.
    return std::string(c, strnlen(c, len - 1));
  }
  bool optional(void* out, size_t n) {
    // A presence word comes first; when it is nonzero, n raw bytes follow with no length of their
    // own. A zero word is all that an absent record takes up.
    const uint32_t present = r_.u32le();
    if (!r_.ok() || present == 0) return false;
    return r_.bytes(static_cast<uint8_t*>(out), n);
  }

 private:
  hvp::ByteReader r_;
};

// ---- Writing ---------------------------------------------------------------------
// Each item is written whole or not at all: the message stays inside its
// buffer whatever a remote printer's lists hold.
class BulkWriter {
 public:
  BulkWriter(uint8_t* p, size_t cap) : w_(p, cap) {}
  size_t pos() const { return w_.pos(); }
  size_t room() const { return w_.remaining(); }
  bool full() const { return full_; }
  bool fits(size_t n) {
    // The refusal sticks: once one item did not fit, smaller later ones are refused too, so a
    // section is cut at its end and never has a gap in the middle. Held bytes count as used.
    if (full_ || n + held_ > w_.remaining()) full_ = true;
    return !full_;
  }
  // Keeps `n` bytes back for a later section, which starts afresh.
  void hold(size_t n) { held_ = n; }
  // Gives back the held bytes and lifts the refusal, so a section that was cut short does not stop
  // the next one.
  void next_section() {
    held_ = 0;
    full_ = false;
  }
  void int32(uint32_t v) {
    if (fits(4)) w_.u32le(v);
  }
  void byte(uint8_t v) {
    if (fits(1)) w_.u8(v);
  }
  static size_t str_len(const char* p) {
    if (p == nullptr) return 0;
    // Counts the terminator and caps the text at 127 characters plus NUL. Null gives 0 while an
    // empty text gives 1, so the two stay distinct in the message.
    return strnlen(p, BTAPP_PR_STR_MAX - 1) + 1;
  }
  static size_t str_size(const char* p) { return 4 + str_len(p); }
  void str(const char* p) {
    const size_t l = str_len(p);
    // Length word and text are checked as one item, so a length is never written without its text.
    // "abc" takes 8 bytes: the word 4, three characters and the NUL.
    if (!fits(4 + l)) return;
    w_.u32le(static_cast<uint32_t>(l));
    if (l == 0) return;
    w_.bytes(reinterpret_cast<const uint8_t*>(p), l - 1);
    w_.u8(0);
  }
  // A raw block of `n` bytes, zero-padded.
  uint8_t* block(size_t n) {
    // The pointer returned leads into the output buffer, so a caller can keep it and fill in
    // fields after later items have been added. Callers must handle null, which means the block
    // did not fit.
    if (!fits(n)) return nullptr;
    uint8_t* p = w_.reserve(n);
    if (p != nullptr) std::memset(p, 0, n);
    return p;
  }

 private:
  hvp::ByteWriter w_;
  bool full_ = false;
  size_t held_ = 0;
};

// Copying with memcpy allows any offset, aligned or not; the assertion on byte order above makes
// the result little-endian, like the words BulkWriter writes.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Fills one 24-byte descriptor, which the caller has zeroed. Offset 21 is set after the encoding
// is copied, so that text ends there at the latest, and offset 23 stays zero.
void put_desc(uint8_t* p, const tBIP_IMG_DESC& d) {
  put32(p, d.size);
  put16(p + 4, d.pixel.w1);
  put16(p + 6, d.pixel.h1);
  put16(p + 8, d.pixel.w2);
  put16(p + 10, d.pixel.h2);
  std::memcpy(p + 12, d.encoding, sizeof d.encoding);
  p[21] = '\0';
  p[22] = d.transformation;
}

// Writes the fixed record first, then the image formats, then the attachment formats. The record
// is kept open through head, because its two counts are known only after the lists have been
// written.
void write_bi_caps(BulkWriter* w, const tBIP_IMAGING_CAPS& c) {
  uint8_t* head = w->block(BTAPP_PR_BI_CAPS_LEN);
  if (head == nullptr) return;
  put_desc(head, c.preferred);
  // 24 and 28: the two pointer words, zero.
  head[32] = c.filter_created;
  head[33] = c.filter_modified;
  head[34] = c.filter_encoding;
  head[35] = c.filter_pixel;
  head[36] = c.flags;
  head[39] = c.standard_print;
  head[40] = c.index_print;
  head[41] = c.multiple_image_print;
  head[42] = c.specific_size_print;
  head[43] = c.number_sets;
  head[44] = c.character_stamp;
  head[45] = c.trimming;
  // The counts say what was written, so a cut list still reads right.
  uint8_t n_img = 0, n_att = 0;
  for (uint8_t i = 0; c.p_image_fmt != nullptr && i < c.num_image_fmt; ++i) {
    uint8_t* p = w->block(BTAPP_PR_IMG_DESC_LEN);
    // The writer refuses everything further in this section after one miss, so a cut image list
    // also means no attachment formats.
    if (p == nullptr) break;
    put_desc(p, c.p_image_fmt[i]);
    ++n_img;
  }
  for (uint8_t i = 0; c.p_att_fmt != nullptr && i < c.num_att_fmt; ++i) {
    uint8_t* p = w->block(BTAPP_PR_ATT_FMT_LEN);
    if (p == nullptr) break;
    std::memcpy(p, c.p_att_fmt[i].content_type, sizeof c.p_att_fmt[i].content_type);
    p[20] = '\0';
    std::memcpy(p + 21, c.p_att_fmt[i].charset, sizeof c.p_att_fmt[i].charset);
    p[31] = '\0';
    ++n_att;
  }
  head[37] = n_img;
  head[38] = n_att;
}

void write_list(BulkWriter* w, const tBTA_PR_TEXT_NODE* p_list) {
  // The nodes that fit whole; the last written says it is the last.
  size_t room = w->room(), k = 0;
  // This pass only measures, since a node must already say whether another follows when it is
  // written. A node takes 8 bytes, a length word and its text: "image/png" needs 8 + 4 + 10 = 22.
  // Even a node without text takes 12, so in a 4110-byte buffer the room ends the walk long before
  // the 10000 bound, also for a list linked in a ring.
  for (const tBTA_PR_TEXT_NODE* n = p_list; n != nullptr && k < 10000; n = n->p_next) {
    const size_t need = 8 + BulkWriter::str_size(n->p_text);
    if (need > room) break;
    room -= need;
    ++k;
  }
  const tBTA_PR_TEXT_NODE* n = p_list;
  for (size_t i = 0; i < k; ++i, n = n->p_next) {
    // Two words: the "more follows" mark and a second one that stays zero. The text comes right
    // after them.
    uint8_t* p = w->block(8);
    if (p == nullptr) return;
    put32(p, i + 1 < k ? 1 : 0);  // "more follows", in place of the next-node pointer
    w->str(n->p_text);
  }
}

// Writes the fixed 452-byte record, then ten texts (eight media sizes, name, location), then three
// lists. A reader finds the texts by position alone, so this order is part of the format.
void write_bp_attrs(BulkWriter* w, const tBTA_PR_BP_ATTRS& a) {
  uint8_t* p = w->block(BTAPP_PR_BP_ATTRS_LEN);
  if (p == nullptr) return;
  p[0] = a.failed;
  put16(p + 2, a.bpp_status);
  put32(p + 4, a.max_copies);
  put32(p + 8, a.number_up);
  put32(p + 12, a.queued_jobs);
  put32(p + 16, a.btp_width);
  put32(p + 20, a.btp_height);
  put32(p + 24, a.num_media);
  put32(p + 28, a.media_types[0]);
  put32(p + 32, a.media_types[1]);
  std::memcpy(p + 36, a.char_rep, 16);
  put16(p + 52, a.id_1284_len);
  std::memcpy(p + 54, a.id_1284, 301);
  p[355] = '\0';
  // The types lie eight bytes apart, from offset 364 for the first to 420 for the eighth; the
  // bytes between them stay zero.
  for (int i = 0; i < 8; ++i) put16(p + 364 + 8 * i, a.media[i].type);
  put16(p + 428, a.pr_state);
  put16(p + 430, a.state_reason);
  put16(p + 432, a.sides);
  put16(p + 434, a.quality);
  put16(p + 436, a.orientations);
  p[438] = a.color;
  p[439] = a.enhanced;
  // A missing size still writes a zero length word, so all eight positions are kept and the name
  // is found after them.
  for (int i = 0; i < 8; ++i) w->str(a.media[i].p_size);
  w->str(a.p_name);
  w->str(a.p_location);
  write_list(w, a.p_doc_fmts);
  write_list(w, a.p_media_sizes);
  write_list(w, a.p_img_fmts);
}

// Loads the handle at the moment of sending, so an event goes to the connection that was heard
// from last.
void send(uint16_t id, const uint8_t* p = nullptr, size_t len = 0) {
  HVP_IF_CtrlSend(hvp_if_pr_handle.load(), SUB_PR, id, p, static_cast<int>(len));
}

// These tables are indexed by the reported value and serve the log alone; an entry's position is
// its meaning, so new ones must not shift the others.
constexpr const char* kJobStates[] = {"reserved", "Printing", "Waiting",   "Stopped",
                                      "Completed", "Aborted", "Cancelled", "Unknown"};
constexpr const char* kPrStates[] = {"reserved", "Idle", "Processing", "Stopped"};
constexpr const char* kReasons[] = {"reserved",        "None",           "Attention Required", "Media Jam",
                                    "Paused",          "Door Open",      "Media Low",          "Media Empty",
                                    "Out Area Almost Full", "Out Area Full", "Marker Supply Low",
                                    "Marker Supply Empty", "Marker Failure"};
template <size_t N>
const char* name_of(const char* const (&tbl)[N], uint16_t v) {
  // The value comes from outside, so one beyond the table gives an empty name: printer state 4,
  // with four entries 0 to 3, logs as [].
  return v < N ? tbl[v] : "";
}

void log_caps(const tBTA_PR_CAPS& c) {
  hvp_log_print(kInfo, kTag,
                "Printer Client Caps services: 0x%X, bpp doc support: 0x%X, opp doc support: 0x%X, bip features: 0x%X",
                c.services, c.bpp_formats, c.opp_formats, c.bi_features);
  // Either of the bits 0x01 and 0x04 counts as image push, and 0x20 as advanced print; 0x21
  // therefore names both.
  const bool push = (c.bi_features & 0x05) != 0, adv = (c.bi_features & 0x20) != 0;
  if (push || adv) {
    hvp_log_print(kInfo, kTag, "Supported BIP feature(s): %s.",
                  push && adv ? "Image Push and Advanced Image Print" : push ? "Image Push" : "Advanced Image Print");
  }
  if (const tBTA_PR_BP_ATTRS* a = c.p_bp_attrs; a != nullptr) {
    hvp_log_print(kInfo, kTag, "*** Printer BPP Caps ***");
    hvp_log_print(kInfo, kTag, "\tName: %s", Esc(a->p_name).s);
    hvp_log_print(kInfo, kTag, "\tBTAStatus: %d BPPStatus: %d MaxCopies: %d MaxNumUp: %d", a->failed, a->bpp_status,
                  a->max_copies, a->number_up);
    hvp_log_print(kInfo, kTag, "\tQueuedJobs: %d BTPWidth: %d BTPHeight: %d NumMedia: %d", a->queued_jobs,
                  a->btp_width, a->btp_height, a->num_media);
    hvp_log_print(kInfo, kTag,
                  "\tPrState: %d StateReason: %d Sides: %d Quality: %d Orientation: %d Color: %d Enhanced: %d",
                  a->pr_state, a->state_reason, a->sides, a->quality, a->orientations, a->color, a->enhanced);
  }
}

void log_print(const tBTAPP_PR_PRINT_REQ& r) {
  const uint8_t* a = r.bd_addr;
  hvp_log_print(kInfo, kTag, "Address:  %02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  hvp_log_print(kInfo, kTag, "Services: 0x%04x", r.services);
  hvp_log_print(kInfo, kTag, "Format:   %d", r.format);
  hvp_log_print(kInfo, kTag, "MimeType: %s", Esc(r.mime.c_str()).s);
  hvp_log_print(kInfo, kTag, "Name:     %s", Esc(r.name.c_str()).s);
  if (r.has_desc) {
    const tBIP_IMG_DESC& d = r.desc;
    hvp_log_print(kInfo, kTag, "*** BIP Parameters ***");
    hvp_log_print(kInfo, kTag, "Size:      %d", d.size);
    hvp_log_print(kInfo, kTag, "Pixel-X:   %d", d.pixel.w1);
    hvp_log_print(kInfo, kTag, "Pixel-Y:   %d", d.pixel.h1);
    hvp_log_print(kInfo, kTag, "Pixel-X2:  %d", d.pixel.w2);
    hvp_log_print(kInfo, kTag, "Pixel-Y2:  %d", d.pixel.h2);
    hvp_log_print(kInfo, kTag, "Transform: %d", d.transformation);
  }
  if (r.has_params) {
    const tBTA_PR_PRINT_PARAMS& p = r.params;
    hvp_log_print(kInfo, kTag, "*** BPP Parameters ***");
    hvp_log_print(kInfo, kTag, "Copies:      %d", p.copies);
    hvp_log_print(kInfo, kTag, "Num-up:      %d", p.number_up);
    hvp_log_print(kInfo, kTag, "MediaSize:   %s", Esc(p.media_size, sizeof p.media_size).s);
    hvp_log_print(kInfo, kTag, "MediaType:   %d", p.media_type);
    hvp_log_print(kInfo, kTag, "Orientation: %d", p.orientation);
    hvp_log_print(kInfo, kTag, "Sides:       %d", p.sides);
    hvp_log_print(kInfo, kTag, "Quality:     %d", p.quality);
    hvp_log_print(kInfo, kTag, "Ref Channel: %s", p.ref_chan ? "Yes" : "No");
    hvp_log_print(kInfo, kTag, "Precise Job: %s", p.precise_job ? "Yes" : "No");
  }
}

}  // namespace

// ---- Message builders and readers ----------------------------------------------------

void btapp_pr_read_print(const uint8_t* p, size_t len, tBTAPP_PR_PRINT_REQ* o) {
  *o = tBTAPP_PR_PRINT_REQ{};
  // The output was reset just before, so whatever the message lacks reads as zero, empty or not
  // present. Items are read strictly in the order they were sent.
  BulkReader r(p, len);
  if (!r.fixed(o->bd_addr, BD_ADDR_LEN)) return;
  o->services = r.int32();
  o->format = r.byte();
  o->mime = r.str();
  o->name = r.str();
  (void)r.int32();
  // The word just read is dropped; reading it moves on to the optional records. If anything so far
  // did not fit, both presence flags stay false.
  if (!r.ok()) return;
  // The 24 wire bytes go straight over the structure, so its memory layout has to match the
  // descriptor that put_desc writes field by field.
  o->has_desc = r.optional(&o->desc, BTAPP_PR_IMG_DESC_LEN);
  // The bytes came raw from the message, so the text is ended here before anything treats it as a
  // string. The media size below gets the same treatment.
  o->desc.encoding[sizeof o->desc.encoding - 1] = '\0';
  if (!r.ok()) {
    o->has_desc = false;
    return;
  }
  // The length on the wire is the size of the structure itself: changing tBTA_PR_PRINT_PARAMS
  // changes the message format.
  o->has_params = r.optional(&o->params, sizeof o->params);
  o->params.media_size[sizeof o->params.media_size - 1] = '\0';
  if (!r.ok()) o->has_params = false;
}

// Lays out the 212-byte main record, the imaging part and the BPP part, in that order. Returns 0
// when not even the main record fits; otherwise lists that are too long are cut and the message
// stays readable.
size_t btapp_pr_build_caps(const tBTA_PR_CAPS& c, uint8_t* p_out, size_t cap) {
  BulkWriter w(p_out, cap);
  uint8_t* rec = w.block(BTAPP_PR_BLOCK_LEN);
  if (rec == nullptr) return 0;
  put32(rec, c.services);
  put32(rec + 4, c.bpp_formats);
  put32(rec + 8, c.opp_formats);
  put16(rec + 12, c.bi_features);
  // 16 and 20: the two pointer words, zero.
  if (c.p_bi_caps != nullptr) {
    // The imaging formats leave room for the BPP summary's fixed part and texts.
    if (c.p_bp_attrs != nullptr) w.hold(BTAPP_PR_BP_ATTRS_LEN + 10 * (4 + BTAPP_PR_STR_MAX));
    // With a 4110-byte buffer, 3898 bytes remain after the main record. Holding back 452 + 10 *
    // 132 = 1772 leaves 2126 for imaging: the 48-byte record and at most 86 image formats of 24
    // bytes.
    write_bi_caps(&w, *c.p_bi_caps);
    // Has to come before the BPP part, which would otherwise be refused the very bytes that were
    // held for it.
    w.next_section();
  } else {
    hvp_log_print(kInfo, kTag, "No BIP Attributes detected");
  }
  if (c.p_bp_attrs != nullptr) {
    write_bp_attrs(&w, *c.p_bp_attrs);
  } else {
    hvp_log_print(kInfo, kTag, "No BPP Attributes detected");
  }
  return w.pos();
}

// The realm follows the main record as raw bytes with no length word, since its length is already
// at offset 4. A null realm counts as length 0 whatever realm_len says. The length is one byte, so
// the message takes at most 212 + 255 = 467 bytes.
size_t btapp_pr_build_auth(const tBTA_PR_AUTH& a, uint8_t* p_out, size_t cap) {
  BulkWriter w(p_out, cap);
  uint8_t* rec = w.block(BTAPP_PR_BLOCK_LEN);
  if (rec == nullptr) return 0;
  const uint8_t len = a.p_realm != nullptr ? a.realm_len : 0;
  rec[4] = len;
  rec[5] = a.realm_charset;
  rec[6] = a.userid_required;
  if (len != 0) {
    if (uint8_t* p = w.block(len)) std::memcpy(p, a.p_realm, len);
  }
  return w.pos();
}

// Count and offset go at 4 and 8 of the main record, whose first word stays zero; the name follows
// as a length-prefixed text, with length 0 when there is none.
size_t btapp_pr_build_get_obj(const tBTA_PR_REF_OBJ_REQ& q, uint8_t* p_out, size_t cap) {
  BulkWriter w(p_out, cap);
  uint8_t* rec = w.block(BTAPP_PR_BLOCK_LEN);
  if (rec == nullptr) return 0;
  put32(rec + 4, static_cast<uint32_t>(q.count));
  put32(rec + 8, q.offset);
  w.str(q.p_name);
  return w.pos();
}

// ---- The sub-system ----------------------------------------------------------------

void btapp_pr_init() {
  // The server is set up before the sub-system registers with it. Both results are logged and not
  // acted on.
  const int r = HVP_IF_ServerInit();
  hvp_log_print(kInfo, kTag, "Initialized IFS (res = %d)", r);
  int h = -1;
  const int rr = HVP_IF_RegisterSubSystem(&h, SUB_PR, nullptr, btapp_pr_on_rx_ctrl);
  hvp_if_pr_handle = h;
  hvp_log_print(kInfo, kTag, "Registered IFS (res = %d)", rr);
}

// Runs once per received message. Texts are decoded into local strings, so the pointers passed on
// to the printer client are valid only until the call returns.
void btapp_pr_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p, uint16_t len) {
  hvp_if_pr_handle = handle;
  // With the length forced to 0, the readers below see an empty message and never touch the null
  // pointer.
  if (p == nullptr) len = 0;
  switch (msg_id) {
    case HVPIF_PR_ENABLE:
      btui_pr_cb.enabled = 1;
      BTA_PrEnable(0, btui_pr_cback, 0);
      break;
    case HVPIF_PR_DISABLE: BTA_PrDisable(); break;
    case HVPIF_PR_GET_CAPS: {
      BulkReader r(p, len);
      BD_ADDR a{};
      if (!r.fixed(a, BD_ADDR_LEN)) break;
      const uint32_t mask = r.int32();
      // The query goes out only when both the address and the mask were read in full.
      if (r.ok()) BTA_PrGetCaps(a, mask);
      break;
    }
    case HVPIF_PR_AUTH_RSP: {
      BulkReader r(p, len);
      const std::string pw = r.str();
      const std::string uid = r.str();
      // An empty password or user id is passed as null, meaning none was given.
      BTA_PrAuthRsp(pw.empty() ? nullptr : pw.c_str(), uid.empty() ? nullptr : uid.c_str());
      break;
    }
    case HVPIF_PR_PRINT: {
      tBTAPP_PR_PRINT_REQ q;
      btapp_pr_read_print(p, len, &q);
      log_print(q);
      // A print can end without a close event, leaving the flag set. It is cleared here once
      // nothing is running, as otherwise the callback could drop the new print's events.
      if (btui_pr_cb.orphaned != 0 && !BTA_PrPrinting()) btui_pr_cb.orphaned = 0;
      if (BTA_PrPrinting()) {
        // Refused at once: the running print goes on and keeps its own events.
        const uint8_t s = BTA_PR_FAIL;
        hvp_log_print(kInfo, kTag, "Printer Client busy: print refused (status %d)", s);
        // The refused client gets its own close event straight from here. If the running print is
        // orphaned, the flag stays set, so its later close is not mistaken for a second answer to
        // this client.
        send(HVPIF_PR_CLOSE_EVT, &s, 1);
        break;
      }
      // A missing MIME type is passed as null, whereas a missing name is passed as an empty
      // string.
      BTA_PrPrint(q.bd_addr, q.services, q.format, q.mime.empty() ? nullptr : q.mime.c_str(), q.name.c_str(),
                  q.has_desc ? &q.desc : nullptr, q.has_params ? &q.params : nullptr);
      break;
    }
    case HVPIF_PR_PARTIAL_IMAGE_RSP:
    case HVPIF_PR_REF_OBJ_RSP: {
      BulkReader r(p, len);
      const std::string name = r.str();
      // An empty name becomes null for both answers, which differ only in the call they make.
      const char* n = name.empty() ? nullptr : name.c_str();
      if (msg_id == HVPIF_PR_PARTIAL_IMAGE_RSP) {
        BTA_PrPartialImageRsp(n);
      } else {
        BTA_PrRefObjRsp(n);
      }
      break;
    }
    case HVPIF_PR_ABORT:
      btui_pr_cb.abort_requested = 1;
      btui_pr_cb.orphaned = 0;  // the aborting client hears the close
      // Called after the orphaned mark is cleared, so a close event raised during the call itself
      // is already passed on.
      BTA_PrAbort();
      break;
    case HVPIF_PR_CANCEL_BP_STATUS: BTA_PrCancelBpStatus(); break;
    case HVPIF_PR_CARD_TO_XHTML:
    case HVPIF_PR_CAL_TO_XHTML:
    case HVPIF_PR_NOTE_TO_XHTML: break;
    case HVPIF_SUBSYSTEM_DETACHED:
      // A detach does not stop the print; it only marks it, and with nothing running there is
      // nothing to mark.
      if (BTA_PrPrinting()) btui_pr_cb.orphaned = 1;
      break;
    default: HVP_LOG_LIMITED(kDbg, kTag, "%s: Command not supported (%d)", "btapp_pr_on_rx_ctrl", msg_id); break;
  }
}

void btui_pr_cback(uint8_t event, tBTA_PR* d) {
  // One buffer serves all the larger events and keeps over 4000 bytes off the stack. Calls must
  // therefore not overlap, or one would overwrite the other's message.
  static uint8_t buf[BTAPP_PR_MSG_MAX];
  uint8_t b[8];
  // The enable and capabilities events are let through even while an orphaned print runs, since
  // they answer other commands than the print.
  if (event != BTA_PR_ENABLE_EVT && event != BTA_PR_GETCAPS_EVT && btui_pr_cb.orphaned != 0) {
    // The print of a client that left: its events reach no later client.
    if (event == BTA_PR_CLOSE_EVT) {
      hvp_log_print(kInfo, kTag, "Printer Client DISCONNECTED (status %d), its requester gone",
                    d != nullptr ? d->status : uint8_t{BTA_PR_FAIL});
      btui_pr_cb.orphaned = 0;
    } else if (!BTA_PrPrinting()) {
      btui_pr_cb.orphaned = 0;  // it ended without a close: events are the next print's again
    }
    // The close event is tested separately because it has just cleared the flag, yet must not be
    // forwarded. Any other event goes on to the switch only if the flag was cleared because no
    // print is running.
    if (btui_pr_cb.orphaned != 0 || event == BTA_PR_CLOSE_EVT) return;
  }
  switch (event) {
    case BTA_PR_ENABLE_EVT:
      hvp_log_print(kInfo, kTag, "Printer Client ENABLED");
      btui_pr_cb.enabled = 1;
      send(HVPIF_PR_ENABLE_EVT);
      break;
    case BTA_PR_OPEN_EVT: {
      const uint8_t s = d != nullptr ? d->service : 0;
      hvp_log_print(kInfo, kTag, "Printer Client CONNECTED: %s",
                    s == BTA_PR_BPP_SERVICE_ID ? "BPP" : s == BTA_PR_BIP_SERVICE_ID ? "BIP"
                                                  : s == BTA_PR_OPP_SERVICE_ID ? "OPP" : "unknown");
      send(HVPIF_PR_OPEN_EVT, &s, 1);
      break;
    }
    case BTA_PR_PROGRESS_EVT: {
      if (d == nullptr) break;
      btui_pr_cb.progress_bytes = d->prog.bytes;
      // All ones stands for a total that is not known. This changes only the log line; the message
      // carries the value as it is.
      if (d->prog.obj_size == 0xFFFFFFFFu) {
        hvp_log_print(kInfo, kTag, "Printer Client PROGRESS (%u bytes total)...", d->prog.bytes);
      } else {
        hvp_log_print(kInfo, kTag, "Printer Client PROGRESS (%u of %u total)...", d->prog.bytes, d->prog.obj_size);
      }
      // The total goes first and the bytes sent so far second, the reverse of the order in the log
      // line.
      put32(b, d->prog.obj_size);
      put32(b + 4, d->prog.bytes);
      send(HVPIF_PR_PROGRESS_EVT, b, 8);
      break;
    }
    case BTA_PR_CLOSE_EVT: {
      // A close without data is reported as a failure, so the client still hears that the print is
      // over.
      const uint8_t s = d != nullptr ? d->status : uint8_t{BTA_PR_FAIL};
      hvp_log_print(kInfo, kTag, "Printer Client DISCONNECTED (status %d)", s);
      send(HVPIF_PR_CLOSE_EVT, &s, 1);
      break;
    }
    case BTA_PR_GETCAPS_EVT: {
      if (d == nullptr) break;
      log_caps(d->caps);
      hvp_log_print(kInfo, kTag, "Serializing printer capabilities.");
      // The builder fills buf while the arguments are evaluated, so the message is complete before
      // send starts.
      send(HVPIF_PR_GETCAPS_EVT, buf, btapp_pr_build_caps(d->caps, buf, sizeof buf));
      break;
    }
    case BTA_PR_AUTH_EVT:
      if (d == nullptr) break;
      send(HVPIF_PR_AUTH_EVT, buf, btapp_pr_build_auth(d->auth, buf, sizeof buf));
      break;
    case BTA_PR_THUMBNAIL_EVT:
      btui_pr_cb.progress_bytes = 0;
      send(HVPIF_PR_THUMBNAIL_EVT);
      break;
    case BTA_PR_PARTIAL_IMAGE_EVT: {
      std::memset(buf, 0, BTAPP_PR_BLOCK_LEN);
      const char* n = d != nullptr && d->p_name != nullptr ? d->p_name : "";
      // The name goes out as a plain 212-byte block without a length word. At most 211 characters
      // are copied into the zeroed block, so a terminator always remains.
      const size_t l = strnlen(n, BTAPP_PR_BLOCK_LEN - 1);
      std::memcpy(buf, n, l);
      HVP_LOG_LIMITED(kDbg, kTag, "ui iname: %s", Esc(n).s);
      send(HVPIF_PR_PARTIAL_IMAGE_EVT, buf, BTAPP_PR_BLOCK_LEN);
      break;
    }
    case BTA_PR_GET_OBJ_EVT:
      if (d == nullptr) break;
      HVP_LOG_LIMITED(kInfo, kTag, "Ref Obj Name: %s", Esc(d->ref_obj.p_name).s);
      send(HVPIF_PR_GET_OBJ_EVT, buf, btapp_pr_build_get_obj(d->ref_obj, buf, sizeof buf));
      break;
    case BTA_PR_BP_DOC_CMPL_EVT: {
      // Missing data counts as result 1, an error, so a document is not reported as sent without
      // proof.
      const uint8_t r = d != nullptr ? d->result : 1;
      if (r == 0) {
        hvp_log_print(kInfo, kTag, "Printer Client BP Document Sent (Spooled):");
      } else {
        hvp_log_print(HVP_LOG_ERROR, kTag, "Printer Client BP Document Not Sent (Error: %d):", r);
      }
      send(HVPIF_PR_BP_DOC_CMPL_EVT, &r, 1);
      break;
    }
    case BTA_PR_JOB_STATUS_EVT: {
      if (d == nullptr) break;
      const tBTA_PR_JOB_STATUS& j = d->job_status;
      hvp_log_print(kInfo, kTag, "Printer Client BP JOB STATUS:");
      hvp_log_print(kInfo, kTag, "    Job State: (%d) [%s]", j.job_state, name_of(kJobStates, j.job_state));
      hvp_log_print(kInfo, kTag, "    Printer State: (%d) [%s]", j.printer_state, name_of(kPrStates, j.printer_state));
      hvp_log_print(kInfo, kTag, "    Printer State Reason: (%d) [%s]", j.state_reason,
                    name_of(kReasons, j.state_reason));
      // Three 16-bit values at offsets 0, 2 and 4 make up the 6-byte message. They are sent
      // unchanged, even those for which the log has no name.
      put16(b, j.job_state);
      put16(b + 2, j.printer_state);
      put16(b + 4, j.state_reason);
      send(HVPIF_PR_JOB_STATUS_EVT, b, 6);
      break;
    }
    default: hvp_log_print(kInfo, kTag, "Unexpected event received (%d)", event); break;
  }
}
