// SHA-224/SHA-256 (FIPS 180-2) and HMAC (RFC 2104) for the AMP keys.
#include "amp/amp_sha.h"

#include <cstring>

namespace {

// Computes SHA-224 and SHA-256 over a byte stream and builds HMAC on top of them. Input gathers
// bytes into 64-byte blocks which process_block folds into the running hash; the result calls pad
// the rest once and write the digest. The USHA functions pass calls on by the selector stored at
// reset, and the HMAC functions run an inner and then an outer hash through one USHA context. A
// context has to be reset before input, and an error in it sticks until the next reset.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr uint32_t kH224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                               0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t kH256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers pass constants from 2
// to 25.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// h0 selects the hash: start values and digest length are what separates SHA-224 from SHA-256
// here. Zeroing the context also clears Computed and Corrupted, which makes a used context ready
// again.
int reset(SHA256Context* c, const uint32_t* h0) {
  if (c == nullptr) return shaNull;
  std::memset(c, 0, sizeof(*c));
  std::memcpy(c->Intermediate_Hash, h0, sizeof(c->Intermediate_Hash));
  return shaSuccess;
}

// Folds one full 64-byte block into the running hash. Additions wrap modulo 2^32, as the algorithm
// requires.
void process_block(SHA256Context* c) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) {
    // Bytes are read most significant first whatever the CPU's order, so 01 02 03 04 becomes
    // 0x01020304. Widening to 32 bits before the shift keeps a byte of 0x80 or more out of an
    // int's sign bit.
    w[t] = (uint32_t{c->Message_Block[t * 4]} << 24) | (uint32_t{c->Message_Block[t * 4 + 1]} << 16) |
           (uint32_t{c->Message_Block[t * 4 + 2]} << 8) | uint32_t{c->Message_Block[t * 4 + 3]};
  }
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = c->Intermediate_Hash[0], b = c->Intermediate_Hash[1], cc = c->Intermediate_Hash[2],
           d = c->Intermediate_Hash[3], e = c->Intermediate_Hash[4], f = c->Intermediate_Hash[5],
           g = c->Intermediate_Hash[6], h = c->Intermediate_Hash[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[t] + w[t];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & cc) ^ (b & cc));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = cc;
    cc = b;
    b = a;
    a = t1 + t2;
  }
  // The working values are added to the earlier hash, not stored over it, so each block's result
  // depends on those before it.
  c->Intermediate_Hash[0] += a;
  c->Intermediate_Hash[1] += b;
  c->Intermediate_Hash[2] += cc;
  c->Intermediate_Hash[3] += d;
  c->Intermediate_Hash[4] += e;
  c->Intermediate_Hash[5] += f;
  c->Intermediate_Hash[6] += g;
  c->Intermediate_Hash[7] += h;
  // The next byte then starts a new block; pad relies on this after its extra block.
  c->Message_Block_Index = 0;
}

// Adds bits to the 64-bit message length; too long a message corrupts the context.
int add_length(SHA256Context* c, uint32_t bits) {
  const uint32_t before = c->Length_Low;
  c->Length_Low += bits;
  // A sum below the old value means the low word wrapped: 0xFFFFFFF8 plus 8 gives 0, and the carry
  // goes to the high word. If that wraps to 0 too, the length no longer fits.
  if (c->Length_Low < before && ++c->Length_High == 0) c->Corrupted = shaInputTooLong;
  return c->Corrupted;
}

// Ends the message with the pad byte, zeros and the bit length in bytes 56 to 63 of the last
// block. At index 55 the pad byte still fits before the length; at index 56 it does not, so that
// block is filled with zeros and processed, and the length goes into another one. The index must
// be below 64 on entry.
void pad(SHA256Context* c, uint8_t pad_byte) {
  if (c->Message_Block_Index >= SHA256_Message_Block_Size - 8) {
    c->Message_Block[c->Message_Block_Index++] = pad_byte;
    while (c->Message_Block_Index < SHA256_Message_Block_Size) c->Message_Block[c->Message_Block_Index++] = 0;
    process_block(c);
  } else {
    c->Message_Block[c->Message_Block_Index++] = pad_byte;
  }
  while (c->Message_Block_Index < SHA256_Message_Block_Size - 8) c->Message_Block[c->Message_Block_Index++] = 0;
  for (int i = 0; i < 4; ++i) c->Message_Block[56 + i] = static_cast<uint8_t>(c->Length_High >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) c->Message_Block[60 + i] = static_cast<uint8_t>(c->Length_Low >> (24 - 8 * i));
  process_block(c);
}

}  // namespace

