// The bMessage object model of the message access server, its builder and
// parser, the memory and file text streams, and the MAP value tables that the
// listing and event-report writers share.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

using tBTA_MA_STATUS = uint8_t;
constexpr tBTA_MA_STATUS BTA_MA_STATUS_OK = 0;
constexpr tBTA_MA_STATUS BTA_MA_STATUS_FAIL = 1;

// A handle is 64 bits wide, which makes up to 16 hexadecimal digits as text.
constexpr int BTA_MA_HANDLE_SIZE = 8;
using tBTA_MA_MSG_HANDLE = uint8_t[BTA_MA_HANDLE_SIZE];

using tBTA_MA_MSG_TYPE = uint8_t;
// One bit per type, so several fit into one mask. No type is 0, so a message fresh from
// BTA_MaBmsgCreate has none of them.
enum : uint8_t { BTA_MA_MSG_TYPE_EMAIL = 1, BTA_MA_MSG_TYPE_SMS_GSM = 2, BTA_MA_MSG_TYPE_SMS_CDMA = 4,
                 BTA_MA_MSG_TYPE_MMS = 8 };

using tBTA_MA_BMSG_ENCODING = uint8_t;
// 8BIT is 0 and thus what a new body has until another encoding is set.
enum : uint8_t {
  BTA_MA_BMSG_ENC_8BIT = 0, BTA_MA_BMSG_ENC_G7BIT, BTA_MA_BMSG_ENC_G7BITEXT, BTA_MA_BMSG_ENC_GUCS2,
  BTA_MA_BMSG_ENC_G8BIT, BTA_MA_BMSG_ENC_C8BIT, BTA_MA_BMSG_ENC_CEPM, BTA_MA_BMSG_ENC_C7ASCII,
  BTA_MA_BMSG_ENC_CIA5, BTA_MA_BMSG_ENC_CUNICODE, BTA_MA_BMSG_ENC_CSJIS, BTA_MA_BMSG_ENC_CKOREAN,
  BTA_MA_BMSG_ENC_CLATINHEB, BTA_MA_BMSG_ENC_CLATIN
};
using tBTA_MA_BMSG_LANGUAGE = uint8_t;
// UNSPECIFIED makes the builder leave out the LANGUAGE line; UNKNOWN is a value of its own and
// does not.
enum : uint8_t {
  BTA_MA_BMSG_LANG_UNSPECIFIED = 0, BTA_MA_BMSG_LANG_UNKNOWN, BTA_MA_BMSG_LANG_SPANISH, BTA_MA_BMSG_LANG_TURKISH,
  BTA_MA_BMSG_LANG_PORTUGUESE, BTA_MA_BMSG_LANG_ENGLISH, BTA_MA_BMSG_LANG_FRENCH, BTA_MA_BMSG_LANG_JAPANESE,
  BTA_MA_BMSG_LANG_KOREAN, BTA_MA_BMSG_LANG_CHINESE, BTA_MA_BMSG_LANG_HEBREW
};
using tBTA_MA_CHARSET = uint8_t;
// The charset decides whether the builder writes an ENCODING line: it does so for NATIVE, the
// value of a new body.
enum : uint8_t { BTA_MA_CHARSET_NATIVE = 0, BTA_MA_CHARSET_UTF_8 = 1, BTA_MA_CHARSET_UNKNOWN = 2 };

using tBTA_MA_EVT_TYPE = uint8_t;
enum : uint8_t {
  BTA_MA_EVT_TYPE_NEW_MSG = 0, BTA_MA_EVT_TYPE_DELIVERY_SUCCESS, BTA_MA_EVT_TYPE_SENDING_SUCCESS,
  BTA_MA_EVT_TYPE_DELIVERY_FAILURE, BTA_MA_EVT_TYPE_SENDING_FAILURE, BTA_MA_EVT_TYPE_MEMORY_FULL,
  BTA_MA_EVT_TYPE_MEMORY_AVAILABLE, BTA_MA_EVT_TYPE_MSG_DELETED, BTA_MA_EVT_TYPE_MSG_SHIFT
};
using tBTA_MA_RCV_STATUS = uint8_t;
enum : uint8_t { BTA_MA_RS_COMPLETE = 0, BTA_MA_RS_FRACTIONED = 1, BTA_MA_RS_NOTIFICATION = 2 };

