// Writing the imaging documents with the XML builder; every write is bounded
// by the room the caller gives.
#include <cstdio>
#include <cstring>

#include "bip/bip_trace.h"
#include "bip/bip_xml.h"
#include "obex/obx_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"

namespace {

// Turns imaging records into XML text inside room the caller supplies, either as one complete
// document or as a body spread over several calls. Doc chains the XML builder calls and undoes a
// run that does not fit, so a body can stop between elements and go on in the next packet. The
// list, properties and capabilities builders keep their place in *p_next, which starts at 0 and
// must come back unchanged together with the same record while they return 0x10. The descriptor
// builders work in one go, and into_header places their text directly in an OBEX packet header.
constexpr tBT_TRACE_TYPE kBipErr = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBipDebug = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// Debug text needs level 5 or higher, while errors appear at any level but 0. A relaxed load is
// enough because the level only gates tracing and orders no other data.
bool bip_debug() { return bip_trace_level.load(std::memory_order_relaxed) >= 5; }
bool bip_errors() { return bip_trace_level.load(std::memory_order_relaxed) != 0; }

void err(const char* text) {
  if (bip_errors()) LogMsg(kBipErr, "%s", text);
}

// A run of builder calls that either all fit or leave nothing behind.
class Doc {
 public:
  // The position at construction is the one a rollback returns to, so a Doc must be made right
  // before the run it guards. The body builders make a new one for each list entry or attachment,
  // and a failure there leaves the earlier elements in place.
  Doc(char** pp, const char* end) : pp_(pp), end_(end), start_(*pp) {}
  Doc& tag(const char* name, bool start, bool open) {
    // Once ok_ is false, the && skips the remaining builder calls, so a chain needs just one check
    // at its end.
    ok_ = ok_ && XML_BufAddTag(pp_, end_, nullptr, name, start, open ? 1 : 0) == 0;
    return *this;
  }
  Doc& attr(const char* name, const char* value, uint8_t kind = XML_ATTR_MORE) {
    ok_ = ok_ && XML_BufAddAttribute(pp_, end_, nullptr, name, value, kind) == 0;
    return *this;
  }
  // An empty value leaves the attribute out altogether and does not count as a failure.
  Doc& attr_if(const char* name, const char* value) { return value[0] != 0 ? attr(name, value) : *this; }
  Doc& close_empty() {
    ok_ = ok_ && XML_BufAddAttribute(pp_, end_, nullptr, nullptr, nullptr, XML_ATTR_EMPTY) == 0;
    return *this;
  }
  Doc& root(const char* name) { return tag(name, true, true).attr("version", "1.0", XML_ATTR_CLOSE); }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  // Sets the write position back when something did not fit.
  bool finish() {
    if (!ok_) rollback();
    return ok_;
  }
  void rollback() {
    *pp_ = start_;
    // Ends the text at the restored position. The test is needed because a run may start exactly
    // at end_, where there is no byte to write.
    if (start_ < end_) *start_ = 0;
  }
  char** pp() { return pp_; }
  const char* end() const { return end_; }

