/*
 * Tests the vCard builder, parser, property lookup and property filter. Test data is held in Prop
 * values that own their text; build() turns them into the library's pointer records and returns
 * the status and card text, while parse() runs the other way and copies the results back into
 * Props. Table-driven tests pin each direction alone, then built cards are parsed back, read by a
 * separate Python parser, and exported phone cards are read from fixture files. The filter mask is
 * state of the calling thread that outlives a build, so a test that sets it must set it back to 0.
 */
#include "profiles/op/bta_op_vcard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sbc_tools.h"

namespace {

// Owns the bytes that a tBTA_OP_PROP merely points to. raw is the parameter text kept unparsed; an
// empty one means the record has none.
struct Prop {
  uint16_t name;
  uint32_t params;
  std::string value;
  std::string raw = {};
};

struct Built {
  tBTA_OP_STATUS status;
  std::string text;
};

// The returned records point into the strings of props, so props must outlive them and stay
// unchanged while they are in use. It is taken by non-const reference because the record's
// pointers are not const.
std::vector<tBTA_OP_PROP> records(std::vector<Prop>& props) {
  std::vector<tBTA_OP_PROP> out;
  for (Prop& p : props) {
    tBTA_OP_PROP r;
    r.name = p.name;
    r.parameters = p.params;
    r.p_data = reinterpret_cast<uint8_t*>(p.value.data());
    r.len = static_cast<uint16_t>(p.value.size());
    if (!p.raw.empty()) {
      r.p_param = reinterpret_cast<uint8_t*>(p.raw.data());
      r.param_len = static_cast<uint16_t>(p.raw.size());
    }
    out.push_back(r);
  }
  return out;
}

// props is a copy, which gives records() writable strings that live until the build is done. size
// is the room the builder is told about.
Built build(tBTA_OP_FMT fmt, std::vector<Prop> props, uint16_t size = 4096) {
  std::vector<tBTA_OP_PROP> recs = records(props);
  // At least one byte, so that data() is a real buffer even for size 0. The 0xEE fill makes bytes
  // that were counted but never written show up in the text.
  std::vector<uint8_t> buf(size ? size : 1, 0xEE);
  uint16_t len = size;
  const tBTA_OP_STATUS st =
      BTA_OpBuildCard(buf.data(), &len, fmt, recs.data(), static_cast<uint8_t>(recs.size()));
  // len goes in as the room and comes back as the length written, which may never exceed that
  // room, whatever the status.
  EXPECT_LE(len, size);
  return {st, std::string(reinterpret_cast<char*>(buf.data()), len)};
}

// The lines between the begin and end texts.
std::string body(const std::string& card) {
  // Skips past the line break of the version line and stops at the last end line. For a 2.1 card
  // holding only FN:A, start is 13 + 11 + 2 = 26 and end is 32, which leaves the six bytes of that
  // line. The text must contain a version line.
  const size_t from = card.find("VERSION:");
  const size_t start = card.find("\r\n", from) + 2;
  const size_t end = card.rfind("END:VCARD\r\n");
  return card.substr(start, end - start);
}

struct Parsed {
  tBTA_OP_STATUS status;
  std::vector<Prop> props;
};

// room is the size of the record array offered to the parser, so a small value tests a full array.
// The returned Props are copies and stay valid when the next call replaces keep.
Parsed parse(std::string text, uint8_t room = 25) {
  static std::string keep;  // the records point into the text
  keep = std::move(text);
  std::vector<tBTA_OP_PROP> recs(room);
  // Goes in as the room and comes back as the number of records filled, which is what the loop
  // below trusts.
  uint8_t n = room;
  const tBTA_OP_STATUS st =
      BTA_OpParseCard(recs.data(), &n, reinterpret_cast<uint8_t*>(keep.data()), static_cast<uint16_t>(keep.size()));
  Parsed out{st, {}};
  for (uint8_t i = 0; i < n; ++i) {
    const tBTA_OP_PROP& r = recs[i];
    Prop p{r.name, r.parameters, std::string(reinterpret_cast<char*>(r.p_data), r.len)};
    // Copied only when the parser set it, so an empty raw in the result stands for no raw
    // parameters.
    if (r.p_param != nullptr) p.raw.assign(reinterpret_cast<char*>(r.p_param), r.param_len);
    out.props.push_back(p);
  }
  return out;
}

// The lines passed in must end with their own line breaks. The frame adds 26 bytes before them and
// 11 after, 37 in all, a size the buffer tests below count with.
std::string card21(const std::string& lines) { return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + lines + "END:VCARD\r\n"; }
std::string card30(const std::string& lines) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n"; }

// The charset is a number in its own field of the parameter word, not a single bit, so it is
// shifted into place before being combined with the encoding and type bits.
constexpr uint32_t kUtf8 = uint32_t{BTA_OP_CHARSET_UTF8} << BTA_OP_CHARSET_SHIFT;

TEST(VcardBuild, PropertyLinesInBothVersions) {
  struct Case {
    const char* what;
    tBTA_OP_FMT fmt;
    Prop prop;
    const char* line;  // "" when the property is left out
  };
  // A property that the version cannot express is left out whole, and the build still succeeds.
  // Parameters come out in a fixed order, encoding, charset, then types, whatever the order in the
  // test's expression. Raw parameter text is written when the parameter word is 0.
  const Case cases[] = {
      {"2.1 types each after a semicolon", 1, {BTA_OP_VCARD_TEL, 0x0300, "555"}, "TEL;PREF;WORK:555\r\n"},
      {"3.0 types in one TYPE list", 2, {BTA_OP_VCARD_TEL, 0x0300, "555"}, "TEL;TYPE=PREF,WORK:555\r\n"},
      {"3.0 has no CHARSET: left out", 2, {BTA_OP_VCARD_NOTE, kUtf8, "x"}, ""},
      {"3.0 has no quoted-printable: left out", 2, {BTA_OP_VCARD_NOTE, BTA_OP_ENC_QP, "x"}, ""},
      {"2.1 encoding, charset, then types", 1,
       {BTA_OP_VCARD_ADR, BTA_OP_ENC_QP | kUtf8 | BTA_OP_ADR_HOME, ";;Main St=0A2"},
       "ADR;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8;HOME:;;Main St=0A2\r\n"},
      {"3.0 address types", 2, {BTA_OP_VCARD_ADR, BTA_OP_ADR_HOME | BTA_OP_ADR_WORK, ";;1 Rd"},
       "ADR;TYPE=HOME,WORK:;;1 Rd\r\n"},
      {"2.1 encoding index 3 is b", 1, {BTA_OP_VCARD_PHOTO, BTA_OP_ENC_B | BTA_OP_PHOTO_JPEG, "AAAA"},
       "PHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\n"},
      {"3.0 keeps the b encoding", 2, {BTA_OP_VCARD_PHOTO, BTA_OP_ENC_B | BTA_OP_PHOTO_JPEG, "AAAA"},
       "PHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\n"},
      {"media: only the lowest type", 1,
       {BTA_OP_VCARD_PHOTO, BTA_OP_ENC_BASE64 | BTA_OP_PHOTO_JPEG | BTA_OP_PHOTO_GIF, "AA=="},
       "PHOTO;ENCODING=BASE64;TYPE=JPEG:AA==\r\n"},
      {"media: a URI value", 2, {BTA_OP_VCARD_SOUND, bta_op_type_bit(1), "http://x/y"},
       "SOUND;VALUE=URI:http://x/y\r\n"},
      {"media: no CHARSET", 1, {BTA_OP_VCARD_PHOTO, kUtf8 | bta_op_type_bit(2), "u"}, "PHOTO;VALUE=URL:u\r\n"},
      {"raw parameters when the word is 0", 1, {BTA_OP_VCARD_N, 0, "Doe;J", "LANGUAGE=en"}, "N;LANGUAGE=en:Doe;J\r\n"},
      {"the call time's own separator", 1, {BTA_OP_VCARD_CALL, 0, "MISSED:20050320T100000"},
       "X-IRMC-CALL-DATETIME;MISSED:20050320T100000\r\n"},
      {"types of an untyped property are not written", 2, {BTA_OP_VCARD_FN, 0x0300, "A"}, "FN:A\r\n"},
  };
  for (const Case& c : cases) {
    const Built b = build(c.fmt, {c.prop});
    EXPECT_EQ(b.status, BTA_OP_OK) << c.what;
    EXPECT_EQ(body(b.text), c.line) << c.what;
    // The begin line and the version line are 13 bytes each. This is checked for a left-out
    // property too: the card is then an empty frame.
    EXPECT_EQ(b.text.substr(0, 26), c.fmt == 1 ? "BEGIN:VCARD\r\nVERSION:2.1\r\n" : "BEGIN:VCARD\r\nVERSION:3.0\r\n");
  }
}

TEST(VcardBuild, StatusForBadRecordsFormatsAndSmallBuffers) {
  // Formats 1 and 2 are vCard 2.1 and 3.0. Any other must fail without writing a byte, hence the
  // empty text on the next line.
  EXPECT_EQ(build(3, {{BTA_OP_VCARD_FN, 0, "A"}}).status, BTA_OP_FAIL);
  EXPECT_EQ(build(3, {{BTA_OP_VCARD_FN, 0, "A"}}).text, "");
  // Property indexes outside the table fail at both ends: 16 is too high, and 0 names no property.
  EXPECT_EQ(build(1, {{16, 0, "A"}}).status, BTA_OP_FAIL);
  EXPECT_EQ(build(1, {{0, 0, "A"}}).status, BTA_OP_FAIL);
  // A bad record stops the build where it stands: what came before is kept.
  const Built stopped = build(1, {{BTA_OP_VCARD_FN, 0, "A"}, {99, 0, "B"}, {BTA_OP_VCARD_TEL, 0, "1"}});
  EXPECT_EQ(body(stopped.text), "FN:A\r\n");

  // One byte less than the empty frame of 26 + 11 = 37 bytes, so not even the begin line may be
  // written.
  const Built tiny = build(1, {{BTA_OP_VCARD_FN, 0, "A"}}, 36);
  EXPECT_EQ(tiny.status, BTA_OP_MEM);
  EXPECT_EQ(tiny.text.size(), 0u);
  // Exactly the frame: the property does not fit, but what is returned is still a complete card.
  const Built frame = build(1, {{BTA_OP_VCARD_FN, 0, "A"}}, 37);
  EXPECT_EQ(frame.status, BTA_OP_MEM);
  EXPECT_EQ(frame.text, "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD\r\n");
  // "FN:Alice\r\n" is 10 bytes: 47 holds it exactly, 46 does not.
  EXPECT_EQ(build(1, {{BTA_OP_VCARD_FN, 0, "Alice"}}, 47).status, BTA_OP_OK);
  // One byte short drops the whole property line instead of cutting it, so 37 bytes of frame
  // remain.
  const Built short_by_one = build(1, {{BTA_OP_VCARD_FN, 0, "Alice"}}, 46);
  EXPECT_EQ(short_by_one.status, BTA_OP_MEM);
  EXPECT_EQ(short_by_one.text.size(), 37u);
  // Parameters count in the room too.
  EXPECT_EQ(build(2, {{BTA_OP_VCARD_TEL, 0x0300, "5"}}, 37 + 22).status, BTA_OP_OK);
  // The line is TEL;TYPE=PREF,WORK:5 with its line break: 3 for the name, 15 for the parameters, 2
  // for the colon and value, 2 for the break, 22 in all. With room for 21 it must be refused.
  EXPECT_EQ(build(2, {{BTA_OP_VCARD_TEL, 0x0300, "5"}}, 37 + 21).status, BTA_OP_MEM);
}

TEST(VcardBuild, FilterMaskSelectsPropertiesForTheCallingThreadOnly) {
  const std::vector<Prop> props = {{BTA_OP_VCARD_N, 0, "Doe;J"}, {BTA_OP_VCARD_FN, 0, "J Doe"},
                                   {BTA_OP_VCARD_TEL, 0, "1"}};
  // Bit n of the mask selects the property with index n, so 6 sets bits 1 and 2. The lines keep
  // the order of the records, N before FN here, not the order of the bits.
  BTA_OpSetCardPropFilterMask(6);  // FN and N
  EXPECT_EQ(body(build(1, props).text), "N:Doe;J\r\nFN:J Doe\r\n");
  // Another thread (the object push beside a phonebook pull) builds whole.
  std::string other;
  // Joined at once, so other is complete before it is compared. This thread's mask is still 6
  // while the second thread builds.
  std::thread([&] { other = body(build(1, props).text); }).join();
  EXPECT_EQ(other, "N:Doe;J\r\nFN:J Doe\r\nTEL:1\r\n");
  BTA_OpSetCardPropFilterMask(1u << 7);  // TEL only
  EXPECT_EQ(body(build(2, props).text), "TEL:1\r\n");
  // 0 means no filter, not that nothing is selected. It also has to be put back for the tests that
  // follow, which build on this same thread.
  BTA_OpSetCardPropFilterMask(0);
  EXPECT_EQ(body(build(1, props).text), "N:Doe;J\r\nFN:J Doe\r\nTEL:1\r\n");
}

TEST(VcardParse, ParametersAndValues) {
  struct Case {
    const char* what;
    std::string card;
    Prop want;
  };
  // Holds an encoded line break (=0D=0A) and then a soft break, an equals sign at the end of the
  // line. The value goes on after the soft break, and the parser is expected to return all of it
  // undecoded.
  const std::string qp_value = "Line one=0D=0A=\r\nline two";
  // Values come back exactly as they stand in the card, with folds and soft breaks kept. For an
  // untyped property, parameters that the parser does not recognise leave the word at 0 and are
  // returned as raw text. The soft break cases swap the parameter order because the encoding must
  // be noticed wherever it stands.
  const Case cases[] = {
      {"3.0 TYPE list", card30("TEL;TYPE=CELL,HOME:123\r\n"),
       {BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL | BTA_OP_TEL_HOME, "123"}},
      {"2.1 bare types", card21("TEL;CELL;HOME:123\r\n"), {BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL | BTA_OP_TEL_HOME, "123"}},
      {"3.0 repeated TYPE", card30("TEL;TYPE=cell;TYPE=home:123\r\n"),
       {BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL | BTA_OP_TEL_HOME, "123"}},
      {"unknown type ignored", card30("TEL;TYPE=X-MAIN,WORK:1\r\n"), {BTA_OP_VCARD_TEL, BTA_OP_TEL_WORK, "1"}},
      {"soft breaks stay, encoding first",
       card21("NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:" + qp_value + "\r\n"),
       {BTA_OP_VCARD_NOTE, BTA_OP_ENC_QP | kUtf8, qp_value}},
      {"soft breaks stay, charset first",
       card21("NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + qp_value + "\r\n"),
       {BTA_OP_VCARD_NOTE, BTA_OP_ENC_QP | kUtf8, qp_value}},
      {"2.1 names its encoding bare", card21("NOTE;QUOTED-PRINTABLE:" + qp_value + "\r\n"),
       {BTA_OP_VCARD_NOTE, BTA_OP_ENC_QP, qp_value}},
      {"BASE64 reads as b, folds stay", card21("PHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/\r\n 4AAQ\r\n\r\n"),
       {BTA_OP_VCARD_PHOTO, BTA_OP_ENC_B | BTA_OP_PHOTO_JPEG, "/9j/\r\n 4AAQ"}},
      {"3.0 b", card30("PHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\n"),
       {BTA_OP_VCARD_PHOTO, BTA_OP_ENC_B | BTA_OP_PHOTO_JPEG, "AAAA"}},
      {"a URI photo", card30("PHOTO;VALUE=URI:http://x/p.jpg\r\n"),
       {BTA_OP_VCARD_PHOTO, BTA_OP_PHOTO_URI, "http://x/p.jpg"}},
      {"group prefix", card30("item1.TEL;type=pref:555\r\n"), {BTA_OP_VCARD_TEL, BTA_OP_TEL_PREF, "555"}},
      {"a folded line is one value", card30("NOTE:a long\r\n  note\r\n"), {BTA_OP_VCARD_NOTE, 0, "a long\r\n  note"}},
      {"raw parameters of an untyped property", card21("N;LANGUAGE=en-us;X-A=1:Doe;Jo\r\n"),
       {BTA_OP_VCARD_N, 0, "Doe;Jo", "LANGUAGE=en-us;X-A=1"}},
      {"charset matched whole", card21("FN;CHARSET=ISO-8859-15:A\r\n"), {BTA_OP_VCARD_FN, 0, "A", "CHARSET=ISO-8859-15"}},
      {"names without regard to case", card30("tel;type=work:9\r\n"), {BTA_OP_VCARD_TEL, BTA_OP_TEL_WORK, "9"}},
      {"lines ended by a bare line feed", "BEGIN:VCARD\nVERSION:3.0\nFN:Lf Only\nEND:VCARD\n",
       {BTA_OP_VCARD_FN, 0, "Lf Only"}},
      {"the call time", card21("X-IRMC-CALL-DATETIME;MISSED:20050320T100000\r\n"),
       {BTA_OP_VCARD_CALL, 0, "20050320T100000", "MISSED"}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.card);
    ASSERT_EQ(p.status, BTA_OP_OK) << c.what;
    // An assertion, not an expectation, because the lines below index the first record.
    ASSERT_EQ(p.props.size(), 1u) << c.what;
    EXPECT_EQ(p.props[0].name, c.want.name) << c.what;
    EXPECT_EQ(p.props[0].params, c.want.params) << c.what;
    EXPECT_EQ(p.props[0].value, c.want.value) << c.what;
    // Most cases expect an empty raw here, so recognised parameters must not be returned a second
    // time as text.
    EXPECT_EQ(p.props[0].raw, c.want.raw) << c.what;
  }
}

TEST(VcardParse, WhichLinesBecomeRecords) {
  struct Case {
    const char* what;
    std::string lines;
    std::vector<uint16_t> names;
  };
  // Every case must parse with success, even the first, which yields no record at all. In the
  // X-FOO case the leading space makes TEL:999 part of the skipped line. In the X-BAR case the
  // soft break does the same for TEL:1, so the encoding has to be respected even on lines that are
  // dropped.
  const Case cases[] = {
      // Names match whole: a prefix of the table's name is another property.
      {"NAME is not N, TELX not TEL", "NAME:x\r\nTELX:1\r\nNOTES:n\r\n", {}},
      {"NOTE, NICKNAME and N apart", "NOTE:a\r\nNICKNAME:b\r\nN:c\r\n",
       {BTA_OP_VCARD_NOTE, BTA_OP_VCARD_NICKNAME, BTA_OP_VCARD_N}},
      {"an unknown line's continuation is no property", "X-FOO:abc\r\n TEL:999\r\nFN:A\r\n", {BTA_OP_VCARD_FN}},
      {"a quoted-printable unknown line's soft break", "X-BAR;ENCODING=QUOTED-PRINTABLE:a=\r\nTEL:1\r\nFN:A\r\n",
       {BTA_OP_VCARD_FN}},
      {"empty values are dropped", "TEL:\r\nEMAIL;INTERNET:\r\nFN:A\r\n", {BTA_OP_VCARD_FN}},
      {"a group of an unknown property", "item1.X-ABLabel:_$!<Other>!$_\r\nitem1.EMAIL:a@b\r\n", {BTA_OP_VCARD_EMAIL}},
      {"a line without a colon", "GARBAGE\r\nFN:A\r\n", {BTA_OP_VCARD_FN}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(card21(c.lines));
    ASSERT_EQ(p.status, BTA_OP_OK) << c.what;
    std::vector<uint16_t> got;
    for (const Prop& r : p.props) got.push_back(r.name);
    // Compares count and order as well as the names: records come in the order of the lines.
    EXPECT_EQ(got, c.names) << c.what;
  }
}

TEST(VcardParse, TextsThatAreNoCardAndFullArrays) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The first text is 46 bytes, longer than an empty frame of 37, so it fails for its missing
  // begin line and not for its length. The third has a proper start but only 32 bytes.
  const Case bad[] = {
      {"no begin line", "VERSION:2.1\r\nFN:Alice Smith Jones\r\nEND:VCARD\r\n"},
      {"another version", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Alice Smith Jones\r\nEND:VCARD\r\n"},
      {"shorter than begin and end", "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\n"},
      {"nothing", ""},
      {"a vCalendar", "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
  };
  for (const Case& c : bad) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.status, BTA_OP_FAIL) << c.what;
    // A failed parse must also report a count of 0, or callers that loop over the count would read
    // records that were never filled.
    EXPECT_TRUE(p.props.empty()) << c.what;
  }
  // Lines before the card are not its properties; a second card's are.
  const Parsed two = parse("FN:Before\r\n" + card21("FN:One\r\n") + card30("FN:Two\r\nTEL:2\r\n"));
  // One call reads both cards, one per version, into a single array, and nothing in the records
  // marks where the second card starts.
  ASSERT_EQ(two.props.size(), 3u);
  EXPECT_EQ(two.props[0].value, "One");
  EXPECT_EQ(two.props[1].value, "Two");
  // A full array ends the parse with what it holds.
  const Parsed full = parse(card21("FN:A\r\nTEL:1\r\nTEL:2\r\nTEL:3\r\n"), 2);
  // The status stays a success although two TEL lines were not read, so it does not tell a caller
  // that records are missing.
  EXPECT_EQ(full.status, BTA_OP_OK);
  ASSERT_EQ(full.props.size(), 2u);
  EXPECT_EQ(full.props[1].value, "1");
  // A card cut in the middle of a value keeps what is there, within the text.
  const Parsed cut = parse("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Alice\r\nNOTE:no end");
  // The text is 47 bytes, enough to pass as a card. Its last value has neither a line break nor an
  // end line after it, so only the length given to the parser ends it.
  ASSERT_EQ(cut.props.size(), 2u);
  EXPECT_EQ(cut.props[1].value, "no end");
}

TEST(VcardGetProperty, CopiesWithinTheCallersRoomAndMatchesWholeNames) {
  // NOTE stands before N on purpose of the lookup below: a search that compared only the first
  // letter would return its value instead. The records point into this string, so it must stay
  // alive and unchanged.
  std::string text = card21("NOTE:nn\r\nN:Doe;John\r\nTEL:12345\r\n");
  std::vector<tBTA_OP_PROP> recs(5);
  uint8_t n = 5;
  ASSERT_EQ(BTA_OpParseCard(recs.data(), &n, reinterpret_cast<uint8_t*>(text.data()),
                            static_cast<uint16_t>(text.size())),
            BTA_OP_OK);
  ASSERT_EQ(n, 3);
  uint8_t out[16];
  // The marker shows whether a byte past the caller's room was written.
  std::memset(out, '#', sizeof out);
  uint16_t len = sizeof out;
  // The lower-case name must find N, so case does not count. len comes back as 8, the length of
  // the value, which is why it is set again before each call that depends on the room.
  EXPECT_EQ(BTA_OpGetCardProperty(out, &len, recs.data(), n, "n"), BTA_OP_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "Doe;John");
  // Room for three: three are copied, the fourth byte untouched, and the cut is said.
  std::memset(out, '#', sizeof out);
  len = 3;
  EXPECT_EQ(BTA_OpGetCardProperty(out, &len, recs.data(), n, "TEL"), BTA_OP_MEM);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "123#");
  // The call before left len at 3. With full room again, the failures below can only come from the
  // name or the count.
  len = sizeof out;
  EXPECT_EQ(BTA_OpGetCardProperty(out, &len, recs.data(), n, "EMAIL"), BTA_OP_FAIL);
  EXPECT_EQ(BTA_OpGetCardProperty(out, &len, recs.data(), n, "TE"), BTA_OP_FAIL);
  EXPECT_EQ(BTA_OpGetCardProperty(out, &len, recs.data(), 0, "TEL"), BTA_OP_FAIL);
  // The scan ends at a record with index 0.
  recs[1].name = 0;
  // TEL is at index 2, behind the record that now has index 0, so it is no longer found although n
  // is still 3.
  EXPECT_EQ(BTA_OpGetCardProperty(out, &len, recs.data(), n, "TEL"), BTA_OP_FAIL);
}

// The card used by both the round trip and the peer test: 12 properties for 3.0 and 13 for 2.1,
// with three TEL records that differ in their types.
std::vector<Prop> rich_card(tBTA_OP_FMT fmt) {
  std::vector<Prop> p = {
      {BTA_OP_VCARD_N, 0, "Gump;Forrest;;Mr.;"},
      {BTA_OP_VCARD_FN, 0, "Forrest Gump"},
      {BTA_OP_VCARD_ORG, 0, "Bubba Gump Shrimp Co."},
      {BTA_OP_VCARD_TITLE, 0, "Shrimp Man"},
      {BTA_OP_VCARD_TEL, BTA_OP_TEL_WORK | BTA_OP_TEL_VOICE, "(111) 555-1212"},
      {BTA_OP_VCARD_TEL, BTA_OP_TEL_HOME | BTA_OP_TEL_VOICE, "(404) 555-1212"},
      {BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL | BTA_OP_TEL_PREF, "+1 404 555 0000"},
      {BTA_OP_VCARD_ADR, BTA_OP_ADR_WORK, ";;100 Waters Edge;Baytown;LA;30314;United States of America"},
      {BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_INTERNET | BTA_OP_EMAIL_PREF, "forrestgump@example.com"},
      {BTA_OP_VCARD_URL, 0, "http://www.example.com/"},
      {BTA_OP_VCARD_BDAY, 0, "1944-06-06"},
      {BTA_OP_VCARD_PHOTO, (fmt == 1 ? BTA_OP_ENC_BASE64 : BTA_OP_ENC_B) | BTA_OP_PHOTO_JPEG, "/9j/4AAQSkZJRgABAQ=="},
  };
  // Only for 2.1, because the builder leaves out a property with quoted-printable or a charset in
  // 3.0, and the round trip would then find fewer records than it put in.
  if (fmt == 1) p.push_back({BTA_OP_VCARD_NOTE, BTA_OP_ENC_QP | kUtf8, "Caf=C3=A9 au lait=0D=0Aand more"});
  return p;
}

TEST(VcardRoundTrip, BuiltCardsParseBackIntoTheSameRecords) {
  for (tBTA_OP_FMT fmt : {tBTA_OP_FMT{1}, tBTA_OP_FMT{2}}) {
    const std::vector<Prop> in = rich_card(fmt);
    const Built b = build(fmt, in);
    ASSERT_EQ(b.status, BTA_OP_OK);
    const Parsed out = parse(b.text);
    ASSERT_EQ(out.status, BTA_OP_OK);
    // Stops here on a mismatch, since the loop indexes both lists with the same i. The card text
    // is printed to show which line was lost.
    ASSERT_EQ(out.props.size(), in.size()) << b.text;
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(out.props[i].name, in[i].name) << i;
      // BASE64 is read back as its index-3 spelling.
      const uint32_t want = (in[i].params & BTA_OP_ENC_MASK) == BTA_OP_ENC_BASE64
                                ? (in[i].params & ~BTA_OP_ENC_MASK) | BTA_OP_ENC_B
                                : in[i].params;
      EXPECT_EQ(out.props[i].params, want) << i;
      EXPECT_EQ(out.props[i].value, in[i].value) << i;
    }
  }
}

