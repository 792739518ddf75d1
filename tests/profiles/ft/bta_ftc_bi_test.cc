// The imaging bridge's reading of a JPEG's pixel size, which comes from a
// local file the user names: every segment is walked by its own length and
// nothing is read past the bytes given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/ft/bta_ftc_bi.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::Bytes;
using hvp::test::Hex;

TEST(FtcImagingBridge, TheJpegSizeIsReadWithinEverySegment) {
  const Bytes soi = Hex("FFD8");
  const Bytes app0 = Hex("FFE0 0010 4A46494600 0101 00 0001 0001 0000");
  const Bytes sof0 = Hex("FFC0 0011 08 01E0 0280 03 012200 021101 031101");  // 640*480
  struct Case {
    const char* name;
    Bytes bytes;
    bool found;
    uint16_t w, h;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  Bytes big_app = Hex("FFE1 FFFF");
  big_app.resize(big_app.size() + 0xFFFD, 0x41);
  const Case cases[] = {
      {"baseline after a JFIF segment", cat({soi, app0, sof0}), true, 640, 480},
      {"fill bytes before a marker", cat({soi, Hex("FFFF"), app0, sof0}), true, 640, 480},
      {"progressive", cat({soi, Hex("FFC2 0011 08 04B0 0640 03 012200 021101 031101")}), true, 1600, 1200},
      {"a 64 kB segment before the frame", cat({soi, big_app, sof0}), true, 640, 480},
      {"a huffman table is no frame", cat({soi, Hex("FFC4 0005 000102"), sof0}), true, 640, 480},
      {"no start of image", cat({app0, sof0}), false, 0, 0},
      {"a segment claiming more than there is", cat({soi, Hex("FFE0 0400 4A46")}), false, 0, 0},
      {"a segment length below its own size", cat({soi, Hex("FFE0 0001"), sof0}), false, 0, 0},
      {"a frame header cut short", cat({soi, Hex("FFC0 0011 08 01")}), false, 0, 0},
      {"a frame header too short for its size", cat({soi, Hex("FFC0 0005 08 01E0")}), false, 0, 0},
      {"garbage between segments", cat({soi, app0, Hex("00 12"), sof0}), false, 0, 0},
      {"nothing", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the bytes, so that a read past them is the sanitizer's find.
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    uint16_t w = 1, h = 1;
    EXPECT_EQ(bta_ftc_jpeg_size(exact.data(), exact.size(), &w, &h), c.found);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

}  // namespace
