// The HID host call-outs: the kernel HID device of each connected device.
#include "adaptation/bta_co/bta_hh_co.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/hid_dev.h"

tBTAPP_HH_CB btapp_hh_cb;
// Recursive, so a caller that already holds it while working on an entry can still enter the
// call-outs below, which take it again.
std::recursive_mutex btapp_hh_lock;

namespace {
constexpr const char* kDevPath = "/dev/bthid";

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}
void err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}
}  // namespace

const tBTA_HH_CO_IF bta_hh_co_if_tbl = {bta_hh_co_open, bta_hh_co_data, bta_hh_co_close};

// Takes no lock and does not mark the entry: the caller holds btapp_hh_lock from this search until
// it has set in_use, or two opens could pick the same entry.
tBTAPP_HH_DEV* btapp_hh_find_unused_dev_entry() {
  for (tBTAPP_HH_DEV& d : btapp_hh_cb.devices) {
    if (!d.in_use) return &d;
  }
  return nullptr;
}
tBTAPP_HH_DEV* btapp_hh_find_dev_by_handle(uint8_t handle) {
  for (tBTAPP_HH_DEV& d : btapp_hh_cb.devices) {
    if (d.in_use && d.dev_handle == handle) return &d;
  }
  return nullptr;
}
// bta_hh_co_open leaves bd_addr zeroed, so an entry is found by its address only after that field
// has been filled in elsewhere.
tBTAPP_HH_DEV* btapp_hh_find_dev_by_bda(const BD_ADDR bda) {
  for (tBTAPP_HH_DEV& d : btapp_hh_cb.devices) {
    if (d.in_use && std::memcmp(d.bd_addr, bda, BD_ADDR_LEN) == 0) return &d;
  }
  return nullptr;
}

void bta_hh_co_open(uint8_t dev_handle, uint8_t sub_class, uint16_t attr_mask, uint8_t app_id) {
  std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
  out("BTA-CO_HH: %s: dev_handle = %d, subclass = 0x%02X, attr_mask = 0x%04X, app_id=%d\n", __func__, dev_handle,
      sub_class, attr_mask, app_id);
  tBTAPP_HH_DEV* d = btapp_hh_find_unused_dev_entry();
  // With BTAPP_HH_MAX_DEV entries in use, a further device gets no entry, and its later reports
  // end at the unknown-handle message in bta_hh_co_data.
  if (d == nullptr) {
    err("BTA-CO_HH: %s: Oops, too many HID devices are connected\n", __func__);
    return;
  }
  *d = tBTAPP_HH_DEV{};
  d->in_use = TRUE;
  d->dev_handle = dev_handle;
  d->sub_class = sub_class;
  d->app_id = app_id;
  d->attr_mask = attr_mask;
  btapp_hh_cb.connected_dev_num++;
  // The entry stays in use even when this open fails. The negative fd is the mark that
  // bta_hh_co_data, bta_hh_co_close and bta_hh_co_send_dscp test before touching the device.
  d->fd = hvp::hid_dev_open(kDevPath);
  out("BTA-CO_HH: %s: bthid fd = %d\n", __func__, d->fd);
}

void bta_hh_co_data(uint8_t dev_handle, const uint8_t* p_rpt, uint16_t len, uint8_t, uint8_t, uint8_t, uint8_t) {
  std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
  tBTAPP_HH_DEV* d = btapp_hh_find_dev_by_handle(dev_handle);
  if (d == nullptr) {
    err("BTA-CO_HH: %s: Oops, unknown HID device handle %d\n", __func__, dev_handle);
    return;
  }
  if (d->fd < 0) {
    err("BTA-CO_HH: %s: Oops, fd = %d, len = %d\n", __func__, d->fd, len);
    return;
  }
  hvp::hid_dev_write_report(d->fd, p_rpt, len);
}

void bta_hh_co_close(uint8_t dev_handle, uint8_t app_id) {
  std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
  out("BTA-CO_HH: %s: dev_handle = %d, app_id = %d\n", __func__, dev_handle, app_id);
  tBTAPP_HH_DEV* d = btapp_hh_find_dev_by_handle(dev_handle);
  if (d == nullptr) {
    err("BTA-CO_HH: %s: Oops, unknown HID device handle %d\n", __func__, dev_handle);
    return;
  }
  out("BTA-CO_HH: %s: bthid fd = %d\n", __func__, d->fd);
  if (d->fd >= 0) hvp::hid_dev_close(d->fd);
  // Stops a second close from closing a descriptor number that may have been reused by then, and
  // makes later reports stop at the fd check. The entry itself remains in use.
  d->fd = -1;
}

void bta_hh_co_send_dscp(tBTAPP_HH_DEV* p_dev, uint16_t len, const uint8_t* p_dscp) {
  std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
  // A length of exactly 1020 still passes; 1021 is refused before the device is touched, and the
  // device stays open.
  if (len > BTAPP_HH_MAX_DSCP) {
    err("BTA-CO_HH: %s: Oops, HID report descriptor is too large. len = %d\n", __func__, len);
    return;
  }
  if (p_dev->fd < 0) {
    err("BTA-CO_HH: %s: Oops, fd = %d, len = %d\n", __func__, p_dev->fd, len);
    return;
  }
  out("BTA-CO_HH: %s: fd = %d, len = %d\n", __func__, p_dev->fd, len);
  const int result = hvp::hid_dev_set_descriptor(p_dev->fd, p_dscp, len);
  out("BTA-CO_HH: %s: fd = %d, len = %d, result = %d\n", __func__, p_dev->fd, len, result);
  if (result != 0) {
    err("BTA-CO_HH: %s: Oops, failed to send DSCP, result = %d\n", __func__, result);
    // A device whose descriptor was not accepted is given up: with fd at -1, bta_hh_co_data drops
    // its reports from here on.
    hvp::hid_dev_close(p_dev->fd);
    p_dev->fd = -1;
  }
}
