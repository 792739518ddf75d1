// The SDP server on a channel whose client side the test plays: requests in
// as bytes, responses checked as bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/btu/btu.h"
#include "sdp/sdp_int.h"
#include "tests/sdp/sdp_loop_l2cap.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::Bytes;
using hvp::test::Hex;
using hvp::test::ToHex;
using sdptest::g_l2c;

constexpr uint16_t kCid = 0x0050;

class SdpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    g_l2c = {};
    g_l2c.deliver = false;
    sdp_init();
  }
  void TearDown() override { sdp_init(); }

  // A channel from a peer of its own (one peer holds at most two).
  void Open(uint16_t mtu = 256, uint16_t cid = kCid) {
    const BD_ADDR a = {0xA, 0xB, 0xC, 0xD, 0xE, static_cast<uint8_t>(cid)};
    sdp_connect_ind(a, cid, SDP_PSM, 9);
    tL2CAP_CFG_INFO peer{};
    peer.mtu_present = TRUE;
    peer.mtu = mtu;
    sdp_config_ind(cid, &peer);
    tL2CAP_CFG_INFO ok{};
    sdp_config_cfm(cid, &ok);
  }
  // One request; the response as bytes.
  Bytes Ask(const Bytes& req, uint16_t cid = kCid) {
    const size_t before = g_l2c.written.size();
    sdp_data_ind(cid, sdptest::MakeBuf(req));
    if (g_l2c.written.size() != before + 1) return {};
    return g_l2c.written.back().pdu;
  }
  std::string AskHex(const std::string& req) { return ToHex(Ask(Hex(req))); }

  // A request PDU with its length filled in.
  static Bytes Pdu(uint8_t id, uint16_t tid, const Bytes& params) {
    // Sized first: GCC 12 at -O3 misjudges an insert after a 5-byte list.
    Bytes b(5 + params.size());
    b[0] = id;
    b[1] = static_cast<uint8_t>(tid >> 8);
    b[2] = static_cast<uint8_t>(tid);
    b[3] = static_cast<uint8_t>(params.size() >> 8);
    b[4] = static_cast<uint8_t>(params.size());
    std::copy(params.begin(), params.end(), b.begin() + 5);
    return b;
  }
  static Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  }
  static Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

  // Runs attribute requests with continuation until the end; the list bytes.
  Bytes Collect(uint8_t pdu, const Bytes& head, const Bytes& attrs, std::vector<uint16_t> counts, int* p_rsps) {
    Bytes list;
    Bytes cont = {0};
    int n = 0;
    for (; n < 500; ++n) {
      const uint16_t count = counts[std::min<size_t>(n, counts.size() - 1)];
      const Bytes rsp = Ask(Pdu(pdu, static_cast<uint16_t>(n), Cat({head, U16(count), attrs, cont})));
      EXPECT_GE(rsp.size(), 8u);
      if (rsp.size() < 8) break;
      EXPECT_EQ(rsp[0], pdu + 1) << ToHex(rsp);
      if (rsp[0] != pdu + 1) break;
      const uint16_t bc = static_cast<uint16_t>((rsp[5] << 8) | rsp[6]);
      EXPECT_LE(bc, count);
      list.insert(list.end(), rsp.begin() + 7, rsp.begin() + 7 + bc);
      cont.assign(rsp.begin() + 7 + bc, rsp.end());
      if (cont[0] == 0) break;
    }
    *p_rsps = n + 1;
    return list;
  }

  static Bytes ReadRecord(uint32_t h) {
    Bytes buf(1024);
    int32_t len = static_cast<int32_t>(buf.size());
    const int32_t start = SDP_ReadRecord(h, buf.data(), &len);
    return Bytes(buf.begin() + start, buf.begin() + start + len);
  }

  // A record with the class 0x1101 and a long text.
  static uint32_t BigRecord(size_t text_len) {
    const uint32_t h = SDP_CreateRecord();
    const uint16_t cls = 0x1101;
    SDP_AddServiceClassIdList(h, 1, &cls);
    tSDP_PROTOCOL_ELEM pl[2] = {{UUID_PROTOCOL_L2CAP, 0, {}}, {UUID_PROTOCOL_RFCOMM, 1, {5}}};
    SDP_AddProtocolList(h, 2, pl);
    SDP_AddProfileDescriptorList(h, 0x1101, 0x0102);
    std::string text(text_len, 'n');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(text.size()),
                     reinterpret_cast<const uint8_t*>(text.data()));
    return h;
  }
};

