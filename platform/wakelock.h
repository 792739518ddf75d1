// Wake-lock stand-in: writes the lock name to the platform's sysfs files
// $HVPD_ROOT/sys/power/wake_lock and wake_unlock.
#pragma once

enum { PARTIAL_WAKE_LOCK = 1 };

// 0 on success, -1 when the file cannot be written.
int acquire_wake_lock(int lock, const char* id);
int release_wake_lock(const char* id);
