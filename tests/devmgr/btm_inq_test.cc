// Inquiry on the wire: the filter set-up before the Inquiry, the three result
// forms, duplicates within one inquiry, the response limit with Inquiry
// Cancel, completion and reset, the database and its ordering; scan modes
// and the remote-name request with its guard timer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "tests/devmgr/btm_test_env.h"

namespace btmtest {
namespace {

struct Found {
  std::string addr;
  std::string cod;
  int rssi;
  uint32_t uuid0;
  bool eir;
};
std::vector<Found> g_found;
std::vector<std::string> g_cmpl;
std::vector<std::string> g_changes;
std::vector<std::string> g_names;
std::vector<std::string> g_sec_names;

std::string AddrOf(const uint8_t* a) { return Fmt("%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]); }

void ResultsCb(tBTM_INQ_RESULTS* r, uint8_t* eir) {
  g_found.push_back({AddrOf(r->remote_bd_addr), Fmt("%02x%02x%02x", r->dev_class[0], r->dev_class[1], r->dev_class[2]),
                     r->rssi, r->eir_uuid[0], eir != nullptr});
}
void CmplCb(tBTM_INQ_CMPL* c) { g_cmpl.push_back(Fmt("status %d num %d", c->status, c->num_resp)); }
void ChangeCb(tBTM_INQ_INFO* p, BOOLEAN added) {
  g_changes.push_back(Fmt("%s %s", added ? "+" : "-", AddrOf(p->results.remote_bd_addr).c_str()));
}
std::vector<std::string> g_power;
void PowerCb(tBTM_INQ_TX_POWER_RESULTS* r) {
  g_power.push_back(Fmt("status %d hci %d power %d", r->status, r->hci_status, r->tx_power));
}
void NameCb(void* p) {
  auto* n = static_cast<tBTM_REMOTE_DEV_NAME*>(p);
  const char* name = reinterpret_cast<const char*>(n->remote_bd_name);
  g_names.push_back(Fmt("status %d len %d [", n->status, n->length) + std::string(name, strnlen(name, BD_NAME_LEN)) +
                    "]");
}

// Address in memory order as wire hex (reversed).
std::string WireAddr(uint8_t last) { return Fmt("%02x 44 33 22 11 00", last); }
std::string MemAddr(uint8_t last) { return Fmt("0011223344%02x", last); }

// One response of each form; class 0x5a020c in memory order goes out reversed.
std::string Standard(uint8_t last) { return "01 " + WireAddr(last) + " 01 00 00 0c 02 5a 34 12"; }
std::string WithRssi(uint8_t last, int8_t rssi) {
  return "01 " + WireAddr(last) + " 01 00 0c 02 5a 34 12 " + Fmt("%02x", static_cast<uint8_t>(rssi));
}
std::string Extended(uint8_t last, int8_t rssi, const std::string& eir_hex) {
  std::vector<uint8_t> eir = Hex(eir_hex);
  eir.resize(BTM_EIR_LEN, 0);
  return WithRssi(last, rssi) + " " + ToHex(eir);
}

class InqTest : public DevmgrTest {
 protected:
  void SetUp() override {
    DevmgrTest::SetUp();
    g_found.clear();
    g_cmpl.clear();
    g_changes.clear();
    g_names.clear();
    g_sec_names.clear();
    BringUp();
    Sent();
  }
  void TearDown() override {
    btu_stop_timer(&btm_cb.btm_inq_vars.rmt_name_timer_ent);
    btu_stop_timer(&btm_cb.btm_inq_vars.txpwer_timer);
    btm_inq_db_reset();
    DevmgrTest::TearDown();
  }

  // A general inquiry without a filter, up to the Inquiry command.
  void StartGeneral(uint8_t max_resps = 0, uint8_t report_dup = 0) {
    tBTM_INQ_PARAMS p{};
    p.mode = BTM_GENERAL_INQUIRY;
    p.duration = 8;
    p.max_resps = max_resps;
    p.report_dup = report_dup;
    ASSERT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_CMD_STARTED);
    ASSERT_EQ(Sent(), std::vector<std::string>{"05 0c 02 01 00"});
    Complete(HCI_SET_EVENT_FILTER, "00");
    ASSERT_EQ(Sent(), std::vector<std::string>{"01 04 05 33 8b 9e 08 00"});
    Event(0x0F, "00 01 01 04");  // Command Status of Inquiry
  }

  // Moves the one-second list, running the name guard (type 10).
  void AdvanceNameTimer(int n) {
    for (int i = 0; i < n; ++i) {
      GKI_update_timer_list(&btu_cb.timer_queue, 1);
      while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
        if (t->ticks > 0) break;
        GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
        if (t->event == BTU_TTYPE_BTM_RMT_NAME) btm_inq_rmt_name_failed();
        if (t->event == BTU_TTYPE_BTM_ACL) btu_dispatch.btm_acl_timeout(t);
      }
    }
  }
};

TEST_F(InqTest, ExtendedResultsAreReportedOnceWithClassRssiAndServices) {
  StartGeneral();
  // Complete list of 16-bit UUIDs: 0x1108 (entry 8) and 0x1234 (none).
  const std::string eir = "05 03 08 11 34 12";
  Event(0x2F, Extended(0x55, -60, eir));
  Event(0x2F, Extended(0x55, -50, eir));  // a repeat: dropped without report again
  Event(0x22, WithRssi(0x66, -70));
  ASSERT_EQ(g_found.size(), 2u);
  EXPECT_EQ(g_found[0].addr, MemAddr(0x55));
  EXPECT_EQ(g_found[0].cod, "5a020c");
  EXPECT_EQ(g_found[0].rssi, -60);
  EXPECT_EQ(g_found[0].uuid0, 1u << 8);
  EXPECT_TRUE(g_found[0].eir);
  EXPECT_EQ(g_found[1].rssi, -70);
  EXPECT_FALSE(g_found[1].eir);

  tBTM_INQ_INFO* p = BTM_InqDbRead(btm_cb.btm_inq_vars.inq_db[0].inq_info.results.remote_bd_addr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->results.clock_offset, 0x9234);
  EXPECT_TRUE(p->results.eir_complete_list);
  EXPECT_EQ(BTM_HasInquiryEirService(&p->results, 0x1108), BTM_EIR_FOUND);
  EXPECT_EQ(BTM_HasInquiryEirService(&p->results, 0x110A), BTM_EIR_NOT_FOUND);

  Event(0x01, "00");
  EXPECT_EQ(g_cmpl, std::vector<std::string>{"status 0 num 2"});
  EXPECT_EQ(BTM_IsInquiryActive(), 0);
  // Sorted strongest first among this inquiry's entries.
  tBTM_INQ_INFO* first = BTM_InqFirstResult();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->results.rssi, -60);
}

TEST_F(InqTest, ReportAgainOnlyForARisingNonZeroRssiAndNotCountedTwice) {
  StartGeneral(0, 1);
  Event(0x22, WithRssi(0x01, -60));
  Event(0x22, WithRssi(0x01, -70));  // weaker: dropped
  Event(0x22, WithRssi(0x01, 0));    // 0 is no RSSI for this rule
  Event(0x22, WithRssi(0x01, -40));  // stronger: reported again
  Event(0x02, Standard(0x02));
  ASSERT_EQ(g_found.size(), 3u);
  EXPECT_EQ(g_found[1].rssi, -40);
  EXPECT_EQ(g_found[2].rssi, 127);  // standard results carry no RSSI
  Event(0x01, "00");
  EXPECT_EQ(g_cmpl, std::vector<std::string>{"status 0 num 2"});
}

TEST_F(InqTest, MaxResponsesSendsInquiryCancelAndItsCompletionEndsTheInquiry) {
  StartGeneral(3);
  for (uint8_t i = 1; i <= 2; ++i) Event(0x22, WithRssi(i, -50));
  EXPECT_TRUE(Sent().empty());
  Event(0x22, WithRssi(3, -50));
  EXPECT_EQ(Sent(), std::vector<std::string>{"02 04 00"});
  Event(0x22, WithRssi(4, -50));  // past the limit: ignored
  EXPECT_EQ(g_found.size(), 3u);
  Complete(HCI_INQUIRY_CANCEL, "00");
  EXPECT_EQ(g_cmpl, std::vector<std::string>{"status 0 num 3"});
}

// An Inquiry Cancel and the inquiry's own Inquiry Complete cross on the
// wire; a new inquiry started in between must not end with the cancel's
// completion. Both cancels: the user's and the response limit's.
TEST_F(InqTest, CancelCrossingTheInquirysCompletionLeavesTheNextInquiryRunning) {
  for (const bool by_limit : {false, true}) {
    SCOPED_TRACE(by_limit ? "response limit" : "BTM_CancelInquiry");
    g_cmpl.clear();
    g_found.clear();
    StartGeneral(by_limit ? 1 : 0);
    if (by_limit) {
      Event(0x22, WithRssi(1, -50));  // the limit: the stack cancels
    } else {
      ASSERT_EQ(BTM_CancelInquiry(), BTM_SUCCESS);
    }
    ASSERT_EQ(Sent(), std::vector<std::string>{"02 04 00"});
    Event(0x01, "00");  // the inquiry ended by itself just before the cancel arrived
    const std::vector<std::string> first = by_limit ? std::vector<std::string>{"status 0 num 1"}
                                                    : std::vector<std::string>{};
    EXPECT_EQ(g_cmpl, first);

    // The next inquiry, while the cancel's completion is still on its way.
    tBTM_INQ_PARAMS p{};
    p.mode = BTM_GENERAL_INQUIRY;
    p.duration = 8;
    ASSERT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_CMD_STARTED);
    Complete(HCI_INQUIRY_CANCEL, "0c");  // nothing left to cancel
    EXPECT_EQ(g_cmpl, first) << "the cancel's completion ended the new inquiry";
    EXPECT_NE(BTM_IsInquiryActive(), 0);
    ASSERT_EQ(Sent(), std::vector<std::string>{"05 0c 02 01 00"});
    Complete(HCI_SET_EVENT_FILTER, "00");
    ASSERT_EQ(Sent(), std::vector<std::string>{"01 04 05 33 8b 9e 08 00"});
    Event(0x0F, "00 01 01 04");
    Event(0x22, WithRssi(7, -40));
    Event(0x01, "00");
    std::vector<std::string> want = first;
    want.push_back("status 0 num 1");
    EXPECT_EQ(g_cmpl, want);
    EXPECT_EQ(BTM_IsInquiryActive(), 0);
  }
}

