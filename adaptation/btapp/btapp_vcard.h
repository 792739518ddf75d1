// The contacts store: received vCards into the phone's contacts database, and
// contacts out as vCard 2.1 files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "profiles/op/bta_op_vcard.h"

struct sqlite3;

constexpr size_t BTAPP_VCARD_OBJ_LEN = 8224;
constexpr size_t BTAPP_VCARD_VALUE_LEN = 7168;
constexpr uint8_t BTAPP_VCARD_MAX_PROPS = 25;
constexpr size_t BTAPP_VCARD_NAME_LEN = 513;

// Table sets.
enum : uint8_t { BTAPP_VCARD_SET_PHONE = 0, BTAPP_VCARD_SET_SIM = 1, BTAPP_VCARD_SET_PROFILE = 2 };

// Duplicate policies.
enum : uint8_t { BTAPP_VCARD_DUP_REFUSE = 0, BTAPP_VCARD_DUP_ADD = 1, BTAPP_VCARD_DUP_REPLACE = 2 };

// Store status.
enum : uint8_t {
  BTAPP_VCARD_STORE_FAILED = 0,
  BTAPP_VCARD_STORED = 1,
  BTAPP_VCARD_DUPLICATE = 2,     // policy 0: a person of that name exists, nothing stored
  BTAPP_VCARD_STORED_ADDED = 3,  // policy 1
  BTAPP_VCARD_STORED_REPLACED = 4,
};

struct tBTAPP_VCARD_STORE_RESULT {
  uint8_t dup_policy = 0;
  uint8_t dup_found = 0;
  uint32_t dup_row_id = 0;
  uint32_t new_row_id = 0;
  char display_name[BTAPP_VCARD_NAME_LEN] = "";
  uint8_t status = 0;
};

// Stores the card in the file (a device path) under the duplicate policy.
// The result stays valid until the next call.
const tBTAPP_VCARD_STORE_RESULT* btapp_vcard_store_vcard(const char* p_path, uint8_t dup_policy);

// Builds a vCard 2.1 file at p_path (a device path) for the reference:
// "obex://fdn/NUMBER;NAME", or ".../<people table>/<row id>". 1 on success.
int btapp_vcard_build_vcard(const char* p_ref, const char* p_path);

// Reads a contact of the set and builds a 2.1 card into p_buf (*p_len: its
// size on entry, the card's length on return). A null db opens and closes
// the contacts database; a given one stays open.
tBTA_OP_STATUS btapp_vcard_read_contact_entry(sqlite3* db, uint8_t set, uint32_t row_id, uint8_t* p_buf,
                                              uint16_t* p_len);

// Writes the parsed properties of the working record as a new contact.
uint8_t btapp_vcard_write_contact_info();

// N (family;given;additional;prefix;suffix) from a plain name; out of out_len.
void btapp_vcard_build_N_field(const char* p_name, char* p_out, size_t out_len);