 private:
  char** pp_;
  const char* end_;
  char* start_;
  bool ok_ = true;
};

// The pixel text of the element writers; false when the element must fail.
bool pixel_text(const tBIP_PIXEL& px, uint8_t options, bool fmt, char* out, size_t n, bool* write) {
  *write = false;
  // Both widths at zero mean that no pixel was given; the heights are not looked at. The attribute
  // is then written empty, refused or left out, depending on the options, and the empty form
  // exists only for the descriptor writer.
  if (px.w1 == 0 && px.w2 == 0) {
    if (!fmt && (options & BIP_BLD_PIX_EMPTY) != 0) {
      out[0] = 0;
      *write = true;
    } else if ((options & BIP_BLD_PIX_REQ) != 0) {
      err(fmt ? "pixel is required (img-fmt)" : "pixel is required (img-desc)");
      return false;
    }
    return true;
  }
  // With BIP_BLD_PIX_RANGE, 80,60,640,480 gives "80*60-640*480", and 80,0,640,480 gives
  // "80**-640*480", the form without a lower height. Without that option the upper pair is ignored
  // and the first record gives "80*60".
  if (px.w2 != 0 && px.h2 != 0 && (options & BIP_BLD_PIX_RANGE) != 0) {
    if (px.h1 == 0) {
      std::snprintf(out, n, "%u**-%u*%u", px.w1, px.w2, px.h2);
    } else {
      std::snprintf(out, n, "%u*%u-%u*%u", px.w1, px.h1, px.w2, px.h2);
    }
    *write = true;
  } else if (px.h1 != 0) {
    std::snprintf(out, n, "%u*%u", px.w1, px.h1);
    *write = true;
  } else {
    // Reached when there is a width but no usable form, such as 640,0,0,0, or 80,0,640,480 without
    // the range option. The element fails only if the pixel is required; otherwise it goes out
    // without the attribute.
    err("bad pixel");
    if ((options & BIP_BLD_PIX_REQ) != 0) {
      err(fmt ? "bad pixel (img-fmt)" : "bad pixel (img-desc)");
      return false;
    }
    return true;
  }
  if (bip_debug()) LogMsg(kBipDebug, "bip_conv_pixel: %s, %d*%d-%d*%d", out, px.w1, px.h1, px.w2, px.h2);
  return true;
}

// Shared by both element writers; fmt picks the error texts, rules out the empty pixel form and
// leaves out the transformation. The caller has already opened the tag, so a failure here takes
// back the attributes but not the tag itself.
uint8_t desc_elm(char** pp, const char* p_end, const tBIP_IMG_DESC* d, uint8_t options, bool fmt) {
  if (d == nullptr) {
    if (bip_debug()) LogMsg(kBipDebug, "empty image descriptor");
    return BIP_BLD_FAIL;
  }
  // The encoding field may use all 10 bytes without a terminator, so it is copied into 11 bytes
  // before it is used as a string.
  char encoding[sizeof d->encoding + 1];
  std::memcpy(encoding, d->encoding, sizeof d->encoding);
  encoding[sizeof d->encoding] = 0;
  if (encoding[0] == 0) {
    err(fmt ? "encoding is required (img-fmt)" : "encoding is required (img-desc)");
    return BIP_BLD_FAIL;
  }
  if (fmt && bip_debug()) LogMsg(kBipDebug, "bip_bld_image_fmt_elm: %s, option:x%x", encoding, options);
  Doc doc(pp, p_end);
  doc.attr("encoding", encoding);
  char pixel[48];
  bool write_pixel;
  // pixel_text clears write_pixel before anything else, so the flag is defined even when the call
  // fails. The longest range, with four 5-digit numbers and 3 separators, is 23 characters and
  // fits the 48 bytes.
  if (!pixel_text(d->pixel, options, fmt, pixel, sizeof pixel, &write_pixel)) doc.fail();
  if (write_pixel) doc.attr("pixel", pixel);
  if (d->size != 0) {
    char size[16];
    std::snprintf(size, sizeof size, "%lu", static_cast<unsigned long>(d->size));
    // The same number is an exact size or an upper limit depending on the option: native images
    // use "size", while variants and image formats use "maxsize".
    doc.attr((options & BIP_BLD_SIZE) != 0 ? "size" : "maxsize", size);
  }
  // Values 1 to 3 map to entries 0 to 2 of bip_trns_array; 0 and anything above 3 write no
  // attribute, which also keeps the index within the table.
  if (!fmt && d->transformation >= 1 && d->transformation <= 3) {
    doc.attr("transformation", bip_trns_array[d->transformation - 1]);
  }
  doc.close_empty();
  return doc.finish() ? BIP_RSP_OK : BIP_BLD_FAIL;
}

// A fixed-width field as a NUL-terminated string.
template <size_t N>
struct Field {
  // The array holds one byte more than the source, so a field filled to its full width still ends
  // in NUL: an 8-byte handle becomes 9 bytes.
  explicit Field(const char (&src)[N]) {
    std::memcpy(s, src, N);
    s[N] = 0;
  }
  char s[N + 1];
};

}  // namespace