// What an independent vCard parser reads from a card: one "key=value" line
// per item, sorted by the script.
std::string vobject_read(const std::string& card) {
  // A writable array, because mkdtemp replaces the X characters in place. Errors in this function
  // are returned as text, so they appear in the caller's comparison.
  char dir[] = "/tmp/vcard-vobject-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  const std::string file = std::string(dir) + "/c.vcf";
  // Binary mode keeps the card's line breaks as built. The unnamed stream is closed at the end of
  // the statement, so the file is complete before the script reads it; the script file below
  // relies on the same.
  std::ofstream(file, std::ios::binary) << card;
  const std::string script = std::string(dir) + "/read.py";
  // Types are gathered from TYPE parameters and from bare ones, put in upper case and sorted, so
  // the 2.1 and 3.0 spellings of a number give the same line. Line breaks inside a note are
  // printed as a backslash and n to keep one item per line.
  std::ofstream(script) << R"PY(
import sys, vobject
card = vobject.readOne(open(sys.argv[1], encoding='utf-8').read())
out = []
out.append('fn=' + card.fn.value)
n = card.n.value
out.append('n=%s|%s|%s|%s|%s' % (n.family, n.given, n.additional, n.prefix, n.suffix))
for t in card.contents.get('tel', []):
    types = sorted(x.upper() for x in t.params.get('TYPE', []) + [k for k in t.singletonparams])
    out.append('tel=%s %s' % (t.value, ','.join(types)))
for e in card.contents.get('email', []):
    out.append('email=' + e.value)
for a in card.contents.get('adr', []):
    v = a.value
    out.append('adr=%s|%s|%s|%s|%s' % (v.street, v.city, v.region, v.code, v.country))
for o in card.contents.get('org', []):
    out.append('org=' + ';'.join(o.value))
for p in card.contents.get('photo', []):
    out.append('photo=%d bytes' % len(p.value))
for note in card.contents.get('note', []):
    out.append('note=' + note.value.replace('\r\n', '\\n').replace('\n', '\\n'))
print('\n'.join(out))
)PY";
  std::string out;
  const int st = hvp::test::run_tool("/usr/bin/python3 '" + script + "' '" + file + "'", &out);
  // Runs before the status is looked at, so the directory is removed when the script fails too.
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return st == 0 ? out : "vobject failed (" + std::to_string(st) + ")";
}

