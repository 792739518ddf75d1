// Digest authentication: MD5 of nonce ":" password, the challenge and
// response headers in both directions, the reliable-session id. Nonces come
// from the system's random source, one per challenge, kept by the session.
// Passwords and digests are never logged.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "obex/obx_int.h"
#include "obex/obx_md5.h"
#include "runtime/gki/byte_io.h"

namespace {

// The zero ends the list for obx_copy_and_rm_auth_hdrs, so 0 cannot be used as an id to remove.
constexpr uint8_t kAuthHdrs[] = {OBX_HI_CHALLENGE, OBX_HI_AUTH_RSP, 0};

// The volatile writes keep the compiler from dropping the clearing as a dead store when the buffer
// is about to go out of scope.
void clear_secret(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n-- > 0) *v++ = 0;
}

// The room a received packet has for an answer built in place: what its buffer
// holds behind the data, and no more than the peer takes.
void set_answer_room(BT_HDR* p_pkt, uint16_t peer_mtu) {
  uint16_t room = obx_pkt_room(p_pkt);
  // Testing first avoids unsigned wraparound. With an MTU of 255 and 200 bytes used, 55 remain; a
  // packet already at the MTU gets 0.
  const uint16_t mtu_room = peer_mtu > p_pkt->len ? static_cast<uint16_t>(peer_mtu - p_pkt->len) : 0;
  if (mtu_room < room) room = mtu_room;
  // The header builders take the free space from layer_specific, so it must be set before anything
  // is added.
  p_pkt->layer_specific = room;
}

}  // namespace

// Reads exactly 16 nonce bytes, whatever they hold. Without a secret the digest covers just the
// nonce and the colon.
void OBX_MD5(uint8_t* p_digest, const uint8_t* p_nonce, const uint8_t* p_secret, int len) {
  tOBX_MD5_CTX ctx;
  obx_md5_init(&ctx);
  obx_md5_update(&ctx, p_nonce, OBX_NONCE_SIZE);
  static const uint8_t colon = ':';
  obx_md5_update(&ctx, &colon, 1);
  // A negative length would become a huge size_t in the cast, so it counts as no secret.
  if (p_secret != nullptr && len > 0) obx_md5_update(&ctx, p_secret, static_cast<size_t>(len));
  obx_md5_final(p_digest, &ctx);
}

// The order is fixed, client before server, and both ends must keep it to arrive at the same id.
// Two 16-byte nonces give 6 + 16 + 6 + 16 = 44 hashed bytes; a missing nonce is left out.
void obx_session_id(uint8_t* p_sess_id, const uint8_t* p_cl_addr, const uint8_t* p_cl_nonce, int cl_nonce_len,
                    const uint8_t* p_sr_addr, const uint8_t* p_sr_nonce, int sr_nonce_len) {
  tOBX_MD5_CTX ctx;
  obx_md5_init(&ctx);
  obx_md5_update(&ctx, p_cl_addr, BD_ADDR_LEN);
  if (p_cl_nonce != nullptr && cl_nonce_len > 0) obx_md5_update(&ctx, p_cl_nonce, static_cast<size_t>(cl_nonce_len));
  obx_md5_update(&ctx, p_sr_addr, BD_ADDR_LEN);
  if (p_sr_nonce != nullptr && sr_nonce_len > 0) obx_md5_update(&ctx, p_sr_nonce, static_cast<size_t>(sr_nonce_len));
  obx_md5_final(p_sess_id, &ctx);
}

BOOLEAN OBX_VerifyResponse(uint32_t nonce_number, const uint8_t* p_password, int password_len,
                           const uint8_t* p_digest) {
  if (p_digest == nullptr) return FALSE;
  char nonce[OBX_NONCE_SIZE + 1];
  // Zero padding always gives 16 characters, since a 32-bit number has at most 10 digits: 42
  // becomes "0000000000000042". The 17th byte holds the terminator.
  std::snprintf(nonce, sizeof(nonce), "%016lu", static_cast<unsigned long>(nonce_number));
  uint8_t digest[OBX_DIGEST_SIZE];
  OBX_MD5(digest, reinterpret_cast<const uint8_t*>(nonce), p_password, password_len);
  const bool same = std::memcmp(digest, p_digest, OBX_DIGEST_SIZE) == 0;
  clear_secret(digest, sizeof(digest));
  return same ? TRUE : FALSE;
}

