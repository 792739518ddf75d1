// MD5 (RFC 1321): init, update over bytes, final into 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct tOBX_MD5_CTX {
  uint32_t state[4];
  uint64_t count;  // bytes so far
  uint8_t buffer[64];
};

void obx_md5_init(tOBX_MD5_CTX* p_ctx);
void obx_md5_update(tOBX_MD5_CTX* p_ctx, const uint8_t* p_data, size_t len);
void obx_md5_final(uint8_t* p_digest, tOBX_MD5_CTX* p_ctx);