// vCard property lists, by index.
enum : uint8_t { BTA_MA_VCARD_PROP_N = 0, BTA_MA_VCARD_PROP_FN = 1, BTA_MA_VCARD_PROP_TEL = 2,
                 // MAX is the number of lists, not a property: it sizes p_prop, and an index from
                 // there on is refused.
                 BTA_MA_VCARD_PROP_EMAIL = 3, BTA_MA_VCARD_PROP_MAX = 4 };
using tBTA_MA_VCARD_VERSION = uint8_t;
// Version 2.1 is 0, so a card whose version was not set is written as 2.1.
enum : uint8_t { BTA_MA_VCARD_VERSION_21 = 0, BTA_MA_VCARD_VERSION_30 = 1 };

// One property line of a card. Both texts are copies owned by the record and freed with it.
struct tBTA_MA_VCARD_PROPERTY {
  // The part between semicolon and colon, without either; null if there is none. The parser leaves
  // it null.
  char* p_param;
  // The builder treats null like an empty text.
  char* p_value;
  // The next property of the same name, such as a second telephone number.
  tBTA_MA_VCARD_PROPERTY* p_next;
};
// A card of an originator or a recipient; the list it hangs in tells which.
struct tBTA_MA_BMSG_VCARD {
  tBTA_MA_VCARD_VERSION version;
  // One list for each index, in order of adding; null where the card has no such property.
  tBTA_MA_VCARD_PROPERTY* p_prop[BTA_MA_VCARD_PROP_MAX];
  tBTA_MA_BMSG_VCARD* p_next;
};
// A piece of message text. Where one piece ends and the next begins means nothing: the text is all
// of them joined, and one line may be spread over two pieces.
struct tBTA_MA_BMSG_MESSAGE {
  char* p_text;
  tBTA_MA_BMSG_MESSAGE* p_next;
};
// One message text, written between BEGIN:MSG and END:MSG. Since the read cursor is kept here, two
// readers of the same content disturb each other.
struct tBTA_MA_BMSG_CONTENT {
  tBTA_MA_BMSG_MESSAGE* p_message;  // first piece
  tBTA_MA_BMSG_MESSAGE* p_last;     // append position, and the read cursor
  tBTA_MA_BMSG_CONTENT* p_next;
};
// The properties of a body and its message texts. Zeroed, it reads as a native 8-bit body without
// part id or language.
struct tBTA_MA_BMSG_BODY {
  // 0 means no part id to the builder.
  uint16_t part_id;
  // Set together with part_id by BTA_MaBmsgSetBodyPartid.
  BOOLEAN is_multipart;
  tBTA_MA_BMSG_ENCODING encoding;
  tBTA_MA_BMSG_LANGUAGE language;
  tBTA_MA_CHARSET charset;
  tBTA_MA_BMSG_CONTENT* p_content;
};
// One level of addressing. Envelopes nest by p_next_env, each holding at most one further
// envelope, so the nesting is a plain chain.
struct tBTA_MA_BMSG_ENVELOPE {
  tBTA_MA_BMSG_VCARD* p_recip;
  tBTA_MA_BMSG_ENVELOPE* p_next_env;
  // The builder stops at the first envelope in the chain that has a body.
  tBTA_MA_BMSG_BODY* p_body;
};
// The root, which owns all that hangs below it; BTA_MaBmsgFree releases the whole.
struct tBTA_MA_BMSG {
  // Nonzero is written as STATUS:READ.
  BOOLEAN read_sts;
  tBTA_MA_MSG_TYPE msg_type;
  // Null if not set; the builder then writes "FOLDER:" with nothing after it.
  char* p_folder;
  tBTA_MA_BMSG_VCARD* p_orig;
  // The outermost envelope; there is one at most.
  tBTA_MA_BMSG_ENVELOPE* p_envelope;
};

