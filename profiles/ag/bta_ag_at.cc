// The AG's AT parser. Lines end at CR or LF; a line holds at most
// cmd_max_len - 2 characters, so that it always keeps room for its
// terminator (also the one after a 0x1A/0x1B); a longer line is dropped
// and parsing goes on at the next byte.
#include "profiles/ag/bta_ag_at.h"

#include <cstring>

#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/utl.h"

void bta_ag_at_init(tBTA_AG_AT_CB* p_cb) {
  p_cb->p_cmd_buf = nullptr;
  p_cb->cmd_pos = 0;
}

void bta_ag_at_reinit(tBTA_AG_AT_CB* p_cb) {
  if (p_cb->p_cmd_buf != nullptr) GKI_freebuf(p_cb->p_cmd_buf);
  p_cb->p_cmd_buf = nullptr;
  p_cb->cmd_pos = 0;
}

namespace {

// The text after "AT" (terminated, inside the command buffer).
void bta_ag_process_at(tBTA_AG_AT_CB* p_cb, char* p_text) {
  uint16_t idx = 0;
  const tBTA_AG_AT_CMD* p_row = p_cb->p_at_tbl;
  for (; p_row[idx].p_cmd[0] != '\0'; ++idx) {
    if (utl_strucmp(p_row[idx].p_cmd, p_text) == 0) break;
  }
  const tBTA_AG_AT_CMD& row = p_row[idx];
  if (row.p_cmd[0] == '\0') {
    p_cb->p_err_cback(p_cb->p_user, TRUE, p_text);
    return;
  }
  char* p_arg = p_text + std::strlen(row.p_cmd);
  uint8_t arg_type;
  if (*p_arg == '\0') {
    arg_type = BTA_AG_AT_NONE;
  } else if (p_arg[0] == '?' && p_arg[1] == '\0') {
    arg_type = BTA_AG_AT_READ;
    ++p_arg;
  } else if (p_arg[0] == '=' && p_arg[1] == '?' && p_arg[2] == '\0') {
    arg_type = BTA_AG_AT_TEST;
    p_arg += 2;
  } else if (p_arg[0] == '=' && p_arg[1] == '?') {
    arg_type = BTA_AG_AT_SET;
    p_arg += 1;  // the argument starts at the "?"
  } else if (p_arg[0] == '=' && p_arg[1] != '\0') {
    arg_type = BTA_AG_AT_SET;
    p_arg += 1;
  } else {
    arg_type = BTA_AG_AT_FREE;
  }
  if ((arg_type & row.arg_type) == 0) {
    p_cb->p_err_cback(p_cb->p_user, FALSE, nullptr);
    return;
  }
  int16_t int_arg = 0;
  if (arg_type == BTA_AG_AT_SET && row.fmt == BTA_AG_AT_INT) {
    int_arg = utl_str2int(p_arg);
    if (int_arg < static_cast<int16_t>(row.min) || int_arg > static_cast<int32_t>(row.max)) {
      p_cb->p_err_cback(p_cb->p_user, FALSE, nullptr);
      return;
    }
  }
  p_cb->p_cmd_cback(p_cb->p_user, idx, arg_type, p_arg, int_arg);
}

}  // namespace

void bta_ag_at_parse(tBTA_AG_AT_CB* p_cb, const uint8_t* p_buf, uint16_t len) {
  if (p_cb->cmd_max_len < 3) return;
  if (p_cb->p_cmd_buf == nullptr) {
    p_cb->p_cmd_buf = static_cast<char*>(GKI_getbuf(p_cb->cmd_max_len));
    if (p_cb->p_cmd_buf == nullptr) return;
    p_cb->cmd_pos = 0;
  }
  char* const buf = p_cb->p_cmd_buf;
  const uint16_t full = static_cast<uint16_t>(p_cb->cmd_max_len - 1);
  hvp::ByteReader r(p_buf, len);
  while (!r.empty()) {
    const char c = static_cast<char>(r.u8());
    if (c == '\0' && p_cb->cmd_pos == 0) continue;
    buf[p_cb->cmd_pos] = c;
    if (c == '\r' || c == '\n') {
      buf[p_cb->cmd_pos] = '\0';
      if (p_cb->cmd_pos > 2 && (buf[0] == 'A' || buf[0] == 'a') && (buf[1] == 'T' || buf[1] == 't')) {
        bta_ag_process_at(p_cb, buf + 2);
      }
      p_cb->cmd_pos = 0;
    } else if (c == 0x1A || c == 0x1B) {
      buf[p_cb->cmd_pos + 1] = '\0';
      p_cb->p_err_cback(p_cb->p_user, TRUE, buf);
      p_cb->cmd_pos = 0;
    } else {
      ++p_cb->cmd_pos;
      // Dropped also when this packet ends here: the next byte would have
      // no room for a terminator after it.
      if (p_cb->cmd_pos >= full) p_cb->cmd_pos = 0;
    }
  }
}
