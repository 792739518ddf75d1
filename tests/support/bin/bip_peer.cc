// The daemon with the imaging layer's test entries, for the imaging system
// tests. It runs hvpd's own start-up; once the device is up it takes
// commands, one a line, from the FIFO named by BIP_PEER_CMD and runs them in
// the protocol task:
//   responder SCN DIR [formats=N]  the imaging responder (image push) on RFCOMM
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
//   status                         one more GetStatus on the open connection
//   pairable                       says yes to every pairing (a display with yes/no)
// Lines go to the file BIP_PEER_OUT: "addr ..", "up", "rp open", "rp put NAME",
// "rp stored NAME n=..", "rp caps", "rp close", "cl registered h=..",
// "cl sdp scn=..", "cl open", "cl progress n=..", "cl put rsp=0x.. handle=..",
// "cl caps n=.. first=.. last=..", "cl closed status=..".
#include <fcntl.h>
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

const char* g_out = nullptr;
const char* g_cmd = nullptr;
tGKI_TIMER_LIST_ENTRY g_up_tle;

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

// --- the responder ------------------------------------------------------------------------

std::string g_dir;
std::string g_name;
bool g_print = false;
uint8_t g_op = 0;
uint8_t g_service_id[16];
int g_part = 0;
void RsCback(uint8_t event, void* p_data, uint8_t status);
int g_formats = 200;
uint32_t g_stored = 0;

// The responder's file glue: plain files, answered at once.
void FsOpen(const char* p_path, uint16_t oflags, uint32_t, uint16_t event, uint8_t) {
  int flags = O_NOFOLLOW | O_CLOEXEC | ((oflags & 0x0001) ? O_WRONLY : O_RDONLY);
  if (oflags & 0x0100) flags |= O_CREAT | O_EXCL;
  const int fd = open(p_path, flags, 0600);
  struct stat st {};
  const uint32_t size = fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
  GOEP_OpenRsp(static_cast<uint32_t>(fd), fd >= 0 ? 0 : 1, size, event);
}
void FsClose(int fd, uint8_t) { close(fd); }
void FsRead(int fd, uint8_t* p, uint16_t len, uint16_t event, uint8_t) {
  const ssize_t n = read(fd, p, len);
  GOEP_ReadRsp(static_cast<uint32_t>(fd), n < 0 ? 1 : n < len ? 4 : 0, static_cast<uint16_t>(n < 0 ? 0 : n), event);
}
void FsWrite(int fd, const uint8_t* p, uint16_t len, uint16_t event, uint8_t) {
  const bool ok = write(fd, p, len) == static_cast<ssize_t>(len);
  if (ok) g_stored += len;
  GOEP_WriteRsp(static_cast<uint32_t>(fd), ok ? 0 : 1, event);
}
void FsSeek(int fd, int32_t off, int16_t origin, uint8_t) { lseek(fd, off, origin); }

// One path element: no separators, no dot names, no control characters.
bool SafeName(const char* p) {
  const std::string s(p);
  if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return true;
}