TEST_F(InqTest, ClassFilterTakesTwoFilterCommandsAndAFailureEndsWithStatus10) {
  tBTM_INQ_PARAMS p{};
  p.mode = BTM_LIMITED_INQUIRY;
  p.duration = 4;
  p.filter_cond_type = BTM_FILTER_COND_DEVICE_CLASS;
  const uint8_t cond[6] = {0x00, 0x02, 0x00, 0x00, 0x1F, 0x00};
  std::memcpy(p.filter_cond, cond, sizeof(cond));
  ASSERT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_BUSY);
  EXPECT_EQ(Sent(), std::vector<std::string>{"05 0c 02 01 00"});
  Complete(HCI_SET_EVENT_FILTER, "00");
  EXPECT_EQ(Sent(), std::vector<std::string>{"05 0c 08 01 01 00 02 00 00 1f 00"});
  Complete(HCI_SET_EVENT_FILTER, "12");
  EXPECT_EQ(g_cmpl, std::vector<std::string>{"status 10 num 0"});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(BTM_IsInquiryActive(), 0);

  // Limited inquiry uses the LIAC.
  p.filter_cond_type = BTM_CLR_INQUIRY_FILTER;
  ASSERT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_CMD_STARTED);
  Sent();
  Complete(HCI_SET_EVENT_FILTER, "00");
  EXPECT_EQ(Sent(), std::vector<std::string>{"01 04 05 00 8b 9e 04 00"});
}

