// The SDP client: against this process's own server over joined channels,
// and against a scripted server whose responses the test writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdp/sdp_int.h"
#include "tests/sdp/sdp_loop_l2cap.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::Bytes;
using hvp::test::Hex;
using hvp::test::ToHex;
using sdptest::g_l2c;

// Statuses in the order the client reported them. Comparing the whole vector also proves that the
// callback ran once and not twice.
std::vector<tSDP_STATUS> g_status;
void Done(tSDP_STATUS s) { g_status.push_back(s); }

// The channel on which scripted answers are delivered. It fits the first connection after SetUp
// has reset g_l2c, so a test that scripts several transactions has to repeat SetUp before each.
constexpr uint16_t kClientCid = 0x40;
const BD_ADDR kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

class SdpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    // The loop is a global, so its flags, channel counter and written PDUs would otherwise carry
    // over from the test before.
    g_l2c = {};
    g_status.clear();
    sdp_init();
    mem_.assign(8000, 0);
  }
  // Initialises the client again so that no transaction is left with a database pointer into mem_,
  // which goes away with the fixture.
  void TearDown() override { sdp_init(); }

  // Each call initialises the same memory again, so databases returned earlier are overwritten.
  // The len argument is what the client is told, not the size of mem_, which lets a test pretend
  // that the space is short. An empty attrs asks for no particular attributes.
  tSDP_DISCOVERY_DB* Db(uint32_t len = 8000, std::vector<uint16_t> attrs = {}, uint16_t uuid = 0x1101) {
    auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(mem_.data());
    tSDP_UUID u{};
    u.len = 2;
    u.uu.uuid16 = uuid;
    EXPECT_TRUE(SDP_InitDiscoveryDb(db, len, 1, &u, static_cast<uint16_t>(attrs.size()), attrs.data()));
    return db;
  }
  // Starts a transaction whose requests the test answers.
  tSDP_DISCOVERY_DB* StartScripted(bool attr_search, uint32_t len = 8000) {
    // With data delivery off, this process's own server does not answer the requests, and the test
    // takes its place through Respond. The connection itself is still made by Run, so the first
    // request is already written when this returns.
    g_l2c.deliver_data = false;
    tSDP_DISCOVERY_DB* db = Db(len);
    const BOOLEAN ok = attr_search ? SDP_ServiceSearchAttributeRequest(kPeer, db, Done)
                                   : SDP_ServiceSearchRequest(kPeer, db, Done);
    EXPECT_TRUE(ok);
    g_l2c.Run();
    return db;
  }
  // The client's requests so far.
  std::vector<Bytes> Requests() {
    std::vector<Bytes> v;
    for (const auto& w : g_l2c.written) {
      if (!w.pdu.empty() && w.pdu[0] % 2 == 0) v.push_back(w.pdu);  // requests have even ids
    }
    return v;
  }
  // Hands the answer straight to the client's data handler, past the loop. Run then lets the
  // client's next step happen, so a following request can be read from Requests at once.
  void Respond(const Bytes& pdu) {
    sdp_data_ind(kClientCid, sdptest::MakeBuf(pdu));
    g_l2c.Run();
  }
  // Puts the five-byte header before the parameters: the id, then the transaction id and the
  // parameter length, both high byte first. Eleven parameter bytes under id 5 and transaction 0
  // start with 05 00 00 00 0b.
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
  // A ServiceSearchAttributeResponse holding the list, no continuation.
  static Bytes SsaRsp(const Bytes& list) {
    // The byte count covers the list only, not the zero after it that says there is no
    // continuation.
    Bytes p = {static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
    p.insert(p.end(), list.begin(), list.end());
    p.push_back(0);
    return Pdu(SDP_PDU_SERVICE_SEARCH_ATTR_RSP, 0, p);
  }

  // Storage behind the database that Db returns. It has to stay in place and keep its size while a
  // transaction runs.
  std::vector<uint8_t> mem_;
};

