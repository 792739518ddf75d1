// Message access server: application parameters, listing entries and event
// reports.
#include <cstring>

#include "obex/obx_api.h"
#include "profiles/mse/bta_ma_int.h"
#include "profiles/mse/bta_mse_api.h"
#include "profiles/mse/bta_mse_int.h"
#include "profiles/sys/bta_fs_api.h"
#include "runtime/gki/byte_io.h"

// Walks the triplets in order and returns a pointer to the first matching value within the header
// bytes; nothing is copied. Null covers a missing or empty header, a truncated triplet met before
// the tag, and an absent tag. A match of length 0 still returns a pointer, so test that and not
// *p_param_len.
uint8_t* bta_mse_read_app_params(BT_HDR* p_pkt, uint8_t tag, uint16_t* p_param_len) {
  BTA_MA_TRACE_EVENT("bta_mse_read_app_params");
  if (p_param_len != nullptr) *p_param_len = 0;
  uint8_t* p_app = nullptr;
  uint16_t app_len = 0;
  if (!OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &p_app, &app_len, 0) || app_len == 0) return nullptr;
  // Triplet by triplet, each by its own length, never past the header.
  hvp::ByteReader r(p_app, app_len);
  while (r.remaining() >= 2) {
    const uint8_t t = r.u8();
    const uint8_t len = r.u8();
    if (!r.has(len)) return nullptr;
    // Tag and length are already consumed, so the offset is the total minus what remains. With two
    // triplets of 3 bytes, app_len is 6; after the second tag and length 1 byte remains, and the
    // value is at offset 5.
    uint8_t* p_value = p_app + (app_len - r.remaining());
    r.skip(len);
    if (t == tag) {
      if (p_param_len != nullptr) *p_param_len = len;
      return p_value;
    }
  }
  return nullptr;
}

namespace {

// The fragment, then the entry's text escaped.
void attr_text(tBTA_MA_STREAM* s, const char* fragment, const char* p_text, size_t room) {
  bta_ma_stream_str(s, fragment);
  // The entry's fixed fields need not be terminated: never read past them.
  char text[BTA_MSE_ML_TEXT_LEN + 1];
  // room is the size of the source field and bounds the scan for a terminator; BTA_MSE_ML_TEXT_LEN
  // bounds the copy. Longer text is cut silently and does not fail the build.
  const size_t n = strnlen(p_text, room < sizeof text - 1 ? room : sizeof text - 1);
  memcpy(text, p_text, n);
  text[n] = '\0';
  bta_ma_stream_xml_str(s, text);
}

// The fragment, then a table's text; a value outside the table fails.
void attr_str(tBTA_MA_STREAM* s, const char* fragment, const char* p_text, bool* p_ok) {
  bta_ma_stream_str(s, fragment);
  // The failure is only recorded: the fragment is already in the stream, and the caller goes on
  // building and reports the error at the end.
  if (p_text == nullptr) {
    *p_ok = false;
    return;
  }
  bta_ma_stream_str(s, p_text);
}

}  // namespace

