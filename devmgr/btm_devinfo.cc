// Local device information (name, address, version, features, class of
// device, AFH range) and the paths of vendor commands and vendor events.
#include <cstring>

#include "devmgr/btm_int.h"
#include "devmgr/btm_trace.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

// Serves local device data out of btm_cb and passes changes and vendor traffic on to the
// controller. The getters answer from values cached in btm_cb.devcb, while the setters also send
// an HCI command. Reading the name back from the controller is asynchronous: a single callback
// slot holds the caller until the answer or the timer ends the read. Vendor events are fanned out
// to a small table of callbacks, and btm_gps_vse_cback has the signature of such a callback,
// handing GPS payloads to the hook below.
void (*btm_gps_open_fn)() = nullptr;
void (*btm_gps_send_fn)(const uint8_t* p, uint16_t len) = nullptr;

namespace {

constexpr tBT_TRACE_TYPE kBtmError = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBtmWarning = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBtmEvent = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// An HCI event carries its parameter length in one byte, so 255 bytes hold the longest event. Both
// copy buffers below rely on this.
constexpr size_t HCI_MAX_EVT_PARAMS = 255;

// The comparison is strict: a message guarded with level n appears only once the trace level is
// past n.
bool level_above(uint8_t n) { return btm_cb.trace_level > n; }

// Bit b counts from the least significant, so feature(1, 7) tests mask 0x80 of the second byte.
// The byte index is not range-checked.
bool feature(int byte, int b) { return (btm_cb.devcb.local_features[byte] >> b) & 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Local name
// ---------------------------------------------------------------------------

tBTM_STATUS BTM_SetLocalDeviceName(const char* p_name) {
  if (p_name == nullptr || p_name[0] == '\0') return BTM_ILLEGAL_VALUE;
  // The bound is one past the limit, so a name of exactly BTM_MAX_LOC_BD_NAME_LEN bytes passes
  // while a longer one gives limit + 1 and is refused, without scanning further.
  const size_t n = strnlen(p_name, BTM_MAX_LOC_BD_NAME_LEN + 1);
  if (n > BTM_MAX_LOC_BD_NAME_LEN) return BTM_ILLEGAL_VALUE;
  if (btm_cb.devcb.state < BTM_DEV_STATE_WAIT_BUF_SIZE) return BTM_DEV_RESET;
  // A caller may pass back the pointer it got from BTM_ReadLocalDeviceName. Copying the buffer
  // onto itself would be undefined for memcpy, so the stored name is just sent again.
  if (p_name != btm_cb.local_name) {
    std::memcpy(btm_cb.local_name, p_name, n);
    btm_cb.local_name[n] = '\0';
  }
  return btsnd_hcic_change_name(reinterpret_cast<const uint8_t*>(btm_cb.local_name)) ? BTM_CMD_STARTED
                                                                                     : BTM_NO_RESOURCES;
}

// Hands out the stored buffer itself, not a copy, so a later BTM_SetLocalDeviceName changes what
// the caller sees.
tBTM_STATUS BTM_ReadLocalDeviceName(char** p_name) {
  if (p_name != nullptr) *p_name = btm_cb.local_name;
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_ReadLocalDeviceNameFromController(tBTM_CMPL_CB* p_rln_cmpl_cback) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  // An occupied slot means a read is still pending; a second one is refused rather than replacing
  // the first caller's callback.
  if (dev.p_rln_cmpl_cb != nullptr) return BTM_NO_RESOURCES;
  if (!btsnd_hcic_read_name()) return BTM_NO_RESOURCES;
  // The slot and timer are set only once the command has gone out, so a failed send leaves nothing
  // to undo.
  dev.p_rln_cmpl_cb = p_rln_cmpl_cback;
  btm_start_dev_timer(&dev.rln_timer, BTM_DEV_NAME_REPLY_TIMEOUT);
  return BTM_CMD_STARTED;
}

void btm_read_local_name_complete(const uint8_t* p, uint16_t len) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  if (!r.ok()) {
    // Left to the timer, which ends the read with no name.
    if (level_above(BT_TRACE_LEVEL_NONE)) BTM_TRACE_LIMITED(kBtmWarning, "btm: short Read Local Name answer dropped");
    return;
  }
  btm_stop_dev_timer(&dev.rln_timer);
  tBTM_CMPL_CB* p_cb = dev.p_rln_cmpl_cb;
  // The slot is emptied before the callback runs, so the callback can itself start another name
  // read.
  dev.p_rln_cmpl_cb = nullptr;
  if (p_cb == nullptr) return;
  if (status != HCI_SUCCESS) {
    // A null result tells the caller the read failed, just as on a timeout.
    p_cb(nullptr);
    return;
  }
  // The name field ends at its first zero or after 248 bytes.
  char name[BD_NAME_LEN + 1] = {};
  // A shorter field is accepted as it is. The array has one zeroed byte beyond BD_NAME_LEN, so the
  // name stays terminated even when all 248 bytes are used.
  const auto field = r.view(r.remaining() < BD_NAME_LEN ? r.remaining() : BD_NAME_LEN);
  if (!field.empty()) std::memcpy(name, field.data(), field.size());
  if (level_above(BT_TRACE_LEVEL_NONE)) {
    BTM_TRACE_LIMITED(kBtmApi, "BTM: btm_read_local_name_complete: local name is [%s]", name);
  }
  // The name lives on this stack frame; a callback that needs it later must copy it.
  p_cb(name);
}

void btm_read_local_name_timeout() {
  tBTM_CMPL_CB* p_cb = btm_cb.devcb.p_rln_cmpl_cb;
  btm_cb.devcb.p_rln_cmpl_cb = nullptr;
  if (p_cb != nullptr) p_cb(nullptr);
}

// ---------------------------------------------------------------------------
// Address, version, features, class
// ---------------------------------------------------------------------------

void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr) {
  if (bd_addr != nullptr) std::memcpy(bd_addr, btm_cb.devcb.local_addr, BD_ADDR_LEN);
}