// Fills all 16 bytes or returns FALSE, in which case the buffer may be partly written and must not
// be used as a nonce.
BOOLEAN obx_random_nonce(uint8_t* p_nonce) {
  size_t got = 0;
  while (got < OBX_NONCE_SIZE) {
    const ssize_t n = getrandom(p_nonce + got, OBX_NONCE_SIZE - got, 0);
    if (n < 0) {
      // A signal is no failure: the call is repeated for the bytes still missing.
      if (errno == EINTR) continue;
      return FALSE;
    }
    got += static_cast<size_t>(n);
  }
  return TRUE;
}

// Each output pointer may be null. The outputs are reset first, so an absent item reads as 0 or
// null. The realm is not terminated and must be used with its length.
BOOLEAN OBX_ReadChallenge(BT_HDR* p_pkt, uint8_t* p_charset, uint8_t** p_realm, uint8_t* p_len,
                          uint8_t* p_option) {
  if (p_charset != nullptr) *p_charset = 0;
  if (p_realm != nullptr) *p_realm = nullptr;
  if (p_len != nullptr) *p_len = 0;
  if (p_option != nullptr) *p_option = 0;
  tOBX_TRIPLET items[3];
  // Goes in as the capacity of items and is used afterwards as the number found.
  uint8_t num = 3;
  if (!OBX_ReadTriplet(p_pkt, OBX_HI_CHALLENGE, items, &num)) return FALSE;
  // The lookup gives an index; one not below num means that the tag is absent.
  uint8_t ind = obx_read_triplet(items, num, OBX_OPTIONS_CHLNG_TAG);
  if (ind < num && items[ind].len >= 1 && p_option != nullptr) *p_option = items[ind].p_array[0];
  ind = obx_read_triplet(items, num, OBX_REALM_CHLNG_TAG);
  // The first byte of the realm item is its character set, so an item of length 5 holds 4 realm
  // bytes.
  if (ind < num && items[ind].len >= 1) {
    if (p_charset != nullptr) *p_charset = items[ind].p_array[0];
    if (p_realm != nullptr) *p_realm = items[ind].p_array + 1;
    if (p_len != nullptr) *p_len = static_cast<uint8_t>(items[ind].len - 1);
  }
  return TRUE;
}

// The result tells whether an authentication response is present. A packet with only a challenge
// returns FALSE and leaves is_challenged FALSE.
BOOLEAN OBX_ReadAuthParams(BT_HDR* p_pkt, uint8_t** p_userid, uint8_t* p_len, BOOLEAN* is_challenged,
                           uint8_t* p_option) {
  if (p_userid != nullptr) *p_userid = nullptr;
  if (p_len != nullptr) *p_len = 0;
  if (is_challenged != nullptr) *is_challenged = FALSE;
  if (p_option != nullptr) *p_option = 0;
  tOBX_TRIPLET items[3];
  uint8_t num = 3;
  if (!OBX_ReadTriplet(p_pkt, OBX_HI_AUTH_RSP, items, &num)) return FALSE;
  const uint8_t ind = obx_read_triplet(items, num, OBX_USERID_RSP_TAG);
  if (ind < num) {
    if (p_userid != nullptr) *p_userid = items[ind].p_array;
    if (p_len != nullptr) *p_len = items[ind].len;
  }
  // The first read changed num, so the capacity is restored before items is reused. The user id
  // pointer was copied out and does not depend on the array.
  num = 3;
  if (OBX_ReadTriplet(p_pkt, OBX_HI_CHALLENGE, items, &num)) {
    if (is_challenged != nullptr) *is_challenged = TRUE;
    const uint8_t opt = obx_read_triplet(items, num, OBX_OPTIONS_CHLNG_TAG);
    if (opt < num && items[opt].len >= 1 && p_option != nullptr) *p_option = items[opt].p_array[0];
  }
  return TRUE;
}

