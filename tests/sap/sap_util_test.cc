// SIM Access messages: the parser over reads split and joined, refused
// parameters and lengths, validation, and the formatter's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/gki/gki.h"
#include "sap/sap_util.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::Hex;
using hvp::test::ToHex;

// One outcome of the parser with the message it filled in. A parameter value can hold a buffer
// address as an integer, so whoever receives these hands each parsed msg to sap_util_free_msg.
struct Parsed {
  uint8_t result;
  tSAP_MSG msg;
};

// Feeds `reads` one after the other, as the port gives them; every message
// (or error) that comes out, in order.
std::vector<Parsed> parse(const std::vector<std::vector<uint8_t>>& reads, uint32_t max_len = 0) {
  tSAP_PARSER p{};
  sap_util_parser_reset(&p, max_len);
  std::vector<Parsed> out;
  for (const auto& r : reads) {
    uint16_t at = 0;
    // One read may carry several messages. For the eight bytes 07 00 00 00 0f 00 00 00 the first
    // call uses four, and the second starts at offset 4.
    while (at < r.size()) {
      uint16_t used = 0;
      tSAP_MSG m{};
      const uint8_t res = sap_util_parse_msg(&p, r.data() + at, static_cast<uint16_t>(r.size() - at), &used, &m);
      at = static_cast<uint16_t>(at + used);
      // The unfinished message stays in p, which is why p lives outside both loops: the next read
      // carries on where this one ended.
      if (res == SAP_PARSE_INCOMPLETE) break;
      out.push_back({res, m});
      // After an error the rest of the read is dropped and the parser starts afresh. An invalid
      // message does not stop the loop, so what follows it in the same read is still parsed.
      if (res == SAP_PARSE_ERROR) {
        sap_util_parser_reset(&p, max_len);
        break;
      }
    }
  }
  sap_util_parser_reset(&p, 0);
  return out;
}

// The value is a BT_HDR address stored as an integer, so this must run before sap_util_free_msg is
// called on the message.
std::string apdu_of(const tSAP_MSG& m, int i) {
  const auto* b = reinterpret_cast<const BT_HDR*>(m.param[i].value);
  if (b == nullptr) return "none";
  return ToHex(std::span<const uint8_t>(bt_hdr_data(b), b->len));
}

class SapUtil : public ::testing::Test {
 protected:
  void SetUp() override { GKI_init(); }
};

