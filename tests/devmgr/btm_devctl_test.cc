// The controller reset sequence on the wire: order of the commands, what is
// derived from the answers, retries and timers, and the failure branches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/log.h"

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "tests/devmgr/btm_test_env.h"

namespace btmtest {
namespace {

TEST_F(DevmgrTest, ResetSequenceRunsInOrderAndReportsTheDeviceUp) {
  static int answered_at_up;
  answered_at_up = -1;
  BTM_RegisterForDeviceStatusNotif([](tBTM_DEV_STATUS s) {
    RecordStatus(s);
    if (s == BTM_DEV_STATUS_UP) answered_at_up = g_answered;
  });
  BTM_DeviceReset(RecordResetDone);
  const std::vector<std::string> sent = RunController();

  const std::vector<std::string> expected = {
      "03 0c 00",                         // HCI_Reset
      "05 10 00",                         // Read Buffer Size
      "24 0c 03 00 1f 00",                // Write Class of Device: the default class
      "33 0c 07 9b 06 ff 14 00 0a 00",    // Host Buffer Size 1691, 255, 20, 10
      "01 10 00",                         // Read Local Version Information
      "09 10 00",                         // Read BD_ADDR
      "6e fc 00",                         // vendor features
      "03 10 00",                         // Read Local Supported Features
      "1d fc 00",                         // vendor SCO PCM parameters
      "56 0c 01 01",                      // Write Simple Pairing Mode: on (security reset)
      "01 0c 08 ff ff ff ff ff ff bf 1d", // Set Event Mask 0x1DBFFFFFFFFFFFFF
      "45 0c 01 02",                      // Write Inquiry Mode: extended
      "47 0c 01 01",                      // Write Page Scan Type: interlaced
      "43 0c 01 01",                      // Write Inquiry Scan Type: interlaced
      "79 fc 00",                         // vendor configuration version
  };
  EXPECT_EQ(sent, expected);

  // Up is reported on the features answer, before the last two vendor
  // commands complete; the reset callback follows with null.
  const std::vector<std::string> events = {"l2c reset", "l2c pbf 0", "status 0", "reset done"};
  EXPECT_EQ(g_events, events);
  EXPECT_TRUE(BTM_IsDeviceUp());
  EXPECT_EQ(btm_cb.devcb.state, BTM_DEV_STATE_READY);
  // Up came while the features were being answered, before 0xFC1D and 0xFC79.
  EXPECT_EQ(answered_at_up, IndexOf(sent, "03 10 00") + 1);

  BD_ADDR addr;
  BTM_GetLocalDeviceAddr(addr);
  EXPECT_EQ(ToHex({addr, addr + 6}), "11 22 33 44 55 66");
  tBTM_VERSION_INFO v{};
  ASSERT_EQ(BTM_ReadLocalVersion(&v), BTM_SUCCESS);
  EXPECT_EQ(v.hci_version, 4);
  EXPECT_EQ(v.manufacturer, 0x3F);
  EXPECT_EQ(BTU_AclPktSize(), 192 + HCI_DATA_PREAMBLE_SIZE);  // the protocol task took the ACL size
  EXPECT_EQ(ToHex({BTM_ReadLocalFeatures(), BTM_ReadLocalFeatures() + 8}), kFullFeatures);

  // Vendor answers 0x01 (as btvirt gives) are skipped: nothing stored.
  EXPECT_EQ(ToHex({btm_cb.sco_pcm_param, btm_cb.sco_pcm_param + 4}), "00 00 00 00");
  EXPECT_FALSE(btm_cb.scan.no_inc_ssp);
  // The remaining reset timer does nothing when it expires.
  AdvanceSeconds(10);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(BTM_IsDeviceUp());
}

TEST_F(DevmgrTest, VendorAnswersOfTheSequenceAreStored) {
  answers_[0xFC6E] = {HCI_COMMAND_COMPLETE_EVT, CC(0xFC6E, "00 01 02 03 04 05 06 07 08")};
  answers_[0xFC1D] = {HCI_COMMAND_COMPLETE_EVT, CC(0xFC1D, "00 aa 11 22 33 44")};
  answers_[0xFC79] = {HCI_COMMAND_COMPLETE_EVT, CC(0xFC79, "00 2d 31")};
  BringUp();
  EXPECT_EQ(ToHex({BTM_ReadQlmrFeatures(), BTM_ReadQlmrFeatures() + 8}), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(ToHex({btm_cb.sco_pcm_param, btm_cb.sco_pcm_param + 4}), "11 22 33 44");
  EXPECT_TRUE(btm_cb.scan.no_inc_ssp);
}

TEST_F(DevmgrTest, ShortVendorAnswersChangeNothing) {
  answers_[0xFC6E] = {HCI_COMMAND_COMPLETE_EVT, CC(0xFC6E, "00 01 02 03")};
  answers_[0xFC1D] = {HCI_COMMAND_COMPLETE_EVT, CC(0xFC1D, "00 aa 11")};
  answers_[0xFC79] = {HCI_COMMAND_COMPLETE_EVT, CC(0xFC79, "00")};
  BringUp();
  EXPECT_EQ(ToHex({BTM_ReadQlmrFeatures(), BTM_ReadQlmrFeatures() + 8}), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex({btm_cb.sco_pcm_param, btm_cb.sco_pcm_param + 4}), "00 00 00 00");
  EXPECT_FALSE(btm_cb.scan.no_inc_ssp);
  EXPECT_GE(IndexOf(sent_, "79 fc 00"), 0);  // the chain went on regardless
}

// Packet types, link policy and the writes that follow from the features.
struct FeatureCase {
  const char* name;
  uint8_t hci_version;
  const char* features;
  uint16_t acl_types;
  uint16_t sco_types;
  bool esco;
  uint16_t link_policy;
  const char* inquiry_mode_cmd;  // null: none sent
  bool page_scan_cmd;
  bool inq_scan_cmd;
};

const FeatureCase kFeatureCases[] = {
    {"3slot5slot_no_edr_v3", 3, "03 00 00 00 00 00 00 00", 0xFF1E, 0x0000, false, 0, nullptr, false, false},
    {"1slot_no_edr_v3", 3, "00 00 00 00 00 00 00 00", 0x331E, 0x0000, false, 0, nullptr, false, false},
    {"v2_no_edr_bits", 2, "03 00 00 00 00 00 00 00", 0xCC18, 0x0000, false, 0, nullptr, false, false},
    {"edr2_only_multislot_edr_absent", 3, "03 00 00 02 00 00 00 00", 0xFF1C, 0x0000, false, 0, nullptr, false,
     false},
    {"sco_hv123_ev3_no_edr_esco", 3, "00 38 00 80 00 00 00 00", 0x331E, 0x03CF, true, 0, nullptr, false, false},
    {"esco_edr_2_3_no_3slot", 3, "00 08 00 80 00 60 00 00", 0x331E, 0x0309, true, 0, nullptr, false, false},
    {"esco_edr_2_3_with_3slot", 3, "00 08 00 80 00 e0 00 00", 0x331E, 0x0009, true, 0, nullptr, false, false},
    {"policy_bits", 3, "e0 01 00 00 00 00 00 00", 0x331E, 0x0000, false, 0x000F, nullptr, false, false},
    {"rssi_inquiry_only", 3, "00 00 00 40 00 00 00 00", 0x331E, 0x0000, false, 0, "45 0c 01 01", false, false},
    {"rssi_and_eir", 3, "00 00 00 40 00 00 01 00", 0x331E, 0x0000, false, 0, "45 0c 01 02", false, false},
    {"interlaced_scans", 3, "00 00 00 30 00 00 00 00", 0x331E, 0x0000, false, 0, nullptr, true, true},
};

class FeatureTest : public DevmgrTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureTest, GiveTypesPolicyAndSettings) {
  const FeatureCase& c = GetParam();
  btm_cb.btm_def_link_policy = 0;
  answers_[HCI_READ_LOCAL_VERSION_INFO] = {
      HCI_COMMAND_COMPLETE_EVT, CC(HCI_READ_LOCAL_VERSION_INFO, Fmt("00 %02x 00 00 04 3f 00 00 00", c.hci_version))};
  answers_[HCI_READ_LOCAL_FEATURES] = {HCI_COMMAND_COMPLETE_EVT,
      CC(HCI_READ_LOCAL_FEATURES, std::string("00 ") + c.features)};
  BringUp();
  EXPECT_EQ(btm_cb.devcb.btm_acl_pkt_types_supported, c.acl_types);
  EXPECT_EQ(btm_cb.devcb.btm_sco_pkt_types_supported, c.sco_types);
  EXPECT_EQ(btm_cb.esco_supported != 0, c.esco);
  EXPECT_EQ(btm_cb.btm_def_link_policy, c.link_policy);
  const int inq = IndexOf(sent_, "45 0c");
  if (c.inquiry_mode_cmd == nullptr) {
    EXPECT_EQ(inq, -1);
  } else {
    ASSERT_GE(inq, 0);
    EXPECT_EQ(sent_[inq], c.inquiry_mode_cmd);
  }
  EXPECT_EQ(IndexOf(sent_, "47 0c 01 01") >= 0, c.page_scan_cmd);
  EXPECT_EQ(IndexOf(sent_, "43 0c 01 01") >= 0, c.inq_scan_cmd);
}

INSTANTIATE_TEST_SUITE_P(Features, FeatureTest, ::testing::ValuesIn(kFeatureCases),
                         [](const ::testing::TestParamInfo<FeatureCase>& i) { return std::string(i.param.name); });

TEST_F(DevmgrTest, ResetCompleteHandsOverToTheBringUpChain) {
  static bool chain_ran;
  chain_ran = false;
  btm_register_post_reset_init([] { chain_ran = true; });
  BTM_DeviceReset(nullptr);
  EXPECT_EQ(Sent(), std::vector<std::string>{"03 0c 00"});
  Complete(HCI_RESET, "00");
  EXPECT_TRUE(chain_ran);
  // Nothing more until the chain continues, and no timer runs meanwhile.
  EXPECT_TRUE(Sent().empty());
  AdvanceSeconds(10);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(btm_waiting_for_reset(0));
  BTM_ContinueReset();
  EXPECT_EQ(Sent(), std::vector<std::string>{"05 10 00"});
  EXPECT_FALSE(btm_waiting_for_reset(0));
}

TEST_F(DevmgrTest, UnansweredResetIsRepeatedEveryFourSeconds) {
  BTM_DeviceReset(nullptr);
  EXPECT_EQ(Sent(), std::vector<std::string>{"03 0c 00"});
  AdvanceSeconds(3);
  EXPECT_TRUE(Sent().empty());
  AdvanceSeconds(1);
  EXPECT_EQ(Sent(), std::vector<std::string>{"03 0c 00"});
  AdvanceSeconds(4);
  EXPECT_EQ(Sent(), std::vector<std::string>{"03 0c 00"});
}

TEST_F(DevmgrTest, UnusableBufferSizeAnswerIsRetriedFourTimesThenTheResetStartsOver) {
  // Each answer is too short to read: dropped, so the step timer resends.
  answers_[HCI_READ_BUFFER_SIZE] = {HCI_COMMAND_COMPLETE_EVT, CC(HCI_READ_BUFFER_SIZE, "00 c0")};
  BTM_DeviceReset(nullptr);
  EXPECT_EQ(RunController(), (std::vector<std::string>{"03 0c 00", "05 10 00", "24 0c 03 00 1f 00"}));
  for (int i = 0; i < 3; ++i) {
    AdvanceSeconds(2);
    EXPECT_TRUE(Sent().empty());
    AdvanceSeconds(1);
    EXPECT_EQ(RunController(), std::vector<std::string>{"05 10 00"}) << "attempt " << i + 2;
  }
  AdvanceSeconds(3);
  answers_[HCI_RESET] = {0, ""};  // left unanswered
  EXPECT_EQ(RunController(), std::vector<std::string>{"03 0c 00"});
  EXPECT_EQ(btm_cb.devcb.state, BTM_DEV_STATE_WAIT_RESET_CMPLT);
  EXPECT_TRUE(g_events == std::vector<std::string>{"l2c reset"}) << "no status reported";
}

TEST_F(DevmgrTest, UnansweredVersionStepIsSentAgain) {
  answers_[HCI_READ_LOCAL_VERSION_INFO] = {0, ""};
  answers_[HCI_READ_BD_ADDR] = {0, ""};
  BTM_DeviceReset(nullptr);
  RunController();
  EXPECT_EQ(btm_cb.devcb.state, BTM_DEV_STATE_WAIT_LOCAL_VER);
  // The step timer runs out first and queues the pair again; a late failed
  // answer then moves on: values not stored, the sequence goes on.
  AdvanceSeconds(3);
  Complete(HCI_READ_LOCAL_VERSION_INFO, "0c");
  EXPECT_EQ(btm_cb.devcb.state, BTM_DEV_STATE_WAIT_LOCAL_FEATURES);
  EXPECT_EQ(btm_cb.devcb.local_version.hci_version, 0);
  const std::vector<std::string> next = Sent();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), "09 10 00");
}

