// SOAP requests of the sender: the tables, the header block, the request
// and attribute writers, the job-parameter list, the attribute pool.
#include <cstdio>
#include <cstring>

#include "bpp/bpp_soap.h"
#include "runtime/gki/gki.h"

// Builds the sender's SOAP requests as text and manages the memory behind job parameters and
// printer answers. A request starts with a header block holding blanks for its length, then gets
// its parameters and end tags, and only then has the length filled in; the finished text is handed
// out piece by piece. The writers share one bounded text whose over mark, once set, stops further
// writing, so overflow is tested once at the end. Job parameters become an attribute list in two
// kernel buffers that the list owns, while strings of the printer's answers go into one global
// pool freed as a whole.
const char* const bpp_int_soap_ns = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const bpp_int_enc_ns = "http://schemas.xmlsoap.org/soap/encoding/";
const char* const bpp_int_bpp_ns = "urn:schemas-bluetooth-org:service:Printer:1";

// Indexed by the operation's distance from BPP_OP_GET_PR_ATTRS. The seven requests come first and
// their responses follow in the same order, so the response of entry i is entry i + 7.
const char* const bpp_soap_op_str[14] = {
    "GetPrinterAttributes",         "CreateJob",          "GetJobAttributes",         "CancelJob",
    "GetEvent",                     "CreatePreciseJob",   "GetMargins",               "GetPrinterAttributesResponse",
    "CreateJobResponse",            "GetJobAttributesResponse", "CancelJobResponse", "GetEventResponse",
    "CreatePreciseJobResponse",     "GetMarginsResponse"};

// Indexed directly by attribute id, so the order of the texts must follow the BPP_AID values. An
// entry moved here would send a value under another attribute's name.
const char* const bpp_isb_attr_str[BPP_AID_MAX + 1] = {
    "",
    "PrinterName",
    "PrinterLocation",
    "PrinterState",
    "PrinterStateReasons",
    "DocumentFormatsSupported",
    "ColorSupported",
    "MaxCopiesSupported",
    "SidesSupported",
    "NumberUpSupported",
    "OrientationsSupported",
    "MediaSizesSupported",
    "MediaTypesSupported",
    "MediaLoaded",
    "PrintQualitySupported",
    "QueuedJobCount",
    "ImageFormatsSupported",
    "BasicTextPageWidth",
    "BasicTextPageHeight",
    "PrinterGeneralCurrentOperator",
    "JobId",
    "JobState",
    "JobMediaSheetsCompleted",
    "NumberOfInterveningJobs",
    "JobName",
    "JobOriginatingUserName",
    "DocumentFormat",
    "Copies",
    "Sides",
    "NumberUp",
    "OrientationRequested",
    "MediaSize",
    "PrintQuality",
    "MediaType",
    "CancelOnLostLink",
    "AllAttributes",
    "Orientation",
    "ImageFormat",
};

