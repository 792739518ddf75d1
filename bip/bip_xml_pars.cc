// Parsing the imaging documents: the callback maps names to ids and records
// a flat item list; the fill steps turn each pass's items into the record
// of the document's kind, inside the caller's buffer.
#include <cstring>

#include "bip/bip_trace.h"
#include "bip/bip_xml.h"
#include "obex/goep_api.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"

namespace {

constexpr tBT_TRACE_TYPE kBipErr = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBipDebug = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

bool bip_debug() { return bip_trace_level.load(std::memory_order_relaxed) >= 5; }
bool bip_errors() { return bip_trace_level.load(std::memory_order_relaxed) != 0; }

// These lists hold, for one parent element each, the ids of the names accepted inside it, child
// elements and attributes alike. An id is an index into bip_xp_ttbl, and the closing 0 ends the
// scan in lookup, so 0 can't serve as a real id.
constexpr uint8_t kDoc[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
constexpr uint8_t kAttDesc[] = {36, 7, 0};
constexpr uint8_t kCaps[] = {36, 15, 10, 8, 14, 13, 0};
constexpr uint8_t kImgDesc[] = {36, 9, 0};
constexpr uint8_t kHdlDesc[] = {36, 14, 0};
constexpr uint8_t kProps[] = {36, 11, 12, 7, 26, 27, 0};
constexpr uint8_t kList[] = {36, 9, 0};
constexpr uint8_t kAttachment[] = {22, 16, 17, 18, 24, 20, 22, 0};
constexpr uint8_t kAttFormats[] = {16, 17, 0};
constexpr uint8_t kImage[] = {26, 18, 20, 19, 23, 24, 21, 25, 0};
constexpr uint8_t kImgFormats[] = {19, 23, 21, 0};
constexpr uint8_t kNative[] = {19, 23, 24, 0};
constexpr uint8_t kVariant[] = {19, 23, 21, 25, 0};
constexpr uint8_t kDpof[] = {34, 30, 31, 33, 32, 29, 35, 0};
constexpr uint8_t kFilter[] = {18, 20, 19, 23, 0};
constexpr uint8_t kPrefFmt[] = {19, 23, 25, 21, 0};

// Resolves a name in the context of its parent, so the same word counts only where the parent's
// list holds it. The walk goes through the parent's row of bip_xp_ptbl and compares each listed
// id's text.
uint8_t lookup(uint8_t parent, const tXML_STR& name) {
  // The parent table has 16 rows, 0 to 15. An id above that has no list of its own, so whatever is
  // nested in such an element resolves to unknown.
  if (parent > 15) return BIP_XP_UNKNOWN;
  for (const uint8_t* id = bip_xp_ptbl[parent]; *id != 0; ++id) {
    const tBIP_XP_NAME& n = bip_xp_ttbl[*id];
    // The lengths are compared first because the parsed name is a slice without a terminator. This
    // also keeps "image" from matching "image-formats".
    if (n.len == name.len && std::memcmp(n.p_name, name.p, name.len) == 0) return *id;
  }
  return BIP_XP_UNKNOWN;
}

// Appends one item to the current pass. False means the list is full or absent; the callback turns
// that into 0, which stops the parser, so that bip_xp_parse can empty the list and go on.
bool record(tBIP_XP_CB* cb, const tXML_STR* value, uint8_t id, uint8_t depth) {
  if (cb->count >= cb->max || cb->p_items == nullptr) return false;
  tBIP_XP_ITEM& it = cb->p_items[cb->count++];
  // Only the pointer and length are stored, so the text must stay in place until the fill step has
  // copied it. A null pointer marks tags and end markers, and fill_props and fill_caps rely on it
  // to tell a start tag from an attribute.
  it.value = value != nullptr ? *value : tXML_STR{nullptr, 0};
  it.id = id;
  it.depth = depth;
  return true;
}

// ------------------------------------------------------------ fill helpers

void copy_str(char* dst, size_t cap, const tXML_STR& v, size_t max_chars) {
  // Cuts the text to the smaller of max_chars and cap - 1 and terminates it. cap must be at least
  // 1, since cap - 1 would wrap for 0. An empty value yields an empty string without touching v.p.
  size_t n = v.len;
  if (n > max_chars) n = max_chars;
  if (n > cap - 1) n = cap - 1;
  if (n != 0) std::memcpy(dst, v.p, n);
  dst[n] = 0;
}

// Decimal digits from `*i`; stops at the first other character, saturates.
uint32_t number(const tXML_STR& v, size_t* i) {
  uint64_t n = 0;
  while (*i < v.len && v.p[*i] >= '0' && v.p[*i] <= '9') {
    n = n * 10 + (v.p[*i] - '0');
    // Clamping inside the loop keeps the next n * 10 far below the 64-bit limit, however many
    // digits follow. "4294967296" therefore gives 4294967295.
    if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
    ++*i;
  }
  return static_cast<uint32_t>(n);
}

// Reads from the start of the value and drops whatever follows the digits: "1024 bytes" gives
// 1024, and a value without leading digits gives 0.
uint32_t number(const tXML_STR& v) {
  size_t i = 0;
  return number(v, &i);
}

uint16_t u16_of(uint32_t n) { return n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n); }

// Reads one size or a range. "640*480" gives w1 640, h1 480 and zeros for w2 and h2;
// "80*60-640*480" fills all four fields. Sides above 65535 are stored as 65535.
void parse_pixel(const tXML_STR& v, tBIP_PIXEL* px) {
  size_t i = 0;
  const uint32_t w1 = number(v, &i);
  // Without a '*' after the first number the value is no size, and *px keeps what it held.
  if (i >= v.len || v.p[i] != '*') return;
  px->w1 = u16_of(w1);
  ++i;
  // A doubled star leaves out the lower height: "80**-640*480" gives w1 80, h1 0, w2 640, h2 480.
  if (i < v.len && v.p[i] == '*') {
    px->h1 = 0;
    ++i;
  } else {
    px->h1 = u16_of(number(v, &i));
  }
  if (i < v.len && v.p[i] == '-') {
    ++i;
    px->w2 = u16_of(number(v, &i));
    // Steps over the separator between the upper width and height without checking which character
    // it is. At the end of the value h2 becomes 0.
    if (i < v.len) ++i;
    px->h2 = u16_of(number(v, &i));
  } else {
    px->w2 = 0;
    px->h2 = 0;
  }
}

bool starts_with_1(const tXML_STR& v) { return v.len > 0 && v.p[0] == '1'; }

// The attributes of the element whose start tag is items[i]: items i+1 up to
// its end marker, returned in *end; false when the marker is not in this pass.
bool element(const tBIP_XP_ITEM* items, size_t n, size_t i, size_t* end, bool* empty) {
  // The first marker after the start tag is the right one, because an element's start tag is
  // finished before its children begin. *end and *empty are set only when true is returned.
  for (size_t k = i + 1; k < n; ++k) {
    if (items[k].id == BIP_XP_END_EMPTY || items[k].id == BIP_XP_END_TAG) {
      *end = k;
      *empty = items[k].id == BIP_XP_END_EMPTY;
      return true;
    }
  }
  return false;
}

// Step of the image descriptor, also for formats and variants.
void fill_img_desc(tBIP_IMG_DESC* d, const tBIP_XP_ITEM* a, size_t n) {
  // Only these two fields are reset. Encoding and pixel keep their old contents when the
  // attributes are missing, which is why callers adding an array entry zero it first.
  d->size = 0;
  d->transformation = 0;
  for (size_t k = 0; k < n; ++k) {
    const tXML_STR& v = a[k].value;
    switch (a[k].id) {
      case BIP_XP_ENCODING: copy_str(d->encoding, sizeof d->encoding, v, 9); break;
      case BIP_XP_SIZE:
      // Both attributes land in the same field; if an element carries both, the later one wins.
      case BIP_XP_MAXSIZE: d->size = number(v); break;
      case BIP_XP_PIXEL: parse_pixel(v, &d->pixel); break;
      case BIP_XP_TRANSFORMATION:
        for (uint8_t t = 0; t < 3; ++t) {
          if (v.len <= std::strlen(bip_trns_array[t]) && std::memcmp(v.p, bip_trns_array[t], v.len) == 0) {
            // The stored value is the table position plus one, so "crop" gives 3, and 0 remains
            // for no match. The break below leaves only this loop; the one after it leaves the
            // switch.
            d->transformation = static_cast<uint8_t>(t + 1);
            break;
          }
        }
        break;
      default: break;
    }
  }
}

void fill_date_range(const tXML_STR& v, char* from, char* to) {
  // One date: it is the lower bound; "from-to": both.
  copy_str(from, 17, v, 16);
  to[0] = 0;
  // A full range has 16 characters, a '-' and 16 more, 33 in total, so anything up to 32 is taken
  // as a single date and the upper bound stays empty.
  if (v.len > 32) {
    for (size_t k = 0; k < v.len; ++k) {
      if (v.p[k] == '-') {
        const tXML_STR rest{v.p + k + 1, static_cast<uint16_t>(v.len - k - 1)};
        copy_str(to, 17, rest, 16);
        break;
      }
    }
  }
}

// Two arrays after the record in the caller's buffer: the one begun first
// lies first; once the other has begun behind it, it takes no more entries.
struct Arrays {
  // free is the first byte behind the record, end is one past the caller's buffer. Neither moves;
  // the fill level follows from the array pointers and counts in the record.
  uint8_t* free;
  uint8_t* end;
};

// Rounds up to a multiple of 4: an address ending in 5 moves to 8, while 8 stays. It lets an array
// start behind entries whose total size is not such a multiple.
uint8_t* align4(uint8_t* p) {
  const auto v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<uint8_t*>((v + 3) & ~static_cast<uintptr_t>(3));
}

// Returns the place for the next X entry, or null when none fits. The caller raises num_x only
// after a success. Since the state lives in the record, filling can continue over several passes
// as long as the same buffer is passed in.
template <typename X, typename Y>
X* next_slot(const Arrays& ar, X** p_x, uint8_t num_x, Y* p_y, uint8_t num_y) {
  // The first X entry fixes where its array begins: behind the record, or behind the Y entries
  // present by then. After 2 variants the first attachment lies behind them, a third variant is
  // refused, and attachments may grow up to the buffer's end.
  if (num_x == 0) {
    *p_x = reinterpret_cast<X*>(num_y == 0 ? ar.free : align4(reinterpret_cast<uint8_t*>(p_y + num_y)));
  } else if (num_y != 0 && reinterpret_cast<uint8_t*>(*p_x) < reinterpret_cast<uint8_t*>(p_y)) {
    return nullptr;  // the other array lies behind this one
  }
  // The counts are bytes; one more entry would wrap 255 to 0 and lose the whole array.
  if (num_x == 0xFF) return nullptr;
  X* slot = *p_x + num_x;
  // The end of the new entry is tested, not its start, so an entry that would fit only in part is
  // refused.
  if (reinterpret_cast<uint8_t*>(slot + 1) > ar.end) return nullptr;
  return slot;
}

void too_many(const char* what) {
  if (bip_errors()) LOGMSG_LIMITED(kBipErr, "bip_xp_parse: no room for more %s", what);
}

// ------------------------------------------------------------ fill steps

void fill_att_desc(tBIP_XP_CB* cb, tBIP_ATT_DESC* d, const tBIP_XP_ITEM* it, size_t n) {
  // On a continued pass the record already holds values from earlier items, so it is cleared only
  // when the document starts. The strings are not cleared; the bits in present tell which of them
  // were set.
  if ((cb->kind & BIP_XP_CONT) == 0) {
    d->size = 0;
    d->present = 0;
  }
  for (size_t i = 0; i < n; ++i) {
    const tXML_STR& v = it[i].value;
    switch (it[i].id) {
      case BIP_XP_CHARSET: copy_str(d->charset, sizeof d->charset, v, 10); d->present |= BIP_ATT_CHARSET; break;
      case BIP_XP_CONTENT_TYPE:
        copy_str(d->content_type, sizeof d->content_type, v, 20);
        d->present |= BIP_ATT_CONTENT_TYPE;
        break;
      case BIP_XP_CREATED: copy_str(d->created, sizeof d->created, v, 16); d->present |= BIP_ATT_CREATED; break;
      case BIP_XP_NAME: copy_str(d->name, sizeof d->name, v, 200); d->present |= BIP_ATT_NAME; break;
      case BIP_XP_SIZE: d->size = number(v); break;
      default: break;
    }
  }
}

void fill_hdl_desc(tBIP_XP_CB* cb, tBIP_IMG_HDL_DESC* d, const tBIP_XP_ITEM* it, size_t n) {
  // flags names the filters that were given, and the fields behind unset bits are left unwritten.
  // A continued pass keeps the bits gathered so far.
  if ((cb->kind & BIP_XP_CONT) == 0) d->flags = 0;
  for (size_t i = 0; i < n; ++i) {
    const tXML_STR& v = it[i].value;
    switch (it[i].id) {
      case BIP_XP_CREATED: fill_date_range(v, d->created_from, d->created_to); d->flags |= BIP_FILTER_CREATED; break;
      case BIP_XP_MODIFIED:
        fill_date_range(v, d->modified_from, d->modified_to);
        d->flags |= BIP_FILTER_MODIFIED;
        break;
      case BIP_XP_ENCODING: copy_str(d->encoding, sizeof d->encoding, v, 9); d->flags |= BIP_FILTER_ENCODING; break;
      case BIP_XP_PIXEL: parse_pixel(v, &d->pixel); d->flags |= BIP_FILTER_PIXEL; break;
      default: break;
    }
  }
}

// Within a pass the first image whose end marker is present decides: it is copied if it was an
// empty element, and later images are not looked at.
void fill_img_descriptor(const tBIP_XP_ITEM* it, size_t n, tBIP_IMG_DESC* d) {
  for (size_t i = 0; i < n; ++i) {
    size_t end;
    bool empty;
    if (it[i].id != BIP_XP_IMAGE || !element(it, n, i, &end, &empty)) continue;
    if (empty) fill_img_desc(d, it + i + 1, end - i - 1);
    return;
  }
}

void fill_list(tBIP_XP_CB* cb, tBIP_LIST_DATA* d, size_t out_len, const tBIP_XP_ITEM* it, size_t n) {
  auto* entries = reinterpret_cast<tBIP_IMG_ENTRY*>(reinterpret_cast<uint8_t*>(d) + sizeof *d);
  // The entries lie directly behind the record. The subtraction can't wrap, because
  // bip_int_fill_evt_data has already refused buffers smaller than the record.
  size_t cap = (out_len - sizeof *d) / sizeof(tBIP_IMG_ENTRY);
  if (cap > 0xFF) cap = 0xFF;
  if ((cb->kind & BIP_XP_CONT) == 0) d->count = 0;
  d->p_entries = entries;
  for (size_t i = 0; i < n; ++i) {
    size_t end;
    bool empty;
    // The root is at depth 1, so depth 2 admits only images directly inside the listing. An image
    // cut off by the end of the pass has no marker and is passed over, so no half-filled entry is
    // counted.
    if (it[i].id != BIP_XP_IMAGE || it[i].depth != 2 || !element(it, n, i, &end, &empty)) continue;
    if (!empty) continue;
    if (d->count >= cap) {
      too_many("listing entries");
      return;
    }
    tBIP_IMG_ENTRY& e = entries[d->count];
    // Attributes that are left out must read as empty strings, whatever the caller's buffer held
    // before.
    std::memset(&e, 0, sizeof e);
    for (size_t k = i + 1; k < end; ++k) {
      const tXML_STR& v = it[k].value;
      if (it[k].id == BIP_XP_HANDLE) copy_str(e.handle, sizeof e.handle, v, 7);
      if (it[k].id == BIP_XP_CREATED) copy_str(e.created, sizeof e.created, v, 16);
      if (it[k].id == BIP_XP_MODIFIED) copy_str(e.modified, sizeof e.modified, v, 16);
    }
    d->count++;
    // Resumes behind the end marker, since the items in between belong to this entry.
    i = end;
  }
}

void fill_props(tBIP_IMG_PROPS* d, size_t out_len, const tBIP_XP_ITEM* it, size_t n) {
  const Arrays ar{reinterpret_cast<uint8_t*>(d) + sizeof *d, reinterpret_cast<uint8_t*>(d) + out_len};
  for (size_t i = 0; i < n; ++i) {
    size_t end;
    bool empty;
    // Only start tags pass: attributes carry a value pointer, and end markers have ids from
    // BIP_XP_END_EMPTY up.
    if (it[i].value.p != nullptr || it[i].id >= BIP_XP_END_EMPTY) continue;
    // A missing marker means the pass ended inside this start tag, so nothing complete can follow
    // it.
    if (!element(it, n, i, &end, &empty)) break;
    const uint8_t id = it[i].id;
    const tBIP_XP_ITEM* a = it + i + 1;
    const size_t na = end - i - 1;
    // The root's start tag resets both arrays, so it has to be handled before any variant or
    // attachment. A continued pass contains no root item, which is why the counts survive without
    // a look at BIP_XP_CONT.
    if (id == BIP_XP_IMG_PROPS && it[i].depth == 1) {
      d->native.encoding[0] = 0;
      d->p_variant = nullptr;
      d->p_attach = nullptr;
      d->num_variant = 0;
      d->num_attach = 0;
      d->friendly_name[0] = 0;
      for (size_t k = 0; k < na; ++k) {
        if (a[k].id == BIP_XP_HANDLE) copy_str(d->handle, sizeof d->handle, a[k].value, 7);
        if (a[k].id == BIP_XP_FRIENDLY_NAME) copy_str(d->friendly_name, sizeof d->friendly_name, a[k].value, 20);
      }
    } else if (id == BIP_XP_NATIVE && empty) {
      fill_img_desc(&d->native, a, na);
    } else if (id == BIP_XP_VARIANT && empty) {
      // Variants and attachments may come in any order and share the space behind the record, so
      // each call passes the other array's pointer and count too.
      tBIP_IMG_DESC* v = next_slot(ar, &d->p_variant, d->num_variant, d->p_attach, d->num_attach);
      if (v == nullptr) {
        too_many("variants");
      } else {
        std::memset(v, 0, sizeof *v);
        fill_img_desc(v, a, na);
        d->num_variant++;
      }
    } else if (id == BIP_XP_ATTACHMENT && empty) {
      tBIP_ATTACHMENT* t = next_slot(ar, &d->p_attach, d->num_attach, d->p_variant, d->num_variant);
      if (t == nullptr) {
        too_many("attachments");
      } else {
        std::memset(t, 0, sizeof *t);
        for (size_t k = 0; k < na; ++k) {
          const tXML_STR& v = a[k].value;
          switch (a[k].id) {
            case BIP_XP_CHARSET: copy_str(t->charset, sizeof t->charset, v, 10); break;
            case BIP_XP_CONTENT_TYPE: copy_str(t->content_type, sizeof t->content_type, v, 20); break;
            case BIP_XP_CREATED: copy_str(t->created, sizeof t->created, v, 16); break;
            case BIP_XP_MODIFIED: copy_str(t->modified, sizeof t->modified, v, 16); break;
            case BIP_XP_NAME: copy_str(t->name, sizeof t->name, v, 200); break;
            case BIP_XP_SIZE: t->size = number(v); break;
            default: break;
          }
        }
        d->num_attach++;
      }
    }
    i = end;
  }
}

// Works element by element like fill_props. The flags and both format counts are added to and not
// reset here, so they must be zero in the buffer when a document begins.
void fill_caps(tBIP_IMAGING_CAPS* d, size_t out_len, const tBIP_XP_ITEM* it, size_t n) {
  const Arrays ar{reinterpret_cast<uint8_t*>(d) + sizeof *d, reinterpret_cast<uint8_t*>(d) + out_len};
  for (size_t i = 0; i < n; ++i) {
    size_t end;
    bool empty;
    if (it[i].value.p != nullptr || it[i].id >= BIP_XP_END_EMPTY) continue;
    if (!element(it, n, i, &end, &empty)) break;
    const tBIP_XP_ITEM* a = it + i + 1;
    const size_t na = end - i - 1;
    switch (it[i].id) {
      case BIP_XP_PREF_FMT:
        if (empty) {
          fill_img_desc(&d->preferred, a, na);
          d->flags |= BIP_CAPS_PREF_FMT;
        }
        break;
      case BIP_XP_IMG_FORMATS:
        if (empty) {
          // Each empty image-formats element adds one entry. A refused entry is logged and
          // dropped, and the loop goes on with the next element.
          tBIP_IMG_DESC* f = next_slot(ar, &d->p_image_fmt, d->num_image_fmt, d->p_att_fmt, d->num_att_fmt);
          if (f == nullptr) {
            too_many("image formats");
            break;
          }
          std::memset(f, 0, sizeof *f);
          fill_img_desc(f, a, na);
          d->num_image_fmt++;
        }
        break;
      case BIP_XP_ATT_FORMATS:
        if (empty) {
          tBIP_ATT_FMT* f = next_slot(ar, &d->p_att_fmt, d->num_att_fmt, d->p_image_fmt, d->num_image_fmt);
          if (f == nullptr) {
            too_many("attachment formats");
            break;
          }
          std::memset(f, 0, sizeof *f);
          for (size_t k = 0; k < na; ++k) {
            if (a[k].id == BIP_XP_CONTENT_TYPE) copy_str(f->content_type, sizeof f->content_type, a[k].value, 20);
            if (a[k].id == BIP_XP_CHARSET) copy_str(f->charset, sizeof f->charset, a[k].value, 10);
          }
          d->num_att_fmt++;
        }
        break;
      case BIP_XP_FILTER:
        d->flags |= BIP_CAPS_FILTER;
        // Clearing all four first means that a filter not mentioned in the element counts as
        // unsupported.
        d->filter_created = d->filter_modified = d->filter_encoding = d->filter_pixel = 0;
        for (size_t k = 0; k < na; ++k) {
          const uint8_t on = starts_with_1(a[k].value) ? 1 : 0;
          if (a[k].id == BIP_XP_CREATED) d->filter_created = on;
          if (a[k].id == BIP_XP_MODIFIED) d->filter_modified = on;
          if (a[k].id == BIP_XP_ENCODING) d->filter_encoding = on;
          if (a[k].id == BIP_XP_PIXEL) d->filter_pixel = on;
        }
        break;
      case BIP_XP_DPOF:
        d->flags |= BIP_CAPS_DPOF;
        d->standard_print = d->index_print = d->multiple_image_print = d->specific_size_print = 0;
        d->number_sets = d->character_stamp = d->trimming = 0;
        for (size_t k = 0; k < na; ++k) {
          const uint8_t on = starts_with_1(a[k].value) ? 1 : 0;
          switch (a[k].id) {
            case BIP_XP_STD_PRINT: d->standard_print = on; break;
            case BIP_XP_INDEX_PRINT: d->index_print = on; break;
            case BIP_XP_MULTI_PRINT: d->multiple_image_print = on; break;
            case BIP_XP_SPECIFIC_SIZE: d->specific_size_print = on; break;
            // The one option here that is read as a number and not as an on/off digit. It is
            // capped to fit a byte: "300" gives 255.
            case BIP_XP_NUM_SETS: {
              const uint32_t sets = number(a[k].value);
              d->number_sets = sets > 0xFF ? 0xFF : static_cast<uint8_t>(sets);
              break;
            }
            case BIP_XP_CHAR_STAMP: d->character_stamp = on; break;
            case BIP_XP_TRIMMING: d->trimming = on; break;
            default: break;
          }
        }
        break;
      default: break;
    }
    i = end;
  }
}

// The record of each kind, by its size (nothing is filled into less).
constexpr size_t kRecordSize[7] = {0,
                                   sizeof(tBIP_ATT_DESC),
                                   sizeof(tBIP_IMAGING_CAPS),
                                   sizeof(tBIP_IMG_DESC),
                                   sizeof(tBIP_IMG_HDL_DESC),
                                   sizeof(tBIP_IMG_PROPS),
                                   sizeof(tBIP_LIST_DATA)};

// Picks the fill step by document kind once per pass. It returns nothing, so when the buffer is
// refused the caller still sees only the parser's result, with the record untouched.
void bip_int_fill_evt_data(tBIP_XP_CB* cb, void* p_out, size_t out_len) {
  // Takes off the continuation bit. What remains, 1 to 6, is also the index into kRecordSize; 0
  // means no known root element has been seen yet.
  const uint8_t kind = cb->kind & 0x7F;
  const size_t n = cb->count;
  if (bip_debug()) {
    LogMsg(kBipDebug, "bip_int_fill_evt_data op:%d, cont:%d, num_prop:%d", kind - 1, (cb->kind & BIP_XP_CONT) ? 1 : 0,
           static_cast<int>(n));
  }
  if (kind < 1 || kind > 6 || p_out == nullptr || out_len < kRecordSize[kind]) return;
  // The records are written in place through casts, so a misaligned buffer gets nothing at all.
  if (reinterpret_cast<uintptr_t>(p_out) % alignof(tBIP_IMG_PROPS) != 0) return;
  const tBIP_XP_ITEM* it = cb->p_items;
  switch (kind) {
    case BIP_XP_ATT_DESC: fill_att_desc(cb, static_cast<tBIP_ATT_DESC*>(p_out), it, n); break;
    case BIP_XP_IMG_CAPS: fill_caps(static_cast<tBIP_IMAGING_CAPS*>(p_out), out_len, it, n); break;
    case BIP_XP_IMG_DESC: fill_img_descriptor(it, n, static_cast<tBIP_IMG_DESC*>(p_out)); break;
    case BIP_XP_IMG_HDL_DESC: fill_hdl_desc(cb, static_cast<tBIP_IMG_HDL_DESC*>(p_out), it, n); break;
    case BIP_XP_IMG_PROPS: fill_props(static_cast<tBIP_IMG_PROPS*>(p_out), out_len, it, n); break;
    case BIP_XP_IMG_LIST: fill_list(cb, static_cast<tBIP_LIST_DATA*>(p_out), out_len, it, n); break;
    default: break;
  }
}

}  // namespace

