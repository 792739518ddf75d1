// The imaging documents: what the builders write is valid for xmllint
// against the documents' shapes, and documents that xmllint accepts parse
// into the expected records, in pieces of any size, inside the caller's buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bip/bip_xml.h"
#include "obex/goep_api.h"
#include "tests/obex/obx_test_env.h"
#include "tests/support/sbc_tools.h"

namespace {

using hvp::test::run_tool;

// Built from the source directory, so the tests do not depend on the directory they are started
// in.
const std::string kDtd = std::string(HVPD_SOURCE_DIR) + "/tests/bip/bip_docs.dtd";

// Writes the text to a new file of its own and returns the path; removing the file is up to the
// caller. The checks are EXPECT because the ASSERT macros cannot be used in a function that
// returns a value.
std::string temp_file(const std::string& text) {
  char path[] = "/tmp/hvpd-bipxml-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// xmllint's verdict on a document: well-formed, and valid against the shapes.
::testing::AssertionResult Valid(const std::string& doc) {
  const std::string path = temp_file(doc);
  std::string out;
  // Two runs, so that the failure message can tell a document that is not well-formed from one
  // that breaks the shapes: in "(0,3)" the first run passed and the second did not.
  const int wf = run_tool("xmllint --noout " + path, &out);
  const int valid = run_tool("xmllint --noout --dtdvalid " + kDtd + " " + path, &out);
  unlink(path.c_str());
  if (wf == 0 && valid == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "xmllint refuses (" << wf << "," << valid << "):\n" << doc;
}

// Parses `doc` in pieces of `piece` bytes (0: whole) into `out`.
template <typename R>
std::vector<tXML_RESULT> parse(const std::string& doc, size_t piece, R* out, size_t out_len, uint8_t max_items = 86) {
  // Static, so it still holds the state of the last document of this record type; the init call
  // has to come before the first piece.
  static tBIP_XP_CB cb;
  bip_xp_init_cb(&cb);
  // One item more than the parser is told about.
  std::vector<tBIP_XP_ITEM> items(max_items + 1);
  std::vector<tXML_RESULT> res;
  // With piece 7 a document of 10 bytes is fed as 7 and 3. An empty document makes no call, and
  // the result list is then empty.
  const size_t step = piece == 0 ? doc.size() : piece;
  for (size_t at = 0; at < doc.size(); at += step) {
    const size_t n = std::min(step, doc.size() - at);
    // A new buffer of just this piece's size, gone after the call. The parser must carry over what
    // it needs from a split tag or value, since the earlier piece can no longer be read.
    std::vector<uint8_t> buf(doc.begin() + at, doc.begin() + at + n);
    // The length is 16 bits wide, so a piece, or a document passed whole, must stay below 65536
    // bytes. The results are kept per piece because some tests look for an error among them.
    res.push_back(bip_xp_parse(&cb, buf.data(), static_cast<uint16_t>(n), items.data(), max_items, out, out_len));
  }
  return res;
}

// The whole document, then sizes that cut tags, names, values and entities at different places;
// size 1 cuts between every two bytes.
const size_t kPieces[] = {0, 1, 2, 7, 100};

// ------------------------------------------------------------------ builders

TEST(BipXmlBuild, ImageDescriptorByRecordAndOptions) {
  // Option 0x09 needs a single size and writes the byte count as size; 0x07 takes ranges and an
  // empty pixel and writes the count as maxsize. A count of 0 is left out. In a range a first
  // height of 0 means a fixed aspect ratio: {1280, 0, 1600, 1200} becomes 1280**-1600*1200. Result
  // 0x20 means complete and 8 refused.
  const struct {
    const char* what;
    // Initialised in the order size, pixel, encoding, transformation, where transformation 1 is
    // stretch, 2 fill, 3 crop and 0 writes nothing.
    tBIP_IMG_DESC d;
    uint8_t options;
    uint8_t result;
    const char* image;  // the image element's attributes, "" for none
  } cases[] = {
      {"single size", {5000, {1280, 960, 0, 0}, "JPEG", 0}, 0x09, 0x20,
       " encoding=\"JPEG\" pixel=\"1280*960\" size=\"5000\"/>\n"},
      {"fixed aspect ratio range", {0, {1280, 0, 1600, 1200}, "JPEG", 0}, 0x07, 0x20,
       " encoding=\"JPEG\" pixel=\"1280**-1600*1200\"/>\n"},
      {"full range", {0, {160, 120, 640, 480}, "JPEG", 3}, 0x07, 0x20,
       " encoding=\"JPEG\" pixel=\"160*120-640*480\" transformation=\"crop\"/>\n"},
      {"range without the option, pixel required", {0, {1280, 0, 1600, 1200}, "JPEG", 0}, 0x09, 8, nullptr},
      {"range without the option, pixel optional", {0, {1280, 0, 1600, 1200}, "JPEG", 0}, 0x00, 0x20,
       " encoding=\"JPEG\"/>\n"},
      {"get image without pixel", {0, {0, 0, 0, 0}, "JPEG", 2}, 0x07, 0x20,
       " encoding=\"JPEG\" pixel=\"\" transformation=\"fill\"/>\n"},
      {"put image without pixel", {0, {0, 0, 0, 0}, "JPEG", 0}, 0x09, 8, nullptr},
      {"no encoding", {0, {640, 480, 0, 0}, "", 0}, 0x09, 8, nullptr},
      {"maxsize", {123, {640, 480, 0, 0}, "GIF", 1}, 0x07, 0x20,
       " encoding=\"GIF\" pixel=\"640*480\" maxsize=\"123\" transformation=\"stretch\"/>\n"},
  };
  for (const auto& c : cases) {
    char buf[512];
    // Starts with a wrong value, so the check for 0 after a refusal proves that the builder sets
    // the length itself.
    uint16_t len = 99;
    EXPECT_EQ(bip_xml_img_descriptor(buf, sizeof buf, &c.d, c.options, &len), c.result) << c.what;
    if (c.image == nullptr) {
      EXPECT_EQ(len, 0) << c.what;
      continue;
    }
    const std::string want = std::string("<image-descriptor version=\"1.0\">\n<image") + c.image + "</image-descriptor>\n";
    EXPECT_EQ(std::string(buf, len), want) << c.what;
    EXPECT_TRUE(Valid(std::string(buf, len))) << c.what;
  }
  char buf[64];
  uint16_t len;
  // No descriptor at all is allowed and gives the bare start and end tags, 33 + 20 = 53 bytes,
  // which fit the 64 here.
  EXPECT_EQ(bip_xml_img_descriptor(buf, sizeof buf, nullptr, 0x09, &len), 0x20);
  EXPECT_EQ(std::string(buf, len), "<image-descriptor version=\"1.0\">\n</image-descriptor>\n");
  // Too little room: nothing, result 8.
  const tBIP_IMG_DESC d{5000, {1280, 960, 0, 0}, "JPEG", 0};
  // The 33-byte start tag would fit into 40 bytes and the rest would not. The builder reports
  // length 0 instead of handing out half a document.
  EXPECT_EQ(bip_xml_img_descriptor(buf, 40, &d, 0x09, &len), 8);
  EXPECT_EQ(len, 0);
}

TEST(BipXmlBuild, HandlesAndAttachmentDescriptors) {
  char buf[512];
  uint16_t len = 1;
  tBIP_IMG_HDL_DESC f{};
  // A filter without flags is a success with no text, not an empty element.
  EXPECT_EQ(bip_xml_img_hdl_desc(buf, sizeof buf, &f, &len), 0x20);
  EXPECT_EQ(len, 0);
  f.flags = BIP_FILTER_CREATED | BIP_FILTER_MODIFIED | BIP_FILTER_ENCODING | BIP_FILTER_PIXEL;
  std::strcpy(f.created_from, "20000101T000000Z");
  std::strcpy(f.created_to, "20001231T235959Z");
  // modified_to stays empty, so the attribute holds one date without a dash, while created with
  // both ends is written as a range.
  std::strcpy(f.modified_from, "20000801T060000Z");
  std::strcpy(f.encoding, "JPEG");
  f.pixel = {160, 0, 640, 480};
  ASSERT_EQ(bip_xml_img_hdl_desc(buf, sizeof buf, &f, &len), 0x20);
  const std::string hdl(buf, len);
  EXPECT_EQ(hdl,
            "<image-handles-descriptor version=\"1.0\">\n<filtering-parameters created=\"20000101T000000Z-20001231T235959Z\""
            " modified=\"20000801T060000Z\" encoding=\"JPEG\" pixel=\"160**-640*480\"/>\n</image-handles-descriptor>\n");
  EXPECT_TRUE(Valid(hdl));

  tBIP_ATT_DESC a{};
  EXPECT_EQ(bip_xml_att_desc(buf, sizeof buf, &a, &len), 0x20);
  EXPECT_EQ(len, 0);
  // The builder writes the name, size and date although present is just 1. The parser, in
  // contrast, sets one bit for each of the text attributes it found, so the records differ in this
  // field and it is checked on its own below.
  a.present = 1;
  a.size = 1234;
  std::strcpy(a.content_type, "text/plain");
  // Contains the characters that must be escaped inside an attribute, so that the way back also
  // tests entities cut by a piece boundary.
  std::strcpy(a.name, "notes <1> & \"2\".txt");
  std::strcpy(a.created, "20000801T060000Z");
  ASSERT_EQ(bip_xml_att_desc(buf, sizeof buf, &a, &len), 0x20);
  const std::string att(buf, len);
  EXPECT_EQ(att, "<attachment-descriptor version=\"1.0\">\n<attachment content-type=\"text/plain\""
                 " name=\"notes &lt;1&gt; &amp; &quot;2&quot;.txt\" size=\"1234\" created=\"20000801T060000Z\"/>\n"
                 "</attachment-descriptor>\n");
  EXPECT_TRUE(Valid(att));

  // Both parse back into the records they came from.
  for (size_t piece : kPieces) {
    alignas(8) tBIP_ATT_DESC back{};
    parse(att, piece, &back, sizeof back);
    EXPECT_EQ(back.size, 1234u);
    EXPECT_STREQ(back.name, a.name);
    EXPECT_STREQ(back.content_type, "text/plain");
    EXPECT_EQ(back.present, BIP_ATT_CONTENT_TYPE | BIP_ATT_NAME | BIP_ATT_CREATED);
    alignas(8) tBIP_IMG_HDL_DESC fb{};
    parse(hdl, piece, &fb, sizeof fb);
    EXPECT_EQ(fb.flags, f.flags) << piece;
    EXPECT_STREQ(fb.created_from, f.created_from);
    EXPECT_STREQ(fb.created_to, f.created_to);
    EXPECT_STREQ(fb.modified_from, f.modified_from);
    EXPECT_STREQ(fb.modified_to, "");
    EXPECT_EQ(fb.pixel.w1, 160);
    // The two asterisks of 160** come back as a first height of 0, the same form the builder took.
    EXPECT_EQ(fb.pixel.h1, 0);
    EXPECT_EQ(fb.pixel.w2, 640);
    EXPECT_EQ(fb.pixel.h2, 480);
  }
}

// The header documents go into one Img-Description header of the packet, as
// a peer reads it; a record that cannot be written adds nothing.
class BipXmlHeader : public obxtest::ObxTest {};

// The value of the packet's Img-Description header; false when it has none.
// The packet holds that one header only.
bool img_description(BT_HDR* p, std::string* value) {
  const obxtest::Bytes b = obxtest::Data(p);
  // A header is the id 0x71, a two-byte big-endian length and the value, so less than 3 bytes
  // cannot hold one.
  if (b.size() < 3 || b[0] != 0x71) return false;
  // The length counts the three leading bytes as well: the empty header is 71 00 03. Asking for
  // the whole packet size makes a second header, or a half-written one, fail here.
  const size_t total = (b[1] << 8) | b[2];
  if (total != b.size()) return false;
  value->assign(b.begin() + 3, b.end());
  return true;
}

// One packet serves the refusal and the empty filter after it. The second check reads a single
// clean header only if the refused descriptor really left nothing behind.
TEST_F(BipXmlHeader, DescriptorsGoIntoTheImgDescriptionHeader) {
  const tBIP_IMG_DESC d{5000, {1280, 960, 0, 0}, "JPEG", 0};
  BT_HDR* p = OBX_HdrInit(0, 255);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bip_bld_img_descriptor(p, &d, 0x09), 0x20);
  std::string text;
  ASSERT_TRUE(img_description(p, &text));
  EXPECT_EQ(text, "<image-descriptor version=\"1.0\">\n<image encoding=\"JPEG\" pixel=\"1280*960\" size=\"5000\"/>\n"
                  "</image-descriptor>\n");
  EXPECT_TRUE(Valid(text));
  GKI_freebuf(p);

  // Pixel required and missing: 8, and the packet is as it was.
  p = OBX_HdrInit(0, 255);
  // Taken before the call, because the packet may already count bytes that are not part of a
  // header.
  const uint16_t before = p->len;
  const tBIP_IMG_DESC none{0, {0, 0, 0, 0}, "JPEG", 0};
  EXPECT_EQ(bip_bld_img_descriptor(p, &none, 0x09), 8);
  EXPECT_EQ(p->len, before);
  // No filter: an empty header.
  tBIP_IMG_HDL_DESC f{};
  bip_bld_img_hdl_desc(p, &f);
  ASSERT_TRUE(img_description(p, &text));
  EXPECT_EQ(text, "");
  GKI_freebuf(p);
  // Too small a packet for the descriptor: 8, nothing added.
  p = OBX_HdrInit(0, 255);
  // The descriptor takes 33 + 54 + 20 = 107 bytes, so it cannot fit in 60 even without its three
  // header bytes.
  p->layer_specific = 60;  // the room left in the packet
  EXPECT_EQ(bip_bld_img_descriptor(p, &d, 0x09), 8);
  EXPECT_FALSE(img_description(p, &text));
  GKI_freebuf(p);
}

// The working area holds one parse buffer at a time: a new document frees
// the last one, and the buffer parses as the caller's own one does.
TEST_F(BipXmlHeader, ParseBufferInTheWorkingArea) {
  // The area starts out holding some other GKI buffer, which bip_xp_init replaces with the parse
  // buffer. The second call does the same with the parse buffer of the first, so cb has to be
  // taken again from its result.
  void* wa = GKI_getbuf(64);  // a builder's saved place, say
  tBIP_XP_CB* cb = bip_xp_init(&wa);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(wa, cb);
  cb = bip_xp_init(&wa);
  ASSERT_NE(cb, nullptr);
  std::string doc = "<image-descriptor version=\"1.0\"><image encoding=\"JPEG\" pixel=\"1*1\"/></image-descriptor>";
  tBIP_XP_ITEM items[86];
  alignas(8) tBIP_IMG_DESC out{};
  // The whole document in one piece ends with XML_SUCCESS, so no further call is needed to
  // complete the record.
  EXPECT_EQ(bip_xp_parse(cb, reinterpret_cast<uint8_t*>(doc.data()), static_cast<uint16_t>(doc.size()), items, 86, &out,
                         sizeof out),
            XML_SUCCESS);
  EXPECT_STREQ(out.encoding, "JPEG");
  // Gives the buffer back and clears the pointer, after which cb must not be used.
  GOEP_FreeBuf(&wa);
  EXPECT_EQ(wa, nullptr);
}

// A listing across bodies: each body ends after the last entry that fits,
// the next resumes with the next entry, and the whole is one valid listing.
TEST(BipXmlBuild, ImagesListingAcrossBodies) {
  // The entries start zeroed, so one that gets no date below has an empty string there and its
  // attribute is left out.
  std::vector<tBIP_IMG_ENTRY> entries(30);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::snprintf(entries[i].handle, sizeof entries[i].handle, "%07zu", 1000000 + i);
    if (i % 2 == 0) std::strcpy(entries[i].created, "20000801T060000Z");
    if (i % 3 == 0) std::strcpy(entries[i].modified, "20000801T060115Z");
  }
  // An entry without a handle is passed over, so 29 of the 30 come back and those behind it move
  // up by one: index 5 holds 1000006 and index 28 holds 1000029.
  entries[5].handle[0] = 0;  // skipped
  tBIP_IMG_LIST list{static_cast<uint16_t>(entries.size()), {}, entries.data()};
  std::string all;
  // The builder's place in the listing. It starts at 0 and goes back in unchanged with the next
  // body.
  uint32_t next = 0;
  int bodies = 0;
  uint8_t r;
  // Result 0x10 asks for another body and 0x20 ends the listing. The limit of 100 keeps a builder
  // that makes no progress from looping here.
  do {
    char body[200];
    uint16_t len = 0;
    r = bip_xml_img_list(body, sizeof body, &list, &next, &len);
    // Checked with ASSERT before the append, since a length beyond the array would make the append
    // read past it.
    ASSERT_LE(len, sizeof body);
    all.append(body, len);
    ++bodies;
  } while (r == 0x10 && bodies < 100);
  EXPECT_EQ(r, 0x20);
  // The 29 entries take 1439 bytes and the tags 49 more. That makes 1488 bytes, for which at least
  // eight bodies of 200 are needed.
  EXPECT_GT(bodies, 5);
  EXPECT_TRUE(Valid(all));
  // The start tag belongs to the first body only; finding it first and last at one place means it
  // was written once.
  EXPECT_EQ(all.find("<images-listing"), all.rfind("<images-listing"));
  alignas(8) uint8_t out[sizeof(tBIP_LIST_DATA) + 40 * sizeof(tBIP_IMG_ENTRY)] = {};
  auto* ld = reinterpret_cast<tBIP_LIST_DATA*>(out);
  parse(all, 0, out, sizeof out);
  ASSERT_EQ(ld->count, 29);
  EXPECT_STREQ(ld->p_entries[0].handle, "1000000");
  EXPECT_STREQ(ld->p_entries[5].handle, "1000006");
  EXPECT_STREQ(ld->p_entries[28].handle, "1000029");
  EXPECT_STREQ(ld->p_entries[0].modified, "20000801T060115Z");

  // An entry is written only into the room of its worst case (43 bytes).
  char tight[31 + 42];
  uint16_t tight_len;
  tBIP_IMG_LIST plain{1, {}, &entries[1]};
  // Set back to 0 because the place reached in the last listing would make the builder start this
  // one in the middle.
  next = 0;
  EXPECT_EQ(bip_xml_img_list(tight, sizeof tight, &plain, &next, &tight_len), 0x10);
  EXPECT_EQ(std::string(tight, tight_len), "<images-listing version=\"1.0\">\n");

  // No entries: the start and end tags in one final body.
  tBIP_IMG_LIST empty{0, {}, nullptr};
  char body[200];
  uint16_t len;
  next = 0;
  EXPECT_EQ(bip_xml_img_list(body, sizeof body, &empty, &next, &len), 0x20);
  EXPECT_EQ(std::string(body, len), "<images-listing version=\"1.0\">\n</images-listing>\n");
}

// Calls a body builder with bodies of `room` bytes until it completes.
template <typename R, typename F>
std::string build_all(F fn, const R* rec, uint16_t room, int* bodies, uint8_t* result) {
  // Joins the bodies in order and passes the builder's own next value back in each time. The
  // caller gets the number of bodies and the last result.
  std::string all;
  uint32_t next = 0;
  *bodies = 0;
  do {
    // Has exactly the size the builder is told, so that bytes written beyond the room do not land
    // in spare space of a larger array.
    std::vector<char> body(room);
    uint16_t len = 0;
    *result = fn(body.data(), room, rec, &next, &len);
    EXPECT_LE(len, room);
    all.append(body.data(), len);
    // Counts the failing body as well: a result such as 8 ends the loop, and the caller has to
    // look at the result before using the text.
    ++*bodies;
  } while (*result == 0x10 && *bodies < 100);
  return all;
}

// The document is longer than a body of 400 bytes, so the builder has to stop between elements and
// take up again at the right variant or attachment.
TEST(BipXmlBuild, PropertiesAcrossBodies) {
  tBIP_IMG_DESC variants[3] = {{65536, {640, 480, 0, 0}, "JPEG", 2},
                               {0, {80, 60, 640, 480}, "GIF", 1},
                               {1000, {160, 120, 0, 0}, "JPEG", 0}};
  tBIP_ATTACHMENT att[2] = {};
  att[0].size = 5120;
  std::strcpy(att[0].content_type, "text/plain");
  std::strcpy(att[0].name, "ABCD0001.txt");
  std::strcpy(att[0].created, "20000801T060000Z");
  std::strcpy(att[1].content_type, "audio/basic");
  std::strcpy(att[1].charset, "UTF-8");
  // Takes half of a body by itself, and must come back whole after being cut across many 7-byte
  // pieces.
  std::strcpy(att[1].name, std::string(200, 'n').c_str());
  tBIP_IMG_PROPS props{{1048576, {1280, 1024, 0, 0}, "JPEG", 0}, variants, att, "1000001", "Sunset", 3, 2};
  int bodies;
  uint8_t r;
  const std::string all = build_all(bip_xml_img_props, &props, 400, &bodies, &r);
  EXPECT_EQ(r, 0x20);
  EXPECT_GT(bodies, 1);
  EXPECT_TRUE(Valid(all));
  EXPECT_EQ(all.find("<image-properties"), all.rfind("<image-properties"));
  alignas(8) uint8_t out[4096] = {};
  auto* back = reinterpret_cast<tBIP_IMG_PROPS*>(out);
  // The variants and attachments are stored in the same buffer behind the record, with p_variant
  // and p_attach pointing at them. That is why out is much larger than the record.
  parse(all, 7, out, sizeof out);
  EXPECT_STREQ(back->handle, "1000001");
  EXPECT_STREQ(back->friendly_name, "Sunset");
  EXPECT_EQ(back->native.size, 1048576u);
  ASSERT_EQ(back->num_variant, 3);
  EXPECT_EQ(back->p_variant[0].transformation, 2);
  EXPECT_EQ(back->p_variant[1].pixel.w2, 640);
  EXPECT_EQ(back->p_variant[2].size, 1000u);
  ASSERT_EQ(back->num_attach, 2);
  EXPECT_EQ(back->p_attach[0].size, 5120u);
  EXPECT_STREQ(back->p_attach[1].name, att[1].name);
  EXPECT_STREQ(back->p_attach[1].charset, "UTF-8");

  // An empty handle: an empty final body. A variant without encoding: 8.
  tBIP_IMG_PROPS none{};
  // len starts at 1 to prove that the builder sets it to 0 for the empty body.
  char body[400];
  uint16_t len = 1;
  uint32_t next = 0;
  EXPECT_EQ(bip_xml_img_props(body, sizeof body, &none, &next, &len), 0x20);
  EXPECT_EQ(len, 0);
  // props points at this array and has no copy of it, so the change reaches the next build.
  variants[1].encoding[0] = 0;
  build_all(bip_xml_img_props, &props, 400, &bodies, &r);
  EXPECT_EQ(r, 8);
  // No variants and attachments: one body.
  props.num_variant = 0;
  props.num_attach = 0;
  const std::string one = build_all(bip_xml_img_props, &props, 400, &bodies, &r);
  EXPECT_EQ(r, 0x20);
  EXPECT_EQ(bodies, 1);
  EXPECT_TRUE(Valid(one));
}

// One capabilities record is built with three body sizes and has to give an equal record each
// time, wherever the text was divided.
TEST(BipXmlBuild, CapabilitiesAcrossBodies) {
  tBIP_IMG_DESC fmts[2] = {{500000, {160, 120, 1280, 960}, "JPEG", 0}, {0, {80, 60, 0, 0}, "GIF", 0}};
  // An attachment format with an empty content type is not written, which is why two go in and the
  // parsed count is 1.
  tBIP_ATT_FMT att[2] = {{"text/x-vcard", "UTF-8"}, {"", ""}};  // the second is left out
  tBIP_IMAGING_CAPS caps{};
  caps.preferred = {100000, {1280, 960, 0, 0}, "JPEG", 3};
  caps.p_image_fmt = fmts;
  caps.num_image_fmt = 2;
  caps.p_att_fmt = att;
  caps.num_att_fmt = 2;
  // Each optional part has a bit here and is written on its strength. The parser sets the same
  // bits for the parts it met, so the flags can be compared directly.
  caps.flags = BIP_CAPS_PREF_FMT | BIP_CAPS_FILTER | BIP_CAPS_DPOF;
  caps.filter_created = 1;
  caps.filter_pixel = 1;
  caps.standard_print = 1;
  caps.number_sets = 12;
  for (uint16_t room : {1000, 200, 160}) {
    int bodies;
    uint8_t r;
    const std::string all = build_all(bip_xml_img_caps, &caps, room, &bodies, &r);
    EXPECT_EQ(r, 0x20) << room;
    EXPECT_TRUE(Valid(all)) << room;
    alignas(8) uint8_t out[1024] = {};
    auto* back = reinterpret_cast<tBIP_IMAGING_CAPS*>(out);
    parse(all, 2, out, sizeof out);
    EXPECT_EQ(back->flags, caps.flags) << room;
    EXPECT_EQ(back->preferred.transformation, 3);
    ASSERT_EQ(back->num_image_fmt, 2);
    EXPECT_EQ(back->p_image_fmt[0].pixel.h2, 960);
    EXPECT_EQ(back->num_att_fmt, 1);
    EXPECT_EQ(back->filter_created, 1);
    EXPECT_EQ(back->filter_pixel, 1);
    EXPECT_EQ(back->number_sets, 12);
  }
  // filtering-parameters that does not fit defers DPOF-options too.
  tBIP_IMAGING_CAPS two{};
  two.flags = BIP_CAPS_FILTER | BIP_CAPS_DPOF;
  two.filter_created = 1;
  two.standard_print = 1;
  // The start tag takes 37 bytes and leaves 70, too little for the room that filtering-parameters
  // is given. DPOF-options must wait with it, as the order of the elements would otherwise be
  // wrong.
  char body[37 + 70];
  uint16_t len;
  uint32_t next = 0;
  EXPECT_EQ(bip_xml_img_caps(body, sizeof body, &two, &next, &len), 0x10);
  EXPECT_EQ(std::string(body, len), "<imaging-capabilities version=\"1.0\">\n");
  char big[400];
  // next carries on from the call above, so this body holds the two elements put off there without
  // a second start tag.
  EXPECT_EQ(bip_xml_img_caps(big, sizeof big, &two, &next, &len), 0x20);
  const std::string rest(big, len);
  EXPECT_LT(rest.find("<filtering-parameters"), rest.find("<DPOF-options"));
}

// ------------------------------------------------------------------ parsers

const char* const kListing =
    "<?xml version=\"1.0\"?>\n<images-listing version=\"1.0\">\n"
    "<image handle=\"1000001\" created=\"20000801T060000Z\" colour=\"red\"/>\n"
    "<image handle=\"1000002\" modified=\"20000802T060000Z\"/>\n"
    "<image handle=\"10000031234\" created=\"20000803T060000Z12345\"/>\n"
    "</images-listing>\n";

const std::string kListingValid =
    "<images-listing version=\"1.0\"><image handle=\"1000001\" created=\"20000801T060000Z\"/>"
    "<image handle=\"1000002\" modified=\"20000802T060000Z\"/></images-listing>";

// An unknown attribute must not cost the entry its other fields, at whatever point the text is
// cut.
TEST(BipXmlParse, ListingInPiecesAndPasses) {
  // "colour" is not an image attribute: recorded as unknown, entry still filled.
  ASSERT_FALSE(Valid(kListing));  // the unknown attribute is outside the shapes
  for (size_t piece : kPieces) {
    // The number of items the parser can take in one pass. The low values force several passes
    // within a piece; 5 is just enough for the first image with its three attributes, and 4 is
    // not, as a test further down shows.
    for (uint8_t max_items : {86, 5, 7}) {
      alignas(8) uint8_t out[sizeof(tBIP_LIST_DATA) + 8 * sizeof(tBIP_IMG_ENTRY)] = {};
      auto* ld = reinterpret_cast<tBIP_LIST_DATA*>(out);
      const auto res = parse(kListing, piece, out, sizeof out, max_items);
      EXPECT_EQ(std::count(res.begin(), res.end(), XML_ERR), 0) << piece;
      ASSERT_EQ(ld->count, 3) << "piece " << piece << " items " << int(max_items);
      EXPECT_STREQ(ld->p_entries[0].handle, "1000001");
      EXPECT_STREQ(ld->p_entries[0].created, "20000801T060000Z");
      EXPECT_STREQ(ld->p_entries[1].modified, "20000802T060000Z");
      // The handle is longer than its field and is cut to seven characters: 10000031234 gives
      // 1000003. The date is cut to 16 in the same way.
      EXPECT_STREQ(ld->p_entries[2].handle, "1000003");
      EXPECT_STREQ(ld->p_entries[2].created, "20000803T060000Z");
    }
  }
}

// A peer's listing of 10,000 entries fills what the buffer holds and no
// more; a 1 MB attribute value stays inside every buffer too.
TEST(BipXmlParse, LongListingStaysInsideTheBuffer) {
  std::string doc = "<images-listing version=\"1.0\">\n";
  // A line takes 26 bytes, so the document has about 260,000 and could not be passed whole with a
  // 16-bit length. The handles stay at seven digits.
  for (int i = 0; i < 10000; ++i) doc += "<image handle=\"" + std::to_string(1000000 + i % 9000000) + "\"/>\n";
  doc += "</images-listing>\n";
  EXPECT_TRUE(Valid(doc));
  const size_t room = sizeof(tBIP_LIST_DATA) + 20 * sizeof(tBIP_IMG_ENTRY);
  // The 64 bytes behind the room keep the pattern 0xA5. The parser is told of the room alone, so a
  // changed byte there is a write past the end.
  std::vector<uint8_t> out(room + 64, 0xA5);
  auto* ld = reinterpret_cast<tBIP_LIST_DATA*>(out.data());
  std::memset(out.data(), 0, room);
  parse(doc, 4000, out.data(), room);
  // The listing stops at the number of entries the room was made for, and the other 9,980 are
  // dropped.
  EXPECT_EQ(ld->count, 20);
  for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;

  std::string big = "<images-listing version=\"1.0\"><image handle=\"" + std::string(1 << 20, '7') +
                    "\"/><image handle=\"1000001\"/></images-listing>";
  // The value of 1,048,576 characters spans many pieces of either size, so the parser has to cut
  // it down without storing it whole.
  for (size_t piece : {size_t(4000), size_t(60000)}) {
    std::memset(out.data(), 0, room);
    parse(big, piece, out.data(), room);
    for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
    // How such an entry is counted is left open here; the test holds the parser to the bounds and
    // to no more entries than the document has.
    EXPECT_LE(ld->count, 2);
  }
}

// Both arrays grow in the space behind the record, with the attachments placed after the last
// variant. Once an attachment is stored, the variants have no room left to grow into.
TEST(BipXmlParse, PropertiesArraysNeverOverlap) {
  const std::string props =
      "<image-properties version=\"1.0\" handle=\"1000001\" friendly-name=\"Sunset &amp; sea\">\n"
      "<native encoding=\"JPEG\" pixel=\"1280*1024\" size=\"1048576\"/>\n"
      "<variant encoding=\"JPEG\" pixel=\"640*480\" maxsize=\"65536\" transformation=\"fill\"/>\n"
      "<variant encoding=\"GIF\" pixel=\"80*60-640*480\" transformation=\"stretch\"/>\n"
      "<attachment content-type=\"text/plain\" name=\"ABCD0001.txt\" size=\"5120\"/>\n"
      "</image-properties>\n";
  EXPECT_TRUE(Valid(props));
  for (size_t piece : kPieces) {
    alignas(8) uint8_t out[2048] = {};
    auto* p = reinterpret_cast<tBIP_IMG_PROPS*>(out);
    parse(props, piece, out, sizeof out);
    EXPECT_STREQ(p->handle, "1000001") << piece;
    EXPECT_STREQ(p->friendly_name, "Sunset & sea");
    EXPECT_STREQ(p->native.encoding, "JPEG");
    EXPECT_EQ(p->native.size, 1048576u);
    ASSERT_EQ(p->num_variant, 2) << piece;
    EXPECT_EQ(p->p_variant[0].transformation, 2);
    EXPECT_EQ(p->p_variant[1].transformation, 1);
    EXPECT_EQ(p->p_variant[1].pixel.w2, 640);
    ASSERT_EQ(p->num_attach, 1);
    EXPECT_STREQ(p->p_attach[0].name, "ABCD0001.txt");
    EXPECT_EQ(p->p_attach[0].size, 5120u);
  }
  // Mixed order: a variant after an attachment would land on it; it is
  // refused and the attachment stays whole.
  const std::string mixed =
      "<image-properties version=\"1.0\" handle=\"1\"><native encoding=\"JPEG\" pixel=\"1*1\"/>"
      "<variant encoding=\"A\" pixel=\"1*1\"/><attachment content-type=\"x/y\" name=\"n\"/>"
      "<variant encoding=\"B\" pixel=\"2*2\"/></image-properties>";
  alignas(8) uint8_t out[2048] = {};
  auto* p = reinterpret_cast<tBIP_IMG_PROPS*>(out);
  parse(mixed, 0, out, sizeof out);
  EXPECT_EQ(p->num_variant, 1);
  ASSERT_EQ(p->num_attach, 1);
  EXPECT_STREQ(p->p_attach[0].name, "n");
  EXPECT_STREQ(p->p_attach[0].content_type, "x/y");
  // Compares addresses: the attachments must begin at or after the end of the one stored variant.
  EXPECT_GE(reinterpret_cast<uint8_t*>(p->p_attach), reinterpret_cast<uint8_t*>(p->p_variant + 1));
  // Variants beyond the caller's buffer are refused.
  std::vector<uint8_t> small(sizeof(tBIP_IMG_PROPS) + sizeof(tBIP_IMG_DESC) + 32, 0xA5);
  std::memset(small.data(), 0, sizeof(tBIP_IMG_PROPS) + sizeof(tBIP_IMG_DESC));
  parse(props, 0, small.data(), sizeof(tBIP_IMG_PROPS) + sizeof(tBIP_IMG_DESC));
  EXPECT_EQ(reinterpret_cast<tBIP_IMG_PROPS*>(small.data())->num_variant, 1);
  EXPECT_EQ(reinterpret_cast<tBIP_IMG_PROPS*>(small.data())->num_attach, 0);
  for (size_t i = sizeof(tBIP_IMG_PROPS) + sizeof(tBIP_IMG_DESC); i < small.size(); ++i) ASSERT_EQ(small[i], 0xA5);
  // A native written with an end tag is left unfilled; the rest is filled.
  const std::string open_native =
      "<image-properties version=\"1.0\" handle=\"2\"><native encoding=\"JPEG\" pixel=\"1*1\"></native>"
      "<variant encoding=\"GIF\" pixel=\"2*2\"/></image-properties>";
  // The buffer still holds the mixed document. Without clearing it, the empty native encoding
  // below would prove nothing.
  std::memset(out, 0, sizeof out);
  parse(open_native, 0, out, sizeof out);
  EXPECT_STREQ(p->native.encoding, "");
  EXPECT_EQ(p->num_variant, 1);
}

TEST(BipXmlParse, CapabilitiesAndImageDescriptor) {
  const std::string caps =
      "<imaging-capabilities version=\"1.0\">\n"
      "<preferred-format encoding=\"JPEG\" pixel=\"1280*960\" transformation=\"crop\" maxsize=\"100000\"/>\n"
      "<image-formats encoding=\"JPEG\" pixel=\"160*120-1280*960\" maxsize=\"500000\"/>\n"
      "<image-formats encoding=\"GIF\" pixel=\"80*60\"/>\n"
      "<attachment-formats content-type=\"text/x-vcard\" charset=\"UTF-8\"/>\n"
      "<filtering-parameters created=\"1\" encoding=\"1\" pixel=\"0\"/>\n"
      "<DPOF-options standard-print=\"1\" number-sets=\"300\" trimming=\"1\"/>\n"
      "</imaging-capabilities>\n";
  EXPECT_TRUE(Valid(caps));
  for (size_t piece : kPieces) {
    alignas(8) uint8_t out[1024] = {};
    auto* c = reinterpret_cast<tBIP_IMAGING_CAPS*>(out);
    parse(caps, piece, out, sizeof out);
    EXPECT_EQ(c->flags, BIP_CAPS_PREF_FMT | BIP_CAPS_FILTER | BIP_CAPS_DPOF) << piece;
    EXPECT_EQ(c->preferred.transformation, 3);
    EXPECT_EQ(c->preferred.size, 100000u);
    ASSERT_EQ(c->num_image_fmt, 2);
    EXPECT_STREQ(c->p_image_fmt[1].encoding, "GIF");
    EXPECT_EQ(c->p_image_fmt[0].pixel.h2, 960);
    ASSERT_EQ(c->num_att_fmt, 1);
    EXPECT_STREQ(c->p_att_fmt[0].charset, "UTF-8");
    EXPECT_EQ(c->filter_created, 1);
    // The modified attribute is missing from the document and pixel is written as "0"; both give 0
    // in the record.
    EXPECT_EQ(c->filter_modified, 0);
    EXPECT_EQ(c->filter_pixel, 0);
    EXPECT_EQ(c->standard_print, 1);
    // The field holds one byte, so 300 is limited to 255 instead of wrapping round to 44.
    EXPECT_EQ(c->number_sets, 255);
    EXPECT_EQ(c->trimming, 1);
  }
  // The value is taken as the beginning of a name: "f" gives fill, and the empty text, which
  // begins every name, gives the first one, stretch. A word that begins none gives 0.
  const struct {
    const char* transformation;
    uint8_t want;
  } trans[] = {{"fill", 2}, {"f", 2}, {"", 1}, {"crop", 3}, {"zoom", 0}};
  for (const auto& t : trans) {
    const std::string d = std::string("<image-descriptor version=\"1.0\"><image encoding=\"JPEG\" pixel=\"1280*960\" ") +
                          "size=\"500\" transformation=\"" + t.transformation + "\"/></image-descriptor>";
    alignas(8) tBIP_IMG_DESC out{};
    parse(d, 7, &out, sizeof out);
    EXPECT_EQ(out.transformation, t.want) << t.transformation;
    EXPECT_STREQ(out.encoding, "JPEG");
    EXPECT_EQ(out.size, 500u);
    EXPECT_EQ(out.pixel.w1, 1280);
    EXPECT_EQ(out.pixel.h1, 960);
  }
}

// A created filter of two dates fills both bounds; one date (16 characters)
// is the lower bound; a longer one gives its first 16 characters.
TEST(BipXmlParse, FilterDates) {
  const struct {
    const char* value;
    const char* from;
    const char* to;
  } cases[] = {{"20000101T000000Z-20001231T235959Z", "20000101T000000Z", "20001231T235959Z"},
               {"20000101T000000Z", "20000101T000000Z", ""},
               {"20000101T000000Z1", "20000101T000000Z", ""},
               {"2000", "2000", ""}};
  for (const auto& c : cases) {
    const std::string d = std::string("<image-handles-descriptor version=\"1.0\"><filtering-parameters created=\"") +
                          c.value + "\"/></image-handles-descriptor>";
    alignas(8) tBIP_IMG_HDL_DESC out{};
    // The parser has to clear the upper bound itself when there is one date; text left over from
    // an earlier use would otherwise pass for the end of a range.
    std::strcpy(out.created_to, "stale");
    parse(d, 0, &out, sizeof out);
    EXPECT_STREQ(out.created_from, c.from) << c.value;
    EXPECT_STREQ(out.created_to, c.to) << c.value;
    EXPECT_EQ(out.flags, BIP_FILTER_CREATED);
  }
}

// A statement with more items than a pass holds ends the piece with an
// error instead of stopping there for ever.
TEST(BipXmlParse, StatementLargerThanAPassFails) {
  alignas(8) uint8_t out[512] = {};
  const auto res = parse(std::string(kListing), 0, out, sizeof out, 4);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0], XML_ERR);
  EXPECT_EQ(reinterpret_cast<tBIP_LIST_DATA*>(out)->count, 0);
}

