// The printer's SOAP: the request element, child, namespace and
// enumeration tables with their handlers, and the answer writers.
//
// A request is gathered whole (bounded) before it is parsed, so the parse
// never meets a statement cut between packets.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bpp/bpp_prt.h"
#include "bpp/bpp_trace.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(21, 0, TRACE_TYPE_DEBUG);

// Relaxed order is enough: the level only decides whether trace lines are written and guards no
// other data.
uint8_t bpp_trc_level() { return bpp_trace_level.load(std::memory_order_relaxed); }

// Picks the case on_text runs when an element ends. H_PR_EVT does its work at the start tag
// instead, in xml_cback, and H_NONE and H_ENCODING store nothing from character data.
enum Handler : uint8_t { H_NONE, H_ENCODING, H_PR_EVT, H_PR_ATTRS, H_OPT_STR, H_UINT32, H_ENUM, H_MED_S, H_MED_T,
                         H_BOOL, H_JOB_ID, H_JOB_ATTRS };

// A row's position in the table below is its element id. The child lists, ns_of, enum_of and the
// id tests in on_text and xml_cback use those numbers directly, so inserting or moving a row
// silently changes what they mean.
struct Elem {
  const char* name;
  Handler h;
  uint8_t aid;  // the attribute id an entry of this element gets
};

// bpp_psp_tbls: element table.
constexpr Elem bpp_psp_ttbl[27] = {
    {"", H_NONE, 0},
    {"Envelope", H_ENCODING, 0},
    {"Body", H_NONE, 0},
    {"GetPrinterAttributes", H_PR_EVT, 0},
    {"CreateJob", H_PR_EVT, 0},
    {"GetJobAttributes", H_PR_EVT, 0},
    {"CancelJob", H_PR_EVT, 0},
    {"GetEvent", H_PR_EVT, 0},
    {"CreatePreciseJob", H_PR_EVT, 0},
    {"GetMargins", H_PR_EVT, 0},
    {"RequestedPrinterAttributes", H_NONE, 0},
    {"RequestedJobAttributes", H_NONE, 0},
    {"PrinterAttribute", H_PR_ATTRS, 0},
    {"JobName", H_OPT_STR, BPP_AID_JOB_NAME},
    {"JobOriginatingUserName", H_OPT_STR, BPP_AID_USER_NAME},
    {"DocumentFormat", H_OPT_STR, BPP_AID_DOC_FORMAT},
    {"Copies", H_UINT32, BPP_AID_COPIES},
    {"Sides", H_ENUM, BPP_AID_SIDES},
    {"NumberUp", H_UINT32, BPP_AID_NUMBER_UP},
    {"OrientationRequested", H_ENUM, BPP_AID_ORIENTATION},
    {"MediaSize", H_MED_S, BPP_AID_MEDIA_SIZE},
    {"PrintQuality", H_ENUM, BPP_AID_QUALITY},
    {"MediaType", H_MED_T, BPP_AID_MEDIA_TYPE},
    {"CancelOnLostLink", H_BOOL, BPP_AID_CANCEL_ON_LOST},
    {"JobId", H_JOB_ID, 0},
    {"JobAttribute", H_JOB_ATTRS, 0},
    {"Header", H_NONE, 0},
};

// Child table: the ids allowed in elements 0 to 11, 0-terminated.
constexpr uint8_t kC0[] = {1, 0};
constexpr uint8_t kC1[] = {26, 2, 0};
constexpr uint8_t kC2[] = {3, 4, 5, 6, 7, 8, 9, 0};
constexpr uint8_t kC3[] = {10, 0};
// Shared by CreateJob (4) and CreatePreciseJob (8). These eleven elements yield at most eleven
// attribute ids, so BPP_PR_MAX_ENTRIES entries are enough for one create request; a longer list
// needs a larger array.
constexpr uint8_t kCJob[] = {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0};
constexpr uint8_t kC5[] = {24, 11, 0};
constexpr uint8_t kCId[] = {24, 0};
constexpr uint8_t kC9[] = {20, 22, 0};
constexpr uint8_t kC10[] = {12, 0};
constexpr uint8_t kC11[] = {25, 0};
// Indexed by the parent's id. Elements from 12 up have no list, so child_ok finds no child for
// them and whatever stands inside, for example, Header (26) is skipped.
constexpr const uint8_t* bpp_psp_ptbl[12] = {kC0, kC1, kC2, kC3, kCJob, kC5, kCId, kCId, kCJob, kC9, kC10, kC11};

