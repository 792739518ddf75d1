// The bMessage object model, its builder and its parser.
#include <cstdlib>
#include <cstring>

#include "profiles/mse/bta_ma_int.h"
#include "runtime/gki/gki.h"

namespace {

// In the order of the BTA_MA_VCARD_PROP_ indexes, since build_vcards uses one index for both the
// name and p_prop: 2 gives "TEL".
constexpr const char* vcard_prop_name[BTA_MA_VCARD_PROP_MAX] = {"N", "FN", "TEL", "EMAIL"};
// The line end is part of the pattern, so a text line "END:MSGS" stays text.
constexpr char END_MSG[] = "END:MSG\r\n";
// Without the terminating zero: 7 characters and the 2 of the line end make 9.
constexpr int END_MSG_LEN = sizeof END_MSG - 1;
// A tag or value can thus have 99 characters, the last byte being its terminator.
constexpr int BTA_MA_MAX_SIZE = 100;  // tag, value and content work buffers
// Buffers one parse may take: the model lives in the kernel pools that the
// HCI path shares, and a pushed message of a few kilobytes of short lines
// would otherwise take them all. Past it, text is left out as when a pool
// runs dry.
constexpr int BTA_MA_PARSE_MAX_BUFS = 128;
// Counts down the buffers left to the parse on this thread; at 0 further ones are refused. Being
// per thread, it does not limit what other threads allocate meanwhile.
thread_local int t_parse_bufs_left = -1;  // -1: no parse running

template <typename T>
T* alloc_rec() {
  // The buffer comes zeroed, and the rest relies on it: list links start null, a new card is
  // version 2.1, a new body has 8-bit encoding, native charset and no language.
  return static_cast<T*>(bta_ma_bmsg_alloc(sizeof(T)));
}

// The zeroed buffer is one byte longer than the text, so the terminator is there without being
// written. Null if no buffer was given.
char* copy_text(const char* p_text, size_t len) {
  auto* p = static_cast<char*>(bta_ma_bmsg_alloc(static_cast<uint32_t>(len + 1)));
  if (p != nullptr && len != 0) memcpy(p, p_text, len);
  return p;
}
// A null text gives null just as a failed copy does; a caller that must tell them apart has to
// look at its own argument, as BTA_MaBmsgAddVcardProp does.
char* copy_text(const char* p_text) { return p_text != nullptr ? copy_text(p_text, strlen(p_text)) : nullptr; }

void free_buf(void* p) {
  if (p != nullptr) GKI_freebuf(p);
}

// Frees a whole list of cards with their properties. Links are read before their record is freed,
// as it can't be read afterwards.
void free_vcards(tBTA_MA_BMSG_VCARD* p_vcard) {
  while (p_vcard != nullptr) {
    for (tBTA_MA_VCARD_PROPERTY* p_prop : p_vcard->p_prop) {
      while (p_prop != nullptr) {
        tBTA_MA_VCARD_PROPERTY* p_next = p_prop->p_next;
        free_buf(p_prop->p_param);
        free_buf(p_prop->p_value);
        free_buf(p_prop);
        p_prop = p_next;
      }
    }
    tBTA_MA_BMSG_VCARD* p_next = p_vcard->p_next;
    free_buf(p_vcard);
    p_vcard = p_next;
  }
}

// Frees from the inside out: texts, pieces, content records, then the body. Null is accepted, so
// BTA_MaBmsgAddBodyToEnv can call it when there is no earlier body.
void free_body(tBTA_MA_BMSG_BODY* p_body) {
  if (p_body == nullptr) return;
  tBTA_MA_BMSG_CONTENT* p_content = p_body->p_content;
  while (p_content != nullptr) {
    tBTA_MA_BMSG_MESSAGE* p_m = p_content->p_message;
    while (p_m != nullptr) {
      tBTA_MA_BMSG_MESSAGE* p_next = p_m->p_next;
      free_buf(p_m->p_text);
      free_buf(p_m);
      p_m = p_next;
    }
    tBTA_MA_BMSG_CONTENT* p_next = p_content->p_next;
    free_buf(p_content);
    p_content = p_next;
  }
  free_buf(p_body);
}

void free_envelope(tBTA_MA_BMSG_ENVELOPE* p_env) {
  // Iterative: a pushed message can nest envelopes deeply.
  while (p_env != nullptr) {
    tBTA_MA_BMSG_ENVELOPE* p_next = p_env->p_next_env;
    free_body(p_env->p_body);
    free_vcards(p_env->p_recip);
    free_buf(p_env);
    p_env = p_next;
  }
}

// Walks the list by the address of its links, so an empty list needs no case of its own: the first
// null link, be it the head or a p_next, gets the record. The order of adding is kept. The new
// record's p_next must be null.
template <typename T>
void append(T** pp_first, T* p_new) {
  while (*pp_first != nullptr) pp_first = &(*pp_first)->p_next;
  *pp_first = p_new;
}

// ---- builder ----

void line(tBTA_MA_STREAM* s, const char* p_text) {
  // The line end goes before the text, not after it. So the first line of an object must be
  // written without this function, a value can follow on the same line, and the last line is left
  // without a line end.
  bta_ma_stream_str(s, "\r\n");
  bta_ma_stream_str(s, p_text);
}

void build_vcards(const tBTA_MA_BMSG_VCARD* p_vcard, tBTA_MA_STREAM* s) {
  for (; p_vcard != nullptr; p_vcard = p_vcard->p_next) {
    const bool v30 = p_vcard->version == BTA_MA_VCARD_VERSION_30;
    line(s, "BEGIN:VCARD");
    line(s, "VERSION:");
    bta_ma_stream_str(s, v30 ? "3.0" : "2.1");
    for (uint8_t i = 0; i < BTA_MA_VCARD_PROP_MAX; ++i) {
      // Takes the place of a missing list, so that the loop below still runs once and can write a
      // property that is required even when empty.
      static const tBTA_MA_VCARD_PROPERTY kEmpty = {nullptr, nullptr, nullptr};
      const tBTA_MA_VCARD_PROPERTY* p_prop = p_vcard->p_prop[i] != nullptr ? p_vcard->p_prop[i] : &kEmpty;
      for (; p_prop != nullptr; p_prop = p_prop->p_next) {
        const bool empty = p_prop->p_value == nullptr || *p_prop->p_value == '\0';
        // N is written even when empty, FN only in version 3.0; an empty TEL or EMAIL is left out.
        // A card without properties gives "N:" in version 2.1, and "N:" and "FN:" in 3.0.
        if (empty && i != BTA_MA_VCARD_PROP_N && !(i == BTA_MA_VCARD_PROP_FN && v30)) continue;
        line(s, vcard_prop_name[i]);
        // The parameter is kept without its semicolon: "CELL" on a TEL property gives "TEL;CELL:".
        if (p_prop->p_param != nullptr) {
          bta_ma_stream_str(s, ";");
          bta_ma_stream_str(s, p_prop->p_param);
        }
        bta_ma_stream_str(s, ":");
        if (!empty) bta_ma_stream_str(s, p_prop->p_value);
      }
    }
    line(s, "END:VCARD");
  }
}

void build_body(const tBTA_MA_BMSG_BODY* p_body, tBTA_MA_STREAM* s) {
  line(s, "BEGIN:BBODY");
  // Part id 0 counts as none here, whatever is_multipart says.
  if (p_body->part_id != 0) {
    line(s, "PARTID:");
    bta_ma_stream_value(s, p_body->part_id);
  }
  // An encoding is written for the native charset only; UTF-8 gets just its charset line, and
  // other values get neither line.
  if (p_body->charset == BTA_MA_CHARSET_NATIVE) {
    line(s, "CHARSET:NATIVE");
    line(s, "ENCODING:");
    // The lookup gives null for a value outside its table; the line then stays "ENCODING:" with
    // nothing after it.
    if (const char* p = bta_ma_bmsg_encoding_to_string(p_body->encoding)) bta_ma_stream_str(s, p);
  } else if (p_body->charset == BTA_MA_CHARSET_UTF_8) {
    line(s, "CHARSET:UTF-8");
  }
  if (p_body->language != BTA_MA_BMSG_LANG_UNSPECIFIED) {
    line(s, "LANGUAGE:");
    if (const char* p = bta_ma_bmsg_language_to_string(p_body->language)) bta_ma_stream_str(s, p);
  }
  line(s, "LENGTH:");
  bta_ma_stream_value(s, bta_ma_get_body_length(p_body));
  for (const tBTA_MA_BMSG_CONTENT* c = p_body->p_content; c != nullptr; c = c->p_next) {
    line(s, "BEGIN:MSG");
    // Pieces are joined with nothing between them, since the parser cuts text where its buffer is
    // full and not at lines. The line ends around the text belong to the frame, and the parser
    // drops both again.
    if (c->p_message != nullptr) {
      bta_ma_stream_str(s, "\r\n");
      for (const tBTA_MA_BMSG_MESSAGE* m = c->p_message; m != nullptr; m = m->p_next) {
        if (m->p_text != nullptr) bta_ma_stream_str(s, m->p_text);
      }
    }
    line(s, "END:MSG");
  }
  line(s, "END:BBODY");
}

void build_envelope(const tBTA_MA_BMSG_ENVELOPE* p_env, tBTA_MA_STREAM* s) {
  // Counts the open envelopes so that as many END lines follow: two nested ones give two
  // BEGIN:BENV, the inner body, then two END:BENV.
  int open = 0;
  for (; p_env != nullptr; p_env = p_env->p_next_env) {
    line(s, "BEGIN:BENV");
    ++open;
    build_vcards(p_env->p_recip, s);
    if (p_env->p_body != nullptr) {
      build_body(p_env->p_body, s);
      // The body ends the chain: envelopes linked below this one are not written.
      break;
    }
  }
  while (open-- > 0) line(s, "END:BENV");
}

// ---- parser ----

bool get_char(tBTA_MA_STREAM* s, char* p_c) {
  // One call-out per byte. A result other than 1, be it end of file or an error, counts as end of
  // input.
  if (s->type == STRM_TYPE_FILE) {
    uint8_t c;
    if (bta_ma_co_read(s->file_handle, &c, 1) != 1) return false;
    *p_c = static_cast<char>(c);
    return true;
  }
  // Memory input ends at size; a zero byte does not stop it.
  if (s->type != STRM_TYPE_MEMORY || s->p_buffer == nullptr || bta_ma_stream_used_size(s) >= s->size) return false;
  *p_c = static_cast<char>(*s->p_next++);
  return true;
}

// The tag up to its colon; blanks before it are skipped.
bool get_tag(tBTA_MA_STREAM* s, char* p_tag) {
  int n = 0;
  char c;
  for (;;) {
    // A line without a colon fails at its carriage return, which ends the caller's loop. The
    // buffer is not terminated then, so the tag may be looked at only after a true result.
    if (!get_char(s, &c) || c == '\r') return false;
    if (n == 0 && (c == ' ' || c == '\t')) continue;
    if (c == ':') break;
    if (n == BTA_MA_MAX_SIZE - 1) return false;
    p_tag[n++] = c;
  }
  p_tag[n] = '\0';
  return n != 0;
}

// The value up to the carriage return; the line end is consumed. Its
// length, or -1 at the end of input or past the buffer. An empty value is a
// value: the builder itself writes "N:" and "FOLDER:" empty.
int get_value(tBTA_MA_STREAM* s, char* p_value) {
  int n = 0;
  char c;
  for (;;) {
    if (!get_char(s, &c)) return -1;
    if (c == '\r') break;
    // Gives up in the middle of the line, with the value left unterminated.
    if (n == BTA_MA_MAX_SIZE - 1) return -1;
    p_value[n++] = c;
  }
  p_value[n] = '\0';
  // The result is ignored: the value is complete even if the input ends right after the carriage
  // return.
  get_char(s, &c);  // the line feed
  return n;
}

// The rest of an unknown property's line, whatever its length.
bool skip_line(tBTA_MA_STREAM* s) {
  // Runs after get_tag has taken the tag and its colon, and leaves the stream at the start of the
  // next line.
  char c;
  do {
    if (!get_char(s, &c)) return false;
  } while (c != '\r');
  get_char(s, &c);
  return true;
}

// Reads the lines after "BEGIN:VCARD" into p_vcard until an END line. False on an unknown version,
// an unreadable tag or value, or the end of input; properties read before that stay on the card.
bool parse_vcard(tBTA_MA_BMSG_VCARD* p_vcard, tBTA_MA_STREAM* s) {
  char tag[BTA_MA_MAX_SIZE], value[BTA_MA_MAX_SIZE];
  while (get_tag(s, tag)) {
    if (strcmp(tag, "VERSION") == 0) {
      if (get_value(s, value) < 0) return false;
      if (strcmp(value, "3.0") == 0) {
        p_vcard->version = BTA_MA_VCARD_VERSION_30;
      } else if (strcmp(value, "2.1") == 0) {
        p_vcard->version = BTA_MA_VCARD_VERSION_21;
      } else {
        BTA_MA_TRACE_ERROR("bta_ma_parse_vcard - Invalid vcard version: '%s'", value);
        return false;
      }
    } else if (strcmp(tag, "END") == 0) {
      // Read only to move past the line: the object it names is not compared. The result is
      // dropped because the last line of the input may lack its line end, as the builder's own
      // does.
      get_value(s, value);
      return true;
    } else {
      // TEL is matched by its first three letters, so "TEL;CELL" is taken as TEL and its parameter
      // dropped; the other names must match whole.
      int prop = -1;
      if (strcmp(tag, "N") == 0) prop = BTA_MA_VCARD_PROP_N;
      else if (strcmp(tag, "FN") == 0) prop = BTA_MA_VCARD_PROP_FN;
      else if (strcmp(tag, "EMAIL") == 0) prop = BTA_MA_VCARD_PROP_EMAIL;
      else if (strncmp(tag, "TEL", 3) == 0) prop = BTA_MA_VCARD_PROP_TEL;
      if (prop < 0) {
        BTA_MA_TRACE_ERROR("bta_ma_parse_vcard - Invalid tag: '%s'", tag);
        if (!skip_line(s)) return false;
        continue;
      }
      const int n = get_value(s, value);
      if (n < 0) return false;
      // The value is copied, so the stack buffer is free for the next line. An empty one is not
      // stored, as build_vcards writes the required names without it. If no buffer is left, just
      // this property is lost.
      if (value[0] != '\0') BTA_MaBmsgAddVcardProp(p_vcard, static_cast<uint8_t>(prop), value, nullptr);
    }
  }
  return false;
}

// The message text after "BEGIN:MSG" up to the end line.
bool parse_content(tBTA_MA_BMSG_CONTENT* p_content, tBTA_MA_STREAM* s) {
  // LINE_START is before the first non-blank of a line, MATCH inside a possible end line, AFTER_CR
  // behind a carriage return, and TEXT in the rest of a line, where no end line can begin.
  enum { LINE_START, MATCH, AFTER_CR, TEXT } st = LINE_START;
  char buf[BTA_MA_MAX_SIZE];
  // Bytes below marked are known to be text. Those from marked to len are held back, a line end or
  // the beginning of an end line, until the next characters decide. So marked <= len <=
  // BTA_MA_MAX_SIZE.
  int len = 0;     // bytes held
  int marked = 0;  // of them, message text
  int match = 0;   // end-line characters matched
  auto add_marked = [&]() {
    if (marked == 0) return;
    // One byte longer than buf, because marked can reach 100 and the terminator comes on top.
    char piece[BTA_MA_MAX_SIZE + 1];
    memcpy(piece, buf, static_cast<size_t>(marked));
    piece[marked] = '\0';
    BTA_MaBmsgAddMsgContent(p_content, piece);
  };
  char c;
  while (get_char(s, &c)) {
    if (c == '\0') continue;  // pieces are zero-terminated texts
    if (len == BTA_MA_MAX_SIZE) {
      if (marked == 0) {
        BTA_MA_TRACE_ERROR("bta_ma_parse_content - work buffer too small");
        return false;
      }
      // The buffer is full: known text goes to the model and the held bytes move to the front.
      // With 98 characters of text and a held line end, 98 go out, 2 stay and len drops from 100
      // to 2.
      add_marked();
      memmove(buf, buf + marked, static_cast<size_t>(len - marked));
      len -= marked;
      marked = 0;
    }
    switch (st) {
      case LINE_START:
        // Blanks at a line start are not stored, so an indented end line still matches; text lines
        // lose their indent too.
        if (c == ' ' || c == '\t') continue;
        // Stored but not marked, as it may open the end line. This is tested at a line start only,
        // so "THE END:MSG" stays text.
        if (c == END_MSG[0]) {
          buf[len++] = c;
          match = 1;
          st = MATCH;
          continue;
        }
        // Another character proves that the text goes on, so the line end held before it is text
        // as well.
        marked = len;
        break;
      case MATCH:
        if (c == END_MSG[match]) {
          buf[len++] = c;
          if (++match == END_MSG_LEN) {
            // "Hi", a line end and the end line come here with len 13 and marked 2: only "Hi" is
            // added, the held line end and the end line are dropped.
            add_marked();
            return true;
          }
          continue;
        }
        marked = len;  // the partial end line is text
        if (c == '\n') {
          buf[len++] = c;
          st = LINE_START;
          continue;
        }
        break;
      case AFTER_CR:
        // Held unmarked until the next line shows whether it is text or the break before the end
        // line.
        if (c == '\n') {
          buf[len++] = c;
          st = LINE_START;
          continue;
        }
        break;
      case TEXT:
        break;
    }
    buf[len++] = c;
    if (c == '\r') {
      st = AFTER_CR;
    } else if (c == '\n' && st == LINE_START) {
      // an empty line of a bare line feed: still at line start
    } else {
      // Also takes in a held carriage return that no line feed followed.
      marked = len;
      st = TEXT;
    }
  }
  // The input ended before the end line: pieces already added stay, what buf still holds is
  // dropped.
  return false;
}

// Reads the lines after "BEGIN:BBODY" until an END line, handing each message text to
// parse_content, which leaves the stream behind its end line.
bool parse_body(tBTA_MA_BMSG_BODY* p_body, tBTA_MA_STREAM* s) {
  char tag[BTA_MA_MAX_SIZE], value[BTA_MA_MAX_SIZE];
  while (get_tag(s, tag)) {
    if (strcmp(tag, "END") == 0) {
      get_value(s, value);
      return true;
    }
    // Sorted out before the value is read: an unknown line may have any length and is skipped,
    // while a known one longer than the buffer ends the body.
    const bool known = strcmp(tag, "PARTID") == 0 || strcmp(tag, "ENCODING") == 0 || strcmp(tag, "CHARSET") == 0 ||
                       strcmp(tag, "LANGUAGE") == 0 || strcmp(tag, "LENGTH") == 0 || strcmp(tag, "BEGIN") == 0;
    if (!known) {
      BTA_MA_TRACE_ERROR("bta_ma_parse_body - Invalid tag: '%s'", tag);
      if (!skip_line(s)) return false;
      continue;
    }
    if (get_value(s, value) < 0) return false;
    if (strcmp(tag, "PARTID") == 0) {
      // Text that is no number gives 0, and the cast keeps the low 16 bits: "65537" becomes part
      // 1.
      BTA_MaBmsgSetBodyPartid(p_body, static_cast<uint16_t>(strtoul(value, nullptr, 10)));
    } else if (strcmp(tag, "ENCODING") == 0) {
      if (!bta_ma_str_to_encoding(value, &p_body->encoding))
        BTA_MA_TRACE_ERROR("bta_ma_parse_body - Invalid ENCODING: '%s'", value);
    } else if (strcmp(tag, "CHARSET") == 0) {
      if (!bta_ma_str_to_charset(value, &p_body->charset))
        BTA_MA_TRACE_ERROR("bta_ma_parse_body - invalid CHARSET: '%s'", value);
    } else if (strcmp(tag, "LANGUAGE") == 0) {
      if (!bta_ma_str_to_language(value, &p_body->language))
        BTA_MA_TRACE_ERROR("bta_ma_parse_body - Invalid LANGUAGE: '%s'", value);
    } else if (strcmp(tag, "BEGIN") == 0) {
      if (strcmp(value, "MSG") == 0) {
        tBTA_MA_BMSG_CONTENT* p_content = BTA_MaBmsgAddContentToBody(p_body);
        // Without a record the stream would still stand at the message text, and this loop would
        // read that text as properties, so the body ends here.
        if (p_content == nullptr || !parse_content(p_content, s)) return false;
      } else {
        BTA_MA_TRACE_ERROR("bta_ma_parse_body - Invalid BEGIN: '%s'", value);
      }
    }
    // LENGTH: the text ends at its end line, whatever the length says.
  }
  return false;
}

// Depth is 1 for the outermost envelope, so at most three calls are active, each with two 100-byte
// buffers on the stack.
bool parse_envelope(tBTA_MA_BMSG_ENVELOPE* p_env, tBTA_MA_STREAM* s, int depth) {
  char tag[BTA_MA_MAX_SIZE], value[BTA_MA_MAX_SIZE];
  while (get_tag(s, tag)) {
    if (strcmp(tag, "END") == 0) {
      get_value(s, value);
      return true;
    }
    if (strcmp(tag, "BEGIN") != 0) {
      BTA_MA_TRACE_ERROR("bta_ma_parse_envelope - Invalid tag: '%s'", tag);
      if (!skip_line(s)) return false;
      continue;
    }
    if (get_value(s, value) < 0) return false;
    if (strcmp(value, "VCARD") == 0) {
      if (tBTA_MA_BMSG_VCARD* p = BTA_MaBmsgAddRecipToEnv(p_env)) parse_vcard(p, s);
    } else if (strcmp(value, "BENV") == 0) {
      // The format nests at most three envelopes; deeper ones end the parse
      // rather than the stack.
      if (depth >= 3) return false;
      // BTA_MaBmsgAddEnvToEnv overwrites the link, so a second envelope at this level would cut
      // the first off from the tree and from BTA_MaBmsgFree.
      if (p_env->p_next_env != nullptr) return false;
      if (tBTA_MA_BMSG_ENVELOPE* p = BTA_MaBmsgAddEnvToEnv(p_env)) parse_envelope(p, s, depth + 1);
    } else if (strcmp(value, "BBODY") == 0) {
      // A second body replaces the first, which is freed.
      if (tBTA_MA_BMSG_BODY* p = BTA_MaBmsgAddBodyToEnv(p_env)) parse_body(p, s);
    } else {
      BTA_MA_TRACE_ERROR("bta_ma_parse_envelope - Invalid BEGIN: '%s'", value);
    }
  }
  return false;
}

// Fills p_msg in place and gives OK only at an END line. After a failure p_msg keeps what was read
// and still has to be freed by its owner.
tBTA_MA_STATUS parse_bmsg(tBTA_MA_BMSG* p_msg, tBTA_MA_STREAM* s) {
  char tag[BTA_MA_MAX_SIZE], value[BTA_MA_MAX_SIZE];
  // The order of the tests matters: tag and value are terminated only after a successful read.
  if (!get_tag(s, tag) || strcmp(tag, "BEGIN") != 0 || get_value(s, value) < 0 || strcmp(value, "BMSG") != 0)
    return BTA_MA_STATUS_FAIL;
  while (get_tag(s, tag)) {
    if (strcmp(tag, "END") == 0) {
      get_value(s, value);
      return BTA_MA_STATUS_OK;
    }
    const bool known = strcmp(tag, "VERSION") == 0 || strcmp(tag, "STATUS") == 0 || strcmp(tag, "TYPE") == 0 ||
                       strcmp(tag, "FOLDER") == 0 || strcmp(tag, "BEGIN") == 0;
    if (!known) {
      BTA_MA_TRACE_ERROR("bta_ma_parse_map_bmsg_obj - Invalid tag: '%s'", tag);
      if (!skip_line(s)) return BTA_MA_STATUS_FAIL;
      continue;
    }
    if (get_value(s, value) < 0) return BTA_MA_STATUS_FAIL;
    if (strcmp(tag, "VERSION") == 0) {
      // A message with no VERSION line passes; one with another version does not.
      if (strcmp(value, "1.0") != 0) return BTA_MA_STATUS_FAIL;
    } else if (strcmp(tag, "STATUS") == 0) {
      // Only the exact text "READ" counts as read.
      p_msg->read_sts = strcmp(value, "READ") == 0 ? 1 : 0;
    } else if (strcmp(tag, "TYPE") == 0) {
      // The result is not used, so an unknown type does not fail the parse.
      bta_ma_str_to_msg_typ(value, &p_msg->msg_type);
    } else if (strcmp(tag, "FOLDER") == 0) {
      BTA_MaBmsgSetFolder(p_msg, value);
    } else if (strcmp(value, "VCARD") == 0) {
      // The tag can only be BEGIN from here on, the other known ones being handled above, so value
      // names the object that opens.
      if (tBTA_MA_BMSG_VCARD* p = BTA_MaBmsgAddOrigToBmsg(p_msg)) parse_vcard(p, s);
    } else if (strcmp(value, "BENV") == 0) {
      // A second envelope would replace the first and lose it.
      if (p_msg->p_envelope != nullptr) return BTA_MA_STATUS_FAIL;
      if (tBTA_MA_BMSG_ENVELOPE* p = BTA_MaBmsgAddEnvToBmsg(p_msg)) parse_envelope(p, s, 1);
    } else {
      BTA_MA_TRACE_ERROR("bta_ma_parse_map_bmsg_obj - Invalid BEGIN: '%s'", value);
    }
  }
  return BTA_MA_STATUS_FAIL;
}

}  // namespace

