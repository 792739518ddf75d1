// What a printer's record texts give: the format mask from its document
// formats, the xhtml+xml flag, image versions and the further types; and the
// GIF version check of a file against the printer's.
#include <gtest/gtest.h>

#include <string>

#include "profiles/pr/bta_pr_api.h"

namespace {

TEST(PrFormats, DocumentFormatsTextGivesTheMask) {
  struct Case {
    const char* text;
    uint32_t mask;
    bool xhtml_xml;
    const char* jpeg;
    const char* gif;
    const char* others;
  };
  const Case cases[] = {
      {"application/vnd.pwg-xhtml-print+xml:1.0,text/plain", 0x41, true, "", "", ""},
      {"application/vnd.pwg-xhtml-print:1.0", 0x01, false, "", "", ""},
      {"TEXT/PLAIN, Application/PDF", 0xC0, false, "", "", ""},
      // vCalendar and iCalendar share one text: the first of the table takes it.
      {"text/x-vcard:2.1,text/x-vcalendar:1.0,text/x-vnote,text/x-vmessage", 0x36, false, "", "", ""},
      {"image/jpeg:1.00,image/gif:89a", 0x03000000, false, "1.00", "89a", ""},
      {"image/gif:87a-and-more", 0x02000000, false, "", "87a-an", ""},
      {"application/x-one,text/plain,application/x-two", 0x840, false, "", "", "application/x-two,application/x-one"},
      {"a,b,c,d,e,f,g", 0x800, false, "", "", "e,d,c,b,a"},
      {"", 0, false, "", "", ""},
      {",,,", 0, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t = c.text;
    tBTA_PR_XHTML_PARSE out;
    bta_pr_get_xhtml_doc_fmts(t.data(), static_cast<uint16_t>(t.size()), &out);
    EXPECT_EQ(out.mask, c.mask);
    EXPECT_EQ(out.xhtml_xml != 0, c.xhtml_xml);
    EXPECT_STREQ(out.jpeg_ver, c.jpeg);
    EXPECT_STREQ(out.gif_ver, c.gif);
    EXPECT_STREQ(out.others, c.others);
  }
}

TEST(PrFormats, GifVersionAgainstThePrinters) {
  struct Case {
    const char* file;
    const char* printer;
    bool ok;
  };
  const Case cases[] = {
      {"GIF89a....", "87a", false}, {"GIF87a....", "89a", true}, {"GIF89a....", "89a", true},
      {"GIF89A....", "89a", true},  {"GIF89a....", "9", true},   {"GIF90a....", "89a", false},
      {"GIF8", "89a", true},        {"GIF89a", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.printer);
    const std::string f = c.file;
    EXPECT_EQ(bta_pr_gif_version_ok(reinterpret_cast<const uint8_t*>(f.data()), static_cast<uint16_t>(f.size()),
                                    c.printer),
              c.ok);
  }
}

}  // namespace
