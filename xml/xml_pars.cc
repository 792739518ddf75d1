// Streaming XML parser. One call reads the kept text of the previous call
// (if any) followed by the new piece, as one run of text addressed by offset:
// offsets below the kept length lie in the last buffer, the rest in the
// piece. Behind the kept text the last buffer also gets a copy of the
// piece's first characters, so that a name or value that began in the kept
// text is one contiguous run there; one that runs past that copy has
// outgrown the hold and fails.
#include <cstring>
#include <span>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/byte_io.h"
#include "xml/xml_api.h"

namespace {

using hvp::ByteReader;
using hvp::ByteWriter;

constexpr tBT_TRACE_TYPE kXmlDebug = bt_trace_type(TRACE_LAYER_GOEP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
constexpr size_t kNone = static_cast<size_t>(-1);

// Peer text for a log line: control characters and backslashes as \xHH.
void escape(const uint8_t* in, size_t n, char* out, size_t cap) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < n && o + 5 < cap; ++i) {
    const uint8_t c = in[i];
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 0xF];
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = 0;
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0; }
bool is_name_end(uint8_t c) { return c == '=' || c == '/' || c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Tok {
  size_t start = kNone;
  size_t len = 0;
};

enum class Prolog { kRanOut, kCut, kRoot };

class Run {
 public:
  Run(tXML_MUL_STATE* st, size_t kept, size_t from) : st_(st) {
    lb_size_ = st->last_bfr.p != nullptr ? (st->last_bfr.len < XML_HOLD_SIZE ? st->last_bfr.len : XML_HOLD_SIZE) : 0;
    h_ = kept < lb_size_ ? kept : 0;
    n_ = static_cast<size_t>(st->p_end - st->p_begin);
    total_ = h_ + n_;
    mirror_ = 0;
    if (h_ > 0) {
      const size_t room = lb_size_ - 1 - h_;
      mirror_ = n_ < room ? n_ : room;
    }
    kr_ = ByteReader(st->last_bfr.p, h_);
    ir_ = ByteReader(st->p_begin, n_);
    seek(from);
  }

  // Copies the piece's first characters behind the kept text (see the top).
  void mirror() {
    if (h_ == 0) return;
    ByteReader in(st_->p_begin, n_);
    ByteWriter out(st_->last_bfr.p + h_, lb_size_ - h_);
    out.bytes(in.view(mirror_));
    out.u8(0);
  }

  // ------------------------------------------------------------ reader
  bool next(int mode = 0) {
    for (;;) {
      uint8_t ch;
      size_t off;
      if (!raw(&ch, &off)) {
        have_ = false;
        c_ = 0;
        cur_ = total_;
        return false;
      }
      if (st_->cr != 0 && ch == '\n') {
        st_->cr = 0;
        continue;
      }
      if (ch == '\r') {
        ch = '\n';
        st_->cr = 1;
      } else {
        st_->cr = 0;
      }
      if (mode == 1 && is_space(ch)) continue;
      c_ = ch;
      cur_ = off;
      have_ = true;
      return true;
    }
  }

  uint8_t* addr(size_t v) const {
    if (v < h_) return st_->last_bfr.p + v;
    return st_->p_begin + (v - h_);
  }

  // ------------------------------------------------------------ results
  void set_skipped() {
    if (st_->pars_res == XML_SUCCESS) st_->pars_res = XML_SKIPPED;
  }
  void set_err() {
    if (st_->pars_res <= XML_SKIPPED) st_->pars_res = XML_ERR;
  }
  void set_stopped() {
    if (st_->pars_res <= XML_SKIPPED) st_->pars_res = XML_STOPPED;
  }
  uint8_t report(tXML_EVENT e) { return st_->cback(e, &st_->event_data, st_->p_usr_data); }

  tXML_STR str(const Tok& t) const {
    if (t.start == kNone || t.len == 0) return {t.len == 0 && t.start == kNone ? nullptr : addr(t.start), 0};
    return {addr(t.start), static_cast<uint16_t>(t.len)};
  }

  // ------------------------------------------------------------ statements
  Prolog prolog(size_t* stm) {
    for (;;) {
      while (have_ && c_ != '<') next();
      if (!have_) return Prolog::kRanOut;
      *stm = cur_;
      if (!next()) return Prolog::kCut;
      if (c_ == '?') {
        if (!find_str("?>")) return Prolog::kCut;
        set_skipped();
      } else if (c_ == '!') {
        if (!ex_elem(true)) {
          if (!have_ || outgrown_) return Prolog::kCut;
          set_err();
        }
      } else if (c_ == '/') {
        next();
        set_err();
      } else {
        return Prolog::kRoot;
      }
    }
  }

  bool tag_elem(bool root) {
    Tok prefix, name;
    collect_name(&prefix, &name);
    // A name cut by the end of the input may go on in the next piece.
    if (!have_) return false;
    if (name.len == 0 && prefix.len == 0) return false;
    if (name.len > 0xFFFF || prefix.len > 0xFFFF) return false;
    auto& ev = st_->event_data;
    ev.tag.prefix = str(prefix);
    ev.tag.name = str(name);
    ev.tag.stm_start = root ? nullptr : addr(stm_);
    if (report(XML_TAG) == 0) {
      set_stopped();
      return false;
    }
    if (is_space(c_)) {
      if (!attributes()) return false;
    }
    ev.empty = c_ == '/' ? 1 : 0;
    if (c_ == '/' && !next()) return false;
    if (c_ != '>') return false;
    next();
    if (report(XML_TAG_END) == 0) {
      set_stopped();
      return false;
    }
    set_last(cur_);
    report(XML_STM_START);
    return true;
  }

  bool attributes() {
    LOGMSG_LIMITED(kXmlDebug, "[xml_parse] xml_attributes: res= %d", st_->pars_res);
    for (;;) {
      while (have_ && is_space(c_)) next();
      if (!have_) return false;
      if (c_ == '=') return false;
      if (c_ == '>' || c_ == '/') return true;
      Tok prefix, name, value;
      collect_name(&prefix, &name);
      if (!have_) return false;
      if (name.len == 0 && prefix.len == 0) return false;
      while (have_ && is_space(c_)) next();
      if (!have_ || c_ != '=') return false;
      if (!next(1)) return false;
      if (c_ != '"' && c_ != '\'') return false;
      const uint8_t quote = c_;
      if (!next()) return false;
      value.start = cur_;
      collect_ = cur_;
      while (have_ && c_ != quote) next();
      collect_ = kNone;
      if (!have_) return false;
      value.len = cur_ - value.start;
      if (value.len > 0xFFFF || name.len > 0xFFFF || prefix.len > 0xFFFF) return false;
      auto& ev = st_->event_data;
      ev.attr.prefix = str(prefix);
      ev.attr.name = str(name);
      ev.attr.value = str(value);
      resolve_refs(&ev.attr.value, value.start);
      if (report(XML_ATTRIBUTE) == 0) {
        set_stopped();
        return false;
      }
      next();
    }
  }

  bool elems(bool prev_ok) {
    if (last_ == kNone) set_last(cur_);
    for (;;) {
      if (!prev_ok || !have_) {
        LOGMSG_LIMITED(kXmlDebug, "xml_elems prev_ok:%d", prev_ok ? 1 : 0);
        return prev_ok;
      }
      while (have_ && is_space(c_)) next();
      if (!have_) return true;
      if (c_ != '<' && !text()) return false;
      if (!have_) return true;
      // At "<".
      stm_ = cur_;
      set_last(cur_);
      report(XML_STM_START);
      if (!next()) return false;
      if (c_ == '?') {
        if (!find_str("?>")) {
          set_err();
          return false;
        }
        set_skipped();
      } else if (c_ == '!') {
        if (!ex_elem(false)) {
          set_err();
          return false;
        }
      } else if (c_ == '/') {
        if (!end_tag()) {
          set_err();
          return false;
        }
      } else if (!tag_elem(false)) {
        set_err();
        return false;
      }
    }
  }

  // Character data from the current character up to "<" or the end.
  bool text() {
    const size_t start = cur_;
    size_t end = cur_;
    collect_ = start;
    while (have_ && c_ != '<') {
      if (!is_space(c_)) end = cur_ + 1;
      next();
    }
    collect_ = kNone;
    if (outgrown_) {
      set_err();
      return false;
    }
    auto& ev = st_->event_data;
    ev.ch_data.complete = 1;
    if (!have_ && lb_size_ != 0) {
      // Cut by the end of the piece: read again with the next one when it fits.
      if (total_ - start < lb_size_) {
        set_last(start);
        return false;
      }
      ev.ch_data.complete = 0;
    }
    set_last(start);
    if (end - start > 0xFFFF) {
      set_err();
      return false;
    }
    ev.ch_data.text = {addr(start), static_cast<uint16_t>(end - start)};
    resolve_refs(&ev.ch_data.text, start);
    if (report(XML_CHARDATA) == 0) {
      set_stopped();
      return false;
    }
    return true;
  }

  bool end_tag() {
    if (!next()) return false;
    Tok prefix, name;
    collect_name(&prefix, &name);
    if (!have_) return false;
    if (name.len == 0 || name.len > 0xFFFF || prefix.len > 0xFFFF) return false;
    // The ">" is looked for before the report, so that an end tag cut by the
    // end of the piece is reported once, when it is read again whole.
    while (have_ && is_space(c_)) next();
    if (!have_ || c_ != '>') return false;
    auto& ev = st_->event_data;
    ev.etag.prefix = str(prefix);
    ev.etag.name = str(name);
    if (report(XML_ETAG) == 0) {
      set_stopped();
      return false;
    }
    set_last(stm_);
    report(XML_STM_START);
    next();
    return true;
  }

  bool ex_elem(bool decl) {
    if (!next()) return false;
    if (c_ == '-') {
      if (!next() || c_ != '-') return false;
      next();
      return find_str("-->");
    }
    if (c_ == '[') {
      for (const char* p = "CDATA["; *p != 0; ++p) {
        if (!next() || c_ != static_cast<uint8_t>(*p)) return false;
      }
      next();
      if (!find_str("]]>")) return false;
      set_skipped();
      return true;
    }
    if (!decl) return false;
    while (have_ && c_ != '<') {
      if (c_ == '"' || c_ == '\'') {
        const uint8_t q = c_;
        next();
        while (have_ && c_ != q) next();
        if (!have_) return false;
      }
      next();
    }
    if (!have_) return false;
    set_skipped();
    return true;
  }

  bool find_str(const char* term) {
    const size_t n = std::strlen(term);
    size_t i = 0;
    if (n == 0) return true;
    while (have_) {
      if (c_ == static_cast<uint8_t>(term[i])) {
        ++i;
        next();
        if (i == n) return true;
      } else if (i > 0) {
        i = 0;
      } else {
        next();
      }
    }
    return false;
  }

  // ------------------------------------------------------------ call ends
  // Keeps the text from `from` to the end for the next call, if it can.
  tXML_RESULT keep(size_t from) {
    if (from == kNone || from >= total_) return static_cast<tXML_RESULT>(st_->pars_res);
    const size_t len = total_ - from;
    if (lb_size_ == 0 || len >= lb_size_ || outgrown_ || st_->undo_lost != 0) {
      set_err();
      return static_cast<tXML_RESULT>(st_->pars_res);
    }
    LOGMSG_LIMITED(kXmlDebug, "Store partial data\n");
    ByteWriter out(st_->hold, sizeof st_->hold);
    if (from < h_) {
      ByteReader k(st_->last_bfr.p, h_);
      k.skip(from);
      out.bytes(k.rest());
      ByteReader in(st_->p_begin, n_);
      out.bytes(in.rest());
    } else {
      ByteReader in(st_->p_begin, n_);
      in.skip(from - h_);
      out.bytes(in.rest());
    }
    out.u8(0);
    if (from == last_) restore_raw(std::span<uint8_t>(st_->hold, len));
    st_->hold_len = static_cast<uint16_t>(len);
    st_->used_last_bfr = 0;
    st_->event_data.partial.resume = addr(from);
    report(XML_PARTIAL);
    const uint16_t r = st_->pars_res;
    if (r == XML_SUCCESS || r == XML_SKIPPED || r == XML_ERR) st_->pars_res = XML_INCOMPLETE;
    return static_cast<tXML_RESULT>(st_->pars_res);
  }

  tXML_RESULT stop() {
    const size_t at = last_ == kNone ? 0 : last_;
    if (st_->undo_lost != 0) {
      // Its raw text is gone: reading it again would resolve twice.
      set_err();
      return static_cast<tXML_RESULT>(st_->pars_res);
    }
    if (last_ != kNone) restore_in_place(at);
    // Resume in the piece when the statement began there; else the kept
    // text stays in the last buffer for the resumed call.
    if (at >= h_) {
      st_->resume_off = at - h_;
      st_->used_last_bfr = 0;
    } else {
      st_->resume_off = at;
      st_->used_last_bfr = static_cast<uint16_t>(h_);
    }
    st_->p_cur = addr(at);
    st_->last_stm = addr(at);
    st_->event_data.empty = XML_STOPPED;
    st_->event_data.partial.resume = addr(at);
    LOGMSG_LIMITED(kXmlDebug, "p_st->p_cur:x%p (last_stm)", static_cast<void*>(st_->p_cur));
    report(XML_PARTIAL);
    return XML_STOPPED;
  }

  // Restores the raw bytes where they stand, for a call that reads the
  // statement again from the same piece.
  void restore_in_place(size_t at) {
    ByteReader r(st_->undo, st_->undo_len);
    while (r.remaining() > 0) {
      const size_t rel = r.u16le();
      const size_t n = r.u16le();
      const auto raw = r.view(n);
      if (!r.ok() || at + rel + n > total_) break;
      std::memcpy(addr(at + rel), raw.data(), n);
    }
  }

  void set_last(size_t v) {
    last_ = v;
    st_->undo_len = 0;
    st_->undo_lost = 0;
  }

  bool have_ = true;
  uint8_t c_ = 0;
  size_t cur_ = 0;
  size_t last_ = kNone;  // resume point
  size_t stm_ = kNone;   // last "<" in the content
  bool outgrown_ = false;

 private:
  void seek(size_t v) {
    if (v > total_) v = total_;
    if (v <= h_) {
      kr_.skip(v);
    } else {
      kr_.skip(h_);
      ir_.skip(v - h_);
    }
  }

  bool raw(uint8_t* ch, size_t* off) {
    if (kr_.remaining() > 0) {
      *off = kr_.pos();
      *ch = kr_.u8();
      return true;
    }
    st_->used_last_bfr = 0;  // the kept text has been read past
    if (ir_.remaining() == 0) return false;
    *off = h_ + ir_.pos();
    if (collect_ != kNone && collect_ < h_ && *off >= h_ + mirror_) {
      // A name, value or text that began in the kept text ran past its copy.
      outgrown_ = true;
      return false;
    }
    *ch = ir_.u8();
    return true;
  }

  // In-place resolution changes the text of the current statement; its raw
  // bytes are kept so that a statement read again is read as it came.
  void save_raw(size_t v, std::span<const uint8_t> raw) {
    const size_t rel = v - last_;
    ByteWriter w(st_->undo + st_->undo_len, sizeof st_->undo - st_->undo_len);
    w.u16le(static_cast<uint16_t>(rel));
    w.u16le(static_cast<uint16_t>(raw.size()));
    w.bytes(raw);
    if (last_ == kNone || v < last_ || rel > 0xFFFF || !w.ok()) {
      st_->undo_lost = 1;
      return;
    }
    st_->undo_len = static_cast<uint16_t>(st_->undo_len + w.pos());
  }

  // Puts the raw bytes back into `out`, which holds the text from the resume
  // point on (`base`: where it starts, relative to the resume point).
  void restore_raw(std::span<uint8_t> out) {
    ByteReader r(st_->undo, st_->undo_len);
    while (r.remaining() > 0) {
      const size_t rel = r.u16le();
      const size_t n = r.u16le();
      const auto raw = r.view(n);
      if (!r.ok() || rel + n > out.size()) break;
      std::memcpy(out.data() + rel, raw.data(), n);
    }
  }

  void collect_name(Tok* prefix, Tok* name) {
    name->start = cur_;
    collect_ = cur_;
    bool split = false;
    while (have_ && !is_name_end(c_)) {
      if (c_ == ':' && !split) {
        split = true;
        prefix->start = name->start;
        prefix->len = cur_ - name->start;
        next();
        name->start = cur_;
        continue;
      }
      next();
    }
    collect_ = kNone;
    name->len = cur_ - name->start;
    if (prefix->len == 0) prefix->start = kNone;
  }

  // Resolves character and entity references in place.
  void resolve_refs(tXML_STR* s, size_t v_start) {
    if (s->p == nullptr || s->len == 0) return;
    bool saved = false;
    std::span<uint8_t> v(s->p, s->len);
    size_t len = v.size();
    size_t i = 0;
    for (;;) {
      size_t amp = i;
      while (amp < len && v[amp] != '&') ++amp;
      if (amp >= len) break;
      size_t semi = amp + 1;
      while (semi < len && v[semi] != ';') ++semi;
      if (semi >= len) break;
      uint8_t out[4];
      size_t out_n = 0;
      bool known = false;
      const std::span<const uint8_t> ref = v.subspan(amp + 1, semi - amp - 1);
      if (!ref.empty() && ref[0] == '#') {
        known = char_ref(ref.subspan(1), out, &out_n);
      } else {
        static constexpr struct {
          const char* name;
          uint8_t ch;
        } kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        for (const auto& e : kEntities) {
          if (ref.size() == std::strlen(e.name) && std::memcmp(ref.data(), e.name, ref.size()) == 0) {
            out[0] = e.ch;
            out_n = 1;
            known = true;
          }
        }
      }
      if (!known) {
        i = semi + 1;
        continue;
      }
      if (!saved) {
        save_raw(v_start, v.first(len));
        saved = true;
      }
      const size_t ref_len = semi + 1 - amp;
      std::memcpy(&v[amp], out, out_n);
      std::memmove(&v[amp + out_n], &v[semi + 1], len - (semi + 1));
      len -= ref_len - out_n;
      i = amp + out_n;
    }
    s->len = static_cast<uint16_t>(len);
  }

  // "#" already taken: decimal digits or "x" and hexadecimal digits, as
  // UTF-8. Zero gives nothing; surrogates and numbers past U+10FFFF stay.
  static bool char_ref(std::span<const uint8_t> d, uint8_t* out, size_t* out_n) {
    unsigned base = 10;
    if (!d.empty() && d[0] == 'x') {
      base = 16;
      d = d.subspan(1);
    }
    if (d.empty()) return false;
    uint32_t cp = 0;
    for (uint8_t ch : d) {
      unsigned dv;
      if (ch >= '0' && ch <= '9') {
        dv = ch - '0';
      } else if (base == 16 && ch >= 'a' && ch <= 'f') {
        dv = ch - 'a' + 10;
      } else if (base == 16 && ch >= 'A' && ch <= 'F') {
        dv = ch - 'A' + 10;
      } else {
        return false;
      }
      cp = cp * base + dv;
      if (cp > 0x10FFFF) return false;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp == 0) {
      *out_n = 0;
    } else if (cp < 0x80) {
      out[0] = static_cast<uint8_t>(cp);
      *out_n = 1;
    } else if (cp < 0x800) {
      out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      *out_n = 2;
    } else if (cp < 0x10000) {
      out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      *out_n = 3;
    } else {
      out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      *out_n = 4;
    }
    return true;
  }

  tXML_MUL_STATE* st_;
  size_t lb_size_ = 0;
  size_t h_ = 0;       // kept text at the start of the last buffer
  size_t mirror_ = 0;  // copy of the piece's start behind it
  size_t n_ = 0;
  size_t total_ = 0;
  size_t collect_ = kNone;
  ByteReader kr_{nullptr, 0};
  ByteReader ir_{nullptr, 0};
};

}  // namespace