// The allocator behind all records and texts of the model. Gives a zeroed buffer, or null if the
// size is too large, the parse has used up its share or the pool has none.
void* bta_ma_bmsg_alloc(uint32_t size) {
  void* p = nullptr;
  // The size is tested before the cast, which would cut 65537 to 1.
  if (t_parse_bufs_left != 0 && size <= GKI_MAX_BUF_SIZE) p = GKI_getbuf(static_cast<uint16_t>(size));
  // Counts attempts, so a request that got no buffer uses up the share too, and a buffer freed
  // during the parse is not given back to it. At -1 nothing is counted.
  if (t_parse_bufs_left > 0) --t_parse_bufs_left;
  if (p == nullptr) {
    BTA_MA_TRACE_ERROR("Unable to allocate buffer for size=%lu", static_cast<unsigned long>(size));
    return nullptr;
  }
  memset(p, 0, size);
  return p;
}

tBTA_MA_BMSG* BTA_MaBmsgCreate() {
  auto* p = alloc_rec<tBTA_MA_BMSG>();
  if (p == nullptr) BTA_MA_TRACE_ERROR("BTA_MaBmsgCreate failed");
  return p;
}

// Frees the whole tree, so pointers obtained from the adders and getters end with it.
void BTA_MaBmsgFree(tBTA_MA_BMSG* p_msg) {
  if (p_msg == nullptr) return;
  free_buf(p_msg->p_folder);
  free_vcards(p_msg->p_orig);
  free_envelope(p_msg->p_envelope);
  GKI_freebuf(p_msg);
}

