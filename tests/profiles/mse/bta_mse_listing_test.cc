// Application parameters read from received OBEX requests, listing entries
// and event reports as text, each document checked by xmllint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "obex/obx_api.h"
#include "profiles/mse/bta_mse_api.h"
#include "runtime/gki/gki.h"
#include "tests/support/sbc_tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// GKI_init runs on the first call and on no later one, because the initializer of a function-local
// static is run once. get_req calls this before it asks for a buffer, so the tests here need no
// set-up of their own.
void gki_once() {
  static const bool done = [] {
    GKI_init();
    return true;
  }();
  (void)done;
}

// A received GET request holding these headers (already encoded).
BT_HDR* get_req(const Bytes& hdrs) {
  gki_once();
  // The three extra bytes are the opcode and the packet's two length bytes. The first case below
  // has 10 bytes of triplets, so a 13-byte header and a total of 16, written as 0x00 0x10.
  const uint16_t total = static_cast<uint16_t>(3 + hdrs.size());
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + total)));
  p->event = OBX_GET_REQ_EVT;
  p->offset = 0;
  p->len = total;
  p->layer_specific = 0;
  uint8_t* d = bt_hdr_data(p);
  // 0x83 is the OBEX GET opcode with the final bit set. The length after it is big-endian and
  // counts the whole packet, these three bytes included.
  d[0] = 0x83;
  d[1] = static_cast<uint8_t>(total >> 8);
  d[2] = static_cast<uint8_t>(total);
  // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
  // bytes.
  if (!hdrs.empty()) memcpy(d + 3, hdrs.data(), hdrs.size());
  return p;
}

