// PLACEHOLDER until the GOEP helpers exist: the least the runtime calls, so the
// daemon links and runs. The helpers' own work replaces this file.
#pragma once

void GOEP_Init();