const Bytes kAll = Hex("35 05 0a 00 00 ff ff");
const Bytes kPattern1101 = Hex("35 03 19 11 01");

TEST_F(SdpServer, ChannelIsAcceptedConfiguredAndTimedOut) {
  Open(672);
  EXPECT_EQ(g_l2c.registered_psm, SDP_PSM);
  EXPECT_EQ(g_l2c.calls[0], "connect_rsp 9 80 0");
  EXPECT_EQ(g_l2c.calls[1], "config_req 80 mtu 256");
  tCONN_CB* c = sdpu_find_ccb_by_cid(kCid);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->con_state, SDP_STATE_CONNECTED);
  EXPECT_EQ(c->rem_mtu_size, 256);  // capped
  EXPECT_TRUE(c->timer_entry.in_use);
  EXPECT_EQ(c->timer_entry.event, BTU_TTYPE_SDP);
  sdp_conn_timeout(reinterpret_cast<tCONN_CB*>(c->timer_entry.param));
  EXPECT_EQ(g_l2c.calls.back(), "disconnect_req 80");
  EXPECT_EQ(sdpu_find_ccb_by_cid(kCid), nullptr);
  EXPECT_FALSE(c->timer_entry.in_use);
}

TEST_F(SdpServer, PeerAskingForErtmIsToldBasicMode) {
  BD_ADDR a = {1, 2, 3, 4, 5, 6};
  sdp_connect_ind(a, kCid, SDP_PSM, 1);
  tL2CAP_CFG_INFO peer{};
  peer.fcr_present = TRUE;
  peer.fcr.mode = 3;
  sdp_config_ind(kCid, &peer);
  ASSERT_EQ(g_l2c.config_rsps.size(), 1u);
  EXPECT_EQ(g_l2c.config_rsps[0].result, L2CAP_CFG_UNACCEPTABLE_PARAMS);
  EXPECT_EQ(g_l2c.config_rsps[0].fcr.mode, L2CAP_FCR_BASIC_MODE);
  EXPECT_EQ(sdpu_find_ccb_by_cid(kCid)->con_flags & SDP_FLAGS_HIS_CFG_DONE, 0);
  peer.fcr.mode = 0;
  sdp_config_ind(kCid, &peer);
  EXPECT_EQ(g_l2c.config_rsps[1].result, L2CAP_CFG_OK);
  EXPECT_FALSE(g_l2c.config_rsps[1].fcr_present);  // basic mode accepted, not echoed
}

TEST_F(SdpServer, BadPdusGetErrorResponses) {
  Open();
  EXPECT_EQ(AskHex("09 12 34 00 00"), "01 12 34 00 02 00 03");               // unknown PDU
  EXPECT_EQ(AskHex("02 00 01 00 09 35 03 19"), "01 00 01 00 02 00 04");      // length past the data
  EXPECT_EQ(AskHex("02 00"), "01 00 00 00 02 00 04");                        // cut-off header
  EXPECT_EQ(AskHex("02 00 02 00 03 35 00 00"), "01 00 02 00 02 00 03");      // no UUID
  EXPECT_EQ(AskHex("04 00 03 00 02 00 01"), "01 00 03 00 02 00 02");         // no whole handle
  EXPECT_EQ(AskHex("04 00 04 00 0e 00 01 23 45 00 f0 35 05 0a 00 00 ff ff 00"),
            "01 00 04 00 02 00 02");  // unknown handle
  const uint32_t h = SDP_CreateRecord();
  EXPECT_EQ(h, 0x10000u);
  EXPECT_EQ(AskHex("04 00 05 00 0e 00 01 00 00 00 06 35 05 0a 00 00 ff ff 00"),
            "01 00 05 00 02 00 03");  // byte count below 7
  EXPECT_EQ(AskHex("04 00 06 00 09 00 01 00 00 00 f0 35 00 00"), "01 00 06 00 02 00 03");  // empty id list
  EXPECT_EQ(AskHex("04 00 07 00 0b 00 01 00 00 00 f0 35 05 0a 00 00"), "01 00 07 00 02 00 03");  // list cut
}

