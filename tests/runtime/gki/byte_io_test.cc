#include "runtime/gki/byte_io.h"

#include <gtest/gtest.h>

#include <array>

using hvp::ByteReader;
using hvp::ByteWriter;

TEST(ByteReader, ReadsBothByteOrdersAndStopsAtTheEnd) {
  const uint8_t wire[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader r(wire, sizeof wire);
  EXPECT_EQ(r.u16le(), 0x0201);
  EXPECT_EQ(r.u16be(), 0x0304);
  EXPECT_EQ(r.u24le(), 0x070605u);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.empty());
  // Past the end: zero, sticky error, still at the end.
  EXPECT_EQ(r.u8(), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.pos(), sizeof wire);
}

TEST(ByteReader, ErrorIsStickyEvenWhenLaterReadsWouldFit) {
  const uint8_t wire[] = {0xAA, 0xBB, 0xCC};
  ByteReader r(wire, sizeof wire);
  EXPECT_EQ(r.u32le(), 0u);  // 4 > 3
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);  // would fit, but the reader has failed
  uint8_t out[2] = {9, 9};
  EXPECT_FALSE(r.bytes(out, 2));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

// A walk over length-prefixed items that loops on what remains and never
// asks ok(): an item whose length runs past the end fails the reader, which
// then stands at its end, so the walk ends (it spun for ever on a reader
// that stayed where it failed). Every failing read ends there.
TEST(ByteReader, FailedReadLeavesTheReaderAtItsEnd) {
  const uint8_t wire[] = {0x01, 0xAA, 0x05, 0xBB, 0xCC};
  ByteReader walk(wire, sizeof wire);
  int items = 0;
  for (int guard = 0; !walk.empty() && guard < 100; ++guard) {
    walk.skip(walk.u8());
    ++items;
  }
  EXPECT_TRUE(walk.empty());
  EXPECT_FALSE(walk.ok());
  EXPECT_EQ(items, 2) << "the walk did not end at the failing item";

  struct Case {
    const char* name;
    void (*read)(ByteReader&);
  };
  const Case cases[] = {
      {"u32be", [](ByteReader& r) { r.u32be(); }},
      {"u64le", [](ByteReader& r) { r.u64le(); }},
      {"skip", [](ByteReader& r) { r.skip(4); }},
      {"view", [](ByteReader& r) { r.view(4); }},
      {"bytes", [](ByteReader& r) {
         uint8_t out[4];
         r.bytes(out, 4);
       }},
      {"sub", [](ByteReader& r) { r.sub(4); }},
      {"fail", [](ByteReader& r) { r.fail(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(wire, 3);
    r.u8();
    c.read(r);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.pos(), 3u);
  }
}

TEST(ByteReader, SubReaderIsBoundedAndReversedCopyFlipsAddresses) {
  const uint8_t wire[] = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00, 0xFF};
  ByteReader r(wire, sizeof wire);
  ByteReader addr = r.sub(6);
  uint8_t bda[6];
  EXPECT_TRUE(addr.bytes_reversed(bda, 6));
  const uint8_t want[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
  EXPECT_EQ(0, memcmp(bda, want, 6));
  EXPECT_EQ(addr.u8(), 0);  // the sub-reader ends at its own length
  EXPECT_FALSE(addr.ok());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u8(), 0xFF);
  ByteReader bad = r.sub(1);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(r.ok());
}

TEST(ByteReader, NullDataIsEmpty) {
  ByteReader r(nullptr, 100);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.view(0).empty());
  EXPECT_TRUE(r.ok());
  r.u8();
  EXPECT_FALSE(r.ok());
}

TEST(ByteWriter, WritesWireOrderAndNeverPastCapacity) {
  std::array<uint8_t, 8> buf{};
  buf.fill(0xEE);
  ByteWriter w(buf.data(), 7);
  w.u16le(0x0C03);
  w.u8(0x00);
  w.u32be(0x11223344);
  EXPECT_TRUE(w.ok());
  w.u8(0x99);  // one past the capacity of 7
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.pos(), 7u);
  const std::array<uint8_t, 8> want = {0x03, 0x0C, 0x00, 0x11, 0x22, 0x33, 0x44, 0xEE};
  EXPECT_EQ(buf, want);
}

TEST(ByteWriter, FixedTextIsZeroPaddedOrCut) {
  std::array<uint8_t, 6> buf{};
  buf.fill(0xEE);
  ByteWriter w(buf.data(), buf.size());
  w.text_fixed("ab", 3);
  w.text_fixed("wxyz", 3);
  EXPECT_TRUE(w.ok());
  const std::array<uint8_t, 6> want = {'a', 'b', 0, 'w', 'x', 'y'};
  EXPECT_EQ(buf, want);
}
