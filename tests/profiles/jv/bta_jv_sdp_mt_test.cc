// The generic socket API's SDP services in the real protocol task: records
// made through the module are found by the module's own discovery, with
// SDP's client and server joined in this process (sdp_loop_l2cap.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "profiles/jv/bta_jv_api.h"
#include "profiles/jv/bta_jv_int.h"
#include "sdp/sdp_api.h"
#include "tests/profiles/dm/dm_test_sync.h"
#include "tests/profiles/jv/jv_test_rig.h"
#include "tests/sdp/sdp_loop_l2cap.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::BtaFence;
using namespace jvtest;
using Bytes = std::vector<uint8_t>;

// Finds the needle's bytes anywhere in the haystack, at no particular element boundary. An empty
// haystack contains nothing, so a negative check on a record that could not be read passes by
// itself; tests that rely on one assert first that the record is not empty.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};

// Values as data elements (header included).
Bytes kClassList = {0x35, 0x03, 0x19, 0x11, 0x01};   // { 0x1101 }
// As an attribute 5 value this puts a record in the public browse group, which a discovery without
// UUIDs searches.
Bytes kBrowse = {0x35, 0x03, 0x19, 0x10, 0x02};      // { 0x1002 }
// Two complete text elements back to back, 4 and 5 bytes, handed over as a single 9-byte value.
Bytes kTwoNames = {0x25, 0x02, 'a', 'b', 0x25, 0x03, 'c', 'd', 'e'};

// Adds record creation, record reading and pumping of the joined SDP channels to the rig. Requests
// are handled in the protocol task, so each helper waits at a fence before it looks at the result.
class JvSdp : public JvRig {
 protected:
  // The joined channels are reset inside the protocol task, before the module is enabled, so no
  // traffic of an earlier test is left in them.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start([] { sdptest::g_l2c = {}; })); }
  // Delivers what the joined channels have queued, in the protocol task.
  void run_loop() {
    // One run may make the other side queue an answer, so a discovery needs several rounds. The
    // fence lets the task finish what a round caused before the next begins; 20 rounds is a fixed
    // bound, not a wait for completion.
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(rig_.in_btu([] { sdptest::g_l2c.Run(); }));
      fence();
    }
  }
  // Creates a record from (id, value) pairs; its JV record id, 0 on failure.
  uint32_t create(const std::vector<std::pair<uint16_t, Bytes*>>& attrs) {
    // The three arrays are members, so they stay valid after the call returns and until the next
    // create.
    ids_.clear();
    vals_.clear();
    sizes_.clear();
    for (auto& [id, v] : attrs) {
      ids_.push_back(id);
      vals_.push_back(v->data());
      sizes_.push_back(static_cast<int32_t>(v->size()));
    }
    // Events logged before this call are dropped here, while the creation event stays in the log
    // for the caller to inspect.
    g_ev.clear();
    EXPECT_EQ(BTA_JvCreateRecord(ids_.data(), vals_.data(), sizes_.data(), static_cast<int32_t>(ids_.size())), 0);
    EXPECT_TRUE(BtaFence::wait());
    auto ev = events_of(BTA_JV_CREATE_RECORD_EVT);
    EXPECT_EQ(ev.size(), 1u);
    // A missing event, a second one and a failure status all come back as 0, which tests therefore
    // treat as no record.
    if (ev.size() != 1 || ev[0].data.create_rec.status != 0) return 0;
    return ev[0].data.create_rec.handle;
  }
  // The length goes in as the buffer's capacity and comes out as the record's size, and the return
  // value is the offset where the record starts. A negative return, as for an unknown id, gives an
  // empty vector.
  Bytes read_record(uint32_t id) {
    Bytes buf(600);
    int32_t len = static_cast<int32_t>(buf.size());
    const int32_t off = BTA_JvReadRecord(id, buf.data(), &len);
    if (off < 0) return {};
    return Bytes(buf.begin() + off, buf.begin() + off + len);
  }

  // Parallel arrays: entry i of each describes the same attribute.
  std::vector<uint16_t> ids_;
  std::vector<uint8_t*> vals_;
  std::vector<int32_t> sizes_;
};

