// The HCI command queue and its flow control: per controller a transmit
// queue, the copies of the commands awaiting completion, the command window
// (the controller's Num_HCI_Command_Packets credit) and the 8-second guard.
// The completions that move the window are decoded by the dispatcher
// (runtime/btu/dispatch/btu_task.h).
#pragma once

#include <cstdint>

#include "runtime/btu/btu.h"
#include "runtime/gki/bt_types.h"
#include "runtime/hci/hcimsgs.h"

// Clears the command blocks of both controllers: empty queues, window 1,
// timer entries out of any list; the HCI command builders then hand their
// buffers here. Part of the protocol task's initialisation.
void btu_hcif_init();

// Queues the command buffer for controller `controller_id` and sends what the
// command window allows; with no buffer only sends what is queued. Takes the
// buffer over. Runs in the protocol task.
void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR* p_buf);
// Controller 0: closes its command window and frees every queued and awaiting command.
void btu_hcif_flush_cmd_queue();

// The device manager's "is controller `controller_id` being reset?": a closed
// window still lets the reset out. None registered: no.
using tBTU_RESET_WAIT_CBACK = BOOLEAN (*)(uint8_t controller_id);
void btu_hcif_register_reset_wait(tBTU_RESET_WAIT_CBACK p_cback);

// Results of the GPS consolidation (what to do with the command in hand).
enum : uint8_t {
  BTU_GPS_NOTHING_TO_SEND = 0,  // used up or freed; go on with the next command
  BTU_GPS_PARKED = 1,           // parked in the transmit queue; stop sending
  BTU_GPS_SEND = 2,             // send the command now in the pointer
};
// The GPS tunnel's consolidation of queued GPS commands, asked before each
// command goes out. None registered: every command is sent as it is.
using tBTU_GPS_CBACK = uint8_t (*)(BT_HDR** pp_buf, tGKI_QUEUE* p_xmit_q);
void btu_hcif_register_gps(tBTU_GPS_CBACK p_cback);