// Registers a record with this process's server. The channel number lets a test tell records of
// the same class apart, and a long name makes the attribute list too big for one response.
uint32_t Serve(uint16_t cls, uint8_t scn, size_t name_len) {
  const uint32_t h = SDP_CreateRecord();
  SDP_AddServiceClassIdList(h, 1, &cls);
  tSDP_PROTOCOL_ELEM pl[2] = {{UUID_PROTOCOL_L2CAP, 0, {}}, {UUID_PROTOCOL_RFCOMM, 1, {scn}}};
  SDP_AddProtocolList(h, 2, pl);
  SDP_AddProfileDescriptorList(h, cls, 0x0105);
  const std::string name(name_len, 'N');
  SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(name.size()),
                   reinterpret_cast<const uint8_t*>(name.data()));
  return h;
}

TEST_F(SdpClient, BothModesReadEveryRecordFromTheServer) {
  Serve(0x1101, 3, 200);
  Serve(0x1102, 4, 10);
  Serve(0x1101, 5, 230);
  // Both ways of searching run against the same three records and must give the same result.
  for (bool attr_search : {false, true}) {
    SCOPED_TRACE(attr_search);
    g_status.clear();
    tSDP_DISCOVERY_DB* db = Db();
    // The database only points at this buffer, so it has to outlive the Run call below.
    std::vector<uint8_t> raw(4096);
    db->raw_data = raw.data();
    db->raw_size = static_cast<uint32_t>(raw.size());
    ASSERT_TRUE(attr_search ? SDP_ServiceSearchAttributeRequest(kPeer, db, Done)
                            : SDP_ServiceSearchRequest(kPeer, db, Done));
    g_l2c.Run();
    EXPECT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_SUCCESS});
    std::vector<uint8_t> scns;
    // Passing the previous record makes the search go on behind it; nullptr starts at the first
    // record.
    for (tSDP_DISC_REC* r = SDP_FindServiceInDb(db, 0x1101, nullptr); r != nullptr;
         r = SDP_FindServiceInDb(db, 0x1101, r)) {
      tSDP_PROTOCOL_ELEM pe;
      ASSERT_TRUE(SDP_FindProtocolListElemInRec(r, UUID_PROTOCOL_RFCOMM, &pe));
      EXPECT_EQ(pe.num_params, 1);
      scns.push_back(static_cast<uint8_t>(pe.params[0]));
      uint16_t ver = 0;
      EXPECT_TRUE(SDP_FindProfileVersionInRec(r, 0x1101, &ver));
      EXPECT_EQ(ver, 0x0105);
      EXPECT_FALSE(SDP_FindProfileVersionInRec(r, 0x1102, &ver));
      EXPECT_EQ(std::memcmp(r->remote_bd_addr, kPeer, 6), 0);
      const tSDP_DISC_ATTR* n = SDP_FindAttributeInRec(r, ATTR_ID_SERVICE_NAME);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(SDP_DISC_ATTR_TYPE(n->attr_len_type), TEXT_STR_DESC_TYPE);
      // The channel just stored tells which record this is: channel 3 was served with a name of
      // 200 bytes, channel 5 with one of 230.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(sdp_attr_bytes(n)), SDP_DISC_ATTR_LEN(n->attr_len_type)),
                std::string(scns.back() == 3 ? 200 : 230, 'N'));
    }
    EXPECT_EQ(scns, (std::vector<uint8_t>{3, 5}));
    EXPECT_EQ(SDP_FindServiceInDb(db, 0x1102, nullptr), nullptr);
    // The two names alone make 430 bytes.
    EXPECT_GT(db->raw_used, 400u);
    // The split lists came in several responses.
    EXPECT_GE(Requests().size(), 3u);
    // Otherwise the requests of the first round would count towards the second round's minimum of
    // three.
    g_l2c.written.clear();
  }
}