TEST(VcardPeer, BuiltCardsReadTheSameWithAnIndependentParser) {
  // A missing module fails the test instead of skipping it. The assertion also ends it here,
  // before the comparisons could fail with less clear messages.
  ASSERT_EQ(hvp::test::run_tool("/usr/bin/python3 -c 'import vobject'", nullptr), 0)
      << "python3-vobject is needed (scripts/test installs it)";
  // Both versions must give these lines, although their types and photo encoding are spelled
  // differently. The photo text is 20 base64 characters with two of padding: 20 / 4 * 3 - 2 = 13
  // bytes.
  const std::string common =
      "fn=Forrest Gump\n"
      "n=Gump|Forrest||Mr.|\n"
      "tel=(111) 555-1212 VOICE,WORK\n"
      "tel=(404) 555-1212 HOME,VOICE\n"
      "tel=+1 404 555 0000 CELL,PREF\n"
      "email=forrestgump@example.com\n"
      "adr=100 Waters Edge|Baytown|LA|30314|United States of America\n"
      "org=Bubba Gump Shrimp Co.\n"
      "photo=13 bytes\n";
  EXPECT_EQ(vobject_read(build(2, rich_card(2)).text), common);
  // The 2.1 card has the note as well. The Python parser decodes it, so =C3=A9 arrives as one
  // accented letter and =0D=0A as a line break.
  EXPECT_EQ(vobject_read(build(1, rich_card(1)).text), common + "note=Café au lait\\nand more\n");
}

}  // namespace