namespace {

// In this and the following value tables the position is the value: lookups by text return it,
// lookups by number take it, and mask attributes use bit 4 for position 1. A text inserted in the
// middle renumbers those after it.
constexpr const char* bpp_int_pr_st[4] = {"", "idle", "processing", "stopped"};
constexpr const char* bpp_int_sides[4] = {"", "one-sided", "two-sided-long-edge", "two-sided-short-edge"};
constexpr const char* bpp_int_orien[5] = {"", "portrait", "landscape", "reverse-landscape", "reverse-portrait"};
constexpr const char* bpp_int_quality[4] = {"", "draft", "normal", "high"};
constexpr const char* bpp_int_job_st[8] = {"",          "printing", "waiting",   "stopped",
                                           "completed", "aborted",  "cancelled", "unknown"};
constexpr const char* bpp_int_pr_st_rsn[13] = {"",
                                               "none",
                                               "attention-required",
                                               "media-jam",
                                               "paused",
                                               "door-open",
                                               "media-low",
                                               "media-empty",
                                               "output-area-almost-full",
                                               "output-area-full",
                                               "marker-supply-low",
                                               "marker-supply-empty",
                                               "marker-failure"};
// The size 35 includes the empty first text and is repeated by hand in bpp_isb_estr_table, so
// valid media types run from 1 to 34.
constexpr const char* bpp_int_md_type[35] = {
    "",
    "stationery",
    "stationery-coated",
    "stationery-inkjet",
    "stationery-preprinted",
    "stationery-letterhead",
    "stationery-prepunched",
    "stationery-fine",
    "stationery-heavyweight",
    "stationery-lightweight",
    "transparency",
    "envelope",
    "envelope-plain",
    "envelope-window",
    "continuous",
    "continuous-long",
    "continuous-short",
    "tab-stock",
    "pre-cut-tabs",
    "full-cut-tabs",
    "multi-part-form",
    "labels",
    "multi-layer",
    "screen",
    "screen-paged",
    "photographic",
    "photographic-glossy",
    "photographic-high-gloss",
    "photographic-semi-gloss",
    "photographic-satin",
    "photographic-matte",
    "photographic-film",
    "back-print-film",
    "cardstock",
    "roll"};

// The attributes a request may ask for, by mask bit 4 + (index - 1).
constexpr const char* bpp_int_pr_attr[20] = {"",
                                             "PrinterName",
                                             "PrinterLocation",
                                             "PrinterState",
                                             "PrinterStateReasons",
                                             "DocumentFormatsSupported",
                                             "ColorSupported",
                                             "MaxCopiesSupported",
                                             "SidesSupported",
                                             "NumberUpSupported",
                                             "OrientationsSupported",
                                             "MediaSizesSupported",
                                             "MediaTypesSupported",
                                             "MediaLoaded",
                                             "PrintQualitySupported",
                                             "QueuedJobCount",
                                             "ImageFormatsSupported",
                                             "BasicTextPageWidth",
                                             "BasicTextPageHeight",
                                             "PrinterGeneralCurrentOperator"};
// Positions 1 to 6 answer to mask bits 4 to 9, which is the 0x3F0 that write_requested lets
// through for jobs.
constexpr const char* bpp_int_job_attr[7] = {"",        "JobId",   "JobState", "JobMediaSheetsCompleted",
                                             "NumberOfInterveningJobs", "JobName", "JobOriginatingUserName"};

// The sub-element of each comma-separated value of a list attribute.
const char* sub_attr(uint8_t id) {
  // For these ids write_attr splits the text at commas and wraps each part in the name returned. A
  // null result means the text is written as one plain element.
  switch (id) {
    case BPP_AID_DOC_FORMATS: return "DocumentFormat";
    case BPP_AID_MEDIA_SIZES: return "MediaSize";
    case BPP_AID_MEDIA_TYPES: return "MediaType";
    case BPP_AID_IMAGE_FORMATS: return "ImageFormat";
    default: return nullptr;
  }
}

// Bytes kept of one value in a comma-separated list; a longer value is cut, before escaping. It
// also sets the size of the copy buffer in put_escaped.
constexpr size_t kMaxListValue = 95;

// Counts the bytes after escaping: 4 for &lt; and &gt;, 5 for &amp;, 6 for &quot; and &apos;. For
// example a<b takes 1 + 4 + 1 = 6. The count must agree with what XML_BufAddCharData writes,
// because element reserves room by it before anything is put down.
size_t escaped_len(const char* s, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (s[i]) {
      case '<':
      case '>': k += 4; break;
      case '&': k += 5; break;
      case '"':
      case '\'': k += 6; break;
      default: ++k; break;
    }
  }
  return k;
}

// The extra byte is for the closing NUL that put writes. Once the text is over nothing fits any
// more, so a shorter later piece cannot slip in after a gap.
bool fits(const tBPP_SOAP_TXT* t, size_t n) { return !t->over && t->len + n + 1 <= t->room; }

// Does no check of its own: the caller must have asked fits for the whole piece first. The NUL it
// keeps at the end is what lets bpp_isb_set_content_length search the text with strstr.
void put(tBPP_SOAP_TXT* t, const char* s, size_t n) {
  std::memcpy(t->p + t->len, s, n);
  t->len += static_cast<uint32_t>(n);
  t->p[t->len] = '\0';
}

void put_escaped(tBPP_SOAP_TXT* t, const char* s, size_t n) {
  char* end = t->p + t->room;
  char* at = t->p + t->len;
  char one[kMaxListValue + 2];
  // The builder escapes a NUL-terminated text: go through a bounded copy.
  while (n > 0) {
    // Takes up to 96 bytes a round, so 200 bytes go as 96, 96 and 8. Cutting anywhere does no harm
    // to the result, since each byte is escaped by itself.
    const size_t k = n < sizeof one - 1 ? n : sizeof one - 1;
    std::memcpy(one, s, k);
    one[k] = '\0';
    XML_BufAddCharData(&at, end, one);
    s += k;
    n -= k;
  }
  // The XML writer moves its own pointer and knows nothing of the text's length, so the length is
  // taken back from where the pointer stopped.
  t->len = static_cast<uint32_t>(at - t->p);
}