// Namespace table: the namespace of an element and its operation (255 none).
const char* ns_of(uint8_t id, uint8_t* p_op) {
  *p_op = 255;
  if (id == 1) return bpp_int_soap_ns;
  // Ids 3 to 9 must stay in the order of the BPP_OP codes: CreateJob, id 4, gives
  // BPP_OP_GET_PR_ATTRS + 1.
  if (id >= 3 && id <= 9) {
    *p_op = static_cast<uint8_t>(id - 3 + BPP_OP_GET_PR_ATTRS);
    return bpp_int_bpp_ns;
  }
  // No namespace of its own: the element belongs to the nearest enclosing one.
  return nullptr;
}

// Enumeration table: the table of an enumerated element; 0 none.
uint8_t enum_of(uint8_t id) {
  switch (id) {
    case 17: return BPP_ENUM_SIDES;
    case 19: return BPP_ENUM_ORIEN;
    case 21: return BPP_ENUM_QUALITY;
    case 22: return BPP_ENUM_MEDIA_TYPE;
    default: return 0;
  }
}
// In the order of k in on_text: elements 17, 19, 21 and 22.
constexpr uint8_t kEntryType[4] = {BPP_ATTR_SIDES, BPP_ATTR_ORIEN, BPP_ATTR_QUALITY, BPP_ATTR_MEDIA_TYPE};

bool same(const tXML_STR& s, const char* t) {
  const size_t n = std::strlen(t);
  // Equal lengths make this a whole match, not a prefix match. The n == 0 test keeps a possibly
  // null pointer away from memcmp, where it is undefined even for zero bytes.
  return s.len == n && (n == 0 || std::memcmp(s.p, t, n) == 0);
}

// Level 0 stands for the outside of the envelope, which leaves seven levels. The deepest path the
// child lists allow takes five, such as Envelope, Body, GetPrinterAttributes,
// RequestedPrinterAttributes, PrinterAttribute.
constexpr uint8_t kDepth = 8;
constexpr uint16_t kText = BPP_PR_TEXT_MAX + 1;

// State of one parse, passed to xml_cback as p_usr. A start tag pushes an element, its attributes
// settle the namespace, character data gathers in text, and the end tag hands that text to on_text
// and pops. stack[0] stays 0, the unnamed row whose only child is Envelope. The struct is cleared
// with memset, so its members must stay plain data.
struct Psp {
  tBPP_PR_REQ* r;
  uint8_t op_action;  // from SOAPACTION
  uint8_t stack[kDepth];
  char prefix[kDepth][3];  // the prefix of each namespace level
  char used[kDepth][3];    // the prefix written on each start tag
  uint8_t depth;
  // Open elements inside an ignored subtree, its top one included; 0 while elements are being
  // read.
  uint16_t skip;
  uint8_t ns_level;
  // Set by the start tag of an element that must declare its namespace, cleared by the matching
  // xmlns attribute, and required to be clear when that start tag ends.
  bool ns_pending;
  bool ended;
  bool error;
  bool text_long;
  char text[kText + 1];
  uint16_t text_len;
  uint8_t n_texts;
  // Seen with a usable value in a GetMargins request, which needs both.
  bool media_size, media_type;
};

// The entry of attribute id aid, a new one when there is none yet (a
// repeated element replaces its value); none when the list is full.
tBPP_SOAP_ATTR* entry_of(Psp* s, uint8_t aid) {
  tBPP_PR_REQ* r = s->r;
  for (uint8_t i = 0; i < r->attrs.count; ++i)
    if (r->entries[i].id == aid) return &r->entries[i];
  if (r->attrs.count >= BPP_PR_MAX_ENTRIES) return nullptr;
  tBPP_SOAP_ATTR* e = &r->entries[r->attrs.count++];
  *e = {};
  e->id = aid;
  return e;
}