// Text stream over a caller's memory or over a file of the call-outs.
enum : uint8_t { STRM_TYPE_MEMORY = 0, STRM_TYPE_FILE = 1 };
enum : uint8_t { STRM_SUCCESS = 0, STRM_ERROR_OVERFLOW = 1, STRM_ERROR_FILE = 2 };
// Serves writing and reading alike. The type selects which of the fields below count.
struct tBTA_MA_STREAM {
  uint8_t type;
  uint8_t status;
  // Being 16 bits wide, it limits a memory stream to 65535 bytes; for the parser it is where the
  // input ends.
  uint16_t size;    // memory stream
  int file_handle;  // file stream
  // Stays the caller's memory. The parser takes a null buffer as the end of the input.
  uint8_t* p_buffer;
  // The next byte to read in a memory stream; the parser moves it forward one character at a time.
  uint8_t* p_next;
};

// The file call-outs the file stream reads and writes through; an
// adaptation (or a test) installs its table, the default fails every open.
struct tBTA_MA_FILE_CO_IF {
  int (*open)(const char* p_path, int oflags);
  // Gives the number of bytes read. The parser asks for a single byte at a time and takes a result
  // other than 1 as the end of the input.
  int (*read)(int fd, void* p_buf, uint16_t nbytes);
  int (*write)(int fd, const void* p_buf, uint16_t nbytes);
  void (*close)(int fd);
};
void bta_ma_co_install(const tBTA_MA_FILE_CO_IF* p_if);
int bta_ma_co_open(const char* p_path, int oflags);
int bta_ma_co_read(int fd, void* p_buf, uint16_t nbytes);
int bta_ma_co_write(int fd, const void* p_buf, uint16_t nbytes);
void bta_ma_co_close(int fd);

// Object life and adders.
tBTA_MA_BMSG* BTA_MaBmsgCreate();
void BTA_MaBmsgFree(tBTA_MA_BMSG* p_msg);
tBTA_MA_BMSG_VCARD* BTA_MaBmsgAddOrigToBmsg(tBTA_MA_BMSG* p_msg);
tBTA_MA_BMSG_ENVELOPE* BTA_MaBmsgAddEnvToBmsg(tBTA_MA_BMSG* p_msg);
// The returned card belongs to the envelope: fill it through the setters and do not free it. Null
// if there was no buffer.
tBTA_MA_BMSG_VCARD* BTA_MaBmsgAddRecipToEnv(tBTA_MA_BMSG_ENVELOPE* p_env);
tBTA_MA_BMSG_ENVELOPE* BTA_MaBmsgAddEnvToEnv(tBTA_MA_BMSG_ENVELOPE* p_env);
// An envelope has one body, so an earlier one is freed and pointers to it or its contents become
// invalid.
tBTA_MA_BMSG_BODY* BTA_MaBmsgAddBodyToEnv(tBTA_MA_BMSG_ENVELOPE* p_env);
tBTA_MA_BMSG_CONTENT* BTA_MaBmsgAddContentToBody(tBTA_MA_BMSG_BODY* p_body);
void BTA_MaBmsgAddMsgContent(tBTA_MA_BMSG_CONTENT* p_content, const char* p_text);
// Copies both texts, either of which may be null. FALSE for a null card, an index out of range or
// a lack of buffers.
BOOLEAN BTA_MaBmsgAddVcardProp(tBTA_MA_BMSG_VCARD* p_vcard, uint8_t prop, const char* p_value,
                               const char* p_param);
void BTA_MaBmsgSetFolder(tBTA_MA_BMSG* p_msg, const char* p_folder);

