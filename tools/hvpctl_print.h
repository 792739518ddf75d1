// hvpctl print: the framework side of printing (sub-system PR).
//   print caps ADDR                                 prints what the printer's records and attributes say
//   print ADDR FILE [--format MIME] [--copies N]    prints FILE over BPP, BIP or object push
// Messages print as: "enabled", "connected BPP|BIP|OPP", "progress BYTES/SIZE",
// "closed status N", "caps services 0x.. bpp 0x.. opp 0x.. bip 0x..", "bip ...",
// "bpp ...", "auth requested", "thumbnail requested", "partial image NAME",
// "object requested NAME", "document complete N", "job status J P R".
// Exit 0 when the print closes with status 0, or the capabilities arrive.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "platform/root.h"
#include "platform/safe_file.h"

namespace hvpctl_print {

// Ids that run() sends; the block below holds the ids it receives and switches on.
constexpr uint16_t kEnable = 4399, kGetCaps = 4401, kAuthRsp = 4402, kPrint = 4403, kPartialRsp = 4404,
                   kRefObjRsp = 4405;
constexpr uint16_t kEnabled = 4533, kOpen = 4534, kProgress = 4535, kClose = 4536, kCaps = 4537, kAuth = 4538,
                   kThumb = 4539, kPartial = 4540, kGetObj = 4541, kDocCmpl = 4542, kJobStatus = 4543;
// The bits add up to 0x3080. In a capabilities answer, print_caps() uses 0x1000 to decide whether
// a BPP part follows and 0x2000 whether a BIP part does.
constexpr uint32_t kAllServices = 0x0080 | 0x1000 | 0x2000;
// Size of the fixed record that leads a capabilities message and an object request; it also caps
// the name read from a partial-image request.
constexpr size_t kBlock = 212;

struct Request {
  bool caps = false;
  uint8_t addr[6] = {};
  std::string file;
  std::string mime;
  // -1 means --copies was not given, and build_print() then sends no job record.
  long copies = -1;
};

// args[0] is the subcommand word, so real arguments start at index 1. On false, r may already be
// partly filled and must not be used.
inline bool parse(const std::vector<std::string>& args, Request* r) {
  if (args.size() == 3 && args[1] == "caps") {
    r->caps = true;
    return hvpif::parse_addr(args[2], r->addr);
  }
  if (args.size() < 3 || !hvpif::parse_addr(args[1], r->addr)) return false;
  r->file = args[2];
  // Options come in name and value pairs; a name without a value is refused, and a repeated option
  // keeps its last value.
  for (size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    if (args[i] == "--format") {
      r->mime = args[i + 1];
    } else if (args[i] == "--copies") {
      char* end = nullptr;
      r->copies = std::strtol(args[i + 1].c_str(), &end, 10);
      // The end pointer rejects trailing text such as "2x". An empty value parses as 0 and fails
      // the lower bound, and an overflowing one is clamped by strtol and fails the upper bound.
      if (end == nullptr || *end != '\0' || r->copies < 1 || r->copies > 999) return false;
    } else {
      return false;
    }
  }
  return true;
}

// ---- bulk items ------------------------------------------------------------------------
inline void put_int(std::vector<uint8_t>* p, uint32_t v) {
  // Shifting writes the low byte first whatever the host's byte order: 212 goes out as D4 00 00
  // 00.
  for (int i = 0; i < 4; ++i) p->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A string is a length that counts the closing NUL, then the bytes: "a.txt" gives 6, five
// characters and 0. An empty string is the length 0 alone, with no NUL. Text is cut to 127
// characters, so at most 128 bytes follow the length.
inline void put_str(std::vector<uint8_t>* p, const std::string& s) {
  if (s.empty()) {
    put_int(p, 0);
    return;
  }
  const std::string t = s.substr(0, 127);
  put_int(p, static_cast<uint32_t>(t.size() + 1));
  p->insert(p->end(), t.begin(), t.end());
  p->push_back(0);
}
inline void put_fixed(std::vector<uint8_t>* p, const uint8_t* a, size_t n) {
  put_int(p, static_cast<uint32_t>(n));
  p->insert(p->end(), a, a + n);
}

// A reader that checks every length against the message.
struct Reader {
  // A reference, not a copy: the message must outlive the Reader and each pointer that take()
  // returns.
  const std::vector<uint8_t>& p;
  size_t at = 0;
  bool ok = true;
  bool has(size_t n) {
    // at never passes p.size(), so the subtraction cannot wrap, while at + n could with a huge
    // length from the message. With 10 bytes and at 8, asking for 4 fails because 4 > 2. Once ok
    // is false it stays false, so later reads give 0, null or empty and callers may check late.
    if (!ok || n > p.size() - at) ok = false;
    return ok;
  }
  uint32_t u32() {
    if (!has(4)) return 0;
    const uint32_t v = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
    at += 4;
    return v;
  }
  const uint8_t* take(size_t n) {
    if (!has(n)) return nullptr;
    const uint8_t* q = p.data() + at;
    at += n;
    return q;
  }
  std::string str() {
    const uint32_t l = u32();
    if (!ok || l == 0) return {};
    const uint8_t* q = take(l);
    // The length counts the NUL, hence l - 1; text() also stops at an earlier NUL.
    return q != nullptr ? text(q, l - 1) : std::string();
  }
  // Control bytes become '?', so text from a message cannot break the output line or drive the
  // terminal. Bytes from 0x80 up pass unchanged.
  static std::string text(const uint8_t* q, size_t max) {
    std::string s;
    for (size_t i = 0; i < max && q[i] != 0; ++i) s.push_back(q[i] < 0x20 || q[i] == 0x7F ? '?' : static_cast<char>(q[i]));
    return s;
  }
};
// This and u32_at() check no bounds; the caller must already have proved that the bytes are there.
inline uint16_t u16_at(const uint8_t* q) { return static_cast<uint16_t>(q[0] | (q[1] << 8)); }
inline uint32_t u32_at(const uint8_t* q) {
  return q[0] | (q[1] << 8) | (q[2] << 16) | (static_cast<uint32_t>(q[3]) << 24);
}

// Each entry is an 8-byte node and then a string. A zero first word marks the last node, and it is
// tested after printing so that the last entry is shown too. A truncated message clears ok and
// ends the loop.
inline void print_list(Reader* r, const char* what) {
  for (int guard = 0; r->ok && r->at < r->p.size() && guard < 10000; ++guard) {
    const uint8_t* node = r->take(8);
    if (node == nullptr) return;
    const std::string s = r->str();
    std::printf("bpp %s %s\n", what, s.c_str());
    if (u32_at(node) == 0) return;
  }
}

// Prints the capabilities; the printing services found (0 for none).
inline uint32_t print_caps(const std::vector<uint8_t>& p) {
  Reader r{p};
  const uint8_t* rec = r.take(kBlock);
  if (rec == nullptr) {
    std::printf("caps (short)\n");
    return 0;
  }
  const uint32_t services = u32_at(rec);
  const uint16_t bip = u16_at(rec + 12);
  std::printf("caps services 0x%x bpp 0x%x opp 0x%x bip 0x%x\n", services, u32_at(rec + 4), u32_at(rec + 8), bip);
  if ((services & 0x2000) != 0 && r.at < p.size()) {
    const uint8_t* c = r.take(48);
    if (c == nullptr) return services;
    std::printf("bip preferred %s %ux%u image-formats %u attachment-formats %u\n",
                Reader::text(c + 12, 10).c_str(), u16_at(c + 4), u16_at(c + 6), c[37], c[38]);
    // The count is one byte from the message, so take() is checked on each pass rather than
    // trusting the count.
    for (unsigned i = 0; i < c[37]; ++i) {
      const uint8_t* d = r.take(24);
      if (d == nullptr) return services;
      std::printf("bip format %s %ux%u size %u\n", Reader::text(d + 12, 10).c_str(), u16_at(d + 4), u16_at(d + 6),
                  u32_at(d));
    }
    for (unsigned i = 0; i < c[38]; ++i) {
      const uint8_t* a = r.take(32);
      if (a == nullptr) return services;
      std::printf("bip attachment %s %s\n", Reader::text(a, 21).c_str(), Reader::text(a + 21, 11).c_str());
    }
  }
  if ((services & 0x1000) != 0 && r.at < p.size()) {
    const uint8_t* a = r.take(452);
    if (a == nullptr) return services;
    std::printf("bpp copies %u number-up %u state %u reason %u color %u\n", u32_at(a + 4), u32_at(a + 8),
                u16_at(a + 428), u16_at(a + 430), a[438]);
    for (int i = 0; i < 8; ++i) {
      // Eight strings are present even when some are empty; an empty one is not printed but must
      // still be read to step over its length.
      const std::string m = r.str();
      if (!m.empty()) std::printf("bpp medium %s\n", m.c_str());
    }
    std::printf("bpp name %s\n", r.str().c_str());
    std::printf("bpp location %s\n", r.str().c_str());
    print_list(&r, "document-format");
  }
  return services;
}

// A given MIME type overrides the extension: "a.jpg" with application/pdf is no image. Only
// without one does the extension decide.
inline bool is_image(const std::string& file, const std::string& mime, bool* gif) {
  std::string ext;
  if (const size_t dot = file.rfind('.'); dot != std::string::npos) ext = file.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *gif = ext == "gif" || mime == "image/gif";
  if (!mime.empty()) return mime == "image/jpeg" || mime == "image/gif";
  return ext == "jpg" || ext == "jpeg" || ext == "gif";
}

// The document format the file's name gives (11 with the caller's MIME type).
inline uint8_t format_of(const std::string& file) {
  std::string ext;
  if (const size_t dot = file.rfind('.'); dot != std::string::npos) ext = file.substr(dot + 1);
  // tolower() is undefined for negative values, so a char above 0x7F must go through unsigned char
  // first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "vcf") return 1;
  if (ext == "vcs") return 2;
  if (ext == "ics") return 3;
  if (ext == "vnt") return 4;
  if (ext == "vmg") return 5;
  if (ext == "txt") return 6;
  if (ext == "pdf") return 7;
  if (ext == "pcl") return 8;
  if (ext == "ps") return 10;
  if (ext == "xhtml" || ext == "html") return 0;
  // An unknown or missing extension is sent with the same code as txt.
  return 6;
}

// The fields have no tags, so their order is the format: address, services, format byte, MIME
// type, file, a zero word, then the image and job records, each behind a count of 0 or 1.
inline std::vector<uint8_t> build_print(const Request& r) {
  std::vector<uint8_t> p;
  put_fixed(&p, r.addr, 6);
  put_int(&p, kAllServices);
  bool gif = false;
  const bool image = is_image(r.file, r.mime, &gif);
  // An image gets 24 and an empty MIME string, because its type travels by name in the image
  // record below. Otherwise "a.pdf" gives 7 without a MIME type and 11 with one.
  p.push_back(image ? 24 : (r.mime.empty() ? format_of(r.file) : 11));
  put_str(&p, image ? std::string() : r.mime);
  // The path goes out as the user typed it; root_path() is applied only for this tool's own file
  // checks.
  put_str(&p, r.file);
  put_int(&p, 0);
  if (image) {
    struct stat st{};
    // A failed stat sends size 0 instead of stopping the request.
    const uint32_t size = stat(hvp::root_path(r.file).c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
    put_int(&p, 1);
    uint8_t d[24] = {};
    std::memcpy(d, &size, 4);
    // A fixed size; the picture itself is not opened to measure it.
    const uint16_t w = 640, h = 480;
    std::memcpy(d + 4, &w, 2);
    std::memcpy(d + 6, &h, 2);
    // Copied without a NUL; the zeroed array supplies it.
    std::memcpy(d + 12, gif ? "GIF" : "JPEG", gif ? 3 : 4);
    p.insert(p.end(), d, d + 24);
  } else {
    put_int(&p, 0);
  }
  if (r.copies > 0) {
    put_int(&p, 1);
    uint8_t j[52] = {};
    const uint32_t copies = static_cast<uint32_t>(r.copies), up = 1;
    std::memcpy(j, &copies, 4);
    std::memcpy(j + 4, &up, 4);
    p.insert(p.end(), j, j + 52);
  } else {
    put_int(&p, 0);
  }
  return p;
}

// What a closed status means, for the person at the terminal.
inline const char* status_words(int s) {
  switch (s) {
    case 0: case 1: return "";
    case 2: return " (the file cannot be read)";
    case 3: case 10: return " (authentication failed)";
    case 4: return " (no connection to the printer)";
    case 5: return " (no printing service found at that address)";
    case 6: return " (refused by the printer)";
    case 8: return " (the print job failed)";
    case 9: return " (a format the printer does not take)";
    default: return "";
  }
}

inline const char* service_name(uint8_t s) { return s == 12 ? "BPP" : s == 13 ? "BIP" : s == 7 ? "OPP" : "unknown"; }

// The file as the daemon will read it: said at once when it cannot be.
inline bool readable(const std::string& file) {
  const std::string host = hvp::root_path(file);
  struct stat st{};
  // Folders are tested first so that they get their own message instead of an errno text.
  if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "hvpctl: cannot print %s: it is a folder\n", file.c_str());
    return false;
  }
  const int fd = hvp::open_regular_read(host.c_str());
  if (fd < 0) {
    std::fprintf(stderr, "hvpctl: cannot print %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  // The open was only a probe; nothing is read here.
  close(fd);
  return true;
}

// Connect, attach and enable come first; the real request waits for kEnabled. From then on the
// loop answers messages until a close, a capabilities answer, a failure or *stop ends it. A stop
// returns 1.
inline int run(const Request& r, int timeout_ms, const volatile sig_atomic_t* stop) {
  // Checked before connecting, so a bad path fails without involving the daemon. A caps request
  // has no file to check.
  if (!r.caps && !readable(r.file)) return 1;
  hvpif::Client c;
  if (!c.connect()) {
    std::fprintf(stderr, "hvpctl: %s\n", c.error().c_str());
    return 1;
  }
  if (c.attach(SUB_PR, timeout_ms) != HVPIF_REG_OK) {
    std::fprintf(stderr, "hvpctl: the PR sub-system is not free\n");
    return 1;
  }
  if (!c.send(kEnable, SUB_PR, {})) return 1;
  while (!*stop) {
    hvpif::Message m;
    // The time-out applies to each wait, not to the whole print, so a long job goes on as long as
    // messages keep arriving in time.
    const int rc = c.recv(&m, timeout_ms);
    if (rc == 0) {
      std::fprintf(stderr, "hvpctl: no answer from the printer client\n");
      return 1;
    }
    if (rc < 0) {
      std::fprintf(stderr, "hvpctl: the daemon closed\n");
      return 1;
    }
    const std::vector<uint8_t>& p = m.params;
    switch (m.id) {
      case kEnabled: {
        std::printf("enabled\n");
        std::vector<uint8_t> q;
        if (r.caps) {
          put_fixed(&q, r.addr, 6);
          put_int(&q, kAllServices);
          c.send(kGetCaps, SUB_PR, q);
        } else {
          c.send(kPrint, SUB_PR, build_print(r));
        }
        break;
      }
      case kOpen: std::printf("connected %s\n", service_name(p.empty() ? 0 : p[0])); break;
      case kProgress:
        // The total comes first and the amount done second: words 1000 and 250 print as "progress
        // 250/1000".
        if (p.size() >= 8) std::printf("progress %u/%u\n", u32_at(p.data() + 4), u32_at(p.data()));
        break;
      case kClose: {
        const int s = p.empty() ? -1 : p[0];
        std::printf("closed status %d%s\n", s, status_words(s));
        std::fflush(stdout);
        return s == 0 ? 0 : 1;
      }
      case kCaps: {
        const uint32_t found = print_caps(p);
        std::fflush(stdout);
        if (found != 0) return 0;
        std::fprintf(stderr, "hvpctl: no printing service found at %s\n", hvpif::format_addr(r.addr).c_str());
        return 1;
      }
      case kAuth: {
        std::printf("auth requested\n");
        std::vector<uint8_t> q;
        // Two empty strings, so the reply is just two zero lengths, 8 bytes.
        put_str(&q, "");
        put_str(&q, "");
        c.send(kAuthRsp, SUB_PR, q);
        break;
      }
      case kThumb: std::printf("thumbnail requested\n"); break;
      case kPartial: {
        // This name has no length in front, so it ends at a NUL, at the message's end or after
        // kBlock bytes. An empty message reads nothing.
        std::printf("partial image %s\n", Reader::text(p.data(), p.size() < kBlock ? p.size() : kBlock).c_str());
        std::vector<uint8_t> q;
        // The name asked for is only printed; the reply is always the file being printed, here and
        // for kGetObj.
        put_str(&q, r.file);
        c.send(kPartialRsp, SUB_PR, q);
        break;
      }
      case kGetObj: {
        Reader rd{p};
        // Steps over the fixed record to reach the name. If the message is too short, ok turns
        // false and the name prints empty.
        rd.take(kBlock);
        std::printf("object requested %s\n", rd.str().c_str());
        std::vector<uint8_t> q;
        put_str(&q, r.file);
        c.send(kRefObjRsp, SUB_PR, q);
        break;
      }
      case kDocCmpl: std::printf("document complete %d\n", p.empty() ? -1 : p[0]); break;
      case kJobStatus:
        if (p.size() >= 6) {
          std::printf("job status %u %u %u\n", u16_at(p.data()), u16_at(p.data() + 2), u16_at(p.data() + 4));
        }
        break;
      default: std::printf("message %u (%zu bytes)\n", m.id, p.size()); break;
    }
    std::fflush(stdout);
  }
  return 1;
}

}  // namespace hvpctl_print