// A text value: at most BPP_PR_TEXT_MAX characters, one store per text id.
void put_text(Psp* s, uint8_t aid, const char* text, size_t len) {
  tBPP_SOAP_ATTR* e = entry_of(s, aid);
  if (e == nullptr) return;
  char* store = nullptr;
  // A repeated element overwrites its own store, so n_texts counts distinct attributes. Four
  // elements come here (JobName, JobOriginatingUserName, DocumentFormat, MediaSize), as many as
  // there are texts; another text element needs a larger array and a higher limit below.
  if (e->type == BPP_ATTR_TEXT && e->p_text != nullptr) {
    store = const_cast<char*>(e->p_text);
  } else if (s->n_texts < 4) {
    store = s->r->texts[s->n_texts++];
  } else {
    return;
  }
  const size_t n = len < BPP_PR_TEXT_MAX ? len : BPP_PR_TEXT_MAX;
  std::memcpy(store, text, n);
  store[n] = '\0';
  e->type = BPP_ATTR_TEXT;
  // The entry points into the request record itself, as attrs.p_entries does, so a plain copy of a
  // tBPP_PR_REQ would still refer to the original.
  e->p_text = store;
  e->len = static_cast<uint16_t>(n);
}

bool job_op(uint8_t op) { return op == BPP_OP_CREATE_JOB || op == BPP_OP_CREATE_PREC_JOB; }

