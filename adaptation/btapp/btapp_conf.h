// The local Device ID records, read from the Device ID file
// (/etc/bluetooth/did.conf, "[DID]" sections).
#pragma once

// Reads records 1..3 of the file and sets each valid one as a local Device ID
// record. Called when Bluetooth is enabled.
void btapp_conf_set_local_did();