// Pads and marks the context as computed, after which further input is refused. Intermediate_Hash
// stays, so the digest can be read again.
void SHA224_256Finalize(SHA256Context* c, uint8_t pad_byte) {
  pad(c, pad_byte);
  std::memset(c->Message_Block, 0, sizeof(c->Message_Block));  // no message bytes left behind
  c->Length_Low = 0;
  c->Length_High = 0;
  c->Computed = 1;
}

namespace {

int result_n(SHA256Context* c, uint8_t* digest, int size) {
  if (c == nullptr || digest == nullptr) return shaNull;
  if (c->Corrupted) return c->Corrupted;
  // A whole-byte message is padded with 0x80, a single 1 bit. On a repeated call Computed is set,
  // so the hash is not padded twice.
  if (!c->Computed) SHA224_256Finalize(c, 0x80);
  // Hash words go out most significant byte first: i = 5 takes word 1 shifted right by 16, its
  // second byte. A size of 28 leaves out the last word.
  for (int i = 0; i < size; ++i) digest[i] = static_cast<uint8_t>(c->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
  return shaSuccess;
}

}  // namespace

int SHA224Reset(SHA224Context* c) { return reset(c, kH224); }
int SHA256Reset(SHA256Context* c) { return reset(c, kH256); }

int SHA256Input(SHA256Context* c, const uint8_t* bytes, unsigned int bytecount) {
  // Empty input succeeds before the other checks, even with null pointers.
  if (bytecount == 0) return shaSuccess;
  if (c == nullptr || bytes == nullptr) return shaNull;
  // Input after the result marks the context corrupted, so the digest can no longer be read until
  // a reset.
  if (c->Computed) {
    c->Corrupted = shaStateError;
    return shaStateError;
  }
  if (c->Corrupted) return c->Corrupted;
  while (bytecount-- > 0 && !c->Corrupted) {
    c->Message_Block[c->Message_Block_Index++] = *bytes++;
    // A block is processed as soon as its 64th byte arrives, so the index is back below 64 before
    // the next byte is stored.
    if (add_length(c, 8) == shaSuccess && c->Message_Block_Index == SHA256_Message_Block_Size) process_block(c);
  }
  return c->Corrupted;
}
int SHA224Input(SHA224Context* c, const uint8_t* bytes, unsigned int bytecount) {
  return SHA256Input(c, bytes, bytecount);
}

// Adds the last 1 to 7 bits of a message that does not end on a byte boundary, taken from the top
// of bits, and finalizes. It must therefore come after the last input. A count of 0 changes
// nothing and leaves the padding to the result call.
int SHA256FinalBits(SHA256Context* c, uint8_t bits, unsigned int bitcount) {
  static constexpr uint8_t kMask[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  static constexpr uint8_t kBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
  if (bitcount == 0) return shaSuccess;
  if (c == nullptr) return shaNull;
  if (c->Computed || bitcount >= 8) {
    c->Corrupted = shaStateError;
    return shaStateError;
  }
  if (c->Corrupted) return c->Corrupted;
  add_length(c, bitcount);
  // Keeps the top bits and sets the 1 bit of the padding right behind them: bits 0xB6 with a count
  // of 3 becomes 0xA0, then 0xB0.
  SHA224_256Finalize(c, static_cast<uint8_t>((bits & kMask[bitcount]) | kBit[bitcount]));
  return c->Corrupted;
}
int SHA224FinalBits(SHA224Context* c, uint8_t bits, unsigned int bitcount) {
  return SHA256FinalBits(c, bits, bitcount);
}

int SHA256Result(SHA256Context* c, uint8_t digest[SHA256HashSize]) { return result_n(c, digest, SHA256HashSize); }
int SHA224Result(SHA224Context* c, uint8_t digest[SHA224HashSize]) { return result_n(c, digest, SHA224HashSize); }

int USHAReset(USHAContext* c, SHAversion which) {
  if (c == nullptr) return shaNull;
  // The selector is stored before it is checked, so after an unsupported one the later calls
  // report shaBadParam as well.
  c->whichSha = which;
  switch (which) {
    case SHA224: return SHA224Reset(&c->ctx);
    case SHA256: return SHA256Reset(&c->ctx);
    default: return shaBadParam;
  }
}

int USHAInput(USHAContext* c, const uint8_t* bytes, unsigned int bytecount) {
  if (c == nullptr) return shaNull;
  switch (c->whichSha) {
    case SHA224: return SHA224Input(&c->ctx, bytes, bytecount);
    case SHA256: return SHA256Input(&c->ctx, bytes, bytecount);
    default: return shaBadParam;
  }
}

int USHAFinalBits(USHAContext* c, uint8_t bits, unsigned int bitcount) {
  if (c == nullptr) return shaNull;
  switch (c->whichSha) {
    case SHA224: return SHA224FinalBits(&c->ctx, bits, bitcount);
    case SHA256: return SHA256FinalBits(&c->ctx, bits, bitcount);
    default: return shaBadParam;
  }
}

int USHAResult(USHAContext* c, uint8_t digest[USHAMaxHashSize]) {
  if (c == nullptr) return shaNull;
  switch (c->whichSha) {
    case SHA224: return SHA224Result(&c->ctx, digest);
    case SHA256: return SHA256Result(&c->ctx, digest);
    default: return shaBadParam;
  }
}

int USHABlockSize(SHAversion which) {
  (void)which;
  return SHA256_Message_Block_Size;  // SHA-224 and SHA-256 share the block
}
// Selectors other than SHA224 give 32, so check the selector first, as hmacReset does.
int USHAHashSize(SHAversion which) { return which == SHA224 ? SHA224HashSize : SHA256HashSize; }
int USHAHashSizeBits(SHAversion which) { return USHAHashSize(which) * 8; }

// Prepares both keyed passes: the inner pad is hashed at once, and the outer pad waits in k_opad
// for hmacResult. A null key is accepted when key_len is 0.
int hmacReset(HMACContext* c, SHAversion which, const uint8_t* key, int key_len) {
  if (c == nullptr) return shaNull;
  if (which != SHA224 && which != SHA256) return shaBadParam;
  if (key == nullptr && key_len != 0) return shaNull;
  if (key_len < 0) return shaBadParam;
  const int block = USHABlockSize(which);
  const int hash = USHAHashSize(which);
  c->whichSha = which;
  c->hashSize = hash;
  c->blockSize = block;
  uint8_t tempkey[USHAMaxHashSize];
  // Only a key longer than the block is hashed down. With SHA-256 an 80-byte key becomes 32 bytes,
  // while one of exactly 64 is used as it is.
  if (key_len > block) {
    USHAContext t;
    int err = USHAReset(&t, which);
    if (err == shaSuccess) err = USHAInput(&t, key, static_cast<unsigned>(key_len));
    if (err == shaSuccess) err = USHAResult(&t, tempkey);
    if (err != shaSuccess) return err;
    key = tempkey;
    key_len = hash;
  }
  uint8_t k_ipad[USHA_Max_Message_Block_Size];
  for (int i = 0; i < block; ++i) {
    // Bytes beyond the key count as zero, so a 32-byte key leaves the last 32 pad bytes at 0x36
    // and 0x5c.
    const uint8_t k = i < key_len ? key[i] : 0;
    k_ipad[i] = k ^ 0x36;
    c->k_opad[i] = k ^ 0x5c;
  }
  // key may point to tempkey, so it can be cleared only once the loop has read it.
  std::memset(tempkey, 0, sizeof(tempkey));
  int err = USHAReset(&c->shaContext, which);
  if (err == shaSuccess) err = USHAInput(&c->shaContext, k_ipad, static_cast<unsigned>(block));
  std::memset(k_ipad, 0, sizeof(k_ipad));
  return err;
}

int hmacInput(HMACContext* c, const uint8_t* text, int text_len) {
  if (c == nullptr) return shaNull;
  if (text_len < 0) return shaBadParam;
  return USHAInput(&c->shaContext, text, static_cast<unsigned>(text_len));
}

int hmacFinalBits(HMACContext* c, uint8_t bits, unsigned int bitcount) {
  if (c == nullptr) return shaNull;
  return USHAFinalBits(&c->shaContext, bits, bitcount);
}

// digest first holds the inner hash, and shaContext, finished with it, is reset for the outer hash
// over k_opad and that digest. k_opad is zeroed afterwards, so another message needs hmacReset
// first.
int hmacResult(HMACContext* c, uint8_t digest[USHAMaxHashSize]) {
  if (c == nullptr || digest == nullptr) return shaNull;
  int err = USHAResult(&c->shaContext, digest);
  if (err == shaSuccess) err = USHAReset(&c->shaContext, static_cast<SHAversion>(c->whichSha));
  if (err == shaSuccess) err = USHAInput(&c->shaContext, c->k_opad, static_cast<unsigned>(c->blockSize));
  if (err == shaSuccess) err = USHAInput(&c->shaContext, digest, static_cast<unsigned>(c->hashSize));
  if (err == shaSuccess) err = USHAResult(&c->shaContext, digest);
  std::memset(c->k_opad, 0, sizeof(c->k_opad));
  return err;
}

// The first error skips the remaining steps and is returned. If reset or input fails, digest is
// not written.
int hmac(SHAversion which, const unsigned char* text, int text_len, const unsigned char* key, int key_len,
         uint8_t digest[USHAMaxHashSize]) {
  HMACContext c;
  int err = hmacReset(&c, which, key, key_len);
  if (err == shaSuccess) err = hmacInput(&c, text, text_len);
  if (err == shaSuccess) err = hmacResult(&c, digest);
  std::memset(&c, 0, sizeof(c));
  return err;
}