tBTA_MA_BMSG_VCARD* BTA_MaBmsgAddOrigToBmsg(tBTA_MA_BMSG* p_msg) {
  if (p_msg == nullptr) return nullptr;
  auto* p = alloc_rec<tBTA_MA_BMSG_VCARD>();
  if (p != nullptr) append(&p_msg->p_orig, p);
  return p;
}

tBTA_MA_BMSG_ENVELOPE* BTA_MaBmsgAddEnvToBmsg(tBTA_MA_BMSG* p_msg) {
  if (p_msg == nullptr) return nullptr;
  auto* p = alloc_rec<tBTA_MA_BMSG_ENVELOPE>();
  // Overwrites the pointer, so p_envelope must be null before the call; parse_bmsg tests that
  // first.
  if (p != nullptr) p_msg->p_envelope = p;
  return p;
}

tBTA_MA_BMSG_VCARD* BTA_MaBmsgAddRecipToEnv(tBTA_MA_BMSG_ENVELOPE* p_env) {
  if (p_env == nullptr) return nullptr;
  auto* p = alloc_rec<tBTA_MA_BMSG_VCARD>();
  if (p != nullptr) append(&p_env->p_recip, p);
  return p;
}

tBTA_MA_BMSG_ENVELOPE* BTA_MaBmsgAddEnvToEnv(tBTA_MA_BMSG_ENVELOPE* p_env) {
  if (p_env == nullptr) return nullptr;
  auto* p = alloc_rec<tBTA_MA_BMSG_ENVELOPE>();
  if (p != nullptr) p_env->p_next_env = p;
  return p;
}

