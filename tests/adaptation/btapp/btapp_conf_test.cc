// The Device ID file into local Device ID records (real files under a private
// root, the records read back from the SDP server database), and the property
// readers of the FM keys and the inquiry filter.
#include "adaptation/btapp/btapp_conf.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/hvp_cfg_props.h"
#include "platform/properties.h"
#include "platform/root.h"
#include "profiles/dm/bta_dm_int.h"
#include "sdp/sdp_int.h"
#include "tests/support/temp_root.h"

namespace {

class ConfTest : public hvp::test::TempRootTest {
 protected:
  ConfTest() : TempRootTest("btconf") {}
  void SetUp() override {
    TempRootTest::SetUp();
    std::system(("mkdir -p '" + root_ + "/etc/bluetooth' '" + root_ + "/data/property'").c_str());
    sdp_init();
    bta_dm_di_cb = tBTA_DM_DI_CB{};
    btui_cb = tBTUI_CB{};
  }
  void TearDown() override {
    sdp_init();
    TempRootTest::TearDown();
  }
  void write_did(const std::string& text) {
    std::ofstream f(hvp::root_path(BTAPP_DID_CONF_PATH));
    f << text;
  }
  // Parses section i of the file and builds its record.
  bool record(unsigned i, tSDP_DI_RECORD* out) {
    std::array<tDID_CONF_PAIR, DID_CONF_PAIRS> pairs = did_conf_pairs;
    for (auto& p : pairs) p.value[0] = '\0';
    if (hvp_cfg_parse_conf_file(BTAPP_DID_CONF_PATH, pairs.data(), pairs.size(), i) != 1) return false;
    return btapp_conf_build_did(pairs.data(), i, out);
  }
};

struct DidCase {
  const char* what;
  std::string file;
  bool valid;
  uint16_t vendor = 0, source = 0, product = 0, version = 0;
  bool primary = false;
  std::string service_description = {};
};
void PrintTo(const DidCase& c, std::ostream* os) { *os << c.what; }

class DidFile : public ConfTest, public ::testing::WithParamInterface<DidCase> {};

TEST_P(DidFile, SectionOneBecomesARecord) {
  const DidCase& c = GetParam();
  write_did(c.file);
  tSDP_DI_RECORD r{};
  ASSERT_EQ(record(1, &r), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(r.vendor, c.vendor);
  EXPECT_EQ(r.vendor_id_source, c.source);
  EXPECT_EQ(r.product, c.product);
  EXPECT_EQ(r.version, c.version);
  EXPECT_EQ(r.primary_record, c.primary ? TRUE : FALSE);
  EXPECT_EQ(std::string(r.service_description), c.service_description);
}

const std::string kLong(200, 'd');

INSTANTIATE_TEST_SUITE_P(
    Cases, DidFile,
    ::testing::Values(
        DidCase{"every attribute",
                "# Device ID\n[DID]\nrecordNumber = 1\nprimaryRecord = true\nvendorId = 0x001D\nvendorIdSource = 2\n"
                "productId = 0x1234\nversion = \"0x0312\"   # quoted\nserviceDescription='Phone'\n",
                true, 0x001D, 2, 0x1234, 0x0312, true, "Phone"},
        DidCase{"defaults", "[DID]\nrecordNumber=2\n", true, BTAPP_DID_DEFAULT_VENDOR, 1, 0, 0, false, ""},
        DidCase{"decimal and octal, primary in capitals", "[DID]\nrecordNumber 3\nproductId 010\nversion 300\nprimaryRecord TRUE\n",
                true, BTAPP_DID_DEFAULT_VENDOR, 1, 8, 300, true, ""},
        DidCase{"primary only for true or 1", "[DID]\nrecordNumber=1\nprimaryRecord=yes\n", true, BTAPP_DID_DEFAULT_VENDOR, 1,
                0, 0, false, ""},
        DidCase{"a long value is cut to its field", "[DID]\nrecordNumber=1\nserviceDescription=" + kLong + "\n", true,
                BTAPP_DID_DEFAULT_VENDOR, 1, 0, 0, false, std::string(DID_CONF_VALUE_LEN - 1, 'd')},
        DidCase{"two words: the second is no attribute", "[DID]\nrecordNumber=1\nserviceDescription=two words\n", false},
        DidCase{"unknown attribute", "[DID]\nrecordNumber=1\ncolour=blue\n", false},
        DidCase{"record number above 3", "[DID]\nrecordNumber=4\n", false},
        DidCase{"record number 0", "[DID]\nrecordNumber=0\n", false},
        DidCase{"vendor id source 3", "[DID]\nrecordNumber=1\nvendorIdSource=3\n", false},
        DidCase{"vendor id 0xFFFF", "[DID]\nrecordNumber=1\nvendorId=0xFFFF\n", false},
        DidCase{"vendor id beyond 16 bits", "[DID]\nrecordNumber=1\nvendorId=0x1001D\n", false},
        DidCase{"product id no number", "[DID]\nrecordNumber=1\nproductId=abc\n", false},
        DidCase{"negative version", "[DID]\nrecordNumber=1\nversion=-1\n", false},
        DidCase{"no section", "recordNumber=1\n", false},
        DidCase{"attributes after another section are not the record's",
                "[DID]\nrecordNumber=1\n[OTHER]\nproductId=7\n", true, BTAPP_DID_DEFAULT_VENDOR, 1, 0, 0, false, ""}));

TEST_F(ConfTest, SectionsAreCountedFromOne) {
  write_did("[DID]\nrecordNumber=1\nproductId=1\n\n[DID]\nrecordNumber=2\nproductId=2\n[DID]\nrecordNumber=3\nproductId=3\n");
  for (unsigned i = 1; i <= 3; ++i) {
    tSDP_DI_RECORD r{};
    ASSERT_TRUE(record(i, &r)) << i;
    EXPECT_EQ(r.product, i);
  }
  tSDP_DI_RECORD r{};
  EXPECT_FALSE(record(4, &r));
}

TEST_F(ConfTest, AFileThatIsNoRegularFileIsNotRead) {
  ASSERT_EQ(mkfifo(hvp::root_path(BTAPP_DID_CONF_PATH).c_str(), 0600), 0);
  tSDP_DI_RECORD r{};
  EXPECT_FALSE(record(1, &r));  // returns at once
  btapp_conf_set_local_did();
  tSDP_DI_GET_RECORD got{};
  uint32_t h = 0;
  EXPECT_NE(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
}

TEST_F(ConfTest, LocalRecordsReachTheServiceDatabase) {
  write_did(
      "[DID]\nrecordNumber=1\nprimaryRecord=1\nvendorId=0x0A12\nproductId=0x4455\nversion=0x0100\n"
      "clientExecutableURL=http://example.invalid/x\ndocumentationURL=http://example.invalid/doc\n"
      "[DID]\nrecordNumber=2\nproductId=0x0002\nserviceDescription=two words\n"  // fails as a whole
      "[DID]\nrecordNumber=3\nproductId=0x0003\n");
  btapp_conf_set_local_did();

  tSDP_DI_GET_RECORD got{};
  uint32_t h = 0;
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
  EXPECT_EQ(h, btui_cb.di_handle);
  EXPECT_EQ(got.rec.vendor, 0x0A12);
  EXPECT_EQ(got.rec.vendor_id_source, 1);
  EXPECT_EQ(got.rec.product, 0x4455);
  EXPECT_EQ(got.rec.version, 0x0100);
  EXPECT_EQ(got.rec.primary_record, TRUE);
  EXPECT_STREQ(got.rec.client_executable_url, "http://example.invalid/x");
  EXPECT_STREQ(got.rec.documentation_url, "http://example.invalid/doc");

  ASSERT_EQ(bta_dm_di_cb.di_num, 1) << "only the third section is a further record";
  h = bta_dm_di_cb.di_handle[0];
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
  EXPECT_EQ(got.rec.product, 0x0003);
  EXPECT_EQ(got.rec.primary_record, FALSE);
}

// Bluetooth enabled again while the records are still there (after a
// controller reset) adds none twice; with the database cleared they come back.
TEST_F(ConfTest, LocalRecordsAreAddedOnceWhileTheyAreThere) {
  write_did("[DID]\nrecordNumber=1\nprimaryRecord=1\nproductId=0x0001\n[DID]\nrecordNumber=2\nproductId=0x0002\n");
  btapp_conf_set_local_did();
  const uint16_t n = sdp_cb.server_db.num_records;
  ASSERT_EQ(bta_dm_di_cb.di_num, 1);
  btapp_conf_set_local_did();
  EXPECT_EQ(sdp_cb.server_db.num_records, n);
  EXPECT_EQ(bta_dm_di_cb.di_num, 1);
  sdp_init();
  bta_dm_di_cb = tBTA_DM_DI_CB{};
  btapp_conf_set_local_did();
  EXPECT_EQ(sdp_cb.server_db.num_records, 2);
  tSDP_DI_GET_RECORD got{};
  uint32_t h = 0;
  EXPECT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
}

// ---- Property readers ----

struct FmCase {
  const char* key;
  const char* value;  // null: not set
  int want;
};
void PrintTo(const FmCase& c, std::ostream* os) { *os << c.key << "=" << (c.value ? c.value : "(unset)"); }

class FmKeys : public ConfTest, public ::testing::WithParamInterface<FmCase> {};

int fm_read(const std::string& key) {
  tBTA_FM_BLEND_MUTE b{};
  HVP_CfgGetFmBlndmuteIfNeeded(&b);
  if (key == "pi_timeout_cnt") return static_cast<int>(HVP_CfgGetFmPiMatchTimeout());
  if (key == "af_snrtolerance") return HVP_CfgGetFmAfSnrTolerance();
  if (key == "af_snrthresh") return HVP_CfgGetFmAfSnrThresh();
  if (key == "scan_step") return HVP_CfgGetFmScanStep();
  if (key == "af_rssithresh") return HVP_CfgGetFmAfRssiThresh();
  if (key == "snr_thresh") return HVP_CfgGetFmSnrThresh();
  if (key == "start_snr") return b.start_snr;
  if (key == "stop_snr") return b.stop_snr;
  if (key == "start_rssi") return b.start_rssi;
  if (key == "stop_rssi") return b.stop_rssi;
  if (key == "start_mute") return b.start_mute;
  if (key == "stop_atten") return b.stop_atten;
  if (key == "mute_rate") return b.mute_rate;
  if (key == "snr40") return b.snr40;
  ADD_FAILURE() << key;
  return -999;
}

TEST_P(FmKeys, ValueOrDefault) {
  const FmCase& c = GetParam();
  if (c.value != nullptr) {
    ASSERT_EQ(property_set(("service.qlmr.fm." + std::string(c.key)).c_str(), c.value), 0);
  }
  EXPECT_EQ(fm_read(c.key), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FmKeys,
    ::testing::Values(FmCase{"pi_timeout_cnt", nullptr, 5 * 9700}, FmCase{"pi_timeout_cnt", "20", 20 * 9700},
                      FmCase{"pi_timeout_cnt", "21", 5 * 9700}, FmCase{"pi_timeout_cnt", "0", 5 * 9700},
                      FmCase{"af_snrtolerance", nullptr, 0}, FmCase{"af_snrtolerance", "12", 12},
                      FmCase{"af_snrthresh", nullptr, 16}, FmCase{"af_snrthresh", "-5", -5},
                      FmCase{"scan_step", "1", 1}, FmCase{"af_rssithresh", nullptr, 105},
                      FmCase{"af_rssithresh", "100", 100}, FmCase{"af_rssithresh", "200", 105},
                      FmCase{"snr_thresh", nullptr, 127}, FmCase{"snr_thresh", "-1", 32},
                      FmCase{"start_snr", nullptr, 50}, FmCase{"start_snr", "64", 50}, FmCase{"start_snr", "63", 63},
                      FmCase{"stop_snr", "70", 35}, FmCase{"start_rssi", nullptr, -56},
                      FmCase{"start_rssi", "-128", -128}, FmCase{"start_rssi", "128", -56},
                      FmCase{"stop_rssi", "-129", -85}, FmCase{"start_mute", "255", 255},
                      FmCase{"start_mute", "100", 10}, FmCase{"start_mute", "63", 63},
                      FmCase{"stop_atten", nullptr, 30}, FmCase{"mute_rate", "64", 9},
                      FmCase{"snr40", nullptr, -81}, FmCase{"snr40", "x", -81}));

TEST_F(ConfTest, InquiryFilterAddress) {
  struct Case {
    const char* value;
    int want;
  };
  const Case cases[] = {{"00:1B:dc:0A:0b:FF", 1}, {"00:1B:DC:0A:0B", 0}, {"001BDC0A0BFF", 0},
                        {"00:1B:DC:0A:0B:FG", 0}, {"00-1B-DC-0A-0B-FF", 0}, {"00:1B:DC:0A:0B:FF:", 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(property_set("service.qlmr.bt.INQ_FILTER_BDA", c.value), 0);
    BD_ADDR a = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(hvp_cfg_getBDAFilterCond(a), c.want) << c.value;
    if (c.want == 1) {
      const BD_ADDR want = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0xFF};
      EXPECT_EQ(std::memcmp(a, want, BD_ADDR_LEN), 0);
    } else {
      EXPECT_EQ(a[0], 9) << "left as it was";
    }
  }
}

TEST_F(ConfTest, IndexedKeysAndSmallGetters) {
  char v[PROP_VALUE_MAX];
  EXPECT_EQ(get_property_by_key(HVP_PROP_IDX_HWTUN_PORT, v), 5);
  EXPECT_STREQ(v, "10000");
  EXPECT_EQ(get_property_by_key(HVP_PROP_IDX_COUNT, v), 0);
  EXPECT_EQ(get_property_by_key(-1, v), 0);
  uint8_t s = 9;
  hvp_cfg_get_3way_conf_support(&s);
  EXPECT_EQ(s, 1);
  property_set("service.qlmr.bt.3way_support", "false");
  hvp_cfg_get_3way_conf_support(&s);
  EXPECT_EQ(s, 0);
  property_set("service.qlmr.bt.pcm_clk", "0x1f");
  property_set("service.qlmr.bt.pcm_ms_role", "2");
  uint8_t pcm[3] = {};
  hvp_cfg_get_sco_pcm_params(pcm);
  EXPECT_EQ(pcm[0], 0x1F);
  EXPECT_EQ(pcm[1], 2);
  EXPECT_EQ(pcm[2], 2);
  EXPECT_EQ(hvp_cfg_get_avrcp_pass_thru_status(), 1);
  EXPECT_EQ(hvp_cfg_get_call_active_status(), 0);
  property_set("service.qlmr.bt.call_active", "1");
  EXPECT_EQ(hvp_cfg_get_call_active_status(), 1);
  property_set("service.qlmr.bt.btport_redir_on", "11");
  EXPECT_EQ(hvp_cfg_get_btport_redirection_enable(), 0);
}

}  // namespace
