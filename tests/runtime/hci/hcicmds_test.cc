// HCI command builders: the bytes each one hands to the transport task.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/hci/hcimsgs.h"
#include "tests/support/hci_sink.h"

namespace {

using hvp::test::Hex;
using hvp::test::HciSink;
using hvp::test::ToHex;

// Addresses, classes, LAPs, keys and masks are held in reading order here, and the builders emit
// them last byte first. BDA_WIRE is kBda reversed, so a builder that copied the address straight
// through would fail every row that uses it.
const BD_ADDR kBda = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
#define BDA_WIRE "66 55 44 33 22 11"
// The three bytes of a LAP are reversed as well, so 9E 8B 33 shows up as 33 8b 9e in the inquiry
// and per_inq_mode rows.
const LAP kGiac = {0x9E, 0x8B, 0x33};
// Each byte equals its own index, which makes a wrong offset or a missing reversal readable
// straight from the failing hex. The first sixteen bytes serve as a link key or hash, and kSeq32 +
// 16 as a second, different value.
const uint8_t kSeq32[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                            16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
// Bytes 0 to 15 of kSeq32 in wire order. A 16-byte value is reversed as a whole, while a 32-byte
// physical link key is reversed across all 32 bytes, which puts SEQ16_HI_REV before this half.
#define SEQ16_REV "0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00"
// Bytes 16 to 31 reversed. The create_physical_link_16 row expects this half and not the first
// one, so for a 16-byte key the builder takes the upper half of the 32-byte array it is given.
#define SEQ16_HI_REV "1f 1e 1d 1c 1b 1a 19 18 17 16 15 14 13 12 11 10"
// The fields are 1, 1, 2, 4, 4 and 4 bytes wide, 16 in all, and each is sent little-endian on its
// own: 0x0304 becomes 04 03 and 0x05060708 becomes 08 07 06 05. No byte value repeats, so swapped
// fields cannot pass unnoticed.
const tL2CAP_EXT_FLOW_SPEC kTx = {0x01, 0x02, 0x0304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
// Same layout as kTx with 0x10 added to every byte, so exchanging the two specs in a builder
// changes the output. With a one-byte handle the pair gives 1 + 16 + 16 = 33, the 21 in the length
// byte of the logical link rows.
const tL2CAP_EXT_FLOW_SPEC kRx = {0x11, 0x12, 0x1314, 0x15161718, 0x191A1B1C, 0x1D1E1F20};
#define TX_WIRE "01 02 04 03 08 07 06 05 0c 0b 0a 09 10 0f 0e 0d"
#define RX_WIRE "11 12 14 13 18 17 16 15 1c 1b 1a 19 20 1f 1e 1d"
// Wire form of the four arguments 0x01020304, 0x05060708, 0x090A0B0C and 0x0D0E0F10, each
// little-endian. The flow_specification and qos_setup rows share it.
#define U32S_WIRE "04 03 02 01 08 07 06 05 0c 0b 0a 09 10 0f 0e 0d"
// An event mask leaves as 08 down to 01, the whole array reversed, for both mask pages.
const uint8_t kMask[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// A channel map passed in by the caller is reversed too, so byte 9 goes out first. The maps
// expected for btsnd_hcic_set_afh_channels are written directly in wire order, with channel 0 in
// bit 0 of the first byte.
const uint8_t kMap[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const DEV_CLASS kCod = {0x5A, 0x02, 0x0C};
// The list keeps its order while each entry is reversed internally: 33 8b 9e, then 00 8b 9e. With
// the count byte in front that makes 1 + 2 * 3 = 7 parameter bytes.
const LAP kLaps[2] = {{0x9E, 0x8B, 0x33}, {0x9E, 0x8B, 0x00}};
// Handles and counts are separate arrays for the caller but are interleaved on the wire as handle,
// count, handle, count. Two pairs give 02, 01 00 03 00, 02 00 04 00, which is 1 + 2 * 4 = 9 bytes.
const uint16_t kHandles[2] = {0x0001, 0x0002};
const uint16_t kCounts[2] = {3, 4};
// Three class bytes followed by three mask bytes, each group reversed separately. When the first
// argument of the filter builder is 0 this condition is dropped and a single zero parameter is
// sent, as the set_event_filter_clear row shows.
const uint8_t kFiltCod[6] = {0x5A, 0x02, 0x0C, 0xFF, 0xFF, 0xFF};
// The seventh byte follows the class and mask and is not part of either reversal, so the condition
// goes out as 0c 02 5a, ff ff ff, 02.
const uint8_t kFiltCodAuto[7] = {0x5A, 0x02, 0x0C, 0xFF, 0xFF, 0xFF, 0x02};
// Six address bytes that are reversed, then one trailing byte that keeps its place at the end.
const uint8_t kFiltBda[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02};
const uint8_t kFiltAll[1] = {0x01};
// Unlike keys and addresses, association data is an opaque byte run and is sent in the order
// given.
const uint8_t kAssoc[3] = {0xA1, 0xA2, 0xA3};
// The array includes the terminating zero of the literal, which marks where the name ends. The
// builder still sends a field of BD_NAME_LEN bytes and pads the rest with zeros.
const uint8_t kName[] = "hvpd";
// PIN digits go out in typing order, after a length byte, in a field of fixed width. Four digits
// are followed by twelve zeros, so the parameter length is 6 + 1 + 16 = 23, or 17 in hex, whatever
// the PIN length.
const uint8_t kPin[4] = {'1', '2', '3', '4'};

// One row of the table: a call with fixed arguments and the packet it must produce. The failure
// tests run the same rows and ignore the wire text, so a builder added here is covered by those
// tests as well.
struct Case {
  // Printed by SCOPED_TRACE when a row fails. Expected also looks for the exact text change_name,
  // so renaming that row means changing the comparison there.
  const char* name;
  // Several tests call this again, with the pool empty or the sink removed, so it must be
  // repeatable and must not depend on an earlier row having run.
  std::function<BOOLEAN()> build;
  // For example 6b 0c 02 05 01 is opcode 0x0C6B, two parameter bytes, then 05 and 01. The length
  // byte is written out by hand, so it checks the builder's own count instead of being derived
  // from the text.
  const char* wire;  // opcode LE, parameter length, parameters
};

// Built on the first call and shared by reference afterwards, so the rows stay constant across
// tests. Some builders have rows for several branches: user_conf_reply, for instance, picks opcode
// 0x042C for TRUE and 0x042D for FALSE with the same parameters.
const std::vector<Case>& Cases() {
  // In the set_afh_channels rows a set bit keeps a channel and the given range is cleared, both
  // ends included. For 20 to 40, byte 2 keeps bits 16 to 19 (0f), bytes 3 and 4 become 00, and
  // byte 5 loses bit 40 (fe). The last byte is at most 7f because the channels end at 78. A
  // reversed range, or one ending at 79, clears nothing and still sends the map.
  static const std::vector<Case> cases = {
      // AMP controller commands (queued for controller 0 here; routing is tested below)
      {"read_data_block_size", [] { return btsnd_hcic_read_data_block_size(0); }, "0a 10 00"},
      {"short_range_mode", [] { return btsnd_hcic_short_range_mode(0, 5, 1); }, "6b 0c 02 05 01"},
      {"write_be_flush_timeout", [] { return btsnd_hcic_write_be_flush_timeout(0, 0x0123, 0x11223344); },
       "6a 0c 06 23 01 44 33 22 11"},
      {"read_be_flush_timeout", [] { return btsnd_hcic_read_be_flush_timeout(0, 0x0123); }, "69 0c 02 23 01"},
      {"write_flow_control_mode", [] { return btsnd_hcic_write_flow_control_mode(0, 1); }, "67 0c 01 01"},
      {"read_flow_control_mode", [] { return btsnd_hcic_read_flow_control_mode(0); }, "66 0c 00"},
      {"read_location_data", [] { return btsnd_hcic_read_location_data(0); }, "64 0c 00"},
      {"write_location_data", [] { return btsnd_hcic_write_location_data(0, 1, 0x5553, 0x20, 3); },
       "65 0c 05 01 53 55 20 03"},
      {"write_logical_link_accept_timeout", [] { return btsnd_hcic_write_logical_link_accept_timeout(0, 0x1F40); },
       "62 0c 02 40 1f"},
      {"read_logical_link_accept_timeout", [] { return btsnd_hcic_read_logical_link_accept_timeout(0); },
       "61 0c 00"},
      {"write_remote_amp_assoc", [] { return btsnd_hcic_write_remote_amp_assoc(0, 7, 0, 3, kAssoc); },
       "0b 14 08 07 00 00 03 00 a1 a2 a3"},
      {"read_local_amp_assoc", [] { return btsnd_hcic_read_local_amp_assoc(0, 7, 0x0100, 0x0200); },
       "0a 14 05 07 00 01 00 02"},
      {"read_local_amp_info", [] { return btsnd_hcic_read_local_amp_info(0); }, "09 14 00"},
      {"flow_spec_modify", [] { return btsnd_hcic_flow_spec_modify(0, 0x0123, &kTx, &kRx); },
       "3c 04 22 23 01 " TX_WIRE " " RX_WIRE},
      {"logical_link_cancel", [] { return btsnd_hcic_logical_link_cancel(0, 7, 2); }, "3b 04 02 07 02"},
      {"disc_logical_link", [] { return btsnd_hcic_disc_logical_link(0, 0x0123); }, "3a 04 02 23 01"},
      {"accept_logical_link", [] { return btsnd_hcic_accept_logical_link(0, 7, &kTx, &kRx); },
       "39 04 21 07 " TX_WIRE " " RX_WIRE},
      {"create_logical_link", [] { return btsnd_hcic_create_logical_link(0, 7, &kTx, &kRx); },
       "38 04 21 07 " TX_WIRE " " RX_WIRE},
      {"disc_physical_link", [] { return btsnd_hcic_disc_physical_link(0, 7, 0x13); }, "37 04 02 07 13"},
      {"accept_physical_link_32", [] { return btsnd_hcic_accept_physical_link(0, 7, 32, 3, kSeq32); },
       "36 04 23 07 20 03 " SEQ16_HI_REV " " SEQ16_REV},
      {"create_physical_link_16", [] { return btsnd_hcic_create_physical_link(0, 7, 16, 3, kSeq32); },
       "35 04 13 07 10 03 " SEQ16_HI_REV},
      {"nop", [] { return btsnd_hcic_nop(); }, "00 00 00"},
      {"write_pagescan_type", [] { return btsnd_hcic_write_pagescan_type(1); }, "47 0c 01 01"},
      {"read_pagescan_type", [] { return btsnd_hcic_read_pagescan_type(); }, "46 0c 00"},
      {"write_inquiry_mode", [] { return btsnd_hcic_write_inquiry_mode(2); }, "45 0c 01 02"},
      {"read_inquiry_mode", [] { return btsnd_hcic_read_inquiry_mode(); }, "44 0c 00"},
      {"write_inqscan_type", [] { return btsnd_hcic_write_inqscan_type(1); }, "43 0c 01 01"},
      {"read_inqscan_type", [] { return btsnd_hcic_read_inqscan_type(); }, "42 0c 00"},
      {"read_clock", [] { return btsnd_hcic_read_clock(0x0123, 1); }, "07 14 03 23 01 01"},
      {"read_afh_channel_map", [] { return btsnd_hcic_read_afh_channel_map(0x0123); }, "06 14 02 23 01"},
      {"set_afh_host_channel_class", [] { return btsnd_hcic_set_afh_host_channel_class(kMap); },
       "3f 0c 0a 09 08 07 06 05 04 03 02 01 00"},
      {"set_afh_channels_20_40", [] { return btsnd_hcic_set_afh_channels(20, 40); },
       "3f 0c 0a ff ff 0f 00 00 fe ff ff ff 7f"},
      {"set_afh_channels_reversed_range", [] { return btsnd_hcic_set_afh_channels(40, 20); },
       "3f 0c 0a ff ff ff ff ff ff ff ff ff 7f"},
      {"set_afh_channels_last_79", [] { return btsnd_hcic_set_afh_channels(0, 79); },
       "3f 0c 0a ff ff ff ff ff ff ff ff ff 7f"},
      {"set_afh_channels_all_bad", [] { return btsnd_hcic_set_afh_channels(0, 78); },
       "3f 0c 0a 00 00 00 00 00 00 00 00 00 00"},
      {"read_afh_channel_assessment_mode", [] { return btsnd_hcic_read_afh_channel_assessment_mode(); },
       "48 0c 00"},
      {"write_afh_channel_assessment_mode", [] { return btsnd_hcic_write_afh_channel_assessment_mode(1); },
       "49 0c 01 01"},
      {"enable_test_mode", [] { return btsnd_hcic_enable_test_mode(); }, "03 18 00"},
      {"write_loopback_mode", [] { return btsnd_hcic_write_loopback_mode(1); }, "02 18 01 01"},
      {"read_loopback_mode", [] { return btsnd_hcic_read_loopback_mode(); }, "01 18 00"},
      {"read_rssi", [] { return btsnd_hcic_read_rssi(0x0123); }, "05 14 02 23 01"},
      {"get_link_quality", [] { return btsnd_hcic_get_link_quality(0x0123); }, "03 14 02 23 01"},
      {"reset_fail_contact_count", [] { return btsnd_hcic_reset_fail_contact_count(0, 0x0123); },
       "02 14 02 23 01"},
      {"read_fail_contact_count", [] { return btsnd_hcic_read_fail_contact_count(0, 0x0123); }, "01 14 02 23 01"},
      {"read_bd_addr", [] { return btsnd_hcic_read_bd_addr(); }, "09 10 00"},
      {"read_country_code", [] { return btsnd_hcic_read_country_code(); }, "07 10 00"},
      {"read_buffer_size", [] { return btsnd_hcic_read_buffer_size(); }, "05 10 00"},
      {"read_local_ext_features", [] { return btsnd_hcic_read_local_ext_features(1); }, "04 10 01 01"},
      {"read_local_features", [] { return btsnd_hcic_read_local_features(); }, "03 10 00"},
      {"read_local_supported_cmds", [] { return btsnd_hcic_read_local_supported_cmds(0); }, "02 10 00"},
      {"read_local_ver", [] { return btsnd_hcic_read_local_ver(0); }, "01 10 00"},
      {"refresh_encryption_key", [] { return btsnd_hcic_refresh_encryption_key(0x0123); }, "53 0c 02 23 01"},
      {"enhanced_flush", [] { return btsnd_hcic_enhanced_flush(0x0123, 0); }, "5f 0c 03 23 01 00"},
      {"send_keypress_notif", [] { return btsnd_hcic_send_keypress_notif(kBda, 2); }, "60 0c 07 " BDA_WIRE " 02"},
      {"write_default_erroneous_data_rpt", [] { return btsnd_hcic_write_default_erroneous_data_rpt(1); },
       "5b 0c 01 01"},
      {"write_inq_tx_power", [] { return btsnd_hcic_write_inq_tx_power(-5); }, "59 0c 01 fb"},
      {"read_inq_tx_power", [] { return btsnd_hcic_read_inq_tx_power(); }, "58 0c 00"},
      {"rem_oob_neg_reply", [] { return btsnd_hcic_rem_oob_neg_reply(kBda); }, "33 04 06 " BDA_WIRE},
      {"rem_oob_reply", [] { return btsnd_hcic_rem_oob_reply(kBda, kSeq32, kSeq32 + 16); },
       "30 04 26 " BDA_WIRE " " SEQ16_REV " " SEQ16_HI_REV},
      {"user_passkey_neg_reply", [] { return btsnd_hcic_user_passkey_neg_reply(kBda); }, "2f 04 06 " BDA_WIRE},
      {"user_passkey_reply", [] { return btsnd_hcic_user_passkey_reply(kBda, 123456); },
       "2e 04 0a " BDA_WIRE " 40 e2 01 00"},
      {"user_conf_reply_yes", [] { return btsnd_hcic_user_conf_reply(kBda, TRUE); }, "2c 04 06 " BDA_WIRE},
      {"user_conf_reply_no", [] { return btsnd_hcic_user_conf_reply(kBda, FALSE); }, "2d 04 06 " BDA_WIRE},
      {"read_local_oob_data", [] { return btsnd_hcic_read_local_oob_data(); }, "57 0c 00"},
      {"io_cap_req_neg_reply", [] { return btsnd_hcic_io_cap_req_neg_reply(kBda, 0x18); },
       "34 04 07 " BDA_WIRE " 18"},
      {"io_cap_req_reply", [] { return btsnd_hcic_io_cap_req_reply(kBda, 1, 0, 3); },
       "2b 04 09 " BDA_WIRE " 01 00 03"},
      {"write_simp_pair_debug_mode", [] { return btsnd_hcic_write_simp_pair_debug_mode(1); }, "04 18 01 01"},
      {"read_simple_pairing_mode", [] { return btsnd_hcic_read_simple_pairing_mode(); }, "55 0c 00"},
      {"write_simple_pairing_mode", [] { return btsnd_hcic_write_simple_pairing_mode(1); }, "56 0c 01 01"},
      {"read_ext_inquiry_response", [] { return btsnd_hcic_read_ext_inquiry_response(); }, "51 0c 00"},
      {"sniff_sub_rate", [] { return btsnd_hcic_sniff_sub_rate(0x0123, 0x10, 0x20, 0x30); },
       "11 08 08 23 01 10 00 20 00 30 00"},
      {"write_page_scan_mode", [] { return btsnd_hcic_write_page_scan_mode(0); }, "3e 0c 01 00"},
      {"read_page_scan_mode", [] { return btsnd_hcic_read_page_scan_mode(); }, "3d 0c 00"},
      {"write_page_scan_per", [] { return btsnd_hcic_write_page_scan_per(2); }, "3c 0c 01 02"},
      {"read_page_scan_per", [] { return btsnd_hcic_read_page_scan_per(); }, "3b 0c 00"},
      {"write_cur_iac_lap", [] { return btsnd_hcic_write_cur_iac_lap(2, kLaps); }, "3a 0c 07 02 33 8b 9e 00 8b 9e"},
      {"read_cur_iac_lap", [] { return btsnd_hcic_read_cur_iac_lap(); }, "39 0c 00"},
      {"read_max_iac", [] { return btsnd_hcic_read_max_iac(); }, "38 0c 00"},
      {"write_link_super_tout", [] { return btsnd_hcic_write_link_super_tout(0, 0x0123, 0x7D00); },
       "37 0c 04 23 01 00 7d"},
      {"read_link_super_tout", [] { return btsnd_hcic_read_link_super_tout(0, 0x0123); }, "36 0c 02 23 01"},
      {"host_num_xmitted_pkts", [] { return btsnd_hcic_host_num_xmitted_pkts(2, kHandles, kCounts); },
       "35 0c 09 02 01 00 03 00 02 00 04 00"},
      {"set_host_buf_size", [] { return btsnd_hcic_set_host_buf_size(1691, 255, 20, 10); },
       "33 0c 07 9b 06 ff 14 00 0a 00"},
      {"set_host_flow_ctrl", [] { return btsnd_hcic_set_host_flow_ctrl(1); }, "31 0c 01 01"},
      {"write_sco_flow_enable", [] { return btsnd_hcic_write_sco_flow_enable(1); }, "2f 0c 01 01"},
      {"read_sco_flow_enable", [] { return btsnd_hcic_read_sco_flow_enable(); }, "2e 0c 00"},
      {"read_tx_power", [] { return btsnd_hcic_read_tx_power(0x0123, 1); }, "2d 0c 03 23 01 01"},
      {"write_hold_mode_act", [] { return btsnd_hcic_write_hold_mode_act(3); }, "2c 0c 01 03"},
      {"read_hold_mode_act", [] { return btsnd_hcic_read_hold_mode_act(); }, "2b 0c 00"},
      {"write_num_bcast_xmit", [] { return btsnd_hcic_write_num_bcast_xmit(2); }, "2a 0c 01 02"},
      {"read_num_bcast_xmit", [] { return btsnd_hcic_read_num_bcast_xmit(); }, "29 0c 00"},
      {"write_auto_flush_tout", [] { return btsnd_hcic_write_auto_flush_tout(0x0123, 0x50); },
       "28 0c 04 23 01 50 00"},
      {"read_auto_flush_tout", [] { return btsnd_hcic_read_auto_flush_tout(0x0123); }, "27 0c 02 23 01"},
      {"write_voice_settings", [] { return btsnd_hcic_write_voice_settings(0x0060); }, "26 0c 02 60 00"},
      {"read_voice_settings", [] { return btsnd_hcic_read_voice_settings(); }, "25 0c 00"},
      {"write_dev_class", [] { return btsnd_hcic_write_dev_class(kCod); }, "24 0c 03 0c 02 5a"},
      {"read_dev_class", [] { return btsnd_hcic_read_dev_class(); }, "23 0c 00"},
      {"write_encr_mode", [] { return btsnd_hcic_write_encr_mode(1); }, "22 0c 01 01"},
      {"read_encr_mode", [] { return btsnd_hcic_read_encr_mode(); }, "21 0c 00"},
      {"write_auth_enable", [] { return btsnd_hcic_write_auth_enable(1); }, "20 0c 01 01"},
      {"read_auth_enable", [] { return btsnd_hcic_read_auth_enable(); }, "1f 0c 00"},
      {"write_inqscan_cfg", [] { return btsnd_hcic_write_inqscan_cfg(0x1000, 0x12); }, "1e 0c 04 00 10 12 00"},
      {"read_inqscan_cfg", [] { return btsnd_hcic_read_inqscan_cfg(); }, "1d 0c 00"},
      {"write_pagescan_cfg", [] { return btsnd_hcic_write_pagescan_cfg(0x0800, 0x12); }, "1c 0c 04 00 08 12 00"},
      {"read_pagescan_cfg", [] { return btsnd_hcic_read_pagescan_cfg(); }, "1b 0c 00"},
      {"write_scan_enable", [] { return btsnd_hcic_write_scan_enable(3); }, "1a 0c 01 03"},
      {"read_scan_enable", [] { return btsnd_hcic_read_scan_enable(); }, "19 0c 00"},
      {"write_page_tout", [] { return btsnd_hcic_write_page_tout(0x2000); }, "18 0c 02 00 20"},
      {"read_page_tout", [] { return btsnd_hcic_read_page_tout(); }, "17 0c 00"},
      {"write_conn_acc_tout", [] { return btsnd_hcic_write_conn_acc_tout(0, 0x1FA0); }, "16 0c 02 a0 1f"},
      {"read_conn_acc_tout", [] { return btsnd_hcic_read_conn_acc_tout(0); }, "15 0c 00"},
      {"read_name", [] { return btsnd_hcic_read_name(); }, "14 0c 00"},
      {"delete_stored_key", [] { return btsnd_hcic_delete_stored_key(kBda, TRUE); }, "12 0c 07 " BDA_WIRE " 01"},
      {"write_stored_key",
       [] {
         // The builder takes arrays of addresses and keys, so even one record needs array locals.
         // These bytes must equal kBda, since the expected text uses BDA_WIRE.
         const BD_ADDR a[1] = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
         LINK_KEY k[1];
         // LINK_KEY is an array type and cannot be initialised from a slice of kSeq32, hence the
         // copy of its first sixteen bytes.
         std::memcpy(k[0], kSeq32, LINK_KEY_LEN);
         // Both arrays die when the lambda returns, before the test looks at the packet, so the
         // builder has to copy the records into its own buffer. One record gives 1 + 6 + 16 = 23
         // parameter bytes, the 17 in the expected length.
         return btsnd_hcic_write_stored_key(1, a, k);
       },
       "11 0c 17 01 " BDA_WIRE " " SEQ16_REV},
      {"read_stored_key", [] { return btsnd_hcic_read_stored_key(kBda, FALSE); }, "0d 0c 07 " BDA_WIRE " 00"},
      {"new_unit_key", [] { return btsnd_hcic_new_unit_key(); }, "0b 0c 00"},
      {"write_pin_type", [] { return btsnd_hcic_write_pin_type(1); }, "0a 0c 01 01"},
      {"read_pin_type", [] { return btsnd_hcic_read_pin_type(); }, "09 0c 00"},
      {"flush", [] { return btsnd_hcic_flush(0, 0x0123); }, "08 0c 02 23 01"},
      {"set_event_filter_clear", [] { return btsnd_hcic_set_event_filter(0, 1, kFiltCod, 6); }, "05 0c 01 00"},
      {"set_event_filter_cod", [] { return btsnd_hcic_set_event_filter(1, 1, kFiltCod, 6); },
       "05 0c 08 01 01 0c 02 5a ff ff ff"},
      {"set_event_filter_cod_auto", [] { return btsnd_hcic_set_event_filter(2, 1, kFiltCodAuto, 7); },
       "05 0c 09 02 01 0c 02 5a ff ff ff 02"},
      {"set_event_filter_bda", [] { return btsnd_hcic_set_event_filter(2, 2, kFiltBda, 7); },
       "05 0c 09 02 02 " BDA_WIRE " 02"},
      {"set_event_filter_all", [] { return btsnd_hcic_set_event_filter(2, 0, kFiltAll, 1); }, "05 0c 03 02 00 01"},
      {"set_event_mask_page_2", [] { return btsnd_hcic_set_event_mask_page_2(0, kMask); },
       "63 0c 08 08 07 06 05 04 03 02 01"},
      {"set_event_mask", [] { return btsnd_hcic_set_event_mask(0, kMask); }, "01 0c 08 08 07 06 05 04 03 02 01"},
      {"flow_specification",
       [] { return btsnd_hcic_flow_specification(0x0123, 0, 1, 1, 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10); },
       "10 08 15 23 01 00 01 01 " U32S_WIRE},
      {"write_def_policy_set", [] { return btsnd_hcic_write_def_policy_set(0x000F); }, "0f 08 02 0f 00"},
      {"read_def_policy_set", [] { return btsnd_hcic_read_def_policy_set(); }, "0e 08 00"},
      {"write_policy_set", [] { return btsnd_hcic_write_policy_set(0x0123, 5); }, "0d 08 04 23 01 05 00"},
      {"read_policy_set", [] { return btsnd_hcic_read_policy_set(0x0123); }, "0c 08 02 23 01"},
      {"switch_role", [] { return btsnd_hcic_switch_role(kBda, 0); }, "0b 08 07 " BDA_WIRE " 00"},
      {"role_discovery", [] { return btsnd_hcic_role_discovery(0x0123); }, "09 08 02 23 01"},
      {"qos_setup",
       [] { return btsnd_hcic_qos_setup(0x0123, 0, 1, 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10); },
       "07 08 14 23 01 00 01 " U32S_WIRE},
      {"exit_park_mode", [] { return btsnd_hcic_exit_park_mode(0x0123); }, "06 08 02 23 01"},
      {"park_mode", [] { return btsnd_hcic_park_mode(0x0123, 0x0100, 0x0050); }, "05 08 06 23 01 00 01 50 00"},
      {"exit_sniff_mode", [] { return btsnd_hcic_exit_sniff_mode(0x0123); }, "04 08 02 23 01"},
      {"sniff_mode", [] { return btsnd_hcic_sniff_mode(0x0123, 0x0320, 0x0190, 4, 1); },
       "03 08 0a 23 01 20 03 90 01 04 00 01 00"},
      {"hold_mode", [] { return btsnd_hcic_hold_mode(0x0123, 0x0500, 0x0100); }, "01 08 06 23 01 00 05 00 01"},
      {"reject_esco_conn", [] { return btsnd_hcic_reject_esco_conn(kBda, 0x0D); }, "2a 04 07 " BDA_WIRE " 0d"},
      {"accept_esco_conn", [] { return btsnd_hcic_accept_esco_conn(kBda, 8000, 8000, 10, 0x0060, 1, 0x003F); },
       "29 04 15 " BDA_WIRE " 40 1f 00 00 40 1f 00 00 0a 00 60 00 01 3f 00"},
      {"setup_esco_conn", [] { return btsnd_hcic_setup_esco_conn(0x0123, 8000, 8000, 10, 0x0060, 1, 0x003F); },
       "28 04 11 23 01 40 1f 00 00 40 1f 00 00 0a 00 60 00 01 3f 00"},
      {"read_lmp_handle", [] { return btsnd_hcic_read_lmp_handle(0x0123); }, "20 04 02 23 01"},
      {"read_rmt_clk_offset", [] { return btsnd_hcic_read_rmt_clk_offset(0x0123); }, "1f 04 02 23 01"},
      {"rmt_ver_req", [] { return btsnd_hcic_rmt_ver_req(0x0123); }, "1d 04 02 23 01"},
      {"rmt_ext_features", [] { return btsnd_hcic_rmt_ext_features(0x0123, 1); }, "1c 04 03 23 01 01"},
      {"rmt_features_req", [] { return btsnd_hcic_rmt_features_req(0x0123); }, "1b 04 02 23 01"},
      {"rmt_name_req_cancel", [] { return btsnd_hcic_rmt_name_req_cancel(kBda); }, "1a 04 06 " BDA_WIRE},
      {"master_link_key", [] { return btsnd_hcic_master_link_key(TRUE); }, "17 04 01 01"},
      {"change_link_key", [] { return btsnd_hcic_change_link_key(0x0123); }, "15 04 02 23 01"},
      {"set_conn_encrypt", [] { return btsnd_hcic_set_conn_encrypt(0x0123, TRUE); }, "13 04 03 23 01 01"},
      {"auth_request", [] { return btsnd_hcic_auth_request(0x0123); }, "11 04 02 23 01"},
      {"change_conn_type", [] { return btsnd_hcic_change_conn_type(0x0123, 0xCC18); }, "0f 04 04 23 01 18 cc"},
      {"pin_code_neg_reply", [] { return btsnd_hcic_pin_code_neg_reply(kBda); }, "0e 04 06 " BDA_WIRE},
      {"pin_code_req_reply", [] { return btsnd_hcic_pin_code_req_reply(kBda, 4, kPin); },
       "0d 04 17 " BDA_WIRE " 04 31 32 33 34 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"link_key_neg_reply", [] { return btsnd_hcic_link_key_neg_reply(kBda); }, "0c 04 06 " BDA_WIRE},
      {"link_key_req_reply", [] { return btsnd_hcic_link_key_req_reply(kBda, kSeq32); },
       "0b 04 16 " BDA_WIRE " " SEQ16_REV},
      {"reject_conn", [] { return btsnd_hcic_reject_conn(kBda, 0x0F); }, "0a 04 07 " BDA_WIRE " 0f"},
      {"accept_conn", [] { return btsnd_hcic_accept_conn(kBda, 1); }, "09 04 07 " BDA_WIRE " 01"},
      {"create_conn_cancel", [] { return btsnd_hcic_create_conn_cancel(kBda); }, "08 04 06 " BDA_WIRE},
      {"add_SCO_conn", [] { return btsnd_hcic_add_SCO_conn(0x0123, 0x00A0); }, "07 04 04 23 01 a0 00"},
      {"disconnect", [] { return btsnd_hcic_disconnect(0x0123, 0x13); }, "06 04 03 23 01 13"},
      {"exit_per_inq", [] { return btsnd_hcic_exit_per_inq(); }, "04 04 00"},
      {"per_inq_mode", [] { return btsnd_hcic_per_inq_mode(0x20, 0x10, kGiac, 8, 0); },
       "03 04 09 20 00 10 00 33 8b 9e 08 00"},
      {"inq_cancel", [] { return btsnd_hcic_inq_cancel(); }, "02 04 00"},
      {"inquiry", [] { return btsnd_hcic_inquiry(kGiac, 8, 0); }, "01 04 05 33 8b 9e 08 00"},
      {"change_name", [] { return btsnd_hcic_change_name(kName); },
       "13 0c f8 68 76 70 64" /* then 244 zero bytes, appended below */},
      {"reset", [] { return btsnd_hcic_reset(0); }, "03 0c 00"},
      {"rmt_name_req", [] { return btsnd_hcic_rmt_name_req(kBda, 1, 0, 0x1234); },
       "19 04 0a " BDA_WIRE " 01 00 34 12"},
      {"create_conn", [] { return btsnd_hcic_create_conn(kBda, 0xCC18, 1, 0, 0, 1); },
       "05 04 0d " BDA_WIRE " 18 cc 01 00 00 00 01"},
  };
  return cases;
}

// Turns a row's hex text into bytes and completes the one row whose text is shortened.
std::vector<uint8_t> Expected(const Case& c) {
  std::vector<uint8_t> want = Hex(c.wire);
  // The text holds 3 header bytes and 4 name bytes. Growing it to 3 + 248 = 251 appends the 244
  // zeros. Wrapping the name in std::string compares characters, where two const char pointers
  // would compare addresses.
  if (std::string(c.name) == "change_name") want.resize(3 + BD_NAME_LEN, 0);
  return want;
}

// Brackets each test with the start and stop of the shared packet sink. Command queues and windows
// live in the global btu_cb, so a test that needs a clean queue and an open window for controller
// 0 calls OpenWindow itself.
class HcicmdsTest : public ::testing::Test {
 protected:
  void SetUp() override { HciSink::Get().Start(); }
  void TearDown() override { HciSink::Get().Stop(); }

  // Lets every command out at once and forgets the copies kept for matching.
  void OpenWindow() {
    // Only controller 0 is handled here; a test that sends to controller 1 deals with that
    // controller's block on its own.
    tBTU_CMD_CB& cb = btu_cb.hci_cmd_cb[0];
    while (void* p = GKI_dequeue(&cb.cmd_cmpl_q)) GKI_freebuf(p);
    // Sending leaves a copy in cmd_cmpl_q that occupies a buffer until a completion event arrives,
    // and no such event comes in these tests. Emptying the queue and reopening the window before
    // each command stops the long table from using up buffers or leaving commands waiting.
    cb.cmd_window = 255;
  }
};

TEST_F(HcicmdsTest, EveryBuilderSendsItsWireBytes) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    OpenWindow();
    // ASSERT ends the whole test at the first builder that fails, because the packet checks below
    // need something to look at. Byte mismatches use EXPECT, so the remaining rows still run.
    ASSERT_EQ(c.build(), TRUE);
    auto pk = HciSink::Get().Drain();
    // Exactly one packet is required, which also catches a builder that queues twice. Drain
    // removes what it returns, so nothing carries over to the next row.
    ASSERT_EQ(pk.size(), 1u);
    // The controller number is combined into the event code; every row goes to controller 0.
    EXPECT_EQ(pk[0].event, BT_EVT_TO_LM_HCI_CMD | 0);
    // Comparing hex text and not the vectors makes a failure print in the same form as the table.
    EXPECT_EQ(ToHex(pk[0].bytes), ToHex(Expected(c)));
  }
}

// The name field is zero-filled even when the pool hands back a used buffer.
TEST_F(HcicmdsTest, ChangeNameClearsStaleBytes) {
  {
    std::vector<void*> held;
    // All buffers are held at the same time on purpose. Taking and freeing one at a time could
    // hand back the same buffer repeatedly and leave the others unmarked. The loop expects every
    // one of the GKI_BUF2_MAX buffers to be free when it starts.
    while (held.size() < GKI_BUF2_MAX) {
      void* p = GKI_getpoolbuf(HCI_CMD_POOL_ID);
      // A non-zero pattern makes any padding byte the builder fails to clear show up as aa in the
      // packet.
      std::memset(p, 0xAA, GKI_BUF2_SIZE);
      held.push_back(p);
    }
    // The buffers must be back in the pool before the build, since the builder takes its own from
    // there.
    for (void* p : held) GKI_freebuf(p);
  }
  OpenWindow();
  ASSERT_TRUE(btsnd_hcic_change_name(kName));
  auto pk = HciSink::Get().Drain();
  ASSERT_EQ(pk.size(), 1u);
  std::vector<uint8_t> want = Hex("13 0c f8 68 76 70 64");
  want.resize(3 + BD_NAME_LEN, 0);
  EXPECT_EQ(pk[0].bytes, want);

  // A name of 248 characters fills the field without a terminator.
  uint8_t long_name[300];
  // None of the 300 bytes is zero, so the builder has to stop at 248 by its own limit and cannot
  // rely on finding a terminator.
  std::memset(long_name, 'x', sizeof(long_name));
  OpenWindow();
  ASSERT_TRUE(btsnd_hcic_change_name(long_name));
  pk = HciSink::Get().Drain();
  ASSERT_EQ(pk.size(), 1u);
  // Checked with ASSERT because the next lines index into the packet.
  ASSERT_EQ(pk[0].bytes.size(), 3u + BD_NAME_LEN);
  EXPECT_EQ(pk[0].bytes[2], BD_NAME_LEN);
  EXPECT_EQ(pk[0].bytes.back(), 'x');
}

TEST_F(HcicmdsTest, ExhaustedPoolMakesEveryBuilderFailAndSendNothing) {
  OpenWindow();
  {
    // The pool stays empty for as long as this object lives. The inner scope ends that before the
    // sink and the queue are inspected.
    hvp::test::PoolDrain drain;
    for (const Case& c : Cases()) {
      SCOPED_TRACE(c.name);
      // EXPECT lets the loop go through the whole table, so one run names every builder that
      // ignores a failed allocation.
      EXPECT_EQ(c.build(), FALSE);
    }
  }
  // The window was open, so a command that had been built would have reached the sink. The queue
  // count on the next line rules out the other outcome, a command left waiting to be sent.
  EXPECT_TRUE(HciSink::Get().Drain().empty());
  EXPECT_EQ(btu_cb.hci_cmd_cb[0].cmd_xmit_q.count, 0);
}

// Before the command queue is there, a builder refuses rather than report a
// command it dropped; a caller's buffer stays the caller's.
TEST_F(HcicmdsTest, WithoutTheCommandQueueEveryBuilderRefusesAndKeepsNoBuffer) {
  // With no sink registered a builder has nowhere to pass its buffer, so it must return FALSE and
  // release whatever it allocated itself.
  btsnd_hcic_register_cmd_sink(nullptr);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(), FALSE);
  }
  // These two builders fill a buffer supplied by the caller. On FALSE the ownership does not move,
  // which is why the same p can be offered to both and is then freed once here.
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  ASSERT_NE(p, nullptr);
  const uint8_t param = 1;
  EXPECT_EQ(btsnd_hcic_vendor_spec_cmd(p, 0x0001, 1, &param, nullptr), FALSE);
  EXPECT_EQ(btsnd_hcic_write_ext_inquiry_response(p, 0), FALSE);
  GKI_freebuf(p);
  // The registration is global and outlasts the test body, so the normal send function is put back
  // for the code that follows.
  btsnd_hcic_register_cmd_sink(btu_hcif_send_cmd);
  // A full pool shows that no refused builder kept its buffer. A single leak anywhere in the table
  // would lower this count.
  EXPECT_EQ(GKI_poolfreecount(HCI_CMD_POOL_ID), GKI_BUF2_MAX);
  EXPECT_TRUE(HciSink::Get().Drain().empty());
}

// Checks the largest record count that fits the one-byte parameter length: 1 + 11 * 22 = 243 fits
// in 255, while 1 + 12 * 22 = 265 does not.
TEST_F(HcicmdsTest, StoredKeysElevenRecordsAndNoMore) {
  BD_ADDR addrs[12];
  LINK_KEY keys[12];
  for (int i = 0; i < 12; ++i) {
    // Every byte of an address or key has the same value, so reversal does not matter here and any
    // byte identifies its record. Keys start at 0x80 to stay distinct from the addresses.
    std::memset(addrs[i], i, BD_ADDR_LEN);
    std::memset(keys[i], 0x80 + i, LINK_KEY_LEN);
  }
  OpenWindow();
  ASSERT_TRUE(btsnd_hcic_write_stored_key(11, addrs, keys));
  auto pk = HciSink::Get().Drain();
  ASSERT_EQ(pk.size(), 1u);
  ASSERT_EQ(pk[0].bytes.size(), 3u + 243u);
  EXPECT_EQ(pk[0].bytes[2], 243);
  EXPECT_EQ(pk[0].bytes[3], 11);
  for (int i = 0; i < 11; ++i) {
    // Records begin at offset 4, after the 3-byte header and the count, and each takes 6 + 16 = 22
    // bytes. Record 2 therefore has its address at 48, holding 02, and its key at 54, holding 82.
    EXPECT_EQ(pk[0].bytes[4 + 22 * i], i);
    EXPECT_EQ(pk[0].bytes[4 + 22 * i + 6], 0x80 + i);
  }
  // Twelve keys do not fit the parameter length: refused, nothing sent.
  EXPECT_FALSE(btsnd_hcic_write_stored_key(12, addrs, keys));
  EXPECT_TRUE(HciSink::Get().Drain().empty());
}

// An association longer than one command can carry is cut and not refused; the caller has to send
// the rest with further calls.
TEST_F(HcicmdsTest, RemoteAmpAssocSendsAtMost248Bytes) {
  std::vector<uint8_t> assoc(600);
  // The pattern repeats after 256 bytes, but the 248 bytes that are sent all differ, so a shifted
  // copy would be noticed.
  for (size_t i = 0; i < assoc.size(); ++i) assoc[i] = static_cast<uint8_t>(i);
  OpenWindow();
  ASSERT_TRUE(btsnd_hcic_write_remote_amp_assoc(1, 2, 0, 600, assoc.data()));
  // The command names controller 1, so it is collected from the AMP side and not through Drain.
  auto amp = HciSink::Get().DrainAmp();
  ASSERT_EQ(amp.size(), 1u);
  const auto& b = amp[0].bytes;
  ASSERT_EQ(b.size(), 3u + 5u + 248u);
  // The length byte fd is 253, the 5 fixed bytes plus 248 of data. The last two bytes, 58 02, are
  // 0x0258 = 600: the field reports the length the caller passed, not the amount carried in this
  // packet.
  EXPECT_EQ(ToHex({b.begin(), b.begin() + 8}), "0b 14 fd 02 00 00 58 02");
  EXPECT_TRUE(std::equal(b.begin() + 8, b.end(), assoc.begin()));
}

TEST_F(HcicmdsTest, RefusesParametersThatCannotBeEncoded) {
  OpenWindow();
  // The PIN field holds sixteen bytes, so seventeen is one too many. The source array is longer
  // than that, which leaves the length check as the only reason to refuse.
  EXPECT_FALSE(btsnd_hcic_pin_code_req_reply(kBda, 17, kSeq32));
  // The key limit is 32 bytes, and kSeq32 has exactly that many, so the refusal must come before
  // any byte is copied.
  EXPECT_FALSE(btsnd_hcic_create_physical_link(0, 1, 33, 3, kSeq32));
  EXPECT_FALSE(btsnd_hcic_set_event_filter(1, 2, kFiltBda, 5));  // shorter than an address
  EXPECT_FALSE(btsnd_hcic_set_event_filter(1, 1, kFiltCod, 3));  // shorter than class + mask
  // The limit plus one is more than the two entries these arrays hold, here and in the next call.
  // The count has to be rejected before the arrays are read.
  EXPECT_FALSE(btsnd_hcic_write_cur_iac_lap(HCI_MAX_NUM_IAC_LAPS + 1, kLaps));
  EXPECT_FALSE(btsnd_hcic_host_num_xmitted_pkts(HCI_MAX_HOST_NUM_XMITTED_HANDLES + 1, kHandles, kCounts));
  // One check covers all six calls: a refusal must not leave a partly built command behind.
  EXPECT_TRUE(HciSink::Get().Drain().empty());
}

// Builders with a controller id queue for that controller: id 1 goes to the
// AMP transport, never through mailbox 2.
TEST_F(HcicmdsTest, ControllerIdSelectsTheQueue) {
  // OpenWindow touches controller 0 alone, so the window for controller 1 is opened here; it has
  // to admit both commands below.
  btu_cb.hci_cmd_cb[1].cmd_window = 10;
  ASSERT_TRUE(btsnd_hcic_read_local_amp_info(1));
  ASSERT_TRUE(btsnd_hcic_reset(1));
  // Nothing may appear on the ordinary transport; both packets are expected from DrainAmp, in the
  // order they were built.
  EXPECT_TRUE(HciSink::Get().Drain().empty());
  auto amp = HciSink::Get().DrainAmp();
  ASSERT_EQ(amp.size(), 2u);
  EXPECT_EQ(amp[0].event, BT_EVT_TO_LM_HCI_CMD | 1);
  EXPECT_EQ(ToHex(amp[0].bytes), "09 14 00");
  EXPECT_EQ(ToHex(amp[1].bytes), "03 0c 00");
  // Two commands were sent but only the first is kept to be matched with its completion.
  EXPECT_EQ(btu_cb.hci_cmd_cb[1].cmd_cmpl_q.count, 1);  // Reset keeps no copy
}

int g_vsc_calls;
// The vendor command test compares this function's address with the callback read back from the
// kept copy.
void VscCb(tBTM_VSC_CMPL*) { ++g_vsc_calls; }

TEST_F(HcicmdsTest, VendorCommandKeepsItsCallbackInFrontOfTheCommand) {
  // The room is counted out exactly: buffer header, space for the callback, 3 bytes of opcode and
  // length, and 4 parameter bytes. The callback space has to be included because the builder
  // stores it ahead of the command.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + HCIC_VSC_CBACK_SIZE + 3 + 4));
  ASSERT_NE(p, nullptr);
  const uint8_t params[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // On success the buffer belongs to the send path, so p is not freed or used again below.
  ASSERT_TRUE(btsnd_hcic_vendor_spec_cmd(p, 0x0018, 4, params, VscCb));
  auto pk = HciSink::Get().Drain();
  ASSERT_EQ(pk.size(), 1u);
  // The builder adds the vendor group bits to the opcode: 0x0018 becomes 0xFC18, sent as 18 fc.
  // The stored callback does not appear in the transmitted bytes.
  EXPECT_EQ(ToHex(pk[0].bytes), "18 fc 04 de ad be ef");
  // The copy kept for matching carries the same callback word.
  auto* copy = static_cast<BT_HDR*>(GKI_getfirst(&btu_cb.hci_cmd_cb[0].cmd_cmpl_q));
  ASSERT_NE(copy, nullptr);
  // The offset skips the callback word, so the opcode is read from the right place while the
  // callback stays reachable in front of it. A copy made from the command bytes alone would lose
  // it.
  EXPECT_EQ(copy->offset, HCIC_VSC_CBACK_SIZE);
  EXPECT_EQ(hcic_get_vsc_cback(copy), &VscCb);
  EXPECT_EQ(hcic_get_opcode(copy), 0xFC18);
}

TEST_F(HcicmdsTest, ExtInquiryResponseWritesOnlyThePreambleInFront) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  ASSERT_NE(p, nullptr);
  uint8_t* d = reinterpret_cast<uint8_t*>(p + 1);
  // The caller writes the response data straight into its final place, leaving a gap in front for
  // the builder. Counting up from 0 shows whether the builder disturbed or moved any of it.
  for (int i = 0; i < HCI_EXT_INQ_RESPONSE_LEN; ++i) d[HCIC_EXT_INQ_RESP_DATA_OFFSET + i] = static_cast<uint8_t>(i);
  // The builder must set the offset itself. If it trusted this value, the packet would start in
  // the wrong place.
  p->offset = 17;  // whatever the caller left there
  OpenWindow();
  ASSERT_TRUE(btsnd_hcic_write_ext_inquiry_response(p, 1));
  auto pk = HciSink::Get().Drain();
  ASSERT_EQ(pk.size(), 1u);
  // 3 header bytes, 1 parameter byte and 240 data bytes make 244. The length byte f1 is 241, which
  // leaves out the header.
  ASSERT_EQ(pk[0].bytes.size(), 244u);
  // After the opcode and length comes the argument 01, then 00 01, the first two data bytes,
  // untouched.
  EXPECT_EQ(ToHex({pk[0].bytes.begin(), pk[0].bytes.begin() + 6}), "52 0c f1 01 00 01");
  // The last data byte sits at 4 + 239 = 243 and holds its own index, so the full response arrived
  // unshifted.
  EXPECT_EQ(pk[0].bytes[243], 239);
}

TEST_F(HcicmdsTest, AclHeaderPrependedAndSentToTheTransport) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  ASSERT_NE(p, nullptr);
  // The caller reserves space ahead of the payload. The ACL header needs 4 of these 8 bytes, and
  // the builder writes it there without moving the data.
  p->offset = 8;
  p->len = 3;
  std::memcpy(bt_hdr_data(p), "\x01\x02\x03", 3);
  ASSERT_TRUE(btsnd_hcic_data(p, 3, 0x0042, 2, 0));
  auto pk = HciSink::Get().Drain();
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_EQ(pk[0].event, BT_EVT_TO_LM_HCI_ACL);
  // The handle and the flag argument share one word: 0x0042 with 2 shifted left by 12 is 0x2042,
  // sent as 42 20. The payload length 3 follows as 03 00.
  EXPECT_EQ(ToHex(pk[0].bytes), "42 20 03 00 01 02 03");

  // No room for the header: refused, the buffer stays the caller's.
  auto* q = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  // Two bytes in front of the payload are fewer than the 4 the header takes.
  q->offset = 2;
  q->len = 1;
  EXPECT_FALSE(btsnd_hcic_data(q, 1, 0x0042, 2, 0));
  GKI_freebuf(q);
}

// Filled in by PagingHook. The pointer is the command buffer itself, which stays out of the send
// path until the test passes it on.
BT_HDR* g_paged;
uint8_t g_paged_bda[6];
// Stands in for the paging queue: it keeps the command without sending it and copies the address,
// so the later check does not depend on the caller's pointer.
void PagingHook(BT_HDR* p, const uint8_t* bda) {
  g_paged = p;
  std::memcpy(g_paged_bda, bda, 6);
}

TEST_F(HcicmdsTest, PagingCommandsGoToTheRegisteredPagingQueue) {
  btsnd_hcic_register_paging(PagingHook);
  OpenWindow();
  // Cleared first, so a non-null value afterwards proves that this build reached the hook.
  g_paged = nullptr;
  ASSERT_TRUE(btsnd_hcic_create_conn(kBda, 0xCC18, 1, 0, 0, 1));
  ASSERT_NE(g_paged, nullptr);
  // The hook receives the address in the caller's byte order, while the command it comes with
  // carries the reversed form.
  EXPECT_EQ(0, std::memcmp(g_paged_bda, kBda, 6));
  // The command is already complete when the hook gets it, with the same bytes as the create_conn
  // row of the table.
  EXPECT_EQ(ToHex({bt_hdr_data(g_paged), bt_hdr_data(g_paged) + g_paged->len}),
            "05 04 0d " BDA_WIRE " 18 cc 01 00 00 00 01");
  // The window is open, so an empty sink means the command was diverted and is not just waiting
  // for credit.
  EXPECT_TRUE(HciSink::Get().Drain().empty());
  // The paging queue sends it when the page may start.
  btu_hcif_send_cmd(0, g_paged);
  EXPECT_EQ(HciSink::Get().Drain().size(), 1u);
}

}  // namespace
