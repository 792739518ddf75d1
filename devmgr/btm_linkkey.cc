// Controller settings of a single command, and the controller's link-key
// store (read, write, delete, Return Link Keys). No key is ever traced.
#include <cstring>

#include "devmgr/btm_int.h"
#include "devmgr/btm_trace.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// Sends single-command controller settings and runs the controller's link-key store through one
// request slot in btm_cb.devcb. A read, write or delete fills the slot with its callback and event
// code once the command builder has accepted it. The matching complete handler empties the slot,
// parses the answer and calls the callback with a result record. Return Link Keys events use the
// same callback but leave the slot filled, and a reset ends the request through
// btm_end_stored_link_key_request.
constexpr tBT_TRACE_TYPE kBtmWarning = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);

bool level_above(uint8_t n) { return btm_cb.trace_level > n; }
const char* tf(bool b) { return b ? "TRUE" : "FALSE"; }

// The pending request's callback, taken off.
tBTM_CMPL_CB* take_cb() {
  // The slot is emptied before the callback runs, so a callback may start the next request without
  // getting BTM_BUSY.
  tBTM_CMPL_CB* p_cb = btm_cb.devcb.p_stored_link_key_cmpl_cb;
  btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  return p_cb;
}

// An answer too short to read still ends the request (as a failure), so the
// store does not stay busy for good.
uint8_t read_status(hvp::ByteReader& r, const char* what, uint16_t len) {
  // The read comes first because ok() tells only afterwards whether the byte was there; with len 0
  // the value is discarded.
  const uint8_t status = r.u8();
  if (r.ok()) return status;
  if (level_above(BT_TRACE_LEVEL_NONE)) BTM_TRACE_LIMITED(kBtmWarning, "btm: short %s answer (len %d)", what, len);
  return HCI_ERR_UNSPECIFIED;
}

}  // namespace

