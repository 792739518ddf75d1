// Sub-system FMTX (6) of the host bridge: command and event ids and the
// layouts both sides keep to. Parameters are in the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t {
  HVPIF_FMTX_ENABLE = 4385,             // none
  HVPIF_FMTX_DISABLE = 4386,            // none
  HVPIF_FMTX_TXPOWER = 4387,            // u8 on
  HVPIF_FMTX_TXFREQ = 4388,             // u32 frequency, 10 kHz units
  HVPIF_FMTX_CONFIG = 4389,             // u8 type, u32 value
  HVPIF_FMTX_SETMUTE = 4390,            // u8 value
  HVPIF_FMTX_INTF_NOTIF = 4391,         // u8 mask
  HVPIF_FMTX_SEARCH_BEST_CHANS = 4392,  // u8 count, u8 optimise
  HVPIF_FMTX_ABORT_SEARCH = 4393,       // none
  HVPIF_FMTX_AUDIO_CHIRP = 4394,        // u8 mode, 16 bytes (8 u16 tones)
  // RDS, which the transmitter module has and the framework needs to reach:
  HVPIF_FMTX_RDS_INIT = 4395,    // u8 mode, u16 PI, u8 PTY, u8 PS length, PS text (at most 16)
  HVPIF_FMTX_RDS_UPDATE = 4396,  // u8 type, up to 66 bytes of the update (the rest zero)
  HVPIF_FMTX_RDS_RAW = 4397,     // u16 length, that many bytes of RDS groups
};

enum : uint16_t {
  HVPIF_FMTX_ENABLE_EVT = 4625,     // status
  HVPIF_FMTX_DISABLE_EVT = 4626,    // status
  HVPIF_FMTX_POWER_EVT = 4627,      // status, u8 on
  HVPIF_FMTX_SET_FREQ_EVT = 4628,   // status, u16 frequency
  HVPIF_FMTX_CFG_EVT = 4629,        // status, u8 type
  HVPIF_FMTX_MUTE_EVT = 4630,       // status
  HVPIF_FMTX_INTF_EVT = 4631,       // status, u8 RSSI magnitude, u8 channel status
  HVPIF_FMTX_BCHNL_EVT = 4632,      // status, u16 count, 40 x u32 frequency, 40 x u32 RSSI
  HVPIF_FMTX_CHIRP_EVT = 4633,      // status
  HVPIF_FMTX_RDS_EVT = 4634,        // status, u8 module event (8 init, 9 update, 10 raw sent), u8 mode or type
};

inline constexpr size_t HVPIF_FMTX_EVT_LEN = 323;
inline constexpr size_t HVPIF_FMTX_BCHNL_EVT_LEN = 322;
inline constexpr size_t HVPIF_FMTX_MAX_CHNL = 40;
inline constexpr size_t HVPIF_FMTX_BCHNL_FREQ_AT = 3;
inline constexpr size_t HVPIF_FMTX_BCHNL_RSSI_AT = 163;
