// SHA-224/SHA-256 and HMAC with the RFC 4634 calling convention, for the AMP
// key derivations. Contexts live on the caller's stack; nothing is pooled.
#pragma once

#include <cstddef>
#include <cstdint>

// Declares the contexts, sizes and calls for hashing and keyed hashing. At each layer the order is
// reset, input in as many pieces as needed, optional final bits, then result. The USHA layer
// selects SHA-224 or SHA-256 at run time, and the HMAC layer builds on it. Calls that can fail
// return one of these codes, 0 meaning success.
enum { shaSuccess = 0, shaNull = 1, shaInputTooLong = 2, shaStateError = 3, shaBadParam = 4 };

// Hash selectors; only SHA-224 and SHA-256 are built.
enum SHAversion { SHA1 = 0, SHA224 = 1, SHA256 = 2, SHA384 = 3, SHA512 = 4 };

constexpr int SHA256_Message_Block_Size = 64;
constexpr int SHA224HashSize = 28;
constexpr int SHA256HashSize = 32;
constexpr int USHAMaxHashSize = SHA256HashSize;
constexpr int USHA_Max_Message_Block_Size = SHA256_Message_Block_Size;

// SHA-224 uses this context too, with other start values and a shorter digest.
struct SHA256Context {
  uint32_t Intermediate_Hash[SHA256HashSize / 4];
  // Message length in bits, not bytes, split over two words; three bytes count as 24.
  uint32_t Length_Low;
  uint32_t Length_High;
  // Next free place in Message_Block, from 0 to 63 between successful calls.
  int_least16_t Message_Block_Index;
  uint8_t Message_Block[SHA256_Message_Block_Size];
  // Set once the padding is done; it bars more input and keeps a repeated result call from padding
  // again.
  int Computed;
  // Holds the error code that spoiled the context, 0 while there is none.
  int Corrupted;
};
using SHA224Context = SHA256Context;

// whichSha is fixed by USHAReset and directs the later calls, so a reset must come first.
struct USHAContext {
  int whichSha;
  SHA256Context ctx;
};

struct HMACContext {
  int whichSha;
  int hashSize;
  int blockSize;
  USHAContext shaContext;
  // Derived from the key and kept from hmacReset to hmacResult, which zeroes it.
  uint8_t k_opad[USHA_Max_Message_Block_Size];
};

int SHA224Reset(SHA224Context* c);
int SHA224Input(SHA224Context* c, const uint8_t* bytes, unsigned int bytecount);
int SHA224FinalBits(SHA224Context* c, uint8_t bits, unsigned int bitcount);
int SHA224Result(SHA224Context* c, uint8_t digest[SHA224HashSize]);
int SHA256Reset(SHA256Context* c);
int SHA256Input(SHA256Context* c, const uint8_t* bytes, unsigned int bytecount);
int SHA256FinalBits(SHA256Context* c, uint8_t bits, unsigned int bitcount);
int SHA256Result(SHA256Context* c, uint8_t digest[SHA256HashSize]);
// The padding and length shared by SHA-224 and SHA-256.
void SHA224_256Finalize(SHA256Context* c, uint8_t pad_byte);

int USHAReset(USHAContext* c, SHAversion which);
int USHAInput(USHAContext* c, const uint8_t* bytes, unsigned int bytecount);
int USHAFinalBits(USHAContext* c, uint8_t bits, unsigned int bitcount);
int USHAResult(USHAContext* c, uint8_t digest[USHAMaxHashSize]);
int USHABlockSize(SHAversion which);
int USHAHashSize(SHAversion which);
int USHAHashSizeBits(SHAversion which);

int hmacReset(HMACContext* c, SHAversion which, const uint8_t* key, int key_len);
int hmacInput(HMACContext* c, const uint8_t* text, int text_len);
int hmacFinalBits(HMACContext* c, uint8_t bits, unsigned int bitcount);
int hmacResult(HMACContext* c, uint8_t digest[USHAMaxHashSize]);
// One-shot HMAC; 0 on success.
int hmac(SHAversion which, const unsigned char* text, int text_len, const unsigned char* key, int key_len,
         uint8_t digest[USHAMaxHashSize]);