// Copies the headers of p_src, except the ids listed in p_hi, to the end of p_dest. An empty
// destination first gets the fixed front part. Returns 0, or 2 for bad input or too little room;
// neither packet is freed.
uint8_t obx_copy_and_rm_auth_hdrs(BT_HDR* p_src, BT_HDR* p_dest, const uint8_t* p_hi) {
  // The event selects an entry of obx_hdr_start_offset below, so it has to lie in 1 to 15.
  if (p_src == nullptr || p_dest == nullptr || p_src->event < 1 || p_src->event > 15) return 2;
  uint8_t* p_s = bt_hdr_data(p_src);
  hvp::ByteReader r(p_s, p_src->len);
  r.skip(1);
  uint16_t total = r.u16be();
  // The length field comes from the peer. If it claims 500 bytes in a 120-byte packet, the walk
  // stops at 120.
  if (total > p_src->len) total = p_src->len;
  const uint8_t start = obx_hdr_start_offset[p_src->event - 1];
  if (total < start) return 2;
  const bool was_empty = p_dest->len == 0;
  uint8_t* p_d = bt_hdr_data(p_dest);
  if (was_empty) {
    if (p_dest->layer_specific < start) return 2;
    std::memcpy(p_d, p_s, start);
    p_dest->len = start;
    p_dest->layer_specific = static_cast<uint16_t>(p_dest->layer_specific - start);
  }
  uint8_t result = 0;
  uint16_t pos = start;
  while (pos < total) {
    const uint16_t len = obx_read_header_len(p_s + pos, static_cast<uint16_t>(total - pos));
    // A length of 0 would never advance pos. The headers copied so far are kept and the result
    // stays 0.
    if (len == 0) break;
    bool drop = false;
    for (const uint8_t* p = p_hi; p != nullptr && *p != 0; ++p) {
      if (*p == p_s[pos]) drop = true;
    }
    if (!drop) {
      // Headers already copied stay in the destination, so on 2 the caller has to discard it or
      // accept a partial copy.
      if (len > p_dest->layer_specific) {
        OBX_TRACE_WARNING("obx_copy_and_rm_auth_hdrs Not enough room: %d", len);
        result = 2;
        break;
      }
      std::memcpy(p_d + p_dest->len, p_s + pos, len);
      p_dest->len = static_cast<uint16_t>(p_dest->len + len);
      p_dest->layer_specific = static_cast<uint16_t>(p_dest->layer_specific - len);
    }
    pos = static_cast<uint16_t>(pos + len);
  }
  // The copied front still carries the source's length, which is wrong once headers were dropped.
  // When appending to a filled packet, the length is left to the caller.
  if (was_empty) obx_adjust_packet_len(p_dest);
  p_dest->event = p_src->event;
  p_dest->layer_specific = obx_pkt_room(p_dest);
  return result;
}

