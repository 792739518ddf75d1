/*
 * Checks helpers that convert addresses, device classes, numbers and bytes to and from text, judge
 * events, free buffers and dump memory to the log. Most text readers run over tables of cases that
 * give the expected result and, on failure, the expected untouched output. Outputs are often
 * filled with a marker value first, so that a missing terminator, a partial result or a write too
 * far becomes visible. The buffer test needs GKI_init before it can compare pool counts, and the
 * dump tests read back the log lines through the trace fixture.
 */
#include "runtime/gki/scrutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"
#include "tests/runtime/main/trace_test_env.h"

TEST(ScrutilAddress, CopyCompareAnyAndFlip) {
  const BD_ADDR a = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
  BD_ADDR b;
  bdcpy(b, a);
  EXPECT_EQ(bdcmp(a, b), 0);
  b[5] = 0x14;
  EXPECT_EQ(bdcmp(a, b), -1);
  EXPECT_EQ(bdcmp(b, a), -1);  // no ordering
  // Like bdcmp this returns 0 for a match, so the result must not be read as a boolean.
  EXPECT_EQ(bdcmpany(a), -1);
  bdsetany(b);
  EXPECT_EQ(bdcmpany(b), 0);
  const BD_ADDR zero = {};
  EXPECT_EQ(bdcmp(bd_addr_null, zero), 0);

  BD_ADDR f;
  scru_flip_bda(f, a);
  const BD_ADDR want = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
  EXPECT_EQ(bdcmp(f, want), 0);
  // Source and target are the same array, so a plain front-to-back copy would fail: writing f[0]
  // first would lose the 0x13 that belongs in f[5].
  scru_flip_bda(f, f);  // in place
  EXPECT_EQ(bdcmp(f, a), 0);
}

TEST(ScrutilText, AddressToTextAndBack) {
  const BD_ADDR a = {0x00, 0x1a, 0x7d, 0xda, 0x71, 0x13};
  char text[13];
  // The marker makes the string comparison fail unless the terminator is written in the 13th byte,
  // right after the 12 digits.
  std::memset(text, '#', sizeof text);
  scru_bdaddr_2_ascii(a, text);
  EXPECT_STREQ(text, "001A7DDA7113");

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"001A7DDA7113", true}, {"001a7dda7113", true}, {"001A7DDA7113FF", true},  // read 12 digits only
      {"001A7DDA711", false},                                                      // 11 digits
      {"001A7DDA71G3", false}, {"", false},           {" 01A7DDA7113", false},
      {"00:1A:7D:DA:71", false},
  };
  for (const auto& c : cases) {
    BD_ADDR out = {1, 2, 3, 4, 5, 6};
    const BD_ADDR before = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(scru_ascii_2_bdaddr(c.text, out), c.ok ? TRUE : FALSE) << c.text;
    // A refused text must leave the address as it was, even when the bad digit comes late:
    // "001A7DDA71G3" has five good pairs before the G.
    EXPECT_EQ(bdcmp(out, c.ok ? a : before), 0) << c.text;
  }
  BD_ADDR out = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(scru_ascii_2_bdaddr(nullptr, out));
  // The bounded form does not look past its length even when the text goes on.
  EXPECT_FALSE(scru_ascii_2_bdaddr_n("001A7DDA7113", 11, out));
  EXPECT_TRUE(scru_ascii_2_bdaddr_n("001A7DDA7113", 12, out));
  EXPECT_EQ(bdcmp(out, a), 0);
}

TEST(ScrutilText, DeviceClassReader) {
  DEV_CLASS c = {9, 9, 9};
  EXPECT_TRUE(scru_ascii_2_dev_class("5A020C", c));
  EXPECT_EQ(c[0], 0x5A);
  EXPECT_EQ(c[1], 0x02);
  EXPECT_EQ(c[2], 0x0C);
  EXPECT_FALSE(scru_ascii_2_dev_class("5A020", c));
  EXPECT_FALSE(scru_ascii_2_dev_class("5A02ZC", c));
  EXPECT_EQ(c[2], 0x0C);  // unchanged
}