// "<name>" + escaped value + "</name>\n", whole or not at all.
void element(tBPP_SOAP_TXT* t, const char* name, const char* value, size_t vlen) {
  const size_t nl = std::strlen(name);
  // The 6 covers the brackets, the slash and the line feed. Copies with the value 2 needs 2 * 6 +
  // 6 + 1 = 19 bytes. Checking the whole element at once prevents a start tag being left without
  // its end.
  if (!fits(t, 2 * nl + 6 + escaped_len(value, vlen))) {
    t->over = true;
    return;
  }
  put(t, "<", 1);
  put(t, name, nl);
  put(t, ">", 1);
  put_escaped(t, value, vlen);
  put(t, "</", 2);
  put(t, name, nl);
  put(t, ">\n", 2);
}

void start_tag(tBPP_SOAP_TXT* t, const char* name) {
  const size_t nl = std::strlen(name);
  // Two bytes for the brackets and no line feed, unlike the end tag, which needs four. Start and
  // end are checked separately, so a container can be left open when room runs out; the over mark
  // then makes the builder give up the whole request.
  if (!fits(t, nl + 2)) {
    t->over = true;
    return;
  }
  put(t, "<", 1);
  put(t, name, nl);
  put(t, ">", 1);
}

void end_tag(tBPP_SOAP_TXT* t, const char* name) {
  const size_t nl = std::strlen(name);
  if (!fits(t, nl + 4)) {
    t->over = true;
    return;
  }
  put(t, "</", 2);
  put(t, name, nl);
  put(t, ">\n", 2);
}

// The table name of an enumerated value; none when 0 or beyond the table.
const char* enum_name(uint8_t enum_type, uint32_t v) {
  uint8_t n = 0;
  const char* const* tbl = bpp_isb_estr_table(enum_type, &n);
  // n counts the empty first text, so the last valid value is n - 1. For sides n is 4: 3 gives
  // two-sided-short-edge, 4 gives null.
  return (tbl != nullptr && v >= 1 && v < n) ? tbl[v] : nullptr;
}

tBPP_STATUS write_attr(tBPP_SOAP_TXT* t, const tBPP_SOAP_ATTR& a) {
  // Checked before the name table is indexed. Where this function returns BPP_INVALID later on,
  // tags already written stay in the text, so the caller must throw the text away.
  if (a.id > BPP_AID_MAX) return BPP_INVALID;
  const char* name = bpp_isb_attr_str[a.id];
  switch (a.type) {
    case BPP_ATTR_UINT: bpp_isb_add_int(t, name, a.value); break;
    // Only the low byte is compared, and only 1 means true: 0x101 gives true, 2 gives false.
    case BPP_ATTR_BOOL: bpp_isb_add_str(t, name, (a.value & 0xFF) == 1 ? "true" : "false"); break;
    case BPP_ATTR_TEXT: {
      const char* s = a.p_text != nullptr ? a.p_text : "";
      // The text need not end in a NUL within len bytes; it ends at whichever comes first.
      const size_t n = strnlen(s, a.len);
      const char* sub = sub_attr(a.id);
      if (sub == nullptr) {
        element(t, name, s, n);
        break;
      }
      start_tag(t, name);
      // Each turn takes the part up to the next comma and steps over the comma. The text a,,b
      // gives three elements with an empty one in the middle, while a trailing comma adds none.
      // Blanks around a comma are kept.
      for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && s[j] != ',') ++j;
        const size_t k = j - i < kMaxListValue ? j - i : kMaxListValue;
        element(t, sub, s + i, k);
        i = j + 1;
      }
      end_tag(t, name);
      break;
    }
    case BPP_ATTR_SIDES_MASK:
    case BPP_ATTR_ORIEN_MASK:
    case BPP_ATTR_QUALITY_MASK: {
      static constexpr uint8_t kEnum[3] = {BPP_ENUM_SIDES, BPP_ENUM_ORIEN, BPP_ENUM_QUALITY};
      static constexpr const char* kSub[3] = {"Sides", "Orientation", "PrintQuality"};
      // Relies on the three mask types being numbered in a row, in the order of the two tables
      // above.
      const uint8_t k = static_cast<uint8_t>(a.type - BPP_ATTR_SIDES_MASK);
      start_tag(t, name);
      // Bit 4 stands for table position 1, so the position is bit - 3. A sides mask of 0x30 writes
      // one-sided and two-sided-long-edge; bit 7 would be position 4, past the table, and is
      // refused. Bits 0 to 3 are ignored.
      for (uint32_t bit = 4; bit < 32; ++bit) {
        if ((a.value & (1u << bit)) == 0) continue;
        const char* v = enum_name(kEnum[k], bit - 3);
        if (v == nullptr) return BPP_INVALID;
        bpp_isb_add_str(t, kSub[k], v);
      }
      end_tag(t, name);
      break;
    }
    case BPP_ATTR_PR_STATE:
    case BPP_ATTR_SIDES:
    case BPP_ATTR_ORIEN:
    case BPP_ATTR_QUALITY:
    case BPP_ATTR_MEDIA_TYPE:
    case BPP_ATTR_JOB_STATE: {
      // The attribute type is passed on as the table number, so these BPP_ATTR values must equal
      // the BPP_ENUM values of the same kind.
      const char* v = enum_name(a.type, a.value);
      if (v == nullptr) return BPP_INVALID;
      bpp_isb_add_str(t, name, v);
      break;
    }
    case BPP_ATTR_MEDIA_LOADED:
      start_tag(t, "MediaLoaded");
      // Here len is the number of media, not of bytes. Without a media array an empty MediaLoaded
      // element is written.
      for (uint16_t i = 0; a.p_media != nullptr && i < a.len; ++i) {
        const tBPP_LOADED_MEDIUM_IN& m = a.p_media[i];
        const char* type = enum_name(BPP_ENUM_MEDIA_TYPE, m.type);
        if (type == nullptr) return BPP_INVALID;
        start_tag(t, "LoadedMediumDetails");
        // The size is bounded by its field, so it may fill the field with no closing NUL.
        element(t, "LoadedMediumSize", m.size, strnlen(m.size, sizeof m.size));
        bpp_isb_add_str(t, "LoadedMediumType", type);
        end_tag(t, "LoadedMediumDetails");
      }
      end_tag(t, "MediaLoaded");
      break;
    default: break;
  }
  return BPP_SUCCESS;
}