// An Application Parameters header around these triplet bytes.
Bytes app_hdr(const Bytes& triplets) {
  // An OBEX header's length counts its own identifier and length bytes, so an empty list gives 4C
  // 00 03 and not a length of zero.
  const size_t n = 3 + triplets.size();
  Bytes h = {0x4C, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  h.insert(h.end(), triplets.begin(), triplets.end());
  return h;
}

// Each row looks up one tag in one packet. The rows pair up: the same bytes are searched for
// different tags, so a reader that scans for a tag byte instead of stepping by the lengths fails
// at least one row.
TEST(MseAppParams, TripletsAreWalkedByTheirLengthsInsideTheHeader) {
  // The length 0x0E is 14, which covers the three leading bytes, the text and the zeros after it.
  // It serves as a header to be stepped over, and alone as a packet without Application
  // Parameters.
  const Bytes type = {0x42, 0x00, 0x0E, 'x', '-', 'b', 't', '/', 'M', 'A', 'P', '\0', 0, 0};
  struct Case {
    const char* what;
    Bytes hdrs;
    uint8_t tag;
    bool found;
    Bytes value;
  } cases[] = {
      {"two-byte value", app_hdr({0x01, 2, 0x00, 0x0A, 0x10, 4, 0, 0, 0, 0x1F}), 0x01, true, {0x00, 0x0A}},
      {"second triplet", app_hdr({0x01, 2, 0x00, 0x0A, 0x10, 4, 0, 0, 0, 0x1F}), 0x10, true, {0, 0, 0, 0x1F}},
      {"after another header", [&] {
         Bytes h = type;
         // Behind the 14-byte Type header, the Application Parameters header starts 17 bytes into
         // the packet, so it is found only by stepping over what comes first.
         const Bytes a = app_hdr({0x14, 1, 0x01});
         h.insert(h.end(), a.begin(), a.end());
         return h;
       }(), 0x14, true, {0x01}},
      {"absent tag", app_hdr({0x01, 2, 0x00, 0x0A}), 0x02, false, {}},
      {"no header", type, 0x01, false, {}},
      {"empty header", app_hdr({}), 0x01, false, {}},
      // A value holding the tag's bytes is a value, not a triplet.
      {"tag inside a value", app_hdr({0x07, 4, 0x10, 0x01, 0x41, 0x00, 0x10, 1, 0x05}), 0x10, true, {0x05}},
      {"tag inside a value only", app_hdr({0x07, 4, 0x10, 0x01, 0x41, 0x00}), 0x10, false, {}},
      {"zero-length triplet", app_hdr({0x0A, 0, 0x14, 1, 0x01}), 0x14, true, {0x01}},
      {"zero-length found", app_hdr({0x0A, 0, 0x14, 1, 0x01}), 0x0A, true, {}},
      {"last triplet lies", app_hdr({0x01, 2, 0x00, 0x0A, 0x14, 5, 0x01}), 0x14, false, {}},
      {"before a lying one", app_hdr({0x01, 2, 0x00, 0x0A, 0x14, 5, 0x01}), 0x01, true, {0x00, 0x0A}},
      {"length 255 at the end", app_hdr({0x18, 255}), 0x18, false, {}},
      {"lone tag byte", app_hdr({0x14, 1, 0x01, 0x07}), 0x07, false, {}},
  };
  for (const Case& c : cases) {
    BT_HDR* p = get_req(c.hdrs);
    // Starting from 0xFFFF makes the zero expected for a missing tag prove that the function wrote
    // the length itself.
    uint16_t len = 0xFFFF;
    const uint8_t* v = bta_mse_read_app_params(p, c.tag, &len);
    EXPECT_EQ(v != nullptr, c.found) << c.what;
    if (v != nullptr) {
      // A zero-length triplet that is present gives a non-null pointer and length 0, equal to an
      // empty vector. The pointer, not the length, tells it from an absent tag.
      EXPECT_EQ(Bytes(v, v + len), c.value) << c.what;
    } else {
      EXPECT_EQ(len, 0) << c.what;
    }
    GKI_freebuf(p);
  }
  // The header's own length claims more than the packet has.
  Bytes lying = app_hdr({0x01, 2, 0x00, 0x0A});
  // The header now claims 64 bytes while 7 are there, in a packet of 10.
  lying[2] = 0x40;
  BT_HDR* p = get_req(lying);
  uint16_t len = 0;
  const uint8_t* v = bta_mse_read_app_params(p, 0x01, &len);
  // Both outcomes are accepted, not found or found. What is fixed is that a returned value ends
  // inside the packet.
  if (v != nullptr) {
    EXPECT_LE(v + len, bt_hdr_data(p) + p->len);
  }
  GKI_freebuf(p);
  EXPECT_EQ(bta_mse_read_app_params(nullptr, 0x01, &len), nullptr);
}

// Runs xmllint on the document; its answer to an XPath when one is given.
int xmllint(const std::string& doc, const std::string& xpath, std::string* out) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal. A failure returns -1, which no caller takes for success.
  char dir[] = "/tmp/mse-xml-XXXXXX";
  if (mkdtemp(dir) == nullptr) return -1;
  const std::string file = std::string(dir) + "/d.xml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(file, std::ios::binary) << doc;
  std::string o;
  const int st = hvp::test::run_tool(
      xpath.empty() ? "xmllint --noout '" + file + "'" : "xmllint --xpath '" + xpath + "' '" + file + "'", &o);
  if (out != nullptr) *out = o;
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return st;
}

// All texts are filled in whatever the mask is, so what appears in the output depends on the mask
// alone. The subject holds all five characters that XML escapes, and fields not set here stay
// zero, which the expected texts show as "no".
tBTA_MSE_MSG_LISTING_ENTRY entry(uint32_t mask) {
  tBTA_MSE_MSG_LISTING_ENTRY e{};
  e.parameter_mask = mask;
  // The leading zero bytes are left out of the written handle: these eight bytes come out as
  // 20000001.
  const uint8_t h[8] = {0, 0, 0, 0, 0x20, 0, 0, 0x01};
  memcpy(e.msg_handle, h, 8);
  e.type = BTA_MA_MSG_TYPE_SMS_GSM;
  e.reception_status = BTA_MA_RS_COMPLETE;
  e.org_msg_size = 1234;
  e.attachment_size = 0;
  e.text = 1;
  e.read = 1;
  strcpy(e.subject, "Tom & Jerry say \"<hi>\" it's");
  strcpy(e.date_time, "20261228T021500");
  strcpy(e.sender_name, "O'Brien <Pat>");
  strcpy(e.sender_addressing, "+4401234 & co");
  strcpy(e.recipient_name, "Me");
  strcpy(e.recipient_addressing, "me@example.com");
  strcpy(e.replyto_addressing, "\"reply\"@example.com");
  return e;
}

