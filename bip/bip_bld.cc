// Body documents into a role block's packet: the text builders write into
// the body in place, and a document that needs more bodies keeps a copy of
// its record and its place in the block's XML working area.
#include <cstring>

#include "bip/bip_int.h"

namespace {

// A builder's saved place; the record copy and its arrays follow it.
struct tBIP_BLD_STATE {
  void* p_rec;
  // Position handed back to the text builder on the next call, so the document goes on where the
  // last body stopped.
  uint32_t next;
};

// Carves room for n objects at p and moves p past them. Nothing is checked here: each save
// overload must count every array it places in its total beforehand.
template <class T>
T* place(uint8_t*& p, size_t n) {
  T* t = reinterpret_cast<T*>(p);
  p += n * sizeof(T);
  return t;
}

// Copies the record (and its arrays) behind a saved state; null when no buffer holds it.
tBIP_BLD_STATE* save(const tBIP_IMG_LIST* l) {
  const size_t n = l->p_entries != nullptr ? l->count : 0;
  const size_t total = sizeof(tBIP_BLD_STATE) + sizeof(tBIP_IMG_LIST) + n * sizeof(tBIP_IMG_ENTRY);
  // Tested while the sum is still a size_t, because the cast to uint16_t below would cut a larger
  // total down to a small one.
  if (total > GKI_MAX_BUF_SIZE) return nullptr;
  auto* st = static_cast<tBIP_BLD_STATE*>(GKI_getbuf(static_cast<uint16_t>(total)));
  if (st == nullptr) return nullptr;
  uint8_t* p = reinterpret_cast<uint8_t*>(st + 1);
  auto* c = place<tBIP_IMG_LIST>(p, 1);
  *c = *l;
  // The struct copy brought the caller's array pointer along. It is dropped here so that a record
  // with no entries does not keep pointing at the caller's memory.
  c->p_entries = nullptr;
  if (n != 0) {
    c->p_entries = place<tBIP_IMG_ENTRY>(p, n);
    std::memcpy(c->p_entries, l->p_entries, n * sizeof(tBIP_IMG_ENTRY));
  }
  st->p_rec = c;
  return st;
}

// Same layout idea with two arrays: state, record, variants, then attachments, all in one buffer.
// One free of the working area therefore releases everything. A count whose array pointer is null
// is taken as zero for sizing and copying.
tBIP_BLD_STATE* save(const tBIP_IMG_PROPS* r) {
  const size_t nv = r->p_variant != nullptr ? r->num_variant : 0;
  const size_t na = r->p_attach != nullptr ? r->num_attach : 0;
  const size_t total = sizeof(tBIP_BLD_STATE) + sizeof(tBIP_IMG_PROPS) + nv * sizeof(tBIP_IMG_DESC) +
                       na * sizeof(tBIP_ATTACHMENT);
  if (total > GKI_MAX_BUF_SIZE) return nullptr;
  auto* st = static_cast<tBIP_BLD_STATE*>(GKI_getbuf(static_cast<uint16_t>(total)));
  if (st == nullptr) return nullptr;
  uint8_t* p = reinterpret_cast<uint8_t*>(st + 1);
  auto* c = place<tBIP_IMG_PROPS>(p, 1);
  *c = *r;
  c->p_variant = nullptr;
  c->p_attach = nullptr;
  if (nv != 0) {
    c->p_variant = place<tBIP_IMG_DESC>(p, nv);
    std::memcpy(c->p_variant, r->p_variant, nv * sizeof(tBIP_IMG_DESC));
  }
  if (na != 0) {
    c->p_attach = place<tBIP_ATTACHMENT>(p, na);
    std::memcpy(c->p_attach, r->p_attach, na * sizeof(tBIP_ATTACHMENT));
  }
  st->p_rec = c;
  return st;
}

// The capabilities record is saved with its image formats first and its attachment formats after
// them, both pointers redirected into the new buffer.
tBIP_BLD_STATE* save(const tBIP_IMAGING_CAPS* r) {
  const size_t ni = r->p_image_fmt != nullptr ? r->num_image_fmt : 0;
  const size_t na = r->p_att_fmt != nullptr ? r->num_att_fmt : 0;
  const size_t total =
      sizeof(tBIP_BLD_STATE) + sizeof(tBIP_IMAGING_CAPS) + ni * sizeof(tBIP_IMG_DESC) + na * sizeof(tBIP_ATT_FMT);
  if (total > GKI_MAX_BUF_SIZE) return nullptr;
  auto* st = static_cast<tBIP_BLD_STATE*>(GKI_getbuf(static_cast<uint16_t>(total)));
  if (st == nullptr) return nullptr;
  uint8_t* p = reinterpret_cast<uint8_t*>(st + 1);
  auto* c = place<tBIP_IMAGING_CAPS>(p, 1);
  *c = *r;
  c->p_image_fmt = nullptr;
  c->p_att_fmt = nullptr;
  if (ni != 0) {
    c->p_image_fmt = place<tBIP_IMG_DESC>(p, ni);
    std::memcpy(c->p_image_fmt, r->p_image_fmt, ni * sizeof(tBIP_IMG_DESC));
  }
  if (na != 0) {
    c->p_att_fmt = place<tBIP_ATT_FMT>(p, na);
    std::memcpy(c->p_att_fmt, r->p_att_fmt, na * sizeof(tBIP_ATT_FMT));
  }
  st->p_rec = c;
  return st;
}

// Writes one body of a document. A non-null p_rec starts a document, while a null one resumes the
// copy kept in *p_wa and fails when there is none. BIP_RSP_OK ends the body as the last one and
// frees the working area, BIP_RSP_CONTINUE keeps it for the next call, and other results free it
// and are passed on.
template <class Rec>
uint8_t build(tBIP_PKT_DESC* p_obx, void** p_wa, const Rec* p_rec, bool open_body,
              uint8_t (*text)(char*, uint16_t, const Rec*, uint32_t*, uint16_t*)) {
  if (p_obx == nullptr || p_wa == nullptr || p_obx->p_pkt == nullptr) return BIP_BLD_FAIL;
  auto* st = static_cast<tBIP_BLD_STATE*>(*p_wa);
  uint32_t next = 0;
  if (p_rec != nullptr) {
    // A new document: whatever the working area held is done with.
    GOEP_FreeBuf(p_wa);
    // Without this reset the CONTINUE path would write its position into the buffer just freed.
    st = nullptr;
  } else if (st != nullptr) {
    p_rec = static_cast<const Rec*>(st->p_rec);
    next = st->next;
  } else {
    return BIP_BLD_FAIL;
  }
  uint8_t* p = p_obx->p_start;
  uint16_t room = p_obx->size;
  // Either the body is opened here and OBX_AddBodyStart supplies the room, or the caller has
  // already opened it and left start and size in the descriptor.
  if (open_body) {
    room = 0;
    p = OBX_AddBodyStart(p_obx->p_pkt, &room);
  }
  if (p == nullptr) {
    GOEP_FreeBuf(p_wa);
    return BIP_BLD_FAIL;
  }
  uint16_t len = 0;
  const uint8_t res = text(reinterpret_cast<char*>(p), room, p_rec, &next, &len);
  if (res == BIP_RSP_OK) {
    OBX_AddBodyEnd(p_obx->p_pkt, p, len, TRUE);
    GOEP_FreeBuf(p_wa);
    return res;
  }
  if (res != BIP_RSP_CONTINUE) {
    GOEP_FreeBuf(p_wa);
    return res;
  }
  // The copy is made only at the first CONTINUE, so a document that fits one body costs no buffer.
  // On later rounds st is already set and only its position changes.
  if (st == nullptr) {
    st = save(p_rec);
    if (st == nullptr) return BIP_BLD_FAIL;
    *p_wa = st;
  }
  st->next = next;
  OBX_AddBodyEnd(p_obx->p_pkt, p, len, FALSE);
  return res;
}

}  // namespace

uint8_t bip_bld_img_list(tBIP_PKT_DESC* p_obx, void** p_wa, const tBIP_IMG_LIST* p_list) {
  return build(p_obx, p_wa, p_list, true, bip_xml_img_list);
}

uint8_t bip_bld_img_props(tBIP_PKT_DESC* p_obx, void** p_wa, const tBIP_IMG_PROPS* p_props) {
  return build(p_obx, p_wa, p_props, false, bip_xml_img_props);
}

uint8_t bip_bld_img_caps(tBIP_PKT_DESC* p_obx, void** p_wa, const tBIP_IMAGING_CAPS* p_caps) {
  return build(p_obx, p_wa, p_caps, false, bip_xml_img_caps);
}