TEST_F(InqTest, ArgumentsAreCheckedBeforeAnythingChanges) {
  tBTM_INQ_PARAMS p{};
  p.mode = 2;
  EXPECT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_ILLEGAL_VALUE);
  p.mode = 0;
  p.filter_cond_type = 3;
  EXPECT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_ILLEGAL_VALUE);
  p.filter_cond_type = 0;
  p.duration = 4;
  EXPECT_EQ(BTM_SetPeriodicInquiryMode(&p, 10, 4, ResultsCb), BTM_ILLEGAL_VALUE);  // duration not below min
  EXPECT_EQ(BTM_SetPeriodicInquiryMode(&p, 5, 6, ResultsCb), BTM_ILLEGAL_VALUE);   // min not below max
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(BTM_IsInquiryActive(), 0);
  EXPECT_EQ(BTM_SetPeriodicInquiryMode(&p, 10, 6, ResultsCb), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_IsInquiryActive(), BTM_PERIODIC_INQUIRY_ACTIVE | BTM_GENERAL_INQUIRY_ACTIVE);
  Sent();
  Complete(HCI_SET_EVENT_FILTER, "00");
  EXPECT_EQ(Sent(), std::vector<std::string>{"03 04 09 0a 00 06 00 33 8b 9e 04 00"});
  Complete(HCI_PERIODIC_INQUIRY_MODE, "00");
  Event(0x01, "00");  // a round: the periodic inquiry keeps running
  EXPECT_NE(BTM_IsInquiryActive(), 0);
  EXPECT_EQ(BTM_CancelPeriodicInquiry(), BTM_SUCCESS);
  EXPECT_EQ(Sent(), std::vector<std::string>{"04 04 00"});
}

