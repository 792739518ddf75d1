// Cross-check of our HCI decode against tshark's on the same btsnoop file:
// for the fields both decoders show, the values must agree.
#pragma once

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/tshark_check.h"

namespace hvp::test {

// One tshark field and the labels our decoders print it under ("[n]" in a
// label stands for any group number).
struct FieldMap {
  // Used both to ask tshark for the column and as the name recorded in fields_compared.
  const char* tshark;
  // Values found under these labels are pooled into one list in line order, so one entry serves
  // decoders that word the same field differently. Labels starting with '#' are not printed text;
  // our_values makes them from the packet's header line.
  std::vector<std::string> labels;
  // Applied to tshark's value and ours before comparing; empty: as is.
  const char* why_adjusted = nullptr;
  // Applied to numeric values on both sides. With 0x7FFF, a clock offset of 0x9234 becomes 0x1234,
  // so 4660 is compared. Addresses and texts are not touched by it.
  unsigned mask = 0;  // compare only these bits (0: all)
};

// The order of entries is the order of tshark's columns: cross_check asks for frame.number first
// and then these fields, so entry k is read from column k + 1. The table is built once and
// returned by reference, so both loops over it see the same order.
inline const std::vector<FieldMap>& hci_field_maps() {
  static const std::vector<FieldMap> maps = {
      {"bthci_cmd.opcode", {"#opcode"}},
      {"bthci_cmd.param_length", {"#plen"}},
      {"bthci_cmd.lap", {"LAP", "LAP [n]"}},
      {"bthci_cmd.inq_length", {"Inquiry Length (units 1.28 secs)"}},
      {"bthci_cmd.num_responses", {"Number of Responses"}},
      {"bthci_cmd.bd_addr",
       {"BD_ADDR of remote device", "BD_ADDR of remote", "BD_ADDR of link key device", "BD_ADDR of pin code device",
        "BD Addr", "BD Addr [n]"}},
      {"bthci_cmd.connection_handle", {"Connection Handle", "Connection Handle [n]"}},
      {"bthci_cmd.reason", {"Reason"}},
      {"bthci_cmd.page_scan_repetition_mode", {"Page Scan Repetition Mode"}},
      // tshark shows the clock offset without its valid bit (bit 15).
      {"bthci_cmd.clock_offset", {"Clock Offset"}, "tshark drops the valid bit 15", 0x7FFF},
      {"bthci_cmd.pin_code_length", {"PIN Length"}},
      {"bthci_cmd.num_handles", {"Num Handles"}},
      {"bthci_cmd.num_compl_packets", {"Num Completed Pkts [n]"}},
      {"bthci_cmd.page_number", {"Page Number"}},
      {"bthci_cmd.device_name", {"Local Name"}},
      {"bthci_cmd.max_data_length_acl", {"Host ACL Pkt Len"}},
      {"bthci_cmd.max_data_length_sco", {"Host SCO Pkt Len"}},
      {"bthci_cmd.max_data_num_acl", {"Host Num ACL Pkts"}},
      {"bthci_cmd.max_data_num_sco", {"Host Num SCO Pkts"}},
      {"bthci_cmd.scan_enable", {"Scan Enable"}},
      {"bthci_cmd.num_curr_iac", {"Num IAC"}},
      {"bthci_evt.code", {"#code"}},
      {"bthci_evt.param_length", {"#plen"}},
      {"bthci_evt.num_command_packets", {"Num HCI Cmd Packets"}},
      {"bthci_evt.opcode", {"Cmd Code"}},
      {"bthci_evt.status", {"Status"}},
      {"bthci_evt.connection_handle", {"Connection Handle", "Handle [n]"}},
      {"bthci_evt.bd_addr",
       {"BD_ADDR of remote", "BD Addr", "Responder [n] BD Addr", "Responder BD Addr", "BD_ADDR of link key device",
        "BD_ADDR of pin code device", "BD_ADDR of Remote Name", "BD_ADDR in simple pairing process"}},
      {"bthci_evt.reason", {"Reason"}},
      // tshark files the HCI revision under the version's field name.
      {"bthci_evt.hci_vers_nr", {"HCI Version", "HCI Revision"}},
      {"bthci_evt.lmp_vers_nr", {"LMP Version"}},
      {"bthci_evt.comp_id", {"Manufacturer Name"}},
      {"bthci_evt.lmp_sub_vers_nr", {"LMP Subversion"}},
      {"bthci_evt.link_type", {"Link Type"}},
      {"bthci_evt.encryption_mode", {"Encryption Mode"}},
      {"bthci_evt.encryption_enable", {"Encryption Enable"}},
      {"bthci_evt.num_responses", {"Num Responses"}},
      {"bthci_evt.page_scan_repetition_mode", {"Responder [n] Page Scan Rep. Mode", "Responder Page Scan Rep. Mode"}},
      {"bthci_evt.clock_offset", {"Responder [n] Clock Offset", "Responder Clock Offset", "Clock Offset"},
       "tshark drops the valid bit 15", 0x7FFF},
      {"bthci_evt.rssi", {"Responder [n] RSSI", "Responder RSSI", "RSSI"}},
      {"bthci_evt.current_mode", {"Current Mode"}},
      {"bthci_evt.interval", {"Interval (625us units)"}},
      {"bthci_evt.max_slots", {"LMP Max Slots"}},
      {"bthci_evt.page_number", {"Page Number"}},
      {"bthci_evt.max_page_number", {"Maximum Page Number"}},
      {"bthci_evt.scan_enable", {"Scan Enable"}},
      {"bthci_evt.num_handles", {"Num Handles"}},
      {"bthci_evt.num_compl_packets", {"Num Completed Pkts [n]"}},
      {"bthci_evt.io_capability", {"IO Capability"}},
      {"bthci_evt.numeric_value", {"Numeric Value"}},
      {"bthci_evt.remote_name", {"Remote Name"}},
      {"bthci_evt.device_name", {"Local Name"}},
      {"bthci_evt.max_data_length_acl", {"HC ACL Data Packet Length"}},
      {"bthci_evt.max_acl_data_packet_length", {"Max ACL Data Packet Length"}},
      {"bthci_evt.max_data_length_sco", {"HC Synchronous Data Packet Length"}},
      {"bthci_evt.max_data_num_acl", {"HC Total Num ACL Data Packets"}},
      {"bthci_evt.max_data_num_sco", {"HC Total Num Synchronous Data Packets"}},
      {"bthci_evt.num_supp_iac", {"Num Supported IAC"}},
      {"bthci_evt.iac_lap", {"LAP [n]"}},
      {"btcommon.cod.class_of_device",
       {"Device Class", "Class of Device of remote", "Responder [n] Class of Device", "Responder Class of Device"}},
      {"bthci_acl.chandle", {"#acl_handle"}},
      {"bthci_acl.pb_flag", {"#acl_pb"}},
      {"bthci_acl.bc_flag", {"#acl_bc"}},
      {"bthci_acl.length", {"#acl_len"}},
  };
  return maps;
}

// Several occurrences of a field come from tshark joined by ',', so texts
// holding a comma cannot be compared.

// A value in one canonical text: numbers in decimal, addresses with ':'.
inline std::string canon(const std::string& v, unsigned mask) {
  // Lower-case hex pairs with '-' or ':' between them, so the two ways of writing an address meet
  // in one form.
  static const std::regex addr(R"(^([0-9a-f]{2})[-:]([0-9a-f]{2})[-:]([0-9a-f]{2})[-:]([0-9a-f]{2})[-:]([0-9a-f]{2})[-:]([0-9a-f]{2})$)");
  static const std::regex three(R"(^([0-9a-f]{2})-([0-9a-f]{2})-([0-9a-f]{2})$)");
  // Takes the code from a text that ends in exactly two hex digits, such as "Success (0x00)",
  // which becomes 0. A four-digit code does not match and the text stays whole.
  static const std::regex status(R"(^.*\(0x([0-9a-f]{2})\)$)");
  static const std::regex unknown(R"(^\?\? Unknown \?\? \(([0-9a-f]{2})\)$)");
  // The number must end at a word boundary and what follows is dropped, so "65 (0x0041)" gives 65.
  // For "0x0c03" the decimal branch stops at the 0 with no boundary before the x, and the hex
  // branch takes over.
  static const std::regex num(R"(^(-?[0-9]+|0x[0-9a-fA-F]+)\b.*$)");
  static const std::regex text(R"(^(.*)  \(len: [0-9]+\)$)");
  std::smatch m;
  // The shared last step for the numeric forms: mask if one is given, then print in decimal, so
  // hex and decimal spellings of one value compare equal.
  auto number = [&](long long n) {
    if (mask != 0) n &= mask;
    return std::to_string(n);
  };
  // The address must be tried before the plain number: "00-1a-7d-da-71-13" also matches num, which
  // would reduce it to 0.
  if (std::regex_match(v, m, addr)) return m[1].str() + ":" + m[2].str() + ":" + m[3].str() + ":" + m[4].str() + ":" + m[5].str() + ":" + m[6].str();
  // Three pairs are read as one 24-bit number, so "5a-02-0c" and "0x5a020c" both become 5898764.
  // This too must come before num, which would stop at the first '-' of a value such as
  // "00-04-24".
  if (std::regex_match(v, m, three)) return number(std::stoll(m[1].str() + m[2].str() + m[3].str(), nullptr, 16));
  // Drops the two spaces and "(len: n)" after a text, leaving the text itself to compare.
  if (std::regex_match(v, m, text)) return m[1];
  // Base 0 lets the 0x prefix select hex, so "0x10" gives 16 and "10" gives 10.
  if (std::regex_match(v, m, num)) return number(std::stoll(m[1], nullptr, 0));
  if (std::regex_match(v, m, unknown)) return number(std::stoll(m[1], nullptr, 16));
  if (std::regex_match(v, m, status)) return number(std::stoll(m[1], nullptr, 16));
  return v;
}

// Our values by label (group numbers replaced by "[n]"), in line order, from
// one packet's block of lines.
inline std::multimap<std::string, std::pair<size_t, std::string>> our_values(const std::vector<std::string>& lines) {
  // The line index is kept with each value because the multimap sorts by label; cross_check needs
  // the index to put values from different labels back in printed order.
  std::multimap<std::string, std::pair<size_t, std::string>> out;
  // The label is matched lazily, so it ends at the first " : " and the value may hold further
  // colons. Leading padding is skipped, which makes the label independent of its column width.
  static const std::regex fieldline(R"(^ *(\S.*?) : (.*)$)");
  static const std::regex group(R"(\[[0-9]+\])");
  static const std::regex cmd_hdr(R"(^SENT Command to HCI\..*\(Hex Code: (0x[0-9a-f]+)  Param Len: ([0-9]+)\).*$)");
  static const std::regex evt_hdr(R"(^RCVD Event from HCI\..*\(Hex Code: (0x[0-9a-f]+)  Param Len: ([0-9]+)\).*$)");
  static const std::regex acl_hdr(R"(^(?:SENT|RCVD) ACL Data (?:to|from) HCI\. Handle: (0x[0-9a-f]+)  Boundary: ([0-9]+)  Brdcst: ([0-9]+)  Len: ([0-9]+) .*$)");
  std::smatch m;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (std::regex_match(l, m, cmd_hdr)) {
      // Header values get '#' labels of their own, since the header line has no "label : value"
      // form. Commands and events share "#plen"; the tshark column that does not belong to the
      // packet is empty and is skipped in cross_check.
      out.insert({"#opcode", {i, m[1]}});
      out.insert({"#plen", {i, m[2]}});
    } else if (std::regex_match(l, m, evt_hdr)) {
      out.insert({"#code", {i, m[1]}});
      out.insert({"#plen", {i, m[2]}});
    } else if (std::regex_match(l, m, acl_hdr)) {
      out.insert({"#acl_handle", {i, m[1]}});
      out.insert({"#acl_pb", {i, m[2]}});
      out.insert({"#acl_bc", {i, m[3]}});
      out.insert({"#acl_len", {i, m[4]}});
    } else if (std::regex_match(l, m, fieldline)) {
      // Folding the group number lets one table entry cover repeated groups: "Responder [2] RSSI"
      // is stored as "Responder [n] RSSI". The multimap keeps the values of every group.
      out.insert({std::regex_replace(m[1].str(), group, "[n]"), {i, m[2]}});
    }
  }
  return out;
}

