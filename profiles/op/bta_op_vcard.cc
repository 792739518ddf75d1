/*
 * Turns property records into vCard 2.1 or 3.0 text and back, driven by static tables. Building
 * picks a descriptor by format, then measures and writes a property through one routine, so the
 * room check and the output agree. Parsing determines the version first, then cuts the text into
 * logical lines and fills records that point into the caller's buffer, which must outlive them.
 * Table positions tie both directions together: property indexes, parameter bits and filter
 * entries derive from them. The filter mask is per thread and must be set before BTA_OpBuildCard
 * to affect it.
 */
#include "profiles/op/bta_op_vcard.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

// In the parameter tables entry 0 holds no name, only the number of entries after it in len. An
// entry's position fixes its bit in the parameter word: CELL is entry 7 of the TEL table, so its
// bit is 8 + 7 - 1 = 14. Reordering entries or forgetting the count breaks the constants in the
// header.
constexpr tBTA_OP_PARAM_ENTRY bta_op_vcard_adr[] = {
    {nullptr, 6}, {"DOM", 4}, {"INTL", 5}, {"POSTAL", 7}, {"PARCEL", 7}, {"HOME", 5}, {"WORK", 5},
};
constexpr tBTA_OP_PARAM_ENTRY bta_op_vcard_email[] = {
    {nullptr, 3}, {"PREF", 5}, {"INTERNET", 9}, {"X400", 5},
};
constexpr tBTA_OP_PARAM_ENTRY bta_op_vcard_tel[] = {
    {nullptr, 8}, {"PREF", 5}, {"WORK", 5}, {"HOME", 5}, {"VOICE", 6},
    {"FAX", 4},   {"MSG", 4},  {"CELL", 5}, {"PAGER", 6},
};
constexpr tBTA_OP_PARAM_ENTRY bta_op_vcard_photo[] = {
    {nullptr, 4}, {"VALUE=URI", 10}, {"VALUE=URL", 10}, {"JPEG", 5}, {"GIF", 4},
};
constexpr tBTA_OP_PARAM_ENTRY bta_op_vcard_sound[] = {
    {nullptr, 4}, {"VALUE=URI", 10}, {"VALUE=URL", 10}, {"BASIC", 6}, {"WAVE", 5},
};

// Index: text; the stored length is that of the whole parameter as written.
constexpr tBTA_OP_PARAM_ENTRY bta_op_encodings[] = {
    {nullptr, 4}, {"QUOTED-PRINTABLE", 26}, {"8BIT", 14}, {"b", 11}, {"BASE64", 16},
};
constexpr tBTA_OP_PARAM_ENTRY bta_op_charsets[] = {
    {nullptr, 16},        {"BIG5", 13},        {"EUC-JP", 15},      {"EUC-KR", 15},      {"GB2312", 15},
    {"ISO-2022-JP", 20},  {"ISO-8859-1", 19},  {"ISO-8859-2", 19},  {"ISO-8859-3", 19},  {"ISO-8859-4", 19},
    {"ISO-8859-5", 19},   {"ISO-8859-6", 19},  {"ISO-8859-7", 19},  {"ISO-8859-8", 19},  {"KOI8-R", 15},
    {"SHIFT_JIS", 18},    {"UTF-8", 14},
};
// The parser takes only the first three encodings, so BASE64 reads as "b".
constexpr uint8_t kParsedEncodings = 3;

constexpr const char bta_op_encoding[] = "ENCODING=";
constexpr const char bta_op_charset[] = "CHARSET=";
constexpr const char bta_op_param_type_hdr[] = "TYPE=";
constexpr const char* bta_op_media[] = {"PHOTO", "SOUND"};

// Ordered by property index, not by bit: entry index - 1 belongs to the property. TEL has index 8,
// so entry 7 applies and its filter bit is 7; ADR has index 1 and bit 5. A new property needs an
// entry here and a higher count below.
constexpr uint32_t bta_op_vcard_prop_filter_mask[] = {
    1u << 5, 1u << 8, 1u << 1, 1u << 17, 1u << 23, 1u << 2, 1u << 16, 1u << 7,
    1u << 12, 1u << 20, 1u << 21, 1u << 4, 1u << 3, 1u << 19, 1u << 28,
};
constexpr tBTA_OP_FILTER_TBL bta_op_vcard_prop_filter_mask_tbl = {bta_op_vcard_prop_filter_mask, 15};

