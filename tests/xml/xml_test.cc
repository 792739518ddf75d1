// The XML builder and the streaming parser: the builder's output against
// xmllint, the parser's events against xmllint's canonical form of the same
// document, and the same events whatever the pieces a document arrives in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sbc_tools.h"
#include "xml/xml_api.h"

namespace {

using hvp::test::run_tool;

std::string s(const tXML_STR& t) { return t.p == nullptr ? std::string() : std::string(reinterpret_cast<char*>(t.p), t.len); }

std::string q(const tXML_STR& pfx, const tXML_STR& name) {
  return pfx.len != 0 ? s(pfx) + ":" + s(name) : s(name);
}

// Records the content events. Like every caller it drops what it recorded
// for a statement that will be read again (from the last resume point on,
// when XML_PARTIAL comes). `trace` also records the bookkeeping events.
struct Recorder {
  std::vector<std::string> ev;
  std::vector<std::string> trace;
  size_t mark = 0;
  int stop_at = -1;  // answer 0 to the n-th content event (once)
  int seen = 0;
  uint8_t end_answer = 1;
  bool undo = true;

  static uint8_t cb(tXML_EVENT e, tXML_EVENT_DATA* d, void* u) { return static_cast<Recorder*>(u)->on(e, d); }

  uint8_t on(tXML_EVENT e, tXML_EVENT_DATA* d) {
    std::string line;
    switch (e) {
      case XML_TAG: line = "<" + q(d->tag.prefix, d->tag.name); break;
      case XML_TAG_END: line = d->empty ? "/>" : ">"; break;
      case XML_ATTRIBUTE: line = "@" + q(d->attr.prefix, d->attr.name) + "=" + s(d->attr.value); break;
      case XML_CHARDATA: line = "T" + s(d->ch_data.text) + (d->ch_data.complete ? "" : "~"); break;
      case XML_ETAG: line = "</" + q(d->etag.prefix, d->etag.name); break;
      case XML_STM_START: trace.push_back("stm"); mark = ev.size(); return 1;
      case XML_PARTIAL:
        trace.push_back(d->empty == XML_STOPPED ? "partial-stop" : "partial");
        if (undo) ev.resize(mark);
        return 1;
      case XML_COPY:
        trace.push_back("copy:" + std::string(reinterpret_cast<char*>(d->copy.kept), d->copy.kept_len));
        return 1;
      case XML_END_QUERY: trace.push_back("endq"); return end_answer;
    }
    trace.push_back(line);
    ev.push_back(line);
    return seen++ == stop_at ? 0 : 1;
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : ev) out += l + "|";
    return out;
  }
};

struct Parsed {
  std::string events;
  std::vector<tXML_RESULT> results;
  tXML_RESULT last() const { return results.empty() ? XML_SUCCESS : results.back(); }
};

// Feeds `doc` in pieces of `piece` bytes (0: whole) with a last buffer of
// `lb` bytes (0: none), each piece in a buffer of its own exact size.
Parsed parse(const std::string& doc, size_t piece, size_t lb = 200, Recorder* rec_out = nullptr) {
  Recorder local;
  Recorder& rec = rec_out != nullptr ? *rec_out : local;
  tXML_MUL_STATE st;
  XML_InitPars(&st, &Recorder::cb, &rec);
  std::vector<uint8_t> last(lb);
  if (lb != 0) st.last_bfr = {last.data(), static_cast<uint16_t>(lb)};
  Parsed out;
  const size_t step = piece == 0 ? std::max<size_t>(doc.size(), 1) : piece;
  size_t at = 0;
  do {
    const size_t n = std::min(step, doc.size() - at);
    std::vector<uint8_t> buf(doc.begin() + at, doc.begin() + at + n);
    tXML_MUL_INPUT in{nullptr, buf.data(), buf.data() + buf.size()};
    tXML_RESULT r;
    int guard = 0;
    while ((r = XML_MulParse(&st, &in)) == XML_STOPPED && ++guard < 100) out.results.push_back(r);
    out.results.push_back(r);
    at += n;
  } while (at < doc.size());
  out.events = rec.joined();
  return out;
}

// ------------------------------------------------------------------ builder