uint8_t bip_bld_img_desc_elm(char** pp, const char* p_end, const tBIP_IMG_DESC* p_desc, uint8_t options) {
  return desc_elm(pp, p_end, p_desc, options, false);
}

uint8_t bip_bld_image_fmt_elm(char** pp, const char* p_end, const tBIP_IMG_DESC* p_desc, uint8_t options) {
  return desc_elm(pp, p_end, p_desc, options, true);
}

uint8_t bip_xml_img_descriptor(char* p, uint16_t room, const tBIP_IMG_DESC* p_desc, uint8_t options, uint16_t* p_len) {
  char* pp = p;
  *p_len = 0;
  Doc doc(&pp, p + room);
  doc.root("image-descriptor");
  // A null record is allowed here and gives a document with just the root element, unlike in the
  // element writer, where null is a failure.
  if (p_desc != nullptr) {
    doc.tag("image", true, true);
    // Both writers move the same pp. The inner one only goes back to just after the "image" tag,
    // so the outer rollback is needed to remove that tag and the root as well.
    if (doc.ok() && bip_bld_img_desc_elm(doc.pp(), doc.end(), p_desc, options) != BIP_RSP_OK) {
      doc.rollback();
      return BIP_BLD_FAIL;
    }
  }
  doc.tag("image-descriptor", false, false);
  if (!doc.finish()) return BIP_BLD_FAIL;
  *p_len = static_cast<uint16_t>(pp - p);
  return BIP_RSP_OK;
}

uint8_t bip_xml_img_hdl_desc(char* p, uint16_t room, const tBIP_IMG_HDL_DESC* d, uint16_t* p_len) {
  *p_len = 0;
  // Without flags there is nothing to filter by: the result is success with length 0, and the
  // buffer is not touched.
  if (d->flags == 0) return BIP_RSP_OK;
  char* pp = p;
  Doc doc(&pp, p + room);
  doc.root("image-handles-descriptor").tag("filtering-parameters", true, true);
  char text[48];
  const Field from_c(d->created_from);
  const Field to_c(d->created_to);
  const Field from_m(d->modified_from);
  const Field to_m(d->modified_to);
  if ((d->flags & BIP_FILTER_CREATED) != 0) {
    // With an empty end time only the start is written; the format then takes one string and the
    // extra argument is ignored. Two full 17-byte fields and the dash make 35 characters, within
    // the 48 bytes.
    std::snprintf(text, sizeof text, to_c.s[0] != 0 ? "%s-%s" : "%s", from_c.s, to_c.s);
    doc.attr("created", text);
  }
  if ((d->flags & BIP_FILTER_MODIFIED) != 0) {
    std::snprintf(text, sizeof text, to_m.s[0] != 0 ? "%s-%s" : "%s", from_m.s, to_m.s);
    doc.attr("modified", text);
  }
  if ((d->flags & BIP_FILTER_ENCODING) != 0) doc.attr("encoding", Field(d->encoding).s);
  if ((d->flags & BIP_FILTER_PIXEL) != 0) {
    const tBIP_PIXEL& px = d->pixel;
    bool write = true;
    // Takes no options, unlike pixel_text: a complete upper pair always makes a range, and a pixel
    // without a usable form drops only this attribute while the document goes on.
    if (px.h1 != 0) {
      if (px.w2 != 0 && px.h2 != 0) {
        std::snprintf(text, sizeof text, "%u*%u-%u*%u", px.w1, px.h1, px.w2, px.h2);
      } else {
        std::snprintf(text, sizeof text, "%u*%u", px.w1, px.h1);
      }
    } else if (px.w2 != 0 && px.h2 != 0) {
      std::snprintf(text, sizeof text, "%u**-%u*%u", px.w1, px.w2, px.h2);
    } else {
      write = false;
      err("bad pixel");
    }
    if (bip_debug()) LogMsg(kBipDebug, "pixel: %s, h:%d, %d, w:%d,%d", write ? text : "", px.h1, px.h2, px.w1, px.w2);
    if (write) doc.attr("pixel", text);
  }
  doc.close_empty().tag("image-handles-descriptor", false, false);
  if (!doc.finish()) return BIP_BLD_FAIL;
  *p_len = static_cast<uint16_t>(pp - p);
  return BIP_RSP_OK;
}

