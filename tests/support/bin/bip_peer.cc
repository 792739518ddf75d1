// The daemon with the imaging layer's test entries, for the imaging system
// tests. It runs hvpd's own start-up; once the device is up it takes
// commands, one a line, from the FIFO named by BIP_PEER_CMD and runs them in
// the protocol task:
//   responder SCN DIR [formats=N]  the imaging server module's responder (image
//                                  push) on RFCOMM
//                                  channel SCN: pushed images are stored in DIR
//                                  (under the daemon's root) under their own
//                                  name, one path element; a capabilities
//                                  query is answered with N JPEG formats
//   push ADDR SCN FILE             the imaging client module: connects to the
//                                  responder at ADDR (SCN 0: found by SDP),
//                                  pushes FILE, asks for the capabilities, closes
//   responder SCN DIR print        also offers advanced printing: after a
//                                  StartPrint it connects back to the sender's
//                                  referenced-objects server and fetches 1000
//                                  bytes of DIR's image from offset 0, then
//                                  from offset 6000, and disconnects
//   print ADDR DPOF DIR            advanced printing through the imaging client
//                                  module: sends the DPOF file, serves the
//                                  images of DIR to the printer, and asks for
//                                  the status until the printer is done
//   responder SCN DIR pull         also offers the pull service: one image,
//                                  1000001, which is DIR's holiday.jpg
//   pull ADDR SCN DIR              the imaging client module on the pull service:
//                                  lists the images, fetches the first into
//                                  DIR/pulled.jpg, then 1000009 (not there), closes
//   responder SCN DIR thm          also takes linked thumbnails
//   thumbs                         the responder asks for each pushed image's
//                                  thumbnail, stored as DIR/thumbHANDLE.jpg
//   status                         one more GetStatus on the open connection
//   pairable                       says yes to every pairing (a display with yes/no)
// Lines go to the file BIP_PEER_OUT: "addr ..", "up", "rp enabled h=4 n=..", "rp open", "rp put NAME",
// "rp stored NAME n=..", "rp caps", "rp close", "cl registered h=..",
// "cl sdp scn=..", "cl open", "cl progress n=..", "cl put rsp=0x.. handle=..",
// "cl caps n=.. first=.. last=..", "cl closed status=..".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bip/bip_int.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "platform/root.h"
#include "profiles/bi/bta_bic_api.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kCmdClass = 0x7E00;
constexpr uint16_t kRfcommPsm = 3;

using hvp::test::Note;

// --- the responder ------------------------------------------------------------------------

std::string g_dir;
std::string g_name;
bool g_print = false;
uint8_t g_op = 0;
uint8_t g_service_id[16];
int g_part = 0;
void RsCback(uint8_t event, void* p_data, uint8_t status);
void NoUser(uint8_t, void*) {}
bool g_pull = false;
bool g_thumbs = false;
bool g_thm = false;
int g_formats = 200;
uint32_t g_stored = 0;

// One path element: no separators, no dot names, no control characters.
bool SafeName(const char* p) {
  const std::string s(p);
  if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return true;
}