struct BldCase {
  const char* what;
  int op;  // 0 tag, 1 attribute, 2 text
  const char* prefix;
  const char* name;
  const char* value;
  int a;  // tag: start; attribute: kind
  int b;  // tag: no-close
  uint8_t result;
  const char* out;
};

TEST(XmlBuilder, WritesEachItemAsAskedAndEscapesValues) {
  const BldCase cases[] = {
      {"start tag closed", 0, nullptr, "image", nullptr, 1, 0, 0, "<image>"},
      {"start tag left open", 0, nullptr, "image", nullptr, 1, 1, 0, "<image"},
      {"end tag", 0, nullptr, "image", nullptr, 0, 0, 0, "</image>\n"},
      {"prefixed tag", 0, "s", "Body", nullptr, 1, 0, 0, "<s:Body>"},
      {"null tag name", 0, nullptr, nullptr, nullptr, 1, 0, 1, ""},
      {"attribute more", 1, nullptr, "handle", "1000001", XML_ATTR_MORE, 0, 0, " handle=\"1000001\""},
      {"attribute close", 1, nullptr, "version", "1.0", XML_ATTR_CLOSE, 0, 0, " version=\"1.0\">\n"},
      {"attribute empty", 1, "x", "size", "5", XML_ATTR_EMPTY, 0, 0, " x:size=\"5\"/>\n"},
      {"null name closes empty", 1, nullptr, nullptr, "v", XML_ATTR_EMPTY, 0, 0, "/>\n"},
      {"null value more", 1, nullptr, "n", nullptr, XML_ATTR_MORE, 0, 1, ""},
      {"null value close", 1, nullptr, "n", nullptr, XML_ATTR_CLOSE, 0, 1, ""},
      {"value escaped", 1, nullptr, "name", "a<b>&\"c'", XML_ATTR_MORE, 0, 0,
       " name=\"a&lt;b&gt;&amp;&quot;c&apos;\""},
      {"text", 2, nullptr, nullptr, "hello world", 0, 0, 0, "hello world"},
      {"text escaped", 2, nullptr, nullptr, "1 < 2 & 3 > \"x\" 'y'", 0, 0, 0,
       "1 &lt; 2 &amp; 3 &gt; &quot;x&quot; &apos;y&apos;"},
      {"null text", 2, nullptr, nullptr, nullptr, 0, 0, 1, ""},
  };
  for (const auto& c : cases) {
    char buf[128];
    std::memset(buf, 'Z', sizeof buf);
    buf[0] = 0;
    char* p = buf;
    uint8_t r = 0;
    if (c.op == 0) r = XML_BufAddTag(&p, buf + sizeof buf, c.prefix, c.name, c.a != 0, static_cast<uint8_t>(c.b));
    if (c.op == 1) r = XML_BufAddAttribute(&p, buf + sizeof buf, c.prefix, c.name, c.value, static_cast<uint8_t>(c.a));
    if (c.op == 2) r = XML_BufAddCharData(&p, buf + sizeof buf, c.value);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(std::string(buf), c.out) << c.what;
    EXPECT_EQ(p, buf + std::strlen(c.out)) << c.what;
    EXPECT_EQ(*p, 0) << c.what;
  }
}

