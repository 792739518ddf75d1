/*
 * Checks small helpers for decimal text, string tests, device class edits and buffer release. All
 * but the buffer test run over tables of cases, with the edge cases written out as rows. Outputs
 * are filled with a marker before the call where it matters that they were written or left alone.
 * The buffer test works on a real pool and needs GKI_init first.
 */
#include "runtime/gki/utl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/gki/gki.h"

TEST(UtlDecimal, Str2Int) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"  123", 123}, {"0", 0},    {"32767", 32767}, {"32768", -1}, {"99999999999", -1}, {"12a", -1},
      {"", -1},       {"   ", -1}, {"-1", -1},       {"12 ", -1},   {"007", 7},
  };
  // Leading spaces are skipped, trailing ones are refused. 32767 is the largest value accepted,
  // and -1 reports every failure, so the text "-1" gives -1 because a sign is no digit.
  for (const auto& c : cases) EXPECT_EQ(utl_str2int(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(utl_str2int(nullptr), -1);
}

TEST(UtlDecimal, Itoa) {
  struct Case {
    uint16_t v;
    const char* text;
  } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {12345, "12345"}, {65535, "65535"}};
  for (const auto& c : cases) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    // The returned length leaves out the terminator, which the string comparison then checks
    // against the 'x' filling.
    EXPECT_EQ(utl_itoa(c.v, out), std::strlen(c.text));
    EXPECT_STREQ(out, c.text);
  }
}

TEST(UtlStrings, UpperCasePrefixCompare) {
  struct Case {
    const char* pattern;
    const char* text;
    int result;
  } cases[] = {
      {"AT+CHUP", "at+chup;", 0}, {"AT+CHUP", "AT+CHUP", 0}, {"AT", "a", 1},   {"AT", "ax", -1},
      {"AT", "", 1},              {"", "anything", 0},       {"AT", "At", 0}, {"at", "AT", -1},  // pattern is upper case
  };
  // The result is 0 when the text begins with the pattern, 1 when the text ends too early and -1
  // when a character differs. Only the text is folded to upper case, so a lower-case pattern does
  // not match even "AT".
  for (const auto& c : cases) EXPECT_EQ(utl_strucmp(c.pattern, c.text), c.result) << c.pattern << " / " << c.text;
}

TEST(UtlStrings, IntAndDialStrings) {
  struct Case {
    const char* text;
    int is_int;
    int is_dial;
  } cases[] = {
      {"+1234#", 0, 1}, {"123D", 0, 0}, {"", 1, 1},     {"12;3", 1, 1}, {"*ABC;", 0, 1},
      {"abc", 0, 0},    {"12 3", 0, 0}, {"0123456789", 1, 1},
  };
  for (const auto& c : cases) {
    // An empty string passes both tests, so callers that need at least one digit must check for
    // that themselves.
    EXPECT_EQ(utl_isintstr(c.text), c.is_int) << c.text;
    EXPECT_EQ(utl_isdialstr(c.text), c.is_dial) << c.text;
  }
}

TEST(UtlDeviceClass, EditRule) {
  struct Case {
    uint32_t current;
    uint8_t cmd;
    uint8_t minor, major;
    uint16_t service;
    bool ok;
    uint32_t result;
    uint16_t service_after;  // the caller's record after the call
  } cases[] = {
      // Service bits added and removed; major/minor and the rest unchanged.
      {0x5A020C, UTL_SET_COD_SERVICE_CLASS, 0, 0, 0x2000, true, 0x7A020C, 0x2000},
      {0x5A020C, UTL_CLR_COD_SERVICE_CLASS, 0, 0, 0x4000, true, 0x1A020C, 0x4000},
      // Low 5 bits of the service word are ignored and cleared for 2, 4, 8.
      {0x5A020C, UTL_SET_COD_SERVICE_CLASS, 0, 0, 0x201F, true, 0x7A020C, 0x2000},
      {0x5A020C, UTL_CLR_COD_SERVICE_CLASS, 0, 0, 0x401F, true, 0x1A020C, 0x4000},
      // Service bits 15-13 live in byte 1's top bits.
      {0x0002 << 8 | 0x0C, UTL_SET_COD_SERVICE_CLASS, 0, 0, 0x00E0, true, 0x00E20C, 0x00E0},
      // Major/minor only; minor keeps its top 6 bits, format type written 0.
      {0x5A020F, UTL_SET_COD_MAJOR_MINOR, 0x17, 0xE5, 0x2000, true, 0x5A0514, 0x2000},
      {0x5A020C, UTL_SET_COD_ALL, 0x04, 0x01, 0x2001, true, 0x7A0104, 0x2000},
      // Replace: all from the change; the caller's record is left as given.
      {0x5A020C, UTL_INIT_COD, 0x04, 0x01, 0x201F, true, 0x200104, 0x201F},
      {0x5A020C, 3, 0x04, 0x01, 0x2000, false, 0xEEEEEE, 0x2000},
      {0x5A020C, 0, 0x04, 0x01, 0x2000, false, 0xEEEEEE, 0x2000},
  };
  for (const auto& c : cases) {
    // The 24-bit value is split with its top byte first: 0x5A020C becomes 5A 02 0C. Setting
    // service 0x2000 ORs 0x20 into the first byte and gives 0x7A; clearing 0x4000 takes out 0x40
    // and gives 0x1A.
    DEV_CLASS cur = {static_cast<uint8_t>(c.current >> 16), static_cast<uint8_t>(c.current >> 8),
                     static_cast<uint8_t>(c.current)};
    DEV_CLASS out = {0xEE, 0xEE, 0xEE};
    // Built anew for each row because the call may clear bits in the caller's service word, which
    // is checked below.
    tUTL_COD cod = {c.minor, c.major, c.service};
    EXPECT_EQ(utl_edit_device_class(cur, &cod, c.cmd, out), c.ok ? TRUE : FALSE) << int(c.cmd);
    uint32_t got = (out[0] << 16) | (out[1] << 8) | out[2];
    EXPECT_EQ(got, c.result) << std::hex << c.current << " cmd " << int(c.cmd);
    EXPECT_EQ(cod.service, c.service_after) << int(c.cmd);
  }
}

TEST(UtlBuffer, FreebufFreesAndClears) {
  GKI_init();
  uint16_t before = GKI_poolfreecount(GKI_POOL_ID_1);
  void* p = GKI_getpoolbuf(GKI_POOL_ID_1);
  ASSERT_NE(p, nullptr);
  // Takes the address of the pointer so that it can null it, which is what makes the second call
  // below harmless.
  utl_freebuf(&p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_1), before);
  utl_freebuf(&p);  // null: nothing happens
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_1), before);
}