// The position in this table is the id, so its order must agree with the BIP_XP_ constants and
// with the lists above. Each length must equal that of its text, because lookup compares it before
// the characters.
const tBIP_XP_NAME bip_xp_ttbl[39] = {
    {"", 37},
    {"attachment-descriptor", 21},
    {"imaging-capabilities", 20},
    {"image-descriptor", 16},
    {"image-handles-descriptor", 24},
    {"image-properties", 16},
    {"images-listing", 14},
    {"attachment", 10},
    {"attachment-formats", 18},
    {"image", 5},
    {"image-formats", 13},
    {"native", 6},
    {"variant", 7},
    {"DPOF-options", 12},
    {"filtering-parameters", 20},
    {"preferred-format", 16},
    {"charset", 7},
    {"content-type", 12},
    {"created", 7},
    {"encoding", 8},
    {"modified", 8},
    {"maxsize", 7},
    {"name", 4},
    {"pixel", 5},
    {"size", 4},
    {"transformation", 14},
    {"handle", 6},
    {"friendly-name", 13},
    {"type", 4},
    {"character-stamp", 15},
    {"index-print", 11},
    {"multiple-image-print", 20},
    {"number-sets", 11},
    {"specific-size-print", 19},
    {"standard-print", 14},
    {"trimming", 8},
    {"version", 7},
    {"unknown", 7},
    {"", 0},
};