// Answers the sequence cannot use: each is a failed attempt of its step,
// which the step timer sends again (never a dead end, never up without buffers).
struct FailCase {
  const char* name;
  uint16_t opcode;
  const char* answer;  // null: never answered (the queue's timeout fails it)
};
const FailCase kFailCases[] = {
    {"buffer_size_status", HCI_READ_BUFFER_SIZE, "01"},
    {"buffer_size_no_acl_buffers", HCI_READ_BUFFER_SIZE, "00 c0 00 00 00 00 00 00"},
    {"buffer_size_no_acl_length", HCI_READ_BUFFER_SIZE, "00 00 00 00 01 00 00 00"},
    {"buffer_size_unanswered", HCI_READ_BUFFER_SIZE, nullptr},
    {"features_status", HCI_READ_LOCAL_FEATURES, "01"},
    {"features_short", HCI_READ_LOCAL_FEATURES, "00 ff ff"},
    {"features_unanswered", HCI_READ_LOCAL_FEATURES, nullptr},
};

int Count(const std::vector<std::string>& v, const std::string& prefix) {
  int n = 0;
  for (const std::string& c : v) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class FailTest : public DevmgrTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailTest, FailedStepIsRetriedThenResetThenReportedDown) {
  const FailCase& c = GetParam();
  answers_[c.opcode] = c.answer != nullptr ? Answer{HCI_COMMAND_COMPLETE_EVT, CC(c.opcode, c.answer)} : Answer{0, ""};
  const bool buf_size = c.opcode == HCI_READ_BUFFER_SIZE;
  const std::string step = buf_size ? "05 10 00" : "03 10 00";
  // Command timeouts (status 2) come and go with the unanswered cases.
  auto events = [] {
    std::vector<std::string> v;
    for (const std::string& e : g_events) {
      if (e != "status 2") v.push_back(e);
    }
    return v;
  };
  auto run_until_resets = [&](int resets) {
    for (int s = 0; s < 120 && Count(sent_, "03 0c 00") < resets; ++s) {
      AdvanceSeconds(1);
      RunController();
    }
  };
  BTM_DeviceReset(RecordResetDone);
  RunController();
  // Four attempts, then the sequence starts over with HCI_Reset.
  run_until_resets(2);
  // (the answered reset has already sent the new sequence's first attempt;
  // unanswered, later attempts wait behind the closed window until the
  // reset flushes them)
  if (c.answer != nullptr) {
    EXPECT_EQ(Count(sent_, step), 4 + 1);
  } else {
    EXPECT_GE(Count(sent_, step), 3);
  }
  EXPECT_EQ(Count(sent_, "03 0c 00"), 2);
  if (buf_size) {
    EXPECT_EQ(IndexOf(sent_, "33 0c"), -1) << "no Host Buffer Size without buffers";
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"l2c reset", "l2c reset"})) << "the first restart is silent";
  EXPECT_FALSE(BTM_IsDeviceUp());

  // The restarted sequence fails the same way: now the device is reported
  // down and the reset request ended, and the resets go on.
  run_until_resets(3);
  const std::vector<std::string> down = {"l2c reset", "l2c reset", "status 1", "reset failed 12", "l2c reset"};
  EXPECT_EQ(events(), down);
  if (c.answer != nullptr) {
    EXPECT_EQ(Count(sent_, step), 8 + 1);
  }

  // A controller that answers again comes up with no new request.
  answers_ = StandardController();
  for (int s = 0; s < 120 && !BTM_IsDeviceUp(); ++s) {
    AdvanceSeconds(1);
    RunController();
  }
  EXPECT_TRUE(BTM_IsDeviceUp());
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back(), "status 0");
  EXPECT_EQ(btm_cb.devcb.fallback_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Fails, FailTest, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST_F(DevmgrTest, ResetAnswerWithoutStatusOrWithFailureIsNotASuccess) {
  static bool chain_ran;
  for (const char* answer : {"", "0c"}) {
    SCOPED_TRACE(answer);
    chain_ran = false;
    btm_register_post_reset_init([] { chain_ran = true; });
    BTM_DeviceReset(nullptr);
    EXPECT_EQ(Sent(), std::vector<std::string>{"03 0c 00"});
    Complete(HCI_RESET, answer);
    EXPECT_FALSE(chain_ran);
    EXPECT_TRUE(btm_waiting_for_reset(0));
    // The reset timer still runs and sends HCI_Reset again.
    AdvanceSeconds(4);
    EXPECT_EQ(Sent(), std::vector<std::string>{"03 0c 00"});
    Complete(HCI_RESET, "00");
    EXPECT_TRUE(chain_ran);
  }
}

TEST_F(DevmgrTest, NoTimerStaysRunningAfterDeviceUp) {
  BringUp();
  // Every command is answered: neither the step timer nor a command timeout
  // is left, so nothing keeps the tick going.
  EXPECT_EQ(btu_cb.timer_queue.p_first, nullptr);
  EXPECT_FALSE(btm_cb.devcb.reset_timer.in_use);
}

TEST_F(DevmgrTest, ResetReturnsEverySecurityRecordToIdle) {
  btm_cb.sec_dev_rec[0].sec_state = 3;
  btm_cb.sec_dev_rec[BTM_SEC_MAX_DEVICE_RECORDS - 1].sec_state = 1;
  BringUp();
  for (const tBTM_SEC_DEV_REC& rec : btm_cb.sec_dev_rec) EXPECT_EQ(rec.sec_state, 0);
}

TEST_F(DevmgrTest, ShortAnswersAreDroppedWithoutAdvancing) {
  struct Row {
    uint16_t opcode;
    const char* params;
    uint8_t state_after;
  };
  // Each answer's fixed fields are cut; the state stays for the step timer to resend.
  const Row rows[] = {
      {HCI_READ_BUFFER_SIZE, "", BTM_DEV_STATE_WAIT_BUF_SIZE},
      {HCI_READ_LOCAL_VERSION_INFO, "00 04 00", BTM_DEV_STATE_WAIT_LOCAL_VER},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Fmt("%04x", r.opcode));
    TearDown();
    SetUp();
    answers_[r.opcode] = {0x0E, CC(r.opcode, r.params)};
    answers_[HCI_READ_BD_ADDR] = {0x0E, CC(HCI_READ_BD_ADDR, "00 66 55")};
    BTM_DeviceReset(nullptr);
    RunController();
    EXPECT_EQ(btm_cb.devcb.state, r.state_after);
    EXPECT_FALSE(BTM_IsDeviceUp());
    BD_ADDR addr;
    BTM_GetLocalDeviceAddr(addr);
    EXPECT_EQ(ToHex({addr, addr + 6}), "00 00 00 00 00 00");
  }
}