constexpr const char bta_op_vcard_21_begin[] = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
constexpr const char bta_op_vcard_30_begin[] = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
constexpr const char bta_op_vcard_prs_begin[] = "BEGIN:VCARD\r\n";
constexpr const char bta_op_vcard_end[] = "END:VCARD\r\n";

// Per thread: the phonebook's task filters its pulls without touching the
// builds of the object push on the bridge's thread.
thread_local uint32_t bta_op_prop_filter_mask = 0;

using sv = std::string_view;

bool ieq(sv a, sv b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool istarts(sv text, sv prefix) { return text.size() >= prefix.size() && ieq(text.substr(0, prefix.size()), prefix); }

uint8_t tbl_count(const tBTA_OP_PROP_ENTRY* p_tbl) { return p_tbl[0].len; }
uint8_t types_count(const tBTA_OP_PARAM_ENTRY* p_types) { return p_types != nullptr ? p_types[0].len : 0; }

bool is_media(const char* p_name) {
  for (const char* m : bta_op_media) {
    if (std::strcmp(m, p_name) == 0) return true;
  }
  return false;
}

// Collects one content line's output, or just its length when counting.
class LineOut {
 public:
  // A null p makes every put only add to the size. Measuring and writing thus run the same code
  // and cannot disagree on a length.
  explicit LineOut(uint8_t* p) : p_(p) {}
  void put(sv s) {
    if (p_ != nullptr) std::memcpy(p_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  void put(const uint8_t* p, size_t n) {
    if (p_ != nullptr && n != 0) std::memcpy(p_ + n_, p, n);
    n_ += n;
  }
  size_t size() const { return n_; }

 private:
  uint8_t* p_;
  size_t n_ = 0;
};

uint8_t enc_index(uint32_t params) { return static_cast<uint8_t>(params & BTA_OP_ENC_MASK); }
uint8_t charset_index(uint32_t params) {
  return static_cast<uint8_t>((params & BTA_OP_CHARSET_MASK) >> BTA_OP_CHARSET_SHIFT);
}

bool valid_enc(uint8_t i) { return i >= 1 && i <= bta_op_encodings[0].len; }
bool valid_charset(uint8_t i) { return i >= 1 && i <= bta_op_charsets[0].len; }

// Raw p_param text is used only when the parameter word is 0; once a bit is set, the word alone
// decides. Encoding or charset numbers outside their tables are left out without an error.
void bta_op_add_param(LineOut& out, const tBTA_OP_PROP_ENTRY& entry, const tBTA_OP_PROP& prop, uint8_t version) {
  if (prop.parameters == 0) {
    if (prop.p_param != nullptr && prop.param_len != 0) {
      out.put(";");
      out.put(prop.p_param, prop.param_len);
    }
    return;
  }
  if (uint8_t e = enc_index(prop.parameters); valid_enc(e)) {
    out.put(";");
    out.put(bta_op_encoding);
    out.put(bta_op_encodings[e].p_name);
  }
  if (uint8_t c = charset_index(prop.parameters); valid_charset(c)) {
    out.put(";");
    out.put(bta_op_charset);
    out.put(bta_op_charsets[c].p_name);
  }
  bool first = true;
  for (uint8_t i = 1; i <= types_count(entry.p_types); ++i) {
    if ((prop.parameters & bta_op_type_bit(i)) == 0) continue;
    // Version 2 means vCard 3.0, which gathers types in one list. WORK and VOICE on a TEL give
    // TEL;TYPE=WORK,VOICE there and TEL;WORK;VOICE in 2.1.
    if (version == 2) {
      out.put(first ? ";" : ",");
      if (first) out.put(bta_op_param_type_hdr);
    } else {
      out.put(";");
    }
    out.put(entry.p_types[i].p_name);
    first = false;
  }
}

void bta_op_add_media_param(LineOut& out, const tBTA_OP_PROP_ENTRY& entry, const tBTA_OP_PROP& prop) {
  if (prop.parameters == 0) {
    if (prop.p_param != nullptr && prop.param_len != 0) {
      out.put(";");
      out.put(prop.p_param, prop.param_len);
    }
    return;
  }
  if (uint8_t e = enc_index(prop.parameters); valid_enc(e)) {
    out.put(";");
    out.put(bta_op_encoding);
    out.put(bta_op_encodings[e].p_name);
  }
  // Only the lowest TYPE bit: a media value has one form.
  for (uint8_t i = 1; i <= types_count(entry.p_types); ++i) {
    if ((prop.parameters & bta_op_type_bit(i)) == 0) continue;
    out.put(";");
    // The first two entries of both media tables are complete VALUE= parameters; only the formats
    // after them need the prefix, as in TYPE=JPEG.
    if (i > 2) out.put(bta_op_param_type_hdr);
    out.put(entry.p_types[i].p_name);
    break;
  }
}

// vCard 3.0 has no CHARSET and only the "b" encoding.
bool bta_op_param_conflict(uint8_t version, uint32_t params) {
  // Always false for 2.1. For 3.0 an encoding of 0 or BTA_OP_ENC_B passes, while BTA_OP_ENC_BASE64
  // conflicts although it names the same coding.
  if (version != 2) return false;
  const uint8_t e = enc_index(params);
  return charset_index(params) != 0 || (e != 0 && e != BTA_OP_ENC_B);
}

// Writes (p != null) or measures one property line.
size_t bta_op_write_prop(uint8_t* p, const tBTA_OP_PROP_ENTRY& entry, const tBTA_OP_PROP& prop, uint8_t version) {
  LineOut out(p);
  out.put(entry.p_name);
  if (is_media(entry.p_name)) {
    bta_op_add_media_param(out, entry, prop);
  } else {
    bta_op_add_param(out, entry, prop, version);
  }
  // The call time carries its own call-type prefix after a semicolon.
  out.put(prop.name == BTA_OP_VCARD_CALL ? ";" : ":");
  out.put(prop.p_data, prop.len);
  out.put("\r\n");
  return out.size();
}

size_t bta_op_prop_len(const tBTA_OP_PROP_ENTRY& entry, const tBTA_OP_PROP& prop, uint8_t version) {
  return bta_op_write_prop(nullptr, entry, prop, version);
}

bool filter_passes(const tBTA_OP_OBJ_DESC* p_desc, uint16_t index, uint32_t mask) {
  // A mask of 0, a descriptor without a filter table and an index beyond that table all let the
  // property through. The index must be at least 1, which the builder checks before calling.
  if (mask == 0 || p_desc->p_filter == nullptr || index > p_desc->p_filter->count) return true;
  return (mask & p_desc->p_filter->p_mask[index - 1]) != 0;
}

// ---- Parser -------------------------------------------------------------

bool is_fold(sv text, size_t at) { return at < text.size() && (text[at] == ' ' || text[at] == '\t'); }

// The end of the logical line starting at `from`: the position of the line
// break ("\r\n", or a bare "\n") that is not followed by a blank and, with
// quoted-printable, not preceded by "=". *next becomes the next line's start.
size_t line_end(sv text, size_t from, bool qp, size_t* next) {
  // For "AB\r\n C\r\nX" the break at 3 is followed by a blank, so the search resumes at 4 and
  // finds the break at 7. The result is 6, before the "\r", and *next is 8. Without a final break,
  // both are the text's size.
  size_t at = from;
  while (true) {
    const size_t nl = text.find('\n', at);
    if (nl == sv::npos) {
      *next = text.size();
      return text.size();
    }
    const size_t end = (nl > from && text[nl - 1] == '\r') ? nl - 1 : nl;
    const bool soft = qp && end > from && text[end - 1] == '=';
    if (is_fold(text, nl + 1) || soft) {
      at = nl + 1;
      continue;
    }
    *next = nl + 1;
    return end;
  }
}

// The next line starting with `what` (whole line), from `from`; npos if none.
size_t find_line(sv text, size_t from, sv what) {
  size_t at = from;
  while (at < text.size()) {
    size_t next;
    const size_t end = line_end(text, at, false, &next);
    sv line = text.substr(at, end - at);
    if (ieq(line, what)) return at;
    at = next;
  }
  return sv::npos;
}

// The version of the first card in the text (1, 2) and where it begins.
uint8_t card_version(sv text, size_t* p_begin) {
  size_t at = 0;
  // VERSION counts only as the line directly after BEGIN:VCARD. If that line is something else,
  // the search goes on to the next BEGIN; 0 means no card qualified.
  while ((at = find_line(text, at, "BEGIN:VCARD")) != sv::npos) {
    size_t next;
    line_end(text, at, false, &next);
    size_t after;
    const size_t vend = line_end(text, next, false, &after);
    sv version = text.substr(next, vend - next);
    *p_begin = at;
    if (ieq(version, "VERSION:2.1")) return 1;
    if (ieq(version, "VERSION:3.0")) return 2;
    at = next;
  }
  return 0;
}

uint16_t lookup_name(const tBTA_OP_PROP_ENTRY* p_tbl, sv name) {
  for (uint16_t i = 1; i <= tbl_count(p_tbl); ++i) {
    if (ieq(name, p_tbl[i].p_name)) return i;
  }
  return 0;
}

// Reads one parameter into the record; returns true when it is raw text.
bool parse_param(const tBTA_OP_PROP_ENTRY* p_entry, sv param, tBTA_OP_PROP* p_prop) {
  if (istarts(param, bta_op_encoding)) {
    sv v = param.substr(sizeof bta_op_encoding - 1);
    for (uint8_t i = 1; i <= kParsedEncodings; ++i) {
      // A prefix match, in contrast to the charset's whole match: it lets ENCODING=BASE64 match
      // "b" and become BTA_OP_ENC_B.
      if (istarts(v, bta_op_encodings[i].p_name)) {
        p_prop->parameters = (p_prop->parameters & ~BTA_OP_ENC_MASK) | i;
        return false;
      }
    }
  }
  if (istarts(param, bta_op_charset)) {
    sv v = param.substr(sizeof bta_op_charset - 1);
    for (uint8_t i = 1; i <= bta_op_charsets[0].len; ++i) {
      if (ieq(v, bta_op_charsets[i].p_name)) {
        // The old field is cleared first, so the last charset given wins, whereas TYPE bits
        // accumulate. UTF-8 is entry 16 and is stored as 16 << 3 = 0x80.
        p_prop->parameters = (p_prop->parameters & ~BTA_OP_CHARSET_MASK) | (uint32_t{i} << BTA_OP_CHARSET_SHIFT);
        return false;
      }
    }
  }
  // An encoding or charset we do not know is another parameter.
  // vCard 2.1 may name an encoding without "ENCODING=".
  for (uint8_t i : {BTA_OP_ENC_QP, BTA_OP_ENC_8BIT, BTA_OP_ENC_BASE64}) {
    if (ieq(param, bta_op_encodings[i].p_name)) {
      p_prop->parameters = (p_prop->parameters & ~BTA_OP_ENC_MASK) | (i == BTA_OP_ENC_BASE64 ? uint8_t{BTA_OP_ENC_B} : i);
      return false;
    }
  }
  if (p_entry != nullptr && p_entry->p_types != nullptr) {
    // The prefix is optional because 2.1 writes bare types, and because the caller also splits at
    // commas: TYPE=WORK,VOICE arrives as "TYPE=WORK" and then "VOICE".
    sv v = istarts(param, bta_op_param_type_hdr) ? param.substr(sizeof bta_op_param_type_hdr - 1) : param;
    for (uint8_t i = 1; i <= types_count(p_entry->p_types); ++i) {
      const sv t = p_entry->p_types[i].p_name;
      // "VALUE=URI" stands whole; a plain TYPE value may also come as TYPE=x.
      if (ieq(v, t)) {
        p_prop->parameters |= bta_op_type_bit(i);
        break;
      }
    }
    // For a property with a TYPE table, a parameter that matches nothing is dropped; only
    // properties without one keep it as raw text.
    return false;
  }
  return true;
}

}  // namespace

// The order must match the BTA_OP_VCARD_ indexes in the header and the filter mask array. Entry 0
// carries the count, which leaves index 0 free to mean "no such property".
const tBTA_OP_PROP_ENTRY bta_op_vcard_tbl[] = {
    {nullptr, nullptr, 15},
    {"ADR", bta_op_vcard_adr, 6},
    {"EMAIL", bta_op_vcard_email, 8},
    {"FN", nullptr, 5},
    {"NOTE", nullptr, 7},
    {"NICKNAME", nullptr, 11},
    {"N", nullptr, 4},
    {"ORG", nullptr, 6},
    {"TEL", bta_op_vcard_tel, 6},
    {"TITLE", nullptr, 8},
    {"URL", nullptr, 6},
    {"X-IRMC-LUID", nullptr, 14},
    {"BDAY", nullptr, 7},
    {"PHOTO", bta_op_vcard_photo, 8},
    {"SOUND", bta_op_vcard_sound, 8},
    {"X-IRMC-CALL-DATETIME", nullptr, 23},
};

// min_len is 26 + 11 = 37, the begin and end texts together. These lengths must follow any change
// to those strings.
const tBTA_OP_OBJ_DESC bta_op_vcard_21_bld = {bta_op_vcard_tbl, 1, bta_op_vcard_21_begin, bta_op_vcard_end, 26, 11, 37,
                                              &bta_op_vcard_prop_filter_mask_tbl};
const tBTA_OP_OBJ_DESC bta_op_vcard_30_bld = {bta_op_vcard_tbl, 2, bta_op_vcard_30_begin, bta_op_vcard_end, 26, 11, 37,
                                              &bta_op_vcard_prop_filter_mask_tbl};
// For bta_op_parse_obj, which reads just p_tbl and min_len. Do not pass these to the builder: it
// copies begin_len bytes, 26, from a p_begin that is 13 characters long here.
const tBTA_OP_OBJ_DESC bta_op_vcard_21_prs = {bta_op_vcard_tbl, 1, bta_op_vcard_prs_begin, bta_op_vcard_end, 26, 11, 37,
                                              nullptr};
const tBTA_OP_OBJ_DESC bta_op_vcard_30_prs = {bta_op_vcard_tbl, 2, bta_op_vcard_prs_begin, bta_op_vcard_end, 26, 11, 37,
                                              nullptr};

int bta_op_strnicmp(const char* p1, const char* p2, uint16_t n) {
  // Reaching the end of p1 counts as equal, so "TEL" against "TELX" gives 0. If p2 is the shorter
  // one, its terminator differs from p1's character and ends the loop.
  for (uint16_t i = 0; i < n && p1[i] != '\0'; ++i) {
    const int a = std::toupper(static_cast<unsigned char>(p1[i]));
    const int b = std::toupper(static_cast<unsigned char>(p2[i]));
    if (a != b) return a - b;
  }
  return 0;
}

const char* bta_op_vcard_prop_name(uint16_t index) {
  return index >= 1 && index <= tbl_count(bta_op_vcard_tbl) ? bta_op_vcard_tbl[index].p_name : nullptr;
}

void bta_op_set_prop_filter_mask(uint32_t mask) { bta_op_prop_filter_mask = mask; }
uint32_t bta_op_get_prop_filter_mask() { return bta_op_prop_filter_mask; }
void BTA_OpSetCardPropFilterMask(uint32_t mask) { bta_op_set_prop_filter_mask(mask); }

// The begin and end texts are paid for up front, so the end always fits and the card is closed
// even after a failing property. With *p_len 50, room is 13: "TEL:5551234\r\n" takes 4 + 7 + 2 =
// 13 and fits exactly.
tBTA_OP_STATUS bta_op_build_obj(const tBTA_OP_OBJ_DESC* p_desc, uint8_t* p_buf, uint16_t* p_len,
                                const tBTA_OP_PROP* p_prop, uint8_t num_prop, uint32_t filter_mask) {
  if (*p_len < p_desc->min_len || p_buf == nullptr) {
    *p_len = 0;
    return BTA_OP_MEM;
  }
  size_t room = *p_len - p_desc->min_len;
  size_t pos = 0;
  std::memcpy(p_buf, p_desc->p_begin, p_desc->begin_len);
  pos += p_desc->begin_len;
  tBTA_OP_STATUS status = BTA_OP_OK;
  for (uint8_t i = 0; i < num_prop && p_prop != nullptr; ++i) {
    const tBTA_OP_PROP& prop = p_prop[i];
    // A bad index, 0 included, stops the build with BTA_OP_FAIL, while filtered or conflicting
    // properties are skipped and leave the status alone.
    if (prop.name == 0 || prop.name > tbl_count(p_desc->p_tbl)) {
      status = BTA_OP_FAIL;
      break;
    }
    if (!filter_passes(p_desc, prop.name, filter_mask)) continue;
    if (bta_op_param_conflict(p_desc->version, prop.parameters)) continue;
    const tBTA_OP_PROP_ENTRY& entry = p_desc->p_tbl[prop.name];
    const size_t need = bta_op_prop_len(entry, prop, p_desc->version);
    // Checked on the measured length before anything is written, so a property is never cut in
    // half. Later, shorter ones are not tried.
    if (need > room) {
      status = BTA_OP_MEM;
      break;
    }
    pos += bta_op_write_prop(p_buf + pos, entry, prop, p_desc->version);
    room -= need;
  }
  std::memcpy(p_buf + pos, p_desc->p_end, p_desc->end_len);
  pos += p_desc->end_len;
  *p_len = static_cast<uint16_t>(pos);
  return status;
}

tBTA_OP_STATUS BTA_OpBuildCard(uint8_t* p_card, uint16_t* p_len, tBTA_OP_FMT fmt, const tBTA_OP_PROP* p_prop,
                               uint8_t num_prop) {
  const tBTA_OP_OBJ_DESC* p_desc = fmt == BTA_OP_VCARD21_FMT   ? &bta_op_vcard_21_bld
                                   : fmt == BTA_OP_VCARD30_FMT ? &bta_op_vcard_30_bld
                                                               : nullptr;
  if (p_desc == nullptr) {
    *p_len = 0;
    return BTA_OP_FAIL;
  }
  return bta_op_build_obj(p_desc, p_card, p_len, p_prop, num_prop, bta_op_prop_filter_mask);
}

// *p_num_prop is the capacity on entry and the count on return. When the records run out, the
// remaining properties are dropped and the result is still BTA_OP_OK. Text before the first
// BEGIN:VCARD is skipped.
tBTA_OP_STATUS bta_op_parse_obj(const tBTA_OP_OBJ_DESC* p_desc, tBTA_OP_PROP* p_prop, uint8_t* p_num_prop,
                                uint8_t* p_data, uint16_t len) {
  const uint8_t room = *p_num_prop;
  *p_num_prop = 0;
  if (p_data == nullptr || len < p_desc->min_len) return BTA_OP_FAIL;
  const sv text(reinterpret_cast<const char*>(p_data), len);
  size_t at = find_line(text, 0, "BEGIN:VCARD");
  if (at == sv::npos) return BTA_OP_FAIL;

  uint8_t count = 0;
  while (count < room && at < text.size()) {
    // Name and parameters end at the first ":" of the line (a line without one
    // is no property).
    size_t next;
    // The encoding is unknown until the parameters are read, so this first pass ignores soft
    // breaks. The line's end is determined again below, once qp is known.
    const size_t phys_end = line_end(text, at, false, &next);
    const sv head_line = text.substr(at, phys_end - at);
    const size_t colon = head_line.find(':');
    if (colon == sv::npos) {
      at = next;
      continue;
    }
    const sv head = head_line.substr(0, colon);
    size_t name_end = head.find(';');
    sv name = head.substr(0, name_end);
    // A group prefix (item1.TEL) names no property.
    if (const size_t dot = name.rfind('.'); dot != sv::npos) name = name.substr(dot + 1);

    tBTA_OP_PROP prop;
    // BEGIN, VERSION and END lines pass through here too; they match no table entry and so give no
    // record.
    const uint16_t index = lookup_name(p_desc->p_tbl, name);
    const tBTA_OP_PROP_ENTRY* p_entry = index != 0 ? &p_desc->p_tbl[index] : nullptr;
    prop.name = index;

    // Parameters: ";"- or ","-separated. Raw text spans from the first raw
    // parameter to the end of the last.
    size_t raw_begin = sv::npos;
    size_t raw_end = 0;
    if (name_end != sv::npos) {
      size_t p = name_end + 1;
      while (p <= head.size()) {
        size_t q = head.find_first_of(";,", p);
        if (q == sv::npos) q = head.size();
        const sv param = head.substr(p, q - p);
        // Known parameters lying between two raw ones stay inside the span: with
        // X-A=1;CHARSET=UTF-8;X-B=2 on a NOTE, the raw text covers all three, and the charset is
        // also set in the word.
        if (!param.empty() && parse_param(p_entry, param, &prop)) {
          if (raw_begin == sv::npos) raw_begin = p;
          raw_end = q;
        }
        p = q + 1;
      }
    }
    // The value ends at the line break that is not a fold (nor, with
    // quoted-printable, a soft break).
    const bool qp = enc_index(prop.parameters) == BTA_OP_ENC_QP;
    const size_t value_begin = at + colon + 1;
    // Soft breaks now count: with quoted-printable, "a=\r\nb\r\n" yields the five bytes "a=\r\nb",
    // and next moves past the second break.
    const size_t value_end = line_end(text, at, qp, &next);
    // Unknown names and empty values give no record and use up no capacity.
    if (index != 0 && value_end > value_begin) {
      prop.p_data = p_data + value_begin;
      prop.len = static_cast<uint16_t>(value_end - value_begin);
      if (raw_begin != sv::npos) {
        prop.p_param = p_data + at + raw_begin;
        prop.param_len = static_cast<uint16_t>(raw_end - raw_begin);
      }
      p_prop[count++] = prop;
    }
    at = next;
  }
  *p_num_prop = count;
  return BTA_OP_OK;
}

tBTA_OP_STATUS BTA_OpParseCard(tBTA_OP_PROP* p_prop, uint8_t* p_num_prop, uint8_t* p_card, uint16_t len) {
  if (p_card == nullptr || p_prop == nullptr) {
    *p_num_prop = 0;
    return BTA_OP_FAIL;
  }
  size_t begin = 0;
  const uint8_t version = card_version(sv(reinterpret_cast<const char*>(p_card), len), &begin);
  if (version == 0) {
    *p_num_prop = 0;
    return BTA_OP_FAIL;
  }
  return bta_op_parse_obj(version == 1 ? &bta_op_vcard_21_prs : &bta_op_vcard_30_prs, p_prop, p_num_prop, p_card, len);
}

// An index of 0 or beyond the table ends the search. On BTA_OP_FAIL *p_len keeps its old value;
// with a null p_value nothing is copied, but the length and status are still set.
tBTA_OP_STATUS BTA_OpGetCardProperty(uint8_t* p_value, uint16_t* p_len, const tBTA_OP_PROP* p_prop, uint8_t num_prop,
                                     const char* p_name) {
  const uint16_t room = *p_len;
  if (p_prop == nullptr || p_name == nullptr || num_prop == 0) return BTA_OP_FAIL;
  for (uint8_t i = 0; i < num_prop; ++i) {
    const uint16_t index = p_prop[i].name;
    if (index == 0 || index > tbl_count(bta_op_vcard_tbl)) break;
    if (!ieq(p_name, bta_op_vcard_tbl[index].p_name)) continue;
    const uint16_t n = p_prop[i].len < room ? p_prop[i].len : room;
    if (n != 0 && p_value != nullptr) std::memcpy(p_value, p_prop[i].p_data, n);
    *p_len = n;
    return n < p_prop[i].len ? BTA_OP_MEM : BTA_OP_OK;
  }
  return BTA_OP_FAIL;
}