// The row number is the id of the parent element, and row 0 stands for the document itself. A new
// element with children needs its row at its own id, and the limit in lookup must move with it.
const uint8_t* const bip_xp_ptbl[16] = {kDoc,    kAttDesc,   kCaps,       kImgDesc, kHdlDesc, kProps,
                                        kList,   kAttachment, kAttFormats, kImage,   kImgFormats, kNative,
                                        kVariant, kDpof,      kFilter,     kPrefFmt};

// The order matters: fill_img_desc stores the position plus one.
const char* const bip_trns_array[3] = {"stretch", "fill", "crop"};

// Ties the parser to this block: it gets the block as user data and last_bfr as the place for text
// cut off between two pieces. Both are addresses inside the block, so it must not be copied or
// moved afterwards.
void bip_xp_init_cb(tBIP_XP_CB* p_cb) {
  std::memset(p_cb, 0, sizeof *p_cb);
  XML_InitPars(&p_cb->st, bip_xml_cback, p_cb);
  p_cb->st.last_bfr = {p_cb->last_bfr, BIP_XP_LAST_BFR_SIZE};
}

tBIP_XP_CB* bip_xp_init(void** p_wa) {
  // The block of an earlier parse is released first, so a new start doesn't leak it. The new block
  // is stored in *p_wa, which owns it from then on.
  GOEP_FreeBuf(p_wa);
  auto* cb = static_cast<tBIP_XP_CB*>(GKI_getbuf(sizeof(tBIP_XP_CB)));
  if (cb == nullptr) {
    if (bip_errors()) LogMsg(kBipErr, "bip_xp_init: no buffer for the parser");
    return nullptr;
  }
  bip_xp_init_cb(cb);
  *p_wa = cb;
  return cb;
}

