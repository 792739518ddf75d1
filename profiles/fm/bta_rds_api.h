// RDS/RBDS decoder: 3-byte blocks from the FM core's RDS buffer into groups,
// and groups into the station's items, each handed to the registered
// callback. Alternate-frequency lists and other networks' items are decoded
// here too. Every text is written inside its buffer and kept terminated,
// whatever the group sequence.
#pragma once

#include <array>
#include <cstdint>

constexpr int BTA_RDS_AF_MAX = 25;
constexpr int BTA_RDS_RT_LEN = 64;
constexpr int BTA_RDS_ODA_MAX = 10;
constexpr int BTA_RDS_RTP_TAGS = 6;

enum : uint8_t {
  BTA_RDS_REG_EVT = 0,
  BTA_RDS_PI_EVT = 1,
  BTA_RDS_TPY_EVT = 2,
  BTA_RDS_TP_EVT = 3,
  BTA_RDS_DI_EVT = 4,
  BTA_RDS_MS_EVT = 5,
  BTA_RDS_AF_EVT = 6,
  BTA_RDS_PS_EVT = 7,
  BTA_RDS_TPYN_EVT = 8,
  BTA_RDS_RT_EVT = 9,
  BTA_RDS_PIN_EVT = 10,
  BTA_RDS_CT_EVT = 11,
  BTA_RDS_ODA_EVT = 12,
  BTA_RDS_TDC_EVT = 13,
  BTA_RDS_EWS_EVT = 14,
  BTA_RDS_SLC_EVT = 15,
  BTA_RDS_CODE_TBL_EVT = 16,
  BTA_RDS_EON_EVT = 17,
  BTA_RDS_TMC_EVT = 18,
  BTA_RDS_RTP_EVT = 19,
  BTA_RDS_STATS_EVT = 20,
};

// Alternate-frequency block (96 bytes); its first 78 bytes are the list in
// the form the FM module's AF record carries.
struct tBTA_RDS_AF_BLK {
  uint16_t num_af;
  uint8_t af_type[BTA_RDS_AF_MAX];  // 1 FM, 2 LF, 3 MF
  uint16_t af_list[BTA_RDS_AF_MAX];  // FM in 10 kHz units, LF/MF in kHz
  uint8_t method;                    // 0 unknown, 1 A, 2 B
  uint16_t tn_freq;
  uint16_t num_hdr;
  uint16_t sample_len;
  uint8_t af_ready;
  uint8_t method_cnt;
  uint8_t sample[4];
  uint8_t cur_idx;
  uint8_t lfmf;
  uint8_t pre_mature;
};
static_assert(sizeof(tBTA_RDS_AF_BLK) == 96);

struct tBTA_RDS_PTY {
  uint8_t pty;
  const char* p_name;
};
struct tBTA_RDS_RT {
  const char* p_text;
  uint8_t g_type;
  uint8_t complete;
};
struct tBTA_RDS_PIN {
  uint8_t day, hour, minute;
};
struct tBTA_RDS_CT {
  uint32_t mjd;
  uint8_t hour, minute, sign, offset;
};
// Event 12/18: for a 3A announcement {aid, 0x3A, blk_c}; for an application
// group every field.
struct tBTA_RDS_ODA {
  uint16_t aid;
  uint8_t g_type;
  uint8_t b_bits;
  uint16_t blk_c;
  uint16_t blk_d;
};
struct tBTA_RDS_TDC {
  uint8_t chnl;
  uint8_t len;
  uint8_t data[4];
};
struct tBTA_RDS_EWS {
  uint8_t b_bits;
  uint16_t blk_c;
  uint16_t blk_d;
};
// Variant 0 carries paging and ECC, the others data.
struct tBTA_RDS_SLC {
  uint8_t variant;
  uint16_t data;
  uint8_t paging;
  uint8_t ecc;
};
struct tBTA_RDS_RTP_TAG {
  uint8_t content_type, start, len;
};
struct tBTA_RDS_RTP {
  uint8_t running;
  uint8_t toggle;
  uint8_t tag_cnt;
  tBTA_RDS_RTP_TAG tags[BTA_RDS_RTP_TAGS];
};
struct tBTA_RDS_STATS {
  uint32_t cnt[4];  // blocks by error level 0..3
};

enum : uint8_t {
  BTA_RDS_EON_PS = 0,
  BTA_RDS_EON_AF = 1,
  BTA_RDS_EON_MF = 2,
  BTA_RDS_EON_PIN = 3,
  BTA_RDS_EON_PTY = 4,
  BTA_RDS_EON_TA = 5,
  BTA_RDS_EON_TPTA = 6,
  BTA_RDS_EON_LINK = 7,
};
struct tBTA_RDS_EON {
  uint16_t pi;
  uint8_t type;
  union {
    const char* p_ps;
    uint8_t af[80];
    struct {
      uint16_t tn_freq, mapped;
    } mf;
    tBTA_RDS_PIN pin;
    const char* p_pty;
    uint8_t ta;
    uint8_t tp_ta;
    struct {
      uint8_t la, eg, ils, lsn_hi, lsn_lo;
    } link;
  };
};