tBTA_MA_BMSG_BODY* BTA_MaBmsgAddBodyToEnv(tBTA_MA_BMSG_ENVELOPE* p_env) {
  if (p_env == nullptr) return nullptr;
  auto* p = alloc_rec<tBTA_MA_BMSG_BODY>();
  // The new body is taken before the old one is freed, so a failed call leaves the envelope as it
  // was.
  if (p == nullptr) return nullptr;
  free_body(p_env->p_body);
  p_env->p_body = p;
  return p;
}

tBTA_MA_BMSG_CONTENT* BTA_MaBmsgAddContentToBody(tBTA_MA_BMSG_BODY* p_body) {
  if (p_body == nullptr) return nullptr;
  auto* p = alloc_rec<tBTA_MA_BMSG_CONTENT>();
  if (p != nullptr) append(&p_body->p_content, p);
  return p;
}

// Adds a copy of the text as the last piece. It takes two buffers, record and text, so 128 allow
// fewer than 64 pieces in one parse. Without a buffer the text is left out and the caller is not
// told.
void BTA_MaBmsgAddMsgContent(tBTA_MA_BMSG_CONTENT* p_content, const char* p_text) {
  if (p_content == nullptr || p_text == nullptr) return;
  auto* p = alloc_rec<tBTA_MA_BMSG_MESSAGE>();
  if (p == nullptr) return;
  p->p_text = copy_text(p_text);
  if (p->p_text == nullptr) {
    GKI_freebuf(p);
    return;
  }
  if (p_content->p_message == nullptr) {
    p_content->p_message = p;
  } else {
    // p_last is normally the end, which saves the walk, but reading moves it: it may stand at an
    // earlier piece, or be null after the last one. Hence the fallback to the first piece and the
    // loop.
    tBTA_MA_BMSG_MESSAGE* p_at = p_content->p_last != nullptr ? p_content->p_last : p_content->p_message;
    while (p_at->p_next != nullptr) p_at = p_at->p_next;
    p_at->p_next = p;
  }
  // This moves the read cursor too, so a reader has to start over with BTA_MaBmsgGetMsgContent
  // after an addition.
  p_content->p_last = p;
}

