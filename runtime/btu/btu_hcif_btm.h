// Connects the device manager's handlers to the HCI dispatch (btu_hcif_hooks).
#pragma once

void btu_hcif_wire_btm();
