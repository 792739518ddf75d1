// System properties stand-in: one file per key under $HVPD_ROOT/data/property/,
// shared by the daemon, the tools and the tests across processes.
#pragma once

#include <cstddef>

// The platform's limits: a key is shorter than PROP_NAME_MAX, a value shorter
// than PROP_VALUE_MAX (both counts include the terminating NUL).
constexpr size_t PROP_NAME_MAX = 32;
constexpr size_t PROP_VALUE_MAX = 92;

// Copies the value of key (or default_value when unset, or when key is not a
// valid key) into value, which holds PROP_VALUE_MAX bytes. Returns the length
// of what was copied.
int property_get(const char* key, char* value, const char* default_value);

// Sets key to value atomically. 0 on success; -1 for a bad key, a value of
// PROP_VALUE_MAX or more characters, or a failed write.
int property_set(const char* key, const char* value);

// Calls fn for every property in the store, in key order.
int property_list(void (*fn)(const char* key, const char* value, void* cookie), void* cookie);

// True when key has the platform's form: 1 to PROP_NAME_MAX-1 characters of
// letters, digits and ". _ - @ :", not starting with a dot and without "..".
bool property_key_valid(const char* key);