// The responder's user, through the imaging server module.
int g_enabled = 0;
void RpCback(uint8_t event, void* p_data) {
  switch (event) {
    case BTA_BIS_ENABLE_EVT:
      Note("rp enabled h=%d n=%d", *static_cast<uint8_t*>(p_data), ++g_enabled);
      break;
    case BTA_BIS_OPEN_EVT:
      Note("rp open");
      break;
    case BTA_BIS_PUT_IMG_EVT: {
      g_op = BIP_OP_PUT_IMG;
      const auto* r = static_cast<tBIP_SR_PUT_IMG_REQ*>(p_data);
      g_name = r->name;
      Note("rp put %s", g_name.c_str());
      if (!SafeName(r->name)) {
        BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_PUT_IMG, OBX_RSP_BAD_REQUEST, "");
        break;
      }
      g_stored = 0;
      BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_PUT_FILE, OBX_RSP_OK, (g_dir + "/" + g_name).c_str());
      break;
    }
    case BTA_BIS_PROGRESS_EVT: {
      const auto* pr = static_cast<tBTA_BIC_PROGRESS*>(p_data);
      if (pr->total == 0xFFFFFFFF) g_stored += pr->bytes;
      break;
    }
    case BTA_BIS_PUT_DONE_EVT:
      Note("rp stored %s n=%u", g_name.c_str(), g_stored);
      if (g_op == BIP_OP_START_PRINT) {
        BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_START_PRINT, OBX_RSP_OK, nullptr);
        tBIP_RS_START rs{};
        rs.p_cback = RsCback;
        rs.service = BIP_SERVICE_REF_OBJ;
        std::memcpy(rs.service_id, g_service_id, 16);
        Note("rs start rc=%d", BIP_ConRefService(&rs));
        break;
      }
      if (g_op == BIP_OP_PUT_THM) {
        BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_PUT_THM, OBX_RSP_OK, nullptr);
        break;
      }
      // With "thumbs" the linked thumbnail is asked for (Partial Content).
      BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_PUT_IMG, g_thumbs ? OBX_RSP_PARTIAL_CONTENT : OBX_RSP_OK, "1000001");
      break;
    case BTA_BIS_PUT_THM_EVT: {
      g_op = BIP_OP_PUT_THM;
      g_name = std::string("thumb") + static_cast<const char*>(p_data) + ".jpg";
      Note("rp thumbnail %s", static_cast<const char*>(p_data));
      g_stored = 0;
      BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_PUT_FILE, OBX_RSP_OK, (g_dir + "/" + g_name).c_str());
      break;
    }
    case BTA_BIS_GET_LIST_EVT: {
      // One image, under handle 1000001: DIR's holiday.jpg.
      Note("rp list");
      tBIP_IMG_ENTRY e{"1000001", "20261228T050000Z", ""};
      tBIP_IMG_LIST list{};
      list.count = 1;
      list.p_entries = &e;
      BIP_GetResponse(BIP_HANDLE_RP, BIP_OP_GET_LIST, &list);
      break;
    }
    case BTA_BIS_GET_IMG_EVT: {
      const auto* r = static_cast<tBIP_SR_IMG_REQ*>(p_data);
      Note("rp get %s", r->handle);
      if (std::strcmp(r->handle, "1000001") == 0) {
        BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_GET_IMG, OBX_RSP_OK, (g_dir + "/holiday.jpg").c_str());
      } else {
        BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_GET_IMG, OBX_RSP_NOT_FOUND, nullptr);
      }
      break;
    }
    case BTA_BIS_CLOSE_EVT:
      Note("rp close");
      break;
    default:
      break;
  }
}

// The layer's events the module does not report: StartPrint and GetStatus.
void RpOther(uint8_t event, void* p_data, uint8_t) {
  switch (event) {
    case BIP_SR_PRINT_EVT: {
      g_op = BIP_OP_START_PRINT;
      std::memcpy(g_service_id, static_cast<tBIP_SR_SERVICE_ID_REQ*>(p_data)->service_id, 16);
      g_name = "job.dpof";
      g_stored = 0;
      Note("rp print");
      BIP_PutResponse(BIP_HANDLE_RP, BIP_OP_PUT_FILE, (g_dir + "/job.dpof").c_str());
      break;
    }
    case BIP_SR_GET_STATUS_EVT: {
      const uint8_t zero = 0;
      BIP_GetResponse(BIP_HANDLE_RP, BIP_OP_GET_STATUS, &zero);
      break;
    }
    case BIP_SR_API_ERR_EVT:
      Note("rp error %s", p_data != nullptr ? static_cast<const char*>(p_data) : "");
      break;
    default:
      break;
  }
}

