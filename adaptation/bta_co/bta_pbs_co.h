// The phonebook's content side: the call-outs of the phonebook server and its
// database task "PBS", which reads the contacts database and the call log
// read-only and builds the cards and listing entries.
#pragma once

#include <cstdint>

#include "profiles/pbs/bta_pbs_api.h"

extern const tBTA_PBS_CO_IF bta_pbs_co_funcs;

// Entry of task 5 "PBS": runs the posted requests until shutdown.
void pbs_sql_task(void* p_arg);

// The contacts database, as a device path (resolved under the root); any
// thread. The default is the platform's path.
void bta_pbs_co_set_db_path(const char* p_path);

// The owner's own cards, handle 0 of the phonebook (device paths).
constexpr char BTA_PBS_OWNER_CARD_21[] = "/data/data/com.quillmor.bt.app.system/0_21.vcf";
constexpr char BTA_PBS_OWNER_CARD_30[] = "/data/data/com.quillmor.bt.app.system/0_30.vcf";

// Internal parts shared with the tests.
// A display name as N: at most five words, family;given;middle;prefix;suffix.
void bta_pbs_build_N_field(const char* p_name, char* p_out, uint16_t out_len);
// Repository kind, and the card index of a vCard pull (-1 otherwise); false
// when the path names no repository.
bool bta_pbs_is_valid_path(const char* p_path, tBTA_PBS_OPER oper, tBTA_PBS_OBJ_TYPE* p_kind, int32_t* p_index);
