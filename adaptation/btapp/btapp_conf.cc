/*
 * Reads Device ID settings from a text file and publishes them as records in the local SDP
 * database. btapp_conf_set_local_did makes one pass for each possible record: it empties the
 * shared did_conf_pairs table, has the parser fill it from the section with that number, has the
 * builder check and convert it, then hands the result to the BTA layer. The file is opened and
 * scanned afresh on each pass, so no position is carried over. The handles that come back are
 * kept, and a later call that still finds one of them in the database adds nothing.
 */
#include "adaptation/btapp/btapp_conf.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adaptation/btapp/btapp_dm_db.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "profiles/dm/bta_api.h"
#include "sdp/sdp_int.h"

namespace {

constexpr const char* kTag = "BTAPP_CONF";
// A Device ID file is a few lines; anything far larger is not one.
constexpr size_t kDidFileMax = 64 * 1024;
constexpr const char* kSeparators = " \t\r\n\"'=";
constexpr size_t kMaxRecordIndex = 2;  // record number - 1

// Bounded copy of a token into a field of n bytes.
void copy_token(char* out, size_t n, const char* tok, size_t len) {
  // Longer tokens are cut without an error: 120 characters bound for a 96-byte value keep their
  // first 95. n must be at least 1, or n - 1 wraps.
  const size_t k = len < n - 1 ? len : n - 1;
  std::memcpy(out, tok, k);
  out[k] = '\0';
}

// The row of an attribute name (rows 1..9), else 0.
size_t attribute_row(const tDID_CONF_PAIR* p_pairs, size_t n_pairs, const std::string& tok) {
  // Starting past row 0 lets 0 mean "not found". The comparison is case-sensitive.
  for (size_t i = DID_PAIR_RECORD_NUMBER; i < n_pairs; ++i) {
    if (tok == p_pairs[i].name) return i;
  }
  return 0;
}

// A number with its base prefix that fits 16 bits.
bool parse_u16(const char* text, uint16_t* out) {
  // strtoul would accept a sign and turn "-1" into a huge value, so signs are refused first. Base
  // 0 then reads "0x10" as 16 and "010" as 8.
  if (text[0] == '\0' || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFF) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

std::string escaped(const char* s) {
  // Four output bytes for each of the 96 a value can hold: 384 in all.
  char buf[2 * DID_CONF_VALUE_LEN * 2];
  hvp_log_escape(s, strnlen(s, DID_CONF_VALUE_LEN), buf, sizeof buf);
  return buf;
}

}  // namespace

std::array<tDID_CONF_PAIR, DID_CONF_PAIRS> did_conf_pairs = {{
    {"[DID]", ""},
    {"recordNumber", ""},
    {"primaryRecord", ""},
    {"vendorId", ""},
    {"vendorIdSource", ""},
    {"productId", ""},
    {"version", ""},
    {"clientExecutableURL", ""},
    {"serviceDescription", ""},
    {"documentationURL", ""},
}};

// Writes just the rows it meets and clears none, so the caller must empty the values first. After
// a failure inside the section, row 0 and the rows read so far stay filled.
int hvp_cfg_parse_conf_file(const char* p_path, tDID_CONF_PAIR* p_pairs, size_t n_pairs, unsigned index) {
  if (p_path == nullptr || p_pairs == nullptr || n_pairs == 0 || index == 0) return 0;
  std::string text;
  const std::string path = hvp::root_path(p_path);
  if (!hvp::read_regular_file(path.c_str(), kDidFileMax, text)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Cannot open file %s", p_path);
    return 0;
  }
  const char* section = p_pairs[DID_PAIR_SECTION].name;
  unsigned sections = 0;
  bool inside = false;
  unsigned first_line = 0;
  unsigned last_line = 0;
  unsigned line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    // A '#' cuts the line wherever it stands, even inside quotes.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    if (!line.empty() && line[0] == '[') {
      // Tested on the raw first column, before the tokens, so the next section's header is neither
      // counted nor parsed.
      if (inside) break;  // the section ends here
    }
    // Tokens of this line; in the wanted section they go name, value, name...
    size_t attr = 0;
    // Reset for each line: a name with nothing after it keeps its row as it was and does not take
    // its value from the next line.
    bool want_value = false;
    size_t p = 0;
    while (true) {
      // Quotes and '=' separate just as blanks do: vendorId = "0x000F" gives the two tokens
      // vendorId and 0x000F.
      p = line.find_first_not_of(kSeparators, p);
      if (p == std::string::npos) break;
      size_t e = line.find_first_of(kSeparators, p);
      if (e == std::string::npos) e = line.size();
      const std::string tok = line.substr(p, e - p);
      p = e;
      // With index 2 the first header only raises the count to 1 and its lines are passed over;
      // the second header makes it 2 and opens the section.
      if (tok == section) {
        ++sections;
        if (sections == index) {
          inside = true;
          first_line = line_no;
          copy_token(p_pairs[DID_PAIR_SECTION].value, DID_CONF_VALUE_LEN, "1", 1);
        }
        continue;
      }
      if (!inside) continue;
      if (want_value) {
        // When a name is repeated in the section, the last value stays.
        copy_token(p_pairs[attr].value, DID_CONF_VALUE_LEN, tok.data(), tok.size());
        want_value = false;
        continue;
      }
      attr = attribute_row(p_pairs, n_pairs, tok);
      if (attr == 0) {
        hvp_log_print(HVP_LOG_ERROR, kTag, "Attribute %s does not belong to %s configuration", escaped(tok.c_str()).c_str(),
                      section);
        return 0;
      }
      want_value = true;
    }
    if (inside) last_line = line_no;
  }
  if (!inside) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s configuration not found in file %s", section, p_path);
    return 0;
  }
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Read %s configuration #%u from lines %u to %u in file %s", section, index,
                first_line, last_line, p_path);
  return 1;
}