TEST_F(JvSdp, ALaterElementUnderTheSameIdReplacesTheEarlier) {
  // Id 0 only walks its value.
  const uint32_t id = create({{0x0001, &kClassList}, {0x0000, &kBrowse}, {0x0100, &kTwoNames}});
  ASSERT_EQ(id, 1u);
  const Bytes rec = read_record(id);
  ASSERT_FALSE(rec.empty());
  // In a record each attribute is a 16-bit id element (0x09) followed by its value, so this
  // searches for id 0 with a sequence behind it.
  EXPECT_FALSE(contains(rec, {0x09, 0x00, 0x00, 0x35}));
  // Both strings of the value went in under id 0x0100. The second replaced the first, so "cde"
  // follows the id directly and "ab" is gone.
  EXPECT_TRUE(contains(rec, {0x09, 0x01, 0x00, 0x25, 0x03, 'c', 'd', 'e'}));
  EXPECT_FALSE(contains(rec, {0x25, 0x02, 'a', 'b'}));
  EXPECT_TRUE(contains(rec, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01}));
  EXPECT_EQ(BTA_JvReadRecord(2, nullptr, nullptr), -1);
  Bytes buf(10);
  int32_t len = 10;
  EXPECT_EQ(BTA_JvReadRecord(2, buf.data(), &len), -1);
}

TEST_F(JvSdp, AMalformedValueFailsTheCreationAndLeavesNoRecord) {
  // The header announces 9 bytes of text but one follows. The valid class list comes first, so the
  // creation fails after an attribute was already accepted.
  Bytes past_end = {0x25, 0x09, 'x'};
  g_ev.clear();
  EXPECT_EQ(create({{0x0001, &kClassList}, {0x0100, &past_end}}), 0u);
  auto ev = events_of(BTA_JV_CREATE_RECORD_EVT);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data.create_rec.status, 1);
  // Id 1 was given back and the SDP record deleted.
  ASSERT_TRUE(rig_.in_btu([] { EXPECT_EQ(bta_jv_cb.sdp_handle[0], 0u); }));
  // Getting id 1 again shows that the failed creation did not use it up.
  EXPECT_EQ(create({{0x0001, &kClassList}}), 1u);
}

TEST_F(JvSdp, TwentyRecordIdsThenFailureUntilOneIsDeleted) {
  uint32_t last = 0;
  int made = 0;
  // Runs past the limit on purpose and stops at the first refusal. A loop that was never refused
  // would leave 25 in the counter and fail the check below.
  for (int i = 0; i < 25; i++) {
    const uint32_t id = create({{0x0001, &kClassList}});
    if (id == 0) break;
    last = id;
    made++;
  }
  EXPECT_LE(made, 20);
  EXPECT_GT(made, 0);
  EXPECT_EQ(create({{0x0001, &kClassList}}), 0u);
  ASSERT_EQ(BTA_JvDeleteRecord(last), 0);
  fence();
  EXPECT_EQ(read_record(last), Bytes{});
  // The deleted id is the one free slot, so the new record has to receive exactly that id.
  EXPECT_EQ(create({{0x0001, &kClassList}}), last);
}

// One attribute to add, and the status its event must carry: 0 for added, 1 for refused.
struct AttrCase {
  const char* name;
  uint16_t attr_id;
  Bytes value;
  int32_t size;  // -1: the value's size
  bool known_record;
  uint8_t status;
};
class JvAddAttr : public JvSdp, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(JvAddAttr, OnlyExactlyOneElementIsAdded) {
  const uint32_t id = create({{0x0001, &kClassList}});
  ASSERT_NE(id, 0u);
  const AttrCase& c = GetParam();
  // Static, so the bytes outlive the call while the request waits for the protocol task.
  static Bytes value;
  value = c.value;
  g_ev.clear();
  // A single record exists at this point, so 7 names none.
  const uint32_t rec = c.known_record ? id : 7;
  // The call returns 0 for the bad cases too; the refusal shows up in the event's status.
  ASSERT_EQ(BTA_JvAddAttribute(rec, c.attr_id, value.data(), c.size < 0 ? int32_t(value.size()) : c.size), 0);
  fence();
  auto ev = events_of(BTA_JV_ADD_ATTR_EVT);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data.add_attr.status, c.status);
  EXPECT_EQ(ev[0].data.add_attr.handle, rec);
  // 09 01 01 is the id element of attribute 0x0101. It must be in the record exactly when the
  // status says so, which catches a refused value that was stored anyway.
  EXPECT_EQ(contains(read_record(id), {0x09, 0x01, 0x01}), c.status == 0);
}

