// The message access adaptation's tables between the protocol task (session
// events, call-outs) and the bridge's thread (the framework's answers): two
// threads at once, each answer either fills a record that still stands or is
// dropped, never one whose session closed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_mse.h"
#include "adaptation/hvp-if/common/hvpif_mse.h"
#include "tests/adaptation/btapp/btapp_mse_fakes.h"
#include "tests/profiles/mse/mse_fakes.h"  // linked first: the fakes take the real ones' place
#include "tests/support/temp_root.h"

namespace {

class BtappMseMt : public hvp::test::TempRootTest {
 protected:
  BtappMseMt() : TempRootTest("btapp-mse-mt") {}
};

TEST_F(BtappMseMt, AnswersRaceSessionsAndCallOutsSafely) {
  GKI_init();
  btapp_mse_init();
  constexpr uint16_t kSess = 0x0105;
  std::atomic<bool> done{false};
  std::thread bridge([&] {
    std::vector<uint8_t> fe(HVPIF_MSE_FOLDER_ENTRY_RSP_LEN, 0), le(HVPIF_MSE_MSG_LIST_ENTRY_RSP_LEN, 0);
    for (auto* p : {&fe, &le}) (*p)[0] = 5, (*p)[1] = 1;
    std::memcpy(fe.data() + 13, "inbox", 5);
    std::memcpy(le.data() + 36, "subject", 7);
    while (!done) {
      hvp_if_mse_ctrl_callback(SUB_MSE, HVPIF_MSE_FOLDER_ENTRY_RSP, fe.data(), static_cast<uint16_t>(fe.size()));
      hvp_if_mse_ctrl_callback(SUB_MSE, HVPIF_MSE_MSG_LIST_ENTRY_RSP, le.data(), static_cast<uint16_t>(le.size()));
    }
  });
  int asked = 0;
  for (int i = 0; i < 2000; ++i) {
    tBTA_MSE e{};
    e.ma_open = {1, kSess, "Car Kit", {0, 0, 0, 0, 0, 1}};
    btapp_mse_callback(BTA_MSE_MA_OPEN_EVT, &e);
    // Records on this iteration's stack: an answer after the close below
    // would write into a dead frame.
    tBTA_MSE_CO_FOLDER_ENTRY fentry{};
    char name[300] = {};
    fentry.p_name = name;
    tBTA_MSE_MSG_LISTING_ENTRY lentry{};
    bta_mse_co_funcs.get_folder_entry(kSess, "telecom/msg", TRUE, &fentry, 1, 0);
    bta_mse_co_funcs.get_msg_list_entry(kSess, "inbox", nullptr, TRUE, &lentry, 2, 0);
    asked += 2;
    e.ma_close = {0, kSess, 1};
    btapp_mse_callback(BTA_MSE_MA_CLOSE_EVT, &e);
  }
  done = true;
  bridge.join();
  std::lock_guard<std::mutex> lk(g_fake_mu);
  // Each question was answered at most once.
  EXPECT_LE(static_cast<int>(g_calls.size()), asked);
  for (const std::string& c : g_calls) {
    EXPECT_TRUE(c == "ci_fentry 261 st=0 evt=1" || c == "ci_entry 261 st=0 evt=2") << c;
  }
}

}  // namespace