// Keeps the element stack and records the items. Returning 0 stops the parser, and here that
// happens only when an item can't be recorded.
uint8_t bip_xml_cback(tXML_EVENT event, tXML_EVENT_DATA* d, void* p_usr_data) {
  auto* cb = static_cast<tBIP_XP_CB*>(p_usr_data);
  switch (event) {
    case XML_TAG: {
      const uint8_t id = lookup(d->stack[d->depth], d->tag.name);
      // Unknown elements take a level too, so that their end gives it back.
      if (d->depth < sizeof d->stack - 1) {
        d->depth++;
        d->stack[d->depth] = id;
      }
      // Setting the kind afresh also drops BIP_XP_CONT, so the pass that holds the root's start
      // tag clears the record. These ids appear only in the list for the document level, so a
      // nested element can't change the kind.
      if (id >= BIP_XP_ATT_DESC && id <= BIP_XP_IMG_LIST) cb->kind = id;
      return record(cb, nullptr, id, d->depth) ? 1 : 0;
    }
    case XML_TAG_END:
      // The marker is recorded before the level is given back, so that it carries the depth of its
      // own element.
      if (!record(cb, nullptr, d->empty ? BIP_XP_END_EMPTY : BIP_XP_END_TAG, d->depth)) return 0;
      // An empty element has no end tag to follow, so its level must be given back here.
      if (d->empty && d->depth > 0) d->depth--;
      return 1;
    case XML_ATTRIBUTE: {
      const uint8_t id = lookup(d->stack[d->depth], d->attr.name);
      // The name is looked up under the element now on top of the stack, and the item is placed
      // one level below that element.
      return record(cb, &d->attr.value, id, static_cast<uint8_t>(d->depth + 1)) ? 1 : 0;
    }
    case XML_ETAG:
      if (d->depth > 0) {
        // Set to 1 only when an end tag closes the outermost element; the end of an inner one sets
        // it to 0.
        cb->root_closed = d->depth == 1 ? 1 : 0;
        d->stack[d->depth] = 0;
        d->depth--;
      }
      return 1;
    case XML_STM_START:
      // The depth at the resume point, for XML_PARTIAL.
      d->spare = d->depth;
      return 1;
    case XML_PARTIAL:
      // The statement will be read again: its level goes back. Its items
      // lack their end marker, which every fill step needs.
      d->depth = static_cast<uint8_t>(d->spare);
      if (bip_debug()) LogMsg(kBipDebug, "adjust due to XML_PARTIAL");
      return 1;
    case XML_COPY: {
      // Complete a cut name behind the kept text, never past the piece.
      uint8_t* kept = d->copy.kept;
      size_t n = d->copy.kept_len;
      auto delim = [](uint8_t c) {
        return c == ':' || c == '=' || c == '/' || c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
      };
      // If the kept text ends in a delimiter, no name was cut and nothing has to be joined.
      // Otherwise kept "<ima" and a new piece "ge handle" become "<image", with p_next on the
      // space.
      if (n == 0 || delim(kept[n - 1])) return 1;
      const uint8_t* p = d->copy.p_next;
      const uint8_t* end = cb->st.p_end;
      while (p < end && *p != 0 && !delim(*p) && n + 1 < sizeof cb->last_bfr) kept[n++] = *p++;
      kept[n] = 0;
      // The characters moved into the kept text are skipped in the new piece, otherwise they would
      // be read twice.
      d->copy.p_next = p;
      return 1;
    }
    default: return 1;
  }
}

