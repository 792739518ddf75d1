// The device database's store: one SQLite file under the daemon's root that
// keeps the settings and the bonded peers (their link keys included) across
// restarts. The file is created exclusively with mode 0600; a link, FIFO or
// any other non-regular file at its path is refused; a file that is no
// database is kept aside as ".bad" and replaced when the store is next
// written. Keys are never logged.
#pragma once

#include "adaptation/btapp/btapp_dm_db.h"

// The store's device path (resolved under HVPD_ROOT).
#define BTUI_NV_DEVICE_DB_PATH "/data/misc/bluetoothd/devices.db"

// Fills *p_db's settings and records (slots 0..n-1) from the store. FALSE when
// there is no store yet or it cannot be read; *p_db is then left as it was.
bool btui_nv_load(tBTUI_DEVICE_DB* p_db);
// Replaces the stored settings and records with *p_db's. FALSE on failure.
bool btui_nv_save(const tBTUI_DEVICE_DB* p_db);