// The capabilities the responder answers: N JPEG formats.
std::vector<tBIP_IMG_DESC> g_fmts;
tBIP_IMAGING_CAPS g_caps;
tBTA_BI_CFG g_cfg;
void SetCaps() {
  g_fmts.assign(static_cast<size_t>(g_formats), tBIP_IMG_DESC{});
  for (size_t i = 0; i < g_fmts.size(); ++i) {
    g_fmts[i].pixel = {0, 0, static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(60000 - i)};
    g_fmts[i].size = 4000000000u - static_cast<uint32_t>(i);
    std::strcpy(g_fmts[i].encoding, "JPEG");
  }
  g_caps = tBIP_IMAGING_CAPS{};
  g_caps.flags = BIP_CAPS_PREF_FMT;
  g_caps.preferred = g_fmts[0];
  g_caps.p_image_fmt = g_fmts.data();
  g_caps.num_image_fmt = static_cast<uint8_t>(g_fmts.size());
  g_cfg = *p_bta_bi_cfg;
  g_cfg.p_rp_caps = &g_caps;
  p_bta_bi_cfg = &g_cfg;
}

// The responder's secondary client: fetches two parts of the printed image.
void GetPart(uint32_t offset) {
  tBIP_GET_PART_REQ r{};
  r.length = 1000;
  r.offset = offset;
  std::strcpy(r.name, "holiday.jpg");
  std::snprintf(r.local, sizeof r.local, "%s/part%u", g_dir.c_str(), offset);
  Note("rs get rc=%d", BIP_GetRequest(BIP_HANDLE_RS, BIP_OP_GET_PART, &r));
}
void RsCback(uint8_t event, void* p_data, uint8_t status) {
  switch (event) {
    case BIP_IP_SDP_RESULT_EVT:
      Note("rs sdp status=%d", status);
      break;
    case BIP_IP_OPEN_EVT:
      Note("rs open status=%d", status);
      if (status == 0) GetPart(0);
      break;
    case BIP_IP_MONITOR_EVT: {
      const auto* d = static_cast<tBIP_IP_PART_DATA*>(p_data);
      Note("rs part len=%u total=%u end=%u status=%d", d->length, d->total, d->end_flag, status);
      break;
    }
    case BIP_IP_GET_DONE_EVT:
      Note("rs done");
      if (++g_part == 1) {
        GetPart(6000);
      } else {
        BIP_DisconRefService();
      }
      break;
    case BIP_IP_API_ERR_EVT:
      Note("rs error %s", p_data != nullptr ? static_cast<const char*>(p_data) : "");
      break;
    case BIP_IP_CLOSE_EVT:
      Note("rs closed");
      break;
    default:
      break;
  }
}

// --- the imaging client module's user ------------------------------------------------------------

BD_ADDR g_peer;
uint8_t g_scn = 0;
std::string g_file;
uint8_t g_h = 0;