uint8_t bip_xml_att_desc(char* p, uint16_t room, const tBIP_ATT_DESC* d, uint16_t* p_len) {
  *p_len = 0;
  // This field only decides whether there is a document at all. Which attributes appear depends on
  // the fields themselves: empty strings and a zero size are left out.
  if (d->present == 0) return BIP_RSP_OK;
  char* pp = p;
  Doc doc(&pp, p + room);
  doc.root("attachment-descriptor").tag("attachment", true, true);
  doc.attr_if("content-type", Field(d->content_type).s).attr_if("charset", Field(d->charset).s);
  doc.attr_if("name", Field(d->name).s);
  if (d->size != 0) {
    char size[16];
    std::snprintf(size, sizeof size, "%lu", static_cast<unsigned long>(d->size));
    doc.attr("size", size);
  }
  doc.attr_if("created", Field(d->created).s);
  doc.close_empty().tag("attachment-descriptor", false, false);
  if (!doc.finish()) return BIP_BLD_FAIL;
  *p_len = static_cast<uint16_t>(pp - p);
  return BIP_RSP_OK;
}

// *p_next is 0 before the root is written and afterwards 1 plus the index of the next entry, so 3
// means that entries 0 and 1 are done. It goes back to 0 when the end tag is written.
uint8_t bip_xml_img_list(char* p, uint16_t room, const tBIP_IMG_LIST* l, uint32_t* p_next, uint16_t* p_len) {
  char* pp = p;
  const char* end = p + room;
  *p_len = 0;
  if (bip_debug()) LogMsg(kBipDebug, "bip_bld_img_list nb_ret_hdl:%d", l->count);
  if (*p_next == 0) {
    Doc doc(&pp, end);
    // If even the root does not fit, *p_next stays 0 and the length 0, so the next call starts the
    // document afresh.
    if (!doc.root("images-listing").finish()) return BIP_RSP_CONTINUE;
    *p_next = 1;
  }
  // A null array counts as an empty list, whatever count says.
  const uint16_t count = l->p_entries != nullptr ? l->count : 0;
  if (bip_debug()) LogMsg(kBipDebug, "start:%d", static_cast<int>(*p_next - 1));
  while (*p_next - 1 < count) {
    const tBIP_IMG_ENTRY& e = l->p_entries[*p_next - 1];
    const Field handle(e.handle);
    const Field created(e.created);
    const Field modified(e.modified);
    // An entry without a handle writes nothing, but the index still moves past it.
    if (handle.s[0] != 0) {
      // Worst case of an entry, so that no element is split across bodies.
      size_t need = 43 + (created.s[0] != 0 ? 27 : 0) + (modified.s[0] != 0 ? 28 : 0);
      Doc doc(&pp, end);
      // The 27 bytes for a creation time cover the 10 characters of its name, equals sign, quote
      // and leading space, 16 of value and the closing quote; with both times an entry asks for 98
      // bytes. On a shortfall *p_next still names this entry, so the next body begins with it.
      if (static_cast<size_t>(end - pp) < need ||
          !doc.tag("image", true, true).attr("handle", handle.s).attr_if("created", created.s).attr_if("modified", modified.s).close_empty().finish()) {
        *p_len = static_cast<uint16_t>(pp - p);
        return BIP_RSP_CONTINUE;
      }
    }
    ++*p_next;
  }
  Doc doc(&pp, end);
  if (!doc.tag("images-listing", false, false).finish()) {
    *p_len = static_cast<uint16_t>(pp - p);
    return BIP_RSP_CONTINUE;
  }
  *p_len = static_cast<uint16_t>(pp - p);
  *p_next = 0;
  return BIP_RSP_OK;
}