// A value must be one element that fills the given size exactly. The text 25 02 'h' 'i' takes 4
// bytes: size 4 is accepted, 5 leaves a byte over and 3 cuts the element short.
INSTANTIATE_TEST_SUITE_P(
    Table, JvAddAttr,
    ::testing::Values(AttrCase{"One", 0x0101, {0x25, 0x02, 'h', 'i'}, -1, true, 0},
                      AttrCase{"Uint8", 0x0101, {0x08, 0x07}, -1, true, 0},
                      AttrCase{"TwoElements", 0x0101, {0x08, 0x07, 0x08, 0x08}, -1, true, 1},
                      AttrCase{"SizeBeyondElement", 0x0101, {0x25, 0x02, 'h', 'i', 0}, -1, true, 1},
                      AttrCase{"ElementBeyondSize", 0x0101, {0x25, 0x02, 'h', 'i'}, 3, true, 1},
                      AttrCase{"IdZero", 0x0000, {0x08, 0x07}, -1, true, 1},
                      AttrCase{"UnknownRecord", 0x0101, {0x08, 0x07}, -1, false, 1}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(JvSdp, UpdateAndDeleteAttributeReportTheirStatus) {
  const uint32_t id = create({{0x0001, &kClassList}});
  ASSERT_NE(id, 0u);
  // The value and the arrays that point to it are static because the requests are handled after
  // the calls return.
  static Bytes name = {0x25, 0x01, 'z'};
  static const uint16_t ids[] = {0x0100};
  static uint8_t* const vals[] = {name.data()};
  static const int32_t sizes[] = {3};
  ASSERT_EQ(BTA_JvUpdateRecord(id, ids, vals, sizes, 1), 0);
  ASSERT_EQ(BTA_JvUpdateRecord(9, ids, vals, sizes, 1), 0);
  ASSERT_EQ(BTA_JvDeleteAttribute(id, 0x0100), 0);
  // The second deletion finds the attribute gone and must report 1. Events arrive in the order of
  // the calls, so the index tells them apart.
  ASSERT_EQ(BTA_JvDeleteAttribute(id, 0x0100), 0);
  fence();
  auto up = events_of(BTA_JV_UPDATE_RECORD_EVT);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].data.update_rec.status, 0);
  EXPECT_EQ(up[1].data.update_rec.status, 1);
  auto del = events_of(BTA_JV_DELETE_ATTR_EVT);
  ASSERT_EQ(del.size(), 2u);
  EXPECT_EQ(del[0].data.del_attr.status, 0);
  EXPECT_EQ(del[1].data.del_attr.status, 1);
  EXPECT_FALSE(contains(read_record(id), {0x25, 0x01, 'z'}));
}

