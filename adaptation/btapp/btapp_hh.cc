// The HID adaptation: the framework's HID commands on sub-system 12, the
// module's events back to it, and the descriptor hand-over to the kernel
// HID device.
#include "adaptation/btapp/btapp_hh.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "adaptation/bta_co/bta_hh_co.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"

namespace {

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format string. The flush in the body makes lines appear at once when
// stdout is redirected to a file or pipe.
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

// Lines a local client's commands cause are rate-limited per site (per
// command for the lines that log each one): the first passes, repeats
// within a second are counted and said with the next line that passes.
void limited(FILE* f, hvp_log_limit* lim, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void limited(FILE* f, hvp_log_limit* lim, const char* fmt, ...) {
  uint32_t repeated = 0;
  // A suppressed line leaves before any formatting is done, so a flood costs little more than the
  // limiter's own check.
  if (!hvp_log_limit_pass(lim, &repeated)) return;
  if (repeated != 0) std::fprintf(f, "BTAPP_HH: (%u similar lines not shown)\n", repeated);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fflush(f);
}
// One limiter per command id, indexed by its distance from HVPIF_HH_ENABLE. CMD_OUT does no bounds
// check: it may be used only after btapp_hh_on_rx_ctrl has verified the id's range.
hvp_log_limit lim_cmd[HVPIF_HH_SEND_DATA - HVPIF_HH_ENABLE + 1];
hvp_log_limit lim_unknown, lim_short, lim_not_opened, lim_info_len, lim_report, lim_full, lim_nobuf;
#define CMD_OUT(id, ...) limited(stdout, &lim_cmd[(id) - HVPIF_HH_ENABLE], __VA_ARGS__)

// Builds the fixed status record: address, four zero bytes, the status at byte 10 in little-endian
// order, two zero bytes. A null address goes out as zeros, as for the enable and disable events,
// which concern no single device.
void send_status(uint16_t evt, const uint8_t* bda, uint16_t status) {
  uint8_t rec[BTAPP_HH_STATUS_LEN] = {};
  hvp::ByteWriter w(rec, sizeof rec);
  if (bda != nullptr) {
    w.bytes(bda, BD_ADDR_LEN);
  } else {
    w.zeros(BD_ADDR_LEN);
  }
  w.zeros(4);
  w.u16le(status);
  w.zeros(2);
  HVP_IF_CtrlSend(btapp_hh_cb.hvp_if_handle, SUB_HH, evt, rec, sizeof rec);
}

// Sends a 12-byte header (address 6, attributes 2, subclass 1, application id 1, length 2)
// followed by the descriptor. With len 0 the descriptor pointer is not used and may be null. When
// the pool has no buffer the event is dropped without a log line.
void send_info(const tBTAPP_HH_DEV& d, const uint8_t* dscp, uint16_t len) {
  auto* buf = static_cast<uint8_t*>(GKI_getbuf(static_cast<uint16_t>(BTAPP_HH_INFO_HDR_LEN + len)));
  if (buf == nullptr) return;
  hvp::ByteWriter w(buf, BTAPP_HH_INFO_HDR_LEN + len);
  w.bytes(d.bd_addr, BD_ADDR_LEN);
  w.u16le(d.attr_mask);
  w.u8(d.sub_class);
  w.u8(d.app_id);
  w.u16le(len);
  if (len != 0) w.bytes(dscp, len);
  HVP_IF_CtrlSend(btapp_hh_cb.hvp_if_handle, SUB_HH, HVPIF_HH_HID_INFO_EVT, buf, static_cast<int>(w.pos()));
  GKI_freebuf(buf);
}

// Answers a command for an address that has no open device. The close event tells the framework
// that nothing is connected there, so its request does not go unanswered.
void not_opened(const uint8_t* a) {
  limited(stderr, &lim_not_opened, "BTAPP_HH: Oops: Device [%02X:%02X:%02X:%02X:%02X:%02X] not opened.\n", a[0], a[1],
          a[2], a[3], a[4], a[5]);
  send_status(HVPIF_HH_CLOSE_EVT, a, BTAPP_HH_ST_NOT_CONNECTED);
}

// The report text of SET_RPT and SEND_DATA: from byte 10 to its NUL or the
// message's end, whichever comes first.
void send_report(uint16_t msg_id, uint8_t handle, uint8_t rtype, hvp::ByteReader& r, const char* fn) {
  // Six address bytes and the type are already consumed; these three complete the ten before the
  // text.
  r.skip(3);
  char text[2 * BTAPP_HH_MAX_RPT + 2] = {};
  size_t tl = 0;
  // Two hex digits make one byte, and the limit lets one digit more than the maximum through. The
  // last element stays zero, so the text remains terminated.
  while (r.has(1) && tl < sizeof text - 1) {
    const uint8_t c = r.u8();
    if (c == 0) break;
    text[tl++] = static_cast<char>(c);
  }
  // Rounds an odd digit count up: five digits need (5 + 1) / 2 = 3 bytes. The surplus digit the
  // loop may let in would give one byte too many, hence the cap.
  const uint16_t rpt_len = static_cast<uint16_t>((tl + 1) / 2 > BTAPP_HH_MAX_RPT ? BTAPP_HH_MAX_RPT : (tl + 1) / 2);
  // The 24 extra bytes hold the offset of 16 set below and leave 8 bytes behind the report.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + rpt_len + 24)));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->offset = 16;
  if (msg_id == HVPIF_HH_SEND_DATA) {
    char shown[sizeof text * 4];
    hvp_log_escape(text, tl, shown, sizeof shown);
    limited(stdout, &lim_report, "BTAPP_HH: %s: Data = %s, Length = %d, Offset = %d\n", fn, shown, rpt_len, 16);
  }
  const int n = scru_ascii_2_hex_n(text, tl, BTAPP_HH_MAX_RPT, bt_hdr_data(p));
  limited(stdout, &lim_report, "BTAPP_HH: Hex bytes filled, hex value: %d, %d\n", n, n);
  // Without a single decoded byte there is nothing to send, and the buffer is freed here. On the
  // other path it is handed over with the call and must not be touched afterwards.
  if (n <= 0) {
    GKI_freebuf(p);
    return;
  }
  p->len = static_cast<uint16_t>(n);
  if (msg_id == HVPIF_HH_SET_RPT) {
    BTA_HhSetReport(handle, rtype, p);
  } else {
    BTA_HhSendData(handle, p);
  }
}

// Needs static storage: its address is registered with the device management and compared again on
// a later init.
tBTAPP_DM_PEER_HOOKS dm_hooks;

}  // namespace

void btapp_hh_init() {
  out("BTAPP_HH: %s\n", __func__);
  {
    // The lock is held for the reset only and released before the registration below, after which
    // commands may arrive and need it.
    std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
    std::memset(&btapp_hh_cb, 0, sizeof btapp_hh_cb);
    // Zero is a valid file descriptor, and the event code takes any fd >= 0 for an open kernel
    // device, so the memset alone would mark all slots as open.
    for (tBTAPP_HH_DEV& d : btapp_hh_cb.devices) d.fd = -1;
    btapp_hh_cb.hvp_if_handle = -1;
  }
  bta_hh_co_install(&bta_hh_co_if_tbl);
  // The device-management adaptation removes the device with its bond.
  const tBTAPP_DM_PEER_HOOKS* cur = btapp_dm_get_peer_hooks();
  // Starts from a copy of the hooks in force so that other entries survive, and replaces only the
  // removal hook. A second init finds its own table registered and leaves it alone.
  if (cur != &dm_hooks) {
    dm_hooks = cur != nullptr ? *cur : tBTAPP_DM_PEER_HOOKS{};
    dm_hooks.hh_remove_device = btapp_hh_remove_device;
    btapp_dm_register_peer_hooks(&dm_hooks);
  }
  HVP_IF_ServerInit();
  int handle = -1;
  const int r = HVP_IF_RegisterSubSystem(&handle, SUB_HH, nullptr, btapp_hh_on_rx_ctrl);
  {
    std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
    // A command may have come in between the registration and this line and stored its own handle;
    // that newer one is kept.
    if (btapp_hh_cb.hvp_if_handle < 0) btapp_hh_cb.hvp_if_handle = handle;
  }
  out("BTAPP_HH: %s: HVP_IF_RegisterSubSystem result = %d, hvp_if_handle = %d\n", __func__, r, handle);
}

// Does nothing: the module is switched off by the framework's HVPIF_HH_DISABLE command instead.
void btapp_hh_disable() {}

void btapp_hh_remove_device(const BD_ADDR a) {
  out("BTAPP_HH: %s: bda = %02x:%02x:%02x:%02x:%02x:%02x\n", __func__, a[0], a[1], a[2], a[3], a[4], a[5]);
  std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
  // Wherever the entry sits: a free slot before it must not hide it.
  for (tBTAPP_HH_ADDED& e : btapp_hh_cb.added_devices) {
    if (e.in_use && std::memcmp(e.bd_addr, a, BD_ADDR_LEN) == 0) {
      // The entry is released at once, without waiting for the module's removal event, which is
      // only logged.
      BTA_HhRemoveDev(e.dev_handle);
      e.in_use = FALSE;
    }
  }
}

// Handles one framework command with the lock held throughout, so a device slot found by address
// cannot be changed by btapp_hh_cback before the command has used it. Results mostly come later,
// as events through that callback; only refusals are answered from here.
void btapp_hh_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
  // This check also bounds the index into lim_cmd. Attach and detach notices fall outside the
  // range and are passed over without a log line.
  if (msg_id < HVPIF_HH_ENABLE || msg_id > HVPIF_HH_SEND_DATA) {
    if (msg_id != HVPIF_SUBSYSTEM_ATTACHED && msg_id != HVPIF_SUBSYSTEM_DETACHED) {
      limited(stderr, &lim_unknown, "BTAPP_HH: %s: Unknown command %d\n", __func__, msg_id);
    }
    return;
  }
  // Events follow the client that spoke last: from here on send_status and send_info use the new
  // handle.
  if (handle != btapp_hh_cb.hvp_if_handle) {
    err("BTAPP_HH: %s: hvp_if_handle changed, old = %d, new = %d\n", __func__, btapp_hh_cb.hvp_if_handle, handle);
    btapp_hh_cb.hvp_if_handle = handle;
  }
  hvp::ByteReader r(p_params, len);
  BD_ADDR a{};
  // Every command except enable and disable begins with the device address, so it is read once
  // here, and a message too short for it is dropped before the switch.
  const bool has_addr = msg_id != HVPIF_HH_ENABLE && msg_id != HVPIF_HH_DISABLE;
  if (has_addr && !r.bytes(a, BD_ADDR_LEN)) {
    limited(stderr, &lim_short, "BTAPP_HH: %s: command %d too short (%d bytes)\n", __func__, msg_id, len);
    return;
  }
  // Stays null for an address without a device. Close and unplug then answer through not_opened,
  // while the protocol and report commands are ignored.
  tBTAPP_HH_DEV* d = has_addr ? btapp_hh_find_dev_by_bda(a) : nullptr;
  switch (msg_id) {
    case HVPIF_HH_ENABLE:
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_ENABLE: fd = %d\n", handle);
      BTA_HhEnable(0, btapp_hh_cback);
      break;
    case HVPIF_HH_DISABLE:
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_DISABLE: fd = %d\n", handle);
      BTA_HhDisable();
      break;
    case HVPIF_HH_OPEN: {
      const uint32_t cod = r.u32le();
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_OPEN: fd = %d, cod = 0x%x, addr = [%02X:%02X:%02X:%02X:%02X:%02X]\n", handle, cod, a[0],
          a[1], a[2], a[3], a[4], a[5]);
      // Four devices may be connected; a request made while all four are is refused with an open
      // event, so the framework does not wait for one.
      if (btapp_hh_cb.connected_dev_num > 3) {
        limited(stderr, &lim_full, "BTAPP_HH: Oops: Exceeded the maximum supported HID device number...\n");
        send_status(HVPIF_HH_OPEN_EVT, a, BTAPP_HH_ST_NO_ENTRY);
        break;
      }
      // A pointing device asks for no security of its own; every other
      // device gets authorisation, authentication and encryption.
      const uint8_t sec = (cod & 0x1FFF) == 0x580 ? 0 : 0x37;
      BTA_HhOpen(a, BTA_HH_PROTO_RPT_MODE, sec);
      break;
    }
    case HVPIF_HH_CLOSE:
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_CLOSE: fd = %d\n", handle);
      if (d != nullptr) {
        BTA_HhClose(d->dev_handle);
      } else {
        not_opened(a);
      }
      break;
    case HVPIF_HH_VUP:
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_VUP: fd = %d\n", handle);
      if (d != nullptr) {
        // Only the control request is sent here. The slot is released when the module reports the
        // unplug.
        BTA_HhSendCtrl(d->dev_handle, HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG);
      } else {
        not_opened(a);
      }
      break;
    case HVPIF_HH_HID_INFO: {
      const uint16_t attr = r.u16le();
      const uint8_t sub_class = r.u8();
      const uint8_t app_id = r.u8();
      const uint16_t dl_len = r.u16le();
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_HID_INFO: fd = %d, addr = [%02x:%02x:%02x:%02x:%02x:%02x], attr_mask = 0x%04x, "
          "sub_class = 0x%02x, app_id = %d, dl_len = %d\n",
          handle, a[0], a[1], a[2], a[3], a[4], a[5], attr, sub_class, app_id, dl_len);
      // The descriptor is what the message holds: a length beyond it is refused.
      if (!r.ok() || dl_len > r.remaining()) {
        limited(stderr, &lim_info_len, "BTAPP_HH: HVPIF_HH_HID_INFO: descriptor length %d beyond the message\n", dl_len);
        break;
      }
      uint8_t* dscp = nullptr;
      if (dl_len != 0) {
        dscp = static_cast<uint8_t*>(GKI_getbuf(dl_len));
        if (dscp == nullptr) {
          limited(stderr, &lim_nobuf, "BTAPP_HH: HVPIF_HH_HID_INFO: Failed to allocate DSCP for CB\n");
          break;
        }
        r.bytes(dscp, dl_len);
      }
      BTA_HhAddDev(a, attr, sub_class, app_id, tBTA_HH_DEV_DSCP_INFO{dl_len, dscp});
      // The copy belongs to this function until the module call has returned. With dl_len 0 none
      // was made and the pointer passed was null.
      if (dscp != nullptr) GKI_freebuf(dscp);
      break;
    }
    case HVPIF_HH_GET_PROTO:
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_GET_PROTO: fd = %d\n", handle);
      if (d != nullptr) BTA_HhGetProtoMode(d->dev_handle);
      break;
    case HVPIF_HH_SET_PROTO: {
      const uint8_t mode = r.u8();
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_SET_PROTO: fd = %d, mode = %d\n", handle, mode);
      if (d != nullptr && r.ok() && mode <= 1) BTA_HhSetProtoMode(d->dev_handle, mode);
      break;
    }
    case HVPIF_HH_GET_RPT: {
      const uint8_t type = r.u8();
      const uint8_t id = r.u8();
      const uint16_t size = r.u16le();
      CMD_OUT(msg_id, "BTAPP_HH: HVPIF_HH_GET_RPT: fd = %d, type = %d, id = %d, size = %d\n", handle, type, id, size);
      // The accepted types are those of the HID standard: 1 input, 2 output, 3 feature.
      if (d != nullptr && r.ok() && type >= 1 && type <= 3) BTA_HhGetReport(d->dev_handle, type, id, size);
      break;
    }
    case HVPIF_HH_SET_RPT:
    case HVPIF_HH_SEND_DATA: {
      // The type byte is read for both commands because the layout is shared, but only SET_RPT has
      // its value checked; SEND_DATA does not pass it on.
      const uint8_t type = r.u8();
      CMD_OUT(msg_id, "BTAPP_HH: %s: fd = %d, type = %d\n", msg_id == HVPIF_HH_SET_RPT ? "HVPIF_HH_SET_RPT" : "HVPIF_HH_SEND_DATA",
          handle, type);
      if (d == nullptr || !r.ok()) break;
      if (msg_id == HVPIF_HH_SET_RPT && (type < 1 || type > 3)) break;
      send_report(msg_id, d->dev_handle, type, r, __func__);
      break;
    }
    default:
      break;
  }
}

