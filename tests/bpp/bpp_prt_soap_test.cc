// The printer's SOAP: every request the sender writes reads back into the
// printer's request record; the requests the printer refuses; every answer
// the printer writes is well-formed by xmllint, has the CONTENT-LENGTH of its
// envelope and reads back through the sender's answer parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpp/bpp_prt.h"
#include "runtime/gki/gki.h"
#include "tests/support/xml_lint.h"

namespace {

// Checks the printer's SOAP code against the sender's, in both directions and without a link. For
// requests, request() writes one with the sender's builder, or raw() writes one by hand, and
// parse() hands it to the printer's parser. For answers, answer() writes one with the printer's
// builder and read_back() runs it through the sender's parser, whose callback leaves the result in
// a Got. Hand-written requests are needed for the mismatched headers, crossed tags and bad values
// under test. The fixture starts GKI before each test and frees the attribute response buffer
// after it.
class PrtSoap : public ::testing::Test {
 protected:
  void SetUp() override { GKI_init(); }
  // Runs even when a fatal assertion leaves the test body early, so the release does not depend on
  // a test reaching its last line.
  void TearDown() override { bpp_free_attr_resp_buffer(); }
};

// The status starts as BPP_FAIL so that a builder that never sets it is noticed. The string is cut
// to the returned length, so the unused rest of the 8000 bytes never reaches the parser. A failed
// build is reported with EXPECT, since gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::string request(const tBPP_SOAP_REQ& req) {
  std::vector<char> buf(8000);
  tBPP_STATUS st = BPP_FAIL;
  const uint32_t n = bpp_ssb_build_request(&req, buf.data(), static_cast<uint32_t>(buf.size()), &st);
  EXPECT_EQ(st, BPP_SUCCESS);
  return std::string(buf.data(), n);
}

tBPP_STATUS parse(const std::string& body, tBPP_PR_REQ* r) {
  return bpp_psp_parse(reinterpret_cast<const uint8_t*>(body.data()), body.size(), r);
}

// Returns the first entry with this id, or null when there is none. The pointer leads into the
// record's own entries, so it must not be used after the same record is parsed into again.
const tBPP_SOAP_ATTR* entry(const tBPP_PR_REQ& r, uint8_t id) {
  for (uint8_t i = 0; i < r.attrs.count; ++i)
    if (r.attrs.p_entries[i].id == id) return &r.attrs.p_entries[i];
  return nullptr;
}