// The requested-attribute list of get printer / job attributes.
tBPP_STATUS write_requested(tBPP_SOAP_TXT* t, uint8_t op, uint32_t job_id, uint32_t mask) {
  const bool pr = op == BPP_OP_GET_PR_ATTRS;
  if (!pr) {
    // Job attributes cannot be asked for without a job; the printer's attributes need no id, so
    // this test is skipped for them.
    if (job_id == 0) return BPP_INVALID;
    bpp_isb_add_int(t, "JobId", job_id);
  }
  // Keeps the bits that have a name: 4 to 22 for the 19 printer attributes, 4 to 9 for the 6 job
  // attributes. Stray bits beside valid ones are dropped, but a mask made only of stray bits is an
  // error rather than a request for everything.
  const uint32_t limited = mask & (pr ? 0x7FFFF0u : 0x3F0u);
  if (limited == 0) return mask != 0 ? BPP_INVALID : BPP_SUCCESS;  // 0: every attribute, by omission
  const char* list = pr ? "RequestedPrinterAttributes" : "RequestedJobAttributes";
  const char* item = pr ? "PrinterAttribute" : "JobAttribute";
  const char* const* names = pr ? bpp_int_pr_attr : bpp_int_job_attr;
  const size_t n_names = pr ? 20 : 7;
  start_tag(t, list);
  // Position i belongs to bit i + 3. A printer mask of 0x50 has bits 4 and 6 and asks for
  // PrinterName and PrinterState.
  for (size_t i = 1; i < n_names; ++i)
    if (limited & (1u << (4 + i - 1))) bpp_isb_add_str(t, item, names[i]);
  end_tag(t, list);
  return BPP_SUCCESS;
}

// The attribute string pool of the printer's answers.
struct Pool {
  // The first buffer: the record sits at its start and the rest serves as the first stretch of the
  // pool.
  tBPP_PR_ATTRS* p_attrs = nullptr;
  tGKI_QUEUE extra;  // further pool buffers
  // The queue is set up once and kept across answers, so freeing before the first use must not
  // touch it.
  bool q_ready = false;
  // The next free byte, with left counting the bytes from there on in the current buffer. The two
  // must move together.
  uint8_t* p_pos = nullptr;
  size_t left = 0;
  uint8_t n_extra = 0;
};
// What one answer may take of the kernel's largest buffers.
constexpr uint8_t kMaxPoolBuffers = 16;
Pool g_pool;

}  // namespace

// The sizes include the empty text at position 0. The size is written even for an unknown number,
// so callers can rely on it being set.
const char* const* bpp_isb_estr_table(uint8_t enum_type, uint8_t* p_size) {
  switch (enum_type) {
    case BPP_ENUM_PR_STATE: *p_size = 4; return bpp_int_pr_st;
    case BPP_ENUM_SIDES: *p_size = 4; return bpp_int_sides;
    case BPP_ENUM_ORIEN: *p_size = 5; return bpp_int_orien;
    case BPP_ENUM_QUALITY: *p_size = 4; return bpp_int_quality;
    case BPP_ENUM_MEDIA_TYPE: *p_size = 35; return bpp_int_md_type;
    case BPP_ENUM_JOB_STATE: *p_size = 8; return bpp_int_job_st;
    case BPP_ENUM_PR_STATE_RSN: *p_size = 13; return bpp_int_pr_st_rsn;
    default: *p_size = 0; return nullptr;
  }
}