namespace {

// Read in binary so the line breaks and folds reach the parser as stored. A file that cannot be
// opened gives an empty string, which the caller has to check for.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(HVPD_SOURCE_DIR) + "/tests/profiles/op/cards/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Cards as phones export them parse into the records a reader expects.
TEST(VcardPhones, ExportsParseIntoTheirRecords) {
  // Both fields together, as the 2.1 export from a phone marks its non-ASCII names and addresses.
  const uint32_t qp8 = BTA_OP_ENC_QP | kUtf8;
  struct Case {
    const char* file;
    std::vector<Prop> want;
  };
  // Records are listed in the order of the file, with values as they stand there: quoted-printable
  // stays encoded, and folds keep their line break and leading spaces. A change that made the
  // parser decode or unfold would have to change these tables.
  const Case cases[] = {
      {"forrest_21.vcf",
       {{BTA_OP_VCARD_N, 0, "Gump;Forrest"},
        {BTA_OP_VCARD_FN, 0, "Forrest Gump"},
        {BTA_OP_VCARD_ORG, 0, "Bubba Gump Shrimp Co."},
        {BTA_OP_VCARD_TITLE, 0, "Shrimp Man"},
        {BTA_OP_VCARD_PHOTO, BTA_OP_PHOTO_GIF, "http://www.example.com/dir_photos/my_photo.gif"},
        {BTA_OP_VCARD_TEL, BTA_OP_TEL_WORK | BTA_OP_TEL_VOICE, "(111) 555-1212"},
        {BTA_OP_VCARD_TEL, BTA_OP_TEL_HOME | BTA_OP_TEL_VOICE, "(404) 555-1212"},
        {BTA_OP_VCARD_ADR, BTA_OP_ADR_WORK, ";;100 Waters Edge;Baytown;LA;30314;United States of America"},
        {BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_PREF | BTA_OP_EMAIL_INTERNET, "forrestgump@example.com"}}},
      {"dawson_30.vcf",
       {{BTA_OP_VCARD_FN, 0, "Frank Dawson"},
        {BTA_OP_VCARD_ORG, 0, "Lotus Development Corporation"},
        {BTA_OP_VCARD_ADR, BTA_OP_ADR_WORK | BTA_OP_ADR_POSTAL | BTA_OP_ADR_PARCEL,
         ";;6544 Battleford Drive;Raleigh;NC;27613-3502;U.S.A."},
        {BTA_OP_VCARD_TEL, BTA_OP_TEL_VOICE | BTA_OP_TEL_MSG | BTA_OP_TEL_WORK, "+1-919-676-9515"},
        {BTA_OP_VCARD_TEL, BTA_OP_TEL_FAX | BTA_OP_TEL_WORK, "+1-919-676-9564"},
        {BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_INTERNET | BTA_OP_EMAIL_PREF, "Frank_Dawson@Lotus.com"},
        {BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_INTERNET, "fdawson@earthlink.net"},
        {BTA_OP_VCARD_URL, 0, "http://home.earthlink.net/~fdawson"}}},
      {"android_21.vcf",
       {{BTA_OP_VCARD_N, qp8, "M=C3=BCller;J=C3=BCrgen;;;"},
        {BTA_OP_VCARD_FN, qp8, "J=C3=BCrgen M=C3=BCller"},
        {BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL, "+49 170 1234567"},
        {BTA_OP_VCARD_TEL, BTA_OP_TEL_WORK, "+49 30 123456"},
        {BTA_OP_VCARD_EMAIL, 0, "jm@example.de"},
        {BTA_OP_VCARD_ADR, qp8 | BTA_OP_ADR_HOME, ";;Hauptstra=C3=9Fe 1;Berlin;;10115;Deutschland"},
        {BTA_OP_VCARD_NOTE, BTA_OP_ENC_QP, "Met at the fair, =\r\nsecond line of the note"},
        {BTA_OP_VCARD_PHOTO, BTA_OP_ENC_B | BTA_OP_PHOTO_JPEG,
         "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U\r\n"
         " HRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgy"}}},
      {"iphone_30.vcf",
       {{BTA_OP_VCARD_N, 0, "Appleseed;Johnny;;;"},
        {BTA_OP_VCARD_FN, 0, "Johnny Appleseed"},
        {BTA_OP_VCARD_ORG, 0, "Apple Inc.;"},
        {BTA_OP_VCARD_TEL, BTA_OP_TEL_PREF, "+1 (408) 555-0101"},
        {BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL | BTA_OP_TEL_VOICE, "+1 (408) 555-0102"},
        {BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_INTERNET | BTA_OP_EMAIL_PREF, "johnny@example.com"},
        {BTA_OP_VCARD_ADR, BTA_OP_ADR_HOME, ";;1 Infinite Loop;Cupertino;CA;95014;United\r\n  States"},
        {BTA_OP_VCARD_NOTE, 0, "Line folded in the mid\r\n dle of a word"}}},
  };
  for (const Case& c : cases) {
    const std::string text = fixture(c.file);
    // Separates a fixture that is missing or empty from a parser failure, which would otherwise
    // both show as BTA_OP_FAIL below.
    ASSERT_FALSE(text.empty()) << c.file;
    const Parsed p = parse(text);
    ASSERT_EQ(p.status, BTA_OP_OK) << c.file;
    // Also catches extra records, such as a property the parser should have skipped, before the
    // loop compares them pair by pair.
    ASSERT_EQ(p.props.size(), c.want.size()) << c.file;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(p.props[i].name, c.want[i].name) << c.file << " #" << i;
      EXPECT_EQ(p.props[i].params, c.want[i].params) << c.file << " #" << i;
      EXPECT_EQ(p.props[i].value, c.want[i].value) << c.file << " #" << i;
    }
  }
}

}  // namespace