namespace {

// The saved place of a body builder: started, pending elements, next index.
constexpr uint32_t kStarted = 0x80000000u;
uint8_t pending_of(uint32_t place) { return static_cast<uint8_t>(place >> 16); }
uint8_t index_of(uint32_t place) { return static_cast<uint8_t>(place); }
// The top bit keeps a saved place from ever being 0, which would restart the document: with only
// the end tag left the place is 0x80000000. Pending bits 0x18 at index 2 give 0x80180002.
uint32_t place_of(uint8_t pending, uint8_t index) { return kStarted | (static_cast<uint32_t>(pending) << 16) | index; }

// These bits must stay clear of BIP_CAPS_FILTER (0x02) and BIP_CAPS_DPOF (0x04), because the
// capabilities builder keeps all four in one pending byte.
constexpr uint8_t kPendVariants = 0x08;
constexpr uint8_t kPendAttach = 0x10;

size_t room_left(const char* pp, const char* end) { return static_cast<size_t>(end - pp); }

using ElmWriter = uint8_t (*)(char**, const char*, const tBIP_IMG_DESC*, uint8_t);

// Writes <tag .../>: 0 written, 1 no room (nothing written), 2 a bad record.
int write_elm(char** pp, const char* end, const char* tag, ElmWriter fn, const tBIP_IMG_DESC* d, uint8_t options) {
  char* before = *pp;
  if (XML_BufAddTag(pp, end, nullptr, tag, true, 1) == 0 && fn(pp, end, d, options) == BIP_RSP_OK) return 0;
  *pp = before;
  if (before < end) *before = 0;
  char scratch[512];
  char* sp = scratch;
  // The element writer returns the same failure for a full buffer and for a bad record. Running it
  // again in a roomy scratch buffer tells them apart: success there means only room was lacking,
  // so the caller can continue in the next body.
  return fn(&sp, scratch + sizeof scratch, d, options) == BIP_RSP_OK ? 1 : 2;
}

char* dec(char* buf, size_t n, unsigned long v) {
  std::snprintf(buf, n, "%lu", v);
  return buf;
}

}  // namespace