// The callback runs before this function returns and receives a pointer to the stored address.
tBTM_STATUS BTM_ReadLocalDeviceAddr(tBTM_CMPL_CB* p_cb) {
  if (p_cb != nullptr) p_cb(btm_cb.devcb.local_addr);
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_ReadLocalVersion(tBTM_VERSION_INFO* p_vers) {
  if (btm_cb.devcb.state < BTM_DEV_STATE_WAIT_LOCAL_FEATURES) return BTM_DEV_RESET;
  if (p_vers == nullptr) return BTM_ILLEGAL_VALUE;
  *p_vers = btm_cb.devcb.local_version;
  return BTM_SUCCESS;
}

uint8_t* BTM_ReadDeviceClass() { return btm_cb.devcb.dev_class; }

tBTM_STATUS BTM_SetDeviceClass(const DEV_CLASS dev_class) {
  if (dev_class == nullptr) return BTM_ILLEGAL_VALUE;
  if (std::memcmp(btm_cb.devcb.dev_class, dev_class, DEV_CLASS_LEN) == 0) return BTM_SUCCESS;
  std::memcpy(btm_cb.devcb.dev_class, dev_class, DEV_CLASS_LEN);
  if (btm_cb.devcb.state < BTM_DEV_STATE_WAIT_BUF_SIZE) return BTM_DEV_RESET;
  return btsnd_hcic_write_dev_class(dev_class) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

uint8_t* BTM_ReadLocalFeatures() { return btm_cb.devcb.local_features; }

uint8_t* BTM_ReadQlmrFeatures() { return btm_cb.devcb.qlmr_features; }

uint8_t btm_get_hci_version() { return btm_cb.devcb.local_version.hci_version; }

// Builds a bit mask from the cached features: byte 1 = 0xC0 with byte 2 = 0x01 gives 0x07, all
// three codings.
uint8_t btm_get_voice_coding_support() {
  uint8_t code = 0;
  if (feature(2, 0)) code |= 0x01;  // CVSD
  if (feature(1, 7)) code |= 0x02;  // A-law
  if (feature(1, 6)) code |= 0x04;  // mu-law
  return code;
}

// ---------------------------------------------------------------------------
// AFH range
// ---------------------------------------------------------------------------

tBTM_STATUS BTM_SetAfhChannels(uint8_t first, uint8_t last) {
  if (level_above(BT_TRACE_LEVEL_WARNING)) {
    LogMsg(kBtmApi, "BTM_SetAfhChannels first: %d (%d) last: %d (%d)", first, btm_cb.first_disabled_channel, last,
           btm_cb.last_disabled_channel);
  }
  // One of the three feature bits is enough to go on.
  if (!feature(5, 3) && !feature(4, 4) && !feature(5, 4)) return BTM_MODE_UNSUPPORTED;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (first == btm_cb.first_disabled_channel && last == btm_cb.last_disabled_channel) return BTM_SUCCESS;
  if (!btsnd_hcic_set_afh_channels(first, last)) return BTM_NO_RESOURCES;
  // The range is recorded only after the command was accepted, so a failed call can be repeated
  // with the same values without being taken for unchanged.
  btm_cb.first_disabled_channel = first;
  btm_cb.last_disabled_channel = last;
  return BTM_SUCCESS;
}

// ---------------------------------------------------------------------------
// Vendor commands
// ---------------------------------------------------------------------------

tBTM_STATUS BTM_VendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t* p_param_buf,
                                      tBTM_VSC_CMPL_CBACK* p_cb) {
  if (level_above(BT_TRACE_LEVEL_API)) {
    LogMsg(kBtmApi, "BTM: BTM_VendorSpecificCommand: Opcode: 0x%04X, ParamLen: %i.", opcode, param_len);
  }
  // A null parameter buffer is fine as long as the length is zero.
  if (!HCI_IS_VENDOR_OPCODE(opcode) || (param_len != 0 && p_param_buf == nullptr)) return BTM_ILLEGAL_VALUE;
  const size_t size = sizeof(BT_HDR) + HCIC_VSC_CBACK_SIZE + HCIC_PREAMBLE_SIZE + param_len;
  auto* p_buf = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p_buf == nullptr) return BTM_NO_RESOURCES;
  // The mask keeps the low ten bits, the command field without its group: 0xFC1A becomes 0x001A.
  if (!btsnd_hcic_vendor_spec_cmd(p_buf, static_cast<uint16_t>(opcode & 0x03FF), param_len, p_param_buf, p_cb)) {
    // After a refused send the buffer still belongs to this function, so it is freed here; after a
    // successful one it is not touched again.
    GKI_freebuf(p_buf);
    return BTM_NO_RESOURCES;
  }
  // Without a callback, BTM_SUCCESS means only that the command was handed over, not that the
  // controller carried it out.
  return p_cb != nullptr ? BTM_CMD_STARTED : BTM_SUCCESS;
}