TEST_F(SdpServer, ServiceSearchGivesAtMost20HandlesSplitByTheMtu) {
  for (int i = 0; i < SDP_MAX_RECORDS; ++i) {
    const uint16_t cls = 0x1101;
    SDP_AddServiceClassIdList(SDP_CreateRecord(), 1, &cls);
  }
  Open(48);  // (48 - 12) / 4 = 9 handles a response
  const Bytes req = Cat({kPattern1101, U16(100)});
  std::vector<uint32_t> got;
  Bytes cont = {0};
  std::vector<int> per;
  for (int n = 0; n < 5; ++n) {
    const Bytes rsp = Ask(Pdu(SDP_PDU_SERVICE_SEARCH_REQ, 1, Cat({req, cont})));
    ASSERT_EQ(rsp[0], SDP_PDU_SERVICE_SEARCH_RSP) << ToHex(rsp);
    EXPECT_EQ((rsp[5] << 8) | rsp[6], 20);  // total: every match
    const int cur = (rsp[7] << 8) | rsp[8];
    per.push_back(cur);
    for (int i = 0; i < cur; ++i) {
      const size_t o = 9 + 4 * i;
      got.push_back((uint32_t{rsp[o]} << 24) | (rsp[o + 1] << 16) | (rsp[o + 2] << 8) | rsp[o + 3]);
    }
    cont.assign(rsp.begin() + 9 + 4 * cur, rsp.end());
    if (cont[0] == 0) break;
  }
  EXPECT_EQ(per, (std::vector<int>{9, 9, 2}));
  ASSERT_EQ(got.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(got[i], 0x10000 + i);

  // A new request starts at 0 again; forged states are refused.
  Bytes first = Ask(Pdu(2, 7, Cat({req, {0}})));
  EXPECT_EQ(ToHex(Bytes(first.end() - 3, first.end())), "02 00 09");
  EXPECT_EQ(ToHex(Ask(Pdu(2, 8, Cat({req, Hex("02 00 05")})))), "01 00 08 00 02 00 05");
  EXPECT_EQ(ToHex(Ask(Pdu(2, 9, Cat({req, Hex("03 00 00 09")})))), "01 00 09 00 02 00 05");
  EXPECT_EQ(ToHex(Ask(Pdu(4, 10, Cat({Hex("00 01 00 00"), U16(100), kAll, Hex("02 00 09")})))),
            "01 00 0a 00 02 00 05");  // not an attribute answer in progress
}

TEST_F(SdpServer, AttributeListSplitWithContinuationEqualsTheRecord) {
  const uint32_t h = BigRecord(300);
  const Bytes handle = {0x00, 0x01, 0x00, 0x00};
  struct Case {
    const char* name;
    std::vector<uint16_t> counts;
    uint16_t mtu;
  } cases[] = {
      {"smallest_count", {7}, 256},
      {"count_past_the_mtu", {0xFFFF}, 100},
      {"small_then_large", {7, 7, 500, 240}, 256},
      {"large_then_small", {240, 9}, 256},
  };
  // The 300-byte text is one entry of 306 bytes: never splittable, so the
  // text goes in its own record below and this one holds the rest.
  SDP_DeleteAttribute(h, ATTR_ID_SERVICE_NAME);
  std::string t(250, 'q');
  SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, 250, reinterpret_cast<const uint8_t*>(t.data()));
  const Bytes rec = ReadRecord(h);
  uint16_t cid = kCid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.mtu, cid);
    int rsps = 0;
    Bytes got;
    {
      Bytes list;
      Bytes cont = {0};
      for (int n = 0; n < 500; ++n) {
        const uint16_t count = c.counts[std::min<size_t>(n, c.counts.size() - 1)];
        const Bytes rsp = Ask(Pdu(4, static_cast<uint16_t>(n), Cat({handle, U16(count), kAll, cont})), cid);
        ASSERT_EQ(rsp[0], 5) << ToHex(rsp);
        const uint16_t bc = static_cast<uint16_t>((rsp[5] << 8) | rsp[6]);
        EXPECT_LE(bc, std::min<int>(count, c.mtu - 10));
        EXPECT_LE(rsp.size(), c.mtu);
        list.insert(list.end(), rsp.begin() + 7, rsp.begin() + 7 + bc);
        cont.assign(rsp.begin() + 7 + bc, rsp.end());
        rsps++;
        if (cont[0] == 0) break;
      }
      got = list;
    }
    EXPECT_EQ(ToHex(got), ToHex(rec));
    EXPECT_GT(rsps, 1);
    cid++;
  }
}