uint8_t bpp_isp_stoe(uint8_t enum_type, const char* p_text, size_t len) {
  uint8_t n = 0;
  const char* const* tbl = bpp_isb_estr_table(enum_type, &n);
  // Starts at 1, so an empty text matches nothing and comes back as 0 like an unknown one. Lengths
  // are compared first because the text is not expected to end in a NUL.
  for (uint8_t i = 1; tbl != nullptr && i < n; ++i)
    if (std::strlen(tbl[i]) == len && std::memcmp(tbl[i], p_text, len) == 0) return i;
  return 0;
}

void bpp_isb_add_raw(tBPP_SOAP_TXT* t, const char* s) {
  // Nothing is escaped here, so this is for fixed header and tag text; values go through
  // bpp_isb_add_str.
  const size_t n = std::strlen(s);
  if (!fits(t, n)) {
    t->over = true;
    return;
  }
  put(t, s, n);
}

void bpp_isb_add_str(tBPP_SOAP_TXT* t, const char* name, const char* value) {
  element(t, name, value, std::strlen(value));
}

void bpp_isb_add_int(tBPP_SOAP_TXT* t, const char* name, uint32_t value) {
  // A 32-bit value has at most 10 digits, so 16 bytes hold it with its NUL.
  char v[16];
  std::snprintf(v, sizeof v, "%lu", static_cast<unsigned long>(value));
  bpp_isb_add_str(t, name, v);
}

void bpp_isb_add_op_status(tBPP_SOAP_TXT* t, uint16_t status) {
  char v[16];
  // Four lower-case hexadecimal digits, padded with zeros: 1280 becomes 0x0500.
  std::snprintf(v, sizeof v, "0x%04x", status);
  bpp_isb_add_str(t, "OperationStatus", v);
}

uint32_t bpp_isb_head_tags(tBPP_SOAP_TXT* t, const char* op_name, bool without_soapaction) {
  bpp_isb_add_raw(t, "CONTENT-LENGTH: ");
  // Remembered before the blanks are written. In an empty text this is 16, the length of the
  // header name, colon and blank.
  const uint32_t digits_at = t->len;
  // The five blanks hold the place of the digits, since the length is not known until the envelope
  // is finished. Unused ones stay as trailing blanks.
  bpp_isb_add_raw(t, "     \r\nCONTENT-TYPE: text/xml;charset=");
  bpp_isb_add_raw(t, "\"utf-8\"");
  if (!without_soapaction) {
    char line[160];
    std::snprintf(line, sizeof line, "     \r\nSOAPACTION: \"%s#%s\"\r\n", bpp_int_bpp_ns, op_name);
    bpp_isb_add_raw(t, line);
  } else {
    bpp_isb_add_raw(t, "\r\n");  // an answer's CONTENT-TYPE line ends before the empty line
  }
  // This empty line closes the header block and is the mark from which the content length is
  // counted later.
  bpp_isb_add_raw(t, "\r\n");
  char* at = t->p + t->len;
  const char* end = t->p + t->room;
  // These writers work on the bare pointer and report failure by a nonzero result, so the chain
  // stops at the first piece that does not fit. The Envelope, Body and operation tags stay open
  // for bpp_ssb_end_tags.
  bool ok = XML_BufAddTag(&at, end, "s", "Envelope", true, 1) == 0 &&
            XML_BufAddAttribute(&at, end, "xmlns", "s", bpp_int_soap_ns, XML_ATTR_MORE) == 0 &&
            XML_BufAddAttribute(&at, end, "s", "encodingStyle", bpp_int_enc_ns, XML_ATTR_CLOSE) == 0 &&
            XML_BufAddTag(&at, end, "s", "Body", true, 0) == 0 &&
            XML_BufAddTag(&at, end, "u", op_name, true, 1) == 0 &&
            XML_BufAddAttribute(&at, end, "xmlns", "u", bpp_int_bpp_ns, XML_ATTR_CLOSE) == 0;
  // A header piece may have been left out earlier even though the shorter tags fitted, so the mark
  // is kept in both cases.
  if (t->over) ok = false;
  if (!ok) t->over = true;
  t->len = static_cast<uint32_t>(at - t->p);
  return digits_at;
}