// The ten digit limit keeps strtoull from overflowing, and the last test settles the rest:
// "4294967295" passes, "4294967296" does not. Empty text, signs and blanks fail. The text must end
// in a NUL after n characters, because strtoull is given no length.
bool all_digits(const char* t, size_t n) {
  if (n == 0 || n > 10) return false;
  for (size_t i = 0; i < n; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return std::strtoull(t, nullptr, 10) <= 0xFFFFFFFFull;
}

// Keeps the order of first request and drops repeats, so the array has room for all 19 printer
// attributes.
void add_id(Psp* s, uint8_t id) {
  tBPP_PR_REQ* r = s->r;
  for (uint8_t i = 0; i < r->num_ids; ++i)
    if (r->ids[i] == id) return;
  if (r->num_ids < BPP_PR_MAX_IDS) r->ids[r->num_ids++] = id;
}

// Character data of element id, handed over at its end tag.
void on_text(Psp* s, uint8_t id, const char* text, size_t len) {
  tBPP_PR_REQ* r = s->r;
  const Elem& el = bpp_psp_ttbl[id];
  switch (el.h) {
    case H_OPT_STR:
      if (job_op(r->op) && len > 0) put_text(s, el.aid, text, len);
      break;
    case H_MED_S:
      // An empty MediaSize leaves media_size unset: a create job merely goes without the
      // attribute, while GetMargins is refused at the end of the parse.
      if (len == 0) break;
      if (job_op(r->op) || r->op == BPP_OP_GET_MARGINS) put_text(s, el.aid, text, len);
      if (r->op == BPP_OP_GET_MARGINS) s->media_size = true;
      break;
    case H_UINT32:
      if (!job_op(r->op)) break;
      // A bad number refuses the whole request, unlike an unknown enumeration or boolean value,
      // which is only left out. An empty Copies element counts as a bad number.
      if (!all_digits(text, len)) {
        s->error = true;
        break;
      }
      if (tBPP_SOAP_ATTR* e = entry_of(s, el.aid)) {
        e->type = BPP_ATTR_UINT;
        e->value = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
        e->len = 1;
      }
      break;
    case H_ENUM:
    case H_MED_T: {
      if (!job_op(r->op) && !(el.h == H_MED_T && r->op == BPP_OP_GET_MARGINS)) break;
      const uint8_t et = enum_of(id);
      const uint8_t i = bpp_isp_stoe(et, text, len);
      if (bpp_trc_level() > 4) LogMsg(kDbg, "bpp_psp_enum, en_type: %d, index: %d", et, i);
      if (i == 0) break;  // not in the table: left out
      if (tBPP_SOAP_ATTR* e = entry_of(s, el.aid)) {
        const uint8_t k = id == 17 ? 0 : id == 19 ? 1 : id == 21 ? 2 : 3;
        e->type = kEntryType[k];
        e->value = i;
        e->len = 1;
      }
      // Reached only with a type found in the table, so GetMargins with an unknown media type is
      // refused as lacking a parameter.
      if (el.h == H_MED_T && r->op == BPP_OP_GET_MARGINS) s->media_type = true;
      break;
    }
    case H_BOOL: {
      if (!job_op(r->op)) break;
      // Compared whole: "t" or "trueish" is not true.
      const bool yes = len == 4 && std::strncmp(text, "true", 4) == 0;
      const bool no = len == 5 && std::strncmp(text, "false", 5) == 0;
      if (!yes && !no) break;
      if (tBPP_SOAP_ATTR* e = entry_of(s, el.aid)) {
        e->type = BPP_ATTR_BOOL;
        e->value = yes ? 1 : 0;
        e->len = 1;
      }
      break;
    }
    case H_JOB_ID:
      if (!all_digits(text, len)) {
        s->error = true;
        break;
      }
      r->job_id = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
      // Job id 0 is read without error but counts as absent, so the operations that need a job
      // refuse it.
      r->has_job_id = r->job_id != 0;
      break;
    case H_PR_ATTRS:
    case H_JOB_ATTRS: {
      // Printer attributes are ids 1-19, job attributes 20-25, in table order.
      const uint8_t first = el.h == H_PR_ATTRS ? 1 : BPP_AID_JOB_ID;
      const uint8_t n = el.h == H_PR_ATTRS ? 19 : 6;
      uint8_t found = 0;
      for (uint8_t k = 0; k < n && found == 0; ++k) {
        const char* name = bpp_isb_attr_str[first + k];
        if (std::strlen(name) == len && std::memcmp(name, text, len) == 0) found = static_cast<uint8_t>(first + k);
      }
      if (bpp_trc_level() > 4)
        LogMsg(kDbg, el.h == H_PR_ATTRS ? "bpp_psp_pr_attrs, en_type: %d, index: %d"
                                         : "bpp_psp_job_attrs, en_type: %d, index: %d",
               el.h == H_PR_ATTRS ? 1 : 2, found == 0 ? 0 : found - first + 1);
      // A name found in neither range is ignored and the request goes on.
      if (found != 0) add_id(s, found);
      break;
    }
    default: break;
  }
}

bool child_ok(uint8_t parent, uint8_t* p_id, const tXML_STR& name) {
  if (parent >= sizeof bpp_psp_ptbl / sizeof bpp_psp_ptbl[0]) return false;
  for (const uint8_t* c = bpp_psp_ptbl[parent]; *c != 0; ++c)
    if (same(name, bpp_psp_ttbl[*c].name)) {
      *p_id = *c;
      return true;
    }
  return false;
}

// Returns 1 to go on and 0 once the request is refused. The error flag is what counts: on_text can
// set it while this call still returns 1, and the next event then stops. Elements not expected at
// their place are skipped with their content rather than refused.
uint8_t xml_cback(tXML_EVENT event, tXML_EVENT_DATA* d, void* p_usr) {
  auto* s = static_cast<Psp*>(p_usr);
  if (s->error) return 0;
  switch (event) {
    case XML_TAG: {
      if (s->ns_pending || s->ended) {
        s->error = true;  // a namespace element without its declaration, or text after the envelope
        return 0;
      }
      // Nested tags are counted so that the right end tag ends the skipping. For an unknown Foo
      // holding an empty Bar, skip goes 1 at Foo, 2 at Bar, 1 when Bar's tag closes and 0 at Foo's
      // end tag.
      if (s->skip > 0) {
        ++s->skip;
        return 1;
      }
      // Text the parent had before this child is dropped.
      s->text_len = 0;
      s->text_long = false;
      uint8_t id = 0, op = 255;
      if (!child_ok(s->stack[s->depth], &id, d->tag.name)) {
        s->skip = 1;
        return 1;
      }
      const char* ns = ns_of(id, &op);
      const tXML_STR& pre = d->tag.prefix;
      // An element without its own namespace may be unprefixed or carry the inherited prefix; with
      // another prefix it is skipped. One with its own namespace is refused if its prefix exceeds
      // two characters, the most a three byte slot holds, or if it would be a third open namespace
      // level.
      if (ns == nullptr) {
        if (pre.len != 0 && !same(pre, s->prefix[s->depth])) {
          s->skip = 1;
          return 1;
        }
      } else if (pre.len > 2 || ++s->ns_level > 2) {
        s->error = true;
        return 0;
      }
      if (s->depth + 1 >= kDepth) {
        s->error = true;
        return 0;
      }
      ++s->depth;
      s->stack[s->depth] = id;
      if (pre.len != 0) std::memcpy(s->used[s->depth], pre.p, pre.len);
      s->used[s->depth][pre.len] = '\0';
      if (ns != nullptr) {
        if (pre.len != 0) std::memcpy(s->prefix[s->depth], pre.p, pre.len);
        s->prefix[s->depth][pre.len] = '\0';
        s->ns_pending = true;
      } else {
        // Inheriting the prefix lets each child be checked against its own level alone.
        std::memcpy(s->prefix[s->depth], s->prefix[s->depth - 1], sizeof s->prefix[0]);
      }
      if (bpp_psp_ttbl[id].h == H_PR_EVT) {
        // The operation element must be the one the SOAPACTION named, and
        // the only one.
        if (op != s->op_action || s->r->op != 0) {
          s->error = true;
          return 0;
        }
        s->r->op = op;
      }
      return 1;
    }
    case XML_ATTRIBUTE: {
      if (s->skip > 0) return 1;
      const bool xmlns = same(d->attr.prefix, "xmlns") || (d->attr.prefix.len == 0 && same(d->attr.name, "xmlns"));
      if (xmlns) {
        uint8_t op;
        const char* ns = ns_of(s->stack[s->depth], &op);
        // In xmlns:x="..." the declared prefix is the attribute's name, x; in a plain xmlns="..."
        // it is the empty attribute prefix. It must equal the prefix of the element itself, and a
        // declaration no element is waiting for is refused.
        const tXML_STR& declared = same(d->attr.prefix, "xmlns") ? d->attr.name : d->attr.prefix;
        if (!s->ns_pending || ns == nullptr || !same(d->attr.value, ns) || !same(declared, s->prefix[s->depth])) {
          if (bpp_trc_level() > 4) LogMsg(kDbg, "XML_ATTRIBUTE: XML_ERR reported");
          s->error = true;
          return 0;
        }
        s->ns_pending = false;
        return 1;
      }
      // Only a wrong encodingStyle is refused; leaving it out is accepted, and other attributes
      // are ignored.
      if (s->stack[s->depth] == 1 && same(d->attr.name, "encodingStyle") && !same(d->attr.value, bpp_int_enc_ns)) {
        s->error = true;
        return 0;
      }
      return 1;
    }
    case XML_TAG_END:
      if (s->skip > 0) {
        if (d->empty) --s->skip;
        return 1;
      }
      if (s->ns_pending) {
        s->error = true;
        return 0;
      }
      // An empty element is closed here, not at XML_ETAG: it gives up its namespace level, is
      // handled with empty text and is popped.
      if (d->empty && s->depth > 0) {
        uint8_t op;
        if (ns_of(s->stack[s->depth], &op) != nullptr) --s->ns_level;
        if (s->stack[s->depth] == 1) s->ended = true;
        if (bpp_psp_ttbl[s->stack[s->depth]].h != H_NONE) on_text(s, s->stack[s->depth], "", 0);
        --s->depth;
      }
      return 1;
    case XML_CHARDATA:
      if (s->skip > 0) return 1;
      // Appends, so a text may arrive in several pieces. The buffer holds 256 characters and a
      // NUL; anything beyond is dropped and noted in text_long.
      for (uint16_t i = 0; i < d->ch_data.text.len; ++i) {
        if (s->text_len >= kText) {
          s->text_long = true;
          break;
        }
        s->text[s->text_len++] = static_cast<char>(d->ch_data.text.p[i]);
      }
      return 1;
    case XML_ETAG: {
      if (s->skip > 0) {
        --s->skip;
        return 1;
      }
      // The end tag must repeat the prefix written on the start tag, which can be empty even where
      // a prefix is inherited; hence used, not prefix.
      if (s->depth == 0 || !same(d->etag.name, bpp_psp_ttbl[s->stack[s->depth]].name) ||
          !same(d->etag.prefix, s->used[s->depth])) {
        s->error = true;
        return 0;
      }
      const uint8_t id = s->stack[s->depth];
      s->text[s->text_len] = '\0';
      if (s->text_long && bpp_psp_ttbl[id].h == H_JOB_ID) s->error = true;
      on_text(s, id, s->text, s->text_len);
      s->text_len = 0;
      uint8_t op;
      if (ns_of(id, &op) != nullptr) --s->ns_level;
      if (id == 1) s->ended = true;
      --s->depth;
      return 1;
    }
    default: return 1;
  }
}

// Writers of the answer's content.
void add_job_id(tBPP_SOAP_TXT* t, uint32_t job_id) { bpp_isb_add_int(t, "JobId", job_id); }

}  // namespace