// Takes one piece of a document; further pieces go in with the same cb and the same output buffer.
// Each pass collects up to max_items items, writes them into the record and reuses the list, so a
// small list can serve a long document.
tXML_RESULT bip_xp_parse(tBIP_XP_CB* cb, uint8_t* p_text, uint16_t len, tBIP_XP_ITEM* p_items, uint8_t max_items,
                         void* p_out, size_t out_len) {
  if (len == 0) return XML_SUCCESS;
  cb->p_items = p_items;
  bip_int_trace_xml(p_text, len);
  // A kind left from an earlier piece means the record is already begun, so this piece must add to
  // it.
  if (cb->kind != 0) cb->kind |= BIP_XP_CONT;
  tXML_RESULT res;
  const uint8_t* last_stop = nullptr;
  for (;;) {
    // With 8 items, a root with one attribute takes 3 (tag, attribute, end marker) and an image
    // with one attribute takes 3 more. The next image stops at its end marker, and the following
    // pass starts with an empty list.
    cb->count = 0;
    cb->max = max_items;
    tXML_MUL_INPUT in{nullptr, p_text, p_text + len};
    res = XML_MulParse(&cb->st, &in);
    if (bip_debug()) {
      LogMsg(kBipDebug, "bip_xp_parse obj: %x, max: %d, num: %d, res: %d", cb->kind, max_items, cb->count, res);
    }
    // Runs whatever the result was, so elements completed before an error or a cut are delivered
    // too. It must come before the next pass overwrites the items.
    bip_int_fill_evt_data(cb, p_out, out_len);
    if (res != XML_STOPPED) break;
    // A statement with more items than a pass holds would stop there forever.
    if (cb->st.p_cur == last_stop) {
      if (bip_errors()) LOGMSG_LIMITED(kBipErr, "bip_xp_parse: a statement does not fit in %d items", max_items);
      // The error is put into the parser's own state as well as returned, so both agree that this
      // parse has failed.
      cb->st.pars_res = XML_ERR;
      res = XML_ERR;
      break;
    }
    // Remembering the position lets the next stop be checked for progress; the first stop has only
    // null to compare with.
    last_stop = cb->st.p_cur;
    // The next pass continues the same record, and without this bit fill_list, for one, would set
    // its count back to 0.
    cb->kind |= BIP_XP_CONT;
  }
  return res;
}