uint8_t bip_xml_img_props(char* p, uint16_t room, const tBIP_IMG_PROPS* r, uint32_t* p_next, uint16_t* p_len) {
  char* pp = p;
  const char* end = p + room;
  *p_len = 0;
  uint8_t pending;
  uint8_t index;
  if (*p_next == 0) {
    const Field handle(r->handle);
    if (handle.s[0] == 0) return BIP_RSP_OK;  // an empty record: an empty final body
    if (bip_debug()) LogMsg(kBipDebug, "num_variant:%d, num_attach:%d", r->num_variant, r->num_attach);
    Doc doc(&pp, end);
    const Field friendly(r->friendly_name);
    doc.tag("image-properties", true, true).attr("version", "1.0");
    if (friendly.s[0] != 0) {
      doc.attr("handle", handle.s).attr("friendly-name", friendly.s, XML_ATTR_CLOSE);
    } else {
      doc.attr("handle", handle.s, XML_ATTR_CLOSE);
    }
    doc.tag("native", true, true);
    // The root and the native element have no saved place of their own, so the first body must
    // hold both. Running out of room here is a failure, not a continuation.
    if (!doc.ok()) return BIP_BLD_FAIL;
    // 0x0B requires a pixel, allows a range and names the number "size"; the variants below use
    // 0x03 and so get "maxsize".
    if (bip_bld_image_fmt_elm(doc.pp(), doc.end(), &r->native, 0x0B) != BIP_RSP_OK) {
      err("Failed to build the native format for image-properties object");
      return BIP_BLD_FAIL;
    }
    // A list is pending only if it has both a count and an array, so the loops below never index a
    // null pointer.
    pending = static_cast<uint8_t>((r->num_variant != 0 && r->p_variant != nullptr ? kPendVariants : 0) |
                                   (r->num_attach != 0 && r->p_attach != nullptr ? kPendAttach : 0));
    index = 0;
  } else {
    pending = pending_of(*p_next);
    index = index_of(*p_next);
  }
  if (bip_debug()) {
    LogMsg(kBipDebug, "bip_bld_img_props elems:%x, start:%d, bytes:%d", pending, index,
           static_cast<int>(room_left(pp, end)));
  }
  // pp is captured by reference, so the length covers everything written up to the moment of the
  // call.
  auto save = [&](uint8_t pend, uint8_t idx) {
    *p_next = place_of(pend, idx);
    *p_len = static_cast<uint16_t>(pp - p);
    return BIP_RSP_CONTINUE;
  };
  while ((pending & kPendVariants) != 0) {
    if (index >= r->num_variant) {
      pending &= static_cast<uint8_t>(~kPendVariants);
      // Variants and attachments share the index, so it must restart at 0 here. Clearing the bit
      // first makes a later call skip this loop and read the saved index as an attachment number.
      index = 0;
      break;
    }
    // An early estimate that avoids starting an element near the end of the body; write_elm still
    // catches one that turns out longer.
    if (room_left(pp, end) < 109) return save(pending, index);
    const int w = write_elm(&pp, end, "variant", bip_bld_img_desc_elm, &r->p_variant[index], 0x03);
    if (w == 1) return save(pending, index);
    if (w == 2) return BIP_BLD_FAIL;
    if (bip_debug()) LogMsg(kBipDebug, "variant xx:%d, total:%d", index, r->num_variant);
    ++index;
  }
  while ((pending & kPendAttach) != 0) {
    if (index >= r->num_attach) {
      pending &= static_cast<uint8_t>(~kPendAttach);
      break;
    }
    if (room_left(pp, end) < 350) return save(pending, index);
    const tBIP_ATTACHMENT& a = r->p_attach[index];
    char size[16];
    Doc doc(&pp, end);
    // Content type and name are written even when empty, while the other attributes appear only
    // when they have a value.
    doc.tag("attachment", true, true).attr("content-type", Field(a.content_type).s).attr_if("charset", Field(a.charset).s);
    doc.attr("name", Field(a.name).s);
    if (a.size != 0) doc.attr("size", dec(size, sizeof size, a.size));
    doc.attr_if("created", Field(a.created).s).attr_if("modified", Field(a.modified).s).close_empty();
    if (!doc.finish()) return save(pending, index);
    if (bip_debug()) LogMsg(kBipDebug, "attach xx:%d, total:%d", index, r->num_attach);
    ++index;
  }
  Doc doc(&pp, end);
  // With nothing pending, a retry skips both loops and writes only the end tag. On success *p_next
  // keeps its last value, so it must be set to 0 before another document is started.
  if (!doc.tag("image-properties", false, false).finish()) return save(0, 0);
  *p_len = static_cast<uint16_t>(pp - p);
  return BIP_RSP_OK;
}