TEST_F(JvSdp, DiscoveryFindsTheRecordAndGivesItsRawAttributeList) {
  const uint32_t id = create({{0x0001, &kClassList}, {0x0005, &kBrowse}, {0x0100, &kTwoNames}});
  ASSERT_NE(id, 0u);
  g_ev.clear();
  // No UUID: the public browse group is searched.
  ASSERT_EQ(BTA_JvStartDiscovery(kPeer, 0, nullptr, 0, nullptr), 0);
  fence();
  ASSERT_TRUE(rig_.in_btu([] {
    EXPECT_EQ(p_bta_jv_cfg->p_sdp_db->num_uuid_filters, 1);
    EXPECT_EQ(p_bta_jv_cfg->p_sdp_db->uuid_filters[0].uu.uuid16, 0x1002);
  }));
  run_loop();
  auto done = events_of(BTA_JV_DISCOVERY_COMP_EVT);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data.disc_comp.status, 0);

  // Filled in by the protocol task, so they are read only after the fence.
  static uint16_t with_hdr[40], without_hdr[40];
  ASSERT_EQ(BTA_JvGetServicesLength(TRUE, with_hdr), 0);
  ASSERT_EQ(BTA_JvGetServicesLength(FALSE, without_hdr), 0);
  fence();
  auto lens = events_of(BTA_JV_SERVICES_LEN_EVT);
  ASSERT_EQ(lens.size(), 2u);
  // May count other records than the test's own, which is why that one is looked up by its text
  // below.
  const int32_t n = lens[0].data.services_len.num_services;
  ASSERT_GE(n, 1);
  EXPECT_EQ(lens[1].data.services_len.num_services, n);
  EXPECT_EQ(lens[0].data.services_len.p_services_len, with_hdr);

  std::vector<Bytes> full(n), bare(n);
  std::vector<uint8_t*> pf(n), pb(n);
  for (int i = 0; i < n; i++) {
    // The results call receives plain pointers, so each buffer must already have the length
    // reported for that service.
    full[i].resize(with_hdr[i]);
    bare[i].resize(without_hdr[i]);
    pf[i] = full[i].data();
    pb[i] = bare[i].data();
  }
  EXPECT_EQ(BTA_JvGetServicesResult(TRUE, pf.data()), n);
  EXPECT_EQ(BTA_JvGetServicesResult(FALSE, pb.data()), n);
  int mine = -1;
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(full[i][0], 0x35);  // a sequence with a one-byte length
    // The header is 2 bytes, 0x35 and the length, so both forms differ by just that prefix.
    EXPECT_EQ(with_hdr[i], without_hdr[i] + 2);
    EXPECT_TRUE(std::equal(bare[i].begin(), bare[i].end(), full[i].begin() + 2));
    if (contains(full[i], {0x25, 0x03, 'c', 'd', 'e'})) mine = i;
  }
  ASSERT_GE(mine, 0);

  // Selecting by service class gives the content of that record's list.
  g_ev.clear();
  ASSERT_EQ(BTA_JvServiceSelect(0x1101), 0);
  fence();
  auto sel = events_of(BTA_JV_SERVICE_SEL_EVT);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].data.service_sel.service_len, without_hdr[mine]);
  EXPECT_EQ(0, std::memcmp(sel[0].data.service_sel.bd_addr, kPeer, 6));
  Bytes got(without_hdr[mine]);
  EXPECT_EQ(BTA_JvServiceResult(got.data()), int32_t(without_hdr[mine]));
  EXPECT_EQ(got, bare[mine]);

  g_ev.clear();
  // A class that no found record has still produces an event, with length 0, and replaces the
  // earlier selection: the result call then gives -1.
  ASSERT_EQ(BTA_JvServiceSelect(0x1234), 0);
  fence();
  sel = events_of(BTA_JV_SERVICE_SEL_EVT);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].data.service_sel.service_len, 0);
  EXPECT_EQ(BTA_JvServiceResult(got.data()), -1);
}

TEST_F(JvSdp, ASecondDiscoveryIsBusyAndACancelIsReported) {
  ASSERT_EQ(BTA_JvStartDiscovery(kPeer, 0, nullptr, 0, nullptr), 0);
  ASSERT_EQ(BTA_JvStartDiscovery(kPeer, 0, nullptr, 0, nullptr), 0);
  ASSERT_EQ(BTA_JvCancelDiscovery(), 0);
  fence();
  run_loop();
  auto done = events_of(BTA_JV_DISCOVERY_COMP_EVT);
  // Two starts and one cancel leave a single completion event, status 2, next to a single cancel
  // event.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data.disc_comp.status, 2);
  EXPECT_EQ(events_of(BTA_JV_CANCEL_DISCVRY_EVT).size(), 1u);
  // The module is idle again: the next discovery runs to completion.
  g_ev.clear();
  ASSERT_EQ(BTA_JvStartDiscovery(kPeer, 0, nullptr, 0, nullptr), 0);
  fence();
  run_loop();
  done = events_of(BTA_JV_DISCOVERY_COMP_EVT);
  ASSERT_EQ(done.size(), 1u);
  // No record was created in this test, so only the busy status is ruled out, not a failed search.
  EXPECT_NE(done[0].data.disc_comp.status, 2);
  // Nothing running: a cancel is answered at once.
  g_ev.clear();
  ASSERT_EQ(BTA_JvCancelDiscovery(), 0);
  fence();
  EXPECT_EQ(events_of(BTA_JV_CANCEL_DISCVRY_EVT).size(), 1u);
}

TEST_F(JvSdp, DiscoveryRequestsBeyondTheRequestsRoomAreRefused) {
  tSDP_UUID u[4] = {};
  uint16_t a[16] = {};
  // These are refused in the call itself with 1: too many UUIDs, too many attributes, and a count
  // without an array. Nothing reaches the task, so the log stays empty.
  EXPECT_EQ(BTA_JvStartDiscovery(kPeer, 4, u, 0, nullptr), 1);
  EXPECT_EQ(BTA_JvStartDiscovery(kPeer, 1, u, 16, a), 1);
  EXPECT_EQ(BTA_JvStartDiscovery(kPeer, 1, nullptr, 0, nullptr), 1);
  fence();
  EXPECT_TRUE(g_ev.get().empty());
}

}  // namespace