void bpp_ssb_end_tags(tBPP_SOAP_TXT* t, const char* op_name) {
  char line[96];
  // Closes the three tags in the reverse of the order in which bpp_isb_head_tags opened them; the
  // operation name must be the same in both calls.
  std::snprintf(line, sizeof line, "</u:%s>\n</s:Body>\n</s:Envelope>\n", op_name);
  bpp_isb_add_raw(t, line);
}

tBPP_STATUS bpp_isb_add_attribute(tBPP_SOAP_TXT* t, const tBPP_ATTR_LIST* p_list) {
  // A missing or empty list writes nothing and succeeds. The first entry refused ends the loop,
  // with the earlier ones already in the text.
  for (uint8_t i = 0; p_list != nullptr && p_list->p_entries != nullptr && i < p_list->count; ++i) {
    const tBPP_STATUS st = write_attr(t, p_list->p_entries[i]);
    if (st != BPP_SUCCESS) return st;
  }
  return BPP_SUCCESS;
}

bool bpp_isb_set_content_length(tBPP_SOAP_TXT* t, uint32_t digits_at) {
  // The first empty line is the end of the header block, because values are written only after it.
  const char* blank = t->p != nullptr ? std::strstr(t->p, "\r\n\r\n") : nullptr;
  if (blank == nullptr || digits_at + 5 > t->len) return false;
  // With 450 bytes in all and a header block of 150 including its empty line, the envelope is 300
  // bytes. The digits 300 then fill three of the five blanks.
  const uint32_t envelope = t->len - static_cast<uint32_t>(blank + 4 - t->p);
  if (envelope > 99999) return false;
  char d[8];
  const int n = std::snprintf(d, sizeof d, "%u", envelope);
  // Copies the digits without their NUL, which would otherwise cut the text short at this point.
  std::memcpy(t->p + digits_at, d, static_cast<size_t>(n));
  return true;
}

uint32_t bpp_ssb_build_request(const tBPP_SOAP_REQ* p_req, char* p, uint32_t room, tBPP_STATUS* p_status) {
  *p_status = BPP_INVALID;
  // Only the seven requests are accepted, which also keeps the index into the name table in range.
  // A room of 0 is refused because the first NUL is written at once.
  if (p_req == nullptr || p == nullptr || room == 0 || p_req->op < BPP_OP_GET_PR_ATTRS ||
      p_req->op > BPP_OP_GET_MARGINS)
    return 0;
  tBPP_SOAP_TXT t{p, 0, room, false};
  p[0] = '\0';
  const char* op = bpp_soap_op_str[p_req->op - BPP_OP_GET_PR_ATTRS];
  const uint32_t digits_at = bpp_isb_head_tags(&t, op, false);
  tBPP_STATUS st = BPP_SUCCESS;
  switch (p_req->op) {
    case BPP_OP_GET_PR_ATTRS:
    case BPP_OP_GET_JOB_ATTRS: st = write_requested(&t, p_req->op, p_req->job_id, p_req->attr_mask); break;
    case BPP_OP_CREATE_JOB:
    case BPP_OP_CREATE_PREC_JOB: st = bpp_isb_add_attribute(&t, p_req->p_list); break;
    case BPP_OP_CANCEL_JOB:
    case BPP_OP_GET_EVENT:
      // For these two operations a job id of 0 is no error: the element is left out.
      if (p_req->job_id != 0) bpp_isb_add_int(&t, "JobId", p_req->job_id);
      break;
    case BPP_OP_GET_MARGINS: {
      // Tested before the table lookup so that an absent type and a wrong one differ: type 0 gives
      // BPP_MISSING_PARAM, type 35 gives BPP_INVALID.
      if (p_req->media_size == nullptr || p_req->media_size[0] == '\0' || p_req->media_type == 0) {
        st = BPP_MISSING_PARAM;
        break;
      }
      const char* type = enum_name(BPP_ENUM_MEDIA_TYPE, p_req->media_type);
      if (type == nullptr) {
        st = BPP_INVALID;
        break;
      }
      bpp_isb_add_str(&t, "MediaSize", p_req->media_size);
      bpp_isb_add_str(&t, "MediaType", type);
      break;
    }
    default: break;
  }
  if (st != BPP_SUCCESS) {
    *p_status = st;
    // The buffer holds a partial request at this point; the length 0 tells the caller not to send
    // it.
    return 0;
  }
  bpp_ssb_end_tags(&t, op);
  // The one place where overflow of any earlier write shows up. The status is still the
  // BPP_INVALID set at the start.
  if (t.over || !bpp_isb_set_content_length(&t, digits_at)) return 0;  // too long for one request
  *p_status = BPP_SUCCESS;
  return t.len;
}