// The outcome of one run. An empty disagreements list alone does not show that a field was
// checked, because fields missing on either side are skipped; fields_compared tells which ones
// were.
struct CrossCheck {
  size_t frames = 0;
  size_t compared = 0;                       // field values compared
  std::set<std::string> fields_compared;     // tshark fields compared at least once
  std::vector<std::string> disagreements;    // "frame N field: ours [..] tshark [..]"
};

// blocks[i] holds our lines for frame i + 1 of the capture.
inline CrossCheck cross_check(const std::string& capture, const std::vector<std::vector<std::string>>& blocks,
                              std::string* err) {
  CrossCheck res;
  // Asked for first, so row[0] is the frame number that ties a row to our block.
  std::vector<std::string> fields = {"frame.number"};
  for (const auto& f : hci_field_maps()) fields.push_back(f.tshark);
  auto rows = capture_fields(capture, fields, "", err);
  // The caller must pass an empty string: text already in it would end the run here with nothing
  // compared.
  if (!err->empty()) return res;
  for (const auto& row : rows) {
    if (row.empty()) continue;
    size_t frame = std::stoul(row[0]);
    // Frame numbers start at 1. A frame past our blocks is recorded as a disagreement rather than
    // skipped, so a surplus packet in the capture is noticed.
    if (frame == 0 || frame > blocks.size()) {
      res.disagreements.push_back("frame " + row[0] + ": not decoded by us");
      continue;
    }
    ++res.frames;
    auto ours = our_values(blocks[frame - 1]);
    // The second bound allows for a row with fewer columns than were asked for.
    for (size_t k = 0; k < hci_field_maps().size() && k + 1 < row.size(); ++k) {
      const FieldMap& fm = hci_field_maps()[k];
      const std::string& theirs_raw = row[k + 1];
      // An empty column means tshark has no such field in this frame, so there is nothing to
      // compare.
      if (theirs_raw.empty()) continue;
      // Keyed by line index, so values come out in printed order whichever label found them, and a
      // line counts once.
      std::map<size_t, std::string> mine_by_line;
      for (const auto& lab : fm.labels) {
        auto [a, b] = ours.equal_range(lab);
        for (auto it = a; it != b; ++it) mine_by_line[it->second.first] = canon(it->second.second, fm.mask);
      }
      if (mine_by_line.empty()) continue;  // a value only tshark shows
      std::vector<std::string> mine;
      for (auto& [line, v] : mine_by_line) mine.push_back(v);
      std::vector<std::string> theirs;
      size_t start = 0;
      // The bound includes the end of the text so that a trailing comma yields a last empty part:
      // "7," splits into "7" and "". A text without a comma gives one part and leaves at the
      // break.
      while (start <= theirs_raw.size()) {
        size_t comma = theirs_raw.find(',', start);
        std::string part = theirs_raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        theirs.push_back(canon(part, fm.mask));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // Counts one per field and frame, however many occurrences the two lists hold.
      ++res.compared;
      res.fields_compared.insert(fm.tshark);
      // Both the number of occurrences and their order must match, so a group missing from one
      // side is a disagreement.
      if (mine != theirs) {
        std::string a, b;
        for (auto& s : mine) a += s + " ";
        for (auto& s : theirs) b += s + " ";
        res.disagreements.push_back("frame " + std::to_string(frame) + " " + fm.tshark + ": ours [" + a +
                                    "] tshark [" + b + "]");
      }
    }
  }
  return res;
}

}  // namespace hvp::test