void btm_vsc_complete(const uint8_t* p, uint16_t opcode, uint16_t len, tBTM_VSC_CMPL_CBACK* p_vsc_cplt_cback) {
  if (p_vsc_cplt_cback == nullptr) return;
  // The callback gets its own copy: the event buffer stays the dispatcher's.
  uint8_t params[HCI_MAX_EVT_PARAMS] = {};
  if (p == nullptr) len = 0;
  if (len > sizeof(params)) len = sizeof(params);
  if (len != 0) std::memcpy(params, p, len);
  // Both the structure and the parameters are on the stack and end with the callback; the length
  // reported is the clamped one.
  tBTM_VSC_CMPL cmpl{opcode, len, params};
  p_vsc_cplt_cback(&cmpl);
}

// ---------------------------------------------------------------------------
// Vendor events
// ---------------------------------------------------------------------------

tBTM_STATUS BTM_RegisterForVSEvents(tBTM_VSE_CBACK* p_cb, BOOLEAN is_register) {
  if (p_cb == nullptr) return BTM_ILLEGAL_VALUE;
  auto& slots = btm_cb.devcb.p_vend_spec_cb;
  // This search runs for both directions: registering a callback twice takes no second slot, and
  // removing an unknown one still succeeds.
  for (auto& slot : slots) {
    if (slot == p_cb) {
      if (!is_register) slot = nullptr;
      return BTM_SUCCESS;
    }
  }
  if (!is_register) return BTM_SUCCESS;
  // Slots fill from the highest index down while events are delivered from the lowest up, so with
  // no removals the latest registered callback runs first.
  for (int i = BTM_MAX_VSE_CALLBACKS - 1; i >= 0; --i) {
    if (slots[i] == nullptr) {
      slots[i] = p_cb;
      return BTM_SUCCESS;
    }
  }
  if (level_above(BT_TRACE_LEVEL_NONE)) LogMsg(kBtmError, "BTM_RegisterForVSEvents: too many callbacks registered");
  return BTM_NO_RESOURCES;
}

void btm_vendor_specific_evt(const uint8_t* p, uint16_t len) {
  if (level_above(BT_TRACE_LEVEL_EVENT)) {
    BTM_TRACE_LIMITED(kBtmEvent, "BTM Event: Vendor Specific event from controller");
  }
  if (p == nullptr) len = 0;
  // The clamp fits the local copy and also keeps the cast to uint8_t below from losing bits.
  if (len > HCI_MAX_EVT_PARAMS) len = HCI_MAX_EVT_PARAMS;
  for (tBTM_VSE_CBACK* p_cb : btm_cb.devcb.p_vend_spec_cb) {
    // Unregistering leaves gaps, so an empty slot does not end the table. A callback may remove
    // itself while running, since entries are cleared in place and never shifted.
    if (p_cb == nullptr) continue;
    // Each callback gets the event as it came, whatever an earlier one did with it.
    uint8_t params[HCI_MAX_EVT_PARAMS];
    if (len != 0) std::memcpy(params, p, len);
    p_cb(static_cast<uint8_t>(len), params);
  }
}

void btm_gps_vse_cback(uint8_t len, uint8_t* p) {
  // Sub-code, then at least two bytes of GPS data.
  hvp::ByteReader r(p, len);
  // The shortest event accepted is three bytes; the trace below depends on this when it reads
  // data[0] and data[1].
  if (r.u8() != BTM_VSE_GPS_DATA || !r.ok() || r.remaining() < 2) return;
  const auto data = r.rest();
  if (level_above(BT_TRACE_LEVEL_EVENT)) {
    BTM_TRACE_LIMITED(kBtmDebug, "btm_gps_vse_cback: len %d [0x%x;0x%x]", static_cast<int>(data.size()), data[0],
                      data[1]);
  }
  // The sub-code is already stripped: an event of 5 bytes passes on 4. The data is not copied, so
  // it points into the caller's event.
  if (btm_gps_send_fn != nullptr) btm_gps_send_fn(data.data(), static_cast<uint16_t>(data.size()));
}

// Does nothing until an open hook has been installed.
void btm_open_gps_tunnel() {
  if (btm_gps_open_fn != nullptr) btm_gps_open_fn();
}