// An item goes in whole or not at all, and nothing is written past the end.
TEST(XmlBuilder, TakesTheRoomLeftAndNeverWritesPastIt) {
  const std::string want = " name=\"a&amp;b\"/>\n";  // 18 characters
  for (size_t room = 0; room <= want.size() + 2; ++room) {
    std::vector<char> buf(room + 8, 'Z');
    if (room > 0) buf[0] = 0;
    char* p = buf.data();
    const uint8_t r = XML_BufAddAttribute(&p, buf.data() + room, nullptr, "name", "a&b", XML_ATTR_EMPTY);
    const bool fits = room >= want.size() + 1;
    EXPECT_EQ(r, fits ? 0 : 1) << room;
    EXPECT_EQ(p, buf.data() + (fits ? want.size() : 0)) << room;
    if (room > 0) {
      EXPECT_EQ(std::string(buf.data()), fits ? want : "") << room;
    }
    for (size_t i = room; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << "room " << room << " byte " << i;
  }
}

std::string temp_file(const std::string& text) {
  char path[] = "/tmp/hvpd-xml-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// What the builder writes is well-formed for xmllint, and xmllint reads the
// escaped values back as the caller gave them.
TEST(XmlBuilder, OutputIsWellFormedAndReadsBackInXmllint) {
  const char* tricky = "<&>\"'; x=\"y\" &amp;";
  std::vector<char> buf(2048);
  char* p = buf.data();
  char* end = buf.data() + buf.size();
  bool ok = XML_BufAddTag(&p, end, nullptr, "images-listing", true, 1) == 0;
  ok = ok && XML_BufAddAttribute(&p, end, nullptr, "version", "1.0", XML_ATTR_CLOSE) == 0;
  ok = ok && XML_BufAddTag(&p, end, nullptr, "image", true, 1) == 0;
  ok = ok && XML_BufAddAttribute(&p, end, nullptr, "handle", "1000001", XML_ATTR_MORE) == 0;
  ok = ok && XML_BufAddAttribute(&p, end, nullptr, "name", tricky, XML_ATTR_EMPTY) == 0;
  ok = ok && XML_BufAddTag(&p, end, nullptr, "note", true, 0) == 0;
  ok = ok && XML_BufAddCharData(&p, end, tricky) == 0;
  ok = ok && XML_BufAddTag(&p, end, nullptr, "note", false, 0) == 0;
  ok = ok && XML_BufAddTag(&p, end, nullptr, "empty", true, 1) == 0;
  ok = ok && XML_BufAddAttribute(&p, end, nullptr, nullptr, nullptr, XML_ATTR_EMPTY) == 0;
  ok = ok && XML_BufAddTag(&p, end, nullptr, "images-listing", false, 0) == 0;
  ASSERT_TRUE(ok);
  const std::string path = temp_file(buf.data());
  std::string out;
  EXPECT_EQ(run_tool("xmllint --noout " + path, &out), 0) << buf.data();
  out.clear();
  EXPECT_EQ(run_tool("xmllint --xpath 'string(/images-listing/image/@name)' " + path, &out), 0);
  EXPECT_EQ(out, std::string(tricky) + "\n");
  out.clear();
  EXPECT_EQ(run_tool("xmllint --xpath 'string(/images-listing/note)' " + path, &out), 0);
  EXPECT_EQ(out, std::string(tricky) + "\n");
  unlink(path.c_str());
}

// ------------------------------------------------------------------ parser

struct ParseCase {
  const char* what;
  const char* doc;
  const char* events;
  tXML_RESULT result;
};

TEST(XmlParser, EdgeCases) {
  const ParseCase cases[] = {
      {"declaration skipped", "<?xml version=\"1.0\"?><a/>", "<a|/>|", XML_SKIPPED},
      {"doctype skipped past a quoted <", "<!DOCTYPE a SYSTEM \"x<y\"><a></a>", "<a|>|</a|", XML_SKIPPED},
      {"end tag before the root", "</x><a/>", "<a|/>|", XML_ERR},
      {"comments anywhere", "<!-- c --><a><!-- <b/> --></a>", "<a|>|</a|", XML_SUCCESS},
      {"three dashes do not end a comment", "<a><!-- x --->y --> <b/></a>", "<a|>|<b|/>|</a|", XML_SUCCESS},
      {"cdata skipped", "<a><![CDATA[<b>&amp;]]></a>", "<a|>|</a|", XML_SKIPPED},
      {"text trimmed once", "<a>  one \t two \n </a>", "<a|>|Tone \t two|</a|", XML_SUCCESS},
      {"blank text not reported", "<a> \r\n\t </a>", "<a|>|</a|", XML_SUCCESS},
      {"single quotes hold double", "<a v='say \"hi\"'/>", "<a|@v=say \"hi\"|/>|", XML_SUCCESS},
      {"empty element has no end tag", "<a><b/></a>", "<a|>|<b|/>|</a|", XML_SUCCESS},
      {"prefixes split at the first colon", "<s:a x:y:z=\"1\"></s:a>", "<s:a|@x:y:z=1|>|</s:a|", XML_SUCCESS},
      {"unquoted value fails", "<a><b v=1/></a>", "<a|>|<b|", XML_ERR},
      {"attribute without = fails", "<a><b v/></a>", "<a|>|<b|", XML_ERR},
      {"slash not before > fails", "<a><b / ></a>", "<a|>|<b|", XML_ERR},
      {"empty tag name fails", "<a>< b/></a>", "<a|>|", XML_ERR},
      {"bang statement inside the root fails", "<a><!ELEMENT a ANY></a>", "<a|>|", XML_ERR},
      {"end tag not compared", "<a></b>", "<a|>|</b|", XML_SUCCESS},
      {"named references", "<a v=\"&lt;&gt;&amp;&apos;&quot;\"/>", "<a|@v=<>&'\"|/>|", XML_SUCCESS},
      {"escaped ampersand then lt", "<a v=\"&amp;lt;\"/>", "<a|@v=&lt;|/>|", XML_SUCCESS},
      {"unknown entity stays", "<a v=\"&nbsp;x\"/>", "<a|@v=&nbsp;x|/>|", XML_SUCCESS},
      {"ampersand without semicolon stays", "<a v=\"a & b\"/>", "<a|@v=a & b|/>|", XML_SUCCESS},
      {"decimal reference", "<a v=\"&#065;&#66;\"/>", "<a|@v=AB|/>|", XML_SUCCESS},
      {"references as UTF-8", "<a>&#xE9;&#233;&#x20AC;&#x1F600;</a>", "<a|>|T\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80|</a|",
       XML_SUCCESS},
      {"reference past U+10FFFF stays", "<a v=\"&#x110000;\"/>", "<a|@v=&#x110000;|/>|", XML_SUCCESS},
      {"surrogate reference stays", "<a v=\"&#xD800;\"/>", "<a|@v=&#xD800;|/>|", XML_SUCCESS},
      {"references in text", "<a>x &amp; y</a>", "<a|>|Tx & y|</a|", XML_SUCCESS},
      {"processing instruction in content", "<a><?pi x?><b/></a>", "<a|>|<b|/>|</a|", XML_SKIPPED},
      {"truncated document", "<a><b x=\"1", "<a|>|<b|", XML_ERR},
      {"no root at all", "  just text  ", "", XML_SUCCESS},
  };
  for (const auto& c : cases) {
    Recorder raw;
    raw.undo = false;
    const Parsed p = parse(c.doc, 0, 0, &raw);
    EXPECT_EQ(raw.joined(), c.events) << c.what;
    EXPECT_EQ(p.last(), c.result) << c.what;
  }
}

// A value that shrinks keeps its length right; the text outside is untouched.
TEST(XmlParser, ReferenceShrinksTheValueInPlace) {
  std::string doc = "<a v=\"x&#x100;y\" w=\"z\"/>";
  Recorder rec;
  rec.undo = false;
  parse(doc, 0, 0, &rec);
  EXPECT_EQ(rec.joined(), "<a|@v=x\xC4\x80y|@w=z|/>|");
}

const char* const kDocs[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE images-listing SYSTEM \"a<b.dtd\">\r\n"
    "<!-- listing -->\r\n<images-listing version=\"1.0\">\r\n"
    "<image handle=\"1000001\" created=\"20000801T060000Z\"/>\r\n"
    "<image handle='1000002' name=\"a&amp;b &#xE9;\" modified=\"20000801T060115Z\"/>\r\n"
    "<note>  text with\r\n lines &lt;&gt; </note><![CDATA[<skip/>]]><?pi data?>\r\n"
    "<x:e x:a=\"1\" b = '2' ></x:e >\r\n</images-listing>\r\n",
    "<a><b>one</b><b>two</b><c d=\"\"/><e>  </e>tail text</a>",
    "<imaging-capabilities version=\"1.0\"><preferred-format encoding=\"JPEG\" pixel=\"1280*960\"/>"
    "<image-formats encoding=\"JPEG\" pixel=\"160*120\" maxsize=\"5000\"/>"
    "<attachment-formats content-type=\"text/x-vcard\" charset=\"UTF-8\"/>"
    "<DPOF-options standard-print=\"1\" number-sets=\"12\"/></imaging-capabilities>",
};

// The same events whatever the pieces, with the holds the system's users ask for.
TEST(XmlParser, PiecesOfAnySizeGiveTheSameEvents) {
  const size_t pieces[] = {1, 2, 7, 100};
  const size_t lbs[] = {100, 200, 514};
  for (const char* doc : kDocs) {
    const Parsed whole = parse(doc, 0, 200);
    EXPECT_NE(whole.last(), XML_ERR) << doc;
    for (size_t lb : lbs) {
      for (size_t n : pieces) {
        const Parsed p = parse(doc, n, lb);
        EXPECT_EQ(p.events, whole.events) << "piece " << n << " buffer " << lb << "\n" << doc;
        EXPECT_EQ(std::count(p.results.begin(), p.results.end(), XML_ERR), 0) << "piece " << n << " buffer " << lb;
      }
    }
  }
}

// Every split point of each document, in two pieces.
TEST(XmlParser, ASplitAtAnyByteGivesTheSameEvents) {
  for (const char* doc : kDocs) {
    const std::string d = doc;
    const std::string whole = parse(d, 0, 200).events;
    for (size_t cut = 0; cut <= d.size(); ++cut) {
      Recorder rec;
      tXML_MUL_STATE st;
      XML_InitPars(&st, &Recorder::cb, &rec);
      uint8_t last[200];
      st.last_bfr = {last, sizeof last};
      std::vector<uint8_t> a(d.begin(), d.begin() + cut), b(d.begin() + cut, d.end());
      tXML_MUL_INPUT i1{nullptr, a.data(), a.data() + a.size()};
      tXML_MUL_INPUT i2{nullptr, b.data(), b.data() + b.size()};
      XML_MulParse(&st, &i1);
      EXPECT_NE(XML_MulParse(&st, &i2), XML_ERR) << cut;
      EXPECT_EQ(rec.joined(), whole) << "cut at " << cut;
    }
  }
}

// Canonical form: attributes sorted, "/>" as a start and an end tag.
std::string canonical(const std::string& events) {
  std::vector<std::string> out, attrs;
  size_t at = 0;
  std::string pending_tag;
  while (at < events.size()) {
    const size_t bar = events.find('|', at);
    const std::string e = events.substr(at, bar - at);
    at = bar + 1;
    if (e[0] == '@') {
      attrs.push_back(e);
      continue;
    }
    if (e == ">" || e == "/>") {
      std::sort(attrs.begin(), attrs.end());
      out.insert(out.end(), attrs.begin(), attrs.end());
      attrs.clear();
      out.push_back(">");
      if (e == "/>") out.push_back("</" + pending_tag.substr(1));
      continue;
    }
    if (e[0] == '<' && e[1] != '/') pending_tag = e;
    out.push_back(e);
  }
  std::string j;
  for (const auto& l : out) j += l + "|";
  return j;
}

// xmllint's canonical form of a document (references resolved and written
// out again its own way, empty elements expanded) parses to the same events.
TEST(XmlParser, AgreesWithXmllintsCanonicalForm) {
  const char* docs[] = {
      "<?xml version=\"1.0\"?>\n<a z=\"1\" b='x &amp; &lt;y&gt; &#233;&#x20AC;'>\n<!-- c -->\n"
      "<b>caf&#xE9; &amp; &#x1F600; &quot;q&quot;</b><c/><d e=\"&apos;\"></d>\n</a>\n",
      "<images-listing version=\"1.0\"><image handle=\"1\" created=\"20000801T060000Z\"/>"
      "<image handle=\"2\" name=\"&lt;&amp;&gt;\"/></images-listing>",
  };
  for (const char* doc : docs) {
    const std::string path = temp_file(doc);
    std::string c14n;
    ASSERT_EQ(run_tool("xmllint --c14n " + path, &c14n), 0) << doc;
    unlink(path.c_str());
    const std::string ours = canonical(parse(doc, 7, 200).events);
    EXPECT_EQ(ours, canonical(parse(c14n, 0, 0).events)) << c14n;
    EXPECT_NE(ours, "");
  }
}

// The hold as it is seen by a caller: with a 100-byte last buffer a piece
// cut inside an attribute value keeps the element from its "<"; the next
// call copies it, then reads the element again with its whole value.
TEST(XmlParser, CutStatementIsKeptAndReadAgain) {
  const std::string doc = "<a><image handle=\"1000001\" created=\"20000801T060000Z\"/></a>";
  const size_t cut = doc.find("0801");
  Recorder rec;
  tXML_MUL_STATE st;
  XML_InitPars(&st, &Recorder::cb, &rec);
  uint8_t last[100];
  st.last_bfr = {last, sizeof last};
  std::vector<uint8_t> a(doc.begin(), doc.begin() + cut), b(doc.begin() + cut, doc.end());
  tXML_MUL_INPUT i1{nullptr, a.data(), a.data() + a.size()};
  tXML_MUL_INPUT i2{nullptr, b.data(), b.data() + b.size()};
  EXPECT_EQ(XML_MulParse(&st, &i1), XML_INCOMPLETE);
  EXPECT_EQ(st.hold_len, cut - 3);
  rec.trace.clear();
  EXPECT_EQ(XML_MulParse(&st, &i2), XML_SUCCESS);
  const std::vector<std::string> want = {"copy:<image handle=\"1000001\" created=\"2000",
                                         "stm",
                                         "<image",
                                         "@handle=1000001",
                                         "@created=20000801T060000Z",
                                         "/>",
                                         "stm",
                                         "stm",
                                         "</a",
                                         "stm",
                                         "endq"};
  EXPECT_EQ(rec.trace, want);

  // A name cut by the piece's end is not reported until it is whole.
  Recorder cut_name;
  cut_name.undo = false;
  XML_InitPars(&st, &Recorder::cb, &cut_name);
  st.last_bfr = {last, sizeof last};
  std::vector<uint8_t> c(doc.begin(), doc.begin() + 7);
  tXML_MUL_INPUT i3{nullptr, c.data(), c.data() + c.size()};
  EXPECT_EQ(XML_MulParse(&st, &i3), XML_INCOMPLETE);
  EXPECT_EQ(cut_name.joined(), "<a|>|");
}

// A callback that answers 0 to the second of three attributes stops the
// call; the same piece again reads the element from its start.
TEST(XmlParser, StopResumesAtTheStatement) {
  const std::string doc = "<r><e a=\"&amp;lt;\" b=\"2\" c=\"3\"/></r>";
  Recorder rec;
  rec.stop_at = 4;  // <r, >, <e, @a, @b
  const Parsed p = parse(doc, 0, 200, &rec);
  ASSERT_EQ(p.results.size(), 2u);
  EXPECT_EQ(p.results[0], XML_STOPPED);
  EXPECT_EQ(p.results[1], XML_SUCCESS);
  // The value read again is resolved from its raw text, once.
  EXPECT_EQ(p.events, "<r|>|<e|@a=&lt;|@b=2|@c=3|/>|</r|");
  EXPECT_NE(std::find(rec.trace.begin(), rec.trace.end(), "partial-stop"), rec.trace.end());
}

// A stop inside a statement that began in kept text resumes there too.
TEST(XmlParser, StopInsideKeptTextResumesThere) {
  const std::string doc = "<r><e a=\"1\" b=\"2\" c=\"3\"/></r>";
  for (size_t cut = 4; cut < 20; ++cut) {
    Recorder rec;
    rec.stop_at = 4;
    tXML_MUL_STATE st;
    XML_InitPars(&st, &Recorder::cb, &rec);
    uint8_t last[100];
    st.last_bfr = {last, sizeof last};
    std::vector<uint8_t> a(doc.begin(), doc.begin() + cut), b(doc.begin() + cut, doc.end());
    tXML_MUL_INPUT i1{nullptr, a.data(), a.data() + a.size()};
    tXML_MUL_INPUT i2{nullptr, b.data(), b.data() + b.size()};
    tXML_RESULT r;
    int guard = 0;
    while ((r = XML_MulParse(&st, &i1)) == XML_STOPPED && ++guard < 10) {
    }
    while ((r = XML_MulParse(&st, &i2)) == XML_STOPPED && ++guard < 10) {
    }
    EXPECT_EQ(guard, 1) << cut;
    EXPECT_EQ(r, XML_SUCCESS) << cut;
    EXPECT_EQ(rec.joined(), "<r|>|<e|@a=1|@b=2|@c=3|/>|</r|") << cut;
  }
}

// END_QUERY answered "not complete" after an end tag: the end tag is kept and
// reported again by the next call.
TEST(XmlParser, IncompleteAnswerKeepsTheLastEndTag) {
  Recorder rec;
  rec.end_answer = 0;
  rec.undo = false;
  tXML_MUL_STATE st;
  XML_InitPars(&st, &Recorder::cb, &rec);
  uint8_t last[100];
  st.last_bfr = {last, sizeof last};
  std::string a = "<r><e></e>", b = "</r>";
  tXML_MUL_INPUT i1{nullptr, reinterpret_cast<uint8_t*>(a.data()), reinterpret_cast<uint8_t*>(a.data()) + a.size()};
  tXML_MUL_INPUT i2{nullptr, reinterpret_cast<uint8_t*>(b.data()), reinterpret_cast<uint8_t*>(b.data()) + b.size()};
  EXPECT_EQ(XML_MulParse(&st, &i1), XML_INCOMPLETE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(st.hold), st.hold_len), "</e>");
  XML_MulParse(&st, &i2);
  EXPECT_EQ(rec.joined(), "<r|>|<e|>|</e|</e|</r|");
}

// Without a last buffer a cut statement is an error; a first piece that
// ends in the prolog is continued by the next piece.
TEST(XmlParser, PrologAndRootContinueAcrossPieces) {
  EXPECT_EQ(parse("<a><b", 0, 0).last(), XML_ERR);
  const struct {
    const char* a;
    const char* b;
  } splits[] = {{"", "<?xml version='1.0'?><r/>"}, {"<?xml vers", "ion='1.0'?><r/>"}, {"<", "r/>"},
                {"<!DOC", "TYPE r><r/>"}, {"<r x='", "1'/>"}, {"<?xml?>  ", "<r/>"}};
  for (const auto& sp : splits) {
    Recorder rec;
    tXML_MUL_STATE st;
    XML_InitPars(&st, &Recorder::cb, &rec);
    uint8_t last[100];
    st.last_bfr = {last, sizeof last};
    std::string a = sp.a, b = sp.b;
    tXML_MUL_INPUT i1{nullptr, reinterpret_cast<uint8_t*>(a.data()), reinterpret_cast<uint8_t*>(a.data()) + a.size()};
    tXML_MUL_INPUT i2{nullptr, reinterpret_cast<uint8_t*>(b.data()), reinterpret_cast<uint8_t*>(b.data()) + b.size()};
    XML_MulParse(&st, &i1);
    EXPECT_NE(XML_MulParse(&st, &i2), XML_ERR) << sp.a;
    EXPECT_EQ(rec.joined().substr(0, 3), "<r|") << sp.a << "|" << sp.b;
  }
}

// Oversized input stays inside every buffer: a 1 MB value is refused (a
// length is 16 bits), a statement longer than the hold fails when it
// outgrows it, and a long text that cannot be held is reported in parts.
TEST(XmlParser, OversizedInputStaysInsideItsBuffers) {
  const std::string big(1 << 20, 'v');
  EXPECT_EQ(parse("<a v=\"" + big + "\"/>", 0, 0).last(), XML_ERR);
  const Parsed pieces = parse("<a><b v=\"" + big + "\"/></a>", 4096, 514);
  EXPECT_EQ(std::count(pieces.results.begin(), pieces.results.end(), XML_ERR), 1);
  EXPECT_EQ(pieces.events.substr(0, 6), "<a|>|<");
  const std::string mid(60000, 'w');
  EXPECT_EQ(parse("<a v=\"" + mid + "\"/>", 0, 0).events, "<a|@v=" + mid + "|/>|");
  const std::string text(300, 't');
  EXPECT_EQ(parse("<a>" + text + "</a>", 250, 100).events,
            "<a|>|T" + text.substr(0, 247) + "~|T" + text.substr(247) + "|</a|");
}

}  // namespace