TEST_F(SdpServer, AnEntryLongerThan255BytesIsRefusedWithResources) {
  BigRecord(300);  // its name entry is 306 bytes
  Open();
  EXPECT_EQ(ToHex(Ask(Pdu(4, 3, Cat({Hex("00 01 00 00"), U16(240), kAll, {0}})))), "01 00 03 00 02 00 06");
  // Without the name the record is answered.
  EXPECT_EQ(Ask(Pdu(4, 4, Cat({Hex("00 01 00 00"), U16(240), Hex("35 03 09 00 01"), {0}})))[0], 5);
}

TEST_F(SdpServer, SearchAttributeListsHoldEveryMatchingRecord) {
  const uint32_t a = BigRecord(200);
  const uint32_t none = SDP_CreateRecord();  // class 0x1101 but no 0x0100
  const uint16_t cls = 0x1101;
  SDP_AddServiceClassIdList(none, 1, &cls);
  const uint32_t b = BigRecord(120);
  const uint32_t other = SDP_CreateRecord();
  const uint16_t cls2 = 0x1102;
  SDP_AddServiceClassIdList(other, 1, &cls2);
  Open();
  const Bytes ids = Hex("35 06 09 01 00 09 00 04");  // 0x0100, then 0x0004: sent in ascending order
  auto rec_list = [&](uint32_t h) {
    Bytes body;
    tSDP_RECORD* r = sdp_db_find_record(h);
    for (uint16_t i = 0; i < r->num_attributes; ++i) {
      const tSDP_ATTRIBUTE& at = r->attribute[i];
      if (at.id == 0x0100 || at.id == 4) {
        Bytes e(sdpu_get_attrib_entry_len(&at));
        sdpu_build_attrib_entry(e.data(), &at);
        body.insert(body.end(), e.begin(), e.end());
      }
    }
    return Cat({Bytes{0x36}, U16(static_cast<uint16_t>(body.size())), body});
  };
  const Bytes inner = Cat({rec_list(a), rec_list(b)});
  const Bytes want = Cat({Bytes{0x36}, U16(static_cast<uint16_t>(inner.size())), inner});
  int rsps = 0;
  const Bytes got = Collect(SDP_PDU_SERVICE_SEARCH_ATTR_REQ, Cat({kPattern1101}), ids, {40}, &rsps);
  EXPECT_EQ(ToHex(got), ToHex(want));
  EXPECT_EQ(rsps, static_cast<int>((want.size() + 39) / 40));
  (void)other;

  // Nothing matching: an empty list.
  EXPECT_EQ(ToHex(Ask(Pdu(6, 1, Cat({Hex("35 03 19 12 00"), U16(100), ids, {0}})))), "07 00 01 00 05 00 02 35 00 00");
}


