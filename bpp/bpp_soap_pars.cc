// SOAP answers of the printer: the element, child, namespace and
// enumeration tables, the XML callback and the handlers that fill the
// records.
#include <cstdlib>
#include <cstring>

#include "bpp/bpp_soap.h"
#include "bpp/bpp_trace.h"
#include "runtime/gki/bt_trace.h"

namespace {

// Reads a printer's SOAP answer, packet by packet, into the record of its operation. bpp_ssp_parse
// finds the operation name in the raw text and then feeds the packet to the XML parser, which
// calls xml_cback for each event. That callback keeps a stack of element ids, checks each tag
// against the tables and hands collected text to on_text, which writes the record fields. All
// progress lives in tBPP_SSP, so bpp_isp_init_state must run once before the first packet and the
// same state must be passed for the later ones. Severity 1 is a warning, and anything above it
// stops the parse.
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(21, 0, TRACE_TYPE_DEBUG);

// A relaxed load is enough, as the level only decides whether a trace line is written and orders
// no other data.
uint8_t bpp_trc_level() { return bpp_trace_level.load(std::memory_order_relaxed); }

// H_SND_EVT and H_LD_MED act at the start tag in xml_cback. The handlers that take text act in
// on_text when the end tag arrives. H_NONE and H_ENCODING have no branch of their own in either
// place.
enum Handler : uint8_t {
  H_NONE, H_ENCODING, H_SND_EVT, H_LD_MED, H_TRUNC_STR, H_ENUM, H_STR_LIST, H_PR_CS, H_UINT32, H_LD_MED_S,
  H_LD_MED_T, H_OP_STATUS, H_JOB_ID,
};

// The position of a row is the element id. The child lists, ns_of, enum_of and the literal ids in
// on_text all use these positions, so a row inserted in the middle would shift all of them.
struct Elem {
  const char* name;
  Handler h;
};

// bpp_ssp_ttbl: the elements by id.
constexpr Elem bpp_ssp_ttbl[48] = {
    {"", H_NONE},
    {"Envelope", H_ENCODING},
    {"Body", H_NONE},
    {"GetPrinterAttributesResponse", H_SND_EVT},
    {"CreateJobResponse", H_SND_EVT},
    {"GetJobAttributesResponse", H_SND_EVT},
    {"CancelJobResponse", H_SND_EVT},
    {"GetEventResponse", H_SND_EVT},
    {"CreatePreciseJobResponse", H_SND_EVT},
    {"GetMarginsResponse", H_SND_EVT},
    {"DocumentFormatsSupported", H_NONE},
    {"SidesSupported", H_NONE},
    {"OrientationsSupported", H_NONE},
    {"MediaSizesSupported", H_NONE},
    {"MediaTypesSupported", H_NONE},
    {"MediaLoaded", H_NONE},
    {"LoadedMediumDetails", H_LD_MED},
    {"PrintQualitySupported", H_NONE},
    {"ImageFormatsSupported", H_NONE},
    {"PrinterName", H_TRUNC_STR},
    {"PrinterLocation", H_TRUNC_STR},
    {"PrinterState", H_ENUM},
    {"PrinterStateReasons", H_ENUM},
    {"DocumentFormat", H_STR_LIST},
    {"ColorSupported", H_PR_CS},
    {"MaxCopiesSupported", H_UINT32},
    {"Sides", H_ENUM},
    {"NumberUpSupported", H_UINT32},
    {"Orientation", H_ENUM},
    {"MediaSize", H_STR_LIST},
    {"MediaType", H_ENUM},
    {"LoadedMediumSize", H_LD_MED_S},
    {"LoadedMediumType", H_LD_MED_T},
    {"PrintQuality", H_ENUM},
    {"QueuedJobCount", H_UINT32},
    {"ImageFormat", H_STR_LIST},
    {"BasicTextPageWidth", H_UINT32},
    {"BasicTextPageHeight", H_UINT32},
    {"PrinterGeneralCurrentOperator", H_TRUNC_STR},
    {"OperationStatus", H_OP_STATUS},
    {"JobId", H_JOB_ID},
    {"JobState", H_ENUM},
    {"JobName", H_TRUNC_STR},
    {"JobOriginatingUserName", H_TRUNC_STR},
    {"JobMediaSheetsCompleted", H_UINT32},
    {"NumberOfInterveningJobs", H_UINT32},
    {"Margins", H_TRUNC_STR},
    {"Header", H_NONE},
};

// bpp_ssp_ptbl: the children allowed in elements 0 to 18, 0-terminated.
constexpr uint8_t kC0[] = {1, 0};
// The header (47) is accepted here but has no child list, so child_ok turns down whatever stands
// inside it and that content is skipped with a warning.
constexpr uint8_t kC1[] = {47, 2, 0};
constexpr uint8_t kC2[] = {3, 4, 5, 6, 7, 8, 9, 0};
constexpr uint8_t kC3[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 27, 34, 36, 37, 38, 39, 0};
// Shared by the answers 4, 6 and 8, which carry only a job id and a status.
constexpr uint8_t kCJob[] = {40, 39, 0};
constexpr uint8_t kC5[] = {40, 41, 42, 43, 44, 45, 39, 0};
constexpr uint8_t kC7[] = {40, 41, 21, 22, 39, 0};
constexpr uint8_t kC9[] = {46, 39, 0};
constexpr uint8_t kC10[] = {23, 0};
constexpr uint8_t kC11[] = {26, 0};
constexpr uint8_t kC12[] = {28, 0};
constexpr uint8_t kC13[] = {29, 0};
constexpr uint8_t kC14[] = {30, 0};
constexpr uint8_t kC15[] = {16, 0};
constexpr uint8_t kC16[] = {31, 32, 0};
constexpr uint8_t kC17[] = {33, 0};
constexpr uint8_t kC18[] = {35, 0};
// Indexed by the parent's id. Ids above 18 are leaves without a row, which is why child_ok tests
// the id before it looks here.
constexpr const uint8_t* bpp_ssp_ptbl[19] = {kC0,  kC1,  kC2,  kC3,  kCJob, kC5,  kCJob, kC7,  kCJob, kC9,
                                             kC10, kC11, kC12, kC13, kC14,  kC15, kC16,  kC17, kC18};

// bpp_ssp_nstbl: the namespace of an element and its operation (255 none).
const char* ns_of(uint8_t id, uint8_t* p_op) {
  *p_op = 255;
  if (id == 1) return bpp_int_soap_ns;
  // Ids 3 to 9 map to consecutive operations, so the rows for these answers must stay in the order
  // of the BPP_OP values. Id 5, for example, gives BPP_OP_GET_PR_ATTRS + 2.
  if (id >= 3 && id <= 9) {
    *p_op = static_cast<uint8_t>(id - 3 + BPP_OP_GET_PR_ATTRS);
    return bpp_int_bpp_ns;
  }
  // Null means that the element opens no namespace. The start tag then checks its prefix against
  // the inherited one, and pop leaves ns_level alone.
  return nullptr;
}

// bpp_ssp_etbl: the enumeration of an element, 0 none.
uint8_t enum_of(uint8_t id) {
  switch (id) {
    case 21: return BPP_ENUM_PR_STATE;
    case 26: return BPP_ENUM_SIDES;
    case 28: return BPP_ENUM_ORIEN;
    case 30:
    case 32: return BPP_ENUM_MEDIA_TYPE;
    case 33: return BPP_ENUM_QUALITY;
    case 41: return BPP_ENUM_JOB_STATE;
    case 22: return BPP_ENUM_PR_STATE_RSN;
    default: return 0;
  }
}

// The parser's strings carry a length and no terminator, so the lengths are compared first. memcmp
// is left out for two empty strings, whose pointer may be null.
bool same(const tXML_STR& s, const char* t) {
  const size_t n = std::strlen(t);
  return s.len == n && (n == 0 || std::memcmp(s.p, t, n) == 0);
}

// Severity can only rise while a packet is read, so a later warning cannot hide an earlier error.
// bpp_ssp_parse sets it back to 0 for the next packet.
void incr(tBPP_SSP* s, uint8_t sev) {
  if (s->severity < sev) s->severity = sev;
}

// Points at the status field in the record of the current operation. The result is null while no
// operation is known or when the attribute record is absent, so callers test it before writing.
uint16_t* op_status_of(tBPP_SSP* s) {
  switch (s->op) {
    case BPP_OP_GET_PR_ATTRS: return s->p_attrs != nullptr ? &s->p_attrs->op_status : nullptr;
    case BPP_OP_CREATE_JOB:
    case BPP_OP_CANCEL_JOB:
    case BPP_OP_CREATE_PREC_JOB: return &s->rec.job.op_status;
    case BPP_OP_GET_JOB_ATTRS: return &s->rec.job_attrs.op_status;
    case BPP_OP_GET_EVENT: return &s->rec.event.op_status;
    case BPP_OP_GET_MARGINS: return &s->rec.margins.op_status;
    default: return nullptr;
  }
}

// Notes that a required element was read. bpp_ssp_parse looks only at mand[0] to decide whether
// the answer is usable, and entries beyond the second are dropped.
void mand_found(tBPP_SSP* s, uint8_t id) {
  if (s->n_mand < 2) s->mand[s->n_mand++] = id;
}

void trunc_copy(char* out, const char* text, size_t len) {
  const size_t n = len < BPP_TEXT_LEN - 1 ? len : BPP_TEXT_LEN - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Character data of element id, handed over at its end.
void on_text(tBPP_SSP* s, uint8_t id, char* text, size_t len) {
  // The terminator is needed by strtoul and strcmp below. There is room for it because xml_cback
  // stops collecting at BPP_SSP_TEXT - 1 characters.
  text[len] = '\0';
  // Null for the other operations, so a printer attribute that turns up in their answers is read
  // but stored nowhere.
  tBPP_PR_ATTRS* a = s->op == BPP_OP_GET_PR_ATTRS ? s->p_attrs : nullptr;
  switch (bpp_ssp_ttbl[id].h) {
    case H_TRUNC_STR:
      if (a != nullptr && id == 19) trunc_copy(a->name, text, len);
      if (a != nullptr && (id == 20 || id == 38)) trunc_copy(a->location, text, len);
      if (s->op == BPP_OP_GET_JOB_ATTRS && id == 42) trunc_copy(s->rec.job_attrs.job_name, text, len);
      if (s->op == BPP_OP_GET_JOB_ATTRS && id == 43) trunc_copy(s->rec.job_attrs.user_name, text, len);
      if (s->op == BPP_OP_GET_MARGINS && id == 46) {
        trunc_copy(s->rec.margins.margins, text, len);
        mand_found(s, id);
      }
      break;
    case H_UINT32: {
      // Text without leading digits yields 0, which cannot be told from a real zero afterwards.
      const uint32_t v = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
      if (a != nullptr) {
        if (id == 25) a->max_copies = v;
        if (id == 27) a->number_up = v;
        if (id == 34) a->queued_jobs = v;
        if (id == 36) a->text_width = v;
        if (id == 37) a->text_height = v;
      }
      if (s->op == BPP_OP_GET_JOB_ATTRS && id == 44) s->rec.job_attrs.sheets_completed = v;
      if (s->op == BPP_OP_GET_JOB_ATTRS && id == 45) s->rec.job_attrs.intervening_jobs = v;
      break;
    }
    case H_ENUM: {
      const uint8_t i = bpp_isp_stoe(enum_of(id), text, len);
      // The two printer states can come in an attribute answer or in an event, so the operation
      // picks the record. They are stored even when the name is unknown and i is 0, unlike the
      // masks further down.
      if (id == 21 || id == 22) {
        if (s->op == BPP_OP_GET_EVENT) (id == 21 ? s->rec.event.pr_state : s->rec.event.pr_state_reason) = i;
        if (a != nullptr) (id == 21 ? a->state : a->state_reason) = i;
      } else if (id == 41) {
        if (s->op == BPP_OP_GET_JOB_ATTRS) s->rec.job_attrs.job_state = i;
        if (s->op == BPP_OP_GET_EVENT) s->rec.event.job_state = i;
      } else if (a != nullptr && i != 0) {
        // Supported values are gathered as bits, since the element may repeat. Value 1 sets bit 4
        // and value 2 sets bit 5 (0x20). The test for i != 0 above keeps unknown names out of the
        // mask.
        if (id == 26) a->sides = static_cast<uint16_t>(a->sides | 1u << (i + 3));
        if (id == 28) a->orientations = static_cast<uint16_t>(a->orientations | 1u << (i + 3));
        if (id == 33) a->qualities = static_cast<uint16_t>(a->qualities | 1u << (i + 3));
        if (id == 30) {
          // Media types need two 32-bit words. Type 32 sets bit 31 of the first word, and type 33
          // sets bit 0 of the second.
          if (i <= 32) a->media_types_1 |= 1u << ((i - 1) % 32);
          else a->media_types_33 |= 1u << ((i - 1) % 32);
        }
      }
      break;
    }
    case H_STR_LIST:
      if (a == nullptr || len == 0) break;
      if (id == 23) bpp_add_attrstr(&a->p_doc_formats, text, static_cast<uint16_t>(len), nullptr);
      if (id == 29) bpp_add_attrstr(&a->p_media_sizes, text, static_cast<uint16_t>(len), nullptr);
      if (id == 35) bpp_add_attrstr(&a->p_image_formats, text, static_cast<uint16_t>(len), nullptr);
      break;
    case H_PR_CS: {
      if (a == nullptr) break;
      // The whole text: "t" or "trueish" is not "true".
      bool yes = len == 4;
      // Setting bit 0x20 folds ASCII capitals to small letters, so "TRUE" and "True" count as
      // well. The length test comes first and keeps the loop from comparing a shorter text.
      for (size_t k = 0; yes && k < 4; ++k) yes = (text[k] | 0x20) == "true"[k];
      a->color = yes ? 1 : 0;
      break;
    }
    case H_OP_STATUS:
      // The status is hexadecimal, with or without a leading 0x: "0x0400" is stored as 1024.
      if (uint16_t* p = op_status_of(s)) *p = static_cast<uint16_t>(std::strtoul(text, nullptr, 16));
      // Tells bpp_ssp_parse that the printer gave a status, so it will not put
      // BPP_OP_STATUS_BROKEN in its place.
      s->op_status_read = true;
      break;
    case H_JOB_ID:
      if (s->op >= BPP_OP_CREATE_JOB && s->op <= BPP_OP_CREATE_PREC_JOB) {
        // Every record of these answers begins with the job id.
        s->rec.job.job_id = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
        mand_found(s, id);
      }
      break;
    case H_LD_MED_T:
      // cur_medium counts from 1 and 0 means that no medium has been opened, hence the subtraction
      // for the index.
      if (a != nullptr && s->cur_medium > 0)
        a->loaded[s->cur_medium - 1].type = bpp_isp_stoe(BPP_ENUM_MEDIA_TYPE, text, len);
      break;
    case H_LD_MED_S: {
      if (a == nullptr || s->cur_medium == 0 || len == 0) break;
      const char* shared = nullptr;
      // When the size is already in the list of supported sizes, the medium points at that node's
      // text instead of a second copy. Such a pointer is good only as long as the list is.
      for (tBPP_STR_NODE* n = a->p_media_sizes; n != nullptr && shared == nullptr; n = n->p_next)
        if (std::strcmp(n->p_text, text) == 0) shared = n->p_text;
      char* own = nullptr;
      // With no list to join, the stored text comes back through own. If the call fails, shared
      // stays null and the medium has no size.
      if (shared == nullptr && bpp_add_attrstr(nullptr, text, static_cast<uint16_t>(len), &own)) shared = own;
      a->loaded[s->cur_medium - 1].p_size = shared;
      break;
    }
    default: break;
  }
}

// Runs at the end tag, before pop, because on_text needs the id on top of the stack. An element
// for which no character data was held never gets to on_text, so its field keeps the value it had.
void deliver_text(tBPP_SSP* s) {
  if (!s->text_held) return;
  s->text_held = false;
  if (s->depth > 0) on_text(s, s->stack[s->depth], s->text, s->text_len);
  s->text_len = 0;
}

// Looks the name up among the children of this parent only, so the same name is refused elsewhere:
// "DocumentFormat" is id 23 under element 10 but unknown directly under element 3. *p_id is
// written only on success.
bool child_ok(uint8_t parent, uint8_t* p_id, const tXML_STR& name) {
  if (parent > 18) return false;
  for (const uint8_t* c = bpp_ssp_ptbl[parent]; *c != 0; ++c)
    if (same(name, bpp_ssp_ttbl[*c].name)) {
      *p_id = *c;
      return true;
    }
  return false;
}

// Callers make sure that depth is above 0, as slot 0 stands for the document itself. Closing the
// envelope (id 1) sets ended, which bpp_ssp_parse takes as the sign that the answer is whole.
void pop(tBPP_SSP* s) {
  uint8_t op;
  if (ns_of(s->stack[s->depth], &op) != nullptr && s->ns_level > 0) --s->ns_level;
  if (s->stack[s->depth] == 1) s->ended = true;
  s->stack[s->depth] = 0;
  --s->depth;
}


// The state at the start of the statement being read: a statement cut by
// the end of a packet is read again from its start with the next one.
void take(tBPP_SSP* s) {
  s->snap_depth = s->depth;
  s->snap_ns_level = s->ns_level;
  s->snap_severity = s->severity;
  s->snap_medium = s->cur_medium;
  s->snap_skip = s->skip;
  s->snap_text_len = s->text_len;
  // Three flags share one byte: 1 for ns_pending, 2 for ended, 4 for text_held. Text held after
  // the envelope has closed gives 6. restore must test the same bits.
  s->snap_flags = static_cast<uint8_t>((s->ns_pending ? 1 : 0) | (s->ended ? 2 : 0) | (s->text_held ? 4 : 0));
  // A start tag may raise num_loaded, so without this copy a tag read twice would count the same
  // medium twice.
  s->snap_loaded = s->p_attrs != nullptr ? s->p_attrs->num_loaded : 0;
}
void restore(tBPP_SSP* s) {
  s->depth = s->snap_depth;
  s->ns_level = s->snap_ns_level;
  s->severity = s->snap_severity;
  s->cur_medium = s->snap_medium;
  s->skip = s->snap_skip;
  s->text_len = s->snap_text_len;
  s->ns_pending = (s->snap_flags & 1) != 0;
  s->ended = (s->snap_flags & 2) != 0;
  s->text_held = (s->snap_flags & 4) != 0;
  if (s->p_attrs != nullptr) s->p_attrs->num_loaded = s->snap_loaded;
}

// Returning 1 lets the parser go on and 0 stops it. The bookkeeping events are served first, even
// after an error or while a namespace is awaited, and the checks that can stop the parse come
// after them.
uint8_t xml_cback(tXML_EVENT event, tXML_EVENT_DATA* d, void* p_usr) {
  auto* s = static_cast<tBPP_SSP*>(p_usr);
  switch (event) {
    case XML_STM_START:
      take(s);
      return 1;
    case XML_PARTIAL:
      // After an error stopped the parse there is nothing to read again.
      if (s->severity <= 1) restore(s);
      return 1;
    case XML_COPY: {
      uint8_t* kept = d->copy.kept;
      size_t n = d->copy.kept_len;
      auto delim = [](uint8_t c) {
        return c == ':' || c == '=' || c == '/' || c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
      };
      // Extends the bytes kept from the last packet so that a name is not split. If they end in
      // "<u:Job" and the packet goes on with "Id>", they become "<u:JobId" and the parser resumes
      // at ">". Nothing is added when they already end at a delimiter.
      if (n == 0 || delim(kept[n - 1])) return 1;
      const uint8_t* p = d->copy.p_next;
      const uint8_t* end = s->xml.p_end;
      while (p < end && *p != 0 && !delim(*p) && n + 1 < sizeof s->last_bfr) kept[n++] = *p++;
      kept[n] = 0;
      d->copy.p_next = p;
      return 1;
    }
    case XML_END_QUERY: return 1;
    default: break;
  }
  if (s->severity > 1) {
    if (bpp_trc_level() > 4) LogMsg(kDbg, "warning");
    return 0;
  }
  // An element that opens a namespace must declare it in its first attribute. Any other event in
  // that place, such as the end of the tag, is an error.
  if (s->ns_pending && event != XML_ATTRIBUTE) {
    if (bpp_trc_level() > 4) LogMsg(kDbg, "ns_pend");
    incr(s, XML_ERR);
    return 0;
  }
  switch (event) {
    case XML_TAG: {
      take(s);
      if (s->ended) {
        if (bpp_trc_level() > 4) LogMsg(kDbg, "ended");
        incr(s, 1);
        return 0;
      }
      // skip counts the open levels of an unknown subtree. For an unknown A holding an empty B it
      // goes 1, 2, back to 1 when B's tag ends, and 0 at the end tag of A.
      if (s->skip > 0) {
        ++s->skip;
        return 1;
      }
      // Text gathered in the parent before this child, such as line breaks between tags, is
      // dropped so that it cannot run into the child's value.
      s->text_held = false;
      s->text_len = 0;
      uint8_t id = 0, op = 255;
      if (!child_ok(s->stack[s->depth], &id, d->tag.name)) {
        if (bpp_trc_level() > 4) LogMsg(kDbg, "skip level");
        s->skip = 1;
        incr(s, 1);
        return 1;
      }
      const char* ns = ns_of(id, &op);
      const tXML_STR& pre = d->tag.prefix;
      if (ns == nullptr) {
        // Other children carry no prefix or the prefix of their namespace.
        const char* cur = s->prefix[s->depth];
        if (pre.len != 0 && !same(pre, cur)) {
          s->skip = 1;
          incr(s, 1);
          return 1;
        }
      } else if (pre.len > 2 || ++s->ns_level > 2) {
        // A prefix may have two characters at most, and no more than two namespaces may be open at
        // once, which fits the envelope and the answer inside it.
        incr(s, XML_ERR);
        return 0;
      }
      if (s->depth + 1 >= BPP_SSP_DEPTH) {
        incr(s, XML_ERR);
        return 0;
      }
      ++s->depth;
      s->stack[s->depth] = id;
      if (ns != nullptr) {
        if (pre.len != 0) std::memcpy(s->prefix[s->depth], pre.p, pre.len);
        s->prefix[s->depth][pre.len] = '\0';
        s->ns_pending = true;
      } else {
        // The child takes over its parent's prefix, so deeper elements can be compared with the
        // namespace they stand in.
        std::memcpy(s->prefix[s->depth], s->prefix[s->depth - 1], sizeof s->prefix[0]);
      }
      // The answer element must belong to the operation that find_op saw in the raw text, because
      // the record was prepared for that one.
      if (bpp_ssp_ttbl[id].h == H_SND_EVT && op != s->op) {
        incr(s, XML_ERR);
        return 0;
      }
      if (bpp_ssp_ttbl[id].h == H_LD_MED && s->op == BPP_OP_GET_PR_ATTRS && s->p_attrs != nullptr &&
          s->p_attrs->num_loaded < BPP_MAX_LOADED)
        s->cur_medium = static_cast<uint8_t>(++s->p_attrs->num_loaded);
      return 1;
    }
    case XML_ATTRIBUTE: {
      if (s->skip > 0) return 1;
      const bool xmlns = same(d->attr.prefix, "xmlns") || (d->attr.prefix.len == 0 && same(d->attr.name, "xmlns"));
      if (s->ns_pending) {
        uint8_t op;
        const char* ns = ns_of(s->stack[s->depth], &op);
        // In xmlns:u="..." the declared prefix is the attribute's name. In plain xmlns="..." it is
        // the empty attribute prefix, which must then match an element without a prefix.
        const tXML_STR& declared = same(d->attr.prefix, "xmlns") ? d->attr.name : d->attr.prefix;
        if (!xmlns || ns == nullptr || !same(d->attr.value, ns) || !same(declared, s->prefix[s->depth])) {
          if (bpp_trc_level() > 4) LogMsg(kDbg, "XML_ATTRIBUTE: XML_ERR reported");
          incr(s, XML_ERR);
          return 0;
        }
        s->ns_pending = false;
        return 1;
      }
      // Once an element has its namespace, a further declaration is an error, both on that element
      // and on the known elements inside it.
      if (xmlns) {
        incr(s, XML_ERR);
        return 0;
      }
      if (s->stack[s->depth] == 1 && same(d->attr.name, "encodingStyle") && !same(d->attr.value, bpp_int_enc_ns))
        incr(s, 1);
      return 1;
    }
    case XML_TAG_END:
      if (s->skip > 0) {
        if (d->empty) --s->skip;
        return 1;
      }
      // An empty element has no end tag event, so it is closed here and no text is delivered for
      // it.
      if (d->empty && s->depth > 0) pop(s);
      return 1;
    case XML_CHARDATA:
      if (s->skip > 0) return 1;
      // Character data can come in several pieces, which are joined here. What exceeds the buffer
      // is dropped without a warning.
      for (uint16_t i = 0; i < d->ch_data.text.len && s->text_len < BPP_SSP_TEXT - 1; ++i)
        s->text[s->text_len++] = static_cast<char>(d->ch_data.text.p[i]);
      s->text_held = true;
      return 1;
    case XML_ETAG: {
      if (s->skip > 0) {
        --s->skip;
        return 1;
      }
      // An end tag that does not match the open element is passed over and leaves the stack as it
      // is.
      if (s->depth == 0 || !same(d->etag.name, bpp_ssp_ttbl[s->stack[s->depth]].name)) return 1;
      if (d->etag.prefix.len != 0 && !same(d->etag.prefix, s->prefix[s->depth])) return 1;
      deliver_text(s);
      pop(s);
      return 1;
    }
    default: return 1;
  }
}

// The operation named by the first "<u:NAME" followed by a space, a quote
// or the end, within [p, end); 0 none.
uint8_t find_op(const uint8_t* p, const uint8_t* end, bool) {
  for (const uint8_t* q = p; q + 3 <= end; ++q) {
    if (q[0] != '<' || q[1] != 'u' || q[2] != ':') continue;
    // The list holds 14 strings for 7 operations, and i % 7 joins the two halves: entries 2 and 9
    // both give 9.
    for (int i = 0; i < 14; ++i) {
      const size_t n = std::strlen(bpp_soap_op_str[i]);
      if (q + 3 + n > end || std::memcmp(q + 3, bpp_soap_op_str[i], n) != 0) continue;
      const uint8_t* after = q + 3 + n;
      if (after == end) continue;  // it may still go on in the next packet
      if (*after == ' ' || *after == '"') return static_cast<uint8_t>(i % 7 + 7);
    }
  }
  return 0;
}

}  // namespace

// The parser keeps a pointer to s and to the buffer inside it, so the state must not be moved or
// copied between packets.
void bpp_isp_init_state(tBPP_SSP* s) {
  std::memset(s, 0, sizeof *s);
  XML_InitPars(&s->xml, xml_cback, s);
  s->xml.last_bfr = {s->last_bfr, BPP_SSP_HOLD};
}

// Returns BPP_SSP_MORE while further packets are needed, otherwise the final result. p_cback gets
// the record on completion, and also on most errors once the operation is known, so the status in
// the record matters.
uint8_t bpp_ssp_parse(tBPP_SSP* s, uint8_t* p_text, uint16_t len, bool last, tBPP_SSP_CBACK* p_cback,
                      void* p_user) {
  s->severity = 0;
  uint8_t* begin = p_text;
  const uint8_t* end = p_text + len;
  if (s->op == 0 && p_text != nullptr) {
    if (!s->xml_started) {
      const uint8_t* lt = static_cast<const uint8_t*>(std::memchr(p_text, '<', len));
      const uint8_t* gt = static_cast<const uint8_t*>(std::memchr(p_text, '>', len));
      if (lt == nullptr) {
        begin = const_cast<uint8_t*>(end);  // only the text header block
      } else {
        // Skips the header text in front of the XML. If a '>' comes before the first '<', the
        // parse starts at the beginning of the packet instead.
        if (gt == nullptr || lt < gt) begin = const_cast<uint8_t*>(lt);
        s->xml_started = true;
      }
    }
    // The operation's start tag may be cut between packets: search it with
    // the end of the text before.
    uint8_t window[sizeof s->tail + 0x10000];
    // The window holds the kept tail plus the largest length a uint16_t can give, so both copies
    // fit.
    std::memcpy(window, s->tail, s->tail_len);
    std::memcpy(window + s->tail_len, p_text, len);
    const size_t wlen = s->tail_len + len;
    s->op = find_op(window, window + wlen, len == 0 || wlen == 0);
    const size_t keep = wlen < sizeof s->tail ? wlen : sizeof s->tail;
    std::memcpy(s->tail, window + wlen - keep, keep);
    s->tail_len = static_cast<uint8_t>(keep);
    if (s->op != 0) {
      if (s->op == BPP_OP_GET_PR_ATTRS) {
        s->p_attrs = bpp_init_attr_resp_buffer();
        if (s->p_attrs == nullptr) return BPP_SSP_ERROR;  // nowhere to read the answer into
      } else {
        std::memset(&s->rec, 0, sizeof s->rec);
      }
    } else if (last && bpp_trc_level() > 0) {
      LOGMSG_LIMITED(bt_trace_type(21, 0, TRACE_TYPE_ERROR), "Can not find SOAP op");
    }
  }
  tXML_RESULT r = XML_SUCCESS;
  if (begin < end) {
    tXML_MUL_INPUT in{nullptr, begin, end};
    r = XML_MulParse(&s->xml, &in);
  }
  uint8_t res;
  if (s->op == 0 && r != XML_INCOMPLETE) {
    // The operation may still come in a later packet.
    if (!last && s->severity <= 1) return BPP_SSP_MORE;
    res = XML_ERR;
  } else {
    // An envelope that is still open counts as a warning, and the worse of the parser's result and
    // the severity then decides.
    if (!s->ended) incr(s, 1);
    res = static_cast<uint8_t>(r) > s->severity ? static_cast<uint8_t>(r) : s->severity;
  }
  // An event comes with CONTINUE: it is whole only when its envelope closes.
  if (s->op == BPP_OP_GET_EVENT && !last && !s->ended && res <= 1) return BPP_SSP_MORE;
  uint8_t out;
  if (res <= 1) {
    out = BPP_SSP_COMPLETE;
    // Cancel and event answers are worthless without a job id (40), and a margins answer without
    // its margins (46), so they fail even when the XML was well formed.
    if ((s->op == BPP_OP_CANCEL_JOB || s->op == BPP_OP_GET_EVENT) && (s->n_mand == 0 || s->mand[0] != 40))
      out = BPP_SSP_ERROR;
    if (s->op == BPP_OP_GET_MARGINS && (s->n_mand == 0 || s->mand[0] != 46)) out = BPP_SSP_ERROR;
    if (s->op > BPP_OP_GET_MARGINS) out = BPP_SSP_ERROR;
  } else if (res == XML_ERR) {
    out = BPP_SSP_ERROR;
  } else if (res == XML_INCOMPLETE) {
    if (!last) return BPP_SSP_MORE;
    out = BPP_SSP_ERROR;  // the last packet ends inside a statement
  } else {
    return BPP_SSP_ERROR;
  }
  // A good answer is still held back until the last packet has come. Only an event is reported as
  // soon as its envelope closes.
  if (out == BPP_SSP_COMPLETE && !last && s->op != BPP_OP_GET_EVENT) return BPP_SSP_MORE;
  // An answer cut short or in error that gave no status is no success.
  if ((out == BPP_SSP_ERROR || !s->ended) && !s->op_status_read) {
    if (uint16_t* p = op_status_of(s)) *p = BPP_OP_STATUS_BROKEN;
  }
  if (s->op != 0 && p_cback != nullptr) {
    void* rec = s->op == BPP_OP_GET_PR_ATTRS ? static_cast<void*>(s->p_attrs) : static_cast<void*>(&s->rec);
    if (rec != nullptr) p_cback(s->op, rec, p_user);
  }
  return out;
}