tBTM_STATUS BTM_WriteVoiceSettings(uint16_t settings) {
  // The voice setting is 10 bits wide, so higher bits are cut off: 0xFC60 goes out as 0x0060.
  return btsnd_hcic_write_voice_settings(static_cast<uint16_t>(settings & 0x03FF)) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

tBTM_STATUS BTM_WritePageTimeout(uint16_t timeout) {
  return btsnd_hcic_write_page_tout(timeout) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

tBTM_STATUS BTM_SetAfhChannelAssessment(BOOLEAN enable_or_disable) {
  // Tests bit 3 of feature byte 4: 0x08 passes, 0xF7 does not. Nothing is sent when the bit is
  // clear.
  if (!((btm_cb.devcb.local_features[4] >> 3) & 1)) return BTM_MODE_UNSUPPORTED;
  return btsnd_hcic_write_afh_channel_assessment_mode(enable_or_disable) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

// The steps run in order and stop at the first failure. Earlier steps are not undone, so after
// BTM_NO_RESOURCES the filter or scan modes may already have changed.
tBTM_STATUS BTM_EnableTestMode() {
  if (level_above(BT_TRACE_LEVEL_EVENT)) LogMsg(kBtmApi, "BTM: BTM_EnableTestMode");
  // Connection set-up filter for all devices: auto-accept without role switch.
  static constexpr uint8_t kAutoAccept = 2;
  if (!btsnd_hcic_set_event_filter(2, 0, &kAutoAccept, 1)) return BTM_NO_RESOURCES;
  if (BTM_SetConnectability(BTM_CONNECTABLE, BTM_DEFAULT_SCAN_WINDOW, BTM_DEFAULT_SCAN_INTERVAL) != BTM_SUCCESS ||
      BTM_SetDiscoverability(BTM_GENERAL_DISCOVERABLE, BTM_DEFAULT_SCAN_WINDOW, BTM_DEFAULT_SCAN_INTERVAL) !=
          BTM_SUCCESS) {
    // Whatever status the scan calls gave, the caller sees only BTM_NO_RESOURCES.
    return BTM_NO_RESOURCES;
  }
  static constexpr uint8_t kNoEvents[8] = {};
  if (!btsnd_hcic_set_event_mask(LOCAL_BR_EDR_CONTROLLER_ID, kNoEvents)) return BTM_NO_RESOURCES;
  if (!btsnd_hcic_enable_test_mode()) return BTM_NO_RESOURCES;
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_ReadStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB* p_cb) {
  // Read, write and delete share the slot, so a pending delete also makes a read busy.
  if (btm_cb.devcb.p_stored_link_key_cmpl_cb != nullptr) return BTM_BUSY;
  const bool all = bd_addr == nullptr;
  if (level_above(BT_TRACE_LEVEL_API)) LogMsg(kBtmApi, "BTM: BTM_ReadStoredLinkKey: Read_All: %s", tf(all));
  // Stands in for the address when all keys are wanted, so the command builder is not handed a
  // null pointer.
  static const BD_ADDR kNone = {};
  if (!btsnd_hcic_read_stored_key(all ? kNone : bd_addr, all ? TRUE : FALSE)) return BTM_NO_RESOURCES;
  // Stored only after the command was accepted; a failed send leaves the slot free.
  btm_cb.devcb.p_stored_link_key_cmpl_cb = p_cb;
  btm_cb.devcb.stored_link_key_evt = BTM_CB_EVT_READ_STORED_LINK_KEYS;
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_WriteStoredLinkKey(uint8_t num_keys, const BD_ADDR* bd_addr, const LINK_KEY* link_key,
                                   tBTM_CMPL_CB* p_cb) {
  if (btm_cb.devcb.p_stored_link_key_cmpl_cb != nullptr) return BTM_BUSY;
  if (level_above(BT_TRACE_LEVEL_API)) LogMsg(kBtmApi, "BTM: BTM_WriteStoredLinkKey: num_keys: %d", num_keys);
  // Keys beyond the limit are left out and the call can still return BTM_SUCCESS, so the caller
  // should compare num_keys in the completion record.
  if (num_keys > HCI_MAX_NUM_OF_LINK_KEYS_PER_CMD) num_keys = HCI_MAX_NUM_OF_LINK_KEYS_PER_CMD;
  // Null arrays are accepted only with a count of zero.
  if (num_keys != 0 && (bd_addr == nullptr || link_key == nullptr)) return BTM_ILLEGAL_VALUE;
  if (!btsnd_hcic_write_stored_key(num_keys, bd_addr, link_key)) return BTM_NO_RESOURCES;
  btm_cb.devcb.p_stored_link_key_cmpl_cb = p_cb;
  btm_cb.devcb.stored_link_key_evt = BTM_CB_EVT_WRITE_STORED_LINK_KEYS;
  return BTM_SUCCESS;
}

// A null bd_addr selects the whole store, so it must not be passed to mean "no device".
tBTM_STATUS BTM_DeleteStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB* p_cb) {
  if (btm_cb.devcb.p_stored_link_key_cmpl_cb != nullptr) return BTM_BUSY;
  const bool all = bd_addr == nullptr;
  if (level_above(BT_TRACE_LEVEL_API)) {
    LogMsg(kBtmApi, "BTM: BTM_DeleteStoredLinkKey: delete_all_flag: %s", tf(all));
  }
  static const BD_ADDR kNone = {};
  if (!btsnd_hcic_delete_stored_key(all ? kNone : bd_addr, all ? TRUE : FALSE)) return BTM_NO_RESOURCES;
  btm_cb.devcb.p_stored_link_key_cmpl_cb = p_cb;
  btm_cb.devcb.stored_link_key_evt = BTM_CB_EVT_DELETE_STORED_LINK_KEYS;
  return BTM_SUCCESS;
}

void btm_read_stored_link_key_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB* p_cb = take_cb();
  // With no callback waiting, the answer is dropped unparsed.
  if (p_cb == nullptr) return;
  hvp::ByteReader r(p, len);
  tBTM_READ_STORED_LINK_KEY_COMPLETE rec{};
  rec.event = BTM_CB_EVT_READ_STORED_LINK_KEYS;
  rec.status = read_status(r, "Read Stored Link Key", len);
  if (rec.status == HCI_SUCCESS) {
    // Bytes 00 10 00 02 00 give status 0, max_keys 16 and read_keys 2.
    rec.max_keys = r.u16le();
    rec.read_keys = r.u16le();
    // A four-byte answer fails only at read_keys. The whole record is replaced, so the callback
    // never sees success with partial counts.
    if (!r.ok()) rec = {BTM_CB_EVT_READ_STORED_LINK_KEYS, HCI_ERR_UNSPECIFIED, 0, 0};
  }
  p_cb(&rec);
}

void btm_write_stored_link_key_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB* p_cb = take_cb();
  if (p_cb == nullptr) return;
  hvp::ByteReader r(p, len);
  tBTM_WRITE_STORED_LINK_KEY_COMPLETE rec{};
  rec.event = BTM_CB_EVT_WRITE_STORED_LINK_KEYS;
  rec.status = read_status(r, "Write Stored Link Key", len);
  if (rec.status == HCI_SUCCESS) {
    // The count is one byte here, but two in the delete answer.
    rec.num_keys = r.u8();
    if (!r.ok()) rec = {BTM_CB_EVT_WRITE_STORED_LINK_KEYS, HCI_ERR_UNSPECIFIED, 0};
  }
  p_cb(&rec);
}

void btm_delete_stored_link_key_complete(const uint8_t* p, uint16_t len) {
  tBTM_CMPL_CB* p_cb = take_cb();
  if (p_cb == nullptr) return;
  hvp::ByteReader r(p, len);
  tBTM_DELETE_STORED_LINK_KEY_COMPLETE rec{};
  rec.event = BTM_CB_EVT_DELETE_STORED_LINK_KEYS;
  rec.status = read_status(r, "Delete Stored Link Key", len);
  if (rec.status == HCI_SUCCESS) {
    // Little-endian: 2C 01 gives 300 keys.
    rec.num_keys = r.u16le();
    if (!r.ok()) rec = {BTM_CB_EVT_DELETE_STORED_LINK_KEYS, HCI_ERR_UNSPECIFIED, 0};
  }
  p_cb(&rec);
}

void btm_end_stored_link_key_request() {
  tBTM_CMPL_CB* p_cb = take_cb();
  if (p_cb == nullptr) return;
  // The callback takes an untyped record, so the pending event code picks the layout it expects.
  // take_cb cleared only the callback, so the code is still valid.
  switch (btm_cb.devcb.stored_link_key_evt) {
    case BTM_CB_EVT_READ_STORED_LINK_KEYS: {
      tBTM_READ_STORED_LINK_KEY_COMPLETE rec{BTM_CB_EVT_READ_STORED_LINK_KEYS, HCI_ERR_UNSPECIFIED, 0, 0};
      p_cb(&rec);
      break;
    }
    case BTM_CB_EVT_WRITE_STORED_LINK_KEYS: {
      tBTM_WRITE_STORED_LINK_KEY_COMPLETE rec{BTM_CB_EVT_WRITE_STORED_LINK_KEYS, HCI_ERR_UNSPECIFIED, 0};
      p_cb(&rec);
      break;
    }
    case BTM_CB_EVT_DELETE_STORED_LINK_KEYS: {
      tBTM_DELETE_STORED_LINK_KEY_COMPLETE rec{BTM_CB_EVT_DELETE_STORED_LINK_KEYS, HCI_ERR_UNSPECIFIED, 0};
      p_cb(&rec);
      break;
    }
    default:
      break;
  }
}

void btm_return_link_keys_evt(uint8_t* p_record, uint16_t len) {
  // Read without being taken off: several of these events may precede the command's completion,
  // which ends the request.
  tBTM_CMPL_CB* p_cb = btm_cb.devcb.p_stored_link_key_cmpl_cb;
  if (p_cb == nullptr || p_record == nullptr) return;
  hvp::ByteReader r(p_record, len);
  r.u8();  // event
  const uint8_t num_keys = r.u8();
  constexpr size_t kKeyRec = BD_ADDR_LEN + LINK_KEY_LEN;
  // Checked before anything is written. With 6-byte addresses and 16-byte keys, two keys need 44
  // bytes after the two header bytes, so len must be at least 46. A dropped event leaves the
  // request pending.
  if (!r.ok() || !r.has(static_cast<size_t>(num_keys) * kKeyRec)) {
    if (level_above(BT_TRACE_LEVEL_NONE)) {
      BTM_TRACE_LIMITED(kBtmWarning, "btm: short Return Link Keys (len %d) dropped", len);
    }
    return;
  }
  // In place: each key record is read out and written back reversed.
  hvp::ByteWriter w(p_record, len);
  // Overwrites the two header bytes the reader has already passed.
  w.u8(BTM_CB_EVT_RETURN_LINK_KEYS);
  w.u8(num_keys);
  // Reader and writer start each round at the same offset, 2 + 22 * i. Address and key must both
  // be read before either is written, or the writer would overwrite unread key bytes.
  for (uint8_t i = 0; i < num_keys; ++i) {
    BD_ADDR bda;
    LINK_KEY key;
    r.bytes_reversed(bda, BD_ADDR_LEN);
    r.bytes_reversed(key, LINK_KEY_LEN);
    w.bytes(bda, BD_ADDR_LEN);
    w.bytes(key, LINK_KEY_LEN);
    std::memset(key, 0, sizeof(key));
  }
  // Passes the raw bytes, not a struct, in the caller's buffer; zero keys still gives a call with
  // just the header.
  p_cb(p_record);
}
