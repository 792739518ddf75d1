// The bMessage model: models built, streamed and parsed back (memory and file
// streams), the reading rules on hand-written messages, the writers' limits,
// and the embedded vCards read by an independent parser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "profiles/mse/bta_ma_bmsg.h"
#include "runtime/gki/gki.h"
#include "tests/support/sbc_tools.h"

namespace {

// The local static runs GKI_init once per process however many tests ask for it, so each test can
// run alone or after the others.
void gki_once() {
  static const bool done = [] {
    GKI_init();
    return true;
  }();
  (void)done;
}

// The model as one text, every field named, pieces shown with their bounds.
std::string dump_vcards(const tBTA_MA_BMSG_VCARD* v, const char* who) {
  // Indexed by property id: the loop below passes the same 0 to 3 to the getter.
  static const char* const kName[] = {"N", "FN", "TEL", "EMAIL"};
  std::string out;
  for (; v != nullptr; v = BTA_MaBmsgGetNextVcard(v)) {
    out += std::string(who) + " v" + (BTA_MaBmsgGetVcardVersion(v) ? "3.0" : "2.1");
    // Properties are listed by kind, so the text shows the order within a kind but not the order
    // between kinds.
    for (uint8_t i = 0; i < 4; ++i) {
      for (const tBTA_MA_VCARD_PROPERTY* p = BTA_MaBmsgGetVcardProp(v, i); p; p = BTA_MaBmsgGetNextVcardProp(p)) {
        out += std::string(" ") + kName[i];
        if (BTA_MaBmsgGetVcardPropParam(p)) out += std::string(";") + BTA_MaBmsgGetVcardPropParam(p);
        // A missing value prints like an empty one.
        out += std::string("=") + (BTA_MaBmsgGetVcardPropValue(p) ? BTA_MaBmsgGetVcardPropValue(p) : "");
      }
    }
    out += "\n";
  }
  return out;
}

// Piece bounds are shown on request: they are not part of the format.
std::string dump(const tBTA_MA_BMSG* m, bool pieces = false) {
  // Two models count as equal when these texts match. With pieces "ab" and "cd" the message shows
  // as msg[ab][cd] when bounds are asked for and as msg[abcd] otherwise.
  std::ostringstream o;
  const char* folder = BTA_MaBmsgGetFolder(m);
  o << "read=" << int(BTA_MaBmsgGetReadSts(m)) << " type=" << int(BTA_MaBmsgGetMsgType(m))
    << " folder=" << (folder ? folder : "") << "\n";
  o << dump_vcards(BTA_MaBmsgGetOrigFromBmsg(m), "orig");
  int level = 0;
  // The next envelope is the one nested inside, so the number is the nesting depth.
  for (tBTA_MA_BMSG_ENVELOPE* e = BTA_MaBmsgGetEnv(m); e; e = BTA_MaBmsgGetNextEnv(e), ++level) {
    o << "env" << level << "\n" << dump_vcards(BTA_MaBmsgGetRecipFromEnv(e), "recip");
    // An envelope without a body prints just its recipients.
    if (tBTA_MA_BMSG_BODY* b = BTA_MaBmsgGetBodyFromEnv(e)) {
      o << "body part=" << BTA_MaBmsgGetBodyPartid(b) << " multi=" << int(BTA_MaBmsgIsBodyMultiPart(b))
        << " enc=" << int(BTA_MaBmsgGetBodyEncoding(b)) << " lang=" << int(BTA_MaBmsgGetBodyLanguage(b))
        << " charset=" << int(BTA_MaBmsgGetBodyCharset(b)) << "\n";
      for (tBTA_MA_BMSG_CONTENT* c = BTA_MaBmsgGetContentFromBody(b); c; c = BTA_MaBmsgGetNextContent(c)) {
        o << "msg";
        std::string joined;
        for (const char* t = BTA_MaBmsgGetMsgContent(c); t; t = BTA_MaBmsgGetNextMsgContent(c)) {
          if (pieces) o << "[" << t << "]";
          joined += t;
        }
        // A message without any piece prints a bare "msg" here, just as it does with bounds shown.
        if (!pieces && c->p_message != nullptr) o << "[" << joined << "]";
        o << "\n";
      }
    }
  }
  return o.str();
}

// The text of all pieces of all contents, as one.
std::string body_text(const tBTA_MA_BMSG* m) {
  // Joined without separators, so text that was split into pieces compares equal to the original
  // line. An envelope without a body passes null to the content getter, which has to accept it.
  std::string out;
  for (tBTA_MA_BMSG_ENVELOPE* e = BTA_MaBmsgGetEnv(m); e; e = BTA_MaBmsgGetNextEnv(e)) {
    for (tBTA_MA_BMSG_CONTENT* c = BTA_MaBmsgGetContentFromBody(BTA_MaBmsgGetBodyFromEnv(e)); c;
         c = BTA_MaBmsgGetNextContent(c)) {
      for (const char* t = BTA_MaBmsgGetMsgContent(c); t; t = BTA_MaBmsgGetNextMsgContent(c)) out += t;
    }
  }
  return out;
}

// Builds into a memory stream of the given size. The text is cut to the bytes actually used, and
// it is returned on failure too, so a test can see how far the writer came.
std::string build(const tBTA_MA_BMSG* m, uint16_t room = 8000, tBTA_MA_STATUS* st = nullptr) {
  std::vector<uint8_t> buf(room);
  tBTA_MA_STREAM s;
  BTA_MaInitMemStream(&s, buf.data(), room);
  const tBTA_MA_STATUS r = BTA_MaBuildMapBmsgObj(m, &s);
  if (st) *st = r;
  return std::string(reinterpret_cast<char*>(buf.data()), bta_ma_stream_used_size(&s));
}

// Holds copies only, so it can be used after the model has been freed.
struct Parsed {
  tBTA_MA_STATUS status;
  std::string model;  // with piece bounds
  std::string text;
  std::string joined;  // without
};

// Parses into a fresh model. The dumps are taken whatever the status, so a failing case can still
// check what was read before the failure. The stream's size is 16 bits, which limits the text to
// 65535 bytes.
Parsed parse(const std::string& text) {
  gki_once();
  tBTA_MA_BMSG* m = BTA_MaBmsgCreate();
  std::vector<uint8_t> buf(text.begin(), text.end());
  tBTA_MA_STREAM s;
  BTA_MaInitMemStream(&s, buf.data(), static_cast<uint16_t>(buf.size()));
  const tBTA_MA_STATUS st = BTA_MaParseMapBmsgObj(m, &s);
  Parsed p{st, dump(m, true), body_text(m), dump(m)};
  BTA_MaBmsgFree(m);
  return p;
}

// Models the round trips start from.
tBTA_MA_BMSG* sms_model() {
  // The caller frees the model, with everything added to it, through BTA_MaBmsgFree.
  tBTA_MA_BMSG* m = BTA_MaBmsgCreate();
  BTA_MaBmsgSetReadSts(m, 1);
  BTA_MaBmsgSetMsgType(m, BTA_MA_MSG_TYPE_SMS_GSM);
  BTA_MaBmsgSetFolder(m, "telecom/msg/inbox");
  // No version is set on this card, and it is written as 2.1; the recipient below asks for 3.0, so
  // both forms are covered.
  tBTA_MA_BMSG_VCARD* o = BTA_MaBmsgAddOrigToBmsg(m);
  BTA_MaBmsgAddVcardProp(o, BTA_MA_VCARD_PROP_N, "Gump;Forrest", nullptr);
  BTA_MaBmsgAddVcardProp(o, BTA_MA_VCARD_PROP_TEL, "+14045551212", nullptr);
  tBTA_MA_BMSG_ENVELOPE* e = BTA_MaBmsgAddEnvToBmsg(m);
  tBTA_MA_BMSG_VCARD* r = BTA_MaBmsgAddRecipToEnv(e);
  BTA_MaBmsgSetVcardVersion(r, BTA_MA_VCARD_VERSION_30);
  BTA_MaBmsgAddVcardProp(r, BTA_MA_VCARD_PROP_N, "Blue;Bubba", nullptr);
  BTA_MaBmsgAddVcardProp(r, BTA_MA_VCARD_PROP_FN, "Bubba Blue", nullptr);
  BTA_MaBmsgAddVcardProp(r, BTA_MA_VCARD_PROP_TEL, "+15550001", nullptr);
  BTA_MaBmsgAddVcardProp(r, BTA_MA_VCARD_PROP_TEL, "+15550002", nullptr);
  BTA_MaBmsgAddVcardProp(r, BTA_MA_VCARD_PROP_EMAIL, "bubba@shrimp.example", nullptr);
  tBTA_MA_BMSG_BODY* b = BTA_MaBmsgAddBodyToEnv(e);
  BTA_MaBmsgSetBodyCharset(b, BTA_MA_CHARSET_UTF_8);
  BTA_MaBmsgSetBodyLanguage(b, BTA_MA_BMSG_LANG_ENGLISH);
  tBTA_MA_BMSG_CONTENT* c = BTA_MaBmsgAddContentToBody(b);
  BTA_MaBmsgAddMsgContent(c, "Shrimp is the fruit of the sea.\r\nYou can barbecue it");
  // A second piece of the same message, continuing the sentence. Reading back may split the text
  // elsewhere, which is why round trips compare dumps without piece bounds.
  BTA_MaBmsgAddMsgContent(c, ", boil it, broil it.");
  return m;
}

tBTA_MA_BMSG* nested_email_model() {
  tBTA_MA_BMSG* m = BTA_MaBmsgCreate();
  BTA_MaBmsgSetMsgType(m, BTA_MA_MSG_TYPE_EMAIL);
  BTA_MaBmsgSetFolder(m, "telecom/msg/outbox");
  BTA_MaBmsgAddOrigToBmsg(m);  // no properties at all
  tBTA_MA_BMSG_VCARD* o = BTA_MaBmsgAddOrigToBmsg(m);
  BTA_MaBmsgSetVcardVersion(o, BTA_MA_VCARD_VERSION_30);
  BTA_MaBmsgAddVcardProp(o, BTA_MA_VCARD_PROP_EMAIL, "jenny@example.com", nullptr);
  // Three envelopes, each inside the one before, with the body in the innermost only.
  tBTA_MA_BMSG_ENVELOPE* e1 = BTA_MaBmsgAddEnvToBmsg(m);
  BTA_MaBmsgAddVcardProp(BTA_MaBmsgAddRecipToEnv(e1), BTA_MA_VCARD_PROP_EMAIL, "dan@example.com", nullptr);
  tBTA_MA_BMSG_ENVELOPE* e2 = BTA_MaBmsgAddEnvToEnv(e1);
  BTA_MaBmsgAddVcardProp(BTA_MaBmsgAddRecipToEnv(e2), BTA_MA_VCARD_PROP_EMAIL, "lt@example.com", nullptr);
  tBTA_MA_BMSG_BODY* b = BTA_MaBmsgAddBodyToEnv(BTA_MaBmsgAddEnvToEnv(e2));
  BTA_MaBmsgSetBodyPartid(b, 2);
  BTA_MaBmsgSetBodyCharset(b, BTA_MA_CHARSET_UTF_8);
  BTA_MaBmsgAddMsgContent(BTA_MaBmsgAddContentToBody(b), "Subject: run\r\n\r\nbody, line two");
  BTA_MaBmsgAddContentToBody(b);  // an empty message
  // END:MSG ends a message only as a line of its own, so inside a line it has to survive as text.
  BTA_MaBmsgAddMsgContent(BTA_MaBmsgAddContentToBody(b), "third, with END:MSG inside and a bare\nline feed");
  return m;
}

// The sparse model: no folder, originator or recipient, just a native body with an encoding.
tBTA_MA_BMSG* native_model() {
  tBTA_MA_BMSG* m = BTA_MaBmsgCreate();
  BTA_MaBmsgSetMsgType(m, BTA_MA_MSG_TYPE_SMS_CDMA);
  tBTA_MA_BMSG_BODY* b = BTA_MaBmsgAddBodyToEnv(BTA_MaBmsgAddEnvToBmsg(m));
  BTA_MaBmsgSetBodyCharset(b, BTA_MA_CHARSET_NATIVE);
  BTA_MaBmsgSetBodyEncoding(b, BTA_MA_BMSG_ENC_CLATIN);
  BTA_MaBmsgAddMsgContent(BTA_MaBmsgAddContentToBody(b), "3031");
  return m;
}

// The file call-outs, on real files.
int co_open(const char* p, int fl) { return open(p, fl | O_CLOEXEC | O_NOFOLLOW, 0600); }
// The result is read's own: the number of bytes, 0 at the end of the file, or -1.
int co_read(int fd, void* b, uint16_t n) { return static_cast<int>(read(fd, b, n)); }
int co_write(int fd, const void* b, uint16_t n) { return static_cast<int>(write(fd, b, n)); }
void co_close(int fd) { close(fd); }
// Positional initialisation, so the order has to be that of the interface: open, read, write,
// close.
constexpr tBTA_MA_FILE_CO_IF kFileCo = {co_open, co_read, co_write, co_close};

TEST(BmsgModel, RoundTripsThroughMemoryAndFileStreams) {
  gki_once();
  // File streams go through the installed call-outs, so this must come before the first of them is
  // opened.
  bta_ma_co_install(&kFileCo);
  char dir[] = "/tmp/bmsg-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Each model takes both routes: built to memory and to a file with identical bytes, then parsed
  // back from each and compared with the dump taken before building.
  for (auto* make : {sms_model, nested_email_model, native_model}) {
    tBTA_MA_BMSG* m = make();
    const std::string want = dump(m);
    tBTA_MA_STATUS st = 1;
    const std::string text = build(m, 8000, &st);
    ASSERT_EQ(st, BTA_MA_STATUS_OK);
    EXPECT_EQ(text.rfind("BEGIN:BMSG\r\nVERSION:1.0\r\n", 0), 0u) << text;
    // The last 10 characters, CRLF and END:BMSG: the writer puts no line end after the closing
    // tag.
    EXPECT_EQ(text.substr(text.size() - 10), "\r\nEND:BMSG") << text;

    // The same bytes through a file stream, both ways.
    const std::string path = std::string(dir) + "/m.bmsg";
    tBTA_MA_STREAM fs;
    ASSERT_TRUE(BTA_MaInitFileStream(&fs, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
    EXPECT_EQ(BTA_MaBuildMapBmsgObj(m, &fs), BTA_MA_STATUS_OK);
    // Closed before the file is read back, and the stream must give up its handle by setting it to
    // -1.
    BTA_MaCloseStream(&fs);
    EXPECT_EQ(fs.file_handle, -1);
    std::ifstream f(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), text);

    tBTA_MA_BMSG* back = BTA_MaBmsgCreate();
    ASSERT_TRUE(BTA_MaInitFileStream(&fs, path.c_str(), O_RDONLY));
    EXPECT_EQ(BTA_MaParseMapBmsgObj(back, &fs), BTA_MA_STATUS_OK) << text;
    BTA_MaCloseStream(&fs);
    // A missing folder reads back as an empty one; the native body's
    // "CHARSET:NATIVE" reads back as native.
    EXPECT_EQ(dump(back), want) << text;
    EXPECT_EQ(parse(text).joined, want);
    BTA_MaBmsgFree(back);
    BTA_MaBmsgFree(m);
  }
  tBTA_MA_STREAM fs;
  // The file does not exist and the flags do not create it, so opening fails and the stream's
  // status says why.
  EXPECT_FALSE(BTA_MaInitFileStream(&fs, (std::string(dir) + "/none").c_str(), O_RDONLY));
  EXPECT_EQ(fs.status, STRM_ERROR_FILE);
  EXPECT_FALSE(BTA_MaInitFileStream(nullptr, "x", O_RDONLY));
  // Removes the call-outs, so later tests start without file access.
  bta_ma_co_install(nullptr);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(BmsgModel, WritesTheFormatLineByLine) {
  gki_once();
  tBTA_MA_BMSG* m = native_model();
  // Two originators without properties, the first left at version 2.1 and the second set to 3.0.
  // The expected text shows the required properties written empty: N for 2.1, N and FN for 3.0.
  BTA_MaBmsgAddOrigToBmsg(m);
  BTA_MaBmsgSetVcardVersion(BTA_MaBmsgAddOrigToBmsg(m), BTA_MA_VCARD_VERSION_30);
  // LENGTH is 4, the characters of "3031" alone; the BEGIN:MSG and END:MSG lines are not counted.
  // A folder that was never set is still written, as an empty line.
  EXPECT_EQ(build(m),
            "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_CDMA\r\nFOLDER:\r\n"
            "BEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nEND:VCARD\r\n"
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:\r\nFN:\r\nEND:VCARD\r\n"
            "BEGIN:BENV\r\nBEGIN:BBODY\r\nCHARSET:NATIVE\r\nENCODING:C-LATIN\r\nLENGTH:4\r\n"
            "BEGIN:MSG\r\n3031\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG");
  BTA_MaBmsgFree(m);
  m = nested_email_model();
  const std::string t = build(m);
  EXPECT_NE(t.find("BEGIN:BBODY\r\nPARTID:2\r\nCHARSET:UTF-8\r\nLENGTH:"), std::string::npos) << t;
  // An empty message has no blank line between its tags, otherwise it would read back as a line of
  // text.
  EXPECT_NE(t.find("BEGIN:MSG\r\nEND:MSG"), std::string::npos) << t;
  // One closing tag for each of the three nested envelopes, innermost first.
  EXPECT_NE(t.find("END:BBODY\r\nEND:BENV\r\nEND:BENV\r\nEND:BENV\r\nEND:BMSG"), std::string::npos) << t;
  BTA_MaBmsgFree(m);

  // A 10-byte stream keeps the first line whole, then runs full.
  m = sms_model();
  tBTA_MA_STATUS st = 0;
  EXPECT_EQ(build(m, 10, &st), "BEGIN:BMSG");
  EXPECT_EQ(st, BTA_MA_STATUS_FAIL);
  EXPECT_EQ(BTA_MaBuildMapBmsgObj(nullptr, nullptr), BTA_MA_STATUS_FAIL);
  BTA_MaBmsgFree(m);
}

// Puts message lines into an otherwise valid bMessage. LENGTH says 5 whatever is passed in, and
// the cases still parse, so the reader does not hold the text to it. The charset comes before the
// inserted lines, so its offset found in wrap_body("") fits every message.
std::string wrap_body(const std::string& msg_lines) {
  return "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\nFOLDER:\r\nBEGIN:BENV\r\nBEGIN:BBODY\r\n"
         "CHARSET:UTF-8\r\nLENGTH:5\r\n" +
         msg_lines + "END:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
}

TEST(BmsgParse, ReadsMessagesAsPeersWriteThem) {
  const std::string line250(250, 'x');
  // TEL carries a TYPE parameter, which reading drops: the expected dump has TEL=+1555 without it.
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Curran;Jenny\r\nTEL;TYPE=CELL:+1555\r\nEND:VCARD\r\n";
  // One input with its expected status, 0 for success and 1 for failure, and a text that must
  // occur in the dump with piece bounds. An empty expectation matches any dump, so such a case
  // checks the status alone. Several failing cases also fix what the model holds by then.
  struct Case {
    const char* what;
    std::string text;
    tBTA_MA_STATUS status;
    std::string want;  // a part of the model's dump, or of the body text with "text:"
  } cases[] = {
      {"read", "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:READ\r\nEND:BMSG\r\n", 0, "read=1"},
      {"unread", "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nEND:BMSG\r\n", 0, "read=0"},
      {"status other than READ", "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:read\r\nEND:BMSG\r\n", 0, "read=0"},
      {"version 1.1", "BEGIN:BMSG\r\nVERSION:1.1\r\nSTATUS:READ\r\nEND:BMSG\r\n", 1, "read=0"},
      {"not a bMessage", "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD\r\n", 1, ""},
      {"no end", "BEGIN:BMSG\r\nVERSION:1.0\r\n", 1, ""},
      {"10 bytes", "BEGIN:BMSG", 1, ""},
      {"vCard parameters of TEL", "BEGIN:BMSG\r\nVERSION:1.0\r\n" + card + "END:BMSG\r\n", 0,
       "orig v2.1 N=Curran;Jenny TEL=+1555\n"},
      {"vCard 4.0 fails that card", "BEGIN:BMSG\r\nVERSION:1.0\r\nBEGIN:VCARD\r\nVERSION:4.0\r\nEND:BMSG\r\n", 0,
       "orig v2.1\n"},
      {"empty N and folder", "BEGIN:BMSG\r\nVERSION:1.0\r\nFOLDER:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:+1\r\n"
       "END:VCARD\r\nSTATUS:READ\r\nEND:BMSG\r\n", 0, "read=1 type=0 folder=\norig v2.1 TEL=+1\n"},
      // Unknown properties at every level are skipped to the end of their line.
      {"unknown properties", "BEGIN:BMSG\r\nVERSION:1.0\r\nX-IRMC-LUID:0042\r\n"
       "BEGIN:VCARD\r\nVERSION:3.0\r\nX-ANDROID-CUSTOM:vnd.android;1;2\r\nFN:Jenny\r\nEND:VCARD\r\n"
       "BEGIN:BENV\r\nX-SORT:" + std::string(300, 'z') + "\r\nBEGIN:BBODY\r\nX-ENC:7\r\nCHARSET:UTF-8\r\n"
       "LENGTH:5\r\nBEGIN:MSG\r\nhello\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nSTATUS:READ\r\nEND:BMSG\r\n", 0,
       "read=1 type=0 folder=\norig v3.0 FN=Jenny\nenv0\nbody part=0 multi=0 enc=0 lang=0 charset=1\nmsg[hello]\n"},
      {"charset without case", wrap_body("BEGIN:MSG\r\nx\r\nEND:MSG\r\n").replace(
           wrap_body("").find("UTF-8"), 5, "utf-8"), 0, "charset=1"},
      {"native charset", wrap_body("BEGIN:MSG\r\nx\r\nEND:MSG\r\n").replace(wrap_body("").find("UTF-8"), 5,
                                                                              "NATIVE\r\nENCODING:G-7BIT"),
       0, "enc=1 lang=0 charset=0"},
      {"empty message", wrap_body("BEGIN:MSG\r\nEND:MSG\r\n"), 0, "charset=1\nmsg\n"},
      {"250-byte line", wrap_body("BEGIN:MSG\r\n" + line250 + "\r\nEND:MSG\r\n"), 0,
       "msg[" + std::string(100, 'x') + "][" + std::string(100, 'x') + "][" + std::string(50, 'x') + "]\n"},
      {"indentation dropped", wrap_body("BEGIN:MSG\r\n  one\r\n\ttwo\r\nEND:MSG\r\n"), 0, "msg[one\r\ntwo]\n"},
      {"end line with more", wrap_body("BEGIN:MSG\r\nEND:MSGX\r\nEND:MSG\r\n"), 0, "msg[END:MSGX]\n"},
      {"END:MSG then bare LF", wrap_body("BEGIN:MSG\r\nhi\r\nEND:MSG\n"), 1, "msg\n"},
      {"text line ending in bare LF", wrap_body("BEGIN:MSG\r\nhi\nEND:MSG\r\n"), 1, ""},
      {"two messages", wrap_body("BEGIN:MSG\r\na\r\nEND:MSG\r\nBEGIN:MSG\r\nb\r\n\r\nEND:MSG\r\n"), 0,
       "msg[a]\nmsg[b\r\n]\n"},
      // A second envelope would replace the first, which nothing frees.
      {"two envelopes", "BEGIN:BMSG\r\nVERSION:1.0\r\nBEGIN:BENV\r\nEND:BENV\r\nBEGIN:BENV\r\nEND:BENV\r\n"
       "END:BMSG\r\n", 1, "env0\n"},
      {"two nested envelopes", "BEGIN:BMSG\r\nVERSION:1.0\r\nBEGIN:BENV\r\nBEGIN:BENV\r\nEND:BENV\r\n"
       "BEGIN:BENV\r\nEND:BENV\r\nEND:BENV\r\nEND:BMSG\r\n", 0, "env0\nenv1\n"},
      {"tag of 120 bytes", "BEGIN:BMSG\r\n" + std::string(120, 'T') + ":x\r\nEND:BMSG\r\n", 1, ""},
  };
  // Non-fatal checks with the case's name, so one failing case does not hide the rest.
  for (const Case& c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.status, c.status) << c.what << "\n" << p.model;
    EXPECT_NE(p.model.find(c.want), std::string::npos) << c.what << "\n" << p.model;
  }
  // The 250 characters are stored as pieces of 100, 100 and 50, as the table expects. Joined again
  // they must give the same line, with nothing lost or added at the cuts.
  EXPECT_EQ(parse(wrap_body("BEGIN:MSG\r\n" + line250 + "\r\nEND:MSG\r\n")).text, line250);
  EXPECT_EQ(BTA_MaParseMapBmsgObj(nullptr, nullptr), BTA_MA_STATUS_FAIL);
}

// A pushed message of many short lines takes a bounded share of the kernel
// pools: the rest of the stack still finds buffers while the model is held.
TEST(BmsgParse, AMessageOfManyLinesLeavesThePoolsToTheStack) {
  gki_once();
  std::string text = "BEGIN:BMSG\r\nVERSION:1.0\r\nFOLDER:telecom/msg/outbox\r\nBEGIN:VCARD\r\nVERSION:2.1\r\n";
  // Each line is 12 to 15 bytes, about 21 KB in all, which stays well below the 16-bit size of the
  // stream.
  for (int i = 0; i < 1500; ++i) text += "TEL:+1555" + std::to_string(i) + "\r\n";
  text += "END:VCARD\r\nEND:BMSG\r\n";
  ASSERT_LT(text.size(), 0xFFFFu);
  tBTA_MA_BMSG* m = BTA_MaBmsgCreate();
  std::vector<uint8_t> buf(text.begin(), text.end());
  tBTA_MA_STREAM s;
  BTA_MaInitMemStream(&s, buf.data(), static_cast<uint16_t>(buf.size()));
  // Success is expected although the model need not keep every number; the count below asks for
  // more than 20, not 1500.
  EXPECT_EQ(BTA_MaParseMapBmsgObj(m, &s), BTA_MA_STATUS_OK);
  EXPECT_STREQ(BTA_MaBmsgGetFolder(m), "telecom/msg/outbox");
  std::vector<void*> got;
  // Takes buffers while the model still holds its own. If parsing had drained the pools, the loop
  // would stop early and the count would fall short of 100.
  for (int i = 0; i < 100; ++i) {
    void* p = GKI_getbuf(64);
    if (p == nullptr) break;
    got.push_back(p);
  }
  EXPECT_EQ(got.size(), 100u);
  for (void* p : got) GKI_freebuf(p);
  int tels = 0;
  for (auto* p = BTA_MaBmsgGetVcardProp(BTA_MaBmsgGetOrigFromBmsg(m), BTA_MA_VCARD_PROP_TEL); p;
       p = BTA_MaBmsgGetNextVcardProp(p)) {
    ++tels;
  }
  EXPECT_GT(tels, 20);
  BTA_MaBmsgFree(m);
}

TEST(BmsgValues, HandlesTablesAndStreams) {
  // Handles are 8 bytes, most significant first. Writing skips leading zero bytes, not digits: 01
  // 23 gives "0123" with its zero kept, a zero handle gives no text, and zero bytes after the
  // first non-zero one are written out.
  const uint8_t h123[8] = {0, 0, 0, 0, 0, 0, 0x01, 0x23};
  const uint8_t hzero[8] = {};
  const uint8_t hfull[8] = {0xab, 0, 0, 0, 0, 0, 0, 0x0f};
  struct {
    const uint8_t* h;
    const char* text;
  } writes[] = {{h123, "0123"}, {hzero, ""}, {hfull, "ab0000000000000f"}};
  for (const auto& w : writes) {
    uint8_t buf[32];
    tBTA_MA_STREAM s;
    BTA_MaInitMemStream(&s, buf, sizeof buf);
    bta_ma_stream_handle(&s, w.h);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), bta_ma_stream_used_size(&s)), w.text);
  }
  // Digits are read right-aligned in either case, so an odd count works: the 9 digits of
  // "123456789" end up as 01 23 45 67 89 behind three zero bytes. 16 digits is the most that fits.
  struct {
    const char* text;
    bool ok;
    std::vector<uint8_t> h;
  } reads[] = {
      {"123456789", true, {0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89}},
      {"0123", true, {0, 0, 0, 0, 0, 0, 0x01, 0x23}},
      {"FEDCBA9876543210", true, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}},
      {"1", true, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"12345678901234567", false, {0, 0, 0, 0, 0, 0, 0, 0}},  // 17 digits
      {"12g4", false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"", false, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& r : reads) {
    uint8_t h[8];
    // Filled with a pattern first, so the zeros expected after a refused text prove that the
    // conversion cleared the handle rather than left it alone.
    memset(h, 0x55, sizeof h);
    EXPECT_EQ(bool(bta_ma_convert_hex_str_to_64bit_handle(r.text, h)), r.ok) << r.text;
    EXPECT_EQ(std::vector<uint8_t>(h, h + 8), r.h) << r.text;
  }
  EXPECT_STREQ(bta_ma_msg_typ_to_string(8), "MMS");
  // 3 is below the valid type 8 and still has no name: a value between known types must give null,
  // not a neighbour's text.
  EXPECT_EQ(bta_ma_msg_typ_to_string(3), nullptr);
  EXPECT_STREQ(bta_ma_evt_typ_to_string(8), "MessageShift");
  // One past a named value, as with the receive status below; the lookup must give null there.
  EXPECT_EQ(bta_ma_evt_typ_to_string(9), nullptr);
  EXPECT_STREQ(bta_ma_rcv_status_to_string(2), "notification");
  EXPECT_EQ(bta_ma_rcv_status_to_string(3), nullptr);
  uint8_t v = 0;
  EXPECT_TRUE(bta_ma_str_to_encoding("C-LATINHEB", &v));
  EXPECT_EQ(v, 12);
  // Encoding names must match in exact case, while the charset below is accepted in any.
  EXPECT_FALSE(bta_ma_str_to_encoding("c-latinheb", &v));
  EXPECT_TRUE(bta_ma_str_to_language("HEBREW", &v));
  EXPECT_EQ(v, 10);
  EXPECT_TRUE(bta_ma_str_to_msg_typ("SMS_CDMA", &v));
  EXPECT_EQ(v, 4);
  EXPECT_TRUE(bta_ma_str_to_charset("Utf-8", &v));
  EXPECT_EQ(v, 1);

  // A memory stream keeps what fits and then nothing.
  uint8_t buf[8];
  tBTA_MA_STREAM s;
  BTA_MaInitMemStream(&s, buf, sizeof buf);
  // The number has 10 digits and the buffer 8 bytes, so the first 8 are kept and the call reports
  // failure.
  EXPECT_TRUE(bta_ma_stream_value(&s, 4294967295u) == FALSE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), bta_ma_stream_used_size(&s)), "42949672");
  // The stream stays failed: a further write is refused and the used size does not move.
  EXPECT_FALSE(bta_ma_stream_str(&s, "x"));
  EXPECT_EQ(bta_ma_stream_used_size(&s), 8);
  EXPECT_FALSE(bta_ma_stream_ok(&s));

  gki_once();
  tBTA_MA_BMSG* m = sms_model();
  // Both pieces count, and the line break inside the first counts as two characters: 52 and 20
  // make 72.
  EXPECT_EQ(bta_ma_get_body_length(BTA_MaBmsgGetBodyFromEnv(BTA_MaBmsgGetEnv(m))),
            strlen("Shrimp is the fruit of the sea.\r\nYou can barbecue it, boil it, broil it."));
  // Property ids run from 0 to 3, so 4 is the first one refused.
  EXPECT_FALSE(BTA_MaBmsgAddVcardProp(BTA_MaBmsgGetOrigFromBmsg(m), 4, "x", nullptr));
  // The getter accepts null and answers with the unknown charset, and freeing a null model below
  // is allowed as well.
  EXPECT_EQ(BTA_MaBmsgGetBodyCharset(nullptr), BTA_MA_CHARSET_UNKNOWN);
  BTA_MaBmsgFree(m);
  BTA_MaBmsgFree(nullptr);
}