// UUID16 pattern of n UUIDs, 0x1100 + i.
std::string PatternHex(int n) {
  std::string h;
  char b[16];
  std::snprintf(b, sizeof b, "35 %02x", 3 * n);
  h = b;
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, " 19 11 %02x", i);
    h += b;
  }
  return h;
}

// Malformed requests get the error the protocol names for them: 0x0003
// invalid request syntax, 0x0004 invalid PDU size, 0x0005 invalid
// continuation state. Each row is one request on the same channel.
TEST_F(SdpServer, MalformedRequestsGetTheProtocolsErrorCodes) {
  BigRecord(200);
  Open();
  auto req = [](uint8_t id, uint16_t tid, const std::string& params) { return ToHex(Pdu(id, tid, Hex(params))); };
  const std::string all = "35 05 0a 00 00 ff ff";
  const std::string handle = "00 01 00 00";
  struct Case {
    const char* name;
    std::string req;
    const char* rsp;
  } cases[] = {
      {"parameter_length_short", "02 00 01 00 07 35 03 19 11 01 00 05 00", "01 00 01 00 02 00 04"},
      {"parameter_length_long", "02 00 02 00 09 35 03 19 11 01 00 05 00", "01 00 02 00 02 00 04"},
      {"parameter_length_zero", "02 00 03 00 00 35 03 19 11 01 00 05 00", "01 00 03 00 02 00 04"},
      {"attr_parameter_length_short", "04 00 04 00 0d " + handle + " 00 f0 " + all + " 00", "01 00 04 00 02 00 04"},
      {"bytes_after_the_continuation", req(2, 5, "35 03 19 11 01 00 05 00 00"), "01 00 05 00 02 00 04"},
      {"pattern_of_12_uuids", req(2, 6, PatternHex(12) + " 00 05 00"), "03 00 06 00 05 00 00 00 00 00"},
      {"pattern_of_13_uuids", req(2, 7, PatternHex(13) + " 00 05 00"), "01 00 07 00 02 00 03"},
      {"search_attr_pattern_of_13_uuids", req(6, 8, PatternHex(13) + " 00 f0 " + all + " 00"), "01 00 08 00 02 00 03"},
      {"max_record_count_0", req(2, 9, "35 03 19 11 01 00 00 00"), "01 00 09 00 02 00 03"},
      {"max_record_count_1", req(2, 10, "35 03 19 11 01 00 01 00"), "03 00 0a 00 09 00 01 00 01 00 01 00 00 00"},
      {"uuid_in_attribute_list", req(4, 11, handle + " 00 f0 35 06 09 00 01 19 11 01 00"), "01 00 0b 00 02 00 03"},
      {"text_in_attribute_list", req(4, 12, handle + " 00 f0 35 05 09 00 01 25 00 00"), "01 00 0c 00 02 00 03"},
      {"search_attr_uuid_in_attribute_list", req(6, 13, "35 03 19 11 01 00 f0 35 06 0a 00 00 00 05 19 11 01 00"),
       "01 00 0d 00 02 00 03"},
      {"continuation_of_3_bytes", req(4, 14, handle + " 00 f0 " + all + " 03 00 00 09"), "01 00 0e 00 02 00 05"},
      {"continuation_longer_than_given", req(4, 15, handle + " 00 f0 " + all + " 02 00"), "01 00 0f 00 02 00 05"},
      {"continuation_of_17_bytes",
       req(4, 16, handle + " 00 f0 " + all + " 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "01 00 10 00 02 00 05"},
      {"continuation_never_given", req(4, 17, handle + " 00 f0 " + all + " 02 00 00"), "01 00 11 00 02 00 05"},
      {"pdu_0x00", "00 00 12 00 00", "01 00 12 00 02 00 03"},
      {"error_response_as_request", "01 00 13 00 02 00 03", "01 00 13 00 02 00 03"},
      {"search_response_as_request", "03 00 14 00 05 00 00 00 00 00", "01 00 14 00 02 00 03"},
      {"attr_response_as_request", "05 00 15 00 03 00 00 00", "01 00 15 00 02 00 03"},
      {"pdu_0x08", "08 00 16 00 00", "01 00 16 00 02 00 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AskHex(c.req), c.rsp);
  }

  // A continuation state given for one kind of answer is invalid for
  // another; it stays valid for its own.
  const Bytes first = Ask(Pdu(4, 30, Cat({Hex(handle), U16(20), Hex(all), {0}})));
  ASSERT_EQ(first[0], SDP_PDU_SERVICE_ATTR_RSP) << ToHex(first);
  const Bytes cont(first.end() - 3, first.end());
  ASSERT_EQ(ToHex(cont), "02 00 14");
  EXPECT_EQ(ToHex(Ask(Pdu(6, 31, Cat({kPattern1101, U16(20), Hex(all), cont})))), "01 00 1f 00 02 00 05");
  EXPECT_EQ(ToHex(Ask(Pdu(2, 32, Cat({kPattern1101, U16(5), cont})))), "01 00 20 00 02 00 05");
  const Bytes resumed = Ask(Pdu(4, 33, Cat({Hex(handle), U16(20), Hex(all), cont})));
  EXPECT_EQ(resumed[0], SDP_PDU_SERVICE_ATTR_RSP) << ToHex(resumed);
  // A search answer's state is invalid for an attribute request.
  for (int i = 0; i < 30; ++i) {
    const uint16_t cls = 0x1101;
    SDP_AddServiceClassIdList(SDP_CreateRecord(), 1, &cls);
  }
  Open(48, kCid + 1);
  const Bytes ss = Ask(Pdu(2, 34, Cat({kPattern1101, U16(20), {0}})), kCid + 1);
  ASSERT_EQ(ss[0], SDP_PDU_SERVICE_SEARCH_RSP) << ToHex(ss);
  const Bytes ss_cont(ss.end() - 3, ss.end());
  ASSERT_EQ(ToHex(ss_cont), "02 00 09");
  EXPECT_EQ(ToHex(Ask(Pdu(4, 35, Cat({Hex(handle), U16(20), Hex(all), ss_cont})), kCid + 1)), "01 00 23 00 02 00 05");
}

// Each requested attribute goes once, in ascending id order, however the
// ranges overlap or are ordered; over a full database the lists of 15
// ranges covering everything equal those of one range.
TEST_F(SdpServer, OverlappingRangesGiveEachAttributeOnceInAscendingOrder) {
  const uint32_t h = BigRecord(60);  // attributes 0x0000, 0x0001, 0x0004, 0x0009, 0x0100
  Open();
  int rsps = 0;
  const Bytes ranges = Hex("35 10 09 01 00 0a 00 00 00 04 0a 00 01 00 09 09 00 04");
  EXPECT_EQ(ToHex(Collect(SDP_PDU_SERVICE_ATTR_REQ, Hex("00 01 00 00"), ranges, {240}, &rsps)), ToHex(ReadRecord(h)));

  // A full database: 20 records of 13 attributes, 350 value bytes each.
  SDP_DeleteRecord(0);
  for (int r = 0; r < SDP_MAX_RECORDS; ++r) {
    const uint32_t x = SDP_CreateRecord();
    const uint16_t cls = 0x1101;
    SDP_AddServiceClassIdList(x, 1, &cls);
    for (uint16_t a = 0; a < SDP_MAX_REC_ATTR - 2; ++a) {
      const std::string t(30, static_cast<char>('A' + a));
      ASSERT_TRUE(SDP_AddAttribute(x, static_cast<uint16_t>(0x0200 + a), TEXT_STR_DESC_TYPE, 30,
                                   reinterpret_cast<const uint8_t*>(t.data())));
    }
  }
  Bytes fifteen = {0x35, 15 * 5};
  for (int i = 0; i < 15; ++i) fifteen.insert(fifteen.end(), {0x0a, 0x00, 0x00, 0xff, 0xff});
  const Bytes one = Collect(SDP_PDU_SERVICE_SEARCH_ATTR_REQ, kPattern1101, kAll, {240}, &rsps);
  ASSERT_GT(one.size(), 8000u);
  EXPECT_EQ(ToHex(Bytes(one.begin(), one.begin() + 3)), ToHex(Cat({{0x36}, U16(static_cast<uint16_t>(one.size() - 3))})));
  const Bytes many = Collect(SDP_PDU_SERVICE_SEARCH_ATTR_REQ, kPattern1101, fifteen, {240}, &rsps);
  EXPECT_EQ(many.size(), one.size());
  EXPECT_TRUE(many == one);
  EXPECT_LT(rsps, 100);
}

// A peer holds at most two of the server's four channels; a channel beyond
// them is refused with "no resources"; the daemon's own searches have
// blocks of their own.
TEST_F(SdpServer, ServerChannelsAreBoundedPerPeerAndApartFromTheClient) {
  const BD_ADDR a = {1, 1, 1, 1, 1, 1}, b = {2, 2, 2, 2, 2, 2}, c = {3, 3, 3, 3, 3, 3};
  struct Step {
    const uint8_t* peer;
    uint16_t cid;
    int result;
  } steps[] = {
      {a, 0x60, 0}, {a, 0x61, 0}, {a, 0x62, 4}, {b, 0x63, 0}, {b, 0x64, 0}, {c, 0x65, 4}, {b, 0x66, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cid);
    g_l2c.calls.clear();
    sdp_connect_ind(s.peer, s.cid, SDP_PSM, static_cast<uint8_t>(s.cid));
    ASSERT_FALSE(g_l2c.calls.empty());
    EXPECT_EQ(g_l2c.calls[0], "connect_rsp " + std::to_string(s.cid) + " " + std::to_string(s.cid) + " " +
                                  std::to_string(s.result));
    EXPECT_EQ(sdpu_find_ccb_by_cid(s.cid) != nullptr, s.result == 0);
  }
  // Four searches of our own still start.
  std::vector<uint8_t> mem(4 * 2000);
  for (int i = 0; i < SDP_MAX_CLIENT_CONNECTIONS; ++i) {
    auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(mem.data() + 2000 * i);
    tSDP_UUID u{};
    u.len = 2;
    u.uu.uuid16 = 0x1101;
    ASSERT_TRUE(SDP_InitDiscoveryDb(db, 2000, 1, &u, 0, nullptr));
    EXPECT_TRUE(SDP_ServiceSearchRequest(c, db, [](tSDP_STATUS) {})) << i;
  }
  // A channel given back makes room for another peer.
  sdp_disconnect_ind(0x60, TRUE);
  g_l2c.calls.clear();
  sdp_connect_ind(c, 0x67, SDP_PSM, 0x67);
  EXPECT_EQ(g_l2c.calls[0], "connect_rsp 103 103 0");
}

// While two answers of a channel still wait in L2CAP, a further request on
// it is dropped and counted; once they have gone, requests are answered.
TEST_F(SdpServer, RequestsBeyondTheWaitingAnswersAreDropped) {
  BigRecord(20);
  Open();
  const Bytes req = Pdu(2, 1, Cat({kPattern1101, U16(5), {0}}));
  g_l2c.queued = SDP_MAX_QUEUED_RSP;
  const size_t before = g_l2c.written.size();
  for (int i = 0; i < 50; ++i) sdp_data_ind(kCid, sdptest::MakeBuf(req));
  EXPECT_EQ(g_l2c.written.size(), before);
  EXPECT_EQ(sdp_cb.reqs_dropped, 50u);
  g_l2c.queued = SDP_MAX_QUEUED_RSP - 1;
  EXPECT_EQ(ToHex(Ask(req)), "03 00 01 00 09 00 01 00 01 00 01 00 00 00");
}

}  // namespace
