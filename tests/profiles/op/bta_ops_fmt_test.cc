#include <gtest/gtest.h>

#include "profiles/op/bta_ops_api.h"

namespace {

// Which formats a pushed object's name gives under the server's mask.
TEST(OpsFormat, ByTheNamesExtensionUnderTheMask) {
  struct Case {
    const char* name;
    tBTA_OP_FMT_MASK mask;
    tBTA_OP_FMT want;
  };
  const Case cases[] = {
      {"photo.jpg", 0x75, BTA_OP_OTHER_FMT},
      {"CARD.VCF", 0x75, BTA_OP_VCARD21_FMT},
      {"card.vcd", 0x75, 0},  // vCard 3.0 is not in 0x75, and "any other" does not rescue it
      {"cal.ics", 0x75, 0},
      {"cal.vcs", 0x75, BTA_OP_VCAL_FMT},
      {"note.vnt", 0x75, BTA_OP_VNOTE_FMT},
      {"msg.vmg", 0x75, BTA_OP_VMSG_FMT},
      {"README", 0x75, BTA_OP_OTHER_FMT},
      {"README", 0x35, 0},
      {"photo.jpg", 0x35, 0},
      {"a.b.vcf", 0x01, BTA_OP_VCARD21_FMT},
      {"card.vcf.exe", 0x75, BTA_OP_OTHER_FMT},
      {"card.vcfx", 0x01, 0},
      {"card.", 0x40, BTA_OP_OTHER_FMT},
  };
  for (const Case& c : cases) EXPECT_EQ(bta_ops_fmt_supported(c.name, c.mask), c.want) << c.name;
}

}  // namespace