// *p_size is the capacity on entry and the bytes used on return, also when a value has no table
// text or the stream reports an error; only a null argument leaves it untouched. The handle is
// written whatever parameter_mask says, the other attributes only if their bit is set.
tBTA_MA_STATUS bta_mse_build_msg_listing_obj(const tBTA_MSE_MSG_LISTING_ENTRY* p_entry, uint16_t* p_size,
                                             char* p_buf) {
  if (p_entry == nullptr || p_size == nullptr || p_buf == nullptr) return BTA_MA_STATUS_FAIL;
  memset(p_buf, 0, *p_size);
  tBTA_MA_STREAM s;
  BTA_MaInitMemStream(&s, reinterpret_cast<uint8_t*>(p_buf), *p_size);
  const uint32_t m = p_entry->parameter_mask;
  bool ok = true;
  bta_ma_stream_str(&s, "<msg ");
  // The handle's value is left open. Each later fragment starts with the quote that closes the
  // previous value and ends with the one that opens its own, so attributes can be skipped freely.
  // With only BTA_MA_ML_MASK_READ set, the read fragment closes the handle and the final fragment
  // closes read.
  bta_ma_stream_str(&s, "handle = \"");
  bta_ma_stream_handle(&s, p_entry->msg_handle);
  if (m & BTA_MA_ML_MASK_SUBJECT) attr_text(&s, "\" subject = \"", p_entry->subject, sizeof p_entry->subject);
  if (m & BTA_MA_ML_MASK_DATETIME) attr_text(&s, "\" datetime = \"", p_entry->date_time, sizeof p_entry->date_time);
  if (m & BTA_MA_ML_MASK_SENDER_NAME)
    attr_text(&s, "\" sender_name = \"", p_entry->sender_name, sizeof p_entry->sender_name);
  if (m & BTA_MA_ML_MASK_SENDER_ADDR)
    attr_text(&s, "\" sender_addressing = \"", p_entry->sender_addressing, sizeof p_entry->sender_addressing);
  if (m & BTA_MA_ML_MASK_REPLYTO_ADDR)
    attr_text(&s, "\" replyto_addressing = \"", p_entry->replyto_addressing, sizeof p_entry->replyto_addressing);
  if (m & BTA_MA_ML_MASK_RECIPIENT_NAME)
    attr_text(&s, "\" recipient_name = \"", p_entry->recipient_name, sizeof p_entry->recipient_name);
  if (m & BTA_MA_ML_MASK_RECIPIENT_ADDR)
    attr_text(&s, "\" recipient_addressing = \"", p_entry->recipient_addressing,
              sizeof p_entry->recipient_addressing);
  if (m & BTA_MA_ML_MASK_TYPE) attr_str(&s, "\" type = \"", bta_ma_msg_typ_to_string(p_entry->type), &ok);
  if (m & BTA_MA_ML_MASK_SIZE) {
    bta_ma_stream_str(&s, "\" size = \"");
    bta_ma_stream_value(&s, p_entry->org_msg_size);
  }
  if (m & BTA_MA_ML_MASK_TEXT) {
    bta_ma_stream_str(&s, "\" text = \"");
    bta_ma_stream_boolean_yes_no(&s, p_entry->text);
  }
  if (m & BTA_MA_ML_MASK_RECEPTION_STATUS)
    attr_str(&s, "\" reception_status = \"", bta_ma_rcv_status_to_string(p_entry->reception_status), &ok);
  if (m & BTA_MA_ML_MASK_ATTACHMENT_SIZE) {
    bta_ma_stream_str(&s, "\" attachment_size = \"");
    bta_ma_stream_value(&s, p_entry->attachment_size);
  }
  const struct {
    uint32_t bit;
    const char* fragment;
    uint8_t flag;
  } flags[] = {{BTA_MA_ML_MASK_PRIORITY, "\" priority = \"", p_entry->high_priority},
               {BTA_MA_ML_MASK_READ, "\" read = \"", p_entry->read},
               {BTA_MA_ML_MASK_SENT, "\" sent = \"", p_entry->sent},
               {BTA_MA_ML_MASK_PROTECTED, "\" protected = \"", p_entry->is_protected}};
  for (const auto& f : flags) {
    if ((m & f.bit) == 0) continue;
    bta_ma_stream_str(&s, f.fragment);
    bta_ma_stream_boolean_yes_no(&s, f.flag);
  }
  bta_ma_stream_str(&s, "\"/> ");
  *p_size = bta_ma_stream_used_size(&s);
  return ok && bta_ma_stream_ok(&s) ? BTA_MA_STATUS_OK : BTA_MA_STATUS_FAIL;
}

