// Text streams, value tables and handle conversions of the message access
// server.
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "profiles/mse/bta_ma_int.h"

namespace {

// Builds text in a bounded memory buffer or a file, and translates values and message handles to
// and from their text forms. The formatting writers end in bta_ma_stream_buf, which stores the
// bytes and records the first failure in the stream's status; after that further writes are
// refused. A caller can thus initialise a stream, chain writes and ask bta_ma_stream_ok once at
// the end. File access goes through one shared table of call-outs, which until an adaptation
// installs its own is a set of stubs that open, read and write nothing. The look-ups touch no
// stream and report an unknown value as null or FALSE.
int fail_open(const char*, int) { return -1; }
int fail_io(int, void*, uint16_t) { return 0; }
int fail_write(int, const void*, uint16_t) { return 0; }
void no_close(int) {}
constexpr tBTA_MA_FILE_CO_IF kFailing = {fail_open, fail_io, fail_write, no_close};
// Never null, so the bta_ma_co_ wrappers call through it without a check.
const tBTA_MA_FILE_CO_IF* p_file_co = &kFailing;

struct ValueText {
  uint8_t value;
  const char* text;
};
// Carries its values explicitly, so the order of entries is free, unlike the index tables below.
constexpr std::array<ValueText, 4> kMsgType = {{{BTA_MA_MSG_TYPE_EMAIL, "EMAIL"},
                                                {BTA_MA_MSG_TYPE_SMS_GSM, "SMS_GSM"},
                                                {BTA_MA_MSG_TYPE_SMS_CDMA, "SMS_CDMA"},
                                                {BTA_MA_MSG_TYPE_MMS, "MMS"}}};
// The position is the encoding value: inserting or reordering entries changes both directions of
// the conversion.
constexpr std::array<const char*, 14> bmsg_body_encoding = {
    "8BIT", "G-7BIT", "G-7BITEXT", "G-UCS2", "G-8BIT", "C-8BIT", "C-EPM",
    "C-7ASCII", "C-IA5", "C-UNICODE", "C-SJIS", "C-KOREAN", "C-LATINHEB", "C-LATIN"};
constexpr std::array<const char*, 11> bmsg_body_language = {
    "", "UNKNOWN", "SPANISH", "TURKISH", "PORTUGUESE", "ENGLISH", "FRENCH", "JAPANESE", "KOREAN", "CHINESE", "HEBREW"};
constexpr std::array<const char*, 9> kEvtType = {"NewMessage", "DeliverySuccess", "SendingSuccess",
                                                 "DeliveryFailure", "SendingFailure", "MemoryFull",
                                                 "MemoryAvailable", "MessageDeleted", "MessageShift"};
constexpr std::array<const char*, 3> kRcvStatus = {"complete", "fractioned", "notification"};

template <size_t N>
const char* index_text(const std::array<const char*, N>& tbl, uint8_t v) {
  // With kRcvStatus, 2 gives "notification" and 3 gives null.
  return v < N ? tbl[v] : nullptr;
}
template <size_t N>
bool text_index(const std::array<const char*, N>& tbl, const char* p_str, uint8_t* p_out) {
  // The match is exact and case-sensitive, and *p_out is written only on a match.
  if (p_str == nullptr || p_out == nullptr) return false;
  for (size_t i = 0; i < N; ++i) {
    if (strcmp(tbl[i], p_str) == 0) {
      *p_out = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

// Returns 0 to 15, or -1 for a character that is no hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use; null brings the failing stubs
// back.
void bta_ma_co_install(const tBTA_MA_FILE_CO_IF* p_if) { p_file_co = p_if != nullptr ? p_if : &kFailing; }
int bta_ma_co_open(const char* p_path, int oflags) { return p_file_co->open(p_path, oflags); }
int bta_ma_co_read(int fd, void* p_buf, uint16_t nbytes) { return p_file_co->read(fd, p_buf, nbytes); }
int bta_ma_co_write(int fd, const void* p_buf, uint16_t nbytes) { return p_file_co->write(fd, p_buf, nbytes); }
void bta_ma_co_close(int fd) { p_file_co->close(fd); }

// The buffer stays the caller's, and no terminator is ever added to it: the length of the text is
// bta_ma_stream_used_size.
BOOLEAN BTA_MaInitMemStream(tBTA_MA_STREAM* p_stream, uint8_t* p_buffer, uint16_t size) {
  if (p_stream == nullptr) return FALSE;
  memset(p_stream, 0, sizeof *p_stream);
  p_stream->type = STRM_TYPE_MEMORY;
  p_stream->size = size;
  // Cleared memory would leave 0 here, which is a valid descriptor; -1 means no file.
  p_stream->file_handle = -1;
  p_stream->p_buffer = p_buffer;
  p_stream->p_next = p_buffer;
  return TRUE;
}

BOOLEAN BTA_MaInitFileStream(tBTA_MA_STREAM* p_stream, const char* p_path, int oflags) {
  if (p_stream == nullptr) {
    BTA_MA_TRACE_ERROR("Invalid stream pointer");
    return FALSE;
  }
  memset(p_stream, 0, sizeof *p_stream);
  p_stream->type = STRM_TYPE_FILE;
  p_stream->file_handle = p_path != nullptr ? bta_ma_co_open(p_path, oflags) : -1;
  if (p_stream->file_handle == -1) {
    BTA_MA_TRACE_ERROR("Unable to open file ");
    // The stream stays a file stream in error, so later writes return FALSE at once and closing it
    // has no handle to close.
    p_stream->status = STRM_ERROR_FILE;
    return FALSE;
  }
  return TRUE;
}

void BTA_MaCloseStream(tBTA_MA_STREAM* p_stream) {
  if (p_stream == nullptr || p_stream->type != STRM_TYPE_FILE) return;
  if (p_stream->file_handle != -1) bta_ma_co_close(p_stream->file_handle);
  // Makes a second close do nothing.
  p_stream->file_handle = -1;
}

// Stores as much as fits and then fails. With size 10 and 8 bytes used, a write of 5 copies 2,
// sets the overflow status and returns FALSE, so output cut short is still left in the buffer.
BOOLEAN bta_ma_stream_buf(tBTA_MA_STREAM* p_stream, uint16_t len, const uint8_t* p_buf) {
  if (p_stream == nullptr || p_buf == nullptr) return FALSE;
  if (p_stream->status != STRM_SUCCESS) return FALSE;
  if (p_stream->type == STRM_TYPE_FILE) {
    // A short write counts as a failure too, though the bytes written before it stay in the file.
    if (len != 0 && bta_ma_co_write(p_stream->file_handle, p_buf, len) != len) p_stream->status = STRM_ERROR_FILE;
    return p_stream->status == STRM_SUCCESS;
  }
  // Cannot go below zero, because p_next advances only by what was found to fit.
  const uint16_t left = static_cast<uint16_t>(p_stream->size - bta_ma_stream_used_size(p_stream));
  const uint16_t n = len <= left ? len : left;
  // memcpy needs valid pointers even for zero bytes.
  if (n != 0) memcpy(p_stream->p_next, p_buf, n);
  p_stream->p_next += n;
  if (n < len) p_stream->status = STRM_ERROR_OVERFLOW;
  return p_stream->status == STRM_SUCCESS;
}

BOOLEAN bta_ma_stream_str(tBTA_MA_STREAM* p_stream, const char* p_str) {
  // Leaves the status untouched, so a null from one of the _to_string look-ups shows only in this
  // return value, not in a later bta_ma_stream_ok.
  if (p_str == nullptr) return FALSE;
  const size_t n = strlen(p_str);
  return bta_ma_stream_buf(p_stream, static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n),
                           reinterpret_cast<const uint8_t*>(p_str));
}

// Copies runs of plain characters whole and replaces the five XML special characters between them:
// a<b goes out as "a", "&lt;", "b".
BOOLEAN bta_ma_stream_xml_str(tBTA_MA_STREAM* p_stream, const char* p_str) {
  if (p_str == nullptr) return FALSE;
  const char* p_run = p_str;
  for (const char* p = p_str;; ++p) {
    const char* ent = nullptr;
    switch (*p) {
      case '&': ent = "&amp;"; break;
      case '<': ent = "&lt;"; break;
      case '>': ent = "&gt;"; break;
      case '"': ent = "&quot;"; break;
      case '\'': ent = "&apos;"; break;
      case '\0': break;
      // Continues the for loop, so the run grows and nothing is written yet.
      default: continue;
    }
    bta_ma_stream_buf(p_stream, static_cast<uint16_t>(p - p_run), reinterpret_cast<const uint8_t*>(p_run));
    // No entity here means the terminator was reached, and the last run has just been flushed.
    if (ent == nullptr) break;
    bta_ma_stream_str(p_stream, ent);
    p_run = p + 1;
  }
  return bta_ma_stream_ok(p_stream);
}

BOOLEAN bta_ma_stream_ok(const tBTA_MA_STREAM* p_stream) {
  return p_stream != nullptr && p_stream->status == STRM_SUCCESS;
}

uint16_t bta_ma_stream_used_size(const tBTA_MA_STREAM* p_stream) {
  if (p_stream == nullptr || p_stream->type != STRM_TYPE_MEMORY) return 0;
  return static_cast<uint16_t>(p_stream->p_next - p_stream->p_buffer);
}

BOOLEAN bta_ma_stream_value(tBTA_MA_STREAM* p_stream, uint32_t value) {
  // Room for the longest value, 4294967295, with its terminator.
  char txt[16];
  snprintf(txt, sizeof txt, "%lu", static_cast<unsigned long>(value));
  return bta_ma_stream_str(p_stream, txt);
}

BOOLEAN bta_ma_stream_boolean_yes_no(tBTA_MA_STREAM* p_stream, BOOLEAN flag) {
  return bta_ma_stream_str(p_stream, flag ? "yes" : "no");
}

// Leading zero bytes are dropped, but each byte written keeps two digits: a handle ending in 01 2c
// with zeros before gives "012c". An all-zero handle adds no text.
void bta_ma_stream_handle(tBTA_MA_STREAM* p_stream, const tBTA_MA_MSG_HANDLE handle) {
  if (p_stream == nullptr || handle == nullptr || p_stream->status != STRM_SUCCESS) return;
  int i = 0;
  while (i < BTA_MA_HANDLE_SIZE && handle[i] == 0) ++i;
  for (; i < BTA_MA_HANDLE_SIZE; ++i) {
    char txt[3];
    snprintf(txt, sizeof txt, "%02x", handle[i]);
    bta_ma_stream_str(p_stream, txt);
  }
}

BOOLEAN bta_ma_convert_hex_str_to_64bit_handle(const char* p_hex_str, tBTA_MA_MSG_HANDLE handle) {
  BTA_MA_TRACE_EVENT("bta_mse_convert_hex_str_to_64bit_handle");
  if (handle == nullptr) return FALSE;
  // Failed input leaves a zero handle, and the nibbles below are ORed into cleared bytes.
  memset(handle, 0, BTA_MA_HANDLE_SIZE);
  if (p_hex_str == nullptr) return FALSE;
  const size_t n = strlen(p_hex_str);
  if (n == 0 || n > 2 * BTA_MA_HANDLE_SIZE) return FALSE;
  // Checking the whole text first keeps a bad digit from leaving a half-filled handle.
  for (size_t i = 0; i < n; ++i) {
    if (hex_digit(p_hex_str[i]) < 0) return FALSE;
  }
  // The last digit is the low nibble of byte 7, and so back.
  for (size_t k = 0; k < n; ++k) {
    // For "1A3", k=0 puts 3 in the low nibble of byte 7, k=1 makes that byte A3, and k=2 puts 01
    // in byte 6.
    const int d = hex_digit(p_hex_str[n - 1 - k]);
    handle[BTA_MA_HANDLE_SIZE - 1 - k / 2] |= static_cast<uint8_t>(k % 2 == 0 ? d : d << 4);
  }
  return TRUE;
}

// Sums the bytes, not characters, of the texts across the contents and their messages; a null body
// or text counts as 0.
uint32_t bta_ma_get_body_length(const tBTA_MA_BMSG_BODY* p_body) {
  BTA_MA_TRACE_EVENT("bta_ma_get_body_length");
  uint32_t total = 0;
  for (const tBTA_MA_BMSG_CONTENT* c = p_body != nullptr ? p_body->p_content : nullptr; c != nullptr;
       c = c->p_next) {
    for (const tBTA_MA_BMSG_MESSAGE* m = c->p_message; m != nullptr; m = m->p_next) {
      const uint32_t len = m->p_text != nullptr ? static_cast<uint32_t>(strlen(m->p_text)) : 0;
      total += len;
      BTA_MA_TRACE_EVENT("total=%d len=%d text=%s", static_cast<int>(total), static_cast<int>(len),
                         m->p_text != nullptr ? m->p_text : "");
    }
  }
  BTA_MA_TRACE_EVENT("bta_ma_get_body_length len=%d", static_cast<int>(total));
  return total;
}

const char* bta_ma_msg_typ_to_string(tBTA_MA_MSG_TYPE type) {
  for (const auto& e : kMsgType) {
    if (e.value == type) return e.text;
  }
  return nullptr;
}
const char* bta_ma_evt_typ_to_string(tBTA_MA_EVT_TYPE type) { return index_text(kEvtType, type); }
const char* bta_ma_rcv_status_to_string(tBTA_MA_RCV_STATUS status) { return index_text(kRcvStatus, status); }
const char* bta_ma_bmsg_encoding_to_string(tBTA_MA_BMSG_ENCODING encoding) {
  return index_text(bmsg_body_encoding, encoding);
}
// Value 0 gives an empty text, not null, so a caller testing for null alone takes it as a known
// language.
const char* bta_ma_bmsg_language_to_string(tBTA_MA_BMSG_LANGUAGE language) {
  return index_text(bmsg_body_language, language);
}
const char* bta_ma_bmsg_charset_to_string(tBTA_MA_CHARSET charset) {
  return charset == BTA_MA_CHARSET_NATIVE ? "NATIVE" : charset == BTA_MA_CHARSET_UTF_8 ? "UTF-8" : nullptr;
}

BOOLEAN bta_ma_str_to_msg_typ(const char* p_str, tBTA_MA_MSG_TYPE* p_type) {
  if (p_str == nullptr || p_type == nullptr) return FALSE;
  for (const auto& e : kMsgType) {
    if (strcmp(e.text, p_str) == 0) {
      *p_type = e.value;
      return TRUE;
    }
  }
  return FALSE;
}
BOOLEAN bta_ma_str_to_encoding(const char* p_str, tBTA_MA_BMSG_ENCODING* p_encoding) {
  return text_index(bmsg_body_encoding, p_str, p_encoding);
}
BOOLEAN bta_ma_str_to_language(const char* p_str, tBTA_MA_BMSG_LANGUAGE* p_language) {
  // The empty text is "no language", never read from a message.
  if (p_str == nullptr || *p_str == '\0') return FALSE;
  return text_index(bmsg_body_language, p_str, p_language);
}
// Charset names are case-insensitive: peers write "UTF-8", "utf-8" and "NATIVE".
BOOLEAN bta_ma_str_to_charset(const char* p_str, tBTA_MA_CHARSET* p_charset) {
  if (p_str == nullptr || p_charset == nullptr) return FALSE;
  if (strcasecmp(p_str, "native") == 0) {
    *p_charset = BTA_MA_CHARSET_NATIVE;
  } else if (strcasecmp(p_str, "UTF-8") == 0) {
    *p_charset = BTA_MA_CHARSET_UTF_8;
  } else {
    // *p_charset keeps its earlier value for an unknown name.
    return FALSE;
  }
  return TRUE;
}
