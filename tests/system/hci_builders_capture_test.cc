// The command builders as another decoder reads them: a sample of builders
// runs in the real protocol task, the commands go through the queue and the
// transport task onto a pty to the fake controller, and tshark decodes both
// the daemon's own btsnoop capture and the fake's recording. Addresses, class
// of device, LAPs, masks and maps must come out with the values the stack
// holds (most significant byte first in memory, reversed on the wire).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "decoders/disp.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sandbox.h"
#include "tests/support/tshark_check.h"

namespace {

namespace fs = std::filesystem;
using hvp::test::milliseconds;
using hvp::test::VendorRig;

const BD_ADDR kPeer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
const BD_ADDR kPeer2 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const LINK_KEY kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const LINK_KEY kKey2 = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                        0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
// Phone / smartphone with the telephony, object transfer, capturing and
// networking service bits.
const DEV_CLASS kCod = {0x5A, 0x02, 0x0C};
const LAP kGiac = {0x9E, 0x8B, 0x33};
const LAP kLiac = {0x9E, 0x8B, 0x00};
// Inquiry Complete, Disconnection Complete and Hardware Error only.
const uint8_t kEventMask[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x11};
const uint8_t kCodFilter[6] = {0x5A, 0x02, 0x0C, 0x00, 0x1F, 0x00};
const uint8_t kAddrFilter[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02};
const uint8_t kName[] = "hvpd builder";
const uint8_t kPin[4] = {'1', '2', '3', '4'};
const uint8_t kVendorParams[5] = {0x00, 0x5D, 0x08, 0x00, 0x10};

void vsc_cb(tBTM_VSC_CMPL*) {}

// A field and the value tshark gives it (several occurrences joined by ',').
struct Field {
  std::string name;
  std::string value;
};

// One command and what tshark must decode in it.
struct Row {
  const char* builder;
  std::string opcode;  // as tshark prints bthci_cmd.opcode
  std::string info;    // part of the Info column
  std::vector<Field> fields;
  bool secret = false; // the daemon's capture zeroes the secret; see the fake's
};

std::vector<Row> rows() {
  return {
      {"write_dev_class", "0x0c24", "Write Class of Device",
       {{"btcommon.cod.major_device_class", "0x0002"},  // Phone
        {"btcommon.cod.minor_device_class", "0x03"},  // Smartphone
        {"btcommon.cod.major_service_classes.telephony", "1"},
        {"btcommon.cod.major_service_classes.object_transfer", "1"},
        {"btcommon.cod.major_service_classes.capturing", "1"},
        {"btcommon.cod.major_service_classes.networking", "1"},
        {"btcommon.cod.major_service_classes.audio", "0"},
        {"btcommon.cod.major_service_classes.rendering", "0"}}},
      {"change_name", "0x0c13", "Change Local Name", {{"bthci_cmd.device_name", "hvpd builder"}}},
      {"set_event_mask", "0x0c01", "Set Event Mask",
       {{"bthci_cmd.evt_mask_00", "0x01"},
        {"bthci_cmd.evt_mask_04", "0x01"},
        {"bthci_cmd.evt_mask_17", "0x01"},
        {"bthci_cmd.evt_mask_01", "0x00"},
        {"bthci_cmd.evt_mask_27", "0x00"},
        {"bthci_cmd.evt_mask_62", "0x00"}}},
      {"inquiry", "0x0401", "Inquiry",
       {{"bthci_cmd.lap", "0x9e8b33"}, {"bthci_cmd.inq_length", "8"}, {"bthci_cmd.num_responses", "5"}}},
      {"write_cur_iac_lap", "0x0c3a", "Write Current IAC LAP",
       {{"bthci_cmd.num_curr_iac", "2"}, {"bthci_cmd.num_iac_lap", "0x9e8b33,0x9e8b00"}}},
      {"create_conn", "0x0405", "Create Connection",
       {{"bthci_cmd.bd_addr", "00:1a:7d:da:71:13"},
        {"bthci_cmd.clock_offset", "0x1234"},
        {"bthci_cmd.allow_role_switch", "0x01"}}},
      {"link_key_req_reply", "0x040b", "Link Key Request Reply",
       {{"bthci_cmd.bd_addr", "00:1a:7d:da:71:13"}, {"bthci_cmd.link_key", "ffeeddccbbaa99887766554433221100"}},
       true},
      {"pin_code_req_reply", "0x040d", "PIN Code Request Reply",
       {{"bthci_cmd.bd_addr", "11:22:33:44:55:66"},
        {"bthci_cmd.pin_code_length", "4"},
        {"bthci_cmd.pin_code", "1234"}},
       true},
      {"write_stored_key", "0x0c11", "Write Stored Link Key",
       {{"bthci_cmd.num_link_keys", "2"},
        {"bthci_cmd.bd_addr", "00:1a:7d:da:71:13,11:22:33:44:55:66"},
        {"bthci_cmd.link_key", "ffeeddccbbaa99887766554433221100,0f1e2d3c4b5a69788796a5b4c3d2e1f0"}},
       true},
      {"user_conf_reply(no)", "0x042d", "User Confirmation Request Negative Reply",
       {{"bthci_cmd.bd_addr", "11:22:33:44:55:66"}}},
      {"set_event_filter(class)", "0x0c05", "Set Event Filter",
       {{"bthci_cmd.filter_type", "0x01"},
        {"bthci_cmd.filter_condition_type", "0x01"},
        {"btcommon.cod.major_device_class", "0x0002"},
        {"bthci_cmd.class_of_device_mask.major_device_class", "0x001f"}}},
      {"set_event_filter(address)", "0x0c05", "Set Event Filter",
       {{"bthci_cmd.filter_type", "0x02"},
        {"bthci_cmd.filter_condition_type", "0x02"},
        {"bthci_cmd.bd_addr", "11:22:33:44:55:66"},
        {"bthci_cmd.auto_accept_flag", "0x02"}}},
      {"set_afh_channels(20, 40)", "0x0c3f", "Set AFH Host Channel Classification", {}},
      {"write_scan_enable", "0x0c1a", "Write Scan Enable", {{"bthci_cmd.scan_enable", "0x03"}}},
      {"write_page_tout", "0x0c18", "Write Page Timeout", {{"bthci_cmd.timeout", "8192"}}},
      {"sniff_mode", "0x0803", "Sniff Mode",
       {{"bthci_cmd.connection_handle", "0x0042"},
        {"bthci_cmd.sniff_max_int", "800"},
        {"bthci_cmd.sniff_min_int", "400"},
        {"bthci_cmd.sniff_attempt", "4"}}},
      {"write_ext_inquiry_response", "0x0c52", "Write Extended Inquiry Response",
       {{"bthci_cmd.fec_required", "1"},
        {"btcommon.eir_ad.entry.device_name", "hvpd"},
        {"btcommon.eir_ad.entry.uuid_16", "0x110a,0x111f"}}},
      {"vendor_spec_cmd", "0xfc4d", "Vendor",
       {{"bthci_cmd.opcode.ogf", "0x003f"}, {"bthci_cmd.opcode.ocf", "0x004d"}}},
  };
}

// Calls the builders of rows(), in that order, in the protocol task.
void build_all() {
  EXPECT_TRUE(btsnd_hcic_write_dev_class(kCod));
  EXPECT_TRUE(btsnd_hcic_change_name(kName));
  EXPECT_TRUE(btsnd_hcic_set_event_mask(0, kEventMask));
  EXPECT_TRUE(btsnd_hcic_inquiry(kGiac, 8, 5));
  const LAP laps[2] = {{kGiac[0], kGiac[1], kGiac[2]}, {kLiac[0], kLiac[1], kLiac[2]}};
  EXPECT_TRUE(btsnd_hcic_write_cur_iac_lap(2, laps));
  EXPECT_TRUE(btsnd_hcic_create_conn(kPeer, 0xCC18, 1, 0, 0x1234, 1));
  EXPECT_TRUE(btsnd_hcic_link_key_req_reply(kPeer, kKey));
  EXPECT_TRUE(btsnd_hcic_pin_code_req_reply(kPeer2, 4, kPin));
  const BD_ADDR addrs[2] = {{kPeer[0], kPeer[1], kPeer[2], kPeer[3], kPeer[4], kPeer[5]},
                            {kPeer2[0], kPeer2[1], kPeer2[2], kPeer2[3], kPeer2[4], kPeer2[5]}};
  LINK_KEY keys[2];
  std::memcpy(keys[0], kKey, sizeof(LINK_KEY));
  std::memcpy(keys[1], kKey2, sizeof(LINK_KEY));
  EXPECT_TRUE(btsnd_hcic_write_stored_key(2, addrs, keys));
  EXPECT_TRUE(btsnd_hcic_user_conf_reply(kPeer2, FALSE));
  EXPECT_TRUE(btsnd_hcic_set_event_filter(1, 1, kCodFilter, sizeof kCodFilter));
  EXPECT_TRUE(btsnd_hcic_set_event_filter(2, 2, kAddrFilter, sizeof kAddrFilter));
  EXPECT_TRUE(btsnd_hcic_set_afh_channels(20, 40));
  EXPECT_TRUE(btsnd_hcic_write_scan_enable(3));
  EXPECT_TRUE(btsnd_hcic_write_page_tout(0x2000));
  EXPECT_TRUE(btsnd_hcic_sniff_mode(0x0042, 800, 400, 4, 1));
  // The caller's buffer with the EIR data in place: the complete name and
  // two 16-bit service classes (A2DP sink, hands-free gateway), zero-padded.
  auto* p_eir = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + HCIC_EXT_INQ_RESP_DATA_OFFSET + 240));
  ASSERT_NE(p_eir, nullptr);
  p_eir->offset = 0;
  uint8_t* eir = bt_hdr_data(p_eir) + HCIC_EXT_INQ_RESP_DATA_OFFSET;
  std::memset(eir, 0, HCI_EXT_INQ_RESPONSE_LEN);
  const uint8_t entries[] = {0x05, 0x09, 'h', 'v', 'p', 'd', 0x05, 0x03, 0x0A, 0x11, 0x1F, 0x11};
  std::memcpy(eir, entries, sizeof entries);
  EXPECT_TRUE(btsnd_hcic_write_ext_inquiry_response(p_eir, 1));
  const size_t size = sizeof(BT_HDR) + HCIC_VSC_CBACK_SIZE + HCIC_PREAMBLE_SIZE + sizeof kVendorParams;
  auto* p_vsc = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(size)));
  ASSERT_NE(p_vsc, nullptr);
  EXPECT_TRUE(btsnd_hcic_vendor_spec_cmd(p_vsc, 0x4D, sizeof kVendorParams, kVendorParams, vsc_cb));

  // An L2CAP echo request with two data bytes on handle 0x042, first
  // automatically flushable fragment, behind the ACL header the builder adds.
  const uint8_t l2cap[10] = {0x06, 0x00, 0x01, 0x00, 0x08, 0x01, 0x02, 0x00, 'h', 'v'};
  auto* p_acl = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 16 + sizeof l2cap));
  ASSERT_NE(p_acl, nullptr);
  p_acl->offset = 16;
  p_acl->len = sizeof l2cap;
  p_acl->layer_specific = 0;
  std::memcpy(bt_hdr_data(p_acl), l2cap, sizeof l2cap);
  EXPECT_TRUE(btsnd_hcic_data(p_acl, sizeof l2cap, 0x0042, 2, 0));
}