TEST_F(SapUtil, ParserTable) {
  // A four-byte message header, then a parameter header with id 04 and length 00 ff. The 255 value
  // bytes need one more to reach a multiple of four.
  std::vector<uint8_t> apdu255 = Hex("05 01 00 00 04 00 00 ff");
  for (int i = 0; i < 255; ++i) apdu255.push_back(static_cast<uint8_t>(i));
  apdu255.push_back(0);  // padding to 256
  // The expected results are listed in the order they come out; an empty list means the input
  // ended before a message was complete.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> reads;
    std::vector<uint8_t> results;
  } cases[] = {
      {"connect_whole", {Hex("00 01 00 00 00 00 00 02 01 2c 00 00")}, {SAP_PARSE_OK}},
      {"connect_split", {Hex("00 01 00 00 00 00"), Hex("00 02 01 2c 00 00")}, {SAP_PARSE_OK}},
      {"connect_byte_by_byte",
       {Hex("00"), Hex("01"), Hex("00"), Hex("00"), Hex("00"), Hex("00"), Hex("00"), Hex("02"), Hex("01"), Hex("2c"),
        Hex("00"), Hex("00")},
       {SAP_PARSE_OK}},
      {"two_in_one_read", {Hex("07 00 00 00 0f 00 00 00")}, {SAP_PARSE_OK, SAP_PARSE_OK}},
      {"apdu_255", {apdu255}, {SAP_PARSE_OK}},
      {"connect_without_param", {Hex("00 00 00 00")}, {SAP_PARSE_INVALID}},
      {"connect_two_params", {Hex("00 02 00 00 00 00 00 02 01 2c 00 00 00 00 00 02 01 2c 00 00")}, {SAP_PARSE_INVALID}},
      {"atr_req_with_param", {Hex("07 01 00 00 02 00 00 01 00 00 00 00")}, {SAP_PARSE_INVALID}},
      {"three_params", {Hex("00 03 00 00")}, {SAP_PARSE_ERROR}},
      {"param_id_9", {Hex("00 01 00 00 09 00 00 01 00 00 00 00")}, {SAP_PARSE_ERROR}},
      {"fixed_too_long", {Hex("00 01 00 00 00 00 00 05 01 2c 00 00 00 00 00 00")}, {SAP_PARSE_ERROR}},
      // A length near 0xFFFF is refused, never rounded to a small buffer.
      {"apdu_len_ffff", {Hex("05 01 00 00 04 00 ff ff 00 00 00 00")}, {SAP_PARSE_ERROR}},
      {"apdu_len_fffd", {Hex("05 01 00 00 04 00 ff fd 00 00 00 00")}, {SAP_PARSE_ERROR}},
      // An unknown message id parses (the request filter answers it).
      {"unknown_id", {Hex("40 00 00 00")}, {SAP_PARSE_OK}},
      {"incomplete", {Hex("05 01 00 00 04 00 00 08 01 02")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Parsed> got = parse(c.reads);
    std::vector<uint8_t> results;
    for (Parsed& g : got) {
      results.push_back(g.result);
      sap_util_free_msg(&g.msg);
    }
    EXPECT_EQ(results, c.results);
  }
}

TEST_F(SapUtil, ParsedValues) {
  // One read with two messages: 12 bytes whose value 01 2c is 300, then 16 bytes holding a
  // five-byte APDU and three bytes of padding.
  auto got = parse({Hex("00 01 00 00 00 00 00 02 01 2c 00 00 05 01 00 00 04 00 00 05 a0 a4 00 00 02 00 00 00")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg.msg_id, SAP_CONNECT_REQ);
  EXPECT_EQ(got[0].msg.param[0].value, 300u);
  EXPECT_EQ(got[1].msg.msg_id, SAP_TRANSFER_APDU_REQ);
  EXPECT_EQ(apdu_of(got[1].msg, 0), "a0 a4 00 00 02");
  // The buffers are released here because got is assigned again below.
  for (Parsed& g : got) sap_util_free_msg(&g.msg);
  // A value longer than the negotiated size is refused.
  got = parse({Hex("05 01 00 00 04 00 01 2d")}, 300);
  // 01 2d is 301, one above the limit of 300. The read ends with the parameter header, so the
  // refusal comes before any value byte has arrived.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, SAP_PARSE_ERROR);
}

TEST_F(SapUtil, FormatterBytes) {
  // The test keeps this buffer for the whole table and frees it at the end; the message in the
  // last case only carries its address.
  auto* apdu = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 16));
  apdu->offset = 0;
  apdu->len = 3;
  bt_hdr_data(apdu)[0] = 0x90, bt_hdr_data(apdu)[1] = 0x00, bt_hdr_data(apdu)[2] = 0x11;
  struct Case {
    const char* name;
    tSAP_MSG msg;
    const char* want;
  } cases[] = {
      {"connect_resp_ok", {SAP_CONNECT_RESP, 1, {{SAP_PARAM_CONNECTION_STATUS, 0}, {}}}, "01 01 00 00 01 00 00 01 00 00 00 00"},
      {"connect_resp_size",
       {SAP_CONNECT_RESP, 2, {{SAP_PARAM_CONNECTION_STATUS, 2}, {SAP_PARAM_MAX_MSG_SIZE, 300}}},
       "01 02 00 00 01 00 00 01 02 00 00 00 00 00 00 02 01 2c 00 00"},
      {"status_ind", {SAP_STATUS_IND, 1, {{SAP_PARAM_STATUS_CHANGE, 1}, {}}}, "11 01 00 00 08 00 00 01 01 00 00 00"},
      {"error_resp", {SAP_ERROR_RESP, 0, {}}, "12 00 00 00"},
      {"apdu_resp_padded",
       {SAP_TRANSFER_APDU_RESP, 2,
        {{SAP_PARAM_RESULT_CODE, 0}, {SAP_PARAM_RESPONSE_APDU, reinterpret_cast<uintptr_t>(apdu)}}},
       "06 02 00 00 02 00 00 01 00 00 00 00 05 00 00 03 90 00 11 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[64];
    const size_t n = sap_util_fmt_msg(&c.msg, out, sizeof out);
    EXPECT_EQ(ToHex(std::span<const uint8_t>(out, n)), c.want);
    // What the formatter writes, the parser reads back.
    auto back = parse({std::vector<uint8_t>(out, out + n)});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].msg.msg_id, c.msg.msg_id);
    EXPECT_EQ(back[0].msg.num_params, c.msg.num_params);
    sap_util_free_msg(&back[0].msg);
  }
  // The second case needs 20 bytes, a four-byte header and two parameters of eight, so eight bytes
  // cannot hold it.
  uint8_t small[8];
  EXPECT_EQ(sap_util_fmt_msg(&cases[1].msg, small, sizeof small), 0u) << "a message that does not fit is not cut";
  GKI_freebuf(apdu);
  EXPECT_STREQ(sap_util_msgid_str(18), "ERROR_RESP");
  EXPECT_STREQ(sap_util_msgid_str(19), "UNKNOWN");
  // Parameter 0 has a fixed size of two bytes, parameter 4 has no fixed size and gives 0, and an
  // unknown id gives 0xFF.
  EXPECT_EQ(sap_util_param_len(0), 2);
  EXPECT_EQ(sap_util_param_len(4), 0);
  EXPECT_EQ(sap_util_param_len(9), 0xFF);
}

}  // namespace