uint8_t bpp_psp_soapaction(const uint8_t* p, size_t len) {
  static constexpr char kKey[] = "SOAPACTION:";
  const size_t kn = sizeof kKey - 1;
  for (size_t i = 0; i + kn <= len; ++i) {
    if (std::memcmp(p + i, kKey, kn) != 0) continue;
    // The key counts only at the start of a line, not inside another header's value.
    if (i > 0 && p[i - 1] != '\n') continue;
    size_t j = i + kn;
    while (j < len && p[j] == ' ') ++j;
    if (j >= len || p[j] != '"') return 0;
    const size_t ns_len = std::strlen(bpp_int_bpp_ns);
    // The length test comes first so that the quote, the namespace and the "#" all lie inside the
    // block before they are compared.
    if (j + 1 + ns_len + 1 > len || std::memcmp(p + j + 1, bpp_int_bpp_ns, ns_len) != 0 || p[j + 1 + ns_len] != '#')
      return 0;
    const uint8_t* name = p + j + 1 + ns_len + 1;
    const uint8_t* q = name;
    while (q < p + len && *q != '"' && *q != '\r' && *q != '\n') ++q;
    if (q >= p + len || *q != '"') return 0;
    // The first seven names are the requests in BPP_OP order; comparing lengths keeps a longer
    // name from matching on its beginning.
    for (uint8_t k = 0; k < 7; ++k) {
      const size_t n = std::strlen(bpp_soap_op_str[k]);
      if (static_cast<size_t>(q - name) == n && std::memcmp(name, bpp_soap_op_str[k], n) == 0)
        return static_cast<uint8_t>(BPP_OP_GET_PR_ATTRS + k);
    }
    return 0;
  }
  return 0;
}