bool btapp_conf_build_did(const tDID_CONF_PAIR* p, unsigned index, tSDP_DI_RECORD* p_rec) {
  tSDP_DI_RECORD d{};
  uint16_t record_number = 0;
  // Record numbers 1 to 3 pass: 3 - 1 meets the limit of 2, 4 - 1 does not. The number is checked
  // but not stored in the record.
  bool ok = p[DID_PAIR_SECTION].value[0] != '\0' && parse_u16(p[DID_PAIR_RECORD_NUMBER].value, &record_number) &&
            record_number >= 1 && record_number - 1u <= kMaxRecordIndex;
  d.vendor = BTAPP_DID_DEFAULT_VENDOR;
  d.vendor_id_source = 1;
  auto number = [&](size_t row, uint16_t* out) {
    // An empty value keeps the default set above. A malformed one only clears ok, so the remaining
    // rows are still examined and the failure log can show the whole table.
    if (p[row].value[0] != '\0' && !parse_u16(p[row].value, out)) ok = false;
  };
  number(DID_PAIR_VENDOR_ID, &d.vendor);
  number(DID_PAIR_VENDOR_ID_SOURCE, &d.vendor_id_source);
  number(DID_PAIR_PRODUCT_ID, &d.product);
  number(DID_PAIR_VERSION, &d.version);
  if (d.vendor_id_source != 1 && d.vendor_id_source != 2) ok = false;
  if (d.vendor == 0xFFFF) ok = false;
  copy_token(d.client_executable_url, SDP_MAX_DI_TEXT, p[DID_PAIR_CLIENT_EXE_URL].value,
             strnlen(p[DID_PAIR_CLIENT_EXE_URL].value, DID_CONF_VALUE_LEN));
  copy_token(d.service_description, SDP_MAX_DI_TEXT, p[DID_PAIR_SERVICE_DESCRIPTION].value,
             strnlen(p[DID_PAIR_SERVICE_DESCRIPTION].value, DID_CONF_VALUE_LEN));
  copy_token(d.documentation_url, SDP_MAX_DI_TEXT, p[DID_PAIR_DOCUMENTATION_URL].value,
             strnlen(p[DID_PAIR_DOCUMENTATION_URL].value, DID_CONF_VALUE_LEN));
  std::string primary = p[DID_PAIR_PRIMARY_RECORD].value;
  // The cast matters: tolower is undefined for a negative char. Whatever is neither "true" nor
  // "1", an empty value included, means not primary.
  for (char& ch : primary) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  d.primary_record = primary == "true" || primary == "1" ? TRUE : FALSE;
  if (!ok) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "DID record #%u not set", index);
    for (size_t i = 0; i < DID_CONF_PAIRS; ++i) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s:%s", p[i].name, escaped(p[i].value).c_str());
    }
    return false;
  }
  *p_rec = d;
  return true;
}