TEST_F(InqTest, AResetEndsTheInquiryWithStatus12AndThePendingNameToo) {
  StartGeneral();
  Event(0x22, WithRssi(0x01, -50));
  const uint8_t bda[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
  ASSERT_EQ(BTM_ReadRemoteDeviceName(bda, NameCb), BTM_CMD_STARTED);
  BTM_DeviceReset(nullptr);
  EXPECT_EQ(g_cmpl, std::vector<std::string>{"status 12 num 1"});
  EXPECT_EQ(g_names, std::vector<std::string>{"status 12 len 0 []"});
  EXPECT_EQ(BTM_ReadNumInqDbEntries(), 0);
  EXPECT_EQ(BTM_IsInquiryActive(), 0);
}

TEST_F(InqTest, SortOrdersTheEntriesOfTheInquiryThatCompleted) {
  // First inquiry: two devices take table positions 0 and 1.
  StartGeneral();
  Event(0x22, WithRssi(0x01, -80));
  Event(0x22, WithRssi(0x02, -30));
  Event(0x01, "00");
  // Second inquiry: two new devices at positions 2 and 3, the weaker first.
  g_cmpl.clear();
  StartGeneral();
  Event(0x22, WithRssi(0x03, -90));
  Event(0x22, WithRssi(0x04, -40));
  Event(0x01, "00");
  ASSERT_EQ(g_cmpl, std::vector<std::string>{"status 0 num 2"});
  tBTM_INQ_INFO* a = BTM_InqFirstResult();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(AddrOf(a->results.remote_bd_addr), MemAddr(0x04));
  tBTM_INQ_INFO* b = BTM_InqNextResult(a);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(AddrOf(b->results.remote_bd_addr), MemAddr(0x03));
  EXPECT_EQ(BTM_InqNextResult(b), nullptr);
  EXPECT_EQ(BTM_ReadNumInqDbEntries(), 4);
}

TEST_F(InqTest, AFortyFirstDeviceReplacesTheOldestAndTheChangeCallbackHearsFirst) {
  ASSERT_EQ(BTM_InquiryRegisterForChanges(ChangeCb), BTM_SUCCESS);
  EXPECT_EQ(BTM_InquiryRegisterForChanges(ChangeCb), BTM_BUSY);
  StartGeneral();
  for (int i = 0; i < 40; ++i) {
    Event(0x22, WithRssi(static_cast<uint8_t>(i), -50));
    btm_cb.btm_inq_vars.inq_db[i].time_of_resp = 100u + static_cast<uint32_t>(i);
  }
  btm_cb.btm_inq_vars.inq_db[7].time_of_resp = 1;  // the oldest
  g_changes.clear();
  Event(0x22, WithRssi(0xEE, -50));
  EXPECT_EQ(g_changes, (std::vector<std::string>{"- " + MemAddr(7), "+ " + MemAddr(0xEE)}));
  EXPECT_EQ(BTM_ReadNumInqDbEntries(), 40);
  EXPECT_EQ(BTM_ClearInqDb(nullptr), BTM_BUSY);
  BTM_InquiryRegisterForChanges(nullptr);
}

TEST_F(InqTest, DiscoverabilityWritesAccessCodesActivityAndScanEnable) {
  EXPECT_EQ(BTM_SetDiscoverability(3, 0, 0), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(BTM_SetDiscoverability(BTM_GENERAL_DISCOVERABLE, 0, 0), BTM_SUCCESS);
  std::vector<std::string> sent = RunController();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "3a 0c 04 01 33 8b 9e");
  EXPECT_EQ(sent[1], "1e 0c 04 00 08 12 00");  // interval 0x0800, window 0x0012
  EXPECT_EQ(sent[2], "1a 0c 01 01");
  EXPECT_EQ(BTM_SetConnectability(BTM_CONNECTABLE, 0x12, 0x11), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(BTM_SetConnectability(BTM_CONNECTABLE, 0, 0), BTM_SUCCESS);
  sent = RunController();
  EXPECT_EQ(sent, std::vector<std::string>{"1a 0c 01 03"});  // page scan already at its defaults
  EXPECT_EQ(BTM_ReadConnectability(nullptr, nullptr), BTM_CONNECTABLE);

  // Limited sets class bit 13; general clears it again.
  EXPECT_EQ(BTM_SetDiscoverability(BTM_LIMITED_DISCOVERABLE, 0, 0), BTM_SUCCESS);
  sent = RunController();
  EXPECT_EQ(sent[0], "3a 0c 07 02 00 8b 9e 33 8b 9e");
  EXPECT_NE(IndexOf(sent, "24 0c 03 00 3f 00"), -1);
  EXPECT_EQ(BTM_SetDiscoverability(BTM_GENERAL_DISCOVERABLE, 0, 0), BTM_SUCCESS);
  sent = RunController();
  EXPECT_NE(IndexOf(sent, "24 0c 03 00 1f 00"), -1);
  uint16_t w = 0, i = 0;
  EXPECT_EQ(BTM_ReadDiscoverability(&w, &i), BTM_GENERAL_DISCOVERABLE);
  EXPECT_EQ(w, 0x12);
  EXPECT_EQ(i, 0x800);

  // Non-connectable checks no range.
  EXPECT_EQ(BTM_SetConnectability(BTM_NON_CONNECTABLE, 0x5000, 0x5000), BTM_SUCCESS);
  sent = RunController();
  EXPECT_EQ(sent[0], "1c 0c 04 00 50 00 50");
}

TEST_F(InqTest, RemoteNameOneAtATimeCutTo248AndGuardedFor40Seconds) {
  StartGeneral();
  Event(0x02, Standard(0x09));
  Event(0x01, "00");
  Sent();
  const uint8_t bda[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x09};
  ASSERT_EQ(BTM_ReadRemoteDeviceName(bda, NameCb), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_ReadRemoteDeviceName(bda, NameCb), BTM_BUSY);
  // The inquiry entry's page scan modes and clock offset.
  EXPECT_EQ(Sent(), std::vector<std::string>{"19 04 0a 09 44 33 22 11 00 01 00 34 92"});
  Event(0x0F, "00 01 19 04");
  // Another address's answer is not ours.
  Event(0x07, "00 " + WireAddr(0x0A) + " 41 42 00");
  EXPECT_TRUE(g_names.empty());
  Event(0x07, "00 " + WireAddr(0x09) + " 41 42 43");
  ASSERT_EQ(g_names.size(), 1u);
  EXPECT_EQ(g_names[0], "status 0 len 3 [ABC]");
  // A longer name than a name can be is cut to 248.
  ASSERT_EQ(BTM_ReadRemoteDeviceName(bda, NameCb), BTM_CMD_STARTED);
  const std::string name(300, 'n');
  btm_process_remote_name(bda, reinterpret_cast<const uint8_t*>(name.data()), 300, HCI_SUCCESS);
  ASSERT_EQ(g_names.size(), 2u);
  EXPECT_EQ(g_names[1], "status 0 len 248 [" + std::string(248, 'n') + "]");
  g_names.erase(g_names.begin());

  // The answered ones reached the security manager through the event dispatch.
  EXPECT_EQ(g_sec_names, (std::vector<std::string>{Fmt("%s 0", MemAddr(0x0A).c_str()), Fmt("%s 0", MemAddr(0x09).c_str())}));
  g_sec_names.clear();
  // Unanswered: status 9 after 40 seconds, not before.
  ASSERT_EQ(BTM_ReadRemoteDeviceName(bda, NameCb), BTM_CMD_STARTED);
  AdvanceNameTimer(39);
  EXPECT_EQ(g_names.size(), 1u);
  AdvanceNameTimer(1);
  ASSERT_EQ(g_names.size(), 2u);
  EXPECT_EQ(g_names[1], "status 9 len 0 []");
  EXPECT_EQ(g_sec_names, std::vector<std::string>{Fmt("%s 31", MemAddr(0x09).c_str())});
  // With nothing pending the guard tells no one.
  btm_inq_rmt_name_failed();
  EXPECT_EQ(g_sec_names.size(), 1u);
  EXPECT_EQ(BTM_CancelRemoteDeviceName(), BTM_WRONG_MODE);
}

TEST_F(InqTest, CancelDuringTheFilterSetUpIgnoresItsCompletionAndAFailedInquiryEndsWith10) {
  tBTM_INQ_PARAMS p{};
  p.duration = 4;
  ASSERT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_CancelInquiry(), BTM_SUCCESS);
  EXPECT_TRUE(g_cmpl.empty());  // a cancel calls no completion
  Sent();
  // A new start right away; the old filter's completion must not move it on.
  ASSERT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_CMD_STARTED);
  Complete(HCI_SET_EVENT_FILTER, "00");  // the cancelled one's
  EXPECT_EQ(Sent(), std::vector<std::string>{"05 0c 02 01 00"});
  Complete(HCI_SET_EVENT_FILTER, "00");
  EXPECT_EQ(Sent(), std::vector<std::string>{"01 04 05 33 8b 9e 04 00"});
  Event(0x0F, "0c 01 01 04");  // Command Status: refused
  EXPECT_EQ(g_cmpl, std::vector<std::string>{"status 10 num 0"});
  EXPECT_EQ(BTM_IsInquiryActive(), 0);
}