// Setters and getters.
void BTA_MaBmsgSetReadSts(tBTA_MA_BMSG* p_msg, BOOLEAN read_sts);
BOOLEAN BTA_MaBmsgGetReadSts(const tBTA_MA_BMSG* p_msg);
void BTA_MaBmsgSetMsgType(tBTA_MA_BMSG* p_msg, tBTA_MA_MSG_TYPE type);
tBTA_MA_MSG_TYPE BTA_MaBmsgGetMsgType(const tBTA_MA_BMSG* p_msg);
// The text belongs to the message and lasts until the folder is set again or the message is freed.
const char* BTA_MaBmsgGetFolder(const tBTA_MA_BMSG* p_msg);
tBTA_MA_BMSG_VCARD* BTA_MaBmsgGetOrigFromBmsg(const tBTA_MA_BMSG* p_msg);
tBTA_MA_BMSG_ENVELOPE* BTA_MaBmsgGetEnv(const tBTA_MA_BMSG* p_msg);
tBTA_MA_BMSG_ENVELOPE* BTA_MaBmsgGetNextEnv(const tBTA_MA_BMSG_ENVELOPE* p_env);
tBTA_MA_BMSG_VCARD* BTA_MaBmsgGetRecipFromEnv(const tBTA_MA_BMSG_ENVELOPE* p_env);
tBTA_MA_BMSG_BODY* BTA_MaBmsgGetBodyFromEnv(const tBTA_MA_BMSG_ENVELOPE* p_env);
void BTA_MaBmsgSetBodyEncoding(tBTA_MA_BMSG_BODY* p_body, tBTA_MA_BMSG_ENCODING encoding);
tBTA_MA_BMSG_ENCODING BTA_MaBmsgGetBodyEncoding(const tBTA_MA_BMSG_BODY* p_body);
void BTA_MaBmsgSetBodyPartid(tBTA_MA_BMSG_BODY* p_body, uint16_t part_id);
uint16_t BTA_MaBmsgGetBodyPartid(const tBTA_MA_BMSG_BODY* p_body);
BOOLEAN BTA_MaBmsgIsBodyMultiPart(const tBTA_MA_BMSG_BODY* p_body);
void BTA_MaBmsgSetBodyCharset(tBTA_MA_BMSG_BODY* p_body, tBTA_MA_CHARSET charset);
tBTA_MA_CHARSET BTA_MaBmsgGetBodyCharset(const tBTA_MA_BMSG_BODY* p_body);
void BTA_MaBmsgSetBodyLanguage(tBTA_MA_BMSG_BODY* p_body, tBTA_MA_BMSG_LANGUAGE language);
tBTA_MA_BMSG_LANGUAGE BTA_MaBmsgGetBodyLanguage(const tBTA_MA_BMSG_BODY* p_body);
tBTA_MA_BMSG_CONTENT* BTA_MaBmsgGetContentFromBody(const tBTA_MA_BMSG_BODY* p_body);
tBTA_MA_BMSG_CONTENT* BTA_MaBmsgGetNextContent(const tBTA_MA_BMSG_CONTENT* p_content);
// Starts reading at the first piece; BTA_MaBmsgGetNextMsgContent then gives the rest, one per
// call, and null at the end.
const char* BTA_MaBmsgGetMsgContent(tBTA_MA_BMSG_CONTENT* p_content);
const char* BTA_MaBmsgGetNextMsgContent(tBTA_MA_BMSG_CONTENT* p_content);
tBTA_MA_BMSG_VCARD* BTA_MaBmsgGetNextVcard(const tBTA_MA_BMSG_VCARD* p_vcard);
void BTA_MaBmsgSetVcardVersion(tBTA_MA_BMSG_VCARD* p_vcard, tBTA_MA_VCARD_VERSION version);
tBTA_MA_VCARD_VERSION BTA_MaBmsgGetVcardVersion(const tBTA_MA_BMSG_VCARD* p_vcard);
tBTA_MA_VCARD_PROPERTY* BTA_MaBmsgGetVcardProp(const tBTA_MA_BMSG_VCARD* p_vcard, uint8_t prop);
tBTA_MA_VCARD_PROPERTY* BTA_MaBmsgGetNextVcardProp(const tBTA_MA_VCARD_PROPERTY* p_prop);
const char* BTA_MaBmsgGetVcardPropValue(const tBTA_MA_VCARD_PROPERTY* p_prop);
const char* BTA_MaBmsgGetVcardPropParam(const tBTA_MA_VCARD_PROPERTY* p_prop);