// The size goes in as the room and comes back as the bytes written. The returned string takes its
// length from it, so a caller can see from the size what a failed build left there.
std::string build_entry(const tBTA_MSE_MSG_LISTING_ENTRY& e, uint16_t room, tBTA_MA_STATUS* st) {
  std::vector<char> buf(room);
  uint16_t n = room;
  *st = bta_mse_build_msg_listing_obj(&e, &n, buf.data());
  return std::string(buf.data(), n);
}

TEST(MseListing, EntriesAreWrittenAndReadBackByXmllint) {
  struct Case {
    const char* what;
    tBTA_MSE_MSG_LISTING_ENTRY e;
    std::string text;  // the whole entry, or empty to check by xmllint only
  } cases[] = {
      {"mask 0: the handle alone", entry(0), "<msg handle = \"20000001\"/> "},
      {"text before reception status", entry(0x0300),
       "<msg handle = \"20000001\" text = \"yes\" reception_status = \"complete\"/> "},
      {"sizes and flags", entry(0x7480),
       "<msg handle = \"20000001\" size = \"1234\" attachment_size = \"0\" read = \"yes\" sent = \"no\""
       " protected = \"no\"/> "},
      {"every attribute", entry(0xFFFF), ""},
  };
  // The entries are fragments. Wrapped in one root element, all four rows make a single document
  // that xmllint can check at once.
  std::string doc = "<MAP-msg-listing version=\"1.0\">\n";
  for (const Case& c : cases) {
    tBTA_MA_STATUS st = 1;
    const std::string t = build_entry(c.e, 4112, &st);
    EXPECT_EQ(st, BTA_MA_STATUS_OK) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(t, c.text) << c.what;
    }
    doc += t;
  }
  doc += "</MAP-msg-listing>";
  std::string out;
  EXPECT_EQ(xmllint(doc, "", &out), 0) << doc;
  const tBTA_MSE_MSG_LISTING_ENTRY e = entry(0xFFFF);
  const struct {
    const char* attr;
    const char* want;
  } reads[] = {{"subject", e.subject},
               {"sender_name", e.sender_name},
               {"sender_addressing", e.sender_addressing},
               {"replyto_addressing", e.replyto_addressing},
               {"datetime", e.date_time},
               {"type", "SMS_GSM"}};
  for (const auto& r : reads) {
    // XPath counts from 1, so msg[4] is the last row, the one with all mask bits set. Reading the
    // attributes back through a parser shows that the escaping loses nothing; xmllint ends its
    // answer with a newline.
    EXPECT_EQ(xmllint(doc, std::string("string(/MAP-msg-listing/msg[4]/@") + r.attr + ")", &out), 0) << r.attr;
    EXPECT_EQ(out, std::string(r.want) + "\n") << r.attr;
  }

  // Failures: a type or reception status outside the table, no room, and
  // texts that fill their fields to the last byte stay inside them.
  tBTA_MA_STATUS st = 0;
  // The mask has to select the attribute whose value is bad, or the value would not be looked up:
  // 0x0040 for the type, 0x0100 for the reception status.
  tBTA_MSE_MSG_LISTING_ENTRY bad = entry(0x0040);
  bad.type = 3;
  build_entry(bad, 4112, &st);
  EXPECT_EQ(st, BTA_MA_STATUS_FAIL);
  bad = entry(0x0100);
  bad.reception_status = 3;
  build_entry(bad, 4112, &st);
  EXPECT_EQ(st, BTA_MA_STATUS_FAIL);
  // A size of 40 after the failure means that the length was left as it went in.
  EXPECT_EQ(build_entry(entry(0xFFFF), 40, &st).size(), 40u);
  EXPECT_EQ(st, BTA_MA_STATUS_FAIL);
  tBTA_MSE_MSG_LISTING_ENTRY full = entry(0x0001);
  // No terminating zero is left in the field. The expected text therefore ends after exactly
  // sizeof subject letters, which holds only if the builder bounds its read by the field.
  memset(full.subject, 'a', sizeof full.subject);
  const std::string t = build_entry(full, 4112, &st);
  EXPECT_EQ(st, BTA_MA_STATUS_OK);
  EXPECT_EQ(t, "<msg handle = \"20000001\" subject = \"" + std::string(sizeof full.subject, 'a') + "\"/> ");
}

