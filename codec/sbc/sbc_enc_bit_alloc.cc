// Bit allocation of the SBC frame syntax: a decoder repeats it from the scale
// factors and the bitpool, so it must match the frame syntax bit for bit.
#include "codec/sbc/sbc_enc_int.h"

const int16_t sbc_enc_as16Offset4[4][4] = {{-1, 0, 0, 0}, {-2, 0, 0, 1}, {-2, 0, 0, 1}, {-2, 0, 0, 1}};
const int16_t sbc_enc_as16Offset8[4][8] = {
    {-2, 0, 0, 0, 0, 0, 0, 1}, {-3, 0, 0, 0, 0, 0, 1, 2}, {-4, 0, 0, 0, 0, 0, 1, 2}, {-4, 0, 0, 0, 0, 0, 1, 2}};

namespace {

// Bit need of nsb subbands from their scale factors; returns the largest.
int bit_need(const SBC_ENC_PARAMS* p, const int16_t* sf, int16_t* need, int nsb) {
  int max_need = 0;
  const int fs = p->s16SamplingFreq > SBC_sf48000 ? SBC_sf48000 : (p->s16SamplingFreq < 0 ? 0 : p->s16SamplingFreq);
  const int16_t* offset = nsb == 4 ? sbc_enc_as16Offset4[fs] : sbc_enc_as16Offset8[fs];
  const bool snr = p->s16AllocationMethod == SBC_SNR;
  // Without branches: which way each subband goes is as good as random.
  for (int sb = 0; sb < nsb; ++sb) {
    const int loudness = sf[sb] - offset[sb];
    int n = loudness > 0 ? loudness >> 1 : loudness;
    n = sf[sb] == 0 ? -5 : n;
    n = snr ? sf[sb] : n;
    need[sb] = static_cast<int16_t>(n);
    max_need = n > max_need ? n : max_need;
  }
  return max_need;
}

// The bit-slice search and the two passes over `count` (bit need, bits)
// entries given in the order the passes visit them.
void allocate(const int16_t* need, int16_t* bits, const int* order, int count, int max_need, int bitpool) {
  // The slice count at bitslice b is 2 per need of b + 1 and 1 per need in
  // b + 2 .. b + 15; with a histogram of the needs each step down is O(1).
  // Needs lie in -5 .. 15; the histogram covers every index the window visits.
  constexpr int kBase = 40;
  // Bytes (counts are at most 16), so that clearing it is a few stores.
  uint8_t hist[kBase + 32] = {};
  for (int k = 0; k < count; ++k) ++hist[kBase + need[k]];
  int bitcount = 0;
  int slicecount = 0;
  int bitslice = max_need + 1;
  // Needs in bitslice + 2 .. bitslice + 15; none above max_need to begin with.
  int window = 0;
  do {
    --bitslice;
    bitcount += slicecount;
    window += hist[kBase + bitslice + 2] - hist[kBase + bitslice + 16];
    slicecount = 2 * hist[kBase + bitslice + 1] + window;
  } while (bitcount + slicecount < bitpool && bitslice > 2 - kBase);
  if (bitcount + slicecount == bitpool) {
    bitcount += slicecount;
    --bitslice;
  }

  for (int k = 0; k < count; ++k) {
    const int b = need[k] - bitslice;
    bits[k] = static_cast<int16_t>(need[k] < bitslice + 2 ? 0 : (b < 16 ? b : 16));
  }

  // Both passes without branches on the data (they are as good as random):
  // a step that the spent bitpool stops changes nothing.
  for (int i = 0; i < count; ++i) {
    const int k = order[i];
    const int b = bits[k];
    const bool more = bitcount < bitpool;
    const bool grow = more && b >= 2 && b < 16;
    const bool start = more && !(b >= 2 && b < 16) && need[k] == bitslice + 1 && bitpool > bitcount + 1;
    bits[k] = static_cast<int16_t>(grow ? b + 1 : (start ? 2 : b));
    bitcount += grow ? 1 : (start ? 2 : 0);
  }
  for (int i = 0; i < count; ++i) {
    const int k = order[i];
    const bool grow = bitcount < bitpool && bits[k] < 16;
    bits[k] = static_cast<int16_t>(bits[k] + (grow ? 1 : 0));
    bitcount += grow ? 1 : 0;
  }
}

constexpr int kMonoOrder[8] = {0, 1, 2, 3, 4, 5, 6, 7};
// Stereo passes visit channel 0 before channel 1 within each subband.
constexpr int kSteOrder8[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
constexpr int kSteOrder4[8] = {0, 4, 1, 5, 2, 6, 3, 7};

}  // namespace

void sbc_enc_bit_alloc_mono(SBC_ENC_PARAMS* p) {
  const int nsb = p->s16NumOfSubBands;
  for (int ch = 0; ch < p->s16NumOfChannels; ++ch) {
    int16_t* need = p->as16BitNeed + ch * nsb;
    const int max_need = bit_need(p, p->as16ScaleFactor + ch * nsb, need, nsb);
    allocate(need, p->as16Bits + ch * nsb, kMonoOrder, nsb, max_need, p->u16BitPool);
  }
}

void sbc_enc_bit_alloc_ste(SBC_ENC_PARAMS* p) {
  const int nsb = p->s16NumOfSubBands;
  int max_need = 0;
  for (int ch = 0; ch < 2; ++ch) {
    const int m = bit_need(p, p->as16ScaleFactor + ch * nsb, p->as16BitNeed + ch * nsb, nsb);
    if (m > max_need) max_need = m;
  }
  allocate(p->as16BitNeed, p->as16Bits, nsb == 4 ? kSteOrder4 : kSteOrder8, 2 * nsb, max_need, p->u16BitPool);
}