bool bpp_ssb_next_piece(tBPP_SOAP_OUT* o, uint32_t room, const char** pp, uint32_t* p_n) {
  *pp = o->p_text + o->sent;
  // A piece with data is not reported as final, even the last. With 1000 bytes and room for 400
  // the calls give 400, 400 and 200, then an empty final piece. The room must be above 0, or the
  // body never advances.
  if (o->sent < o->len) {
    *p_n = o->len - o->sent < room ? o->len - o->sent : room;
    o->sent += *p_n;
    return false;
  }
  // Every body is followed by an empty final one.
  *p_n = 0;
  o->eob_sent = true;
  return true;
}

void bpp_build_soap_req(tBPP_ATTR_LIST* p_list, const tBPP_JOB_PARAMS* p) {
  *p_list = {};
  if (p == nullptr) return;
  const char* texts[4] = {p->job_name, p->user_name, p->doc_format, p->media_size};
  static constexpr uint8_t kTextIds[4] = {BPP_AID_JOB_NAME, BPP_AID_USER_NAME, BPP_AID_DOC_FORMAT,
                                          BPP_AID_MEDIA_SIZE};
  uint8_t count = 0;
  size_t sum = 0;
  // Counts the entries that will be written below, because the buffer is sized by this count. A
  // parameter added to one place must be added to the other.
  count = static_cast<uint8_t>((p->copies != 0) + (p->number_up != 0) + (p->sides != 0) + (p->orientation != 0) +
                               (p->quality != 0) + (p->media_type != 0) + (p->cancel_on_lost != 2));
  for (const char* s : texts)
    if (s != nullptr && s[0] != '\0') {
      ++count;
      // One more byte for each text's NUL, since the texts are stored back to back in one buffer.
      sum += std::strlen(s) + 1;
    }
  // The kernel takes a 16-bit size, so a larger sum would be cut down and the buffer too small.
  // The list stays empty here, as it does when a buffer cannot be had.
  if (count == 0 || sum > 0xFFFF) return;
  auto* e = static_cast<tBPP_SOAP_ATTR*>(GKI_getbuf(static_cast<uint16_t>(count * sizeof(tBPP_SOAP_ATTR))));
  if (e == nullptr) return;
  char* str = nullptr;
  // Without texts no second buffer is taken and the pointer stays null. If this one fails, the
  // entry buffer is given back so that it is not lost.
  if (sum != 0 && (str = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(sum)))) == nullptr) {
    GKI_freebuf(e);
    return;
  }
  uint8_t n = 0;
  auto num = [&](uint32_t v, uint8_t type, uint8_t id) {
    // For these parameters 0 means not given, in step with the count above.
    if (v == 0) return;
    e[n] = {};
    e[n].value = v;
    e[n].len = 1;
    e[n].type = type;
    e[n].id = id;
    ++n;
  };
  num(p->copies, BPP_ATTR_UINT, BPP_AID_COPIES);
  num(p->number_up, BPP_ATTR_UINT, BPP_AID_NUMBER_UP);
  num(p->sides, BPP_ATTR_SIDES, BPP_AID_SIDES);
  num(p->orientation, BPP_ATTR_ORIEN, BPP_AID_ORIENTATION);
  num(p->quality, BPP_ATTR_QUALITY, BPP_AID_QUALITY);
  num(p->media_type, BPP_ATTR_MEDIA_TYPE, BPP_AID_MEDIA_TYPE);
  // Handled apart from the others because 0 is a real answer here, written as false; 2 is the
  // value for not given.
  if (p->cancel_on_lost != 2) {
    e[n] = {};
    e[n].value = p->cancel_on_lost;
    e[n].len = 1;
    e[n].type = BPP_ATTR_BOOL;
    e[n].id = BPP_AID_CANCEL_ON_LOST;
    ++n;
  }
  char* at = str;
  for (int i = 0; i < 4; ++i) {
    const char* s = texts[i];
    if (s == nullptr || s[0] == '\0') continue;
    const size_t len = std::strlen(s);
    std::memcpy(at, s, len + 1);
    // The change is made in the copy, so the caller's text stays as it was: my photo is sent as
    // my_photo.
    for (size_t k = 0; k < len; ++k)
      if (at[k] == ' ') at[k] = '_';
    e[n] = {};
    e[n].p_text = at;
    // The length leaves out the NUL. It fits 16 bits because the sum was limited above.
    e[n].len = static_cast<uint16_t>(len);
    e[n].type = BPP_ATTR_TEXT;
    e[n].id = kTextIds[i];
    ++n;
    at += len + 1;
  }
  *p_list = {e, str, e, n};
}