// Builder and parser: 0 done, 1 failed.
tBTA_MA_STATUS BTA_MaBuildMapBmsgObj(const tBTA_MA_BMSG* p_msg, tBTA_MA_STREAM* p_stream);
// The caller creates p_msg first and frees it afterwards, also when the parse failed, as it may be
// partly filled. OK does not mean complete: text that found no buffer is left out without an
// error.
tBTA_MA_STATUS BTA_MaParseMapBmsgObj(tBTA_MA_BMSG* p_msg, tBTA_MA_STREAM* p_stream);

// Streams.
BOOLEAN BTA_MaInitMemStream(tBTA_MA_STREAM* p_stream, uint8_t* p_buffer, uint16_t size);
BOOLEAN BTA_MaInitFileStream(tBTA_MA_STREAM* p_stream, const char* p_path, int oflags);
void BTA_MaCloseStream(tBTA_MA_STREAM* p_stream);
BOOLEAN bta_ma_stream_str(tBTA_MA_STREAM* p_stream, const char* p_str);
BOOLEAN bta_ma_stream_buf(tBTA_MA_STREAM* p_stream, uint16_t len, const uint8_t* p_buf);
BOOLEAN bta_ma_stream_ok(const tBTA_MA_STREAM* p_stream);
uint16_t bta_ma_stream_used_size(const tBTA_MA_STREAM* p_stream);
BOOLEAN bta_ma_stream_value(tBTA_MA_STREAM* p_stream, uint32_t value);
BOOLEAN bta_ma_stream_boolean_yes_no(tBTA_MA_STREAM* p_stream, BOOLEAN flag);
void bta_ma_stream_handle(tBTA_MA_STREAM* p_stream, const tBTA_MA_MSG_HANDLE handle);
// Writes the text with &, <, >, " and ' as entities, for XML attribute values.
BOOLEAN bta_ma_stream_xml_str(tBTA_MA_STREAM* p_stream, const char* p_str);

// Up to 16 hexadecimal digits into a handle; FALSE (and a zero handle) for
// anything longer, empty or not hexadecimal.
BOOLEAN bta_ma_convert_hex_str_to_64bit_handle(const char* p_hex_str, tBTA_MA_MSG_HANDLE handle);
// Gives the number the builder writes in the LENGTH line; the parser does not use that line.
uint32_t bta_ma_get_body_length(const tBTA_MA_BMSG_BODY* p_body);

// Value tables: text of a value (null outside the table), value of a text.
const char* bta_ma_msg_typ_to_string(tBTA_MA_MSG_TYPE type);
const char* bta_ma_evt_typ_to_string(tBTA_MA_EVT_TYPE type);
const char* bta_ma_rcv_status_to_string(tBTA_MA_RCV_STATUS status);
// On null the builder leaves the value of the line empty.
const char* bta_ma_bmsg_encoding_to_string(tBTA_MA_BMSG_ENCODING encoding);
const char* bta_ma_bmsg_language_to_string(tBTA_MA_BMSG_LANGUAGE language);
const char* bta_ma_bmsg_charset_to_string(tBTA_MA_CHARSET charset);
BOOLEAN bta_ma_str_to_msg_typ(const char* p_str, tBTA_MA_MSG_TYPE* p_type);
BOOLEAN bta_ma_str_to_encoding(const char* p_str, tBTA_MA_BMSG_ENCODING* p_encoding);
BOOLEAN bta_ma_str_to_language(const char* p_str, tBTA_MA_BMSG_LANGUAGE* p_language);
BOOLEAN bta_ma_str_to_charset(const char* p_str, tBTA_MA_CHARSET* p_charset);
