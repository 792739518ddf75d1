// The AMP controller's HCI transport: commands and ACL data addressed to
// controller 1 go to the Wi-Fi driver (uamp_linux); its events and ACL data
// reach the protocol task's mailbox 0 as the serial transport's do for
// controller 0, and the controller's coming and going is posted there too.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Posted to the protocol task: the AMP controller went away (sub-event 0) or
// came back (1).
constexpr uint16_t BT_EVT_TO_BTU_AMP_DEV = 0x1400;
enum : uint8_t { HCISU_AMP_DEV_ABSENT = 0, HCISU_AMP_DEV_PRESENT = 1 };

// The share of the receive pools the AMP driver may never take: what it
// leaves for the BR/EDR controller's events and data.
constexpr uint16_t HCISU_AMP_EVT_RESERVE = 8;
constexpr uint16_t HCISU_AMP_ACL_RESERVE = 16;

// Largest event a pool-2 buffer carries.
constexpr uint16_t HCISU_AMP_EVT_MAX = 652;

// Open states.
enum : uint8_t { HCISU_AMP_CLOSED = 0, HCISU_AMP_OPEN = 2 };

// 1 when the port opened (the controller is reported present), else 0.
uint8_t HCISU_AmpInit();
// report: post the controller absent first.
void HCISU_AmpShutdown(uint8_t report);
uint8_t hcisu_amp_state();

// The send the transport registers (hcisu_register_amp_send): a command or
// ACL packet to the driver. The buffer is freed; 1 when all of it was handed
// over, 0 otherwise (a refused class, a frame over the limit, a failed or
// short driver request).
uint8_t hcisu_amp_write_msg(uint8_t ctrl_id, BT_HDR* p_msg);

// The receive side, from the driver's threads. 1 when the error closed an
// open transport.
uint8_t hcisu_amp_error();
void hcisu_amp_dev_present();
void hcisu_handle_amp_evt_buf(const uint8_t* p_evt, uint16_t len);
// A received ACL packet, already in its BT_HDR (owned from here).
void hcisu_handle_amp_acl_buf(BT_HDR* p_buf);