void bpp_free_attr_list(tBPP_ATTR_LIST* p_list) {
  // Either buffer may be absent. The list is cleared afterwards, so freeing it twice is harmless,
  // and its entries and texts must not be used any more.
  if (p_list->p_entry_buf != nullptr) GKI_freebuf(p_list->p_entry_buf);
  if (p_list->p_str_buf != nullptr) GKI_freebuf(p_list->p_str_buf);
  *p_list = {};
}

// ---- The attribute response buffer and its pool -------------------------------

tBPP_PR_ATTRS* bpp_init_attr_resp_buffer() {
  // There is one pool for all answers, so starting a new one ends the life of the record and
  // strings of the last.
  bpp_free_attr_resp_buffer();
  auto* p = static_cast<uint8_t*>(GKI_getbuf(BPP_ATTR_BUF_SIZE));
  if (p == nullptr) return nullptr;
  g_pool.p_attrs = reinterpret_cast<tBPP_PR_ATTRS*>(p);
  // Only the record is cleared, so its list heads start out null; the pool behind it is written
  // before it is read.
  std::memset(p, 0, sizeof(tBPP_PR_ATTRS));
  if (!g_pool.q_ready) {
    GKI_init_q(&g_pool.extra);
    g_pool.q_ready = true;
  }
  g_pool.p_pos = p + sizeof(tBPP_PR_ATTRS);
  g_pool.left = BPP_ATTR_BUF_SIZE - sizeof(tBPP_PR_ATTRS) - 3;
  return g_pool.p_attrs;
}

void bpp_free_attr_resp_buffer() {
  // Record, nodes and texts all live in these buffers, so every pointer handed out by
  // bpp_add_attrstr is dead after this call. With p_attrs null, further adds fail until the buffer
  // is set up again.
  if (g_pool.q_ready)
    while (void* b = GKI_dequeue(&g_pool.extra)) GKI_freebuf(b);
  if (g_pool.p_attrs != nullptr) GKI_freebuf(g_pool.p_attrs);
  g_pool.p_attrs = nullptr;
  g_pool.p_pos = nullptr;
  g_pool.left = 0;
  g_pool.n_extra = 0;
}

tBPP_PR_ATTRS* bpp_attr_resp_buffer() { return g_pool.p_attrs; }

bool bpp_add_attrstr(tBPP_STR_NODE** pp_head, const char* p_text, uint16_t len, char** pp_out) {
  if (g_pool.p_attrs == nullptr) return false;
  // Rounded up to a multiple of 8 so that the next node stays aligned. With a 16-byte node and a
  // text of 5 bytes, 16 + 5 + 1 = 22 becomes 24.
  const size_t need = ((pp_head != nullptr ? sizeof(tBPP_STR_NODE) : 0) + len + 1 + 7) & ~static_cast<size_t>(7);
  if (need > BPP_ATTR_BUF_SIZE) return false;
  // A new buffer is taken when the rest of the current one is too small. That rest is given up,
  // but the old buffer stays in place, so strings in it remain valid.
  if (g_pool.left < need) {
    // Bounds the memory a long answer can use: 16 buffers besides the first. A refusal leaves the
    // caller's list untouched.
    if (g_pool.n_extra >= kMaxPoolBuffers) return false;
    auto* b = static_cast<uint8_t*>(GKI_getbuf(BPP_ATTR_BUF_SIZE));
    if (b == nullptr) return false;
    GKI_enqueue(&g_pool.extra, b);
    ++g_pool.n_extra;
    g_pool.p_pos = b;
    g_pool.left = BPP_ATTR_BUF_SIZE;
  }
  uint8_t* at = g_pool.p_pos;
  char* text;
  if (pp_head != nullptr) {
    auto* node = reinterpret_cast<tBPP_STR_NODE*>(at);
    text = reinterpret_cast<char*>(at + sizeof(tBPP_STR_NODE));
    node->p_next = nullptr;
    node->p_text = text;
    // Walks to the end so that the list keeps the order in which the strings came.
    tBPP_STR_NODE** tail = pp_head;
    while (*tail != nullptr) tail = &(*tail)->p_next;
    *tail = node;
  } else {
    text = reinterpret_cast<char*>(at);
  }
  // The text need not end in a NUL; one is added in the copy.
  std::memcpy(text, p_text, len);
  text[len] = '\0';
  if (pp_out != nullptr) *pp_out = text;
  g_pool.p_pos += need;
  g_pool.left -= need;
  return true;
}