std::string capture_in(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".cfa") return e.path().string();
  }
  return {};
}

// All command frames of a capture: per frame the opcode, the info column and
// every field of the rows, as tshark gives them.
struct Decoded {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> frames;
  std::string at(size_t frame, const std::string& field) const {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == field) return i < frames[frame].size() ? frames[frame][i] : "";
    }
    return "?";
  }
};

Decoded decode_commands(const std::string& cap, const std::vector<Row>& table) {
  Decoded d;
  d.names = {"bthci_cmd.opcode", "_ws.col.Info"};
  for (const Row& r : table) {
    for (const Field& f : r.fields) {
      if (std::find(d.names.begin(), d.names.end(), f.name) == d.names.end()) d.names.push_back(f.name);
    }
  }
  std::string err;
  d.frames = hvp::test::capture_fields(cap, d.names, "bthci_cmd", &err);
  EXPECT_TRUE(err.empty()) << err;
  return d;
}

// Checks the frames of one capture against the table: they come in the
// table's order (nothing else is sent here).
void check_rows(const Decoded& d, const std::vector<Row>& table, bool zeroed_secrets, const std::string& what) {
  ASSERT_EQ(d.frames.size(), table.size()) << what;
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& r = table[i];
    SCOPED_TRACE(what + ": " + r.builder);
    EXPECT_EQ(d.at(i, "bthci_cmd.opcode"), r.opcode);
    EXPECT_NE(d.at(i, "_ws.col.Info").find(r.info), std::string::npos) << d.at(i, "_ws.col.Info");
    for (const Field& f : r.fields) {
      std::string want = f.value;
      if (zeroed_secrets && r.secret && (f.name == "bthci_cmd.link_key" || f.name == "bthci_cmd.pin_code")) {
        // The daemon's capture keeps the layout and zeroes the secret.
        if (f.name == "bthci_cmd.pin_code") {
          want = "";
        } else {
          std::string z;
          for (char c : want) z += c == ',' ? ',' : '0';
          want = z;
        }
      }
      EXPECT_EQ(d.at(i, f.name), want) << f.name;
    }
  }
}

