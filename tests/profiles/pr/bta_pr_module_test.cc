// The printer client module over played layers below it (the framework's
// messages and timers, the print-job sender, OBEX's session calls, the file
// call-outs): a failed file read, the job watch's idle count across jobs, the
// wait after the document, and a second print while one is under way.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "bpp/bpp_api.h"
#include "profiles/pr/bta_pr_int.h"
#include "tests/bip/bip_fakes.h"

namespace {
std::deque<BT_HDR*> g_sys;
std::vector<tGKI_TIMER_LIST_ENTRY*> g_timers;  // running
tBPP_SND_CBACK g_bpp = nullptr;
int g_stops = 0;       // BPP_StopSender calls
int g_get_events = 0;  // BPP_GetEvent calls
}  // namespace

void bta_sys_sendmsg(void* p) { g_sys.push_back(static_cast<BT_HDR*>(p)); }
void bta_sys_register(tBTA_SYS_ID, const tBTA_SYS_REG*) {}
void bta_sys_conn_open(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_conn_close(uint8_t, uint8_t, const BD_ADDR) {}
void bta_sys_start_timer(tGKI_TIMER_LIST_ENTRY* p, uint16_t type, int32_t) {
  p->event = type;
  g_timers.push_back(p);
}
void bta_sys_stop_timer(tGKI_TIMER_LIST_ENTRY* p) { std::erase(g_timers, p); }
void BPP_StartSender(const tBPP_SND_START* p) { g_bpp = p->p_cback; }
void BPP_StopSender() { ++g_stops; }
void BPP_ConnStatusService() {}
void BPP_DisconnStatusService() {}
tBPP_STATUS BPP_CreateJob(const tBPP_JOB_PARAMS*, bool) { return BPP_SUCCESS; }
tBPP_STATUS BPP_SendDoc(uint32_t, const char*, const char*, uint8_t) { return BPP_SUCCESS; }
tBPP_STATUS BPP_GetEvent(uint32_t) {
  ++g_get_events;
  return BPP_SUCCESS;
}
tBPP_STATUS BPP_AbortDoc(uint32_t, uint8_t) { return BPP_SUCCESS; }
tBPP_STATUS BPP_FreePrAttrMem(uint32_t, uint8_t) { return BPP_SUCCESS; }

namespace {

struct Ev {
  uint8_t event;
  uint32_t value;  // the close's status, the document's result, the job state
};
std::vector<Ev> g_ev;

void Cback(uint8_t event, tBTA_PR* p) {
  uint32_t v = 0;
  if (event == BTA_PR_CLOSE_EVT) v = p->status;
  if (event == BTA_PR_BP_DOC_CMPL_EVT) v = p->result;
  if (event == BTA_PR_JOB_STATUS_EVT) v = p->job_status.job_state;
  g_ev.push_back({event, v});
}

void Pump() {
  while (!g_sys.empty()) {
    BT_HDR* p = g_sys.front();
    g_sys.pop_front();
    if (bta_pr_hdl_event(p)) GKI_freebuf(p);
  }
}

// The file call-outs: an open that works, a read that fails like EIO.
int g_reads = 0;
void FsOpen(const char*, int, uint32_t, uint16_t evt, uint8_t) {
  auto* m = bipfake::Msg<tBTA_FS_CI_OPEN_EVT>(evt);
  m->status = BTA_FS_CO_OK;
  m->fd = 7;
  m->file_size = 100;
  bta_sys_sendmsg(m);
}
void FsRead(int fd, uint8_t* p, uint16_t n, uint16_t evt, uint8_t, uint8_t) {
  ++g_reads;
  std::memset(p, 'x', n);
  auto* m = bipfake::Msg<tBTA_FS_CI_READ_EVT>(evt);
  m->status = BTA_FS_CO_FAIL;
  m->fd = fd;
  m->num_read = 100;  // the call-out's count is not to be trusted on failure
  bta_sys_sendmsg(m);
}
uint16_t FsClose(int, uint8_t) { return 0; }
tBTA_FS_CO_IF g_fs{};

void Obx(uint16_t event, uint8_t rsp_code) {
  auto* m = bipfake::Msg<tBTA_OBX_CL_EVT_MSG>(event);
  m->handle = 0x81;
  m->rsp_code = rsp_code;
  bta_sys_sendmsg(m);
  Pump();
}
void Bpp(uint8_t channel, tBPP_SND_EVT event, void* p_data = nullptr) { g_bpp(0, channel, event, p_data); }
int Count(uint8_t event) {
  int n = 0;
  for (const Ev& e : g_ev) n += e.event == event;
  return n;
}

class PrModule : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool once = [] {
      GKI_init();
      return true;
    }();
    (void)once;
    bipfake::Reset();
    g_fs.open = FsOpen;
    g_fs.read = FsRead;
    g_fs.close = FsClose;
    bta_fs_co_install(&g_fs);
    BTA_PrEnable(0, Cback, 1);
    Pump();
    g_ev.clear();
  }
  void TearDown() override {
    bta_pr_cb.enabled = FALSE;
    bta_fs_co_install(nullptr);
    bipfake::Reset();
  }
  // A print of the given road waiting for its connection, past the search.
  static void Printing(uint8_t service) {
    tBTA_PR_CB* cb = &bta_pr_cb;
    cb->op = BTA_PR_OP_PRINT;
    cb->state = BTA_PR_W4_CONN_ST;
    cb->format = BTA_PR_PLAIN_TEXT_FMT;
    cb->status = BTA_PR_FAIL;
    cb->svc[0] = {service, 0};
    cb->svc_size = 1;
    cb->p_name = static_cast<char*>(GKI_getbuf(16));
    std::strcpy(cb->p_name, "/tmp/doc.txt");
  }
  // A job created on both channels, its document under way.
  static void JobRunning(uint32_t job_id) {
    Printing(BTA_PR_BPP_SERVICE_ID);
    bta_bp_start_sender(&bta_pr_cb, {bta_pr_cb.printer, 0, 3, 1});
    Bpp(BPP_JOB_CHANNEL, BPP_SND_CON_EVT);
    Bpp(BPP_STATUS_CHANNEL, BPP_SND_CON_EVT);
    tBPP_JOB_RSP r{job_id, 0};
    Bpp(BPP_JOB_CHANNEL, BPP_SND_CREATE_JOB_EVT, &r);
  }
  static void PrinterEvent(uint16_t job_state, uint16_t pr_state) {
    tBPP_EVENT_RSP e{};
    e.job_state = job_state;
    e.pr_state = pr_state;
    Bpp(BPP_STATUS_CHANNEL, BPP_SND_GET_EVENT_EVT, &e);
  }
  static void ChannelsClose() {
    Bpp(BPP_STATUS_CHANNEL, BPP_SND_CLOSE_EVT);
    Bpp(BPP_JOB_CHANNEL, BPP_SND_CLOSE_EVT);
  }
};