TEST_F(DevmgrTest, SecondResetWithAnotherCallbackIsRefused) {
  static int other_status;
  other_status = -1;
  BTM_DeviceReset(RecordResetDone);
  EXPECT_EQ(Sent(), std::vector<std::string>{"03 0c 00"});
  BTM_DeviceReset([](void* p) { other_status = p ? *static_cast<uint8_t*>(p) : -2; });
  EXPECT_EQ(other_status, BTM_ILLEGAL_VALUE);
  EXPECT_TRUE(Sent().empty());
  // The same callback restarts the sequence.
  BTM_DeviceReset(RecordResetDone);
  EXPECT_EQ(Sent(), std::vector<std::string>{"03 0c 00"});
}

TEST_F(DevmgrTest, HardwareErrorWhileUpResetsTheController) {
  BringUp();
  g_events.clear();
  Event(HCI_HARDWARE_ERROR_EVT, "00");
  EXPECT_EQ(g_events, std::vector<std::string>{"status 1"});
  EXPECT_FALSE(BTM_IsDeviceUp());
  EXPECT_EQ(RunController().front(), "03 0c 00");
  EXPECT_TRUE(BTM_IsDeviceUp());
  EXPECT_EQ(g_events.back(), "status 0");

  // While not up: reported, no reset.
  BTM_DeviceReset(nullptr);
  Sent();
  g_events.clear();
  Event(HCI_HARDWARE_ERROR_EVT, "00");
  EXPECT_EQ(g_events, std::vector<std::string>{"status 1"});
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DevmgrTest, ResetEndsAPendingLocalNameRead) {
  BringUp();
  static int name_calls;
  static bool got_null;
  name_calls = 0;
  got_null = false;
  ASSERT_EQ(BTM_ReadLocalDeviceNameFromController([](void* p) {
              ++name_calls;
              got_null = p == nullptr;
            }),
            BTM_CMD_STARTED);
  BTM_DeviceReset(nullptr);
  EXPECT_EQ(name_calls, 1);
  EXPECT_TRUE(got_null);
}