TEST_F(SdpClient, ThirtyHandlesGiveTwentyOneReads) {
  tSDP_DISCOVERY_DB* db = StartScripted(false);
  ASSERT_EQ(Requests().size(), 1u);
  // After the header come the pattern with UUID 0x1101, the maximum handle count 00 15, which is
  // 21, and a zero for no continuation. That 21 is the limit the rest of the test checks.
  EXPECT_EQ(ToHex(Requests()[0]), "02 00 00 00 08 35 03 19 11 01 00 15 00");
  // Builds one part of the search answer: the total of 30, the count n in this part, then n
  // handles counting up from 0x00010000 + from, and the continuation given.
  auto handles = [](int from, int n, const Bytes& cont) {
    Bytes p = {0, 30, 0, static_cast<uint8_t>(n)};
    for (int i = 0; i < n; ++i) p.insert(p.end(), {0, 1, 0, static_cast<uint8_t>(from + i)});
    p.insert(p.end(), cont.begin(), cont.end());
    return Pdu(SDP_PDU_SERVICE_SEARCH_RSP, 0, p);
  };
  Respond(handles(0, 15, Hex("02 00 0f")));
  // The client must send the continuation back unchanged: one length byte of 2, then 00 0f.
  const Bytes again = Requests().back();
  EXPECT_EQ(ToHex(Bytes(again.end() - 3, again.end())), "02 00 0f");
  Respond(handles(15, 15, {0}));
  int reads = 0;
  // The bound of 40 ends the loop if the client never reports a status, so a failure shows up as a
  // wrong count and not as a hang.
  while (g_status.empty() && reads < 40) {
    const Bytes req = Requests().back();
    ASSERT_EQ(req[0], SDP_PDU_SERVICE_ATTR_REQ);
    // The header takes five bytes, so the four-byte handle sits at offsets 5 to 8. Comparing with
    // reads also checks that handles are read in the order they were received.
    EXPECT_EQ(req[8], reads);  // the handle's low byte
    reads++;
    // Eight list bytes: a sequence holding attribute 1, whose value is a short sequence, then no
    // continuation. It is enough for the client to make a record from each read.
    Respond(Pdu(SDP_PDU_SERVICE_ATTR_RSP, 0, Hex("00 08 35 06 09 00 01 35 01 00 00")));
  }
  EXPECT_EQ(reads, 21);
  EXPECT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_SUCCESS});
  int recs = 0;
  for (tSDP_DISC_REC* r = db->p_first_rec; r != nullptr; r = r->p_next_rec) recs++;
  EXPECT_EQ(recs, 21);
}

TEST_F(SdpClient, ScriptedServerFaultsEndWithTheirStatus) {
  // Each answer is given with its header. In outer_length_differs the byte count is 7, but the
  // sequence header and its length of 6 make 8. In byte_count_past_the_pdu the count is 255 with
  // three bytes left. In handle_count_past_the_pdu nine handles are announced and one is present.
  struct Case {
    const char* name;
    bool attr_search;
    std::vector<std::string> rsps;
    tSDP_STATUS status;
  } cases[] = {
      {"error_response", true, {"01 00 00 00 02 00 03"}, SDP_GENERIC_ERROR},
      {"no_matches", false, {"03 00 00 00 05 00 00 00 00 00"}, SDP_NO_RECS_MATCH},
      {"unexpected_pdu", false, {"05 00 00 00 03 00 00 00"}, SDP_GENERIC_ERROR},
      {"continuation_17_bytes", true,
       {"07 00 00 00 16 00 02 35 00 11 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11"}, SDP_INVALID_CONT_STATE},
      {"outer_length_differs", true, {"07 00 00 00 0a 00 07 35 06 35 03 09 00 01 00"}, SDP_INVALID_CONT_STATE},
      {"record_past_the_list", true, {"07 00 00 00 08 00 05 35 03 35 05 09 00"}, SDP_DB_FULL},
      {"not_a_sequence", true, {"07 00 00 00 05 00 02 09 00 00"}, SDP_DB_FULL},
      {"byte_count_past_the_pdu", true, {"07 00 00 00 05 00 ff 35 00 00"}, SDP_GENERIC_ERROR},
      {"handle_count_past_the_pdu", false, {"03 00 00 00 09 00 09 00 09 00 01 00 00 00"}, SDP_GENERIC_ERROR},
      {"truncated_header", true, {"07 00"}, SDP_GENERIC_ERROR},
      {"bad_attribute_id", true, {"07 00 00 00 0b 00 08 35 06 35 04 08 01 08 01 00"}, SDP_DB_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client and loop for each case put the new connection back on kClientCid, where
    // Respond delivers.
    TearDown();
    SetUp();
    StartScripted(c.attr_search);
    for (const std::string& r : c.rsps) Respond(Hex(r));
    EXPECT_EQ(g_status, std::vector<tSDP_STATUS>{c.status});
    // The fault must also release the connection block, not only report a status.
    EXPECT_EQ(sdpu_find_ccb_by_cid(kClientCid), nullptr);
  }
}

TEST_F(SdpClient, ListsPast4096BytesEndWithStatus4) {
  StartScripted(true);
  // Each answer carries 240 list bytes, 00 f0 in the count, and a continuation, so the client
  // keeps asking until its space for the list runs out.
  Bytes part(240, 0x00);
  Bytes p = {0x00, 0xF0};
  p.insert(p.end(), part.begin(), part.end());
  p.insert(p.end(), {0x02, 0x00, 0x01});
  int sent = 0;
  // The limit of 30 lies well above the expected 18 and only keeps a client that never stops from
  // looping here forever.
  while (g_status.empty() && sent < 30) {
    Respond(Pdu(SDP_PDU_SERVICE_SEARCH_ATTR_RSP, 0, p));
    sent++;
  }
  EXPECT_EQ(sent, 18);  // 17 x 240 = 4080 fit, the 18th does not
  EXPECT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_INVALID_PDU_SIZE});
}

