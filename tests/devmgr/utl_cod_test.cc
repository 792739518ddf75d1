/*
 * Checks that editing the local class of device changes only the named service bits, and that bad
 * input is refused.
 */
#include "devmgr/utl_cod.h"

#include <gtest/gtest.h>

#include "devmgr/btm_devclass_placeholder.h"

TEST(UtlSetDeviceClass, ReadsEditsAndWritesTheLocalClass) {
  const DEV_CLASS start = {0x5A, 0x02, 0x0C};
  ASSERT_EQ(BTM_SetDeviceClass(start), 0);
  tUTL_COD add = {0, 0, 0x2000};
  EXPECT_TRUE(utl_set_device_class(&add, UTL_SET_COD_SERVICE_CLASS));
  const uint8_t* c = BTM_ReadDeviceClass();
  // Service 0x2000 is bit 0x20 of byte 0: 0x5A becomes 0x7A.
  EXPECT_EQ(c[0], 0x7A);
  EXPECT_EQ(c[1], 0x02);
  EXPECT_EQ(c[2], 0x0C);

  tUTL_COD clr = {0, 0, 0x4000};
  EXPECT_TRUE(utl_set_device_class(&clr, UTL_CLR_COD_SERVICE_CLASS));
  // The earlier pointer shows the new class: 0x7A without 0x40.
  EXPECT_EQ(c[0], 0x3A);

  // An unknown command writes nothing.
  tUTL_COD any = {0x04, 0x01, 0xFFE0};
  EXPECT_FALSE(utl_set_device_class(&any, 5));
  EXPECT_EQ(c[0], 0x3A);
  EXPECT_EQ(c[1], 0x02);
  EXPECT_FALSE(utl_set_device_class(nullptr, UTL_INIT_COD));
}