BOOLEAN BTA_MaBmsgAddVcardProp(tBTA_MA_BMSG_VCARD* p_vcard, uint8_t prop, const char* p_value,
                               const char* p_param) {
  if (p_vcard == nullptr || prop >= BTA_MA_VCARD_PROP_MAX) return FALSE;
  auto* p = alloc_rec<tBTA_MA_VCARD_PROPERTY>();
  if (p == nullptr) return FALSE;
  p->p_value = copy_text(p_value);
  p->p_param = copy_text(p_param);
  // Null is a failure only where there was a text to copy. The property goes in whole or not at
  // all.
  if ((p_value != nullptr && p->p_value == nullptr) || (p_param != nullptr && p->p_param == nullptr)) {
    free_buf(p->p_value);
    free_buf(p->p_param);
    GKI_freebuf(p);
    return FALSE;
  }
  append(&p_vcard->p_prop[prop], p);
  return TRUE;
}

void BTA_MaBmsgSetFolder(tBTA_MA_BMSG* p_msg, const char* p_folder) {
  if (p_msg == nullptr || p_folder == nullptr) return;
  // The old folder is freed before the copy, so p_folder must not point into it. If the copy
  // fails, the message has no folder.
  free_buf(p_msg->p_folder);
  p_msg->p_folder = copy_text(p_folder);
}