void ClCback(uint8_t event, void* p) {
  switch (event) {
    case BTA_BCI_REGISTER_EVT:
      g_h = *static_cast<uint8_t*>(p);
      Note("cl registered h=%d", g_h);
      BTA_BicImagePush(g_h, 0, g_peer, g_scn);
      break;
    case BTA_BIC_SDP_RESULT_EVT:
      Note("cl sdp scn=%d", static_cast<tBTA_BIC_SDP_RESULT*>(p)->p_result->scn);
      break;
    case BTA_BIC_OPEN_EVT: {
      Note("cl open");
      if (g_print) {
        BTA_BicPrintDpof(g_h, g_file.c_str());
        break;
      }
      struct stat st {};
      stat(hvp::root_path(g_file).c_str(), &st);
      tBIP_IMG_DESC desc{static_cast<uint32_t>(st.st_size), {640, 480, 0, 0}, "JPEG", 0};
      BTA_BicPutImage(g_h, g_file.c_str(), &desc);
      break;
    }
    case BTA_BIC_PROGRESS_EVT:
      Note("cl progress n=%u", static_cast<tBTA_BIC_PROGRESS*>(p)->bytes);
      break;
    case BTA_BIC_PUT_RSP_EVT: {
      auto* r = static_cast<tBTA_BIC_PUT_RSP*>(p);
      Note("cl put rsp=0x%x handle=%s", r->rsp_code, r->p_handle != nullptr ? r->p_handle : "");
      if (g_print) {
        BTA_BicGetStatus(g_h);
        break;
      }
      BTA_BicImagingCapabilities(g_h);
      break;
    }
    case BTA_BIC_STATUS_EVT:
      Note("cl status 0x%x", *static_cast<uint8_t*>(p));
      break;
    case BTA_BIC_CAPABILITIES_EVT: {
      auto* c = static_cast<tBIP_IMAGING_CAPS*>(static_cast<tBTA_BIC_XML_HOLDER*>(p)->p_rec);
      const int n = c->num_image_fmt;
      Note("cl caps n=%d first=%u last=%u", n, n > 0 ? c->p_image_fmt[0].pixel.w2 : 0,
           n > 0 ? c->p_image_fmt[n - 1].pixel.w2 : 0);
      BTA_BicClose(g_h);
      break;
    }
    case BTA_BIC_CLOSE_EVT:
      Note("cl closed status=%d", *static_cast<uint8_t*>(p));
      break;
    default:
      break;
  }
}

// The referenced-objects server's user: the images of its folder, by name.
std::string g_img_dir;
void BisCback(uint8_t event, void* p) {
  switch (event) {
    case BTA_BIS_ENABLE_EVT:
      Note("is enabled");
      break;
    case BTA_BIS_OPEN_EVT:
      Note("is open");
      break;
    case BTA_BIS_GET_PART_EVT: {
      const auto* r = static_cast<tBIP_SR_PART_REQ*>(p);
      Note("is get %s len=%u off=%u", r->name, r->length, r->offset);
      if (!SafeName(r->name)) {
        BTA_BisPartialImageRsp(BTA_BIS_HANDLE_IS, OBX_RSP_NOT_FOUND, nullptr);
        break;
      }
      const std::string path = g_img_dir + "/" + r->name;
      BTA_BisPartialImageRsp(BTA_BIS_HANDLE_IS, OBX_RSP_OK, path.c_str());
      break;
    }
    case BTA_BIS_CLOSE_EVT:
      Note("is close");
      break;
    default:
      break;
  }
}

void ClPrintCback(uint8_t event, void* p) {
  if (event == BTA_BCI_REGISTER_EVT) {
    g_h = *static_cast<uint8_t*>(p);
    Note("cl registered h=%d", g_h);
    BTA_BicAdvancedPrint(g_h, 0, g_peer, 0, BisCback);
    return;
  }
  ClCback(event, p);
}

// The imaging client module on the pull service: lists the responder's
// images, fetches the first into DIR/pulled.jpg, then one that is not there.
void ClPullCback(uint8_t event, void* p) {
  switch (event) {
    case BTA_BCI_REGISTER_EVT:
      g_h = *static_cast<uint8_t*>(p);
      Note("cl registered h=%d", g_h);
      BTA_BicOpen(g_h, BIP_SERVICE_PULL, 0, g_peer, g_scn);
      break;
    case BTA_BIC_OPEN_EVT:
      Note("cl open");
      BTA_BicGetImagesList(g_h, 10, 0, 0, nullptr);
      break;
    case BTA_BIC_IMG_LIST_EVT: {
      auto* l = static_cast<tBIP_IP_LIST_DATA*>(static_cast<tBTA_BIC_XML_HOLDER*>(p)->p_rec);
      const std::string first = l->list.count > 0 ? l->list.p_entries[0].handle : "";
      Note("cl list n=%d first=%s", l->list.count, first.c_str());
      BTA_BicGetImage(g_h, first.c_str(), nullptr, (g_file + "/pulled.jpg").c_str());
      break;
    }
    case BTA_BIC_GET_IMG_EVT: {
      const auto* r = static_cast<tBTA_BIC_GET_IMG*>(p);
      Note("cl image len=%u rsp=0x%x", r->length, r->rsp_code);
      if (r->rsp_code == OBX_RSP_OK) {
        BTA_BicGetImage(g_h, "1000009", nullptr, (g_file + "/missing.jpg").c_str());
      } else {
        BTA_BicClose(g_h);
      }
      break;
    }
    case BTA_BIC_PUT_RSP_EVT:
      Note("cl refused rsp=0x%x", static_cast<tBTA_BIC_PUT_RSP*>(p)->rsp_code);
      break;
    case BTA_BIC_CLOSE_EVT:
      Note("cl closed status=%d", *static_cast<uint8_t*>(p));
      break;
    default:
      break;
  }
}