// The vCards a built bMessage embeds, as python3-vobject reads them.
TEST(BmsgPeer, EmbeddedVcardsReadWithAnIndependentParser) {
  // Tried out first and fatally, so a missing package is reported as such and not as a difference
  // in the vCards.
  ASSERT_EQ(hvp::test::run_tool("/usr/bin/python3 -c 'import vobject'", nullptr), 0)
      << "python3-vobject is needed (scripts/test installs it)";
  gki_once();
  tBTA_MA_BMSG* m = sms_model();
  const std::string text = build(m);
  BTA_MaBmsgFree(m);
  char dir[] = "/tmp/bmsg-vobject-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/m.bmsg";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the script reads it. The script below is written the same way.
  std::ofstream(file, std::ios::binary) << text;
  const std::string script = std::string(dir) + "/read.py";
  // The script opens the file with newline='' so that the CRLF line ends survive for its pattern,
  // which matches lazily and so takes one card at a time. A card without FN prints "-" for it.
  std::ofstream(script) << R"PY(
import re, sys, vobject
text = open(sys.argv[1], encoding='utf-8', newline='').read()
for card in re.findall(r'BEGIN:VCARD\r\n.*?END:VCARD', text, re.S):
    c = vobject.readOne(card)
    n = c.n.value
    fn = c.fn.value if 'fn' in c.contents else '-'
    print('%s|%s fn=%s v=%s tel=%s email=%s' % (n.family, n.given, fn, c.version.value,
          ','.join(t.value for t in c.contents.get('tel', [])),
          ','.join(e.value for e in c.contents.get('email', []))))
)PY";
  std::string out;
  EXPECT_EQ(hvp::test::run_tool("/usr/bin/python3 '" + script + "' '" + file + "'", &out), 0) << text;
  // One line per card in the order written, originator then recipient. The first has no FN because
  // version 2.1 does not require one and the model sets none; the second shows both numbers in the
  // order they were added.
  EXPECT_EQ(out,
            "Gump|Forrest fn=- v=2.1 tel=+14045551212 email=\n"
            "Blue|Bubba fn=Bubba Blue v=3.0 tel=+15550001,+15550002 email=bubba@shrimp.example\n");
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
