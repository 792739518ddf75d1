// HID decoder: one line per HIDP message (DATA reports are not logged).
#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

const char* const hid_str_transaction[] = {"Handshake  ", "Control    ", "????       ", "????       ", "GetReport  ",
                                           "SetReport  ", "GetProtocol", "SetProtocol", "GetIdle    ", "SetIdle    ",
                                           "Data       ", "DataC      ", "Unknown    "};
const int max_hid_transaction = 13;
const char* const hid_str_handshake_result[] = {
    "Success", "Not Ready", "Error Invalid ReportID", "Error Unsupported Request", "Error Invalid Parameter",
    "????",    "????",      "????",                   "????",                      "????",
    "????",    "????",      "????",                   "????",                      "Error Unknown",
    "Error Fatal", "??Unknown??"};
const int max_hid_handshake_res = 17;
const char* const hid_str_control_param[] = {"Noop",         "Hard Reset",           "Soft Reset", "Suspend",
                                             "Exit Suspend", "Virtual Cable Unplug", "??Unknown??"};
const int max_hid_control_param = 7;
const char* const hid_str_proto_type[] = {"Boot Mode", "Report", "??Unknown??"};
const int max_hid_proto_type = 3;
const char* const hid_str_report_type[] = {"Other    ", "Input    ", "Output   ", "Feature  ", "??Unknown"};
const int max_hid_report_type = 5;

namespace {

const char* pick(const char* const* table, int count, int i) { return table[i < count ? i : count - 1]; }

}  // namespace

void RPC_DispHidFrame(BT_HDR* p_buf, uint8_t is_recv, uint8_t channel) {
  if (p_buf == nullptr) return;
  const char* dir = is_recv ? "RECV" : "SENT";
  const char* chan = channel ? "Control" : "Data   ";
  ByteReader r = hvp::disp::packet_reader(p_buf);
  const int len = p_buf->len;
  if (len == 0) {
    say(bt_trace_type(TRACE_LAYER_HID, 2, 0), "%s Zero length %s HID packet", dir, chan);
    return;
  }
  const tBT_TRACE_TYPE hid_trace_type = bt_trace_type(TRACE_LAYER_HID, 2, is_recv ? 6 : 5);
  const uint8_t hdr = r.u8();
  const int type = hdr >> 4;
  const int param = hdr & 0x0F;
  if (type == 10) return;
  Line detail;
  switch (type) {
    case 0:
      detail.add("Result:%s", pick(hid_str_handshake_result, max_hid_handshake_res, param));
      break;
    case 1:
      detail.add("code:%s", pick(hid_str_control_param, max_hid_control_param, param));
      break;
    case 4: {
      detail.add("%s type:%s ", (param & 0x08) ? "buf size follows report ID" : "host allocated buffer",
                 pick(hid_str_report_type, max_hid_report_type, param & 3));
      ByteReader b = r;
      uint8_t id = b.u8();
      if (len > 1 && b.ok()) detail.add("Report ID:%d ", id);
      uint16_t size = b.u16le();
      if (len == 4 && b.ok()) detail.add("BuffSize:%d", size);
      break;
    }
    case 5:
    case 11:
      detail.add("type:%s ", pick(hid_str_report_type, max_hid_report_type, param));
      for (int i = 0; i < 16 && !r.empty(); ++i) detail.add("%02x ", r.u8());
      break;
    case 7:
      detail.add("type:%s", pick(hid_str_proto_type, max_hid_proto_type, param));
      break;
    case 8:
    case 9: {
      uint8_t rate = r.u8();
      if (r.ok()) detail.add("Rate:%d", rate);
      break;
    }
    default:
      break;
  }
  say(hid_trace_type, "HID %s %s - %s %s", chan, dir, pick(hid_str_transaction, max_hid_transaction, type),
      detail.c_str());
}