namespace {
// The local records this process added. Bluetooth enabled again while they
// are still in the database (after a controller reset) adds none twice.
uint32_t did_handles[BTAPP_DID_MAX_RECORDS];
}  // namespace

void btapp_conf_set_local_did() {
  for (uint32_t& h : did_handles) {
    // One surviving record is enough to leave the whole set alone. The attribute test covers a
    // handle that now belongs to some other record.
    tSDP_RECORD* p_rec = h != 0 ? sdp_db_find_record(h) : nullptr;
    // Still there, and still a Device ID record (its SpecificationID attribute).
    if (p_rec != nullptr && sdp_db_find_attr_in_rec(p_rec, 0x0200, 0x0200) != nullptr) {
      hvp_log_print(HVP_LOG_DEBUG, kTag, "local Device ID records already set");
      return;
    }
    h = 0;
  }
  for (unsigned i = 1; i <= BTAPP_DID_MAX_RECORDS; ++i) {
    // Without this, a vendorId from section 1 would show up in a section 2 that names none.
    for (auto& pair : did_conf_pairs) pair.value[0] = '\0';
    const int found = hvp_cfg_parse_conf_file(BTAPP_DID_CONF_PATH, did_conf_pairs.data(), did_conf_pairs.size(), i);
    // Row 0 tells the two failures apart. Set, the section broke off half-way, and clearing it
    // makes the builder refuse and log the table; empty, there was no such section, and the branch
    // below skips it quietly.
    if (found == 0 && did_conf_pairs[DID_PAIR_SECTION].value[0] != '\0') {
      // A section that failed to parse is no record, whatever it held before the fault.
      did_conf_pairs[DID_PAIR_SECTION].value[0] = '\0';
    } else if (did_conf_pairs[DID_PAIR_RECORD_NUMBER].value[0] == '\0') {
      hvp_log_print(HVP_LOG_DEBUG, kTag, "[%u] Unknown %s", i, did_conf_pairs[DID_PAIR_RECORD_NUMBER].name);
      continue;
    }
    tSDP_DI_RECORD rec{};
    if (!btapp_conf_build_did(did_conf_pairs.data(), i, &rec)) continue;
    hvp_log_print(HVP_LOG_INFO, kTag,
                  "[%u] primary_record=%d vendor_id=0x%04X vendor_id_source=0x%04X product_id=0x%04X version=0x%04X%s%s%s%s%s%s",
                  i, rec.primary_record, rec.vendor, rec.vendor_id_source, rec.product, rec.version,
                  rec.client_executable_url[0] ? " client_executable_url=" : "",
                  escaped(rec.client_executable_url).c_str(), rec.service_description[0] ? " service_description=" : "",
                  escaped(rec.service_description).c_str(), rec.documentation_url[0] ? " documentation_url=" : "",
                  escaped(rec.documentation_url).c_str());
    uint32_t handle = 0;
    if (BTA_DmSetLocalDiRecord(&rec, &handle) != BTA_SUCCESS) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "SetLocalDiInfo failed for #%u!", i);
      continue;
    }
    // If several sections claim to be primary, the last one registered is kept here.
    if (rec.primary_record) btui_cb.di_handle = handle;
    did_handles[i - 1] = handle;
  }
}
