// The file transfer client's bridge to the imaging client module: the
// configuration points to it (null switches imaging off).
#pragma once

#include <cstddef>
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

// The pixel size in a JPEG's first frame header within [p, p + len); false
// (and 0*0) when none is found there.
bool bta_ftc_jpeg_size(const uint8_t* p, size_t len, uint16_t* p_w, uint16_t* p_h);
