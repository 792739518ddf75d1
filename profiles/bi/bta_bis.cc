// The imaging server module: the referenced-objects server, started by the
// imaging client for an advanced-printing connection, and the responder
// (module 15), started by its user's start message. Each hands its peer's
// requests to its user and answers with the files the user names.
#include <cstring>

#include "bip/bip_int.h"
#include "devmgr/btm_api.h"
#include "profiles/bi/bta_bi_int.h"
#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(0, 5, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(0, 5, TRACE_TYPE_EVENT);
// The level only gates logging, so a relaxed load is enough: no other data is ordered by it.
uint8_t level() { return appl_trace_level.load(std::memory_order_relaxed); }

// A block goes from ST_OFF to ST_LISTEN at start, to ST_CONN on the layer's open event and back to
// ST_LISTEN on its close. Only disable or a failed start returns it to ST_OFF.
enum : uint8_t { ST_OFF = 0, ST_LISTEN = 1, ST_CONN = 2 };
constexpr uint8_t kNone = 0xFF;

struct tBTA_BIS_BLK {
  tBTA_BIS_CBACK p_cback;
  // Holds the file size once an open succeeds, which is then the total in read reports. For writes
  // it holds the length of the pending write instead, stored by bta_bis_save_ci.
  uint32_t progress;
  uint16_t evt_base;
  // The layer's event behind the pending file operation, handed back with the call-in. There is
  // one slot per server, so a newer operation replaces the older value.
  uint16_t ci_evt;
  // 0x20 or 0x40 for the referenced-objects server; for the responder, the high half of the user's
  // features. disable picks what to tear down from it.
  uint16_t kind;
  uint8_t bip_handle;
  uint8_t state;
  // Zero means no channel is held; disable relies on this before freeing.
  uint8_t scn;
  uint8_t app_id;
  tBIP_CBACK p_other;  // responder: the layer's events the map does not report
};
// The referenced-objects server's block first, the responder's second.
tBTA_BIS_BLK bta_bis_cb[2];
tBTA_BIS_BLK& is_cb = bta_bis_cb[0];
tBTA_BIS_BLK& rp_cb = bta_bis_cb[1];
const tBTA_SYS_REG bta_bis_reg = {bta_bis_hdl_event, nullptr};

// By BIP server event 0-23: bytes of data kept (kText: a text) and the user event.
constexpr uint16_t kText = 0xFFFF;
struct MapRow {
  uint16_t size;
  uint8_t evt;
};
// The row position is the layer's event number, so rows must not be reordered. For example, event
// 4 keeps no data and becomes BTA_BIS_CLOSE_EVT. Rows with kNone are answered by the module
// itself, passed to p_other, or dropped.
const MapRow kMap[24] = {
    {1, BTA_BIS_ENABLE_EVT}, {sizeof(BD_ADDR), BTA_BIS_OPEN_EVT}, {1, kNone}, {kText, kNone},
    {0, BTA_BIS_CLOSE_EVT}, {0, kNone}, {kText, kNone}, {0, kNone},
    {0, kNone}, {sizeof(tBIP_SR_LIST_REQ), BTA_BIS_GET_LIST_EVT}, {BIP_HANDLE_LEN, BTA_BIS_GET_PROPS_EVT},
    {sizeof(tBIP_SR_IMG_REQ), BTA_BIS_GET_IMG_EVT}, {BIP_HANDLE_LEN, BTA_BIS_GET_THM_EVT},
    {sizeof(tBIP_SR_ATT_REQ), BTA_BIS_GET_ATT_EVT}, {sizeof(tBIP_SR_PART_REQ), BTA_BIS_GET_PART_EVT},
    {BIP_HANDLE_LEN, BTA_BIS_DELETE_EVT}, {1, BTA_BIS_GET_MONITOR_EVT}, {0, kNone},
    {sizeof(tBIP_SR_PUT_IMG_REQ), BTA_BIS_PUT_IMG_EVT}, {BIP_HANDLE_LEN, BTA_BIS_PUT_THM_EVT},
    {sizeof(tBIP_SR_PUT_ATT_REQ), BTA_BIS_PUT_ATT_EVT}, {sizeof(tBIP_SR_DISPLAY_REQ), kNone},
    {sizeof(tBIP_SR_SERVICE_ID_REQ), kNone}, {sizeof(tBIP_SR_SERVICE_ID_REQ), kNone},
};

