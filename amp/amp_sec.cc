// AMP keys: the generic AMP key from the BR/EDR link key, the dedicated key
// of the controller type from the generic one, and their refresh. Keys are
// held least significant byte first, as HCI carries them; the HMAC works on
// the most significant first form. No key byte is ever traced.
#include <algorithm>
#include <cstring>

#include "amp/amp_int.h"
#include "amp/amp_sha.h"
#include "devmgr/btm_int.h"

namespace {

// Derives, stores and refreshes the keys of an AMP physical link. amp_pl_get_amp_key takes a
// stored dedicated key or derives one, going back to the generic key and, failing that, to the
// BR/EDR link key. A derived key is marked by amp_key_new until amp_pl_save_amp_key stores it and
// replaces the generic key. The key id, counted here without its terminator, is the HMAC's message
// and the parent key its key.
constexpr int kKeyIdLen = 4;

// Wipes key material on every way out.
struct KeyBuf {
  uint8_t b[AMP_KEY_LEN] = {};
  ~KeyBuf() {
    // Writing through volatile keeps the compiler from dropping these stores as dead ones at the
    // end of the object's life.
    volatile uint8_t* p = b;
    for (int i = 0; i < AMP_KEY_LEN; ++i) p[i] = 0;
  }
};

}  // namespace

// The key is copied and reversed before out is written, so both may be the same buffer. out
// receives AMP_KEY_LEN bytes, and on a null argument it stays as it was.
void amp_sec_hmac(const char* key_id, const uint8_t* key, uint8_t* out) {
  if (key_id == nullptr || key == nullptr || out == nullptr) {
    AMP_ERROR("amp_sec_hmac  rcvd NULL ptr");
    return;
  }
  KeyBuf k, digest;
  std::reverse_copy(key, key + AMP_KEY_LEN, k.b);
  hmac(SHA256, reinterpret_cast<const unsigned char*>(key_id), kKeyIdLen, k.b, AMP_KEY_LEN, digest.b);
  std::reverse_copy(digest.b, digest.b + AMP_KEY_LEN, out);
}

// The new key is saved even when the caller passes a null out; local then holds it just for the
// save.
void amp_sec_calc_gamp(const BD_ADDR bd_addr, const uint8_t* key, uint8_t* out) {
  KeyBuf local;
  uint8_t* p = out != nullptr ? out : local.b;
  amp_sec_hmac("gamp", key, p);
  btm_sec_save_amp_key(bd_addr, BTM_AMP_KEY_TYPE_GAMP, p, TRUE);
}

// The link key is written twice, back to back, to reach the length the HMAC key needs. Once the
// new generic key is saved, a physical link in use with this peer is asked to disconnect.
void amp_sec_get_new_gamp(const BD_ADDR bd_addr, const uint8_t* link_key, uint8_t* out) {
  if (link_key == nullptr) {
    AMP_ERROR("amp_sec_get_new_gamp  rcvd NULL ptr");
    return;
  }
  KeyBuf twice;
  std::memcpy(twice.b, link_key, LINK_KEY_LEN);
  std::memcpy(twice.b + LINK_KEY_LEN, link_key, LINK_KEY_LEN);
  amp_sec_calc_gamp(bd_addr, twice.b, out);
  amp_disconn_rcs_on_rh_starts(bd_addr);
}

// TRUE means that a link to this very address was found and told to disconnect.
BOOLEAN amp_disconn_rcs_on_rh_starts(const BD_ADDR bd_addr) {
  const tAMP_LC& lc = amp_cb.lc;
  if (!lc.in_use || lc.state != AMP_LC_IN_USE || !lc.pl.in_use || lc.pl.i_rh >= AMP_MAX_REMOTE_HOSTS) return FALSE;
  const tAMP_RH& rh = amp_cb.rh[lc.pl.i_rh];
  if (!rh.in_use || std::memcmp(rh.bd_addr, bd_addr, BD_ADDR_LEN) != 0) return FALSE;
  amp_pl_sm_exec(&amp_cb.lc.pl, AMP_PL_DISCON_REQ_FROM_ABOVE, nullptr);
  return TRUE;
}

BOOLEAN amp_pl_get_amp_key(tAMP_PL* p_pl, const BD_ADDR bd_addr, uint8_t ctrl_type) {
  const bool is_80211 = ctrl_type == AMP_CTRL_TYPE_80211;
  const uint8_t type = is_80211 ? BTM_AMP_KEY_TYPE_DEDICATED_1 : BTM_AMP_KEY_TYPE_DEDICATED_2;
  p_pl->amp_key_len = is_80211 ? 32 : 16;
  p_pl->amp_key_new = FALSE;
  uint8_t key_type = 0;
  // A stored key leaves amp_key_new FALSE, so a later amp_pl_save_amp_key does nothing.
  if (btm_sec_get_amp_key(bd_addr, type, &key_type, p_pl->amp_key) != nullptr) {
    p_pl->amp_key_type = key_type;
    return TRUE;
  }
  KeyBuf gamp;
  if (btm_sec_get_amp_key(bd_addr, BTM_AMP_KEY_TYPE_GAMP, &key_type, gamp.b) == nullptr) {
    uint8_t lk[LINK_KEY_LEN];
    if (btm_sec_get_bt_key(bd_addr, &key_type, lk) == nullptr) return FALSE;
    amp_sec_get_new_gamp(bd_addr, lk, gamp.b);
    volatile uint8_t* v = lk;
    for (size_t i = 0; i < LINK_KEY_LEN; ++i) v[i] = 0;
  }
  amp_sec_hmac(is_80211 ? "802b" : "ecma", gamp.b, p_pl->amp_key);
  p_pl->amp_key_type = key_type;
  p_pl->amp_key_new = TRUE;
  return TRUE;
}

void amp_pl_save_amp_key(tAMP_PL* p_pl) {
  if (!p_pl->amp_key_new || p_pl->i_rh >= AMP_MAX_REMOTE_HOSTS) return;
  const uint8_t* bd_addr = amp_cb.rh[p_pl->i_rh].bd_addr;
  // The type is read back from the length that amp_pl_get_amp_key set: 32 for 802.11, 16
  // otherwise.
  const uint8_t type = p_pl->amp_key_len == 32 ? BTM_AMP_KEY_TYPE_DEDICATED_1 : BTM_AMP_KEY_TYPE_DEDICATED_2;
  btm_sec_save_amp_key(bd_addr, type, p_pl->amp_key, TRUE);
  p_pl->amp_key_new = FALSE;
  KeyBuf gamp;
  uint8_t key_type = 0;
  if (btm_sec_get_amp_key(bd_addr, BTM_AMP_KEY_TYPE_GAMP, &key_type, gamp.b) == nullptr) {
    AMP_WARNING("AMP    Cannot Refresh GAMP_LK, no existing GAMP_LK");
    return;
  }
  // The generic key is replaced by its own HMAC, so the next dedicated key starts from another
  // parent.
  amp_sec_calc_gamp(bd_addr, gamp.b, nullptr);
}