uint8_t bip_xml_img_caps(char* p, uint16_t room, const tBIP_IMAGING_CAPS* r, uint32_t* p_next, uint16_t* p_len) {
  char* pp = p;
  const char* end = p + room;
  *p_len = 0;
  uint8_t pending;
  uint8_t index;
  if (*p_next == 0) {
    Doc doc(&pp, end);
    if (!doc.root("imaging-capabilities").ok()) return BIP_BLD_FAIL;
    // The preferred format belongs to the first body and is never pending. Failure returns 8 with
    // length 0, whether the cause is the record or the room.
    if ((r->flags & BIP_CAPS_PREF_FMT) != 0) {
      char* before = pp;
      if (!doc.tag("preferred-format", true, true).ok() ||
          bip_bld_img_desc_elm(&pp, end, &r->preferred, 0x02) != BIP_RSP_OK) {
        pp = before;
        return BIP_BLD_FAIL;
      }
    }
    // The two flag bits are taken over as they are. Flags 0x07 with both arrays filled give 0x1E:
    // the preferred format bit is dropped, as that element is already written.
    pending = static_cast<uint8_t>((r->flags & (BIP_CAPS_FILTER | BIP_CAPS_DPOF)) |
                                   (r->num_image_fmt != 0 && r->p_image_fmt != nullptr ? kPendVariants : 0) |
                                   (r->num_att_fmt != 0 && r->p_att_fmt != nullptr ? kPendAttach : 0));
    index = 0;
  } else {
    pending = pending_of(*p_next);
    index = index_of(*p_next);
  }
  if (bip_debug()) {
    LogMsg(kBipDebug, "bip_bld_img_caps elems:%x, start:%d, bytes:%d", pending, index,
           static_cast<int>(room_left(pp, end)));
  }
  auto save = [&](uint8_t pend, uint8_t idx) {
    if (bip_debug()) LogMsg(kBipDebug, "bip_bld_img_caps elems:%x, start:%d", pend, idx);
    *p_next = place_of(pend, idx);
    *p_len = static_cast<uint16_t>(pp - p);
    return BIP_RSP_CONTINUE;
  };
  // The sections follow in a fixed order, and each clears its bit when done, so a later call
  // passes over the finished ones and resumes at the first still pending.
  while ((pending & kPendVariants) != 0) {
    if (index >= r->num_image_fmt) {
      pending &= static_cast<uint8_t>(~kPendVariants);
      index = 0;
      break;
    }
    if (room_left(pp, end) < 79) return save(pending, index);
    const int w = write_elm(&pp, end, "image-formats", bip_bld_image_fmt_elm, &r->p_image_fmt[index], 0x02);
    if (w == 1) return save(pending, index);
    if (w == 2) return BIP_BLD_FAIL;
    if (bip_debug()) LogMsg(kBipDebug, "image-formats xx:%d, total:%d", index, r->num_image_fmt);
    ++index;
  }
  while ((pending & kPendAttach) != 0) {
    if (index >= r->num_att_fmt) {
      pending &= static_cast<uint8_t>(~kPendAttach);
      break;
    }
    if (room_left(pp, end) < 80) return save(pending, index);
    const tBIP_ATT_FMT& a = r->p_att_fmt[index];
    const Field type(a.content_type);
    // An entry without a content type is traced and skipped; it does not fail the document, and
    // the index moves on as usual.
    if (type.s[0] == 0) {
      err("content type is required (img-caps:attfmt)");
    } else {
      Doc doc(&pp, end);
      if (!doc.tag("attachment-formats", true, true).attr("content-type", type.s).attr_if("charset", Field(a.charset).s).close_empty().finish()) {
        return save(pending, index);
      }
    }
    if (bip_debug()) LogMsg(kBipDebug, "attachment-formats xx:%d, total:%d", index, r->num_att_fmt);
    ++index;
  }
  if ((pending & BIP_CAPS_FILTER) != 0) {
    // With all four attributes the element is 71 characters long, which the 75 or more bytes left
    // can hold. The saved index is 0 because this section has no list to resume.
    if (room_left(pp, end) <= 74) return save(pending, 0);
    Doc doc(&pp, end);
    doc.tag("filtering-parameters", true, true);
    if (r->filter_created != 0) doc.attr("created", "1");
    if (r->filter_modified != 0) doc.attr("modified", "1");
    if (r->filter_encoding != 0) doc.attr("encoding", "1");
    if (r->filter_pixel != 0) doc.attr("pixel", "1");
    if (!doc.close_empty().finish()) return save(pending, 0);
    pending &= static_cast<uint8_t>(~BIP_CAPS_FILTER);
  }
  if ((pending & BIP_CAPS_DPOF) != 0) {
    // With every option set and a three-digit number of sets the element is 150 characters,
    // exactly the least room accepted here; finish() still sends it to the next body if the
    // builder finds it too long.
    if (room_left(pp, end) <= 149) return save(pending, 0);
    char sets[8];
    Doc doc(&pp, end);
    doc.tag("DPOF-options", true, true);
    if (r->standard_print != 0) doc.attr("standard-print", "1");
    if (r->index_print != 0) doc.attr("index-print", "1");
    if (r->multiple_image_print != 0) doc.attr("multiple-image-print", "1");
    if (r->specific_size_print != 0) doc.attr("specific-size-print", "1");
    if (r->number_sets != 0) doc.attr("number-sets", dec(sets, sizeof sets, r->number_sets));
    if (r->character_stamp != 0) doc.attr("character-stamp", "1");
    if (r->trimming != 0) doc.attr("trimming", "1");
    if (!doc.close_empty().finish()) return save(pending, 0);
    pending &= static_cast<uint8_t>(~BIP_CAPS_DPOF);
  }
  if (bip_debug()) LogMsg(kBipDebug, "elems:%d, bytes so far:%d", pending, static_cast<int>(pp - p));
  Doc doc(&pp, end);
  if (!doc.tag("imaging-capabilities", false, false).finish()) return save(0, 0);
  *p_len = static_cast<uint16_t>(pp - p);
  return BIP_RSP_OK;
}

