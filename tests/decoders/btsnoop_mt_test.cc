// Records from several tasks at once never interleave, and opening or
// closing while others record is safe.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "decoders/disp.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

// Gives a test its own card directory through HVPD_ROOT. It must exist before the capture is
// opened and outlive the reading of the file, as its destructor deletes the whole tree.
struct Root {
  Root() {
    char tmpl[] = "/tmp/hvpd-snoopmt-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HVPD_ROOT", dir.c_str(), 1);
    std::system(("mkdir -p " + dir + "/mnt/sdcard").c_str());
  }
  ~Root() {
    std::system(("rm -rf " + dir).c_str());
    unsetenv("HVPD_ROOT");
  }
  std::string capture() {
    std::string found;
    DIR* d = opendir((dir + "/mnt/sdcard").c_str());
    // When the directory can't be opened the loop ends at once and an empty path is returned.
    while (dirent* e = d ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".cfa") found = dir + "/mnt/sdcard/" + n;
    }
    if (d) closedir(d);
    return found;
  }
  std::string dir;
};

// Thread t sends ACL packets on handle t whose data bytes all equal t.
void sender(int t, int count) {
  alignas(8) uint8_t mem[8 + 4 + 300];
  BT_HDR* p = reinterpret_cast<BT_HDR*>(mem);
  for (int i = 0; i < count; ++i) {
    // The data length varies from 1 to 300 bytes. As 37 has no common factor with 300, the lengths
    // don't repeat within 300 packets.
    const uint16_t dlen = static_cast<uint16_t>(1 + (i * 37 + t) % 300);
    p->offset = 0;
    p->len = static_cast<uint16_t>(4 + dlen);
    uint8_t* d = bt_hdr_data(p);
    d[0] = static_cast<uint8_t>(t);
    d[1] = 0x20;
    d[2] = static_cast<uint8_t>(dlen);
    d[3] = static_cast<uint8_t>(dlen >> 8);
    std::memset(d + 4, t, dlen);
    // The direction follows from the handle, so the reader can check the flags of a record from
    // its content alone.
    DispHciAclData(p, static_cast<uint8_t>(t & 1));
  }
}

TEST(BtSnoopThreads, ConcurrentRecordsStayWhole) {
  GKI_init();
  Root root;
  ASSERT_EQ(DispBtSnoopOpen(), 1);
  constexpr int kThreads = 4, kEach = 400;
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t) th.emplace_back(sender, t + 1, kEach);
  // All senders must be done before the close, or the counts below would fall short.
  for (auto& x : th) x.join();
  ASSERT_EQ(DispBtSnoopClose(), 1);

  std::ifstream f(root.capture(), std::ios::binary);
  std::vector<uint8_t> b{std::istreambuf_iterator<char>(f), {}};
  hvp::ByteReader r(b.data(), b.size());
  r.skip(16);
  std::map<int, int> per_thread;
  while (r.ok() && !r.empty()) {
    // Declarators in one declaration are evaluated from left to right, so the three reads follow
    // the order in the file.
    const uint32_t orig = r.u32be(), incl = r.u32be(), flags = r.u32be();
    // Skips the drop count (4 bytes) and the timestamp (8).
    r.skip(12);
    auto rec = r.view(incl);
    ASSERT_TRUE(r.ok()) << "misframed";
    ASSERT_EQ(orig, incl);
    // One H4 type byte and four bytes of ACL header. From index 5 on there is only data, and index
    // 1 is the low byte of the handle.
    ASSERT_GE(rec.size(), 5u);
    const int t = rec[1];
    EXPECT_EQ(flags, static_cast<uint32_t>(t & 1));
    for (size_t i = 5; i < rec.size(); ++i) ASSERT_EQ(rec[i], t) << "bytes of two records mixed";
    ++per_thread[t];
  }
  // Checks that no record was lost: 400 from each sender.
  for (int t = 1; t <= kThreads; ++t) EXPECT_EQ(per_thread[t], kEach);
}

TEST(BtSnoopThreads, OpenAndCloseWhileRecording) {
  GKI_init();
  Root root;
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    // Each round ends with a close, so the capture is closed once the thread has been joined.
    while (!stop) {
      DispBtSnoopOpen();
      std::this_thread::yield();
      DispBtSnoopClose();
    }
  });
  std::vector<std::thread> th;
  for (int t = 0; t < 3; ++t) th.emplace_back(sender, t + 1, 300);
  for (auto& x : th) x.join();
  // Set only after the senders have finished, so that opening and closing goes on during all of
  // their packets.
  stop = true;
  toggler.join();
  EXPECT_EQ(DispBtSnoopIsOpen(), 0);
}

}  // namespace