void BTA_MaBmsgSetReadSts(tBTA_MA_BMSG* p_msg, BOOLEAN read_sts) {
  if (p_msg != nullptr) p_msg->read_sts = read_sts;
}
BOOLEAN BTA_MaBmsgGetReadSts(const tBTA_MA_BMSG* p_msg) { return p_msg != nullptr ? p_msg->read_sts : 0; }
void BTA_MaBmsgSetMsgType(tBTA_MA_BMSG* p_msg, tBTA_MA_MSG_TYPE type) {
  if (p_msg != nullptr) p_msg->msg_type = type;
}
tBTA_MA_MSG_TYPE BTA_MaBmsgGetMsgType(const tBTA_MA_BMSG* p_msg) { return p_msg != nullptr ? p_msg->msg_type : 0; }
const char* BTA_MaBmsgGetFolder(const tBTA_MA_BMSG* p_msg) { return p_msg != nullptr ? p_msg->p_folder : nullptr; }
tBTA_MA_BMSG_VCARD* BTA_MaBmsgGetOrigFromBmsg(const tBTA_MA_BMSG* p_msg) {
  return p_msg != nullptr ? p_msg->p_orig : nullptr;
}
tBTA_MA_BMSG_ENVELOPE* BTA_MaBmsgGetEnv(const tBTA_MA_BMSG* p_msg) {
  return p_msg != nullptr ? p_msg->p_envelope : nullptr;
}
tBTA_MA_BMSG_ENVELOPE* BTA_MaBmsgGetNextEnv(const tBTA_MA_BMSG_ENVELOPE* p_env) {
  return p_env != nullptr ? p_env->p_next_env : nullptr;
}
tBTA_MA_BMSG_VCARD* BTA_MaBmsgGetRecipFromEnv(const tBTA_MA_BMSG_ENVELOPE* p_env) {
  return p_env != nullptr ? p_env->p_recip : nullptr;
}
tBTA_MA_BMSG_BODY* BTA_MaBmsgGetBodyFromEnv(const tBTA_MA_BMSG_ENVELOPE* p_env) {
  return p_env != nullptr ? p_env->p_body : nullptr;
}
void BTA_MaBmsgSetBodyEncoding(tBTA_MA_BMSG_BODY* p_body, tBTA_MA_BMSG_ENCODING encoding) {
  if (p_body != nullptr) p_body->encoding = encoding;
}
tBTA_MA_BMSG_ENCODING BTA_MaBmsgGetBodyEncoding(const tBTA_MA_BMSG_BODY* p_body) {
  return p_body != nullptr ? p_body->encoding : 0;
}
void BTA_MaBmsgSetBodyPartid(tBTA_MA_BMSG_BODY* p_body, uint16_t part_id) {
  if (p_body == nullptr) return;
  // Marks the body as multipart even for part id 0, which build_body does not write.
  p_body->part_id = part_id;
  p_body->is_multipart = TRUE;
}
uint16_t BTA_MaBmsgGetBodyPartid(const tBTA_MA_BMSG_BODY* p_body) { return p_body != nullptr ? p_body->part_id : 0; }
BOOLEAN BTA_MaBmsgIsBodyMultiPart(const tBTA_MA_BMSG_BODY* p_body) {
  return p_body != nullptr ? p_body->is_multipart : 0;
}
void BTA_MaBmsgSetBodyCharset(tBTA_MA_BMSG_BODY* p_body, tBTA_MA_CHARSET charset) {
  if (p_body != nullptr) p_body->charset = charset;
}
tBTA_MA_CHARSET BTA_MaBmsgGetBodyCharset(const tBTA_MA_BMSG_BODY* p_body) {
  // Null gives UNKNOWN and not 0, because 0 would mean the native charset.
  return p_body != nullptr ? p_body->charset : tBTA_MA_CHARSET{BTA_MA_CHARSET_UNKNOWN};
}
void BTA_MaBmsgSetBodyLanguage(tBTA_MA_BMSG_BODY* p_body, tBTA_MA_BMSG_LANGUAGE language) {
  if (p_body != nullptr) p_body->language = language;
}
tBTA_MA_BMSG_LANGUAGE BTA_MaBmsgGetBodyLanguage(const tBTA_MA_BMSG_BODY* p_body) {
  return p_body != nullptr ? p_body->language : 0;
}
tBTA_MA_BMSG_CONTENT* BTA_MaBmsgGetContentFromBody(const tBTA_MA_BMSG_BODY* p_body) {
  return p_body != nullptr ? p_body->p_content : nullptr;
}
tBTA_MA_BMSG_CONTENT* BTA_MaBmsgGetNextContent(const tBTA_MA_BMSG_CONTENT* p_content) {
  return p_content != nullptr ? p_content->p_next : nullptr;
}
const char* BTA_MaBmsgGetMsgContent(tBTA_MA_BMSG_CONTENT* p_content) {
  if (p_content == nullptr) return nullptr;
  // Puts the shared cursor back on the first piece, which is why the content is not const here.
  p_content->p_last = p_content->p_message;
  return p_content->p_last != nullptr ? p_content->p_last->p_text : nullptr;
}
const char* BTA_MaBmsgGetNextMsgContent(tBTA_MA_BMSG_CONTENT* p_content) {
  // After the last piece the cursor is null, and further calls keep giving null until
  // BTA_MaBmsgGetMsgContent starts over.
  if (p_content == nullptr || p_content->p_last == nullptr) return nullptr;
  p_content->p_last = p_content->p_last->p_next;
  return p_content->p_last != nullptr ? p_content->p_last->p_text : nullptr;
}
tBTA_MA_BMSG_VCARD* BTA_MaBmsgGetNextVcard(const tBTA_MA_BMSG_VCARD* p_vcard) {
  return p_vcard != nullptr ? p_vcard->p_next : nullptr;
}
void BTA_MaBmsgSetVcardVersion(tBTA_MA_BMSG_VCARD* p_vcard, tBTA_MA_VCARD_VERSION version) {
  if (p_vcard != nullptr) p_vcard->version = version;
}
tBTA_MA_VCARD_VERSION BTA_MaBmsgGetVcardVersion(const tBTA_MA_BMSG_VCARD* p_vcard) {
  return p_vcard != nullptr ? p_vcard->version : 0;
}
tBTA_MA_VCARD_PROPERTY* BTA_MaBmsgGetVcardProp(const tBTA_MA_BMSG_VCARD* p_vcard, uint8_t prop) {
  // The index is tested because it comes from the caller and p_prop has just BTA_MA_VCARD_PROP_MAX
  // entries.
  return p_vcard != nullptr && prop < BTA_MA_VCARD_PROP_MAX ? p_vcard->p_prop[prop] : nullptr;
}
tBTA_MA_VCARD_PROPERTY* BTA_MaBmsgGetNextVcardProp(const tBTA_MA_VCARD_PROPERTY* p_prop) {
  return p_prop != nullptr ? p_prop->p_next : nullptr;
}
const char* BTA_MaBmsgGetVcardPropValue(const tBTA_MA_VCARD_PROPERTY* p_prop) {
  return p_prop != nullptr ? p_prop->p_value : nullptr;
}
const char* BTA_MaBmsgGetVcardPropParam(const tBTA_MA_VCARD_PROPERTY* p_prop) {
  return p_prop != nullptr ? p_prop->p_param : nullptr;
}