TEST_F(SdpClient, NestingPastFourLevelsIsDroppedAndTheRecordKept) {
  tSDP_DISCOVERY_DB* db = StartScripted(true);
  // Attribute 0x0300 holds six nested sequences around a UINT8.
  Respond(SsaRsp(Hex("35 13 35 11 09 03 00 35 0c 35 0a 35 08 35 06 35 04 35 02 08 07")));
  EXPECT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_SUCCESS});
  ASSERT_NE(db->p_first_rec, nullptr);
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(db->p_first_rec, 0x0300);
  ASSERT_NE(a, nullptr);
  // The attribute itself is the first sequence and four nested ones follow, which makes 5. The
  // sixth sequence and the integer inside it are gone.
  int depth = 0;
  while (a != nullptr && SDP_DISC_ATTR_TYPE(a->attr_len_type) == DATA_ELE_SEQ_DESC_TYPE) {
    depth++;
    a = a->attr_value.v.p_sub_attr;
  }
  EXPECT_EQ(depth, 5);
  // The loop also stops at an element that is not a sequence. A null pointer here shows that the
  // fifth sequence was left empty and that the integer was not attached to it.
  EXPECT_EQ(a, nullptr);
}

TEST_F(SdpClient, UuidFormsAndAFullDatabase) {
  tSDP_DISCOVERY_DB* db = StartScripted(true);
  // Class 0x1101 as a 128-bit UUID on the base, 0x00011101 as a 32-bit one.
  Respond(SsaRsp(Hex("35 1d 35 1b 09 00 01 35 16 1c 00 00 11 01 00 00 10 00 80 00 00 80 5f 9b 34 fb 1a 00 01 11 01")));
  ASSERT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_SUCCESS});
  tSDP_DISC_REC* r = SDP_FindServiceInDb(db, 0x1101, nullptr);
  ASSERT_NE(r, nullptr);
  // Attribute 1 is a sequence, so its first child is the 128-bit UUID and the next one is the
  // 32-bit UUID. The second has to keep its four bytes, since 0x00011101 does not fit in two.
  const tSDP_DISC_ATTR* second = SDP_FindAttributeInRec(r, 1)->attr_value.v.p_sub_attr->p_next_attr;
  EXPECT_EQ(SDP_DISC_ATTR_LEN(second->attr_len_type), 4);
  EXPECT_EQ(second->attr_value.v.u32, 0x00011101u);
  tSDP_UUID u32{};
  u32.len = 4;
  u32.uu.uuid32 = 0x00011101;
  EXPECT_EQ(SDP_FindServiceUUIDInDb(db, &u32, nullptr), r);

  TearDown();
  SetUp();
  StartScripted(true, sizeof(tSDP_DISCOVERY_DB));  // no room past the header
  Respond(SsaRsp(Hex("35 07 35 05 09 00 01 08 01")));
  // The list itself is well formed; the status comes from the missing space for the first record.
  EXPECT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_DB_FULL});
  // Db() is evaluated first and succeeds with the full size. The outer call is then refused
  // because the length is one byte short of the header.
  EXPECT_FALSE(SDP_InitDiscoveryDb(Db(), sizeof(tSDP_DISCOVERY_DB) - 1, 0, nullptr, 0, nullptr));
}