// The first half checks operation, ids, job id and entry count for ten requests; the second half
// checks the values of the create and margins requests one by one.
TEST_F(PrtSoap, EverySenderRequestReadsIntoTheRequestRecord) {
  tBPP_JOB_PARAMS jp{};
  jp.job_name = "my letter <1> & \"you\"";
  jp.user_name = "Ann";
  jp.doc_format = "text/plain";
  jp.media_size = "iso_a4_210x297mm";
  jp.copies = 3;
  jp.number_up = 2;
  jp.sides = 2;
  jp.orientation = 4;
  jp.quality = 3;
  jp.media_type = 34;
  jp.cancel_on_lost = 1;
  tBPP_ATTR_LIST list{};
  bpp_build_soap_req(&list, &jp);
  // One entry for each of the eleven fields set above. Both create cases below expect the same 11
  // after the trip, so a wrong list stops the test here.
  ASSERT_EQ(list.count, 11);
  tBPP_JOB_PARAMS none{};
  // With 2 here and everything else zero, no entry is built: the bare request made from this list
  // is expected to read back with 0 entries. The value 1 in the first record does produce one.
  none.cancel_on_lost = 2;
  tBPP_ATTR_LIST empty{};
  bpp_build_soap_req(&empty, &none);

  // For printer attributes, bit n of the mask stands for id n - 3, so a full mask gives ids 1 to
  // 19 and its remaining bits name nothing.
  tBPP_SOAP_REQ all{BPP_OP_GET_PR_ATTRS, 0, 0xFFFFFFFF, 0, nullptr, nullptr};
  // Bits 4, 6 and 22, which read back as ids 1, 3 and 19.
  tBPP_SOAP_REQ some{BPP_OP_GET_PR_ATTRS, 0, 0x10 | 0x40 | 0x400000, 0, nullptr, nullptr};
  // A zero mask names no attribute, so the printer reads an empty id list, which stands for all of
  // them.
  tBPP_SOAP_REQ omitted{BPP_OP_GET_PR_ATTRS, 0, 0, 0, nullptr, nullptr};
  // Job attributes use the same low bits with another offset: 0x3F0 is bits 4 to 9 and reads back
  // as ids 20 to 25. The job id is above 2147483647, so reading it as a signed 32-bit number would
  // fail.
  tBPP_SOAP_REQ job_attrs{BPP_OP_GET_JOB_ATTRS, 4000000000u, 0x3F0, 0, nullptr, nullptr};
  tBPP_SOAP_REQ cancel{BPP_OP_CANCEL_JOB, 77, 0, 0, nullptr, nullptr};
  tBPP_SOAP_REQ event{BPP_OP_GET_EVENT, 78, 0, 0, nullptr, nullptr};
  // Media size and media type travel as two attribute entries, hence the entry count of 2 in its
  // case.
  tBPP_SOAP_REQ margins{BPP_OP_GET_MARGINS, 0, 0, 26, "na_letter_8.5x11in", nullptr};
  tBPP_SOAP_REQ create{BPP_OP_CREATE_JOB, 0, 0, 0, nullptr, &list};
  tBPP_SOAP_REQ precise{BPP_OP_CREATE_PREC_JOB, 0, 0, 0, nullptr, &list};
  tBPP_SOAP_REQ bare{BPP_OP_CREATE_JOB, 0, 0, 0, nullptr, &empty};

  struct Case {
    const char* what;
    const tBPP_SOAP_REQ* req;
    std::vector<uint8_t> ids;
    uint32_t job_id;
    uint8_t entries;
  };
  std::vector<uint8_t> all_ids;
  for (uint8_t i = 1; i <= 19; ++i) all_ids.push_back(i);
  const Case cases[] = {
      {"every printer attribute", &all, all_ids, 0, 0},
      {"three printer attributes", &some, {1, 3, 19}, 0, 0},
      {"all by omission", &omitted, {}, 0, 0},
      {"job attributes", &job_attrs, {20, 21, 22, 23, 24, 25}, 4000000000u, 0},
      {"cancel job", &cancel, {}, 77, 0},
      {"get event", &event, {}, 78, 0},
      {"get margins", &margins, {}, 0, 2},
      {"create job", &create, {}, 0, 11},
      {"create precise job", &precise, {}, 0, 11},
      {"create job without attributes", &bare, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tBPP_PR_REQ r;
    ASSERT_EQ(parse(request(*c.req), &r), BPP_SUCCESS);
    EXPECT_EQ(r.op, c.req->op);
    // Comparing whole vectors checks the number of ids and their order as well as their values.
    EXPECT_EQ(std::vector<uint8_t>(r.ids, r.ids + r.num_ids), c.ids);
    EXPECT_EQ(r.job_id, c.job_id);
    EXPECT_EQ(r.attrs.count, c.entries);
  }

  // The values, escaped on the way, read back as they were given (spaces
  // of texts travel as underscores).
  tBPP_PR_REQ r;
  // The request text is a temporary that is gone after this statement, while the checks below
  // still read texts from the record. The record therefore must not point into the body it was
  // parsed from.
  ASSERT_EQ(parse(request(create), &r), BPP_SUCCESS);
  struct Want {
    uint8_t id;
    uint8_t type;
    uint32_t value;
    const char* text;
  };
  const Want wants[] = {
      {BPP_AID_JOB_NAME, BPP_ATTR_TEXT, 0, "my_letter_<1>_&_\"you\""},
      {BPP_AID_USER_NAME, BPP_ATTR_TEXT, 0, "Ann"},
      {BPP_AID_DOC_FORMAT, BPP_ATTR_TEXT, 0, "text/plain"},
      {BPP_AID_MEDIA_SIZE, BPP_ATTR_TEXT, 0, "iso_a4_210x297mm"},
      {BPP_AID_COPIES, BPP_ATTR_UINT, 3, nullptr},
      {BPP_AID_NUMBER_UP, BPP_ATTR_UINT, 2, nullptr},
      {BPP_AID_SIDES, BPP_ATTR_SIDES, 2, nullptr},
      {BPP_AID_ORIENTATION, BPP_ATTR_ORIEN, 4, nullptr},
      {BPP_AID_QUALITY, BPP_ATTR_QUALITY, 3, nullptr},
      {BPP_AID_MEDIA_TYPE, BPP_ATTR_MEDIA_TYPE, 34, nullptr},
      {BPP_AID_CANCEL_ON_LOST, BPP_ATTR_BOOL, 1, nullptr},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(bpp_isb_attr_str[w.id]);
    const tBPP_SOAP_ATTR* e = entry(r, w.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, w.type);
    // A null text in the table marks a number, so either the text and its length or the value is
    // compared.
    if (w.text != nullptr) {
      EXPECT_STREQ(e->p_text, w.text);
      EXPECT_EQ(e->len, std::strlen(w.text));
    } else {
      EXPECT_EQ(e->value, w.value);
    }
  }
  // Refills the same record, so entries found in the create request are no longer valid from here
  // on.
  ASSERT_EQ(parse(request(margins), &r), BPP_SUCCESS);
  ASSERT_NE(entry(r, BPP_AID_MEDIA_SIZE), nullptr);
  EXPECT_STREQ(entry(r, BPP_AID_MEDIA_SIZE)->p_text, "na_letter_8.5x11in");
  ASSERT_NE(entry(r, BPP_AID_MEDIA_TYPE), nullptr);
  EXPECT_EQ(entry(r, BPP_AID_MEDIA_TYPE)->value, 26u);
  // The create requests hold pointers to these lists, so they are released after the last request
  // has been built.
  bpp_free_attr_list(&list);
  bpp_free_attr_list(&empty);
}

// A request with its header block and the given operation content.
std::string raw(const char* action, const std::string& op_start, const std::string& content,
                const std::string& op_end, const char* ns = "urn:schemas-bluetooth-org:service:Printer:1") {
  // op_start comes without its closing bracket, because the namespace attribute is added to it
  // here: "<u:CancelJob" becomes an open tag with xmlns:u. The action goes into the SOAPACTION
  // header alone, which lets a case name one operation there and another in the body.
  std::string env = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n" +
                    op_start + " xmlns:u=\"" + ns + "\">\n" + content + op_end + "\n</s:Body>\n</s:Envelope>\n";
  // The length is taken from the finished envelope, so the refusals of bodies used as built here
  // are not caused by a wrong length.
  return "CONTENT-LENGTH: " + std::to_string(env.size()) +
         "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"urn:schemas-bluetooth-org:service:Printer:1#" +
         action + "\"\r\n\r\n" + env;
}

TEST_F(PrtSoap, RequestsThePrinterRefusesOrReadsInPart) {
  struct Case {
    const char* what;
    std::string body;
    tBPP_STATUS status;
    uint8_t entries;  // when read
  };
  // Also the base for two damaged cases. Dropping its last 12 characters leaves "</" of the
  // envelope's end tag, and starting at the first "<s:" drops the header block.
  const std::string ok_cancel = raw("CancelJob", "<u:CancelJob", "<JobId>5</JobId>\n", "</u:CancelJob>");
  // The spaces alone reach BPP_PR_REQ_MAX, so headers and tags push it past the limit. A CreateJob
  // without attributes is otherwise accepted, which leaves size as the reason for refusal.
  std::string huge = raw("CreateJob", "<u:CreateJob", std::string(BPP_PR_REQ_MAX, ' '), "</u:CreateJob>");
  // Bad values are not all treated alike. A number that does not parse ("5x", "-1") or does not
  // fit (4294967296 is one past the 32-bit range) refuses the request, while the boolean "t" is
  // dropped and the request still succeeds with 0 entries. An unknown element is skipped with its
  // children, so Copies after Colour still counts as 1.
  const Case cases[] = {
      {"a plain cancel", ok_cancel, BPP_SUCCESS, 0},
      {"SOAPACTION names another operation", raw("GetEvent", "<u:CancelJob", "<JobId>5</JobId>\n", "</u:CancelJob>"),
       BPP_INVALID, 0},
      {"SOAPACTION of an unknown operation", raw("PrintAll", "<u:CancelJob", "<JobId>5</JobId>\n", "</u:CancelJob>"),
       BPP_INVALID, 0},
      {"cancel without a job id", raw("CancelJob", "<u:CancelJob", "", "</u:CancelJob>"), BPP_INVALID, 0},
      {"get event with job id 0", raw("GetEvent", "<u:GetEvent", "<JobId>0</JobId>\n", "</u:GetEvent>"), BPP_INVALID,
       0},
      {"job attributes without a job id",
       raw("GetJobAttributes", "<u:GetJobAttributes", "", "</u:GetJobAttributes>"), BPP_INVALID, 0},
      {"a job id that is no number", raw("CancelJob", "<u:CancelJob", "<JobId>5x</JobId>\n", "</u:CancelJob>"),
       BPP_INVALID, 0},
      {"a job id beyond 32 bits",
       raw("CancelJob", "<u:CancelJob", "<JobId>4294967296</JobId>\n", "</u:CancelJob>"), BPP_INVALID, 0},
      {"get margins without a media type",
       raw("GetMargins", "<u:GetMargins", "<MediaSize>iso_a4</MediaSize>\n", "</u:GetMargins>"), BPP_INVALID, 0},
      {"get margins with a media type not in the table",
       raw("GetMargins", "<u:GetMargins", "<MediaSize>iso_a4</MediaSize>\n<MediaType>cloth</MediaType>\n",
           "</u:GetMargins>"),
       BPP_INVALID, 0},
      {"the wrong namespace",
       raw("CancelJob", "<u:CancelJob", "<JobId>5</JobId>\n", "</u:CancelJob>", "urn:example:other"), BPP_INVALID,
       0},
      {"cut inside a statement", ok_cancel.substr(0, ok_cancel.size() - 12), BPP_INVALID, 0},
      {"end tags crossed",
       raw("CancelJob", "<u:CancelJob", "<JobId>5</u:CancelJob>\n", "</JobId>"), BPP_INVALID, 0},
      {"no header block", ok_cancel.substr(ok_cancel.find("<s:")), BPP_INVALID, 0},
      {"a second operation", raw("CancelJob", "<u:CancelJob", "<JobId>5</JobId>\n",
                                 "</u:CancelJob>\n<u:CancelJob xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">"
                                 "<JobId>6</JobId></u:CancelJob>"),
       BPP_INVALID, 0},
      {"larger than the printer takes", huge, BPP_INVALID, 0},
      {"unknown elements are passed over",
       raw("CreateJob", "<u:CreateJob", "<Colour><Deep>x</Deep></Colour>\n<Copies>2</Copies>\n", "</u:CreateJob>"),
       BPP_SUCCESS, 1},
      {"booleans are read whole",
       raw("CreateJob", "<u:CreateJob", "<CancelOnLostLink>t</CancelOnLostLink>\n", "</u:CreateJob>"), BPP_SUCCESS,
       0},
      {"a repeated attribute keeps one entry",
       raw("CreateJob", "<u:CreateJob",
           "<JobName>a</JobName>\n<JobName>b</JobName>\n<JobName>c</JobName>\n<JobName>d</JobName>\n"
           "<JobName>e</JobName>\n",
           "</u:CreateJob>"),
       BPP_SUCCESS, 1},
      {"a copies value that is no number",
       raw("CreateJob", "<u:CreateJob", "<Copies>-1</Copies>\n", "</u:CreateJob>"), BPP_INVALID, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tBPP_PR_REQ r;
    EXPECT_EQ(parse(c.body, &r), c.status);
    // A refused request must leave no entries, even if some were read before the error, as with
    // GetMargins, where a MediaSize comes before the missing or unknown media type.
    if (c.status == BPP_SUCCESS) EXPECT_EQ(r.attrs.count, c.entries);
    else EXPECT_EQ(r.attrs.count, 0);
  }
  tBPP_PR_REQ r;
  // A repeated attribute takes the last value, and a text that is too long is cut rather than
  // refused: 300 letters read back as BPP_PR_TEXT_MAX of them.
  ASSERT_EQ(parse(raw("CreateJob", "<u:CreateJob",
                      "<JobName>a</JobName>\n<JobName>" + std::string(300, 'z') + "</JobName>\n", "</u:CreateJob>"),
                  &r),
            BPP_SUCCESS);
  ASSERT_EQ(r.attrs.count, 1);
  EXPECT_EQ(std::string(r.attrs.p_entries[0].p_text), std::string(BPP_PR_TEXT_MAX, 'z'));
}

// What the answer parser's callback delivered. op stays 0 until the callback runs, so comparing it
// with the expected operation also shows that an answer arrived.
struct Got {
  uint8_t op = 0;
  tBPP_JOB_RSP job{};
  tBPP_EVENT_RSP event{};
  tBPP_JOB_ATTRS job_attrs{};
  tBPP_MARGINS_RSP margins{};
  // Kept as the parser's pointer, while the other records are copied, so it has to be read before
  // the attribute response buffer is freed.
  tBPP_PR_ATTRS* attrs = nullptr;
};

// The operation decides what type rec points to, so a new operation with its own record needs a
// case here. The default serves create, precise create and cancel, which share the job answer.
void got_cback(uint8_t op, void* rec, void* user) {
  auto* g = static_cast<Got*>(user);
  g->op = op;
  switch (op) {
    case BPP_OP_GET_PR_ATTRS: g->attrs = static_cast<tBPP_PR_ATTRS*>(rec); break;
    case BPP_OP_GET_EVENT: g->event = *static_cast<tBPP_EVENT_RSP*>(rec); break;
    case BPP_OP_GET_JOB_ATTRS: g->job_attrs = *static_cast<tBPP_JOB_ATTRS*>(rec); break;
    case BPP_OP_GET_MARGINS: g->margins = *static_cast<tBPP_MARGINS_RSP*>(rec); break;
    default: g->job = *static_cast<tBPP_JOB_RSP*>(rec); break;
  }
}

// Takes the body by value because the parser wants a writable buffer, which keeps the caller's
// string unchanged. The length is passed as 16 bits, so a body must stay below 65536 bytes. The
// body and parser state end with this call, so nothing kept in Got may point into them.
uint8_t read_back(std::string body, Got* g) {
  tBPP_SSP s;
  bpp_isp_init_state(&s);
  return bpp_ssp_parse(&s, reinterpret_cast<uint8_t*>(body.data()), static_cast<uint16_t>(body.size()), true,
                       got_cback, g);
}

std::string answer(const tBPP_PR_RSP& rsp, uint32_t room = 8000) {
  std::vector<char> buf(room);
  tBPP_STATUS st = BPP_FAIL;
  const uint32_t n = bpp_psb_build_rsp(&rsp, buf.data(), room, &st);
  // Status and length must agree: success comes with bytes and refusal with 0, so a refused answer
  // returns an empty string.
  EXPECT_EQ(st == BPP_SUCCESS, n != 0);
  return std::string(buf.data(), n);
}

TEST_F(PrtSoap, EveryAnswerIsWellFormedWithItsLengthAndReadsBack) {
  static const tBPP_LOADED_MEDIUM_IN media[2] = {{"iso_a4_210x297mm", 1}, {"na_letter_8.5x11in", 26}};
  const char* formats = "application/vnd.pwg-xhtml-print+xml:1.0,text/plain";
  const char* sizes = "iso_a4_210x297mm,na_letter_8.5x11in";
  // The second field depends on the type: the character count for texts (13 for the name), the
  // number of array elements for loaded media (2), and 1 for plain values. The name carries an
  // ampersand and angle brackets to exercise escaping.
  tBPP_SOAP_ATTR pr[] = {
      {{.p_text = "Ink & <Paper>"}, 13, BPP_ATTR_TEXT, BPP_AID_PRINTER_NAME},
      {{.value = 2}, 1, BPP_ATTR_PR_STATE, 3},
      {{.p_text = formats}, static_cast<uint16_t>(std::strlen(formats)), BPP_ATTR_TEXT, BPP_AID_DOC_FORMATS},
      {{.value = 1}, 1, BPP_ATTR_BOOL, 6},
      {{.value = 99}, 1, BPP_ATTR_UINT, 7},
      {{.value = (1u << 4) | (1u << 5)}, 1, BPP_ATTR_SIDES_MASK, 8},
      {{.p_text = sizes}, static_cast<uint16_t>(std::strlen(sizes)), BPP_ATTR_TEXT, BPP_AID_MEDIA_SIZES},
      {{.p_media = media}, 2, BPP_ATTR_MEDIA_LOADED, BPP_AID_MEDIA_LOADED},
      {{.value = 3}, 1, BPP_ATTR_UINT, 15},
  };
  tBPP_ATTR_LIST pr_list{nullptr, nullptr, pr, static_cast<uint8_t>(std::size(pr))};
  tBPP_SOAP_ATTR ev[] = {
      {{.value = 41}, 1, BPP_ATTR_UINT, BPP_AID_JOB_ID},
      {{.value = 4}, 1, BPP_ATTR_JOB_STATE, 21},
      {{.value = 2}, 1, BPP_ATTR_PR_STATE, 3},
      {{.p_text = "media-low"}, 9, BPP_ATTR_TEXT, 4},
  };
  tBPP_ATTR_LIST ev_list{nullptr, nullptr, ev, 4};
  tBPP_SOAP_ATTR ja[] = {
      {{.value = 1}, 1, BPP_ATTR_JOB_STATE, 21},
      {{.p_text = "a&b"}, 3, BPP_ATTR_TEXT, BPP_AID_JOB_NAME},
      {{.value = 12}, 1, BPP_ATTR_UINT, 22},
  };
  tBPP_ATTR_LIST ja_list{nullptr, nullptr, ja, 3};

  struct Case {
    tBPP_PR_RSP rsp;
  };
  // Cancel carries a non-zero operation status, so a parser that always reported 0 would fail. The
  // margins text contains an ampersand that must survive escaping.
  const Case cases[] = {
      {{BPP_OP_GET_PR_ATTRS, 0, 0, &pr_list, nullptr}},
      {{BPP_OP_CREATE_JOB, 0, 41, nullptr, nullptr}},
      {{BPP_OP_GET_JOB_ATTRS, 0, 41, &ja_list, nullptr}},
      {{BPP_OP_CANCEL_JOB, 0x0406, 41, nullptr, nullptr}},
      {{BPP_OP_GET_EVENT, 0, 41, &ev_list, nullptr}},
      {{BPP_OP_CREATE_PREC_JOB, 0, 42, nullptr, nullptr}},
      {{BPP_OP_GET_MARGINS, 0, 0, nullptr, "5mm & 5mm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bpp_soap_op_str[c.rsp.op - 7 + 7]);
    const std::string body = answer(c.rsp);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find("SOAPACTION"), std::string::npos);
    const size_t blank = body.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    // The envelope starts after the four characters of the blank line, and its size is what the
    // header must state.
    const std::string env = body.substr(blank + 4);
    EXPECT_TRUE(hvp::test::xml_well_formed(env));
    // rfind with position 0 matches at the very start only. The space after the number makes the
    // match cover the whole number, so a header saying 6120 does not pass for 612.
    EXPECT_EQ(body.rfind("CONTENT-LENGTH: " + std::to_string(env.size()) + " ", 0), 0u) << body;
    Got g;
    EXPECT_EQ(read_back(body, &g), BPP_SSP_COMPLETE) << body;
    EXPECT_EQ(g.op, c.rsp.op);
    switch (c.rsp.op) {
      case BPP_OP_GET_PR_ATTRS: {
        ASSERT_NE(g.attrs, nullptr);
        EXPECT_STREQ(g.attrs->name, "Ink & <Paper>");
        EXPECT_EQ(g.attrs->state, 2);
        EXPECT_EQ(g.attrs->color, 1);
        EXPECT_EQ(g.attrs->max_copies, 99u);
        EXPECT_EQ(g.attrs->queued_jobs, 3u);
        EXPECT_EQ(g.attrs->sides, (1u << 4) | (1u << 5));
        // The comma-separated text becomes a linked list with one node per item, and the ":1.0"
        // stays part of the first one.
        ASSERT_NE(g.attrs->p_doc_formats, nullptr);
        EXPECT_STREQ(g.attrs->p_doc_formats->p_text, "application/vnd.pwg-xhtml-print+xml:1.0");
        ASSERT_NE(g.attrs->p_doc_formats->p_next, nullptr);
        EXPECT_STREQ(g.attrs->p_doc_formats->p_next->p_text, "text/plain");
        EXPECT_EQ(g.attrs->num_loaded, 2u);
        EXPECT_EQ(g.attrs->loaded[1].type, 26);
        ASSERT_NE(g.attrs->loaded[1].p_size, nullptr);
        EXPECT_STREQ(g.attrs->loaded[1].p_size, "na_letter_8.5x11in");
        break;
      }
      case BPP_OP_GET_JOB_ATTRS:
        EXPECT_EQ(g.job_attrs.job_id, 41u);
        EXPECT_EQ(g.job_attrs.job_state, 1);
        EXPECT_STREQ(g.job_attrs.job_name, "a&b");
        EXPECT_EQ(g.job_attrs.sheets_completed, 12u);
        break;
      case BPP_OP_GET_EVENT:
        EXPECT_EQ(g.event.job_id, 41u);
        EXPECT_EQ(g.event.job_state, 4);
        EXPECT_EQ(g.event.pr_state, 2);
        // The reason is sent as the text "media-low" and comes back as the number 6.
        EXPECT_EQ(g.event.pr_state_reason, 6);
        break;
      case BPP_OP_GET_MARGINS: EXPECT_STREQ(g.margins.margins, "5mm & 5mm"); break;
      default:
        EXPECT_EQ(g.job.job_id, c.rsp.job_id);
        EXPECT_EQ(g.job.op_status, c.rsp.op_status);
        break;
    }
  }
  // An answer that does not fit is refused whole, never cut; a value
  // outside its table is refused.
  tBPP_STATUS st = BPP_SUCCESS;
  std::vector<char> small(300);
  // The status was preset to success, so BPP_INVALID here must have been written by the builder.
  EXPECT_EQ(bpp_psb_build_rsp(&cases[0].rsp, small.data(), 300, &st), 0u);
  EXPECT_EQ(st, BPP_INVALID);
  // 9 is not a job state in the table. The 4000-byte buffer below leaves room enough, so the value
  // is what causes the refusal.
  tBPP_SOAP_ATTR bad[] = {{{.value = 9}, 1, BPP_ATTR_JOB_STATE, 21}};
  tBPP_ATTR_LIST bad_list{nullptr, nullptr, bad, 1};
  const tBPP_PR_RSP bad_rsp{BPP_OP_GET_EVENT, 0, 1, &bad_list, nullptr};
  std::vector<char> buf(4000);
  EXPECT_EQ(bpp_psb_build_rsp(&bad_rsp, buf.data(), 4000, &st), 0u);
  EXPECT_EQ(st, BPP_INVALID);
}

// An answer that ends in error is delivered with what was read, and its
// operation status never reads as success unless the printer wrote one.
TEST_F(PrtSoap, AnAnswerCutShortIsNoSuccess) {
  // One answer that succeeds, one with an error status, and one that reports its status in the
  // margins record instead of the job record.
  const tBPP_PR_RSP rsps[] = {
      {BPP_OP_CREATE_JOB, 0, 41, nullptr, nullptr},
      {BPP_OP_CANCEL_JOB, 0x0406, 41, nullptr, nullptr},
      {BPP_OP_GET_MARGINS, 0, 0, nullptr, "1mm"},
  };
  for (const tBPP_PR_RSP& rsp : rsps) {
    SCOPED_TRACE(bpp_soap_op_str[rsp.op - 7 + 7]);
    const std::string body = answer(rsp);
    const size_t status_at = body.find("<OperationStatus>");
    const size_t status_end = body.find("</OperationStatus>");
    ASSERT_NE(status_end, std::string::npos);
    struct Cut {
      const char* what;
      size_t at;
      uint16_t status;
    };
    const Cut cuts[] = {
        {"whole", body.size(), rsp.op_status},
        {"before its status", status_at, BPP_OP_STATUS_BROKEN},
        {"after its status", status_end + 19, rsp.op_status},
    };
    for (const Cut& c : cuts) {
      SCOPED_TRACE(c.what);
      Got g;
      // The return value is left unchecked because two of the three cuts end in an error; what
      // matters is the record delivered despite it.
      read_back(body.substr(0, c.at), &g);
      // Stops before the status is read if the callback never ran, since Got would then still hold
      // its zeros and look like a success.
      ASSERT_EQ(g.op, rsp.op);
      const uint16_t got = rsp.op == BPP_OP_GET_MARGINS ? g.margins.op_status : g.job.op_status;
      EXPECT_EQ(got, c.status);
    }
  }
}

}  // namespace