// Handles the module's events under the same lock as the commands. A successful open starts a
// chain: set idle, whose event asks for the descriptor, whose event hands that to the kernel
// device, stores the device with the module and sends the framework its HID info. Each step is
// started by the event of the one before, so dropping a call breaks all that follow.
void btapp_hh_cback(uint8_t event, tBTA_HH* p_data) {
  std::lock_guard<std::recursive_mutex> g(btapp_hh_lock);
  switch (event) {
    case BTA_HH_ENABLE_EVT:
      out("BTAPP_HH: BTA_HH_ENABLE_EVT: status = %d\n", p_data->status);
      send_status(HVPIF_HH_ENABLE_EVT, nullptr, p_data->status);
      break;
    case BTA_HH_DISABLE_EVT:
      out("BTAPP_HH: BTA_HH_DISABLE_EVT: status = %d\n", p_data->status);
      send_status(HVPIF_HH_DISABLE_EVT, nullptr, p_data->status);
      break;
    case BTA_HH_OPEN_EVT: {
      const tBTA_HH_CONN& c = p_data->conn;
      out("BTAPP_HH: BTA_HH_OPEN_EVT: status = %d, handle = %d, bda = %02x:%02x:%02x:%02x:%02x:%02x\n", c.status,
          c.handle, c.bda[0], c.bda[1], c.bda[2], c.bda[3], c.bda[4], c.bda[5]);
      // A failed open is reported with the module's own status and touches no slot.
      if (c.status != BTA_HH_OK) {
        send_status(HVPIF_HH_OPEN_EVT, c.bda, c.status);
        break;
      }
      tBTAPP_HH_DEV* d = btapp_hh_find_dev_by_handle(c.handle);
      // The link is up but has no slot here to track it, so it is closed again and the framework
      // is told the open failed.
      if (d == nullptr) {
        err("BTAPP_HH: Oops: Can not find device with handle %d\n", c.handle);
        BTA_HhClose(c.handle);
        send_status(HVPIF_HH_OPEN_EVT, c.bda, BTAPP_HH_ST_NO_ENTRY);
        break;
      }
      // Later commands name the device by address, so the slot has to hold it before the framework
      // hears of the open.
      std::memcpy(d->bd_addr, c.bda, BD_ADDR_LEN);
      // Only a device with an open kernel side goes on to the idle and descriptor steps; the other
      // case ends with its own status.
      if (d->fd >= 0) {
        BTA_HhSetIdle(c.handle, 0);
        send_status(HVPIF_HH_OPEN_EVT, c.bda, 0);
      } else {
        send_status(HVPIF_HH_OPEN_EVT, c.bda, BTAPP_HH_ST_NO_KERNEL_DEV);
      }
      break;
    }
    case BTA_HH_CLOSE_EVT:
    case BTA_HH_VC_UNPLUG_EVT: {
      const bool vup = event == BTA_HH_VC_UNPLUG_EVT;
      if (vup) {
        out("BTAPP_HH: BTA_HH_VC_UNPLUG_EVT:\n");
      } else {
        out("BTAPP_HH: BTA_HH_CLOSE_EVT: status = %d, handle = %d\n", p_data->dev_status.status,
            p_data->dev_status.handle);
      }
      tBTAPP_HH_DEV* d = btapp_hh_find_dev_by_handle(p_data->dev_status.handle);
      if (d == nullptr) {
        err("BTAPP_HH: Oops: Can not find device with handle %d\n", p_data->dev_status.handle);
        break;
      }
      // Releasing the slot does not clear it, which is why its address can still be read for the
      // status event below.
      d->in_use = FALSE;
      // Keeps the count from going below zero when a close arrives with no connection counted.
      if (btapp_hh_cb.connected_dev_num == 0) {
        out(vup ? "BTAPP_HH: BTA_HH_VC_UNPLUG_EVT: connected_dev_num = 0\n"
                : "BTAPP_HH: BTA_HH_CLOSE_EVT: connected_dev_num = 0\n");
      } else {
        btapp_hh_cb.connected_dev_num--;
      }
      if (btapp_hh_cb.p_curr_dev == d) btapp_hh_cb.p_curr_dev = nullptr;
      send_status(vup ? HVPIF_HH_VUP_EVT : HVPIF_HH_CLOSE_EVT, d->bd_addr, p_data->dev_status.status);
      break;
    }
    case BTA_HH_SET_IDLE_EVT:
      out("BTAPP_HH: BTA_HH_SET_IDLE_EVT: status =%d, handle = %d\n", p_data->dev_status.status,
          p_data->dev_status.handle);
      // The descriptor event carries no device handle, so the device it belongs to is remembered
      // here. A close in between resets the pointer, and the descriptor is then discarded.
      btapp_hh_cb.p_curr_dev = btapp_hh_find_dev_by_handle(p_data->dev_status.handle);
      BTA_HhGetDscpInfo(p_data->dev_status.handle);
      break;
    case BTA_HH_GET_DSCP_EVT: {
      const tBTA_HH_DEV_DSCP_INFO& di = p_data->dscp_info;
      out("BTAPP_HH: BTA_HH_GET_DSCP_EVT: len = %d\n", di.descriptor_len);
      tBTAPP_HH_DEV* d = btapp_hh_cb.p_curr_dev;
      if (d == nullptr || !d->in_use) {
        err("BTAPP_HH: BTA_HH_GET_DSCP_EVT: No HID device is currently connected\n");
        break;
      }
      bta_hh_co_send_dscp(d, di.descriptor_len, di.descriptor);
      if (d->fd >= 0) {
        // Stores the device with its descriptor in the module; the resulting add event enters it
        // in added_devices.
        BTA_HhAddDev(d->bd_addr, d->attr_mask, d->sub_class, d->app_id, di);
        send_info(*d, di.descriptor, di.descriptor_len);
      } else {
        // Without a kernel device the framework still gets the device's attributes, with
        // descriptor length 0.
        send_info(*d, nullptr, 0);
      }
      break;
    }
    case BTA_HH_ADD_DEV_EVT: {
      const tBTA_HH_DEV_INFO& i = p_data->dev_info;
      out("BTAPP_HH: BTA_HH_ADD_DEV_EVT: status = %d, handle = %d, bda = %02x:%02x:%02x:%02x:%02x:%02x\n", i.status,
          i.handle, i.bda[0], i.bda[1], i.bda[2], i.bda[3], i.bda[4], i.bda[5]);
      if (i.status != BTA_HH_OK) break;
      tBTAPP_HH_ADDED* slot = nullptr;
      // Two passes: an entry with the same address is reused first, and only then is a free slot
      // taken. A single pass could pick a free slot ahead of the existing entry and list the
      // device twice.
      for (tBTAPP_HH_ADDED& e : btapp_hh_cb.added_devices) {
        if (e.in_use && std::memcmp(e.bd_addr, i.bda, BD_ADDR_LEN) == 0) slot = &e;
      }
      for (tBTAPP_HH_ADDED& e : btapp_hh_cb.added_devices) {
        if (slot == nullptr && !e.in_use) slot = &e;
      }
      // With the table full the device is not recorded, and btapp_hh_remove_device will find no
      // entry for it.
      if (slot != nullptr) {
        slot->in_use = TRUE;
        slot->dev_handle = i.handle;
        std::memcpy(slot->bd_addr, i.bda, BD_ADDR_LEN);
      }
      break;
    }
    case BTA_HH_RMV_DEV_EVT: {
      const tBTA_HH_DEV_INFO& i = p_data->dev_info;
      out("BTAPP_HH: BTA_HH_RMV_DEV_EVT: status = %d, handle = %d, bda = %02x:%02x:%02x:%02x:%02x:%02x\n", i.status,
          i.handle, i.bda[0], i.bda[1], i.bda[2], i.bda[3], i.bda[4], i.bda[5]);
      break;
    }
    case BTA_HH_GET_RPT_EVT: {
      const tBTA_HH_HSDATA& h = p_data->hs_data;
      out("BTAPP_HH: BTA_HH_GET_RPT_EVT: status = %d, handle = %d\n", h.status, h.handle);
      if (h.status == BTA_HH_OK && h.rsp_data.rpt_data.p_data != nullptr) {
        char hex[2 * 64 + 1] = {};
        // Shows at most the first 64 bytes, which as two digits each plus the NUL fill the 129
        // characters of hex. The length printed is still the full one, and the report goes to the
        // log only.
        const uint16_t n = h.rsp_data.rpt_data.len > 64 ? 64 : h.rsp_data.rpt_data.len;
        // Each call writes two digits and a NUL, and the next one overwrites that NUL: byte 3
        // lands at index 6.
        for (uint16_t k = 0; k < n; ++k) std::snprintf(hex + 2 * k, 3, "%02X", h.rsp_data.rpt_data.p_data[k]);
        out("BTAPP_HH: BTA_HH_GET_RPT_EVT: len = %d, report = %s\n", h.rsp_data.rpt_data.len, hex);
      }
      break;
    }
    case BTA_HH_SET_RPT_EVT:
      out("BTAPP_HH: BTA_HH_SET_RPT_EVT: status = %d, handle = %d\n", p_data->dev_status.status,
          p_data->dev_status.handle);
      break;
    case BTA_HH_GET_PROTO_EVT: {
      const tBTA_HH_HSDATA& h = p_data->hs_data;
      const uint8_t m = h.rsp_data.proto_mode;
      out("BTAPP_HH: BTA_HH_GET_PROTO_EVT: status = %d, handle = %d, proto = [%d], %s\n", h.status, h.handle, m,
          m == 0 ? "Report Mode" : m == 1 ? "Boot Mode" : "Unsupported");
      break;
    }
    case BTA_HH_SET_PROTO_EVT:
      out("BTAPP_HH: BTA_HH_SET_PROTO_EVT: status = %d, handle = %d\n", p_data->dev_status.status,
          p_data->dev_status.handle);
      break;
    case BTA_HH_GET_IDLE_EVT:
      out("BTAPP_HH: BTA_HH_GET_IDLE_EVT: handle = %d, status =%d, rate = %d\n", p_data->hs_data.handle,
          p_data->hs_data.status, p_data->hs_data.rsp_data.idle_rate);
      break;
    case BTA_HH_API_ERR_EVT:
      out("BTAPP_HH: BTA_HH API_ERR\n");
      break;
    default:
      err("BTAPP_HH: %s: Unknown event\n", __func__);
      break;
  }
}