TEST_F(SdpClient, CancelConnectFailureAndNoBlockLeft) {
  tSDP_DISCOVERY_DB* db = StartScripted(true);
  EXPECT_TRUE(SDP_CancelServiceSearch(db));
  g_l2c.Run();
  EXPECT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_CANCEL});
  // Once the first cancel has been reported there is no transaction left for this database, so a
  // second cancel finds nothing.
  EXPECT_FALSE(SDP_CancelServiceSearch(db));

  // No status may be added by the refused start below, since the later comparison lists just the
  // three refused connections.
  g_status.clear();
  g_l2c.refuse_connect = true;
  EXPECT_FALSE(SDP_ServiceSearchRequest(kPeer, db, Done));
  g_l2c.refuse_connect = false;
  // Nothing is delivered from here on, so the four connections stay pending and use up all
  // connection blocks. The fifth request therefore fails.
  g_l2c.deliver = false;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(SDP_ServiceSearchRequest(kPeer, Db(), Done));
  EXPECT_FALSE(SDP_ServiceSearchRequest(kPeer, Db(), Done));
  // A refused connection: security codes and the rest.
  sdp_connect_cfm(static_cast<uint16_t>(g_l2c.next_cid - 4), 5);
  // The four pending connections hold the ids from next_cid - 4 to next_cid - 1, in the order they
  // were started. Each of the first three gets a different refusal code.
  sdp_connect_cfm(static_cast<uint16_t>(g_l2c.next_cid - 3), 15);
  sdp_connect_cfm(static_cast<uint16_t>(g_l2c.next_cid - 2), 0xEEEE);
  EXPECT_EQ(g_status, (std::vector<tSDP_STATUS>{SDP_SECURITY_ERR, SDP_CONN_REJECTED, SDP_CONN_FAILED}));
  // The fourth connection got no answer. Its timeout is called directly instead of waiting for a
  // timer.
  tCONN_CB* last = sdpu_find_ccb_by_cid(static_cast<uint16_t>(g_l2c.next_cid - 1));
  ASSERT_NE(last, nullptr);
  sdp_conn_timeout(last);
  EXPECT_EQ(g_status.back(), SDP_CONN_FAILED);
}


// A server that answers every request with a continuation (empty answers,
// or one handle more each time) holds the transaction and its block only
// for a bounded number of responses.
TEST_F(SdpClient, AServerThatAlwaysContinuesEndsTheTransaction) {
  // In the search case each answer brings one handle and the continuation 02 00 01. In the
  // attributes case the search ends normally and each attribute answer is empty but continued, so
  // the limit must hold in that phase as well.
  struct Case {
    const char* name;
    bool attr_search;
    std::string first;   // the answer to the first request
    std::string repeat;  // then the answer to every request
  } cases[] = {
      {"search", false, "03 00 00 00 0b 00 01 00 01 00 01 00 00 02 00 01",
       "03 00 00 00 0b 00 01 00 01 00 01 00 00 02 00 01"},
      {"attributes", false, "03 00 00 00 09 00 01 00 01 00 01 00 00 00", "05 00 00 00 05 00 00 02 00 01"},
      {"search_attributes", true, "07 00 00 00 05 00 00 02 00 01", "07 00 00 00 05 00 00 02 00 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartScripted(c.attr_search);
    Respond(Hex(c.first));
    int n = 0;
    // The 5000 rounds are only a stop for a client without a limit; the check below requires the
    // end to come far earlier.
    for (; g_status.empty() && n < 5000; ++n) Respond(Hex(c.repeat));
    EXPECT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_INVALID_CONT_STATE});
    EXPECT_LE(n, SDP_MAX_CONT_PER_TRANSACTION + 1);
    EXPECT_EQ(sdpu_find_ccb_by_cid(kClientCid), nullptr);
  }
}