TEST(HciBuildersCapture, TsharkDecodesWhatTheBuildersSent) {
  VendorRig rig(hvp::test::FakeControllerOptions{}, /*with_vendor=*/false);
  ASSERT_TRUE(rig.fc().ok()) << rig.fc().error();
  const std::string card = rig.path("/mnt/sdcard");
  fs::create_directories(card);
  ASSERT_TRUE(rig.start()) << rig.fc().error();
  ASSERT_EQ(DispBtSnoopOpen(), 1);

  const std::vector<Row> table = rows();
  ASSERT_TRUE(rig.in_btu(build_all));
  // Every command answered (one at a time) and the ACL packet written.
  ASSERT_TRUE(hvp::test::eventually(
      [&] {
        size_t cmds = 0, acl = 0;
        for (const auto& p : rig.fc().received()) {
          cmds += p.type == hvp::test::h4::kCommand;
          acl += p.type == hvp::test::h4::kAcl;
        }
        return cmds == table.size() && acl == 1;
      },
      milliseconds(10000)))
      << rig.fc().describe();
  ASSERT_TRUE(rig.fc().wait_idle(milliseconds(2000)));
  // The answer of the last command has reached the daemon's capture.
  ASSERT_TRUE(hvp::test::eventually([&] {
    bool idle = false;
    rig.in_btu([&] { idle = btu_cb.hci_cmd_cb[0].cmd_cmpl_q.count == 0; });
    return idle;
  }));
  ASSERT_EQ(DispBtSnoopClose(), 1);
  rig.stop();

  const std::string daemon_cap = capture_in(card);
  ASSERT_FALSE(daemon_cap.empty()) << "no capture in " << card;
  const std::string fake_cap = rig.path("/fake.cfa");
  std::string werr;
  ASSERT_TRUE(rig.fc().write_btsnoop(fake_cap, &werr)) << werr;

  EXPECT_TRUE(hvp::test::CaptureIsClean(daemon_cap));
  EXPECT_TRUE(hvp::test::CaptureIsClean(fake_cap));

  check_rows(decode_commands(daemon_cap, table), table, /*zeroed_secrets=*/true, "daemon capture");
  check_rows(decode_commands(fake_cap, table), table, /*zeroed_secrets=*/false, "fake recording");

  // The AFH map: channels 20-40 bad, the rest of 0-78 good, 79 reserved;
  // channel n is bit n % 8 of byte n / 8. tshark shows the map only raw.
  const auto json = hvp::test::run_host(
      {"tshark", "-r", daemon_cap, "-Y", "bthci_cmd.opcode == 0x0c3f", "-T", "json", "-x"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string key = "\"bthci_cmd.afh_ch_classification_raw\": [";
  const size_t at = json.out.find(key);
  ASSERT_NE(at, std::string::npos) << json.out;
  const size_t q1 = json.out.find('"', at + key.size());
  const size_t q2 = json.out.find('"', q1 + 1);
  ASSERT_NE(q2, std::string::npos);
  EXPECT_EQ(json.out.substr(q1 + 1, q2 - q1 - 1), "ffff0f0000feffffff7f");

  // The ACL header the builder put in front of the L2CAP frame.
  const auto acl = hvp::test::capture_fields(
      daemon_cap, {"bthci_acl.chandle", "bthci_acl.pb_flag", "bthci_acl.bc_flag", "bthci_acl.length", "btl2cap.cid",
                   "btl2cap.cmd_code"},
      "bthci_acl", &werr);
  ASSERT_TRUE(werr.empty()) << werr;
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0], (std::vector<std::string>{"0x0042", "2", "0", "10", "0x0001", "0x08"}));
}

}  // namespace