// The configured capabilities and ServiceIDs.
tBIP_IMG_DESC g_fmts[2] = {{0, {0, 0, 1200, 1200}, "JPEG", 0}, {0, {0, 0, 1200, 1200}, "GIF", 0}};
tBIP_ATT_FMT g_att[2] = {{"text/plain", "iso-8859-1"}, {"audio/basic", ""}};
// The result points at g_fmts and g_att instead of copying them, so both arrays must live as long
// as the capabilities, and the two counts must follow their sizes.
tBIP_IMAGING_CAPS make_caps() {
  tBIP_IMAGING_CAPS c{};
  c.preferred = {0, {0, 0, 640, 680}, "JPEG", 0};
  c.p_image_fmt = g_fmts;
  c.num_image_fmt = 2;
  c.p_att_fmt = g_att;
  c.num_att_fmt = 2;
  c.flags = BIP_CAPS_PREF_FMT | BIP_CAPS_FILTER;
  c.filter_encoding = 1;
  return c;
}
tBIP_IMAGING_CAPS bta_bi_imaging_capabilities = make_caps();
const uint8_t bta_bi_print_service_id[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t bta_bi_archive_service_id[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

}  // namespace

const tBTA_BI_CFG bta_bi_cfg = {&bta_bi_imaging_capabilities, &bta_bi_imaging_capabilities, bta_bi_print_service_id,
                                bta_bi_archive_service_id};
// The pointer itself can be changed. It is read at each use without a null check, so a replacement
// must be complete and applies from the next server start or capabilities request.
const tBTA_BI_CFG* p_bta_bi_cfg = &bta_bi_cfg;

namespace {

// p_data is null or points into this same buffer, behind the header, so it lasts only until the
// framework frees the message.
struct tBTA_BIS_BI_MSG {
  BT_HDR hdr;
  uint8_t bip_evt;
  uint8_t handle;
  uint8_t status;
  uint8_t user_evt;
  void* p_data;
};
struct tBTA_BIS_RSP_MSG {
  BT_HDR hdr;
  uint8_t handle;
  uint8_t op;
  tBIP_FILE_RSP rsp;
};
struct tBTA_BIC_BI_MSG {
  BT_HDR hdr;
  uint8_t bip_evt;
  uint8_t status;
  void* p_data;
};

// The responder's start message (event 0x0F00).
struct tBTA_BIS_RP_MSG {
  BT_HDR hdr;
  tBTA_BIS_RP_START start;
};

// The callback runs synchronously, often with a pointer to a local or to message memory, so the
// user must copy whatever it wants to keep.
void user(tBTA_BIS_BLK* blk, uint8_t event, void* p) {
  if (blk->p_cback != nullptr) blk->p_cback(event, p);
}

// Copies a server event's data into a module message (0x0D17 or 0x0F07).
void post_bi_evt(uint16_t msg_evt, uint8_t bis_handle, uint8_t event, void* p_data, uint8_t status) {
  // kMap has 24 rows, so a higher event must stop here before it indexes the table.
  if (event >= 24) return;
  size_t n = kMap[event].size;
  // A text is measured up to 300 characters, plus one byte for the terminator: "a.jpg" gives 6,
  // and anything over 300 characters gives 301.
  if (n == kText) n = p_data != nullptr ? strnlen(static_cast<const char*>(p_data), 300) + 1 : 0;
  if (p_data == nullptr) n = 0;
  if (n != 0 && kMap[event].size == kText && level() > 4) LogMsg(kEvt, "p: %s", static_cast<const char*>(p_data));
  // Both the header and the data size are rounded up to a multiple of 8, so that the record and
  // whatever follows it start aligned. Six bytes of data, for example, take up 8.
  const size_t head = (sizeof(tBTA_BIS_BI_MSG) + 7) & ~size_t{7};
  const size_t off = (n + 7) & ~size_t{7};
  size_t extra = 0;
  if (event == BIP_SR_GET_IMG_EVT) extra = sizeof(tBIP_IMG_DESC);
  if (event == BIP_SR_DISPLAY_EVT) extra = BIP_HANDLE_LEN;
  auto* m = static_cast<tBTA_BIS_BI_MSG*>(GKI_getbuf(static_cast<uint16_t>(head + off + extra + 8)));
  if (m == nullptr) return;
  // Only the header is cleared; without data, p_data therefore stays null.
  std::memset(m, 0, head);
  m->hdr.event = msg_evt;
  m->bip_evt = event;
  m->handle = bis_handle;
  m->status = status;
  m->user_evt = kMap[event].evt;
  if (n != 0) {
    auto* d = reinterpret_cast<uint8_t*>(m) + head;
    std::memcpy(d, p_data, n);
    // Needed for a text cut at the limit, whose last copied byte is not a terminator.
    if (kMap[event].size == kText) d[n - 1] = 0;
    m->p_data = d;
    if (event == BIP_SR_GET_IMG_EVT) {
      // A plain copy would leave p_desc aimed at the layer's record, which need not outlive this
      // call, while the message is handled later.
      auto* r = reinterpret_cast<tBIP_SR_IMG_REQ*>(d);
      r->p_desc = &r->desc;  // the copy's own descriptor
    } else if (event == BIP_SR_DISPLAY_EVT) {
      auto* r = reinterpret_cast<tBIP_SR_DISPLAY_REQ*>(d);
      char* h = reinterpret_cast<char*>(d + off);
      // At this point the copied p_handle still refers to the sender's memory, so the text is
      // fetched now and placed behind the rounded record. The handle array within the record is
      // the fallback when the pointer is null.
      const char* src = r->p_handle != nullptr ? r->p_handle : r->handle;
      const size_t k = strnlen(src, BIP_HANDLE_LEN - 1);
      std::memcpy(h, src, k);
      h[k] = 0;
      r->p_handle = h;
    }
  }
  bta_sys_sendmsg(m);
}

// The start event is posted twice: first to the client module, which needs the status of the
// server it started, then to this module like every other event.
void bta_bi_is_cback(uint8_t event, void* p_data, uint8_t status) {
  if (level() > 3) LogMsg(kEvt, "bta_bi_is_cback: %d", event);
  if (event == BIP_SR_START_EVT) {
    auto* m = static_cast<tBTA_BIC_BI_MSG*>(GKI_getbuf(sizeof(tBTA_BIC_BI_MSG)));
    if (m != nullptr) {
      std::memset(m, 0, sizeof *m);
      m->hdr.event = BTA_BIC_BI_EVT;
      m->bip_evt = BTA_BIC_IS_STARTED;
      m->status = status;
      bta_sys_sendmsg(m);
    }
  }
  post_bi_evt(BTA_BIS_BI_EVT, BTA_BIS_HANDLE_IS, event, p_data, status);
}

void bta_bi_rp_cback(uint8_t event, void* p_data, uint8_t status) {
  if (level() > 3) LogMsg(kEvt, "bta_bi_rp_cback: %d", event);
  post_bi_evt(BTA_BIS_RP_BI_EVT, BTA_BIS_HANDLE_RP, event, p_data, status);
}

// Stops the layer's service, withdraws the security entry and UUIDs, then frees the channel. It
// does not call the user.
void disable(tBTA_BIS_BLK* blk) {
  if (level() > 3) LogMsg(kEvt, "bta_bis_disable x%x, scn: %d", blk->kind, blk->scn);
  if (blk->kind == 0x20 || blk->kind == 0x40) {
    BIP_StopRefService();
    BTM_SecClrService(36);
    // bta_bis_start_is adds one of these two, 0x111C for an archive and 0x111D for printing; both
    // are removed here without checking which.
    bta_sys_remove_uuid(0x111D);
    bta_sys_remove_uuid(0x111C);
  } else {
    BIP_StopResponder();
    BTM_SecClrService(35);
    bta_sys_remove_uuid(0x111B);
  }
  if (blk->scn != 0) BTM_FreeSCN(blk->scn);
  // Clearing the number keeps a later pass from freeing the same channel again.
  blk->scn = 0;
  blk->state = ST_OFF;
}

void progress(tBTA_BIS_BLK* blk, uint32_t total, uint16_t bytes) {
  tBTA_BIC_PROGRESS p{total, bytes};
  user(blk, BTA_BIS_PROGRESS_EVT, &p);
}

// The responder: the file glue, its block, its record, the layer's start.
void start_rp(const tBTA_BIS_RP_MSG* m) {
  if (level() > 3) LogMsg(kEvt, "bta_bis_start_rp");
  const tBTA_BIS_RP_START& in = m->start;
  bta_bi_install_fs();
  rp_cb = tBTA_BIS_BLK{};
  rp_cb.p_cback = in.p_cback;
  rp_cb.evt_base = 0x0F00;
  // With features 0x00800001, kind becomes 0x0080, sup_ft becomes 0x0001, and the set bit 23
  // selects service class 0x1800 instead of 0x1000.
  rp_cb.kind = static_cast<uint16_t>(in.features >> 16);
  rp_cb.app_id = in.app_id;
  rp_cb.p_other = in.p_other;
  tBIP_RP_START s{};
  s.p_cback = bta_bi_rp_cback;
  s.cod.service = (in.features & (1u << 23)) != 0 ? 0x1800 : 0x1000;
  s.cod_cmd = 2;
  s.sup_fns = in.sup_fns;
  s.sup_caps = in.sup_caps;
  s.sup_ft = static_cast<uint16_t>(in.features & 0xFFFF);
  std::memcpy(s.capacity, in.capacity, sizeof s.capacity);
  std::memcpy(s.service_name, in.service_name, sizeof s.service_name);
  s.service_name[sizeof s.service_name - 1] = 0;
  s.sec_mask = in.sec_mask;
  s.authenticate = in.authenticate;
  s.app_id = in.app_id;
  rp_cb.scn = in.scn != 0 ? in.scn : BTM_AllocateSCN();
  s.scn = rp_cb.scn;
  // Set before the layer is started, because bta_bis_int_event drops server events while the block
  // is ST_OFF.
  rp_cb.state = ST_LISTEN;
  if (BIP_StartResponder(&s) != BIP_SUCCESS) rp_cb.state = ST_OFF;
  bta_sys_add_uuid(0x111B);
  uint8_t h = BTA_BIS_HANDLE_RP;
  user(&rp_cb, BTA_BIS_ENABLE_EVT, &h);
}

}  // namespace

// Prepares the block, then starts the layer's server, and returns false if the layer refuses. The
// caller's p_service_id is optional; when given, it receives 16 bytes even if the start then
// fails.
bool bta_bis_start_is(tBTA_BIS_CBACK p_cback, uint8_t app_id, uint8_t sec_mask, uint8_t op, uint8_t* p_service_id) {
  if (level() > 3) LogMsg(kEvt, "bta_bis_start_is: x%x", op);
  is_cb = tBTA_BIS_BLK{};
  is_cb.p_cback = p_cback;
  is_cb.evt_base = 0x0D10;
  is_cb.scn = BTM_AllocateSCN();
  is_cb.app_id = app_id;
  tBIP_IS_START s{};
  const bool archive = op == BIP_OP_START_ARCHIVE;
  is_cb.kind = archive ? 0x40 : 0x20;
  s.sup_fns = archive ? 0x7E1 : 0x1000;
  std::memcpy(s.service_id, archive ? p_bta_bi_cfg->p_archive_service_id : p_bta_bi_cfg->p_print_service_id, 16);
  if (p_service_id != nullptr) std::memcpy(p_service_id, s.service_id, 16);
  s.service = archive ? BIP_SERVICE_ARCH_OBJ : BIP_SERVICE_REF_OBJ;
  s.scn = is_cb.scn;
  s.p_cback = bta_bi_is_cback;
  // Bit 0 of the mask is removed for this server: 0x03 becomes 0x02.
  s.sec_mask = static_cast<uint8_t>(sec_mask & ~1);
  s.app_id = app_id;
  is_cb.state = ST_LISTEN;
  if (BIP_StartRefService(&s) != BIP_SUCCESS) {
    is_cb.state = ST_OFF;
    return false;
  }
  // Reached only after a successful start, so a refused server never advertises its UUID.
  bta_sys_add_uuid(archive ? 0x111C : 0x111D);
  return true;
}

// Records what a file call-in will need later, since that message does not carry the layer's
// event. The event's role selects the block, and write_len is kept only for writes so that a read
// does not lose its file size.
void bta_bis_save_ci(uint16_t bip_evt, uint32_t write_len, bool is_write) {
  tBTA_BIS_BLK& blk = bip_evt_role(bip_evt) == BIP_ROLE_RP ? rp_cb : is_cb;
  blk.ci_evt = bip_evt;
  if (is_write) blk.progress = write_len;
}

void BTA_BisStartResponder(const tBTA_BIS_RP_START* p_start) {
  if (p_start == nullptr) return;
  // Registration happens once, before the first message, so that the framework has a handler for
  // it. The start itself runs later from that message, which holds a copy of the caller's
  // structure.
  if (bta_sys_is_register(BTA_ID_BIS) == FALSE) bta_sys_register(BTA_ID_BIS, &bta_bis_reg);
  auto* m = static_cast<tBTA_BIS_RP_MSG*>(GKI_getbuf(sizeof(tBTA_BIS_RP_MSG)));
  if (m == nullptr) return;
  std::memset(m, 0, sizeof *m);
  m->hdr.event = BTA_BIS_RP_START_EVT;
  m->start = *p_start;
  bta_sys_sendmsg(m);
}

void BTA_BisGetObjRsp(uint8_t handle, uint8_t op, uint8_t rsp_code, const char* p_name) {
  if (handle != BTA_BIS_HANDLE_IS && handle != BTA_BIS_HANDLE_RP) return;
  auto* m = static_cast<tBTA_BIS_RSP_MSG*>(GKI_getbuf(sizeof(tBTA_BIS_RSP_MSG)));
  if (m == nullptr) return;
  std::memset(m, 0, sizeof *m);
  // The event's high byte is what later leads bta_bis_hdl_event to the right block.
  m->hdr.event = handle == BTA_BIS_HANDLE_RP ? uint16_t{BTA_BIS_RP_RSP_EVT} : uint16_t{BTA_BIS_API_RSP_EVT};
  m->handle = handle;
  m->op = op;
  m->rsp.rsp_code = rsp_code;
  if (p_name != nullptr) {
    // Names are cut at 200 bytes; a null name leaves the field zeroed by the memset.
    const size_t n = strnlen(p_name, 200);
    std::memcpy(m->rsp.local, p_name, n);
  }
  bta_sys_sendmsg(m);
}

void BTA_BisPartialImageRsp(uint8_t handle, uint8_t rsp_code, const char* p_name) {
  BTA_BisGetObjRsp(handle, BIP_OP_GET_PART, rsp_code, p_name);
}

namespace {

// The low four bits select the action, so both servers share one switch: 0x0D17 and 0x0F07 both
// give 7. Every path returns TRUE, which lets the framework free the message.
BOOLEAN bta_bis_int_event(tBTA_BIS_BLK* blk, BT_HDR* p_msg) {
  const uint8_t e = p_msg->event & 0x0F;
  // Call-ins are handled ahead of the state check, so the layer gets its completion even when the
  // block is already off.
  if (e >= 1 && e <= 3) {
    // File call-ins, answered to the layer with the saved event.
    if (e == 3) {
      const auto* m = reinterpret_cast<tBTA_FS_CI_OPEN_EVT*>(p_msg);
      GOEP_OpenRsp(static_cast<uint32_t>(m->fd), m->status, m->file_size, blk->ci_evt);
      if (m->status == BTA_FS_CO_OK) blk->progress = m->file_size;
    } else if (e == 2) {
      const auto* m = reinterpret_cast<tBTA_FS_CI_READ_EVT*>(p_msg);
      GOEP_ReadRsp(static_cast<uint32_t>(m->fd), m->status, m->num_read, blk->ci_evt);
      progress(blk, blk->progress, m->num_read);
    } else {
      const auto* m = reinterpret_cast<tBTA_FS_CI_WRITE_EVT*>(p_msg);
      GOEP_WriteRsp(static_cast<uint32_t>(m->fd), m->status, blk->ci_evt);
      // The write call-in's length comes from bta_bis_save_ci: after a 512-byte write the user
      // sees 512 bytes of an unknown total. 0xFFFFFFFF means there is no length to report.
      if (blk->progress != 0xFFFFFFFF) progress(blk, 0xFFFFFFFF, static_cast<uint16_t>(blk->progress));
    }
    return TRUE;
  }
  if (blk->state == ST_OFF) return TRUE;
  const uint8_t st = blk->state;
  switch (e) {
    case 4:  // disable
      disable(blk);
      break;
    case 5:  // close
      // The state is left alone here; it changes when the layer's close event arrives.
      if (st == ST_CONN) BIP_Close(blk->bip_handle);
      break;
    case 6: {  // the user's answer
      if (st != ST_CONN) break;
      const auto* m = reinterpret_cast<tBTA_BIS_RSP_MSG*>(p_msg);
      if (level() > 3) LogMsg(kEvt, "bta_bis_con_rsp");
      // The layer expects a different argument per operation: the bare name for PutFile, a handle
      // with a code for PutImage and RemoteDisplay. For the rest, bit 7 decides: clear is a get
      // and passes the whole file answer, set is a put and passes only the code.
      if (m->op == BIP_OP_PUT_FILE) {
        BIP_PutResponse(blk->bip_handle, BIP_OP_PUT_FILE, m->rsp.local);
      } else if (m->op == BIP_OP_PUT_IMG || m->op == BIP_OP_REMOTE_DISP) {
        // These answers carry the image handle: the message's name field.
        tBIP_HDL_RSP r{};
        // r starts zeroed and one byte is left uncopied, so the handle stays terminated.
        std::memcpy(r.handle, m->rsp.local, BIP_HANDLE_LEN - 1);
        r.rsp_code = m->rsp.rsp_code;
        BIP_PutResponse(blk->bip_handle, m->op, &r);
      } else if ((m->op & 0x80) == 0) {
        BIP_GetResponse(blk->bip_handle, m->op, &m->rsp);
      } else {
        BIP_PutResponse(blk->bip_handle, m->op, &m->rsp.rsp_code);
      }
      break;
    }
    case 7: {  // a BIP server event
      auto* m = reinterpret_cast<tBTA_BIS_BI_MSG*>(p_msg);
      // While listening, only start and open have an effect; other server events are dropped.
      if (st == ST_LISTEN) {
        if (level() > 3) LogMsg(kEvt, "bta_bis_ls_bi_evt: %d", m->bip_evt);
        if (m->bip_evt == BIP_SR_START_EVT) {
          // This is the layer's own handle, used in later BIP calls. The user is given the
          // module's handle, 3 or 4, instead.
          if (m->p_data != nullptr) blk->bip_handle = *static_cast<uint8_t*>(m->p_data);
          uint8_t h = m->handle;
          user(blk, BTA_BIS_ENABLE_EVT, &h);
        } else if (m->bip_evt == BIP_SR_OPEN_EVT && m->p_data != nullptr) {
          tBTA_BIS_OPEN o{};
          std::memcpy(o.bd_addr, m->p_data, sizeof(BD_ADDR));
          o.service = BIP_CheckService(blk->bip_handle);
          blk->state = ST_CONN;
          user(blk, BTA_BIS_OPEN_EVT, &o);
        }
        break;
      }
      if (level() > 3) {
        LogMsg(kEvt, "bta_bis_con_bi_evt bi_evt:0x%x, evt:%d, bip_handle:0x%x", m->bip_evt, m->user_evt,
               blk->bip_handle);
      }
      if (m->user_evt != kNone) {
        user(blk, m->user_evt, m->p_data);
        // The server keeps running after a disconnect, ready for the next open; only the disable
        // event stops it.
        if (m->user_evt == BTA_BIS_CLOSE_EVT) blk->state = ST_LISTEN;
      } else if (m->bip_evt == BIP_SR_GET_CAPS_EVT) {
        // Answered straight from the configuration, without involving the user.
        const tBIP_IMAGING_CAPS* caps = blk == &rp_cb ? p_bta_bi_cfg->p_rp_caps : p_bta_bi_cfg->p_is_caps;
        BIP_GetResponse(blk->bip_handle, BIP_OP_GET_CAPS, caps);
      } else if (blk == &rp_cb && rp_cb.p_other != nullptr) {
        rp_cb.p_other(m->bip_evt, m->p_data, m->status);
      }
      break;
    }
    default:
      if (level() != 0) LogMsg(kErr, "bta_bis_hdl_event: event 0x%x", p_msg->event);
      break;
  }
  return TRUE;
}

}  // namespace

BOOLEAN bta_bis_hdl_event(BT_HDR* p_msg) {
  // Must be caught first: bta_bis_int_event would drop it while the block is ST_OFF, and has no
  // case for low bits of 0.
  if (p_msg->event == BTA_BIS_RP_START_EVT) {
    start_rp(reinterpret_cast<tBTA_BIS_RP_MSG*>(p_msg));
    return TRUE;
  }
  // 0x0F07 has high byte 15 and goes to the responder; 0x0D17 has 13 and goes to the
  // referenced-objects server.
  return bta_bis_int_event((p_msg->event >> 8) == BTA_ID_BIS ? &rp_cb : &is_cb, p_msg);
}