tBPP_STATUS bpp_psp_parse(const uint8_t* p, size_t len, tBPP_PR_REQ* r) {
  std::memset(r, 0, sizeof *r);
  r->attrs.p_entries = r->entries;
  if (p == nullptr || len == 0 || len > BPP_PR_REQ_MAX) return BPP_INVALID;
  // The envelope begins after the header block's empty line.
  size_t at = 0;
  while (at + 4 <= len && std::memcmp(p + at, "\r\n\r\n", 4) != 0) ++at;
  if (at + 4 > len) return BPP_INVALID;
  auto s = std::make_unique<Psp>();
  std::memset(s.get(), 0, sizeof *s);
  s->r = r;
  // The search ends with the header block, including the line break of its last line, so text in
  // the envelope cannot supply the action.
  s->op_action = bpp_psp_soapaction(p, at + 2);
  if (s->op_action == 0) return BPP_INVALID;
  // The reader resolves references in place: parse a copy.
  const size_t n = len - (at + 4);
  // The copy can be freed on return because put_text copies the values into *r. The extra byte
  // holds a closing zero and keeps the allocation valid when the envelope is empty.
  auto text = std::make_unique<uint8_t[]>(n + 1);
  std::memcpy(text.get(), p + at + 4, n);
  text[n] = 0;
  auto xml = std::make_unique<tXML_MUL_STATE>();
  XML_InitPars(xml.get(), xml_cback, s.get());
  tXML_MUL_INPUT in{nullptr, text.get(), text.get() + n};
  const tXML_RESULT res = XML_MulParse(xml.get(), &in);
  if (bpp_trc_level() > 4) LogMsg(kDbg, "bpp_sp_parse res: %d", res);
  // The parser's result alone is not enough: the envelope must have closed and an operation must
  // have been seen. Without an operation element r->op is still 0 and differs from op_action.
  bool ok = !s->error && s->ended && r->op == s->op_action && (res == XML_SUCCESS || res == XML_SKIPPED);
  if (ok) {
    switch (r->op) {
      case BPP_OP_GET_JOB_ATTRS:
      case BPP_OP_CANCEL_JOB:
      case BPP_OP_GET_EVENT: ok = r->has_job_id; break;
      case BPP_OP_GET_MARGINS: ok = s->media_size && s->media_type; break;
      default: break;
    }
  }
  if (bpp_trc_level() > 4) LogMsg(kDbg, "res: %d", ok ? 0 : 1);
  // A refused request leaves no half-filled values behind; only the operation, if one was
  // accepted, is kept, with an empty list that still points at its storage.
  if (!ok) {
    const uint8_t op = r->op;
    std::memset(r, 0, sizeof *r);
    r->attrs.p_entries = r->entries;
    r->op = op;
    return BPP_INVALID;
  }
  return BPP_SUCCESS;
}

