// Wi-Fi coexistence: when the AMP controller reports the 802.11 channel in
// use, the Bluetooth channels under it are marked bad for AFH, and the host's
// own range comes back when the AMP link ends.
#include <cstdint>

#include "devmgr/btm_int.h"
#include "devmgr/btm_trace.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// The chanspec event: its length, first byte, the AMP controller maker's IEEE
// company identifier as its driver sends it, and the event type.
constexpr uint16_t kChanspecEvtLen = 7;
constexpr uint8_t kChanspecEvtId = 6;
constexpr uint8_t kAmpMakerOui[3] = {0x00, 0x10, 0x18};
constexpr uint8_t kChanspecEvtType = 3;

constexpr uint16_t kChanspecBandMask = 0xF000;
constexpr uint16_t kChanspecBand2G = 0x2000;
constexpr uint16_t kChanspecWideBits = 0x0C00;
constexpr uint8_t kLastBtChannel = 78;

bool level_above(uint8_t n) { return btm_cb.trace_level > n; }

}  // namespace

// There is one callback slot: registering while it is held returns BTM_BUSY and keeps the old
// callback. Deregistering ignores p_cb and succeeds even when the slot is empty.
tBTM_STATUS BTM_RegForWifiChanNotif(tBTM_WIFI_CHAN_CBACK* p_cb, BOOLEAN is_register) {
  if (is_register) {
    if (btm_cb.p_wifi_chan_cb != nullptr) {
      if (level_above(BT_TRACE_LEVEL_EVENT)) LogMsg(kBtmApi, "Register callback unsuccessfully, Callback already exists");
      return BTM_BUSY;
    }
    btm_cb.p_wifi_chan_cb = p_cb;
    if (level_above(BT_TRACE_LEVEL_EVENT)) LogMsg(kBtmApi, "Register callback");
  } else {
    btm_cb.p_wifi_chan_cb = nullptr;
    if (level_above(BT_TRACE_LEVEL_EVENT)) LogMsg(kBtmApi, "Deregister callback");
  }
  return BTM_SUCCESS;
}

// The fields take 1 + 3 + 1 + 2 = 7 bytes; an event with another length, id, maker or type is
// dropped before any state changes.
void btm_amp_vendor_specific_evt(const uint8_t* p, uint16_t len) {
  if (len != kChanspecEvtLen) return;
  hvp::ByteReader r(p, len);
  const uint8_t id = r.u8();
  uint8_t oui[3];
  r.bytes(oui, sizeof(oui));
  const uint8_t type = r.u8();
  const uint16_t chanspec = r.u16le();
  if (!r.ok() || id != kChanspecEvtId || type != kChanspecEvtType || oui[0] != kAmpMakerOui[0] ||
      oui[1] != kAmpMakerOui[1] || oui[2] != kAmpMakerOui[2]) {
    return;
  }
  const uint8_t channel = static_cast<uint8_t>(chanspec & 0xFF);
  // Bluetooth channel k lies at 2402 + k MHz and Wi-Fi channel n at 2407 + 5n, so the centre is 5n
  // + 5: channel 6 gives 35.
  const uint8_t centre = static_cast<uint8_t>((channel * 5 + 5) % 256);
  if (level_above(BT_TRACE_LEVEL_API)) {
    BTM_TRACE_LIMITED(kBtmDebug,
                      "BTM - AMP VSE 802.11 Chanspec: 0x%04x  Channel: %u  BT_Center: %u  Prev AFH: %u to %u",
                      chanspec, channel, centre, btm_cb.first_disabled_channel, btm_cb.last_disabled_channel);
  }
  if ((chanspec & kChanspecBandMask) == kChanspecBand2G) {
    // Channels marked on each side of the centre; the wider value needs both bits set.
    const uint8_t w = (chanspec & kChanspecWideBits) == kChanspecWideBits ? 22 : 12;
    // Only the first event saves the range; a second one before the restore would otherwise
    // overwrite the host's values.
    if (!btm_cb.afh_saved) {
      btm_cb.afh_saved = TRUE;
      btm_cb.saved_first_channel = btm_cb.first_disabled_channel;
      btm_cb.saved_last_channel = btm_cb.last_disabled_channel;
    }
    // Tested before subtracting, as a negative result would wrap in uint8_t. With w = 12, centre
    // 10 gives 0 to 22 and centre 70 gives 58 to 78.
    const uint8_t first = centre < w ? 0 : static_cast<uint8_t>(centre - w);
    const int top = centre + w;
    const uint8_t last = static_cast<uint8_t>(top < kLastBtChannel ? top : kLastBtChannel);
    BTM_SetAfhChannels(first, last);
  }
  // Runs for other bands too, though they leave AFH alone.
  if (btm_cb.p_wifi_chan_cb != nullptr) btm_cb.p_wifi_chan_cb(channel, 1);
}

// With only_if_saved set and nothing saved, the callback is skipped too; otherwise it gets 0, 0
// even if no range was restored.
void btm_amp_restore_afh(BOOLEAN only_if_saved) {
  if (only_if_saved && !btm_cb.afh_saved) return;
  if (btm_cb.afh_saved) {
    BTM_SetAfhChannels(btm_cb.saved_first_channel, btm_cb.saved_last_channel);
    btm_cb.afh_saved = FALSE;
  }
  if (btm_cb.p_wifi_chan_cb != nullptr) btm_cb.p_wifi_chan_cb(0, 0);
}
