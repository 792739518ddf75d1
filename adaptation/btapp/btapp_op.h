// The object push adaptation's contacts methods of the device-manager
// tunnel: contact cards built from the contacts database, received cards
// stored into it.
#pragma once

#include <cstdint>

// DTUN_METHOD_OP_CREATE_VCARD: builds the card file, answers with signal 78.
void btapp_op_create_vcard(const uint8_t* p_rec, uint16_t len);
// DTUN_METHOD_OP_STORE_VCARD: stores each card of the file, answering one
// signal 80 per card.
void btapp_op_store_vcard(const uint8_t* p_rec, uint16_t len);