union tBTA_RDS {
  uint8_t status;
  uint16_t pi;
  tBTA_RDS_PTY pty;
  uint8_t tp_ta;
  uint8_t di;
  uint8_t ms;
  const tBTA_RDS_AF_BLK* p_af;
  const char* p_ps;
  const char* p_ptyn;
  tBTA_RDS_RT rt;
  tBTA_RDS_PIN pin;
  tBTA_RDS_CT ct;
  tBTA_RDS_ODA oda;
  tBTA_RDS_TDC tdc;
  tBTA_RDS_EWS ews;
  tBTA_RDS_SLC slc;
  uint8_t code_tbl;  // the callback may set 3 to have the block kept as text
  tBTA_RDS_EON eon;
  tBTA_RDS_RTP rtp;
  tBTA_RDS_STATS stats;
};

using tBTA_RDS_CBACK = void(uint8_t event, tBTA_RDS* p_data, uint8_t app_id);

struct tBTA_RDS_ODA_ENTRY {
  uint16_t aid;
  uint8_t g_type;
};

struct tBTA_RDS_CB {
  uint32_t mask;
  tBTA_RDS_CBACK* p_cback;
  uint8_t app_id;
  uint8_t rds_mode;  // 0 RDS, 1 RBDS
  uint8_t result;
  uint8_t code_tbl;
  uint8_t pi_cnt, pty_cnt, tp_cnt, di_cnt, ms_cnt;
  uint16_t pi;
  uint8_t pty;
  uint8_t tp_ta;
  uint8_t di;
  uint8_t di_flag;
  tBTA_RDS_PIN pin;
  tBTA_RDS_CT ct;
  char rt[BTA_RDS_RT_LEN + 1];
  uint8_t rt_qlt[BTA_RDS_RT_LEN / 2];
  uint8_t rt_ab;
  uint32_t rt_flag;
  uint8_t ptyn_flag;
  char ptyn[9];
  char ps[9];
  uint8_t ps_flag;
  uint8_t ps_gtype;
  tBTA_RDS_AF_BLK af;
  uint8_t left_over[24];
  uint8_t left_len;
  uint8_t ms;
  tBTA_RDS_ODA_ENTRY oda[BTA_RDS_ODA_MAX];
  // Other networks.
  char eon_ps[9];
  uint16_t eon_pi_14a;
  uint16_t eon_pi_14b;
  tBTA_RDS_AF_BLK eon_af;
  uint8_t eon_tp_ta;
  uint8_t eon_tp_cnt;
  tBTA_RDS_RTP rtp;
  uint32_t blk_cnt[4];
};
extern tBTA_RDS_CB bta_rds_cb;

// The 32 programme type names, RDS and RBDS columns, 8 characters each.
extern const std::array<const char*, 64> ptystr;

void BTA_FmRDSInitDecoder();
uint8_t BTA_FmRDSRegister(uint8_t rds_mode, uint32_t mask, tBTA_RDS_CBACK* p_cback, uint8_t app_id);
uint8_t BTA_FmRDSResetDecoder(uint8_t app_id);
uint8_t BTA_FmRDSDecode(uint8_t app_id, const uint8_t* p_data, uint16_t len);
void BTA_FMPrintAFstatus();

// Frequency of an AF code: FM 8750 + 10 x code (type 1); with the LF/MF
// flag, LF 144 + 9 x code kHz below 16 (type 2), else MF 387 + 9 x code kHz.
uint16_t bta_fm_rds_get_af_freq(uint8_t code, uint8_t lfmf, uint8_t* p_type);

// Copies an RDS text for the framework: at most n bytes, stopping at the
// first 0, each byte outside printable ASCII turned into a blank, and always
// terminated (dst holds n + 1 bytes).
void bta_rds_printable(char* dst, const char* src, int n);

// One group: the descriptors and 16-bit values of blocks A to D.
struct tBTA_RDS_GRP {
  uint8_t d[4];
  uint16_t v[4];
  uint8_t hi(int i) const { return static_cast<uint8_t>(v[i] >> 8); }
  uint8_t lo(int i) const { return static_cast<uint8_t>(v[i] & 0xFF); }
};

// Alternate-frequency and other-network groups (0A block C, 14A, 14B).
void bta_rds_read_af(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g);
void bta_rds_read_eon(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g);
void bta_rds_read_eon_ta(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g);
// Reports an event to the registered callback when its mask bit is set
// (bit < 0: always).
void bta_rds_report(tBTA_RDS_CB* p_cb, uint8_t event, int bit, tBTA_RDS* p_data);
// Decodes one AF code pair by method A into blk (also used for other networks).
void bta_rds_decode_af_a(tBTA_RDS_AF_BLK* p_blk, uint8_t b1, uint8_t b2);
void bta_rds_decode_af_b(tBTA_RDS_AF_BLK* p_blk, uint8_t b1, uint8_t b2);
void bta_rds_deduce_method(tBTA_RDS_AF_BLK* p_blk, uint8_t b1, uint8_t b2);

// Block id (descriptor bits 4-7) and error level (bits 2-3).
constexpr uint8_t BTA_RDS_BLK_A = 0x00, BTA_RDS_BLK_B = 0x10, BTA_RDS_BLK_C = 0x20, BTA_RDS_BLK_D = 0x30,
                  BTA_RDS_BLK_CP = 0x40;
inline uint8_t bta_rds_blk_level(uint8_t desc) { return static_cast<uint8_t>((desc >> 2) & 3); }
// True when the block has id `id` and an error level of at most n.
inline bool bta_rds_blk_quality(uint8_t id, uint8_t desc, uint8_t n) {
  return (desc & 0xF0) == id && bta_rds_blk_level(desc) <= n;
}