uint32_t bpp_psb_build_rsp(const tBPP_PR_RSP* r, char* p, uint32_t room, tBPP_STATUS* p_status) {
  *p_status = BPP_INVALID;
  if (r == nullptr || p == nullptr || room == 0 || r->op < BPP_OP_GET_PR_ATTRS || r->op > BPP_OP_GET_MARGINS)
    return 0;
  tBPP_SOAP_TXT t{p, 0, room, false};
  p[0] = '\0';
  // The answer names follow the seven request names in the same order, hence the + 7.
  const char* name = bpp_soap_op_str[r->op - BPP_OP_GET_PR_ATTRS + 7];
  // The length is not known yet, so the place of its digits is kept and filled in once the
  // envelope is complete.
  const uint32_t digits_at = bpp_isb_head_tags(&t, name, true);
  tBPP_STATUS st = BPP_SUCCESS;
  switch (r->op) {
    case BPP_OP_GET_PR_ATTRS:
    case BPP_OP_GET_EVENT:
      // A missing list is no error; the answer then carries just its status.
      if (r->p_list != nullptr) st = bpp_isb_add_attribute(&t, r->p_list);
      break;
    case BPP_OP_GET_JOB_ATTRS:
      add_job_id(&t, r->job_id);
      if (r->p_list != nullptr) st = bpp_isb_add_attribute(&t, r->p_list);
      break;
    case BPP_OP_CREATE_JOB:
    case BPP_OP_CREATE_PREC_JOB:
    case BPP_OP_CANCEL_JOB: add_job_id(&t, r->job_id); break;
    case BPP_OP_GET_MARGINS: bpp_isb_add_str(&t, "Margins", r->margins != nullptr ? r->margins : ""); break;
    default: break;
  }
  if (st != BPP_SUCCESS) return 0;
  bpp_isb_add_op_status(&t, r->op_status);
  bpp_ssb_end_tags(&t, name);
  // Running out of room is recorded in t.over and tested once here, after all writers have run.
  // After a failure p may hold part of an answer, so the caller must go by the returned 0.
  if (t.over || !bpp_isb_set_content_length(&t, digits_at)) return 0;
  *p_status = BPP_SUCCESS;
  return t.len;
}