// What the tests keep from a traced PDU. The values are copied out, so nothing refers to the
// buffer after the gate returns.
struct Traced {
  uint8_t pdu;
  uint8_t recv;
  uint8_t continued;
};
std::vector<Traced> g_traced;
std::vector<Bytes> g_lists;
void PduGate(BT_HDR* p, uint8_t recv, uint8_t continued) {
  g_traced.push_back({bt_hdr_data(p)[0], recv, continued});
}
// Copies the bytes during the call, so the stored list does not depend on how long the client
// keeps its buffer.
void ListGate(const uint8_t* p, uint16_t len, uint8_t flag) {
  EXPECT_EQ(flag, 1);
  g_lists.emplace_back(p, p + len);
}

// Every PDU either side sends or receives passes the PDU gate, later parts
// of a split list marked continued; a list reassembled from several
// responses passes the list gate once. The gates outlive sdp_init.
TEST_F(SdpClient, EveryPduAndReassembledListPassesTheTraceGates) {
  g_traced.clear();
  g_lists.clear();
  // Set before sdp_init on purpose: if initialising cleared the gates, nothing would be recorded
  // below.
  SDP_SetTraceGate(PduGate, ListGate);
  sdp_init();
  Serve(0x1101, 3, 200);
  // At most 64 list bytes per response force the record with its 200-byte name into several parts.
  sdp_set_max_attr_list_size(64);
  tSDP_DISCOVERY_DB* db = Db();
  std::vector<uint8_t> raw(4096);
  db->raw_data = raw.data();
  db->raw_size = static_cast<uint32_t>(raw.size());
  ASSERT_TRUE(SDP_ServiceSearchAttributeRequest(kPeer, db, Done));
  g_l2c.Run();
  // Cleared before the first ASSERT that follows, so that a failure there cannot leave the gates
  // set for later tests.
  SDP_SetTraceGate(nullptr, nullptr);
  ASSERT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_SUCCESS});
  std::vector<std::string> seen[2];  // [recv]: "pdu/continued"
  // The server and client share this process, so sent and received PDUs land in one list; recv
  // separates them.
  for (const Traced& t : g_traced) seen[t.recv].push_back(std::to_string(t.pdu) + "/" + std::to_string(t.continued));
  // Division rounded up: 300 bytes would give 363 / 64, which is 5 parts.
  const size_t parts = (db->raw_used + 63) / 64;
  ASSERT_GT(parts, 2u);
  std::vector<std::string> want;
  // Each part costs one request and one response. Only responses after the first are marked as
  // continued; the requests for them are not.
  for (size_t i = 0; i < parts; ++i) {
    want.push_back("6/0");
    want.push_back(i == 0 ? "7/0" : "7/1");
  }
  EXPECT_EQ(seen[0], want);  // requests sent by the client, answers by the server
  EXPECT_EQ(seen[1], want);  // and each received by the other side
  ASSERT_EQ(g_lists.size(), 1u);
  // The gate sees the same bytes that the client copied to raw_data.
  EXPECT_EQ(ToHex(g_lists[0]), ToHex(Bytes(raw.begin(), raw.begin() + db->raw_used)));

  // An error response passes too; with no gate nothing is traced.
  g_traced.clear();
  SDP_SetTraceGate(PduGate, ListGate);
  tCONN_CB* srv = nullptr;
  // Takes a block that no connection uses. It gets a made-up channel id so that an error response
  // can be sent without a real transaction.
  for (tCONN_CB& c : sdp_cb.ccb) {
    if (c.con_state == SDP_STATE_IDLE) srv = &c;
  }
  ASSERT_NE(srv, nullptr);
  srv->connection_id = 0x99;
  sdpu_build_n_send_error(srv, 1, SDP_INVALID_REQ_SYNTAX, nullptr);
  SDP_SetTraceGate(nullptr, nullptr);
  sdpu_build_n_send_error(srv, 2, SDP_INVALID_REQ_SYNTAX, nullptr);
  // Two errors were sent but only the first while a gate was set, so just one entry is expected.
  ASSERT_EQ(g_traced.size(), 1u);
  EXPECT_EQ(g_traced[0].pdu, SDP_PDU_ERROR_RESPONSE);
  EXPECT_EQ(g_traced[0].recv, 0);
}

}  // namespace