// Chains quotes between fragments as the listing entry does, and *p_len likewise goes from
// capacity to bytes used. A null handle is no error: the attribute is then written with an empty
// value.
tBTA_MA_STATUS bta_mse_build_map_event_rpt_obj(tBTA_MA_EVT_TYPE notif_type, const tBTA_MA_MSG_HANDLE handle,
                                               const char* p_folder, const char* p_old_folder,
                                               tBTA_MA_MSG_TYPE msg_typ, uint16_t* p_len, uint8_t* p_buffer) {
  if (p_len == nullptr || p_buffer == nullptr) return BTA_MA_STATUS_FAIL;
  memset(p_buffer, 0, *p_len);
  tBTA_MA_STREAM s;
  BTA_MaInitMemStream(&s, p_buffer, *p_len);
  bool ok = true;
  attr_str(&s, "<MAP-event-report version=\"1.0\">\n<event type = \"", bta_ma_evt_typ_to_string(notif_type), &ok);
  // The two memory events concern no single message, so they carry just the type; handle, folders
  // and msg_typ are ignored, even a msg_typ that has no text.
  if (notif_type != BTA_MA_EVT_TYPE_MEMORY_FULL && notif_type != BTA_MA_EVT_TYPE_MEMORY_AVAILABLE) {
    bta_ma_stream_str(&s, "\" handle = \"");
    if (handle != nullptr) bta_ma_stream_handle(&s, handle);
    // A null or empty folder drops the attribute. Folder names are free text, hence the XML writer
    // instead of the plain one.
    if (p_folder != nullptr && *p_folder != '\0') {
      bta_ma_stream_str(&s, "\" folder = \"");
      bta_ma_stream_xml_str(&s, p_folder);
    }
    if (notif_type == BTA_MA_EVT_TYPE_MSG_SHIFT && p_old_folder != nullptr && *p_old_folder != '\0') {
      bta_ma_stream_str(&s, "\" old_folder = \"");
      bta_ma_stream_xml_str(&s, p_old_folder);
    }
    attr_str(&s, "\" msg_type = \"", bta_ma_msg_typ_to_string(msg_typ), &ok);
  }
  bta_ma_stream_str(&s, "\" />\n</MAP-event-report>");
  *p_len = bta_ma_stream_used_size(&s);
  return ok && bta_ma_stream_ok(&s) ? BTA_MA_STATUS_OK : BTA_MA_STATUS_FAIL;
}

// ---- look-ups over the module's tables ----

BOOLEAN bta_mse_find_avail_mas_inst_cb_idx(uint8_t* p_idx) {
  // Gives the lowest free slot without claiming it: until in_use is set, the next call returns the
  // same index. *p_idx is written only on success.
  for (uint8_t i = 0; i < BTA_MSE_NUM_INST; ++i) {
    if (!bta_mse_cb.scb[i].in_use) {
      *p_idx = i;
      BTA_MA_TRACE_EVENT("bta_mse_find_avail_mas_inst_cb_idx found=1 inst_idx=%d", i);
      return TRUE;
    }
  }
  BTA_MA_TRACE_EVENT("bta_mse_find_avail_mas_inst_cb_idx found=0");
  return FALSE;
}

BOOLEAN bta_mse_is_a_duplicate_id(uint8_t mas_inst_id) {
  uint8_t idx = 0;
  return bta_mse_find_mas_inst_id_match_cb_idx(mas_inst_id, &idx);
}

BOOLEAN bta_mse_find_mas_inst_id_match_cb_idx(uint8_t mas_inst_id, uint8_t* p_idx) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_INST; ++i) {
    // A free slot is ruled out first; otherwise a zeroed one would match an id of 0.
    if (bta_mse_cb.scb[i].in_use && bta_mse_cb.scb[i].mas_inst_id == mas_inst_id) {
      *p_idx = i;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN bta_mse_find_handle_match_mas_inst_cb_idx(tOBX_HANDLE obx_handle, uint8_t* p_idx) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_INST; ++i) {
    // A connect event carries the server handle's low byte.
    if (bta_mse_cb.scb[i].in_use && (bta_mse_cb.scb[i].obx_handle & 0xFF) == obx_handle) {
      *p_idx = i;
      return TRUE;
    }
  }
  return FALSE;
}

// Picks the first listening session and makes sure it has a path buffer before reporting it. The
// state is not changed here, so repeated calls give the same index until the session leaves that
// state.
BOOLEAN bta_mse_find_avail_mas_sess_cb_idx(tBTA_MSE_MA_CB* p_scb, uint8_t* p_idx) {
  for (uint8_t j = 0; j < BTA_MSE_NUM_SESS; ++j) {
    tBTA_MSE_MA_SESS_CB& c = p_scb->sess_cb[j];
    if (c.state != BTA_MSE_MA_LISTEN_ST) continue;
    // Allocated on first use and kept for later calls while p_path stays set; the extra byte is
    // for the terminator. If allocation fails, later sessions are not tried.
    if (c.p_path == nullptr) c.p_path = static_cast<char*>(bta_ma_bmsg_alloc(p_bta_fs_cfg->max_path_len + 1u));
    if (c.p_path == nullptr) return FALSE;
    *p_idx = j;
    BTA_MA_TRACE_EVENT("bta_mse_find_avail_mas_sess_cb_idx found=1 sess_idx=%d", j);
    return TRUE;
  }
  BTA_MA_TRACE_EVENT("bta_mse_find_avail_mas_sess_cb_idx found=0");
  return FALSE;
}