void RpCback(uint8_t event, void* p_data, uint8_t) {
  switch (event) {
    case BIP_SR_OPEN_EVT:
      Note("rp open");
      break;
    case BIP_SR_PUT_IMG_EVT: {
      g_op = BIP_OP_PUT_IMG;
      const auto* r = static_cast<tBIP_SR_PUT_IMG_REQ*>(p_data);
      g_name = r->name;
      Note("rp put %s", g_name.c_str());
      if (!SafeName(r->name)) {
        tBIP_HDL_RSP refused{"", OBX_RSP_BAD_REQUEST};
        BIP_PutResponse(BIP_HANDLE_RP, BIP_OP_PUT_IMG, &refused);
        break;
      }
      g_stored = 0;
      const std::string path = hvp::root_path(g_dir + "/" + g_name);
      BIP_PutResponse(BIP_HANDLE_RP, BIP_OP_PUT_FILE, path.c_str());
      break;
    }
    case BIP_SR_PUT_DONE_EVT: {
      Note("rp stored %s n=%u", g_name.c_str(), g_stored);
      if (g_op == BIP_OP_START_PRINT) {
        const uint8_t ok = OBX_RSP_OK;
        BIP_PutResponse(BIP_HANDLE_RP, BIP_OP_START_PRINT, &ok);
        tBIP_RS_START rs{};
        rs.p_cback = RsCback;
        rs.service = BIP_SERVICE_REF_OBJ;
        std::memcpy(rs.service_id, g_service_id, 16);
        Note("rs start rc=%d", BIP_ConRefService(&rs));
        break;
      }
      tBIP_HDL_RSP rsp{"1000001", OBX_RSP_OK};
      BIP_PutResponse(BIP_HANDLE_RP, BIP_OP_PUT_IMG, &rsp);
      break;
    }
    case BIP_SR_PRINT_EVT: {
      g_op = BIP_OP_START_PRINT;
      std::memcpy(g_service_id, static_cast<tBIP_SR_SERVICE_ID_REQ*>(p_data)->service_id, 16);
      g_name = "job.dpof";
      g_stored = 0;
      Note("rp print");
      const std::string path = hvp::root_path(g_dir + "/job.dpof");
      BIP_PutResponse(BIP_HANDLE_RP, BIP_OP_PUT_FILE, path.c_str());
      break;
    }
    case BIP_SR_GET_STATUS_EVT: {
      const uint8_t zero = 0;
      BIP_GetResponse(BIP_HANDLE_RP, BIP_OP_GET_STATUS, &zero);
      break;
    }
    case BIP_SR_GET_CAPS_EVT: {
      Note("rp caps");
      std::vector<tBIP_IMG_DESC> fmts(static_cast<size_t>(g_formats));
      for (size_t i = 0; i < fmts.size(); ++i) {
        fmts[i].pixel = {0, 0, static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(60000 - i)};
        fmts[i].size = 4000000000u - static_cast<uint32_t>(i);
        std::strcpy(fmts[i].encoding, "JPEG");
      }
      tBIP_IMAGING_CAPS caps{};
      caps.flags = BIP_CAPS_PREF_FMT;
      caps.preferred = fmts[0];
      caps.p_image_fmt = fmts.data();
      caps.num_image_fmt = static_cast<uint8_t>(fmts.size());
      BIP_GetResponse(BIP_HANDLE_RP, BIP_OP_GET_CAPS, &caps);
      break;
    }
    case BIP_SR_API_ERR_EVT:
      Note("rp error %s", p_data != nullptr ? static_cast<const char*>(p_data) : "");
      break;
    case BIP_SR_CLOSE_EVT:
      Note("rp close");
      break;
    case BIP_SR_START_EVT:
      Note("rp started %d", p_data != nullptr ? *static_cast<uint8_t*>(p_data) : -1);
      break;
    default:
      break;
  }
}

// The responder's secondary client: fetches two parts of the printed image.
void GetPart(uint32_t offset) {
  tBIP_GET_PART_REQ r{};
  r.length = 1000;
  r.offset = offset;
  std::strcpy(r.name, "holiday.jpg");
  const std::string local = hvp::root_path(g_dir + "/part" + std::to_string(offset));
  std::snprintf(r.local, sizeof r.local, "%s", local.c_str());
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
    }
    if (g_formats < 1) g_formats = 1;
    if (g_formats > 255) g_formats = 255;
    BIP_SetFsCbacks(FsOpen, FsClose, FsRead, FsWrite, FsSeek);
    tBIP_RP_START s{};
    s.p_cback = RpCback;
    s.scn = static_cast<uint8_t>(scn);
    s.sup_caps = 1;
    s.sup_ft = g_print ? 0x21 : 0x1;
    s.sup_fns = g_print ? 0x10803 : 0x3;
    std::strcpy(s.service_name, "Imaging");
    Note("responder rc=%d", BIP_StartResponder(&s));
  } else if (cmd == "push") {
    std::string addr;
    int scn = 0;
    in >> addr >> scn >> g_file;
    if (!hvp::test::parse_peer_addr(addr.c_str(), g_peer)) return Note("push bad address");
    g_scn = static_cast<uint8_t>(scn);
    BTA_BicRegister(ClCback, 1);
  } else if (cmd == "print") {
    std::string addr;
    in >> addr >> g_file >> g_img_dir;
    if (!hvp::test::parse_peer_addr(addr.c_str(), g_peer)) return Note("print bad address");
    g_print = true;
    BTA_BicRegister(ClPrintCback, 1);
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
  btm_cb.security_mode = 2;
  btm_cb.devcb.loc_io_caps = 3;
  BTM_SetSecurityLevel(FALSE, "bip_peer", 35, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  BTM_SetSecurityLevel(TRUE, "bip_peer", 35, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  hvp::test::fifo_peer_ready(kCmdClass, RunCmd, g_cmd, Note);
}

}  // namespace

int main(int argc, char** argv) {
  return hvp::test::fifo_peer_main(argc, argv, "bip_peer", "BIP_PEER", &g_out, &g_cmd, &g_up_tle, &OnUp);
}
