// HID decoder: the whole table of transactions as one parameterised test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// One HID message and the exact lines it must give. An empty want means that the decoder must stay
// silent, as for the two 0xA1 messages.
struct Case {
  const char* name;
  Bytes msg;
  // 1 gives RECV in the line, 0 gives SENT.
  uint8_t recv;
  // 1 gives "HID Control" in the line, 0 gives "HID Data".
  uint8_t control;
  Lines want;
};

class HidTable : public ::testing::TestWithParam<Case> {};

TEST_P(HidTable, Line) {
  // The full list is compared, so an extra line fails as well as a wrong one, and column padding
  // and trailing spaces count.
  EXPECT_EQ(upper_test::decode(RPC_DispHidFrame, GetParam().msg, 0, GetParam().recv, GetParam().control),
            GetParam().want);
}

// The header 0x52 and 19 data bytes, 00 to 12 hex. The expected line ends at 0f, which pins the
// dump to the first 16 data bytes.
Bytes set_report20() {
  Bytes b = {0x52};
  for (uint8_t i = 0; i < 19; ++i) b.push_back(i);
  return b;
}

// The first byte holds the transaction type in its high half and the parameter in its low half. In
// 0x49, type 4 is GetReport, bit 3 of the parameter says that a buffer size follows, and the low
// bits 1 mean Input; then come report ID 5 and the size 40 00, low byte first, which is 64. The
// names become test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Edges, HidTable,
    ::testing::Values(
        Case{"HandshakeSuccess", {0x00}, 1, 1, {"HID Control RECV - Handshake   Result:Success"}},
        Case{"HandshakeReserved", {0x07}, 1, 1, {"HID Control RECV - Handshake   Result:????"}},
        Case{"HandshakeFatal", {0x0F}, 0, 1, {"HID Control SENT - Handshake   Result:Error Fatal"}},
        Case{"DataInterrupt", {0xA1, 0x01, 0x02}, 1, 0, {}},
        Case{"DataControl", {0xA1, 0x01}, 0, 1, {}},
        Case{"ControlUnplug", {0x15}, 0, 1, {"HID Control SENT - Control     code:Virtual Cable Unplug"}},
        Case{"ControlUnknownParam", {0x1A}, 0, 1, {"HID Control SENT - Control     code:??Unknown??"}},
        Case{"SetReport20", set_report20(), 0, 1,
             {"HID Control SENT - SetReport   type:Output    00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "}},
        Case{"SetReportBadType", {0x57, 0xAA}, 0, 1, {"HID Control SENT - SetReport   type:??Unknown aa "}},
        Case{"DataContinuation", {0xB1, 0x10}, 1, 0, {"HID Data    RECV - DataC       type:Input     10 "}},
        Case{"GetReportSizeFollows", {0x49, 0x05, 0x40, 0x00}, 0, 1,
             {"HID Control SENT - GetReport   buf size follows report ID type:Input     Report ID:5 BuffSize:64"}},
        Case{"GetReportHostBuffer", {0x43}, 0, 1,
             {"HID Control SENT - GetReport   host allocated buffer type:Feature   "}},
        Case{"SetProtocolBoot", {0x70}, 0, 1, {"HID Control SENT - SetProtocol type:Boot Mode"}},
        Case{"SetProtocolOther", {0x75}, 0, 1, {"HID Control SENT - SetProtocol type:??Unknown??"}},
        Case{"GetProtocol", {0x60}, 0, 1, {"HID Control SENT - GetProtocol "}},
        Case{"SetIdle", {0x90, 0x20}, 0, 1, {"HID Control SENT - SetIdle     Rate:32"}},
        Case{"GetIdleOneByte", {0x80}, 0, 1, {"HID Control SENT - GetIdle     "}},
        Case{"GetIdleTwoBytes", {0x80, 0x07}, 1, 1, {"HID Control RECV - GetIdle     Rate:7"}},
        Case{"ReservedType", {0x20}, 1, 1, {"HID Control RECV - ????        "}},
        Case{"TypeAboveTable", {0xE0}, 1, 0, {"HID Data    RECV - Unknown     "}},
        Case{"ZeroLength", {}, 1, 0, {"RECV Zero length Data    HID packet"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
