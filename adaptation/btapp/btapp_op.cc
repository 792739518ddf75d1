#include "adaptation/btapp/btapp_op.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "adaptation/btapp/btapp_vcard.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr const char* kTag = "HVP-BTAPP_OPS:";
// A received file of cards is read whole; a phone book export stays far below.
constexpr size_t kMaxCardsFile = 16u << 20;
constexpr std::string_view kBegin = "BEGIN:VCARD\r\n";
constexpr std::string_view kEnd = "END:VCARD\r\n";

// A NUL-terminated text of at most n bytes at the reader, which moves past
// the n bytes (or past the text and its NUL when n is 0: the rest).
std::string take_text(hvp::ByteReader& r, size_t n) {
  const size_t k = n != 0 && n < r.remaining() ? n : r.remaining();
  const std::span<const uint8_t> v = r.view(k);
  const auto* p = reinterpret_cast<const char*>(v.data());
  return std::string(p, strnlen(p, v.size()));
}

std::string escaped(const std::string& s) {
  char out[DTUN_OP_PATH_LEN * 4 + 1];
  hvp_log_escape(s.data(), s.size() < DTUN_OP_PATH_LEN ? s.size() : DTUN_OP_PATH_LEN, out, sizeof out);
  return out;
}

void put_text(hvp::ByteWriter& w, const std::string& s, size_t width) {
  // Terminated, padded with zeros.
  w.text_fixed(std::string_view(s).substr(0, width - 1), width);
}

// The first bytes of a UTF-8 name that fit n - 1, cut at a character's start.
std::string utf8_prefix(const char* p, size_t n) {
  size_t len = strnlen(p, n - 1);
  if (len == n - 1) {
    while (len > 0 && (static_cast<unsigned char>(p[len]) & 0xC0) == 0x80) --len;
  }
  return std::string(p, len);
}

void send_store_signal(uint16_t status, const std::string& path, const char* p_name, uint32_t row_id) {
  uint8_t sig[DTUN_OP_STORE_VCARD_LEN];
  hvp::ByteWriter w(sig, sizeof sig);
  w.u16le(status);
  put_text(w, path, DTUN_OP_PATH_LEN);
  put_text(w, utf8_prefix(p_name, DTUN_OP_STORE_NAME_LEN), DTUN_OP_STORE_NAME_LEN);
  w.u16le(static_cast<uint16_t>(row_id));
  dtun_server_send_signal(DTUN_SIG_OP_STORE_VCARD, sig, static_cast<uint16_t>(w.pos()));
}

void store_one(const std::string& path, uint8_t policy) {
  const tBTAPP_VCARD_STORE_RESULT* r = btapp_vcard_store_vcard(path.c_str(), policy);
  send_store_signal(r->status, path, r->display_name, r->new_row_id);
}

// The lines of the text (each with its line end).
template <typename F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    f(text.substr(0, n));
    text.remove_prefix(n);
  }
}

bool write_part(const std::string& host_path, std::string_view data) {
  // A name left from an earlier split is replaced; a link there is removed, never followed.
  unlink(host_path.c_str());
  hvp::UniqueFd fd(hvp::create_exclusive(host_path.c_str(), 0600));
  if (!fd.valid()) return false;
  while (!data.empty()) {
    const ssize_t n = write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void btapp_op_create_vcard(const uint8_t* p_rec, uint16_t len) {
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  const std::string ref = take_text(r, DTUN_OP_REF_LEN);
  const std::string path = take_text(r, DTUN_OP_PATH_LEN);
  hvp_log_print(HVP_LOG_INFO, kTag, "%s(%s, %s)", __func__, escaped(ref).c_str(), escaped(path).c_str());
  const uint8_t result = !path.empty() && btapp_vcard_build_vcard(ref.c_str(), path.c_str()) == 1 ? 1 : 0;
  uint8_t sig[DTUN_OP_CREATE_VCARD_LEN];
  hvp::ByteWriter w(sig, sizeof sig);
  w.u8(result);
  put_text(w, path, DTUN_OP_PATH_LEN);
  dtun_server_send_signal(DTUN_SIG_OP_CREATE_VCARD, sig, static_cast<uint16_t>(w.pos()));
}

void btapp_op_store_vcard(const uint8_t* p_rec, uint16_t len) {
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  const std::string path = take_text(r, DTUN_OP_PATH_LEN);
  const uint8_t policy = static_cast<uint8_t>(r.u16le());
  hvp_log_print(HVP_LOG_INFO, kTag, "%s(%s, %d)", __func__, escaped(path).c_str(), policy);
  const std::string host = hvp::root_path(path);
  std::string text;
  if (path.empty() || !hvp::read_regular_file(host.c_str(), kMaxCardsFile, text)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error opening %s", escaped(path).c_str());
    send_store_signal(0, path, "", 0);
    return;
  }
  int cards = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.find(kBegin) != std::string_view::npos) ++cards;
  });
  if (cards == 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "No vCard(s) found in %s", escaped(path).c_str());
    send_store_signal(0, path, "", 0);
    return;
  }
  if (cards == 1) {
    store_one(path, policy);
    return;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "Splitting %d vCards found in %s", cards, escaped(path).c_str());
  // Parts "<path without extension>-<n>.<extension>" ("<path>-<n>" without one).
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot + 1) : std::string();
  int part = 0;
  int stored = 0;
  size_t start = 0;
  size_t at = 0;
  bool failed = false;
  for_each_line(text, [&](std::string_view line) {
    at += line.size();
    if (failed || line.find(kEnd) == std::string_view::npos) return;
    ++part;
    const std::string part_path = stem + "-" + std::to_string(part) + (has_ext ? "." + ext : std::string());
    if (!write_part(hvp::root_path(part_path), std::string_view(text).substr(start, at - start))) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error opening %s", escaped(part_path).c_str());
      // The framework counts one answer a card: the rest are failures.
      for (int k = part; k <= cards; ++k) send_store_signal(0, part_path, "", 0);
      failed = true;
      return;
    }
    start = at;
    store_one(part_path, policy);
    ++stored;
  });
  // What follows the last complete card is no card: no part file is left for it.
  hvp_log_print(HVP_LOG_INFO, kTag, "Processed %d vCards found in %s", stored, escaped(path).c_str());
}