TEST_F(PrModule, FailedFileReadEndsThePushAsFailedWithNoBody) {
  Printing(BTA_PR_OPP_SERVICE_ID);
  bta_pr_cb.obx_handle = 0x81;
  Obx(BTA_PR_OBX_CONN_RSP_EVT, OBX_RSP_OK);
  ASSERT_EQ(bipfake::g_req.size(), 1u);  // the first PUT: name and length
  Obx(BTA_PR_OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
  ASSERT_EQ(g_reads, 1);
  ASSERT_EQ(bipfake::g_req.size(), 2u);
  EXPECT_EQ(bipfake::g_req.back().op, 'D');  // no body PUT, the session ends
  Obx(BTA_PR_OBX_CLOSE_EVT, 0);
  ASSERT_EQ(Count(BTA_PR_CLOSE_EVT), 1);
  EXPECT_EQ(g_ev.back().value, BTA_PR_FILE_FAIL);
  EXPECT_EQ(bta_pr_cb.state, BTA_PR_IDLE_ST);
}

TEST_F(PrModule, IdleCountStartsAgainWithEachJob) {
  JobRunning(1);
  PrinterEvent(1, 1);  // printing, the printer idle
  PrinterEvent(1, 1);
  PrinterEvent(4, 1);  // completed
  ChannelsClose();
  ASSERT_EQ(Count(BTA_PR_CLOSE_EVT), 1);
  ASSERT_EQ(bta_pr_cb.state, BTA_PR_IDLE_ST);

  g_ev.clear();
  g_stops = 0;
  g_get_events = 0;
  JobRunning(2);
  PrinterEvent(1, 1);
  EXPECT_EQ(Count(BTA_PR_BP_DOC_CMPL_EVT), 0);
  EXPECT_EQ(g_stops, 0);
  EXPECT_EQ(g_get_events, 2);  // the watch goes on
  EXPECT_TRUE(bta_bp_has_job(&bta_pr_cb));
  PrinterEvent(1, 1);
  PrinterEvent(1, 1);  // the third in this job ends it
  EXPECT_EQ(Count(BTA_PR_BP_DOC_CMPL_EVT), 1);
  EXPECT_FALSE(bta_bp_has_job(&bta_pr_cb));
}

TEST_F(PrModule, WaitAfterTheDocumentEndsThePendingRequestAsFailed) {
  struct Case {
    const char* name;
    bool job_created;  // else the timer fires while the creation is pending
  };
  for (const Case c : {Case{"document sent", true}, Case{"job creation pending", false}}) {
    SCOPED_TRACE(c.name);
    g_ev.clear();
    g_stops = 0;
    g_timers.clear();
    Printing(BTA_PR_BPP_SERVICE_ID);
    bta_bp_start_sender(&bta_pr_cb, {bta_pr_cb.printer, 0, 3, 1});
    Bpp(BPP_JOB_CHANNEL, BPP_SND_CON_EVT);
    Bpp(BPP_STATUS_CHANNEL, BPP_SND_CON_EVT);
    if (c.job_created) {
      tBPP_JOB_RSP r{5, 0};
      Bpp(BPP_JOB_CHANNEL, BPP_SND_CREATE_JOB_EVT, &r);
    }
    tBPP_PROGRESS pr{100, 100};
    Bpp(BPP_JOB_CHANNEL, BPP_SND_PROGRESS_EVT, &pr);
    ASSERT_EQ(g_timers.size(), 1u);
    ASSERT_EQ(g_timers[0]->event, BTA_PR_BP_TIMER_EVT);
    auto* m = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    *m = BT_HDR{};
    m->event = BTA_PR_BP_TIMER_EVT;
    g_timers.clear();
    bta_sys_sendmsg(m);
    Pump();
    EXPECT_EQ(g_stops, 1);
    if (c.job_created) {
      ASSERT_EQ(Count(BTA_PR_BP_DOC_CMPL_EVT), 1);
      EXPECT_NE(g_ev.back().value, 0u);
    }
    ChannelsClose();
    ASSERT_EQ(Count(BTA_PR_CLOSE_EVT), 1);
    EXPECT_NE(g_ev.back().value, BTA_PR_OK);
    EXPECT_EQ(bta_pr_cb.state, BTA_PR_IDLE_ST);
  }
}

TEST_F(PrModule, APrintAskedWhileAnotherIsUnderWayFailsAtOnceAndTheFirstGoesOn) {
  enum Step { kWaiting, kConnected, kClosing };
  for (const Step step : {kWaiting, kConnected, kClosing}) {
    SCOPED_TRACE(step);
    g_ev.clear();
    Printing(BTA_PR_OPP_SERVICE_ID);
    bta_pr_cb.obx_handle = 0x81;
    if (step != kWaiting) Obx(BTA_PR_OBX_CONN_RSP_EVT, OBX_RSP_OK);
    if (step == kClosing) {
      BTA_PrAbort();
      Pump();
    }
    const uint8_t state = bta_pr_cb.state;
    ASSERT_EQ(Count(BTA_PR_CLOSE_EVT), 0);
    const BD_ADDR other = {0, 0xAA, 1, 1, 0, 0x43};
    BTA_PrPrint(other, BTA_PR_OPP_SERVICE_MASK, BTA_PR_PLAIN_TEXT_FMT, nullptr, "/tmp/other.txt", nullptr, nullptr);
    Pump();
    ASSERT_EQ(Count(BTA_PR_CLOSE_EVT), 1);
    EXPECT_EQ(g_ev.back().value, BTA_PR_FAIL);
    EXPECT_EQ(bta_pr_cb.state, state);
    ASSERT_NE(bta_pr_cb.p_name, nullptr);
    EXPECT_STREQ(bta_pr_cb.p_name, "/tmp/doc.txt");
    // The running print still ends with its own close.
    if (step != kClosing) {
      BTA_PrAbort();
      Pump();
    }
    Obx(BTA_PR_OBX_CLOSE_EVT, 0);
    EXPECT_EQ(Count(BTA_PR_CLOSE_EVT), 2);
    EXPECT_EQ(bta_pr_cb.state, BTA_PR_IDLE_ST);
  }
}

}  // namespace