// Turns a received CONNECT into an "unauthorized" answer with a new challenge and stores the nonce
// in the session for obx_sr_check_digest. It consumes p_pkt in every case: the packet is reused,
// replaced or freed. Null means there is no answer to send.
BT_HDR* obx_unauthorize_rsp(tOBX_SR_CB* p_cb, tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_cb == nullptr || p_scb == nullptr || p_pkt == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return nullptr;
  }
  // Old authentication headers must not be echoed, so the rest is copied to a new packet. Without
  // them the CONNECT is reused in place.
  if (OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE) != nullptr || OBX_CheckHdr(p_pkt, OBX_HI_AUTH_RSP) != nullptr) {
    BT_HDR* p_new = OBX_HdrInit(p_scb->handle, OBX_LRG_DATA_POOL_SIZE);
    if (p_new == nullptr || obx_copy_and_rm_auth_hdrs(p_pkt, p_new, kAuthHdrs) != 0) {
      if (p_new != nullptr) GKI_freebuf(p_new);
      GKI_freebuf(p_pkt);
      return nullptr;
    }
    GKI_freebuf(p_pkt);
    p_pkt = p_new;
  }
  if (p_cb->target_len != 0) {
    // Both headers are byte sequences with the same layout, so changing the id byte alone turns
    // the client's Target into the answer's Who.
    if (uint8_t* p_t = OBX_CheckHdr(p_pkt, OBX_HI_TARGET)) *p_t = OBX_HI_WHO;
  }
  // Without random bytes no challenge is sent, as a predictable nonce would allow old answers to
  // be replayed.
  if (!obx_random_nonce(p_scb->auth_nonce)) {
    OBX_TRACE_ERROR("no random nonce");
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  p_scb->auth_nonce_set = TRUE;
  tOBX_TRIPLET items[3];
  uint8_t num = 0;
  items[num++] = {OBX_NONCE_CHLNG_TAG, OBX_NONCE_SIZE, p_scb->auth_nonce};
  uint8_t option = 0;
  // One character set byte plus up to 30 realm bytes. It is declared at this level because items
  // points to it until OBX_AddTriplet has run.
  uint8_t realm[1 + OBX_MAX_AUTH_REALM_SIZE];
  if (p_cb->p_auth != nullptr) {
    option = p_cb->p_auth->auth_option;
    if (option != 0) items[num++] = {OBX_OPTIONS_CHLNG_TAG, 1, &option};
    if (p_cb->p_auth->realm_len != 0) {
      const uint8_t rl = p_cb->p_auth->realm_len <= OBX_MAX_AUTH_REALM_SIZE ? p_cb->p_auth->realm_len
                                                                           : OBX_MAX_AUTH_REALM_SIZE;
      realm[0] = p_cb->p_auth->realm_charset;
      std::memcpy(realm + 1, p_cb->p_auth->realm, rl);
      items[num++] = {OBX_REALM_CHLNG_TAG, static_cast<uint8_t>(rl + 1), realm};
    }
  }
  // A transmit MTU below 255, the smallest OBEX allows, is taken as 255.
  set_answer_room(p_pkt, p_scb->ll_cb.tx_mtu < OBX_MIN_MTU ? OBX_MIN_MTU : p_scb->ll_cb.tx_mtu);
  // The response is built behind the CONNECT's own headers.
  if (!OBX_AddTriplet(p_pkt, OBX_HI_CHALLENGE, items, num)) {
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  uint8_t* p = bt_hdr_data(p_pkt);
  // 0x41 with the final bit gives 0xC1, which overwrites the request's opcode.
  p[0] = OBX_RSP_UNAUTHORIZED | OBX_FINAL;
  obx_adjust_packet_len(p_pkt);
  // In an active reliable session the answer carries the next sequence number. The value follows
  // the id byte and wraps from 255 to 0.
  if (p_scb->sess_st == OBX_SESS_ACTIVE) {
    if (uint8_t* p_ssn = OBX_CheckHdr(p_pkt, OBX_HI_SESSION_SN)) p_ssn[1] = static_cast<uint8_t>(p_ssn[1] + 1);
  }
  p_pkt->event = OBX_CONNECT_RSP_EVT;
  return p_pkt;
}

// Checks the client's digest against the stored nonce. A missing nonce, password or response
// counts as a failure just like a wrong digest. The packet stays with the caller.
BOOLEAN obx_sr_check_digest(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt, const uint8_t* p_password, uint8_t password_len) {
  bool good = false;
  tOBX_TRIPLET items[3];
  uint8_t num = 3;
  if (p_scb->auth_nonce_set && p_password != nullptr && password_len != 0 &&
      OBX_ReadTriplet(p_pkt, OBX_HI_AUTH_RSP, items, &num)) {
    const uint8_t ind = obx_read_triplet(items, num, OBX_DIGEST_RSP_TAG);
    // Only a whole digest is compared.
    if (ind < num && items[ind].len == OBX_DIGEST_SIZE) {
      uint8_t digest[OBX_DIGEST_SIZE];
      OBX_MD5(digest, p_scb->auth_nonce, p_password, password_len);
      good = std::memcmp(digest, items[ind].p_array, OBX_DIGEST_SIZE) == 0;
      clear_secret(digest, sizeof(digest));
    }
  }
  // A nonce answers one challenge only.
  clear_secret(p_scb->auth_nonce, sizeof(p_scb->auth_nonce));
  // Cleared after success as well as failure, so the same response cannot pass twice;
  // obx_unauthorize_rsp has to issue a new nonce first.
  p_scb->auth_nonce_set = FALSE;
  if (good) {
    p_scb->auth_failures = 0;
    return TRUE;
  }
  // Stops at 255, since wrapping to 0 would restart the count of failures in a row.
  if (p_scb->auth_failures < 0xFF) p_scb->auth_failures++;
  OBX_PEER_WARNING("digest check failed (%d in a row)", p_scb->auth_failures);
  return FALSE;
}

// Answers the challenge in p_chlg by adding a response header to p_pkt. Returns 0 when added, 1
// when the challenge wants a user id and none was given, and 2 for an unusable challenge or a
// header that could not be added.
uint8_t obx_add_auth_rsp(BT_HDR* p_pkt, BT_HDR* p_chlg, const uint8_t* p_password, uint8_t password_len,
                         const uint8_t* p_userid, uint8_t userid_len) {
  tOBX_TRIPLET items[3];
  uint8_t num = 3;
  if (!OBX_ReadTriplet(p_chlg, OBX_HI_CHALLENGE, items, &num)) return 2;
  const uint8_t ind = obx_read_triplet(items, num, OBX_NONCE_CHLNG_TAG);
  // The digest is defined over 16 nonce bytes: another length is no nonce.
  if (ind == num || items[ind].len != OBX_NONCE_SIZE) return 2;
  const uint8_t opt = obx_read_triplet(items, num, OBX_OPTIONS_CHLNG_TAG);
  // Only bit 0x01 of the options asks for a user id: 0x03 does, 0x02 does not.
  const bool need_user = opt < num && items[opt].len >= 1 && (items[opt].p_array[0] & OBX_AO_USR_ID) != 0;
  if (need_user && (p_userid == nullptr || userid_len == 0)) return 1;
  uint8_t digest[OBX_DIGEST_SIZE];
  OBX_MD5(digest, items[ind].p_array, p_password, password_len);
  tOBX_TRIPLET rsp[2];
  uint8_t n = 0;
  rsp[n++] = {OBX_DIGEST_RSP_TAG, OBX_DIGEST_SIZE, digest};
  uint8_t userid[OBX_MAX_AUTH_USER_SIZE];
  if (need_user) {
    // Longer ids are cut without an error: 40 bytes become 30.
    const uint8_t ul = userid_len <= OBX_MAX_AUTH_USER_SIZE ? userid_len : OBX_MAX_AUTH_USER_SIZE;
    std::memcpy(userid, p_userid, ul);
    rsp[n++] = {OBX_USERID_RSP_TAG, ul, userid};
  }
  const BOOLEAN ok = OBX_AddTriplet(p_pkt, OBX_HI_AUTH_RSP, rsp, n);
  // Cleared only now, because rsp points to this array while the header is built.
  clear_secret(digest, sizeof(digest));
  return ok ? 0 : 2;
}

// Challenges the peer and can hand back both the nonce and the digest a correct answer must carry,
// so the caller need not keep the password for the later check. The outputs are written only once
// the header is in the packet.
BOOLEAN obx_add_challenge(BT_HDR* p_pkt, uint8_t* p_nonce_out, const uint8_t* p_password, uint8_t password_len,
                          uint8_t* p_expect) {
  uint8_t nonce[OBX_NONCE_SIZE];
  if (!obx_random_nonce(nonce)) return FALSE;
  tOBX_TRIPLET item = {OBX_NONCE_CHLNG_TAG, OBX_NONCE_SIZE, nonce};
  if (!OBX_AddTriplet(p_pkt, OBX_HI_CHALLENGE, &item, 1)) return FALSE;
  if (p_nonce_out != nullptr) std::memcpy(p_nonce_out, nonce, OBX_NONCE_SIZE);
  if (p_expect != nullptr) OBX_MD5(p_expect, nonce, p_password, password_len);
  return TRUE;
}

// Decides what happens to a CONNECT on an authenticating server. On OBX_AUTH_OK the caller still
// owns p_pkt; in the other two cases it is gone. With OBX_AUTH_CHALLENGE, *pp_rsp can still be
// null if no answer could be built.
uint8_t obx_sr_auth_connect(tOBX_SR_CB* p_cb, tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt, const uint8_t* p_password,
                            uint8_t password_len, BT_HDR** pp_rsp) {
  *pp_rsp = nullptr;
  // A response that arrives with no challenge outstanding is not counted as a failure; the client
  // simply gets a challenge.
  const bool answered = OBX_CheckHdr(p_pkt, OBX_HI_AUTH_RSP) != nullptr && p_scb->auth_nonce_set;
  if (answered) {
    if (obx_sr_check_digest(p_scb, p_pkt, p_password, password_len)) return OBX_AUTH_OK;
    // No unlimited guessing: the third wrong digest in a row ends the session.
    if (p_scb->auth_failures >= OBX_MAX_AUTH_FAILURES) {
      OBX_PEER_WARNING("digest wrong %d times in a row: closing", p_scb->auth_failures);
      GKI_freebuf(p_pkt);
      if (p_scb->ll_cb.p_close_fn != nullptr && p_scb->ll_cb.id != 0) p_scb->ll_cb.p_close_fn(p_scb->ll_cb.id);
      return OBX_AUTH_CLOSE;
    }
  }
  *pp_rsp = obx_unauthorize_rsp(p_cb, p_scb, p_pkt);
  // Reached on first contact and also after a wrong digest below the limit, each time with a new
  // nonce.
  return OBX_AUTH_CHALLENGE;
}
