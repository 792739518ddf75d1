/*
 * Decodes the parameters of HCI commands, command return values and events from tables rather than
 * one routine per packet. Field arrays list the parameters in wire order as label, kind and
 * argument; three tables sorted by code tie an opcode or event code to such an array. A caller
 * finds a row with one of the hcidisp_find functions and passes it, with a bounded reader, to
 * HCIDispLayout, which sends the fields one by one through field() to the formatters of hci_fmt.h.
 * Earlier numeric values are kept during the walk, so that counts, key lengths and page numbers
 * can steer later fields.
 */
#include "decoders/hci_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "decoders/hci_fmt.h"

namespace {

// clang-format off
constexpr tHCIDISP_FIELD kCmd_0401[] = {{"LAP", K_LAP, 0}, {"Inquiry Length (units 1.28 secs)", K_U8, 0}, {"Number of Responses", K_U8, 0}};
// A field's third member is 0 unless its kind takes an argument. The order here is the wire order,
// so the maximum period comes before the minimum, and the five fields take 2 + 2 + 3 + 1 + 1 = 9
// bytes. Values are printed raw: an inquiry length of 8 shows as 8 and means 10.24 seconds.
constexpr tHCIDISP_FIELD kCmd_0403[] = {{"Max Period Length (units 1.28 secs)", K_U16, 0}, {"Min Period Length (units 1.28 secs)", K_U16, 0}, {"LAP", K_LAP, 0}, {"Inquiry Length (units 1.28 secs)", K_U8, 0}, {"Number of Responses", K_U8, 0}};
// K_ACL prints the 16-bit packet type mask with the names of its set bits. The label of the fourth
// field carries both meanings of that byte, since it depends on the Bluetooth version of the
// controller. The parameters add up to 6 + 2 + 1 + 1 + 2 + 1 = 13 bytes.
constexpr tHCIDISP_FIELD kCmd_0405[] = {{"BD_ADDR of remote device", K_ADDR, 0}, {"Packet Types Supported", K_ACL, 0}, {"Page Scan Repetition Mode", K_U8, 0}, {"Page Scan Mode(BT1.1) / Reserved(BT1.2)", K_U8, 0}, {"Clock Offset", K_U16, 0}, {"Allow Role Switch", K_U8, 0}};
// The reason is a plain number here. The disconnection event 0x05 uses K_DISC_REASON for its
// reason instead, which adds a line with the name.
constexpr tHCIDISP_FIELD kCmd_0406[] = {{"Connection Handle", K_U16, 0}, {"Reason", K_U8, 0}};
// K_ACL also serves this SCO command, because HCIDispPktType switches to the SCO names when an HV
// bit is set in the mask.
constexpr tHCIDISP_FIELD kCmd_0407[] = {{"Connection Handle", K_U16, 0}, {"Packet Type", K_ACL, 0}};
constexpr tHCIDISP_FIELD kCmd_0408[] = {{"BD_ADDR of remote device", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kCmd_0409[] = {{"BD_ADDR of remote device", K_ADDR, 0}, {"Role (0 = master, 1 = slave)", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_040A[] = {{"BD_ADDR of remote device", K_ADDR, 0}, {"Reason", K_U8, 0}};
// K_SECRET16 prints the label and steps over the 16 key bytes without showing them. Changing the
// kind to one of the byte dumps would put link keys in the log.
constexpr tHCIDISP_FIELD kCmd_040B[] = {{"BD_ADDR of link key device", K_ADDR, 0}, {"Link Key", K_SECRET16, 0}};
constexpr tHCIDISP_FIELD kCmd_040C[] = {{"BD_ADDR of link key device", K_ADDR, 0}};
// The PIN field is 16 bytes on the wire whatever the PIN length says, so the fixed-size secret
// kind is used and the length is just printed. A 4-digit PIN still gives 6 + 1 + 16 = 23 bytes.
constexpr tHCIDISP_FIELD kCmd_040D[] = {{"BD_ADDR of pin code device", K_ADDR, 0}, {"PIN Length", K_U8, 0}, {"PIN Code", K_SECRET16, 0}};
constexpr tHCIDISP_FIELD kCmd_040E[] = {{"BD_ADDR of pin code device", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kCmd_040F[] = {{"Connection Handle", K_U16, 0}, {"Packet Type", K_ACL, 0}};
constexpr tHCIDISP_FIELD kCmd_0411[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0413[] = {{"Connection Handle", K_U16, 0}, {"Encryption Enable", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0415[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0417[] = {{"Key Flag", K_U8, 0}};
// Ends with the same page scan and clock offset fields as the create connection command, but has
// no packet types or role switch: 6 + 1 + 1 + 2 = 10 bytes.
constexpr tHCIDISP_FIELD kCmd_0419[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Page Scan Repetition Mode", K_U8, 0}, {"Page Scan Mode(BT1.1) / Reserved(BT1.2)", K_U8, 0}, {"Clock Offset", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_041A[] = {{"BD_ADDR of remote", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kCmd_041B[] = {{"Connection Handle", K_U16, 0}};
// The page asked for is a plain number here; the features themselves arrive in event 0x23, whose
// layout uses the page number to choose the bit names.
constexpr tHCIDISP_FIELD kCmd_041C[] = {{"Connection Handle", K_U16, 0}, {"Page Number", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_041D[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_041F[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0420[] = {{"Connection Handle", K_U16, 0}};
// K_ESCO is needed for the packet types because the bits of a synchronous connection mask differ
// from those of the ACL mask that K_ACL names. The fields take 2 + 4 + 4 + 2 + 2 + 1 + 2 = 17
// bytes.
constexpr tHCIDISP_FIELD kCmd_0428[] = {{"Connection Handle", K_U16, 0}, {"Transmit Bandwidth", K_U32, 0}, {"Receive Bandwidth", K_U32, 0}, {"Maximum Latency", K_U16, 0}, {"Voice Settings", K_U16, 0}, {"Retransmission Effort", K_U8, 0}, {"Packet Types", K_ESCO, 0}};
// Starts with the 6-byte address where the setup command has a 2-byte handle, since the connection
// being accepted has no handle yet. That makes 21 bytes instead of 17.
constexpr tHCIDISP_FIELD kCmd_0429[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Transmit Bandwidth", K_U32, 0}, {"Receive Bandwidth", K_U32, 0}, {"Maximum Latency", K_U16, 0}, {"Content Format", K_U16, 0}, {"Retransmission Effort", K_U8, 0}, {"Packet Types", K_ESCO, 0}};
constexpr tHCIDISP_FIELD kCmd_042A[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Reason", K_U8, 0}};
// K_IOCAP and K_MITM print a name next to the number, while the out-of-band flag between them is a
// bare byte. Event 0x32 carries the same four fields for the remote side.
constexpr tHCIDISP_FIELD kCmd_042B[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"IO Capability", K_IOCAP, 0}, {"OOB Data Present Flag", K_U8, 0}, {"MITM Protection Flag", K_MITM, 0}};
constexpr tHCIDISP_FIELD kCmd_042C[] = {{"BD_ADDR of remote", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kCmd_042D[] = {{"BD_ADDR of remote", K_ADDR, 0}};
// The numeric value is the passkey typed by the user, so its 4 bytes are stepped over and just the
// label is printed.
constexpr tHCIDISP_FIELD kCmd_042E[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Numeric Value", K_SECRET4, 0}};
constexpr tHCIDISP_FIELD kCmd_042F[] = {{"BD_ADDR of remote", K_ADDR, 0}};
// Hash and randomizer are both pairing secrets and print as labels. They are still consumed in
// full, 6 + 16 + 16 = 38 bytes in total, so the reader ends where the parameters end.
constexpr tHCIDISP_FIELD kCmd_0430[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Hash C", K_SECRET16, 0}, {"Randomizer R", K_SECRET16, 0}};
constexpr tHCIDISP_FIELD kCmd_0433[] = {{"BD_ADDR of remote", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kCmd_0434[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Reason", K_U8, 0}};
// The argument 1 of K_SECRET_REF is the index of Link Key Length in this array, not a byte count.
// With a length byte of 32 the formatter steps over 32 key bytes. A field inserted before the
// length would shift its index, and the argument would have to change with it.
constexpr tHCIDISP_FIELD kCmd_0435[] = {{"Physical Link Handle", K_U8, 0}, {"Link Key Length", K_U8, 0}, {"Link Key Type", K_U8, 0}, {"Link Key", K_SECRET_REF, 1}};
// Same shape as the create command, with the same dependence of the key field on index 1.
constexpr tHCIDISP_FIELD kCmd_0436[] = {{"Physical Link Handle", K_U8, 0}, {"Link Key Length", K_U8, 0}, {"Link Key Type", K_U8, 0}, {"Link Key", K_SECRET_REF, 1}};
constexpr tHCIDISP_FIELD kCmd_0437[] = {{"Physical Link Handle", K_U8, 0}, {"Reason", K_U8, 0}};
// The flow spec kinds take no label, hence nullptr; their formatter gets a direction instead and
// writes its own labels. Two specs of 16 bytes after the handle make 33 bytes, transmit first.
constexpr tHCIDISP_FIELD kCmd_0438[] = {{"Physical Link Handle", K_U8, 0}, {nullptr, K_TXFLOW, 0}, {nullptr, K_RXFLOW, 0}};
constexpr tHCIDISP_FIELD kCmd_0439[] = {{"Physical Link Handle", K_U8, 0}, {nullptr, K_TXFLOW, 0}, {nullptr, K_RXFLOW, 0}};
constexpr tHCIDISP_FIELD kCmd_043A[] = {{"Logical Link Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_043B[] = {{"Physical Link Handle", K_U8, 0}, {"TX Flow Spec ID", K_U8, 0}};
// Takes a 2-byte handle where the create and accept commands take a 1-byte physical link handle,
// so the two flow specs start one byte later.
constexpr tHCIDISP_FIELD kCmd_043C[] = {{"Connection/Logical Link Handle", K_U16, 0}, {nullptr, K_TXFLOW, 0}, {nullptr, K_RXFLOW, 0}};
constexpr tHCIDISP_FIELD kCmd_0801[] = {{"Connection Handle", K_U16, 0}, {"Max Interval", K_U16, 0}, {"Min Interval", K_U16, 0}};
// Intervals, attempt and timeout are shown in slots without conversion: 800 slots of 625us are 500
// ms. The maximum interval precedes the minimum.
constexpr tHCIDISP_FIELD kCmd_0803[] = {{"Connection Handle", K_U16, 0}, {"Max Interval", K_U16, 0}, {"Min Interval", K_U16, 0}, {"Attempt (in 625us slots)", K_U16, 0}, {"Timeout (in 625us slots)", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0804[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0805[] = {{"Connection Handle", K_U16, 0}, {"Beacon Max Interval", K_U16, 0}, {"Beacon Min Interval", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0806[] = {{"Connection Handle", K_U16, 0}};
// Four 32-bit values follow the 4 bytes of handle, flags and service type, 20 bytes in total.
// Event 0x0D repeats these fields after a status.
constexpr tHCIDISP_FIELD kCmd_0807[] = {{"Connection Handle", K_U16, 0}, {"Flags (reserved)", K_U8, 0}, {"Service Type", K_U8, 0}, {"Token Rate", K_U32, 0}, {"Peak Bandwidth", K_U32, 0}, {"Latency", K_U32, 0}, {"Delay Variation", K_U32, 0}};
constexpr tHCIDISP_FIELD kCmd_0809[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_080B[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Role (0 = master, 1 = slave)", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_080C[] = {{"Connection Handle", K_U16, 0}};
// K_POLICY prints the 16-bit mask and then one continuation line per mode bit, so this one field
// can produce several log lines.
constexpr tHCIDISP_FIELD kCmd_080D[] = {{"Connection Handle", K_U16, 0}, {"Link Policy Settings", K_POLICY, 0}};
constexpr tHCIDISP_FIELD kCmd_080F[] = {{"Default Link Policy Settings", K_POLICY, 0}};
// Close to the QoS setup layout but not interchangeable with it: a flow direction byte comes
// before the service type, and the second 32-bit value is the bucket size. The total is 21 bytes
// against 20.
constexpr tHCIDISP_FIELD kCmd_0810[] = {{"Connection Handle", K_U16, 0}, {"Flags (reserved)", K_U8, 0}, {"Flow Direction", K_U8, 0}, {"Service Type", K_U8, 0}, {"Token Rate", K_U32, 0}, {"Token Bucket Size", K_U32, 0}, {"Peak Bandwidth", K_U32, 0}, {"Access Latency", K_U32, 0}};
constexpr tHCIDISP_FIELD kCmd_0811[] = {{"Connection Handle", K_U16, 0}, {"Max Latency", K_U16, 0}, {"Min Remote Timeout", K_U16, 0}, {"Min Local Timeout", K_U16, 0}};
// The mask is sent lowest byte first, and K_REV8 prints it last byte first so that it reads like
// one 64-bit number. A mask with just its first wire byte set to FF is shown with the FF at the
// right end.
constexpr tHCIDISP_FIELD kCmd_0C01[] = {{"Event Mask", K_REV8, 0}};
// The condition bytes depend on the filter type and condition type that precede them, which a
// fixed field list cannot express. The whole parameter block is therefore one field, handed to
// HCIDispEvtFilter, and needs no label.
constexpr tHCIDISP_FIELD kCmd_0C05[] = {{nullptr, K_FILTER, 0}};
constexpr tHCIDISP_FIELD kCmd_0C08[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C0A[] = {{"Pin Type (0 = variable, 1 = fixed)", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C0D[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Read All FLag (1 = all)", K_U8, 0}};
// K_GROUP says that the next 2 fields repeat, as many times as the field directly before it
// counts. For a count of 2 the lines are address 1, key 1, address 2, key 2, and the size is 1 + 2
// * 22 = 45 bytes. The %d in a label becomes the repeat number, starting at 1.
constexpr tHCIDISP_FIELD kCmd_0C11[] = {{"Num Keys", K_COUNT, 0}, {nullptr, K_GROUP, 2}, {"BD Addr [%d]", K_ADDR, 0}, {"Link Key[%d]", K_SECRET16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C12[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Delete All Flag (1 = all)", K_U8, 0}};
// K_NAME stands for a 248-byte field on the wire even for a short name; the text shown ends at the
// first NUL.
constexpr tHCIDISP_FIELD kCmd_0C13[] = {{"Local Name", K_NAME, 0}};
// The raw count of 625us units is printed: 0x2000 shows as 8192, which is 5.12 seconds.
constexpr tHCIDISP_FIELD kCmd_0C16[] = {{"Timeout (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C18[] = {{"Timeout (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C1A[] = {{"Scan Enable", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C1C[] = {{"Page Scan Interval (625us units)", K_U16, 0}, {"Page Scan Window (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C1E[] = {{"Inquiry Scan Interval (625us units)", K_U16, 0}, {"Inquiry Scan Window (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C20[] = {{"Enabled (1 = enabled)", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C22[] = {{"Enabled (1 = enabled)", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C24[] = {{"Device Class", K_CLASS, 0}};
constexpr tHCIDISP_FIELD kCmd_0C26[] = {{"Voice Settings", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C27[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C28[] = {{"Connection Handle", K_U16, 0}, {"Timeout (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C2A[] = {{"Number", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C2C[] = {{"Activity", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C2D[] = {{"Connection Handle", K_U16, 0}, {"Type (0 = current, 1 = max)", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C2F[] = {{"Enabled (1 = enabled)", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C31[] = {{"Value (0 = off, 1 = ACL on, 2 = SCO on, 3 = Both on)", K_U8, 0}};
// The SCO packet length is a single byte while the other three values are 16-bit, so the layout
// takes 7 bytes and not 8.
constexpr tHCIDISP_FIELD kCmd_0C33[] = {{"Host ACL Pkt Len", K_U16, 0}, {"Host SCO Pkt Len", K_U8, 0}, {"Host Num ACL Pkts", K_U16, 0}, {"Host Num SCO Pkts", K_U16, 0}};
// Handles and packet counts are read as pairs, handle first. Three handles take 1 + 3 * 4 = 13
// bytes.
constexpr tHCIDISP_FIELD kCmd_0C35[] = {{"Num Handles", K_COUNT, 0}, {nullptr, K_GROUP, 2}, {"Connection Handle [%d]", K_U16, 0}, {"Num Completed Pkts [%d]", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C36[] = {{"Connection/Physical Link Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C37[] = {{"Connection/Physical Link Handle", K_U16, 0}, {"Timeout (625us units)", K_U16, 0}};
// A group may hold a single field: with a count of 2, two LAPs of 3 bytes follow the count, 7
// bytes in all.
constexpr tHCIDISP_FIELD kCmd_0C3A[] = {{"Num IAC", K_COUNT, 0}, {nullptr, K_GROUP, 1}, {"LAP [%d]", K_LAP, 0}};
constexpr tHCIDISP_FIELD kCmd_0C3C[] = {{"Mode (P0, P1, P2)", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C3E[] = {{"Page Scan Mode", K_U8, 0}};
// The channel map has one bit per channel, 79 bits in 10 bytes, lowest channels first. K_REV10
// prints the last byte first, which puts channel 0 in the rightmost digit.
constexpr tHCIDISP_FIELD kCmd_0C3F[] = {{"AFH Host Channel Classification", K_REV10, 0}};
constexpr tHCIDISP_FIELD kCmd_0C43[] = {{"Inquiry Scan Type", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C45[] = {{"Inquiry Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C47[] = {{"Page Scan Type", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C49[] = {{"Channel Assessment Mode", K_U8, 0}};
// Describes just the leading byte. The extended inquiry response data behind it stays unread in
// the reader, and the row of this command in the table below has HCIDISP_NO_LEN_CHECK set.
constexpr tHCIDISP_FIELD kCmd_0C52[] = {{"FEC Required", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C53[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_0C56[] = {{"Simple Pairing Mode", K_U8, 0}};
// K_S8 matters because the power can be negative: the byte 0xFC prints as -4, where K_U8 would
// show 252.
constexpr tHCIDISP_FIELD kCmd_0C59[] = {{"Tx Power", K_S8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C5F[] = {{"Connection Handle", K_U16, 0}, {"Packet Type", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C60[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Notification Type", K_KEYPRESS, 0}};
constexpr tHCIDISP_FIELD kCmd_0C62[] = {{"Accept Timeout", K_U16, 0}};
// Printed last byte first for the same reason as the first event mask.
constexpr tHCIDISP_FIELD kCmd_0C63[] = {{"Event Mask Page 2", K_REV8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C65[] = {{"Location Domain Aware", K_U8, 0}, {"Location Domain CC", K_U16, 0}, {"Location Domain CC Suffix", K_U8, 0}, {"Location Options", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_0C67[] = {{"Flow Control Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_1004[] = {{"Page Number", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_1401[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_1402[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_1403[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_1405[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_1406[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kCmd_1407[] = {{"Connection Handle", K_U16, 0}, {"Which Clock", K_U8, 0}};
// Both lengths are 16-bit, so the request takes 5 bytes. The association data comes back in the
// return parameters of the same opcode.
constexpr tHCIDISP_FIELD kCmd_140A[] = {{"Physical Link Handle", K_U8, 0}, {"Length So Far", K_U16, 0}, {"Max Remote Assoc Length", K_U16, 0}};
// K_BYTES_REF takes its length from the field at index 2, the remaining length. field() caps it at
// 248, because the remaining length covers the whole rest of the association and can be more than
// this command carries. A remaining length of 600 thus reads 248 bytes here, and one of 100 reads
// 100.
constexpr tHCIDISP_FIELD kCmd_140B[] = {{"Physical Link Handle", K_U8, 0}, {"Length So Far", K_U16, 0}, {"AMP Assoc Remaining Length", K_U16, 0}, {"Association Data Fragment", K_BYTES_REF, 2}};
constexpr tHCIDISP_FIELD kCmd_1802[] = {{"New Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kCmd_1804[] = {{"Debug Mode", K_U8, 0}};

// The return layouts begin with the status byte. K_STATUS has its own formatter that takes no
// label, so the text "Status" in these rows does not affect the output.
constexpr tHCIDISP_FIELD kRet_0402[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0403[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0404[] = {{"Status", K_STATUS, 0}};
// The status is followed by the address the command was about, which lets a reader of the log
// match the result to a device. The same 7-byte shape recurs in the replies to key, PIN and
// pairing requests.
constexpr tHCIDISP_FIELD kRet_0408[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of link key device", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_040B[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of link key device", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_040C[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of link key device", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_040D[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of pin code device", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_040E[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of pin code device", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_040F[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_041A[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of Remote Name", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_0420[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"LMP_Handle", K_U8, 0}, {"Reserved", K_U32, 0}};
constexpr tHCIDISP_FIELD kRet_042B[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_042C[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_042D[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_042E[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_042F[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_0430[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_0433[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_0434[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_043B[] = {{"Status", K_STATUS, 0}, {"AMP Physical Link Handle", K_U8, 0}, {"Tx Flow Spec ID", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0809[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Role (0 = master, 1 = slave)", K_U8, 0}};
// Reads back the policy mask with the same per-bit lines as the write command, behind status and
// handle.
constexpr tHCIDISP_FIELD kRet_080C[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Link Policy Settings", K_POLICY, 0}};
constexpr tHCIDISP_FIELD kRet_080D[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_080E[] = {{"Status", K_STATUS, 0}, {"Default Link Policy Settings", K_POLICY, 0}};
constexpr tHCIDISP_FIELD kRet_080F[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0811[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C01[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C03[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C05[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C08[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C09[] = {{"Status", K_STATUS, 0}, {"Pin Type (0 = variable, 1 = fixed)", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C0A[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C0B[] = {{"Status", K_STATUS, 0}};
// Carries just the two counters, both 16-bit. The keys themselves are reported through event 0x15.
constexpr tHCIDISP_FIELD kRet_0C0D[] = {{"Status", K_STATUS, 0}, {"Max Num of Link Keys", K_U16, 0}, {"Num Link Keys Read", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C11[] = {{"Status", K_STATUS, 0}, {"Num of Keys Written", K_U8, 0}};
// The deleted count is 16-bit, unlike the written count of the previous layout, which is one byte.
// Using the same kind for both would misread one of them.
constexpr tHCIDISP_FIELD kRet_0C12[] = {{"Status", K_STATUS, 0}, {"Num of Keys Deleted", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C13[] = {{"Status", K_STATUS, 0}};
// Status plus the 248-byte name field, 249 bytes.
constexpr tHCIDISP_FIELD kRet_0C14[] = {{"Status", K_STATUS, 0}, {"Local Name", K_NAME, 0}};
constexpr tHCIDISP_FIELD kRet_0C15[] = {{"Status", K_STATUS, 0}, {"Timeout (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C16[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C17[] = {{"Status", K_STATUS, 0}, {"Timeout (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C18[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C19[] = {{"Status", K_STATUS, 0}, {"Scan Enable", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C1A[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C1B[] = {{"Status", K_STATUS, 0}, {"Page Scan Interval (625us units)", K_U16, 0}, {"Page Scan Window (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C1C[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C1D[] = {{"Status", K_STATUS, 0}, {"Inquiry Scan Interval (625us units)", K_U16, 0}, {"Inquiry Scan Window (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C1E[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C1F[] = {{"Status", K_STATUS, 0}, {"Enabled (1 = enabled)", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C20[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C21[] = {{"Status", K_STATUS, 0}, {"Enabled (1 = enabled)", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C22[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C23[] = {{"Status", K_STATUS, 0}, {"Device Class", K_CLASS, 0}};
constexpr tHCIDISP_FIELD kRet_0C24[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C25[] = {{"Status", K_STATUS, 0}, {"Voice Settings", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C26[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C27[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Timeout (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C28[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C29[] = {{"Status", K_STATUS, 0}, {"Number", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C2A[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C2B[] = {{"Status", K_STATUS, 0}, {"Activity", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C2C[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C2D[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Power Level", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C2E[] = {{"Status", K_STATUS, 0}, {"Enabled (1 = enabled)", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C2F[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C31[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C33[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C36[] = {{"Status", K_STATUS, 0}, {"Connection/Physical Link Handle", K_U16, 0}, {"Timeout (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C37[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C38[] = {{"Status", K_STATUS, 0}, {"Num Supported IAC", K_U8, 0}};
// The count sits at index 1, behind the status, and the group directly after it. K_GROUP looks at
// the field just before itself, so nothing may be put between the count and the group.
constexpr tHCIDISP_FIELD kRet_0C39[] = {{"Status", K_STATUS, 0}, {"Num IAC", K_COUNT, 0}, {nullptr, K_GROUP, 1}, {"LAP [%d]", K_LAP, 0}};
constexpr tHCIDISP_FIELD kRet_0C3A[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C3B[] = {{"Status", K_STATUS, 0}, {"Mode (P0, P1, P2)", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C3C[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C3D[] = {{"Status", K_STATUS, 0}, {"Page Scan Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C3E[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C3F[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C42[] = {{"Status", K_STATUS, 0}, {"Inquiry Scan Type", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C43[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C44[] = {{"Status", K_STATUS, 0}, {"Inquiry Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C45[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C46[] = {{"Status", K_STATUS, 0}, {"Page Scan Type", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C47[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C48[] = {{"Status", K_STATUS, 0}, {"Channel Assessment Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C49[] = {{"Status", K_STATUS, 0}};
// K_EIR_REST has no fixed size: it walks the bytes left in the reader and moves past them, so it
// has to be the last field. It writes its own labels, hence the nullptr.
constexpr tHCIDISP_FIELD kRet_0C51[] = {{"Status", K_STATUS, 0}, {"FEC Required", K_U8, 0}, {nullptr, K_EIR_REST, 0}};
constexpr tHCIDISP_FIELD kRet_0C52[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C53[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C55[] = {{"Status", K_STATUS, 0}, {"Simple Pairing Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C56[] = {{"Status", K_STATUS, 0}};
// The local out-of-band values are as secret as the remote ones in command 0x0430, so both print
// as labels while their 32 bytes are consumed.
constexpr tHCIDISP_FIELD kRet_0C57[] = {{"Status", K_STATUS, 0}, {"Hash C", K_SECRET16, 0}, {"Randomizer R", K_SECRET16, 0}};
// Signed, like the value in the command that writes it.
constexpr tHCIDISP_FIELD kRet_0C58[] = {{"Status", K_STATUS, 0}, {"Tx Power", K_S8, 0}};
constexpr tHCIDISP_FIELD kRet_0C59[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C60[] = {{"Status", K_STATUS, 0}, {"BD_ADDR in simple pairing process", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_0C61[] = {{"Status", K_STATUS, 0}, {"Timeout (625us units)", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_0C62[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C63[] = {{"Status", K_STATUS, 0}};
// Mirrors the write command behind a status byte, 6 bytes. The country code is one 16-bit value
// between single bytes.
constexpr tHCIDISP_FIELD kRet_0C64[] = {{"Status", K_STATUS, 0}, {"Location Domain Aware", K_U8, 0}, {"Location Domain CC", K_U16, 0}, {"Location Domain CC Suffix", K_U8, 0}, {"Location Options", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C66[] = {{"Status", K_STATUS, 0}, {"Flow Control Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_0C67[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_0C69[] = {{"Status", K_STATUS, 0}, {"Best Effort Timeout", K_U32, 0}};
constexpr tHCIDISP_FIELD kRet_0C6A[] = {{"Status", K_STATUS, 0}};
// K_MFR prints the company identifier and its name when it has one. Version and revision sizes
// differ: the layout takes 1 + 1 + 2 + 1 + 2 + 2 = 9 bytes.
constexpr tHCIDISP_FIELD kRet_1001[] = {{"Status", K_STATUS, 0}, {"HCI Version", K_U8, 0}, {"HCI Revision", K_U16, 0}, {"LMP Version", K_U8, 0}, {"Manufacturer Name", K_MFR, 0}, {"LMP Subversion", K_U16, 0}};
// The command mask is 64 bytes, so 65 with the status. It is dumped in full, but bit names exist
// just for octets 0 to 20.
constexpr tHCIDISP_FIELD kRet_1002[] = {{"Status", K_STATUS, 0}, {"Supported Commands", K_SUPPCMDS, 0}};
// These 8 bytes are feature page 0, so no page number is needed, unlike in the extended layout
// that follows.
constexpr tHCIDISP_FIELD kRet_1003[] = {{"Status", K_STATUS, 0}, {"LMP Features", K_LMP, 0}};
// The argument 1 of K_EXTLMP is the index of Page Number in this array, which selects the table of
// bit names. It must not point at Maximum Page Number: for page 0 of a maximum of 1, that would
// print the names of page 1.
constexpr tHCIDISP_FIELD kRet_1004[] = {{"Status", K_STATUS, 0}, {"Page Number", K_U8, 0}, {"Maximum Page Number", K_U8, 0}, {"Extended LMP Features", K_EXTLMP, 1}};
// As in the host buffer command, the synchronous packet length is the one single-byte value among
// 16-bit ones.
constexpr tHCIDISP_FIELD kRet_1005[] = {{"Status", K_STATUS, 0}, {"HC ACL Data Packet Length", K_U16, 0}, {"HC Synchronous Data Packet Length", K_U8, 0}, {"HC Total Num ACL Data Packets", K_U16, 0}, {"HC Total Num Synchronous Data Packets", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_1007[] = {{"Status", K_STATUS, 0}, {"Country Code", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_1009[] = {{"Status", K_STATUS, 0}, {"BD Addr", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kRet_100A[] = {{"Status", K_STATUS, 0}, {"Max ACL Data Packet Length", K_U16, 0}, {"Data Block Length", K_U16, 0}, {"Total Num Data Blocks", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_1401[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Failed Contact Counter", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_1402[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kRet_1403[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Link Quality", K_U8, 0}};
// RSSI can be negative, hence K_S8: 0xF6 prints as -10.
constexpr tHCIDISP_FIELD kRet_1405[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"RSSI", K_S8, 0}};
// The map is printed last byte first like the host classification in command 0x0C3F, so the two
// can be compared digit by digit. The layout takes 1 + 2 + 1 + 10 = 14 bytes.
constexpr tHCIDISP_FIELD kRet_1406[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"AFH Mode", K_U8, 0}, {"AFH Channel Map", K_REV10, 0}};
constexpr tHCIDISP_FIELD kRet_1407[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Clock", K_U32, 0}, {"Accuracy", K_U16, 0}};
// The longest layout here, with 11 fields and 31 bytes. It stays below the 16 values HCIDispLayout
// can keep, a limit to check before adding longer ones that use references. The controller status
// and AMP type formatters write their own labels and ignore the ones given.
constexpr tHCIDISP_FIELD kRet_1409[] = {{"Status", K_STATUS, 0}, {"Controller Status", K_AMPSTATUS, 0}, {"Total Bandwidth", K_U32, 0}, {"Max Guaranteed Bandwidth", K_U32, 0}, {"Min Latency", K_U32, 0}, {"Max PDU Size", K_U32, 0}, {"AMP Type", K_AMPTYPE, 0}, {"PAL Capabilities", K_U16, 0}, {"AMP_ASSOC_len", K_U16, 0}, {"Max Flush Timeout", K_U32, 0}, {"Best Effort Flush Timeout", K_U32, 0}};
// K_BYTES_REST dumps what is left in the reader and does not use the remaining length, since that
// also counts bytes that later reads will fetch. A remaining length of 600 does not mean that 600
// bytes follow here. As it consumes everything left, it has to stay last.
constexpr tHCIDISP_FIELD kRet_140A[] = {{"Status", K_STATUS, 0}, {"AMP Physical Link Handle", K_U8, 0}, {"AMP_ASSOC_Remaining_Length", K_U16, 0}, {"AMP_ASSOC_Fragment", K_BYTES_REST, 0}};
constexpr tHCIDISP_FIELD kRet_140B[] = {{"Status", K_STATUS, 0}, {"AMP Physical Link Handle", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_1801[] = {{"Status", K_STATUS, 0}, {"Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kRet_1802[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_1803[] = {{"Status", K_STATUS, 0}};
constexpr tHCIDISP_FIELD kRet_1804[] = {{"Status", K_STATUS, 0}};

// Event layouts describe the event parameters alone; the event code is the key of the table row
// and not a field.
constexpr tHCIDISP_FIELD kEvt_0001[] = {{"Status", K_STATUS, 0}};
// Six fields repeat per response, 6 + 1 + 1 + 1 + 3 + 2 = 14 bytes, so two responses take 29 bytes
// with the count. The fourth label has no %d and is printed unchanged in every repeat.
constexpr tHCIDISP_FIELD kEvt_0002[] = {{"Num Responses", K_COUNT, 0}, {nullptr, K_GROUP, 6}, {"Responder [%d] BD Addr", K_ADDR, 0}, {"Responder [%d] Page Scan Rep. Mode", K_U8, 0}, {"Responder [%d] Page Scan Period Mode", K_U8, 0}, {"Page Scan Mode(BT1.1) / Reserved(BT1.2)", K_U8, 0}, {"Responder [%d] Class of Device", K_CLASS, 0}, {"Responder [%d] Clock Offset", K_U16, 0}};
// The handle comes before the address, and status, handle, address, link type and encryption mode
// add up to 11 bytes.
constexpr tHCIDISP_FIELD kEvt_0003[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"BD_ADDR of remote", K_ADDR, 0}, {"Link Type", K_U8, 0}, {"Encryption Mode", K_U8, 0}};
// There is no status here, because the event reports a request from the remote device and not the
// result of a command. The parameters start directly with the address.
constexpr tHCIDISP_FIELD kEvt_0004[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Class of Device of remote", K_CLASS, 0}, {"Link Type", K_U8, 0}};
// K_DISC_REASON prints the number like K_U8 and then, when the status table has a name for it,
// that name on a line of its own.
constexpr tHCIDISP_FIELD kEvt_0005[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Reason", K_DISC_REASON, 0}};
constexpr tHCIDISP_FIELD kEvt_0006[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
// Status, address and the 248-byte name give exactly 255 bytes, the most an event's one-byte
// length can describe.
constexpr tHCIDISP_FIELD kEvt_0007[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of remote", K_ADDR, 0}, {"Remote Name", K_NAME, 0}};
constexpr tHCIDISP_FIELD kEvt_0008[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Encryption Enable", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_0009[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kEvt_000A[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Key Flag", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_000B[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"LMP Features", K_LMP, 0}};
// The manufacturer is a 16-bit company identifier between a 1-byte version and a 2-byte
// subversion, 8 bytes with status and handle.
constexpr tHCIDISP_FIELD kEvt_000C[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"LMP Version", K_U8, 0}, {"Manufacturer Name", K_MFR, 0}, {"LMP Subversion", K_U16, 0}};
// The fields of the QoS setup command behind a status byte, 21 bytes. The two layouts have to be
// kept in step.
constexpr tHCIDISP_FIELD kEvt_000D[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Flags (reserved)", K_U8, 0}, {"Service Type", K_U8, 0}, {"Token Rate", K_U32, 0}, {"Peak Bandwidth", K_U32, 0}, {"Latency", K_U32, 0}, {"Delay Variation", K_U32, 0}};
constexpr tHCIDISP_FIELD kEvt_0010[] = {{"Hardware Error Code", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_0011[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kEvt_0012[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of remote", K_ADDR, 0}, {"New Role (0 = master, 1 = slave)", K_U8, 0}};
// The count in byte 0 drives pairs of handle and packet count. With 2 handles the event is 1 + 2 *
// 4 = 9 bytes.
constexpr tHCIDISP_FIELD kEvt_0013[] = {{"Num Handles", K_COUNT, 0}, {nullptr, K_GROUP, 2}, {"Handle [%d]", K_U16, 0}, {"Num Completed Pkts [%d]", K_U16, 0}};
// K_MODE adds the mode name, and the interval stays in raw slots: 800 means 500 ms.
constexpr tHCIDISP_FIELD kEvt_0014[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Current Mode", K_MODE, 0}, {"Interval (625us units)", K_U16, 0}};
// Up to the 22 bytes of each address and key pair are consumed per repeat, but just the addresses
// are shown; the keys appear as numbered labels.
constexpr tHCIDISP_FIELD kEvt_0015[] = {{"Num Keys", K_COUNT, 0}, {nullptr, K_GROUP, 2}, {"BD Address [%d]", K_ADDR, 0}, {"Link Key [%d]", K_SECRET16, 0}};
constexpr tHCIDISP_FIELD kEvt_0016[] = {{"BD_ADDR of remote", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kEvt_0017[] = {{"BD_ADDR of remote", K_ADDR, 0}};
// The key bytes are stepped over, while the key type behind them is printed by name. If the secret
// field did not advance the reader, the type would be read from the first key byte.
constexpr tHCIDISP_FIELD kEvt_0018[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Link Key", K_SECRET16, 0}, {"Key Type", K_KEYTYPE, 0}};
constexpr tHCIDISP_FIELD kEvt_001A[] = {{"Link Type", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_001B[] = {{"Connection Handle", K_U16, 0}, {"LMP Max Slots", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_001C[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Clock Offset", K_U16, 0}};
constexpr tHCIDISP_FIELD kEvt_001D[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Packet Type", K_ACL, 0}};
constexpr tHCIDISP_FIELD kEvt_001E[] = {{"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kEvt_001F[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Page Scan Mode", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_0020[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Page Scan Repetition Mode", K_U8, 0}};
// The fields of the flow specification command 0x0810 behind a status byte, 22 bytes.
constexpr tHCIDISP_FIELD kEvt_0021[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Flags (reserved)", K_U8, 0}, {"Flow Direction", K_U8, 0}, {"Service Type", K_U8, 0}, {"Token Rate", K_U32, 0}, {"Token Bucket Size", K_U32, 0}, {"Peak Bandwidth", K_U32, 0}, {"Access Latency", K_U32, 0}};
// Repeats 14 bytes per response like event 0x02, but with a different make-up: the third scan mode
// byte is absent and a signed RSSI byte closes each response. Reading one event with the layout of
// the other would keep the size and shift the class and clock offset by a byte.
constexpr tHCIDISP_FIELD kEvt_0022[] = {{"Num Responses", K_COUNT, 0}, {nullptr, K_GROUP, 6}, {"Responder [%d] BD Addr", K_ADDR, 0}, {"Responder [%d] Page Scan Rep. Mode", K_U8, 0}, {"Responder [%d] Page Scan Period Mode", K_U8, 0}, {"Responder [%d] Class of Device", K_CLASS, 0}, {"Responder [%d] Clock Offset", K_U16, 0}, {"Responder [%d] RSSI", K_S8, 0}};
// The page number is at index 2 here, because a handle stands between it and the status; in the
// return layout of opcode 0x1004 it is at index 1. The arguments differ for that reason.
constexpr tHCIDISP_FIELD kEvt_0023[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Page Number", K_U8, 0}, {"Maximum Page Number", K_U8, 0}, {"Extended LMP Features", K_EXTLMP, 2}};
// Packet lengths are 16-bit while the interval, window and air mode around them are single bytes,
// 17 bytes in total.
constexpr tHCIDISP_FIELD kEvt_002C[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"BD_ADDR of remote", K_ADDR, 0}, {"Link Type (0=SCO, 2=eSCO)", K_U8, 0}, {"Transmission Interval", K_U8, 0}, {"Retransmission Window", K_U8, 0}, {"RX Packet Length", K_U16, 0}, {"TX Packet Length", K_U16, 0}, {"Air Mode", K_U8, 0}};
// Like the completion event without address, link type and air mode, so 9 bytes.
constexpr tHCIDISP_FIELD kEvt_002D[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Transmission Interval", K_U8, 0}, {"Retransmission Window", K_U8, 0}, {"RX Packet Length", K_U16, 0}, {"TX Packet Length", K_U16, 0}};
constexpr tHCIDISP_FIELD kEvt_002E[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}, {"Max Transmit Latency", K_U16, 0}, {"Max Receive Latency", K_U16, 0}, {"Min Remote Timeout", K_U16, 0}, {"Min Local Timeout", K_U16, 0}};
// The count is printed but does not drive a group: the event describes one responder, which is
// also why the labels have no number. The fixed part is 15 bytes. The extended inquiry response
// behind it is left in the reader, and the row of this event has HCIDISP_NO_LEN_CHECK set.
constexpr tHCIDISP_FIELD kEvt_002F[] = {{"Num Responses", K_U8, 0}, {"Responder BD Addr", K_ADDR, 0}, {"Responder Page Scan Rep. Mode", K_U8, 0}, {"Responder Reserved", K_U8, 0}, {"Responder Class of Device", K_CLASS, 0}, {"Responder Clock Offset", K_U16, 0}, {"Responder RSSI", K_S8, 0}};
constexpr tHCIDISP_FIELD kEvt_0030[] = {{"Status", K_STATUS, 0}, {"Connection Handle", K_U16, 0}};
constexpr tHCIDISP_FIELD kEvt_0031[] = {{"BD_ADDR of remote", K_ADDR, 0}};
// Same fields and kinds as command 0x042B, so both sides of the pairing exchange read alike in the
// log.
constexpr tHCIDISP_FIELD kEvt_0032[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"IO Capability", K_IOCAP, 0}, {"OOB Data Present Flag", K_U8, 0}, {"MITM Protection Flag", K_MITM, 0}};
constexpr tHCIDISP_FIELD kEvt_0033[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Numeric Value", K_U32, 0}};
constexpr tHCIDISP_FIELD kEvt_0034[] = {{"BD_ADDR of remote", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kEvt_0035[] = {{"BD_ADDR of remote", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kEvt_0036[] = {{"Status", K_STATUS, 0}, {"BD_ADDR of remote", K_ADDR, 0}};
constexpr tHCIDISP_FIELD kEvt_0038[] = {{"Connection Handle", K_U16, 0}, {"Link Supervision Timeout", K_U16, 0}};
constexpr tHCIDISP_FIELD kEvt_0039[] = {{"Connection Handle", K_U16, 0}};
// The passkey would let a reader of the log follow the pairing, so its 4 bytes are consumed and
// just the label is written.
constexpr tHCIDISP_FIELD kEvt_003B[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Passkey", K_SECRET4, 0}};
constexpr tHCIDISP_FIELD kEvt_003C[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Notification Type", K_KEYPRESS, 0}};
// This event has no page number to refer to, so K_EXTLMP_P1 fixes the page at 1, the host
// features.
constexpr tHCIDISP_FIELD kEvt_003D[] = {{"BD_ADDR of remote", K_ADDR, 0}, {"Extended LMP Features", K_EXTLMP_P1, 0}};
constexpr tHCIDISP_FIELD kEvt_0040[] = {{"Status", K_STATUS, 0}, {"Physical Link Handle", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_0041[] = {{"Physical Link Handle", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_0042[] = {{"Status", K_STATUS, 0}, {"Physical Link Handle", K_U8, 0}, {"Link Loss Reason", K_U8, 0}};
// K_EARLYLOSS adds a name to the reason, from a table of its own and not from the status codes.
constexpr tHCIDISP_FIELD kEvt_0043[] = {{"Physical Link Handle", K_U8, 0}, {"Reason", K_EARLYLOSS, 0}};
constexpr tHCIDISP_FIELD kEvt_0044[] = {{"Physical Link Handle", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_0045[] = {{"Status", K_STATUS, 0}, {"Logical Link Handle", K_U16, 0}, {"Physical Link Handle", K_U8, 0}, {"Tx Flow Spec ID", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_0046[] = {{"Status", K_STATUS, 0}, {"Logical Link Handle", K_U16, 0}, {"Reason", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_0047[] = {{"Status", K_STATUS, 0}, {"Handle", K_U16, 0}};
// The total comes first, so the count is at index 1, directly before the group as required. Each
// repeat is three 16-bit values: 2 handles give 2 + 1 + 2 * 6 = 15 bytes.
constexpr tHCIDISP_FIELD kEvt_0048[] = {{"Total Num Data Blocks", K_U16, 0}, {"Num Handles", K_COUNT, 0}, {nullptr, K_GROUP, 3}, {"Handle [%d]", K_U16, 0}, {"Num Completed Pkts [%d]", K_U16, 0}, {"Num Completed Blocks [%d]", K_U16, 0}};
constexpr tHCIDISP_FIELD kEvt_004C[] = {{"Status", K_STATUS, 0}, {"Physical Link Handle", K_U8, 0}, {"Short Range State", K_U8, 0}};
constexpr tHCIDISP_FIELD kEvt_004D[] = {{"Status", K_STATUS, 0}, {"Controller Status", K_AMPSTATUS, 0}};

// Commands by opcode, in ascending order, which the binary search in find() depends on; a row in
// the wrong place could be missed. std::size keeps the field count tied to the array. A row with
// nullptr, 0 and HCIDISP_LAYOUT is a command without parameters, while the rows with flags 0
// supply a name without a layout. A double backslash in a name is one backslash in the output and
// separates two names for one opcode.
constexpr tHCIDISP_LAYOUT hcidisp_cmd_table[] = {
    {0x0000, "HCI No Operation", nullptr, 0, 0},
    {0x0401, "HCI_Inquiry", kCmd_0401, std::size(kCmd_0401), HCIDISP_LAYOUT},
    {0x0402, "HCI_Inquiry_Cancel", nullptr, 0, HCIDISP_LAYOUT},
    {0x0403, "HCI_Periodic_Inquiry_Mode", kCmd_0403, std::size(kCmd_0403), HCIDISP_LAYOUT},
    {0x0404, "HCI_Exit_Periodic_Inquiry_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x0405, "HCI_Create_Connection", kCmd_0405, std::size(kCmd_0405), HCIDISP_LAYOUT},
    {0x0406, "HCI_Disconnect", kCmd_0406, std::size(kCmd_0406), HCIDISP_LAYOUT},
    {0x0407, "HCI_Add_SCO_Connection", kCmd_0407, std::size(kCmd_0407), HCIDISP_LAYOUT},
    {0x0408, "HCI_Create_Connection_Cancel", kCmd_0408, std::size(kCmd_0408), HCIDISP_LAYOUT},
    {0x0409, "HCI_Accept_Connection_Request", kCmd_0409, std::size(kCmd_0409), HCIDISP_LAYOUT},
    {0x040A, "HCI_Reject_Connection_Request", kCmd_040A, std::size(kCmd_040A), HCIDISP_LAYOUT},
    {0x040B, "HCI_Link_Key_Request_Reply", kCmd_040B, std::size(kCmd_040B), HCIDISP_LAYOUT},
    {0x040C, "HCI_Link_Key_Request_Negative_Reply", kCmd_040C, std::size(kCmd_040C), HCIDISP_LAYOUT},
    {0x040D, "HCI_Pin_Code_Request_Reply", kCmd_040D, std::size(kCmd_040D), HCIDISP_LAYOUT},
    {0x040E, "HCI_Pin_Code_Request_Negative_Reply", kCmd_040E, std::size(kCmd_040E), HCIDISP_LAYOUT},
    {0x040F, "HCI_Change_Connection_Packet_Type", kCmd_040F, std::size(kCmd_040F), HCIDISP_LAYOUT},
    {0x0411, "HCI_Authentication_Requested", kCmd_0411, std::size(kCmd_0411), HCIDISP_LAYOUT},
    {0x0413, "HCI_Set_Connection_Encryption", kCmd_0413, std::size(kCmd_0413), HCIDISP_LAYOUT},
    {0x0415, "HCI_Change_Connection_Link_Key", kCmd_0415, std::size(kCmd_0415), HCIDISP_LAYOUT},
    {0x0417, "HCI_Master_Link_Key", kCmd_0417, std::size(kCmd_0417), HCIDISP_LAYOUT},
    {0x0419, "HCI_Remote_Name_Request", kCmd_0419, std::size(kCmd_0419), HCIDISP_LAYOUT},
    {0x041A, "HCI_Remote_Name_Request_Cancel", kCmd_041A, std::size(kCmd_041A), HCIDISP_LAYOUT},
    {0x041B, "HCI_Read_Remote_Supported_Features", kCmd_041B, std::size(kCmd_041B), HCIDISP_LAYOUT},
    {0x041C, "HCI_Read_Remote_Extended_Features", kCmd_041C, std::size(kCmd_041C), HCIDISP_LAYOUT},
    {0x041D, "HCI_Read_Remote_Version_Information", kCmd_041D, std::size(kCmd_041D), HCIDISP_LAYOUT},
    {0x041F, "HCI_Read_Clock_Offset", kCmd_041F, std::size(kCmd_041F), HCIDISP_LAYOUT},
    {0x0420, "HCI_Read_LMP_Handle", kCmd_0420, std::size(kCmd_0420), HCIDISP_LAYOUT},
    {0x0428, "HCI_Setup_Synchronous_Connection", kCmd_0428, std::size(kCmd_0428), HCIDISP_LAYOUT},
    {0x0429, "HCI_Accept_Synchronous_Connection_Request", kCmd_0429, std::size(kCmd_0429), HCIDISP_LAYOUT},
    {0x042A, "HCI_Reject_Synchronous_Connection_Request", kCmd_042A, std::size(kCmd_042A), HCIDISP_LAYOUT},
    {0x042B, "HCI_IO_Capability_Response", kCmd_042B, std::size(kCmd_042B), HCIDISP_LAYOUT},
    {0x042C, "HCI_User_Confirmation_Request_Reply", kCmd_042C, std::size(kCmd_042C), HCIDISP_LAYOUT},
    {0x042D, "HCI_User_Confirmation_Request_Neg_Reply", kCmd_042D, std::size(kCmd_042D), HCIDISP_LAYOUT},
    {0x042E, "HCI_User_Passkey_Request_Reply", kCmd_042E, std::size(kCmd_042E), HCIDISP_LAYOUT},
    {0x042F, "HCI_User_Passkey_Request_Neg_Reply", kCmd_042F, std::size(kCmd_042F), HCIDISP_LAYOUT},
    {0x0430, "HCI_Remote_OOB_Data_Request_Reply", kCmd_0430, std::size(kCmd_0430), HCIDISP_LAYOUT},
    {0x0433, "HCI_Remote_OOB_Data_Request_Negative_Reply", kCmd_0433, std::size(kCmd_0433), HCIDISP_LAYOUT},
    {0x0434, "HCI_IO_Capability_Request_Negative_Reply", kCmd_0434, std::size(kCmd_0434), HCIDISP_LAYOUT},
    {0x0435, "HCI_Create_Physical_Link", kCmd_0435, std::size(kCmd_0435), HCIDISP_LAYOUT},
    {0x0436, "HCI_Accept_Physical_Link", kCmd_0436, std::size(kCmd_0436), HCIDISP_LAYOUT},
    {0x0437, "HCI_Disconnect_Physical_Link", kCmd_0437, std::size(kCmd_0437), HCIDISP_LAYOUT},
    {0x0438, "HCI_Create_Logical_Link", kCmd_0438, std::size(kCmd_0438), HCIDISP_LAYOUT},
    {0x0439, "HCI_Accept_Logical_Link", kCmd_0439, std::size(kCmd_0439), HCIDISP_LAYOUT},
    {0x043A, "HCI_Disconnect_Logical_Link", kCmd_043A, std::size(kCmd_043A), HCIDISP_LAYOUT},
    {0x043B, "HCI_Logical_Link_Cancel", kCmd_043B, std::size(kCmd_043B), HCIDISP_LAYOUT},
    {0x043C, "HCI_Flow_Spec_Modify", kCmd_043C, std::size(kCmd_043C), HCIDISP_LAYOUT},
    {0x0801, "HCI_Hold_Mode", kCmd_0801, std::size(kCmd_0801), HCIDISP_LAYOUT},
    {0x0803, "HCI_Sniff_Mode", kCmd_0803, std::size(kCmd_0803), HCIDISP_LAYOUT},
    {0x0804, "HCI_Exit_Sniff_Mode", kCmd_0804, std::size(kCmd_0804), HCIDISP_LAYOUT},
    {0x0805, "HCI_Park_Mode\\HCI_Park_State", kCmd_0805, std::size(kCmd_0805), HCIDISP_LAYOUT},
    {0x0806, "HCI_Exit_Park_Mode\\HCI_Exit_Park_State", kCmd_0806, std::size(kCmd_0806), HCIDISP_LAYOUT},
    {0x0807, "HCI_QoS_Setup", kCmd_0807, std::size(kCmd_0807), HCIDISP_LAYOUT},
    {0x0809, "HCI_Role_Discovery", kCmd_0809, std::size(kCmd_0809), HCIDISP_LAYOUT},
    {0x080B, "HCI_Switch_Role", kCmd_080B, std::size(kCmd_080B), HCIDISP_LAYOUT},
    {0x080C, "HCI_Read_Link_Policy_Settings", kCmd_080C, std::size(kCmd_080C), HCIDISP_LAYOUT},
    {0x080D, "HCI_Write_Link_Policy_Settings", kCmd_080D, std::size(kCmd_080D), HCIDISP_LAYOUT},
    {0x080E, "HCI_Read_Default_Link_Policy_Settings", nullptr, 0, HCIDISP_LAYOUT},
    {0x080F, "HCI_Write_Default_Link_Policy_Settings", kCmd_080F, std::size(kCmd_080F), HCIDISP_LAYOUT},
    {0x0810, "HCI_Flow_Specification", kCmd_0810, std::size(kCmd_0810), HCIDISP_LAYOUT},
    {0x0811, "HCI_Sniff_Subrating", kCmd_0811, std::size(kCmd_0811), HCIDISP_LAYOUT},
    {0x0C01, "HCI_Set_Event_Mask", kCmd_0C01, std::size(kCmd_0C01), HCIDISP_LAYOUT},
    {0x0C03, "HCI_Reset", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C05, "HCI_Set_Event_Filter", kCmd_0C05, std::size(kCmd_0C05), HCIDISP_LAYOUT},
    {0x0C08, "HCI_Flush", kCmd_0C08, std::size(kCmd_0C08), HCIDISP_LAYOUT},
    {0x0C09, "HCI_Read_Pin_Type", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C0A, "HCI_Write_Pin_Type", kCmd_0C0A, std::size(kCmd_0C0A), HCIDISP_LAYOUT},
    {0x0C0B, "HCI_Create_New_Unit_Key", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C0D, "HCI_Read_Stored_Link_Key", kCmd_0C0D, std::size(kCmd_0C0D), HCIDISP_LAYOUT},
    {0x0C11, "HCI_Write_Stored_Link_Key", kCmd_0C11, std::size(kCmd_0C11), HCIDISP_LAYOUT},
    {0x0C12, "HCI_Delete_Stored_Link_Key", kCmd_0C12, std::size(kCmd_0C12), HCIDISP_LAYOUT},
    {0x0C13, "HCI_Change_Local_Name\\HCI_Write_Local_Name", kCmd_0C13, std::size(kCmd_0C13), HCIDISP_LAYOUT},
    {0x0C14, "HCI_Read_Local_Name", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C15, "HCI_Read_Connection_Accept_Timeout", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C16, "HCI_Write_Connection_Accept_Timeout", kCmd_0C16, std::size(kCmd_0C16), HCIDISP_LAYOUT},
    {0x0C17, "HCI_Read_Page_Timeout", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C18, "HCI_Write_Page_Timeout", kCmd_0C18, std::size(kCmd_0C18), HCIDISP_LAYOUT},
    {0x0C19, "HCI_Read_Scan_Enable", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C1A, "HCI_Write_Scan_Enable", kCmd_0C1A, std::size(kCmd_0C1A), HCIDISP_LAYOUT},
    {0x0C1B, "HCI_Read_PageScan_Activity", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C1C, "HCI_Write_PageScan_Activity", kCmd_0C1C, std::size(kCmd_0C1C), HCIDISP_LAYOUT},
    {0x0C1D, "HCI_Read_InquiryScan_Activity", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C1E, "HCI_Write_InquiryScan_Activity", kCmd_0C1E, std::size(kCmd_0C1E), HCIDISP_LAYOUT},
    {0x0C1F, "HCI_Read_Authentication_Enable", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C20, "HCI_Write_Authentication_Enable", kCmd_0C20, std::size(kCmd_0C20), HCIDISP_LAYOUT},
    {0x0C21, "HCI_Read_Encryption_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C22, "HCI_Write_Encryption_Mode", kCmd_0C22, std::size(kCmd_0C22), HCIDISP_LAYOUT},
    {0x0C23, "HCI_Read_Class_Of_Device", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C24, "HCI_Write_Class_Of_Device", kCmd_0C24, std::size(kCmd_0C24), HCIDISP_LAYOUT},
    {0x0C25, "HCI_Read_Voice_Settings", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C26, "HCI_Write_Voice_Settings", kCmd_0C26, std::size(kCmd_0C26), HCIDISP_LAYOUT},
    {0x0C27, "HCI_Read_Automatic_Flush_Timeout", kCmd_0C27, std::size(kCmd_0C27), HCIDISP_LAYOUT},
    {0x0C28, "HCI_Write_Automatic_Flush_Timeout", kCmd_0C28, std::size(kCmd_0C28), HCIDISP_LAYOUT},
    {0x0C29, "HCI_Read_Num_Broadcast_Retransmissions", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C2A, "HCI_Write_Num_Broadcast_Retransmissions", kCmd_0C2A, std::size(kCmd_0C2A), HCIDISP_LAYOUT},
    {0x0C2B, "HCI_Read_Hold_Mode_Activity", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C2C, "HCI_Write_Hold_Mode_Activity", kCmd_0C2C, std::size(kCmd_0C2C), HCIDISP_LAYOUT},
    {0x0C2D, "HCI_Read_Transmit_Power_Level", kCmd_0C2D, std::size(kCmd_0C2D), HCIDISP_LAYOUT},
    {0x0C2E, "HCI_Read_SCO_Flow_Control_Enable", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C2F, "HCI_Write_SCO_Flow_Control_Enable", kCmd_0C2F, std::size(kCmd_0C2F), HCIDISP_LAYOUT},
    {0x0C31, "HCI_Set_Host_Controller_To_Host_Flow_Control", kCmd_0C31, std::size(kCmd_0C31), HCIDISP_LAYOUT},
    {0x0C33, "HCI_Host_Buffer_Size", kCmd_0C33, std::size(kCmd_0C33), HCIDISP_LAYOUT},
    {0x0C35, "HCI_Host_Num_Of_Completed_Packets", kCmd_0C35, std::size(kCmd_0C35), HCIDISP_LAYOUT},
    {0x0C36, "HCI_Read_Link_Supervision_Timeout", kCmd_0C36, std::size(kCmd_0C36), HCIDISP_LAYOUT},
    {0x0C37, "HCI_Write_Link_Supervision_Timeout", kCmd_0C37, std::size(kCmd_0C37), HCIDISP_LAYOUT},
    {0x0C38, "HCI_Read_Number_Of_Supported_IAC", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C39, "HCI_Read_Current_IAC_LAP", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C3A, "HCI_Write_Current_IAC_LAP", kCmd_0C3A, std::size(kCmd_0C3A), HCIDISP_LAYOUT},
    {0x0C3B, "HCI_Read_Page_Scan_Period_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C3C, "HCI_Write_Page_Scan_Period_Mode", kCmd_0C3C, std::size(kCmd_0C3C), HCIDISP_LAYOUT},
    {0x0C3D, "HCI_Read_Page_Scan_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C3E, "HCI_Write_Page_Scan_Mode", kCmd_0C3E, std::size(kCmd_0C3E), HCIDISP_LAYOUT},
    {0x0C3F, "HCI_Set_AFH_Host_Channel_Classification", kCmd_0C3F, std::size(kCmd_0C3F), HCIDISP_LAYOUT},
    {0x0C42, "HCI_Read_Inquiry_Scan_Type", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C43, "HCI_Write_Inquiry_Scan_Type", kCmd_0C43, std::size(kCmd_0C43), HCIDISP_LAYOUT},
    {0x0C44, "HCI_Read_Inquiry_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C45, "HCI_Write_Inquiry_Mode", kCmd_0C45, std::size(kCmd_0C45), HCIDISP_LAYOUT},
    {0x0C46, "HCI_Read_Page_Scan_Type", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C47, "HCI_Write_Page_Scan_Type", kCmd_0C47, std::size(kCmd_0C47), HCIDISP_LAYOUT},
    {0x0C48, "HCI_Read_AFH_Channel_Assessment_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C49, "HCI_Write_AFH_Channel_Assessment_Mode", kCmd_0C49, std::size(kCmd_0C49), HCIDISP_LAYOUT},
    {0x0C51, "HCI_Read_Extended_Inquiry_Result", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C52, "HCI_Write_Extended_Inquiry_Result", kCmd_0C52, std::size(kCmd_0C52), HCIDISP_LAYOUT|HCIDISP_NO_LEN_CHECK},
    {0x0C53, "Refresh_Encryption_Key", kCmd_0C53, std::size(kCmd_0C53), HCIDISP_LAYOUT},
    {0x0C55, "HCI_Read_Simple_Pairing_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C56, "HCI_Write_Simple_Pairing_Mode", kCmd_0C56, std::size(kCmd_0C56), HCIDISP_LAYOUT},
    {0x0C57, "HCI_Read_Local_OOB_Data", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C58, "HCI_Read_Inquiry_Response_Tx_Power_Level", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C59, "HCI_Write_Inquiry_Tx_Power_Level", kCmd_0C59, std::size(kCmd_0C59), HCIDISP_LAYOUT},
    {0x0C5F, "HCI_Enhanced_Flush", kCmd_0C5F, std::size(kCmd_0C5F), HCIDISP_LAYOUT},
    {0x0C60, "HCI_Send_Keypress_Notification", kCmd_0C60, std::size(kCmd_0C60), HCIDISP_LAYOUT},
    {0x0C61, "HCI_Read_Logical_Link_Accept_Timeout", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C62, "HCI_Write_Logical_Link_Accept_Timeout", kCmd_0C62, std::size(kCmd_0C62), HCIDISP_LAYOUT},
    {0x0C63, "HCI_Set_Event_Mask_Page_2", kCmd_0C63, std::size(kCmd_0C63), HCIDISP_LAYOUT},
    {0x0C64, "HCI_Read_Location_Data", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C65, "HCI_Write_Location_Data", kCmd_0C65, std::size(kCmd_0C65), HCIDISP_LAYOUT},
    {0x0C66, "HCI_Read_Flow_Control_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x0C67, "HCI_Write_Flow_Control_Mode", kCmd_0C67, std::size(kCmd_0C67), HCIDISP_LAYOUT},
    {0x0C69, "HCI_Read_BE_Flush_Tout", nullptr, 0, 0},
    {0x0C6A, "HCI_Write_BE_Flush_Tout", nullptr, 0, 0},
    {0x0C6B, "HCI_Short_Range_Mode", nullptr, 0, 0},
    {0x1001, "HCI_Read_Local_Version_Info", nullptr, 0, HCIDISP_LAYOUT},
    {0x1002, "HCI_Read_Local_Supported_Commands", nullptr, 0, HCIDISP_LAYOUT},
    {0x1003, "HCI_Read_Local_Supported_Features", nullptr, 0, HCIDISP_LAYOUT},
    {0x1004, "HCI_Read_Local_Extended_Features", kCmd_1004, std::size(kCmd_1004), HCIDISP_LAYOUT},
    {0x1005, "HCI_Read_Buffer_Size", nullptr, 0, HCIDISP_LAYOUT},
    {0x1007, "HCI_Read_Country_Code", nullptr, 0, HCIDISP_LAYOUT},
    {0x1009, "HCI_Read_BD_Addr", nullptr, 0, HCIDISP_LAYOUT},
    {0x100A, "HCI_Read_Data_Block_Size", nullptr, 0, HCIDISP_LAYOUT},
    {0x1401, "HCI_Read_Failed_Contact_Counter", kCmd_1401, std::size(kCmd_1401), HCIDISP_LAYOUT},
    {0x1402, "HCI_Reset_Failed_Contact_Counter", kCmd_1402, std::size(kCmd_1402), HCIDISP_LAYOUT},
    {0x1403, "HCI_Get_Link_Quality\\HCI_Read_Link_Quality", kCmd_1403, std::size(kCmd_1403), HCIDISP_LAYOUT},
    {0x1405, "HCI_Read_RSSI", kCmd_1405, std::size(kCmd_1405), HCIDISP_LAYOUT},
    {0x1406, "HCI_Read_AFH_Channel_Map", kCmd_1406, std::size(kCmd_1406), HCIDISP_LAYOUT},
    {0x1407, "HCI_Read_Clock", kCmd_1407, std::size(kCmd_1407), HCIDISP_LAYOUT},
    {0x1409, "HCI_Read_Local_AMP_Info", nullptr, 0, HCIDISP_LAYOUT},
    {0x140A, "HCI_Read_Local_AMP_Assoc", kCmd_140A, std::size(kCmd_140A), HCIDISP_LAYOUT},
    {0x140B, "HCI_Write_Remote_AMP_Assoc", kCmd_140B, std::size(kCmd_140B), HCIDISP_LAYOUT},
    {0x1801, "HCI_Read_Loopback_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x1802, "HCI_Write_Loopback_Mode", kCmd_1802, std::size(kCmd_1802), HCIDISP_LAYOUT},
    {0x1803, "HCI_Enable_Device_Under_Test_Mode", nullptr, 0, HCIDISP_LAYOUT},
    {0x1804, "HCI_Write_Simple_Pairing_Debug_Mode", kCmd_1804, std::size(kCmd_1804), HCIDISP_LAYOUT},
};
// Return parameters by opcode, also in ascending order. Names are nullptr because the command
// table already holds them. Rows with no fields include commands such as inquiry (0x0401) that the
// controller answers with a command status event and a later event of their own, so there are no
// return parameters to print. Such a row still differs from an absent one, for which the lookup
// gives nullptr.
constexpr tHCIDISP_LAYOUT hcidisp_ret_table[] = {
    {0x0000, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0401, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0402, nullptr, kRet_0402, std::size(kRet_0402), HCIDISP_LAYOUT},
    {0x0403, nullptr, kRet_0403, std::size(kRet_0403), HCIDISP_LAYOUT},
    {0x0404, nullptr, kRet_0404, std::size(kRet_0404), HCIDISP_LAYOUT},
    {0x0405, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0406, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0407, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0408, nullptr, kRet_0408, std::size(kRet_0408), HCIDISP_LAYOUT},
    {0x0409, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x040A, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x040B, nullptr, kRet_040B, std::size(kRet_040B), HCIDISP_LAYOUT},
    {0x040C, nullptr, kRet_040C, std::size(kRet_040C), HCIDISP_LAYOUT},
    {0x040D, nullptr, kRet_040D, std::size(kRet_040D), HCIDISP_LAYOUT},
    {0x040E, nullptr, kRet_040E, std::size(kRet_040E), HCIDISP_LAYOUT},
    {0x040F, nullptr, kRet_040F, std::size(kRet_040F), HCIDISP_LAYOUT},
    {0x0411, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0413, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0415, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0417, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0419, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x041A, nullptr, kRet_041A, std::size(kRet_041A), HCIDISP_LAYOUT},
    {0x041B, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x041D, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x041F, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0420, nullptr, kRet_0420, std::size(kRet_0420), HCIDISP_LAYOUT},
    {0x042B, nullptr, kRet_042B, std::size(kRet_042B), HCIDISP_LAYOUT},
    {0x042C, nullptr, kRet_042C, std::size(kRet_042C), HCIDISP_LAYOUT},
    {0x042D, nullptr, kRet_042D, std::size(kRet_042D), HCIDISP_LAYOUT},
    {0x042E, nullptr, kRet_042E, std::size(kRet_042E), HCIDISP_LAYOUT},
    {0x042F, nullptr, kRet_042F, std::size(kRet_042F), HCIDISP_LAYOUT},
    {0x0430, nullptr, kRet_0430, std::size(kRet_0430), HCIDISP_LAYOUT},
    {0x0433, nullptr, kRet_0433, std::size(kRet_0433), HCIDISP_LAYOUT},
    {0x0434, nullptr, kRet_0434, std::size(kRet_0434), HCIDISP_LAYOUT},
    {0x043B, nullptr, kRet_043B, std::size(kRet_043B), HCIDISP_LAYOUT},
    {0x0801, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0803, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0804, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0805, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0806, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0807, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0809, nullptr, kRet_0809, std::size(kRet_0809), HCIDISP_LAYOUT},
    {0x080B, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x080C, nullptr, kRet_080C, std::size(kRet_080C), HCIDISP_LAYOUT},
    {0x080D, nullptr, kRet_080D, std::size(kRet_080D), HCIDISP_LAYOUT},
    {0x080E, nullptr, kRet_080E, std::size(kRet_080E), HCIDISP_LAYOUT},
    {0x080F, nullptr, kRet_080F, std::size(kRet_080F), HCIDISP_LAYOUT},
    {0x0810, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0811, nullptr, kRet_0811, std::size(kRet_0811), HCIDISP_LAYOUT},
    {0x0C01, nullptr, kRet_0C01, std::size(kRet_0C01), HCIDISP_LAYOUT},
    {0x0C03, nullptr, kRet_0C03, std::size(kRet_0C03), HCIDISP_LAYOUT},
    {0x0C05, nullptr, kRet_0C05, std::size(kRet_0C05), HCIDISP_LAYOUT},
    {0x0C08, nullptr, kRet_0C08, std::size(kRet_0C08), HCIDISP_LAYOUT},
    {0x0C09, nullptr, kRet_0C09, std::size(kRet_0C09), HCIDISP_LAYOUT},
    {0x0C0A, nullptr, kRet_0C0A, std::size(kRet_0C0A), HCIDISP_LAYOUT},
    {0x0C0B, nullptr, kRet_0C0B, std::size(kRet_0C0B), HCIDISP_LAYOUT},
    {0x0C0D, nullptr, kRet_0C0D, std::size(kRet_0C0D), HCIDISP_LAYOUT},
    {0x0C11, nullptr, kRet_0C11, std::size(kRet_0C11), HCIDISP_LAYOUT},
    {0x0C12, nullptr, kRet_0C12, std::size(kRet_0C12), HCIDISP_LAYOUT},
    {0x0C13, nullptr, kRet_0C13, std::size(kRet_0C13), HCIDISP_LAYOUT},
    {0x0C14, nullptr, kRet_0C14, std::size(kRet_0C14), HCIDISP_LAYOUT},
    {0x0C15, nullptr, kRet_0C15, std::size(kRet_0C15), HCIDISP_LAYOUT},
    {0x0C16, nullptr, kRet_0C16, std::size(kRet_0C16), HCIDISP_LAYOUT},
    {0x0C17, nullptr, kRet_0C17, std::size(kRet_0C17), HCIDISP_LAYOUT},
    {0x0C18, nullptr, kRet_0C18, std::size(kRet_0C18), HCIDISP_LAYOUT},
    {0x0C19, nullptr, kRet_0C19, std::size(kRet_0C19), HCIDISP_LAYOUT},
    {0x0C1A, nullptr, kRet_0C1A, std::size(kRet_0C1A), HCIDISP_LAYOUT},
    {0x0C1B, nullptr, kRet_0C1B, std::size(kRet_0C1B), HCIDISP_LAYOUT},
    {0x0C1C, nullptr, kRet_0C1C, std::size(kRet_0C1C), HCIDISP_LAYOUT},
    {0x0C1D, nullptr, kRet_0C1D, std::size(kRet_0C1D), HCIDISP_LAYOUT},
    {0x0C1E, nullptr, kRet_0C1E, std::size(kRet_0C1E), HCIDISP_LAYOUT},
    {0x0C1F, nullptr, kRet_0C1F, std::size(kRet_0C1F), HCIDISP_LAYOUT},
    {0x0C20, nullptr, kRet_0C20, std::size(kRet_0C20), HCIDISP_LAYOUT},
    {0x0C21, nullptr, kRet_0C21, std::size(kRet_0C21), HCIDISP_LAYOUT},
    {0x0C22, nullptr, kRet_0C22, std::size(kRet_0C22), HCIDISP_LAYOUT},
    {0x0C23, nullptr, kRet_0C23, std::size(kRet_0C23), HCIDISP_LAYOUT},
    {0x0C24, nullptr, kRet_0C24, std::size(kRet_0C24), HCIDISP_LAYOUT},
    {0x0C25, nullptr, kRet_0C25, std::size(kRet_0C25), HCIDISP_LAYOUT},
    {0x0C26, nullptr, kRet_0C26, std::size(kRet_0C26), HCIDISP_LAYOUT},
    {0x0C27, nullptr, kRet_0C27, std::size(kRet_0C27), HCIDISP_LAYOUT},
    {0x0C28, nullptr, kRet_0C28, std::size(kRet_0C28), HCIDISP_LAYOUT},
    {0x0C29, nullptr, kRet_0C29, std::size(kRet_0C29), HCIDISP_LAYOUT},
    {0x0C2A, nullptr, kRet_0C2A, std::size(kRet_0C2A), HCIDISP_LAYOUT},
    {0x0C2B, nullptr, kRet_0C2B, std::size(kRet_0C2B), HCIDISP_LAYOUT},
    {0x0C2C, nullptr, kRet_0C2C, std::size(kRet_0C2C), HCIDISP_LAYOUT},
    {0x0C2D, nullptr, kRet_0C2D, std::size(kRet_0C2D), HCIDISP_LAYOUT},
    {0x0C2E, nullptr, kRet_0C2E, std::size(kRet_0C2E), HCIDISP_LAYOUT},
    {0x0C2F, nullptr, kRet_0C2F, std::size(kRet_0C2F), HCIDISP_LAYOUT},
    {0x0C31, nullptr, kRet_0C31, std::size(kRet_0C31), HCIDISP_LAYOUT},
    {0x0C33, nullptr, kRet_0C33, std::size(kRet_0C33), HCIDISP_LAYOUT},
    {0x0C35, nullptr, nullptr, 0, HCIDISP_LAYOUT},
    {0x0C36, nullptr, kRet_0C36, std::size(kRet_0C36), HCIDISP_LAYOUT},
    {0x0C37, nullptr, kRet_0C37, std::size(kRet_0C37), HCIDISP_LAYOUT},
    {0x0C38, nullptr, kRet_0C38, std::size(kRet_0C38), HCIDISP_LAYOUT},
    {0x0C39, nullptr, kRet_0C39, std::size(kRet_0C39), HCIDISP_LAYOUT},
    {0x0C3A, nullptr, kRet_0C3A, std::size(kRet_0C3A), HCIDISP_LAYOUT},
    {0x0C3B, nullptr, kRet_0C3B, std::size(kRet_0C3B), HCIDISP_LAYOUT},
    {0x0C3C, nullptr, kRet_0C3C, std::size(kRet_0C3C), HCIDISP_LAYOUT},
    {0x0C3D, nullptr, kRet_0C3D, std::size(kRet_0C3D), HCIDISP_LAYOUT},
    {0x0C3E, nullptr, kRet_0C3E, std::size(kRet_0C3E), HCIDISP_LAYOUT},
    {0x0C3F, nullptr, kRet_0C3F, std::size(kRet_0C3F), HCIDISP_LAYOUT},
    {0x0C42, nullptr, kRet_0C42, std::size(kRet_0C42), HCIDISP_LAYOUT},
    {0x0C43, nullptr, kRet_0C43, std::size(kRet_0C43), HCIDISP_LAYOUT},
    {0x0C44, nullptr, kRet_0C44, std::size(kRet_0C44), HCIDISP_LAYOUT},
    {0x0C45, nullptr, kRet_0C45, std::size(kRet_0C45), HCIDISP_LAYOUT},
    {0x0C46, nullptr, kRet_0C46, std::size(kRet_0C46), HCIDISP_LAYOUT},
    {0x0C47, nullptr, kRet_0C47, std::size(kRet_0C47), HCIDISP_LAYOUT},
    {0x0C48, nullptr, kRet_0C48, std::size(kRet_0C48), HCIDISP_LAYOUT},
    {0x0C49, nullptr, kRet_0C49, std::size(kRet_0C49), HCIDISP_LAYOUT},
    {0x0C51, nullptr, kRet_0C51, std::size(kRet_0C51), HCIDISP_LAYOUT},
    {0x0C52, nullptr, kRet_0C52, std::size(kRet_0C52), HCIDISP_LAYOUT},
    {0x0C53, nullptr, kRet_0C53, std::size(kRet_0C53), HCIDISP_LAYOUT},
    {0x0C55, nullptr, kRet_0C55, std::size(kRet_0C55), HCIDISP_LAYOUT},
    {0x0C56, nullptr, kRet_0C56, std::size(kRet_0C56), HCIDISP_LAYOUT},
    {0x0C57, nullptr, kRet_0C57, std::size(kRet_0C57), HCIDISP_LAYOUT},
    {0x0C58, nullptr, kRet_0C58, std::size(kRet_0C58), HCIDISP_LAYOUT},
    {0x0C59, nullptr, kRet_0C59, std::size(kRet_0C59), HCIDISP_LAYOUT},
    {0x0C60, nullptr, kRet_0C60, std::size(kRet_0C60), HCIDISP_LAYOUT},
    {0x0C61, nullptr, kRet_0C61, std::size(kRet_0C61), HCIDISP_LAYOUT},
    {0x0C62, nullptr, kRet_0C62, std::size(kRet_0C62), HCIDISP_LAYOUT},
    {0x0C63, nullptr, kRet_0C63, std::size(kRet_0C63), HCIDISP_LAYOUT},
    {0x0C64, nullptr, kRet_0C64, std::size(kRet_0C64), HCIDISP_LAYOUT},
    {0x0C66, nullptr, kRet_0C66, std::size(kRet_0C66), HCIDISP_LAYOUT},
    {0x0C67, nullptr, kRet_0C67, std::size(kRet_0C67), HCIDISP_LAYOUT},
    {0x0C69, nullptr, kRet_0C69, std::size(kRet_0C69), HCIDISP_LAYOUT},
    {0x0C6A, nullptr, kRet_0C6A, std::size(kRet_0C6A), HCIDISP_LAYOUT},
    {0x1001, nullptr, kRet_1001, std::size(kRet_1001), HCIDISP_LAYOUT},
    {0x1002, nullptr, kRet_1002, std::size(kRet_1002), HCIDISP_LAYOUT},
    {0x1003, nullptr, kRet_1003, std::size(kRet_1003), HCIDISP_LAYOUT},
    {0x1004, nullptr, kRet_1004, std::size(kRet_1004), HCIDISP_LAYOUT},
    {0x1005, nullptr, kRet_1005, std::size(kRet_1005), HCIDISP_LAYOUT},
    {0x1007, nullptr, kRet_1007, std::size(kRet_1007), HCIDISP_LAYOUT},
    {0x1009, nullptr, kRet_1009, std::size(kRet_1009), HCIDISP_LAYOUT},
    {0x100A, nullptr, kRet_100A, std::size(kRet_100A), HCIDISP_LAYOUT},
    {0x1401, nullptr, kRet_1401, std::size(kRet_1401), HCIDISP_LAYOUT},
    {0x1402, nullptr, kRet_1402, std::size(kRet_1402), HCIDISP_LAYOUT},
    {0x1403, nullptr, kRet_1403, std::size(kRet_1403), HCIDISP_LAYOUT},
    {0x1405, nullptr, kRet_1405, std::size(kRet_1405), HCIDISP_LAYOUT},
    {0x1406, nullptr, kRet_1406, std::size(kRet_1406), HCIDISP_LAYOUT},
    {0x1407, nullptr, kRet_1407, std::size(kRet_1407), HCIDISP_LAYOUT},
    {0x1409, nullptr, kRet_1409, std::size(kRet_1409), HCIDISP_LAYOUT},
    {0x140A, nullptr, kRet_140A, std::size(kRet_140A), HCIDISP_LAYOUT},
    {0x140B, nullptr, kRet_140B, std::size(kRet_140B), HCIDISP_LAYOUT},
    {0x1801, nullptr, kRet_1801, std::size(kRet_1801), HCIDISP_LAYOUT},
    {0x1802, nullptr, kRet_1802, std::size(kRet_1802), HCIDISP_LAYOUT},
    {0x1803, nullptr, kRet_1803, std::size(kRet_1803), HCIDISP_LAYOUT},
    {0x1804, nullptr, kRet_1804, std::size(kRet_1804), HCIDISP_LAYOUT},
};
// Event parameters by event code, again in ascending order for the search; the names are in
// hcidisp_evt_name. Command complete (0x0E) and command status (0x0F) have no row, so
// hcidisp_find_evt returns nullptr for them and a caller has to handle them apart from the tables.
constexpr tHCIDISP_LAYOUT hcidisp_evt_table[] = {
    {0x0001, nullptr, kEvt_0001, std::size(kEvt_0001), HCIDISP_LAYOUT},
    {0x0002, nullptr, kEvt_0002, std::size(kEvt_0002), HCIDISP_LAYOUT},
    {0x0003, nullptr, kEvt_0003, std::size(kEvt_0003), HCIDISP_LAYOUT},
    {0x0004, nullptr, kEvt_0004, std::size(kEvt_0004), HCIDISP_LAYOUT},
    {0x0005, nullptr, kEvt_0005, std::size(kEvt_0005), HCIDISP_LAYOUT},
    {0x0006, nullptr, kEvt_0006, std::size(kEvt_0006), HCIDISP_LAYOUT},
    {0x0007, nullptr, kEvt_0007, std::size(kEvt_0007), HCIDISP_LAYOUT},
    {0x0008, nullptr, kEvt_0008, std::size(kEvt_0008), HCIDISP_LAYOUT},
    {0x0009, nullptr, kEvt_0009, std::size(kEvt_0009), HCIDISP_LAYOUT},
    {0x000A, nullptr, kEvt_000A, std::size(kEvt_000A), HCIDISP_LAYOUT},
    {0x000B, nullptr, kEvt_000B, std::size(kEvt_000B), HCIDISP_LAYOUT},
    {0x000C, nullptr, kEvt_000C, std::size(kEvt_000C), HCIDISP_LAYOUT},
    {0x000D, nullptr, kEvt_000D, std::size(kEvt_000D), HCIDISP_LAYOUT},
    {0x0010, nullptr, kEvt_0010, std::size(kEvt_0010), HCIDISP_LAYOUT},
    {0x0011, nullptr, kEvt_0011, std::size(kEvt_0011), HCIDISP_LAYOUT},
    {0x0012, nullptr, kEvt_0012, std::size(kEvt_0012), HCIDISP_LAYOUT},
    {0x0013, nullptr, kEvt_0013, std::size(kEvt_0013), HCIDISP_LAYOUT},
    {0x0014, nullptr, kEvt_0014, std::size(kEvt_0014), HCIDISP_LAYOUT},
    {0x0015, nullptr, kEvt_0015, std::size(kEvt_0015), HCIDISP_LAYOUT},
    {0x0016, nullptr, kEvt_0016, std::size(kEvt_0016), HCIDISP_LAYOUT},
    {0x0017, nullptr, kEvt_0017, std::size(kEvt_0017), HCIDISP_LAYOUT},
    {0x0018, nullptr, kEvt_0018, std::size(kEvt_0018), HCIDISP_LAYOUT},
    {0x0019, nullptr, nullptr, 0, HCIDISP_LAYOUT|HCIDISP_NO_LEN_CHECK},
    {0x001A, nullptr, kEvt_001A, std::size(kEvt_001A), HCIDISP_LAYOUT},
    {0x001B, nullptr, kEvt_001B, std::size(kEvt_001B), HCIDISP_LAYOUT},
    {0x001C, nullptr, kEvt_001C, std::size(kEvt_001C), HCIDISP_LAYOUT},
    {0x001D, nullptr, kEvt_001D, std::size(kEvt_001D), HCIDISP_LAYOUT},
    {0x001E, nullptr, kEvt_001E, std::size(kEvt_001E), HCIDISP_LAYOUT},
    {0x001F, nullptr, kEvt_001F, std::size(kEvt_001F), HCIDISP_LAYOUT},
    {0x0020, nullptr, kEvt_0020, std::size(kEvt_0020), HCIDISP_LAYOUT},
    {0x0021, nullptr, kEvt_0021, std::size(kEvt_0021), HCIDISP_LAYOUT},
    {0x0022, nullptr, kEvt_0022, std::size(kEvt_0022), HCIDISP_LAYOUT},
    {0x0023, nullptr, kEvt_0023, std::size(kEvt_0023), HCIDISP_LAYOUT},
    {0x002C, nullptr, kEvt_002C, std::size(kEvt_002C), HCIDISP_LAYOUT},
    {0x002D, nullptr, kEvt_002D, std::size(kEvt_002D), HCIDISP_LAYOUT},
    {0x002E, nullptr, kEvt_002E, std::size(kEvt_002E), HCIDISP_LAYOUT},
    {0x002F, nullptr, kEvt_002F, std::size(kEvt_002F), HCIDISP_LAYOUT|HCIDISP_NO_LEN_CHECK},
    {0x0030, nullptr, kEvt_0030, std::size(kEvt_0030), HCIDISP_LAYOUT},
    {0x0031, nullptr, kEvt_0031, std::size(kEvt_0031), HCIDISP_LAYOUT},
    {0x0032, nullptr, kEvt_0032, std::size(kEvt_0032), HCIDISP_LAYOUT},
    {0x0033, nullptr, kEvt_0033, std::size(kEvt_0033), HCIDISP_LAYOUT},
    {0x0034, nullptr, kEvt_0034, std::size(kEvt_0034), HCIDISP_LAYOUT},
    {0x0035, nullptr, kEvt_0035, std::size(kEvt_0035), HCIDISP_LAYOUT},
    {0x0036, nullptr, kEvt_0036, std::size(kEvt_0036), HCIDISP_LAYOUT},
    {0x0038, nullptr, kEvt_0038, std::size(kEvt_0038), HCIDISP_LAYOUT},
    {0x0039, nullptr, kEvt_0039, std::size(kEvt_0039), HCIDISP_LAYOUT},
    {0x003B, nullptr, kEvt_003B, std::size(kEvt_003B), HCIDISP_LAYOUT},
    {0x003C, nullptr, kEvt_003C, std::size(kEvt_003C), HCIDISP_LAYOUT},
    {0x003D, nullptr, kEvt_003D, std::size(kEvt_003D), HCIDISP_LAYOUT},
    {0x0040, nullptr, kEvt_0040, std::size(kEvt_0040), HCIDISP_LAYOUT},
    {0x0041, nullptr, kEvt_0041, std::size(kEvt_0041), HCIDISP_LAYOUT},
    {0x0042, nullptr, kEvt_0042, std::size(kEvt_0042), HCIDISP_LAYOUT},
    {0x0043, nullptr, kEvt_0043, std::size(kEvt_0043), HCIDISP_LAYOUT},
    {0x0044, nullptr, kEvt_0044, std::size(kEvt_0044), HCIDISP_LAYOUT},
    {0x0045, nullptr, kEvt_0045, std::size(kEvt_0045), HCIDISP_LAYOUT},
    {0x0046, nullptr, kEvt_0046, std::size(kEvt_0046), HCIDISP_LAYOUT},
    {0x0047, nullptr, kEvt_0047, std::size(kEvt_0047), HCIDISP_LAYOUT},
    {0x0048, nullptr, kEvt_0048, std::size(kEvt_0048), HCIDISP_LAYOUT},
    {0x004C, nullptr, kEvt_004C, std::size(kEvt_004C), HCIDISP_LAYOUT},
    {0x004D, nullptr, kEvt_004D, std::size(kEvt_004D), HCIDISP_LAYOUT},
};
}  // namespace
// Indexed directly by event code, so position is meaning: the reserved entries hold the places of
// unused codes, and removing one would shift the names after it. The strings run from 0x00 to
// 0x4E, and an index has to be checked against the array size first. A name here does not imply a
// layout: 0x3E has a name but no row in the event table.
const std::array<const char*, HCIDISP_NUM_EVT_NAMES> hcidisp_evt_name = {
    "??? Unknown event ???",  // 0x00
    "HCI_Inquiry_Complete",  // 0x01
    "HCI_Inquiry_Result",  // 0x02
    "HCI_Connection_Complete",  // 0x03
    "HCI_Connection_Request",  // 0x04
    "HCI_Disconnection_Complete",  // 0x05
    "HCI_Authentication_Complete",  // 0x06
    "HCI_Remote_Name_Request_Complete",  // 0x07
    "HCI_Encryption_Change",  // 0x08
    "HCI_Change_Connection_Link_Key_Complete",  // 0x09
    "HCI_Master_Link_Key_Complete",  // 0x0A
    "HCI_Read_Remote_Supported_Features_Complete",  // 0x0B
    "HCI_Read_Remote_Version_Information_Complete",  // 0x0C
    "HCI_QoS_Setup_Complete",  // 0x0D
    "HCI_Command_Complete",  // 0x0E
    "HCI_Command_Status",  // 0x0F
    "HCI_Hardware_Error",  // 0x10
    "HCI_Flush_Occurred",  // 0x11
    "HCI_Role_Change",  // 0x12
    "HCI_Number_Of_Completed_Packets",  // 0x13
    "HCI_Mode_Change",  // 0x14
    "HCI_Return_Link_Keys",  // 0x15
    "HCI_PIN_Code_Request",  // 0x16
    "HCI_Link_Key_Request",  // 0x17
    "HCI_Link_Key_Notification",  // 0x18
    "HCI_Loopback_Command",  // 0x19
    "HCI_Data_Buffer_Overflow",  // 0x1A
    "HCI_Max_Slots_Changed",  // 0x1B
    "HCI_Read_Clock_Offset_Complete",  // 0x1C
    "HCI_Connection_Packet_Type_Changed",  // 0x1D
    "HCI_QOS_Violation",  // 0x1E
    "HCI_Page_Scan_Mode_Change",  // 0x1F
    "HCI_Page_Scan_Repetition_Mode_Change",  // 0x20
    "HCI_Flow_Specification_Complete",  // 0x21
    "HCI_Inquiry_Result_with_RSSI",  // 0x22
    "HCI_Read_Remote_Extended_Features_Complete",  // 0x23
    "Reserved (0x24)",  // 0x24
    "Reserved (0x25)",  // 0x25
    "Reserved (0x26)",  // 0x26
    "Reserved (0x27)",  // 0x27
    "Reserved (0x28)",  // 0x28
    "Reserved (0x29)",  // 0x29
    "Reserved (0x2A)",  // 0x2A
    "Reserved (0x2B)",  // 0x2B
    "HCI_Synchronous_Connection_Complete",  // 0x2C
    "HCI_Synchronous_Connection_Changed",  // 0x2D
    "HCI_Sniff_Subrating",  // 0x2E
    "HCI_Extended_Inquiry_Result",  // 0x2F
    "HCI_Encryption_Key_Refresh_Complete",  // 0x30
    "HCI_IO_Capability_Request",  // 0x31
    "HCI_IO_Capability_Response",  // 0x32
    "HCI_User_Confirmation_Request",  // 0x33
    "HCI_User_Passkey_Request",  // 0x34
    "HCI_Remote_OOB_Data_Request",  // 0x35
    "HCI_Simple_Pairing_Complete",  // 0x36
    "Reserved (0x37)",  // 0x37
    "HCI_Link_Supervision_Timeout_Changed",  // 0x38
    "HCI_Enhanced_Flush_Complete",  // 0x39
    "Reserved (0x3a)",  // 0x3A
    "HCI_User_Passkey_Notification",  // 0x3B
    "HCI_Keypress_Notification",  // 0x3C
    "Remote_Host_Supported_Features_Notification",  // 0x3D
    "HCI_BLE_Event",  // 0x3E
    "Reserved (0x3F)",  // 0x3F
    "HCI_Physical_Link_Complete",  // 0x40
    "HCI_Channel_Selected",  // 0x41
    "HCI_Disc_Physical_Link_Complete",  // 0x42
    "HCI_Phy_Link_Loss_Early_Warning",  // 0x43
    "HCI_Phy_Link_Recovery",  // 0x44
    "HCI_Logical_Link_Complete",  // 0x45
    "HCI_Disc_Logical_Link_Complete",  // 0x46
    "HCI_Flow_Spec_Modify_Complete",  // 0x47
    "HCI_Num_Compl_Data_Blocks",  // 0x48
    "Reserved (0x49)",  // 0x49
    "Reserved (0x4A)",  // 0x4A
    "Reserved (0x4B)",  // 0x4B
    "HCI_Short_Range_Mode_Complete",  // 0x4C
    "HCI_Amp_Status_Change",  // 0x4D
    "Reserved (0x4E)",  // 0x4E
};
namespace {
// clang-format on

template <size_t N>
const tHCIDISP_LAYOUT* find(const tHCIDISP_LAYOUT (&t)[N], uint16_t code) {
  // Binary search for the first row whose code is not below the wanted one. It relies on the table
  // being sorted by code. The array size N is deduced from the argument, so one template serves
  // the three tables and no length can get out of step.
  auto it = std::lower_bound(std::begin(t), std::end(t), code,
                             [](const tHCIDISP_LAYOUT& e, uint16_t c) { return e.code < c; });
  // The search also stops at a neighbour when the code is absent: 0x0410 lands on the row of
  // 0x0411, so the code is compared before the row is accepted. The end test must come first,
  // because a code above the last row leaves nothing to dereference. The pointer refers to
  // constant static data and stays valid.
  return it != std::end(t) && it->code == code ? it : nullptr;
}

// The label with "%d" replaced by the group number.
const char* group_label(const char* label, int n, char* buf, size_t size) {
  // Labels are searched for the marker and not used as a format string themselves, so other
  // characters in a label are copied as they stand. The label must not be nullptr, which means
  // that fields inside a group need one.
  const char* at = std::strstr(label, "%d");
  // Without a marker the label itself is returned and buf stays untouched, as for the page scan
  // mode field of event 0x02.
  if (at == nullptr) return label;
  // The precision copies the text before the marker, and at + 2 skips its two characters. For
  // "Responder [%d] RSSI" and n = 3, 11 characters are copied, then 3, then "] RSSI". snprintf
  // cuts a result that does not fit and still terminates it.
  std::snprintf(buf, size, "%.*s%d%s", static_cast<int>(at - label), label, n, at + 2);
  // The result lives in the caller's buffer, so it is valid just as long as that buffer and until
  // the next call that reuses it.
  return buf;
}

// The numeric value of the next field, for counts, lengths and pages.
uint32_t peek_value(tHCIDISP_KIND kind, const hvp::ByteReader& r) {
  // Reads from a copy, so the caller's reader keeps its position and the formatter can still read
  // and print the same field.
  hvp::ByteReader p = r;
  // Kinds not listed here yield 0, among them K_U32 and the named bytes. A group count or an
  // argument that refers to another field must therefore point at a K_U8, K_COUNT or K_U16 field.
  switch (kind) {
    case K_U8:
    case K_COUNT:
      // A field that is cut off counts as 0. That does no harm to the output, since the formatter
      // called next fails on the same field and ends the walk.
      return p.has(1) ? p.u8() : 0;
    case K_U16:
      // HCI sends 16-bit values low byte first: the bytes 58 02 give 0x0258 = 600.
      return p.has(2) ? p.u16le() : 0;
    default:
      return 0;
  }
}

// Maps a field kind to its formatter, which prints the field and advances r past it. The label
// comes separately from f because group members get a numbered copy. vals holds the values of the
// earlier fields, and f.arg is an index into it for the kinds ending in _REF and for K_EXTLMP.
// Returns false when the field is not completely in the reader.
bool field(const tHCIDISP_FIELD& f, const char* label, const uint32_t* vals, hvp::ByteReader& r) {
  switch (f.kind) {
    case K_U8:
    // A count prints like any other byte. The separate kind marks in the tables that a group
    // follows and depends on it.
    case K_COUNT: return HCIDisp1(label, r);
    case K_S8: return HCIDispI1(label, r);
    case K_U16: return HCIDisp2(label, r);
    case K_U32: return HCIDisp4(label, r);
    case K_ADDR: return HCIDispBdAddr(label, r);
    case K_CLASS: return HCIDispDevClass(label, r);
    case K_LAP: return HCIDispLap(label, r);
    case K_NAME: return HCIDispName(label, r);
    // The reversed kinds are for little-endian masks, which read naturally with the highest byte
    // at the left.
    case K_REV8: return HCIDispArray8(label, r);
    case K_REV10: return HCIDispArray10(label, r);
    case K_REV16: return HCIDispArray16(label, r);
    case K_ACL: return HCIDispPktType(label, r);
    case K_ESCO: return HCIDispEscoPktType(label, r);
    case K_POLICY: return HCIDispLinkPolicySetting(label, r);
    case K_IOCAP: return HCIDispIOCap(label, r);
    case K_MITM: return HCIDispMitm(label, r);
    case K_KEYPRESS: return HCIDispKeypress(label, r);
    // The first argument is the direction, 1 for transmit and 0 for receive. Both directions have
    // the same 16 bytes on the wire, so the kind is the one thing that tells them apart.
    case K_TXFLOW: return HCIDispExtFlowSpec(1, r);
    case K_RXFLOW: return HCIDispExtFlowSpec(0, r);
    case K_FILTER: return HCIDispEvtFilter(r);
    // The secret kinds go through HCIDispSecret, which gets the size just to step over the bytes.
    // The fields behind a secret would be misread if the size were wrong.
    case K_SECRET16: return HCIDispSecret(label, r, 16);
    case K_SECRET4: return HCIDispSecret(label, r, 4);
    // The size comes from an earlier length field, so a 32-byte link key and a 16-byte one both
    // leave the reader at the right place. A length larger than the packet makes the formatter
    // fail and not read on.
    case K_SECRET_REF: return HCIDispSecret(label, r, static_cast<int>(vals[f.arg]));
    // The status formatter has a fixed label, so the one in the table is dropped. The AMP status
    // and type kinds below work the same way.
    case K_STATUS: return HCIDispStatus(r);
    case K_MFR: return HCIDispMfr(label, r);
    case K_MODE: return HCIDispMode(label, r);
    case K_LMP: return HCIDispLmpFeature(label, r);
    // A feature page is 8 bytes; the page number comes from the field that f.arg points at. Pages
    // above 1 have no bit names, so just their bytes can be shown.
    case K_EXTLMP: return HCIDispExtLmpFeature(label, r, 8, static_cast<int>(vals[f.arg]));
    case K_EXTLMP_P1: return HCIDispExtLmpFeature(label, r, 8, 1);
    case K_KEYTYPE: return HCIDispKeyType(label, r);
    case K_EARLYLOSS: return HCIDispEarlyLossReason(label, r);
    case K_AMPSTATUS: return HCIDispAMPStatus(r);
    case K_AMPTYPE: return HCIDispAMPCtrlType(r);
    // The size is the fixed 64 bytes of the mask, not what is left, so a shorter reply is treated
    // as a cut-off field.
    case K_SUPPCMDS: return HCIDispLocalSuppCommands(label, r, 64);
    // The length is taken from the reader at this moment, after the earlier fields have been
    // consumed. The caller's bound on the reader thus decides where the data ends.
    case K_EIR_REST: return HCIDispEIR(r, static_cast<int>(r.remaining()));
    // With nothing left the length is 0 and the formatter prints no line, so an empty fragment
    // leaves no trace in the log.
    case K_BYTES_REST: return HCIDispArray1(label, r, static_cast<int>(r.remaining()));
    // The cap is applied to the unsigned value before the cast. Without it, a remaining length
    // that spans several commands would ask for more bytes than this one holds, and the formatter
    // would print nothing.
    case K_BYTES_REF: return HCIDispArray1(label, r, static_cast<int>(std::min<uint32_t>(vals[f.arg], 248)));
    case K_DISC_REASON: {
      // The reason is needed twice, for the number and for the name. It is peeked through a copy
      // because HCIDisp1 consumes the byte from r.
      hvp::ByteReader p = r;
      // The fallback 0 is not looked up: if the byte is absent, HCIDisp1 fails as well and the
      // function returns before the name.
      uint8_t reason = p.has(1) ? p.u8() : 0;
      // The number goes first so that the name lands below it. The name line is padded by 43
      // spaces, the 40 columns of the label plus the 3 of " : ", which lines it up with the value.
      // Reason 0x13 gives "19 (0x13)" and its name on the next line, while 0x3A gives the number
      // alone.
      if (!HCIDisp1(label, r)) return false;
      // Reasons past the status table have no name line.
      if (const char* n = hcidisp_status_str(reason)) HCIDispLine("%43s%s", "", n);
      // The field counts as printed even when the reason has no name, since its byte was read.
      return true;
    }
    // Groups are expanded by HCIDispLayout before it gets to this function, so this case reads
    // nothing. It is listed to keep the switch complete over the kinds used, and it means that a
    // group nested in a group would not repeat.
    case K_GROUP: return true;
  }
  // Reached for a kind value that matches no case: nothing is read or printed.
  return true;
}

}  // namespace

// Returns nullptr for an opcode without a row, as do the two lookups below, so the result has to
// be tested before it goes to HCIDispLayout, which takes a reference.
const tHCIDISP_LAYOUT* hcidisp_find_cmd(uint16_t opcode) { return find(hcidisp_cmd_table, opcode); }
// Takes the opcode of the command being answered. A row found here can have zero fields, which
// HCIDispLayout accepts and prints nothing for.
const tHCIDISP_LAYOUT* hcidisp_find_ret(uint16_t opcode) { return find(hcidisp_ret_table, opcode); }
// The event code is one byte and is widened to the 16-bit key that the tables share, so 0x05 finds
// the row 0x0005.
const tHCIDISP_LAYOUT* hcidisp_find_evt(uint8_t code) { return find(hcidisp_evt_table, code); }
// Counts the rows of the command table that have a name, scanning the table on every call. Return
// and event rows do not take part, as their names are nullptr.
size_t hcidisp_num_cmd_names() {
  return static_cast<size_t>(std::count_if(std::begin(hcidisp_cmd_table), std::end(hcidisp_cmd_table),
                                           [](const tHCIDISP_LAYOUT& e) { return e.name != nullptr; }));
}

// Prints the parameters described by layout, reading them from r in order. Stops at the first
// field that is not completely there; lines already written stay in the log. Returns true when the
// described fields were all read, which does not mean the reader is empty: surplus bytes stay in r
// for the caller to check. The flags of the row are not looked at here.
bool HCIDispLayout(const tHCIDISP_LAYOUT& layout, hvp::ByteReader& r) {
  // Limits the values that can be referred to, not the fields that can be printed. A count or
  // length has to be among the first 16 fields of its layout.
  constexpr size_t kMaxFields = 16;
  // One slot per field index, zero at first. A reference to a field that has not been reached yet,
  // or whose kind has no numeric value, therefore reads as 0.
  uint32_t vals[kMaxFields] = {};
  const tHCIDISP_FIELD* f = layout.fields;
  // There is no increment in the loop header because the step differs: 1 for a plain field, the
  // group header plus its members for a group. Formatters report a short field through the
  // reader's error, so testing r.ok() here ends the walk.
  for (size_t i = 0; i < layout.n && r.ok();) {
    if (f[i].kind == K_GROUP) {
      // The repeat count is the value of the field directly before the group. A group at index 0
      // has no such field and counts as 0 repeats.
      uint32_t count = i > 0 ? vals[i - 1] : 0;
      // For a group, the argument is the number of fields that repeat, not an index.
      size_t m = f[i].arg;
      // The count comes from the packet and may claim more than is there. A count of 255 with data
      // for one response prints that response and stops at the first field of the second, because
      // the reader's error ends both loops. Numbering starts at 1 for the labels.
      for (uint32_t g = 1; g <= count && r.ok(); ++g) {
        // Members follow the group entry, so j starts at 1. The test against layout.n keeps a
        // group size that is too large for the array from running past its end.
        for (size_t j = 1; j <= m && i + j < layout.n && r.ok(); ++j) {
          // Holds one numbered label. It is used up within the call below, so a fresh buffer per
          // field is enough; a longer label would be cut to 95 characters.
          char buf[96];
          // The result of field() is not used, as the reader keeps the error and the loop
          // conditions see it. Member values are not stored in vals, so a reference to a field
          // inside a group would read 0.
          field(f[i + j], group_label(f[i + j].label, static_cast<int>(g), buf, sizeof buf), vals, r);
        }
      }
      // Moves past the group entry and its members even when the count was 0. For command 0x0C11
      // the group is at index 1 with 2 members, so i becomes 4, the end of the layout. Without
      // this step the members would be printed once more as plain fields with the raw %d in their
      // labels.
      i += m + 1;
      continue;
    }
    // Has to come before field(), which advances the reader past the value. Fields beyond the 16
    // slots are still printed; their values are just not kept.
    if (i < kMaxFields) vals[i] = peek_value(f[i].kind, r);
    // Kinds that write their own labels have nullptr in the tables. An empty string is passed
    // instead so that a formatter using its label in a printf-style line does not get a null
    // pointer.
    field(f[i], f[i].label != nullptr ? f[i].label : "", vals, r);
    ++i;
  }
  // False means that the parameters ended inside a described field. An empty layout returns the
  // state the reader came in with.
  return r.ok();
}