// The rows fix which attributes go with which type: a new message drops the old folder it is
// given, memory full drops handle and folders, and a shift leaves out an old folder that is empty.
TEST(MseEventReport, ReportsCarryTheirTypesAttributes) {
  const uint8_t h[8] = {0, 0, 0, 0, 0, 0, 0x01, 0x23};
  struct Case {
    tBTA_MA_EVT_TYPE type;
    const char* folder;
    const char* old_folder;
    std::string text;
  } cases[] = {
      {BTA_MA_EVT_TYPE_NEW_MSG, "telecom/msg/inbox", "x",
       "<MAP-event-report version=\"1.0\">\n<event type = \"NewMessage\" handle = \"0123\" folder = "
       "\"telecom/msg/inbox\" msg_type = \"SMS_GSM\" />\n</MAP-event-report>"},
      {BTA_MA_EVT_TYPE_MEMORY_FULL, "telecom/msg/inbox", "",
       "<MAP-event-report version=\"1.0\">\n<event type = \"MemoryFull\" />\n</MAP-event-report>"},
      {BTA_MA_EVT_TYPE_MEMORY_AVAILABLE, "", "", ""},
      {BTA_MA_EVT_TYPE_MSG_SHIFT, "telecom/msg/sent", "",
       "<MAP-event-report version=\"1.0\">\n<event type = \"MessageShift\" handle = \"0123\" folder = "
       "\"telecom/msg/sent\" msg_type = \"SMS_GSM\" />\n</MAP-event-report>"},
      {BTA_MA_EVT_TYPE_MSG_SHIFT, "a&b", "<old>'\"",
       "<MAP-event-report version=\"1.0\">\n<event type = \"MessageShift\" handle = \"0123\" folder = "
       "\"a&amp;b\" old_folder = \"&lt;old&gt;&apos;&quot;\" msg_type = \"SMS_GSM\" />\n</MAP-event-report>"},
      {BTA_MA_EVT_TYPE_DELIVERY_FAILURE, "", "", ""},
  };
  for (const Case& c : cases) {
    uint8_t buf[512];
    uint16_t n = sizeof buf;
    EXPECT_EQ(bta_mse_build_map_event_rpt_obj(c.type, h, c.folder, c.old_folder, BTA_MA_MSG_TYPE_SMS_GSM, &n, buf),
              BTA_MA_STATUS_OK);
    const std::string t(reinterpret_cast<char*>(buf), n);
    // Rows without a text are checked for well-formed XML only, in the call to xmllint below.
    if (!c.text.empty()) {
      EXPECT_EQ(t, c.text);
    }
    EXPECT_EQ(xmllint(t, "", nullptr), 0) << t;
  }
  std::string out;
  uint8_t buf[512];
  uint16_t n = sizeof buf;
  bta_mse_build_map_event_rpt_obj(BTA_MA_EVT_TYPE_MSG_SHIFT, h, "a&b", "<old>'\"", BTA_MA_MSG_TYPE_MMS, &n, buf);
  EXPECT_EQ(xmllint(std::string(reinterpret_cast<char*>(buf), n), "string(//event/@old_folder)", &out), 0);
  EXPECT_EQ(out, "<old>'\"\n");
  // Twenty bytes cannot hold even the first line. The failure must leave the length at 20.
  n = 20;
  EXPECT_EQ(bta_mse_build_map_event_rpt_obj(BTA_MA_EVT_TYPE_NEW_MSG, h, "f", "", 1, &n, buf), BTA_MA_STATUS_FAIL);
  EXPECT_EQ(n, 20);
  // The length is both input and output, so it is set again before each call.
  n = sizeof buf;
  EXPECT_EQ(bta_mse_build_map_event_rpt_obj(9, h, "f", "", 1, &n, buf), BTA_MA_STATUS_FAIL);
  n = sizeof buf;
  EXPECT_EQ(bta_mse_build_map_event_rpt_obj(BTA_MA_EVT_TYPE_NEW_MSG, h, "f", "", 3, &n, buf), BTA_MA_STATUS_FAIL);
}

}  // namespace