TEST(ScrutilText, HexNumberByWidth) {
  struct Case {
    const char* text;
    int width;
    bool ok;
    uint32_t value;  // as stored in the width (untouched: 0xEEEEEEEE)
  } cases[] = {
      {"1A", 1, true, 0x1A},          {"1A", 3, false, 0xEEEEEEEE},      {"1a", 2, true, 0x001A},
      {"DEADBEEF", 4, true, 0xDEADBEEF}, {"", 1, true, 0},                  {"1FF", 1, true, 0xFF},
      {"12G", 1, false, 0xEEEEEEEE},  {"100000000", 4, false, 0xEEEEEEEE}, {"0x1A", 1, false, 0xEEEEEEEE},
      {" 1", 1, false, 0xEEEEEEEE},
  };
  for (const auto& c : cases) {
    uint32_t out = 0xEEEEEEEE;
    EXPECT_EQ(scru_ascii_2_uint(c.text, c.width, &out), c.ok ? TRUE : FALSE) << c.text;
    uint32_t got = out;
    // Only `width` bytes are stored, so the rest of the word still holds the marker and is masked
    // off. This takes the low bytes, where a short store lands on a little-endian machine.
    if (c.ok && c.width == 1) got = out & 0xFF;
    if (c.ok && c.width == 2) got = out & 0xFFFF;
    EXPECT_EQ(got, c.value) << c.text << " width " << c.width;
    if (c.ok && c.width < 4) {
      // For "1A" in width 1 the word becomes 0xEEEEEE1A, and shifting out the stored byte must
      // leave 0xEEEEEE. Width 4 is excluded because a shift by 32 bits is undefined.
      EXPECT_EQ(out >> (8 * c.width), 0xEEEEEEEEu >> (8 * c.width)) << "wrote past width";
    }
  }
  uint8_t b = 7;
  // A null text counts as an empty one: the call succeeds and stores 0.
  EXPECT_TRUE(scru_ascii_2_uint(nullptr, 1, &b));
  EXPECT_EQ(b, 0);
}

TEST(ScrutilText, HexBytes) {
  struct Case {
    const char* text;
    int max;
    int count;
    std::string bytes;
  } cases[] = {
      {"ABC", 10, 2, "\xAB\xC0"}, {"ABC", 1, 1, "\xAB"},      {"abcd", 2, 2, "\xAB\xCD"}, {"", 5, 0, ""},
      {"AB", 0, 0, ""},           {"A", 3, 1, "\xA0"},        {"ABXD", 4, 0, ""},         {"AB CD", 4, 0, ""},
      {"ABCDXX", 2, 2, "\xAB\xCD"},  // what lies past the maximum is not read
  };
  for (const auto& c : cases) {
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(scru_ascii_2_hex(c.text, c.max, out), c.count) << c.text << " max " << c.max;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(c.count)), c.bytes) << c.text;
    // The byte after the result must still hold the marker. For a refused text the count is 0, so
    // this looks at the first byte: "ABXD" may not leave its good 0xAB behind.
    EXPECT_EQ(out[c.count], 0xEE) << c.text;
  }
  uint8_t out[4];
  // The text length is 3 and the room is 4 bytes, so the D is not read. The odd last digit becomes
  // the high half of its byte, giving 0xC0.
  EXPECT_EQ(scru_ascii_2_hex_n("ABCD", 3, 4, out), 2);  // "ABC"
  EXPECT_EQ(out[1], 0xC0);
}

TEST(ScrutilText, BytesToText) {
  const uint8_t b[] = {0x00, 0xAB, 0x7F};
  char t[16];
  scru_hex_2_ascii(b, 3, t);
  EXPECT_STREQ(t, "00AB7F");
  scru_hex_2_string(b, 2, t);
  EXPECT_STREQ(t, "\\x00\\xAB");
}

TEST(ScrutilText, TranslateAndCopy) {
  struct Case {
    const char* in;
    std::string out;  // bytes written, NUL included when counted
  } cases[] = {
      {"", std::string("\0", 1)},
      {"abc", std::string("abc\0", 4)},
      {"\\x41", "A"},                                  // only an escape: no NUL
      {"a\\x4", std::string("a\x04\0", 3)},
      {"\\x414", std::string("A4\0", 3)},              // two digits at most
      {"\\65\\9", "A\x09"},
      {"\\123", std::string("\x0c" "3\0", 3)},          // \12 then '3'
      {"\\q\\x", std::string("\\q\\x\0", 5)},           // other sequences stand
      {"x\\", std::string("x\\\0", 3)},
  };
  for (const auto& c : cases) {
    char out[32];
    std::memset(out, 0x55, sizeof out);
    int n = scru_translate_and_copy_string(c.in, out, sizeof out);
    // The comparison covers exactly the returned count, so it also settles whether the terminator
    // was counted. Digits without an x are decimal: \65 is 'A', and \123 takes two digits, giving
    // byte 12 and a plain '3'.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out) << c.in;
  }
  char out[4];
  EXPECT_EQ(scru_translate_and_copy_string(nullptr, out, sizeof out), 1);
  EXPECT_EQ(out[0], '\0');
  // Text that does not fit is refused with 0, not cut to size.
  EXPECT_EQ(scru_translate_and_copy_string("abcd", out, sizeof out), 0);  // 5 bytes do not fit
}