TEST_F(InqTest, SimplePairingSuspendsInquiryWhenTheControllerAsksForIt) {
  tBTM_INQ_PARAMS p{};
  p.duration = 4;
  btm_inq_stop_on_ssp();  // the flag is not set: nothing happens
  EXPECT_EQ(BTM_IsInquiryActive(), 0);
  btm_cb.scan.no_inc_ssp = TRUE;
  // A start still in its filter set-up ends with status 10.
  ASSERT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_CMD_STARTED);
  btm_inq_stop_on_ssp();
  Sent();
  Complete(HCI_SET_EVENT_FILTER, "00");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(g_cmpl, std::vector<std::string>{"status 10 num 0"});
  // While pairing runs, starts are refused.
  btm_inq_stop_on_ssp();
  EXPECT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_BUSY);
  btm_inq_clear_ssp();
  EXPECT_EQ(BTM_StartInquiry(&p, ResultsCb, CmplCb), BTM_CMD_STARTED);
  // A running inquiry gets Inquiry Cancel.
  Complete(HCI_SET_EVENT_FILTER, "00");
  Sent();
  Event(0x0F, "00 01 01 04");
  btm_inq_stop_on_ssp();
  EXPECT_EQ(Sent(), std::vector<std::string>{"02 04 00"});
}