TEST_F(DevmgrTest, StoredNameAndAfhRangeAreWrittenAgainAfterAReset) {
  BringUp();
  ASSERT_EQ(BTM_SetLocalDeviceName("hvp"), BTM_CMD_STARTED);
  ASSERT_EQ(BTM_SetAfhChannels(20, 40), BTM_SUCCESS);
  RunController();
  sent_.clear();
  BringUp();
  const int name = IndexOf(sent_, "13 0c f8 68 76 70 00");
  EXPECT_GE(name, 0);
  // Bits 20..40 clear, 0..19 and 41..78 set, bit 79 clear.
  EXPECT_GE(IndexOf(sent_, "3f 0c 0a ff ff 0f 00 00 fe ff ff ff 7f"), 0);
  EXPECT_EQ(btm_cb.first_disabled_channel, 20);
  EXPECT_EQ(btm_cb.last_disabled_channel, 40);
}

TEST_F(DevmgrTest, DeviceStatusRegistrationReturnsThePreviousCallback) {
  EXPECT_EQ(BTM_RegisterForDeviceStatusNotif(nullptr), &RecordStatus);
  btm_report_device_status(BTM_DEV_STATUS_CMD_TOUT);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(BTM_RegisterForDeviceStatusNotif(RecordStatus), nullptr);
  btm_report_device_status(BTM_DEV_STATUS_CMD_TOUT);
  EXPECT_EQ(g_events, std::vector<std::string>{"status 2"});
}

}  // namespace
}  // namespace btmtest

