// What a profile sees through the engine's public header alone: every
// response code under its name, and the channel calls the object push and
// file transfer modules make.
#include <gtest/gtest.h>

#include "obex/obx_api.h"
#include "runtime/gki/gki.h"

namespace {

// Pins the numeric value of each response code the public header names, and the results of channel
// calls on handles that belong to nothing. The first test is a plain table and needs no setup. The
// second starts GKI and then OBX but opens no client or server, so its lookups have nothing to
// find.
TEST(ObxApi, ResponseCodesUnderTheirNames) {
  struct Case {
    tOBX_RSP_CODE named;
    int value;
  };
  const Case cases[] = {
      {OBX_RSP_CONTINUE, 0x10},
      {OBX_RSP_OK, 0x20},
      {OBX_RSP_CREATED, 0x21},
      {OBX_RSP_ACCEPTED, 0x22},
      {OBX_RSP_NON_AUTHORITATIVE_INFO, 0x23},
      {OBX_RSP_NO_CONTENT, 0x24},
      {OBX_RSP_RESET_CONTENT, 0x25},
      {OBX_RSP_PARTIAL_CONTENT, 0x26},
      {OBX_RSP_MULTIPLE_CHOICES, 0x30},
      {OBX_RSP_MOVED_PERMANENTLY, 0x31},
      {OBX_RSP_MOVED_TEMPORARILY, 0x32},
      {OBX_RSP_SEE_OTHER, 0x33},
      {OBX_RSP_NOT_MODIFIED, 0x34},
      {OBX_RSP_USE_PROXY, 0x35},
      {OBX_RSP_BAD_REQUEST, 0x40},
      {OBX_RSP_UNAUTHORIZED, 0x41},
      {OBX_RSP_PAYMENT_REQUIRED, 0x42},
      {OBX_RSP_FORBIDDEN, 0x43},
      {OBX_RSP_NOT_FOUND, 0x44},
      {OBX_RSP_METHOD_NOT_ALLOWED, 0x45},
      {OBX_RSP_NOT_ACCEPTABLE, 0x46},
      {OBX_RSP_PROXY_AUTHENTICATION_REQUIRED, 0x47},
      {OBX_RSP_REQUEST_TIME_OUT, 0x48},
      {OBX_RSP_CONFLICT, 0x49},
      {OBX_RSP_GONE, 0x4A},
      {OBX_RSP_LENGTH_REQUIRED, 0x4B},
      {OBX_RSP_PRECONDITION_FAILED, 0x4C},
      {OBX_RSP_REQUESTED_ENTITY_TOO_LARGE, 0x4D},
      {OBX_RSP_REQUEST_URL_TOO_LARGE, 0x4E},
      {OBX_RSP_UNSUPPORTED_MEDIA_TYPE, 0x4F},
      {OBX_RSP_INTERNAL_SERVER_ERROR, 0x50},
      {OBX_RSP_NOT_IMPLEMENTED, 0x51},
      {OBX_RSP_BAD_GATEWAY, 0x52},
      {OBX_RSP_SERVICE_UNAVAILABLE, 0x53},
      {OBX_RSP_GATEWAY_TIMEOUT, 0x54},
      {OBX_RSP_HTTP_VERSION_NOT_SUPPORTED, 0x55},
      {OBX_RSP_DATABASE_FULL, 0x60},
      {OBX_RSP_DATABASE_LOCKED, 0x61},
  };
  // Guards the table itself: a row dropped by mistake would otherwise go unnoticed.
  EXPECT_EQ(std::size(cases), 38u);
  // The values lack the final bit 0x80 that OBEX sets on the wire, where OBX_RSP_UNAUTHORIZED,
  // 0x41, travels as 0xC1.
  for (const Case& c : cases) EXPECT_EQ(c.named, c.value);
}

TEST(ObxApi, ChannelCallsOnHandlesWithoutAChannel) {
  GKI_init();
  OBX_Init();
  // No such client or session: nothing to change, no controller.
  EXPECT_EQ(OBX_ChangeCriteria(0x81, 0x80000005), OBX_BAD_HANDLE);
  // Handles with and without bit 0x80 are both tried.
  EXPECT_EQ(OBX_ChangeCriteria(0x0001, 0x80000005), OBX_BAD_HANDLE);
  // An unknown handle yields 0 here, not an error code.
  EXPECT_EQ(OBX_GetControllerId(0x81), 0);
  EXPECT_EQ(OBX_GetControllerId(0x0001), 0);
}

}  // namespace
