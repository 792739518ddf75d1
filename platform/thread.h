// Helper threads of the platform wrappers and the kernel.
#pragma once

// Starts a detached thread running fn(arg) with every signal blocked, so that
// the daemon's signals stay with its signal thread. False when it could not
// be started.
bool hvp_thread_start_detached(void* (*fn)(void*), void* arg);
