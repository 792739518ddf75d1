// The printing adaptation's bulk encoding: what the framework side writes is
// read back whole, every lying or missing length reads as absent, and the
// event writers stay inside one message whatever a printer's lists hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_pr.h"
#include "tools/hvpctl_print.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t u32(const uint8_t* p) { return hvpctl_print::u32_at(p); }

hvpctl_print::Request request(const std::string& file, const std::string& mime, long copies) {
  hvpctl_print::Request r;
  EXPECT_TRUE(hvpif::parse_addr("00:AA:01:01:00:42", r.addr));
  r.file = file;
  r.mime = mime;
  r.copies = copies;
  return r;
}

TEST(PrBulk, APrintRequestFromTheFrameworkIsReadBack) {
  struct Case {
    const char* file;
    const char* mime;
    long copies;
    uint8_t format;
    const char* mime_read;
    bool desc, params;
  };
  const Case cases[] = {
      {"/data/out/letter.txt", "", -1, 6, "", false, false},
      {"/data/out/letter.txt", "text/plain", 3, 11, "text/plain", false, true},
      {"/data/out/photo.JPG", "", -1, 24, "", true, false},
      {"/data/out/a.gif", "", 2, 24, "", true, true},
      {"/data/out/card.vcf", "", -1, 1, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes b = hvpctl_print::build_print(request(c.file, c.mime, c.copies));
    tBTAPP_PR_PRINT_REQ q;
    btapp_pr_read_print(b.data(), b.size(), &q);
    const uint8_t want[6] = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
    EXPECT_EQ(std::memcmp(q.bd_addr, want, 6), 0);
    EXPECT_EQ(q.services, 0x3080u);
    EXPECT_EQ(q.format, c.format);
    EXPECT_EQ(q.mime, c.mime_read);
    EXPECT_EQ(q.name, c.file);
    EXPECT_EQ(q.has_desc, c.desc);
    EXPECT_EQ(q.has_params, c.params);
    if (c.desc) {
      EXPECT_STREQ(q.desc.encoding, std::string(c.file).ends_with("gif") ? "GIF" : "JPEG");
    }
    if (c.params) {
      EXPECT_EQ(q.params.copies, static_cast<uint32_t>(c.copies));
    }
  }
}

// Every cut of a full request, and lengths that lie: nothing is read past the
// message, and what does not fit reads as absent.
TEST(PrBulk, HostileLengthsReadAsAbsent) {
  const Bytes full = hvpctl_print::build_print(request("/data/out/a.gif", "", 2));
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));  // its own buffer: ASan sees any over-read
    tBTAPP_PR_PRINT_REQ q;
    btapp_pr_read_print(cut.data(), cut.size(), &q);
    EXPECT_FALSE(q.has_params);
    EXPECT_LE(q.name.size(), std::string("/data/out/a.gif").size());
  }
  struct Lie {
    const char* what;
    size_t at;  // offset of a 4-byte length to replace
    uint32_t value;
    bool name_read;
  };
  // Layout: [0] addr length, [4] addr, [10] mask, [14] format, [15] mime length (0), [19] name length, [23] name.
  const Lie lies[] = {
      {"address length beyond the message", 0, 0xFFFFFFFF, false},
      {"address length 5", 0, 5, false},  // the items after it are read from the wrong place
      {"name length beyond the message", 19, 0x7FFFFFFF, false},
      {"name length one past the end", 19, static_cast<uint32_t>(full.size() - 23 + 1), false},
      {"mime length beyond the message", 15, 60000, false},
  };
  for (const Lie& l : lies) {
    SCOPED_TRACE(l.what);
    Bytes b = full;
    std::memcpy(b.data() + l.at, &l.value, 4);
    tBTAPP_PR_PRINT_REQ q;
    btapp_pr_read_print(b.data(), b.size(), &q);
    EXPECT_EQ(q.name == "/data/out/a.gif", l.name_read) << q.name;
    EXPECT_FALSE(q.has_params);
  }
  // An optional record announced but missing.
  Bytes b = hvpctl_print::build_print(request("/data/out/a.txt", "", -1));
  b.resize(b.size() - 4);
  b.insert(b.end(), {1, 0, 0, 0, 9, 9});
  tBTAPP_PR_PRINT_REQ q;
  btapp_pr_read_print(b.data(), b.size(), &q);
  EXPECT_EQ(q.name, "/data/out/a.txt");
  EXPECT_FALSE(q.has_params);
}