// Documents as xmllint writes them again (indented, or with a declaration)
// parse into the same records as the originals. (Its canonical form writes
// empty elements with end tags, which the imaging records do not count.)
TEST(BipXmlParse, XmllintRewritesParseToTheSameRecords) {
  const std::string caps =
      "<imaging-capabilities version=\"1.0\"><preferred-format encoding=\"JPEG\" pixel=\"1280*960\"/>"
      "<image-formats encoding=\"JPEG\" pixel=\"160*120-1280*960\" maxsize=\"500000\"/>"
      "<attachment-formats content-type=\"text/x-vcard\" charset=\"UTF-8\"/>"
      "<DPOF-options standard-print=\"1\" number-sets=\"2\"/></imaging-capabilities>";
  const std::string props =
      "<image-properties version=\"1.0\" handle=\"1000001\" friendly-name=\"a &amp; b\">"
      "<native encoding=\"JPEG\" pixel=\"1280*1024\" size=\"1048576\"/>"
      "<variant encoding=\"GIF\" pixel=\"80*60\" transformation=\"crop\"/>"
      "<attachment content-type=\"text/plain\" name=\"&#xE9;t&#xE9;.txt\" size=\"5\"/></image-properties>";
  for (const std::string* doc : {&caps, &props, &kListingValid}) {
    ASSERT_TRUE(Valid(*doc));
    const std::string path = temp_file(*doc);
    // The first form adds line breaks and indentation. The second writes the characters given as
    // &#xE9; in the attachment name as plain UTF-8, so both spellings must lead to the same bytes.
    for (const char* how : {"--format", "--encode UTF-8"}) {
      std::string again;
      ASSERT_EQ(run_tool(std::string("xmllint ") + how + " " + path, &again), 0);
      // Zeroed on both sides, so that the bytes no field uses are equal and the whole buffers can
      // be compared at once.
      alignas(8) uint8_t a[2048] = {};
      alignas(8) uint8_t b[2048] = {};
      parse(*doc, 0, a, sizeof a);
      parse(again, 7, b, sizeof b);
      // Array pointers are offsets from the buffer in both.
      for (uint8_t* buf : {a, b}) {
        // The two buffers lie at different addresses, so their array pointers differ even when the
        // contents agree. A word that points into its own buffer is replaced by its distance from
        // the start: for a buffer at 0x1000 the pointer 0x1040 becomes 0x40. This covers the first
        // 64 bytes, so a record with array pointers further back would need a larger limit.
        for (size_t at = 0; at + sizeof(uintptr_t) <= 64; at += alignof(void*)) {
          uintptr_t ptr;
          // Copied with memcpy because the buffer is an array of bytes and not an array of
          // pointers.
          std::memcpy(&ptr, buf + at, sizeof ptr);
          if (ptr >= reinterpret_cast<uintptr_t>(buf) && ptr < reinterpret_cast<uintptr_t>(buf) + sizeof a) {
            ptr -= reinterpret_cast<uintptr_t>(buf);
            std::memcpy(buf + at, &ptr, sizeof ptr);
          }
        }
      }
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << how << "\n" << again;
    }
    // The file serves both rewrites and is removed after the second.
    unlink(path.c_str());
  }
}

// A document of another kind than the buffer was sized for fills nothing
// into too small a buffer; an unknown root fills nothing.
TEST(BipXmlParse, WrongKindOrSizeFillsNothing) {
  // Eight bytes of a pattern that a cleared or filled field would change. The size is too small
  // for the listing's record, so not even its count may be written.
  alignas(8) uint8_t out[8];
  std::memset(out, 0x5A, sizeof out);
  parse(std::string(kListing), 0, out, sizeof out);  // a listing needs more than a descriptor
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
  // The image element is one that a listing would take, but under an unknown root it has no record
  // to go to.
  parse(std::string("<foo><image handle=\"1\"/></foo>"), 0, out, sizeof out);
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
}

}  // namespace
