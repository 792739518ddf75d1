// The dial-up modem emulator: what each first packet of a DUN peer is
// answered with, whether it starts the PPP helper, and the helper's arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dg.h"
#include "platform/properties.h"
#include "tests/support/hci_bytes.h"
#include "tests/support/temp_root.h"

namespace {

using hvp::test::Hex;

class DunModem : public hvp::test::TempRootTest {
 protected:
  DunModem() : TempRootTest("dun-modem") {}
  void SetUp() override {
    TempRootTest::SetUp();
    GKI_init();
    for (tBTUI_DG_APP_CB& a : btui_dg_cb.app) a = tBTUI_DG_APP_CB{};
    for (tBTAPP_DG_PORT& d : btui_dg_cb.dport) d = tBTAPP_DG_PORT{0, -1, -1, 0, -1, -1, 0, true};
    btui_dg_cb.dun_buf_total_cnt = 0;
  }
  // What the emulator queued for the peer on DUN port `port`, emptied.
  std::string replies(int port) {
    std::string out;
    tBTUI_DG_APP_CB& a = btui_dg_cb.app[port + BTAPP_DUN_FIRST_APP];
    while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&a.tx_q))) {
      out.append(reinterpret_cast<const char*>(bt_hdr_data(b)), b->len);
      GKI_freebuf(b);
    }
    return out;
  }
};

TEST_F(DunModem, FirstPacketsAnswerAndStartPpp) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool call_active;
    int start;
    const char* reply;
  };
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s)); };
  const Case cases[] = {
      {"dial", text("ATD*99#\r"), false, 1, "\r\nCONNECT\r\n"},
      {"dial_lower_case", text("atdt555\r"), false, 1, "\r\nCONNECT\r\n"},
      {"dial_during_call", text("ATD*99#\r"), true, 0, "\r\nBUSY\r\n"},
      {"plain_at", text("AT\r"), false, 0, "\r\nOK\r\n"},
      {"init_string", text("ATZ&F E0\r"), false, 0, "\r\nOK\r\n"},
      {"null_modem", text("CLIENT"), false, 1, "CLIENTSERVER\r"},
      {"too_short_for_atd", text("AT"), false, 0, "\r\nOK\r\n"},
      // An escaped LCP Configure-Request starts the helper, a Terminate-Request does not.
      {"lcp_configure", Hex("7e ff 7d 23 c0 21 7d 21 7d 21 7d 20 7d 24 7e"), false, 1, ""},
      {"lcp_terminate", Hex("7e ff 7d 23 c0 21 7d 25 7d 21 7d 20 7d 24 7e"), false, 0, ""},
      {"lcp_unescaped_configure", Hex("7e ff 03 c0 21 01 01 00 04 7e"), false, 1, ""},
      {"lcp_other_code", Hex("7e ff 03 c0 21 09 01 00 08 00 00 00 00 7e"), false, 1, ""},
      {"ipcp_not_lcp", Hex("7e ff 03 80 21 01 01 00 04 7e"), false, 0, ""},
      // A flag closer than 7 bytes to the end is not a frame: AT handling.
      {"flag_near_end", Hex("41 54 0d 7e ff 03"), false, 0, "\r\nOK\r\n"},
      // A frame whose escapes run past the data is not read past it.
      {"escape_at_end", Hex("7e 7d 7d 7d 7d 7d 7d 7d"), false, 0, ""},
      {"empty", {}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(property_set("service.qlmr.bt.call_active", c.call_active ? "1" : "0"), 0);
    EXPECT_EQ(fake_modem(1, c.in.data(), static_cast<int>(c.in.size())), c.start);
    EXPECT_EQ(replies(1), c.reply);
    EXPECT_EQ(btui_dg_cb.dport[1].buf_in_use, std::string(c.reply).empty() ? 0 : 1);
    btui_dg_cb.dport[1].buf_in_use = 0;
    btui_dg_cb.dun_buf_total_cnt = 0;
  }
}

// A port whose data socket could not be listened on (another user holds its
// name) refuses the call: no helper, NO CARRIER; once the helper's channel
// is there, the call goes through.
TEST_F(DunModem, ACallWithoutTheDataSocketIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int data_handle;
    int start;
    const char* reply;
  };
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s)); };
  const Case cases[] = {
      {"dial", text("ATD*99#\r"), -1, 0, "\r\nNO CARRIER\r\n"},
      {"null_modem", text("CLIENT"), -1, 0, "\r\nNO CARRIER\r\n"},
      {"lcp_configure", Hex("7e ff 03 c0 21 01 01 00 04 7e"), -1, 0, ""},
      {"lcp_other_code", Hex("7e ff 03 c0 21 09 01 00 08 00 00 00 00 7e"), -1, 0, ""},
      {"plain_at", text("AT\r"), -1, 0, "\r\nOK\r\n"},
      {"dial_with_channel", text("ATD*99#\r"), 7, 1, "\r\nCONNECT\r\n"},
  };
  ASSERT_EQ(property_set("service.qlmr.bt.call_active", "0"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    btui_dg_cb.dport[1].listening = false;
    btui_dg_cb.dport[1].data_handle = c.data_handle;
    EXPECT_EQ(fake_modem(1, c.in.data(), static_cast<int>(c.in.size())), c.start);
    EXPECT_EQ(replies(1), c.reply);
    btui_dg_cb.dport[1].buf_in_use = 0;
    btui_dg_cb.dun_buf_total_cnt = 0;
  }
}

TEST_F(DunModem, APeerThatTakesNoAnswersGetsNoMore) {
  const uint8_t at[] = {'A', 'T', '\r'};
  for (int i = 0; i < 200; ++i) fake_modem(2, at, sizeof at);
  EXPECT_EQ(btui_dg_cb.app[2 + BTAPP_DUN_FIRST_APP].tx_q.count, BTAPP_DG_MAX_TX_Q);
  EXPECT_EQ(replies(2).size(), 6u * BTAPP_DG_MAX_TX_Q);
}

TEST_F(DunModem, HelperArgumentsPerPort) {
  struct Case {
    int port;
    bool redirection;
    std::vector<std::string> want;
  } cases[] = {
      {0, false, {"qlmr_bt_helper", "pppd", "172.16.0.1:172.16.0.10", "qlmr.bt.hvpif.9043"}},
      {2, false, {"qlmr_bt_helper", "pppd", "172.16.0.1:172.16.0.12", "qlmr.bt.hvpif.9045"}},
      {1, true, {"qlmr_bt_helper", "pppd", "172.16.0.1:172.16.0.11"}},
  };
  for (const Case& c : cases) {
    char store[2][48];
    const char* argv[6];
    const int n = pppd_build_args(c.port, c.redirection, store, argv);
    std::vector<std::string> got(argv, argv + n);
    EXPECT_EQ(got, c.want) << c.port;
    EXPECT_EQ(argv[n], nullptr);
  }
}

}  // namespace