BOOLEAN bta_mse_find_mas_sess_cb_idx(tBTA_MSE_MA_CB* p_scb, tOBX_HANDLE mas_session_id, uint8_t* p_idx) {
  for (uint8_t j = 0; j < BTA_MSE_NUM_SESS; ++j) {
    const tBTA_MSE_MA_SESS_CB& c = p_scb->sess_cb[j];
    if (c.state != BTA_MSE_MA_LISTEN_ST && c.obx_handle == mas_session_id) {
      *p_idx = j;
      return TRUE;
    }
  }
  return FALSE;
}

// For callers that know just the session handle: the first match wins, and both indexes are
// written or neither.
BOOLEAN bta_mse_find_sess_id_match_ma_cb_indexes(tOBX_HANDLE mas_session_id, uint8_t* p_inst_idx,
                                                 uint8_t* p_sess_idx) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_INST; ++i) {
    if (!bta_mse_cb.scb[i].in_use) continue;
    for (uint8_t j = 0; j < BTA_MSE_NUM_SESS; ++j) {
      if (bta_mse_cb.scb[i].sess_cb[j].obx_handle == mas_session_id) {
        *p_inst_idx = i;
        *p_sess_idx = j;
        BTA_MA_TRACE_EVENT("bta_mse_find_sess_id_match_ma_cb_indexes inst_idx=%d sess_idx=%d", i, j);
        return TRUE;
      }
    }
  }
  return FALSE;
}

BOOLEAN bta_mse_find_bd_addr_match_sess_cb_idx(const BD_ADDR bd_addr, tBTA_MSE_MA_CB* p_scb, uint8_t* p_idx) {
  for (uint8_t j = 0; j < BTA_MSE_NUM_SESS; ++j) {
    const tBTA_MSE_MA_SESS_CB& c = p_scb->sess_cb[j];
    // Only a connected session is compared, so an address still stored in a session in another
    // state does not match.
    if (c.state == BTA_MSE_MA_CONN_ST && memcmp(c.bd_addr, bd_addr, BD_ADDR_LEN) == 0) {
      *p_idx = j;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN bta_mse_find_avail_pm_cb_idx(uint8_t* p_idx) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
    if (!bta_mse_cb.pcb[i].in_use) {
      *p_idx = i;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN bta_mse_find_pm_cb_index(const BD_ADDR bd_addr, uint8_t* p_idx) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
    if (bta_mse_cb.pcb[i].in_use && memcmp(bta_mse_cb.pcb[i].bd_addr, bd_addr, BD_ADDR_LEN) == 0) {
      *p_idx = i;
      return TRUE;
    }
  }
  return FALSE;
}

// Goes from the session handle to the session that holds it, then looks for the MN block with that
// session's bd_addr; the peer address is the link between the two.
BOOLEAN bta_mse_find_sess_id_match_mn_cb_index(tOBX_HANDLE mas_session_id, uint8_t* p_idx) {
  uint8_t inst_idx = 0, sess_idx = 0;
  if (!bta_mse_find_sess_id_match_ma_cb_indexes(mas_session_id, &inst_idx, &sess_idx)) return FALSE;
  return bta_mse_find_bd_addr_match_mn_cb_index(bta_mse_cb.scb[inst_idx].sess_cb[sess_idx].bd_addr, p_idx);
}

// ---- what the machines and the dispatcher do with events nobody takes ----

void bta_mse_discard_data(uint16_t event, BT_HDR* p_msg) {
  // The range test must precede the cast, since only events from connect to set path are treated
  // as tBTA_MSE_OBX_EVT. It compares event values, so a new event numbered between the two must
  // use that layout.
  if (p_msg == nullptr || event < BTA_MSE_MA_OBX_CONN_EVT || event > BTA_MSE_MA_OBX_SETPATH_EVT) return;
  auto* p = reinterpret_cast<tBTA_MSE_OBX_EVT*>(p_msg);
  if (p->p_pkt != nullptr) GKI_freebuf(p->p_pkt);
  // Cleared so that a second pass over the same message does not free the packet again. The
  // message itself is not freed here.
  p->p_pkt = nullptr;
}

void bta_mse_ignore_obx(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_ignore_obx inst idx=%d sess idx=%d", inst_idx, sess_idx);
  if (p_msg != nullptr) bta_mse_discard_data(p_msg->event, p_msg);
}