void RunCmd(BT_HDR* p_msg) {
  std::istringstream in(hvp::test::take_cmd_line(p_msg));
  std::string cmd;
  in >> cmd;
  if (cmd == "responder") {
    int scn = 0;
    std::string opt;
    in >> scn >> g_dir;
    while (in >> opt) {
      if (opt.rfind("formats=", 0) == 0) g_formats = std::atoi(opt.c_str() + 8);
      if (opt == "print") g_print = true;
      if (opt == "pull") g_pull = true;
      if (opt == "thm") g_thm = true;
    }
    if (g_formats < 1) g_formats = 1;
    if (g_formats > 255) g_formats = 255;
    SetCaps();
    // The secondary client's file call-ins come back through the imaging client module.
    if (g_print) BTA_BicRegister(NoUser, 2);
    tBTA_BIS_RP_START s{};
    s.p_cback = RpCback;
    s.p_other = RpOther;
    s.scn = static_cast<uint8_t>(scn);
    s.sup_caps = 1;
    s.features = g_print ? 0x21 : g_pull ? 0x11 : 0x1;
    s.sup_fns = g_print ? 0x10803 : g_pull ? 0x1E3 : 0x3;
    if (g_thm) s.sup_fns |= BIP_FN_PUT_THM;
    std::strcpy(s.service_name, "Imaging");
    BTA_BisStartResponder(&s);
  } else if (cmd == "push" || cmd == "pull") {
    std::string addr;
    int scn = 0;
    in >> addr >> scn >> g_file;
    if (!hvp::test::parse_peer_addr(addr.c_str(), g_peer)) return Note("%s bad address", cmd.c_str());
    g_scn = static_cast<uint8_t>(scn);
    BTA_BicRegister(cmd == "push" ? ClCback : ClPullCback, 1);
  } else if (cmd == "print") {
    std::string addr;
    in >> addr >> g_file >> g_img_dir;
    if (!hvp::test::parse_peer_addr(addr.c_str(), g_peer)) return Note("print bad address");
    g_print = true;
    BTA_BicRegister(ClPrintCback, 1);
  } else if (cmd == "thumbs") {
    g_thumbs = true;
  } else if (cmd == "status") {
    BTA_BicGetStatus(g_h);
  } else if (cmd == "pairable") {
    hvp::test::pair_as_display_yes_no();
    Note("pairable");
  } else {
    Note("unknown command [%s]", cmd.c_str());
  }
}

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  // A peer that pairs (the file transfer client does) meets a device with
  // no input and no output that takes every pairing.
  hvp::test::pair_as_display_yes_no();
  btm_cb.security_mode = 2;
  btm_cb.devcb.loc_io_caps = 3;
  BTM_SetSecurityLevel(FALSE, "bip_peer", 35, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  BTM_SetSecurityLevel(TRUE, "bip_peer", 35, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "bip_peer", "BIP_PEER", &OnUp);
}
