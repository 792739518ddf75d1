// The file transfer client's bridge to the imaging client module: the
// configuration points to it (null switches imaging off).
#pragma once

#include <cstdint>

struct tBTA_FTC_BI_ACTION {
  void (*p_register)(uint8_t scn);  // registers with the imaging client; the connection follows
  void (*p_deregister)();
  void (*p_authrsp)(const char* p_password, const char* p_userid);
  void (*p_freexml)();                    // frees the capabilities document
  void (*p_putact)(const char* p_path);  // a requested thumbnail, or the image when the responder takes it
  void (*p_abortact)();
};
extern const tBTA_FTC_BI_ACTION bat_ftc_bi_action;