tBTA_MA_STATUS BTA_MaBuildMapBmsgObj(const tBTA_MA_BMSG* p_msg, tBTA_MA_STREAM* p_stream) {
  tBTA_MA_STATUS status = BTA_MA_STATUS_FAIL;
  if (p_msg != nullptr && p_stream != nullptr) {
    // Written directly, since line() would put a line end in front of the object.
    bta_ma_stream_str(p_stream, "BEGIN:BMSG");
    line(p_stream, "VERSION:1.0");
    line(p_stream, p_msg->read_sts ? "STATUS:READ" : "STATUS:UNREAD");
    line(p_stream, "TYPE:");
    if (const char* p = bta_ma_msg_typ_to_string(p_msg->msg_type)) bta_ma_stream_str(p_stream, p);
    line(p_stream, "FOLDER:");
    if (p_msg->p_folder != nullptr) bta_ma_stream_str(p_stream, p_msg->p_folder);
    build_vcards(p_msg->p_orig, p_stream);
    if (p_msg->p_envelope != nullptr) build_envelope(p_msg->p_envelope, p_stream);
    line(p_stream, "END:BMSG");
    // The results of the single writes are not looked at; the stream is asked once at the end
    // whether they all went well.
    if (bta_ma_stream_ok(p_stream)) status = BTA_MA_STATUS_OK;
  }
  BTA_MA_TRACE_EVENT("BTA_MA_STATUS =%d (0-OK) BTA_MaBuildMapBmsgObj", status);
  return status;
}

tBTA_MA_STATUS BTA_MaParseMapBmsgObj(tBTA_MA_BMSG* p_msg, tBTA_MA_STREAM* p_stream) {
  BTA_MA_TRACE_EVENT("BTA_MaParseMapBmsgObj");
  // Set for this parse only, and set back below on success and failure alike; otherwise later
  // allocations on this thread would run into what is left of it.
  t_parse_bufs_left = BTA_MA_PARSE_MAX_BUFS;
  const tBTA_MA_STATUS status =
      p_msg != nullptr && p_stream != nullptr ? parse_bmsg(p_msg, p_stream) : BTA_MA_STATUS_FAIL;
  t_parse_bufs_left = -1;
  BTA_MA_TRACE_EVENT("BTA_MaParseMapBmsgObj status=%d(0-OK)", status);
  return status;
}
