// The printing SOAP codec: requests that xmllint accepts, with the
// CONTENT-LENGTH of their whole envelope and their values escaped, handed out
// in packets and ended by an empty body; printer answers read into their
// records in pieces of any size, and the answers the parser refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bpp/bpp_soap.h"
#include "runtime/gki/gki.h"
#include "tests/support/xml_lint.h"

namespace {

// GKI is set up afresh before each test, ahead of any codec call. TearDown runs after a failed
// ASSERT too, and it also runs for the two request tests, which parse no answer, so
// bpp_free_attr_resp_buffer has to cope with having nothing to release.
class Soap : public ::testing::Test {
 protected:
  void SetUp() override { GKI_init(); }
  void TearDown() override { bpp_free_attr_resp_buffer(); }
};

// The result is cut to the count the builder returns, so a refused request, which counts zero
// bytes, comes back as an empty string. The tests rely on that to tell a refusal from a request
// cut short.
std::string build(const tBPP_SOAP_REQ& req, tBPP_STATUS* st, uint32_t room = 8000) {
  std::vector<char> buf(room);
  const uint32_t n = bpp_ssb_build_request(&req, buf.data(), room, st);
  return std::string(buf.data(), n);
}

// The envelope after the header block's empty line.
std::string envelope(const std::string& body) {
  // The 4 is the length of the CR LF CR LF that ends the headers. Without that separator the
  // result is empty, so the length checks fail instead of measuring the wrong text.
  const size_t at = body.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : body.substr(at + 4);
}

// Callers pass the tag with its closing bracket: "<DocumentFormat>" then does not also count
// "<DocumentFormatsSupported>".
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Soap, RequestsAreWellFormedWithTheirWholeLength) {
  // The job name holds spaces and every character class the codec must change: spaces come out as
  // underscores, and the angle brackets, ampersand and quotes as entities.
  tBPP_JOB_PARAMS jp{};
  jp.job_name = "my letter <1> & \"you\"";
  jp.user_name = "";  // left out
  jp.doc_format = "text/plain";
  jp.copies = 2;
  jp.sides = 2;
  jp.cancel_on_lost = 1;
  tBPP_ATTR_LIST list{};
  bpp_build_soap_req(&list, &jp);
  // Six fields are set but the empty user name adds no entry, so five remain: job name, format,
  // copies, sides and cancel-on-lost.
  ASSERT_EQ(list.count, 5);
  tBPP_JOB_PARAMS none{};
  none.cancel_on_lost = 2;
  tBPP_ATTR_LIST empty{};
  bpp_build_soap_req(&empty, &none);

  // On success, each string in has must appear somewhere in the request and each in lacks must
  // not. Both are ignored for the refused cases, which must give no bytes at all.
  struct Case {
    const char* what;
    tBPP_SOAP_REQ req;
    tBPP_STATUS status;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // The request fields run operation, job id, attribute mask, media type, media size, attribute
  // list. Thus {BPP_OP_GET_MARGINS, 0, 0, 2, "iso_a4_210x297mm", nullptr} asks for media type 2,
  // which goes out as stationery-coated. The cases hold pointers to the two lists above, so the
  // lists must stay alive until the last build.
  const Case cases[] = {
      {"all printer attributes", {BPP_OP_GET_PR_ATTRS, 0, 0xFFFFFFFF, 0, nullptr, nullptr}, BPP_SUCCESS,
       {"<RequestedPrinterAttributes>", "<PrinterAttribute>PrinterGeneralCurrentOperator</PrinterAttribute>",
        "SOAPACTION: \"urn:schemas-bluetooth-org:service:Printer:1#GetPrinterAttributes\""},
       {}},
      {"no mask: all by omission", {BPP_OP_GET_PR_ATTRS, 0, 0, 0, nullptr, nullptr}, BPP_SUCCESS, {},
       {"RequestedPrinterAttributes"}},
      {"a mask without a valid bit", {BPP_OP_GET_PR_ATTRS, 0, 0xF, 0, nullptr, nullptr}, BPP_INVALID, {}, {}},
      {"job attributes without a job", {BPP_OP_GET_JOB_ATTRS, 0, 0x3F0, 0, nullptr, nullptr}, BPP_INVALID, {}, {}},
      {"job attributes", {BPP_OP_GET_JOB_ATTRS, 5, 0xFFFF, 0, nullptr, nullptr}, BPP_SUCCESS,
       {"<JobId>5</JobId>", "<JobAttribute>JobOriginatingUserName</JobAttribute>"}, {}},
      {"cancel", {BPP_OP_CANCEL_JOB, 7, 0, 0, nullptr, nullptr}, BPP_SUCCESS, {"<JobId>7</JobId>"}, {}},
      {"an event without a job", {BPP_OP_GET_EVENT, 0, 0, 0, nullptr, nullptr}, BPP_SUCCESS, {"<u:GetEvent"},
       {"JobId"}},
      {"margins", {BPP_OP_GET_MARGINS, 0, 0, 2, "iso_a4_210x297mm", nullptr}, BPP_SUCCESS,
       {"<MediaSize>iso_a4_210x297mm</MediaSize>", "<MediaType>stationery-coated</MediaType>"}, {}},
      {"margins without media", {BPP_OP_GET_MARGINS, 0, 0, 2, nullptr, nullptr}, BPP_MISSING_PARAM, {}, {}},
      {"margins of a type beyond the table", {BPP_OP_GET_MARGINS, 0, 0, 35, "a4", nullptr}, BPP_INVALID, {}, {}},
      {"create job", {BPP_OP_CREATE_JOB, 0, 0, 0, nullptr, &list}, BPP_SUCCESS,
       {"<JobName>my_letter_&lt;1&gt;_&amp;_&quot;you&quot;</JobName>", "<Copies>2</Copies>",
        "<Sides>two-sided-long-edge</Sides>", "<CancelOnLostLink>true</CancelOnLostLink>",
        "<DocumentFormat>text/plain</DocumentFormat>"},
       {"JobOriginatingUserName"}},
      {"create job without attributes", {BPP_OP_CREATE_PREC_JOB, 0, 0, 0, nullptr, &empty}, BPP_SUCCESS,
       {"<u:CreatePreciseJob"}, {"<Copies>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as a value that none of the cases expects, so a builder that forgot to set the status
    // would be noticed.
    tBPP_STATUS st = 0xFF;
    const std::string body = build(c.req, &st);
    EXPECT_EQ(st, c.status);
    if (c.status != BPP_SUCCESS) {
      EXPECT_TRUE(body.empty());
      continue;
    }
    // The length must be the very first header, because the next lines read its digits at a fixed
    // place: "CONTENT-LENGTH: " is 16 characters long.
    ASSERT_EQ(body.rfind("CONTENT-LENGTH: ", 0), 0u) << body;
    const std::string env = envelope(body);
    char digits[8] = {};
    // Five bytes are copied into eight zeroed ones, so the text stays terminated. strtoul stops at
    // the first character that is no digit, so a number shorter than five digits reads correctly
    // with its padding.
    std::memcpy(digits, body.data() + 16, 5);
    EXPECT_EQ(std::strtoul(digits, nullptr, 10), env.size()) << body;
    EXPECT_TRUE(hvp::test::xml_well_formed(env));
    // The search covers the headers as well as the envelope, as the SOAPACTION expectation needs.
    for (const auto& h : c.has) EXPECT_NE(body.find(h), std::string::npos) << h << "\n" << body;
    for (const auto& l : c.lacks) EXPECT_EQ(body.find(l), std::string::npos) << l << "\n" << body;
  }
  tBPP_STATUS st = 0;
  // Reuses the first case, whose mask has all bits set: bits that stand for no attribute must add
  // nothing, leaving 19 elements.
  EXPECT_EQ(count_of(build(cases[0].req, &st), "<PrinterAttribute>"), 19u);
  bpp_free_attr_list(&list);
  bpp_free_attr_list(&empty);
}

TEST_F(Soap, ALongRequestGoesOutInPacketsThenAnEmptyFinalBody) {
  std::string formats;
  // Makes one comma-separated text of 949 characters. The codec has to split it at the commas into
  // 40 DocumentFormat elements.
  for (int i = 0; i < 40; ++i) formats += (i ? "," : "") + std::string("application/x-format-") + std::to_string(i);
  tBPP_SOAP_ATTR attrs[2] = {};
  // The attribute only points at the text, so formats must outlive every build below.
  attrs[0].p_text = formats.c_str();
  attrs[0].len = static_cast<uint16_t>(formats.size());
  attrs[0].type = BPP_ATTR_TEXT;
  attrs[0].id = BPP_AID_DOC_FORMATS;
  // 0x70 sets bits 4, 5 and 6, one for each sides value. The mask type writes one Sides element
  // per set bit within a single SidesSupported.
  attrs[1].value = 0x70;  // one-sided, long edge, short edge
  attrs[1].type = BPP_ATTR_SIDES_MASK;
  attrs[1].id = 8;
  // This list is put together by hand over an array on the stack, so unlike the lists from
  // bpp_build_soap_req it must not go to bpp_free_attr_list.
  tBPP_ATTR_LIST list{nullptr, nullptr, attrs, 2};
  tBPP_SOAP_REQ req{BPP_OP_CREATE_JOB, 0, 0, 0, nullptr, &list};
  tBPP_STATUS st;
  const std::string body = build(req, &st);
  ASSERT_EQ(st, BPP_SUCCESS);
  EXPECT_EQ(count_of(body, "<DocumentFormat>"), 40u);
  EXPECT_NE(body.find("<SidesSupported><Sides>one-sided</Sides>\n<Sides>two-sided-long-edge</Sides>"),
            std::string::npos);
  EXPECT_TRUE(hvp::test::xml_well_formed(envelope(body)));
  // The length of the whole envelope, though it goes out in many packets.
  EXPECT_EQ(std::strtoul(body.substr(16, 5).c_str(), nullptr, 10), envelope(body).size());
  // Makes sure the loop below really splits: more than 2000 bytes in pieces of 300 takes at least
  // seven pieces before the empty one.
  EXPECT_GT(body.size(), 2000u);
  // Points into body without copying it, and keeps the sending position between calls, so body
  // must stay unchanged until the loop ends.
  tBPP_SOAP_OUT out{body.data(), static_cast<uint32_t>(body.size()), 0, false};
  std::string joined;
  int pieces = 0;
  for (;;) {
    const char* p;
    uint32_t n;
    // The final flag comes with its own empty piece and not with the last data, so data and end
    // never share a call.
    const bool final = bpp_ssb_next_piece(&out, 300, &p, &n);
    ++pieces;
    EXPECT_LE(n, 300u);
    joined.append(p, n);
    if (final) {
      EXPECT_EQ(n, 0u) << "the last GET carries an empty body";
      break;
    }
    EXPECT_GT(n, 0u);
  }
  EXPECT_EQ(joined, body);
  // Rounds up, then adds the empty piece. A body of 2400 bytes takes 8 + 1 = 9 calls, and one of
  // 2401 takes 9 + 1 = 10.
  EXPECT_EQ(pieces, static_cast<int>((body.size() + 299) / 300) + 1);
  // A request that cannot fit its buffer is refused, never cut.
  EXPECT_TRUE(build(req, &st, 600).empty());
  EXPECT_EQ(st, BPP_INVALID);
  // So is a value beyond its table.
  attrs[1].type = BPP_ATTR_SIDES;
  // As a single value rather than a mask, sides is an index: 2 gave two-sided-long-edge in the
  // test above, and 4 is past the end.
  attrs[1].value = 4;
  EXPECT_TRUE(build(req, &st).empty());
  EXPECT_EQ(st, BPP_INVALID);
}

// ---- Answers ------------------------------------------------------------------

std::string answer(const std::string& op, const std::string& content, const std::string& ns_decl = "") {
  const std::string env = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n<u:" +
                          op + " " + (ns_decl.empty() ? "xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\"" : ns_decl) +
                          ">\n" + content + "</u:" + op + ">\n</s:Body>\n</s:Envelope>\n";
  char cl[16];
  // Left-aligned in five columns, so an envelope of 950 bytes gives "950" and two spaces, the same
  // fixed width the requests are read with.
  std::snprintf(cl, sizeof cl, "%-5zu", env.size());
  return std::string("CONTENT-LENGTH: ") + cl + "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n\r\n" + env;
}

// Keeps what the callback saw, for checks after the parse. Texts are copied into strings because
// attrs is a plain copy of the record, whose pointers still lead to storage owned by the codec.
struct Got {
  int calls = 0;
  uint8_t op = 0;
  tBPP_PR_ATTRS attrs{};
  std::vector<std::string> formats, sizes;
  std::string loaded0, loaded1;
  bool loaded_shared = false;
  tBPP_JOB_RSP job{};
  tBPP_EVENT_RSP event{};
  tBPP_JOB_ATTRS job_attrs{};
  tBPP_MARGINS_RSP margins{};
};

void got_cb(uint8_t op, void* rec, void* user) {
  auto* g = static_cast<Got*>(user);
  ++g->calls;
  g->op = op;
  // The operation decides which record type rec points to, so each cast must match its case.
  // Create and cancel answers share the job record and take the default.
  switch (op) {
    case BPP_OP_GET_PR_ATTRS: {
      const auto* a = static_cast<tBPP_PR_ATTRS*>(rec);
      g->attrs = *a;
      for (auto* n = a->p_doc_formats; n != nullptr; n = n->p_next) g->formats.push_back(n->p_text);
      for (auto* n = a->p_media_sizes; n != nullptr; n = n->p_next) g->sizes.push_back(n->p_text);
      // A loaded medium may have no size, and a std::string cannot be made from a null pointer.
      if (a->loaded[0].p_size) g->loaded0 = a->loaded[0].p_size;
      if (a->loaded[1].p_size) g->loaded1 = a->loaded[1].p_size;
      // Compares the addresses, not the characters: it is true only if the loaded size uses the
      // very text of the first supported size.
      g->loaded_shared = a->p_media_sizes != nullptr && a->loaded[0].p_size == a->p_media_sizes->p_text;
      break;
    }
    case BPP_OP_GET_EVENT: g->event = *static_cast<tBPP_EVENT_RSP*>(rec); break;
    case BPP_OP_GET_JOB_ATTRS: g->job_attrs = *static_cast<tBPP_JOB_ATTRS*>(rec); break;
    case BPP_OP_GET_MARGINS: g->margins = *static_cast<tBPP_MARGINS_RSP*>(rec); break;
    default: g->job = *static_cast<tBPP_JOB_RSP*>(rec); break;
  }
}

// Parses `text` in pieces of `piece` bytes (0: one), the last one final.
uint8_t parse(const std::string& text, size_t piece, Got* g, std::vector<uint8_t>* results = nullptr) {
  static tBPP_SSP s;
  bpp_isp_init_state(&s);
  const size_t step = piece == 0 ? text.size() : piece;
  uint8_t r = 0;
  for (size_t at = 0; at < text.size(); at += step) {
    const size_t n = std::min(step, text.size() - at);
    // Each piece gets a buffer of its own that is gone before the next one, so the parser must
    // itself keep whatever it needs from a tag or value cut in two.
    std::vector<uint8_t> buf(text.begin() + at, text.begin() + at + n);
    // The length is passed in 16 bits, so a piece must stay below 65536 bytes. A text of 600 bytes
    // in pieces of 255 goes as 255, 255 and 90, with only the 90 marked final.
    r = bpp_ssp_parse(&s, buf.data(), static_cast<uint16_t>(n), at + n >= text.size(), got_cb, g);
    if (results != nullptr) results->push_back(r);
    if (r != BPP_SSP_MORE) break;
  }
  return r;
}

// Covers the awkward spots in one answer: an entity, an upper-case boolean, nested elements the
// parser doesn't know followed by ones it does, and two loaded sizes of which only the first is in
// the supported list.
const std::string kPrinter = answer("GetPrinterAttributesResponse",
                                    "<PrinterName>Office &amp; Lab</PrinterName>\n"
                                    "<PrinterLocation>Room 2</PrinterLocation>\n"
                                    "<PrinterState>processing</PrinterState>\n"
                                    "<PrinterStateReasons>media-low</PrinterStateReasons>\n"
                                    "<DocumentFormatsSupported><DocumentFormat>text/plain</DocumentFormat>\n"
                                    "<DocumentFormat>image/jpeg</DocumentFormat>\n</DocumentFormatsSupported>\n"
                                    "<ColorSupported>TRUE</ColorSupported>\n"
                                    "<MaxCopiesSupported>99</MaxCopiesSupported>\n"
                                    "<SidesSupported><Sides>one-sided</Sides>\n<Sides>two-sided-short-edge</Sides>\n"
                                    "</SidesSupported>\n"
                                    "<MediaSizesSupported><MediaSize>iso_a4_210x297mm</MediaSize>\n"
                                    "<MediaSize>na_letter_8.5x11in</MediaSize>\n</MediaSizesSupported>\n"
                                    "<MediaTypesSupported><MediaType>stationery</MediaType>\n"
                                    "<MediaType>roll</MediaType>\n</MediaTypesSupported>\n"
                                    "<MediaLoaded><LoadedMediumDetails><LoadedMediumSize>iso_a4_210x297mm"
                                    "</LoadedMediumSize>\n<LoadedMediumType>photographic</LoadedMediumType>\n"
                                    "</LoadedMediumDetails>\n<LoadedMediumDetails><LoadedMediumSize>custom_min_1x1in"
                                    "</LoadedMediumSize>\n</LoadedMediumDetails>\n</MediaLoaded>\n"
                                    "<Unknown><Deeper>x</Deeper></Unknown>\n"
                                    "<QueuedJobCount>3</QueuedJobCount>\n"
                                    "<OperationStatus>0x0001</OperationStatus>\n");

TEST_F(Soap, PrinterAttributesReadTheSameInPiecesOfAnySize) {
  // Zero sends the answer whole. The small sizes cut through tags, entities and values, and the
  // results must not differ.
  for (size_t piece : {0, 1, 2, 3, 7, 64, 255}) {
    SCOPED_TRACE(piece);
    Got g;
    EXPECT_EQ(parse(kPrinter, piece, &g), BPP_SSP_COMPLETE);
    ASSERT_EQ(g.calls, 1) << "one event for the whole answer";
    EXPECT_EQ(g.op, BPP_OP_GET_PR_ATTRS);
    EXPECT_STREQ(g.attrs.name, "Office & Lab");
    EXPECT_STREQ(g.attrs.location, "Room 2");
    EXPECT_EQ(g.attrs.state, 2);
    EXPECT_EQ(g.attrs.state_reason, 6);
    EXPECT_EQ(g.attrs.color, 1);
    EXPECT_EQ(g.attrs.max_copies, 99u);
    EXPECT_EQ(g.attrs.queued_jobs, 3u);
    // The same bits as in a request mask: 4 for one-sided and 6 for two-sided-short-edge.
    EXPECT_EQ(g.attrs.sides, (1u << 4) | (1u << 6));
    EXPECT_EQ(g.attrs.media_types_1, 1u);        // stationery: type 1
    // The second word starts at type 33, so type 34 is bit 34 - 33 = 1.
    EXPECT_EQ(g.attrs.media_types_33, 1u << 1);  // roll: type 34
    EXPECT_EQ(g.attrs.op_status, 1);
    EXPECT_EQ(g.formats, (std::vector<std::string>{"text/plain", "image/jpeg"}));
    EXPECT_EQ(g.sizes, (std::vector<std::string>{"iso_a4_210x297mm", "na_letter_8.5x11in"}));
    EXPECT_EQ(g.attrs.num_loaded, 2u);
    EXPECT_EQ(g.attrs.loaded[0].type, 25);
    EXPECT_EQ(g.loaded0, "iso_a4_210x297mm");
    EXPECT_TRUE(g.loaded_shared) << "a loaded size of the supported list shares its text";
    EXPECT_EQ(g.loaded1, "custom_min_1x1in");
  }
}

TEST_F(Soap, AnswersOfEachOperationAndTheOnesRefused) {
  // calls is separate from result because a refused answer can still reach the callback: a missing
  // job id, a wrong namespace and a cut response each report once, while a fault and an operation
  // element without attributes report nothing.
  struct Case {
    const char* what;
    std::string text;
    uint8_t result;
    int calls;
  };
  const std::string job = answer("CreateJobResponse", "<JobId>42</JobId>\n<OperationStatus>0x0000</OperationStatus>\n");
  // The first four cases are parsed again by index below, so their order matters. The cut response
  // loses its last 20 bytes and ends in "</s:", inside the closing Body tag, after the job id and
  // status have already been read.
  const Case cases[] = {
      {"create job", job, BPP_SSP_COMPLETE, 1},
      {"event", answer("GetEventResponse", "<JobId>42</JobId>\n<JobState>completed</JobState>\n"
                                          "<PrinterState>idle</PrinterState>\n<PrinterStateReasons>none"
                                          "</PrinterStateReasons>\n<OperationStatus>0x0000</OperationStatus>\n"),
       BPP_SSP_COMPLETE, 1},
      {"job attributes", answer("GetJobAttributesResponse", "<JobId>42</JobId>\n<JobState>printing</JobState>\n"
                                                            "<JobName>A very long name that goes on and on past the "
                                                            "sixty-three characters a record keeps</JobName>\n"),
       BPP_SSP_COMPLETE, 1},
      {"margins", answer("GetMarginsResponse", "<Margins>0.2in</Margins>\n"), BPP_SSP_COMPLETE, 1},
      {"cancel without its job id", answer("CancelJobResponse", "<OperationStatus>0x0000</OperationStatus>\n"),
       BPP_SSP_ERROR, 1},
      {"a wrong namespace", answer("CreateJobResponse", "<JobId>1</JobId>\n", "xmlns:u=\"urn:other\""),
       BPP_SSP_ERROR, 1},
      {"an operation element without attributes",
       "CONTENT-LENGTH: 100  \r\n\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<s:Body><u:CreateJobResponse><JobId>1</JobId></u:CreateJobResponse></s:Body></s:Envelope>",
       BPP_SSP_ERROR, 0},
      {"a fault", answer("Fault", "<faultcode>s:Client</faultcode>\n"), BPP_SSP_ERROR, 0},
      {"a response cut inside a statement", job.substr(0, job.size() - 20), BPP_SSP_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Got g;
    EXPECT_EQ(parse(c.text, 0, &g), c.result);
    EXPECT_EQ(g.calls, c.calls);
  }
  Got g;
  ASSERT_EQ(parse(cases[0].text, 5, &g), BPP_SSP_COMPLETE);
  EXPECT_EQ(g.job.job_id, 42u);
  Got e;
  ASSERT_EQ(parse(cases[1].text, 0, &e), BPP_SSP_COMPLETE);
  EXPECT_EQ(e.event.job_state, 4);
  EXPECT_EQ(e.event.pr_state, 1);
  EXPECT_EQ(e.event.pr_state_reason, 1);
  Got j;
  ASSERT_EQ(parse(cases[2].text, 0, &j), BPP_SSP_COMPLETE);
  // The name sent is longer than the record holds: it is cut to 63 characters and the answer still
  // completes.
  EXPECT_EQ(std::strlen(j.job_attrs.job_name), 63u);
  EXPECT_EQ(j.job_attrs.job_state, 1);
  Got m;
  ASSERT_EQ(parse(cases[3].text, 0, &m), BPP_SSP_COMPLETE);
  EXPECT_STREQ(m.margins.margins, "0.2in");
}

TEST_F(Soap, HeaderOnlyPacketsWaitAndBooleansAndStatesReadWhole) {
  // A first packet of only the text header block: more is needed.
  const size_t head = kPrinter.find("<s:Envelope");
  Got g;
  static tBPP_SSP s;
  bpp_isp_init_state(&s);
  std::vector<uint8_t> a(kPrinter.begin(), kPrinter.begin() + head);
  std::vector<uint8_t> b(kPrinter.begin() + head, kPrinter.end());
  EXPECT_EQ(bpp_ssp_parse(&s, a.data(), static_cast<uint16_t>(a.size()), false, got_cb, &g), BPP_SSP_MORE);
  EXPECT_EQ(g.calls, 0);
  // Continues with the same state, not initialised again in between. This is why the test calls
  // the parser directly: parse() can only cut at equal steps.
  EXPECT_EQ(bpp_ssp_parse(&s, b.data(), static_cast<uint16_t>(b.size()), true, got_cb, &g), BPP_SSP_COMPLETE);
  EXPECT_EQ(g.calls, 1);

  struct Case {
    const char* color;
    uint8_t expect;
  };
  // "t" is a beginning of "true" and "trueish" begins with it, so a comparison over the shorter of
  // the two lengths would wrongly accept one of them.
  for (const Case& c : {Case{"TRUE", 1}, Case{"true", 1}, Case{"t", 0}, Case{"trueish", 0}, Case{"false", 0}}) {
    Got k;
    const std::string t = answer("GetPrinterAttributesResponse", std::string("<ColorSupported>") + c.color +
                                                                     "</ColorSupported>\n<PrinterState>asleep"
                                                                     "</PrinterState>\n");
    ASSERT_EQ(parse(t, 0, &k), BPP_SSP_COMPLETE) << c.color;
    EXPECT_EQ(k.attrs.color, c.expect) << c.color;
    EXPECT_EQ(k.attrs.state, 0) << "a state not in the table";
  }
}

TEST_F(Soap, HugeAttributeListsStayInTheirPool) {
  std::string many = "<DocumentFormatsSupported>";
  for (int i = 0; i < 3000; ++i) many += "<DocumentFormat>application/x-" + std::to_string(i) + "</DocumentFormat>\n";
  // The name follows the long list to show that the parser keeps reading after it has stopped
  // storing formats. At 5000 characters it also spans several of the 1000-byte pieces.
  many += "</DocumentFormatsSupported>\n<PrinterName>" + std::string(5000, 'n') + "</PrinterName>\n";
  Got g;
  EXPECT_EQ(parse(answer("GetPrinterAttributesResponse", many), 1000, &g), BPP_SSP_COMPLETE);
  // The pool has a bound: a printer's endless list cannot take every buffer.
  EXPECT_GT(g.formats.size(), 100u);
  EXPECT_LT(g.formats.size(), 3000u);
  EXPECT_EQ(std::strlen(g.attrs.name), 63u);
}

}  // namespace