void XML_InitPars(tXML_MUL_STATE* p_st, tXML_CBACK cback, void* p_usr_data) {
  std::memset(p_st, 0, sizeof *p_st);
  p_st->cback = cback;
  p_st->p_usr_data = p_usr_data;
}

tXML_RESULT XML_MulParse(tXML_MUL_STATE* p_st, const tXML_MUL_INPUT* p_input) {
  p_st->p_caller = p_input->p_caller;
  p_st->p_begin = p_input->p_begin;
  p_st->p_end = p_input->p_end != nullptr && p_input->p_end >= p_input->p_begin ? p_input->p_end : p_input->p_begin;
  if (p_st->p_begin == nullptr) p_st->p_end = nullptr;
  const uint16_t prev = p_st->pars_res;
  p_st->pars_res = XML_SUCCESS;
  p_st->last_stm = nullptr;
  LOGMSG_LIMITED(kXmlDebug, "XML_MulParse status:%d, pars_res: %d, begin:%p, end:x%p", p_st->status, prev,
                 static_cast<void*>(p_st->p_begin), static_cast<const void*>(p_st->p_end));

  size_t kept = 0;
  size_t from = 0;
  bool copied = false;
  if (prev == XML_STOPPED && p_st->status != XML_STS_PROLOG) {
    kept = p_st->used_last_bfr;
    from = p_st->resume_off;
  } else if (p_st->hold_len != 0 && p_st->last_bfr.p != nullptr) {
    kept = p_st->hold_len;
    copied = true;
  } else if (p_st->used_last_bfr != 0) {
    return XML_BFR_BUSY;
  }
  p_st->hold_len = 0;
  Run r(p_st, kept, from);
  if (copied) {
    ByteWriter lb(p_st->last_bfr.p, p_st->last_bfr.len);
    lb.bytes(p_st->hold, kept);
    lb.u8(0);
    p_st->used_last_bfr = static_cast<uint16_t>(kept);
    char esc[XML_HOLD_SIZE * 4 + 1];
    escape(p_st->hold, kept, esc, sizeof esc);
    LOGMSG_LIMITED(kXmlDebug, "retrieved PARTIAL data = [%s]\n", esc);
    auto& ev = p_st->event_data;
    ev.copy.p_next = p_st->p_begin;
    ev.copy.kept = p_st->last_bfr.p;
    ev.copy.kept_len = static_cast<uint16_t>(kept);
    r.report(XML_COPY);
    r.mirror();
  }
  r.next();

  if (p_st->status == XML_STS_PROLOG) {
    if (!r.have_) return XML_SUCCESS;
    size_t stm = 0;
    switch (r.prolog(&stm)) {
      case Prolog::kRanOut: return static_cast<tXML_RESULT>(p_st->pars_res);
      case Prolog::kCut: return r.keep(stm);
      case Prolog::kRoot: break;
    }
    LOGMSG_LIMITED(kXmlDebug, "XML_MulParse end while");
    p_st->status = XML_STS_ROOT;
  }
  if (!r.have_) return static_cast<tXML_RESULT>(p_st->pars_res);

  if (p_st->status == XML_STS_ROOT) {
    r.set_last(r.cur_);
    if (!r.tag_elem(true)) {
      if (p_st->pars_res == XML_STOPPED) return r.stop();
      if (!r.have_ || r.outgrown_) return r.keep(r.last_);
      r.report(XML_END_QUERY);
      r.set_err();
      return static_cast<tXML_RESULT>(p_st->pars_res);
    }
  }
  p_st->status = XML_STS_CONTENT;
  if (!r.have_) return static_cast<tXML_RESULT>(p_st->pars_res);

  const bool ok = r.elems(true);
  const uint8_t complete = r.report(XML_END_QUERY);
  if (ok && complete != 0) {
    p_st->status = XML_STS_DONE;
    return static_cast<tXML_RESULT>(p_st->pars_res);
  }
  if (p_st->pars_res == XML_STOPPED) return r.stop();
  // A syntax error in the middle of the piece is not read again.
  if (!ok && r.have_ && !r.outgrown_) return static_cast<tXML_RESULT>(p_st->pars_res);
  return r.keep(r.last_);
}