TEST(PrBulk, EventLayouts) {
  static uint8_t buf[BTAPP_PR_MSG_MAX];
  // Capabilities with neither imaging nor BPP records: the 212-byte block alone.
  tBTA_PR_CAPS caps{};
  caps.services = 0x0080;
  caps.opp_formats = 0xFFFFFFFF;
  caps.bi_features = 0x0025;
  ASSERT_EQ(btapp_pr_build_caps(caps, buf, sizeof buf), 212u);
  EXPECT_EQ(u32(buf), 0x80u);
  EXPECT_EQ(u32(buf + 8), 0xFFFFFFFFu);
  EXPECT_EQ(hvpctl_print::u16_at(buf + 12), 0x25);
  for (size_t i = 14; i < 212; ++i) ASSERT_EQ(buf[i], 0) << i;  // no pointer reaches the framework

  // A name of exactly 128 characters: 127 of them and the terminator.
  const std::string name(128, 'n');
  tBTA_PR_REF_OBJ_REQ ref{name.c_str(), 1000, 77};
  ASSERT_EQ(btapp_pr_build_get_obj(ref, buf, sizeof buf), 212u + 4 + 128);
  EXPECT_EQ(u32(buf), 0u);
  EXPECT_EQ(u32(buf + 4), 1000u);
  EXPECT_EQ(u32(buf + 8), 77u);
  EXPECT_EQ(u32(buf + 212), 128u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 216)), std::string(127, 'n'));
  EXPECT_EQ(buf[216 + 127], 0);
  ref.p_name = nullptr;
  EXPECT_EQ(btapp_pr_build_get_obj(ref, buf, sizeof buf), 216u);

  const uint8_t realm[] = {'p', 'r', 'i', 'n', 't'};
  tBTA_PR_AUTH auth{realm, 5, 0, 1};
  ASSERT_EQ(btapp_pr_build_auth(auth, buf, sizeof buf), 217u);
  EXPECT_EQ(u32(buf), 0u);
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(buf[6], 1);
  EXPECT_EQ(std::memcmp(buf + 212, realm, 5), 0);
}

// A printer's unbounded lists: each message stays inside its buffer, each
// item is whole, and the counts and list ends say what was written.
TEST(PrBulk, APrintersLongListsAreCutWholeInsideTheMessage) {
  std::vector<tBIP_IMG_DESC> fmts(255);
  for (size_t i = 0; i < fmts.size(); ++i) {
    fmts[i].size = static_cast<uint32_t>(1000 + i);
    std::strcpy(fmts[i].encoding, "JPEG");
  }
  tBIP_ATT_FMT att[3]{};
  std::strcpy(att[0].content_type, "text/plain");
  tBIP_IMAGING_CAPS bi{};
  bi.p_image_fmt = fmts.data();
  bi.num_image_fmt = 255;
  bi.p_att_fmt = att;
  bi.num_att_fmt = 3;
  std::vector<std::string> texts;
  for (int i = 0; i < 10000; ++i) texts.push_back("application/x-format-" + std::to_string(i));
  std::vector<tBTA_PR_TEXT_NODE> nodes(texts.size());
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i] = {i + 1 < nodes.size() ? &nodes[i + 1] : nullptr, texts[i].data()};
  tBTA_PR_BP_ATTRS bp{};
  bp.p_name = "Office";
  bp.p_doc_fmts = nodes.data();

  struct Case {
    const char* what;
    bool with_bi, with_bp;
    size_t cap;
  };
  const Case cases[] = {
      {"255 image formats", true, false, BTAPP_PR_MSG_MAX},
      {"10,000 document formats", false, true, BTAPP_PR_MSG_MAX},
      {"both", true, true, BTAPP_PR_MSG_MAX},
      {"a buffer too small for the block", false, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tBTA_PR_CAPS caps{};
    caps.services = (c.with_bi ? 0x2000u : 0) | (c.with_bp ? 0x1000u : 0);
    caps.p_bi_caps = c.with_bi ? &bi : nullptr;
    caps.p_bp_attrs = c.with_bp ? &bp : nullptr;
    Bytes out(c.cap);  // exactly the room: ASan sees any write past it
    const size_t n = btapp_pr_build_caps(caps, out.data(), out.size());
    ASSERT_LE(n, c.cap);
    if (c.cap < 212) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    out.resize(n);
    hvpctl_print::Reader r{out};
    ASSERT_NE(r.take(212), nullptr);
    if (c.with_bi) {
      const uint8_t* h = r.take(48);
      ASSERT_NE(h, nullptr);
      for (int i = 24; i < 32; ++i) EXPECT_EQ(h[i], 0) << "a pointer word at " << i;
      EXPECT_LT(h[37], 255);
      EXPECT_GT(h[37], c.with_bp ? 50 : 100);
      for (unsigned i = 0; i < h[37]; ++i) {
        const uint8_t* d = r.take(24);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(u32(d), 1000 + i);
      }
      for (unsigned i = 0; i < h[38]; ++i) ASSERT_NE(r.take(32), nullptr);
    }
    if (c.with_bp) {
      const uint8_t* sum = r.take(452);
      ASSERT_NE(sum, nullptr) << "no room left for the summary";
      std::vector<int> words = {356, 360, 440, 444, 448};
      for (int i = 0; i < 8; ++i) words.push_back(364 + 8 * i + 4);
      for (int w : words) EXPECT_EQ(u32(sum + w), 0u) << "a pointer word at " << w;
      for (int i = 0; i < 8; ++i) EXPECT_EQ(r.str(), "");
      EXPECT_EQ(r.str(), "Office");
      EXPECT_EQ(r.str(), "");
      int listed = 0;
      for (;;) {
        const uint8_t* node = r.take(8);
        ASSERT_NE(node, nullptr) << "the list's last node must say it is the last";
        EXPECT_EQ(r.str(), texts[static_cast<size_t>(listed)]);
        ++listed;
        if (u32(node) == 0) break;
      }
      EXPECT_GT(listed, 10);
      EXPECT_LT(listed, 10000);
    }
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.at, out.size());
  }
}

}  // namespace