TEST(ScrutilEvent, FlowControlOnlyCommandComplete) {
  // The message is laid over raw bytes, hence the alignment. Zeroing leaves the header's offset at
  // 0, so the payload starts right behind the header.
  alignas(BT_HDR) uint8_t mem[sizeof(BT_HDR) + 16] = {};
  auto* p = reinterpret_cast<BT_HDR*>(mem);
  const uint8_t evt[] = {0x0E, 0x03, 0x01, 0x00, 0x00};
  std::memcpy(mem + sizeof(BT_HDR), evt, sizeof evt);
  p->event = 0x000E;
  p->len = sizeof evt;
  // The opcode sits in bytes 3 and 4 of the event. Opcode 0 means that the Command Complete
  // answers no command and only updates the number of commands the controller accepts.
  EXPECT_TRUE(scru_hci_flow_control_event(p));
  mem[sizeof(BT_HDR) + 3] = 0x03;  // opcode 0x0C03
  EXPECT_FALSE(scru_hci_flow_control_event(p));
  mem[sizeof(BT_HDR) + 3] = 0x00;
  p->len = 4;  // opcode cut short
  EXPECT_FALSE(scru_hci_flow_control_event(p));
  p->len = sizeof evt;
  // The bytes are again those accepted at first; only the event field differs, so it takes part in
  // the decision too.
  p->event = BT_EVT_TO_BTU_HCI_EVT;
  EXPECT_FALSE(scru_hci_flow_control_event(p));
}

TEST(ScrutilBuffer, PeerMessageIsFreed) {
  GKI_init();
  uint16_t before = GKI_poolfreecount(GKI_POOL_ID_0);
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(20));
  ASSERT_NE(p, nullptr);
  // Shows that a 20-byte request really came from this pool; without it the last check could pass
  // although nothing was freed.
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_0), before - 1);
  scr_process_peer_msg(p);
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_0), before);
}

using ScrutilDump = trace_test::Env;

TEST_F(ScrutilDump, TwentyBytesGiveHeaderFullLineAndShortLine) {
  uint8_t d[20];
  for (int i = 0; i < 20; ++i) d[i] = static_cast<uint8_t>(0x41 + i);
  // These two values are not printable and must appear as dots in the character column, while the
  // hex column keeps them.
  d[1] = 0x00;
  d[2] = 0x7F;
  EXPECT_EQ(scru_dump_hex(d, "title", 20), d);
  auto lines = log_lines();
  auto texts = log_texts();
  ASSERT_EQ(texts.size(), 4u);
  for (const auto& l : lines) EXPECT_NE(l.find(" D : "), std::string::npos) << l;  // debug, no tag
  EXPECT_EQ(texts[0], "title");
  EXPECT_EQ(texts[1], "      00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ");
  EXPECT_EQ(texts[2], "0000: 41 00 7f 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 A..DEFGHIJKLMNOP");
  // The second row has 4 of 16 bytes. Each missing one is padded with three spaces, two digits and
  // a gap, which keeps the characters in their column.
  EXPECT_EQ(texts[3], "0010: 51 52 53 54 " + std::string(12 * 3, ' ') + "QRST");
  EXPECT_EQ(texts[3].find("QRST"), texts[2].find("A..D"));  // characters line up
}

// Offsets past one byte and bytes past 0x9f keep every hex digit in place.
TEST_F(ScrutilDump, LongDumpKeepsOffsetsAndHighBytes) {
  std::vector<uint8_t> d(0x1234 + 3);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xF0 + (i & 0xF));
  dumpbin(d.data(), static_cast<int>(d.size()));
  auto texts = log_texts();
  // 0x1237 bytes make 0x123 full rows and one of 7 bytes, so 0x124 rows follow the column header.
  // That header is why the row for offset 0xAB0 is found at index 1 + 0xAB.
  ASSERT_EQ(texts.size(), 1u + 0x124u);
  EXPECT_EQ(texts[1 + 0xAB], "0ab0: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff ................");
  EXPECT_EQ(texts.back(), "1230: f0 f1 f2 f3 f4 f5 f6 " + std::string(9 * 3, ' ') + ".......");
}

TEST_F(ScrutilDump, NothingForEmptyAndNoTitleLineForEmptyTitle) {
  const uint8_t d[1] = {0x20};
  dumpbin(d, 0);
  dumpbin(d, -3);
  EXPECT_TRUE(log_lines().empty());
  scru_dump_hex(d, "", 1);
  auto texts = log_texts();
  ASSERT_EQ(texts.size(), 2u);
  // The byte is a printable space, so it stands for itself at the end of the row, after the
  // padding for 15 missing bytes.
  EXPECT_EQ(texts[1], "0000: 20 " + std::string(15 * 3, ' ') + " ");
}