namespace {

constexpr uint8_t kImgDescriptionHdr = 0x71;

template <typename F>
uint8_t into_header(BT_HDR* p_pkt, F write) {
  // The text is written straight into the packet's free space, so the start call has to come first
  // to give the position and the room.
  uint16_t room = 0;
  uint8_t* p = OBX_AddByteStrStart(p_pkt, &room);
  if (p == nullptr) return BIP_BLD_FAIL;
  uint16_t len = 0;
  const uint8_t r = write(reinterpret_cast<char*>(p), room, &len);
  // Leaves before the header is added, so a failed document adds none to the packet.
  if (r != BIP_RSP_OK) return r;
  // The text already stands at p, so no source pointer is passed, only the length.
  return OBX_AddByteStrHdr(p_pkt, kImgDescriptionHdr, nullptr, len) ? BIP_RSP_OK : BIP_BLD_FAIL;
}

}  // namespace

uint8_t bip_bld_img_descriptor(BT_HDR* p_pkt, const tBIP_IMG_DESC* p_desc, uint8_t options) {
  return into_header(p_pkt, [&](char* p, uint16_t room, uint16_t* len) {
    return bip_xml_img_descriptor(p, room, p_desc, options, len);
  });
}

void bip_bld_img_hdl_desc(BT_HDR* p_pkt, const tBIP_IMG_HDL_DESC* p_desc) {
  // The result is dropped here and in the attachment variant, so a caller is not told when the
  // header could not be added.
  into_header(p_pkt, [&](char* p, uint16_t room, uint16_t* len) { return bip_xml_img_hdl_desc(p, room, p_desc, len); });
}

void bip_bld_att_desc(BT_HDR* p_pkt, const tBIP_ATT_DESC* p_desc) {
  into_header(p_pkt, [&](char* p, uint16_t room, uint16_t* len) { return bip_xml_att_desc(p, room, p_desc, len); });
}
