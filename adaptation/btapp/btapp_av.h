// The A/V adaptation: enables the A/V module, answers its callback in the
// protocol task, mails what the framework must hear to the application task
// (signal 64 there), and turns the framework's methods 24-26 into A/V calls.
// It keeps the A/V state the audio source path consults.
#pragma once

#include <cstdint>

#include "adaptation/btapp/btui_av_codec.h"
#include "profiles/av/bta_av_api.h"
#include "runtime/gki/gki.h"

// Mail of module 18 to the application task; layer-specific: the event.
constexpr uint16_t BTAPP_AV_MAIL_EVT = 0x0212;
constexpr int32_t BTAPP_AV_OPEN_NOTIFY_SECS = 2;
constexpr int32_t BTAPP_AV_OPEN_ON_RC_SECS = 3;

void btapp_av_enable(uint8_t enable);
void btui_av_init();
// The module's callback (protocol task).
void btui_av_callback(tBTA_AV_EVT event, tBTA_AV* p_data);
// Mail 0x0212 (application task); 1: the caller frees the buffer.
int BTAPP_AvHandleEvents(BT_HDR* p_msg);

// Tunnel methods (server thread): each posts its work to the protocol task.
void btapp_am_AvOpen(const uint8_t* p_rec, uint16_t len);
void btapp_am_AvDisc(const uint8_t* p_rec, uint16_t len);
void btapp_am_AvStartStop(const uint8_t* p_rec, uint16_t len);
// Protocol task.
void btapp_av_connect_device(const BD_ADDR bd_addr);
void btui_av_disc();
void btui_av_stop();

void btapp_av_start_play();
bool btui_av_is_need_reconfig();
void btui_av_reconfig();
bool isRestartOnSuspendNeeded();
void btui_av_flush_tx_q(tGKI_QUEUE* p_q);

// What the source path and the remote-control side read.
uint8_t btui_av_get_state();
void btui_av_set_state(uint8_t state);
bool btui_av_was_suspended_by_hs();
void btui_av_clear_suspended_by_hs();
// The audio stream is not open yet: an open after remote control is timed,
// an incoming one is opening, or an open notice is still held.
bool btapp_av_open_pending();
tBTA_AV_HNDL btui_av_get_audio_hndl();

// Kept for the framework's other paths, unused by this one.
uint8_t btui_av_get_pref_codec();
void btui_av_start(const char* p_path);
void btui_av_close();
void btui_av_start_timer();
void btui_av_stop_timer();