TEST_F(InqTest, TransmitPowerReadIsGuardedAndAnUnansweredOneEnds) {
  g_power.clear();
  EXPECT_EQ(BTM_WriteInquiryTxPower(21), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(BTM_WriteInquiryTxPower(-70), BTM_SUCCESS);
  EXPECT_EQ(RunController(), std::vector<std::string>{"59 0c 01 ba"});
  ASSERT_EQ(BTM_ReadInquiryRspTxPower(PowerCb), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_ReadInquiryRspTxPower(PowerCb), BTM_BUSY);
  EXPECT_EQ(Sent(), std::vector<std::string>{"58 0c 00"});
  Complete(HCI_READ_INQ_TX_POWER_LEVEL, "00 f6");
  EXPECT_EQ(g_power, std::vector<std::string>{"status 0 hci 0 power -10"});
  // Unanswered: after 3 seconds it ends as failed and the next read may start.
  ASSERT_EQ(BTM_ReadInquiryRspTxPower(PowerCb), BTM_CMD_STARTED);
  AdvanceNameTimer(3);
  ASSERT_EQ(g_power.size(), 2u);
  EXPECT_EQ(g_power[1], "status 10 hci 31 power 0");
  EXPECT_EQ(BTM_ReadInquiryRspTxPower(PowerCb), BTM_CMD_STARTED);
}

}  // namespace
}  // namespace btmtest

// Stands in for the security manager's name handling: what the name guard tells it.
void btm_sec_rmt_name_request_complete(const uint8_t* bda, const uint8_t*, uint8_t status) {
  btmtest::g_sec_names.push_back(bda != nullptr ? btmtest::Fmt("%s %d", btmtest::AddrOf(bda).c_str(), status)
                                                : btmtest::Fmt("null %d", status));
}