namespace btmtest {
namespace {

// A controller repeating bad answers cannot flood the log: each site logs
// its first line, then at most one summary a second.
TEST_F(DevmgrTest, FloodOfBadAnswersIsRateLimited) {
  const std::string log = ::testing::TempDir() + "/hvpd-flood-" + std::to_string(getpid()) + ".log";
  std::remove(log.c_str());
  setenv("HVPD_LOG_FILE", log.c_str(), 1);
  hvp_log_reopen();
  BringUp();
  // Over a second of flood, so that each site writes a line (its first, or
  // the summary of what an earlier test's lines left suppressed) whatever
  // ran before in this process.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1100); ++i) {
    Event(0x0F, "00");                       // Command Status cut after its status
    Event(0x05, "00");                       // Disconnection Complete cut short
    Complete(HCI_READ_BD_ADDR, "00 66 55");  // cut address
    Complete(HCI_RESET, "");                 // no status
    Sent();  // the sink holds what the device manager sends; a controller would take it
  }
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::ifstream f(log);
  int too_short = 0, short_answer = 0;
  for (std::string l; std::getline(f, l);) {
    too_short += l.find("short Command Status") != std::string::npos || l.find("too short") != std::string::npos;
    short_answer += l.find("btm: short") != std::string::npos ? 1 : 0;
  }
  std::remove(log.c_str());
  EXPECT_GE(too_short, 1);
  EXPECT_LE(too_short, 6);
  EXPECT_GE(short_answer, 1);
  EXPECT_LE(short_answer, 3);
}

}  // namespace
}  // namespace btmtest
